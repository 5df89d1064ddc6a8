// The migrations that visit every project: columns older servers did not
// fill ("_tx", "_deleted", the first-seen times of dictionary strings) and
// the "_objects"/"_orphans" directories of projects and their symbols.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rvldb/rvldb.h>
#include <rvldb/sb.h>

#include "core/smr.h"
#include "base/log.h"
#include "objstore/migration.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "objstore/objstore_tenancy.h"

namespace {

// One column filled in the rows a filter selects: the rows of `filter`
// above 0 whose `column` value `repair` finds missing get one written. Row
// failures are counted, not fatal; a project without its database fails.
struct repair {
	// Both this column and `filter` are looked up by name in each project, and a project lacking
	// either one is skipped without counting as a failure.
	const char *column;
	const char *filter;
	// Used directly as a log format with one argument, the project name, so it must hold exactly
	// one %s.
	const char *alloc_msg;
	// Also a log format: %s for the project name, then three %zu for rows selected, repaired and
	// failed, in that order.
	const char *summary;
	// -1: the row needs nothing; otherwise whether the write succeeded.
	int (*row)(const rvl_objstore_project_t *p, rvldb_column *c,
	    uint64_t row, rvldb_error *e);
};

// `serialized` counts the rows the filter selected, not the rows written. With 10 selected, 3
// written and 1 failed the summary shows (10,3,1), and the other 6 needed nothing.
struct counts {
	size_t serialized = 0, repaired = 0, failed = 0;
	rvldb_error last = {};
};

// `*failed` is only ever raised here, never cleared, and a row that could not be written does not
// raise it: such rows show up in the log alone.
bool
repair_project(const rvl_objstore_project_t *p, const repair &r, bool *failed)
{
	rvl_log(RVL_LOG_NOTICE, "Migrating %s/%s.\n", p->universe, p->name);
	rvldb *db = rvl_object_project_rvldb(p->project);
	if (db == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Project %s's rvldb not found.\n", p->name);
		*failed = true;
		return false;
	}
	rvldb_column *c = rvldb_column_get(db, r.column);
	// Null means both columns exist. When both are absent the log names `r.column`, which is
	// tested first.
	const char *missing = c == nullptr              ? r.column
	    : rvldb_column_get(db, r.filter) == nullptr ? r.filter
	                                                : nullptr;
	if (missing != nullptr) {
		rvl_log(RVL_LOG_WARNING,
		    "Column %s not found, skipping project %s.\n", missing,
		    p->name);
		return true;
	}
	rvldb_sb *sb = rvldb_sb_create();
	if (sb == nullptr) {
		rvl_log(RVL_LOG_ERROR, r.alloc_msg, p->name);
		*failed = true;
		return false;
	}
	rvldb_error e = {};
	bool ok;
	{
		// The read section covers only the filter. The bitmap is walked after it ends, and the row
		// functions open a section of their own for their reads.
		rvl_smr_read_section rs;
		ok = rvldb_u64_gt(sb, db, r.filter, 0, &e);
	}
	if (!ok) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed filtering timestamp for project %s reason: %s.\n",
		    p->name, e.message != nullptr ? e.message : "");
		rvldb_sb_destroy(sb);
		*failed = true;
		return false;
	}
	rvldb_sb_sort(sb);
	counts n;
	n.serialized = rvldb_sb_popcount(sb);
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	uint64_t row;
	while (rvldb_sb_iterator_next(&it, &row)) {
		// Cleared for each row, so that the error kept in `n.last` belongs to the row that failed
		// and not to an earlier one.
		e = {};
		int written = r.row(p, c, row, &e);
		if (written > 0) {
			n.repaired++;
		} else if (written == 0) {
			n.failed++;
			n.last = e;
		}
	}
	rvldb_sb_destroy(sb);
	int level = RVL_LOG_NOTICE;
	if (n.failed > 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Project %s migration fix last rvldb error: %s\n.", p->name,
		    n.last.message != nullptr ? n.last.message : "");
		level = RVL_LOG_WARNING;
	}
	// A project where every selected row was already filled logs no summary, which is what a
	// repeated run normally shows.
	if (n.repaired > 0 || n.failed > 0)
		rvl_log(level, r.summary, p->name, n.serialized, n.repaired,
		    n.failed);
	// The migration is stamped done only over rows on the disk.
	if (!rvldb_sync(db, 0, nullptr, nullptr, &e)) {
		rvl_log(RVL_LOG_ERROR, "Project %s failed syncing RVLDB: %s\n",
		    p->name, e.message != nullptr ? e.message : "");
		*failed = true;
		return false;
	}
	return true;
}

// A transacted row without "_tx" gets the identifier of the object the
// namespace holds for it. A row whose object is gone gets its own row
// number rather than a placeholder of 1, which would name object 1 to
// every later lookup of that row.
int
tx_row(const rvl_objstore_project_t *p, rvldb_column *tx, uint64_t row,
    rvldb_error *e)
{
	// A stored 0 and a failed read are treated alike: both count as missing and lead to a write.
	uint64_t v = 0;
	{
		rvl_smr_read_section rs;
		if (rvldb_column_u64_value(&v, nullptr, tx, {row}, e) && v != 0)
			return -1;
	}
	// Kept apart from `e`: failing to open the object is not a row failure, it only means the
	// fallback value is used.
	rvl_error_t oe = {};
	rvl_object_t *obj = rvl_object_open(
	    p->ns, row, RVL_OBJECT_FORMAT_ANY, 0, 0, &oe, &oe);
	// The row number doubles as the identifier to open and as the fallback. For row 57, a live
	// object with a non-zero identifier supplies the value; if it cannot be opened or is flagged
	// deleted, 57 is written. A non-zero row thus never gets 0, and the next run finds it filled.
	uint64_t value = row;
	if (obj != nullptr &&
	    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_DELETED) == 0 &&
	    obj->loc.id.value != 0)
		value = obj->loc.id.value;
	// An object flagged deleted was still opened, so the close depends on the pointer alone and
	// not on whether its identifier was used.
	if (obj != nullptr)
		rvl_object_close(obj, &oe);
	return rvldb_column_u64_put(tx, value, {row}, e) ? 1 : 0;
}

// A transacted row whose "_deleted" was never written reads false.
int
deleted_row(const rvl_objstore_project_t *, rvldb_column *deleted, uint64_t row,
    rvldb_error *e)
{
	rvldb_value v = {};
	// Tests that a boolean is present, not what it says: a row already holding true must keep it,
	// since the write below would turn it into false.
	bool set;
	{
		rvl_smr_read_section rs;
		set =
		    rvldb_column_value_get(&v, nullptr, deleted, {row}, 0, e) &&
		    v.type.type == RVLDB_TYPE_BOOL;
		rvldb_value_release(&v);
	}
	if (set)
		return -1;
	return rvldb_column_bitmap_put(deleted, false, {row}, e) ? 1 : 0;
}

const repair tx_repair = {"_tx", "timestamp",
    "[%s] Failed allocating bitmap.\n",
    "Project %s rvldb._tx's migration: (serialized,repaired,failed) "
    "(%zu,%zu,%zu)\n",
    tx_row};
// Filters on "_tx" rather than "timestamp", so a row whose "_tx" is still missing is not visited
// until the "_tx" repair has given it a value.
const repair deleted_repair = {"_deleted", "_tx",
    "%s: Failed allocating bitmap.\n",
    "Project %s rvldb._tx's migration:(serialized: %zu, repaired: %zu, failed: "
    "%zu)\n",
    deleted_row};

bool
tx_project(const rvl_objstore_project_t *p, void *cl)
{
	return repair_project(p, tx_repair, static_cast<bool *>(cl));
}

bool
deleted_project(const rvl_objstore_project_t *p, void *cl)
{
	return repair_project(p, deleted_repair, static_cast<bool *>(cl));
}

// The smallest non-zero receive time of the rows using each string of one
// dictionary column becomes that string's first-seen time.
bool
first_seen_column(const rvl_objstore_project_t *p, rvldb_column *c,
    rvldb_column *received, rvldb_sb *rows)
{
	rvl_log(RVL_LOG_INFO, "migration first seen for column: %s\n", c->name);
	uint64_t n = 0;
	rvldb_error e = {};
	if (!rvldb_column_key_count(&n, c, &e)) {
		rvl_log(RVL_LOG_ERROR,
		    "Could not extract column key count: %s\n",
		    e.message != nullptr ? e.message : "");
		return false;
	}
	// Indexed by string id, with 0 meaning no time seen yet, hence calloc. The extra slot makes id
	// n valid: 3 keys need slots 0 to 3.
	auto *slots = static_cast<uint64_t *>(calloc(n + 1, sizeof(uint64_t)));
	if (slots == nullptr) {
		rvl_log(RVL_LOG_ERROR, "memory allocation error\n");
		return false;
	}
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, rows);
	uint64_t row;
	while (rvldb_sb_iterator_next(&it, &row)) {
		uint64_t t = 0;
		// This value stands for "no string" and is tested again after the read.
		uint32_t id = 0xFFFFFFFFu;
		{
			rvl_smr_read_section rs;
			// Rows without a usable time or string are passed over silently. A time of 0 must be
			// skipped because 0 marks an empty slot. The `continue` leaves the block, which also
			// ends the read section.
			if (!rvldb_column_u64_value(
			        &t, nullptr, received, {row}, &e) ||
			    t == 0 ||
			    !rvldb_column_string_get_raw(
			        &id, nullptr, c, {row}, &e) ||
			    id == 0xFFFFFFFFu)
				continue;
		}
		// Guards the array against an id beyond the count taken earlier: with n = 3, id 3 fits and
		// id 4 is logged and skipped. The column can still succeed.
		if (id >= n + 1) {
			rvl_log(RVL_LOG_ERROR,
			    "Encounters string id larger than dict count: "
			    "%u >= %lu on column %s/%s.\n",
			    id, (unsigned long)(n + 1), p->name, c->name);
			continue;
		}
		// Keeps the minimum whatever the row order: times 50, 20, 70 for one id leave 50, then 20,
		// then 20.
		if (slots[id] == 0 || t < slots[id])
			slots[id] = t;
	}
	bool ok = true;
	// Slot 0 may have been filled above but is never written back. The loop stops at the first
	// failure, leaving lower ids already set; a rerun computes the times from the rows again.
	for (uint64_t id = 1; id <= n && ok; id++) {
		if (slots[id] != 0 &&
		    !rvldb_column_string_set_first_seen(
		        c, (uint32_t)id, slots[id], &e)) {
			rvl_log(RVL_LOG_ERROR,
			    "Error setting first seen timestamp: %s\n",
			    e.message != nullptr ? e.message : "");
			ok = false;
		}
	}
	free(slots);
	return ok;
}

bool
first_seen_project(const rvl_objstore_project_t *p, void *cl)
{
	auto *failed = static_cast<bool *>(cl);
	*failed = true;
	rvldb *db = rvl_object_project_rvldb(p->project);
	if (db == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Project %s's rvldb not found.\n", p->name);
		return false;
	}
	uint32_t columns = rvldb_column_count(db);
	// Tested before "timestamp.received" is looked up, since a database with no columns has
	// nothing to fill and would otherwise fail for lacking that one.
	if (columns == 0) {
		*failed = false;
		return true;
	}
	rvldb_column *received = rvldb_column_get(db, "timestamp.received");
	if (received == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Project %s's timestamp.received column not found.\n",
		    p->name);
		return false;
	}
	// The receive times are read as 64-bit integers for every row, so the type is settled once
	// here.
	if (rvldb_column_type_get(received) != RVLDB_COLUMN_T_U64) {
		rvl_log(RVL_LOG_ERROR,
		    "Project %s's timestamp.received column has wrong type.\n",
		    p->name);
		return false;
	}
	// One selection serves all the columns; `first_seen_column` starts a new iterator over it each
	// time. It is chosen by "timestamp", while the times themselves come from
	// "timestamp.received".
	rvldb_sb *rows = rvldb_sb_create();
	if (rows == nullptr) {
		rvl_log(RVL_LOG_ERROR, "memory allocation error\n");
		return false;
	}
	rvldb_error e = {};
	bool ok;
	{
		rvl_smr_read_section rs;
		ok = rvldb_u64_gt(rows, db, "timestamp", 0, &e);
	}
	if (!ok) {
		rvl_log(RVL_LOG_ERROR, "Failed to filter timestamp: %s.\n",
		    e.message != nullptr ? e.message : "");
		rvldb_sb_destroy(rows);
		return false;
	}
	rvldb_sb_sort(rows);
	// The first column that fails ends the loop, and the sync below is then skipped. Virtual
	// columns and those that are not dictionaries pass without effect.
	for (uint32_t i = 0; ok && i < columns; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c == nullptr) {
			rvl_log(RVL_LOG_ERROR, "error fetching column\n");
			ok = false;
		} else if (rvldb_column_type_get(c) ==
		        RVLDB_COLUMN_T_DICTIONARY &&
		    !c->virtual_ && !first_seen_column(p, c, received, rows)) {
			rvl_log(RVL_LOG_ERROR, "error migrating column\n");
			ok = false;
		}
	}
	rvldb_sb_destroy(rows);
	// Stamped done only over times on the disk.
	if (ok && !rvldb_sync(db, 0, nullptr, nullptr, &e)) {
		rvl_log(RVL_LOG_ERROR, "Project %s failed syncing RVLDB: %s\n",
		    p->name, e.message != nullptr ? e.message : "");
		ok = false;
	}
	*failed = !ok;
	return ok;
}

// "_objects" and "_objects/_orphans" under every directory of ns.
bool
mkdir_objects(rvl_ns_t *ns, const char *which)
{
	for (uint32_t i = 0; i < ns->backends.length; i++) {
		auto *b =
		    static_cast<rvl_ns_backend_t *>(ns->backends.value[i]);
		char path[4096];
		// Holds back 32 bytes for the suffix appended below: "/_objects/_orphans" takes 18
		// characters and a terminator. `n` is the path's length, so `path + n` is where the suffix
		// goes.
		int n = rvl_ns_path(path, sizeof path - 32, ns, b->storage);
		if (n < 0) {
			rvl_log(RVL_LOG_WARNING,
			    "Failed to create %s/%s/%s: %s\n", which,
			    "_objects", "_orphans", rvl_strerror(ENAMETOOLONG));
			return false;
		}
		// The parent comes first because mkdir makes a single level. Each suffix is copied to the
		// same offset and replaces the previous one.
		for (const char *leaf : {"/_objects", "/_objects/_orphans"}) {
			strcpy(path + n, leaf);
			// An existing directory is accepted, so a run that stopped halfway can be repeated.
			if (mkdir(path, 0700) != 0 && errno != EEXIST) {
				rvl_log(RVL_LOG_WARNING,
				    "Failed to create %s/%s/%s: %s\n", which,
				    "_objects", "_orphans",
				    rvl_strerror(errno));
				return false;
			}
		}
	}
	return true;
}

bool
orphans_project(const rvl_objstore_project_t *p, void *cl)
{
	auto *failed = static_cast<bool *>(cl);
	const rvl_objstore_tenancy_ops_t *t = rvl_objstore_tenancy();
	rvl_error_t e = {};
	rvl_ns_t *symbols = t->symbols_ns_open != nullptr
	    ? t->symbols_ns_open(p->ns, &e)
	    : nullptr;
	if (symbols == nullptr) {
		// The opener is optional. Without it nothing has filled in `e`, so a reason is set for the
		// log line below.
		if (t->symbols_ns_open == nullptr)
			rvl_error_set(&e, "no symbol store", ENOSYS);
		RVL_NS_LOG(RVL_LOG_WARNING, p->ns, "Failed to open symdb: %s\n",
		    rvl_error_message(&e));
		*failed = true;
		return false;
	}
	if (!mkdir_objects(p->ns, ".") || !mkdir_objects(symbols, "symbols")) {
		*failed = true;
		return false;
	}
	return true;
}

rvl_migration_status_t
each_project(bool (*fn)(const rvl_objstore_project_t *, void *))
{
	// The status comes from this flag, which the callbacks receive as `cl`, and not from the walk
	// itself. With no projects to visit the migration succeeds.
	bool failed = false;
	rvl_objstore_tenancy()->project_foreach(fn, &failed);
	return failed ? RVL_MIGRATION_FAILED : RVL_MIGRATION_SUCCEEDED;
}

} // namespace

rvl_migration_status_t
rvl_migration_tx_retropopulate(void)
{
	return each_project(tx_project);
}

rvl_migration_status_t
rvl_migration_deleted_retropopulate(void)
{
	return each_project(deleted_project);
}

rvl_migration_status_t
rvl_migration_populate_first_seen(void)
{
	return each_project(first_seen_project);
}

rvl_migration_status_t
rvl_migration_mkdir_orphaned(void)
{
	return each_project(orphans_project);
}
