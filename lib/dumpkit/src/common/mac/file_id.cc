/*
 * Gets a Mach-O identifier by trying the UUID first and hashing only when that fails, and renders
 * the 16 bytes as dashed hexadecimal text.
 */
#include "common/mac/file_id.h"

#include <cstring>

#include "common/hex.h"
#include "common/mac/macho_id.h"

namespace dumpkit {
namespace os_mac {

FileID::FileID(const char *path)
{
	strncpy(path_, path, sizeof path_ - 1);
	path_[sizeof path_ - 1] = '\0';
}

bool
FileID::MachoIdentifier(
    int32_t cpu_type, int32_t cpu_subtype, unsigned char identifier[16])
{
	MacFileUtilities::MachoID macho(path_);
	if (macho.UUIDCommand(cpu_type, cpu_subtype, identifier))
		return true;
	return macho.MD5(cpu_type, cpu_subtype, identifier);
}

void
FileID::ConvertIdentifierToString(
    const unsigned char identifier[16], char *buffer, int buffer_length)
{
	int out = 0;
	for (int i = 0; i < 16 && out + 2 < buffer_length; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10) {
			// The dash needs room for itself, two digits and the NUL, so a short buffer gets no
			// trailing dash: length 11 stops after 8 digits.
			if (out + 3 >= buffer_length)
				break;
			buffer[out++] = '-';
		}
		HexDigits(identifier[i], &buffer[out]);
		out += 2;
	}
	if (buffer_length > 0)
		buffer[out < buffer_length ? out : buffer_length - 1] = '\0';
}

} // namespace os_mac
} // namespace dumpkit
