#pragma once
// One pass over a JSON report that checks it in the server's JSON language
// (base/json_scan.h, whose scanner it reads the tokens with) and builds
// nothing: the adapter parses only the members it indexes (a report's
// other threads, its modules and annotations are most of its bytes) and
// needs no tree of the rest. A report is accepted here exactly when the
// server's reader (base/json_reader.h) reads it as an object: values nest
// at most `json_skim_max_level` levels below the report; after the
// report's closing brace only a malformed or unfinished comment matters.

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
	json_skimmer(const char *p, size_t n) : s_(p, p + n) {}

	// The document: white space and comments, then an object whose members
	// go to `on_member` as in `object`, then what may follow it. False when
	// the document is not an object or is malformed.
	template <class OnMember>
	bool
	document(OnMember &&on_member, json_span *out)
	{
		return space() && s_.p < s_.end && *s_.p == '{' &&
		    object(0, on_member, out) && trailer();
	}

	// The object starting here, at `level`: for each member, on_member(key,
	// level) is called with the key's span (its quotes included) and must
	// consume the member's value at level + 1, through `value` or `object`.
	template <class OnMember>
	bool
	object(int level, OnMember &&on_member, json_span *out)
	{
		if (level >= json_skim_max_level || s_.p >= s_.end ||
		    *s_.p != '{')
			return false;
		const char *begin = s_.p++;
		if (!space() || s_.p >= s_.end)
			return false;
		if (*s_.p != '}') {
			for (;;) {
				json_span key;
				if (!string(&key) || !space() ||
				    s_.p >= s_.end || *s_.p++ != ':' ||
				    !space() || !on_member(key, level) ||
				    !space() || s_.p >= s_.end)
					return false;
				if (*s_.p == '}')
					break;
				if (*s_.p++ != ',' || !space() ||
				    s_.p >= s_.end)
					return false;
				if (*s_.p == '}') // a trailing comma
					break;
			}
		}
		s_.p++;
		if (out != nullptr)
			*out = {begin, s_.p};
		return true;
	}

	// The array starting here, at `level`: for each element,
	// on_element(level) is called where it starts and must consume it at
	// level + 1, through `value`, `object` or `elements`.
	template <class OnElement>
	bool
	elements(int level, OnElement &&on_element)
	{
		if (level >= json_skim_max_level || s_.p >= s_.end ||
		    *s_.p != '[')
			return false;
		s_.p++;
		if (!space() || s_.p >= s_.end)
			return false;
		if (*s_.p != ']') {
			for (;;) {
				if (!on_element(level) || !space() ||
				    s_.p >= s_.end)
					return false;
				if (*s_.p == ']')
					break;
				if (*s_.p++ != ',' || !space() ||
				    s_.p >= s_.end)
					return false;
				if (*s_.p == ']') // a trailing comma
					break;
			}
		}
		s_.p++;
		return true;
	}

	// Any value starting here, at `level`.
	bool value(int level, json_span *out);

	// Where the skimmer stands.
	const char *
	at() const
	{
		return s_.p;
	}

	// The next byte that is no white space or comment, or 0 at the end.
	char
	peek()
	{
		const char *at = s_.p;
		char c = space() && s_.p < s_.end ? *s_.p : '\0';
		s_.p = at;
		return c;
	}

private:
	bool
	space()
	{
		// Most tokens follow one another without blanks.
		if (s_.p != s_.end && *s_.p > ' ' && *s_.p != '/')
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

	// Where the skimmer stands (s_.p) and the end of its bytes.
	json_lang::scanner s_;
};

// A key of a skimmed document as the reader keeps it: its text with escapes
// resolved, up to its first NUL (keys are C strings in a document).
void json_skim_key(json_span key, std::string *out);
