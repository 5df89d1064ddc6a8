// Reading a text symbol file into the SYMB writer's module description, so
// that uploaded or converted text symbols can be stored in the mappable SYMB
// form. Lines are read by the text loader's rules; the writer then applies
// its rules for duplicates and overlaps, so the SYMB file answers lookups
// as the text module would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dumpkit/common/symb_writer.h"

namespace dumpkit {

// Fills `out` from the text; answers the number of lines refused. MODULE
// gives the identity, INFO CODE_ID the code identifier and file.
int ReadTextSymbols(std::string_view text, SymbSource *out);

// Text symbol file in, SYMB file of the given version out. False only for
// text that begins with the SYMB magic (already binary) or a bad version.
bool ConvertTextSymbolsToSymb(std::string_view text, uint32_t version,
    std::string *out, int *refused_lines = nullptr);

} // namespace dumpkit
