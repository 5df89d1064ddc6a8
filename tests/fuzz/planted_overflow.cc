// A scratch target with a signed overflow planted in it, built with the fuzz
// targets' flags: scripts/fuzz-selfcheck runs it to show that undefined
// behaviour halts a libFuzzer binary (whatever UBSAN_OPTIONS says) and that
// the input is saved. It is not a fuzz target of the tree.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	int32_t v;
	memcpy(&v, data, sizeof v);
	// Overflows for most four bytes: any value outside -32768..32767.
	volatile int32_t scaled = v * 65536;
	(void)scaled;
	return 0;
}
