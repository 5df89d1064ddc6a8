// symdump: converts ELF and Mach-O debug files (thin, fat, dSYM bundles)
// into symbol files.
//
//   symdump [-b] [-R] [-o DIR] [-d DIR]... PATH...
//
// The server's converter task runs it as
//   symdump -b -R -o <tag directory> <temporary directory of the upload>
// and expects <tag directory>/<basename>/<debug id>/<basename>.symb.
//
// Exit status: 0 when every file named on the command line was converted
// and at least one module was written; 1 when a named file, or every file
// found under the named directories, could not be converted (each reason is
// on standard error); 2 for a bad command line or an output that cannot be
// written.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/linux/elfutils.h"
#include "common/module_to_symb.h"
#include "common/symb.h"
#include "dumpkit/common/linux/dump_symbols.h"
#include "dumpkit/common/mac/symdump.h"
#include "dumpkit/common/module.h"
#include "dumpkit/common/symb_writer.h"

namespace {

using dumpkit::Module;

// The SYMB version the server's resolvers map.
constexpr uint32_t kSymbVersion = 3;
// Directory nesting followed under a -R path; deeper trees are passed over.
constexpr int kMaxDepth = 32;

struct Options {
	bool binary = false;
	bool recursive = false;
	std::string out_dir;
	std::vector<std::string> debug_dirs;
	std::vector<std::string> paths;
};

struct Totals {
	int written = 0;
	bool named_failure = false;
	bool write_failure = false;
};

enum class Kind { kOther, kElf, kMachO };

Kind
KindOf(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return Kind::kOther;
	unsigned char m[4] = {};
	ssize_t n;
	do
		n = read(fd, m, 4);
	while (n < 0 && errno == EINTR);
	close(fd);
	if (n != 4)
		return Kind::kOther;
	if (m[0] == 0x7f && m[1] == 'E' && m[2] == 'L' && m[3] == 'F')
		return Kind::kElf;
	const uint32_t be =
	    uint32_t(m[0]) << 24 | m[1] << 16 | m[2] << 8 | m[3];
	switch (be) {
	case 0xfeedface:
	case 0xcefaedfe:
	case 0xfeedfacf:
	case 0xcffaedfe:
	case 0xcafebabe:
	case 0xbebafeca:
		return Kind::kMachO;
	default:
		return Kind::kOther;
	}
}

// A name that stays one path component inside the output directory.
bool
SafeComponent(const std::string &name)
{
	if (name.empty() || name == "." || name == "..")
		return false;
	return std::none_of(name.begin(), name.end(), [](unsigned char c) {
		return c == '/' || c == '\\' || c < 0x20 || c == 0x7f;
	});
}

bool
MakeDir(const std::string &path)
{
	if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
		return true;
	fprintf(stderr, "symdump: cannot create %s: %s\n", path.c_str(),
	    strerror(errno));
	return false;
}

// Writes through a temporary file and a rename, so that a reader never sees
// half a symbol file.
bool
WriteFileAtomically(const std::string &path, const std::string &bytes)
{
	std::string temp = path + ".tmp.XXXXXX";
	int fd = mkstemp(temp.data());
	if (fd < 0) {
		fprintf(stderr, "symdump: cannot create %s: %s\n", temp.c_str(),
		    strerror(errno));
		return false;
	}
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += size_t(n);
	}
	bool ok = done == bytes.size() && fchmod(fd, 0600) == 0;
	if (close(fd) != 0)
		ok = false;
	if (ok && rename(temp.c_str(), path.c_str()) == 0)
		return true;
	fprintf(stderr, "symdump: cannot write %s: %s\n", path.c_str(),
	    strerror(errno));
	unlink(temp.c_str());
	return false;
}

// Writes one module; false when it could not be written. The module's
// records are freed as they are copied out, before the file form is built.
bool
Emit(const Options &options, std::unique_ptr<Module> module, Totals *totals)
{
	const std::string name = module->name(), id = module->identifier();
	dumpkit::SymbSource source;
	dumpkit::ModuleToSymbSource(std::move(module), &source);
#ifdef __GLIBC__
	// The module's many small blocks are free now, scattered through the heap;
	// the writer's large ones would be new pages beside them.
	malloc_trim(0);
#endif
	std::string bytes;
	if (options.binary) {
		dumpkit::SymbWrite(source, kSymbVersion, &bytes);
	} else {
		bytes = dumpkit::TextSymbols(source);
	}
	if (options.out_dir.empty()) {
		if (fwrite(bytes.data(), 1, bytes.size(), stdout) !=
		    bytes.size()) {
			totals->write_failure = true;
			return false;
		}
		totals->written++;
		return true;
	}
	if (!SafeComponent(name) || !SafeComponent(id)) {
		fprintf(stderr,
		    "symdump: module name or identifier unusable as a file "
		    "name: %s %s\n",
		    name.c_str(), id.c_str());
		return false;
	}
	const std::string dir = options.out_dir + "/" + name,
	                  id_dir = dir + "/" + id;
	if (!MakeDir(dir) || !MakeDir(id_dir)) {
		totals->write_failure = true;
		return false;
	}
	if (!WriteFileAtomically(
	        id_dir + "/" + name + (options.binary ? ".symb" : ".sym"),
	        bytes)) {
		totals->write_failure = true;
		return false;
	}
	totals->written++;
	return true;
}

// A separate debug file (what `objcopy --only-keep-debug` or a -dbgsym
// package holds): its code sections keep their place but no bytes, and so
// does its .eh_frame. Its symbols would be written under its own name with
// no call-frame rules, a module no crash ever names.
bool
SeparateDebugFile(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	void *map = MAP_FAILED;
	if (fstat(fd, &st) == 0 && st.st_size > 0)
		map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE,
		    fd, 0);
	close(fd);
	if (map == MAP_FAILED)
		return false;
	constexpr uint32_t kNoBits = 8;
	dumpkit::ElfImage elf(map, (size_t)st.st_size);
	dumpkit::ElfSectionHeader text;
	const bool debug_only = elf.valid() &&
	    elf.FindSectionByName(".text", kNoBits, &text);
	munmap(map, (size_t)st.st_size);
	return debug_only;
}

// A file named on the command line may send the reader to its split units
// under their compilation directories; files found under a -R directory
// (uploads, for the server's converter task) may not.
bool
ConvertElf(const Options &options, const std::string &path, bool named,
    Totals *totals)
{
	Module *raw = nullptr;
	dumpkit::DumpOptions dump(
	    dumpkit::ALL_SYMBOL_DATA, true, options.binary);
	dump.search_compilation_dirs = named;
	if (SeparateDebugFile(path)) {
		fprintf(stderr,
		    "symdump: %s: a separate debug file, whose code lies in its "
		    "program: run symdump -d DIR on the program, with DIR the "
		    "directory that holds this file\n",
		    path.c_str());
		return false;
	}
	if (!dumpkit::ReadSymbolData(path, options.debug_dirs, dump, &raw) ||
	    !raw) {
		delete raw;
		fprintf(stderr, "symdump: %s: no symbols could be read\n",
		    path.c_str());
		return false;
	}
	std::unique_ptr<Module> module(raw);
	return Emit(options, std::move(module), totals);
}

// Every architecture of the file (or bundle) gets its own module.
bool
ConvertMachO(const Options &options, const std::string &path, Totals *totals)
{
	dumpkit::DumpSymbols reader(dumpkit::ALL_SYMBOL_DATA, true);
	if (!reader.Read(path)) {
		fprintf(stderr,
		    "symdump: %s: not a readable Mach-O file or dSYM bundle\n",
		    path.c_str());
		return false;
	}
	size_t count = 0;
	if (!reader.AvailableArchitectures(&count) || count == 0) {
		fprintf(
		    stderr, "symdump: %s: no architectures\n", path.c_str());
		return false;
	}
	bool all = true;
	for (size_t i = 0; i < count; i++) {
		Module *raw = nullptr;
		if (!reader.SelectObjectFile(i) ||
		    !reader.ReadSymbolData(&raw) || !raw) {
			fprintf(stderr,
			    "symdump: %s: architecture %zu could not be read\n",
			    path.c_str(), i + 1);
			all = false;
			continue;
		}
		std::unique_ptr<Module> module(raw);
		all = Emit(options, std::move(module), totals) && all;
	}
	return all;
}

bool
IsBundle(const std::string &path)
{
	return path.size() > 5 &&
	    path.compare(path.size() - 5, 5, ".dSYM") == 0;
}

bool
ConvertFile(const Options &options, const std::string &path, Kind kind,
    bool named, Totals *totals)
{
	return kind == Kind::kElf ? ConvertElf(options, path, named, totals)
	                          : ConvertMachO(options, path, totals);
}

// Converts what lies under a -R directory; only failures of files that are
// ELF or Mach-O count, and only as messages.
void
ConvertTree(
    const Options &options, const std::string &dir, int depth, Totals *totals)
{
	if (depth > kMaxDepth) {
		fprintf(stderr, "symdump: %s: nested too deeply; passed over\n",
		    dir.c_str());
		return;
	}
	DIR *d = opendir(dir.c_str());
	if (!d) {
		fprintf(stderr, "symdump: cannot read directory %s: %s\n",
		    dir.c_str(), strerror(errno));
		return;
	}
	std::vector<std::string> names;
	while (struct dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names.push_back(e->d_name);
	}
	closedir(d);
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		const std::string path = dir + "/" + name;
		struct stat st;
		if (lstat(path.c_str(), &st) != 0)
			continue; // links are not followed
		if (S_ISDIR(st.st_mode)) {
			ConvertTree(options, path, depth + 1, totals);
		} else if (S_ISREG(st.st_mode)) {
			Kind kind = KindOf(path);
			if (kind != Kind::kOther)
				ConvertFile(options, path, kind, false, totals);
		}
	}
}

void
ConvertPath(const Options &options, const std::string &path, Totals *totals)
{
	struct stat st;
	if (stat(path.c_str(), &st) != 0) {
		fprintf(
		    stderr, "symdump: %s: %s\n", path.c_str(), strerror(errno));
		totals->named_failure = true;
		return;
	}
	if (S_ISDIR(st.st_mode) && IsBundle(path)) {
		if (!ConvertMachO(options, path, totals))
			totals->named_failure = true;
		return;
	}
	if (S_ISDIR(st.st_mode)) {
		if (!options.recursive) {
			fprintf(stderr, "symdump: %s is a directory (use -R)\n",
			    path.c_str());
			totals->named_failure = true;
			return;
		}
		const int before = totals->written;
		ConvertTree(options, path, 0, totals);
		if (totals->written == before) {
			fprintf(stderr,
			    "symdump: %s: no ELF or Mach-O file could be "
			    "converted\n",
			    path.c_str());
			totals->named_failure = true;
		}
		return;
	}
	const Kind kind = S_ISREG(st.st_mode) ? KindOf(path) : Kind::kOther;
	if (kind == Kind::kOther) {
		fprintf(stderr, "symdump: %s: not an ELF or Mach-O file\n",
		    path.c_str());
		totals->named_failure = true;
		return;
	}
	if (!ConvertFile(options, path, kind, true, totals))
		totals->named_failure = true;
}

const char kHelp[] =
    "usage: symdump [-b] [-R] [-o DIR] [-d DIR]... PATH...\n"
    "Converts ELF and Mach-O debug files (thin, fat, dSYM bundles) into "
    "symbol files.\n"
    "  -b      write the mappable SYMB form (needs -o; default: the text "
    "symbol form)\n"
    "  -R      search a PATH that is a directory recursively; files in it\n"
    "          that are neither ELF nor Mach-O are passed over\n"
    "  -o DIR  write each module to DIR/<debug file>/<debug id>/<debug "
    "file>.symb\n"
    "          (.sym for the text form), one per architecture of a fat "
    "file;\n"
    "          without -o the text form goes to standard output\n"
    "  -d DIR  look for the separate debug file of a stripped ELF file in "
    "DIR:\n"
    "          DIR/.build-id/xx/<rest of the build id>.debug, or the name "
    "its\n"
    "          .gnu_debuglink section gives; may be repeated "
    "(e.g. -d /usr/lib/debug)\n"
    "          A split unit's .dwo file is looked for beside the file and, "
    "for a file\n"
    "          named here, under the unit's compilation directory.\n"
    "  -h      print this help\n"
    "Exit status: 0 when everything named was converted, 1 when something "
    "could\nnot be, 2 for a bad command line or an output that cannot be "
    "written.\n";

int
Usage()
{
	fputs(kHelp, stderr);
	return 2;
}

} // namespace

int
main(int argc, char **argv)
{
	Options options;
	int opt;
	while ((opt = getopt(argc, argv, "bRo:d:h")) != -1) {
		switch (opt) {
		case 'b':
			options.binary = true;
			break;
		case 'R':
			options.recursive = true;
			break;
		case 'o':
			options.out_dir = optarg;
			break;
		case 'd':
			options.debug_dirs.push_back(optarg);
			break;
		case 'h':
			fputs(kHelp, stdout);
			return 0;
		default:
			return Usage();
		}
	}
	for (int i = optind; i < argc; i++)
		options.paths.push_back(argv[i]);
	if (options.paths.empty())
		return Usage();
	if (options.binary && options.out_dir.empty()) {
		fprintf(stderr, "symdump: -b needs -o DIR\n");
		return 2;
	}
	if (!options.out_dir.empty()) {
		struct stat st;
		if (stat(options.out_dir.c_str(), &st) != 0 ||
		    !S_ISDIR(st.st_mode)) {
			fprintf(stderr,
			    "symdump: output directory %s does not exist\n",
			    options.out_dir.c_str());
			return 2;
		}
	}
	Totals totals;
	for (const std::string &path : options.paths)
		ConvertPath(options, path, &totals);
	if (totals.write_failure)
		return 2;
	if (totals.named_failure || totals.written == 0)
		return 1;
	return 0;
}
