/*
 * Checks how a Mach-O file's 16-byte identifier is found: from its LC_UUID command, or from an MD5
 * over its section bytes. The MD5 routine is tested first against known digests, because later
 * tests use it through Md5Hex to compute what they expect. Most tests call MachoID on files built
 * in memory, through UuidOf and Md5Of, which turn failure into an empty string. The
 * ToolchainMachoId tests go through FileID on files made by clang and ld64.lld, and take the
 * expected values from the llvm tools.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/mac/file_id.h"
#include "common/mac/macho_id.h"
#include "common/md5.h"
#include "macho_writer.h"
#include "missing_tool.h"
#include "test_support.h"

namespace dumpkit {
namespace {

using MacFileUtilities::MachoID;
using testing::Bytes;
using testing::FatFile;
using testing::MachOWriter;

// Two uppercase digits per byte, high half first: 0xAB gives index 10, 'A', then index 11, 'B'.
std::string
Hex(const unsigned char *bytes, size_t n)
{
	static const char kHex[] = "0123456789ABCDEF";
	std::string out;
	for (size_t i = 0; i < n; i++) {
		out.push_back(kHex[bytes[i] >> 4]);
		out.push_back(kHex[bytes[i] & 15]);
	}
	return out;
}

// The reference digest for the MachoID tests. Those tests only show that the right bytes were
// hashed; that the hash itself is right rests on the vectors in the next test.
std::string
Md5Hex(const Bytes &data)
{
	MD5Context ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, data.data(), data.size());
	unsigned char digest[16];
	MD5Final(digest, &ctx);
	return Hex(digest, 16);
}

TEST(Md5, Rfc1321Vectors)
{
	auto md5 = [](const std::string &s) {
		return Md5Hex(Bytes(s.begin(), s.end()));
	};
	EXPECT_EQ(md5(""), "D41D8CD98F00B204E9800998ECF8427E");
	EXPECT_EQ(md5("abc"), "900150983CD24FB0D6963F7D28E17F72");
	EXPECT_EQ(md5("message digest"), "F96B697D7CB7938D525A2F31AAF161D0");
	EXPECT_EQ(md5("12345678901234567890123456789012345678901234567890123456"
	              "789012345678901234567890"),
	    "57EDF4A22BE3C955AC49DA2E2107B67A");
	// A million a's fed in uneven pieces.
	MD5Context ctx;
	MD5Init(&ctx);
	// 997 is not a multiple of MD5's 64-byte block, so most updates begin in the middle of a block
	// and exercise the buffering between calls. A million bytes make 1003 full pieces and a last
	// one of 9.
	std::string chunk(997, 'a');
	size_t left = 1000000;
	while (left) {
		size_t n = std::min(left, chunk.size());
		MD5Update(
		    &ctx, reinterpret_cast<const uint8_t *>(chunk.data()), n);
		left -= n;
	}
	unsigned char digest[16];
	MD5Final(digest, &ctx);
	EXPECT_EQ(Hex(digest, 16), "7707D6AE4E027C70EEA2A935C2296F21");
}

TEST(MachoFileId, IdentifierText)
{
	unsigned char id[16];
	for (int i = 0; i < 16; i++)
		id[i] = uint8_t(i);
	char buf[40];
	// The text has 32 digits and 4 dashes, 36 characters, and with its terminator takes 37 of the
	// 40 bytes.
	os_mac::FileID::ConvertIdentifierToString(id, buf, sizeof buf);
	EXPECT_STREQ(buf, "00010203-0405-0607-0809-0A0B0C0D0E0F");
}

// UUID, then MD5, of one architecture of an in-memory file ("" on failure).
std::string
UuidOf(const Bytes &file, int32_t type, int32_t subtype)
{
	unsigned char id[16];
	MachoID macho(file.data(), file.size());
	return macho.UUIDCommand(type, subtype, id) ? Hex(id, 16) : "";
}

// An empty result means that the call failed. A file without sections is no failure and gives the
// digest of empty input.
std::string
Md5Of(const Bytes &file, int32_t type, int32_t subtype)
{
	unsigned char id[16];
	MachoID macho(file.data(), file.size());
	return macho.MD5(type, subtype, id) ? Hex(id, 16) : "";
}

// Sixteen consecutive values from first upward, so a swapped byte order or a mixed-up member shows
// in the hex text.
Bytes
Uuid(uint8_t first)
{
	Bytes b(16);
	for (int i = 0; i < 16; i++)
		b[i] = uint8_t(first + i);
	return b;
}

// The four cases combine 32 and 64 bits with both byte orders. The header and command fields are
// swapped for big-endian files, but the UUID is a plain byte string and must come out the same in
// all four.
TEST(MachoId, UuidInStoredOrderForEveryLayout)
{
	struct Case {
		int32_t type;
		bool bits_64, big_endian;
	};
	for (const Case &c : {Case{CPU_TYPE_X86_64, true, false},
	         Case{CPU_TYPE_X86, false, false},
	         Case{CPU_TYPE_POWERPC, false, true},
	         Case{CPU_TYPE_POWERPC64, true, true}}) {
		SCOPED_TRACE(c.type);
		Bytes file = MachOWriter(c.type, 0, c.bits_64, c.big_endian)
		                 .Segment("__TEXT", 0x1000,
		                     {{"__text", {1, 2, 3}, 0x1000}})
		                 .Uuid(Uuid(0))
		                 .Build();
		EXPECT_EQ(UuidOf(file, c.type, 0),
		    "000102030405060708090A0B0C0D0E0F");
		EXPECT_EQ(
		    UuidOf(file, c.type, 1), ""); // no member with that subtype
		// A subtype of -1 accepts any subtype of the given CPU type.
		EXPECT_EQ(UuidOf(file, c.type, -1),
		    "000102030405060708090A0B0C0D0E0F");
	}
}

TEST(MachoId, Md5OfSectionBytesInCommandOrder)
{
	const Bytes a = {1, 2, 3, 4, 5}, b(5000, 0x77), c = {9, 8}, z(32, 0xEE);
	// Sections fed: a, b (from two segments), the S_GB_ZEROFILL one with file
	// bytes (c); not the S_ZEROFILL one (z), nor one at offset 0.
	Bytes fed = a;
	// The order must follow the load commands and the sections within them, since MD5 depends on
	// it. At 5000 bytes, b is longer than one 4096-byte chunk, so a section read in two pieces is
	// covered too.
	fed.insert(fed.end(), b.begin(), b.end());
	fed.insert(fed.end(), c.begin(), c.end());
	// Little-endian 64-bit and big-endian 32-bit (every field swapped).
	for (auto [type, bits_64, big_endian] :
	    {std::tuple{CPU_TYPE_X86_64, true, false},
	        std::tuple{CPU_TYPE_POWERPC, false, true}}) {
		SCOPED_TRACE(type);
		Bytes file =
		    MachOWriter(type, 3, bits_64, big_endian)
		        .Segment("__TEXT", 0x1000,
		            {{"__text", a, 0x1000},
		                {"__bss", z, 0x2000, S_ZEROFILL},
		                {"__nofile", {7, 7}, 0x3000, 0,
		                    /*in_file=*/false}})
		        .Segment("__DATA", 0x9000,
		            {{"__big", b, 0x9000}, {"__gb", c, 0xA000, 0x0C}})
		        .Build();
		// The writer was given no UUID, so this lookup has to fail; only then would a caller turn
		// to the MD5.
		EXPECT_EQ(UuidOf(file, type, 3), "");
		EXPECT_EQ(Md5Of(file, type, 3), Md5Hex(fed));
	}

	// No sections: the MD5 of nothing.
	Bytes empty = MachOWriter(CPU_TYPE_ARM, 9, false).Build();
	EXPECT_EQ(
	    Md5Of(empty, CPU_TYPE_ARM, 9), "D41D8CD98F00B204E9800998ECF8427E");
}

// Picks members of a fat file by CPU type and subtype. Each has its own UUID or section bytes, so
// a read at a wrong offset would give a wrong value.
TEST(MachoId, FatMembersAreReadAtTheirOwnOffsets)
{
	Bytes x86 =
	    MachOWriter(CPU_TYPE_X86, 3, false)
	        .Segment("__TEXT", 0x1000, {{"__text", {1, 1, 1}, 0x1000}})
	        .Build();
	Bytes arm64 =
	    MachOWriter(CPU_TYPE_ARM64, 0, true).Uuid(Uuid(0x10)).Build();
	Bytes arm64e = MachOWriter(CPU_TYPE_ARM64, int32_t(0x80000002), true)
	                   .Uuid(Uuid(0x20))
	                   .Build();
	Bytes fat = FatFile({{CPU_TYPE_X86, 3, x86}, {CPU_TYPE_ARM64, 0, arm64},
	    {CPU_TYPE_ARM64, int32_t(0x80000002), arm64e}});
	EXPECT_EQ(Md5Of(fat, CPU_TYPE_X86, 3), Md5Hex({1, 1, 1}));
	EXPECT_EQ(UuidOf(fat, CPU_TYPE_ARM64, 0), Hex(Uuid(0x10).data(), 16));
	EXPECT_EQ(UuidOf(fat, CPU_TYPE_ARM64, int32_t(0x80000002)),
	    Hex(Uuid(0x20).data(), 16));
	// Two members have this CPU type, and with any subtype allowed the first one is taken.
	EXPECT_EQ(UuidOf(fat, CPU_TYPE_ARM64, -1), Hex(Uuid(0x10).data(), 16));
	EXPECT_EQ(UuidOf(fat, CPU_TYPE_POWERPC, 0), "");
	EXPECT_EQ(Md5Of(fat, CPU_TYPE_POWERPC, 0), "");
}

// Each file is damaged in one particular way, and the expected result is either a failure or a
// digest of exactly the bytes that could be read.
TEST(MachoId, MalformedFiles)
{
	// Not Mach-O at all.
	Bytes junk(256, 0x42);
	EXPECT_EQ(UuidOf(junk, CPU_TYPE_X86_64, 3), "");
	EXPECT_EQ(Md5Of(junk, CPU_TYPE_X86_64, 3), "");

	// An LC_UUID cut short by the end of the file gives no UUID; MD5 remains.
	Bytes cut = MachOWriter(CPU_TYPE_X86_64, 3, true).Uuid(Uuid(0)).Build();
	// The header is 32 bytes and the LC_UUID command 24, so 16 more bytes keep the command's
	// 8-byte head and only half of the UUID.
	cut.resize(32 + 16);
	EXPECT_EQ(UuidOf(cut, CPU_TYPE_X86_64, 3), "");

	// A command of size 0 ends the walk with failure instead of revisiting
	// the same command up to ncmds times.
	Bytes zero = MachOWriter(CPU_TYPE_X86_64, 3, true)
	                 .Command(0x99, {})
	                 .Uuid(Uuid(0))
	                 .Build();
	const uint32_t zero_size = 0;
	// The size field follows the 32-byte header and the 4-byte command number.
	memcpy(&zero[32 + 4], &zero_size, 4);
	const uint32_t many = 0xFFFFFFFF;
	// Offset 16 of the header is ncmds. With a count of over four billion, a walk that did not
	// advance would run practically without end.
	memcpy(&zero[16], &many, 4);
	// An intact LC_UUID follows the zero-sized command, but the walk has to stop before reaching
	// it.
	EXPECT_EQ(UuidOf(zero, CPU_TYPE_X86_64, 3), "");
	EXPECT_EQ(Md5Of(zero, CPU_TYPE_X86_64, 3), "");

	// Commands may not run past sizeofcmds.
	Bytes over = MachOWriter(CPU_TYPE_X86_64, 3, true)
	                 .Uuid(Uuid(0))
	                 .set_sizeofcmds(8)
	                 .Build();
	// The LC_UUID command needs 24 bytes, but the header now allows only 8 for all commands.
	EXPECT_EQ(UuidOf(over, CPU_TYPE_X86_64, 3), "");

	// A section running past the end contributes its whole chunks only.
	Bytes tail(6000, 0x33);
	Bytes past = MachOWriter(CPU_TYPE_X86_64, 3, true)
	                 .Segment("__TEXT", 0x1000, {{"__text", tail, 0x1000}})
	                 .Build();
	// Relies on the writer placing the section's bytes last in the file, and must be computed
	// before the resize below changes the size.
	const size_t text_offset = past.size() - tail.size();
	past.resize(
	    past.size() - 100); // the second 4096-byte chunk is now short
	// Of the 6000 bytes, 5900 remain. The first 4096 form a whole chunk and are hashed; the second
	// needs 1904 but has only 1804, so none of it counts.
	EXPECT_EQ(Md5Of(past, CPU_TYPE_X86_64, 3),
	    Md5Hex(Bytes(past.begin() + text_offset,
	        past.begin() + text_offset + 4096)));
}

// Files made by clang and ld64.lld, checked against llvm-dwarfdump --uuid
// and, without LC_UUID, against section offsets from llvm-objdump.
class ToolchainMachoId : public ::testing::Test {
protected:
	// Runs before each test, and dir_ is an ordinary member, so every test gets its own directory
	// and source file.
	void
	SetUp() override
	{
		clang_ = testing::FindTool({"clang", "clang-14"});
		ld64_ = testing::FindTool({"ld64.lld", "ld64.lld-14"});
		dwarfdump_ =
		    testing::FindTool({"llvm-dwarfdump", "llvm-dwarfdump-14"});
		objdump_ =
		    testing::FindTool({"llvm-objdump", "llvm-objdump-14"});
		if (clang_.empty() || ld64_.empty() || dwarfdump_.empty() ||
		    objdump_.empty())
			RVL_MISSING_TOOL("clang, ld64.lld or llvm tools");
		testing::WriteFile(dir_.File("b.c"),
		    std::string("int bfunc(int x) { return x * 2; }\n"
		                "int main(void) { return bfunc(3); }\n"));
	}
	// Compiles b.c for the target and returns the object's path. A failed compile is reported with
	// EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
	std::string
	Object(const std::string &target, const std::string &name)
	{
		std::string out = dir_.File(name);
		EXPECT_TRUE(testing::RunCommand(clang_ + " -target " + target +
		    " -g -c " + dir_.File("b.c") + " -o " + out));
		return out;
	}
	testing::TempDir dir_;
	std::string clang_, ld64_, dwarfdump_, objdump_;
};

TEST_F(ToolchainMachoId, LinkedImageUuidMatchesDwarfdump)
{
	for (const char *arch : {"x86_64", "arm64"}) {
		SCOPED_TRACE(arch);
		const std::string target =
		    std::string(arch) + "-apple-macosx11.0";
		std::string obj = Object(target, std::string(arch) + ".o");
		std::string exe = dir_.File(arch);
		ASSERT_TRUE(testing::RunCommand(ld64_ + " -arch " + arch +
		    " -platform_version macos 11.0 11.0 -e _main -o " + exe +
		    " " + obj));
		std::string out;
		ASSERT_TRUE(
		    testing::RunCommand(dwarfdump_ + " --uuid " + exe, &out));
		// Skips the 6 characters of "UUID: " and takes the 36 of the UUID. The dashes stay, since
		// ConvertIdentifierToString writes them too.
		std::string want = out.substr(out.find("UUID: ") + 6, 36);
		const int32_t type = std::string(arch) == "arm64"
		    ? CPU_TYPE_ARM64
		    : CPU_TYPE_X86_64;
		unsigned char id[16];
		os_mac::FileID file_id(exe.c_str());
		// ld64.lld marks x86_64 with a capability bit in the subtype: any subtype.
		ASSERT_TRUE(file_id.MachoIdentifier(type, -1, id));
		char text[40];
		os_mac::FileID::ConvertIdentifierToString(
		    id, text, sizeof text);
		EXPECT_EQ(text, want);
	}
}

// Rebuilds the hashed bytes independently, by reading each section's size and offset from the
// llvm-objdump listing and copying those ranges out of the object.
TEST_F(ToolchainMachoId, ObjectFileWithoutUuidUsesSectionMd5)
{
	std::string obj = Object("x86_64-apple-macosx10.15", "b.o");
	std::string headers;
	ASSERT_TRUE(testing::RunCommand(
	    objdump_ + " --macho --private-headers " + obj, &headers));
	Bytes file = testing::ReadFile(obj);
	Bytes fed;
	std::istringstream lines(headers);
	std::string line;
	// Lives outside the loop because a section's size is listed on a line before its offset; when
	// the offset turns up, this holds the size belonging to it.
	uint64_t size = 0;
	while (std::getline(lines, line)) {
		std::istringstream fields(line);
		std::string key, value;
		fields >> key >> value;
		// The whole first word must match, so lines such as cmdsize or vmsize are left alone. The
		// value is parsed as hexadecimal, while the offset below is decimal.
		if (key == "size")
			size = std::stoull(value, nullptr, 16);
		// Section fields are told apart by their indentation: the line must begin with exactly
		// this text, not merely contain the word.
		if (key == "offset" && line.find("    offset ") == 0) {
			uint64_t offset = std::stoull(value);
			std::string type_line;
			std::getline(lines, type_line); // align
			while (std::getline(lines, type_line) &&
			    type_line.find("type") == std::string::npos) {
			}
			// The same rule as in Md5OfSectionBytesInCommandOrder: zero-fill sections and those at
			// offset 0 are left out. The inner loop has already ended, so the continue moves on to
			// the next listed line.
			if (type_line.find("S_ZEROFILL") != std::string::npos ||
			    offset == 0)
				continue;
			fed.insert(fed.end(), file.begin() + offset,
			    file.begin() + offset + size);
		}
	}
	// Without this check, a listing in an unexpected format would leave fed empty, and the
	// comparison would be made against the digest of nothing.
	ASSERT_FALSE(fed.empty());
	unsigned char id[16];
	os_mac::FileID file_id(obj.c_str());
	// The object has no LC_UUID, so MachoIdentifier has to fall back to the section MD5, where the
	// linked images above gave their UUID.
	ASSERT_TRUE(file_id.MachoIdentifier(CPU_TYPE_X86_64, -1, id));
	EXPECT_EQ(Hex(id, 16), Md5Hex(fed));
}

} // namespace
} // namespace dumpkit
