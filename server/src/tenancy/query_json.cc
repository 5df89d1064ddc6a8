/*
 * Turns a JSON query document into steps of a query machine, or only checks the document's form
 * when the machine is NULL. The compile state starts in rvl_rvldb_compile_init and is filled by
 * rvl_rvldb_parse, which hands the document's members to one compiler each. It carries the
 * machine, the selected columns, the filter literals and the names of unknown members. It borrows
 * strings from the document, so the document has to outlive it; rvl_rvldb_compile_deinit frees
 * what the state owns, after a refusal too. Apart from compiling, the code reports ignored members
 * in a reply and describes a column, with the operations offered for its type, as JSON.
 */
#include "tenancy/query_json.h"

#include <errno.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "base/escape.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"

// Goes out with RVL_RVLDB_E_WRITE_DENIED, so that a caller can tell this refusal by its code from
// the others raised here, which carry 0 or an errno value.
const char rvl_rvldb_write_denied[] =
    "access denied: changing rows is a member's work; guests and API tokens "
    "only read them";

namespace {

// One filter operation as a query writes it, and the machine operation it becomes. Several names
// share one machine operation and differ only in their literal rule or flag.
struct filter_op {
	const char *name;
	rvldb_query_op op;
	// How many elements have to follow the operation's name in its condition.
	enum { EXACT_ONE, NONE, AT_LEAST_ONE } literal;
	// Kept apart from the flag's value because a flag atom is pushed even when the value is 0, as
	// for "regular-expression".
	bool has_flag;
	uint64_t flag;
};

// The set tests are comparisons with a NULL literal: "is-set" is not-equal to NULL, "is-not-set"
// equal to NULL. The four text searches are one regular-expression operation, told apart by the
// literal and invert flags.
const filter_op filter_ops[] = {
    {"equal", RVLDB_QUERY_O_EQ, filter_op::EXACT_ONE, false, 0},
    {"not-equal", RVLDB_QUERY_O_NE, filter_op::EXACT_ONE, false, 0},
    {"is-set", RVLDB_QUERY_O_NE, filter_op::NONE, false, 0},
    {"is-not-set", RVLDB_QUERY_O_EQ, filter_op::NONE, false, 0},
    {"regular-expression", RVLDB_QUERY_O_RE, filter_op::AT_LEAST_ONE, true, 0},
    {"inverse-regular-expression", RVLDB_QUERY_O_RE, filter_op::AT_LEAST_ONE,
        true, RVLDB_QUERY_RE_INVERT},
    {"contains", RVLDB_QUERY_O_RE, filter_op::AT_LEAST_ONE, true,
        RVLDB_QUERY_RE_LITERAL},
    {"not-contains", RVLDB_QUERY_O_RE, filter_op::AT_LEAST_ONE, true,
        RVLDB_QUERY_RE_LITERAL | RVLDB_QUERY_RE_INVERT},
    {"at-least", RVLDB_QUERY_O_GTE, filter_op::AT_LEAST_ONE, false, 0},
    {"greater-than", RVLDB_QUERY_O_GT, filter_op::AT_LEAST_ONE, false, 0},
    {"at-most", RVLDB_QUERY_O_LTE, filter_op::AT_LEAST_ONE, false, 0},
    {"less-than", RVLDB_QUERY_O_LT, filter_op::AT_LEAST_ONE, false, 0},
};

struct fold_op {
	const char *name;
	rvldb_query_pr pr;
};

// Only "bin" and "distribution" have their arguments read, in compile_fold; elements after the
// name of another operation are ignored.
const fold_op fold_ops[] = {
    {"unique", RVLDB_QUERY_P_UNIQUE},
    {"histogram", RVLDB_QUERY_P_HISTOGRAM},
    {"distribution", RVLDB_QUERY_P_DISTRIBUTION},
    {"sum", RVLDB_QUERY_P_SUM},
    {"range", RVLDB_QUERY_P_RANGE},
    {"bin", RVLDB_QUERY_P_BIN},
    {"object", RVLDB_QUERY_P_OBJECT},
    {"tail", RVLDB_QUERY_P_TAIL},
    {"head", RVLDB_QUERY_P_HEAD},
    {"first", RVLDB_QUERY_P_FIRST},
    {"last", RVLDB_QUERY_P_LAST},
    {"mean", RVLDB_QUERY_P_MEAN},
};

// Values below this fold every value into too many bins to print.
constexpr int64_t BIN_GRANULARITY_MIN = 32;
constexpr size_t PROJECTION_MAX = 128;
constexpr size_t ORDER_MAX = RVLDB_SORT_TERM_MAX;

// Callers return this result as their own refusal, so it counts on rvldb_error_set returning
// false.
bool
fail(rvldb_error *error, const char *message, uint64_t code = 0)
{
	return rvldb_error_set(error, message, code);
}

// A refused filter condition's message names its column and operation.
// The text lives in a buffer of the thread, until its next refusal.
void
name_condition(const char *column, json_object *cond, rvldb_error *error)
{
	static thread_local char text[512];
	json_object *first = json_object_is_type(cond, json_type_array)
	    ? json_object_array_get_idx(cond, 0)
	    : nullptr;
	const char *op = json_object_is_type(first, json_type_string)
	    ? json_object_get_string(first)
	    : nullptr;
	// A message already in the buffer is left alone: printing it into itself would overlap source
	// and target, which snprintf does not allow. The precision limits below keep a long column or
	// operation name from filling the 512 bytes.
	if (error->message == nullptr || error->message == text)
		return;
	if (op != nullptr)
		snprintf(text, sizeof text,
		    "%s: column \"%.64s\", operation \"%.32s\"",
		    error->message, column, op);
	else
		snprintf(text, sizeof text, "%s: column \"%.64s\"",
		    error->message, column);
	error->message = text;
}

// The name may be NULL-free text of any JSON value: a condition starting with the number 5 is
// looked up as "5" and found unknown.
const filter_op *
filter_op_find(const char *name)
{
	for (const filter_op &op : filter_ops)
		if (strcmp(op.name, name) == 0)
			return &op;
	return NULL;
}

// Pushes the left operand of a condition. The label is the key inside the filter document, not a
// copy made here.
bool
push_column(rvldb_qvm *qvm, const char *label, rvldb_error *error)
{
	rvldb_query atom = {};
	atom.type = RVLDB_QUERY_T_COLUMN;
	atom.atom.column.label = label;
	return rvldb_qvm_atom_push(qvm, &atom, error);
}

// Fills slot `at` with the forms a text is stored in: JSON-escaped, and
// quote-escaped when that differs (control bytes).
bool
stored_forms(
    rvl_rvldb_slab *slab, uint32_t at, const char *text, uint64_t *n_value)
{
	// The escaped texts belong to the slab, and rvl_rvldb_compile_deinit frees them. If the second
	// escape fails, the first is still in its owned place and is freed there too.
	char **owned = slab->owned[at];
	if (!rvl_string_json_escape(&owned[0], text) ||
	    !rvl_string_quote_escape(&owned[1], text))
		return false;
	slab->cache[at][0] = owned[0];
	*n_value = 1;
	// The second form counts only when it differs: a plain word such as abc is the same under both
	// escapes and gives one value, while a text the two escape differently gives two.
	if (strcmp(owned[0], owned[1]) != 0)
		slab->cache[at][(*n_value)++] = owned[1];
	return true;
}

// Compiles one condition, such as ["equal", "abc"], in postfix order: column, literal, flag if the
// operation has one, then the operation. With no machine it stops after checking the form and
// taking a slab slot, so validation meets the same limit on the number of filters.
bool
filter_condition(rvldb_qvm *qvm, const char *column, json_object *cond,
    rvl_rvldb_slab *slab, rvldb_error *error)
{
	if (!json_object_is_type(cond, json_type_array))
		return fail(error, "column operation must be in array");
	size_t n = json_object_array_length(cond);
	json_object *first = json_object_array_get_idx(cond, 0);
	if (n == 0 || first == NULL)
		return fail(error, "empty column operations unsupported");
	// json-c gives a value that is not a string as its JSON text, so such a first element simply
	// matches no operation.
	const filter_op *op = filter_op_find(json_object_get_string(first));
	if (op == NULL)
		return fail(error, "unknown operation");

	const char *literal = NULL;
	switch (op->literal) {
	case filter_op::EXACT_ONE: {
		if (n != 2)
			return fail(error,
			    "filter operation requires exactly one literal");
		json_object *v = json_object_array_get_idx(cond, 1);
		// A number works as a literal through its JSON text: ["equal", 5] compares with "5". A
		// JSON null is a NULL pointer in json-c and leaves the literal NULL.
		literal = v == NULL ? NULL : json_object_get_string(v);
		// The star stands for no value, so ["equal", "*"] compiles to the same steps as
		// ["is-not-set"], and ["not-equal", "*"] to those of ["is-set"].
		if (literal != NULL && strcmp(literal, "*") == 0)
			literal = NULL;
		break;
	}
	case filter_op::NONE:
		if (n != 1)
			return fail(error,
			    "filter operation requires exactly one literal");
		break;
	case filter_op::AT_LEAST_ONE: {
		if (n < 2)
			return fail(error,
			    "filter operation requires at least one literal");
		literal =
		    json_object_get_string(json_object_array_get_idx(cond, 1));
		if (literal == NULL)
			return fail(error, "missing argument");
		// The length limit covers "contains" and "not-contains" as well, since they are run as
		// regular expressions.
		if (op->op == RVLDB_QUERY_O_RE &&
		    strlen(literal) > RVL_RVLDB_REGEX_MAX)
			return fail(error, "regular expression too long");
		break;
	}
	}

	if (slab->count >= RVL_RVLDB_SLAB_SLOTS)
		return fail(error, "too many filters");
	// The slot is counted before anything is allocated for it: deinit walks only the counted
	// slots, so a failure further down leaks nothing.
	uint32_t at = slab->count++;
	const char **slot = slab->cache[at];
	// The unescaped literal points into the document. For the operations with exactly one literal,
	// stored_forms replaces it with escaped texts; the others, regular expressions among them,
	// pass it on as written.
	slot[0] = literal;
	uint64_t n_value = 1;
	if (qvm == NULL)
		return true;
	if (op->literal == filter_op::EXACT_ONE && literal != NULL &&
	    !stored_forms(slab, at, literal, &n_value))
		return fail(error, "allocation failure", ENOMEM);

	if (!push_column(qvm, column, error))
		return false;
	rvldb_query lit = {};
	lit.type = RVLDB_QUERY_T_LITERAL;
	// The atom gets the address of the slab's array, so the slot must not be reused for another
	// condition.
	lit.atom.literal.value = slot;
	lit.atom.literal.n_value = n_value;
	if (!rvldb_qvm_atom_push(qvm, &lit, error))
		return false;
	if (op->has_flag) {
		rvldb_query flag = {};
		flag.type = RVLDB_QUERY_T_FLAG;
		flag.atom.flag.flags = op->flag;
		if (!rvldb_qvm_atom_push(qvm, &flag, error))
			return false;
	}
	return rvldb_qvm_op_push(qvm, op->op, error);
}

// Compiles a fold such as {"size": [["sum"], ["bin", 64, 0, 1000]]}: each key is a column, each
// inner array one aggregate with its arguments after the name. Aggregates reach the machine one by
// one, so a refusal can leave earlier ones in it.
bool
compile_fold(rvl_rvldb_compile *c, json_object *fold, rvldb_error *error)
{
	if (!json_object_is_type(fold, json_type_object))
		return fail(error, "fold must be an object");
	json_object_object_foreach(fold, column, ops)
	{
		if (!json_object_is_type(ops, json_type_array))
			return fail(error, "fold operations must be in array");
		size_t n = json_object_array_length(ops);
		for (size_t i = 0; i < n; i++) {
			json_object *agg = json_object_array_get_idx(ops, i);
			if (!json_object_is_type(agg, json_type_array))
				return fail(
				    error, "fold operation must be in array");
			json_object *name = json_object_array_get_idx(agg, 0);
			if (!json_object_is_type(name, json_type_string))
				return fail(
				    error, "fold operation must be string");
			const fold_op *op = NULL;
			for (const fold_op &f : fold_ops)
				if (strcmp(f.name,
				        json_object_get_string(name)) == 0)
					op = &f;
			if (op == NULL) {
				// Named with its column, as a refused filter
				// condition is.
				fail(error, "unknown aggregate operation");
				name_condition(column, agg, error);
				return false;
			}

			// Two are enough: "bin" may set a limit and a range, "distribution" a limit only.
			rvldb_qvm_modifier mods[2] = {};
			size_t n_mods = 0;
			// The count includes the operation's name, so ["bin", 64, 0, 1000] has 4 elements and
			// its range starts at index 2.
			size_t n_args = json_object_array_length(agg);
			if (op->pr == RVLDB_QUERY_P_BIN) {
				json_object *g =
				    json_object_array_get_idx(agg, 1);
				// A null granularity is skipped, which lets ["bin", null, 0, 1000] give a range
				// without a limit.
				if (n_args > 1 && g != NULL) {
					if (!json_object_is_type(
					        g, json_type_int))
						return fail(error,
						    "granularity must be an "
						    "integer");
					int64_t v = json_object_get_int64(g);
					if (v < BIN_GRANULARITY_MIN)
						return fail(error,
						    "granularity must be at "
						    "least 32");
					// The limit field has 32 bits. A granularity of 5000000000 becomes 4294967295
					// here; a bare cast would wrap it to 705032704.
					if (v > UINT32_MAX)
						v = UINT32_MAX;
					mods[n_mods].modifier =
					    RVLDB_QUERY_P_M_LIMIT;
					mods[n_mods++].v.limit = (uint32_t)v;
				}
				if (n_args > 2) {
					json_object *s =
					    json_object_array_get_idx(agg, 2);
					// Reading index 3 before the count is checked does no harm, because json-c
					// returns NULL past the end of an array; the value is used only after the
					// check.
					json_object *e =
					    json_object_array_get_idx(agg, 3);
					int64_t lo = json_object_get_int64(s);
					if (lo < 0)
						return fail(error,
						    "start of range must be "
						    "at-least 0");
					if (n_args < 4)
						return fail(error,
						    "full range must be "
						    "supplied");
					int64_t hi = json_object_get_int64(e);
					if (hi < 0)
						return fail(error,
						    "start of range must be "
						    "at-least 0");
					// The order of the two ends is tested only while compiling; validation lets
					// this part through.
					if (c->qvm != NULL && hi <= lo)
						return fail(error,
						    "invalid range, end must "
						    "be greater than start");
					mods[n_mods].modifier =
					    RVLDB_QUERY_P_M_RANGE;
					mods[n_mods].v.range.low = (uint64_t)lo;
					mods[n_mods++].v.range.high =
					    (uint64_t)hi;
				}
			} else if (op->pr == RVLDB_QUERY_P_DISTRIBUTION &&
			    n_args > 1) {
				json_object *g =
				    json_object_array_get_idx(agg, 1);
				if (!json_object_is_type(g, json_type_int))
					return fail(error,
					    "granularity must be an integer");
				int64_t v = json_object_get_int64(g);
				if (v < 1)
					return fail(error,
					    "granularity must be at least 1");
				mods[n_mods].modifier = RVLDB_QUERY_P_M_LIMIT;
				mods[n_mods++].v.limit =
				    v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
			}
			if (c->qvm != NULL &&
			    !rvldb_qvm_aggregate(
			        c->qvm, op->pr, column, mods, n_mods, error))
				return false;
		}
	}
	// Set for an empty fold object too, and read by compile_select, which refuses to combine the
	// two. This is why rvl_rvldb_parse compiles the fold before the selection.
	c->fold = true;
	return true;
}

// The group is an array holding exactly one column, as in ["host"]; an empty array and a null
// element are refused alike.
bool
compile_group(rvl_rvldb_compile *c, json_object *group, rvldb_error *error)
{
	if (!json_object_is_type(group, json_type_array))
		return fail(error, "group must be array");
	size_t n = json_object_array_length(group);
	if (n > 1)
		return fail(error, "only one group column supported");
	json_object *col = json_object_array_get_idx(group, 0);
	if (n == 0 || col == NULL)
		return fail(error, "group value extraction failure");
	if (c->qvm == NULL)
		return true;
	rvldb_query_group_term term = {json_object_get_string(col)};
	return rvldb_qvm_group_by_term_push(c->qvm, &term, error);
}

// Gathers the selected columns in the state's projection rather than in the machine, in the order
// given and with duplicates kept. It does the same work with or without a machine.
bool
compile_select(rvl_rvldb_compile *c, json_object *select, rvldb_error *error)
{
	if (c->fold)
		return fail(
		    error, "selection and folding are mutually exclusive");
	if (!json_object_is_type(select, json_type_array))
		return fail(
		    error, "select operation must be an array of strings");
	size_t n = json_object_array_length(select);
	if (n == 0)
		return fail(error, "must project a column");
	if (n > PROJECTION_MAX)
		return fail(error, "too many projected columns");

	rvl_rvldb_projection *p = &c->projection;
	// The result goes through a separate pointer, so that when realloc fails the old array stays
	// in the projection for deinit to free.
	if (p->length + n > p->capacity) {
		size_t cap = p->length + n;
		void *grown = realloc(p->names, cap * sizeof *p->names);
		if (grown == NULL)
			return fail(error, "allocation failure", errno);
		p->names = static_cast<const char **>(grown);
		p->capacity = cap;
	}
	for (size_t i = 0; i < n; i++) {
		json_object *col = json_object_array_get_idx(select, i);
		if (col == NULL)
			return fail(error, "column extraction failure");
		if (!json_object_is_type(col, json_type_string))
			return fail(error, "column must be string");
		const char *name = json_object_get_string(col);
		if (name == NULL)
			return fail(error, "internal allocation failure");
		// Only the array is the state's; each name stays the document's string.
		p->names[p->length++] = name;
	}
	return true;
}

bool
compile_page(
    rvl_rvldb_compile *c, json_object *v, bool limit, rvldb_error *error)
{
	if (!json_object_is_type(v, json_type_int))
		return fail(error,
		    limit ? "limit must be of integer type"
		          : "offset must be of integer type");
	int64_t n = json_object_get_int64(v);
	// Zero passes. A negative number has to be stopped before the cast below, which would turn -1
	// into 18446744073709551615.
	if (n < 0)
		return fail(error,
		    limit ? "limit must be positive"
		          : "offset must be positive");
	if (c->qvm == NULL)
		return true;
	return limit
	    ? rvldb_qvm_set_pagination_limit(c->qvm, (uint64_t)n, error)
	    : rvldb_qvm_set_pagination_offset(c->qvm, (uint64_t)n, error);
}

// A member that changes rows is compiled only for a caller that may change
// them; validation (no machine) checks the form alone.
bool
write_allowed(const rvl_rvldb_compile *c, rvldb_error *error)
{
	if (c->qvm == NULL || c->may_write)
		return true;
	return fail(error, rvl_rvldb_write_denied, RVL_RVLDB_E_WRITE_DENIED);
}

// Compiles assignments such as {"state": "open", "owner": null}. A string is passed on
// quote-escaped, a null as a NULL value.
bool
compile_set(rvl_rvldb_compile *c, json_object *set, rvldb_error *error)
{
	if (!write_allowed(c, error))
		return false;
	if (!json_object_is_type(set, json_type_object))
		return fail(error, "set must be an object");
	json_object_object_foreach(set, column, value)
	{
		if (value != NULL &&
		    !json_object_is_type(value, json_type_string))
			return fail(error, "invalid set value type");
		// Without a machine the loop still goes on, so that the type of every value is checked.
		if (c->qvm == NULL)
			continue;
		char *escaped = NULL;
		if (value != NULL &&
		    !rvl_string_quote_escape(
		        &escaped, json_object_get_string(value)))
			return fail(error, "allocation failure", ENOMEM);
		bool ok = rvldb_qvm_set(c->qvm, column, escaped, error);
		// Freed before the result is looked at, so that both outcomes release it; for a null value
		// this frees NULL, which does nothing.
		free(escaped);
		if (!ok)
			return false;
	}
	return true;
}

// Accepts one form: {"fingerprint": [{"type": "merge", "arguments": ["a", "b"]}]}, with "unmerge"
// as the other type. The arguments are gathered into one array and handed over in a single call.
bool
compile_actions(rvl_rvldb_compile *c, json_object *actions, rvldb_error *error)
{
	if (!write_allowed(c, error))
		return false;
	if (!json_object_is_type(actions, json_type_object))
		return fail(error, "invalid action value type");
	json_object *fp;
	if (!json_object_object_get_ex(actions, "fingerprint", &fp))
		return fail(
		    error, "fingerprint object not found in action object");
	if (!json_object_is_type(fp, json_type_array))
		return fail(error, "fingerprint action type is not an array");
	if (json_object_array_length(fp) != 1)
		return fail(
		    error, "fingerprint action only allows for one parameter");
	json_object *action = json_object_array_get_idx(fp, 0);
	if (action == NULL)
		return fail(error, "internal json decoding error");
	json_object *type, *args;
	// The order matters: each lookup fills its pointer, and the type tests run only once both have
	// succeeded. An action that is not an object fails at the first lookup.
	if (!json_object_object_get_ex(action, "type", &type) ||
	    !json_object_object_get_ex(action, "arguments", &args) ||
	    !json_object_is_type(type, json_type_string) ||
	    !json_object_is_type(args, json_type_array))
		return fail(error,
		    "type or arguments missing or wrong type in actions");
	const char *t = json_object_get_string(type);
	bool merge;
	if (strcmp(t, "merge") == 0)
		merge = true;
	else if (strcmp(t, "unmerge") == 0)
		merge = false;
	else
		return fail(error, "wrong action type");

	size_t n = json_object_array_length(args);
	const char **fps = NULL;
	// With no arguments nothing is allocated, because calloc of zero elements may return NULL and
	// would look like a failure. Such an action is accepted and does nothing.
	if (n > 0) {
		fps = static_cast<const char **>(calloc(n, sizeof *fps));
		if (fps == NULL)
			return fail(error, "memory allocation error", ENOMEM);
	}
	bool ok = true;
	for (size_t i = 0; ok && i < n; i++) {
		json_object *a = json_object_array_get_idx(args, i);
		if (!json_object_is_type(a, json_type_string))
			ok = fail(error, "argument not a string");
		else if ((fps[i] = json_object_get_string(a)) == NULL)
			ok = fail(error, "internal json decoding error");
	}
	if (ok && c->qvm != NULL && n > 0)
		ok = rvldb_qvm_merge(c->qvm, merge, n, fps, error);
	// Frees the array alone; the strings in it belong to the document.
	free(fps);
	return ok;
}

bool
compile_seq(rvl_rvldb_compile *c, json_object *seq, rvldb_error *error)
{
	// A null "seq" counts as absent, unlike the other compiled members, whose type checks refuse
	// null.
	if (seq == NULL)
		return true;
	if (!json_object_is_type(seq, json_type_int))
		return fail(error, "seq must be of integer type");
	if (c->qvm != NULL)
		rvldb_qvm_set_seq(c->qvm, (uint64_t)json_object_get_int64(seq));
	return true;
}

void
append_json_text(rvl_cbuf_t **b, const char *text)
{
	char *escaped = NULL;
	// A missing text, or one that cannot be escaped, adds nothing: the caller has already written
	// the opening quote and writes the closing one, so the value becomes an empty string and the
	// JSON stays well formed.
	if (text == NULL || !rvl_string_json_escape(&escaped, text)) {
		rvl_cbuf_append(b, "", 0);
		return;
	}
	rvl_cbuf_append(b, escaped, strlen(escaped));
	free(escaped);
}

// Writes the names without escaping them, so it suits only fixed names like those in
// rvl_rvldb_column_describe.
void
append_names(rvl_cbuf_t **b, const char *const *names, size_t n)
{
	rvl_cbuf_append(b, "[", 1);
	for (size_t i = 0; i < n; i++)
		rvl_cbuf_printf(b, "%s\"%s\"", i ? "," : "", names[i]);
	rvl_cbuf_append(b, "]", 1);
}

} // namespace

// Has to come before any other use of the state. It clears may_write as well, so a caller allowed
// to change rows sets that afterwards. The zeroed pointers are what lets deinit run on a state
// that was never filled.
void
rvl_rvldb_compile_init(rvl_rvldb_compile *c, rvldb_qvm *qvm)
{
	memset(c, 0, sizeof *c);
	c->qvm = qvm;
}

// Leaves the machine to its owner. The slab's cache entries are not cleared and may point at freed
// texts, so they must not be read afterwards. A second call finds nothing left to free.
void
rvl_rvldb_compile_deinit(rvl_rvldb_compile *c)
{
	free(c->projection.names);
	c->projection = {};
	for (uint32_t i = 0; i < c->slab.count; i++)
		for (char *&text : c->slab.owned[i]) {
			free(text);
			text = NULL;
		}
	c->slab.count = 0;
}

// Compiles a filter such as [{"host": [["equal", "a"], ["is-set"]]}]: one object, whose keys are
// columns with a list of conditions each. Conditions before a refused one are already in the
// machine, so a machine must not be run after a failure.
bool
rvl_rvldb_qvm_filter(rvldb_qvm *qvm, json_object *filter, rvl_rvldb_slab *slab,
    rvldb_error *error)
{
	if (!json_object_is_type(filter, json_type_array))
		return fail(error, "malformed filter");
	size_t n = json_object_array_length(filter);
	if (n > 1)
		return fail(error, "only one filter supported");
	json_object *element = json_object_array_get_idx(filter, 0);
	if (n == 0 || element == NULL)
		return fail(error, "filter value extraction failure");
	if (!json_object_is_type(element, json_type_object))
		return fail(error, "filter element must be object");

	json_object_object_foreach(element, column, conditions)
	{
		if (!json_object_is_type(conditions, json_type_array))
			return fail(
			    error, "column operations must be in array");
		size_t m = json_object_array_length(conditions);
		for (size_t i = 0; i < m; i++) {
			json_object *cond =
			    json_object_array_get_idx(conditions, i);
			if (!filter_condition(qvm, column, cond, slab, error)) {
				// Runs before the log line so that the log shows the column and operation as well.
				name_condition(column, cond, error);
				rvl_log(RVL_LOG_WARNING,
				    "Failed parsing filter: %s\n",
				    error->message);
				return false;
			}
		}
	}
	return true;
}

// Compiles an order such as [{"name": "time", "ordering": "descending"}]. Terms are pushed in
// array order; an empty array is accepted and pushes none.
bool
rvl_rvldb_qvm_order(rvldb_qvm *qvm, json_object *order, rvldb_error *error)
{
	if (!json_object_is_type(order, json_type_array))
		return fail(error, "order field must be an array");
	size_t n = json_object_array_length(order);
	if (n > ORDER_MAX)
		return fail(error, "maximum 16 order supported");
	bool ok = true;
	for (size_t i = 0; ok && i < n; i++) {
		json_object *e = json_object_array_get_idx(order, i);
		json_object *name, *ordering;
		// The zeroed order stands for ascending: both a missing "ordering" and an explicit
		// "ascending" leave it untouched.
		rvldb_query_sort_term term = {};
		if (!json_object_is_type(e, json_type_object))
			ok = fail(error, "order element must be an object");
		else if (!json_object_object_get_ex(e, "name", &name))
			ok = fail(error, "order name is required");
		else if (!json_object_is_type(name, json_type_string))
			ok = fail(error, "order name must be a string");
		else if ((term.literal = json_object_get_string(name)) == NULL)
			ok = fail(error, "internal error");
		else if (json_object_object_get_ex(e, "ordering", &ordering)) {
			const char *o;
			if (!json_object_is_type(ordering, json_type_string))
				ok = fail(error, "ordering must be a string");
			else if ((o = json_object_get_string(ordering)) == NULL)
				ok = fail(error, "internal error");
			else if (strcmp(o, "descending") == 0)
				term.order = RVLDB_QUERY_SORT_DESCENDING;
			else if (strcmp(o, "ascending") != 0)
				ok = fail(error, "unknown ordering literal");
		}
		if (ok && qvm != NULL)
			ok = rvldb_qvm_sort_term_push(qvm, &term, error);
	}
	if (!ok)
		rvl_log(RVL_LOG_WARNING, "Failed parsing order: %s\n",
		    error->message);
	return ok;
}

namespace {

// The members of a query document: those compiled, in their order, and the
// two the runner reads ("table" before compiling, "template" after).
const char *const query_members[] = {"filter", "fold", "group", "select",
    "order", "limit", "offset", "set", "actions", "seq", "table", "template"};

// A member the query does not know is ignored; its name is kept so that the
// reply can show it (a misspelt "select" would otherwise pass unseen).
void
members_note_unknown(rvl_rvldb_compile *c, json_object *doc)
{
	json_object_object_foreach(doc, key, value)
	{
		(void)value;
		bool known = false;
		for (const char *m : query_members)
			known = known || strcmp(key, m) == 0;
		if (known)
			continue;
		// Only the first RVL_RVLDB_IGNORED_MAX names are kept, while the total counts each unknown
		// member. The name is stored before the count is raised, since the count is the index of
		// the next free place. The names are the document's own keys.
		if (c->ignored.count < RVL_RVLDB_IGNORED_MAX)
			c->ignored.names[c->ignored.count] = key;
		c->ignored.total++;
		c->ignored.count += c->ignored.count < RVL_RVLDB_IGNORED_MAX;
	}
}

// The length of text's first `max` bytes cut back to a character's start,
// so that a name cut short stays UTF-8.
size_t
utf8_cut(const char *text, size_t max)
{
	size_t n = strlen(text);
	if (n <= max)
		return n;
	// Bytes of the form 10xxxxxx continue a character. For the bytes 61 C3 A9 and a max of 2, the
	// byte at index 2 is A9, so the cut moves to 1 and leaves just the 61, not half of the second
	// character.
	while (max > 0 && ((unsigned char)text[max] & 0xc0) == 0x80)
		max--;
	return max;
}

} // namespace

// Compiles the members in a fixed order, whatever their order in the document, and stops at the
// first refusal. Absent members are skipped, so an empty object passes. Unknown names are noted
// first and are therefore known even when a later member is refused.
bool
rvl_rvldb_parse(rvl_rvldb_compile *c, json_object *doc, rvldb_error *error)
{
	if (!json_object_is_type(doc, json_type_object))
		return fail(error, "query must be an object");
	members_note_unknown(c, doc);
	json_object *v;
	if (json_object_object_get_ex(doc, "filter", &v) &&
	    !rvl_rvldb_qvm_filter(c->qvm, v, &c->slab, error))
		return false;
	if (json_object_object_get_ex(doc, "fold", &v) &&
	    !compile_fold(c, v, error))
		return false;
	if (json_object_object_get_ex(doc, "group", &v) &&
	    !compile_group(c, v, error))
		return false;
	if (json_object_object_get_ex(doc, "select", &v) &&
	    !compile_select(c, v, error))
		return false;
	if (json_object_object_get_ex(doc, "order", &v) &&
	    !rvl_rvldb_qvm_order(c->qvm, v, error))
		return false;
	if (json_object_object_get_ex(doc, "limit", &v) &&
	    !compile_page(c, v, true, error))
		return false;
	if (json_object_object_get_ex(doc, "offset", &v) &&
	    !compile_page(c, v, false, error))
		return false;
	if (json_object_object_get_ex(doc, "set", &v) &&
	    !compile_set(c, v, error))
		return false;
	if (json_object_object_get_ex(doc, "actions", &v) &&
	    !compile_actions(c, v, error))
		return false;
	if (json_object_object_get_ex(doc, "seq", &v) &&
	    !compile_seq(c, v, error))
		return false;
	return true;
}

// Runs the parse with no machine. A document that passes can still be refused when compiled, where
// the caller's right to change rows, the order of a bin range's ends and the machine's own checks
// come in.
bool
rvl_rvldb_json_validate(json_object *doc, rvldb_error *error)
{
	rvl_rvldb_compile c;
	rvl_rvldb_compile_init(&c, NULL);
	bool ok = rvl_rvldb_parse(&c, doc, error);
	rvl_rvldb_compile_deinit(&c);
	return ok;
}

// Reopens the JSON object in *stats to add two members: {"rows": 1} with one unknown member
// "selct" becomes {"rows": 1, "ignored": ["selct"], "n_ignored": 1}. With no unknown members, or a
// text not ending in a brace, it succeeds and changes nothing. False means memory ran out, and
// *stats is then as it was.
bool
rvl_rvldb_ignored_append(const rvl_rvldb_compile *c, char **stats)
{
	if (c->ignored.total == 0 || *stats == NULL)
		return true;
	size_t length = strlen(*stats);
	if (length == 0 || (*stats)[length - 1] != '}')
		return true;
	rvl_cbuf_t *b = rvl_cbuf_create(length + 128);
	if (b == NULL)
		return false;
	// Copies all but the closing brace, which the tail writes again.
	bool ok = rvl_cbuf_append(&b, *stats, length - 1) &&
	    rvl_cbuf_append(&b, ", \"ignored\": [", 14);
	for (size_t i = 0; ok && i < c->ignored.count; i++) {
		const char *name = c->ignored.names[i];
		// Cut before escaping: a cut made afterwards could fall inside an escape sequence.
		std::string cut(name, utf8_cut(name, RVL_RVLDB_IGNORED_NAME_MAX));
		char *escaped = NULL;
		ok = rvl_string_json_escape(&escaped, cut.c_str()) &&
		    rvl_cbuf_append(&b, i == 0 ? "\"" : ", \"", i == 0 ? 1 : 3) &&
		    rvl_cbuf_append(&b, escaped, strlen(escaped)) &&
		    rvl_cbuf_append(&b, "\"", 1);
		free(escaped);
	}
	// Room enough for the largest count: 16 characters before it, 20 digits, the brace and the
	// terminator make 38.
	char tail[48];
	snprintf(tail, sizeof tail, "], \"n_ignored\": %zu}",
	    c->ignored.total);
	ok = ok && rvl_cbuf_append(&b, tail, strlen(tail));
	char *text = NULL;
	if (ok) {
		size_t n;
		const char *memory = rvl_cbuf_memory(b, &n);
		// Copied out by length, before the buffer that owns the memory is destroyed.
		text = strndup(memory, rvl_cbuf_length(b));
	}
	rvl_cbuf_destroy(b);
	if (text == NULL)
		return false;
	// The old text goes only once the new one exists. Both come from the malloc family, and the
	// caller frees the new one in its turn.
	free(*stats);
	*stats = text;
	return true;
}

// Returns a document the caller releases with json_object_put, or NULL for a NULL text or one that
// does not parse. Whatever was read before an error is released here.
json_object *
rvl_rvldb_json_parse(const char *text)
{
	if (text == NULL)
		return NULL;
	rvl_json_reader reader;
	json_object *doc = reader.read(text, strlen(text));
	if (reader.error() != json_tokener_success) {
		json_object_put(doc);
		doc = NULL;
	}
	return doc;
}

// Appends one JSON object for a column. The type picks the filter and aggregate names listed for
// it; they are spelled as in filter_ops and fold_ops, so a client can use them in a query
// unchanged.
bool
rvl_rvldb_column_describe(rvl_cbuf_t **b, const char *label,
    const char *description, const char *format, bool custom,
    rvldb_column *column)
{
	static const char *const dict_filters[] = {"contains", "equal",
	    "inverse-regular-expression", "not-contains", "not-equal",
	    "regular-expression"};
	static const char *const dict_aggs[] = {
	    "head", "histogram", "tail", "unique"};
	static const char *const bitmap_filters[] = {"equal", "not-equal"};
	static const char *const num_filters[] = {"at-least", "at-most",
	    "equal", "greater-than", "less-than", "not-equal"};
	static const char *const num_aggs[] = {"bin", "histogram", "head",
	    "mean", "range", "sum", "tail", "unique"};

	rvldb_column_type type = rvldb_column_type_get(column);
	rvl_cbuf_append(b, "{\"name\":\"", 9);
	append_json_text(b, label);
	rvl_cbuf_append(b, "\",\"description\":\"", 17);
	append_json_text(b, description);
	rvl_cbuf_append(b, "\",\"format\":\"", 12);
	append_json_text(
	    b, format == NULL || *format == '\0' ? "none" : format);
	const char *tname = rvldb_type_from_value(type);
	rvl_cbuf_printf(b,
	    "\",\"custom\":%s,\"state\":\"enabled\",\"type\":\"%s\","
	    "\"filter\":",
	    custom ? "true" : "false", tname != NULL ? tname : "");
	// The numbers passed with the lists are their lengths, so a name added to a list needs its
	// number raised here, in two places for num_aggs.
	if (type == RVLDB_COLUMN_T_DICTIONARY) {
		append_names(b, dict_filters, 6);
		rvl_cbuf_append(b, ",\"aggregate\":", 13);
		append_names(b, dict_aggs, 4);
	} else if (type == RVLDB_COLUMN_T_BITMAP) {
		append_names(b, bitmap_filters, 2);
		rvl_cbuf_append(b, ",\"aggregate\":", 13);
		append_names(b, num_aggs, 8);
	} else {
		append_names(b, num_filters, 6);
		rvl_cbuf_append(b, ",\"aggregate\":", 13);
		append_names(b, num_aggs, 8);
	}
	rvl_cbuf_append(b, ",\"group\":true", 13);
	rvldb_column_stats stats;
	rvldb_error e;
	// Without statistics the object is closed all the same, just lacking that member.
	if (rvldb_column_statistics(column, &stats, &e))
		rvl_cbuf_printf(b, ",\"statistics\": {  \"used\": %s}}",
		    stats.usage == RVLDB_COLUMN_USED ? "true" : "false");
	else
		rvl_cbuf_append(b, "}", 1);
	return true;
}
