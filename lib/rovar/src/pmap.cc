/*
 * Keeps the memory map of a process: address ranges in an array, and the files behind them in a
 * hash table keyed by path. vx_pmap_map appends ranges and lets ranges of one path share a counted
 * asset; vx_pmap_const must then sort the array before vx_pmap_find can search it by halves.
 * Object files are opened late, through asset_bf, when a lookup or an iterator first needs one,
 * and the outcome stays in the asset. Names that differ from the mapped path are matched by base
 * name, by prefix or through symbolic links.
 */
#include "rovar/pmap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rovar/process.h"

namespace {

const char kAnonymous[] = "<anonymous>";
constexpr uint32_t kInitialCapacity = 16;

const char *
basename_of(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

// Gives back one reference. At zero every key that leads to the asset is erased before the memory
// goes, since aliases may have added further keys and a remaining one would dangle.
void
asset_release(vx_pmap *map, vx_pmap_asset *asset)
{
	if (--asset->ref > 0)
		return;
	for (auto it = map->cache.file->begin(); it != map->cache.file->end();)
		it = it->second == asset ? map->cache.file->erase(it)
		                         : std::next(it);
	vx_bf_close(asset->bf);
	free(asset);
}

// Opens the asset's object once; a failed open is never retried.
vx_bf *
asset_bf(vx_pmap_asset *asset)
{
	// A null bf with attempt set means that an earlier open failed, so the null is returned
	// without touching the file system again.
	if (asset->bf != nullptr || asset->attempt)
		return asset->bf;
	asset->attempt = 1;
	// Pseudo paths such as "<anonymous>" have no file to open. attempt is already set here, so the
	// next call ends at the first test.
	if (asset->path[0] != '/')
		return nullptr;
	uint64_t flags = VX_BF_OPEN_PAIR |
	    (vx_config_global.load_assets ? VX_BF_OPEN_ASSETS : 0);
	asset->bf = vx_bf_open(asset->path, flags, S_IFREG);
	if (asset->bf == nullptr) {
		vx_log_debug("%s is not an object file.\n", asset->path);
		return nullptr;
	}
	// The asset's base is the lowest address mapped so far. If a lower range arrives after this
	// point, vx_pmap_map moves the open object as well.
	vx_pmap_bf_map_set(asset->bf, asset->base);
	vx_log_debug("Loaded %s (%s) with base %#llx\n", asset->path,
	    asset->bf->path, (unsigned long long)asset->base);
	return asset->bf;
}

// Accepts a prefix of the base name, with or without a leading "lib": "c.so" matches "libc.so.6"
// because the text after "lib" is "c.so.6".
bool
partial_match(const char *name, const char *base)
{
	size_t n = strlen(name);
	if (strncmp(base, name, n) == 0)
		return true;
	return strncmp(base, "lib", 3) == 0 && strncmp(base + 3, name, n) == 0;
}

} // namespace

// The pair is a second object for the same mapping, so its address must move together with the
// main one.
void
vx_pmap_bf_map_set(vx_bf *bf, uint64_t base)
{
	bf->map = base;
	if (bf->pair != nullptr)
		bf->pair->map = base;
}

bool
vx_pmap_init(vx_pmap *map, vx_process *process)
{
	map->process = process;
	map->flags = 0;
	map->cache.address = static_cast<vx_pmap_entry *>(
	    calloc(kInitialCapacity, sizeof(vx_pmap_entry)));
	map->cache.file = new (std::nothrow)
	    std::unordered_map<std::string, vx_pmap_asset *>();
	// If either allocation failed, both are undone and left null, which makes a later
	// vx_pmap_deinit return at once.
	if (map->cache.address == nullptr || map->cache.file == nullptr) {
		free(map->cache.address);
		delete map->cache.file;
		map->cache.address = nullptr;
		map->cache.file = nullptr;
		return false;
	}
	map->cache.file->reserve(16);
	map->cache.address_length = 0;
	map->cache.address_capacity = kInitialCapacity;
	return true;
}

// Releases each asset once whatever its reference count says. Entry and asset pointers handed out
// earlier are invalid afterwards; a second call finds the table null and does nothing.
void
vx_pmap_deinit(vx_pmap *map)
{
	if (map->cache.file == nullptr)
		return;
	// Several keys may share an asset: collect each once.
	std::vector<vx_pmap_asset *> assets;
	for (auto &kv : *map->cache.file)
		if (std::find(assets.begin(), assets.end(), kv.second) ==
		    assets.end())
			assets.push_back(kv.second);
	for (vx_pmap_asset *a : assets) {
		vx_bf_close(a->bf);
		free(a);
	}
	delete map->cache.file;
	map->cache.file = nullptr;
	free(map->cache.address);
	map->cache.address = nullptr;
	map->cache.address_length = map->cache.address_capacity = 0;
}

// Returns either the path pointer it was given or buffer, which must hold 4096 bytes. Just a link
// in the last component triggers resolution; a path that is no link, or that fails at some step,
// comes back unchanged and so still serves as a key.
const char *
vx_pmap_bf_realpath(const char *path, char *buffer)
{
	struct stat st;
	if (lstat(path, &st) != 0) {
		vx_log_debug(
		    "Failed to stat map file %s: %s\n", path, strerror(errno));
		return path;
	}
	vx_log_debug("File %s has mode %#llx (%#llx)\n", path,
	    (unsigned long long)st.st_mode,
	    (unsigned long long)(st.st_mode & S_IFMT));
	if (!S_ISLNK(st.st_mode))
		return path;
	char target[4096];
	ssize_t n = readlink(path, target, sizeof target);
	if (n < 0) {
		vx_log_error("Failed to resolve symbolic link %s: %s\n", path,
		    strerror(errno));
		return path;
	}
	// readlink cuts long targets without an error and adds no NUL. A full buffer may therefore be
	// a cut target, and would leave no room for the terminator written below.
	if (n >= static_cast<ssize_t>(sizeof target)) {
		vx_log_error(
		    "Resolution of symbolic link %s exceeded maximum length\n",
		    path);
		return path;
	}
	target[n] = '\0';
	vx_log_debug("Resolved link %s to %s\n", path, target);
	std::string candidate;
	// A relative target counts from the directory of the link: /usr/lib/libz.so pointing to
	// libz.so.1 gives /usr/lib/libz.so.1. A path without a slash uses "." as its directory.
	if (target[0] == '/') {
		candidate = target;
	} else {
		std::string dir(path, strnlen(path, 4095));
		size_t slash = dir.rfind('/');
		dir = slash == std::string::npos ? "." : dir.substr(0, slash);
		candidate = dir + "/" + target;
	}
	char resolved[PATH_MAX];
	if (realpath(candidate.c_str(), resolved) == nullptr) {
		vx_log_error("Failed to resolve %s to absolute path: %s\n",
		    candidate.c_str(), strerror(errno));
		return path;
	}
	vx_log_debug("Resolved path %s to %s\n", path, resolved);
	snprintf(buffer, 4096, "%s", resolved);
	return buffer;
}

// Adds one range and takes one reference on its asset. The range goes to the end of the array, so
// vx_pmap_const has to run before the next search. Growing the array can move it, which
// invalidates entry pointers returned earlier; assets are allocated one by one and stay in place.
bool
vx_pmap_map(vx_pmap *map, vx_pmap_mode_t mode, const char *path, uint64_t base,
    uint64_t length, uint64_t offset)
{
	char buffer[4096];
	const char *key;
	// Unnamed ranges share the single "<anonymous>" asset. Names starting with '<' or '[' keep
	// their own key but are marked anonymous too, and skip link resolution because they name no
	// file.
	if (path == nullptr || path[0] == '\0') {
		key = kAnonymous;
		mode |= VX_PMAP_MODE_ANON;
	} else if (path[0] == '<' || path[0] == '[') {
		key = path;
		mode |= VX_PMAP_MODE_ANON;
	} else {
		key = vx_pmap_bf_realpath(path, buffer);
	}
	vx_pmap_asset *asset;
	auto found = map->cache.file->find(key);
	if (found != map->cache.file->end()) {
		asset = found->second;
		asset->ref++;
		// Ranges of one file may arrive in any order, and the lowest address wins: 0x7000 followed
		// by 0x5000 leaves the base at 0x5000.
		if (base < asset->base) {
			asset->base = base;
			if (asset->bf != nullptr)
				vx_pmap_bf_map_set(asset->bf, base);
		}
	} else {
		size_t n = strlen(key);
		// The path is stored behind the struct in the same block, with one byte more for its NUL.
		// Zeroed memory also leaves bf null and attempt clear, the unopened state asset_bf
		// expects.
		asset = static_cast<vx_pmap_asset *>(
		    calloc(1, sizeof(vx_pmap_asset) + n + 1));
		if (asset == nullptr)
			return false;
		asset->pmap = map;
		asset->base = base;
		asset->ref = 1;
		asset->mode = mode;
		memcpy(asset->path, key, n + 1);
		try {
			map->cache.file->emplace(asset->path, asset);
		} catch (...) {
			free(asset);
			return false;
		}
	}
	if (map->cache.address_length == map->cache.address_capacity) {
		// Grows 16 to 34 to 70; the added 2 lets a capacity of zero grow as well. The sum is done
		// in 64 bits so that a result too large for the 32-bit field is noticed and handled as a
		// failed allocation.
		uint64_t capacity =
		    2 * uint64_t(map->cache.address_capacity) + 2;
		void *grown = capacity > UINT32_MAX
		    ? nullptr
		    : realloc(
		          map->cache.address, capacity * sizeof(vx_pmap_entry));
		if (grown == nullptr) {
			// Returns the reference taken above: a newly made asset disappears with its key, while
			// a shared one merely loses a count. The old array is still valid after a failed
			// realloc.
			asset_release(map, asset);
			return false;
		}
		map->cache.address = static_cast<vx_pmap_entry *>(grown);
		map->cache.address_capacity = uint32_t(capacity);
	}
	vx_log_debug("Mapping [%s] to %llx - %llx at offset %llx\n",
	    asset->path, (unsigned long long)base,
	    (unsigned long long)(base + length), (unsigned long long)offset);
	// The base name points into the asset's own path, so it lives as long as the asset does.
	map->cache.address[map->cache.address_length++] = {
	    base, length, mode, map, asset, basename_of(asset->path), offset};
	return true;
}

// Sorts by start address, shorter range first on a tie. vx_pmap_find relies on this order.
bool
vx_pmap_const(vx_pmap *map)
{
	std::sort(map->cache.address,
	    map->cache.address + map->cache.address_length,
	    [](const vx_pmap_entry &a, const vx_pmap_entry &b) {
		    return a.base != b.base ? a.base < b.base
		                            : a.length < b.length;
	    });
	return true;
}

// Returns the entry that holds the address, with its object already tried, or null for a gap. With
// ranges 0x1000-0x2000 and 0x3000-0x5000, address 0x2800 is below the second and past the end of
// the first, so the search runs empty.
vx_pmap_entry *
vx_pmap_find(vx_pmap *map, uint64_t address)
{
	if (map == nullptr || map->cache.address == nullptr)
		return nullptr;
	uint32_t lo = 0, hi = map->cache.address_length;
	while (lo < hi) {
		uint32_t mid = lo + (hi - lo) / 2;
		vx_pmap_entry *e = &map->cache.address[mid];
		// The length test below subtracts the base instead of adding the length to it, so a range
		// that touches the top of the address space cannot overflow.
		if (address < e->base) {
			hi = mid;
		} else if (address - e->base >= e->length) {
			lo = mid + 1;
		} else {
			asset_bf(e->asset);
			return e;
		}
	}
	return nullptr;
}

vx_bf *
vx_pmap_bf_addr(vx_pmap *map, uint64_t address)
{
	vx_pmap_entry *e = vx_pmap_find(map, address);
	return e ? asset_bf(e->asset) : nullptr;
}

// Resolves the path the same way vx_pmap_map did, so that a link and its target reach the same
// key. No reference is taken for the caller.
vx_pmap_asset *
vx_pmap_asset_path(vx_pmap *map, const char *path)
{
	char buffer[4096];
	auto it = map->cache.file->find(vx_pmap_bf_realpath(path, buffer));
	return it == map->cache.file->end() ? nullptr : it->second;
}

// The string put in stored belongs to the asset and must not outlive it.
vx_bf *
vx_pmap_bf_path(vx_pmap *map, const char *path, const char **stored)
{
	vx_pmap_asset *a = vx_pmap_asset_path(map, path);
	if (a == nullptr)
		return nullptr;
	if (stored != nullptr)
		*stored = a->path;
	return asset_bf(a);
}

// An exact base name returns at once, even after a partial match was noted; the partial one is the
// fallback, and needs bit 0 of flags. The table has no order, so which of several partial matches
// comes first is not defined.
vx_pmap_asset *
vx_pmap_asset_name(vx_pmap *map, const char *name, unsigned flags)
{
	if (name[0] == '/')
		return vx_pmap_asset_path(map, name);
	vx_pmap_asset *partial = nullptr;
	for (auto &kv : *map->cache.file) {
		if (kv.second == nullptr)
			continue;
		const char *base = basename_of(kv.second->path);
		if (strcmp(base, name) == 0)
			return kv.second;
		if ((flags & 0x1) && partial == nullptr &&
		    partial_match(name, base))
			partial = kv.second;
	}
	return partial;
}

vx_bf *
vx_pmap_bf_name(
    vx_pmap *map, const char *name, unsigned flags, const char **stored)
{
	vx_pmap_asset *a = vx_pmap_asset_name(map, name, flags);
	if (a == nullptr)
		return nullptr;
	if (stored != nullptr)
		*stored = a->path;
	return asset_bf(a);
}

// Finds the object for a name that differs from its mapped path. "libfoo.so.1" matches a mapped
// libfoo.so.1.2 by prefix. Otherwise the name is tried as a neighbour of each mapped file: if
// /lib/libbar.so links to a mapped /lib/bar-2.so, resolving it yields a known key.
vx_bf *
vx_pmap_alias_bf(vx_pmap *map, const char *name)
{
	if (name[0] == '/') {
		vx_log_debug("Alias search on absolute path.\n");
		return nullptr;
	}
	vx_pmap_asset *match = nullptr;
	for (auto &kv : *map->cache.file) {
		vx_pmap_asset *a = kv.second;
		if (a->path[0] != '/')
			continue;
		const char *base = basename_of(a->path);
		if (strncmp(base, name, strlen(name)) == 0) {
			vx_log_debug("%s -> %s\n", name, a->path);
			match = a;
			break;
		}
		std::string candidate(a->path, base - a->path);
		candidate += name;
		if (candidate.size() > 4095)
			candidate.resize(4095);
		char resolved[PATH_MAX];
		if (realpath(candidate.c_str(), resolved) == nullptr) {
			vx_log_debug("realpath: %s (%s -> %s)\n",
			    strerror(errno), name, candidate.c_str());
			continue;
		}
		vx_log_debug("Attempt: %s -> %s\n", name, resolved);
		auto it = map->cache.file->find(resolved);
		if (it != map->cache.file->end()) {
			vx_log_debug("%s -> %s\n", name, resolved);
			match = it->second;
			break;
		}
	}
	if (match == nullptr)
		return nullptr;
	try {
		// Records the name as another key, counted as a reference when it is new. The loop over
		// the table has ended, so a rehash here disturbs no iterator. If the insertion throws, the
		// match is still returned.
		if (map->cache.file->emplace(name, match).second)
			match->ref++;
	} catch (...) {
	}
	return asset_bf(match);
}

// Puts the object opened from alias_path in place of the asset's own, at the same addresses. The
// name must be an absolute path or an exact base name. Pointers to the previous object are invalid
// after success.
bool
vx_pmap_alias_set(vx_pmap *map, const char *name, const char *alias_path)
{
	vx_pmap_asset *a = vx_pmap_asset_name(map, name, 0);
	if (a == nullptr) {
		vx_log_error("No pmap asset matching name %s\n", name);
		return false;
	}
	vx_bf *bf = vx_bf_open(alias_path, VX_BF_OPEN_PAIR, S_IFREG);
	if (bf == nullptr) {
		vx_log_warning("Failed to open alias file %s\n", alias_path);
		return false;
	}
	if (a->bf != nullptr) {
		// The mapping has to be taken over before the old object is closed; without an old object
		// the asset's base supplies the address.
		vx_bf_copy_mapping(bf, a->bf);
		if (bf->pair != nullptr)
			bf->pair->map = bf->map;
		vx_bf_close(a->bf);
	} else {
		vx_pmap_bf_map_set(bf, a->base);
	}
	a->bf = bf;
	a->attempt = 1;
	return true;
}

vx_bf_symbol *
vx_pmap_symbol_name(vx_pmap *map, const char *object, const char *symbol,
    const char **object_path, vx_bf **object_out, uint64_t *address)
{
	vx_bf *bf = nullptr;
	vx_bf_symbol *s = nullptr;
	if (object != nullptr) {
		bf = vx_pmap_bf_name(map, object, 0x1, object_path);
		if (bf == nullptr) {
			vx_log_debug("Alias search: %s\n", object);
			bf = vx_pmap_alias_bf(map, object);
		}
		if (bf == nullptr)
			return nullptr;
		s = vx_bf_symbol_name_get(bf, symbol);
	} else {
		// Only objects already opened are searched: nothing is opened here.
		for (auto &kv : *map->cache.file) {
			vx_bf *candidate = kv.second->bf;
			if (candidate == nullptr)
				continue;
			s = vx_bf_symbol_name_get(candidate, symbol);
			if (s != nullptr) {
				bf = candidate;
				if (object_path != nullptr)
					*object_path = candidate->path;
				break;
			}
		}
	}
	if (s == nullptr)
		return nullptr;
	// Bit 0 marks an address to be used as it is. Otherwise it is moved from the object's base to
	// where it is mapped: map 0x50000, base 0x1000 and symbol 0x1234 give 0x50234.
	if (address != nullptr)
		*address = (s->flags & 0x1) ? s->address
		                            : bf->map + s->address - bf->base;
	if (object_out != nullptr)
		*object_out = bf;
	return s;
}

namespace {

// Receives one link-map entry at a time. An empty name stands for the main executable, whose link
// map is set just once. Returning true even for unknown files keeps the walk going.
bool
linker_load_cb(const char *name, uint64_t bias, uint64_t entry, void *closure)
{
	auto *map = static_cast<vx_pmap *>(closure);
	if (name[0] == '\0') {
		vx_bf *exe = map->process ? map->process->executable : nullptr;
		if (exe != nullptr && exe->link_map == 0)
			vx_bf_link_map_set(exe, entry);
		return true;
	}
	vx_bf *bf = vx_pmap_bf_path(map, name, nullptr);
	if (bf == nullptr)
		bf = vx_pmap_alias_bf(map, basename_of(name));
	if (bf == nullptr) {
		vx_log_debug("No mapped file with name %s\n", name);
		return true;
	}
	vx_log_debug(
	    "File %s has linker base %#llx\n", name, (unsigned long long)bias);
	vx_bf_link_map_set(bf, entry);
	return true;
}

} // namespace

// Remembers success and failure alike in the flags, so the link map is walked at most once per
// map.
bool
vx_pmap_linker_load(vx_pmap *map)
{
	if (map->flags & VX_PMAP_LINKED)
		return true;
	if (map->flags & VX_PMAP_LINK_FAILED)
		return false;
	if (vx_process_linker_load(map->process, linker_load_cb, map)) {
		map->flags |= VX_PMAP_LINKED;
		return true;
	}
	vx_log_debug("Unable to determine dynamically linked files.\n");
	map->flags |= VX_PMAP_LINK_FAILED;
	return false;
}

const char *
vx_pmap_entry_path(const vx_pmap_entry *e)
{
	return e->asset->path;
}
// Prefers the path of the opened object, which can differ from the mapped path after
// vx_pmap_alias_set.
const char *
vx_pmap_pe_path(const vx_pmap_entry *e)
{
	return e->asset->bf ? e->asset->bf->path : e->asset->path;
}
vx_bf *
vx_pmap_pe_bf(const vx_pmap_entry *e)
{
	return e->asset->bf;
}
bool
vx_pmap_entry_readable(const vx_pmap_entry *e)
{
	return e->mode & VX_PMAP_MODE_R;
}
bool
vx_pmap_entry_anon(const vx_pmap_entry *e)
{
	return e->mode & VX_PMAP_MODE_ANON;
}

// Expects the address of the last byte, not the one past it: with 4096-byte pages 0x1fff gives
// 0x2000, while 0x1ffe rounds down to 0x1000.
uint64_t
vx_pmap_align_end_addr(uint64_t address)
{
	uint64_t page = vx_md_pagesize();
	return (address + 1) & ~(page - 1);
}

bool
vx_pmap_iterator_init(
    vx_pmap_iterator *it, vx_process *process, size_t chunk_size, unsigned type)
{
	it->process = process;
	it->pmap = vx_pmap_get(process, VX_PMAP_EXECUTABLE);
	it->type = type;
	it->ht_started = false;
	it->chunk_size = chunk_size;
	it->index = 0;
	return true;
}

// Needed before the first vx_pmap_iterator_next, which allocates a chunk buffer just when it finds
// the pointer null.
void
vx_pmap_iterator_entry_init(vx_pmap_iterator_entry *entry)
{
	memset(entry, 0, sizeof *entry);
}

// Walks the address array first and then, for VX_PMAP_UNIQUE, the file table. The same entry is
// refilled by each call. Its chunk buffer is allocated here but is the caller's to free, after an
// error too.
vx_pmap_iterator_result
vx_pmap_iterator_next(
    vx_pmap_iterator *it, vx_pmap_iterator_entry *entry, vx_error *error)
{
	entry->chunk_size = it->chunk_size;
	vx_pmap *map = it->pmap;
	if (map == nullptr || map->cache.file == nullptr)
		return VX_PMAP_ITER_DONE;
	if (it->index == 0 && (it->type & VX_PMAP_ANON) &&
	    (it->type & VX_PMAP_READ_CHUNK) && entry->chunk == nullptr) {
		entry->chunk = malloc(it->chunk_size ? it->chunk_size : 1);
		if (entry->chunk == nullptr) {
			vx_error_set(error, "failed to allocate memory", errno);
			return VX_PMAP_ITER_ERROR;
		}
	}
	bool unique_only = it->type == (VX_PMAP_FILE | VX_PMAP_UNIQUE);
	if (unique_only)
		vx_log_debug("skipping to unique iteration\n");
	while (!unique_only && it->index < map->cache.address_length) {
		vx_pmap_entry *e = &map->cache.address[it->index];
		entry->base = e->base;
		entry->map_size = e->length;
		entry->mode = e->mode;
		bool anon = vx_pmap_entry_anon(e);
		// With VX_PMAP_UNIQUE set, files are left to the second phase, so they are not reported
		// once per range as well.
		bool file_mode =
		    (it->type & VX_PMAP_FILE) && !(it->type & VX_PMAP_UNIQUE);
		bool take = anon ? (it->type & VX_PMAP_ANON) != 0 : file_mode;
		if (!take) {
			it->index++;
			continue;
		}
		entry->path = e->asset->path;
		if (!anon) {
			entry->bf = asset_bf(e->asset);
		} else {
			entry->bf = nullptr;
			if (!vx_pmap_entry_readable(e)) {
				// A size of zero tells the caller that this range has no bytes to look at.
				entry->chunk_size = 0;
			} else if ((it->type & VX_PMAP_READ_CHUNK) &&
			    !(e->mode &
			        (VX_PMAP_MODE_VVAR | VX_PMAP_MODE_VSYSCALL))) {
				// A range shorter than the chunk is read whole. A short read counts as an error
				// and leaves the index where it is, so another call would try the same range
				// again.
				size_t n = std::min<uint64_t>(
				    it->chunk_size, e->length);
				if (vx_process_read(it->process, e->base,
				        entry->chunk, n,
				        error) != static_cast<ssize_t>(n)) {
					vx_log_warning(
					    "Unable to read address %#llx\n",
					    (unsigned long long)e->base);
					return VX_PMAP_ITER_ERROR;
				}
				entry->chunk_size = n;
			}
		}
		it->index++;
		return VX_PMAP_ITER_OK;
	}
	if (!(it->type & VX_PMAP_UNIQUE))
		return VX_PMAP_ITER_DONE;
	// The iterator lives across calls, so no key may be added to the table meanwhile: a rehash
	// would invalidate it.
	if (!it->ht_started) {
		it->ht_iterator = map->cache.file->begin();
		it->ht_started = true;
	}
	while (it->ht_iterator != map->cache.file->end()) {
		vx_pmap_asset *a = it->ht_iterator->second;
		++it->ht_iterator;
		if (a->mode & VX_PMAP_MODE_ANON)
			continue;
		entry->path = a->path;
		entry->base = a->base;
		entry->bf = asset_bf(a);
		// A file may cover several ranges with different modes, so neither a mode nor a size is
		// given.
		entry->mode = 0;
		entry->map_size = 0;
		return VX_PMAP_ITER_OK;
	}
	return VX_PMAP_ITER_DONE;
}

// Reports the first range flagged as a stack; high is the address just past its end. Both outputs
// keep their old values when false is returned.
bool
vx_pmap_stack_boundaries(vx_process *process, uint64_t *low, uint64_t *high)
{
	vx_pmap_iterator it;
	vx_pmap_iterator_entry e;
	vx_pmap_iterator_entry_init(&e);
	vx_pmap_iterator_init(&it, process, 64, VX_PMAP_ANON);
	vx_error error = {};
	for (;;) {
		vx_pmap_iterator_result r =
		    vx_pmap_iterator_next(&it, &e, &error);
		if (r == VX_PMAP_ITER_ERROR) {
			vx_log_debug("vx_pmap_iterator_next error\n");
			free(e.chunk);
			return false;
		}
		if (r == VX_PMAP_ITER_DONE)
			break;
		if (e.mode & VX_PMAP_MODE_STACK) {
			*low = e.base;
			*high = e.base + e.map_size;
			free(e.chunk);
			return true;
		}
	}
	free(e.chunk);
	return false;
}
