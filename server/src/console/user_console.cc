// The socket console's "user" command.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/array.h"
#include "tenancy/auth.h"
#include "tenancy/password.h"
#include "tenancy/user.h"
#include "core/console.h"
#include "base/log.h"

namespace {

// Implements the console's "user" command: user_command picks list, login or logout by the first
// argument. Login is asynchronous. user_login detaches the session with rvl_console_float, starts
// the authentication and returns FLOATED; login_done later reports the outcome and hands the
// session back with rvl_console_resume. A login_attempt carries the state between the two. Each
// function passes its state variable to rvl_console_printf, which can change it, and so returns or
// resumes with the result of the output.
rvl_console_session_state_t
user_list(rvl_console_session_t *session)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	struct rvl_array *users = rvl_users_get();
	// Stays in scope until the function returns, so it covers each read of length and value in the
	// walk.
	rvl_array_reader g(users);

	for (uint32_t i = 0; i < users->length; i++) {
		auto *u = static_cast<const rvl_user_t *>(users->value[i]);
		const char *star = u->superuser ? "*" : " ";
		bool ok;
		// The method says which member of the union is valid; the hash is read only in the
		// password case.
		switch (u->auth_descr.method) {
		case RVL_AUTH_METHOD_PASSWORD: {
			// Never the hash itself: only its form.
			const rvl_auth_hash_t *h =
			    &u->auth_descr.u.by_password.hash;
			ok = rvl_console_printf(session, &state,
			    "%s [%llu] %-30s %s\n      Password: %s\n", star,
			    (unsigned long long)u->uid.id, u->username,
			    u->email,
			    h->kind == RVL_AUTH_HASH_CRYPT ? "yescrypt"
			        : h->kind == RVL_AUTH_HASH_LEGACY
			        ? "salted sha256"
			        : "none");
			break;
		}
		case RVL_AUTH_METHOD_PAM:
		case RVL_AUTH_METHOD_SAML:
			ok = rvl_console_printf(session, &state,
			    "%s [%llu] %-30s %s\n      PAM\n", star,
			    (unsigned long long)u->uid.id, u->username,
			    u->email);
			break;
		default:
			ok = rvl_console_printf(session, &state,
			    "%s [%llu] %-30s %s\n      UnknownAuth\n", star,
			    (unsigned long long)u->uid.id, u->username,
			    u->email);
			break;
		}
		// The breaks above leave only the switch, so a failed write needs this test to end the
		// walk. The state set by that write is then returned.
		if (!ok)
			break;
	}
	return state;
}

// Owned by user_login until rvl_auth_user_login accepts it, then by login_done; whichever holds it
// last frees it. It keeps the uid and not a user pointer, because the user is looked up again on
// completion.
struct login_attempt {
	rvl_console_session_t *session;
	int64_t uid;
	char *password; // kept for a hash upgrade; wiped when done
};

void
login_done(rvl_auth_state_t *, rvl_auth_result_t result, void *closure)
{
	auto *a = static_cast<login_attempt *>(closure);
	// Copied out because the attempt is deleted before the session is resumed.
	rvl_console_session_t *session = a->session;
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	// Null if the uid no longer resolves. Even a successful result is then handled as a failed
	// attempt and answered with the invalid-credentials text.
	rvl_user_t *u = rvl_user_from_uid(a->uid);

	if (result == RVL_AUTH_RESULT_SUCCESS && u != nullptr) {
		rvl_console_auth_attempt_succeeded(session);
		rvl_console_printf(session, &state, ":: OK %s\n", u->username);
		if (rvl_auth_hash_needs_upgrade(
		        &u->auth_descr.u.by_password.hash) &&
		    u->auth_descr.method == RVL_AUTH_METHOD_PASSWORD) {
			// A failed upgrade is only logged; the login already granted stands.
			mox_error_t e = {};
			if (!rvl_user_password_upgrade(a->uid, a->password, &e))
				rvl_log(RVL_LOG_ERROR,
				    "Failed to upgrade the password hash of "
				    "user %s: %s\n",
				    u->username,
				    e.message != nullptr ? e.message : "");
		}
	} else {
		rvl_console_auth_attempt_failed(session);
		rvl_console_printf(session, &state, "%s",
		    result == RVL_AUTH_RESULT_BAD_PASSWORD || u == nullptr
		        ? ":: Invalid username and/or password\n"
		        : result == RVL_AUTH_RESULT_EXPIRED
		        ? ":: Credentials expired\n"
		        : result == RVL_AUTH_RESULT_NOPERM
		        ? ":: Permission denied\n"
		        : ":: Authentication error\n");
	}
	// Wiped before it is freed, while strlen can still read the length of the clear text.
	rvl_auth_wipe(a->password, strlen(a->password));
	free(a->password);
	delete a;
	// Comes last: it ends the floated state that user_login left, with the state from the output
	// above.
	rvl_console_resume(session, state);
}

rvl_console_session_state_t
user_login(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	if (argc != 3) {
		rvl_console_printf(
		    session, &state, ":: Usage: login <username> <password>\n");
		return state;
	}
	// A uid of -1 means that nobody is logged in; user_logout sets the same value.
	if (rvl_console_user(session) != -1) {
		rvl_console_printf(session, &state, ":: Must logout first.\n");
		return state;
	}
	rvl_user_t *u = rvl_user_get(nullptr, argv[1]);
	// The same wording as login_done uses for a bad password, so the text does not tell an unknown
	// name from a wrong password.
	if (u == nullptr) {
		rvl_console_printf(
		    session, &state, ":: Invalid username and/or password\n");
		return state;
	}
	auto *a = new (std::nothrow)
	    login_attempt{session, u->uid.id, strdup(argv[2])};
	// Floating is tried last, so a failed allocation never leaves the session detached. free
	// accepts the null password of a failed strdup.
	if (a == nullptr || a->password == nullptr ||
	    !rvl_console_float(session)) {
		if (a != nullptr) {
			free(a->password);
			delete a;
		}
		return RVL_CONSOLE_SESSION_S_TERMINATE;
	}
	// Set before the login starts, so the attempt has its user by the time success or failure is
	// reported.
	rvl_console_auth_attempt_user_set(session, u->uid.id);
	// Once this returns true, login_done owns the attempt, and it must not be touched here.
	if (!rvl_auth_user_login(rvl_console_auth_dp(), &u->auth_descr,
	        rvl_console_auth_state_get(session), nullptr, argv[1], argv[2],
	        login_done, a)) {
		rvl_auth_wipe(a->password, strlen(a->password));
		free(a->password);
		delete a;
		rvl_console_auth_attempt_failed(session);
		// The login did not start, so login_done will not resume the session; it is pinned again
		// here and the command ends in the ordinary way.
		state = rvl_console_pin(session);
		rvl_console_printf(
		    session, &state, ":: Authentication failure\n");
		return state;
	}
	return RVL_CONSOLE_SESSION_S_FLOATED;
}

rvl_console_session_state_t
user_logout(rvl_console_session_t *session)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	int64_t uid = rvl_console_user(session);

	if (uid == -1) {
		rvl_console_printf(session, &state, ":: Already logged out\n");
		return state;
	}
	rvl_auth_state_t *as = rvl_console_auth_state_get(session);
	// A failure is only logged: the session's user is cleared below in either case, and the
	// console answers OK.
	if (!rvl_auth_user_logout(as, nullptr, nullptr)) {
		rvl_user_t *u = rvl_user_from_uid(uid);
		rvl_log(RVL_LOG_ERROR,
		    "Failed to schedule console logout for user %s.\n",
		    u != nullptr ? u->username : "");
	}
	rvl_console_user_set(session, -1);
	rvl_console_printf(session, &state, ":: OK\n");
	return state;
}

rvl_console_session_state_t
user_command(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	// argv[0] is the word after "user": "user login ann pw" arrives with argc 3, which is the
	// count user_login checks for.
	if (argc >= 1 && strcmp(argv[0], "list") == 0)
		return user_list(session);
	if (argc >= 1 && strcmp(argv[0], "login") == 0)
		return user_login(session, argc, argv);
	if (argc >= 1 && strcmp(argv[0], "logout") == 0)
		return user_logout(session);
	rvl_console_printf(
	    session, &state, ":: Usage: user <list | login | logout>\n");
	return state;
}

} // namespace

// Makes the command available by name; if registration fails, the process exits.
void
rvl_user_console_register(void)
{
	if (!rvl_console_register(user_command, "user", "Manage users.")) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to register user console command.\n");
		rvl_exit_failure();
	}
}
