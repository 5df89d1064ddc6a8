// The query machine: programs of filters, folds, grouping, sorting, a page,
// assignments and merges, run in timed stages against one database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rvldb/rvldb.h"

enum rvldb_query_type {
	RVLDB_QUERY_T_LITERAL = 0,
	RVLDB_QUERY_T_COLUMN = 1,
	RVLDB_QUERY_T_BEGIN = 2,
	RVLDB_QUERY_T_END = 3,
	RVLDB_QUERY_T_FLAG = 4,
	RVLDB_QUERY_T_MARKER = 5,
};

enum rvldb_query_op {
	RVLDB_QUERY_O_EQ = 0,
	RVLDB_QUERY_O_NE = 1,
	RVLDB_QUERY_O_GT = 2,
	RVLDB_QUERY_O_LT = 3,
	RVLDB_QUERY_O_GTE = 4,
	RVLDB_QUERY_O_LTE = 5,
	RVLDB_QUERY_O_CLAMP = 6,
	RVLDB_QUERY_O_RE = 7,
	RVLDB_QUERY_O_RESET = 8,
	RVLDB_QUERY_O_GROUP = 9,
	RVLDB_QUERY_O_MARKER = 10,
};

enum rvldb_query_pr {
	RVLDB_QUERY_P_UNIQUE = 0,
	RVLDB_QUERY_P_HISTOGRAM = 1,
	RVLDB_QUERY_P_SUM = 2,
	RVLDB_QUERY_P_RANGE = 3,
	RVLDB_QUERY_P_COUNT = 4,
	RVLDB_QUERY_P_BIN = 5,
	RVLDB_QUERY_P_HEAD = 6,
	RVLDB_QUERY_P_TAIL = 7,
	RVLDB_QUERY_P_OBJECT = 8,
	RVLDB_QUERY_P_FIRST = 9,
	RVLDB_QUERY_P_LAST = 10,
	RVLDB_QUERY_P_DISTRIBUTION = 11,
	RVLDB_QUERY_P_MEAN = 12,
	RVLDB_QUERY_P_MARKER = 13,
};

enum rvldb_query_pr_modifier {
	RVLDB_QUERY_P_M_RANGE = 0,
	RVLDB_QUERY_P_M_LIMIT = 1,
};

enum rvldb_query_sort_order {
	RVLDB_QUERY_SORT_ASCENDING = 0,
	RVLDB_QUERY_SORT_DESCENDING = 1,
};

enum group_key {
	RVLDB_SORT_AGG_KEY_GROUP = 0,
	RVLDB_SORT_AGG_KEY_COUNT = 1,
	RVLDB_SORT_AGG_KEY_VAL = 2,
};

enum rvldb_sort_expr_type {
	RVLDB_SORT_EXPR_TYPE_BOTTOM = 0,
	RVLDB_SORT_EXPR_TYPE_UINT = 1,
};

enum qvm_aggregate_phase {
	QVM_AGGREGATE_PHASE_PRE_SORT = 0,
	QVM_AGGREGATE_PHASE_POST_SORT = 1,
};

enum rvldb_qvm_pp_format {
	RVLDB_QVM_P_JSON = 0,
	RVLDB_QVM_P_HUMAN = 1,
};

enum : uint32_t {
	RVLDB_QVM_OP_MAX = 128,
	RVLDB_QVM_AGGREGATE_MAX = 128,
	RVLDB_GROUP_TERM_MAX = 2,
	RVLDB_SORT_TERM_MAX = 16,
	RVLDB_PAGINATION_LIMIT_MAX = 65536,
	RVLDB_QVM_UNITS_MAX = 64,
};

// RE flag bits.
enum : uint64_t {
	RVLDB_QUERY_RE_INVERT = 1,
	RVLDB_QUERY_RE_ICASE = 2,
	RVLDB_QUERY_RE_LITERAL = 4,
};

struct rvldb_query {
	rvldb_query_type type;
	union {
		struct {
			const char *const *value;
			uint64_t n_value;
		} literal;
		struct {
			const char *label;
		} column;
		struct {
			rvldb_query *query;
		} compound;
		struct {
			uint64_t flags;
		} flag;
	} atom;
};

struct rvldb_qvm_modifier {
	rvldb_query_pr_modifier modifier;
	union {
		struct {
			uint64_t low, high;
		} range;
		uint32_t limit;
	} v;
};

struct rvldb_query_sort_term {
	rvldb_query_sort_order order;
	const char *literal;
};

struct rvldb_query_group_term {
	const char *literal;
};

struct rvldb_sort_expr {
	rvldb_sort_expr_type type;
	uint32_t uint;
};

struct rvldb_qvm_sort_agg {
	group_key key;
	rvldb_sort_expr expr;
	uint32_t agg_idx;
};

struct rvldb_array_u64 {
	uint64_t *values;
	uint32_t capacity;
	uint32_t n_entries;
};

struct qvm_group {
	rvldb_value key;
	rvldb_lut lut;
	rvldb_array_u64 rows;
};

// Where a range of the matched rows begins: its first block of the row set
// and the place of its first row among the matched rows. Range r ends where
// range r + 1 begins.
struct rvldb_qvm_range {
	uint64_t block;
	uint64_t index;
};

struct rvldb_array_qvm_group {
	qvm_group **values;
	uint32_t capacity;
	uint32_t n_entries;
};

struct rvldb_qvm_column_set {
	char *name;
	char *value;
};

struct rvldb_qvm_column_actions {
	rvldb_qvm_column_set *columns;
	uint64_t n_columns;
	uint64_t capacity;
};

// A monotonic clock in microseconds.
typedef uint64_t rvldb_qvm_clock_t(void *closure);

typedef void qvm_set_cb(rvldb_qvm_column_actions *out,
    const rvldb_qvm_column_actions *requested, rvldb *db, rvldb_id row);

struct qvm_merge {
	size_t n_fingerprints;
	char **fingerprints;
	bool merge;
	char *group_name;
};

struct rvldb_qvm_stat {
	struct {
		uint64_t time;
		uint64_t times[RVLDB_QVM_OP_MAX];
	} filter;
	struct {
		uint64_t time;
	} group_by;
	struct {
		uint64_t pre_sort;
		uint64_t post_sort;
		uint64_t times[RVLDB_QVM_AGGREGATE_MAX];
	} aggregate;
	struct {
		uint64_t time;
	} sort, render, set, merge;
	uint64_t total_time;
};

struct rvldb_qvm {
	rvldb *db;
	struct {
		rvldb_query *value;
		uint64_t length;
		uint64_t capacity;
		uint64_t cursor;
	} data;
	struct {
		rvldb_query_op op[RVLDB_QVM_OP_MAX];
		uint32_t top;
	} instruction;
	struct {
		rvldb_query_pr op[RVLDB_QVM_AGGREGATE_MAX];
		const char *column[RVLDB_QVM_AGGREGATE_MAX];
		struct {
			rvldb_qvm_modifier value[2];
			uint32_t length;
		} modifier[RVLDB_QVM_AGGREGATE_MAX];
		uint32_t top;
	} aggregate;
	struct {
		rvldb_query_group_term terms[RVLDB_GROUP_TERM_MAX];
		uint32_t top;
	} group_by;
	struct {
		uint64_t limit;
		uint64_t offset;
	} pagination;
	struct {
		rvldb_query_sort_term terms[RVLDB_SORT_TERM_MAX];
		rvldb_qvm_sort_agg aggregate[RVLDB_SORT_TERM_MAX];
		uint32_t top;
	} sort;
	struct {
		struct {
			rvldb_sb *rows;
		} filter;
		struct {
			const char *label;
			rvldb_array_qvm_group groups;
			// The blocks the group records are cut from (owned; a list
			// through each block's first word).
			void *group_blocks;
			uint32_t group_block_left;
			// Every group's rows in one block, each group's `rows` a slice
			// of it (owned; `rows_mapped` as qvm_block_alloc gave it),
			// once `rows_placed`: until a fold needs them, the groups
			// have only their counts (qvm_groups_place).
			uint64_t *rows;
			size_t rows_mapped;
			bool rows_placed;
			// The group index of each matched row in row-set order, one
			// `of_row_width`-byte integer a row (owned, as qvm_block_alloc
			// gave it; null when the grouping kept none), so that folds
			// over every group read their columns in row order.
			void *of_row;
			size_t of_row_mapped;
			uint64_t of_row_n;
			uint32_t of_row_width;
			// While a fold runs: whether it reads its column in row order
			// (fold_scan), and then the groups it is for (`scan_groups`
			// set for a group index; null: every group).
			bool scan;
			uint8_t *scan_groups;
			// The ranges of the matched rows the grouping gave each unit
			// (`at[n_ranges]` the end), in row order; one range when the
			// grouping ran on one unit.
			rvldb_qvm_range at[RVLDB_QVM_UNITS_MAX + 1];
			uint32_t n_ranges;
		} partition;
		rvldb_permutation *permutation;
		// Set when a page sorted by one number was taken from windows of
		// the newest rows: the rows still to filter (owned).
		struct qvm_window *window;
	} results;
	struct {
		rvldb_qvm_column_actions actions;
		qvm_set_cb *cb;
	} set;
	struct {
		uint64_t value;
		rvldb_sb *conflicts;
	} seq;
	qvm_merge merge;
	rvldb_qvm_stat stats;
	// Monotonic time in microseconds after which execution and printing
	// stop with "query time budget exceeded"; 0: no limit.
	uint64_t deadline;
	// The clock of the budget and the timings (null: the system's
	// monotonic clock).
	rvldb_qvm_clock_t *clock;
	void *clock_closure;
	// The threads a grouping and its row-order folds may run on (1: the
	// calling thread alone), and the fewest matched rows each gets: smaller
	// groupings use fewer.
	uint32_t units;
	uint64_t unit_rows;
};

struct rvldb_qvm_pp {
	rvldb_qvm_pp_format format;
	rvldb_qvm *qvm;
	const char *const *columns;
	size_t n_columns;
};

void rvldb_sort_expr_init(rvldb_sort_expr *e);
void rvldb_sort_expr_set_uint(rvldb_sort_expr *e, uint32_t v);

rvldb_qvm *rvldb_qvm_create(rvldb *db, rvldb_error *error);
void rvldb_qvm_destroy(rvldb_qvm *qvm);
bool rvldb_qvm_op_push(rvldb_qvm *qvm, rvldb_query_op op, rvldb_error *error);
bool rvldb_qvm_atom_push(
    rvldb_qvm *qvm, const rvldb_query *atom, rvldb_error *error);
bool rvldb_qvm_aggregate(rvldb_qvm *qvm, rvldb_query_pr kind,
    const char *column, const rvldb_qvm_modifier *modifiers, size_t n_modifiers,
    rvldb_error *error);
bool rvldb_qvm_group_by_term_push(
    rvldb_qvm *qvm, const rvldb_query_group_term *term, rvldb_error *error);
bool rvldb_qvm_sort_term_push(
    rvldb_qvm *qvm, const rvldb_query_sort_term *term, rvldb_error *error);
bool rvldb_qvm_set_pagination_limit(
    rvldb_qvm *qvm, uint64_t limit, rvldb_error *error);
bool rvldb_qvm_set_pagination_offset(
    rvldb_qvm *qvm, uint64_t offset, rvldb_error *error);
bool rvldb_qvm_set(
    rvldb_qvm *qvm, const char *column, const char *value, rvldb_error *error);
void qvm_set_set_cb(rvldb_qvm *qvm, qvm_set_cb *cb);
void rvldb_qvm_set_seq(rvldb_qvm *qvm, uint64_t value);
bool rvldb_qvm_merge(rvldb_qvm *qvm, bool merge, size_t count,
    const char *const *fingerprints, rvldb_error *error);
bool rvldb_qvm_execute(rvldb_qvm *qvm, rvldb_error *error);
// Bounds the time the machine's executions and printing may take from now
// on: past it they fail with "query time budget exceeded" (ETIMEDOUT).
// 0 lifts the bound.
void rvldb_qvm_set_budget(rvldb_qvm *qvm, uint64_t microseconds);
// Replaces the clock that the budget and the timings read; null restores
// the system's monotonic clock. Set it before the budget.
void rvldb_qvm_set_clock(
    rvldb_qvm *qvm, rvldb_qvm_clock_t *clock, void *closure);
// Lets groupings and their folds run on up to `units` threads (the calling
// one among them; 1, the default, keeps them on the calling thread), each
// over a range of the matched rows. The documents are the same whatever
// the count; the time budget holds on every thread.
void rvldb_qvm_set_units(rvldb_qvm *qvm, uint32_t units);
// The matched rows; null before the first execution, or when rows the
// execution left unfiltered (see `results.window`) cannot be filtered now.
rvldb_sb *rvldb_qvm_sb(rvldb_qvm *qvm);

rvldb_qvm_pp *rvldb_qvm_pp_create(rvldb_qvm *qvm, rvldb_qvm_pp_format format,
    const char *const *columns, size_t n_columns, rvldb_error *error);
void rvldb_qvm_pp_destroy(rvldb_qvm_pp *pp);
// The document's text; release it with rvldb_qvm_pp_text_free.
bool rvldb_qvm_pp_asprint(rvldb_qvm_pp *pp, char **out, rvldb_error *error);
void rvldb_qvm_pp_text_free(char *text);
// The statistics document; the caller frees it with free().
bool rvldb_qvm_stats_asprint(rvldb_qvm *qvm, char **out, rvldb_error *error);
