// The "callstack" configuration block on the real program: global rulesets
// load from their rule files, and any failure stops start-up.

#include <gtest/gtest.h>

#include "../ravlend_process.h"

namespace {

const char kStarted[] = "Initializing configuration sub-system.";

// Builds a whole configuration with every path inside the test's scratch directory. The callstack
// argument is pasted in as raw JSON, so it must be a valid value; an empty one leaves the member
// out altogether.
std::string
config(const scratch_dir &dir, const std::string &callstack)
{
	return "{" + storage_member(dir.path) + submission_member() +
	    ", \"configuration\": \"" + dir.path + "/configuration.db\"" +
	    ", \"varprefix\": \"" + dir.path + "/run\"" +
	    (callstack.empty() ? "" : ", \"callstack\": " + callstack) + "}";
}

TEST(CallstackConfiguration, RulesetsLoadOrStopStartUp)
{
	scratch_dir dir;
	std::string rules = dir.file("rules.json",
	    R"([{"actions":"r","function":".","replacement":"s/^_+//"}])");
	// The 5 in the language list is deliberate: a non-string element is only logged, and start-up
	// still succeeds with the ruleset loaded.
	std::string conf = dir.file("good.json",
	    config(dir,
	        R"({"cpp": {"languages": ["c", 5], "path": ")" + rules +
	            R"("}})"));
	ravlend_result r = run_ravlend({"-f", "-c", conf}, kStarted);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("Languages array element is not a string."),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find(" cpp " + rules), std::string::npos) << r.err;

	// Two rule files that fail at different stages: the first is not complete JSON, while the
	// second parses but holds a rule that is refused.
	std::string bad_json = dir.file("bad.json", "[{");
	std::string refused =
	    dir.file("refused.json", R"([{"actions":"i","name":"x"}])");
	// Each message names the ruleset and the cause, so a case cannot pass by failing for another
	// reason. The _none case is a duplicate although the block lists it once, since that name is
	// already taken before the configured rulesets are added.
	struct {
		std::string block, message;
	} cases[] = {
	    {R"({"cpp": {"languages": ["c"]}})",
	        "failed to process cpp ruleset: missing path field"},
	    {R"({"cpp": {"path": ")" + dir.path + R"(/absent.json"}})",
	        "failed to process cpp ruleset: failed to open file"},
	    {R"({"cpp": {"path": ")" + bad_json + R"("}})",
	        "failed to process cpp ruleset: invalid json"},
	    {R"({"cpp": {"path": ")" + refused + R"("}})",
	        "failed to process cpp ruleset: unknown rule parameter"},
	    {R"({"_none": {"path": ")" + rules + R"("}})",
	        "failed to process _none ruleset: duplicate entry found"},
	    // Of the wrong type: named by the configuration check.
	    {R"({"cpp": 5})", "\"callstack\" \"cpp\" must be an object."},
	    {R"({"cpp": {"path": 5}})",
	        "\"callstack\" \"cpp\" \"path\" must be a string."},
	    {R"({"cpp": {"path": ")" + rules + R"(", "languages": "c"}})",
	        "\"callstack\" \"cpp\" \"languages\" must be a list."},
	};
	for (const auto &c : cases) {
		// The same file is rewritten for each case, which works because each run's result is
		// collected before the next case begins.
		conf = dir.file("bad-conf.json", config(dir, c.block));
		r = run_ravlend({"-f", "-c", conf}, kStarted);
		EXPECT_EQ(r.status, 1) << c.block << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos)
		    << c.block << r.err;
	}
}

TEST(CallstackConfiguration, WithoutABlockOnlyTheEmptyRulesetExists)
{
	scratch_dir dir;
	// The empty string drops the block, which is not an error: start-up succeeds and logs that
	// defaults are used.
	std::string conf = dir.file("plain.json", config(dir, ""));
	ravlend_result r = run_ravlend({"-f", "-c", conf}, kStarted);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("Missing callstack configuration: using defaults"),
	    std::string::npos)
	    << r.err;
}

} // namespace
