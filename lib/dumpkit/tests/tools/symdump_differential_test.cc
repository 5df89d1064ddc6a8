// symdump against the toolchain's own readers, on a program compiled here in
// the forms compilers emit: for a few hundred addresses the SYMB file's
// function and file:line equal addr2line's, and every function readelf
// lists a frame description for has call-frame rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dwarf/fixture.h"
#include "missing_tool.h"
#include "objfile/test_support.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/symbols/cfi_frame_info.h"
#include "tools/symdump_support.h"
#include "tools/zstd_sections.h"

namespace dumpkit {
namespace {

using testing::RunCommand;
using testing::TempDir;

constexpr uint64_t kBase = 0x40000000;
constexpr size_t kAddresses = 400;

struct Variant {
	const char *name;
	const char *flags;
	bool zstd =
	    false; // recompress the zlib debug sections with zstd after linking
};

// What addr2line -f -C -i says of one address: the outermost function (the
// last frame) and the innermost location (the first).
struct Answer {
	std::string function, file;
	int line = 0;
};

// "file:line" with an optional " (discriminator N)"; "?" lines are 0.
void
ParseLocation(std::string text, Answer *a)
{
	const size_t disc = text.find(" (discriminator");
	if (disc != std::string::npos)
		text.erase(disc);
	const size_t colon = text.rfind(':');
	a->file = text.substr(0, colon);
	const std::string number =
	    colon == std::string::npos ? "" : text.substr(colon + 1);
	a->line =
	    !number.empty() && isdigit(static_cast<unsigned char>(number[0]))
	    ? std::stoi(number)
	    : 0;
	if (a->file == "??")
		a->file.clear();
}

std::map<uint64_t, Answer>
Addr2line(const std::string &binary, const std::vector<uint64_t> &at)
{
	std::string args;
	for (uint64_t a : at) {
		char buf[24];
		snprintf(buf, sizeof buf, " 0x%llx",
		    static_cast<unsigned long long>(a));
		args += buf;
	}
	std::string out;
	RunCommand("addr2line -a -f -C -i -e '" + binary + "'" + args, &out);
	std::map<uint64_t, Answer> answers;
	std::istringstream in(out);
	std::string line;
	Answer *current = nullptr;
	bool first_frame = false;
	while (std::getline(in, line)) {
		if (line.size() == 18 && line.compare(0, 2, "0x") == 0) {
			current = &answers[std::stoull(line, nullptr, 16)];
			first_frame = true;
			continue;
		}
		std::string location;
		if (!current || !std::getline(in, location))
			break;
		current->function = line == "??" ? "" : line;
		if (first_frame)
			ParseLocation(location, current);
		first_frame = false;
	}
	return answers;
}

// Start addresses of the frame descriptions readelf lists.
std::vector<uint64_t>
FdeStarts(const std::string &binary)
{
	std::string out;
	RunCommand("readelf --debug-dump=frames '" + binary + "'", &out);
	std::vector<uint64_t> starts;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		const size_t fde = line.find(" FDE "), pc = line.find("pc=");
		if (fde != std::string::npos && pc != std::string::npos)
			starts.push_back(
			    std::stoull(line.substr(pc + 3), nullptr, 16));
	}
	return starts;
}

class SymdumpDifferential : public ::testing::TestWithParam<Variant> {
protected:
	void
	SetUp() override
	{
		for (const char *tool : {"gcc", "g++", "addr2line", "readelf"})
			if (testing::FindTool({tool}).empty())
				RVL_MISSING_TOOL(tool);
		const std::string fixtures = FIXTURES_DIR;
		const std::string flags = GetParam().flags;
		binary_ = dir_.File("shapes");
		const std::string build = "cd '" + dir_.path() + "' && g++ " +
		    flags + " -I'" + fixtures + "' -c '" + fixtures +
		    "/shapes.cc' -o shapes.o && gcc " + flags + " -c '" +
		    fixtures + "/plain.c' -o plain.o && g++ " + flags +
		    " -Wl,--build-id shapes.o plain.o -o shapes";
		if (!RunCommand(build))
			GTEST_SKIP() << "the toolchain does not take " << flags;
		if (GetParam().zstd) {
			ASSERT_TRUE(
			    testing::RecompressDebugSectionsWithZstd(binary_));
		}
		std::filesystem::create_directories(dir_.File("tag"));
		ASSERT_EQ(testing::Symdump("-b -o '" + dir_.File("tag") +
		              "' '" + binary_ + "'"),
		    0);
		const std::string id = testing::ElfDebugId(binary_);
		symb_ = testing::ReadFile(
		    dir_.File("tag/shapes/" + id + "/shapes.symb"));
		ASSERT_FALSE(symb_.empty());
		ASSERT_TRUE(resolver_.LoadModuleUsingMemoryBuffer(&module_,
		    reinterpret_cast<char *>(symb_.data()), symb_.size()));
	}

	StackFrame
	Lookup(uint64_t address)
	{
		StackFrame frame;
		frame.module = &module_;
		frame.instruction = kBase + address;
		resolver_.FillSourceLineInfo(&frame);
		return frame;
	}

	TempDir dir_;
	std::string binary_;
	std::vector<uint8_t> symb_;
	BasicCodeModule module_{
	    kBase, 0x1000000, "shapes", "", "shapes", "", ""};
	BasicSourceLineResolver resolver_;
};

TEST_P(SymdumpDifferential, FunctionsAndLinesMatchAddr2line)
{
	// Addresses where rows of the line table begin (instructions of the
	// program's own code), spread over all of it; readelf's decoded table also referees where
	// addr2line misreads DWARF 5 (it names the primary file for file entry 1,
	// and finds no lines in split DWARF 5 units).
	const std::vector<testing::OracleRow> rows =
	    testing::ReadelfLineRows(binary_);
	ASSERT_GT(rows.size(), 100u);
	std::vector<uint64_t> addresses;
	for (size_t i = 0; i < rows.size();
	     i += std::max<size_t>(1, rows.size() / kAddresses))
		addresses.push_back(rows[i].address);
	const std::map<uint64_t, Answer> oracle = Addr2line(binary_, addresses);
	ASSERT_EQ(oracle.size(), addresses.size());

	auto readelf_row = [&](uint64_t address) -> const testing::OracleRow * {
		for (const auto &r : rows)
			if (address - r.address < r.size)
				return &r;
		return nullptr;
	};

	size_t with_lines = 0, mismatches = 0;
	for (const auto &[address, want] : oracle) {
		const StackFrame got = Lookup(address);
		// Line 0 is "no line": addr2line may still name the unit's file there.
		const testing::OracleRow *row = readelf_row(address);
		with_lines += want.line != 0 || row;
		// Where gcc moved a function's cold part away, addr2line may name the
		// part's symbol "<function>.cold" instead of the function.
		// addr2line names a template function with its return type,
		// which gdb's frames, and symdump, leave out.
		const std::string typed = " " + got.function_name;
		const bool same_function = got.function_name == want.function ||
		    got.function_name + ".cold" == want.function ||
		    (want.function.size() > typed.size() &&
		        want.function.compare(want.function.size() - typed.size(),
		            typed.size(), typed) == 0);
		bool same = same_function && got.source_line == want.line &&
		    (want.line == 0 || got.source_file_name == want.file);
		if (!same && same_function && row)
			same = row->line == got.source_line &&
			    row->file ==
			        testing::BaseName(got.source_file_name);
		if (!same && mismatches++ < 10)
			ADD_FAILURE()
			    << std::hex << "0x" << address << std::dec
			    << ": symdump " << got.function_name << " "
			    << got.source_file_name << ":" << got.source_line
			    << ", addr2line " << want.function << " "
			    << want.file << ":" << want.line;
	}
	EXPECT_EQ(mismatches, 0u);
	// Most of the sampled code is the program's own, with lines.
	EXPECT_GT(with_lines, addresses.size() / 2);
}

TEST_P(SymdumpDifferential, EveryFunctionWithAFrameDescriptionHasRules)
{
	size_t checked = 0;
	for (uint64_t start : FdeStarts(binary_)) {
		if (start == 0)
			continue;
		const StackFrame frame = Lookup(start);
		if (frame.source_file_name.empty())
			continue; // not the program's own code
		checked++;
		std::unique_ptr<CFIFrameInfo> rules(
		    resolver_.FindCFIFrameInfo(&frame));
		EXPECT_TRUE(rules) << std::hex << "no rules at 0x" << start
		                   << " (" << frame.function_name << ")";
	}
	EXPECT_GT(checked, 10u);
}

INSTANTIATE_TEST_SUITE_P(Compilers, SymdumpDifferential,
    ::testing::Values(Variant{"Dwarf5", "-g"},
        Variant{"Dwarf4", "-g -gdwarf-4"},
        Variant{"SplitDwarf", "-g -gsplit-dwarf"},
        Variant{"Dwarf5Optimised", "-g -O2"},
        Variant{"SplitDwarfOptimised", "-g -O2 -gsplit-dwarf"},
        // Compressed debug sections.
        Variant{"Zlib", "-g -gz=zlib"}, Variant{"ZlibGnu", "-g -gz=zlib-gnu"},
        Variant{"Zstd", "-g -gz=zlib", true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace dumpkit
