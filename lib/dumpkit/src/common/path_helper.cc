#include "common/path_helper.h"

#include <libgen.h>

#include <vector>

namespace dumpkit {

std::string
BaseName(const std::string &path)
{
	// The XPG basename may write into its argument, so it gets a private,
	// NUL-terminated copy.
	std::vector<char> copy(path.begin(), path.end());
	copy.push_back('\0');
	return std::string(::basename(copy.data()));
}

} // namespace dumpkit
