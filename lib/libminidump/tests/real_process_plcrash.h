// A PLCrashReporter report of the real process of real_process_capture.h, as the
// crash reporter writes one for a program built with frame pointers: the
// captured modules become the binary images, each with the UUID that its
// debug identifier spells, and the crashed thread lists the captured
// instruction followed by the return addresses found by following the
// frame-pointer chain through the captured stack.
#pragma once

#if defined(__x86_64__) && defined(__linux__)

#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plcrash_writer.h"
#include "real_process_capture.h"

namespace real_process {

// The 16 bytes whose hexadecimal text is a module's debug identifier (less
// its final "0"): the start of the build id with its first three groups
// byte-swapped, zero-padded when the build id is shorter.
inline std::vector<uint8_t>
DebugIdBytes(const std::vector<uint8_t> &build_id)
{
	std::vector<uint8_t> id(build_id.begin(),
	    build_id.begin() + std::min<size_t>(16, build_id.size()));
	id.resize(16, 0);
	std::reverse(id.begin(), id.begin() + 4);
	std::reverse(id.begin() + 4, id.begin() + 6);
	std::reverse(id.begin() + 6, id.begin() + 8);
	return id;
}

// The captured instruction, then each frame's return address while the
// frame pointer stays inside the captured stack, climbs, and the return
// address lies in a captured module.
inline std::vector<uint64_t>
FramePointerWalk(const Capture &c)
{
	auto word = [&](uint64_t address, uint64_t *out) {
		if (address < c.stack_start ||
		    address - c.stack_start + 8 > c.stack.size())
			return false;
		memcpy(out, c.stack.data() + (address - c.stack_start), 8);
		return true;
	};
	auto in_module = [&](uint64_t pc) {
		for (const Capture::Module &m : c.modules)
			if (m.base <= pc && pc - m.base < m.size)
				return true;
		return false;
	};
	std::vector<uint64_t> pcs = {c.regs[16]};
	uint64_t fp = c.regs[5], next = 0, ret = 0;
	while (pcs.size() < 64 && word(fp, &next) && word(fp + 8, &ret) &&
	    in_module(ret)) {
		pcs.push_back(ret);
		if (next <= fp)
			break;
		fp = next;
	}
	return pcs;
}

// The report: the captured modules (the program's named `program`), and
// one crashed thread. It describes the program that crashed, as the crash
// reporter would: the program's name as the application and process, this
// machine's system (PLCrashReporter has no operating-system value for
// Linux: it is left out, the version names the system and its release)
// and the time the report is written.
inline std::string
PlcrashReport(const Capture &capture, const std::string &program)
{
	plcrash_test::ReportSpec spec;
	const size_t slash = program.rfind('/');
	const std::string name =
	    slash == std::string::npos ? program : program.substr(slash + 1);
	spec.app_identifier = spec.process_name = name;
	spec.app_version = "1";
	struct utsname u;
	spec.os = -1;
	spec.os_version = uname(&u) == 0
	    ? std::string(u.sysname) + " " + u.release
	    : std::string("Linux");
	spec.timestamp = static_cast<int64_t>(time(nullptr));
	spec.images.clear();
	for (const Capture::Module &m : capture.modules)
		spec.images.push_back({m.base, m.size,
		    m.path == "-" ? program.c_str() : m.path.c_str(),
		    DebugIdBytes(m.build_id)});
	spec.threads = {{true, FramePointerWalk(capture)}};
	return spec.Bytes();
}

} // namespace real_process

#endif // x86-64 Linux
