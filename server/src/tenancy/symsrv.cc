// Symbol-server settings: for each "configuration/symsrv" object the
// project's "kestrad" namespace holds "kestrad.conf" (JSON) and
// "whitelist.txt" for the separate symbol-download daemon.
#include "tenancy/symsrv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <json-c/json.h>

#include "tenancy/project.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "mox/configuration/types.h"
#include "mox/mox.h"
#include "objstore/ns.h"

namespace {

bool
fail(rvl_error_t *error, const char *message, int errnum = 0)
{
	return rvl_error_set(error, message, errnum);
}

// The namespace, its backend and the directory's path on that backend's
// disk: the files are written and removed where the path says they are.
bool
kestrad_dir(rvl_project_t *p, rvl_ns_backend_t **nsb, std::string *path,
    rvl_error_t *error)
{
	rvl_ns_t *ns = rvl_ns_open(p->ns, NULL, "kestrad", RVL_NS_F_UNMANAGED,
	    O_CREAT | O_RDWR, error);
	if (ns == NULL)
		return false;
	*nsb = rvl_ns_backend_open(
	    ns, NULL, RVL_NS_F_UNMANAGED, O_CREAT | O_RDWR, error);
	if (*nsb == NULL)
		return false;
	char buf[4096];
	int n = rvl_ns_path(buf, sizeof buf, ns, (*nsb)->storage);
	if (n < 0 || (size_t)n >= sizeof buf - 1)
		return fail(error, "failed to set whitelist path");
	*path = buf;
	return true;
}

} // namespace

bool
rvl_symsrv_settings_text(std::string *out, const char *url,
    const char *whitelist_dir, const char *settings, rvl_error_t *error)
{
	json_object *server = json_object_new_object();
	bool ok = server != NULL;
	rvl_json_put_text(server, "url", url != NULL ? url : "", &ok);
	std::string wl = std::string(whitelist_dir) + "/whitelist.txt";
	rvl_json_put_text(server, "whitelist", wl.c_str(), &ok);
	bool have_settings = false;
	if (ok && settings != NULL && *settings != '\0') {
		// The stored text is member text ("settings":{...}); it is
		// parsed and its members copied, so it cannot add servers or
		// replace the url or the whitelist path.
		std::string wrapped = "{" + std::string(settings) + "}";
		bool no_memory;
		json_object *extra =
		    rvl_json_parse_text(
		    wrapped.c_str(), wrapped.size(), &no_memory);
		if (no_memory) {
			json_object_put(server);
			return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		}
		if (extra == NULL ||
		    !json_object_is_type(extra, json_type_object)) {
			json_object_put(extra);
			json_object_put(server);
			return rvl_error_client_set(error,
			    "settings must be JSON object members", EINVAL);
		}
		json_object_object_foreach(extra, k, v)
		{
			if (strcmp(k, "url") == 0 ||
			    strcmp(k, "whitelist") == 0)
				continue;
			rvl_json_put(server, k, json_object_get(v), &ok);
			have_settings =
			    have_settings || strcmp(k, "settings") == 0;
		}
		json_object_put(extra);
	}
	if (!have_settings)
		rvl_json_put(server, "settings", json_object_new_object(), &ok);
	json_object *servers = json_object_new_array();
	bool in = servers != NULL;
	rvl_json_push(servers, server, &in);
	json_object *ss = json_object_new_object();
	bool built = ss != NULL;
	rvl_json_put(ss, "servers", servers, &built);
	json_object *doc = json_object_new_object();
	bool whole = doc != NULL;
	rvl_json_put(doc, "symbol_server", ss, &whole);
	ok = ok && in && built && whole;
	const char *text = ok ? rvl_json_text(doc,
	                            JSON_C_TO_STRING_PLAIN |
	                                JSON_C_TO_STRING_NOSLASHESCAPE, NULL)
	                      : NULL;
	if (text != NULL)
		*out = text;
	json_object_put(doc);
	return text != NULL ||
	    rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
}

bool
rvl_symsrv_write(rvl_project_t *p, const char *url, const char *settings,
    const char *whitelist, rvl_error_t *error)
{
	rvl_ns_backend_t *nsb;
	std::string dir;
	if (!kestrad_dir(p, &nsb, &dir, error))
		return false;
	std::string conf;
	if (!rvl_symsrv_settings_text(&conf, url, dir.c_str(), settings, error))
		return false;
	int dfd = rvl_ns_backend_dir_open(nsb, NULL);
	if (dfd < 0)
		return fail(error, "failed to open kestrad.conf", errno);
	int cfd = openat(dfd, ".kestrad.conf",
	    O_WRONLY | O_CREAT | O_NOFOLLOW | O_TRUNC | O_CLOEXEC, 0644);
	if (cfd < 0) {
		int e = errno;
		close(dfd);
		return fail(error, "failed to open kestrad.conf", e);
	}
	int wfd = openat(dfd, ".whitelist.txt",
	    O_WRONLY | O_CREAT | O_NOFOLLOW | O_TRUNC | O_CLOEXEC, 0644);
	if (wfd < 0) {
		int e = errno;
		close(cfd);
		close(dfd);
		return fail(error, "failed to open whitelist.txt", e);
	}
	bool ok = true;
	if (!rvl_write_exact(cfd, conf.data(), conf.size()))
		ok = fail(error, "failed to update configuration file");
	else if (!rvl_write_exact(wfd, whitelist != NULL ? whitelist : "",
	             whitelist != NULL ? strlen(whitelist) : 0))
		ok = fail(error, "failed to update whitelist");
	else if (renameat(dfd, ".kestrad.conf", dfd, "kestrad.conf") != 0)
		ok = fail(error, "failed to replace configuration file", errno);
	else if (renameat(dfd, ".whitelist.txt", dfd, "whitelist.txt") != 0)
		ok = fail(error, "failed to replace whitelist", errno);
	close(cfd);
	close(wfd);
	close(dfd);
	return ok;
}

bool
rvl_symsrv_delete(rvl_project_t *p, rvl_error_t *error)
{
	rvl_ns_backend_t *nsb;
	std::string dir;
	if (!kestrad_dir(p, &nsb, &dir, error))
		return false;
	// Objects of one project share the pair of files: whichever is
	// deleted second finds them gone, which is no failure.
	int dfd = rvl_ns_backend_dir_open(nsb, NULL);
	if (dfd < 0)
		return fail(error, "failed to unlink whitelist", errno);
	bool ok = true;
	if (unlinkat(dfd, "whitelist.txt", 0) != 0 && errno != ENOENT)
		ok = fail(error, "failed to unlink whitelist", errno);
	else if (unlinkat(dfd, "kestrad.conf", 0) != 0 && errno != ENOENT)
		ok = fail(error, "failed to unlink settings", errno);
	close(dfd);
	return ok;
}

namespace {

bool
symsrv_event(mox_model_t *, mox_op_t op, mox_object_header_t *h,
    void *closure, mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_symsrv *>(h);
	rvl_error_t e;
	switch (op) {
	case MOX_OP_CTOR:
	case MOX_OP_REFRESH:
		return true;
	case MOX_OP_CREATE:
	case MOX_OP_MUTATE:
	case MOX_OP_DELETE: {
		rvl_project_t *p = rvl_project_from_id((uint32_t)o->project);
		if (p == NULL)
			return mox_refuse_object(error, "project not found");
		// Deleted with its project, its settings stay in the store:
		// set aside with it, or found again when the deletion is
		// undone.
		if (op == MOX_OP_DELETE &&
		    rvl_project_goes_with(closure, (uint64_t)o->project))
			return true;
		// Settings that are no JSON members are the object's fault;
		// a file that cannot be written is the host's.
		std::string unused;
		if (op != MOX_OP_DELETE &&
		    !rvl_symsrv_settings_text(
		        &unused, o->url, "", o->settings, &e))
			return mox_refuse_error(error, &e);
		bool ok = op == MOX_OP_DELETE
		    ? rvl_symsrv_delete(p, &e)
		    : rvl_symsrv_write(
		          p, o->url, o->settings, o->whitelist, &e);
		if (!ok)
			mox_refuse_error(error, &e);
		return ok;
	}
	default:
		return false;
	}
}

} // namespace

void
_mox_i_register_symsrv_1(void)
{
	mox_route("configuration/symsrv", symsrv_event, 0);
}
