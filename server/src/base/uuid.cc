/*
 * Converts a UUID between its 16 bytes, text and a 128-bit integer. Text runs from byte 0 upwards,
 * while the integer takes byte 0 as its least significant. Both text readers share dash_at for the
 * dash positions, but rvl_is_uuid_string accepts only the dashed form.
 */
#include "base/uuid.h"

#include <string.h>

#include "base/misc.h"
#include "qf/uuid.h"

namespace {

bool
dash_at(size_t i)
{
	return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

void
rvl_uuid_to_string(char *buffer, const rvl_uuid_t *uuid)
{
	qf_uuid_encode(uuid->uuid, buffer);
	buffer[36] = '\0';
}

bool
rvl_uuid_from_string(rvl_uuid_t *uuid, const char *in_buf)
{
	size_t len = strlen(in_buf);
	bool dashed = len == 36;

	if (len != 32 && !dashed)
		return false;
	uint8_t out[16];
	size_t i = 0;
	for (int byte = 0; byte < 16; byte++) {
		// i stands on a dash after 4, 6, 8 and 10 bytes; stepping over it puts the next digit pair
		// at 9, 14, 19 or 24.
		if (dashed && dash_at(i)) {
			if (in_buf[i] != '-')
				return false;
			i++;
		}
		int hi = rvl_hex_value(in_buf[i]),
		    lo = rvl_hex_value(in_buf[i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		out[byte] = (uint8_t)(hi << 4 | lo);
		i += 2;
	}
	// Copied at the end, so malformed text leaves *uuid unchanged.
	memcpy(uuid->uuid, out, sizeof out);
	return true;
}

bool
rvl_is_uuid_string(const char *str)
{
	if (strlen(str) != 36)
		return false;
	for (size_t i = 0; i < 36; i++) {
		if (dash_at(i) ? str[i] != '-' : rvl_hex_value(str[i]) < 0)
			return false;
	}
	return true;
}

void
rvl_uuid_from_u128(rvl_uuid_t *uuid, unsigned __int128 v)
{
	for (int i = 0; i < 16; i++)
		uuid->uuid[i] = (uint8_t)(v >> (8 * i));
}

void
rvl_uuid_from_u128(rvl_uuid_t *uuid, uint64_t low, uint64_t high)
{
	rvl_uuid_from_u128(uuid, (unsigned __int128)high << 64 | low);
}

void
rvl_uuid_to_u128(unsigned __int128 *val, const rvl_uuid_t *uuid)
{
	unsigned __int128 v = 0;
	for (int i = 0; i < 16; i++)
		v |= (unsigned __int128)uuid->uuid[i] << (8 * i);
	*val = v;
}
