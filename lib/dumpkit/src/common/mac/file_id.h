// The identifier of one architecture of a Mach-O file, by path.
#pragma once

#include <cstdint>

namespace dumpkit {
namespace os_mac {

class FileID {
public:
	// The path is used up to its first 4095 characters.
	explicit FileID(const char *path);

	// The architecture's LC_UUID, else the MD5 of its section bytes.
	bool MachoIdentifier(int32_t cpu_type, int32_t cpu_subtype,
	    unsigned char identifier[16]);

	// 8-4-4-4-12 uppercase hexadecimal groups and a NUL: 37 bytes at least.
	static void ConvertIdentifierToString(
	    const unsigned char identifier[16], char *buffer,
	    int buffer_length);

private:
	char path_[4096];
};

} // namespace os_mac
} // namespace dumpkit
