// Binary-file objects: opening through the format adapters, the map-path
// prefix, sections, mappings and the symbol cache.
#include "rovar/bf.h"
#include "rovar/unwind.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "rovar/dwarf/dwarf.h"
#include "rovar/dwarf/frame.h"
#include "rovar/dwarf/lines.h"
#include "rovar/process.h"

namespace {

vx_bf_adapter *adapters;

struct {
	char prefix[4096];
	bool set;
	bool fallback;
} map_path;

// The bytes of a record allocated with its adapter data right behind it.
template <typename T>
T *
alloc_with_data(const void *data, size_t size, void **md)
{
	auto *record = static_cast<T *>(calloc(1, sizeof(T) + size));
	if (record == nullptr)
		return nullptr;
	*md = record + 1;
	if (size != 0)
		memcpy(*md, data, size);
	return record;
}

void
bf_release(vx_bf *bf)
{
	if (bf->md != nullptr && bf->adapter != nullptr)
		bf->adapter->destroy(bf);
	for (uint32_t i = 0; i < bf->sections.capacity; i++)
		free(bf->sections.value[i]);
	vx_lut_deinit(&bf->sections);
	delete bf->section_cache;
	if (bf->symbol_cache.address.symbol != nullptr) {
		for (size_t i = 0; i < bf->symbol_cache.address.length; i++) {
			vx_bf_symbol *s = bf->symbol_cache.address.symbol[i];
			if (s->demangle != nullptr && s->demangle != s->name)
				free(s->demangle);
			free(s);
		}
	}
	free(bf->symbol_cache.address.symbol);
	free(bf->symbol_cache.address.max_end);
	delete bf->symbol_cache.name;
	free(const_cast<char *>(bf->debug_link));
	if (bf->fd >= 0)
		close(bf->fd);
	free(bf);
}

vx_bf *
bf_open_once(const char *user_path, uint64_t flags, mode_t mode,
    vx_bf_header_md *probe, bool *probed, bool *prefixed)
{
	char path[4096];
	*prefixed = false;
	if (map_path.set && !(flags & VX_BF_OPEN_NO_PREFIX)) {
		// The prefix ends with "/": an absolute user path loses its leading one.
		const char *rest =
		    user_path[0] == '/' ? user_path + 1 : user_path;
		int n =
		    snprintf(path, sizeof path, "%s%s", map_path.prefix, rest);
		if (n < 0 || size_t(n) >= sizeof path) {
			// A truncated path could name a different file: refuse it.
			vx_log_warning(
			    "Map override path exceeded: %s\n", user_path);
			return nullptr;
		}
		*prefixed = true;
	} else {
		if (strlen(user_path) >= sizeof path) {
			vx_log_debug("[%s] path too long\n", user_path);
			return nullptr;
		}
		strcpy(path, user_path);
	}
	vx_log_debug("Attempting to open [%s]\n", path);

	struct stat st;
	if (stat(path, &st) != 0) {
		vx_log_debug(
		    "[%s] Failed to stat: %s\n", path, vx_strerror(errno));
		return nullptr;
	}
	if (mode != 0 && (st.st_mode & mode) == 0) {
		vx_log_debug("[%s] does not meet requirements\n", path);
		return nullptr;
	}
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		vx_log_debug("[%s] %s\n", path, vx_strerror(errno));
		return nullptr;
	}
	auto *bf = static_cast<vx_bf *>(calloc(1, sizeof(vx_bf)));
	if (bf == nullptr) {
		vx_log_warning("[%s] Failed to allocate memory.\n", path);
		close(fd);
		return nullptr;
	}
	bf->fd = fd;
	bf->flags = flags;
	bf->st = st;
	bf->ref = 1;
	if (!vx_lut_init(&bf->sections, 8)) {
		vx_log_warning("[%s] Failed to allocate array.\n", path);
		bf_release(bf);
		return nullptr;
	}
	if (realpath(path, bf->path) == nullptr) {
		vx_log_warning("[%s] Failed to resolve path.\n", path);
		bf_release(bf);
		return nullptr;
	}
	const char *slash = strrchr(bf->path, '/');
	bf->basename = slash ? slash + 1 : bf->path;

	bool any_probe = false;
	for (vx_bf_adapter *a = adapters; a != nullptr; a = a->next) {
		bool p = false;
		void *md = nullptr;
		if (a->open(bf, &md, probe, &p)) {
			bf->adapter = a;
			bf->md = md;
			break;
		}
		any_probe = any_probe || p;
	}
	if (probed != nullptr)
		*probed = *probed || any_probe ||
		    (bf->adapter != nullptr && probe != nullptr);
	if (bf->adapter == nullptr) {
		vx_log_debug("[%s] did not match any file formats.\n", path);
		bf_release(bf);
		return nullptr;
	}
	bf->symbol_cache.name = new (std::nothrow)
	    std::unordered_map<std::string_view, vx_bf_symbol *>();
	bf->symbol_cache.address.symbol =
	    static_cast<vx_bf_symbol **>(calloc(16, sizeof(vx_bf_symbol *)));
	bf->symbol_cache.address.capacity = 16;
	if (bf->symbol_cache.name == nullptr ||
	    bf->symbol_cache.address.symbol == nullptr) {
		vx_log_warning(
		    "[%s] Failed to initialize symbol cache.\n", path);
		bf_release(bf);
		return nullptr;
	}
	bf->section_cache = new (std::nothrow)
	    std::unordered_map<std::string_view, vx_bf_section *>();
	if (bf->section_cache == nullptr) {
		vx_log_warning(
		    "[%s] Failed to initialize section cache.\n", path);
		bf_release(bf);
		return nullptr;
	}
	return bf;
}

void
bf_pair(vx_bf *bf)
{
	vx_bf *pair = bf->adapter->pair ? bf->adapter->pair(bf) : nullptr;
	if (pair == nullptr) {
		const char *link = bf->adapter->get_debug_link
		    ? bf->adapter->get_debug_link(bf)
		    : nullptr;
		if (link != nullptr) {
			bf->debug_link = strdup(link);
			vx_log_debug(
			    "File %s has debug name %s\n", bf->path, link);
		}
		pair = vx_os_bf_pair(bf, bf->flags & ~VX_BF_OPEN_PAIR);
	}
	if (pair != nullptr) {
		bf->pair = pair;
		vx_log_debug("%s paired with %s\n", bf->path, pair->path);
	}
}

bool
symbols_load(vx_bf *bf)
{
	if (bf->state & VX_BF_STATE_SYMBOLS)
		return true;
	if (bf->pair != nullptr)
		symbols_load(bf->pair);
	size_t n =
	    bf->adapter->symtab ? bf->adapter->symtab(bf, nullptr, nullptr) : 0;
	if (n == 0 || bf->symbol_cache.address.length == 0) {
		bf->state |= VX_BF_STATE_NO_SYMBOLS;
		return false;
	}
	auto &a = bf->symbol_cache.address;
	// Equal addresses with sizes order by size; other ties keep the order in
	// which the symbols were offered.
	std::stable_sort(a.symbol, a.symbol + a.length,
	    [](const vx_bf_symbol *x, const vx_bf_symbol *y) {
		    if (x->address != y->address)
			    return x->address < y->address;
		    if (x->size != 0 && y->size != 0)
			    return x->size < y->size;
		    return false;
	    });
	// max_end[i] is the furthest end of symbols 0..i, so a backward scan
	// from the PC's position stops once nothing earlier can cover it.
	free(a.max_end);
	a.max_end =
	    static_cast<uint64_t *>(malloc(a.length * sizeof(uint64_t)));
	if (a.max_end == nullptr)
		return false;
	uint64_t far = 0;
	for (size_t i = 0; i < a.length; i++) {
		uint64_t end = a.symbol[i]->address +
		    std::max<uint64_t>(a.symbol[i]->size, 1);
		far = std::max(
		    far, end < a.symbol[i]->address ? UINT64_MAX : end);
		a.max_end[i] = far;
	}
	bf->state |= VX_BF_STATE_SYMBOLS;
	return true;
}

} // namespace

bool
vx_bf_map_path_set(const char *prefix, bool fallback)
{
	if (prefix == nullptr || prefix[0] == '\0') {
		map_path.set = false;
		map_path.fallback = false;
		return true;
	}
	size_t len = strlen(prefix);
	bool slash = prefix[len - 1] == '/';
	if (len + (slash ? 0 : 1) >= sizeof map_path.prefix)
		return false;
	memcpy(map_path.prefix, prefix, len);
	if (!slash)
		map_path.prefix[len++] = '/';
	map_path.prefix[len] = '\0';
	map_path.set = true;
	map_path.fallback = fallback;
	return true;
}

const char *
vx_bf_map_path(void)
{
	return map_path.set ? map_path.prefix : nullptr;
}
bool
vx_bf_map_path_fallback(void)
{
	return map_path.set && map_path.fallback;
}

bool
vx_bf_init(void)
{
	static bool done;
	if (done)
		return true;
	done = vx_elf_init();
	return done;
}

void
vx_bf_adapter_register(vx_bf_adapter *adapter)
{
	adapter->next = adapters;
	adapters = adapter;
}

vx_bf *
vx_bf_open_md(const char *user_path, uint64_t flags, mode_t mode,
    vx_bf_header_md *probe, bool *probed)
{
	if (probed != nullptr)
		*probed = false;
	if (user_path == nullptr)
		return nullptr;
	bool prefixed = false;
	vx_bf *bf =
	    bf_open_once(user_path, flags, mode, probe, probed, &prefixed);
	if (bf == nullptr && prefixed && map_path.fallback)
		bf = bf_open_once(user_path, flags | VX_BF_OPEN_NO_PREFIX, mode,
		    probe, probed, &prefixed);
	if (bf == nullptr)
		return nullptr;
	if (!bf->adapter->read(bf)) {
		vx_log_warning("[%s] Failed to read file\n", bf->path);
		vx_bf_close(bf);
		return nullptr;
	}
	if (flags & VX_BF_OPEN_PAIR)
		bf_pair(bf);
	return bf;
}

vx_bf *
vx_bf_open(const char *path, uint64_t flags, mode_t mode)
{
	return vx_bf_open_md(path, flags, mode, nullptr, nullptr);
}

void
vx_bf_close(vx_bf *bf)
{
	if (bf == nullptr)
		return;
	if (bf->ref > 1) {
		bf->ref--;
		return;
	}
	if (bf->pair != nullptr)
		vx_bf_close(bf->pair);
	if (bf->dwarf != nullptr) {
		vx_dwarf_destroy(bf->dwarf);
		delete bf->dwarf;
	}
	if (bf->lvm != nullptr)
		vx_dwarf_lvm_destroy(bf->lvm);
	if (bf->unwind != nullptr) {
		vx_unwind_file_deinit(bf->unwind);
		delete bf->unwind;
	}
	bf_release(bf);
}

// Sections.

vx_bf_section *
vx_bf_section_set(
    vx_bf *bf, const char *name, uint32_t index, const void *data, size_t size)
{
	if (!vx_lut_grow(&bf->sections, index))
		return nullptr;
	void *md = nullptr;
	auto *s = alloc_with_data<vx_bf_section>(data, size, &md);
	if (s == nullptr)
		return nullptr;
	s->bf = bf;
	s->name = name;
	s->md = md;
	free(bf->sections.value[index]);
	bf->sections.value[index] = s;
	if (index + 1 > bf->n_sections)
		bf->n_sections = index + 1;
	return s;
}

vx_bf_section *
vx_bf_section_get(vx_bf *bf, uint32_t index)
{
	if (index >= bf->sections.capacity)
		return nullptr;
	return static_cast<vx_bf_section *>(bf->sections.value[index]);
}

bool
vx_bf_section_assoc_name(vx_bf *bf, vx_bf_section *section, const char *name)
{
	section->name = name;
	if (name == nullptr)
		return false;
	bf->section_cache->emplace(
	    std::string_view(name), section); // the first of a name wins
	return true;
}

static vx_bf_section *
section_own(vx_bf *bf, const char *name)
{
	auto it = bf->section_cache->find(std::string_view(name));
	return it == bf->section_cache->end() ? nullptr : it->second;
}

vx_bf_section *
vx_bf_section_find(vx_bf *bf, const char *name, unsigned flags)
{
	vx_bf_section *paired = nullptr;
	if ((flags & 1) && bf->pair != nullptr) {
		paired = section_own(bf->pair, name);
		if (paired != nullptr) {
			struct vx_bf_section_stat st;
			vx_bf_section_stat(paired, &st);
			if (st.size != 0) {
				vx_log_debug(
				    "Paired section %s has size %#llx\n", name,
				    (unsigned long long)st.size);
				return paired;
			}
		}
	}
	vx_bf_section *own = section_own(bf, name);
	return own != nullptr ? own : paired;
}

const uint8_t *
vx_bf_section_read(
    vx_bf *bf, vx_bf_section *section, size_t *size, vx_bf_section_chdr *chdr)
{
	if (section == nullptr)
		return nullptr;
	vx_bf *owner = section->bf != nullptr ? section->bf : bf;
	return owner->adapter->read_section(owner, section, size, chdr);
}

void
vx_bf_section_stat(vx_bf_section *section, struct vx_bf_section_stat *stat)
{
	section->bf->adapter->section_stat(section, stat);
}

// Mappings.

uint8_t *
vx_bf_mmap(struct vx_bf_mmap *view, vx_bf *bf, size_t size, uint64_t offset)
{
	memset(view, 0, sizeof *view);
	uint64_t file_size = static_cast<uint64_t>(bf->st.st_size);
	if (offset > file_size || size > file_size - offset) {
		vx_log_debug("Beyond file error: %ju > %ju\n",
		    (uintmax_t)(offset + size), (uintmax_t)file_size);
		return nullptr;
	}
	size_t page = vx_md_pagesize();
	if (size >= page) {
		uint64_t start = offset & ~uint64_t(page - 1);
		size_t length = size + (offset - start);
		vx_log_debug("Rounding mapping address from %#llx to %#llx\n",
		    (unsigned long long)offset, (unsigned long long)start);
		vx_log_debug(
		    "Rounded mapping size from %zu to %zu\n", size, length);
		void *region = mmap(nullptr, length, PROT_READ, MAP_PRIVATE,
		    bf->fd, static_cast<off_t>(start));
		if (region != MAP_FAILED) {
			view->mmap.region = region;
			view->mmap.size = length;
			view->prot = PROT_READ;
			view->data.address =
			    static_cast<uint8_t *>(region) + (offset - start);
			view->data.size = size;
			return view->data.address;
		}
	}
	// A zero-sized view still gets a valid address.
	void *copy = malloc(size ? size : 1);
	if (copy == nullptr)
		return nullptr;
	if (size != 0 && vx_bf_pread(bf, copy, size, offset) != size) {
		free(copy);
		return nullptr;
	}
	view->flags = 1;
	view->mmap.region = copy;
	view->mmap.size = size;
	view->prot = PROT_READ | PROT_WRITE;
	view->data.address = static_cast<uint8_t *>(copy);
	view->data.size = size;
	return view->data.address;
}

bool
vx_bf_mmap_memcpy(
    struct vx_bf_mmap *view, uint64_t offset, const void *bytes, size_t count)
{
	vx_log_debug("Copying %zu bytes to offset %#llx in mapping %p\n", count,
	    (unsigned long long)offset, (void *)view->data.address);
	if (offset > view->data.size || count > view->data.size - offset) {
		vx_log_warning("Relocation of size %zu to offset %#llx would "
		               "overflow mapped region\n",
		    count, (unsigned long long)offset);
		return false;
	}
	if (!(view->flags & 1) && !(view->prot & PROT_WRITE)) {
		int prot = PROT_READ | PROT_WRITE;
		vx_log_debug(
		    "Attempting to upgrade protections for region %p to %d\n",
		    view->mmap.region, prot);
		if (mprotect(view->mmap.region, view->mmap.size, prot) != 0) {
			vx_log_error("Failed to upgrade permissions for region "
			             "%p to %d\n",
			    view->mmap.region, prot);
			return false;
		}
		view->prot = prot;
	}
	memcpy(view->data.address + offset, bytes, count);
	return true;
}

void
vx_bf_munmap(struct vx_bf_mmap *view)
{
	if (view->flags & 1)
		free(view->mmap.region);
	else if (view->mmap.region != nullptr)
		munmap(view->mmap.region, view->mmap.size);
	memset(view, 0, sizeof *view);
}

size_t
vx_bf_pread(vx_bf *bf, void *buffer, size_t count, uint64_t offset)
{
	size_t got = 0;
	while (got < count) {
		ssize_t n = pread(bf->fd, static_cast<char *>(buffer) + got,
		    count - got, static_cast<off_t>(offset + got));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return got;
		got += static_cast<size_t>(n);
	}
	return got;
}

// Symbols.

bool
vx_bf_symbol_cache(vx_bf *bf, const vx_bf_symbol *symbol,
    vx_bf_section *section, const void *data, size_t size)
{
	if (symbol->name == nullptr || symbol->name[0] == '\0')
		return false;
	auto &names = *bf->symbol_cache.name;
	if (names.count(std::string_view(symbol->name)) != 0)
		return true;
	void *md = nullptr;
	auto *copy = alloc_with_data<vx_bf_symbol>(data, size, &md);
	if (copy == nullptr)
		return false;
	*copy = *symbol;
	copy->md = md;
	copy->bf = bf;
	copy->section = section;
	copy->demangle = nullptr;
	auto &a = bf->symbol_cache.address;
	if (a.length == a.capacity) {
		size_t cap = a.capacity * 2 + 2;
		auto *grown = static_cast<vx_bf_symbol **>(
		    realloc(a.symbol, cap * sizeof(vx_bf_symbol *)));
		if (grown == nullptr) {
			free(copy);
			return false;
		}
		a.symbol = grown;
		a.capacity = cap;
	}
	names.emplace(std::string_view(copy->name), copy);
	a.symbol[a.length++] = copy;
	return true;
}

void
vx_bf_symbol_cache_hint(vx_bf *bf, size_t count)
{
	bf->symbol_cache.name->reserve(count * 2);
}

vx_bf_symbol *
vx_bf_symbol_name_get(vx_bf *bf, const char *name)
{
	if (name == nullptr || name[0] == '\0')
		return nullptr;
	if (bf->pair != nullptr) {
		vx_bf_symbol *s = vx_bf_symbol_name_get(bf->pair, name);
		if (s != nullptr)
			return s;
	}
	symbols_load(bf);
	auto it = bf->symbol_cache.name->find(std::string_view(name));
	return it == bf->symbol_cache.name->end() ? nullptr : it->second;
}

vx_bf_symbol *
vx_bf_symbol_address_get(vx_bf *bf, uint64_t address)
{
	vx_log_debug("%s => %#lx\n", bf->basename, (unsigned long)address);
	if (bf->pair != nullptr) {
		vx_log_debug("Checking auxiliary file.\n");
		vx_bf_symbol *s = vx_bf_symbol_address_get(bf->pair, address);
		if (s != nullptr)
			return s;
	}
	if (!symbols_load(bf)) {
		vx_log_debug("No symbols.\n");
		return nullptr;
	}
	uint64_t a = address + bf->base - bf->map;
	auto &arr = bf->symbol_cache.address;
	// The last symbol starting at or below the address, then back over the
	// symbols that start at the same place or earlier and may still cover it.
	size_t lo = 0, hi = arr.length;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (arr.symbol[mid]->address <= a)
			lo = mid + 1;
		else
			hi = mid;
	}
	for (size_t i = lo; i-- > 0 && arr.max_end[i] > a;) {
		vx_bf_symbol *s = arr.symbol[i];
		if ((s->size == 0 && s->address == a) ||
		    (a >= s->address && a - s->address < s->size)) {
			vx_log_debug("%s => %#lx (- %#llx - %#llx) => %p\n",
			    bf->basename, (unsigned long)address,
			    (unsigned long long)bf->base,
			    (unsigned long long)bf->map, (void *)s);
			return s;
		}
	}
	return nullptr;
}

const char *
vx_bf_symbol_demangle(vx_bf_symbol *symbol)
{
	if (symbol->demangle != nullptr)
		return symbol->demangle;
	const char *name = symbol->name;
	if (strncmp(name, "_Z", 2) == 0) {
		int status = 0;
		char *d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
		if (d == nullptr || status != 0) {
			free(d);
			return name;
		}
		symbol->demangle = d;
		return d;
	}
	const char *at = strchr(name, '@');
	if (at != nullptr) {
		char *copy = strndup(name, static_cast<size_t>(at - name));
		if (copy == nullptr)
			return name;
		symbol->demangle = copy;
		return copy;
	}
	return name;
}

void
vx_bf_symbol_iterator_init(vx_bf_symbol_iterator *it, vx_bf *bf)
{
	it->bf = bf;
	it->index = 0;
	symbols_load(bf);
}

vx_bf_iterator_result
vx_bf_symbol_iterator_next(vx_bf_symbol_iterator *it, vx_bf_symbol *out)
{
	auto &a = it->bf->symbol_cache.address;
	if (it->index >= a.length)
		return VX_BF_ITER_DONE;
	*out = *a.symbol[it->index++];
	return VX_BF_ITER_OK;
}

// Object properties.

void
vx_bf_type_set(vx_bf *bf, vx_bf_type type)
{
	bf->type = type;
}
void
vx_bf_class_set(vx_bf *bf, vx_bf_class c)
{
	bf->class_ = c == VX_BF_CLASS_NATIVE ? VX_BF_CLASS_64 : c;
}
vx_bf_class
vx_bf_class_get(const vx_bf *bf)
{
	return bf->class_ == VX_BF_CLASS_NATIVE ? VX_BF_CLASS_64 : bf->class_;
}
vx_dwarf_debug_class
vx_bf_debug_class_get(const vx_bf *bf)
{
	return vx_bf_class_get(bf) == VX_BF_CLASS_64 ? VX_DWARF_DEBUG_CLASS_64
	                                             : VX_DWARF_DEBUG_CLASS_32;
}
void
vx_bf_entry_set(vx_bf *bf, uint64_t entry)
{
	bf->entry = entry;
}
void
vx_bf_link_map_set(vx_bf *bf, uint64_t link_map)
{
	bf->link_map = link_map;
	if (bf->dwarf != nullptr)
		bf->dwarf->link_map = link_map;
}

// An identifier longer than the field is treated as none.
void
vx_bf_build_set(vx_bf *bf, const uint8_t *bytes, size_t length)
{
	if (length > sizeof bf->build.id) {
		vx_log_warning("Build ID exceeds expected length.\n");
		bf->build.length = 0;
		return;
	}
	memcpy(bf->build.id, bytes, length);
	bf->build.length = static_cast<uint8_t>(length);
}

void
vx_bf_build_id_print(char *buffer, const vx_bf_build_id *id)
{
	for (unsigned i = 0; i < id->length && i < sizeof id->id; i++)
		sprintf(buffer + 2 * i, "%02x", id->id[i]);
	buffer[2 * std::min<size_t>(id->length, sizeof id->id)] = '\0';
}

bool
vx_bf_build_id_equal(const vx_bf_build_id *a, const vx_bf_build_id *b)
{
	return a->length == b->length && a->length <= sizeof a->id &&
	    memcmp(a->id, b->id, a->length) == 0;
}

void
vx_bf_copy_mapping(vx_bf *dst, const vx_bf *src)
{
	dst->map = src->map;
	dst->link_map = src->link_map;
	dst->tls_base = src->tls_base;
	dst->base = src->base;
}

uint64_t
vx_bf_relocate(const vx_bf *bf)
{
	if (bf->type == VX_BF_TYPE_DYN || bf->type == VX_BF_TYPE_REL)
		return bf->map - bf->base;
	return 0;
}

// Lazy DWARF state.

vx_dwarf *
vx_bf_dwarf(vx_bf *bf)
{
	if (bf->state & VX_BF_STATE_DWARF_FAILED)
		return nullptr;
	if (bf->state & VX_BF_STATE_DWARF)
		return bf->dwarf;
	bf->dwarf = new (std::nothrow) vx_dwarf();
	if (bf->dwarf == nullptr || !vx_dwarf_bf_init(bf->dwarf, bf)) {
		if (bf->dwarf != nullptr) {
			vx_dwarf_destroy(bf->dwarf);
			delete bf->dwarf;
			bf->dwarf = nullptr;
		}
		bf->state |= VX_BF_STATE_DWARF_FAILED;
		return nullptr;
	}
	bf->state |= VX_BF_STATE_DWARF;
	return bf->dwarf;
}

bool
vx_bf_resolve_pc(
    vx_bf *bf, uint64_t pc, vx_dwarf_line *line, unsigned long flags)
{
	if (bf->state & VX_BF_STATE_LINES_FAILED)
		return false;
	if (!(bf->state & VX_BF_STATE_LINES)) {
		bf->lvm = vx_dwarf_lvm_create();
		if (bf->lvm == nullptr || !vx_dwarf_lvm_bf_init(bf->lvm, bf)) {
			bf->state |= VX_BF_STATE_LINES_FAILED;
			return false;
		}
		bf->state |= VX_BF_STATE_LINES;
	}
	return vx_dwarf_lvm_resolve(bf->lvm, pc, line, flags);
}

bool
vx_bf_resolve_frame(vx_bf *bf, vx_frame *frame, unsigned long flags)
{
	vx_log_debug("Frame resolve: %s\n", bf->basename);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr)
		return false;
	return vx_dwarf_resolve_frame(frame, dwarf, flags);
}

// Adapter pass-throughs.

void
vx_bf_header_stat(vx_bf *bf, vx_bf_header_md *out)
{
	bf->adapter->header_stat(bf, out);
}
bool
vx_bf_segment_stat(vx_bf *bf, vx_bf_segment_md *out)
{
	return bf->adapter->segment_stat(bf, out);
}
void
vx_bf_segment_stat_deinit(vx_bf_segment_md *md)
{
	free(md->load);
	md->load = nullptr;
	md->load_count = 0;
}
vx_bf_section *
vx_bf_get_text_section(vx_bf *bf)
{
	vx_bf_section *s = bf->adapter->get_text_section(bf);
	if (s == nullptr)
		vx_log_error("binary file %s has no text section\n", bf->path);
	return s;
}
const char *
vx_bf_get_interp_path(vx_bf *bf)
{
	return bf->adapter->get_interpreter_path(bf);
}
char *
vx_bf_shared_objects(vx_bf *bf, vx_so_resolver *r)
{
	return bf->adapter->get_shared_objects(bf, r);
}
uint64_t
vx_bf_debug_base(vx_bf *bf, vx_process *p)
{
	return bf->adapter->get_debug_base(bf, p);
}
bool
vx_bf_map_iterator_init(vx_bf_map_iterator *it, vx_bf *bf, uint32_t *count)
{
	return bf->adapter->map_iterator_init(it, bf, count);
}
vx_bf_iterator_result
vx_bf_map_iterator_next(vx_bf_map_iterator *it, vx_bf_map *out)
{
	return it->bf->adapter->map_iterator_next(it, out);
}
bool
vx_bf_note_iterator_init(vx_bf_note_iterator *it, vx_bf *bf)
{
	return bf->adapter->note_iterator_init(it, bf);
}
vx_bf_iterator_result
vx_bf_note_iterator_next(vx_bf_note_iterator *it, vx_bf_note *out)
{
	return it->bf->adapter->note_iterator_next(it, out);
}
void
vx_bf_note_iterator_deinit(vx_bf_note_iterator *it)
{
	it->bf->adapter->note_iterator_deinit(it);
}

// Constructor tables.

namespace {

// The first of the two sections the process holds, read whole.
uint8_t *
table_read(vx_bf_ctors_iterator *it, const char *name, const char *alternate,
    size_t *size)
{
	uint8_t *data = vx_process_section_read(it->process, it->bf, name, size);
	if (data == nullptr)
		data = vx_process_section_read(
		    it->process, it->bf, alternate, size);
	return data;
}

} // namespace

void
vx_bf_ctors_iterator_init(vx_bf_ctors_iterator *it, vx_bf *bf,
    vx_process *process, unsigned flag)
{
	*it = {};
	it->bf = bf;
	it->process = process;
	it->flag = flag;
}

vx_bf_iterator_result
vx_bf_ctors_iterator_next(vx_bf_ctors_iterator *it, vx_bf_ctors_entry *entry)
{
	const size_t width = vx_bf_class_get(it->bf) == VX_BF_CLASS_32 ? 4 : 8;
	struct table {
		vx_bf_ctors_type type;
		const char *name, *alternate;
		uint8_t *&data;
		size_t &size, &index;
	} tables[] = {{VX_BF_CTORS, ".ctors", ".init_array", it->ctors_data,
	                  it->ctors_size, it->ctors_index},
	    {VX_BF_DTORS, ".dtors", ".fini_array", it->dtors_data,
	        it->dtors_size, it->dtors_index}};
	for (table &t : tables) {
		if (!(it->flag & t.type))
			continue;
		if (t.data == nullptr) {
			t.data = table_read(it, t.name, t.alternate, &t.size);
			if (t.data == nullptr) {
				if (t.type == VX_BF_CTORS)
					vx_log_debug("failed to readfrom section "
					             ".ctors/.init_array\n");
				else
					vx_log_debug("failed to read from "
					             "section .dtors/.fini_array\n");
				return VX_BF_ITER_ERROR;
			}
		}
		if (t.index + width <= t.size) {
			uint64_t value = 0;
			memcpy(&value, t.data + t.index, width);
			t.index += width;
			entry->type = t.type;
			entry->address = value;
			return VX_BF_ITER_OK;
		}
	}
	return VX_BF_ITER_DONE;
}

void
vx_bf_ctors_iterator_deinit(vx_bf_ctors_iterator *it)
{
	free(it->ctors_data);
	free(it->dtors_data);
	it->ctors_data = it->dtors_data = nullptr;
}

namespace {

// A text as a JSON string's contents: quotes, backslashes and control
// characters escaped.
void
print_json_text(FILE *stream, const char *s)
{
	for (; *s != '\0'; s++) {
		const unsigned char c = static_cast<unsigned char>(*s);
		if (c == '"' || c == '\\')
			fprintf(stream, "\\%c", c);
		else if (c < 0x20)
			fprintf(stream, "\\u%04x", c);
		else
			fputc(c, stream);
	}
}

} // namespace

void
vx_bf_section_print(FILE *stream, vx_bf *, vx_bf_section *section, unsigned)
{
	fputs("\t\t\"", stream);
	print_json_text(stream,
	    section->name != nullptr && *section->name != '\0' ? section->name
	                                                     : "<none>");
	fputs("\" : {\n", stream);
	if (section->bf != nullptr && section->bf->adapter != nullptr &&
	    section->bf->adapter->print_section != nullptr)
		section->bf->adapter->print_section(stream, section, 3);
	fputs("\t\t}", stream);
}


bool
vx_bf_print(FILE *stream, vx_bf *bf, unsigned flags)
{
	if (stream == nullptr || bf == nullptr)
		return false;
	symbols_load(bf);
	const vx_bf_adapter *a = bf->adapter;
	const char *format = "unknown";
	if (a != nullptr && a->format == VX_BF_FORMAT_ELF)
		format = "ELF";
	else if (a != nullptr && a->format == VX_BF_FORMAT_MACHO)
		format = "Mach-O";
	char build[2 * sizeof bf->build.id + 1] = "";
	if (bf->build.length != 0)
		vx_bf_build_id_print(build, &bf->build);
	const size_t n_sections =
	    bf->section_cache != nullptr ? bf->section_cache->size() : 0;
	const size_t n_symbols =
	    bf->symbol_cache.name != nullptr ? bf->symbol_cache.name->size() : 0;
	fputs("{\n\t\"path\" : \"", stream);
	print_json_text(stream, bf->path);
	fprintf(stream,
	    "\",\n\t\"format\" : \"%s\",\n\t\"build\" : \"%s\",\n"
	    "\t\"summary\" : {\n\t\t\"sections\" : %zu,\n"
	    "\t\t\"symbols\" : %zu,\n\t\t\"format\" : {\n",
	    format, build, n_sections, n_symbols);
	if (a != nullptr && a->print != nullptr)
		a->print(stream, bf, 3);
	fputs("\t\t}\n\t},\n\t\"sections\" : {\n", stream);
	// By name, so that two dumps of one file compare equal.
	std::vector<std::pair<std::string_view, vx_bf_section *>> sections;
	if (bf->section_cache != nullptr)
		sections.assign(
		    bf->section_cache->begin(), bf->section_cache->end());
	std::sort(sections.begin(), sections.end(),
	    [](const auto &x, const auto &y) { return x.first < y.first; });
	for (size_t i = 0; i < sections.size(); i++) {
		vx_bf_section_print(stream, bf, sections[i].second, flags);
		fputs(i + 1 < sections.size() ? ",\n" : "\n", stream);
	}
	fputs("\t},\n\t\"symbols\" : [\n", stream);
	const auto &by_address = bf->symbol_cache.address;
	for (size_t i = 0; i < by_address.length; i++) {
		vx_bf_symbol *sym = by_address.symbol[i];
		fputs("\t\t{\n\t\t\t\"section\" : \"", stream);
		print_json_text(stream,
		    sym->section != nullptr && sym->section->name != nullptr
		        ? sym->section->name
		        : "");
		fputs("\",\n", stream);
		if (a != nullptr && a->print_symbol != nullptr)
			a->print_symbol(stream, sym, 3);
		fputs(i + 1 < by_address.length ? "\t\t},\n" : "\t\t}\n",
		    stream);
	}
	fputs("\t]\n}\n", stream);
	return ferror(stream) == 0;
}

bool
vx_bf_dwarf_unread(vx_bf *bf, unsigned version)
{
	if (bf == nullptr)
		return true;
	if (bf->unread_dwarf_version != 0)
		return false;
	bf->unread_dwarf_version = version;
	return true;
}

std::string
vx_bf_dwarf_unread_advice(const vx_bf *bf)
{
	if (bf != nullptr && bf->pair != nullptr)
		return std::string(": its variables and lines are not "
		                   "available (DWARF of the debug file ") +
		    bf->pair->path + ")";
	return ": build with -gdwarf-4 for variables and lines";
}
