// What the frame symbolizer and the stack walkers ask of symbol data: load a
// module's symbols (text or SYMB) under its debug identifier, then answer, for
// a frame, its function and source line, its Windows frame data and its CFI
// rules. Implementations keep no locks: one thread uses a resolver.
#pragma once

#include <cstddef>
#include <string>

namespace dumpkit {

class CFIFrameInfo;
class CodeModule;
class StackFrame;
struct WindowsFrameInfo;

class SourceLineResolverInterface {
public:
	virtual ~SourceLineResolverInterface() = default;

	// Reads the symbol file at map_file and loads it for module.
	virtual bool LoadModule(
	    const CodeModule *module, const std::string &map_file) = 0;
	// Loads from a copy of map_buffer.
	virtual bool LoadModuleUsingMapBuffer(
	    const CodeModule *module, const std::string &map_buffer) = 0;
	// Loads from the caller's buffer: text ending in a NUL counted in the size,
	// or a whole SYMB file, which must stay mapped while the module is loaded.
	virtual bool LoadModuleUsingMemoryBuffer(const CodeModule *module,
	    char *memory_buffer, size_t memory_buffer_size) = 0;
	// Whether a text buffer may be freed as soon as LoadModuleUsingMemoryBuffer returns.
	virtual bool ShouldDeleteMemoryBufferAfterLoadModule() = 0;
	virtual void UnloadModule(const CodeModule *module) = 0;
	// Loaded, corrupt or not.
	virtual bool HasModule(const CodeModule *module) = 0;
	// Loaded with parse errors.
	virtual bool IsModuleCorrupt(const CodeModule *module) = 0;

	// Fills the frame's function, source line and inline fields from its
	// module's symbols; leaves it unchanged when nothing is known.
	virtual void FillSourceLineInfo(StackFrame *frame) = 0;
	// Both return a new record owned by the caller, or null.
	virtual WindowsFrameInfo *FindWindowsFrameInfo(
	    const StackFrame *frame) = 0;
	virtual CFIFrameInfo *FindCFIFrameInfo(const StackFrame *frame) = 0;

protected:
	SourceLineResolverInterface() = default;
};

} // namespace dumpkit
