/*
 * Feeds in-memory Mach-O and fat images to FatReader and Reader, then checks what they return and
 * the exact text they put on standard error. MachOWriter and FatFile build the images, which the
 * tests shorten or patch to break one field at a time. A Recorder is passed over the load commands
 * of an image and keeps what it is shown for later checks. Its byte lists are copies, but the
 * contents of its segments and section maps point into the image, so the image must outlive checks
 * on those.
 */
#include "dumpkit/common/mac/macho_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "macho_writer.h"
#include "test_support.h"

namespace dumpkit {
namespace mach_o {
namespace {

using testing::Bytes;
using testing::FatFile;
using testing::MachOSection;
using testing::MachOWriter;
using testing::StderrCapture;

// Runs the fat reader over `bytes`; returns its stderr.
std::string
ReadFat(const Bytes &bytes, std::vector<SuperFatArch> *out, bool *ok)
{
	// Capture starts before the read and stops after it, so the returned text is what this one
	// read reported. The reader is local, which is why its member list is copied out before
	// returning.
	StderrCapture capture;
	FatReader::Reporter reporter("F");
	FatReader reader(&reporter);
	*ok = reader.Read(bytes.data(), bytes.size());
	*out = reader.object_files();
	return capture.Stop();
}

TEST(FatReader, ListsMembersAndRejectsBadContainers)
{
	std::vector<SuperFatArch> files;
	bool ok;
	// Zero to three bytes cannot hold the four-byte magic, so even the right first byte gives the
	// same message as an unknown file.
	for (size_t n = 0; n < 4; n++) {
		EXPECT_EQ(ReadFat(Bytes(n, 0xCA), &files, &ok),
		    "F: file is neither a fat binary file nor a Mach-O object "
		    "file\n");
		EXPECT_FALSE(ok);
	}

	Bytes member = MachOWriter(CPU_TYPE_X86_64, 3, true).Build();
	Bytes fat = FatFile(
	    {{CPU_TYPE_X86_64, 3, member}, {CPU_TYPE_ARM64, 0, member}});
	EXPECT_EQ(ReadFat(fat, &files, &ok), "");
	ASSERT_TRUE(ok);
	ASSERT_EQ(files.size(), 2u);
	EXPECT_EQ(files[1].cputype, uint32_t(CPU_TYPE_ARM64));
	// The first member is a bare 32-byte header at 4096. The next offset is 4096 + 32 + 4095 =
	// 8223, rounded down to a multiple of 4096, which gives 8192.
	EXPECT_EQ(files[1].offset, 8192u);
	EXPECT_EQ(files[1].size, member.size());
	// The alignment is a power of two: 12 stands for 4096 bytes.
	EXPECT_EQ(files[1].align, 12u);

	// A member ending exactly at the end is accepted, one byte further is not.
	Bytes exact = fat;
	// FatFile puts no padding after the last member, so the length here is 8192 + 32 = 8224, and
	// dropping one byte cuts into that member.
	exact.resize(files[1].offset + files[1].size);
	EXPECT_EQ(ReadFat(exact, &files, &ok), "");
	EXPECT_TRUE(ok);
	exact.pop_back();
	EXPECT_EQ(ReadFat(exact, &files, &ok),
	    "F: file too short for the object files it claims to contain\n");
	EXPECT_FALSE(ok);

	// A huge count ends at the first entry that does not fit.
	synth::Section huge(synth::kBig);
	// After the magic and the count come one whole 20-byte entry, with offset 0 and size 0, and 4
	// bytes of a second. A reader that sized its list from the count first would ask for
	// 4294967295 entries.
	huge.U32(0xCAFEBABE)
	    .U32(0xFFFFFFFF)
	    .U32(7)
	    .U32(3)
	    .U32(0)
	    .U32(0)
	    .U32(12)
	    .U32(7);
	EXPECT_EQ(ReadFat(huge.bytes(), &files, &ok),
	    "F: file too short for the data it claims to contain\n");
	EXPECT_FALSE(ok);
	// The magic is complete but the count is cut after two bytes. The file is already known to be
	// fat, so the message is about its length and not its type.
	EXPECT_EQ(ReadFat({0xCA, 0xFE, 0xBA, 0xBE, 0, 0}, &files, &ok),
	    "F: file too short for the data it claims to contain\n");

	// No members is a valid container: the read succeeds with an empty list and no message.
	synth::Section zero(synth::kBig);
	zero.U32(0xCAFEBABE).U32(0);
	EXPECT_EQ(ReadFat(zero.bytes(), &files, &ok), "");
	EXPECT_TRUE(ok);
	EXPECT_TRUE(files.empty());

	// This magic marks the fat format with 64-bit offsets, which the reader reports as an unknown
	// file.
	synth::Section fat64(synth::kBig);
	fat64.U32(0xCAFEBABF).U32(0);
	EXPECT_EQ(ReadFat(fat64.bytes(), &files, &ok),
	    "F: file is neither a fat binary file nor a Mach-O object file\n");

	// A thin file is one member covering the whole file.
	Bytes thin = MachOWriter(CPU_TYPE_POWERPC, 0, false, true).Build();
	EXPECT_EQ(ReadFat(thin, &files, &ok), "");
	ASSERT_EQ(files.size(), 1u);
	EXPECT_EQ(files[0].cputype, uint32_t(CPU_TYPE_POWERPC));
	EXPECT_EQ(files[0].offset, 0u);
	EXPECT_EQ(files[0].size, thin.size());
	// A thin header has no alignment field, so this value comes from the reader itself.
	EXPECT_EQ(files[0].align, 12u);
}

struct ReadResult {
	bool ok;
	std::string err;
};

// The caller supplies the reader, so its header accessors can still be queried after the read.
ReadResult
ReadHeader(const Bytes &b, int32_t type, int32_t subtype, Reader *reader)
{
	StderrCapture capture;
	bool ok = reader->Read(b.data(), b.size(), type, subtype);
	return {ok, capture.Stop()};
}

TEST(MachOReader, HeaderChecks)
{
	Reader::Reporter reporter("O");
	struct Case {
		const char *what;
		Bytes bytes;
		int32_t type, subtype;
		std::string err;
	};
	const Bytes x64 = MachOWriter(CPU_TYPE_X86_64, 3, true).Build();
	const Bytes arm64e = MachOWriter(CPU_TYPE_ARM64, 2, true).Build();
	// A 32-bit header is 28 bytes and the command is 8 + 64 = 72. Cutting the file to 40 bytes
	// keeps the header whole but leaves 12 of the 72 bytes it announces.
	Bytes short_region = MachOWriter(CPU_TYPE_X86, 3, false)
	                         .Command(0x99, Bytes(64, 0))
	                         .Build();
	short_region.resize(40);
	// An expected type of -1 accepts any CPU. 16777228 is CPU_TYPE_ARM64, 0x0100000C, in decimal.
	// The truncated header keeps 30 of 32 bytes, so its magic and CPU type can be read but its
	// last field cannot.
	const Case cases[] = {
	    {"three bytes", Bytes(3, 0xCF), -1, 0,
	        "O: file does not contain a complete Mach-O header\n"},
	    {"32-bit type on a 64-bit file", x64, CPU_TYPE_X86, 3,
	        "O: file is not a Mach-O object file\n"},
	    {"subtype mismatch", arm64e, CPU_TYPE_ARM64, 0,
	        "O: CPU type 16777228, subtype 2 does not match expected type "
	        "16777228, subtype 0\n"},
	    {"unsupported expected type", x64, 99, 0,
	        "O: CPU type 99 is not supported\n"},
	    {"truncated header", Bytes(x64.begin(), x64.begin() + 30),
	        CPU_TYPE_X86_64, 3,
	        "O: file does not contain a complete Mach-O header\n"},
	    {"truncated command region", short_region, CPU_TYPE_X86, 3,
	        "O: file too short to hold load command region given in Mach-O "
	        "header\n"},
	    {"not Mach-O for any type", Bytes(64, 0x41), -1, 0,
	        "O: file is not a Mach-O object file\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Reader reader(&reporter);
		ReadResult r = ReadHeader(c.bytes, c.type, c.subtype, &reader);
		EXPECT_FALSE(r.ok);
		EXPECT_EQ(r.err, c.err);
	}
	Reader ppc(&reporter);
	// The image is a temporary that dies with this statement, so only header values are checked
	// afterwards. File type 6 differs from the writer's default of 2, which shows that the field
	// is really read.
	ASSERT_TRUE(
	    ReadHeader(MachOWriter(CPU_TYPE_POWERPC, 0, false, true, 6).Build(),
	        CPU_TYPE_POWERPC, 0, &ppc)
	        .ok);
	EXPECT_TRUE(ppc.big_endian());
	EXPECT_FALSE(ppc.bits_64());
	EXPECT_EQ(ppc.file_type(), 6u);
	Reader any(&reporter);
	// With type -1 the subtype is ignored: the image has 3, not 12345.
	ASSERT_TRUE(ReadHeader(x64, -1, 12345, &any).ok);
	EXPECT_EQ(any.cpu_type(), CPU_TYPE_X86_64);
}

// Records what a walk visits.
class Recorder : public Reader::LoadCommandHandler {
public:
	explicit Recorder(const Reader *reader) : reader_(reader) {}
	bool
	UnknownCommand(uint32_t type, const ByteBuffer &contents) override
	{
		unknown.push_back({type, Bytes(contents.start, contents.end)});
		return true;
	}
	bool
	SegmentCommand(const Segment &segment) override
	{
		// The segment is stored before its sections are mapped, so segments and maps have matching
		// indexes only while every mapping succeeds.
		segments.push_back(segment);
		SectionMap map;
		// A mapping failure becomes the handler's own result, so section tables are checked during
		// the walk too.
		if (!reader_->MapSegmentSections(segment, &map))
			return false;
		maps.push_back(map);
		return true;
	}
	bool
	SymtabCommand(
	    const ByteBuffer &entries, const ByteBuffer &names) override
	{
		symtab_entries = Bytes(entries.start, entries.end);
		symtab_names = Bytes(names.start, names.end);
		return true;
	}
	// Not owned. It must point to the reader doing the walk whenever SegmentCommand runs, and
	// Walk() clears it before that reader goes away.
	const Reader *reader_;
	std::vector<std::pair<uint32_t, Bytes>> unknown;
	std::vector<Segment> segments;
	std::vector<SectionMap> maps;
	Bytes symtab_entries, symtab_names;
};

// A false ok can come from the read or from the walk; err tells which.
struct WalkResult {
	bool ok;
	std::string err;
};

WalkResult
Walk(const Bytes &b, Recorder *recorder)
{
	Reader::Reporter reporter("O");
	StderrCapture capture;
	Reader reader(&reporter);
	if (!reader.Read(b.data(), b.size(), -1, 0))
		return {false, capture.Stop()};
	// The reader exists only inside this function, so the caller's recorder gets it just for the
	// walk.
	recorder->reader_ = &reader;
	bool ok = reader.WalkLoadCommands(recorder);
	recorder->reader_ = nullptr;
	return {ok, capture.Stop()};
}

WalkResult
Walk(const Bytes &b)
{
	Recorder recorder(nullptr);
	return Walk(b, &recorder);
}

TEST(MachOReader, SegmentsSectionsSymtabAndOtherCommands)
{
	// All four layouts use a 32-bit CPU type, even with 64-bit headers. That works because Walk()
	// reads with type -1.
	for (bool bits_64 : {false, true}) {
		for (bool big_endian : {false, true}) {
			SCOPED_TRACE(std::to_string(bits_64) +
			    std::to_string(big_endian));
			Bytes image =
			    MachOWriter(
			        big_endian ? CPU_TYPE_POWERPC : CPU_TYPE_X86, 0,
			        bits_64, big_endian)
			        .Segment("__TEXT", 0x1000,
			            {{"__text", {1, 2, 3, 4}, 0x1100},
			                {"__bss", Bytes(8, 0), 0x1200, 0x01},
			                {"__nofile", Bytes(4, 1), 0x1280, 0,
			                    /*in_file=*/false},
			                {"__text", {5, 6}, 0x1300}})
			        .Command(0x26, {0xAA, 0xBB, 0xCC, 0xDD})
			        .Segment("__DWARF_16_chars", 0x9000,
			            {{"__debug_info", {9, 9}, 0x9000}},
			            /*file_contents=*/false)
			        .Symtab(Bytes(bits_64 ? 32 : 24, 0x5A), 2,
			            {'\0', 'a', '\0'})
			        .Build();
			Recorder recorder(nullptr), *r = &recorder;
			WalkResult w = Walk(image, r);
			ASSERT_TRUE(w.ok) << w.err;
			EXPECT_EQ(w.err, "");
			ASSERT_EQ(r->segments.size(), 2u);
			EXPECT_EQ(r->segments[0].name, "__TEXT");
			EXPECT_EQ(r->segments[0].vmaddr, 0x1000u);
			EXPECT_EQ(r->segments[0].bits_64, bits_64);
			// Two sections of one name: the map holds the later one.
			const Section &text = r->maps[0].at("__text");
			EXPECT_EQ(Bytes(text.contents.start, text.contents.end),
			    (Bytes{5, 6}));
			EXPECT_EQ(text.address, 0x1300u);
			EXPECT_EQ(text.segment_name, "__TEXT");
			// The writer gave this section 8 bytes and a nonzero file offset, so the null start is
			// due to its zero-fill flag, 0x01.
			EXPECT_EQ(
			    r->maps[0].at("__bss").contents.start, nullptr);
			// Offset 0 in a segment that starts elsewhere: no bytes in this file.
			EXPECT_EQ(
			    r->maps[0].at("__nofile").contents.start, nullptr);
			// Sixteen characters and no NUL.
			EXPECT_EQ(r->segments[1].name, "__DWARF_16_chars");
			EXPECT_EQ(r->segments[1].contents.start, nullptr);
			// The segment's file offset and size are both 0, so the section has no contents
			// although the writer stored its bytes and recorded their offset.
			EXPECT_EQ(r->maps[1].at("__debug_info").contents.start,
			    nullptr);
			ASSERT_EQ(r->unknown.size(), 1u);
			EXPECT_EQ(r->unknown[0].first, 0x26u);
			// The contents include the 8 bytes of cmd and cmdsize before the 4 payload bytes.
			EXPECT_EQ(r->unknown[0].second.size(),
			    12u); // exactly the command's own bytes
			// The command stores a symbol count, so the length is derived from the entry size: 2 *
			// 16 = 32 for 64-bit files, 2 * 12 = 24 for 32-bit ones.
			EXPECT_EQ(
			    r->symtab_entries.size(), bits_64 ? 32u : 24u);
			EXPECT_EQ(r->symtab_names, (Bytes{'\0', 'a', '\0'}));
		}
	}
}

// Patches the 32-bit value at `offset` of a little-endian image.
Bytes
Patch32(Bytes b, size_t offset, uint32_t value)
{
	// The value is copied in host byte order, which suits the image on a little-endian host. The
	// four bytes must lie inside the image.
	memcpy(&b[offset], &value, 4);
	return b;
}

TEST(MachOReader, MalformedLoadCommandsFailWithTheirMessage)
{
	// The segment command is 72 + 80 = 152 bytes, so the command region ends at 184. Section data
	// starts at the next 16-byte boundary, 192, and the file is 196 bytes long.
	const Bytes base =
	    MachOWriter(CPU_TYPE_X86_64, 3, true)
	        .Segment("__TEXT", 0x1000, {{"__text", {1, 2, 3, 4}, 0x1000}})
	        .Build();
	// Offsets in `base`: header 32 bytes; the segment command at 32 (cmdsize at
	// +4, filesize at +48, nsects at +64); its section at 104 (offset at +48,
	// flags at +64).
	const size_t seg = 32, sect = seg + 72;
	struct Case {
		const char *what;
		Bytes bytes;
		std::string err;
	};
	// Offsets 16 and 20 are the header's command count and region size; type 25 is 0x19, the
	// 64-bit segment command. Section offset 0x10 lies before the segment's start at 192. Two
	// sections would need 72 + 160 = 232 bytes of a 152-byte command. The last case shrinks
	// command and region together to 40, so the command fits its region but not its own 72-byte
	// fixed part.
	const Case cases[] = {
	    {"command size 0", Patch32(base, seg + 4, 0),
	        "O: the contents of load command #0, of type 25, extend beyond "
	        "the size given in the load "
	        "command's header\n"},
	    {"command past the region", Patch32(base, seg + 4, 1000),
	        "O: file's header claims there are 1 load commands, but load "
	        "command #0, of type 25, "
	        "extends beyond the end of the load command region\n"},
	    {"more commands than the region holds", Patch32(base, 16, 2),
	        "O: file's header claims there are 2 load commands, but load "
	        "command #1 extends beyond "
	        "the end of the load command region\n"},
	    {"segment data past the end", Patch32(base, seg + 48, 0x100000),
	        "O: the segment '__TEXT' claims its contents lie beyond the "
	        "end of the file\n"},
	    {"section outside its segment", Patch32(base, sect + 48, 0x10),
	        "O: the section '__text' in segment '__TEXT' claims its "
	        "contents lie outside the "
	        "segment's contents\n"},
	    {"more sections than the command holds", Patch32(base, seg + 64, 2),
	        "O: the load command for segment '__TEXT' is too short to hold "
	        "the section headers it "
	        "claims to have\n"},
	    {"segment command cut short",
	        Patch32(Patch32(base, seg + 4, 40), 20, 40),
	        "O: the contents of load command #0, of type 25, extend beyond "
	        "the size given in the load "
	        "command's header\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		WalkResult w = Walk(c.bytes);
		EXPECT_FALSE(w.ok);
		EXPECT_EQ(w.err, c.err);
	}
	// A zero-fill section never has contents, wherever it claims to lie.
	Bytes zerofill = Patch32(
	    Patch32(base, sect + 48, 0x7FFFFFF0), sect + 64, S_GB_ZEROFILL);
	Recorder r(nullptr);
	ASSERT_TRUE(Walk(zerofill, &r).ok);
	EXPECT_EQ(r.maps[0].at("__text").contents.start, nullptr);

	Bytes symtab = MachOWriter(CPU_TYPE_X86_64, 3, true)
	                   .Symtab(Bytes(16, 0), 1, {0})
	                   .Build();
	// The patched field is the symbol count. 0x10000000 entries of 16 bytes make 0x100000000
	// bytes, so a size kept in 32 bits would become 0 and let the table through.
	EXPECT_EQ(Walk(Patch32(symtab, 32 + 12, 0x10000000)).err,
	    "O: the LC_SYMTAB load command claims that the symbol table's "
	    "contents are located "
	    "beyond the end of the file\n");
}

// A 64-bit segment reaching past 4 GiB locates sections by their addresses.
TEST(MachOReader, SectionsBeyondFourGiB)
{
	const uint64_t kSize = (uint64_t(1) << 32) + 0x3000;
	// Untouched pages of this private mapping take no real memory, so the test writes only a few
	// pages of the 4 GiB.
	void *map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (map == MAP_FAILED)
		GTEST_SKIP() << "cannot reserve 4 GiB of address space";
	uint8_t *image = static_cast<uint8_t *>(map);
	Bytes header =
	    MachOWriter(CPU_TYPE_X86_64, 3, true)
	        .Segment("__DWARF", 0x1000, {{"__debug_info", {1}, 0x1000}})
	        .Build();
	memcpy(image, header.data(), header.size());
	// Segment: fileoff 0x1000, filesize 4 GiB + 0x1000, vmaddr 0x1000. The
	// section's address 0x1000 + 4 GiB maps to file offset 4 GiB + 0x1000.
	const uint64_t fileoff = 0x1000,
	               filesize = (uint64_t(1) << 32) + 0x1000;
	memcpy(image + 32 + 40, &fileoff, 8);
	memcpy(image + 32 + 48, &filesize, 8);
	const uint64_t addr = 0x1000 + (uint64_t(1) << 32), size = 4;
	memcpy(image + 104 + 32, &addr, 8);
	memcpy(image + 104 + 40, &size, 8);
	// The section header has just 32 bits for the offset. 0x1000 is also a valid place inside this
	// segment, so trusting it would give zero bytes and no error; the DWRF marker tells the two
	// places apart.
	const uint32_t offset32 = 0x1000; // low half of fileoff + addr - vmaddr
	memcpy(image + 104 + 48, &offset32, 4);
	memcpy(image + fileoff + (uint64_t(1) << 32), "DWRF", 4);

	Reader::Reporter reporter("big");
	Reader reader(&reporter);
	ASSERT_TRUE(reader.Read(image, kSize, CPU_TYPE_X86_64, 3));
	// Walk() takes its image as a byte vector, which would need over 4 GiB here, so the reader is
	// driven directly.
	Recorder r(&reader);
	EXPECT_TRUE(reader.WalkLoadCommands(&r));
	ASSERT_EQ(r.maps.size(), 1u);
	const Section &info = r.maps[0].at("__debug_info");
	EXPECT_EQ(info.contents.start, image + fileoff + (uint64_t(1) << 32));
	EXPECT_EQ(
	    std::string(reinterpret_cast<const char *>(info.contents.start), 4),
	    "DWRF");
	// The section contents point into the mapping, so it is released after the last check.
	munmap(map, kSize);
}

} // namespace
} // namespace mach_o
} // namespace dumpkit
