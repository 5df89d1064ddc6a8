// The set stage (assignments to every matched row, with optimistic conflict
// detection through row sequences) and the merge stage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qvm_internal.h"

namespace {

// Columns are written in order and the first failure returns at once, so the columns before it
// keep their new values for this row.
bool
apply(rvldb_qvm *qvm, const rvldb_qvm_column_actions *actions, rvldb_id row,
    rvldb_error *error)
{
	for (uint64_t i = 0; i < actions->n_columns; i++) {
		rvldb_column *c =
		    rvldb_column_get(qvm->db, actions->columns[i].name);
		if (c == nullptr)
			return rvldb_error_set(error, "unknown column", 0);
		const char *v = actions->columns[i].value;
		// A null value clears the column; an empty text is still stored as a value.
		bool ok = v != nullptr
		    ? rvldb_column_string_put(c, v, row, error)
		    : rvldb_column_clear(c, row, error);
		if (!ok)
			return false;
	}
	return true;
}

} // namespace

bool
qvm_execute_set(rvldb_qvm *qvm, rvldb_error *error)
{
	const rvldb_qvm_column_actions &requested = qvm->set.actions;
	if (requested.n_columns == 0)
		return true;
	rvldb_qvm_column_actions scratch = {};
	// One entry more than requested, so with 3 assignments the callback is handed room for 4.
	scratch.capacity = requested.n_columns + 1;
	scratch.columns = static_cast<rvldb_qvm_column_set *>(
	    calloc(scratch.capacity, sizeof(rvldb_qvm_column_set)));
	if (scratch.columns == nullptr)
		return rvldb_error_set(error, "allocation failure", 12);
	rvldb_column *last_modified =
	    rvldb_column_get(qvm->db, "last_modified");
	bool with_seq = qvm->seq.value != 0;
	if (with_seq) {
		// A bitmap left from an earlier run is refused, so its conflicts cannot mix with those of
		// this one.
		if (qvm->seq.conflicts != nullptr) {
			free(scratch.columns);
			return rvldb_error_set(error,
			    "logic error: conflicts bitmap already "
			    "instantiated",
			    0);
		}
		qvm->seq.conflicts = rvldb_sb_create();
		if (qvm->seq.conflicts == nullptr) {
			free(scratch.columns);
			return rvldb_error_set(error, "allocation failure", 12);
		}
		rvldb_sb_begin(qvm->seq.conflicts, RVLDB_SB_C_INITIAL);
	}
	rvldb_sb *rows = qvm->results.filter.rows;
	if (rows != nullptr)
		rvldb_sb_sort(rows);
	rvldb_iterator *it =
	    rows != nullptr ? rvldb_iterator_sb_create(rows) : nullptr;
	if (rows != nullptr && it == nullptr) {
		free(scratch.columns);
		return rvldb_error_set(error, "allocation failure", 12);
	}
	// One sequence is taken for the whole run, so the rows it updates all carry the same number.
	uint64_t seq = rvldb_global_seq_alloc();
	char now[32];
	snprintf(now, sizeof(now), "%ld", static_cast<long>(time(nullptr)));
	bool ok = true;
	uint64_t r;
	while (ok && it != nullptr && it->iface->next(it, &r)) {
		rvldb_id row = {r};
		if (with_seq) {
			uint64_t current = rvldb_row_seq_get(qvm->db, row);
			// With a condition of 10, a row at 12 is a conflict, while a row at 8 is claimed by
			// exchanging 8 for the new sequence. If another writer changes the row between the
			// read and the exchange, the exchange fails and that is a conflict too. Conflicts are
			// recorded and skipped without failing the stage.
			if (current > qvm->seq.value ||
			    !rvldb_row_seq_cmpxchg(
			        qvm->db, row, current, seq)) {
				if (!rvldb_sb_set_range(qvm->seq.conflicts, r,
				        r + 1, nullptr)) {
					ok = rvldb_error_set(error,
					    "conflict bitmap allocation failed",
					    0);
					break;
				}
				continue;
			}
		}
		if (with_seq && rvldb_sb_test(qvm->seq.conflicts, r))
			continue;
		// Without a sequence condition no exchange has stamped the row, so it is done here.
		rvldb_row_seq_set(qvm->db, row, seq);
		const rvldb_qvm_column_actions *actions = &requested;
		if (qvm->set.cb != nullptr) {
			// The callback may have edited the scratch list for the previous row, so the count and
			// entries are restored from the request each time.
			scratch.n_columns = requested.n_columns;
			memcpy(scratch.columns, requested.columns,
			    sizeof(rvldb_qvm_column_set) * requested.n_columns);
			qvm->set.cb(&scratch, &requested, qvm->db, row);
			actions = &scratch;
		}
		ok = apply(qvm, actions, row, error);
		if (last_modified != nullptr)
			rvldb_column_string_put(
			    last_modified, now, row, nullptr);
	}
	if (with_seq)
		rvldb_sb_end(qvm->seq.conflicts);
	rvldb_iterator_destroy(it);
	free(scratch.columns);
	return ok;
}

bool
qvm_execute_merge(rvldb_qvm *qvm, rvldb_error *error)
{
	if (qvm->merge.n_fingerprints == 0)
		return true;
	rvldb_column *c = rvldb_column_get(qvm->db, "fingerprint");
	if (c == nullptr)
		return rvldb_error_set(
		    error, "fingerprint column does not exist", 0);
	rvldb_merge_request request = {qvm->merge.n_fingerprints,
	    qvm->merge.fingerprints, qvm->merge.merge, {}};
	if (!rvldb_column_string_merge(c, &request, error))
		return false;
	// The request is local to this call, so the machine keeps its own copy of the name, replacing
	// that of an earlier merge.
	free(qvm->merge.group_name);
	qvm->merge.group_name = strdup(request.group_name);
	return true;
}
