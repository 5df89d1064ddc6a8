#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "qf/regex.h"

namespace {

std::string
nested(const char *open, const char *close, int depth)
{
	std::string s = "a";
	for (int i = 0; i < depth; i++)
		s = open + s + close;
	return s;
}

// Patterns whose compiled form explodes under a backtracking or copying
// compiler are compiled (or refused with a reason) and matched against a
// long text at once.
TEST(Regex, PathologicalPatternsStayLinear)
{
	const struct {
		std::string pattern;
		bool compiles;
	} cases[] = {
	    {"a*" + std::string(15, '+'), true},
	    {"a*" + std::string(5000, '+'), true},
	    {"libc" + std::string(120, '+'), true},
	    {nested("(", ")+", 40), true},
	    {nested("(", ")*", 200), true},
	    {"(a|a)*b", true},
	    {"(a|aa)*c", true},
	    {"(a*)*b", true},
	    {"(.*)*x(.*)*y(.*)*z", true},
	    {"a{1000}", true},
	    {"a{1001}", false},
	    {"a{1000}{1000}", false},
	    {"(a{200}){200}{200}", false},
	    {"a{99999999999999999999}", false},
	    {nested("(", ")", 1000), true},
	    {nested("(", ")", 1001), false},
	    {std::string(100000, '(') + "a" + std::string(100000, ')'),
	        false},
	    {std::string(100000, '('), false},
	    {"(((a{100}){100}){100})", false},
	    {"[a-z]{1000}[0-9]{1000}[a-z]{1000}", true},
	    {"(\\w{1000}){1000}", false},
	    {[] {
		     std::string s;
		     for (int i = 0; i < 400; i++)
			     s += "[a-z]{1000}";
		     return s;
	     }(),
	        false}, // too many copies
	    {"[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}[a-z]{1000}", true},
	    {"[[:alpha:]]{1000}(ab|cd){1000}[^x]{1000}y{1000}z{1000}q{1}", false},
	};
	const std::string text = std::string(100000, 'a') + "!";
	// Time is this thread's processor time, so other processes on the host
	// do not count; the bound is relative to a plainly linear match of the
	// same text on the same machine, and never below 2 seconds.
	auto cpu_now = [] {
		timespec ts;
		clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
		return std::chrono::seconds(ts.tv_sec) +
		    std::chrono::nanoseconds(ts.tv_nsec);
	};
	std::chrono::nanoseconds linear = std::chrono::hours(1);
	for (int i = 0; i < 3; i++) {
		auto start = cpu_now();
		qf_regex *re = qf_regex_compile("a*!", 0, nullptr, 0);
		ASSERT_NE(re, nullptr);
		qf_regex_matches(re, text.c_str());
		qf_regex_free(re);
		linear = std::min<std::chrono::nanoseconds>(linear, cpu_now() - start);
	}
	const std::chrono::nanoseconds bound =
	    std::max<std::chrono::nanoseconds>(std::chrono::seconds(2), linear * 400);
	for (const auto &c : cases) {
		auto start = cpu_now();
		char reason[QF_REGEX_REASON_MAX] = "";
		qf_regex *re = qf_regex_compile(
		    c.pattern.c_str(), 0, reason, sizeof(reason));
		EXPECT_EQ(re != nullptr, c.compiles)
		    << c.pattern.substr(0, 80) << ": " << reason;
		if (re == nullptr)
			EXPECT_STRNE(reason, "") << c.pattern.substr(0, 80);
		qf_regex_matches(re, text.c_str());
		qf_regex_free(re);
		auto took = cpu_now() - start;
		EXPECT_LT(took, bound) << c.pattern.substr(0, 80);
		if (getenv("QF_REGEX_TIMES") != nullptr)
			fprintf(stderr, "%s: %lld ms\n", c.pattern.substr(0, 40).c_str(),
			    (long long)std::chrono::duration_cast<
			        std::chrono::milliseconds>(took)
			        .count());
	}
}

// The reason names what is wrong and the part of the pattern concerned.
TEST(Regex, RefusalsSayWhy)
{
	const struct {
		const char *pattern;
		const char *reason;
	} cases[] = {
	    {"(abc", "missing ( or ): (abc"},
	    {"[abc", "missing ]: [abc"},
	    {"a{2000}", "repetition count too large (at most 1000): {2000}"},
	    {"abc\\", "trailing \\"},
	    {"[z-a]", "invalid character class range: z-a"},
	    {"(a)\\1", "invalid escape sequence: \\1"},
	    {"*a", "repetition operator without operand: *"},
	};
	for (const auto &c : cases) {
		char reason[QF_REGEX_REASON_MAX];
		EXPECT_EQ(qf_regex_compile(c.pattern, 0, reason, sizeof(reason)),
		    nullptr);
		EXPECT_STREQ(reason, c.reason) << c.pattern;
	}
	char small[8];
	EXPECT_EQ(qf_regex_compile("(abc", 0, small, sizeof(small)), nullptr);
	EXPECT_STREQ(small, "missing");
	EXPECT_EQ(qf_regex_compile(nullptr, 0, nullptr, 0), nullptr);
}

// POSIX extended semantics as regexec has them: leftmost-longest, '^' and
// '$' anchor the whole text, '.' takes a newline, classes, case flag.
TEST(Regex, PosixSemantics)
{
	const struct {
		const char *pattern;
		unsigned flags;
		const char *text;
		bool match;
		size_t begin, end;
	} cases[] = {
	    {"a|ab", 0, "xabc", true, 1, 3},         // longest, not first
	    {"(a|ab)(c|bcd)", 0, "abcd", true, 0, 4}, // longest overall
	    {"^b", 0, "a\nb", false, 0, 0},
	    {"a$", 0, "a\nb", false, 0, 0},
	    {"a.b", 0, "a\nb", true, 0, 3},
	    {"[[:digit:]]+", 0, "ab123c", true, 2, 5},
	    {"[[:upper:]]", 0, "abc", false, 0, 0},
	    {"LIBC", QF_REGEX_ICASE, "xlibc.so", true, 1, 5},
	    {"LIBC", 0, "xlibc.so", false, 0, 0},
	    {"a{2,3}", 0, "aaaa", true, 0, 3},
	    {"\\w+\\s", 0, "foo bar", true, 0, 4},
	    {"", 0, "", true, 0, 0},
	};
	for (const auto &c : cases) {
		char reason[QF_REGEX_REASON_MAX] = "";
		qf_regex *re =
		    qf_regex_compile(c.pattern, c.flags, reason, sizeof(reason));
		ASSERT_NE(re, nullptr) << c.pattern << ": " << reason;
		qf_regex_span span = {};
		EXPECT_EQ(
		    qf_regex_search(re, c.text, strlen(c.text), 0, &span, 1),
		    c.match)
		    << c.pattern;
		EXPECT_EQ(qf_regex_matches(re, c.text), c.match) << c.pattern;
		if (c.match) {
			EXPECT_EQ(span.begin, c.begin) << c.pattern;
			EXPECT_EQ(span.end, c.end) << c.pattern;
		}
		qf_regex_free(re);
	}
}

// Searching from a later byte: '^' matches only at the text's start;
// groups that took no part say so; bytes past `length` are not read.
TEST(Regex, SearchFromAndGroups)
{
	qf_regex *re = qf_regex_compile("^x|(y)(z)?", 0, nullptr, 0);
	ASSERT_NE(re, nullptr);
	EXPECT_EQ(qf_regex_groups(re), 2u);
	qf_regex_span s[3];
	ASSERT_TRUE(qf_regex_search(re, "xaxy", 4, 0, s, 3));
	EXPECT_EQ(s[0].begin, 0u);
	EXPECT_EQ(s[1].begin, SIZE_MAX);
	ASSERT_TRUE(qf_regex_search(re, "xaxy", 4, 1, s, 3));
	EXPECT_EQ(s[0].begin, 3u);
	EXPECT_EQ(s[1].begin, 3u);
	EXPECT_EQ(s[1].end, 4u);
	EXPECT_EQ(s[2].begin, SIZE_MAX);
	EXPECT_FALSE(qf_regex_search(re, "xaxy", 3, 1, s, 3));
	EXPECT_FALSE(qf_regex_search(re, "xaxy", 4, 5, s, 3));
	qf_regex_free(re);
	qf_regex_free(nullptr);
}

} // namespace
