// Attachment fork files as found on disk: footers of both versions and the
// key-value block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "object_attachment.h"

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
