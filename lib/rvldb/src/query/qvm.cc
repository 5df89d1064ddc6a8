// The query machine: building programs and running their stages.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

#include "qvm_internal.h"

namespace {

// Growth rule of the atom queue and the set actions.
template <class T>
bool
qvm_realloc(T **array, uint64_t *capacity, rvldb_error *error)
{
	// Capacities run 0, 16, 33, 67. The division in the next test keeps cap * sizeof(T) from
	// wrapping, and *array and *capacity change only after realloc succeeded, so a failure leaves
	// the old array usable.
	uint64_t cap = *capacity * 2 < 16 ? 16 : *capacity * 2 + 1;
	if (cap > SIZE_MAX / sizeof(T))
		return rvldb_error_set(error, "allocation failure", 12);
	auto *n = static_cast<T *>(realloc(*array, cap * sizeof(T)));
	if (n == nullptr)
		return rvldb_error_set(error, "allocation failure", 12);
	memset(n + *capacity, 0, (cap - *capacity) * sizeof(T));
	*array = n;
	*capacity = cap;
	return true;
}

bool
is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Resolves a term of the form column;index or column;index;number to the position of a fold. The
// index counts only the folds over that column, from 0: with folds over a, b and a pushed in this
// order, "a;1" gives agg_idx 2. The aggregates must therefore be pushed first.
bool
parse_sort_term(rvldb_qvm *qvm, const char *text, rvldb_qvm_sort_agg *agg,
    rvldb_error *error)
{
	rvldb_sort_expr_init(&agg->expr);
	if (*text == 0)
		return rvldb_error_set(
		    error, "literal must have at least one char", 0);
	if (*text == ';')
		return rvldb_error_set(
		    error, "literal must reference a column", 0);
	const char *sep = nullptr;
	for (const char *p = text; *p; p++) {
		// A ';' before a letter belongs to the column name, so "a;b;1" splits into column "a;b"
		// and index 1. The search stops at the first ';' followed by anything else, the end of the
		// text included.
		if (*p == ';' && !is_letter(p[1])) {
			sep = p;
			break;
		}
	}
	if (sep == nullptr)
		return rvldb_error_set(
		    error, "literal must be separated by a ';'", 0);
	if (sep[1] == 0)
		return rvldb_error_set(
		    error, "literal must reference an index", 0);
	char *end;
	errno = 0;
	long index = strtol(sep + 1, &end, 10);
	if (end == sep + 1)
		return rvldb_error_set(
		    error, "literal's index must contain digits", 0);
	if (errno != 0 || index < 0 || index > 127)
		return rvldb_error_set(error, "literal index out of bound", 0);
	// A trailing ';' with nothing behind it is accepted, and the expression stays
	// RVLDB_SORT_EXPR_TYPE_BOTTOM, as rvldb_sort_expr_init left it.
	if (*end == ';' && end[1] != 0) {
		const char *expr = end + 1;
		char *eend;
		errno = 0;
		unsigned long long v = strtoull(expr, &eend, 10);
		if (errno == ERANGE || v > 4294967295ull)
			return rvldb_error_set(
			    error, "sort expression is out of range", 0);
		// strtoull accepts a minus sign and wraps the result, so "-18446744073709551615" would
		// read as 1; the test for '-' refuses it. The test of *eend refuses text after the digits.
		if ((v == 0 && (errno != 0 || eend == expr)) || *eend != 0 ||
		    *expr == '-')
			return rvldb_error_set(error,
			    "sort expression must be an unsigned integer", 0);
		rvldb_sort_expr_set_uint(&agg->expr, static_cast<uint32_t>(v));
	} else if (*end != ';' && *end != 0) {
		return rvldb_error_set(
		    error, "literal's index must contain digits", 0);
	}
	// Folds are matched by their whole column name: "timestamp;1" must not
	// pick a fold over "timestamp.received".
	size_t n = static_cast<size_t>(sep - text);
	long remaining = index;
	for (uint32_t i = 0; i < qvm->aggregate.top; i++) {
		const char *col = qvm->aggregate.column[i];
		if (col == nullptr || strlen(col) != n ||
		    memcmp(col, text, n) != 0)
			continue;
		if (remaining-- == 0) {
			agg->agg_idx = i;
			return true;
		}
	}
	return rvldb_error_set(
	    error, "index not found for column sort term", 0);
}

// Walks the slots by aggregate.top and the op codes, so both must still be those the groups were
// built with. The fields are reset afterwards, so a second call finds nothing to free.
void
free_groups(rvldb_qvm *qvm)
{
	auto &groups = qvm->results.partition.groups;
	for (uint32_t g = 0; g < groups.n_entries; g++) {
		qvm_group *gr = groups.values[g];
		for (uint32_t i = 0; i < qvm->aggregate.top; i++) {
			void *slot = qvm_group_slot(gr, i);
			if (slot != nullptr)
				qvm_aggregate_deinit(
				    qvm->aggregate.op[i], slot);
		}
		rvldb_value_release(&gr->key);
		rvldb_lut_deinit(&gr->lut);
	}
	free(groups.values);
	groups = {};
	// Each block starts with the pointer to the next one, which has to be read before the block is
	// freed. The groups get no free of their own, so what they hold is released above, before the
	// blocks go.
	for (void *b = qvm->results.partition.group_blocks; b != nullptr;) {
		void *next = *static_cast<void **>(b);
		free(b);
		b = next;
	}
	qvm->results.partition.group_blocks = nullptr;
	qvm->results.partition.group_block_left = 0;
	qvm_block_free(
	    qvm->results.partition.rows, qvm->results.partition.rows_mapped);
	qvm->results.partition.rows = nullptr;
	qvm->results.partition.rows_mapped = 0;
	qvm->results.partition.rows_placed = false;
	qvm_block_free(qvm->results.partition.of_row,
	    qvm->results.partition.of_row_mapped);
	qvm->results.partition.of_row = nullptr;
	qvm->results.partition.of_row_mapped = 0;
	qvm->results.partition.of_row_n = 0;
	qvm->results.partition.of_row_width = 0;
}

} // namespace

void
rvldb_sort_expr_init(rvldb_sort_expr *e)
{
	e->type = RVLDB_SORT_EXPR_TYPE_BOTTOM;
	e->uint = 0;
}

void
rvldb_sort_expr_set_uint(rvldb_sort_expr *e, uint32_t v)
{
	e->type = RVLDB_SORT_EXPR_TYPE_UINT;
	e->uint = v;
}

rvldb_qvm *
rvldb_qvm_create(rvldb *db, rvldb_error *error)
{
	auto *qvm = static_cast<rvldb_qvm *>(calloc(1, sizeof(rvldb_qvm)));
	if (qvm == nullptr) {
		rvldb_error_set(error, "allocation failure", errno);
		return nullptr;
	}
	// The zeroed machine already has empty stacks, no deadline and no pagination; only fields that
	// need another starting value are set. db is borrowed: rvldb_qvm_destroy does not close it.
	qvm->db = db;
	qvm->units = 1;
	// A range of fewer rows is grouped faster than a thread starts.
	qvm->unit_rows = uint64_t{1} << 17;
	return qvm;
}

// Frees only what the machine owns. The column names of aggregates and the literals of group and
// sort terms are the caller's strings and are left alone.
void
rvldb_qvm_destroy(rvldb_qvm *qvm)
{
	if (qvm == nullptr)
		return;
	free_groups(qvm);
	qvm_window_destroy(qvm);
	rvldb_sb_destroy(qvm->results.filter.rows);
	rvldb_permutation_destroy(qvm->results.permutation);
	for (uint64_t i = 0; i < qvm->set.actions.n_columns; i++) {
		free(qvm->set.actions.columns[i].name);
		free(qvm->set.actions.columns[i].value);
	}
	free(qvm->set.actions.columns);
	for (size_t i = 0; i < qvm->merge.n_fingerprints; i++)
		free(qvm->merge.fingerprints[i]);
	free(qvm->merge.fingerprints);
	free(qvm->merge.group_name);
	rvldb_sb_destroy(qvm->seq.conflicts);
	free(qvm->data.value);
	free(qvm);
}

bool
rvldb_qvm_op_push(rvldb_qvm *qvm, rvldb_query_op op, rvldb_error *error)
{
	if (qvm->instruction.top >= RVLDB_QVM_OP_MAX)
		return rvldb_error_set(error, "operation stack overflow", 0);
	qvm->instruction.op[qvm->instruction.top++] = op;
	return true;
}

// The atom is copied as a struct, and rvldb_qvm_destroy frees only the array, so memory an atom
// points to stays with the caller.
bool
rvldb_qvm_atom_push(rvldb_qvm *qvm, const rvldb_query *atom, rvldb_error *error)
{
	if (qvm->data.length == qvm->data.capacity &&
	    !qvm_realloc(&qvm->data.value, &qvm->data.capacity, error))
		return false;
	qvm->data.value[qvm->data.length++] = *atom;
	return true;
}

// The column pointer is stored, not copied, and must stay valid while the machine is executed and
// printed. At most two modifiers are kept: of three, the last is dropped without an error.
bool
rvldb_qvm_aggregate(rvldb_qvm *qvm, rvldb_query_pr kind, const char *column,
    const rvldb_qvm_modifier *modifiers, size_t n_modifiers, rvldb_error *error)
{
	if (qvm->aggregate.top >= RVLDB_QVM_AGGREGATE_MAX)
		return rvldb_error_set(error, "aggregation stack overflow", 0);
	uint32_t i = qvm->aggregate.top++;
	qvm->aggregate.op[i] = kind;
	qvm->aggregate.column[i] = column;
	uint32_t keep =
	    n_modifiers < 2 ? static_cast<uint32_t>(n_modifiers) : 2;
	for (uint32_t k = 0; k < keep; k++)
		qvm->aggregate.modifier[i].value[k] = modifiers[k];
	qvm->aggregate.modifier[i].length = keep;
	return true;
}

// As with aggregates, the literal is kept by pointer and must outlive the machine's use.
bool
rvldb_qvm_group_by_term_push(
    rvldb_qvm *qvm, const rvldb_query_group_term *term, rvldb_error *error)
{
	if (qvm == nullptr)
		return rvldb_error_set(
		    error, "qvm NULL, can't push sort term", 0);
	if (qvm->group_by.top >= RVLDB_GROUP_TERM_MAX)
		return rvldb_error_set(error,
		    "group_by terms max size is RVLDB_GROUP_TERM_MAX", 0);
	if (term == nullptr || term->literal == nullptr)
		return rvldb_error_set(error, "literal can't be null", 0);
	qvm->group_by.terms[qvm->group_by.top++] = *term;
	return true;
}

// Push the aggregates before the sort terms: with none pushed, the literal is taken as a plain
// column name and sort.aggregate is not filled in. With aggregates, it is ";group", ";count" or a
// form that parse_sort_term reads.
bool
rvldb_qvm_sort_term_push(
    rvldb_qvm *qvm, const rvldb_query_sort_term *term, rvldb_error *error)
{
	if (qvm == nullptr)
		return rvldb_error_set(
		    error, "qvm NULL, can't push sort term", 0);
	if (qvm->sort.top >= RVLDB_SORT_TERM_MAX)
		return rvldb_error_set(
		    error, "sort terms max size is RVLDB_SORT_TERM_MAX", 0);
	if (term == nullptr || term->literal == nullptr)
		return rvldb_error_set(error, "literal can't be null", 0);
	uint32_t i = qvm->sort.top;
	if (qvm->aggregate.top == 0) {
		if (rvldb_column_get(qvm->db, term->literal) == nullptr) {
			// Valid until this thread's next refused term.
			thread_local char message[128];
			// The fixed text with its quotes takes 35 bytes and the name at most 64, so with the
			// zero it fits in 100; a long name is cut, but the closing quote stays.
			snprintf(message, sizeof message,
			    "invalid column name for sorting: \"%.64s\"",
			    term->literal);
			return rvldb_error_set(error, message, 0);
		}
	} else {
		rvldb_qvm_sort_agg agg = {RVLDB_SORT_AGG_KEY_VAL, {}, 0};
		if (strcmp(term->literal, ";group") == 0) {
			agg.key = RVLDB_SORT_AGG_KEY_GROUP;
		} else if (strcmp(term->literal, ";count") == 0) {
			agg.key = RVLDB_SORT_AGG_KEY_COUNT;
		} else if (!parse_sort_term(qvm, term->literal, &agg, error)) {
			return false;
		}
		qvm->sort.aggregate[i] = agg;
	}
	qvm->sort.terms[i] = *term;
	// Raised last, so a refused term leaves the stack as it was.
	qvm->sort.top++;
	return true;
}

bool
rvldb_qvm_set_pagination_limit(
    rvldb_qvm *qvm, uint64_t limit, rvldb_error *error)
{
	if (qvm == nullptr)
		return rvldb_error_set(error, "qvm NULL, can't set limit", 0);
	static_assert(RVLDB_PAGINATION_LIMIT_MAX == 65536,
	    "the message says the bound");
	if (limit > RVLDB_PAGINATION_LIMIT_MAX)
		return rvldb_error_set(error,
		    "limit max size is RVLDB_PAGINATION_LIMIT_MAX (65536)", 0);
	qvm->pagination.limit = limit;
	return true;
}

bool
rvldb_qvm_set_pagination_offset(
    rvldb_qvm *qvm, uint64_t offset, rvldb_error *error)
{
	if (qvm == nullptr)
		return rvldb_error_set(error, "qvm NULL, can't set offset", 0);
	qvm->pagination.offset = offset;
	return true;
}

// Holds one action per column: a second call for the same column replaces its value. A null value
// is kept apart from an empty string.
bool
rvldb_qvm_set(
    rvldb_qvm *qvm, const char *column, const char *value, rvldb_error *error)
{
	auto &a = qvm->set.actions;
	for (uint64_t i = 0; i < a.n_columns; i++) {
		if (strcmp(a.columns[i].name, column) != 0)
			continue;
		const char *old = a.columns[i].value;
		if ((old == nullptr && value == nullptr) ||
		    (old != nullptr && value != nullptr &&
		        strcmp(old, value) == 0))
			return true;
		// Copied before the old value is freed, so a failed allocation leaves the earlier action
		// intact.
		char *copy = nullptr;
		if (value != nullptr && (copy = strdup(value)) == nullptr)
			return rvldb_error_set(error, "allocation failure", 0);
		free(a.columns[i].value);
		a.columns[i].value = copy;
		return true;
	}
	if (a.n_columns == a.capacity &&
	    !qvm_realloc(&a.columns, &a.capacity, error))
		return false;
	char *name = strdup(column);
	char *copy = value != nullptr ? strdup(value) : nullptr;
	if (name == nullptr || (value != nullptr && copy == nullptr)) {
		free(name);
		free(copy);
		return rvldb_error_set(error, "allocation failure", 0);
	}
	a.columns[a.n_columns++] = {name, copy};
	return true;
}

void
qvm_set_set_cb(rvldb_qvm *qvm, qvm_set_cb *cb)
{
	qvm->set.cb = cb;
}

void
rvldb_qvm_set_seq(rvldb_qvm *qvm, uint64_t value)
{
	qvm->seq.value = value;
}

// A count of 0 changes nothing: earlier fingerprints and the merge flag stay. Otherwise the new
// list replaces the old one as a whole, but only after the copies have succeeded. A null entry is
// allowed and stays null.
bool
rvldb_qvm_merge(rvldb_qvm *qvm, bool merge, size_t count,
    const char *const *fingerprints, rvldb_error *error)
{
	if (count == 0)
		return true;
	if (fingerprints == nullptr)
		return rvldb_error_set(error,
		    "internal error: n_args set but no fingerprints given", 0);
	auto **copies = static_cast<char **>(calloc(count, sizeof(char *)));
	if (copies == nullptr)
		return rvldb_error_set(error, "memory allocation failure", 0);
	for (size_t i = 0; i < count; i++) {
		copies[i] = fingerprints[i] != nullptr ? strdup(fingerprints[i])
		                                       : nullptr;
		if (fingerprints[i] != nullptr && copies[i] == nullptr) {
			for (size_t k = 0; k < i; k++)
				free(copies[k]);
			free(copies);
			return rvldb_error_set(
			    error, "memory allocation failure", 0);
		}
	}
	for (size_t i = 0; i < qvm->merge.n_fingerprints; i++)
		free(qvm->merge.fingerprints[i]);
	free(qvm->merge.fingerprints);
	qvm->merge.fingerprints = copies;
	qvm->merge.n_fingerprints = count;
	qvm->merge.merge = merge;
	return true;
}

// Finishes the window first, so this can do query work and not just return a field. Null also
// stands for a failure, whose reason is not passed on. The set still belongs to the machine, which
// destroys it.
rvldb_sb *
rvldb_qvm_sb(rvldb_qvm *qvm)
{
	rvldb_error error = {};
	if (!qvm_window_finish(qvm, &error))
		return nullptr;
	return qvm->results.filter.rows;
}

// Stores a deadline, not a duration: the time runs from this call, not from the start of
// rvldb_qvm_execute. A budget of 0 removes the limit.
void
rvldb_qvm_set_budget(rvldb_qvm *qvm, uint64_t microseconds)
{
	qvm->deadline = microseconds == 0 ? 0 : qvm_now(qvm) + microseconds;
}

void
rvldb_qvm_set_units(rvldb_qvm *qvm, uint32_t units)
{
	qvm->units = units == 0 ? 1
	    : units > RVLDB_QVM_UNITS_MAX ? RVLDB_QVM_UNITS_MAX
	                                  : units;
}

void
rvldb_qvm_set_clock(rvldb_qvm *qvm, rvldb_qvm_clock_t *clock, void *closure)
{
	qvm->clock = clock;
	qvm->clock_closure = closure;
}

// True means that the caller must stop, with the error already set. The deadline itself still
// counts as within the budget.
bool
qvm_budget_spent(const rvldb_qvm *qvm, rvldb_error *error)
{
	if (qvm->deadline == 0 || qvm_now(qvm) <= qvm->deadline)
		return false;
	rvldb_error_set(error, "query time budget exceeded", ETIMEDOUT);
	return true;
}

// Runs the seven stages in a fixed order, looking at the budget before each, and stops at the
// first failure. The times of finished stages are then kept, but total_time is not raised.
bool
rvldb_qvm_execute(rvldb_qvm *qvm, rvldb_error *error)
{
	// The entries must stand in the order of the cases below, as times[stage] receives the time of
	// that case.
	uint64_t *times[] = {&qvm->stats.filter.time, &qvm->stats.group_by.time,
	    &qvm->stats.aggregate.pre_sort, &qvm->stats.sort.time,
	    &qvm->stats.aggregate.post_sort, &qvm->stats.set.time,
	    &qvm->stats.merge.time};
	uint64_t total = 0;
	for (int stage = 0; stage < 7; stage++) {
		if (qvm_budget_spent(qvm, error))
			return false;
		uint64_t start = qvm_now(qvm);
		bool ok = false;
		switch (stage) {
		case 0:
			ok = qvm_execute_filter(qvm, error);
			break;
		case 1:
			ok = qvm_execute_group_by(qvm, error);
			break;
		case 2:
			ok = qvm_execute_aggregate(
			    qvm, QVM_AGGREGATE_PHASE_PRE_SORT, error);
			break;
		case 3:
			ok = qvm_execute_sort(qvm, error);
			break;
		case 4:
			ok = qvm_execute_aggregate(
			    qvm, QVM_AGGREGATE_PHASE_POST_SORT, error);
			break;
		case 5:
			ok = qvm_execute_set(qvm, error);
			break;
		case 6:
			ok = qvm_execute_merge(qvm, error);
			break;
		}
		if (!ok)
			return false;
		*times[stage] = qvm_now(qvm) - start;
		total += *times[stage];
	}
	qvm->stats.total_time += total;
	return true;
}

namespace {

// Mapped blocks a query gave back, kept for the next: a grouping of
// millions of rows writes hundreds of megabytes, and fresh memory costs a
// page fault per page first written (on huge pages, their clearing) on
// every query. Kept blocks stay resident: handed to the kernel as free to
// reclaim, they were reclaimed first whenever anything on the machine
// needed memory, and every grouping paid the clearing again. At most eight
// blocks and 1 GiB are kept (the rows of a grouping of 50 million rows are
// 400 MiB).
struct kept_blocks {
	static constexpr size_t kSlots = 8;
	static constexpr size_t kBytes = size_t{1} << 30;
	std::mutex mutex;
	struct {
		void *p;
		size_t length;
	} slot[kSlots];
	size_t n = 0, bytes = 0;

	// The smallest kept block of at least `length` bytes, taken out.
	void *
	take(size_t length, size_t *mapped)
	{
		std::lock_guard<std::mutex> lock(mutex);
		// best == n stands for none found. With blocks of 4, 8 and 6 MiB kept and 5 MiB wanted,
		// the scan settles on 8 and then on 6.
		size_t best = n;
		for (size_t i = 0; i < n; i++)
			if (slot[i].length >= length &&
			    (best == n || slot[i].length < slot[best].length))
				best = i;
		if (best == n)
			return nullptr;
		void *p = slot[best].p;
		*mapped = slot[best].length;
		bytes -= slot[best].length;
		slot[best] = slot[--n];
		return p;
	}

	// Keeps a block, giving back the oldest ones to make room; false when it
	// is too large to keep.
	bool
	keep(void *p, size_t length)
	{
		if (length > kBytes)
			return false;
		std::lock_guard<std::mutex> lock(mutex);
		// Ends at the latest with an empty list: bytes is then 0, and length was checked against
		// kBytes above.
		while (n == kSlots || bytes + length > kBytes) {
			munmap(slot[0].p, slot[0].length);
			bytes -= slot[0].length;
			for (size_t i = 1; i < n; i++)
				slot[i - 1] = slot[i];
			n--;
		}
		slot[n++] = {p, length};
		bytes += length;
		return true;
	}
};

// One store for the whole process, shared by the machines of different threads, hence the mutex
// inside.
kept_blocks &
kept()
{
	static kept_blocks k;
	return k;
}

} // namespace

// *mapped tells qvm_block_free how to release the block: 0 for malloc, otherwise the mapped
// length, which can exceed size. The contents are undefined, even for large blocks: a kept one
// still holds what its last user wrote.
void *
qvm_block_alloc(size_t size, size_t *mapped)
{
	constexpr size_t huge = size_t{2} << 20;
	*mapped = 0;
	// malloc(0) may return null, which a caller would take for a failure, so at least one byte is
	// asked for.
	if (size < huge)
		return malloc(size != 0 ? size : 1);
	// Rounds up to whole 2 MiB: 5 MiB becomes 6, while 4 MiB stays 4.
	size_t length = (size + huge - 1) & ~(huge - 1);
	if (void *p = kept().take(length, mapped))
		return p;
	void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	madvise(p, length,
	    MADV_HUGEPAGE); // advice only: small pages where there are none
	*mapped = length;
	return p;
}

// mapped must be the value qvm_block_alloc gave for p. A null p with 0 does nothing, which
// free_groups relies on for blocks that were not allocated.
void
qvm_block_free(void *p, size_t mapped)
{
	if (mapped == 0)
		free(p);
	else if (!kept().keep(p, mapped))
		munmap(p, mapped);
}

// On false the value has not been stored, so the group does not release it.
bool
qvm_group_slot_set(qvm_group *g, uint32_t index, void *value)
{
	uint32_t cap = rvldb_lut_capacity(&g->lut);
	// The first slot: room for the usual number of folds at once.
	if (cap == 0 && index < 16) {
		if (!rvldb_lut_init(&g->lut, 16))
			return false;
		cap = 16;
	}
	if (index >= cap) {
		uint64_t want = uint64_t{cap} * 2 + 1;
		if (want < index)
			want = index;
		// Keeps cap * 2 + 1 within 32 bits for the cast: the largest cap let through, 2147483646,
		// gives 4294967293.
		if (cap > (1u << 31) - 2 ||
		    !rvldb_lut_grow(&g->lut, static_cast<uint32_t>(want)))
			return false;
	}
	rvldb_lut_set(&g->lut, index, value);
	return true;
}
