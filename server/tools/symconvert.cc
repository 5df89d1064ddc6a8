// symconvert: converts the Windows and text symbol material of an upload
// into the symbol store's layout, <output>/<debug file>/<debug id>/<file>.
//
//   symconvert [-b] [-r] <input directory> <output directory>
//
// -b writes SYMB files (<name>.symb, foo.pdb giving foo.symb), otherwise
// text symbol files (<name>.sym); -r descends into subdirectories.
// Text symbol files (*.sym) are converted as they are; a PDB gives a module
// with its identity and public symbols; a PE image needs nothing, since its
// PDB's symbol file serves it. A file that cannot be converted is reported
// and skipped: the server counts its missing output. Exit status 2 for bad
// arguments, 1 when the input cannot be read.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "convert_output.h"
#include "dumpkit/processor/symbols/symbol_file_to_symb.h"
#include "libminidump/bp_debug_id.h"
#include "pdb_publics.h"

namespace {

constexpr uint32_t kSymbVersion = 3;

bool binary_out = false;
bool recursive = false;

bool
ends_with_ci(const std::string &s, const char *suffix)
{
	size_t m = strlen(suffix);
	return s.size() >= m &&
	    strcasecmp(s.c_str() + s.size() - m, suffix) == 0;
}

// A name that becomes one path component of the store.
bool
name_safe(const std::string &name)
{
	if (name.empty() || name == "." || name == ".." || name[0] == '-')
		return false;
	for (unsigned char c : name)
		if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
			return false;
	return true;
}

bool
id_valid(const std::string &id)
{
	if (id.empty() || id.size() >= 64)
		return false;
	for (unsigned char c : id)
		if (!isxdigit(c))
			return false;
	return true;
}

std::string
symbol_file_name(const std::string &debug_file)
{
	const bool pdb = ends_with_ci(debug_file, ".pdb");
	const std::string base =
	    pdb ? debug_file.substr(0, debug_file.size() - 4) : debug_file;
	return base + (binary_out ? ".symb" : ".sym");
}

bool
make_dir(const std::string &path)
{
	return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes through a temporary file renamed into place.
bool
write_module(const std::string &out_root, const std::string &debug_file,
    const std::string &debug_id, const std::string &text)
{
	if (!name_safe(debug_file) || !id_valid(debug_id)) {
		fprintf(stderr, "symconvert: refusing names %s / %s\n",
		    debug_file.c_str(), debug_id.c_str());
		return false;
	}
	std::string content = text;
	if (binary_out &&
	    !dumpkit::ConvertTextSymbolsToSymb(text, kSymbVersion, &content)) {
		fprintf(stderr, "symconvert: cannot convert %s\n",
		    debug_file.c_str());
		return false;
	}
	const std::string dir1 = out_root + "/" + debug_file,
	                  dir2 = dir1 + "/" + debug_id;
	if (!make_dir(dir1) || !make_dir(dir2)) {
		fprintf(stderr, "symconvert: cannot create %s: %s\n",
		    dir2.c_str(), strerror(errno));
		return false;
	}
	std::string error;
	if (!convert_output_write(
	        dir2 + "/" + symbol_file_name(debug_file), content, &error)) {
		fprintf(stderr, "symconvert: %s\n", error.c_str());
		return false;
	}
	return true;
}

// A text symbol file: MODULE <os> <arch> <id> <name with spaces>.
bool
convert_sym(const std::string &path, const std::string &out_root)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	const std::string text = ss.str();
	std::string first = text.substr(0, text.find('\n'));
	while (!first.empty() && (first.back() == '\r' || first.back() == ' '))
		first.pop_back();
	std::istringstream line(first);
	std::string module, os, arch, id;
	line >> module >> os >> arch >> id;
	std::string name;
	std::getline(line, name);
	name.erase(0, name.find_first_not_of(' '));
	if (strcasecmp(module.c_str(), "MODULE") != 0 || id.size() < 33 ||
	    name.empty()) {
		fprintf(stderr, "symconvert: %s: invalid sym header\n",
		    path.c_str());
		return false;
	}
	return write_module(out_root, name, id, text);
}

bool
convert_pdb(const std::string &path, const std::string &out_root)
{
	char id[64];
	bp_minidump_error_t be = {};
	if (!bp_pdb_debug_id(path.c_str(), id, sizeof id, &be)) {
		fprintf(stderr, "symconvert: %s: %s%s%s\n", path.c_str(),
		    be.message ? be.message : "",
		    be.error_code == BP_DEBUG_ID_E_STRUCTURE ? ": " : "",
		    be.error_code == BP_DEBUG_ID_E_STRUCTURE ? id : "");
		return false;
	}
	const std::string name = path.substr(path.rfind('/') + 1);
	std::string text;
	std::string error;
	if (!pdb_module_text(path.c_str(), id, name, &text, &error)) {
		fprintf(stderr, "symconvert: %s: %s\n", path.c_str(),
		    error.c_str());
		return false;
	}
	return write_module(out_root, name, id, text);
}

bool
walk(const std::string &dir, const std::string &out_root)
{
	DIR *d = opendir(dir.c_str());
	if (d == nullptr) {
		fprintf(stderr, "symconvert: cannot read %s: %s\n", dir.c_str(),
		    strerror(errno));
		return false;
	}
	bool ok = true;
	while (struct dirent *de = readdir(d)) {
		const std::string name = de->d_name;
		if (name == "." || name == "..")
			continue;
		const std::string path = dir + "/" + name;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			if (recursive)
				ok = walk(path, out_root) && ok;
			continue;
		}
		if (!S_ISREG(st.st_mode))
			continue;
		if (ends_with_ci(name, ".sym"))
			convert_sym(path, out_root);
		else if (ends_with_ci(name, ".pdb"))
			convert_pdb(path, out_root);
		// PE images and anything else: nothing to write.
	}
	closedir(d);
	return ok;
}

} // namespace

int
main(int argc, char **argv)
{
	int i = 1;
	for (; i < argc && argv[i][0] == '-'; i++) {
		if (strcmp(argv[i], "-b") == 0) {
			binary_out = true;
		} else if (strcmp(argv[i], "-r") == 0) {
			recursive = true;
		} else {
			fprintf(stderr,
			    "usage: symconvert [-b] [-r] <input directory> "
			    "<output directory>\n");
			return 2;
		}
	}
	if (argc - i != 2) {
		fprintf(stderr,
		    "usage: symconvert [-b] [-r] <input directory> <output "
		    "directory>\n");
		return 2;
	}
	return walk(argv[i], argv[i + 1]) ? 0 : 1;
}
