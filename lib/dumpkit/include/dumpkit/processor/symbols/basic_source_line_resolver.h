// The source-line resolver of text symbol files and SYMB files. A text module
// parses its buffer once into ordered maps; a SYMB module keeps a pointer to
// the validated, mapped file and searches it in place.
#pragma once

#include "dumpkit/processor/symbols/source_line_resolver_base.h"

namespace dumpkit {

class BasicSourceLineResolver : public SourceLineResolverBase {
public:
	BasicSourceLineResolver();
	~BasicSourceLineResolver() override;

	// Defined with the module, inside dumpkit.
	struct InlineFunction;
	struct Function;
	class Module;
};

} // namespace dumpkit
