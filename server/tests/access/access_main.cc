#include "access_env.h"

// Every test of this program runs on the object graph of access_env.h.
static ::testing::Environment *const access_env =
    ::testing::AddGlobalTestEnvironment(new access_test::Env);
