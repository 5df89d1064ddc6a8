// The amd64 walker over a stack a real compiler laid out: this test captures
// its own registers and stack inside three nested calls, writes them into a
// minidump, and walks it back with symbols taken from its own symbol table.
#include <gtest/gtest.h>

#if defined(__x86_64__) && defined(__linux__)

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>

#include <cstdio>
#include <string>

#include "dumpkit/processor/minidump/byte_stream.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/walk/minidump_processor.h"
#include "dumpkit/processor/walk/process_state.h"
#include "log_capture.h"
#include "minidump_builder.h"
#include "walk_test_support.h"

namespace {

// The stack bytes start at `rsp`, so `stack[i]` is the byte that was at address `rsp + i`.
// `dumpkit_selfwalk_c` fills this while its callers' frames are live; the test reads it after they
// have returned.
struct Snapshot {
	uint64_t rip = 0, rsp = 0, rbp = 0;
	std::string stack;
};

Snapshot g_snapshot;
constexpr size_t kStackBytes = 16 * 1024;

// Reads the callers' frames byte by byte, redzones included, so the address
// sanitizer must not look.
__attribute__((noinline, no_sanitize_address)) void
CopyStack(uint64_t from, std::string *out)
{
	// Never past the top of this thread's stack.
	size_t bytes = kStackBytes;
	pthread_attr_t attr;
	if (pthread_getattr_np(pthread_self(), &attr) == 0) {
		void *low = nullptr;
		size_t size = 0;
		if (pthread_attr_getstack(&attr, &low, &size) == 0) {
			// `low` is the lowest address of the stack, so the end is `low + size`. With 5000
			// bytes left above `from`, 5000 are copied instead of 16384.
			uint64_t top = reinterpret_cast<uint64_t>(low) + size;
			if (top > from && top - from < bytes)
				bytes = top - from;
		}
		pthread_attr_destroy(&attr);
	}
	out->resize(bytes);
	// Volatile keeps these as single byte reads; a `memcpy` made from the loop could be
	// intercepted by the sanitizer despite the attribute.
	const volatile char *p = reinterpret_cast<const volatile char *>(from);
	for (size_t i = 0; i < bytes; ++i)
		(*out)[i] = p[i];
}

} // namespace

extern "C" {
__attribute__((noinline, visibility("default"))) int
dumpkit_selfwalk_c(int x)
{
	uint64_t rip, rsp, rbp;
	// The `lea` yields the address of the instruction after it, which lies inside this function,
	// so frame 0 resolves to it. `rsp` is read before `CopyStack` is called, so the copy begins at
	// this function's own frame and runs up through its callers.
	asm volatile("lea 0(%%rip), %0\n\tmov %%rsp, %1\n\tmov %%rbp, %2"
	             : "=r"(rip), "=r"(rsp), "=r"(rbp));
	g_snapshot.rip = rip;
	g_snapshot.rsp = rsp;
	g_snapshot.rbp = rbp;
	CopyStack(rsp, &g_snapshot.stack);
	return x + 1;
}
__attribute__((noinline, visibility("default"))) int
dumpkit_selfwalk_b(int x)
{
	// Work left after the call rules out a tail call, which would drop this frame from the chain.
	volatile int r = dumpkit_selfwalk_c(x * 2);
	return r + 1;
}
__attribute__((noinline, visibility("default"))) int
dumpkit_selfwalk_a(int x)
{
	volatile int r = dumpkit_selfwalk_b(x + 3);
	return r + 1;
}
}

namespace dumpkit_test {
namespace {

struct ModuleRange {
	uint64_t base = 0, size = 0;
};

int
FindModule(struct dl_phdr_info *info, size_t, void *data)
{
	auto *range = static_cast<ModuleRange *>(data);
	// Returning 0 goes on to the next module, 1 ends the iteration. If none matches, `size` stays
	// 0 and the test stops on it.
	if (info->dlpi_addr != range->base)
		return 0;
	// The module's extent is the highest segment end relative to its base: segments at 0 of 0x1000
	// bytes and at 0x3000 of 0x800 give 0x3800.
	uint64_t end = 0;
	for (int i = 0; i < info->dlpi_phnum; ++i) {
		const ElfW(Phdr) &ph = info->dlpi_phdr[i];
		if (ph.p_type == PT_LOAD && ph.p_vaddr + ph.p_memsz > end)
			end = ph.p_vaddr + ph.p_memsz;
	}
	range->size = end;
	return 1;
}

// A FUNC line for a function of this program, from its dynamic symbol table.
std::string
FuncLine(void *function, uint64_t module_base)
{
	Dl_info info;
	ElfW(Sym) *symbol = nullptr;
	// Plain `dladdr` gives no size; the symbol entry does, through `st_size`.
	if (!dladdr1(function, &info, reinterpret_cast<void **>(&symbol),
	        RTLD_DL_SYMENT) ||
	    !symbol)
		return "";
	char line[256];
	// Addresses are hex offsets from the module base: a 0x40-byte function at base + 0x1230 gives
	// "FUNC 1230 40 0 name".
	std::snprintf(line, sizeof(line), "FUNC %llx %llx 0 %s\n",
	    static_cast<unsigned long long>(
	        reinterpret_cast<uint64_t>(info.dli_saddr) - module_base),
	    static_cast<unsigned long long>(symbol->st_size), info.dli_sname);
	return line;
}

TEST(SelfWalk, AMD64WalkerReturnsTheRealCallChain)
{
	// 1 becomes 4 in a and 8 in b; c returns 9, b 10 and a 11. The call also fills `g_snapshot`,
	// so it must come first.
	ASSERT_EQ(dumpkit_selfwalk_a(1), 11);
	Dl_info info;
	ASSERT_TRUE(
	    dladdr(reinterpret_cast<void *>(&dumpkit_selfwalk_c), &info));
	ModuleRange range;
	range.base = reinterpret_cast<uint64_t>(info.dli_fbase);
	dl_iterate_phdr(FindModule, &range);
	ASSERT_NE(range.size, 0u);

	std::string symbols = "MODULE Linux x86_64 0 selfwalk\n";
	for (void *f : {reinterpret_cast<void *>(&dumpkit_selfwalk_a),
	         reinterpret_cast<void *>(&dumpkit_selfwalk_b),
	         reinterpret_cast<void *>(&dumpkit_selfwalk_c)}) {
		std::string line = FuncLine(f, range.base);
		ASSERT_FALSE(line.empty())
		    << "the test binary must export its symbols";
		symbols += line;
	}

	synth::Dump dump;
	dump.SystemInfo(9, 0x8201);
	dump.Module({.base = range.base,
	    .size = uint32_t(range.size),
	    .name = "selfwalk",
	    .cv = synth::ElfCV{{0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8,
	        9, 10, 11, 12}}});
	// The stack keeps its original address, because the saved frame pointers in the bytes are
	// absolute.
	synth::Stack stack(synth::kLittle, g_snapshot.rsp);
	stack.Bytes(g_snapshot.stack);
	synth::AMD64Ctx context;
	context.rip = g_snapshot.rip;
	context.rsp() = g_snapshot.rsp;
	context.rbp() = g_snapshot.rbp;
	dump.Thread(1, context, &stack);
	std::string bytes = dump.Bytes();

	LogCapture log;
	dumpkit::ByteStream input(bytes.data(), bytes.size());
	dumpkit::Minidump minidump(input);
	ASSERT_TRUE(minidump.Read());
	TestSupplier supplier;
	// The symbols hold only MODULE and FUNC lines, no unwind records, so callers must be found
	// through `rbp`, and this code needs frame pointers.
	supplier.Set("selfwalk", symbols);
	dumpkit::BasicSourceLineResolver resolver;
	dumpkit::MinidumpProcessor processor(&supplier, &resolver);
	dumpkit::ProcessState state;
	ASSERT_EQ(
	    processor.Process(&minidump, &state, false), dumpkit::PROCESS_OK);
	ASSERT_EQ(state.threads()->size(), 1u);
	const auto &frames = *state.threads()->at(0)->frames();
	// The frames of the test's own callers may follow, so only a minimum is fixed.
	ASSERT_GE(frames.size(), 3u) << log.error();
	EXPECT_EQ(frames[0]->function_name, "dumpkit_selfwalk_c");
	EXPECT_EQ(frames[0]->trust, dumpkit::StackFrame::FRAME_TRUST_CONTEXT);
	EXPECT_EQ(frames[1]->function_name, "dumpkit_selfwalk_b");
	EXPECT_EQ(frames[1]->trust, dumpkit::StackFrame::FRAME_TRUST_FP);
	EXPECT_EQ(frames[2]->function_name, "dumpkit_selfwalk_a");
	EXPECT_EQ(frames[2]->trust, dumpkit::StackFrame::FRAME_TRUST_FP);
	EXPECT_EQ(frames[1]->module->debug_file(), "selfwalk");
}

} // namespace
} // namespace dumpkit_test

#endif // x86-64 Linux
