/*
 * Escapes text for JSON or for quotes, undoes the quote escape, and codes and decodes URL text.
 * The JSON side rests on one table, built at compile time, that gives the escaped length of each
 * byte. __escaped_json_sizeof adds those lengths up, escaped_room allocates that much, and
 * rvl_string_json_escape_into writes the bytes, so table and writer must agree or the buffer size
 * is wrong. Both use the same two classifying functions for that reason.
 */
#include "base/escape.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/misc.h"

namespace {

// Bytes written as \u00XX by the JSON escaper.
constexpr bool
needs_unicode_escape(unsigned char c)
{
	// The gaps are deliberate: 8, 9, 10, 12 and 13 have a two-character form in short_escape, and
	// 0 ends the text.
	return (c >= 1 && c <= 7) || c == 11 || (c >= 14 && c <= 31) ||
	    c == 127;
}

constexpr char
short_escape(unsigned char c)
{
	switch (c) {
	case '\b':
		return 'b';
	case '\t':
		return 't';
	case '\n':
		return 'n';
	case '\f':
		return 'f';
	case '\r':
		return 'r';
	case '"':
		return '"';
	case '\\':
		return '\\';
	default:
		return 0;
	}
}

// The length of each byte's JSON-escaped form: 1, 2 (as "\n") or 6 (as
// "\u0001"); 0 for the NUL that ends a text.
struct escaped_lengths {
	uint8_t of[256];

	constexpr escaped_lengths() : of()
	{
		// Entry 0 keeps its zero from the initializer; bytes from 128 up get 1, so UTF-8 sequences
		// pass through unchanged.
		for (int c = 1; c < 256; c++)
			of[c] = needs_unicode_escape((unsigned char)c) ? 6
			    : short_escape((unsigned char)c) != 0      ? 2
			                                               : 1;
	}
};
constexpr escaped_lengths escaped_length;

} // namespace

bool
__escaped_json_sizeof(const char *input, size_t *len, size_t *len_)
{
	size_t added = 0; // by the escapes
	const unsigned char *p = (const unsigned char *)input;
	// The loop stops at the NUL, so the table's 0 entry is never used and the subtraction cannot
	// wrap. For the three bytes 'a', newline and 0x01, added is 0 + 1 + 5 = 6, plain is 4 with the
	// NUL, and the escaped size is 10.
	for (; *p; p++)
		added += escaped_length.of[*p] - 1u;
	size_t plain = (size_t)(p - (const unsigned char *)input) + 1, escaped;
	if (plain == 0 || __builtin_add_overflow(plain, added, &escaped))
		return false;
	*len = escaped;
	*len_ = plain;
	return true;
}

bool
rvl_string_json_escapes(const char *input)
{
	for (const unsigned char *p = (const unsigned char *)input; *p; p++)
		if (escaped_length.of[*p] != 1)
			return true;
	return false;
}

void
rvl_string_json_escape_into(char *out, const char *input)
{
	char *o = out;
	for (const unsigned char *p = (const unsigned char *)input; *p; p++) {
		if (escaped_length.of[*p] == 1) {
			*o++ = (char)*p;
			continue;
		}
		char e = short_escape(*p);
		if (e != 0) {
			*o++ = '\\';
			*o++ = e;
		} else if (needs_unicode_escape(*p)) {
			// The size 7 covers the six characters and snprintf's own NUL. The cursor moves by 6
			// only, so the next byte, or the final NUL, overwrites that one.
			snprintf(o, 7, "\\u%04hhx", *p);
			o += 6;
		} else {
			*o++ = (char)*p;
		}
	}
	*o = '\0';
}

namespace {

// Room for the escaped form of a text (a null text gives a null output and
// true, with nothing to write). False when the size overflows or memory
// runs out.
bool
escaped_room(char **out, const char *input)
{
	size_t len, plain;

	*out = NULL;
	if (input == NULL)
		return true;
	if (!__escaped_json_sizeof(input, &len, &plain))
		return false;
	*out = static_cast<char *>(malloc(len));
	return *out != NULL;
}

} // namespace

bool
rvl_string_json_escape(char **output, const char *input)
{
	char *out;

	// On failure *output is left as it was; it is assigned only once the result is complete.
	if (!escaped_room(&out, input))
		return false;
	if (out != NULL)
		rvl_string_json_escape_into(out, input);
	*output = out;
	return true;
}

bool
rvl_string_quote_escape(char **output, const char *input)
{
	char *out;

	// The room is measured for the JSON escape, which is an upper bound here: quotes and
	// backslashes take two bytes in both forms, and other bytes take one here but up to six there.
	if (!escaped_room(&out, input))
		return false;
	if (out == NULL) {
		*output = NULL;
		return true;
	}
	char *o = out;
	for (const char *p = input; *p; p++) {
		if (*p == '"' || *p == '\\')
			*o++ = '\\';
		*o++ = *p;
	}
	*o = '\0';
	*output = out;
	return true;
}

bool
rvl_string_json_unescape(char **output, const char *input)
{
	if (input == NULL) {
		*output = NULL;
		return true;
	}
	char *out = static_cast<char *>(malloc(strlen(input) + 1));
	if (out == NULL)
		return false;
	char *o = out;
	for (const char *p = input; *p; p++) {
		// Only the backslash is skipped; the quote is copied on the next round. Other escapes stay
		// as they are, so a backslash followed by n remains two characters. Reading p[1] is within
		// the text, since at worst it is the NUL.
		if (p[0] == '\\' && p[1] == '"')
			continue;
		*o++ = *p;
	}
	*o = '\0';
	*output = out;
	return true;
}

char *
rvl_url_encode(const char *str)
{
	static const char hex[] = "0123456789abcdef";
	size_t n = strlen(str);
	// Three bytes for each input byte is the worst case, "%xx". As an example, "a b/" becomes
	// "a+b%2f", 7 characters in a buffer of 13.
	char *out = static_cast<char *>(malloc(n * 3 + 1));

	if (out == NULL) {
		rvl_log(RVL_LOG_ERROR, "Allocation failure.\n");
		return NULL;
	}
	char *o = out;
	for (const unsigned char *p = (const unsigned char *)str; *p; p++) {
		if (isalnum(*p) || *p == '-' || *p == '.' || *p == '_' ||
		    *p == '~') {
			*o++ = (char)*p;
		} else if (*p == ' ') {
			*o++ = '+';
		} else {
			*o++ = '%';
			*o++ = hex[*p >> 4];
			*o++ = hex[*p & 0xf];
		}
	}
	*o = '\0';
	return out;
}

static int
loose_hex_value(char c)
{
	// No validation: any other letter counts as its position after 'a'
	// plus 10.
	int v = rvl_hex_value(c);
	return v >= 0 ? v : tolower((unsigned char)c) - 'a' + 10;
}

void
rvl_url_decode(char *str)
{
	// Decoding in place works because the write cursor never passes the read cursor: three
	// characters shrink to one and the others map one to one. "%4a+b" gives 4 * 16 + 10 = 74, so
	// the text becomes "J b".
	char *o = str;
	for (char *p = str; *p; p++) {
		if (*p == '+') {
			*o++ = ' ';
		} else if (*p == '%') {
			if (p[1] == '\0' || p[2] == '\0')
				break;
			*o++ = (char)(loose_hex_value(p[1]) * 16 +
			    loose_hex_value(p[2]));
			p += 2;
		} else {
			*o++ = *p;
		}
	}
	*o = '\0';
}
