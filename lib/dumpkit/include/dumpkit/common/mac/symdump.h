// Reading a Mach-O debug file, a fat file of several architectures or a dSYM
// bundle into a symbol module for one selected architecture: its identity
// (name, "mac", architecture, identifier) and the DWARF, call frame
// information and STABS that the subsystem's readers put in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/common/linux/dump_symbols.h" // SymbolData, shared with the ELF reader
#include "dumpkit/common/mac/macho_reader.h"

namespace dumpkit {

class Module;

class DumpSymbols {
public:
	DumpSymbols(SymbolData symbol_data, bool handle_inter_cu_refs)
	    : symbol_data_(symbol_data),
	      handle_inter_cu_refs_(handle_inter_cu_refs)
	{}

	// Loads the file (or the one DWARF file of a dSYM bundle) and lists its
	// object files. Call once per object.
	bool Read(const std::string &filename);

	// The object files in file order, or null when there are none.
	const SuperFatArch *AvailableArchitectures(size_t *count) const;

	// Selects the object file that best matches the pair; false leaves the
	// selection as it was.
	bool SetArchitecture(int32_t cpu_type, int32_t cpu_subtype);

	// Selects object file `index` (from 0) itself, so that members whose
	// pairs map to the same architecture record (arm64 and arm64e) are each
	// read. False when there is no such file.
	bool SelectObjectFile(size_t index);

	// Builds the selected object file's module (without a selection: the only
	// object file's, or the one matching the local architecture). On true the
	// caller owns *module; on false it is untouched.
	bool ReadSymbolData(Module **module);

private:
	class LoadCommandDumper;

	const SuperFatArch *FindBestMatchForArchitecture(
	    int32_t cpu_type, int32_t cpu_subtype) const;
	bool CreateEmptyModule(std::unique_ptr<Module> *module);
	std::string Identifier();
	void ReadDwarf(Module *module, const mach_o::Reader &reader,
	    const mach_o::SectionMap &dwarf_sections,
	    bool handle_inter_cu_refs) const;
	bool ReadCFI(Module *module, const mach_o::Reader &reader,
	    const mach_o::Section &section, bool eh_frame) const;

	const SymbolData symbol_data_;
	const bool handle_inter_cu_refs_;
	std::string input_pathname_;
	std::string object_filename_;
	std::vector<uint8_t> contents_;
	bool loaded_ = false;
	std::vector<SuperFatArch> object_files_;
	const SuperFatArch *selected_object_file_ = nullptr;
	std::string selected_object_name_;
};

} // namespace dumpkit
