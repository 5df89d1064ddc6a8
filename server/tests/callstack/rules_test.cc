// Rulesets: parsing and its refusals, rendering, lists and selection.

#include "callstack_fixture.h"

#include <string.h>

#include "base/array.h"
#include "base/cbuf.h"

using namespace rvl_test;

namespace {

TEST(CallstackRules, RefusalsInTheirOrder)
{
	// Several refusals set a message but leave the code at 0, so a caller has to test the returned
	// pointer and not the code. A missing "actions" and a null one are refused alike. A
	// replacement needs its "s", a pattern that is not empty and exactly three delimiters with
	// nothing after the last. The nested repetition asks for 200 times 200, or 40,000 copies,
	// against a bound of 1000. In the last case the first rule is valid, yet one bad rule refuses
	// the whole set.
	struct {
		const char *json;
		const char *error;
		int errnum;
	} cases[] = {
	    {R"({})", "actions must be an array", 0},
	    {R"([])", "one or more rules must be provided", 0},
	    {R"([5])", "invalid rule type: not an object", EINVAL},
	    {R"([null])", "invalid rule type: not an object", EINVAL},
	    {R"([{"actions":"i","name":"x"}])", "unknown rule parameter",
	        EINVAL},
	    {R"([{"actions":"iz"}])", "invalid actions specified", 0},
	    {R"([{"function":"f"}])", "invalid actions specified", 0},
	    {R"([{"actions":null}])", "invalid actions specified", 0},
	    {R"([{"actions":"i","platform":"beos"}])", "unknown rule platform",
	        EINVAL},
	    {R"([{"actions":"i","platform":"unknown"}])",
	        "unknown rule platform", EINVAL},
	    {R"([{"actions":"ir"}])",
	        "Rewrite action and replacement must be specified together",
	        EINVAL},
	    {R"([{"actions":"i","replacement":"s/a/b/"}])",
	        "Rewrite action and replacement must be specified together",
	        EINVAL},
	    {R"([{"actions":"r","replacement":"s/foo/bar"}])",
	        "Rewrite replacement regex is incorrect", EINVAL},
	    {R"([{"actions":"r","replacement":"s//bar/"}])",
	        "Rewrite replacement regex is incorrect", EINVAL},
	    {R"([{"actions":"r","replacement":"x/foo/bar/"}])",
	        "Rewrite replacement regex is incorrect", EINVAL},
	    {R"([{"actions":"r","replacement":"s/foo/bar/x"}])",
	        "Rewrite replacement regex is incorrect", EINVAL},
	    {R"([{"actions":"r","replacement":"s/a/b/c/"}])",
	        "Rewrite replacement regex is incorrect", EINVAL},
	    {R"([{"actions":"a"}])",
	        "Attribute action and attribute string must be specified "
	        "together",
	        EINVAL},
	    {R"([{"actions":"i","attribute":"x"}])",
	        "Attribute action and attribute string must be specified "
	        "together",
	        EINVAL},
	    {R"([{"actions":"r","replacement":"s/(/x/"}])",
	        "regex compilation failed: missing ( or ): (", EINVAL},
	    {R"([{"actions":"i","function":"a("}])",
	        "regex compilation failed: missing ( or ): a(", EINVAL},
	    // A pattern whose compiled form would pass the engine's bound is
	    // refused at once.
	    {R"([{"actions":"i","object":"(a{200}){200}"}])",
	        "regex compilation failed: repetition count too large (at "
	        "most 1000): {200}",
	        EINVAL},
	    {R"([{"actions":"i"},{"actions":"i","object":"[z-a]"}])",
	        "regex compilation failed: invalid character class range: z-a",
	        EINVAL},
	};
	for (const auto &c : cases) {
		rvl_error_t e = {};
		rvl_callstack_ruleset_t *rs =
		    make_ruleset("n", c.json, 0, true, nullptr, nullptr, &e);
		EXPECT_EQ(rs, nullptr) << c.json;
		EXPECT_STREQ(rvl_error_message(&e), c.error) << c.json;
		if (c.errnum >= 0)
			EXPECT_EQ(rvl_error_code(&e), c.errnum) << c.json;
		else
			EXPECT_NE(rvl_error_code(&e), 0) << c.json;
		rvl_callstack_ruleset_destroy(rs);
	}
	// The rules are valid here, so the empty name alone causes the refusal.
	rvl_error_t e = {};
	JsonDoc d(R"([{"actions":"i"}])");
	EXPECT_EQ(rvl_callstack_ruleset_from_json(
	              "", nullptr, nullptr, d.doc, 0, true, &e),
	    nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "name is required");
}

TEST(CallstackRules, RenderingKeepsTheRulesAsWritten)
{
	// Actions are rendered in a fixed order whatever order they came in: "ap" gives "pa" and "rlo"
	// gives "lor". "Windows 10" comes out as the platform's own name. The character after the "s"
	// is the delimiter, so "s|a/b|c|" can hold a slash in its pattern. Members that were not given
	// are left out.
	rvl_callstack_ruleset_t *rs = make_ruleset("mine", R"([
	    {"actions":"ap","attribute":"version"},
	    {"actions":"ri","function":"^_","replacement":"s|a/b|c|","platform":"Windows 10"},
	    {"actions":"rlo","object":"lib\\.so","source":"x","replacement":"s/foo//"}])",
	    -3, true, "c ");
	ASSERT_NE(rs, nullptr);
	// The text is longer than 128 bytes, so the buffer has to grow while it is written. It is
	// passed by address, and out is read again afterwards.
	rvl_cbuf_t *out = rvl_cbuf_create(128);
	ASSERT_TRUE(rvl_callstack_ruleset_to_json(&out, rs, nullptr));
	size_t len;
	const char *mem = rvl_cbuf_memory(out, &len);
	std::string text(mem, len);
	EXPECT_EQ(text,
	    R"({"name":"mine","languages":"c ","priority":-3,"rules":[)"
	    R"({"index":0,"actions":"pa","attribute":"version"},)"
	    R"({"index":1,"actions":"ir","platform":"windows","function":"^_","replace":{"match":"a/b","substitution":"c"}},)"
	    R"({"index":2,"actions":"lor","source":"x","object":"lib\\.so","replace":{"match":"foo","substitution":""}}]})");
	rvl_cbuf_destroy(out);
	rvl_callstack_ruleset_destroy(rs);
}

// Returns the names of the selected rulesets in the order an evaluation would visit them. The
// names are copied before the array goes. Destroying the array leaves the rulesets in their lists,
// so a test can ask repeatedly.
std::vector<std::string>
visit_order(rvl_callstack_rules_t *rules, const char *name = nullptr,
    const char *language = nullptr, const char *platform = nullptr)
{
	std::vector<std::string> names;
	rvl_array *a =
	    rvl_callstack_rules_get(rules, name, language, platform, nullptr);
	EXPECT_NE(a, nullptr);
	for (uint32_t i = 0; i < a->length; i++)
		names.push_back(
		    static_cast<rvl_callstack_ruleset_t *>(a->value[i])->name);
	rvl_array_destroy(a);
	return names;
}

using Names = std::vector<std::string>;

TEST(CallstackRules, ProjectListsAroundTheGlobalOne)
{
	// The global list is shared by the whole process. It is emptied at the end, or g1 and g2 would
	// turn up in the selections of other tests.
	rvl_callstack_rules_t *global = rvl_callstack_rules_global();
	Rules project;
	const char *rule = R"([{"actions":"p"}])";
	project.put("p0", rule, 0);
	project.put("pneg", rule, -1);
	project.put("p0b", rule, 0);
	project.put("pneg2", rule, -5);
	for (const char *g : {"g1", "g2"})
		ASSERT_TRUE(rvl_callstack_rules_put(
		    global, make_ruleset(g, rule, 0), nullptr));

	// Negative priorities come before the global rulesets and the rest after them, in ascending
	// order: -5, -1, global, 0. Equal priorities keep the order in which they were put, so p0
	// precedes p0b.
	EXPECT_EQ(visit_order(project.list),
	    (Names{"pneg2", "pneg", "g1", "g2", "p0", "p0b"}));
	// Bound to the global list itself: each global ruleset once.
	EXPECT_EQ(visit_order(global), (Names{"g1", "g2"}));
	// Without a project list the global rulesets still apply.
	EXPECT_EQ(visit_order(nullptr), (Names{"g1", "g2"}));

	rvl_error_t e = {};
	// The name alone makes a duplicate, as priority 9 differs from the entry's 0. A refused
	// ruleset stays with the caller and is destroyed here.
	rvl_callstack_ruleset_t *dup = make_ruleset("p0", rule, 9);
	EXPECT_FALSE(rvl_callstack_rules_put(project.list, dup, &e));
	EXPECT_STREQ(rvl_error_message(&e), "duplicate entry found");
	rvl_callstack_ruleset_destroy(dup);

	// Replacing moves the name to its new place, once.
	EXPECT_TRUE(rvl_callstack_rules_replace(
	    project.list, make_ruleset("p0", rule, -9)));
	// Priority -9 sorts below the -5 of pneg2, so p0 moves from behind the global rulesets to the
	// very front.
	EXPECT_EQ(visit_order(project.list),
	    (Names{"p0", "pneg2", "pneg", "g1", "g2", "p0b"}));
	// Removal goes by name and reports whether there was anything to remove, hence false the
	// second time.
	EXPECT_TRUE(rvl_callstack_rules_ruleset_destroy(project.list, "pneg"));
	EXPECT_FALSE(rvl_callstack_rules_ruleset_destroy(project.list, "pneg"));
	EXPECT_EQ(visit_order(project.list),
	    (Names{"p0", "pneg2", "g1", "g2", "p0b"}));

	rvl_callstack_rules_destroy(global);
}

TEST(CallstackRules, SelectionByNameLanguageAndPlatform)
{
	Rules project;
	const char *rule = R"([{"actions":"p"}])";
	// The four differ in one respect each, and the priorities 0 to 3 fix the order in which they
	// appear.
	rvl_callstack_ruleset_t *off = make_ruleset("off", rule, 0, false);
	rvl_callstack_ruleset_t *c = make_ruleset("c", rule, 1, true, "c cpp ");
	rvl_callstack_ruleset_t *nolang =
	    make_ruleset("nolang", rule, 2, true, "");
	rvl_callstack_ruleset_t *win =
	    make_ruleset("win", rule, 3, true, nullptr, "windows");
	for (rvl_callstack_ruleset_t *rs : {off, c, nolang, win})
		ASSERT_TRUE(rvl_callstack_rules_put(project.list, rs, nullptr));

	// With no language or platform asked for, those limits do not apply, and only the disabled
	// ruleset is left out.
	EXPECT_EQ(visit_order(project.list), (Names{"c", "nolang", "win"}));
	// Asking by name brings in the disabled ruleset at its own priority, next to the enabled ones.
	EXPECT_EQ(visit_order(project.list, "off"),
	    (Names{"off", "c", "nolang", "win"}));
	EXPECT_EQ(visit_order(project.list, "_none"), (Names{}));
	// "cpp" is found as a word in "c cpp ". A null language list, as win has, accepts any
	// language, whereas the empty list of nolang accepts none once a language is given.
	EXPECT_EQ(
	    visit_order(project.list, nullptr, "cpp"), (Names{"c", "win"}));
	EXPECT_EQ(visit_order(project.list, nullptr, "go"), (Names{"win"}));
	// A ruleset without a platform passes for every platform asked for here, so only win is left
	// out on Linux.
	EXPECT_EQ(visit_order(project.list, nullptr, nullptr, "linux"),
	    (Names{"c", "nolang"}));
	EXPECT_EQ(visit_order(project.list, nullptr, nullptr, "windows"),
	    (Names{"c", "nolang", "win"}));
}

} // namespace
