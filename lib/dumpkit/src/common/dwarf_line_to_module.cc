/*
 * Builds numbered tables of directories and files from a line program and appends a module line
 * for each row that is kept. Paths are resolved as entries arrive, so a directory must be defined
 * before the files in it, and a file before its rows. ReadProgram makes a new handler per call, so
 * the tables and warn-once flags last for one program.
 */
#include "common/dwarf_line_to_module.h"
#include "dumpkit/log.h"

#include <cstdio>

namespace dumpkit {

std::string
ExpandPath(const std::string &path, const std::string &base)
{
	if (!path.empty() && path[0] == '/')
		return path;
	if (base.empty())
		return path;
	if (base.back() == '/')
		return base + path;
	return base + "/" + path;
}

void
DwarfLineToModule::DefineDir(const std::string &name, uint32_t dir_num)
{
	if (dir_num == 0)
		return; // the compilation directory
	// With "/src" as compilation directory, "include" is stored as "/src/include", and a file
	// "a.h" in it becomes "/src/include/a.h".
	directories_[dir_num] = ExpandPath(name, compilation_dir_);
}

void
DwarfLineToModule::DefineFile(const std::string &name, int32_t file_num,
    uint32_t dir_num, uint64_t mod_time, uint64_t length)
{
	if (file_num == -1) {
		// -1 asks for the next free number: after files 1 to 3 it becomes 4.
		file_num = ++highest_file_number_;
	} else if (file_num > highest_file_number_) {
		highest_file_number_ = file_num;
	}
	std::string dir;
	if (dir_num == 0) {
		dir = compilation_dir_;
	} else {
		auto it = directories_.find(dir_num);
		if (it != directories_.end()) {
			// If the number is unknown, `dir` stays empty and the file is still defined under its
			// bare name, so its rows resolve.
			dir = it->second;
		} else if (!warned_bad_directory_number_) {
			LogWarning("%s",
			    "warning: DWARF line number data refers to "
			    "undefined directory numbers\n");
			warned_bad_directory_number_ = true;
		}
	}
	files_[static_cast<uint32_t>(file_num)] =
	    module_->FindFile(ExpandPath(name, dir));
}

void
DwarfLineToModule::AddLine(uint64_t address, uint64_t length, uint32_t file_num,
    uint32_t line_num, uint32_t column_num)
{
	if (length == 0)
		return;
	if (address + length < address) {
		// At 0xfffffffffffffff0 a length of 0x20 wraps and is cut to 0x10.
		length =
		    -address; // ends exactly at the top of the address space
	} else if (address == 0) {
		// A sequence starting at address 0 belongs to discarded code.
		omitted_line_end_ = length;
		return;
	}
	// Drops rows that continue a discarded run: after 0 to 0x10, a row at 0x10 of length 8 moves
	// the end to 0x18. The first row elsewhere ends the run.
	if (address == omitted_line_end_) {
		omitted_line_end_ = address + length;
		return;
	}
	omitted_line_end_ = 0;
	auto it = files_.find(file_num);
	if (it == files_.end()) {
		if (!warned_bad_file_number_) {
			LogWarning("%s",
			    "warning: DWARF line number data refers to "
			    "undefined file numbers\n");
			warned_bad_file_number_ = true;
		}
		return;
	}
	Module::Line line;
	line.address = address;
	line.size = length;
	line.file = it->second;
	line.number = static_cast<int32_t>(line_num);
	lines_->push_back(line);
}

void
DwarfLineReader::ReadProgram(const uint8_t *program, uint64_t length,
    Module *module, std::vector<Module::Line> *lines)
{
	DwarfLineToModule handler(module, compilation_dir_, lines);
	dwarf2reader::LineInfo parser(program, length, byte_reader_, &handler);
	parser.SetStringSections(
	    str_, str_length_, line_str_, line_str_length_);
	parser.Start();
}

} // namespace dumpkit
