// Submission buckets: definitions, counts, bucket tokens and their
// lifetimes, with the clock and the column database stood in for.

#include <gtest/gtest.h>

#include <json-c/json.h>

#include <map>
#include <string>

#include "base/cbuf.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "tenancy/sbkt.h"

namespace {

uint64_t fake_now = 1000000;
uint64_t
clock_now()
{
	return fake_now;
}

// The column database of one project: row -> attribute -> text.
std::map<uint64_t, std::map<std::string, std::string>> rows;

// False means the row lacks the attribute, which the bucket counts as null. A longer value is cut
// to fit size.
bool
string_value(
    void *, const char *attribute, uint64_t oid, char *out, size_t size)
{
	auto row = rows.find(oid);
	if (row == rows.end() || row->second.count(attribute) == 0)
		return false;
	snprintf(out, size, "%s", row->second[attribute].c_str());
	return true;
}

bool
store_str(void *, const char *attribute, uint64_t oid, const char *value,
    rvl_error_t *)
{
	rows[oid][attribute] = value;
	return true;
}

// At namespace scope, so the pointer handed to rvl_sbkt_store_ops_set stays valid for the whole
// run.
const rvl_sbkt_store_ops_t store = {string_value, store_str};

// Owns one bucket named "crashes". A refused definition leaves sb null and its reason in error.
// Copying a Bucket would destroy the same sb twice.
struct Bucket {
	rvl_sb_t *sb = nullptr;
	rvl_error_t error = {};
	explicit Bucket(const char *json)
	{
		json_object *doc = json_tokener_parse(json);
		sb = rvl_sbkt_from_json("crashes", doc, &error);
		// The document goes before the bucket is used, so the tests also rely on the bucket not
		// borrowing from it.
		json_object_put(doc);
	}
	~Bucket() { rvl_sbkt_destroy(sb); }
};

// The "buckets" member of a reply for an object with these values.
std::string
print(rvl_sb_t *sb, const std::map<std::string, std::string> &values)
{
	rvl_object_t obj = {};
	obj.loc.format = RVL_OBJECT_FORMAT_BLOB;
	rvl_object_writer_t *w = rvl_object_writer_create(&obj, nullptr);
	for (const auto &[k, v] : values)
		rvl_object_writer_store_str(
		    w, k.c_str(), v.c_str(), v.size(), nullptr);
	rvl_cbuf_t *out = rvl_cbuf_create(128);
	// rvl_sbkt_print emits a bare member; the braces make it a document that member() can parse.
	rvl_cbuf_printf(&out, "{");
	EXPECT_TRUE(rvl_sbkt_print(&out, sb, w));
	rvl_cbuf_printf(&out, "}");
	size_t len;
	const char *mem = rvl_cbuf_memory(out, &len);
	std::string text(mem, len);
	rvl_cbuf_destroy(out);
	rvl_object_writer_destroy(w);
	return text;
}

std::string
member(const std::string &reply, const char *path1, const char *path2)
{
	json_object *doc = json_tokener_parse(reply.c_str());
	EXPECT_NE(doc, nullptr) << reply;
	json_object *a = nullptr, *b = nullptr;
	json_object_object_get_ex(doc, path1, &a);
	json_object_object_get_ex(a, path2, &b);
	std::string v = b != nullptr ? json_object_get_string(b) : "<none>";
	// The string belongs to the document, hence the copy into v before this release.
	json_object_put(doc);
	return v;
}

TEST(SubmissionBucket, Definitions)
{
	// The timeout's upper bound is tested from both sides: 3600 is refused, 3599 accepted. A null
	// error marks a definition that must load.
	struct {
		const char *json, *error;
	} cases[] = {
	    {R"({"timeout":3600,"attributes":["a"]})",
	        "timeout must be > 0 and < 3600"},
	    {R"({"timeout":0,"attributes":["a"]})",
	        "timeout must be > 0 and < 3600"},
	    {R"({"timeout":"5","attributes":["a"]})",
	        "timeout must be > 0 and < 3600"},
	    {R"({})", "attributes field is required"},
	    {R"({"attributes":[]})",
	        "one or more attribute names required in an array"},
	    {R"({"attributes":"a"})",
	        "one or more attribute names required in an array"},
	    {R"({"attributes":[5]})", "failed to extract string"},
	    {R"({"attributes":[""]})", "attribute name cannot be empty"},
	    {R"({"attributes":["a"],"set":[]})", "set must be a JSON object"},
	    {R"({"attributes":["a"],"set":{"x":1}})",
	        "attribute value must be string"},
	    {R"({"timeout":3599,"attributes":["a"],"set":{"x":"y"}})", nullptr},
	};
	for (const auto &c : cases) {
		Bucket b(c.json);
		if (c.error == nullptr) {
			EXPECT_NE(b.sb, nullptr) << c.json;
			continue;
		}
		EXPECT_EQ(b.sb, nullptr) << c.json;
		EXPECT_STREQ(rvl_error_message(&b.error), c.error) << c.json;
	}
}

TEST(SubmissionBucket, TokensCountLaterSubmissions)
{
	rvl_sbkt_clock_set(clock_now);
	rvl_sbkt_store_ops_set(&store);
	Bucket b(
	    R"({"timeout":10,"attributes":["app","version"],"set":{"tagged":"yes"}})");
	ASSERT_NE(b.sb, nullptr);

	// The quote inside the version checks that values are escaped in the rendered JSON.
	std::map<std::string, std::string> values = {
	    {"app", "demo"}, {"version", "1\"2"}};
	std::string first = print(b.sb, values);
	// Printing alone counts nothing; only rvl_sbkt_action raises the count.
	EXPECT_EQ(member(first, "crashes", "count"), "0") << first;
	std::string token = member(first, "crashes", "token");
	ASSERT_EQ(token.size(), 64u);

	// Within the timeout the token stays; a later submission sent with it
	// is counted under its own values and gets the "set" values.
	fake_now += 5;
	EXPECT_EQ(member(print(b.sb, values), "crashes", "token"), token);
	rows[7] = {{"app", "demo"}, {"version", "1\"2"}};
	rvl_sbkt_action(nullptr, 7, token.c_str());
	EXPECT_EQ(rows[7]["tagged"], "yes");
	EXPECT_EQ(member(print(b.sb, values), "crashes", "count"), "1");

	// Expired: a new token; the old one counts for another timeout.
	fake_now += 6;
	std::string second = member(print(b.sb, values), "crashes", "token");
	EXPECT_NE(second, token);
	// Same app and version as row 7, so it joins that group and makes its count 2.
	rows[8] = rows[7];
	rvl_sbkt_action(nullptr, 8, token.c_str());
	EXPECT_EQ(member(print(b.sb, values), "crashes", "count"), "2");
	// Now 5 + 6 + 11 = 22 seconds after the first print. The old token's second timeout ran from
	// 11 to 21, so it no longer counts.
	fake_now += 11;
	rvl_sbkt_action(nullptr, 8, token.c_str()); // removed by now
	// Malformed tokens are ignored too: one a character short, one of full length ending in a
	// non-hex digit.
	rvl_sbkt_action(nullptr, 8, token.substr(0, 63).c_str());
	rvl_sbkt_action(nullptr, 8, (token.substr(0, 63) + "g").c_str());
	EXPECT_EQ(member(print(b.sb, values), "crashes", "count"), "2");

	// Values the object lacks count under null.
	rows[9] = {{"app", "other"}};
	rvl_sbkt_action(nullptr, 9, second.c_str());

	rvl_cbuf_t *out = rvl_cbuf_create(128);
	ASSERT_TRUE(rvl_sbkt_render_json(&out, b.sb));
	size_t len;
	const char *mem = rvl_cbuf_memory(out, &len);
	std::string desc(mem, len);
	rvl_cbuf_destroy(out);
	json_object *doc = json_tokener_parse(desc.c_str());
	ASSERT_NE(doc, nullptr) << desc; // escaped values keep it JSON
	json_object_put(doc);
	EXPECT_NE(
	    desc.find(
	        R"({"value":["other",null],"count":1},{"value":["demo","1\"2"],"count":2})"),
	    std::string::npos)
	    << desc;
	EXPECT_NE(
	    desc.find( // The token made at the last print superseded the second one.
	        R"("name":"crashes","references":2,"deleted":0,"timeout":10,"attributes":["app","version"])"),
	    std::string::npos)
	    << desc;
}

TEST(SubmissionBucket, DeletedBucketsPrintNothingAndTokensStopMatching)
{
	rvl_sbkt_clock_set(clock_now);
	rvl_sbkt_store_ops_set(&store);
	// On the heap, so the bucket can be destroyed while its token text lives on.
	auto *b = new Bucket(R"({"attributes":["app"]})");
	std::string token =
	    member(print(b->sb, {{"app", "x"}}), "crashes", "token");
	rows[11] = {{"app", "x"}};
	delete b;                                    // destroys the bucket
	rvl_sbkt_action(nullptr, 11, token.c_str()); // ignored, no crash

	Bucket fresh(R"({"attributes":["app"]})");
	rvl_cbuf_t *out = rvl_cbuf_create(64);
	ASSERT_TRUE(rvl_sbkt_render_json(&out, fresh.sb));
	size_t len;
	const char *mem = rvl_cbuf_memory(out, &len);
	// A new bucket of the same name starts without token or counts, and a definition without a
	// timeout gets 60.
	EXPECT_EQ(std::string(mem, len),
	    R"({"name":"crashes","references":1,"deleted":0,"timeout":60,"attributes":["app"],"token":null,"values":[]})");
	rvl_cbuf_destroy(out);
}

} // namespace
