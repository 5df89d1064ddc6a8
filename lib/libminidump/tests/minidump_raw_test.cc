// The raw minidump view over small hand-assembled dumps: loading and its
// messages, byte order, memory ranges up to the last byte, the scrubber's
// iterators, /proc files, the environment block and the exception classes.
#include "libminidump/minidump_raw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "raw_dump_bytes.h"

namespace {

using namespace minidump_test;

// Runs the raw minidump reader over small dumps and checks what it accepts, refuses and returns.
// Most dumps are laid out with RawDump, turned into bytes by Finish and handed to a View, whose
// Load indexes them in place and whose destructor unloads them. The reader hands back pointers
// into the View's own bytes, so that vector must not be resized once Load has run. Offsets are
// worked out by hand from the order of appends, so moving one append means redoing the sums after
// it. One test goes through a temporary file instead and calls load and unload itself.
struct View {
	explicit View(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
	bool
	Load()
	{
		return minidump_load(nullptr, bytes.data(), &dump, bytes.size(),
		    FROM_MEMORY, &error);
	}
	~View() { minidump_unload(&dump); }
	std::vector<uint8_t> bytes;
	minidump_t dump;
	minidump_error_t error{};
};

TEST(MinidumpLoad, RefusesBrokenHeadersAndDirectories)
{
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		const char *message;
	} cases[] = {
	    {"shorter than a header", std::vector<uint8_t>(31, 0),
	        "minidump_load: file may be truncated"},
	    {"foreign signature", std::vector<uint8_t>(64, 'x'),
	        "minidump_load: minidump signature is invalid"},
	    {"directory ends past the last byte",
	        [] {
		        // Two entries make 32 + 24 = 56 bytes; dropping one leaves a full header but a
		        // directory that ends one byte outside the dump.
		        std::vector<uint8_t> b = RawDump(2).Finish();
		        b.pop_back();
		        return b;
	        }(),
	        "minidump_load: file may be truncated"},
	};
	for (auto &c : cases) {
		View v(c.bytes);
		EXPECT_FALSE(v.Load()) << c.name;
		EXPECT_STREQ(v.error.message, c.message) << c.name;
		EXPECT_EQ(v.error.error, 0u);
	}
	RawDump past_end(1);
	past_end.Append(Bytes().zeros(16));
	// The start at 40 lies inside the 60-byte dump, so the refusal comes from the length: the
	// stream would end at 0xffffff28.
	past_end.Stream(3, 40, 0xffffff00); // wraps in 32 bits: caught in 64
	View v(past_end.Finish());
	EXPECT_FALSE(v.Load());
	EXPECT_STREQ(
	    v.error.message, "minidump_load: failed to iterate streams");
	View header_only(RawDump(0).Finish());
	// The dump has no streams, so it is the 32-byte header and this one byte. It is added before
	// Load because Load passes on the vector's data pointer and size.
	header_only.bytes.push_back(0);
	EXPECT_TRUE(header_only.Load());
	// A directory ending exactly at the last byte is whole.
	View dir_at_end(RawDump(2).Finish());
	EXPECT_TRUE(dir_at_end.Load()) << dir_at_end.error.message;
}

TEST(MinidumpLoad, IndexesStreamsAndMakesAnIdentifier)
{
	// The directory size is fixed here and has to match the streams added below: three through
	// AddStream and one through Stream fill the four entries.
	RawDump d(4);
	d.AddStream(7, SystemInfo(9, 0x8201));
	const std::string maps = "00400000-00401000 r-xp 0 08:01 1 /bin/app\n";
	d.AddStream(0x47670009, Bytes().str(maps));
	// The first word gives the record's own size, 4 + 20 = 24 bytes.
	d.AddStream(15, Bytes().u32(24).zeros(20));
	d.Stream(6, 0xffffff00, 10); // starts past the end: recorded as absent
	View v(d.Finish());
	ASSERT_TRUE(v.Load()) << v.error.message;
	EXPECT_NE(v.dump.system_info, nullptr);
	EXPECT_NE(v.dump.miscinfo, nullptr);
	EXPECT_EQ(v.dump.exception_stream, nullptr);
	EXPECT_EQ(v.dump.dumpkit.Linux.proc_maps_size, maps.size());
	EXPECT_EQ(v.dump.flags & MiniDumpDumpKitFile, MiniDumpDumpKitFile);
	// The header in use is the copy held inside the dump structure, not the one in the caller's
	// bytes.
	EXPECT_EQ(v.dump.hdr, &v.dump.header);
	// Without an exception stream the classifier returns null; the text "exception" is kept for a
	// stream that is present but cannot be named.
	EXPECT_EQ(minidump_exception_classifier(&v.dump), nullptr);
	// Two loads of the same time stamp share the drawn half of the identifier.
	View again(d.Finish());
	ASSERT_TRUE(again.Load());
	EXPECT_EQ(memcmp(v.dump.uuid + 8, again.dump.uuid + 8, 8), 0);
}

TEST(MinidumpLoad, BigEndianHeaderAndThreadsAreSwapped)
{
	RawDump d(1);
	Bytes threads;
	// Finish swaps the header and directory but not stream contents, so each nonzero field is
	// swapped here; zeros read the same in both orders. After the count comes one record of 4 + 12
	// + 8 + 16 + 4 + 4 = 48 bytes.
	threads.u32(__builtin_bswap32(1))
	    .u32(__builtin_bswap32(77))
	    .zeros(12)
	    .u64(__builtin_bswap64(0x7ffe0000))
	    .zeros(16)
	    .u32(__builtin_bswap32(1232))
	    .u32(__builtin_bswap32(64));
	d.AddStream(3, threads);
	View v(d.Finish(/*big_endian=*/true, 0x11223344));
	ASSERT_TRUE(v.Load()) << v.error.message;
	EXPECT_TRUE(v.dump.big_endian);
	EXPECT_EQ(v.dump.header.NumberOfStreams, 1u);
	EXPECT_EQ(v.dump.header.TimeDateStamp, 0x11223344u);
	minidump_thread_iterator it;
	minidump_thread_iterator_init(&it, &v.dump);
	MINIDUMP_THREAD t;
	ASSERT_EQ(minidump_thread_iterator_next(&it, &t), MINIDUMP_ITER_OK);
	EXPECT_EQ(t.ThreadId, 77u);
	EXPECT_EQ(t.Teb, 0x7ffe0000u);
	EXPECT_EQ(t.ThreadContext.DataSize, 1232u);
	EXPECT_EQ(minidump_thread_iterator_next(&it, &t), MINIDUMP_ITER_DONE);
	// A finished iterator stays finished, so a further call is harmless and gives the same answer.
	EXPECT_EQ(minidump_thread_iterator_next(&it, &t), MINIDUMP_ITER_DONE);
}

// Memory: a range whose bytes end exactly at the end of the dump resolves,
// so that the scrubber reaches it; one byte further does not.
TEST(MinidumpMemory, RangesResolveUpToTheLastByte)
{
	RawDump d(2);
	// With two directory entries the list starts at 56. Its count and three 16-byte records put
	// the first data at 108 and the last at 116, so the dump ends at 124. The third range asks for
	// 9 bytes from 116 and needs byte 124, which does not exist.
	const uint32_t list_rva = 32 + 24;
	const uint32_t first_rva = list_rva + 4 + 3 * 16;
	const uint32_t last_rva = first_rva + 8;
	d.AddStream(5,
	    MemoryList({{0x1000, 8, first_rva}, {0x2000, 8, last_rva},
	        {0x3000, 9, last_rva}}));
	d.Stream(0xffff, 0, 0); // a stream type nobody reads
	d.Append(Bytes().u64(0x1122334455667788));
	d.Append(Bytes().u64(0x99aabbccddeeff00));
	View v(d.Finish());
	ASSERT_TRUE(v.Load()) << v.error.message;
	ASSERT_EQ(v.bytes.size(), last_rva + 8u);

	size_t left = 0;
	// The last byte of the range is the top byte of the little-endian value, 0x99, and one byte is
	// left from there.
	uint8_t *p = minidump_virtual_to_memory(&v.dump, 0x2007, &left);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(*p, 0x99);
	EXPECT_EQ(left, 1u);
	// The range is refused as a whole although its first 8 bytes are in the dump, and the count is
	// reset to 0.
	EXPECT_EQ(minidump_virtual_to_memory(&v.dump, 0x3000, &left), nullptr);
	EXPECT_EQ(left, 0u);
	EXPECT_EQ(minidump_virtual_to_memory(&v.dump, 0x2008, &left), nullptr);
	uint32_t word;
	// The bytes at 0x1000 are 88 77 66 55 44 33 22 11, so the four from 0x1004 read as 0x11223344.
	EXPECT_TRUE(minidump_read(&v.dump, 0x1004, &word, 4));
	EXPECT_EQ(word, 0x11223344u);
	// Just three bytes of the range remain here. The next byte in the dump belongs to address
	// 0x2000 and must not be used to complete the read.
	EXPECT_FALSE(minidump_read(&v.dump, 0x1005, &word, 4));

	minidump_raw_memory_iterator it;
	ASSERT_TRUE(minidump_raw_memory_data_iterator_init(&it, &v.dump));
	uint8_t *data;
	size_t size;
	std::vector<bool> resolved;
	// A range that does not resolve still counts as a step: the iterator returns OK with null
	// data, so callers have to test the pointer and not just the result.
	while (minidump_raw_memory_data_iterator_next(&it, &data, &size) ==
	    MINIDUMP_ITER_OK)
		resolved.push_back(data != nullptr);
	EXPECT_EQ(resolved, (std::vector<bool>{true, true, false}));
}

TEST(MinidumpMemory, Memory64RangesFollowEachOther)
{
	RawDump d(1);
	const uint32_t base_rva = 32 + 12 + 16 + 3 * 16;
	Bytes list;
	// This list holds one file offset for all ranges, and each range's data starts where the
	// previous one ended: 108 for 0x5000, 112 for 0x6000, 116 for 0x7000. Adding the last size,
	// 2^64 - 1, to 116 wraps to 115, which would look as if it were inside the 116-byte dump.
	list.u64(3)
	    .u64(base_rva)
	    .u64(0x5000)
	    .u64(4)
	    .u64(0x6000)
	    .u64(4)
	    .u64(0x7000)
	    .u64(~0ull);
	d.AddStream(9, list);
	d.Append(Bytes().u32(0xaaaaaaaa).u32(0xbbbbbbbb));
	View v(d.Finish());
	ASSERT_TRUE(v.Load()) << v.error.message;
	uint32_t word = 0;
	EXPECT_TRUE(minidump_read(&v.dump, 0x6000, &word, 4));
	EXPECT_EQ(word, 0xbbbbbbbbu);
	EXPECT_FALSE(
	    minidump_read(&v.dump, 0x7000, &word, 4)); // runs past the end
}

TEST(MinidumpRawIterators, RefuseViewsOfFiles)
{
	RawDump d(1);
	d.AddStream(0x47670004, Bytes().str("Threads: 4\n"));
	std::vector<uint8_t> bytes = d.Finish();
	// mkstemp writes the chosen name over the X characters, so this has to be a writable array and
	// not a pointer to a literal.
	char path[] = "/tmp/minidump_rawXXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
	close(fd);
	minidump_t dump;
	minidump_error_t error{};
	ASSERT_TRUE(minidump_load(path, nullptr, &dump, 0, FROM_FILE, &error))
	    << error.message;
	// The loaded dump stays usable without its name, so removing it now leaves nothing behind even
	// if a later check fails.
	unlink(path);
	EXPECT_EQ(dump.dump_size, bytes.size());
	minidump_raw_register_iterator regs;
	minidump_module_iterator modules;
	minidump_raw_memory_iterator memory;
	minidump_procfile_iterator proc;
	// The raw iterators give out pointers into a dump held in memory, so each init refuses one
	// loaded from a file.
	EXPECT_FALSE(minidump_raw_register_iterator_init(&regs, &dump));
	EXPECT_FALSE(minidump_raw_module_path_iterator_init(&modules, &dump));
	EXPECT_FALSE(minidump_raw_memory_data_iterator_init(&memory, &dump));
	EXPECT_FALSE(minidump_raw_procfile_iterator_init(
	    &proc, &dump, LINUX_PROCSTATUS));
	// The plain iterator accepts the same dump and stream that the raw one has just refused.
	EXPECT_TRUE(
	    minidump_procfile_iterator_init(&proc, &dump, LINUX_PROCSTATUS));
	minidump_lx_status lxs;
	EXPECT_FALSE(minidump_raw_lx_status(&dump, &lxs, &error));
	EXPECT_STREQ(error.message, "minidump is not mapped");
	uint8_t *env;
	size_t len;
	EXPECT_FALSE(minidump_raw_environ_region(&dump, &env, &len, &error));
	// No View owns this dump, so it is unloaded by hand before the structure is reused for the
	// failing load below.
	EXPECT_TRUE(minidump_unload(&dump));

	EXPECT_FALSE(minidump_load(
	    "/nonexistent/dump", nullptr, &dump, 0, FROM_FILE, &error));
	EXPECT_STREQ(error.message, "minidump_load: failed to mmap file");
}

TEST(MinidumpRawIterators, ModulePathsAndRegisterContexts)
{
	RawDump d(2);
	const uint32_t name_rva = 32 + 24;
	// A name is its length in bytes followed by UTF-16 units: 6 for three characters, 10 bytes in
	// all.
	d.Append(Bytes().u32(6).u16('a').u16('p').u16('p'));
	Bytes modules;
	// Each module record takes 20 + 4 + 84 = 108 bytes with the name's offset at byte 20. The
	// second offset lies far past the end, so the first path resolves and the second fails.
	modules.u32(2)
	    .zeros(20)
	    .u32(name_rva)
	    .zeros(84)
	    .zeros(20)
	    .u32(0xfffffff0)
	    .zeros(84);
	d.AddStream(4, modules);
	// The name, two modules and two threads end at 56 + 10 + 220 + 100 = 386. The 16 context bytes
	// there close the dump at 402, so the first thread's context just fits and the second, one
	// byte longer, does not.
	const uint32_t ctx_rva = name_rva + 10 + 4 + 216 + 4 + 96;
	d.AddStream(3, ThreadList({{1, 0, 16, ctx_rva}, {2, 0, 17, ctx_rva}}));
	d.Append(Bytes().zeros(16));
	View v(d.Finish());
	ASSERT_TRUE(v.Load()) << v.error.message;

	minidump_module_iterator mi;
	ASSERT_TRUE(minidump_raw_module_path_iterator_init(&mi, &v.dump));
	uint8_t *path;
	uint32_t length;
	ASSERT_EQ(minidump_raw_module_path_iterator_next(&mi, &path, &length),
	    MINIDUMP_ITER_OK);
	EXPECT_EQ(length, 6u);
	EXPECT_EQ(path[0], 'a');
	EXPECT_EQ(minidump_raw_module_path_iterator_next(&mi, &path, &length),
	    MINIDUMP_ITER_ERROR);
	// Bytes rewritten between calls cannot widen the list past the dump.
	const uint32_t huge = 0xffff;
	// This overwrites the module count, which follows the 10-byte name, while the iterator is in
	// use. The change reaches the reader because it works on these same bytes.
	memcpy(v.bytes.data() + name_rva + 10, &huge, 4);
	EXPECT_EQ(minidump_raw_module_path_iterator_next(&mi, &path, &length),
	    MINIDUMP_ITER_ERROR);
	// One path was delivered, and the failed calls did not move the position past the bad entry.
	EXPECT_EQ(mi.index, 1u);

	minidump_raw_register_iterator ri;
	ASSERT_TRUE(minidump_raw_register_iterator_init(&ri, &v.dump));
	uint8_t *data;
	size_t size;
	ASSERT_EQ(minidump_raw_register_iterator_next(&ri, &data, &size),
	    MINIDUMP_ITER_OK);
	EXPECT_EQ(
	    data, v.bytes.data() + ctx_rva); // ends at the dump's last byte
	EXPECT_EQ(size, 16u);
	EXPECT_EQ(minidump_raw_register_iterator_next(&ri, &data, &size),
	    MINIDUMP_ITER_ERROR);
}

TEST(MinidumpProcfiles, LinesAndEnvironmentEntries)
{
	RawDump d(3);
	d.AddStream(
	    0x47670009, Bytes().str("line one\nlast line without newline"));
	Bytes environ;
	environ.str("A=1").u8(0).str("B=22").u8(0);
	d.AddStream(0x47670007, environ);
	d.AddStream(
	    0x47670003, Bytes().str(std::string(5000, 'x') + "\nnext\n"));
	View v(d.Finish());
	ASSERT_TRUE(v.Load()) << v.error.message;

	minidump_procfile_iterator it;
	ASSERT_TRUE(
	    minidump_raw_procfile_iterator_init(&it, &v.dump, LINUX_PROCMAPS));
	char *cursor;
	size_t length;
	std::vector<std::string> lines;
	// The raw iterator returns a pointer and a length with the newline left out; text after the
	// last newline still counts as a line.
	while (minidump_raw_procfile_iterator_next(&it, &cursor, &length) ==
	    MINIDUMP_ITER_OK)
		lines.emplace_back(cursor, length);
	EXPECT_EQ(lines,
	    (std::vector<std::string>{
	        "line one", "last line without newline"}));

	ASSERT_TRUE(
	    minidump_raw_procfile_iterator_init(&it, &v.dump, LINUX_ENVIRON));
	lines.clear();
	while (minidump_raw_procfile_iterator_next(&it, &cursor, &length) ==
	    MINIDUMP_ITER_OK)
		lines.emplace_back(cursor, length);
	// Environment entries keep their terminating zero in the length, unlike lines. The explicit
	// sizes 4 and 5 make the expected strings hold that zero too.
	EXPECT_EQ(lines,
	    (std::vector<std::string>{
	        std::string("A=1", 4), std::string("B=22", 5)}));

	ASSERT_TRUE(
	    minidump_procfile_iterator_init(&it, &v.dump, LINUX_CPUINFO));
	ASSERT_EQ(
	    minidump_procfile_iterator_next(&it, &cursor), MINIDUMP_ITER_OK);
	// The plain iterator returns a terminated string of at most 4095 characters. The other 905 of
	// the 5000 are dropped, not returned as a line of their own, so the next call gives "next".
	EXPECT_EQ(strlen(cursor), 4095u);
	ASSERT_EQ(
	    minidump_procfile_iterator_next(&it, &cursor), MINIDUMP_ITER_OK);
	EXPECT_STREQ(cursor, "next");
	EXPECT_EQ(
	    minidump_procfile_iterator_next(&it, &cursor), MINIDUMP_ITER_DONE);
	EXPECT_FALSE(minidump_procfile_iterator_init(
	    &it, &v.dump, linux_procfile_types_t(9)));
	// This dump has no such stream, yet init succeeds and the first call reports the end.
	ASSERT_TRUE(
	    minidump_procfile_iterator_init(&it, &v.dump, LINUX_CMDLINE));
	EXPECT_EQ(
	    minidump_procfile_iterator_next(&it, &cursor), MINIDUMP_ITER_DONE);

	uint8_t *env;
	size_t env_len;
	ASSERT_TRUE(
	    minidump_raw_environ_region(&v.dump, &env, &env_len, &v.error));
	// Both entries count with their zeros, 4 + 5 = 9.
	EXPECT_EQ(env_len, 9u);
}

TEST(MinidumpLinuxStatus, ReadsKnownKeysInTheirBases)
{
	RawDump d(1);
	d.AddStream(0x47670004,
	    Bytes().str(
	        "Name:\tapp\nFDSize:\t256\nVmPeak:\t  1024 kB\n"
	        "SigPnd:\t0000000000000010\nShdPnd:\t0x20\nThreads:\t7"));
	View v(d.Finish());
	ASSERT_TRUE(v.Load()) << v.error.message;
	minidump_lx_status lxs;
	ASSERT_TRUE(minidump_raw_lx_status(&v.dump, &lxs, &v.error));
	EXPECT_EQ(lxs.FDSize, 256u);
	EXPECT_EQ(lxs.VmPeak, 1024u);
	EXPECT_EQ(lxs.SigPnd, 8u); // a leading zero reads as octal
	EXPECT_EQ(lxs.ShdPnd, 0x20u);
	EXPECT_EQ(lxs.Threads, 7u);

	View none(RawDump(0).Finish());
	none.bytes.push_back(0);
	ASSERT_TRUE(none.Load());
	EXPECT_FALSE(minidump_raw_lx_status(&none.dump, &lxs, &none.error));
	EXPECT_STREQ(none.error.message, "minidump iterator init failure");
}

TEST(MinidumpLinuxStatus, EveryKeyTakesItsOwnLine)
{
	// Each key with a value of its own, among lines that set nothing: no
	// colon, an unknown key, a key in another case, a value past 64 bits.
	std::string text = "Name:\tapp\nVmPeak 99\nvmrss:\t5\nUmask:\t0022\n"
	                   "VmSwap:\t99999999999999999999999 kB\n";
	// Pairing each key with a pointer to its field lets one table both write the text and check
	// the result.
	const std::vector<std::pair<std::string, uint64_t minidump_lx_status::*>>
	    keys = {{"FDSize", &minidump_lx_status::FDSize},
	        {"VmPeak", &minidump_lx_status::VmPeak},
	        {"VmSize", &minidump_lx_status::VmSize},
	        {"VmLck", &minidump_lx_status::VmLck},
	        {"VmHWM", &minidump_lx_status::VmHWM},
	        {"VmRSS", &minidump_lx_status::VmRSS},
	        {"VmStk", &minidump_lx_status::VmStk},
	        {"VmData", &minidump_lx_status::VmData},
	        {"VmExe", &minidump_lx_status::VmExe},
	        {"VmLib", &minidump_lx_status::VmLib},
	        {"VmPTE", &minidump_lx_status::VmPTE},
	        {"voluntary_ctxt_switches",
	            &minidump_lx_status::voluntary_ctxt_switches},
	        {"nonvoluntary_ctxt_switches",
	            &minidump_lx_status::nonvoluntary_ctxt_switches},
	        {"SigPnd", &minidump_lx_status::SigPnd},
	        {"ShdPnd", &minidump_lx_status::ShdPnd},
	        {"Threads", &minidump_lx_status::Threads}};
	// The values run from 1000 to 1015, so a line stored in the wrong field shows up. One key ends
	// in the whole of another: voluntary_ctxt_switches gets 1011 and nonvoluntary_ctxt_switches
	// 1012.
	for (size_t i = 0; i < keys.size(); i++)
		text += keys[i].first + ":\t" + std::to_string(1000 + i) + " kB\n";
	RawDump d(1);
	d.AddStream(0x47670004, Bytes().str(text));
	View v(d.Finish());
	ASSERT_TRUE(v.Load()) << v.error.message;
	minidump_lx_status lxs;
	// The fill makes a field the reader never wrote stand out, so the zero in VmSwap below has to
	// come from the call itself.
	memset(&lxs, 0xAB, sizeof lxs);
	ASSERT_TRUE(minidump_raw_lx_status(&v.dump, &lxs, &v.error));
	for (size_t i = 0; i < keys.size(); i++)
		EXPECT_EQ(lxs.*keys[i].second, 1000 + i) << keys[i].first;
	EXPECT_EQ(lxs.VmSwap, 0u);
}

TEST(MinidumpClassifier, ExceptionTexts)
{
	// The platform picks the table in which the code is looked up: 11 is "segv" under 0x8201 but
	// plain "exception" under 0x1234. For 0xC0000005 the first parameter decides further: 0 read,
	// 1 write, 2 access.
	struct Case {
		uint32_t platform, code;
		uint64_t parameter;
		const char *text;
	} cases[] = {
	    {2, 0xC0000005, 0, "invalid-read"},
	    {2, 0xC0000005, 1, "invalid-write"},
	    {2, 0xC0000005, 2, "invalid-access"},
	    {2, 0xC0000006, 8, "dep security"},
	    {2, 0xC0000409, 0, "stack-overflow"},
	    {2, 0xE06D7363, 0, "unhandled-exception"},
	    {2, 0x12345678, 0, "exception"},
	    {0x8201, 11, 0, "segv"},
	    {0x8203, 27, 0, "profiling-timer-expired"},
	    {0x8201, 16, 0, "exception"},
	    {0x8101, 3, 0, "arithmetic"},
	    {0x8102, 9, 0, "rpc_alert"},
	    {0x1234, 11, 0, "exception"},
	};
	for (const auto &c : cases) {
		RawDump d(2);
		// The exception comes before the system information in the directory, so the platform must
		// not depend on stream order.
		d.AddStream(6, Exception(c.code, c.parameter));
		d.AddStream(7, SystemInfo(9, c.platform));
		View v(d.Finish());
		ASSERT_TRUE(v.Load());
		EXPECT_STREQ(minidump_exception_classifier(&v.dump), c.text)
		    << std::hex << c.code;
	}
	// With no system information there is no platform to choose by, and even code 11 gets the
	// general text.
	RawDump no_info(1);
	no_info.AddStream(6, Exception(11, 0));
	View v(no_info.Finish());
	ASSERT_TRUE(v.Load());
	EXPECT_STREQ(minidump_exception_classifier(&v.dump), "exception");
}

// Bitness from the first thread's context, and the Windows environment block
// found through the thread's TEB, its PEB and the process parameters.
TEST(MinidumpProcess, BitnessAndPebEnvironment)
{
	for (uint16_t cs : {0x23, 0x33}) {
		RawDump d(3);
		const uint32_t ctx_rva = 32 + 36 + 56 + 52;
		d.AddStream(7, SystemInfo(9, 2));
		d.AddStream(3, ThreadList({{1, 0x7000, 1232, ctx_rva}}));
		Bytes ctx;
		// The selector sits at byte 56 of the 1232-byte context: 0x23 has to give 32 bits and 0x33
		// has to give 64.
		ctx.zeros(56).u16(cs).zeros(1232 - 58);
		ASSERT_EQ(d.Append(ctx), ctx_rva);
		// Memory at 0x7000: TEB (104), PEB (40), parameters (136), environment.
		const uint64_t teb = 0x7000, peb = teb + 104, params = peb + 40,
		               env = params + 136;
		// Each structure ends with the pointer to the next: 96 + 8 bytes lead to 0x7068, 32 + 8 to
		// 0x7090 and 128 + 8 to 0x7118, where the environment starts 280 bytes into the range.
		Bytes mem;
		mem.zeros(96).u64(peb).zeros(32).u64(params).zeros(128).u64(
		    env);
		// A single zero ends an entry and two in a row end the block; the final 'x' would show a
		// scan that ran on too far.
		mem.u16('A')
		    .u16('=')
		    .u16('1')
		    .u16(0)
		    .u16('B')
		    .u16(0)
		    .u16(0)
		    .u16('x');
		const uint32_t mem_rva = ctx_rva + 1232 + 4 + 16;
		d.AddStream(
		    5, MemoryList({{teb, uint32_t(mem.b.size()), mem_rva}}));
		// The list needs this offset before the data is appended, so it is computed first, as 176
		// + 1232 + 20 = 1428, and checked here.
		ASSERT_EQ(d.Append(mem), mem_rva);
		View v(d.Finish());
		ASSERT_TRUE(v.Load()) << v.error.message;
		int bits = 0;
		ASSERT_TRUE(minidump_process_bitness(&v.dump, &bits));
		EXPECT_EQ(bits, cs == 0x23 ? 32 : 64);
		uint8_t *data = nullptr;
		size_t length = 0;
		// The pointers above are eight bytes wide, so the walk is checked only for the 64-bit
		// selector.
		if (cs == 0x33) {
			ASSERT_TRUE(
			    minidump_peb_environ(&v.dump, &data, &length));
			EXPECT_EQ(data, v.bytes.data() + mem_rva + (env - teb));
			EXPECT_EQ(length,
			    12u); // up to, not including, the second zero unit
		}
	}
}

} // namespace
