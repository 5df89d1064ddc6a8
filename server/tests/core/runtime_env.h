#pragma once
// The test thread becomes the "maintenance" unit (id 0) of a runtime with
// the "smr/gc" collector, as at start-up; tests drive its loop with
// run_until(). The process has a run directory of its own, removed at the
// end, for the files subsystems keep there (the TLS identity's).

#include <json-c/json.h>

#include <memory>
#include <string>

#include "../pu_env.h"
#include "base/cbuf.h"
#include "core/console.h"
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

// A configuration block from its JSON text.
inline struct json_object *
doc(const char *text)
{
	return json_tokener_parse(text);
}

// What the maintenance console answers a command line, and the state the
// session is left in.
inline std::string
run(const char *line, rvl_console_session_state_t *state = nullptr)
{
	rvl_console_session_t *s = rvl_console_session_create();
	rvl_console_session_state_t st = rvl_console_execute(s, line);
	if (state != nullptr)
		*state = st;
	size_t n;
	char *p = rvl_cbuf_memory(*rvl_console_buffer(s), &n);
	std::string out(p, n);
	rvl_console_session_destroy(s);
	return out;
}

} // namespace rvl_test
