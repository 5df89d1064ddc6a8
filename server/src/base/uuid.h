#pragma once
// The 16-byte UUID value and its text forms.

#include <stdint.h>

struct rvl_uuid {
	uint8_t uuid[16];
};
typedef struct rvl_uuid rvl_uuid_t;

#define RVL_UUID_STRING_LEN 37 // 36 characters and a NUL

// 36 lowercase characters (8-4-4-4-12), byte 0 first, and a NUL.
void rvl_uuid_to_string(char *buffer, const rvl_uuid_t *uuid);
// Exactly 32 hexadecimal digits, or the 36-character dashed form; either
// case.
bool rvl_uuid_from_string(rvl_uuid_t *uuid, const char *in_buf);
bool rvl_is_uuid_string(const char *str);
// Byte i of the UUID is byte i of v counted from the least significant.
void rvl_uuid_from_u128(rvl_uuid_t *uuid, unsigned __int128 v);
void rvl_uuid_to_u128(unsigned __int128 *val, const rvl_uuid_t *uuid);
// The same from the two 64-bit halves.
void rvl_uuid_from_u128(rvl_uuid_t *uuid, uint64_t low, uint64_t high);
