// The type cache, the global-variable cache and the asset files that keep
// them, on programs built here with DWARF 4: definitions found across
// units, variables found by name against nm, files written and read back,
// and damaged files and images refused without reading past them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "asset.h"
#include "fixture.h"
#include "image.h"
#include "rovar/bf.h"
#include "rovar/dwarf/types.h"

namespace {

// Unit a.c only declares struct Foo; b.c defines it.
const char *kUnitA = R"(
struct Foo;
struct Foo *g_foo_ptr;
static int counter = 1;
int use_a(void) { return counter + (g_foo_ptr != 0); }
)";
// The three members give struct Foo a size that tests can work out by hand on a 64-bit target: a
// at byte 0, b at 8, c at 16 to 18, padded to 24. Bar exists to show what a type cache leaves out,
// and counter repeats the static name of unit a.c so that one name has two variables.
const char *kUnitB = R"(
struct Foo { int a; long b; char c[3]; };
struct Bar { int z; };
struct Foo g_foo = { 1, 2, "x" };
struct Bar g_bar;
static int counter = 2;
extern int use_a(void);
int main(void) { return use_a() + counter + g_foo.a + g_bar.z; }
)";

// Each declaration here is a case of its own: K::m and g_ext are declared first and defined later,
// Opaque is never defined, and colour sits two scopes deep. Renaming any of them changes the
// signatures, the qualified names and the mangled symbol that tests compare against.
const char *kCxx = R"(
namespace n {
struct K { static int m; enum colour { RED, BLUE }; colour c; };
int K::m = 3;
int plain = 4;
}
struct Opaque;
Opaque *g_opaque;
extern int g_ext;
int g_ext = 5;
n::K g_k;
int main() { return n::K::m + n::plain + g_k.c + (g_opaque != 0) + g_ext; }
)";

// A program of the two C units, its object and DWARF.
struct TwoUnits {
	vxtest::TempDir dir;
	std::string exe;
	vx_bf *bf = nullptr;
	vx_dwarf *dwarf = nullptr;
	std::vector<vx_dwarf_cu *> units;

	// Compiles a.c to an object of its own and hands that object to the compile of b.c, so the
	// program holds two DWARF units that see struct Foo differently. link_flags goes last on that
	// command line; tests use it to switch the build identifier on or off.
	explicit TwoUnits(const std::string &link_flags = "")
	{
		vxtest::InitLibrary();
		dir.Write("a.c", kUnitA);
		std::string out;
		EXPECT_TRUE(vxtest::Run("gcc -c -g -gdwarf-4 -O0 " +
		        dir.File("a.c") + " -o " + dir.File("a.o") + " 2>&1",
		    &out))
		    << out;
		exe = vxtest::Compile(dir, "b.c", kUnitB, "p",
		    "-g -gdwarf-4 -O0 -no-pie " + dir.File("a.o") + " " +
		        link_flags);
		Open();
	}
	~TwoUnits() { Close(); }
	// Appends to units and overwrites bf and dwarf, so a second call needs Close first. Tests use
	// the pair to reopen the program after changing its modification time. A failed ASSERT leaves
	// only this function, not the constructor that called it.
	void
	Open()
	{
		bf = vx_bf_open(exe.c_str(), 0, 0);
		ASSERT_NE(bf, nullptr);
		dwarf = vx_bf_dwarf(bf);
		ASSERT_NE(dwarf, nullptr);
		vx_dwarf_cu_iterator it;
		vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 1);
		while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
			units.push_back(cu);
	}
	void
	Close()
	{
		// Units go before the object, because destroying one takes the DWARF handle that was
		// obtained from bf. DIE pointers taken from these units must not be used after this.
		for (vx_dwarf_cu *cu : units)
			vx_dwarf_cu_destroy(cu, dwarf);
		units.clear();
		vx_bf_close(bf);
		bf = nullptr;
	}
	// Matches by suffix because the sources are compiled by their full path, which is the name the
	// unit then carries. Gives the first match, or nullptr when no unit fits, so callers that
	// dereference the result at once rely on the unit being there.
	vx_dwarf_cu *
	Unit(const char *suffix)
	{
		for (vx_dwarf_cu *cu : units)
			if (cu->name != nullptr &&
			    std::string(cu->name).ends_with(suffix))
				return cu;
		return nullptr;
	}
};

// Walks the siblings through linkage and descends into the children of each before moving on, so
// an outer DIE wins over one nested in it. The tag has to agree as well as the name. A declaration
// and a definition share both, so the caller chooses between them by choosing the unit to search.
// An empty list gives nullptr.
vx_dwarf_die *
Find(vx_dwarf_die *d, const char *name, uint64_t tag)
{
	for (; d != nullptr; d = d->linkage) {
		if (d->tag == tag && d->name != nullptr &&
		    strcmp(d->name, name) == 0)
			return d;
		if (vx_dwarf_die *c = Find(d->children.first, name, tag))
			return c;
	}
	return nullptr;
}

template <typename Context>
std::vector<uint8_t>
Image(Context *c, size_t (*size)(void *), bool (*write)(void *, void *))
{
	// The buffer has exactly the length that size reports, so a writer that disagrees with its own
	// size function writes past the heap block instead of into slack that would hide it.
	std::vector<uint8_t> image(size(c));
	EXPECT_TRUE(write(image.data(), c));
	return image;
}

std::vector<uint8_t>
TypeImage(vx_bf *bf)
{
	// The context lives only long enough to be written out. Callers hand the returned vector's
	// bytes to vx_tc_init and keep the vector until after vx_tc_close, since a cache points into
	// its image.
	vx_tc_context *c = vx_tc_context_init();
	EXPECT_TRUE(vx_tc_bf(c, bf, nullptr, nullptr, nullptr));
	std::vector<uint8_t> image = Image(c, vx_tc_size, vx_tc_write);
	vx_tc_context_destroy(c);
	return image;
}

std::vector<uint8_t>
GlobalImage(vx_bf *bf)
{
	// The counterpart of TypeImage for variables: gather from the object, write out, drop the
	// context. The returned vector has to outlive the vx_gvc that is initialised on it.
	vx_gvc_context *c = vx_gvc_context_create(0);
	EXPECT_TRUE(vx_gvc_bf(c, bf, nullptr, nullptr, nullptr));
	std::vector<uint8_t> image = Image(c, vx_gvc_size, vx_gvc_write);
	vx_gvc_context_destroy(c);
	return image;
}

std::vector<vx_tc_iterator_entry>
TypeEntries(vx_tc *cache)
{
	std::vector<vx_tc_iterator_entry> out;
	vx_tc_iterator it;
	vx_tc_iterator_init(&it, cache);
	vx_tc_iterator_entry e;
	while (vx_tc_iterator_next(&it, &e))
		out.push_back(e);
	return out;
}

// symbol -> (cu name, DIE offset) of every hit of a query.
std::multimap<std::string, std::pair<std::string, uint64_t>>
Hits(vx_gvc *g, const char *obj, const char *cu, const char *symbol,
    unsigned flags = 0)
{
	std::multimap<std::string, std::pair<std::string, uint64_t>> out;
	vx_gvc_iterator it;
	EXPECT_TRUE(vx_gvc_iterator_init(&it, g, obj, cu, symbol, flags));
	vx_gvc_iterator_entry e;
	// A multimap keeps hits that share a symbol, as the two counters do. Symbol and unit name are
	// copied into strings before the iterator is released, and a hit without a DIE is kept with
	// offset 0, so counting works with or without VX_GVC_RESOLVE.
	while (vx_gvc_iterator_next(&it, &e))
		out.emplace(e.symbol,
		    std::make_pair(std::string(e.cu_name),
		        e.die != nullptr ? e.die->offset : 0));
	vx_gvc_iterator_deinit(&it);
	return out;
}

// The DW_OP_addr operand of a variable's location.
uint64_t
StaticAddress(vx_dwarf_die *die)
{
	vx_dwarf_die_attr *v = nullptr;
	const vx_dwarf_attribute *a = nullptr;
	// A location that is nothing but an address takes one opcode byte and eight address bytes,
	// hence 9. A variable without a location, or with a different kind of expression, gives 0.
	if (!vx_dwarf_die_attr_get(die, DW_AT_location, &v, &a) ||
	    v->length != 9)
		return 0;
	const uint8_t *block = reinterpret_cast<const uint8_t *>(v->value);
	if (block[0] != 0x03) // DW_OP_addr
		return 0;
	return vx_image_u64(block + 1);
}

uint64_t
NmAddress(const std::string &exe, const std::string &symbol)
{
	std::string out;
	vxtest::Run("nm " + exe, &out);
	for (const std::string &line : vxtest::Lines(out)) {
		std::vector<std::string> f = vxtest::Fields(line);
		// Defined symbols print as address, type letter and name, which makes three fields;
		// undefined ones have no address and are passed over. The first match is taken, so this
		// suits names that occur once in the program, unlike counter.
		if (f.size() == 3 && f[2] == symbol)
			return std::stoull(f[0], nullptr, 16);
	}
	return 0;
}

void
SetMtime(const std::string &path, time_t seconds)
{
	// The first element is the access time and the second the modification time. Zero nanoseconds
	// make the time exact, so a test can compute the value stored in an asset header from the
	// seconds alone.
	struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Type cache.

TEST(TypeCache, DeclarationInOneUnitFindsTheDefinitionInAnother)
{
	TwoUnits p;
	vx_dwarf_cu *b = p.Unit("b.c");
	ASSERT_NE(b, nullptr);
	vx_dwarf_die *def = Find(b->die.first, "Foo", DW_TAG_structure_type);
	ASSERT_NE(def, nullptr);
	std::vector<uint8_t> image = TypeImage(p.bf);
	vx_tc cache;
	ASSERT_TRUE(vx_tc_init(&cache, nullptr, image.data(), image.size()));
	// Only Foo is asked for: Bar, defined but never declared, is left out.
	std::vector<vx_tc_iterator_entry> entries = TypeEntries(&cache);
	ASSERT_EQ(entries.size(), 1u);
	// Five bytes are compared so that the terminator counts: S for a structure, the name, then
	// NUL. A longer name or an added scope would fail here, where a plain prefix test would let it
	// pass.
	EXPECT_EQ(
	    std::string(entries[0].signature, 5), std::string("SFoo\0", 5));
	EXPECT_EQ(std::string(entries[0].path), p.bf->path);
	// The entry locates the definition by object path, unit start and DIE offset, so all three are
	// checked against the DIE found by walking b.c directly.
	EXPECT_EQ(entries[0].cu_offset, b->start);
	EXPECT_EQ(entries[0].offset, def->offset);

	vx_dwarf_die *decl =
	    Find(p.Unit("a.c")->die.first, "Foo", DW_TAG_structure_type);
	ASSERT_NE(decl, nullptr);
	// A successful lookup leaves the definition in decl->counterpart. That DIE is compared by
	// offset, not by pointer, with the one from this fixture's own units.
	ASSERT_TRUE(vx_tc_find(&cache, decl));
	EXPECT_EQ(decl->counterpart.die->offset, def->offset);
	vx_tc_close(&cache);
}

TEST(TypeCache, EmptyContextWritesTheHeaderAlone)
{
	vx_tc_context *c = vx_tc_context_init();
	std::vector<uint8_t> image = Image(c, vx_tc_size, vx_tc_write);
	vx_tc_context_destroy(c);
	// With nothing gathered, the counts and the string table size in the 16-byte header are all
	// zero and no table follows it.
	EXPECT_EQ(image, std::vector<uint8_t>(16, 0));
}

TEST(TypeCache, SignaturesNameTheEnclosingScopesInnermostFirst)
{
	vxtest::InitLibrary();
	vxtest::TempDir dir;
	std::string exe =
	    vxtest::Compile(dir, "k.cc", kCxx, "k", "-g -gdwarf-4 -O0");
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 1);
	vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it);
	ASSERT_NE(cu, nullptr);
	std::string sig;
	vx_dwarf_die *e =
	    Find(cu->die.first, "colour", DW_TAG_enumeration_type);
	ASSERT_NE(e, nullptr);
	ASSERT_TRUE(vx_tc_signature(e, &sig));
	// The literal is split because a hex escape takes in every hex digit after it: joined up, \x1e
	// and the c of colour would be read as \x1ec. The signature itself is the letter E, then K and
	// n each ended by \x1e, then the name.
	EXPECT_EQ(sig,
	    "EK\x1en\x1e"
	    "colour");
	vx_dwarf_die *k = Find(cu->die.first, "K", DW_TAG_structure_type);
	ASSERT_TRUE(vx_tc_signature(k, &sig));
	EXPECT_EQ(sig, "Sn\x1eK");
	// Opaque is only declared, yet it gets a signature of the same form as a defined structure.
	// This is what lets a declaration in one unit be matched with a definition in another.
	vx_dwarf_die *opaque =
	    Find(cu->die.first, "Opaque", DW_TAG_structure_type);
	ASSERT_TRUE(vx_tc_signature(opaque, &sig));
	EXPECT_EQ(sig, "SOpaque");
	vx_dwarf_cu_destroy(cu, dwarf);
	vx_bf_close(bf);
}

// Damaged images: refused by the initialiser, or lookups that fail without
// reading outside the image.
TEST(TypeCache, DamagedImagesAreRefusedOrFailCleanly)
{
	TwoUnits p;
	std::vector<uint8_t> good = TypeImage(p.bf);
	// The image holds one file record, one unit record and one entry after its header: 16 + 36 +
	// 12 puts the entry at byte 64, and its 16 bytes end at 80. Anything beyond that is the string
	// table, so being strictly larger guarantees that the last byte, which one case overwrites,
	// belongs to that table.
	ASSERT_GT(good.size(), 16u + 36 + 12 + 16);
	const size_t entry = 16 + 36 + 12;
	struct Case {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> damage;
		// Says whether vx_tc_init accepts the damaged image. Sizes and the closing NUL are checked
		// at once; a bad offset or index inside a record passes the initialiser and has to make
		// the later lookup fail instead.
		bool init;
	};
	const Case cases[] = {
	    {"short header", [](auto &v) { v.resize(10); }, false},
	    {"more entries than bytes",
	        [](auto &v) { vx_image_put32(v.data() + 8, 1000); }, false},
	    {"huge string table",
	        [](auto &v) { vx_image_put32(v.data() + 12, 0xffffffffu); },
	        false},
	    {"string table without NUL", [](auto &v) { v.back() = 'x'; },
	        false},
	    {"signature offset outside",
	        [=](auto &v) { vx_image_put32(v.data() + entry, 0x7fffffff); },
	        true},
	    {"unit index outside",
	        [=](auto &v) { vx_image_put32(v.data() + entry + 4, 9); },
	        true},
	    {"file index outside",
	        [](auto &v) { vx_image_put32(v.data() + 16 + 36 + 8, 9); },
	        true},
	    {"path offset outside",
	        [](auto &v) { vx_image_put32(v.data() + 16, 0x7fffffff); },
	        true},
	    {"build id length past its field",
	        [](auto &v) { v[16 + 27] = 200; }, true},
	    {"DIE offset outside its unit",
	        [=](auto &v) { vx_image_put64(v.data() + entry + 8, 1); },
	        true},
	};
	vx_dwarf_die *decl =
	    Find(p.Unit("a.c")->die.first, "Foo", DW_TAG_structure_type);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A heap copy of exactly the image's size: ASan reports any read past it.
		std::vector<uint8_t> bytes = good;
		c.damage(bytes);
		auto *image = new uint8_t[bytes.size()];
		memcpy(image, bytes.data(), bytes.size());
		vx_tc cache;
		ASSERT_EQ(
		    vx_tc_init(&cache, nullptr, image, bytes.size()), c.init);
		if (c.init) {
			// The same declaration serves every case and a lookup stores its result in it, so it
			// is cleared to keep one case from starting with the outcome of another.
			decl->counterpart = {nullptr, nullptr};
			EXPECT_FALSE(vx_tc_find(&cache, decl));
			// The entries are not compared, since what a damaged image yields is left open; the
			// walk only has to end and stay inside the image.
			TypeEntries(&cache);
			vx_tc_close(&cache);
		}
		delete[] image;
	}
	decl->counterpart = {nullptr, nullptr};
}

TEST(TypeCache, TouchedObjectIsNoLongerReadAndSaysSoOnce)
{
	TwoUnits p;
	std::vector<uint8_t> image = TypeImage(p.bf);
	// The time is changed after the image has been built, so the image still records the old one.
	// The fixture keeps its units open, which is why the declaration can still be looked up.
	SetMtime(p.exe, 1000000);
	vx_tc cache;
	ASSERT_TRUE(vx_tc_init(&cache, nullptr, image.data(), image.size()));
	vx_dwarf_die *decl =
	    Find(p.Unit("a.c")->die.first, "Foo", DW_TAG_structure_type);
	vxtest::LogCapture log;
	EXPECT_FALSE(vx_tc_find(&cache, decl));
	EXPECT_FALSE(vx_tc_find(&cache, decl));
	const std::string needle =
	    "has been modified since last type cache build";
	// The message has to appear after two failed lookups, and a second search starting one
	// character past the first hit must find nothing. Together these show one message, not one per
	// lookup.
	size_t first = log.text().find(needle);
	ASSERT_NE(first, std::string::npos) << log.text();
	EXPECT_EQ(log.text().find(needle, first + 1), std::string::npos);
	vx_tc_close(&cache);
}

// Global-variable cache.

TEST(GlobalCache, VariablesOfEveryUnitAtTheirLinkedAddresses)
{
	TwoUnits p;
	std::vector<uint8_t> image = GlobalImage(p.bf);
	vx_gvc g;
	ASSERT_TRUE(vx_gvc_init(&g, nullptr, image.data(), image.size()));
	std::vector<const char *> objects = vx_gvc_object_list(&g);
	ASSERT_EQ(objects.size(), 1u);
	EXPECT_STREQ(objects[0], p.bf->path);
	// Both static counters, one per unit, in entry-table order.
	auto counters = Hits(&g, nullptr, nullptr, "counter");
	ASSERT_EQ(counters.size(), 2u);
	std::vector<std::string> cus;
	for (auto &[s, v] : counters)
		cus.push_back(v.first.substr(v.first.rfind('/') + 1));
	// Sorted so that the comparison does not depend on the order in which the two hits come out.
	// Directories were cut off first because unit names hold the full path of the temporary
	// source.
	std::sort(cus.begin(), cus.end());
	EXPECT_EQ(cus, (std::vector<std::string>{"a.c", "b.c"}));
	// Resolved hits carry the DIE whose location is where nm puts the symbol.
	for (const char *name : {"g_foo", "g_bar", "g_foo_ptr"}) {
		vx_gvc_iterator it;
		ASSERT_TRUE(vx_gvc_iterator_init(
		    &it, &g, nullptr, nullptr, name, VX_GVC_RESOLVE));
		vx_gvc_iterator_entry e;
		ASSERT_TRUE(vx_gvc_iterator_next(&it, &e)) << name;
		// The flag in the entry confirms that the hit was really resolved before its DIE is
		// dereferenced.
		ASSERT_EQ(e.flags, unsigned(VX_GVC_RESOLVE));
		EXPECT_STREQ(e.die->name, name);
		EXPECT_EQ(StaticAddress(e.die), NmAddress(p.exe, name)) << name;
		EXPECT_FALSE(vx_gvc_iterator_next(&it, &e));
		vx_gvc_iterator_deinit(&it);
	}
	// Unit names: a base name matches every unit of that name, a path only
	// the unit named exactly so.
	EXPECT_EQ(
	    Hits(&g, nullptr, "a.c", nullptr).size(), 2u); // g_foo_ptr, counter
	EXPECT_EQ(Hits(&g, nullptr, "a.c", "g_foo").size(), 0u);
	EXPECT_EQ(Hits(&g, nullptr, p.Unit("b.c")->name, "g_foo").size(), 1u);
	// A name with a slash is compared as a whole, so sharing the base name b.c is not enough here,
	// while the bare "a.c" above matches a unit whatever its directory.
	EXPECT_EQ(Hits(&g, nullptr, "/nowhere/b.c", nullptr).size(), 0u);
	EXPECT_EQ(Hits(&g, p.bf->path, nullptr, "g_bar").size(), 1u);
	EXPECT_EQ(Hits(&g, "/other", nullptr, nullptr).size(), 0u);
	EXPECT_EQ(Hits(&g, "/other", "b.c", nullptr).size(), 0u);
	vx_gvc_close(&g);
}

TEST(GlobalCache, ScopesStaticMembersAndDeclarations)
{
	vxtest::InitLibrary();
	vxtest::TempDir dir;
	std::string exe =
	    vxtest::Compile(dir, "k.cc", kCxx, "k", "-g -gdwarf-4 -O0 -no-pie");
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	std::vector<uint8_t> image = GlobalImage(bf);
	vx_gvc g;
	ASSERT_TRUE(vx_gvc_init(&g, nullptr, image.data(), image.size()));
	auto all = Hits(&g, nullptr, nullptr, nullptr, VX_GVC_RESOLVE);
	// The class holds a declaration of m and the namespace its definition, but the cache must give
	// one hit under the full name n::K::m, not one for each DIE.
	EXPECT_EQ(all.count("n::K::m"), 1u);
	EXPECT_EQ(all.count("n::plain"), 1u);
	EXPECT_EQ(all.count("g_ext"), 1u);
	// The static member's hit is its definition, which has the address.
	vx_gvc_iterator it;
	ASSERT_TRUE(vx_gvc_iterator_init(
	    &it, &g, nullptr, nullptr, "n::K::m", VX_GVC_RESOLVE));
	vx_gvc_iterator_entry e;
	ASSERT_TRUE(vx_gvc_iterator_next(&it, &e));
	// The linker knows the member by its mangled name, in which each part follows its length: 1n,
	// 1K, 1m. An address equal to that of nm shows that the hit is the definition, as the
	// declaration inside the class has no location.
	EXPECT_EQ(StaticAddress(e.die), NmAddress(exe, "_ZN1n1K1mE"));
	vx_gvc_iterator_deinit(&it);
	// So is the one of a variable declared extern before its definition.
	ASSERT_TRUE(vx_gvc_iterator_init(
	    &it, &g, nullptr, nullptr, "g_ext", VX_GVC_RESOLVE));
	ASSERT_TRUE(vx_gvc_iterator_next(&it, &e));
	EXPECT_EQ(StaticAddress(e.die), NmAddress(exe, "g_ext"));
	vx_gvc_iterator_deinit(&it);
	vx_gvc_close(&g);
	vx_bf_close(bf);
}

TEST(GlobalCache, DamagedImagesAreRefusedOrYieldNothing)
{
	TwoUnits p;
	std::vector<uint8_t> good = GlobalImage(p.bf);
	struct Case {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> damage;
		bool init;
	};
	// The header starts with the file, unit and entry counts and ends with the string table size
	// at byte 12. After its 16 bytes come 44 per file, 28 per unit, 16 per entry, the four-byte
	// reverse indices and the strings. With one file, two units and five variables, the entries
	// start at 16 + 44 + 56 = 116 and the reverse indices at 116 + 80 = 196.
	uint32_t n_file = vx_image_u32(good.data()),
	         n_cu = vx_image_u32(good.data() + 4);
	size_t entries = 16 + 44 * n_file + 28 * n_cu;
	size_t reverse = entries + 16 * vx_image_u32(good.data() + 8);
	const Case cases[] = {
	    {"short header", [](auto &v) { v.resize(15); }, false},
	    {"more entries than bytes",
	        [](auto &v) { vx_image_put32(v.data() + 8, 0x10000000); },
	        false},
	    {"string table without NUL", [](auto &v) { v.back() = 'x'; },
	        false},
	    {"symbol offsets outside",
	        [=](auto &v) {
		        for (size_t at = entries; at < reverse; at += 16)
			        vx_image_put32(v.data() + at, 0xfffffff0u);
	        },
	        true},
	    {"unit indices outside",
	        [=](auto &v) {
		        for (size_t at = entries; at < reverse; at += 16)
			        vx_image_put32(v.data() + at + 4, 77);
	        },
	        true},
	    {"reverse indices outside",
	        [=](auto &v) {
		        // The string table ends the image, so its size from the header marks where the
		        // reverse indices stop. Writing beyond that would damage the strings too and blur
		        // which check is being tested.
		        for (size_t at = reverse;
		             at + 4 <= v.size() - vx_image_u32(v.data() + 12);
		             at += 4)
			        vx_image_put32(v.data() + at, 0xffffff);
	        },
	        true},
	    {"runs outside",
	        [=](auto &v) {
		        // The first write hits the first unit record, which follows all the file records,
		        // and the second the first file record. Both leave the counts alone, so the image
		        // still passes the initialiser.
		        vx_image_put32(
		            v.data() + 16 + 44 * n_file + 24, 0xfffffff0u);
		        vx_image_put32(v.data() + 16 + 40, 0xfffffff0u);
	        },
	        true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> bytes = good;
		c.damage(bytes);
		auto *image = new uint8_t[bytes.size()];
		memcpy(image, bytes.data(), bytes.size());
		vx_gvc g;
		ASSERT_EQ(
		    vx_gvc_init(&g, nullptr, image, bytes.size()), c.init);
		if (c.init) {
			// The results are ignored on purpose: the queries filter by nothing, by symbol, by
			// unit and by object, so that each way into the damaged tables is walked and has to
			// stay within the image.
			Hits(&g, nullptr, nullptr, nullptr);
			Hits(&g, nullptr, nullptr, "g_foo");
			Hits(&g, nullptr, "b.c", "g_foo");
			Hits(&g, p.bf->path, nullptr, "g_foo");
			vx_gvc_object_list(&g);
			vx_gvc_close(&g);
		}
		delete[] image;
	}
}

// Asset files.

struct AssetFiles : ::testing::Test {
	// Without a build identifier, an asset file can be tied to its object only by path and
	// modification time, which is what several of these tests change. p is declared before the
	// images because they are made from it.
	TwoUnits p{"-Wl,--build-id=none"};
	vxtest::TempDir store;
	vx_asset asset;
	std::vector<uint8_t> types, globals;

	AssetFiles()
	{
		vx_asset_init(&asset);
		types = TypeImage(p.bf);
		globals = GlobalImage(p.bf);
	}
	~AssetFiles() override { vx_asset_close(&asset); }

	// Size and Write are the callbacks of a section context, with a ready-made image as the
	// closure. A section can thus hold prepared bytes without a live cache context, but the vector
	// must stay alive and unchanged until vx_asset_file_write has run.
	static size_t
	Size(void *closure)
	{
		return static_cast<std::vector<uint8_t> *>(closure)->size();
	}
	static bool
	Write(void *to, void *closure)
	{
		auto *v = static_cast<std::vector<uint8_t> *>(closure);
		memcpy(to, v->data(), v->size());
		return true;
	}
	// Creates the asset file of the program in dir with both sections.
	std::string
	Create(const std::string &dir)
	{
		// A separate vx_asset does the writing, so the fixture's own one stays empty until a test
		// loads the finished file into it.
		vx_asset rw;
		vx_asset_init(&rw);
		vx_asset_key key;
		vx_asset_key_init(&key);
		vx_asset_key_bf_set(&key, p.bf);
		vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
		vx_asset_key_manual_dir_set(&key, dir.c_str());
		vx_asset_key_suffix_add(&key, "vxa");
		EXPECT_TRUE(vx_asset_load(&rw, 0, &key));
		vx_asset_key_destroy(&key);
		EXPECT_EQ(rw.files.size(), 1u);
		// The ASSERT macros cannot be used in a function that returns a value, so the empty case
		// is reported by the EXPECT above and left by hand before files[0] is touched.
		if (rw.files.empty())
			return "";
		vx_asset_file *f = rw.files[0];
		vx_asset_section_context tc = {
		    VX_ASSET_SECTION_TYPE_CACHE, 1, Size, Write, &types};
		vx_asset_section_context gv = {
		    VX_ASSET_SECTION_GV_CACHE, 1, Size, Write, &globals};
		// The order of these two calls is the order in the file. Tests that compute offsets or
		// walk the sections count on the type cache coming first.
		EXPECT_TRUE(vx_asset_file_section_add(f, &tc));
		EXPECT_TRUE(vx_asset_file_section_add(f, &gv));
		EXPECT_TRUE(vx_asset_file_write(f));
		// Copied out first, because the file object belongs to rw and is gone once that is closed.
		std::string path = f->path;
		vx_asset_close(&rw);
		return path;
	}
	bool
	LoadPath(const std::string &path, vx_asset *into = nullptr)
	{
		vx_asset_key key;
		vx_asset_key_init(&key);
		vx_asset_key_manual_path_set(&key, path.c_str());
		// The answer is true also when the file was refused and skipped, so a caller that wants to
		// know what was taken has to look at files and loaded as well.
		bool ok =
		    vx_asset_load(into != nullptr ? into : &asset, 0, &key);
		vx_asset_key_destroy(&key);
		return ok;
	}
	std::vector<uint8_t>
	Bytes(const std::string &path)
	{
		std::ifstream in(path, std::ios::binary);
		return std::vector<uint8_t>(
		    std::istreambuf_iterator<char>(in), {});
	}
};

TEST_F(AssetFiles, WrittenFileReadsBackWithBothCaches)
{
	std::string dir = store.File("new/sub");
	// Only the parent directory is made here. Its subdirectory does not exist yet, so Create
	// succeeds only if the library makes that last level itself.
	ASSERT_EQ(mkdir(store.File("new").c_str(), 0700), 0);
	std::string path = Create(dir);
	struct stat st;
	ASSERT_EQ(stat(dir.c_str(), &st), 0);
	// The process mask can be read only by setting a new one; the call returns the mask that was
	// in force when the directory was made. With 022, for example, 0770 loses the group write bit
	// and 0750 is expected.
	EXPECT_EQ(st.st_mode & 0777, 0770u & ~umask(022) & 0777);
	umask(022);
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(path,
	    dir + "/" +
	        std::string(p.bf->path)
	            .substr(std::string(p.bf->path).rfind('/') + 1) +
	        ".vxa");

	// Header, then 20 + size bytes per section with zero flags.
	std::vector<uint8_t> bytes = Bytes(path);
	ASSERT_EQ(bytes.size(),
	    VX_ASSET_HEADER_SIZE + 20 + types.size() + 20 + globals.size());
	EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VXAF");
	EXPECT_EQ(vx_image_u32(&bytes[8]), 1u);
	EXPECT_STREQ(reinterpret_cast<const char *>(&bytes[60]), p.bf->path);
	const uint8_t *s1 = &bytes[VX_ASSET_HEADER_SIZE];
	// A section header takes 20 bytes: code at 0, version at 4, data length at 8 and flags at 16.
	// Sections follow each other without padding, so the second one starts right after the data of
	// the first.
	const uint8_t *s2 = s1 + 20 + types.size();
	EXPECT_EQ(vx_image_u32(s1), 1u);
	EXPECT_EQ(vx_image_u64(s1 + 8), types.size());
	EXPECT_EQ(vx_image_u32(s1 + 16), 0u);
	EXPECT_EQ(vx_image_u32(s2), 2u);
	EXPECT_EQ(vx_image_u32(s2 + 16), 0u);

	ASSERT_TRUE(LoadPath(path));
	// A bit mask with one bit per kind of section: 1 for the type cache and 2 for the
	// global-variable cache, so 3 means that both were taken.
	EXPECT_EQ(asset.loaded, 3u);
	ASSERT_NE(vx_asset_type_cache(&asset), nullptr);
	EXPECT_EQ(TypeEntries(vx_asset_type_cache(&asset)).size(), 1u);
	ASSERT_EQ(asset.globals.caches.size(), 1u);
	EXPECT_EQ(
	    Hits(asset.globals.caches[0], nullptr, nullptr, "g_bar").size(),
	    1u);
	std::vector<std::string> names;
	vx_am_iterator it;
	vx_am_iterator_init(&it, &asset, 0);
	vx_asset_section_data s;
	while (vx_am_iterator_next(&it, &s))
		names.push_back(vx_asset_section_name(s.code));
	EXPECT_EQ(names,
	    (std::vector<std::string>{"Type cache", "Global variable cache"}));
}

TEST_F(AssetFiles, TypesOfADeclarationComeFromTheLoadedCache)
{
	std::string path = Create(store.path());
	vx_asset *lib = vx_asset_monolithic_instance();
	// A copy of the global configuration, so that only the asset path differs from what the
	// library already runs with. The path is a pointer into a local string, which has to live as
	// long as this configuration is in use.
	vx_config config = vx_config_global;
	config.asset_path = path.c_str();
	ASSERT_TRUE(vx_asset_monolithic_init(&config));
	ASSERT_NE(vx_asset_type_cache(lib), nullptr);
	vx_dwarf_die *decl =
	    Find(p.Unit("a.c")->die.first, "Foo", DW_TAG_structure_type);
	// Builds a DW_AT_type attribute by hand instead of looking for one in the program.
	// DW_FORM_ref_addr means an offset from the start of .debug_info, so the declaration's own
	// offset serves as the value and the type lookup starts from the incomplete struct in a.c.
	vx_dwarf_die_attr slot = {decl->offset, 0};
	vx_dwarf_attribute a = {
	    DW_AT_type, DW_FORM_ref_addr, VX_DWARF_CLASS_REFERENCE};
	vx_dwarf_attr_pair self = {&slot, &a};
	vx_type *t = nullptr;
	ASSERT_TRUE(vx_dwarf_type_get(&t, p.dwarf, &self, nullptr));
	ASSERT_EQ(t->h.kind, VX_TYPE_KIND_TUPLE);
	std::vector<std::string> labels;
	for (uint32_t i = 0; i < t->k.tpl.fields.length; i++)
		labels.push_back(t->k.tpl.fields.field[i].label);
	// The declaration in a.c has no members, so these labels can come only from the definition in
	// b.c.
	EXPECT_EQ(labels, (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_EQ(vx_type_sizeof(t), 24u * 8); // in bits
	if (vxtest::HaveTool("gdb")) {
		std::string ptype;
		vxtest::Run("gdb -nx -batch -ex 'ptype struct Foo' " + p.exe +
		        " 2>/dev/null",
		    &ptype);
		// Each search starts where the previous member was found, so the members must also come in
		// this order. After a miss the position is npos, and the searches that follow fail too.
		size_t at = 0;
		for (const char *m : {"int a;", "long b;", "char c[3];"}) {
			size_t found = ptype.find(m, at);
			EXPECT_NE(found, std::string::npos)
			    << m << " in " << ptype;
			at = found;
		}
	}
	// A missing asset file is not an error: nothing is loaded.
	config.asset_path = "/nonexistent/asset.vxa";
	EXPECT_TRUE(vx_asset_monolithic_init(&config));
	EXPECT_EQ(vx_asset_type_cache(lib), nullptr);
	// Ends without an asset path, so the library-wide instance is not left configured with a file
	// from this test's temporary directory.
	config.asset_path = nullptr;
	EXPECT_TRUE(vx_asset_monolithic_init(&config));
}

// Damaged or foreign files are refused, and loading goes on with the next
// candidate; none is read past its end.
TEST_F(AssetFiles, DamagedFilesAreRefused)
{
	std::string good_path = Create(store.path());
	std::vector<uint8_t> good = Bytes(good_path);
	const size_t s1 = VX_ASSET_HEADER_SIZE;
	struct Case {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> damage;
		const char *message; // expected in the log
		uint64_t loaded;     // sections taken
		bool load;           // vx_asset_load's answer
	};
	// Offsets are relative to the first section header at s1, whose data starts at s1 + 20. In the
	// wrapping case the length is 2^64 - 11, so s1 + 20 + length comes out as s1 + 9, which looks
	// as if it were inside the file. A file that is merely skipped answers true; an unknown
	// section, a wrong version or a cache that fails to initialise answers false.
	const Case cases[] = {
	    {"three bytes", [](auto &v) { v.resize(3); },
	        "has incomplete header", 0, true},
	    {"header cut short", [](auto &v) { v.resize(4155); },
	        "has incomplete header", 0, true},
	    {"wrong magic", [](auto &v) { v[0] = 'X'; },
	        "incorrect magic number", 0, true},
	    {"path without end",
	        [](auto &v) {
		        // The path field starts at byte 60 and takes 4096 bytes, so it ends at 4156.
		        // Filling all of it leaves no NUL, and cutting the file there leaves no later byte
		        // that could end the string.
		        v.resize(4156);
		        memset(&v[60], 'a', 4096);
	        },
	        "exceeded maximum length", 0, true},
	    {"foreign object path",
	        [](auto &v) { memcpy(&v[60], "/bin/true", 10); }, "", 0, true},
	    {"build id length past its field", [](auto &v) { v[51] = 255; },
	        "must be regenerated", 0, true},
	    {"section length wraps",
	        [=](auto &v) { vx_image_put64(&v[s1 + 8], ~uint64_t{0} - 10); },
	        "section past its end", 0, true},
	    {"section past the end",
	        [=](auto &v) { vx_image_put64(&v[s1 + 8], v.size()); },
	        "section past its end", 0, true},
	    {"section header cut", [=](auto &v) { v.resize(s1 + 12); }, "", 0,
	        true},
	    {"second section cut", [](auto &v) { v.resize(v.size() - 1); },
	        "section past its end", 1, true},
	    {"unknown section", [=](auto &v) { vx_image_put32(&v[s1], 8); },
	        "Invalid asset section 8", 0, false},
	    {"type cache version 2",
	        [=](auto &v) { vx_image_put32(&v[s1 + 4], 2); },
	        "Invalid type cache version 2", 0, false},
	    {"two type caches",
	        [=](auto &v) {
		        // Steps over the first section by its recorded length to reach the code of the
		        // second and turn it into another type cache. The first one has been taken by
		        // then, hence loaded is 1.
		        vx_image_put32(
		            &v[s1 + 20 + vx_image_u64(&v[s1 + 8])], 1);
	        },
	        "Multiple asset sections with same code 1", 1, true},
	    {"type cache refused",
	        [=](auto &v) { vx_image_put32(&v[s1 + 20 + 8], 0x7fffffff); },
	        "Failed to initialize type cache", 0, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> bytes = good;
		c.damage(bytes);
		store.WriteBytes("damaged.vxa", bytes);
		// Each case gets its own asset and log capture, so sections taken or messages logged for
		// one damaged file cannot satisfy the checks of the next.
		vx_asset a;
		vx_asset_init(&a);
		vxtest::LogCapture log;
		EXPECT_EQ(LoadPath(store.File("damaged.vxa"), &a), c.load);
		EXPECT_EQ(a.loaded, c.loaded);
		EXPECT_TRUE(log.Contains(c.message)) << log.text();
		vx_asset_close(&a);
	}
}

TEST_F(AssetFiles, ModifiedObjectWithoutBuildIdIsRefusedOrCleared)
{
	ASSERT_EQ(p.bf->build.length, 0);
	std::string path = Create(store.path());
	// The program is closed, touched and opened again so that p.bf carries the new time, while the
	// asset file still records the old one.
	p.Close();
	SetMtime(p.exe, 1000000);
	p.Open();
	vxtest::LogCapture log;
	ASSERT_TRUE(LoadPath(path));
	EXPECT_TRUE(asset.files.empty());
	EXPECT_TRUE(log.Contains("Its asset file")) << log.text();
	// Read-write: cleared back to a bare header describing the object now.
	vx_asset_key key;
	vx_asset_key_init(&key);
	vx_asset_key_bf_set(&key, p.bf);
	vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
	vx_asset_key_manual_path_set(&key, path.c_str());
	ASSERT_TRUE(vx_asset_load(&asset, 0, &key));
	vx_asset_key_destroy(&key);
	ASSERT_EQ(asset.files.size(), 1u);
	EXPECT_EQ(asset.loaded, 0u);
	vx_asset_close(&asset);
	std::vector<uint8_t> bytes = Bytes(path);
	ASSERT_EQ(bytes.size(), VX_ASSET_HEADER_SIZE);
	// Byte 12 of the header holds the object's modification time in nanoseconds: 1000000 seconds
	// become 10^15. It shows that the header was rewritten for the object as it is now, not just
	// cut off after the old one.
	EXPECT_EQ(vx_image_u64(&bytes[12]), 1000000ull * 1000000000ull);
	// The asset was closed above to read the file, so it is set up again, both for this load and
	// for the fixture's destructor, which closes it once more. The read-only load that failed
	// before now succeeds because the recorded time agrees.
	vx_asset_init(&asset);
	ASSERT_TRUE(LoadPath(path));
	EXPECT_EQ(asset.files.size(), 1u);
}

TEST(AssetBuildId, BuildIdentifiersDecideOverModificationTimes)
{
	TwoUnits p("-Wl,--build-id=sha1");
	ASSERT_GT(p.bf->build.length, 0);
	vxtest::TempDir store;
	vx_asset rw;
	vx_asset_init(&rw);
	vx_asset_key key;
	vx_asset_key_init(&key);
	vx_asset_key_bf_set(&key, p.bf);
	vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
	vx_asset_key_manual_dir_set(&key, store.path().c_str());
	vx_asset_key_suffix_add(&key, "vxa");
	ASSERT_TRUE(vx_asset_load(&rw, 0, &key));
	vx_asset_key_destroy(&key);
	ASSERT_EQ(rw.files.size(), 1u);
	// Named by the build identifier, the first file-name kind.
	char hex[64];
	// A SHA-1 identifier has 20 bytes, so its text takes 40 digits and a NUL, which fits the 64
	// characters.
	vx_bf_build_id_print(hex, &p.bf->build);
	std::string path = rw.files[0]->path;
	EXPECT_EQ(path, store.path() + "/" + hex + ".vxa");
	// No section is added and vx_asset_file_write is never called, yet the file is loaded again
	// below. Loading in read-write mode must therefore have left a complete header on disk by
	// itself.
	vx_asset_close(&rw);
	p.Close();
	SetMtime(p.exe, 1000000);
	p.Open();
	vx_asset ro;
	vx_asset_init(&ro);
	vx_asset_key_init(&key);
	vx_asset_key_manual_path_set(&key, path.c_str());
	ASSERT_TRUE(vx_asset_load(&ro, 0, &key));
	vx_asset_key_destroy(&key);
	// The same change of time that gets a file refused when there is no build identifier is of no
	// account here, since the identifiers still agree.
	EXPECT_EQ(ro.files.size(), 1u);
	vx_asset_close(&ro);
}

TEST_F(AssetFiles, LoadedSectionsStayValidWhileTheFileGrowsAndCannotBeRemoved)
{
	vx_asset_key key;
	vx_asset_key_init(&key);
	vx_asset_key_bf_set(&key, p.bf);
	vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
	vx_asset_key_manual_path_set(&key, store.File("grow.vxa").c_str());
	ASSERT_TRUE(vx_asset_load(&asset, 0, &key));
	vx_asset_key_destroy(&key);
	vx_asset_file *f = asset.files[0];
	vx_asset_section_context tc = {
	    VX_ASSET_SECTION_TYPE_CACHE, 1, Size, Write, &types};
	ASSERT_TRUE(vx_asset_file_section_add(f, &tc));
	ASSERT_TRUE(vx_asset_file_write(f));
	vx_am_file_iterator it;
	vx_am_file_iterator_init(&it, f, 0);
	vx_asset_section_data s;
	ASSERT_TRUE(vx_am_file_iterator_next(&it, &s));
	vx_tc *cache = &asset.type_cache;
	ASSERT_TRUE(vx_tc_init(cache, &asset, s.data, s.length));
	// The cache is set up directly on the section's bytes, not by loading a finished file, so the
	// test itself marks it as loaded, in both the asset and the file. Bit 1 stands for the type
	// cache.
	asset.loaded |= 1;
	f->loaded |= 1;
	// Growing the file maps it anew; the cache's bytes stay where they were.
	vx_asset_section_context gv = {
	    VX_ASSET_SECTION_GV_CACHE, 1, Size, Write, &globals};
	ASSERT_TRUE(vx_asset_file_section_add(f, &gv));
	ASSERT_TRUE(vx_asset_file_write(f));
	EXPECT_EQ(TypeEntries(cache).size(), 1u);
	// A section a cache points into is not removed; another one is.
	vx_am_file_iterator_init(&it, f, 0);
	ASSERT_TRUE(vx_am_file_iterator_next(&it, &s));
	EXPECT_FALSE(vx_asset_file_section_remove(&it));
	// The refused removal left the iterator where it was, so this step reaches the second section
	// and does not skip it.
	ASSERT_TRUE(vx_am_file_iterator_next(&it, &s));
	EXPECT_EQ(s.code, 2u);
	EXPECT_TRUE(vx_asset_file_section_remove(&it));
	EXPECT_FALSE(vx_am_file_iterator_next(&it, &s));
	// Removing the second section takes its 20-byte header and its data off the file, which leaves
	// the header and the first section. The cache is read once more afterwards because the file
	// has changed under it again.
	EXPECT_EQ(Bytes(store.File("grow.vxa")).size(),
	    VX_ASSET_HEADER_SIZE + 20 + types.size());
	EXPECT_EQ(TypeEntries(cache).size(), 1u);
}

TEST_F(AssetFiles, GlobalQueriesOverEveryCache)
{
	ASSERT_TRUE(LoadPath(Create(store.path())));
	struct Case {
		const char *what;
		vx_gv_query query;
		size_t hits;
	};
	const Case cases[] = {
	    {"every object", {"counter", nullptr, nullptr, 0}, 2},
	    {"every object, run-time loading allowed",
	        {"g_foo", nullptr, nullptr, VX_GV_QUERY_RUNTIME}, 1},
	    {"the loaded object", {"g_bar", p.bf->path, nullptr, 0}, 1},
	    {"an object not loaded", {"g_bar", "/usr/lib/other.so", nullptr, 0},
	        0},
	    {"an object not mapped",
	        {"g_bar", "/usr/lib/other.so", nullptr, VX_GV_QUERY_RUNTIME},
	        0},
	    {"no such symbol",
	        {"nothing", nullptr, nullptr, VX_GV_QUERY_RUNTIME}, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		vx_asset_gv_iterator it;
		ASSERT_TRUE(vx_asset_gv_iterator_init(&it, &asset, &c.query));
		vx_gvc_iterator_entry e;
		size_t n = 0;
		vx_asset_gv_iterator_result r;
		while ((r = vx_asset_gv_iterator_next(&it, &e)) ==
		    VX_ASSET_GV_ITERATOR_OK) {
			EXPECT_STREQ(e.symbol, c.query.symbol);
			EXPECT_NE(e.die, nullptr);
			n++;
		}
		// The loop stops at anything but OK, so the last result is checked to tell a query that
		// ran to its end from one that broke off with an error. The queries with no hits must end
		// this way too.
		EXPECT_EQ(r, VX_ASSET_GV_ITERATOR_DONE);
		EXPECT_EQ(n, c.hits);
		vx_asset_gv_iterator_deinit(&it);
	}
}

TEST(AssetKey, ReadWriteNeedsAnObjectAndPathsAreBounded)
{
	vxtest::InitLibrary();
	vx_asset a;
	vx_asset_init(&a);
	vx_asset_key key;
	vx_asset_key_init(&key);
	vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
	// The key asks for read-write mode but names no object, so there is nothing a new header could
	// describe and the load has to fail.
	EXPECT_FALSE(vx_asset_load(&a, 0, &key));
	// The limit of 4096 bytes includes the terminator: 4096 characters need 4097 bytes and are
	// refused, while the same string less one character needs exactly 4096 and is accepted.
	std::string long_path(4096, 'a');
	EXPECT_FALSE(vx_asset_key_manual_path_set(&key, long_path.c_str()));
	EXPECT_FALSE(vx_asset_key_manual_dir_set(&key, long_path.c_str()));
	EXPECT_TRUE(
	    vx_asset_key_manual_path_set(&key, long_path.substr(1).c_str()));
	vx_asset_key_destroy(&key);
	vx_asset_close(&a);
	EXPECT_STREQ(vx_asset_section_name(4), "Unknown");
}

} // namespace
