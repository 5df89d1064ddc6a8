// The call frame instruction interpreter: register rules, rule maps and
// the state that runs one CIE's and one FDE's instructions.
#include <map>
#include <memory>
#include <vector>

#include "common/dwarf/call_frame_info_internal.h"
#include "dumpkit/byte_cursor.h"

namespace dwarf2reader {

using dumpkit::ByteCursor;

// ---- Rules ----

class CallFrameInfo::Rule {
public:
	virtual ~Rule() = default;
	// The result is the handler's own verdict. DoRule and the CFA helpers pass it on, so a false
	// from the handler stops the run of instructions.
	virtual bool Handle(
	    Handler *handler, uint64_t address, int reg) const = 0;
	// Equal means the same dynamic type and the same parameters. HandleTransitionTo uses this to
	// leave unchanged rules unreported.
	virtual bool operator==(const Rule &rhs) const = 0;
	bool
	operator!=(const Rule &rhs) const
	{
		return !(*this == rhs);
	}
	// Returns a new heap object that the caller owns.
	virtual Rule *Copy() const = 0;
	// The setters do nothing unless overridden, and ValOffsetRule alone overrides them. When the
	// CFA is given by an expression, changing its base or offset leaves the rule as it was and it
	// is reported again unchanged.
	virtual void
	SetBaseRegister(unsigned reg)
	{}
	virtual void
	SetOffset(long long offset)
	{}
};

namespace {

using Rule = CallFrameInfo::Rule;
using Handler = CallFrameInfo::Handler;

class UndefinedRule : public Rule {
public:
	bool
	Handle(Handler *h, uint64_t address, int reg) const override
	{
		return h->UndefinedRule(address, reg);
	}
	bool
	operator==(const Rule &rhs) const override
	{
		// The rule has no parameters, so matching types are enough for equality.
		return dynamic_cast<const UndefinedRule *>(&rhs) != nullptr;
	}
	Rule *
	Copy() const override
	{
		return new UndefinedRule(*this);
	}
};

class SameValueRule : public Rule {
public:
	bool
	Handle(Handler *h, uint64_t address, int reg) const override
	{
		return h->SameValueRule(address, reg);
	}
	bool
	operator==(const Rule &rhs) const override
	{
		return dynamic_cast<const SameValueRule *>(&rhs) != nullptr;
	}
	Rule *
	Copy() const override
	{
		return new SameValueRule(*this);
	}
};

// The register's old value is stored in memory at base plus offset. ValOffsetRule differs in that
// the sum itself is the value.
class OffsetRule : public Rule {
public:
	OffsetRule(int base_register, long offset)
	    : base_register_(base_register), offset_(offset)
	{}
	bool
	Handle(Handler *h, uint64_t address, int reg) const override
	{
		return h->OffsetRule(address, reg, base_register_, offset_);
	}
	bool
	operator==(const Rule &rhs) const override
	{
		auto *o = dynamic_cast<const OffsetRule *>(&rhs);
		return o && o->base_register_ == base_register_ &&
		    o->offset_ == offset_;
	}
	Rule *
	Copy() const override
	{
		return new OffsetRule(*this);
	}

private:
	int base_register_;
	long offset_;
};

// Serves two purposes: the val_offset rules of ordinary registers, and the CFA rule in its
// register-plus-offset form. The second use is why the base and offset can be changed after
// construction.
class ValOffsetRule : public Rule {
public:
	ValOffsetRule(int base_register, long offset)
	    : base_register_(base_register), offset_(offset)
	{}
	bool
	Handle(Handler *h, uint64_t address, int reg) const override
	{
		return h->ValOffsetRule(address, reg, base_register_, offset_);
	}
	bool
	operator==(const Rule &rhs) const override
	{
		auto *o = dynamic_cast<const ValOffsetRule *>(&rhs);
		return o && o->base_register_ == base_register_ &&
		    o->offset_ == offset_;
	}
	Rule *
	Copy() const override
	{
		return new ValOffsetRule(*this);
	}
	void
	SetBaseRegister(unsigned reg) override
	{
		base_register_ = static_cast<int>(reg);
	}
	void
	SetOffset(long long offset) override
	{
		offset_ = static_cast<long>(offset);
	}

private:
	int base_register_;
	long offset_;
};

class RegisterRule : public Rule {
public:
	explicit RegisterRule(int register_number)
	    : register_number_(register_number)
	{}
	bool
	Handle(Handler *h, uint64_t address, int reg) const override
	{
		return h->RegisterRule(address, reg, register_number_);
	}
	bool
	operator==(const Rule &rhs) const override
	{
		auto *o = dynamic_cast<const RegisterRule *>(&rhs);
		return o && o->register_number_ == register_number_;
	}
	Rule *
	Copy() const override
	{
		return new RegisterRule(*this);
	}

private:
	int register_number_;
};

class ExpressionRule : public Rule {
public:
	explicit ExpressionRule(const std::string &expression)
	    : expression_(expression)
	{}
	bool
	Handle(Handler *h, uint64_t address, int reg) const override
	{
		return h->ExpressionRule(address, reg, expression_);
	}
	bool
	operator==(const Rule &rhs) const override
	{
		auto *o = dynamic_cast<const ExpressionRule *>(&rhs);
		return o && o->expression_ == expression_;
	}
	Rule *
	Copy() const override
	{
		return new ExpressionRule(*this);
	}

private:
	std::string expression_;
};

class ValExpressionRule : public Rule {
public:
	explicit ValExpressionRule(const std::string &expression)
	    : expression_(expression)
	{}
	bool
	Handle(Handler *h, uint64_t address, int reg) const override
	{
		return h->ValExpressionRule(address, reg, expression_);
	}
	bool
	operator==(const Rule &rhs) const override
	{
		auto *o = dynamic_cast<const ValExpressionRule *>(&rhs);
		return o && o->expression_ == expression_;
	}
	Rule *
	Copy() const override
	{
		return new ValExpressionRule(*this);
	}

private:
	std::string expression_;
};

} // namespace

// Owns its rules and copies them deeply, so a remembered state is unaffected by later in-place
// edits of the live CFA rule. HandleTransitionTo relies on std::map keeping registers in ascending
// order.
class CallFrameInfo::RuleMap {
public:
	RuleMap() = default;
	RuleMap(const RuleMap &rhs) { *this = rhs; }
	RuleMap &
	operator=(const RuleMap &rhs)
	{
		// Without this guard, Clear would destroy the source before it is copied.
		if (this == &rhs)
			return *this;
		// Registers that rhs has no rule for must disappear, so the old content goes first.
		Clear();
		if (rhs.cfa_rule_)
			cfa_rule_.reset(rhs.cfa_rule_->Copy());
		for (const auto &r : rhs.registers_)
			registers_[r.first].reset(r.second->Copy());
		return *this;
	}
	void
	SetCFARule(Rule *rule)
	{
		cfa_rule_.reset(rule);
	}
	// Returns a borrowed pointer that stays valid until the CFA rule is replaced; callers may edit
	// the rule through it. RegisterRule, in contrast, returns a copy.
	Rule *
	CFARule() const
	{
		return cfa_rule_.get();
	}
	// Returns a copy the caller must delete or hand on, or null if the register has no rule.
	Rule *
	RegisterRule(int reg) const
	{
		auto it = registers_.find(reg);
		return it == registers_.end() ? nullptr : it->second->Copy();
	}
	// Takes ownership of the rule and deletes the one it replaces.
	void
	SetRegisterRule(int reg, Rule *rule)
	{
		registers_[reg].reset(rule);
	}
	size_t
	size() const
	{
		return registers_.size();
	}
	// Tells the handler only what differs between this map and new_rules, by walking both sorted
	// maps in step. With old registers {3, 5} and new {5, 7}, 3 is reported as same value, 5 only
	// if its rule changed, and 7 with its new rule. Neither map is modified.
	bool
	HandleTransitionTo(
	    Handler *handler, uint64_t address, const RuleMap &new_rules) const
	{
		// A CFA rule on one side only is not reported here. State never removes a CFA rule except
		// by restoring a saved map, and restore_state rejects a saved map that lacks one when the
		// current map has one.
		if (cfa_rule_ && new_rules.cfa_rule_ &&
		    *cfa_rule_ != *new_rules.cfa_rule_ &&
		    !new_rules.cfa_rule_->Handle(
		        handler, address, Handler::kCFARegister))
			return false;
		auto old_it = registers_.begin();
		auto new_it = new_rules.registers_.begin();
		while (old_it != registers_.end() ||
		    new_it != new_rules.registers_.end()) {
			if (new_it == new_rules.registers_.end() ||
			    (old_it != registers_.end() &&
			        old_it->first < new_it->first)) {
				// The new map has no rule for this register, which is expressed to the handler as
				// same value, just as DoRestore does.
				if (!handler->SameValueRule(
				        address, old_it->first))
					return false;
				++old_it;
			} else if (old_it == registers_.end() ||
			    new_it->first < old_it->first) {
				// Cannot happen with maps taken from earlier states; report it anyway.
				if (!new_it->second->Handle(
				        handler, address, new_it->first))
					return false;
				++new_it;
			} else {
				if (*old_it->second != *new_it->second &&
				    !new_it->second->Handle(
				        handler, address, new_it->first))
					return false;
				++old_it;
				++new_it;
			}
		}
		return true;
	}
	void
	Clear()
	{
		cfa_rule_.reset();
		registers_.clear();
	}

private:
	std::unique_ptr<Rule> cfa_rule_;
	std::map<int, std::unique_ptr<Rule>> registers_;
};

// ---- Interpreter ----

class CallFrameInfo::State {
public:
	// Bounds on what one entry may make us hold: remembered states, and rules
	// per map. Beyond them the entry fails.
	static const size_t kMaxSavedStates = 128;
	static const size_t kMaxRegisterRules = 1024;

	// The address is the FDE's start, so rules set by the CIE's instructions are also reported
	// from there.
	State(const uint8_t *buffer, ByteReader *reader, Handler *handler,
	    Reporter *reporter, uint64_t address, bool aarch64)
	    : buffer_(buffer), reader_(reader), handler_(handler),
	      reporter_(reporter), address_(address), aarch64_(aarch64)
	{}

	// Must run before InterpretFDE: it sets cie_, which supplies the alignment factors and pointer
	// encoding, and leaves in rules_ the rules the FDE starts from.
	bool
	InterpretCIE(const CIE &cie)
	{
		entry_ = &cie;
		cie_ = &cie;
		if (!Run(cie))
			return false;
		// Keeps the initial rules apart from rules_, which the FDE goes on changing, so that
		// DoRestore can return to them.
		cie_rules_ = rules_;
		return true;
	}
	bool
	InterpretFDE(const FDE &fde)
	{
		entry_ = &fde;
		return Run(fde);
	}

private:
	// Only the fields named by the format string are filled in; the others keep their defaults.
	struct Operands {
		unsigned register_number = 0;
		uint64_t offset = 0;
		long signed_offset = 0;
		std::string expression;
	};

	bool
	Run(const Entry &entry)
	{
		// The cursor is limited to this entry's instructions, so operands cannot be read from the
		// entry that follows.
		cursor_ = ByteCursor(buffer_ + entry.instructions,
		    entry.end - entry.instructions);
		while (!cursor_.at_end())
			if (!DoInstruction())
				return false;
		return true;
	}
	// Position in the whole buffer for error reports. It lies after the bytes already consumed, so
	// it points past the opcode and any operands read, not at the opcode.
	uint64_t
	CursorOffset() const
	{
		return entry_->instructions + cursor_.offset();
	}

	// Reads one operand per format character, in order: a digit is a fixed width in bytes, a is an
	// encoded pointer, r a register, o an unsigned and s a signed LEB128 number, and e a block
	// with its length in front. "ro" thus reads a register, then an offset. Digits, a and o all
	// store into offset, so a format can use just one of them.
	bool
	ParseOperands(const char *format, Operands *ops)
	{
		for (const char *f = format; *f; f++) {
			bool ok = true;
			uint64_t u = 0;
			switch (*f) {
			case '1':
				ok = reader_->ReadFixed(
				    &cursor_, 1, &ops->offset);
				break;
			case '2':
				ok = reader_->ReadFixed(
				    &cursor_, 2, &ops->offset);
				break;
			case '4':
				ok = reader_->ReadFixed(
				    &cursor_, 4, &ops->offset);
				break;
			case '8':
				ok = reader_->ReadFixed(
				    &cursor_, 8, &ops->offset);
				break;
			case 'a':
				// The encoding comes from the CIE even while an FDE is being run.
				ok = reader_->ReadEncodedPointer(&cursor_,
				    cie_->pointer_encoding, &ops->offset);
				break;
			case 'r':
				ok = cursor_.ReadULEB128(&u);
				ops->register_number = static_cast<unsigned>(u);
				break;
			case 'o':
				ok = cursor_.ReadULEB128(&ops->offset);
				break;
			case 's': {
				int64_t s;
				ok = cursor_.ReadSLEB128(&s);
				ops->signed_offset = static_cast<long>(s);
				break;
			}
			case 'e': {
				const uint8_t *p;
				// The length is checked as a 64-bit number before the cast to size_t, so a huge
				// value cannot shrink into a plausible one where size_t is narrower.
				ok = cursor_.ReadULEB128(&u) &&
				    u <= cursor_.remaining() &&
				    cursor_.ReadSpan(
				        static_cast<size_t>(u), &p);
				if (ok)
					ops->expression.assign(
					    reinterpret_cast<const char *>(p),
					    static_cast<size_t>(u));
				break;
			}
			}
			// Any operand that cannot be read is reported as an incomplete entry, and the entry is
			// abandoned.
			if (!ok) {
				reporter_->Incomplete(
				    entry_->offset, entry_->kind);
				return false;
			}
		}
		return true;
	}

	// The CFA's number never names a map entry.
	bool
	CheckRegister(unsigned reg)
	{
		if (reg != 0xffffffffu)
			return true;
		reporter_->BadInstruction(
		    entry_->offset, entry_->kind, CursorOffset());
		return false;
	}

	// Records a rule for a register and reports it at the current address. It takes ownership of
	// the rule at once, so the early returns free it.
	bool
	DoRule(unsigned reg, Rule *rule)
	{
		std::unique_ptr<Rule> owned(rule);
		if (!CheckRegister(reg))
			return false;
		int r = static_cast<int>(reg);
		// At the limit a register that already has a rule may still change it, since the map does
		// not grow. The lookup returns a copy, hence the delete below.
		if (rules_.size() >= kMaxRegisterRules) {
			Rule *existing = rules_.RegisterRule(r);
			if (!existing) {
				reporter_->TooManyRules(entry_->offset,
				    entry_->kind, CursorOffset());
				return false;
			}
			delete existing;
		}
		// The map owns the rule from here on, which keeps the raw pointer valid for the call that
		// follows.
		rules_.SetRegisterRule(r, owned.release());
		return rule->Handle(handler_, address_, r);
	}
	bool
	DoDefCFA(unsigned base_register, long offset)
	{
		// Used as a CFA rule, this says that the CFA equals the base register plus the offset.
		Rule *rule =
		    new ValOffsetRule(static_cast<int>(base_register), offset);
		rules_.SetCFARule(rule);
		return rule->Handle(handler_, address_, Handler::kCFARegister);
	}
	bool
	DoDefCFAOffset(long offset)
	{
		Rule *cfa = rules_.CFARule();
		if (!cfa) {
			reporter_->NoCFARule(
			    entry_->offset, entry_->kind, CursorOffset());
			return false;
		}
		// Edits the live rule in place and keeps its base register. Saved states and cie_rules_
		// hold their own copies and do not change.
		cfa->SetOffset(offset);
		return cfa->Handle(handler_, address_, Handler::kCFARegister);
	}
	bool
	DoOffset(unsigned reg, long offset, bool val)
	{
		// The offset counts from the CFA, so it means nothing until a CFA rule exists.
		if (!rules_.CFARule()) {
			reporter_->NoCFARule(
			    entry_->offset, entry_->kind, CursorOffset());
			return false;
		}
		Rule *rule = val
		    ? static_cast<Rule *>(
		          new ValOffsetRule(Handler::kCFARegister, offset))
		    : new OffsetRule(Handler::kCFARegister, offset);
		return DoRule(reg, rule);
	}
	bool
	DoRestore(unsigned reg)
	{
		// A CIE defines the initial rules, so while it runs there is nothing to restore to.
		if (entry_->kind == kCIE) {
			reporter_->RestoreInCIE(entry_->offset, CursorOffset());
			return false;
		}
		if (!CheckRegister(reg))
			return false;
		// This is a copy, so DoRule can take it over while cie_rules_ stays intact for later
		// restores.
		Rule *rule = cie_rules_.RegisterRule(static_cast<int>(reg));
		if (!rule)
			rule = new SameValueRule();
		return DoRule(reg, rule);
	}

	bool DoInstruction();

	const uint8_t *buffer_;
	ByteReader *reader_;
	Handler *handler_;
	Reporter *reporter_;
	uint64_t address_;
	bool aarch64_;
	const Entry *entry_ = nullptr;
	const CIE *cie_ = nullptr;
	ByteCursor cursor_;
	RuleMap rules_;
	RuleMap cie_rules_;
	std::vector<RuleMap> saved_rules_;
};

namespace {

// Products of factors and offsets from the file wrap instead of overflowing.
long
Scaled(long factor, long value)
{
	// Unsigned multiplication wraps, while signed overflow would be undefined. The result is still
	// right for negative factors: -8 times 2 gives -16.
	return static_cast<long>(
	    static_cast<uint64_t>(factor) * static_cast<uint64_t>(value));
}

} // namespace

// Runs one instruction; true means go on with the next. Opcodes with either of the top two bits
// set carry an operand in their low six bits and are handled first. The rest are matched as whole
// bytes.
bool
CallFrameInfo::State::DoInstruction()
{
	const CIE *cie = cie_;
	Operands ops;
	uint8_t opcode;
	// Run calls this only while bytes remain, so there is an opcode to read.
	cursor_.ReadU8(&opcode);
	const uint64_t caf = cie->code_alignment_factor;
	const long daf = cie->data_alignment_factor;
	switch (opcode & 0xc0) {
	// advance_loc: the low bits count code alignment units. Opcode 0x43 with a factor of 4 moves
	// the address on by 12.
	case 0x40:
		address_ += (opcode & 0x3f) * caf;
		return true;
	// offset: the low bits are the register. Opcode 0x86 with operand 2 and a data factor of -8
	// puts register 6 at CFA-16.
	case 0x80:
		if (!ParseOperands("o", &ops))
			return false;
		return DoOffset(
		    opcode & 0x3f, static_cast<long>(daf * ops.offset), false);
	case 0xc0:
		return DoRestore(opcode & 0x3f);
	}
	switch (opcode) {
	case 0x00: // nop
		return true;
	case 0x01: // set_loc
		if (!ParseOperands("a", &ops))
			return false;
		// An absolute address, so it is neither added nor scaled.
		address_ = ops.offset;
		return true;
	case 0x02:
	case 0x03:
	case 0x04:
	case 0x1d: { // advance_loc1/2/4, MIPS advance_loc8
		const char *format = opcode == 0x02 ? "1"
		    : opcode == 0x03                ? "2"
		    : opcode == 0x04                ? "4"
		                                    : "8";
		if (!ParseOperands(format, &ops))
			return false;
		address_ += ops.offset * caf;
		return true;
	}
	case 0x05: // offset_extended
		if (!ParseOperands("ro", &ops))
			return false;
		return DoOffset(ops.register_number,
		    static_cast<long>(daf * ops.offset), false);
	case 0x06: // restore_extended
		if (!ParseOperands("r", &ops))
			return false;
		return DoRestore(ops.register_number);
	case 0x07: // undefined
		if (!ParseOperands("r", &ops))
			return false;
		return DoRule(ops.register_number, new UndefinedRule());
	case 0x08: // same_value
		if (!ParseOperands("r", &ops))
			return false;
		return DoRule(ops.register_number, new SameValueRule());
	case 0x09: // register
		if (!ParseOperands("ro", &ops))
			return false;
		// The second operand is a register number here, although it is read into the offset field.
		return DoRule(ops.register_number,
		    new RegisterRule(static_cast<int>(ops.offset)));
	case 0x0a: // remember_state
		if (saved_rules_.size() >= kMaxSavedStates) {
			reporter_->TooManyRules(
			    entry_->offset, entry_->kind, CursorOffset());
			return false;
		}
		// Stores a deep copy of all rules, the CFA rule included; the address is not part of it.
		saved_rules_.push_back(rules_);
		return true;
	case 0x0b: { // restore_state
		if (saved_rules_.empty()) {
			reporter_->EmptyStateStack(
			    entry_->offset, entry_->kind, CursorOffset());
			return false;
		}
		const RuleMap &top = saved_rules_.back();
		// Going back to a state without a CFA rule would leave the handler with one that no longer
		// applies.
		if (!top.CFARule() && rules_.CFARule()) {
			reporter_->ClearingCFARule(
			    entry_->offset, entry_->kind, CursorOffset());
			return false;
		}
		// The order matters: the differences are reported while rules_ is still the old map, and
		// top refers to an element of saved_rules_, so it must be copied before the pop.
		rules_.HandleTransitionTo(handler_, address_, top);
		rules_ = top;
		saved_rules_.pop_back();
		return true;
	}
	// The offset is taken as it stands; def_cfa_sf is the form that multiplies by the data
	// alignment factor.
	case 0x0c: // def_cfa
		if (!ParseOperands("ro", &ops))
			return false;
		return DoDefCFA(
		    ops.register_number, static_cast<long>(ops.offset));
	case 0x0d: { // def_cfa_register
		if (!ParseOperands("r", &ops))
			return false;
		Rule *cfa = rules_.CFARule();
		if (!cfa) {
			reporter_->NoCFARule(
			    entry_->offset, entry_->kind, CursorOffset());
			return false;
		}
		// Keeps the offset: after def_cfa 7, 16, switching to register 6 makes the CFA register 6
		// plus 16.
		cfa->SetBaseRegister(ops.register_number);
		return cfa->Handle(handler_, address_, Handler::kCFARegister);
	}
	case 0x0e: // def_cfa_offset
		if (!ParseOperands("o", &ops))
			return false;
		return DoDefCFAOffset(static_cast<long>(ops.offset));
	case 0x0f: { // def_cfa_expression
		if (!ParseOperands("e", &ops))
			return false;
		// The expression computes the CFA itself, not an address to load it from.
		Rule *rule = new ValExpressionRule(ops.expression);
		rules_.SetCFARule(rule);
		return rule->Handle(handler_, address_, Handler::kCFARegister);
	}
	// The expression yields the address where the register is saved; val_expression yields the
	// value.
	case 0x10: // expression
		if (!ParseOperands("re", &ops))
			return false;
		return DoRule(
		    ops.register_number, new ExpressionRule(ops.expression));
	case 0x11: // offset_extended_sf
		if (!ParseOperands("rs", &ops))
			return false;
		return DoOffset(
		    ops.register_number, Scaled(daf, ops.signed_offset), false);
	case 0x12: // def_cfa_sf
		if (!ParseOperands("rs", &ops))
			return false;
		return DoDefCFA(
		    ops.register_number, Scaled(daf, ops.signed_offset));
	case 0x13: // def_cfa_offset_sf
		if (!ParseOperands("s", &ops))
			return false;
		return DoDefCFAOffset(Scaled(daf, ops.signed_offset));
	case 0x14: // val_offset
		if (!ParseOperands("ro", &ops))
			return false;
		return DoOffset(ops.register_number,
		    static_cast<long>(daf * ops.offset), true);
	case 0x15: // val_offset_sf
		if (!ParseOperands("rs", &ops))
			return false;
		return DoOffset(
		    ops.register_number, Scaled(daf, ops.signed_offset), true);
	case 0x16: // val_expression
		if (!ParseOperands("re", &ops))
			return false;
		return DoRule(
		    ops.register_number, new ValExpressionRule(ops.expression));
	// The same opcode has two meanings, so the architecture decides. On AArch64 it has no operands
	// and changes no rule here.
	case 0x2d: // GNU_window_save; AArch64: negate_ra_state
		if (aarch64_)
			return true;
		// SPARC register windows: the caller's out registers 8 to 15 are now the in registers 24
		// to 31.
		for (unsigned r = 8; r < 16; r++)
			if (!DoRule(
			        r, new RegisterRule(static_cast<int>(r + 16))))
				return false;
		// Registers 16 to 31 are saved in order from the CFA upward. With 8-byte addresses,
		// register 17 is at CFA+8.
		for (unsigned r = 16; r < 32; r++)
			if (!DoRule(r,
			        new OffsetRule(Handler::kCFARegister,
			            static_cast<long>(
			                (r - 16) * reader_->AddressSize()))))
				return false;
		return true;
	// The value is not used, but it must be read so that the next opcode is found.
	case 0x2e: // GNU_args_size
		return ParseOperands("o", &ops);
	case 0x2f: // GNU_negative_offset_extended
		if (!ParseOperands("ro", &ops))
			return false;
		// The operand is a magnitude to be negated: 2 with a data factor of -8 gives +16.
		return DoOffset(ops.register_number,
		    static_cast<long>(daf * (0 - ops.offset)), false);
	// The operand length of an unknown opcode is unknown too, so decoding cannot continue.
	default:
		reporter_->BadInstruction(
		    entry_->offset, entry_->kind, CursorOffset());
		return false;
	}
}

bool
InterpretCallFrameInstructions(const uint8_t *buffer, ByteReader *reader,
    CallFrameInfo::Handler *handler, CallFrameInfo::Reporter *reporter,
    bool aarch64, const CallFrameInfo::CIE &cie, const CallFrameInfo::FDE &fde)
{
	CallFrameInfo::State state(
	    buffer, reader, handler, reporter, fde.address, aarch64);
	// The FDE runs only if the whole CIE succeeded, in the same state object.
	return state.InterpretCIE(cie) && state.InterpretFDE(fde);
}

} // namespace dwarf2reader
