// The reader's states and transitions follow json-c's tokener
// (json_tokener.c), whose language it reads, with every allocation
// checked. That file's notice:
//
// Copyright (c) 2004, 2005 Metaparadigm Pte. Ltd., Michael Clark
// Copyright (c) 2008-2009 Yahoo! Inc.
// Copyright (c) 2009 Hewlett-Packard Development Company, L.P.
//
// Permission is hereby granted, free of charge, to any person obtaining a
// copy of this software and associated documentation files (the
// "Software"), to deal in the Software without restriction, including
// without limitation the rights to use, copy, modify, merge, publish,
// distribute, sublicense, and/or sell copies of the Software, and to
// permit persons to whom the Software is furnished to do so, subject to
// the following conditions:
//
// The above copyright notice and this permission notice shall be included
// in all copies or substantial portions of the Software.
//
// THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS
// OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF
// MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT.
// IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY
// CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT,
// TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE
// SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

#include "base/json_reader.h"

#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <json-c/json.h>

#include "base/cbuf.h"

namespace {

inline bool
is_ws_char(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool
is_hex_char(char c)
{
	return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
	    (c >= 'a' && c <= 'f');
}

inline unsigned int
hex_digit(char x)
{
	return x <= '9' ? (unsigned)(x - '0') : (unsigned)((x & 7) + 9);
}

const char null_str[] = "null";
constexpr int null_str_len = sizeof null_str - 1;
const char inf_str[] = "Infinity";
// "Infinity" with each letter's case swapped: either case is read.
const char inf_str_invert[] = "iNFINITY";
constexpr int inf_str_len = sizeof inf_str - 1;
const char nan_str[] = "NaN";
constexpr int nan_str_len = sizeof nan_str - 1;
const char true_str[] = "true";
constexpr int true_str_len = sizeof true_str - 1;
const char false_str[] = "false";
constexpr int false_str_len = sizeof false_str - 1;

const char replacement_char[3] = {'\xEF', '\xBF', '\xBD'};

inline bool
is_high_surrogate(unsigned int uc)
{
	return (uc & 0xFC00) == 0xD800;
}

inline bool
is_low_surrogate(unsigned int uc)
{
	return (uc & 0xFC00) == 0xDC00;
}

// Numbers are read in the C locale, whatever the process's is. glibc
// answers the C locale without allocating.
locale_t
c_locale()
{
	static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
	return loc;
}

// Whether the whole of buf reads as a double.
bool
parse_double(const char *buf, size_t len, double *out)
{
	locale_t loc = c_locale();
	char *end;
	*out = loc != (locale_t)0 ? strtod_l(buf, &end, loc) : strtod(buf, &end);
	return buf + len == end;
}

} // namespace

rvl_json_reader::~rvl_json_reader()
{
	reset();
	rvl_cbuf_destroy(pb_);
	rvl_cbuf_destroy(keys_);
}

void
rvl_json_reader::reset_level(int d)
{
	level &l = stack_[d];
	l.state = st::eatws;
	l.saved_state = st::start;
	json_object_put(l.current);
	l.current = nullptr;
	if (l.has_key)
		keys_->cursor.write = l.key_at;
	l.has_key = false;
}

void
rvl_json_reader::reset()
{
	for (int i = depth_; i >= 0; i--)
		reset_level(i);
	depth_ = 0;
	err_ = json_tokener_success;
	no_memory_ = false;
}

void
rvl_json_reader::fail_memory()
{
	reset();
	// A surrogate half waiting for its other half goes with the rest.
	high_surrogate_ = 0;
	if (pb_ != nullptr)
		pb_->cursor.read = pb_->cursor.write = 0;
	no_memory_ = true;
}

bool
rvl_json_reader::buf_reset()
{
	pb_->cursor.read = pb_->cursor.write = 0;
	pb_->payload[0] = '\0';
	return true;
}

bool
rvl_json_reader::append(const char *p, size_t n)
{
	if (pb_->capacity - pb_->cursor.write <= n &&
	    !rvl_cbuf_reserve(&pb_, n + 1))
		return false;
	memcpy(pb_->payload + pb_->cursor.write, p, n);
	pb_->cursor.write += n;
	pb_->payload[pb_->cursor.write] = '\0';
	return true;
}

const char *
rvl_json_reader::buf() const
{
	return pb_->payload;
}

size_t
rvl_json_reader::buf_len() const
{
	return pb_->cursor.write;
}

// The state machine is json-c's tokener's (json_tokener_parse_ex with
// flags 0), step for step, so that the same bytes read as the same document
// or stop at the same byte with the same error; only each allocation is
// checked, and memory's failure ends the read as such.
#define STATE stack_[depth_].state
#define SAVED_STATE stack_[depth_].saved_state
#define CURRENT stack_[depth_].current

// Peeks at the byte at str into dest: 0 at the end of the bytes, which
// ends a document only where one may end.
#define PEEK_CHAR(dest)                                                    \
	((offset_ == len) ? ((depth_ == 0 && STATE == st::eatws &&           \
	                         SAVED_STATE == st::finish)                    \
	                            ? ((err_ = json_tokener_success), 0)       \
	                            : ((err_ = json_tokener_continue), 0))     \
	                  : (((dest) = *str), 1))

// Steps past the byte; the byte stepped past (0 for a NUL).
#define ADVANCE_CHAR() (++str, ++offset_, c)

#define APPEND(p, n)                                                       \
	do {                                                               \
		if (!append((p), (n)))                                     \
			goto no_memory;                                    \
	} while (0)

json_object *
rvl_json_reader::read(const char *str, size_t len)
{
	json_object *obj = nullptr; // a finished value on its way up
	char c = '\1';

	offset_ = 0;
	err_ = json_tokener_success;
	no_memory_ = false;
	if ((pb_ == nullptr && (pb_ = rvl_cbuf_create(256)) == nullptr) ||
	    (keys_ == nullptr && (keys_ = rvl_cbuf_create(256)) == nullptr)) {
		fail_memory();
		return nullptr;
	}

	while (PEEK_CHAR(c)) { // c may be NUL
	redo_char:
		switch (STATE) {
		case st::eatws:
			while (is_ws_char(c)) {
				if (!ADVANCE_CHAR() || !PEEK_CHAR(c))
					goto out;
			}
			if (c == '/') {
				buf_reset();
				STATE = st::comment_start;
			} else {
				STATE = SAVED_STATE;
				goto redo_char;
			}
			break;

		case st::start:
			switch (c) {
			case '{':
				STATE = st::eatws;
				SAVED_STATE = st::object_field_start;
				CURRENT = json_object_new_object();
				if (CURRENT == nullptr)
					goto no_memory;
				break;
			case '[':
				STATE = st::eatws;
				SAVED_STATE = st::array;
				CURRENT = json_object_new_array();
				if (CURRENT == nullptr)
					goto no_memory;
				break;
			case 'I':
			case 'i':
				STATE = st::inf;
				buf_reset();
				st_pos_ = 0;
				goto redo_char;
			case 'N':
			case 'n':
				STATE = st::null; // or NaN
				buf_reset();
				st_pos_ = 0;
				goto redo_char;
			case '\'':
			case '"':
				STATE = st::string;
				buf_reset();
				quote_char_ = c;
				break;
			case 'T':
			case 't':
			case 'F':
			case 'f':
				STATE = st::boolean;
				buf_reset();
				st_pos_ = 0;
				goto redo_char;
			case '0':
			case '1':
			case '2':
			case '3':
			case '4':
			case '5':
			case '6':
			case '7':
			case '8':
			case '9':
			case '-':
				STATE = st::number;
				buf_reset();
				is_double_ = false;
				goto redo_char;
			default:
				err_ = json_tokener_error_parse_unexpected;
				goto out;
			}
			break;

		case st::finish:
			if (depth_ == 0)
				goto out;
			obj = CURRENT;
			CURRENT = nullptr;
			reset_level(depth_);
			depth_--;
			goto redo_char;

		case st::inf: { // "Infinity" in either case, after a '-' or not
			while (st_pos_ < inf_str_len) {
				char inf_char = *str;
				if (inf_char != inf_str[st_pos_] &&
				    inf_char != inf_str_invert[st_pos_]) {
					err_ = json_tokener_error_parse_unexpected;
					goto out;
				}
				st_pos_++;
				(void)ADVANCE_CHAR();
				if (!PEEK_CHAR(c))
					goto out; // for now
			}
			bool negative = buf_len() > 0 && buf()[0] == '-';
			CURRENT =
			    json_object_new_double(negative ? -INFINITY : INFINITY);
			if (CURRENT == nullptr)
				goto no_memory;
			SAVED_STATE = st::finish;
			STATE = st::eatws;
			goto redo_char;
		}

		case st::null: { // "null" or "NaN", in any case
			APPEND(&c, 1);
			int size = st_pos_ + 1 < null_str_len ? st_pos_ + 1
			                                      : null_str_len;
			int size_nan = st_pos_ + 1 < nan_str_len ? st_pos_ + 1
			                                         : nan_str_len;
			if (strncasecmp(null_str, buf(), size) == 0) {
				if (st_pos_ == null_str_len) {
					CURRENT = nullptr;
					SAVED_STATE = st::finish;
					STATE = st::eatws;
					goto redo_char;
				}
			} else if (strncasecmp(nan_str, buf(), size_nan) == 0) {
				if (st_pos_ == nan_str_len) {
					CURRENT = json_object_new_double(NAN);
					if (CURRENT == nullptr)
						goto no_memory;
					SAVED_STATE = st::finish;
					STATE = st::eatws;
					goto redo_char;
				}
			} else {
				err_ = json_tokener_error_parse_null;
				goto out;
			}
			st_pos_++;
		} break;

		case st::comment_start:
			if (c == '*') {
				STATE = st::comment;
			} else if (c == '/') {
				STATE = st::comment_eol;
			} else {
				err_ = json_tokener_error_parse_comment;
				goto out;
			}
			break;

		// A comment's text is of no use: unlike the library's tokener,
		// the reader does not keep it.
		case st::comment:
			while (c != '*') {
				if (!ADVANCE_CHAR() || !PEEK_CHAR(c))
					goto out;
			}
			STATE = st::comment_end;
			break;

		case st::comment_eol:
			while (c != '\n') {
				if (!ADVANCE_CHAR() || !PEEK_CHAR(c))
					goto out;
			}
			STATE = st::eatws;
			break;

		case st::comment_end:
			STATE = c == '/' ? st::eatws : st::comment;
			break;

		case st::string: {
			const char *case_start = str;
			while (true) {
				if (c == quote_char_) {
					APPEND(case_start, str - case_start);
					CURRENT = json_object_new_string_len(
					    buf(), (int)buf_len());
					if (CURRENT == nullptr)
						goto no_memory;
					SAVED_STATE = st::finish;
					STATE = st::eatws;
					break;
				} else if (c == '\\') {
					APPEND(case_start, str - case_start);
					SAVED_STATE = st::string;
					STATE = st::string_escape;
					break;
				}
				if (!ADVANCE_CHAR() || !PEEK_CHAR(c)) {
					APPEND(case_start, str - case_start);
					goto out;
				}
			}
		} break;

		case st::string_escape:
			switch (c) {
			case '"':
			case '\\':
			case '/':
				APPEND(&c, 1);
				STATE = SAVED_STATE;
				break;
			case 'b':
				APPEND("\b", 1);
				STATE = SAVED_STATE;
				break;
			case 'n':
				APPEND("\n", 1);
				STATE = SAVED_STATE;
				break;
			case 'r':
				APPEND("\r", 1);
				STATE = SAVED_STATE;
				break;
			case 't':
				APPEND("\t", 1);
				STATE = SAVED_STATE;
				break;
			case 'f':
				APPEND("\f", 1);
				STATE = SAVED_STATE;
				break;
			case 'u':
				ucs_char_ = 0;
				st_pos_ = 0;
				STATE = st::escape_unicode;
				break;
			default:
				err_ = json_tokener_error_parse_string;
				goto out;
			}
			break;

		case st::escape_unicode: {
			// \uNNNN, or two of them for a surrogate pair
			while (true) {
				if (!c || !is_hex_char(c)) {
					err_ = json_tokener_error_parse_string;
					goto out;
				}
				ucs_char_ |= hex_digit(c) << ((3 - st_pos_) * 4);
				st_pos_++;
				if (st_pos_ >= 4)
					break;
				(void)ADVANCE_CHAR();
				if (!PEEK_CHAR(c))
					goto out; // for now
			}
			st_pos_ = 0;
			if (high_surrogate_ != 0) {
				if (is_low_surrogate(ucs_char_)) {
					ucs_char_ =
					    ((high_surrogate_ & 0x3FF) << 10) +
					    (ucs_char_ & 0x3FF) + 0x10000;
				} else {
					// A high half not followed by a low one.
					APPEND(replacement_char, 3);
				}
				high_surrogate_ = 0;
			}
			unsigned int u = ucs_char_;
			if (u < 0x80) {
				char b[1] = {(char)u};
				APPEND(b, 1);
			} else if (u < 0x800) {
				char b[2] = {(char)(0xc0 | (u >> 6)),
				    (char)(0x80 | (u & 0x3f))};
				APPEND(b, 2);
			} else if (is_high_surrogate(u)) {
				// Its other half must follow as \u.
				high_surrogate_ = u;
				ucs_char_ = 0;
				STATE = st::escape_unicode_need_escape;
				break;
			} else if (is_low_surrogate(u)) {
				APPEND(replacement_char, 3);
			} else if (u < 0x10000) {
				char b[3] = {(char)(0xe0 | (u >> 12)),
				    (char)(0x80 | ((u >> 6) & 0x3f)),
				    (char)(0x80 | (u & 0x3f))};
				APPEND(b, 3);
			} else if (u < 0x110000) {
				char b[4] = {(char)(0xf0 | ((u >> 18) & 0x07)),
				    (char)(0x80 | ((u >> 12) & 0x3f)),
				    (char)(0x80 | ((u >> 6) & 0x3f)),
				    (char)(0x80 | (u & 0x3f))};
				APPEND(b, 4);
			} else {
				APPEND(replacement_char, 3);
			}
			STATE = SAVED_STATE; // a string or a key
		} break;

		case st::escape_unicode_need_escape:
			if (!c || c != '\\') {
				// A high half with no escape after it.
				APPEND(replacement_char, 3);
				high_surrogate_ = 0;
				ucs_char_ = 0;
				st_pos_ = 0;
				STATE = SAVED_STATE;
				goto redo_char;
			}
			STATE = st::escape_unicode_need_u;
			break;

		case st::escape_unicode_need_u:
			if (!c || c != 'u') {
				// A high half followed by another escape.
				APPEND(replacement_char, 3);
				high_surrogate_ = 0;
				ucs_char_ = 0;
				st_pos_ = 0;
				STATE = st::string_escape;
				goto redo_char;
			}
			STATE = st::escape_unicode;
			break;

		case st::boolean: {
			APPEND(&c, 1);
			int size1 = st_pos_ + 1 < true_str_len ? st_pos_ + 1
			                                       : true_str_len;
			int size2 = st_pos_ + 1 < false_str_len ? st_pos_ + 1
			                                        : false_str_len;
			if (strncasecmp(true_str, buf(), size1) == 0) {
				if (st_pos_ == true_str_len) {
					CURRENT = json_object_new_boolean(1);
					if (CURRENT == nullptr)
						goto no_memory;
					SAVED_STATE = st::finish;
					STATE = st::eatws;
					goto redo_char;
				}
			} else if (strncasecmp(false_str, buf(), size2) == 0) {
				if (st_pos_ == false_str_len) {
					CURRENT = json_object_new_boolean(0);
					if (CURRENT == nullptr)
						goto no_memory;
					SAVED_STATE = st::finish;
					STATE = st::eatws;
					goto redo_char;
				}
			} else {
				err_ = json_tokener_error_parse_boolean;
				goto out;
			}
			st_pos_++;
		} break;

		case st::number: {
			const char *case_start = str;
			size_t case_len = 0;
			bool is_exponent = false;
			bool neg_sign_ok = true;
			bool pos_sign_ok = false;
			if (buf_len() > 0) {
				// Going on with a number the last read ended in:
				// where its exponent stands says which signs may
				// come.
				const char *e_loc = strchr(buf(), 'e');
				if (e_loc == nullptr)
					e_loc = strchr(buf(), 'E');
				if (e_loc != nullptr) {
					is_exponent = true;
					pos_sign_ok = neg_sign_ok =
					    e_loc == buf() + buf_len() - 1;
				}
			}
			while (c &&
			    ((c >= '0' && c <= '9') ||
			        (!is_exponent && (c == 'e' || c == 'E')) ||
			        (neg_sign_ok && c == '-') ||
			        (pos_sign_ok && c == '+') ||
			        (!is_double_ && c == '.'))) {
				pos_sign_ok = neg_sign_ok = false;
				++case_len;
				switch (c) {
				case '.':
					is_double_ = true;
					pos_sign_ok = neg_sign_ok = true;
					break;
				case 'e':
				case 'E':
					is_exponent = true;
					is_double_ = true;
					pos_sign_ok = neg_sign_ok = true;
					break;
				default:
					break;
				}
				if (!ADVANCE_CHAR() || !PEEK_CHAR(c)) {
					APPEND(case_start, case_len);
					goto out;
				}
			}
			// Within a container only a separator, white space, a
			// comment or (after '-') Infinity may end a number.
			if (depth_ > 0 && c != ',' && c != ']' && c != '}' &&
			    c != '/' && c != 'I' && c != 'i' && !is_ws_char(c)) {
				err_ = json_tokener_error_parse_number;
				goto out;
			}
			if (case_len > 0)
				APPEND(case_start, case_len);
			if (buf()[0] == '-' && case_len <= 1 &&
			    (c == 'i' || c == 'I')) {
				STATE = st::inf;
				st_pos_ = 0;
				goto redo_char;
			}
			if (is_double_) {
				// "123e+" reads as 123.
				while (buf_len() > 1) {
					char last = buf()[buf_len() - 1];
					if (last != 'e' && last != 'E' &&
					    last != '-' && last != '+')
						break;
					pb_->cursor.write--;
					pb_->payload[pb_->cursor.write] = '\0';
				}
			}
		}
			{
				const char *b = buf();
				int64_t num64;
				uint64_t numuint64;
				double numd;
				if (!is_double_ && b[0] == '-' &&
				    json_parse_int64(b, &num64) == 0) {
					CURRENT = json_object_new_int64(num64);
				} else if (!is_double_ && b[0] != '-' &&
				    json_parse_uint64(b, &numuint64) == 0) {
					CURRENT = numuint64 <= INT64_MAX
					    ? json_object_new_int64(
					          (int64_t)numuint64)
					    : json_object_new_uint64(numuint64);
				} else if (is_double_ &&
				    parse_double(b, buf_len(), &numd)) {
					CURRENT = json_object_new_double_s(numd, b);
				} else {
					err_ = json_tokener_error_parse_number;
					goto out;
				}
				if (CURRENT == nullptr)
					goto no_memory;
				SAVED_STATE = st::finish;
				STATE = st::eatws;
				goto redo_char;
			}
			break;

		case st::array_after_sep:
		case st::array:
			if (c == ']') {
				json_object_array_shrink(CURRENT, 0);
				SAVED_STATE = st::finish;
				STATE = st::eatws;
			} else {
				if (depth_ >= max_depth - 1) {
					err_ = json_tokener_error_depth;
					goto out;
				}
				STATE = st::array_add;
				depth_++;
				reset_level(depth_);
				goto redo_char;
			}
			break;

		case st::array_add:
			if (json_object_array_add(CURRENT, obj) != 0)
				goto no_memory;
			obj = nullptr;
			SAVED_STATE = st::array_sep;
			STATE = st::eatws;
			goto redo_char;

		case st::array_sep:
			if (c == ']') {
				json_object_array_shrink(CURRENT, 0);
				SAVED_STATE = st::finish;
				STATE = st::eatws;
			} else if (c == ',') {
				SAVED_STATE = st::array_after_sep;
				STATE = st::eatws;
			} else {
				err_ = json_tokener_error_parse_array;
				goto out;
			}
			break;

		case st::object_field_start:
		case st::object_field_start_after_sep:
			if (c == '}') {
				SAVED_STATE = st::finish;
				STATE = st::eatws;
			} else if (c == '"' || c == '\'') {
				quote_char_ = c;
				buf_reset();
				STATE = st::object_field;
			} else {
				err_ = json_tokener_error_parse_object_key_name;
				goto out;
			}
			break;

		case st::object_field: {
			const char *case_start = str;
			while (true) {
				if (c == quote_char_) {
					APPEND(case_start, str - case_start);
					// The key ends at its first NUL, as the
					// library keeps keys.
					size_t n = strlen(buf());
					if (!rvl_cbuf_reserve(&keys_, n + 1))
						goto no_memory;
					level &l = stack_[depth_];
					l.key_at = keys_->cursor.write;
					memcpy(keys_->payload + l.key_at, buf(),
					    n + 1);
					keys_->cursor.write += n + 1;
					l.has_key = true;
					SAVED_STATE = st::object_field_end;
					STATE = st::eatws;
					break;
				} else if (c == '\\') {
					APPEND(case_start, str - case_start);
					SAVED_STATE = st::object_field;
					STATE = st::string_escape;
					break;
				}
				if (!ADVANCE_CHAR() || !PEEK_CHAR(c)) {
					APPEND(case_start, str - case_start);
					goto out;
				}
			}
		} break;

		case st::object_field_end:
			if (c == ':') {
				SAVED_STATE = st::object_value;
				STATE = st::eatws;
			} else {
				err_ = json_tokener_error_parse_object_key_sep;
				goto out;
			}
			break;

		case st::object_value:
			if (depth_ >= max_depth - 1) {
				err_ = json_tokener_error_depth;
				goto out;
			}
			STATE = st::object_value_add;
			depth_++;
			reset_level(depth_);
			goto redo_char;

		case st::object_value_add:
		{
			level &l = stack_[depth_];
			if (json_object_object_add(l.current,
			        keys_->payload + l.key_at, obj) != 0)
				goto no_memory;
			obj = nullptr;
			keys_->cursor.write = l.key_at;
			l.has_key = false;
		}
			SAVED_STATE = st::object_sep;
			STATE = st::eatws;
			goto redo_char;

		case st::object_sep:
			if (c == '}') {
				SAVED_STATE = st::finish;
				STATE = st::eatws;
			} else if (c == ',') {
				SAVED_STATE = st::object_field_start_after_sep;
				STATE = st::eatws;
			} else {
				err_ = json_tokener_error_parse_object_value_sep;
				goto out;
			}
			break;
		}
		(void)ADVANCE_CHAR();
		if (!c) // the byte stepped past
			break;
	}

out:
	if (!c) {
		// A NUL byte ends the text.
		if (STATE != st::finish && SAVED_STATE != st::finish)
			err_ = json_tokener_error_parse_eof;
	}
	// A value finished but not yet added (the read stopped between the
	// two) is the level's again: only an error stops there.
	json_object_put(obj);
	if (err_ == json_tokener_success) {
		json_object *ret = json_object_get(CURRENT);
		// Ready for a further document in further bytes.
		for (int i = depth_; i >= 0; i--)
			reset_level(i);
		return ret;
	}
	return nullptr;

no_memory:
	json_object_put(obj);
	fail_memory();
	return nullptr;
}

#undef STATE
#undef SAVED_STATE
#undef CURRENT
#undef PEEK_CHAR
#undef ADVANCE_CHAR
#undef APPEND
