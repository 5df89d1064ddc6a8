#include "objstore_env.h"

// Every test of this program runs on the runtime of objstore_env.h.
static ::testing::Environment *const objstore_env =
    ::testing::AddGlobalTestEnvironment(new rvl_test::ObjstoreEnv);
