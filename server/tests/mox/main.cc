/*
 * Runs the linked tests under the shared environment and exits with their result; under
 * AddressSanitizer, a leak fails an otherwise passing run.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "mox_env.h"

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::GTEST_FLAG(death_test_style) = "threadsafe";
	::testing::AddGlobalTestEnvironment(new mox_test::Env);
	int rc = RUN_ALL_TESTS();
	// Units never end: leave without running static destructors.
#if defined(__SANITIZE_ADDRESS__)
	if (__lsan_do_recoverable_leak_check() != 0 && rc == 0)
		rc = 1;
#endif
	// _exit does not flush stdio, so buffered test output would be lost without these calls.
	fflush(stdout);
	fflush(stderr);
	_exit(rc);
}
