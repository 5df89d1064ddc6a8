// A short text for the kind of exception a dump records, by platform.
#include "minidump_raw_internal.h"

namespace {

// One row of a platform table. The text is a string literal, so the pointer the classifier hands
// back stays valid for the whole run and nobody frees it.
struct ExceptionName {
	uint32_t code;
	const char *text;
};

constexpr ExceptionName kWindows[] = {
    {0xC0000005, "invalid-access"},
    {0xC000008C, "array-overflow"},
    {0x80000003, "breakpoint"},
    {0x80000002, "align"},
    {0xC000008D, "fpe-denormalized"},
    {0xC000008E, "fpe-divide-by-zero"},
    {0xC000008F, "fpe-inexact-result"},
    {0xC0000090, "fpe-invalid-operation"},
    {0xC0000091, "fpe-overflow"},
    {0xC0000092, "fpe-stack-overflow"},
    {0xC0000093, "fpe-underflow"},
    {0x80000001, "guard-page"},
    {0xC000001D, "ill"},
    {0xC0000006, "in-page-error"},
    {0xC0000094, "intdiv"},
    {0xC0000095, "int-overflow"},
    {0xC0000026, "invalid-disposition"},
    {0xC0000025, "noncontinuable-exception"},
    {0xC0000096, "privileged-instruction"},
    {0x80000004, "trace-trap"},
    {0xC00000FD, "stack-overflow"},
    {0x80000029, "unwind-consolidate"},
    {0x40010005, "control-c"},
    {0xC0000194, "deadlock"},
    {0xC0000409, "stack-overflow"},
    {0xC0000374, "heap-corruption"},
    {0xE0000008, "out-of-memory"},
    {0xE06D7363, "unhandled-exception"},
};

// Numbers without a row, such as 16, 20 to 23 and 26, come out as the generic "exception".
constexpr ExceptionName kSignals[] = {
    {1, "hangup"},
    {2, "interrupted"},
    {3, "quit"},
    {4, "ill"},
    {5, "breakpoint"},
    {6, "abort"},
    {7, "bus"},
    {8, "fpe"},
    {9, "killed"},
    {10, "user-defined-signal"},
    {11, "segv"},
    {12, "user-defined-signal2"},
    {13, "invalid-pipe"},
    {14, "alarm"},
    {15, "terminated"},
    {17, "child-signal"},
    {18, "continued"},
    {19, "stopped"},
    {24, "cpu-time-exceeded"},
    {25, "file-size-limit-exceeded"},
    {27, "profiling-timer-expired"},
};

constexpr ExceptionName kMach[] = {
    {1, "invalid-access"},
    {2, "ill"},
    {3, "arithmetic"},
    {4, "emulation"},
    {5, "software"},
    {6, "breakpoint"},
    {7, "syscall"},
    {8, "mach_syscall"},
    {9, "rpc_alert"},
};

// Scans the rows in order and returns the first match, or "exception" and not null for an unknown
// code. With kSignals, code 11 gives "segv" and code 16 gives "exception".
template <size_t N>
const char *
exception_map_match(const ExceptionName (&table)[N], uint32_t code)
{
	for (const auto &row : table)
		if (row.code == code)
			return row.text;
	return "exception";
}

constexpr uint32_t kPlatformWindows = 2;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kPlatformAndroid = 0x8203;
constexpr uint32_t kPlatformMac = 0x8101;
constexpr uint32_t kPlatformIos = 0x8102;

} // namespace

// Null means that no exception could be read from the dump. Once there is one, the result is
// non-null, even if the system information is unreadable or the platform is unknown.
const char *
minidump_exception_classifier(const minidump_t *dump)
{
	MINIDUMP_EXCEPTION exception;
	if (!minidump_exception_stat(dump, &exception))
		return nullptr;
	MINIDUMP_SYSTEM_INFO info;
	if (!minidump_systeminfo_stat(dump, &info))
		return "exception";
	// The platform must pick the table, because the code ranges overlap: code 1 is "hangup" on
	// Linux and "invalid-access" on Mac.
	switch (info.PlatformId) {
	case kPlatformWindows: {
		const char *text =
		    exception_map_match(kWindows, exception.ExceptionCode);
		// For these two codes the first information word refines the table's text, which stays as
		// the fallback. 0xC0000005 with 1 gives "invalid-write" and with 5 gives "invalid-access";
		// 0xC0000006 with 0 gives "invalid-read" instead of "in-page-error".
		if (exception.ExceptionCode == 0xC0000005 ||
		    exception.ExceptionCode == 0xC0000006) {
			switch (exception.ExceptionInformation[0]) {
			case 0:
				return "invalid-read";
			case 1:
				return "invalid-write";
			case 8:
				return "dep security";
			}
		}
		return text;
	}
	case kPlatformLinux:
	case kPlatformAndroid:
		return exception_map_match(kSignals, exception.ExceptionCode);
	case kPlatformMac:
	case kPlatformIos:
		return exception_map_match(kMach, exception.ExceptionCode);
	default:
		return "exception";
	}
}
