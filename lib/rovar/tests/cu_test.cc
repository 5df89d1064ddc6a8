// Units and address lookups: PC to function against nm, .debug_aranges,
// range lists, DWARF 5 units in a mixed object, type-unit signatures.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fixture.h"
#include "rovar/bf.h"
#include "rovar/dwarf/dwarf.h"
#include "rovar/dwarf/frame.h"
#include "rovar/dwarf/types.h"

namespace {

// Both functions are external and noinline, so each keeps a symbol and code of its own at -O2, and
// a PC inside alpha cannot turn out to belong to an inlined copy in beta.
const char *kUnitA = R"(
int __attribute__((noinline)) alpha(int x) { return x * 3; }
int __attribute__((noinline)) beta(int x) { return alpha(x) + 1; }
)";
// gamma_ is static, so nm marks it with a lowercase t, while main gets an uppercase T. The call to
// beta crosses into the other unit, which ties the two objects together at link time.
const char *kUnitB = R"(
int beta(int);
static int __attribute__((noinline)) gamma_(int x) { return beta(x) - 2; }
int main(int argc, char **argv) { (void)argv; return gamma_(argc); }
)";

// Maps each symbol name to its address and size as nm prints them, giving the tests a reference
// that does not depend on the library's own reading of the DWARF. With duplicate names the last
// line wins.
std::map<std::string, std::pair<uint64_t, uint64_t>>
NmFunctions(const std::string &path)
{
	std::string out;
	// A gtest ASSERT needs a function returning void, so a failed run is only recorded here and
	// the caller goes on with whatever was parsed.
	EXPECT_TRUE(vxtest::Run("nm -S --defined-only " + path, &out));
	std::map<std::string, std::pair<uint64_t, uint64_t>> fns;
	for (const std::string &line : vxtest::Lines(out)) {
		auto f = vxtest::Fields(line);
		// With -S a line reads address, size, type, name. A symbol without a size yields three
		// fields and is dropped, as are data symbols. Both numbers are hexadecimal without a
		// prefix.
		if (f.size() == 4 && (f[2] == "T" || f[2] == "t"))
			fns[f[3]] = {std::stoull(f[0], nullptr, 16),
			    std::stoull(f[1], nullptr, 16)};
	}
	return fns;
}

class Units : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		vxtest::InitLibrary();
	}
	// Compiles the two units with separate flags, so that one program can mix DWARF versions, and
	// returns the path of the linked program. a.o is linked first; the DWARF 5 test counts on that
	// when it expects the refused unit at offset 0.
	std::string
	Build(const std::string &flags_a, const std::string &flags_b)
	{
		dir.Write("a.c", kUnitA);
		dir.Write("b.c", kUnitB);
		std::string out;
		EXPECT_TRUE(vxtest::Run("cd " + dir.path() + " && gcc -c " +
		        flags_a + " a.c && gcc -c " + flags_b +
		        " b.c && gcc -o prog a.o b.o 2>&1",
		    &out))
		    << out;
		return dir.File("prog");
	}
	// gtest constructs a new fixture for every test, so the fixed file names written here do not
	// collide between tests.
	vxtest::TempDir dir;
};

TEST_F(Units, PcFindsTheFunctionNmNames)
{
	std::string exe = Build("-g -gdwarf-4 -O2", "-g -gdwarf-4 -O2");
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	auto fns = NmFunctions(exe);
	int found = 0;
	for (const char *name : {"alpha", "beta", "gamma_", "main"}) {
		SCOPED_TRACE(name);
		ASSERT_TRUE(fns.count(name));
		auto [addr, size] = fns[name];
		// The end of a function is exclusive, so its last byte is addr + size - 1: a function at
		// 0x1130 of size 4 is probed at 0x1130 and 0x1133. An off-by-one in the range comparison
		// would show at one of these two.
		for (uint64_t pc : {addr, addr + size - 1}) {
			vx_dwarf_die *die = nullptr;
			vx_dwarf_cu *cu = vx_dwarf_cu_pc(dwarf, pc, &die);
			ASSERT_NE(cu, nullptr);
			EXPECT_STREQ(vx_dwarf_die_name(die), name);
			EXPECT_STREQ(cu->name,
			    (std::string(name) == "alpha" ||
			        std::string(name) == "beta")
			        ? "a.c"
			        : "b.c");
			// The aranges index names the same unit.
			vx_dwarf_aranges *ar =
			    vx_dwarf_aranges_resolve_pc(dwarf, pc);
			ASSERT_NE(ar, nullptr);
			EXPECT_EQ(ar->die_offset, cu->start);
			// Name and offset are compared first, since the unit is given up here and the next
			// probe has to look it up again.
			vx_dwarf_cu_destroy(cu, dwarf);
			found++;
		}
	}
	// Four functions, probed at two addresses each.
	EXPECT_EQ(found, 8);
	vx_dwarf_die *die = nullptr;
	// 0x10 lies below all of the program's code, so both lookups must report a miss instead of the
	// nearest unit.
	EXPECT_EQ(vx_dwarf_cu_pc(dwarf, 0x10, &die), nullptr);
	EXPECT_EQ(vx_dwarf_aranges_resolve_pc(dwarf, 0x10), nullptr);
	EXPECT_EQ(dwarf->aranges.state, VX_DWARF_DEBUG_STATE_COMPLETED);
	vx_bf_close(bf);
}

// Loaded at a bias, a unit whose code lies in several ranges (its main was
// placed in .text.startup) has a relocated low PC but no range of its own: it is
// searched like any unit without a range.
TEST_F(Units, PcFindsFunctionsOfAUnitWithRangesAtALoadBias)
{
	std::string exe = Build("-g -gdwarf-4 -O2", "-g -gdwarf-4 -O2");
	std::string info;
	ASSERT_TRUE(vxtest::Run("readelf --debug-dump=info " + exe, &info));
	// Guards the premise: if the compiler gave no unit a range list, the lookups below could pass
	// without touching the case under test.
	ASSERT_NE(info.find("DW_AT_ranges"), std::string::npos);
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	const uint64_t bias = 0x7f0000000000;
	// The bias is set before the first lookup, so units are loaded with it already in force.
	dwarf->relocate = bias;
	auto fns = NmFunctions(exe);
	for (const char *name : {"main", "gamma_", "alpha"}) {
		SCOPED_TRACE(name);
		vx_dwarf_die *die = nullptr;
		// nm gives link-time addresses, so the bias is added to form a run-time PC: 0x1040 becomes
		// 0x7f0000001040.
		vx_dwarf_cu *cu =
		    vx_dwarf_cu_pc(dwarf, bias + fns[name].first, &die);
		ASSERT_NE(cu, nullptr);
		EXPECT_STREQ(vx_dwarf_die_name(die), name);
		vx_dwarf_cu_destroy(cu, dwarf);
	}
	vx_dwarf_die *die = nullptr;
	// With a bias in force, the bare link-time address of main no longer lies in any unit.
	EXPECT_EQ(vx_dwarf_cu_pc(dwarf, fns["main"].first, &die), nullptr);
	vx_bf_close(bf);
}

TEST_F(Units, DwarfFiveUnitIsRefusedAloneInAMixedObject)
{
	std::string exe = Build("-g -gdwarf-5 -O1", "-g -gdwarf-4 -O1");
	// Capture starts before the object is opened, so a message from the opening or from any later
	// walk is counted.
	vxtest::LogCapture log;
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	std::vector<std::string> names;
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
		names.push_back(cu->name);
	vx_dwarf_cu_iterator_close(&it);
	// The refused unit is skipped and does not end the walk: a.c comes first in the link, yet b.c
	// is still reached.
	EXPECT_EQ(names, std::vector<std::string>{"b.c"});
	// Lookups into the version 4 unit still work.
	auto fns = NmFunctions(exe);
	vx_dwarf_die *die = nullptr;
	vx_dwarf_cu *cu = vx_dwarf_cu_pc(dwarf, fns["main"].first, &die);
	ASSERT_NE(cu, nullptr);
	EXPECT_STREQ(vx_dwarf_die_name(die), "main");
	vx_dwarf_cu_destroy(cu, dwarf);
	// Every walk met the refused unit again; it is reported once, with
	// the object's name.
	const std::string said = "CU found with unsupported DWARF version: 5 "
	                         "(unit at 0 in " +
	    std::string(bf->path) + ")";
	size_t count = 0;
	// Each search resumes one character past the previous match, so every occurrence in the log is
	// counted.
	for (size_t at = log.text().find("unsupported DWARF version");
	     at != std::string::npos;
	     at = log.text().find("unsupported DWARF version", at + 1))
		count++;
	EXPECT_EQ(count, 1u) << log.text();
	EXPECT_TRUE(log.Contains(said)) << log.text();
	vx_bf_close(bf);
}

TEST_F(Units, IteratorFilterAndOffsets)
{
	std::string exe = Build("-g -gdwarf-4", "-g -gdwarf-4");
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_array_cu patterns;
	ASSERT_TRUE(vx_array_cu_create(&patterns, 2));
	ASSERT_TRUE(vx_array_cu_append(&patterns, "b.c"));
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, vx_ac_cu_filter, patterns, 0);
	vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it);
	ASSERT_NE(cu, nullptr);
	EXPECT_STREQ(cu->name, "b.c");
	// A DIE offset inside the unit finds the unit and the DIE.
	vx_dwarf_die *main_die = nullptr;
	// Starts at the first child of the unit's root DIE and follows linkage from sibling to
	// sibling, so only top-level DIEs are seen.
	for (vx_dwarf_die *d = cu->die.first->children.first; d != nullptr;
	     d = d->linkage)
		if (d->name && strcmp(d->name, "main") == 0)
			main_die = d;
	ASSERT_NE(main_die, nullptr);
	vx_dwarf_die *found = nullptr;
	// Pointers are compared, not names: the lookup must hand back the unit the iterator already
	// loaded, not a second copy. That is why the result is not destroyed separately.
	EXPECT_EQ(vx_dwarf_cu_offset(dwarf, main_die->offset, &found), cu);
	EXPECT_EQ(found, main_die);
	EXPECT_EQ(vx_dwarf_cu_iterator_next(&it), nullptr);
	vx_dwarf_cu_iterator_close(&it);
	// The iterator was given this list for its filter, so the list is released only after the
	// iterator is closed.
	vx_array_cu_destroy(patterns);

	// A pattern with a directory has to match the whole path, so /src/a.c rejects /src/xa.c. A
	// bare a.c is expected to match as a plain suffix, which lets /src/xa.c through as well.
	struct {
		const char *pattern, *name;
		bool pass;
	} cases[] = {{"/src/a.c", "/src/a.c", true},
	    {"/src/a.c", "/src/xa.c", false}, {"a.c", "/src/a.c", true},
	    {"a.c", "/src/xa.c", true}, {"b.c", "/src/a.c", false}};
	for (const auto &c : cases) {
		vx_array_cu list;
		ASSERT_TRUE(vx_array_cu_create(&list, 1));
		vx_array_cu_append(&list, c.pattern);
		EXPECT_EQ(vx_ac_cu_filter(c.name, list), c.pass)
		    << c.pattern << " " << c.name;
		vx_array_cu_destroy(list);
	}
	EXPECT_TRUE(vx_ac_cu_filter("anything", nullptr));
	vx_bf_close(bf);
}

TEST_F(Units, RangeListsCoverSplitFunctions)
{
	// Hot/cold splitting gives the unit a range list.
	dir.Write("s.c",
	    "#include <stdlib.h>\n"
	    "int __attribute__((noinline)) check(int x) { if "
	    "(__builtin_expect(x > 1000, 0)) abort(); return x; }\n"
	    "int main(int c, char **v) { (void)v; return check(c); }\n");
	ASSERT_TRUE(vxtest::Run("cd " + dir.path() +
	    " && gcc -g -gdwarf-4 -O2 -freorder-blocks-and-partition -o s "
	    "s.c"));
	std::string exe = dir.File("s");
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_dwarf_cu *cu = vx_dwarf_cu_create(dwarf, 0, 1);
	ASSERT_NE(cu, nullptr);
	vx_dwarf_die_attr *v;
	const vx_dwarf_attribute *a;
	ASSERT_TRUE(vx_dwarf_die_attr_get(cu->die.first, DW_AT_ranges, &v, &a));
	auto fns = NmFunctions(exe);
	// Whether check.cold exists depends on the compiler's choice to split, so symbols absent from
	// nm's output are skipped.
	for (const char *name : {"main", "check", "check.cold"}) {
		if (!fns.count(name))
			continue;
		SCOPED_TRACE(name);
		// The attribute's value selects the list within .debug_ranges, and the unit's low PC is
		// the base its entries are added to.
		EXPECT_TRUE(vx_dwarf_ranges(
		    fns[name].first, dwarf, cu->low_pc, v->value));
	}
	EXPECT_FALSE(vx_dwarf_ranges(1, dwarf, cu->low_pc, v->value));
	vx_dwarf_cu_destroy(cu, dwarf);
	vx_bf_close(bf);
}

// A method split into hot and cold parts names its code by a range list,
// and a function of a namespace sits below the namespace's DIE: each is
// found from the first and last byte of every part, through
// .debug_aranges and through the search of the units alike, and named
// with its namespaces and class.
TEST_F(Units, SplitAndNestedFunctionsAreFoundByEveryRoute)
{
	dir.Write("s.cc",
	    "#include <stdlib.h>\n"
	    "namespace outer {\n"
	    "struct Holder { static int check(int x); };\n"
	    "int __attribute__((noinline)) Holder::check(int x) {\n"
	    "  if (__builtin_expect(x > 1000, 0)) abort(); return x; }\n"
	    "int __attribute__((noinline)) twice(int x) { return 2 * x; }\n"
	    "}\n"
	    "int main(int c, char **) {\n"
	    "  return outer::Holder::check(c) + outer::twice(c); }\n");
	std::string log;
	ASSERT_TRUE(vxtest::Run("cd " + dir.path() +
	        " && g++ -g -gdwarf-4 -O2 -freorder-blocks-and-partition -o s "
	        "s.cc 2>&1",
	    &log))
	    << log;
	const std::string exe = dir.File("s");
	auto fns = NmFunctions(exe);
	const std::pair<const char *, const char *> parts[] = {
	    {"_ZN5outer6Holder5checkEi", "outer::Holder::check"},
	    {"_ZN5outer6Holder5checkEi.cold", "outer::Holder::check"},
	    {"_ZN5outer5twiceEi", "outer::twice"},
	    {"main", "main"},
	};
	// The object is reopened for each route, so units loaded by the first cannot answer for the
	// second.
	for (unsigned long route :
	    {0ul, (unsigned long)VX_DWARF_RESOLVE_ARANGES}) {
		SCOPED_TRACE(route);
		vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
		vx_dwarf *dwarf = vx_bf_dwarf(bf);
		ASSERT_NE(dwarf, nullptr);
		for (const auto &[symbol, name] : parts) {
			SCOPED_TRACE(symbol);
			ASSERT_TRUE(fns.count(symbol));
			auto [addr, size] = fns[symbol];
			for (uint64_t pc : {addr, addr + size - 1}) {
				vx_dwarf_cu *cu = nullptr;
				vx_dwarf_die *die = nullptr;
				ASSERT_TRUE(vx_dwarf_frame_die(
				    dwarf, pc, route, &cu, &die, nullptr));
				ASSERT_NE(die, nullptr);
				EXPECT_STREQ(
				    vx_dwarf_die_qualified_name(die), name);
				std::vector<std::pair<uint64_t, uint64_t>>
				    ranges;
				ASSERT_TRUE(vx_dwarf_die_pc_ranges(
				    die, cu->low_pc, &ranges));
				// The DIE must list both parts whichever of them the PC fell in, hence two ranges
				// for the hot symbol and for the cold one.
				if (std::string(symbol).find("check") !=
				    std::string::npos)
					EXPECT_EQ(ranges.size(), 2u);
				// Only a unit found by searching is destroyed by the caller; one found through
				// .debug_aranges is left alone, so the condition must stay tied to the route.
				if (route == 0)
					vx_dwarf_cu_destroy(cu, dwarf);
			}
		}
		vx_bf_close(bf);
	}
}

TEST_F(Units, TypeUnitSignaturesFindTheTypeAtItsOffset)
{
	std::string exe = vxtest::Compile(dir, "t.cc",
	    "namespace n { struct Bar { int a; long b; }; }\n"
	    "n::Bar global_bar;\nint main() { return global_bar.a; }\n",
	    "t", "-g -gdwarf-4 -fdebug-types-section");
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	std::string out;
	ASSERT_TRUE(vxtest::Run("readelf --debug-dump=info " + exe +
	        " | awk '/Signature:/{print $2}'",
	    &out));
	auto sigs = vxtest::Lines(out);
	ASSERT_FALSE(sigs.empty());
	bool saw_bar = false;
	for (const std::string &s : sigs) {
		vx_dwarf_sig8 *sig =
		    vx_dwarf_sig8_get(dwarf, std::stoull(s, nullptr, 16));
		ASSERT_NE(sig, nullptr) << s;
		// The type lies at type_offset from the unit start, not at the root's
		// first child (a namespace here).
		uint64_t unit_off = static_cast<uint64_t>(
		    sig->start - dwarf->debug_types.start);
		vx_dwarf_die *type =
		    vx_dwarf_die_find(sig->die, unit_off + sig->type_offset);
		ASSERT_NE(type, nullptr);
		if (type->name && strcmp(type->name, "Bar") == 0) {
			saw_bar = true;
			EXPECT_EQ(type->tag, DW_TAG_structure_type);
			EXPECT_EQ(
			    sig->die->children.first->tag, DW_TAG_namespace);
		}
	}
	EXPECT_TRUE(saw_bar);
	EXPECT_EQ(vx_dwarf_sig8_get(dwarf, 0x1234), nullptr);

	// The variable's type, named by signature, is the structure.
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it);
	ASSERT_NE(cu, nullptr);
	vx_dwarf_die *var = nullptr;
	for (vx_dwarf_die *d = cu->die.first->children.first; d != nullptr;
	     d = d->linkage)
		if (d->tag == DW_TAG_variable && d->name &&
		    strcmp(d->name, "global_bar") == 0)
			var = d;
	ASSERT_NE(var, nullptr);
	// Confirms that the reference really goes through a signature; with another form the checks
	// below would not exercise that path.
	ASSERT_EQ(var->type.attribute->form, DW_FORM_ref_sig8);
	vx_type *t = vx_dwarf_die_type_get(var);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->h.kind, VX_TYPE_KIND_TUPLE);
	EXPECT_STREQ(vx_type_pp(t, VX_TYPE_LANG_CPP), "struct(Bar)");
	ASSERT_EQ(t->k.tpl.fields.length, 2u);
	EXPECT_STREQ(
	    vx_type_pp(t->k.tpl.fields.field[1].type, VX_TYPE_LANG_CPP),
	    "long int");
	// The size is in bits: 32 for the int, 32 of padding to align the long, and 64 for the long.
	EXPECT_EQ(vx_type_sizeof(t), 128u);
	vx_dwarf_cu_iterator_close(&it);
	vx_bf_close(bf);
}

} // namespace

namespace {

// A base-address entry holds a link-time address; the object's load bias
// applies to it as to every other address.
TEST(RangeList, BaseAddressEntriesAreRelocated)
{
	vxtest::InitLibrary();
	// An all-ones first word makes the pair a base selection, here 0x1000. The next pair is
	// relative to it and covers 0x1010 up to 0x1020, and two zeros end the list.
	std::vector<uint64_t> words = {~uint64_t{0}, 0x1000, 0x10, 0x20, 0, 0};
	vx_dwarf dwarf;
	dwarf.class_ = VX_DWARF_DEBUG_CLASS_64;
	dwarf.relocate = 0x7f0000000000;
	auto *p = reinterpret_cast<const uint8_t *>(words.data());
	// The section points straight into the vector, which must stay alive and unresized while
	// ranges are read.
	dwarf.debug_ranges = {
	    p, p, p + words.size() * 8, p + words.size() * 8, 0, 0};
	EXPECT_TRUE(vx_dwarf_ranges(0x7f0000001010, &dwarf, 0x7f0000000000, 0));
	EXPECT_FALSE(vx_dwarf_ranges(0x1010, &dwarf, 0x7f0000000000, 0));
	// With the bias added, 0x7f0000001020 is the end of the range, and the end is exclusive.
	EXPECT_FALSE(
	    vx_dwarf_ranges(0x7f0000001020, &dwarf, 0x7f0000000000, 0));
	// The bytes belong to the vector, so the section is emptied before dwarf goes out of scope.
	dwarf.debug_ranges = {};
}

} // namespace
