/*
 * Turns one module's symbol data into the bytes of a SYMB file held in a string. Four passes run
 * in a fixed order: the first chooses and sorts the records to keep, the second gathers their
 * strings, the third fixes where each table starts, and the last sizes the output and fills it.
 * Layout carries counts and offsets between the passes, while Emitter holds the string table and
 * the output pointer. Kept records are pointers into the source, which must stay unchanged until
 * the last pass ends. Records that do not fit the format are left out without an error.
 */
#include "dumpkit/common/symb_writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "common/symb.h"

namespace dumpkit {
namespace {

constexpr uint64_t k32 = uint64_t(1) << 32;

// A range SYMB can hold: non-empty and ending at or below 2^32.
bool
Fits32(uint64_t address, uint64_t size)
{
	// Testing address first keeps k32 - address from wrapping, and comparing against the
	// difference avoids an overflowing sum. At address 0xfffffff0 a size of 0x10 passes and 0x11
	// does not.
	return size != 0 && address < k32 && size <= k32 - address;
}

// Non-overlapping ranges kept in first-come order, like the text loader's
// exclusive range maps.
class ExclusiveRanges {
public:
	// Refuses empty ranges, ranges whose end wraps past 64 bits, and ranges that touch an address
	// already taken. A refused range leaves the map as it was.
	bool
	Add(uint64_t address, uint64_t size)
	{
		if (size == 0 || address + size < address)
			return false;
		const uint64_t last = address + size - 1;
		// One lookup is enough because the stored ranges are disjoint, so ordering them by last
		// address also orders them by first. With 0x100-0x10f stored, adding 0x108-0x117 finds the
		// key 0x10f, whose first address 0x100 is not above 0x117, and is refused.
		auto it = by_last_.lower_bound(
		    address); // first range ending at or after address
		if (it != by_last_.end() && it->second <= last)
			return false;
		by_last_[last] = address;
		return true;
	}

private:
	std::map<uint64_t, uint64_t> by_last_; // last address -> first address
};

// One frame-info node with its nested children, built by the nesting rules
// of the text loader's contained range maps.
struct WfiNode {
	// Both ends are inclusive, so a range of 0x20 bytes at 0x1000 has last 0x101f.
	uint64_t base = 0, last = 0;
	const SymbSource::FrameInfo *info = nullptr;
	std::vector<std::unique_ptr<WfiNode>> children; // sorted by base
};

// Places n among siblings that are disjoint and sorted by base, and keeps them so. It becomes a
// new sibling, goes down into the one sibling that contains it, or takes the place of the siblings
// it covers. A node that none of these suits is destroyed when its unique_ptr goes out of scope.
void
NestInsert(std::vector<std::unique_ptr<WfiNode>> &kids,
    std::unique_ptr<WfiNode> n, unsigned level)
{
	if (level > kSymbMaxFrameInfoDepth - 1)
		return;
	// Finds the half-open run [first, end) of siblings that overlap n. Since siblings are sorted
	// and disjoint the run has no gaps, and first stays at kids.size() when nothing overlaps.
	size_t first = kids.size(), end = 0;
	for (size_t i = 0; i < kids.size(); i++) {
		if (kids[i]->base <= n->last && kids[i]->last >= n->base) {
			first = std::min(first, i);
			end = i + 1;
		}
	}
	if (first == kids.size()) {
		auto at = std::lower_bound(kids.begin(), kids.end(), n->base,
		    [](const auto &k, uint64_t b) { return k->base < b; });
		kids.insert(at, std::move(n));
		return;
	}
	WfiNode &k = *kids[first];
	// This containment test must come before the covering test below, because an identical range
	// would pass both and the newcomer would then wrap the earlier node.
	if (end == first + 1 && k.base <= n->base && n->last <= k.last) {
		if (k.base == n->base && k.last == n->last)
			return; // the first one stays
		NestInsert(k.children, std::move(n), level + 1);
		return;
	}
	// Every overlapped sibling must lie wholly inside n. With siblings 0x10-0x1f and 0x20-0x2f, a
	// new 0x10-0x2f covers both, while 0x18-0x27 is dropped because the first starts below it.
	for (size_t i = first; i < end; i++) {
		if (kids[i]->base < n->base || kids[i]->last > n->last)
			return; // partial overlap
	}
	// Moving the siblings in order keeps n's children sorted. The emptied slots are then erased
	// and n goes in at the same index, which preserves the order of the outer list.
	for (size_t i = first; i < end; i++)
		n->children.push_back(std::move(kids[i]));
	kids.erase(kids.begin() + first, kids.begin() + end);
	kids.insert(kids.begin() + first, std::move(n));
}

// Counts the nodes at every level. The total sizes the area that EmitFrameInfo fills, so both must
// visit the same trees.
size_t
CountNodes(const std::vector<std::unique_ptr<WfiNode>> &kids)
{
	size_t n = kids.size();
	for (const auto &k : kids)
		n += CountNodes(k->children);
	return n;
}

class Emitter {
public:
	explicit Emitter(std::string *out) : out_(out) {}

	// Adds a string with its terminator once and returns its offset in the blob; a repeat gets the
	// first offset. Interning "x" and then "ab" gives 0 and 2 in a new table, and the blob grows
	// to 5 bytes.
	uint64_t
	Intern(const std::string &s)
	{
		auto it = strings_.find(s);
		if (it != strings_.end())
			return it->second;
		uint64_t off = blob_.size();
		blob_.append(s);
		blob_.push_back('\0');
		strings_.emplace(s, off);
		return off;
	}
	// Offsets handed out by Intern are relative to the table until this is set.
	void
	PlaceStrings(uint64_t at)
	{
		table_ = at;
	}
	// Gives the file offset of a string, so it is meaningful only after PlaceStrings. The string
	// must have been interned, or at() throws.
	uint64_t
	Str(const std::string &s) const
	{
		return table_ + strings_.at(s);
	}
	uint64_t
	table() const
	{
		return table_;
	}
	const std::string &
	blob() const
	{
		return blob_;
	}

	// Copies a record's bytes over part of the output. The output must already be at full size, as
	// this overwrites and does not grow it.
	template <typename T>
	void
	Put(uint64_t at, const T &rec)
	{
		memcpy(&(*out_)[at], &rec, sizeof rec);
	}

private:
	std::string *out_;
	std::string blob_;
	std::unordered_map<std::string, uint64_t> strings_;
	uint64_t table_ = 0;
};

// The records the text loader would keep, in table order.
struct Normalised {
	struct Func {
		const SymbSource::Function *f;
		std::vector<const SymbSource::Line *> lines;
		std::vector<const SymbSource::Inline *> inlines;
	};
	std::map<int32_t, const SymbSource::File *> files;
	std::vector<Func> funcs;
	std::map<uint64_t, const SymbSource::Public *> publics;
	std::vector<std::unique_ptr<WfiNode>> roots[kSymbFrameInfoRoots];
	bool any_wfi = false;
	// These point into the SymbSource, as do the other record pointers here, so the source must
	// outlive this struct.
	std::vector<const SymbSource::CfiInitial *> cfi_init;
	std::map<uint64_t, const std::string *> cfi_delta;
};

// Where each table starts in the file; the string table comes last.
struct Layout {
	uint64_t func_size = 0;
	size_t line_count = 0, inline_count = 0, node_count = 0,
	       section_count = 0;
	uint64_t files_at = 0, funcs_at = 0, lines_at = 0, inlines_at = 0,
	         publics_at = 0;
	uint64_t wfi_at = 0, nodes_at = 0, cfi_init_at = 0, cfi_delta_at = 0,
	         sections_at = 0;
	uint64_t size = 0;
};

// An empty table is recorded as offset 0, since its laid-out position is really where the next
// table starts.
uint64_t
TableAt(uint64_t offset, size_t count)
{
	return count ? offset : 0;
}

void
Normalise(const SymbSource &src, Normalised *n)
{
	// emplace keeps the first file when an id repeats, and the map yields the files in ascending
	// id order.
	for (const auto &f : src.files)
		n->files.emplace(f.id, &f);

	ExclusiveRanges func_ranges;
	for (const auto &f : src.functions) {
		// Add runs first, so a function that then fails Fits32 still occupies its range and shuts
		// out later functions that overlap it. Lines and initial CFI rules below follow the same
		// order.
		if (!func_ranges.Add(f.address, f.size) ||
		    !Fits32(f.address, f.size))
			continue;
		Normalised::Func fn{&f, {}, {}};
		// The set is new for each function, so lines are compared only with others of the same
		// function.
		ExclusiveRanges line_ranges;
		for (const auto &l : f.lines) {
			if (line_ranges.Add(l.address, l.size) &&
			    Fits32(l.address, l.size))
				fn.lines.push_back(&l);
		}
		std::sort(fn.lines.begin(), fn.lines.end(),
		    [](auto *a, auto *b) { return a->address < b->address; });
		// Inlines are not tested for overlap or sorted; they keep their source order.
		for (const auto &in : f.inlines) {
			if (Fits32(in.address, in.size) && in.caller < k32)
				fn.inlines.push_back(&in);
		}
		n->funcs.push_back(std::move(fn));
	}
	std::sort(n->funcs.begin(), n->funcs.end(),
	    [](const Normalised::Func &a, const Normalised::Func &b) {
		    return a.f->address < b.f->address;
	    });

	// Address 0 is skipped, and the first public at an address wins.
	for (const auto &p : src.publics) {
		if (p.address != 0 && p.address < k32)
			n->publics.emplace(p.address, &p);
	}

	for (const auto &w : src.frame_info) {
		if (w.type < 0 || w.type >= int32_t(kSymbFrameInfoRoots) ||
		    !Fits32(w.rva, w.code_size))
			continue;
		auto node = std::make_unique<WfiNode>();
		node->base = w.rva;
		node->last = w.rva + w.code_size - 1;
		node->info = &w;
		NestInsert(n->roots[w.type], std::move(node), 1);
		n->any_wfi = true;
	}

	ExclusiveRanges cfi_ranges;
	for (const auto &c : src.cfi_initial) {
		if (cfi_ranges.Add(c.address, c.size) &&
		    Fits32(c.address, c.size))
			n->cfi_init.push_back(&c);
	}
	std::sort(n->cfi_init.begin(), n->cfi_init.end(),
	    [](auto *a, auto *b) { return a->address < b->address; });
	// Plain assignment makes the last rule at an address win, unlike the emplace used for files
	// and publics.
	for (const auto &d : src.cfi_delta) {
		if (d.address < k32)
			n->cfi_delta[d.address] = &d.rules;
	}
}

// Interns every string the records name and counts the lines and inlines.
void
Intern(const SymbSource &src, const Normalised &n, uint32_t version, Emitter *e,
    Layout *layout)
{
	for (const std::string *s : {&src.os, &src.arch, &src.debug_id,
	         &src.debug_file, &src.code_id, &src.code_file})
		e->Intern(*s);
	for (const auto &[id, f] : n.files)
		e->Intern(f->name);
	for (const auto &fn : n.funcs) {
		e->Intern(fn.f->name);
		layout->line_count += fn.lines.size();
		// Before version 3 a function record has no inline fields, so inline_count stays 0 and the
		// names stay out of the string table.
		if (version >= 3) {
			layout->inline_count += fn.inlines.size();
			for (auto *in : fn.inlines)
				e->Intern(in->name);
		}
	}
	for (const auto &[a, p] : n.publics)
		e->Intern(p->name);
	// Walks the source and not the trees, so program strings of entries that were dropped are
	// interned too.
	for (const auto &w : src.frame_info)
		e->Intern(w.program_string);
	for (auto *c : n.cfi_init)
		e->Intern(c->rules);
	for (const auto &[a, r] : n.cfi_delta)
		e->Intern(*r);
}

// Header, record tables, string table last.
void
LayOut(const SymbSource &src, const Normalised &n, uint32_t version, Emitter *e,
    Layout *l)
{
	l->func_size = SymbFunctionRecordSize(version);
	for (const auto &r : n.roots)
		l->node_count += CountNodes(r);
	l->section_count = version >= 2 ? src.sections.size() : 0;
	uint64_t at = SymbHeaderSize(version);
	// Reserves bytes at the running offset and returns where they start. The header and all record
	// sizes are multiples of 8, so each table stays 8-byte aligned; strings have no such size and
	// therefore go last. In version 2, one file and one function put files at 184, functions at
	// 200 and the next table at 232.
	auto take = [&at](uint64_t bytes) {
		uint64_t here = at;
		at += bytes;
		return here;
	};
	l->files_at = take(n.files.size() * sizeof(symb_file));
	l->funcs_at = take(n.funcs.size() * l->func_size);
	l->lines_at = take(l->line_count * sizeof(symb_line));
	l->inlines_at = take(l->inline_count * sizeof(symb_inline));
	l->publics_at = take(n.publics.size() * sizeof(symb_public));
	l->wfi_at = take(n.any_wfi
	        ? kSymbFrameInfoRoots * sizeof(symb_nested_window_frame_info)
	        : 0);
	l->nodes_at =
	    take(l->node_count * sizeof(symb_nested_window_frame_info));
	l->cfi_init_at = take(n.cfi_init.size() * sizeof(symb_cfi_rule));
	l->cfi_delta_at =
	    take(n.cfi_delta.size() * sizeof(symb_cfi_delta_rule));
	l->sections_at = take(l->section_count * sizeof(symb_section));
	e->PlaceStrings(take(e->blob().size()));
	l->size = at;
}

void
EmitHeader(const SymbSource &src, const Normalised &n, uint32_t version,
    const Layout &l, Emitter &e)
{
	symb_header h{};
	memcpy(h.v1.metadata.magic, kSymbMagic, sizeof kSymbMagic);
	h.v1.metadata.version = version;
	h.v1.os = e.Str(src.os);
	h.v1.arch = e.Str(src.arch);
	h.v1.debug_id = e.Str(src.debug_id);
	h.v1.debug_file = e.Str(src.debug_file);
	// The code id and code file are written as a pair: if either is set both get offsets,
	// otherwise both stay 0.
	if (!src.code_id.empty() || !src.code_file.empty()) {
		h.v1.code_id = e.Str(src.code_id);
		h.v1.code_file = e.Str(src.code_file);
	}
	h.v1.string_table = e.table();
	h.v1.string_table_size = e.blob().size();
	h.v1.files = TableAt(l.files_at, n.files.size());
	h.v1.file_count = n.files.size();
	h.v1.functions = TableAt(l.funcs_at, n.funcs.size());
	h.v1.function_count = n.funcs.size();
	h.v1.public_functions = TableAt(l.publics_at, n.publics.size());
	h.v1.public_function_count = n.publics.size();
	h.v1.windows_frame_info = n.any_wfi ? l.wfi_at : 0;
	h.v1.windows_frame_info_count = n.any_wfi ? kSymbFrameInfoRoots : 0;
	h.v1.cfi_initial_rules = TableAt(l.cfi_init_at, n.cfi_init.size());
	h.v1.cfi_initial_rule_count = n.cfi_init.size();
	h.v1.cfi_delta_rules = TableAt(l.cfi_delta_at, n.cfi_delta.size());
	h.v1.cfi_delta_rule_count = n.cfi_delta.size();
	// A version 1 header ends at byte 168, where the first table may start, so only the v1 part
	// may be written there.
	if (version >= 2) {
		h.sections = TableAt(l.sections_at, l.section_count);
		h.section_count = l.section_count;
		e.Put(0, h);
	} else {
		e.Put(0, h.v1);
	}
}

void
EmitFunctions(
    const Normalised &n, uint32_t version, const Layout &l, Emitter &e)
{
	// These cursors run on across functions, because all lines share one table and all inlines
	// another. Each function records the cursor's value before its own entries advance it.
	uint64_t line_at = l.lines_at, inline_at = l.inlines_at;
	uint64_t i = 0;
	for (const auto &fn : n.funcs) {
		symb_func_inline rec{};
		rec.func.name = e.Str(fn.f->name);
		rec.func.address = uint32_t(fn.f->address);
		rec.func.size = uint32_t(fn.f->size);
		rec.func.parameter_size = fn.f->parameter_size;
		rec.func.line_count = uint32_t(fn.lines.size());
		rec.func.lines = TableAt(line_at, fn.lines.size());
		for (auto *line : fn.lines) {
			e.Put(line_at,
			    symb_line{uint32_t(line->address),
			        uint32_t(line->size), line->file, line->line});
			line_at += sizeof(symb_line);
		}
		if (version >= 3) {
			rec.inline_count = uint32_t(fn.inlines.size());
			rec.inlines = TableAt(inline_at, fn.inlines.size());
			for (auto *in : fn.inlines) {
				e.Put(inline_at,
				    symb_inline{uint32_t(in->address),
				        uint32_t(in->size), in->file, in->line,
				        uint32_t(in->caller), 0,
				        e.Str(in->name)});
				inline_at += sizeof(symb_inline);
			}
			e.Put(l.funcs_at + l.func_size * i++, rec);
		} else {
			// The version 3 record begins with the plain symb_func, so older versions write just
			// that part at their smaller stride.
			e.Put(l.funcs_at + l.func_size * i++, rec.func);
		}
	}
}

// The five roots, then the children arrays depth-first after them.
void
EmitFrameInfo(const Normalised &n, const Layout &l, Emitter &e)
{
	uint64_t nodes_at = l.nodes_at;
	// Writes one sibling array and everything below it, and returns the array's offset, or 0 for
	// no siblings. The lambda receives itself as an argument so that it can recurse.
	auto place =
	    [&](auto &&self,
	        const std::vector<std::unique_ptr<WfiNode>> &kids) -> uint64_t {
		if (kids.empty())
			return 0;
		const uint64_t array_at = nodes_at;
		// The whole array is reserved before any child is visited, which keeps siblings
		// contiguous. Two siblings take 128 bytes, so the first one's children start 128 bytes
		// after the array.
		nodes_at += kids.size() * sizeof(symb_nested_window_frame_info);
		for (size_t k = 0; k < kids.size(); k++) {
			const WfiNode &node = *kids[k];
			const SymbSource::FrameInfo &w = *node.info;
			symb_nested_window_frame_info rec{};
			rec.wfi.type = w.type;
			rec.wfi.valid = -1;
			rec.wfi.prolog_size = uint16_t(w.prolog_size);
			rec.wfi.epilog_size = uint16_t(w.epilog_size);
			rec.wfi.parameter_size = uint16_t(w.parameter_size);
			rec.wfi.saved_register_size =
			    uint16_t(w.saved_register_size);
			rec.wfi.local_size = w.local_size;
			rec.wfi.max_stack_size = w.max_stack_size;
			rec.wfi.allocates_base_pointer =
			    w.allocates_base_pointer;
			rec.wfi.program_string = w.program_string.empty()
			    ? 0
			    : e.Str(w.program_string);
			rec.base = uint32_t(node.base);
			rec.address = uint32_t(node.last);
			// The recursion moves nodes_at, so this record's own position is computed from the
			// saved array_at.
			rec.map = self(self, node.children);
			rec.map_count = node.children.size();
			e.Put(array_at + k * sizeof rec, rec);
		}
		return array_at;
	};
	// All five roots are written even when some have no nodes; those get a map of 0 and a count of
	// 0.
	for (uint64_t r = 0; r < kSymbFrameInfoRoots; r++) {
		symb_nested_window_frame_info root{};
		root.wfi.type = int32_t(r);
		root.map = place(place, n.roots[r]);
		root.map_count = n.roots[r].size();
		e.Put(l.wfi_at + r * sizeof root, root);
	}
}

void
Emit(const SymbSource &src, const Normalised &n, uint32_t version,
    const Layout &l, Emitter &e, std::string *out)
{
	// Must come before any Put, which writes into existing bytes. Bytes that no record covers stay
	// zero.
	out->assign(l.size, '\0');
	memcpy(&(*out)[e.table()], e.blob().data(), e.blob().size());
	EmitHeader(src, n, version, l, e);

	// The 16 here and below is the size of each of these records, as asserted in symb.h. Iterating
	// the maps writes files by id and publics and CFI deltas by address, in ascending order.
	uint64_t i = 0;
	for (const auto &[id, f] : n.files)
		e.Put(l.files_at + 16 * i++, symb_file{id, 0, e.Str(f->name)});
	EmitFunctions(n, version, l, e);
	i = 0;
	for (const auto &[a, p] : n.publics)
		e.Put(l.publics_at + 16 * i++,
		    symb_public{
		        e.Str(p->name), uint32_t(a), p->parameter_size});
	if (n.any_wfi)
		EmitFrameInfo(n, l, e);
	i = 0;
	for (auto *c : n.cfi_init)
		e.Put(l.cfi_init_at + 16 * i++,
		    symb_cfi_rule{uint32_t(c->address), uint32_t(c->size),
		        e.Str(c->rules)});
	i = 0;
	for (const auto &[a, r] : n.cfi_delta)
		e.Put(l.cfi_delta_at + 16 * i++,
		    symb_cfi_delta_rule{uint32_t(a), 0, e.Str(*r)});
	for (size_t s = 0; s < l.section_count; s++)
		e.Put(l.sections_at + 16 * s,
		    symb_section{
		        src.sections[s].virtaddr, src.sections[s].rawsize});
}

} // namespace

// Returns false for a version outside 1 to 3 and leaves *out untouched. Otherwise it replaces the
// contents of *out and returns true, even if some records were left out.
bool
SymbWrite(const SymbSource &src, uint32_t version, std::string *out)
{
	if (version < 1 || version > 3)
		return false;
	Normalised n;
	Normalise(src, &n);
	Emitter e(out);
	Layout layout;
	// Interning must finish before LayOut, which needs the line and inline counts and the final
	// blob size.
	Intern(src, n, version, &e, &layout);
	LayOut(src, n, version, &e, &layout);
	Emit(src, n, version, layout, e, out);
	return true;
}

} // namespace dumpkit
