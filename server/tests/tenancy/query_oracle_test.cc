// Queries over 100,000 generated rows, run on the query units, checked
// against SQLite loaded with the same rows.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <regex.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <string>

#include "tenancy/attribute.h"
#include "tenancy/glue.h"
#include "rvldb/qvm.h"
#include "tenancy_env.h"

namespace {

constexpr uint64_t kRows = 100000;

void
sqlite_regexp(sqlite3_context *ctx, int, sqlite3_value **argv)
{
	const char *re = (const char *)sqlite3_value_text(argv[0]);
	const char *text = (const char *)sqlite3_value_text(argv[1]);
	if (re == nullptr || text == nullptr) {
		sqlite3_result_int(ctx, 0);
		return;
	}
	regex_t r;
	if (regcomp(&r, re, REG_EXTENDED | REG_NOSUB) != 0) {
		sqlite3_result_int(ctx, 0);
		return;
	}
	sqlite3_result_int(ctx, regexec(&r, text, 0, nullptr, 0) == 0);
	regfree(&r);
}

class QueryOracle : public ::testing::Test {
protected:
	static void
	SetUpTestSuite()
	{
		project = rvl_test::make_project(90, "oracle");
		ASSERT_NE(project, nullptr);
		rvl_error_t e;
		ASSERT_TRUE(rvl_attribute_insert(
		    project, "n", nullptr, "a number", "uint64", &e));
		ASSERT_TRUE(rvl_attribute_insert(
		    project, "m", nullptr, "a small number", "uint32", &e));
		ASSERT_TRUE(rvl_attribute_insert(project, "app", nullptr,
		    "an application", "dictionary", &e));
		ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
		sqlite3_create_function(db, "regexp", 2, SQLITE_UTF8, nullptr,
		    sqlite_regexp, nullptr, nullptr);
		sqlite3_exec(db,
		    "CREATE TABLE t(row INTEGER PRIMARY KEY, host TEXT, app "
		    "TEXT, n INTEGER, m INTEGER);"
		    "BEGIN;",
		    nullptr, nullptr, nullptr);
		sqlite3_stmt *ins;
		sqlite3_prepare_v2(
		    db, "INSERT INTO t VALUES(?,?,?,?,?)", -1, &ins, nullptr);
		std::mt19937_64 rng(42);
		for (uint64_t r = 1; r <= kRows; r++) {
			uint64_t n = rng() % 100000;
			uint64_t m = rng() % 1000;
			int h = (int)(rng() % 60);
			std::string host = "host" + std::to_string(h);
			std::string app = "app" + std::to_string(rng() % 7);
			bool has_host =
			    h != 0; // host0 stands for "no hostname"
			if (has_host)
				ASSERT_TRUE(rvl_attribute_store_str(project,
				    "hostname", r, host.c_str(), (size_t)-1,
				    nullptr, 0, &e));
			ASSERT_TRUE(rvl_attribute_store_str(project, "app", r,
			    app.c_str(), (size_t)-1, nullptr, 0, &e));
			// Every committed object has its transaction id.
			ASSERT_TRUE(
			    rvl_attribute_store_int(project, "_tx", r, r, &e));
			ASSERT_TRUE(
			    rvl_attribute_store_int(project, "n", r, n, &e));
			ASSERT_TRUE(
			    rvl_attribute_store_int(project, "m", r, m, &e));
			sqlite3_bind_int64(ins, 1, (sqlite3_int64)r);
			if (has_host)
				sqlite3_bind_text(
				    ins, 2, host.c_str(), -1, SQLITE_TRANSIENT);
			else
				sqlite3_bind_null(ins, 2);
			sqlite3_bind_text(
			    ins, 3, app.c_str(), -1, SQLITE_TRANSIENT);
			sqlite3_bind_int64(ins, 4, (sqlite3_int64)n);
			sqlite3_bind_int64(ins, 5, (sqlite3_int64)m);
			ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
			sqlite3_reset(ins);
		}
		sqlite3_finalize(ins);
		sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
	}
	static void
	TearDownTestSuite()
	{
		sqlite3_close(db);
		rvl_project_withdraw(project);
		rvl_project_delete(project);
	}

	// key → [aggregate results..., count] of the query's fold.
	static std::map<std::string, std::vector<int64_t>>
	run(const std::string &query)
	{
		std::string error;
		std::string result =
		    rvl_test::run_query(project, query, &error, 120000);
		EXPECT_EQ(error, "") << query;
		std::map<std::string, std::vector<int64_t>> out;
		json_object *doc = json_tokener_parse(result.c_str()), *values;
		if (doc == nullptr ||
		    !json_object_object_get_ex(doc, "values", &values)) {
			ADD_FAILURE() << result.substr(0, 400);
			json_object_put(doc);
			return out;
		}
		for (size_t i = 0; i < json_object_array_length(values); i++) {
			json_object *g = json_object_array_get_idx(values, i);
			json_object *key = json_object_array_get_idx(g, 0);
			json_object *aggs = json_object_array_get_idx(g, 1);
			std::vector<int64_t> v;
			for (size_t k = 0; k < json_object_array_length(aggs);
			     k++) {
				json_object *r =
				    json_object_array_get_idx(aggs, k);
				for (size_t x = 0;
				     x < json_object_array_length(r); x++)
					v.push_back(json_object_get_int64(
					    json_object_array_get_idx(r, x)));
			}
			v.push_back(json_object_get_int64(
			    json_object_array_get_idx(g, 2)));
			out[key == nullptr ? "*"
			                   : json_object_get_string(key)] = v;
		}
		json_object_put(doc);
		return out;
	}
	static std::map<std::string, std::vector<int64_t>>
	oracle(const std::string &sql)
	{
		std::map<std::string, std::vector<int64_t>> out;
		sqlite3_stmt *st;
		EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr),
		    SQLITE_OK)
		    << sql;
		while (sqlite3_step(st) == SQLITE_ROW) {
			const char *k =
			    (const char *)sqlite3_column_text(st, 0);
			std::vector<int64_t> v;
			for (int c = 1; c < sqlite3_column_count(st); c++)
				v.push_back(sqlite3_column_int64(st, c));
			out[k != nullptr ? k : "*"] = v;
		}
		sqlite3_finalize(st);
		return out;
	}

	static inline rvl_project_t *project;
	static inline sqlite3 *db;
};

TEST_F(QueryOracle, FoldsFiltersAndGroupsAgree)
{
	struct {
		const char *query, *sql;
	} cases[] = {
	    {"{\"fold\":{\"n\":[[\"sum\"]]}}",
	        "SELECT '*', sum(n), count(*) FROM t"},
	    {"{\"filter\":[{\"app\":[[\"equal\",\"app3\"]]}],\"fold\":{\"n\":[["
	     "\"sum\"],[\"range\"]]}}",
	        "SELECT '*', sum(n), min(n), max(n), count(*) FROM t WHERE app "
	        "= 'app3'"},
	    {"{\"filter\":[{\"n\":[[\"at-least\",\"500\"],[\"less-than\","
	     "\"1500\"]]}],\"fold\":{\"m\":[[\"sum\"]]}}",
	        "SELECT '*', sum(m), count(*) FROM t WHERE n >= 500 AND n < "
	        "1500"},
	    {"{\"group\":[\"app\"],\"fold\":{\"n\":[[\"sum\"]],\"m\":[["
	     "\"range\"]]}}",
	        "SELECT app, sum(n), min(m), max(m), count(*) FROM t GROUP BY "
	        "app"},
	    {"{\"filter\":[{\"hostname\":[[\"contains\",\"ost1\"]]}],\"fold\":{"
	     "\"hostname\":[[\"unique\"]]}}",
	        "SELECT '*', count(DISTINCT host), count(*) FROM t WHERE "
	        "instr(host, 'ost1') > 0"},
	    {"{\"filter\":[{\"hostname\":[[\"regular-expression\",\"^host(2|3)["
	     "0-4]$\"]]}],\"fold\":{\"n\":[[\"sum\"]]}}",
	        "SELECT '*', sum(n), count(*) FROM t WHERE "
	        "regexp('^host(2|3)[0-4]$', host)"},
	    {"{\"filter\":[{\"hostname\":[[\"is-not-set\"]],\"app\":[[\"not-"
	     "equal\",\"app0\"]]}],\"fold\":{\"m\":[[\"sum\"]]}}",
	        "SELECT '*', sum(m), count(*) FROM t WHERE host IS NULL AND "
	        "app <> 'app0'"},
	    {"{\"filter\":[{\"hostname\":[[\"inverse-regular-expression\","
	     "\"5\"]],\"m\":[[\"greater-than\",\"900\"]]}],"
	     "\"group\":[\"hostname\"],\"fold\":{\"n\":[[\"sum\"]]}}",
	        "SELECT host, sum(n), count(*) FROM t WHERE NOT "
	        "coalesce(regexp('5', host), 0) AND m > 900 GROUP BY host"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.query);
		auto got = run(c.query);
		auto want = oracle(c.sql);
		EXPECT_EQ(got, want);
	}
}

} // namespace
