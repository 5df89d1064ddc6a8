/*
 * Walks a thread's stack from the context frame outwards and chooses the walker class for a dump's
 * CPU. Walk symbolizes each frame, charges it to the dump's budget, appends it to the stack and
 * asks the CPU's walker for the caller. The lower methods are checks for those walkers: whether to
 * stop, and whether a word is a plausible return or instruction address. These checks use the same
 * symbolizer as the walk, so an interruption during one of them also makes Walk return false.
 */
#include "processor/walk/stackwalker.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/walk/system_info.h"
#include "processor/walk/stackwalker_amd64.h"
#include "processor/walk/stackwalker_arm.h"
#include "processor/walk/stackwalker_arm64.h"
#include "processor/walk/stackwalker_mips.h"
#include "processor/walk/stackwalker_ppc.h"
#include "processor/walk/stackwalker_sparc.h"
#include "processor/walk/stackwalker_x86.h"
#include "processor/minidump/linux_maps.h"
#include "processor/symbols/cfi_frame_info.h"

namespace dumpkit {

// Limits shared by all walkers of the process. They are atomic because they may be changed while a
// walk runs, and relaxed loads do because no other data depends on them.
std::atomic<uint32_t> Stackwalker::max_frames_{1024};
std::atomic<bool> Stackwalker::max_frames_set_{false};
std::atomic<uint32_t> Stackwalker::max_frames_scanned_{16384};
std::atomic<uint64_t> Stackwalker::max_dump_frames_{kDefaultMaxDumpFrames};
std::atomic<uint64_t> Stackwalker::max_dump_frame_bytes_{
    kDefaultMaxDumpFrameBytes};

namespace {

void
InsertSpecialAttentionModule(
    StackFrameSymbolizer::SymbolizerResult symbolizer_result,
    const CodeModule *module, std::vector<const CodeModule *> *modules)
{
	// A frame whose address lies in no module also ends in kError, with nothing to list.
	if (!module)
		return;
	DUMPKIT_CHECK(symbolizer_result == StackFrameSymbolizer::kError ||
	        symbolizer_result ==
	            StackFrameSymbolizer::kWarningCorruptSymbols,
	    "only modules without symbols or with corrupt ones need attention");
	// Many frames share a module, so it is listed and logged only once for each list.
	if (std::find(modules->begin(), modules->end(), module) !=
	    modules->end())
		return;
	if (symbolizer_result == StackFrameSymbolizer::kError) {
		BPLOG(INFO)
		    << "Couldn't load symbols for: " << module->debug_file()
		    << "|" << module->debug_identifier();
	} else {
		BPLOG(INFO)
		    << "Detected corrupt symbols for: " << module->debug_file()
		    << "|" << module->debug_identifier();
	}
	modules->push_back(module);
}

} // namespace

Stackwalker::Stackwalker(const SystemInfo *system_info, MemoryRegion *memory,
    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer)
    : system_info_(system_info), memory_(memory), modules_(modules),
      frame_symbolizer_(frame_symbolizer)
{
	DUMPKIT_CHECK(
	    frame_symbolizer_, "Stackwalker requires |frame_symbolizer|");
}

// Returns false when symbols were interrupted, and true otherwise, even if a limit cut the stack
// short. Frames appended before an interruption stay in the stack, which owns them.
bool
Stackwalker::Walk(CallStack *stack,
    std::vector<const CodeModule *> *modules_without_symbols,
    std::vector<const CodeModule *> *modules_with_corrupt_symbols)
{
	DUMPKIT_CHECK(stack, "Stackwalker::Walk requires |stack|");
	DUMPKIT_CHECK(modules_without_symbols,
	    "Stackwalker::Walk requires |modules_without_symbols|");
	DUMPKIT_CHECK(modules_with_corrupt_symbols,
	    "Stackwalker::Walk requires |modules_with_corrupt_symbols|");
	stack->Clear();
	// Room for the frames of most walks at once: the list grows by
	// doubling only past them.
	stack->frames_.reserve(64);

	// Holds the current frame until it is appended, so a return or break before that frees it.
	std::unique_ptr<StackFrame> frame(GetContextFrame());
	uint32_t scanned_frames = 0;
	while (frame) {
		StackFrameSymbolizer::SymbolizerResult result =
		    frame_symbolizer_->FillSourceLineInfo(
		        modules_, unloaded_modules_, system_info_, frame.get());
		switch (result) {
		case StackFrameSymbolizer::kNoError:
			break;
		case StackFrameSymbolizer::kError:
			// Missing symbols do not end the walk: the module is noted, and the caller can still
			// be found by other means.
			InsertSpecialAttentionModule(
			    result, frame->module, modules_without_symbols);
			break;
		case StackFrameSymbolizer::kWarningCorruptSymbols:
			InsertSpecialAttentionModule(result, frame->module,
			    modules_with_corrupt_symbols);
			break;
		case StackFrameSymbolizer::kInterrupt:
			BPLOG(INFO) << "Stack walk is interrupted.";
			return false;
		}
		// Charged after symbolizing, because the names and inline records just filled in count
		// towards its bytes. A refused frame is not appended.
		if (!Charge(*frame, stack->frames_.empty()))
			break;
		if (frame->trust < StackFrame::FRAME_TRUST_FP)
			++scanned_frames;
		// Nothing called the program's entry function: its frame is
		// the outermost.
		const bool outermost = program_entry_ != 0 &&
		    !frame->function_name.empty() &&
		    frame->function_base == program_entry_;
		// The stack owns the frame from here on, and GetCallerFrame finds it there as the last
		// one.
		stack->frames_.push_back(frame.release());
		if (outermost)
			break;

		uint32_t max_frames =
		    max_frames_.load(std::memory_order_relaxed);
		// Tested after the append, so a limit of 1024 ends the walk with 1025 frames. The message
		// is left out when the limit was set on purpose.
		if (stack->frames_.size() > max_frames) {
			if (!max_frames_set_.load(std::memory_order_relaxed))
				BPLOG(ERROR) << "The stack is over "
				             << max_frames << " frames.";
			break;
		}
		// Once the frames of low trust reach their own limit, the second argument turns false for
		// the rest of the walk.
		frame.reset(GetCallerFrame(stack,
		    scanned_frames <
		        max_frames_scanned_.load(std::memory_order_relaxed)));
	}
	// Catches an interruption met while GetCallerFrame weighed candidate words, which no frame's
	// own result showed.
	if (frame_symbolizer_->interrupted()) {
		BPLOG(INFO) << "Stack walk is interrupted.";
		return false;
	}
	return true;
}

namespace {

// The frame's own bytes beyond its class: names and inline records.
uint64_t
FrameDataBytes(const StackFrame &frame)
{
	uint64_t bytes = frame.function_name.size() +
	    frame.source_file_name.size() +
	    frame.inlines.size() * sizeof(StackFrame::Inline);
	for (const StackFrame::Inline &in : frame.inlines)
		bytes += in.name.size() + in.source_file_name.size();
	return bytes;
}

} // namespace

// Takes one frame and its bytes from the dump's budget, or refuses when they do not fit. A
// thread's context frame is always let through, so even a spent budget leaves every stack its
// first frame. Without a budget nothing is counted.
bool
Stackwalker::Charge(const StackFrame &frame, bool context_frame)
{
	if (!budget_)
		return true;
	const uint64_t bytes = frame_size_ + FrameDataBytes(frame);
	if (!context_frame && !budget_exempt_ &&
	    (budget_->frames == 0 || budget_->bytes < bytes)) {
		// Logged for the first refusal only, as each later stack of the dump would repeat it.
		if (!budget_->spent)
			BPLOG(ERROR) << "The dump's frame budget is spent; its "
			                "remaining stacks are truncated.";
		budget_->spent = true;
		return false;
	}
	// Frames let through regardless can cost more than is left, so the amounts stop at zero: with
	// 100 bytes left, a frame of 300 takes 100 and the unsigned count does not wrap.
	budget_->frames -= std::min<uint64_t>(budget_->frames, 1);
	budget_->bytes -= std::min(budget_->bytes, bytes);
	return true;
}

// Returns a new walker the caller must delete, or null without a context or for an unknown CPU.
// Each case also sets frame_size_ to the size of its own frame class, which Charge adds for every
// frame; a new case must do the same.
Stackwalker *
Stackwalker::StackwalkerForCPU(const SystemInfo *system_info,
    DumpContext *context, MemoryRegion *memory, const CodeModules *modules,
    const CodeModules *unloaded_modules, StackFrameSymbolizer *frame_symbolizer)
{
	if (!context) {
		BPLOG(ERROR) << "Can't choose a stackwalker implementation "
		                "without context";
		return nullptr;
	}
	Stackwalker *walker = nullptr;
	uint32_t cpu = context->GetContextCPU();
	switch (cpu) {
	case 0x00010000:
		walker =
		    new StackwalkerX86(system_info, context->GetContextX86(),
		        memory, modules, frame_symbolizer);
		walker->frame_size_ = sizeof(StackFrameX86);
		break;
	case 0x00040000:
	case 0x00080000:
		walker =
		    new StackwalkerMIPS(system_info, context->GetContextMIPS(),
		        memory, modules, frame_symbolizer);
		walker->frame_size_ = sizeof(StackFrameMIPS);
		break;
	case 0x00100000:
		walker = new StackwalkerAMD64(system_info,
		    context->GetContextAMD64(), memory, modules,
		    frame_symbolizer);
		walker->frame_size_ = sizeof(StackFrameAMD64);
		break;
	case 0x00400000:
		walker = new StackwalkerARM64(system_info,
		    context->GetContextARM64(), memory, modules,
		    frame_symbolizer);
		walker->frame_size_ = sizeof(StackFrameARM64);
		break;
	case 0x01000000:
		walker = new StackwalkerPPC64(system_info,
		    context->GetContextPPC64(), memory, modules,
		    frame_symbolizer);
		walker->frame_size_ = sizeof(StackFramePPC64);
		break;
	case 0x10000000:
		walker = new StackwalkerSPARC(system_info,
		    context->GetContextSPARC(), memory, modules,
		    frame_symbolizer);
		walker->frame_size_ = sizeof(StackFrameSPARC);
		break;
	case 0x20000000:
		walker =
		    new StackwalkerPPC(system_info, context->GetContextPPC(),
		        memory, modules, frame_symbolizer);
		walker->frame_size_ = sizeof(StackFramePPC);
		break;
	case 0x40000000: {
		// Only iOS code keeps r7 as a frame pointer the walker can follow.
		int fp_register =
		    system_info && system_info->os_short == "ios" ? 7 : -1;
		walker =
		    new StackwalkerARM(system_info, context->GetContextARM(),
		        fp_register, memory, modules, frame_symbolizer);
		walker->frame_size_ = sizeof(StackFrameARM);
		break;
	}
	default:
		BPLOG(ERROR) << "Unknown CPU type " << HexString(cpu)
		             << ", can't choose a stackwalker implementation";
		return nullptr;
	}
	// Not a constructor argument, so it is set here for every CPU alike before the walker is used.
	walker->unloaded_modules_ = unloaded_modules;
	return walker;
}

// Tells a walker that the caller it worked out cannot be real or leads nowhere, so that the walk
// ends and does not loop.
bool
Stackwalker::TerminateWalk(uint64_t caller_ip, uint64_t caller_sp,
    uint64_t callee_sp, bool first_unwind, uint64_t caller_bp,
    uint64_t callee_bp) const
{
	// The lowest page holds no code, and a zero return address often marks the outermost frame.
	if (caller_ip < 0x1000)
		return true;
	// The stack pointer must grow towards the caller. Only the first unwind may leave it equal,
	// since the innermost function may have put nothing on the stack: 0x7ff0 to 0x7ff0 goes on
	// there and ends the walk later.
	if (first_unwind ? caller_sp < callee_sp : caller_sp <= callee_sp)
		return true;
	if (first_unwind || caller_bp == 0 || callee_bp == 0)
		return false;
	// Unsigned on purpose: a caller's frame pointer below the callee's wraps to a huge difference.
	// 0x6ff0 - 0x7000 gives 0xfffffffffffffff0, so one test catches both a step back and a jump of
	// over 1 GiB.
	return caller_bp - callee_bp > 0x40000000;
}

bool
Stackwalker::CanGetCallerFrame(const CallStack *stack) const
{
	if (memory_ && stack)
		return true;
	BPLOG(ERROR) << "Can't get caller frame without memory or stack";
	return false;
}

// Gives a signal trampoline's frame its address and a name. A name found in the symbols is kept,
// and the given one is used only when there is none.
void
Stackwalker::NameSignalTrampoline(
    StackFrame *frame, uint64_t pc, const char *name) const
{
	// The details belong to the old address. They are cleared before the new lookup, because one
	// that fails would leave them standing.
	if (frame->instruction != pc) {
		frame->instruction = pc;
		frame->function_name.clear();
		frame->function_base = 0;
		frame->source_file_name.clear();
		frame->source_line = 0;
		frame->source_line_base = 0;
		frame->inlines.clear();
		frame_symbolizer_->FillSourceLineInfo(
		    modules_, unloaded_modules_, system_info_, frame);
	}
	if (frame->function_name.empty() && frame->module != nullptr)
		frame->function_name = name;
}

bool
Stackwalker::LinuxSignalFramesPossible() const
{
	// Only a dump that says it is from Linux holds them: without system
	// information nothing does.
	return system_info_ && (system_info_->os_short == "linux" ||
	                           system_info_->os_short == "android");
}

// Tells whether any frame so far was found by scanning, in which case the frames after it rest on
// a guess.
bool
Stackwalker::PastScannedFrame(const std::vector<StackFrame *> &frames)
{
	for (const StackFrame *f : frames)
		if (f->trust == StackFrame::FRAME_TRUST_SCAN ||
		    f->trust == StackFrame::FRAME_TRUST_CFI_SCAN)
			return true;
	return false;
}

// Looks an address up in the dump's executable ranges, which must be sorted by start. With no list
// at all the answer is kUnlisted, which callers treat as unknown; an empty list means
// kNotExecutable.
Stackwalker::Mapping
Stackwalker::MappingOf(uint64_t address) const
{
	const std::vector<std::pair<uint64_t, uint64_t>> *ranges =
	    executable_ranges_;
	if (!ranges && executable_source_)
		ranges = executable_source_->Get();
	if (!ranges)
		return Mapping::kUnlisted;
	// The largest second value puts a range that starts at address itself before the result, so
	// the one just before it is the only candidate. With 0x1000-0x2000 and 0x5000-0x6000, 0x1fff
	// is executable, while 0x2000 is not, as ends are exclusive.
	auto after = std::upper_bound(ranges->begin(), ranges->end(),
	    std::make_pair(address, std::numeric_limits<uint64_t>::max()));
	return after != ranges->begin() && address < std::prev(after)->second
	    ? Mapping::kExecutable
	    : Mapping::kNotExecutable;
}

namespace {

// The restorers a signal handler returns to, which a return address on the
// stack points at the first instruction of.
bool
IsSignalRestorer(const std::string &name)
{
	static const char *const names[] = {"__restore_rt", "__restore",
	    "__default_rt_sa_restorer", "__default_sa_restorer",
	    "__kernel_rt_sigreturn", "__kernel_sigreturn",
	    "__vdso_rt_sigreturn"};
	for (const char *n : names)
		if (name == n)
			return true;
	return false;
}

} // namespace

// Weighs a stack word as a return address by looking at the byte before it, which belongs to the
// call. If a function covers 0x1000 to 0x104f and ends in a call, the word is 0x1050, already the
// next function, while 0x104f still names the caller.
bool
Stackwalker::ReturnAddressSeemsValid(uint64_t address) const
{
	if (address == 0 || !modules_)
		return false;
	// The system enters the program at its entry address, and no call
	// returns there: the word is data (the start-up data at the stack's
	// top holds the address).
	if (program_entry_ != 0 && address == program_entry_)
		return false;
	// The return address and the call before it, in loaded modules: an
	// unloaded module's range holds none of the process's code.
	const CodeModule *module = modules_->GetModuleForAddress(address);
	const CodeModule *call_module =
	    modules_->GetModuleForAddress(address - 1);
	if (!module || !call_module)
		return false;
	const Mapping here = MappingOf(address),
	              before = MappingOf(address - 1);
	// Either byte outside the listed code rules the word out. An unlisted mapping passes, and the
	// symbols then decide.
	if (here == Mapping::kNotExecutable ||
	    before == Mapping::kNotExecutable)
		return false;
	StackFrame call;
	call.instruction = address - 1;
	call.module = call_module;
	StackFrameSymbolizer::SymbolizerResult result =
	    frame_symbolizer_->FillSourceLineInfo(
	        modules_, unloaded_modules_, system_info_, &call);
	if (!frame_symbolizer_->HasImplementation() ||
	    result == StackFrameSymbolizer::kError ||
	    result == StackFrameSymbolizer::kInterrupt) {
		// No symbols: only the mappings the dump lists say the word
		// is code; the module's range holds its data too.
		return here == Mapping::kExecutable &&
		    before == Mapping::kExecutable;
	}
	// Its module is left unset so that the lookup finds it by address; it is compared with the
	// call's module below.
	StackFrame at;
	at.instruction = address;
	frame_symbolizer_->FillSourceLineInfo(
	    modules_, unloaded_modules_, system_info_, &at);
	const bool starts_function = !at.function_name.empty() &&
	    at.function_base == address && at.module == call.module;
	// Accepted before the call is looked at, since a handler returns to a restorer that made no
	// call.
	if (starts_function && IsSignalRestorer(at.function_name))
		return true;
	// The module has symbols but none covers the byte before the word, so no known function made a
	// call there.
	if (call.function_name.empty())
		return false;
	// The usual case: the word lies inside a function, after its start.
	if (!starts_function)
		return true;
	// A function starts at address: the word is a return address only
	// when the function before ends with a call (one that never returns),
	// where its rules find the canonical frame address otherwise than at
	// its entry (a function has no frame at its entry nor at its return,
	// and makes a call in one).
	std::unique_ptr<CFIFrameInfo> at_call(
	    frame_symbolizer_->FindCFIFrameInfo(&call));
	StackFrame entry;
	entry.instruction = call.function_base;
	entry.module = call.module;
	std::unique_ptr<CFIFrameInfo> at_entry(
	    frame_symbolizer_->FindCFIFrameInfo(&entry));
	// With a rule of "sp 8 +" at the entry and "sp 32 +" at the last byte, a frame was still open
	// there, so the word passes. Equal rules mean the function had already given its frame up, as
	// before a plain return. Without both records the word is refused.
	return at_call && at_entry &&
	    at_call->cfa_rule() != at_entry->cfa_rule();
}

// Tells whether a named function begins exactly at address. Signal restorers do not count, because
// a real return address may point at their start.
bool
Stackwalker::StartsFunction(uint64_t address) const
{
	StackFrame at;
	at.instruction = address;
	frame_symbolizer_->FillSourceLineInfo(
	    modules_, unloaded_modules_, system_info_, &at);
	return !at.function_name.empty() && at.function_base == address &&
	    !IsSignalRestorer(at.function_name);
}

// Unlike ReturnAddressSeemsValid this looks up the address itself and not the byte before it, as
// no call need precede an instruction about to run.
bool
Stackwalker::InstructionAddressSeemsValid(uint64_t address) const
{
	const CodeModule *module =
	    modules_ ? modules_->GetModuleForAddress(address) : nullptr;
	if (!module)
		return false; // in no loaded module (an unloaded one's included)
	const Mapping mapping = MappingOf(address);
	if (mapping == Mapping::kNotExecutable)
		return false;
	StackFrame frame;
	frame.instruction = address;
	frame.module = module;
	StackFrameSymbolizer::SymbolizerResult result =
	    frame_symbolizer_->FillSourceLineInfo(
	        modules_, unloaded_modules_, system_info_, &frame);
	// An unlisted mapping is not enough without symbols, because the module's range covers its
	// data too.
	if (!frame_symbolizer_->HasImplementation() ||
	    result == StackFrameSymbolizer::kError ||
	    result == StackFrameSymbolizer::kInterrupt)
		return mapping == Mapping::kExecutable; // no symbols
	// With symbols loaded, an address that no function covers is refused even in an executable
	// mapping.
	return !frame.function_name.empty();
}

} // namespace dumpkit
