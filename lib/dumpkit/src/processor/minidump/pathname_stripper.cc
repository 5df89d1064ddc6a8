/*
 * Cuts paths down to file names and builds the relative path under which a symbol file is stored.
 */
#include "dumpkit/processor/minidump/pathname_stripper.h"

namespace dumpkit {

std::string
PathnameStripper::File(std::string_view path)
{
	// Accepts both separators on any platform, so "C:\out/app.pdb" gives "app.pdb". A path ending
	// in a separator gives an empty name.
	const size_t separator = path.find_last_of("/\\");
	if (separator == std::string_view::npos)
		return std::string(path);
	return std::string(path.substr(separator + 1));
}

// Appends to *path, and leaves it untouched when the id or file name is empty. "d:\out\App.PDB"
// with id "ab12", upper case and text format appends "App.PDB/AB12//App.sym".
bool
PathnameStripper::DebugFile(const std::string &debug_file,
    const std::string &debug_id, bool binary_format, std::string *path,
    bool to_upper_case)
{
	std::string id = debug_id;
	if (id.empty())
		return false;
	if (to_upper_case) {
		for (char &c : id) {
			if (c >= 'a' && c <= 'z')
				c = static_cast<char>(c - 'a' + 'A');
		}
	}
	const std::string base = File(debug_file);
	if (base.empty())
		return false;

	path->append(base).append("/").append(id).append("//");
	bool strip_pdb = false;
	// A file named just ".pdb" keeps its name, so the stem is never empty.
	if (base.size() > 4) {
		std::string extension = base.substr(base.size() - 4);
		for (char &c : extension) {
			if (c >= 'A' && c <= 'Z')
				c = static_cast<char>(c - 'A' + 'a');
		}
		strip_pdb = extension == ".pdb";
	}
	path->append(strip_pdb ? base.substr(0, base.size() - 4) : base);
	path->append(binary_format ? ".symb" : ".sym");
	return true;
}

} // namespace dumpkit
