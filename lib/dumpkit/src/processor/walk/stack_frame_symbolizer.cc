/*
 * Fills a stack frame with its module, function and source line. The module comes from the loaded
 * list or else the unloaded one, and its symbols are fetched from the supplier and loaded into the
 * resolver when a frame first needs them. Failures other than an interruption are remembered, so
 * that later frames of the module return early. The stack walker calls this both for real frames
 * and for words it only weighs, so the early answers matter.
 */
#include "processor/walk/stack_frame_symbolizer.h"

#include <cstdlib>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/code_modules.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/symbols/source_line_resolver_interface.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/walk/symbol_supplier.h"
#include "processor/symbols/cfi_frame_info.h"
#include "processor/symbols/windows_frame_info.h"

namespace dumpkit {

StackFrameSymbolizer::SymbolizerResult
StackFrameSymbolizer::FillSourceLineInfo(const CodeModules *modules,
    const CodeModules *unloaded_modules, const SystemInfo *system_info,
    StackFrame *frame)
{
	DUMPKIT_CHECK(
	    frame, "StackFrameSymbolizer::FillSourceLineInfo requires |frame|");
	if (!frame->module) {
		// Such a frame should already carry its module, so without one no address lookup is tried.
		if (frame->trust == StackFrame::FRAME_TRUST_MODWALKED)
			return kError;
		const CodeModule *module = modules
		    ? modules->GetModuleForAddress(frame->instruction)
		    : nullptr;
		// Loaded modules come first: the unloaded list is asked only about an address that none of
		// them covers.
		if (!module && unloaded_modules)
			module = unloaded_modules->GetModuleForAddress(
			    frame->instruction);
		if (!module)
			return kError;
		// Set before the symbols are looked for, so the caller still learns the module when the
		// answer is kError.
		frame->module = module;
	}
	const CodeModule *module = frame->module;
	if (!resolver_)
		return kError;
	if (LacksSymbols(module))
		return kError;

	// Loaded by an earlier frame: the supplier is not asked again.
	if (resolver_->HasModule(module)) {
		resolver_->FillSourceLineInfo(frame);
		return resolver_->IsModuleCorrupt(module)
		    ? kWarningCorruptSymbols
		    : kNoError;
	}
	if (!supplier_)
		return kError;

	std::string symbol_file;
	char *symbol_data = nullptr;
	size_t symbol_data_size = 0;
	bool binary_format = false;
	SymbolSupplier::SymbolResult symbol_result =
	    supplier_->GetCStringSymbolData(module, system_info, &symbol_file,
	        &symbol_data, &symbol_data_size, binary_format);
	switch (symbol_result) {
	case SymbolSupplier::FOUND:
		break;
	case SymbolSupplier::NOT_FOUND:
		// A lasting answer, unlike an interruption, so the supplier is not asked for this module
		// again until Reset.
		RememberLacksSymbols(module);
		return kError;
	case SymbolSupplier::INTERRUPT:
		// Not remembered: the symbols may be had on a later try.
		interrupted_ = true;
		return kInterrupt;
	default:
		BPLOG(ERROR)
		    << "Unknown SymbolResult enum: " << int(symbol_result);
		return kError;
	}

	bool load_success = false;
	if (binary_format) {
		// The supplier keeps binary data mapped for the process; never freed here.
		load_success = resolver_->LoadModuleUsingMemoryBuffer(
		    module, symbol_data, symbol_data_size);
	} else if (symbol_data && symbol_data_size != 0) {
		load_success = resolver_->LoadModuleUsingMemoryBuffer(
		    module, symbol_data, symbol_data_size);
		// The text buffer is given back after a failed load too. A resolver that reads the buffer
		// in place answers false, and the supplier then keeps it.
		if (resolver_->ShouldDeleteMemoryBufferAfterLoadModule())
			supplier_->FreeSymbolData(module);
	}
	if (!load_success) {
		BPLOG(ERROR) << "Failed to load symbol file in resolver.";
		// Also reached when the text data was null or of size zero, since load_success then stays
		// false.
		RememberLacksSymbols(module);
		return kError;
	}
	resolver_->FillSourceLineInfo(frame);
	return resolver_->IsModuleCorrupt(module) ? kWarningCorruptSymbols
	                                          : kNoError;
}

// Asks by object first and by debug identifier second. A match by identifier alone means another
// module object with the same symbols, which is then noted so that its next lookup needs no
// string.
bool
StackFrameSymbolizer::LacksSymbols(const CodeModule *module)
{
	if (no_symbol_modules_.empty())
		return false;
	if (no_symbol_module_objects_.count(module))
		return true;
	if (!no_symbol_modules_.count(module->debug_identifier()))
		return false;
	no_symbol_module_objects_.insert(module);
	return true;
}

void
StackFrameSymbolizer::RememberLacksSymbols(const CodeModule *module)
{
	// The identifier serves other objects of the same module, the pointer serves this one. Since a
	// raw pointer is kept, Reset must run before these modules give way to others that may get the
	// same addresses.
	no_symbol_modules_.emplace(module->debug_identifier());
	no_symbol_module_objects_.insert(module);
}

WindowsFrameInfo *
StackFrameSymbolizer::FindWindowsFrameInfo(const StackFrame *frame)
{
	// Without a resolver there are no unwind rules, and the walker gets null as it does for an
	// uncovered address.
	return resolver_ ? resolver_->FindWindowsFrameInfo(frame) : nullptr;
}

CFIFrameInfo *
StackFrameSymbolizer::FindCFIFrameInfo(const StackFrame *frame)
{
	return resolver_ ? resolver_->FindCFIFrameInfo(frame) : nullptr;
}

} // namespace dumpkit
