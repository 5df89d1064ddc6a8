// Call sites: records read from gcc's optimised output against readelf,
// records from DIEs made here (both attribute codes, refused DIEs), the
// per-process index, entry values, and the tail-call chain search over
// call graphs made here.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <regex>

#include "dwarf/call_site.h"
#include "fake_dies.h"
#include "fixture.h"
#include "rovar/bf.h"
#include "rovar/dwarf/expr.h"
#include "rovar/process.h"

namespace {

// Calls that gcc -O2 describes with call sites: a tail call, a parameter
// passed in a callee-saved register and one passed as a constant.
const char *kSource = R"(
#include <unistd.h>
#define NOINLINE __attribute__((noinline))
volatile int sink, stop;
NOINLINE void block(void) { while (!stop) pause(); }
NOINLINE int leaf(int x) { sink = x; block(); return sink; }
NOINLINE int mid(int y) { return leaf(y + 1); }
NOINLINE int top(int z) { int r = mid(z * 2); sink = r; return r; }
NOINLINE int keep(int a, int b) { sink = a; block(); sink = b; return 1; }
NOINLINE int caller(int q) { int t = q * 3 + sink; int r = keep(t, 3); sink = t; return r + 1; }
int main(int argc, char **argv) { (void)argv; if (argc > 2) return caller(argc); return top(argc) + 1; }
)";

struct OracleSite {
	uint64_t offset;
	uint64_t function; // offset of the enclosing function DIE
	uint64_t ret_pc = 0;
	uint64_t origin = 0;
	bool tail = false;
};

// The call sites of the DWARF 4 units, as readelf prints them.
std::vector<OracleSite>
ReadelfSites(const std::string &path, std::string *tag_seen)
{
	std::string text;
	EXPECT_TRUE(vxtest::Run("readelf --debug-dump=info " + path, &text));
	std::regex version_re(R"(^\s+Version:\s+(\d+))");
	std::regex die_re(
	    R"(^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: \d+ \((\w+)\))");
	std::regex attr_re(R"(^\s+<[0-9a-f]+>\s+(DW_AT_\w+)\s*: (.*)$)");
	std::vector<OracleSite> out;
	std::vector<std::pair<std::string, uint64_t>> path_of; // by depth
	unsigned version = 0;
	OracleSite *site = nullptr;
	for (const std::string &line : vxtest::Lines(text)) {
		std::smatch m;
		if (std::regex_search(line, m, version_re)) {
			version = unsigned(std::stoul(m[1]));
		} else if (std::regex_search(line, m, die_re)) {
			size_t depth = std::stoul(m[1]);
			uint64_t offset = std::stoull(m[2], nullptr, 16);
			std::string tag = m[3];
			path_of.resize(depth);
			path_of.push_back({tag, offset});
			site = nullptr;
			if (tag.find("call_site") == std::string::npos ||
			    tag.find("parameter") != std::string::npos)
				continue;
			if (version != 4)
				continue;
			*tag_seen = tag;
			uint64_t fn = 0;
			for (auto &[t, o] : path_of)
				if (t == "DW_TAG_subprogram")
					fn = o;
			out.push_back({offset, fn});
			site = &out.back();
		} else if (site != nullptr &&
		    std::regex_search(line, m, attr_re)) {
			std::string v = m[2];
			if (m[1] == "DW_AT_low_pc")
				site->ret_pc = std::stoull(v, nullptr, 16);
			else if (m[1] == "DW_AT_abstract_origin")
				site->origin =
				    std::stoull(v.substr(1), nullptr, 16);
			else if (m[1] == "DW_AT_GNU_tail_call")
				site->tail = true;
		}
	}
	return out;
}

TEST(CallSiteRecords, GccOutputMatchesReadelf)
{
	vxtest::InitLibrary();
	vxtest::TempDir dir;
	std::string exe =
	    vxtest::Compile(dir, "cs.c", kSource, "cs", "-O2 -g -gdwarf-4");
	std::string tag;
	std::vector<OracleSite> want = ReadelfSites(exe, &tag);
	// DWARF 4 output names call sites with the GNU tag and attributes.
	EXPECT_EQ(tag, "DW_TAG_GNU_call_site");
	ASSERT_GE(want.size(), 6u);

	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 1);
	std::map<uint64_t, vx_dwarf_call_site *> got; // by DIE offset
	std::vector<vx_dwarf_cu *> units;
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it)) {
		units.push_back(cu);
		for (vx_dwarf_call_site *cs = cu->call_site.first;
		     cs != nullptr; cs = cs->linkage) {
			EXPECT_EQ(cs->cu, cu);
			EXPECT_EQ(cs->dwarf, dwarf);
			got[cs->cs_die->offset] = cs;
		}
	}
	vx_dwarf_cu_iterator_close(&it);
	ASSERT_EQ(got.size(), want.size());
	size_t tails = 0;
	std::map<uint64_t, std::vector<uint64_t>> by_function;
	for (const OracleSite &w : want) {
		SCOPED_TRACE(testing::Message()
		    << "call site DIE at " << std::hex << w.offset);
		ASSERT_TRUE(got.count(w.offset));
		vx_dwarf_call_site *cs = got[w.offset];
		EXPECT_EQ(cs->key.ret_pc, w.ret_pc + dwarf->relocate);
		EXPECT_EQ(bool(cs->flags & VX_DWARF_CS_TAIL_CALL), w.tail);
		tails += w.tail;
		ASSERT_TRUE(cs->flags & VX_DWARF_CS_TARGET_DIE);
		EXPECT_EQ(cs->target.callee_tag, w.origin);
		by_function[w.function].push_back(w.offset);
	}
	// main and mid end in jumps.
	EXPECT_EQ(tails, 2u);
	// Each function lists its own call sites, newest first.
	for (auto &[fn, sites] : by_function) {
		vx_dwarf_die *die = vx_dwarf_die_get(dwarf, fn);
		ASSERT_NE(die, nullptr);
		std::vector<uint64_t> listed;
		for (vx_dwarf_call_site *cs = die->cs; cs != nullptr;
		     cs = cs->fn_linkage)
			listed.insert(listed.begin(), cs->cs_die->offset);
		EXPECT_EQ(listed, sites) << vx_dwarf_die_name(die);
	}
	vx_bf_close(bf);
}

// DWARF 5 output names call sites with the DWARF 5 tag and codes, in
// units the reader refuses: nothing of them becomes a record.
TEST(CallSiteRecords, Dwarf5UnitsGiveNoRecords)
{
	vxtest::InitLibrary();
	vxtest::TempDir dir;
	std::string exe =
	    vxtest::Compile(dir, "cs.c", kSource, "cs", "-O2 -g -gdwarf-5");
	std::string text;
	ASSERT_TRUE(vxtest::Run("readelf --debug-dump=info " + exe, &text));
	EXPECT_NE(text.find("(DW_TAG_call_site)"), std::string::npos);
	EXPECT_NE(text.find("DW_AT_call_return_pc"), std::string::npos);
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	ASSERT_NE(dwarf, nullptr);
	vx_dwarf_cu_iterator it;
	vx_dwarf_cu_iterator_init(&it, dwarf, nullptr, nullptr, 0);
	while (vx_dwarf_cu *cu = vx_dwarf_cu_iterator_next(&it))
		EXPECT_EQ(cu->call_site.first, nullptr);
	vx_dwarf_cu_iterator_close(&it);
	vx_bf_close(bf);
}

using vxtest::Attr;
using vxtest::Dies;

struct RecordCase {
	const char *what;
	std::vector<Attr> attrs;
	bool made;
	uint64_t ret_pc;
	uint32_t flags;
	uint64_t callee;
};

void
PrintTo(const RecordCase &c, std::ostream *os)
{
	*os << c.what;
}

class CallSiteRecordCases : public ::testing::TestWithParam<RecordCase> {};

TEST_P(CallSiteRecordCases, RecordFromDie)
{
	const RecordCase &c = GetParam();
	vxtest::InitLibrary();
	vx_dwarf dwarf{};
	vx_dwarf_cu cu = {};
	Dies dies;
	vx_dwarf_die *die = dies.Make(DW_TAG_GNU_call_site, c.attrs, &cu);
	vx_dwarf_call_site *cs = vx_dwarf_cs_create(&dwarf, die);
	ASSERT_EQ(cs != nullptr, c.made);
	if (cs == nullptr) {
		EXPECT_EQ(cu.call_site.first, nullptr);
		return;
	}
	EXPECT_EQ(cs->key.ret_pc, c.ret_pc);
	EXPECT_EQ(cs->flags, c.flags);
	EXPECT_EQ(cs->cs_die, die);
	EXPECT_EQ(cs->cu, &cu);
	EXPECT_EQ(cs->dwarf, &dwarf);
	if (c.flags & VX_DWARF_CS_TARGET_DIE)
		EXPECT_EQ(cs->target.callee_tag, c.callee);
	if (c.flags & VX_DWARF_CS_TARGET_ATTR)
		EXPECT_EQ(cs->target.attr.attribute->name, c.callee);
	EXPECT_EQ(cu.call_site.first, cs);
	vx_dwarf_cs_destroy_cu(&cu);
}

constexpr uint32_t kTail = VX_DWARF_CS_TAIL_CALL;
constexpr uint32_t kDie = VX_DWARF_CS_TARGET_DIE;
constexpr uint32_t kExpr = VX_DWARF_CS_TARGET_ATTR;

INSTANTIATE_TEST_SUITE_P(Dies, CallSiteRecordCases,
    ::testing::Values(
        RecordCase{"gnu_tail_call_to_a_function",
            {{DW_AT_low_pc, DW_FORM_addr, 0x1010},
                {DW_AT_abstract_origin, DW_FORM_ref4, 0x40},
                {VX_DWARF_CS_AT_TAIL_CALL, DW_FORM_flag_present, 1}},
            true, 0x1010, kTail | kDie, 0x40},
        RecordCase{"dwarf5_codes",
            {{VX_DWARF_CS_AT_RETURN_PC_5, DW_FORM_addr, 0x2020},
                {VX_DWARF_CS_AT_ORIGIN_5, DW_FORM_ref4, 0x80},
                {VX_DWARF_CS_AT_TAIL_CALL_5, DW_FORM_flag, 1}},
            true, 0x2020, kTail | kDie, 0x80},
        RecordCase{"tail_call_flag_false",
            {{DW_AT_low_pc, DW_FORM_addr, 0x10},
                {VX_DWARF_CS_AT_TAIL_CALL, DW_FORM_flag, 0}},
            true, 0x10, 0, 0},
        RecordCase{"indirect_call_through_a_target_expression",
            {{DW_AT_low_pc, DW_FORM_addr, 0x30},
                {VX_DWARF_CS_AT_TARGET, DW_FORM_exprloc, 0, {0x70, 0}}},
            true, 0x30, kExpr, VX_DWARF_CS_AT_TARGET},
        RecordCase{"dwarf5_target_expression",
            {{VX_DWARF_CS_AT_TARGET_5, DW_FORM_exprloc, 0, {0x70, 0}},
                {VX_DWARF_CS_AT_RETURN_PC_5, DW_FORM_addr, 0x31}},
            true, 0x31, kExpr, VX_DWARF_CS_AT_TARGET_5},
        RecordCase{"no_return_address",
            {{DW_AT_abstract_origin, DW_FORM_ref4, 0x40}}, false, 0, 0, 0},
        RecordCase{"origin_and_target_expression",
            {{DW_AT_low_pc, DW_FORM_addr, 0x10},
                {DW_AT_abstract_origin, DW_FORM_ref4, 0x40},
                {VX_DWARF_CS_AT_TARGET, DW_FORM_exprloc, 0, {0x70, 0}}},
            false, 0, 0, 0},
        RecordCase{"tail_call_not_a_flag",
            {{DW_AT_low_pc, DW_FORM_addr, 0x10},
                {VX_DWARF_CS_AT_TAIL_CALL, DW_FORM_data1, 1}},
            false, 0, 0, 0}),
    vxtest::ParamName<RecordCase>);

// Records made directly, in one unit each.
struct Unit {
	vx_dwarf_cu cu = {};
	std::vector<std::unique_ptr<vx_dwarf_call_site>> sites;
	vx_dwarf_call_site *
	Add(uint64_t ret_pc)
	{
		auto cs = std::make_unique<vx_dwarf_call_site>();
		cs->key.ret_pc = ret_pc;
		cs->cu = &cu;
		if (cu.call_site.last != nullptr)
			cu.call_site.last->linkage = cs.get();
		else
			cu.call_site.first = cs.get();
		cu.call_site.last = cs.get();
		sites.push_back(std::move(cs));
		return sites.back().get();
	}
};

TEST(CallSiteIndex, DuplicateReturnAddressEndsTheUnitsHoist)
{
	vxtest::InitLibrary();
	vx_process p = {};
	ASSERT_TRUE(vx_dwarf_cs_init(&p));
	Unit a, b;
	vx_dwarf_call_site *a1 = a.Add(0x10), *a2 = a.Add(0x20);
	vx_dwarf_call_site *b1 = b.Add(0x30);
	b.Add(0x20);
	b.Add(0x40);
	vx_dwarf_cs_hoist(&p, &a.cu);
	vx_dwarf_cs_hoist(&p, &b.cu);
	EXPECT_EQ(vx_dwarf_cs_lookup(&p, 0x10), a1);
	EXPECT_EQ(vx_dwarf_cs_lookup(&p, 0x20), a2);
	EXPECT_EQ(vx_dwarf_cs_lookup(&p, 0x30), b1);
	// The second unit's records from the duplicate on stay out.
	EXPECT_EQ(vx_dwarf_cs_lookup(&p, 0x40), nullptr);
	EXPECT_EQ(vx_dwarf_cs_lookup(&p, 0x50), nullptr);
	vx_dwarf_cs_deinit(&p);
	EXPECT_EQ(vx_dwarf_cs_lookup(&p, 0x10), nullptr);
}

// Entry values: the caller's frame returns to 0x4000, the call there
// passes parameters described by call-site parameter DIEs.
struct EntryCase {
	const char *what;
	uint32_t entry_kinds;    // kinds of the entry-value result
	uint64_t entry_register; // the parameter's register at entry
	uint64_t caller_pc;      // the caller frame's PC
	std::vector<std::vector<Attr>> parameters;
	bool ok;
	uint64_t value;
	const char *error;
};

std::vector<Attr>
Parameter(uint8_t reg_op, std::vector<uint8_t> value, bool data_value = false)
{
	return {{DW_AT_location, DW_FORM_exprloc, 0, {reg_op}},
	    {data_value ? VX_DWARF_CS_AT_DATA_VALUE : VX_DWARF_CS_AT_VALUE,
	        DW_FORM_exprloc, 0, value}};
}

void
PrintTo(const EntryCase &c, std::ostream *os)
{
	*os << c.what;
}

class EntryValueCases : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryValueCases, ValueAtEntry)
{
	const EntryCase &c = GetParam();
	vxtest::InitLibrary();
	vx_process p = {};
	ASSERT_TRUE(vx_dwarf_cs_init(&p));
	vx_dwarf dwarf{};
	dwarf.class_ = VX_DWARF_DEBUG_CLASS_64;
	vx_dwarf_cu cu = {};
	Dies dies;
	vx_dwarf_die *site = dies.Make(
	    DW_TAG_GNU_call_site, {{DW_AT_low_pc, DW_FORM_addr, 0x4000}}, &cu);
	for (const std::vector<Attr> &a : c.parameters)
		Dies::AddChild(site, dies.Make(0x410a, a, &cu));
	Dies::AddChild(site, dies.Make(0x410a, {}, &cu)); // no location
	ASSERT_NE(vx_dwarf_cs_create(&dwarf, site), nullptr);
	vx_dwarf_cs_hoist(&p, &cu);

	vx_unwind_cursor caller = {};
	caller.process = &p;
	caller.flags = VX_UNWIND_REGISTERS;
	vx_register_set_value(&caller.registers, VX_REG_RIP, c.caller_pc);
	vx_register_set_value(&caller.registers, VX_REG_RBX, 0x1234);
	// A scratch register still holds something, but not the value passed.
	vx_register_set_value(&caller.registers, VX_REG_RAX, 0x9999);
	auto e = std::make_unique<struct vx_dwarf_expr>();
	e->class_ = VX_DWARF_DEBUG_CLASS_64;
	e->un = &caller;
	e->head = 1;
	e->stack[0] = {c.entry_kinds, c.entry_register};
	vx_error error = {};
	bool ok = vx_dwarf_cs_entry_val(&p, e.get(), &error);
	EXPECT_EQ(ok, c.ok) << vx_error_message(&error);
	if (ok) {
		ASSERT_EQ(e->head, 1u);
		EXPECT_EQ(e->stack[0].flags, VX_DWARF_EXPR_F_VALUE);
		EXPECT_EQ(e->stack[0].value, c.value);
		uint64_t v = 0;
		EXPECT_TRUE(
		    vx_dwarf_expr_value_ull(e.get(), &v, 32, 0, 0, &error));
		EXPECT_EQ(v, c.value);
	} else {
		EXPECT_STREQ(error.message, c.error);
	}
	// The data a register pointed to at entry is the call's data value
	// for the register, where the call gives one.
	bool has_data = false;
	for (const auto &param : c.parameters)
		if (!param.empty() && !param[0].block.empty() &&
		    param[0].block[0] == 0x50 + c.entry_register) {
			for (const Attr &a : param)
				has_data = has_data ||
				    a.name == VX_DWARF_CS_AT_DATA_VALUE;
			break;
		}
	if (c.entry_kinds ==
	    (VX_DWARF_EXPR_F_REGISTER | VX_DWARF_EXPR_F_ENTRY)) {
		vx_dwarf_expr_value data = {};
		vx_error data_error = {};
		EXPECT_EQ(vx_dwarf_cs_data_at_entry(&p, &caller, c.entry_register,
		              nullptr, 0, &data, &data_error),
		    has_data)
		    << vx_error_message(&data_error);
		if (has_data) { // DW_OP_breg3 0, rbx 0x1234
			EXPECT_EQ(data.value, 0x1234u);
		}
	}
	vx_dwarf_cs_deinit(&p);
	vx_dwarf_cs_destroy_cu(&cu);
}

constexpr uint32_t kRegEntry = VX_DWARF_EXPR_F_REGISTER | VX_DWARF_EXPR_F_ENTRY;
constexpr uint8_t kRdi = 0x55, kRsi = 0x54; // DW_OP_reg5, DW_OP_reg4

INSTANTIATE_TEST_SUITE_P(Parameters, EntryValueCases,
    ::testing::Values(EntryCase{"rdi_from_callers_rbx", kRegEntry, 5, 0x4000,
                          {Parameter(kRsi, {0x33}), Parameter(kRdi, {0x73, 0})},
                          true, 0x1234, nullptr},
        EntryCase{"rsi_as_a_constant", kRegEntry, 4, 0x4000,
            {Parameter(kRsi, {0x33}), Parameter(kRdi, {0x73, 0})}, true, 3,
            nullptr},
        EntryCase{"rdi_from_a_scratch_register", kRegEntry, 5, 0x4000,
            {Parameter(kRdi, {0x70, 0})}, false, 0,
            "call site parameter extraction failed"},
        // A register named alone passes its contents, not its number;
        // bytes of an implicit value are no 64-bit value.
        EntryCase{"rdi_as_the_callers_rbx_itself", kRegEntry, 5, 0x4000,
            {Parameter(kRdi, {0x53})}, true, 0x1234, nullptr},
        EntryCase{"rdi_as_a_scratch_register_itself", kRegEntry, 5, 0x4000,
            {Parameter(kRdi, {0x50})}, false, 0,
            "call site parameter extraction failed"},
        EntryCase{"rdi_as_implicit_bytes", kRegEntry, 5, 0x4000,
            {Parameter(kRdi, {0x9e, 1, 7})}, false, 0,
            "call site parameter extraction failed"},
        EntryCase{"no_parameter_in_the_register", kRegEntry, 2, 0x4000,
            {Parameter(kRsi, {0x33}), Parameter(kRdi, {0x73, 0})}, false, 0,
            "call site parameter extraction failed"},
        // The caller's own entry value needs the caller's caller, which the
        // outermost frame does not have.
        EntryCase{"passed_on_from_the_outermost_frame", kRegEntry, 5, 0x4000,
            {Parameter(kRdi, {0xf3, 1, 0x55, 0x23, 4})}, false, 0,
            "call site parameter extraction failed"},
        // So does one that is not the first operation, and one of the
        // memory a register pointed to: every entry value of the
        // expression is the caller's, none is read in this frame.
        EntryCase{"later_entry_value_from_the_outermost_frame", kRegEntry, 5,
            0x4000, {Parameter(kRdi, {0x33, 0xf3, 1, 0x55, 0x22})}, false, 0,
            "call site parameter extraction failed"},
        EntryCase{"entry_value_of_memory_from_the_outermost_frame", kRegEntry,
            5, 0x4000, {Parameter(kRdi, {0x31, 0xf3, 3, 0x75, 0, 0x06, 0x22})},
            false, 0, "call site parameter extraction failed"},
        // The register's own value is not passed, only the data it
        // points to (vx_dwarf_cs_data_at_entry reads that).
        EntryCase{"data_value_only", kRegEntry, 5, 0x4000,
            {Parameter(kRdi, {0x73, 0}, true)}, false, 0,
            "call site parameter extraction failed"},
        EntryCase{"no_call_site_at_the_callers_pc", kRegEntry, 5, 0x4008,
            {Parameter(kRdi, {0x73, 0})}, false, 0,
            "unable to locate call site"},
        EntryCase{"entry_value_of_memory",
            VX_DWARF_EXPR_F_MEMORY | VX_DWARF_EXPR_F_ENTRY, 5, 0x4000,
            {Parameter(kRdi, {0x73, 0})}, false, 0, "unexpected stack flags"}),
    vxtest::ParamName<EntryCase>);

// A call site's value keeps the type its typed operations give it, read
// with the base types of the call site's own unit: a float computed at the
// call is a float addition's result, and an operation its types do not
// define passes no value.
TEST(CallSiteValues, KeepTheTypesOfTheirUnit)
{
	vxtest::InitLibrary();
	const float one = 1.0f, two_and_half = 2.5f, three_and_half = 3.5f;
	auto bytes = [](float f) {
		std::vector<uint8_t> b(4);
		memcpy(b.data(), &f, 4);
		return b;
	};
	auto float_const = [&](float f) {
		std::vector<uint8_t> c = {0xa4, vxtest::kFloat, 4};
		const std::vector<uint8_t> b = bytes(f);
		c.insert(c.end(), b.begin(), b.end());
		return c;
	};
	std::vector<uint8_t> sum = float_const(two_and_half);
	const std::vector<uint8_t> addend = float_const(one);
	sum.insert(sum.end(), addend.begin(), addend.end());
	sum.push_back(0x22); // DW_OP_plus
	std::vector<uint8_t> mixed = float_const(two_and_half);
	mixed.insert(mixed.end(), {0x31, 0x22});      // DW_OP_lit1, DW_OP_plus
	constexpr uint8_t kXmm1 = 0x62, kXmm2 = 0x63; // DW_OP_reg18, reg19
	vx_process p = {};
	ASSERT_TRUE(vx_dwarf_cs_init(&p));
	vxtest::BaseTypeUnit types;
	vx_dwarf_cu *cu = types.unit();
	Dies &dies = types.dies();
	vx_dwarf_die *site = dies.Make(
	    DW_TAG_GNU_call_site, {{DW_AT_low_pc, DW_FORM_addr, 0x4000}}, cu);
	Dies::AddChild(site, dies.Make(0x410a, Parameter(kXmm1, sum), cu));
	Dies::AddChild(site, dies.Make(0x410a, Parameter(kXmm2, mixed), cu));
	ASSERT_NE(vx_dwarf_cs_create(types.dwarf(), site), nullptr);
	vx_dwarf_cs_hoist(&p, cu);
	vx_unwind_cursor caller = {};
	caller.process = &p;
	caller.flags = VX_UNWIND_REGISTERS;
	vx_register_set_value(&caller.registers, VX_REG_RIP, 0x4000);
	vx_dwarf_expr_value v = {};
	vx_error error = {};
	ASSERT_TRUE(vx_dwarf_cs_register_at_entry(
	    &p, &caller, 18, nullptr, 0, &v, &error))
	    << vx_error_message(&error);
	EXPECT_EQ(v.flags,
	    VX_DWARF_EXPR_F_VALUE | VX_DWARF_EXPR_F_TYPED |
	        VX_DWARF_EXPR_F_FLOAT);
	EXPECT_EQ(v.size, 4u);
	float got = 0;
	memcpy(&got, &v.value, 4);
	EXPECT_EQ(got, three_and_half);
	EXPECT_FALSE(vx_dwarf_cs_register_at_entry(
	    &p, &caller, 19, nullptr, 0, &v, &error));
	EXPECT_STREQ(error.message, "operands of different types");
	vx_dwarf_cs_deinit(&p);
	vx_dwarf_cs_destroy_cu(cu);
}

// Tail-call chains over call graphs made here. Functions are DIEs of one
// DWARF object; every edge is a call site of its caller.
struct Edge {
	char from, to;
	bool tail;
	uint64_t ret_pc;
};

struct ChainCase {
	const char *what;
	std::vector<Edge> edges; // in DIE order within each function
	uint64_t initial;        // ret_pc of the call the caller frame made
	char callee;             // the function of the callee frame
	uint32_t limit;
	bool found;
	std::vector<uint64_t> result;
	bool ambiguous;
	uint32_t unambiguous_callers;
};

void
PrintTo(const ChainCase &c, std::ostream *os)
{
	*os << c.what;
}

class TailCallChainCases : public ::testing::TestWithParam<ChainCase> {};

TEST_P(TailCallChainCases, ChainBetweenCallerAndCallee)
{
	const ChainCase &c = GetParam();
	vxtest::InitLibrary();
	vx_dwarf dwarf{};
	Dies dies;
	std::map<char, vx_dwarf_die *> fn;
	for (const Edge &e : c.edges)
		for (char f : {e.from, e.to, c.callee})
			if (!fn.count(f)) {
				fn[f] = dies.Make(DW_TAG_subprogram, {});
				ASSERT_TRUE(vx_dwarf_die_add(&dwarf, fn[f]));
			}
	std::vector<std::unique_ptr<vx_dwarf_call_site>> sites;
	std::map<uint64_t, vx_dwarf_call_site *> by_pc;
	for (const Edge &e : c.edges) {
		auto cs = std::make_unique<vx_dwarf_call_site>();
		cs->key.ret_pc = e.ret_pc;
		cs->dwarf = &dwarf;
		cs->flags = VX_DWARF_CS_TARGET_DIE | (e.tail ? kTail : 0);
		cs->target.callee_tag = fn[e.to]->offset;
		// The reader pushes each call site at the head of its function's list.
		cs->fn_linkage = fn[e.from]->cs;
		fn[e.from]->cs = cs.get();
		by_pc[e.ret_pc] = cs.get();
		sites.push_back(std::move(cs));
	}
	vx_process p = {};
	p.options.tailcall_limit = c.limit;
	vx_dwarf_call_site **result = nullptr;
	uint32_t n = 99, unambiguous = 99;
	bool ambiguous = true;
	bool found = vx_dwarf_cs_tailcall_search(&p, by_pc.at(c.initial),
	    fn.at(c.callee), &result, &n, &ambiguous, &unambiguous);
	ASSERT_EQ(found, c.found);
	EXPECT_EQ(ambiguous, c.ambiguous);
	EXPECT_EQ(unambiguous, c.unambiguous_callers);
	if (!found) {
		EXPECT_EQ(result, nullptr);
		return;
	}
	ASSERT_NE(result, nullptr);
	std::vector<uint64_t> got;
	for (uint32_t i = 0; i < n; i++)
		got.push_back(result[i]->key.ret_pc);
	EXPECT_EQ(got, c.result);
	free(result);
}

INSTANTIATE_TEST_SUITE_P(Graphs, TailCallChainCases,
    ::testing::Values(
        // C calls F; F tail-calls G (s1), G tail-calls H (s2).
        ChainCase{"two_tail_calls",
            {{'C', 'F', false, 0x10}, {'F', 'G', true, 0x20},
                {'G', 'H', true, 0x30}},
            0x10, 'H', 8, true, {0x20, 0x30}, false, 0},
        ChainCase{"non_tail_calls_are_not_followed",
            {{'C', 'F', false, 0x10}, {'F', 'H', false, 0x18},
                {'F', 'G', true, 0x20}, {'G', 'H', true, 0x30}},
            0x10, 'H', 8, true, {0x20, 0x30}, false, 0},
        // F tail-calls G, which reaches K through two call sites; K
        // tail-calls H: the middle is ambiguous.
        ChainCase{"paths_differ_in_the_middle",
            {{'C', 'F', false, 0x10}, {'F', 'G', true, 0x20},
                {'G', 'K', true, 0x30}, {'G', 'K', true, 0x38},
                {'K', 'H', true, 0x40}},
            0x10, 'H', 8, true, {0x20, 0x40}, true, 1},
        // G reaches H at once (0x38, found first: newest in G's list) and
        // through a tail call to itself.
        ChainCase{"shorter_path_found_first",
            {{'C', 'F', false, 0x10}, {'F', 'G', true, 0x20},
                {'G', 'G', true, 0x30}, {'G', 'H', true, 0x38}},
            0x10, 'H', 8, true, {0x20, 0x38}, true, 1},
        ChainCase{"limit_one_misses_two_tail_calls",
            {{'C', 'F', false, 0x10}, {'F', 'G', true, 0x20},
                {'G', 'H', true, 0x30}},
            0x10, 'H', 1, false, {}, false, 0},
        ChainCase{"limit_one_finds_one_tail_call",
            {{'C', 'F', false, 0x10}, {'F', 'H', true, 0x20}}, 0x10, 'H', 1,
            true, {0x20}, false, 0},
        ChainCase{"no_limit",
            {{'C', 'F', false, 0x10}, {'F', 'G', true, 0x20},
                {'G', 'K', true, 0x30}, {'K', 'H', true, 0x40}},
            0x10, 'H', 0, true, {0x20, 0x30, 0x40}, false, 0},
        ChainCase{"cycle_without_the_callee",
            {{'C', 'F', false, 0x10}, {'F', 'G', true, 0x20},
                {'G', 'F', true, 0x30}, {'G', 'K', false, 0x40}},
            0x10, 'H', 0, false, {}, false, 0},
        // The caller calls H itself, and H also comes back to H through
        // tail calls: a direct call makes the chain ambiguous and empty.
        ChainCase{"direct_call",
            {{'C', 'H', false, 0x10}, {'H', 'K', true, 0x20},
                {'K', 'H', true, 0x30}},
            0x10, 'H', 8, true, {}, true, 0}),
    vxtest::ParamName<ChainCase>);

} // namespace
