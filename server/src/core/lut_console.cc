// The "lut" console command: toggles lookup-table tracing.
#include <stdlib.h>
#include <string.h>

#include "core/console.h"

#include "base/log.h"
#include "base/lut.h"

// Registers a console command that flips lookup-table tracing on "debug" and reports the resulting
// state; other input, or none, gets the usage line. Each print receives the address of the session
// state, so the value returned may differ from the initial one.
static rvl_console_session_state_t
lut_command(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	if (argc >= 1 && strcmp(argv[0], "debug") == 0) {
		bool on = rvl_lut_debug_toggle();
		rvl_console_printf(session, &state, ":: LUT debug %s\n",
		    on ? "enabled" : "disabled");
	} else {
		rvl_console_printf(session, &state, ":: Usage: lut <debug>\n");
	}
	return state;
}

void
rvl_lut_subsystem_init(struct json_object *)
{
	if (!rvl_console_register(lut_command, "lut", "Manage LUT settings.")) {
		rvl_log(RVL_LOG_ERROR, "Failed to register LUT commands.\n");
		rvl_exit_failure();
	}
}
