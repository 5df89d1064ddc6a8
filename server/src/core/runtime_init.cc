// The start-up entry points of the runtime, called from the initialiser
// table. They live in their own object so that linking the runtime's
// operations never drags them in with them; each does its work through the
// function named beside its declaration.
#include "core/maintainer.h"
#include "core/pu.h"
#include "core/refcount.h"
#include "core/smr.h"
#include "core/tsc.h"
#include "core/metrics.h"

void
rvl_md_init(void)
{
	rvl_md_setup();
}

void
rvl_pu_subsystem_init(struct json_object *json)
{
	rvl_pu_subsystem_setup(json);
}

void
rvl_smr_subsystem_init(void)
{
	rvl_smr_collector_start();
}

void
rvl_refcount_subsystem_init(struct json_object *json)
{
	rvl_refcount_configure(json);
}

void
rvl_pu_console_init(void)
{
	rvl_pu_console_register();
}

void
rvl_metric_subsystem_init(struct json_object *json)
{
	rvl_metric_setup(json);
}

bool
rvl_maintenance_unit_put(void)
{
	return rvl_pu_put(RVL_PU_WORKLOAD_RT | RVL_PU_WORKLOAD_IDLE,
	           RVL_PU_F_EPOLL | RVL_PU_F_SMR, "maintenance") != nullptr;
}

void
rvl_maintainer_subsystem_init(struct json_object *json)
{
	rvl_maintainer_setup(json);
}
