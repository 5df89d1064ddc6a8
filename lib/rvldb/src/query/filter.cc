// The filter stage: operators take their atoms from the queue and narrow the
// matched rows through the typed filter entry points.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "../slab/dictionary.h"
#include "qf/regex.h"
#include "qvm_internal.h"

namespace {

bool
take(rvldb_qvm *qvm, uint64_t n, rvldb_query **atoms, rvldb_query_op op,
    rvldb_error *error)
{
	if (qvm->data.length - qvm->data.cursor < n) {
		qvm->data.cursor = qvm->data.length;
		return rvldb_error_set(
		    error, "operation requires more arguments", op);
	}
	for (uint64_t i = 0; i < n; i++)
		atoms[i] = &qvm->data.value[qvm->data.cursor++];
	return true;
}

bool
apply_re(rvldb_qvm *qvm, rvldb_sb *sb, const char *column,
    const rvldb_query *literal, uint64_t flags, rvldb_error *error)
{
	// A literal, case-sensitive match on a plain dictionary needs no regular
	// expression: the texts are searched directly.
	rvldb_column *plain = nullptr;
	if ((flags & (RVLDB_QUERY_RE_LITERAL | RVLDB_QUERY_RE_ICASE)) ==
	    RVLDB_QUERY_RE_LITERAL) {
		rvldb_column *c = rvldb_column_get(qvm->db, column);
		if (c != nullptr && c->type == RVLDB_COLUMN_T_DICTIONARY &&
		    !c->virtual_ && c->filters.filter_pre == nullptr)
			plain = c;
	}
	for (uint64_t i = 0; i < literal->atom.literal.n_value; i++) {
		const char *text = literal->atom.literal.value[i];
		if (plain != nullptr && text != nullptr) {
			if (!dict_contains(sb,
			        static_cast<string_column *>(plain->md), text,
			        !(flags & RVLDB_QUERY_RE_INVERT), error))
				return false;
			continue;
		}
		char *pattern = nullptr;
		if (flags & RVLDB_QUERY_RE_LITERAL) {
			if (!rvldb_escape_re(text, &pattern))
				return rvldb_error_set(
				    error, "failed escaping regex", 0);
		} else if (text == nullptr ||
		    (pattern = strdup(text)) == nullptr) {
			return rvldb_error_set(
			    error, "failed escaping regex", 0);
		}
		// The engine compiles and matches in linear time, so a
		// pattern from outside cannot outlast the query's budget.
		// The message carries the engine's reason; it stays valid
		// until this thread's next refused pattern.
		thread_local char message[64 + QF_REGEX_REASON_MAX];
		char reason[QF_REGEX_REASON_MAX];
		qf_regex *re = qf_regex_compile(pattern,
		    (flags & RVLDB_QUERY_RE_ICASE) ? QF_REGEX_ICASE : 0, reason,
		    sizeof(reason));
		free(pattern);
		if (re == nullptr) {
			snprintf(message, sizeof(message),
			    "regular expression failed: %s", reason);
			return rvldb_error_set(error, message, 0);
		}
		bool ok = rvldb_string_regexec(sb, qvm->db, column, re,
		    !(flags & RVLDB_QUERY_RE_INVERT), error);
		qf_regex_free(re);
		if (!ok)
			return false;
	}
	return true;
}

bool
run_op(rvldb_qvm *qvm, rvldb_sb *sb, rvldb_query_op op, bool *grouped,
    rvldb_error *error)
{
	rvldb_query *a[3] = {};
	switch (op) {
	case RVLDB_QUERY_O_EQ:
	case RVLDB_QUERY_O_NE:
	case RVLDB_QUERY_O_GT:
	case RVLDB_QUERY_O_LT:
	case RVLDB_QUERY_O_GTE:
	case RVLDB_QUERY_O_LTE:
	case RVLDB_QUERY_O_CLAMP: {
		if (!take(qvm, 2, a, op, error))
			return false;
		rvldb_query *col = a[0], *lit = a[1];
		if (a[0]->type == RVLDB_QUERY_T_LITERAL) {
			if (a[1]->type != RVLDB_QUERY_T_COLUMN)
				return rvldb_error_set(error,
				    "operation requires one column_e", op);
			col = a[1];
			lit = a[0];
		} else {
			if (a[1]->type != RVLDB_QUERY_T_LITERAL)
				return rvldb_error_set(error,
				    "operation requires one literal", op);
			if (a[0]->type != RVLDB_QUERY_T_COLUMN)
				return rvldb_error_set(error,
				    "operation requires one column_e", op);
		}
		const char *name = col->atom.column.label;
		const char *const *texts = lit->atom.literal.value;
		uint64_t n = lit->atom.literal.n_value;
		if (op == RVLDB_QUERY_O_CLAMP)
			return rvldb_error_set(
			    error, "clamp operation is not supported", op);
		if (op == RVLDB_QUERY_O_EQ)
			return rvldb_string_eq(
			    sb, qvm->db, name, texts, n, error);
		if (op == RVLDB_QUERY_O_NE)
			return rvldb_string_ne(
			    sb, qvm->db, name, texts, n, error);
		if (n == 0)
			return rvldb_error_set(
			    error, "operation requires one literal", op);
		switch (op) {
		case RVLDB_QUERY_O_GT:
			return rvldb_string_gt(
			    sb, qvm->db, name, texts[0], error);
		case RVLDB_QUERY_O_LT:
			return rvldb_string_lt(
			    sb, qvm->db, name, texts[0], error);
		case RVLDB_QUERY_O_GTE:
			return rvldb_string_gte(
			    sb, qvm->db, name, texts[0], error);
		default:
			return rvldb_string_lte(
			    sb, qvm->db, name, texts[0], error);
		}
	}
	case RVLDB_QUERY_O_RE:
		if (!take(qvm, 3, a, op, error))
			return false;
		if (a[0]->type != RVLDB_QUERY_T_COLUMN)
			return rvldb_error_set(
			    error, "operation requires one column_e", op);
		if (a[1]->type != RVLDB_QUERY_T_LITERAL)
			return rvldb_error_set(
			    error, "operation requires one literal", op);
		if (a[2]->type != RVLDB_QUERY_T_FLAG)
			return rvldb_error_set(
			    error, "operation requires one flag", 7);
		return apply_re(qvm, sb, a[0]->atom.column.label, a[1],
		    a[2]->atom.flag.flags, error);
	case RVLDB_QUERY_O_GROUP:
		if (*grouped)
			return rvldb_error_set(error,
			    "only one operation of type can be applied", 9);
		if (!take(qvm, 1, a, op, error))
			return false;
		if (a[0]->type != RVLDB_QUERY_T_COLUMN)
			return rvldb_error_set(
			    error, "operation requires one column_e", op);
		*grouped = true;
		return true;
	default:
		return rvldb_error_set(error, "unknown operation", op);
	}
}

// A comparison's column and literal, in either order, without taking them.
bool
peek_comparison(const rvldb_qvm *qvm, uint64_t at, const char **column,
    const char **literal)
{
	if (qvm->data.length - at < 2)
		return false;
	const rvldb_query *a = &qvm->data.value[at], *b = a + 1;
	if (a->type == RVLDB_QUERY_T_LITERAL)
		std::swap(a, b);
	if (a->type != RVLDB_QUERY_T_COLUMN ||
	    b->type != RVLDB_QUERY_T_LITERAL || b->atom.literal.n_value == 0 ||
	    a->atom.column.label == nullptr)
		return false;
	*column = a->atom.column.label;
	*literal = b->atom.literal.value[0];
	return true;
}

bool
lower_bound_op(rvldb_query_op op)
{
	return op == RVLDB_QUERY_O_GT || op == RVLDB_QUERY_O_GTE;
}

bool
upper_bound_op(rvldb_query_op op)
{
	return op == RVLDB_QUERY_O_LT || op == RVLDB_QUERY_O_LTE;
}

// A lower and an upper comparison in a row on one column that filters a
// range in one pass (a time range): both run as one filter, which visits
// only the pages the range's bounds do not settle, instead of the first
// filling the rows on one side of the range and the second taking most of
// them away. True when operators i and i + 1 ran so (*ok their outcome).
bool
run_range(
    rvldb_qvm *qvm, rvldb_sb *sb, uint32_t i, bool *ok, rvldb_error *error)
{
	if (i + 1 >= qvm->instruction.top)
		return false;
	rvldb_query_op first = qvm->instruction.op[i],
	               second = qvm->instruction.op[i + 1];
	if (!((lower_bound_op(first) && upper_bound_op(second)) ||
	        (upper_bound_op(first) && lower_bound_op(second))))
		return false;
	const char *col_a, *col_b, *lit_a, *lit_b;
	if (!peek_comparison(qvm, qvm->data.cursor, &col_a, &lit_a) ||
	    !peek_comparison(qvm, qvm->data.cursor + 2, &col_b, &lit_b) ||
	    strcmp(col_a, col_b) != 0)
		return false;
	rvldb_column *c = rvldb_column_get(qvm->db, col_a);
	if (c == nullptr || c->virtual_ || c->filters.filter_pre != nullptr ||
	    c->filters.filter_post != nullptr ||
	    c->interface.string.between == nullptr)
		return false;
	bool lower_first = lower_bound_op(first);
	rvldb_query_op lower_op = lower_first ? first : second,
	               upper_op = lower_first ? second : first;
	qvm->data.cursor += 4;
	*ok = rvldb_string_between(sb, qvm->db, col_a,
	    lower_first ? lit_a : lit_b, lower_op == RVLDB_QUERY_O_GTE,
	    lower_first ? lit_b : lit_a, upper_op == RVLDB_QUERY_O_LTE, error);
	return true;
}

} // namespace

namespace {

// Narrows `sb` to the rows of the database: the cells of its row key that
// are set. A fresh set is filled with them.
bool
keep_rows(rvldb_qvm *qvm, rvldb_sb *sb, rvldb_error *error)
{
	const char *key = qvm->db->row_key.load(std::memory_order_acquire);
	if (key == nullptr || rvldb_column_get(qvm->db, key) == nullptr)
		return true;
	static const char *const unset[1] = {nullptr};
	return rvldb_string_ne(sb, qvm->db, key, unset, 1, error);
}

} // namespace

bool
qvm_run_filters(rvldb_qvm *qvm, rvldb_sb *sb, rvldb_error *error)
{
	bool grouped = false;
	if (!keep_rows(qvm, sb, error)) {
		qvm->data.cursor = 0;
		return false;
	}
	for (uint32_t i = 0; i < qvm->instruction.top; i++) {
		uint64_t start = qvm_now(qvm);
		if (qvm_budget_spent(qvm, error)) {
			qvm->data.cursor = 0;
			return false;
		}
		bool ok = false;
		bool range = run_range(qvm, sb, i, &ok, error);
		if (!range)
			ok = run_op(
			    qvm, sb, qvm->instruction.op[i], &grouped, error);
		if (!ok) {
			qvm->data.cursor = 0;
			return false;
		}
		qvm->stats.filter.times[i] += qvm_now(qvm) - start;
		if (range)
			i++; // the upper bound's operator ran with the lower
	}
	qvm->data.cursor = 0;
	return true;
}

bool
qvm_execute_filter(rvldb_qvm *qvm, rvldb_error *error)
{
	// A machine run again filters its whole result further.
	if (!qvm_window_rerun(qvm, error))
		return false;
	for (uint32_t i = 0; i < qvm->instruction.top; i++)
		qvm->stats.filter.times[i] = 0;
	if (qvm->results.filter.rows == nullptr) {
		bool done = false;
		if (!qvm_window_top_rows(qvm, &done, error))
			return false;
		if (done)
			return true;
		qvm->results.filter.rows = rvldb_sb_create();
		if (qvm->results.filter.rows == nullptr)
			return rvldb_error_set(
			    error, "bitmap allocation failure", 0);
	}
	return qvm_run_filters(qvm, qvm->results.filter.rows, error);
}
