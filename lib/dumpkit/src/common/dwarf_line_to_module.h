// Turns one unit's line program (directories, files and rows from the line
// program reader) into module files and line rows with full paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/dwarf/line_info.h"
#include "common/dwarf_cu_to_module.h"
#include "dumpkit/common/module.h"

namespace dumpkit {

// `path` when absolute or when `base` is empty, else base "/" path; no other
// normalisation.
std::string ExpandPath(const std::string &path, const std::string &base);

class DwarfLineToModule : public dwarf2reader::LineInfoHandler {
public:
	DwarfLineToModule(Module *module, const std::string &compilation_dir,
	    std::vector<Module::Line> *lines)
	    : module_(module), compilation_dir_(compilation_dir), lines_(lines)
	{}

	void DefineDir(const std::string &name, uint32_t dir_num) override;
	void DefineFile(const std::string &name, int32_t file_num,
	    uint32_t dir_num, uint64_t mod_time, uint64_t length) override;
	void AddLine(uint64_t address, uint64_t length, uint32_t file_num,
	    uint32_t line_num, uint32_t column_num) override;

private:
	Module *module_;
	std::string compilation_dir_;
	std::vector<Module::Line> *lines_;
	std::map<uint32_t, std::string> directories_;
	std::map<uint32_t, Module::File *> files_;
	int32_t highest_file_number_ = -1;
	Module::Address omitted_line_end_ = 0;
	bool warned_bad_file_number_ = false;
	bool warned_bad_directory_number_ = false;
};

// The converter's line-program reader for ELF and Mach-O files: runs the
// program with the unit's byte reader into a DwarfLineToModule.
class DwarfLineReader : public DwarfCUToModule::LineToModuleHandler {
public:
	explicit DwarfLineReader(dwarf2reader::ByteReader *byte_reader)
	    : byte_reader_(byte_reader)
	{}
	void
	StartCompilationUnit(const std::string &compilation_dir) override
	{
		compilation_dir_ = compilation_dir;
	}
	void
	SetStringSections(const uint8_t *str, uint64_t str_length,
	    const uint8_t *line_str, uint64_t line_str_length) override
	{
		str_ = str, str_length_ = str_length, line_str_ = line_str,
		line_str_length_ = line_str_length;
	}
	void ReadProgram(const uint8_t *program, uint64_t length,
	    Module *module, std::vector<Module::Line> *lines) override;

private:
	dwarf2reader::ByteReader *byte_reader_;
	const uint8_t *str_ = nullptr, *line_str_ = nullptr;
	uint64_t str_length_ = 0, line_str_length_ = 0;
	std::string compilation_dir_;
};

} // namespace dumpkit
