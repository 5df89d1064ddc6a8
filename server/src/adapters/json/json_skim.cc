// The report skimmer: the tokener's grammar, checked without building
// values. Every rule below mirrors one of the tokener's, including its
// oddities (noted where they are), so that a report is refused here exactly
// when the tokener would refuse it.
#include "adapters/json/json_skim.h"

#include <emmintrin.h>
#include <string.h>

#include <json-c/json.h>

namespace {

bool
is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool
is_hex(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char
lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// What strtod reads whole: [-]digits[.digits][e[+-]digits], with at least
// one digit before the exponent.
bool
decimal(const char *p, const char *end)
{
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
		if (p >= end || !is_digit(*p))
			return false;
		while (p < end && is_digit(*p))
			p++;
	}
	return p == end;
}

// The first byte in [p, end) that is `quote`, a backslash or NUL (the bytes
// that end a run of string text), or end. Sixteen bytes at a time: report
// text is mostly long strings.
const char *
string_stop(const char *p, const char *end, char quote)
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

} // namespace

// White space and comments. Inside the report, a NUL byte or the end of
// the input inside a comment refuses the document, as it ends the
// tokener's input. After the report the tokener still reads white space
// and comments, and refuses a comment that is malformed or that the input
// ends in; a NUL there ends its input without complaint.
bool
json_skimmer::blank(bool after_report)
{
	for (;;) {
		while (p_ < end_ && is_space(*p_))
			p_++;
		if (p_ >= end_ || *p_ != '/')
			return true;
		switch (comment()) {
		case comment_closed:
			break;
		case comment_nul:
			return after_report;
		default:
			return false;
		}
	}
}

json_skimmer::comment_end
json_skimmer::comment()
{
	p_++; // '/'
	if (p_ >= end_)
		return comment_refused;
	if (*p_ == '/') {
		for (p_++; p_ < end_ && *p_ != '\n'; p_++)
			if (*p_ == '\0')
				return comment_nul;
		if (p_ >= end_)
			return comment_refused;
		p_++;
		return comment_closed;
	}
	if (*p_ != '*')
		return comment_refused;
	p_++;
	for (;;) {
		while (p_ < end_ && *p_ != '*' && *p_ != '\0')
			p_++;
		if (p_ >= end_)
			return comment_refused;
		if (*p_ == '\0')
			return comment_nul;
		// After a '*' the tokener reads one byte: '/' ends the comment;
		// anything else, even another '*', is taken as comment text (so
		// "/***/" does not end there).
		p_++;
		if (p_ >= end_)
			return comment_refused;
		if (*p_ == '\0')
			return comment_nul;
		if (*p_++ == '/')
			return comment_closed;
	}
}

bool
json_skimmer::string(json_span *out)
{
	if (p_ >= end_ || (*p_ != '"' && *p_ != '\''))
		return false;
	const char quote = *p_;
	const char *begin = p_++;
	for (;;) {
		p_ = string_stop(p_, end_, quote);
		if (p_ >= end_ || *p_ == '\0')
			return false;
		if (*p_ == quote)
			break;
		if (++p_ >= end_)
			return false;
		switch (*p_++) {
		case '"':
		case '\\':
		case '/':
		case 'b':
		case 'f':
		case 'n':
		case 'r':
		case 't':
			break;
		case 'u':
			for (int i = 0; i < 4; i++, p_++)
				if (p_ >= end_ || !is_hex(*p_))
					return false;
			break;
		default: // "\'" too, in either kind of string
			return false;
		}
	}
	p_++;
	if (out != nullptr)
		*out = {begin, p_};
	return true;
}

// The letters of a literal after its first, in either case.
bool
json_skimmer::literal(const char *rest)
{
	for (; *rest != '\0'; rest++, p_++)
		if (p_ >= end_ || lower(*p_) != *rest)
			return false;
	return true;
}

// A number, read as the tokener reads one: a run of digits with at most one
// '.' and one exponent letter, a '-' first or after either, a '+' after
// either. It is a number when it holds a digit (integers) or, once trailing
// exponent letters and signs are dropped, when strtod reads all of it.
// "-" followed by 'i' starts -Infinity.
bool
json_skimmer::number()
{
	const char *begin = p_;
	bool is_double = false, is_exponent = false;
	bool neg_ok = true, pos_ok = false;
	while (p_ < end_) {
		char c = *p_;
		if (!(is_digit(c) || (!is_exponent && (c == 'e' || c == 'E')) ||
		        (neg_ok && c == '-') || (pos_ok && c == '+') ||
		        (!is_double && c == '.')))
			break;
		neg_ok = pos_ok = false;
		if (c == '.') {
			is_double = true;
			neg_ok = pos_ok = true;
		} else if (c == 'e' || c == 'E') {
			is_exponent = is_double = true;
			neg_ok = pos_ok = true;
		}
		p_++;
	}
	if (p_ >= end_)
		return false;
	const char *end = p_;
	if (end - begin == 1 && *begin == '-' && lower(*p_) == 'i') {
		p_++;
		return literal("nfinity");
	}
	if (!is_double) {
		for (const char *q = begin; q < end; q++)
			if (is_digit(*q))
				return true;
		return false;
	}
	while (end - begin > 1 &&
	    (end[-1] == 'e' || end[-1] == 'E' || end[-1] == '-' ||
	        end[-1] == '+'))
		end--;
	return decimal(begin, end);
}

bool
json_skimmer::value(int level, json_span *out)
{
	if (level >= json_skim_max_level || p_ >= end_)
		return false;
	const char *begin = p_;
	bool ok;
	switch (*p_) {
	case '{':
		ok = object(
		    level,
		    [this](
		        json_span, int at) { return value(at + 1, nullptr); },
		    nullptr);
		break;
	case '[':
		ok = elements(level,
		    [this](int at) { return value(at + 1, nullptr); });
		break;
	case '"':
	case '\'':
		ok = string(nullptr);
		break;
	case 't':
	case 'T':
		p_++;
		ok = literal("rue");
		break;
	case 'f':
	case 'F':
		p_++;
		ok = literal("alse");
		break;
	case 'n':
	case 'N':
		p_++;
		ok = p_ < end_ &&
		    (lower(*p_) == 'a' ? literal("an") : literal("ull"));
		break;
	case 'i':
	case 'I':
		p_++;
		ok = literal("nfinity");
		break;
	default:
		ok = (*p_ == '-' || is_digit(*p_)) && number();
		break;
	}
	if (ok && out != nullptr)
		*out = {begin, p_};
	return ok;
}

namespace {

constexpr char replacement[] = "\xef\xbf\xbd"; // U+FFFD in UTF-8

bool
is_high_surrogate(unsigned c)
{
	return (c & 0xfc00) == 0xd800;
}

bool
is_low_surrogate(unsigned c)
{
	return (c & 0xfc00) == 0xdc00;
}

unsigned
hex4(const char *p)
{
	unsigned v = 0;
	for (int i = 0; i < 4; i++) {
		char c = p[i];
		v = v << 4 |
		    (unsigned)(is_digit(c) ? c - '0' : lower(c) - 'a' + 10);
	}
	return v;
}

// A code point as the tokener writes it; surrogates never come here.
void
put_utf8(std::string *out, unsigned c)
{
	if (c < 0x80) {
		out->push_back((char)c);
	} else if (c < 0x800) {
		out->push_back((char)(0xc0 | c >> 6));
		out->push_back((char)(0x80 | (c & 0x3f)));
	} else if (c < 0x10000) {
		out->push_back((char)(0xe0 | c >> 12));
		out->push_back((char)(0x80 | (c >> 6 & 0x3f)));
		out->push_back((char)(0x80 | (c & 0x3f)));
	} else if (c < 0x110000) {
		out->push_back((char)(0xf0 | c >> 18));
		out->push_back((char)(0x80 | (c >> 12 & 0x3f)));
		out->push_back((char)(0x80 | (c >> 6 & 0x3f)));
		out->push_back((char)(0x80 | (c & 0x3f)));
	} else {
		out->append(replacement);
	}
}

char
simple_escape(char e)
{
	switch (e) {
	case 'b':
		return '\b';
	case 'f':
		return '\f';
	case 'n':
		return '\n';
	case 'r':
		return '\r';
	case 't':
		return '\t';
	default: // '"', '\\', '/'
		return e;
	}
}

} // namespace

// The tokener's decoding: a high surrogate escape waits for a low one; one
// that gets anything else (or nothing) becomes U+FFFD, as does a lone low
// surrogate.
void
json_skim_key(json_span key, std::string *out)
{
	out->clear();
	const char *p = key.begin + 1, *end = key.end - 1;
	unsigned high = 0;
	while (p < end) {
		if (*p != '\\' && high == 0) {
			// A run of plain text is copied at once.
			const void *bs = memchr(p, '\\', (size_t)(end - p));
			const char *stop =
			    bs != nullptr ? static_cast<const char *>(bs) : end;
			out->append(p, (size_t)(stop - p));
			p = stop;
			continue;
		}
		if (*p != '\\' || p[1] != 'u') {
			if (high != 0)
				out->append(replacement);
			high = 0;
			if (*p == '\\') {
				out->push_back(simple_escape(p[1]));
				p += 2;
			} else {
				out->push_back(*p++);
			}
			continue;
		}
		unsigned c = hex4(p + 2);
		p += 6;
		if (high != 0) {
			if (is_low_surrogate(c))
				c = (((high & 0x3ff) << 10) | (c & 0x3ff)) +
				    0x10000;
			else
				out->append(replacement);
			high = 0;
		}
		if (is_high_surrogate(c))
			high = c;
		else if (is_low_surrogate(c))
			out->append(replacement);
		else
			put_utf8(out, c);
	}
	if (high != 0)
		out->append(replacement);
	// Keys are C strings to the tokener.
	size_t nul = out->find('\0');
	if (nul != std::string::npos)
		out->resize(nul);
}
