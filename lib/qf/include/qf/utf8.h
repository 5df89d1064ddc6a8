#pragma once
// UTF-8 checks for texts from outside: a text is valid when it is made of
// well-formed sequences (no overlong forms, no surrogates, nothing above
// U+10FFFF). Repairing replaces every byte that is not part of a
// well-formed sequence with U+FFFD, so the same bytes always give the same
// text.

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The length of the well-formed sequence at text (at most `length` bytes
// available), or 0 when the bytes there do not begin one.
size_t qf_utf8_sequence(const char *text, size_t length);

// The offset of the first byte of text that is not part of a well-formed
// sequence, or `length` when the whole text is valid.
size_t qf_utf8_valid_length(const char *text, size_t length);

// A new zero-terminated copy of the text (free() it), with its length in
// *out_length when that is not null; null when memory runs out.
char *qf_utf8_repair(const char *text, size_t length, size_t *out_length);

// The length of the repaired text (without its terminating zero), and the
// repair written into `out`, which holds at least that length plus one
// byte: its length is returned, and the text is zero-terminated.
size_t qf_utf8_repaired_length(const char *text, size_t length);
size_t qf_utf8_repair_into(char *out, const char *text, size_t length);

#ifdef __cplusplus
}
#endif
