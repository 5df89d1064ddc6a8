#pragma once
// The test thread becomes the "maintenance" unit (id 0) of a runtime with
// the "smr/gc" collector, as at start-up; tests drive its loop with
// run_until().

#include "../pu_env.h"

namespace rvl_test {

inline rvl_pu_t *maintenance;

class RuntimeEnv : public ::testing::Environment {
public:
	void
	SetUp() override
	{
		maintenance = become_maintenance();
		ASSERT_NE(maintenance, nullptr);
		rvl_smr_collector_start();
	}
};

} // namespace rvl_test
