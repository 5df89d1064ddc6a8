/*
 * Validates UTF-8 and repairs it by putting U+FFFD in place of each byte that starts no
 * well-formed character. All of it rests on the single-character check. The repair functions keep
 * the valid prefix as it is and pass the rest to one shared loop, which either measures or writes,
 * so the measured and written lengths agree.
 */
#include "qf/utf8.h"

#include <stdlib.h>
#include <string.h>

extern "C" size_t
qf_utf8_sequence(const char *text, size_t length)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	if (length == 0)
		return 0;
	unsigned char c = s[0];
	if (c < 0x80)
		return 1;
	size_t n;
	unsigned char low = 0x80, high = 0xbf; // range of the second byte
	// C0 and C1 are left out because they could only begin overlong forms of ASCII.
	if (c >= 0xc2 && c <= 0xdf) {
		n = 2;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3;
		if (c == 0xe0)
			low = 0xa0; // overlong
		else if (c == 0xed)
			high = 0x9f; // surrogates
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4;
		if (c == 0xf0)
			low = 0x90; // overlong
		else if (c == 0xf4)
			high = 0x8f; // above U+10FFFF
	} else {
		return 0;
	}
	// The length test comes first, so a character cut off by the end of the text gives 0 without
	// reading past it.
	if (length < n || s[1] < low || s[1] > high)
		return 0;
	for (size_t i = 2; i < n; i++)
		if ((s[i] & 0xc0) != 0x80)
			return 0;
	return n;
}

extern "C" size_t
qf_utf8_valid_length(const char *text, size_t length)
{
	size_t i = 0;
	while (i < length) {
		if ((unsigned char)text[i] < 0x80) {
			i++;
			continue;
		}
		size_t n = qf_utf8_sequence(text + i, length - i);
		if (n == 0)
			return i;
		i += n;
	}
	return length;
}

namespace {

// Writes the repair of text[from, length) at out (when out is not null);
// its length.
size_t
repair_tail(char *out, const char *text, size_t from, size_t length)
{
	size_t o = 0;
	for (size_t i = from; i < length;) {
		size_t n = qf_utf8_sequence(text + i, length - i);
		if (n == 0) {
			if (out != nullptr)
				memcpy(out + o, "\xef\xbf\xbd", 3);
			o += 3;
			// Moving on by a single byte lets a good character right after a broken one survive:
			// E2 82 41 becomes two replacements and "A", 7 bytes in all.
			i++;
		} else {
			if (out != nullptr)
				memcpy(out + o, text + i, n);
			o += n;
			i += n;
		}
	}
	return o;
}

} // namespace

extern "C" size_t
qf_utf8_repaired_length(const char *text, size_t length)
{
	size_t valid = qf_utf8_valid_length(text, length);
	return valid + repair_tail(nullptr, text, valid, length);
}

// out must hold qf_utf8_repaired_length bytes plus one for the terminator, which the returned
// length does not count.
extern "C" size_t
qf_utf8_repair_into(char *out, const char *text, size_t length)
{
	size_t valid = qf_utf8_valid_length(text, length);
	if (valid > 0)
		memcpy(out, text, valid);
	size_t o = valid + repair_tail(out + valid, text, valid, length);
	out[o] = '\0';
	return o;
}

// The caller releases the result with free. Null means the worst-case size would overflow or
// malloc failed.
extern "C" char *
qf_utf8_repair(const char *text, size_t length, size_t *out_length)
{
	size_t valid = qf_utf8_valid_length(text, length);
	// At most three bytes for each byte replaced.
	if (length > (((size_t)-1) - 1) / 3)
		return nullptr;
	char *out = static_cast<char *>(
	    malloc(valid == length ? length + 1 : length * 3 + 1));
	if (out == nullptr)
		return nullptr;
	memcpy(out, text, valid);
	size_t o = valid + repair_tail(out + valid, text, valid, length);
	out[o] = '\0';
	if (out_length != nullptr)
		*out_length = o;
	return out;
}
