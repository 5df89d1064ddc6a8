// Dumps from outside, as the scrubber sees them: the view is loaded over a
// writable copy and every reader and iterator runs, writing through what the
// raw iterators hand out as the scrubber would.
#include <cstring>
#include <memory>

#include "libminidump/minidump_raw.h"
#include "raw_dump_bytes.h"

using namespace minidump_test;

// Feeds the raw dump view with arbitrary bytes, starting from one well-formed seed that has a
// stream for each group of readers. An input is copied, loaded and, if accepted, passed through
// the plain readers first and then through the raw iterators, whose ranges are overwritten with
// zeros. All stages share the one buffer, so a later reader may meet bytes that an earlier one has
// cleared.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// The directory is sized for 8 streams, matching the eight AddStream calls below.
	RawDump d(8);
	d.AddStream(7, SystemInfo(9, 2));
	d.AddStream(6, Exception(0xC0000005, 1));
	// Header 32, directory 96, system information 56, exception 168 and a one-thread list of 52
	// bytes add up to 404, where the context is appended. Adding or reordering streams before it
	// breaks this sum.
	const uint32_t ctx_rva = 32 + 8 * 12 + 56 + 168 + 52;
	d.AddStream(3, ThreadList({{1, 0x7000, 1232, ctx_rva}}));
	d.Append(Bytes().zeros(1232));
	// The memory range borrows the first 16 bytes of the context as its data.
	d.AddStream(5, MemoryList({{0x7000, 16, ctx_rva}}));
	Bytes modules;
	// One entry of 20 + 4 + 84 = 108 bytes. Its name offset is 128, the start of the first stream,
	// so the name is read from the system information bytes.
	modules.u32(1).zeros(20).u32(32 + 8 * 12).zeros(84);
	d.AddStream(4, modules);
	d.AddStream(0x47670004,
	    Bytes().str("FDSize:\t64\nSigPnd:\t010\nThreads:\t2\n"));
	Bytes environ;
	environ.str("A=1").u8(0).str("B=2").u8(0);
	d.AddStream(0x47670007, environ);
	// The last line has no newline, which exercises the end-of-stream case.
	d.AddStream(0x47670009,
	    Bytes().str("00400000-00401000 r-xp 0 0:0 0 /app\nlast"));
	const std::vector<uint8_t> bytes = d.Finish();
	add(bytes.data(), bytes.size(), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The input is const and the iterators below write, so they need a private copy. An empty
	// input still gets one byte of storage but skips memcpy, whose source may be null.
	std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
	if (size)
		memcpy(copy.get(), data, size);
	minidump_t dump;
	minidump_error_t error;
	if (!minidump_load(
	        nullptr, copy.get(), &dump, size, FROM_MEMORY, &error))
		return 0;

	MINIDUMP_SYSTEM_INFO info;
	MINIDUMP_EXCEPTION exception;
	minidump_systeminfo_stat(&dump, &info);
	minidump_exception_stat(&dump, &exception);
	minidump_exception_classifier(&dump);
	int bits;
	minidump_process_bitness(&dump, &bits);

	minidump_thread_iterator threads;
	minidump_thread_iterator_init(&threads, &dump);
	MINIDUMP_THREAD thread;
	// The counts come from the input, so a cap of 64 bounds the work per run.
	for (int i = 0; i < 64 &&
	     minidump_thread_iterator_next(&threads, &thread) ==
	         MINIDUMP_ITER_OK;
	     i++) {
		minidump_thread_context64(&dump, &thread);
		uint8_t word[8];
		minidump_read(&dump, thread.Teb, word, sizeof word);
		minidump_read(
		    &dump, thread.Stack.StartOfMemoryRange, word, sizeof word);
	}
	uint8_t *p;
	size_t n;
	uint32_t len;
	minidump_module_iterator modules;
	if (minidump_raw_module_path_iterator_init(&modules, &dump)) {
		for (int i = 0; i < 64 &&
		     minidump_raw_module_path_iterator_next(
		         &modules, &p, &len) == MINIDUMP_ITER_OK;
		     i++)
			memset(p, 0, len);
	}
	minidump_raw_memory_iterator memory;
	if (minidump_raw_memory_data_iterator_init(&memory, &dump)) {
		for (int i = 0; i < 64 &&
		     minidump_raw_memory_data_iterator_next(&memory, &p, &n) ==
		         MINIDUMP_ITER_OK;
		     i++)
			if (p)
				memset(p, 0, n);
	}
	minidump_raw_register_iterator registers;
	if (minidump_raw_register_iterator_init(&registers, &dump)) {
		for (int i = 0; i < 64 &&
		     minidump_raw_register_iterator_next(&registers, &p, &n) ==
		         MINIDUMP_ITER_OK;
		     i++)
			memset(p, 0, n);
	}
	for (int type = LINUX_CPUINFO; type <= LINUX_CMDLINE; type++) {
		minidump_procfile_iterator proc;
		char *line;
		// The plain iterator must run before the raw one, which clears the lines it returns.
		if (minidump_procfile_iterator_init(
		        &proc, &dump, linux_procfile_types_t(type)))
			while (minidump_procfile_iterator_next(&proc, &line) ==
			    MINIDUMP_ITER_OK) {
			}
		if (minidump_raw_procfile_iterator_init(
		        &proc, &dump, linux_procfile_types_t(type)))
			while (minidump_raw_procfile_iterator_next(
			           &proc, &line, &n) == MINIDUMP_ITER_OK)
				memset(line, 0, n);
	}
	minidump_lx_status lxs;
	minidump_raw_lx_status(&dump, &lxs, &error);
	// The region can be reported with a null pointer, so p is tested before writing.
	if (minidump_raw_environ_region(&dump, &p, &n, &error) && p)
		memset(p, 0, n);
	minidump_unload(&dump);
	return 0;
}
