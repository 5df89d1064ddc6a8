// The raw view over dumps written by the shared test-side minidump builder:
// what the scrubber and the dump model read must match what was written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libminidump/minidump_raw.h"
#include "minidump_builder.h"

namespace {

// Builds dumps with the shared synthetic builder and reads them back through the raw view, in both
// byte orders for Linux and over several processor modes for Windows. LinuxDump supplies one dump
// with known threads, stack, modules, exception and map text, and Loaded opens the view over bytes
// that it owns. The first test walks the readers and iterators over that dump, the second checks
// byte swapping, and the third builds its own dumps to test bitness and access violation names.
constexpr uint16_t kArchX86 = 0, kArchAmd64 = 9;
constexpr uint32_t kWindows = 2, kLinux = 0x8201;

// The view points into bytes, so the two must live together and the object must not be copied. The
// view is filled only by a successful load, which is why the destructor looks at ok first.
struct Loaded {
	explicit Loaded(synth::Dump &dump) : bytes(dump.Bytes())
	{
		ok = minidump_load(nullptr, bytes.data(), &view, bytes.size(),
		    FROM_MEMORY, &error);
	}
	~Loaded()
	{
		if (ok)
			minidump_unload(&view);
	}
	std::string bytes;
	minidump_t view;
	minidump_error_t error{};
	bool ok = false;
};

synth::Dump
LinuxDump(synth::Endian endian)
{
	synth::Dump dump(endian);
	synth::Stack stack(endian, 0x7fff0000);
	stack.Word(64, 0x1111).Word(64, 0x2222);
	synth::AMD64Ctx ctx;
	ctx.rip = 0x401000;
	ctx.rsp() = stack.start();
	ctx.cs = 0x33;
	// The second thread differs in its code segment: 0x33 is 64-bit code and 0x23 is 32-bit. A
	// bitness of 64 therefore has to come from thread 7, which is both the first and the crashing
	// one.
	synth::AMD64Ctx second = ctx;
	second.cs = 0x23;
	dump.SystemInfo(kArchAmd64, kLinux)
	    .Thread(7, ctx, &stack, 0x7ffe0000)
	    .Thread(8, second)
	    .Memory(stack)
	    .Module({.base = 0x400000, .size = 0x1000, .name = "/bin/app"})
	    .Module({.base = 0x7f0000000000,
	        .size = 0x2000,
	        .name = "/lib/libc.so.6"})
	    .Exception(7, 11, 0, 0xdead)
	    .LinuxMaps("00400000-00401000 r-xp 00000000 08:01 1 /bin/app\n");
	return dump;
}

TEST(MinidumpRawOverBuilder, ReadsThreadsMemoryModulesAndContexts)
{
	synth::Dump dump = LinuxDump(synth::kLittle);
	Loaded d(dump);
	ASSERT_TRUE(d.ok) << d.error.message;
	EXPECT_FALSE(d.view.big_endian);

	minidump_thread_iterator threads;
	minidump_thread_iterator_init(&threads, &d.view);
	MINIDUMP_THREAD t;
	std::vector<uint32_t> ids;
	while (minidump_thread_iterator_next(&threads, &t) == MINIDUMP_ITER_OK)
		ids.push_back(t.ThreadId);
	EXPECT_EQ(ids, (std::vector<uint32_t>{7, 8}));

	uint64_t word = 0;
	// The stack starts at 0x7fff0000 with two 8-byte words, so this address holds the second,
	// 0x2222.
	ASSERT_TRUE(minidump_read(&d.view, 0x7fff0008, &word, sizeof word));
	EXPECT_EQ(word, 0x2222u);

	minidump_module_iterator modules;
	ASSERT_TRUE(minidump_raw_module_path_iterator_init(&modules, &d.view));
	uint8_t *path;
	uint32_t length;
	std::vector<std::string> names;
	while (minidump_raw_module_path_iterator_next(
	           &modules, &path, &length) == MINIDUMP_ITER_OK) {
		std::string ascii;
		// The path is UTF-16 and length counts bytes. Taking every second byte keeps the low half
		// of each unit, which is enough for ASCII names in a little-endian dump.
		for (uint32_t i = 0; i < length; i += 2)
			ascii += char(path[i]);
		names.push_back(ascii);
	}
	EXPECT_EQ(
	    names, (std::vector<std::string>{"/bin/app", "/lib/libc.so.6"}));

	minidump_raw_register_iterator registers;
	ASSERT_TRUE(minidump_raw_register_iterator_init(&registers, &d.view));
	uint8_t *context;
	size_t size;
	ASSERT_EQ(
	    minidump_raw_register_iterator_next(&registers, &context, &size),
	    MINIDUMP_ITER_OK);
	// 1232 bytes is the size of the amd64 context record.
	EXPECT_EQ(size, 1232u);
	// The iterator hands out a pointer into the loaded buffer, not a copy; its offset must equal
	// the one the builder recorded.
	EXPECT_EQ(context - reinterpret_cast<uint8_t *>(d.bytes.data()),
	    dump.layout().thread_context_rvas[0]);

	int bits = 0;
	ASSERT_TRUE(minidump_process_bitness(&d.view, &bits));
	EXPECT_EQ(bits, 64);
	// Exception code 11 is the Linux signal number of SIGSEGV.
	EXPECT_STREQ(minidump_exception_classifier(&d.view), "segv");

	minidump_procfile_iterator maps;
	ASSERT_TRUE(minidump_raw_procfile_iterator_init(
	    &maps, &d.view, LINUX_PROCMAPS));
	char *line;
	ASSERT_EQ(minidump_raw_procfile_iterator_next(&maps, &line, &size),
	    MINIDUMP_ITER_OK);
	// The line comes without its newline and is not terminated, so its length must be used.
	EXPECT_EQ(std::string(line, size),
	    "00400000-00401000 r-xp 00000000 08:01 1 /bin/app");
	EXPECT_EQ(minidump_raw_procfile_iterator_next(&maps, &line, &size),
	    MINIDUMP_ITER_DONE);
}

TEST(MinidumpRawOverBuilder, BigEndianThreadsReadBack)
{
	synth::Dump dump = LinuxDump(synth::kBig);
	Loaded d(dump);
	ASSERT_TRUE(d.ok) << d.error.message;
	EXPECT_TRUE(d.view.big_endian);
	minidump_thread_iterator threads;
	minidump_thread_iterator_init(&threads, &d.view);
	MINIDUMP_THREAD t;
	ASSERT_EQ(
	    minidump_thread_iterator_next(&threads, &t), MINIDUMP_ITER_OK);
	// The fields arrive in host order although the dump stores them big-endian.
	EXPECT_EQ(t.ThreadId, 7u);
	EXPECT_EQ(t.Teb, 0x7ffe0000u);
	EXPECT_EQ(t.ThreadContext.Rva, dump.layout().thread_context_rvas[0]);
}

TEST(MinidumpRawOverBuilder, WindowsBitnessAndAccessViolations)
{
	// The first parameter of an access violation is 0 for a read, 1 for a write and 8 for
	// execution. The second row is a 32-bit process on an amd64 system: the architecture alone
	// would say 64, and the code segment 0x23 decides for 32.
	struct Case {
		uint16_t arch, cs;
		uint64_t parameter;
		int bits;
		const char *text;
	} cases[] = {
	    {kArchX86, 0, 0, 32, "invalid-read"},
	    {kArchAmd64, 0x23, 1, 32, "invalid-write"},
	    {kArchAmd64, 0x33, 8, 64, "dep security"},
	};
	for (const auto &c : cases) {
		synth::Dump dump;
		synth::Context ctx;
		if (c.arch == kArchX86) {
			ctx = synth::X86Ctx{};
		} else {
			synth::AMD64Ctx amd64;
			amd64.cs = c.cs;
			ctx = amd64;
		}
		dump.SystemInfo(c.arch, kWindows)
		    .Thread(1, ctx)
		    .Exception(1, 0xC0000005, 0, 0, {c.parameter, 0});
		Loaded d(dump);
		ASSERT_TRUE(d.ok) << d.error.message;
		int bits = 0;
		ASSERT_TRUE(minidump_process_bitness(&d.view, &bits));
		EXPECT_EQ(bits, c.bits);
		EXPECT_STREQ(minidump_exception_classifier(&d.view), c.text);
	}
}

} // namespace
