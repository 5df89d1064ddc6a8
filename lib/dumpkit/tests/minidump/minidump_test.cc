/*
 * Checks how a dump is opened and navigated: header and directory validation, lookup and caching
 * of streams, string conversion, and recovery after failed reads. The first test pins the
 * builder's output to fixed bytes, so the others can rely on built dumps as input. They load such
 * bytes, call Read and only then ask for streams or strings, comparing results together with
 * captured log text. Several also check state that outlives a call, such as the read position,
 * cached streams and what remains after a failure.
 */
#include "dumpkit/processor/minidump/minidump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "dumpkit/processor/minidump/minidump_thread.h"
#include "log_capture.h"
#include "minidump_builder.h"
#include "processor/minidump/minidump_info.h"
#include "processor/minidump/minidump_memory.h"
#include "processor/minidump/minidump_module_list.h"

namespace dumpkit {
namespace {

using dumpkit_test::LoadedDump;
using dumpkit_test::LogCapture;

// The loop variable is unsigned so that bytes from 0x80 up print as two digits and are not
// sign-extended. The buffer holds those two digits and the terminator.
std::string
Hex(const std::string &bytes)
{
	std::string out;
	char buffer[3];
	for (unsigned char c : bytes) {
		snprintf(buffer, sizeof buffer, "%02x", c);
		out += buffer;
	}
	return out;
}

// The builder checked once against bytes written out by hand from the format.
TEST(MinidumpBuilder, MatchesGoldenBytes)
{
	synth::X86Ctx context;
	synth::Dump little(synth::kLittle);
	little.Thread(0x11, context, nullptr, 0x0102030405060708ull);
	const std::string bytes = little.Bytes();
	// The header (32) and one directory entry (12) end at 44, and the context starts at 48. Its
	// 716 bytes end at 764, where the thread list of 4 + 48 bytes begins, giving 816.
	ASSERT_EQ(bytes.size(), 816u);
	// Header: "MDMP", version 0xa793, one stream, directory at 32.
	EXPECT_EQ(Hex(bytes.substr(0, 32)),
	    "4d444d5093a7000001000000200000000000000000000000"
	    "0000000000000000");
	// Directory: type 3, 52 bytes at 764.
	EXPECT_EQ(Hex(bytes.substr(32, 12)), "0300000034000000fc020000");
	// The context: flags 0x0001003f at 48.
	EXPECT_EQ(Hex(bytes.substr(48, 4)), "3f000100");
	// Thread list: count 1, then id 0x11, three zero words, teb, no stack,
	// context 716 bytes at 48.
	EXPECT_EQ(Hex(bytes.substr(764, 52)),
	    "01000000"
	    "11000000000000000000000000000000"
	    "0807060504030201"
	    "00000000000000000000000000000000"
	    "cc02000030000000");

	synth::Dump big(synth::kBig);
	big.Thread(0x11, context, nullptr, 0x0102030405060708ull);
	const std::string big_bytes = big.Bytes();
	EXPECT_EQ(
	    Hex(big_bytes.substr(0, 16)), "504d444d0000a7930000000100000020");
	// Offset 768 is the thread record just after the four-byte count at 764. The teb is swapped as
	// one eight-byte value, not as two words.
	EXPECT_EQ(Hex(big_bytes.substr(768, 24)),
	    "00000011000000000000000000000000"
	    "0102030405060708");
}

class MinidumpOrders : public dumpkit_test::BothOrders {};
BOTH_BYTE_ORDERS(MinidumpOrders);

TEST_P(MinidumpOrders, ReadsHeaderAndLogsByteOrder)
{
	synth::Dump builder(endian());
	// Only the low half of the version has to be 0xa793. The upper half is 1 here, which must be
	// accepted and handed back unchanged.
	builder.HeaderVersion(0x0001a793).HeaderTimeDateStamp(0x5f00aa11);
	builder.SystemInfo(9, 0x8201);
	LogCapture log;
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	const MDRawHeader *header = loaded.dump.header();
	ASSERT_TRUE(header);
	EXPECT_EQ(header->signature, MD_HEADER_SIGNATURE);
	EXPECT_EQ(header->version, 0x0001a793u);
	EXPECT_EQ(header->stream_count, 1u);
	EXPECT_EQ(header->time_date_stamp, 0x5f00aa11u);
	const bool big = endian() == synth::kBig;
	// A big-endian dump is the one expected to need swapping, which fits a little-endian host.
	EXPECT_EQ(loaded.dump.swap(), big);
	EXPECT_TRUE(log.InfoHas(big ? "Minidump byte-swapping minidump"
	                            : "Minidump not byte-swapping minidump"));
	ASSERT_TRUE(loaded.dump.GetSystemInfo());
	EXPECT_EQ(
	    loaded.dump.GetSystemInfo()->system_info()->processor_architecture,
	    9);
}

TEST(Minidump, HeaderAndDirectoryChecks)
{
	// Both entries have the same type and a body holding a zero count, so the repeated type is the
	// only thing that can be objected to.
	auto two_streams = [](uint32_t type) {
		synth::Dump d;
		synth::Section body;
		body.U32(0);
		d.Stream(type, body).Stream(type, body);
		return d.Bytes();
	};
	struct Case {
		const char *name;
		std::string bytes;
		bool ok;
		const char *message;
	};
	std::string bad_signature = synth::Dump().Bytes();
	// Changes the last signature byte. The message quotes the word as read and again byte-swapped,
	// because either form could have been valid.
	bad_signature[3] = 'Q';
	std::string bad_version =
	    synth::Dump().HeaderVersion(0x0000a794).Bytes();
	// One dump at the limit and one just past it. All their streams share one unknown type, so the
	// accepted dump also shows that such types may repeat.
	synth::Dump many, too_many;
	synth::Section empty;
	for (int i = 0; i < 128; i++)
		many.Stream(0x12345678, empty);
	for (int i = 0; i < 129; i++)
		too_many.Stream(0x12345678, empty);
	// Keeps the 32-byte header, which still announces 128 streams, but only 100 of the 12-byte
	// directory entries.
	std::string short_directory = many.Bytes().substr(0, 32 + 12 * 100);
	// Types 4 and 0x47670001 may appear once only, while 9, 0x47670002 and the unknown 0xffff may
	// repeat. The second message gives its type in decimal: 0x47670001 is 1197932545.
	const Case cases[] = {
	    {"signature", bad_signature, false,
	        "Minidump header signature mismatch: (0x514d444d, 0x4d444d51) "
	        "!= 0x504d444d"},
	    {"version", bad_version, false,
	        "Minidump version mismatch: 0xa794 != 0xa793"},
	    {"128 streams", many.Bytes(), true, ""},
	    {"129 streams", too_many.Bytes(), false,
	        "Minidump stream count 129 exceeds maximum 128"},
	    {"short directory", short_directory, false,
	        "Minidump cannot read stream directory"},
	    {"short header", std::string("MDMP\x93\xa7", 6), false,
	        "Minidump cannot read header"},
	    {"two module lists", two_streams(4), false,
	        "Minidump found multiple streams of type 4, but can only deal "
	        "with one"},
	    {"two dumpkit infos", two_streams(0x47670001), false,
	        "Minidump found multiple streams of type 1197932545, but can "
	        "only deal with one"},
	    {"two memory64 lists", two_streams(9), true, ""},
	    {"two assertions", two_streams(0x47670002), true, ""},
	    {"unread types", two_streams(0xffff), true, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		LoadedDump loaded(c.bytes);
		EXPECT_EQ(loaded.dump.Read(), c.ok);
		if (!c.ok) {
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
			// After a failed Read the dump offers no header and no position, so nothing half-read
			// can be used.
			EXPECT_EQ(loaded.dump.header(), nullptr);
			EXPECT_EQ(loaded.dump.Tell(), -1);
		}
	}
}

TEST(Minidump, EmptyDirectoryAndMissingStreams)
{
	LogCapture log;
	LoadedDump loaded(synth::Dump().Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	EXPECT_EQ(loaded.dump.GetThreadList(), nullptr);
	EXPECT_EQ(loaded.dump.GetModuleList(), nullptr);
	EXPECT_EQ(loaded.dump.GetLinuxMapsList(), nullptr);
	EXPECT_TRUE(log.InfoHas("GetStream: type 3 not present"));
	EXPECT_TRUE(log.InfoHas("GetStream: type 1197932553 not present"));
	// Starts non-zero so that the later 0 proves the call wrote it. Without system information the
	// call still succeeds and reports no flags.
	uint32_t flags = 7;
	EXPECT_TRUE(loaded.dump.GetContextCPUFlagsFromSystemInfo(&flags));
	EXPECT_EQ(flags, 0u);
	EXPECT_FALSE(loaded.dump.IsAndroid());
}

TEST(Minidump, InvalidDumpRefusesRequests)
{
	LogCapture log;
	// The text has 34 characters, enough to fill a 32-byte header, so it is the content that gets
	// refused and not the length.
	LoadedDump loaded("garbage that is not a dump at all.");
	EXPECT_FALSE(loaded.dump.Read());
	EXPECT_EQ(loaded.dump.GetSystemInfo(), nullptr);
	EXPECT_TRUE(log.ErrorHas("Invalid Minidump for GetStream type 7"));
	// A refused seek must also reset the length, or a caller could go on with a stale value.
	uint32_t length = 5;
	EXPECT_FALSE(loaded.dump.SeekToStreamType(7, &length));
	EXPECT_EQ(length, 0u);
	EXPECT_TRUE(log.ErrorHas("Invalid Mindump for SeekToStreamType"));
	EXPECT_EQ(loaded.dump.ReadString(0), nullptr);
}

TEST_P(MinidumpOrders, StreamsAreCachedAndFailedReadsRetried)
{
	synth::Dump builder(endian());
	synth::Section bad_threads(endian());
	bad_threads.U32(2); // two threads promised, none there
	builder.Stream(3, bad_threads).SystemInfo(0, 2);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpSystemInfo *first = loaded.dump.GetSystemInfo();
	ASSERT_TRUE(first);
	// The same pointer comes back, so the stream was parsed once and kept.
	EXPECT_EQ(loaded.dump.GetSystemInfo(), first);
	// A failure is not remembered: the second request reads the stream again and logs its own
	// error, which the fresh capture of each round proves.
	for (int attempt = 0; attempt < 2; attempt++) {
		LogCapture log;
		EXPECT_EQ(loaded.dump.GetThreadList(), nullptr);
		EXPECT_TRUE(
		    log.ErrorHas("GetStream could not read stream type 3"));
	}
	// A new Read starts over.
	ASSERT_TRUE(loaded.dump.Read());
	// Checks for non-null only; the pointer taken before the second Read is not used again.
	EXPECT_TRUE(loaded.dump.GetSystemInfo());
}

TEST_P(MinidumpOrders, ReadStringLimitsAndUtf16)
{
	struct Case {
		const char *name;
		std::u16string units;
		// Replaces the length prefix, which counts bytes and not units. It is the way to write an
		// odd length.
		std::optional<uint32_t> length_override;
		const char *want; // null: fails
		const char *message;
	};
	// The pair d83d de00 combines to 0x1f600, four bytes in UTF-8. The rows mixing ASCII with
	// other units check that switching between the two loses nothing on either side. Surrogates
	// fail when a low one has no high before it, or when a high one is last or followed by
	// something else. The limit is 1024 units, so 1025 fails.
	const Case cases[] = {
	    {"empty", u"", {}, "", ""},
	    {"ascii", u"A", {}, "A", ""},
	    {"two bytes", u"\u00e9", {}, "\xc3\xa9", ""},
	    {"three bytes", u"\u20ac", {}, "\xe2\x82\xac", ""},
	    {"pair", u"\xd83d\xde00", {}, "\xf0\x9f\x98\x80", ""},
	    // ASCII before and after the first unit that is not.
	    {"ascii, then two bytes", u"ab\u00e9c", {}, "ab\xc3\xa9" "c", ""},
	    {"last ascii, first not", u"\u007f\u0080", {}, "\x7f\xc2\x80",
	        ""},
	    {"ascii around a pair", u"x\xd83d\xde00y", {},
	        "x\xf0\x9f\x98\x80y", ""},
	    {"ascii, then lone low", u"ab\xde00", {}, nullptr,
	        "UTF16ToUTF8 found low surrogate 0xde00 without high"},
	    {"1024 units", std::u16string(1024, u'x'), {}, nullptr, ""},
	    {"1025 units", std::u16string(1025, u'x'), {}, nullptr,
	        "ReadString string length 1025 exceeds maximum 1024 at "
	        "offset "},
	    {"odd", u"abc", 5, nullptr,
	        "ReadString found odd-sized 5-byte string at offset "},
	    {"lone low", u"\xde00", {}, nullptr,
	        "UTF16ToUTF8 found low surrogate 0xde00 without high"},
	    {"high at end", u"a\xd83d", {}, nullptr,
	        "UTF16ToUTF8 found high surrogate 0xd83d at end of string"},
	    {"high without low", u"\xd83d\x0041", {}, nullptr,
	        "UTF16ToUTF8 found high surrogate 0xd83d without low 0x41"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		synth::Section body(endian());
		body.U32(c.length_override.value_or(
		             uint32_t(2 * c.units.size())))
		    .UTF16(c.units);
		synth::Dump builder(endian());
		builder.Stream(0x12345678, body);
		const std::string bytes = builder.Bytes();
		LoadedDump loaded(bytes);
		ASSERT_TRUE(loaded.dump.Read());
		LogCapture log;
		// The length prefix is the first thing in the stream, so the stream's offset is also the
		// string's. The layout is read after Bytes() has been called.
		std::unique_ptr<std::string> text =
		    loaded.dump.ReadString(builder.layout().streams[0].rva);
		// This row succeeds although its want is null. Its long expected text is built here and is
		// not in the table, so the row has to be picked out before the null is taken to mean
		// failure.
		if (std::string(c.name) == "1024 units") {
			ASSERT_TRUE(text);
			EXPECT_EQ(*text, std::string(1024, 'x'));
		} else if (c.want) {
			ASSERT_TRUE(text) << log.error();
			EXPECT_EQ(*text, c.want);
		} else {
			EXPECT_FALSE(text);
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
		}
	}
}

TEST(Minidump, ConvertsFixedBuffers)
{
	// All 128 units are used and none is zero, so the conversion must stop at the given size of
	// 256 bytes and not search for a terminator.
	std::vector<uint16_t> full(128, 'z');
	std::string out = "old";
	ConvertUTF16BufferToUTF8String(full.data(), 256, &out, false);
	EXPECT_EQ(out, std::string(128, 'z'));
	// A zero in the first unit ends the text at once, and the earlier contents of out must be
	// gone.
	full[0] = 0;
	ConvertUTF16BufferToUTF8String(full.data(), 256, &out, false);
	EXPECT_EQ(out, "");
	// Byte-swapped, 0x3dd8 is 0xd83d and 0x00de is 0xde00. Swapping has to happen before
	// surrogates are recognised.
	const uint16_t swapped[] = {0x3dd8, 0x00de, 0};
	ConvertUTF16BufferToUTF8String(swapped, sizeof swapped, &out, true);
	EXPECT_EQ(out, "\xf0\x9f\x98\x80");
}

TEST_P(MinidumpOrders, SystemInfoQuestionsKeepThePosition)
{
	struct Case {
		uint16_t architecture;
		uint32_t flags;
	};
	// Pairs each architecture with the context flags expected for it. 10 and 0xffff have none, but
	// the call still returns true with 0.
	const Case cases[] = {{0, 0x00010000}, {1, 0x00040000}, {5, 0x40000000},
	    {9, 0x00100000}, {12, 0x00400000}, {0x8001, 0x10000000},
	    {0x8002, 0x01000000}, {0x8003, 0x80000000}, {0x8004, 0x00080000},
	    {6, 0x00080000}, {10, 0}, {0xffff, 0}};
	for (const Case &c : cases) {
		synth::Dump builder(endian());
		builder.SystemInfo(c.architecture, 0x8203);
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		// Seven is an offset no stream read would end on by chance. Both questions have to look
		// into the system information and then return here, because callers may be in the middle
		// of reading something else.
		ASSERT_TRUE(loaded.dump.SeekSet(7));
		uint32_t flags = 0;
		EXPECT_TRUE(
		    loaded.dump.GetContextCPUFlagsFromSystemInfo(&flags));
		EXPECT_EQ(flags, c.flags) << c.architecture;
		EXPECT_EQ(loaded.dump.Tell(), 7);
		EXPECT_TRUE(loaded.dump.IsAndroid());
		EXPECT_EQ(loaded.dump.Tell(), 7);
	}
}

// One short read must not poison later reads of the same dump.
TEST_P(MinidumpOrders, ShortReadDoesNotFailLaterReads)
{
	synth::Dump builder(endian());
	builder.SystemInfo(9, 0x8201);
	builder.Module({.base = 0x1000, .size = 0x1000, .name = "a.so"});
	std::string bytes = builder.Bytes();
	LoadedDump loaded(bytes);
	ASSERT_TRUE(loaded.dump.Read());
	uint8_t buffer[64];
	// Four bytes remain and 64 are requested, so the read runs into the end of the data. If the
	// stream kept its failed state, the module list below could not be read.
	ASSERT_TRUE(loaded.dump.SeekSet(bytes.size() - 4));
	EXPECT_FALSE(loaded.dump.ReadBytes(buffer, sizeof buffer));
	MinidumpModuleList *modules = loaded.dump.GetModuleList();
	ASSERT_TRUE(modules);
	EXPECT_EQ(modules->module_count(), 1u);
	// And the dump can be read again from the start.
	EXPECT_TRUE(loaded.dump.Read());
}

TEST(Minidump, OpensFilesByPath)
{
	const std::string path = testing::TempDir() + "/minidump_test.dmp";
	{
		// The inner scope closes the file, so its bytes are written out before the dump opens it.
		std::ofstream out(path, std::ios::binary);
		out << synth::Dump(synth::kBig).SystemInfo(0, 2).Bytes();
	}
	{
		LogCapture log;
		Minidump dump(path);
		EXPECT_EQ(dump.path(), path);
		ASSERT_TRUE(dump.Read());
		EXPECT_TRUE(dump.swap());
		ASSERT_TRUE(dump.GetSystemInfo());
		// The second Read on the same object opens the path again, which the "reopening" message
		// tells apart from the first.
		ASSERT_TRUE(dump.Read());
		EXPECT_TRUE(log.InfoHas("Minidump opened minidump " + path));
		EXPECT_TRUE(log.InfoHas("Minidump reopening minidump " + path));
	}
	// The file is removed so that the same path can serve as the missing one below.
	remove(path.c_str());
	LogCapture log;
	Minidump missing(path);
	EXPECT_FALSE(missing.Read());
	EXPECT_TRUE(log.ErrorHas("Minidump could not open minidump " + path +
	    ", error 2: No such file or directory"));
}

} // namespace
} // namespace dumpkit

namespace dumpkit {
namespace {

// A repeatable stream type is served from its last directory entry.
TEST(Minidump, RepeatedTypeServedFromLastEntry)
{
	synth::Section first, second;
	// The first list says it has no regions. The second says it has one, at 0x5000 with 0x10
	// bytes, so a count of 1 can only come from the later entry.
	first.U64(0).U64(0);
	second.U64(1).U64(0x100).U64(0x5000).U64(0x10);
	synth::Dump builder;
	builder.Stream(9, first).Stream(9, second);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpMemory64List *list = loaded.dump.GetMemory64List();
	ASSERT_TRUE(list);
	EXPECT_EQ(list->region_count(), 1u);
}

} // namespace
} // namespace dumpkit
