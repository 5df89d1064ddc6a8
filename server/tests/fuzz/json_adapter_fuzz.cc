// The JSON crash-report adapter over arbitrary bodies: every body is either
// indexed with a signature or refused with a message.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../objstore/attribute_harness.h"
#include "services/buffer.h"
#include "callstack/callstack.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"

extern const rvl_object_adapter_t *const __start_rvl_object_adapters_section[];
extern const rvl_object_adapter_t *const __stop_rvl_object_adapters_section[];

namespace {

rvl_test::FakeProject project;
int ns_tag;
rvl_callstack_rules_t *rules;

const rvl_object_adapter_t *
setup()
{
	rvl_test::AttributeHarness::get().install();
	rvl_test::AttributeHarness::get().bind(
	    reinterpret_cast<rvl_ns_t *>(&ns_tag), &project);
	rules = rvl_callstack_rules_create();
	rvl_callstack_project_rules_set([](void *) { return rules; });
	for (auto *a = __start_rvl_object_adapters_section;
	     a < __stop_rvl_object_adapters_section; a++)
		if ((*a)->format == RVL_OBJECT_FORMAT_JSON)
			return *a;
	abort();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const rvl_object_adapter_t *adapter = setup();
	rvl_object_t obj = {};
	obj.loc.ns = reinterpret_cast<rvl_ns_t *>(&ns_tag);
	obj.loc.format = RVL_OBJECT_FORMAT_JSON;
	// An exact-size copy, so that any read past the body is caught.
	void *mem = malloc(size > 0 ? size : 1);
	memcpy(mem, data, size);
	rvl_buffer_ephemeral_t eb = {};
	rvl_buffer_init(&eb.buf, &obj, nullptr, &rvl_buffer_ephemeral_ops);
	eb.buf.refs = 100;
	eb.buf.size = (int64_t)size;
	eb.backing = mem;
	obj.buf = &eb.buf;

	rvl_error_t e = {};
	rvl_object_writer_t *w = rvl_object_writer_create(&obj, &e);
	adapter->handler(&obj, w, &e);
	bool aborted = rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_ABORT);
	if (aborted && *rvl_error_message(&e) == '\0')
		abort(); // a refusal always says why
	const char *callstack;
	size_t len;
	if (!aborted &&
	    !rvl_object_writer_str_get(&callstack, &len, w, "callstack"))
		abort(); // an indexed report always has its call stack
	obj.loc.format = RVL_OBJECT_FORMAT_BLOB;
	rvl_object_writer_destroy(w);
	free(mem);
	return 0;
}
