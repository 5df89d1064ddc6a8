// Object files as the indexer and the content delivery find them: the
// "KVLS" trailer at the end of arbitrary bytes, read into a writer and
// stripped from the content.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/cbuf.h"
#include "fuzz_support.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "services/buffer.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	rvl_object_t obj = {};
	obj.loc.format = RVL_OBJECT_FORMAT_MINIDUMP;
	rvl_error_t e;
	rvl_object_writer_t *w = rvl_object_writer_create(&obj, &e);
	if (w == nullptr)
		return 0;
	// An exact-size copy, so that any read past the file is caught.
	void *mem = malloc(size > 0 ? size : 1);
	memcpy(mem, data, size);
	size_t content = 0;
	rvl_object_set_footer_kv(w, mem, size, &content, nullptr);
	if (content > size)
		abort();

	// A memory buffer over the same bytes, owned here (no release needed).
	rvl_buffer_ephemeral_t eb = {};
	rvl_buffer_init(&eb.buf, &obj, nullptr, &rvl_buffer_ephemeral_ops);
	eb.buf.size = (int64_t)size;
	eb.backing = mem;
	if (rvl_object_footer_content_size(&obj, &eb.buf) != content)
		abort();
	rvl_cbuf_t *out = rvl_cbuf_create(64);
	if (out != nullptr && rvl_object_footer_read(&out, &eb.buf, &e) &&
	    rvl_cbuf_length(out) != content)
		abort();
	if (out != nullptr)
		rvl_cbuf_destroy(out);
	free(mem);
	rvl_object_writer_destroy(w);
	return 0;
}

namespace {

// The 16-byte footer: flags (1: values are URL-encoded), the key-value
// text's size, the footer's size, "KVLS"; little-endian.
std::string
footer(uint32_t flags, uint32_t kv_size)
{
	std::string f;
	for (uint32_t v : {flags, kv_size, 16u})
		for (int i = 0; i < 4; i++)
			f.push_back((char)(v >> (8 * i)));
	return f + "KVLS";
}

} // namespace

// Seeds: a dump with encoded pairs after it, raw pairs, and a file that is
// nothing but its trailer.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const std::string encoded = "x:a+b%26c,version:1%3a2%2c3";
	const std::string raw = "q:a+b,k:";
	for (const std::string &seed :
	    {"MDMP" + encoded + footer(1, (uint32_t)encoded.size()),
	        "PLCR" + raw + footer(0, (uint32_t)raw.size()),
	        "k:v" + footer(1, 3)})
		add((const uint8_t *)seed.data(), seed.size(), ctx);
}
