#pragma once
// Streaming JSON writer. The call sequence is checked against a state stack
// sized at creation; each piece of output goes to a sink callback. The first
// error is kept in `err` and makes every later operation a no-op.

#include <stddef.h>
#include <stdint.h>

#include "qf/buf.h"
#include "qf/error.h"

typedef enum {
	QF_JSON_STATE_INVALID = 0,
	QF_JSON_STATE_VALUE = 1,
	QF_JSON_STATE_OBJECT_FIRST = 2,
	QF_JSON_STATE_OBJECT = 3,
	QF_JSON_STATE_ARRAY = 4,
	QF_JSON_STATE_ARRAY_FIRST = 5,
	QF_JSON_STATE_STRING = 6,
} qf_json_state;

// Option bits.
#define QF_JSON_OPT_ASSERT 0x1u // a call out of sequence aborts
#define QF_JSON_OPT_ESCAPE 0x2u // the document is written as string content
// Well-formed UTF-8 in strings and names is written as it is; bytes of
// malformed sequences are still escaped one by one. A character may be split
// across qf_json_string_write calls.
#define QF_JSON_OPT_UTF8 0x4u
// Control bytes without a short escape (0 to 31, 127) are written as \u00XX,
// which readers decode back to the byte, instead of as visible octal text.
// Bytes from 128 up are not affected.
#define QF_JSON_OPT_UNICODE_CONTROL 0x8u

// A name or string length meaning "measure the NUL-terminated text".
#define QF_JSON_NUL_TERMINATED ((size_t)-1)

typedef struct qf_json_writer qf_json_writer;
typedef bool qf_json_write_fn(
    qf_json_writer *writer, const char *data, size_t length);

struct qf_json_writer {
	qf_json_write_fn *write;
	void *userdata;
	int indent;
	int cur_indent;
	size_t max_levels;
	size_t state_index; // SIZE_MAX: no value open any more
	uint32_t flags;
	qf_error err;
	// With QF_JSON_OPT_UTF8: the start of a character whose later bytes have
	// not been seen yet, and how many bytes the character has.
	unsigned char utf8_pending[4];
	uint8_t utf8_pending_length, utf8_length;
	uint32_t state_stack[]; // max_levels slots of qf_json_state
};

typedef struct qf_json_buf_writer {
	qf_buf *output;        // NULL after a failed append
	qf_json_writer writer; // must stay last: its stack follows it
} qf_json_buf_writer;

size_t qf_json_writer_extra_size(size_t max_levels);
qf_error qf_json_writer_init(qf_json_writer *writer, size_t max_levels,
    int indent, bool assert_on, qf_json_write_fn *write, void *userdata);
qf_json_writer *qf_json_create(size_t max_levels, int indent, bool assert_on,
    qf_json_write_fn *write, void *userdata);
qf_error qf_json_destroy(qf_json_writer *writer);
void qf_json_destroy_abort(qf_json_writer *writer);

qf_json_buf_writer *qf_json_buf_create(
    size_t max_levels, int indent, bool assert_on);
qf_buf *qf_json_buf_destroy(qf_json_buf_writer *buf_writer);
void qf_json_buf_destroy_abort(qf_json_buf_writer *buf_writer);

void qf_json_setopt(qf_json_writer *writer, uint32_t flag, bool on);

void qf_json_object_begin(qf_json_writer *writer);
void qf_json_object_field(
    qf_json_writer *writer, const char *name, size_t length);
void qf_json_object_end(qf_json_writer *writer);
void qf_json_array_begin(qf_json_writer *writer);
void qf_json_array_element(qf_json_writer *writer);
void qf_json_array_end(qf_json_writer *writer);
void qf_json_string_begin(qf_json_writer *writer);
void qf_json_string_write(
    qf_json_writer *writer, const char *data, size_t length);
void qf_json_string_end(qf_json_writer *writer);
void qf_json_string(qf_json_writer *writer, const char *data, size_t length);
void qf_json_int(qf_json_writer *writer, int64_t value);
void qf_json_uint(qf_json_writer *writer, uint64_t value);
void qf_json_bool(qf_json_writer *writer, bool value);
void qf_json_null(qf_json_writer *writer);
void qf_json_raw(qf_json_writer *writer, const char *text, size_t length);
