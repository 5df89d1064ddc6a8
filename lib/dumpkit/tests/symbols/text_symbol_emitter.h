// Writes a module description as a text symbol file, for tests that compare
// text and SYMB modules built from the same description.
#pragma once

#include <string>

#include "dumpkit/common/symb_writer.h"

namespace dumpkit_test {

std::string EmitTextSymbols(const dumpkit::SymbSource &source);

} // namespace dumpkit_test
