// The per-CPU frames of the stack walkers: a copy of the frame's CPU context
// and the set of its registers that are known for this frame.
#pragma once

#include <cstdint>
#include <memory>

#include "dumpkit/processor/minidump/minidump_cpu.h"
#include "dumpkit/processor/symbols/stack_frame.h"

namespace dumpkit {

// The frame info types stay incomplete in this header: a unique_ptr member accepts that, but
// deleting through it does not, which is why StackFrameX86 only declares its destructor.
class CFIFrameInfo;
struct WindowsFrameInfo;

struct StackFrameX86 : public StackFrame {
	enum ContextValidity {
		CONTEXT_VALID_NONE = 0,
		CONTEXT_VALID_EIP = 1 << 0,
		CONTEXT_VALID_ESP = 1 << 1,
		CONTEXT_VALID_EBP = 1 << 2,
		CONTEXT_VALID_EAX = 1 << 3,
		CONTEXT_VALID_EBX = 1 << 4,
		CONTEXT_VALID_ECX = 1 << 5,
		CONTEXT_VALID_EDX = 1 << 6,
		CONTEXT_VALID_ESI = 1 << 7,
		CONTEXT_VALID_EDI = 1 << 8,
		// All bits set, so a test of any single flag passes. It differs from the nine flags ORed
		// together (0x1ff), so test bits rather than compare for equality.
		CONTEXT_VALID_ALL = -1,
	};

	// Answers from the context where the base answers instruction, so moving instruction, say back
	// into the call, leaves this value alone. Validity is not checked: without CONTEXT_VALID_EIP
	// the result may be just the initial zero.
	uint64_t
	ReturnAddress() const override
	{
		return context.eip;
	}

	// Defined where the frame-info types are complete.
	~StackFrameX86() override;

	MDRawContextX86 context{};
	// An int rather than the enum, so flags can be ORed in without a cast. A register whose bit is
	// clear is unknown, even though context{} makes it read as zero.
	int context_validity = CONTEXT_VALID_NONE;
	// Found for this frame's instruction when its caller was sought; the next
	// step reads windows_frame_info again for the callee parameter size.
	std::unique_ptr<WindowsFrameInfo> windows_frame_info;
	std::unique_ptr<CFIFrameInfo> cfi_frame_info;
};

struct StackFrameAMD64 : public StackFrame {
	enum ContextValidity {
		CONTEXT_VALID_NONE = 0,
		CONTEXT_VALID_RAX = 1 << 0,
		// The bits follow the DWARF register numbers of x86-64, where rdx is 1 and rcx is 2, not
		// the instruction encoding order.
		CONTEXT_VALID_RDX = 1 << 1,
		CONTEXT_VALID_RCX = 1 << 2,
		CONTEXT_VALID_RBX = 1 << 3,
		CONTEXT_VALID_RSI = 1 << 4,
		CONTEXT_VALID_RDI = 1 << 5,
		CONTEXT_VALID_RBP = 1 << 6,
		CONTEXT_VALID_RSP = 1 << 7,
		CONTEXT_VALID_R8 = 1 << 8,
		CONTEXT_VALID_R9 = 1 << 9,
		CONTEXT_VALID_R10 = 1 << 10,
		CONTEXT_VALID_R11 = 1 << 11,
		CONTEXT_VALID_R12 = 1 << 12,
		CONTEXT_VALID_R13 = 1 << 13,
		CONTEXT_VALID_R14 = 1 << 14,
		CONTEXT_VALID_R15 = 1 << 15,
		CONTEXT_VALID_RIP = 1 << 16,
		CONTEXT_VALID_ALL = -1,
	};

	uint64_t
	ReturnAddress() const override
	{
		return context.rip;
	}

	MDRawContextAMD64 context{};
	int context_validity = CONTEXT_VALID_NONE;
};

// From here down no frame overrides ReturnAddress, so the base's answer, instruction, stands, and
// a change to instruction changes it too.
struct StackFrameARM : public StackFrame {
	enum ContextValidity {
		CONTEXT_VALID_NONE = 0,
		CONTEXT_VALID_R0 = 1 << 0,
		CONTEXT_VALID_R1 = 1 << 1,
		CONTEXT_VALID_R2 = 1 << 2,
		CONTEXT_VALID_R3 = 1 << 3,
		CONTEXT_VALID_R4 = 1 << 4,
		CONTEXT_VALID_R5 = 1 << 5,
		CONTEXT_VALID_R6 = 1 << 6,
		CONTEXT_VALID_R7 = 1 << 7,
		CONTEXT_VALID_R8 = 1 << 8,
		CONTEXT_VALID_R9 = 1 << 9,
		CONTEXT_VALID_R10 = 1 << 10,
		CONTEXT_VALID_R11 = 1 << 11,
		CONTEXT_VALID_R12 = 1 << 12,
		CONTEXT_VALID_R13 = 1 << 13,
		CONTEXT_VALID_R14 = 1 << 14,
		CONTEXT_VALID_R15 = 1 << 15,
		CONTEXT_VALID_ALL = -1,
		// Second names for the same bits: marking r13 known marks sp known.
		CONTEXT_VALID_FP = CONTEXT_VALID_R11,
		CONTEXT_VALID_SP = CONTEXT_VALID_R13,
		CONTEXT_VALID_LR = CONTEXT_VALID_R14,
		CONTEXT_VALID_PC = CONTEXT_VALID_R15,
	};
	static int
	RegisterValidFlag(int n)
	{
		// Bit n stands for register n, so 13 gives 0x2000, CONTEXT_VALID_SP. The caller keeps n
		// within 0 to 15.
		return 1 << n;
	}

	MDRawContextARM context{};
	int context_validity = CONTEXT_VALID_NONE;
};

struct StackFrameARM64 : public StackFrame {
	static constexpr uint64_t CONTEXT_VALID_NONE = 0;
	static constexpr uint64_t CONTEXT_VALID_X0 = 1ULL << 0;
	static constexpr uint64_t CONTEXT_VALID_X19 = 1ULL << 19;
	static constexpr uint64_t CONTEXT_VALID_X29 = 1ULL << 29;
	static constexpr uint64_t CONTEXT_VALID_X30 = 1ULL << 30;
	static constexpr uint64_t CONTEXT_VALID_X31 = 1ULL << 31;
	// Slot 32 follows sp at 31 and stands for pc. This bit does not fit a 32-bit int, hence the
	// 64-bit constants and mask in this struct.
	static constexpr uint64_t CONTEXT_VALID_X32 = 1ULL << 32;
	static constexpr uint64_t CONTEXT_VALID_FP = CONTEXT_VALID_X29;
	static constexpr uint64_t CONTEXT_VALID_LR = CONTEXT_VALID_X30;
	static constexpr uint64_t CONTEXT_VALID_SP = CONTEXT_VALID_X31;
	static constexpr uint64_t CONTEXT_VALID_PC = CONTEXT_VALID_X32;
	static constexpr uint64_t CONTEXT_VALID_ALL = ~0ULL;
	static uint64_t
	RegisterValidFlag(int n)
	{
		// Also serves registers without a constant of their own, such as x20. The ULL matters:
		// shifting a plain int by 32 is undefined.
		return 1ULL << n;
	}

	MDRawContextARM64 context{};
	uint64_t context_validity = CONTEXT_VALID_NONE;
};

struct StackFrameMIPS : public StackFrame {
	enum ContextValidity {
		CONTEXT_VALID_NONE = 0,
		CONTEXT_VALID_S0 = 1 << 0,
		CONTEXT_VALID_S1 = 1 << 1,
		CONTEXT_VALID_S2 = 1 << 2,
		CONTEXT_VALID_S3 = 1 << 3,
		CONTEXT_VALID_S4 = 1 << 4,
		CONTEXT_VALID_S5 = 1 << 5,
		CONTEXT_VALID_S6 = 1 << 6,
		CONTEXT_VALID_S7 = 1 << 7,
		CONTEXT_VALID_GP = 1 << 8,
		CONTEXT_VALID_SP = 1 << 9,
		CONTEXT_VALID_FP = 1 << 10,
		CONTEXT_VALID_RA = 1 << 11,
		CONTEXT_VALID_PC = 1 << 12,
		CONTEXT_VALID_ALL = -1,
	};
	// Only s0..s7 and gp, sp, fp, ra have validity bits.
	static int
	RegisterValidFlag(int n)
	{
		// Registers 16 to 23 are s0 to s7: 18 gives 1 << 2, CONTEXT_VALID_S2.
		if (n >= 16 && n <= 23)
			return 1 << (n - 16);
		// Registers 28 to 31 continue at bit 8: 29 gives 1 << 9, CONTEXT_VALID_SP.
		if (n >= 28 && n <= 31)
			return 1 << (n - 20);
		// Zero marks nothing when ORed in and tests as unknown. pc has no register number here, so
		// its flag is set by name.
		return 0;
	}

	MDRawContextMIPS context{};
	int context_validity = CONTEXT_VALID_NONE;
};

struct StackFramePPC : public StackFrame {
	enum ContextValidity {
		CONTEXT_VALID_NONE = 0,
		// srr0 holds the instruction address and gpr1 is the stack pointer by convention.
		CONTEXT_VALID_SRR0 = 1,
		CONTEXT_VALID_GPR1 = 2,
		CONTEXT_VALID_ALL = -1,
	};
	MDRawContextPPC context{};
	int context_validity = CONTEXT_VALID_NONE;
};

struct StackFramePPC64 : public StackFrame {
	enum ContextValidity {
		CONTEXT_VALID_NONE = 0,
		CONTEXT_VALID_SRR0 = 1,
		CONTEXT_VALID_GPR1 = 2,
		CONTEXT_VALID_ALL = -1,
	};
	MDRawContextPPC64 context{};
	int context_validity = CONTEXT_VALID_NONE;
};

struct StackFrameSPARC : public StackFrame {
	enum ContextValidity {
		CONTEXT_VALID_NONE = 0,
		CONTEXT_VALID_PC = 1,
		CONTEXT_VALID_SP = 2,
		CONTEXT_VALID_FP = 4,
		CONTEXT_VALID_ALL = -1,
	};
	MDRawContextSPARC context{};
	int context_validity = CONTEXT_VALID_NONE;
};

// Frames take recycled blocks, which have the default alignment of new.
template <typename... Frames>
constexpr bool kFramesFitRecycledBlocks =
    ((alignof(Frames) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) && ...);
// A context member with stricter alignment stops the build here instead of landing misaligned in a
// block. A new frame struct has to be added to this list to be checked.
static_assert(kFramesFitRecycledBlocks<StackFrameX86, StackFrameAMD64,
    StackFrameARM, StackFrameARM64, StackFrameMIPS, StackFramePPC,
    StackFramePPC64, StackFrameSPARC>);

} // namespace dumpkit
