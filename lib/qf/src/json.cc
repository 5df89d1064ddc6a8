/*
 * Public calls check the top of the state stack, write their piece and then move the state. A
 * container replaces the VALUE slot it fills, and each field or element pushes a fresh VALUE slot
 * above it; completing a value pops that slot, and popping the bottom one closes the document.
 * String content and names are escaped first, then pass through the general write step, which can
 * escape the document once more before the sink sees it. The buffer writer is the same machine
 * with a sink that appends to a growing buffer.
 */
#include "qf/json.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qf_assert.h"

#define QF_JSON_CLOSED SIZE_MAX
// Integers beyond this magnitude lose digits in readers that hold numbers
// as doubles, so they are written quoted.
#define QF_JSON_MAX_SAFE_INT INT64_C(9007199254740991)

namespace {

// Only the first error is recorded; in assertion mode the call does not get that far.
void
sequence_error(qf_json_writer *w)
{
	QF_ASSERT(!(w->flags & QF_JSON_OPT_ASSERT));
	if (w->err == QF_ERR_NONE)
		w->err = QF_ERR_INVALID_STATE;
}

// True when a value is open and the top slot is in one of the two states.
bool
expect(qf_json_writer *w, qf_json_state a, qf_json_state b)
{
	if (w->err != QF_ERR_NONE) {
		// Inert after the first error, but a caller in assertion mode
		// must not carry on as if nothing happened.
		QF_ASSERT(!(w->flags & QF_JSON_OPT_ASSERT));
		return false;
	}
	if (w->state_index == QF_JSON_CLOSED) {
		sequence_error(w);
		return false;
	}
	uint32_t top = w->state_stack[w->state_index];
	if (top != (uint32_t)a && top != (uint32_t)b) {
		sequence_error(w);
		return false;
	}
	return true;
}

bool
expect(qf_json_writer *w, qf_json_state a)
{
	return expect(w, a, a);
}

// Closes the document as well as setting the error, since the sink may have taken only part of a
// piece. Returns false so that callers can pass the result straight on.
bool
sink_failed(qf_json_writer *w)
{
	w->state_index = QF_JSON_CLOSED;
	w->err = QF_ERR_INVALID_STATE;
	return false;
}

// The one write step of every piece but raw text.
bool
emit(qf_json_writer *w, const char *data, size_t length)
{
	if (length == 0)
		return true; // the character-buffer sink takes no empty pieces
	if (!(w->flags & QF_JSON_OPT_ESCAPE))
		return w->write(w, data, length) ? true : sink_failed(w);

	// Start of the stretch not yet written. With the escape option, a"b reaches the sink as a,
	// then \", then b. A quote inside a JSON string arrives here already as \" and leaves as \\\".
	size_t run = 0;
	for (size_t i = 0; i < length; i++) {
		const char *repl;
		if (data[i] == '\\')
			repl = "\\\\";
		else if (data[i] == '"')
			repl = "\\\"";
		else if (data[i] ==
		    '\n') // indentation; string content is escaped
			repl = "\\n";
		else
			continue;
		if (i > run && !w->write(w, data + run, i - run))
			return sink_failed(w);
		if (!w->write(w, repl, 2))
			return sink_failed(w);
		run = i + 1;
	}
	if (length > run && !w->write(w, data + run, length - run))
		return sink_failed(w);
	return true;
}

bool
emit_str(qf_json_writer *w, const char *text)
{
	return emit(w, text, strlen(text));
}

// An indent of 0 means compact output, without even the newline.
bool
emit_indent(qf_json_writer *w)
{
	if (w->indent <= 0)
		return true;
	if (!emit(w, "\n", 1))
		return false;
	static const char spaces[] = "                                ";
	int left = w->cur_indent;
	// Wide indentation goes out in blocks of at most 32 spaces: 40 is written as 32 and 8.
	while (left > 0) {
		int n = left < 32 ? left : 32;
		if (!emit(w, spaces, (size_t)n))
			return false;
		left -= n;
	}
	return true;
}

// Every open container holds one slot and the value inside it another. With max_levels 1 only a
// scalar or an empty container fits; [1] needs 2.
bool
push_value(qf_json_writer *w)
{
	if (w->state_index + 1 >= w->max_levels) {
		sequence_error(w);
		return false;
	}
	w->state_stack[++w->state_index] = QF_JSON_STATE_VALUE;
	return true;
}

// Uncovers the enclosing container's state. When the bottom slot goes, the document is complete
// and a second top-level value is refused.
void
pop(qf_json_writer *w)
{
	if (w->state_index == 0)
		w->state_index = QF_JSON_CLOSED;
	else
		w->state_index--;
}

void
set_top(qf_json_writer *w, qf_json_state s)
{
	w->state_stack[w->state_index] = s;
}

// Bytes a UTF-8 character starting with `lead` has; 0 when no character
// starts with it (continuation bytes, overlong two-byte forms, beyond
// U+10FFFF).
unsigned
utf8_length(unsigned char lead)
{
	if (lead >= 0xc2 && lead <= 0xdf)
		return 2;
	if (lead >= 0xe0 && lead <= 0xef)
		return 3;
	if (lead >= 0xf0 && lead <= 0xf4)
		return 4;
	return 0;
}

// Whether `c` may follow `lead` as the second byte of a character: the
// ranges that rule out overlong forms, surrogates and code points beyond
// U+10FFFF.
bool
utf8_second(unsigned char lead, unsigned char c)
{
	switch (lead) {
	case 0xe0:
		return c >= 0xa0 && c <= 0xbf;
	// 0xed 0xa0 would begin U+D800, the first surrogate, so the range stops at 0x9f.
	case 0xed:
		return c >= 0x80 && c <= 0x9f;
	case 0xf0:
		return c >= 0x90 && c <= 0xbf;
	case 0xf4:
		return c >= 0x80 && c <= 0x8f;
	default:
		return c >= 0x80 && c <= 0xbf;
	}
}

bool
emit_octal(qf_json_writer *w, unsigned char c)
{
	// Two backslashes, three digits and the terminator fill it exactly; byte 0x80 becomes \\200.
	char octal[6];

	// Two backslashes: readers decode a visible "\ooo".
	snprintf(octal, sizeof octal, "\\\\%03o", c);
	return emit_str(w, octal);
}

bool
emit_octal_or_unicode(qf_json_writer *w, unsigned char c)
{
	char unicode[7];

	if (!(w->flags & QF_JSON_OPT_UNICODE_CONTROL) || c >= 0x80)
		return emit_octal(w, c);
	snprintf(unicode, sizeof unicode, "\\u%04x", c);
	return emit_str(w, unicode);
}

// Escapes the start of a character that did not complete.
bool
utf8_abandon(qf_json_writer *w)
{
	uint8_t n = w->utf8_pending_length;

	// Cleared before writing, so nothing stays pending even when the sink fails midway.
	w->utf8_pending_length = 0;
	for (uint8_t i = 0; i < n; i++)
		if (!emit_octal(w, w->utf8_pending[i]))
			return false;
	return true;
}

// Takes byte `c` (0x80 or above) into the character being gathered; writes
// the character once it is whole, and escapes what cannot be one.
bool
utf8_take(qf_json_writer *w, unsigned char c)
{
	if (w->utf8_pending_length > 0) {
		// Only the second byte's range depends on the lead byte; later ones are plain continuation
		// bytes.
		bool fits = w->utf8_pending_length == 1
		    ? utf8_second(w->utf8_pending[0], c)
		    : c >= 0x80 && c <= 0xbf;
		if (!fits) {
			if (!utf8_abandon(w))
				return false;
			// Recurses just once, as nothing is pending now. For 0xe2 0x82 0xc3, the first two
			// bytes are escaped and 0xc3 starts a new character.
			return utf8_take(w, c);
		}
		w->utf8_pending[w->utf8_pending_length++] = c;
		if (w->utf8_pending_length < w->utf8_length)
			return true;
		w->utf8_pending_length = 0;
		return emit(w, (const char *)w->utf8_pending, w->utf8_length);
	}
	unsigned n = utf8_length(c);
	if (n == 0)
		return emit_octal(w, c);
	w->utf8_pending[0] = c;
	w->utf8_pending_length = 1;
	w->utf8_length = (uint8_t)n;
	return true;
}

// Plain characters go out in runs, one write per run: a write per byte
// made escaping most of the cost of long texts.
bool
emit_escaped(qf_json_writer *w, const char *data, size_t length)
{
	size_t run = 0; // the first plain character not yet written
	for (size_t i = 0; i < length; i++) {
		unsigned char c = (unsigned char)data[i];
		const char *e = NULL;

		if (c >= 32 && c <= 126 && c != '"' && c != '\\') {
			// A character left incomplete ends here (the run is
			// empty: only a byte outside it can have begun one).
			if (w->utf8_pending_length > 0 && !utf8_abandon(w))
				return false;
			continue;
		}
		if (i > run && !emit(w, data + run, i - run))
			return false;
		// Byte i is dealt with separately below, so the next plain run can start after it at the
		// earliest.
		run = i + 1;
		if (w->flags & QF_JSON_OPT_UTF8) {
			if (c >= 0x80) {
				if (!utf8_take(w, c))
					return false;
				continue;
			}
			// A control byte, quote or backslash also ends an unfinished character, whose escapes
			// must come out ahead of this byte's own to keep the order.
			if (w->utf8_pending_length > 0 && !utf8_abandon(w))
				return false;
		}
		switch (c) {
		case '\b':
			e = "\\b";
			break;
		case '\t':
			e = "\\t";
			break;
		case '\n':
			e = "\\n";
			break;
		case '\f':
			e = "\\f";
			break;
		case '\r':
			e = "\\r";
			break;
		case '"':
			e = "\\\"";
			break;
		case '\\':
			e = "\\\\";
			break;
		// Reached by the remaining control bytes and 127, and without the UTF-8 option also by
		// every byte from 0x80 up.
		default:
			if (!emit_octal_or_unicode(w, c))
				return false;
			continue;
		}
		if (!emit_str(w, e))
			return false;
	}
	// An unfinished character at the end of data stays pending, so the next piece can complete it.
	// Whoever ends the string must call utf8_abandon.
	return length <= run || emit(w, data + run, length - run);
}

size_t
measured(const char *data, size_t length)
{
	return length == QF_JSON_NUL_TERMINATED ? strlen(data) : length;
}

// The pending bytes are flushed before the closing quote; otherwise they would leak into the next
// string.
bool
write_quoted(qf_json_writer *w, const char *data, size_t length)
{
	return emit(w, "\"", 1) && emit_escaped(w, data, length) &&
	    utf8_abandon(w) && emit(w, "\"", 1);
}

} // namespace

// The stack is a flexible array that sizeof leaves out, so this is added to the structure's size
// when allocating. At least one slot is needed for the top-level value.
size_t
qf_json_writer_extra_size(size_t max_levels)
{
	QF_ASSERT(max_levels != 0 && max_levels != SIZE_MAX);
	return max_levels * sizeof(uint32_t);
}

qf_error
qf_json_writer_init(qf_json_writer *writer, size_t max_levels, int indent,
    bool assert_on, qf_json_write_fn *write, void *userdata)
{
	writer->write = write;
	writer->userdata = userdata;
	writer->indent = indent;
	writer->cur_indent = 0;
	writer->max_levels = max_levels;
	writer->state_index = 0;
	writer->state_stack[0] = QF_JSON_STATE_VALUE;
	writer->flags = assert_on ? QF_JSON_OPT_ASSERT : 0;
	writer->err = QF_ERR_NONE;
	writer->utf8_pending_length = 0;
	writer->utf8_length = 0;
	// Comes after err and flags are set, as sequence_error reads both. A negative indent therefore
	// aborts in assertion mode and otherwise makes creation fail.
	if (indent < 0)
		sequence_error(writer);
	return writer->err;
}

qf_json_writer *
qf_json_create(size_t max_levels, int indent, bool assert_on,
    qf_json_write_fn *write, void *userdata)
{
	size_t extra = qf_json_writer_extra_size(max_levels);
	qf_json_writer *w = static_cast<qf_json_writer *>(
	    malloc(sizeof(qf_json_writer) + extra));
	if (w == NULL)
		return NULL;
	if (qf_json_writer_init(w, max_levels, indent, assert_on, write,
	        userdata) != QF_ERR_NONE) {
		free(w);
		return NULL;
	}
	return w;
}

// Frees the writer in every case where it returns; a document not yet complete counts as an error.
qf_error
qf_json_destroy(qf_json_writer *writer)
{
	if (writer == NULL)
		return QF_ERR_INVALID_STATE;
	if (writer->state_index != QF_JSON_CLOSED)
		sequence_error(writer);
	qf_error err = writer->err;
	free(writer);
	return err;
}

void
qf_json_destroy_abort(qf_json_writer *writer)
{
	free(writer);
}

static bool
buf_sink(qf_json_writer *writer, const char *data, size_t length)
{
	qf_json_buf_writer *bw =
	    static_cast<qf_json_buf_writer *>(writer->userdata);
	if (bw->output == NULL)
		return false;
	qf_buf *grown = qf_buf_append_mem(bw->output, data, length);
	// A failed append leaves the old buffer with its owner, so it is released here. The null
	// output then marks the writer as dead for later writes and for cleanup.
	if (grown == NULL) {
		qf_buf_destroy(bw->output);
		bw->output = NULL;
		return false;
	}
	bw->output = grown;
	return true;
}

qf_json_buf_writer *
qf_json_buf_create(size_t max_levels, int indent, bool assert_on)
{
	size_t extra = qf_json_writer_extra_size(max_levels);
	qf_json_buf_writer *bw = static_cast<qf_json_buf_writer *>(
	    malloc(sizeof(qf_json_buf_writer) + extra));
	if (bw == NULL)
		return NULL;
	bw->output = qf_buf_create_capacity(16);
	if (bw->output == NULL ||
	    qf_json_writer_init(&bw->writer, max_levels, indent, assert_on,
	        buf_sink, bw) != QF_ERR_NONE) {
		qf_buf_destroy(bw->output);
		free(bw);
		return NULL;
	}
	return bw;
}

// Hands the buffer over to the caller, who must destroy it, or returns NULL after an error. Only
// err is consulted: a document still open is returned as it stands.
qf_buf *
qf_json_buf_destroy(qf_json_buf_writer *buf_writer)
{
	if (buf_writer == NULL)
		return NULL;
	qf_buf *out = buf_writer->output;
	if (buf_writer->writer.err != QF_ERR_NONE) {
		qf_buf_destroy(out);
		out = NULL;
	}
	free(buf_writer);
	return out;
}

void
qf_json_buf_destroy_abort(qf_json_buf_writer *buf_writer)
{
	if (buf_writer == NULL)
		return;
	qf_buf_destroy(buf_writer->output);
	free(buf_writer);
}

void
qf_json_setopt(qf_json_writer *writer, uint32_t flag, bool on)
{
	if (on)
		writer->flags |= flag;
	else
		writer->flags &= ~flag;
}

void
qf_json_object_begin(qf_json_writer *w)
{
	if (!expect(w, QF_JSON_STATE_VALUE) || !emit(w, "{", 1))
		return;
	set_top(w, QF_JSON_STATE_OBJECT_FIRST);
	w->cur_indent += w->indent;
}

void
qf_json_object_field(qf_json_writer *w, const char *name, size_t length)
{
	if (!expect(w, QF_JSON_STATE_OBJECT_FIRST, QF_JSON_STATE_OBJECT))
		return;
	bool later = w->state_stack[w->state_index] == QF_JSON_STATE_OBJECT;
	if (later && !emit(w, ",", 1))
		return;
	if (!emit_indent(w))
		return;
	if (!emit(w, "\"", 1) ||
	    !emit_escaped(w, name, measured(name, length)) ||
	    !utf8_abandon(w) || !emit(w, "\":", 2))
		return;
	if (w->indent > 0 && !emit(w, " ", 1))
		return;
	// The state changes before the push, so that once the value pops, the slot below reads OBJECT
	// and the next field gets its comma. In {"a":1} the stack goes from OBJECT_FIRST to OBJECT
	// plus VALUE, then back to OBJECT.
	set_top(w, QF_JSON_STATE_OBJECT);
	push_value(w);
}

void
qf_json_object_end(qf_json_writer *w)
{
	if (!expect(w, QF_JSON_STATE_OBJECT_FIRST, QF_JSON_STATE_OBJECT))
		return;
	// Reduced before the line break, so the closing brace lines up with the line that opened the
	// object.
	w->cur_indent -= w->indent;
	if (!emit_indent(w) || !emit(w, "}", 1))
		return;
	pop(w);
}

void
qf_json_array_begin(qf_json_writer *w)
{
	if (!expect(w, QF_JSON_STATE_VALUE) || !emit(w, "[", 1))
		return;
	set_top(w, QF_JSON_STATE_ARRAY_FIRST);
	w->cur_indent += w->indent;
}

// Must precede each array value: it writes the separator and opens the slot that the value then
// fills.
void
qf_json_array_element(qf_json_writer *w)
{
	if (!expect(w, QF_JSON_STATE_ARRAY, QF_JSON_STATE_ARRAY_FIRST))
		return;
	bool later = w->state_stack[w->state_index] == QF_JSON_STATE_ARRAY;
	if (later && !emit(w, ",", 1))
		return;
	if (!emit_indent(w))
		return;
	set_top(w, QF_JSON_STATE_ARRAY);
	push_value(w);
}

void
qf_json_array_end(qf_json_writer *w)
{
	if (!expect(w, QF_JSON_STATE_ARRAY, QF_JSON_STATE_ARRAY_FIRST))
		return;
	w->cur_indent -= w->indent;
	if (!emit_indent(w) || !emit(w, "]", 1))
		return;
	pop(w);
}

void
qf_json_string_begin(qf_json_writer *w)
{
	if (!expect(w, QF_JSON_STATE_VALUE) || !emit(w, "\"", 1))
		return;
	// While this state is on top, only further string pieces or the end of the string are
	// accepted.
	set_top(w, QF_JSON_STATE_STRING);
}

void
qf_json_string_write(qf_json_writer *w, const char *data, size_t length)
{
	if (!expect(w, QF_JSON_STATE_STRING))
		return;
	emit_escaped(w, data, measured(data, length));
}

void
qf_json_string_end(qf_json_writer *w)
{
	if (!expect(w, QF_JSON_STATE_STRING) || !utf8_abandon(w) ||
	    !emit(w, "\"", 1))
		return;
	pop(w);
}

void
qf_json_string(qf_json_writer *w, const char *data, size_t length)
{
	if (!expect(w, QF_JSON_STATE_VALUE))
		return;
	if (!write_quoted(w, data, measured(data, length)))
		return;
	pop(w);
}

void
qf_json_int(qf_json_writer *w, int64_t value)
{
	// Fits the longest case: 20 characters for the smallest 64-bit integer, two quotes and the
	// terminator make 23.
	char text[24];

	if (!expect(w, QF_JSON_STATE_VALUE))
		return;
	// 9007199254740991 is written bare, 9007199254740992 in quotes.
	bool quoted =
	    value > QF_JSON_MAX_SAFE_INT || value < -QF_JSON_MAX_SAFE_INT;
	snprintf(
	    text, sizeof text, quoted ? "\"%" PRId64 "\"" : "%" PRId64, value);
	if (!emit_str(w, text))
		return;
	pop(w);
}

void
qf_json_uint(qf_json_writer *w, uint64_t value)
{
	char text[24];

	// The signed path decides on quoting for this range; anything larger is far past the limit and
	// is always quoted.
	if (value <= (uint64_t)INT64_MAX) {
		qf_json_int(w, (int64_t)value);
		return;
	}
	if (!expect(w, QF_JSON_STATE_VALUE))
		return;
	snprintf(text, sizeof text, "\"%" PRIu64 "\"", value);
	if (!emit_str(w, text))
		return;
	pop(w);
}

void
qf_json_bool(qf_json_writer *w, bool value)
{
	if (!expect(w, QF_JSON_STATE_VALUE) ||
	    !emit_str(w, value ? "true" : "false"))
		return;
	pop(w);
}

void
qf_json_null(qf_json_writer *w)
{
	if (!expect(w, QF_JSON_STATE_VALUE) || !emit(w, "null", 4))
		return;
	pop(w);
}

// The text goes straight to the sink, without a syntax check or the document-level escaping, so
// the caller must supply one complete value in its final form.
void
qf_json_raw(qf_json_writer *w, const char *text, size_t length)
{
	if (!expect(w, QF_JSON_STATE_VALUE))
		return;
	// A refused raw text leaves the writer as it was, the value open.
	if (length == 0 || !w->write(w, text, length))
		return;
	pop(w);
}
