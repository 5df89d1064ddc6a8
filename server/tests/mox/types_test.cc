// Every configuration type through every operation: create, duplicate,
// missing parent, identity, mutate, delete, deferred destruction, and the
// JSON and SQLite round trips. One row per type; the cases are the same.

#include "mox_env.h"

#include <string.h>

#include "base/log.h"
#include <set>
#include <string>

using namespace mox_test;

namespace {

// A table gives each configuration type one JSON text to create and one to mutate, and
// parameterized tests run every row through the same checks. SetUp first makes a live universe,
// user and project, and expand() writes their ids into the row's text, so order matters there. The
// tests then watch three views of the same object: the events recorded for the route, the rows in
// the database, and the live objects found by iteration. Objects and JSON trees that a test makes
// for itself are released by it; the live ones stay with the graph.
struct type_case {
	const char *type;
	const char *create;   // $U, $O, $P: the world's universe, user, project
	const char *mutation; // one changed column
};

// The samples must not collide with what SetUp creates: the universe here is "beta" beside the
// live "acme", and the user is "bob" beside "admin". The deduplication mutation is a JSON array
// rather than a string on purpose of coverage: it goes through the conversion to text that the
// mutation test expects.
const type_case kCases[] = {
    {"universe", R"({"name":"beta"})", R"({"deleted":1})"},
    {"users", R"({"email":"b@x.org","username":"bob","method":"password",
	    "password":"70617373","universe":$U,"role":"member"})",
        R"({"role":"admin"})"},
    {"project", R"({"universe":$U,"name":"p2","owner":$O})",
        R"({"deleted":1})"},
    {"api_token", R"({"id":"0a0B","project":$P,
	    "capabilities":"error:post","owner":$O})",
        R"({"capabilities":"query:post"})"},
    {"attribute", R"({"project":$P,"name":"build","type":"dictionary",
	    "description":"d"})",
        R"({"format":"x"})"},
    {"deduplication", R"({"project":$P,"name":"r","owner":$O,
	    "rules":"[]"})",
        R"({"rules":[1]})"},
    {"instance_retention", R"({"id":0,"rules":"{}"})",
        R"({"rules":"{\"a\":1}"})"},
    {"limits", R"({"universe":$U,"definition":"{}"})",
        R"({"definition":"{\"x\":1}"})"},
    {"listener", R"({"id":0,"groupname":"g","protocol":1,
	    "type":"http/console","address":"127.0.0.1","service":"8080",
	    "backlog":10,"undeletable":0})",
        R"({"backlog":20})"},
    {"project_retention", R"({"project":$P,"rules":"{}"})",
        R"({"rules":"[2]"})"},
    {"query", R"({"name":"q","project":$P,"queries":"{}"})",
        R"({"queries":"{\"a\":1}"})"},
    {"smtp", R"({"id":0,"mail_from":"a@b","server":"smtp://x",
	    "password":"pw"})",
        R"({"server":"smtp://y"})"},
    {"report", R"({"id":0,"owner":$O,"project":$P,"title":"t",
	    "period":"week","timezone":"UTC","widgets":"[]"})",
        R"({"widgets":"[1]"})"},
    {"resource_override", R"({"uid":$O,"universe":$U,"name":"api",
	    "value":"v","owner":$O})",
        R"({"value":"w"})"},
    {"scrubber", R"({"id":0,"name":"s","project":$P,"format":"regexp",
	    "target":"all","enable":1,"regexp":"x"})",
        R"({"enable":0})"},
    {"signup_pending", R"({"universe":$U,"email":"a@b","method":"password",
	    "token":"t1","role":"member"})",
        R"({"role":"guest"})"},
    {"signup_whitelist", R"({"domain":"example.org","universe":$U,
	    "role":"member","method":"password"})",
        R"({"role":"guest"})"},
    {"ssl", R"({"id":0,"name":"main","key":"6b6579","cert":"63",
	    "method":3,"password":"pw"})",
        R"({"cert":"6464"})"},
    {"symsrv", R"({"project":$P,"owner":$O,"url":"http://s","title":"t",
	    "whitelist":"w"})",
        R"({"title":"t2"})"},
    {"token", R"({"id":"0c0d","project":$P,"owner":$O})", R"({"expires":5})"},
    {"universe_retention", R"({"universe":$U,"rules":"{}"})",
        R"({"rules":"[3]"})"},
    {"watcher_new", R"({"name":"ww","project":$P,"owner":$O,
	    "event_type":"trace","action":"a","action_type":"script",
	    "period":300,"sum":1,"settings":"{}"})",
        R"({"period":60})"},
};
// A new type without a row stops the build. This compares counts; a row whose name is not a known
// type fails in SetUp instead, where its lookup gives null.
static_assert(sizeof kCases / sizeof kCases[0] == MOX_CONFIGURATION_TYPE_COUNT);

// GoogleTest finds this by argument lookup and prints the type's name for a parameter; without it,
// failures would show the struct's raw bytes.
void
PrintTo(const type_case &c, std::ostream *os)
{
	*os << c.type;
}

// Replaces every occurrence of from, which must not be empty: an empty string matches at any
// position and the loop would not end.
std::string
replace_all(std::string s, const std::string &from, const std::string &to)
{
	// The search resumes after the inserted text, so a replacement that itself contains from is
	// not expanded again.
	for (size_t at = s.find(from); at != std::string::npos;
	     at = s.find(from, at + to.size()))
		s.replace(at, from.size(), to);
	return s;
}

// Returns a borrowed pointer, still owned by j, so a caller that adds it to another object must
// take a reference with json_object_get first. The result is null for a missing member and also
// for a JSON null, which json-c represents as a null pointer.
json_object *
member(json_object *j, const char *name)
{
	json_object *m = nullptr;
	json_object_object_get_ex(j, name, &m);
	return m;
}

// Equal columns, hidden ones included, compared raw.
void
expect_same_columns(const mox_type_info_t *t, const void *a, const void *b)
{
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		switch (c->kind) {
		case MOX_KIND_INTEGER:
			EXPECT_EQ(*mox_field_int(a, c), *mox_field_int(b, c))
			    << c->name;
			break;
		case MOX_KIND_TEXT: {
			// Null is spelled out so that a null text and an empty one count as different.
			const char *x = *mox_field_text(a, c);
			const char *y = *mox_field_text(b, c);
			EXPECT_EQ(std::string(x ? x : "<null>"),
			    std::string(y ? y : "<null>"))
			    << c->name;
			break;
		}
		case MOX_KIND_BLOB: {
			const mox_blob_t *x = mox_field_blob(a, c);
			const mox_blob_t *y = mox_field_blob(b, c);
			// The lengths must agree before memcmp reads that many bytes from both sides. A failed
			// ASSERT leaves this helper, not the calling test.
			ASSERT_EQ(x->length, y->length) << c->name;
			// Empty blobs are equal already, and their data pointers need not be valid for memcmp.
			if (x->length > 0)
				EXPECT_EQ(
				    memcmp(x->data, y->data, x->length), 0)
				    << c->name;
			break;
		}
		}
	}
}

class Types : public Graph, public ::testing::WithParamInterface<type_case> {
protected:
	// Null until SetUp has created them; expand() uses that to tell which placeholders it can
	// fill.
	mox_object_header_t *universe = nullptr, *user = nullptr,
	                    *project = nullptr;
	const mox_type_info_t *t = nullptr;
	std::string path;

	void
	SetUp() override
	{
		Graph::SetUp();
		t = mox_configuration_type(GetParam().type);
		ASSERT_NE(t, nullptr);
		path = t->path;
		// The order follows the references: the user's text needs $U, and the project's needs both
		// $U and $O.
		universe =
		    create("configuration/universe", R"({"name":"acme"})");
		ASSERT_NE(universe, nullptr) << error.message;
		user =
		    create("configuration/users", expand(R"({"email":"a@x.org",
		    "username":"admin","method":"password","universe":$U})"));
		ASSERT_NE(user, nullptr) << error.message;
		project = create("configuration/project",
		    expand(R"({"universe":$U,"name":"proj","owner":$O})"));
		ASSERT_NE(project, nullptr) << error.message;
		// Drops the events of the three creations above, so that the tests can count from zero.
		recorded.events.clear();
	}

	// Fills in the ids of the objects that exist so far and leaves other placeholders as they are.
	// With universe id 1, "universe":$U becomes "universe":1. The casts rely on the header
	// standing at the start of each object.
	std::string
	expand(const std::string &text)
	{
		std::string s = text;
		if (universe)
			s = replace_all(s, "$U",
			    std::to_string(
			        reinterpret_cast<
			            mox_configuration_universe_t *>(universe)
			            ->id));
		if (user)
			s = replace_all(s, "$O",
			    std::to_string(
			        reinterpret_cast<mox_configuration_users_t *>(
			            user)
			            ->uid));
		if (project)
			s = replace_all(s, "$P",
			    std::to_string(
			        reinterpret_cast<mox_configuration_project_t *>(
			            project)
			            ->pid));
		return s;
	}

	std::string
	sample()
	{
		return expand(GetParam().create);
	}

	// The live object's own JSON, with hidden columns given back their
	// sample values: a full create object denoting the same object.
	std::string
	reencode(const mox_object_header_t *live)
	{
		json_object *j = json_tokener_parse(json_of(live).c_str());
		json_object *s = json_tokener_parse(sample().c_str());
		for (size_t i = 0; i < t->n_columns; i++) {
			const mox_column_t *c = &t->columns[i];
			if (!(c->flags & MOX_W_HIDDEN))
				continue;
			// A hidden column that the sample does not mention stays null. The extra reference is
			// needed because json_object_object_add takes ownership, and s is released below as
			// well.
			json_object *v = member(s, c->name);
			json_object_object_add(
			    j, c->name, v ? json_object_get(v) : nullptr);
		}
		// The text belongs to j, so it is copied before j is released.
		std::string out = json_object_to_json_string(j);
		json_object_put(j);
		json_object_put(s);
		return out;
	}

	// Counts the live objects under this type's path. SetUp's own objects are included, so
	// universe, users and project start at 1.
	size_t
	live_count()
	{
		size_t n = 0;
		mox_object_iterator_t it;
		mox_reference_t r;
		mox_object_iterator_init(&it, path.c_str());
		while (mox_object_iterate(&it, &r))
			n++;
		return n;
	}
};

TEST_P(Types, CreateStoresTheRowThenTellsTheRoute)
{
	size_t stored = rows(t->name).size(), live = live_count();
	// Runs inside create(), so it sees the database at the moment of each event: no new row yet at
	// CTOR, one more at CREATE.
	recorded.on_event = [&](const event &e) {
		if (e.op == MOX_OP_CTOR)
			EXPECT_EQ(rows(t->name).size(), stored)
			    << "CTOR before the row";
		if (e.op == MOX_OP_CREATE)
			EXPECT_EQ(rows(t->name).size(), stored + 1)
			    << "row before CREATE";
	};
	mox_object_header_t *o = create(path, sample());
	ASSERT_NE(o, nullptr) << error.message;
	ASSERT_EQ(recorded.events.size(), 2u);
	EXPECT_EQ(recorded.events[0].op, MOX_OP_CTOR);
	EXPECT_EQ(recorded.events[1].op, MOX_OP_CREATE);
	EXPECT_EQ(recorded.events[1].object, o);
	EXPECT_EQ(rows(t->name).size(), stored + 1);
	EXPECT_EQ(live_count(), live + 1);
	EXPECT_EQ(o->source, source);
	EXPECT_NEAR((double)o->st.create, (double)time(NULL), 5);

	// The tenant: its own, its parents' universe, or none.
	int64_t expected = t->parents.empty() && t->ns == nullptr
	    ? -1
	    : reinterpret_cast<mox_configuration_universe_t *>(universe)->id;
	// A new universe is its own tenant, so the id expected is that of o and not of the one SetUp
	// made.
	if (t->id == MOX_CONFIGURATION_universe)
		expected =
		    reinterpret_cast<mox_configuration_universe_t *>(o)->id;
	EXPECT_EQ(_mox_object_namespace(o), expected);
	if (t->autoincrement != nullptr)
		EXPECT_GT(*mox_field_int(o, t->autoincrement), 0);
}

TEST_P(Types, DuplicateIsRefusedAndNothingIsStored)
{
	mox_object_header_t *o = create(path, sample());
	ASSERT_NE(o, nullptr) << error.message;
	auto before = all_rows();
	recorded.events.clear();
	// The live JSON is sent rather than the sample, because an id assigned at creation appears
	// only there; the sample alone might not denote the same object.
	EXPECT_EQ(create(path, reencode(o)), nullptr);
	EXPECT_STREQ(error.message, "duplicate object creation attempt");
	// The refusal comes before any event, so the route hears nothing of the attempt.
	EXPECT_TRUE(recorded.events.empty());
	EXPECT_EQ(all_rows(), before);
}

TEST_P(Types, EveryParentMustBeLive)
{
	// The sample is parsed afresh for each parent, so exactly one reference is broken at a time. A
	// type without parents skips the loop and still has its model entry checked below.
	for (const mox_parent_t &p : t->parents) {
		json_object *j = json_tokener_parse(sample().c_str());
		// Adding an existing name replaces its value; 999 is an id that no object here has.
		json_object_object_add(
		    j, p.column->name, json_object_new_int64(999));
		auto before = all_rows();
		EXPECT_EQ(create(path, json_object_to_json_string(j)), nullptr);
		EXPECT_STREQ(error.message, "object dependencies are not met");
		// The error carries the number of parents that were found: with two parents and one of
		// them missing, it is 1.
		EXPECT_EQ(error.error, (int32_t)t->parents.size() - 1)
		    << p.column->name;
		EXPECT_EQ(all_rows(), before);
		json_object_put(j);
	}
	// The model's entry must agree with the type table: the same parent count, and flags of 1 when
	// there are parents, otherwise 0.
	EXPECT_EQ(model()->objects[t->id].object.n_parent, t->parents.size());
	EXPECT_EQ(
	    model()->objects[t->id].object.flags, t->parents.empty() ? 0u : 1u);
}

TEST_P(Types, KeyObjectFindsTheLiveObject)
{
	mox_object_header_t *o = create(path, sample());
	ASSERT_NE(o, nullptr) << error.message;
	mox_object_header_t *key;
	if (t->id == MOX_CONFIGURATION_universe) {
		// A universe has no key column; it is found by name.
		key = from_json(path, "{}", MOX_JSON_KEY);
		ASSERT_NE(key, nullptr);
		reinterpret_cast<mox_configuration_universe_t *>(key)->name =
		    strdup("beta");
	} else {
		// Key values come from the live object, since the sample may lack an id assigned at
		// creation.
		json_object *live = json_tokener_parse(json_of(o).c_str());
		json_object *k = json_object_new_object();
		for (const mox_column_t *c : t->delete_keys)
			json_object_object_add(
			    k, c->name, json_object_get(member(live, c->name)));
		key = from_json(
		    path, json_object_to_json_string(k), MOX_JSON_KEY);
		ASSERT_NE(key, nullptr) << error.message;

		// A non-key member has no place in a key object.
		for (size_t i = 0; i < t->n_columns; i++) {
			// Looks for the first column outside the primary key, adds it to the otherwise valid
			// key and expects a refusal. One such column is enough, hence the break.
			if (t->columns[i].flags & MOX_W_PRIMARY)
				continue;
			json_object_object_add(k, t->columns[i].name,
			    json_object_get(member(live, t->columns[i].name)));
			EXPECT_EQ(from_json(path, json_object_to_json_string(k),
			              MOX_JSON_KEY),
			    nullptr);
			EXPECT_STREQ(error.message, "non-key field specified");
			break;
		}
		json_object_put(k);
		json_object_put(live);
	}
	mox_reference_t ref = {};
	EXPECT_TRUE(mox_object_get(&ref, key, &error)) << error.message;
	// The lookup must give the live object itself, not the key, which remains the test's to
	// destroy.
	EXPECT_EQ(ref.header, o);
	mox_object_destroy(key);
}

TEST_P(Types, MutationReplacesValuesInPlace)
{
	mox_object_header_t *o = create(path, sample());
	ASSERT_NE(o, nullptr) << error.message;
	o->st.create -= 100; // so that a new modification time shows
	std::string before = json_of(o);
	size_t stored = rows(t->name).size();
	recorded.events.clear();

	// The changes go into an inherited copy; o keeps its values until the mutation is committed.
	mox_object_header_t *copy = _mox_object_inherit(o);
	json_object *m = json_tokener_parse(GetParam().mutation);
	ASSERT_TRUE(mox_object_set_json(copy, m, MOX_JSON_MUTATION, &error))
	    << error.message;
	recorded.on_event = [&](const event &e) {
		if (e.op == MOX_OP_MUTATE) // the row is written, live unchanged
			EXPECT_EQ(json_of(o), before);
	};
	ASSERT_TRUE(_mox_object_mutate(copy, nullptr, &error)) << error.message;
	ASSERT_EQ(recorded.events.size(), 2u);
	EXPECT_EQ(recorded.events[0].op, MOX_OP_CTOR);
	EXPECT_EQ(recorded.events[1].op, MOX_OP_MUTATE);
	// The route is handed the copy, yet o stays the live object and takes over the new values, as
	// the checks below show.
	EXPECT_EQ(recorded.events[1].object, copy);

	json_object *after = json_tokener_parse(json_of(o).c_str());
	json_object_object_foreach(m, name, value)
	{
		// Strings and integers are compared as given. Other values are expected as their JSON
		// text: the array [1] in "rules" must come back as the string "[ 1 ]", in json-c's default
		// spacing.
		json_object *want =
		    json_object_is_type(value, json_type_string) ||
		        json_object_is_type(value, json_type_int)
		    ? value
		    : json_object_new_string(json_object_to_json_string(value));
		EXPECT_TRUE(json_object_equal(member(after, name), want))
		    << name;
		// Only a string made above is ours to release; otherwise want is borrowed from m.
		if (want != value)
			json_object_put(want);
	}
	EXPECT_EQ(o->previous, nullptr);
	EXPECT_LT(o->st.create, o->st.modify);
	EXPECT_EQ(rows(t->name).size(), stored) << "the row is replaced";

	// The stored row is the new version.
	mox_reference_t r = {o};
	std::vector<mox_object_header_t *> loaded;
	// A lambda without captures converts to the plain callback pointer, so the vector travels
	// through cl. The pointers are kept after the callback returns, which leaves the test to free
	// them.
	mox_router_cb_t *keep = [](mox_model_t *, mox_op_t,
	                            mox_object_header_t *h, void *cl,
	                            mox_error_t *) {
		static_cast<std::vector<mox_object_header_t *> *>(cl)
		    ->push_back(h);
		return true;
	};
	ASSERT_TRUE(model()->objects[t->id].object.refresh(
	    model(), source, keep, &loaded, &error));
	bool found = false;
	for (mox_object_header_t *h : loaded) {
		// SetUp already stored a row for these three types, so they may load more than one; any
		// other type must load exactly the row created here.
		if (t->id != MOX_CONFIGURATION_universe &&
		    t->id != MOX_CONFIGURATION_users &&
		    t->id != MOX_CONFIGURATION_project && loaded.size() != 1)
			ADD_FAILURE() << "one row expected";
		// Picks the loaded object with the same identity as the live one, then compares all
		// columns, hidden ones included.
		if (model()->objects[t->id].object.match(h, r.header, 0)) {
			found = true;
			expect_same_columns(t, h, o);
			EXPECT_EQ(h->st.create, o->st.create)
			    << "__create is kept";
		}
		// The contents are released before the block that holds them.
		model()->objects[t->id].object.deinit(h);
		mox_free(h);
	}
	EXPECT_TRUE(found);
	json_object_put(after);
	json_object_put(m);
}

TEST_P(Types, DeleteRemovesTheRowAndRetiresTheObjectAfterAnEpoch)
{
	mox_object_header_t *o = create(path, sample());
	ASSERT_NE(o, nullptr) << error.message;
	size_t stored = rows(t->name).size();
	recorded.events.clear();
	// Checked at both events: the row must be gone already when the route hears of the withdrawal.
	recorded.on_event = [&](const event &e) {
		EXPECT_EQ(rows(t->name).size(), stored - 1) << "row gone first";
	};
	std::string text = json_of(o);

	// Blocks retired by earlier tests may be destroyed in the same pass.
	static std::vector<std::string> destroyed;
	// Static because the log sink below is a plain function pointer and cannot capture. They
	// outlive one test, so both are set again for each type.
	static std::string wanted;
	destroyed.clear();
	// The parentheses keep a path from matching a longer one: "(configuration/project)" is not
	// found in a record for "(configuration/project_retention)".
	wanted = "(" + path + ")";
	uint32_t mask = rvl_log_options_inst.stderr_mask;
	// The destruction is observed through its debug record, so that level is switched on here and
	// the old mask put back at the end.
	rvl_log_options_inst.stderr_mask |= 1u << RVL_LOG_DEBUG;
	rvl_log_sinks_set(nullptr, [](const char *record) {
		if (strstr(record, "Destroy: ") != nullptr &&
		    strstr(record, wanted.c_str()) != nullptr)
			destroyed.push_back(record);
	});

	ASSERT_TRUE(_mox_object_delete(o, nullptr, &error)) << error.message;
	// Withdrawn, then torn down once the deletion is stored.
	ASSERT_EQ(recorded.events.size(), 2u);
	EXPECT_EQ(recorded.events[0].op, MOX_OP_WITHDRAW);
	EXPECT_EQ(recorded.events[1].op, MOX_OP_DELETE);
	EXPECT_EQ(rows(t->name).size(), stored - 1);
	// Relies on universe, users and project having the lowest type ids: for those SetUp's object
	// remains, for the others nothing does.
	EXPECT_EQ(live_count(), t->id <= MOX_CONFIGURATION_project ? 1u : 0u);
	// Readers on other units may still hold it: readable until the epoch.
	EXPECT_EQ(json_of(o), text);
	EXPECT_TRUE(destroyed.empty());

	static bool grace;
	grace = false;
	ASSERT_TRUE(rvl_smr_gc([](void *) { grace = true; }, nullptr));
	// Waits for both the grace callback and the destruction record, whichever comes first.
	EXPECT_TRUE(
	    rvl_test::run_until([] { return grace && !destroyed.empty(); }));
	// Removed before the test ends, so that records of later tests do not land in the static
	// vector.
	rvl_log_sinks_set(nullptr, nullptr);
	rvl_log_options_inst.stderr_mask = mask;
	EXPECT_FALSE(destroyed.empty());
}

TEST_P(Types, JsonRoundTrip)
{
	mox_object_header_t *o = create(path, sample());
	ASSERT_NE(o, nullptr) << error.message;
	std::string text = json_of(o);
	json_object *j = json_tokener_parse(text.c_str());
	ASSERT_NE(j, nullptr) << text;
	EXPECT_TRUE(
	    json_object_get_boolean(member(member(j, "__state"), "seen")));
	// Hidden columns are present in the table but must read as null in the output.
	for (size_t i = 0; i < t->n_columns; i++) {
		if (t->columns[i].flags & MOX_W_HIDDEN)
			EXPECT_TRUE(json_object_is_type(
			    member(j, t->columns[i].name), json_type_null));
	}
	json_object_put(j);

	mox_object_header_t *back = from_json(path, reencode(o));
	ASSERT_NE(back, nullptr) << error.message;
	expect_same_columns(t, back, o);
	// The state is part of the JSON but not of the columns, so it is copied over before the two
	// texts are compared.
	back->st = o->st;
	EXPECT_EQ(json_of(back), text);
	mox_object_destroy(back);
}

// The tenant check walks the references the table declares: a column that
// names another object by its id ("owner", "uid", or another type's name)
// and is not the type's own id must be one of them, so that a new type
// cannot hold a reference the walk misses. A listener's "ssl" is a
// switch, not the id of an ssl object.
TEST_P(Types, EveryColumnNamingAnObjectIsAReference)
{
	const std::set<std::string> switches = {"listener.ssl"};
	// Columns may use the singular "user", which the type names added below do not supply, as that
	// type is called "users".
	std::set<std::string> named = {"owner", "uid", "user"};
	const mox_type_info_t *all = mox_configuration_types();
	for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++)
		named.insert(all[i].name);
	std::set<std::string> walked;
	for (const mox_reference_column_t &r : t->references)
		walked.insert(r.column->name);
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		// Passes over columns that cannot be references: other kinds, the type's own assigned id,
		// names that match no object, and the listed switches. The switch key includes the type,
		// so an "ssl" column elsewhere is still checked. For example, an integer "project" column
		// in "token" must be among the walked ones.
		if (c->kind != MOX_KIND_INTEGER ||
		    (c->flags & MOX_W_AUTOINCREMENT) || !named.count(c->name) ||
		    switches.count(std::string(t->name) + "." + c->name))
			continue;
		EXPECT_TRUE(walked.count(c->name)) << c->name;
	}
}

// Names the instances by type, as in All/Types.JsonRoundTrip/listener. GoogleTest requires these
// names to be unique and made of letters, digits and underscores, so the type names must stay that
// way.
std::string
case_name(const ::testing::TestParamInfo<type_case> &info)
{
	return info.param.type;
}

INSTANTIATE_TEST_SUITE_P(All, Types, ::testing::ValuesIn(kCases), case_name);

} // namespace
