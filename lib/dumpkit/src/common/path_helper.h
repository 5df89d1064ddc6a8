// Path helpers shared by the ELF and Mach-O debug-file readers.
#pragma once

#include <string>

namespace dumpkit {

// The last component of `path`, as POSIX basename gives it: trailing slashes
// are ignored, a path of only slashes gives "/", an empty path gives ".".
std::string BaseName(const std::string &path);

} // namespace dumpkit
