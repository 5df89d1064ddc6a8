/*
 * Converts 16 bytes to and from the 36-character lowercase form with dashes. Both directions find
 * the dashes by text position, through the same helper.
 */
#include "qf/uuid.h"

static bool
is_dash_position(int i)
{
	return i == 8 || i == 13 || i == 18 || i == 23;
}

// Writes exactly 36 characters and no terminator.
void
qf_uuid_encode(const uint8_t in_buf[16], char *out_buf)
{
	static const char digits[] = "0123456789abcdef";
	int o = 0;

	for (int i = 0; i < 16; i++) {
		if (is_dash_position(o))
			out_buf[o++] = '-';
		out_buf[o++] = digits[in_buf[i] >> 4];
		out_buf[o++] = digits[in_buf[i] & 0xf];
	}
}

// Uppercase digits give -1, so decoding refuses them.
static int
lower_hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// Stops at the first wrong character, so a terminated short string is not read past its NUL. On
// failure out_buf may already be partly written.
qf_error
qf_uuid_decode(const char *in_buf, uint8_t out_buf[16])
{
	int i = 0;

	for (int byte = 0; byte < 16; byte++) {
		if (is_dash_position(i)) {
			if (in_buf[i] != '-')
				return QF_ERR_INVALID_ENCODING;
			i++;
		}
		int hi = lower_hex_value(in_buf[i]);
		if (hi < 0)
			return QF_ERR_INVALID_ENCODING;
		int lo = lower_hex_value(in_buf[i + 1]);
		if (lo < 0)
			return QF_ERR_INVALID_ENCODING;
		out_buf[byte] = (uint8_t)(hi << 4 | lo);
		i += 2;
	}
	return QF_ERR_NONE;
}
