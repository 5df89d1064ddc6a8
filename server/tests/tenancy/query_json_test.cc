// The JSON query language: every refusal with its message, in validation
// mode and against a machine, the program a document compiles into, and
// the column descriptions.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "../temp_dir.h"
#include "base/cbuf.h"
#include "tenancy/query_json.h"

namespace {

struct Doc {
	json_object *j;
	explicit Doc(const std::string &text)
	    : j(rvl_rvldb_json_parse(text.c_str()))
	{}
	~Doc() { json_object_put(j); }
};

class QueryJson : public ::testing::Test {
protected:
	// One database for the suite: the library keeps databases open for
	// the life of the process.
	static void
	SetUpTestSuite()
	{
		rvldb_error e = {};
		dir = new rvl_test::TempDir;
		db =
		    rvldb_open(dir->file("db").c_str(), RVLDB_OPEN_RECOVER, &e);
		ASSERT_NE(db, nullptr) << e.message;
		for (auto [name, type] :
		    {std::pair{"hostname", RVLDB_COLUMN_T_DICTIONARY},
		        std::pair{"n", RVLDB_COLUMN_T_U64},
		        std::pair{"flag", RVLDB_COLUMN_T_BITMAP},
		        std::pair{"fingerprint", RVLDB_COLUMN_T_DICTIONARY}})
			ASSERT_TRUE(rvldb_column_open(db, name, nullptr, type,
			    RVLDB_OPEN_CREATE, nullptr, &e));
	}

	// Compiles against a fresh machine; "" when accepted, else the message.
	std::string
	compile(const std::string &text, const std::string &tmpl = "",
	    bool machine = true)
	{
		rvldb_error e = {};
		rvldb_qvm *q = machine ? rvldb_qvm_create(db, &e) : nullptr;
		rvl_rvldb_compile c;
		rvl_rvldb_compile_init(&c, q);
		c.may_write = true; // the forms of "set" and "actions" too
		Doc d(text), t(tmpl.empty() ? "{}" : tmpl);
		EXPECT_NE(d.j, nullptr) << text;
		bool ok = rvl_rvldb_parse(&c, d.j, &e) &&
		    (tmpl.empty() || rvl_rvldb_parse(&c, t.j, &e));
		rvl_rvldb_compile_deinit(&c);
		if (q != nullptr)
			rvldb_qvm_destroy(q);
		return ok ? "" : e.message;
	}
	std::string
	validate(const std::string &text)
	{
		rvldb_error e = {};
		Doc d(text);
		return rvl_rvldb_json_validate(d.j, &e) ? "" : e.message;
	}

	static inline rvl_test::TempDir *dir;
	static inline rvldb *db;
};

std::string
filters(int n)
{
	std::string s = "{\"filter\":[{\"hostname\":[";
	for (int i = 0; i < n; i++)
		s += std::string(i ? "," : "") + "[\"equal\",\"h" +
		    std::to_string(i) + "\"]";
	return s + "]}]}";
}

std::string
orders(int n)
{
	std::string s = "{\"order\":[";
	for (int i = 0; i < n; i++)
		s += std::string(i ? "," : "") + "{\"name\":\"n\"}";
	return s + "]}";
}

TEST_F(QueryJson, RefusalsCarryTheirMessages)
{
	struct {
		std::string doc;
		const char *message; // "" accepted
		bool machine_only;   // checked only when a machine runs
	} cases[] = {
	    {"{}", "", false},
	    {"{\"filter\":{}}", "malformed filter", false},
	    {"{\"filter\":[{},{}]}", "only one filter supported", false},
	    {"{\"filter\":[]}", "filter value extraction failure", false},
	    {"{\"filter\":[1]}", "filter element must be object", false},
	    {"{\"filter\":[{\"hostname\":1}]}",
	        "column operations must be in array", false},
	    // A refused condition names its column and operation.
	    {"{\"filter\":[{\"hostname\":[1]}]}",
	        "column operation must be in array: column \"hostname\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[]]}]}",
	        "empty column operations unsupported: column \"hostname\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[\"like\",\"a\"]]}]}",
	        "unknown operation: column \"hostname\", operation \"like\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[\"equal\"]]}]}",
	        "filter operation requires exactly one literal: column "
	        "\"hostname\", operation \"equal\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[\"equal\",\"a\",\"b\"]]}]}",
	        "filter operation requires exactly one literal: column "
	        "\"hostname\", operation \"equal\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[\"is-set\",\"a\"]]}]}",
	        "filter operation requires exactly one literal: column "
	        "\"hostname\", operation \"is-set\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[\"contains\"]]}]}",
	        "filter operation requires at least one literal: column "
	        "\"hostname\", operation \"contains\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[\"contains\",null]]}]}",
	        "missing argument: column \"hostname\", operation "
	        "\"contains\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[\"regular-expression\",\"" +
	            std::string(1025, 'a') + "\"]]}]}",
	        "regular expression too long: column \"hostname\", "
	        "operation \"regular-expression\"",
	        false},
	    {"{\"filter\":[{\"hostname\":[[\"equal\",\"*\"],[\"is-not-set\"],["
	     "\"contains\",\"a\",\"ignored\"]]}]}",
	        "", false},
	    {filters(128), "", false},
	    {filters(129),
	        "too many filters: column \"hostname\", operation \"equal\"",
	        false},
	    {"{\"fold\":[]}", "fold must be an object", false},
	    {"{\"fold\":{\"n\":1}}", "fold operations must be in array", false},
	    {"{\"fold\":{\"n\":[1]}}", "fold operation must be in array",
	        false},
	    {"{\"fold\":{\"n\":[[1]]}}", "fold operation must be string",
	        false},
	    // An unknown fold is named with its column; count, min and max
	    // are no fold names.
	    {"{\"fold\":{\"n\":[[\"median\"]]}}",
	        "unknown aggregate operation: column \"n\", operation "
	        "\"median\"",
	        false},
	    {"{\"fold\":{\"hostname\":[[\"head\"],[\"count\"]]}}",
	        "unknown aggregate operation: column \"hostname\", operation "
	        "\"count\"",
	        false},
	    {"{\"fold\":{\"timestamp\":[[\"min\"]]}}",
	        "unknown aggregate operation: column \"timestamp\", "
	        "operation \"min\"",
	        false},
	    {"{\"fold\":{\"n\":[[\"bin\",\"x\"]]}}",
	        "granularity must be an integer", false},
	    {"{\"fold\":{\"n\":[[\"bin\",31]]}}",
	        "granularity must be at least 32", false},
	    {"{\"fold\":{\"n\":[[\"bin\",32,-1,5]]}}",
	        "start of range must be at-least 0", false},
	    {"{\"fold\":{\"n\":[[\"bin\",32,1]]}}",
	        "full range must be supplied", false},
	    {"{\"fold\":{\"n\":[[\"bin\",32,5,5]]}}",
	        "invalid range, end must be greater than start", true},
	    {"{\"fold\":{\"n\":[[\"bin\",null,1,5]]}}", "", false},
	    {"{\"fold\":{\"n\":[[\"distribution\",\"x\"]]}}",
	        "granularity must be an integer", false},
	    {"{\"fold\":{\"n\":[[\"distribution\",0]]}}",
	        "granularity must be at least 1", false},
	    {"{\"fold\":{\"n\":[[\"sum\",\"extra\"],[\"mean\"],[\"range\"]]}}",
	        "", false},
	    {"{\"group\":\"n\"}", "group must be array", false},
	    {"{\"group\":[\"n\",\"hostname\"]}",
	        "only one group column supported", false},
	    {"{\"group\":[]}", "group value extraction failure", false},
	    {"{\"select\":[\"n\"],\"fold\":{}}",
	        "selection and folding are mutually exclusive", false},
	    {"{\"fold\":{},\"select\":[\"n\"]}",
	        "selection and folding are mutually exclusive", false},
	    {"{\"select\":\"n\"}",
	        "select operation must be an array of strings", false},
	    {"{\"select\":[]}", "must project a column", false},
	    {"{\"select\":[1]}", "column must be string", false},
	    {"{\"order\":{}}", "order field must be an array", false},
	    {"{\"order\":[]}", "", false},
	    {orders(16), "", false},
	    {orders(17), "maximum 16 order supported", false},
	    {"{\"order\":[1]}", "order element must be an object", false},
	    {"{\"order\":[{}]}", "order name is required", false},
	    {"{\"order\":[{\"name\":1}]}", "order name must be a string",
	        false},
	    {"{\"order\":[{\"name\":\"n\",\"ordering\":1}]}",
	        "ordering must be a string", false},
	    {"{\"order\":[{\"name\":\"n\",\"ordering\":\"down\"}]}",
	        "unknown ordering literal", false},
	    {"{\"order\":[{\"name\":\"nope\"}]}",
	        "invalid column name for sorting: \"nope\"", true},
	    {"{\"limit\":\"5\"}", "limit must be of integer type", false},
	    {"{\"limit\":-1}", "limit must be positive", false},
	    {"{\"limit\":65536}", "", false},
	    {"{\"limit\":65537}",
	        "limit max size is RVLDB_PAGINATION_LIMIT_MAX (65536)", true},
	    {"{\"offset\":1.5}", "offset must be of integer type", false},
	    {"{\"offset\":-3}", "offset must be positive", false},
	    {"{\"set\":[]}", "set must be an object", false},
	    {"{\"set\":{\"hostname\":1}}", "invalid set value type", false},
	    {"{\"set\":{\"hostname\":\"a\\\"b\",\"n\":null}}", "", false},
	    {"{\"actions\":1}", "invalid action value type", false},
	    {"{\"actions\":{}}",
	        "fingerprint object not found in action object", false},
	    {"{\"actions\":{\"fingerprint\":{}}}",
	        "fingerprint action type is not an array", false},
	    {"{\"actions\":{\"fingerprint\":[]}}",
	        "fingerprint action only allows for one parameter", false},
	    {"{\"actions\":{\"fingerprint\":[{\"type\":\"merge\"}]}}",
	        "type or arguments missing or wrong type in actions", false},
	    {"{\"actions\":{\"fingerprint\":[{\"type\":\"join\",\"arguments\":["
	     "]}]}}",
	        "wrong action type", false},
	    {"{\"actions\":{\"fingerprint\":[{\"type\":\"merge\",\"arguments\":"
	     "[1]}]}}",
	        "argument not a string", false},
	    {"{\"actions\":{\"fingerprint\":[{\"type\":\"unmerge\","
	     "\"arguments\":[]}]}}",
	        "", false},
	    {"{\"seq\":\"1\"}", "seq must be of integer type", false},
	    {"{\"seq\":null,\"limit\":3,\"offset\":2}", "", false},
	    {"[]", "query must be an object", false},
	    // A member the query does not know, misspelt or not, is ignored.
	    {"{\"selct\":[\"n\"]}", "", false},
	    {"{\"select\":[\"n\"],\"Filter\":[],\"ordr\":{}}", "", false},
	    {"{\"table\":\"objects\",\"template\":\"t\",\"seq\":null}", "",
	        false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.doc.substr(0, 120));
		std::string want = c.message;
		EXPECT_EQ(validate(c.doc), c.machine_only ? "" : want);
		if (c.machine_only && want.empty())
			EXPECT_NE(compile(c.doc), "");
		else
			EXPECT_EQ(compile(c.doc), want);
	}
}

// Members the query ignores are named in the statistics text, each cut at
// a character's start, the first eight of them, with their count.
TEST_F(QueryJson, IgnoredMembersAreNamedInTheStatistics)
{
	// 63 ASCII bytes then a 3-byte character: 64 bytes cut inside it.
	const std::string long_name = std::string(63, 'x') + "\xe6\x97\xa5z";
	struct {
		std::string doc, stats;
	} cases[] = {
	    {"{\"select\":[\"n\"]}", "{\"total_time\": 1}"},
	    {"{\"selct\":[\"n\"],\"limit\":1}",
	        "{\"total_time\": 1, \"ignored\": [\"selct\"], "
	        "\"n_ignored\": 1}"},
	    {"{\"" + long_name + "\":1,\"q\\\"\":2}",
	        "{\"total_time\": 1, \"ignored\": [\"" + std::string(63, 'x') +
	            "\", \"q\\\"\"], \"n_ignored\": 2}"},
	    {"{\"a\":1,\"b\":1,\"c\":1,\"d\":1,\"e\":1,\"f\":1,\"g\":1,"
	     "\"h\":1,\"i\":1,\"j\":1}",
	        "{\"total_time\": 1, \"ignored\": [\"a\", \"b\", \"c\", "
	        "\"d\", \"e\", \"f\", \"g\", \"h\"], \"n_ignored\": 10}"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.doc);
		rvl_rvldb_compile comp;
		rvl_rvldb_compile_init(&comp, nullptr);
		Doc d(c.doc.c_str());
		rvldb_error e = {};
		ASSERT_TRUE(rvl_rvldb_parse(&comp, d.j, &e)) << e.message;
		char *stats = strdup("{\"total_time\": 1}");
		ASSERT_TRUE(rvl_rvldb_ignored_append(&comp, &stats));
		EXPECT_EQ(stats, c.stats);
		// Strict JSON, and UTF-8 throughout.
		json_tokener *tok = json_tokener_new();
		json_tokener_set_flags(
		    tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
		json_object *parsed =
		    json_tokener_parse_ex(tok, stats, (int)strlen(stats));
		EXPECT_EQ(json_tokener_get_error(tok), json_tokener_success)
		    << stats;
		json_object_put(parsed);
		json_tokener_free(tok);
		free(stats);
		rvl_rvldb_compile_deinit(&comp);
	}
}

TEST_F(QueryJson, RequestAndTemplateAddUp)
{
	// The fold of a request stops a template's select; not the reverse.
	EXPECT_EQ(
	    compile("{\"fold\":{\"n\":[[\"sum\"]]}}", "{\"select\":[\"n\"]}"),
	    "selection and folding are mutually exclusive");
	EXPECT_EQ(
	    compile("{\"select\":[\"n\"]}", "{\"fold\":{\"n\":[[\"sum\"]]}}"),
	    "");
	// Literals of both share the 128 slots.
	EXPECT_EQ(compile(filters(100), filters(28)), "");
	const std::string too_many =
	    "too many filters: column \"hostname\", operation \"equal\"";
	EXPECT_EQ(compile(filters(100), filters(29)), too_many);
	EXPECT_EQ(compile(filters(100), filters(29), false), too_many);
}

TEST_F(QueryJson, ConditionsCompileToAtomsInOrder)
{
	rvldb_error e = {};
	rvldb_qvm *q = rvldb_qvm_create(db, &e);
	rvl_rvldb_compile c;
	rvl_rvldb_compile_init(&c, q);
	Doc d("{\"filter\":[{\"hostname\":[[\"contains\",\"a\"],[\"not-equal\","
	      "\"b\"]]}]}");
	ASSERT_TRUE(rvl_rvldb_parse(&c, d.j, &e)) << e.message;
	ASSERT_EQ(q->data.length, 5u);
	EXPECT_EQ(q->data.value[0].type, RVLDB_QUERY_T_COLUMN);
	EXPECT_EQ(q->data.value[1].type, RVLDB_QUERY_T_LITERAL);
	EXPECT_STREQ(q->data.value[1].atom.literal.value[0], "a");
	EXPECT_EQ(q->data.value[2].type, RVLDB_QUERY_T_FLAG);
	EXPECT_EQ(
	    q->data.value[2].atom.flag.flags, (uint64_t)RVLDB_QUERY_RE_LITERAL);
	EXPECT_EQ(q->data.value[3].type, RVLDB_QUERY_T_COLUMN);
	EXPECT_STREQ(q->data.value[4].atom.literal.value[0], "b");
	ASSERT_EQ(q->instruction.top, 2u);
	EXPECT_EQ(q->instruction.op[0], RVLDB_QUERY_O_RE);
	EXPECT_EQ(q->instruction.op[1], RVLDB_QUERY_O_NE);
	rvl_rvldb_compile_deinit(&c);
	rvldb_qvm_destroy(q);
}

TEST_F(QueryJson, EqualStarSelectsRowsWithoutValue)
{
	rvldb_error e = {};
	ASSERT_TRUE(rvldb_string_put(db, "hostname", "a", {1}, &e));
	ASSERT_TRUE(rvldb_string_put(db, "n", "1", {2}, &e));
	for (const char *doc : {"[\"equal\",\"*\"]", "[\"not-equal\",\"*\"]"}) {
		rvldb_qvm *q = rvldb_qvm_create(db, &e);
		rvl_rvldb_compile c;
		rvl_rvldb_compile_init(&c, q);
		Doc d(
		    std::string("{\"filter\":[{\"hostname\":[") + doc + "]}]}");
		ASSERT_TRUE(rvl_rvldb_parse(&c, d.j, &e));
		ASSERT_TRUE(rvldb_qvm_execute(q, &e)) << e.message;
		rvldb_sb *sb = rvldb_qvm_sb(q);
		ASSERT_NE(sb, nullptr);
		bool with_value =
		    std::string(doc).find("not") != std::string::npos;
		EXPECT_EQ(rvldb_sb_test(sb, 1), with_value) << doc;
		EXPECT_EQ(rvldb_sb_test(sb, 2), !with_value) << doc;
		if (with_value)
			EXPECT_EQ(rvldb_sb_popcount(sb), 1u);
		rvl_rvldb_compile_deinit(&c);
		rvldb_qvm_destroy(q);
	}
}

TEST_F(QueryJson, ColumnDescriptionEscapesItsTexts)
{
	rvl_cbuf_t *b = rvl_cbuf_create(256);
	ASSERT_TRUE(
	    rvl_rvldb_column_describe(&b, "host\"name", "a \"quoted\"\nline",
	        nullptr, true, rvldb_column_get(db, "hostname")));
	size_t n;
	char *text = rvl_cbuf_memory(b, &n);
	std::string s(text, rvl_cbuf_length(b));
	json_object *j = json_tokener_parse(s.c_str());
	ASSERT_NE(j, nullptr) << s;
	json_object *v;
	ASSERT_TRUE(json_object_object_get_ex(j, "name", &v));
	EXPECT_STREQ(json_object_get_string(v), "host\"name");
	ASSERT_TRUE(json_object_object_get_ex(j, "format", &v));
	EXPECT_STREQ(json_object_get_string(v), "none");
	ASSERT_TRUE(json_object_object_get_ex(j, "filter", &v));
	EXPECT_EQ(json_object_array_length(v), 6u);
	EXPECT_NE(s.find(",\"group\":true,\"statistics\": {  \"used\": "),
	    std::string::npos)
	    << s;
	json_object_put(j);
	rvl_cbuf_destroy(b);

	b = rvl_cbuf_create(256);
	rvl_rvldb_column_describe(
	    &b, "flag", "", "", false, rvldb_column_get(db, "flag"));
	s.assign(rvl_cbuf_memory(b, &n), rvl_cbuf_length(b));
	EXPECT_NE(
	    s.find(
	        "\"filter\":[\"equal\",\"not-equal\"],\"aggregate\":[\"bin\""),
	    std::string::npos)
	    << s;
	rvl_cbuf_destroy(b);
}

} // namespace
