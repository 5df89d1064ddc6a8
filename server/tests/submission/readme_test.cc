// The README's walkthrough, run as written against a freshly started
// server: the commands between its "walkthrough" markers, with the
// listeners' addresses of this run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../ravlend_process.h"
#include "minidump_builder.h"

namespace {

// The indented command lines between the markers, without their indent.
std::string
walkthrough(const std::string &readme, const std::string &name = "walkthrough")
{
	std::ifstream in(readme);
	std::string line, script;
	bool inside = false;
	while (std::getline(in, line)) {
		if (line == "<!-- " + name + " begin -->")
			inside = true;
		else if (line == "<!-- " + name + " end -->")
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

// The minidump commands, after the walkthrough, with a crash.dmp of a Linux
// program that faulted in its main module.
TEST(ReadmeWalkthrough, MinidumpAfterTheFirstCrash)
{
	std::string script = walkthrough(RVL_SOURCE_DIR "/README.md") +
	    walkthrough(RVL_SOURCE_DIR "/README.md", "minidump walkthrough");
	ASSERT_NE(script.find("format=minidump"), std::string::npos) << "no minidump commands";
	scratch_dir dir;
	synth::Stack stack(synth::kLittle, 0x7ffd0000);
	stack.Word(64, 0).Word(64, 0x401234).Fill(64);
	synth::AMD64Ctx ctx;
	ctx.rip = 0x401100;
	ctx.rsp() = 0x7ffd0000;
	synth::Dump dump;
	dump.SystemInfo(9, 0x8201)
	    .Module({.base = 0x400000, .size = 0x10000, .name = "/usr/bin/demo",
		.cv = synth::ElfCV{{0xde, 0xad, 0xbe, 0xef}}})
	    .Thread(77, ctx, &stack)
	    .Exception(77, 11, 0, 0x401100)
	    .HeaderTimeDateStamp(1700000000);
	dir.file("crash.dmp", dump.Bytes());

	ravlend_process server(default_config(dir));
	uint16_t admin = server.admin_port(), console = server.console_port(),
	    submit = server.submission_port();
	ASSERT_TRUE(admin != 0 && console != 0 && submit != 0) << server.err();
	auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
	std::string file = dir.file("walkthrough.sh", script);
	std::string out = shell_output("cd '" + dir.path + "' && ADMIN=" + at(admin) +
	    " CONSOLE=" + at(console) + " SUBMIT=" + at(submit) +
	    " bash -e walkthrough.sh 2>&1");
	EXPECT_NE(out.find("\"object\":\"2\",\"fingerprint\":\""), std::string::npos) << out;
	EXPECT_NE(out.find("\"crash\":{\"crashed\":true,\"reason\":\"SIGSEGV"),
	    std::string::npos) << out;
	EXPECT_NE(out.find("\"module\":\"demo\",\"offset\":\"0x1100\""), std::string::npos)
	    << out;
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
}
