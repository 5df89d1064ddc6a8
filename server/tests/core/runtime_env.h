#pragma once
// The test thread becomes the "maintenance" unit (id 0) of a runtime with
// the "smr/gc" collector, as at start-up; tests drive its loop with
// run_until(). The process has a run directory of its own, removed at the
// end, for the files subsystems keep there (the TLS identity's).

#include <memory>

#include "../pu_env.h"
#include "../temp_dir.h"
#include "base/config.h"

namespace rvl_test {

inline rvl_pu_t *maintenance;

class RuntimeEnv : public ::testing::Environment {
public:
	void
	SetUp() override
	{
		run_dir_ = std::make_unique<TempDir>();
		cf.varprefix = run_dir_->path().c_str();
		maintenance = become_maintenance();
		ASSERT_NE(maintenance, nullptr);
		rvl_smr_collector_start();
	}
	void
	TearDown() override
	{
		cf.varprefix = RVL_DEFAULT_VARPREFIX;
		run_dir_.reset();
	}

private:
	std::unique_ptr<TempDir> run_dir_;
};

} // namespace rvl_test
