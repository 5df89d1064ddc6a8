// Loading a model from a prepared database: every table is ensured, rows
// reach their routes in ascending type id, namespaces are resolved after
// everything is loaded, and a bad row or a database error stops the load.

#include "mox_env.h"

#include <string.h>

using namespace mox_test;

namespace {

class Load : public Graph {
protected:
	// One object of every type, created through the engine, then the
	// object table emptied: the database holds a whole configuration.
	void
	fill_and_forget()
	{
		const char *objects[][2] = {
		    {"universe", R"({"name":"acme"})"},
		    {"users",
		        R"({"email":"a@x","username":"admin","method":"m","universe":1})"},
		    {"project", R"({"universe":1,"name":"proj","owner":1})"},
		    {"api_token",
		        R"({"id":"0a","project":1,"capabilities":"c","owner":1})"},
		    {"attribute",
		        R"({"project":1,"name":"nm","type":"t","description":"d"})"},
		    {"deduplication",
		        R"({"project":1,"name":"r","owner":1,"rules":"r"})"},
		    {"instance_retention", R"({"id":0,"rules":"r"})"},
		    {"limits", R"({"universe":1,"definition":"d"})"},
		    {"listener",
		        R"({"id":0,"groupname":"g","protocol":1,"type":"t","address":"a","backlog":1,"undeletable":0})"},
		    {"project_retention", R"({"project":1,"rules":"r"})"},
		    {"query", R"({"name":"q","project":1,"queries":"x"})"},
		    {"smtp", R"({"id":0,"mail_from":"a","server":"s"})"},
		    {"report",
		        R"({"id":0,"owner":1,"project":1,"title":"t","period":"p","timezone":"z","widgets":"w"})"},
		    {"resource_override",
		        R"({"uid":1,"universe":1,"name":"n","value":"v","owner":1})"},
		    {"scrubber",
		        R"({"id":0,"name":"s","project":1,"format":"f","target":"t","enable":1})"},
		    {"signup_pending",
		        R"({"universe":1,"email":"e@x","method":"m","token":"t","role":"r"})"},
		    {"signup_whitelist",
		        R"({"domain":"d","universe":1,"role":"r","method":"m"})"},
		    {"ssl", R"({"id":0,"name":"nm","key":"01","method":1})"},
		    {"symsrv",
		        R"({"project":1,"owner":1,"url":"u","title":"t","whitelist":"w"})"},
		    {"token", R"({"id":"0b","project":1,"owner":1})"},
		    {"universe_retention", R"({"universe":1,"rules":"r"})"},
		    {"watcher_new",
		        R"({"name":"ww","project":1,"owner":1,"event_type":"e","action":"a","action_type":"s","period":1,"sum":1,"settings":"s"})"},
		};
		for (auto &o : objects)
			ASSERT_NE(
			    create(std::string("configuration/") + o[0], o[1]),
			    nullptr)
			    << o[0] << ": " << error.message;
		clear_table();
		recorded.events.clear();
	}

	int32_t
	id_of(const std::string &path)
	{
		return (int32_t)(mox_object_find(path.c_str(), NULL) -
		    model()->objects);
	}
};

TEST_F(Load, EveryRowReachesItsRouteInTypeOrder)
{
	fill_and_forget();
	std::vector<int64_t> ns_at_event;
	recorded.on_event = [&](const event &e) {
		ns_at_event.push_back(e.object->ns);
	};
	ASSERT_TRUE(mox_model_apply("configuration", source, &error))
	    << error.message;
	ASSERT_EQ(recorded.events.size(), 22u);
	for (size_t i = 0; i < recorded.events.size(); i++) {
		EXPECT_EQ(recorded.events[i].op, MOX_OP_CREATE);
		EXPECT_EQ(id_of(recorded.events[i].path), (int32_t)i);
		EXPECT_EQ(ns_at_event[i], -1)
		    << "namespaces come after loading";
		EXPECT_EQ(recorded.events[i].object->source, nullptr);
	}
	// Namespaces: own column, else the first parent that has one.
	for (const event &e : recorded.events) {
		const mox_type_info_t *t =
		    &mox_configuration_types()[e.object->id];
		bool tenant = t->ns != nullptr || !t->parents.empty();
		EXPECT_EQ(e.object->ns, tenant ? 1 : -1) << e.path;
	}
	// The stored rows round-trip: loaded objects encode as created ones.
	auto *users = reinterpret_cast<mox_configuration_users_t *>(
	    recorded.events[1].object);
	EXPECT_STREQ(users->email, "a@x");
	EXPECT_EQ(users->uid, 1);
	EXPECT_GT(users->header.st.create, 0);
}

TEST_F(Load, ParentsAreNotRequiredAtLoad)
{
	sql("INSERT INTO attribute VALUES (1, 2, 77, 'orphan', NULL, 't', "
	    "'d')");
	ASSERT_TRUE(mox_model_apply("configuration", source, &error))
	    << error.message;
	ASSERT_EQ(recorded.events.size(), 1u);
	EXPECT_EQ(recorded.events[0].object->ns, -1);
}

TEST_F(Load, EmptyTextLoadsAsNullAndOptionalNullsPass)
{
	sql("INSERT INTO universe VALUES (1, 1, 3, 'u', 0)");
	sql("INSERT INTO users VALUES (1, 1, 4, 'e', 'bob', 'm', NULL, '', "
	    "1, 0, 3, NULL, 0)");
	ASSERT_TRUE(mox_model_apply("configuration", source, &error))
	    << error.message;
	ASSERT_EQ(recorded.events.size(), 2u);
	auto *u = reinterpret_cast<mox_configuration_users_t *>(
	    recorded.events[1].object);
	EXPECT_EQ(u->metadata, nullptr);
	EXPECT_EQ(u->role, nullptr);
	EXPECT_EQ(u->password.data, nullptr);
	EXPECT_EQ(u->header.ns, 3);
}

// One bad row per type, each in its own database: the types before it are
// loaded, the load stops at it with the column's message, and its object is
// not left in the table.
TEST_F(Load, BadRowOfEachTypeStopsTheLoad)
{
	for (int bad = 0; bad < MOX_CONFIGURATION_TYPE_COUNT; bad++) {
		const mox_type_info_t *t = &mox_configuration_types()[bad];
		TearDown();
		SetUp();
		fill_and_forget();
		// The same columns without NOT NULL, as an older or foreign
		// writer might have left them, and a row of nulls.
		std::string loose = std::string("CREATE TABLE ") + t->name +
		    "(__create integer,__modify integer";
		for (size_t i = 0; i < t->n_columns; i++) {
			std::string def = t->columns[i].sql;
			size_t at = def.find(" NOT NULL");
			if (at != std::string::npos)
				def.erase(at, 9);
			loose +=
			    std::string(",") + t->columns[i].name + " " + def;
		}
		loose += ")";
		sql(std::string("DROP TABLE ") + t->name);
		sql(loose);
		sql(std::string("INSERT INTO ") + t->name +
		    "(__create,__modify) VALUES (1,1)");

		const mox_column_t *first = nullptr;
		for (size_t i = 0; i < t->n_columns && first == nullptr; i++)
			if (t->columns[i].kind != MOX_KIND_INTEGER &&
			    mox_column_required(&t->columns[i]))
				first = &t->columns[i];
		ASSERT_NE(first, nullptr) << t->name;

		error = {};
		EXPECT_FALSE(mox_model_apply("configuration", source, &error))
		    << t->name;
		EXPECT_STREQ(error.message, first->invalid) << t->name;
		EXPECT_EQ(recorded.events.size(), (size_t)bad) << t->name;
		for (size_t i = 0; i < recorded.events.size(); i++)
			EXPECT_EQ(id_of(recorded.events[i].path), (int32_t)i);
		EXPECT_EQ(mox_otable_length(), (size_t)bad) << t->name;
	}
}

// A database error in the middle of a table is a failure, never the end of
// the table: a partial load must not pass for a whole one.
TEST_F(Load, ErrorWhileReadingATableFailsTheLoad)
{
	for (int i = 0; i < 50; i++)
		sql("INSERT INTO universe(__create,__modify,name) VALUES "
		    "(1,1,'u" +
		    std::to_string(i) + "')");
	static int budget;
	budget = 3;
	sqlite3_progress_handler(
	    source->md, 20, [](void *) { return budget-- > 0 ? 0 : 1; },
	    nullptr);
	EXPECT_FALSE(mox_model_apply("configuration", source, &error));
	sqlite3_progress_handler(source->md, 0, nullptr, nullptr);
	EXPECT_STREQ(error.message, "interrupted");
	EXPECT_LT(recorded.events.size(), 50u);
}

TEST_F(Load, EnsureKeepsExistingTablesAndRows)
{
	fill_and_forget();
	auto before = all_rows();
	for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++)
		EXPECT_TRUE(
		    model()->objects[i].object.ensure(model(), source, &error));
	EXPECT_EQ(all_rows(), before);
	EXPECT_FALSE(mox_model_apply("nosuch", source, &error));
}

TEST(Source, OpenAndClose)
{
	mox_error_t error = {};
	EXPECT_EQ(
	    mox_source_sqlite_open("/nonexistent/dir/db", &error), nullptr);
	EXPECT_STREQ(error.message, "unable to open database file");
	EXPECT_TRUE(mox_source_close(nullptr, &error));
	mox_source_t other = {MOX_SOURCE_COUNT, nullptr};
	EXPECT_FALSE(mox_source_close(&other, &error));
	EXPECT_STREQ(error.message, "invalid source type");
}

} // namespace
