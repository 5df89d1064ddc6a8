/*
 * Checks the metric registry through its public calls: values are recorded through handles
 * obtained by name from a namespace, then the tree is rendered into a buffer and compared as
 * parsed JSON or exact text. Two tests build their own recorder and destroy it last, since the
 * namespaces and handles come from it. The setup tests instead work on process-wide state, the
 * token and root that configuration fills in.
 */
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "base/cbuf.h"
#include "core/metrics.h"

namespace {

TEST(Metrics, BinsHaveTwoSignificantDigits)
{
	// Digits past the second are cut, not rounded: 99.9 gives 9.9e+01, not 1.0e+02. A magnitude as
	// tiny as 1e-200 shares the zero bin.
	struct {
		double value;
		const char *bin;
	} cases[] = {
	    {1234, "1.2e+03"},
	    {0.5, "5.0e-01"},
	    {99.9, "9.9e+01"},
	    {100, "1.0e+02"},
	    {-3, "-3.0e+00"},
	    {0, "0"},
	    {1e-200, "0"},
	};
	for (const auto &c : cases) {
		char buf[32];
		rvl_metric_bin_text(c.value, buf, sizeof(buf));
		EXPECT_STREQ(buf, c.bin) << c.value;
	}
}

TEST(Metrics, RegistryRendersAsJson)
{
	rvl_metric_recorder_t *r = rvl_metric_recorder_create();
	rvl_metric_ns_t *root = rvl_metric_recorder_root(r);
	rvl_metric_ns_t *cache = rvl_metric_ns(root, "cache");
	ASSERT_EQ(rvl_metric_ns(root, "cache"), cache) << "get or create";
	rvl_metric_counter_t *hits = rvl_metric_counter(cache, "hits");
	rvl_metric_counter_add(hits, 3);
	EXPECT_EQ(rvl_metric_counter(cache, "hits"), hits);
	// A name belongs to one kind of metric within its namespace, so asking for another kind yields
	// null rather than a second entry.
	EXPECT_EQ(rvl_metric_gauge(cache, "hits"), nullptr)
	    << "name taken by a counter";
	rvl_metric_gauge_set(rvl_metric_gauge(cache, "size"), -7);
	rvl_metric_histogram_t *h =
	    rvl_metric_histogram(root, "latency \"ms\"");
	rvl_metric_histogram_record(h, 1234);
	// Truncation puts 1250 in the same bin as 1234, hence the count of 2 under 1.2e+03 below.
	rvl_metric_histogram_record(h, 1250);
	rvl_metric_histogram_record(h, 0.5);
	EXPECT_EQ(rvl_metric_histogram_count(h), 3u);

	rvl_cbuf_t *out = rvl_cbuf_create(0);
	ASSERT_TRUE(rvl_metric_render_cbuf(&out, root));
	std::string text(rvl_cbuf_memory(out, nullptr), rvl_cbuf_length(out));
	rvl_cbuf_destroy(out);
	struct json_object *j = json_tokener_parse(text.c_str());
	ASSERT_NE(j, nullptr) << text;
	// Borrowed from j on each lookup, so only j is released, after the last use of v.
	struct json_object *v;
	ASSERT_TRUE(json_pointer_get(j, "/cache/hits/_value", &v) == 0) << text;
	EXPECT_EQ(json_object_get_int(v), 3);
	ASSERT_TRUE(json_pointer_get(j, "/cache/size/_value", &v) == 0);
	EXPECT_EQ(json_object_get_int(v), -7);
	// The quotes must be escaped in the rendered text for parsing to succeed; the lookup uses the
	// decoded name.
	ASSERT_TRUE(json_pointer_get(j, "/latency \"ms\"/_value", &v) == 0)
	    << text;
	ASSERT_EQ(json_object_array_length(v), 2u);
	EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(v, 0)),
	    "H[5.0e-01]=1");
	EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(v, 1)),
	    "H[1.2e+03]=2");
	json_object_put(j);
	rvl_metric_recorder_destroy(r);
}

// A removed namespace is no longer rendered; its handles still count
// (their holders may be on other threads), and the name is free for a new
// one that starts from zero.
TEST(Metrics, RemovedEntriesLeaveTheTreeButStayUsable)
{
	rvl_metric_recorder_t *r = rvl_metric_recorder_create();
	rvl_metric_ns_t *root = rvl_metric_recorder_root(r);
	rvl_metric_ns_t *p = rvl_metric_ns(root, "p");
	rvl_metric_counter_t *posts = rvl_metric_counter(p, "post");
	rvl_metric_counter_add(posts, 2);
	rvl_metric_counter_add(rvl_metric_counter(root, "kept"), 1);
	auto render = [&] {
		rvl_cbuf_t *out = rvl_cbuf_create(0);
		EXPECT_TRUE(rvl_metric_render_cbuf(&out, root));
		std::string text(
		    rvl_cbuf_memory(out, nullptr), rvl_cbuf_length(out));
		rvl_cbuf_destroy(out);
		return text;
	};
	// The exact text also pins the order: "kept" comes first although "p" was created earlier.
	EXPECT_EQ(render(),
	    "{\"kept\":{\"_type\":\"L\",\"_value\":1},\"p\":{\"post\":"
	    "{\"_type\":\"L\",\"_value\":2}}}");
	EXPECT_TRUE(rvl_metric_remove(root, "p"));
	EXPECT_FALSE(rvl_metric_remove(root, "p"));
	EXPECT_EQ(render(), "{\"kept\":{\"_type\":\"L\",\"_value\":1}}");
	rvl_metric_counter_add(posts, 1);
	EXPECT_EQ(rvl_metric_counter_value(posts), 3u);
	rvl_metric_ns_t *again = rvl_metric_ns(root, "p");
	EXPECT_NE(again, p);
	EXPECT_EQ(
	    rvl_metric_counter_value(rvl_metric_counter(again, "post")), 0u);
	rvl_metric_recorder_destroy(r);
}

TEST(MetricsDeathTest, NullTokenStopsStartUp)
{
	struct json_object *j =
	    json_tokener_parse(R"({"metrics": {"token": null}})");
	// The exit happens in a child process, so this process carries on and still has to release j.
	EXPECT_EXIT(rvl_metric_setup(j), ::testing::ExitedWithCode(1),
	    "metric token is invalid");
	json_object_put(j);
}

TEST(Metrics, TokenIsKeptButNeverLogged)
{
	struct json_object *j =
	    json_tokener_parse(R"({"metrics": {"token": 4242}})");
	::testing::internal::CaptureStderr();
	rvl_metric_setup(j);
	std::string err = ::testing::internal::GetCapturedStderr();
	ASSERT_NE(rvl_metric_token, nullptr);
	// The unquoted JSON number is accepted and kept as its text.
	EXPECT_STREQ(rvl_metric_token, "4242");
	EXPECT_NE(err.find("metric token set."), std::string::npos);
	EXPECT_EQ(err.find("4242"), std::string::npos);
	EXPECT_NE(rvl_metric_root, nullptr);
	json_object_put(j);
}

} // namespace
