// The reader: one loop over tokens with the place in the grammar it stands
// at (before a value, before a key, before a key's ':', after a value) and
// a stack of the containers open; the scanner (base/json_scan.h) reads the
// tokens and the space between them. Values are built as they end: an
// object's member goes into it at once, an array's elements wait on the
// reader's stack until the array closes and is made at its size.
#include "base/json_reader.h"

#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "base/cbuf.h"

namespace {

using json_lang::step;

// A grown stack is kept for the reader's next document up to this size.
constexpr size_t kept_stack = 64 * 1024;

// Numbers are read in the C locale, whatever the process's is. glibc
// answers the C locale without allocating.
locale_t
c_locale()
{
	static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
	return loc;
}

// The number of a validated run (NUL-terminated at text), or NULL: *bad
// when it does not read as one of its kind (an integer that the library's
// parser refuses), else memory ran out.
json_object *
number_of(const char *text, size_t len, bool dot_or_e, bool *bad)
{
	*bad = false;
	if (dot_or_e) {
		locale_t loc = c_locale();
		char *end;
		double d = loc != (locale_t)0 ? strtod_l(text, &end, loc)
		                              : strtod(text, &end);
		if (end != text + len) {
			*bad = true;
			return nullptr;
		}
		// The double keeps its text, which the library writes back.
		return json_object_new_double_s(d, text);
	}
	bool negative = text[0] == '-';
	size_t digits = len - negative;
	if (digits <= 18) {
		// Below 10^18: exact, and within 64 bits either way.
		int64_t v = 0;
		for (const char *p = text + negative; *p != '\0'; p++)
			v = v * 10 + (*p - '0');
		return json_object_new_int64(negative ? -v : v);
	}
	if (negative) {
		int64_t v;
		if (json_parse_int64(text, &v) != 0) {
			*bad = true;
			return nullptr;
		}
		return json_object_new_int64(v);
	}
	uint64_t u;
	if (json_parse_uint64(text, &u) != 0) {
		*bad = true;
		return nullptr;
	}
	return u <= (uint64_t)INT64_MAX ? json_object_new_int64((int64_t)u)
	                                : json_object_new_uint64(u);
}

} // namespace

rvl_json_reader::~rvl_json_reader()
{
	rvl_cbuf_destroy(heap_);
}

char *
rvl_json_reader::room(size_t n)
{
	if (stack_cap_ - top_ >= n)
		return stack_ + top_;
	size_t want = top_ + n > 2 * stack_cap_ ? top_ + n : 2 * stack_cap_;
	if (heap_ == nullptr) {
		heap_ = rvl_cbuf_create(want);
		if (heap_ == nullptr)
			return nullptr;
		memcpy(heap_->payload, stack_, top_);
	} else if (!rvl_cbuf_reserve(&heap_, want)) {
		return nullptr;
	}
	stack_ = heap_->payload;
	stack_cap_ = heap_->capacity;
	return stack_ + top_;
}

json_object *
rvl_json_reader::element(size_t at) const
{
	json_object *o;
	memcpy(&o, stack_ + at, sizeof o);
	return o;
}

json_object *
rvl_json_reader::read(const char *text, size_t len, bool text_ends)
{
	// Where in the grammar the next token stands.
	enum class at { value, key, colon, after };

	err_ = json_tokener_success;
	no_memory_ = false;
	end_ = 0;
	json_lang::scanner s(text, text + len, text_ends);
	top_ = 0;
	int depth = 0; // containers open
	json_object *root = nullptr;
	json_object *result = nullptr;
	at where = at::value;
	json_object *made;
	bool bad;
	bool negative = false; // a '-' starts the literal (Infinity)

	// The byte at the scanner: NUL at the end of a text that ends there.
	auto byte = [&]() -> char { return s.p < s.end ? *s.p : '\0'; };
	auto offset = [&]() { return (size_t)(s.p - text) + s.past_end; };

	for (;;) {
		// Most tokens follow one another without blanks.
		step blank = s.p != s.end && *s.p > ' ' && *s.p != '/'
		    ? step::ok
		    : s.space();
		switch (blank) {
		case step::ok:
			break;
		case step::more:
			goto go_on;
		case step::refused:
			err_ = json_tokener_error_parse_comment;
			goto stop;
		case step::slash_nul:
			// A '/' the text ends after: a comment that never
			// started, or no more text where a value or token
			// was wanted.
			err_ = where == at::after
			    ? json_tokener_error_parse_comment
			    : json_tokener_error_parse_eof;
			goto stop;
		case step::nul:
			// A comment the text ends in: after the document, it
			// ends there; anywhere else more was wanted. (Within
			// a container the library's tokener gives the value
			// read last as the document: a document that is not
			// the text's.)
			if (where != at::after || depth > 0) {
				err_ = json_tokener_error_parse_eof;
				goto stop;
			}
			result = root;
			root = nullptr;
			goto stop;
		}
		if (s.p == s.end && !text_ends &&
		    !(where == at::after && depth == 0))
			goto go_on;

		switch (where) {
		case at::after: {
			if (depth == 0) {
				result = root;
				root = nullptr;
				goto stop;
			}
			frame &f = frames_[depth - 1];
			char c = byte();
			if (c == ',') {
				s.p++;
				where =
				    f.object != nullptr ? at::key : at::value;
				continue;
			}
			if (f.object != nullptr ? c == '}' : c == ']') {
				s.p++;
				goto close;
			}
			err_ = f.object != nullptr
			    ? json_tokener_error_parse_object_value_sep
			    : json_tokener_error_parse_array;
			goto refuse;
		}

		case at::key: {
			char c = byte();
			if (c == '}') {
				s.p++;
				goto close;
			}
			if (c != '"' && c != '\'') {
				err_ = json_tokener_error_parse_object_key_name;
				goto refuse;
			}
			const char *b = s.p;
			bool escaped;
			switch (s.text(&escaped)) {
			case step::ok:
				break;
			case step::more:
				goto go_on;
			case step::nul:
				err_ = json_tokener_error_parse_eof;
				goto stop;
			default:
				err_ = json_tokener_error_parse_string;
				goto refuse;
			}
			// The key, NUL-terminated: it ends at its first NUL.
			size_t n = (size_t)(s.p - b) - 2;
			char *k = room(n + 1);
			if (k == nullptr)
				goto no_memory;
			if (escaped) {
				n = json_lang::decode(b + 1, s.p - 1, k);
				const void *nul = memchr(k, '\0', n);
				if (nul != nullptr)
					n = (size_t)(static_cast<const char *>(
					                 nul) -
					    k);
			} else {
				memcpy(k, b + 1, n);
			}
			k[n] = '\0';
			frames_[depth - 1].key = top_;
			top_ += n + 1;
			where = at::colon;
			continue;
		}

		case at::colon:
			if (byte() != ':') {
				err_ = json_tokener_error_parse_object_key_sep;
				goto refuse;
			}
			s.p++;
			where = at::value;
			continue;

		case at::value:
			break;
		}

		// A value starts here, in `depth` containers.
		{
			char c = byte();
			if (c == ']' && depth > 0 &&
			    frames_[depth - 1].object == nullptr) {
				s.p++;
				goto close;
			}
			if (depth >= max_depth) {
				err_ = json_tokener_error_depth;
				goto refuse;
			}
			switch (json_lang::value_start(c)) {
			case json_lang::start::object:
				made = json_object_new_object();
				if (made == nullptr)
					goto no_memory;
				s.p++;
				frames_[depth++] = {made, top_, 0};
				where = at::key;
				continue;
			case json_lang::start::array:
				s.p++;
				frames_[depth++] = {nullptr, top_, 0};
				where = at::value;
				continue;
			case json_lang::start::text: {
				const char *b = s.p;
				bool escaped;
				switch (s.text(&escaped)) {
				case step::ok:
					break;
				case step::more:
					goto go_on;
				case step::nul:
					err_ = json_tokener_error_parse_eof;
					goto stop;
				default:
					err_ = json_tokener_error_parse_string;
					goto refuse;
				}
				size_t n = (size_t)(s.p - b) - 2;
				if (!escaped) {
					made = json_object_new_string_len(
					    b + 1, (int)n);
				} else {
					char *t = room(n);
					if (t == nullptr)
						goto no_memory;
					n = json_lang::decode(
					    b + 1, s.p - 1, t);
					made = json_object_new_string_len(
					    t, (int)n);
				}
				if (made == nullptr)
					goto no_memory;
				goto complete;
			}
			case json_lang::start::number: {
				const char *b = s.p;
				bool dot_or_e;
				s.number_run(&dot_or_e);
				if (s.p == s.end && !text_ends)
					goto go_on;
				char stop_byte = byte();
				if (depth > 0 &&
				    !json_lang::ends_number(stop_byte)) {
					err_ = json_tokener_error_parse_number;
					goto refuse;
				}
				if (json_lang::minus_word(b, s.p, stop_byte)) {
					negative = true;
					goto literal;
				}
				size_t n =
				    json_lang::number_kept(b, s.p, dot_or_e);
				if (!json_lang::number_valid(
				        b, b + n, dot_or_e)) {
					err_ = json_tokener_error_parse_number;
					goto refuse;
				}
				char small[64];
				char *copy = small;
				if (n >= sizeof small &&
				    (copy = room(n + 1)) == nullptr)
					goto no_memory;
				memcpy(copy, b, n);
				copy[n] = '\0';
				made = number_of(copy, n, dot_or_e, &bad);
				if (made == nullptr && !bad)
					goto no_memory;
				if (made == nullptr) {
					err_ = json_tokener_error_parse_number;
					goto refuse;
				}
				goto complete;
			}
			case json_lang::start::word:
				goto literal;
			case json_lang::start::none:
				err_ = json_tokener_error_parse_unexpected;
				goto refuse;
			}
		}

	literal : {
		char first = json_lang::lower(*s.p);
		json_lang::word w;
		switch (s.literal(&w)) {
		case step::ok:
			break;
		case step::more:
			goto go_on;
		default:
			err_ = first == 't' || first == 'f'
			    ? json_tokener_error_parse_boolean
			    : first == 'n'
			    ? json_tokener_error_parse_null
			    : json_tokener_error_parse_unexpected;
			goto refuse;
		}
		// A word ends at the byte after it.
		if (s.p == s.end && !text_ends)
			goto go_on;
		switch (w) {
		case json_lang::word::is_true:
		case json_lang::word::is_false:
			made = json_object_new_boolean(
			    w == json_lang::word::is_true);
			break;
		case json_lang::word::is_null:
			made = nullptr;
			goto complete;
		case json_lang::word::nan:
			made = json_object_new_double(NAN);
			break;
		case json_lang::word::inf:
			made = json_object_new_double(
			    negative ? -INFINITY : INFINITY);
			negative = false;
			break;
		}
		if (made == nullptr)
			goto no_memory;
		goto complete;
	}

	close : {
		// The innermost container ends: an array is made now, at its
		// size, of the elements waiting for it.
		frame &f = frames_[--depth];
		made = f.object;
		if (made == nullptr) {
			size_t n = (top_ - f.mark) / sizeof(json_object *);
			made = json_object_new_array_ext((int)n);
			size_t i = 0;
			while (made != nullptr && i < n &&
			    json_object_array_add(
			        made, element(f.mark + i * sizeof made)) == 0)
				i++;
			if (made == nullptr || i < n) {
				// The elements not taken are let go here: the
				// array's frame is closed.
				for (; i < n; i++)
					json_object_put(
					    element(f.mark + i * sizeof made));
				top_ = f.mark;
				json_object_put(made);
				goto no_memory;
			}
			top_ = f.mark;
		}
	}

	complete:
		// A value ends: it goes to its container, or is the document.
		if (depth == 0) {
			root = made;
		} else {
			frame &f = frames_[depth - 1];
			if (f.object == nullptr) {
				char *slot = room(sizeof made);
				if (slot == nullptr) {
					json_object_put(made);
					goto no_memory;
				}
				memcpy(slot, &made, sizeof made);
				top_ += sizeof made;
			} else {
				if (json_object_object_add(
				        f.object, stack_ + f.key, made) != 0) {
					json_object_put(made);
					goto no_memory;
				}
				top_ = f.key;
			}
		}
		where = at::after;
	}

go_on:
	err_ = json_tokener_continue;
	s.p = s.end;
	goto stop;
refuse:
	// A refusal at the NUL that ends the text is for want of more text.
	if (byte() == '\0')
		err_ = json_tokener_error_parse_eof;
	goto stop;
no_memory:
	no_memory_ = true;
	err_ = json_tokener_success;
stop:
	end_ = offset();
	// What was built and not given: the open containers (an array's
	// elements wait on the stack) and the document.
	for (int d = depth - 1; d >= 0; d--) {
		frame &f = frames_[d];
		if (f.object != nullptr) {
			json_object_put(f.object);
		} else {
			size_t stop_at =
			    d + 1 < depth ? frames_[d + 1].mark : top_;
			for (size_t at = f.mark;
			     at + sizeof(json_object *) <= stop_at;
			     at += sizeof(json_object *))
				json_object_put(element(at));
		}
	}
	json_object_put(root);
	top_ = 0;
	if (heap_ != nullptr && heap_->capacity > kept_stack) {
		rvl_cbuf_destroy(heap_);
		heap_ = nullptr;
		stack_ = room_;
		stack_cap_ = sizeof room_;
	}
	return result;
}
