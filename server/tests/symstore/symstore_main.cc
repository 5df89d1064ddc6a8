#include "symstore_env.h"

// Every test of this program runs on the runtime of symstore_env.h.
static ::testing::Environment *const symstore_env =
    ::testing::AddGlobalTestEnvironment(new rvl_test::SymstoreEnv);
