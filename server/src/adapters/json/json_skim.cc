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
	json_lang::scanner sc(p_, end_);
	step r = sc.space();
	p_ = sc.p;
	return r == step::ok || (r == step::nul && after_report);
}

bool
json_skimmer::string(json_span *out)
{
	if (p_ >= end_ || (*p_ != '"' && *p_ != '\''))
		return false;
	const char *begin = p_;
	json_lang::scanner sc(p_, end_);
	bool escaped;
	step r = sc.text(&escaped);
	p_ = sc.p;
	if (r != step::ok)
		return false;
	if (out != nullptr)
		*out = {begin, p_};
	return true;
}

// A literal from its first letter (the word alone: what may follow it is
// the caller's).
bool
json_skimmer::literal()
{
	json_lang::scanner sc(p_, end_);
	json_lang::word w;
	step r = sc.literal(&w);
	p_ = sc.p;
	return r == step::ok;
}

// A number: its run must end inside the input (a byte follows it in a
// report); "-" followed by an 'I' starts -Infinity.
bool
json_skimmer::number()
{
	const char *begin = p_;
	json_lang::scanner sc(p_, end_);
	bool dot_or_e;
	sc.number_run(&dot_or_e);
	p_ = sc.p;
	if (p_ >= end_)
		return false;
	if (p_ - begin == 1 && *begin == '-' && (*p_ == 'i' || *p_ == 'I'))
		return literal();
	return json_lang::number_valid(begin,
	    begin + json_lang::number_kept(begin, p_, dot_or_e), dot_or_e);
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
		ok = elements(
		    level, [this](int at) { return value(at + 1, nullptr); });
		break;
	case '"':
	case '\'':
		ok = string(nullptr);
		break;
	case 't':
	case 'T':
	case 'f':
	case 'F':
	case 'n':
	case 'N':
	case 'i':
	case 'I':
		ok = literal();
		break;
	default:
		ok = (*p_ == '-' || json_lang::is_digit(*p_)) && number();
		break;
	}
	if (ok && out != nullptr)
		*out = {begin, p_};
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
