// Evaluation: which frames enter the signature, and how rules change it.

#include "callstack_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "objstore/object.h"
#include "objstore/object_writer.h"

using namespace rvl_test;

namespace {

// Stacks are written innermost first, as the input array holds them.
TEST(CallstackEvaluate, FramesThatSayNothingAreDropped)
{
	// A frame is dropped as a repeat when its function, object and source all agree with the frame
	// outside it. A missing object prevents that, and so does a source on one side only. "0x10"
	// and "017" count as addresses, not names. The walk runs from the outermost frame inwards, so
	// it takes main, then the faulting frame, and never reaches inner1 or inner0. If no frame has
	// a usable name, the objects stand in, and a frame without an object is left out.
	struct {
		const char *what;
		std::vector<Frame> stack;
		const char *json;
	} cases[] = {
	    {"recursion in one object",
	        {{"crash", "app"}, {"f", "app"}, {"f", "app"}, {"main", "app"}},
	        R"({"frame":["crash","f","main"]})"},
	    {"repeat in another object is taken",
	        {{"f", "lib"}, {"f", "app"}, {"main", "app"}},
	        R"({"frame":["f","f","main"]})"},
	    {"repeat without an object is taken",
	        {{"f"}, {"f"}, {"main", "app"}},
	        R"({"frame":["f","f","main"]})"},
	    {"repeat with another source is taken",
	        {{"f", "app", "b.c"}, {"f", "app", "a.c"}},
	        R"({"frame":["f","f"]})"},
	    {"repeat with the same source is dropped",
	        {{"f", "app", "a.c"}, {"f", "app", "a.c"}, {"main", "app"}},
	        R"({"frame":["f","main"]})"},
	    {"repeat with a source where the outer one had none is taken",
	        {{"f", "app", "a.c"}, {"f", "app"}}, R"({"frame":["f","f"]})"},
	    {"addresses and empty names",
	        {{"0x10", "app"}, {"", "app"}, {"017", "app"}, {"main", "app"}},
	        R"({"frame":["main"]})"},
	    {"faulting frame ends the walk",
	        {{"inner0", "app"}, {"inner1", "app"},
	            {"fault", "app", nullptr, 1}, {"main", "app"}},
	        R"({"frame":["fault","main"]})"},
	    {"fallback over objects",
	        {{nullptr, "app"}, {"0x5", nullptr}, {"0x1", "libc"}},
	        R"({"frame":["app","libc"]})"},
	};
	for (const auto &c : cases) {
		rvl_callstack_t *cs = make_stack(c.stack);
		EXPECT_EQ(evaluate(cs), c.json) << c.what;
		EXPECT_EQ(cs->result, RVL_CALLSTACK_SIG_VALID) << c.what;
		rvl_callstack_destroy(cs);
	}

	// Fallback frames carry the object as both function and object.
	rvl_callstack_t *cs = make_stack({{"0x1", "app"}, {nullptr, "libc"}});
	evaluate(cs);
	EXPECT_EQ(signature(cs),
	    expected_signature({{"app", "app"}, {"libc", "libc"}}));
	rvl_callstack_destroy(cs);

	// With neither names nor objects there is nothing to fall back on. The evaluation still
	// succeeds, with an uncertain result and a signature of 64 zeros.
	cs = make_stack({{"0x1"}, {nullptr}});
	EXPECT_EQ(evaluate(cs), R"({"frame":[]})");
	EXPECT_EQ(cs->result, RVL_CALLSTACK_SIG_UNCERTAIN);
	EXPECT_EQ(signature(cs), std::string(64, '0'));
	rvl_callstack_destroy(cs);
}

// A server out of descriptors goes on indexing: an evaluation, recursion
// test and all, needs none, in the sanitizer build too (where a virtual
// call's check needed a pipe).
TEST(CallstackEvaluate, NoDescriptorIsNeeded)
{
	// Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
	// The cap of 256 keeps the loop below short where the usual limit is large.
	struct rlimit was;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
	struct rlimit low = was;
	low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	std::vector<int> held;
	for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
		held.push_back(fd);
	// errno is saved at once, before other calls can overwrite it.
	int why = errno;
	rvl_callstack_t *cs = make_stack(
	    {{"crash", "app"}, {"f", "app"}, {"f", "app"}, {"main", "app"}});
	// The text is kept and compared later, so the evaluation itself runs while no descriptor is
	// free.
	std::string json = evaluate(cs);
	for (int fd : held)
		close(fd);
	// Descriptors and limit belong to the whole process and would affect later tests, so both are
	// given back before the outcome is checked.
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
	// EMFILE proves that the loop stopped at the limit. Had open failed for another reason,
	// descriptors might have been free and the test would show nothing.
	EXPECT_EQ(why, EMFILE);
	EXPECT_EQ(json, R"({"frame":["crash","f","main"]})");
	rvl_callstack_destroy(cs);
}

// One ruleset as JSON text, one stack, and the frames expected to remain, both innermost first.
struct RuleCase {
	const char *what;
	const char *rules;
	std::vector<Frame> stack;
	const char *json;
};

// Rules act during the walk from the outermost frame inwards, so "following" frames are those
// listed earlier in a stack. With "o" on enter, a1 and a2 are skipped, x from another object ends
// the run, and a3 is taken again. With "s" on handler, main and loop were already taken and are
// discarded, which leaves handler and crash.
TEST(CallstackEvaluate, RulesChangeSignatures)
{
	// A rewrite is repeated on the text after each match. For "s/^a//", "aab" loses one a, then
	// "ab" loses the next, and "b" remains. An empty match stops it without inserting anything:
	// "^a*" turns "aa" into "-", matches emptily before "b" and ends with "-b". Each rewrite gets
	// the previous one's output, but function expressions see the input name, so "^b$" does not
	// drop an "a" rewritten to "b". All expressions of a rule must match: memset has no source and
	// stays.
	const RuleCase cases[] = {
	    {"i drops a frame", R"([{"actions":"i","function":"^malloc$"}])",
	        {{"malloc", "libc"}, {"main", "app"}}, R"({"frame":["main"]})"},
	    {"I keeps the faulting frame",
	        R"([{"actions":"I","function":"^abort$"}])",
	        {{"abort", "libc", nullptr, 1}, {"main", "app"}},
	        R"({"frame":["abort","main"]})"},
	    {"o skips the following inner frames of the object only",
	        R"([{"actions":"o","function":"^enter$"}])",
	        {{"a3", "rt"}, {"x", "app"}, {"a2", "rt"}, {"a1", "rt"},
	            {"enter", "rt"}, {"main", "app"}},
	        R"({"frame":["a3","x","enter","main"]})"},
	    {"F spares the faulting frame",
	        R"([{"actions":"F","function":"^enter$"}])",
	        {{"fault", "rt", nullptr, 1}, {"a1", "rt"}, {"enter", "rt"},
	            {"main", "app"}},
	        R"({"frame":["fault","enter","main"]})"},
	    {"s restarts the signature at the frame",
	        R"([{"actions":"s","function":"^handler$"}])",
	        {{"crash", "app"}, {"handler", "app"}, {"loop", "app"},
	            {"main", "app"}},
	        R"({"frame":["crash","handler"]})"},
	    {"it ends the walk without the frame",
	        R"([{"actions":"it","function":"^signal$"}])",
	        {{"crash", "app"}, {"signal", "libc"}, {"main", "app"}},
	        R"({"frame":["main"]})"},
	    {"two rewrites chain", R"([{"actions":"r","replacement":"s/a/b/"},
		    {"actions":"r","replacement":"s/b/c/"}])",
	        {{"aaa", "app"}}, R"({"frame":["ccc"]})"},
	    {"a rewrite that matches nothing",
	        R"([{"actions":"r","replacement":"s/zz/y/"}])",
	        {{"aaa", "app"}}, R"({"frame":["aaa"]})"},
	    {"anchored rewrite restarts at the rest",
	        R"([{"actions":"r","replacement":"s/^a//"}])", {{"aab", "app"}},
	        R"({"frame":["b"]})"},
	    {"leading underscores",
	        R"([{"actions":"r","function":".","replacement":"s/^_+//"}])",
	        {{"__init", "app"}}, R"({"frame":["init"]})"},
	    {"an empty match ends the rewrite",
	        R"([{"actions":"r","replacement":"s/x*/-/"}])",
	        {{"abc", "app"}}, R"({"frame":["abc"]})"},
	    {"empty match after a real one",
	        R"([{"actions":"r","replacement":"s/^a*/-/"}])",
	        {{"aab", "app"}}, R"({"frame":["-b"]})"},
	    {"q takes the frame before later rules",
	        R"([{"actions":"q","function":"^keep$"},{"actions":"i"}])",
	        {{"keep", "app"}, {"other", "app"}}, R"({"frame":["keep"]})"},
	    {"rules match the input, not the rewrite",
	        R"([{"actions":"r","replacement":"s/a/b/"},{"actions":"i","function":"^b$"}])",
	        {{"a", "app"}, {"top", "app"}}, R"({"frame":["b","top"]})"},
	    {"object and source expressions",
	        R"([{"actions":"i","object":"^libc","source":"\\.S$"}])",
	        {{"memcpy", "libc.so", "memcpy.S"}, {"memset", "libc.so"},
	            {"main", "app", "main.S"}},
	        R"({"frame":["memset","main"]})"},
	    {"platform-limited rule on another platform",
	        R"([{"actions":"i","platform":"windows"}])", {{"f", "app"}},
	        R"({"frame":["f"]})"},
	};
	for (const RuleCase &c : cases) {
		// A new list for each case allows the name "case" to be used again, since a list refuses a
		// second ruleset of the same name.
		Rules rules;
		rules.put("case", c.rules);
		rvl_callstack_t *cs = make_stack(c.stack, rules.list);
		EXPECT_EQ(evaluate(cs), c.json) << c.what;
		rvl_callstack_destroy(cs);
	}
}

TEST(CallstackEvaluate, RewrittenNamesAndDroppedSourcesAreHashed)
{
	// "l" takes the source out of the hash and "r" changes the name that goes in. The first frame
	// therefore adds "app" and "init" after its block, while main matches no rule and keeps "m.c".
	Rules rules;
	rules.put("r",
	    R"([{"actions":"rl","function":"^_","replacement":"s/^_+//"}])");
	rvl_callstack_t *cs = make_stack(
	    {{"__init", "app", "init.c"}, {"main", "app", "m.c"}}, rules.list);
	evaluate(cs);
	EXPECT_EQ(signature(cs),
	    expected_signature({{"init", "app"}, {"main", "app", "m.c"}}));
	rvl_callstack_destroy(cs);
}

TEST(CallstackEvaluate, WindowsModuleNamesEndAtDll)
{
	// The same object is cut after ".dll" on Windows and left whole on Linux. The cut name has to
	// appear in the module list and in the hash alike.
	for (const char *platform : {"Windows 10", "Linux"}) {
		rvl_callstack_t *cs =
		    make_stack({{"f", "kernel32.dll.mui"}}, nullptr, platform);
		evaluate(cs);
		const char *object = strcmp(platform, "Linux") == 0
		    ? "kernel32.dll.mui"
		    : "kernel32.dll";
		EXPECT_STREQ(
		    rvl_callstack_json(cs, RVL_CALLSTACK_R_MODULES, nullptr),
		    (std::string(R"({"frame":[")") + object + "\"]}").c_str());
		EXPECT_EQ(signature(cs), expected_signature({{"f", object}}));
		rvl_callstack_destroy(cs);
	}
}

TEST(CallstackEvaluate, AttributesFoldOnceAndRulesetsByName)
{
	rvl_object_t obj = {};
	obj.loc.format = RVL_OBJECT_FORMAT_BLOB; // a format without an adapter
	rvl_object_writer_t *w = rvl_object_writer_create(&obj, nullptr);
	ASSERT_NE(w, nullptr);
	ASSERT_TRUE(
	    rvl_object_writer_store_str(w, "version", "1.2", 3, nullptr));

	Rules rules;
	// Neither rule has an expression, so both match f as well as g. The version is folded once all
	// the same, and the attribute that the object lacks adds nothing.
	rules.put("fold", R"([{"actions":"a","attribute":"version"},
	    {"actions":"a","attribute":"missing"}])");
	rvl_callstack_t *cs =
	    make_stack({{"f", "app"}, {"g", "app"}}, rules.list);
	evaluate(cs);
	std::string plain = expected_signature({{"f", "app"}, {"g", "app"}});
	EXPECT_EQ(signature(cs), plain); // without a writer nothing is folded
	rvl_callstack_set_object_writer(cs, w);
	evaluate(cs);
	// The folded value follows all the frames and ends in a tab, giving "1.2\t". The writer was
	// attached after the first evaluation, so the attributes are looked up anew in each run.
	EXPECT_EQ(signature(cs),
	    expected_signature({{"f", "app"}, {"g", "app"}}, "1.2\t"));
	rvl_callstack_destroy(cs);

	// "_mod_rules" asks for a disabled ruleset by name; "_none" for none.
	Rules named;
	rvl_callstack_ruleset_t *off = make_ruleset(
	    "special", R"([{"actions":"i","function":"^f$"}])", 0, false);
	ASSERT_TRUE(rvl_callstack_rules_put(named.list, off, nullptr));
	named.put("always", R"([{"actions":"i","function":"^g$"}])");
	// "special" is added to the enabled ruleset and does not replace it: f and g both go and h
	// remains. "_none" turns off the enabled one too. Without the attribute only "always" applies,
	// and it drops g.
	for (auto [mod, json] : {std::pair{"special", R"({"frame":["h"]})"},
	         std::pair{"_none", R"({"frame":["f","g","h"]})"},
	         std::pair{"", R"({"frame":["f","h"]})"}}) {
		rvl_object_writer_t *w2 =
		    rvl_object_writer_create(&obj, nullptr);
		if (*mod != '\0')
			rvl_object_writer_store_str(
			    w2, "_mod_rules", mod, strlen(mod), nullptr);
		rvl_callstack_t *c2 = make_stack(
		    {{"f", "a"}, {"g", "a"}, {"h", "a"}}, named.list);
		rvl_callstack_set_object_writer(c2, w2);
		EXPECT_EQ(evaluate(c2), json) << mod;
		// The stack was given the writer, so it is destroyed first.
		rvl_callstack_destroy(c2);
		rvl_object_writer_destroy(w2);
	}
	rvl_object_writer_destroy(w);
}

} // namespace
