// Run-length encoder of query results: runs of equal values (or of
// consecutive row numbers) become [value,count] pairs. Texts are written
// in their stored JSON-string form; what would break the document (they
// come from crash submissions) is escaped.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "rvldb/rvldb.h"

namespace {

// Keeps one open run, a value and its count, in the encoder and writes it once a different value
// or the end arrives. The encode calls either lengthen the run or have it flushed and start the
// next. rvldb_encoder_rle_deinit must come last, because it writes the final run.
void
flush(rvldb_encoder_rle *e)
{
	if (e->count == 0)
		return;
	if (e->n_flushed > 0)
		rvldb_cbuf_append(e->cbuf, ",", 1);
	rvldb_cbuf_append(e->cbuf, "[", 1);
	if (e->type == RVLDB_RLE_U64) {
		rvldb_cbuf_printf(e->cbuf, "%" PRIu64, e->value.u64);
	} else if (e->value.string == nullptr) {
		rvldb_cbuf_append(e->cbuf, "null", 4);
	} else if (e->flags & RVLDB_RLE_QUOTE) {
		rvldb_cbuf_append(e->cbuf, "\"", 1);
		rvldb_cbuf_json_stored(e->cbuf, e->value.string);
		rvldb_cbuf_append(e->cbuf, "\"", 1);
	} else {
		rvldb_cbuf_json_stored(e->cbuf, e->value.string);
	}
	// In this mode a run of one is written as [5] and a run of four as [5,3].
	if (e->flags & RVLDB_RLE_COUNT_MINUS_ONE) {
		if (e->count > 1)
			rvldb_cbuf_printf(e->cbuf, ",%" PRIu64, e->count - 1);
	} else {
		rvldb_cbuf_printf(e->cbuf, ",%" PRIu64, e->count);
	}
	rvldb_cbuf_append(e->cbuf, "]", 1);
	if (e->type == RVLDB_RLE_STRING && (e->flags & RVLDB_RLE_OWNED))
		free(e->value.string);
	e->value.u64 = 0;
	e->n_flushed++;
	e->count = 0;
}

} // namespace

bool
rvldb_encoder_rle_init(
    rvldb_encoder_rle *e, rvldb_cbuf **buffer, unsigned flags)
{
	memset(e, 0, sizeof(*e));
	e->flags = flags;
	e->cbuf = buffer;
	e->type =
	    (flags & RVLDB_RLE_NUMBERS) ? RVLDB_RLE_U64 : RVLDB_RLE_STRING;
	// Counting one pair as already written puts a comma before the first one, so the output
	// continues a list the caller began.
	if (flags & RVLDB_RLE_NO_BRACKETS)
		e->n_flushed = 1;
	else
		rvldb_cbuf_append(buffer, "[", 1);
	return true;
}

bool
rvldb_encoder_rle_encode_string(rvldb_encoder_rle *e, char *value)
{
	if (e->count > 0) {
		const char *cur = e->value.string;
		// Null matches only null, and strcmp never sees it.
		bool same = (cur == nullptr || value == nullptr)
		    ? cur == value
		    : strcmp(cur, value) == 0;
		if (same) {
			e->count++;
			// An owned duplicate is freed here, unless it is the very string the run still holds.
			if ((e->flags & RVLDB_RLE_OWNED) && value != cur)
				free(value);
			return true;
		}
		flush(e);
	}
	e->value.string = value;
	e->count = 1;
	return true;
}

bool
rvldb_encoder_rle_encode_u64(rvldb_encoder_rle *e, uint64_t value)
{
	if (e->count > 0) {
		// In a sequence, 7, 8, 9 is held as value 7 with count 3, so 10 is wanted next.
		uint64_t want = (e->flags & RVLDB_RLE_SEQUENCE)
		    ? e->value.u64 + e->count
		    : e->value.u64;
		if (value == want) {
			e->count++;
			return true;
		}
		flush(e);
	}
	e->value.u64 = value;
	e->count = 1;
	return true;
}

void
rvldb_encoder_rle_deinit(rvldb_encoder_rle *e)
{
	flush(e);
	if (!(e->flags & RVLDB_RLE_NO_BRACKETS))
		rvldb_cbuf_append(e->cbuf, "]", 1);
}
