/*
 * Builds and reads a binary table that leads from the qualified names of global variables to their
 * DIEs. When building, vx_gvc_bf collects files, units, entries and strings in a context, possibly
 * over several calls; vx_gvc_size then gives the buffer size and vx_gvc_write sorts the records
 * into the buffer. When reading, vx_gvc_init checks the image and points into it without copying,
 * so the data must outlive the cache and the strings it hands out. Iterators narrow the sorted
 * records by binary search and, on request, open the object file and find the DIE. Writer and
 * reader share the record layout and the strcmp order, so these must change together.
 */
#include "dwarf/gv_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "asset.h"
#include "image.h"
#include "rovar/process.h"

namespace {

// Record sizes in the image. A file holds path at 0, build ID at 4, its length at 27, time at 28,
// entry count at 36 and run start at 40. A unit holds file at 0, name at 4, base name at 8, offset
// at 12, count at 20 and run start at 24. An entry holds symbol at 0, unit at 4 and DIE offset at
// 8.
constexpr size_t kHeader = 16, kFile = 44, kCu = 28, kEntry = 16;

bool
has_attr(vx_dwarf_die *die, uint64_t name)
{
	vx_dwarf_die_attr *value = nullptr;
	const vx_dwarf_attribute *attribute = nullptr;
	return vx_dwarf_die_attr_get(die, name, &value, &attribute);
}

} // namespace

struct vx_gvc_gen_file {
	uint32_t path; // string offset
	vx_bf_build_id build;
	uint64_t build_time;
	// Stays 0 until all units of the file have been walked.
	uint32_t n_entry;
	// Position in the written table, assigned by vx_gvc_write; 0 before that.
	uint32_t sorted_index;
};

struct vx_gvc_gen_cu {
	uint32_t name, basename; // string offsets
	// Index into the context's files in the order they were added, not the sorted position that
	// goes into the image.
	uint32_t file;
	// Start of the unit, compared again when an iterator resolves an entry.
	uint64_t offset;
	uint32_t n_entry;
	uint32_t sorted_index;
};

struct vx_gvc_gen_entry {
	uint32_t symbol;
	// Index into the context's cus in the order they were added.
	uint32_t cu;
	uint64_t offset;
	// Offset of the DIE that refers back to this declaration, or 0 if none was found. When set, it
	// is written in place of offset.
	uint64_t spec_offset;
};

struct vx_gvc_context {
	uint64_t flags;
	std::vector<vx_gvc_gen_file> files;
	std::vector<vx_gvc_gen_cu> cus;
	std::vector<vx_gvc_gen_entry> entries;
	// Null-terminated strings laid end to end; the records name them by byte offset.
	std::string strtab;
	std::unordered_map<std::string, uint32_t> lookup;
	// Declarations of the unit being walked, by DIE offset.
	std::unordered_map<uint64_t, uint32_t> declarations;
};

vx_gvc_context *
vx_gvc_context_create(uint64_t flags)
{
	auto *c = new (std::nothrow) vx_gvc_context();
	if (c != nullptr)
		c->flags = flags;
	return c;
}

void
vx_gvc_context_destroy(vx_gvc_context *context)
{
	delete context;
}

namespace {

// Returns the offset of s in the string table, adding it only when it is new. Starting empty, "a"
// gets 0, "bc" gets 2 after the first terminator, and a second "a" gets 0 again. An offset too
// large for 32 bits implies a table that vx_gvc_write refuses.
uint32_t
text(vx_gvc_context *c, const std::string &s)
{
	auto it = c->lookup.find(s);
	if (it != c->lookup.end())
		return it->second;
	uint32_t at = uint32_t(c->strtab.size());
	c->strtab.append(s);
	c->strtab.push_back('\0');
	c->lookup.emplace(s, at);
	return at;
}

// Walks one unit's DIEs; the prefix is the qualified scope ("a::B::").
// Iterative, so crafted nesting cannot exhaust the stack.
void
walk_unit(vx_gvc_context *c, uint32_t cu, vx_dwarf_die *first, uint32_t *made)
{
	struct item {
		vx_dwarf_die *die;
		size_t prefix_len;
	};
	std::string prefix;
	std::vector<item> todo;
	// Siblings are pushed in order and the new part is then reversed, so the stack yields them in
	// their original order. A declaration is thus visited before a later DIE that refers to it,
	// which the lookup in declarations depends on.
	auto push_children = [&todo](vx_dwarf_die *d, size_t len) {
		size_t mark = todo.size();
		for (; d != nullptr; d = d->linkage)
			todo.push_back({d, len});
		std::reverse(todo.begin() + mark, todo.end());
	};
	push_children(first, 0);
	while (!todo.empty()) {
		item it = todo.back();
		todo.pop_back();
		// For a namespace a holding class B and then variable y, the prefix grows to "a::B::"
		// while B's members are visited; y was pushed with length 3, so the cut leaves "a::".
		prefix.resize(it.prefix_len);
		vx_dwarf_die *d = it.die;
		switch (d->tag) {
		case DW_TAG_compile_unit:
			push_children(d->children.first, prefix.size());
			break;
		case DW_TAG_namespace:
		case DW_TAG_structure_type:
		case DW_TAG_class_type: {
			const char *name = vx_dwarf_die_name(d);
			std::string scoped = prefix;
			// An unnamed scope adds nothing, so its members are named as part of the enclosing
			// scope.
			if (name != nullptr && name[0] != '\0')
				scoped.append(name).append("::");
			push_children(d->children.first, scoped.size());
			// Along a depth-first walk each prefix extends the one before, so
			// cutting back to an item's length restores its scope.
			prefix = scoped;
			break;
		}
		case DW_TAG_variable:
		case DW_TAG_member: {
			const char *name = vx_dwarf_die_name(d);
			// A variable needs a location or a constant value; a member counts only with a
			// constant value or, below, as a declaration.
			bool value = (d->tag == DW_TAG_variable &&
			                 has_attr(d, DW_AT_location)) ||
			    has_attr(d, DW_AT_const_value);
			bool declaration = name != nullptr &&
			    vx_dwarf_die_flag(d, DW_AT_declaration);
			vx_dwarf_die_attr *spec = nullptr;
			const vx_dwarf_attribute *spec_attr = nullptr;
			// A DIE that refers to a declaration makes no entry of its own. It only leaves its
			// offset on the declaration's entry, so the variable is listed once, under the name
			// built from the declaration's scope.
			if (vx_dwarf_die_attr_get(
			        d, DW_AT_declaration_ref, &spec, &spec_attr)) {
				vx_dwarf_die *target =
				    vx_dwarf_die_declaration_of(d);
				uint64_t target_offset = target != nullptr
				    ? target->offset
				    : spec->value;
				auto found =
				    c->declarations.find(target_offset);
				if (found != c->declarations.end()) {
					vx_log_debug(
					    "Setting DIE %#llx "
					    "declaration reference to %#llx\n",
					    (unsigned long long)target_offset,
					    (unsigned long long)d->offset);
					c->entries[found->second].spec_offset =
					    d->offset;
				} else {
					vx_log_debug(
					    "Variable DIE with unknown "
					    "declaration reference offset "
					    "%#llx\n",
					    (unsigned long long)target_offset);
				}
				break;
			}
			if (!((name != nullptr && value) || declaration))
				break;
			if (declaration)
				vx_log_debug(
				    "Found declaration DIE %#llx / %s\n",
				    (unsigned long long)d->offset, name);
			c->entries.push_back(
			    {text(c, prefix + name), cu, d->offset, 0});
			(*made)++;
			// An index is kept rather than a pointer, because entries may move in memory as the
			// vector grows.
			if (declaration)
				c->declarations[d->offset] =
				    uint32_t(c->entries.size() - 1);
			break;
		}
		default:
			break; // functions and everything else, with their children
		}
	}
}

} // namespace

// Callback for one object file: adds its record, its units and their entries to the context.
// Returning true for an object without DWARF makes that no error, and nothing is recorded for it.
static bool
gvc_bf_file(vx_bf *bf, const char *alias, vx_array_cu cu_list, void *closure)
{
	auto *c = static_cast<vx_gvc_context *>(closure);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr) {
		vx_log_debug("File %s has no DWARF information.\n", bf->path);
		return true;
	}
	const char *path = alias != nullptr ? alias : bf->path;
	uint32_t file = uint32_t(c->files.size());
	// Marks to cut back to if the file turns out to have no entries.
	size_t first_cu = c->cus.size(), first_entry = c->entries.size();
	c->files.push_back(
	    {text(c, path), bf->build, uint64_t(bf->st.st_mtim.tv_sec), 0, 0});
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(
	    &it, dwarf, vx_ac_cu_filter, cu_list, c->flags & 1);
	uint32_t total = 0;
	while (vx_dwarf_cu *unit = vx_dwarf_cu_iterator_next(&it)) {
		const char *name = unit->name != nullptr ? unit->name : "";
		vx_log_debug("processing CU %s at offset %#llx in file %s\n",
		    name, (unsigned long long)unit->start, path);
		uint32_t made = 0;
		c->declarations.clear();
		// The index passed is the one the unit will get if it is pushed below. A unit that made no
		// entries is not pushed, and the next unit reuses the index.
		walk_unit(c, uint32_t(c->cus.size()), unit->die.first, &made);
		if (made == 0)
			continue;
		uint32_t name_at = text(c, name);
		const char *slash = strrchr(name, '/');
		// The base name is the tail of the full name and needs no string of its own: for "src/a.c"
		// at offset 10 it starts at 14.
		uint32_t base_at = slash != nullptr
		    ? name_at + uint32_t(slash + 1 - name)
		    : name_at;
		c->cus.push_back(
		    {name_at, base_at, file, unit->start, made, 0});
		total += made;
	}
	vx_dwarf_cu_iterator_close(&it);
	c->declarations.clear();
	// A file without entries leaves no record. Strings already added stay in the table, where the
	// offsets of other strings depend on their place.
	if (total == 0) {
		c->files.pop_back();
		c->cus.resize(first_cu);
		c->entries.resize(first_entry);
	} else {
		c->files.back().n_entry = total;
	}
	return true;
}

// Must add up to exactly what vx_gvc_write fills. For 1 file, 2 units, 3 entries and 50 string
// bytes: 16 + 44 + 56 + 48 + 32 + 50 = 246.
size_t
vx_gvc_size(void *context)
{
	auto *c = static_cast<vx_gvc_context *>(context);
	return kHeader + kFile * c->files.size() + kCu * c->cus.size() +
	    kEntry * c->entries.size() +
	    4 * (2 * c->entries.size() + c->cus.size()) + c->strtab.size();
}

// Writes the image into a buffer of at least vx_gvc_size bytes. The order is fixed: files get
// their sorted positions first, units store those, and entries store the units'. On false nothing
// has been written.
bool
vx_gvc_write(void *buffer, void *context)
{
	auto *c = static_cast<vx_gvc_context *>(context);
	auto *out = static_cast<uint8_t *>(buffer);
	// The reverse table holds two indices per entry and its positions are stored in 32 bits, hence
	// half the range: 2147483647 entries need positions up to 4294967293.
	if (c->strtab.size() > UINT32_MAX ||
	    c->entries.size() > UINT32_MAX / 2) {
		vx_log_warning(
		    "global variable cache exceeds its 32-bit fields\n");
		return false;
	}
	uint32_t n_file = uint32_t(c->files.size()),
	         n_cu = uint32_t(c->cus.size()),
	         n_entry = uint32_t(c->entries.size()),
	         strtab_len = uint32_t(c->strtab.size());
	const char *strtab = c->strtab.data();
	vx_image_put32(out, n_file);
	vx_image_put32(out + 4, n_cu);
	vx_image_put32(out + 8, n_entry);
	vx_image_put32(out + 12, strtab_len);
	uint8_t *files = out + kHeader;
	uint8_t *cus = files + kFile * n_file;
	uint8_t *entries = cus + kCu * n_cu;
	uint8_t *reverse = entries + kEntry * n_entry;
	uint8_t *strings = reverse + 4 * (2 * uint64_t(n_entry) + n_cu);
	// Sorts by text, not by offset. The reader searches with strcmp too, so another order here
	// would make its binary search miss records.
	auto by = [strtab](uint32_t a, uint32_t b) {
		return strcmp(strtab + a, strtab + b) < 0;
	};

	std::vector<uint32_t> order(n_file);
	for (uint32_t i = 0; i < n_file; i++)
		order[i] = i;
	std::stable_sort(
	    order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
		    return by(c->files[a].path, c->files[b].path);
	    });
	// Next free reverse slot for each file, indexed by the order in which files were added.
	std::vector<uint32_t> file_cursor(n_file);
	// Start of the next run in the reverse table. It is not reset between files and units: with
	// files of 3 and 2 entries the file runs start at 0 and 3, and the first unit run starts at 5.
	uint32_t run = 0;
	for (uint32_t i = 0; i < n_file; i++) {
		vx_gvc_gen_file &f = c->files[order[i]];
		f.sorted_index = i;
		file_cursor[order[i]] = run;
		uint8_t *r = files + kFile * i;
		vx_image_put32(r, f.path);
		memcpy(r + 4, f.build.id, sizeof f.build.id);
		r[27] = f.build.length;
		vx_image_put64(r + 28, f.build_time);
		vx_image_put32(r + 36, f.n_entry);
		vx_image_put32(r + 40, run);
		run += f.n_entry;
	}
	order.resize(n_cu);
	for (uint32_t i = 0; i < n_cu; i++)
		order[i] = i;
	std::stable_sort(
	    order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
		    return by(c->cus[a].name, c->cus[b].name);
	    });
	std::vector<uint32_t> cu_cursor(n_cu);
	for (uint32_t i = 0; i < n_cu; i++) {
		vx_gvc_gen_cu &u = c->cus[order[i]];
		u.sorted_index = i;
		cu_cursor[order[i]] = run;
		uint8_t *r = cus + kCu * i;
		// Needs the files' sorted positions from the loop above.
		vx_image_put32(r, c->files[u.file].sorted_index);
		vx_image_put32(r + 4, u.name);
		vx_image_put32(r + 8, u.basename);
		vx_image_put64(r + 12, u.offset);
		vx_image_put32(r + 20, u.n_entry);
		vx_image_put32(r + 24, run);
		run += u.n_entry;
	}
	// The order left by the sort on full names is the starting point, so units with the same base
	// name stay in full-name order.
	std::stable_sort(
	    order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
		    return by(c->cus[a].basename, c->cus[b].basename);
	    });
	// This third part of the reverse table follows both sets of entry runs and lists sorted unit
	// positions by base name.
	for (uint32_t i = 0; i < n_cu; i++)
		vx_image_put32(reverse + 4 * (2 * uint64_t(n_entry) + i),
		    c->cus[order[i]].sorted_index);
	order.resize(n_entry);
	for (uint32_t i = 0; i < n_entry; i++)
		order[i] = i;
	std::stable_sort(
	    order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
		    return by(c->entries[a].symbol, c->entries[b].symbol);
	    });
	for (uint32_t i = 0; i < n_entry; i++) {
		const vx_gvc_gen_entry &e = c->entries[order[i]];
		const vx_gvc_gen_cu &u = c->cus[e.cu];
		uint8_t *r = entries + kEntry * i;
		vx_image_put32(r, e.symbol);
		vx_image_put32(r + 4, u.sorted_index);
		vx_image_put64(
		    r + 8, e.spec_offset != 0 ? e.spec_offset : e.offset);
		// Entries are visited in symbol order and each position is appended to the run of its unit
		// and of its file, so every run is itself sorted by symbol. narrow depends on that.
		vx_image_put32(reverse + 4 * uint64_t(cu_cursor[e.cu]++), i);
		vx_image_put32(
		    reverse + 4 * uint64_t(file_cursor[u.file]++), i);
	}
	memcpy(strings, c->strtab.data(), strtab_len);
	return true;
}

// The loaded image.

bool
vx_gvc_init(vx_gvc *cache, void *asset, const void *data, size_t length)
{
	const auto *p = static_cast<const uint8_t *>(data);
	if (length < kHeader) {
		vx_log_warning(
		    "global variable cache data is too small for header\n");
		return false;
	}
	uint32_t n_file = vx_image_u32(p), n_cu = vx_image_u32(p + 4),
	         n_entry = vx_image_u32(p + 8),
	         strtab_len = vx_image_u32(p + 12);
	// Computed in 64 bits, since 32-bit counts times the record sizes could wrap and pass the test
	// below. Data longer than needed is accepted.
	uint64_t need = kHeader + uint64_t(kFile) * n_file +
	    uint64_t(kCu) * n_cu + uint64_t(kEntry) * n_entry +
	    4 * (2 * uint64_t(n_entry) + n_cu) + strtab_len;
	if (need > length) {
		vx_log_warning("global variable cache section is too small for "
		               "data specified in header\n");
		return false;
	}
	const uint8_t *strtab = p + need - strtab_len;
	// With a zero as the last byte, a string that starts inside the table also ends inside it.
	if (strtab_len > 0 && strtab[strtab_len - 1] != '\0') {
		vx_log_warning("global variables cache string table does not "
		               "end with null byte\n");
		return false;
	}
	cache->data = p;
	cache->n_file = n_file;
	cache->n_cu = n_cu;
	cache->n_entry = n_entry;
	cache->strtab_len = strtab_len;
	cache->files = p + kHeader;
	cache->cus = cache->files + kFile * n_file;
	cache->entries = cache->cus + kCu * n_cu;
	cache->reverse = cache->entries + kEntry * n_entry;
	// Counted in 4-byte slots, not bytes: it skips the two sets of entry runs.
	cache->cu_basename_offset = 2 * n_entry;
	cache->strtab = reinterpret_cast<const char *>(strtab);
	cache->asset = asset;
	// One slot per file: null means not tried yet, VX_IMAGE_BF_FAILED that opening failed,
	// anything else is an open object on which the cache holds a reference.
	cache->bfs.assign(n_file, nullptr);
	vx_log_debug(
	    "Have %u files, %u CUs, %u entries\n", n_file, n_cu, n_entry);
	return true;
}

// Drops the cache's references and also forgets failures, so a later resolve tries each file anew.
// Resolved iterator entries borrow these objects without a reference of their own, so they must be
// done with first.
void
vx_gvc_objects_release(vx_gvc *cache)
{
	for (vx_bf *&bf : cache->bfs) {
		if (bf != nullptr && bf != VX_IMAGE_BF_FAILED)
			vx_bf_close(bf);
		bf = nullptr;
	}
}

void
vx_gvc_close(vx_gvc *cache)
{
	vx_gvc_objects_release(cache);
	cache->bfs.clear();
}

namespace {

// Bounds-checked access: every index and string offset is checked before
// use (vx_image_record_string for the string-naming records).

const char *
entry_symbol(const vx_gvc *g, uint32_t ix)
{
	return vx_image_record_string(g->entries, g->n_entry, kEntry, 0, ix,
	    g->strtab, g->strtab_len, "entry");
}

bool
reverse_at(const vx_gvc *g, uint64_t ix, uint32_t *out)
{
	// Positions from 2 * n_entry on hold unit positions, not entries, so they are refused here.
	if (ix >= 2 * uint64_t(g->n_entry)) {
		vx_log_warning(
		    "reverse entry index %u is out-of-bounds\n", unsigned(ix));
		return false;
	}
	*out = vx_image_u32(g->reverse + 4 * ix);
	return true;
}

// offset_at: 4 for the name, 8 for the base name.
const char *
cu_string(const vx_gvc *g, uint32_t ix, size_t offset_at)
{
	return vx_image_record_string(g->cus, g->n_cu, kCu, offset_at, ix,
	    g->strtab, g->strtab_len, "CU");
}

const char *
file_path(const vx_gvc *g, uint32_t ix)
{
	return vx_image_record_string(g->files, g->n_file, kFile, 0, ix,
	    g->strtab, g->strtab_len, "file");
}

// Turns a position in base-name order into a unit position. The value read is not checked here;
// callers pass it to cu_string, which does.
bool
basename_cu(const vx_gvc *g, uint32_t ix, uint32_t *out)
{
	if (ix >= g->n_cu) {
		vx_log_warning(
		    "CU reverse entry index %u is out-of-bounds\n", ix);
		return false;
	}
	*out = vx_image_u32(
	    g->reverse + 4 * (uint64_t(g->cu_basename_offset) + ix));
	return true;
}

// The entry index at position i of the iterator's current run.
bool
run_entry(const vx_gvc_iterator *it, uint32_t i, uint32_t *entry)
{
	// Without a unit or object the run covers the entry table itself, so position and entry index
	// are the same.
	if (it->type == VX_GVC_ITERATOR_NORMAL) {
		*entry = i;
		return true;
	}
	return reverse_at(it->cache, i, entry);
}

// Binary search over [0, n) of a sorted string column: the range equal to
// key.
template <typename Get>
void
equal_range(
    uint32_t n, const char *key, Get get, uint32_t *first, uint32_t *last)
{
	// The first loop finds the first string not below key, the second the first one above it. For
	// a, b, b, c and key b this gives 1 and 3; for a key that is not there both are equal. A null
	// string, from a broken record, gives an empty range.
	uint32_t lo = 0, hi = n;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		const char *s = get(mid);
		if (s == nullptr) {
			*first = *last = 0;
			return;
		}
		if (strcmp(s, key) < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	*first = lo;
	hi = n;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		const char *s = get(mid);
		if (s == nullptr) {
			*first = *last = 0;
			return;
		}
		if (strcmp(s, key) <= 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	*last = lo;
}

// Narrows [index, end_index) to the entries whose symbol equals the
// iterator's symbol (the run is sorted by symbol). A corrupt entry
// empties the run.
void
narrow(vx_gvc_iterator *it)
{
	if (it->symbol == nullptr)
		return;
	// The search counts from 0, so base is added back: in a run from 5 to 10, matches at 2 and 3
	// leave 7 to 9.
	uint32_t base = it->index, first, last;
	bool broken = false;
	equal_range(
	    it->end_index - base, it->symbol,
	    [it, base, &broken](uint32_t i) {
		    uint32_t e;
		    const char *s = run_entry(it, base + i, &e)
		        ? entry_symbol(it->cache, e)
		        : nullptr;
		    broken = broken || s == nullptr;
		    return s;
	    },
	    &first, &last);
	it->index = broken ? it->end_index : base + first;
	it->end_index = broken ? it->end_index : base + last;
}

// Sets the entry run of the current chunk (unit or file); false when the
// chunk record is broken.
bool
chunk_run(vx_gvc_iterator *it)
{
	vx_gvc *g = it->cache;
	uint32_t ix = it->chunk_index;
	const uint8_t *r;
	uint32_t n, start;
	if (it->type == VX_GVC_ITERATOR_CU) {
		// For a search by base name chunk_index counts in base-name order and is first translated
		// to the unit's place in the table.
		if ((it->flags & VX_GVC_BASENAME) && !basename_cu(g, ix, &ix))
			return false;
		// The string itself is not used; the call shows that ix lies inside the table before the
		// record is read.
		if (cu_string(g, ix, 4) == nullptr)
			return false;
		r = g->cus + kCu * ix;
		n = vx_image_u32(r + 20);
		start = vx_image_u32(r + 24);
	} else {
		if (file_path(g, ix) == nullptr)
			return false;
		r = g->files + kFile * ix;
		n = vx_image_u32(r + 36);
		start = vx_image_u32(r + 40);
	}
	// Added in 64 bits so that a large start plus n cannot wrap around and pass.
	if (uint64_t(start) + n > 2 * uint64_t(g->n_entry)) {
		vx_log_warning(
		    "reverse entry index %u is out-of-bounds\n", start);
		return false;
	}
	it->index = start;
	it->end_index = start + n;
	narrow(it);
	return true;
}

// Opens a file's object on first use and keeps it in the slot for later entries. file must already
// be in range, which vx_gvc_iterator_next ensures by calling file_path first. The caller gets a
// borrowed pointer.
vx_bf *
entry_bf(vx_gvc *g, uint32_t file, const char *path)
{
	vx_bf *&slot = g->bfs[file];
	if (slot == VX_IMAGE_BF_FAILED)
		return nullptr;
	if (slot != nullptr)
		return slot;
	// The traced process's own object carries its load address and link
	// map, which variables and thread-local storage need.
	vx_process *process = g->asset != nullptr
	    ? static_cast<vx_asset *>(g->asset)->process
	    : nullptr;
	vx_bf *bf = nullptr;
	if (process != nullptr) {
		bf = vx_process_backing_file_path(process, path, nullptr);
		// The process keeps its own reference; this one belongs to the slot and is dropped by
		// vx_gvc_objects_release.
		if (bf != nullptr)
			bf->ref++;
	} else {
		bf = vx_bf_open(path, 0, S_IFREG);
	}
	if (bf == nullptr) {
		vx_log_warning(
		    "Failed to load file %s into global variable cache\n",
		    path);
		slot = VX_IMAGE_BF_FAILED;
		return nullptr;
	}
	const uint8_t *r = g->files + kFile * file;
	vx_bf_build_id want;
	memcpy(want.id, r + 4, sizeof want.id);
	want.length = r[27];
	// The cached DIE offsets hold only for the build they were taken from. In another build at the
	// same path they would point at unrelated data.
	if (!vx_bf_build_id_equal(&want, &bf->build)) {
		vx_log_warning("Failed to load file %s into cache.  Build ID "
		               "does not match cached value\n",
		    path);
		vx_bf_close(bf);
		slot = VX_IMAGE_BF_FAILED;
		return nullptr;
	}
	slot = bf;
	return bf;
}

} // namespace

// Lists the paths in sorted order, leaving out broken records. The pointers lead into the image
// and last as long as it does.
std::vector<const char *>
vx_gvc_object_list(vx_gvc *cache)
{
	std::vector<const char *> out;
	for (uint32_t i = 0; i < cache->n_file; i++)
		if (const char *p = file_path(cache, i))
			out.push_back(p);
	return out;
}

// Picks the narrowest starting point: a unit's entries if cu_name is given, else a file's, else
// the whole table. No match is not a failure, as the iterator is then simply empty. False means
// that memory ran out. The strings are copied, so vx_gvc_iterator_deinit must follow.
bool
vx_gvc_iterator_init(vx_gvc_iterator *it, vx_gvc *cache, const char *obj_name,
    const char *cu_name, const char *symbol, unsigned flags)
{
	memset(it, 0, sizeof *it);
	it->cache = cache;
	// Other bits from the caller are dropped; VX_GVC_BASENAME is set below by the iterator itself.
	it->flags = flags & VX_GVC_RESOLVE;
	if (symbol != nullptr && (it->symbol = strdup(symbol)) == nullptr)
		return false;
	if (obj_name != nullptr &&
	    (it->obj_name = strdup(obj_name)) == nullptr) {
		vx_gvc_iterator_deinit(it);
		return false;
	}
	if (cu_name != nullptr) {
		it->type = VX_GVC_ITERATOR_CU;
		// A name with a slash must match the full unit name. Without one it is compared with base
		// names, so "a.c" finds both "lib/a.c" and "src/a.c". An obj_name given as well is applied
		// later, entry by entry.
		if (strchr(cu_name, '/') != nullptr) {
			equal_range(
			    cache->n_cu, cu_name,
			    [cache](
			        uint32_t i) { return cu_string(cache, i, 4); },
			    &it->chunk_index, &it->chunk_end_index);
		} else {
			it->flags |= VX_GVC_BASENAME;
			equal_range(
			    cache->n_cu, cu_name,
			    [cache](uint32_t i) {
				    uint32_t cu;
				    return basename_cu(cache, i, &cu)
				        ? cu_string(cache, cu, 8)
				        : nullptr;
			    },
			    &it->chunk_index, &it->chunk_end_index);
		}
	} else if (obj_name != nullptr) {
		it->type = VX_GVC_ITERATOR_OBJECT;
		equal_range(
		    cache->n_file, obj_name,
		    [cache](uint32_t i) { return file_path(cache, i); },
		    &it->chunk_index, &it->chunk_end_index);
		// Of several records with the same path only the first is walked.
		if (it->chunk_end_index > it->chunk_index + 1)
			it->chunk_end_index = it->chunk_index + 1;
	} else {
		it->type = VX_GVC_ITERATOR_NORMAL;
		it->index = 0;
		it->end_index = cache->n_entry;
		narrow(it);
		return true;
	}
	// The first non-empty chunk.
	while (it->chunk_index < it->chunk_end_index) {
		if (chunk_run(it))
			return true;
		it->chunk_index++;
	}
	return true;
}

// Gives the next matching entry. False with failed unset means the end; with failed set, an entry
// matched but could not be resolved. The position has moved on by then, so a further call
// continues with the next entry. Broken records are skipped.
bool
vx_gvc_iterator_next(vx_gvc_iterator *it, vx_gvc_iterator_entry *out)
{
	vx_gvc *g = it->cache;
	it->failed = false;
	for (;;) {
		if (it->index >= it->end_index) {
			if (it->type == VX_GVC_ITERATOR_NORMAL ||
			    it->chunk_index >= it->chunk_end_index)
				return false;
			if (++it->chunk_index >= it->chunk_end_index)
				return false;
			// Makes the run of a broken chunk empty, so the loop goes on to the next chunk.
			if (!chunk_run(it))
				it->index = it->end_index;
			continue;
		}
		uint32_t e;
		if (!run_entry(it, it->index++, &e))
			continue;
		const char *symbol = entry_symbol(g, e);
		if (symbol == nullptr)
			continue;
		// entry_symbol has already checked e against the table; cu_string and file_path do the
		// same for the two records read next.
		const uint8_t *er = g->entries + kEntry * e;
		uint32_t cu = vx_image_u32(er + 4);
		const char *cu_name = cu_string(g, cu, 4);
		if (cu_name == nullptr)
			continue;
		const uint8_t *cr = g->cus + kCu * cu;
		uint32_t file = vx_image_u32(cr);
		const char *path = file_path(g, file);
		if (path == nullptr)
			continue;
		if (it->obj_name != nullptr &&
		    strcmp(path, it->obj_name) != 0) {
			vx_log_debug("Skipping entry %s / %s / %s because it "
			             "didn't match object filter %s\n",
			    path, cu_name, symbol, it->obj_name);
			continue;
		}
		// Leaves the object, unit and DIE pointers null for a caller that did not ask for
		// VX_GVC_RESOLVE.
		memset(out, 0, sizeof *out);
		out->symbol = symbol;
		out->path = path;
		out->cu_name = cu_name;
		if (!(it->flags & VX_GVC_RESOLVE))
			return true;
		vx_bf *bf = entry_bf(g, file, path);
		if (bf == nullptr) {
			vx_log_warning("Failed to load file %s for global "
			               "variable cache\n",
			    path);
			it->failed = true;
			return false;
		}
		vx_dwarf *dwarf = vx_bf_dwarf(bf);
		if (dwarf == nullptr) {
			vx_log_warning(
			    "Failed to initialize DWARF record for file %s\n",
			    path);
			it->failed = true;
			return false;
		}
		uint64_t cu_offset = vx_image_u64(cr + 12),
		         offset = vx_image_u64(er + 8);
		vx_dwarf_die *die = nullptr;
		// The unit is found through the DIE: the unit's own offset is its
		// header, where no DIE starts.
		vx_dwarf_cu *unit = vx_dwarf_cu_offset(dwarf, offset, &die);
		// The DIE must lie in the same unit as when the cache was built; a different unit start
		// means the offsets do not fit this file.
		if (unit == nullptr || unit->start != cu_offset ||
		    die == nullptr) {
			vx_log_warning("Failed to load DIE with offset %#llx "
			               "from CU offset %#llx in file %s\n",
			    (unsigned long long)offset,
			    (unsigned long long)cu_offset, path);
			it->failed = true;
			return false;
		}
		out->bf = bf;
		out->dwarf = dwarf;
		out->cu = unit;
		out->die = die;
		out->flags = VX_GVC_RESOLVE;
		return true;
	}
}

// Frees only the copied strings; opened objects stay with the cache. The pointers are cleared, so
// a second call frees nothing.
void
vx_gvc_iterator_deinit(vx_gvc_iterator *it)
{
	free(it->symbol);
	free(it->obj_name);
	it->symbol = nullptr;
	it->obj_name = nullptr;
}

// Hands gvc_bf_file to vx_ac_bf with the context as its closure. Results add up in the context, so
// all calls must come before vx_gvc_size.
bool
vx_gvc_bf(vx_gvc_context *c, vx_bf *bf, const char *alias,
    vx_so_resolver *resolver, vx_array_cu cu_list)
{
	return vx_ac_bf(bf, alias, resolver, cu_list, gvc_bf_file, c);
}
