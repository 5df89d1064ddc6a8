/*
 * Maps type signatures to the places of their definitions: it builds the table, writes it as one
 * flat image and searches a loaded image in place. While building, tc_bf_file walks the units of
 * an object and visit_type records signatures in the shared context, where select_spec marks a
 * definition for output once a declaration of the same signature has been met. vx_tc_size and
 * vx_tc_write must see the same finished context, because the counts kept there fix the layout. On
 * the loading side vx_tc_init checks the header, vx_tc_find opens the recorded objects on demand,
 * and vx_tc_close releases them.
 */
#include "dwarf/type_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "image.h"

namespace {

// Byte strides of the image's header and records. A file record has its path offset at 0, the
// build ID at 4, the ID length at 27 and the time at 28, so 28 + 8 = 36. A unit is an 8-byte
// offset and a 4-byte file index; an entry is two 4-byte fields and an 8-byte offset. Writer and
// readers use these positions directly, so they must change together.
constexpr size_t kHeader = 16, kFile = 36, kCu = 12, kEntry = 16;

// Only these tags add a level to a signature. Functions, blocks and units are passed over, so a
// type local to a function has the signature of a same-named type outside it.
bool
is_scope(uint64_t tag)
{
	return tag == DW_TAG_structure_type || tag == DW_TAG_union_type ||
	    tag == DW_TAG_class_type || tag == DW_TAG_enumeration_type ||
	    tag == DW_TAG_namespace;
}

} // namespace

// Builder and search both derive their keys here, so a change of format makes existing images
// unsearchable. A structure T in namespace b inside namespace a gives "Sb", 0x1e, "a", 0x1e, "T".
bool
vx_tc_signature(vx_dwarf_die *die, std::string *out)
{
	out->clear();
	char letter;
	switch (die->tag) {
	case DW_TAG_class_type:
		letter = 'C';
		break;
	case DW_TAG_enumeration_type:
		letter = 'E';
		break;
	case DW_TAG_structure_type:
		letter = 'S';
		break;
	case DW_TAG_union_type:
		letter = 'U';
		break;
	default:
		vx_log_warning("Tag %#llx is not a valid type cache entry\n",
		    (unsigned long long)die->tag);
		return false;
	}
	const char *name = vx_dwarf_die_name(die);
	// A nameless type is no error: out stays empty, visit_type skips the DIE and vx_tc_find treats
	// it as a miss.
	if (name == nullptr || name[0] == '\0')
		return true;
	out->push_back(letter);
	// Crafted parent chains are bounded by the DIE tree, which the reader
	// built without cycles.
	for (vx_dwarf_die *p = die->parent; p != nullptr; p = p->parent) {
		if (!is_scope(p->tag))
			continue;
		const char *scope = vx_dwarf_die_name(p);
		if (scope != nullptr)
			out->append(scope);
		// The separator is added even for an unnamed scope, so a type in an anonymous namespace
		// differs from the same name at the top level.
		out->push_back('\x1e');
	}
	out->append(name);
	return true;
}

// Generation.

struct vx_tc_gen_file {
	std::string path;
	vx_bf_build_id build;
	uint64_t build_time;
	// Number of this file's units that have output; zero keeps the file out of the image.
	uint32_t outputs;
	// Position among the written files, which is assigned by vx_tc_write and means nothing while
	// outputs is zero.
	uint32_t index;
};

struct vx_tc_gen_cu {
	uint32_t file;
	uint64_t offset;
	// Number of selected entries in this unit.
	uint32_t outputs;
	uint32_t index;
};

// A declaration entry is a name that was asked for before its definition was seen.
enum { ENTRY_TYPE_DECLARATION = 0, ENTRY_TYPE_DEFINITION = 1 };

struct vx_tc_gen_entry {
	std::string signature;
	int type;
	// The unit index and DIE offset are zero placeholders until the entry becomes a definition.
	uint32_t cu;
	uint64_t offset;
	bool output;
};

// Records refer to each other by index, since pointers into these vectors would dangle as they
// grow.
struct vx_tc_context {
	std::unordered_map<std::string, uint32_t> cache; // signature -> entry
	std::vector<vx_tc_gen_file> files;
	std::vector<vx_tc_gen_cu> cus;
	std::vector<vx_tc_gen_entry> entries;
	// Entries to write, in order of selection and each listed once.
	std::vector<uint32_t> matches;
	uint32_t n_output_file = 0;
	uint32_t n_output_cu = 0;
	// Bytes of all selected paths and signatures with their terminators; it must equal what
	// vx_tc_write copies.
	uint64_t strtab_len = 0;
};

vx_tc_context *
vx_tc_context_init(void)
{
	return new (std::nothrow) vx_tc_context();
}

void
vx_tc_context_destroy(vx_tc_context *context)
{
	delete context;
}

namespace {

// Selects an entry once and brings its unit and file along at their first use. Two entries from
// one unit count as one file, one unit and two matches, with the path's bytes added once. The
// entry must already be a definition with a valid unit index.
void
select_spec(vx_tc_context *c, uint32_t ix)
{
	vx_tc_gen_entry &e = c->entries[ix];
	if (e.output)
		return;
	e.output = true;
	c->matches.push_back(ix);
	vx_tc_gen_cu &cu = c->cus[e.cu];
	if (cu.outputs++ == 0) {
		c->n_output_cu++;
		vx_tc_gen_file &f = c->files[cu.file];
		if (f.outputs++ == 0) {
			c->n_output_file++;
			c->strtab_len += f.path.size() + 1;
		}
	}
	c->strtab_len += e.signature.size() + 1;
}

// Pairs declarations and definitions in whichever order they come. A definition is selected when
// its declaration is already known, or later when one turns up; a definition that nobody declares
// is never written. The result is false only when the DIE's tag has no signature.
bool
visit_type(vx_tc_context *c, uint32_t cu, vx_dwarf_die *die)
{
	std::string sig;
	bool declaration = vx_dwarf_die_flag(die, DW_AT_declaration);
	if (!vx_tc_signature(die, &sig)) {
		if (declaration)
			vx_log_warning(
			    "failed to create signature for declaration DIE\n");
		else
			vx_log_warning("failed to create signature for "
			               "definition DIE %#llx\n",
			    (unsigned long long)die->offset);
		return false;
	}
	if (sig.empty()) {
		if (declaration)
			vx_log_debug(
			    "ignoring declaration DIE with empty signature\n");
		else
			vx_log_debug("ignoring definition DIE with empty "
			             "signature\n");
		return true;
	}
	auto found = c->cache.find(sig);
	if (declaration) {
		if (found != c->cache.end()) {
			vx_tc_gen_entry &e = c->entries[found->second];
			vx_log_debug(
			    "found match for declaration %s\n", sig.c_str());
			if (e.type == ENTRY_TYPE_DECLARATION)
				vx_log_debug("declaration %s already exists\n",
				    sig.c_str());
			else if (e.output)
				vx_log_debug(
				    "definition %s will already be output\n",
				    sig.c_str());
			else
				select_spec(c, found->second);
			return true;
		}
		vx_log_debug("creating declaration %s\n", sig.c_str());
		c->entries.push_back(
		    {sig, ENTRY_TYPE_DECLARATION, 0, 0, false});
		// The entry took its copy of the signature above, so the string can be moved into the map,
		// and the new entry's index is the last one.
		c->cache.emplace(
		    std::move(sig), uint32_t(c->entries.size() - 1));
		return true;
	}
	if (found != c->cache.end()) {
		vx_tc_gen_entry &e = c->entries[found->second];
		// The first definition of a signature wins; later ones leave the entry as it is.
		if (e.type == ENTRY_TYPE_DEFINITION) {
			vx_log_debug("duplicate definition for signature %s\n",
			    sig.c_str());
			return true;
		}
		// The waiting declaration becomes the definition. Unit and offset must be set before
		// select_spec, which charges the output to the entry's unit.
		e.type = ENTRY_TYPE_DEFINITION;
		e.cu = cu;
		e.offset = die->offset;
		select_spec(c, found->second);
		return true;
	}
	vx_log_debug("creating definition %s\n", sig.c_str());
	// Left unselected until a declaration asks for it.
	c->entries.push_back(
	    {sig, ENTRY_TYPE_DEFINITION, cu, die->offset, false});
	c->cache.emplace(std::move(sig), uint32_t(c->entries.size() - 1));
	return true;
}

// Iterative walk, children after their parent: crafted nesting cannot
// exhaust the stack.
bool
visit_unit(vx_tc_context *c, uint32_t cu, vx_dwarf_die *first)
{
	std::vector<vx_dwarf_die *> todo;
	for (vx_dwarf_die *d = first; d != nullptr; d = d->linkage)
		todo.push_back(d);
	// Reversed so that the first sibling is popped first and DIEs are visited in document order.
	std::reverse(todo.begin(), todo.end());
	while (!todo.empty()) {
		vx_dwarf_die *d = todo.back();
		todo.pop_back();
		// Other tags record nothing, but their children are still walked, so types inside
		// namespaces and functions are found.
		switch (d->tag) {
		case DW_TAG_structure_type:
		case DW_TAG_union_type:
		case DW_TAG_class_type:
		case DW_TAG_enumeration_type:
			if (!visit_type(c, cu, d))
				return false;
			break;
		}
		// Only the children just added are reversed. With C waiting and children x and y, the
		// stack goes from C, x, y to C, y, x, so x and y are visited before C.
		size_t mark = todo.size();
		for (vx_dwarf_die *k = d->children.first; k != nullptr;
		     k = k->linkage)
			todo.push_back(k);
		std::reverse(todo.begin() + mark, todo.end());
	}
	return true;
}

} // namespace

// Callback for one object, with the context as closure. An object without DWARF adds nothing and
// counts as success.
static bool
tc_bf_file(vx_bf *bf, const char *alias, vx_array_cu cu_list, void *closure)
{
	auto *c = static_cast<vx_tc_context *>(closure);
	vx_log_debug("type cache processing file %s\n", bf->path);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr) {
		vx_log_debug("File %s has no DWARF information.\n", bf->path);
		return true;
	}
	const char *path = alias != nullptr ? alias : bf->path;
	if (strlen(path) > 4095) {
		vx_log_warning("file path %s exceeded maximum length\n", path);
		vx_log_warning(
		    "failed to initialize record for file %s\n", path);
		return false;
	}
	// The path is the one tc_file_bf will open later, and the build ID and time are what it
	// compares then.
	c->files.push_back({path, bf->build, vx_image_mtime(bf->st), 0, 0});
	uint32_t file = uint32_t(c->files.size() - 1);
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, vx_ac_cu_filter, cu_list, 0);
	bool ok = true;
	while (vx_dwarf_cu *unit = vx_dwarf_cu_iterator_next(&it)) {
		vx_log_debug("processing CU at offset %#llx in file %s\n",
		    (unsigned long long)unit->start, path);
		c->cus.push_back({file, unit->start, 0, 0});
		if (!visit_unit(
		        c, uint32_t(c->cus.size() - 1), unit->die.first)) {
			vx_log_warning("failed to process CU at offset %#llx "
			               "from file %s\n",
			    (unsigned long long)unit->start, path);
			ok = false;
			// Leaves the loop rather than the function, so that the iterator is closed on failure
			// too.
			break;
		}
	}
	vx_dwarf_cu_iterator_close(&it);
	return ok;
}

// With one file "/a", one unit and one entry "SB", the size is 16 + 36 + 12 + 16 + 3 + 3 = 86
// bytes.
size_t
vx_tc_size(void *context)
{
	auto *c = static_cast<vx_tc_context *>(context);
	return kHeader + kFile * c->n_output_file + kCu * c->n_output_cu +
	    kEntry * c->matches.size() + c->strtab_len;
}

// The buffer must hold vx_tc_size bytes for this same context. Files are written first, then
// units, then entries, because each table stores the indexes assigned by the one before.
bool
vx_tc_write(void *buffer, void *context)
{
	auto *c = static_cast<vx_tc_context *>(context);
	auto *out = static_cast<uint8_t *>(buffer);
	// The file and unit counts need no test of their own, as neither can exceed the number of
	// matches.
	if (c->strtab_len > UINT32_MAX || c->matches.size() > UINT32_MAX) {
		vx_log_warning("type cache exceeds its 32-bit fields\n");
		return false;
	}
	vx_image_put32(out, c->n_output_file);
	vx_image_put32(out + 4, c->n_output_cu);
	vx_image_put32(out + 8, uint32_t(c->matches.size()));
	vx_image_put32(out + 12, uint32_t(c->strtab_len));
	uint8_t *files = out + kHeader;
	uint8_t *cus = files + kFile * c->n_output_file;
	uint8_t *entries = cus + kCu * c->n_output_cu;
	uint8_t *strtab = entries + kEntry * c->matches.size();
	// The string offset runs on from the paths into the signatures, while index restarts for the
	// units.
	uint32_t at = 0, index = 0;
	for (vx_tc_gen_file &f : c->files) {
		if (f.outputs == 0)
			continue;
		vx_log_debug("output file %u: %s\n", index, f.path.c_str());
		f.index = index;
		uint8_t *r = files + kFile * index++;
		vx_image_put32(r, at);
		memcpy(r + 4, f.build.id, sizeof f.build.id);
		r[27] = f.build.length;
		vx_image_put64(r + 28, f.build_time);
		memcpy(strtab + at, f.path.c_str(), f.path.size() + 1);
		at += uint32_t(f.path.size() + 1);
	}
	index = 0;
	for (vx_tc_gen_cu &u : c->cus) {
		if (u.outputs == 0)
			continue;
		u.index = index;
		uint8_t *r = cus + kCu * index++;
		vx_image_put64(r, u.offset);
		vx_image_put32(r + 8, c->files[u.file].index);
	}
	// vx_tc_find searches by halves with strcmp, so the entries must be in that same order.
	// Signatures are unique through the map, so there are no ties.
	std::vector<uint32_t> sorted = c->matches;
	std::sort(sorted.begin(), sorted.end(), [c](uint32_t a, uint32_t b) {
		return strcmp(c->entries[a].signature.c_str(),
		           c->entries[b].signature.c_str()) < 0;
	});
	uint8_t *r = entries;
	for (uint32_t ix : sorted) {
		const vx_tc_gen_entry &e = c->entries[ix];
		if (e.type != ENTRY_TYPE_DEFINITION) {
			vx_log_warning("invalid type cache entry\n");
			return false;
		}
		vx_image_put32(r, at);
		vx_image_put32(r + 4, c->cus[e.cu].index);
		vx_image_put64(r + 8, e.offset);
		r += kEntry;
		memcpy(
		    strtab + at, e.signature.c_str(), e.signature.size() + 1);
		at += uint32_t(e.signature.size() + 1);
	}
	return true;
}

// The loaded image.

bool
vx_tc_init(vx_tc *cache, void *asset, const void *data, size_t length)
{
	// Cleared before any check, so vx_tc_close finds no file list to free after a failed load.
	memset(static_cast<void *>(cache), 0, sizeof *cache);
	const auto *p = static_cast<const uint8_t *>(data);
	if (length < kHeader) {
		vx_log_warning("type cache data is too small for header\n");
		return false;
	}
	uint32_t n_file = vx_image_u32(p), n_cu = vx_image_u32(p + 4),
	         n_entry = vx_image_u32(p + 8),
	         strtab_len = vx_image_u32(p + 12);
	// Summed in 64 bits: the three 32-bit counts times their record sizes could wrap in 32 bits
	// and pass the length test.
	uint64_t need = kHeader + uint64_t(kFile) * n_file +
	    uint64_t(kCu) * n_cu + uint64_t(kEntry) * n_entry + strtab_len;
	if (need > length) {
		vx_log_warning("type cache section is too small for data "
		               "specified in header\n");
		return false;
	}
	// The string table is placed from the computed size, not from length, so trailing bytes in the
	// section are ignored.
	const uint8_t *strtab = p + need - strtab_len;
	// The final NUL is what lets strcmp run on any offset inside the table. An empty table passes,
	// since tc_string then rejects every offset.
	if (strtab_len > 0 && strtab[strtab_len - 1] != '\0') {
		vx_log_warning(
		    "type cache string table does not end with null byte\n");
		return false;
	}
	cache->bfs = new (std::nothrow) std::vector<vx_bf *>();
	if (cache->bfs == nullptr) {
		vx_log_warning("failed to create type cache file list\n");
		return false;
	}
	cache->bfs->resize(n_file, nullptr);
	// The image is borrowed, not copied, and must outlive the cache.
	cache->data = p;
	cache->length = length;
	cache->n_file = n_file;
	cache->n_cu = n_cu;
	cache->n_entry = n_entry;
	cache->strtab_len = strtab_len;
	cache->files = p + kHeader;
	cache->cus = cache->files + kFile * n_file;
	cache->entries = cache->cus + kCu * n_cu;
	cache->strtab = reinterpret_cast<const char *>(strtab);
	cache->asset = asset;
	return true;
}

void
vx_tc_close(vx_tc *cache)
{
	if (cache->bfs != nullptr) {
		for (vx_bf *bf : *cache->bfs)
			if (bf != nullptr && bf != VX_IMAGE_BF_FAILED)
				vx_bf_close(bf);
		delete cache->bfs;
	}
	// With the list gone and the counts zero, a second close has nothing to free and a new search
	// misses.
	cache->bfs = nullptr;
	cache->data = nullptr;
	cache->n_file = cache->n_cu = cache->n_entry = cache->strtab_len = 0;
}

namespace {

// A string of the table: offsets are checked before use, and the table
// ends in NUL, so every string read stops inside it.
const char *
tc_string(const vx_tc *cache, uint32_t offset)
{
	return offset < cache->strtab_len ? cache->strtab + offset : nullptr;
}

// The path of file `file`, or none when the index or its offset is bad.
const char *
tc_file_path(const vx_tc *cache, uint32_t file)
{
	return vx_image_record_string(cache->files, cache->n_file, kFile, 0,
	    file, cache->strtab, cache->strtab_len, "file");
}

// Opens an object at most once. Its slot is null before the first try, then holds the object or
// the failure mark, so a failed file is neither reopened nor reported again. The index must be in
// range, which vx_tc_find ensures by fetching the path first.
vx_bf *
tc_file_bf(vx_tc *cache, uint32_t file, const char *path)
{
	vx_bf *&slot = (*cache->bfs)[file];
	if (slot == VX_IMAGE_BF_FAILED)
		return nullptr;
	if (slot != nullptr)
		return slot;
	vx_log_debug("Opening file %s\n", path);
	vx_bf *bf = vx_bf_open(path, 0, S_IFREG);
	if (bf == nullptr) {
		vx_log_warning(
		    "Failed to load file %s into type cache\n", path);
		slot = VX_IMAGE_BF_FAILED;
		return nullptr;
	}
	const uint8_t *rec = cache->files + kFile * file;
	vx_bf_build_id want;
	memcpy(want.id, rec + 4, sizeof want.id);
	want.length = rec[27];
	// A recorded length past the identifier field can never match.
	if (want.length > sizeof want.id || want.length != bf->build.length ||
	    memcmp(want.id, bf->build.id, want.length) != 0) {
		vx_log_warning("Failed to load file %s into type cache.  Build "
		               "ID does not match type cache\n",
		    path);
		vx_bf_close(bf);
		slot = VX_IMAGE_BF_FAILED;
		return nullptr;
	}
	// Two absent build IDs compare equal above, so for such objects the modification time is the
	// check that remains.
	if (vx_image_u64(rec + 28) != vx_image_mtime(bf->st)) {
		vx_log_error(
		    "File %s has been modified since last type cache build.  "
		    "Type cache must be "
		    "regenerated in order to read types from this file.\n",
		    path);
		vx_bf_close(bf);
		slot = VX_IMAGE_BF_FAILED;
		return nullptr;
	}
	slot = bf;
	return bf;
}

} // namespace

bool
vx_tc_find(vx_tc *cache, vx_dwarf_die *die)
{
	// A link made by an earlier search is reused; failed searches are not remembered.
	if (die->counterpart.die != nullptr) {
		vx_log_debug("reusing cached definition for DIE %s\n",
		    die->name ? die->name : "");
		return true;
	}
	std::string sig;
	if (!vx_tc_signature(die, &sig) || sig.empty())
		return false;
	vx_log_debug("looking up signature %s\n", sig.c_str());
	// Each probed entry's string offset is checked before the compare.
	uint32_t lo = 0, hi = cache->n_entry;
	const uint8_t *hit = nullptr;
	while (lo < hi) {
		// The range is half-open and mid lies inside it, so both branches below shrink it. Taking
		// half the difference avoids overflow of lo + hi.
		uint32_t mid = lo + (hi - lo) / 2;
		const uint8_t *e = cache->entries + kEntry * mid;
		uint32_t off = vx_image_u32(e);
		const char *s = tc_string(cache, off);
		if (s == nullptr) {
			vx_log_warning(
			    "entry has out-of-bounds string table offset %u\n",
			    off);
			return false;
		}
		int cmp = strcmp(sig.c_str(), s);
		if (cmp == 0) {
			hit = e;
			break;
		}
		if (cmp < 0)
			hi = mid;
		else
			lo = mid + 1;
	}
	if (hit == nullptr) {
		vx_log_debug("Failed to find signature in type cache\n");
		return false;
	}
	uint32_t cu_ix = vx_image_u32(hit + 4);
	if (cu_ix >= cache->n_cu) {
		vx_log_warning("CU index %u is out-of-bounds\n", cu_ix);
		return false;
	}
	const uint8_t *cu_rec = cache->cus + kCu * cu_ix;
	uint64_t cu_offset = vx_image_u64(cu_rec);
	uint32_t file = vx_image_u32(cu_rec + 8);
	const char *path = tc_file_path(cache, file);
	if (path == nullptr)
		return false;
	vx_bf *bf = tc_file_bf(cache, file, path);
	if (bf == nullptr)
		return false;
	uint64_t offset = vx_image_u64(hit + 8);
	vx_log_debug("Searching for definition in file %s at CU %#llx, "
	             "offset %#llx\n",
	    path, (unsigned long long)cu_offset, (unsigned long long)offset);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	vx_dwarf_die *def = nullptr;
	// The unit is found through the DIE: the unit's own offset is its
	// header, where no DIE starts.
	vx_dwarf_cu *cu = dwarf != nullptr
	    ? vx_dwarf_cu_offset(dwarf, offset, &def)
	    : nullptr;
	// The DIE must lie in the unit that was recorded for it, not merely in some unit of the file.
	if (cu == nullptr || cu->start != cu_offset) {
		vx_log_warning("Failed to find DIE at offset %#llx in CU at "
		               "offset %#llx in file %s\n",
		    (unsigned long long)offset, (unsigned long long)cu_offset,
		    path);
		return false;
	}
	// The DIE is linked only after every check has passed. The reader is stored beside it because
	// the definition's offsets belong to that object, not to the declaration's.
	die->counterpart.die = def;
	die->counterpart.dwarf = dwarf;
	return true;
}

void
vx_tc_iterator_init(vx_tc_iterator *it, vx_tc *cache)
{
	it->cache = cache;
	it->index = 0;
}

// The index moves on only after success, so a bad entry ends the walk and a further call stops at
// the same one. On false, out is untouched.
bool
vx_tc_iterator_next(vx_tc_iterator *it, vx_tc_iterator_entry *out)
{
	vx_tc *cache = it->cache;
	if (it->index >= cache->n_entry)
		return false;
	const uint8_t *e = cache->entries + kEntry * it->index;
	uint32_t off = vx_image_u32(e);
	const char *sig = tc_string(cache, off);
	if (sig == nullptr) {
		vx_log_warning(
		    "entry %u has out-of-bounds string table offset %u\n",
		    it->index, off);
		return false;
	}
	uint32_t cu_ix = vx_image_u32(e + 4);
	if (cu_ix >= cache->n_cu) {
		vx_log_warning("CU index %u is out-of-bounds\n", cu_ix);
		return false;
	}
	const uint8_t *cu_rec = cache->cus + kCu * cu_ix;
	const char *path = tc_file_path(cache, vx_image_u32(cu_rec + 8));
	if (path == nullptr)
		return false;
	out->signature = sig;
	out->path = path;
	out->cu_offset = vx_image_u64(cu_rec);
	out->offset = vx_image_u64(e + 8);
	it->index++;
	return true;
}

// Several calls on one context add to the same index, so a declaration in one object can select a
// definition from another.
bool
vx_tc_bf(vx_tc_context *c, vx_bf *bf, const char *alias,
    vx_so_resolver *resolver, vx_array_cu cu_list)
{
	return vx_ac_bf(bf, alias, resolver, cu_list, tc_bf_file, c);
}
