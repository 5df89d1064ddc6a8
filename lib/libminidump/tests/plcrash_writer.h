// Writes PLCrashReporter reports for tests through our own schema: a report
// described in plain values, packed with the generated code after the
// "plcrash" + 1 header, and the object store's key-value trailer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plcrash.pb-c.h"

namespace plcrash_test {

// Turns plain values into the bytes of a crash report that a reader can be tested on. A ReportSpec
// starts out as a complete report; a test changes the fields it cares about and calls Bytes(),
// which links protobuf-c messages into a tree and packs it behind the file header. The messages
// borrow their strings and arrays from the spec and from local vectors, so all of these have to
// stay in place until packing is done. Trailer works on any string and can wrap the result of
// Bytes().
inline const uint8_t kAppUuid[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69,
    0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
// These are the 32 hex digits of kAppUuid in upper case with one more 0 at the end, so the two
// constants have to change together.
inline const char *const kAppId = "0F1E2D3C4B5A69788796A5B4C3D2E1F00";

struct Image {
	uint64_t base, size;
	// The text is borrowed, not copied, so it has to live until Bytes() has run; the defaults are
	// literals.
	const char *name;
	std::vector<uint8_t> uuid; // none when empty
};
struct Thread {
	bool crashed;
	// Each address becomes one stack frame, in this order.
	std::vector<uint64_t> pcs;
};

// A report described in plain values, packed with the generated code.
struct ReportSpec {
	int os =
	    PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__MAC_OS_X; // -1: absent
	int arch = PLCRASH__CRASH_REPORT__SYSTEM_INFO__ARCHITECTURE__X86_64;
	// The value needs more than 32 bits: cut to 32 it would read as 5.
	int64_t timestamp = 0x100000005;
	// The images leave gaps between them: the first covers 0x1000 up to 0x2000 and the next starts
	// at 0x3000. The default address 0x5010 is therefore 0x10 into the third.
	std::vector<Image> images = {
	    {0x1000, 0x1000, "/Applications/App.app/App", {}},
	    {0x3000, 0x1000, "/usr/lib/libA.dylib", {}},
	    {0x5000, 0x1000, "/usr/lib/libB.dylib", {}}};
	// The crashed thread is the second one, so a reader that simply takes the first picks the
	// wrong stack.
	std::vector<Thread> threads = {
	    {false, {0x1204}}, {true, {0x1104, 0x1208, 0x5010}}};
	bool with_signal = true;
	bool with_application = true;
	bool with_process = true;
	bool with_machine = true;
	// While this is false, user_requested and report_uuid have no effect on the packed report.
	bool with_report_info = false;
	bool user_requested = false;
	std::vector<uint8_t> report_uuid;
	uint64_t start_time = 0; // absent when 0
	// What the report says of the system, the application and its process.
	std::string os_version = "13.4";
	std::string app_identifier = "com.example.app", app_version = "1.0";
	std::string process_name = "App";
	uint64_t process_id = 42;

	// Just the first default image gets an identifier. A test that replaces the list has to set
	// identifiers itself.
	ReportSpec() { images[0].uuid.assign(kAppUuid, kAppUuid + 16); }

	std::string
	Bytes() const
	{
		Plcrash__CrashReport report = PLCRASH__CRASH_REPORT__INIT;
		Plcrash__CrashReport__SystemInfo sys =
		    PLCRASH__CRASH_REPORT__SYSTEM_INFO__INIT;
		// protobuf-c writes an optional number only when its has_ flag is set, so a negative os
		// leaves the field out entirely.
		sys.has_operating_system = os >= 0;
		if (os >= 0)
			sys.operating_system = static_cast<
			    Plcrash__CrashReport__SystemInfo__OperatingSystem>(
			    os);
		// The generated fields are not const, but packing only reads them, so the casts here and
		// below change nothing in the spec.
		sys.os_version = const_cast<char *>(os_version.c_str());
		sys.architecture =
		    static_cast<Plcrash__CrashReport__SystemInfo__Architecture>(
		        arch);
		sys.timestamp = timestamp;
		report.system_info = &sys;
		Plcrash__CrashReport__ApplicationInfo app =
		    PLCRASH__CRASH_REPORT__APPLICATION_INFO__INIT;
		app.identifier = const_cast<char *>(app_identifier.c_str());
		app.version = const_cast<char *>(app_version.c_str());
		// The message is filled in either way; leaving the pointer null, as the initializer set
		// it, is what drops it from the report.
		if (with_application)
			report.application_info = &app;
		Plcrash__CrashReport__Signal signal =
		    PLCRASH__CRASH_REPORT__SIGNAL__INIT;
		signal.name = const_cast<char *>("SIGSEGV");
		signal.code = const_cast<char *>("SEGV_MAPERR");
		signal.address = 0xbad;
		if (with_signal)
			report.signal = &signal;
		Plcrash__CrashReport__Processor cpu =
		    PLCRASH__CRASH_REPORT__PROCESSOR__INIT;
		Plcrash__CrashReport__MachineInfo machine =
		    PLCRASH__CRASH_REPORT__MACHINE_INFO__INIT;
		machine.processor = &cpu;
		machine.processor_count = 6;
		if (with_machine)
			report.machine_info = &machine;
		Plcrash__CrashReport__ReportInfo info =
		    PLCRASH__CRASH_REPORT__REPORT_INFO__INIT;
		info.user_requested = user_requested;
		info.has_uuid = !report_uuid.empty();
		info.uuid = {report_uuid.size(),
		    const_cast<uint8_t *>(report_uuid.data())};
		if (with_report_info)
			report.report_info = &info;
		Plcrash__CrashReport__ProcessInfo process =
		    PLCRASH__CRASH_REPORT__PROCESS_INFO__INIT;
		process.has_start_time = start_time != 0;
		process.start_time = start_time;
		process.process_name = const_cast<char *>(process_name.c_str());
		process.process_id = process_id;
		process.parent_process_id = 1;
		process.native = 1;
		if (with_process)
			report.process_info = &process;

		// The vector gets its full size first because pointers to its elements are collected in
		// the loop, and growing it would leave them dangling.
		std::vector<Plcrash__CrashReport__BinaryImage> image_msgs(
		    images.size());
		std::vector<Plcrash__CrashReport__BinaryImage *> image_ptrs;
		for (size_t i = 0; i < images.size(); ++i) {
			image_msgs[i] =
			    PLCRASH__CRASH_REPORT__BINARY_IMAGE__INIT;
			image_msgs[i].base_address = images[i].base;
			image_msgs[i].size = images[i].size;
			image_msgs[i].name = const_cast<char *>(images[i].name);
			image_msgs[i].has_uuid = !images[i].uuid.empty();
			image_msgs[i].uuid = {images[i].uuid.size(),
			    const_cast<uint8_t *>(images[i].uuid.data())};
			image_ptrs.push_back(&image_msgs[i]);
		}
		report.n_binary_images = image_ptrs.size();
		report.binary_images = image_ptrs.data();

		std::vector<Plcrash__CrashReport__Thread> thread_msgs(
		    threads.size());
		std::vector<Plcrash__CrashReport__Thread *> thread_ptrs;
		std::vector<
		    std::vector<Plcrash__CrashReport__Thread__StackFrame>>
		    frame_msgs(threads.size());
		std::vector<
		    std::vector<Plcrash__CrashReport__Thread__StackFrame *>>
		    frame_ptrs(threads.size());
		for (size_t t = 0; t < threads.size(); ++t) {
			for (uint64_t pc : threads[t].pcs) {
				Plcrash__CrashReport__Thread__StackFrame f =
				    PLCRASH__CRASH_REPORT__THREAD__STACK_FRAME__INIT;
				f.pc = pc;
				frame_msgs[t].push_back(f);
			}
			// Pointers are taken in a second pass, once the thread's frames are all in place,
			// since push_back may move the earlier ones.
			for (auto &f : frame_msgs[t])
				frame_ptrs[t].push_back(&f);
			thread_msgs[t] = PLCRASH__CRASH_REPORT__THREAD__INIT;
			// The thread's position in the spec becomes its number.
			thread_msgs[t].thread_number = static_cast<uint32_t>(t);
			thread_msgs[t].crashed = threads[t].crashed;
			thread_msgs[t].n_frames = frame_ptrs[t].size();
			thread_msgs[t].frames = frame_ptrs[t].data();
			thread_ptrs.push_back(&thread_msgs[t]);
		}
		report.n_threads = thread_ptrs.size();
		report.threads = thread_ptrs.data();

		// The explicit length takes the seven letters and the version byte 1.
		std::string out("plcrash\x01", 8);
		std::string body(
		    plcrash__crash_report__get_packed_size(&report), '\0');
		// Packing does no bounds check and writes as many bytes as were measured above, so the
		// report must not change between the two calls.
		plcrash__crash_report__pack(
		    &report, reinterpret_cast<uint8_t *>(body.data()));
		return out + body;
	}
};

// The object store's trailer: data, then flags, data size, footer size, "KVLS".
inline std::string
Trailer(const std::string &data, uint32_t footer_size = 16)
{
	std::string t = data;
	// Each number is written low byte first: a data size of 300, 0x12c, becomes 2c 01 00 00. The
	// three numbers and the four letters make the default footer size of 16; passing another value
	// changes the stated size, not the bytes written.
	for (uint32_t v : {0u, static_cast<uint32_t>(data.size()), footer_size})
		for (int i = 0; i < 4; ++i)
			t.push_back(static_cast<char>(v >> (8 * i)));
	return t + "KVLS";
}

} // namespace plcrash_test
