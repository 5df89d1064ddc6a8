// SYMB files from outside: validation must refuse whatever a reader could not
// follow safely, and every lookup over an accepted file stays in bounds.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/symb.h"
#include "dumpkit/common/symb_writer.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "fuzz_quiet.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/symbols/cfi_frame_info.h"
#include "processor/symbols/windows_frame_info.h"
#include "symbols/symbol_fuzz_seeds.h"

using namespace dumpkit;

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	for (uint32_t version : {1u, 2u, 3u}) {
		std::string out;
		SymbWrite(dumpkit_test::FuzzSeedModule(), version, &out);
		add(reinterpret_cast<const uint8_t *>(out.data()), out.size(),
		    ctx);
	}
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	SetLogSeverityEnabled(LogStream::SEVERITY_INFO, false);
	SetLogSeverityEnabled(LogStream::SEVERITY_ERROR, false);
	// An exact-size copy, so that any read past the end is caught.
	std::unique_ptr<char[]> buffer(new char[size ? size : 1]);
	if (size)
		memcpy(buffer.get(), data, size);
	if (!symb_validate(reinterpret_cast<uint64_t>(buffer.get()), size))
		return 0;

	BasicSourceLineResolver resolver;
	BasicCodeModule module(
	    0x10000, 0x100000, "fuzz.so", "", "fuzz.pdb", "FUZZ", "");
	if (!resolver.LoadModuleUsingMemoryBuffer(&module, buffer.get(), size))
		return 0;
	for (uint64_t relative : dumpkit_test::FuzzProbeAddresses()) {
		StackFrame frame;
		frame.module = &module;
		frame.instruction = module.base_address() + relative;
		resolver.FillSourceLineInfo(&frame);
		delete resolver.FindWindowsFrameInfo(&frame);
		delete resolver.FindCFIFrameInfo(&frame);
	}
	// Relocation writes: it runs on a private copy.
	std::vector<char> copy(buffer.get(), buffer.get() + size);
	std::string debug_file;
	uint64_t base = 0, extent = 0;
	symb_default_map(copy.data(), copy.size(), debug_file, base, extent);
	return 0;
}
