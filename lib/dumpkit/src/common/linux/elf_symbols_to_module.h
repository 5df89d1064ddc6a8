// Public symbols of an ELF symbol table into a symbol module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dumpkit {

class Module;

// Adds one extern per defined function symbol (STT_FUNC, st_shndx not
// SHN_UNDEF) of the symbol table [symtab, symtab + symtab_size), with its
// name from the string table demangled where the C++ ABI demangler can.
// `value_size` is 4 for 32-bit and 8 for 64-bit entries. Of the symbols
// at one address the one a debugger names it by wins: a global or weak one
// before a local one, then the greatest name (without its version). A
// symbol without a size covers the rest of its section when
// `section_ends` gives that section's end address (by section index), so
// it never names the data of the sections after it. Always true.
bool ELFSymbolsToModule(const uint8_t *symtab_section, size_t symtab_size,
    const uint8_t *string_section, size_t string_size, bool big_endian,
    size_t value_size, Module *module,
    const std::vector<uint64_t> &section_ends = {});

} // namespace dumpkit
