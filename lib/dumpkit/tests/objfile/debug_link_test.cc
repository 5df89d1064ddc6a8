/*
 * Checks the running CRC-32 against zlib, and the search for a separate debug file through a
 * .gnu_debuglink section. Most lookup tests build the section by hand, pass it to ReadDebugLink
 * with a list of folders, and compare the returned path and the text on stderr. The fixture
 * supplies an object file, three empty folders and the CRC of one fixed text, which a test writes
 * wherever it wants a match. The last test lets objcopy write the link instead, so layout and CRC
 * are also checked against an independent tool.
 */
#include "common/linux/debug_link.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/linux/crc32.h"
#include "common/linux/elfutils.h"
#include "elf_writer.h"
#include "missing_tool.h"
#include "test_support.h"

namespace dumpkit {
namespace {

using testing::Bytes;
using testing::StderrCapture;
using testing::TempDir;

// Lays out the name with its NUL, padding to a multiple of four, then the CRC in the file's byte
// order. For "prog.debug" that is 11 bytes, padded to 12, and 16 with the CRC.
Bytes
DebugLinkSection(const std::string &name, uint32_t crc, bool big_endian = false)
{
	synth::Section s(big_endian ? synth::kBig : synth::kLittle);
	s.Str(name, name.size() + 1).Align(4).U32(crc);
	return s.bytes();
}

TEST(Crc32, MatchesZlibWholeAndInPieces)
{
	std::vector<uint8_t> data(10000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(i * 31 + 7);
	const uint32_t want =
	    uint32_t(crc32(0, data.data(), uInt(data.size())));
	EXPECT_EQ(UpdateCrc32(0, data.data(), data.size()), want);
	uint32_t pieces = 0;
	// 777 does not divide 10000: twelve full pieces cover 9324 bytes and the last has 676, which
	// is why the length is clamped.
	for (size_t at = 0; at < data.size(); at += 777)
		pieces = UpdateCrc32(pieces, data.data() + at,
		    std::min<size_t>(777, data.size() - at));
	EXPECT_EQ(pieces, want);
	// An empty piece must leave the running value unchanged.
	EXPECT_EQ(UpdateCrc32(0x1234, data.data(), 0), 0x1234u);
	// The standard check value of CRC-32 for these nine digits.
	EXPECT_EQ(UpdateCrc32(0, "123456789", 9), 0xCBF43926u);
}

bool
FindElfSectionForTest(const Bytes &image, const void **start, size_t *size)
{
	return FindElfSection(
	    image.data(), image.size(), ".gnu_debuglink", 1, start, size);
}

class DebugLinkTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		mkdir(dir_.File("a").c_str(), 0755);
		mkdir(dir_.File("b").c_str(), 0755);
		mkdir(dir_.File("c").c_str(), 0755);
		testing::WriteFile(
		    dir_.File("obj"), std::string("object file"));
		// Any file written with contents_ matches a link that carries crc_.
		contents_ = "the debug file's contents";
		crc_ = UpdateCrc32(0, contents_.data(), contents_.size());
	}
	std::string
	Read(const Bytes &section, const std::vector<std::string> &dirs,
	    std::string *err, bool big_endian = false)
	{
		StderrCapture capture;
		std::string found = ReadDebugLink(section.data(),
		    section.size(), big_endian, dir_.File("obj"), dirs);
		*err = capture.Stop();
		return found;
	}
	TempDir dir_;
	std::string contents_;
	uint32_t crc_;
};

TEST_F(DebugLinkTest, NamesThatLeaveTheDebugFolderAreRefused)
{
	// A file outside the debug folder whose CRC matches must never be taken.
	testing::WriteFile(dir_.File("secret"), contents_);
	testing::WriteFile(dir_.File("a/..."), contents_);
	// "../secret" seen from folder a reaches the planted file with the right CRC, so only the
	// check of the name can refuse it. "..." is an ordinary file name despite its dots and must be
	// found.
	struct Case {
		const char *name;
		bool found;
	} cases[] = {
	    {"../secret", false},
	    {"a/../../secret", false},
	    {"..", false},
	    {".", false},
	    {"/etc/passwd", false},
	    {"...", true},
	};
	for (const Case &c : cases) {
		std::string err;
		std::string found = Read(
		    DebugLinkSection(c.name, crc_), {dir_.File("a")}, &err);
		EXPECT_EQ(!found.empty(), c.found) << c.name << ": " << err;
		if (!c.found) {
			EXPECT_NE(err.find("not a plain file name"),
			    std::string::npos)
			    << c.name;
		}
	}
}

TEST_F(DebugLinkTest, FindsTheFirstCandidateWithTheRightCrc)
{
	testing::WriteFile(
	    dir_.File("b/prog.debug"), std::string("something else"));
	testing::WriteFile(dir_.File("c/prog.debug"), contents_);
	std::string err;
	std::string found = Read(DebugLinkSection("prog.debug", crc_),
	    {dir_.File("a"), dir_.File("b"), dir_.File("c")}, &err);
	EXPECT_EQ(found, dir_.File("c") + "/prog.debug");
	// Folder a has no such file, and the exact comparison shows that this miss goes unreported
	// once a later folder matches.
	EXPECT_EQ(err,
	    "Error reading debug ELF file - CRC32 mismatch: " + dir_.File("b") +
	        "/prog.debug\n");

	// A big-endian file's CRC is stored big-endian.
	found = Read(DebugLinkSection("prog.debug", crc_, true),
	    {dir_.File("c")}, &err, true);
	EXPECT_EQ(found, dir_.File("c") + "/prog.debug");
}

TEST_F(DebugLinkTest, ListsTriedDirectoriesButNotTheObjectItself)
{
	std::string err;
	// The link names the object file in its own directory: skipped silently.
	std::string found = Read(
	    DebugLinkSection("obj", crc_), {dir_.path(), dir_.File("a")}, &err);
	EXPECT_EQ(found, "");
	EXPECT_EQ(err,
	    "Failed to find debug ELF file for '" + dir_.File("obj") +
	        "' after trying:\n  " + dir_.File("a") + "/obj\n");
}

TEST_F(DebugLinkTest, SectionSizeMustMatchTheName)
{
	std::string err;
	Bytes section = DebugLinkSection("123456789", crc_);
	ASSERT_EQ(section.size(), 16u);
	section.resize(20, 0);
	EXPECT_EQ(Read(section, {dir_.File("a")}, &err), "");
	// The sizes are printed in hexadecimal: the name needs 10 bytes, 12 when padded, 16 (0x10)
	// with the CRC, while the section was stretched to 20 (0x14).
	EXPECT_EQ(
	    err, "Mismatched .gnu_debuglink string / section size: 10 14\n");

	// A name with no NUL inside the section is never read past it.
	Bytes unterminated = {'a', 'b', 'c', 'd'};
	EXPECT_EQ(Read(unterminated, {dir_.File("a")}, &err), "");
	EXPECT_NE(err.find("Mismatched .gnu_debuglink"), std::string::npos);
}

TEST_F(DebugLinkTest, UnresolvableObjectPath)
{
	StderrCapture capture;
	// Name and CRC are arbitrary here, since the object's path fails to resolve.
	Bytes section = DebugLinkSection("x", 0);
	EXPECT_EQ(ReadDebugLink(section.data(), section.size(), false,
	              dir_.File("missing"), {dir_.File("a")}),
	    "");
	EXPECT_EQ(capture.Stop(),
	    "Cannot resolve absolute path for " + dir_.File("missing") + "\n");
}

// objcopy writes the link; its CRC is the one computed here.
TEST_F(DebugLinkTest, ObjcopyDebugLink)
{
	if (testing::FindTool({"gcc"}).empty() ||
	    testing::FindTool({"objcopy"}).empty())
		RVL_MISSING_TOOL("gcc or objcopy");
	testing::WriteFile(
	    dir_.File("p.c"), std::string("int main(void) { return 0; }\n"));
	const std::string exe = dir_.File("p"), dbg = dir_.File("c/p.debug");
	ASSERT_TRUE(
	    testing::RunCommand("gcc -g -o " + exe + " " + dir_.File("p.c")));
	// The debug file must be extracted first, because the next command strips the executable in
	// place.
	ASSERT_TRUE(testing::RunCommand(
	    "objcopy --only-keep-debug " + exe + " " + dbg));
	// Runs inside folder c because objcopy opens p.debug by that bare name to compute its CRC.
	ASSERT_TRUE(testing::RunCommand("cd " + dir_.File("c") +
	    " && objcopy --strip-debug " + "--add-gnu-debuglink=p.debug " +
	    exe));
	Bytes image = testing::ReadFile(exe);
	const void *start;
	size_t size;
	ASSERT_TRUE(FindElfSectionForTest(image, &start, &size));
	StderrCapture capture;
	EXPECT_EQ(ReadDebugLink(start, size, false, exe,
	              {dir_.File("a"), dir_.File("c")}),
	    dbg);
	EXPECT_EQ(capture.Stop(), "");
}

} // namespace
} // namespace dumpkit
