/*
 * Checks the ELF lookups on images made by ElfWriter, both well-formed and deliberately damaged.
 * Sections are looked up by name together with type, segments by type, and whatever does not fit
 * inside the image has to count as absent. SectionBytes reduces a section lookup to a string for
 * easy comparison. The last test covers small replacements for C string functions.
 */
#include "common/linux/elfutils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/linux/linux_libc_support.h"
#include "elf_writer.h"

namespace dumpkit {
namespace {

using testing::Bytes;
using testing::ElfWriter;

constexpr uint32_t kProgbits = 1, kNote = 7, kPtLoad = 1, kPtNote = 4;

std::string
SectionBytes(const Bytes &image, const char *name, uint32_t type)
{
	const void *start;
	size_t size;
	if (!FindElfSection(
	        image.data(), image.size(), name, type, &start, &size))
		return "<none>";
	return std::string(static_cast<const char *>(start), size);
}

TEST(ElfLookups, ValidityAndClass)
{
	ElfWriter w32(1), w64(2);
	Bytes e32 = w32.Build(), e64 = w64.Build();
	EXPECT_TRUE(IsValidElf(e32.data(), e32.size()));
	EXPECT_EQ(ElfClass(e32.data(), e32.size()), 1);
	EXPECT_EQ(ElfClass(e64.data(), e64.size()), 2);
	const char text[] = "hello, world";
	EXPECT_FALSE(IsValidElf(text, sizeof text));
	// The literal is split because a hex escape takes every hex digit after it, and would swallow
	// the E. Three bytes are too few for the four-byte magic.
	EXPECT_FALSE(IsValidElf("\x7f"
	                        "EL",
	    3));
}

TEST(ElfLookups, SectionByNameAndTypeInBothClasses)
{
	for (int cls : {1, 2}) {
		SCOPED_TRACE(cls);
		ElfWriter w(cls);
		w.AddSection(".data", kProgbits, {'w', 'r', 'o', 'n', 'g'});
		w.AddSection(".text", kNote,
		    {'n', 'o', 't', 'e'}); // right name, other type
		w.AddSection(".text", kProgbits, {'f', 'i', 'r', 's', 't'});
		// A second full match further on: the first in table order must win.
		w.AddSection(
		    ".text", kProgbits, {'s', 'e', 'c', 'o', 'n', 'd'});
		w.AddSection(".empty", kProgbits, {});
		Bytes image = w.Build();
		EXPECT_EQ(SectionBytes(image, ".text", kProgbits), "first");
		EXPECT_EQ(SectionBytes(image, ".text", kNote), "note");
		// A mere prefix of a section name must not match.
		EXPECT_EQ(SectionBytes(image, ".tex", kProgbits), "<none>");
		EXPECT_EQ(SectionBytes(image, "", kProgbits), "<none>");
		// A present section of size 0 counts as not found, with cleared outs.
		const void *start = image.data();
		// Starts from non-zero values so that the clearing checked below is visible.
		size_t size = 99;
		EXPECT_FALSE(FindElfSection(image.data(), image.size(),
		    ".empty", kProgbits, &start, &size));
		EXPECT_EQ(start, nullptr);
		EXPECT_EQ(size, 0u);
	}
}

TEST(ElfLookups, NameRunningToTheEndOfTheNameTableDoesNotMatch)
{
	// A hand-made name table whose last name has no NUL: ".text" at offset 1.
	const char names[] = {'\0', '.', 't', 'e', 'x', 't'};
	// One 64-bit header, passed straight to the lookup with the bounds of the name table and a
	// section count of 1, without an image around it.
	synth::Section headers;
	// Section header (64-bit) named at offset 1, type PROGBITS.
	headers.U32(1)
	    .U32(kProgbits)
	    .U64(0)
	    .U64(0)
	    .U64(0)
	    .U64(4)
	    .U32(0)
	    .U32(0)
	    .U64(1)
	    .U64(0);
	ElfSectionHeader found;
	EXPECT_FALSE(FindElfSectionByName<ElfClass64>(".text", kProgbits,
	    headers.bytes().data(), names, names + sizeof names, 1, &found));
	EXPECT_FALSE(FindElfSectionByName<ElfClass64>(".tex", kProgbits,
	    headers.bytes().data(), names, names + sizeof names, 1, &found));
	// The same name with its NUL is found, so the missing terminator alone caused the failures
	// above.
	const char terminated[] = {'\0', '.', 't', 'e', 'x', 't', '\0'};
	EXPECT_TRUE(FindElfSectionByName<ElfClass64>(".text", kProgbits,
	    headers.bytes().data(), terminated, terminated + sizeof terminated,
	    1, &found));
	EXPECT_EQ(found.sh_size, 4u);
}

TEST(ElfLookups, SegmentsOfOneTypeInTableOrder)
{
	ElfWriter w(2);
	// A segment of another type comes first and must be left out of the result.
	w.AddSegment(kPtLoad, {1, 2, 3}, 0x400000);
	w.AddSegment(kPtNote, {'a', 'b'});
	w.AddSegment(kPtNote, {'c', 'd', 'e'});
	Bytes image = w.Build();
	std::vector<ElfSegment> notes;
	ASSERT_TRUE(
	    FindElfSegments(image.data(), image.size(), kPtNote, &notes));
	ASSERT_EQ(notes.size(), 2u);
	EXPECT_EQ(std::string(
	              static_cast<const char *>(notes[0].start), notes[0].size),
	    "ab");
	EXPECT_EQ(std::string(
	              static_cast<const char *>(notes[1].start), notes[1].size),
	    "cde");

	ElfWriter none(1);
	Bytes plain = none.Build();
	std::vector<ElfSegment> empty;
	// True means the image could be searched, not that something was found: without segments the
	// list just stays empty.
	EXPECT_TRUE(
	    FindElfSegments(plain.data(), plain.size(), kPtNote, &empty));
	EXPECT_TRUE(empty.empty());

	ElfWriter bad_class(2);
	// Only the class byte becomes 3; the rest remains a regular 64-bit image. Unlike the case
	// above, the search itself must now fail.
	bad_class.set_class_byte(3);
	Bytes bad = bad_class.Build();
	EXPECT_FALSE(FindElfSegments(bad.data(), bad.size(), kPtNote, &empty));
}

// Tables, names and section bytes that reach past the image are never read
// and count as absent.
TEST(ElfLookups, StructuresPastTheImageCountAsAbsent)
{
	ElfWriter w(2);
	w.AddSection(".text", kProgbits, Bytes(32, 0x90));
	w.AddSegment(kPtNote, {'a', 'b', 'c', 'd'});
	Bytes image = w.Build();
	ElfImage whole(image.data(), image.size());
	// The null section, .text and the .shstrtab that the writer adds.
	ASSERT_EQ(whole.section_count(), 3u);
	ASSERT_EQ(whole.segment_count(), 1u);

	// Cut inside the section-header table: no section is found.
	Bytes cut(image.begin(), image.end() - 8);
	// The header table comes last in the image, so the cut damages only the .shstrtab entry. The
	// header of .text is intact, but a table that does not fit is dropped as a whole.
	EXPECT_EQ(SectionBytes(cut, ".text", kProgbits), "<none>");
	EXPECT_EQ(ElfImage(cut.data(), cut.size()).section_count(), 0u);

	// A section whose offset points past the end.
	Bytes moved = image;
	ElfSectionHeader text;
	ASSERT_TRUE(whole.GetSection(1, &text));
	// Position of entry 1: the table's start plus one entry for the null section.
	const size_t shoff = whole.header().e_shoff + ElfWriter::ShdrSize(2);
	// The start is still inside the image, but the 32 bytes of .text from there would run 28 past
	// its end.
	const uint64_t far = image.size() - 4;
	memcpy(&moved[shoff + 24], &far, 8); // sh_offset of section 1
	EXPECT_EQ(SectionBytes(moved, ".text", kProgbits), "<none>");

	// A file shorter than its header reads the missing fields as zero.
	ElfImage tiny(image.data(), 20);
	// 20 bytes cover the identification, type and machine, enough to be valid. The 64-bit e_shoff
	// sits at byte 40 and so reads as zero.
	EXPECT_TRUE(tiny.valid());
	EXPECT_EQ(tiny.section_count(), 0u);
	EXPECT_EQ(tiny.header().e_shoff, 0u);
}

TEST(LibcSupport, ComparesAsSignedBytes)
{
	EXPECT_EQ(my_strlen("abc"), 3u);
	EXPECT_EQ(my_strcmp("abc", "abc"), 0);
	EXPECT_EQ(my_strcmp("abc", "abd"), -1);
	EXPECT_EQ(my_strcmp("abd", "abc"), 1);
	// The shorter string sorts first, as its NUL compares below 'c'.
	EXPECT_EQ(my_strcmp("ab", "abc"), -1);
	EXPECT_EQ(
	    my_strcmp("\x80", "a"), -1); // 0x80 is negative as a signed byte
	// The limit stops the comparison before the differing fourth character; a limit of 0 makes any
	// two strings equal.
	EXPECT_EQ(my_strncmp("abcx", "abcy", 3), 0);
	EXPECT_EQ(my_strncmp("a", "b", 0), 0);
	char buf[4] = {1, 2, 3, 4};
	my_memset(buf, 7, 3);
	EXPECT_EQ(buf[2], 7);
	// The byte after the requested three must keep its value.
	EXPECT_EQ(buf[3], 4);
}

} // namespace
} // namespace dumpkit
