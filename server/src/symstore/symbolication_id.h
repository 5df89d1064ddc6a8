#pragma once
// Files named by a symbolication identifier: "<directory>/<id><suffix>".
// The identifier comes from clients (uploads and crash reports), so it must
// be UUID text before it names a file.

#include <stddef.h>

// False when the identifier is not UUID text or the path does not fit.
bool rvl_symbolication_path(char *buf, size_t size, const char *directory,
    const char *symbolication_id, const char *suffix);
