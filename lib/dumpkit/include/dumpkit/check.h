#pragma once
// dumpkit's one invariant check. A broken one is a caller's bug, never a
// fault of the data being read (bad input is reported, not checked): the
// expression and the stated reason go to the log sink as an error line, then
// the process aborts. Checked in every build.

namespace dumpkit {
[[noreturn]] void CheckFailed(
    const char *expression, const char *reason, const char *file, int line);
} // namespace dumpkit

#define DUMPKIT_CHECK(condition, reason)       \
	((condition) ? (void)0                 \
	             : ::dumpkit::CheckFailed( \
	                   #condition, reason, __FILE__, __LINE__))
