/*
 * Runs whole command lines through the option parser and compares the short text that parse makes
 * of each result. One table serves these runs, with options that require, allow or refuse an
 * argument and three that change a shared integer. Tests that read that integer reset it first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "getopt/getopt.h"

namespace {

int flag;

// The entry with a null name ends the table. The fifth column is the code that getopt_next returns
// or, for the three flag kinds, the operand applied to flag.
const getopt_option_t kOpts[] = {
    {"name", 'n', GETOPT_OPTION_TYPE_REQUIRED, nullptr, 'n', "a name", "N"},
    {"level", 'l', GETOPT_OPTION_TYPE_OPTIONAL, nullptr, 'l', "", "L"},
    {"verbose", 'v', GETOPT_OPTION_TYPE_NO_ARG, nullptr, 'v', "", ""},
    {"set", 0, GETOPT_OPTION_TYPE_FLAG_SET, &flag, 4, "", ""},
    {"or", 0, GETOPT_OPTION_TYPE_FLAG_OR, &flag, 1, "", ""},
    {"and", 0, GETOPT_OPTION_TYPE_FLAG_AND, &flag, 2, "", ""},
    {nullptr, 0, GETOPT_OPTION_TYPE_NO_ARG, nullptr, 0, nullptr, nullptr},
};

// The results of a whole command line as "code[=arg]" items.
std::vector<std::string>
parse(std::vector<const char *> args)
{
	args.insert(args.begin(), "cmd");
	getopt_context_t ctx;
	EXPECT_EQ(
	    getopt_create_context(&ctx, (int)args.size(), args.data(), kOpts),
	    0);
	std::vector<std::string> out;
	int r;
	while ((r = getopt_next(&ctx)) != -1) {
		// Flag options return 0, which as a character would be an invisible NUL, so it is written
		// as '0'.
		std::string item(1, r == 0 ? '0' : (char)r);
		if (ctx.current_opt_arg != nullptr)
			item += std::string("=") + ctx.current_opt_arg;
		out.push_back(item);
	}
	return out;
}

using V = std::vector<std::string>;

} // namespace

TEST(Getopt, ShortAndLongForms)
{
	// In the results '+' marks a plain argument, '!' a missing or malformed value and '?' an
	// unknown option.
	EXPECT_EQ(parse({"-n", "x", "-v", "file"}), (V{"n=x", "v", "+=file"}));
	EXPECT_EQ(parse({"-n", "-v"}), (V{"!", "v"}));
	EXPECT_EQ(parse({"-l", "-v"}), (V{"l", "v"}));
	EXPECT_EQ(parse({"-nx"}), (V{"!"}));
	EXPECT_EQ(parse({"-q"}), (V{"?"}));
	// Long names ignore case, and the value may be split from its '=' on either side. Without any
	// '=' the next word stays a plain argument.
	EXPECT_EQ(parse({"--NAME=a"}), (V{"n=a"}));
	EXPECT_EQ(parse({"--name=", "b"}), (V{"n=b"}));
	EXPECT_EQ(parse({"--name", "=c"}), (V{"n=c"}));
	EXPECT_EQ(parse({"--name", "=", "d"}), (V{"n=d"}));
	EXPECT_EQ(parse({"--name", "e"}), (V{"!", "+=e"}));
	EXPECT_EQ(parse({"--level", "f"}), (V{"l", "+=f"}));
	EXPECT_EQ(parse({"--"}), (V{"!"}));
	EXPECT_EQ(parse({"--nope"}), (V{"?"}));
}

TEST(Getopt, FlagOptions)
{
	flag = 0;
	EXPECT_EQ(parse({"--set", "--or", "--and"}), (V{"0", "0", "0"}));
	// Applied in command-line order: 4 is set, 4 | 1 gives 5, and 5 & 2 gives 0.
	EXPECT_EQ(flag, (4 | 1) & 2);
	flag = 0;
	parse({"--set", "--or"});
	EXPECT_EQ(flag, 5);

	// '?' already reports an unknown option, so a table that uses it as a code is refused when the
	// context is created.
	const getopt_option_t bad[] = {
	    {"x", 'x', GETOPT_OPTION_TYPE_NO_ARG, nullptr, '?', "", ""},
	    {nullptr, 0, GETOPT_OPTION_TYPE_NO_ARG, nullptr, 0, nullptr,
	        nullptr},
	};
	const char *argv[] = {"cmd"};
	getopt_context_t ctx;
	EXPECT_EQ(getopt_create_context(&ctx, 1, argv, bad), -1);
}
