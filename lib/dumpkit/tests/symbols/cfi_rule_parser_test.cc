// The CFI rule-set parser that lookups use to build CFIFrameInfo records.
#include <gtest/gtest.h>

#include <string>

#include "processor/symbols/cfi_frame_info.h"
#include "symbols/symbols_test_util.h"

namespace dumpkit {
namespace {

TEST(CFIRuleParser, ParsesAndRefusesRuleSets)
{
	struct Case {
		const char *text;
		bool ok;
		const char *rules; // what the record holds afterwards
	} cases[] = {
	    {".cfa: $esp 4 + .ra: .cfa 4 - ^ $ebp: .cfa 8 - ^", true,
	        ".cfa: $esp 4 + .ra: .cfa 4 - ^ $ebp: .cfa 8 - ^"},
	    {".cfa:\t$esp\r\n4   +\t.ra: x", true, ".cfa: $esp 4 + .ra: x"},
	    {".cfa: $esp 4 + .ra:", false, ".cfa: $esp 4 + .ra: "},
	    {"$esp 4 + .cfa: $esp", false, ".cfa:  .ra: "},
	    {".cfa: 1 : 2", false,
	        ".cfa:  .ra: "}, // fails before reporting .cfa
	    {"", false, ".cfa:  .ra: "},
	    {"   \t ", false, ".cfa:  .ra: "},
	    {".cfa: 1 .cfa: 2 .ra: 3", true, ".cfa: 2 .ra: 3"},
	    // Separators other than one space, then single spaces again, in
	    // one expression and across rules.
	    {".cfa: a  b c .ra: d e $ebx: f\tg h\n", true,
	        ".cfa: a b c .ra: d e $ebx: f g h"},
	    {"$ebx:   x .cfa:\t\ty   z .ra: w", true, ".cfa: y z .ra: w $ebx: x"},
	};
	for (const auto &c : cases) {
		CFIFrameInfo info;
		CFIFrameInfoParseHandler handler(&info);
		CFIRuleParser parser(&handler);
		EXPECT_EQ(parser.Parse(c.text), c.ok) << c.text;
		EXPECT_EQ(dumpkit_test::RulesText(&info), c.rules) << c.text;
	}
}

// A NUL ends the text, as it would a C string; the text need not end with
// one.
TEST(CFIRuleParser, TextEndsAtANul)
{
	const char text[] = ".cfa: 1 .ra: 2\0 $ebx: 3";
	CFIFrameInfo info;
	CFIFrameInfoParseHandler handler(&info);
	CFIRuleParser parser(&handler);
	EXPECT_TRUE(parser.Parse(std::string_view(text, sizeof text - 1)));
	EXPECT_EQ(dumpkit_test::RulesText(&info), ".cfa: 1 .ra: 2");
	// The end of the view, not a NUL further on, ends it too.
	const char longer[] = ".cfa: 1 .ra: 2 $ebx: 3";
	CFIFrameInfo cut;
	CFIFrameInfoParseHandler cut_handler(&cut);
	CFIRuleParser cut_parser(&cut_handler);
	EXPECT_TRUE(cut_parser.Parse(std::string_view(longer, 14)));
	EXPECT_EQ(dumpkit_test::RulesText(&cut), ".cfa: 1 .ra: 2");
}

TEST(CFIRuleParser, LaterRulesReplaceEarlierOnes)
{
	CFIFrameInfo info;
	CFIFrameInfoParseHandler handler(&info);
	CFIRuleParser parser(&handler);
	ASSERT_TRUE(parser.Parse("$ebp: .cfa 8 - ^"));
	ASSERT_TRUE(parser.Parse("$ebp: .cfa 12 - ^"));
	EXPECT_EQ(info.register_rules().at("$ebp"), ".cfa 12 - ^");
	EXPECT_EQ(info.register_rules().size(), 1u);
}

} // namespace
} // namespace dumpkit
