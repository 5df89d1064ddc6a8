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
#include "log.h"
#include "migration.h"
#include "ns.h"
#include "object.h"
#include "object_impl.h"
#include "object_writer.h"
#include "objstore_tenancy.h"

namespace {

// The timestamped rows of a project (sorted), or null after logging.
rvldb_sb *
timestamped_rows(rvldb *db, const char *column, const char *alloc_msg, const char *name,
    bool *filter_failed)
{
	*filter_failed = false;
	rvldb_sb *sb = rvldb_sb_create();
	if (sb == nullptr) {
		// alloc_msg is used as the format, so it must hold exactly one %s for the project name.
		rvl_log(RVL_LOG_ERROR, alloc_msg, name);
		return nullptr;
	}
	rvldb_error e = {};
	rvl_smr_read_section rs;
	// Strictly greater than 0, so rows whose column was never filled are left out.
	if (!rvldb_u64_gt(sb, db, column, 0, &e)) {
		rvl_log(RVL_LOG_ERROR, "Failed filtering timestamp for project %s reason: %s.\n",
		    name, e.message != nullptr ? e.message : "");
		rvldb_sb_destroy(sb);
		*filter_failed = true;
		return nullptr;
	}
	rvldb_sb_sort(sb);
	return sb;
}

// serialized counts the selected rows, repaired the values written and failed the writes refused.
// Rows that already had a value appear only in the first: 10 rows with 7 already filled, 2 written
// and 1 refused give (10,2,1). last holds the most recent error only.
struct counts {
	size_t serialized = 0, repaired = 0, failed = 0;
	rvldb_error last = {};
};

// Logs the totals of one project and syncs its database. summary is a format that must take the
// name as %s and then three %zu in the order serialized, repaired, failed. A project where nothing
// was repaired or refused logs no summary but is still synced, and a failed sync is only logged.
void
finish(const rvl_objstore_project_t *p, rvldb *db, const counts &c, const char *summary)
{
	int level = RVL_LOG_NOTICE;
	if (c.failed > 0) {
		rvl_log(RVL_LOG_ERROR, "Project %s migration fix last rvldb error: %s\n.",
		    p->name, c.last.message != nullptr ? c.last.message : "");
		level = RVL_LOG_WARNING;
	}
	if (c.repaired > 0 || c.failed > 0)
		rvl_log(level, summary, p->name, c.serialized, c.repaired, c.failed);
	rvldb_error e = {};
	if (!rvldb_sync(db, 0, nullptr, nullptr, &e))
		rvl_log(RVL_LOG_WARNING, "Project %s failed syncing RVLDB.\n", p->name);
}

// Transacted rows without "_tx" get the identifier of the object the
// namespace holds for them. A row whose object is gone gets its own row
// number rather than a placeholder of 1, which would name object 1 to
// every later lookup of that row.
bool
tx_project(const rvl_objstore_project_t *p, void *cl)
{
	auto *failed = static_cast<bool *>(cl);
	rvl_log(RVL_LOG_NOTICE, "Migrating %s/%s.\n", p->universe, p->name);
	rvldb *db = rvl_object_project_rvldb(p->project);
	if (db == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Project %s's rvldb not found.\n", p->name);
		*failed = true;
		return false;
	}
	rvldb_column *tx = rvldb_column_get(db, "_tx");
	if (tx == nullptr) {
		// A project without the column has nothing to fill, so it counts as handled and *failed is
		// left alone.
		rvl_log(RVL_LOG_WARNING, "Column %s not found, skipping project %s.\n", "_tx",
		    p->name);
		return true;
	}
	bool filter_failed;
	rvldb_sb *sb = timestamped_rows(db, "timestamp", "[%s] Failed allocating bitmap.\n",
	    p->name, &filter_failed);
	if (sb == nullptr) {
		*failed = true;
		return false;
	}
	// Failed row writes are tallied here and reported by finish; they do not set *failed, which
	// stands for a project that could not be processed at all.
	counts c;
	c.serialized = rvldb_sb_popcount(sb);
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	uint64_t row;
	while (rvldb_sb_iterator_next(&it, &row)) {
		uint64_t v = 0;
		rvldb_error e = {};
		{
			// The read section covers only the lookup and ends with this block, also through the
			// continue, so the object open and the write below run outside it.
			rvl_smr_read_section rs;
			// A non-zero value is left as it is, so a second run touches only rows that are still
			// empty.
			if (rvldb_column_u64_value(&v, nullptr, tx, {row}, &e) && v != 0)
				continue;
		}
		rvl_error_t oe = {};
		rvl_object_t *obj = rvl_object_open(p->ns, row, RVL_OBJECT_FORMAT_ANY, 0,
		    RVL_OBJECT_F_CACHE_ONLY, nullptr, &oe);
		// The row number is the fallback. For row 57, an object with id 900 gives 900; no object,
		// a deleted one or one with id 0 gives 57.
		uint64_t value = row;
		if (obj != nullptr &&
		    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) & RVL_OBJECT_F_DELETED) == 0 &&
		    obj->loc.id.value != 0)
			value = obj->loc.id.value;
		if (rvldb_column_u64_put(tx, value, {row}, &e)) {
			c.repaired++;
		} else {
			c.failed++;
			c.last = e;
		}
	}
	rvldb_sb_destroy(sb);
	finish(p, db, c, "Project %s rvldb._tx's migration: (serialized,repaired,failed) "
	    "(%zu,%zu,%zu)\n");
	return true;
}

// Transacted rows whose "_deleted" was never written read false.
bool
deleted_project(const rvl_objstore_project_t *p, void *cl)
{
	auto *failed = static_cast<bool *>(cl);
	rvl_log(RVL_LOG_NOTICE, "Migrating %s/%s.\n", p->universe, p->name);
	rvldb *db = rvl_object_project_rvldb(p->project);
	if (db == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Project %s's rvldb not found.\n", p->name);
		*failed = true;
		return false;
	}
	rvldb_column *deleted = rvldb_column_get(db, "_deleted");
	// Both columns are needed: "_tx" selects the rows and "_deleted" receives the value. The log
	// names "_deleted" when both are missing.
	if (deleted == nullptr || rvldb_column_get(db, "_tx") == nullptr) {
		rvl_log(RVL_LOG_WARNING, "Column %s not found, skipping project %s.\n",
		    deleted == nullptr ? "_deleted" : "_tx", p->name);
		return true;
	}
	bool filter_failed;
	// Selects by "_tx" above 0, so a row whose "_tx" is still empty is not visited. Such rows have
	// to go through tx_project first.
	rvldb_sb *sb = timestamped_rows(db, "_tx", "%s: Failed allocating bitmap.\n", p->name,
	    &filter_failed);
	if (sb == nullptr) {
		*failed = true;
		return false;
	}
	counts c;
	c.serialized = rvldb_sb_popcount(sb);
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	uint64_t row;
	while (rvldb_sb_iterator_next(&it, &row)) {
		// Zeroed because it is released below even when the lookup fails.
		rvldb_value v = {};
		rvldb_error e = {};
		bool set;
		{
			rvl_smr_read_section rs;
			// Only a stored boolean counts as written; a failed lookup or another type leads to
			// the write below. The type is read before the release, and only set leaves the block.
			set = rvldb_column_value_get(&v, nullptr, deleted, {row}, 0, &e) &&
			    v.type.type == RVLDB_TYPE_BOOL;
			rvldb_value_release(&v);
		}
		if (set)
			continue;
		if (rvldb_column_bitmap_put(deleted, false, {row}, &e)) {
			c.repaired++;
		} else {
			c.failed++;
			c.last = e;
		}
	}
	rvldb_sb_destroy(sb);
	finish(p, db, c, "Project %s rvldb._tx's migration:(serialized: %zu, repaired: %zu, "
	    "failed: %zu)\n");
	return true;
}

// The smallest non-zero receive time of the rows using each string of one
// dictionary column becomes that string's first-seen time.
bool
first_seen_column(const rvl_objstore_project_t *p, rvldb_column *c, rvldb_column *received,
    rvldb_sb *rows)
{
	rvl_log(RVL_LOG_INFO, "migration first seen for column: %s\n", c->name);
	uint64_t n = 0;
	rvldb_error e = {};
	if (!rvldb_column_key_count(&n, c, &e)) {
		rvl_log(RVL_LOG_ERROR, "Could not extract column key count: %s\n",
		    e.message != nullptr ? e.message : "");
		return false;
	}
	// One slot per string id, with ids running from 1 to n, hence n + 1. Zero means that no time
	// has been seen yet.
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
		// Preset to the value that the check below treats as "no string", so such rows are
		// skipped.
		uint32_t id = 0xFFFFFFFFu;
		{
			rvl_smr_read_section rs;
			// A receive time of 0 has to be skipped, since 0 marks an empty slot and would
			// otherwise win as the smallest.
			if (!rvldb_column_u64_value(&t, nullptr, received, {row}, &e) || t == 0 ||
			    !rvldb_column_string_get_raw(&id, nullptr, c, {row}, &e) ||
			    id == 0xFFFFFFFFu)
				continue;
		}
		// Keeps an id above the key count from indexing past the array. The row is logged and
		// passed over, and the column goes on.
		if (id >= n + 1) {
			rvl_log(RVL_LOG_ERROR, "Encounters string id larger than dict count: "
			    "%u >= %lu on column %s/%s.\n", id, (unsigned long)(n + 1), p->name,
			    c->name);
			continue;
		}
		// Keeps the minimum. Rows with times 50, 30 and 0 that use string 3 set slot 3 to 50, then
		// to 30, and the last one never gets here.
		if (slots[id] == 0 || t < slots[id])
			slots[id] = t;
	}
	bool ok = true;
	// Strings that no row used keep their stored time. The first refused write ends the loop, and
	// the times set before it remain.
	for (uint64_t id = 1; id <= n && ok; id++) {
		if (slots[id] != 0 && !rvldb_column_string_set_first_seen(c, (uint32_t)id, slots[id],
		    &e)) {
			rvl_log(RVL_LOG_ERROR, "Error setting first seen timestamp: %s\n",
			    e.message != nullptr ? e.message : "");
			ok = false;
		}
	}
	// Flushes the whole system's file buffers, once for each column, also after a failed write.
	sync();
	free(slots);
	return ok;
}

bool
first_seen_project(const rvl_objstore_project_t *p, void *cl)
{
	// Failure is assumed from the start, so each early return false already reports it; only the
	// two successful exits clear it.
	auto *failed = static_cast<bool *>(cl);
	*failed = true;
	rvldb *db = rvl_object_project_rvldb(p->project);
	if (db == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Project %s's rvldb not found.\n", p->name);
		return false;
	}
	uint32_t columns = rvldb_column_count(db);
	if (columns == 0) {
		*failed = false;
		return true;
	}
	rvldb_column *received = rvldb_column_get(db, "timestamp.received");
	if (received == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Project %s's timestamp.received column not found.\n",
		    p->name);
		return false;
	}
	// first_seen_column reads this column with the u64 accessor, so any other type is refused
	// before a row is read.
	if (rvldb_column_type_get(received) != RVLDB_COLUMN_T_U64) {
		rvl_log(RVL_LOG_ERROR, "Project %s's timestamp.received column has wrong type.\n",
		    p->name);
		return false;
	}
	// One row set serves all columns; first_seen_column starts a new iterator over it each time
	// and does not change it.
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
	// Only stored dictionary columns are processed; virtual ones are passed over. The first error
	// stops the loop, leaving later columns untouched.
	for (uint32_t i = 0; ok && i < columns; i++) {
		rvldb_column *c = rvldb_column_at_index(db, i);
		if (c == nullptr) {
			rvl_log(RVL_LOG_ERROR, "error fetching column\n");
			ok = false;
		} else if (rvldb_column_type_get(c) == RVLDB_COLUMN_T_DICTIONARY && !c->virtual_ &&
		    !first_seen_column(p, c, received, rows)) {
			rvl_log(RVL_LOG_ERROR, "error migrating column\n");
			ok = false;
		}
	}
	rvldb_sb_destroy(rows);
	*failed = !ok;
	return ok;
}

// "_objects" and "_objects/_orphans" under every directory of ns.
bool
mkdir_objects(rvl_ns_t *ns, const char *which)
{
	for (uint32_t i = 0; i < ns->backends.length; i++) {
		auto *b = static_cast<rvl_ns_backend_t *>(ns->backends.value[i]);
		char path[4096];
		// Holding back 32 bytes leaves room for the longest suffix: "/_objects/_orphans" is 18
		// characters, 19 with its NUL.
		int n = rvl_ns_path(path, sizeof path - 32, ns, b->storage);
		if (n < 0) {
			rvl_log(RVL_LOG_WARNING, "Failed to create %s/%s/%s: %s\n", which, "_objects",
			    "_orphans", rvl_strerror(ENAMETOOLONG));
			return false;
		}
		// The parent comes first, because mkdir creates a single level. Each suffix is written at
		// offset n and so replaces the previous one.
		for (const char *leaf : {"/_objects", "/_objects/_orphans"}) {
			strcpy(path + n, leaf);
			// An existing directory is accepted, so the migration can be run again after stopping
			// partway.
			if (mkdir(path, 0700) != 0 && errno != EEXIST) {
				rvl_log(RVL_LOG_WARNING, "Failed to create %s/%s/%s: %s\n", which,
				    "_objects", "_orphans", rvl_strerror(errno));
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
	// The tenancy layer may offer no symbol store. That case gets an ENOSYS error of its own
	// below, so the log line always has a reason to show.
	rvl_ns_t *symbols = t->symbols_ns_open != nullptr ? t->symbols_ns_open(p->ns, &e) :
	    nullptr;
	if (symbols == nullptr) {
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

// Hands fn the address of one flag shared by all projects. The status comes from that flag and not
// from what fn returns.
rvl_migration_status_t
each_project(bool (*fn)(const rvl_objstore_project_t *, void *))
{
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

// Needs "_tx" to be filled, so rvl_migration_tx_retropopulate should have run before it; rows
// without "_tx" are passed over without an error.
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
