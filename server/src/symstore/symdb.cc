// The per-project symbol database: opening (namespaces, roots, symbols.db,
// indexes, tags, clean-up of interrupted uploads, journals, recreation from
// disk), tag registration and teardown.
#include "symstore/symdb.h"
#include "symstore/symdb_upload.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/pu.h"
#include "core/smr.h"
#include "base/fs.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "symstore/proguard.h"
#include "symstore/sourcemap.h"
#include "objstore/storage.h"

namespace {

// Size of the path buffers on the stack, terminator included, so the longest path that fits has
// 4095 characters.
constexpr size_t PATH_LIMIT = 4096;
// Deeper trees are not symbol stores: the recreation walk stops there.
constexpr int WALK_DEPTH_MAX = 32;

// open_database runs these at every opening. IF NOT EXISTS leaves present tables as they are, so a
// column added here does not reach a symbols.db that already has the table.
const char *const CREATE_TABLES[] = {
    "CREATE TABLE if NOT EXISTS symbol(__create integer NOT NULL, "
    "__modify integer NOT NULL, id integer PRIMARY KEY UNIQUE, "
    "tag text NOT NULL, debug_file text NOT NULL, debug_id text NOT NULL, "
    "symbol_file text NOT NULL, archive_id integer, file_size integer, "
    "upload_time integer, extract_time integer, convert_time integer);",
    "CREATE TABLE if NOT EXISTS missing_symbol(__create integer NOT NULL, "
    "__modify integer NOT NULL, id integer PRIMARY KEY UNIQUE, "
    "timestamp integer, debug_file text NOT NULL, debug_id text NOT NULL, "
    "UNIQUE(id));",
    "CREATE TABLE if NOT EXISTS archive(__create integer NOT NULL, "
    "__modify integer NOT NULL, oid integer, tag text NOT NULL, "
    "upload_time integer, file_size integer, status integer, "
    "num_new integer, num_dup integer, num_bad integer, errors blob);",
};

// Pairs a namespace member of the store with the type string set on it. bind and unbind walk the
// same table, so a namespace added there is both claimed and released.
struct ns_binding {
	rvl_ns_t *rvl_symdb_t::*field;
	const char *type;
};
const ns_binding BINDINGS[] = {
    {&rvl_symdb_t::archives, "symdb"},
};

// Uses stat, so a directory such as "minidump" counts as well as a file. A path that does not fit
// the buffer counts as absent.
bool
file_exists_at(const char *dir, const char *name)
{
	char path[PATH_LIMIT];
	int n = snprintf(path, sizeof path, "%s/%s", dir, name);
	struct stat st;
	return n > 0 && (size_t)n < sizeof path && stat(path, &st) == 0;
}

// The disk of the store: the one whose project directory already holds
// symbols.db, else the one holding the symbol store, else the first
// configured disk. A disk chosen afresh at every start would make
// symbols.db look missing and get recreated empty.
rvl_storage_t *
store_disk(rvl_ns_t *project_ns)
{
	struct choice {
		rvl_ns_t *ns;
		rvl_storage_t *first, *with_db, *with_store;
	} c = {project_ns, nullptr, nullptr, nullptr};
	rvl_storage_foreach(
	    [](rvl_storage_t *s, void *cl) {
		    auto *c = static_cast<choice *>(cl);
		    // Recorded before the path lookup, so a disk that yields no project path can still be
		    // the fallback.
		    if (c->first == nullptr)
			    c->first = s;
		    char dir[PATH_LIMIT];
		    if (rvl_ns_path(dir, sizeof dir, c->ns, s) < 0)
			    return true;
		    if (c->with_db == nullptr &&
		        file_exists_at(dir, "symbols.db"))
			    c->with_db = s;
		    if (c->with_store == nullptr &&
		        file_exists_at(dir, "minidump"))
			    c->with_store = s;
		    return true;
	    },
	    &c);
	// A disk with symbols.db wins whatever the order: if the first disk holds only "minidump" and
	// the second symbols.db, the second is chosen.
	return c.with_db != nullptr   ? c.with_db
	    : c.with_store != nullptr ? c.with_store
	                              : c.first;
}

// The store's directory name in the project's directory on the store's
// disk, made when missing. Only its path is kept: a folder held open for
// the project's life would cost every loaded project a descriptor.
bool
store_dir(char **out, rvl_ns_t *project_ns, rvl_storage_t *storage,
    const char *name, rvl_error_t *error)
{
	char dir[PATH_LIMIT];
	char path[PATH_LIMIT];
	int n = rvl_ns_path(dir, sizeof dir, project_ns, storage);
	int m = n < 1 ? -1 : snprintf(path, sizeof path, "%s/%s", dir, name);
	// snprintf returns the length without the terminator, so 4095 is the largest value that still
	// fits the 4096-byte buffer.
	if (m < 1 || m > 4095)
		return rvl_error_set(
		    error, "invalid symbol store path", ENAMETOOLONG);
	// EEXIST is the normal case when a store is opened again.
	if (mkdir(path, 0700) != 0 && errno != EEXIST)
		return rvl_error_set(
		    error, "failed to create symbol store directory", errno);
	struct stat st;
	// mkdir reports EEXIST for a plain file of that name too, so the type has to be checked
	// separately.
	if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
		return rvl_error_set(
		    error, "symbol store path is not a directory", ENOTDIR);
	*out = strdup(path);
	if (*out == nullptr)
		return rvl_error_set(error, "failed to allocate path", ENOMEM);
	return true;
}

// A tag becomes one directory name below sym_root, so a slash is refused, and so is ".." anywhere
// in it: "v1..2" fails as well.
bool
tag_valid(const char *tag)
{
	return tag != nullptr && tag[0] != '\0' &&
	    strstr(tag, "..") == nullptr && strchr(tag, '/') == nullptr;
}

// Frees the array alone. The strings in it belong to the tags, and newer arrays point to the same
// ones.
void
paths_free(void *p)
{
	free(p);
}

// Called while opening or under symdb_lock.
bool
new_tag(rvl_symdb_t *db, const char *tag)
{
	if (!tag_valid(tag)) {
		rvl_log(RVL_LOG_ERROR, "empty or invalid tag\n");
		return false;
	}
	char path[PATH_LIMIT];
	int n = snprintf(path, sizeof path, "%s/%s", db->sym_root, tag);
	if (n < 0 || (size_t)n >= sizeof path) {
		rvl_log(RVL_LOG_ERROR, "tag name is too long %s\n", tag);
		return false;
	}
	// The directory may exist already: tags_init registers tags from the directories it finds.
	if (mkdir(path, 0700) != 0 && errno != EEXIST) {
		rvl_log(RVL_LOG_ERROR,
		    "failed to create directory for symbol path %s\n", path);
		return false;
	}
	auto *t = static_cast<rvl_symbol_tag_t *>(
	    calloc(1, sizeof(rvl_symbol_tag_t)));
	if (t == nullptr) {
		rvl_log(RVL_LOG_ERROR, "out of memory\n");
		return false;
	}
	t->tag = strdup(tag);
	t->path = strdup(path);
	if (t->tag == nullptr || t->path == nullptr) {
		rvl_log(RVL_LOG_ERROR, "failed to copy tag\n");
		free(t->tag);
		free(t->path);
		free(t);
		return false;
	}
	// The path array is replaced, not extended in place, because readers may be going through it
	// without the lock. Everything that can fail comes before the tag is linked, so a failure
	// leaves the list and the array unchanged.
	rvl_symdb_paths_t *old = db->sym_paths.load(std::memory_order_acquire);
	size_t count = old != nullptr ? old->count : 0;
	// One block holds the header and count + 1 pointers. For the first tag, old is null and count
	// is 0, which gives an array of one.
	auto *paths = static_cast<rvl_symdb_paths_t *>(calloc(
	    1, sizeof(rvl_symdb_paths_t) + (count + 1) * sizeof(const char *)));
	if (paths == nullptr) {
		rvl_log(RVL_LOG_ERROR, "out of memory\n");
		free(t->tag);
		free(t->path);
		free(t);
		return false;
	}
	for (size_t i = 0; i < count; i++)
		paths->paths[i] = old->paths[i];
	paths->paths[count] = t->path;
	paths->count = count + 1;
	// Appending keeps the list in the order of the path array and makes tags_tail the new tag,
	// which rvl_symdb_sym_path relies on.
	if (db->tags_tail != nullptr)
		db->tags_tail->next = t;
	else
		db->tags = t;
	db->tags_tail = t;
	db->tag_count++;
	// The release store publishes the filled array: a reader that loads the pointer with acquire
	// also sees its count and entries.
	db->sym_paths.store(paths, std::memory_order_release);
	// Comes after the array is published, so whoever reads the new version with acquire also finds
	// the new path.
	rvl_symdb_symbols_changed(db);
	// Readers may hold the old array until they leave their section.
	if (old != nullptr) {
		if (rvl_smr_current() != nullptr)
			rvl_smr_defer(paths_free, old);
		else
			free(old);
	}
	return true;
}

rvl_symbol_tag_t *
tag_find(rvl_symdb_t *db, const char *tag)
{
	for (rvl_symbol_tag_t *t = db->tags; t != nullptr; t = t->next)
		if (strcmp(t->tag, tag) == 0)
			return t;
	return nullptr;
}

// Registers a tag for each directory below sym_root whose name does not start with a dot, then
// adds the default tag if it was not among them. One tag that cannot be registered fails the
// opening.
bool
tags_init(rvl_symdb_t *db, rvl_error_t *error)
{
	DIR *dir = opendir(db->sym_root);
	if (dir == nullptr) {
		rvl_log(
		    RVL_LOG_WARNING, "failed to opendir %s\n", db->sym_root);
		return rvl_error_set(
		    error, "symbol tag initialization failure", errno);
	}
	bool ok = true;
	errno = 0;
	struct dirent *de;
	while (ok && (de = readdir(dir)) != nullptr) {
		if (de->d_name[0] == '.' || !rvl_fs_istype(dir, de, DT_DIR))
			continue;
		ok = new_tag(db, de->d_name);
		// new_tag's mkdir leaves EEXIST in errno for a directory that exists. Without the reset,
		// the end of the listing would look like a readdir error.
		errno = 0;
	}
	if (ok && errno != 0) {
		rvl_log(RVL_LOG_ERROR, "failed to readdir\n");
		ok = false;
	}
	closedir(dir);
	if (ok && tag_find(db, RVL_SYMDB_DEFAULT_TAG) == nullptr)
		ok = new_tag(db, RVL_SYMDB_DEFAULT_TAG);
	if (!ok)
		return rvl_error_set(
		    error, "symbol tag initialization failure", 0);
	return true;
}

// "temp.<decimal>.<hex>" and nothing after it.
bool
temp_name(const char *name)
{
	if (strncmp(name, "temp.", 5) != 0)
		return false;
	// The form is the one rvl_symdb_random_pathname writes. "temp.9028.1f" matches; "temp.9028."
	// lacks the hex part and "temp.9028.1fz" has a tail, so neither does.
	const char *p = name + 5;
	const char *digits = p;
	while (*p >= '0' && *p <= '9')
		p++;
	if (p == digits || *p != '.')
		return false;
	const char *hex = ++p;
	while (rvl_hex_value(*p) >= 0)
		p++;
	return p != hex && *p == '\0';
}

// Removes the temporary directories that interrupted uploads left under each tag. Failures are
// logged and do not stop the opening, but a directory that cannot be listed ends the clean-up for
// the remaining tags too.
void
temp_clean(rvl_symdb_t *db)
{
	for (rvl_symbol_tag_t *t = db->tags; t != nullptr; t = t->next) {
		DIR *dir = opendir(t->path);
		if (dir == nullptr) {
			rvl_log(
			    RVL_LOG_WARNING, "failed to opendir %s\n", t->path);
			return;
		}
		errno = 0;
		struct dirent *de;
		while ((de = readdir(dir)) != nullptr) {
			if (temp_name(de->d_name) &&
			    rvl_fs_istype(dir, de, DT_DIR)) {
				char path[PATH_LIMIT];
				// This path is for the log messages; the removal goes by name relative to the open
				// directory.
				snprintf(path, sizeof path, "%s/%s", t->path,
				    de->d_name);
				if (rvl_fs_rm_rf_at(dirfd(dir), de->d_name))
					rvl_log(RVL_LOG_WARNING,
					    "clean temporary archive data %s\n",
					    path);
				else
					rvl_log(RVL_LOG_ERROR,
					    "failed to unlink temporary "
					    "directory %s\n",
					    path);
			}
			errno = 0;
		}
		bool failed = errno != 0;
		closedir(dir);
		if (failed) {
			rvl_log(RVL_LOG_ERROR, "failed to readdir\n");
			return;
		}
	}
}

// State of one tag's walk: the objects collected so far, their number, and whether a directory
// could not be read. When failed is set, recreate drops the objects of all tags and inserts none.
struct recreate_ctx {
	const char *tag;
	rvl_symbol_object_list_t list;
	size_t found;
	bool failed;
};

// path holds the directory; names[] the components below the tag.
void
recreate_walk(
    recreate_ctx *c, int dfd, const char *path, const char **names, int depth)
{
	DIR *dir = fdopendir(dfd);
	if (dir == nullptr) {
		// fdopendir takes over the descriptor only on success, where closedir closes it. On
		// failure it is still ours to close.
		close(dfd);
		c->failed = true;
		return;
	}
	errno = 0;
	struct dirent *de;
	while ((de = readdir(dir)) != nullptr) {
		if (strcmp(de->d_name, ".") == 0 ||
		    strcmp(de->d_name, "..") == 0) {
			errno = 0;
			continue;
		}
		char child[PATH_LIMIT];
		int n =
		    snprintf(child, sizeof child, "%s/%s", path, de->d_name);
		// An entry whose path does not fit is skipped without failing the walk.
		if (n < 0 || (size_t)n >= sizeof child) {
			errno = 0;
			continue;
		}
		if (rvl_fs_istype(dir, de, DT_DIR)) {
			// The limit also keeps names[] in bounds: the deepest index written is 30, in an array
			// of 32.
			if (depth + 1 < WALK_DEPTH_MAX) {
				// O_NOFOLLOW keeps the walk from leaving the tree through a symbolic link. A
				// subdirectory that cannot be opened is passed over and does not set failed.
				int sub = openat(dirfd(dir), de->d_name,
				    O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
				        O_CLOEXEC);
				if (sub >= 0) {
					// For "<tag>/app.pdb/ABC1/app.sym", names[0] becomes "app.pdb" and names[1]
					// "ABC1", and the file is met at depth 2. The pointer into the directory entry
					// stays good during the recursion because this stream is not read again until
					// it returns.
					names[depth] = de->d_name;
					recreate_walk(
					    c, sub, child, names, depth + 1);
				}
			}
		} else if (depth == 2 && rvl_fs_istype(dir, de, DT_REG) &&
		    rvl_symbol_suffix_match(de->d_name, ".sym")) {
			struct stat st;
			if (fstatat(dirfd(dir), de->d_name, &st,
			        AT_SYMLINK_NOFOLLOW) != 0) {
				rvl_log(RVL_LOG_ERROR,
				    "failed to stat file %s\n", child);
			} else {
				// The template borrows its strings from the tag, names[] and the current entry, so
				// it is good for this one call only.
				mox_symbol_object_t tmpl = {};
				tmpl.tag = const_cast<char *>(c->tag);
				tmpl.debug_file = const_cast<char *>(names[0]);
				tmpl.debug_id = const_cast<char *>(names[1]);
				tmpl.symbol_file = de->d_name;
				tmpl.archive_id = -1;
				tmpl.file_size = st.st_size;
				// The tree does not record when a symbol was uploaded, so the file's modification
				// time takes its place.
				tmpl.upload_time = st.st_mtim.tv_sec;
				rvl_error_t e;
				if (rvl_symbol_object_new(&c->list, &tmpl, &e))
					c->found++;
				else
					rvl_log(RVL_LOG_ERROR,
					    "failed to create symbol object "
					    "%s: %s\n",
					    child, rvl_error_message(&e));
			}
		}
		// A null from readdir means either the end or an error, and only errno tells them apart,
		// so it is cleared before each read.
		errno = 0;
	}
	if (errno != 0)
		c->failed = true;
	closedir(dir);
}

// Refills an empty database from the files below the tags. All tags are walked first and the
// objects inserted in one call, so a failed walk inserts nothing. A store without symbol files
// succeeds with no insert.
bool
recreate(rvl_symdb_t *db, rvl_error_t *error)
{
	rvl_symbol_object_list_t all = {};
	size_t found = 0;
	for (rvl_symbol_tag_t *t = db->tags; t != nullptr; t = t->next) {
		// new_tag built the path as sym_root, a slash and the tag, so the last component is the
		// tag: ".../minidump/beta" gives "beta".
		const char *slash = strrchr(t->path, '/');
		if (slash == nullptr)
			return rvl_error_set(
			    error, "invalid symbol path", EINVAL);
		recreate_ctx c = {slash + 1, {}, 0, false};
		int dfd = open(t->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		const char *names[WALK_DEPTH_MAX] = {};
		if (dfd >= 0)
			recreate_walk(&c, dfd, t->path, names, 0);
		else
			c.failed = true;
		// Keep what was found, in tag order.
		while (c.list.head != nullptr) {
			rvl_symbol_object_t *e = c.list.head;
			c.list.head = e->next;
			e->next = all.head;
			all.head = e;
		}
		found += c.found;
		if (c.failed) {
			while (all.head != nullptr) {
				rvl_symbol_object_t *e = all.head;
				all.head = e->next;
				rvl_symbol_object_destroy(e);
			}
			return rvl_error_set(
			    error, "failed to walk symbol file directories", 0);
		}
	}
	if (found == 0)
		return true;
	if (!rvl_symbol_insert(db->source, &db->cache, &all, error))
		return false;
	rvl_log(
	    RVL_LOG_WARNING, "recreate symbol cache for %s\n", db->sym_root);
	return true;
}

// Claims the namespaces for this store. The exchange succeeds only from a null context, so a
// namespace held by another store trips the assertion instead of being taken over.
void
bind(rvl_symdb_t *db)
{
	for (const ns_binding &b : BINDINGS) {
		rvl_ns_t *ns = db->*b.field;
		void *expected = nullptr;
		if (!__atomic_compare_exchange_n(&ns->context, &expected, db,
		        false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			rvl_assert(expected == nullptr &&
			    "symbol namespace already bound");
		// Set after the context, while rvl_symdb_from_ns reads the type first: a reader that sees
		// this type also sees the context stored before it.
		__atomic_store_n(&ns->type, b.type, __ATOMIC_RELEASE);
	}
	db->bound = true;
}

// Does nothing for a store that failed before bind. The type string stays on the namespace, so the
// null context is what tells rvl_symdb_from_ns that the store is gone.
void
unbind(rvl_symdb_t *db)
{
	if (!db->bound)
		return;
	for (const ns_binding &b : BINDINGS) {
		rvl_ns_t *ns = db->*b.field;
		void *expected = db;
		bool ok = __atomic_compare_exchange_n(&ns->context, &expected,
		    nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
		rvl_assert(ok && "symbol namespace bound to another context");
	}
	db->bound = false;
}

// Caller holds db's sql_lock with no statement of it running, or db is
// idle in the list of open databases.
void
sql_connection_close(rvl_symdb_t *db)
{
	if (db->source != nullptr && db->source->md != nullptr) {
		// A null md makes the next rvl_symdb_sql_enter open the file again. If sqlite refuses to
		// close, the handle is kept and stays in use, not lost.
		if (sqlite3_close(db->source->md) != SQLITE_OK)
			rvl_log(RVL_LOG_ERROR, "Failed to close %s: %s\n",
			    db->db_path, sqlite3_errmsg(db->source->md));
		else
			db->source->md = nullptr;
	}
}

// The list hands back the entry embedded in the store; subtracting the offset of sql_use gives the
// store itself.
void
sql_close(rvl_lru_entry_t *e)
{
	sql_connection_close(reinterpret_cast<rvl_symdb_t *>(
	    reinterpret_cast<char *>(e) - offsetof(rvl_symdb_t, sql_use)));
}

// Projects whose symbols.db is open: only the most recently used stay so.
rvl_lru_t sql_open = RVL_LRU_INITIALIZER(RVL_SYMDB_SQL_OPEN_MAX, sql_close);

// Out of the list for good (its owner closes the connection).
void
sql_forget(rvl_symdb_t *db)
{
	pthread_mutex_lock(&db->sql_lock);
	rvl_lru_remove(&sql_open, &db->sql_use);
	pthread_mutex_unlock(&db->sql_lock);
}

// Frees the store once no reader can hold it. It also runs for a store whose opening failed
// halfway, so members may still be null.
void
record_release(void *p)
{
	auto *db = static_cast<rvl_symdb_t *>(p);
	// First of all, so that the list of open databases cannot reach this store through sql_use
	// while it is being taken apart.
	sql_forget(db);
	rvl_symdb_journals_close(db);
	for (rvl_symbol_tag_t *t = db->tags; t != nullptr;) {
		rvl_symbol_tag_t *next = t->next;
		free(t->tag);
		free(t->path);
		free(t);
		t = next;
	}
	free(db->sym_paths.load());
	// The three caches are initialised late in rvl_symdb_init; a store that failed earlier has
	// nothing to release here.
	if (db->cache_created) {
		rvl_symbol_cache_deinit(&db->cache);
		rvl_missing_symbol_cache_deinit(&db->ms_cache);
		rvl_symbol_archive_cache_deinit(&db->archive_cache);
	}
	// Units still inside a lookup held these until the grace period.
	rvl_proguard_cache_destroy(db->proguard_cache);
	rvl_sourcemap_cache_destroy(db->sourcemap_cache);
	if (db->source != nullptr) {
		mox_error_t e = {};
		(void)mox_source_close(db->source, &e);
	}
	free(db->sym_root);
	free(db->proguard_root);
	free(db->sourcemap_root);
	free(db->db_path);
	free(db->universe_name);
	free(db->project_name);
	pthread_mutex_destroy(&db->symdb_lock);
	pthread_mutex_destroy(&db->journal_lock);
	pthread_mutex_destroy(&db->sql_lock);
	pthread_mutex_destroy(&db->symbol_convert_queue.mutex);
	delete db;
}

// The store's files stay on disk: a project created again under the same
// name opens them again, and its stored crashes find their symbols.
void
teardown(rvl_symdb_t *db)
{
	// Unbinding comes first, so rvl_symdb_from_ns no longer finds the store while the steps below
	// stop its work. Units that already have the pointer may go on using it until their section
	// ends, which is why the memory is released by deferral.
	unbind(db);
	rvl_symdb_journals_stop(db);
	// The private journal is closed for good now, not after the grace
	// period: a late writer must not write to it beside the project
	// created again, which opens the same journal.
	rvl_symdb_pms_close(db);
	rvl_symdb_convert_queue_drain(db);
	if (rvl_smr_current() != nullptr)
		rvl_smr_defer(record_release, db);
	else
		record_release(db);
}

bool
open_database(rvl_symdb_t *db, rvl_ns_t *project_ns, bool *recreate_needed,
    rvl_error_t *error)
{
	char dir[PATH_LIMIT];
	char path[PATH_LIMIT];
	if (rvl_ns_path(dir, sizeof dir, project_ns, db->storage) < 0)
		return rvl_error_set(
		    error, "invalid symbol database path", ENAMETOOLONG);
	int n = snprintf(path, sizeof path, "%s/symbols.db", dir);
	if (n < 0 || (size_t)n >= 4096)
		return rvl_error_set(
		    error, "invalid symbol database path", ENAMETOOLONG);
	db->db_path = strdup(path);
	if (db->db_path == nullptr)
		return rvl_error_set(error, "failed to allocate path", ENOMEM);
	*recreate_needed = access(path, R_OK | W_OK) != 0;

	mox_error_t me = {};
	// The access check above has to come first: opening may create the file and so hide that it
	// was missing.
	db->source = mox_source_sqlite_open(path, &me);
	if (db->source == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to open symbol database %s: %s\n", path,
		    me.message != nullptr ? me.message : "");
		return rvl_error_set(
		    error, "failed to open symbol database", 0);
	}
	// Writers on several units: wait for each other instead of failing.
	sqlite3_busy_timeout(db->source->md, 10000);
	rvl_symdb_sql_enter(db);
	// Pairs the enter above with a leave on each return below, including the error return inside
	// the loop.
	struct Leave {
		rvl_symdb_t *db;
		~Leave() { rvl_symdb_sql_leave(db); }
	} leave{db};
	for (const char *sql : CREATE_TABLES) {
		char *msg = nullptr;
		if (sqlite3_exec(db->source->md, sql, nullptr, nullptr, &msg) !=
		    SQLITE_OK) {
			rvl_log(RVL_LOG_ERROR,
			    "Failed to apply symdb database: %s\n",
			    msg != nullptr ? msg : "");
			sqlite3_free(msg);
			return rvl_error_set(
			    error, "failed to apply symdb database", 0);
		}
	}
	return true;
}

} // namespace

// Takes sql_lock until the matching rvl_symdb_sql_leave and reopens the connection if the list had
// closed it. Nothing is returned, and a failed opening is only logged, so source->md can still be
// null afterwards. The leave is due in that case too.
void
rvl_symdb_sql_enter(rvl_symdb_t *db)
{
	pthread_mutex_lock(&db->sql_lock);
	// Calls may nest on one thread, since the lock is recursive. Two nested pairs take the depth
	// through 1, 2, 1, 0, and the entry is taken into use at the first step and given back at the
	// last.
	if (db->sql_depth++ == 0)
		(void)rvl_lru_use(&sql_open, &db->sql_use);
	if (db->source == nullptr)
		return;
	if (db->source->md == nullptr && db->db_path != nullptr) {
		// Never made here: a lost database is rebuilt by the next
		// opening, from the files of the store.
		sqlite3 *md = nullptr;
		if (sqlite3_open_v2(db->db_path, &md, SQLITE_OPEN_READWRITE,
		        nullptr) == SQLITE_OK) {
			sqlite3_busy_timeout(md, 10000);
			db->source->md = md;
		} else {
			rvl_log(RVL_LOG_ERROR,
			    "Failed to open symbol database %s: %s\n",
			    db->db_path,
			    md != nullptr ? sqlite3_errmsg(md) : "no memory");
			// sqlite usually returns a handle even when opening fails, to carry the error message,
			// and it must be closed. Closing null does nothing.
			sqlite3_close(md);
		}
	}
	if (db->source->md != nullptr)
		rvl_lru_opened(&sql_open, &db->sql_use);
}

void
rvl_symdb_sql_leave(rvl_symdb_t *db)
{
	if (--db->sql_depth == 0)
		rvl_lru_put(&sql_open, &db->sql_use);
	pthread_mutex_unlock(&db->sql_lock);
}

// Zero brings back the default bound.
void
rvl_symdb_sql_open_max_set(size_t max)
{
	rvl_lru_bound_set(&sql_open, max > 0 ? max : RVL_SYMDB_SQL_OPEN_MAX);
}

rvl_ns_t *
rvl_symdb_ns_open(rvl_ns_t *project_ns, rvl_error_t *error)
{
	return rvl_ns_open(project_ns, nullptr, "symbols", RVL_NS_F_OWNED,
	    O_CREAT | O_RDWR, error);
}

namespace {

// The versions of every store of the process come from one sequence.
std::atomic<uint64_t> symbols_versions{1};

} // namespace

// Meant to be compared for equality with a version read earlier: a different value says the
// symbols changed in between.
uint64_t
rvl_symdb_symbols_version(rvl_symdb_t *db)
{
	return db->symbols_version.load(std::memory_order_acquire);
}

// Each call takes a fresh number, so two stores never share one, and a store opened again for the
// same project does not repeat an earlier version. The counter starts at 1, which leaves 0 unused.
// Relaxed order is enough for uniqueness; the release store does the publishing.
void
rvl_symdb_symbols_changed(rvl_symdb_t *db)
{
	db->symbols_version.store(
	    symbols_versions.fetch_add(1, std::memory_order_relaxed),
	    std::memory_order_release);
}

// Opens the store step by step and returns null with the error set if a required step fails. The
// namespace is bound at the very end, so others can find the store only when it is complete.
rvl_symdb_t *
rvl_symdb_init(rvl_ns_t *project_ns, rvl_error_t *error)
{
	auto *db = new (std::nothrow) rvl_symdb_t();
	if (db == nullptr) {
		rvl_error_set(error, "out of memory", ENOMEM);
		return nullptr;
	}
	rvl_symdb_symbols_changed(db);
	pthread_mutex_init(&db->symdb_lock, nullptr);
	pthread_mutex_init(&db->journal_lock, nullptr);
	pthread_mutexattr_t recursive;
	pthread_mutexattr_init(&recursive);
	pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
	// Recursive because rvl_symdb_sql_enter may be called again by a thread already inside it.
	pthread_mutex_init(&db->sql_lock, &recursive);
	pthread_mutexattr_destroy(&recursive);
	pthread_mutex_init(&db->symbol_convert_queue.mutex, nullptr);
	// An empty queue: the tail points at the head link, so the first append needs no special case.
	db->symbol_convert_queue.tail = &db->symbol_convert_queue.head;
	db->ms_flush_task = -1;
	db->pms_task = -1;
	db->project_name = strdup(project_ns->loc.name);
	db->universe_name = strdup(project_ns->loc.parent != nullptr
	        ? project_ns->loc.parent->loc.name
	        : "");
	bool recreate_needed = false;
	rvl_error_t pe;

	// Each caller sets the error before this. teardown copes with a half-built store because the
	// members not reached yet are still null or false.
	auto fail = [&]() -> rvl_symdb_t * {
		teardown(db);
		return nullptr;
	};
	if (db->project_name == nullptr || db->universe_name == nullptr) {
		rvl_error_set(error, "out of memory", ENOMEM);
		return fail();
	}

	db->storage = store_disk(project_ns);
	if (db->storage == nullptr) {
		rvl_error_set(error, "no storage for the symbol store", ENOENT);
		return fail();
	}
	// The project's directory must exist on that disk before its children.
	if (rvl_ns_backend_open(
	        project_ns, db->storage, 0, O_CREAT | O_RDWR, error) == nullptr)
		return fail();
	rvl_ns_t *archives = rvl_symdb_ns_open(project_ns, error);
	if (archives == nullptr ||
	    !store_dir(
	        &db->sym_root, project_ns, db->storage, "minidump", error))
		return fail();

	if (!store_dir(
	        &db->proguard_root, project_ns, db->storage, "proguard", error))
		return fail();
	db->proguard_cache =
	    rvl_proguard_cache_create(db->proguard_root, nullptr, &pe);
	// A missing cache does not stop the opening, so rvl_symbol_proguard_cache may return null. The
	// source map cache below is treated the same way.
	if (db->proguard_cache == nullptr)
		rvl_log(RVL_LOG_ERROR, "Failed to create proguard cache: %s\n",
		    rvl_strerror(pe.errnum));

	if (!store_dir(&db->sourcemap_root, project_ns, db->storage,
	        "sourcemap", error))
		return fail();
	db->sourcemap_cache =
	    rvl_sourcemap_cache_create(db->sourcemap_root, nullptr, &pe);
	if (db->sourcemap_cache == nullptr)
		rvl_log(RVL_LOG_ERROR, "Failed to create sourcemap cache: %s\n",
		    rvl_strerror(pe.errnum));

	if (!open_database(db, project_ns, &recreate_needed, error))
		return fail();

	db->cache.symdb = db;
	db->ms_cache.symdb = db;
	db->archive_cache.symdb = db;
	if (!rvl_symbol_cache_init(&db->cache) ||
	    !rvl_missing_symbol_cache_init(&db->ms_cache) ||
	    !rvl_symbol_archive_cache_init(&db->archive_cache)) {
		rvl_log(RVL_LOG_EMERG, "Failed to initialize symbol cache.\n");
		rvl_error_set(
		    error, "Failed to initialize symbol cache", ENOMEM);
		return fail();
	}
	db->cache_created = true;

	if (!tags_init(db, error))
		return fail();
	// Needs the tags from tags_init, and runs before recreate so that leftovers of interrupted
	// uploads are gone when the tags are walked.
	temp_clean(db);
	if (!rvl_symdb_journals_open(db, project_ns, error))
		return fail();
	if (recreate_needed && !recreate(db, error))
		return fail();

	// bind reads this member through BINDINGS, so it must be set first.
	db->archives = archives;
	bind(db);
	return db;
}

void
rvl_symdb_deinit(rvl_symdb_t *db)
{
	if (db != nullptr)
		teardown(db);
}

rvl_symdb_t *
rvl_symdb_from_ns(rvl_ns_t *ns)
{
	if (ns == nullptr)
		return nullptr;
	const char *type = __atomic_load_n(&ns->type, __ATOMIC_ACQUIRE);
	void *ctx = __atomic_load_n(&ns->context, __ATOMIC_ACQUIRE);
	if (ctx == nullptr || type == nullptr || strcmp(type, "symdb") != 0)
		return nullptr;
	return static_cast<rvl_symdb_t *>(ctx);
}

rvl_ns_t *
rvl_symdb_ns_get(rvl_symdb_t *db)
{
	return db->archives;
}

const char *
rvl_symdb_symbol_root(rvl_symdb_t *db)
{
	return db->sym_root;
}

// The lock is dropped before returning, and a later new_tag may replace the array. Inside a read
// section the old one lasts until the section ends, so do not keep the pointer beyond it. Without
// any tags the result is null and the count 0.
const char *const *
rvl_symdb_symbol_paths(rvl_symdb_t *db, size_t *count)
{
	pthread_mutex_lock(&db->symdb_lock);
	rvl_symdb_paths_t *p = db->sym_paths.load(std::memory_order_acquire);
	pthread_mutex_unlock(&db->symdb_lock);
	*count = p != nullptr ? p->count : 0;
	return p != nullptr ? p->paths : nullptr;
}

const char *
rvl_symdb_proguard_root(rvl_symdb_t *db)
{
	return db->proguard_root;
}

const char *
rvl_symdb_sourcemap_root(rvl_symdb_t *db)
{
	return db->sourcemap_root;
}

rvl_proguard_cache_t *
rvl_symbol_proguard_cache(rvl_symdb_t *db)
{
	return db->proguard_cache;
}

rvl_sourcemap_cache_t *
rvl_symbol_sourcemap_cache(rvl_symdb_t *db)
{
	return db->sourcemap_cache;
}

// symdb_lock is not recursive: a holder must not call rvl_symdb_sym_path or
// rvl_symdb_symbol_paths, which take it themselves.
void
rvl_symdb_lock(rvl_symdb_t *db)
{
	pthread_mutex_lock(&db->symdb_lock);
}

void
rvl_symdb_unlock(rvl_symdb_t *db)
{
	pthread_mutex_unlock(&db->symdb_lock);
}

// Registers an unknown tag on the spot, creating its directory; null means the tag is invalid or
// could not be added. Lookup and creation share one hold of the lock, so two callers cannot add
// the same tag twice. The path lives as long as the store, since tags are not removed before it is
// released.
const char *
rvl_symdb_sym_path(rvl_symdb_t *db, const char *tag)
{
	if (!tag_valid(tag))
		return nullptr;
	pthread_mutex_lock(&db->symdb_lock);
	rvl_symbol_tag_t *t = tag_find(db, tag);
	if (t == nullptr && new_tag(db, tag))
		t = db->tags_tail;
	pthread_mutex_unlock(&db->symdb_lock);
	return t != nullptr ? t->path : nullptr;
}

void
rvl_symdb_random_pathname(
    char *buf, size_t size, const char *root, uint64_t archive_id)
{
	rvl_pu_t *pu = rvl_pu_current();
	unsigned long r = pu != nullptr ? (unsigned long)rvl_pu_rand(pu)
	                                : (unsigned long)random();
	// The mask gives an even number from 0 to 65534. With r = 0x12345 and archive 31 the name is
	// "temp.9028.1f", which temp_name recognises. The name is only composed here; nothing is
	// created.
	unsigned n = (unsigned)(r & 0xfffe);
	snprintf(buf, size, "%s/%s.%u.%lx", root, "temp", n,
	    (unsigned long)archive_id);
}

bool
rvl_symdb_object_copy(
    rvl_object_t *object, const char *path, rvl_error_t *error)
{
	void *bytes = rvl_object_mmap(object, 0, error);
	if (bytes == MAP_FAILED || bytes == nullptr)
		return false;
	size_t size =
	    object->stat.ost_size > 0 ? (size_t)object->stat.ost_size : 0;
	int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0) {
		// Saved at once, because logging may change errno before it is reported.
		int err = errno;
		rvl_log(
		    RVL_LOG_ERROR, "failed to open file to write %s\n", path);
		return rvl_error_set(error, "failed to open file", err);
	}
	bool ok = rvl_write_exact(fd, bytes, size);
	int err = errno;
	// An error from close counts only when the write went well, so the first failure is the one
	// reported.
	if (close(fd) != 0 && ok) {
		ok = false;
		err = errno;
	}
	if (!ok) {
		rvl_log(RVL_LOG_ERROR, "failed to write to file %s\n", path);
		return rvl_error_set(error, "failed to write file", err);
	}
	return true;
}

// The suffix includes its dot and is compared with the last extension, ignoring case: "A.SYM"
// matches ".sym", "a.sym.gz" does not.
bool
rvl_symbol_suffix_match(const char *path, const char *suffix)
{
	const char *dot = strrchr(path, '.');
	return dot != nullptr && strcasecmp(dot, suffix) == 0;
}

// The tag is returned as the writer holds it, without a check; rvl_symdb_sym_path rejects invalid
// ones.
const char *
rvl_symdb_object_tag(rvl_object_writer_t *writer)
{
	const char *tag = nullptr;
	size_t len = 0;
	if (writer != nullptr &&
	    rvl_object_writer_str_get(&tag, &len, writer, "tag") &&
	    tag != nullptr)
		return tag;
	return RVL_SYMDB_DEFAULT_TAG;
}
