// The "namespace" console command: "namespace ls [-l] [-R] [path]".
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/console.h"
#include "getopt/getopt.h"
#include "base/log.h"
#include "objstore/ns.h"

namespace {

// Answers the console's listing command: it resolves an optional path from the root, one component
// at a time, then prints the namespace it reaches. Children come from the in-memory list and
// objects from the object table, so a child that is not in memory is not shown. One listing record
// carries the session, the options and the session state through the recursion; printing gets a
// pointer to that state, and it goes back to the console when the listing ends.
constexpr const char kUsage[] = ":: Usage: namespace ls [-l] [-R] [path]\n";

struct listing {
	rvl_console_session_t *session;
	rvl_console_session_state_t state;
	bool objects;
	bool recurse;
};

void
list_ns(listing *l, rvl_ns_t *ns)
{
	char path[4096];

	// A path that does not fit the buffer ends this branch silently: neither the namespace's
	// objects nor its children are printed.
	if (rvl_ns_path(path, sizeof path, ns, nullptr) < 0)
		return;
	if (l->objects) {
		// Each object through a lookup of its own (a packed slot gets
		// its record back for the line, its size read from the file).
		uint64_t end = __atomic_load_n(
		    &ns->objects.first_invalid, __ATOMIC_ACQUIRE);
		// The end is read once, so objects that extend the table during the listing are left out
		// and the loop stays bounded while ids are handed out.
		for (uint64_t id = ns->objects.first; id < end; id++) {
			rvl_object_t *obj = rvl_ns_object_get(ns, id, l);
			if (obj == nullptr)
				continue;
			// A size of 0 is taken as not loaded yet; if loading leaves it at 0, the line is
			// printed all the same.
			if (obj->stat.ost_size == 0)
				rvl_object_metadata_load(obj, nullptr);
			bool tx = (obj->loc.flags & RVL_OBJECT_F_TX) != 0;
			// Ids print as at least four hex digits: a transacted object with id 26 shows as
			// tx.001A.
			rvl_console_printf(l->session, &l->state,
			    "%c-- %10luB %s/%s%04lX.%s%s%s\n", 'o',
			    (unsigned long)obj->stat.ost_size, path,
			    tx ? "tx." : "rx.",
			    (unsigned long)obj->loc.id.value,
			    rvl_object_format_extension(obj->loc.format),
			    obj->loc.name != nullptr ? ":" : "",
			    obj->loc.name != nullptr ? obj->loc.name : "");
			rvl_object_close(obj, l);
		}
	}
	// Keeps the children's list from changing during the walk. The recursion takes each child's
	// lock with this one still held, so the locking order is parent before child.
	rvl_ns_lock(ns);
	rvl_ns_t *c;
	LIST_FOREACH(c, &ns->cache, linkage)
	{
		bool unmanaged = (rvl_ns_flags(c) & RVL_NS_F_UNMANAGED) != 0;
		rvl_console_printf(l->session, &l->state, "n%c- %10luT %s/%s\n",
		    unmanaged ? 'u' : 'm', (unsigned long)c->next_txid, path,
		    c->loc.name);
		if (l->recurse)
			list_ns(l, c);
	}
	rvl_ns_unlock(ns);
}

rvl_console_session_state_t
usage_error(rvl_console_session_t *session, const char *why)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	rvl_console_printf(session, &state, ":: Error: %s\n", why);
	rvl_console_printf(session, &state, "%s", kUsage);
	return state;
}

rvl_console_session_state_t
namespace_ls(rvl_console_session_t *session, int argc, const char **argv)
{
	static const getopt_option_t opts[] = {
	    {"long", 'l', GETOPT_OPTION_TYPE_NO_ARG, nullptr, 'l',
	        "list objects", nullptr},
	    {"recursive", 'R', GETOPT_OPTION_TYPE_NO_ARG, nullptr, 'R',
	        "descend", nullptr},
	    {nullptr, 0, GETOPT_OPTION_TYPE_NO_ARG, nullptr, 0, nullptr,
	        nullptr},
	};
	listing l = {session, RVL_CONSOLE_SESSION_S_CONTINUE, false, false};
	const char *arg = nullptr;
	getopt_context_t ctx;
	if (getopt_create_context(&ctx, argc, argv, opts) != 0)
		return usage_error(session, "Invalid argument.");
	for (int r; (r = getopt_next(&ctx)) != -1;) {
		switch (r) {
		case 'l':
			l.objects = true;
			break;
		case 'R':
			l.recurse = true;
			break;
		case '+':
			if (arg != nullptr)
				return usage_error(
				    session, "Too many arguments.");
			arg = ctx.current_opt_arg;
			break;
		default:
			return usage_error(session, "Invalid argument.");
		}
	}
	rvl_ns_t *ns = rvl_ns_root_get();
	if (arg != nullptr) {
		if (strlen(arg) >= 4096)
			return usage_error(session, "Namespace too long.\n");
		// One slash is dropped at either end: /u/p/ becomes u/p, and / becomes empty, which skips
		// the loop and lists the root.
		std::string rest(arg);
		if (!rest.empty() && rest.front() == '/')
			rest.erase(0, 1);
		if (!rest.empty() && rest.back() == '/')
			rest.pop_back();
		size_t at = 0;
		// For u/p (length 3) at goes 0, 2, 4 and the loop ends. Equality is let in so that a slash
		// still left at the end yields an empty component, which is refused.
		while (!rest.empty() && at <= rest.size()) {
			size_t slash = rest.find('/', at);
			if (slash == std::string::npos)
				slash = rest.size();
			std::string comp = rest.substr(at, slash - at);
			at = slash + 1;
			rvl_error_t e = {};
			// Components are checked like every namespace name:
			// "..", "." and empty ones open nothing.
			rvl_ns_t *child =
			    rvl_ns_open(ns, nullptr, comp.c_str(), 0, 0, &e);
			if (child == nullptr) {
				rvl_console_printf(session, &l.state,
				    ":: Cannot access namespace '%s': %s\n",
				    arg, "No such namespace.");
				return l.state;
			}
			ns = child;
		}
	}
	list_ns(&l, ns);
	rvl_console_printf(session, &l.state, ":: End of listing.\n");
	return l.state;
}

rvl_console_session_state_t
namespace_command(rvl_console_session_t *session, int argc, const char **argv)
{
	// argv[0] is the subcommand (the option parser skips it).
	if (argc >= 1 && strcmp(argv[0], "ls") == 0)
		return namespace_ls(session, argc, argv);
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;
	rvl_console_printf(
	    session, &state, ":: Usage: namespace <subcommand> [options]\n");
	rvl_console_printf(session, &state, ":: Valid subcommands: ls\n");
	return state;
}

} // namespace

void
rvl_ns_console_register(void)
{
	if (!rvl_console_register(
	        namespace_command, "namespace", "Namespace introspection")) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to register namespace commands.\n");
		rvl_exit_failure();
	}
}
