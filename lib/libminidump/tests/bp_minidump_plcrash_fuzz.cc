// PLCrashReporter reports of any bytes through the dump model and its readers.
#include <cstddef>
#include <cstdint>

#include <string>

#include "libminidump/bp_minidump.h"
#include "plcrash.pb-c.h"

// One small report: an image with a UUID, a crashed thread of two frames and
// the object store's trailer after it.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// The message is a tree of local structs joined by pointers, so all of them must stay in scope
	// until it is packed. The casts on the strings only satisfy the char pointer fields, since
	// packing just reads them.
	Plcrash__CrashReport report = PLCRASH__CRASH_REPORT__INIT;
	Plcrash__CrashReport__SystemInfo sys =
	    PLCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
	sys.os_version = const_cast<char *>("13.4");
	report.system_info = &sys;
	Plcrash__CrashReport__ApplicationInfo app =
	    PLCRASH__CRASH_REPORT__APPLICATION_INFO__INIT;
	app.identifier = const_cast<char *>("com.example");
	app.version = const_cast<char *>("1");
	report.application_info = &app;
	Plcrash__CrashReport__Signal signal =
	    PLCRASH__CRASH_REPORT__SIGNAL__INIT;
	signal.name = const_cast<char *>("SIGABRT");
	signal.code = const_cast<char *>("0");
	report.signal = &signal;
	uint8_t uuid[16] = {
	    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	Plcrash__CrashReport__BinaryImage image =
	    PLCRASH__CRASH_REPORT__BINARY_IMAGE__INIT;
	image.base_address = 0x1000;
	image.size = 0x1000;
	image.name = const_cast<char *>("/usr/lib/libx.dylib");
	// An optional bytes field is written only when its has_ flag is set. Without this the UUID
	// would be left out silently.
	image.has_uuid = 1;
	image.uuid = {16, uuid};
	Plcrash__CrashReport__BinaryImage *images[] = {&image};
	report.n_binary_images = 1;
	report.binary_images = images;
	Plcrash__CrashReport__Thread__StackFrame f1 =
	    PLCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT;
	Plcrash__CrashReport__Thread__StackFrame f2 =
	    PLCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT;
	// The image covers 0x1000 to 0x1fff, so the first frame lies inside it and the second, at
	// 0x9000, belongs to no module.
	f1.pc = 0x1010;
	f2.pc = 0x9000;
	Plcrash__CrashReport__Thread__StackFrame *frames[] = {&f1, &f2};
	Plcrash__CrashReport__Thread thread =
	    PLCRASH__CRASH_REPORT__THREAD__INIT;
	thread.crashed = 1;
	thread.n_frames = 2;
	thread.frames = frames;
	Plcrash__CrashReport__Thread *threads[] = {&thread};
	report.n_threads = 1;
	report.threads = threads;
	// The header is eight bytes, the seven letters and a byte of value 1, and the packed message
	// follows directly.
	std::string bytes("plcrash\x01", 8);
	// The buffer is sized first because packing writes without checking for room.
	std::string body(plcrash__crash_report__get_packed_size(&report), '\0');
	plcrash__crash_report__pack(
	    &report, reinterpret_cast<uint8_t *>(body.data()));
	bytes += body;
	add(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), ctx);
	// The append may move the buffer, so the pointer given to the first add is good only up to
	// here. The explicit length of 16 keeps the zero bytes, which would otherwise end the string.
	// After the two data bytes, the footer holds four zero bytes, the data size 2, the footer size
	// 16 and the closing magic, with the sizes in little-endian order.
	bytes += std::string("kv") +
	    std::string("\0\0\0\0\x02\0\0\0\x10\0\0\0KVLS", 16);
	add(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = (bp_minidump_init(false), true);
	(void)quiet;
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be{};
	if (!bp_minidump_load_plcrash_with_resolver(
	        nullptr, data, size, 0, nullptr, nullptr, 0, &dump, &be))
		return 0;
	bp_crashinfo ci;
	// The crash facts are released only if the call filled them in.
	if (bp_minidump_crashinfo_get(dump, &ci))
		bp_minidump_crashinfo_deinit(&ci);
	bp_systeminfo si;
	bp_minidump_systeminfo_get(dump, &si);
	bp_minidump_thread_iterator it;
	bp_minidump_thread_iterator_init(&it, dump);
	bp_minidump_thread_t thread{};
	while (bp_minidump_thread_iterator_next(&it, &thread) ==
	    BP_MINIDUMP_ITER_OK) {
		bp_minidump_frame_iterator fi;
		bp_minidump_frame_iterator_init(&fi, thread.callstack, dump);
		bp_minidump_frame fr;
		// Frames are released one at a time, before fr is filled again.
		while (bp_minidump_frame_iterator_next(&fi, &fr) ==
		    BP_MINIDUMP_ITER_OK)
			bp_minidump_frame_deinit(&fr);
	}
	bp_minidump_unload(dump);
	return 0;
}
