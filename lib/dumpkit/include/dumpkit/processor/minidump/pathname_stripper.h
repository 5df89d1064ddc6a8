// Base names of paths written with either separator, and the relative path of
// a module's symbol file inside a symbol store:
// "<debug file>/<identifier>//<debug file without .pdb>.sym" (or ".symb").
#pragma once

#include <string>
#include <string_view>

namespace dumpkit {

class PathnameStripper {
public:
	// The text after the last '/' or '\'; the whole path when it has neither.
	static std::string File(std::string_view path);

	// Appends the symbol-store path of (debug_file, debug_id) to *path and
	// answers true; answers false, leaving *path alone, when the identifier or
	// the debug file's base name is empty.
	static bool DebugFile(const std::string &debug_file,
	    const std::string &debug_id, bool binary_format, std::string *path,
	    bool to_upper_case);
};

} // namespace dumpkit
