#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "runtime_env.h"
#include "skip_summary.h"

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::GTEST_FLAG(death_test_style) = "threadsafe";
	::testing::AddGlobalTestEnvironment(new rvl_test::RuntimeEnv);
	int rc = RUN_ALL_TESTS();
	// Units never end: leave as the server does, without running static
	// destructors under threads that still use them (the leak check and
	// the skip status as at any test program's exit).
	rc = rvl_test_exit_status(rc);
	fflush(stdout);
	fflush(stderr);
	_exit(rc);
}
