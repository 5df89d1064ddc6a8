// The fold stage and the registry dispatchers.
#include "fold.h"

namespace {

bool
referenced(const rvldb_qvm *qvm, uint32_t index)
{
	for (uint32_t t = 0; t < qvm->sort.top; t++)
		if (qvm->sort.aggregate[t].key == RVLDB_SORT_AGG_KEY_VAL &&
		    qvm->sort.aggregate[t].agg_idx == index)
			return true;
	return false;
}

} // namespace

bool
fold_print_value(rvldb_cbuf **out, const rvldb_value *v)
{
	if (v->type.type == RVLDB_TYPE_STRING)
		return rvldb_cbuf_json_stored(out, v->value.string);
	return rvldb_cbuf_print_value(out, v) >= 0;
}

bool
qvm_execute_aggregate(
    rvldb_qvm *qvm, qvm_aggregate_phase phase, rvldb_error *error)
{
	for (uint32_t i = 0; i < qvm->aggregate.top; i++) {
		bool ref = qvm->sort.top > 0 && referenced(qvm, i);
		if ((phase == QVM_AGGREGATE_PHASE_PRE_SORT) != ref)
			continue;
		rvldb_column *column =
		    rvldb_column_get(qvm->db, qvm->aggregate.column[i]);
		if (column == nullptr)
			continue;
		rvldb_iterator *groups = phase == QVM_AGGREGATE_PHASE_PRE_SORT
		    ? rvldb_iterator_range_create(
		          0, qvm->results.partition.groups.n_entries, 1)
		    : qvm_page_iterator(qvm, true);
		if (groups == nullptr)
			continue;
		const qvm_aggregate_ops &ops = aggregates[qvm->aggregate.op[i]];
		uint64_t start = qvm_now(qvm);
		bool ok = ops.aggregate == nullptr ||
		    ops.aggregate(i, qvm, qvm->db, column,
		        qvm->aggregate.modifier[i].value,
		        qvm->aggregate.modifier[i].length, groups, error);
		qvm->stats.aggregate.times[i] = qvm_now(qvm) - start;
		rvldb_iterator_destroy(groups);
		// A fold that cannot compute its result fails the query rather than
		// reporting success with empty results.
		if (!ok)
			return false;
	}
	return true;
}

bool
qvm_aggregate_sort_value(rvldb_value *out, rvldb_query_pr kind,
    const rvldb_sort_expr *expr, void *slot, rvldb_error *error)
{
	if (kind >= RVLDB_QUERY_P_MARKER ||
	    aggregates[kind].sort_value == nullptr)
		return false;
	return aggregates[kind].sort_value(out, expr, slot, error);
}

void
qvm_aggregate_deinit(rvldb_query_pr kind, void *slot)
{
	if (kind < RVLDB_QUERY_P_MARKER && aggregates[kind].deinit != nullptr)
		aggregates[kind].deinit(slot);
}
