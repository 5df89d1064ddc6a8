#pragma once
// Escaping for JSON and quoted text, and URL coding. The escapers allocate
// the result in *output (the caller frees it); a NULL input gives a NULL
// output and true; false on size overflow or exhausted memory.

#include <stddef.h>

// *len: size of the JSON-escaped form with its NUL; *len_: plain size with
// its NUL. False on arithmetic overflow.
bool __escaped_json_sizeof(const char *input, size_t *len, size_t *len_);
bool rvl_string_json_escape(char **output, const char *input);
// The same escape written into out, which holds the escaped size that
// __escaped_json_sizeof gives (its NUL included).
void rvl_string_json_escape_into(char *out, const char *input);
// True when rvl_string_json_escape would change the text.
bool rvl_string_json_escapes(const char *input);
// Escapes only double quotes and backslashes.
bool rvl_string_quote_escape(char **output, const char *input);
// Drops each backslash directly followed by a double quote.
bool rvl_string_json_unescape(char **output, const char *input);

// Newly allocated; NULL (with an ERROR record) when memory is exhausted.
char *rvl_url_encode(const char *str);
// In place; a '%' with fewer than two characters after it ends the text.
void rvl_url_decode(char *str);
