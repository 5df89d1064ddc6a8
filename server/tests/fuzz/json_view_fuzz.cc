// The JSON adapter's report view over arbitrary bodies, against the JSON
// library's tokener: accepted exactly when the tokener makes an object of the
// body, and reading what a tree of the whole body holds.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "../adapters/json_view_oracle.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static json_view_oracle::Tokener t;
	std::string why;
	if (!json_view_oracle::agrees(t.tok,
	        std::string(reinterpret_cast<const char *>(data), size),
	        &why)) {
		fprintf(stderr, "%s\n", why.c_str());
		abort();
	}
	return 0;
}
