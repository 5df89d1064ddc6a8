#include "services_env.h"

// Every test of this program runs on the runtime of services_env.h.
static ::testing::Environment *const services_env =
    ::testing::AddGlobalTestEnvironment(new rvl_test::ServicesEnv);
