#include <gtest/gtest.h>

#include "runtime_env.h"

int
main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::GTEST_FLAG(death_test_style) = "threadsafe";
	::testing::AddGlobalTestEnvironment(new rvl_test::RuntimeEnv);
	return RUN_ALL_TESTS();
}
