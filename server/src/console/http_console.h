#pragma once
// The administration HTTP server (listener type "http/mox") on the
// maintenance unit, and its default listener.

struct json_object;

// Reads the "console" block ("bind", "ssl"), creates the "mox" server
// template and registers the default-listener bootstrap. Runs on the
// maintenance unit during start-up; a failure ends the process.
void rvl_console_http_subsystem_init(struct json_object *json);
