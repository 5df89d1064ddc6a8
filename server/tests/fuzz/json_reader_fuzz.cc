// The server's JSON reader over arbitrary bytes, against the JSON library's
// tokener: the same document, error and end, read whole and cut short where
// the first byte says.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "../base/json_reader_oracle.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	std::string doc(reinterpret_cast<const char *>(data) + 1, size - 1);
	std::string why;
	if (!json_reader_oracle::agrees(doc, &why) ||
	    !json_reader_oracle::agrees(
	        doc.substr(0, data[0] % (size + 1)), &why)) {
		fprintf(stderr, "%s\n", why.c_str());
		abort();
	}
	return 0;
}
