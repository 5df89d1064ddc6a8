// Bytes as hexadecimal text: two digits a byte, the high digit first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dumpkit {

enum class HexCase { kUpper, kLower };

// Writes the two digits of `byte` to digits[0] and digits[1].
inline void
HexDigits(uint8_t byte, char digits[2], HexCase letters = HexCase::kUpper)
{
	const char *alphabet = letters == HexCase::kUpper ? "0123456789ABCDEF"
	                                                  : "0123456789abcdef";
	digits[0] = alphabet[byte >> 4];
	digits[1] = alphabet[byte & 0xf];
}

inline std::string
HexEncode(
    const uint8_t *bytes, size_t length, HexCase letters = HexCase::kUpper)
{
	std::string out(2 * length, '\0');
	for (size_t i = 0; i < length; i++)
		HexDigits(bytes[i], &out[2 * i], letters);
	return out;
}

} // namespace dumpkit
