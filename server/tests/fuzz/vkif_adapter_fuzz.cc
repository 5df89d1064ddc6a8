// The snapshot adapter over arbitrary files: every file is indexed or
// refused with a message, and its attached files are listed and read back
// within their announced sizes.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../adapters/adapter_lookup.h"
#include "../objstore/attribute_harness.h"
#include "services/buffer.h"
#include "fuzz_support.h"
#include "objstore/object.h"
#include "objstore/object_attachment.h"
#include "objstore/object_writer.h"
#include "vkif_writer.h"

namespace {

rvl_test::FakeProject project;
int ns_tag;

const rvl_object_adapter_t *
setup()
{
	rvl_test::AttributeHarness::get().install();
	rvl_test::AttributeHarness::get().bind(
	    reinterpret_cast<rvl_ns_t *>(&ns_tag), &project);
	const rvl_object_adapter_t *a =
	    rvl_test::adapter_of(RVL_OBJECT_FORMAT_VXT);
	rvl_error_t e = {};
	if (a == nullptr || !a->init(&e))
		abort();
	// The adapter's set-up configures the library's defaults; the target
	// caps decoded payloads as every vkif fuzz target does.
	if (!vkif_test::init(vkif_test::kFuzzMaxDecompressed, true))
		abort();
	return a;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	static const rvl_object_adapter_t *adapter = setup();
	rvl_trace_t trace = {};
	pthread_mutex_init(&trace.lock, nullptr);
	rvl_object_t *obj = &trace.obj;
	obj->refs.count = 1;
	obj->loc.ns = reinterpret_cast<rvl_ns_t *>(&ns_tag);
	obj->loc.format = RVL_OBJECT_FORMAT_VXT;
	// An exact-size copy, so that any read past the file is caught.
	void *mem = malloc(size > 0 ? size : 1);
	memcpy(mem, data, size);
	rvl_buffer_ephemeral_t eb = {};
	rvl_buffer_init(&eb.buf, obj, nullptr, &rvl_buffer_ephemeral_ops);
	eb.buf.refs = 100;
	eb.buf.size = (int64_t)size;
	eb.backing = mem;
	obj->buf = &eb.buf;

	rvl_error_t e = {};
	rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
	adapter->handler(obj, w, &e);
	if (rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_ABORT) &&
	    *rvl_error_message(&e) == '\0')
		abort(); // a refusal always says why
	obj->loc.format = RVL_OBJECT_FORMAT_BLOB;
	rvl_object_writer_destroy(w);
	obj->loc.format = RVL_OBJECT_FORMAT_VXT;

	obj->buf = &eb.buf;
	e = {};
	adapter->load_attachments(obj, &e);
	auto *a = static_cast<rvl_object_attachment_t *>(trace.attachments);
	while (a != nullptr) {
		obj->buf = &eb.buf;
		rvl_buffer_t *b = nullptr;
		e = {};
		if (adapter->load_attachment(obj, a, &b, &e)) {
			if ((uint64_t)b->size != a->data_len)
				abort();
			void *m = b->ops->map_cb(b, 0, &e);
			std::string copy(
			    static_cast<const char *>(m), (size_t)b->size);
			b->ops->reclaim_cb(b);
			free(b);
		} else if (*rvl_error_message(&e) == '\0') {
			abort();
		}
		rvl_object_attachment_t *next = a->next;
		free(a->name);
		free(a);
		a = next;
	}
	pthread_mutex_destroy(&trace.lock);
	free(mem);
	return 0;
}

// Seeds: a snapshot with every string section, statistics and three
// attached files in each compression, besides the tool's log. One section
// only is bzip2: a bzip2 reader allocates 400 kB of tables for each stream,
// which every input that keeps the stream pays.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	vkif_test::init(0, true);
	vkif_test::Writer w;
	w.signature("{\"frame\":[\"f\"],\"module\":[\"m\"]}")
	    .symbol(1, 1, "f")
	    .classifier(" c")
	    .classifier("d")
	    .tag("t")
	    .kv("k", "v")
	    .message(VKIF_SECTION_METADATA, vkif_test::metadata_message(),
	        VKIF_COMPRESSION_SNAPPY)
	    .attach("/x", "", "data", VKIF_COMPRESSION_SNAPPY)
	    .logs({"log"}, VKIF_COMPRESSION_NONE)
	    .attach("/y", "l", "more", VKIF_COMPRESSION_NONE)
	    .attach("z", "", "zzz", VKIF_COMPRESSION_BZIP2);
	std::string seed = w.bytes();
	add((const uint8_t *)seed.data(), seed.size(), ctx);
}
