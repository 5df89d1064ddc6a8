#pragma once
// The maintenance unit: the main thread's loop, which receives signals,
// runs the hang watchdog and keeps the supervisor's heartbeat.

struct json_object;
struct rvl_pu;

void rvl_maintainer_subsystem_init(struct json_object *json);
void rvl_maintainer_setup(struct json_object *json); // the work of the above
bool rvl_maintainer(void);
struct rvl_pu *rvl_maintainer_pu_get(void);

// Reads the "watchdog" block; exits with status 1 on a bad value.
void rvl_maintainer_watchdog_config(
    struct json_object *json, int *interval, int *timeout);
// One run of the watchdog timer's handler (tests call it directly).
void rvl_maintainer_watchdog_run(void);
