// The call frame reader, interpreter and module conversion: hand-assembled
// entries for the interpreter's rules, compiled and assembled programs
// against readelf's frames-interp table.
#include <gtest/gtest.h>

#include <sstream>

#include "common/dwarf/call_frame_info.h"
#include "common/dwarf/elf_reader.h"
#include "common/dwarf_cfi_to_module.h"
#include "fixture.h"
#include "section.h"

namespace dumpkit {
namespace {

using dwarf2reader::ByteReader;
using dwarf2reader::CallFrameInfo;

// Records every handler call as text.
class RecordingHandler : public CallFrameInfo::Handler {
public:
	std::vector<std::string> calls;
	bool
	Entry(size_t offset, uint64_t address, uint64_t length, uint8_t version,
	    const std::string &augmentation, unsigned return_address) override
	{
		// The comma operator logs first and then yields entry_result, so even a declined entry
		// leaves its one line in calls.
		return Log("Entry " + Hex(address) + " " + Hex(length)),
		       entry_result;
	}
	bool
	UndefinedRule(uint64_t a, int reg) override
	{
		return Log(Hex(a) + " undef " + N(reg));
	}
	bool
	SameValueRule(uint64_t a, int reg) override
	{
		return Log(Hex(a) + " same " + N(reg));
	}
	bool
	OffsetRule(uint64_t a, int reg, int base, long off) override
	{
		return Log(Hex(a) + " offset " + N(reg) + " " + N(base) + " " +
		    N(off));
	}
	bool
	ValOffsetRule(uint64_t a, int reg, int base, long off) override
	{
		// The CFA appears as register -1: "valoffset -1 7 8" says the CFA is register 7 plus 8,
		// while "offset 16 -1 -8" says register 16 is saved at CFA - 8.
		return Log(Hex(a) + " valoffset " + N(reg) + " " + N(base) +
		    " " + N(off));
	}
	bool
	RegisterRule(uint64_t a, int reg, int base) override
	{
		return Log(Hex(a) + " register " + N(reg) + " " + N(base));
	}
	bool
	ExpressionRule(uint64_t a, int reg, const std::string &) override
	{
		return Log(Hex(a) + " expr " + N(reg));
	}
	bool
	ValExpressionRule(uint64_t a, int reg, const std::string &) override
	{
		return Log(Hex(a) + " valexpr " + N(reg));
	}
	bool
	End() override
	{
		return Log("End");
	}
	bool entry_result = true;

private:
	bool
	Log(const std::string &s)
	{
		calls.push_back(s);
		// True lets the interpreter carry on, so no rule callback here stops a walk.
		return true;
	}
	static std::string
	Hex(uint64_t v)
	{
		std::ostringstream o;
		o << std::hex << "0x" << v;
		return o.str();
	}
	static std::string
	N(long v)
	{
		return std::to_string(v);
	}
};

// A .debug_frame section: one version-3 CIE (caf 1, daf -8, ra 16) padded
// with nops to `cie_size` bytes, then one FDE at 0x1000 of size 0x100.
synth::Section
DebugFrame(const std::vector<uint8_t> &cie_insns,
    const std::vector<uint8_t> &fde_insns, size_t cie_size = 0)
{
	synth::Section b;
	// In .debug_frame the id 0xffffffff marks a CIE. The instructions come last because they run
	// to the end of the entry.
	b.BeginLength()
	    .U32(0xffffffff)
	    .U8(3)
	    .Str("")
	    .ULEB(1)
	    .SLEB(-8)
	    .ULEB(16)
	    .Bytes(cie_insns);
	// Opcode 0 is a nop. The padding goes in before EndLength so that the length covers it; a
	// cie_size of 0x40 places the FDE at exactly 0x40.
	while (cie_size && b.size() < cie_size)
		b.U8(0);
	b.EndLength();
	// The CIE pointer is section offset 0, where the CIE stands. Start and size take 8 bytes each,
	// so the reader must be set to 8-byte addresses, as Interpret does.
	b.BeginLength()
	    .U32(0)
	    .U64(0x1000)
	    .U64(0x100)
	    .Bytes(fde_insns)
	    .EndLength();
	return b;
}

struct Outcome {
	bool ok;
	std::vector<std::string> calls;
	std::string err;
};

Outcome
Interpret(const synth::Section &section, bool aarch64 = false)
{
	ByteReader reader(dwarf2reader::ENDIANNESS_LITTLE);
	reader.SetAddressSize(8);
	RecordingHandler handler;
	CallFrameInfo::Reporter reporter("f", ".debug_frame");
	CallFrameInfo cfi(section.udata(), section.size(), &reader, &handler,
	    &reporter, false);
	cfi.set_aarch64(aarch64);
	// Started right before the walk and stopped right after it, so err holds only what the walk
	// reported.
	testing::StderrCapture capture;
	bool ok = cfi.Start();
	return {ok, handler.calls, capture.Stop()};
}

TEST(CallFrameInfo, CIEAndFDERulesTakeEffectAtTheirAddresses)
{
	// CIE: def_cfa r7+8, offset r16 at -8. FDE: advance 1, def_cfa_offset 16,
	// offset r6 factor 2.
	Outcome r = Interpret(
	    DebugFrame({0x0c, 7, 8, 0x90, 1}, {0x41, 0x0e, 16, 0x86, 2}));
	EXPECT_TRUE(r.ok) << r.err;
	// The CIE's rules are reported at the FDE's start, 0x1000. Offsets are scaled by -8, so 0x90 1
	// gives -8 and 0x86 2 gives -16. 0x41 advances by 1 to 0x1001, where def_cfa_offset keeps
	// register 7 and replaces 8 with 16.
	EXPECT_EQ(r.calls,
	    (std::vector<std::string>{"Entry 0x1000 0x100",
	        "0x1000 valoffset -1 7 8", "0x1000 offset 16 -1 -8",
	        "0x1001 valoffset -1 7 16", "0x1001 offset 6 -1 -16", "End"}));
}

TEST(CallFrameInfo, RestoreStateReportsTheTransition)
{
	// remember, offset r3, restore: r3 goes back to "same value".
	Outcome r =
	    Interpret(DebugFrame({0x0c, 7, 8}, {0x0a, 0x83, 1, 0x41, 0x0b}));
	EXPECT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.calls.back(), "End");
	// The saved state had no rule for r3, so the loss of the offset rule has to be announced, or a
	// handler that hears only of changes would keep it.
	EXPECT_EQ(r.calls[r.calls.size() - 2], "0x1001 same 3");
	// restore (0xc3) of a register the CIE never set, in an FDE.
	r = Interpret(DebugFrame({0x0c, 7, 8}, {0xc3}));
	EXPECT_TRUE(r.ok);
	EXPECT_EQ(r.calls[2], "0x1000 same 3");
}

TEST(CallFrameInfo, InstructionFailuresAreReportedWithTheirOffsets)
{
	// In the expression row 9 bytes are announced and one is left. The last row's operand is the
	// ULEB128 of 0xffffffff, which is -1 as an int, the number that stands for the CFA.
	const struct {
		std::vector<uint8_t> cie, fde;
		const char *message;
	} cases[] = {
	    {{}, {0x83, 1}, "assumes that a CFA rule has been set"},
	    {{}, {0x0d, 3},
	        "assumes that a CFA rule has been set"}, // def_cfa_register
	    {{0x0c, 7, 8}, {0x0b},
	        "should pop a saved state from the stack, but the stack is "
	        "empty"},
	    {{}, {0x0a, 0x0c, 7, 8, 0x0b},
	        "would clear the CFA rule in effect"},
	    {{0x0c, 7, 8, 0xc3}, {},
	        "cannot be used in a common information entry"},
	    {{0x0c, 7, 8}, {0x10, 3, 9, 1},
	        "entry ends early"}, // expression past the end
	    {{0x0c, 7, 8}, {0x07, 0xff, 0xff, 0xff, 0xff, 0x0f},
	        "is unrecognized"}, // reg -1
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		Outcome r = Interpret(DebugFrame(c.cie, c.fde));
		EXPECT_FALSE(r.ok);
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		EXPECT_EQ(
		    r.calls.back(), c.cie.size() > 3 ? "End" : r.calls.back());
	}
	// An unassigned opcode first in an FDE at 0x40 whose instructions start
	// at 0x58: the reported offset is just past the opcode.
	Outcome r = Interpret(DebugFrame({0x0c, 7, 8}, {0x17}, 0x40));
	EXPECT_FALSE(r.ok);
	// Before the instructions come 4 length, 4 CIE pointer, 8 address and 8 size bytes, 0x18 in
	// all. The opcode is therefore at 0x58, and the reader stands at 0x59 once it has read it.
	EXPECT_EQ(r.err,
	    "f: CFI frame description entry at offset 0x40 in section "
	    "'.debug_frame': the "
	    "instruction at offset 0x59 is unrecognized\n");
}

TEST(CallFrameInfo, Opcode2dIsWindowSaveExceptOnAArch64)
{
	Outcome sparc = Interpret(DebugFrame({0x0c, 14, 0}, {0x2d}));
	EXPECT_TRUE(sparc.ok);
	EXPECT_EQ(
	    sparc.calls.size(), 2u + 24u + 1u); // Entry, CFA, 8 + 16 rules, End
	// Window save finds registers 8 to 15 in 24 to 31 (calls 2 to 9) and 16 to 31 in memory from
	// the CFA up, 8 bytes each (calls 10 to 25). The last is register 31 at 15 * 8 = 120.
	EXPECT_EQ(sparc.calls[2], "0x1000 register 8 24");
	EXPECT_EQ(sparc.calls[25], "0x1000 offset 31 -1 120");
	Outcome arm64 =
	    Interpret(DebugFrame({0x0c, 31, 0}, {0x2d}), /*aarch64=*/true);
	EXPECT_TRUE(arm64.ok);
	// On AArch64 the same opcode toggles the signing state of the return address, so it is
	// accepted and yields no rule.
	EXPECT_EQ(arm64.calls,
	    (std::vector<std::string>{
	        "Entry 0x1000 0x100", "0x1000 valoffset -1 31 0", "End"}));
}

TEST(CallFrameInfo, ScaledOffsetsWrapInsteadOfOverflowing)
{
	// A data alignment factor of -2^31 times a signed offset of 2^62.
	synth::Section b;
	b.BeginLength()
	    .U32(0xffffffff)
	    .U8(3)
	    .Str("")
	    .ULEB(1)
	    .SLEB(INT32_MIN)
	    .ULEB(16);
	b.Bytes({0x0c, 7, 8}).EndLength();
	// 0x11 and 0x13 take a signed operand that is scaled by the data alignment factor. The
	// products are -2^93 and 2^93, far outside 64 bits, and signed overflow would be undefined
	// behavior.
	b.BeginLength().U32(0).U64(0x1000).U64(0x100).U8(0x11).ULEB(3).SLEB(
	    int64_t(1) << 62);
	b.U8(0x13).SLEB(-(int64_t(1) << 62)).EndLength();
	Outcome r = Interpret(b);
	EXPECT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.calls.size(), 5u);
}

TEST(CallFrameInfo, SavedStatesAreCapped)
{
	// Each one-byte instruction asks for another saved rule set, so without a limit a small
	// section could demand memory many times its size.
	std::vector<uint8_t> fde(100000, 0x0a); // remember_state, many times
	Outcome r = Interpret(DebugFrame({0x0c, 7, 8}, fde));
	EXPECT_FALSE(r.ok);
	EXPECT_NE(r.err.find("more saved states or register rules"),
	    std::string::npos);
}

TEST(CallFrameInfo, PrologueProblems)
{
	// A zero length in .debug_frame: "entry" ends early, the walk goes on.
	synth::Section zero;
	zero.U32(0);
	Outcome r = Interpret(zero);
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.err,
	    "f: CFI entry at offset 0x0 in '.debug_frame': entry ends early\n");
	// FDE whose CIE pointer equals the section length / exceeds it.
	for (uint32_t ptr : {0x18u, 0x1000u}) {
		synth::Section b;
		// The entry is 4 + 4 + 8 + 8 = 0x18 bytes long, so pointer 0x18 is exactly the section's
		// end, where no bytes are left to read, and 0x1000 lies beyond it.
		b.BeginLength().U32(ptr).U64(0x1000).U64(0x10).EndLength();
		r = Interpret(b);
		EXPECT_FALSE(r.ok);
		EXPECT_NE(
		    r.err.find(ptr == 0x18 ? "entry ends early"
		                           : "CIE pointer is out of range"),
		    std::string::npos)
		    << r.err;
	}
	// A declined entry yields no rules and no End, and is not a failure.
	ByteReader reader(dwarf2reader::ENDIANNESS_LITTLE);
	reader.SetAddressSize(8);
	RecordingHandler handler;
	handler.entry_result = false;
	CallFrameInfo::Reporter reporter("f");
	synth::Section b = DebugFrame({0x0c, 7, 8}, {});
	CallFrameInfo cfi(b.udata(), b.size(), &reader, &handler, &reporter);
	EXPECT_TRUE(cfi.Start());
	EXPECT_EQ(handler.calls.size(), 1u);
}

// ---- Against readelf ----

// Section address from readelf -S.
uint64_t
SectionAddress(const std::string &path, const std::string &name)
{
	std::string text;
	testing::Run("readelf -SW '" + path + "'", &text);
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		// The spaces on both sides demand the whole name, so .eh_frame does not match
		// .eh_frame_hdr. The search needs one line per section, which -W provides.
		size_t at = line.find(" " + name + " ");
		if (at == std::string::npos)
			continue;
		// Continues behind the name, so the next two fields are the type and the address, in hex
		// without a prefix.
		std::istringstream fields(line.substr(at + name.size() + 1));
		std::string type, addr;
		fields >> type >> addr;
		return std::stoull(addr, nullptr, 16);
	}
	return 0;
}

// Walks one section of an ELF file: CallFrameInfo decodes it, and DwarfCFIToModule turns the
// callbacks into rules in the module. A failed ASSERT_NE leaves only this function, and the caller
// goes on.
void
LoadCFI(const std::string &path, const std::string &section, Module *module)
{
	dwarf2reader::ElfReader elf(path);
	uint64_t size;
	const uint8_t *data = elf.GetSectionByName(section, &size);
	ASSERT_NE(data, nullptr);
	ByteReader reader(dwarf2reader::ENDIANNESS_LITTLE);
	reader.SetAddressSize(8);
	bool eh = section == ".eh_frame";
	if (eh) {
		// Pointers in .eh_frame may be relative to their own position, so the reader needs the
		// section's address as well as its bytes. .debug_frame holds plain addresses and needs
		// neither base.
		reader.SetCFIDataBase(SectionAddress(path, section), data);
		reader.SetTextBase(SectionAddress(path, ".text"));
	}
	auto names = DwarfCFIToModule::RegisterNames::X86_64();
	DwarfCFIToModule::Reporter module_reporter(path, section);
	DwarfCFIToModule handler(module, names, &module_reporter);
	CallFrameInfo::Reporter reporter(path, section);
	CallFrameInfo cfi(data, size, &reader, &handler, &reporter, eh);
	cfi.Start();
	// The counts of left-out rules are complete only after the walk.
	module_reporter.Summarize();
}

// Maps a register name to its rule in postfix form, for example ".cfa" to "$rsp 8 +"; ^ reads
// memory at the address before it.
typedef std::map<std::string, std::string> Rules;

// readelf's frames-interp rows for `section`, as full rule maps by address,
// per FDE start.
std::map<uint64_t, std::pair<uint64_t, std::map<uint64_t, Rules>>>
OracleFrames(const std::string &path, const std::string &section)
{
	std::string text;
	testing::Run(
	    "readelf --debug-dump=frames-interp '" + path + "'", &text);
	std::map<uint64_t, std::pair<uint64_t, std::map<uint64_t, Rules>>> out;
	std::istringstream in(text);
	std::string line, current_section;
	std::vector<std::string> columns;
	uint64_t fde = 0;
	bool in_fde = false;
	while (std::getline(in, line)) {
		if (line.rfind("Contents of the ", 0) == 0) {
			// "Contents of the " is 16 characters long, and the section name runs from there to "
			// section".
			current_section =
			    line.substr(16, line.find(" section") - 16);
			in_fde = false;
			continue;
		}
		if (current_section != section)
			continue;
		size_t pc = line.find(" FDE ");
		if (pc != std::string::npos) {
			size_t eq = line.find("pc=");
			// The line holds "pc=START..END". stoull stops at the first dot, and END is the first
			// address past the code, so the size is the difference.
			fde = std::stoull(line.substr(eq + 3), nullptr, 16);
			uint64_t end = std::stoull(
			    line.substr(line.find("..") + 2), nullptr, 16);
			out[fde].first = end - fde;
			in_fde = true;
			continue;
		}
		// Rows after a CIE heading or the terminator belong to no FDE.
		if (line.find(" CIE ") != std::string::npos ||
		    line.find("ZERO") != std::string::npos)
			in_fde = false;
		if (!in_fde)
			continue;
		std::istringstream fields(line);
		std::vector<std::string> tokens;
		for (std::string t; fields >> t;) {
			// Dropping the repeated name keeps tokens[i] under columns[i].
			if (t[0] == '(' && !tokens.empty())
				continue; // "r13 (r13)"
			tokens.push_back(t);
		}
		if (tokens.empty())
			continue;
		if (tokens[0] == "LOC") {
			// The columns differ between entries, so each heading replaces the one before. Index 0
			// is LOC, which is why the rules start at 1.
			columns = tokens;
			continue;
		}
		uint64_t loc = std::stoull(tokens[0], nullptr, 16);
		Rules rules;
		for (size_t i = 1; i < tokens.size() && i < columns.size();
		     i++) {
			const std::string &v = tokens[i];
			if (columns[i] == "CFA") {
				if (v == "exp") {
					rules[".cfa"] =
					    "?"; // not expressible: the module keeps the rule before it
					continue;
				}
				// Splits "rbp+16" at the sign into "$rbp 16 +". stol drops a plus and keeps a
				// minus, so "rsp-8" gives "$rsp -8 +".
				size_t sign = v.find_first_of("+-");
				rules[".cfa"] = "$" + v.substr(0, sign) + " " +
				    std::to_string(std::stol(v.substr(sign))) +
				    " +";
				continue;
			}
			std::string name =
			    columns[i] == "ra" ? ".ra" : "$" + columns[i];
			// An undefined return address (the outermost frame) is
			// written as a caller at address 0.
			if (v == "u" && name == ".ra")
				rules[name] = "0";
			// readelf does not show an expression: checked apart.
			if (v == "exp" || v == "vexp")
				rules[name] = "?";
			if (v == "u" || v == "s" || v == "exp" || v == "vexp")
				continue;
			// "c-16" means saved at the CFA minus 16 and becomes ".cfa -16 + ^". What else gets
			// here names the register that holds the value.
			if (v[0] == 'c')
				rules[name] = ".cfa " +
				    std::to_string(std::stol(v.substr(1))) +
				    " + ^";
			else
				rules[name] = "$" + v;
		}
		out[fde].second[loc] = rules;
	}
	return out;
}

// The module entry's rules in force at `address`, without same-value rules
// (readelf shows them as unknown).
Rules
StateAt(const Module::StackFrameEntry &e, uint64_t address)
{
	// The module stores changes while a readelf row is a full state, so the changes up to and
	// including the address are laid over the initial rules. Stopping at the first later change
	// relies on address order.
	Rules rules = e.initial_rules;
	for (const auto &change : e.rule_changes) {
		if (change.first > address)
			break;
		for (const auto &r : change.second)
			rules[r.first] = r.second;
	}
	for (auto it = rules.begin(); it != rules.end();) {
		// A register equal to itself is a same-value rule; for the return address that reads
		// "$rip".
		bool same = it->second == it->first ||
		    (it->first == ".ra" && it->second == "$rip");
		it = same ? rules.erase(it) : std::next(it);
	}
	return rules;
}

void
ExpectModuleMatchesReadelf(const std::string &path, const std::string &section)
{
	Module module("m", "Linux", "x86_64", "ID");
	testing::StderrCapture capture;
	LoadCFI(path, section, &module);
	capture.Stop();
	auto oracle = OracleFrames(path, section);
	// If no FDE were parsed from readelf's text, the loop below would check nothing.
	ASSERT_FALSE(oracle.empty());
	std::map<uint64_t, const Module::StackFrameEntry *> entries;
	for (const auto *e : module.stack_frame_entries())
		entries[e->address] = e;
	// Equal counts, together with the lookup of each readelf start below, mean that both sides
	// hold the same set of FDEs.
	ASSERT_EQ(entries.size(), oracle.size());
	for (const auto &fde : oracle) {
		SCOPED_TRACE(section + " FDE at " + std::to_string(fde.first));
		ASSERT_TRUE(entries.count(fde.first));
		const auto &e = *entries[fde.first];
		EXPECT_EQ(e.size, fde.second.first);
		for (auto row : fde.second.second) {
			Rules got = StateAt(e, row.first);
			// Rules that readelf shows only as an expression are taken out of both sides. The
			// erase on got comes first, while the key it uses still exists.
			for (auto it = row.second.begin();
			     it != row.second.end();)
				if (it->second == "?")
					got.erase(it->first),
					    it = row.second.erase(it);
				else
					++it;
			if (row.second[".cfa"].empty())
				row.second.erase(".cfa");
			EXPECT_EQ(got, row.second)
			    << "at " << std::hex << row.first;
		}
	}
}

TEST(CallFrameInfoCompiled, EhFrameOfCompiledProgramsMatchesReadelf)
{
	testing::TempDir dir;
	dir.Write("s.c",
	    "static int h(int v) { return v * 7; }\n"
	    "int work(int a, int b) { int s = 0; for (int i = 0; i < a; i++) s "
	    "+= h(i + b);"
	    " return s; }\n"
	    "int main(int c, char **v) { return work(c, 3); }\n");
	// Unoptimized code normally tracks the CFA through rbp and optimized code through rsp, so both
	// styles of rule come up.
	for (const char *flags : {"-O0", "-O2"}) {
		SCOPED_TRACE(flags);
		std::string log;
		ASSERT_TRUE(testing::Run("cd '" + dir.path() + "' && gcc " +
		        flags + " -o s s.c 2>&1",
		    &log))
		    << log;
		ExpectModuleMatchesReadelf(dir.File("s"), ".eh_frame");
	}
}

TEST(CallFrameInfoCompiled, ExceptionHandlingFramesMatchReadelf)
{
	// C++ with exceptions: "zPLR" augmentations with personality and LSDA.
	testing::TempDir dir;
	dir.Write("e.cc",
	    "#include <map>\n#include <stdexcept>\n#include <string>\n"
	    "std::map<std::string, int> m;\n"
	    "int f(const std::string &s) { if (s.empty()) throw "
	    "std::runtime_error(\"e\");"
	    " return m[s]++; }\n"
	    "int main(int c, char **v) { try { return f(v[0]) + f(\"\"); }"
	    " catch (const std::exception &) { return 1; } }\n");
	std::string log;
	ASSERT_TRUE(testing::Run(
	    "cd '" + dir.path() + "' && g++ -O2 -o e e.cc 2>&1", &log))
	    << log;
	ExpectModuleMatchesReadelf(dir.File("e"), ".eh_frame");
}

TEST(CallFrameInfoCompiled, AssembledDirectivesMatchReadelfInBothSections)
{
	testing::TempDir dir;
	// The escapes are raw instructions. 0x16 0x0f gives r15 the value rsp + 8. 0x10 0x0d finds r13
	// through memory at rsp + 160, as 0xa0 0x01 is 0x20 + 128. 0x10 0x0c gives r12 a negated zero,
	// which is no register plus offset.
	dir.Write("f.s", R"(	.cfi_sections .eh_frame, .debug_frame
	.text
	.globl f
	.type f,@function
f:
	.cfi_startproc
	push %rbp
	.cfi_def_cfa_offset 16
	.cfi_offset %rbp, -16
	push %rbx
	.cfi_offset %rbx, -24
	mov %rsp,%rbp
	.cfi_def_cfa_register %rbp
	.cfi_remember_state
	pop %rbx
	.cfi_restore %rbx
	pop %rbp
	.cfi_def_cfa %rsp, 8
	ret
	.cfi_restore_state
	nop
	.cfi_register %r12, %r13
	nop
	.cfi_same_value %r12
	.cfi_undefined %r14
	.cfi_escape 0x16, 0x0f, 0x02, 0x77, 0x08
	.cfi_escape 0x10, 0x0d, 0x04, 0x77, 0xa0, 0x01, 0x06
	.cfi_escape 0x10, 0x0c, 0x02, 0x30, 0x1f
	leave
	.cfi_def_cfa %rsp, 8
	ret
	.cfi_endproc
	.size f, .-f
)");
	std::string log;
	// Without startup files or libraries the program holds just f, hence the single module entry
	// expected below. As there is no _start, -e makes f the entry point.
	ASSERT_TRUE(testing::Run("cd '" + dir.path() +
	        "' && gcc -nostdlib -static -Wl,-e,f -o f f.s 2>&1",
	    &log))
	    << log;
	ExpectModuleMatchesReadelf(dir.File("f"), ".eh_frame");
	ExpectModuleMatchesReadelf(dir.File("f"), ".debug_frame");

	// A register-plus-offset expression (the escape: r15's value is
	// rsp + 8) becomes a rule, and so does one read through memory, as a C
	// library's signal trampoline has them; any other expression is left
	// out, and counted with the undefined registers in one summary line.
	Module module("m", "Linux", "x86_64", "ID");
	testing::StderrCapture capture;
	LoadCFI(dir.File("f"), ".debug_frame", &module);
	std::string err = capture.Stop();
	// The undefined register is r14, and the expression is the one for r12.
	EXPECT_EQ(err,
	    dir.File("f") +
	        ": call frame information: 2 rules left out (1 'undefined' "
	        "registers, 1 DWARF expressions), which the symbol file "
	        "format cannot express\n");
	ASSERT_EQ(module.stack_frame_entries().size(), 1u);
	const Module::StackFrameEntry &e = *module.stack_frame_entries()[0];
	// The last address of the function, where all its directives have taken effect.
	const Rules rules = StateAt(e, e.address + e.size - 1);
	// r15 is the computed value itself. The expression for r13 ends in a read of its own, and the
	// register is then loaded from the address it yields, hence two ^. For r12, same-value
	// replaced the register rule, and StateAt drops that.
	EXPECT_EQ(rules.at("$r15"), "$rsp 8 +");
	EXPECT_EQ(rules.at("$r13"), "$rsp 160 + ^ ^");
	EXPECT_EQ(rules.count("$r12"), 0u);
}

TEST(DwarfCFIToModule, RuleTextsAndNames)
{
	Module module("m", "Linux", "arm", "ID");
	auto names = DwarfCFIToModule::RegisterNames::ARM();
	DwarfCFIToModule::Reporter reporter("f", ".eh_frame");
	DwarfCFIToModule h(&module, names, &reporter);
	testing::StderrCapture capture;
	h.Entry(0x10, 0x2000, 0x40, 1, "", 14);
	h.ValOffsetRule(0x2000, -1, 13, 16);
	h.OffsetRule(0x2004, 14, -1, -4);
	// Register 40 has no name in the ARM table, so the rule gets a placeholder name and a report
	// instead of being lost.
	h.RegisterRule(0x2004, 4, 40);
	h.End();
	std::string err = capture.Stop();
	ASSERT_EQ(module.stack_frame_entries().size(), 1u);
	const auto &e = *module.stack_frame_entries()[0];
	// No call set a return address rule at 0x2000, so it starts as lr, the name of register 14
	// given to Entry.
	EXPECT_EQ(e.initial_rules, (Rules{{".cfa", "sp 16 +"}, {".ra", "lr"}}));
	EXPECT_EQ(e.rule_changes.at(0x2004),
	    (Rules{{".ra", ".cfa -4 + ^"}, {"r4", "unnamed_register40"}}));
	EXPECT_EQ(err,
	    "f, section '.eh_frame': the call frame entry at offset 0x10 "
	    "refers to register 40, "
	    "whose name we don't know\n");
	// A register's number is its index into these tables, so a name lost or added in the middle
	// would shift the later ones; the size shows it.
	EXPECT_EQ(DwarfCFIToModule::RegisterNames::MIPS().size(), 68u);
	EXPECT_EQ(DwarfCFIToModule::RegisterNames::I386().size(), 50u);
	EXPECT_EQ(DwarfCFIToModule::RegisterNames::X86_64().size(), 67u);
	EXPECT_EQ(DwarfCFIToModule::RegisterNames::ARM().size(), 104u);
	EXPECT_EQ(DwarfCFIToModule::RegisterNames::ARM64().size(), 96u);
}

// A signal trampoline's rules on every CPU family Linux runs on: a saved
// register at the stack pointer plus an offset (DW_OP_bregN, DW_OP_bregx
// with DW_OP_deref for the value the register held) become rules named in
// the CPU's own register numbering.
TEST(DwarfCFIToModule, SimpleExpressionsOnEveryCPU)
{
	// DW_OP_bregN is 0x70 plus the register number: 4 gives 0x74, 13 gives 0x7d, 29 gives 0x8d.
	// The arm64 row uses DW_OP_bregx, 0x92, with the number 31 as a separate operand.
	const struct {
		const char *arch;
		std::vector<std::string> names;
		std::string breg_sp; // the stack pointer's DW_OP_breg form
		const char *sp;
	} cases[] = {
	    {"x86", DwarfCFIToModule::RegisterNames::I386(), "\x74", "$esp"},
	    {"x86_64", DwarfCFIToModule::RegisterNames::X86_64(), "\x77",
	        "$rsp"},
	    {"arm", DwarfCFIToModule::RegisterNames::ARM(), "\x7d", "sp"},
	    {"arm64", DwarfCFIToModule::RegisterNames::ARM64(),
	        std::string("\x92\x1f", 2), "sp"},
	    {"mips", DwarfCFIToModule::RegisterNames::MIPS(), "\x8d", "$sp"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arch);
		Module module("m", "Linux", c.arch, "ID");
		DwarfCFIToModule::Reporter reporter("f", ".eh_frame");
		DwarfCFIToModule h(&module, c.names, &reporter);
		testing::StderrCapture capture;
		h.Entry(0x10, 0x2000, 0x40, 1, "", 3);
		// The CFA: the saved stack pointer, 0xa0 (a two-byte SLEB)
		// into the frame; register 1 saved at sp + 8.
		h.ValExpressionRule(0x2000, DwarfCFIToModule::kCFARegister,
		    c.breg_sp + std::string("\xa0\x01\x06", 3));
		// Both rules apply from the entry's first address, so they land in initial_rules and not
		// in rule_changes.
		h.ExpressionRule(0x2000, 1, c.breg_sp + "\x08");
		h.End();
		EXPECT_EQ(capture.Stop(), "");
		ASSERT_EQ(module.stack_frame_entries().size(), 1u);
		const auto &e = *module.stack_frame_entries()[0];
		// The CFA's ^ is the expression's own read, 0x06, as a value expression adds none.
		// Register 1 gets its ^ from being saved at the computed address.
		EXPECT_EQ(
		    e.initial_rules.at(".cfa"), std::string(c.sp) + " 160 + ^");
		EXPECT_EQ(e.initial_rules.at(c.names[1]),
		    std::string(c.sp) + " 8 + ^");
	}
}

} // namespace
} // namespace dumpkit
