// The README's walkthrough, run as written against a freshly started
// server: the commands between its "walkthrough" markers, with the
// listeners' addresses of this run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../ravlend_process.h"
#include "real_process.h"
#include "real_process_plcrash.h"
#include "walkthrough.h"

TEST(ReadmeWalkthrough, FirstCrashEndToEnd)
{
	std::string script = walkthrough(RVL_SOURCE_DIR "/README.md");
	ASSERT_NE(script.find("api/mox"), std::string::npos)
	    << "no walkthrough found";
	scratch_dir dir;
	std::string file = dir.file("walkthrough.sh", script);
	ravlend_process server(default_config(dir));
	uint16_t admin = server.admin_port(), console = server.console_port(),
	         submit = server.submission_port();
	ASSERT_TRUE(admin != 0 && console != 0 && submit != 0) << server.err();
	auto at = [](uint16_t port) {
		return "127.0.0.1:" + std::to_string(port);
	};
	std::string out = shell_output("cd '" + dir.path +
	    "' && ADMIN=" + at(admin) + " CONSOLE=" + at(console) +
	    " SUBMIT=" + at(submit) + " bash -e walkthrough.sh 2>&1");
	EXPECT_NE(out.find("\"text\":\"success\""), std::string::npos) << out;
	EXPECT_EQ(out.find("\"code\":1"), std::string::npos) << out;
	EXPECT_EQ(out.find("\"code\":2"), std::string::npos) << out;
	EXPECT_NE(
	    out.find("{\"response\":\"ok\",\"_rxid\":\""), std::string::npos)
	    << out;
	EXPECT_NE(out.find("\"unique\":true"), std::string::npos) << out;
	EXPECT_NE(out.find("build-7"), std::string::npos) << out;
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
}

namespace {

// The walkthrough and then the named sections run against a server
// configured as `make run` configures it (the converters are the build's),
// beside a program built here and the crash.dmp and crash.plcrash of its
// capture; the commands' output.
std::string
run_after_the_first_crash(
    const std::vector<std::string> &sections, real_process::Crash *crash)
{
	std::string script = walkthrough(RVL_SOURCE_DIR "/README.md");
	for (const std::string &name : sections) {
		std::string part =
		    walkthrough(RVL_SOURCE_DIR "/README.md", name);
		EXPECT_FALSE(part.empty()) << "no " << name << " found";
		script += part;
	}
	scratch_dir dir;
	real_process::BuildAndRun(
	    dir.path, "-O0 -fno-omit-frame-pointer", crash);
	if (::testing::Test::HasFatalFailure())
		return "";
	dir.file("crash.dmp", crash->Minidump());
	dir.file("crash.plcrash", real_process::PlcrashReport(*crash));

	ravlend_process server(default_config(dir,
	    ", \"symbol_converters\": {\"pdb\": \"" SYMCONVERT_PATH "\"}"));
	uint16_t admin = server.admin_port(), console = server.console_port(),
	         submit = server.submission_port();
	EXPECT_TRUE(admin != 0 && console != 0 && submit != 0) << server.err();
	auto at = [](uint16_t port) {
		return "127.0.0.1:" + std::to_string(port);
	};
	dir.file("walkthrough.sh", script);
	std::string out = shell_output("cd '" + dir.path +
	    "' && ADMIN=" + at(admin) + " CONSOLE=" + at(console) +
	    " SUBMIT=" + at(submit) + " SYMDUMP='" SYMDUMP_PATH "' DISK='" +
	    dir.path + "/disk'" + " bash -e walkthrough.sh 2>&1");
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	return out;
}

} // namespace

// The minidump commands, after the walkthrough: the program's symbols
// uploaded first, the dump's rendering and query then name the program's
// own functions.
TEST(ReadmeWalkthrough, MinidumpAfterTheFirstCrash)
{
	real_process::Crash crash;
	std::string out =
	    run_after_the_first_crash({"minidump walkthrough"}, &crash);
	ASSERT_FALSE(HasFatalFailure());
	// The synchronous upload answers once the symbols are installed: the
	// dump posted right after it finds them.
	EXPECT_NE(out.find("\"debug_id\":\"" + crash.debug_id +
	              "\",\"symbols\":true"),
	    std::string::npos)
	    << "symbols not installed: " << out;
	EXPECT_NE(
	    out.find("\"object\":\"2\",\"fingerprint\":\""), std::string::npos)
	    << out;
	EXPECT_NE(out.find("\"crash\":{\"crashed\":true,\"reason\":\"SIGSEGV"),
	    std::string::npos)
	    << out;
	// The rendering's crashed thread, then the query's callstack (the
	// last command's output) name the program's functions.
	size_t rendered = out.find("\"function\":\"crash_here\"");
	EXPECT_NE(rendered, std::string::npos) << out;
	EXPECT_NE(out.find("\"function\":\"middle\""), std::string::npos)
	    << out;
	size_t query = out.rfind("{\"_\" :");
	std::string queried =
	    query == std::string::npos ? "" : out.substr(query);
	EXPECT_TRUE(rendered != std::string::npos &&
	    queried.find("crash_here") != std::string::npos &&
	    queried.find("outer") != std::string::npos)
	    << queried;
}

// The system libraries' commands after the minidump's: api/symfile names
// the C library among the missing symbols, and every library the program
// ran with is converted and installed.
TEST(ReadmeWalkthrough, SystemLibrariesAfterTheMinidump)
{
	real_process::Crash crash;
	std::string out = run_after_the_first_crash(
	    {"minidump walkthrough", "system libraries walkthrough"}, &crash);
	ASSERT_FALSE(HasFatalFailure());
	// api/symfile answers right after the minidump walkthrough's query.
	size_t query = out.rfind("{\"_\" :");
	ASSERT_NE(query, std::string::npos) << out;
	EXPECT_NE(out.find("\"libc.so.6\"", query), std::string::npos) << out;
	size_t uploads = 0;
	for (size_t at = out.find("\"response\":\"ok\"");
	     at != std::string::npos;
	     at = out.find("\"response\":\"ok\"", at + 1))
		uploads++;
	// The program's symbols and its dump, then at least the C library.
	EXPECT_GE(uploads, 3u) << out;
	EXPECT_EQ(out.find("{\"error\":", query), std::string::npos) << out;
}

// The PLCrashReporter commands after the minidump's: the report of the same
// program is symbolicated with the symbols uploaded there.
TEST(ReadmeWalkthrough, PlcrashReportAfterTheMinidump)
{
	real_process::Crash crash;
	std::string out = run_after_the_first_crash(
	    {"minidump walkthrough", "plcrash walkthrough"}, &crash);
	ASSERT_FALSE(HasFatalFailure());
	size_t reply = out.find("\"object\":\"3\",\"fingerprint\":\"");
	ASSERT_NE(reply, std::string::npos) << out;
	std::string after = out.substr(reply);
	EXPECT_NE(
	    after.find("\"crash\":{\"crashed\":true,\"reason\":\"SIGSEGV\""),
	    std::string::npos)
	    << after;
	size_t rendered = after.find("\"function\":\"crash_here\"");
	size_t middle = after.find("\"function\":\"middle\"");
	EXPECT_TRUE(rendered != std::string::npos &&
	    middle != std::string::npos && rendered < middle)
	    << after;
	size_t query = after.rfind("{\"_\" :");
	std::string queried =
	    query == std::string::npos ? "" : after.substr(query);
	EXPECT_NE(queried.find("crash_here"), std::string::npos) << after;
	EXPECT_NE(queried.find("outer"), std::string::npos) << after;
}
