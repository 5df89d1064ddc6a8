// Split DWARF: skeleton units completed from .dwo files and DWARF packages
// beside the input, and .dwo names from the input that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "../objfile/elf_writer.h"
#include "common/dwarf/dwp_reader.h"
#include "common/dwarf/elf_reader.h"
#include "fixture.h"
#include "missing_tool.h"

namespace dumpkit {
namespace {

const char kSource[] = R"(namespace ns {
int twice(int x) { return 2 * x; }
}
static int helper(int v) { return v + 3; }
int main(int argc, char **) { return ns::twice(argc) + helper(argc); }
)";

// Loads the debug information and returns the function names as a set, so order and repeats are
// lost. Stderr is captured around the load alone and handed out through err. The load is expected
// to report success even when a split unit can't be found.
std::set<std::string>
FunctionNames(const std::string &exe, std::string *err = nullptr)
{
	Module module("m", "Linux", "x86_64", "ID");
	testing::StderrCapture capture;
	EXPECT_TRUE(testing::LoadDwarf(exe, &module));
	std::string text = capture.Stop();
	if (err)
		*err = text;
	std::vector<const Module::Function *> fns;
	module.GetFunctions(&fns);
	std::set<std::string> names;
	for (const auto *f : fns)
		names.insert(f->name);
	return names;
}

// Gives each test its own directory holding s.cc, s.o, s.dwo and the linked exe, so a test may
// delete or rename files without affecting another.
class SplitDwarf : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		dir_.Write("s.cc", kSource);
		std::string log;
		// Compiling from inside the directory with relative names makes the skeleton record the
		// relative name s.dwo. An absolute output name would be recorded as absolute and refused,
		// as AbsoluteDwoNameIsRefused shows.
		ASSERT_TRUE(testing::Run("cd '" + dir_.path() +
		        "' && g++ -O0 -gdwarf-4 -gsplit-dwarf -c s.cc -o s.o "
		        "&& "
		        "g++ -o exe s.o 2>&1",
		    &log))
		    << log;
	}
	testing::TempDir dir_;
	const std::set<std::string> expected_{
	    "ns::twice(int)", "helper", "main"};
};

// Function names with their line rows, as text.
std::vector<std::string>
FunctionsAndLines(const std::string &exe)
{
	Module module("m", "Linux", "x86_64", "ID");
	EXPECT_TRUE(testing::LoadDwarf(exe, &module));
	std::vector<const Module::Function *> fns;
	module.GetFunctions(&fns);
	std::vector<std::string> out;
	for (const auto *f : fns) {
		std::string text = f->name + " @" + std::to_string(f->address);
		for (const auto &l : f->lines)
			text += " " + std::to_string(l.address) + "+" +
			    std::to_string(l.size) + ":" +
			    std::to_string(l.number);
		out.push_back(text);
	}
	return out;
}

TEST_F(SplitDwarf, DwoBesideTheInput)
{
	EXPECT_EQ(FunctionNames(dir_.File("exe")), expected_);
	// The same functions and rows as the program built without splitting.
	std::string log;
	ASSERT_TRUE(testing::Run(
	    "cd '" + dir_.path() + "' && g++ -O0 -gdwarf-4 -o whole s.cc 2>&1",
	    &log))
	    << log;
	auto whole = FunctionsAndLines(dir_.File("whole"));
	EXPECT_EQ(FunctionsAndLines(dir_.File("exe")), whole);
	// Without this count, two empty lists would also compare equal.
	EXPECT_EQ(whole.size(), 3u);
}

TEST_F(SplitDwarf, PackageBesideTheInput)
{
	if (!testing::HaveTool("dwp"))
		RVL_MISSING_TOOL("dwp");
	std::string log;
	ASSERT_TRUE(testing::Run(
	    "cd '" + dir_.path() + "' && dwp -o exe.dwp s.dwo 2>&1", &log))
	    << log;
	// With s.dwo gone, the names can come only from the package.
	unlink(dir_.File("s.dwo").c_str());
	EXPECT_EQ(FunctionNames(dir_.File("exe")), expected_);
	// The package of "x.debug" may be named "x.dwp".
	rename(dir_.File("exe").c_str(), dir_.File("exe.debug").c_str());
	EXPECT_EQ(FunctionNames(dir_.File("exe.debug")), expected_);
}

// A DWARF 5 package of the given .dwo files, assembled as a packager does:
// each unit's contributions concatenated per section, the string sections
// merged (the units' string offsets moved by where their strings now
// begin), and a version 5 unit index naming each unit's contributions.
bool
WritePackageV5(const std::vector<std::string> &dwos, const std::string &out)
{
	// Appends the low n bytes of v, least significant first: put(b, 0x1234, 2) adds 0x34, then
	// 0x12.
	auto put = [](testing::Bytes &b, uint64_t v, int n) {
		for (int i = 0; i < n; i++)
			b.push_back(uint8_t(v >> (8 * i)));
	};
	// Reads back what put writes. It checks no bounds, so callers must make sure that at + n bytes
	// exist.
	auto get = [](const testing::Bytes &b, size_t at, int n) {
		uint64_t v = 0;
		for (int i = 0; i < n; i++)
			v |= uint64_t(b[at + i]) << (8 * i);
		return v;
	};
	// Columns: info, abbrev, line, string offsets, range lists.
	const std::vector<std::pair<uint32_t, std::string>> columns = {
	    {1, ".debug_info.dwo"}, {3, ".debug_abbrev.dwo"},
	    {4, ".debug_line.dwo"}, {6, ".debug_str_offsets.dwo"},
	    {8, ".debug_rnglists.dwo"}};
	std::vector<testing::Bytes> merged(columns.size());
	testing::Bytes strings;
	std::vector<uint64_t> ids;
	// Indexed by unit, then by column, in the order of the columns table; the index written below
	// depends on both orders.
	std::vector<std::vector<uint32_t>> offsets, sizes;
	for (const std::string &dwo : dwos) {
		dwarf2reader::ElfReader elf(dwo);
		auto section = [&](const std::string &name) {
			uint64_t size = 0;
			const uint8_t *data = elf.GetSectionByName(name, &size);
			// A section the file lacks becomes an empty contribution, so its column still gets an
			// offset and a size of 0.
			return data ? testing::Bytes(data, data + size)
			            : testing::Bytes();
		};
		// Taken before this file's strings are appended. If the files before it brought 100 bytes,
		// its string at offset 5 is found at 105 in the merged section.
		const uint64_t string_base = strings.size();
		testing::Bytes str = section(".debug_str.dwo");
		strings.insert(strings.end(), str.begin(), str.end());
		offsets.emplace_back();
		sizes.emplace_back();
		for (size_t c = 0; c < columns.size(); c++) {
			testing::Bytes bytes = section(columns[c].second);
			if (columns[c].first == 1) {
				// One split unit: its header's unit type and id.
				if (bytes.size() < 20 || bytes[6] != 5)
					return false;
				ids.push_back(get(bytes, 12, 8));
			} else if (columns[c].first == 6) {
				// The first 8 bytes are the table's header and must stay as they are; 4-byte
				// offsets follow.
				for (size_t at = 8; at + 4 <= bytes.size();
				     at += 4) {
					uint64_t v =
					    get(bytes, at, 4) + string_base;
					for (int i = 0; i < 4; i++)
						bytes[at + i] =
						    uint8_t(v >> (8 * i));
				}
			}
			// The offset is where the merged section ends now, so it must be recorded before the
			// insert.
			offsets.back().push_back(uint32_t(merged[c].size()));
			sizes.back().push_back(uint32_t(bytes.size()));
			merged[c].insert(
			    merged[c].end(), bytes.begin(), bytes.end());
		}
	}
	// The smallest power of two that is at least twice the number of units: two units give 4
	// slots. A power of two lets slots - 1 act as a mask, and the spare slots guarantee that
	// probing ends.
	uint32_t slots = 1;
	while (slots < 2 * ids.size())
		slots *= 2;
	std::vector<uint64_t> hashes(slots, 0);
	std::vector<uint32_t> rows(slots, 0);
	for (size_t u = 0; u < ids.size(); u++) {
		uint32_t mask = slots - 1, slot = uint32_t(ids[u]) & mask;
		// The step is forced odd, so it shares no factor with the slot count and probing can reach
		// every slot.
		uint32_t step = (uint32_t(ids[u] >> 32) & mask) | 1;
		while (rows[slot] != 0)
			slot = (slot + step) & mask;
		hashes[slot] = ids[u];
		// Rows count from 1 because 0 marks an empty slot.
		rows[slot] = uint32_t(u + 1);
	}
	testing::Bytes index;
	// The header is a 2-byte version, 2 bytes of padding, then the column, unit and slot counts.
	// The tables must follow in this order: ids, row numbers, column ids, offsets, sizes.
	put(index, 5, 2);
	put(index, 0, 2);
	put(index, columns.size(), 4);
	put(index, ids.size(), 4);
	put(index, slots, 4);
	for (uint64_t h : hashes)
		put(index, h, 8);
	for (uint32_t r : rows)
		put(index, r, 4);
	for (const auto &c : columns)
		put(index, c.first, 4);
	for (const auto &row : offsets)
		for (uint32_t v : row)
			put(index, v, 4);
	for (const auto &row : sizes)
		for (uint32_t v : row)
			put(index, v, 4);
	testing::ElfWriter w;
	for (size_t c = 0; c < columns.size(); c++)
		w.AddSection(columns[c].second, 1, merged[c]);
	// The strings have no column in the index: every unit's offsets were already moved to fit the
	// merged section.
	w.AddSection(".debug_str.dwo", 1, strings);
	w.AddSection(".debug_cu_index", 1, index);
	testing::Bytes file = w.Build();
	FILE *f = fopen(out.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
	// fclose is called first so that the file is closed even after a short write, and a failure to
	// flush also counts as failure.
	return fclose(f) == 0 && ok;
}

// gcc's DWARF 5 split units read from a version 5 package give what the
// program built without splitting gives (at the same addresses), and
// addr2line agrees on where each function begins.
TEST(SplitDwarfV5, PackageOfTwoUnits)
{
	testing::TempDir dir;
	dir.Write("s.cc", kSource);
	dir.Write("t.cc",
	    "namespace other {\n"
	    "struct Counter { int n; int bump(int by) { return n += by; } };\n"
	    "int run(int x) {\n"
	    "  Counter c{x};\n"
	    "  for (int i = 0; i < x; i++)\n"
	    "    c.bump(i);\n"
	    "  return c.n;\n"
	    "}\n"
	    "}\n");
	std::string log;
	ASSERT_TRUE(testing::Run("cd '" + dir.path() +
	        "' && g++ -O2 -gdwarf-5 -gsplit-dwarf -c s.cc -o s.o && "
	        "g++ -O2 -gdwarf-5 -gsplit-dwarf -c t.cc -o t.o && "
	        "g++ -o exe s.o t.o && g++ -O2 -gdwarf-5 -o whole s.cc t.cc "
	        "2>&1",
	    &log))
	    << log;
	ASSERT_TRUE(WritePackageV5(
	    {dir.File("s.dwo"), dir.File("t.dwo")}, dir.File("exe.dwp")));
	// The package has been written from these files by now; removing them leaves it as the only
	// source of the split units.
	unlink(dir.File("s.dwo").c_str());
	unlink(dir.File("t.dwo").c_str());
	const std::vector<std::string> packaged =
	    FunctionsAndLines(dir.File("exe"));
	EXPECT_EQ(packaged, FunctionsAndLines(dir.File("whole")));
	std::set<std::string> names = FunctionNames(dir.File("exe"));
	// helper and bump are not asked for, since -O2 may inline them and leave no separate function.
	for (const char *name : {"ns::twice(int)", "main", "other::run(int)"})
		EXPECT_EQ(names.count(name), 1u) << name;

	Module module("m", "Linux", "x86_64", "ID");
	ASSERT_TRUE(testing::LoadDwarf(dir.File("exe"), &module));
	std::vector<const Module::Function *> fns;
	module.GetFunctions(&fns);
	ASSERT_FALSE(fns.empty());
	for (const Module::Function *f : fns) {
		if (f->lines.empty())
			continue;
		char at[32];
		snprintf(
		    at, sizeof at, "0x%llx", (unsigned long long)f->address);
		std::string a2l;
		// The sed command drops everything up to the last slash, leaving a file name and line such
		// as "s.cc:2".
		ASSERT_TRUE(testing::Run("cd '" + dir.path() +
		        "' && addr2line -e whole " + at + " | sed 's|.*/||'",
		    &a2l));
		const Module::Line &first = f->lines.front();
		// For a name without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole name
		// is kept.
		EXPECT_EQ(a2l,
		    first.file->name.substr(first.file->name.rfind('/') + 1) +
		        ":" + std::to_string(first.number) + "\n")
		    << f->name;
	}
}

TEST_F(SplitDwarf, NeitherPackageNorDwoGivesTheSkeletonOnly)
{
	unlink(dir_.File("s.dwo").c_str());
	std::string err;
	EXPECT_TRUE(FunctionNames(dir_.File("exe"), &err).empty());
	// Said, by unit, rather than passed over in silence.
	EXPECT_EQ(err,
	    dir_.File("exe") +
	        ": DWARF unit at .debug_info offset 0x0: its split unit s.dwo "
	        "was not found or could not be read\n");
}

TEST_F(SplitDwarf, DwoThatIsAFifoIsNotOpened)
{
	unlink(dir_.File("s.dwo").c_str());
	// Opening a FIFO for reading normally waits for a writer, and this test never provides one.
	ASSERT_EQ(mkfifo(dir_.File("s.dwo").c_str(), 0600), 0);
	EXPECT_TRUE(FunctionNames(dir_.File("exe"))
	                .empty()); // returns instead of blocking
}

// A subdirectory is fine, but "sub/../../s.dwo" climbs above the input's directory and is refused
// although it starts with a plain name. Nothing is created under /up/load, so the accepted rows
// show that the file need not exist.
TEST(SplitDwarfPaths, DwoNamesStayInsideTheInputDirectory)
{
	const struct {
		const char *name;
		const char *resolved; // nullptr: refused
	} cases[] = {
	    {"s.dwo", "/up/load/s.dwo"},
	    {"sub/s.dwo", "/up/load/sub/s.dwo"},
	    {"/etc/passwd", nullptr},
	    {"../s.dwo", nullptr},
	    {"sub/../../s.dwo", nullptr},
	    {"..", nullptr},
	    {"", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string out;
		EXPECT_EQ(
		    dwarf2reader::ResolveDwoPath("/up/load/exe", c.name, &out),
		    c.resolved != nullptr);
		if (c.resolved) {
			EXPECT_EQ(out, c.resolved);
		}
	}
}

TEST(SplitDwarfPaths, AbsoluteDwoNameIsRefused)
{
	testing::TempDir dir;
	dir.Write("s.cc", kSource);
	std::string log;
	ASSERT_TRUE(testing::Run("cd '" + dir.path() +
	        "' && g++ -O0 -gdwarf-4 -gsplit-dwarf -c '" + dir.File("s.cc") +
	        "' -o '" + dir.File("s.o") + "' && g++ -o exe s.o 2>&1",
	    &log))
	    << log;
	struct stat st;
	// The .dwo file does exist, so the empty result below comes from refusing its absolute name
	// and not from a missing file.
	ASSERT_EQ(stat(dir.File("s.dwo").c_str(), &st), 0);
	EXPECT_TRUE(FunctionNames(dir.File("exe")).empty());
}

} // namespace
} // namespace dumpkit
