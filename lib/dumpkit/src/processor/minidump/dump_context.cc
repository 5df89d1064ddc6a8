/*
 * Gives typed access to the CPU register context held in context_, and reads the instruction and
 * stack pointers out of it for each architecture it knows. GetContextCPU masks the CPU bits out of
 * context_flags_, and the typed getters and both pointer readers choose the structure to ask Held
 * for by that answer. The flags and the structure stored must therefore agree: whoever sets one
 * has to set the other. A context that is not valid yields null or false and a log line.
 */
#include "dumpkit/processor/minidump/dump_context.h"

#include <cstdlib>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

DumpContext::~DumpContext()
{
	FreeContext();
}

uint32_t
DumpContext::GetContextCPU() const
{
	// An invalid context reads as CPU 0 whatever its flags say, so the typed getters refuse it
	// without testing valid_ themselves.
	return valid_ ? context_flags_ & MD_CONTEXT_CPU_MASK : 0;
}

void
DumpContext::FreeContext()
{
	// Dropping the structure ends the life of what the getters returned earlier. The flags are
	// cleared with it so that they cannot name a structure that is gone; valid_ is left as it was.
	context_ = std::monostate();
	context_flags_ = 0;
}

// The text argument must be a string literal, as it is joined to the literals around it. Asking an
// amd64 context for GetContextARM logs "DumpContext cannot get arm context" and returns null.
#define DUMPKIT_CONTEXT_GETTER(Name, Type, code, text)                    \
	const Type *DumpContext::Name() const                             \
	{                                                                 \
		if (GetContextCPU() != (code)) {                          \
			BPLOG(ERROR)                                      \
			    << "DumpContext cannot get " text " context"; \
			return nullptr;                                   \
		}                                                         \
		return Held<Type>();                                      \
	}

DUMPKIT_CONTEXT_GETTER(GetContextX86, MDRawContextX86, MD_CONTEXT_X86, "x86")
DUMPKIT_CONTEXT_GETTER(GetContextPPC, MDRawContextPPC, MD_CONTEXT_PPC, "ppc")
DUMPKIT_CONTEXT_GETTER(
    GetContextPPC64, MDRawContextPPC64, MD_CONTEXT_PPC64, "ppc64")
DUMPKIT_CONTEXT_GETTER(
    GetContextAMD64, MDRawContextAMD64, MD_CONTEXT_AMD64, "amd64")
DUMPKIT_CONTEXT_GETTER(
    GetContextSPARC, MDRawContextSPARC, MD_CONTEXT_SPARC, "sparc")
DUMPKIT_CONTEXT_GETTER(GetContextARM, MDRawContextARM, MD_CONTEXT_ARM, "arm")
DUMPKIT_CONTEXT_GETTER(
    GetContextARM64, MDRawContextARM64, MD_CONTEXT_ARM64, "arm64")
#undef DUMPKIT_CONTEXT_GETTER

const MDRawContextMIPS *
DumpContext::GetContextMIPS() const
{
	const uint32_t cpu = GetContextCPU();
	// Two CPU codes share this one structure, which is why the getter is written out: the macro
	// compares with a single code.
	if (cpu != MD_CONTEXT_MIPS && cpu != MD_CONTEXT_MIPS64) {
		BPLOG(ERROR) << "DumpContext cannot get MIPS context";
		return nullptr;
	}
	return Held<MDRawContextMIPS>();
}

// The result is zeroed before the first test that can return false, so after a failure the caller
// finds 0 there and not an old value.
bool
DumpContext::GetInstructionPointer(uint64_t *ip) const
{
	DUMPKIT_CHECK(ip, "DumpContext::GetInstructionPointer requires |ip|");
	*ip = 0;
	if (!valid_) {
		BPLOG(ERROR) << "Invalid DumpContext for GetInstructionPointer";
		return false;
	}
	switch (GetContextCPU()) {
	case MD_CONTEXT_X86:
		*ip = Held<MDRawContextX86>()->eip;
		break;
	case MD_CONTEXT_MIPS:
	case MD_CONTEXT_MIPS64:
		*ip = Held<MDRawContextMIPS>()->epc;
		break;
	case MD_CONTEXT_AMD64:
		*ip = Held<MDRawContextAMD64>()->rip;
		break;
	case MD_CONTEXT_ARM64:
		*ip = Held<MDRawContextARM64>()->iregs[MD_CONTEXT_ARM64_REG_PC];
		break;
	// PowerPC has no program counter among its general registers; srr0 is where the processor
	// saves the address at which it was interrupted.
	case MD_CONTEXT_PPC64:
		*ip = Held<MDRawContextPPC64>()->srr0;
		break;
	case MD_CONTEXT_SPARC:
		*ip = Held<MDRawContextSPARC>()->pc;
		break;
	case MD_CONTEXT_PPC:
		*ip = Held<MDRawContextPPC>()->srr0;
		break;
	case MD_CONTEXT_ARM:
		*ip = Held<MDRawContextARM>()->iregs[MD_CONTEXT_ARM_REG_PC];
		break;
	default:
		BPLOG(ERROR)
		    << "Unknown CPU architecture in GetInstructionPointer";
		return false;
	}
	return true;
}

bool
DumpContext::GetStackPointer(uint64_t *sp) const
{
	DUMPKIT_CHECK(sp, "DumpContext::GetStackPointer requires |sp|");
	*sp = 0;
	if (!valid_) {
		BPLOG(ERROR) << "Invalid DumpContext for GetStackPointer";
		return false;
	}
	// x86 and amd64 have a named field for the stack pointer; the others keep it in a register
	// array, at an index that differs by architecture.
	switch (GetContextCPU()) {
	case MD_CONTEXT_X86:
		*sp = Held<MDRawContextX86>()->esp;
		break;
	case MD_CONTEXT_MIPS:
	case MD_CONTEXT_MIPS64:
		*sp = Held<MDRawContextMIPS>()->iregs[MD_CONTEXT_MIPS_REG_SP];
		break;
	case MD_CONTEXT_AMD64:
		*sp = Held<MDRawContextAMD64>()->rsp;
		break;
	case MD_CONTEXT_ARM64:
		*sp = Held<MDRawContextARM64>()->iregs[MD_CONTEXT_ARM64_REG_SP];
		break;
	case MD_CONTEXT_PPC64:
		*sp = Held<MDRawContextPPC64>()->gpr[MD_CONTEXT_PPC64_REG_SP];
		break;
	case MD_CONTEXT_SPARC:
		*sp = Held<MDRawContextSPARC>()->g_r[MD_CONTEXT_SPARC_REG_SP];
		break;
	case MD_CONTEXT_PPC:
		*sp = Held<MDRawContextPPC>()->gpr[MD_CONTEXT_PPC_REG_SP];
		break;
	case MD_CONTEXT_ARM:
		*sp = Held<MDRawContextARM>()->iregs[MD_CONTEXT_ARM_REG_SP];
		break;
	// A valid context whose flags name no known CPU ends here too, with the output still 0.
	default:
		BPLOG(ERROR) << "Unknown CPU architecture in GetStackPointer";
		return false;
	}
	return true;
}

} // namespace dumpkit
