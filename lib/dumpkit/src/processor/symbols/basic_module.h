// A module of the basic source-line resolver: the tables a text symbol file
// is parsed into, or the mapped SYMB file searched in place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dumpkit/processor/minidump/range_map.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "processor/minidump/address_map.h"
#include "processor/minidump/contained_range_map.h"
#include "processor/symbols/windows_frame_info.h"

namespace dumpkit {

struct BasicSourceLineResolver::InlineFunction
    : SourceLineResolverBase::InlineFunction {};

struct BasicSourceLineResolver::Function : SourceLineResolverBase::Function {
	RangeMap<uint64_t, std::shared_ptr<Line>> lines;
	ContainedRangeMap<uint64_t, std::shared_ptr<InlineFunction>> inlines;
};

class BasicModuleFactory : public SourceLineResolverBase::ModuleFactory {
public:
	SourceLineResolverBase::Module *CreateModule(
	    const std::string &name) const override;
};

class BasicSourceLineResolver::Module : public SourceLineResolverBase::Module {
public:
	explicit Module(const std::string &name);
	~Module() override;

	// Text data, or SYMB data (by its magic), which is validated first: a file
	// that fails leaves the module empty and corrupt.
	bool LoadMapFromMemory(
	    char *memory_buffer, size_t memory_buffer_size) override;
	bool
	IsCorrupt() const override
	{
		return is_corrupt_;
	}
	void LookupAddress(StackFrame *frame) const override;
	WindowsFrameInfo *FindWindowsFrameInfo(
	    const StackFrame *frame) const override;
	CFIFrameInfo *FindCFIFrameInfo(const StackFrame *frame) const override;

	// SYMB forms: the buffer is read in place and must outlive the module.
	virtual bool LoadMapFromMemoryB(
	    char *memory_buffer, size_t memory_buffer_size);
	virtual void LookupAddressB(StackFrame *frame) const;
	virtual void LookupAddressBInline(StackFrame *frame) const;
	virtual WindowsFrameInfo *FindWindowsFrameInfoB(
	    const StackFrame *frame) const;
	virtual CFIFrameInfo *FindCFIFrameInfoB(const StackFrame *frame) const;

	// Parsers of one text line each (the line is modified in place).
	bool ParseFile(char *file_line);
	std::shared_ptr<Function> ParseFunction(char *function_line);
	bool ParsePublicSymbol(char *public_line);
	std::shared_ptr<Line> ParseLine(char *line_line);
	std::shared_ptr<InlineFunction> ParseInlineFunction(char *inline_line);
	bool ParseStackInfo(char *stack_info);
	bool ParseCFIFrameInfo(char *stack_info);

	static void LogParseError(
	    const std::string &message, int line_number, int *num_errors);

private:
	static constexpr int kMaxErrorsPrinted = 10;

	bool symb_loaded_ = false;
	const char *symb_base_ = nullptr; // not owned
	size_t symb_size_ = 0;
	std::string name_;
	std::map<int32_t, std::string> files_;
	RangeMap<uint64_t, std::shared_ptr<Function>> functions_;
	AddressMap<uint64_t, std::shared_ptr<PublicSymbol>> public_symbols_;
	bool is_corrupt_ = false;
	ContainedRangeMap<uint64_t, std::shared_ptr<WindowsFrameInfo>>
	    windows_frame_info_[WindowsFrameInfo::STACK_INFO_LAST];
	RangeMap<uint64_t, std::string> cfi_initial_rules_;
	std::map<uint64_t, std::string> cfi_delta_rules_;
};

} // namespace dumpkit
