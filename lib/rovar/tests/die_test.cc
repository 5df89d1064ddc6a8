// The DIE reader against readelf on programs built here, compressed
// sections, and a table of crafted units.
#include <gtest/gtest.h>

#include <cstring>

#include "dwarf_oracle.h"
#include "fixture.h"
#include "rovar/bf.h"
#include "rovar/dwarf/dwarf.h"

namespace {

// This text must not contain the word namespace, because TreesMatchReadelf picks the C or C++ file
// name by searching for it.
const char *kCSource = R"(
#include <stdio.h>
struct point { int x, y; unsigned flag : 3; union { long l; double d; } u; };
typedef struct point point_t;
enum colour { RED, GREEN = 5 };
static const char *names[3] = { "a", "b", "c" };
int matrix[3][4];
static int helper(point_t *p) { int local = p->x * 2; return local + p->y; }
int walk(int n) { point_t p = { n, n + 1, 2, { 0 } }; enum colour c = GREEN; return helper(&p) + c + (names[0][0]); }
int main(int argc, char **argv) { (void)argv; return walk(argc) + matrix[1][2]; }
)";

// The two calls of twice, with int and double, give two instantiations, so template DIEs appear
// along with inheritance and nested namespaces.
const char *kCxxSource = R"(
namespace app { namespace detail {
struct Base { virtual ~Base() {} int b = 1; };
struct Derived : Base { int d = 2; static int shared; int get() const { return d + b; } };
int Derived::shared = 7;
template <typename T> T twice(T v) { return v + v; }
} }
int main() { app::detail::Derived d; return app::detail::twice(d.get()) + app::detail::twice(2.0) > 0; }
)";

// The parameter is a pair of source text and compiler flags.
class DieOracle
    : public ::testing::TestWithParam<std::tuple<const char *, const char *>> {
protected:
	void
	SetUp() override
	{
		vxtest::InitLibrary();
	}
	vxtest::TempDir dir;
};

// Opens the file with default flags and compares both listings entry by entry. It returns void
// because the ASSERT macros need that; a failed one leaves this helper but not the calling test.
void
ExpectSameTree(const std::string &path)
{
	vx_bf *bf = vx_bf_open(path.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	auto want = vxtest::ReadelfDies(path);
	auto got = vxtest::LibraryDies(dwarf);
	// Two empty listings would compare equal, so the readelf side must first prove that it was
	// parsed at all.
	ASSERT_GT(want.size(), 10u);
	// Equal sizes are required before the loop, which indexes both vectors with one counter.
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		SCOPED_TRACE(testing::Message()
		    << "DIE at " << std::hex << want[i].offset);
		EXPECT_EQ(got[i].offset, want[i].offset);
		EXPECT_EQ(got[i].depth, want[i].depth);
		// TagName gives "?" for a tag outside its table. The name readelf prints can't be compared
		// then, but the offset, depth, name and forms still are.
		if (got[i].tag != "?")
			EXPECT_EQ(got[i].tag, want[i].tag);
		EXPECT_EQ(got[i].name, want[i].name);
		EXPECT_EQ(got[i].forms, want[i].forms);
	}
	vx_bf_close(bf);
}

TEST_P(DieOracle, TreesMatchReadelf)
{
	auto [source, flags] = GetParam();
	bool cxx = strstr(source, "namespace") != nullptr;
	std::string exe =
	    vxtest::Compile(dir, cxx ? "p.cc" : "p.c", source, "p", flags);
	ExpectSameTree(exe);
}

// Two sources times five flag sets give ten runs. The last set stops at a relocatable object, so
// the debug sections must be relocated before names and abbreviation offsets can agree with
// readelf.
INSTANTIATE_TEST_SUITE_P(Programs, DieOracle,
    ::testing::Combine(::testing::Values(kCSource, kCxxSource),
        ::testing::Values("-g -gdwarf-2 -O0", "-g -gdwarf-3 -O0",
            "-g -gdwarf-4 -O0", "-g -gdwarf-4 -O2", "-g -gdwarf-4 -O2 -c")));

// The same executable is compressed in both styles that objcopy offers: zlib keeps the section
// names and marks them with a flag and header, while zlib-gnu renames them to .zdebug_*.
TEST(DieCompressed, ZlibAndGnuZlibSectionsReadTheSameTree)
{
	vxtest::InitLibrary();
	vxtest::TempDir dir;
	std::string exe =
	    vxtest::Compile(dir, "p.c", kCSource, "p", "-g -gdwarf-4 -O1");
	for (const char *how : {"zlib", "zlib-gnu"}) {
		SCOPED_TRACE(how);
		std::string z = dir.File(std::string("p-") + how);
		ASSERT_TRUE(vxtest::Run(
		    std::string("objcopy --compress-debug-sections=") + how +
		    " " + exe + " " + z));
		// readelf decompresses for its listing; the tree must match it.
		ExpectSameTree(z);
	}
	// With sections kept as stored, the compressed data is not DWARF.
	vx_config_global.flags |= VX_CONFIG_RAW_SECTIONS;
	// The zlib-gnu copy serves here because it has no section under the plain .debug_info name, so
	// a reader that skips the .zdebug names finds no DWARF.
	vx_bf *bf = vx_bf_open(dir.File("p-zlib-gnu").c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	EXPECT_EQ(vx_bf_dwarf(bf), nullptr); // .zdebug names are not tried
	vx_bf_close(bf);
	// The flag sits in the global configuration, so it is cleared again for the tests that run
	// later in this process.
	vx_config_global.flags &= ~VX_CONFIG_RAW_SECTIONS;
}

TEST(DieAccessors, LowHighNamesAndOrigins)
{
	vxtest::InitLibrary();
	vxtest::TempDir dir;
	// The attributes fix the shape of the code at -O2: f keeps a body of its own to search for,
	// and add exists as an inlined instance inside it.
	std::string exe = vxtest::Compile(dir, "p.c",
	    "static inline __attribute__((always_inline)) int add(int a, int "
	    "b) { return a + b; }\n"
	    "int __attribute__((noinline)) f(int x) { return add(x, 3) * 2; }\n"
	    "int main(int c, char **v) { (void)v; return f(c); }\n",
	    "p", "-g -gdwarf-4 -O2");
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_bf_symbol *f = vx_bf_symbol_name_get(bf, "f");
	ASSERT_NE(f, nullptr);
	vx_dwarf_die *die = nullptr;
	// One search gives both results: the unit that covers the address and, through the last
	// argument, the DIE of the function there.
	vx_dwarf_cu *cu = vx_dwarf_cu_pc(dwarf, f->address, &die);
	ASSERT_NE(cu, nullptr);
	ASSERT_NE(die, nullptr);
	EXPECT_STREQ(vx_dwarf_die_name(die), "f");
	uint64_t low = 0, high = 0;
	ASSERT_TRUE(vx_dwarf_die_low_high(die, &low, &high));
	EXPECT_EQ(low, f->address);
	EXPECT_EQ(
	    high, f->address + f->size); // DW_FORM_data8 high PC: low + value
	// The first call must have stored the range in the DIE. The second call then leaves out the
	// high address, which has to be accepted as well.
	EXPECT_TRUE(die->flags & VX_DIE_RANGE_CACHED);
	ASSERT_TRUE(vx_dwarf_die_low_high(die, &low, nullptr));
	// The inlined instance of add carries its name through its origin.
	vx_dwarf_die *inl = nullptr;
	// Only the direct children of f are looked at, following the sibling links; the last match is
	// kept.
	for (vx_dwarf_die *c = die->children.first; c != nullptr;
	     c = c->linkage)
		if (c->tag == DW_TAG_inlined_subroutine)
			inl = c;
	ASSERT_NE(inl, nullptr);
	// The name field holds just the DIE's own attribute. The accessor is what follows the origin,
	// so the two differ for an inlined instance.
	EXPECT_EQ(inl->name, nullptr);
	EXPECT_STREQ(vx_dwarf_die_name(inl), "add");
	vx_dwarf_cu_destroy(cu, dwarf);
	vx_bf_close(bf);
}

// Crafted units: each case is assembled into a .o with .debug_abbrev,
// .debug_info and .debug_str, then every unit is read.
struct Crafted {
	const char *what;
	const char
	    *abbrev; // extra abbreviations (codes 3 and up) and child specs
	// Assembler text placed right behind the unit DIE's name, so it begins with the first child.
	// The zero that ends the child list is added by AssembleCrafted.
	const char *info; // unit contents after the header
	// The value 64 is not a version: it selects the 64-bit format with version 4, and addr_size is
	// then ignored in favour of 8.
	int version;
	int addr_size;
	// A substring is enough for a match.
	const char *log;                   // expected in the log, or none
	std::vector<std::string> children; // names of the unit DIE's children
	bool second_unit_read;             // a good unit after this one is read
};

// Builds two units in one section: the crafted one, then a good one named second.c. The second can
// be reached only through the length of the first, which shows whether the reader recovers after a
// fault.
std::string
AssembleCrafted(const vxtest::TempDir &dir, const Crafted &c)
{
	// Code 1 is a compile unit with children and code 2 a variable without, both with an inline
	// string as name. A case adds its own codes from 3, and the single zero after them ends the
	// table.
	std::string s = ".section .debug_abbrev,\"\",@progbits\n"
	                ".uleb128 1\n.uleb128 0x11\n.byte 1\n.uleb128 "
	                "0x3\n.uleb128 0x8\n.byte 0,0\n"
	                ".uleb128 2\n.uleb128 0x34\n.byte 0\n.uleb128 "
	                "0x3\n.uleb128 0x8\n.byte 0,0\n" +
	    std::string(c.abbrev) +
	    ".byte 0\n"
	    ".section .debug_str,\"MS\",@progbits,1\n.Lstr: .asciz "
	    "\"from_str\"\n"
	    ".section .debug_info,\"\",@progbits\n";
	// In the 64-bit format the length is 0xffffffff followed by eight bytes, and the abbreviation
	// offset also takes eight bytes instead of four.
	if (c.version == 64) {
		s += ".long 0xffffffff\n.quad .Lend1 - "
		     ".Lstart1\n.Lstart1:\n.value 4\n.quad 0\n.byte 8\n";
	} else {
		// The length is a label difference, so the assembler computes it for contents of any size.
		// Versions 1 and 5 get this same header layout, as they are expected to be refused by
		// their version number.
		s += ".long .Lend1 - .Lstart1\n.Lstart1:\n.value " +
		    std::to_string(c.version) + "\n.long 0\n.byte " +
		    std::to_string(c.addr_size) + "\n";
	}
	s += ".uleb128 1\n.asciz \"unit.c\"\n" + std::string(c.info) +
	    "\n.byte 0\n.Lend1:\n";
	s += ".long .Lend2 - .Lstart2\n.Lstart2:\n.value 4\n.long 0\n.byte 8\n"
	     ".uleb128 1\n.asciz \"second.c\"\n.uleb128 2\n.asciz \"y\"\n.byte "
	     "0\n.Lend2:\n";
	dir.Write("crafted.s", s);
	std::string out;
	// This function returns a string, so it can't use the ASSERT macros. A failure is recorded
	// with the assembler's output and the path is returned all the same.
	EXPECT_TRUE(vxtest::Run("gcc -c -o " + dir.File("crafted.o") + " " +
	        dir.File("crafted.s") + " 2>&1",
	    &out))
	    << out;
	return dir.File("crafted.o");
}

// GoogleTest finds this function by its name and signature and uses it to show a parameter in
// messages.
void
PrintTo(const Crafted &c, std::ostream *os)
{
	*os << c.what;
}

class CraftedUnits : public ::testing::TestWithParam<Crafted> {};

// Collects the unit names and the direct children of unit.c. A refused unit is not returned by the
// iterator, so for version 5 the list of units holds just second.c and the list of children stays
// empty.
TEST_P(CraftedUnits, ReadWithoutOverreadAndKeepGoing)
{
	const Crafted &c = GetParam();
	vxtest::TempDir dir;
	std::string obj = AssembleCrafted(dir, c);
	vxtest::LogCapture log;
	// All lengths are differences within one section, which the assembler resolves, so the bytes
	// can be read as stored.
	vx_bf *bf = vx_bf_open(obj.c_str(), VX_BF_OPEN_NO_RELOCATION, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	std::vector<std::string> units, children;
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		units.push_back(cu->name ? cu->name : "");
		if (units.back() == "unit.c")
			for (vx_dwarf_die *d = cu->die.first->children.first;
			     d != nullptr; d = d->linkage)
				children.push_back(
				    d->name ? d->name : "<none>");
	}
	vx_dwarf_cu_iterator_close(&it);
	EXPECT_EQ(children, c.children);
	// The good unit has to be the last one returned, not merely present.
	bool second = !units.empty() && units.back() == "second.c";
	EXPECT_EQ(second, c.second_unit_read) << log.text();
	if (c.log != nullptr)
		EXPECT_TRUE(log.Contains(c.log)) << log.text();
	vx_bf_close(bf);
}

// Writes 400 nested DIEs followed by the 400 zeros that close them. The string is static because
// the pointer from c_str is used after the lambda has returned.
const char *kDeep = [] {
	static std::string s;
	for (int i = 0; i < 400; i++)
		s += ".uleb128 3\n.asciz \"n\"\n";
	for (int i = 0; i < 400; i++)
		s += ".byte 0\n";
	return s.c_str();
}();

// A fault inside a unit keeps the children read before it. With form 0x7f, logged as 127, the
// value's size is unknown, so x stays and z is never reached. A bad string offset is milder:
// 0x1000 lies beyond the nine bytes of .debug_str, but its field is still four bytes wide, so
// reading goes on to z. Deep nesting lists one n, since only direct children are collected. In
// version 2 a ref_addr is as wide as an address, hence the .quad; reading four bytes would
// misplace z.
INSTANTIATE_TEST_SUITE_P(Faults, CraftedUnits,
    ::testing::Values(Crafted{"good", "", ".uleb128 2\n.asciz \"x\"\n", 4, 8,
                          nullptr, {"x"}, true},
        Crafted{"version 5 refused alone", "", ".uleb128 2\n.asciz \"x\"\n", 5,
            8, "CU found with unsupported DWARF version: 5", {}, true},
        Crafted{"version 1 refused", "", "", 1, 8,
            "CU found with unsupported DWARF version: 1", {}, true},
        Crafted{"address size 2", "", "", 4, 2,
            "Only 32-bit and 64-bit addresses are supported.", {}, true},
        Crafted{"64-bit DWARF", "", ".uleb128 2\n.asciz \"x\"\n", 64, 8,
            nullptr, {"x"}, true},
        Crafted{"unknown form ends the unit",
            ".uleb128 3\n.uleb128 0x34\n.byte 0\n.uleb128 0x3\n.uleb128 "
            "0x7f\n.byte 0,0\n",
            ".uleb128 2\n.asciz \"x\"\n.uleb128 3\n.byte 1,2,3\n.uleb128 "
            "2\n.asciz \"z\"\n",
            4, 8, "Unknown form: 127", {"x"}, true},
        Crafted{"indirect form is decoded",
            ".uleb128 3\n.uleb128 0x34\n.byte 0\n.uleb128 0x3\n.uleb128 "
            "0x16\n.byte 0,0\n",
            ".uleb128 3\n.uleb128 0x8\n.asciz \"ind\"\n.uleb128 2\n.asciz "
            "\"z\"\n",
            4, 8, nullptr, {"ind", "z"}, true},
        Crafted{"strp inside and beyond .debug_str",
            ".uleb128 3\n.uleb128 0x34\n.byte 0\n.uleb128 0x3\n.uleb128 "
            "0xe\n.byte 0,0\n",
            ".uleb128 3\n.long 0\n.uleb128 3\n.long 0x1000\n.uleb128 2\n.asciz "
            "\"z\"\n",
            4, 8, nullptr, {"from_str", "<none>", "z"}, true},
        Crafted{"abbreviation code missing", "",
            ".uleb128 2\n.asciz \"x\"\n.uleb128 9\n.uleb128 2\n.asciz \"z\"\n",
            4, 8, "Failed to find abbreviation code: 9", {"x"}, true},
        Crafted{
            "declaration reference and abstract origin end the sibling list",
            ".uleb128 3\n.uleb128 0x34\n.byte 0\n.uleb128 0x47\n.uleb128 "
            "0x13\n.uleb128 0x31\n.uleb128 0x13\n.byte 0,0\n",
            ".uleb128 2\n.asciz \"x\"\n.uleb128 3\n.long 0x10\n.long "
            "0x10\n.uleb128 2\n.asciz \"z\"\n",
            4, 8, "has both a declaration reference DIE and an abstract origin",
            {"x"}, true},
        Crafted{"deep nesting is bounded",
            ".uleb128 3\n.uleb128 0x0b\n.byte 1\n.uleb128 0x3\n.uleb128 "
            "0x8\n.byte 0,0\n",
            kDeep, 4, 8, "DIE nesting deeper than", {"n"}, true},
        Crafted{"ref_addr is 8 bytes in version 2",
            ".uleb128 3\n.uleb128 0x34\n.byte 0\n.uleb128 0x3\n.uleb128 "
            "0x8\n.uleb128 0x49\n.uleb128 0x10\n.byte 0,0\n",
            ".uleb128 3\n.asciz \"r\"\n.quad 0x0b\n.uleb128 2\n.asciz \"z\"\n",
            2, 8, nullptr, {"r", "z"}, true},
        Crafted{"block longer than the unit",
            ".uleb128 3\n.uleb128 0x34\n.byte 0\n.uleb128 0x2\n.uleb128 "
            "0x9\n.byte 0,0\n",
            ".uleb128 2\n.asciz \"x\"\n.uleb128 3\n.uleb128 0x4000\n.byte 1\n",
            4, 8, nullptr, {"x"}, true}),
    vxtest::ParamName<Crafted>);

// The unit claims 0x1000 bytes, but just eight follow the length field. Nothing after such a unit
// can be located, so iteration ends instead of going on to a next one.
TEST(CraftedUnits, UnitLengthPastTheSectionEndIsRefused)
{
	vxtest::InitLibrary();
	vxtest::TempDir dir;
	dir.Write("bad.s",
	    ".section .debug_abbrev,\"\",@progbits\n.uleb128 1\n.uleb128 "
	    "0x11\n.byte 0\n.byte 0,0\n.byte 0\n"
	    ".section .debug_info,\"\",@progbits\n.long 0x1000\n.value "
	    "4\n.long 0\n.byte 8\n.uleb128 1\n");
	ASSERT_TRUE(vxtest::Run(
	    "gcc -c -o " + dir.File("bad.o") + " " + dir.File("bad.s")));
	vxtest::LogCapture log;
	vx_bf *bf = vx_bf_open(dir.File("bad.o").c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	EXPECT_EQ(vx_dwarf_cu_iterator_next(&it), nullptr);
	// Creating the unit directly at offset 0 must fail in the same way as the iterator.
	EXPECT_EQ(vx_dwarf_cu_create(dwarf, 0, 1), nullptr);
	EXPECT_TRUE(log.Contains("extends past the end of .debug_info"));
	vx_bf_close(bf);
}

// Leading parent steps are dropped before the root is put in front, so they can't climb out of it.
// An absolute path is kept as it is, and a name such as ".x" gives an empty result.
TEST(AlternateLink, PathsResolveUnderTheDebugRoot)
{
	EXPECT_EQ(
	    vx_dwarf_altlink_path("../../.dwz/x"), "/usr/lib/debug/.dwz/x");
	EXPECT_EQ(vx_dwarf_altlink_path("x.debug"), "/usr/lib/debug/x.debug");
	EXPECT_EQ(vx_dwarf_altlink_path(".x"), "");
	EXPECT_EQ(vx_dwarf_altlink_path("/abs/alt"), "/abs/alt");
}

} // namespace
