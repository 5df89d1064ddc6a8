// Fuzz target: the STABS reader converted into a module. Input: one flags
// byte (bit 0 8-byte values, bit 1 big-endian), a little-endian u32 length
// of the entries, the entries, then the string section.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/stabs_reader.h"
#include "common/stabs_to_module.h"
#include "dumpkit/byte_cursor.h"
#include "dumpkit/common/module.h"
#include "fuzz_samples.h"
#include "section.h"

using namespace dumpkit;

namespace {
struct QuietStabsToModule : StabsToModule {
	using StabsToModule::StabsToModule;
	void
	Warning(const char *, ...) override
	{}
};
} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ByteCursor c(data, size);
	uint8_t flags;
	uint32_t length;
	if (!c.ReadU8(&flags) || !c.ReadU32(&length))
		return 0;
	size_t n = length < c.remaining() ? length : c.remaining();
	const uint8_t *stab, *strings;
	c.ReadSpan(n, &stab);
	size_t strings_size = c.remaining();
	c.ReadSpan(strings_size, &strings);
	Module module("fuzz", "Linux", "x86_64", "ID");
	QuietStabsToModule handler(&module);
	StabsReader reader(stab, n, strings, strings_size, flags & 2,
	    (flags & 1) ? 8 : 4, true, &handler);
	if (reader.Process())
		handler.Finalize();
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	using synth::Section;
	const dumpkit_test::StabsSample sample = dumpkit_test::SampleStabs();
	synth::Section input;
	input.U8(0).U32(sample.entries.size()).Bytes(sample.entries);
	input.Bytes(
	    std::vector<uint8_t>(sample.strings.begin(), sample.strings.end()));
	add(input.udata(), input.size(), ctx);
}
