// A source map (version 3, "mappings" in base-64 VLQ) in the server's
// converted form (see sourcemap_convert.cc).
#pragma once

#include <json-c/json.h>

#include <string>

// The converted text of a parsed map; false with *error set when doc is no
// version 3 source map, its sources or names are not arrays, or its
// mappings do not decode or refer outside the map.
bool sourcemap_convert_doc(
    json_object *doc, std::string *text, std::string *error);
