#pragma once
// The reader against the JSON library's own tokener (flags 0), which
// defines the language: the same bytes must give the same document (its
// plain text and json_object_equal), the same error and the same end, and
// a text the tokener waits on must end the same way when a NUL follows.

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

// Whether the reading of one step agrees; `why` says how it does not.
inline bool
same_step(json_tokener *tok, rvl_json_reader &reader, const char *text,
    size_t len, std::string *why, bool *go_on)
{
	json_object *want = json_tokener_parse_ex(tok, text, (int)len);
	json_object *got = reader.read(text, len);
	enum json_tokener_error we = json_tokener_get_error(tok);
	bool ok = true;
	if (reader.no_memory()) {
		*why = "the reader ran out of memory";
		ok = false;
	} else if (reader.error() != we) {
		*why = std::string("error: tokener ") +
		    json_tokener_error_desc(we) + ", reader " +
		    json_tokener_error_desc(reader.error());
		ok = false;
	} else if (reader.end() != json_tokener_get_parse_end(tok)) {
		*why = "end: tokener " +
		    std::to_string(json_tokener_get_parse_end(tok)) +
		    ", reader " + std::to_string(reader.end());
		ok = false;
	} else {
		std::string a = plain(want), b = plain(got);
		if (a != b) {
			*why = "document: tokener " + a + ", reader " + b;
			ok = false;
		} else if (want != nullptr &&
		    a.find("NaN") == std::string::npos &&
		    !json_object_equal(want, got)) {
			*why = "documents of the same text differ: " + a;
			ok = false;
		}
	}
	*go_on = we == json_tokener_continue;
	json_object_put(want);
	json_object_put(got);
	return ok;
}

// The whole check of `doc`, read at once, and (when split is within it)
// in two reads cut at `split`.
inline bool
agrees(const std::string &doc, std::string *why, size_t split = 0)
{
	json_tokener *tok = json_tokener_new();
	rvl_json_reader reader;
	bool go_on = false;
	bool ok;
	if (split > 0 && split < doc.size()) {
		ok = same_step(tok, reader, doc.data(), split, why, &go_on);
		if (ok && go_on)
			ok = same_step(tok, reader, doc.data() + split,
			    doc.size() - split, why, &go_on);
		else
			go_on = false;
	} else {
		ok = same_step(tok, reader, doc.data(), doc.size(), why, &go_on);
	}
	if (ok && go_on)
		ok = same_step(tok, reader, "", 1, why, &go_on);
	json_tokener_free(tok);
	return ok;
}

} // namespace json_reader_oracle
