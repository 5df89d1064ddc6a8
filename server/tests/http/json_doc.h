#pragma once
// A parsed JSON response body for tests, read by dotted member paths.

#include <json-c/json.h>

#include <string>

struct json_doc {
	struct json_object *j;
	explicit json_doc(const std::string &text)
	    : j(json_tokener_parse(text.c_str()))
	{}
	~json_doc() { json_object_put(j); }
	// The member at a dotted path, as JSON text ("" when absent).
	std::string
	at(const std::string &path) const
	{
		struct json_object *o = j;
		size_t start = 0;
		while (o != nullptr && start <= path.size()) {
			size_t dot = path.find('.', start);
			std::string key = path.substr(start, dot - start);
			if (!json_object_object_get_ex(o, key.c_str(), &o))
				return "";
			if (dot == std::string::npos)
				break;
			start = dot + 1;
		}
		return o == nullptr
		    ? "null"
		    : json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
	}
	bool
	has(const std::string &path) const
	{
		return !at(path).empty();
	}
};

// A JSON string's text without its quotes.
inline std::string
unquote(const std::string &s)
{
	return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}
