// JSON crash reports of any shape through the dump model and its readers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libminidump/bp_minidump.h"

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// The first seed describes a module, so its addresses go through an address map. The second
	// describes none and takes the logical-map path. Its thread "u" has no stack at all.
	static const char *const kSeeds[] = {
	    R"({"modules": [{"start": "0x1000", "size": 4096, "debug_file": "a.pdb",
          "debug_identifier": "A1"}], "threads": {"0": {"fault": true, "stack": [
          {"address": "1010", "library": "a.pdb", "debug_identifier": "A1"},
          {"address": "0x2000", "faulted": true}]}}})",
	    R"({"threads": {"t": {"stack": [{"address": "10", "library": "G.dll",
          "debug_identifier": "G"}], "fault": false}, "u": {}}})",
	};
	for (const char *seed : kSeeds)
		add(reinterpret_cast<const uint8_t *>(seed), strlen(seed), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A static initialiser runs once per process, so the library is set up on the first input and
	// not on each one.
	static bool quiet = (bp_minidump_init(false), true);
	(void)quiet;
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
	// No symbol roots are passed. A refused report leaves nothing to release, so returning here is
	// enough.
	if (!bp_minidump_load_json_with_resolver(
	        nullptr, data, size, nullptr, 0, nullptr, nullptr, &dump, &be))
		return 0;
	bp_minidump_thread_iterator it;
	bp_minidump_thread_iterator_init(&it, dump);
	bp_minidump_thread_t thread{};
	while (bp_minidump_thread_iterator_next(&it, &thread) ==
	    BP_MINIDUMP_ITER_OK) {
		bp_minidump_frame_iterator fi;
		bp_minidump_frame_iterator_init(&fi, thread.callstack, dump);
		bp_minidump_frame fr;
		// Each frame handed out with ITER_OK is released before fr is filled again.
		while (bp_minidump_frame_iterator_next(&fi, &fr) ==
		    BP_MINIDUMP_ITER_OK)
			bp_minidump_frame_deinit(&fr);
	}
	bp_minidump_module_iterator mi;
	bp_minidump_module_iterator_init(&mi, dump);
	bp_minidump_module m;
	while (bp_minidump_module_iterator_next(&mi, &m) == BP_MINIDUMP_ITER_OK)
		bp_minidump_module_deinit(&m);
	// Unloading comes last because both iterators were set up on this dump.
	bp_minidump_unload(dump);
	return 0;
}
