#include "core/maintainer.h"
#include "objstore_env.h"

// The loader checks that its joins run on the maintenance unit: this
// program's test thread is made that unit before the disks open (the
// signal handlers the namespaces register must come after it).
namespace {

class LoaderEnv : public rvl_test::ObjstoreEnv {
	void before_disks() override
	{
		json_object *conf = json_tokener_parse("{\"watchdog\": {\"interval\": 60, "
		    "\"timeout\": 600}}");
		rvl_maintainer_setup(conf);
		json_object_put(conf);
	}
};

::testing::Environment *const loader_env =
    ::testing::AddGlobalTestEnvironment(new LoaderEnv);

} // namespace
