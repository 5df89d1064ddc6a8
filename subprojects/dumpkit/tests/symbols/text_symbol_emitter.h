// Writes a module description as a text symbol file, for tests that compare
// text and SYMB modules built from the same description.
#ifndef DUMPKIT_TESTS_SYMBOLS_TEXT_SYMBOL_EMITTER_H_
#define DUMPKIT_TESTS_SYMBOLS_TEXT_SYMBOL_EMITTER_H_

#include <string>

#include "common/symb_writer.h"

namespace dumpkit_test {

std::string EmitTextSymbols(const dumpkit::SymbSource &source);

}  // namespace dumpkit_test

#endif  // DUMPKIT_TESTS_SYMBOLS_TEXT_SYMBOL_EMITTER_H_
