// Declarations shared by the query machine's stages, folds and printers.
#pragma once

#include <ctime>

#include "../internal.h"
#include "rvldb/qvm.h"
#include "rvldb/slab.h"

bool qvm_execute_filter(rvldb_qvm *qvm, rvldb_error *error);
bool qvm_execute_group_by(rvldb_qvm *qvm, rvldb_error *error);
bool qvm_execute_sort(rvldb_qvm *qvm, rvldb_error *error);
bool qvm_execute_aggregate(
    rvldb_qvm *qvm, qvm_aggregate_phase phase, rvldb_error *error);
bool qvm_execute_set(rvldb_qvm *qvm, rvldb_error *error);
bool qvm_execute_merge(rvldb_qvm *qvm, rvldb_error *error);

// Runs the filter operators on `sb` (their times add to the statistics).
bool qvm_run_filters(rvldb_qvm *qvm, rvldb_sb *sb, rvldb_error *error);

// A page of rows sorted by one number, newest values first, from windows of
// rows taken from the end until the page bounds of the sort column show
// that no row left could enter the page: `done` when it ran (the filter and
// sort stages are then complete but for the rows left, `results.window`).
bool qvm_window_top_rows(rvldb_qvm *qvm, bool *done, rvldb_error *error);
// Filters the rows a windowed run left, completing the matched rows.
bool qvm_window_finish(rvldb_qvm *qvm, rvldb_error *error);
// One past the last row a windowed run left unfiltered (0 when none).
uint64_t qvm_window_pending(const rvldb_qvm *qvm);
// Whether a windowed run ordered the page (the sort stage has nothing to do).
bool qvm_window_ordered(const rvldb_qvm *qvm);
// Before the machine runs again: the matched rows completed, the page to
// order anew. The window's copies of the operands stay with the machine.
bool qvm_window_rerun(rvldb_qvm *qvm, rvldb_error *error);
void qvm_window_destroy(rvldb_qvm *qvm);

// The page of results: over the permutation when there are sort terms,
// otherwise over the matched rows (rows) or the group indexes (groups).
rvldb_iterator *qvm_page_iterator(rvldb_qvm *qvm, bool groups);

// Typed values: hashing, equality and ordering.
uint64_t qvm_value_hash(const rvldb_value *v);
bool qvm_value_equal(const rvldb_value *a, const rvldb_value *b);
int qvm_value_compare(const rvldb_value *a, const rvldb_value *b);
// A copy that owns its memory (texts and 128-bit values).
bool qvm_value_copy(rvldb_value *out, const rvldb_value *in);

// Fold registry.
typedef bool rvldb_qvm_aggregate_fn_t(uint32_t index, rvldb_qvm *qvm, rvldb *db,
    rvldb_column *column, const rvldb_qvm_modifier *modifiers,
    uint32_t n_modifiers, rvldb_iterator *groups, rvldb_error *error);
typedef bool rvldb_qvm_asprint_fn_t(
    rvldb_cbuf **out, void *slot, rvldb_qvm_pp *pp, rvldb_error *error);
typedef bool rvldb_qvm_sort_value_fn_t(rvldb_value *out,
    const rvldb_sort_expr *expr, void *slot, rvldb_error *error);
typedef void rvldb_qvm_deinit_fn_t(void *slot);

struct qvm_aggregate_ops {
	const char *label;
	rvldb_qvm_aggregate_fn_t *aggregate;
	rvldb_qvm_asprint_fn_t *asprint;
	rvldb_qvm_sort_value_fn_t *sort_value;
	rvldb_qvm_deinit_fn_t *deinit;
};

extern const qvm_aggregate_ops aggregates[RVLDB_QUERY_P_MARKER + 1];

bool qvm_aggregate_sort_value(rvldb_value *out, rvldb_query_pr kind,
    const rvldb_sort_expr *expr, void *slot, rvldb_error *error);
void qvm_aggregate_deinit(rvldb_query_pr kind, void *slot);

// A block for a large array of one execution (the groups' rows). Blocks of
// megabytes are mapped on huge pages where the system has them: fresh
// memory costs a page fault per page first written, and a grouping of
// millions of rows would spend most of its time there. `mapped` is what
// qvm_block_free needs back.
void *qvm_block_alloc(size_t size, size_t *mapped);
void qvm_block_free(void *p, size_t mapped);

// Places the groups' rows (in row order) where the grouping left only
// their counts: those of the groups `wanted` marks (null: every group).
// The folds that read a group's rows call it first.
bool qvm_groups_place(
    rvldb_qvm *qvm, const uint8_t *wanted, rvldb_error *error);

// A group's slot for a fold, growing the slot table when needed.
bool qvm_group_slot_set(qvm_group *g, uint32_t index, void *value);
inline void *
qvm_group_slot(const qvm_group *g, uint32_t index)
{
	return rvldb_lut_get(&g->lut, index);
}
inline qvm_group *
qvm_group_at(rvldb_qvm *qvm, uint64_t i)
{
	return i < qvm->results.partition.groups.n_entries
	    ? qvm->results.partition.groups.values[i]
	    : nullptr;
}

// Whether the machine's time budget is spent; when it is, the error says so.
bool qvm_budget_spent(const rvldb_qvm *qvm, rvldb_error *error);

struct qvm_units_run;

// Whether a step running on several units is to stop: the budget is spent
// (read under the run's lock when the clock is injected), or another unit
// failed. When it is, the error says so.
bool qvm_units_spent(qvm_units_run *run, rvldb_error *error);

// Looks at the budget once per 4096 units of work (rows, or groups and
// their rows), so that long loops stop soon after the budget is spent
// without reading the clock at every step. On a unit of a step run on
// several (`run` set), it also stops once another unit has failed.
struct qvm_budget_meter {
	static constexpr uint64_t kInterval = 4096;
	uint64_t work = 0;
	qvm_units_run *run = nullptr;

	bool
	spent(const rvldb_qvm *qvm, uint64_t units, rvldb_error *error)
	{
		work += units;
		if (work < kInterval)
			return false;
		work = 0;
		return run != nullptr ? qvm_units_spent(run, error)
		                      : qvm_budget_spent(qvm, error);
	}
};

// A step over the ranges of the matched rows: fn(range, meter, error) for
// each range in [0, n), each on its own thread (the first on the calling
// one), every range's meter watching the budget and the other ranges. False
// with the first failure's error; the other ranges then stop at their
// next look at the meter.
typedef bool qvm_range_fn(
    void *closure, uint32_t range, qvm_budget_meter *meter, rvldb_error *error);
bool qvm_units_each(rvldb_qvm *qvm, uint32_t n, qvm_range_fn *fn,
    void *closure, rvldb_error *error);
template <class Fn>
bool
qvm_units_for(rvldb_qvm *qvm, uint32_t n, rvldb_error *error, Fn &&fn)
{
	return qvm_units_each(
	    qvm, n,
	    [](void *c, uint32_t r, qvm_budget_meter *m, rvldb_error *e) {
		    return (*static_cast<Fn *>(c))(r, *m, e);
	    },
	    &fn, error);
}

// Cuts the matched rows (sorted) into the ranges of the machine's units,
// as even in rows as whole blocks allow; fewer ranges when there are
// fewer than `unit_rows` rows for each. Some ranges may hold no row.
void qvm_ranges_plan(rvldb_qvm *qvm);

// `n` spans of the ranges, each joining neighbouring ranges, for a step
// that cannot use as many units as there are ranges: span s is ranges
// [first[s], first[s + 1]). At least one span.
uint32_t qvm_ranges_join(
    const rvldb_qvm *qvm, uint32_t n, uint32_t first[RVLDB_QVM_UNITS_MAX + 1]);

// rvldb links nothing of the server, so it keeps its own copy of its monotonic clock.
inline uint64_t
qvm_now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000u +
	    static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The machine's clock: the injected one, or the monotonic clock.
inline uint64_t
qvm_now(const rvldb_qvm *qvm)
{
	return qvm->clock != nullptr ? qvm->clock(qvm->clock_closure)
	                             : qvm_now_us();
}
