// The symbol store as the minidump glue sees it: a project's tag
// directories as symbol search paths, the white and black lists, the
// missing-symbol index, and delivery of a retained crash's document to the
// download daemon in the configured mode.
#include <errno.h>
#include <stdlib.h>

#include <vector>

#include "tenancy/project.h"
#include "dumpkit/dumpkit.h"
#include "objstore/object.h"
#include "symstore/symdb.h"

namespace {

// Gives NULL both for no project and for a project without a store, so callers need one test. The
// acquire load makes the store's contents visible along with its pointer, provided the pointer was
// published with release order.
rvl_symdb_t *
symdb_of(void *project)
{
	return project != nullptr
	    ? __atomic_load_n(
	          &static_cast<rvl_project_t *>(project)->symdb, __ATOMIC_ACQUIRE)
	    : nullptr;
}

const char **
symbol_paths(void *project, unsigned *count)
{
	*count = 0;
	rvl_symdb_t *db = symdb_of(project);
	if (db == nullptr)
		return nullptr;
	size_t n = 0;
	const char *const *paths = rvl_symdb_symbol_paths(db, &n);
	*count = (unsigned)n;
	// The cast only fits the callback's type; the array is handed out as const and must not be
	// written through.
	return const_cast<const char **>(paths);
}

// The project is ignored here and in in_whitelist: the same lists apply to every project.
bool
in_blacklist(void *, const char *debug_file)
{
	return rvl_symbol_in_blacklist(debug_file);
}

bool
in_whitelist(void *, const char *debug_file)
{
	return rvl_symbol_in_whitelist(debug_file);
}

bool
missing_add(void *project, uint64_t ctime,
    const rvl_dumpkit_missing_symbol_t *list, size_t count, rvl_error_t *error)
{
	rvl_symdb_t *db = symdb_of(project);
	if (db == nullptr)
		return rvl_error_set(
		    error, "symbol store is not available", EAGAIN);
	rvl_missing_symbol_object_list_t entries = {};
	// tail is the link to fill next, so the entries keep the order of the input. The chain's end
	// and the cleanup below rely on a new entry's next being NULL.
	rvl_missing_symbol_object_t **tail = &entries.head;
	for (size_t i = 0; i < count; i++) {
		rvl_missing_symbol_object_t *e =
		    rvl_missing_symbol_object_new((int64_t)ctime,
		        list[i].debug_file, list[i].debug_id, error);
		if (e == nullptr) {
			while (entries.head != nullptr) {
				// Read before the entry that holds it is destroyed.
				rvl_missing_symbol_object_t *next =
				    entries.head->next;
				rvl_missing_symbol_object_destroy(entries.head);
				entries.head = next;
			}
			return false;
		}
		*tail = e;
		tail = &e->next;
	}
	return rvl_missing_symbol_add(db, &entries, error);
}

bool
delivers(void)
{
	return rvl_symbol_ms_jlog_enabled() || rvl_symbol_ms_json_enabled();
}

// With neither mode on, this succeeds without reading the dump; with both on, jlog takes
// precedence and the queue gets nothing.
bool
deliver(bp_minidump_t *dump, uint32_t whitelisted, uint64_t ctime,
    rvl_object_t *obj, rvl_error_t *error)
{
	bool jlog = rvl_symbol_ms_jlog_enabled(),
	     queue = rvl_symbol_ms_json_enabled();
	if (!jlog && !queue)
		return true;
	// A namespace without a project needs no test of its own: symdb_of turns a NULL project into a
	// NULL store.
	rvl_symdb_t *db = symdb_of(rvl_project_from_ns(obj->loc.ns));
	if (db == nullptr)
		return rvl_error_set(
		    error, "symbol store is not available", EAGAIN);

	bp_systeminfo info = {};
	bool have_info = bp_minidump_systeminfo_get(dump, &info);
	// The module texts are borrowed from the dump.
	std::vector<rvl_symdb_ms_module_t> view;
	bp_minidump_module_iterator it;
	bp_minidump_module_iterator_init(&it, dump);
	bp_minidump_module_view k;
	while (bp_minidump_module_iterator_view(&it, &k) == BP_MINIDUMP_ITER_OK)
		view.push_back({k.code_file, k.code_identifier, k.debug_file,
		    k.debug_identifier, k.no_symbol});
	// d points into view and the dump, so both must outlive the delivery call. Without system
	// information the three OS texts are NULL.
	rvl_symdb_ms_dump_t d = {have_info ? info.os : nullptr,
	    have_info ? info.os_short : nullptr,
	    have_info ? info.os_version : nullptr,
	    bp_minidump_cpu_arch(dump) == BP_CPU_X86_64, view.data(),
	    view.size()};

	bool ok = jlog ? rvl_symdb_ms_deliver_jlog(db, &d, whitelisted, ctime,
	                     obj->loc.id.value, error)
	               : rvl_symdb_ms_deliver_queue(db, &d, whitelisted, ctime,
	                     obj->loc.id.value, error);
	return ok;
}

// Returns 0 when there is no store.
uint64_t
symbols_version(void *project)
{
	rvl_symdb_t *db = symdb_of(project);
	return db != nullptr ? rvl_symdb_symbols_version(db) : 0;
}

// Filled by position, so the order must follow the struct's members. in_blacklist and in_whitelist
// have the same signature: swapping them would still compile.
const rvl_dumpkit_symbol_store_ops_t symbol_store_ops = {
    symbol_paths, in_blacklist, in_whitelist, missing_add, deliver, symdb_of,
    delivers, symbols_version};

} // namespace

void
rvl_symdb_dumpkit_install(void)
{
	rvl_dumpkit_symbol_store_set(&symbol_store_ops);
}
