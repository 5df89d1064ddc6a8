// Uploaded source maps as the converter turns them into the converted form:
// any bytes parsed as JSON and converted; whatever converts, the symbol
// store's loader reads back with one entry per mapping.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "fuzz_support.h"
#include "sourcemap_convert.h"
#include "symstore/sourcemap.h"

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// The mappings mix segment lengths: "AAAA" names a source position, "IAAIA" adds a name, and
	// the lone "E" has only a column and so no source. Other seeds carry null or numeric sources
	// and version 2.
	static const char *const seeds[] = {
	    "{\"version\": 3, \"sources\": [\"a.js\", \"b.js\"], \"names\": "
	    "[\"f\", \"g\"], "
	    "\"sourceRoot\": \"src\", \"mappings\": "
	    "\"AAAA,IAAIA;;ECCCC,E;AAAA\"}",
	    "{\"version\": 3, \"sources\": [\"a.js\"], \"mappings\": "
	    "\"A,C;gBAAg/+/+/B\"}",
	    "{\"version\": 3, \"sources\": [null, 1], \"names\": [], "
	    "\"mappings\": \"AACA,DADD\"}",
	    "{\"version\": 2, \"sources\": [], \"mappings\": \"\"}",
	    "{\"version\": 3, \"sources\": [\"a.js\", \"b.js\"], "
	    "\"sourcesContent\": [\"function f() {\\n  g();\\n}\", null], "
	    "\"names\": [\"g\"], \"mappings\": \"AAAA,SACE,GAAAA;ACAA\"}",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	// The 64 KiB cap also keeps the cast of size to int below exact.
	if (size > (1 << 16))
		return 0;
	json_tokener *tok = json_tokener_new();
	// Invalid or unfinished JSON leaves doc null, as a literal null does. It is still handed to
	// the converter, which has to cope with it.
	json_object *doc = json_tokener_parse_ex(
	    tok, reinterpret_cast<const char *>(data), (int)size);
	json_tokener_free(tok);
	std::string text, error;
	bool ok = sourcemap_convert_doc(doc, &text, &error);
	json_object_put(doc);
	if (!ok) {
		// A refusal has to come with a message.
		if (error.empty())
			abort();
		return 0;
	}
	json_object *out = json_tokener_parse(text.c_str());
	json_object *mappings = nullptr;
	if (out == nullptr ||
	    !json_object_object_get_ex(out, "mappings", &mappings))
		abort();
	// The array belongs to out, so its length is taken before out is released.
	const size_t count = json_object_array_length(mappings);
	json_object_put(out);

	const std::string path =
	    rvl_fuzz_scratch_dir() + "/converted.sourcemap";
	FILE *f = fopen(path.c_str(), "we");
	if (f == nullptr)
		return 0;
	fwrite(text.data(), 1, text.size(), f);
	fclose(f);
	rvl_sourcemap_mapping_t *m =
	    rvl_sourcemap_mapping_from_file(path.c_str());
	// The loader must keep every mapping: a converted array of five that loads as four elements
	// aborts.
	if (m == nullptr || m->number_of_elements != count)
		abort();
	rvl_sourcemap_mapping_destroy(m);
	return 0;
}
