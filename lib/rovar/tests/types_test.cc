// Types and variables of programs built here: shapes against gdb's ptype,
// texts of the type printer, and values read from an in-memory target
// holding the program's data as gdb sees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "fake_target.h"
#include "fixture.h"
#include "missing_tool.h"
#include "rovar/bf.h"
#include "rovar/dwarf/types.h"

namespace {

const char *kSource = R"(
#include <stddef.h>
struct point { int x, y; unsigned flag : 3; unsigned wide : 12; union { long l; double d; } u; };
typedef struct point point_t;
typedef const volatile int cvint;
typedef cvint cvint2;
enum colour { RED, GREEN = 5, BLUE };
struct { int anon_member; } g_anon = { 11 };
point_t g_point = { 1, -2, 5, 0xabc, { 77 } };
int g_matrix[3][4] = { {0, 1, 2, 3}, {10, 11, 12, 13}, {20, 21, 22, 23} };
enum colour g_colour = GREEN;
enum colour g_unmatched = (enum colour)3;
char g_name[16] = "hello, world";
const char g_long[24] = "abcdefghijklmnopqrst";
const int *g_cptr = &g_matrix[1][1];
void *g_void = 0;
size_t g_size = 4096;
cvint2 g_cv = 9;
double g_double = 2.5;
int (*g_fn)(int) = 0;
int main(void) { return g_point.x + g_cv + (int)g_size + g_anon.anon_member; }
)";

const char *kCxxSource = R"(
namespace n {
struct Base { int b1 = 3; int b2 = 4; };
struct Other { long o = 6; };
struct Derived : Base, Other { int d = 5; static int shared; };
int Derived::shared = 8;
}
n::Derived g_derived;
int main() { return g_derived.d + n::Derived::shared; }
)";

struct Program {
	vxtest::TempDir dir;
	std::string exe;
	vx_bf *bf = nullptr;
	vx_dwarf *dwarf = nullptr;
	vxtest::FakeTarget target;
	std::vector<vx_dwarf_cu *> units;

	explicit Program(const char *source, bool cxx)
	    : Program(cxx ? "p.cc" : "p.c", source, "-g -gdwarf-4 -O0 -no-pie")
	{
	}
	// A program of the file `name` (C, C++ or assembly) built with
	// `flags`.
	Program(const char *name, const std::string &source,
	    const std::string &flags)
	{
		vxtest::InitLibrary();
		exe = vxtest::Compile(dir, name, source, "p", flags);
		bf = vx_bf_open(exe.c_str(), 0, 0);
		dwarf = vx_bf_dwarf(bf);
		// The fake target holds the initialised data exactly where the
		// program would have it.
		for (const char *name : {".data", ".rodata"}) {
			vx_bf_section *s = vx_bf_section_find(bf, name, 0);
			if (s == nullptr)
				continue;
			size_t size = 0;
			const uint8_t *p =
			    vx_bf_section_read(bf, s, &size, nullptr);
			struct vx_bf_section_stat st;
			vx_bf_section_stat(s, &st);
			target.Map(st.addr, std::vector<uint8_t>(p, p + size));
		}
		vx_dwarf_cu_iterator it;
		vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 1);
		while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
			units.push_back(cu);
	}
	~Program()
	{
		for (vx_dwarf_cu *cu : units)
			vx_dwarf_cu_destroy(cu, dwarf);
		vx_bf_close(bf);
	}

	vx_dwarf_die *
	Find(vx_dwarf_die *d, const char *name, uint64_t tag)
	{
		for (; d != nullptr; d = d->linkage) {
			if (d->tag == tag && d->name != nullptr &&
			    strcmp(d->name, name) == 0)
				return d;
			if (vx_dwarf_die *c =
			        Find(d->children.first, name, tag))
				return c;
		}
		return nullptr;
	}
	vx_dwarf_die *
	Die(const char *name, uint64_t tag)
	{
		for (vx_dwarf_cu *cu : units)
			if (vx_dwarf_die *d = Find(cu->die.first, name, tag))
				return d;
		return nullptr;
	}
	vx_type *
	Type(const char *name, uint64_t tag)
	{
		vx_dwarf_die *d = Die(name, tag);
		if (d == nullptr)
			return nullptr;
		vx_type *t = nullptr;
		vx_dwarf_attr_pair self = {nullptr, nullptr};
		// Build through a variable-less path: the type of the DIE itself.
		vx_dwarf_die_attr slot = {d->offset, 0};
		vx_dwarf_attribute a = {
		    DW_AT_type, DW_FORM_ref_addr, VX_DWARF_CLASS_REFERENCE};
		self = {&slot, &a};
		EXPECT_TRUE(vx_dwarf_type_get(&t, dwarf, &self, nullptr));
		return t;
	}
	// A global variable in the process context of the fake target.
	vx_variable *
	Global(const char *name)
	{
		vx_dwarf_die *d = Die(name, DW_TAG_variable);
		if (d == nullptr)
			return nullptr;
		auto *v =
		    static_cast<vx_variable *>(calloc(1, sizeof(vx_variable)));
		v->name = name;
		v->die = d;
		v->dwarf = dwarf;
		v->type = vx_dwarf_die_type_get(d);
		v->location.flags =
		    d->flags & (VX_DIE_LOCATION | VX_DIE_CONST_VALUE);
		v->location.value = d->location;
		if (d->flags & VX_DIE_DECLARATION_REF)
			; // the declaration carries the type; the definition the location
		v->context.type = VX_VARIABLE_CONTEXT_PROCESS;
		v->context.context = target.process();
		v->c_base = d->cu ? d->cu->low_pc : 0;
		return v;
	}
	std::string
	Gdb(const std::string &expr)
	{
		std::string out;
		vxtest::Run("gdb -nx -batch -ex 'set print pretty off' -ex '" +
		        expr + "' " + exe + " 2>/dev/null",
		    &out);
		return out;
	}
};

bool
HaveGdb()
{
	return vxtest::HaveTool("gdb");
}

TEST(TypePrinter, TextsOfCTypes)
{
	Program p(kSource, false);
	auto text = [&](const char *var) {
		vx_variable *v = p.Global(var);
		EXPECT_NE(v, nullptr) << var;
		std::string s = v ? vx_type_pp(v->type, VX_TYPE_LANG_C) : "";
		vx_variable_destroy(v);
		return s;
	};
	EXPECT_EQ(text("g_cptr"), "pointer(const int)");
	EXPECT_EQ(text("g_void"), "pointer(void)");
	EXPECT_EQ(text("g_size"), "typedef(size_t, long unsigned int)");
	EXPECT_EQ(text("g_matrix"), "array([3][4], int)");
	EXPECT_EQ(text("g_anon"), "struct(<anonymous>)");
	EXPECT_EQ(text("g_colour"), "enum(colour)");
	EXPECT_EQ(text("g_fn"), "pointer(function(int))");
	EXPECT_EQ(text("g_cv"),
	    "typedef(cvint2, typedef(cvint, volatile const int))");
	EXPECT_EQ(text("g_point"), "typedef(point_t, struct(point))");
	// The text is cached: the same object comes back, whatever the language.
	vx_variable *v = p.Global("g_cptr");
	const char *first = vx_type_pp(v->type, VX_TYPE_LANG_C);
	EXPECT_EQ(vx_type_pp(v->type, VX_TYPE_LANG_CPP), first);
	vx_variable_destroy(v);
}

TEST(Types, ShapesMatchGdbPtype)
{
	if (!HaveGdb())
		RVL_MISSING_TOOL("gdb");
	Program p(kSource, false);
	vx_type *point = p.Type("point", DW_TAG_structure_type);
	ASSERT_NE(point, nullptr);
	ASSERT_EQ(point->h.kind, VX_TYPE_KIND_TUPLE);
	std::string ptype = p.Gdb("ptype struct point");
	// gdb lists the members in order: "int x;", "int y;", "unsigned int flag : 3;" ...
	std::vector<std::string> names;
	for (uint32_t i = 0; i < point->k.tpl.fields.length; i++)
		names.push_back(point->k.tpl.fields.field[i].label
		        ? point->k.tpl.fields.field[i].label
		        : "");
	EXPECT_EQ(
	    names, (std::vector<std::string>{"x", "y", "flag", "wide", "u"}));
	size_t at = 0;
	for (const std::string &n :
	    {"x;", "y;", "flag : 3;", "wide : 12;", "} u;"}) {
		size_t found = ptype.find(n, at);
		EXPECT_NE(found, std::string::npos) << n << " in " << ptype;
		at = found;
	}
	std::string sz = p.Gdb("print sizeof(struct point)");
	EXPECT_EQ(vx_type_sizeof(point) / 8,
	    std::stoull(sz.substr(sz.find('=') + 2)));
	// The typedef chain of a const volatile int ends at int, and is cached.
	vx_variable *cv = p.Global("g_cv");
	vx_type *base = vx_type_base(cv->type);
	EXPECT_EQ(base->h.kind, VX_TYPE_KIND_BASE);
	EXPECT_STREQ(base->name, "int");
	EXPECT_EQ(cv->type->base, base);
	vx_variable_destroy(cv);
	// Enumeration labels as gdb prints them.
	vx_type *colour = p.Type("colour", DW_TAG_enumeration_type);
	ASSERT_NE(colour, nullptr);
	EXPECT_NE(p.Gdb("ptype enum colour").find("{RED, GREEN = 5, BLUE}"),
	    std::string::npos);
	ASSERT_EQ(colour->k.en.length, 3u);
	EXPECT_STREQ(colour->k.en.map[2].label, "BLUE");
	EXPECT_EQ(colour->k.en.map[2].value, 6);
	// Array dimensions: outer end 3, block 16; inner end 4, block 16.
	vx_variable *m = p.Global("g_matrix");
	vx_type *arr = vx_type_base(m->type);
	ASSERT_EQ(arr->h.kind, VX_TYPE_KIND_ARRAY);
	EXPECT_EQ(arr->k.arr.end, 3u);
	EXPECT_EQ(arr->k.arr.block, 16u);
	ASSERT_NE(arr->k.arr.dim, nullptr);
	EXPECT_EQ(arr->k.arr.dim->end, 4u);
	EXPECT_EQ(arr->k.arr.dim->block, 16u);
	vx_variable_destroy(m);
}

TEST(Variables, ValuesMatchGdbPrint)
{
	if (!HaveGdb())
		RVL_MISSING_TOOL("gdb");
	Program p(kSource, false);
	// Addresses agree with gdb's.
	for (const char *name : {"g_point", "g_matrix", "g_name"}) {
		vx_variable *v = p.Global(name);
		ASSERT_TRUE(vx_variable_value(v))
		    << name << ": " << vx_error_message(&v->error);
		std::string out =
		    p.Gdb(std::string("print/x (unsigned long)&") + name);
		EXPECT_EQ(v->address,
		    std::stoull(out.substr(out.find('=') + 2), nullptr, 16))
		    << name;
		vx_variable_destroy(v);
	}
	// A structure with a bit field and a union member.
	vx_variable *pt = p.Global("g_point");
	ASSERT_TRUE(vx_variable_value(pt));
	ASSERT_EQ(pt->value.type, VX_VARIABLE_TYPE_TUPLE);
	EXPECT_EQ(vx_variable_member_get(pt, "nope"), nullptr);
	std::map<std::string, int64_t> want = {
	    {"x", 1}, {"y", -2}, {"flag", 5}, {"wide", 0xabc}};
	for (auto &[name, value] : want) {
		vx_variable *m = vx_variable_member_get(pt, name.c_str());
		ASSERT_NE(m, nullptr) << name;
		ASSERT_TRUE(vx_variable_value(m))
		    << name << ": " << vx_error_message(&m->error);
		int64_t got = m->value.type == VX_VARIABLE_TYPE_LL
		    ? m->value.v.ll
		    : int64_t(m->value.v.ull);
		EXPECT_EQ(got, value) << name;
		std::string out = p.Gdb("print g_point." + name);
		EXPECT_EQ(std::to_string(value),
		    out.substr(
		        out.find('=') + 2, out.size() - out.find('=') - 3))
		    << name;
	}
	vx_variable *u = vx_variable_member_get(pt, "u");
	ASSERT_TRUE(vx_variable_value(u));
	vx_variable *l = vx_variable_member_get(u, "l");
	vx_variable *d = vx_variable_member_get(u, "d");
	ASSERT_TRUE(vx_variable_value(l));
	ASSERT_TRUE(vx_variable_value(d));
	EXPECT_EQ(l->value.v.ll, 77);
	EXPECT_EQ(
	    l->address, d->address); // union members share the union's address
	EXPECT_EQ(u->address, l->address);
	vx_variable_destroy(pt);

	// Enumerations: a matched and an unmatched value.
	vx_variable *c = p.Global("g_colour");
	ASSERT_TRUE(vx_variable_value(c));
	const char *label = nullptr;
	EXPECT_EQ(vx_variable_enum(c, &label), 5);
	EXPECT_STREQ(label, "GREEN");
	vx_variable_destroy(c);
	c = p.Global("g_unmatched");
	ASSERT_TRUE(vx_variable_value(c));
	EXPECT_EQ(vx_variable_enum(c, &label), 3);
	EXPECT_EQ(label, nullptr);
	vx_variable_destroy(c);

	// A pointer reads as a reference; dereferencing reads what it points at.
	vx_variable *cp = p.Global("g_cptr");
	ASSERT_TRUE(vx_variable_value(cp));
	EXPECT_EQ(cp->value.type, VX_VARIABLE_TYPE_REFERENCE);
	vx_variable target = {};
	vx_error err = {};
	ASSERT_TRUE(vx_variable_deref(&target, cp, &err));
	ASSERT_TRUE(vx_variable_value(&target))
	    << vx_error_message(&target.error);
	EXPECT_EQ(target.value.v.ll, 11);
	vx_variable second = {};
	ASSERT_TRUE(vx_variable_xderef(&second, cp, 1, &err));
	ASSERT_TRUE(vx_variable_value(&second));
	EXPECT_EQ(second.value.v.ll, 12);
	vx_variable bad = {};
	EXPECT_FALSE(vx_variable_deref(&bad, &target, &err));
	EXPECT_STREQ(err.message, "dereferencing non-reference");
	vx_variable_destroy(cp);

	// Floating point and a typedef'd size.
	vx_variable *dbl = p.Global("g_double");
	ASSERT_TRUE(vx_variable_value(dbl));
	EXPECT_EQ(dbl->value.type, VX_VARIABLE_TYPE_DBL);
	EXPECT_EQ(dbl->value.v.dbl, 2.5);
	vx_variable_destroy(dbl);
	vx_variable *sz = p.Global("g_size");
	ASSERT_TRUE(vx_variable_value(sz));
	EXPECT_EQ(sz->value.v.ull, 4096u);
	vx_variable_destroy(sz);
}

// Target lists: <sys/queue.h> lists laid out in the program's data, walked
// entry by entry; their values are the initialisers', so the order and the
// stops are known without running the program.
const char *kQueueSource = R"(
#include <sys/queue.h>
struct item { int value; LIST_ENTRY(item) link; };
struct item c3 = {3, {0, 0}};
struct item c2 = {2, {&c3, 0}};
struct item c1 = {1, {&c2, 0}};
LIST_HEAD(ilist, item) g_list = {&c1};
LIST_HEAD(elist, item) g_empty __attribute__((section(".data"))) = {0};
struct item dangling = {7, {(struct item *)0x10, 0}};
LIST_HEAD(blist, item) g_broken = {&dangling};
struct titem { int value; TAILQ_ENTRY(titem) tq; };
struct titem t2 = {20, {0, 0}};
struct titem t1 = {10, {&t2, 0}};
TAILQ_HEAD(tlist, titem) g_tailq = {&t1, &t2.tq.tqe_next};
int *g_not_a_list = &c1.value;
int main(void) { return c1.value + t1.value + dangling.value; }
)";

struct Walked {
	std::vector<int64_t> values;
	size_t stop_after = SIZE_MAX;
};

bool
collect(vx_variable *entry, void *arg, vx_error *error)
{
	auto *w = static_cast<Walked *>(arg);
	vx_variable *value = vx_variable_member_get(entry, "value");
	if (value == nullptr || !vx_variable_value(value)) {
		vx_error_set(error, "entry unreadable", entry->address);
		return false;
	}
	w->values.push_back(value->value.v.ll);
	return w->values.size() < w->stop_after;
}

TEST(Variables, TargetListsAreWalkedInOrder)
{
	Program p(kQueueSource, false);
	struct Case {
		const char *head;
		bool tailq;
		const char *link;
		size_t stop_after;
		bool ok;
		std::vector<int64_t> values;
		const char *error; // none: no error
	} cases[] = {
	    {"g_list", false, "link", SIZE_MAX, true, {1, 2, 3}, nullptr},
	    {"g_tailq", true, "tq", SIZE_MAX, true, {10, 20}, nullptr},
	    {"g_empty", false, "link", SIZE_MAX, true, {}, nullptr},
	    // The callback's false stops the walk with failure.
	    {"g_list", false, "link", 2, false, {1, 2}, nullptr},
	    // A link member the entries do not have.
	    {"g_list", false, "nope", SIZE_MAX, false, {1},
	        "failed to load lentry"},
	    {"g_tailq", true, "nope", SIZE_MAX, false, {10},
	        "failed to load tqentry"},
	    // A next pointer into memory the target does not have: the
	    // entry there reads nothing, and the walk stops with failure.
	    {"g_broken", false, "link", SIZE_MAX, false, {7},
	        "entry unreadable"},
	    // A head without the head member is no list: nothing to walk.
	    {"g_list", true, "link", SIZE_MAX, true, {}, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.head) + " " + c.link);
		vx_variable *head = p.Global(c.head);
		ASSERT_NE(head, nullptr);
		ASSERT_TRUE(vx_variable_value(head))
		    << vx_error_message(&head->error);
		Walked w;
		w.stop_after = c.stop_after;
		vx_error err = {"stale", 1};
		bool ok = c.tailq
		    ? vx_tailq_foreach(head, c.link, collect, &w, &err)
		    : vx_list_foreach(head, c.link, collect, &w, &err);
		EXPECT_EQ(ok, c.ok);
		EXPECT_EQ(w.values, c.values);
		if (c.error != nullptr)
			EXPECT_STREQ(err.message, c.error);
		else
			EXPECT_EQ(err.message, nullptr);
		vx_variable_destroy(head);
	}
	// A head that is no structure has no head member either.
	vx_variable *v = p.Global("g_not_a_list");
	ASSERT_TRUE(vx_variable_value(v));
	Walked w;
	vx_error err = {};
	EXPECT_TRUE(vx_list_foreach(v, "link", collect, &w, &err));
	EXPECT_TRUE(w.values.empty());
	vx_variable_destroy(v);
}

TEST(Variables, ArraysAndStrings)
{
	Program p(kSource, false);
	vx_variable *m = p.Global("g_matrix");
	ASSERT_TRUE(vx_variable_value(m));
	ASSERT_EQ(m->value.type, VX_VARIABLE_TYPE_ARRAY);
	uint32_t length = 0;
	ASSERT_TRUE(vx_variable_array_length(m, &length));
	EXPECT_EQ(length, 3u);
	vx_variable_array_iterator outer;
	ASSERT_TRUE(vx_variable_array_iterator_init(&outer, m));
	int nests = 0;
	std::vector<int64_t> values;
	vx_variable element;
	uint32_t index;
	while (vx_variable_array_iterate(&outer, &element, &index) ==
	    VX_VARIABLE_ARRAY_NEST) {
		nests++;
		vx_variable_array_iterator inner;
		ASSERT_TRUE(vx_variable_array_iterator_nest(&inner, &outer));
		while (vx_variable_array_iterate(&inner, &element, &index) ==
		    VX_VARIABLE_ARRAY_VALUE) {
			ASSERT_TRUE(vx_variable_value(&element))
			    << vx_error_message(&element.error);
			values.push_back(element.value.v.ll);
		}
	}
	EXPECT_EQ(nests, 3);
	EXPECT_EQ(values,
	    (std::vector<int64_t>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
	vx_variable_destroy(m);

	vx_variable *name = p.Global("g_name");
	ASSERT_TRUE(vx_variable_value(name));
	EXPECT_EQ(
	    name->hint & VX_VARIABLE_HINT_STRING, VX_VARIABLE_HINT_STRING);
	char buf[64];
	EXPECT_EQ(vx_variable_strncpy(buf, name, 16), 12);
	EXPECT_STREQ(buf, "hello, world");
	size_t at = 0;
	ASSERT_TRUE(vx_variable_strnchr(name, 16, ',', &at));
	EXPECT_EQ(at, 5u);
	EXPECT_FALSE(vx_variable_strnchr(name, 16, 'z', &at));
	vx_variable_destroy(name);
	vx_variable *lng = p.Global("g_long");
	ASSERT_TRUE(vx_variable_value(lng));
	// Limit 16 on a 20-character string: 15 characters and the NUL.
	EXPECT_EQ(vx_variable_strncpy(buf, lng, 16), 15);
	vx_variable_destroy(lng);
}

TEST(Variables, FailuresAreRememberedAndReported)
{
	Program p(kSource, false);
	vx_variable v = {};
	EXPECT_FALSE(vx_variable_value(&v));
	EXPECT_STREQ(v.error.message, "no type information available");
	vx_variable *g = p.Global("g_point");
	g->location.flags = 0;
	EXPECT_FALSE(vx_variable_value(g));
	EXPECT_STREQ(g->error.message, "no location associated with variable");
	g->location.flags = VX_DIE_LOCATION;
	EXPECT_FALSE(vx_variable_value(g)); // a failure is not retried
	EXPECT_EQ(g->state, VX_VARIABLE_STATE_FAILED);
	vx_variable_destroy(g);
	// Memory the target does not hold: the reader fails and may be retried.
	vx_variable *d = p.Global("g_double");
	d->override_address = 0x10;
	EXPECT_FALSE(vx_variable_value(d));
	EXPECT_EQ(d->state, 0u);
	vx_variable_destroy(d);
}

TEST(Variables, BaseClassMembersAreExpanded)
{
	if (!HaveGdb())
		RVL_MISSING_TOOL("gdb");
	Program p(kCxxSource, true);
	vx_variable *d = p.Global("g_derived");
	ASSERT_NE(d, nullptr);
	// Members of a C++ global are zero-initialised in .bss; lay them out as
	// the constructor would, at gdb's offsets.
	std::map<std::string, std::pair<uint64_t, int64_t>> fields = {
	    {"b1", {0, 3}}, {"b2", {0, 4}}, {"o", {0, 6}}, {"d", {0, 5}}};
	std::string base_addr = p.Gdb("print/x (unsigned long)&g_derived");
	uint64_t addr =
	    std::stoull(base_addr.substr(base_addr.find('=') + 2), nullptr, 16);
	for (auto &[name, f] : fields) {
		std::string out = p.Gdb("print/x (unsigned long)&g_derived." +
		    name + " - (unsigned long)&g_derived");
		f.first =
		    std::stoull(out.substr(out.find('=') + 2), nullptr, 16);
	}
	std::string size = p.Gdb("print sizeof(g_derived)");
	std::vector<uint8_t> bytes(
	    std::stoull(size.substr(size.find('=') + 2)), 0);
	for (auto &[name, f] : fields)
		memcpy(bytes.data() + f.first, &f.second, name == "o" ? 8 : 4);
	p.target.Map(addr, bytes);
	ASSERT_TRUE(vx_variable_value(d)) << vx_error_message(&d->error);
	EXPECT_STREQ(vx_type_pp(d->type, VX_TYPE_LANG_CPP), "struct(Derived)");
	for (auto &[name, f] : fields) {
		vx_variable *m = vx_variable_member_get(d, name.c_str());
		ASSERT_NE(m, nullptr) << name;
		ASSERT_TRUE(vx_variable_value(m))
		    << name << ": " << vx_error_message(&m->error);
		EXPECT_EQ(m->address, addr + f.first) << name;
		EXPECT_EQ(m->value.v.ll, f.second) << name;
	}
	// The static member is a declaration in the class, not a part of
	// the instance: it is not read at the instance's address.
	EXPECT_EQ(vx_variable_member_get(d, "shared"), nullptr);
	vx_variable_destroy(d);
}

// DWARF of a class hierarchy no compiler would write: each of 60 classes
// derives twice from the one below, both at offset 0 and each as large
// as the whole, so that every path down the hierarchy spans every offset
// (2^60 paths). Pointers to data members of the top class, as constants:
// offset 0 (the bottom class's member) and offset 8 (no member).
std::string
CraftedHierarchy(unsigned levels)
{
	std::string s = R"(	.globl _start
	.text
_start:
	ret
	.section .debug_abbrev,"",@progbits
.Labbrev:
	.uleb128 1, 0x11
	.byte 1
	.uleb128 0x03, 0x08, 0x13, 0x0b, 0, 0
	.uleb128 2, 0x24
	.byte 0
	.uleb128 0x03, 0x08, 0x0b, 0x0b, 0x3e, 0x0b, 0, 0
	.uleb128 3, 0x13
	.byte 1
	.uleb128 0x03, 0x08, 0x0b, 0x07, 0, 0
	.uleb128 4, 0x1c
	.byte 0
	.uleb128 0x49, 0x13, 0x38, 0x0b, 0, 0
	.uleb128 5, 0x1f
	.byte 0
	.uleb128 0x49, 0x13, 0x1d, 0x13, 0, 0
	.uleb128 6, 0x34
	.byte 0
	.uleb128 0x03, 0x08, 0x49, 0x13, 0x1c, 0x07, 0, 0
	.uleb128 7, 0x0d
	.byte 0
	.uleb128 0x03, 0x08, 0x49, 0x13, 0x38, 0x0b, 0, 0
	.byte 0
	.section .debug_info,"",@progbits
.Lcu:
	.long .Lend - .Lcu - 4
	.value 4
	.long .Labbrev
	.byte 8
	.uleb128 1
	.string "crafted.cc"
	.byte 4
.Lchar:
	.uleb128 2
	.string "char"
	.byte 1, 6
.LC0:
	.uleb128 3
	.string "C0"
	.quad 1
	.uleb128 7
	.string "c"
	.long .Lchar - .Lcu
	.byte 0
	.byte 0
)";
	for (unsigned i = 1; i <= levels; i++) {
		const std::string me = std::to_string(i),
		                  below = std::to_string(i - 1);
		s += ".LC" + me + ":\n\t.uleb128 3\n\t.string \"C" + me +
		    "\"\n\t.quad 0x1000000\n";
		for (int twice = 0; twice < 2; twice++)
			s += "\t.uleb128 4\n\t.long .LC" + below +
			    " - .Lcu\n\t.byte 0\n";
		s += "\t.byte 0\n";
	}
	const std::string top = std::to_string(levels);
	s += ".Lptm:\n\t.uleb128 5\n\t.long .Lchar - .Lcu\n\t.long .LC" + top +
	    " - .Lcu\n";
	s += "\t.uleb128 6\n\t.string \"g_first\"\n\t.long .Lptm - .Lcu\n\t.quad 0\n";
	s += "\t.uleb128 6\n\t.string \"g_none\"\n\t.long .Lptm - .Lcu\n\t.quad 8\n";
	s += "\t.byte 0\n.Lend:\n";
	return s;
}

// The member a pointer to a data member names is searched in the class
// and its bases, each base entered once at each offset and only where it
// spans the offset: a hierarchy whose bases share their bases is searched
// in bounded time (the test ends; searching every path would not).
TEST(Variables, MemberSearchOfACraftedHierarchyIsBounded)
{
	Program p("p.s", CraftedHierarchy(60), "-nostdlib -no-pie");
	ASSERT_NE(p.dwarf, nullptr);
	vx_variable *first = p.Global("g_first");
	ASSERT_NE(first, nullptr);
	std::string member;
	ASSERT_TRUE(vx_variable_member_data(first, &member))
	    << vx_error_message(&first->error);
	EXPECT_EQ(member, "&C0::c");
	vx_variable_destroy(first);
	vx_variable *none = p.Global("g_none");
	ASSERT_NE(none, nullptr);
	member.clear();
	EXPECT_FALSE(vx_variable_member_data(none, &member)) << member;
	vx_variable_destroy(none);
}

// A value the optimiser keeps in pieces is composed from them, each from
// its own place: a constant, memory, a bit piece of a constant, an
// implicit value. A member no piece holds (an empty piece, a register the
// context has not got) does not read, and nothing is read at the
// structure's offset 0.
TEST(Variables, ValuesInPiecesAreComposedFromTheirOwnPlaces)
{
	Program p(R"(
struct parts { int a; int b; short c; unsigned flag : 1; int tail; long reg; };
struct parts g_parts;
int main(void) { return g_parts.a; }
)",
	    false);
	vx_variable *v = p.Global("g_parts");
	ASSERT_NE(v, nullptr);
	p.target.Put<uint32_t>(0x5000, 0x22);
	const uint64_t at = 0x5000 - p.dwarf->relocate;
	std::vector<uint8_t> expr = {0x37, 0x9f, 0x93, 4, // a: 7
	    0x03};                                        // b: memory
	for (int i = 0; i < 8; i++)
		expr.push_back(uint8_t(at >> (8 * i)));
	const std::vector<uint8_t> rest = {0x93, 4, 0x93,
	    2,                               // c: no piece holds it
	    0x31, 0x9f, 0x9d, 1, 0,          // flag: bit 0 of 1
	    0x9d, 15, 0,                     // the storage unit's other bits
	    0x9e, 4, 0x2a, 0, 0, 0, 0x93, 4, // tail: 42
	    0x50, 0x93, 8};                  // reg: rax, not in this context
	expr.insert(expr.end(), rest.begin(), rest.end());
	vx_dwarf_die_attr slot = {
	    uint64_t(reinterpret_cast<uintptr_t>(expr.data())), expr.size()};
	vx_dwarf_attribute a = {
	    DW_AT_location, DW_FORM_exprloc, VX_DWARF_CLASS_EXPRLOC};
	v->location.flags = VX_DIE_LOCATION;
	v->location.value = {&slot, &a};
	ASSERT_TRUE(vx_variable_value(v)) << vx_error_message(&v->error);
	EXPECT_EQ(v->address, 0u);
	const struct {
		const char *name;
		bool reads;
		int64_t value;
	} cases[] = {{"a", true, 7}, {"b", true, 0x22}, {"c", false, 0},
	    {"flag", true, 1}, {"tail", true, 42}, {"reg", false, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vx_variable *m = vx_variable_member_get(v, c.name);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(vx_variable_value(m), c.reads)
		    << vx_error_message(&m->error);
		if (c.reads)
			EXPECT_EQ(m->value.v.ll, c.value);
		else
			EXPECT_STREQ(m->error.message,
			    "no location for this part of the value");
		EXPECT_EQ(m->address, 0u);
	}
	vx_variable_destroy(v);
}

// A value held whole in a register, computed by its location or given by
// its bytes is those bytes: a structure's members, an array's elements, a
// bit-field, an __int128 and floats read from them, never from memory at
// the register's value (which here holds other bytes). Bytes its place
// does not hold are not known.
TEST(Variables, ValuesOutsideMemoryAreTheirPlacesBytes)
{
	Program p(R"(
struct two { int lo; int hi; };
struct one { unsigned char c; };
struct bits { unsigned a : 3; unsigned b : 5; };
struct two g_two;
struct one g_one;
struct bits g_bits;
char g_chars[4];
__int128 g_big;
float g_float;
long double g_ldbl;
enum level { LOW = 1, HIGH = 0x5008 } g_level;
int main(void) { return g_two.lo + g_one.c + g_bits.a + g_chars[0] + (int)g_big + (int)g_float + (int)g_ldbl + g_level; }
)",
	    false);
	// rax holds 0x5008, a mapped address whose bytes are all 0x77.
	vx_unwind_cursor &c = p.target.process()->cursor;
	c.flags |= VX_UNWIND_REGISTERS;
	c.registers.present |= 1u << VX_REG_RAX;
	c.registers.r[VX_REG_RAX] = 0x5008;
	p.target.Map(0x5000, std::vector<uint8_t>(64, 0x77));
	const float f = 0.3f;
	const long double ld = 2.5L;
	std::vector<uint8_t> float_value = {0x9e, 4};
	float_value.insert(float_value.end(), (const uint8_t *)&f,
	    (const uint8_t *)&f + 4);
	std::vector<uint8_t> ldbl_value = {0x9e, 10};
	ldbl_value.insert(ldbl_value.end(), (const uint8_t *)&ld,
	    (const uint8_t *)&ld + 10);
	std::vector<uint8_t> big_value = {0x9e, 16, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0,
	    0, 0, 0, 0, 0, 0x80};
	struct Case {
		const char *what, *global;
		std::vector<uint8_t> location;
		// member or element → value; "" the variable itself
		std::vector<std::pair<std::string, std::string>> want;
	};
	const Case cases[] = {
	    {"structure in a register", "g_two", {0x50},
	        {{"lo", "20488"}, {"hi", "0"}}},
	    {"structure as a stack value", "g_two",
	        {0x0e, 3, 0, 0, 0, 7, 0, 0, 0, 0x9f}, {{"lo", "3"}, {"hi", "7"}}},
	    // An address computed, then marked the value: the value, at no
	    // address.
	    {"structure as a stack value from a register", "g_two",
	        {0x70, 0, 0x9f}, {{"lo", "20488"}, {"hi", "0"}}},
	    {"enumeration as a stack value from a register", "g_level",
	        {0x70, 0, 0x9f}, {{"", "HIGH"}}},
	    {"structure by its bytes", "g_two",
	        {0x9e, 8, 0xfe, 0xff, 0xff, 0xff, 9, 0, 0, 0},
	        {{"lo", "-2"}, {"hi", "9"}}},
	    {"one byte in a register", "g_one", {0x50}, {{"c", "8"}}},
	    {"bit-fields in a register", "g_bits", {0x50},
	        {{"a", "0"}, {"b", "1"}}},
	    {"characters in a register", "g_chars", {0x50},
	        {{"[0]", "8"}, {"[1]", "80"}, {"[2]", "0"}}},
	    {"__int128 by its bytes", "g_big", big_value,
	        {{"", "-170141183460469231731108866020131798527"}}},
	    // Its upper half described by no piece: not known.
	    {"__int128 as a stack value, half known", "g_big",
	        {0x35, 0x9f}, {{"", "<optimized out>"}}},
	    {"float by its bytes", "g_float", float_value, {{"", "0.3"}}},
	    {"long double by its 10 bytes", "g_ldbl", ldbl_value,
	        {{"", "2.5"}}},
	    {"enumeration in a register", "g_level", {0x50}, {{"", "HIGH"}}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		vx_variable *v = p.Global(k.global);
		ASSERT_NE(v, nullptr);
		vx_dwarf_die_attr slot = {
		    uint64_t(reinterpret_cast<uintptr_t>(k.location.data())),
		    k.location.size()};
		vx_dwarf_attribute a = {
		    DW_AT_location, DW_FORM_exprloc, VX_DWARF_CLASS_EXPRLOC};
		v->location.flags = VX_DIE_LOCATION;
		v->location.value = {&slot, &a};
		if (k.want.size() == 1 && k.want[0].second == "<optimized out>") {
			EXPECT_FALSE(vx_variable_value(v));
			EXPECT_EQ(std::string(vx_error_message(&v->error))
			              .rfind("no location for this part of the "
			                     "value",
			                  0),
			    0u)
			    << vx_error_message(&v->error);
			vx_variable_destroy(v);
			continue;
		}
		ASSERT_TRUE(vx_variable_value(v)) << vx_error_message(&v->error);
		EXPECT_EQ(v->address, 0u);
		for (const auto &[part, want] : k.want) {
			SCOPED_TRACE(part);
			std::string got;
			if (part.empty()) {
				switch (v->value.type) {
				case VX_VARIABLE_TYPE_FLT:
					got = std::to_string(v->value.v.flt);
					got = got.substr(0, 3);
					break;
				case VX_VARIABLE_TYPE_LDBL:
					got = std::to_string(
					    double(v->value.v.ldbl));
					got = got.substr(0, 3);
					break;
				case VX_VARIABLE_TYPE_ENUM: {
					const char *label = nullptr;
					vx_variable_enum(v, &label);
					got = label != nullptr ? label : "";
					break;
				}
				default:
					if (!vx_variable_wide_integer(
					        v, p.target.process(), &got))
						got = "?";
				}
				EXPECT_EQ(got, want);
				continue;
			}
			vx_variable element = {};
			vx_variable *m = nullptr;
			if (part[0] == '[') {
				vx_variable_array_iterator it;
				ASSERT_TRUE(vx_variable_array_iterator_init(&it, v));
				uint32_t index = 0;
				const uint32_t want_index =
				    uint32_t(std::stoul(part.substr(1)));
				while (vx_variable_array_iterate(&it, &element,
				           &index) == VX_VARIABLE_ARRAY_VALUE &&
				    index != want_index)
					;
				m = &element;
			} else {
				m = vx_variable_member_get(v, part.c_str());
			}
			ASSERT_NE(m, nullptr);
			ASSERT_TRUE(vx_variable_value(m))
			    << vx_error_message(&m->error);
			EXPECT_EQ(m->address, 0u);
			EXPECT_EQ(std::to_string(m->value.v.ll), want);
		}
		vx_variable_destroy(v);
	}
}

// An array whose bounds its frame holds (a variable's DIE, an expression
// of registers and constants, on any dimension; an upper bound or a
// count) reads at the lengths read. A length that is not known (a
// register not held, one carried over from the frames called, a DIE that
// is no integer variable), negative or too large leaves the array
// unread, never guessed.
TEST(Variables, ArrayLengthsTheFrameHolds)
{
	// The types made here outlive the program, whose DWARF keeps the
	// array types of the lengths read.
	std::vector<std::unique_ptr<vx_type>> types;
	std::vector<std::unique_ptr<vx_type_arr>> inners;
	Program p(R"(
int g_flat[6] = {10, 11, 12, 13, 14, 15};
int g_cells[2][3] = {{20, 21, 22}, {23, 24, 25}};
int g_len = 5;
int main(void) { return g_flat[0] + g_cells[0][0] + g_len; }
)",
	    false);
	// rax holds 2; rdx 3, but carried over from a callee; rcx unknown.
	vx_unwind_cursor &c = p.target.process()->cursor;
	c.flags |= VX_UNWIND_REGISTERS;
	c.registers.present |= 1u << VX_REG_RAX | 1u << VX_REG_RDX;
	c.registers.carried |= 1u << VX_REG_RDX;
	c.registers.r[VX_REG_RAX] = 2;
	c.registers.r[VX_REG_RDX] = 3;
	const uint64_t len_die = p.Die("g_len", DW_TAG_variable)->offset;
	const uint64_t flat_die = p.Die("g_flat", DW_TAG_variable)->offset;
	const uint64_t int_die = p.Die("int", DW_TAG_base_type)->offset;
	using Bytes = std::vector<uint8_t>;
	struct Bound {
		Bytes expression; // empty: a reference to `die`
		uint64_t die;
		bool count;
	};
	const Bound fixed = {{}, 0, false};
	const struct Case {
		const char *what;
		const char *global;
		Bound outer, inner; // inner: the second dimension's
		const char *type;   // nullptr: not read
		std::vector<int64_t> elements;
	} cases[] = {
	    {"an upper bound computed", "g_flat", {{0x33}, 0, false}, fixed,
	        "array([4], int)", {10, 11, 12, 13}},
	    {"a count computed", "g_flat", {{0x33}, 0, true}, fixed,
	        "array([3], int)", {10, 11, 12}},
	    {"a count in a register", "g_flat", {{0x50}, 0, true}, fixed,
	        "array([2], int)", {10, 11}},
	    {"a register's value plus one", "g_flat",
	        {{0x70, 1}, 0, true}, fixed, "array([3], int)", {10, 11, 12}},
	    {"a variable's count", "g_flat", {{}, len_die, true}, fixed,
	        "array([5], int)", {10, 11, 12, 13, 14}},
	    {"an upper bound of -1: empty", "g_flat",
	        {{0x30, 0x31, 0x1c}, 0, false}, fixed, "array([0], int)", {}},
	    {"rows counted", "g_cells", {{0x32}, 0, true}, fixed,
	        "array([2][3], int)", {20, 21, 22, 23, 24, 25}},
	    {"both dimensions", "g_cells", {{0x50}, 0, true},
	        {{0x32}, 0, false}, "array([2][3], int)",
	        {20, 21, 22, 23, 24, 25}},
	    {"a register carried over from a callee", "g_flat",
	        {{0x51}, 0, true}, fixed, nullptr, {}},
	    {"the same register plus one", "g_flat", {{0x71, 1}, 0, true},
	        fixed, nullptr, {}},
	    {"a register not known", "g_flat", {{0x52}, 0, true}, fixed,
	        nullptr, {}},
	    {"an inner dimension not known", "g_cells", fixed,
	        {{0x51}, 0, true}, nullptr, {}},
	    {"an upper bound below -1", "g_flat", {{0x30, 0x32, 0x1c}, 0, false},
	        fixed, nullptr, {}},
	    {"more than is read", "g_flat",
	        {{0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20}, 0, true}, fixed,
	        nullptr, {}},
	    {"rows of many bytes", "g_cells",
	        {{0x10, 0x80, 0x80, 0x80, 0x10}, 0, true}, fixed, nullptr, {}},
	    {"a DIE that is no variable", "g_flat", {{}, int_die, true}, fixed,
	        nullptr, {}},
	    {"a variable that is no integer", "g_flat", {{}, flat_die, true},
	        fixed, nullptr, {}},
	    {"an expression that does not read", "g_flat", {{0x06}, 0, true},
	        fixed, nullptr, {}},
	};
	vx_dwarf_attribute exprloc = {
	    DW_AT_count, DW_FORM_exprloc, VX_DWARF_CLASS_EXPRLOC};
	vx_dwarf_attribute reference = {
	    DW_AT_count, DW_FORM_ref_addr, VX_DWARF_CLASS_REFERENCE};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		vx_variable *v = p.Global(k.global);
		ASSERT_NE(v, nullptr);
		vx_type *declared = vx_type_base(v->type);
		ASSERT_EQ(declared->h.kind, VX_TYPE_KIND_ARRAY);
		types.push_back(std::make_unique<vx_type>(*declared));
		vx_type *t = types.back().get();
		t->pp = nullptr;
		t->base = nullptr;
		if (declared->k.arr.dim != nullptr) {
			inners.push_back(
			    std::make_unique<vx_type_arr>(*declared->k.arr.dim));
			t->k.arr.dim = inners.back().get();
		}
		std::vector<vx_dwarf_die_attr> slots(2);
		size_t n = 0;
		for (auto [bound, d] :
		    {std::make_pair(&k.outer, &t->k.arr),
		        std::make_pair(&k.inner, t->k.arr.dim)}) {
			if (bound->expression.empty() && bound->die == 0)
				continue;
			ASSERT_NE(d, nullptr);
			vx_dwarf_die_attr &slot = slots[n++];
			if (bound->expression.empty()) {
				slot = {bound->die, 0};
				d->ub = {&slot, &reference};
			} else {
				slot = {uint64_t(reinterpret_cast<uintptr_t>(
				            bound->expression.data())),
				    bound->expression.size()};
				d->ub = {&slot, &exprloc};
			}
			d->count = bound->count;
			d->end = 0;
		}
		v->type = t;
		const bool read = vx_variable_value(v);
		if (k.type == nullptr) {
			EXPECT_FALSE(read);
			EXPECT_EQ(std::string(vx_error_message(&v->error))
			              .rfind("array bound not established", 0),
			    0u)
			    << vx_error_message(&v->error);
			vx_variable_destroy(v);
			continue;
		}
		ASSERT_TRUE(read) << vx_error_message(&v->error);
		EXPECT_STREQ(vx_type_pp(v->type, VX_TYPE_LANG_C), k.type);
		std::vector<int64_t> elements;
		vx_variable_array_iterator it;
		ASSERT_TRUE(vx_variable_array_iterator_init(&it, v));
		vx_variable element;
		uint32_t index;
		for (;;) {
			vx_variable_array_action a =
			    vx_variable_array_iterate(&it, &element, &index);
			if (a == VX_VARIABLE_ARRAY_END)
				break;
			if (a == VX_VARIABLE_ARRAY_VALUE) {
				ASSERT_TRUE(vx_variable_value(&element));
				elements.push_back(element.value.v.ll);
				continue;
			}
			vx_variable_array_iterator row;
			ASSERT_TRUE(vx_variable_array_iterator_nest(&row, &it));
			while (vx_variable_array_iterate(&row, &element, &index) ==
			    VX_VARIABLE_ARRAY_VALUE) {
				ASSERT_TRUE(vx_variable_value(&element));
				elements.push_back(element.value.v.ll);
			}
		}
		EXPECT_EQ(elements, k.elements);
		vx_variable_destroy(v);
	}
}

// A 16-byte integer from a typed 64-bit value (DW_OP_convert from long or
// unsigned long) is that value extended by its type's sign; from a value
// of no type, or worked on after, it is not read. A 16-byte integer
// constant of fewer bytes reads where its sign is not in doubt.
TEST(Variables, SixteenByteIntegersFromNarrowerValues)
{
	Program p(R"(
__int128 g_big;
long g_long;
unsigned long g_ulong;
int main(void) { return (int)g_big + (int)g_long + (int)g_ulong; }
)",
	    false);
	vx_dwarf_die *global = p.Die("g_big", DW_TAG_variable);
	ASSERT_NE(global, nullptr);
	const uint64_t start = global->cu->start;
	auto type_of = [&](const char *name) {
		vx_dwarf_die *v = p.Die(name, DW_TAG_variable);
		vx_type *t = vx_dwarf_die_type_get(v);
		return uint8_t(t->die->offset - start);
	};
	const uint8_t s64 = type_of("g_long"), u64 = type_of("g_ulong"),
	              s128 = type_of("g_big");
	ASSERT_LT(s64, 0x80);
	ASSERT_LT(u64, 0x80);
	ASSERT_LT(s128, 0x80);
	const struct {
		const char *what;
		std::vector<uint8_t> location;
		uint32_t form; // 0: the location; else a constant of this form
		uint64_t constant;
		const char *want; // nullptr: not read
	} cases[] = {
	    {"a long", {0x09, 0xfb, 0xa8, s64, 0xa8, s128, 0x9f}, 0, 0, "-5"},
	    {"an unsigned long", {0x09, 0xfb, 0xa8, u64, 0xa8, s128, 0x9f}, 0,
	        0, "18446744073709551611"},
	    {"a value of no type", {0x09, 0xfb, 0xa8, s128, 0x9f}, 0, 0,
	        nullptr},
	    {"worked on after", {0x09, 0xfb, 0xa8, s64, 0xa8, s128, 0x31,
	                             0x22, 0x9f},
	        0, 0, nullptr},
	    {"8 bytes, top bit clear", {}, DW_FORM_data8, 123456789123u,
	        "123456789123"},
	    {"8 bytes, top bit set", {}, DW_FORM_data8, ~uint64_t{0}, nullptr},
	    {"4 bytes, top bit set", {}, DW_FORM_data4, 0xffffffffu, nullptr},
	    {"a signed LEB128", {}, DW_FORM_sdata, uint64_t(-5), "-5"},
	    {"an unsigned LEB128", {}, DW_FORM_udata, 7, "7"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		vx_variable *v = p.Global("g_big");
		ASSERT_NE(v, nullptr);
		vx_dwarf_die_attr slot = {
		    uint64_t(reinterpret_cast<uintptr_t>(k.location.data())),
		    k.location.size()};
		vx_dwarf_attribute a = {
		    DW_AT_location, DW_FORM_exprloc, VX_DWARF_CLASS_EXPRLOC};
		v->location.flags = VX_DIE_LOCATION;
		if (k.form != 0) {
			slot = {k.constant, 0};
			a = {DW_AT_const_value, k.form,
			    k.form == DW_FORM_sdata || k.form == DW_FORM_udata
			        ? VX_DWARF_CLASS_VCONSTANT
			        : VX_DWARF_CLASS_CONSTANT};
			v->location.flags = VX_DIE_CONST_VALUE;
		}
		v->location.value = {&slot, &a};
		std::string got;
		const bool read = vx_variable_wide_integer(
		    v, p.target.process(), &got);
		if (k.want == nullptr)
			EXPECT_FALSE(read) << got;
		else
			EXPECT_EQ(got, k.want) << vx_error_message(&v->error);
		vx_variable_destroy(v);
	}
}

// An enumeration is signed or unsigned as its underlying type: 200 in an
// enum over unsigned char is 200, -3 over signed char is -3; labels are
// spelled in full (an enum class's under its name).
TEST(Types, EnumerationsTakeTheSignednessOfTheirUnderlyingType)
{
	Program p(R"(
enum class Level : unsigned char { Low = 1, High = 200 };
enum class Delta : signed char { Down = -3, Up = 3 };
enum Wide : unsigned { Top = 0x80000000u };
enum Plain { MINUS = -1 };
namespace ns { enum Inner { DEEP = 7 }; }
Level g_level = Level::High;
Delta g_delta = Delta::Down;
Wide g_wide = Top;
Plain g_plain = MINUS;
ns::Inner g_inner = ns::DEEP;
int main() { return (int)g_level + (int)g_delta + (int)g_wide + g_plain + g_inner; }
)",
	    true);
	struct Case {
		const char *name;
		int64_t value;
		const char *label;
	} cases[] = {
	    {"g_level", 200, "Level::High"},
	    {"g_delta", -3, "Delta::Down"},
	    {"g_wide", 0x80000000ll, "Top"},
	    {"g_plain", -1, "MINUS"},
	    {"g_inner", 7, "ns::DEEP"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vx_variable *v = p.Global(c.name);
		ASSERT_NE(v, nullptr);
		ASSERT_TRUE(vx_variable_value(v))
		    << vx_error_message(&v->error);
		const char *label = nullptr;
		EXPECT_EQ(vx_variable_enum(v, &label), c.value);
		EXPECT_STREQ(label, c.label);
		vx_variable_destroy(v);
	}
}

} // namespace

namespace {

TEST(Types, CyclesEndAsBottomAndPrintByName)
{
	vxtest::InitLibrary();
	vx_type a = {}, b = {};
	a.h.kind = VX_TYPE_KIND_ALIAS;
	a.name = "loop_a";
	a.k.target = &b;
	b.h.kind = VX_TYPE_KIND_QUALIFIER;
	b.qualifiers = VX_TYPE_CONST;
	b.k.target = &a;
	vxtest::LogCapture log;
	EXPECT_EQ(vx_type_base(&a), vx_type_bottom());
	EXPECT_TRUE(log.Contains("cyclic"));
	EXPECT_STREQ(
	    vx_type_pp(&a, VX_TYPE_LANG_C), "typedef(loop_a, const loop_a)");
	free(a.pp);
	free(b.pp);
	vx_type p = {};
	p.h.kind = VX_TYPE_KIND_POINTER;
	p.k.target = &p;
	EXPECT_STREQ(vx_type_pp(&p, VX_TYPE_LANG_C), "pointer(<anonymous>)");
	free(p.pp);
	// A long text is rendered whole.
	std::string long_name(300, 'x');
	vx_type big = {};
	big.h.kind = VX_TYPE_KIND_BASE;
	big.name = long_name.c_str();
	vx_type ptr = {};
	ptr.h.kind = VX_TYPE_KIND_POINTER;
	ptr.k.target = &big;
	EXPECT_EQ(std::string(vx_type_pp(&ptr, VX_TYPE_LANG_C)),
	    "pointer(" + long_name + ")");
	free(ptr.pp);
}

} // namespace
