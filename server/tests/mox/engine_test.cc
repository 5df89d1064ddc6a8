// The engine's rules across types: statement texts, decoder messages, match
// and dependency rules, the refresh and cascade orders, name validation, the
// schema document, the console command, and storage failures injected at
// every statement of create, mutate and delete.

#include "mox_env.h"

#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/console.h"

using namespace mox_test;

// Being a namespace-scope static, this registers the environment before main runs any test.
// GoogleTest takes ownership of the pointer and deletes it, so nothing here frees it.
static ::testing::Environment *const mox_env =
    ::testing::AddGlobalTestEnvironment(new Env);

namespace {

// Returns a borrowed pointer that lives as long as the parent object. json-c represents JSON null
// as a null pointer, so an absent key and a key whose value is null give the same result.
json_object *
member(json_object *j, const char *name)
{
	json_object *m = nullptr;
	json_object_object_get_ex(j, name, &m);
	return m;
}

// Declared ahead because expect_golden calls it before its definition.
std::string read_file(const std::string &path);

// Compares with a golden file; MOX_GOLDEN_UPDATE=1 in the environment
// rewrites the file instead, for review in the diff.
void
expect_golden(const std::string &got, const std::string &path)
{
	// Only the presence of the variable counts, whatever its value. The early return skips the
	// comparison, so an updating run cannot fail here.
	if (getenv("MOX_GOLDEN_UPDATE") != nullptr) {
		std::ofstream(path) << got;
		return;
	}
	EXPECT_EQ(got, read_file(path));
}

std::string
read_file(const std::string &path)
{
	// A file that cannot be opened gives an empty string, so a lost golden file shows up as a
	// mismatch against the whole text instead of passing.
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

TEST(Statements, UsersTextsAreExact)
{
	const mox_type_info_t *t = mox_configuration_type("users");
	// The pieces are joined by the compiler into one literal, so a space at the end or start of a
	// piece is part of the expected statement. The same holds for the texts below.
	EXPECT_EQ(t->create_sql,
	    "CREATE TABLE if NOT EXISTS users(__create integer NOT "
	    "NULL,__modify integer NOT NULL,uid integer PRIMARY KEY,email text "
	    "NOT NULL,username text,method text NOT NULL,password "
	    "blob,metadata text,active integer DEFAULT 1,superuser integer "
	    "DEFAULT 1,universe integer NOT NULL,role text,deleted integer "
	    "DEFAULT 0,FOREIGN KEY(universe) REFERENCES "
	    "universe(id),UNIQUE(username,universe));");
	EXPECT_EQ(t->select_sql,
	    "SELECT "
	    "__create,__modify,uid,email,username,method,password,metadata,"
	    "active,superuser,universe,role,deleted FROM users");
	// The 13 columns stand in the same order as in the SELECT above and are matched by 13
	// placeholders. A column added to the type has to appear in the create, select and insert
	// texts and bring one more placeholder.
	EXPECT_EQ(t->insert_sql,
	    "INSERT OR REPLACE INTO "
	    "users(__create,__modify,uid,email,username,method,password,"
	    "metadata,active,superuser,universe,role,deleted) VALUES "
	    "(?,?,?,?,?,?,?,?,?,?,?,?,?)");
	EXPECT_EQ(t->delete_sql,
	    "DELETE FROM users where username = ? AND universe = ?");
}

TEST(Statements, DeleteTextsOfEveryType)
{
	// Indexed by type id: entry 0 is universe, entry 21 is watcher_new. The WHERE terms keep each
	// type's own column order, which differs between types: project puts universe first, users
	// puts it second.
	const char *expected[] = {
	    "DELETE FROM universe where name = ?",
	    "DELETE FROM users where username = ? AND universe = ?",
	    "DELETE FROM project where universe = ? AND name = ?",
	    "DELETE FROM api_token where id = ?",
	    "DELETE FROM attribute where project = ? AND name = ?",
	    "DELETE FROM deduplication where project = ? AND name = ?",
	    "DELETE FROM instance_retention where id = ?",
	    "DELETE FROM limits where universe = ?",
	    "DELETE FROM listener where id = ?",
	    "DELETE FROM project_retention where project = ?",
	    "DELETE FROM query where name = ? AND project = ?",
	    "DELETE FROM smtp where id = ?",
	    "DELETE FROM report where id = ?",
	    "DELETE FROM resource_override where uid = ? AND universe = ? AND "
	    "name = ?",
	    "DELETE FROM scrubber where id = ?",
	    "DELETE FROM signup_pending where universe = ? AND email = ?",
	    "DELETE FROM signup_whitelist where domain = ? AND universe = ?",
	    "DELETE FROM ssl where id = ?",
	    "DELETE FROM symsrv where project = ? AND url = ?",
	    "DELETE FROM token where id = ?",
	    "DELETE FROM universe_retention where universe = ?",
	    "DELETE FROM watcher_new where name = ? AND project = ? AND owner "
	    "= ?",
	};
	// The name of the autoincrement column by type id, or null where a type has none. For example
	// entry 1 is uid for users and entry 3 is null for api_token. EXPECT_STREQ takes two nulls as
	// equal, so the null entries are checked too.
	const char *assigned[] = {"id", "uid", "pid", nullptr, nullptr, "id",
	    "id", nullptr, "id", nullptr, nullptr, "id", "id", nullptr, "id",
	    nullptr, nullptr, "id", nullptr, nullptr, nullptr, nullptr};
	for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++) {
		const mox_type_info_t *t = &mox_configuration_types()[i];
		EXPECT_EQ(t->delete_sql, expected[i]);
		EXPECT_STREQ(
		    t->autoincrement ? t->autoincrement->name : nullptr,
		    assigned[i])
		    << t->name;
		// A type's id is its position in the table. The other tests rely on this when they turn a
		// position into a type id to judge refresh and cascade order.
		EXPECT_EQ(t->id, i);
	}
}

// The tables as SQLite keeps them: the golden text is `sqlite3 db .schema`.
TEST_F(Graph, SchemaOfTheDatabaseIsTheGoldenText)
{
	std::string got;
	sqlite3_stmt *st;
	// Rowid order is the order in which the tables were created, so the golden text also fixes
	// that order. Restricting the query to tables leaves out the indexes SQLite makes for UNIQUE
	// constraints, whose sql is NULL and could not be turned into a std::string.
	ASSERT_EQ(sqlite3_prepare_v2(source->md,
	              "SELECT sql FROM sqlite_master WHERE type = 'table' "
	              "ORDER BY rowid",
	              -1, &st, NULL),
	    SQLITE_OK);
	// SQLite stores each statement without its closing semicolon, so one is added back to match
	// what the shell prints.
	while (sqlite3_step(st) == SQLITE_ROW)
		got += std::string((const char *)sqlite3_column_text(st, 0)) +
		    ";\n";
	sqlite3_finalize(st);
	expect_golden(got, MOX_GOLDEN_DIR "/schema.sql");
}

TEST(Schema, DocumentIsTheGoldenText)
{
	rvl_cbuf_t *b = rvl_cbuf_create(0);
	ASSERT_TRUE(mox_schema_print(&b, "configuration"));
	size_t n;
	char *text = rvl_cbuf_memory(b, &n);
	// This has to stop the test on an empty buffer, because n - 1 below would wrap around and
	// index far outside it.
	ASSERT_GT(n, 0u);
	// The length counts the terminating NUL, which is what lets the text be used as a C string
	// from here on.
	EXPECT_EQ(text[n - 1], '\0');
	// The document itself has no final newline. One is appended so that the golden file ends like
	// an ordinary text file.
	expect_golden(std::string(text) + "\n", MOX_GOLDEN_DIR "/schema.json");
	json_object *j = json_tokener_parse(text);
	ASSERT_NE(j, nullptr);
	EXPECT_EQ(json_object_object_length(j), 22);
	std::vector<std::string> names;
	// json-c walks the members in the order they were inserted, so the first and last names show
	// that the document lists the types by ascending id, not alphabetically.
	json_object_object_foreach(j, key, value)
	{
		(void)value;
		names.push_back(key);
	}
	EXPECT_EQ(names.front(), "universe");
	EXPECT_EQ(names.back(), "watcher_new");
	EXPECT_NE(std::string(text).find(
	              "\"users\":{\"uid\":{\"type\":\"integer\","
	              "\"constraints\":[\"autoincrement\",\"owner\"]}"),
	    std::string::npos);
	json_object_put(j);
	rvl_cbuf_destroy(b);
	rvl_cbuf_t *none = rvl_cbuf_create(0);
	// An unknown model name is reported by the return value alone, and the buffer stays with the
	// caller, who destroys it as after a success.
	EXPECT_FALSE(mox_schema_print(&none, "nosuch"));
	rvl_cbuf_destroy(none);
}

TEST(Names, ValidateNotPath)
{
	// The cases sit on both sides of each limit. Lengths 2 and 512 pass while 1 and 513 fail, and
	// the reserved names are matched whole, so _limits is refused but _limits2 is not. Space and
	// tilde, the two ends of printable ASCII, pass. The string with byte 0x80 is split in two
	// because a hex escape would otherwise swallow the following b as another digit.
	struct {
		std::string name;
		bool ok;
	} cases[] = {
	    {"a", false},
	    {"ab", true},
	    {std::string(512, 'x'), true},
	    {std::string(513, 'x'), false},
	    {"_objects", false},
	    {"_metadata", false},
	    {"_limits", false},
	    {"_objectsx", true},
	    {"_limits2", true},
	    {".ab", false},
	    {"a..b", false},
	    {"a/b", false},
	    {"a\tb", false},
	    {"a\x80"
	     "b",
	        false},
	    {"a b~", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mox_validate_not_path(c.name.c_str()), c.ok)
		    << c.name;
}

TEST(Paths, FindResolvesModelAndType)
{
	mox_model_t *m = nullptr;
	// The handler found is the entry of the model's own array and not a copy. The cascade test
	// depends on that when it subtracts the array's start to get a type id.
	mox_object_handler_t *h = mox_object_find("configuration/universe", &m);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h, &model()->objects[0]);
	EXPECT_EQ(m, model());
	m = nullptr;
	EXPECT_EQ(mox_object_find("configuration/nosuch", &m), nullptr);
	// The model is resolved first and stored even when the type lookup then fails, so a caller has
	// to judge success by the returned handler and not by m.
	EXPECT_EQ(m, model());
	m = nullptr;
	// m is cleared once for these three lookups. A path with no object part, or with an unknown
	// model, must leave it untouched, which the last check confirms for all of them together.
	EXPECT_EQ(mox_object_find("configuration", &m), nullptr);
	EXPECT_EQ(mox_object_find("configuration/", &m), nullptr);
	EXPECT_EQ(mox_object_find("other/universe", &m), nullptr);
	EXPECT_EQ(m, nullptr);
}

TEST(RoutesDeathTest, RegistryErrorsEndTheProcess)
{
	// The messages are regular expressions matched against the child's standard error, hence the
	// escaped square brackets. The last case needs configuration/users to have its route already
	// when the test starts.
	struct {
		const char *path;
		const char *message;
	} cases[] = {
	    {"configuration", "Path must be of form <namespace>/<object>."},
	    {"configuration/", "Path missing object."},
	    {"nosuch/users", "No such model found."},
	    {"configuration/nosuch",
	        "No such path \\[configuration/nosuch\\] found."},
	    {"configuration/users",
	        "Path \\[configuration/users\\] already has a route."},
	};
	// EXPECT_EXIT runs the call in a child process, so the exit and any change to the registry
	// stay there and later tests still find the routes as they were.
	for (const auto &c : cases)
		EXPECT_EXIT(mox_route(c.path, record_route, 0),
		    ::testing::ExitedWithCode(1), c.message)
		    << c.path;
	// The model is already registered by the time tests run, so a second registration collides
	// with the first.
	EXPECT_EXIT(mox_model_configuration_register(),
	    ::testing::ExitedWithCode(1),
	    "Failed to insert model \\[configuration\\]");
}

// The smallest graph with every kind of parent: a universe, a user in it, and a project that
// refers to both. Tests build their own objects on top through create and ids, and read the
// outcome from error, from the recorded events and from the stored rows.
class World : public Graph {
protected:
	// These point at the live objects themselves, so tests can compare them by address with what
	// iteration and events report. They are not to be used once the object has been deleted or the
	// live table cleared.
	mox_object_header_t *universe, *user, *project;
	// The ids of the universe, the user and the project, in that order, substituted into JSON by
	// ids.
	int64_t u, o, p;

	void
	SetUp() override
	{
		// The base fixture has to be ready first, since create and error are used straight away.
		// The objects then follow in dependency order: the user names the universe, and the
		// project names both, so each id has to be known before the next text is expanded.
		Graph::SetUp();
		universe =
		    create("configuration/universe", R"({"name":"acme"})");
		ASSERT_NE(universe, nullptr) << error.message;
		u = reinterpret_cast<mox_configuration_universe_t *>(universe)
		        ->id;
		user = create("configuration/users", ids(R"({"email":"a@x",
		    "username":"admin","method":"password","universe":U})"));
		ASSERT_NE(user, nullptr) << error.message;
		o = reinterpret_cast<mox_configuration_users_t *>(user)->uid;
		project = create("configuration/project",
		    ids(R"({"universe":U,"name":"proj","owner":O})"));
		ASSERT_NE(project, nullptr) << error.message;
		p = reinterpret_cast<mox_configuration_project_t *>(project)
		        ->pid;
		// Drops the events of the three creations, so a test sees only those it causes itself.
		recorded.events.clear();
	}

	// Replaces the letters U, O and P by the matching ids, but only directly after a colon. With u
	// equal to 1, "universe":U becomes "universe":1, while "name":"U" is left alone because a
	// quote follows its colon. A placeholder written with a space after the colon would not be
	// found.
	std::string
	ids(std::string s)
	{
		for (auto [from, to] :
		    {std::pair<char, int64_t>{'U', u}, {'O', o}, {'P', p}}) {
			// The match position is that of the colon, so the letter to replace is at at + 1. Each
			// replacement puts a number where the letter was, so searching again from the start
			// comes to an end.
			for (size_t at; (at = s.find(std::string(":") +
			                     from)) != std::string::npos;)
				s.replace(at + 1, 1, std::to_string(to));
		}
		return s;
	}
};

TEST_F(World, DecoderMessages)
{
	// The cases only decode and store nothing, so ids such as universe 1 need not exist. For users
	// the key is username with universe: uid is refused in key mode although it is the table's
	// primary key. In the password cases "0g" has a character that is no hex digit and "abc" has
	// an odd number of digits. The last two cases show that name validation covers chosen fields
	// only, since a domain with a slash and a one-letter query name are accepted.
	struct {
		const char *type;
		const char *json;
		unsigned int mode;
		const char *message; // null: accepted
	} cases[] = {
	    {"users", R"({"username":"ab","universe":1})", MOX_JSON_KEY,
	        nullptr},
	    {"users", R"({"username":"ab","universe":1,"email":"e"})",
	        MOX_JSON_KEY, "non-key field specified"},
	    {"users", R"({"uid":1,"username":"ab","universe":1})", MOX_JSON_KEY,
	        "non-key field specified"},
	    {"users", R"({"universe":1})", MOX_JSON_MUTATION,
	        "primary keys may not be mutated"},
	    {"users", R"({"uid":1})", MOX_JSON_MUTATION,
	        "auto-increment fields may not be mutated"},
	    {"users", R"({"email":"a@b.c"})", MOX_JSON_FULL,
	        "failed to extract required field username"},
	    {"users", R"({"email":"e","username":"ab","universe":1,
		    "password":"0g","method":"m"})",
	        MOX_JSON_FULL, "parse error in field password"},
	    {"users", R"({"email":"e","username":"ab","universe":1,
		    "password":"abc","method":"m"})",
	        MOX_JSON_FULL, "malformed blob input"},
	    {"users",
	        R"({"email":"e","username":"x","universe":1,"method":"m"})",
	        MOX_JSON_FULL, "field username has invalid characters"},
	    {"project", R"({"universe":1,"name":"a/b","owner":1})",
	        MOX_JSON_FULL, "field name has invalid characters"},
	    {"listener", R"({"groupname":"g"})", MOX_JSON_FULL,
	        "failed to extract required field id"},
	    {"ssl", R"({"id":0,"name":"nm","key":null,"method":1})",
	        MOX_JSON_FULL, "empty blob input"},
	    {"token", R"({"id":null})", MOX_JSON_KEY, "empty blob input"},
	    {"universe", R"({"name":"acme"})", MOX_JSON_KEY,
	        "non-key field specified"},
	    {"signup_pending", R"({"email":"x@y"})", MOX_JSON_MUTATION,
	        "primary keys may not be mutated"},
	    {"watcher_new", R"({"name":"w2"})", MOX_JSON_MUTATION,
	        "primary keys may not be mutated"},
	    {"signup_whitelist", R"({"domain":"a/b","universe":1,"role":"r",
		    "method":"m"})",
	        MOX_JSON_FULL, nullptr},
	    {"query", R"({"name":"q","project":1,"queries":"x"})",
	        MOX_JSON_FULL, nullptr},
	};
	for (const auto &c : cases) {
		std::string path = std::string("configuration/") + c.type;
		// Cleared for each case, so that a message left by an earlier case cannot satisfy this
		// one.
		error = {};
		mox_object_header_t *obj;
		// A mutation is applied on top of an existing object, so an empty one is decoded first and
		// the case's JSON is set on it. The object remains the caller's after the refusal and is
		// destroyed here.
		if (c.mode == MOX_JSON_MUTATION) {
			obj = from_json(path, "{}", MOX_JSON_MUTATION);
			ASSERT_NE(obj, nullptr);
			json_object *j = json_tokener_parse(c.json);
			EXPECT_FALSE(
			    mox_object_set_json(obj, j, c.mode, &error));
			json_object_put(j);
			mox_object_destroy(obj);
		} else {
			obj = from_json(path, c.json, c.mode);
			EXPECT_EQ(obj != nullptr, c.message == nullptr)
			    << c.json;
			if (obj)
				mox_object_destroy(obj);
		}
		if (c.message)
			EXPECT_STREQ(error.message, c.message) << c.json;
	}
}

TEST_F(World, DecoderValueConversions)
{
	// Exercises the conversions together: a number given as a string, a boolean stored as an
	// integer, hex text of mixed case, and a JSON object for a text column. The four hex digits
	// AbcD make the two bytes 0xab and 0xcd.
	mox_object_header_t *obj = from_json("configuration/users",
	    R"({"email":"e","username":"ab","universe":"12","method":"m",
	    "password":"AbcD","active":true,"metadata":{"a":[1]}})");
	ASSERT_NE(obj, nullptr) << error.message;
	auto *made = reinterpret_cast<mox_configuration_users_t *>(obj);
	EXPECT_EQ(made->universe, 12);
	EXPECT_EQ(made->active, 1);
	EXPECT_EQ(made->superuser, 0) << "the SQL default never applies";
	ASSERT_EQ(made->password.length, 2u);
	EXPECT_EQ(made->password.data[0], 0xab);
	EXPECT_EQ(made->password.data[1], 0xcd);
	json_object *meta = json_tokener_parse(made->metadata);
	ASSERT_NE(meta, nullptr) << "an object member is kept as its JSON text";
	json_object_put(meta);
	mox_object_destroy(obj);

	// A mutation shares every column it does not name.
	mox_object_header_t *copy = _mox_object_inherit(user);
	json_object *m =
	    json_tokener_parse(R"({"role":"admin","metadata":null})");
	ASSERT_TRUE(mox_object_set_json(copy, m, MOX_JSON_MUTATION, &error));
	auto *c = reinterpret_cast<mox_configuration_users_t *>(copy);
	auto *l = reinterpret_cast<mox_configuration_users_t *>(user);
	// The addresses are compared, not the texts: the copy points at the live object's own string.
	EXPECT_EQ(c->email, l->email);
	EXPECT_STREQ(c->role, "admin");
	// JSON null clears the column in the copy, which differs from leaving the column out, where
	// the live object's value stays shared.
	EXPECT_EQ(c->metadata, nullptr);
	json_object_put(m);
	// A refusal frees what it decoded and leaves shared storage alone.
	m = json_tokener_parse(R"({"email":"new@x","universe":3})");
	// The email is decoded before universe is refused as a key field, so the refusal comes when
	// the copy already holds a new string of its own.
	EXPECT_FALSE(mox_object_set_json(copy, m, MOX_JSON_MUTATION, &error));
	EXPECT_EQ(c->email, nullptr) << "its own new value is released";
	EXPECT_STREQ(l->email, "a@x");
	json_object_put(m);
	// Destroying the copy may free only what the copy owns. The two checks that follow would read
	// freed memory if it also released the strings shared with the live user.
	mox_object_destroy(copy);
	EXPECT_STREQ(l->email, "a@x");
	EXPECT_STREQ(l->username, "admin");
}

TEST_F(World, EncoderEscapesEveryText)
{
	// Holds a newline, a quote, a backslash, a control character and a tab. The escape \x01 ends
	// before the t because t is no hex digit.
	const char nasty[] = "line\nquote\"back\\slash\x01tab\t";
	json_object *j = json_tokener_parse(ids(R"({"email":"e@x",
	    "username":"carol","method":"password","universe":U})")
	                                        .c_str());
	// Added as a string object and not written into the JSON text, so the bytes reach the decoder
	// without a layer of escaping in the test itself. The parent takes ownership of the new value.
	json_object_object_add(j, "metadata", json_object_new_string(nasty));
	mox_object_header_t *buffer = mox_object_from_json(
	    "configuration/users", j, MOX_JSON_FULL, &error);
	// The parsed tree is released before the object is created, so nothing that was decoded may
	// still point into it.
	json_object_put(j);
	ASSERT_NE(buffer, nullptr);
	mox_reference_t ref;
	ASSERT_TRUE(_mox_object_create(buffer, &ref, &error)) << error.message;
	// Only the block itself is freed, where refused objects elsewhere go through
	// mox_object_destroy. The created object in ref is still read below, so its columns must not
	// be released with the buffer.
	free(buffer);
	std::string text = json_of(ref.header);
	json_object *back = json_tokener_parse(text.c_str());
	ASSERT_NE(back, nullptr) << text;
	EXPECT_STREQ(json_object_get_string(member(back, "metadata")), nasty);
	EXPECT_TRUE(
	    json_object_is_type(member(back, "password"), json_type_null));
	json_object_put(back);
	// The layout is fixed at three places instead of as a whole: the type's first column opens the
	// text, __create follows on a later line, and the __state block closes it.
	std::string head = "{\n    \"uid\" : ";
	EXPECT_EQ(text.substr(0, head.size()), head);
	EXPECT_NE(text.find(",\n    \"__create\":"), std::string::npos);
	std::string tail = ",\n    \"__state\" : {\n"
	                   "        \"seen\" : true\n    }\n}\n";
	// Guards the subtraction below, which would wrap around for a shorter text and make substr
	// throw.
	ASSERT_GT(text.size(), tail.size());
	EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(World, MatchAndDependencyRules)
{
	// Expands the ids and reports a failure with the type's name. It uses EXPECT because the fatal
	// ASSERT macros return without a value, which a lambda returning a pointer cannot do.
	auto mk = [&](const char *type, std::string json) {
		mox_object_header_t *h =
		    create(std::string("configuration/") + type, ids(json));
		EXPECT_NE(h, nullptr) << type << ": " << error.message;
		return h;
	};
	// Each second object varies from the first so as to show which columns identify a type and
	// whether case matters. Universe, watcher_new, deduplication and query names match without
	// regard to case, but attribute keeps Build and build apart. Two signup_pending rows collide
	// on their token despite different emails. The second watcher names project 999 and is still
	// called a duplicate, so that check comes before the one for parents. Reports given id 0 twice
	// both succeed, as the id is assigned.
	struct {
		const char *type;
		std::string first, second;
		const char *second_error; // null: both are created
	} cases[] = {
	    {"universe", R"({"name":"Zeta"})", R"({"name":"zETA"})",
	        "duplicate object creation attempt"},
	    {"watcher_new", R"({"name":"WW","project":P,"owner":O,
		    "event_type":"e","action":"a","action_type":"script",
		    "period":1,"sum":1,"settings":"s"})",
	        R"({"name":"ww","project":999,"owner":O,"event_type":"e",
		    "action":"a","action_type":"script","period":1,"sum":1,
		    "settings":"s"})",
	        "duplicate object creation attempt"},
	    {"attribute", R"({"project":P,"name":"Build","type":"t",
		    "description":"d"})",
	        R"({"project":P,"name":"build",
		    "type":"t","description":"d"})",
	        nullptr},
	    {"deduplication", R"({"project":P,"name":"R","owner":O,
		    "rules":"r"})",
	        R"({"project":P,"name":"r","owner":O,
		    "rules":"r"})",
	        "duplicate object creation attempt"},
	    {"resource_override", R"({"uid":777,"universe":U,"name":"api",
		    "value":"v","owner":O})",
	        R"({"uid":778,"universe":U,
		    "name":"api","value":"v","owner":O})",
	        nullptr},
	    {"report", R"({"id":0,"owner":O,"project":P,"title":"t",
		    "period":"week","timezone":"UTC","widgets":"w"})",
	        R"({"id":0,"owner":O,"project":P,"title":"t2","period":"week",
		    "timezone":"UTC","widgets":"w"})",
	        nullptr},
	    {"query", R"({"name":"Q","project":P,"queries":"x"})",
	        R"({"name":"q","project":P,"queries":"x"})",
	        "duplicate object creation attempt"},
	    {"signup_pending", R"({"universe":U,"email":"a@b","method":"m",
		    "token":"T","role":"r"})",
	        R"({"universe":U,"email":"c@d",
		    "method":"m","token":"T","role":"r"})",
	        "duplicate object creation attempt"},
	    {"universe_retention", R"({"universe":U,"rules":"a"})",
	        R"({"universe":U,"rules":"b"})",
	        "duplicate object creation attempt"},
	};
	// The cases share one world and the objects pile up, so a new case must not collide with what
	// earlier ones created.
	for (const auto &c : cases) {
		ASSERT_NE(mk(c.type, c.first), nullptr) << c.type;
		mox_object_header_t *second = create(
		    std::string("configuration/") + c.type, ids(c.second));
		if (c.second_error == nullptr) {
			EXPECT_NE(second, nullptr)
			    << c.type << ": " << error.message;
		} else {
			EXPECT_EQ(second, nullptr) << c.type;
			EXPECT_STREQ(error.message, c.second_error) << c.type;
		}
	}

	// A query needs no live owner: its owner is no parent.
	EXPECT_NE(mk("query", R"({"name":"x1","project":P,"owner":4242,
	    "queries":"x"})"),
	    nullptr);
	// A project needs both its universe and its owner.
	EXPECT_EQ(create("configuration/project",
	              ids(R"({"universe":U,"name":"zz","owner":4242})")),
	    nullptr);
	EXPECT_STREQ(error.message, "object dependencies are not met");
	EXPECT_EQ(error.error, 1);
}

TEST_F(World, MutationRefreshesDependentsInAscendingTypeOrder)
{
	// Token, limits and attribute are created in an order unlike that of their type ids (19, 7,
	// 4), so a refresh that merely followed creation order would fail the comparison below.
	ASSERT_NE(create("configuration/token", ids(R"({"id":"01","project":P,
	    "owner":O})")),
	    nullptr);
	ASSERT_NE(create("configuration/limits", ids(R"({"universe":U,
	    "definition":"d"})")),
	    nullptr);
	ASSERT_NE(create("configuration/attribute", ids(R"({"project":P,
	    "name":"nm","type":"t","description":"d"})")),
	    nullptr);
	recorded.events.clear();
	mox_object_header_t *copy = _mox_object_inherit(universe);
	json_object *m = json_tokener_parse(R"({"deleted":1})");
	ASSERT_TRUE(mox_object_set_json(copy, m, MOX_JSON_MUTATION, &error));
	json_object_put(m);
	// On success the copy is taken over by the engine and is not destroyed here. The refused
	// mutations further down leave it with the caller, who destroys it.
	ASSERT_TRUE(_mox_object_mutate(copy, nullptr, &error)) << error.message;
	std::vector<std::string> refreshed;
	// Only refresh events are compared, since the mutation reports others too. Attribute and token
	// refer to the project and not to the universe, so their presence shows that dependents are
	// followed through other dependents.
	for (const event &e : recorded.events)
		if (e.op == MOX_OP_REFRESH)
			refreshed.push_back(e.path);
	EXPECT_EQ(refreshed,
	    (std::vector<std::string>{"configuration/users",
	        "configuration/project", "configuration/attribute",
	        "configuration/limits", "configuration/token"}));

	// Identity and duplicates are checked before anything else.
	copy = _mox_object_inherit(project);
	// Changing the assigned id in the copy stands for any attempt to turn one object into another
	// by mutation.
	reinterpret_cast<mox_configuration_project_t *>(copy)->pid += 10;
	EXPECT_FALSE(_mox_object_mutate(copy, nullptr, &error));
	EXPECT_STREQ(error.message, "constraint fields are immutable");
	mox_object_destroy(copy);
	ASSERT_NE(create("configuration/project",
	              ids(R"({"universe":U,"name":"other","owner":O})")),
	    nullptr);
	copy = _mox_object_inherit(project);
	auto *pc = reinterpret_cast<mox_configuration_project_t *>(copy);
	// The old pointer is shared with the live project, so overwriting it leaks nothing. The new
	// name has to come from the heap because destroying the copy frees it. OTHER collides with the
	// project named other, as project names are compared without regard to case.
	pc->name = strdup("OTHER");
	EXPECT_FALSE(_mox_object_mutate(copy, nullptr, &error));
	EXPECT_STREQ(error.message, "duplicate object found");
	mox_object_destroy(copy);
	EXPECT_STREQ(
	    reinterpret_cast<mox_configuration_project_t *>(project)->name,
	    "proj");
}

// A cascade deletes children before parents: descending type id.
TEST_F(World, CascadeDeletesDependentsFirst)
{
	// Type and JSON of six dependents, listed in ascending type id, the opposite of the order in
	// which they must be deleted. Some hang on the universe and others on the project, so the
	// cascade has to reach through several levels.
	const char *children[][2] = {
	    {"api_token",
	        R"({"id":"0a","project":P,"capabilities":"c","owner":O})"},
	    {"attribute",
	        R"({"project":P,"name":"nm","type":"t","description":"d"})"},
	    {"limits", R"({"universe":U,"definition":"d"})"},
	    {"project_retention", R"({"project":P,"rules":"r"})"},
	    {"resource_override",
	        R"({"uid":O,"universe":U,"name":"n","value":"v","owner":O})"},
	    {"watcher_new",
	        R"({"name":"ww","project":P,"owner":O,"event_type":"e","action":"a","action_type":"s","period":1,"sum":1,"settings":"s"})"},
	};
	for (auto &c : children)
		ASSERT_NE(
		    create(std::string("configuration/") + c[0], ids(c[1])),
		    nullptr)
		    << c[0] << ": " << error.message;
	recorded.events.clear();

	// A plain deletion refuses an object that still has dependents, and does so before any route
	// hears of it.
	EXPECT_FALSE(_mox_object_delete(user, nullptr, &error));
	EXPECT_STREQ(error.message, "dependencies to the object exist");
	EXPECT_TRUE(recorded.events.empty());

	// mox_object_map runs the callback over the universe's dependents but not on the universe
	// itself, which is why a separate deletion follows. That deletion succeeds only if no
	// dependent was left.
	mox_reference_t ref = {universe};
	ASSERT_TRUE(mox_object_map(
	    &ref,
	    [](void *cl, mox_reference_t *r, mox_error_t *e) {
		    return _mox_object_delete(r->header, cl, e);
	    },
	    nullptr, &error))
	    << error.message;
	ASSERT_TRUE(_mox_object_delete(universe, nullptr, &error));
	// Each object withdrawn, then torn down once its deletion is stored.
	std::vector<int32_t> order;
	// The object withdrawn but not yet torn down, or null. Each withdrawal must be followed by the
	// deletion of the same object before the next one starts. The pointers are compared as
	// addresses and not followed, since the objects are gone by now.
	const mox_object_header_t *withdrawn = nullptr;
	for (const event &e : recorded.events) {
		if (e.op == MOX_OP_WITHDRAW) {
			EXPECT_EQ(withdrawn, nullptr);
			withdrawn = e.object;
			continue;
		}
		EXPECT_EQ(e.op, MOX_OP_DELETE);
		EXPECT_EQ(e.object, withdrawn);
		withdrawn = nullptr;
		// Subtracting the start of the model's handler array from the handler gives the type id.
		order.push_back(
		    mox_object_find(e.path.c_str(), NULL) - model()->objects);
	}
	// Six children plus the world's universe, user and project.
	ASSERT_EQ(order.size(), 9u);
	// Read backwards the ids must ascend, so read forwards they descend: 21, 13, 9, 7, 4, 3, 2, 1,
	// 0. The universe, with id 0, therefore goes last.
	EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend()));
	EXPECT_EQ(order.back(), 0);
	for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++)
		EXPECT_TRUE(rows(mox_configuration_types()[i].name).empty());
	// The live table has to be empty as well as the stored rows, or an object would outlast its
	// row.
	EXPECT_EQ(mox_otable_length(), 0u);
}

TEST_F(World, IterationAndPendingNamespace)
{
	mox_object_iterator_t it;
	mox_reference_t r;
	size_t n = 0;
	mox_object_iterator_init(&it, "configuration/users");
	while (mox_object_iterate(&it, &r)) {
		EXPECT_EQ(r.header, user);
		n++;
	}
	EXPECT_EQ(n, 1u);
	// When the iteration ends it leaves a null header in the reference, not the last object
	// visited.
	EXPECT_EQ(r.header, nullptr);
	// A null path walks the objects of every type, here the universe, the user and the project.
	mox_object_iterator_init(&it, nullptr);
	for (n = 0; mox_object_iterate(&it, &r);)
		n++;
	EXPECT_EQ(n, 3u);

	// Decoded but not created: the namespace has to be worked out for an object that is not live
	// yet. A token has no universe column, so the answer is found through its project. The smtp
	// object below refers to neither, which gives -1.
	mox_object_header_t *token = from_json(
	    "configuration/token", ids(R"({"id":"01","project":P,"owner":O})"));
	EXPECT_EQ(_mox_pending_namespace(token), u);
	mox_object_destroy(token);
	mox_object_header_t *smtp = from_json(
	    "configuration/smtp", R"({"id":0,"mail_from":"a","server":"b"})");
	EXPECT_EQ(_mox_pending_namespace(smtp), -1);
	mox_object_destroy(smtp);
	int64_t owner = 0;
	EXPECT_TRUE(_mox_object_owner(project, &owner));
	EXPECT_EQ(owner, o);
	// A universe has no owner column, and this is reported by the return value.
	EXPECT_FALSE(_mox_object_owner(universe, &owner));

	// The key is decoded empty and its name set by hand, because the decoder refuses name in key
	// mode for a universe. The first lookup then fails for lack of that name.
	mox_object_header_t *key =
	    from_json("configuration/universe", "{}", MOX_JSON_KEY);
	EXPECT_FALSE(mox_object_get(&r, key, &error));
	EXPECT_STREQ(error.message, "required fields are missing");
	// Allocated with strdup because destroying the key frees it. Lookup compares the exact text,
	// so ACME does not find acme, even though creating ACME would be refused as a duplicate.
	reinterpret_cast<mox_configuration_universe_t *>(key)->name =
	    strdup("ACME");
	EXPECT_FALSE(mox_object_get(&r, key, &error)) << "exact name only";
	EXPECT_STREQ(error.message, "Object not found");
	mox_object_destroy(key);
	key =
	    from_json("configuration/api_token", R"({"id":""})", MOX_JSON_KEY);
	ASSERT_NE(key, nullptr);
	EXPECT_FALSE(mox_object_get(&r, key, &error));
	EXPECT_STREQ(error.message, "Required fields are missing");
	mox_object_destroy(key);
}

// Failures at each statement, and refusals of each event: the database,
// the live objects and what the routes were told stay as they were.
struct fault {
	const char *name;
	const char *sql;           // run before the operation, or null
	int deny_action;           // authorizer action to deny, or -1
	const char *deny_argument; // its first argument
	mox_op_t refuse;           // event to refuse, or MOX_OP_COUNT
	// One letter for each operation that must fail. For example "cm" means that create and mutate
	// fail while a delete under the same fault has to succeed.
	const char *affects; // operations it fails: create, mutate, delete
};

// GoogleTest finds this overload by argument type and prints the fault's name in failures instead
// of a dump of the struct's bytes.
void
PrintTo(const fault &f, std::ostream *os)
{
	*os << f.name;
}

// An SQLite authorizer, consulted while a statement is prepared, so a denial makes the prepare
// fail. What the first argument holds depends on the action: the table for an insert or delete,
// the operation such as BEGIN for a savepoint. It is null for some actions, hence the check before
// strcmp.
int
deny(void *closure, int action, const char *a1, const char *, const char *,
    const char *)
{
	auto *f = static_cast<const fault *>(closure);
	if (action == f->deny_action && a1 != nullptr &&
	    strcmp(a1, f->deny_argument) == 0)
		return SQLITE_DENY;
	return SQLITE_OK;
}

// The authorizer makes a statement fail when it is prepared, and a trigger raising ABORT makes it
// fail when it is stepped, so both failure paths are reached. The insert faults bear on mutate as
// well as create, because a mutation is stored with INSERT OR REPLACE. A refused CTOR fails both
// of those too, since a mutation constructs its new object, while a deletion constructs nothing.
const fault kFaults[] = {
    {"savepoint", nullptr, SQLITE_SAVEPOINT, "BEGIN", MOX_OP_COUNT, "cmd"},
    {"insert prepare", nullptr, SQLITE_INSERT, "project", MOX_OP_COUNT, "cm"},
    {"insert step",
        "CREATE TRIGGER f BEFORE INSERT ON project BEGIN "
        "SELECT RAISE(ABORT, 'injected'); END",
        -1, "", MOX_OP_COUNT, "cm"},
    {"delete prepare", nullptr, SQLITE_DELETE, "project", MOX_OP_COUNT, "d"},
    {"delete step",
        "CREATE TRIGGER f BEFORE DELETE ON project BEGIN "
        "SELECT RAISE(ABORT, 'injected'); END",
        -1, "", MOX_OP_COUNT, "d"},
    {"ctor refused", nullptr, -1, "", MOX_OP_CTOR, "cm"},
    {"create refused", nullptr, -1, "", MOX_OP_CREATE, "c"},
    {"mutate refused", nullptr, -1, "", MOX_OP_MUTATE, "m"},
    {"delete refused", nullptr, -1, "", MOX_OP_WITHDRAW, "d"},
};

// Runs each of the three operations under each entry of kFaults, with the world of three objects
// already in place before the fault is armed.
class Faults : public World, public ::testing::WithParamInterface<fault> {
protected:
	// A snapshot of the live table as JSON, in table order, so that a change to a column, a
	// missing object or a different order shows up in the comparison.
	std::vector<std::string>
	live_json()
	{
		std::vector<std::string> out;
		for (size_t i = 0; i < mox_otable_length(); i++)
			out.push_back(json_of(mox_otable_at(i)));
		return out;
	}

	// Runs the operation under the fault. One the fault bears on fails,
	// and leaves the rows and the live objects as they were, having told
	// the routes of nothing but CTOR and the event they refused. The
	// result: whether it failed.
	bool
	fails_cleanly(char which, const std::function<bool()> &op)
	{
		const fault &f = GetParam();
		// Both snapshots are taken before the trigger or authorizer is in place, so the fault
		// bears on the operation alone.
		auto rows_before = all_rows();
		auto live_before = live_json();
		if (f.sql)
			sql(f.sql);
		if (f.deny_action >= 0)
			sqlite3_set_authorizer(
			    source->md, deny, const_cast<fault *>(&f));
		// MOX_OP_COUNT is no real event, so a fault with that value makes the route refuse
		// nothing. The path limits refusals to project, the type each of the three operations
		// works on.
		recorded.refuse_op = f.refuse;
		recorded.refuse_path = "configuration/project";
		recorded.refuse_message = "refused by the route";
		recorded.events.clear();
		bool ok = op();
		// Lifted at once, so that the cleanup and the row queries below are not subject to the
		// denial themselves.
		sqlite3_set_authorizer(source->md, nullptr, nullptr);
		recorded.refuse_op = MOX_OP_COUNT;
		bool affected = strchr(f.affects, which) != nullptr;
		EXPECT_EQ(ok, !affected)
		    << f.name << ": " << (error.message ? error.message : "");
		// An operation the fault does not bear on has succeeded and rightly changed the rows, so
		// there is nothing to compare.
		if (!affected)
			return !ok;
		if (f.sql)
			sql("DROP TRIGGER f");
		EXPECT_EQ(all_rows(), rows_before) << f.name;
		EXPECT_EQ(live_json(), live_before) << f.name;
		// This also fixes the order of work. When a storage statement fails, neither CREATE,
		// MUTATE nor WITHDRAW may have been announced, so the statement has to run before the
		// route is told.
		for (const event &e : recorded.events)
			EXPECT_TRUE(e.op == MOX_OP_CTOR || e.op == f.refuse)
			    << f.name << " told of " << e.op;
		return !ok;
	}
};

TEST_P(Faults, CreateLeavesNoTrace)
{
	fails_cleanly('c', [&] {
		return create("configuration/project",
		           ids(R"({"universe":U,"name":"new","owner":O})")) !=
		    nullptr;
	});
}

TEST_P(Faults, MutateLeavesNoTrace)
{
	// The copy is prepared before the fault is armed, so only the mutation itself is put to the
	// test.
	mox_object_header_t *copy = _mox_object_inherit(project);
	json_object *m = json_tokener_parse(R"({"deleted":7})");
	ASSERT_TRUE(mox_object_set_json(copy, m, MOX_JSON_MUTATION, &error));
	json_object_put(m);
	// After a failure the copy still belongs to the test. After a success the engine has taken it,
	// and destroying it would free storage in use by the live object.
	if (fails_cleanly(
	        'm', [&] { return _mox_object_mutate(copy, nullptr, &error); }))
		mox_object_destroy(copy);
}

TEST_P(Faults, DeleteLeavesNoTrace)
{
	// A project without dependents, so the deletion gets past the dependency check and reaches the
	// statement and the route. It is created before the fault is armed.
	mox_object_header_t *lone = create("configuration/project",
	    ids(R"({"universe":U,"name":"lone","owner":O})"));
	ASSERT_NE(lone, nullptr);
	fails_cleanly(
	    'd', [&] { return _mox_object_delete(lone, nullptr, &error); });
}

// Test names may hold only letters, digits and underscores, so "insert prepare" becomes
// insert_prepare. The names also have to differ from one another.
std::string
fault_name(const ::testing::TestParamInfo<fault> &info)
{
	std::string s = info.param.name;
	for (char &c : s)
		if (c == ' ')
			c = '_';
	return s;
}

INSTANTIATE_TEST_SUITE_P(
    Each, Faults, ::testing::ValuesIn(kFaults), fault_name);

// A deletion the configuration database cannot store (its release, the
// commit, refused), alone or with its dependents: the routes withdrew the
// objects and are told to resume them, last withdrawn first; none is torn
// down or made again, the rows and the live objects stay as they were.
TEST_F(World, ADeletionThatCannotBeStoredResumesWhatItWithdrew)
{
	mox_object_header_t *lone = create("configuration/project",
	    ids(R"({"universe":U,"name":"lone","owner":O})"));
	ASSERT_NE(lone, nullptr) << error.message;
	// A single deletion releases the savepoint mox, and a cascade one named cascade, so each case
	// refuses the release that commits its own work. The expected withdrawals put both projects
	// before the user who owns them, the older project first. The second case counts on lone
	// having survived the first.
	const struct {
		const char *name, *savepoint;
		std::function<bool()> run;
		std::vector<const mox_object_header_t *> withdrawn;
	} cases[] = {
	    {"alone", "mox",
	        [&] { return _mox_object_delete(lone, nullptr, &error); },
	        {lone}},
	    {"with its dependents", "cascade",
	        [&] {
		        mox_reference_t ref = {user};
		        return mox_object_delete_cascade(
		            &ref, nullptr, nullptr, &error);
	        },
	        {project, lone, user}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto rows_before = all_rows();
		size_t live_before = mox_otable_length();
		// Static because the authorizer is passed as a plain function pointer: a lambda converts
		// to one only without captures, and it can still read a static variable.
		static const char *refused;
		refused = c.savepoint;
		// For a savepoint action the first argument is the operation and the second the
		// savepoint's name. Only RELEASE of the chosen name is denied, so BEGIN and ROLLBACK still
		// work and the engine can undo its changes.
		sqlite3_set_authorizer(
		    source->md,
		    [](void *, int action, const char *a1, const char *a2,
		        const char *, const char *) {
			    return action == SQLITE_SAVEPOINT && a1 != nullptr &&
			            strcmp(a1, "RELEASE") == 0 && a2 != nullptr &&
			            strcmp(a2, refused) == 0
			        ? SQLITE_DENY
			        : SQLITE_OK;
		    },
		    nullptr);
		recorded.events.clear();
		EXPECT_FALSE(c.run());
		sqlite3_set_authorizer(source->md, nullptr, nullptr);
		EXPECT_EQ(all_rows(), rows_before);
		EXPECT_EQ(mox_otable_length(), live_before);
		std::vector<const mox_object_header_t *> withdrawn, resumed;
		for (const event &e : recorded.events) {
			// Any other event ends the test here. In particular a DELETE would mean that an object
			// was torn down although its deletion was not stored.
			ASSERT_TRUE(
			    e.op == MOX_OP_WITHDRAW || e.op == MOX_OP_RESUME)
			    << "told of " << e.op;
			(e.op == MOX_OP_WITHDRAW ? withdrawn : resumed)
			    .push_back(e.object);
		}
		EXPECT_EQ(withdrawn, c.withdrawn);
		// For the cascade, withdrawing project, lone, user has to be answered by resuming user,
		// lone, project, so that a parent is back before its dependents.
		EXPECT_EQ(resumed, std::vector<const mox_object_header_t *>(
		                       withdrawn.rbegin(), withdrawn.rend()));
	}
}

TEST_F(World, CreateRefusedByTheRouteReportsItsMessage)
{
	recorded.refuse_op = MOX_OP_CREATE;
	recorded.refuse_path = "configuration/limits";
	// A route that refuses without giving a reason must still leave the caller a message, so the
	// engine supplies one.
	recorded.refuse_message = nullptr;
	EXPECT_EQ(create("configuration/limits",
	              ids(R"({"universe":U,"definition":"d"})")),
	    nullptr);
	EXPECT_STREQ(error.message, "unknown error");
	recorded.refuse_message = "no thanks";
	// The same creation is tried again. It reaches the route a second time only because the first
	// refusal left no object behind, otherwise it would be reported as a duplicate.
	EXPECT_EQ(create("configuration/limits",
	              ids(R"({"universe":U,"definition":"d"})")),
	    nullptr);
	EXPECT_STREQ(error.message, "no thanks");
	EXPECT_TRUE(rows("limits").empty());
}

// A refusal is the object's only where the refusing code marks it so: a
// route that sets its message alone, or refuses through mox_refuse, fails
// the operation as the host's; one that refuses through
// mox_refuse_object as the object's. The engine's own refusals of the
// object (a name taken, a missing parent, dependents, no such object, a
// value the decoder refuses) are marked the object's.
TEST_F(World, ARefusalIsTheObjectsOnlyWhereItsCodeSaysSo)
{
	// The target of the mutations and deletions below. All of them are refused, so it stays live
	// through every combination, and later serves as the name already taken.
	mox_object_header_t *lone = create("configuration/project",
	    ids(R"({"universe":U,"name":"lone","owner":O})"));
	ASSERT_NE(lone, nullptr) << error.message;
	auto try_create = [&] {
		return create("configuration/project",
		           ids(R"({"universe":U,"name":"new","owner":O})")) !=
		    nullptr;
	};
	// Makes a fresh copy for each attempt, since a refused one is destroyed and an accepted one
	// goes to the engine.
	auto try_mutate = [&] {
		mox_object_header_t *copy = _mox_object_inherit(lone);
		json_object *m = json_tokener_parse(R"({"deleted":7})");
		EXPECT_TRUE(
		    mox_object_set_json(copy, m, MOX_JSON_MUTATION, &error));
		json_object_put(m);
		bool ok = _mox_object_mutate(copy, nullptr, &error);
		if (!ok)
			mox_object_destroy(copy);
		return ok;
	};
	auto try_delete = [&] {
		return _mox_object_delete(lone, nullptr, &error);
	};
	// CTOR appears twice because creating and mutating both construct an object, and either path
	// could lose the mark on its own.
	const struct {
		const char *name;
		mox_op_t op;
		std::function<bool()> run;
	} ops[] = {{"ctor", MOX_OP_CTOR, try_create},
	    {"create", MOX_OP_CREATE, try_create},
	    {"mutate ctor", MOX_OP_CTOR, try_mutate},
	    {"mutate", MOX_OP_MUTATE, try_mutate},
	    {"delete", MOX_OP_WITHDRAW, try_delete}};
	// decltype names the type of the recorder's refuse_as member without spelling it out. Only the
	// last way of refusing marks the object as the cause.
	const struct {
		const char *name;
		decltype(routes::refuse_as) as;
		bool object;
	} marks[] = {{"message alone", routes::MESSAGE, false},
	    {"mox_refuse", routes::HOST, false},
	    {"mox_refuse_object", routes::OBJECT, true}};
	for (const auto &op : ops) {
		for (const auto &mark : marks) {
			SCOPED_TRACE(std::string(op.name) + ", " + mark.name);
			recorded.refuse_op = op.op;
			recorded.refuse_path = "configuration/project";
			recorded.refuse_message = "refused";
			recorded.refuse_as = mark.as;
			// A record left marked by an earlier refusal does
			// not carry over to this one.
			error = {};
			error.object = true;
			EXPECT_FALSE(op.run());
			EXPECT_STREQ(error.message, "refused");
			EXPECT_EQ(error.object, mark.object);
		}
	}
	// The routes accept everything from here on, so the refusals that follow come from the
	// engine's own checks.
	recorded.refuse_op = MOX_OP_COUNT;

	// The engine's refusals of the object.
	const struct {
		const char *name;
		std::function<bool()> run;
		const char *message;
	} engine[] = {
	    {"name taken",
	        [&] {
		        return create("configuration/project",
		                   ids(R"({"universe":U,"name":"lone",
		                       "owner":O})")) != nullptr;
	        },
	        "duplicate object creation attempt"},
	    {"missing parent",
	        [&] {
		        return create("configuration/project",
		                   ids(R"({"universe":999,"name":"orphan",
		                       "owner":O})")) != nullptr;
	        },
	        "object dependencies are not met"},
	    {"dependents",
	        [&] { return _mox_object_delete(universe, nullptr, &error); },
	        "dependencies to the object exist"},
	    {"no such object",
	        [&] {
		        // Builds a well-formed key for a project that does not exist, so the failure comes
		        // from the lookup and not from decoding. The key is destroyed whatever the
		        // outcome.
		        mox_object_header_t *k =
		            from_json("configuration/project",
		                ids(R"({"universe":U,"name":"none"})"),
		                MOX_JSON_KEY);
		        mox_reference_t r = {};
		        bool found =
		            k != nullptr && mox_object_get(&r, k, &error);
		        if (k != nullptr)
			        mox_object_destroy(k);
		        return found;
	        },
	        "Object not found"},
	    {"bad value",
	        [&] {
		        mox_object_header_t *o =
		            from_json("configuration/users",
		                R"({"email":"e","username":"ab","universe":1,
		                "password":"0g","method":"m"})");
		        if (o != nullptr)
			        mox_object_destroy(o);
		        return o != nullptr;
	        },
	        "parse error in field password"},
	    {"no such type",
	        [&] {
		        return from_json("configuration/nosuch", "{}") !=
		            nullptr;
	        },
	        "failed to find object"},
	};
	for (const auto &c : engine) {
		SCOPED_TRACE(c.name);
		// Starts with the mark unset, the reverse of the loop above, so that a true value must
		// have been set by this very refusal.
		error = {};
		EXPECT_FALSE(c.run());
		EXPECT_STREQ(error.message, c.message);
		EXPECT_TRUE(error.object);
	}
}

// At load, a tenant's row whose route refuses it is skipped only when the
// refusal is marked the object's; an unmarked refusal, or the host's, stops
// the load. A server-wide type's row stops it either way.
TEST_F(World, ALoadSkipsOnlyARowItsRouteMarksTheObjects)
{
	// Both rows are stored while the routes still accept them: the query belongs to a tenant,
	// while limits counts as a server-wide type although it names a universe.
	ASSERT_NE(create("configuration/query",
	              ids(R"({"name":"q","project":P,"owner":O,
	                  "queries":"x"})")),
	    nullptr)
	    << error.message;
	ASSERT_NE(create("configuration/limits",
	              ids(R"({"universe":U,"definition":"d"})")),
	    nullptr)
	    << error.message;
	const struct {
		const char *path;
		decltype(routes::refuse_as) as;
		bool loads;
	} cases[] = {{"configuration/query", routes::MESSAGE, false},
	    {"configuration/query", routes::HOST, false},
	    {"configuration/query", routes::OBJECT, true},
	    {"configuration/limits", routes::OBJECT, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(
		    std::string(c.path) + " " + std::to_string((int)c.as));
		// Empties the live table but not the database, so each case loads the same stored rows
		// afresh. After this the test uses paths only, not the fixture's object pointers.
		clear_table();
		// Loading a row announces it to the route as a CREATE, so this is the event to refuse.
		recorded.refuse_op = MOX_OP_CREATE;
		recorded.refuse_path = c.path;
		recorded.refuse_message = "refused at load";
		recorded.refuse_as = c.as;
		// The counter runs on across loads, so each case compares the difference. A load that goes
		// through must have skipped exactly one row, the refused query, and a load that stops must
		// have counted none.
		uint64_t skipped = mox_configuration_skipped();
		error = {};
		EXPECT_EQ(
		    mox_model_apply("configuration", source, &error), c.loads)
		    << (error.message != nullptr ? error.message : "");
		EXPECT_EQ(
		    mox_configuration_skipped() - skipped, c.loads ? 1u : 0u);
		if (!c.loads)
			EXPECT_STREQ(error.message, "refused at load");
	}
	recorded.refuse_op = MOX_OP_COUNT;
}

TEST_F(World, ConsoleListsObjects)
{
	// Static, so the command is registered once per process even when the test is repeated.
	static bool registered =
	    rvl_console_register(mox_console_handler, "mox", "test");
	ASSERT_TRUE(registered);
	// The number in brackets counts printed lines, so users is 1 under -t although it is second in
	// the full list. The type filter accepts part of a name, as proj does for project. With -d the
	// reference count is shown, and -D shows just the objects that have references: the universe
	// has two, from the user and the project, the user has one, and the project with none is left
	// out.
	struct {
		const char *line;
		std::vector<std::string> present, absent;
	} cases[] = {
	    {"mox", {":: USAGE mox <list>\n"}, {}},
	    {"mox other", {":: USAGE mox <list>\n"}, {}},
	    {"mox list -x", {":: USAGE list [-d] [-D] [-t <string>]\n"}, {}},
	    {"mox list -t", {":: USAGE list [-d] [-D] [-t <string>]\n"}, {}},
	    {"mox list",
	        {"[ 1] configuration/universe [", "[ 3] configuration/project",
	            ":: OK\n"},
	        {}},
	    {"mox list -t users", {"[ 1] configuration/users ["},
	        {"configuration/project"}},
	    {"mox list -D",
	        {"configuration/universe [2 references]",
	            "configuration/users [1 references]"},
	        {"configuration/project"}},
	    {"mox list --type=proj -d",
	        {"[ 1] configuration/project [0 references] ["},
	        {"configuration/universe"}},
	};
	for (const auto &c : cases) {
		// A new session for each line, so that the output of one command is not searched for the
		// text of another.
		rvl_console_session_t *s = rvl_console_session_create();
		rvl_console_execute(s, c.line);
		// Copied with an explicit length, so the text needs no terminator and remains valid when
		// the session is destroyed below.
		std::string out(
		    rvl_cbuf_memory(*rvl_console_buffer(s), nullptr),
		    rvl_cbuf_length(*rvl_console_buffer(s)));
		for (const auto &p : c.present)
			EXPECT_NE(out.find(p), std::string::npos)
			    << c.line << "\n"
			    << out;
		for (const auto &a : c.absent)
			EXPECT_EQ(out.find(a), std::string::npos)
			    << c.line << "\n"
			    << out;
		rvl_console_session_destroy(s);
	}
}

} // namespace
