// Tests of projects and queries run on a runtime like the server's: the
// object store's disks and namespaces, the "rvldb" query units and time
// templates, with universes and users from a narrow stand-in.
#pragma once

#include <fcntl.h>
#include <json-c/json.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "../objstore/objstore_env.h"
#include "tenancy/project.h"
#include "integrations/report.h"
#include "integrations/watcher.h"
#include "objstore/ns.h"
#include "tenancy/glue.h"
#include "rvldb/qvm.h"
#include "services/template.h"

namespace rvl_test {

// Stand-ins for the accounts area's records; projects only pass them back.
struct FakeUniverse {
	std::string name;
	std::map<uint64_t, rvl_project_t *> projects;
};
struct FakeUser {
	uint64_t uid;
};
inline FakeUniverse *
fake(rvl_universe *u)
{
	return reinterpret_cast<FakeUniverse *>(u);
}

// Universes 1 ("alpha") and 2 ("beta"); users 1 and 2. Adding a project to
// a universe fails for project ids in refuse_add.
struct Tenancy {
	static Tenancy &
	get()
	{
		static Tenancy t;
		return t;
	}
	std::map<uint64_t, FakeUniverse> universes = {
	    {1, {"alpha", {}}}, {2, {"beta", {}}}};
	std::map<uint64_t, FakeUser> users = {{1, {1}}, {2, {2}}};
	std::set<uint64_t> refuse_add;

	static rvl_universe *
	from_id(uint64_t id)
	{
		auto &u = get().universes;
		auto it = u.find(id);
		return it == u.end()
		    ? nullptr
		    : reinterpret_cast<rvl_universe *>(&it->second);
	}
	static FakeUniverse *
	fake_from_id(uint64_t id)
	{
		return fake(from_id(id));
	}
	static const char *
	name(rvl_universe *u)
	{
		return fake(u)->name.c_str();
	}
	static rvl_user *
	user(uint64_t uid)
	{
		auto &u = get().users;
		auto it = u.find(uid);
		return it == u.end()
		    ? nullptr
		    : reinterpret_cast<rvl_user *>(&it->second);
	}
	static bool
	add(rvl_universe *u, rvl_project_t *p)
	{
		if (get().refuse_add.count(p->id) != 0)
			return false;
		fake(u)->projects[p->id] = p;
		return true;
	}
	static void
	remove(rvl_universe *u, rvl_project_t *p)
	{
		fake(u)->projects.erase(p->id);
	}
	static rvl_ns_t *
	ns_open(rvl_universe *u, rvl_storage_t *storage, uint32_t nsflags,
	    int ioflags, rvl_error_t *error)
	{
		return rvl_ns_open(nullptr, storage, fake(u)->name.c_str(),
		    nsflags, ioflags, error);
	}
	const rvl_project_tenancy_t ops = {
	    from_id, name, user, add, remove, ns_open};
};

class TenancyEnv : public ObjstoreEnv {
public:
	void
	SetUp() override
	{
		ObjstoreEnv::SetUp();
		rvl_template_subsystem_init(nullptr);
		json_object *conf =
		    json_tokener_parse("{\"data_scrub\": {\"enable\": true}}");
		rvl_rvldb_subsystem_init(conf);
		rvl_project_subsystem_init(conf);
		rvl_watcher_subsystem_init(conf);
		rvl_report_subsystem_init(conf);
		json_object_put(conf);
		rvl_project_tenancy_set(&Tenancy::get().ops);
	}
};

// A project made for one test and deleted after it.
inline rvl_project_t *
make_project(
    uint64_t pid, const char *name, uint64_t universe = 1, uint64_t owner = 1)
{
	rvl_project_spec_t spec = {pid, universe, name, owner};
	rvl_error_t e;
	rvl_project_t *p = rvl_project_create(&spec, &e);
	EXPECT_NE(p, nullptr) << rvl_error_message(&e);
	return p;
}

// Where path, inside the store of project `project` of universe
// `universe`, is once the project is deleted: under the disk's
// "_deleted/universe/project.<time>" (the latest such folder); "" when
// path is in no such store.
inline std::string
set_aside_path(const std::string &path, const std::string &universe,
    const std::string &project)
{
	const std::string part = "/" + universe + "/" + project;
	size_t at = path.find(part + "/");
	if (at == std::string::npos && path.size() >= part.size() &&
	    path.compare(path.size() - part.size(), part.size(), part) == 0)
		at = path.size() - part.size();
	if (at == std::string::npos)
		return "";
	const std::string group =
	    path.substr(0, at) + "/" RVL_NS_SET_ASIDE "/" + universe;
	std::string found;
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(group, ec)) {
		std::string name = e.path().filename().string();
		if (name.compare(0, project.size() + 1, project + ".") == 0 &&
		    e.path().string() > found)
			found = e.path().string();
	}
	return found.empty() ? "" : found + path.substr(at + part.size());
}

// Runs one query on the query units and waits for its answer here: the
// result document, or "" with the error in *error.
inline std::string
run_query(rvl_project_t *p, const std::string &query,
    std::string *error = nullptr, int timeout_ms = 60000, bool may_write = true)
{
	struct answer {
		bool done = false;
		std::string result, error;
	} a;
	rvldb_error e = {};
	EXPECT_TRUE(rvl_rvldb_json_run(
	    p, query.c_str(), may_write,
	    [](char *result, char *stats, void *cl, const rvldb_error *err) {
		    auto *a = static_cast<answer *>(cl);
		    if (result != nullptr)
			    a->result = result;
		    else
			    a->error = err->message;
		    rvldb_qvm_pp_text_free(result);
		    free(stats);
		    a->done = true;
	    },
	    &a, &e))
	    << e.message;
	EXPECT_TRUE(RunUntil([&] { return a.done; }, timeout_ms));
	if (error != nullptr)
		*error = a.error;
	return a.result;
}

} // namespace rvl_test
