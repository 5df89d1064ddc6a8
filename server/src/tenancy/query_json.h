#pragma once
// The JSON query document compiled into a program of the column database's
// query machine: filter atoms and operators, folds, the group term, sort
// terms, the page, column assignments, fingerprint merges and the sequence.
//
// Column names, literals and projected names point into the parsed
// document, and literal atoms point at slots of the slab: both must outlive
// the machine's run.

#include <stddef.h>
#include <stdint.h>

#include "rvldb/qvm.h"

struct json_object;
struct rvl_cbuf;

#define RVL_RVLDB_SLAB_SLOTS 128
// A client's regular expression is compiled and run against every distinct
// value of a column; a bounded pattern keeps that cost bounded.
#define RVL_RVLDB_REGEX_MAX 1024

// The literals of a compilation, one slot each. An equality literal is
// compared with stored texts, which hold their text escaped for a JSON
// string: its slot holds the forms the text is stored in (a report's
// attribute is JSON-escaped, a "set" value quote-escaped), as copies the
// slab owns until rvl_rvldb_compile_deinit. Other literals point into the
// document.
struct rvl_rvldb_slab {
	const char *cache[RVL_RVLDB_SLAB_SLOTS][2];
	char *owned[RVL_RVLDB_SLAB_SLOTS][2];
	uint32_t count;
};

struct rvl_rvldb_projection {
	const char **names;
	size_t length;
	size_t capacity;
};

// The error code of a query that would change rows ("set", "actions") for
// a caller that may only read them; the routes answer it as access denied.
#define RVL_RVLDB_E_WRITE_DENIED 0x100000000ull
// Its message, the same wherever the refusal is answered.
extern const char rvl_rvldb_write_denied[];
// Members of a document the query does not know: ignored, the first few
// named in the reply's statistics (pointers into the document).
#define RVL_RVLDB_IGNORED_MAX 8
#define RVL_RVLDB_IGNORED_NAME_MAX 64
struct rvl_rvldb_ignored {
	const char *names[RVL_RVLDB_IGNORED_MAX];
	size_t count; // names kept
	size_t total; // members ignored
};

// One compilation: a request and its template add up in the same state.
struct rvl_rvldb_compile {
	rvldb_qvm *qvm; // none in validation mode
	struct rvl_rvldb_slab slab;
	struct rvl_rvldb_projection projection;
	bool fold;
	// The caller may change rows; false (the default) refuses every
	// member that writes, whether in the document or in its template.
	bool may_write;
	struct rvl_rvldb_ignored ignored;
};

void rvl_rvldb_compile_init(struct rvl_rvldb_compile *c, rvldb_qvm *qvm);
void rvl_rvldb_compile_deinit(struct rvl_rvldb_compile *c);

bool rvl_rvldb_parse(
    struct rvl_rvldb_compile *c, struct json_object *doc, rvldb_error *error);
bool rvl_rvldb_qvm_filter(rvldb_qvm *qvm, struct json_object *filter,
    struct rvl_rvldb_slab *slab, rvldb_error *error);
bool rvl_rvldb_qvm_order(
    rvldb_qvm *qvm, struct json_object *order, rvldb_error *error);

// Adds to a statistics text (a JSON object, replaced in *stats) the
// members the compilation ignored: "ignored", their names (each cut to 64
// bytes at a character's start, at most 8), and "n_ignored", their count.
// Nothing changes when none was ignored; false when memory is exhausted.
bool rvl_rvldb_ignored_append(
    const struct rvl_rvldb_compile *c, char **stats);

// Checks every member's form and values without a machine.
bool rvl_rvldb_json_validate(struct json_object *doc, rvldb_error *error);

// Parses a query text leniently (a trailing comma is accepted); NULL when
// it is not JSON.
struct json_object *rvl_rvldb_json_parse(const char *text);

// Appends the description of one column: its type, the operators and
// aggregates that apply, and whether it holds values. Texts are escaped.
bool rvl_rvldb_column_describe(struct rvl_cbuf **b, const char *label,
    const char *description, const char *format, bool custom,
    rvldb_column *column);
