// The renderings of dumps: a client asks for a stored minidump or
// PLCrashReporter report as it was stored, or as "json.gz" or "txt.gz";
// a rendering made once is kept beside the object, a missing one is made by
// the render program in a fork helper while the request waits.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tenancy/project.h"
#include "dumpkit/dumpkit.h"
#include "services/fork.h"
#include "base/log.h"
#include "objstore/object.h"
#include "objstore/object_fork.h"
#include "objstore/object_impl.h"
#include "symstore/symdb.h"

rvl_object_t *
rvl_dumpkit_marshal(const rvl_dumpkit_marshal_config_t *config,
    rvl_marshal_object_t *target, const char *resource,
    rvl_object_marshal_cb_t *cb, void *closure, size_t closure_len,
    rvl_error_t *error)
{
	rvl_object_t *obj = target->obj;
	if (resource == nullptr || strcmp(resource, "raw") == 0 ||
	    strcmp(resource, config->raw_resource) == 0) {
		target->suffix = config->raw_resource;
		return obj;
	}
	rvl_error_t absent = {};
	rvl_object_resource_t *kept = rvl_object_resource_open(
	    obj, resource, nullptr, RVL_OBJECT_F_CACHE_ONLY, &absent);
	if (kept != nullptr)
		return &kept->fork->obj;

	const bool renders = strcmp(resource, "json.gz") == 0
	    ? config->to_json_gz
	    : strcmp(resource, "txt.gz") == 0 ? config->to_txt_gz
	                                      : false;
	if (!renders) {
		rvl_error_client_set(error, "resource not found", 0);
		return nullptr;
	}
	auto *project =
	    static_cast<rvl_project_t *>(rvl_object_project(obj->loc.ns));
	if (project == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Invalid object context.\n");
		return nullptr;
	}
	// The symbol root lives as long as the project's symbol database, which
	// outlives this task; the other texts are the process's own.
	const char *root = project->symdb != nullptr
	    ? rvl_symdb_symbol_root(project->symdb)
	    : "";
	const char *download = rvl_symbol_download_path();
	rvl_log(RVL_LOG_DEBUG, "Using symbol path [%s]\n", root);
	const char *const extra[] = {root, download};
	return rvl_object_marshal_render(target, resource, cb, closure,
	    closure_len, rvl_dumpkit_render_program(), extra, 2, EAGAIN, error);
}
