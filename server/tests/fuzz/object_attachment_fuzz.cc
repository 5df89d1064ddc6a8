// Attachment fork files as found on disk: footers of both versions and the
// key-value block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/cbuf.h"
#include "objstore/object_attachment.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy, so that any read past the file is caught.
	void *mem = malloc(size > 0 ? size : 1);
	memcpy(mem, data, size);
	rvl_attachment_metadata_t md;
	rvl_error_t e;
	if (rvl_attachment_metadata_parse(mem, size, &md, &e)) {
		if (md.data_len > size || md.footer_len > size)
			abort();
		rvl_attachment_metadata_free(&md);
	}
	free(mem);
	return 0;
}

// Seeds: files with the version-2 footer as the server writes it (with and
// without a content type), and one with the version-1 footer.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	for (const char *ctype :
	    {(const char *)"text/plain", (const char *)nullptr}) {
		rvl_cbuf_t *b = rvl_cbuf_create(64);
		rvl_error_t e = {};
		if (b == nullptr || !rvl_cbuf_append(&b, "hello", 5) ||
		    !rvl_attachment_trailer_build(&b, "log.txt", ctype, 5, &e))
			abort();
		size_t n;
		const char *m = rvl_cbuf_memory(b, &n);
		add((const uint8_t *)m, rvl_cbuf_length(b), ctx);
		rvl_cbuf_destroy(b);
	}
	// Version 1: 4 zero bytes, then the data, key-value and footer sizes
	// (32, 16 and 16 bits, little-endian) and "AtcH".
	std::string v1 = std::string("xy") + std::string("name:a\0", 7);
	v1 += std::string("\0\0\0\0\x02\0\0\0\x07\0\x10\0", 12) + "AtcH";
	add((const uint8_t *)v1.data(), v1.size(), ctx);
}
