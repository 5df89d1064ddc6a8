// The base of every stack walker: walks one thread caller by caller under
// the frame limits, symbolizes each frame and collects the modules whose
// symbols are missing or corrupt; and the rules all CPU walkers share
// (termination, code-address test, stack scan).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "dumpkit/processor/minidump/code_modules.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "processor/minidump/memory_region.h"
#include "processor/walk/stack_frame_symbolizer.h"

namespace dumpkit {

class CodeModule;
class MinidumpLinuxMapsList;
class DumpContext;
struct SystemInfo;

// What the walks of one dump may still make: a dump can hold thousands of
// threads whose stacks each run to the per-thread frame limit, so frames and
// their bytes are also bounded per dump. Each thread keeps its context frame;
// callers are cut once either budget is spent, and the walks that follow find
// no callers. That is a truncated walk, not an error. The requesting
// thread's walk, which the crash is about, is charged but never cut by it:
// the per-thread limit bounds it alone.
struct WalkBudget {
	uint64_t frames;
	uint64_t bytes;
	bool spent = false;
};

class Stackwalker {
public:
	virtual ~Stackwalker() = default;
	Stackwalker(const Stackwalker &) = delete;
	Stackwalker &operator=(const Stackwalker &) = delete;

	// True when the walk ended normally, false when symbol supply was
	// interrupted. The three arguments are required.
	bool Walk(CallStack *stack,
	    std::vector<const CodeModule *> *modules_without_symbols,
	    std::vector<const CodeModule *> *modules_with_corrupt_symbols);

	// A new walker for the context's CPU family, or null.
	static Stackwalker *StackwalkerForCPU(const SystemInfo *system_info,
	    DumpContext *context, MemoryRegion *memory,
	    const CodeModules *modules, const CodeModules *unloaded_modules,
	    StackFrameSymbolizer *frame_symbolizer);

	static void
	set_max_frames(uint32_t max_frames)
	{
		max_frames_.store(max_frames, std::memory_order_relaxed);
		max_frames_set_.store(true, std::memory_order_relaxed);
	}
	static uint32_t
	max_frames()
	{
		return max_frames_.load(std::memory_order_relaxed);
	}
	static void
	set_max_frames_scanned(uint32_t max_frames_scanned)
	{
		max_frames_scanned_.store(
		    max_frames_scanned, std::memory_order_relaxed);
	}

	// The per-dump budget a processor starts each dump with. The defaults keep
	// the walks of any dump to a few hundred milliseconds and a few tens of
	// MiB of frames.
	static constexpr uint64_t kDefaultMaxDumpFrames = 65536;
	static constexpr uint64_t kDefaultMaxDumpFrameBytes = 32 << 20;
	static void
	set_max_dump_frames(uint64_t frames)
	{
		max_dump_frames_.store(frames, std::memory_order_relaxed);
	}
	static void
	set_max_dump_frame_bytes(uint64_t bytes)
	{
		max_dump_frame_bytes_.store(bytes, std::memory_order_relaxed);
	}
	static WalkBudget
	NewDumpBudget()
	{
		return {max_dump_frames_.load(std::memory_order_relaxed),
		    max_dump_frame_bytes_.load(std::memory_order_relaxed)};
	}
	// Walks draw on budget (which must outlive them); without one only the
	// per-thread limits apply. An exempt walk is charged but never cut.
	void
	set_budget(WalkBudget *budget, bool exempt = false)
	{
		budget_ = budget;
		budget_exempt_ = exempt;
	}

	// Stack words searched for a return address by a scan.
	static constexpr int kRASearchWords = 40;
	// A walk of a stack overflow (the fault within this distance of the
	// stack pointer) scans up to kOverflowScanBytes of stack for each
	// return address, so that a scan crosses the large frames a recursion
	// (or the library it calls, formatting, say) may leave; the thread's
	// stack memory in the dump bounds it too.
	static constexpr uint64_t kOverflowFaultDistance = 64 * 1024;
	static constexpr uint64_t kOverflowScanBytes = 64 * 1024;
	void
	set_overflow_scan(bool on)
	{
		overflow_scan_ = on;
	}
	// The process's executable mappings, [start, end) sorted by start,
	// from the dump's Linux maps stream or its memory information (which
	// must outlive the walks); null when the dump has none, and then only
	// a module's symbols say which of its addresses are code.
	void
	set_executable_ranges(
	    const std::vector<std::pair<uint64_t, uint64_t>> *ranges)
	{
		executable_ranges_ = ranges;
	}
	// Where the executable ranges come from when they are read only once
	// a walk first asks (a scan checks a word): a dump's maps stream, which
	// a walk that never scans never reads. Get gives them or null (the dump
	// lists no mapping), the same every time; it must outlive the walks.
	class ExecutableRangesSource {
	public:
		virtual ~ExecutableRangesSource() = default;
		virtual const std::vector<std::pair<uint64_t, uint64_t>> *
		Get() = 0;
	};
	void
	set_executable_ranges_source(ExecutableRangesSource *source)
	{
		executable_source_ = source;
	}
	// The program's entry address (0: not known), where the system starts
	// the program: no call returns there, and nothing called the function
	// that starts there, whose frame is the outermost.
	void
	set_program_entry(uint64_t address)
	{
		program_entry_ = address;
	}

protected:
	Stackwalker(const SystemInfo *system_info, MemoryRegion *memory,
	    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer);

	// True when the proposed caller frame must end the walk.
	bool TerminateWalk(uint64_t caller_ip, uint64_t caller_sp,
	    uint64_t callee_sp, bool first_unwind, uint64_t caller_bp = 0,
	    uint64_t callee_bp = 0) const;
	// The frame of a signal return trampoline, found returned to at `pc`:
	// its instruction is `pc` itself (the restorer starts there; the
	// byte before it belongs to another function), looked up again, and
	// named `name` (what the C library or the kernel's vDSO calls the
	// restorer) when no symbol names it, so the frame reads the same
	// whether or not the restorer's module had symbols.
	void NameSignalTrampoline(StackFrame *frame, uint64_t pc,
	    const char *name = "__restore_rt") const;
	// True only when the dump says it is from Linux (or Android): other
	// systems' stacks hold no Linux signal frames, and a dump that does not
	// say its system gives no ground to look for them.
	bool LinuxSignalFramesPossible() const;
	// True when a frame of `frames` came from a scan: the rules of the
	// frames from then on are those of a guess, and a caller they give
	// counts only where a scan would take its return address.
	static bool PastScannedFrame(const std::vector<StackFrame *> &frames);
	// True when flags are what the kernel saves in a signal frame's
	// uc_stack.ss_flags: 0, SS_ONSTACK (1) or SS_DISABLE (2).
	static bool
	IsSignalStackFlags(uint32_t flags)
	{
		return flags <= 2;
	}
	// True when sig is a signal number Linux delivers (1 to 64).
	static bool
	IsLinuxSignal(uint64_t sig)
	{
		return sig >= 1 && sig <= 64;
	}
	// True when address can be the address of code (loads symbols as a
	// side effect): it lies in a loaded module (an unloaded one's range
	// holds no code of the process any more), in an executable mapping
	// when the dump lists them, and in a function of the module's
	// symbols; in a module without symbols only an executable mapping
	// the dump lists says that the address is code, not the module's
	// range, which holds its data too.
	bool InstructionAddressSeemsValid(uint64_t address) const;
	// True when address can be a return address: it is not the program's
	// entry address, it and the instruction before it lie in a loaded
	// module and in an executable mapping when
	// the dump lists them; in a module with symbols that instruction lies
	// in a function of the symbols, in one without them both lie in an
	// executable mapping the dump lists (nothing else says the word is
	// code); and no function starts at address (a pointer to a function
	// is not a return address), unless the function before ends with a
	// call, as its call-frame rules there show (a call that never
	// returns, as the last instruction of its function), or it is the
	// signal restorer a handler returns to.
	bool ReturnAddressSeemsValid(uint64_t address) const;
	// True when a function that symbols name starts at address (a signal
	// restorer aside).
	bool StartsFunction(uint64_t address) const;
	// What the dump's mappings say of an address.
	enum class Mapping { kUnlisted, kExecutable, kNotExecutable };
	Mapping MappingOf(uint64_t address) const;
	// True only when the dump lists its mappings and address lies in an
	// executable one.
	bool
	InExecutableMapping(uint64_t address) const
	{
		return MappingOf(address) == Mapping::kExecutable;
	}

	// Stack words a scan from a frame without a function searches: the
	// frames of a library without symbols (the unwinder's, which hold its
	// contexts, in a throw that ends in std::terminate) may be larger than
	// kRASearchWords, and the scan has to carry on past them to the
	// program's frames.
	static constexpr int kUnnamedScanWords = 512;

	// Searches searchwords + 1 stack words from location_start for a word that
	// seems to be a return address. Locations never wrap.
	template <typename InstructionType>
	bool
	ScanForReturnAddress(InstructionType location_start,
	    InstructionType *location_found, InstructionType *ip_found,
	    bool is_context_frame, bool from_unnamed = false) const
	{
		int searchwords = from_unnamed ? kUnnamedScanWords : kRASearchWords;
		if (is_context_frame) {
			searchwords = std::max(searchwords, kRASearchWords * 4);
			// A stack overflow leaves the stack pointer below the
			// thread's stack memory: the scan starts where that
			// memory does, when it lies just above.
			constexpr uint64_t kGuardGap = 64 * 1024;
			if (memory_ && location_start < memory_->GetBase() &&
			    memory_->GetBase() - location_start <= kGuardGap)
				location_start =
				    InstructionType(memory_->GetBase());
		}
		if (overflow_scan_)
			searchwords = std::max<int>(searchwords,
			    int(kOverflowScanBytes / sizeof(InstructionType)));
		return ScanForReturnAddress(
		    location_start, location_found, ip_found, searchwords);
	}

	template <typename InstructionType>
	bool
	ScanForReturnAddress(InstructionType location_start,
	    InstructionType *location_found, InstructionType *ip_found,
	    int searchwords) const
	{
		constexpr uint64_t kWord = sizeof(InstructionType);
		constexpr uint64_t kMax =
		    std::numeric_limits<InstructionType>::max();
		if (searchwords < 0)
			return false;
		if constexpr (sizeof(InstructionType) == 8) {
			if (uint64_t(searchwords) * kWord >
			    kMax - location_start)
				return false;
		}
		for (uint64_t i = 0; i <= uint64_t(searchwords); ++i) {
			uint64_t location =
			    uint64_t(location_start) + i * kWord;
			if (location > kMax - (kWord - 1))
				return false; // past the top of the address space
			InstructionType ip;
			if (!memory_ ||
			    !memory_->GetMemoryAtAddress(location, &ip))
				return false;
			if (ReturnAddressSeemsValid(ip)) {
				*ip_found = ip;
				*location_found = InstructionType(location);
				return true;
			}
		}
		return false;
	}

	// The frame of the thread's own context: a copy of *context holding the
	// given validity, at the instruction pc_of reads from the copy. Null, with
	// missing_message logged, when there is no context.
	template <typename Frame, typename PCOf>
	static Frame *
	NewContextFrame(const decltype(Frame::context) *context,
	    decltype(Frame::context_validity) validity, PCOf pc_of,
	    const char *missing_message)
	{
		if (!context) {
			BPLOG(ERROR) << missing_message;
			return nullptr;
		}
		auto *frame = new Frame;
		frame->context = *context;
		frame->context_validity = validity;
		frame->trust = StackFrame::FRAME_TRUST_CONTEXT;
		frame->instruction = pc_of(frame->context);
		return frame;
	}

	// False, with the reason logged, when there is no memory to read a caller
	// from or no stack to take the callee from.
	bool CanGetCallerFrame(const CallStack *stack) const;

	// The caller a scan from the last frame's stack pointer finds: the last
	// frame's context with pc the found word and sp the word above it; only
	// those two are valid.
	template <typename Frame, typename Word>
	Frame *
	GetCallerByScanFromSP(const std::vector<StackFrame *> &frames,
	    int sp_register, int pc_register) const
	{
		const auto *last = static_cast<const Frame *>(frames.back());
		Word location, pc;
		if (!ScanForReturnAddress(
		        Word(last->context.iregs[sp_register]), &location, &pc,
		        frames.size() == 1))
			return nullptr;
		auto *frame = new Frame;
		frame->context = last->context;
		frame->context.iregs[pc_register] = pc;
		frame->context.iregs[sp_register] =
		    Word(location + sizeof(Word));
		frame->context_validity =
		    Frame::CONTEXT_VALID_SP | Frame::CONTEXT_VALID_PC;
		frame->trust = StackFrame::FRAME_TRUST_SCAN;
		return frame;
	}

	const SystemInfo *system_info_;
	MemoryRegion *memory_;
	const CodeModules *modules_;
	const CodeModules *unloaded_modules_ = nullptr;
	StackFrameSymbolizer *frame_symbolizer_;

private:
	virtual StackFrame *GetContextFrame() = 0;
	virtual StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) = 0;

	static std::atomic<uint32_t> max_frames_;
	static std::atomic<bool> max_frames_set_;
	static std::atomic<uint32_t> max_frames_scanned_;
	static std::atomic<uint64_t> max_dump_frames_;
	static std::atomic<uint64_t> max_dump_frame_bytes_;

	// Charges the frame to the budget; false, with nothing charged, when the
	// budget cannot pay for it. A context frame is always paid for.
	bool Charge(const StackFrame &frame, bool context_frame);

	bool overflow_scan_ = false;
	ExecutableRangesSource *executable_source_ = nullptr;
	uint64_t program_entry_ = 0;
	const std::vector<std::pair<uint64_t, uint64_t>> *executable_ranges_ =
	    nullptr;
	WalkBudget *budget_ = nullptr;
	bool budget_exempt_ = false;
	size_t frame_size_ = sizeof(StackFrame); // of the CPU's frame class
};

} // namespace dumpkit
