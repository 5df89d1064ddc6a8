#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "runtime_env.h"

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::GTEST_FLAG(death_test_style) = "threadsafe";
	::testing::AddGlobalTestEnvironment(new rvl_test::RuntimeEnv);
	int rc = RUN_ALL_TESTS();
	// Units never end: leave as the server does, without running static
	// destructors under threads that still use them.
#if defined(__SANITIZE_ADDRESS__)
	if (__lsan_do_recoverable_leak_check() != 0 && rc == 0)
		rc = 1;
#endif
	fflush(stdout);
	fflush(stderr);
	_exit(rc);
}
