/*
 * Drives the audit log through its public calls and compares three views of the same entries: the
 * JSON from rvl_audit_render(), the rows in the SQLite file and the lines sent to the log sinks.
 * The fixture installs the identity callbacks and a capturing sink first; a test then starts the
 * subsystem with a JSON block of its choice, and TearDown() stops it before the sinks go. Rows are
 * seeded and read through separate SQLite connections, so the checks see what really reached the
 * database file.
 */
#include "services/audit.h"

#include <json-c/json.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "base/cbuf.h"
#include "base/log.h"
#include "services_env.h"

// Stand-ins for the tenancy records the audit log reads names and ids of.
struct rvl_universe {
	const char *name;
	int64_t id;
};
struct rvl_user {
	const char *name;
	int64_t id;
};

namespace {

// Compared byte for byte with the text in sqlite_master, so spacing and column order both matter.
// The purge test also runs it to seed a table, and its positional INSERT statements depend on this
// column order.
const char create_sql[] =
    "CREATE TABLE audit_entry(__create integer NOT NULL,__modify integer NOT "
    "NULL,id integer PRIMARY KEY UNIQUE,subsystem text NOT NULL,timestamp "
    "integer DEFAULT 0,uid integer DEFAULT 0,username text,namespace integer "
    "DEFAULT 0,result integer DEFAULT 0,universe text,message text NOT NULL,"
    "UNIQUE(id))";

// The order is universe name, universe id, user name, user id. The lambdas capture nothing, so
// they convert to plain function pointers, and static storage keeps the address given to
// rvl_audit_identity_ops_set() valid for the whole run.
const rvl_audit_identity_ops_t identity = {
    [](const rvl_universe *u) { return u->name; },
    [](const rvl_universe *u) { return u->id; },
    [](const rvl_user *u) { return u->name; },
    [](const rvl_user *u) { return u->id; },
};

// Held by capture() and Logged(), so a record emitted on another thread cannot reallocate the
// vector while it is being searched.
std::mutex records_mutex;
std::vector<std::string> records;

// Log sink that copies the text into a std::string, so the record pointer need not outlive the
// call.
void
capture(const char *record)
{
	std::lock_guard<std::mutex> guard(records_mutex);
	records.push_back(record);
}

// SetUp() leaves the subsystem stopped. A test can therefore seed the database first, or check the
// disabled state, before it calls Init() or InitAt().
class AuditTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvl_audit_identity_ops_set(&identity);
		// The vector is shared by all tests of the process; a line left from an earlier test could
		// satisfy Logged() wrongly.
		records.clear();
		// The first sink drops its messages; Logged() searches only what arrives through the
		// second.
		rvl_log_sinks_set([](int, const char *) {}, capture);
		db_path = dir.file("audit.db");
	}

	void
	TearDown() override
	{
		// Stopped while the capturing sink is still in place, then deferred releases get their
		// grace period. This also runs after tests that started nothing in this process, so deinit
		// has to accept a subsystem that is not running.
		rvl_audit_subsystem_deinit();
		ASSERT_TRUE(rvl_test::GracePeriod());
		rvl_log_sinks_set(nullptr, nullptr);
	}

	// Takes the members of a JSON object without the outer braces and starts the subsystem with
	// them: "other": 1 is parsed as {"other": 1}.
	void
	Init(const std::string &block)
	{
		json_object *conf =
		    json_tokener_parse(("{" + block + "}").c_str());
		ASSERT_NE(conf, nullptr);
		rvl_audit_subsystem_init(conf);
		// Drops the test's reference right after start-up, so settings needed later must have been
		// copied or referenced by then.
		json_object_put(conf);
	}

	// The extra text is spliced in behind the path value, inside the audit object, so it has to
	// begin with a comma.
	void
	InitAt(const std::string &extra = "")
	{
		Init("\"audit\": {\"path\": \"" + db_path + "\"" + extra + "}");
	}

	// Universe 0 selects every entry, another value only the entries with that namespace.
	// Rendering happens inside an SMR section, and the text is copied out before the buffer is
	// destroyed.
	std::string
	Render(int64_t universe)
	{
		rvl_cbuf_t *b = rvl_cbuf_create(0);
		rvl_smr_section_t s;
		rvl_smr_begin(&s);
		EXPECT_TRUE(rvl_audit_render(&b, universe));
		rvl_smr_end(&s);
		size_t len;
		// Fills len before the assign() below. The order in which arguments are evaluated is
		// unspecified, so that call may read len before its own rvl_cbuf_memory() has stored it;
		// with this call made first, either order gives the right length.
		std::string out(rvl_cbuf_memory(b, &len), 0);
		out.assign(rvl_cbuf_memory(b, &len), len);
		rvl_cbuf_destroy(b);
		return out;
	}

	// Runs SQL on the database through a connection of the test's own.
	int64_t
	Scalar(const std::string &sql)
	{
		sqlite3 *db;
		EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
		sqlite3_stmt *st;
		EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr),
		    SQLITE_OK);
		// A missing row and a failed step both give -1. The queries here are counts, which cannot
		// be negative, so it is never mistaken for a result.
		int64_t v = sqlite3_step(st) == SQLITE_ROW
		    ? sqlite3_column_int64(st, 0)
		    : -1;
		sqlite3_finalize(st);
		sqlite3_close(db);
		return v;
	}

	// Accepts several statements separated by semicolons. sqlite3_open() creates a missing file,
	// which lets a test seed the database before the subsystem first opens it.
	void
	Exec(const std::string &sql)
	{
		sqlite3 *db;
		ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
		char *msg = nullptr;
		EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg),
		    SQLITE_OK)
		    << (msg ? msg : "");
		// Needs no check: sqlite3_free() ignores a null pointer, which msg still is after success.
		sqlite3_free(msg);
		sqlite3_close(db);
	}

	// Matches any part of a record, so the needle may leave out whatever surrounds it.
	bool
	Logged(const std::string &needle)
	{
		std::lock_guard<std::mutex> guard(records_mutex);
		for (const std::string &r : records)
			if (r.find(needle) != std::string::npos)
				return true;
		return false;
	}

	rvl_test::TempDir dir;
	// Only a name at first: SetUp() creates no database file, which WithoutBlockNothingIsTouched
	// relies on.
	std::string db_path;
};

// The audit block is the switch. Without it recording does nothing, rendering still gives a valid
// empty array, and neither a file nor a log line appears.
TEST_F(AuditTest, WithoutBlockNothingIsTouched)
{
	Init("\"other\": 1");
	rvl_universe u = {"acme", 7};
	rvl_audit_log(&u, nullptr, RVL_AUDIT_S_LOGIN, RVL_AUDIT_R_OK, "login");
	EXPECT_EQ(Render(0), "[]");
	EXPECT_EQ(access(db_path.c_str(), F_OK), -1);
	EXPECT_TRUE(records.empty());
}

TEST_F(AuditTest, CreatesTheTableAndLogsWhereItIs)
{
	InitAt();
	// The values used when the block has only a path: 15552000 seconds are 180 days of 86400
	// seconds, and the interval is 300 seconds.
	EXPECT_TRUE(Logged("Audit log is enabled at " + db_path +
	    " (age=15552000, interval=300).\n"));

	sqlite3 *db;
	ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
	sqlite3_stmt *st;
	ASSERT_EQ(
	    sqlite3_prepare_v2(db,
	        "SELECT sql FROM sqlite_master WHERE name = 'audit_entry'", -1,
	        &st, nullptr),
	    SQLITE_OK);
	ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
	// SQLite keeps the text of the statement, so equality pins its exact wording and not merely an
	// equivalent schema.
	EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
	    create_sql);
	sqlite3_finalize(st);
	sqlite3_close(db);
}

TEST_F(AuditTest, ZeroSettingsCountAsOne)
{
	InitAt(", \"interval_seconds\": 0, \"age_seconds\": 0");
	EXPECT_TRUE(Logged("(age=1, interval=1).\n"));
}

TEST_F(AuditTest, RecordsRenderAndReload)
{
	InitAt();
	// The empty name is deliberate: it must be stored as NULL, just like the name of an absent
	// user.
	rvl_universe acme = {"acme", 7}, other = {"other", 8};
	rvl_user alice = {"alice", 3}, nameless = {"", 4};

	time_t before = time(nullptr);
	rvl_audit_log(&acme, &alice, RVL_AUDIT_S_MOX, RVL_AUDIT_R_OK,
	    "changed %s", "\"quoted\" \\ thing");
	rvl_audit_log(&other, &nameless, RVL_AUDIT_S_LOGIN, RVL_AUDIT_R_FAIL,
	    "line\nbreak\x01");
	// Value 9 must come out as the subsystem "unknown", and the null universe as a null text.
	rvl_audit_log(
	    nullptr, nullptr, (rvl_audit_subsystem)9, RVL_AUDIT_R_OK, "x");

	std::string only7 = Render(7);
	json_object *doc = json_tokener_parse(only7.c_str());
	ASSERT_NE(doc, nullptr) << only7;
	ASSERT_EQ(json_object_array_length(doc), 1u);
	json_object *e = json_object_array_get_idx(doc, 0);
	// Returns a borrowed pointer. json-c represents JSON null by a null pointer, so a null value
	// and a missing key look the same here.
	auto member = [&](json_object *o, const char *k) {
		json_object *v = nullptr;
		json_object_object_get_ex(o, k, &v);
		return v;
	};
	EXPECT_STREQ(json_object_get_string(member(e, "message")),
	    "changed \"quoted\" \\ thing");
	EXPECT_STREQ(
	    json_object_get_string(member(e, "subsystem")), "configuration");
	EXPECT_STREQ(json_object_get_string(member(e, "username")), "alice");
	EXPECT_EQ(json_object_get_int64(member(e, "uid")), 3);
	EXPECT_EQ(json_object_get_int64(member(e, "namespace")), 7);
	EXPECT_GE(json_object_get_int64(member(e, "timestamp")), before);
	int64_t id = json_object_get_int64(member(e, "id"));
	// Frees the array together with e, which is why id was read out before.
	json_object_put(doc);

	char expected_head[128];
	snprintf(expected_head, sizeof expected_head,
	    "[{\n    \"id\" : %lld,\n"
	    "    \"subsystem\" : \"configuration\",\n",
	    (long long)id);
	// Searching backwards from position 0 can only match at the start, so this is a prefix test.
	EXPECT_EQ(only7.rfind(expected_head, 0), 0u) << only7;
	EXPECT_NE(only7.find(",\n    \"__create\":0,\n    \"__modify\":0,\n"
	                     "    \"__state\" : {\n    }\n}\n]"),
	    std::string::npos)
	    << only7;

	// Control bytes of outside text still give valid JSON; absent texts are null.
	std::string all = Render(0);
	doc = json_tokener_parse(all.c_str());
	ASSERT_NE(doc, nullptr) << all;
	ASSERT_EQ(json_object_array_length(doc), 3u);
	e = json_object_array_get_idx(doc, 1);
	EXPECT_STREQ(
	    json_object_get_string(member(e, "message")), "line\nbreak\x01");
	EXPECT_EQ(json_object_get_type(member(e, "username")), json_type_null);
	EXPECT_EQ(json_object_get_int64(member(e, "result")), 1);
	e = json_object_array_get_idx(doc, 2);
	EXPECT_STREQ(json_object_get_string(member(e, "subsystem")), "unknown");
	EXPECT_EQ(json_object_get_type(member(e, "universe")), json_type_null);
	json_object_put(doc);
	// The type checks above would pass for a missing key too; this shows that the key is written,
	// with null as its value.
	EXPECT_NE(all.find("\"username\" : null"), std::string::npos);

	EXPECT_EQ(Scalar("SELECT count(*) FROM audit_entry"), 3);
	// One row comes from the user with the empty name, the other from the null user.
	EXPECT_EQ(
	    Scalar("SELECT count(*) FROM audit_entry WHERE username IS NULL"),
	    2);

	// A restart loads the same entries with the same ids.
	rvl_audit_subsystem_deinit();
	ASSERT_TRUE(rvl_test::GracePeriod());
	InitAt();
	// The text rendered before the stop serves as the reference, so ids, order, timestamps and
	// escapes must all survive the reload.
	EXPECT_EQ(Render(0), all);
}

// The whole layout of two entries, byte for byte. Texts come back as they
// were recorded: UTF-8 as it is, control bytes as \u escapes; a byte that
// starts no UTF-8 character becomes visible octal text, so the document
// stays UTF-8.
TEST_F(AuditTest, EntriesRenderInTheirFixedLayout)
{
	InitAt();
	rvl_universe acme = {"a\"c\\me", 7};
	// The literal is split because a hex escape takes as many hex digits as follow it: c and e
	// would otherwise be read as part of \xaf.
	rvl_user alice = {"al\xc3\xaf"
	                  "ce",
	    3};
	rvl_audit_log(&acme, &alice, RVL_AUDIT_S_MOX, RVL_AUDIT_R_FAIL,
	    "caf\xc3\xa9\x1b[1m\x7f\xff");
	rvl_audit_log(nullptr, nullptr, RVL_AUDIT_S_LOGIN, RVL_AUDIT_R_OK, "x");

	std::string all = Render(0);
	json_object *doc = json_tokener_parse(all.c_str());
	ASSERT_NE(doc, nullptr) << all;
	ASSERT_EQ(json_object_array_length(doc), 2u);
	// The timestamps come from the clock, so they are taken from the output and put into the
	// expected text; everything else is fixed.
	int64_t stamp[2];
	for (size_t i = 0; i < 2; i++) {
		json_object *v;
		ASSERT_TRUE(json_object_object_get_ex(
		    json_object_array_get_idx(doc, i), "timestamp", &v));
		stamp[i] = json_object_get_int64(v);
	}
	json_object *message;
	json_object_object_get_ex(
	    json_object_array_get_idx(doc, 0), "message", &message);
	// The byte 0xff is 377 in octal, so it comes back as a backslash and three digits, while the
	// escaped control bytes decode to the original single bytes.
	EXPECT_STREQ(
	    json_object_get_string(message), "caf\xc3\xa9\x1b[1m\x7f\\377");
	json_object_put(doc);

	char expected[1024];
	snprintf(expected, sizeof expected,
	    "[{\n"
	    "    \"id\" : 1,\n"
	    "    \"subsystem\" : \"configuration\",\n"
	    "    \"timestamp\" : %lld,\n"
	    "    \"uid\" : 3,\n"
	    "    \"username\" : \"al\xc3\xaf"
	    "ce\",\n"
	    "    \"namespace\" : 7,\n"
	    "    \"result\" : 1,\n"
	    "    \"universe\" : \"a\\\"c\\\\me\",\n"
	    "    \"message\" : \"caf\xc3\xa9\\u001b[1m\\u007f\\\\377\",\n"
	    "    \"__create\":0,\n"
	    "    \"__modify\":0,\n"
	    "    \"__state\" : {\n"
	    "    }\n"
	    "}\n"
	    ",{\n"
	    "    \"id\" : 2,\n"
	    "    \"subsystem\" : \"login\",\n"
	    "    \"timestamp\" : %lld,\n"
	    "    \"uid\" : 0,\n"
	    "    \"username\" : null,\n"
	    "    \"namespace\" : 0,\n"
	    "    \"result\" : 0,\n"
	    "    \"universe\" : null,\n"
	    "    \"message\" : \"x\",\n"
	    "    \"__create\":0,\n"
	    "    \"__modify\":0,\n"
	    "    \"__state\" : {\n"
	    "    }\n"
	    "}\n"
	    "]",
	    (long long)stamp[0], (long long)stamp[1]);
	EXPECT_EQ(all, expected);
	// Entries of universe 7 and of no universe (namespace 0) are both left out.
	EXPECT_EQ(Render(8), "[]");
}

TEST_F(AuditTest, ConcurrentRecordsKeepTheirIds)
{
	InitAt();
	constexpr int threads = 4, each = 25;
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([t] {
			// Lives on the thread's stack and is gone before the render, so an entry cannot depend
			// on it afterwards.
			rvl_universe u = {"acme", 7};
			for (int i = 0; i < each; i++)
				rvl_audit_log(&u, nullptr, RVL_AUDIT_S_LOGIN,
				    RVL_AUDIT_R_OK, "t%d-%d", t, i);
		});
	for (std::thread &t : pool)
		t.join();

	json_object *doc = json_tokener_parse(Render(0).c_str());
	ASSERT_NE(doc, nullptr);
	ASSERT_EQ(json_object_array_length(doc), (size_t)(threads * each));
	for (size_t i = 0; i < json_object_array_length(doc); i++) {
		json_object *e = json_object_array_get_idx(doc, i), *id, *msg;
		json_object_object_get_ex(e, "id", &id);
		json_object_object_get_ex(e, "message", &msg);
		// Each message is unique, so a count of 1 proves that the id shown in the JSON belongs to
		// the same message in the table. The messages hold only letters, digits and a hyphen and
		// need no quoting in SQL.
		std::string sql =
		    "SELECT count(*) FROM audit_entry WHERE id = " +
		    std::to_string(json_object_get_int64(id)) +
		    " AND message = '" + json_object_get_string(msg) + "'";
		EXPECT_EQ(Scalar(sql), 1) << sql;
	}
	json_object_put(doc);
}

TEST_F(AuditTest, PurgeRemovesOldEntriesInBatches)
{
	const int64_t age = 15552000;
	time_t now = time(nullptr);
	Exec(std::string(create_sql) + ";");
	// One transaction spares a commit per row. The NULL ids let SQLite number the rows itself, and
	// as the oldest is inserted first, id order is also age order.
	std::string rows = "BEGIN;";
	for (int i = 0; i < 1000; i++)
		rows += "INSERT INTO audit_entry VALUES (0,0,NULL,'login'," +
		    std::to_string(now - age - 1000 + i) +
		    ",0,NULL,0,0,NULL,'old');";
	// Exactly at the age: kept. One second older: purged.
	rows += "INSERT INTO audit_entry VALUES (0,0,NULL,'login'," +
	    std::to_string(now - age) + ",0,NULL,0,0,NULL,'at age');";
	rows += "INSERT INTO audit_entry VALUES (0,0,NULL,'login'," +
	    std::to_string(now - age + 50) + ",0,NULL,0,0,NULL,'young');";
	rows += "COMMIT;";
	Exec(rows);

	InitAt();
	EXPECT_EQ(rvl_audit_purge(now), 300u);
	// A run removes at most 257 entries. The 1000 old ones take four runs: three of 257 make 771,
	// and 229 are left for the fourth.
	EXPECT_TRUE(Logged("Purged 257 items from audit log.\n"));
	EXPECT_EQ(Scalar("SELECT count(*) FROM audit_entry"), 1002 - 257);
	EXPECT_EQ(rvl_audit_purge(now), 300u);
	EXPECT_EQ(rvl_audit_purge(now), 300u);
	// The last batch stops at the entry exactly at the age.
	records.clear();
	EXPECT_EQ(rvl_audit_purge(now), 300u);
	EXPECT_TRUE(Logged("Purged 229 items from audit log.\n"));
	EXPECT_EQ(Scalar("SELECT count(*) FROM audit_entry"), 2);
	EXPECT_EQ(
	    Scalar("SELECT count(*) FROM audit_entry WHERE message = 'old'"),
	    0);

	// Nothing to purge: the next run is when the oldest entry comes of age.
	records.clear();
	// The oldest row left is stamped now - age, so seen from now - 10 it is 10 seconds short of
	// the limit. At now + 1 it is one second over and goes; the next, stamped now - age + 50, is
	// then 49 seconds away.
	EXPECT_EQ(rvl_audit_purge(now - 10), 10u);
	EXPECT_FALSE(Logged("Purged"));
	EXPECT_EQ(rvl_audit_purge(now + 1), 49u);
	EXPECT_EQ(Scalar("SELECT count(*) FROM audit_entry"), 1);
	ASSERT_TRUE(rvl_test::GracePeriod());

	json_object *doc = json_tokener_parse(Render(0).c_str());
	ASSERT_EQ(json_object_array_length(doc), 1u);
	json_object_put(doc);
}

TEST_F(AuditTest, StartUpFailuresExit)
{
	::testing::FLAGS_gtest_death_test_style = "threadsafe";
	// EXPECT_EXIT matches the child's standard error, so the capturing sinks must not swallow the
	// message.
	rvl_log_sinks_set(nullptr, nullptr);
	EXPECT_EXIT(Init("\"audit\": {}"), ::testing::ExitedWithCode(1),
	    "Failed to open audit log \\(null\\)");
	EXPECT_EXIT(Init("\"audit\": {\"path\": \"" + dir.path() +
	                "/no/such/dir/a.db\"}"),
	    ::testing::ExitedWithCode(1), "Failed to open audit log");
	// A stored row whose required column is NULL (another writer's
	// table, without the NOT NULL) stops the load.
	const struct {
		// Values in the column order of the table created below; also the label of the case in
		// failure output.
		const char *row;
		const char *text;
	} null_rows[] = {
	    {"(0,0,1,NULL,0,0,NULL,0,0,NULL,'m')",
	        "Failed to load audit log entries: invalid column "
	        "specification for subsystem\n"},
	    {"(0,0,1,'login',0,0,NULL,0,0,NULL,NULL)",
	        "Failed to load audit log entries: invalid column "
	        "specification for message\n"},
	};
	for (const auto &c : null_rows) {
		SCOPED_TRACE(c.row);
		// Removes the table of the previous case, on which CREATE TABLE would fail. In the first
		// round there is no file and the failed unlink does not matter.
		unlink(db_path.c_str());
		Exec("CREATE TABLE audit_entry(__create integer NOT NULL,"
		     "__modify integer NOT NULL,id integer PRIMARY KEY UNIQUE,"
		     "subsystem text,timestamp integer DEFAULT 0,uid integer "
		     "DEFAULT 0,username text,namespace integer DEFAULT "
		     "0,result "
		     "integer DEFAULT 0,universe text,message text,UNIQUE(id));"
		     "INSERT INTO audit_entry VALUES " +
		    std::string(c.row) + ";");
		EXPECT_EXIT(InitAt(), ::testing::ExitedWithCode(1), c.text);
	}
}

} // namespace
