// Joined columns: the issues database read, written and filtered from the
// rows of the objects database through the fingerprint.
#include <cstring>

#include "test_support.h"

namespace {

using rvldb_test::rows_of;

// Repeats one character 64 times, the length of a SHA-256 digest in hex. The tests pass a, b and
// c, which are hex digits, so each gives a well-formed and distinct fingerprint.
std::string
fp(char c)
{
	return std::string(64, c);
}

class JoinTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvldb_test::init();
		objects = dbs.open(dir.sub("objects"), RVLDB_OPEN_RECOVER, &e);
		issues = dbs.open(dir.sub("issues"), RVLDB_OPEN_RECOVER, &e);
		// A fatal failure in SetUp makes gtest skip the test body, so the tests use both pointers
		// without checking them again.
		ASSERT_TRUE(objects && issues);
		ASSERT_TRUE(rvldb_column_open(objects, "fingerprint", "sha256",
		    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
		// The source side of a join has to be unique, so that a fingerprint leads to one issue at
		// most. The objects column above is opened without that flag because rows 10 and 11 share
		// a fingerprint.
		ASSERT_TRUE(rvldb_column_open(issues, "fingerprint", "sha256",
		    RVLDB_COLUMN_T_DICTIONARY,
		    RVLDB_OPEN_CREATE | RVLDB_OPEN_UNIQUE, nullptr, &e));
		ASSERT_TRUE(rvldb_column_open(issues, "state", nullptr,
		    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e));
		ASSERT_TRUE(rvldb_column_open(issues, "priority", nullptr,
		    RVLDB_COLUMN_T_U8, RVLDB_OPEN_CREATE, nullptr, &e));
		// Issues: a (row 1), b (row 2). Objects 10, 11 crash with a; 12 with b; 13 with c.
		ASSERT_TRUE(rvldb_string_put(
		    issues, "fingerprint", fp('a').c_str(), {1}, &e));
		ASSERT_TRUE(rvldb_string_put(
		    issues, "fingerprint", fp('b').c_str(), {2}, &e));
		ASSERT_TRUE(rvldb_string_put(issues, "state", "open", {1}, &e));
		ASSERT_TRUE(
		    rvldb_string_put(issues, "state", "closed", {2}, &e));
		for (auto [row, c] : {std::pair<uint64_t, char>{10, 'a'},
		         {11, 'a'}, {12, 'b'}, {13, 'c'}})
			ASSERT_TRUE(rvldb_string_put(
			    objects, "fingerprint", fp(c).c_str(), {row}, &e));
		// The destination comes first, then the source. The third argument becomes the middle part
		// of the alias names, as in "fingerprint;issues;state".
		ASSERT_TRUE(
		    rvldb_join(objects, issues, "issues", "fingerprint", &e))
		    << e.message;
	}
	// Declared before dbs, so it is destroyed after it: members go in reverse order.
	rvldb_test::TempDir dir;
	rvldb_test::Dbs dbs;
	rvldb *objects = nullptr, *issues = nullptr;
	rvldb_error e = {};
};

TEST_F(JoinTest, ReadsAndWritesThroughTheFingerprint)
{
	rvldb_column *state =
	    rvldb_column_get(objects, "fingerprint;issues;state");
	ASSERT_NE(state, nullptr);
	EXPECT_TRUE(state->virtual_);
	char *s = nullptr;
	// Object 11 holds fingerprint a, which is row 1 of issues, whose state is "open".
	ASSERT_TRUE(rvldb_column_string_value(&s, nullptr, state, {11}, &e));
	EXPECT_STREQ(s, "open");
	free(s);
	// Object 12 holds b, so the write lands on issue row 2 and replaces "closed". Reading issues
	// directly then proves that the source database changed.
	ASSERT_TRUE(rvldb_column_string_put(state, "muted", {12}, &e));
	ASSERT_TRUE(rvldb_string_value(&s, issues, "state", {2}, &e));
	EXPECT_STREQ(s, "muted");
	free(s);
	EXPECT_FALSE(
	    rvldb_column_string_put(state, "x", {13}, &e)); // no issue has c
	EXPECT_STREQ(e.message, "unknown value");
	rvldb_column *prio =
	    rvldb_column_get(objects, "fingerprint;issues;priority");
	// Object 10 leads through a to issue row 1, where the value is read back.
	ASSERT_TRUE(rvldb_column_u8_put(prio, 3, {10}, &e));
	uint64_t p;
	ASSERT_TRUE(rvldb_u64_value(&p, issues, "priority", {1}, &e));
	EXPECT_EQ(p, 3u);
}

TEST_F(JoinTest, FiltersKeepObjectsOfMatchingIssues)
{
	const char *open[] = {"open"};
	auto sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_eq(
	    sb.get(), objects, "fingerprint;issues;state", open, 1, &e))
	    << e.message;
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{10, 11}));
	const char *closed[] = {"closed"};
	// The set still holds rows 10 and 11 from the first filter, and a further filter only narrows
	// it. Object 12 belongs to the closed issue but is no longer in the set, so nothing remains.
	ASSERT_TRUE(rvldb_string_eq(
	    sb.get(), objects, "fingerprint;issues;state", closed, 1, &e));
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{}));
}

// Operations that no hook routes to the source database are refused rather
// than run on the alias record.
TEST_F(JoinTest, AliasesExposeOnlyRoutedOperations)
{
	rvldb_column *state =
	    rvldb_column_get(objects, "fingerprint;issues;state");
	uint64_t key;
	EXPECT_FALSE(rvldb_column_key_get(&key, state, "open", &e));
	EXPECT_STREQ(e.message, "no key available");
	EXPECT_FALSE(rvldb_column_key_count(&key, state, &e));
	rvldb_column_stats st;
	EXPECT_FALSE(rvldb_column_statistics(state, &st, &e));
	EXPECT_STREQ(e.message, "statistics unsupported");
	uint32_t raw;
	EXPECT_FALSE(
	    rvldb_column_string_get_raw(&raw, nullptr, state, {10}, &e));
	rvldb_value v = {};
	EXPECT_FALSE(rvldb_column_key_value_get(&v, state, 1, 0, &e));
	// The alias of the source's own key column, a unique dictionary in issues, still refuses
	// lookups by unique text and merges.
	rvldb_column *fpj =
	    rvldb_column_get(objects, "fingerprint;issues;fingerprint");
	rvldb_id row;
	EXPECT_FALSE(
	    rvldb_column_string_unique(fpj, &row, fp('a').c_str(), &e));
	EXPECT_STREQ(e.message, "\"unique\" conversion unsupported");
	const char *both[] = {"x", "y"};
	rvldb_merge_request req = {2, both, true, {}};
	EXPECT_FALSE(rvldb_column_string_merge(fpj, &req, &e));
	EXPECT_TRUE(rvldb_sync(
	    objects, 0, nullptr, nullptr, &e)); // aliases have no sync
	EXPECT_FALSE(rvldb_corrupted(objects, &e));
}

TEST_F(JoinTest, JoinRefusals)
{
	// The first case names a column absent from both databases, and the error reports the
	// destination. The second swaps the databases, making the non-unique objects column the
	// source.
	struct {
		rvldb *dst, *src;
		const char *column;
		const char *message;
	} cases[] = {
	    {objects, issues, "missing", "unknown dst column"},
	    {issues, objects, "fingerprint",
	        "joined src column must be unique"},
	};
	for (auto &c : cases) {
		EXPECT_FALSE(rvldb_join(c.dst, c.src, "x", c.column, &e));
		EXPECT_STREQ(e.message, c.message);
	}
	// Issues has no column "n" either, so the message expected below also shows that the
	// destination's type is checked before the source column is looked up.
	ASSERT_TRUE(rvldb_column_open(objects, "n", nullptr, RVLDB_COLUMN_T_U8,
	    RVLDB_OPEN_CREATE, nullptr, &e));
	EXPECT_FALSE(rvldb_join(objects, issues, "x", "n", &e));
	EXPECT_STREQ(e.message, "dst column must be dictionary");
}

TEST_F(JoinTest, RemovingTheKeyColumnRemovesItsAliases)
{
	// Without the fingerprint column no object row can be led to an issue, so the alias has to
	// disappear from lookup along with it.
	ASSERT_TRUE(rvldb_column_unlink(
	    objects, rvldb_column_get(objects, "fingerprint"), 0, &e));
	EXPECT_EQ(
	    rvldb_column_get(objects, "fingerprint;issues;state"), nullptr);
	EXPECT_EQ(rvldb_column_get(objects, "fingerprint;first_seen"), nullptr);
}

} // namespace
