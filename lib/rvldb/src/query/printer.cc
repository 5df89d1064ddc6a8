// The result and statistics documents. Every text that reaches a document
// is escaped once: stored values and group keys are kept in their JSON-string
// form and written as stored (rvldb_cbuf_json_stored); column names, tags
// and sort terms, which come from clients as they are, are JSON-escaped.
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aggregates/fold.h"
#include "qvm_internal.h"

namespace {

// Starting size of a document's buffer. The helpers below take the buffer by address, so an append
// may replace it; hold no pointer into it across one.
constexpr uint32_t kDocumentBuffer = 16384;

// For names, tags and labels: the quotes come from fold_print_text, so callers add none. A null
// text is written as an empty string.
bool
text(rvldb_cbuf **b, const char *s)
{
	return fold_print_text(b, s != nullptr ? s : "");
}
// For literal JSON fragments only, since nothing is escaped. strlen leaves out the terminating
// zero; rvldb_qvm_pp_asprint appends the single one a finished document needs.
bool
raw(rvldb_cbuf **b, const char *s)
{
	return rvldb_cbuf_append(b, s, strlen(s));
}

// Accepts a null column, so that a name rvldb_column_get does not know can still be listed, with
// an empty tag.
const char *
tag_of(rvldb_column *c)
{
	return c != nullptr && c->tag != nullptr ? c->tag : "";
}

bool
merge_document(rvldb_qvm *qvm, rvldb_cbuf **b)
{
	if (qvm->merge.group_name == nullptr)
		return raw(b, "{\"result\":\"failed\"}");
	return raw(b, "{\"result\":\"success\",\"group\":") &&
	    text(b, qvm->merge.group_name) && raw(b, "}");
}

// Needs the fingerprint column only when there are conflicts; with none, the success document is
// written before the lookup.
bool
set_document(rvldb_qvm *qvm, rvldb_cbuf **b, rvldb_error *error)
{
	uint64_t n = rvldb_sb_popcount(qvm->seq.conflicts);
	if (n == 0)
		return raw(b, "{\"result\":\"success\"}");
	rvldb_column *fp = rvldb_column_get(qvm->db, "fingerprint");
	if (fp == nullptr)
		return rvldb_error_set(
		    error, "column fingerprint not found", 0);
	rvldb_cbuf_printf(b,
	    "{\"result\":\"conflict\",\"n_conflicts\":%" PRIu64
	    ",\"conflicts\":[",
	    n);
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, qvm->seq.conflicts);
	uint64_t row;
	bool first = true;
	while (rvldb_sb_iterator_next(&it, &row)) {
		char *s = nullptr;
		if (!rvldb_column_string_value(&s, nullptr, fp, {row}, error))
			return false;
		// A row without a fingerprint text adds no entry and leaves first unchanged, so no stray
		// comma appears. It is still counted in n_conflicts.
		if (s == nullptr)
			continue;
		bool ok = (first || raw(b, ",")) && fold_print_stored(b, s);
		free(s);
		if (!ok)
			return rvldb_error_set(error, "cbuf_printf failed", 0);
		first = false;
	}
	return raw(b, "]}");
}

// Opens the object and ends with a comma, so the caller must write another member next and close
// the object itself. The seq is the global value at rendering time, not qvm->seq.
bool
header(rvldb_cbuf **b)
{
	return rvldb_cbuf_printf(b,
	           "{\"version\":\"1.0\",\"encoding\":\"rle\",\"seq\":%" PRIu64
	           ",",
	           rvldb_global_seq_get()) >= 0;
}

// Left out when limit and offset are both 0; a limit of 0 with an offset of 20 is still written.
// Like header, it ends with a comma, so another member has to follow.
bool
pagination(rvldb_qvm *qvm, rvldb_cbuf **b, bool spaced)
{
	if (qvm->pagination.limit == 0 && qvm->pagination.offset == 0)
		return true;
	return rvldb_cbuf_printf(b,
	           "\"pagination\":{\"limit\": %" PRIu64
	           ",%s\"offset\": %" PRIu64 "},",
	           qvm->pagination.limit, spaced ? "" : "",
	           qvm->pagination.offset) >= 0;
}

// Types whose values selection_document writes in quotes. Other types go out bare, so their text
// has to be valid JSON by itself.
bool
quoted_type(rvldb_column *c)
{
	return c->type == RVLDB_COLUMN_T_DICTIONARY ||
	    c->type == RVLDB_COLUMN_T_U128 || c->type == RVLDB_COLUMN_T_UUID;
}

// Writes by column, not by row: the row numbers of the page once under objects, then one
// run-length encoded array per requested column in the same row order. An unknown column keeps its
// place in columns and values, with an empty tag and [null], but gets no entry in columns_desc.
bool
selection_document(rvldb_qvm_pp *pp, rvldb_cbuf **b, rvldb_error *error)
{
	rvldb_qvm *qvm = pp->qvm;
	std::vector<rvldb_column *> cols(pp->n_columns);
	for (size_t i = 0; i < pp->n_columns; i++)
		cols[i] = rvldb_column_get(qvm->db, pp->columns[i]);
	bool ok = header(b) && raw(b, "\"columns\":[");
	for (size_t i = 0; ok && i < pp->n_columns; i++)
		ok = (i == 0 || raw(b, ",")) && raw(b, "[") &&
		    text(b, pp->columns[i]) && raw(b, ",") &&
		    text(b, tag_of(cols[i])) && raw(b, "]");
	ok = ok && raw(b, "],\"columns_desc\":[");
	bool first = true;
	for (size_t i = 0; ok && i < pp->n_columns; i++) {
		if (cols[i] == nullptr)
			continue;
		ok = (first || raw(b, ",")) && raw(b, "{\"name\":") &&
		    text(b, pp->columns[i]) && raw(b, ",\"format\":") &&
		    text(b, tag_of(cols[i])) && raw(b, ",\"type\":") &&
		    text(b, rvldb_type_from_value(cols[i]->type)) &&
		    raw(b, "}");
		first = false;
	}
	if (!ok)
		return rvldb_error_set(error, "failed printing col desc", 0);
	ok = raw(b, "],") && pagination(qvm, b, false);
	if (ok && qvm->sort.top > 0) {
		ok = raw(b, "\"order\":[");
		for (uint32_t t = 0; ok && t < qvm->sort.top; t++)
			ok = (t == 0 || raw(b, ",")) && raw(b, "{\"name\": ") &&
			    text(b, qvm->sort.terms[t].literal) &&
			    raw(b,
			        qvm->sort.terms[t].order ==
			                RVLDB_QUERY_SORT_DESCENDING
			            ? ", \"order\": \"descending\"}"
			            : ", \"order\": \"ascending\"}");
		ok = ok && raw(b, "],");
	}
	if (!ok)
		return rvldb_error_set(error, "cbuf_printf failed", 0);
	rvldb_iterator *it = qvm_page_iterator(qvm, false);
	if (it == nullptr)
		return rvldb_error_set(
		    error, "failed initializing iterator", 0);
	// The page is kept because the iterator is walked once, while the row numbers are needed for
	// objects and again for each column.
	std::vector<uint64_t> page;
	uint64_t row;
	while (it->iface->next(it, &row))
		page.push_back(row);
	rvldb_iterator_destroy(it);
	raw(b, "\"objects\":[[\"*\",");
	rvldb_encoder_rle rows;
	rvldb_encoder_rle_init(&rows, b,
	    RVLDB_RLE_COUNT_MINUS_ONE | RVLDB_RLE_NUMBERS | RVLDB_RLE_SEQUENCE);
	for (uint64_t r : page)
		rvldb_encoder_rle_encode_u64(&rows, r);
	// A run-length encoder can only finish its last run once it knows that no more values follow,
	// so deinit has to come before the closing brackets.
	rvldb_encoder_rle_deinit(&rows);
	raw(b, "]],\"values\":[");
	for (size_t i = 0; i < pp->n_columns; i++) {
		if (i > 0)
			raw(b, ",");
		if (cols[i] == nullptr) {
			raw(b, "[null]");
			continue;
		}
		raw(b, "[\"*\"");
		rvldb_encoder_rle values;
		unsigned flags = RVLDB_RLE_OWNED | RVLDB_RLE_NO_BRACKETS |
		    (quoted_type(cols[i]) ? unsigned{RVLDB_RLE_QUOTE} : 0u);
		rvldb_encoder_rle_init(&values, b, flags);
		rvldb_slab_cache cache = {};
		size_t done = 0;
		for (uint64_t r : page) {
			// Texts of a page without limit can take long: the budget is
			// looked at every few thousand values.
			if ((++done & 4095) == 0 &&
			    qvm_budget_spent(qvm, error)) {
				rvldb_encoder_rle_deinit(&values);
				return false;
			}
			char *s = nullptr;
			// A value that can't be read goes to the encoder as null instead of failing the
			// document; skipping it would shift the later values against objects.
			if (!rvldb_column_string_value(
			        &s, &cache, cols[i], {r}, nullptr))
				s = nullptr;
			rvldb_encoder_rle_encode_string(&values, s);
		}
		rvldb_encoder_rle_deinit(&values);
		raw(b, "]");
	}
	return raw(b, "]}") || rvldb_error_set(error, "cbuf_printf failed", 0);
}

// Each group is written as [key, [results], row count], with one inner array per aggregate in the
// order they were pushed.
bool
group_document(rvldb_qvm_pp *pp, rvldb_cbuf **b, rvldb_error *error)
{
	rvldb_qvm *qvm = pp->qvm;
	bool ok = header(b) && raw(b, "\"columns\":[");
	for (uint32_t i = 0; ok && i < qvm->aggregate.top; i++) {
		rvldb_column *c =
		    rvldb_column_get(qvm->db, qvm->aggregate.column[i]);
		std::string heading =
		    std::string(aggregates[qvm->aggregate.op[i]].label) + "(" +
		    qvm->aggregate.column[i] + ")";
		ok = (i == 0 || raw(b, ",")) && raw(b, "[") &&
		    text(b, heading.c_str()) && raw(b, ",") &&
		    text(b, tag_of(c)) && raw(b, "]");
	}
	ok = ok && raw(b, "],");
	if (!ok)
		return rvldb_error_set(error, "cbuf_printf failed", 0);
	// The first known column opens factors_desc, so the member is missing altogether when no term
	// names one. any_factor then picks the comma and decides whether the array needs closing.
	bool any_factor = false;
	for (uint32_t t = 0; t < qvm->group_by.top; t++) {
		rvldb_column *c =
		    rvldb_column_get(qvm->db, qvm->group_by.terms[t].literal);
		if (c == nullptr)
			continue;
		ok = raw(b, any_factor ? "," : "\"factors_desc\":[") &&
		    raw(b, "{\"name\":") &&
		    text(b, qvm->group_by.terms[t].literal) &&
		    raw(b, ", \"format\":") && text(b, tag_of(c)) &&
		    raw(b, ",\"type\":") &&
		    text(b, rvldb_type_from_value(c->type)) && raw(b, "}");
		if (!ok)
			return rvldb_error_set(
			    error, "failed printing col desc", 0);
		any_factor = true;
	}
	if (any_factor && !raw(b, "],"))
		return rvldb_error_set(error, "failed printing col desc", 0);
	ok = raw(b, "\"columns_desc\":[");
	bool first = true;
	for (uint32_t i = 0; ok && i < qvm->aggregate.top; i++) {
		rvldb_column *c =
		    rvldb_column_get(qvm->db, qvm->aggregate.column[i]);
		if (c == nullptr)
			continue;
		ok = (first || raw(b, ",")) && raw(b, "{\"name\":") &&
		    text(b, qvm->aggregate.column[i]) &&
		    raw(b, ", \"format\":") && text(b, tag_of(c)) &&
		    raw(b, ",\"type\":") &&
		    text(b, rvldb_type_from_value(c->type)) &&
		    raw(b, ", \"op\": ") &&
		    text(b, aggregates[qvm->aggregate.op[i]].label) &&
		    raw(b, "}");
		first = false;
	}
	if (!ok || !raw(b, "],"))
		return rvldb_error_set(error, "failed printing col desc", 0);
	if (!pagination(qvm, b, true))
		return rvldb_error_set(error, "cbuf_printf failed", 0);
	rvldb_iterator *it = qvm_page_iterator(qvm, true);
	if (it == nullptr)
		return rvldb_error_set(
		    error, "failed initializing iterator", 0);
	raw(b, "\"values\":[");
	uint64_t gi;
	first = true;
	ok = true;
	uint64_t done = 0;
	while (ok && it->iface->next(it, &gi)) {
		// True at 4096, 8192 and further multiples of 4096. The iterator is destroyed here because
		// this return skips the cleanup after the loop.
		if ((++done & 4095) == 0 && qvm_budget_spent(qvm, error)) {
			rvldb_iterator_destroy(it);
			return false;
		}
		qvm_group *g = qvm_group_at(qvm, gi);
		if (g == nullptr)
			continue;
		// The quotes around the key are written here, unlike with text(), whose output brings its
		// own.
		ok = (first || raw(b, ",")) && raw(b, "[\"") &&
		    fold_print_value(b, &g->key) && raw(b, "\",[");
		for (uint32_t i = 0; ok && i < qvm->aggregate.top; i++) {
			ok = (i == 0 || raw(b, ",")) && raw(b, "[");
			const qvm_aggregate_ops &ops =
			    aggregates[qvm->aggregate.op[i]];
			// An aggregate without a printer leaves [], which keeps the later results in line with
			// their headings in columns.
			if (ok && ops.asprint != nullptr)
				ok = ops.asprint(
				    b, qvm_group_slot(g, i), pp, error);
			ok = ok && raw(b, "]");
		}
		ok =
		    ok && rvldb_cbuf_printf(b, "],%u]", g->rows.n_entries) >= 0;
		first = false;
	}
	rvldb_iterator_destroy(it);
	if (!ok)
		return rvldb_error_set(error, "failed cbuf_print", 0);
	return raw(b, "]}") || rvldb_error_set(error, "failed cbuf_print", 0);
}

} // namespace

// The printer borrows qvm and columns: rvldb_qvm_pp_destroy frees neither, and both must outlive
// the last rvldb_qvm_pp_asprint.
rvldb_qvm_pp *
rvldb_qvm_pp_create(rvldb_qvm *qvm, rvldb_qvm_pp_format format,
    const char *const *columns, size_t n_columns, rvldb_error *error)
{
	if (format != RVLDB_QVM_P_JSON) {
		rvldb_error_set(error, "only JSON format is supported", 0);
		return nullptr;
	}
	auto *pp = static_cast<rvldb_qvm_pp *>(calloc(1, sizeof(rvldb_qvm_pp)));
	if (pp == nullptr) {
		rvldb_error_set(error, "internal allocation failure", errno);
		return nullptr;
	}
	*pp = {format, qvm, columns, n_columns};
	return pp;
}

void
rvldb_qvm_pp_destroy(rvldb_qvm_pp *pp)
{
	free(pp);
}

// The first matching kind wins: merge, then set, then groups, then a plain selection, so a machine
// with both fingerprints and aggregates prints the merge result. On success *out points into the
// buffer itself and must be released with rvldb_qvm_pp_text_free; on failure it is not touched.
bool
rvldb_qvm_pp_asprint(rvldb_qvm_pp *pp, char **out, rvldb_error *error)
{
	uint64_t start = qvm_now(pp->qvm);
	rvldb_cbuf *b = rvldb_cbuf_create(kDocumentBuffer);
	if (b == nullptr)
		return rvldb_error_set(error, "buffer creation failed", errno);
	rvldb_qvm *qvm = pp->qvm;
	bool ok;
	if (qvm->merge.n_fingerprints > 0)
		ok = merge_document(qvm, &b);
	else if (qvm->set.actions.n_columns > 0)
		ok = set_document(qvm, &b, error);
	else if (qvm->aggregate.top > 0)
		ok = group_document(pp, &b, error);
	else
		ok = selection_document(pp, &b, error);
	ok = ok && rvldb_cbuf_append(&b, "", 1);
	// Recorded for a failed rendering too. rvldb_qvm_stats_asprint reports this time, so it shows
	// a rendering only when called after it.
	qvm->stats.render.time = qvm_now(qvm) - start;
	if (!ok) {
		rvldb_cbuf_destroy(b);
		return false;
	}
	*out = b->payload;
	return true;
}

// The text is the payload member of its rvldb_cbuf, so stepping back by that member's offset gives
// the buffer to destroy. A plain heap string must not be passed.
void
rvldb_qvm_pp_text_free(char *text)
{
	if (text != nullptr)
		rvldb_cbuf_destroy(reinterpret_cast<rvldb_cbuf *>(
		    text - offsetof(rvldb_cbuf, payload)));
}

// Unlike a document, the text is a strndup copy, released with free. The row count goes through
// rvldb_qvm_sb, which finishes the window first, so printing statistics can do query work.
bool
rvldb_qvm_stats_asprint(rvldb_qvm *qvm, char **out, rvldb_error *error)
{
	rvldb_cbuf *b = rvldb_cbuf_create(512);
	if (b == nullptr)
		return rvldb_error_set(error, "stats print failed cbuf", 0);
	const rvldb_qvm_stat &s = qvm->stats;
	rvldb_cbuf_printf(&b,
	    "{\"filter\": {\"time\": %" PRIu64 ", \"rows\": %" PRIu64
	    ", \"n_filters\": %u, \"breakdown\": [",
	    s.filter.time, rvldb_sb_popcount(rvldb_qvm_sb(qvm)),
	    qvm->instruction.top);
	for (uint32_t i = 0; i < qvm->instruction.top; i++)
		rvldb_cbuf_printf(
		    &b, "%s%" PRIu64, i == 0 ? "" : ", ", s.filter.times[i]);
	rvldb_cbuf_printf(&b,
	    "]}, \"group_by\": {\"time\": %" PRIu64 ", \"groups\": %u}, ",
	    s.group_by.time, qvm->results.partition.groups.n_entries);
	rvldb_cbuf_printf(&b,
	    "\"aggregate\": {\"pre_sort\": %" PRIu64 ", \"post_sort\": %" PRIu64
	    ", \"n_aggregates\": %u, \"breakdown\": [",
	    s.aggregate.pre_sort, s.aggregate.post_sort, qvm->aggregate.top);
	for (uint32_t i = 0; i < qvm->aggregate.top; i++)
		rvldb_cbuf_printf(
		    &b, "%s%" PRIu64, i == 0 ? "" : ", ", s.aggregate.times[i]);
	int n = rvldb_cbuf_printf(&b,
	    "]}, \"sort\": {\"time\": %" PRIu64
	    "}, \"render\": {\"time\": %" PRIu64
	    "}, \"set\": {\"time\": %" PRIu64
	    "}, \"merge\": {\"time\": %" PRIu64 "}, \"total_time\": %" PRIu64
	    "}",
	    s.sort.time, s.render.time, s.set.time, s.merge.time, s.total_time);
	if (n < 0) {
		rvldb_cbuf_destroy(b);
		return rvldb_error_set(error, "stats print failed cbuf", 0);
	}
	*out = strndup(b->payload, b->cursor.write);
	rvldb_cbuf_destroy(b);
	return *out != nullptr ||
	    rvldb_error_set(error, "stats print failed cbuf", 0);
}
