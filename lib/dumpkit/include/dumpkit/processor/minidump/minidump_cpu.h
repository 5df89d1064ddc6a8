// CPU context records of the eight CPU families, in host byte order once read
// (see minidump_format.h: decoded field by field, never overlaid on bytes).
// The file size of each record is its k*Size constant.
#pragma once

#include <cstdint>

namespace dumpkit {

// CPU family codes: bits 8-31 of every record's flags word.
constexpr uint32_t MD_CONTEXT_X86 = 0x00010000;
constexpr uint32_t MD_CONTEXT_MIPS = 0x00040000;
constexpr uint32_t MD_CONTEXT_MIPS64 = 0x00080000;
constexpr uint32_t MD_CONTEXT_AMD64 = 0x00100000;
constexpr uint32_t MD_CONTEXT_ARM64 = 0x00400000;
constexpr uint32_t MD_CONTEXT_PPC64 = 0x01000000;
constexpr uint32_t MD_CONTEXT_SPARC = 0x10000000;
constexpr uint32_t MD_CONTEXT_PPC = 0x20000000;
constexpr uint32_t MD_CONTEXT_ARM = 0x40000000;
constexpr uint32_t MD_CONTEXT_ARM64_OLD = 0x80000000;
// Masking a flags word with this leaves only the family code: 0x0010001f becomes 0x00100000, which
// is MD_CONTEXT_AMD64. MD_CONTEXT_ARM_OLD lies in the cleared low byte, so it can only be found in
// the unmasked word.
constexpr uint32_t MD_CONTEXT_CPU_MASK = 0xffffff00;
// Old arm dumps set this bit instead of a family code.
constexpr uint32_t MD_CONTEXT_ARM_OLD = 0x00000040;
// Alpha, SHX and IA64 have codes too; no context of theirs is read.
constexpr uint32_t MD_CONTEXT_ALPHA = 0x00020000;
// This value lies below bit 8, outside MD_CONTEXT_CPU_MASK, and it contains the MD_CONTEXT_ARM_OLD
// bit.
constexpr uint32_t MD_CONTEXT_SHX = 0x000000c0;
// Equal to MD_CONTEXT_MIPS64, so a flags word by itself cannot tell the two apart.
constexpr uint32_t MD_CONTEXT_IA64 = 0x00080000;

// Each size is the sum of the record's field widths in the file, here 4 + 24 + 112 + 16 + 24 + 24
// + 512 = 716.
constexpr uint32_t kMDRawContextX86Size = 716;
constexpr uint32_t kMDRawContextMIPSSize = 600;
constexpr uint32_t kMDRawContextAMD64Size = 1232;
constexpr uint32_t kMDRawContextARM64Size = 912;
// 8 + 264 + 4 + 520 = 796, while with 8-byte alignment the structure takes 800 bytes, padded after
// cpsr. Using sizeof as the file size would overrun the record by four bytes.
constexpr uint32_t kMDRawContextARM64OldSize = 796;
constexpr uint32_t kMDRawContextPPC64Size = 1160;
constexpr uint32_t kMDRawContextSPARCSize = 584;
constexpr uint32_t kMDRawContextPPCSize = 1004;
constexpr uint32_t kMDRawContextARMSize = 368;

// high comes first in memory. Where bytes are kept raw, as in the AMD64 save area, high therefore
// receives the first eight stored bytes, whichever half of the value they are.
struct uint128_struct {
	uint64_t high;
	uint64_t low;
};

// The flags word opens every context record here except MDRawContextAMD64, where six 8-byte home
// slots put it at byte 48. MDRawContextPPC64 and MDRawContextARM64_Old widen it to 64 bits.
struct MDRawContextBase {
	uint32_t context_flags;
};

struct MDFloatingSaveAreaX86 {
	uint32_t control_word;
	uint32_t status_word;
	uint32_t tag_word;
	uint32_t error_offset;
	uint32_t error_selector;
	uint32_t data_offset;
	uint32_t data_selector;
	// Eight x87 registers of ten bytes each.
	uint8_t register_area[80];
	uint32_t cr0_npx_state;
};

struct MDRawContextX86 {
	uint32_t context_flags;
	uint32_t dr0, dr1, dr2, dr3, dr6, dr7;
	MDFloatingSaveAreaX86 float_save;
	uint32_t gs, fs, es, ds;
	uint32_t edi, esi, ebx, edx, ecx, eax;
	uint32_t ebp, eip, cs, eflags, esp, ss;
	uint8_t extended_registers[512];
};

struct MDXmmSaveArea32AMD64 {
	uint16_t control_word;
	uint16_t status_word;
	uint8_t tag_word;
	uint8_t reserved1;
	uint16_t error_opcode;
	uint32_t error_offset;
	uint16_t error_selector;
	uint16_t reserved2;
	uint32_t data_offset;
	uint16_t data_selector;
	uint16_t reserved3;
	uint32_t mx_csr;
	uint32_t mx_csr_mask;
	uint128_struct float_registers[8];
	uint128_struct xmm_registers[16];
	uint8_t reserved4[96];
};

struct MDRawContextAMD64 {
	uint64_t p1_home, p2_home, p3_home, p4_home, p5_home, p6_home;
	uint32_t context_flags;
	uint32_t mx_csr;
	uint16_t cs, ds, es, fs, gs, ss;
	uint32_t eflags;
	uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
	uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
	uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
	uint64_t rip;
	// The 512-byte area stays as stored in the file; both views read it raw.
	union {
		MDXmmSaveArea32AMD64 flt_save;
		// Both views place the first XMM register at byte 160: 32 bytes of header, then eight
		// legacy registers of 16 bytes.
		struct {
			uint128_struct header[2];
			uint128_struct legacy[8];
			uint128_struct xmm0, xmm1, xmm2, xmm3, xmm4, xmm5, xmm6,
			    xmm7;
			uint128_struct xmm8, xmm9, xmm10, xmm11, xmm12, xmm13,
			    xmm14, xmm15;
		} sse_registers;
	};
	uint128_struct vector_register[26];
	uint64_t vector_control;
	uint64_t debug_control;
	uint64_t last_branch_to_rip;
	uint64_t last_branch_from_rip;
	uint64_t last_exception_to_rip;
	uint64_t last_exception_from_rip;
};
// A raw copy fits only while the structure has no padding: 32 + 128 + 256 + 96 = 512. A changed
// field width would shift every register after it.
static_assert(
    sizeof(MDXmmSaveArea32AMD64) == 512, "the save area is read as stored");

struct MDFloatingSaveAreaARM {
	uint64_t fpscr;
	uint64_t regs[32];
	uint32_t extra[8];
};

enum MDARMRegisterNumbers {
	// iOS keeps its frame pointer in r7 where other ARM systems commonly use r11, so a frame walk
	// has to pick the index by platform.
	MD_CONTEXT_ARM_REG_IOS_FP = 7,
	MD_CONTEXT_ARM_REG_FP = 11,
	MD_CONTEXT_ARM_REG_SP = 13,
	MD_CONTEXT_ARM_REG_LR = 14,
	MD_CONTEXT_ARM_REG_PC = 15,
};

struct MDRawContextARM {
	uint32_t context_flags;
	uint32_t iregs[16];
	uint32_t cpsr;
	MDFloatingSaveAreaARM float_save;
};

struct MDFloatingSaveAreaARM64 {
	uint128_struct regs[32];
	uint32_t fpcr;
	uint32_t fpsr;
};

enum MDARM64RegisterNumbers {
	MD_CONTEXT_ARM64_REG_FP = 29,
	MD_CONTEXT_ARM64_REG_LR = 30,
	MD_CONTEXT_ARM64_REG_SP = 31,
	MD_CONTEXT_ARM64_REG_PC = 32,
};

struct MDRawContextARM64 {
	uint32_t context_flags;
	uint32_t cpsr;
	// Indexed by MDARM64RegisterNumbers: x0 to x30, then the stack pointer at 31 and the program
	// counter at 32, hence 33 entries.
	uint64_t iregs[33];
	MDFloatingSaveAreaARM64 float_save;
	uint32_t bcr[8];
	uint64_t bvr[8];
	uint32_t wcr[2];
	uint64_t wvr[2];
};

// Not interchangeable with MDFloatingSaveAreaARM64: here the status and control words come before
// the registers and in the opposite order, though both areas take 520 bytes.
struct MDFloatingSaveAreaARM64_Old {
	uint32_t fpsr;
	uint32_t fpcr;
	uint128_struct regs[32];
};

struct MDRawContextARM64_Old {
	uint64_t context_flags;
	uint64_t iregs[33];
	uint32_t cpsr;
	MDFloatingSaveAreaARM64_Old float_save;
};

struct MDFloatingSaveAreaMIPS {
	uint64_t regs[32];
	uint32_t fpcsr;
	uint32_t fir;
};

enum MDMIPSRegisterNumbers {
	MD_CONTEXT_MIPS_REG_S0 = 16,
	// Counts on from 16, so S7 is 23.
	MD_CONTEXT_MIPS_REG_S1,
	MD_CONTEXT_MIPS_REG_S2,
	MD_CONTEXT_MIPS_REG_S3,
	MD_CONTEXT_MIPS_REG_S4,
	MD_CONTEXT_MIPS_REG_S5,
	MD_CONTEXT_MIPS_REG_S6,
	MD_CONTEXT_MIPS_REG_S7,
	MD_CONTEXT_MIPS_REG_GP = 28,
	MD_CONTEXT_MIPS_REG_SP = 29,
	MD_CONTEXT_MIPS_REG_FP = 30,
	MD_CONTEXT_MIPS_REG_RA = 31,
};

struct MDRawContextMIPS {
	uint32_t context_flags;
	// Keeps iregs on an 8-byte boundary; _pad1 does the same for epc. Both words are present in
	// the file and count towards the 600 bytes.
	uint32_t _pad0;
	uint64_t iregs[32];
	uint64_t mdhi, mdlo;
	uint32_t hi[3];
	uint32_t lo[3];
	uint32_t dsp_control;
	uint32_t _pad1;
	uint64_t epc, badvaddr;
	uint32_t status, cause;
	MDFloatingSaveAreaMIPS float_save;
};

struct MDFloatingSaveAreaPPC {
	uint64_t fpregs[32];
	uint32_t fpscr_pad;
	uint32_t fpscr;
};

struct MDVectorSaveAreaPPC {
	uint128_struct save_vr[32];
	uint128_struct save_vscr;
	uint32_t save_pad5[4];
	uint32_t save_vrvalid;
	uint32_t save_pad6[7];
};

constexpr int MD_CONTEXT_PPC_REG_SP = 1;
constexpr int MD_CONTEXT_PPC64_REG_SP = 1;
// An index into g_r, which runs through the eight global registers and then the out registers: the
// stack pointer %o6 is 8 + 6 = 14.
constexpr int MD_CONTEXT_SPARC_REG_SP = 14;

struct MDRawContextPPC {
	uint32_t context_flags;
	uint32_t srr0, srr1;
	uint32_t gpr[32];
	uint32_t cr, xer, lr, ctr, mq, vrsave;
	MDFloatingSaveAreaPPC float_save;
	MDVectorSaveAreaPPC vector_save;
};

// Besides the wider registers, this record has no mq, so its field sequence differs from
// MDRawContextPPC. The floating-point and vector areas are the same in both.
struct MDRawContextPPC64 {
	uint64_t context_flags;
	uint64_t srr0, srr1;
	uint64_t gpr[32];
	uint64_t cr, xer, lr, ctr, vrsave;
	MDFloatingSaveAreaPPC float_save;
	MDVectorSaveAreaPPC vector_save;
};

struct MDFloatingSaveAreaSPARC {
	uint64_t regs[32];
	uint64_t filler;
	uint64_t fsr;
};

struct MDRawContextSPARC {
	uint32_t context_flags;
	uint32_t flag_pad;
	uint64_t g_r[32];
	uint64_t ccr, pc, npc, y, asi, fprs;
	MDFloatingSaveAreaSPARC float_save;
};

} // namespace dumpkit
