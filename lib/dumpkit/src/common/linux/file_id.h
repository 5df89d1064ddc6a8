// ELF file identifiers: the GNU build id when the file has one, else a hash
// of the start of its .text section. Symbol files are stored and looked up
// under the two text forms rendered here, so every rule is part of the
// identifier's definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dumpkit {
namespace os_linux {

// Room reserved for a SHA-1 build id.
constexpr size_t kDefaultBuildIdSize = 20;
// Length of the text hash and of the GUID form behind the debug identifier.
constexpr size_t kMDGUIDSize = 16;

class FileID {
public:
	// Appends the file identifier of the ELF image [image, image + size) to
	// *identifier; false when the image has neither a build id nor a usable
	// .text section.
	static bool ElfFileIdentifierFromMappedFile(
	    const void *image, size_t size, std::vector<uint8_t> *identifier);

	// The first 16 bytes (zero-padded) with the first three GUID fields
	// byte-reversed, as 32 uppercase hexadecimal digits.
	static std::string ConvertIdentifierToUUIDString(
	    const std::vector<uint8_t> &identifier);

	// Every byte as two uppercase hexadecimal digits.
	static std::string ConvertIdentifierToString(
	    const std::vector<uint8_t> &identifier);
};

} // namespace os_linux
} // namespace dumpkit
