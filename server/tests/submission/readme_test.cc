// The README's walkthrough, run as written against a freshly started
// server: the commands between its "walkthrough" markers, with the
// listeners' addresses of this run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../ravlend_process.h"
#include "walkthrough.h"

namespace {

auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };

// The environment the commands run in: the server's addresses, the
// checkout, the build of its programs, and TMPDIR under the test's scratch
// directory (the walkthrough works in a temporary directory of its own).
std::string
walkthrough_env(const scratch_dir &dir, ravlend_process &server,
    const std::string &checkout = RVL_SOURCE_DIR)
{
	uint16_t admin = server.admin_port(), console = server.console_port(),
	         submit = server.submission_port();
	EXPECT_TRUE(admin != 0 && console != 0 && submit != 0) << server.err();
	// Submissions are answered 503 until the loader is done: a loaded
	// machine can leave the first commands ahead of it.
	EXPECT_TRUE(server.wait_for("Loader complete.\n", 60000))
	    << server.err();
	return "cd '" + dir.path + "' && TMPDIR='" + dir.path +
	    "' ADMIN=" + at(admin) + " CONSOLE=" + at(console) +
	    " SUBMIT=" + at(submit) + " RAVLEN='" + checkout +
	    "' RAVLEN_BUILD='" RVL_BINARY_DIR "' SYMDUMP='" SYMDUMP_PATH
	    "' DISK='" + dir.path + "/disk'";
}

// The temporary directory the walkthrough made under dir (TMPDIR).
std::string
walkthrough_dir(const scratch_dir &dir)
{
	for (const auto &e : std::filesystem::directory_iterator(dir.path))
		if (e.is_directory() &&
		    e.path().filename().string().rfind("tmp.", 0) == 0)
			return e.path().string();
	return "";
}

} // namespace

TEST(ReadmeWalkthrough, FirstCrashEndToEnd)
{
	std::string script = walkthrough(RVL_SOURCE_DIR "/README.md");
	ASSERT_NE(script.find("api/mox"), std::string::npos)
	    << "no walkthrough found";
	std::string attribute =
	    walkthrough(RVL_SOURCE_DIR "/README.md", "attribute walkthrough");
	ASSERT_NE(attribute.find("configuration/attribute"), std::string::npos);
	// Before the attribute exists, a query naming it is refused by name,
	// a selection, a group and a fold as a filter (a selection does not
	// answer null, a group not one group of every row, a fold not an
	// empty result).
	const std::string curl = "curl -s \"http://$CONSOLE/api/query?"
	                          "universe=acme&project=web&token=$TOKEN\" -d ";
	const std::vector<std::string> naming = {"{\"select\":[\"color\"]}",
	    "{\"filter\":[{\"color\":[[\"equal\",\"blue\"]]}]}",
	    "{\"group\":[\"color\"]}", "{\"fold\":{\"color\":[[\"head\"]]}}",
	    "{\"group\":[\"hostname\"],\"fold\":{\"timestamp\":[[\"range\"]],"
	    "\"color\":[[\"unique\"]]}}"};
	script = curl_status_recorder() + "statuses_mark walkthrough\n" +
	    script + "echo '== before'\nstatuses_mark before\n";
	for (const std::string &q : naming)
		script += curl + "'" + q + "'\necho\n";
	script += "echo '== attribute'\nstatuses_mark attribute\n" + attribute;
	scratch_dir dir;
	std::string file = dir.file("walkthrough.sh", script);
	ravlend_process server(default_config(dir));
	std::string out = shell_output(
	    walkthrough_env(dir, server) + " bash -e walkthrough.sh 2>&1");
	EXPECT_NE(out.find("\"text\":\"success\""), std::string::npos) << out;
	EXPECT_EQ(out.find("\"code\":1"), std::string::npos) << out;
	EXPECT_EQ(out.find("\"code\":2"), std::string::npos) << out;
	EXPECT_NE(
	    out.find("{\"response\":\"ok\",\"_rxid\":\""), std::string::npos)
	    << out;
	EXPECT_NE(out.find("\"unique\":true"), std::string::npos) << out;
	EXPECT_NE(out.find("build-7"), std::string::npos) << out;
	size_t before = out.find("== before"),
	       after = out.find("== attribute");
	ASSERT_TRUE(before != std::string::npos && after != std::string::npos)
	    << out;
	const std::string refused =
	    "{\"error\":{\"message\":\"column not found: \\\"color\\\"\","
	    "\"code\":0}}\n";
	std::string all_refused;
	for (size_t i = 0; i < naming.size(); i++)
		all_refused += refused;
	EXPECT_EQ(out.substr(before, after - before),
	    "== before\n" + all_refused)
	    << out.substr(before);
	std::string attributed = out.substr(after);
	EXPECT_NE(attributed.find("\"text\":\"success\""), std::string::npos)
	    << attributed;
	// The query's values hold the report's colour.
	size_t query = attributed.rfind("{\"_\" :");
	ASSERT_NE(query, std::string::npos) << attributed;
	EXPECT_NE(attributed.find("\"blue\"", query), std::string::npos)
	    << attributed;
	// Its files are in the temporary directory, none beside the script.
	std::string made = walkthrough_dir(dir);
	EXPECT_TRUE(!made.empty() &&
	    std::filesystem::exists(made + "/mox.json"))
	    << made;
	EXPECT_FALSE(std::filesystem::exists(dir.path + "/mox.json"));
	// The saved reply keeps no password: the superuser's (hex of
	// "change-me-at-once") is echoed as null.
	std::string saved = made.empty() ? "" : read_file(made + "/mox.json");
	EXPECT_EQ(saved.find("6368616e67652d6d652d61742d6f6e6365"),
	    std::string::npos)
	    << saved;
	EXPECT_NE(saved.find("\"password\":null"), std::string::npos) << saved;
	// Every command of the walkthroughs answered as the README shows:
	// the tenant made, the reports taken and found.
	std::map<std::string, std::string> statuses = curl_statuses(dir.path);
	EXPECT_EQ(statuses["walkthrough"], "200 200 200");
	EXPECT_EQ(statuses["attribute"], "200 200 200");
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
}

// The stopping command of "Operating it": the run directory's pid file
// names the server, which stops on the signal and removes the file.
TEST(ReadmeWalkthrough, StoppingThroughThePidFile)
{
	std::string stop = walkthrough(RVL_SOURCE_DIR "/README.md", "stopping");
	ASSERT_NE(stop.find("ravlend.pid"), std::string::npos);
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	ASSERT_TRUE(server.wait_for("Process id " +
	    std::to_string(server.pid()) + " written to " + dir.path +
	    "/run/ravlend.pid.\n"))
	    << server.err();
	// A checkout whose var/run is this server's run directory.
	std::filesystem::create_directories(dir.path + "/checkout/var");
	std::filesystem::create_directory_symlink(
	    dir.path + "/run", dir.path + "/checkout/var/run");
	EXPECT_EQ(read_file(dir.path + "/run/ravlend.pid"),
	    std::to_string(server.pid()) + "\n");
	dir.file("stop.sh", stop);
	std::string out = shell_output(
	    walkthrough_env(dir, server, dir.path + "/checkout") +
	    " bash -e stop.sh 2>&1; echo \"status $?\"");
	EXPECT_NE(out.find("status 0"), std::string::npos) << out;
	EXPECT_TRUE(server.wait_for("Universe flushing has completed"))
	    << server.err();
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(std::filesystem::exists(dir.path + "/run/ravlend.pid"));
}

namespace {

// The walkthrough and then the named sections run against a server
// configured as `make run` configures it (the converters are the build's);
// the commands' output, and in *crasher_sym the symbol file the minidump
// walkthrough wrote for the program scripts/demo-crash built.
std::string
run_after_the_first_crash(
    const std::vector<std::string> &sections, std::string *crasher_sym)
{
	std::string script = walkthrough(RVL_SOURCE_DIR "/README.md");
	for (const std::string &name : sections) {
		std::string part =
		    walkthrough(RVL_SOURCE_DIR "/README.md", name);
		EXPECT_FALSE(part.empty()) << "no " << name << " found";
		script += "echo '== " + name + "'\n" + part;
	}
	scratch_dir dir;
	ravlend_process server(default_config(dir,
	    ", \"symbol_converters\": {\"pdb\": \"" SYMCONVERT_PATH "\"}"));
	dir.file("walkthrough.sh", script);
	std::string out = shell_output(
	    walkthrough_env(dir, server) + " bash -e walkthrough.sh 2>&1");
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	std::string made = walkthrough_dir(dir);
	EXPECT_FALSE(made.empty()) << out;
	*crasher_sym = made.empty() ? "" : read_file(made + "/crasher.sym");
	return out;
}

// The debug identifier on a symbol file's MODULE line.
std::string
module_debug_id(const std::string &sym)
{
	std::istringstream in(sym.substr(0, sym.find('\n')));
	std::string word, os, arch, id;
	in >> word >> os >> arch >> id;
	return word == "MODULE" ? id : "";
}

} // namespace

// The section of the output that the named walkthrough section printed.
std::string
section_output(const std::string &out, const std::string &name)
{
	size_t at = out.find("== " + name + "\n");
	if (at == std::string::npos)
		return "";
	size_t end = out.find("\n== ", at + 1);
	return out.substr(at, end == std::string::npos ? end : end - at);
}

// The minidump commands, after the walkthrough: the symbols of the program
// and of the libraries it ran with uploaded first, the dump's rendering and
// query then name the program's own functions, and its walk ends at the C
// runtime's entry; the text rendering is fetched without the token.
TEST(ReadmeWalkthrough, MinidumpAfterTheFirstCrash)
{
	std::string sym;
	std::string out = run_after_the_first_crash(
	    {"minidump walkthrough", "text rendering walkthrough"}, &sym);
	ASSERT_FALSE(HasFatalFailure());
	std::string dump = section_output(out, "minidump walkthrough");
	// scripts/demo-crash built the program; symdump converted it.
	std::string debug_id = module_debug_id(sym);
	ASSERT_EQ(debug_id.size(), 33u) << sym.substr(0, 200) << out;
	// The synchronous upload answers once the symbols are installed: the
	// dump posted right after it finds them.
	EXPECT_NE(dump.find("\"debug_id\":\"" + debug_id +
	              "\",\"symbols\":true"),
	    std::string::npos)
	    << "symbols not installed: " << dump;
	// Uploaded before any dump, the program's symbols stand for no
	// missing symbol yet: the reply says so.
	EXPECT_NE(dump.find("\"note\":\"no missing symbol of the project "
	                    "matches crasher with identifier " +
	              debug_id + "\""),
	    std::string::npos)
	    << dump;
	// The program's and at least the C library's symbols, then the dump.
	size_t uploads = 0;
	for (size_t at = dump.find("\"response\":\"ok\"");
	     at != std::string::npos;
	     at = dump.find("\"response\":\"ok\"", at + 1))
		uploads++;
	EXPECT_GE(uploads, 3u) << dump;
	EXPECT_NE(dump.find("\"object\":\"2\",\"fingerprint\":\""),
	    std::string::npos)
	    << dump;
	EXPECT_NE(dump.find("\"crash\":{\"crashed\":true,\"reason\":\"SIGSEGV"),
	    std::string::npos)
	    << dump;
	// The rendering's crashed thread, then the query's callstack (the
	// last command's output) name the program's functions.
	size_t rendered = dump.find("\"function\":\"crash_here\"");
	EXPECT_NE(rendered, std::string::npos) << dump;
	EXPECT_NE(dump.find("\"function\":\"middle\""), std::string::npos)
	    << dump;
	// With the C library's symbols the walk ends at _start, and no frame
	// is named after a symbol that merely lies near.
	EXPECT_NE(dump.find("\"function\":\"_start\""), std::string::npos)
	    << dump;
	for (const char *near : {"\"function\":\"_init\"",
	         "\"function\":\"_fini\""})
		EXPECT_EQ(dump.find(near), std::string::npos) << near << dump;
	size_t query = dump.rfind("{\"_\" :");
	std::string queried =
	    query == std::string::npos ? "" : dump.substr(query);
	EXPECT_TRUE(rendered != std::string::npos &&
	    queried.find("crash_here") != std::string::npos &&
	    queried.find("outer") != std::string::npos)
	    << queried;
	// The text form, fetched from the server's host without the token.
	std::string text = section_output(out, "text rendering walkthrough");
	EXPECT_NE(text.find("crash_here"), std::string::npos) << out;
	EXPECT_EQ(text.find("invalid parameter"), std::string::npos) << text;
}

// The system libraries' command after the minidump's: the libraries were
// uploaded before the dump, so api/symfile misses none of them.
TEST(ReadmeWalkthrough, SystemLibrariesAfterTheMinidump)
{
	std::string sym;
	std::string out = run_after_the_first_crash(
	    {"minidump walkthrough", "system libraries walkthrough"}, &sym);
	ASSERT_FALSE(HasFatalFailure());
	std::string missing =
	    section_output(out, "system libraries walkthrough");
	EXPECT_NE(missing.find("\"status\":\"ok\""), std::string::npos)
	    << out;
	EXPECT_EQ(missing.find("libc.so.6"), std::string::npos) << missing;
	EXPECT_EQ(missing.find("crasher"), std::string::npos) << missing;
	EXPECT_EQ(missing.find("{\"error\":"), std::string::npos) << missing;
}

// The PLCrashReporter commands after the minidump's: the report of the same
// program is symbolicated with the symbols uploaded there.
TEST(ReadmeWalkthrough, PlcrashReportAfterTheMinidump)
{
	std::string sym;
	std::string out = run_after_the_first_crash(
	    {"minidump walkthrough", "plcrash walkthrough"}, &sym);
	ASSERT_FALSE(HasFatalFailure());
	size_t reply = out.find("\"object\":\"3\",\"fingerprint\":\"");
	ASSERT_NE(reply, std::string::npos) << out;
	std::string after = out.substr(reply);
	EXPECT_NE(
	    after.find("\"crash\":{\"crashed\":true,\"reason\":\"SIGSEGV\""),
	    std::string::npos)
	    << after;
	// The report describes the program that crashed on this machine: its
	// name, and the system and release that uname names.
	EXPECT_NE(after.find("\"application\":\"crasher\""), std::string::npos)
	    << after;
	std::string system = shell_output("uname -sr");
	while (!system.empty() && system.back() == '\n')
		system.pop_back();
	EXPECT_NE(after.find("\"os_version\":\"" + system + "\""),
	    std::string::npos)
	    << system << "\n"
	    << after;
	EXPECT_EQ(after.find("com.example"), std::string::npos) << after;
	EXPECT_EQ(after.find("MacOS"), std::string::npos) << after;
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
