#pragma once
// One pass over a JSON report that checks it in the server's JSON language
// (base/json_scan.h, whose scanner it reads the tokens with) and builds
// nothing: the adapter parses only the members it indexes (a report's
// other threads, its modules and annotations are most of its bytes) and
// needs no tree of the rest. A report is accepted here exactly when the
// server's reader (base/json_reader.h) reads it as an object with nothing
// but white space after it; values nest at most `json_skim_max_level`
// levels below the report; after the report's closing brace only a
// malformed or unfinished comment matters.

#include <stddef.h>

#include <string>

#include "base/json_scan.h"

// Bytes [begin, end) of the document.
struct json_span {
	const char *begin = nullptr;
	const char *end = nullptr;

	size_t
	size() const
	{
		return (size_t)(end - begin);
	}
	bool
	empty() const
	{
		return begin == end;
	}
};

// A value at this level (the report being level 0) is refused.
constexpr int json_skim_max_level = json_max_depth;

class json_skimmer {
public:
	json_skimmer(const char *p, size_t n) : p_(p), end_(p + n) {}

	// The document: white space and comments, then an object whose members
	// go to `on_member` as in `object`, then what may follow it. False when
	// the document is not an object or is malformed.
	template <class OnMember>
	bool
	document(OnMember &&on_member, json_span *out)
	{
		return space() && p_ < end_ && *p_ == '{' &&
		    object(0, on_member, out) && trailer();
	}

	// The object starting here, at `level`: for each member, on_member(key,
	// level) is called with the key's span (its quotes included) and must
	// consume the member's value at level + 1, through `value` or `object`.
	template <class OnMember>
	bool
	object(int level, OnMember &&on_member, json_span *out)
	{
		if (level >= json_skim_max_level || p_ >= end_ || *p_ != '{')
			return false;
		const char *begin = p_++;
		if (!space() || p_ >= end_)
			return false;
		if (*p_ != '}') {
			for (;;) {
				json_span key;
				if (!string(&key) || !space() || p_ >= end_ ||
				    *p_++ != ':' || !space() ||
				    !on_member(key, level) || !space() ||
				    p_ >= end_)
					return false;
				if (*p_ == '}')
					break;
				if (*p_++ != ',' || !space() || p_ >= end_)
					return false;
				if (*p_ == '}') // a trailing comma
					break;
			}
		}
		p_++;
		if (out != nullptr)
			*out = {begin, p_};
		return true;
	}

	// The array starting here, at `level`: for each element,
	// on_element(level) is called where it starts and must consume it at
	// level + 1, through `value`, `object` or `elements`.
	template <class OnElement>
	bool
	elements(int level, OnElement &&on_element)
	{
		if (level >= json_skim_max_level || p_ >= end_ || *p_ != '[')
			return false;
		p_++;
		if (!space() || p_ >= end_)
			return false;
		if (*p_ != ']') {
			for (;;) {
				if (!on_element(level) || !space() ||
				    p_ >= end_)
					return false;
				if (*p_ == ']')
					break;
				if (*p_++ != ',' || !space() || p_ >= end_)
					return false;
				if (*p_ == ']') // a trailing comma
					break;
			}
		}
		p_++;
		return true;
	}

	// Any value starting here, at `level`.
	bool value(int level, json_span *out);

	// Where the skimmer stands.
	const char *
	at() const
	{
		return p_;
	}

	// The next byte that is no white space or comment, or 0 at the end.
	char
	peek()
	{
		const char *at = p_;
		char c = space() && p_ < end_ ? *p_ : '\0';
		p_ = at;
		return c;
	}

private:
	bool
	space()
	{
		// Most tokens follow one another without blanks.
		if (p_ < end_ && *p_ > ' ' && *p_ != '/')
			return true;
		return blank(false);
	}
	bool
	trailer()
	{
		return blank(true);
	}
	bool blank(bool after_report);
	bool string(json_span *out);
	bool number();
	bool literal();

	const char *p_;
	const char *end_;
};

// A key of a skimmed document as the reader keeps it: its text with escapes
// resolved, up to its first NUL (keys are C strings in a document).
void json_skim_key(json_span key, std::string *out);
