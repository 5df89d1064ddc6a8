/*
 * Keeps the loaded symbol modules, one for each debug identifier, and forwards lookups for a stack
 * frame to the module that the frame names. LoadModule reads a file and LoadModuleUsingMapBuffer
 * copies a string; both go on through LoadOwnedBuffer, which decides whether the bytes outlive the
 * load, to LoadModuleUsingMemoryBuffer, which creates and registers the module. modules_,
 * corrupt_modules_ and memory_buffers_ share the identifier as their key, and UnloadModule clears
 * it from them. A module has to be destroyed before the buffer it may read from.
 */
#include "dumpkit/processor/symbols/source_line_resolver_base.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/symb.h"
#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "processor/symbols/cfi_frame_info.h"
#include "processor/symbols/windows_frame_info.h"

namespace dumpkit {

SourceLineResolverBase::SourceLineResolverBase(ModuleFactory *module_factory)
    : module_factory_(module_factory)
{}

// Modules go first: they may point into the kept buffers.
SourceLineResolverBase::~SourceLineResolverBase()
{
	modules_.clear();
	corrupt_modules_.clear();
	memory_buffers_.clear();
}

// On success the caller owns an array made with new[], and the size includes an added NUL: a file
// of 10 bytes gives 11. The outputs count only when the result is true.
bool
SourceLineResolverBase::ReadSymbolFile(
    const std::string &map_file, char **symbol_data, size_t *symbol_data_size)
{
	if (!symbol_data || !symbol_data_size) {
		BPLOG(ERROR) << "Could not Read file into Null memory pointer";
		return false;
	}
	struct stat buf;
	if (stat(map_file.c_str(), &buf) != 0) {
		std::string error_string;
		int error_code = ErrnoString(&error_string);
		BPLOG(ERROR) << "Could not open " << map_file << ", error "
		             << error_code << ": " << error_string;
		return false;
	}
	const size_t file_size = static_cast<size_t>(buf.st_size);
	std::unique_ptr<char[]> data(new char[file_size + 1]);
	*symbol_data_size = file_size + 1;
	BPLOG(INFO) << "Opening " << map_file;
	FILE *f = fopen(map_file.c_str(), "rt");
	if (!f) {
		std::string error_string;
		int error_code = ErrnoString(&error_string);
		BPLOG(ERROR) << "Could not open " << map_file << ", error "
		             << error_code << ": " << error_string;
		*symbol_data = nullptr;
		return false;
	}
	// A short read at the end of the file does not set errno, so an old value would otherwise be
	// logged as the cause.
	errno = 0;
	const size_t items_read = fread(data.get(), 1, file_size, f);
	if (items_read != file_size) {
		std::string error_string;
		int error_code = ErrnoString(&error_string);
		BPLOG(ERROR) << "Could not slurp " << map_file << ", error "
		             << error_code << ": " << error_string;
		fclose(f);
		*symbol_data = nullptr;
		return false;
	}
	data[file_size] = '\0';
	// Needs the open descriptor, so it comes before fclose.
	symb_touch(fileno(f));
	fclose(f);
	*symbol_data = data.release();
	return true;
}

bool
SourceLineResolverBase::LoadModule(
    const CodeModule *module, const std::string &map_file)
{
	if (!module)
		return false;
	// Tested here as well as in LoadModuleUsingMemoryBuffer, which spares reading the file for
	// nothing.
	if (modules_.count(module->debug_identifier())) {
		BPLOG(INFO) << "Symbols for module " << module->code_file()
		            << " already loaded";
		return false;
	}
	BPLOG(INFO) << "Loading symbols for module " << module->code_file()
	            << " from " << map_file;
	char *raw = nullptr;
	size_t size = 0;
	if (!ReadSymbolFile(map_file, &raw, &size))
		return false;
	BPLOG(INFO) << "Read symbol file " << map_file << " succeeded";
	return LoadOwnedBuffer(module, std::unique_ptr<char[]>(raw), size);
}

bool
SourceLineResolverBase::LoadModuleUsingMapBuffer(
    const CodeModule *module, const std::string &map_buffer)
{
	if (!module)
		return false;
	if (modules_.count(module->debug_identifier())) {
		BPLOG(INFO) << "Symbols for module " << module->code_file()
		            << " already loaded";
		return false;
	}
	const size_t size = map_buffer.size() + 1;
	std::unique_ptr<char[]> copy(new char[size]);
	// Loading writes into its buffer and wants a final NUL, so the caller's constant string is
	// copied.
	memcpy(copy.get(), map_buffer.data(), map_buffer.size());
	copy[size - 1] = '\0';
	return LoadOwnedBuffer(module, std::move(copy), size);
}

bool
SourceLineResolverBase::LoadOwnedBuffer(
    const CodeModule *module, std::unique_ptr<char[]> buffer, size_t size)
{
	// A SYMB module reads its buffer for as long as it is loaded, so the
	// buffer must outlive the load whatever ShouldDelete... answers.
	const bool keep = symb_has_magic(buffer.get(), size) ||
	    !ShouldDeleteMemoryBufferAfterLoadModule();
	// The load gets a bare pointer while ownership stays here: unless the buffer is moved into
	// memory_buffers_ below, it is freed on return.
	const bool loaded =
	    LoadModuleUsingMemoryBuffer(module, buffer.get(), size);
	if (loaded && keep)
		memory_buffers_[std::string(module->debug_identifier())] =
		    std::move(buffer);
	return loaded;
}

// Does not take ownership. A caller that passes SYMB data directly must keep it in place until the
// module is unloaded. A null buffer is accepted only with size 0.
bool
SourceLineResolverBase::LoadModuleUsingMemoryBuffer(
    const CodeModule *module, char *memory_buffer, size_t memory_buffer_size)
{
	if (!module || (!memory_buffer && memory_buffer_size))
		return false;
	const std::string id(module->debug_identifier());
	if (modules_.count(id)) {
		BPLOG(INFO) << "Symbols for module " << module->code_file()
		            << " already loaded";
		return false;
	}
	BPLOG(INFO) << "Loading symbols for module " << module->code_file()
	            << " from memory buffer";
	std::unique_ptr<Module> loaded(module_factory_->CreateModule(id));
	if (!loaded->LoadMapFromMemory(memory_buffer, memory_buffer_size))
		return false;
	// A corrupt module is registered like the others and answers lookups; the set just lets
	// IsModuleCorrupt report it.
	if (loaded->IsCorrupt())
		corrupt_modules_.insert(id);
	modules_[id] = std::move(loaded);
	return true;
}

bool
SourceLineResolverBase::ShouldDeleteMemoryBufferAfterLoadModule()
{
	return true;
}

void
SourceLineResolverBase::UnloadModule(const CodeModule *module)
{
	if (!module)
		return;
	const std::string_view id = module->debug_identifier();
	auto it = modules_.find(id);
	if (it != modules_.end()) {
		modules_.erase(it);
		if (auto corrupt = corrupt_modules_.find(id);
		    corrupt != corrupt_modules_.end())
			corrupt_modules_.erase(corrupt);
	}
	// Whatever kept the buffer, its module is gone now.
	if (auto kept = memory_buffers_.find(id); kept != memory_buffers_.end())
		memory_buffers_.erase(kept);
}

bool
SourceLineResolverBase::HasModule(const CodeModule *module)
{
	return module && modules_.count(module->debug_identifier()) != 0;
}

bool
SourceLineResolverBase::IsModuleCorrupt(const CodeModule *module)
{
	return module &&
	    corrupt_modules_.count(module->debug_identifier()) != 0;
}

// The pointer is borrowed and ends with UnloadModule or the resolver.
SourceLineResolverBase::Module *
SourceLineResolverBase::FindModule(const StackFrame *frame) const
{
	if (!frame || !frame->module)
		return nullptr;
	auto it = modules_.find(frame->module->debug_identifier());
	return it == modules_.end() ? nullptr : it->second.get();
}

void
SourceLineResolverBase::FillSourceLineInfo(StackFrame *frame)
{
	if (Module *module = FindModule(frame))
		module->LookupAddress(frame);
}

// Null may mean that the module is not loaded or that it has no record for the address.
WindowsFrameInfo *
SourceLineResolverBase::FindWindowsFrameInfo(const StackFrame *frame)
{
	Module *module = FindModule(frame);
	return module ? module->FindWindowsFrameInfo(frame) : nullptr;
}

CFIFrameInfo *
SourceLineResolverBase::FindCFIFrameInfo(const StackFrame *frame)
{
	Module *module = FindModule(frame);
	return module ? module->FindCFIFrameInfo(frame) : nullptr;
}

// Rules reported before a mistake stay in frame_info. On false, the lookups discard the object if
// these were the initial rules and keep it if they were a later change.
bool
SourceLineResolverBase::Module::ParseCFIRuleSet(
    std::string_view rule_set, CFIFrameInfo *frame_info) const
{
	CFIFrameInfoParseHandler handler(frame_info);
	CFIRuleParser parser(&handler);
	return parser.Parse(rule_set);
}

} // namespace dumpkit
