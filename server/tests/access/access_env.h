#pragma once
// Accounts under test: the test thread is the maintenance unit; the object
// graph runs with the real routes of universes, users and both token types
// (every other type gets a route that accepts everything), on a fresh
// configuration database per test.

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "../objstore/objstore_env.h"
#include "../temp_dir.h"
#include "base/array.h"
#include "tenancy/token.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "tenancy/session.h"
#include "hex.h"
#include "mox/configuration/model.h"
#include "mox/configuration/types.h"
#include "mox/engine.h"
#include "daemon/registrars.h"

namespace access_test {

inline bool
accept_all(
    mox_model_t *, mox_op_t, mox_object_header_t *, void *, mox_error_t *)
{
	return true;
}

// The runtime with two storage disks (objstore_env.h), for the namespaces
// that universes open.
class Env : public rvl_test::ObjstoreEnv {
public:
	void
	SetUp() override
	{
		rvl_test::ObjstoreEnv::SetUp();
		mox_engine_init();
		mox_model_configuration_register();
		_mox_i_register_universe_1();
		_mox_i_register_users_1();
		_mox_i_register_token_1();
		_mox_i_register_api_token_1();
		_mox_i_register_limits_1();
		for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++) {
			std::string path = std::string("configuration/") +
			    mox_configuration_types()[i].name;
			if (mox_object_find(path.c_str(), nullptr)->cb ==
			    nullptr)
				mox_route(path.c_str(), accept_all, 0);
		}
		rvl_universe_subsystem_init(nullptr);
		rvl_user_subsystem_init();
		rvl_token_subsystem_init(nullptr);
		rvl_session_subsystem_init();
	}
};

// Deletes every live object through the engine, dependents first, so that
// the runtime records go with them.
inline void
delete_all()
{
	for (int id = MOX_CONFIGURATION_TYPE_COUNT - 1; id >= 0; id--) {
		if (id == MOX_CONFIGURATION_universe)
			rvl_user_cache_clear();
		for (size_t i = mox_otable_length(); i-- > 0;) {
			if (i >= mox_otable_length())
				continue;
			mox_object_header_t *h = mox_otable_at(i);
			if (h->id != id)
				continue;
			mox_error_t e = {};
			if (_mox_object_delete(h, nullptr, &e))
				continue;
			// The last superuser cannot go through its route:
			// drop the record the way a fresh process starts.
			mox_object_handler_t *handler =
			    mox_object_find(h->path, nullptr);
			mox_otable_remove(h);
			handler->object.deinit(h);
			mox_free(h);
		}
	}
}

class Graph : public ::testing::Test {
protected:
	std::unique_ptr<rvl_test::TempDir> scratch;
	std::string dir;
	mox_source_t *source = nullptr;

	void
	SetUp() override
	{
		scratch = std::make_unique<rvl_test::TempDir>();
		dir = scratch->path();
		mox_error_t error = {};
		source = mox_source_sqlite_open(
		    (dir + "/configuration.db").c_str(), &error);
		ASSERT_NE(source, nullptr);
		ASSERT_TRUE(mox_model_apply("configuration", source, &error))
		    << error.message;
	}

	void
	TearDown() override
	{
		delete_all();
		model_reset();
		mox_error_t error = {};
		mox_source_close(source, &error);
		scratch.reset();
	}

	static void
	model_reset()
	{
		mox_model_get("configuration")->source.store = nullptr;
	}

	// Creates an object from JSON; "" on success, else the message.
	std::string
	create(const char *path, const std::string &json,
	    mox_reference_t *out = nullptr)
	{
		mox_error_t error = {};
		json_object *j = json_tokener_parse(json.c_str());
		if (j == nullptr)
			return "bad json";
		mox_object_header_t *h =
		    mox_object_from_json(path, j, MOX_JSON_FULL, &error);
		json_object_put(j);
		if (h == nullptr)
			return error.message;
		mox_reference_t ref;
		if (!mox_object_create_release(
		        h, out != nullptr ? out : &ref, &error))
			return error.message != nullptr ? error.message : "?";
		return "";
	}

	// Applies a mutation given as JSON to a live object.
	std::string
	mutate(mox_object_header_t *live, const std::string &json)
	{
		mox_error_t error = {};
		json_object *j = json_tokener_parse(json.c_str());
		mox_object_header_t *copy = _mox_object_inherit(live);
		bool ok =
		    mox_object_set_json(copy, j, MOX_JSON_MUTATION, &error);
		json_object_put(j);
		if (ok)
			ok = _mox_object_mutate(copy, nullptr, &error);
		if (!ok) {
			mox_object_destroy(copy);
			return error.message != nullptr ? error.message : "?";
		}
		return "";
	}

	std::string
	remove(mox_object_header_t *live)
	{
		mox_error_t error = {};
		if (!_mox_object_delete(live, nullptr, &error))
			return error.message != nullptr ? error.message : "?";
		return "";
	}

	static std::string
	hex(const std::string &s)
	{
		return access_test::hex(s);
	}

	// A universe and its id.
	int64_t
	universe(const std::string &name)
	{
		mox_reference_t ref;
		EXPECT_EQ(create("configuration/universe",
		              "{\"name\":\"" + name + "\"}", &ref),
		    "");
		return reinterpret_cast<mox_configuration_universe_t *>(
		    ref.header)
		    ->id;
	}

	// A password user; "" on success.
	std::string
	user(const std::string &name, int64_t universe,
	    const std::string &password, bool superuser,
	    const std::string &role = "", mox_reference_t *out = nullptr,
	    const std::string &email = "")
	{
		std::string j = "{\"username\":\"" + name + "\",\"email\":\"" +
		    (email.empty() ? name + "@example.test" : email) +
		    "\",\"method\":\"password\",\"password\":\"" +
		    hex(password) +
		    "\",\"universe\":" + std::to_string(universe) +
		    ",\"superuser\":" + (superuser ? "1" : "0") +
		    (role.empty() ? "" : ",\"role\":\"" + role + "\"") + "}";
		return create("configuration/users", j, out);
	}
};

} // namespace access_test
