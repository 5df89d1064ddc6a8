// The ELF adapter: relocation of .o debug sections, compression headers,
// run-time path expansion and the debug link.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "fixture.h"
#include "rovar/bf.h"
#include "so.h"

namespace {

// Reads in binary mode so that the bytes can be compared exactly. A file that can't be opened
// gives an empty string.
std::string
ReadFile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Relocation {
	uint64_t offset;
	// ReadelfRelocations sets 1 for R_X86_64_64, which fills eight bytes, and 10 for R_X86_64_32,
	// which fills four.
	int type; // 1 or 10
	uint64_t addend;
};

// Keeps just the two absolute types from the table of one section; lines of other types are
// skipped.
std::vector<Relocation>
ReadelfRelocations(const std::string &path, const std::string &section)
{
	std::string out;
	EXPECT_TRUE(vxtest::Run("readelf -rW " + path, &out));
	std::vector<Relocation> rel;
	bool in = false;
	for (const std::string &line : vxtest::Lines(out)) {
		// Each heading switches collection on or off. The quotes around the name make the match
		// exact, so a section with a longer name is not taken for it.
		if (line.rfind("Relocation section", 0) == 0) {
			in =
			    line.find("'" + section + "'") != std::string::npos;
			continue;
		}
		auto f = vxtest::Fields(line);
		if (!in || f.size() < 3 ||
		    (f[2] != "R_X86_64_32" && f[2] != "R_X86_64_64"))
			continue;
		uint64_t addend = 0;
		// The addend is the hex number behind the last " + ", as in ".debug_str + 1c", which gives
		// 0x1c. A line without one keeps 0.
		size_t plus = line.rfind(" + ");
		if (plus != std::string::npos)
			addend =
			    std::stoull(line.substr(plus + 3), nullptr, 16);
		rel.push_back({std::stoull(f[0], nullptr, 16),
		    f[2] == "R_X86_64_64" ? 1 : 10, addend});
	}
	return rel;
}

class Elf : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		vxtest::InitLibrary();
	}
	vxtest::TempDir dir;
};

// The references go to sections, whose symbols have value 0 in an object file, so the relocated
// field should equal the addend alone.
TEST_F(Elf, RelocatableDebugSectionsGetAddendsInAPrivateMapping)
{
	std::string obj = vxtest::Compile(dir, "unit.c",
	    "static int helper(int x) { return x * 3; }\n"
	    "int entry(int y) { return helper(y) + 1; }\n",
	    "unit.o", "-c -g -gdwarf-4 -O2");
	std::string before = ReadFile(obj);
	auto rel = ReadelfRelocations(obj, ".rela.debug_info");
	ASSERT_GT(rel.size(), 3u);
	bool any_nonzero = false;
	{
		vx_bf *bf = vx_bf_open(obj.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		EXPECT_EQ(bf->type, VX_BF_TYPE_REL);
		size_t size = 0;
		const uint8_t *p = vx_bf_section_read(bf,
		    vx_bf_section_find(bf, ".debug_info", 0), &size, nullptr);
		ASSERT_NE(p, nullptr);
		for (const Relocation &r : rel) {
			// The whole field, eight or four bytes, must lie inside the section before it is
			// copied.
			ASSERT_LE(r.offset + (r.type == 1 ? 8 : 4), size);
			// Starting from zero matters for the four-byte type: the copy fills just the low half
			// on this little-endian target.
			uint64_t v = 0;
			memcpy(&v, p + r.offset, r.type == 1 ? 8 : 4);
			EXPECT_EQ(v,
			    r.type == 1 ? r.addend : (r.addend & 0xffffffffu))
			    << std::hex << r.offset;
			// Zero addends would also match a section that was never relocated, so at least one
			// must differ from zero.
			any_nonzero = any_nonzero || r.addend != 0;
		}
		vx_bf_close(bf);
	}
	EXPECT_TRUE(any_nonzero);
	// The patched bytes must stay in memory: the file on disk is the same as before the open.
	EXPECT_EQ(ReadFile(obj), before);

	// Relocation can be switched off per file.
	vx_bf *raw = vx_bf_open(obj.c_str(), VX_BF_OPEN_NO_RELOCATION, 0);
	ASSERT_NE(raw, nullptr);
	size_t size = 0;
	vx_bf_section *s = vx_bf_section_find(raw, ".debug_info", 0);
	const uint8_t *p = vx_bf_section_read(raw, s, &size, nullptr);
	struct vx_bf_section_stat st;
	vx_bf_section_stat(s, &st);
	// Without relocation the section equals the file's own bytes at its offset.
	EXPECT_EQ(memcmp(p, before.data() + st.offset, size), 0);
	vx_bf_close(raw);
}

TEST_F(Elf, CompressedSectionReportsItsHeader)
{
	std::string exe = vxtest::Compile(
	    dir, "p.c", "int main(void) { return 0; }\n", "p", "-g -gdwarf-4");
	ASSERT_TRUE(vxtest::Run("objcopy --compress-debug-sections=zlib " +
	    exe + " " + dir.File("pz")));
	vx_bf *bf = vx_bf_open(dir.File("pz").c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_bf_section_chdr chdr = {};
	size_t size = 0;
	ASSERT_NE(vx_bf_section_read(bf,
	              vx_bf_section_find(bf, ".debug_info", 0), &size, &chdr),
	    nullptr);
	EXPECT_TRUE(chdr.compressed);
	// An ELF64 compression header has two 4-byte and two 8-byte fields, so the compressed data
	// starts at 24.
	EXPECT_EQ(chdr.data_offset, 24u);
	std::string out;
	// The expected size comes from the uncompressed executable. Column 6 is the size only when the
	// section index has two digits, since "[ 5]" would split into two fields.
	ASSERT_TRUE(vxtest::Run(
	    "readelf -SW " + exe + " | awk '$2==\".debug_info\"{print $6}'",
	    &out));
	EXPECT_EQ(chdr.uncompressed_size, std::stoull(out, nullptr, 16));
	vx_bf_close(bf);
}

TEST_F(Elf, RunTimePathExpansion)
{
	std::string exe = vxtest::Compile(
	    dir, "p.c", "int main(void) { return 0; }\n", "tool", "");
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	std::string origin = dir.path();
	char real[4096];
	// The expected directory is the resolved one, as a temporary path may lead through a symbolic
	// link.
	ASSERT_NE(realpath(origin.c_str(), real), nullptr);
	origin = real;
	// The @ stands for the program's directory, known only at run time. A longer name such as
	// $ORIGINX, an open brace and an unknown name are refused as a whole, while an empty element
	// is dropped: "$LIB/x::$PLATFORM" becomes "lib64/x:X86_64".
	struct {
		const char *in;
		const char *want; // none: refused
		bool expanded;
	} cases[] = {
	    {"/usr/lib:/opt/lib", "/usr/lib:/opt/lib", false},
	    {"$ORIGIN/../lib", "@/../lib", true},
	    {"${ORIGIN}/lib", "@/lib", true},
	    {"$ORIGIN", "@", true},
	    {"$ORIGINX/lib", nullptr, false},
	    {"${ORIGIN/lib", nullptr, false},
	    {"$LIB/x::$PLATFORM", "lib64/x:X86_64", true},
	    {"$NOPE/x", nullptr, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// Starts as true, so the case without variables shows that the function writes false
		// itself.
		bool expanded = true;
		char *out = vx_elf_expand_rpath(bf, c.in, &expanded);
		if (c.want == nullptr) {
			EXPECT_EQ(out, nullptr);
			continue;
		}
		ASSERT_NE(out, nullptr);
		std::string want = c.want;
		for (size_t at; (at = want.find('@')) != std::string::npos;)
			want.replace(at, 1, origin);
		EXPECT_EQ(std::string(out), want);
		EXPECT_EQ(expanded, c.expanded);
		// The flag decides ownership: an expanded path is a new allocation, otherwise the very
		// pointer passed in comes back and must not be freed.
		if (expanded)
			free(out);
		else
			EXPECT_EQ(out, c.in);
	}
	vx_bf_close(bf);
}

TEST_F(Elf, NeededObjectsRunPathAndDebugLink)
{
	vxtest::Compile(dir, "lib.c", "int f(void) { return 1; }\n", "libf.so",
	    "-shared -fPIC");
	// The single quotes keep the shell from expanding $ORIGIN. With the new tags the linker writes
	// a run path instead of the older rpath, so r.rpath is expected to be null.
	std::string exe = vxtest::Compile(dir, "p.c",
	    "int f(void);\nint main(void) { return f(); }\n", "app",
	    "-L" + dir.path() +
	        " -lf -Wl,-rpath,'$ORIGIN/../lib' -Wl,--enable-new-dtags");
	ASSERT_TRUE(vxtest::Run("objcopy --add-gnu-debuglink=" + exe + " " +
	    exe + " " + dir.File("linked")));
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_so_resolver r = {};
	char *names = vx_bf_shared_objects(bf, &r);
	ASSERT_NE(names, nullptr);
	std::vector<std::string> got;
	// The names lie one after another, each ended by a zero, and an empty name closes the list.
	for (const char *p = names; *p != '\0'; p += strlen(p) + 1)
		got.push_back(p);
	EXPECT_EQ(got, (std::vector<std::string>{"libf.so", "libc.so.6"}));
	free(names);
	EXPECT_EQ(r.linking_type, VX_SO_DYNAMIC);
	EXPECT_EQ(r.rpath, nullptr);
	ASSERT_NE(r.runpath, nullptr);
	EXPECT_EQ(std::string(r.runpath),
	    std::string(bf->path).substr(0, std::string(bf->path).rfind('/')) +
	        "/../lib");
	// Only the bit of the run path is set, which makes that string the caller's to free.
	EXPECT_EQ(r.flag, 0x2u);
	free(const_cast<char *>(r.runpath));
	vx_bf_close(bf);

	vx_bf *linked = vx_bf_open(dir.File("linked").c_str(), 0, 0);
	ASSERT_NE(linked, nullptr);
	// The link was added with a full path, but just the file name is stored.
	EXPECT_STREQ(linked->adapter->get_debug_link(linked), "app");
	vx_bf_close(linked);
	// A link with a directory part is refused.
	dir.WriteBytes("dl.bin",
	    {'s', 'u', 'b', '/', 'a', '.', 'd', 'e', 'b', 'u', 'g', 0, 0, 0, 0,
	        0});
	// The section is added as raw bytes, since objcopy's own debug link option would cut off the
	// directory.
	ASSERT_TRUE(vxtest::Run("objcopy --add-section .gnu_debuglink=" +
	    dir.File("dl.bin") + " " + exe + " " + dir.File("dirlinked")));
	vxtest::LogCapture log;
	linked = vx_bf_open(dir.File("dirlinked").c_str(), 0, 0);
	ASSERT_NE(linked, nullptr);
	EXPECT_EQ(linked->adapter->get_debug_link(linked), nullptr);
	EXPECT_TRUE(
	    log.Contains(".gnu_debuglink must contain basenames only."));
	vx_bf_close(linked);
}

TEST_F(Elf, BuildIdNoteAfterANoteOfAnotherType)
{
	// Two notes in .note.gnu.build-id: a version note first, then the id.
	dir.Write("notes.s",
	    ".section .note.gnu.build-id,\"a\",@note\n"
	    ".long 4\n.long 4\n.long 1\n.asciz \"GNU\"\n.long 0\n"
	    ".long 4\n.long 8\n.long 3\n.asciz \"GNU\"\n.byte 1,2,3,4,5,6,7,8\n"
	    ".text\n.globl _start\n_start: ret\n");
	// Assembled only: a link would replace the section with its own.
	ASSERT_TRUE(vxtest::Run(
	    "gcc -c -o " + dir.File("n") + " " + dir.File("notes.s")));
	// The identifier is read while the file is opened. The first note has type 1 and must be
	// stepped over to reach type 3 with its eight bytes, printed as 16 hex digits.
	vx_bf *bf = vx_bf_open(dir.File("n").c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	char id[64];
	vx_bf_build_id_print(id, &bf->build);
	EXPECT_STREQ(id, "0102030405060708");
	vx_bf_close(bf);
	// An identifier longer than the field is treated as none.
	ASSERT_TRUE(vxtest::Run("gcc -nostdlib -Wl,--build-id=0x" +
	    std::string(48, 'a') + " -o " + dir.File("big") +
	    " -x assembler - <<'EOF'\n.text\n.globl _start\n_start: "
	    "ret\nEOF\n"));
	// The 48 hex digits make an identifier of 24 bytes. The capture has to begin before the open,
	// which is when the message is logged.
	vxtest::LogCapture log;
	bf = vx_bf_open(dir.File("big").c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(bf->build.length, 0);
	EXPECT_TRUE(log.Contains("Build ID exceeds expected length."));
	vx_bf_close(bf);
}

} // namespace
