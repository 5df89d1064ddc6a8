// Debug links: a stripped ELF file's .gnu_debuglink section names a separate
// debug file and the CRC-32 of its contents.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dumpkit {

// Looks for the file that the .gnu_debuglink section [data, data + size)
// names in each of `debug_dirs`, in order, and returns the path of the first
// whose contents match the stored CRC; an empty string when none does.
// Problems are reported on standard error.
std::string ReadDebugLink(const void *data, size_t size, bool big_endian,
    const std::string &obj_file, const std::vector<std::string> &debug_dirs);

} // namespace dumpkit
