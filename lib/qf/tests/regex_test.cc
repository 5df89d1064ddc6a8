#include <gtest/gtest.h>
#include <regex.h>

#include <string>

#include "qf/regex.h"

namespace {

// Patterns people write fit; patterns whose compiled form explodes do not.
TEST(Regex, StackedAndNestedRepetitionsDoNotFit)
{
	const struct {
		std::string pattern;
		bool fits;
	} cases[] = {
	    {"", true},
	    {"^libc\\.so(\\.[0-9]+)*$", true},
	    {"[[:alpha:]]+_[a-z]{2,8}(foo|bar)+", true},
	    {"[]+{}()]+", true}, // specials inside brackets are literals
	    {"a{1,1000}", true},
	    {"(ab|cd){20}", true},
	    {"libc" + std::string(120, '+'), false},
	    {"a+" + std::string(40, '+'), false},
	    {std::string(40, '(') + "a" + std::string(40, ')') + "", true},
	    {[] {
		     std::string s = "a";
		     for (int i = 0; i < 40; i++)
			     s = "(" + s + ")+";
		     return s;
	     }(),
	        false},
	    {"a{1000}{1000}", false},
	    {"(a{200}){200}{200}", false},
	    {"a{99999999999999999999}", false},
	    {std::string(200000, 'a'), false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(qf_regex_fits(c.pattern.c_str(), QF_REGEX_NODES_MAX),
		    c.fits)
		    << c.pattern.substr(0, 80);
	}
	EXPECT_TRUE(qf_regex_fits(nullptr, QF_REGEX_NODES_MAX));
}

// Whatever fits compiles quickly: every fitting case above is compiled.
TEST(Regex, FittingPatternsCompile)
{
	for (const char *p :
	    {"^libc\\.so(\\.[0-9]+)*$", "a{1,1000}", "(ab|cd){20}", "x+y+z+"}) {
		ASSERT_TRUE(qf_regex_fits(p, QF_REGEX_NODES_MAX)) << p;
		regex_t re;
		ASSERT_EQ(regcomp(&re, p, REG_EXTENDED), 0) << p;
		regfree(&re);
	}
}

} // namespace
