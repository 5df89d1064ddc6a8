// Reading an ELF object or debug file into a symbol module: its identity
// (name, "Linux", architecture, debug and code identifiers), symbol tables,
// DWARF, STABS and call frame information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dumpkit {

class Module;

// What a debug-file reader loads; shared with the Mach-O reader.
enum SymbolData { ALL_SYMBOL_DATA = 0, NO_CFI = 1, ONLY_CFI = 2 };

struct DumpOptions {
	DumpOptions(
	    SymbolData symbol_data, bool handle_inter_cu_refs, bool symb)
	    : symbol_data(symbol_data),
	      handle_inter_cu_refs(handle_inter_cu_refs), symb(symb)
	{}
	SymbolData symbol_data;
	bool handle_inter_cu_refs;
	bool symb; // not consulted by the ELF reader
	// Split units' .dwo files are also looked for under the compilation
	// directory the unit names: for files whose author may name places on
	// this machine (never for uploads).
	bool search_compilation_dirs = false;
};

// Reads the ELF file at `path` into a new module that the caller owns. With
// debug directories, a file without debugging information is replaced by the
// debug file its .gnu_debuglink names or the one under
// <dir>/.build-id/ named by its build id. False (with a message on standard
// error) when the file cannot be read or used (truncated, or with debugging
// information of which no unit could be read); *module is then null or, when
// the file was not mapped or is not ELF, left as it was.
bool ReadSymbolData(const std::string &path,
    const std::vector<std::string> &debug_dirs, const DumpOptions &options,
    Module **module);

// As ReadSymbolData, for an image [obj_file, obj_file + size) that the
// caller has mapped and keeps mapped for the call.
bool ReadSymbolDataInternal(const uint8_t *obj_file, size_t size,
    const std::string &obj_filename, const std::vector<std::string> &debug_dirs,
    const DumpOptions &options, Module **module);

} // namespace dumpkit
