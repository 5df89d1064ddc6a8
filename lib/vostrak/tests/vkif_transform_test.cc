/*
 * Feeds stored payloads to vkif_transform_buffer and checks the output, the logged reason for a
 * refusal and the memory asked for. The fixture installs allocator hooks that record the largest
 * request in largest_malloc, and its decode() turns one call into a string plus the captured log.
 * Tests that need a smaller output cap call init() again, which also restarts the measurement.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vkif_writer.h"
#include "vostrak/vkif.h"

namespace {

// Kept at file level because the hooks are plain function pointers and can carry no state of their
// own.
size_t largest_malloc;
void *
tracking_malloc(size_t n)
{
	if (n > largest_malloc)
		largest_malloc = n;
	return malloc(n);
}
void *
tracking_realloc(void *p, size_t n)
{
	if (n > largest_malloc)
		largest_malloc = n;
	return realloc(p, n);
}

class VkifTransform : public testing::Test {
protected:
	void
	SetUp() override
	{
		init(0);
	}
	// A cap of 0 selects the library default. ASSERT_TRUE needs a void function, which this is.
	void
	init(uint64_t max_decompressed)
	{
		vkif_config_t conf = {};
		conf.log_level = VOSTRAK_ERR;
		conf.max_decompressed = max_decompressed;
		vkif_malloc_t hooks = {
		    strdup, tracking_malloc, tracking_realloc, free};
		ASSERT_TRUE(vkif_init(&conf, &hooks));
		// Reset after vkif_init, so allocations made during setup do not count.
		largest_malloc = 0;
	}
	// Decodes stored bytes; "" with the log text on failure.
	std::string
	decode(
	    uint8_t compression, const std::string &stored, uint64_t olen = 0)
	{
		vkif_section_t sd = {
		    VKIF_SECTION_METADATA, compression, 1, 0, stored.size()};
		void *out = nullptr;
		testing::internal::CaptureStderr();
		uint64_t n = vkif_transform_buffer(
		    &sd, stored.data(), stored.size(), &out, olen);
		log = testing::internal::GetCapturedStderr();
		// A length of 0 is the failure signal, and `out` is not touched in that case.
		if (n == 0)
			return "";
		std::string result(static_cast<const char *>(out), n);
		// Only bzip2 (1) and snappy (2) produce an allocated buffer. For other values `out` points
		// into `stored`, and freeing it would corrupt the heap.
		if (compression == 1 || compression == 2)
			free(out);
		return result;
	}
	std::string log;
};

// The running counter keeps the text from being one repeated block; the final resize cuts the last
// piece to reach exactly n bytes.
std::string
sample(size_t n)
{
	std::string s;
	for (size_t i = 0; s.size() < n; i++)
		s += "frame " + std::to_string(i) + ";";
	s.resize(n);
	return s;
}

TEST_F(VkifTransform, DecodesEveryCompressionItWrites)
{
	for (vkif_compression_t c : {VKIF_COMPRESSION_NONE,
	         VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		// The sizes sit just below, at and above 4096, with one byte and a long input at the ends.
		for (size_t n : {1u, 4095u, 4096u, 4097u, 100000u}) {
			std::string raw = sample(n);
			EXPECT_EQ(decode(c, vkif_test::compress(c, raw)), raw)
			    << "compression " << c << " size " << n << ": "
			    << log;
		}
	}
}

TEST_F(VkifTransform, PassesUnknownAndNoCompressionThroughWithoutCopying)
{
	std::string stored = "as stored";
	for (uint8_t c : {0, 3, 255}) {
		vkif_section_t sd = {0, c, 0, 0, stored.size()};
		void *out = nullptr;
		EXPECT_EQ(vkif_transform_buffer(
		              &sd, stored.data(), stored.size(), &out, 0),
		    stored.size());
		EXPECT_EQ(out, stored.data());
	}
}

// 30000 bytes against an expected 10000 is three times the hint, inside the fourfold bound tested
// further down.
TEST_F(VkifTransform, Bzip2OutputLargerThanExpectedStillSucceeds)
{
	std::string raw = sample(30000);
	EXPECT_EQ(
	    decode(1, vkif_test::compress(VKIF_COMPRESSION_BZIP2, raw), 10000),
	    raw);
}

TEST_F(VkifTransform, RefusesBrokenPayloads)
{
	std::string bz =
	    vkif_test::compress(VKIF_COMPRESSION_BZIP2, sample(50000));
	std::string sn =
	    vkif_test::compress(VKIF_COMPRESSION_SNAPPY, sample(50000));
	// The bzip2 codes differ in kind: 0 means that the library saw no error but the input ended
	// before the stream did, -5 that the stream's magic was wrong. Twelve 0xff bytes all have the
	// continuation bit set, so the snappy length never ends.
	struct Case {
		const char *what;
		uint8_t compression;
		std::string stored;
		const char *message;
	} cases[] = {
	    {"truncated bzip2", 1, bz.substr(0, bz.size() / 2),
	        "error decompressing section payload: 0"},
	    {"bzip2 garbage", 1, "not a bzip2 stream at all",
	        "error decompressing section payload: -5"},
	    {"empty bzip2", 1, "", "empty compressed payload"},
	    {"corrupt snappy length", 2, std::string(12, '\xff'),
	        "failed to determine uncompressed length"},
	    {"truncated snappy", 2, sn.substr(0, sn.size() / 2),
	        "failed to decompress buffer"},
	    {"empty snappy", 2, "", "empty compressed payload"},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(decode(c.compression, c.stored), "") << c.what;
		EXPECT_NE(log.find(c.message), std::string::npos)
		    << c.what << ": " << log;
	}
}

// Exactly 1048576 bytes pass and one more is refused, which pins the cap as inclusive.
TEST_F(VkifTransform, Bzip2BombIsRefusedAtTheCap)
{
	init(1 << 20);
	std::string exact(1 << 20, '\0');
	EXPECT_EQ(decode(1, vkif_test::compress(VKIF_COMPRESSION_BZIP2, exact)),
	    exact)
	    << log;
	std::string bomb = vkif_test::compress(
	    VKIF_COMPRESSION_BZIP2, std::string((1 << 20) + 1, '\0'));
	EXPECT_EQ(decode(1, bomb), "");
	EXPECT_NE(
	    log.find("exceeds the limit of 1048576 bytes"), std::string::npos)
	    << log;
	// The one extra byte is what a decoder needs to tell an exact fit from an overrun.
	EXPECT_LE(largest_malloc, (1u << 20) + 1);
}

TEST_F(VkifTransform, TheDefaultCapHoldsForTheServersPathWithNoExpectedSize)
{
	std::string bomb = vkif_test::compress(VKIF_COMPRESSION_BZIP2,
	    std::string(VKIF_DEFAULT_MAX_DECOMPRESSED + 4096, 'A'));
	// Confirms the premise: under 4 KiB of input really expands past the default cap.
	ASSERT_LT(bomb.size(), 4096u);
	EXPECT_EQ(decode(1, bomb), "");
	EXPECT_LE(largest_malloc, VKIF_DEFAULT_MAX_DECOMPRESSED + 1);
}

TEST_F(VkifTransform, AnExpectedSizeBoundsTheOutputToFourTimesIt)
{
	std::string raw = sample(5000);
	std::string bz = vkif_test::compress(VKIF_COMPRESSION_BZIP2, raw);
	// 4 * 1250 = 5000 just admits the text, while 4 * 1249 = 4996 is too small.
	EXPECT_EQ(decode(1, bz, 1250), raw);
	EXPECT_EQ(decode(1, bz, 1249), "");
}

// The literal in `huge` is split because "\x08abc" would be read as one long hex escape.
TEST_F(VkifTransform, SnappyDeclaredLengthIsCheckedBeforeAllocating)
{
	init(1 << 20);
	// A varint declaring 4 GiB - 1, then a few literal bytes.
	std::string huge = "\xff\xff\xff\xff\x0f\x08"
	                   "abc";
	EXPECT_EQ(decode(2, huge), "");
	EXPECT_NE(log.find("outside 1 to 1048576 bytes"), std::string::npos)
	    << log;
	std::string over = vkif_test::compress(
	    VKIF_COMPRESSION_SNAPPY, std::string((1 << 20) + 1, 'z'));
	EXPECT_EQ(decode(2, over), "");
	// Holds across both calls: the declared length is refused before a buffer is requested.
	EXPECT_EQ(largest_malloc, 0u);
}

} // namespace
