// The module description the symbol-file writers take, made from a module
// the caller keeps and from one handed over (freed record by record as it is
// copied out): both must describe the module alike.
#include "common/module_to_symb.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace dumpkit {
namespace {

Module::Line
MakeLine(Module *m, const char *file, Module::Address address,
    Module::Address size, int32_t number)
{
	Module::Line l;
	l.address = address;
	l.size = size;
	l.file = m->FindFile(file);
	l.number = number;
	return l;
}

// Functions with and without linkage names, one in two ranges, public
// symbols that repeat a function's name and that do not, a file no line
// names, and call-frame records out of address order.
std::unique_ptr<Module>
SampleModule()
{
	auto m =
	    std::make_unique<Module>("app", "Linux", "x86_64", "ID0", "code");
	m->SetLoadAddress(0x1000);
	m->FindFile("unused.c");
	auto *f = new Module::Function("ns::f(int)", 0x1010);
	f->name_from_linkage = true;
	f->ranges.emplace_back(0x1010, 0x20);
	f->lines = {MakeLine(m.get(), "b.cc", 0x1010, 0x10, 3),
	    MakeLine(m.get(), "a.h", 0x1020, 0x10, 9)};
	m->AddFunction(f);
	auto *g = new Module::Function("g", 0x1100);
	g->ranges.emplace_back(0x1100, 0x10);
	g->ranges.emplace_back(0x1400, 0x8);
	g->lines = {MakeLine(m.get(), "b.cc", 0x1100, 0x10, 20),
	    MakeLine(m.get(), "b.cc", 0x1400, 0x8, 22)};
	m->AddFunction(g);
	auto *h = new Module::Function("h()", 0x1200);
	h->name_from_linkage = true;
	h->ranges.emplace_back(0x1200, 0x4);
	m->AddFunction(h);
	for (auto [address, name] :
	    {std::pair<Module::Address, const char *>{0x1100, "g(long)"},
	        {0x1200, "h()"}, {0x1300, "tail_call"}}) {
		auto *e = new Module::Extern(address);
		e->name = name;
		m->AddExtern(e);
	}
	for (Module::Address address : {0x1200, 0x1010}) {
		auto *e = new Module::StackFrameEntry;
		e->address = address;
		e->size = 0x20;
		e->initial_rules = {
		    {".cfa", "$rsp 8 +"}, {".ra", ".cfa -8 + ^"}};
		e->rule_changes[address + 4] = {
		    {".cfa", "$rsp 16 +"}, {"$rbp", ".cfa -16 + ^"}};
		e->rule_changes[address + 9] = {{".cfa", "$rbp 16 +"}};
		m->AddStackFrameEntry(e);
	}
	return m;
}

TEST(ModuleToSymbSource, AHandedOverModuleIsDescribedAsAKeptOne)
{
	std::unique_ptr<Module> kept = SampleModule();
	SymbSource from_kept, from_taken;
	ModuleToSymbSource(*kept, &from_kept);
	ModuleToSymbSource(SampleModule(), &from_taken);
	const std::string text = TextSymbols(from_kept);
	EXPECT_EQ(TextSymbols(from_taken), text);
	// The description is the whole module: a function record per range, the
	// symbol table's name for g, only the public that adds a name, the used
	// files, the call-frame records in address order.
	EXPECT_EQ(text,
	    "MODULE Linux x86_64 ID0 app\n"
	    "INFO CODE_ID code app\n"
	    "FILE 0 a.h\n"
	    "FILE 1 b.cc\n"
	    "FUNC 10 20 0 ns::f(int)\n"
	    "10 10 3 1\n"
	    "20 10 9 0\n"
	    "FUNC 100 10 0 g(long)\n"
	    "100 10 20 1\n"
	    "FUNC 400 8 0 g(long)\n"
	    "400 8 22 1\n"
	    "FUNC 200 4 0 h()\n"
	    "PUBLIC 300 0 tail_call\n"
	    "STACK CFI INIT 10 20 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
	    "STACK CFI 14 $rbp: .cfa -16 + ^ .cfa: $rsp 16 +\n"
	    "STACK CFI 19 .cfa: $rbp 16 +\n"
	    "STACK CFI INIT 200 20 .cfa: $rsp 8 + .ra: .cfa -8 + ^\n"
	    "STACK CFI 204 $rbp: .cfa -16 + ^ .cfa: $rsp 16 +\n"
	    "STACK CFI 209 .cfa: $rbp 16 +\n");
	// The kept module still holds everything.
	EXPECT_EQ(kept->function_count(), 3u);
	EXPECT_EQ(kept->stack_frame_entries().size(), 2u);
}

// Units that define the same functions again give records with equal names:
// the module keeps each name once, and the description of a handed-over
// module refers to those texts after the module itself is gone.
TEST(ModuleToSymbSource, EqualFunctionNamesShareOneText)
{
	const std::string deep(4000, 'n');
	auto m = std::make_unique<Module>("app", "Linux", "x86_64", "ID0");
	std::vector<const Module::Function *> added;
	for (Module::Address unit = 0; unit < 3; unit++) {
		for (const std::string &name : {deep + "::get() const", deep}) {
			auto *f = new Module::Function(
			    name, 0x1000 * (unit + 1) + name.size() % 16);
			f->ranges.emplace_back(f->address, 8);
			ASSERT_TRUE(m->AddFunction(f));
			added.push_back(f);
		}
	}
	EXPECT_EQ(m->name_pool()->size(), 2u);
	for (size_t i = 2; i < added.size(); i++)
		EXPECT_EQ(&added[i]->name.str(), &added[i % 2]->name.str());

	SymbSource s;
	ModuleToSymbSource(std::move(m), &s);
	ASSERT_EQ(s.functions.size(), 6u);
	for (const SymbSource::Function &f : s.functions) {
		EXPECT_TRUE(f.name.pooled());
		EXPECT_EQ(f.name.str().substr(deep.size()),
		    f.name.size() == deep.size() ? "" : "::get() const");
	}
	EXPECT_EQ(&s.functions[0].name.str(), &s.functions[2].name.str());
	EXPECT_EQ(s.names->size(), 2u);
}

// A C function keeps its DWARF name whatever other symbol stands at its
// entry (an alias, a specialised copy's name); a C++ function without a
// linkage name takes the symbol's name only when that is its own with the
// parameter list. Symbol-table functions the DWARF does not describe cover
// their own extent, cut where a described function begins, with the lines
// no described function holds; a symbol inside a described function, or
// without a size, stays public.
TEST(ModuleToSymbSource, DwarfNamesFirstAndSymbolsOnlyForTheirExtent)
{
	auto m = std::make_unique<Module>("libc.so.6", "Linux", "x86_64", "ID");
	auto *start = new Module::Function("__libc_start_main_impl", 0x100);
	start->ranges.emplace_back(0x100, 0x40);
	m->AddFunction(start);
	auto *clone = new Module::Function("fold", 0x200);
	clone->ranges.emplace_back(0x200, 0x10);
	m->AddFunction(clone);
	auto *sum = new Module::Function("ns::(anonymous namespace)::Sum", 0x300);
	sum->ranges.emplace_back(0x300, 0x10);
	m->AddFunction(sum);
	const struct {
		Module::Address address, size;
		const char *name;
	} symbols[] = {{0x100, 0x40, "__libc_start_main_alias_2"},
	    {0x120, 0x8, "inside"}, {0x200, 0x10, "fold.isra.0"},
	    {0x300, 0x10, "ns::(anonymous namespace)::Sum(int)"},
	    {0x400, 0x30, "__strlen_avx2"}, {0x500, 0x1000, "runs_into_next"},
	    {0x600, 0, "sizeless"}, {0x800, 0xc, "_Unwind_GetTextRelBase"}};
	for (const auto &sym : symbols) {
		auto *e = new Module::Extern(sym.address);
		e->name = sym.name;
		e->size = sym.size;
		m->AddExtern(e);
	}
	Module::File *file = m->FindFile("strlen-avx2.S");
	m->AddLooseLines({{0x3f8, 0x10, file, 40}, {0x410, 0x20, file, 52},
	    {0x440, 0x8, file, 60}, {0x700, 0x4, file, 70}});
	m->FunctionsFromSymbols();
	SymbSource s;
	ModuleToSymbSource(*m, &s);
	EXPECT_EQ(TextSymbols(s),
	    "MODULE Linux x86_64 ID libc.so.6\n"
	    "FILE 0 strlen-avx2.S\n"
	    "FUNC 100 40 0 __libc_start_main_impl\n"
	    "FUNC 200 10 0 fold\n"
	    "FUNC 300 10 0 ns::(anonymous namespace)::Sum(int)\n"
	    "FUNC 400 30 0 __strlen_avx2\n"
	    "400 8 40 0\n"
	    "410 20 52 0\n"
	    "FUNC 500 100 0 runs_into_next\n"
	    "FUNC 800 c 0 _Unwind_GetTextRelBase\n"
	    "PUBLIC 100 0 __libc_start_main_alias_2\n"
	    "PUBLIC 120 0 inside\n"
	    "PUBLIC 200 0 fold.isra.0\n"
	    "PUBLIC 600 0 sizeless\n");
}

} // namespace
} // namespace dumpkit
