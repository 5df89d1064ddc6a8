// The process record: attach and release, threads, the read cache, target
// forwarders, symbol lookup, the link-map walk and the environment cache.
#include "rovar/process.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "asset.h"
#include "dwarf/call_site.h"
#include "rovar/dwarf/dwarf.h"
#include "rovar/dwarf/frame.h"
#include "rovar/dwarf/lines.h"
#include "rovar/dwarf/types.h"
#include "rovar/target/target.h"

namespace {

// The process attached last. vx_process_attach sets it and vx_process_deinit clears it.
vx_process *current_process;

constexpr uint32_t kLinkMapLimit =
    65536; // entries walked before a cycle is assumed

// Yields null if the process, its target or the adapter is absent, so callers need a single test
// before they use an operation.
const vx_target_adapter *
adapter_of(vx_process *p)
{
	return p != nullptr && p->target.target != nullptr
	    ? p->target.target->adapter
	    : nullptr;
}

// Sets up the page-sized blocks of the read cache. A cache size of zero succeeds with no blocks,
// and n_block being zero is what makes vx_process_read go straight to the target.
bool
cache_init(vx_process *p, vx_error *error)
{
	vx_process_cache &c = p->read_cache;
	size_t block = vx_md_pagesize();
	if (block == 0)
		block = 4096;
	// cache_piece finds the start of a block by masking the address, which works for powers of two
	// alone.
	if ((block & (block - 1)) != 0) {
		vx_error_set(
		    error, "cache block size must be a power of 2", block);
		return false;
	}
	// Rounds up to whole blocks: 10000 bytes with 4096-byte blocks become 3.
	uint64_t n = (p->options.cache_size + block - 1) / block;
	if (n == 0)
		return true;
	if (n > UINT32_MAX / 2 ||
	    (c.data = static_cast<uint8_t *>(malloc(n * block))) == nullptr) {
		vx_error_set(error, "failed to allocate cache buffer", 0);
		return false;
	}
	vx_log_debug("Cache data %p - %p\n", (void *)c.data,
	    (void *)(c.data + n * block));
	c.blocks = new (std::nothrow) vx_process_cache_block[n];
	c.lookup =
	    new (std::nothrow) std::map<uint64_t, vx_process_cache_block *>();
	c.lru = new (std::nothrow) std::list<vx_process_cache_block *>();
	c.free = new (std::nothrow) std::list<vx_process_cache_block *>();
	if (c.blocks == nullptr || c.lookup == nullptr || c.lru == nullptr ||
	    c.free == nullptr) {
		free(c.data);
		delete[] c.blocks;
		delete c.lookup;
		delete c.lru;
		delete c.free;
		// Resetting the record leaves n_block at zero, so a process whose cache could not be built
		// still reads directly.
		c = {};
		vx_error_set(error, "failed to allocate cache blocks", 0);
		return false;
	}
	c.block_size = block;
	c.n_block = uint32_t(n);
	for (uint32_t i = 0; i < n; i++) {
		c.blocks[i].address = 0;
		c.blocks[i].data = c.data + i * block;
		// Each block remembers its own list position, so a hit can take it out of the recency list
		// without a search.
		c.blocks[i].link = c.free->insert(c.free->end(), &c.blocks[i]);
	}
	return true;
}

void
cache_deinit(vx_process_cache *c)
{
	free(c->data);
	delete[] c->blocks;
	delete c->lookup;
	delete c->lru;
	delete c->free;
	*c = {};
}

ssize_t
target_read(vx_process *p, uint64_t address, void *buffer, size_t length,
    vx_error *error)
{
	const vx_target_adapter *a = adapter_of(p);
	if (a == nullptr || a->read == nullptr) {
		vx_error_set(error, "operation unsupported", 0);
		return -1;
	}
	return a->read(p, address, buffer, length, error);
}

// Serves one piece that lies inside one block; false sends the whole
// request to a direct read.
bool
cache_piece(vx_process *p, uint64_t address, uint8_t *out, size_t length)
{
	// Tries the block used last, then the lookup table, and fills a block from the target as a
	// last resort. The piece must not cross a block boundary, since the copy runs from one block's
	// data.
	vx_process_cache &c = p->read_cache;
	c.stat.requests++;
	c.stat.req_bytes += length;
	// With 4096-byte blocks, address 0x12345 belongs to block 0x12000 at offset 0x345.
	uint64_t block_address = address & ~uint64_t(c.block_size - 1);
	vx_process_cache_block *b = nullptr;
	// The block used last already sits at the tail of the recency list, so this path leaves the
	// list alone.
	if (c.mru.data != nullptr && c.mru.address == block_address) {
		c.stat.hits++;
		c.stat.hit_bytes += length;
		c.stat.mru_hits++;
		c.stat.mru_bytes += length;
		memcpy(out, c.mru.data + (address - block_address), length);
		return true;
	}
	auto hit = c.lookup->find(block_address);
	if (hit != c.lookup->end()) {
		b = hit->second;
		// Taken out here and put back at the tail below, which keeps the list ordered from oldest
		// to newest use.
		c.lru->erase(b->link);
		c.stat.hits++;
		c.stat.hit_bytes += length;
	} else {
		c.stat.misses++;
		c.stat.miss_bytes += length;
		if (!c.free->empty()) {
			b = c.free->front();
			c.free->pop_front();
		} else {
			// With no free block left, the front of the list, the block unused for longest, is
			// evicted.
			b = c.lru->front();
			c.lru->pop_front();
			// The old address must go from the table before the data is overwritten; otherwise a
			// later hit on it would return bytes of the new block.
			c.lookup->erase(b->address);
			// The shortcut holds the data pointer itself. If the refill below fails, it would
			// otherwise go on serving the old address from overwritten memory.
			if (c.mru.data == b->data)
				c.mru = {0, nullptr};
		}
		vx_log_debug("Caching %#llx - %#llx\n",
		    (unsigned long long)block_address,
		    (unsigned long long)(block_address + c.block_size));
		vx_error e = {};
		ssize_t n =
		    target_read(p, block_address, b->data, c.block_size, &e);
		// A partly filled block is not kept, because a later hit assumes that all of its bytes are
		// valid.
		if (n < 0 || size_t(n) < c.block_size) {
			if (n >= 0)
				vx_error_set(&e, "short read on cache page",
				    block_address);
			else
				vx_error_set(&e, "failed to read cache page",
				    block_address);
			// At this point the block is in neither the table nor the recency list, so it has to
			// return to the free list or it would be lost to the cache.
			b->address = 0;
			b->link = c.free->insert(c.free->end(), b);
			c.stat.errors++;
			c.stat.error_bytes += length;
			vx_log_debug("Failed to populate cache block for "
			             "address %#llx: %s\n",
			    (unsigned long long)address, e.message);
			return false;
		}
		b->address = block_address;
		(*c.lookup)[block_address] = b;
	}
	b->link = c.lru->insert(c.lru->end(), b);
	c.mru = {block_address, b->data};
	memcpy(out, b->data + (address - block_address), length);
	return true;
}

} // namespace

// Enters a unit into the process indexes: call sites, type names and subprogram ranges. The key is
// the unit's own address, so a second call for the same unit returns at once. A unit that fails to
// load stays entered and is given up in vx_process_deinit.
void
vx_process_cu_cache(vx_process *p, vx_dwarf_cu *cu)
{
	if (p->cu.cache == nullptr)
		return;
	try {
		if (!p->cu.cache->emplace(uintptr_t(cu), cu).second)
			return;
	} catch (...) {
		return;
	}
	// The process holds the unit while it is entered.
	cu->ref++;
	if (!vx_dwarf_cu_load(cu))
		return;
	const char *name = cu->name ? cu->name : "";
	vx_log_debug(
	    "[%#llx] Caching cu %s...\n", (unsigned long long)cu->start, name);
	vx_dwarf_cs_hoist(p, cu);
	vx_dwarf_cu_types_hoist(p, cu);
	// Call sites and types are indexed by now, so a unit without subprograms still contributes
	// those.
	if (cu->subprograms.first == nullptr) {
		vx_log_debug("CU has no subprograms\n");
		return;
	}
	auto *record = new (std::nothrow) vx_process_cu_subprograms();
	if (record == nullptr) {
		vx_log_error("Failed to allocate CU subprograms\n");
		return;
	}
	record->cu = cu;
	try {
		record->subprograms.reserve(128);
		vx_dwarf_cu_subprograms_hoist(record, cu);
		// vx_process_subprogram_get searches this vector by halves and depends on ascending low
		// addresses. The record is published after sorting.
		std::sort(record->subprograms.begin(),
		    record->subprograms.end(),
		    [](const vx_process_subprogram_range &a,
		        const vx_process_subprogram_range &b) {
			    return a.low < b.low;
		    });
		p->cu.subprograms->push_back(record);
	} catch (const std::bad_alloc &) {
		vx_log_error("Failed to initialize subprogram cache\n");
		// The record is not yet in the process's vector when something throws, so it is freed
		// here.
		delete record;
		return;
	}
	vx_log_debug(
	    "[%#llx] Cached cu %s.\n", (unsigned long long)cu->start, name);
}

// Files a type DIE under its name. type may be null, in which case typename_build creates it on
// first demand. A DIE without a name cannot be looked up, so skipping it counts as success.
bool
vx_process_cache_type(vx_process *p, vx_dwarf_die *die, vx_type *type)
{
	const char *name = vx_dwarf_die_name(die);
	if (name == nullptr) {
		vx_log_debug("[%#llx:%#llx] Skipping type; no typename\n",
		    (unsigned long long)(die->cu ? die->cu->start : 0),
		    (unsigned long long)die->offset);
		return true;
	}
	if (p->cu.typenames == nullptr) {
		vx_log_error(
		    "Failed to insert typename cache entry for %s.\n", name);
		return false;
	}
	try {
		vx_dwarf_typename_type &record = (*p->cu.typenames)[name];
		if (record.name.empty())
			record.name = name;
		// New candidates go to the front, so a lookup without a unit tries the one added last.
		record.candidates.push_front({type, die});
	} catch (const std::bad_alloc &) {
		vx_log_error("Failed to allocate typename cache entry.\n");
		return false;
	}
	vx_log_debug("Added typename cache entry for %s.\n", name);
	return true;
}

// A subprogram split into several ranges gets one element per range, all leading to the same DIE.
// Having no range is not an error; false means that memory ran out.
bool
vx_process_cache_subprogram(
    vx_process_cu_subprograms *record, vx_dwarf_die *die)
{
	try {
		std::vector<std::pair<uint64_t, uint64_t>> ranges;
		if (!vx_dwarf_die_pc_ranges(die,
		        record->cu != nullptr ? record->cu->low_pc : 0,
		        &ranges)) {
			vx_log_debug("Skipping subprogram; no pc range\n");
			return true;
		}
		// The elements are appended unsorted; vx_process_cu_cache sorts them once the whole unit
		// has been hoisted.
		for (const auto &[low, high] : ranges)
			record->subprograms.push_back({low, high, die});
	} catch (const std::bad_alloc &) {
		return false;
	}
	return true;
}

// Finds the subprogram DIE that covers pc, in one unit or, with a null cu, in the units entered so
// far. The unit's own bounds serve as a quick filter, and the range check decides.
vx_dwarf_die *
vx_process_subprogram_get(vx_process *p, vx_dwarf_cu *cu, uint64_t pc)
{
	if (p->cu.subprograms == nullptr)
		return nullptr;
	for (vx_process_cu_subprograms *record : *p->cu.subprograms) {
		if (cu != nullptr && record->cu != cu)
			continue;
		vx_dwarf_cu *unit = record->cu;
		// A unit of several ranges keeps its low PC only, as a base.
		if (unit->high_pc != 0 &&
		    (pc < unit->low_pc || pc > unit->high_pc))
			continue;
		const auto &v = record->subprograms;
		// The last range starting at or below pc.
		auto it = std::upper_bound(v.begin(), v.end(), pc,
		    [](uint64_t x, const vx_process_subprogram_range &r) {
			    return x < r.low;
		    });
		// With ranges 0x100-0x140 and 0x200-0x280, pc 0x150 selects the first as the last one
		// starting below it, then fails since 0x150 is past its end. The end address itself does
		// not belong to a range.
		if (it != v.begin() && pc < (it - 1)->high)
			return (it - 1)->die;
		// A unit is entered once and so has at most one record, which makes it pointless to look
		// further.
		if (cu != nullptr)
			return nullptr;
	}
	return nullptr;
}

namespace {

// Builds the type of a cached type DIE.
bool
typename_build(vx_dwarf_typename_entry *entry)
{
	// A type built earlier is kept in the entry, so later lookups return the same pointer.
	if (entry->type != nullptr)
		return true;
	// Builds the type as if some attribute referred to this DIE. DW_FORM_ref_addr fits because it
	// carries an offset into the whole section rather than one counted from the start of a unit.
	static const vx_dwarf_attribute reference = {
	    0, DW_FORM_ref_addr, vx_dwarf_form_class(DW_FORM_ref_addr)};
	vx_dwarf_die_attr value = {entry->die->offset, 0};
	vx_dwarf_attr_pair location = {&value, &reference};
	vx_type *type = nullptr;
	if (!vx_dwarf_type_get(&type, entry->die->dwarf, &location, nullptr) ||
	    type == nullptr)
		return false;
	entry->type = type;
	return true;
}

} // namespace

// Returns the type of that name, from the given unit if cu is set and from the newest candidate
// otherwise. One candidate is tried per call; a null return comes with the error set.
vx_type *
vx_process_typename_get(
    vx_process *p, const char *name, vx_dwarf_cu *cu, vx_error *error)
{
	auto not_found = [&]() -> vx_type * {
		vx_log_debug("Failed to find typename %s\n", name);
		vx_error_set(error, "failed to find typename", 0);
		return nullptr;
	};
	if (p->cu.typenames == nullptr)
		return not_found();
	auto record = p->cu.typenames->find(name);
	if (record == p->cu.typenames->end())
		return not_found();
	std::list<vx_dwarf_typename_entry> &candidates =
	    record->second.candidates;
	auto entry = candidates.begin();
	if (cu != nullptr)
		entry = std::find_if(candidates.begin(), candidates.end(),
		    [cu](const vx_dwarf_typename_entry &e) {
			    return e.die->cu == cu;
		    });
	if (entry == candidates.end())
		return not_found();
	if (typename_build(&*entry))
		return entry->type;
	// A candidate that cannot be built is dropped so that it is not tried again, and a later call
	// gets to the next one. The name goes too once its list is empty, so a record found in the
	// table has a candidate.
	candidates.erase(entry);
	if (candidates.empty()) {
		vx_log_debug(
		    "%s cache entry removed; exhausted pending types\n", name);
		p->cu.typenames->erase(record);
	}
	vx_log_debug("Failed to resolve type %s\n", name);
	vx_error_set(error, "failed to resolve type", 0);
	return nullptr;
}

// Builds the cached types that are still pending and returns them in a new array. The caller frees
// the array with free, but not the types, which the cache entries still point to. count is zero
// whenever null is returned.
vx_type **
vx_process_types(vx_process *p, size_t *count, vx_error *error)
{
	*count = 0;
	size_t built = 0;
	if (p->cu.typenames != nullptr)
		for (auto &[name, record] : *p->cu.typenames)
			for (vx_dwarf_typename_entry &e : record.candidates)
				if (typename_build(&e))
					built++;
	// Having nothing to return is reported as an error, so an empty result and a failed allocation
	// both give null but differ in their message.
	if (built == 0) {
		vx_error_set(error, "No cached types found", 0);
		return nullptr;
	}
	auto **types =
	    static_cast<vx_type **>(calloc(built, sizeof(vx_type *)));
	if (types == nullptr) {
		vx_error_set(error,
		    "failed to allocate memory for returned array of types", 0);
		return nullptr;
	}
	size_t i = 0;
	for (auto &[name, record] : *p->cu.typenames)
		for (vx_dwarf_typename_entry &e : record.candidates)
			if (e.type != nullptr && i < built)
				types[i++] = e.type;
	*count = i;
	return types;
}

// Gives code that has no process at hand the one attached last, or null.
vx_process *
vx_process_unw(void)
{
	return current_process;
}

// Builds the record in stages: options, containers, read cache, then the target. Whatever p held
// before is overwritten, not released. Once the options are copied, failures go through
// vx_process_deinit, which copes with members that are still null.
bool
vx_process_attach(vx_process *p, vx_target *target,
    const vx_process_options *options, vx_error *error)
{
	*p = vx_process{};
	// These defaults hold for a null options argument; given options replace the whole struct,
	// these two members included.
	p->options.personality = VX_PERSONALITY_GDB;
	p->options.tailcall_limit = 8;
	if (options != nullptr) {
		if (options->map_path != nullptr &&
		    options->map_path[0] != '/') {
			vx_error_set(error,
			    "object directory must be an absolute path", 0);
			return false;
		}
		p->options = *options;
		// Cleared before anything can fail, so that the cleanup frees copies made here and not the
		// caller's memory.
		p->options.tid = nullptr;
		p->options.map_path = nullptr;
		if (options->n_tid != 0) {
			// A private copy is needed because vx_process_include overwrites the ids as it finds
			// them.
			p->options.tid = static_cast<pid_t *>(
			    malloc(options->n_tid * sizeof(pid_t)));
			if (p->options.tid == nullptr) {
				vx_error_set(
				    error, "failed to copy options", 0);
				return false;
			}
			memcpy(p->options.tid, options->tid,
			    options->n_tid * sizeof(pid_t));
		}
		if (options->map_path != nullptr) {
			char resolved[PATH_MAX];
			// The directory must exist, since realpath fails otherwise. The resolved form is kept,
			// so later changes to links in the given path have no effect.
			if (realpath(options->map_path, resolved) == nullptr ||
			    (p->options.map_path = strdup(resolved)) ==
			        nullptr) {
				free(p->options.tid);
				vx_error_set(
				    error, "failed to copy options", 0);
				return false;
			}
			// This setting is global rather than per process. vx_process_deinit resets it when the
			// process owns a map_path.
			vx_bf_map_path_set(
			    resolved, options->map_path_fallback);
		}
	}
	p->thread_map =
	    new (std::nothrow) std::unordered_map<pid_t, vx_thread *>();
	p->threads = new (std::nothrow) std::list<vx_thread *>();
	if (p->thread_map == nullptr || p->threads == nullptr) {
		vx_error_set(error, "failed to initialize thread cache", 0);
		vx_process_deinit(p);
		return false;
	}
	if (!vx_dwarf_cs_init(p)) {
		vx_error_set(error,
		    "failed to initialize DWARF call site hash table", 0);
		vx_process_deinit(p);
		return false;
	}
	vx_unwind_cursor_init_process(&p->cursor, p);
	p->cu.cache =
	    new (std::nothrow) std::unordered_map<uint64_t, vx_dwarf_cu *>();
	p->cu.subprograms =
	    new (std::nothrow) std::vector<vx_process_cu_subprograms *>();
	p->cu.typenames =
	    new (std::nothrow) std::map<std::string, vx_dwarf_typename_type>();
	if (p->cu.cache == nullptr || p->cu.subprograms == nullptr ||
	    p->cu.typenames == nullptr) {
		vx_error_set(error, "failed to initialize CU caches", 0);
		vx_process_deinit(p);
		return false;
	}
	// Losing the cache costs speed and nothing else, so its failure goes to a local error and the
	// attach continues with direct reads.
	vx_error cache_error = {};
	if (!cache_init(p, &cache_error))
		vx_log_error("Failed to initialize process read cache: %s\n",
		    vx_error_message(&cache_error));
	if (vx_asset *asset = vx_asset_monolithic_instance())
		vx_asset_process(asset, p);
	// Set ahead of the adapter's attach, so vx_process_unw already returns this process while that
	// runs.
	current_process = p;
	p->target.target = target;
	if (target == nullptr || target->adapter == nullptr ||
	    target->adapter->attach == nullptr) {
		vx_error_set(error, "no target type found", 0);
		vx_process_deinit(p);
		return false;
	}
	if (!target->adapter->attach(p, error)) {
		vx_process_deinit(p);
		return false;
	}
	// Set after the adapter has succeeded: VX_PROCESS_TARGET_ATTACHED is what makes
	// vx_process_deinit detach, and a failed attach has nothing to detach from.
	p->flags |= VX_PROCESS_ATTACHED | VX_PROCESS_TARGET_ATTACHED;
	return true;
}

// Takes down a process in any stage of construction. The order matters: indexes and units first,
// then the detach, then threads, target data and maps, and the containers last. Released pointers
// are set to null along the way.
void
vx_process_deinit(vx_process *p)
{
	// Fetched at the start because the thread and target data hooks are still needed after the
	// detach.
	const vx_target_adapter *a = adapter_of(p);
	// The asset layer builds caches from the process's map: not from the
	// map of a process that is gone.
	if (vx_asset *asset = vx_asset_monolithic_instance();
	    asset != nullptr && asset->process == p)
		vx_asset_process(asset, nullptr);
	// The units entered hold call sites the index points at; both go before
	// the objects that own the units are closed.
	vx_dwarf_cs_deinit(p);
	if (p->cu.cache != nullptr)
		for (auto &[key, cu] : *p->cu.cache)
			vx_dwarf_cu_destroy(cu, cu->dwarf);
	// Emptied at once but deleted further down, so code called in between sees an empty table
	// instead of pointers to destroyed units.
	if (p->cu.cache != nullptr)
		p->cu.cache->clear();
	// Runs while the thread list still exists, so the adapter can use the threads as it detaches.
	if (p->flags & VX_PROCESS_TARGET_ATTACHED) {
		vx_error e = {};
		vx_process_detach(p, 0, &e);
	}
	if (p->threads != nullptr) {
		for (vx_thread *t : *p->threads) {
			// Threads and target data of a failed attach are released as well.
			if (a != nullptr && a->thread_destroy != nullptr)
				a->thread_destroy(t);
			delete t;
		}
	}
	// The target data goes after the threads, whose destroy hook has run by then.
	if (p->target.md != nullptr && a != nullptr && a->md_destroy != nullptr)
		a->md_destroy(p, p->target.md);
	p->target.md = nullptr;
	vx_target_default_pmaps_deinit(p);
	cache_deinit(&p->read_cache);
	delete p->threads;
	delete p->thread_map;
	p->threads = nullptr;
	p->thread_map = nullptr;
	p->n_threads = 0;
	// The vector holds plain pointers, so the records have to be deleted one by one.
	if (p->cu.subprograms != nullptr)
		for (vx_process_cu_subprograms *s : *p->cu.subprograms)
			delete s;
	delete p->cu.subprograms;
	delete p->cu.cache;
	delete p->cu.typenames;
	p->cu.typenames = nullptr;
	p->cu.subprograms = nullptr;
	p->cu.cache = nullptr;
	delete p->environ.cache;
	p->environ.cache = nullptr;
	free(p->options.tid);
	p->options.tid = nullptr;
	p->options.n_tid = 0;
	if (p->options.map_path != nullptr) {
		// The member is declared const, but the string is the strdup copy made by
		// vx_process_attach.
		free(const_cast<char *>(p->options.map_path));
		p->options.map_path = nullptr;
		vx_bf_map_path_set(nullptr, false);
	}
	// A process attached after this one stays current.
	if (current_process == p)
		current_process = nullptr;
	p->flags = 0;
}

// Clears the target flag even when the adapter reports failure or has no detach operation, so
// vx_process_deinit does not try a second time.
bool
vx_process_detach(vx_process *p, unsigned flags, vx_error *error)
{
	const vx_target_adapter *a = adapter_of(p);
	bool ok =
	    a != nullptr && a->detach != nullptr && a->detach(p, flags, error);
	p->flags &= ~VX_PROCESS_TARGET_ATTACHED;
	return ok;
}

// Tells whether a thread is wanted: 1 for yes, 0 for no while listed ids are still outstanding, -1
// when they have all been found and the caller can stop. With ids 10 and 20, asking for 10, 30,
// 20, 30 gives 1, 0, 1, -1. An empty list wants every thread.
int
vx_process_include(vx_process *p, pid_t tid)
{
	if (p->options.n_tid == 0)
		return 1;
	bool left = false;
	for (size_t i = 0; i < p->options.n_tid; i++) {
		if (p->options.tid[i] == tid) {
			// A found id is used up, so asking for the same thread again no longer returns 1.
			p->options.tid[i] = -1;
			return 1;
		}
		left |= p->options.tid[i] != -1;
	}
	return left ? 0 : -1;
}

vx_thread *
vx_process_thread_get(vx_process *p, pid_t tid)
{
	if (p->thread_map == nullptr)
		return nullptr;
	auto it = p->thread_map->find(tid);
	return it == p->thread_map->end() ? nullptr : it->second;
}

// On success the process owns the thread and deletes it in vx_process_deinit, so it must come from
// new. A tid that is already present gives false, and the thread stays with the caller.
bool
vx_process_thread_add(vx_process *p, vx_thread *t)
{
	try {
		if (!p->thread_map->emplace(t->tid, t).second)
			return false;
		p->threads->push_front(t);
	} catch (...) {
		// Without its list element the map entry is withdrawn as well, so that both containers
		// hold the same threads.
		p->thread_map->erase(t->tid);
		return false;
	}
	p->n_threads++;
	return true;
}

// Unlinks the thread without freeing it, which leaves it to the caller.
void
vx_process_thread_remove(vx_thread *t)
{
	vx_process *p = t->process;
	auto it = p->thread_map->find(t->tid);
	// Comparing the pointer protects a different thread that is registered under the same tid.
	if (it == p->thread_map->end() || it->second != t)
		return;
	p->thread_map->erase(it);
	p->threads->remove(t);
	p->n_threads--;
}

// Adds a thread that exists as data alone: the registers are copied into its cursor and
// VX_UNWIND_REGISTERS marks them as present. A tid already in use fails with the same message as
// lack of memory.
bool
vx_process_thread_synthesize(vx_process *p, pid_t pid, pid_t tid,
    const char *name, const vx_register_set *registers, vx_thread_unwind_cb cb,
    void *closure, vx_error *error)
{
	auto *t = new (std::nothrow) vx_thread();
	if (t == nullptr) {
		vx_error_set(error, "Failed to allocate thread", 0);
		return false;
	}
	t->process = p;
	t->pid = pid;
	t->tid = tid;
	t->name = name;
	t->cursor.registers = *registers;
	t->cursor.process = p;
	t->cursor.thread = t;
	t->cursor.flags = VX_UNWIND_REGISTERS;
	t->unwind_cb = cb;
	t->unwind_closure = closure;
	if (!vx_process_thread_add(p, t)) {
		delete t;
		vx_error_set(error, "Failed to allocate thread", 0);
		return false;
	}
	return true;
}

vx_thread *
vx_process_fault_get(vx_process *p)
{
	return p->faulted;
}

void
vx_process_cache_stat_get(vx_process_cache_stat *stat, vx_process *p)
{
	*stat = p->read_cache.stat;
}

// Unlike the operations that go through forward, a missing thread_attach returns false without
// setting the error; thread_detach behaves the same way.
bool
vx_process_thread_attach(vx_process *p, pid_t tid, vx_error *error)
{
	const vx_target_adapter *a = adapter_of(p);
	return a != nullptr && a->thread_attach != nullptr &&
	    a->thread_attach(p, tid, error);
}

bool
vx_process_thread_detach(vx_thread *t, unsigned flags, vx_error *error)
{
	const vx_target_adapter *a = adapter_of(t->process);
	return a != nullptr && a->thread_detach != nullptr &&
	    a->thread_detach(t, flags, error);
}

namespace {

// Calls a target operation, or says the target has none.
template <typename Op, typename... Args>
bool
forward(vx_process *p, Op vx_target_adapter::*op, vx_error *error,
    Args... args)
{
	// The operation is a pointer to a member of the adapter, and the error is passed behind the
	// other arguments, so an operation has to take it last to be used here.
	const vx_target_adapter *a = adapter_of(p);
	if (a == nullptr || a->*op == nullptr) {
		vx_error_set(error, "operation unsupported", 0);
		return false;
	}
	return (a->*op)(args..., error);
}

} // namespace

bool
vx_process_stop(vx_process *p, pid_t tid, int timeout_ms, vx_error *error)
{
	return forward(p, &vx_target_adapter::process_stop, error, p, tid,
	    timeout_ms);
}

bool
vx_process_pstop(vx_process *p, int timeout_ms, vx_error *error)
{
	return forward(
	    p, &vx_target_adapter::target_stop, error, p, timeout_ms);
}

bool
vx_process_pcontinue(vx_process *p, vx_error *error)
{
	return forward(p, &vx_target_adapter::target_continue, error, p);
}

bool
vx_process_thread_stop(vx_process *p, pid_t tid, vx_error *error)
{
	return forward(p, &vx_target_adapter::thread_stop, error, p, tid);
}

bool
vx_process_thread_continue(vx_process *p, pid_t tid, vx_error *error)
{
	return forward(p, &vx_target_adapter::thread_continue, error, p, tid);
}

bool
vx_process_thread_info(vx_process *p, pid_t tid, void *out, vx_error *error)
{
	return forward(
	    p, &vx_target_adapter::thread_info, error, p, tid, out);
}

// Reaches the adapter through the thread's own process, so t must not be null.
bool
vx_process_thread_cpu(vx_thread *t, int *out, vx_error *error)
{
	return forward(
	    t->process, &vx_target_adapter::thread_cpu, error, t, out);
}

bool
vx_process_td_thread_populate(
    vx_process *p, pid_t tid, void *handle, vx_error *error)
{
	return forward(p, &vx_target_adapter::td_thread_populate, error, p,
	    tid, handle);
}

bool
vx_process_get_elf_image(vx_process *p, uint64_t address, uint64_t *base,
    uint64_t *offset, char *path, size_t size, vx_error *error)
{
	return forward(p, &vx_target_adapter::get_elf_image, error, p,
	    address, base, offset, path, size);
}

// Reads a section from the memory of the process, not from the file, so the result shows its
// current contents. The caller frees the buffer; length is written on success only.
uint8_t *
vx_process_section_read(
    vx_process *p, vx_bf *bf, const char *name, size_t *length)
{
	vx_bf_section *section = vx_bf_section_find(bf, name, 0);
	// A section that belongs to another object is treated as not found.
	if (section == nullptr || section->bf != bf) {
		vx_log_debug("Unable to find section: %s\n", name);
		return nullptr;
	}
	struct vx_bf_section_stat st = {};
	vx_bf_section_stat(section, &st);
	// At least one byte is requested, so an empty section does not look like a failed allocation.
	auto *data = static_cast<uint8_t *>(malloc(st.size != 0 ? st.size : 1));
	if (data == nullptr) {
		vx_log_warning("Unable to allocate memory for sectiondata\n");
		return nullptr;
	}
	vx_error e = {};
	if (vx_process_read(p, st.addr, data, st.size, &e) !=
	    static_cast<ssize_t>(st.size)) {
		vx_log_warning("Unable to read address %#llx for process: %d\n",
		    (unsigned long long)st.addr, (int)p->pid);
		free(data);
		return nullptr;
	}
	*length = st.size;
	return data;
}

// Looks up the source line and the function name for an address. line may be null to skip that
// half, but function must point somewhere. If the second half fails, line may already be filled
// although false is returned.
bool
vx_process_resolve_pc(vx_process *p, uint64_t address, vx_dwarf_line *line,
    const char **function, unsigned long line_flags,
    unsigned long frame_flags)
{
	vx_bf *bf = vx_process_backing_file(p, address);
	if (bf == nullptr)
		return false;
	if (line != nullptr && !vx_bf_resolve_pc(bf, address, line, line_flags))
		return false;
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	vx_dwarf_die *die = nullptr;
	if (dwarf == nullptr ||
	    !vx_dwarf_frame_die(dwarf, address, frame_flags, nullptr, &die, p) ||
	    die == nullptr)
		return false;
	*function = vx_dwarf_die_name(die);
	return true;
}

// A target without this operation gives VX_PROCESS_SIGINFO_NONE and leaves the error untouched, so
// having no signal information is not treated as a failure.
vx_process_siginfo_result
vx_process_thread_siginfo(vx_thread *t, siginfo_t *info, vx_error *error)
{
	const vx_target_adapter *a = adapter_of(t->process);
	if (a == nullptr || a->thread_siginfo == nullptr)
		return VX_PROCESS_SIGINFO_NONE;
	return a->thread_siginfo(t, info, error);
}

// Accepts a null thread, which is reported like a target without the operation.
bool
vx_thread_tls_base(
    vx_thread *t, uint64_t *link_map, uint64_t *base, vx_error *error)
{
	const vx_target_adapter *a =
	    t != nullptr ? adapter_of(t->process) : nullptr;
	if (a == nullptr || a->thread_tls_base == nullptr) {
		vx_error_set(error, "TLS not supported without thread_db", 0);
		return false;
	}
	return a->thread_tls_base(t, link_map, base, error);
}

vx_bf *
vx_process_backing_file(vx_process *p, uint64_t address)
{
	const vx_target_adapter *a = adapter_of(p);
	return a != nullptr && a->backing_file != nullptr
	    ? a->backing_file(p, address)
	    : nullptr;
}

vx_bf *
vx_process_backing_file_path(
    vx_process *p, const char *path, const char **stored)
{
	const vx_target_adapter *a = adapter_of(p);
	return a != nullptr && a->backing_file_path != nullptr
	    ? a->backing_file_path(p, path, stored)
	    : nullptr;
}

vx_unwind_result
vx_process_unwind(vx_unwind_cursor *cursor, vx_error *error)
{
	const vx_target_adapter *a = adapter_of(cursor->process);
	if (a == nullptr || a->unwind == nullptr) {
		vx_error_set(error, "operation unsupported", 0);
		return VX_UNWIND_RESULT_FAILURE;
	}
	return a->unwind(cursor, error);
}

// The returned array and its strings are released with vx_process_environ_free, using the count
// stored here.
vx_process_environ_entry *
vx_process_environ(vx_process *p, size_t *count, vx_error *error)
{
	const vx_target_adapter *a = adapter_of(p);
	if (a == nullptr || a->get_environ == nullptr) {
		vx_error_set(error, "operation unsupported", 0);
		return nullptr;
	}
	return a->get_environ(p, count, error);
}

void
vx_process_environ_free(vx_process_environ_entry *entries, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		free(entries[i].key);
		free(entries[i].value);
	}
	free(entries);
}

// Takes one snapshot of the environment for this iterator, and creates the process-wide cache the
// first time. That cache outlives the iterator and is deleted in vx_process_deinit.
bool
vx_process_environ_iterator_init(vx_process_environ_iterator *it, vx_process *p)
{
	*it = {};
	it->process = p;
	if (p->environ.cache == nullptr) {
		p->environ.cache = new (std::nothrow)
		    std::unordered_map<std::string, std::string>();
		if (p->environ.cache == nullptr) {
			vx_log_warning("hash creation failed\n");
			return false;
		}
		p->flags |= VX_PROCESS_ENVIRON;
	}
	vx_error error = {};
	it->environ = vx_process_environ(p, &it->vcount, &error);
	if (it->environ == nullptr) {
		// With no entries and a zero count, a failed iterator simply ends on its first step and
		// can still be passed to deinit.
		it->vcount = 0;
		vx_log_warning("unable to initialize environ iterator\n");
		return false;
	}
	return true;
}

// Hands out one entry and copies it into the process cache on the way. The strings in the entry
// belong to the iterator and end with it.
vx_environ_iterator_result
vx_process_environ_iterator_next(
    vx_process_environ_iterator *it, vx_process_environ_entry *entry)
{
	if (it->environ == nullptr || it->index >= it->vcount)
		return VX_ENVIRON_ITER_DONE;
	*entry = it->environ[it->index++];
	try {
		// A key that occurs again replaces the earlier value, so the cache keeps the last one
		// seen.
		auto [at, inserted] =
		    it->process->environ.cache->insert_or_assign(
		        entry->key, entry->value);
		if (!inserted)
			vx_log_debug("replaced key/value %s:%s\n", entry->key,
			    entry->value);
	} catch (const std::bad_alloc &) {
		vx_log_debug(
		    "ck_hs_set failed, %s:%s\n", entry->key, entry->value);
		// The entry is still valid for the caller; what is lost is a later lookup from the cache.
		vx_log_error("Unable to add item to environ lookup cache\n");
	}
	return VX_ENVIRON_ITER_OK;
}

void
vx_process_environ_iterator_deinit(vx_process_environ_iterator *it)
{
	if (it->environ != nullptr)
		vx_process_environ_free(it->environ, it->vcount);
	it->environ = nullptr;
	it->vcount = 0;
}

// Looks in the cache first and reads the environment if the key is absent. A missing variable
// returns true with a null value, while false means that the lookup itself failed. The string
// belongs to the cache and can change when a later iteration replaces that key.
bool
vx_process_environ_lookup(
    vx_process *p, const char *key, const char **value, vx_error *error)
{
	*value = nullptr;
	if (p->environ.cache != nullptr) {
		auto it = p->environ.cache->find(key);
		if (it != p->environ.cache->end()) {
			*value = it->second.c_str();
			return true;
		}
	}
	vx_log_debug("no cache entry, using iterator\n");
	vx_process_environ_iterator it;
	if (!vx_process_environ_iterator_init(&it, p)) {
		vx_log_error("failed to initialize iterator\n");
		vx_error_set(error, "failed to initialize iterator", 0);
		vx_process_environ_iterator_deinit(&it);
		return false;
	}
	bool found = false;
	vx_process_environ_entry entry;
	// Stops at the match, so variables behind it are not cached by this call.
	while (!found &&
	    vx_process_environ_iterator_next(&it, &entry) == VX_ENVIRON_ITER_OK)
		found = strcmp(entry.key, key) == 0;
	vx_process_environ_iterator_deinit(&it);
	if (!found)
		return true;
	// The entry's strings were freed with the iterator, so the value has to come from the cached
	// copy. It can be absent if the insertion ran out of memory.
	auto cached = p->environ.cache->find(key);
	if (cached == p->environ.cache->end()) {
		vx_log_error("unexpected cache behavior\n");
		vx_error_set(error, "unexpected cache behavior", 0);
		return false;
	}
	*value = cached->second.c_str();
	return true;
}

// Reads target memory through the block cache, or directly when there is none. The result is the
// number of bytes read or -1, and may be short if it comes from a direct read.
ssize_t
vx_process_read(vx_process *p, uint64_t address, void *buffer, size_t length,
    vx_error *error)
{
	if (p == nullptr) {
		vx_error_set(error, "operation unsupported", 0);
		return -1;
	}
	if (vx_config_global.map.ignore != nullptr) {
		// Once an ignore list is configured, the start address must also lie in a known range;
		// without a list the map is not consulted.
		vx_pmap_entry *e = vx_pmap_find(&p->map, address);
		if (e == nullptr) {
			vx_error_set(error, "no map entry", 0);
			return -1;
		}
		for (const char **ig = vx_config_global.map.ignore;
		     *ig != nullptr; ig++)
			if (strcmp(*ig, vx_pmap_entry_path(e)) == 0) {
				vx_error_set(error, "map entry is ignored", 0);
				return -1;
			}
	}
	vx_process_cache &c = p->read_cache;
	if (c.n_block == 0)
		return target_read(p, address, buffer, length, error);
	if (length == 0)
		return 0;
	auto *out = static_cast<uint8_t *>(buffer);
	uint64_t at = address;
	size_t left = length;
	while (left > 0) {
		// Splits the request at block boundaries: 0x20 bytes at 0x1ff0 with 4096-byte blocks
		// become 0x10 bytes up to 0x2000 and 0x10 from there.
		uint64_t block_end =
		    (at & ~uint64_t(c.block_size - 1)) + c.block_size;
		size_t piece =
		    block_end - at < left ? size_t(block_end - at) : left;
		if (block_end == 0) // the last block of the address space
			piece = left;
		if (!cache_piece(p, at, out, piece)) {
			vx_log_debug(
			    "Failed to retrieve address %#llx in cache\n",
			    (unsigned long long)address);
			// Starts over with the whole request and overwrites pieces already copied. A block
			// fill needs a full page, so the bytes asked for may be readable even though their
			// page as a whole is not.
			return target_read(p, address, buffer, length, error);
		}
		out += piece;
		at += piece;
		left -= piece;
	}
	return static_cast<ssize_t>(length);
}

// Searches the mapped files one by one, opening those not opened yet, and returns the first symbol
// found. Files come in hash table order, so with duplicates the choice is not defined. No chunk is
// requested, so there is none to free.
vx_bf_symbol *
vx_process_symbol_lookup(vx_process *p, const char *name)
{
	vx_pmap_iterator it;
	vx_pmap_iterator_entry e;
	vx_pmap_iterator_entry_init(&e);
	vx_pmap_iterator_init(&it, p, 0, VX_PMAP_FILE | VX_PMAP_UNIQUE);
	vx_error error = {};
	for (;;) {
		vx_pmap_iterator_result r =
		    vx_pmap_iterator_next(&it, &e, &error);
		if (r == VX_PMAP_ITER_ERROR) {
			vx_log_warning("pmap iterator failed: %s\n",
			    vx_error_message(&error));
			return nullptr;
		}
		if (r == VX_PMAP_ITER_DONE)
			return nullptr;
		// Mapped files that are not object files are passed over.
		if (e.bf == nullptr)
			continue;
		if (vx_bf_symbol *s = vx_bf_symbol_name_get(e.bf, name)) {
			vx_log_debug("found symbol: %s\n", name);
			return s;
		}
	}
}

// Walks the dynamic linker's list in target memory and calls cb with the name, load bias and
// address of each entry whose name can be read. False may come after some calls have been made: on
// a failed read, a cycle or a callback that returns false.
bool
vx_process_linker_load(vx_process *p, vx_process_linker_cb cb, void *closure)
{
	vx_os_ld_link_offsets o = vx_os_ld_link_offsets_get();
	if (p->executable == nullptr) {
		vx_log_error("No executable file provided.\n");
		return false;
	}
	uint64_t debug_base = vx_bf_debug_base(p->executable, p);
	if (debug_base == 0) {
		vx_log_debug("Executable file %s has no debug base.\n",
		    p->executable->path);
		return false;
	}
	vx_log_debug("File %s has debug base %#llx\n", p->executable->path,
	    (unsigned long long)debug_base);
	// Pointers have the width of the target's class, not that of this program.
	size_t width = vx_bf_class_get(p->executable) == VX_BF_CLASS_32 ? 4 : 8;
	auto word = [&](const uint8_t *at) {
		// Starts at zero so that a 4-byte pointer leaves the upper half clear on a little-endian
		// host.
		uint64_t v = 0;
		memcpy(&v, at, width);
		return v;
	};
	uint8_t head[8];
	vx_error error = {};
	if (vx_process_read(p, debug_base + o.map_offset, head, width,
	        &error) != ssize_t(width)) {
		vx_log_warning("Failed to read linker map data.\n");
		return false;
	}
	uint64_t entry = word(head);
	vx_log_debug(
	    "First linker map entry is at %#llx\n", (unsigned long long)entry);
	// Raw storage for one entry, reused for each step of the walk.
	std::string buffer(o.entry_size, '\0');
	std::vector<uint64_t> seen;
	while (entry != 0) {
		// A cyclic list in damaged memory must not loop forever.
		if (seen.size() >= kLinkMapLimit ||
		    std::find(seen.begin(), seen.end(), entry) != seen.end()) {
			vx_log_warning("Linker map has a cycle at %#llx.\n",
			    (unsigned long long)entry);
			return false;
		}
		seen.push_back(entry);
		auto *e = reinterpret_cast<uint8_t *>(buffer.data());
		if (vx_process_read(p, entry, e, o.entry_size, &error) !=
		    ssize_t(o.entry_size)) {
			vx_log_warning("Failed to read linked map entry.\n");
			return false;
		}
		uint64_t bias = word(e + o.map_l_addr_offset);
		uint64_t name_at = word(e + o.map_name_offset);
		// An entry without a name pointer causes no callback, but the walk still follows its next
		// pointer.
		if (name_at != 0) {
			vx_log_debug("Reading linker entry name from %#llx\n",
			    (unsigned long long)name_at);
			// Read page by page up to the NUL, so that a name near the end of its
			// region still reads.
			std::string name;
			bool ok = true;
			while (name.size() < 4096) {
				char chunk[256];
				uint64_t at = name_at + name.size();
				// A read stops at the end of its page: at offset 3968 it takes 128 bytes, and the
				// next one starts on the new page. If the name ends before that, the next page is
				// not touched.
				size_t n = std::min<uint64_t>(
				    sizeof chunk, 4096 - ((at)&4095));
				ssize_t got =
				    vx_process_read(p, at, chunk, n, &error);
				if (got <= 0) {
					ok = false;
					break;
				}
				size_t len = strnlen(chunk, size_t(got));
				name.append(chunk, len);
				// Fewer characters than bytes read means that the NUL was in this chunk. An empty
				// name also ends here and is passed on, which is how the executable reaches the
				// callback.
				if (len < size_t(got)) {
					ok = true;
					break;
				}
			}
			// An unreadable name costs this one entry; the rest of the list is still walked.
			if (!ok) {
				vx_log_debug(
				    "Failed to read linked entry name.\n");
			} else {
				vx_log_debug("Linker map entry for file %s\n",
				    name.c_str());
				vx_log_debug("File %s has linker base %#llx\n",
				    name.c_str(), (unsigned long long)bias);
				if (!cb(name.c_str(), bias, entry, closure))
					return false;
			}
		}
		// The next pointer comes from the copy read at the top of the loop, and zero ends the
		// list.
		entry = word(e + o.map_next_offset);
	}
	return true;
}
