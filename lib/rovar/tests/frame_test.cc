/*
 * Checks the library's start-up, error and log text, system queries, random numbers, hashing, byte
 * order and memory map. Expected values come from literals, from the uname tool or from the test
 * program's own file. Many tests go through vx_config_global, which lasts for the whole process,
 * so a test that changes it affects those run after it in the same program.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture.h"
#include "mm.h"
#include "rovar/bf.h"
#include "rovar/vx.h"

namespace {

TEST(Frame, InitWithoutConfigurationKeepsDefaults)
{
	ASSERT_TRUE(vx_init(nullptr));
	EXPECT_EQ(vx_config_global.log_mask, ~0u);
	EXPECT_EQ(vx_config_global.log, &vx_log_default);
	EXPECT_GE(vx_md_pagesize(), 4096u);
	// Narrows logging from the full mask to errors for later tests, unless InitLibrary has already
	// run.
	vxtest::InitLibrary();
}

TEST(Frame, InitFillsMissingLogCallbackAndCopiesRecord)
{
	vx_config config = {};
	config.log_mask = VX_LOG_ERROR;
	config.random.set = true;
	config.random.seed = 7;
	ASSERT_TRUE(vx_init(&config));
	// The default callback is written back into the caller's own record, not just into the global
	// one.
	EXPECT_EQ(config.log, &vx_log_default);
	EXPECT_EQ(vx_config_global.log_mask, unsigned(VX_LOG_ERROR));
}

TEST(Frame, AssetFilesAtStartUp)
{
	vxtest::TempDir dir;
	// A missing asset file loads nothing and start-up goes on; one whose
	// section cannot be taken over fails start-up loudly.
	vxtest::InitLibrary();
	vx_bf *self = vx_bf_open("/proc/self/exe", 0, 0);
	ASSERT_NE(self, nullptr);
	// 4156 is 60 bytes of leading fields plus the 4096 bytes of the path written at offset 60.
	std::vector<uint8_t> bad(4156, 0);
	memcpy(bad.data(), "VXAF", 4);
	// Whole nanoseconds: 2 s and 5 ns become 2000000005. Time, size and build id are those of the
	// running program, so the record describes a real file.
	uint64_t mtime = uint64_t(self->st.st_mtim.tv_sec) * 1000000000u +
	    uint64_t(self->st.st_mtim.tv_nsec);
	uint64_t size = uint64_t(self->st.st_size);
	memcpy(bad.data() + 12, &mtime, 8);
	memcpy(bad.data() + 20, &size, 8);
	memcpy(bad.data() + 28, self->build.id, sizeof self->build.id);
	bad[51] = self->build.length;
	snprintf(
	    reinterpret_cast<char *>(bad.data() + 60), 4096, "%s", self->path);
	// Closed only now, as the id and the path are copied out of self above.
	vx_bf_close(self);
	bad.insert(bad.end(),
	    {9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	dir.WriteBytes("bad.vxa", bad);
	const std::string bad_path = dir.File("bad.vxa");
	struct {
		const char *path;
		bool ok;
	} cases[] = {{"/nonexistent/asset", true}, {bad_path.c_str(), false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		// A fresh capture for each case, so the failure message of one cannot be found in the text
		// of another.
		vxtest::LogCapture log;
		vx_config config = {};
		// Passes the capture's callback on; a null here would be filled with the default one, and
		// the log would miss the message.
		config.log = vx_config_global.log;
		config.log_mask = VX_LOG_ERROR | VX_LOG_WARNING;
		config.random.set = true;
		config.asset_path = c.path;
		EXPECT_EQ(vx_init(&config), c.ok);
		EXPECT_EQ(
		    log.Contains("Failed to initialize asset subsystem"), !c.ok)
		    << log.text();
	}
	// The global record outlives bad_path, so it must not keep a pointer into it.
	vx_config_global.asset_path = nullptr;
}

// A zero code is rendered as a plain 0 without the 0x prefix. With no message the text is empty
// even when a code is set, and a null error also gives an empty string rather than a null pointer.
TEST(Frame, ErrorMessageRendering)
{
	struct {
		const char *message;
		uint64_t code;
		const char *want;
	} cases[] = {
	    {"no map entry", 0x1000, "no map entry: 0x1000"},
	    {"no map entry", 0, "no map entry: 0"},
	    {nullptr, 5, ""},
	};
	for (const auto &c : cases) {
		vx_error e = {c.message, c.code};
		EXPECT_STREQ(vx_error_message(&e), c.want);
	}
	EXPECT_STREQ(vx_error_message(nullptr), "");
}

TEST(Frame, LogLinesCarryOperationAndLineAndHonourTheMask)
{
	vxtest::LogCapture log;
	vx_log_warning("hello %d\n", 3);
	vx_log_debug("hidden\n");
	// Searching backwards from position 0 can match only at the very start, so this tests a
	// prefix.
	EXPECT_EQ(log.text().rfind(":[", 0), 0u) << log.text();
	// TestBody is the method that the TEST macro puts this code in, hence the function name in the
	// line.
	EXPECT_NE(log.text().find("TestBody:"), std::string::npos)
	    << log.text();
	EXPECT_NE(log.text().find("] hello 3\n"), std::string::npos);
	// LogCapture enables errors and warnings only, so the debug line has to be dropped.
	EXPECT_EQ(log.text().find("hidden"), std::string::npos);
}

TEST(Frame, UnameFieldsMatchTheSystem)
{
	std::string out;
	ASSERT_TRUE(vxtest::Run("uname -s", &out));
	// The tool ends its output with a newline, which the library's string lacks.
	EXPECT_EQ(std::string(vx_md_uname(VX_MD_SYSNAME)) + "\n", out);
	ASSERT_TRUE(vxtest::Run("uname -r", &out));
	EXPECT_EQ(std::string(vx_md_uname(VX_MD_RELEASE)) + "\n", out);
	EXPECT_EQ(vx_md_uname(static_cast<vx_md_utsname>(9)), nullptr);
}

TEST(Frame, RandomGeneratorIsStandardMt19937_64)
{
	// First outputs of the reference generator for its default seed 5489.
	vx_misc_init_rand_state(5489);
	// Each call draws the next number, so these two must directly follow the seeding and stay in
	// this order.
	EXPECT_EQ(vx_misc_rand(), 14514284786278117030ULL);
	EXPECT_EQ(vx_misc_rand(), 4620546740167642908ULL);
	uint64_t seed = 0;
	EXPECT_TRUE(vx_misc_get_rand_seed(&seed));
}

TEST(Frame, MurmurHash64AReferenceValues)
{
	EXPECT_EQ(vx_murmur64a("", 0, 0), 0u);
	// Different seeds and lengths give different hashes; tails are hashed.
	EXPECT_NE(
	    vx_murmur64a("abcdefgh", 8, 1), vx_murmur64a("abcdefgh", 8, 2));
	// Nine bytes are one full 8-byte block and a tail of one; the inputs differ only in that tail
	// byte.
	EXPECT_NE(
	    vx_murmur64a("abcdefghi", 9, 1), vx_murmur64a("abcdefghj", 9, 1));
}

// The expected values assume a little-endian host, where big-endian access swaps the bytes and
// little-endian access leaves them alone.
TEST(Frame, ByteOrder)
{
	EXPECT_EQ(vx_endian_read_32_be(0x01020304u), 0x04030201u);
	EXPECT_EQ(
	    vx_endian_read_64_le(0x0102030405060708ULL), 0x0102030405060708ULL);
	EXPECT_EQ(vx_endian_write_16_be(0x0102), 0x0201);
}

class MemoryMap : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		vxtest::InitLibrary();
		// Entries are backed by object files; the test program is one.
		path = std::filesystem::read_symlink("/proc/self/exe").string();
		std::ifstream f(path, std::ios::binary);
		bytes.assign(std::istreambuf_iterator<char>(f), {});
		// The tests compare against file bytes up to 0x8ff and map up to 0x1000, so the program
		// must be larger than that.
		ASSERT_GT(bytes.size(), 0x2000u);
		ASSERT_TRUE(vx_mm_init(&mm, nullptr, 0));
	}
	void
	TearDown() override
	{
		vx_mm_deinit(&mm);
	}
	vxtest::TempDir dir;
	std::string path;
	std::string bytes;
	vx_mm mm;
};

TEST_F(MemoryMap, ReadsZeroFillsAndRefusesSpans)
{
	vx_error e = {};
	// Covers 0x3000 to 0x4000, with 0x800 bytes from file offset 0x100, so file data ends at
	// 0x3800. The lower entry is inserted second, so the map cannot rely on insertion in address
	// order.
	ASSERT_TRUE(vx_mm_insert_path(
	    &mm, path.c_str(), 0x3000, 0x4000, 0x100, 0x800, &e));
	ASSERT_TRUE(vx_mm_insert_path(
	    &mm, path.c_str(), 0x1000, 0x2000, 0, 0x1000, &e));
	uint8_t buf[16];
	ASSERT_EQ(vx_mm_read(&mm, 0x1010, buf, 8, &e), 8);
	EXPECT_EQ(buf[0], uint8_t(bytes[0x10]));
	// Inside the entry but past its file-backed part: zeros.
	memset(buf, 0xff, sizeof buf);
	ASSERT_EQ(vx_mm_read(&mm, 0x3900, buf, 16, &e), 16);
	for (uint8_t b : buf)
		EXPECT_EQ(b, 0);
	// Straddling the file-backed end: data then zeros.
	ASSERT_EQ(vx_mm_read(&mm, 0x37fc, buf, 8, &e), 8);
	EXPECT_EQ(buf[0], uint8_t(bytes[0x100 + 0x7fc]));
	EXPECT_EQ(buf[3], uint8_t(bytes[0x100 + 0x7ff]));
	EXPECT_EQ(buf[4], 0);
	// Eight bytes from 0x1ffc would end at 0x2004, past the entry's end at 0x2000, and no
	// shortened read is returned.
	EXPECT_EQ(vx_mm_read(&mm, 0x1ffc, buf, 8, &e), -1);
	EXPECT_STREQ(e.message, "read spans memory map entries");
	EXPECT_EQ(vx_mm_read(&mm, 0x2500, buf, 8, &e), -1);
	EXPECT_STREQ(e.message, "failed to find memory map entry");
	EXPECT_EQ(e.error, 0x2500u);
}

TEST_F(MemoryMap, MissingFileFailsOnceAndIsNotRetried)
{
	vx_error e = {};
	// Inserting succeeds though the file does not exist; the failure shows up at the first read.
	ASSERT_TRUE(vx_mm_insert_path(
	    &mm, dir.File("missing").c_str(), 0x1000, 0x2000, 0, 0x100, &e));
	uint8_t buf[4];
	EXPECT_EQ(vx_mm_read(&mm, 0x1000, buf, 4, &e), -1);
	EXPECT_STREQ(e.message, "failed to load memory map entry");
	// Bit 0 is set on the entry after the failed load, and the next read must fail as well.
	EXPECT_EQ(mm.entries[0].flags & 1, 1u);
	EXPECT_EQ(vx_mm_read(&mm, 0x1000, buf, 4, &e), -1);
	std::string long_path(4096, 'a');
	EXPECT_FALSE(vx_mm_insert_path(&mm, long_path.c_str(), 0, 1, 0, 0, &e));
	EXPECT_STREQ(e.message, "memory path exceeds maximum length");
	// The error code carries the length of the refused path.
	EXPECT_EQ(e.error, 4096u);
}

} // namespace
