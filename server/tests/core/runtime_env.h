#pragma once
// The test thread becomes the "maintenance" unit (id 0) of a runtime with
// the "smr/gc" collector, as at start-up; tests drive its loop with
// run_until().

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/smr.h"

namespace rvl_test {

inline rvl_pu_t *maintenance;

class RuntimeEnv : public ::testing::Environment {
public:
	void SetUp() override
	{
		rvl_pu_runtime_init_for_tests(nullptr, nullptr);
		maintenance = rvl_pu_put(RVL_PU_WORKLOAD_RT | RVL_PU_WORKLOAD_IDLE,
		    RVL_PU_F_EPOLL | RVL_PU_F_SMR, "maintenance");
		ASSERT_NE(maintenance, nullptr);
		rvl_smr_collector_start();
	}
};

// Runs the current unit's loop until pred() holds or the time runs out.
inline bool
run_until(const std::function<bool()> &pred, int timeout_ms = 10000)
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

} // namespace rvl_test
