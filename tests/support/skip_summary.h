#pragma once
// The exit status by which CTest tells a skipped test from a passed one
// (SKIP_RETURN_CODE, cmake/RavlenTesting.cmake and RavlenGtestSuites.cmake):
// a test program exits with it when every case that ran passed, some were
// skipped, no memory leaked (LeakSanitizer) and it would otherwise have
// exited with 0. A failing case, a leak or any other failing exit keeps its
// status, so a skip never hides a failure.
#define RVL_TEST_SKIP_STATUS 77

// For a main that leaves with _exit (no exit handlers run): the status to
// leave with after RUN_ALL_TESTS returned rc, the leak check made.
int rvl_test_exit_status(int rc);
