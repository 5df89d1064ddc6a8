#include "processor/minidump/linux_maps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "dump_fixture.h"
#include "log_capture.h"
#include "maps_reference.h"
#include "minidump_builder.h"

namespace dumpkit {
namespace {

using dumpkit_test::LoadedDump;
using dumpkit_test::LogCapture;

TEST(ParseProcMaps, Lines)
{
	std::vector<MappedMemoryRegion> regions;
	ASSERT_TRUE(ParseProcMaps(
	    "08048000-08056000 r-xp 00000000 03:0c 64593   /usr/bin/app\n"
	    "\r\n"
	    "08056000-08058000 rw-p 00000000 00:00 0\r\n"
	    "b7e00000-b7f00000 r--s 00001000 fe:01 12 /lib/a b.so (deleted)\n"
	    "bf000000-bf100000 rwxS 00000000 00:00 0 [stack]\n",
	    &regions));
	ASSERT_EQ(regions.size(), 4u);
	EXPECT_EQ(regions[0].start, 0x08048000u);
	EXPECT_EQ(regions[0].end, 0x08056000u);
	EXPECT_EQ(regions[0].permissions, 0xd);
	EXPECT_EQ(regions[0].offset, 0u);
	EXPECT_EQ(regions[0].major_device, 3);
	EXPECT_EQ(regions[0].minor_device, 12);
	EXPECT_EQ(regions[0].inode, 64593u);
	EXPECT_EQ(regions[0].path, "/usr/bin/app");
	EXPECT_EQ(regions[0].line,
	    "08048000-08056000 r-xp 00000000 03:0c 64593   /usr/bin/app");
	EXPECT_EQ(regions[1].path, "");
	EXPECT_EQ(regions[1].permissions,
	    MappedMemoryRegion::READ | MappedMemoryRegion::WRITE |
	        MappedMemoryRegion::PRIVATE);
	EXPECT_EQ(regions[2].path, "/lib/a b.so (deleted)");
	EXPECT_EQ(regions[2].permissions, MappedMemoryRegion::READ);
	EXPECT_EQ(regions[2].offset, 0x1000u);
	EXPECT_EQ(regions[3].path, "[stack]");
}

TEST(ParseProcMaps, Refusals)
{
	struct Case {
		const char *input;
		const char *message;
	};
	const Case cases[] = {
	    {"08048000-08056000 r-xp 00000000 03:0c 64593 /a",
	        "Input doesn't end in newline"},
	    {"08048000-08056000 rwxq 00000000 03:0c 64593 /a\n", ""},
	    {"not a maps line\n", "sscanf failed for line: not a maps line"},
	};
	for (const Case &c : cases) {
		LogCapture log;
		std::vector<MappedMemoryRegion> regions(1);
		EXPECT_FALSE(ParseProcMaps(c.input, &regions)) << c.input;
		EXPECT_EQ(regions.size(), 1u);
		if (*c.message)
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
		else
			EXPECT_EQ(log.error(), "");
	}
	std::vector<MappedMemoryRegion> regions(3);
	EXPECT_TRUE(ParseProcMaps("", &regions));
	EXPECT_TRUE(regions.empty());
}

// The fields as the C library's scanner reads the same line, by case:
// prefixes, signs, values too large, upper case, white space.
TEST(ParseProcMaps, FieldsAsSscanfReadsThem)
{
	const char *const lines[] = {
	    "0x400000-0X401000 r-xp 0xff 08:01 12 /a",
	    "ffffffffffffffff-10000000000000000 r-xp 0 0:0 0",
	    "123456789abcdef01-2 rw-p -1 +ff:-1 -5 x",
	    "ABCDEF-abcdef\tr--p\t000\t0a:0B\t99999999999999999999\tp q",
	    "0-0 ---s 0 00:00 18446744073709551615",
	    "-0-+0 ---S -fffffffffffffffff 0:0 -99999999999999999999 (deleted)",
	    "1-2 r--p 0 0:0 -9223372036854775808 /x y",
	    // The kernel's own form, one space apart, and next to it: the
	    // largest plain numbers, one digit more, upper case, no path,
	    // blanks before and in the path, a shared mapping.
	    "7f001387a000-7f001387b000 r-xp 00001000 08:01 41997 /lib/a.so",
	    "ffffffffffffffff-ffffffffffffffff rwxp ffffffffffffffff ff:ff "
	    "999999999999999999 /b",
	    "1ffffffffffffffff-2 r--p 0 00:00 9999999999999999999 /c",
	    "7F0000-7F1000 r-xp 0 0:0 0 /d",
	    "7f0000-7f1000 r-xs 0 1ff:100 0",
	    "7f0000-7f1000 ---p 0 00:00 0      /e f (deleted)",
	    "7f0000-7f1000 r-xp 0 00:00 0\t[stack]",
	    "7f0000-7f1000 r-xp 0 00:00 00 ",
	};
	for (const char *text : lines) {
		SCOPED_TRACE(text);
		unsigned long start, end, offset;
		unsigned char major, minor;
		long inode;
		char permissions[5] = {};
		int consumed = 0;
		ASSERT_EQ(sscanf(text, "%lx-%lx %4c %lx %hhx:%hhx %ld %n", &start,
		              &end, permissions, &offset, &major, &minor, &inode,
		              &consumed),
		    7);
		std::vector<MappedMemoryRegion> regions;
		ASSERT_TRUE(ParseProcMaps(std::string(text) + "\n", &regions));
		ASSERT_EQ(regions.size(), 1u);
		EXPECT_EQ(regions[0].start, start);
		EXPECT_EQ(regions[0].end, end);
		EXPECT_EQ(regions[0].offset, offset);
		EXPECT_EQ(regions[0].major_device, major);
		EXPECT_EQ(regions[0].minor_device, minor);
		EXPECT_EQ(regions[0].inode, static_cast<uint64_t>(inode));
		EXPECT_EQ(regions[0].path, text + consumed);
	}
}

// Odd lines by both readings: where the scanning reading and sscanf both
// read a line they give the same; where they differ, the scanning reading
// refuses a line sscanf reads, and only for a bare 0x (no digit after it),
// which sscanf takes for 0: refusing is the safe side, a value the line
// does not hold is never taken for a mapping. The kernel-form reading
// takes exactly the lines in the kernel's own form and gives the same for
// them; the parser, of which the line is the whole text (so its last bytes
// are read one at a time), reads as the scanning reading does.
TEST(ParseProcMaps, BothReadingsAgreeWithSscanfOrRefuse)
{
	using namespace std::string_literals;
	struct Case {
		std::string line;
		bool kernel_form;
		// Refused, where sscanf reads the line.
		bool refused_where_sscanf_reads = false;
	};
	const Case cases[] = {
	    {"7f001387a000-7f001387b000 r-xp 00001000 08:01 41997 /lib/a.so",
	        true},
	    {"00400000-00401000 r--s 00000000 fe:01 12 /a b.so (deleted)",
	        true},
	    {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0"
	     "                  [vsyscall]",
	        true},
	    {"7f00-7f01 rw-p 0 00:00 0 ", true},
	    {"7f00-7f01 rw-p 0 00:00 0", true},
	    // Leading blanks, tabs, other blanks, several blanks.
	    {"  7f00-7f01 r-xp 0 00:00 0 /a", false},
	    {"\t7f00-7f01 r-xp 0 00:00 0 /a", false},
	    {"7f00-7f01\tr-xp\t0\t00:00\t0\t/a", false},
	    {"7f00-7f01 r-xp 0 00:00 0\t/a b", true},
	    {"7f00-7f01 r-xp 0 00:00 0 \v\f /a", true},
	    {"7f00-7f01  r-xp 0 00:00 0 /a", false},
	    {"7f00- 7f01 r-xp 0 00:00 0 /a", false},
	    {"7f00-7f01 r-xp 0  00:00 0 /a", false},
	    {"7f00-7f01 r-xp 0 00: 00 0 /a", false},
	    // Upper case, prefixes, signs.
	    {"ABCDEF-ABCDF0 r-xp 0000ABCD 0A:0B 12 /x", true},
	    {"0x7f00-0X7f01 r-xp 0x10 0x8:0x1 0x5 /x", false},
	    {"+7f00-7f01 r-xp 0 00:00 0 /a", false},
	    {"-7f00-7f01 r-xp 0 00:00 0 /a", false},
	    {"7f00--7f01 r-xp 0 00:00 0 /a", false},
	    {"7f00-+7f01 r-xp -1 +8:-1 -5 /a", false},
	    {"7f00-7f01 r-xp 0 00:00 +5 /a", false},
	    {"7f00-7f01 r-xp 0 00:00 -5 /a", false},
	    // Long numbers: 16 digits and more, leading zeros, too large.
	    {"ffffffffffffffff-ffffffffffffffff rwxp ffffffffffffffff ff:ff "
	     "999999999999999999 /b",
	        true},
	    {"00000000000001000-2000 r-xp 0 00:00 0 /a", false},
	    {"1ffffffffffffffff-2 r--p 0 00:00 0 /c", false},
	    {"1000-00000000000000002000 r-xp 0 00:00 0 /a", false},
	    {"1-2 r--p 00000000000000000 00:00 0 /c", false},
	    {"1-2 r--p 0 0000000000000000001ff:100 0 /c", false},
	    {"1-2 r--p 0 1ff:100 0 /c", true},
	    {"1-2 r--p 0 00:00 1234567890123456 /c", true},
	    {"1-2 r--p 0 00:00 12345678901234567 /c", true},
	    {"1-2 r--p 0 00:00 123456789012345678 /c", true},
	    {"1-2 r--p 0 00:00 1234567890123456789 /c", false},
	    {"1-2 r--p 0 00:00 99999999999999999999 /c", false},
	    {"1-2 r--p 0 00:00 0000000000000000000000042 /c", false},
	    {"1-2 r--p 0 00:00 0x10 /c", true},
	    // A bare 0x, which sscanf reads as 0: refused in every field.
	    {"0x-2 r--p 0 00:00 0 /c", false, true},
	    {"1-0X r--p 0 00:00 0 /c", false, true},
	    {"1-2 r--p 0x 00:00 0 /c", false, true},
	    {"1-2 r--p 0 0X:00 0 /c", false, true},
	    {"1-2 r--p 0 00:0x 0 /c", false, true},
	    {"-0x-2 r--p 0 00:00 0 /c", false, true},
	    // Zero bytes: in the path, in a field, in the letters.
	    {"7f00-7f01 r-xp 0 00:00 0 /a\0b"s, true},
	    {"7f00-7f01 r-xp 0 00:00 0 \0/a"s, true},
	    {"7f00-7f01 r-xp 0 00:00 0\0 /a"s, true},
	    {"7f\0"s "00-7f01 r-xp 0 00:00 0 /a", false},
	    {"7f00-7f01 r-\0p 0 00:00 0 /a"s, false},
	    {"\0"s "7f00-7f01 r-xp 0 00:00 0 /a", false},
	    // Short lines, unknown letters, separators missing.
	    {"7f00-7f01 r-x", false},
	    {"7f00-7f01 r-xp 0 00:00", false},
	    {"7f00-7f01 r-xp 0 00:00 ", false},
	    {"7f00-7f01 rwxq 0 00:00 0 /a", false},
	    {"7f00-7f01 Rwxp 0 00:00 0 /a", false},
	    {"7f00-7f01 r-xp 0 08-01 0 /a", false},
	    {"7f00 7f01 r-xp 0 00:00 0 /a", false},
	    {"7f00-7f01 r-xp 0 00:00 x /a", false},
	    {"-", false},
	};
	using dumpkit_test::SameRegion;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		MappedMemoryRegion expected;
		const bool scanned = dumpkit_test::ScanfMapsLine(c.line, &expected);
		LogCapture quiet;
		MappedMemoryRegion scan, kernel, any;
		const bool read = scanned && !c.refused_where_sscanf_reads;
		if (c.refused_where_sscanf_reads)
			EXPECT_TRUE(scanned) << "sscanf reads it";
		EXPECT_EQ(ParseProcMapsLine(c.line, MapsLineReading::kScan, &scan),
		    read);
		EXPECT_EQ(ParseProcMapsLine(c.line, MapsLineReading::kAny, &any),
		    read);
		EXPECT_EQ(ParseProcMapsLine(
		              c.line, MapsLineReading::kKernelForm, &kernel),
		    c.kernel_form);
		std::vector<MappedMemoryRegion> regions;
		EXPECT_EQ(ParseProcMaps(c.line + "\n", &regions), read);
		if (!read)
			continue;
		EXPECT_TRUE(SameRegion(scan, expected)) << scan.line;
		EXPECT_TRUE(SameRegion(any, expected)) << any.line;
		if (c.kernel_form)
			EXPECT_TRUE(SameRegion(kernel, expected)) << kernel.line;
		ASSERT_EQ(regions.size(), 1u);
		EXPECT_TRUE(SameRegion(regions[0], expected)) << regions[0].line;
	}
}

// Whole texts against the plain reading (split by character, sscanf a
// line): line ends of both kinds, zero bytes, a truncated last line, and
// 40,000 lines of every form in no order; the stream reader keeps as many
// mappings and the same executable ranges.
TEST(ParseProcMaps, TextsAsThePlainReadingReadsThem)
{
	using namespace std::string_literals;
	std::mt19937_64 rng(92);
	const char *const letters[] = {"r-xp", "rw-p", "r--s", "--xS", "rwxp"};
	const char *const paths[] = {"", "/lib/a.so", "  /b c (deleted)",
	    "\t[stack]", "/x\0y"};
	std::string many;
	for (int i = 0; i < 40000; i++) {
		const uint64_t start = rng() % 4 == 0 ? rng() : 0x7f0000000000ull +
		        (rng() % 100000) * 0x1000;
		const uint64_t end = rng() % 16 == 0 ? start - 0x1000
		    : rng() % 16 == 0                ? start
		                                     : start + (rng() % 64) * 0x1000;
		char line[256];
		const int form = static_cast<int>(rng() % 8);
		std::snprintf(line, sizeof line,
		    form == 0   ? " %lx-%lx %s %x %02x:%02x %u"
		    : form == 1 ? "%lX-%lX\t%s 0x%x %02x:%02x %u"
		                : "%012lx-%012lx %s %08x %02x:%02x %u",
		    static_cast<unsigned long>(start),
		    static_cast<unsigned long>(end), letters[rng() % 5],
		    static_cast<unsigned>(rng() % 0x100000),
		    static_cast<unsigned>(rng() % 256),
		    static_cast<unsigned>(rng() % 256),
		    static_cast<unsigned>(rng() % 10000000));
		many += line;
		const std::string path =
		    rng() % 2 ? " "s + paths[rng() % 5] : std::string();
		many += path;
		many += rng() % 8 == 0 ? "\r\n" : "\n";
	}
	const std::string texts[] = {
	    "",
	    "\n\r\n\r",
	    "7f00-7f01 r-xp 0 00:00 0 /a\r\n\r\n7f02-7f03 r-xp 0 00:00 0\r",
	    "7f00-7f01 r-xp 0 00:00 0 /a\0b\n"s
	    "7f02-7f03 r-xp 0 00:00 0\0\0\n"s,
	    "\0\n"s,
	    "7f00-7f01 r-xp 0 00:00 0 /a\n7f02-7f03 r-x",
	    "7f00-7f01 r-xp 0 00:00 0 /a\n7f02-7f03 r-xp 0 00:00 0 /b",
	    "7f00-7f01 r-xp 0 00:00 0 /a\n\0"s,
	    "not a line\n7f00-7f01 r-xp 0 00:00 0 /a",
	    many,
	    many + "7f00-7f01 r-xp 0 00:00 0 /a",
	    many + "7f00-7f01 q-xp 0 00:00 0 /a\n",
	};
	for (const std::string &text : texts) {
		SCOPED_TRACE(text.substr(0, 64));
		std::vector<MappedMemoryRegion> expected;
		const bool read = dumpkit_test::ReferenceParseMaps(text, &expected);
		LogCapture quiet;
		std::vector<MappedMemoryRegion> regions;
		ASSERT_EQ(ParseProcMaps(text, &regions), read);
		LoadedDump loaded(synth::Dump().LinuxMaps(text).Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		MinidumpLinuxMapsList *maps = loaded.dump.GetLinuxMapsList();
		ASSERT_EQ(maps != nullptr, read);
		if (!read)
			continue;
		ASSERT_EQ(regions.size(), expected.size());
		for (size_t i = 0; i < regions.size(); i++)
			ASSERT_TRUE(dumpkit_test::SameRegion(regions[i], expected[i]))
			    << i << ": " << regions[i].line;
		EXPECT_EQ(maps->executable_ranges(),
		    dumpkit_test::ReferenceExecutableRanges(expected));
		ASSERT_EQ(maps->get_maps_count(), expected.size());
		for (size_t i = 0; i < expected.size(); i += 997) {
			const MinidumpLinuxMaps *m = maps->GetLinuxMapsAtIndex(i);
			ASSERT_TRUE(m);
			EXPECT_EQ(m->GetBase(), expected[i].start);
			EXPECT_EQ(m->GetPathname(), expected[i].path);
		}
	}
	EXPECT_GT(many.size(), 2000000u);
}

// The maps of this very process: a code address of the test lies in an
// executable mapping.
TEST(ParseProcMaps, ReadsOwnMaps)
{
	std::ifstream in("/proc/self/maps");
	std::stringstream text;
	text << in.rdbuf();
	std::vector<MappedMemoryRegion> regions;
	ASSERT_TRUE(ParseProcMaps(text.str(), &regions));
	ASSERT_FALSE(regions.empty());
	const uint64_t code = reinterpret_cast<uint64_t>(&ParseProcMaps);
	bool found = false;
	for (const MappedMemoryRegion &region : regions) {
		if (region.start <= code && code < region.end) {
			found = true;
			EXPECT_TRUE(
			    region.permissions & MappedMemoryRegion::EXECUTE);
			EXPECT_FALSE(region.path.empty());
		}
	}
	EXPECT_TRUE(found);
}

class MapsOrders : public dumpkit_test::BothOrders {};
BOTH_BYTE_ORDERS(MapsOrders);

TEST_P(MapsOrders, MapsStream)
{
	synth::Dump builder(endian());
	builder.LinuxMaps("00400000-00401000 r-xp 00000000 08:01 10 /bin/app\n"
	                  "7ffc0000-7ffd0000 rw-p 00000000 00:00 0 [stack]\n");
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpLinuxMapsList *maps = loaded.dump.GetLinuxMapsList();
	ASSERT_TRUE(maps);
	ASSERT_EQ(maps->get_maps_count(), 2u);
	const MinidumpLinuxMaps *app = maps->GetLinuxMapsForAddress(0x400fff);
	ASSERT_TRUE(app);
	EXPECT_EQ(app->GetPathname(), "/bin/app");
	EXPECT_TRUE(app->IsExecutable());
	EXPECT_EQ(app->GetSize(), 0x1000u);
	EXPECT_EQ(maps->GetLinuxMapsAtIndex(1)->GetPathname(), "[stack]");
	LogCapture log;
	EXPECT_EQ(maps->GetLinuxMapsForAddress(0x401000), nullptr);
	EXPECT_TRUE(
	    log.ErrorHas("MinidumpLinuxMapsList has no mapping at 0x401000"));
	EXPECT_EQ(maps->GetLinuxMapsAtIndex(2), nullptr);
	EXPECT_TRUE(
	    log.ErrorHas("MinidumpLinuxMapsList index of out range: 2/2"));
}

TEST(LinuxMaps, EmptyAndOversizedStreams)
{
	LoadedDump empty(synth::Dump().LinuxMaps("").Bytes());
	ASSERT_TRUE(empty.dump.Read());
	ASSERT_TRUE(empty.dump.GetLinuxMapsList());
	EXPECT_EQ(empty.dump.GetLinuxMapsList()->get_maps_count(), 0u);

	// A directory entry claiming 3 GiB of maps text in a small dump.
	synth::Dump builder;
	builder.LinuxMaps("x\n");
	std::string bytes = builder.Bytes();
	synth::Section size;
	size.U32(0xc0000000u);
	bytes.replace(32 + 4, 4, size.data());
	LoadedDump oversized(bytes);
	ASSERT_TRUE(oversized.dump.Read());
	LogCapture log;
	EXPECT_EQ(oversized.dump.GetLinuxMapsList(), nullptr);
	EXPECT_TRUE(log.ErrorHas("MinidumpLinuxMapsList failed to read bytes"));
}

// The maps stream as the dump reader keeps it, by case: the mappings in
// stream order, which one an address finds (the first in stream order that
// holds it), and the executable ranges the walk is given (sorted, overlaps
// merged). A stream refused keeps no mapping.
TEST(LinuxMaps, StreamTable)
{
	using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
	struct Lookup {
		uint64_t address;
		const char *path; // null: no mapping holds it
	};
	struct Case {
		const char *name;
		std::string text;
		bool read;
		std::vector<std::string> paths; // in stream order
		std::vector<Lookup> lookups;
		Ranges executable;
	};
	std::string many, many_first;
	for (int i = 40000; i-- > 0;) {
		char line[128];
		snprintf(line, sizeof line,
		    "%012llx-%012llx %s 00000000 08:01 %d /lib/m%d.so\n",
		    0x10000000ull + i * 0x2000ull,
		    0x10000000ull + i * 0x2000ull + 0x1000,
		    i % 2 ? "r-xp" : "rw-p", i, i);
		many += line;
	}
	Ranges many_executable;
	for (int i = 1; i < 40000; i += 2)
		many_executable.emplace_back(0x10000000ull + i * 0x2000ull,
		    0x10000000ull + i * 0x2000ull + 0x1000);
	const Case cases[] = {
	    {"empty", "", true, {}, {{0x1000, nullptr}}, {}},
	    {"one line",
	        "00400000-00401000 r-xp 00000000 08:01 10 /bin/app\n", true,
	        {"/bin/app"},
	        {{0x3fffff, nullptr}, {0x400000, "/bin/app"},
	            {0x400fff, "/bin/app"}, {0x401000, nullptr}},
	        {{0x400000, 0x401000}}},
	    {"lines without a path",
	        "00400000-00401000 rw-p 00000000 00:00 0\n"
	        "7f000000-7f001000 r-xp 00000000 00:00 0   \n",
	        true, {"", ""}, {{0x7f000800, ""}},
	        {{0x7f000000, 0x7f001000}}},
	    {"spaces and deleted marks in the path",
	        "00400000-00401000 r-xp 00000000 08:01 10   /opt/my  app/bin "
	        "(deleted)\n"
	        "00500000-00501000 r--s 00000000 00:05 7 /memfd:x (deleted)\r\n",
	        true, {"/opt/my  app/bin (deleted)", "/memfd:x (deleted)"},
	        {{0x400010, "/opt/my  app/bin (deleted)"},
	            {0x500010, "/memfd:x (deleted)"}},
	        {{0x400000, 0x401000}}},
	    {"overlapping and unsorted ranges",
	        "00500000-00600000 r-xp 00000000 08:01 1 /b\n"
	        "00400000-00480000 r--p 00000000 08:01 2 /a\n"
	        "00450000-00520000 r-xp 00000000 08:01 3 /c\n",
	        true, {"/b", "/a", "/c"},
	        {{0x3fffff, nullptr}, {0x400000, "/a"}, {0x460000, "/a"},
	            {0x480000, "/c"}, {0x500000, "/b"}, {0x51ffff, "/b"},
	            {0x5fffff, "/b"}, {0x600000, nullptr}},
	        {{0x450000, 0x600000}}},
	    {"a truncated last line",
	        "00400000-00401000 r-xp 00000000 08:01 10 /bin/app\n"
	        "00500000-005",
	        false, {}, {}, {}},
	    {"40,000 lines", many, true, {}, {}, many_executable},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LoadedDump loaded(synth::Dump().LinuxMaps(c.text).Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		LogCapture log;
		MinidumpLinuxMapsList *maps = loaded.dump.GetLinuxMapsList();
		if (!c.read) {
			EXPECT_EQ(maps, nullptr);
			EXPECT_TRUE(log.ErrorHas("Input doesn't end in newline"));
			continue;
		}
		ASSERT_TRUE(maps);
		if (c.paths.empty() && !c.text.empty()) {
			ASSERT_EQ(maps->get_maps_count(), 40000u);
			// Stream order kept; found by address whatever the order.
			EXPECT_EQ(maps->GetLinuxMapsAtIndex(0)->GetPathname(),
			    "/lib/m39999.so");
			for (int i : {0, 1, 20000, 39999}) {
				const uint64_t at = 0x10000000ull + i * 0x2000ull;
				const MinidumpLinuxMaps *m =
				    maps->GetLinuxMapsForAddress(at + 0xfff);
				ASSERT_TRUE(m) << i;
				EXPECT_EQ(m->GetPathname(),
				    "/lib/m" + std::to_string(i) + ".so");
				EXPECT_EQ(m->IsExecutable(), i % 2 == 1);
				EXPECT_EQ(maps->GetLinuxMapsForAddress(at + 0x1000),
				    nullptr);
			}
		} else {
			ASSERT_EQ(maps->get_maps_count(), c.paths.size());
			for (size_t i = 0; i < c.paths.size(); i++)
				EXPECT_EQ(maps->GetLinuxMapsAtIndex(i)->GetPathname(),
				    c.paths[i]);
		}
		for (const Lookup &l : c.lookups) {
			const MinidumpLinuxMaps *m =
			    maps->GetLinuxMapsForAddress(l.address);
			if (l.path == nullptr) {
				EXPECT_EQ(m, nullptr) << std::hex << l.address;
			} else {
				ASSERT_TRUE(m) << std::hex << l.address;
				EXPECT_EQ(m->GetPathname(), l.path)
				    << std::hex << l.address;
			}
		}
		EXPECT_EQ(maps->executable_ranges(), c.executable);
		// A dump read from memory: the paths are views of its bytes.
		for (unsigned i = 0; i < maps->get_maps_count(); i++) {
			const std::string_view path =
			    maps->GetLinuxMapsAtIndex(i)->GetPathname();
			EXPECT_TRUE(path.data() >= loaded.bytes.data() &&
			    path.data() + path.size() <=
			        loaded.bytes.data() + loaded.bytes.size());
		}
	}
}

// A dump read from a file keeps the text itself.
TEST(LinuxMaps, StreamFromAFile)
{
	const std::string path = ::testing::TempDir() + "/maps_stream.dmp";
	{
		std::ofstream out(path, std::ios::binary);
		out << synth::Dump()
		           .LinuxMaps("00400000-00401000 r-xp 00000000 08:01 10 "
		                      "/bin/my app (deleted)\n")
		           .Bytes();
	}
	Minidump dump(path);
	ASSERT_TRUE(dump.Read());
	MinidumpLinuxMapsList *maps = dump.GetLinuxMapsList();
	ASSERT_TRUE(maps);
	ASSERT_EQ(maps->get_maps_count(), 1u);
	EXPECT_EQ(maps->GetLinuxMapsForAddress(0x400800)->GetPathname(),
	    "/bin/my app (deleted)");
	std::remove(path.c_str());
}

} // namespace
} // namespace dumpkit
