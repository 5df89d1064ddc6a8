// Issues follow new fingerprints; tickets, tags and states follow their
// rules and are written back; issue-table queries pass through the state
// rule; saved queries run their templates together.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "base/cbuf.h"
#include "tenancy/attribute.h"
#include "tenancy/issue.h"
#include "tenancy/query_json.h"
#include "tenancy/query_set.h"
#include "qf/json.h"
#include "tenancy/glue.h"
#include "tenancy_env.h"

namespace {

using rvl_test::make_project;

// Exercises issues and saved queries on a project that each test makes under its own id and
// withdraws before deleting. Rows go in through commit_fingerprint or the attribute stores, and
// new fingerprints give rise to issues, which Issue looks up and destroys at the end of its scope.
// Ticket, tag and state changes act on the loaded record and are written back by rvl_issue_flush,
// so the tests flush before loading it again. Plain queries return their text directly, while a
// saved query answers through the executed callback, which the test waits for.
struct Issue {
	rvl_issue_t *i;
	// Filled by the create call in the initialiser of i. Members are initialised in declaration
	// order, so giving e an initialiser of its own would wipe the message the tests read after a
	// failed lookup.
	rvl_error_t e;
	Issue(rvl_project_t *p, const char *fp, uint32_t flags = 0)
	    : i(rvl_issue_create(p, fp, 0, flags, &e))
	{}
	// Also runs after a failed lookup, when i is null.
	~Issue() { rvl_issue_destroy(i); }
};

// Ticket values travel with every double quote preceded by a backslash.
std::string
esc(const std::string &json)
{
	std::string out;
	for (char c : json) {
		// Only quotes gain a backslash; a backslash already there is not doubled. The JSON text
		// a\"q therefore becomes a\\"q, and the test below expects the username to read back as
		// a"q.
		if (c == '"')
			out += '\\';
		out += c;
	}
	return out;
}

std::string
cbuf_text(rvl_cbuf_t *b)
{
	size_t n;
	// The size put in n is not used: the text's length comes from rvl_cbuf_length, so no
	// terminating null byte is needed.
	return std::string(rvl_cbuf_memory(b, &n), rvl_cbuf_length(b));
}

std::string
render(rvl_issue_t *i)
{
	rvl_cbuf_t *b = rvl_cbuf_create(512);
	// The buffer is passed by address, so the call may change b; read and destroy it only through
	// b afterwards.
	rvl_issue_render(&b, i, RVL_ISSUE_RENDER_FORMAT_JSON);
	std::string s = cbuf_text(b);
	rvl_cbuf_destroy(b);
	return s;
}

// Stores the row number as _tx, then the fingerprint in the same row. A failed ASSERT returns from
// this helper only, so the calling test carries on.
void
commit_fingerprint(rvl_project_t *p, uint64_t row, const char *fp)
{
	rvl_error_t e;
	ASSERT_TRUE(rvl_attribute_store_int(p, "_tx", row, row, &e));
	ASSERT_TRUE(rvl_attribute_store_str(
	    p, "fingerprint", row, fp, (size_t)-1, nullptr, 0, &e))
	    << rvl_error_message(&e);
}

// Leaves the time limit and the write permission at run_query's defaults; the read-only test calls
// run_query itself to pass false for the latter.
std::string
run(rvl_project_t *p, const std::string &query, std::string *error = nullptr)
{
	return rvl_test::run_query(p, query, error);
}

TEST(Issue, RowsFollowNewFingerprints)
{
	rvl_project_t *p = make_project(70, "issues-rows");
	ASSERT_NE(p, nullptr);
	commit_fingerprint(p, 1, "aa");
	commit_fingerprint(p, 2, "bb");
	commit_fingerprint(p, 3, "aa");
	// Rows 1 and 3 share "aa", so three rows make two issues.
	EXPECT_EQ(p->issues.count.load(), 2u);
	Issue a(p, "aa"), b(p, "bb"), none(p, "cc");
	ASSERT_NE(a.i, nullptr) << rvl_error_message(&a.e);
	ASSERT_NE(b.i, nullptr);
	EXPECT_NE(a.i->id, b.i->id);
	EXPECT_EQ(a.i->state, RVL_ISSUE_STATE_OPEN);
	EXPECT_EQ(none.i, nullptr);
	EXPECT_STREQ(rvl_error_message(&none.e), "no such fingerprint found");

	// Object queries see the issue columns under their joined names.
	std::string r = run(p,
	    "{\"filter\":[{\"fingerprint;issues;state\":[[\"equal\",\"open\"]]}"
	    "],"
	    "\"fold\":{\"fingerprint\":[[\"unique\"]]}}");
	// Two distinct fingerprints over three rows: the join gives every row the state of its issue,
	// and both issues are open.
	EXPECT_NE(r.find("\"values\":[[\"*\",[[2]],3]]"), std::string::npos)
	    << r;
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Issue, TicketTagAndStateRules)
{
	rvl_project_t *p = make_project(71, "issues-rules");
	ASSERT_NE(p, nullptr);
	commit_fingerprint(p, 1, "f1");
	rvl_error_t e;
	{
		Issue x(p, "f1");
		ASSERT_NE(x.i, nullptr);
		// Nothing has assigned the issue yet, so a valid state name is refused by the rule, while
		// "done" below is refused as a name.
		EXPECT_FALSE(
		    rvl_issue_state_set_from_string(x.i, "in-progress", &e));
		EXPECT_STREQ(
		    rvl_error_message(&e), "The issue must be assigned");
		EXPECT_FALSE(rvl_issue_state_set_from_string(x.i, "done", &e));
		EXPECT_STREQ(rvl_error_message(&e), "This is an invalid state");

		struct {
			const char *value, *message;
		} refused[] = {
		    {"[{\"watcher\":\"_vexlund\",\"state\":\"open\"}]",
		        "state cannot be set on a link"},
		    {"[{\"watcher\":\"jira\",\"short\":\"J-1\",\"url\":\"u\","
		     "\"state\":\"Closed\"}]",
		        "invalid ticket state string"},
		    {"[{\"watcher\":\"jira\",\"url\":\"u\"}]",
		        "missing valid short field"},
		    {"[{\"watcher\":\"jira\",\"short\":\"J-1\"}]",
		        "missing valid url field"},
		    {"[{\"short\":\"J\",\"url\":\"u\",\"metadata\":[]}]",
		        "metadata must be a JSON object"},
		    {"{}", "invalid ticket type"},
		    {"[", "failed to parse ticket json"},
		};
		// The modes and the flag are the same for every string, so only the text decides the
		// message. The entry without a watcher still gets as far as its metadata check.
		for (auto &c : refused) {
			EXPECT_FALSE(
			    rvl_issue_ticket_from_string(x.i, RVL_ISSUE_S_UNION,
			        RVL_ISSUE_S_UNION, c.value, 1, &e))
			    << c.value;
			EXPECT_STREQ(rvl_error_message(&e), c.message);
		}
		// A link needs no short and no url; a ticket makes the issue in
		// progress.
		ASSERT_TRUE(rvl_issue_ticket_from_string(x.i, RVL_ISSUE_S_UNION,
		    RVL_ISSUE_S_UNION, "[{\"watcher\":\"_vexlund\"}]", 1, &e))
		    << rvl_error_message(&e);
		ASSERT_TRUE(rvl_issue_ticket_from_string(x.i, RVL_ISSUE_S_UNION,
		    RVL_ISSUE_S_UNION,
		    esc("[{\"watcher\":\"jira\",\"short\":\"J-1\",\"url\":"
		        "\"http://j/1\","
		        "\"assignees\":[{\"email\":\"a@x\",\"username\":"
		        "\"a\\\"q\"}]}]")
		        .c_str(),
		    1, &e))
		    << rvl_error_message(&e);
		EXPECT_EQ(x.i->state, RVL_ISSUE_STATE_IN_PROGRESS);
		// The ticket strings alone made the issue count as assigned, which now blocks the way back
		// to open.
		EXPECT_FALSE(rvl_issue_state_set_from_string(x.i, "open", &e));
		EXPECT_STREQ(
		    rvl_error_message(&e), "An open issue must be unassigned");
		// Same watcher and short: replaced, url and assignees kept.
		ASSERT_TRUE(rvl_issue_ticket_from_string(x.i, RVL_ISSUE_S_UNION,
		    RVL_ISSUE_S_UNION,
		    "[{\"watcher\":\"jira\",\"short\":\"J-1\",\"state\":"
		    "\"closed\"}]",
		    1, &e))
		    << rvl_error_message(&e);
		// The link and J-1 only: the refused strings left nothing behind, and the last call
		// replaced J-1 instead of adding a third ticket.
		ASSERT_EQ(x.i->tickets.size(), 2u);
		// The jira ticket is at index 0 although the link was given first, so position does not
		// follow the order of the calls.
		EXPECT_EQ(x.i->tickets[0].url, "http://j/1");
		EXPECT_EQ(x.i->tickets[0].users.size(), 1u);
		ASSERT_TRUE(rvl_issue_tags_from_string(
		    x.i, RVL_ISSUE_S_UNION, "crash \"odd\" crash", &e));
		// The text is split at spaces and the repeated word is kept once, leaving crash and "odd"
		// with its quotes.
		EXPECT_EQ(x.i->tags.size(), 2u);
		ASSERT_TRUE(rvl_issue_flush(x.i, 0, &e))
		    << rvl_error_message(&e);
		// Parsing fails if the quotes in the tag or the username are rendered unescaped. The
		// temporary string lives until the parse returns.
		json_object *j = json_tokener_parse(render(x.i).c_str());
		ASSERT_NE(j, nullptr) << render(x.i);
		json_object_put(j);
		// Bit 0 stays set after a successful flush, so a clear bit cannot serve as the sign that
		// the write was made.
		EXPECT_TRUE((x.i->dirty & 1) != 0);
	}
	{
		// Written back: loaded again with the same tickets and tags.
		Issue y(p, "f1");
		ASSERT_NE(y.i, nullptr) << rvl_error_message(&y.e);
		EXPECT_EQ(y.i->state, RVL_ISSUE_STATE_IN_PROGRESS);
		ASSERT_EQ(y.i->tickets.size(), 2u);
		// Finds the jira ticket by kind, so the check does not depend on the order in which
		// tickets are loaded.
		const rvl_issue_ticket &jira =
		    y.i->tickets[y.i->tickets[0].is_link() ? 1 : 0];
		EXPECT_EQ(jira.state, RVL_ISSUE_TICKET_STATE_CLOSED);
		ASSERT_EQ(jira.users.size(), 1u);
		EXPECT_EQ(jira.users[0].username, "a\"q");
		EXPECT_EQ(y.i->tags.size(), 2u);
		EXPECT_EQ(y.i->tags[1], "\"odd\"");
		// With flags 0 the state follows the outside tickets: the only
		// one is closed, so the issue is resolved.
		ASSERT_TRUE(rvl_issue_ticket_from_string(
		    y.i, RVL_ISSUE_S_UNION, RVL_ISSUE_S_UNION, "", 0, &e));
		EXPECT_EQ(y.i->state, RVL_ISSUE_STATE_RESOLVED);
		ASSERT_TRUE(
		    rvl_issue_state_set(y.i, RVL_ISSUE_STATE_MUTED, &e));
		// The same call that resolved the issue above leaves a muted one alone.
		ASSERT_TRUE(rvl_issue_ticket_from_string(
		    y.i, RVL_ISSUE_S_UNION, RVL_ISSUE_S_UNION, "", 0, &e));
		EXPECT_EQ(y.i->state, RVL_ISSUE_STATE_MUTED);
		// Removing every ticket of an in-progress issue opens it.
		y.i->state = RVL_ISSUE_STATE_IN_PROGRESS;
		ASSERT_TRUE(rvl_issue_ticket_from_string(
		    y.i, RVL_ISSUE_S_RESET, RVL_ISSUE_S_UNION, nullptr, 1, &e));
		EXPECT_EQ(y.i->state, RVL_ISSUE_STATE_OPEN);
		ASSERT_TRUE(rvl_issue_tags_from_string(
		    y.i, RVL_ISSUE_S_RESET, nullptr, &e));
		// With no tags left the member is omitted altogether, not rendered as an empty list.
		EXPECT_EQ(render(y.i).find("tags"), std::string::npos);
		ASSERT_TRUE(rvl_issue_flush(y.i, 0, &e));
	}
	{
		// A stale sequence loses against the write made since.
		rvl_issue_t *stale = rvl_issue_create(p, "f1", 1, 0, &e);
		ASSERT_NE(stale, nullptr);
		EXPECT_FALSE(rvl_issue_flush(stale, 0, &e));
		rvl_issue_destroy(stale);
	}
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Issue, IssueTableUpdatesFollowTheStateRule)
{
	rvl_project_t *p = make_project(72, "issues-table");
	ASSERT_NE(p, nullptr);
	commit_fingerprint(p, 1, "g1");
	commit_fingerprint(p, 2, "g2");
	std::string err;
	run(p,
	    "{\"table\":\"issues\",\"filter\":[{\"fingerprint\":[[\"equal\","
	    "\"g1\"]]}],"
	    "\"set\":{\"assignee\":\"someone\"}}",
	    &err);
	EXPECT_EQ(err, "");
	run(p,
	    "{\"table\":\"issues\",\"filter\":[{\"fingerprint\":[[\"equal\","
	    "\"g2\"]]}],"
	    "\"set\":{\"ticket\":\"[]\",\"state\":\"open\"}}",
	    &err);
	EXPECT_EQ(err, "");
	// An assignee alone puts g1 in progress. For g2 the ticket member does so even with an empty
	// list, and wins over the open state set in the same query.
	for (const char *fp : {"g1", "g2"}) {
		Issue i(p, fp, RVL_ISSUE_F_LENIENT);
		ASSERT_NE(i.i, nullptr);
		EXPECT_EQ(i.i->state, RVL_ISSUE_STATE_IN_PROGRESS) << fp;
	}
	// Table names are case-sensitive: "issues" was accepted above.
	std::string r = run(p, "{\"table\":\"Issues\"}", &err);
	EXPECT_EQ(err, "unknown table specified");
	run(p,
	    "{\"template\":\"select\",\"fold\":{\"hostname\":[[\"unique\"]]}}",
	    &err);
	EXPECT_EQ(err, "selection and folding are mutually exclusive");
	// The leading n is taken as the start of null, so the error falls on the o in column 2.
	run(p, "not json", &err);
	EXPECT_EQ(err, "parse error: line 1, column 2: null expected");
	r = run(p, "{\"template\":\"unique\"}", &err);
	// err still held the parse error of the previous run, so this also shows that a successful run
	// empties it.
	EXPECT_EQ(err, "");
	EXPECT_NE(r.find("\"version\":\"1.0\""), std::string::npos) << r;
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

// A run for a caller that may only read refuses every member that writes,
// on either table, before anything is compiled into the machine: the rows
// stay as they were; the same query for a caller that may write changes
// them.
TEST(Issue, ReadOnlyRunsChangeNoRow)
{
	rvl_project_t *p = make_project(74, "issues-read-only");
	ASSERT_NE(p, nullptr);
	commit_fingerprint(p, 1, "r1");
	// Covers set and actions on both tables, and a set beside a select. The value 7 is no valid
	// set, yet gets the same denial: the member's presence is enough.
	const char *writes[] = {
	    "{\"set\":{\"fingerprint\":\"r2\"}}",
	    "{\"set\":{\"fingerprint\":null}}",
	    "{\"set\":7}",
	    "{\"table\":\"issues\",\"set\":{\"state\":\"muted\"},\"seq\":1}",
	    "{\"actions\":{\"fingerprint\":[{\"type\":\"merge\","
	    "\"arguments\":[\"r1\"]}]}}",
	    "{\"table\":\"issues\",\"actions\":{\"fingerprint\":[{\"type\":"
	    "\"unmerge\",\"arguments\":[\"r1\"]}]}}",
	    "{\"filter\":[{\"fingerprint\":[[\"equal\",\"r1\"]]}],"
	    "\"select\":[\"fingerprint\"],\"set\":{\"fingerprint\":\"r2\"}}",
	};
	for (const char *w : writes) {
		std::string err;
		EXPECT_EQ(rvl_test::run_query(p, w, &err, 60000, false), "")
		    << w;
		EXPECT_EQ(err, rvl_rvldb_write_denied) << w;
	}
	std::string err;
	// Reading is still allowed to the same caller, and the row holds r1, not r2.
	EXPECT_NE(rvl_test::run_query(
	              p, "{\"select\":[\"fingerprint\"]}", &err, 60000, false)
	              .find("\"r1\""),
	    std::string::npos)
	    << err;
	Issue i(p, "r1", RVL_ISSUE_F_LENIENT);
	ASSERT_NE(i.i, nullptr);
	EXPECT_EQ(i.i->state, RVL_ISSUE_STATE_OPEN);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

// Receives the outcome of a saved query. It must outlive the run, since the callback writes to it
// through a plain pointer.
struct Executed {
	bool done = false;
	std::string doc, error;
};

void
executed(rvl_cbuf_t *doc, const char *error, void *cl)
{
	auto *x = static_cast<Executed *>(cl);
	// A null doc means failure, and error must then be non-null, because a std::string cannot be
	// assigned from a null pointer. The text is copied, so the tests do not need the buffer
	// afterwards.
	if (doc != nullptr)
		x->doc = cbuf_text(doc);
	else
		x->error = error;
	// Set last, so that a waiting test finds doc or error already filled in.
	x->done = true;
}

TEST(SavedQuery, TemplatesRunTogetherWithTheirTime)
{
	rvl_project_t *p = make_project(73, "saved");
	ASSERT_NE(p, nullptr);
	rvl_error_t e;
	// Timestamps run from 1100 to 2000 in steps of 100, with five rows for each hostname.
	for (uint64_t r = 1; r <= 10; r++) {
		ASSERT_TRUE(rvl_attribute_store_int(p, "_tx", r, r, &e));
		ASSERT_TRUE(rvl_attribute_store_int(
		    p, "timestamp", r, 1000 + r * 100, &e));
		ASSERT_TRUE(rvl_attribute_store_str(p, "hostname", r,
		    r % 2 ? "odd" : "even", (size_t)-1, nullptr, 0, &e));
	}
	struct {
		const char *queries, *message;
	} refused[] = {
	    {"{}", "must have between [1, RVL_QUERY_MAX] queries"},
	    {"{\"a\":1}", "query must be of type object"},
	    {"{\"a\":{\"query\":\"x\"}}", "invalid query field"},
	    {"{\"a\":{\"query\":{\"limit\":-1}}}", "limit must be positive"},
	    {"[", "malformed queries json provided"},
	};
	for (auto &c : refused) {
		EXPECT_EQ(rvl_query_build("q", 1, 0, c.queries, nullptr, &e),
		    nullptr);
		EXPECT_STREQ(rvl_error_message(&e), c.message);
	}
	// Builds templates t0 to t32. An empty query object is accepted on its own, as in "bad" below,
	// so it is the number of 33 that is refused.
	std::string many = "{";
	for (int i = 0; i < 33; i++)
		many += std::string(i ? "," : "") + "\"t" + std::to_string(i) +
		    "\":{\"query\":{}}";
	EXPECT_EQ(rvl_query_build("q", 1, 0, (many + "}").c_str(), nullptr, &e),
	    nullptr);

	// At T = 2000, "$now.minus(500)" is 1500: rows 6 to 10 are newer.
	auto q = rvl_query_build("Recent", 1, 7,
	    "{\"newer\":{\"query\":{\"filter\":[{\"timestamp\":[[\"greater-"
	    "than\",\"$now.minus(500)\"]]}],"
	    "\"fold\":{\"hostname\":[[\"unique\"]]}},\"payload\":{\"chart\":1}}"
	    ","
	    "\"hosts\":{\"query\":{\"group\":[\"hostname\"],\"fold\":{"
	    "\"timestamp\":[[\"range\"]]},"
	    "\"filter\":[{\"timestamp\":[[\"at-most\",\"$now\"]]}]}}}",
	    nullptr, &e);
	ASSERT_NE(q, nullptr) << rvl_error_message(&e);
	ASSERT_TRUE(rvl_query_set_insert(p->queries, q, &e));
	// Lookup by name ignores case: the query was built as "Recent".
	EXPECT_EQ(rvl_query_set_find_by_name(p->queries, "recent"), q);

	Executed x;
	ASSERT_TRUE(
	    rvl_query_set_run(p, q, nullptr, true, 2000, executed, &x, &e));
	ASSERT_TRUE(rvl_test::RunUntil([&] { return x.done; }, 60000));
	ASSERT_EQ(x.error, "");
	json_object *doc = json_tokener_parse(x.doc.c_str());
	ASSERT_NE(doc, nullptr) << x.doc;
	json_object *resp, *queries, *newer, *query, *under;
	ASSERT_TRUE(json_object_object_get_ex(doc, "response", &resp));
	ASSERT_TRUE(json_object_object_get_ex(resp, "queries", &queries));
	ASSERT_TRUE(json_object_object_get_ex(queries, "newer", &newer));
	ASSERT_TRUE(json_object_object_get_ex(newer, "query", &query));
	// The answer carries each query with its variables worked out, here 2000 - 500.
	EXPECT_NE(std::string(json_object_to_json_string(query)).find("1500"),
	    std::string::npos);
	ASSERT_TRUE(json_object_object_get_ex(resp, "_", &under));
	json_object *user;
	ASSERT_TRUE(json_object_object_get_ex(under, "user", &user));
	// Stands in the answer because the run was given a null user.
	EXPECT_STREQ(json_object_get_string(user), "(nouser)");
	// The nested objects are borrowed from doc, so this one release ends them all, and user must
	// be read before it.
	json_object_put(doc);
	// Five rows and both hostnames. Row 5 has exactly 1500 and is left out, as greater-than is
	// strict.
	EXPECT_NE(x.doc.find("\"values\":[[\"*\",[[2]],5]]"), std::string::npos)
	    << x.doc;

	// One failing template fails the whole answer with its message.
	auto bad = rvl_query_build("bad", 1, 0,
	    "{\"a\":{\"query\":{}},\"b\":{\"query\":{\"order\":[{\"name\":"
	    "\"nope\"}]}},\"c\":{\"query\":{}}}",
	    nullptr, &e);
	// Building does not check column names, so the unknown "nope" comes to light only when the
	// query runs.
	ASSERT_NE(bad, nullptr);
	Executed y;
	// This query was never inserted into the project's set; running needs only the built object.
	ASSERT_TRUE(
	    rvl_query_set_run(p, bad, "me", true, 2000, executed, &y, &e));
	ASSERT_TRUE(rvl_test::RunUntil([&] { return y.done; }, 60000));
	EXPECT_NE(y.error, "");
	// Templates a and c are valid, but no partial document is delivered.
	EXPECT_EQ(y.doc, "");

	// Listing: stored and expanded forms.
	qf_json_buf_writer *w = qf_json_buf_create(16, 0, false);
	rvl_query_set_json(&w->writer, p, 3, 2000);
	// Ends the writer and hands over its buffer, which is copied by size and must then be
	// destroyed separately.
	qf_buf *out = qf_json_buf_destroy(w);
	ASSERT_NE(out, nullptr);
	std::string listing(out->payload, out->size);
	qf_buf_destroy(out);
	json_object *l = json_tokener_parse(listing.c_str());
	ASSERT_NE(l, nullptr) << listing;
	EXPECT_NE(listing.find("\"expanded\""), std::string::npos);
	// The worked-out time appears as a quoted string, not as a number.
	EXPECT_NE(listing.find("\"greater-than\",\"1500\""), std::string::npos)
	    << listing;
	json_object_put(l);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

} // namespace
