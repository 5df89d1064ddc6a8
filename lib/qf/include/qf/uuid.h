#pragma once
// UUID text: 36 lowercase characters grouped 8-4-4-4-12.

#include <stdint.h>

#include "qf/error.h"

#define QF_UUID_TEXT_LEN 36

// Writes exactly 36 characters (no NUL).
void qf_uuid_encode(const uint8_t in_buf[16], char *out_buf);
// Reads exactly 36 characters; upper-case digits are refused.
qf_error qf_uuid_decode(const char *in_buf, uint8_t out_buf[16]);
