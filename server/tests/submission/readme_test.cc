// The README's walkthrough, run as written against a freshly started
// server: the commands between its "walkthrough" markers, with the
// listeners' addresses of this run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../ravlend_process.h"

namespace {

// The indented command lines between the markers, without their indent.
std::string
walkthrough(const std::string &readme)
{
	std::ifstream in(readme);
	std::string line, script;
	bool inside = false;
	while (std::getline(in, line)) {
		if (line == "<!-- walkthrough begin -->")
			inside = true;
		else if (line == "<!-- walkthrough end -->")
			break;
		else if (inside)
			script += (line.rfind("    ", 0) == 0 ? line.substr(4) : line) + "\n";
	}
	return script;
}

} // namespace

TEST(ReadmeWalkthrough, FirstCrashEndToEnd)
{
	std::string script = walkthrough(RVL_SOURCE_DIR "/README.md");
	ASSERT_NE(script.find("api/mox"), std::string::npos) << "no walkthrough found";
	scratch_dir dir;
	std::string file = dir.file("walkthrough.sh", script);
	ravlend_process server(default_config(dir));
	uint16_t admin = server.admin_port(), console = server.console_port(),
	    submit = server.submission_port();
	ASSERT_TRUE(admin != 0 && console != 0 && submit != 0) << server.err();
	auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
	std::string out = shell_output("cd '" + dir.path + "' && ADMIN=" + at(admin) +
	    " CONSOLE=" + at(console) + " SUBMIT=" + at(submit) +
	    " bash -e walkthrough.sh 2>&1");
	EXPECT_NE(out.find("\"text\":\"success\""), std::string::npos) << out;
	EXPECT_EQ(out.find("\"code\":1"), std::string::npos) << out;
	EXPECT_EQ(out.find("\"code\":2"), std::string::npos) << out;
	EXPECT_NE(out.find("{\"response\":\"ok\",\"_rxid\":\""), std::string::npos) << out;
	EXPECT_NE(out.find("\"unique\":true"), std::string::npos) << out;
	EXPECT_NE(out.find("build-7"), std::string::npos) << out;
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
}
