/*
 * Finds a module's symbol file under the supplier's roots and hands its contents to the caller.
 * Binary files are mapped into memory and recorded in a table shared by the whole process, while
 * text files are copied into buffers the supplier owns until FreeSymbolData or its own end. A
 * request first asks the table, then searches the roots, then maps or reads what it found.
 * NOT_FOUND means the module has no usable symbols, and INTERRUPT that the store failed and may
 * answer later.
 */
#include "dumpkit/processor/walk/simple_symbol_supplier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/symb.h"
#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/pathname_stripper.h"

namespace dumpkit {
namespace {

// Guarded by the mutex below. Nothing here unmaps a recorded mapping, even when its entry goes,
// because callers read the memory in place.
std::map<std::string, SimpleSymbolSupplier::MmapBuffer> symb_memory_buffers;
std::mutex symb_memory_buffer_mutex;

// For this long an entry answers without a look at the file system; after that the file is checked
// again.
constexpr time_t kRecheckSeconds = 600;

bool
OnlyDigitsAndUpper(const std::string &id)
{
	// An empty id passes as well, so the caller tests for it separately.
	for (char c : id)
		if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
			return false;
	return true;
}

// Names from the dump must not lead the search out of its root.
bool
SafePathPart(const std::string &part)
{
	// A NUL matters because stat is given c_str(): the path would end there and name something
	// other than what was checked.
	return part != "." && part != ".." &&
	    part.find('/') == std::string::npos &&
	    part.find('\\') == std::string::npos &&
	    part.find('\0') == std::string::npos;
}

} // namespace

// The mappings are shared by every supplier of the process, while each
// supplier searches only its own roots (one project's symbol store): the
// roots are part of the key, so that a mapping found under one project's
// roots never answers for another's.
std::string
SimpleSymbolSupplier::SymbCacheKey(
    const std::vector<std::string> &roots, const CodeModule *module)
{
	// Roots "/a" and "/b", identifier "X1" and file "f.so" give "/a", NUL, "/b", NUL, newline,
	// "X1/f.so". The roots come first, which is what ForgetSymbMemoryBuffers relies on.
	std::string key;
	for (const std::string &root : roots) {
		key += root;
		// The NUL after each root keeps lists apart that would otherwise join alike, such as "/a"
		// with "b" and the single root "/ab".
		key += '\0';
	}
	key += '\n';
	key += module->debug_identifier();
	key += '/';
	key += module->debug_file();
	return key;
}

// Looks under one root for up to four names, and the first that exists wins. The binary flag is
// written only on FOUND, so the caller must set it beforehand if it reads it after another result.
SymbolSupplier::SymbolResult
SimpleSymbolSupplier::GetSymbolFileAtPathFromRoot(const CodeModule *module,
    const SystemInfo *, const std::string &root_path, std::string *symbol_file,
    bool &binary)
{
	DUMPKIT_CHECK(symbol_file,
	    "SimpleSymbolSupplier::GetSymbolFileAtPath requires |symbol_file|");
	symbol_file->clear();
	if (!module)
		return NOT_FOUND;

	const std::string debug_file(module->debug_file());
	const std::string id(module->debug_identifier());
	// An identifier like "12AB" is upper case already, so the upper tries would only repeat the
	// others; "12ab" gets all four.
	const bool try_upper = !id.empty() && !OnlyDigitsAndUpper(id);
	struct Try {
		// Order is preference: both binary forms come before the text forms, so a binary file
		// hides a text file under the same root.
		bool binary, upper;
	} tries[] = {
	    {true, true}, {true, false}, {false, true}, {false, false}};
	for (const Try &t : tries) {
		if (t.upper && !try_upper)
			continue;
		// Built afresh on each try, since DebugFile changes the path it is given.
		std::string path = root_path + "/";
		if (!SafePathPart(PathnameStripper::File(debug_file)) ||
		    !SafePathPart(id) ||
		    !PathnameStripper::DebugFile(
		        debug_file, id, t.binary, &path, t.upper)) {
			BPLOG(ERROR)
			    << "Can't generate file path (code file = "
			    << PathnameStripper::File(module->code_file())
			    << ")";
			// The name cannot make a path under this root, so the remaining tries are dropped too.
			return NOT_FOUND;
		}
		struct stat st;
		if (stat(path.c_str(), &st) == 0) {
			binary = t.binary;
			*symbol_file = path;
			return FOUND;
		}
		// Only a name that is not there is no symbols; a store that
		// could not be looked into may have them.
		if (errno != ENOENT && errno != ENOTDIR &&
		    errno != ENAMETOOLONG) {
			BPLOG(ERROR) << "Can't look for symbol file " << path
			             << ": " << strerror(errno);
			// For example EACCES or EIO. Answering NOT_FOUND here would make the symbolizer
			// remember the module as lacking symbols.
			return INTERRUPT;
		}
	}
	BPLOG(INFO) << "No symbol file found for " << debug_file;
	return NOT_FOUND;
}

SymbolSupplier::SymbolResult
SimpleSymbolSupplier::GetSymbolFile(const CodeModule *module,
    const SystemInfo *system_info, std::string *symbol_file, bool &binary)
{
	DUMPKIT_CHECK(symbol_file,
	    "SimpleSymbolSupplier::GetSymbolFile requires |symbol_file|");
	symbol_file->clear();
	for (const std::string &root : paths_) {
		const SymbolResult result = GetSymbolFileAtPathFromRoot(
		    module, system_info, root, symbol_file, binary);
		// Roots are searched in order, and an interrupted one ends the search as a found file
		// does: later roots are not asked in its place.
		if (result != NOT_FOUND)
			return result;
	}
	return NOT_FOUND;
}

SymbolSupplier::SymbolResult
SimpleSymbolSupplier::GetSymbolFile(const CodeModule *module,
    const SystemInfo *system_info, std::string *symbol_file,
    std::string *symbol_data, bool &binary)
{
	DUMPKIT_CHECK(symbol_data,
	    "SimpleSymbolSupplier::GetSymbolFile requires |symbol_data|");
	symbol_data->clear();
	// The search sets the flag only when it finds a file, so it needs a value for the other
	// results.
	binary = false;
	SymbolResult result =
	    GetSymbolFile(module, system_info, symbol_file, binary);
	// A binary file is only located here: symbol_data stays empty and GetCStringSymbolData maps
	// the file itself.
	if (result == FOUND && !binary) {
		// A file found and then not read is the store's failure.
		std::ifstream in(*symbol_file, std::ios::binary);
		if (!in)
			return INTERRUPT;
		std::string content((std::istreambuf_iterator<char>(in)),
		    std::istreambuf_iterator<char>());
		if (in.bad())
			return INTERRUPT;
		// Text ends before the first 0xff byte: "abc", 0xff, "xyz" leaves "abc". A file that
		// starts with that byte becomes empty and later counts as NOT_FOUND.
		size_t end = content.find('\xff');
		if (end != std::string::npos)
			content.resize(end);
		*symbol_data = std::move(content);
	}
	return result;
}

// Gives out memory the caller must not free itself. With binary set it is a shared mapping that
// stays; otherwise it is a buffer of this supplier, released through FreeSymbolData.
SymbolSupplier::SymbolResult
SimpleSymbolSupplier::GetCStringSymbolData(const CodeModule *module,
    const SystemInfo *system_info, std::string *symbol_file, char **symbol_data,
    size_t *symbol_data_size, bool &binary)
{
	DUMPKIT_CHECK(symbol_file && symbol_data && symbol_data_size,
	    "SimpleSymbolSupplier::GetCStringSymbolData requires its three "
	    "outputs");
	if (!module)
		return NOT_FOUND;
	const std::string key = SymbCacheKey(paths_, module);
	MmapBuffer cached;
	// An entry checked recently answers without touching the file system.
	if (GetSymbMemoryBuffer(key, &cached)) {
		*symbol_data = cached.memory;
		*symbol_data_size = cached.size;
		binary = true;
		return FOUND;
	}

	std::string contents;
	SymbolResult result =
	    GetSymbolFile(module, system_info, symbol_file, &contents, binary);
	if (result != FOUND)
		return result;

	if (binary) {
		// The file was found: failing to stat, open or map it now is
		// the store's failure, not the module's lack of symbols.
		struct stat st;
		if (stat(symbol_file->c_str(), &st) != 0)
			return INTERRUPT;
		// The entry may only have been due for its check: if the file on disk is still the one
		// mapped, the mapping is used again and its time renewed.
		if (GetSymbMemoryBufferCheckFile(key, st, &cached)) {
			*symbol_data = cached.memory;
			*symbol_data_size = cached.size;
			return FOUND;
		}
		int fd = open(symbol_file->c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return INTERRUPT;
		// The path may have been replaced between stat and open, so size and identity are taken
		// from the descriptor that is really mapped.
		struct stat fst;
		if (fstat(fd, &fst) != 0) {
			close(fd);
			return INTERRUPT;
		}
		// mmap refuses a length of zero, and an empty file holds no symbols, so this is the
		// module's lack and not a failure of the store.
		if (fst.st_size <= 0) {
			close(fd);
			return NOT_FOUND;
		}
		size_t size = size_t(fst.st_size);
		void *memory =
		    mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
		symb_touch(fd);
		// A mapping outlives its descriptor, so the file need not stay open.
		close(fd);
		if (memory == MAP_FAILED)
			return INTERRUPT;
		if (!symb_validate(reinterpret_cast<uint64_t>(memory), size)) {
			// Not yet recorded or given out, so this mapping can still be undone.
			munmap(memory, size);
			return NOT_FOUND;
		}
		symb_validated_add(memory, size);
		// Recorded only after validation, so a table hit needs none. It stores fst, which
		// describes the mapped file, and not the earlier st.
		AddSymbMemoryBuffer(
		    key, fst, static_cast<char *>(memory), size);
		*symbol_data = static_cast<char *>(memory);
		*symbol_data_size = size;
		return FOUND;
	}

	if (contents.empty())
		return NOT_FOUND;
	// Text data is freed once loaded, while SYMB data is read in place for the
	// module's life: a SYMB file stored under a text name is refused.
	if (symb_has_magic(contents.data(), contents.size())) {
		BPLOG(ERROR) << "Refusing SYMB data in text symbol file "
		             << *symbol_file;
		return NOT_FOUND;
	}
	// One byte more for the closing NUL, which the reported size includes: 10 bytes of text are
	// given out as 11.
	auto buffer = std::make_unique<char[]>(contents.size() + 1);
	std::memcpy(buffer.get(), contents.data(), contents.size());
	buffer[contents.size()] = '\0';
	*symbol_data = buffer.get();
	*symbol_data_size = contents.size() + 1;
	// A code file that already has a buffer keeps it; this one then lives
	// until the supplier goes.
	auto [it, inserted] =
	    memory_buffers_.emplace(module->code_file(), nullptr);
	if (inserted) {
		// Moving the unique_ptr leaves the characters where they are, so the pointer already
		// stored in symbol_data stays valid.
		it->second = std::move(buffer);
	} else {
		extra_buffers_.push_back(std::move(buffer));
	}
	return FOUND;
}

// Frees the text buffer kept under the module's code file, after which the pointer given out for
// it dangles. Mappings and the extra buffers are not touched.
void
SimpleSymbolSupplier::FreeSymbolData(const CodeModule *module)
{
	if (!module) {
		BPLOG(INFO) << "Cannot free symbol data buffer for NULL module";
		return;
	}
	auto it = memory_buffers_.find(module->code_file());
	if (it == memory_buffers_.end()) {
		BPLOG(INFO) << "Cannot find symbol data buffer for module "
		            << module->code_file();
		return;
	}
	memory_buffers_.erase(it);
}

// Answers only from entries checked within the last 600 seconds: at 600 it still hits, at 601 it
// misses. A stale entry is left in place for GetSymbMemoryBufferCheckFile to renew or drop.
bool
SimpleSymbolSupplier::GetSymbMemoryBuffer(
    const std::string &key, MmapBuffer *buffer)
{
	std::lock_guard<std::mutex> lock(symb_memory_buffer_mutex);
	time_t now = time(nullptr);
	auto it = symb_memory_buffers.find(key);
	if (it == symb_memory_buffers.end() ||
	    now - it->second.last_check > kRecheckSeconds)
		return false;
	*buffer = it->second;
	return true;
}

namespace {

bool
same_file(const SimpleSymbolSupplier::MmapBuffer &b, const struct stat &st)
{
	// A file renamed over the old one shows by its inode, and one rewritten in place by its size
	// or its modification time, compared to the nanosecond.
	return b.dev == st.st_dev && b.ino == st.st_ino &&
	    b.file_size == st.st_size && b.mtime.tv_sec == st.st_mtim.tv_sec &&
	    b.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

} // namespace

// Settles a stale entry with a fresh stat: the same file renews it, while a changed file drops it
// and makes the caller map the new one.
bool
SimpleSymbolSupplier::GetSymbMemoryBufferCheckFile(
    const std::string &key, const struct stat &st, MmapBuffer *buffer)
{
	std::lock_guard<std::mutex> lock(symb_memory_buffer_mutex);
	auto it = symb_memory_buffers.find(key);
	if (it == symb_memory_buffers.end())
		return false;
	if (!same_file(it->second, st)) {
		// The old mapping stays: resolvers of earlier dumps still read it.
		symb_memory_buffers.erase(it);
		return false;
	}
	// Restarts the 600 seconds in which GetSymbMemoryBuffer answers by itself.
	it->second.last_check = time(nullptr);
	*buffer = it->second;
	return true;
}

void
SimpleSymbolSupplier::AddSymbMemoryBuffer(
    const std::string &key, const struct stat &st, char *memory, size_t size)
{
	std::lock_guard<std::mutex> lock(symb_memory_buffer_mutex);
	MmapBuffer b;
	b.memory = memory;
	b.size = size;
	b.dev = st.st_dev;
	b.ino = st.st_ino;
	b.file_size = st.st_size;
	b.mtime = st.st_mtim;
	b.last_check = time(nullptr);
	// Replaces whatever entry the key had, so later requests get the newest mapping.
	symb_memory_buffers[key] = b;
}

// Drops entries whose key starts with prefix, so the next request looks at the store again. Keys
// begin with the supplier's first root, so only that root can be matched from its start. The
// comparison is by characters: "/s/p1" also drops keys under "/s/p10", which costs no more than a
// new mapping.
void
SimpleSymbolSupplier::ForgetSymbMemoryBuffers(const std::string &prefix)
{
	std::lock_guard<std::mutex> lock(symb_memory_buffer_mutex);
	for (auto it = symb_memory_buffers.begin();
	     it != symb_memory_buffers.end();) {
		if (it->first.compare(0, prefix.size(), prefix) == 0)
			it = symb_memory_buffers.erase(it);
		else
			++it;
	}
}

} // namespace dumpkit
