// Finds a module's symbol file under a list of root directories, preferring
// the binary SYMB form. Binary files are mapped once per process and shared
// by every dump and thread through a cache keyed by the search roots, debug
// identifier and debug file; text files are read into a buffer given back after loading.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/processor/walk/symbol_supplier.h"

namespace dumpkit {

class SimpleSymbolSupplier : public SymbolSupplier {
public:
	explicit SimpleSymbolSupplier(const std::vector<std::string> &paths)
	    : own_paths_(paths), paths_(own_paths_)
	{}
	// Searches the roots of *paths, which must outlive the supplier and
	// stay as they are while it lives.
	explicit SimpleSymbolSupplier(const std::vector<std::string> *paths)
	    : paths_(*paths)
	{}
	~SimpleSymbolSupplier() override = default;

	SymbolResult GetSymbolFile(const CodeModule *module,
	    const SystemInfo *system_info, std::string *symbol_file,
	    bool &binary) override;
	SymbolResult GetSymbolFile(const CodeModule *module,
	    const SystemInfo *system_info, std::string *symbol_file,
	    std::string *symbol_data, bool &binary) override;
	SymbolResult GetCStringSymbolData(const CodeModule *module,
	    const SystemInfo *system_info, std::string *symbol_file,
	    char **symbol_data, size_t *symbol_data_size,
	    bool &binary) override;
	void FreeSymbolData(const CodeModule *module) override;

	// The search inside one root directory.
	SymbolResult GetSymbolFileAtPathFromRoot(const CodeModule *module,
	    const SystemInfo *system_info, const std::string &root_path,
	    std::string *symbol_file, bool &binary);

	// The cache key of a module searched under roots.
	static std::string SymbCacheKey(
	    const std::vector<std::string> &roots, const CodeModule *module);

	// A mapped SYMB file shared by all suppliers; never unmapped. It was
	// validated when it was mapped, and stands for the file as long as the
	// file keeps its identity: device, inode, size and modification time
	// (a file replaced by a rename within the same second has another
	// inode).
	struct MmapBuffer {
		char *memory = nullptr;
		size_t size = 0;
		dev_t dev = 0;
		ino_t ino = 0;
		off_t file_size = 0;
		struct timespec mtime = {};
		time_t last_check = 0;
	};
	// The entry for key unless it was last confirmed more than 600 seconds ago.
	static bool GetSymbMemoryBuffer(
	    const std::string &key, MmapBuffer *buffer);
	// Confirms the entry now when the file `st` describes is the one it
	// maps; drops it (answering false) when the file changed.
	static bool GetSymbMemoryBufferCheckFile(
	    const std::string &key, const struct stat &st, MmapBuffer *buffer);
	// Shares a validated mapping of the file `st` describes.
	static void AddSymbMemoryBuffer(const std::string &key,
	    const struct stat &st, char *memory, size_t size);
	// Drops every entry found under roots beginning with prefix (a symbol
	// store that goes away): a store made later under the same paths
	// starts without them. Their mappings stay for earlier resolvers.
	static void ForgetSymbMemoryBuffers(const std::string &prefix);

private:
	std::map<std::string, std::unique_ptr<char[]>, std::less<>> memory_buffers_;
	// Copies made while the code file's earlier buffer was still out.
	std::vector<std::unique_ptr<char[]>> extra_buffers_;
	std::vector<std::string> own_paths_;
	const std::vector<std::string> &paths_;
};

} // namespace dumpkit
