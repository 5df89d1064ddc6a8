// Tests that need processing units: the test thread becomes the
// "maintenance" unit of a runtime with its "smr/gc" collector, as at start-up,
// and drives its own loop with RunUntil().
#pragma once

#include "../pu_env.h"

namespace rvl_test {

class ServicesEnv : public ::testing::Environment {
public:
	void
	SetUp() override
	{
		ASSERT_NE(become_maintenance(), nullptr);
		rvl_smr_subsystem_init();
	}
};

inline bool
RunUntil(const std::function<bool()> &pred, int timeout_ms = 5000)
{
	return run_until(pred, timeout_ms);
}

// Waits for a grace period of the current unit: every deferral made before
// the call has run when this returns true.
inline bool
GracePeriod()
{
	bool done = false;
	if (!rvl_smr_gc(
	        [](void *cl) { *static_cast<bool *>(cl) = true; }, &done))
		return false;
	return RunUntil([&] { return done; });
}

} // namespace rvl_test
