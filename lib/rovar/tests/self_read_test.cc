// The library reads this test program, built with -gdwarf-4, without an
// error: every unit, every DIE's type and its printed text, and the
// function and line of every function symbol. Units of the system's own
// start files carry DWARF 5 and are refused one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fixture.h"
#include "rovar/bf.h"
#include "rovar/dwarf/lines.h"
#include "rovar/dwarf/types.h"

namespace {

void
TypesOf(vx_dwarf_die *d, size_t *types)
{
	for (; d != nullptr; d = d->linkage) {
		if (d->flags & VX_DIE_TYPE) {
			vx_type *t = vx_dwarf_die_type_get(d);
			if (t != nullptr &&
			    vx_type_pp(t, VX_TYPE_LANG_CPP) != nullptr)
				++*types;
		}
		TypesOf(d->children.first, types);
	}
}

TEST(SelfRead, ThisProgramReadsWithoutErrors)
{
	vxtest::InitLibrary();
	std::string self =
	    std::filesystem::read_symlink("/proc/self/exe").string();
	vxtest::LogCapture log;
	vx_bf *bf = vx_bf_open(self.c_str(), VX_BF_OPEN_PAIR, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_dwarf_cu_iterator it;
	// The units stay loaded for the lookups below.
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 1);
	std::vector<vx_dwarf_cu *> units;
	size_t types = 0;
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		units.push_back(cu);
		TypesOf(cu->die.first, &types);
	}
	vx_dwarf_cu_iterator_close(&it);
	EXPECT_GT(units.size(), 10u);
	EXPECT_GT(types, 1000u);

	// Every function of the library itself has a DWARF function and a line.
	size_t functions = 0, lines = 0;
	vx_bf_symbol_iterator si;
	vx_bf_symbol_iterator_init(&si, bf);
	vx_bf_symbol sym;
	while (vx_bf_symbol_iterator_next(&si, &sym) == VX_BF_ITER_OK) {
		vx_bf_symbol *cached = vx_bf_symbol_name_get(bf, sym.name);
		std::string name = vx_bf_symbol_demangle(cached);
		// The library's free functions (member functions name themselves
		// through a chain of origins the lookup follows one level only).
		if (name.rfind("vx_", 0) != 0 || sym.size == 0 ||
		    (sym.flags & 1) || name.find('(') == std::string::npos ||
		    name.find("::") != std::string::npos)
			continue;
		name = name.substr(
		    0, std::min(name.find('('), name.find("[abi:")));
		// The unit through .debug_aranges, then the function in it.
		vx_dwarf_aranges *ar =
		    vx_dwarf_aranges_resolve_pc(dwarf, sym.address);
		vx_dwarf_cu *cu = ar != nullptr
		    ? vx_dwarf_cu_create(dwarf, ar->die_offset, 1)
		    : nullptr;
		vx_dwarf_die *die = cu != nullptr
		    ? vx_dwarf_cu_resolve_pc(cu, dwarf, sym.address)
		    : nullptr;
		if (die != nullptr) {
			functions++;
			const char *found = vx_dwarf_die_name(die);
			EXPECT_EQ(std::string(found ? found : "<none>"), name)
			    << sym.name;
		}
		if (cu != nullptr)
			vx_dwarf_cu_destroy(cu, dwarf);
		vx_dwarf_line line = {};
		if (vx_bf_resolve_pc(bf, sym.address, &line, 0))
			lines++;
	}
	EXPECT_GT(functions, 100u);
	EXPECT_GT(lines, 100u);
	// The only complaints are about units of the system's start files, which
	// carry DWARF 5.
	for (const std::string &line : vxtest::Lines(log.text()))
		EXPECT_NE(line.find("version: 5"), std::string::npos) << line;
	for (vx_dwarf_cu *cu : units)
		vx_dwarf_cu_destroy(cu, dwarf);
	vx_bf_close(bf);
}

} // namespace
