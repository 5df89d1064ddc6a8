#pragma once
// Tests that need processing units: the test thread becomes the "maintenance"
// unit (id 0) of a runtime, as at start-up, and drives its own loop.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/smr.h"

namespace rvl_test {

// Makes the calling thread the "maintenance" unit; null on failure.
inline rvl_pu_t *
become_maintenance()
{
	rvl_pu_runtime_init_for_tests(nullptr, nullptr);
	return rvl_pu_put(RVL_PU_WORKLOAD_RT | RVL_PU_WORKLOAD_IDLE,
	    RVL_PU_F_EPOLL | RVL_PU_F_SMR, "maintenance");
}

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
