// What the render programs share: the failure line and the resource
// written whole. A rendering is written gzip-compressed to
// "<resource>.partial" and renamed into place, so the resource path only
// ever holds a finished rendering.
#pragma once

#include <zlib.h>

#include <functional>
#include <string>

namespace render {

// "<program>: <what>[: <detail>]" on standard error, "<what>[: <detail>]"
// on standard output (the server's reason for the failed rendering); the
// exit status 1.
int fail(const char *program, const char *what, const char *detail);

bool ends_with(const std::string &s, const char *suffix);

// Writes the resource through `write`; 0, or the failure status after the
// failure line.
int write_resource(const char *program, const std::string &resource,
    const std::function<bool(gzFile)> &write);

} // namespace render
