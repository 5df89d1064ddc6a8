// The JSON crash-report adapter, driven the way the object store drives it:
// a published object, its writer, and the adapter found in the linker set.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <string>

#include "../alloc_shim.h"
#include "../callstack/callstack_fixture.h"
#include "../objstore/attribute_harness.h"
#include "adapters/json/json_report.h"
#include "services/buffer.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"

extern const rvl_object_adapter_t *const __start_rvl_object_adapters_section[];
extern const rvl_object_adapter_t *const __stop_rvl_object_adapters_section[];

using namespace rvl_test;

namespace {

const rvl_object_adapter_t *
json_adapter()
{
	for (auto *a = __start_rvl_object_adapters_section;
	     a < __stop_rvl_object_adapters_section; a++)
		if ((*a)->format == RVL_OBJECT_FORMAT_JSON)
			return *a;
	return nullptr;
}

struct Indexed {
	bool aborted = false;
	bool client = false; // the failure is marked as the report's own
	std::string error;
	std::map<std::string, std::string> values; // first value of each name
	std::string signature;
	uint64_t timestamp = 0;
	size_t walks = 0; // full walks of the report, its commit's included
	bool refused_at_commit = false;
};

// The project every test object belongs to, with its ruleset list.
struct Project {
	FakeProject fake;
	Rules rules;
	int ns_tag = 0;
	rvl_ns_t *
	ns()
	{
		return reinterpret_cast<rvl_ns_t *>(&ns_tag);
	}

	Project()
	{
		AttributeHarness::get().install();
		AttributeHarness::get().bind(ns(), &fake);
		// The project record is `fake`, the first member.
		rvl_callstack_project_rules_set(
		    [](void *p) -> rvl_callstack_rules_t * {
			    return reinterpret_cast<Project *>(p)->rules.list;
		    });
	}
};

// Makes `bytes` the object's content, through a buffer never released by
// the runtime here.
void
attach_payload(
    rvl_object_t *obj, rvl_buffer_ephemeral_t *eb, std::string *bytes)
{
	rvl_buffer_init(&eb->buf, obj, nullptr, &rvl_buffer_ephemeral_ops);
	eb->buf.refs = 100;
	eb->buf.size = (int64_t)bytes->size();
	eb->backing = bytes->data();
	obj->buf = &eb->buf;
}

// Indexes `body` as the indexing unit does: after its commit on the same
// writer when `committed` (the live path), else as a file found at a start.
Indexed
index_report(Project &p, const std::string &body, const char *fork = nullptr,
    bool committed = false)
{
	rvl_object_t obj = {};
	obj.loc.ns = p.ns();
	obj.loc.name = fork;
	obj.loc.format = RVL_OBJECT_FORMAT_JSON;
	// An exact-size copy over a buffer that outlives the handler.
	std::string bytes = body;
	rvl_buffer_ephemeral_t eb = {};
	attach_payload(&obj, &eb, &bytes);

	rvl_object_writer_t *w = rvl_object_writer_create(&obj, nullptr);
	rvl_error_t e = {};
	Indexed out;
	const size_t walks = json_report_walk_count();
	rvl_buffer_t *b = &eb.buf;
	if (committed && !json_adapter()->pre_commit(w, &b, &e)) {
		out.refused_at_commit = true;
		out.aborted = true;
		out.client = rvl_error_is_client(&e);
		out.error = rvl_error_message(&e);
	} else {
		json_adapter()->handler(&obj, w, &e);
	}
	out.walks = json_report_walk_count() - walks;
	if (out.refused_at_commit) {
		rvl_object_writer_destroy(w);
		return out;
	}

	out.aborted = rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_ABORT);
	out.client = out.aborted && rvl_error_is_client(&e);
	if (out.aborted)
		out.error = rvl_error_message(&e) != nullptr
		    ? rvl_error_message(&e)
		    : "";
	rvl_object_writer_kv_t *kv;
	STAILQ_FOREACH(kv, &w->values, linkage)
	{
		std::string v = kv->type == RVL_OBJECT_WRITER_T_STR
		    ? std::string(kv->data.s, kv->val_len)
		    : "int:" + std::to_string(kv->data.u);
		out.values.emplace(kv->key, v);
	}
	out.signature = w->signature;
	out.timestamp = w->timestamp;
	w->obj->loc.format =
	    RVL_OBJECT_FORMAT_BLOB; // no finalize of ours to run
	rvl_object_writer_destroy(w);
	return out;
}

std::string
report(
    const std::string &stack =
        R"([{"funcName":"crash","library":"app"},{"funcName":"main","library":"app"}])",
    const std::string &extra = "",
    const std::string &uuid = "123e4567-e89b-12d3-a456-426614174000",
    const std::string &timestamp = "1700000000",
    const std::string &main = R"("1")")
{
	return R"({"uuid":")" + uuid + R"(","timestamp":)" + timestamp +
	    R"(,"lang":"c","langVersion":"1","mainThread":)" + main +
	    R"(,"threads":{"1":{"stack":)" + stack + "}}" + extra + "}";
}

TEST(JsonAdapter, AcceptedReportsAndTheirSignatures)
{
	ASSERT_NE(json_adapter(), nullptr);
	Project p;
	Indexed r = index_report(p, report());
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.signature,
	    "5f148aeb83860e9b85f1ad1ac93ae03d366a5e2fa9b3073d5bbb884c977e6536");
	EXPECT_EQ(r.values["callstack"], R"({"frame":["crash","main"]})");
	EXPECT_EQ(r.values["lang.name"], "c");
	EXPECT_EQ(r.values["lang.version"], "1");
	EXPECT_EQ(r.timestamp, 1700000000u);
	EXPECT_EQ(r.values.count("uuid"), 0u);

	struct {
		std::string stack, fingerprint, callstack;
	} cases[] = {
	    {R"([{"funcName":"crash","library":"app","faulted":true},{"funcName":"main","library":"app"}])",
	        "e53f5cdc44fa44434dc88ce07191a8bf49b9127711a1585fac16e3e9acf69f"
	        "1e",
	        R"({"frame":["crash","main"]})"},
	    {R"([{"address":"0x1234","library":"app"},{"address":"0x5678","library":"libc"}])",
	        "abeaec39bbf79301213d7ddd0c66563e1a8cfe4f0968622c0ac296fb597aec"
	        "3e",
	        R"({"frame":["app","libc"]})"},
	    {"[]", std::string(64, '0'), R"({"frame":[]})"},
	};
	for (const auto &c : cases) {
		r = index_report(p, report(c.stack));
		ASSERT_FALSE(r.aborted) << r.error;
		EXPECT_EQ(r.signature, c.fingerprint) << c.stack;
		EXPECT_EQ(r.values["callstack"], c.callstack) << c.stack;
	}
}

TEST(JsonAdapter, RefusedReports)
{
	Project p;
	struct {
		std::string body, error;
	} cases[] = {
	    {report("[]", "", "123e4567-e89b-12d3-a456-426614174000", "0"),
	        "unexpected negative timestamp: 0 is not a positive number of "
	        "seconds"},
	    {report("[]", "", "123e4567-e89b-12d3-a456-426614174000", "NaN"),
	        "unexpected negative timestamp: NaN is not a positive number "
	        "of seconds"},
	    {report("[]", "", "123e4567-e89b-12d3-a456-426614174000",
	         "1e-400"),
	        "unexpected negative timestamp: 1e-400 is not a positive "
	        "number of seconds"},
	    {report("[]", "", "123e4567-e89b-12d3-a456-426614174000", "-5"),
	        "unexpected negative timestamp: -5 is not a positive number "
	        "of seconds"},
	    {report("[]", "", "123e4567e89b12d3a456426614174000"),
	        "wrong uuid format"},
	    {report("[]", "", "123e4567-e89b-12d3-a456-42661417400g"),
	        "unable to decode uuid"},
	    {report("[]", "", "123e4567-e89b-12d3-a456-426614174000", "1",
	         R"("2")"),
	        "json object missing main thread"},
	    {report(
	         "[]", "", "123e4567-e89b-12d3-a456-426614174000", "1", "null"),
	        "json object requires a main thread"},
	    {R"({"uuid":"123e4567-e89b-12d3-a456-426614174000","timestamp":1,"langVersion":"1","mainThread":"1","threads":{}})",
	        "json object missing lang field"},
	    {R"({"timestamp":1})",
	        "json object missing uuid, lang, langVersion, threads and "
	        "mainThread fields"},
	    {R"({"uuid":"x","timestamp":1,"lang":"c","langVersion":"1","mainThread":"1","threads":{"1":{}}})",
	        "json object missing main thread stack"},
	    {"{\"uuid\":", "malformed json object"},
	    {"[1,2]", "malformed json object"},
	    {report() + "trailing bytes",
	        "malformed json object: more than one JSON value (byte 217 "
	        "follows the report)"},
	    {"", "zero-length object"},
	    // An empty classifier is refused with a message, never silently.
	    {report("[]", R"(,"classifiers":["a",""])"), "invalid classifiers"},
	    {report("[]", R"(,"classifiers":"")"), "invalid classifiers"},
	    // A stack that is an object reads as a report without "mainThread".
	    {report(R"({"not":"an array"})"), "invalid object format"},
	    {report(R"("text")"), "invalid stack format"},
	};
	for (const auto &c : cases) {
		Indexed r = index_report(p, c.body);
		EXPECT_TRUE(r.aborted) << c.body;
		EXPECT_EQ(r.error, c.error) << c.body;
	}

	// An object outside every project.
	Project other;
	AttributeHarness::get().bind(other.ns(), nullptr);
	Indexed r = index_report(other, report());
	EXPECT_TRUE(r.aborted);
	EXPECT_EQ(r.error, "invalid object context");
}

// An indexing unit keeps its read buffer and JSON tokener from one report to
// the next: nothing of one report may reach the next, whether it was cut
// off, larger than the read buffer's limit (mapped), or longer than it.
TEST(JsonAdapter, NothingCarriesOverFromOneReportToTheNext)
{
	Project p;
	const std::string good = report();
	const std::string big = report("[]",
	    R"(,"annotations":{"log":")" + std::string(300 * 1024, 'x') +
	        R"("})");
	const std::string signature =
	    "5f148aeb83860e9b85f1ad1ac93ae03d366a5e2fa9b3073d5bbb884c977e6536";
	struct {
		const std::string &body;
		size_t length;
		const char *error;
	} sequence[] = {
	    {good, 20,
	        "malformed json object"}, // leaves a tokener mid-document
	    {good, good.size(), ""},
	    {big, big.size(), ""},
	    {good, good.size(), ""},
	    {good, good.size() - 1, "malformed json object"},
	    {good, good.size(), ""},
	};
	int step = 0;
	for (const auto &s : sequence) {
		Indexed r = index_report(p, s.body.substr(0, s.length));
		EXPECT_EQ(r.aborted, *s.error != '\0') << "step " << step;
		EXPECT_EQ(r.error, s.error) << "step " << step;
		if (!r.aborted && &s.body == &good)
			EXPECT_EQ(r.signature, signature) << "step " << step;
		step++;
	}

	// A report refused just after half of a surrogate pair left the
	// tokener holding that half, and the next report's first escape came
	// out with U+FFFD before it: another function name, another signature.
	Indexed cut =
	    index_report(p, report(R"([{"funcName":"\ud800\u00zz"}])"));
	EXPECT_EQ(cut.error, "malformed json object");
	Indexed escaped = index_report(p,
	    report(R"([{"funcName":"\u0063rash","library":"app"},)"
	           R"({"funcName":"main","library":"app"}])"));
	ASSERT_FALSE(escaped.aborted) << escaped.error;
	EXPECT_EQ(escaped.signature, signature);
}

// A report received here is walked once, by its commit: the indexing unit
// reads the members the commit found where it found them. One found at a
// start (no commit of this process checked it) is walked, once, when it is
// indexed. Either way it is indexed the same.
TEST(JsonAdapter, ALiveReportIsWalkedOnce)
{
	Project p;
	std::string threads = R"([{"funcName":"crash","library":"app"}])";
	const std::string several = R"({"uuid":"123e4567-e89b-12d3-a456-426614174000",)"
	    R"("threads":{"0":{"stack":[{"funcName":"other"}]},"1":{"stack":)" +
	    threads + R"(},"1":{"stack":[{"funcName":"last"}]}},)"
	    R"("timestamp":1700000000,"lang":"c","langVersion":"1",)"
	    R"("mainThread":1,"attributes":{"a":1},"classifiers":["x"]})";
	const std::string cases[] = {
	    report(),
	    several,
	    report("[]", R"(,"annotations":{"log":")" +
	            std::string(300 * 1024, 'x') + R"("})"),
	    report(R"([{"funcName":"a"},null,{"funcName":"b"}])"),
	    // Refused by the handler after a walk that passed.
	    report("[]", "", "123e4567-e89b-12d3-a456-426614174000", "0"),
	    report("[]", "", "123e4567-e89b-12d3-a456-426614174000", "1",
	        R"("2")"),
	};
	for (const std::string &body : cases) {
		Indexed live = index_report(p, body, nullptr, true);
		Indexed found = index_report(p, body);
		EXPECT_FALSE(live.refused_at_commit) << body;
		EXPECT_EQ(live.walks, 1u) << body;
		EXPECT_EQ(found.walks, 1u) << body;
		EXPECT_EQ(live.aborted, found.aborted) << body;
		EXPECT_EQ(live.error, found.error) << body;
		EXPECT_EQ(live.signature, found.signature) << body;
		EXPECT_EQ(live.values, found.values) << body;
		EXPECT_EQ(live.timestamp, found.timestamp) << body;
	}
	// The last thread of a name is the main thread, in both.
	EXPECT_EQ(index_report(p, several, nullptr, true).values["callstack"],
	    R"({"frame":["last"]})");

	// A body the commit refuses is refused there, with the handler's
	// text, after one walk.
	const std::string refused[] = {report() + "x", "{\"uuid\":", "[]"};
	for (const std::string &body : refused) {
		Indexed live = index_report(p, body, nullptr, true);
		Indexed found = index_report(p, body);
		EXPECT_TRUE(live.refused_at_commit) << body;
		EXPECT_EQ(live.walks, 1u) << body;
		EXPECT_EQ(live.error, found.error) << body;
	}
}

// Every required member a report lacks is named at once (one alone with
// its usual text); a required member of the wrong type is named with its
// type after the usual text.
TEST(JsonAdapter, RequiredMembersMissingOrOfTheWrongType)
{
	Project p;
	const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
	struct {
		std::string body, error;
	} cases[] = {
	    {"{}",
	        "json object missing uuid, timestamp, lang, langVersion, "
	        "threads and mainThread fields"},
	    {R"({"uuid":"x","timestamp":1,"langVersion":"1","threads":{}})",
	        "json object missing lang and mainThread fields"},
	    {R"({"uuid":"x","timestamp":1,"langVersion":"1","mainThread":"1","threads":{}})",
	        "json object missing lang field"},
	    {report("[]", "", uuid, R"("yesterday")"),
	        "unexpected negative timestamp: \"timestamp\" is a string, "
	        "not a number of seconds"},
	    {report("[]", "", uuid, "true"),
	        "unexpected negative timestamp: \"timestamp\" is a boolean, "
	        "not a number of seconds"},
	    {report("[]", "", uuid, "null"),
	        "unexpected negative timestamp: \"timestamp\" is null, not a "
	        "number of seconds"},
	    {report("[]", "", uuid, "[1]"),
	        "unexpected negative timestamp: \"timestamp\" is an array, "
	        "not a number of seconds"},
	    {R"({"uuid":5,"timestamp":1,"lang":"c","langVersion":"1","mainThread":"1","threads":{"1":{"stack":[]}}})",
	        "wrong uuid format: \"uuid\" is a number, not a string"},
	    {R"({"uuid":"x","timestamp":1,"lang":"c","langVersion":"1","mainThread":"1","threads":[]})",
	        "json object missing main thread: \"threads\" is an array, "
	        "not an object"},
	    {report("[]", "", uuid, "1", R"({"1":1})"),
	        "json object missing main thread: \"mainThread\" is an "
	        "object, not a thread's name"},
	};
	for (const auto &c : cases) {
		Indexed r = index_report(p, c.body);
		EXPECT_TRUE(r.aborted) << c.body;
		EXPECT_EQ(r.error, c.error) << c.body;
	}
	// A timestamp given as a text of digits reads as that number.
	Indexed r = index_report(p, report("[]", "", uuid, R"("1700000000")"));
	EXPECT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.timestamp, 1700000000u);
}

// The JSON library answers "none" for bytes it refuses and for memory it
// could not get alike, and leaves out a member or an element it has no
// memory for without a word. A valid report whose reading runs out of
// memory at any allocation of the library is the server's failure (kept to
// be indexed again), never refused as its own; one read whole anyway is
// indexed as without the failure. Each allocation the library makes for
// the report fails in turn, then each the handler makes, on the live path
// and for a report found at a start.
TEST(JsonAdapter, MemoryTheJsonLibraryLacksIsTheServersFailure)
{
#ifndef ALLOC_SHIM_PATH
	GTEST_SKIP() << "built without the allocation shim";
#else
	AllocShim shim;
	if (!shim.load()) {
		run_under_alloc_shim();
		return;
	}
	auto *arm = shim.arm;
	auto *passed = shim.passed;
	Project p;
	// Plain; with classifiers (one a number), attributes, source code
	// and a null frame; a mapping kind whose mapping is not there, and a
	// main thread named by a number.
	const std::string reports[] = {
	    report(),
	    report(R"([{"funcName":"crash","line":"12"},null,)"
	           R"({"funcName":"main"}])",
	        R"(,"classifiers":["a",7,"c"],)"
	        R"("attributes":{"hostname":"h1","pid":42,"build":"x"},)"
	        R"("sourceCode":{"1":{"path":"a.c"}})"),
	    report(R"([{"funcName":"f"}])", R"(,"symbolication":"proguard")",
	        "123e4567-e89b-12d3-a456-426614174000", "1700000000", "1"),
	};
	// The library's own allocations, then any the handler makes.
	for (const char *library : {"libjson-c", (const char *)nullptr}) {
		for (const std::string &body : reports)
			for (bool committed : {false, true}) {
				SCOPED_TRACE(
				    library != nullptr ? library : "any code");
				SCOPED_TRACE(body);
				SCOPED_TRACE(
				    committed ? "live" : "found at a start");
				Indexed whole = index_report(
				    p, body, nullptr, committed);
				ASSERT_FALSE(whole.aborted) << whole.error;
				long failures = 0;
				for (long k = 1; k < 10000; k++) {
					arm(k, library);
					Indexed r = index_report(
					    p, body, nullptr, committed);
					bool reached = passed() != 0;
					arm(0, nullptr);
					if (!reached) {
						EXPECT_FALSE(r.aborted)
						    << r.error;
						break;
					}
					failures++;
					if (r.aborted) {
						EXPECT_FALSE(r.client)
						    << "allocation " << k
						    << ": " << r.error;
						continue;
					}
					EXPECT_EQ(r.values, whole.values)
					    << "allocation " << k;
					EXPECT_EQ(r.signature, whole.signature)
					    << "allocation " << k;
				}
				EXPECT_GT(failures, 3);
			}
	}
#endif
}

TEST(JsonAdapter, AttributesAndClassifiers)
{
	Project p;
	Indexed r = index_report(p,
	    report("[]",
	        R"(,"classifiers":["a","b",null,"c"],)"
	        R"("attributes":{"neg":-5,"pos":5,"obj":{},"flag":true,"quoted":"say \"hi\"",)"
	        R"("uname.sysname":"Windows 10"})"));
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["classifiers"], "a b");
	EXPECT_EQ(r.values.count("neg"), 0u);
	EXPECT_EQ(r.values["pos"], "int:5");
	EXPECT_EQ(r.values.count("obj"), 0u);
	EXPECT_EQ(r.values.count("flag"), 0u);
	EXPECT_EQ(r.values["quoted"], "say \"hi\""); // stored unchanged
	EXPECT_EQ(r.values["uname.sysname"], "Windows 10");

	r = index_report(p, report("[]", R"(,"classifiers":7)"));
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["classifiers"], "");

	// "lang" is stored escaped.
	r = index_report(p,
	    R"({"uuid":"123e4567-e89b-12d3-a456-426614174000","timestamp":5,)"
	    R"("lang":"c\"x","langVersion":"1","mainThread":"1","threads":{"1":{"stack":[]}}})");
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["lang.name"], "c\\\"x");
}

TEST(JsonAdapter, PlatformAndProjectRulesShapeTheSignature)
{
	Project p;
	p.rules.put("strip",
	    R"([{"actions":"r","function":".","replacement":"s/^_+//"}])");
	std::string stack =
	    R"([{"funcName":"__init","library":"kernel32.dll.mui"}])";
	Indexed r = index_report(
	    p, report(stack, R"(,"attributes":{"uname.sysname":"Windows"})"));
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["callstack"], R"({"frame":["init"]})");
	EXPECT_EQ(r.signature, expected_signature({{"init", "kernel32.dll"}}));

	r = index_report(p, report(stack));
	EXPECT_EQ(
	    r.signature, expected_signature({{"init", "kernel32.dll.mui"}}));
}

TEST(JsonAdapter, ForksAreLeftAlone)
{
	Project p;
	Indexed r = index_report(p, "not json at all", "attachment");
	EXPECT_FALSE(r.aborted);
	EXPECT_TRUE(r.values.empty());
}

// A report is delivered as stored: no resource, or "raw", is the object
// itself offered as ".json"; no other rendering of a report exists.
// Reports that ask for no symbolication (or for a kind the server does not
// map) are served as stored under every name a JSON report answers to,
// as JSON and uncompressed; other names are not found.
TEST(JsonAdapter, MarshalDeliversTheReportAsStored)
{
	const std::string plain =
	    "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174000\"}";
	const std::string other = "{\"symbolication\":\"other\"}";
	struct {
		const std::string *report;
		const char *resource;
		bool found;
	} cases[] = {
	    {&plain, nullptr, true},
	    {&plain, "raw", true},
	    {&plain, "json", true},
	    {&plain, "json.gz", true},
	    {&plain, "txt.gz", true},
	    {&other, "json.gz", true},
	    {&plain, "txt", false},
	    {&plain, "xml", false},
	    {&plain, "rawx", false},
	};
	for (const auto &c : cases) {
		const char *what =
		    c.resource != nullptr ? c.resource : "(none)";
		SCOPED_TRACE(*c.report + " as " + what);
		rvl_object_t obj = {};
		obj.loc.format = RVL_OBJECT_FORMAT_JSON;
		std::string bytes = *c.report;
		rvl_buffer_ephemeral_t eb = {};
		attach_payload(&obj, &eb, &bytes);
		rvl_marshal_object_t target = {};
		target.obj = &obj;
		target.suffix = "bin";
		target.content_encoding = "gzip"; // as set for a ".gz" name
		rvl_error_t e = {};
		rvl_object_t *r = json_adapter()->marshal(
		    &target, c.resource, nullptr, nullptr, 0, &e);
		if (c.found) {
			EXPECT_EQ(r, &obj) << rvl_error_message(&e);
			EXPECT_STREQ(target.suffix, "json");
			EXPECT_STREQ(target.content_type, "application/json");
			EXPECT_EQ(target.content_encoding, nullptr);
		} else {
			EXPECT_EQ(r, nullptr);
			EXPECT_STREQ(
			    rvl_error_message(&e), "resource not found");
		}
	}
}

} // namespace
