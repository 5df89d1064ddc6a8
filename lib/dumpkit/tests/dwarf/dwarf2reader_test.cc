// The byte reader, unit reader and entry dispatcher over hand-assembled
// sections.
#include <gtest/gtest.h>

#include <sstream>

#include "common/dwarf/bytereader.h"
#include "common/dwarf/dwarf2diehandler.h"
#include "common/dwarf/dwarf2reader.h"
#include "fixture.h"
#include "section.h"

namespace dwarf2reader {
namespace {

using dumpkit::ByteCursor;

TEST(ByteReader, InitialLengthsLEB128AndEncodedPointers)
{
	ByteReader r(ENDIANNESS_LITTLE);
	synth::Section b;
	// 0xffffffff announces a 64-bit length: 4 marker bytes and 8 length bytes give len 12, and
	// offsets become 8 bytes wide. The plain 16 that follows must switch them back to 4.
	b.U32(0xffffffff).U64(0x123456789a).U32(16);
	ByteCursor c(b.udata(), b.size());
	uint64_t v;
	size_t len;
	ASSERT_TRUE(r.ReadInitialLength(&c, &v, &len));
	EXPECT_EQ(v, 0x123456789aull);
	EXPECT_EQ(len, 12u);
	EXPECT_EQ(r.OffsetSize(), 8);
	ASSERT_TRUE(r.ReadInitialLength(&c, &v, &len));
	EXPECT_EQ(v, 16u);
	EXPECT_EQ(len, 4u);
	EXPECT_EQ(r.OffsetSize(), 4);

	// Nine bytes that only say "more follows" carry 63 zero bits, so the final 0x01 lands on bit
	// 63, the highest of the result.
	const uint8_t ten[] = {
	    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
	ASSERT_TRUE(ByteReader::ReadUnsignedLEB128(ten, ten + 10, &v, &len));
	EXPECT_EQ(v, 1ull << 63);
	EXPECT_EQ(len, 10u);
	EXPECT_FALSE(ByteReader::ReadUnsignedLEB128(
	    ten, ten + 9, &v, &len)); // unterminated
	int64_t s;
	// In 0x80 0x7f the payload is 0 plus 0x7f shifted by 7. Bit 6 of the last byte is set, so the
	// bits above are filled with ones: -1 * 128.
	const uint8_t m1[] = {0x7f}, m128[] = {0x80, 0x7f};
	ASSERT_TRUE(ByteReader::ReadSignedLEB128(m1, m1 + 1, &s, &len));
	EXPECT_EQ(s, -1);
	ASSERT_TRUE(ByteReader::ReadSignedLEB128(m128, m128 + 2, &s, &len));
	EXPECT_EQ(s, -128);

	// 0xffff read as sdata2 is -1, sign-extended and then cut to the address size: 32 one bits for
	// 4 bytes, 64 for 8.
	for (uint8_t size : {4, 8}) {
		ByteReader p(ENDIANNESS_LITTLE);
		p.SetAddressSize(size);
		const uint8_t ffff[] = {0xff, 0xff};
		ByteCursor fc(ffff, 2);
		ASSERT_TRUE(p.ReadEncodedPointer(&fc, DW_EH_PE_sdata2, &v));
		EXPECT_EQ(v, size == 4 ? 0xffffffffull : ~0ull);
	}
	ByteReader p(ENDIANNESS_LITTLE);
	p.SetAddressSize(8);
	synth::Section section;
	for (int i = 0; i < 0x20; i++)
		section.U8(0);
	section.U32(static_cast<uint32_t>(-16));
	// 0x1b is a pc-relative, signed 4-byte value, which cannot be resolved until the reader knows
	// the address of the section's bytes.
	EXPECT_FALSE(p.UsableEncoding(static_cast<DwarfPointerEncoding>(0x1b)));
	p.SetCFIDataBase(0x1000, section.udata());
	EXPECT_TRUE(p.UsableEncoding(static_cast<DwarfPointerEncoding>(0x1b)));
	ByteCursor pc(section.udata(), section.size());
	pc.Seek(0x20);
	ASSERT_TRUE(p.ReadEncodedPointer(
	    &pc, static_cast<DwarfPointerEncoding>(0x1b), &v));
	// The pointer stands at 0x1000 + 0x20 and holds -16, so it leads to 0x1020 - 0x10.
	EXPECT_EQ(v, 0x1010u);
	// Valid asks whether the byte is a defined encoding, usable whether this reader can follow it:
	// 0x50 (aligned) and 0xff (omit) pass the first and fail the second. 0x9b is 0x1b with the
	// indirect bit.
	for (int e : {0x1b, 0x9b, 0x50, 0xff})
		EXPECT_TRUE(p.ValidEncoding(DwarfPointerEncoding(e))) << e;
	for (int e : {0x08, 0x0d, 0x53, 0x60})
		EXPECT_FALSE(p.ValidEncoding(DwarfPointerEncoding(e))) << e;
	EXPECT_FALSE(p.UsableEncoding(DW_EH_PE_aligned));
	EXPECT_FALSE(p.UsableEncoding(DW_EH_PE_omit));
	EXPECT_THROW(p.SetAddressSize(2), MalformedDwarf);
}

// Records the reader's events as text.
class Recorder : public Dwarf2Handler {
public:
	// An attribute event reads kind, attribute, form, value: "u 0x3 0xb 0xfe" is an unsigned 0xfe
	// for attribute 3 in form 0xb.
	std::vector<std::string> events;
	// What StartDIE answers. False has the entry's attributes skipped, but its children are still
	// visited.
	bool want_die = true;
	bool
	StartCompilationUnit(uint64_t offset, uint8_t address_size,
	    uint8_t offset_size, uint64_t cu_length, uint8_t version) override
	{
		Log("cu " + Hex(offset) + " a" + std::to_string(address_size) +
		    " o" + std::to_string(offset_size) + " v" +
		    std::to_string(version));
		return true;
	}
	bool
	StartDIE(uint64_t offset, DwarfTag tag) override
	{
		Log("die " + Hex(offset) + " " + Hex(tag));
		return want_die;
	}
	void
	ProcessAttributeUnsigned(
	    uint64_t, DwarfAttribute a, DwarfForm f, uint64_t v) override
	{
		Log("u " + Hex(a) + " " + Hex(f) + " " + Hex(v));
	}
	void
	ProcessAttributeSigned(
	    uint64_t, DwarfAttribute a, DwarfForm f, int64_t v) override
	{
		Log("s " + Hex(a) + " " + Hex(f) + " " + std::to_string(v));
	}
	void
	ProcessAttributeReference(
	    uint64_t, DwarfAttribute a, DwarfForm f, uint64_t v) override
	{
		Log("ref " + Hex(a) + " " + Hex(f) + " " + Hex(v));
	}
	void
	ProcessAttributeBuffer(uint64_t, DwarfAttribute a, DwarfForm f,
	    const uint8_t *, uint64_t len) override
	{
		Log("buf " + Hex(a) + " " + Hex(f) + " " + std::to_string(len));
	}
	void
	ProcessAttributeString(uint64_t, DwarfAttribute a, DwarfForm f,
	    std::string_view v) override
	{
		Log("str " + Hex(a) + " " + Hex(f) + " " + std::string(v));
	}
	void
	ProcessAttributeSignature(
	    uint64_t, DwarfAttribute a, DwarfForm f, uint64_t v) override
	{
		Log("sig " + Hex(a) + " " + Hex(f) + " " + Hex(v));
	}
	void
	EndDIE(uint64_t offset) override
	{
		Log("end " + Hex(offset));
	}
	void
	UnsupportedVersion(uint64_t offset, uint16_t version) override
	{
		Log("unsupported " + Hex(offset) + " v" +
		    std::to_string(version));
	}

private:
	void
	Log(const std::string &s)
	{
		events.push_back(s);
	}
	static std::string
	Hex(uint64_t v)
	{
		std::ostringstream o;
		o << std::hex << "0x" << v;
		return o.str();
	}
};

// One unit (version, address size) whose root (tag 0x11, no children) has
// one attribute of `form`, with `value` as its bytes.
// Version 5 units also get string-offset, address and line-string tables
// (bases 0): index 0 names "hello", address 0 is 0x1122334455667788, and
// line string offset 1 is "lines". An implicit constant is -5.
struct OneAttribute {
	synth::Section info, abbrev, str, str_offsets, addr, line_str;
	OneAttribute(uint32_t form, const std::vector<uint8_t> &value,
	    int version = 4, uint8_t address_size = 8)
	{
		abbrev.ULEB(1).ULEB(0x11).U8(0).ULEB(0x03).ULEB(form);
		// An implicit constant is stored beside the form in the abbreviation, and the unit holds
		// no bytes for it.
		if (form == DW_FORM_implicit_const)
			abbrev.SLEB(-5);
		abbrev.ULEB(0).ULEB(0).ULEB(0);
		// The empty string takes offset 0, "hello" with its NUL takes 1 to 6, and 'x' is at 7, so
		// a string from 7 runs off the section.
		str.Str("").Str("hello").Bytes(
		    {'x', 'y'}); // the last string has no NUL
		str_offsets.U32(1);
		addr.U64(0x1122334455667788);
		line_str.Str("").Str("lines");
		info.BeginLength().U16(version);
		// Version 5 has a unit type and the address size before the abbreviation offset; earlier
		// versions put the offset first. The headers take 4+2+1+1+4 = 12 and 4+2+4+1 = 11 bytes,
		// hence a root at 0xc or 0xb.
		if (version >= 5)
			info.U8(DW_UT_compile).U8(address_size).U32(0);
		else
			info.U32(0).U8(address_size);
		// The unit ends right after the value, so a value that is too short runs into the unit's
		// end.
		info.ULEB(1).Bytes(value).EndLength();
	}
	// Walks the unit with a new reader and recorder and returns the events after the root's start.
	// Where err and size are not null, they receive the stderr text and the result of Start.
	std::vector<std::string>
	Run(std::string *err = nullptr, uint64_t *size = nullptr)
	{
		SectionMap sections;
		sections[".debug_info"] = {info.udata(), info.size()};
		sections[".debug_abbrev"] = {abbrev.udata(), abbrev.size()};
		sections[".debug_str"] = {str.udata(), str.size()};
		sections[".debug_str_offsets"] = {
		    str_offsets.udata(), str_offsets.size()};
		sections[".debug_addr"] = {addr.udata(), addr.size()};
		sections[".debug_line_str"] = {
		    line_str.udata(), line_str.size()};
		ByteReader reader(ENDIANNESS_LITTLE);
		Recorder recorder;
		CompilationUnit unit("x", sections, 0, &reader, &recorder);
		dumpkit::testing::StderrCapture capture;
		uint64_t n = unit.Start();
		std::string text = capture.Stop();
		if (err)
			*err = text;
		if (size)
			*size = n;
		// Both events must exist for this erase. They do, because the damage in these cases lies
		// in the attribute, after the header and the root's code.
		recorder.events.erase(recorder.events.begin(),
		    recorder.events.begin() + 2); // cu, die
		return recorder.events;
	}
};

TEST(CompilationUnit, AttributeForms)
{
	// DW_FORM_indirect reads the real form from the unit, so its row logs data1's 0xb.
	// DW_FORM_ref_addr is address-sized in version 2 and offset-sized in version 3, hence 8 bytes
	// and 4. Values are little-endian: {1, 2} gives 0x201.
	const struct {
		uint32_t form;
		std::vector<uint8_t> value;
		int version;
		const char *event; // nullptr: the walk of the unit ends
	} cases[] = {
	    {DW_FORM_addr, {1, 2, 3, 4, 5, 6, 7, 8}, 4,
	        "u 0x3 0x1 0x807060504030201"},
	    {DW_FORM_data1, {0xfe}, 4, "u 0x3 0xb 0xfe"},
	    {DW_FORM_data2, {1, 2}, 4, "u 0x3 0x5 0x201"},
	    {DW_FORM_data4, {0xff, 0xff, 0xff, 0xff}, 4,
	        "u 0x3 0x6 0xffffffff"},
	    {DW_FORM_sdata, {0x7f}, 4, "s 0x3 0xd -1"},
	    {DW_FORM_udata, {0x80, 0x01}, 4, "u 0x3 0xf 0x80"},
	    {DW_FORM_flag_present, {}, 4, "u 0x3 0x19 0x1"},
	    {DW_FORM_string, {'a', 'b', 0}, 4, "str 0x3 0x8 ab"},
	    {DW_FORM_strp, {1, 0, 0, 0}, 4, "str 0x3 0xe hello"},
	    {DW_FORM_strp, {7, 0, 0, 0}, 4,
	        nullptr}, // no NUL before the section end
	    {DW_FORM_strp, {99, 0, 0, 0}, 4,
	        nullptr}, // outside the string table
	    {DW_FORM_string, {'a', 'b'}, 4,
	        nullptr}, // unterminated inside the unit
	    {DW_FORM_ref4, {0x20, 0, 0, 0}, 4, "ref 0x3 0x13 0x20"},
	    {DW_FORM_ref_addr, {1, 0, 0, 0, 0, 0, 0, 0}, 2,
	        "ref 0x3 0x10 0x1"}, // address size
	    {DW_FORM_ref_addr, {1, 0, 0, 0}, 3,
	        "ref 0x3 0x10 0x1"}, // offset size
	    {DW_FORM_indirect, {DW_FORM_data1, 9}, 4, "u 0x3 0xb 0x9"},
	    {DW_FORM_block1, {2, 0xaa, 0xbb}, 4, "buf 0x3 0xa 2"},
	    {DW_FORM_block1, {9, 0xaa}, 4, nullptr}, // past the unit
	    {DW_FORM_exprloc, {1, 0x9c}, 4, "buf 0x3 0x18 1"},
	    {DW_FORM_sec_offset, {4, 0, 0, 0}, 4, "u 0x3 0x17 0x4"},
	    {DW_FORM_ref_sig8, {1, 0, 0, 0, 0, 0, 0, 0}, 4, "sig 0x3 0x20 0x1"},
	    {DW_FORM_GNU_str_index, {0}, 4, "str 0x3 0x1f02 hello"},
	    {DW_FORM_GNU_addr_index, {0}, 4, "u 0x3 0x1f01 0x1122334455667788"},
	    {DW_FORM_GNU_addr_index, {1}, 4, nullptr}, // past the address table
	    // Version 5 forms.
	    {DW_FORM_strx, {0}, 5, "str 0x3 0x1a hello"},
	    {DW_FORM_strx1, {0}, 5, "str 0x3 0x25 hello"},
	    {DW_FORM_strx2, {0, 0}, 5, "str 0x3 0x26 hello"},
	    {DW_FORM_strx3, {0, 0, 0}, 5, "str 0x3 0x27 hello"},
	    {DW_FORM_strx4, {0, 0, 0, 0}, 5, "str 0x3 0x28 hello"},
	    {DW_FORM_strx1, {1}, 5, nullptr}, // past the offsets table
	    {DW_FORM_strx4, {0xff, 0xff, 0xff, 0xff}, 5, nullptr},
	    {DW_FORM_addrx, {0}, 5, "u 0x3 0x1b 0x1122334455667788"},
	    {DW_FORM_addrx1, {0}, 5, "u 0x3 0x29 0x1122334455667788"},
	    {DW_FORM_addrx4, {0, 0, 0, 0}, 5, "u 0x3 0x2c 0x1122334455667788"},
	    {DW_FORM_addrx2, {1, 0}, 5, nullptr}, // past the address table
	    {DW_FORM_line_strp, {1, 0, 0, 0}, 5, "str 0x3 0x1f lines"},
	    {DW_FORM_line_strp, {40, 0, 0, 0}, 5, nullptr},
	    {DW_FORM_data16, std::vector<uint8_t>(16, 7), 5, "buf 0x3 0x1e 16"},
	    {DW_FORM_data16, {1, 2, 3}, 5,
	        nullptr}, // cut short by the unit's end
	    {DW_FORM_implicit_const, {}, 5, "s 0x3 0x21 -5"},
	    {DW_FORM_loclistx, {3}, 5, "u 0x3 0x22 0x3"},
	    {0x7f, {0}, 5, nullptr}, // no such form
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.form) +
		    (c.event ? std::string(" ") + c.event : " (ends)"));
		OneAttribute unit(c.form, c.value, c.version);
		std::string err;
		uint64_t size;
		auto events = unit.Run(&err, &size);
		// Start returns the full length even when the attribute cannot be read, so a caller can
		// step to the next unit.
		EXPECT_EQ(size, unit.info.size());
		if (c.event) {
			// A version 5 header is one byte longer.
			EXPECT_EQ(events,
			    (std::vector<std::string>{c.event,
			        c.version >= 5 ? "end 0xc" : "end 0xb"}));
		} else {
			EXPECT_TRUE(events.empty()) << events[0];
		}
		// With an unknown form the reader cannot tell how many bytes to skip, so it gives up the
		// rest of the unit and says so.
		if (c.form == 0x7f) {
			EXPECT_EQ(err,
			    "Unhandled form type\nx: DWARF unit at .debug_info "
			    "offset 0x0: its entries are damaged; what follows "
			    "the damage is skipped\n");
		}
	}
}

TEST(CompilationUnit, HeaderOutcomes)
{
	// Shared by the headers below, so events pile up until they are cleared.
	ByteReader reader(ENDIANNESS_LITTLE);
	Recorder recorder;
	auto start = [&](const synth::Section &info, uint64_t offset = 0) {
		SectionMap sections;
		sections[".debug_info"] = {info.udata(), info.size()};
		CompilationUnit unit("x", sections, offset, &reader, &recorder);
		return unit.Start();
	};
	synth::Section zero;
	// A zero length is an empty unit: only the length field is consumed, 4 bytes or 12 in the
	// 64-bit form. The bytes after it show that the result is not simply the section size.
	zero.U32(0).U32(0);
	EXPECT_EQ(start(zero), 4u);
	synth::Section zero64;
	zero64.U32(0xffffffff).U64(0).U8(0);
	EXPECT_EQ(start(zero64), 12u);
	EXPECT_TRUE(recorder.events.empty());

	synth::Section
	    v5; // a DWARF 5 header: version, unit type, address size, offset
	v5.BeginLength().U16(5).U8(1).U8(4).U32(0).U8(0).EndLength();
	EXPECT_EQ(start(v5), v5.size());
	EXPECT_EQ(
	    recorder.events, (std::vector<std::string>{"cu 0x0 a4 o4 v5"}));
	recorder.events.clear();
	synth::Section
	    v5_skeleton; // unit type, address size, offset, then the 8-byte id
	v5_skeleton.BeginLength()
	    .U16(5)
	    .U8(DW_UT_skeleton)
	    .U8(8)
	    .U32(0)
	    .U64(7)
	    .EndLength();
	EXPECT_EQ(start(v5_skeleton), v5_skeleton.size());
	EXPECT_EQ(
	    recorder.events, (std::vector<std::string>{"cu 0x0 a8 o4 v5"}));
	recorder.events.clear();
	synth::Section v5_cut; // a type unit's header ends inside its signature
	// The signature needs 8 bytes, and the unit has 4 left.
	v5_cut.BeginLength()
	    .U16(5)
	    .U8(DW_UT_type)
	    .U8(8)
	    .U32(0)
	    .U32(1)
	    .EndLength();
	EXPECT_THROW(start(v5_cut), MalformedDwarf);
	// An unknown version does not throw: the handler is told, and the length still leads past the
	// unit.
	synth::Section v6;
	v6.BeginLength().U16(6).U8(1).U8(8).U32(0).U8(0).EndLength();
	EXPECT_EQ(start(v6), v6.size());
	EXPECT_EQ(
	    recorder.events, (std::vector<std::string>{"unsupported 0x0 v6"}));

	synth::Section bad_size;
	bad_size.BeginLength().U16(4).U32(0).U8(2).U8(0).EndLength();
	EXPECT_THROW(start(bad_size), MalformedDwarf);
	// Claims 100 bytes where 7 follow.
	synth::Section too_long;
	too_long.U32(100).U16(4).U32(0).U8(8);
	EXPECT_THROW(start(too_long), MalformedDwarf);
	// A length of 1 cannot hold even the 2-byte version.
	synth::Section tiny;
	tiny.U32(1);
	EXPECT_THROW(start(tiny), MalformedDwarf);
}

TEST(CompilationUnit, AbbreviationCodesMustCountUpAndStartDIEFalseKeepsChildren)
{
	// Abbreviations 1 (root with children), 2 (child with children), 3 (leaf).
	synth::Section abbrev;
	// Attribute 0x03 in form 0x08 is an inline string. A pair of zeros ends each attribute list,
	// and the extra zero after abbreviation 3 ends the table.
	abbrev.ULEB(1).ULEB(0x11).U8(1).ULEB(0x03).ULEB(0x08).ULEB(0).ULEB(0);
	abbrev.ULEB(2).ULEB(0x2e).U8(1).ULEB(0x03).ULEB(0x08).ULEB(0).ULEB(0);
	abbrev.ULEB(3).ULEB(0x34).U8(0).ULEB(0).ULEB(0).ULEB(0);
	synth::Section info;
	info.BeginLength().U16(4).U32(0).U8(8);
	// The header ends at 0xb, where the root starts. Its code and "u" with a NUL take 3 bytes, so
	// the child is at 0xe and the leaf at 0x11. Two of the zeros close the child's and the root's
	// children; the padding must produce no events.
	info.ULEB(1).Str("u").ULEB(2).Str("f").ULEB(3).U8(0).U8(0).U8(0).U8(
	    0); // trailing padding
	info.EndLength();
	SectionMap sections;
	sections[".debug_info"] = {info.udata(), info.size()};
	sections[".debug_abbrev"] = {abbrev.udata(), abbrev.size()};
	ByteReader reader(ENDIANNESS_LITTLE);
	Recorder recorder;
	recorder.want_die = false;
	CompilationUnit unit("x", sections, 0, &reader, &recorder);
	EXPECT_EQ(unit.Start(), info.size());
	EXPECT_EQ(recorder.events,
	    (std::vector<std::string>{"cu 0x0 a8 o4 v4", "die 0xb 0x11",
	        "die 0xe 0x2e", "die 0x11 0x34", "end 0x11", "end 0xe",
	        "end 0xb"}));

	// A table whose codes skip 3 is refused, although the root needs only abbreviation 1: the unit
	// is announced, no entry follows, and Start still returns its length.
	synth::Section gap; // codes 1, 2, 4
	gap.ULEB(1)
	    .ULEB(0x11)
	    .U8(0)
	    .ULEB(0)
	    .ULEB(0)
	    .ULEB(2)
	    .ULEB(0x2e)
	    .U8(0)
	    .ULEB(0)
	    .ULEB(0);
	gap.ULEB(4).ULEB(0x34).U8(0).ULEB(0).ULEB(0).ULEB(0);
	sections[".debug_abbrev"] = {gap.udata(), gap.size()};
	Recorder r2;
	CompilationUnit unit2("x", sections, 0, &reader, &r2);
	EXPECT_EQ(unit2.Start(), info.size());
	EXPECT_EQ(r2.events, (std::vector<std::string>{"cu 0x0 a8 o4 v4"}));
}

// ---- Dispatcher ----

struct Log {
	// Child handlers write to the log even from their destructors, so it must be declared before
	// the dispatcher and thus destroyed after it.
	std::vector<std::string> calls;
};

// A child handler with scripted answers. children_wanted is how many children get a handler of
// their own; those are named after the parent, "c2.3" for child 3 of c2, and want none themselves.
class MockDIE : public DIEHandler {
public:
	MockDIE(Log *log, std::string name, bool end_attributes,
	    int children_wanted)
	    : log_(log), name_(name), end_attributes_(end_attributes),
	      children_(children_wanted)
	{}
	~MockDIE() override { log_->calls.push_back(name_ + " deleted"); }
	void
	ProcessAttributeUnsigned(DwarfAttribute, DwarfForm, uint64_t v) override
	{
		log_->calls.push_back(name_ + " attr " + std::to_string(v));
	}
	bool
	EndAttributes() override
	{
		log_->calls.push_back(name_ + " EndAttributes");
		return end_attributes_;
	}
	DIEHandler *
	FindChildHandler(uint64_t offset, DwarfTag) override
	{
		log_->calls.push_back(
		    name_ + " child " + std::to_string(offset));
		// Counts down on each call: from 1, the first child gets a handler and later ones get
		// null, which skips the entry and what lies below it.
		if (children_-- <= 0)
			return nullptr;
		return new MockDIE(
		    log_, name_ + "." + std::to_string(offset), true, 0);
	}
	void
	Finish() override
	{
		log_->calls.push_back(name_ + " Finish");
	}

private:
	Log *log_;
	std::string name_;
	bool end_attributes_;
	int children_;
};

// Root counterpart of MockDIE. It lives on the test's stack, so the dispatcher must not delete it
// as it does the child handlers.
class MockRoot : public RootDIEHandler {
public:
	MockRoot(Log *log, bool root, bool end_attributes, int children)
	    : log_(log), root_(root), end_attributes_(end_attributes),
	      children_(children)
	{}
	bool
	StartRootDIE(uint64_t, DwarfTag) override
	{
		return root_;
	}
	bool
	EndAttributes() override
	{
		log_->calls.push_back("root EndAttributes");
		return end_attributes_;
	}
	DIEHandler *
	FindChildHandler(uint64_t offset, DwarfTag) override
	{
		log_->calls.push_back("root child " + std::to_string(offset));
		if (children_-- <= 0)
			return nullptr;
		return new MockDIE(log_, "c" + std::to_string(offset), true, 0);
	}
	void
	Finish() override
	{
		log_->calls.push_back("root Finish");
	}

private:
	Log *log_;
	bool root_, end_attributes_;
	int children_;
};

TEST(DIEDispatcher, CallOrderAndSkipping)
{
	{
		// Root wants children; child 2 has a handler and two grandchildren.
		Log log;
		MockRoot root(&log, true, true, 1);
		DIEDispatcher d(&root);
		EXPECT_TRUE(d.StartDIE(1, DW_TAG_compile_unit));
		// The first child is what closes the root's attributes: EndAttributes comes here, and then
		// the root is asked for a handler.
		EXPECT_TRUE(d.StartDIE(2, DW_TAG_subprogram));
		d.ProcessAttributeUnsigned(2, DW_AT_low_pc, DW_FORM_addr, 7);
		EXPECT_FALSE(
		    d.StartDIE(3, DW_TAG_variable)); // c2 wants no children
		d.EndDIE(3);
		d.EndDIE(2);
		EXPECT_FALSE(
		    d.StartDIE(4, DW_TAG_variable)); // root: no more handlers
		EXPECT_FALSE(d.StartDIE(
		    5, DW_TAG_variable)); // grandchild of a skipped entry
		d.EndDIE(5);
		d.EndDIE(4);
		d.EndDIE(99); // matches nothing: ignored
		d.EndDIE(1);
		d.EndDIE(1); // empty stack: ignored
		// Entry 5 leaves no line, as no handler is asked about entries below a skipped one. c2
		// gets Finish before it is deleted, both when entry 2 ends.
		EXPECT_EQ(log.calls,
		    (std::vector<std::string>{"root EndAttributes",
		        "root child 2", "c2 attr 7", "c2 EndAttributes",
		        "c2 child 3", "c2 Finish", "c2 deleted", "root child 4",
		        "root Finish"}));
	}
	{
		// A root that declines its children gets Finish at the first child.
		Log log;
		MockRoot root(&log, true, false, 0);
		DIEDispatcher d(&root);
		d.StartDIE(1, DW_TAG_compile_unit);
		// EndAttributes returned false, so Finish comes with child 2 and must not be repeated for
		// 3, 4 or the root's end. FindChildHandler is not called at all.
		for (uint64_t child : {2, 3, 4}) {
			EXPECT_FALSE(d.StartDIE(child, DW_TAG_variable));
			d.EndDIE(child);
		}
		d.EndDIE(1);
		EXPECT_EQ(log.calls,
		    (std::vector<std::string>{
		        "root EndAttributes", "root Finish"}));
	}
	{
		// Destroyed with handlers open: non-root ones deleted without Finish.
		Log log;
		MockRoot root(&log, true, true, 1);
		{
			// The inner block destroys the dispatcher while entries 1 and 2 are open and root and
			// log still exist.
			DIEDispatcher d(&root);
			d.StartDIE(1, DW_TAG_compile_unit);
			d.StartDIE(2, DW_TAG_subprogram);
		}
		EXPECT_EQ(log.calls.back(), "c2 deleted");
		EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(),
		              "root Finish"),
		    0);
	}
}

} // namespace
} // namespace dwarf2reader
