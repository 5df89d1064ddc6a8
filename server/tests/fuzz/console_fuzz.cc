// Console command lines come from whoever reaches the console socket: each
// NUL-separated line of the input runs in one session against commands that
// echo what they were given, and the lookup-table command.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/console.h"
#include "fuzz_support.h"
#include "base/log.h"
#include "objstore/subsystems.h"

namespace {

// Words arrive split on blanks: none empty, none holding a separator.
rvl_console_session_state_t
echo_command(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	for (int i = 0; i < argc; i++) {
		if (argv[i] == nullptr || argv[i][0] == '\0' ||
		    strpbrk(argv[i], " \t\r\n") != nullptr)
			abort();
		rvl_console_printf(session, &state, "%d %s\n", i, argv[i]);
	}
	if (argv[argc] != nullptr)
		abort();
	return state;
}

rvl_console_session_state_t
close_command(rvl_console_session_t *, int, const char **)
{
	return RVL_CONSOLE_SESSION_S_GRACEFUL_CLOSE;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool registered = [] {
		rvl_fuzz_quiet();
		rvl_lut_subsystem_init(nullptr);
		return rvl_console_register(
		           echo_command, "echo", "Echo the words.") &&
		    rvl_console_register(
		        close_command, "quit", "Close the session.");
	}();
	if (!registered)
		abort();

	std::string input(reinterpret_cast<const char *>(data), size);
	rvl_console_session_t *session = rvl_console_session_create();
	if (session == nullptr)
		return 0;
	for (size_t at = 0; at <= input.size();) {
		size_t end = input.find('\0', at);
		if (end == std::string::npos)
			end = input.size();
		std::string line = input.substr(at, end - at);
		if (rvl_console_execute(session, line.c_str()) !=
		    RVL_CONSOLE_SESSION_S_CONTINUE)
			break;
		at = end + 1;
	}
	rvl_console_session_destroy(session);
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const std::string seeds[] = {
	    std::string("echo a  b\tc\r\n") + '\0' + "lut debug" + '\0' +
	        "lut" + '\0' + "help",
	    std::string("  \t ") + '\0' + "nosuch word" + '\0' + "quit" + '\0' +
	        "echo after",
	};
	for (const std::string &s : seeds)
		add(reinterpret_cast<const uint8_t *>(s.data()), s.size(), ctx);
}
