/*
 * Translates call-frame rules into postfix strings and collects them in a stack-frame entry for
 * the module. Entry() opens an entry, the rule callbacks each build a string and file it through
 * Record(), and End() passes the entry to the module. The entry's offset and return-address
 * column, set by Entry(), steer how RegisterName() names registers and reports problems until the
 * next Entry(). Rules with no postfix form are left out and counted by the reporter, whose
 * Summarize() logs the totals.
 */
#include "common/dwarf_cfi_to_module.h"
#include "dumpkit/log.h"

#include <cstdio>

namespace dumpkit {

using Handler = dwarf2reader::CallFrameInfo::Handler;

std::vector<std::string>
DwarfCFIToModule::RegisterNames::MakeVector(
    const char *const *strings, size_t size)
{
	return std::vector<std::string>(strings, strings + size);
}

std::vector<std::string>
DwarfCFIToModule::RegisterNames::I386()
{
	// The position in the array is the DWARF register number, $eip being 8, so the placeholder
	// names must stay to keep the later registers at their numbers.
	static const char *const names[] = {"$eax", "$ecx", "$edx", "$ebx",
	    "$esp", "$ebp", "$esi", "$edi", "$eip", "$eflags", "$unused1",
	    "$st0", "$st1", "$st2", "$st3", "$st4", "$st5", "$st6", "$st7",
	    "$unused2", "$unused3", "$xmm0", "$xmm1", "$xmm2", "$xmm3", "$xmm4",
	    "$xmm5", "$xmm6", "$xmm7", "$mm0", "$mm1", "$mm2", "$mm3", "$mm4",
	    "$mm5", "$mm6", "$mm7", "$fcw", "$fsw", "$mxcsr", "$es", "$cs",
	    "$ss", "$ds", "$fs", "$gs", "$unused4", "$unused5", "$tr", "$ldtr"};
	return MakeVector(names, sizeof names / sizeof names[0]);
}

std::vector<std::string>
DwarfCFIToModule::RegisterNames::X86_64()
{
	// The numbering differs from the 32-bit one: here 1 is $rdx and 2 is $rcx, and $rip is 16.
	static const char *const names[] = {"$rax", "$rdx", "$rcx", "$rbx",
	    "$rsi", "$rdi", "$rbp", "$rsp", "$r8", "$r9", "$r10", "$r11",
	    "$r12", "$r13", "$r14", "$r15", "$rip", "$xmm0", "$xmm1", "$xmm2",
	    "$xmm3", "$xmm4", "$xmm5", "$xmm6", "$xmm7", "$xmm8", "$xmm9",
	    "$xmm10", "$xmm11", "$xmm12", "$xmm13", "$xmm14", "$xmm15", "$st0",
	    "$st1", "$st2", "$st3", "$st4", "$st5", "$st6", "$st7", "$mm0",
	    "$mm1", "$mm2", "$mm3", "$mm4", "$mm5", "$mm6", "$mm7", "$rflags",
	    "$es", "$cs", "$ss", "$ds", "$fs", "$gs", "$unused1", "$unused2",
	    "$fs.base", "$gs.base", "$unused3", "$unused4", "$tr", "$ldtr",
	    "$mxcsr", "$fcw", "$fsw"};
	return MakeVector(names, sizeof names / sizeof names[0]);
}

std::vector<std::string>
DwarfCFIToModule::RegisterNames::ARM()
{
	// The empty strings hold the places of unnamed numbers. f0 to f7 stand at 16 to 23 and again
	// at the end, so two numbers can give the same name.
	static const char *const names[] = {"r0", "r1", "r2", "r3", "r4", "r5",
	    "r6", "r7", "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc", "f0",
	    "f1", "f2", "f3", "f4", "f5", "f6", "f7", "fps", "cpsr", "", "", "",
	    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
	    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
	    "", "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9",
	    "s10", "s11", "s12", "s13", "s14", "s15", "s16", "s17", "s18",
	    "s19", "s20", "s21", "s22", "s23", "s24", "s25", "s26", "s27",
	    "s28", "s29", "s30", "s31", "f0", "f1", "f2", "f3", "f4", "f5",
	    "f6", "f7"};
	return MakeVector(names, sizeof names / sizeof names[0]);
}

std::vector<std::string>
DwarfCFIToModule::RegisterNames::ARM64()
{
	static const char *const names[] = {"x0", "x1", "x2", "x3", "x4", "x5",
	    "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15",
	    "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23", "x24",
	    "x25", "x26", "x27", "x28", "x29", "x30", "sp", "", "", "", "", "",
	    "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
	    "", "", "", "", "", "", "", "", "", "", "v0", "v1", "v2", "v3",
	    "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13",
	    "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22",
	    "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31"};
	return MakeVector(names, sizeof names / sizeof names[0]);
}

std::vector<std::string>
DwarfCFIToModule::RegisterNames::MIPS()
{
	static const char *const names[] = {"$zero", "$at", "$v0", "$v1", "$a0",
	    "$a1", "$a2", "$a3", "$t0", "$t1", "$t2", "$t3", "$t4", "$t5",
	    "$t6", "$t7", "$s0", "$s1", "$s2", "$s3", "$s4", "$s5", "$s6",
	    "$s7", "$t8", "$t9", "$k0", "$k1", "$gp", "$sp", "$fp", "$ra",
	    "$lo", "$hi", "$pc", "$f0", "$f2", "$f3", "$f4", "$f5", "$f6",
	    "$f7", "$f8", "$f9", "$f10", "$f11", "$f12", "$f13", "$f14", "$f15",
	    "$f16", "$f17", "$f18", "$f19", "$f20", "$f21", "$f22", "$f23",
	    "$f24", "$f25", "$f26", "$f27", "$f28", "$f29", "$f30", "$f31",
	    "$fcsr", "$fir"};
	return MakeVector(names, sizeof names / sizeof names[0]);
}

DwarfCFIToModule::~DwarfCFIToModule() = default;

bool
DwarfCFIToModule::Entry(size_t offset, uint64_t address, uint64_t length,
    uint8_t version, const std::string &augmentation, unsigned return_address)
{
	// Replaces an entry that End() has not handed over, which is then freed.
	entry_ = std::make_unique<Module::StackFrameEntry>();
	entry_->address = address;
	entry_->size = length;
	entry_offset_ = offset;
	return_address_ = return_address;
	// By default the return address is in its column's own register.
	if (return_address < register_names_.size())
		entry_->initial_rules[ra_name_] =
		    register_names_[return_address];
	return true;
}

std::string
DwarfCFIToModule::RegisterName(int i)
{
	if (i == Handler::kCFARegister)
		return cfa_name_;
	unsigned reg = static_cast<unsigned>(i);
	// Tested before the table, so on x86-64 with return column 16 the name is ".ra" and not
	// "$rip".
	if (reg == return_address_)
		return ra_name_;
	if (reg < register_names_.size() && !register_names_[reg].empty())
		return register_names_[reg];
	// The rule is still recorded, under a made-up name: number 200 becomes "unnamed_register200".
	reporter_->UnnamedRegister(entry_offset_, i);
	char buf[40];
	snprintf(buf, sizeof buf, "unnamed_register%u", reg);
	return buf;
}

void
DwarfCFIToModule::Record(
    Module::Address address, int reg, const std::string &rule)
{
	// Rules that arrive with no open entry, as after End(), are dropped.
	if (!entry_)
		return;
	std::string name = RegisterName(reg);
	// Rules at the entry's first address hold from its start; later ones are grouped by the
	// address where they take effect. A second rule for the same register and address replaces the
	// first, which is also how an explicit ".ra" rule overrides the default from Entry().
	if (address == entry_->address)
		entry_->initial_rules[name] = rule;
	else
		entry_->rule_changes[address][name] = rule;
}

bool
DwarfCFIToModule::UndefinedRule(uint64_t address, int reg)
{
	// An undefined return address marks the outermost frame (a program's
	// entry point, a thread's start routine): its caller's address is 0,
	// which every walker takes for the end of the stack.
	if (reg >= 0 && static_cast<unsigned>(reg) == return_address_) {
		Record(address, reg, "0");
		return true;
	}
	// The callback still returns true, so leaving out one rule is not signalled as a failure.
	reporter_->UndefinedNotSupported(entry_offset_, RegisterName(reg));
	return true;
}

bool
DwarfCFIToModule::SameValueRule(uint64_t address, int reg)
{
	Record(address, reg, RegisterName(reg));
	return true;
}

bool
DwarfCFIToModule::OffsetRule(
    uint64_t address, int reg, int base_register, long offset)
{
	// The register was saved in memory: base CFA and offset -8 give ".cfa -8 + ^", the word stored
	// at CFA - 8.
	Record(address, reg,
	    RegisterName(base_register) + " " + std::to_string(offset) +
	        " + ^");
	return true;
}

bool
DwarfCFIToModule::ValOffsetRule(
    uint64_t address, int reg, int base_register, long offset)
{
	// There is no "^" here, because the sum is the register's value and not the address where it
	// was saved.
	Record(address, reg,
	    RegisterName(base_register) + " " + std::to_string(offset) + " +");
	return true;
}

bool
DwarfCFIToModule::RegisterRule(uint64_t address, int reg, int base_register)
{
	Record(address, reg, RegisterName(base_register));
	return true;
}

// The postfix form of the DWARF expressions a symbol file can carry: a
// register plus a signed offset (DW_OP_bregN, DW_OP_bregx), optionally
// followed by DW_OP_deref, which is what a C library's signal return
// trampoline describes the interrupted frame's registers with (they lie in
// the signal frame at fixed offsets from the stack pointer). False for any
// other expression.
bool
DwarfCFIToModule::SimpleExpression(
    const std::string &expression, std::string *postfix)
{
	const auto *p = reinterpret_cast<const uint8_t *>(expression.data());
	const uint8_t *end = p + expression.size();
	// Both number readers advance the shared p, so the order of calls follows the byte order of
	// the expression. This one turns 0x80 0x01 into 0 + (1 << 7) = 128.
	auto uleb = [&](uint64_t *v) {
		*v = 0;
		// Shifts run from 0 to 63, so at most ten bytes are read; a number still unfinished then,
		// or cut off by the end, fails.
		for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
			uint8_t b = *p++;
			*v |= uint64_t(b & 0x7f) << shift;
			if ((b & 0x80) == 0)
				return true;
		}
		return false;
	};
	auto sleb = [&](int64_t *v) {
		uint64_t r = 0;
		unsigned shift = 0;
		while (p < end && shift < 64) {
			uint8_t b = *p++;
			r |= uint64_t(b & 0x7f) << shift;
			shift += 7;
			if ((b & 0x80) == 0) {
				// Bit 0x40 of the last byte is the sign. The single byte 0x78 is 120 with that bit
				// set, and filling the bits from 7 up gives -8. The shift test matters because
				// shifting a 64-bit value by 64 or more is undefined.
				if (shift < 64 && (b & 0x40))
					r |= ~uint64_t(0) << shift;
				*v = static_cast<int64_t>(r);
				return true;
			}
		}
		return false;
	};
	if (p == end)
		return false;
	uint64_t reg;
	const uint8_t op = *p++;
	// The register is part of the opcode: 0x77 means register 7, so 0x77 0x08 becomes "$rsp 8 +"
	// with the x86-64 names.
	if (op >= 0x70 && op <= 0x8f) // DW_OP_breg0 .. DW_OP_breg31
		reg = op - 0x70;
	else if (op != 0x92 || !uleb(&reg)) // DW_OP_bregx
		return false;
	int64_t offset;
	// Looks in the table directly, not through RegisterName(), so a gap refuses the expression
	// instead of producing an unnamed register.
	if (!sleb(&offset) || reg >= register_names_.size() ||
	    register_names_[reg].empty())
		return false;
	*postfix = register_names_[reg] + " " + std::to_string(offset) + " +";
	if (p < end && *p == 0x06) { // DW_OP_deref
		p++;
		*postfix += " ^";
	}
	// Leftover bytes mean a longer expression. The postfix text may already be filled in by then,
	// so callers use it only after true.
	return p == end;
}

bool
DwarfCFIToModule::ExpressionRule(
    uint64_t address, int reg, const std::string &expression)
{
	// The register is saved at the address the expression computes.
	std::string postfix;
	// The CFA is a computed value and not a register saved in memory, so a saved-at rule for it is
	// left out.
	if (reg != Handler::kCFARegister &&
	    SimpleExpression(expression, &postfix)) {
		// This "^" loads the saved register and comes on top of one from DW_OP_deref, so an
		// expression with a dereference ends in two.
		Record(address, reg, postfix + " ^");
		return true;
	}
	reporter_->ExpressionsNotSupported(entry_offset_, RegisterName(reg));
	return true;
}

bool
DwarfCFIToModule::ValExpressionRule(
    uint64_t address, int reg, const std::string &expression)
{
	// The expression computes the value itself (the frame's address too).
	std::string postfix;
	if (SimpleExpression(expression, &postfix)) {
		Record(address, reg, postfix);
		return true;
	}
	reporter_->ExpressionsNotSupported(entry_offset_, RegisterName(reg));
	return true;
}

bool
DwarfCFIToModule::End()
{
	// The module takes the pointer, and entry_ is null until the next Entry().
	if (entry_)
		module_->AddStackFrameEntry(entry_.release());
	return true;
}

void
DwarfCFIToModule::Reporter::UnnamedRegister(size_t offset, int reg)
{
	LogWarning("%s, section '%s': the call frame entry at offset 0x%zx "
	           "refers to register %d, whose "
	           "name we don't know\n",
	    file_.c_str(), section_.c_str(), offset, reg);
}

void
DwarfCFIToModule::Reporter::UndefinedNotSupported(size_t, const std::string &)
{
	undefined_++;
}

void
DwarfCFIToModule::Reporter::ExpressionsNotSupported(
    size_t, const std::string &)
{
	expressions_++;
}

void
DwarfCFIToModule::Reporter::Summarize()
{
	if (undefined_ == 0 && expressions_ == 0)
		return;
	LogWarning("%s: call frame information: %zu rules left out (%zu "
	           "'undefined' registers, %zu DWARF expressions), which "
	           "the symbol file format cannot express\n",
	    file_.c_str(), undefined_ + expressions_, undefined_,
	    expressions_);
	// Starting again from zero keeps a second call from logging the same rules twice.
	undefined_ = expressions_ = 0;
}

} // namespace dumpkit
