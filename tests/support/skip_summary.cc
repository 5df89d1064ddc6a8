// Linked into every test program: when a run of several cases passes with
// some of them skipped, says so in one line that CTest's skip pattern for a
// grouped suite matches (cmake/RavlenGtestSuites.cmake), so that the suite
// shows as skipped in CTest's summary instead of passed. A run with a
// failing case prints no such line: it fails.
#include <gtest/gtest.h>

namespace {

class SkipSummary : public testing::EmptyTestEventListener {
	void
	OnTestProgramEnd(const testing::UnitTest &unit) override
	{
		if (!unit.Passed() || unit.skipped_test_count() == 0)
			return;
		printf("Skipped cases, none failed: %d of %d\n",
		    unit.skipped_test_count(), unit.test_to_run_count());
		fflush(stdout);
	}
};

const bool registered = [] {
	testing::UnitTest::GetInstance()->listeners().Append(new SkipSummary);
	return true;
}();

} // namespace
