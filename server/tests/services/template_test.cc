/*
 * Tests query templates, in which $now and $now.minus(N) are replaced by a time in seconds.
 * Evaluate compiles a query, expands it at a given time and frees everything, turning failures
 * into marker strings so that tables can compare plain text. Compilation and expansion are checked
 * apart, because some expressions pass the first and fail the second.
 */
#include "services/template.h"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace {

struct Expansion {
	const char *query;
	time_t at;
	const char *expected; // null: evaluation fails
};

std::string
Evaluate(const char *query, time_t at, std::string *error_out = nullptr)
{
	struct mox_error me = {};
	rvl_template_t *t = rvl_template_create("q", query, nullptr, &me);
	// An ASSERT cannot be used in a function that returns a value, hence the explicit return
	// below.
	EXPECT_NE(t, nullptr) << (me.message ? me.message : "");
	if (t == nullptr)
		return "<no template>";

	rvl_template_eval_ctx_t ctx;
	rvl_template_eval_ctx_init_at(&ctx, at);
	rvl_error_t e;
	rvl_error_clear(&e);
	char *text = rvl_template_eval(t, &ctx, &e);
	rvl_template_eval_ctx_deinit(&ctx);
	rvl_template_destroy(t);
	if (text == nullptr) {
		if (error_out != nullptr)
			*error_out = rvl_error_message(&e);
		return "<failed>";
	}
	std::string s(text);
	free(text);
	return s;
}

TEST(TemplateTest, ExpandsTimeExpressions)
{
	// 1700000000 minus 3600 gives 1699996400, and 10 minus 20 gives -10, so results may be
	// negative. No word boundary is needed after $now, which is why "$nowhere" becomes "7here".
	const Expansion cases[] = {
	    {"timestamp > $now.minus(3600)", 1700000000,
	        "timestamp > 1699996400"},
	    {"no expressions here", 5, "no expressions here"},
	    {"", 5, ""},
	    {"$now", 42, "42"},
	    {"a=$now b=$now.minus(2) c", 10, "a=10 b=8 c"},
	    {"$now.minus(20)", 10, "-10"},
	    // Only '$now' is an expression; the rest stays text.
	    {"$now.plus(5)", 100, "100.plus(5)"},
	    {"$now.minus(x)", 100, "100.minus(x)"},
	    {"$nowhere", 7, "7here"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.query);
		EXPECT_EQ(Evaluate(c.query, c.at), c.expected);
	}
}

TEST(TemplateTest, UpperCaseCompilesButDoesNotExpand)
{
	// Compiling ignores case and counts one variable in each text, but expansion does not accept
	// it and the whole evaluation fails.
	for (const char *q : {"$NOW", "x $Now.minus(3)", "$now.MINUS(3)"}) {
		SCOPED_TRACE(q);
		struct mox_error me = {};
		rvl_template_t *t = rvl_template_create("q", q, nullptr, &me);
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->n_variables, 1u);
		rvl_template_destroy(t);

		std::string error;
		EXPECT_EQ(Evaluate(q, 1, &error), "<failed>");
		EXPECT_EQ(error, "failed expanding variable");
	}
}

TEST(TemplateTest, AtMostThirtyTwoExpressions)
{
	std::string q;
	for (int i = 0; i < 32; i++)
		q += "$now ";

	struct mox_error me = {};
	rvl_template_t *t = rvl_template_create("q", q.c_str(), "payload", &me);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->n_variables, 32u);
	EXPECT_STREQ(t->payload, "payload");
	// Each "$now " takes five characters, so the second expression starts at 5 and is 4 long
	// without its space.
	EXPECT_EQ(t->variables[1].offset, 5u);
	EXPECT_EQ(t->variables[1].len, 4u);
	rvl_template_destroy(t);

	// This is the 33rd expression, one over the limit, so no template is made.
	q += "$now.minus(1)";
	me = {};
	EXPECT_EQ(rvl_template_create("q", q.c_str(), nullptr, &me), nullptr);
	EXPECT_STREQ(me.message,
	    "template supports up to RVL_TEMPLATE_MAX_VAR variables");
	EXPECT_EQ(me.error, 0);
}

TEST(TemplateTest, ArgumentErrors)
{
	struct mox_error me = {};
	EXPECT_EQ(rvl_template_create(nullptr, "$now", nullptr, &me), nullptr);
	EXPECT_STREQ(me.message, "require name or query");
	// The error argument may be null as well; the call must still just return null.
	EXPECT_EQ(rvl_template_create("n", nullptr, nullptr, nullptr), nullptr);

	rvl_error_t e;
	rvl_error_clear(&e);
	EXPECT_EQ(rvl_template_eval(nullptr, nullptr, &e), nullptr);
	EXPECT_STREQ(
	    rvl_error_message(&e), "must provide template and context");

	// A value too large to subtract is refused rather than wrapped.
	std::string error;
	EXPECT_EQ(Evaluate("$now.minus(99999999999999999999)", 1, &error),
	    "<failed>");
	EXPECT_EQ(error, "failed expanding variable");

	// Null is accepted by all three calls, and returning without a crash is the check.
	rvl_template_destroy(nullptr);
	rvl_template_eval_ctx_init_at(nullptr, 0);
	rvl_template_eval_ctx_deinit(nullptr);
}

} // namespace
