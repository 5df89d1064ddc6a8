// The socket console's "user" command.
#include <stdlib.h>
#include <string.h>

#include "array.h"
#include "configuration/user.h"
#include "console/console.h"
#include "log.h"

namespace {

// Adds a "user" command to the console registry and answers its "list" word with one entry per
// user: a star for superusers, the id, the names and the form of authentication. The command word
// is already stripped when user_command runs, so "user list" arrives as argc 1 with argv[0]
// "list". Replies collect in the session's buffer.
rvl_console_session_state_t
user_list(rvl_console_session_t *session)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	struct rvl_array *users = rvl_users_get();
	rvl_array_reader g(users);

	for (uint32_t i = 0; i < users->length; i++) {
		auto *u = static_cast<const rvl_user_t *>(users->value[i]);
		const char *star = u->superuser ? "*" : " ";
		bool ok;
		switch (u->auth_descr.method) {
		case RVL_AUTH_METHOD_PASSWORD: {
			// Never the hash itself: only its form.
			const rvl_auth_hash_t *h = &u->auth_descr.u.by_password.hash;
			ok = rvl_console_printf(session, &state,
			    "%s [%llu] %-30s %s\n      Password: %s\n", star,
			    (unsigned long long)u->uid.id, u->username, u->email,
			    h->kind == RVL_AUTH_HASH_CRYPT ? "yescrypt" :
			    h->kind == RVL_AUTH_HASH_LEGACY ? "salted sha256" :
			    "none");
			break;
		}
		case RVL_AUTH_METHOD_PAM:
		case RVL_AUTH_METHOD_SAML:
			ok = rvl_console_printf(session, &state,
			    "%s [%llu] %-30s %s\n      PAM\n", star,
			    (unsigned long long)u->uid.id, u->username, u->email);
			break;
		default:
			ok = rvl_console_printf(session, &state,
			    "%s [%llu] %-30s %s\n      UnknownAuth\n", star,
			    (unsigned long long)u->uid.id, u->username, u->email);
			break;
		}
		// A failed print ends the listing. The state was passed to it by address, so the caller
		// receives whatever the print left there.
		if (!ok)
			break;
	}
	return state;
}

rvl_console_session_state_t
user_command(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	if (argc >= 1 && strcmp(argv[0], "list") == 0)
		return user_list(session);
	rvl_console_printf(session, &state,
	    ":: Usage: user <list | login | logout>\n");
	return state;
}

} // namespace

void
rvl_user_console_register(void)
{
	// Runs at start-up; a failed registration ends the process with status 1.
	if (!rvl_console_register(user_command, "user", "Manage users.")) {
		rvl_log(RVL_LOG_EMERG, "Failed to register user console command.\n");
		exit(1);
	}
}
