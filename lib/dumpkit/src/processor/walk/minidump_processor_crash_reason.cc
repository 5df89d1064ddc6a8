// The crash reason of a dump in the vocabulary of the system that wrote it:
// Windows exception codes, Mach exceptions with sub-codes, signals with
// si_code names, PS3 and Fuchsia exception codes.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/minidump/minidump_format.h"
#include "dumpkit/processor/walk/minidump_processor.h"
#include "processor/minidump/minidump_info.h"
#include "processor/walk/symbolic_constants_win.h"

namespace dumpkit {
namespace {

// Turns the exception record of a dump into a readable reason and, on request, a crash address.
// GetCrashReason builds the raw "code / flags" text first, then picks a formatter by the platform
// in the system info. The formatters look the code up in constant tables and, where the system has
// sub-codes, the flags as well; a code they can't name comes back as the raw text. The address
// starts as the one in the record, may be replaced by the Windows memory formatter, and is cut to
// 32 bits last where the CPU calls for it.
struct Name {
	uint32_t code;
	const char *name;
};

// Linear search in which the first match wins, so the tables need neither sorting nor an end
// marker; N is deduced from the array. Null means that the code is not listed, and callers must
// test for it before building a string.
template <size_t N>
const char *
Find(const Name (&table)[N], uint32_t code)
{
	for (const Name &entry : table)
		if (entry.code == code)
			return entry.name;
	return nullptr;
}

std::string
Hex32(uint32_t value)
{
	// Two characters for "0x", eight digits and the terminating zero make 11. A 32-bit value can't
	// need more digits, so nothing is cut: 42 gives "0x0000002A".
	char buffer[11];
	std::snprintf(buffer, sizeof(buffer), "0x%08" PRIx32, value);
	return buffer;
}

// Access violations (0xC0000005) and in-page errors (0xC0000006) are left out because
// GetCrashReason handles them before it searches here; an entry for either would never be reached.
const Name kWindows[] = {
    {0x0517A7ED, "Simulated Exception"},
    {0x40010005, "DBG_CONTROL_C"},
    {0x80000001, "EXCEPTION_GUARD_PAGE"},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008C, "EXCEPTION_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
    {0xC00000FF, "EXCEPTION_BAD_FUNCTION_TABLE"},
    {0xC0000194, "EXCEPTION_POSSIBLE_DEADLOCK"},
    {0xC0000374, "EXCEPTION_HEAP_CORRUPTION"},
    {0xC0000409, "EXCEPTION_STACK_BUFFER_OVERRUN"},
    {0xE0000008, "Out of Memory"},
    {0xE06D7363, "Unhandled C++ Exception"},
};

// The CPU families whose Mach sub-codes differ. An architecture that MacReason doesn't map stays
// kMacOther and gets names only from the tables that ignore the CPU.
enum MacCpu { kMacOther, kMacX86, kMacPPC, kMacARM };

// Names a Mach sub-code, or returns null so that MacReason prints the number instead. The CPU
// matters because numbers are reused: for exception 1, sub-code 257 is EXC_PPC_VM_PROT_READ on
// PowerPC but EXC_ARM_DA_ALIGN on ARM.
const char *
MacSubcode(uint32_t exception, MacCpu cpu, uint32_t subcode)
{
	static const Name kBadAccessAll[] = {{1, "KERN_INVALID_ADDRESS"},
	    {2, "KERN_PROTECTION_FAILURE"}, {8, "KERN_NO_ACCESS"},
	    {9, "KERN_MEMORY_FAILURE"}, {10, "KERN_MEMORY_ERROR"}};
	static const Name kBadAccessX86[] = {{13, "EXC_I386_GPFLT"}};
	static const Name kBadAccessPPC[] = {{257, "EXC_PPC_VM_PROT_READ"},
	    {258, "EXC_PPC_BADSPACE"}, {259, "EXC_PPC_UNALIGNED"}};
	static const Name kBadAccessARM[] = {
	    {257, "EXC_ARM_DA_ALIGN"}, {258, "EXC_ARM_DA_DEBUG"}};
	static const Name kBadInstructionX86[] = {{1, "EXC_I386_INVOP"},
	    {10, "EXC_I386_INVTSSFLT"}, {11, "EXC_I386_SEGNPFLT"},
	    {12, "EXC_I386_STKFLT"}, {13, "EXC_I386_GPFLT"},
	    {17, "EXC_I386_ALIGNFLT"}};
	static const Name kBadInstructionPPC[] = {
	    {1, "EXC_PPC_INVALID_SYSCALL"}, {2, "EXC_PPC_UNIPL_INST"},
	    {3, "EXC_PPC_PRIVINST"}, {4, "EXC_PPC_PRIVREG"},
	    {5, "EXC_PPC_TRACE"}, {6, "EXC_PPC_PERFMON"}};
	static const Name kBadInstructionARM[] = {{1, "EXC_ARM_UNDEFINED"}};
	static const Name kArithmeticX86[] = {{1, "EXC_I386_DIV"},
	    {2, "EXC_I386_INTO"}, {3, "EXC_I386_NOEXT"}, {4, "EXC_I386_EXTOVR"},
	    {5, "EXC_I386_EXTERR"}, {6, "EXC_I386_EMERR"},
	    {7, "EXC_I386_BOUND"}, {8, "EXC_I386_SSEEXTERR"}};
	static const Name kArithmeticPPC[] = {{1, "EXC_PPC_OVERFLOW"},
	    {2, "EXC_PPC_ZERO_DIVIDE"}, {3, "EXC_FLT_INEXACT"},
	    {4, "EXC_PPC_FLT_ZERO_DIVIDE"}, {5, "EXC_PPC_FLT_UNDERFLOW"},
	    {6, "EXC_PPC_FLT_OVERFLOW"}, {7, "EXC_PPC_FLT_NOT_A_NUMBER"},
	    {8, "EXC_PPC_NOEMULATION"}, {9, "EXC_PPC_ALTIVECASSIST"}};
	static const Name kSoftware[] = {{0x10002, "SIGABRT"},
	    {0x10100, "EXC_PPC_MIGRATE"}, {0xDEADC0DE, "UNCAUGHT_NS_EXCEPTION"},
	    {1, "EXC_PPC_TRAP"}};
	static const Name kBreakpointX86[] = {
	    {1, "EXC_I386_SGL"}, {2, "EXC_I386_BPT"}};
	static const Name kBreakpointPPC[] = {{1, "EXC_PPC_BREAKPOINT"}};
	static const Name kBreakpointARM[] = {{257, "EXC_ARM_DA_ALIGN"},
	    {258, "EXC_ARM_DA_DEBUG"}, {1, "EXC_ARM_BREAKPOINT"}};
	switch (exception) {
	case 1:
		// The kernel codes hold on every CPU and are tried first. They share no number with the
		// CPU tables below, so the order would matter only if a new entry overlapped.
		if (const char *name = Find(kBadAccessAll, subcode))
			return name;
		if (cpu == kMacX86)
			return Find(kBadAccessX86, subcode);
		if (cpu == kMacPPC)
			return Find(kBadAccessPPC, subcode);
		if (cpu == kMacARM)
			return Find(kBadAccessARM, subcode);
		return nullptr;
	case 2:
		if (cpu == kMacX86)
			return Find(kBadInstructionX86, subcode);
		if (cpu == kMacPPC)
			return Find(kBadInstructionPPC, subcode);
		if (cpu == kMacARM)
			return Find(kBadInstructionARM, subcode);
		return nullptr;
	case 3:
		if (cpu == kMacX86)
			return Find(kArithmeticX86, subcode);
		if (cpu == kMacPPC)
			return Find(kArithmeticPPC, subcode);
		return nullptr;
	case 5:
		// One table serves all architectures here, so the CPU is not consulted.
		return Find(kSoftware, subcode);
	case 6:
		if (cpu == kMacX86)
			return Find(kBreakpointX86, subcode);
		if (cpu == kMacPPC)
			return Find(kBreakpointPPC, subcode);
		if (cpu == kMacARM)
			return Find(kBreakpointARM, subcode);
		return nullptr;
	}
	// MacReason doesn't get here: it passes on only exceptions 1, 2, 3, 5 and 6, each of which has
	// a case above.
	return nullptr;
}

void
LogUnknown(const std::string &reason)
{
	BPLOG(INFO) << "Unknown exception reason " << reason;
}

// Joins the exception name, found by using the code as an index, with the sub-code held in the
// flags. Code 1 with flags 2 gives "EXC_BAD_ACCESS / KERN_PROTECTION_FAILURE"; with flags 5, which
// no table lists, it gives "EXC_BAD_ACCESS / 0x00000005" and a log line.
std::string
MacReason(uint32_t code, uint32_t flags, uint16_t architecture,
    const std::string &default_reason, const std::string &flags_text)
{
	static const char *const kPrefixes[] = {nullptr, "EXC_BAD_ACCESS / ",
	    "EXC_BAD_INSTRUCTION / ", "EXC_ARITHMETIC / ", "EXC_EMULATION / ",
	    "EXC_SOFTWARE / ", "EXC_BREAKPOINT / ", "EXC_SYSCALL / ",
	    "EXC_MACH_SYSCALL / ", "EXC_RPC_ALERT / "};
	// Must come before the range test, which would otherwise turn this large code into raw
	// numbers.
	if (code == 0x43507378)
		return "Simulated Exception";
	// Keeps the index inside kPrefixes and away from its null entry 0, from which no std::string
	// may be built.
	if (code < 1 || code > 9)
		return default_reason;
	std::string reason = kPrefixes[code];
	// These exceptions have no sub-code table, so their flags are printed as a number and not
	// logged as unknown.
	if (code == 4 || code >= 7)
		return reason + flags_text;
	MacCpu cpu = kMacOther;
	// 32-bit and 64-bit x86 share one set of sub-codes.
	if (architecture == MD_CPU_ARCHITECTURE_X86 ||
	    architecture == MD_CPU_ARCHITECTURE_AMD64)
		cpu = kMacX86;
	else if (architecture == MD_CPU_ARCHITECTURE_PPC)
		cpu = kMacPPC;
	else if (architecture == MD_CPU_ARCHITECTURE_ARM ||
	    architecture == MD_CPU_ARCHITECTURE_ARM64_OLD)
		cpu = kMacARM;
	if (const char *name = MacSubcode(code, cpu, flags))
		return reason + name;
	reason += flags_text;
	LogUnknown(reason);
	return reason;
}

// The code is the signal number and the flags are its si_code, which is used for only four
// signals. Code 11 with flags 1 gives "SIGSEGV /SEGV_MAPERR", while code 6 gives "SIGABRT"
// whatever the flags are.
std::string
LinuxReason(uint32_t code, uint32_t flags, const std::string &default_reason,
    const std::string &flags_text)
{
	static const char *const kSignals[] = {nullptr, "SIGHUP", "SIGINT",
	    "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
	    "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM",
	    "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",
	    "SIGTTIN", "SIGTTOU", "SIGURG", "SIGXCPU", "SIGXFSZ", "SIGVTALRM",
	    "SIGPROF", "SIGWINCH", "SIGIO", "SIGPWR", "SIGSYS"};
	static const Name kIll[] = {{1, "ILL_ILLOPC"}, {2, "ILL_ILLOPN"},
	    {3, "ILL_ILLADR"}, {4, "ILL_ILLTRP"}, {5, "ILL_PRVOPC"},
	    {6, "ILL_PRVREG"}, {7, "ILL_COPROC"}, {8, "ILL_BADSTK"}};
	static const Name kBus[] = {{1, "BUS_ADRALN"}, {2, "BUS_ADRERR"},
	    {3, "BUS_OBJERR"}, {4, "BUS_MCEERR_AR"}, {5, "BUS_MCEERR_AO"}};
	static const Name kFpe[] = {{1, "FPE_INTDIV"}, {2, "FPE_INTOVF"},
	    {3, "FPE_FLTDIV"}, {4, "FPE_FLTOVF"}, {5, "FPE_FLTUND"},
	    {6, "FPE_FLTRES"}, {7, "FPE_FLTINV"}, {8, "FPE_FLTSUB"}};
	static const Name kSegv[] = {{1, "SEGV_MAPERR"}, {2, "SEGV_ACCERR"},
	    {3, "SEGV_BNDERR"}, {4, "SEGV_PKUERR"}};
	// Not a signal number but a marker for a dump taken on request; it has to be caught before the
	// range test rejects it.
	if (code == 0xFFFFFFFF)
		return "DUMP_REQUESTED";
	// Signals 1 to 31 match the indexes of kSignals. Entry 0 is null and must not reach the return
	// in the default case, which builds a string from it.
	if (code < 1 || code > 31) {
		LogUnknown(default_reason);
		return default_reason;
	}
	const char *name = nullptr;
	std::string reason;
	switch (code) {
	case 4:
		reason = "SIGILL / ";
		name = Find(kIll, flags);
		break;
	case 7:
		reason = "SIGBUS / ";
		name = Find(kBus, flags);
		break;
	case 8:
		reason = "SIGFPE / ";
		name = Find(kFpe, flags);
		break;
	// No blank after the slash: the text enters crash signatures as it is.
	case 11:
		reason = "SIGSEGV /";
		name = Find(kSegv, flags);
		break;
	default:
		// Returns at once, so the si_code of these signals is dropped and the lookup result below
		// concerns only the four cases above.
		return kSignals[code];
	}
	if (name)
		return reason + name;
	// The signal is known but its si_code is not, so the name is kept and the number added:
	// SIGSEGV with flags 128 gives "SIGSEGV /0x00000080".
	reason += flags_text;
	LogUnknown(reason);
	return reason;
}

// Solaris numbers its signals differently, so the Linux table can't be shared: 10 is SIGBUS here
// and SIGUSR1 there. The flags show up only in the default text.
std::string
SolarisReason(uint32_t code, const std::string &default_reason)
{
	static const char *const kSignals[] = {nullptr, "SIGHUP", "SIGINT",
	    "SIGQUIT", "SIGILL", "SIGTRAP", "SIGIOT | SIGABRT", "SIGEMT",
	    "SIGFPE", "SIGKILL", "SIGBUS", "SIGSEGV", "SIGSYS", "SIGPIPE",
	    "SIGALRM", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGCLD | SIGCHLD",
	    "SIGPWR", "SIGWINCH", "SIGURG", "SIGPOLL | SIGIO", "SIGSTOP",
	    "SIGTSTP", "SIGCONT", "SIGTTIN", "SIGTTOU", "SIGVTALRM", "SIGPROF",
	    "SIGXCPU", "SIGXFSZ", "SIGWAITING", "SIGLWP", "SIGFREEZE",
	    "SIGTHAW", "SIGCANCEL", "SIGLOST", "SIGXRES", "SIGJVM1", "SIGJVM2"};
	// The bounds follow the table, whose entry 0 is null and whose last index is 40; change them
	// together.
	if (code >= 1 && code <= 40)
		return kSignals[code];
	LogUnknown(default_reason);
	return default_reason;
}

std::string
PS3Reason(uint32_t code, const std::string &default_reason)
{
	static const char *const kCodes[] = {"UNKNOWN", "TRAP_EXCEP",
	    "PRIV_INSTR", "ILLEGAL_INSTR", "INSTR_STORAGE", "INSTR_SEGMENT",
	    "DATA_STORAGE", "DATA_SEGMENT", "FLOAT_POINT", "DABR_MATCH",
	    "ALIGN_EXCEP", "MEMORY_ACCESS", "COPRO_ALIGN", "COPRO_INVALID_COM",
	    "COPRO_ERR", "COPRO_FIR", "COPRO_DATA_SEGMENT",
	    "COPRO_DATA_STORAGE", "COPRO_STOP_INSTR", "COPRO_HALT_INSTR",
	    "COPRO_HALTINSTR_UNKNOWN", "COPRO_MEMORY_ACCESS", "GRAPHIC"};
	// Unlike the signal tables, this one has a real entry at 0, "UNKNOWN", so only the upper bound
	// needs a test. It must stay the last index of kCodes.
	if (code <= 22)
		return kCodes[code];
	LogUnknown(default_reason);
	return default_reason;
}

std::string
FuchsiaReason(uint32_t code, const std::string &default_reason,
    const std::string &flags_text)
{
	// The codes are too sparse for an index, hence a search. Each name already ends in the
	// separator, so code 0x108 with flags 0 gives "FATAL_PAGE_FAULT / 0x00000000".
	static const Name kCodes[] = {{0x8, "GENERAL / "},
	    {0x108, "FATAL_PAGE_FAULT / "}, {0x208, "UNDEFINED_INSTRUCTION / "},
	    {0x308, "SW_BREAKPOINT / "}, {0x408, "HW_BREAKPOINT / "},
	    {0x508, "UNALIGNED_ACCESS / "}, {0x8008, "THREAD_STARTING / "},
	    {0x8108, "THREAD_EXITING / "}, {0x8208, "POLICY_ERROR / "},
	    {0x8308, "PROCESS_STARTING / "}};
	if (const char *name = Find(kCodes, code))
		return name + flags_text;
	LogUnknown(default_reason);
	return default_reason;
}

// Access violations and in-page errors carry the kind of access and the
// address in their parameters.
std::string
WindowsMemoryReason(const MDException &record, const char *base,
    bool status_suffix, uint64_t *address)
{
	std::string reason = base;
	// Each parameter is read only if the record's count covers it. With no parameters the base
	// name stands alone, and a kind of access other than 0, 1 or 8 adds no suffix.
	if (record.number_parameters != 0) {
		switch (uint32_t(record.exception_information[0])) {
		case 0:
			reason += "_READ";
			break;
		case 1:
			reason += "_WRITE";
			break;
		case 8:
			reason += "_EXEC";
			break;
		}
	}
	// Replaces the exception address that GetCrashReason stored with the address that was
	// accessed. With fewer than two parameters the earlier one stays.
	if (address && record.number_parameters >= 2)
		*address = record.exception_information[1];
	// An in-page error carries as its third parameter the NT status that explains why the page
	// could not be read; access violations don't ask for it.
	if (status_suffix && record.number_parameters >= 3)
		reason += " / " +
		    NTStatusToString(uint32_t(record.exception_information[2]));
	return reason;
}

} // namespace

// The address pointer may be null. Without an exception the result is an empty string and the
// address is not written.
std::string
MinidumpProcessor::GetCrashReason(Minidump *dump, uint64_t *address)
{
	MinidumpException *exception = dump->GetException();
	if (!exception || !exception->exception())
		return "";
	const MDException &record = exception->exception()->exception_record;
	if (address)
		*address = record.exception_address;

	const uint32_t code = record.exception_code;
	const uint32_t flags = record.exception_flags;
	const std::string flags_text = Hex32(flags);
	const std::string default_reason = Hex32(code) + " / " + flags_text;

	MinidumpSystemInfo *system_info = dump->GetSystemInfo();
	// Without a platform the code can't be interpreted, so the raw numbers are returned, and the
	// address keeps its full width.
	if (!system_info || !system_info->system_info())
		return default_reason;
	const MDRawSystemInfo &raw = *system_info->system_info();

	std::string reason = default_reason;
	// The same number means different things on different systems: 11 is SIGSEGV on Linux but
	// MEMORY_ACCESS on PS3. Branches that find no name leave the default text in place.
	switch (raw.platform_id) {
	case MD_OS_WIN32_WINDOWS:
	case MD_OS_WIN32_NT:
		if (code == 0xC0000005) {
			reason = WindowsMemoryReason(record,
			    "EXCEPTION_ACCESS_VIOLATION", false, address);
		} else if (code == 0xC0000006) {
			reason = WindowsMemoryReason(
			    record, "EXCEPTION_IN_PAGE_ERROR", true, address);
		} else if (const char *name = Find(kWindows, code)) {
			reason = name;
		} else {
			LogUnknown(reason);
		}
		break;
	case MD_OS_MAC_OS_X:
	case MD_OS_IOS:
		reason = MacReason(code, flags, raw.processor_architecture,
		    default_reason, flags_text);
		break;
	case MD_OS_LINUX:
	case MD_OS_ANDROID:
		reason = LinuxReason(code, flags, default_reason, flags_text);
		break;
	case MD_OS_SOLARIS:
		reason = SolarisReason(code, default_reason);
		break;
	case MD_OS_PS3:
		reason = PS3Reason(code, default_reason);
		break;
	case MD_OS_FUCHSIA:
		reason = FuchsiaReason(code, default_reason, flags_text);
		break;
	default:
		LogUnknown(reason);
		break;
	}

	// Has to follow the switch above, since WindowsMemoryReason may have stored a new address. For
	// the listed architectures the upper half is dropped, so 0xFFFFFFFF80001000 becomes
	// 0x80001000; others keep 64 bits.
	if (address) {
		switch (raw.processor_architecture) {
		case MD_CPU_ARCHITECTURE_X86:
		case MD_CPU_ARCHITECTURE_MIPS:
		case MD_CPU_ARCHITECTURE_PPC:
		case MD_CPU_ARCHITECTURE_SHX:
		case MD_CPU_ARCHITECTURE_ARM:
		case MD_CPU_ARCHITECTURE_X86_WIN64:
			*address = uint32_t(*address);
			break;
		default:
			break;
		}
	}
	return reason;
}

} // namespace dumpkit
