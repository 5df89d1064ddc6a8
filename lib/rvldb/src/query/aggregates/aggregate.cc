// The fold stage and the registry dispatchers.
#include <vector>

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

// Folds read their columns in row order (each row's group as the grouping
// left it) rather than through each group's rows when the groups they are
// for hold at least a quarter of the rows: a scan reads every row, but in
// order, where the groups' rows are gathers. `wanted` gets the groups (left
// empty when every group is wanted).
bool
scan_decide(
    rvldb_qvm *qvm, qvm_aggregate_phase phase, std::vector<uint8_t> *wanted)
{
	const auto &part = qvm->results.partition;
	if (part.of_row == nullptr ||
	    part.of_row_n != rvldb_sb_popcount(qvm->results.filter.rows) ||
	    part.of_row_n == 0)
		return false;
	if (phase == QVM_AGGREGATE_PHASE_PRE_SORT)
		return true;
	rvldb_iterator *page = qvm_page_iterator(qvm, true);
	if (page == nullptr)
		return false;
	try {
		wanted->assign(part.groups.n_entries, 0);
	} catch (...) {
		rvldb_iterator_destroy(page);
		return false;
	}
	uint64_t gi, rows = 0, groups = 0;
	while (page->iface->next(page, &gi))
		if (qvm_group *g = qvm_group_at(qvm, gi)) {
			if (!(*wanted)[gi])
				groups++;
			(*wanted)[gi] = 1;
			rows += g->rows.n_entries;
		}
	rvldb_iterator_destroy(page);
	if (groups == part.groups.n_entries)
		wanted->clear();
	return rows >= part.of_row_n / 4;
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
	std::vector<uint8_t> wanted;
	bool scan = false, decided = false;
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
		if (!decided) {
			scan = scan_decide(qvm, phase, &wanted);
			decided = true;
		}
		qvm->results.partition.scan = scan;
		qvm->results.partition.scan_groups =
		    wanted.empty() ? nullptr : wanted.data();
		bool ok = ops.aggregate == nullptr ||
		    ops.aggregate(i, qvm, qvm->db, column,
		        qvm->aggregate.modifier[i].value,
		        qvm->aggregate.modifier[i].length, groups, error);
		qvm->results.partition.scan = false;
		qvm->results.partition.scan_groups = nullptr;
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
