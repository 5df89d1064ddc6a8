// Reading one CPU context record from a dump: the layout is chosen by the
// record's size and flags, two older encodings are converted, and the family
// is checked against the system information.
#include <array>
#include <cstring>
#include <vector>

#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/minidump/logging.h"
#include "processor/minidump/minidump_info.h"

namespace dumpkit {

namespace {

// Fields the format keeps as stored, whatever the dump's byte order.
template <typename T>
void
Raw(ByteCursor &c, T *value)
{
	// ReadSpan hands back a pointer into the cursor's own buffer, so the bytes are copied without
	// any swapping. If the span is not available, *value keeps what it held before.
	const uint8_t *p;
	if (c.ReadSpan(sizeof(T), &p))
		memcpy(value, p, sizeof(T));
}

// The element type selects the Read overload and N comes from the array's declaration. Changing a
// field's type or length in the struct therefore changes how many bytes are consumed, and shifts
// what is decoded after it.
template <typename T, size_t N>
void
Ints(ByteCursor &c, T (&values)[N])
{
	for (T &v : values)
		c.Read(&v);
}

// A 128-bit value: its first 8 stored bytes are the high half.
void
U128(ByteCursor &c, uint128_struct *v)
{
	c.ReadU64(&v->high);
	c.ReadU64(&v->low);
}

// The order of the reads is the stored layout: the cursor has no notion of field offsets, so
// moving one entry in a list shifts the fields that follow. Results of the reads are not tested
// here, because ReadOther passes a buffer that was filled to the full size of the record.
void
DecodeX86(ByteCursor &c, MDRawContextX86 *r)
{
	c.ReadU32(&r->context_flags);
	// The stored record goes straight from dr3 to dr6, with no slot for numbers 4 and 5.
	for (uint32_t *v :
	    {&r->dr0, &r->dr1, &r->dr2, &r->dr3, &r->dr6, &r->dr7})
		c.ReadU32(v);
	MDFloatingSaveAreaX86 &f = r->float_save;
	for (uint32_t *v :
	    {&f.control_word, &f.status_word, &f.tag_word, &f.error_offset,
	        &f.error_selector, &f.data_offset, &f.data_selector})
		c.ReadU32(v);
	Raw(c, &f.register_area);
	c.ReadU32(&f.cr0_npx_state);
	for (uint32_t *v : {&r->gs, &r->fs, &r->es, &r->ds, &r->edi, &r->esi,
	         &r->ebx, &r->edx, &r->ecx, &r->eax, &r->ebp, &r->eip, &r->cs,
	         &r->eflags, &r->esp, &r->ss})
		c.ReadU32(v);
	Raw(c, &r->extended_registers);
}

void
DecodeAMD64(ByteCursor &c, MDRawContextAMD64 *r)
{
	// Six 8-byte values come before the flags, which puts context_flags at offset 48 instead of 0.
	// That is why ReadAMD64 reads and decodes the whole record before it looks at the CPU type,
	// and why PutFlags is of no use for this layout.
	for (uint64_t *v : {&r->p1_home, &r->p2_home, &r->p3_home, &r->p4_home,
	         &r->p5_home, &r->p6_home})
		c.ReadU64(v);
	c.ReadU32(&r->context_flags);
	c.ReadU32(&r->mx_csr);
	for (uint16_t *v : {&r->cs, &r->ds, &r->es, &r->fs, &r->gs, &r->ss})
		c.ReadU16(v);
	c.ReadU32(&r->eflags);
	for (uint64_t *v : {&r->dr0, &r->dr1, &r->dr2, &r->dr3, &r->dr6,
	         &r->dr7, &r->rax, &r->rcx, &r->rdx, &r->rbx, &r->rsp, &r->rbp,
	         &r->rsi, &r->rdi, &r->r8, &r->r9, &r->r10, &r->r11, &r->r12,
	         &r->r13, &r->r14, &r->r15, &r->rip})
		c.ReadU64(v);
	Raw(c, &r->flt_save);
	// The vector registers' halves are stored the other way round: the first
	// 8 bytes are the low half.
	for (uint128_struct &v : r->vector_register) {
		c.ReadU64(&v.low);
		c.ReadU64(&v.high);
	}
	for (uint64_t *v : {&r->vector_control, &r->debug_control,
	         &r->last_branch_to_rip, &r->last_branch_from_rip,
	         &r->last_exception_to_rip, &r->last_exception_from_rip})
		c.ReadU64(v);
}

void
DecodeARM(ByteCursor &c, MDRawContextARM *r)
{
	c.ReadU32(&r->context_flags);
	Ints(c, r->iregs);
	c.ReadU32(&r->cpsr);
	c.ReadU64(&r->float_save.fpscr);
	Ints(c, r->float_save.regs);
	Ints(c, r->float_save.extra);
}

void
DecodeARM64(ByteCursor &c, MDRawContextARM64 *r)
{
	c.ReadU32(&r->context_flags);
	c.ReadU32(&r->cpsr);
	Ints(c, r->iregs);
	for (uint128_struct &v : r->float_save.regs)
		U128(c, &v);
	// Here fpcr comes before fpsr and both follow the vector registers. DecodeARM64Old has them
	// the other way round and ahead of the registers, so the two decoders can't share this part.
	c.ReadU32(&r->float_save.fpcr);
	c.ReadU32(&r->float_save.fpsr);
	Raw(c, &r->bcr);
	Raw(c, &r->bvr);
	Raw(c, &r->wcr);
	Raw(c, &r->wvr);
}

void
DecodeARM64Old(ByteCursor &c, MDRawContextARM64_Old *r)
{
	// The older layout has 64-bit flags at offset 0, matching the eight bytes that
	// ReadFlags64Record examines and writes back.
	c.ReadU64(&r->context_flags);
	Ints(c, r->iregs);
	c.ReadU32(&r->cpsr);
	c.ReadU32(&r->float_save.fpsr);
	c.ReadU32(&r->float_save.fpcr);
	for (uint128_struct &v : r->float_save.regs)
		U128(c, &v);
}

// Serves both MIPS and MIPS64 records, which share one layout; the flags tell them apart.
void
DecodeMIPS(ByteCursor &c, MDRawContextMIPS *r)
{
	c.ReadU32(&r->context_flags);
	// The padding has to be consumed even though it carries no register, or iregs would be decoded
	// from the wrong offset.
	Raw(c, &r->_pad0);
	Ints(c, r->iregs);
	c.ReadU64(&r->mdhi);
	c.ReadU64(&r->mdlo);
	Ints(c, r->hi);
	Ints(c, r->lo);
	c.ReadU32(&r->dsp_control);
	Raw(c, &r->_pad1);
	c.ReadU64(&r->epc);
	c.ReadU64(&r->badvaddr);
	c.ReadU32(&r->status);
	c.ReadU32(&r->cause);
	Ints(c, r->float_save.regs);
	c.ReadU32(&r->float_save.fpcsr);
	c.ReadU32(&r->float_save.fir);
}

// The tail shared by the 32-bit and 64-bit PowerPC records. The two differ in the width of the
// flags and general registers in front of it, so the cursor must already stand at the first
// floating-point register.
void
DecodePPCFloatAndVector(
    ByteCursor &c, MDFloatingSaveAreaPPC *f, MDVectorSaveAreaPPC *v)
{
	Ints(c, f->fpregs);
	Raw(c, &f->fpscr_pad);
	c.ReadU32(&f->fpscr);
	for (uint128_struct &vr : v->save_vr)
		U128(c, &vr);
	U128(c, &v->save_vscr);
	Raw(c, &v->save_pad5);
	c.ReadU32(&v->save_vrvalid);
	Raw(c, &v->save_pad6);
}

void
DecodePPC(ByteCursor &c, MDRawContextPPC *r)
{
	c.ReadU32(&r->context_flags);
	c.ReadU32(&r->srr0);
	c.ReadU32(&r->srr1);
	Ints(c, r->gpr);
	// This list has mq, which the 64-bit record lacks; the lists in DecodePPC and DecodePPC64 are
	// not interchangeable.
	for (uint32_t *v :
	    {&r->cr, &r->xer, &r->lr, &r->ctr, &r->mq, &r->vrsave})
		c.ReadU32(v);
	DecodePPCFloatAndVector(c, &r->float_save, &r->vector_save);
}

void
DecodePPC64(ByteCursor &c, MDRawContextPPC64 *r)
{
	c.ReadU64(&r->context_flags);
	c.ReadU64(&r->srr0);
	c.ReadU64(&r->srr1);
	Ints(c, r->gpr);
	for (uint64_t *v : {&r->cr, &r->xer, &r->lr, &r->ctr, &r->vrsave})
		c.ReadU64(v);
	DecodePPCFloatAndVector(c, &r->float_save, &r->vector_save);
}

void
DecodeSPARC(ByteCursor &c, MDRawContextSPARC *r)
{
	c.ReadU32(&r->context_flags);
	Raw(c, &r->flag_pad);
	Ints(c, r->g_r);
	for (uint64_t *v : {&r->ccr, &r->pc, &r->npc, &r->y, &r->asi, &r->fprs})
		c.ReadU64(v);
	Ints(c, r->float_save.regs);
	c.ReadU64(&r->float_save.filler);
	c.ReadU64(&r->float_save.fsr);
}

// Copies field by field into the current layout, since the order and the width of the flags differ
// between the two structs.
void
ConvertOldARM64Context(
    const MDRawContextARM64_Old &old, MDRawContextARM64 *context)
{
	context->context_flags = MD_CONTEXT_ARM64;
	const uint32_t flags = static_cast<uint32_t>(old.context_flags);
	if (flags & 0x80000002)
		context->context_flags = MD_CONTEXT_ARM64 | 0x00000003;
	if (flags & 0x80000004)
		context->context_flags |= MD_CONTEXT_ARM64 | 0x00000004;
	context->cpsr = old.cpsr;
	memcpy(context->iregs, old.iregs, sizeof context->iregs);
	memcpy(context->float_save.regs, old.float_save.regs,
	    sizeof context->float_save.regs);
	context->float_save.fpcr = old.float_save.fpcr;
	context->float_save.fpsr = old.float_save.fpsr;
	// DecodeARM64Old reads no values for these debug registers, so they are set to zero instead of
	// being left to chance.
	memset(context->bcr, 0, sizeof context->bcr);
	memset(context->bvr, 0, sizeof context->bvr);
	memset(context->wcr, 0, sizeof context->wcr);
	memset(context->wvr, 0, sizeof context->wvr);
}

// Writes v at offset 0 of buffer in the dump's byte order, so that the
// decoder sees the flags as adjusted.
template <typename T>
void
PutFlags(Minidump *minidump, std::vector<uint8_t> *buffer, T v)
{
	// An empty cursor is made just to ask which byte order the dump uses; no data is read through
	// it.
	const bool big_endian = minidump->Cursor(nullptr, 0).big_endian();
	// For a 32-bit v of 0x40000003, a big-endian dump gets shifts 24, 16, 8, 0 and the bytes 40 00
	// 00 03, while a little-endian one gets shifts 0, 8, 16, 24 and 03 00 00 40. The buffer must
	// already hold at least sizeof(T) bytes, as it is indexed and not grown.
	for (size_t i = 0; i < sizeof(T); i++) {
		const size_t shift =
		    big_endian ? 8 * (sizeof(T) - 1 - i) : 8 * i;
		(*buffer)[i] = static_cast<uint8_t>(v >> shift);
	}
}

} // namespace

// Three record sizes identify their layout by themselves. Any other size goes to ReadOther, which
// expects 32-bit flags at the start and picks the layout from them. The dump must be positioned at
// the first byte of the record.
bool
MinidumpContext::Read(uint32_t expected_size)
{
	// State from an earlier Read is cleared before anything can fail, so after a false return the
	// object is not valid. The helpers below set valid_ as their last step.
	FreeContext();
	valid_ = false;
	switch (expected_size) {
	case kMDRawContextAMD64Size:
		return ReadAMD64(expected_size);
	case kMDRawContextPPC64Size:
		return ReadPPC64();
	case kMDRawContextARM64OldSize:
		return ReadARM64Old();
	default:
		return ReadOther(expected_size);
	}
}

bool
MinidumpContext::ReadAMD64(uint32_t expected_size)
{
	BPLOG(INFO) << "MinidumpContext: looks like AMD64 context";
	std::array<uint8_t, kMDRawContextAMD64Size> buffer; // read whole below
	if (!minidump_->ReadBytes(buffer.data(), buffer.size())) {
		BPLOG(ERROR) << "MinidumpContext could not read amd64 context";
		return false;
	}
	auto context = NewRecord<MDRawContextAMD64>();
	ByteCursor cursor = minidump_->Cursor(buffer.data(), buffer.size());
	DecodeAMD64(cursor, context.get());
	uint32_t cpu_type = context->context_flags & MD_CONTEXT_CPU_MASK;
	// A record whose flags name no CPU takes the family from the system information, and the flags
	// are completed to match. The result must still be AMD64, because the size alone does not
	// prove the layout.
	if (cpu_type == 0 && CPUTypeFromSystemInfo(&cpu_type))
		context->context_flags |= cpu_type;
	if (cpu_type != MD_CONTEXT_AMD64) {
		BPLOG(ERROR) << "MinidumpContext not actually amd64 context";
		return false;
	}
	// The comparison comes after the whole record has been read: getting the system information
	// may move the dump's read position.
	if (!CheckAgainstSystemInfo(cpu_type)) {
		BPLOG(ERROR)
		    << "MinidumpContext amd64 does not match system info";
		return false;
	}
	context_flags_ = context->context_flags;
	// The record leaves its owning pointer once the checks have passed, so none of the earlier
	// returns can publish a rejected one.
	Lend(context.release());
	valid_ = true;
	return true;
}

bool
MinidumpContext::CPUTypeFromSystemInfo(uint32_t *cpu_type)
{
	if (!minidump_->GetContextCPUFlagsFromSystemInfo(cpu_type)) {
		BPLOG(ERROR)
		    << "Failed to preserve the current stream position";
		return false;
	}
	return true;
}

// Common start for the two layouts with 64-bit flags at offset 0. The caller sizes the buffer to
// the whole record, which must be at least 8 bytes because the size minus 8 is unsigned. On
// success the buffer holds the full record, and both its first 8 bytes and *flags carry the
// adjusted flags.
bool
MinidumpContext::ReadFlags64Record(uint32_t expected_cpu, const char *name,
    std::vector<uint8_t> *buffer, uint64_t *flags)
{
	if (!minidump_->ReadBytes(buffer->data(), 8)) {
		BPLOG(ERROR) << "MinidumpContext could not read context flags";
		return false;
	}
	minidump_->Cursor(buffer->data(), 8).ReadU64(flags);
	// The CPU family is looked for in the low 32 bits. The upper half stays in *flags, where
	// ReadPPC64 can still notice it.
	uint32_t cpu_type = static_cast<uint32_t>(*flags) & MD_CONTEXT_CPU_MASK;
	if (cpu_type == 0 && CPUTypeFromSystemInfo(&cpu_type))
		*flags |= cpu_type;
	if (cpu_type != expected_cpu) {
		BPLOG(ERROR)
		    << "MinidumpContext not actually " << name << " context";
		return false;
	}
	// Continues right behind the flags, so the system information lookup above must have left the
	// read position where it was.
	if (!minidump_->ReadBytes(buffer->data() + 8, buffer->size() - 8)) {
		BPLOG(ERROR)
		    << "MinidumpContext could not read " << name << " context";
		return false;
	}
	if (!CheckAgainstSystemInfo(cpu_type)) {
		BPLOG(ERROR) << "MinidumpContext " << name
		             << " does not match system info";
		return false;
	}
	// The decoders read the flags from the buffer and not from *flags, so a CPU type added above
	// has to be written back in the dump's byte order.
	PutFlags<uint64_t>(minidump_, buffer, *flags);
	return true;
}

bool
MinidumpContext::ReadPPC64()
{
	std::vector<uint8_t> buffer(kMDRawContextPPC64Size);
	uint64_t flags = 0;
	if (!ReadFlags64Record(MD_CONTEXT_PPC64, "ppc64", &buffer, &flags))
		return false;
	auto context = NewRecord<MDRawContextPPC64>();
	ByteCursor cursor = minidump_->Cursor(buffer.data(), buffer.size());
	DecodePPC64(cursor, context.get());
	context_flags_ = static_cast<uint32_t>(flags);
	// The member is 32 bits wide. A value with bit 32 set would lose it in the cast, compare
	// unequal and be refused; the decoded record is then not handed over and valid_ stays false.
	if (context_flags_ != flags) {
		BPLOG(ERROR)
		    << "Data loss detected when converting PPC64 context_flags";
		return false;
	}
	Lend(context.release());
	valid_ = true;
	return true;
}

bool
MinidumpContext::ReadARM64Old()
{
	BPLOG(INFO) << "MinidumpContext: looks like ARM64 context";
	std::vector<uint8_t> buffer(kMDRawContextARM64OldSize);
	uint64_t flags = 0;
	if (!ReadFlags64Record(MD_CONTEXT_ARM64_OLD, "arm64", &buffer, &flags))
		return false;
	MDRawContextARM64_Old old{};
	ByteCursor cursor = minidump_->Cursor(buffer.data(), buffer.size());
	DecodeARM64Old(cursor, &old);
	auto context = NewRecord<MDRawContextARM64>();
	ConvertOldARM64Context(old, context.get());
	// Taken from the converted record and not from flags, so users of the object see the current
	// ARM64 family and never the older encoding.
	context_flags_ = context->context_flags;
	Lend(context.release());
	valid_ = true;
	return true;
}

// Reads the 4 flag bytes first, because they decide which size and decoder apply, and fetches the
// rest once the size has been confirmed.
bool
MinidumpContext::ReadOther(uint32_t expected_size)
{
	uint8_t flag_bytes[4];
	if (!minidump_->ReadBytes(flag_bytes, 4)) {
		BPLOG(ERROR) << "MinidumpContext could not read context flags";
		return false;
	}
	uint32_t flags = 0;
	minidump_->Cursor(flag_bytes, 4).ReadU32(&flags);
	uint32_t cpu_type = flags & MD_CONTEXT_CPU_MASK;
	if (cpu_type == 0) {
		// The older ARM marker lies outside the CPU mask, so such a record looks as if it named no
		// CPU. It is tested before the system information is consulted, and the marker is replaced
		// by the current ARM family.
		if (flags & MD_CONTEXT_ARM_OLD) {
			flags = (flags & ~MD_CONTEXT_ARM_OLD) | MD_CONTEXT_ARM;
			cpu_type = MD_CONTEXT_ARM;
		} else if (CPUTypeFromSystemInfo(&cpu_type)) {
			flags |= cpu_type;
		}
	}

	const char *name;
	uint32_t size;
	switch (cpu_type) {
	case MD_CONTEXT_X86:
		name = "x86";
		size = kMDRawContextX86Size;
		break;
	case MD_CONTEXT_MIPS:
	// Both families use one size and decoder, but cpu_type keeps them distinct for
	// CheckAgainstSystemInfo.
	case MD_CONTEXT_MIPS64:
		name = "MIPS";
		size = kMDRawContextMIPSSize;
		break;
	case MD_CONTEXT_ARM64:
		name = "arm64";
		size = kMDRawContextARM64Size;
		break;
	case MD_CONTEXT_SPARC:
		name = "sparc";
		size = kMDRawContextSPARCSize;
		break;
	case MD_CONTEXT_PPC:
		name = "ppc";
		size = kMDRawContextPPCSize;
		break;
	case MD_CONTEXT_ARM:
		name = "arm";
		size = kMDRawContextARMSize;
		break;
	// AMD64, PPC64 and older ARM64 families also end up here: their layouts are reached by size in
	// Read, so flags naming them in a record of another size are not accepted.
	default:
		BPLOG(INFO) << "MinidumpContext unknown context type "
		            << HexString(cpu_type);
		return false;
	}
	// An exact match is required before the buffer is allocated and filled, so the decoder can't
	// run past the record or leave part of it unread.
	if (expected_size != size) {
		BPLOG(ERROR) << "MinidumpContext " << name << " size mismatch, "
		             << expected_size << " != " << size;
		return false;
	}
	std::vector<uint8_t> buffer(size);
	// The flags were consumed from the dump above. The rest goes in at offset 4, and PutFlags
	// fills the gap in front before decoding.
	if (!minidump_->ReadBytes(buffer.data() + 4, size - 4)) {
		BPLOG(ERROR)
		    << "MinidumpContext could not read " << name << " context";
		return false;
	}
	if (!CheckAgainstSystemInfo(cpu_type)) {
		BPLOG(ERROR) << "MinidumpContext " << name
		             << " does not match system info";
		return false;
	}
	PutFlags<uint32_t>(minidump_, &buffer, flags);
	ByteCursor cursor = minidump_->Cursor(buffer.data(), buffer.size());
	// No default is needed, as the first switch has already returned for families that are not
	// listed here.
	switch (cpu_type) {
	case MD_CONTEXT_X86: {
		auto context = NewRecord<MDRawContextX86>();
		DecodeX86(cursor, context.get());
		Lend(context.release());
		break;
	}
	case MD_CONTEXT_MIPS:
	case MD_CONTEXT_MIPS64: {
		auto context = NewRecord<MDRawContextMIPS>();
		DecodeMIPS(cursor, context.get());
		Lend(context.release());
		break;
	}
	case MD_CONTEXT_ARM64: {
		auto context = NewRecord<MDRawContextARM64>();
		DecodeARM64(cursor, context.get());
		Lend(context.release());
		break;
	}
	case MD_CONTEXT_SPARC: {
		auto context = NewRecord<MDRawContextSPARC>();
		DecodeSPARC(cursor, context.get());
		Lend(context.release());
		break;
	}
	case MD_CONTEXT_PPC: {
		auto context = NewRecord<MDRawContextPPC>();
		DecodePPC(cursor, context.get());
		Lend(context.release());
		break;
	}
	case MD_CONTEXT_ARM: {
		auto context = NewRecord<MDRawContextARM>();
		DecodeARM(cursor, context.get());
		Lend(context.release());
		break;
	}
	}
	context_flags_ = flags;
	valid_ = true;
	return true;
}

bool
MinidumpContext::CheckAgainstSystemInfo(uint32_t context_cpu_type)
{
	MinidumpSystemInfo *system_info = minidump_->GetSystemInfo();
	// Without system information there is nothing to contradict the record, so it counts as a
	// match.
	if (!system_info || !system_info->system_info()) {
		BPLOG(INFO) << "MinidumpContext could not be compared against "
		               "MinidumpSystemInfo";
		return true;
	}
	const uint16_t architecture =
	    system_info->system_info()->processor_architecture;
	bool matches = false;
	switch (context_cpu_type) {
	case MD_CONTEXT_X86:
		// A 32-bit x86 context is also accepted on the 64-bit architectures, where 32-bit
		// processes can run. The reverse does not hold: an AMD64 context needs an AMD64 system.
		matches = architecture == MD_CPU_ARCHITECTURE_X86 ||
		    architecture == MD_CPU_ARCHITECTURE_AMD64 ||
		    architecture == MD_CPU_ARCHITECTURE_X86_WIN64;
		break;
	case MD_CONTEXT_MIPS:
		matches = architecture == MD_CPU_ARCHITECTURE_MIPS;
		break;
	case MD_CONTEXT_MIPS64:
		matches = architecture == MD_CPU_ARCHITECTURE_MIPS64;
		break;
	case MD_CONTEXT_AMD64:
		matches = architecture == MD_CPU_ARCHITECTURE_AMD64;
		break;
	case MD_CONTEXT_ARM64:
		matches = architecture == MD_CPU_ARCHITECTURE_ARM64;
		break;
	case MD_CONTEXT_PPC64:
		matches = architecture == MD_CPU_ARCHITECTURE_PPC64;
		break;
	case MD_CONTEXT_SPARC:
		matches = architecture == MD_CPU_ARCHITECTURE_SPARC;
		break;
	case MD_CONTEXT_PPC:
		matches = architecture == MD_CPU_ARCHITECTURE_PPC;
		break;
	case MD_CONTEXT_ARM:
		matches = architecture == MD_CPU_ARCHITECTURE_ARM;
		break;
	// ReadFlags64Record makes this check before the conversion, so an older ARM64 record is
	// compared with the older architecture code.
	case MD_CONTEXT_ARM64_OLD:
		matches = architecture == MD_CPU_ARCHITECTURE_ARM64_OLD;
		break;
	default:
		break;
	}
	if (!matches) {
		BPLOG(ERROR)
		    << "MinidumpContext CPU " << HexString(context_cpu_type)
		    << " wrong for MinidumpSystemInfo CPU "
		    << HexString(uint32_t(architecture));
	}
	return matches;
}

} // namespace dumpkit
