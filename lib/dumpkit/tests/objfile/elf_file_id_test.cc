/*
 * Checks the identifier that FileID derives from an ELF image, with images built in memory by
 * ElfWriter and with programs linked by the local gcc. The expected order of sources is a build-id
 * note in a note segment, then the .note.gnu.build-id section, then an XOR hash over the start of
 * .text. Identify reduces an image to one string holding both printed forms, which most note cases
 * compare. The hash tests compute the expected bytes themselves, and the toolchain tests take
 * theirs from readelf.
 */
#include "common/linux/file_id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "common/linux/elfutils.h"
#include "elf_writer.h"
#include "missing_tool.h"
#include "test_support.h"

namespace dumpkit {
namespace {

using os_linux::FileID;
using testing::Bytes;
using testing::ElfNote;
using testing::ElfWriter;

constexpr uint32_t kProgbits = 1, kShtNote = 7, kPtNote = 4;

// Values wrap at 256. Different starting values keep the ids distinguishable, so a result shows
// which note it came from: Sequence(20, 0x10) is 0x10 to 0x23.
Bytes
Sequence(size_t n, uint8_t first = 0)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = uint8_t(first + i);
	return b;
}

// Puts two notes back to back in one segment. ElfNote pads its output to 4 bytes, so the second
// header starts aligned.
Bytes
Concat(const Bytes &a, const Bytes &b)
{
	Bytes out = a;
	out.insert(out.end(), b.begin(), b.end());
	return out;
}

// Identifier of an image as (debug identifier, code identifier), or "none".
std::string
Identify(const Bytes &image)
{
	std::vector<uint8_t> id;
	if (!FileID::ElfFileIdentifierFromMappedFile(
	        image.data(), image.size(), &id))
		return "none";
	// The debug identifier is 32 hex digits plus the appended "0", then comes one space. The code
	// identifier therefore starts at index 34, which the tests rely on in substr(34).
	return FileID::ConvertIdentifierToUUIDString(id) + "0 " +
	    FileID::ConvertIdentifierToString(id);
}

TEST(ElfFileId, WorkedExamples)
{
	// The debug form uses the first 16 bytes and reverses the leading 4-, 2- and 2-byte groups: 00
	// 01 02 03 prints as 03020100, 04 05 as 0504. Bytes 16 to 19 show up only in the code
	// identifier, which keeps file order.
	std::vector<uint8_t> twenty = Sequence(20);
	EXPECT_EQ(FileID::ConvertIdentifierToUUIDString(twenty) + "0",
	    "030201000504070608090A0B0C0D0E0F0");
	EXPECT_EQ(FileID::ConvertIdentifierToString(twenty),
	    "000102030405060708090A0B0C0D0E0F10111213");
	// A short id is filled with zeros before the groups are reversed, so the lone fifth byte 23
	// pairs with 00 and prints as 0023. The code identifier stays at five bytes.
	std::vector<uint8_t> five = {0xAB, 0xCD, 0xEF, 0x01, 0x23};
	EXPECT_EQ(FileID::ConvertIdentifierToUUIDString(five) + "0",
	    "01EFCDAB0023000000000000000000000");
	EXPECT_EQ(FileID::ConvertIdentifierToString(five), "ABCDEF0123");
}

TEST(ElfFileId, BuildIdNotesAndTheirPrecedence)
{
	const Bytes seg_id = Sequence(20, 0x10), sec_id = Sequence(20, 0x40),
	            short_id = Sequence(8, 1);
	// Both places hold a build id here. The result has to equal that of an image with only the
	// segment, so the section must not influence it.
	const std::string seg = Identify([&] {
		ElfWriter w;
		w.AddSection(
		    ".note.gnu.build-id", kShtNote, ElfNote(3, "GNU", sec_id));
		w.AddSegment(kPtNote, ElfNote(3, "GNU", seg_id));
		return w.Build();
	}());
	EXPECT_EQ(seg, Identify([&] {
		ElfWriter w;
		w.AddSegment(kPtNote, ElfNote(3, "GNU", seg_id));
		return w.Build();
	}()));
	EXPECT_EQ(seg.substr(34), FileID::ConvertIdentifierToString(seg_id));

	struct Case {
		const char *what;
		Bytes image;
		std::string code_id;
	};
	auto with = [](auto fill) {
		ElfWriter w;
		fill(w);
		return w.Build();
	};
	const Case cases[] = {
	    {"segments without a type-3 note fall back to the section",
	        with([&](ElfWriter &w) {
		        w.AddSegment(kPtNote, ElfNote(1, "GNU", {1, 2, 3, 4}));
		        w.AddSection(".note.gnu.build-id", kShtNote,
		            ElfNote(3, "GNU", sec_id));
	        }),
	        FileID::ConvertIdentifierToString(sec_id)},
	    {"the owner name is not compared", with([&](ElfWriter &w) {
		     // No section is added, so there is nothing to fall back on: getting seg_id proves
		     // that the note owned by "Go" was accepted.
		     w.AddSegment(kPtNote, ElfNote(3, "Go", seg_id));
	     }),
	        FileID::ConvertIdentifierToString(seg_id)},
	    {"the second note segment is searched too", with([&](ElfWriter &w) {
		     w.AddSegment(kPtNote, ElfNote(1, "GNU", {9, 9, 9, 9}));
		     w.AddSegment(kPtNote,
		         Concat(ElfNote(2, "GNU", {}),
		             ElfNote(3, "GNU", short_id)));
	     }),
	        "0102030405060708"},
	    {"an empty first build id hides a later one in the same range",
	        with([&](ElfWriter &w) {
		        // The second note holds a good id, yet sec_id is expected: the empty type-3 note
		        // ends the search of this segment and the lookup moves on to the section.
		        w.AddSegment(kPtNote,
		            Concat(ElfNote(3, "GNU", {}),
		                ElfNote(3, "GNU", seg_id)));
		        w.AddSection(".note.gnu.build-id", kShtNote,
		            ElfNote(3, "GNU", sec_id));
	        }),
	        FileID::ConvertIdentifierToString(sec_id)},
	    {"a note running past its segment gives nothing",
	        with([&](ElfWriter &w) {
		        Bytes note = ElfNote(3, "GNU", seg_id);
		        // The full note is 12 header bytes, 4 for "GNU" with its NUL and 20 of id, 36 in
		        // all. Cut to 32, its header still announces 20 id bytes.
		        note.resize(note.size() - 4);
		        w.AddSegment(kPtNote, note);
		        w.AddSection(".note.gnu.build-id", kShtNote,
		            ElfNote(3, "GNU", sec_id));
	        }),
	        FileID::ConvertIdentifierToString(sec_id)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string id = Identify(c.image);
		// Stops before substr(34), which would throw on the four-character "none".
		ASSERT_NE(id, "none");
		EXPECT_EQ(id.substr(34), c.code_id);
	}
	// An 8-byte build id: bytes 8-15 of the debug identifier are zero.
	EXPECT_EQ(Identify(cases[2].image).substr(0, 33),
	    "040302010605080700000000000000000");
}

TEST(ElfFileId, TextHash)
{
	// 20 bytes of .text followed by other bytes in the file: the second block
	// takes 12 bytes past the section's end.
	Bytes text = Sequence(20, 1);
	// .text takes 20 bytes and .after starts 24 bytes from .text's start. The second hash block is
	// thus 4 bytes of .text, 4 of padding and 0xA0 to 0xA7.
	Bytes after = Sequence(16, 0xA0);
	ElfWriter w;
	w.AddSection(".text", kProgbits, text);
	w.AddSection(
	    ".after", kProgbits, after); // follows at the next 8-byte boundary
	Bytes image = w.Build();
	const uint8_t *p = nullptr;
	{
		const void *start;
		size_t size;
		ASSERT_TRUE(FindElfSection(image.data(), image.size(), ".text",
		    kProgbits, &start, &size));
		p = static_cast<const uint8_t *>(start);
	}
	std::vector<uint8_t> expected(16, 0);
	// Reads 32 bytes although the section has 20. That is within bounds because p points into
	// image, where .after follows.
	for (size_t i = 0; i < 32; i++)
		expected[i % 16] ^= p[i];
	std::vector<uint8_t> id;
	ASSERT_TRUE(FileID::ElfFileIdentifierFromMappedFile(
	    image.data(), image.size(), &id));
	EXPECT_EQ(id, expected);

	// 10000 bytes: exactly the first 4096 enter the hash.
	Bytes big(10000);
	// Without the i >> 8 term the pattern would repeat every 256 bytes, and the 16 equal repeats
	// in 4096 bytes would cancel to zero under XOR.
	for (size_t i = 0; i < big.size(); i++)
		big[i] = uint8_t(i * 7 + (i >> 8));
	ElfWriter wb;
	wb.AddSection(".text", kProgbits, big);
	Bytes big_image = wb.Build();
	std::vector<uint8_t> want(16, 0);
	for (size_t i = 0; i < 4096; i++)
		want[i % 16] ^= big[i];
	id.clear();
	ASSERT_TRUE(FileID::ElfFileIdentifierFromMappedFile(
	    big_image.data(), big_image.size(), &id));
	EXPECT_EQ(id, want);
	// A text hash has 16 bytes, hence 32 digits, where a 20-byte build id gives 40.
	EXPECT_EQ(FileID::ConvertIdentifierToString(id).size(), 32u);

	// A .text at the very end of the file: the bytes past the end count as zero.
	ElfWriter wt;
	wt.AddSection(".text", kProgbits, {1, 2, 3});
	Bytes tail = wt.Build();
	ElfImage parsed(tail.data(), tail.size());
	const uint64_t at_end = tail.size() - 3;
	// Overwrites sh_offset, at byte 24 of a 64-bit section header, in entry 1; entry 0 is the null
	// section. The 3-byte .text then ends with the file, and 13 bytes of its only hash block lie
	// outside.
	memcpy(&tail[parsed.header().e_shoff + ElfWriter::ShdrSize(2) + 24],
	    &at_end, 8);
	std::vector<uint8_t> end_want(16, 0);
	for (size_t i = 0; i < 3; i++)
		end_want[i] = tail[at_end + i];
	id.clear();
	ASSERT_TRUE(FileID::ElfFileIdentifierFromMappedFile(
	    tail.data(), tail.size(), &id));
	EXPECT_EQ(id, end_want);

	// Neither build id nor usable .text.
	ElfWriter empty_text;
	empty_text.AddSection(".text", kProgbits, {});
	EXPECT_EQ(Identify(empty_text.Build()), "none");
	EXPECT_EQ(Identify(ElfWriter().Build()), "none");
}

// Identifiers of files built by the local toolchain, checked against
// `readelf -n`.
class ToolchainElfId : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		if (testing::FindTool({"gcc"}).empty() ||
		    testing::FindTool({"readelf"}).empty())
			RVL_MISSING_TOOL("gcc or readelf");
		testing::WriteFile(dir_.File("a.c"),
		    "int f(int x) { return x * 3; }\nint main(void) { return "
		    "f(1); }\n");
	}
	// Returns an empty path when gcc fails. Callers must check it: one test skips that flag set,
	// the other asserts.
	std::string
	Build(const std::string &name, const std::string &flags)
	{
		std::string out = dir_.File(name);
		if (!testing::RunCommand("gcc -g -O1 " + flags + " -o " + out +
		        " " + dir_.File("a.c")))
			return "";
		return out;
	}
	testing::TempDir dir_;
};

std::string
ReadelfBuildId(const std::string &path)
{
	std::string out;
	testing::RunCommand("readelf -n " + path, &out);
	size_t at = out.find("Build ID: ");
	if (at == std::string::npos)
		return "";
	// 10 is the length of "Build ID: ". The digits run to the end of that line and are put in
	// upper case below, as FileID prints them.
	std::string hex = out.substr(at + 10, out.find('\n', at) - at - 10);
	for (char &c : hex)
		c = char(toupper(c));
	return hex;
}

TEST_F(ToolchainElfId, MatchesReadelf)
{
	for (const char *flags :
	    {"", "-Wl,--build-id=md5", "-Wl,--build-id=sha1", "-m32"}) {
		SCOPED_TRACE(flags);
		std::string path = Build("a.out", flags);
		if (path.empty())
			continue; // e.g. no 32-bit libraries
		Bytes image = testing::ReadFile(path);
		std::string want = ReadelfBuildId(path);
		ASSERT_FALSE(want.empty());
		std::vector<uint8_t> id;
		ASSERT_TRUE(FileID::ElfFileIdentifierFromMappedFile(
		    image.data(), image.size(), &id));
		EXPECT_EQ(FileID::ConvertIdentifierToString(id), want);
		// Applies the debug identifier's byte order to hex text, where byte n sits at index 2n:
		// bytes 3 2 1 0, then 5 4, then 7 6, then 8 to 15 unchanged.
		std::string guid = want.substr(6, 2) + want.substr(4, 2) +
		    want.substr(2, 2) + want.substr(0, 2) + want.substr(10, 2) +
		    want.substr(8, 2) + want.substr(14, 2) +
		    want.substr(12, 2) + want.substr(16, 16);
		EXPECT_EQ(FileID::ConvertIdentifierToUUIDString(id), guid);
	}
}

TEST_F(ToolchainElfId, ChosenBuildIdAndTextHash)
{
	// The same five bytes as in WorkedExamples, this time placed in the file by the linker.
	std::string chosen = Build("chosen", "-Wl,--build-id=0xABCDEF0123");
	ASSERT_FALSE(chosen.empty());
	EXPECT_EQ(Identify(testing::ReadFile(chosen)),
	    "01EFCDAB0023000000000000000000000 ABCDEF0123");

	std::string none = Build("none", "-Wl,--build-id=none");
	ASSERT_FALSE(none.empty());
	Bytes image = testing::ReadFile(none);
	// Oracle: .text's offset and size from readelf, hashed here.
	std::string sections;
	ASSERT_TRUE(testing::RunCommand("readelf -SW " + none, &sections));
	std::istringstream lines(sections);
	std::string line;
	uint64_t offset = 0, size = 0;
	while (std::getline(lines, line)) {
		// The spaces on both sides keep names that merely begin with .text from matching. The 7
		// below skips this whole pattern, leaving type, address, offset and size, the numbers in
		// hex without a prefix.
		size_t at = line.find(" .text ");
		if (at == std::string::npos)
			continue;
		std::istringstream fields(line.substr(at + 7));
		std::string type, addr, off, sz;
		fields >> type >> addr >> off >> sz;
		offset = std::stoull(off, nullptr, 16);
		size = std::stoull(sz, nullptr, 16);
	}
	ASSERT_GT(size, 0u);
	std::vector<uint8_t> want(16, 0);
	const uint64_t limit = std::min<uint64_t>(size, 4096);
	// Steps by whole blocks, so a last partial block reads on past the section's end, as the hash
	// does. Only the end of the image stops it.
	for (uint64_t block = 0; block < limit; block += 16)
		for (uint64_t i = 0;
		     i < 16 && offset + block + i < image.size(); i++)
			want[i] ^= image[offset + block + i];
	std::vector<uint8_t> id;
	ASSERT_TRUE(FileID::ElfFileIdentifierFromMappedFile(
	    image.data(), image.size(), &id));
	EXPECT_EQ(id, want);
}

} // namespace
} // namespace dumpkit
