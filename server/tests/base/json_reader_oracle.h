#pragma once
// The reader against the JSON library's own tokener (flags 0), which
// defines the language: the same bytes must give the same document (its
// plain text and json_object_equal), the same error and the same end, and
// a text the tokener waits on must end, when the reader is told the text
// ends there, as the tokener's does when a NUL follows; save where the
// tokener gives a value from within an open container (`expected`).

#include <json-c/json.h>

#include <string>

#include "base/json_reader.h"

namespace json_reader_oracle {

inline std::string
plain(json_object *o)
{
	if (o == nullptr)
		return "(none)";
	size_t n = 0;
	const char *t =
	    json_object_to_json_string_length(o, JSON_C_TO_STRING_PLAIN, &n);
	return std::string(t, n);
}

// Whether the reader's reading of `text` agrees with the tokener's outcome
// (want, we, want_end); `why` says how it does not.
inline bool
same_outcome(json_object *want, enum json_tokener_error we, size_t want_end,
    rvl_json_reader &reader, json_object *got, std::string *why)
{
	if (reader.no_memory()) {
		*why = "the reader ran out of memory";
		return false;
	}
	if (reader.error() != we) {
		*why = std::string("error: tokener ") +
		    json_tokener_error_desc(we) + ", reader " +
		    json_tokener_error_desc(reader.error());
		return false;
	}
	if (reader.end() != want_end) {
		*why = "end: tokener " + std::to_string(want_end) +
		    ", reader " + std::to_string(reader.end());
		return false;
	}
	std::string a = plain(want), b = plain(got);
	if (a != b) {
		*why = "document: tokener " + a + ", reader " + b;
		return false;
	}
	if (want != nullptr && a.find("NaN") == std::string::npos &&
	    !json_object_equal(want, got)) {
		*why = "documents of the same text differ: " + a;
		return false;
	}
	return true;
}

// The tokener's outcome as the reader's must be: where a NUL ends a comment
// after a value within a container, the tokener gives that value as the
// document (and stays at its depth); the reader refuses the text, which is
// no document, for want of the rest of it.
inline void
expected(json_tokener *tok, json_object **want, enum json_tokener_error *we)
{
	if (*we == json_tokener_success && tok->depth > 0) {
		json_object_put(*want);
		*want = nullptr;
		*we = json_tokener_error_parse_eof;
	}
}

// The whole check of `doc`, read at once: the same document, error and
// end. Where the tokener waits for more, a NUL given to it next ends the
// text as a read told the text ends there does.
inline bool
agrees(const std::string &doc, std::string *why)
{
	json_tokener *tok = json_tokener_new();
	rvl_json_reader reader;
	json_object *want =
	    json_tokener_parse_ex(tok, doc.data(), (int)doc.size());
	enum json_tokener_error we = json_tokener_get_error(tok);
	expected(tok, &want, &we);
	size_t want_end = json_tokener_get_parse_end(tok);
	json_object *got = reader.read(doc.data(), doc.size());
	bool ok = same_outcome(want, we, want_end, reader, got, why);
	json_object_put(got);
	if (ok) {
		// Told the text ends: as the tokener given a NUL after it, or
		// as before where the tokener did not wait.
		if (we == json_tokener_continue) {
			json_object_put(want);
			want = json_tokener_parse_ex(tok, "", 1);
			we = json_tokener_get_error(tok);
			expected(tok, &want, &we);
			want_end = doc.size() + json_tokener_get_parse_end(tok);
		}
		got = reader.read(doc.data(), doc.size(), true);
		ok = same_outcome(want, we, want_end, reader, got, why);
		if (!ok)
			*why = "told the text ends: " + *why;
		json_object_put(got);
	}
	json_object_put(want);
	json_tokener_free(tok);
	return ok;
}

} // namespace json_reader_oracle
