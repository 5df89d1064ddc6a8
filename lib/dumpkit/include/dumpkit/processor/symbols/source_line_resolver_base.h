// The resolver's bookkeeping, common to every module type: one module object
// per debug identifier, the set of modules loaded with parse errors, and the
// buffers kept alive for modules that read them in place. Lookups are
// forwarded to the frame's module.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "dumpkit/processor/symbols/source_line_resolver_interface.h"

namespace dumpkit {

class SourceLineResolverBase : public SourceLineResolverInterface {
public:
	// Reads the whole file at map_file into a new array with a NUL appended;
	// *symbol_data_size counts that NUL. The file's access time is updated.
	static bool ReadSymbolFile(const std::string &map_file,
	    char **symbol_data, size_t *symbol_data_size);

	bool LoadModule(
	    const CodeModule *module, const std::string &map_file) override;
	bool LoadModuleUsingMapBuffer(
	    const CodeModule *module, const std::string &map_buffer) override;
	bool LoadModuleUsingMemoryBuffer(const CodeModule *module,
	    char *memory_buffer, size_t memory_buffer_size) override;
	bool ShouldDeleteMemoryBufferAfterLoadModule() override;
	void UnloadModule(const CodeModule *module) override;
	bool HasModule(const CodeModule *module) override;
	bool IsModuleCorrupt(const CodeModule *module) override;
	void FillSourceLineInfo(StackFrame *frame) override;
	WindowsFrameInfo *FindWindowsFrameInfo(
	    const StackFrame *frame) override;
	CFIFrameInfo *FindCFIFrameInfo(const StackFrame *frame) override;
	// How many modules' symbols are loaded.
	size_t
	module_count() const
	{
		return modules_.size();
	}

	// Records of text symbol files.
	struct Line {
		uint64_t address = 0;
		uint64_t size = 0;
		int32_t source_file_id = 0;
		int32_t line = 0;
	};
	struct Function {
		virtual ~Function() = default;
		std::string name;
		uint32_t section = 0;
		uint64_t address = 0;
		uint64_t size = 0;
		int32_t parameter_size = 0;
		bool is_multiple = false;
	};
	struct InlineFunction {
		uint64_t function_address = 0;
		uint64_t code_size = 0;
		int file_id = 0;
		int source_line = 0;
		uint64_t caller = 0;
		std::string name;
	};
	struct PublicSymbol {
		std::string name;
		uint64_t address = 0;
		int32_t parameter_size = 0;
		bool is_multiple = false;
	};

	class Module;

	class ModuleFactory {
	public:
		virtual ~ModuleFactory() = default;
		virtual Module *CreateModule(const std::string &name) const = 0;
	};

protected:
	explicit SourceLineResolverBase(ModuleFactory *module_factory);
	~SourceLineResolverBase() override;

private:
	// Byte-wise order of the keys as C strings (up to a NUL), looked up
	// by views as well: a look-up builds no string.
	struct CompareString {
		using is_transparent = void;
		static std::string_view
		AsC(std::string_view s)
		{
			return s.substr(0, s.find('\0'));
		}
		bool
		operator()(std::string_view a, std::string_view b) const
		{
			return AsC(a) < AsC(b);
		}
	};
	using ModuleMap =
	    std::map<std::string, std::unique_ptr<Module>, CompareString>;
	using ModuleSet = std::set<std::string, CompareString>;
	using MemoryMap =
	    std::map<std::string, std::unique_ptr<char[]>, CompareString>;

	// Loads a buffer this resolver allocated; keeps it when the module reads
	// it in place (SYMB data) or when buffers are not freed after loading.
	bool LoadOwnedBuffer(const CodeModule *module,
	    std::unique_ptr<char[]> buffer, size_t size);
	Module *FindModule(const StackFrame *frame) const;

	ModuleMap modules_;
	ModuleSet corrupt_modules_;
	MemoryMap memory_buffers_;
	std::unique_ptr<ModuleFactory> module_factory_;
};

// One module's symbols, whatever their form.
class SourceLineResolverBase::Module {
public:
	virtual ~Module() = default;
	// Loads text or SYMB symbol data; never fails on malformed data, which
	// marks the module corrupt instead.
	virtual bool LoadMapFromMemory(
	    char *memory_buffer, size_t memory_buffer_size) = 0;
	virtual bool IsCorrupt() const = 0;
	virtual void LookupAddress(StackFrame *frame) const = 0;
	virtual WindowsFrameInfo *FindWindowsFrameInfo(
	    const StackFrame *frame) const = 0;
	virtual CFIFrameInfo *FindCFIFrameInfo(
	    const StackFrame *frame) const = 0;
	// Parses a CFI rule-set text into frame_info; false when it is malformed.
	virtual bool ParseCFIRuleSet(
	    std::string_view rule_set, CFIFrameInfo *frame_info) const;
};

} // namespace dumpkit
