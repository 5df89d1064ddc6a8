// Binary-file objects against readelf and nm on programs built here.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "fixture.h"
#include "rovar/bf.h"

namespace {

// Each piece serves a check: a mangled name in nested namespaces, a plain C name, initialized
// data, zeroed data and a thread-local. `noinline` keeps `twice` a function of its own, and `main`
// uses them all.
const char *kProgram = R"(
#include <cstdio>
namespace app { namespace detail {
int __attribute__((noinline)) twice(int x) { return 2 * x; }
} }
extern "C" int plain_c_function(int x) { return x + 1; }
int counter = 5;
static char zeroes[4096];
__thread int per_thread = 3;
int main(int argc, char **) { zeroes[argc] = 1; return app::detail::twice(argc) + plain_c_function(counter) + per_thread + zeroes[0]; }
)";

// The program is built once for the whole suite, and the tests share its directory. A test that
// writes there needs file names no other test depends on, and must leave `exe` as it is.
class BinaryFile : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		vxtest::InitLibrary();
		dir = new vxtest::TempDir;
		exe = vxtest::Compile(
		    *dir, "prog.cc", kProgram, "prog", "-g -gdwarf-4 -O1");
	}
	static void
	TearDownTestSuite()
	{
		delete dir;
		dir = nullptr;
	}
	static vxtest::TempDir *dir;
	static std::string exe;
};
vxtest::TempDir *BinaryFile::dir;
std::string BinaryFile::exe;

// readelf -SW: [Nr] Name Type Address Off Size ...
struct OracleSection {
	std::string type;
	uint64_t addr, offset, size;
};
// Parses one row per section into a map keyed by name. When a name occurs twice, `emplace` keeps
// the first row.
std::map<std::string, OracleSection>
ReadelfSections(const std::string &path)
{
	std::string out;
	EXPECT_TRUE(vxtest::Run("readelf -SW " + path, &out));
	std::map<std::string, OracleSection> sections;
	for (const std::string &line : vxtest::Lines(out)) {
		size_t close = line.find(']');
		if (line.find('[') == std::string::npos ||
		    close == std::string::npos)
			continue;
		// Cutting after the bracket makes "[ 1]" and "[10]" rows split alike, so the name is field
		// 0, the type 1, the address 2, the offset 3 and the size 4.
		auto f = vxtest::Fields(line.substr(close + 1));
		// "Name" is the heading row. Section 0 has no name, so its type NULL lands in field 0.
		if (f.size() < 5 || f[0] == "Name" || f[0] == "NULL")
			continue;
		sections.emplace(f[0],
		    OracleSection{f[1], std::stoull(f[2], nullptr, 16),
		        std::stoull(f[3], nullptr, 16),
		        std::stoull(f[4], nullptr, 16)});
	}
	return sections;
}

TEST_F(BinaryFile, SectionsMatchReadelf)
{
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->type, VX_BF_TYPE_DYN);
	EXPECT_EQ(vx_bf_class_get(bf), VX_BF_CLASS_64);
	auto oracle = ReadelfSections(exe);
	// Guards the loop below, which would pass without checking anything if the parse had found no
	// rows.
	ASSERT_GT(oracle.size(), 20u);
	for (const auto &[name, want] : oracle) {
		SCOPED_TRACE(name);
		vx_bf_section *s = vx_bf_section_find(bf, name.c_str(), 0);
		ASSERT_NE(s, nullptr);
		struct vx_bf_section_stat st;
		vx_bf_section_stat(s, &st);
		EXPECT_EQ(st.addr, want.addr);
		EXPECT_EQ(st.offset, want.offset);
		// A NOBITS section such as .bss takes no bytes in the file, so the library reports 0 where
		// readelf prints its size in memory.
		EXPECT_EQ(st.size, want.type == "NOBITS" ? 0 : want.size);
	}
	EXPECT_EQ(vx_bf_section_find(bf, ".no-such-section", 0), nullptr);
	EXPECT_STREQ(vx_bf_get_text_section(bf)->name, ".text");
	std::string interp;
	// The grep keeps only the path from the string dump; its output ends in a newline, hence the
	// one added below.
	ASSERT_TRUE(vxtest::Run(
	    "readelf -p .interp " + exe + " | grep -o '/[^ ]*'", &interp));
	EXPECT_EQ(std::string(vx_bf_get_interp_path(bf)) + "\n", interp);
	vx_bf_close(bf);
}

TEST_F(BinaryFile, SegmentsBuildIdAndNotesMatchReadelf)
{
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	std::string out;
	// The columns kept are file offset, virtual address, file size and memory size.
	ASSERT_TRUE(vxtest::Run("readelf -lW " + exe +
	        " | awk '$1==\"LOAD\"{print $2, $3, $5, $6}'",
	    &out));
	std::vector<std::string> want = vxtest::Lines(out);
	vx_bf_map_iterator it;
	uint32_t count = 0;
	ASSERT_TRUE(vx_bf_map_iterator_init(&it, bf, &count));
	vx_bf_map m;
	std::vector<std::string> got;
	while (vx_bf_map_iterator_next(&it, &m) == VX_BF_ITER_OK) {
		// The same prefixes and zero padding as readelf, so that whole lines compare as text:
		// offset 0 must read 0x000000 and address 0 needs sixteen digits. The last column also
		// requires `end` to be the exact end in memory, not one rounded up to a page.
		char line[128];
		snprintf(line, sizeof line,
		    "0x%06llx 0x%016llx 0x%06llx 0x%06llx",
		    (unsigned long long)m.offset, (unsigned long long)m.start,
		    (unsigned long long)m.data_size,
		    (unsigned long long)(m.end - m.start));
		got.push_back(line);
	}
	EXPECT_EQ(got, want);
	EXPECT_EQ(bf->base, 0u);

	vx_bf_segment_md seg;
	EXPECT_TRUE(vx_bf_segment_stat(bf, &seg));
	EXPECT_EQ(seg.load_count, want.size());
	EXPECT_EQ(seg.load[0].flag, 0x1u); // offset 0: text
	// Which segment holds the data depends on the linker's layout, so any one with bit 0x2 will
	// do.
	bool data = false;
	for (size_t i = 0; i < seg.load_count; i++)
		data = data || (seg.load[i].flag & 0x2);
	EXPECT_TRUE(data);
	vx_bf_segment_stat_deinit(&seg);

	ASSERT_TRUE(vxtest::Run(
	    "readelf -n " + exe + " | awk '/Build ID/{print $3}'", &out));
	// An identifier of 20 bytes prints as 40 hex digits, which with the terminator fits in 64.
	char id[64];
	vx_bf_build_id_print(id, &bf->build);
	EXPECT_EQ(std::string(id) + "\n", out);
	EXPECT_EQ(bf->build.length, 20);

	ASSERT_TRUE(
	    vxtest::Run("readelf -n " + exe + " | grep -c 'Data size'", &out));
	vx_bf_note_iterator ni;
	ASSERT_TRUE(vx_bf_note_iterator_init(&ni, bf));
	vx_bf_note note;
	int notes = 0;
	vx_bf_iterator_result r;
	while ((r = vx_bf_note_iterator_next(&ni, &note)) == VX_BF_ITER_OK)
		notes++;
	// The loop stops on any result but OK, so this tells a clean end from an error partway
	// through.
	EXPECT_EQ(r, VX_BF_ITER_DONE);
	vx_bf_note_iterator_deinit(&ni);
	// Each note lies in a PT_NOTE segment; readelf -n lists each once.
	EXPECT_EQ(notes, std::stoi(out));
	vx_bf_close(bf);
}

TEST_F(BinaryFile, SymbolsByNameAndAddressMatchNm)
{
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	std::string out;
	ASSERT_TRUE(vxtest::Run("nm -S --defined-only " + exe, &out));
	int checked = 0;
	for (const std::string &line : vxtest::Lines(out)) {
		auto f = vxtest::Fields(line);
		// nm -S leaves out the size column for symbols without one, giving three fields. Local
		// symbols have lower-case letters and are skipped too.
		if (f.size() != 4 ||
		    (f[2] != "T" && f[2] != "D" && f[2] != "B"))
			continue;
		SCOPED_TRACE(f[3]);
		vx_bf_symbol *s = vx_bf_symbol_name_get(bf, f[3].c_str());
		ASSERT_NE(s, nullptr);
		uint64_t addr = std::stoull(f[0], nullptr, 16),
		         size = std::stoull(f[1], nullptr, 16);
		EXPECT_EQ(s->address, addr);
		EXPECT_EQ(s->size, size);
		if (size > 1) {
			// Looks up the last byte of the symbol: one at 0x1140 with size 7 is asked for at
			// 0x1146 and must come back as 0x1140. This shows that the lookup goes by range and
			// not just by start address.
			vx_bf_symbol *at =
			    vx_bf_symbol_address_get(bf, addr + size - 1);
			ASSERT_NE(at, nullptr);
			EXPECT_EQ(at->address, addr);
		}
		checked++;
	}
	// `main`, `twice`, `plain_c_function` and `counter` already make four; fewer means the filter
	// above dropped rows it should keep.
	EXPECT_GE(checked, 4);
	vx_bf_symbol *twice =
	    vx_bf_symbol_name_get(bf, "_ZN3app6detail5twiceEi");
	ASSERT_NE(twice, nullptr);
	ASSERT_TRUE(vxtest::Run("echo _ZN3app6detail5twiceEi | c++filt", &out));
	EXPECT_EQ(std::string(vx_bf_symbol_demangle(twice)) + "\n", out);
	vx_bf_symbol *tls = vx_bf_symbol_name_get(bf, "per_thread");
	ASSERT_NE(tls, nullptr);
	// The low flag bit marks a thread-local symbol.
	EXPECT_EQ(tls->flags & 1, 1u);
	EXPECT_EQ(vx_bf_symbol_name_get(bf, ""), nullptr);
	// The iterator walks symbols in address order.
	vx_bf_symbol_iterator it;
	vx_bf_symbol_iterator_init(&it, bf);
	vx_bf_symbol sym;
	uint64_t last = 0;
	size_t n = 0;
	while (vx_bf_symbol_iterator_next(&it, &sym) == VX_BF_ITER_OK) {
		// Equal addresses are allowed, since several symbols may share one.
		EXPECT_GE(sym.address, last);
		last = sym.address;
		n++;
	}
	// The iterator must yield every entry of the address index, neither skipping nor repeating
	// any.
	EXPECT_EQ(n, bf->symbol_cache.address.length);
	vx_bf_close(bf);
}

TEST(Symbols, DisplayNames)
{
	vxtest::InitLibrary();
	// Covers a mangled name, a version suffix cut off from the '@', a name that looks mangled but
	// does not demangle and so stays as written, and a plain name.
	struct {
		const char *name, *want;
	} cases[] = {
	    {"_ZN3app6detail5twiceEi", "app::detail::twice(int)"},
	    {"memcpy@GLIBC_2.14", "memcpy"},
	    {"_Zgarbage", "_Zgarbage"},
	    {"plain", "plain"},
	};
	for (const auto &c : cases) {
		vx_bf_symbol s = {};
		s.name = c.name;
		EXPECT_STREQ(vx_bf_symbol_demangle(&s), c.want);
		// The demangled text is kept in the symbol on the heap. This symbol belongs to the test
		// and not to an open file, so the test frees it.
		if (s.demangle != nullptr)
			free(s.demangle);
	}
}

TEST_F(BinaryFile, FilesNoAdapterAcceptsAreRefusedAndThirtyTwoBitIsProbed)
{
	dir->Write("text", "just some text, not an object file at all");
	EXPECT_EQ(vx_bf_open(dir->File("text").c_str(), 0, 0), nullptr);
	// A 32-bit header: magic, class 1, LSB, version, type EXEC, i386, entry.
	std::vector<uint8_t> h(52, 0);
	// The literal is split because a hex escape takes every hex digit after it: in one piece, the
	// E of ELF would be read as part of the escape.
	memcpy(h.data(),
	    "\x7f"
	    "ELF",
	    4);
	h[4] = 1;
	h[5] = 1;
	h[6] = 1;
	h[16] = 2;
	h[18] = 3;
	h[20] = 1;
	uint32_t entry = 0x8048123;
	memcpy(&h[24], &entry, 4);
	dir->WriteBytes("elf32", h);
	// The open must still return null for this file, yet fill `probe` with its class and entry
	// address, so a caller can tell a 32-bit object from a file that is no object at all.
	vx_bf_header_md probe = {};
	bool probed = false;
	EXPECT_EQ(
	    vx_bf_open_md(dir->File("elf32").c_str(), 0, 0, &probe, &probed),
	    nullptr);
	EXPECT_TRUE(probed);
	EXPECT_EQ(probe.class_, VX_BF_CLASS_32);
	EXPECT_EQ(probe.entry, entry);
	// The mode must share a bit with the file's.
	EXPECT_EQ(vx_bf_open(exe.c_str(), 0, S_IFIFO), nullptr);
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, S_IFREG);
	ASSERT_NE(bf, nullptr);
	vx_bf_close(bf);
}

TEST_F(BinaryFile, MapPathPrefixAndFallback)
{
	ASSERT_EQ(system(("mkdir -p " + dir->File("root/lib") + " && cp " +
	              exe + " " + dir->File("root/lib/a.so"))
	                     .c_str()),
	    0);
	// With false there is no fallback: a path is looked up under the prefix only.
	ASSERT_TRUE(vx_bf_map_path_set(dir->File("root").c_str(), false));
	// A path with a leading slash and one without must resolve to the same file under the prefix.
	for (const char *p : {"lib/a.so", "/lib/a.so"}) {
		vx_bf *bf = vx_bf_open(p, 0, 0);
		ASSERT_NE(bf, nullptr) << p;
		EXPECT_EQ(std::string(bf->path), dir->File("root/lib/a.so"));
		EXPECT_STREQ(bf->basename, "a.so");
		vx_bf_close(bf);
	}
	// The program exists at this path, but not under the prefix, so it is refused until the
	// fallback is turned on below.
	EXPECT_EQ(vx_bf_open(exe.c_str(), 0, 0), nullptr);
	ASSERT_TRUE(vx_bf_map_path_set(dir->File("root").c_str(), true));
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	EXPECT_NE(bf, nullptr);
	vx_bf_close(bf);
	// The prefix is not tied to any object and outlasts the test, so it is cleared for the tests
	// that follow.
	vx_bf_map_path_set(nullptr, false);
}

TEST_F(BinaryFile, DebugFilePairingCandidates)
{
	// A stripped copy and its separate debug file in several candidate places
	// under a system root given as the map-path prefix.
	std::string root = dir->File("sys");
	// Stripping only the debug sections leaves the build identifier in the copy, which is what the
	// separate debug file is matched against.
	std::string cmds = "mkdir -p " + root + "/usr/bin " + root +
	    "/usr/lib/debug/usr/bin && " + "cp " + exe + " " + root +
	    "/usr/bin/app && " + "objcopy --only-keep-debug " + exe + " " +
	    root + "/usr/lib/debug/usr/bin/app.debug && " +
	    "strip --strip-debug " + root + "/usr/bin/app";
	ASSERT_EQ(system(cmds.c_str()), 0);
	ASSERT_TRUE(vx_bf_map_path_set(root.c_str(), false));
	vx_bf *bf = vx_bf_open("/usr/bin/app", VX_BF_OPEN_PAIR, 0);
	ASSERT_NE(bf, nullptr);
	ASSERT_NE(bf->pair, nullptr);
	EXPECT_EQ(std::string(bf->pair->path),
	    root + "/usr/lib/debug/usr/bin/app.debug");
	// The object lost its .debug_info; the pair's is found through it.
	vx_bf_section *info = vx_bf_section_find(bf, ".debug_info", 1);
	// The last argument decides whether the search may go on into the pair: 1 finds the section
	// there, 0 looks in the object alone and finds nothing.
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->bf, bf->pair);
	EXPECT_EQ(vx_bf_section_find(bf, ".debug_info", 0), nullptr);
	// Symbols of the pair are found through the object.
	EXPECT_NE(vx_bf_symbol_name_get(bf, "counter"), nullptr);
	vx_bf_close(bf);

	// A debug file with another build identifier is skipped; the build-id
	// path is accepted last.
	std::string other = dir->File("other");
	// Overwrites app.debug with the debug file of a different program, so the path still exists
	// but its identifier no longer matches.
	ASSERT_EQ(system(("echo 'int main(void){return 1;}' | gcc -g -x c -o " +
	              other + " - && objcopy --only-keep-debug " + other + " " +
	              root + "/usr/lib/debug/usr/bin/app.debug")
	                     .c_str()),
	    0);
	bf = vx_bf_open("/usr/bin/app", VX_BF_OPEN_PAIR, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->pair, nullptr);
	char id[64];
	vx_bf_build_id_print(id, &bf->build);
	// The first two hex digits name the directory and the rest the file: ab12cd would give
	// .build-id/ab/12cd.debug.
	std::string by_id = root + "/usr/lib/debug/.build-id/" +
	    std::string(id, 2) + "/" + (id + 2) + ".debug";
	vx_bf_close(bf);
	ASSERT_EQ(system(("mkdir -p " + root + "/usr/lib/debug/.build-id/" +
	              std::string(id, 2) + " && objcopy --only-keep-debug " +
	              exe + " " + by_id)
	                     .c_str()),
	    0);
	// The mismatched app.debug is still in place, so the search has to pass over it to reach the
	// build-id path.
	bf = vx_bf_open("/usr/bin/app", VX_BF_OPEN_PAIR, 0);
	ASSERT_NE(bf, nullptr);
	ASSERT_NE(bf->pair, nullptr);
	EXPECT_EQ(std::string(bf->pair->path), by_id);
	vx_bf_close(bf);
	vx_bf_map_path_set(nullptr, false);
}

} // namespace

namespace {

// The dump of an object: a JSON document (read back by python's parser)
// whose header, sections and symbols agree with readelf and nm.
TEST_F(BinaryFile, DumpIsJsonThatAgreesWithReadelfAndNm)
{
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	const std::string path = dir->File("dump.json");
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(vx_bf_print(f, bf, 0));
	// Closing flushes the dump; python opens the file by name and would otherwise see only part of
	// it.
	fclose(f);
	vx_bf_close(bf);
	std::string read;
	// Prints one line: format, build identifier, file type, the type and address of .text, whether
	// the section count agrees with the summary, and the function addresses. These go through a
	// set, so aliases at one address count once, and are sorted as text, which puts "10" before
	// "9".
	ASSERT_TRUE(vxtest::Run("python3 -c 'import json,sys\n"
	                        "d = json.load(open(sys.argv[1]))\n"
	                        "t = d[\"sections\"][\".text\"]\n"
	                        "f = sorted({\"%x\" % s[\"value\"] for s in "
	                        "d[\"symbols\"] if s[\"type\"] == \"function "
	                        "entry point\" and s[\"size\"] > 0})\n"
	                        "print(d[\"format\"], d[\"build\"], "
	                        "d[\"summary\"][\"format\"][\"type\"], "
	                        "t[\"type\"], \"%x\" % t[\"address\"], "
	                        "len(d[\"sections\"]) == "
	                        "d[\"summary\"][\"sections\"], \" \".join(f))' " +
	        path,
	    &read))
	    << read;
	std::string build, text, functions;
	ASSERT_TRUE(vxtest::Run("readelf -n " + exe +
	        " | awk '/Build ID/{print $3}'",
	    &build));
	ASSERT_TRUE(vxtest::Run("readelf -SW " + exe +
	        " | awk '$2==\".text\"{print $4}' | sed 's/^0*//'",
	    &text));
	// Takes global and local functions with a nonzero size, like the script above. Leading zeros
	// are removed to match its %x, and the C locale makes sort order bytes as python orders
	// strings.
	ASSERT_TRUE(vxtest::Run("nm -S --defined-only " + exe +
	        " | awk '$3 ~ /^[Tt]$/ && $2 !~ /^0+$/ {print $1}'"
	        " | sed 's/^0*//' | LC_ALL=C sort -u | paste -sd' '",
	    &functions));
	auto line = [](std::string s) {
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		return s;
	};
	EXPECT_EQ(read, "ELF " + line(build) +
	        " shared object file program defined bits " + line(text) +
	        " True " + line(functions) + "\n");
}

// Section names are the file's own bytes: one with a quote, a backslash or
// a control character still dumps as JSON that names it as written.
TEST_F(BinaryFile, DumpEscapesSectionNames)
{
	dir->Write("payload.bin", "x");
	const std::string payload = dir->File("payload.bin");
	// After C++ escapes these hold one double quote, one backslash and one real tab.
	const std::string names[] = {"q\"uote", "back\\slash", "tab\there"};
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		const std::string copy = dir->File("odd.so");
		// Opens a shell quote that stays open: each command below appends its own closing quote,
		// so the first name gives 'q"uote=' followed by the payload path and the final quote. A
		// single quote inside a name would be closed, escaped and reopened.
		std::string quoted = "'";
		for (char c : name)
			quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
		ASSERT_TRUE(vxtest::Run("objcopy --add-section " + quoted + "=" +
		    payload + "' " + exe + " " + copy));
		vx_bf *bf = vx_bf_open(copy.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		const std::string path = dir->File("odd.json");
		FILE *f = fopen(path.c_str(), "w");
		ASSERT_NE(f, nullptr);
		EXPECT_TRUE(vx_bf_print(f, bf, 0));
		fclose(f);
		vx_bf_close(bf);
		std::string read;
		EXPECT_TRUE(vxtest::Run("python3 -c 'import json,sys\n"
		                        "d = json.load(open(sys.argv[1]))\n"
		                        "print(sys.argv[2] in d[\"sections\"])' " +
		        path + " " + quoted + "'",
		    &read))
		    << read;
		// True means the name python decoded from the dump equals the raw name passed on its
		// command line, so the escaping neither lost nor added a character.
		EXPECT_EQ(read, "True\n");
	}
}

} // namespace
