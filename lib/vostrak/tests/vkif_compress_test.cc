// The writer's compression, checked against the reader's decompression.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "vostrak/vkif.h"

namespace {

char *
lib_str_dup(const char *s)
{
	return strdup(s);
}

void
use(vkif_compression_t c)
{
	vkif_config_t conf = {};
	conf.log_level = VOSTRAK_ERR;
	conf.compression = c;
	vkif_malloc_t hooks = {lib_str_dup, malloc, realloc, free};
	ASSERT_TRUE(vkif_init(&conf, &hooks));
}

std::string
random_bytes(size_t n)
{
	std::mt19937 gen(7);
	std::string s(n, '\0');
	for (char &ch : s)
		ch = static_cast<char>(gen());
	return s;
}

TEST(VkifCompress, RoundTripsThroughTheReaderInEachCompression)
{
	// Empty and one-byte inputs grow past their own size; random bytes do
	// not compress at all, so the output buffer has to grow several times.
	const std::string inputs[] = {
	    "", "a", std::string(100000, 'r'), random_bytes(200000)};
	for (vkif_compression_t c :
	    {VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		use(c);
		for (const std::string &in : inputs) {
			void *packed = nullptr;
			uint64_t n =
			    compress_buffer(in.data(), in.size(), &packed);
			ASSERT_NE(n, 0u) << c << " " << in.size();
			vkif_section_t sd = {VKIF_SECTION_METADATA,
			    static_cast<uint8_t>(c), 1, 0, n};
			void *out = nullptr;
			uint64_t m = vkif_transform_buffer(
			    &sd, packed, n, &out, in.size());
			if (in.empty()) {
				// The reader answers an empty decoded payload as a failure, and
				// then hands out nothing to release (the sanitizers see a leak).
				EXPECT_EQ(m, 0u);
				EXPECT_EQ(out, nullptr);
			} else {
				ASSERT_EQ(m, in.size()) << c;
				EXPECT_TRUE(
				    std::string(static_cast<char *>(out), m) ==
				    in)
				    << c;
				free(out);
			}
			free(packed);
		}
	}
}

TEST(VkifCompress, NoCompressionGivesNothing)
{
	use(VKIF_COMPRESSION_NONE);
	void *out = nullptr;
	EXPECT_EQ(compress_buffer("abc", 3, &out), 0u);
	EXPECT_EQ(out, nullptr);
}

} // namespace
