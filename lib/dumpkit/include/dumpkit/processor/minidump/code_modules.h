// A list of code modules searchable by address.
#pragma once

#include <cstdint>
#include <vector>

#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/linked_ptr.h"

namespace dumpkit {

class CodeModules {
public:
	virtual ~CodeModules() = default;

	virtual unsigned int module_count() const = 0;
	// Modules answered are owned by the list and live as long as it does.
	virtual const CodeModule *GetModuleForAddress(
	    uint64_t address) const = 0;
	virtual const CodeModule *GetMainModule() const = 0;
	// Position in ascending address order.
	virtual const CodeModule *GetModuleAtSequence(
	    unsigned int sequence) const = 0;
	// Position in the list's own order.
	virtual const CodeModule *GetModuleAtIndex(
	    unsigned int index) const = 0;
	// A self-contained copy, owned by the caller.
	virtual const CodeModules *Copy() const = 0;
	virtual std::vector<linked_ptr<const CodeModule>>
	GetShrunkRangeModules() const = 0;
};

} // namespace dumpkit
