// Reads arbitrary bytes as .debug_abbrev, .debug_str, .debug_info,
// .debug_aranges and .debug_ranges: every unit, the PC searches and the
// attribute accessors.
#include <cstdint>

#include "fuzz_support.h"
#include <cstring>
#include <vector>

#include "rovar/dwarf/dwarf.h"

namespace {

// Nothing is copied: all four pointers go into the caller's buffer, so it must outlive the reader.
// An empty section has its start and end equal.
void
set_section(vx_dwarf_section *ds, const uint8_t *p, size_t n)
{
	ds->start = ds->cursor = p;
	ds->end = ds->u_end = p + n;
}

// Siblings use up the budget one by one and each child list gets half of what is left. From 4096
// the halving reaches 0 after 13 levels, so neither a long list nor a deep tree can run on.
void
visit(vx_dwarf_die *die, int budget)
{
	for (; die != nullptr && budget > 0; die = die->linkage, budget--) {
		vx_dwarf_die_name(die);
		uint64_t lo, hi;
		vx_dwarf_die_low_high(die, &lo, &hi);
		vx_dwarf_die_attr_get(die, DW_AT_type, nullptr, nullptr);
		visit(die->children.first, budget / 2);
	}
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vxtest::QuietLibrary();
	if (size < 8)
		return 0;
	// Four little-endian 16-bit sizes, then the sections in order.
	uint16_t n[4];
	memcpy(n, data, sizeof n);
	std::vector<uint8_t> bytes(data + 8, data + size);
	size_t at = 0;
	const uint8_t *p = bytes.data();
	size_t left = bytes.size();
	// Hands out the next bytes, cut to what remains. With 10 bytes and two requests of 6, the
	// first gets 6, the second 4 and later ones an empty range, so any header sizes are usable.
	auto take = [&](size_t want) {
		size_t k = want < left - at ? want : left - at;
		const uint8_t *s = p + at;
		at += k;
		return std::make_pair(s, k);
	};
	vx_dwarf *dwarf = new vx_dwarf();
	dwarf->class_ = VX_DWARF_DEBUG_CLASS_64;
	auto ab = take(n[0]);
	auto st = take(n[1]);
	auto ar = take(n[2]);
	auto rg = take(n[3]);
	// The request is the whole length, which the clamp turns into everything the first four
	// sections left over.
	auto in = take(left);
	set_section(&dwarf->debug_abbrev, ab.first, ab.second);
	set_section(&dwarf->debug_str, st.first, st.second);
	set_section(&dwarf->debug_aranges, ar.first, ar.second);
	set_section(&dwarf->debug_ranges, rg.first, rg.second);
	set_section(&dwarf->debug_info, in.first, in.second);
	// The reader is filled in by hand here, so both walking cursors must be set to their section
	// starts before any search.
	dwarf->cu.cursor = dwarf->debug_info.start;
	dwarf->aranges.cursor = dwarf->debug_aranges.start;

	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 1);
	int units = 0;
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		visit(cu->die.first, 4096);
		if (++units > 64)
			break;
	}
	vx_dwarf_cu_iterator_close(&it);
	vx_dwarf_die *die = nullptr;
	// The unit found by a PC search belongs to the caller, and the DIE is not released separately.
	if (vx_dwarf_cu *cu = vx_dwarf_cu_pc(dwarf, 0x1000, &die))
		vx_dwarf_cu_destroy(cu, dwarf);
	vx_dwarf_aranges_resolve_pc(dwarf, 0x1000);
	vx_dwarf_aranges_resolve_pc(dwarf, 0x10);
	vx_dwarf_ranges(0x1000, dwarf, 0, 0);
	// The sections are borrowed: nothing of them is freed.
	for (vx_dwarf_section *ds :
	    {&dwarf->debug_abbrev, &dwarf->debug_str, &dwarf->debug_aranges,
	        &dwarf->debug_ranges, &dwarf->debug_info})
		ds->flags = 0;
	vx_dwarf_destroy(dwarf);
	delete dwarf;
	return 0;
}

// A seed in the input layout: a unit with a compile unit DIE and one
// subprogram, both with address ranges.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	std::vector<uint8_t> abbrev = {1, 0x11, 1, 3, 8, 0x11, 1, 0x12, 7, 0, 0,
	    2, 0x2e, 0, 3, 8, 0x11, 1, 0x12, 6, 0, 0, 0};
	std::vector<uint8_t> body = {4, 0, 0, 0, 0, 0, 8, 1, 'u', 0};
	auto u64 = [&](uint64_t v) {
		for (int i = 0; i < 8; i++)
			body.push_back(uint8_t(v >> (8 * i)));
	};
	// The range starts at 0x1000, the address that the fuzz body looks up.
	u64(0x1000);
	u64(0x1100);
	body.insert(body.end(), {2, 'f', 0});
	u64(0x1000);
	body.insert(body.end(), {0x10, 0, 0, 0, 0});
	// Only the first size is set. The three zero sizes leave their sections empty, so all bytes
	// after the abbreviations become .debug_info.
	std::vector<uint8_t> in = {uint8_t(abbrev.size()), 0, 0, 0, 0, 0, 0, 0};
	in.insert(in.end(), abbrev.begin(), abbrev.end());
	// The length prefix leaves out its own four bytes: the body is 42 bytes long here.
	uint32_t len = static_cast<uint32_t>(body.size());
	for (int i = 0; i < 4; i++)
		in.push_back(uint8_t(len >> (8 * i)));
	in.insert(in.end(), body.begin(), body.end());
	add(in.data(), in.size(), ctx);
}
