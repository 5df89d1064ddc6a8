// Walks amd64 stacks by call-frame rules, the rbp chain and stack scanning.
#pragma once

#include <unordered_set>
#include <utility>
#include <vector>

#include "dumpkit/processor/walk/stack_frame_cpu.h"
#include "processor/walk/cfi_frame_rules.h"
#include "processor/walk/stackwalker.h"

namespace dumpkit {

class StackwalkerAMD64 : public Stackwalker {
public:
	StackwalkerAMD64(const SystemInfo *system_info,
	    const MDRawContextAMD64 *context, MemoryRegion *memory,
	    const CodeModules *modules, StackFrameSymbolizer *frame_symbolizer);

private:
	using CFIWalker = SimpleCFIWalker<uint64_t, MDRawContextAMD64>;

	StackFrame *GetContextFrame() override;
	StackFrame *GetCallerFrame(
	    const CallStack *stack, bool stack_scan_allowed) override;

	StackFrameAMD64 *GetCallerByCFIFrameInfo(
	    const std::vector<StackFrame *> &frames,
	    const CFIFrameInfo *cfi_frame_info);
	StackFrameAMD64 *GetCallerByFramePointerRecovery(
	    const std::vector<StackFrame *> &frames);
	StackFrameAMD64 *GetCallerBySignalFrame(
	    const std::vector<StackFrame *> &frames);
	// The rbp of the frame a scan found returning to `return_address`
	// from `slot` (its callee's rbp register `callee_rbp` when known),
	// when that frame's rules need it or, without rules, a checked chain
	// of frame records starts at it; false when unknown, with
	// *reckons_from_rbp set when the frame's rules need an rbp none of
	// the candidates gave.
	bool SavedFramePointerOfScannedFrame(uint64_t return_address,
	    uint64_t slot, const uint64_t *callee_rbp, uint64_t *rbp,
	    bool *reckons_from_rbp);
	// The caller a scan finds past the last frame; with `far`, the scan
	// searches as far as from a frame no symbols name (the last frame's
	// own rules gave no caller that checks out).
	StackFrameAMD64 *GetCallerByStackScan(
	    const std::vector<StackFrame *> &frames, bool far);
	// For a word at `slot` that a scan takes for a return address at a
	// function's first instruction (past a call that ends the function
	// before): whether the rules of that function, from `slot`, give a
	// caller that returns where a call returns, higher on the stack. Rules
	// that reckon from rbp, which a scan does not know, are not checked.
	bool RulesHoldFrom(uint64_t return_address, uint64_t slot);
	// Whether `record` starts a chain of frame records (a saved rbp with a
	// return address above it) that holds over several links, for the
	// frame whose return address `return_address` a scan found at `slot`;
	// the records of such a chain are remembered.
	bool CheckedFramePointerChain(
	    uint64_t record, uint64_t slot, uint64_t return_address);
	// What a walk by call-frame rules alone reaches from a word.
	struct RulesWalk {
		std::vector<std::pair<uint64_t, uint64_t>> frames; // rsp, rip
		std::vector<uint64_t>
		    slots; // the words read as return addresses
	};
	bool ScannedFrameRbp(const StackFrameAMD64 *last,
	    uint64_t return_address, uint64_t slot, uint64_t *rbp);
	bool WalkByRules(const StackFrameAMD64 *last, uint64_t return_address,
	    uint64_t slot, RulesWalk *walk);
	// Of the words a scan could take above `last`, the live call's
	// (stackwalker_amd64.cc says which).
	void PreferLiveCall(const StackFrameAMD64 *last, uint64_t *slot,
	    uint64_t *return_address);
	// A word a scan would take for a return address.
	bool SeemsReturnAddress(uint64_t word) const;
	// The rules of the last frame's function where none cover its
	// instruction but the function's own end just before it
	// (stackwalker_amd64.cc says when); null otherwise.
	CFIFrameInfo *RulesBeforeUncoveredInstruction(
	    const StackFrameAMD64 *last);
	// Whether a thread's control block lies on the stack from `from` up
	// to `to` (both included): the thread's stack ends below it.
	bool ThreadControlBlockWithin(uint64_t from, uint64_t to) const;

	static const CFIWalker::RegisterSet cfi_register_map_[];

	const MDRawContextAMD64 *context_;
	// Frame records of the chains CheckedFramePointerChain accepted: past
	// a scanned frame, frame pointers are followed along those only.
	std::unordered_set<uint64_t> checked_records_;
	uint64_t chain_words_read_ = 0;
	const CFIWalker cfi_walker_;
};

} // namespace dumpkit
