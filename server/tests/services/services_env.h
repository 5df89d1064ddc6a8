// Tests that need processing units: the test thread becomes the
// "maintenance" unit of a runtime with its "smr/gc" collector, as at start-up,
// and drives its own loop with RunUntil().
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/smr.h"

namespace rvl_test {

class ServicesEnv : public ::testing::Environment {
public:
	void SetUp() override
	{
		rvl_pu_runtime_init_for_tests(nullptr, nullptr);
		rvl_pu_t *pu = rvl_pu_put(RVL_PU_WORKLOAD_RT | RVL_PU_WORKLOAD_IDLE,
		    RVL_PU_F_EPOLL | RVL_PU_F_SMR, "maintenance");
		ASSERT_NE(pu, nullptr);
		rvl_smr_subsystem_init();
	}
};

// Runs the current unit's loop until pred() holds or the time runs out.
inline bool
RunUntil(const std::function<bool()> &pred, int timeout_ms = 5000)
{
	auto end = std::chrono::steady_clock::now() +
	    std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		rvl_io_iterate(&rvl_pu_current()->notify, 10);
	}
	return true;
}

// Waits for a grace period of the current unit: every deferral made before
// the call has run when this returns true.
inline bool
GracePeriod()
{
	bool done = false;
	if (!rvl_smr_gc([](void *cl) { *static_cast<bool *>(cl) = true; }, &done))
		return false;
	return RunUntil([&] { return done; });
}

} // namespace rvl_test
