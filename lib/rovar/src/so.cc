// The shared-object path resolver and its two iterators.
#include "so.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rovar/process.h"

namespace {

// Finds the file for a shared-object name by trying replacement paths, added directories, the
// examined object's own lists, LD_LIBRARY_PATH and the system directories in turn; the first hit
// wins. Directory searches are recursive and accept an entry only if its binary class matches the
// resolver's. The dependency iterator works with two stacks: objects still to read and entries
// found but not yet returned, with a set that keeps each path or name from being queued twice. The
// preload iterator splits a copy of LD_PRELOAD and resolves one element per call. Both iterators
// need init before next, and deinit to release what they hold.
constexpr size_t kPathMax = 4096;

// Frees a list only when its flag bit marks it as owned; other lists are just forgotten. Resetting
// the flags along with the pointers makes a second call harmless.
void
clear_lists(vx_so_resolver *r)
{
	if (r->flag & VX_SO_RPATH_OWNED)
		free(const_cast<char *>(r->rpath));
	if (r->flag & VX_SO_RUNPATH_OWNED)
		free(const_cast<char *>(r->runpath));
	r->rpath = nullptr;
	r->runpath = nullptr;
	r->flag = 0;
}

// A native class counts as 64-bit here, so the comparison in class_matches works on a concrete
// class.
vx_bf_class
wanted_class(const vx_so_resolver *r)
{
	return r->linking_class == VX_BF_CLASS_NATIVE ? VX_BF_CLASS_64
	                                              : r->linking_class;
}

// The class check of a candidate: true when its header could be read and
// its class is the one the resolver wants.
bool
class_matches(const char *path, vx_so_resolver *r)
{
	vx_bf_header_md probe = {};
	bool probed = false;
	// The open can return null and still report a usable class through probe and probed. When it
	// succeeds, the class is taken from the opened object instead, and the object is closed at
	// once.
	vx_bf *bf = vx_bf_open_md(path, 0, 0, &probe, &probed);
	if (bf != nullptr) {
		probed = true;
		probe.class_ = vx_bf_class_get(bf);
		vx_bf_close(bf);
	}
	if (!probed) {
		vx_log_error(
		    "Unable to accurately validate the binary class of %s, "
		    "bf: %p\n",
		    path, (void *)bf);
		return false;
	}
	return probe.class_ == wanted_class(r);
}

// A rejected candidate lets the directory scan go on to the next entry, while a bad one ends the
// scan of that directory.
enum candidate_result { CANDIDATE_ACCEPTED, CANDIDATE_REJECTED, CANDIDATE_BAD };

// A directory entry named like the object: a file, or a link followed to
// its canonical path.
candidate_result
candidate(const char *directory, const char *entry_path, bool link,
    char *result, vx_so_resolver *r)
{
	char path[kPathMax];
	if (link) {
		char target[kPathMax];
		// readlink does not terminate the string and cuts a long target short without an error. A
		// count equal to the buffer size is therefore treated as too long, which also leaves room
		// for the terminator.
		ssize_t n = readlink(entry_path, target, sizeof target);
		if (n < 0) {
			vx_log_warning("Failed to read link %s: %s\n",
			    entry_path, vx_strerror(errno));
			return CANDIDATE_BAD;
		}
		if (size_t(n) >= sizeof target) {
			vx_log_warning("Failed to read link %s: path exceeded "
			               "maximum length\n",
			    entry_path);
			return CANDIDATE_BAD;
		}
		target[n] = '\0';
		char joined[kPathMax];
		// A relative target is relative to the directory that holds the link, not to the working
		// directory: in /usr/lib, a link to liba.so.1 becomes /usr/lib/liba.so.1 before realpath
		// resolves further links.
		if (target[0] == '/') {
			memcpy(joined, target, size_t(n) + 1);
		} else {
			int m = snprintf(
			    joined, sizeof joined, "%s/%s", directory, target);
			if (m < 0 || size_t(m) >= sizeof joined) {
				vx_log_warning("Failed to expand link %s: path "
				               "exceeded maximum length\n",
				    entry_path);
				return CANDIDATE_BAD;
			}
		}
		char canonical[PATH_MAX];
		if (realpath(joined, canonical) == nullptr) {
			vx_log_warning("Failed to expand link %s: %s\n",
			    entry_path, vx_strerror(errno));
			return CANDIDATE_BAD;
		}
		if (strlen(canonical) >= sizeof path) {
			vx_log_warning(
			    "Failed to expand link %s: path exceeded "
			    "maximum length\n",
			    entry_path);
			return CANDIDATE_BAD;
		}
		strcpy(path, canonical);
	} else {
		// Fits because the caller built entry_path in a buffer of the same size.
		strcpy(path, entry_path);
	}
	if (!class_matches(path, r))
		return CANDIDATE_REJECTED;
	// The result is written only after the class check, so a rejected or bad candidate leaves the
	// caller's buffer untouched.
	strcpy(result, path);
	return CANDIDATE_ACCEPTED;
}

} // namespace

// Clears the whole structure without freeing anything, so calling it on a resolver already in use
// would leak its contents. On failure nothing stays allocated.
bool
vx_so_resolver_init(vx_so_resolver *r)
{
	memset(static_cast<void *>(r), 0, sizeof *r);
	r->custom_paths =
	    new (std::nothrow) std::unordered_map<std::string, std::string>();
	if (r->custom_paths == nullptr)
		return false;
	r->custom_paths->reserve(64);
	if (!vx_lut_init(&r->custom_dirs, 32)) {
		delete r->custom_paths;
		r->custom_paths = nullptr;
		return false;
	}
	r->linking_class = VX_BF_CLASS_64;
	r->linking_type = VX_SO_DYNAMIC;
	r->levels = 2;
	return true;
}

void
vx_so_resolver_destroy(vx_so_resolver *r)
{
	delete r->custom_paths;
	r->custom_paths = nullptr;
	// The table holds plain pointers, so the strings strdup made must be freed before the table
	// itself goes.
	for (uint32_t i = 0; i < r->n_custom_dir; i++)
		free(r->custom_dirs.value[i]);
	vx_lut_deinit(&r->custom_dirs);
	r->n_custom_dir = 0;
	clear_lists(r);
}

// Sets the class that candidates must have. An unknown value returns false and keeps the previous
// class.
bool
vx_so_resolver_set_class(vx_so_resolver *r, unsigned c)
{
	switch (c) {
	case VX_BF_CLASS_NATIVE:
		r->linking_class = VX_BF_CLASS_64;
		return true;
	case VX_BF_CLASS_32:
	case VX_BF_CLASS_64:
		r->linking_class = vx_bf_class(c);
		return true;
	default:
		vx_log_debug("unknown class type: %d\n", int(c));
		return false;
	}
}

bool
vx_so_resolver_custom_dir_add(vx_so_resolver *r, const char *directory)
{
	if (strlen(directory) > kPathMax - 1) {
		vx_log_warning("Path %s exceeds maximum length\n", directory);
		return false;
	}
	// Room is made before the copy, and the count rises last, so a failure at either step leaves
	// the count covering only valid strings.
	if (!vx_lut_grow(&r->custom_dirs, r->n_custom_dir))
		return false;
	char *copy = strdup(directory);
	if (copy == nullptr)
		return false;
	r->custom_dirs.value[r->n_custom_dir++] = copy;
	return true;
}

bool
vx_so_resolver_custom_path_add(
    vx_so_resolver *r, const char *name, const char *path)
{
	if (strlen(name) > kPathMax - 1) {
		vx_log_warning("Path %s exceeded maximum length\n", name);
		return false;
	}
	if (strlen(path) > kPathMax - 1) {
		vx_log_warning("Path %s exceeded maximum length\n", path);
		return false;
	}
	try {
		// emplace does not overwrite: adding a name a second time returns false and keeps the
		// first path.
		return r->custom_paths->emplace(name, path).second;
	} catch (const std::bad_alloc &) {
		return false;
	}
}

// Walks the directory depth first in the order readdir gives, so a subdirectory listed before a
// matching file is searched before it. False covers both "not found" and a scan cut short, so
// callers simply move on to their next directory.
bool
vx_so_resolve_directory(
    const char *name, const char *directory, char *result, vx_so_resolver *r)
{
	vx_log_debug("Searching directory %s for object %s\n", directory, name);
	if (strlen(directory) >= kPathMax) {
		vx_log_warning(
		    "Directory path %s exceeds maximum length\n", directory);
		return false;
	}
	DIR *dir = opendir(directory);
	if (dir == nullptr) {
		vx_log_debug("Failed to open directory %s: %s\n", directory,
		    vx_strerror(errno));
		return false;
	}
	bool found = false;
	for (;;) {
		// readdir returns null both at the end and on error; only errno, cleared beforehand, tells
		// them apart.
		errno = 0;
		struct dirent *e = readdir(dir);
		if (e == nullptr) {
			if (errno != 0)
				vx_log_warning(
				    "Failed to read from directory %s\n",
				    directory);
			break;
		}
		if (strcmp(e->d_name, ".") == 0 ||
		    strcmp(e->d_name, "..") == 0 ||
		    strcmp(e->d_name, "debug") == 0)
			continue;
		char path[kPathMax];
		int n =
		    snprintf(path, sizeof path, "%s/%s", directory, e->d_name);
		if (n < 0 || size_t(n) >= sizeof path) {
			vx_log_warning(
			    "Directory entry %s/%s exceeds maximum length\n",
			    directory, e->d_name);
			break;
		}
		struct stat st;
		// lstat reports a link as a link, so linked directories are not descended into and a link
		// cycle cannot make the recursion endless.
		if (lstat(path, &st) != 0) {
			vx_log_warning(
			    "Failed to stat directory entry %s: %s\n", path,
			    vx_strerror(errno));
			break;
		}
		if (S_ISDIR(st.st_mode)) {
			// A failure inside the subdirectory does not end this scan; the remaining entries are
			// still tried.
			if (vx_so_resolve_directory(name, path, result, r)) {
				found = true;
				break;
			}
			continue;
		}
		if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ||
		    strcmp(e->d_name, name) != 0)
			continue;
		candidate_result c =
		    candidate(directory, path, S_ISLNK(st.st_mode), result, r);
		if (c == CANDIDATE_ACCEPTED) {
			found = true;
			break;
		}
		if (c == CANDIDATE_BAD)
			break;
	}
	closedir(dir);
	return found;
}

// Tries each directory of a colon-separated list in order. A null list, such as an unset variable
// or an absent rpath, counts as not found.
bool
vx_so_resolve_sep(
    const char *name, const char *list, char *result, vx_so_resolver *r)
{
	if (list == nullptr)
		return false;
	const char *p = list;
	while (*p != '\0') {
		const char *end = strchr(p, ':');
		size_t len = end != nullptr ? size_t(end - p) : strlen(p);
		// Empty elements are skipped: in "/a::/b" the lengths are 2, 0 and 2, and only /a and /b
		// are searched. The upper bound leaves one byte for the terminator.
		if (len > 0 && len < kPathMax) {
			char dir[kPathMax];
			memcpy(dir, p, len);
			dir[len] = '\0';
			if (vx_so_resolve_directory(name, dir, result, r))
				return true;
		} else if (len >= kPathMax) {
			vx_log_warning("Directory path %.*s exceeds maximum "
			               "length\n",
			    int(len), p);
		}
		// Steps over the element and then its colon, if there is one; at the last element p lands
		// on the terminator and the loop ends.
		p += len;
		if (*p == ':')
			p++;
	}
	return false;
}

// Writes the path to result, which must hold kPathMax bytes, and returns true at the first hit.
// The order of the steps below is the precedence, so moving one changes which file is chosen.
bool
vx_so_resolve(char *result, vx_so_resolver *r, const char *name)
{
	vx_log_debug("resolving object %s\n", name);
	// An absolute name is taken as it stands once stat succeeds, with no directory search or class
	// check. The longest one accepted has 4094 characters.
	if (name[0] == '/') {
		struct stat st;
		if (stat(name, &st) != 0)
			return false;
		if (strlen(name) + 1 > kPathMax - 1) {
			vx_log_warning(
			    "Object path %s exceeds maximum length\n", name);
			return false;
		}
		strcpy(result, name);
		return true;
	}
	if (r->custom_paths != nullptr) {
		auto it = r->custom_paths->find(name);
		if (it != r->custom_paths->end()) {
			vx_log_debug("Using replacement %s for %s\n",
			    it->second.c_str(), name);
			// Fits because vx_so_resolver_custom_path_add refuses paths above 4095 characters. The
			// replacement is not checked for existence or class.
			strcpy(result, it->second.c_str());
			return true;
		}
	}
	for (uint32_t i = 0; i < r->n_custom_dir; i++)
		if (vx_so_resolve_directory(name,
		        static_cast<const char *>(r->custom_dirs.value[i]),
		        result, r))
			return true;
	// DT_RPATH counts only for an object without DT_RUNPATH.
	if (r->runpath == nullptr &&
	    vx_so_resolve_sep(name, r->rpath, result, r))
		return true;
	// This is the environment of the calling process, not of a process being examined.
	if (vx_so_resolve_sep(name, getenv("LD_LIBRARY_PATH"), result, r))
		return true;
	if (vx_so_resolve_sep(name, r->runpath, result, r))
		return true;
	size_t count = 0;
	const char *const *system = vx_os_lib_paths(&count);
	for (size_t i = 0; i < count; i++)
		if (vx_so_resolve_directory(name, system[i], result, r))
			return true;
	return false;
}

// The dependency walk.

namespace {

// HELPER_FAILED means one object could not be read and the walk can go on; HELPER_INTERNAL means
// an allocation failed, and the caller reports an error.
enum helper_result { HELPER_OK, HELPER_FAILED, HELPER_INTERNAL };

// Queues a found entry once per path or name; false on allocation failure.
bool
queue(vx_so_needed_iterator *it, const char *path, uint32_t flag)
{
	try {
		// An entry already seen counts as success. This also ends dependency cycles: when a needs
		// b and b needs a, neither is queued a second time.
		if (!it->lookup->insert(path).second)
			return true;
	} catch (const std::bad_alloc &) {
		vx_log_error("Unable to store entry into hash\n");
		return false;
	}
	char *copy = strdup(path);
	if (copy == nullptr)
		return false;
	try {
		it->yield_list->push_back({copy, flag, it->level});
	} catch (const std::bad_alloc &) {
		free(copy);
		return false;
	}
	return true;
}

// Reads one object's needed names, resolves them and queues the outcomes. The object's class
// becomes the resolver's class, so its dependencies are matched against it.
helper_result
read_needs(vx_so_needed_iterator *it, const char *path)
{
	vx_so_resolver *r = &it->resolver;
	// The failure path below returns without clearing, so lists of an earlier object may still be
	// set and would steer this one's search.
	clear_lists(r);
	vx_bf *bf = vx_bf_open(path, 0, 0);
	if (bf == nullptr) {
		vx_log_debug("vx_bf_open failed\n");
		// A starting object is not in the lookup set unless something already depended on it, so
		// its failure is queued and returned as unresolved. A dependency was entered there when it
		// was found, so it is not returned again.
		return queue(it, path, VX_SO_NEEDED_UNRESOLVED)
		    ? HELPER_FAILED
		    : HELPER_INTERNAL;
	}
	helper_result result = HELPER_OK;
	char *names = nullptr;
	if (!vx_so_resolver_set_class(r, vx_bf_class_get(bf))) {
		vx_log_debug("vx_so_resolver_set_class failed\n");
		result = HELPER_FAILED;
	} else if ((names = vx_bf_shared_objects(bf, r)) == nullptr) {
		vx_log_debug(
		    "failed to find shared objects for file: %s\n", path);
		result = HELPER_FAILED;
	}
	// No names were obtained on this path, so only the object needs closing.
	if (result == HELPER_FAILED) {
		vx_bf_close(bf);
		return queue(it, path, VX_SO_NEEDED_UNRESOLVED)
		    ? HELPER_FAILED
		    : HELPER_INTERNAL;
	}
	char found[kPathMax];
	// The names lie end to end, each with its terminator, and an empty name closes the list:
	// "a\0b\0\0" gives a, then b.
	for (const char *n = names; *n != '\0'; n += strlen(n) + 1) {
		// A resolved entry is queued under its path, so two names that lead to the same path yield
		// one entry. An unresolved one keeps the bare name.
		bool ok = vx_so_resolve(found, r, n)
		    ? queue(it, found, VX_SO_NEEDED_RESOLVED)
		    : queue(it, n, VX_SO_NEEDED_UNRESOLVED);
		if (!ok) {
			result = HELPER_INTERNAL;
			break;
		}
	}
	free(names);
	// Unowned lists point into the object's sections.
	clear_lists(r);
	vx_bf_close(bf);
	return result;
}

void
free_nodes(std::vector<vx_so_needed_node> *list)
{
	if (list == nullptr)
		return;
	for (vx_so_needed_node &n : *list)
		free(n.so_path);
	delete list;
}

} // namespace

// Prepares the walk over count objects; nothing is read until the first next call. A resolver
// passed in must outlive the iterator, which uses its replacement map through the same pointer.
bool
vx_so_needed_iterator_init(vx_so_needed_iterator *it, vx_bf **bf, size_t count,
    vx_so_resolver *resolver, uint32_t depth)
{
	// Zeroing first lets deinit run after a failure at any later step, since it then meets null
	// pointers for whatever was not yet made.
	memset(static_cast<void *>(it), 0, sizeof *it);
	if (bf == nullptr)
		return false;
	it->bf = bf;
	it->bf_count = count;
	it->depth = depth;
	it->level = 1;
	it->lookup = new (std::nothrow) std::unordered_set<std::string>();
	it->helper_list = new (std::nothrow) std::vector<vx_so_needed_node>();
	it->yield_list = new (std::nothrow) std::vector<vx_so_needed_node>();
	if (it->lookup == nullptr || it->helper_list == nullptr ||
	    it->yield_list == nullptr) {
		vx_so_needed_iterator_deinit(it);
		return false;
	}
	it->lookup->reserve(64);
	if (resolver != nullptr) {
		// Shares the replacement set and the directory table.
		it->resolver = *resolver;
		// Without the owned bits, clear_lists cannot free lists that belong to the caller's
		// resolver.
		it->resolver.flag = 0;
	} else if (!vx_so_resolver_init(&it->resolver)) {
		vx_so_needed_iterator_deinit(it);
		return false;
	} else {
		it->own_resolver = true;
	}
	for (size_t i = 0; i < count; i++) {
		if (bf[i] == nullptr) {
			vx_log_debug("NULL object in list\n");
			vx_so_needed_iterator_deinit(it);
			return false;
		}
		char *copy = strdup(bf[i]->path);
		bool pushed = copy != nullptr;
		if (pushed) {
			try {
				it->helper_list->push_back({copy, 0, 0});
			} catch (const std::bad_alloc &) {
				free(copy);
				pushed = false;
			}
		}
		if (!pushed) {
			vx_log_warning("allocation failure\n");
			vx_so_needed_iterator_deinit(it);
			return false;
		}
	}
	// The caller's lists stay the caller's.
	it->rpath = it->resolver.rpath;
	it->runpath = it->resolver.runpath;
	it->resolver.rpath = nullptr;
	it->resolver.runpath = nullptr;
	return true;
}

// Returns one entry per call. The path in entry belongs to the iterator and is valid until the
// next call or deinit. After VX_SO_ITER_FAILED the entry holds the unresolved name or path, and
// the walk can be continued.
vx_so_iterator_result
vx_so_needed_iterator_next(
    vx_so_needed_iterator *it, vx_so_needed_entry *entry, vx_error *error)
{
	free(it->yield.so_path);
	it->yield.so_path = nullptr;
	// An object may add nothing new, so objects are read until an entry turns up or none are left.
	// If X needs a and b, the stack returns b, then a; a was pushed last and is read next.
	while (it->yield_list->empty()) {
		if (it->helper_list->empty())
			return VX_SO_ITER_DONE;
		it->helper = it->helper_list->back();
		it->helper_list->pop_back();
		helper_result h = read_needs(it, it->helper.so_path);
		if (h == HELPER_INTERNAL) {
			free(it->helper.so_path);
			// deinit frees this field too, so it must not keep a freed pointer.
			it->helper.so_path = nullptr;
			vx_error_set(error, "internal allocation failure", 0);
			return VX_SO_ITER_ERROR;
		}
		if (h == HELPER_FAILED)
			vx_log_debug("failed to process object: %s\n",
			    it->helper.so_path);
		free(it->helper.so_path);
		it->helper.so_path = nullptr;
		// Advances once per object read: entries queued from the first object carry level 1, those
		// from the second level 2.
		it->level++;
	}
	it->yield = it->yield_list->back();
	it->yield_list->pop_back();
	entry->so_path = it->yield.so_path;
	if (it->yield.flag & VX_SO_NEEDED_RESOLVED) {
		// The returned path and the object still to read are freed at different times, so each
		// needs its own copy.
		char *copy = strdup(it->yield.so_path);
		bool pushed = copy != nullptr;
		if (pushed) {
			try {
				it->helper_list->push_back(
				    {copy, it->yield.flag, it->yield.level});
			} catch (const std::bad_alloc &) {
				free(copy);
				pushed = false;
			}
		}
		if (!pushed) {
			vx_error_set(error, "internal allocation failure", 0);
			return VX_SO_ITER_ERROR;
		}
	} else {
		vx_log_debug("failed to resolve: %s\n", it->yield.so_path);
		return VX_SO_ITER_FAILED;
	}
	if (it->depth != 0 && it->yield.level > it->depth)
		return VX_SO_ITER_DONE;
	return VX_SO_ITER_OK;
}

// Works on a partly built iterator and may be called twice. A resolver made here is destroyed,
// while for a copied one only the current lists are dropped and the shared tables stay with the
// caller.
void
vx_so_needed_iterator_deinit(vx_so_needed_iterator *it)
{
	free_nodes(it->helper_list);
	free_nodes(it->yield_list);
	it->helper_list = nullptr;
	it->yield_list = nullptr;
	free(it->yield.so_path);
	free(it->helper.so_path);
	it->yield.so_path = nullptr;
	it->helper.so_path = nullptr;
	delete it->lookup;
	it->lookup = nullptr;
	if (it->own_resolver)
		vx_so_resolver_destroy(&it->resolver);
	else
		clear_lists(&it->resolver);
	it->own_resolver = false;
}

// LD_PRELOAD of a traced process.

bool
vx_so_preloaded_iterator_init(vx_so_preloaded_iterator *it, vx_process *process)
{
	memset(static_cast<void *>(it), 0, sizeof *it);
	it->process = process;
	it->tmp = static_cast<char *>(malloc(kPathMax));
	if (it->tmp == nullptr)
		return false;
	if (!vx_so_resolver_init(&it->resolver)) {
		free(it->tmp);
		it->tmp = nullptr;
		return false;
	}
	return true;
}

vx_so_iterator_result
vx_so_preloaded_iterator_next(
    vx_so_preloaded_iterator *it, vx_so_preloaded_entry *entry, vx_error *error)
{
	if (!it->started) {
		// Set before the lookup, so a failed or empty lookup is not repeated: the cursor stays
		// null and later calls return VX_SO_ITER_DONE.
		it->started = true;
		const char *value = nullptr;
		if (!vx_process_environ_lookup(
		        it->process, "LD_PRELOAD", &value, error))
			return VX_SO_ITER_ERROR;
		if (value == nullptr) {
			vx_log_debug("LD_PRELOAD variable not found\n");
			return VX_SO_ITER_DONE;
		}
		// strsep writes terminators into the string and moves the cursor, so it works on a copy,
		// and parse_string keeps the start for free.
		it->parse_string = strdup(value);
		if (it->parse_string == nullptr) {
			vx_error_set(error, "failed to allocate memory", errno);
			return VX_SO_ITER_ERROR;
		}
		it->cursor = it->parse_string;
	}
	if (it->cursor == nullptr)
		return VX_SO_ITER_DONE;
	// Cuts at a space or a colon and sets the cursor to null after the last element, which ends
	// the iteration on the next call.
	char *element = strsep(&it->cursor, " :");
	if (strlen(element) >= kPathMax) {
		vx_error_set(error, "path name exceeds PATH_MAX", 0);
		return VX_SO_ITER_ERROR;
	}
	const char *slash = strrchr(element, '/');
	const char *base = slash != nullptr ? slash + 1 : element;
	if (!vx_so_resolve(it->tmp, &it->resolver, base)) {
		vx_error_set(
		    error, "cannot resolve path specified by LD_PRELOAD", 0);
		return VX_SO_ITER_ERROR;
	}
	// Points into the shared buffer, so the next call overwrites the path; a caller that keeps it
	// must copy it.
	entry->so_path = it->tmp;
	it->index++;
	return VX_SO_ITER_OK;
}

void
vx_so_preloaded_iterator_deinit(vx_so_preloaded_iterator *it)
{
	free(it->parse_string);
	free(it->tmp);
	it->parse_string = nullptr;
	it->cursor = nullptr;
	it->tmp = nullptr;
	// The resolver is the iterator's own.
	if (it->resolver.custom_paths != nullptr)
		vx_so_resolver_destroy(&it->resolver);
}

const char *
vx_so_preloaded_path(const vx_so_preloaded_entry *entry)
{
	return entry->so_path;
}
