/*
 * Keeps a set of modules keyed by debug id, built from given address ranges or from symbol files
 * found under the search paths. AddModule() without a range first looks for a symbol file that
 * supplies a default mapping, and otherwise records the module at a made-up address. All routes
 * end in CreateCodeModule(), which also enters the range in the address map unless this is a
 * logical map.
 */
#include "dumpkit/processor/supplied/code_modules_path.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "common/symb.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/pathname_stripper.h"
#include "processor/minidump/basic_code_module.h"

namespace dumpkit {

namespace {

std::string
ToLower(std::string text)
{
	// std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
	// char.
	for (char &c : text)
		c = static_cast<char>(
		    std::tolower(static_cast<unsigned char>(c)));
	return text;
}

// A private, writable copy-on-write view of a whole file: symb_default_map
// rewrites offsets in place, which must never reach the file.
class PrivateFileView {
public:
	explicit PrivateFileView(const std::string &path)
	{
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return;
		opened_ = true;
		struct stat st;
		if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
		    st.st_size > 0) {
			// MAP_PRIVATE permits writable pages over a read-only descriptor, and the mapping
			// outlives the close() below.
			void *p = mmap(nullptr, static_cast<size_t>(st.st_size),
			    PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
			if (p != MAP_FAILED) {
				data_ = static_cast<char *>(p);
				size_ = static_cast<size_t>(st.st_size);
			}
		}
		close(fd);
	}
	~PrivateFileView()
	{
		if (data_)
			munmap(data_, size_);
	}
	// A copy would unmap the same pages twice.
	PrivateFileView(const PrivateFileView &) = delete;
	PrivateFileView &operator=(const PrivateFileView &) = delete;

	// True with a null data() means the file exists but is empty, not a regular file or could not
	// be mapped. DiscoverModule() treats that differently from a file it cannot open.
	bool
	opened() const
	{
		return opened_;
	}
	char *
	data() const
	{
		return data_;
	}
	size_t
	size() const
	{
		return size_;
	}

private:
	bool opened_ = false;
	char *data_ = nullptr;
	size_t size_ = 0;
};

} // namespace

unsigned int
CodeModulesPath::module_count() const
{
	return static_cast<unsigned int>(modules_.size());
}

// The index is a position in the map, not the order of adding, and may shift when a module is
// added.
const CodeModule *
CodeModulesPath::GetModuleAtIndex(unsigned int index) const
{
	if (index >= modules_.size())
		return nullptr;
	auto it = modules_.begin();
	std::advance(it, index);
	return it->second.get();
}

const CodeModule *
CodeModulesPath::GetModuleForDebugId(const std::string &debug_id) const
{
	auto it = modules_.find(debug_id);
	return it == modules_.end() ? nullptr : it->second.get();
}

// In a logical map "app.EXE" is recorded with the debug file "app.pdb", and ranges are not checked
// for overlap. Otherwise a range that map_ refuses fails the call before modules_ changes.
bool
CodeModulesPath::CreateCodeModule(const std::string &debug_file,
    const std::string &debug_id, uint64_t base, uint64_t size)
{
	std::string file = debug_file;
	if (is_logical_map_) {
		// Symbols of Windows executables and libraries are stored under their PDB.
		size_t dot = file.rfind('.');
		if (dot != std::string::npos) {
			std::string ext = ToLower(file.substr(dot));
			if (ext == ".exe" || ext == ".dll")
				file.replace(dot, std::string::npos, ".pdb");
		}
	}
	linked_ptr<const CodeModule> module(new BasicCodeModule(
	    base, size, debug_file, debug_id, file, debug_id, "0.0"));
	if (!is_logical_map_ && !map_.StoreRange(base, size, module)) {
		BPLOG(ERROR) << "Module " << module->code_file()
		             << " could not be stored";
		return false;
	}
	modules_[debug_id] = module;
	return true;
}

// Places the module in one byte counted down from the top of the address space: n = 1 gives
// 0xFFFFFFFFFFFFFFFE, n = 2 the byte below. Each unknown module thus has a range of its own.
bool
CodeModulesPath::CreateUnknownModule(
    const std::string &debug_file, const std::string &debug_id)
{
	uint32_t n = ++n_unknown_;
	return CreateCodeModule(
	    debug_file, debug_id, ~static_cast<uint64_t>(n), 1);
}

// A known debug id succeeds without change, so the first base and size stay in force.
bool
CodeModulesPath::AddModule(const std::string &debug_file,
    const std::string &debug_id, uint64_t base, uint64_t size)
{
	if (GetModuleForDebugId(debug_id))
		return true;
	return CreateCodeModule(debug_file, debug_id, base, size);
}

bool
CodeModulesPath::AddModule(
    const std::string &debug_file, const std::string &debug_id)
{
	if (GetModuleForDebugId(debug_id))
		return true;
	if (DiscoverModule(debug_file, debug_id, false))
		return true;
	return CreateUnknownModule(debug_file, debug_id);
}

// Tries each root with the extensions pdb, exe and dll, and takes the first file that yields a
// module. For "app" it looks for "app.pdb/ID//app.symb", then "app.exe/ID//app.exe.symb". The id
// is upper-cased only in the path; the module keeps the caller's spelling.
bool
CodeModulesPath::DiscoverModule(
    const std::string &debug_file, const std::string &debug_id, bool is_main)
{
	// Every candidate name ends in a dot and a three-letter extension, which
	// the search replaces in turn.
	std::string name = debug_file;
	const size_t len = name.size();
	bool has_ext = false;
	if (len > 4 && name[len - 4] == '.') {
		std::string ext = name.substr(len - 3);
		has_ext = ext == "pdb" || ext == "exe" || ext == "dll";
	}
	if (!has_ext)
		name += ".xxx";

	static const char *const kExtensions[] = {"pdb", "exe", "dll"};
	for (const std::string &root : paths_) {
		for (const char *ext : kExtensions) {
			name.replace(name.size() - 3, 3, ext);
			std::string path = root + "/";
			// Failure depends on the name and id, not on the root, so the whole search ends.
			if (!PathnameStripper::DebugFile(
			        name, debug_id, true, &path, true))
				return false;
			PrivateFileView view(path);
			// A file that cannot be opened leads to the next extension, while one that opens but
			// proves unusable ends this root.
			if (!view.opened())
				continue;
			std::string file;
			uint64_t base = 0, size = 0;
			// A file without sections gives no extent: it is refused like a bad one.
			if (!view.data() ||
			    !symb_default_map(
			        view.data(), view.size(), file, base, size) ||
			    size == 0)
				break;
			char range[64];
			std::snprintf(range, sizeof range, "%llx+%llx",
			    static_cast<unsigned long long>(base),
			    static_cast<unsigned long long>(size));
			BPLOG(INFO)
			    << "Generated module for " << file << "@"
			    << debug_id << " default mapping @" << range;
			if (!CreateCodeModule(file, debug_id, base, size))
				break;
			if (is_main)
				main_address_ = base;
			return true;
		}
	}
	return false;
}

} // namespace dumpkit
