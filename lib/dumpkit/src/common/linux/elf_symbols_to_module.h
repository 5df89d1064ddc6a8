// Public symbols of an ELF symbol table into a symbol module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dumpkit {

class Module;

// Adds one extern per defined function symbol (STT_FUNC, st_shndx not
// SHN_UNDEF) of the symbol table [symtab, symtab + symtab_size), with its
// name from the string table demangled where the C++ ABI demangler can.
// `value_size` is 4 for 32-bit and 8 for 64-bit entries. Always true.
bool ELFSymbolsToModule(const uint8_t *symtab_section, size_t symtab_size,
    const uint8_t *string_section, size_t string_size, bool big_endian,
    size_t value_size, Module *module);

} // namespace dumpkit
