// sourcemap_convert: turns a source map (version 3, "mappings" in base-64
// VLQ) into the server's converted form:
//
//   {"files": [source names], "functions": [function names],
//    "mappings": [[generated line, generated column, file index,
//    original line, original column, name or null, function], ...]}
//
// ([generated line, generated column] for a segment of generated code that
// maps to no source) sorted by generated position. Generated lines count from 1, generated
// columns from 0, original lines and columns from 1. When the map carries
// the source's text ("sourcesContent"), the seventh value is the index in
// "functions" of the named function that encloses the original position,
// or -1 outside any (see js_functions.h); without the text it is left out.
//
//   sourcemap_convert <source map> <destination>
//
// A map that does not decode is refused (exit 1) and nothing is written.
#include <json-c/json.h>

#include <cstdio>
#include <string>

#include "convert_output.h"
#include "sourcemap_convert.h"

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr,
		    "usage: sourcemap_convert <source map> <destination>\n");
		return 2;
	}
	json_object *doc = json_object_from_file(argv[1]);
	std::string text, error;
	bool ok = sourcemap_convert_doc(doc, &text, &error);
	json_object_put(doc);
	if (!ok) {
		fprintf(stderr, "sourcemap_convert: %s: %s\n", argv[1],
		    error.c_str());
		return 1;
	}
	if (!convert_output_write(argv[2], text, &error)) {
		fprintf(stderr, "sourcemap_convert: %s\n", error.c_str());
		return 1;
	}
	return 0;
}
