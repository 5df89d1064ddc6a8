#pragma once
// The JSON language the server reads, decided here once: the tokens, the
// space between them and the few rules of their order. The report skimmer
// (adapters/json/json_skim.h) checks a report with it without building
// anything; the reader (base/json_reader.h) builds documents with it.
//
// The language is JSON and, as the JSON library's tokener reads it:
// - a comma after the last member or element;
// - comments wherever white space goes: "/* ... */" (a '*' followed by
//   anything but '/' is comment text, so "/***/" does not end there) and
//   "// ..." up to a newline. White space is ' ', '\t', '\n' and '\r';
// - texts in single quotes as well as double ones (the other quote is a
//   plain byte in either); every byte but the quote, '\\' and NUL stands
//   for itself; the escapes are \" \\ \/ \b \f \n \r \t and \uXXXX (\' is
//   none). A \u surrogate without its other half reads as U+FFFD, and so
//   does a pair whose code point's low 16 bits are those of a low
//   surrogate (one whose low 16 bits are a high one's waits for a low one);
// - true, false and null in any case, NaN and Infinity (after a '-' or not)
//   in any case;
// - numbers: a run of digits with at most one '.' and one exponent letter,
//   a '-' first or right after either, a '+' right after either. The run
//   is an integer when it holds neither (64 bits, signed when negative,
//   as the library's integer parser reads it), else a double once
//   trailing exponent letters and signs are dropped ("1e+" reads as 1),
//   which must then be -?digits[.digits][(e|E)[+-]digits] with a digit
//   before any exponent; a number within a container ends at a
//   separator, white space, '/' or (after a lone '-') an 'I';
// - of duplicate keys the last counts; a key ends at its first NUL;
// - values nest at most `json_max_depth` deep: a value inside that many
//   containers is refused.
// A NUL byte ends the text: within a text or a comment it is read with
// them (what is read ends past it), anywhere else reading stops at it. A
// word (a literal or a number) ends at the byte after it, a NUL too; at
// the end of the text it ends only when the reader is told the text ends
// there (which reads the end as a NUL). What follows a document is left
// to its reader.
//
// The scanner below reads one token at a time over [p, end); it never
// reads past end and allocates nothing.

#include <emmintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// A value inside this many containers is refused.
constexpr int json_max_depth = 32;

namespace json_lang {

inline bool
is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool
is_digit(char c)
{
	return (unsigned char)(c - '0') < 10;
}

inline int
hex_value(char c)
{
	if (is_digit(c))
		return c - '0';
	c |= 0x20;
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

inline char
lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c | 0x20) : c;
}

// The first byte in [p, end) that is `quote`, a backslash or NUL (the bytes
// that end a run of text), or end. Sixteen bytes at a time: most of a
// report is long texts.
inline const char *
text_stop(const char *p, const char *end, char quote)
{
	const __m128i q = _mm_set1_epi8(quote), bs = _mm_set1_epi8('\\'),
	              nul = _mm_setzero_si128();
	for (; end - p >= 16; p += 16) {
		__m128i v =
		    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		__m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, q),
		    _mm_or_si128(
		        _mm_cmpeq_epi8(v, bs), _mm_cmpeq_epi8(v, nul)));
		int mask = _mm_movemask_epi8(hit);
		if (mask != 0)
			return p + __builtin_ctz((unsigned)mask);
	}
	while (p < end && *p != quote && *p != '\\' && *p != '\0')
		p++;
	return p;
}

// How a step over the text ended, and where the scanner (p) then stands:
enum class step : unsigned char {
	ok,        // the token or space was read; p is past it
	refused,   // p is at the byte refused
	more,      // the text ended before the token or comment did
	nul,       // a NUL byte in a text or a comment ended it; p is past it
	slash_nul, // a '/' followed by a NUL; p is at the NUL
};

// The literal words.
enum class word : unsigned char { is_true, is_false, is_null, nan, inf };

class scanner {
public:
	scanner(const char *p, const char *end, bool nul_end = false)
	    : p(p), end(end), nul_end(nul_end)
	{}

	const char *p;
	const char *end;
	// The end of the text reads as a NUL byte after it (a read told the
	// text ends there); past_end: that NUL was read, within a text or a
	// comment.
	bool nul_end;
	bool past_end = false;

	// White space and comments.
	step
	space()
	{
		for (;;) {
			while (p < end && is_space(*p))
				p++;
			if (p == end || *p != '/')
				return step::ok;
			step s = comment();
			if (s != step::ok)
				return s;
		}
	}

	// A text from its opening quote: at its end, `escaped` says whether
	// it holds a backslash (decode() then gives what it reads).
	step
	text(bool *escaped)
	{
		const char quote = *p++;
		*escaped = false;
		for (;;) {
			p = text_stop(p, end, quote);
			if (p == end)
				return in_body();
			if (*p == quote) {
				p++;
				return step::ok;
			}
			if (*p == '\0') {
				p++;
				return step::nul;
			}
			*escaped = true;
			if (++p == end)
				return at_byte();
			switch (*p) {
			case '"':
			case '\\':
			case '/':
			case 'b':
			case 'f':
			case 'n':
			case 'r':
			case 't':
				p++;
				break;
			case 'u':
				for (int i = 0; i < 4; i++) {
					if (++p == end)
						return at_byte();
					if (hex_value(*p) < 0)
						return step::refused;
				}
				p++;
				break;
			default:
				return step::refused;
			}
		}
	}

	// The run of a number from its first byte ('-' or a digit), up to
	// the first byte that cannot go on with it (or the end): *dot_or_e
	// says whether the run holds a '.' or an exponent letter.
	void
	number_run(bool *dot_or_e)
	{
		bool dot = false, exp = false;
		if (p < end && *p == '-')
			p++;
		for (;;) {
			while (p < end && is_digit(*p))
				p++;
			if (p == end)
				break;
			if (*p == '.' && !dot && !exp)
				dot = true;
			else if ((*p == 'e' || *p == 'E') && !exp)
				exp = true;
			else
				break;
			// A sign may follow either at once.
			if (++p < end && (*p == '-' || *p == '+'))
				p++;
		}
		*dot_or_e = dot || exp;
	}

	// A literal from its first letter: ok and past its word, or refused
	// at the first byte that is not of it (or more).
	step
	literal(word *w)
	{
		const char *rest;
		switch (lower(*p)) {
		case 't':
			*w = word::is_true, rest = "rue";
			break;
		case 'f':
			*w = word::is_false, rest = "alse";
			break;
		case 'i':
			*w = word::inf, rest = "nfinity";
			break;
		default: // 'n': the second letter says which
			if (p + 1 == end) {
				p++;
				return at_byte();
			}
			if (lower(p[1]) == 'a')
				*w = word::nan, rest = "an";
			else
				*w = word::is_null, rest = "ull";
			break;
		}
		for (p++; *rest != '\0'; p++, rest++) {
			if (p == end)
				return at_byte();
			if (lower(*p) != *rest)
				return step::refused;
		}
		return step::ok;
	}

private:
	// The text ends within a text's or a comment's bytes, or where a byte
	// is wanted.
	step
	in_body()
	{
		if (!nul_end)
			return step::more;
		past_end = true;
		return step::nul;
	}
	step
	at_byte()
	{
		return nul_end ? step::refused : step::more;
	}

	// A comment from its '/'.
	step
	comment()
	{
		if (++p == end)
			return nul_end ? step::slash_nul : step::more;
		if (*p == '/') {
			for (p++; p < end && *p != '\n'; p++)
				if (*p == '\0') {
					p++;
					return step::nul;
				}
			if (p == end)
				return in_body();
			p++;
			return step::ok;
		}
		if (*p != '*')
			return *p == '\0' ? step::slash_nul : step::refused;
		p++;
		for (;;) {
			while (p < end && *p != '*' && *p != '\0')
				p++;
			if (p == end)
				return in_body();
			if (*p == '\0') {
				p++;
				return step::nul;
			}
			// The byte after a '*' is read with it: only '/' ends
			// the comment.
			if (++p == end)
				return in_body();
			char c = *p++;
			if (c == '/')
				return step::ok;
			if (c == '\0')
				return step::nul;
		}
	}
};

// What a value is, by its first byte.
enum class start : unsigned char { object, array, text, number, word, none };

inline start
value_start(char c)
{
	switch (c) {
	case '{':
		return start::object;
	case '[':
		return start::array;
	case '"':
	case '\'':
		return start::text;
	case 't':
	case 'T':
	case 'f':
	case 'F':
	case 'n':
	case 'N':
	case 'i':
	case 'I':
		return start::word;
	default:
		return c == '-' || is_digit(c) ? start::number : start::none;
	}
}

// Whether the number run [b, p) is a lone '-' that starts -Infinity: an
// 'I' follows it.
inline bool
minus_word(const char *b, const char *p, char next)
{
	return p - b == 1 && *b == '-' && (next == 'i' || next == 'I');
}

// Where a number ends within a container: what can follow a value there
// (or an 'I' after a lone '-').
inline bool
ends_number(char c)
{
	return c == ',' || c == ']' || c == '}' || c == '/' || c == 'I' ||
	    c == 'i' || is_space(c);
}

// The text a number run [b, e) keeps: trailing exponent letters and signs
// of a double dropped. Its length.
inline size_t
number_kept(const char *b, const char *e, bool dot_or_e)
{
	if (dot_or_e)
		while (e - b > 1 &&
		    (e[-1] == 'e' || e[-1] == 'E' || e[-1] == '-' ||
		        e[-1] == '+'))
			e--;
	return (size_t)(e - b);
}

// Whether a kept run reads as a number: an integer holds a digit; a double
// is -?digits[.digits][(e|E)[+-]digits] with a digit before any exponent.
inline bool
number_valid(const char *p, const char *end, bool dot_or_e)
{
	if (!dot_or_e) // the run is -?[0-9]*
		return p < end && end - p > (*p == '-');
	if (p < end && *p == '-')
		p++;
	size_t digits = 0;
	for (; p < end && is_digit(*p); p++)
		digits++;
	if (p < end && *p == '.')
		for (p++; p < end && is_digit(*p); p++)
			digits++;
	if (digits == 0)
		return false;
	if (p < end && (*p == 'e' || *p == 'E')) {
		p++;
		if (p < end && (*p == '+' || *p == '-'))
			p++;
		if (p == end || !is_digit(*p))
			return false;
		while (p < end && is_digit(*p))
			p++;
	}
	return p == end;
}

// The text a validated text (its bytes between the quotes, [b, e)) reads,
// written at out, which holds e - b bytes (it never reads longer); the
// length written. A \u surrogate half that is not followed at once by its
// other half reads as U+FFFD.
inline size_t
decode(const char *b, const char *e, char *out)
{
	char *o = out;
	unsigned high = 0; // a high half waiting for its low one
	auto put = [&](unsigned c) {
		if (c < 0x80) {
			*o++ = (char)c;
		} else if (c < 0x800) {
			*o++ = (char)(0xc0 | c >> 6);
			*o++ = (char)(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			*o++ = (char)(0xe0 | c >> 12);
			*o++ = (char)(0x80 | (c >> 6 & 0x3f));
			*o++ = (char)(0x80 | (c & 0x3f));
		} else {
			*o++ = (char)(0xf0 | c >> 18);
			*o++ = (char)(0x80 | (c >> 12 & 0x3f));
			*o++ = (char)(0x80 | (c >> 6 & 0x3f));
			*o++ = (char)(0x80 | (c & 0x3f));
		}
	};
	while (b < e) {
		if (*b != '\\' && high == 0) {
			// A run of plain bytes is copied at once.
			const void *bs = memchr(b, '\\', (size_t)(e - b));
			const char *stop =
			    bs != nullptr ? static_cast<const char *>(bs) : e;
			memcpy(o, b, (size_t)(stop - b));
			o += stop - b;
			b = stop;
			continue;
		}
		if (*b != '\\' || b[1] != 'u') {
			if (high != 0) {
				put(0xfffd);
				high = 0;
			}
			if (*b != '\\') {
				*o++ = *b++;
				continue;
			}
			char c = b[1];
			b += 2;
			switch (c) {
			case 'b':
				c = '\b';
				break;
			case 'f':
				c = '\f';
				break;
			case 'n':
				c = '\n';
				break;
			case 'r':
				c = '\r';
				break;
			case 't':
				c = '\t';
				break;
			default: // '"', '\\', '/'
				break;
			}
			*o++ = c;
			continue;
		}
		unsigned c =
		    (unsigned)(hex_value(b[2]) << 12 | hex_value(b[3]) << 8 |
		        hex_value(b[4]) << 4 | hex_value(b[5]));
		b += 6;
		if (high != 0) {
			// A pair is one code point, which is then taken as
			// any other: one whose low 16 bits fall among the
			// surrogates is one (the library's tokener reads
			// U+1DE00 as U+FFFD).
			if ((c & 0xfc00) == 0xdc00)
				c = (((high & 0x3ff) << 10) | (c & 0x3ff)) +
				    0x10000;
			else
				put(0xfffd);
			high = 0;
		}
		if ((c & 0xfc00) == 0xd800)
			high = c;
		else if ((c & 0xfc00) == 0xdc00)
			put(0xfffd);
		else
			put(c);
	}
	if (high != 0)
		put(0xfffd);
	return (size_t)(o - out);
}

} // namespace json_lang
