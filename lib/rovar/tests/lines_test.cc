// Line programs: every row of readelf's decoded lines and addr2line on
// programs built here, and a table of crafted programs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "fixture.h"
#include "rovar/bf.h"
#include "rovar/dwarf/lines.h"

namespace {

struct OracleRow {
	std::string file;
	uint64_t line; // 0: end of sequence
	uint64_t address;
};

// A printed line counts as a row when its third field is an address and its second a number or
// "-"; headings and blank lines fail those tests. "p.c 7 0x1139" becomes {"p.c", 7, 0x1139}.
std::vector<OracleRow>
DecodedLines(const std::string &path)
{
	std::string out;
	EXPECT_TRUE(
	    vxtest::Run("readelf --debug-dump=decodedline " + path, &out));
	std::vector<OracleRow> rows;
	for (const std::string &line : vxtest::Lines(out)) {
		auto f = vxtest::Fields(line);
		// && binds tighter than ||, and the size test comes first, so a short line is dropped
		// before f[2] is read. An address of zero is accepted as a bare "0".
		if (f.size() < 3 || f[2].rfind("0x", 0) != 0 && f[2] != "0")
			continue;
		if (f[1] != "-" &&
		    !isdigit(static_cast<unsigned char>(f[1][0])))
			continue;
		rows.push_back({f[0], f[1] == "-" ? 0 : std::stoull(f[1]),
		    std::stoull(f[2], nullptr, 0)});
	}
	return rows;
}

std::string
Base(const char *path)
{
	const char *s = strrchr(path, '/');
	return s ? s + 1 : path;
}

const char *kProgram = R"(
#include <stdio.h>
static inline __attribute__((always_inline)) int sq(int x) { return x * x; }
int __attribute__((noinline)) sum(int n) {
  int s = 0;
  for (int i = 0; i < n; i++)
    s += sq(i);
  return s;
}
int main(int argc, char **argv) {
  (void)argv;
  printf("%d\n", sum(argc));
  return 0;
}
)";

class Lines : public ::testing::TestWithParam<const char *> {
protected:
	void
	SetUp() override
	{
		vxtest::InitLibrary();
	}
	vxtest::TempDir dir;
};

TEST_P(Lines, EveryRowMatchesReadelfAndAddr2line)
{
	std::string exe =
	    vxtest::Compile(dir, "p.c", kProgram, "p", GetParam());
	auto rows = DecodedLines(exe);
	// A failed readelf gives no rows, and the loops below would then pass without comparing
	// anything.
	ASSERT_GT(rows.size(), 8u);
	// The row governing an address is the last one listed at it.
	std::map<uint64_t, OracleRow> last;
	std::map<uint64_t, int> count;
	for (const OracleRow &r : rows) {
		if (r.line == 0) {
			if (!last.count(r.address))
				last[r.address] = r;
			continue;
		}
		last[r.address] = r;
		count[r.address]++;
	}
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	// Resolve as if the object were loaded with a bias.
	const uint64_t bias = 0x555500000000;
	// The lookups below pass the address in the file plus the bias, and expect line.address to
	// come back with the bias still on it.
	bf->map = bf->base + bias;
	std::string mids;
	std::vector<std::pair<uint64_t, uint64_t>> mid_lines;
	for (auto it = last.begin(); it != last.end(); ++it) {
		const OracleRow &want = it->second;
		vx_dwarf_line line = {};
		bool ok = vx_bf_resolve_pc(bf, want.address + bias, &line, 0);
		if (want.line == 0) {
			// An end of sequence is no row: the address answers only if a later
			// sequence starts there, which `last` would then hold.
			continue;
		}
		SCOPED_TRACE(testing::Message() << std::hex << want.address);
		ASSERT_TRUE(ok);
		EXPECT_EQ(line.address, want.address + bias);
		EXPECT_EQ(line.line, want.line);
		EXPECT_EQ(Base(line.path), want.file);
		// The next key bounds this row's range, which is why ends of sequence stay in the map.
		// Keys 0x1139 and 0x113d leave 0x113a to probe, while 0x1139 and 0x113a leave nothing
		// between them. An address with several rows is not probed.
		auto next = std::next(it);
		if (next != last.end() && next->first > want.address + 1 &&
		    count[want.address] == 1) {
			vx_dwarf_line mid = {};
			ASSERT_TRUE(vx_bf_resolve_pc(
			    bf, want.address + 1 + bias, &mid, 0));
			EXPECT_EQ(mid.line, want.line);
			std::ostringstream s;
			s << std::hex << " 0x" << want.address + 1;
			mids += s.str();
			mid_lines.push_back({want.address + 1, mid.line});
		}
	}
	// addr2line agrees on addresses between rows.
	std::string out;
	ASSERT_TRUE(vxtest::Run("addr2line -e " + exe + mids, &out));
	auto a2l = vxtest::Lines(out);
	ASSERT_EQ(a2l.size(), mid_lines.size());
	for (size_t i = 0; i < a2l.size(); i++) {
		// What follows the last colon is the line number. stoull stops at the first character that
		// is no digit, so "p.c:7 (discriminator 2)" gives 7.
		std::string l = a2l[i].substr(a2l[i].rfind(':') + 1);
		EXPECT_EQ(std::stoull(l), mid_lines[i].second) << a2l[i];
	}
	// Far below every row and in no sequence: nothing.
	vx_dwarf_line none = {};
	EXPECT_FALSE(vx_bf_resolve_pc(bf, bias + 1, &none, 0));
	vx_bf_close(bf);
}

// The version 2 build has a line header without the operations-per-instruction byte. The two -gz
// builds store compressed debug sections in different ways: zlib-gnu by a .zdebug section name,
// zlib by an ELF compression header.
INSTANTIATE_TEST_SUITE_P(Builds, Lines,
    ::testing::Values("-g -gdwarf-4 -O0", "-g -gdwarf-4 -O2",
        "-g -gdwarf-2 -O1", "-g -gdwarf-4 -O2 -gz=zlib-gnu",
        "-g -gdwarf-4 -O2 -gz=zlib"));

// Crafted programs run straight from bytes.
struct Program {
	std::vector<uint8_t> bytes;

	// Builds one unit from the inside out, since both lengths count what follows them:
	// header_length the rest of the header, the leading length all after itself. With version 4
	// and opcode base 13 the header part is 36 bytes, so the unit length is 2 + 4 + 36 plus the
	// code; version 3 has one byte less.
	static Program
	Make(uint16_t version, uint8_t line_range, uint8_t opcode_base,
	    const std::vector<uint8_t> &code)
	{
		std::vector<uint8_t> hdr = {1}; // minimum_instruction_length
		if (version >= 4)
			hdr.push_back(1); // maximum_operations_per_instruction
		hdr.insert(hdr.end(), {1, 0xfb, line_range, opcode_base});
		// One operand count for each standard opcode, so opcode_base - 1 entries. A base of 13
		// gives 12 of them; a base of 14 adds a zero for opcode 13, which the "Unknown op" case
		// runs.
		for (unsigned i = 1; i < opcode_base; i++)
			hdr.push_back(i == 2 || i == 3 || i == 4 || i == 5 ||
			            i == 9 || i == 12
			        ? 1
			        : 0);
		// Directory 1 is "d". Files 1 and 2 are a.c and b.c, both in directory 1 with time and
		// size zero; the last zero ends the file table.
		hdr.insert(hdr.end(),
		    {'d', 0, 0, 'a', '.', 'c', 0, 1, 0, 0, 'b', '.', 'c', 0, 1,
		        0, 0, 0});
		std::vector<uint8_t> unit;
		// The number changes nothing else in the layout but the byte above, so units of version 1,
		// 5 or 6 are good just for being refused by their version.
		unit.push_back(uint8_t(version));
		unit.push_back(uint8_t(version >> 8));
		uint32_t hl = static_cast<uint32_t>(hdr.size());
		for (int i = 0; i < 4; i++)
			unit.push_back(uint8_t(hl >> (8 * i)));
		unit.insert(unit.end(), hdr.begin(), hdr.end());
		unit.insert(unit.end(), code.begin(), code.end());
		Program p;
		uint32_t len = static_cast<uint32_t>(unit.size());
		for (int i = 0; i < 4; i++)
			p.bytes.push_back(uint8_t(len >> (8 * i)));
		p.bytes.insert(p.bytes.end(), unit.begin(), unit.end());
		return p;
	}
};

// An extended opcode: 0, then the length 9 for the opcode byte and eight address bytes, then
// opcode 2 and the address, low byte first.
std::vector<uint8_t>
SetAddress(uint64_t a)
{
	std::vector<uint8_t> v = {0, 9, 2};
	for (int i = 0; i < 8; i++)
		v.push_back(uint8_t(a >> (8 * i)));
	return v;
}
std::vector<uint8_t>
operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
// Advance past the last row, then end the sequence.
const std::vector<uint8_t> kEnd = {2, 4, 0, 1, 1};

// A line-number machine over a section given as bytes.
struct Machine {
	// The machine points into the caller's bytes without copying them, so the section must outlive
	// it and must not be resized meanwhile.
	explicit Machine(const std::vector<uint8_t> &section)
	    : lvm(vx_dwarf_lvm_create())
	{
		lvm->class_ = VX_DWARF_LVM_CLASS_64;
		lvm->vm.data = lvm->vm.cursor = section.data();
		lvm->vm.end = section.data() + section.size();
		lvm->sorted = true;
	}
	~Machine() { vx_dwarf_lvm_destroy(lvm); }
	vx_dwarf_lvm *lvm;
};

// One crafted section and one lookup in it. line and file are compared when found is true; a null
// log means that no message is asked for.
struct LineCase {
	const char *what;
	std::vector<uint8_t> section;
	uint64_t pc;
	bool found;
	uint64_t line;
	const char *file;
	const char *log;
};

// googletest picks this up by its name and prints the case's title instead of its bytes.
void
PrintTo(const LineCase &c, std::ostream *os)
{
	*os << c.what;
}

class CraftedLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CraftedLines, Run)
{
	const LineCase &c = GetParam();
	vxtest::LogCapture log;
	Machine m(c.section);
	vx_dwarf_lvm *lvm = m.lvm;
	vx_dwarf_line line = {};
	bool ok = vx_dwarf_lvm_resolve(lvm, c.pc, &line, 0);
	// A failed program is abandoned; a second call answers from what was read.
	if (!ok && c.found)
		ok = vx_dwarf_lvm_resolve(lvm, c.pc, &line, 0);
	EXPECT_EQ(ok, c.found) << log.text();
	if (ok && c.found) {
		EXPECT_EQ(line.line, c.line);
		EXPECT_STREQ(line.path, c.file);
	}
	if (c.log != nullptr)
		EXPECT_TRUE(log.Contains(c.log)) << log.text();
}

// A system library holds thousands of programs of a version that is not
// read: the object reports them once, and still reads the others.
TEST(Lines, ProgramsOfAnUnreadVersionAreReportedOnce)
{
	vxtest::LogCapture log;
	std::vector<uint8_t> section;
	// Three refused programs come before the one that holds 0x400, and the lookup below is made
	// twice, so a message for each program or for each call would show in the count.
	for (int i = 0; i < 3; i++)
		section = section + Program::Make(5, 14, 13, kEnd).bytes;
	section = section +
	    Program::Make(
	        4, 14, 13, SetAddress(0x400) + std::vector<uint8_t>{1} + kEnd)
	        .bytes;
	Machine m(section);
	vx_dwarf_line line = {};
	for (int i = 0; i < 2; i++)
		EXPECT_TRUE(vx_dwarf_lvm_resolve(m.lvm, 0x400, &line, 0))
		    << log.text();
	const std::string text = log.text();
	size_t count = 0;
	for (size_t at = text.find("Unsupported version: 5");
	     at != std::string::npos;
	     at = text.find("Unsupported version: 5", at + 1))
		count++;
	EXPECT_EQ(count, 1u) << text;
	EXPECT_NE(text.find("build with -gdwarf-4"), std::string::npos) << text;
}

// special opcode: adjusted = op - opcode_base; address += adjusted / 14,
// line += -5 + adjusted % 14.
const uint8_t kSpecial_2_1 = 13 + 2 * 14 + 6; // address +2, line +1

INSTANTIATE_TEST_SUITE_P(Faults, CraftedLines,
    ::testing::Values(LineCase{"basic",
                          Program::Make(4, 14, 13,
                              SetAddress(0x400) +
                                  std::vector<uint8_t>{1, kSpecial_2_1} + kEnd)
                              .bytes,
                          0x401, true, 1, "a.c", nullptr},
        LineCase{"version 3 layout",
            Program::Make(3, 14, 13,
                SetAddress(0x400) + std::vector<uint8_t>{1, kSpecial_2_1} +
                    kEnd)
                .bytes,
            0x402, true, 2, "a.c", nullptr},
        LineCase{"version 1",
            Program::Make(1, 14, 13, SetAddress(0x400) + kEnd).bytes, 0x400,
            false, 0, nullptr, "Unsupported version: 1"},
        LineCase{"version 6",
            Program::Make(6, 14, 13, SetAddress(0x400) + kEnd).bytes, 0x400,
            false, 0, nullptr, "Unsupported version: 6"},
        LineCase{"version 5 is skipped, the next program read",
            Program::Make(5, 14, 13, kEnd).bytes +
                Program::Make(4, 14, 13,
                    SetAddress(0x400) + std::vector<uint8_t>{1} + kEnd)
                    .bytes,
            0x400, true, 1, "a.c", "Unsupported version: 5"},
        LineCase{"line range 0",
            Program::Make(4, 0, 13,
                SetAddress(0x400) + std::vector<uint8_t>{kSpecial_2_1} + kEnd)
                .bytes,
            0x400, false, 0, nullptr, "Attempted to divide by line_range = 0"},
        LineCase{"standard opcode 13 with opcode base 14",
            Program::Make(
                4, 14, 14, SetAddress(0x400) + std::vector<uint8_t>{13} + kEnd)
                .bytes,
            0x400, false, 0, nullptr, "Unknown op: 0d"},
        LineCase{"unknown extended opcode",
            Program::Make(4, 14, 13,
                SetAddress(0x400) + std::vector<uint8_t>{0, 2, 0x77, 0} + kEnd)
                .bytes,
            0x400, false, 0, nullptr, "Unknown extended op: 77+2"},
        LineCase{"define_file adds a file",
            Program::Make(4, 14, 13,
                SetAddress(0x400) +
                    std::vector<uint8_t>{
                        0, 6, 3, 'x', '.', 'c', 0, 1, 4, 3, 1} +
                    kEnd)
                .bytes,
            0x400, true, 1, "x.c", nullptr},
        LineCase{"negative advance_line",
            Program::Make(4, 14, 13,
                SetAddress(0x400) +
                    std::vector<uint8_t>{3, 20, 1, 3, 0x7d, kSpecial_2_1} +
                    kEnd)
                .bytes,
            0x402, true, 19, "a.c", nullptr},
        LineCase{"file 0 is no file",
            Program::Make(4, 14, 13,
                SetAddress(0x400) + std::vector<uint8_t>{4, 0, 1} + kEnd)
                .bytes,
            0x400, false, 0, nullptr, "Line mapping is incorrect."},
        LineCase{"gap between sequences",
            Program::Make(4, 14, 13,
                SetAddress(0x400) + std::vector<uint8_t>{1, 2, 4} + kEnd +
                    SetAddress(0x500) + std::vector<uint8_t>{1} + kEnd)
                .bytes,
            0x480, false, 0, nullptr, nullptr},
        LineCase{"rows across a 64 KiB boundary",
            Program::Make(4, 14, 13,
                SetAddress(0xfff0) +
                    std::vector<uint8_t>{1, 2, 0x40, kSpecial_2_1} + kEnd)
                .bytes,
            0x10010, true, 1, "a.c", nullptr},
        LineCase{"truncated program", std::vector<uint8_t>{0x40, 0, 0, 0, 4, 0},
            0x400, false, 0, nullptr, "extends past the end"}),
    vxtest::ParamName<LineCase>);

// File numbers count from 1 in this version, so with two header entries both 0 and 3 must give
// null.
TEST(LineFiles, FileNumberNamesTheHeaderEntry)
{
	vxtest::InitLibrary();
	auto bytes = Program::Make(
	    4, 14, 13, SetAddress(0x400) + std::vector<uint8_t>{4, 2, 1} + kEnd)
	                 .bytes;
	Machine m(bytes);
	vx_dwarf_lvm *lvm = m.lvm;
	vx_dwarf_line line = {};
	ASSERT_TRUE(vx_dwarf_lvm_resolve(lvm, 0x400, &line, 0));
	EXPECT_STREQ(line.path, "b.c");
	EXPECT_STREQ(line.directory, "d");
	EXPECT_STREQ(vx_dwarf_lvm_file(&line, 1), "a.c");
	EXPECT_STREQ(vx_dwarf_lvm_file(&line, 2), "b.c");
	EXPECT_EQ(vx_dwarf_lvm_file(&line, 3), nullptr);
	EXPECT_EQ(vx_dwarf_lvm_file(&line, 0), nullptr);
}

// With the flag set, an address that is exactly the start of a row is answered by the row before
// it. That suits a return address, which can be the first address of the row after the call. The
// second lookup reuses the machine, so the flag must work on rows already read.
TEST(LineFiles, ExactMatchWithFlagAnswersThePrecedingRow)
{
	vxtest::InitLibrary();
	auto bytes = Program::Make(4, 14, 13,
	    SetAddress(0x400) + std::vector<uint8_t>{1, kSpecial_2_1} + kEnd)
	                 .bytes;
	Machine m(bytes);
	vx_dwarf_lvm *lvm = m.lvm;
	vx_dwarf_line line = {};
	ASSERT_TRUE(vx_dwarf_lvm_resolve(lvm, 0x402, &line, 0));
	EXPECT_EQ(line.line, 2u);
	ASSERT_TRUE(vx_dwarf_lvm_resolve(lvm, 0x402, &line, 1));
	EXPECT_EQ(line.line, 1u);
	EXPECT_EQ(line.address, 0x400u);
	// The end of the sequence is no row.
	EXPECT_FALSE(vx_dwarf_lvm_resolve(lvm, 0x406, &line, 0));
	// The last row starts at 0x402 and the end is 4 bytes on, so 0x405 is the last address it
	// covers.
	EXPECT_TRUE(vx_dwarf_lvm_resolve(lvm, 0x405, &line, 0));
}

} // namespace
