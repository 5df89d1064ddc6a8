// Lookups of text modules: ordered-map searches over the loaded tables. A
// SYMB module answers through its in-place searches instead.
#include <memory>

#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "processor/symbols/basic_module.h"
#include "processor/symbols/cfi_frame_info.h"

namespace dumpkit {

// Expects frame->module to be set, which FindModule checks before the call. When nothing matches,
// the frame is left as it was.
void
BasicSourceLineResolver::Module::LookupAddress(StackFrame *frame) const
{
	if (symb_loaded_) {
		LookupAddressB(frame);
		return;
	}
	const uint64_t module_base = frame->module->base_address();
	// The tables hold addresses relative to the image, so the base is taken off here and added
	// back to each result.
	const uint64_t address = frame->instruction - module_base;

	std::shared_ptr<Function> func;
	uint64_t function_base = 0, function_size = 0;
	const bool found_function = functions_.RetrieveNearestRange(
	    address, &func, &function_base, nullptr, &function_size);
	// The nearest range may end before the address, so containment is tested here. With a function
	// at 0x1000 of size 0x40, address 0x1050 is found but 0x50 is not below 0x40, and the search
	// goes on to the public symbols. Subtracting avoids an overflow in base + size.
	if (found_function && address >= function_base &&
	    address - function_base < function_size) {
		frame->function_name = func->name;
		frame->function_base = module_base + function_base;
		std::shared_ptr<Line> line;
		uint64_t line_base;
		// Without a matching line the frame still gets its function name and base; with an unknown
		// file number it still gets the line.
		if (func->lines.RetrieveRange(address, &line, &line_base)) {
			auto file = files_.find(line->source_file_id);
			if (file != files_.end())
				frame->source_file_name = file->second;
			frame->source_line = line->line;
			frame->source_line_base = module_base + line_base;
		}
		return;
	}
	// A public symbol names the address only when no function starts at or
	// above it: otherwise the address lies past that function's end.
	std::shared_ptr<PublicSymbol> public_symbol;
	uint64_t public_address;
	if (public_symbols_.Retrieve(
	        address, &public_symbol, &public_address) &&
	    (!found_function || public_address > function_base)) {
		frame->function_name = public_symbol->name;
		frame->function_base = module_base + public_address;
	}
}

// Tries FRAME_DATA, then FPO, then the parameter size of the function that holds the address. The
// caller owns the result.
WindowsFrameInfo *
BasicSourceLineResolver::Module::FindWindowsFrameInfo(
    const StackFrame *frame) const
{
	if (symb_loaded_)
		return FindWindowsFrameInfoB(frame);
	const uint64_t address =
	    frame->instruction - frame->module->base_address();

	std::shared_ptr<WindowsFrameInfo> result;
	if (windows_frame_info_[WindowsFrameInfo::STACK_INFO_FRAME_DATA]
	        .RetrieveRange(address, &result) ||
	    windows_frame_info_[WindowsFrameInfo::STACK_INFO_FPO].RetrieveRange(
	        address, &result)) {
		// The table shares its record, so the caller gets a copy of its own.
		return new WindowsFrameInfo(*result);
	}
	std::shared_ptr<Function> func;
	uint64_t function_base = 0, function_size = 0;
	if (functions_.RetrieveNearestRange(
	        address, &func, &function_base, nullptr, &function_size) &&
	    address >= function_base &&
	    address - function_base < function_size) {
		auto *info = new WindowsFrameInfo;
		// Tells the caller that parameter_size is the one field filled from symbols.
		info->valid = WindowsFrameInfo::VALID_PARAMETER_SIZE;
		info->parameter_size =
		    static_cast<uint32_t>(func->parameter_size);
		return info;
	}
	return nullptr;
}

// Null when no INIT range holds the address or its rules do not parse.
CFIFrameInfo *
BasicSourceLineResolver::Module::FindCFIFrameInfo(const StackFrame *frame) const
{
	if (symb_loaded_)
		return FindCFIFrameInfoB(frame);
	const uint64_t address =
	    frame->instruction - frame->module->base_address();

	std::string initial_rules;
	uint64_t initial_base = 0;
	if (!cfi_initial_rules_.RetrieveRange(
	        address, &initial_rules, &initial_base))
		return nullptr;
	auto rules = std::make_unique<CFIFrameInfo>();
	if (!ParseCFIRuleSet(initial_rules, rules.get()))
		return nullptr;
	// Later changes replace earlier rules; a malformed one is skipped.
	for (auto it = cfi_delta_rules_.lower_bound(initial_base);
	     it != cfi_delta_rules_.end() && it->first <= address; ++it) {
		// Changes run in address order and touch just the registers they name. With a range at
		// 0x1000 and changes at 0x1004 and 0x1010, address 0x1008 takes the first change alone.
		ParseCFIRuleSet(it->second, rules.get());
	}
	return rules.release();
}

} // namespace dumpkit
