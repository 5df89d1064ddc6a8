#include "processor/walk/stackwalker_amd64.h"

#include <algorithm>
#include <memory>

#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/walk/system_info.h"

namespace dumpkit {

using F = StackFrameAMD64;

const StackwalkerAMD64::CFIWalker::RegisterSet
    StackwalkerAMD64::cfi_register_map_[] = {
        {"$rax", nullptr, false, F::CONTEXT_VALID_RAX, &MDRawContextAMD64::rax},
        {"$rdx", nullptr, false, F::CONTEXT_VALID_RDX, &MDRawContextAMD64::rdx},
        {"$rcx", nullptr, false, F::CONTEXT_VALID_RCX, &MDRawContextAMD64::rcx},
        {"$rbx", nullptr, true, F::CONTEXT_VALID_RBX, &MDRawContextAMD64::rbx},
        {"$rsi", nullptr, false, F::CONTEXT_VALID_RSI, &MDRawContextAMD64::rsi},
        {"$rdi", nullptr, false, F::CONTEXT_VALID_RDI, &MDRawContextAMD64::rdi},
        {"$rbp", nullptr, true, F::CONTEXT_VALID_RBP, &MDRawContextAMD64::rbp},
        {"$rsp", ".cfa", false, F::CONTEXT_VALID_RSP, &MDRawContextAMD64::rsp},
        {"$r8", nullptr, false, F::CONTEXT_VALID_R8, &MDRawContextAMD64::r8},
        {"$r9", nullptr, false, F::CONTEXT_VALID_R9, &MDRawContextAMD64::r9},
        {"$r10", nullptr, false, F::CONTEXT_VALID_R10, &MDRawContextAMD64::r10},
        {"$r11", nullptr, false, F::CONTEXT_VALID_R11, &MDRawContextAMD64::r11},
        {"$r12", nullptr, true, F::CONTEXT_VALID_R12, &MDRawContextAMD64::r12},
        {"$r13", nullptr, true, F::CONTEXT_VALID_R13, &MDRawContextAMD64::r13},
        {"$r14", nullptr, true, F::CONTEXT_VALID_R14, &MDRawContextAMD64::r14},
        {"$r15", nullptr, true, F::CONTEXT_VALID_R15, &MDRawContextAMD64::r15},
        {"$rip", ".ra", false, F::CONTEXT_VALID_RIP, &MDRawContextAMD64::rip},
};

StackwalkerAMD64::StackwalkerAMD64(const SystemInfo *system_info,
    const MDRawContextAMD64 *context, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : Stackwalker(system_info, memory, modules, frame_symbolizer),
      context_(context),
      cfi_walker_(cfi_register_map_,
          sizeof(cfi_register_map_) / sizeof(cfi_register_map_[0]))
{}

StackFrame *
StackwalkerAMD64::GetContextFrame()
{
	return NewContextFrame<F>(
	    context_, F::CONTEXT_VALID_ALL,
	    [](const auto &context) { return context.rip; },
	    "Can't get context frame without context");
}

StackFrameAMD64 *
StackwalkerAMD64::GetCallerByCFIFrameInfo(
    const std::vector<StackFrame *> &frames, const CFIFrameInfo *cfi_frame_info)
{
	const auto *last = static_cast<const F *>(frames.back());
	auto frame = std::make_unique<F>();
	if (!cfi_walker_.FindCallerRegisters(*memory_, *cfi_frame_info,
	        last->context, last->context_validity, &frame->context,
	        &frame->context_validity))
		return nullptr;
	constexpr int kRequired = F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP;
	if ((frame->context_validity & kRequired) != kRequired)
		return nullptr;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	return frame.release();
}

StackFrameAMD64 *
StackwalkerAMD64::GetCallerByFramePointerRecovery(
    const std::vector<StackFrame *> &frames)
{
	const auto *last = static_cast<const F *>(frames.back());
	if (!(last->context_validity & F::CONTEXT_VALID_RBP))
		return nullptr; // no frame pointer known to follow
	uint64_t last_rbp = last->context.rbp;
	if (last_rbp % 8 != 0)
		return nullptr;
	uint64_t caller_rip, caller_rbp;
	if (last_rbp > UINT64_MAX - 8 ||
	    !memory_->GetMemoryAtAddress(last_rbp + 8, &caller_rip) ||
	    !memory_->GetMemoryAtAddress(last_rbp, &caller_rbp))
		return nullptr;
	// Non-canonical addresses cannot be return addresses.
	if (caller_rip >= 0x0000800000000000ULL &&
	    caller_rip <= 0xFFFF7FFFFFFFFFFFULL)
		return nullptr;
	if (last_rbp >= 0xFFFFFFFFFFFFFFF0ULL)
		return nullptr;
	uint64_t caller_rsp = last_rbp + 16;
	if (caller_rbp < caller_rsp)
		return nullptr;
	uint64_t unused;
	if (!memory_->GetMemoryAtAddress(caller_rbp, &unused))
		return nullptr;
	// The record's return address counts only where a scan would take it
	// (in NaCl, as the 32-bit address the caller's frame keeps).
	const bool nacl = system_info_ && system_info_->os_short == "nacl";
	if (!ReturnAddressSeemsValid(nacl ? uint32_t(caller_rip) : caller_rip))
		return nullptr;

	auto *frame = new F;
	frame->trust = StackFrame::FRAME_TRUST_FP;
	frame->context = last->context;
	frame->context.rip = caller_rip;
	frame->context.rsp = caller_rsp;
	frame->context.rbp = caller_rbp;
	frame->context_validity =
	    F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP | F::CONTEXT_VALID_RBP;
	return frame;
}

bool
StackwalkerAMD64::RulesHoldFrom(uint64_t return_address, uint64_t slot)
{
	F probe;
	probe.instruction = return_address - 1;
	frame_symbolizer_->FillSourceLineInfo(
	    modules_, unloaded_modules_, system_info_, &probe);
	std::unique_ptr<CFIFrameInfo> rules(
	    frame_symbolizer_->FindCFIFrameInfo(&probe));
	if (!rules || slot > UINT64_MAX - 8)
		return false;
	if (rules->cfa_rule().rfind("$rbp ", 0) == 0)
		return true;
	probe.context = MDRawContextAMD64{};
	probe.context.rip = return_address;
	probe.context.rsp = slot + 8;
	MDRawContextAMD64 caller;
	int validity = 0;
	constexpr int kRequired = F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP;
	return cfi_walker_.FindCallerRegisters(*memory_, *rules, probe.context,
	           kRequired, &caller, &validity) &&
	    (validity & kRequired) == kRequired && caller.rsp > slot &&
	    ReturnAddressSeemsValid(caller.rip);
}

// On x86-64 the thread pointer points at the thread's control block, whose
// first word holds its own address (the thread-local storage ABI); the C
// library's block holds it again two words on (its `self`), the word
// between being another pointer (the thread's TLS vector). A thread the
// C library started has that block at the top of its stack's mapping, its
// static TLS just below, and its first frame (clone3's, or clone's) below
// that: the stack a scan may search ends below the block. Only a block
// that shows all three words counts (an empty list head on a stack points
// at itself, but with its second word).
bool
StackwalkerAMD64::ThreadControlBlockWithin(uint64_t from, uint64_t to) const
{
	if (!LinuxSignalFramesPossible())
		return false; // the layout is Linux's
	for (uint64_t at = from; at <= to && at <= UINT64_MAX - 24; at += 8) {
		uint64_t self, vector, again;
		if (!memory_->GetMemoryAtAddress(at, &self) || self != at)
			continue;
		if (memory_->GetMemoryAtAddress(at + 8, &vector) &&
		    memory_->GetMemoryAtAddress(at + 16, &again) &&
		    again == at && vector != at)
			return true;
	}
	return false;
}

StackFrameAMD64 *
StackwalkerAMD64::GetCallerByStackScan(
    const std::vector<StackFrame *> &frames, bool far)
{
	const auto *last = static_cast<const F *>(frames.back());
	uint64_t last_rsp = last->context.rsp;
	uint64_t caller_rip_address, caller_rip;
	// A word at a function's first instruction is taken only when that
	// function's rules go on from it; else the scan goes on past it (a
	// few times: each try searches its own stretch). Nor is a word at or
	// above the thread's control block: the thread's frames lie below it
	// (the start routine's address sits in the block).
	constexpr int kTries = 8;
	for (int tries = 0;; tries++) {
		if (tries == kTries ||
		    !ScanForReturnAddress(last_rsp, &caller_rip_address,
		        &caller_rip, frames.size() == 1,
		        far || last->function_name.empty()) ||
		    ThreadControlBlockWithin(last_rsp, caller_rip_address))
			return nullptr;
		if (!StartsFunction(caller_rip) ||
		    RulesHoldFrom(caller_rip, caller_rip_address))
			break;
		if (caller_rip_address > UINT64_MAX - 8)
			return nullptr;
		last_rsp = caller_rip_address + 8;
	}
	PreferLiveCall(last, &caller_rip_address, &caller_rip);

	auto *frame = new F;
	frame->trust = StackFrame::FRAME_TRUST_SCAN;
	frame->context = last->context;
	frame->context.rip = caller_rip;
	frame->context.rsp = caller_rip_address + 8;
	frame->context_validity = F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP;
	if (ScannedFrameRbp(
	        last, caller_rip, caller_rip_address, &frame->context.rbp))
		frame->context_validity |= F::CONTEXT_VALID_RBP;
	return frame;
}

// The rbp of a scan's frame returning to `return_address` from `slot`,
// above its callee `last`: the callee's saved rbp when the return address
// sits just above it, else the one SavedFramePointerOfScannedFrame finds,
// else the callee's rbp register when it lies above the slot, unless the
// function's rules reckon from rbp (its rules would read a frame record
// wherever the library's last use of rbp points). False when it gets none.
bool
StackwalkerAMD64::ScannedFrameRbp(const F *last, uint64_t return_address,
    uint64_t slot, uint64_t *rbp)
{
	const bool callee_rbp_known =
	    last->context_validity & F::CONTEXT_VALID_RBP;
	if (callee_rbp_known) {
		const uint64_t p = last->context.rbp;
		if (p <= UINT64_MAX - 8 && slot == p + 8) {
			uint64_t caller_rbp;
			if (memory_->GetMemoryAtAddress(p, &caller_rbp) &&
			    caller_rbp > slot) {
				*rbp = caller_rbp;
				return true;
			}
		}
	}
	bool reckons_from_rbp = false;
	if (SavedFramePointerOfScannedFrame(return_address, slot,
	        callee_rbp_known ? &last->context.rbp : nullptr, rbp,
	        &reckons_from_rbp))
		return true;
	if (!reckons_from_rbp && callee_rbp_known &&
	    slot <= UINT64_MAX - 8 && last->context.rbp >= slot + 8) {
		*rbp = last->context.rbp;
		return true;
	}
	return false;
}

// The frames a walk by call-frame rules alone reaches from a word a scan
// could take, the return address `return_address` at `slot` above the
// frame `last`: each caller as (stack pointer, return address), while the
// rules hold (each caller returns where a call returns, higher on the
// stack), at most kFrames of them; and the stack words the walk read as
// return addresses. False when the word's function has no rules.
bool
StackwalkerAMD64::WalkByRules(const F *last, uint64_t return_address,
    uint64_t slot, RulesWalk *walk)
{
	constexpr size_t kFrames = 16;
	walk->frames.clear();
	walk->slots.clear();
	if (slot > UINT64_MAX - 8)
		return false;
	MDRawContextAMD64 context{};
	context.rip = return_address;
	context.rsp = slot + 8;
	int validity = F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP;
	bool first = true;
	while (walk->frames.size() < kFrames) {
		F probe;
		probe.instruction = context.rip - 1;
		frame_symbolizer_->FillSourceLineInfo(
		    modules_, unloaded_modules_, system_info_, &probe);
		if (probe.function_name.empty())
			break;
		std::unique_ptr<CFIFrameInfo> rules(
		    frame_symbolizer_->FindCFIFrameInfo(&probe));
		if (!rules)
			break;
		if (first) {
			first = false;
			if (ScannedFrameRbp(last, return_address, slot,
			        &context.rbp))
				validity |= F::CONTEXT_VALID_RBP;
		}
		MDRawContextAMD64 caller;
		int caller_validity = 0;
		constexpr int kRequired =
		    F::CONTEXT_VALID_RIP | F::CONTEXT_VALID_RSP;
		if (!cfi_walker_.FindCallerRegisters(*memory_, *rules, context,
		        validity, &caller, &caller_validity) ||
		    (caller_validity & kRequired) != kRequired ||
		    caller.rsp <= context.rsp || caller.rsp < 8 ||
		    !ReturnAddressSeemsValid(caller.rip))
			break;
		walk->frames.emplace_back(caller.rsp, caller.rip);
		walk->slots.push_back(caller.rsp - 8);
		context = caller;
		validity = caller_validity;
	}
	return !first;
}

// Which of the words a scan could take is the return address of the live
// call. A call that returned left its words where the calls made after it
// keep their frames: the frame of a library function without symbols
// (abort's, say) holds the return addresses of the returned calls its
// caller's caller made before, below the live one. Each such word, walked
// on by call-frame rules, comes to the same caller frame as the live one.
// So of the words whose walks come to a frame of one walk, the one nearest
// that frame, the highest, is taken; a word the walks read as the return
// address of one of their own frames belongs to that walk and is no other
// call. (Words a returned call left inside the live function's own frame,
// above the live word, come to the same caller frame and are not told
// apart: nothing on the stack says where the callee's frame ends when
// its module has no rules.) A scan that took the word at `*slot` looks
// above it, as far as the frames its walk reaches, and may move `*slot`
// and `*return_address` up to such a word.
void
StackwalkerAMD64::PreferLiveCall(
    const F *last, uint64_t *slot, uint64_t *return_address)
{
	constexpr uint64_t kWords = 1024;
	RulesWalk chosen;
	if (!WalkByRules(last, *return_address, *slot, &chosen) ||
	    chosen.frames.empty())
		return;
	std::unordered_set<uint64_t> read(
	    chosen.slots.begin(), chosen.slots.end());
	uint64_t top = chosen.frames.back().first;
	RulesWalk other;
	uint64_t words = 0;
	for (uint64_t at = *slot + 8; at < top && at <= UINT64_MAX - 8 &&
	     words < kWords;
	     at += 8, words++) {
		uint64_t word;
		if (read.count(at) || !memory_->GetMemoryAtAddress(at, &word) ||
		    !ReturnAddressSeemsValid(word) ||
		    (StartsFunction(word) && !RulesHoldFrom(word, at)) ||
		    !WalkByRules(last, word, at, &other) ||
		    other.frames.empty())
			continue;
		read.insert(other.slots.begin(), other.slots.end());
		const bool meets = std::any_of(other.frames.begin(),
		    other.frames.end(), [&](const auto &f) {
			    return std::find(chosen.frames.begin(),
			               chosen.frames.end(),
			               f) != chosen.frames.end();
		    });
		if (!meets)
			continue;
		*slot = at;
		*return_address = word;
		std::swap(chosen, other);
		top = std::max(top, chosen.frames.back().first);
	}
}

// A scan found the return address at `slot` into a function whose
// call-frame rules reckon its CFA from rbp at the call (code built with
// frame pointers): the function's rbp points at its saved rbp, with its
// own return address just above. The callee it called saved that rbp among
// the registers it pushed right after the call (glibc's abort pushes it
// first, libstdc++'s __cxa_throw second), unless it never touched rbp.
// So the pushed words just below the slot are tried, nearest first, then
// the callee's rbp register (`callee_rbp`, when known: a callee that never
// touched rbp left it as it was): a value is taken only when it lies on the
// stack above the slot, 8-aligned, and points at a saved rbp (zero or
// higher still) with a code address above it. With rules from rbp and no
// such value, *reckons_from_rbp tells the caller not to keep the callee's
// rbp: it is whatever the library last used rbp for (a pointer into the
// function's own buffer, say), and the rules would read a frame record
// there. Without any rules for the function (no symbols for it),
// nothing says the function keeps rbp: a value is taken only when a
// checked chain of frame records starts there (CheckedFramePointerChain).
// Otherwise the callee's rbp register is kept when it lies above the slot.
bool
StackwalkerAMD64::SavedFramePointerOfScannedFrame(uint64_t return_address,
    uint64_t slot, const uint64_t *callee_rbp, uint64_t *rbp,
    bool *reckons_from_rbp)
{
	*reckons_from_rbp = false;
	F probe;
	probe.instruction = return_address - 1;
	frame_symbolizer_->FillSourceLineInfo(
	    modules_, unloaded_modules_, system_info_, &probe);
	if (!probe.module)
		return false;
	std::unique_ptr<CFIFrameInfo> rules(
	    frame_symbolizer_->FindCFIFrameInfo(&probe));
	if (rules && rules->cfa_rule().rfind("$rbp ", 0) != 0)
		return false;
	auto plausible = [&](uint64_t candidate) {
		if (!rules)
			return CheckedFramePointerChain(
			    candidate, slot, return_address);
		uint64_t next, ra;
		return candidate % 8 == 0 && slot <= UINT64_MAX - 8 &&
		    candidate >= slot + 8 && candidate <= UINT64_MAX - 16 &&
		    memory_->GetMemoryAtAddress(candidate, &next) &&
		    memory_->GetMemoryAtAddress(candidate + 8, &ra) &&
		    (next == 0 || next > candidate) &&
		    ReturnAddressSeemsValid(ra);
	};
	constexpr int kPushedRegisters = 6; // rbx, rbp, r12-r15
	for (int i = 1; i <= kPushedRegisters && slot >= uint64_t(8 * i); i++) {
		uint64_t candidate;
		if (memory_->GetMemoryAtAddress(slot - 8 * i, &candidate) &&
		    plausible(candidate)) {
			*rbp = candidate;
			return true;
		}
	}
	if (!rules)
		return false;
	*reckons_from_rbp = true;
	if (callee_rbp != nullptr && plausible(*callee_rbp)) {
		*rbp = *callee_rbp;
		return true;
	}
	return false;
}

bool
StackwalkerAMD64::SeemsReturnAddress(uint64_t word) const
{
	return ReturnAddressSeemsValid(word);
}

// A frame pointer taken past a scanned frame is trusted only as the start
// of a chain of frame records that checks out: each record 8-aligned, its
// return address one a scan would take, its saved rbp higher on the stack
// (within 64 KiB) or the chain's end; at least two records, or one that
// joins a chain already checked (at most 64 are followed). And each record
// must belong to the frame below it: the frame whose return address lies
// at `slot` owns the first, the frame each record returns to owns the next.
// A frame that owns a record holds no word a scan would take for a return
// address between its return address and its record (the frame pointer
// skips no frame a scan would see: stale records left by returned calls
// jump over the live frames), unless its return address recurs in the
// chain (a recursion, whose frames hold whatever the stack held before).
// A chain is checked up to the first record whose frame fails that.
// The words read for these checks are bounded per walk.
bool
StackwalkerAMD64::CheckedFramePointerChain(
    uint64_t record, uint64_t slot, uint64_t return_address)
{
	constexpr int kLinks = 64;
	constexpr uint64_t kSpan = 64 * 1024;
	constexpr uint64_t kWordBudget = 1 << 16;
	if (record % 8 != 0 || record <= slot || record - slot > kSpan ||
	    record > UINT64_MAX - 16)
		return false;
	std::vector<uint64_t> records, returns;
	bool joined = false;
	uint64_t at = record;
	while (records.size() < size_t(kLinks)) {
		if (checked_records_.count(at)) {
			joined = true;
			break;
		}
		uint64_t next, ra;
		if (chain_words_read_ >= kWordBudget || at % 8 != 0 ||
		    at > UINT64_MAX - 16 ||
		    !memory_->GetMemoryAtAddress(at, &next) ||
		    !memory_->GetMemoryAtAddress(at + 8, &ra) ||
		    !SeemsReturnAddress(ra))
			break;
		chain_words_read_ += 2;
		records.push_back(at);
		returns.push_back(ra);
		if (next <= at || next - at > kSpan)
			break; // the outermost record, or no record beyond
		at = next;
	}
	// Each record's owner: the function its callee's return address (the
	// scanned one for the first) lies in. Its frame, up to the record,
	// holds no word like a return address, unless that address recurs;
	// the chain is checked up to the first record whose frame does (the
	// record joining a checked chain included).
	for (size_t j = 0; j < records.size() + (joined ? 1 : 0); j++) {
		const uint64_t owner = j == 0 ? return_address : returns[j - 1];
		const uint64_t end = j < records.size() ? records[j] : at;
		if (std::count(returns.begin(), returns.end(), owner) +
		        (owner == return_address) >
		    1)
			continue;
		bool clean = true;
		for (uint64_t w = (j == 0 ? slot : records[j - 1] + 8) + 8;
		     clean && w < end; w += 8) {
			uint64_t word;
			clean = chain_words_read_++ < kWordBudget &&
			    memory_->GetMemoryAtAddress(w, &word) &&
			    !SeemsReturnAddress(word);
		}
		if (!clean) {
			records.resize(j);
			joined = false;
			break;
		}
	}
	if (!joined && records.size() < 2)
		return false;
	checked_records_.insert(records.begin(), records.end());
	return true;
}

// The rules at an instruction no rules cover, in a function whose rules
// cover the instructions just before it: those rules still hold (the
// rules in effect at the last instruction they cover). The C library's
// clone3 and clone end their rules before their system call, since the
// new thread comes out of it on another stack with nothing to return to;
// the caller that made the call comes out of it in the same frame as it
// went in, and gdb reads its caller there as from a function that keeps
// nothing on the stack. Only an instruction of a function the symbols
// name is looked at, and only rules covering one of the kGapBytes - 1
// bytes before it, within the function.
CFIFrameInfo *
StackwalkerAMD64::RulesBeforeUncoveredInstruction(const F *last)
{
	constexpr uint64_t kGapBytes = 16;
	if (last->function_name.empty() || !last->module ||
	    last->function_base > last->instruction)
		return nullptr;
	const uint64_t pc = last->instruction;
	for (uint64_t at = pc;
	     at > last->function_base && pc - at < kGapBytes;) {
		--at;
		F probe;
		probe.instruction = at;
		probe.module = last->module;
		if (CFIFrameInfo *rules =
		        frame_symbolizer_->FindCFIFrameInfo(&probe))
			return rules;
	}
	return nullptr;
}

// A Linux signal frame: the handler returned into the kernel's restorer
// (libc's __restore_rt), whose stack pointer then points at the ucontext the
// kernel saved, holding every register of the interrupted code. Its layout
// is the kernel's: uc_flags, uc_link, uc_stack (24 bytes), then the
// sigcontext: r8-r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip, eflags,
// the segment word (cs first), err, trapno, oldmask, cr2 and the pointer to
// the floating-point state the kernel saved just above. The frame is taken
// for one only when all of that holds: the flags are the kernel's, no link,
// uc_stack's flags are the kernel's (0, SS_ONSTACK or SS_DISABLE),
// cs is the user code segment, the saved floating-point state lies just
// above, and the interrupted pc lies in code.
StackFrameAMD64 *
StackwalkerAMD64::GetCallerBySignalFrame(
    const std::vector<StackFrame *> &frames)
{
	if (frames.size() < 2 || !LinuxSignalFramesPossible())
		return nullptr; // the restorer is only ever returned to
	const auto *last = static_cast<const F *>(frames.back());
	const uint64_t uc = last->context.rsp;
	constexpr uint64_t kContextBytes = 40 + 8 * 32;
	if (uc % 8 != 0 || uc > UINT64_MAX - kContextBytes)
		return nullptr;
	uint64_t flags, link, segments, fpstate;
	uint32_t ss_flags;
	if (!memory_->GetMemoryAtAddress(uc, &flags) ||
	    !memory_->GetMemoryAtAddress(uc + 8, &link) ||
	    !memory_->GetMemoryAtAddress(uc + 24, &ss_flags) ||
	    !IsSignalStackFlags(ss_flags) ||
	    !memory_->GetMemoryAtAddress(uc + 40 + 18 * 8, &segments) ||
	    !memory_->GetMemoryAtAddress(uc + 40 + 23 * 8, &fpstate))
		return nullptr;
	constexpr uint64_t kUserCodeSegment = 0x33;
	if (flags > 0xff || link != 0 ||
	    (segments & 0xffff) != kUserCodeSegment || fpstate == 0 ||
	    fpstate <= uc || fpstate - uc > 0x10000)
		return nullptr;
	uint64_t gregs[17];
	for (int i = 0; i < 17; i++)
		if (!memory_->GetMemoryAtAddress(uc + 40 + 8 * i, &gregs[i]))
			return nullptr;
	if (!InstructionAddressSeemsValid(gregs[16]))
		return nullptr;

	auto frame = std::make_unique<F>();
	frame->context = last->context;
	MDRawContextAMD64 &c = frame->context;
	c.r8 = gregs[0];
	c.r9 = gregs[1];
	c.r10 = gregs[2];
	c.r11 = gregs[3];
	c.r12 = gregs[4];
	c.r13 = gregs[5];
	c.r14 = gregs[6];
	c.r15 = gregs[7];
	c.rdi = gregs[8];
	c.rsi = gregs[9];
	c.rbp = gregs[10];
	c.rbx = gregs[11];
	c.rdx = gregs[12];
	c.rax = gregs[13];
	c.rcx = gregs[14];
	c.rsp = gregs[15];
	c.rip = gregs[16];
	frame->context_validity = F::CONTEXT_VALID_ALL;
	frame->trust = StackFrame::FRAME_TRUST_CFI;
	// The interrupted instruction itself, not a return address.
	frame->instruction = c.rip;
	NameSignalTrampoline(frames.back(), last->context.rip);
	return frame.release();
}

StackFrame *
StackwalkerAMD64::GetCallerFrame(
    const CallStack *stack, bool stack_scan_allowed)
{
	if (!CanGetCallerFrame(stack))
		return nullptr;
	const std::vector<StackFrame *> &frames = *stack->frames();
	const auto *last = static_cast<const F *>(frames.back());

	// A signal frame first: its registers come from the saved context,
	// whether or not the restorer's own call-frame rules are known.
	if (F *signal = GetCallerBySignalFrame(frames)) {
		if (signal->context.rip < 0x1000) {
			delete signal;
			return nullptr;
		}
		return signal;
	}

	std::unique_ptr<F> new_frame;
	std::unique_ptr<CFIFrameInfo> cfi_frame_info(
	    frame_symbolizer_->FindCFIFrameInfo(last));
	if (!cfi_frame_info) {
		// Rules that end just before the instruction still hold there,
		// when the caller they give returns where a call returns from
		// higher on the stack; else the frame has no rules.
		cfi_frame_info.reset(RulesBeforeUncoveredInstruction(last));
		if (cfi_frame_info) {
			new_frame.reset(GetCallerByCFIFrameInfo(
			    frames, cfi_frame_info.get()));
			if (!new_frame ||
			    new_frame->context.rsp <= last->context.rsp ||
			    !ReturnAddressSeemsValid(new_frame->context.rip)) {
				new_frame.reset();
				cfi_frame_info.reset();
			}
		}
	} else {
		new_frame.reset(
		    GetCallerByCFIFrameInfo(frames, cfi_frame_info.get()));
	}
	// Past a scanned frame, frame pointers are followed along a checked
	// chain only: a lone rbp there may be anything the code left in it.
	const bool scanned_before = PastScannedFrame(frames);
	// Past a scanned frame, a caller its rules give must return where a
	// call returns, from higher on the stack: a scan may have taken for a
	// return address a copy of one (the unwinder's contexts hold those of
	// the frames it unwinds), or a word that was none, and the rules then
	// read the caller's from anywhere. The scan goes on from that frame
	// instead.
	if (new_frame && scanned_before &&
	    (new_frame->context.rsp <= last->context.rsp ||
	        !ReturnAddressSeemsValid(new_frame->context.rip)))
		new_frame.reset();
	// A scanned frame whose rules give no caller may be a copy of a return
	// address far below the frame it returns to: a scan from it searches
	// as far as from a frame no symbols name.
	const bool rules_failed = scanned_before && cfi_frame_info && !new_frame;
	const bool rbp_known = last->context_validity & F::CONTEXT_VALID_RBP;
	if (!new_frame &&
	    (!scanned_before ||
	        (rbp_known &&
	            (checked_records_.count(last->context.rbp) ||
	                (last->context.rsp >= 8 &&
	                    CheckedFramePointerChain(last->context.rbp,
	                        last->context.rsp - 8, last->context.rip))))))
		new_frame.reset(GetCallerByFramePointerRecovery(frames));
	if (!new_frame && stack_scan_allowed)
		new_frame.reset(GetCallerByStackScan(frames, rules_failed));
	if (!new_frame)
		return nullptr;

	if (system_info_ && system_info_->os_short == "nacl") {
		new_frame->context.rip = uint32_t(new_frame->context.rip);
		new_frame->context.rsp = uint32_t(new_frame->context.rsp);
		new_frame->context.rbp = uint32_t(new_frame->context.rbp);
	}
	if (TerminateWalk(new_frame->context.rip, new_frame->context.rsp,
	        last->context.rsp, frames.size() == 1))
		return nullptr;
	new_frame->instruction = new_frame->context.rip - 1;
	return new_frame.release();
}

} // namespace dumpkit
