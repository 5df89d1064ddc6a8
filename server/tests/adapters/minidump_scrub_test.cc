// Scrubbing of uploaded minidumps, seen in the stored bytes: masked module
// and memory-map paths, a wiped environment, scrubbed memory, registers and
// trailer values, and nothing else changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "minidump_builder.h"
#include "adapters/native/minidump_scrub.h"

namespace {

// A scrubber masking every "secret" it is shown with '-', recording what it
// was offered.
struct SecretScrubber {
	std::vector<std::string> offered;
	// Masks in place, so the length of the data never changes, and returns the number of matches,
	// which the first test sees summed in its scrubbed count. The closure is the scrubber itself,
	// so it must outlive the call that uses it.
	static size_t
	scrub(void *closure, char *start, char *end, bool)
	{
		auto *self = static_cast<SecretScrubber *>(closure);
		self->offered.emplace_back(start, end);
		size_t n = 0;
		// The remaining length is compared before each read, so a range shorter than six bytes is
		// recorded but never searched. Stepping by one after a match is harmless, since the dashes
		// cannot match again.
		for (char *p = start; end - p >= 6; p++)
			if (memcmp(p, "secret", 6) == 0) {
				memset(p, '-', 6);
				n++;
			}
		return n;
	}
};

// Appends a 16-byte footer to the pairs: flags, the length of the pairs and the footer's own size
// 16, each as four little-endian bytes, then the four letters of the mark.
std::string
Trailer(const std::string &pairs, uint32_t flags = 0)
{
	std::string t = pairs;
	for (uint32_t v : {flags, (uint32_t)pairs.size(), 16u})
		for (int i = 0; i < 4; ++i)
			t.push_back((char)(v >> (8 * i)));
	return t + "KVLS";
}

// Widens each character to two little-endian bytes, which is right for ASCII input only.
std::string
Utf16(const std::string &ascii)
{
	std::string out;
	for (char c : ascii) {
		out.push_back(c);
		out.push_back('\0');
	}
	return out;
}

bool
Contains(const std::string &haystack, const std::string &needle)
{
	return haystack.find(needle) != std::string::npos;
}

TEST(MinidumpScrub, MasksPathsWipesTheEnvironmentAndScrubsData)
{
	synth::Stack memory(synth::kLittle, 0x10000);
	memory.Bytes("user password is secret, keep");
	synth::AMD64Ctx ctx;
	ctx.rax() = 0x7465726365730000ull; // "\0\0secret" in the register bytes
	synth::Dump dump;
	// The environment is given an explicit length because its NULs would end a plain C string: 10
	// + 1 + 9 + 1 = 21 bytes.
	dump.SystemInfo(9, 0x8201)
	    .Thread(1, ctx)
	    .Memory(memory)
	    .Module({.base = 0x1000,
	        .size = 0x1000,
	        .name = "C:\\work\\build\\app\\foo.dll"})
	    .Module({.base = 0x3000, .size = 0x1000, .name = "plain.dll"})
	    .LinuxMaps("00400000-00401000 r-xp 00000000 08:01 42 "
	               "/opt/game/lib/libx.so\n"
	               "00500000-00501000 rw-p 00000000 00:00 0 /single\n"
	               "00600000-00601000 rw-p 00000000 00:00 0 [heap]\n")
	    .Linux(0x47670007, std::string("HOME=/root\0TOKEN=abc\0", 21));
	std::string bytes =
	    dump.Bytes() + Trailer("user:alpha-secret,host:beta,bare");
	const std::string before = bytes;

	SecretScrubber scrubber;
	minidump_scrubbers_t s = {true, SecretScrubber::scrub, &scrubber};
	size_t scrubbed = 0;
	rvl_error_t e = {};
	ASSERT_TRUE(
	    minidump_scrub_bytes(reinterpret_cast<uint8_t *>(bytes.data()),
	        bytes.size(), &s, &scrubbed, &e))
	    << rvl_error_message(&e);
	EXPECT_EQ(bytes.size(), before.size());

	// Each folder name becomes as many X as it had letters, while the drive, the separators and
	// the file name stay.
	EXPECT_TRUE(Contains(bytes, Utf16("C:\\XXXX\\XXXXX\\XXX\\foo.dll")));
	EXPECT_TRUE(Contains(bytes, Utf16("plain.dll")));
	// Matching on into the start of the next line shows that the masked path kept its length. The
	// two lines after it have no folder to mask.
	EXPECT_TRUE(Contains(bytes, "08:01 42 /XXX/XXXX/XXX/libx.so\n0050"));
	EXPECT_TRUE(Contains(bytes, "0 /single\n"));
	EXPECT_TRUE(Contains(bytes, "0 [heap]\n"));
	EXPECT_FALSE(Contains(bytes, "HOME=/root"));
	EXPECT_FALSE(Contains(bytes, "TOKEN=abc"));
	EXPECT_TRUE(Contains(bytes, "user password is ------, keep"));
	EXPECT_FALSE(Contains(bytes, "secret"));
	EXPECT_TRUE(Contains(bytes, "user:alpha-------,host:beta,bare"));
	// Masked paths and the wiped environment do not add to this count.
	EXPECT_EQ(scrubbed, 3u); // memory, a register, a trailer value
	// Keys are never offered; values are.
	EXPECT_TRUE(std::count(scrubber.offered.begin(), scrubber.offered.end(),
	                "beta") == 1);
	EXPECT_TRUE(std::count(scrubber.offered.begin(), scrubber.offered.end(),
	                "host") == 0);
}

TEST(MinidumpScrub, TrailersThatAreNotTrailersAreLeftAlone)
{
	synth::AMD64Ctx ctx;
	synth::Dump dump;
	dump.SystemInfo(9, 2).Thread(1, ctx);
	const std::string dmp = dump.Bytes();
	std::string wrong_size = Trailer("k:secret");
	// The size field follows 8 bytes of pairs and 4 + 4 bytes of flags and length, so index 16 is
	// its lowest byte.
	wrong_size[8 + 8] = 17; // footer size 17
	// One tail has a footer with a bad size, the other no footer at all; both must succeed with
	// the text untouched.
	for (const std::string &tail : {wrong_size, std::string("k:secret")}) {
		std::string bytes = dmp + tail;
		SecretScrubber scrubber;
		minidump_scrubbers_t s = {
		    false, SecretScrubber::scrub, &scrubber};
		size_t scrubbed = 0;
		rvl_error_t e = {};
		ASSERT_TRUE(minidump_scrub_bytes(
		    reinterpret_cast<uint8_t *>(bytes.data()), bytes.size(), &s,
		    &scrubbed, &e));
		EXPECT_TRUE(Contains(bytes, "k:secret"));
	}
	std::string garbage = "MDMX not a dump at all, but long enough";
	SecretScrubber scrubber;
	minidump_scrubbers_t s = {false, SecretScrubber::scrub, &scrubber};
	size_t scrubbed;
	rvl_error_t e = {};
	EXPECT_FALSE(
	    minidump_scrub_bytes(reinterpret_cast<uint8_t *>(garbage.data()),
	        garbage.size(), &s, &scrubbed, &e));
	EXPECT_STREQ(rvl_error_message(&e),
	    "minidump_load: minidump signature is invalid");
}

} // namespace
