// Text symbol files from outside: the loader is lenient but must never read
// or write outside the buffer, and lookups over what it loaded stay sound.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/symb.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/symbols/symbol_file_to_symb.h"
#include "fuzz_quiet.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/symbols/cfi_frame_info.h"
#include "processor/symbols/windows_frame_info.h"
#include "symbols/symbol_fuzz_seeds.h"
#include "symbols/text_symbol_emitter.h"
#include <cstdlib>

using namespace dumpkit;

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const std::string text =
	    dumpkit_test::EmitTextSymbols(dumpkit_test::FuzzSeedModule());
	add(reinterpret_cast<const uint8_t *>(text.data()), text.size(), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	SetLogSeverityEnabled(LogStream::SEVERITY_INFO, false);
	SetLogSeverityEnabled(LogStream::SEVERITY_ERROR, false);
	std::unique_ptr<char[]> buffer(new char[size ? size : 1]);
	if (size)
		memcpy(buffer.get(), data, size);
	// Whatever text comes in, the SYMB file made from it must pass validation.
	std::string symb;
	if (ConvertTextSymbolsToSymb(
	        std::string_view(reinterpret_cast<const char *>(data), size), 3,
	        &symb) &&
	    !symb_validate(
	        reinterpret_cast<uint64_t>(symb.data()), symb.size()))
		abort();
	BasicSourceLineResolver resolver;
	BasicCodeModule module(
	    0x10000, 0x100000, "fuzz.so", "", "fuzz.pdb", "FUZZ", "");
	resolver.LoadModuleUsingMemoryBuffer(&module, buffer.get(), size);
	buffer.reset(); // text modules keep nothing of the buffer
	for (uint64_t relative : dumpkit_test::FuzzProbeAddresses()) {
		StackFrame frame;
		frame.module = &module;
		frame.instruction = module.base_address() + relative;
		resolver.FillSourceLineInfo(&frame);
		delete resolver.FindWindowsFrameInfo(&frame);
		delete resolver.FindCFIFrameInfo(&frame);
	}
	return 0;
}
