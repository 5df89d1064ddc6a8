/*
 * Builds small dumps in memory and checks what the module and unloaded-module lists make of them.
 * A test describes modules as specs, the builder turns them into bytes, a LoadedDump reads those
 * bytes, and the test then asks the dump for its list and compares names, identifiers and address
 * lookups. Refusals are checked through captured log text as well as null results, so the wording
 * of the messages is part of what is tested. The parameterised tests take the byte order from
 * their fixture and expect the same answers whatever it is. A separate test copies a hand-written
 * module collection under three overlap strategies.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "dump_fixture.h"
#include "dumpkit/processor/minidump/basic_code_modules.h"
#include "log_capture.h"
#include "minidump_builder.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/minidump/minidump_module.h"
#include "processor/minidump/minidump_module_list.h"
#include "processor/minidump/minidump_unloaded_module.h"

namespace dumpkit {
namespace {

using dumpkit_test::LoadedDump;
using dumpkit_test::LogCapture;

// Keeps the loaded dump in a member because the list returned by Modules is used after the call
// has ended. A null result means either that the dump was not read or that its module list was
// refused; callers that need to tell these apart look at the log.
class ModuleOrders : public dumpkit_test::BothOrders {
protected:
	// The module list of a dump holding these modules on that platform
	// (platform 0: no system information).
	MinidumpModuleList *
	Modules(std::vector<synth::ModuleSpec> modules, uint32_t platform)
	{
		synth::Dump builder(endian());
		// Platform 2 is paired with architecture 0, and any other non-zero platform with 9.
		// Platform 0 adds no system information stream at all.
		if (platform)
			builder.SystemInfo(platform == 2 ? 0 : 9, platform);
		for (auto &m : modules)
			builder.Module(m);
		// This replaces the dump of an earlier call, so a list or module taken from that call must
		// not be used after this point. The table tests make one call per case for that reason.
		loaded_ = std::make_unique<LoadedDump>(builder.Bytes());
		if (!loaded_->dump.Read())
			return nullptr;
		return loaded_->dump.GetModuleList();
	}
	std::unique_ptr<LoadedDump> loaded_;
};
BOTH_BYTE_ORDERS(ModuleOrders);

// Returns twenty bytes, 1 to 20. That is more than the sixteen a GUID can hold, so a test can see
// that the code identifier prints all of them while the debug identifier stops after the
// sixteenth.
std::vector<uint8_t>
BuildId16()
{
	std::vector<uint8_t> id;
	for (int i = 1; i <= 20; i++)
		id.push_back(static_cast<uint8_t>(i));
	return id;
}

// The identifiers' text for the extreme field values, against the
// formatted print of the same fields.
TEST(ModuleIdentifierText, MatchesFormattedPrint)
{
	// The values sit on the edges of hexadecimal printing: zero, the last one-digit and first
	// two-digit numbers, both sides of the top bit, and full eight-digit words.
	const uint32_t words[] = {0, 1, 0xf, 0x10, 0x7fffffff, 0x80000000,
	    0xa0b0c0d0, 0xffffffff};
	for (uint32_t a : words) {
		for (uint32_t b : words) {
			SCOPED_TRACE(testing::Message() << a << " " << b);
			char want[64];
			// The first word is padded to eight upper-case digits, the second is unpadded and
			// lower-case. With a = 0xa0b0c0d0 and b = 0xf the text is "A0B0C0D0f", so neither the
			// case nor the padding may be made uniform.
			snprintf(want, sizeof want, "%08X%x", a, b);
			EXPECT_EQ(stamp_and_count_hex(a, b), want);
			// The GUID is cut from the same two words, so its fields take edge values too. The
			// fixed bytes 0, 0x0a and 0xa0 show a lost leading or trailing zero whatever a and b
			// are.
			MDGUID guid = {a, static_cast<uint16_t>(b),
			    static_cast<uint16_t>(a >> 16),
			    {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
			        0, 0xff, 0x0a, 0xa0, static_cast<uint8_t>(a >> 24),
			        static_cast<uint8_t>(b >> 8)}};
			snprintf(want, sizeof want,
			    "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%x",
			    guid.data1, guid.data2, guid.data3, guid.data4[0],
			    guid.data4[1], guid.data4[2], guid.data4[3],
			    guid.data4[4], guid.data4[5], guid.data4[6],
			    guid.data4[7], b);
			EXPECT_EQ(guid_and_age_to_debug_id(guid, b), want);
		}
	}
}

// Runs one single-module dump per row and compares the identifiers the module derives. The result
// depends on the platform and on which debug record is present, so rows with the same record can
// differ in their answers.
TEST_P(ModuleOrders, IdentifiersOfEachCodeViewKind)
{
	// An empty expected string means that the getter returns an empty string, not that the check
	// is skipped; each field is compared in each row.
	struct Case {
		const char *name;
		uint32_t platform;
		synth::ModuleSpec module;
		const char *code_identifier, *debug_file, *debug_identifier,
		    *version;
	};
	// The GUID fields have distinct digits, so a swapped or misplaced field shows in the text. The
	// age 0x2a ends the identifier as lower-case "2a", after upper-case GUID digits.
	synth::PDB70CV pdb70{.data1 = 0x12345678,
	    .data2 = 0x9abc,
	    .data3 = 0xdef0,
	    .data4 = {1, 2, 3, 4, 5, 6, 7, 8},
	    .age = 0x2a,
	    .pdb_file_name = "c:\\build\\app.pdb"};
	synth::PDB20CV pdb20{
	    .signature = 0x5a1b2c3d, .age = 3, .pdb_file_name = "old.pdb"};
	const Case cases[] = {
	    {"pdb70", 2,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "C:\\app.exe",
	            .timestamp = 0x5a1b2c3d,
	            .cv = pdb70,
	            .file_version = std::make_pair(0x00010002u, 0x00030004u)},
	        "5A1B2C3D1000", "c:\\build\\app.pdb",
	        "123456789ABCDEF001020304050607082a", "1.2.3.4"},
	    {"pdb20", 2,
	        {.base = 0x400000,
	            .size = 0x2000,
	            .name = "C:\\old.dll",
	            .timestamp = 1,
	            .cv = pdb20},
	        "000000012000", "old.pdb", "5A1B2C3D3", ""},
	    {"elf on linux", 0x8201,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "/usr/lib/libfoo.so",
	            .cv = synth::ElfCV{BuildId16()}},
	        "0102030405060708090a0b0c0d0e0f1011121314",
	        "/usr/lib/libfoo.so", "0403020106050807090A0B0C0D0E0F100", ""},
	    {"elf on windows", 2,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "x.dll",
	            .timestamp = 0x10,
	            .cv = synth::ElfCV{BuildId16()}},
	        "000000101000", "x.dll", "0403020106050807090A0B0C0D0E0F100",
	        ""},
	    {"short elf id", 0x8201,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "/a",
	            .cv = synth::ElfCV{{0xab, 0xcd}}},
	        "abcd", "/a", "0000CDAB0000000000000000000000000", ""},
	    {"four-byte record", 0x8201,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "/b",
	            .cv = synth::RawCV{"LEpB"}},
	        "id", "", "", ""},
	    {"no codeview, dll", 2,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "C:\\w\\lib.dll",
	            .timestamp = 0x5a1b2c3d},
	        "5A1B2C3D1000", "lib.pdb", "5A1B2C3D1000", ""},
	    {"no codeview, upper-case DLL", 2,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "C:\\w\\lib.DLL",
	            .timestamp = 0x5a1b2c3d},
	        "5A1B2C3D1000", "", "", ""},
	    {"mac", 0x8101, {.base = 0x400000, .size = 0x1000, .name = "/app"},
	        "id", "", "", ""},
	    {"unversioned file info", 2,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "v",
	            .file_version = std::make_pair(1u, 2u),
	            .struct_version = 0},
	        "000000001000", "", "", ""},
	    {"empty pdb name", 2,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "C:\\e.exe",
	            .cv = synth::PDB70CV{.age = 1}},
	        "000000001000", "e.pdb", "000000000000000000000000000000001",
	        ""},
	    {"misc record, 8-bit", 2,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "C:\\m.exe",
	            .misc = synth::MiscRecord{.text = std::string(
	                                          "m.pdb\0\0\0", 8)}},
	        "000000001000", "m.pdb", "000000001000", ""},
	    {"misc record, UTF-16", 2,
	        {.base = 0x400000,
	            .size = 0x1000,
	            .name = "C:\\u.exe",
	            .misc = synth::MiscRecord{.unicode = true,
	                .utf16_text = std::u16string(u"u\u00e9.pdb\0\0", 8)}},
	        "000000001000", "u\xc3\xa9.pdb", "000000001000", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The row's module is the only one, so index 0 is certain to be it once the count is
		// checked.
		MinidumpModuleList *list = Modules({c.module}, c.platform);
		ASSERT_TRUE(list);
		ASSERT_EQ(list->module_count(), 1u);
		const MinidumpModule *module = list->GetModuleAtIndex(0);
		EXPECT_EQ(module->code_file(), c.module.name);
		EXPECT_EQ(module->code_identifier(), c.code_identifier);
		EXPECT_EQ(module->debug_file(), c.debug_file);
		EXPECT_EQ(module->debug_identifier(), c.debug_identifier);
		EXPECT_EQ(module->version(), c.version);
		EXPECT_EQ(module->base_address(), 0x400000u);
		// The copy keeps what the module derived.
		std::unique_ptr<CodeModule> copy(module->Copy());
		EXPECT_EQ(copy->debug_identifier(), c.debug_identifier);
		EXPECT_EQ(copy->code_identifier(), c.code_identifier);
		EXPECT_FALSE(copy->is_unloaded());
	}
}

// A malformed debug record costs the module its identifiers, but the module itself stays in the
// list under its own name. Each row breaks a different check and expects that check's message.
TEST_P(ModuleOrders, RefusedDebugRecordsKeepTheModule)
{
	struct Case {
		const char *name;
		synth::ModuleSpec module;
		const char *message;
	};
	// Four signature bytes and twenty more make 24, which fills the fixed fields and leaves no
	// room for even an empty file name's terminator. That is why the message reads "24 > 24": the
	// size must be strictly greater.
	std::string rsds24 =
	    synth::Section(endian()).U32(0x53445352).Fill(20).data();
	// One byte more passes the size check, but that byte is 'x' and not zero, so the next check
	// refuses it.
	std::string rsds25_unterminated =
	    synth::Section(endian()).U32(0x53445352).Fill(20).U8('x').data();
	// In the last row the five characters of "a.pdb" and twelve bytes of fixed fields make 17,
	// while the record claims 99.
	const Case cases[] = {
	    {"cv7 size",
	        {.base = 0x1000,
	            .size = 0x10,
	            .name = "C:\\a.exe",
	            .cv = synth::RawCV{rsds24}},
	        "MinidumpModule CodeView7 record size mismatch, 24 > 24"},
	    {"cv7 string",
	        {.base = 0x1000,
	            .size = 0x10,
	            .name = "C:\\a.exe",
	            .cv = synth::RawCV{rsds25_unterminated}},
	        "MinidumpModule CodeView7 record string is not 0-terminated"},
	    {"misc length",
	        {.base = 0x1000,
	            .size = 0x10,
	            .name = "C:\\a.exe",
	            .misc = synth::MiscRecord{.text = "a.pdb",
	                .length_override = 99}},
	        "MinidumpModule miscellaneous debugging record data size "
	        "mismatch, 17 != 99"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The capture has to exist before Modules runs, because the message is already expected
		// before any getter of the module is called.
		LogCapture log;
		MinidumpModuleList *list = Modules({c.module}, 2);
		ASSERT_TRUE(list);
		EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
		const MinidumpModule *module = list->GetModuleAtIndex(0);
		EXPECT_EQ(module->code_file(), "C:\\a.exe");
		EXPECT_EQ(module->debug_file(), "");
		EXPECT_EQ(module->debug_identifier(), "");
		// Platform 2 can form this identifier from timestamp and size alone, yet a refused debug
		// record leaves it empty as well.
		EXPECT_EQ(module->code_identifier(), "");
	}
}

// A CodeView record running past the end of the file fails that module's
// debug information only, not the names of later modules.
TEST_P(ModuleOrders, CodeViewPastTheEndLosesOnlyItsOwnRecord)
{
	synth::Dump builder(endian());
	builder.SystemInfo(9, 0x8201);
	builder.Module({.base = 0x1000,
	    .size = 0x1000,
	    .name = "/first",
	    .cv = synth::ElfCV{{1, 2, 3}}});
	builder.Module({.base = 0x2000,
	    .size = 0x1000,
	    .name = "/second",
	    .cv = synth::ElfCV{{4, 5}}});
	// First module's cv_record.rva (record offset 80) points near the end.
	const synth::Endian order = endian();
	// The offsets are known only once the dump is laid out, so the damage is done through a
	// callback that gets the bytes and the layout. The byte order is captured because the patched
	// word must match the rest of the dump.
	builder.Tweak([order](std::string *bytes, const synth::Layout &layout) {
		// Two bytes are left from this offset to the end of the file, too few even for the
		// record's four-byte signature.
		synth::Patch32(bytes, layout.module_record_rvas[0] + 80,
		    static_cast<uint32_t>(bytes->size() - 2), order);
	});
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpModuleList *list = loaded.dump.GetModuleList();
	ASSERT_TRUE(list);
	ASSERT_EQ(list->module_count(), 2u);
	EXPECT_EQ(list->GetModuleAtIndex(0)->code_identifier(), "");
	EXPECT_EQ(list->GetModuleAtIndex(1)->code_file(), "/second");
	// The second module's two-byte id is still read in full, which shows that the failed read
	// before it left nothing behind.
	EXPECT_EQ(list->GetModuleAtIndex(1)->code_identifier(), "0405");
}

// The same overlap can be accepted on one platform and refused on another. Accepted lists are
// checked by count and lookup, refused ones by their message.
TEST_P(ModuleOrders, OverlapsByPlatform)
{
	struct Case {
		const char *name;
		uint32_t platform;
		std::vector<synth::ModuleSpec> modules;
		bool ok;
		const char *message;
	};
	// On 0x8201 a module reaching into the next one is cut short, but two modules with one base
	// leave nothing to cut, so the second is refused. Platform 2 refuses partial overlaps. An
	// exact duplicate is accepted, and so is a /dev/ashmem mapping over the same range on 0x8203.
	// A size of zero is refused. So is a module ending at the very top: 0xfffffffffffff000 +
	// 0x1000 wraps to 0 in 64 bits.
	const Case cases[] = {
	    {"linux truncates the lower", 0x8201,
	        {{.base = 0x1000, .size = 0x1000, .name = "/a"},
	            {.base = 0x1800, .size = 0x1000, .name = "/b"}},
	        true, ""},
	    {"linux same base", 0x8201,
	        {{.base = 0x1000, .size = 0x1000, .name = "/a"},
	            {.base = 0x1000, .size = 0x800, .name = "/b"}},
	        false,
	        "MinidumpModuleList could not store module 1/2, /b, "
	        "0x1000+0x800"},
	    {"windows overlap", 2,
	        {{.base = 0x1000, .size = 0x1000, .name = "a"},
	            {.base = 0x1800, .size = 0x1000, .name = "b"}},
	        false,
	        "MinidumpModuleList could not store module 1/2, b, "
	        "0x1800+0x1000"},
	    {"duplicates", 2,
	        {{.base = 0x1000, .size = 0x1000, .name = "a"},
	            {.base = 0x1000, .size = 0x1000, .name = "a"}},
	        true, ""},
	    {"android ashmem", 0x8203,
	        {{.base = 0x1000, .size = 0x1000, .name = "/a"},
	            {.base = 0x1000, .size = 0x1000, .name = "/dev/ashmem/x"}},
	        true, ""},
	    {"empty module", 2, {{.base = 0x1000, .size = 0, .name = "a"}},
	        false, "MinidumpModule has a module problem, 0x1000+0x0"},
	    {"module to the top", 2,
	        {{.base = 0xfffffffffffff000ull, .size = 0x1000, .name = "a"}},
	        false, "MinidumpModuleList could not read module 0/1"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		MinidumpModuleList *list = Modules(c.modules, c.platform);
		EXPECT_EQ(list != nullptr, c.ok);
		if (!c.ok) {
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
			continue;
		}
		EXPECT_EQ(list->module_count(), c.modules.size());
		// Address 0x17ff belongs to the first module in each accepted row: it is the last byte
		// left when a module at 0x1000 is cut at 0x1800, and lies inside the uncut ones.
		EXPECT_EQ(list->GetModuleForAddress(0x17ff)->code_file(),
		    c.modules[0].name);
	}
}

TEST_P(ModuleOrders, LinuxOverlapCutsTheLowerModule)
{
	MinidumpModuleList *list =
	    Modules({{.base = 0x1000, .size = 0x1000, .name = "/a"},
	                {.base = 0x1800, .size = 0x1000, .name = "/b"}},
	        0x8201);
	ASSERT_TRUE(list);
	// After the cut "/a" covers 0x1000 to 0x17ff and "/b" starts at 0x1800, so these two lookups
	// sit on either side of the boundary.
	EXPECT_EQ(list->GetModuleForAddress(0x17ff)->code_file(), "/a");
	EXPECT_EQ(list->GetModuleForAddress(0x1800)->code_file(), "/b");
	EXPECT_EQ(list->GetModuleAtSequence(1)->code_file(), "/b");
	EXPECT_EQ(list->GetMainModule()->code_file(), "/a");
}

// A copy answers positions in ascending address order, as the dump's own
// list does, whatever order the dump lists its modules in; a position past
// the end is refused as ever.
TEST_P(ModuleOrders, CopyAnswersPositionsInAddressOrder)
{
	// The bases are out of order on purpose. They lie at least 0x1000 apart and each module is
	// 0x800 long, so nothing overlaps and the platform's overlap handling stays out of this test.
	const uint64_t bases[] = {0x9000, 0x1000, 0x5000, 0x3000, 0x7000,
	    0x2000, 0x8000};
	std::vector<synth::ModuleSpec> specs;
	for (uint64_t base : bases)
		specs.push_back({.base = base,
		    .size = 0x800,
		    .name = "/m" + std::to_string(base)});
	MinidumpModuleList *list = Modules(specs, 0x8201);
	ASSERT_TRUE(list);
	std::unique_ptr<const CodeModules> copy(list->Copy());
	const unsigned n = sizeof bases / sizeof bases[0];
	ASSERT_EQ(copy->module_count(), n);
	// Zero is below all the bases, so the first comparison in the loop also holds.
	uint64_t last = 0;
	for (unsigned i = 0; i < n; i++) {
		SCOPED_TRACE(i);
		const CodeModule *m = copy->GetModuleAtSequence(i);
		ASSERT_TRUE(m);
		EXPECT_GT(m->base_address(), last);
		last = m->base_address();
		EXPECT_EQ(m->code_file(),
		    list->GetModuleAtSequence(i)->code_file());
		// In a copy, index and sequence mean the same position, which need not be so in the dump's
		// own list.
		EXPECT_EQ(copy->GetModuleAtIndex(i), m);
		EXPECT_EQ(copy->GetModuleForAddress(last), m);
	}
	LogCapture log;
	EXPECT_EQ(copy->GetModuleAtSequence(n), nullptr);
	// The seven valid positions are 0 to 6, so asking for 7 is the first refusal. Both messages
	// are expected from the one call.
	EXPECT_TRUE(log.ErrorHas("Index out of range: 7/7"));
	EXPECT_TRUE(log.ErrorHas("RetrieveRangeAtIndex failed for sequence 7"));
}

TEST_P(ModuleOrders, AndroidAdjustsOverlaps)
{
	// With the truncate-upper strategy a module starting below the previous
	// one's end is stored from that end.
	MinidumpModuleList *list =
	    Modules({{.base = 0x1000, .size = 0x2000, .name = "/a"},
	                {.base = 0x2000, .size = 0x2000, .name = "/b"}},
	        0x8203);
	ASSERT_TRUE(list);
	// "/a" keeps 0x1000 to 0x2fff in full. "/b" asked for 0x2000 but gives way and is found only
	// from 0x3000.
	EXPECT_EQ(list->GetModuleForAddress(0x2fff)->code_file(), "/a");
	EXPECT_EQ(list->GetModuleForAddress(0x3000)->code_file(), "/b");
	std::unique_ptr<const CodeModules> copy(list->Copy());
	ASSERT_EQ(copy->GetShrunkRangeModules().size(), 1u);
	// The delta is the distance the start moved, 0x3000 - 0x2000 = 0x1000. The base address still
	// reports 0x2000 as recorded in the dump, so the stored start is the sum of the two.
	EXPECT_EQ(
	    copy->GetShrunkRangeModules()[0]->shrink_down_delta(), 0x1000u);
	EXPECT_EQ(copy->GetShrunkRangeModules()[0]->base_address(), 0x2000u);
}

TEST_P(ModuleOrders, DuplicatesAndAndroidAdjustment)
{
	{
		LogCapture log;
		MinidumpModuleList *list =
		    Modules({{.base = 0x1000, .size = 0x1000, .name = "a"},
		                {.base = 0x1000, .size = 0x1000, .name = "a"}},
		        2);
		ASSERT_TRUE(list);
		EXPECT_EQ(list->module_count(), 2u);
		// Compares pointers, since both entries have the same name and range: the first of the
		// duplicates is the one that answers for the address.
		EXPECT_EQ(list->GetModuleForAddress(0x1000),
		    list->GetModuleAtIndex(0));
		// The count covers the dump's entries, but the duplicate takes no range of its own. Index
		// 1 is therefore valid while sequence 1 is not, and code walking by sequence must expect
		// null.
		EXPECT_EQ(list->GetModuleAtSequence(1), nullptr);
		EXPECT_TRUE(log.ErrorHas(
		    "MinidumpModuleList has no module at sequence 1"));
	}
	{
		// Under truncate-upper a module ending on the same address as the one
		// before it is refused by the map; it lies wholly below that one's end.
		LogCapture log;
		// "/a" ends at 0x3000, so "/b" is moved from 0x2000 to 0x3000 and loses all of its 0x1000
		// bytes. The message shows the range after that move.
		EXPECT_EQ(
		    Modules({{.base = 0x1000, .size = 0x2000, .name = "/a"},
		                {.base = 0x2000, .size = 0x1000, .name = "/b"}},
		        0x8203),
		    nullptr);
		EXPECT_TRUE(log.ErrorHas("MinidumpModuleList could not store "
		                         "module 1/2, /b, 0x3000+0x0, "
		                         "after adjusting"))
		    << log.error();
	}
}

// Tries the largest allowed count and the one above it. Both lists fail, so only the message tells
// which check stopped them.
TEST_P(ModuleOrders, CountLimit)
{
	for (uint32_t count : {2048u, 2049u}) {
		synth::Section body(endian());
		body.U32(count);
		for (uint32_t i = 0; i < count; i++) {
			// Each record is 8 + 4 + 96 = 108 bytes, so the stream size agrees with the count. The
			// bases are 0x10000 apart and the modules do not overlap.
			body.U64(0x10000 * (i + 1)).U32(0x1000).Fill(96);
		}
		synth::Dump builder(endian());
		builder.Stream(4, body);
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		LogCapture log;
		// The records name no string: a list that passes the count check then
		// fails on the first name.
		EXPECT_EQ(loaded.dump.GetModuleList(), nullptr);
		if (count == 2049) {
			EXPECT_TRUE(log.ErrorHas("MinidumpModuleList count "
			                         "2049 exceeds maximum 2048"));
		} else {
			EXPECT_TRUE(
			    log.ErrorHas("MinidumpModuleList could not read "
			                 "required module auxiliary data"));
		}
	}
}

TEST_P(ModuleOrders, ListSizes)
{
	LogCapture log;
	synth::Section four(endian());
	// A list of just its four-byte count, zero, is valid and empty. Asking it for the main module
	// then fails as a request for index 0 of 0.
	four.U32(0);
	synth::Dump builder(endian());
	builder.Stream(4, four);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpModuleList *list = loaded.dump.GetModuleList();
	ASSERT_TRUE(list);
	EXPECT_EQ(list->module_count(), 0u);
	EXPECT_EQ(list->GetMainModule(), nullptr);
	EXPECT_TRUE(log.ErrorHas("MinidumpModuleList index out of range: 0/0"));

	synth::Section big(endian());
	// The smallest count whose byte size does not fit in 32 bits: 39768216 * 108 = 4294967328,
	// which is 32 more than 2^32. It is also far above 2048, so the message shows that the
	// overflow check comes before the limit.
	big.U32(39768216);
	synth::Dump overflow(endian());
	overflow.Stream(4, big);
	LoadedDump overflow_loaded(overflow.Bytes());
	ASSERT_TRUE(overflow_loaded.dump.Read());
	EXPECT_EQ(overflow_loaded.dump.GetModuleList(), nullptr);
	EXPECT_TRUE(log.ErrorHas("MinidumpModuleList module count 39768216 "
	                         "would cause multiplication overflow"));

	synth::Dump padded(endian());
	// Padding in the list must not shift the record: the module's name still has to come out
	// right.
	padded.Module({.base = 0x1000, .size = 0x10, .name = "a"}).PadList(4);
	LoadedDump padded_loaded(padded.Bytes());
	ASSERT_TRUE(padded_loaded.dump.Read());
	ASSERT_TRUE(padded_loaded.dump.GetModuleList());
	EXPECT_EQ(padded_loaded.dump.GetModuleList()
	              ->GetModuleAtIndex(0)
	              ->code_file(),
	    "a");
}

TEST(BasicCodeModules, CopiesUnderEachStrategy)
{
	// Two overlapping unloaded-style modules handed over in index order.
	class TwoModules : public CodeModules {
	public:
		// "a" covers 0x1000 to 0x1fff and "b" 0x1800 to 0x27ff, so they share 0x800 bytes. The
		// expected numbers below all follow from this.
		TwoModules()
		    : a_(0x1000, 0x1000, "a", "", "", "", ""),
		      b_(0x1800, 0x1000, "b", "", "", "", "")
		{}
		unsigned int
		module_count() const override
		{
			return 2;
		}
		// Lookup by address is left unanswered here, so correct answers from the copies must come
		// from ranges they built themselves.
		const CodeModule *
		GetModuleForAddress(uint64_t) const override
		{
			return nullptr;
		}
		const CodeModule *
		GetMainModule() const override
		{
			return &a_;
		}
		const CodeModule *
		GetModuleAtSequence(unsigned int i) const override
		{
			return GetModuleAtIndex(i);
		}
		const CodeModule *
		GetModuleAtIndex(unsigned int i) const override
		{
			// Any non-zero index gives b_, with no range check; callers are expected to stay below
			// module_count().
			return i ? &b_ : &a_;
		}
		const CodeModules *
		Copy() const override
		{
			return nullptr;
		}
		std::vector<linked_ptr<const CodeModule>>
		GetShrunkRangeModules() const override
		{
			return {};
		}

	private:
		BasicCodeModule a_, b_;
	} source;

	{
		LogCapture log;
		// With exclusive ranges the second module is dropped, not cut. Address 0x2000 lies in "b"
		// alone and so finds nothing, and the count falls to 1.
		BasicCodeModules exclusive(&source, kExclusiveRanges);
		EXPECT_EQ(exclusive.module_count(), 1u);
		EXPECT_TRUE(log.ErrorHas("Module b could not be stored"));
		EXPECT_EQ(exclusive.GetModuleForAddress(0x2000), nullptr);
		EXPECT_TRUE(log.InfoHas("No module at 0x2000"));
		EXPECT_EQ(exclusive.GetModuleAtSequence(1), nullptr);
		EXPECT_TRUE(log.ErrorHas("Index out of range: 1/1"));
		EXPECT_TRUE(
		    log.ErrorHas("RetrieveRangeAtIndex failed for sequence 1"));
	}
	std::vector<linked_ptr<const CodeModule>> shrunk;
	{
		LogCapture log;
		// The upper module gives way: "a" stays whole and "b" starts at 0x2000, so 0x1900 in the
		// shared part belongs to "a".
		BasicCodeModules upper(&source, kTruncateUpper);
		EXPECT_EQ(upper.GetModuleForAddress(0x1900)->code_file(), "a");
		EXPECT_EQ(upper.GetModuleForAddress(0x2000)->code_file(), "b");
		// The module found by address reports no shrinking. The delta is carried by the separate
		// copies that GetShrunkRangeModules returns.
		EXPECT_EQ(
		    upper.GetModuleForAddress(0x2000)->shrink_down_delta(), 0u);
		shrunk = upper.GetShrunkRangeModules();
		ASSERT_EQ(shrunk.size(), 1u);
		EXPECT_TRUE(log.InfoHas(
		    "The range for module b was shrunk down by 0x800 bytes."));
		EXPECT_EQ(upper.GetMainModule()->code_file(), "a");
	}
	// The shrunk copy outlives the list.
	EXPECT_EQ(shrunk[0]->shrink_down_delta(), 0x800u);
	EXPECT_EQ(shrunk[0]->base_address(), 0x1800u);

	// Here the lower module gives way and ends at 0x17ff. This is not reported as shrinking, so
	// the shrunk list stays empty.
	BasicCodeModules lower(&source, kTruncateLower);
	EXPECT_EQ(lower.GetModuleForAddress(0x17ff)->code_file(), "a");
	EXPECT_EQ(lower.GetModuleForAddress(0x1800)->code_file(), "b");
	EXPECT_TRUE(lower.GetShrunkRangeModules().empty());
	// Copying a list that was already cut must keep both modules, although their original ranges
	// overlap.
	std::unique_ptr<const CodeModules> again(lower.Copy());
	EXPECT_EQ(again->module_count(), 2u);
}

class UnloadedOrders : public dumpkit_test::BothOrders {};
BOTH_BYTE_ORDERS(UnloadedOrders);

TEST_P(UnloadedOrders, UnloadedModules)
{
	struct Case {
		const char *name;
		uint32_t platform;
		synth::UnloadedListOpts opts;
		std::vector<synth::UnloadedSpec> modules;
		bool ok;
		const char *code_identifier;
		const char *message;
	};
	// Entries and header may be longer than the usual 24 and 12 bytes, as with 32 and 16 here, but
	// an entry of 20 is refused. Overlaps are accepted: "/b" lies inside "/a". Platform 0x8206 has
	// no rule for a code identifier, so the list is read but the identifier is empty and an error
	// is logged.
	const Case cases[] = {
	    {"windows", 2, {},
	        {{.base = 0x1000,
	            .size = 0x1000,
	            .name = "a.dll",
	            .timestamp = 0xab}},
	        true, "000000AB1000", ""},
	    {"linux, wide entries", 0x8201, {.size_of_entry = 32},
	        {{.base = 0x1000, .size = 0x1000, .name = "/a"},
	            {.base = 0x1800, .size = 0x100, .name = "/b"}},
	        true, "id", ""},
	    {"long header", 0x8201, {.size_of_header = 16},
	        {{.base = 0x1000, .size = 0x1000, .name = "/a"}}, true, "id",
	        ""},
	    {"fuchsia", 0x8206, {},
	        {{.base = 0x1000, .size = 0x1000, .name = "/a"}}, true, "",
	        "MinidumpUnloadedModule code_identifier requires known "
	        "platform, found 0x8206"},
	    {"short entries", 0x8201, {.size_of_entry = 20},
	        {{.base = 0x1000, .size = 0x1000, .name = "/a"}}, false, "",
	        "MinidumpUnloadedModule expected size is less than size of "
	        "struct 20 < 24"},
	    {"to the top", 0x8201, {},
	        {{.base = 0xfffffffffffff000ull, .size = 0x1000, .name = "/a"}},
	        false, "",
	        "MinidumpUnloadedModule has a module problem, "
	        "0xfffffffffffff000+0x1000"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		synth::Dump builder(endian());
		builder.SystemInfo(9, c.platform).UnloadedOpts(c.opts);
		for (const auto &m : c.modules)
			builder.Unloaded(m);
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		LogCapture log;
		MinidumpUnloadedModuleList *list =
		    loaded.dump.GetUnloadedModuleList();
		ASSERT_EQ(list != nullptr, c.ok) << log.error();
		if (list) {
			ASSERT_EQ(list->module_count(), c.modules.size());
			const MinidumpUnloadedModule *first =
			    list->GetModuleAtIndex(0);
			EXPECT_EQ(first->code_file(), c.modules[0].name);
			EXPECT_EQ(first->code_identifier(), c.code_identifier);
			EXPECT_EQ(first->debug_file(), "");
			EXPECT_TRUE(first->is_unloaded());
			EXPECT_EQ(list->GetMainModule(), nullptr);
			// 0x17ff is the last byte before "/b" begins in the overlapping row, so the first
			// module is the right answer in each accepted row.
			EXPECT_EQ(list->GetModuleForAddress(0x17ff), first);
			std::unique_ptr<const CodeModules> copy(list->Copy());
			EXPECT_TRUE(copy->GetModuleAtIndex(0)->is_unloaded());
		}
		// Comes after the getters and does not depend on c.ok, since a list can be accepted and
		// still log an error, as the fuchsia row does. An empty message means there is nothing to
		// look for.
		if (*c.message) {
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
		}
	}
}

TEST_P(UnloadedOrders, SizeIsCheckedIn64Bits)
{
	// 12 + 2 * 0x80000000 wraps to 12 in 32 bits.
	synth::Section body(endian());
	// The body is exactly these twelve bytes: header size, entry size and count. A sum wrapped to
	// 12 would match the stream's real size, and two entries that are not there would be accepted.
	body.U32(12).U32(0x80000000u).U32(2);
	synth::Dump builder(endian());
	builder.Stream(14, body);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	LogCapture log;
	EXPECT_EQ(loaded.dump.GetUnloadedModuleList(), nullptr);
	EXPECT_TRUE(log.ErrorHas("MinidumpUnloadedModuleList expected_size "
	                         "mismatch 12 != 12 + (2147483648 * 2)"))
	    << log.error();
}

} // namespace
} // namespace dumpkit
