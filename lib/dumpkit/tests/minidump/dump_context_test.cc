/*
 * Puts synthetic CPU contexts into small in-memory dumps and checks what the dump reader gives
 * back. Each parameterised test fills a synth context, hands it to ReadBack with an architecture
 * number, and compares the returned DumpContext with the values it put in, once per byte order.
 * Refusals come back as null, so the tests also look in the captured log for the reason. The
 * fixture owns the current dump, and a new ReadBack replaces it, so pointers from the previous
 * call must not be used afterwards.
 */
#include "dumpkit/processor/minidump/dump_context.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dump_fixture.h"
#include "dumpkit/processor/minidump/minidump_thread.h"
#include "log_capture.h"
#include "minidump_builder.h"

namespace dumpkit {
namespace {

using dumpkit_test::LoadedDump;
using dumpkit_test::LogCapture;

class ContextOrders : public dumpkit_test::BothOrders {
protected:
	// Reads back the context of the only thread of a dump with that system
	// information (architecture 0xffff: none written).
	const DumpContext *
	ReadBack(const synth::Context &context, uint16_t architecture,
	    synth::ContextOpts opts = {})
	{
		synth::Dump builder(endian());
		if (architecture != 0xffff)
			builder.SystemInfo(architecture, 0x8201);
		builder.Thread(1, context, nullptr, 0, opts);
		loaded_ = std::make_unique<LoadedDump>(builder.Bytes());
		// Null can mean an unreadable dump, a missing thread list or a refused context. A test
		// that expects null should therefore also check the logged message.
		if (!loaded_->dump.Read())
			return nullptr;
		MinidumpThreadList *threads = loaded_->dump.GetThreadList();
		if (!threads || threads->thread_count() != 1)
			return nullptr;
		return threads->GetThreadAtIndex(0)->GetContext();
	}
	// Outlives ReadBack because the returned context is reached through this dump's thread list.
	std::unique_ptr<LoadedDump> loaded_;
};
BOTH_BYTE_ORDERS(ContextOrders);

TEST_P(ContextOrders, X86)
{
	synth::X86Ctx c;
	c.eip = 0x8048123;
	c.esp = 0xbfff0010;
	c.ebp = 0xbfff0040;
	c.eax = 1, c.ebx = 2, c.ecx = 3, c.edx = 4, c.esi = 5, c.edi = 6,
	c.eflags = 0x246, c.gs = 0x33;
	const DumpContext *context = ReadBack(c, 0);
	ASSERT_TRUE(context);
	EXPECT_EQ(context->GetContextCPU(), MD_CONTEXT_X86);
	EXPECT_EQ(context->GetContextFlags(), 0x0001003fu);
	const MDRawContextX86 *x86 = context->GetContextX86();
	ASSERT_TRUE(x86);
	EXPECT_EQ(x86->eip, 0x8048123u);
	EXPECT_EQ(x86->esp, 0xbfff0010u);
	EXPECT_EQ(x86->ebp, 0xbfff0040u);
	// The weights give each register its own decimal digit: 1 + 20 + 300 + 4000 = 4321. Two
	// registers swapped by the reader would change the sum.
	EXPECT_EQ(
	    x86->eax + 10 * x86->ebx + 100 * x86->ecx + 1000 * x86->edx, 4321u);
	EXPECT_EQ(x86->esi, 5u);
	EXPECT_EQ(x86->edi, 6u);
	EXPECT_EQ(x86->eflags, 0x246u);
	EXPECT_EQ(x86->gs, 0x33u);
	uint64_t ip, sp;
	EXPECT_TRUE(context->GetInstructionPointer(&ip));
	EXPECT_TRUE(context->GetStackPointer(&sp));
	EXPECT_EQ(ip, 0x8048123u);
	EXPECT_EQ(sp, 0xbfff0010u);
	LogCapture log;
	// Asking for another CPU's registers gives null and an error; the x86 record is not
	// reinterpreted.
	EXPECT_EQ(context->GetContextAMD64(), nullptr);
	EXPECT_TRUE(log.ErrorHas("DumpContext cannot get amd64 context"));
}

TEST_P(ContextOrders, AMD64)
{
	synth::AMD64Ctx c;
	// Register i repeats the hex digit i + 1, so a shifted index shows: regs[4] is rsp with all
	// fives, regs[5] is rbp with all sixes. For i = 15 the product wraps to 0x1111111111111110,
	// and the r15 check below wraps the same way.
	for (size_t i = 0; i < c.regs.size(); i++)
		c.regs[i] = 0x1111111111111111ull * (i + 1);
	c.rip = 0x7f0012345678ull;
	c.gs = 0x2b;
	c.cs = 0x33;
	// The first element is the high half, the second the low half. All sixteen bytes differ, so
	// swapped halves and a wrong byte order both show.
	c.vector0 = {0x0102030405060708ull, 0x1112131415161718ull};
	c.flt_save_bytes =
	    "\x7f\x03\x00\x00"; // control word 0x037f, little-endian as stored
	const DumpContext *context = ReadBack(c, 9);
	ASSERT_TRUE(context);
	const MDRawContextAMD64 *amd64 = context->GetContextAMD64();
	ASSERT_TRUE(amd64);
	EXPECT_EQ(amd64->context_flags, 0x0010003fu);
	EXPECT_EQ(amd64->rax, 0x1111111111111111ull);
	EXPECT_EQ(amd64->rsp, 0x5555555555555555ull);
	EXPECT_EQ(amd64->rbp, 0x6666666666666666ull);
	EXPECT_EQ(amd64->r15, 0x1111111111111111ull * 16);
	EXPECT_EQ(amd64->rip, 0x7f0012345678ull);
	EXPECT_EQ(amd64->gs, 0x2b);
	EXPECT_EQ(amd64->cs, 0x33);
	EXPECT_EQ(amd64->vector_register[0].high, 0x0102030405060708ull);
	EXPECT_EQ(amd64->vector_register[0].low, 0x1112131415161718ull);
	// The save area stays as stored.
	EXPECT_EQ(memcmp(&amd64->flt_save, "\x7f\x03\x00\x00", 4), 0);
	uint64_t sp;
	EXPECT_TRUE(context->GetStackPointer(&sp));
	EXPECT_EQ(sp, 0x5555555555555555ull);
}

TEST_P(ContextOrders, ARM)
{
	synth::ARMCtx c;
	// The value carries the index: PC is r15 and reads 0x10f, SP is r13 and reads 0x10d.
	for (size_t i = 0; i < 16; i++)
		c.r[i] = 0x100 + i;
	c.cpsr = 0x60000010;
	c.fpscr = 0x0102030405060708ull;
	const DumpContext *context = ReadBack(c, 5);
	ASSERT_TRUE(context);
	const MDRawContextARM *arm = context->GetContextARM();
	ASSERT_TRUE(arm);
	EXPECT_EQ(arm->iregs[MD_CONTEXT_ARM_REG_PC], 0x10fu);
	EXPECT_EQ(arm->iregs[MD_CONTEXT_ARM_REG_SP], 0x10du);
	EXPECT_EQ(arm->cpsr, 0x60000010u);
	EXPECT_EQ(arm->float_save.fpscr, 0x0102030405060708ull);
}

TEST_P(ContextOrders, OldArmFlagBitBecomesArm)
{
	synth::ARMCtx c;
	// Bit 0x40 is the old ARM marker. The reader replaces it with 0x40000000 and keeps the low
	// bits, so 0x47 becomes 0x40000007.
	c.flags = 0x00000047;
	c.r[15] = 0x8000;
	const DumpContext *context = ReadBack(c, 5);
	ASSERT_TRUE(context);
	EXPECT_EQ(context->GetContextFlags(), 0x40000007u);
	ASSERT_TRUE(context->GetContextARM());
}

TEST_P(ContextOrders, ARM64)
{
	synth::ARM64Ctx c;
	// The low byte is the index: PC is entry 32 (0x20) and FP is entry 29 (0x1d). The 0xaa top
	// byte shows that all 64 bits survive.
	for (size_t i = 0; i < 33; i++)
		c.x[i] = 0xaa00000000000000ull + i;
	c.cpsr = 0x80000000;
	c.v0 = {0x0102030405060708ull, 0x1112131415161718ull};
	c.fpcr = 7, c.fpsr = 9;
	c.bcr0 = 0x01020304;
	const DumpContext *context = ReadBack(c, 12);
	ASSERT_TRUE(context);
	const MDRawContextARM64 *arm64 = context->GetContextARM64();
	ASSERT_TRUE(arm64);
	EXPECT_EQ(arm64->iregs[MD_CONTEXT_ARM64_REG_PC], 0xaa00000000000020ull);
	EXPECT_EQ(arm64->iregs[MD_CONTEXT_ARM64_REG_FP], 0xaa0000000000001dull);
	EXPECT_EQ(arm64->cpsr, 0x80000000u);
	EXPECT_EQ(arm64->float_save.regs[0].high, 0x0102030405060708ull);
	EXPECT_EQ(arm64->float_save.regs[0].low, 0x1112131415161718ull);
	EXPECT_EQ(arm64->float_save.fpcr, 7u);
	EXPECT_EQ(arm64->float_save.fpsr, 9u);
	// Debug registers stay as stored: reversed when the dump is big-endian.
	EXPECT_EQ(
	    arm64->bcr[0], endian() == synth::kBig ? 0x04030201u : 0x01020304u);
}

TEST_P(ContextOrders, OldARM64LayoutIsConverted)
{
	synth::ARM64Ctx c;
	c.old_layout = true;
	c.old_flags = 0x80000002;
	c.x[32] = 0x4000;
	c.x[31] = 0x7000;
	c.cpsr = 5, c.fpsr = 6, c.fpcr = 7;
	c.v0 = {1, 2};
	const DumpContext *context = ReadBack(c, 0x8003);
	ASSERT_TRUE(context);
	// The old flags 0x80000002 are rewritten to the current ARM64 form, so callers see one layout
	// and one family value.
	EXPECT_EQ(context->GetContextFlags(), 0x00400007u);
	const MDRawContextARM64 *arm64 = context->GetContextARM64();
	ASSERT_TRUE(arm64);
	EXPECT_EQ(arm64->iregs[32], 0x4000u);
	EXPECT_EQ(arm64->cpsr, 5u);
	EXPECT_EQ(arm64->float_save.fpsr, 6u);
	EXPECT_EQ(arm64->float_save.fpcr, 7u);
	EXPECT_EQ(arm64->float_save.regs[0].high, 1u);
	EXPECT_EQ(arm64->float_save.regs[0].low, 2u);
	EXPECT_EQ(arm64->bcr[0], 0u);

	LogCapture log;
	// The same old-layout record under architecture 12 is refused, as its family is checked
	// against the system information. This call also drops the dump behind arm64.
	EXPECT_EQ(ReadBack(c, 12), nullptr);
	EXPECT_TRUE(log.ErrorHas("MinidumpContext CPU 0x80000000 wrong for "
	                         "MinidumpSystemInfo CPU 0xc"));
}

TEST_P(ContextOrders, MIPS)
{
	// Two context families share one register layout and one getter, but each needs its own
	// architecture number: 1 for the first, 0x8004 for the second.
	for (uint32_t flags : {0x00040007u, 0x00080007u}) {
		synth::MIPSCtx c;
		c.flags = flags;
		for (size_t i = 0; i < 32; i++)
			c.r[i] = 0x1000 + i;
		c.epc = 0x400100;
		const DumpContext *context =
		    ReadBack(c, flags == 0x00040007u ? 1 : 0x8004);
		ASSERT_TRUE(context);
		const MDRawContextMIPS *mips = context->GetContextMIPS();
		ASSERT_TRUE(mips);
		EXPECT_EQ(mips->epc, 0x400100u);
		EXPECT_EQ(mips->iregs[MD_CONTEXT_MIPS_REG_SP], 0x101du);
		EXPECT_EQ(mips->iregs[MD_CONTEXT_MIPS_REG_RA], 0x101fu);
	}
}

TEST_P(ContextOrders, PPCAndPPC64)
{
	synth::PPCCtx c;
	c.srr0 = 0x10001000;
	c.lr = 0x10002000;
	c.gpr[1] = 0x7fff0000;
	const DumpContext *context = ReadBack(c, 3);
	ASSERT_TRUE(context);
	const MDRawContextPPC *ppc = context->GetContextPPC();
	ASSERT_TRUE(ppc);
	EXPECT_EQ(ppc->srr0, 0x10001000u);
	EXPECT_EQ(ppc->lr, 0x10002000u);
	EXPECT_EQ(ppc->gpr[1], 0x7fff0000u);

	synth::PPC64Ctx c64;
	// These values need more than 32 bits, so a read through the 32-bit layout would lose their
	// upper part.
	c64.srr0 = 0x100000001000ull;
	c64.lr = 0x100000002000ull;
	c64.gpr[1] = 0x7fffffff0000ull;
	context = ReadBack(c64, 0x8002);
	ASSERT_TRUE(context);
	const MDRawContextPPC64 *ppc64 = context->GetContextPPC64();
	ASSERT_TRUE(ppc64);
	EXPECT_EQ(ppc64->srr0, 0x100000001000ull);
	EXPECT_EQ(ppc64->lr, 0x100000002000ull);
	uint64_t sp;
	EXPECT_TRUE(context->GetStackPointer(&sp));
	EXPECT_EQ(sp, 0x7fffffff0000ull);

	// Bit 32 is set, so the flags do not fit in 32 bits. The context is refused instead of being
	// cut to 0x01000007.
	c64.flags = 0x0000000101000007ull;
	LogCapture log;
	EXPECT_EQ(ReadBack(c64, 0x8002), nullptr);
	EXPECT_TRUE(log.ErrorHas(
	    "Data loss detected when converting PPC64 context_flags"));
}

TEST_P(ContextOrders, SPARC)
{
	synth::SPARCCtx c;
	// Entry 14 is the stack pointer. Its top bit is set, so sign extension to 64 bits would fail
	// the check below.
	c.g_r[14] = 0xffff0000;
	c.pc = 0x10000;
	c.npc = 0x10004;
	const DumpContext *context = ReadBack(c, 0x8001);
	ASSERT_TRUE(context);
	const MDRawContextSPARC *sparc = context->GetContextSPARC();
	ASSERT_TRUE(sparc);
	EXPECT_EQ(sparc->pc, 0x10000u);
	EXPECT_EQ(sparc->npc, 0x10004u);
	uint64_t sp;
	EXPECT_TRUE(context->GetStackPointer(&sp));
	EXPECT_EQ(sp, 0xffff0000u);
}

TEST_P(ContextOrders, FlagsWithoutFamilyTakeItFromSystemInfo)
{
	synth::AMD64Ctx c;
	// No family bits here: architecture 9 supplies 0x00100000, giving 0x0010003f. The x86 case
	// below has no system information to supply them, so its type stays 0x0 and it is refused.
	c.flags = 0x3f;
	c.rip = 0x1234;
	const DumpContext *context = ReadBack(c, 9);
	ASSERT_TRUE(context);
	EXPECT_EQ(context->GetContextFlags(), 0x0010003fu);

	LogCapture log;
	synth::X86Ctx x86;
	x86.flags = 0x3f;
	EXPECT_EQ(ReadBack(x86, 0xffff), nullptr);
	EXPECT_TRUE(log.InfoHas("MinidumpContext unknown context type 0x0"));
}

TEST_P(ContextOrders, RefusedContexts)
{
	// One row per refusal; the synth::Context member lets records of different CPUs share the
	// table.
	struct Case {
		const char *name;
		synth::Context context;
		uint16_t architecture;
		synth::ContextOpts opts;
		const char *message;
	};
	synth::AMD64Ctx x86_flags_in_amd64;
	x86_flags_in_amd64.flags = 0x0001003f;
	const Case cases[] = {
	    {"x86 size", synth::X86Ctx{}, 0, {.size_override = 720},
	        "MinidumpContext x86 size mismatch, 720 != 716"},
	    {"amd64 flags x86", x86_flags_in_amd64, 0, {},
	        "MinidumpContext not actually amd64 context"},
	    {"arm on x86 system", synth::ARMCtx{}, 0, {},
	        "MinidumpContext CPU 0x40000000 wrong for MinidumpSystemInfo "
	        "CPU 0x0"},
	    {"beyond the file", synth::X86Ctx{}, 0,
	        {.rva_override = 0x7fffff00}, "MinidumpThread cannot"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh capture per row keeps an earlier row's message from satisfying this one.
		LogCapture log;
		EXPECT_EQ(ReadBack(c.context, c.architecture, c.opts), nullptr);
		EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
	}
}

TEST_P(ContextOrders, WithoutSystemInfoEveryFamilyPasses)
{
	LogCapture log;
	// Missing system information costs only the cross-check: the context is kept and an info line
	// is logged.
	EXPECT_TRUE(ReadBack(synth::SPARCCtx{}, 0xffff));
	EXPECT_TRUE(log.InfoHas("MinidumpContext could not be compared against "
	                        "MinidumpSystemInfo"));
}

TEST(DumpContext, InvalidContextAnswersNothing)
{
	DumpContext context;
	LogCapture log;
	// Starts nonzero to show that the failing getter clears its output.
	uint64_t ip = 5;
	EXPECT_FALSE(context.GetInstructionPointer(&ip));
	EXPECT_EQ(ip, 0u);
	EXPECT_EQ(context.GetContextCPU(), 0u);
	EXPECT_TRUE(
	    log.ErrorHas("Invalid DumpContext for GetInstructionPointer"));
}

} // namespace
} // namespace dumpkit
