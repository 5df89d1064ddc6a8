// The object store over real projects and their column databases: the
// identifiers clients give, translated through "_rxid" and "_tx", and the
// migrations that fill columns and directories older servers left out.
#include <gtest/gtest.h>

#include <errno.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <rvldb/rvldb.h>

#include <qf/json.h>

#include "../tenancy/tenancy_env.h"
#include "base/cbuf.h"
#include "tenancy/universe.h"
#include "core/smr.h"
#include "objstore/migration.h"
#include "mox/configuration/types.h"
#include "mox/engine.h"
#include "mox/mox.h"
#include "daemon/registrars.h"
#include "objstore/object.h"
#include "objstore/rp.h"
#include "test_util.h"
#include "base/uuid.h"

namespace {

using rvl_test::make_project;

// Writes v as UUID text with the library's own formatter. With dashes false, the separators are
// erased, which leaves the 32 hex digits that the look-up must accept as well.
std::string
uuid_text(unsigned __int128 v, bool dashes = true)
{
	rvl_uuid_t u;
	rvl_uuid_from_u128(&u, v);
	char text[RVL_UUID_STRING_LEN];
	rvl_uuid_to_string(text, &u);
	std::string s = text;
	if (!dashes)
		std::erase(s, '-');
	return s;
}

// The assertion is fatal inside this helper alone: when it fails, the helper returns and the
// calling test runs on with the value missing, so later checks may fail as a consequence.
void
put_u64(rvldb *db, const char *column, uint64_t row, uint64_t v)
{
	rvldb_error e = {};
	ASSERT_TRUE(
	    rvldb_column_u64_put(rvldb_column_get(db, column), v, {row}, &e))
	    << e.message;
}

// "_rxid" is a 128-bit column. The 64-bit rxid is widened with a zero upper half, exactly as when
// it is passed to uuid_text, so the stored value and the client's text name the same identifier.
void
put_rxid(rvldb *db, uint64_t row, uint64_t rxid)
{
	rvldb_error e = {};
	ASSERT_TRUE(rvldb_column_u128_put(
	    rvldb_column_get(db, "_rxid"), rxid, {row}, &e))
	    << e.message;
}

} // namespace

TEST(ObjectIds, ClientTextsNameRowsAndReceivedIds)
{
	rvl_project_t *p = make_project(71, "ids");
	ASSERT_NE(p, nullptr);
	rvldb *db = rvl_project_rvldb_get(p);
	// The two differ in their last digit alone, and other is not stored in a row. A look-up that
	// matched on part of the identifier would find row 5 for it.
	const uint64_t rxid = 0x1234567800000042ull,
	               other = 0x1234567800000043ull;
	// Row 5 is the object received as rxid; row 7 was moved to txid 9;
	// row 8 has no "_tx" value.
	put_rxid(db, 5, rxid);
	put_u64(db, "_tx", 5, 5);
	put_u64(db, "_tx", 7, 9);

	// Plain texts are read as hexadecimal row numbers, then sent through "_tx": "A" is row 10 and
	// stays 10, while "7" is row 7, whose "_tx" holds 9, so 9 comes back. Leading zeros are
	// accepted up to a length limit, and one zero more changes the error. The long run of F digits
	// has an accepted length but exceeds 64 bits. Thirty-two 'g' characters have the length of an
	// undashed UUID, so they are refused as an rxid and not as a row number.
	struct {
		std::string text;
		uint64_t id; // expected when error is null
		const char *error;
	} cases[] = {
	    {"rx" + uuid_text(rxid), 5, nullptr},
	    {uuid_text(rxid), 5, nullptr},
	    {uuid_text(rxid, false), 5, nullptr},
	    {"rx" + uuid_text(rxid, false), 5, nullptr},
	    {"rx" + uuid_text(other), 0, "rxid not found"},
	    {"rxnot-a-uuid", 0, "invalid rxid format"},
	    {"rx", 0, "invalid rxid format"},
	    {std::string(32, 'g'), 0, "invalid rxid format"},
	    {"7", 9, nullptr},
	    {"00000000000000000007", 9, nullptr},
	    {"000000000000000000007", 0, "unrecognized object format"},
	    {"5", 5, nullptr},
	    {"8", 8, nullptr},
	    {"A", 10, nullptr},
	    {"0", 0, "invalid object format"},
	    {"", 0, "invalid object format"},
	    {"-1", 0, "invalid object format"},
	    {"0x7", 0, "invalid object format"},
	    {" 7", 0, "invalid object format"},
	    {"FFFFFFFFFFFFFFFFFFFF", 0, "invalid object format"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// A start value that no case expects. It shows that a failing call really writes 0 and
		// does not just leave the caller's variable alone.
		uint64_t id = 1234;
		rvl_error_t e = {};
		bool ok = rvl_object_id_from_oidstr(p, c.text.c_str(), &id, &e);
		if (c.error == nullptr) {
			EXPECT_TRUE(ok) << rvl_error_message(&e);
			EXPECT_EQ(id, c.id);
		} else {
			EXPECT_FALSE(ok);
			// The expected message also decides the class of the error below: the texts about a
			// format contain "format", and "rxid not found" does not.
			EXPECT_STREQ(rvl_error_message(&e), c.error);
			EXPECT_EQ(id, 0u) << "nothing found is 0";
			// A text that does not parse is the request's fault;
			// an identifier that names nothing is absence.
			EXPECT_EQ(rvl_error_is_client(&e),
			    strstr(c.error, "format") != nullptr);
		}
	}
	// A look-up that cannot be made (no column database) is the server's
	// failure, not the request's.
	{
		uint64_t row = 0;
		rvl_error_t e = {};
		EXPECT_FALSE(rvl_object_row_of_rxid(nullptr, rxid, &row, &e));
		EXPECT_EQ(rvl_error_code(&e), EAGAIN) << rvl_error_message(&e);
		EXPECT_FALSE(rvl_error_is_client(&e));
	}

	// Identifiers outside the transaction ids are rxids.
	uint64_t id = rxid;
	// The identifier is translated in place, and there is no error to read: a known rxid is
	// replaced by its row, here 5, and an unknown one is left unchanged.
	rvl_object_id_from_oidish(p, &id);
	EXPECT_EQ(id, 5u);
	id = other;
	rvl_object_id_from_oidish(p, &id);
	EXPECT_EQ(id, other) << "unknown rxids stay as they are";
	id = 7;
	rvl_object_id_from_oidish(p, &id);
	// Unlike the text "7" above, which gave 9, a number in the range of transaction ids is not
	// looked up in "_tx".
	EXPECT_EQ(id, 7u);

	rvl_project_delete(p);
}

namespace {

// The migrations visit the projects through the accounts area's table.
void
install_tenancy()
{
	// The tests of this program share one process, so the install runs once. Each migration test
	// still calls this first, which lets it run alone or in another order.
	static bool done;
	if (!done)
		rvl_universe_objstore_install();
	done = true;
}

// Reads a value inside a read section that lasts until the return. A missing value and a failed
// read both come back as 0, so expecting 0 means "nothing stored" here, and the tests store no
// zeros.
uint64_t
u64_at(rvldb *db, const char *column, uint64_t row)
{
	uint64_t v = 0;
	rvldb_error e = {};
	rvl_smr_read_section rs;
	if (!rvldb_u64_value(&v, db, column, {row}, &e))
		return 0;
	return v;
}

// "null", "true" or "false".
std::string
bit_at(rvldb *db, const char *column, uint64_t row)
{
	// Three answers are needed, because the migration's effect is to turn null into false, and a
	// plain bool could not show that. A failed read counts as null too. The text is built before
	// the value is released, since the release may end the value's life.
	rvldb_value v = {};
	rvldb_error e = {};
	rvl_smr_read_section rs;
	bool ok = rvldb_column_value_get(
	    &v, nullptr, rvldb_column_get(db, column), {row}, 0, &e);
	std::string s = !ok || v.type.type != RVLDB_TYPE_BOOL ? "null"
	    : v.value.bit                                     ? "true"
	                                                      : "false";
	rvldb_value_release(&v);
	return s;
}

} // namespace

// Runs the two migrations in the order they depend on: the first fills "_tx" from the time stamps,
// the second gives "_deleted" a value in rows that have a "_tx".
TEST(ProjectMigrations, TransactedRowsGetTheirTxAndDeletedValues)
{
	install_tenancy();
	rvl_project_t *p = make_project(73, "old");
	ASSERT_NE(p, nullptr);
	rvldb *db = rvl_project_rvldb_get(p);
	rvldb_error e = {};
	// Rows 3 and 4 are timestamped, row 4 already knows its "_tx" and is
	// marked deleted; row 5 has no time stamp and is left alone. Rows far
	// from them have "_deleted" pages of their own: unwritten, they read
	// null (a written page reads false for its other rows).
	put_u64(db, "timestamp", 3, 1000);
	put_u64(db, "timestamp", 4, 1000);
	put_u64(db, "_tx", 4, 4);
	ASSERT_TRUE(rvldb_column_bitmap_put(
	    rvldb_column_get(db, "_deleted"), true, {4}, &e));
	put_u64(db, "timestamp.received", 5, 1000);
	const uint64_t far = 200000, farther = 400000;
	put_u64(db, "timestamp", far, 1000);
	put_u64(db, "_tx", far, far);
	put_u64(db, "timestamp.received", farther, 1000);
	// Checks the premise of the test: if this row already read false, the later check for false
	// would pass without the migration doing anything.
	ASSERT_EQ(bit_at(db, "_deleted", far), "null");

	EXPECT_EQ(rvl_migration_tx_retropopulate(), RVL_MIGRATION_SUCCEEDED);
	EXPECT_EQ(u64_at(db, "_tx", 3), 3u)
	    << "an object no longer loaded keeps its own row";
	EXPECT_EQ(u64_at(db, "_tx", 4), 4u);
	EXPECT_EQ(u64_at(db, "_tx", 5), 0u);
	uint64_t id = 0;
	// Goes back through the client's path: the text "3" reads row 3, whose "_tx" is now 3, so the
	// result is the same object.
	ASSERT_TRUE(rvl_object_id_from_oidstr(p, "3", &id, nullptr));
	EXPECT_EQ(id, 3u) << "the filled row names no other object";

	EXPECT_EQ(
	    rvl_migration_deleted_retropopulate(), RVL_MIGRATION_SUCCEEDED);
	// Row 3 may read false merely because it shares a page with row 4, which was written above.
	// The row at far is the one that proves a false was stored.
	EXPECT_EQ(bit_at(db, "_deleted", 3), "false");
	EXPECT_EQ(bit_at(db, "_deleted", 4), "true");
	EXPECT_EQ(bit_at(db, "_deleted", far), "false");
	// This row has a receive time but no "timestamp", so the first migration gave it no "_tx" and
	// the second passes it over.
	EXPECT_EQ(bit_at(db, "_deleted", farther), "null")
	    << "no transaction id";
	rvl_project_delete(p);
}

TEST(ProjectMigrations, FirstSeenIsTheEarliestReceiveTimeOfTimestampedRows)
{
	install_tenancy();
	rvl_project_t *p = make_project(74, "seen");
	ASSERT_NE(p, nullptr);
	rvldb *db = rvl_project_rvldb_get(p);
	rvldb_error e = {};
	// The column has to exist as a dictionary before strings are put into it below. The first-seen
	// time is then kept per string, not per row.
	ASSERT_TRUE(rvldb_column_open(db, "app", nullptr,
	    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e))
	    << e.message;
	// For "a" the earlier of 500 and 300 wins, so rows 1 and 2 both read 300. For "b", row 3 has
	// no receive time and row 4's 100 does not count without a time stamp, so row 5's 700 is the
	// result. Zero in this table means that the column is left unwritten.
	struct {
		uint64_t row, timestamp, received;
		const char *app;
	} rows[] = {
	    {1, 1, 500, "a"},
	    {2, 1, 300, "a"},
	    {3, 1, 0, "b"},   // no receive time
	    {4, 0, 100, "b"}, // not timestamped
	    {5, 1, 700, "b"},
	    {6, 1, 900, "c"},
	};
	for (const auto &r : rows) {
		if (r.timestamp != 0)
			put_u64(db, "timestamp", r.row, r.timestamp);
		if (r.received != 0)
			put_u64(db, "timestamp.received", r.row, r.received);
		ASSERT_TRUE(rvldb_string_put(db, "app", r.app, {r.row}, &e))
		    << e.message;
	}
	EXPECT_EQ(rvl_migration_populate_first_seen(), RVL_MIGRATION_SUCCEEDED);
	EXPECT_EQ(u64_at(db, "app;first_seen", 1), 300u);
	EXPECT_EQ(u64_at(db, "app;first_seen", 2), 300u);
	// Row 4 took no part in the minimum but holds the string "b", so it reads the 700 that came
	// from row 5.
	EXPECT_EQ(u64_at(db, "app;first_seen", 4), 700u);
	EXPECT_EQ(u64_at(db, "app;first_seen", 6), 900u);
	rvl_project_delete(p);
}

TEST(ProjectMigrations, ObjectAndOrphanDirectoriesExistForProjectsAndSymbols)
{
	install_tenancy();
	rvl_project_t *p = make_project(75, "dirs");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(rvl_migration_mkdir_orphaned(), RVL_MIGRATION_SUCCEEDED);
	rvl_error_t e = {};
	rvl_ns_t *symbols = rvl_ns_open(p->ns, nullptr, "symbols", 0, 0, &e);
	ASSERT_NE(symbols, nullptr) << rvl_error_message(&e);
	for (rvl_ns_t *ns : {p->ns, symbols}) {
		// A namespace can be spread over several storages, so the directory is looked for under
		// each backend's own path.
		for (uint32_t i = 0; i < ns->backends.length; i++) {
			auto *b = static_cast<rvl_ns_backend_t *>(
			    ns->backends.value[i]);
			char path[1024];
			// The path is uninitialised until this call succeeds, so the test must stop here on
			// failure before using it.
			ASSERT_GT(
			    rvl_ns_path(path, sizeof path, ns, b->storage), 0);
			EXPECT_TRUE(std::filesystem::is_directory(
			    std::string(path) + "/_objects/_orphans"))
			    << path;
		}
	}
	// Again: everything is there already.
	EXPECT_EQ(rvl_migration_mkdir_orphaned(), RVL_MIGRATION_SUCCEEDED);
	rvl_project_delete(p);
}

TEST(ProjectMigrations, AProjectWithoutItsDatabaseFailsThePoint)
{
	install_tenancy();
	rvl_project_t *p = make_project(76, "nodb");
	ASSERT_NE(p, nullptr);
	// The pointer is set aside and put back before the project is deleted, so that the deletion
	// meets the project as it was made. The checks between are non-fatal so that the restoring
	// line is reached even when one fails.
	rvldb *db = p->prvldb;
	p->prvldb = nullptr;
	EXPECT_EQ(rvl_migration_tx_retropopulate(), RVL_MIGRATION_FAILED);
	EXPECT_EQ(rvl_migration_deleted_retropopulate(), RVL_MIGRATION_FAILED);
	EXPECT_EQ(rvl_migration_populate_first_seen(), RVL_MIGRATION_FAILED);
	p->prvldb = db;
	rvl_project_delete(p);
}

namespace {

// The three retention routes, attached to a configuration model of their
// own, with the "rp" unit that installs policies.
mox_router_cb_t *
route(const char *type)
{
	// Both retention tests call this, one of them for two types, but the engine, the model and the
	// routes are set up once per process. The engine and the model come before the routes that
	// attach to them.
	static bool ready;
	if (!ready) {
		mox_engine_init();
		mox_model_configuration_register();
		_mox_i_register_universe_retention_1();
		_mox_i_register_project_retention_1();
		_mox_i_register_instance_retention_1();
		rvl_rp_subsystem_init(nullptr);
		ready = true;
	}
	return mox_object_find(
	    (std::string("configuration/") + type).c_str(), nullptr)
	    ->cb;
}

// The policy of ns as JSON, cut before the first ",\"criteria\"". When that key is absent, as with
// no rules installed, find gives npos and the whole text is kept, so it can be compared with kNone
// directly.
std::string
policy(rvl_ns_t *ns)
{
	std::string s = rvl_test::json_object_text([&](qf_json_writer *w) {
		rvl_error_t e = {};
		rvl_rp_json(ns, w, 0, &e);
	});
	// The rules alone: the criterion's cursor changes with time.
	return s.substr(0, s.find(",\"criteria\""));
}

const char kRules[] =
    "[{\"criteria\": [{\"type\": \"object-age\", \"op\": \">=\", "
    "\"time\": \"86400\"}], \"actions\": [{\"type\": \"delete-all\"}]}]";
// Left unclosed on purpose: policy() cuts inside the first rule, after its actions, so the closing
// brackets of the rule, the list and the object are gone from the text compared.
const char kInstalled[] =
    "{\"state\":\"active\",\"rules\":[{\"actions\":[{\"type\":"
    "\"delete-all\"}]";
const char kNone[] = "{\"state\":\"not installed\",\"rules\":[]}";

} // namespace

TEST(RetentionRoutes, ProjectAndUniversePoliciesFollowTheirObjects)
{
	mox_router_cb_t *cb = route("project_retention");
	ASSERT_NE(cb, nullptr);
	rvl_project_t *p = make_project(77, "kept");
	ASSERT_NE(p, nullptr);
	// One request object serves the whole test. Its project and rules fields are changed between
	// calls, so each operation sees what the last assignment left.
	mox_configuration_project_retention_t o = {};
	o.rules = const_cast<char *>(kRules);
	mox_error_t e = {};

	o.project = 999; // no such project
	EXPECT_FALSE(cb(nullptr, MOX_OP_CTOR, &o.header, nullptr, &e));
	EXPECT_STREQ(e.message, "unknown namespace");
	EXPECT_TRUE(e.object); // a project that does not exist: the object's
	EXPECT_FALSE(cb(nullptr, MOX_OP_CREATE, &o.header, nullptr, &e));
	EXPECT_EQ(e.error, ENOENT);
	EXPECT_TRUE(e.object);

	o.project = 77;
	EXPECT_TRUE(cb(nullptr, MOX_OP_CTOR, &o.header, nullptr, &e));
	EXPECT_TRUE(cb(nullptr, MOX_OP_CREATE, &o.header, nullptr, &e))
	    << e.message;
	// A successful create does not mean that the policy is in force yet, so the test runs the
	// runtime until the namespace reports it or the limit is reached.
	EXPECT_TRUE(rvl_test::RunUntil(
	    [&] { return policy(p->ns) == kInstalled; }, 20000))
	    << policy(p->ns);
	EXPECT_FALSE(cb(nullptr, MOX_OP_STATE, &o.header, nullptr, &e));
	// Cleared so that the message checked next can only come from the refresh.
	e = {};
	// Here a refresh returns true and still leaves a message, while the instance route below
	// returns false with the same message. The return value alone does not tell the outcome.
	EXPECT_TRUE(cb(nullptr, MOX_OP_REFRESH, &o.header, nullptr, &e));
	EXPECT_STREQ(e.message, "Invalid request");

	// A refused change leaves the policy as it was.
	o.rules = const_cast<char *>(
	    "[{\"criteria\": [{\"type\": \"object-age\", \"op\": \"<\", "
	    "\"time\": \"5\"}], \"actions\": []}]");
	EXPECT_FALSE(cb(nullptr, MOX_OP_MUTATE, &o.header, nullptr, &e));
	EXPECT_STREQ(e.message, "Invalid op");
	EXPECT_EQ(e.error, EINVAL);
	EXPECT_TRUE(e.object); // the policy's own text
	EXPECT_EQ(policy(p->ns), kInstalled);

	o.rules = const_cast<char *>("[]");
	// An empty rule list is a valid change and uninstalls the policy: the namespace then reads the
	// same as after a delete.
	EXPECT_TRUE(cb(nullptr, MOX_OP_MUTATE, &o.header, nullptr, &e));
	EXPECT_TRUE(
	    rvl_test::RunUntil([&] { return policy(p->ns) == kNone; }, 20000));
	o.rules = const_cast<char *>(kRules);
	EXPECT_TRUE(cb(nullptr, MOX_OP_CREATE, &o.header, nullptr, &e));
	EXPECT_TRUE(rvl_test::RunUntil(
	    [&] { return policy(p->ns) == kInstalled; }, 20000));
	EXPECT_TRUE(cb(nullptr, MOX_OP_DELETE, &o.header, nullptr, &e));
	EXPECT_TRUE(
	    rvl_test::RunUntil([&] { return policy(p->ns) == kNone; }, 20000));

	// No universe of the accounts area exists here.
	mox_configuration_universe_retention_t u = {};
	u.universe = 1;
	u.rules = const_cast<char *>(kRules);
	EXPECT_FALSE(route("universe_retention")(
	    nullptr, MOX_OP_CTOR, &u.header, nullptr, &e));
	EXPECT_STREQ(e.message, "unknown namespace");
	rvl_project_delete(p);
}

// Follows the one slot on the root namespace: id 1 takes it, id 2 is refused while it is held, id
// 1 still passes its own check, and id 2 passes once the first is deleted.
TEST(RetentionRoutes, OneInstancePolicyAtATime)
{
	mox_router_cb_t *cb = route("instance_retention");
	ASSERT_NE(cb, nullptr);
	rvl_ns_t *root = rvl_ns_root_get();
	mox_configuration_instance_retention_t first = {}, second = {};
	first.id = 1;
	first.rules = const_cast<char *>(kRules);
	second.id = 2;
	second.rules = const_cast<char *>(kRules);
	mox_error_t e = {};
	EXPECT_TRUE(cb(nullptr, MOX_OP_CTOR, &first.header, nullptr, &e));
	EXPECT_TRUE(cb(nullptr, MOX_OP_CREATE, &first.header, nullptr, &e))
	    << e.message;
	EXPECT_TRUE(rvl_test::RunUntil(
	    [&] { return policy(root) == kInstalled; }, 20000));
	EXPECT_FALSE(cb(nullptr, MOX_OP_CTOR, &second.header, nullptr, &e));
	EXPECT_TRUE(cb(nullptr, MOX_OP_CTOR, &first.header, nullptr, &e))
	    << "its own id";
	EXPECT_FALSE(cb(nullptr, MOX_OP_REFRESH, &first.header, nullptr, &e));
	EXPECT_STREQ(e.message, "Invalid request");
	EXPECT_TRUE(cb(nullptr, MOX_OP_DELETE, &first.header, nullptr, &e));
	// The removal also takes effect later, so the test waits for it before the second policy is
	// tried.
	EXPECT_TRUE(
	    rvl_test::RunUntil([&] { return policy(root) == kNone; }, 20000));
	// Only the check is made and no create follows, so the root namespace, which outlives this
	// test, is left without a policy.
	EXPECT_TRUE(cb(nullptr, MOX_OP_CTOR, &second.header, nullptr, &e));
}
