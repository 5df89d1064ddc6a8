#pragma once
#include "../services/services_env.h"
namespace rvl_test { using ObjstoreEnv = ServicesEnv; }
