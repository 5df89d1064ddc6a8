// Linked into every test program: when a run of cases passes with some of
// them skipped, says so in one line and exits with RVL_TEST_SKIP_STATUS
// (skip_summary.h) once LeakSanitizer found no leak, so that CTest shows
// the test as skipped; a failing case, a leak or another failing exit keeps
// its status, and CTest shows the test as failed. The skip is told by the
// exit status alone, never by a line of output.
#include "skip_summary.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define RVL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RVL_LEAK_CHECK 1
#endif
#endif
#ifdef RVL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

bool skipped_all_passed;

bool
leaked()
{
#ifdef RVL_LEAK_CHECK
	return __lsan_do_recoverable_leak_check() != 0;
#else
	return false;
#endif
}

// Registered at the end of the run, so the first exit handler to run: with
// the status main returned, before the static destructors and the leak
// check at exit, which it makes itself.
void
exit_skipped(int status, void *)
{
	if (status != 0 || leaked())
		return; // the exit keeps its status; a leak fails it at exit
	fflush(nullptr);
	_exit(RVL_TEST_SKIP_STATUS);
}

class SkipSummary : public testing::EmptyTestEventListener {
	void
	OnTestProgramEnd(const testing::UnitTest &unit) override
	{
		if (!unit.Passed() || unit.skipped_test_count() == 0)
			return;
		printf("Skipped cases, none failed: %d of %d\n",
		    unit.skipped_test_count(), unit.test_to_run_count());
		fflush(stdout);
		if (!skipped_all_passed)
			on_exit(exit_skipped, nullptr);
		skipped_all_passed = true;
	}
};

const bool registered = [] {
	testing::UnitTest::GetInstance()->listeners().Append(new SkipSummary);
	return true;
}();

} // namespace

int
rvl_test_exit_status(int rc)
{
	if (rc != 0)
		return rc;
	if (leaked())
		return 1;
	return skipped_all_passed ? RVL_TEST_SKIP_STATUS : 0;
}
