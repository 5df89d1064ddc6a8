/*
 * Loads a file's DWARF into a module and gathers the matching facts from readelf and nm, so that
 * tests can compare the two. The tool helpers go through Run, which collects a command's output,
 * and then parse that text line by line. They ignore Run's result, so a failed command shows up as
 * few or no entries. The loader goes from ELF sections to a section map and then walks the units
 * by offset.
 */
#include "fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/dwarf2diehandler.h"
#include "common/dwarf/dwarf2reader.h"
#include "common/dwarf/elf_reader.h"
#include "common/dwarf_cu_to_module.h"
#include "common/dwarf_line_to_module.h"
#include "common/dwarf_range_list_handler.h"

namespace dumpkit {
namespace testing {

bool
Run(const std::string &command, std::string *out)
{
	FILE *p = popen(command.c_str(), "r");
	if (!p)
		return false;
	std::string text;
	char buf[4096];
	size_t n;
	// The output is read to its end before pclose, since a child blocked on a full pipe would
	// never exit.
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		text.append(buf, n);
	int status = pclose(p);
	// The text is handed over even when the command fails; the return value alone tells success.
	if (out)
		*out = std::move(text);
	return status == 0;
}

bool
HaveTool(const char *tool)
{
	return Run(std::string("command -v ") + tool + " >/dev/null 2>&1");
}

bool
LoadDwarf(const std::string &path, Module *module)
{
	dwarf2reader::ElfReader elf(path);
	DwarfCUToModule::FileContext file_context(path, module, true);
	uint64_t n = elf.GetNumSections();
	for (uint64_t i = 0; i < n; i++) {
		const std::string *name =
		    elf.GetSectionName(static_cast<int>(i));
		// The prefix test passes over .zdebug_ sections, so compressed data in that form does not
		// enter the map.
		if (!name || name->compare(0, 7, ".debug_") != 0)
			continue;
		uint64_t size;
		const uint8_t *data =
		    elf.GetSectionByIndex(static_cast<int>(i), &size);
		if (data)
			file_context.AddSectionToSectionMap(*name, data, size);
	}
	const auto &sections = file_context.section_map();
	// A file without .debug_info has no units to convert, which counts as success and leaves the
	// module without any from here.
	const auto *info = dwarf2reader::FindSection(sections, ".debug_info");
	if (!info)
		return true;
	const auto *ranges =
	    dwarf2reader::FindSection(sections, ".debug_ranges");
	dwarf2reader::ByteReader byte_reader(dwarf2reader::ENDIANNESS_LITTLE);
	try {
		for (uint64_t offset = 0; offset < info->second;) {
			DwarfCUToModule::WarningReporter reporter(path, offset);
			DwarfLineReader line_reader(&byte_reader);
			DwarfRangesReader ranges_reader(
			    ranges ? ranges->first : nullptr,
			    ranges ? ranges->second : 0, &byte_reader);
			DwarfCUToModule root(&file_context, &line_reader,
			    ranges ? &ranges_reader : nullptr, &reporter);
			dwarf2reader::DIEDispatcher dispatcher(&root);
			dwarf2reader::CompilationUnit unit(
			    path, sections, offset, &byte_reader, &dispatcher);
			offset += unit.Start();
		}
	} catch (const std::exception &) {
		return false;
	}
	return true;
}

std::string
BaseName(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sizes are not in readelf's table; each row's size is the distance to the next address. Rows at
// 0x1000 and 0x1008 give the first one size 8.
std::vector<OracleRow>
ReadelfLineRows(const std::string &path)
{
	std::string text;
	Run("readelf --debug-dump=decodedline '" + path + "'", &text);
	std::vector<OracleRow> rows;
	std::istringstream in(text);
	std::string line;
	bool open = false; // a row awaits its end address
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string file, number, address;
		// Titles, column headings and blank lines fail this test, as they lack a third field
		// starting with 0x.
		if (!(fields >> file >> number >> address) ||
		    address.compare(0, 2, "0x") != 0)
			continue;
		uint64_t addr = std::stoull(address, nullptr, 16);
		if (open)
			rows.back().size = addr - rows.back().address;
		open = false;
		// An end-of-sequence row has "-" for its line number. It has already closed the row before
		// it and is not stored, so no size spans two sequences.
		if (number == "-")
			continue; // end of sequence
		rows.push_back({BaseName(file), std::stoi(number), addr, 0});
		open = true;
	}
	// A last row that no address followed has no known size and is dropped.
	if (open)
		rows.pop_back();
	// Two rows at the same address leave the earlier one with size 0, so it covers no code and is
	// left out.
	std::vector<OracleRow> nonempty;
	for (const auto &r : rows)
		if (r.size)
			nonempty.push_back(r);
	return nonempty;
}

std::map<std::string, OracleSymbol>
NmFunctions(const std::string &path)
{
	std::string text;
	Run("nm -S -C --defined-only '" + path + "'", &text);
	std::map<std::string, OracleSymbol> out;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string address, size, type;
		// For a symbol without a size the fields shift left, the type letter lands in size, and
		// the line is normally rejected here.
		if (!(fields >> address >> size >> type) ||
		    (type != "T" && type != "t"))
			continue;
		std::string name;
		// Demangled names can contain blanks, as in "f(int, char)", so the rest of the line is
		// taken and its leading blank removed.
		std::getline(fields, name);
		if (!name.empty() && name[0] == ' ')
			name.erase(0, 1);
		// A name that occurs twice, such as a static function in two units, keeps the last entry.
		out[name] = {std::stoull(address, nullptr, 16),
		    std::stoull(size, nullptr, 16)};
	}
	return out;
}

} // namespace testing
} // namespace dumpkit
