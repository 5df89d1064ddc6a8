#include "tenancy_env.h"

// Every test of this program runs on the runtime of tenancy_env.h.
static ::testing::Environment *const tenancy_env =
    ::testing::AddGlobalTestEnvironment(new rvl_test::TenancyEnv);
