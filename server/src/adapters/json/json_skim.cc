// The report skimmer: the server's JSON language (base/json_scan.h),
// checked without building values. The tokens and the space between them
// are the scanner's; the order of members and elements is here (and in the
// header's object and elements), as the reader has it.
#include "adapters/json/json_skim.h"

#include <string.h>

using json_lang::step;

// White space and comments. Inside the report, a NUL byte or the end of
// the input inside a comment refuses the document, as the reader wants more
// there. After the report a NUL ends the text inside a comment without
// complaint; a comment that is malformed or that the input ends in is
// refused.
bool
json_skimmer::blank(bool after_report)
{
	step r = s_.space();
	return r == step::ok || (r == step::nul && after_report);
}

bool
json_skimmer::string(json_span *out)
{
	if (s_.p >= s_.end || (*s_.p != '"' && *s_.p != '\''))
		return false;
	const char *begin = s_.p;
	bool escaped;
	step r = s_.text(&escaped);
	if (r != step::ok)
		return false;
	if (out != nullptr)
		*out = {begin, s_.p};
	return true;
}

// A literal from its first letter (the word alone: what may follow it is
// the caller's).
bool
json_skimmer::literal()
{
	json_lang::word w;
	return s_.literal(&w) == step::ok;
}

// A number: its run must end inside the input (a byte follows it in a
// report); "-" followed by an 'I' starts -Infinity.
bool
json_skimmer::number()
{
	const char *begin = s_.p;
	bool dot_or_e;
	s_.number_run(&dot_or_e);
	if (s_.p >= s_.end)
		return false;
	if (json_lang::minus_word(begin, s_.p, *s_.p))
		return literal();
	return json_lang::number_valid(begin,
	    begin + json_lang::number_kept(begin, s_.p, dot_or_e), dot_or_e);
}

bool
json_skimmer::value(int level, json_span *out)
{
	if (level >= json_skim_max_level || s_.p >= s_.end)
		return false;
	const char *begin = s_.p;
	bool ok;
	switch (json_lang::value_start(*s_.p)) {
	case json_lang::start::object:
		ok = object(
		    level,
		    [this](
		        json_span, int at) { return value(at + 1, nullptr); },
		    nullptr);
		break;
	case json_lang::start::array:
		ok = elements(
		    level, [this](int at) { return value(at + 1, nullptr); });
		break;
	case json_lang::start::text:
		ok = string(nullptr);
		break;
	case json_lang::start::word:
		ok = literal();
		break;
	case json_lang::start::number:
		ok = number();
		break;
	case json_lang::start::none:
		ok = false;
		break;
	}
	if (ok && out != nullptr)
		*out = {begin, s_.p};
	return ok;
}

void
json_skim_key(json_span key, std::string *out)
{
	size_t raw = key.size() - 2;
	out->resize(raw);
	size_t n = json_lang::decode(key.begin + 1, key.end - 1, out->data());
	// A key ends at its first NUL.
	const void *nul = memchr(out->data(), '\0', n);
	if (nul != nullptr)
		n = (size_t)(static_cast<const char *>(nul) - out->data());
	out->resize(n);
}
