// The dumped system's description, as the minidump processor fills it.
#pragma once

#include <cstdint>
#include <string>

namespace dumpkit {

struct SystemInfo {
	void
	Clear()
	{
		os.clear();
		os_short.clear();
		os_version.clear();
		cpu.clear();
		cpu_info.clear();
		cpu_count = 0;
		gl_version.clear();
		gl_vendor.clear();
		gl_renderer.clear();
	}

	std::string os;         // "Windows NT", "Linux", ...
	std::string os_short;   // "windows", "linux", ...
	std::string os_version; // "major.minor.build[ service pack]"
	std::string cpu; // "x86", "amd64", ... or "0x" and four hex digits
	std::string cpu_info;
	int32_t cpu_count = 0;
	std::string gl_version;
	std::string gl_vendor;
	std::string gl_renderer;
};

} // namespace dumpkit
