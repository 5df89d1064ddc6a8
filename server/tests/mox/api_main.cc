#include "../access/access_env.h"

#include "rest_accounts/signup_config.h"
#include "core/maintainer.h"

// The accounts graph of access_env.h with the real sign-up routes, and the
// test thread as the maintenance unit that the configuration routes hand
// their work to.
class MoxApiEnv : public access_test::Env {
	void
	SetUp() override
	{
		access_test::Env::SetUp();
		mox_object_find("configuration/signup_pending", nullptr)->cb =
		    rvl_signup_pending_event;
		mox_object_find("configuration/signup_whitelist", nullptr)->cb =
		    rvl_signup_whitelist_event;
	}

	void
	before_disks() override
	{
		json_object *conf =
		    json_tokener_parse("{\"watchdog\": "
		                       "{\"interval\": 60, \"timeout\": 600}}");
		rvl_maintainer_setup(conf);
		json_object_put(conf);
	}
};

static ::testing::Environment *const mox_api_env =
    ::testing::AddGlobalTestEnvironment(new MoxApiEnv);
