// Tests of the object store run on a runtime like the server's: the test
// thread is the "maintenance" unit, and two disks in a temporary directory
// are opened from a real "storage" block with their unit groups, as at
// start-up.
#pragma once

#include <fcntl.h>
#include <json-c/json.h>

#include <filesystem>
#include <string>

#include "../services/services_env.h"
#include "../temp_dir.h"
#include "objstore/disk.h"
#include "objstore/disk_object.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/subsystems.h"

namespace rvl_test {

inline TempDir *objstore_root;

// Disk paths: configured first "first" then "second"; ids 1 and 0.
inline std::string
disk_path(const char *name)
{
	return objstore_root->path() + "/" + name;
}

// A new staged object of ns under id, in o (which holds its own reference
// and the buffer's, so the buffer's release after a grace period finds it
// alive), its file opened for writing; null with e set on failure.
inline rvl_buffer_t *
open_staged_object(rvl_object_t *o, rvl_ns_t *ns, uint64_t id,
    rvl_object_format_t fmt, rvl_error_t *e)
{
	*o = {};
	rvl_refcount_init(&o->refs, __func__, __LINE__, o);
	rvl_refcount_add(&o->refs, __func__, __LINE__, o);
	o->loc.ns = ns;
	o->loc.id.value = id;
	o->loc.flags = RVL_OBJECT_F_STAGE;
	o->loc.format = fmt;
	o->backend = ns->primary;
	return rvl_disk_buffer_open(o, O_RDWR | O_CREAT, e);
}

class ObjstoreEnv : public ServicesEnv {
public:
	void
	SetUp() override
	{
		ServicesEnv::SetUp();
		before_disks();
		objstore_root = new TempDir;
		std::string conf = "{\"storage\": {\"period\": 1, \"disks\": ["
		                   "{\"name\": \"first\", \"path\": \"" +
		    disk_path("first") +
		    "\", \"concurrency\": 1},"
		    "{\"name\": \"second\", \"path\": \"" +
		    disk_path("second") +
		    "\", \"concurrency\": 2, \"reserve\": 100}]}}";
		json_object *json = json_tokener_parse(conf.c_str());
		ASSERT_NE(json, nullptr);
		rvl_ns_subsystem_init();
		rvl_disk_subsystem_init(json);
		rvl_ns_root_init();
		json_object_put(json);
	}
	void
	TearDown() override
	{
		delete objstore_root;
	}
	// Runtime pieces a program needs before the disks open.
	virtual void
	before_disks()
	{}
};

} // namespace rvl_test
