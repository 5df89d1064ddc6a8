// A deleted project's or universe's stored data as whoever takes its name
// next would reach for it: a member re-creating another owner's deleted
// project, another tenant given a deleted universe's name. They find
// nothing of the old store through any route; the store is kept on disk,
// set aside under "_deleted" at the disk's root.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../ravlend_process.h"
#include "../submission/resource_env.h"
#include "daemon_http.h"
#include "hex.h"

namespace deleted_store_test {
namespace {

using namespace access_test;

const char kPassword[] = "Deleted-Passw0rd";
const std::string kId = "0123456789ABCDEF0123456789ABCDEF0";

std::string
user_object(const std::string &name, const std::string &universe,
    const char *role, bool superuser = false)
{
	return user_action(name, universe, role, kPassword, superuser);
}

// A crash in libfoo.so's crash_here, which only its symbols name.
const std::string kCrash =
    "{\"uuid\":\"123e4567-e89b-12d3-a456-426614174002\","
    "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"1\","
    "\"mainThread\":\"1\",\"symbolication\":\"minidump\","
    "\"modules\":[{\"start\":\"400000\",\"size\":65536,"
    "\"debug_file\":\"libfoo.so\",\"debug_identifier\":\"" +
    kId +
    "\"}],\"threads\":{\"1\":{\"fault\":true,\"stack\":["
    "{\"address\":\"401004\"}]}}}";

const std::string kSymbols = "MODULE Linux x86_64 " + kId +
    " libfoo.so\nFILE 0 a.c\nFUNC 1000 10 0 crash_here\n1000 10 7 0\n";

// The fault shim, preloaded into the servers started while it is set up
// (until started()), and armed through the file "fault" of `control`.
struct fault_shim {
	scratch_dir control;

	fault_shim()
	{
		setenv("LD_PRELOAD",
		    resource_test::fault_shim_preload().c_str(), 1);
		setenv(
		    "RVL_FAULT_CONTROL", (control.path + "/fault").c_str(), 1);
	}

	void
	started()
	{
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
	}
};

// The configuration of a deleted_server: one disk, "disk", or two ("disk"
// and "disk2").
std::string
deleted_config(const scratch_dir &dir, int disks)
{
	const std::string conf = default_config(
	    dir, ", \"symbol_converters\": {\"pdb\": \"" SYMCONVERT_PATH "\"}");
	if (disks == 1)
		return conf;
	std::stringstream text;
	text << std::ifstream(conf).rdbuf();
	std::string c = text.str();
	const std::string one = storage_member(dir.path);
	const size_t at = c.find(one);
	EXPECT_NE(at, std::string::npos) << c;
	if (at == std::string::npos)
		return conf;
	c.replace(at, one.size(),
	    "\"storage\": {\"disks\": [{\"name\": \"disk\", \"path\": \"" +
	        dir.path +
	        "/disk\", \"concurrency\": 1, \"reserve\": 1048576}, "
	        "{\"name\": \"disk2\", \"path\": \"" +
	        dir.path +
	        "/disk2\", \"concurrency\": 1, \"reserve\": 1048576}]}");
	mkdir((dir.path + "/disk").c_str(), 0700);
	mkdir((dir.path + "/disk2").c_str(), 0700);
	std::ofstream(conf, std::ios::trunc) << c;
	return conf;
}

struct deleted_server {
	scratch_dir dir;
	std::string conf;
	ravlend_process server{conf};

	explicit deleted_server(int disks = 1)
	    : conf(deleted_config(dir, disks))
	{}

	uint16_t web = 0, admin = 0, submit = 0;
	std::string root; // the superuser's session header

	void
	start()
	{
		web = server.console_port(120000);
		admin = server.admin_port(120000);
		submit = server.submission_port(120000);
		ASSERT_NE(web, 0) << server.err();
		ASSERT_NE(admin, 0) << server.err();
		ASSERT_NE(submit, 0) << server.err();
		ASSERT_EQ(is_configured(web), "0");
		http_response r = mox(admin,
		    "[" +
		        std::string(
		            R"({"action":"create","type":"configuration/universe","object":{"name":"alpha"}},)"
		            R"({"action":"create","type":"configuration/universe","object":{"name":"beta"}},)") +
		        user_object("root", "1", "admin", true) + "," +
		        user_object("mia", "1", "member") + "," +
		        user_object("bo", "2", "admin") + "]",
		    "", "");
		for (const auto &[code, text] : mox_outcomes(r))
			ASSERT_EQ(code, 0) << text << " " << r.body;
		root = session("alpha", "root");
		ASSERT_FALSE(root.empty());
	}

	std::string
	session(const std::string &universe, const std::string &user)
	{
		std::string s = login(web, universe, user, kPassword);
		return s.empty() ? "" : "X-Ravlen-Token: " + s + "\r\n";
	}

	// The actions' reply as `who`, every action expected to succeed.
	http_response
	act(const std::string &who, const std::string &actions)
	{
		http_response r = mox(web, "[" + actions + "]", who);
		auto outcomes = mox_outcomes(r);
		EXPECT_FALSE(outcomes.empty()) << r.body;
		for (const auto &[code, text] : outcomes)
			EXPECT_EQ(code, 0) << text << ": " << actions;
		return r;
	}

	// A new project's id.
	std::string
	project(const std::string &who, const std::string &universe,
	    const std::string &name, const std::string &owner)
	{
		http_response r = act(who,
		    R"({"action":"create","type":"configuration/project","object":{"name":")" +
		        name + R"(","universe":)" + universe + R"(,"owner":)" +
		        owner + "}}");
		return mox_result(r, 0, "pid");
	}

	// An API token of the project that posts symbols and crashes.
	std::string
	token(const std::string &who, const std::string &project,
	    const std::string &owner)
	{
		http_response r = act(who,
		    R"({"action":"create","type":"configuration/api_token","object":{"id":"00","project":)" +
		        project + R"(,"owner":)" + owner +
		        R"(,"capabilities":"symbol:post error:post sync:post"}})");
		return mox_result(r, 0, "id");
	}

	// The object and fingerprint of the crash, posted and stored at once.
	std::pair<std::string, std::string>
	crash(const std::string &token)
	{
		http_response r = request(submit, "POST",
		    "/post?format=json&sync=1&token=" + token, kCrash, "", "");
		EXPECT_EQ(r.status, 200) << r.body;
		if (r.status != 200)
			return {};
		json_doc reply(r.body);
		return {unquote(reply.at("object")),
		    unquote(reply.at("fingerprint"))};
	}

	std::string
	uid(const std::string &who)
	{
		http_response got =
		    request(web, "GET", "/api/session", "", who);
		std::smatch m;
		return std::regex_search(
		           got.body, m, std::regex("\"uid\": ?([0-9]+)"))
		    ? m[1].str()
		    : got.body;
	}
};

// The session token a header of deleted_server::session carries.
std::string
token_of(const std::string &header)
{
	const size_t n = strlen("X-Ravlen-Token: ");
	return header.substr(n, header.size() - n - 2);
}

// A post's head and the first `half` bytes of its body: true once the
// credential check is made and the object opened in the project of
// universe "alpha" (its staged file shows it).
bool
post_half(const deleted_server &s, http_client *post, const std::string &target,
    const std::string &headers, const std::string &body, size_t half,
    const std::string &project)
{
	if (!post->send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
	        headers + "Content-Length: " + std::to_string(body.size()) +
	        "\r\n\r\n" + body.substr(0, half)))
		return false;
	const std::string staged = "find '" + s.dir.path + "/disk/alpha/" +
	    project + "' -name 'stage.*'";
	for (int i = 0; i < 6000; i++) {
		if (!shell_output(staged).empty())
			return true;
		usleep(10000);
	}
	return false;
}

// A universe made by the superuser with an administrator signed in: the
// universe's id, her session and her user id (empty where a step failed).
struct tenant {
	std::string universe, session, user;
};

tenant
new_tenant(deleted_server &s, const std::string &name, const std::string &admin)
{
	tenant t;
	http_response r = s.act(s.root,
	    R"({"action":"create","type":"configuration/universe","object":{"name":")" +
	        name + "\"}}");
	t.universe = mox_result(r, 0, "id");
	EXPECT_FALSE(t.universe.empty()) << r.body;
	if (t.universe.empty())
		return t;
	s.act(s.root, user_object(admin, t.universe, "admin"));
	t.session = s.session(name, admin);
	EXPECT_FALSE(t.session.empty()) << name << " " << admin;
	if (!t.session.empty())
		t.user = s.uid(t.session);
	return t;
}

// A grace period made to pass (api/control "graceperiod", as the
// superuser): what was let go before it is reclaimed when it answers.
std::string
grace_period(const deleted_server &s)
{
	return request(s.web, "POST", "/api/control",
	    "{\"token\":\"" + token_of(s.root) +
	        "\",\"action\":\"graceperiod\"}")
	    .body;
}

// What the old owner leaves behind: a crash posted before its symbols and
// after them (two fingerprints), the symbols and their archive.
struct left_behind {
	std::string object, unsymbolicated, symbolicated;
};

left_behind
fill(deleted_server &s, const std::string &who, const std::string &project,
    const std::string &owner)
{
	left_behind out;
	std::string t = s.token(who, project, owner);
	EXPECT_EQ(t.size(), 64u) << t;
	auto first = s.crash(t);
	out.object = first.first;
	out.unsymbolicated = first.second;
	http_response up = request(s.submit, "POST",
	    "/api/post?format=symbols&sync=1&token=" + t, kSymbols, "", "");
	EXPECT_EQ(up.status, 200) << up.body;
	out.symbolicated = s.crash(t).second;
	EXPECT_EQ(out.unsymbolicated.size(), 64u);
	EXPECT_EQ(out.symbolicated.size(), 64u);
	EXPECT_NE(out.unsymbolicated, out.symbolicated);
	return out;
}

// Everything the new owner `who` of universe/project sees of it, through
// every route, finds nothing of `old`; a crash she posts is not
// symbolicated by the old symbols.
void
probe(deleted_server &s, const std::string &what, const std::string &who,
    const std::string &universe, const std::string &name,
    const std::string &project, const std::string &owner,
    const left_behind &old)
{
	SCOPED_TRACE(what);
	const std::string at = "universe=" + universe + "&project=" + name;
	for (const char *action : {"summary", "archives", "symbols"}) {
		http_response r = request(s.web, "POST", "/api/symfile?" + at,
		    std::string("{\"action\":\"") + action + "\",\"form\":{}}",
		    who);
		EXPECT_EQ(r.status, 200) << action << ": " << r.body;
		EXPECT_EQ(r.body.find("libfoo"), std::string::npos)
		    << action << ": " << r.body;
		EXPECT_EQ(r.body.find("archive_id"), std::string::npos)
		    << action << ": " << r.body;
	}
	http_response rows = request(s.web, "POST", "/api/query?" + at,
	    "{\"select\":[\"fingerprint\"]}", who);
	EXPECT_EQ(rows.status, 200) << rows.body;
	for (const std::string &fp : {old.unsymbolicated, old.symbolicated})
		EXPECT_EQ(rows.body.find(fp), std::string::npos) << rows.body;
	http_response got = request(
	    s.web, "GET", "/api/get?" + at + "&object=" + old.object, "", who);
	EXPECT_EQ(got.status, 404) << got.body;
	std::string t = s.token(who, project, owner);
	ASSERT_EQ(t.size(), 64u) << t;
	auto fresh = s.crash(t);
	EXPECT_EQ(fresh.second, old.unsymbolicated) << old.symbolicated;
	// Her crash is the only row.
	rows = request(s.web, "POST", "/api/query?" + at,
	    "{\"select\":[\"fingerprint\"]}", who);
	EXPECT_NE(rows.body.find("\"" + old.unsymbolicated + "\",1]"),
	    std::string::npos)
	    << rows.body;
}

// The folders set aside under `_deleted/<sub>` whose names begin with
// `name.`, one a line.
std::string
set_aside(deleted_server &s, const std::string &sub, const std::string &name)
{
	return shell_output("cd '" + s.dir.path + "/disk/_deleted/" + sub +
	    "' 2>/dev/null && ls -d '" + name + "'.*");
}

std::string
count(const std::string &db, const std::string &table)
{
	return shell_output("sqlite3 -cmd '.timeout 10000' '" + db +
	    "' 'SELECT count(*) FROM " + table + "'");
}

// A member re-creating another owner's deleted project under its name, and
// another tenant given a deleted universe's name with a project of the old
// name, start empty; the old stores are on disk under "_deleted".
TEST(DeletedStores, TheNextHolderOfANameFindsNothingOfTheOldStore)
{
	deleted_server s;
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);

	// (a) root's project "pa" of alpha, deleted; mia, a member with no
	// rights on it, makes "pa" again, owned by herself.
	const std::string pa = s.project(s.root, "1", "pa", root_uid);
	ASSERT_FALSE(pa.empty());
	left_behind a = fill(s, s.root, pa, root_uid);
	s.act(s.root,
	    R"({"action":"delete","type":"configuration/project",)"
	    R"("key":{"universe":1,"name":"pa"},"cascade":true})");
	const std::string mia = s.session("alpha", "mia");
	ASSERT_FALSE(mia.empty());
	const std::string mia_uid = s.uid(mia);
	const std::string pa2 = s.project(mia, "1", "pa", mia_uid);
	ASSERT_FALSE(pa2.empty());
	probe(s, "project re-created by a member", mia, "alpha", "pa", pa2,
	    mia_uid, a);

	// (b) bo's universe "beta" and its project "pb", deleted with every
	// object of the universe; the superuser makes "beta" again for eve,
	// who makes "pb".
	const std::string bo = s.session("beta", "bo");
	ASSERT_FALSE(bo.empty());
	const std::string bo_uid = s.uid(bo);
	const std::string pb = s.project(bo, "2", "pb", bo_uid);
	ASSERT_FALSE(pb.empty());
	left_behind b = fill(s, bo, pb, bo_uid);
	s.act(s.root,
	    R"({"action":"delete","type":"configuration/universe",)"
	    R"("key":{"name":"beta"},"cascade":true})");
	const tenant b2 = new_tenant(s, "beta", "eve");
	ASSERT_FALSE(b2.session.empty());
	const std::string &beta2 = b2.universe, &eve = b2.session,
	                  &eve_uid = b2.user;
	http_response r;
	const std::string pb2 = s.project(eve, beta2, "pb", eve_uid);
	ASSERT_FALSE(pb2.empty());
	probe(s, "universe re-created for another tenant", eve, "beta", "pb",
	    pb2, eve_uid, b);

	// The old stores are kept whole: the crashes' objects, the column
	// database and the symbol store with the symbol file and its archive.
	// A universe's projects go first, each to its own folder; the universe
	// follows with what is left of it.
	const std::string aside = s.dir.path + "/disk/_deleted/";
	const std::string pa_aside = set_aside(s, "alpha", "pa");
	const std::string pb_aside = set_aside(s, "beta", "pb");
	ASSERT_EQ(std::count(pa_aside.begin(), pa_aside.end(), '\n'), 1)
	    << pa_aside;
	ASSERT_EQ(std::count(pb_aside.begin(), pb_aside.end(), '\n'), 1)
	    << pb_aside;
	EXPECT_EQ(shell_output(
	              "cd '" + aside + "' && ls -d beta.*/_metadata | wc -l"),
	    "1\n");
	for (const std::string &folder :
	    {aside + "alpha/" + pa_aside.substr(0, pa_aside.size() - 1),
	        aside + "beta/" + pb_aside.substr(0, pb_aside.size() - 1)}) {
		SCOPED_TRACE(folder);
		EXPECT_EQ(count(folder + "/symbols.db", "symbol"), "1\n");
		EXPECT_EQ(count(folder + "/symbols.db", "archive"), "1\n");
		EXPECT_EQ(shell_output("find '" + folder +
		              "/minidump' -name libfoo.so.symb | wc -l"),
		    "1\n");
		EXPECT_EQ(shell_output(
		              "find '" + folder + "/_objects' -type f | wc -l"),
		    "2\n");
		EXPECT_EQ(
		    shell_output("test -d '" + folder + "/rvldb' && echo yes"),
		    "yes\n");
	}
	// No name of a project or universe takes the set-aside folder's.
	r = mox(s.web,
	    R"([{"action":"create","type":"configuration/universe","object":{"name":"_deleted"}}])",
	    s.root);
	ASSERT_EQ(mox_outcomes(r).size(), 1u) << r.body;
	EXPECT_NE(mox_outcomes(r)[0].first, 0) << r.body;
	r = mox(s.web,
	    R"([{"action":"create","type":"configuration/project","object":{"name":"_deleted","universe":1,"owner":)" +
	        root_uid + "}}]",
	    s.root);
	ASSERT_EQ(mox_outcomes(r).size(), 1u) << r.body;
	EXPECT_NE(mox_outcomes(r)[0].first, 0) << r.body;
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;

	// Started again, the server loads nothing of what was set aside: each
	// new project holds its one crash.
	ravlend_process again(s.conf);
	s.web = again.console_port(120000);
	ASSERT_NE(s.web, 0) << again.err();
	// Reports are served once the start has loaded them.
	ASSERT_TRUE(again.wait_for("Loader complete.\n", 120000))
	    << again.err();
	ASSERT_EQ(is_configured(s.web), "1");
	for (const auto &[universe, user, name] :
	    {std::tuple<std::string, std::string, std::string>{
	         "alpha", "mia", "pa"},
	        {"beta", "eve", "pb"}}) {
		const std::string who = s.session(universe, user);
		ASSERT_FALSE(who.empty()) << user;
		http_response rows = request(s.web, "POST",
		    "/api/query?universe=" + universe + "&project=" + name,
		    "{\"select\":[\"fingerprint\"]}", who);
		EXPECT_EQ(rows.body.find(b.symbolicated), std::string::npos)
		    << rows.body;
		EXPECT_NE(rows.body.find("\"" + a.unsymbolicated + "\",1]"),
		    std::string::npos)
		    << rows.body;
		EXPECT_NE(rows.body.find("\"rows\": 1,"), std::string::npos)
		    << rows.body;
	}
	end = again.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A project deleted with its symbol server: the server's settings stay in
// the project's store, set aside with it, and nothing is made again under
// the project's name; no dependent's record is left behind.
TEST(DeletedStores, ASymbolServerGoesWithItsProjectsStore)
{
	deleted_server s;
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string pid = s.project(s.root, "1", "ps", root_uid);
	ASSERT_FALSE(pid.empty());
	s.act(s.root,
	    R"({"action":"create","type":"configuration/symsrv","object":{"project":)" +
	        pid + R"(,"owner":)" + root_uid +
	        R"(,"url":"https://s.example.test/","title":"t","whitelist":"w"}})");
	const std::string store = s.dir.path + "/disk/alpha/ps";
	ASSERT_EQ(shell_output("ls '" + store + "/kestrad'"),
	    "kestrad.conf\nwhitelist.txt\n");
	s.act(s.root,
	    R"({"action":"delete","type":"configuration/project",)"
	    R"("key":{"universe":1,"name":"ps"},"cascade":true})");
	EXPECT_EQ(
	    shell_output("test -e '" + store + "' || echo gone"), "gone\n");
	const std::string aside = set_aside(s, "alpha", "ps");
	ASSERT_EQ(std::count(aside.begin(), aside.end(), '\n'), 1) << aside;
	EXPECT_EQ(shell_output("ls '" + s.dir.path + "/disk/_deleted/alpha/" +
	              aside.substr(0, aside.size() - 1) + "/kestrad'"),
	    "kestrad.conf\nwhitelist.txt\n");
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
	EXPECT_EQ(end.err.find("not torn down"), std::string::npos) << end.err;
}

// A project deleted with cascade lets go of its store's files: the column
// databases it opened (every column a query read, the issues) are closed
// once no reader holds them, so that a server that creates, fills, queries
// and deletes projects keeps no descriptor of their stores set aside. The
// name comes back every round, as an operator's test project would.
TEST(DeletedStores, ADeletedProjectsFilesAreLetGo)
{
	deleted_server s;
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string live = s.dir.path + "/disk/alpha/churn/";
	const std::string aside = s.dir.path + "/disk/_deleted/";
	for (int round = 0; round < 4; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		const std::string pid =
		    s.project(s.root, "1", "churn", root_uid);
		ASSERT_FALSE(pid.empty());
		left_behind old = fill(s, s.root, pid, root_uid);
		for (const char *query :
		    {R"({"select":["fingerprint","timestamp"]})",
		        R"({"group":["fingerprint"],)"
		        R"("fold":{"timestamp":[["range"]]}})"}) {
			http_response rows = request(s.web, "POST",
			    "/api/query?universe=alpha&project=churn", query,
			    s.root);
			ASSERT_EQ(rows.status, 200) << rows.body;
			ASSERT_NE(
			    rows.body.find(old.symbolicated), std::string::npos)
			    << rows.body;
		}
		// Its columns are open now.
		ASSERT_GT(s.server.open_descriptors(live + "rvldb/"), 0u);
		s.act(s.root,
		    R"({"action":"delete","type":"configuration/project",)"
		    R"("key":{"universe":1,"name":"churn"},"cascade":true})");
		// Set aside, then let go once no reader holds its columns.
		bool gone = false;
		for (int i = 0; i < 1200 && !gone; i++) {
			gone = set_aside(s, "alpha", "churn").size() > 0 &&
			    s.server.open_descriptors(aside) == 0 &&
			    s.server.open_descriptors(live) == 0;
			if (!gone)
				usleep(50000);
		}
		EXPECT_TRUE(gone) << shell_output("ls -l /proc/" +
		    std::to_string(s.server.pid()) + "/fd | grep '" +
		    s.dir.path + "/disk/'");
	}
	const std::string folders = set_aside(s, "alpha", "churn");
	EXPECT_EQ(std::count(folders.begin(), folders.end(), '\n'), 4)
	    << folders;
	// The server goes on serving: a project of that name once more.
	const std::string pid = s.project(s.root, "1", "churn", root_uid);
	ASSERT_FALSE(pid.empty());
	fill(s, s.root, pid, root_uid);
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A project whose store cannot be moved aside (the move failing with each
// error number of the table) is not deleted: the deletion fails as the
// server's (507 for a full disk, else 503), the project stays with its
// store and its rows, and no project can take its name meanwhile. Once the
// disk answers, the deletion goes through and a project made again under
// the name finds nothing of the old store.
TEST(DeletedStores, AProjectWhoseStoreCannotBeSetAsideIsNotDeleted)
{
	fault_shim shim;
	scratch_dir &control = shim.control;
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string pid = s.project(s.root, "1", "pf", root_uid);
	ASSERT_FALSE(pid.empty());
	left_behind old = fill(s, s.root, pid, root_uid);
	const std::string remove =
	    R"([{"action":"delete","type":"configuration/project",)"
	    R"("key":{"universe":1,"name":"pf"},"cascade":true}])";
	const struct {
		const char *name;
		int number;
		int status;
	} errors[] = {{"EIO", EIO, 503}, {"EROFS", EROFS, 503},
	    {"EMFILE", EMFILE, 503}, {"EACCES", EACCES, 503},
	    {"ENOSPC", ENOSPC, 507}};
	for (const auto &e : errors) {
		SCOPED_TRACE(e.name);
		control.file("fault",
		    std::string("setaside ") + std::to_string(e.number) +
		        " 0 " + e.name);
		http_response r = mox(s.web, remove, s.root);
		EXPECT_EQ(r.status, e.status) << r.body;
		// The name stays the project's.
		r = mox(s.web,
		    R"([{"action":"create","type":"configuration/project","object":{"name":"pf","universe":1,"owner":)" +
		        root_uid + "}}]",
		    s.root);
		auto outcomes = mox_outcomes(r);
		ASSERT_EQ(outcomes.size(), 1u) << r.body;
		EXPECT_NE(outcomes[0].first, 0) << r.body;
		// Its rows and store are as they were.
		http_response rows = request(s.web, "POST",
		    "/api/query?universe=alpha&project=pf",
		    "{\"select\":[\"fingerprint\"]}", s.root);
		EXPECT_EQ(rows.status, 200) << rows.body;
		for (const std::string &fp :
		    {old.unsymbolicated, old.symbolicated})
			EXPECT_NE(rows.body.find(fp), std::string::npos)
			    << rows.body;
		EXPECT_EQ(set_aside(s, "alpha", "pf"), "");
		EXPECT_EQ(shell_output("find '" + s.dir.path +
		              "/disk/alpha/pf/_objects' -type f | wc -l"),
		    "2\n");
	}
	// A universe's store likewise: its deletion fails and it stays.
	s.act(s.root,
	    R"({"action":"create","type":"configuration/universe","object":{"name":"gamma"}})");
	const std::string drop =
	    R"({"action":"delete","type":"configuration/universe",)"
	    R"("key":{"name":"gamma"}})";
	control.file("fault", "setaside 5 0 universe");
	http_response r = mox(s.web, "[" + drop + "]", s.root);
	EXPECT_EQ(r.status, 503) << r.body;
	EXPECT_EQ(shell_output("cd '" + s.dir.path +
	              "/disk/_deleted' && ls -d gamma.* 2>/dev/null"),
	    "");
	r = mox(s.web,
	    R"([{"action":"create","type":"configuration/universe","object":{"name":"gamma"}}])",
	    s.root);
	ASSERT_EQ(mox_outcomes(r).size(), 1u) << r.body;
	EXPECT_NE(mox_outcomes(r)[0].first, 0) << r.body;

	control.file("fault", "none");
	s.act(s.root, drop);
	s.act(s.root, remove.substr(1, remove.size() - 2));
	const std::string aside = set_aside(s, "alpha", "pf");
	EXPECT_EQ(std::count(aside.begin(), aside.end(), '\n'), 1) << aside;
	const std::string pid2 = s.project(s.root, "1", "pf", root_uid);
	ASSERT_FALSE(pid2.empty());
	probe(s, "project made again once its store was set aside", s.root,
	    "alpha", "pf", pid2, root_uid, old);
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// What a cascade deletes with a project: one object of every kind that
// hangs on it (its types, in the order the cascade takes them: watcher,
// token, query, deduplication rule set, attribute, API token).
const char *const kDependents[] = {"configuration/watcher_new",
    "configuration/token", "configuration/query", "configuration/deduplication",
    "configuration/attribute", "configuration/api_token"};

// Every object of the types, as the server reads them back, without the
// state of their runtime records (a watcher's runs, a limit's counts).
template <size_t N>
std::string
objects(deleted_server &s, const char *const (&types)[N])
{
	std::string out;
	for (const char *type : types)
		out += mox(s.web,
		           R"([{"action":"get","type":")" + std::string(type) +
		               R"("}])",
		           s.root)
		           .body +
		    "\n";
	return std::regex_replace(
	    out, std::regex("\"__state\":\\{[^}]*\\}"), "\"__state\"");
}

// How many objects of `objects` name the project `pid`.
size_t
held(const std::string &objects, const std::string &pid)
{
	const std::string named = "\"project\":" + pid + ",";
	size_t n = 0;
	for (size_t at = objects.find(named); at != std::string::npos;
	     at = objects.find(named, at + 1))
		n++;
	return n;
}

// A project's deletion with its dependents that fails, whether the
// project's own deletion fails (its store cannot be set aside), the
// configuration database cannot store the whole (its store was set aside
// already, and is taken back) or one of its dependents refuses (a built-in
// scrubber), deletes none of them:
// each stays as it was, its runtime record with it (the API token posts,
// the attribute keeps its values, the watcher its name). Once the disk
// answers, the deletion takes them all.
TEST(DeletedStores, ACascadeThatFailsDeletesNothing)
{
	fault_shim shim;
	scratch_dir &control = shim.control;
	// Watchers may run a script from anywhere.
	setenv("WATCHER_DEBUG", "1", 1);
	deleted_server s;
	shim.started();
	unsetenv("WATCHER_DEBUG");
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	auto all = [&]() { return objects(s, kDependents); };
	const struct {
		const char *what, *fault;
		bool builtin_scrubber;
		int status;
	} cases[] = {
	    {"its store cannot be set aside", "setaside 5 0 cascade", false,
	        503},
	    {"the deletion cannot be stored", "configsync 5 0 cascade", false,
	        503},
	    {"a built-in scrubber refuses", "none", true, 200},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string name = "pc" + std::to_string(++n);
		const std::string pid = s.project(s.root, "1", name, root_uid);
		ASSERT_FALSE(pid.empty());
		const std::string at = "universe=alpha&project=" + name;
		const std::string t = s.token(s.root, pid, root_uid);
		ASSERT_EQ(t.size(), 64u) << t;
		const std::string tag = std::to_string(n);
		s.act(s.root,
		    R"({"action":"create","type":"configuration/watcher_new","object":{"name":"w)" +
		        tag + R"(","project":)" + pid + R"(,"owner":)" +
		        root_uid +
		        R"(,"event_type":"object","action":"/bin/true","action_type":"script","period":300,"sum":1,"settings":{}}},)"
		        R"({"action":"create","type":"configuration/token","object":{"id":"00","project":)" +
		        pid + R"(,"owner":)" + root_uid +
		        R"(,"metadata":{}}},)"
		        R"({"action":"create","type":"configuration/query","object":{"name":"q","project":)" +
		        pid + R"(,"owner":)" + root_uid +
		        R"(,"queries":{"a":{"query":{}}}}},)"
		        R"({"action":"create","type":"configuration/deduplication","object":{"project":)" +
		        pid + R"(,"name":"d","owner":)" + root_uid +
		        R"(,"rules":[{"actions":"i","function":"^f$"}],"enabled":1,"priority":1,"languages":"c","platforms":"linux"}},)"
		        R"({"action":"create","type":"configuration/attribute","object":{"project":)" +
		        pid +
		        R"(,"name":"color","type":"dictionary","description":"d"}})");
		if (c.builtin_scrubber)
			s.act(s.root,
			    R"({"action":"create","type":"configuration/scrubber","object":{"id":0,"name":"ssn","project":)" +
			        pid +
			        R"(,"builtin":"ssn","format":"all","target":"all","enable":1}})");
		http_response r = request(s.submit, "POST",
		    "/post?format=json&sync=1&color=blue&token=" + t, kCrash,
		    "", "");
		ASSERT_EQ(r.status, 200) << r.body;
		const std::string blue =
		    R"({"filter":[{"color":[["equal","blue"]]}],"select":["color"]})";
		r = request(s.web, "POST", "/api/query?" + at, blue, s.root);
		ASSERT_NE(r.body.find("\"blue\""), std::string::npos) << r.body;
		// One object of each kind names the project.
		const std::string before = all();
		ASSERT_EQ(held(before, pid), std::size(kDependents)) << before;

		control.file("fault", c.fault);
		const std::string remove =
		    R"([{"action":"delete","type":"configuration/project",)"
		    R"("key":{"universe":1,"name":")" +
		    name + R"("},"cascade":true}])";
		r = mox(s.web, remove, s.root);
		EXPECT_EQ(r.status, c.status) << r.body;
		if (c.status == 200) {
			ASSERT_EQ(mox_outcomes(r).size(), 1u) << r.body;
			EXPECT_NE(mox_outcomes(r)[0].first, 0) << r.body;
		}
		control.file("fault", "none");
		// Every dependent is there, read back as before.
		EXPECT_EQ(all(), before);
		// Their runtime records too: the attribute holds its values in
		// the project's store, the API token posts, the watcher's name
		// is still taken.
		r = request(s.web, "POST", "/api/query?" + at, blue, s.root);
		EXPECT_NE(r.body.find("\"blue\""), std::string::npos) << r.body;
		r = request(s.submit, "POST",
		    "/post?format=json&sync=1&color=blue&token=" + t, kCrash,
		    "", "");
		EXPECT_EQ(r.status, 200) << r.body;
		r = mox(s.web,
		    R"([{"action":"create","type":"configuration/watcher_new","object":{"name":"w)" +
		        tag + R"(","project":)" + pid + R"(,"owner":)" +
		        root_uid +
		        R"(,"event_type":"object","action":"/bin/true","action_type":"script","period":300,"sum":1,"settings":{}}}])",
		    s.root);
		ASSERT_EQ(mox_outcomes(r).size(), 1u) << r.body;
		EXPECT_NE(mox_outcomes(r)[0].first, 0) << r.body;
		if (c.builtin_scrubber)
			continue;
		// Once the disk answers, the deletion takes them all.
		r = mox(s.web, remove, s.root);
		EXPECT_EQ(r.status, 200) << r.body;
		ASSERT_EQ(mox_outcomes(r).size(), 1u) << r.body;
		EXPECT_EQ(mox_outcomes(r)[0].first, 0) << r.body;
		const std::string after = all();
		EXPECT_EQ(held(after, pid), 0u) << after;
	}
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A universe's deletion with its dependents whose store cannot be set aside
// deletes none of them: its users keep their accounts (they log in again),
// its limits keep their counts on disk, a setting made for a user stays, a
// project keeps its store (its reports, its symbols) where it was, though
// the project's own store had been set aside before the universe's failed.
// Likewise when both stores were set aside and the configuration database
// cannot store the deletion: both are taken back.
// Once the disk answers, the deletion takes them all.
TEST(DeletedStores, AUniverseCascadeThatFailsDeletesNothing)
{
	fault_shim shim;
	scratch_dir &control = shim.control;
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const tenant d = new_tenant(s, "delta", "dee");
	ASSERT_FALSE(d.session.empty());
	const std::string &delta = d.universe, &dee = d.session,
	                  &dee_uid = d.user;
	http_response r;
	s.act(s.root,
	    R"({"action":"create","type":"configuration/limits","object":{"universe":)" +
	        delta +
	        R"(,"definition":{"debug":false,"submissions":{"period":"month","day":1,"limit":[900,1000]}},"metadata":{}}},)"
	        R"({"action":"create","type":"configuration/resource_override","object":{"uid":)" +
	        dee_uid + R"(,"universe":)" + delta +
	        R"(,"name":"early_access","value":true,"owner":)" + dee_uid +
	        "}}");
	const std::string pd = s.project(dee, delta, "pd", dee_uid);
	ASSERT_FALSE(pd.empty());
	const left_behind old = fill(s, dee, pd, dee_uid);
	const char *const types[] = {"configuration/users",
	    "configuration/limits", "configuration/resource_override",
	    "configuration/project", "configuration/api_token"};
	const std::string before = objects(s, types);
	ASSERT_NE(before.find("\"dee\""), std::string::npos) << before;
	const std::string counts = s.dir.path + "/disk/delta/_limits";
	ASSERT_EQ(shell_output("ls '" + counts + "' | wc -l"), "1\n");

	const std::string drop =
	    R"({"action":"delete","type":"configuration/universe",)"
	    R"("key":{"name":"delta"},"cascade":true})";
	for (const char *failure :
	    {// The project's store is set aside, the universe's is not.
	        "setaside 5 1 delta",
	        // Both are, and the configuration database cannot store
	        // the deletion.
	        "configsync 5 0 delta"}) {
		SCOPED_TRACE(failure);
		control.file("fault", failure);
		r = mox(s.web, "[" + drop + "]", s.root);
		EXPECT_EQ(r.status, 503) << r.body;
		control.file("fault", "none");
		EXPECT_EQ(objects(s, types), before);
		const std::string dee_again = s.session("delta", "dee");
		EXPECT_FALSE(dee_again.empty());
		EXPECT_EQ(shell_output("ls '" + counts + "' | wc -l"), "1\n");
		EXPECT_EQ(set_aside(s, "delta", "pd"), "");
		EXPECT_EQ(shell_output("cd '" + s.dir.path +
		              "/disk/_deleted' && ls -d delta.* 2>/dev/null"),
		    "");
		http_response rows = request(s.web, "POST",
		    "/api/query?universe=delta&project=pd",
		    "{\"select\":[\"fingerprint\"]}", dee_again);
		EXPECT_EQ(rows.status, 200) << rows.body;
		for (const std::string &fp :
		    {old.unsymbolicated, old.symbolicated})
			EXPECT_NE(rows.body.find(fp), std::string::npos)
			    << rows.body;
		r = request(s.web, "POST",
		    "/api/symfile?universe=delta&project=pd",
		    "{\"action\":\"symbols\",\"form\":{}}", dee_again);
		EXPECT_NE(r.body.find("libfoo"), std::string::npos) << r.body;
	}

	s.act(s.root, drop);
	const std::string after = objects(s, types);
	EXPECT_EQ(after.find("\"dee\""), std::string::npos) << after;
	EXPECT_EQ(after.find("\"universe\":" + delta + ","), std::string::npos)
	    << after;
	EXPECT_TRUE(s.session("delta", "dee").empty());
	const std::string pd_aside = set_aside(s, "delta", "pd");
	EXPECT_EQ(std::count(pd_aside.begin(), pd_aside.end(), '\n'), 1)
	    << pd_aside;
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A project kept by a deletion that was refused, whether its own store or
// its universe's could not be set aside, goes on as one never deleted: a
// report posted next is stored and found with the old ones, and so is one
// posted once the server has started again; none is found twice.
TEST(DeletedStores, AProjectKeptByARefusedDeletionGoesOnStoringReports)
{
	fault_shim shim;
	scratch_dir &control = shim.control;
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	http_response r = s.act(s.root,
	    R"({"action":"create","type":"configuration/universe","object":{"name":"omega"}})");
	const std::string omega = mox_result(r, 0, "id");
	ASSERT_FALSE(omega.empty()) << r.body;
	s.act(s.root, user_object("oz", omega, "admin"));
	std::map<std::string, std::string> who = {
	    {"alpha", s.root}, {"omega", s.session("omega", "oz")}};
	ASSERT_FALSE(who["omega"].empty());
	const std::map<std::string, std::string> uids = {
	    {"alpha", root_uid}, {"omega", s.uid(who["omega"])}};
	const struct {
		const char *what, *universe, *universe_id, *project, *fault,
		    *remove;
	} cases[] = {
	    {"its own store cannot be set aside", "alpha", "1", "pk",
	        "setaside 5 0 project",
	        R"({"action":"delete","type":"configuration/project",)"
	        R"("key":{"universe":1,"name":"pk"},"cascade":true})"},
	    {"its universe's store cannot be set aside", "omega", omega.c_str(),
	        "po", "setaside 5 1 universe",
	        R"({"action":"delete","type":"configuration/universe",)"
	        R"("key":{"name":"omega"},"cascade":true})"},
	    {"its universe's deletion cannot be stored", "omega", omega.c_str(),
	        "po", "configsync 5 0 universe",
	        R"({"action":"delete","type":"configuration/universe",)"
	        R"("key":{"name":"omega"},"cascade":true})"},
	};
	// The rows of the project, as a query counts them.
	auto rows = [&](const std::string &universe, const std::string &name) {
		http_response got = request(s.web, "POST",
		    "/api/query?universe=" + universe + "&project=" + name,
		    "{\"select\":[\"fingerprint\"]}", who[universe]);
		EXPECT_EQ(got.status, 200) << got.body;
		std::smatch m;
		return std::regex_search(
		           got.body, m, std::regex("\"rows\": ?([0-9]+)"))
		    ? std::stoi(m[1].str())
		    : -1;
	};
	std::map<std::string, std::pair<std::string, int>> tokens;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto at = tokens.find(c.project);
		if (at == tokens.end()) {
			const std::string &as = who[c.universe];
			const std::string &owner = uids.at(c.universe);
			const std::string pid =
			    s.project(as, c.universe_id, c.project, owner);
			ASSERT_FALSE(pid.empty());
			fill(s, as, pid, owner);
			at = tokens
			         .emplace(c.project,
			             std::make_pair(s.token(as, pid, owner), 2))
			         .first;
		}
		ASSERT_EQ(rows(c.universe, c.project), at->second.second);
		control.file("fault", c.fault);
		r = mox(s.web, std::string("[") + c.remove + "]", s.root);
		EXPECT_EQ(r.status, 503) << r.body;
		control.file("fault", "none");
		// A universe's sessions end with its cascade, undone or not.
		if (who[c.universe] != s.root) {
			who[c.universe] = s.session(c.universe, "oz");
			ASSERT_FALSE(who[c.universe].empty());
		}
		ASSERT_EQ(rows(c.universe, c.project), at->second.second);
		EXPECT_FALSE(s.crash(at->second.first).first.empty());
		EXPECT_EQ(rows(c.universe, c.project), ++at->second.second);
	}
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
	EXPECT_EQ(end.err.find("collision"), std::string::npos) << end.err;

	// Started again, each holds what it had and stores the next report.
	ravlend_process again(s.conf);
	s.web = again.console_port(120000);
	s.submit = again.submission_port(120000);
	ASSERT_NE(s.web, 0) << again.err();
	// Reports are served once the start has loaded them.
	ASSERT_TRUE(again.wait_for("Loader complete.\n", 120000))
	    << again.err();
	ASSERT_NE(s.submit, 0) << again.err();
	s.root = who["alpha"] = s.session("alpha", "root");
	who["omega"] = s.session("omega", "oz");
	ASSERT_FALSE(s.root.empty());
	ASSERT_FALSE(who["omega"].empty());
	for (auto &[name, held] : tokens) {
		SCOPED_TRACE(name);
		const std::string universe = name == "pk" ? "alpha" : "omega";
		EXPECT_EQ(rows(universe, name), held.second);
		EXPECT_FALSE(s.crash(held.first).first.empty());
		EXPECT_EQ(rows(universe, name), held.second + 1);
	}
	end = again.stop();
	EXPECT_EQ(end.status, 0) << end.err;
	EXPECT_EQ(end.err.find("collision"), std::string::npos) << end.err;
}

// Clients posting reports (sync=1) while their project is deleted: they are
// answered 200, with the report stored, or 5xx, never 4xx while the outcome
// of the deletion is open, and a report answered 200 is never lost.
struct posting {
	deleted_server &s;
	std::string path; // the post's path, its credentials in it
	std::mutex lock;
	std::condition_variable changed;
	std::map<int, int> statuses;      // status: answers
	std::vector<std::string> stored;  // the objects answered 200
	std::vector<std::string> refused; // a 4xx answer's body
	size_t answers = 0;
	bool stop = false;
	std::vector<std::thread> clients;

	posting(deleted_server &server, std::string at, int n)
	    : s(server), path(std::move(at))
	{
		for (int i = 0; i < n; i++)
			clients.emplace_back([this]() { run(); });
	}

	void
	run()
	{
		for (;;) {
			{
				std::lock_guard<std::mutex> g(lock);
				if (stop)
					return;
			}
			http_response r =
			    request(s.submit, "POST", path, kCrash, "", "");
			std::string object;
			if (r.status == 200)
				object = unquote(json_doc(r.body).at("object"));
			std::lock_guard<std::mutex> g(lock);
			statuses[r.status]++;
			if (r.status == 200)
				stored.push_back(object);
			if (r.status >= 400 && r.status < 500)
				refused.push_back(r.body);
			answers++;
			changed.notify_all();
		}
	}

	// Waits until `more` answers came after this call.
	void
	wait(size_t more)
	{
		std::unique_lock<std::mutex> g(lock);
		size_t until = answers + more;
		changed.wait(g, [&]() { return answers >= until; });
	}

	// Stops the clients; the answers seen.
	void
	finish()
	{
		{
			std::lock_guard<std::mutex> g(lock);
			stop = true;
		}
		for (std::thread &t : clients)
			t.join();
	}

	std::string
	summary()
	{
		std::string out;
		for (const auto &[status, n] : statuses)
			out += std::to_string(status) + ": " +
			    std::to_string(n) + " ";
		return out;
	}
};

// Every object of `objects` is one of the project's rows, and its file is
// in the store at `store`; the rows as the query counts them.
int
rows_of(deleted_server &s, const std::string &who, const std::string &universe,
    const std::string &project)
{
	http_response got = request(s.web, "POST",
	    "/api/query?universe=" + universe + "&project=" + project,
	    "{\"select\":[\"fingerprint\"]}", who);
	EXPECT_EQ(got.status, 200) << got.body;
	std::smatch m;
	return std::regex_search(got.body, m, std::regex("\"rows\": ?([0-9]+)"))
	    ? std::stoi(m[1].str())
	    : -1;
}

size_t
all_stored(deleted_server &s, const std::string &who,
    const std::string &universe, const std::string &project,
    const std::vector<std::string> &objects)
{
	const std::string at =
	    "/api/get?universe=" + universe + "&project=" + project;
	size_t missing = 0;
	std::string first;
	for (const std::string &o : objects) {
		http_response got =
		    request(s.web, "GET", at + "&object=" + o, "", who);
		if (got.status != 200) {
			if (missing++ == 0)
				first = o + ": " + std::to_string(got.status);
		}
	}
	EXPECT_EQ(missing, 0u)
	    << "of " << objects.size() << ", first " << first;
	return missing;
}

// Deletions of each kind (a project alone, a project with its dependents,
// a universe with its projects) and each outcome (stored; refused as the
// store cannot be set aside; refused as the configuration database cannot
// store it; undone as one of its dependents refuses), while four clients
// post reports to the project: every report answered 200 is one of the
// project's rows with its file, live and after a restart, when the
// deletion did not go through, and in the store set aside when it did; no
// post is answered 4xx while the outcome is open. The project alone holds
// five reports and no token (its clients post with a session): refused by
// the configuration database, it keeps them.
TEST(DeletedStores, ReportsPostedDuringADeletionKeepTheirRowsWhateverItsOutcome)
{
	fault_shim shim;
	scratch_dir &control = shim.control;
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string session = token_of(s.root);
	enum kind { plain, cascade, universe };
	enum outcome { stored, setaside, configuration, dependent };
	const char *const kinds[] = {"plain", "cascade", "universe"};
	const char *const outcomes[] = {"stored", "store not set aside",
	    "configuration not stored", "a dependent refuses"};
	struct kept {
		std::string universe, project, user;
		std::vector<std::string> objects;
	};
	std::vector<kept> survivors;
	int n = 0;
	for (kind k : {plain, cascade, universe})
		for (outcome o : {stored, setaside, configuration, dependent}) {
			if (k == plain && o == dependent)
				continue;
			SCOPED_TRACE(
			    std::string(kinds[k]) + ", " + outcomes[o]);
			const std::string tag = std::to_string(++n);
			std::string uname = "alpha", uid = "1";
			std::string as = s.root, owner = root_uid;
			if (k == universe) {
				uname = "u" + tag;
				const tenant t =
				    new_tenant(s, uname, "own" + tag);
				ASSERT_FALSE(t.session.empty());
				uid = t.universe, as = t.session,
				owner = t.user;
			}
			const std::string name = "pr" + tag;
			const std::string pid = s.project(as, uid, name, owner);
			ASSERT_FALSE(pid.empty());
			std::string path = "/post?format=json&sync=1&token=";
			if (k == plain)
				path += session + "&universe=" + uname +
				    "&project=" + name;
			else
				path += s.token(as, pid, owner);
			if (o == dependent)
				s.act(as,
				    R"({"action":"create","type":"configuration/scrubber","object":{"id":0,"name":"ssn","project":)" +
				        pid +
				        R"(,"builtin":"ssn","format":"all","target":"all","enable":1}})");
			std::vector<std::string> objects;
			for (int i = 0; i < 5; i++) {
				http_response r = request(
				    s.submit, "POST", path, kCrash, "", "");
				ASSERT_EQ(r.status, 200) << r.body;
				objects.push_back(
				    unquote(json_doc(r.body).at("object")));
			}
			std::string remove = k == universe
			    ? R"({"action":"delete","type":"configuration/universe","key":{"name":")" +
			        uname + "\"}"
			    : R"({"action":"delete","type":"configuration/project","key":{"universe":)" +
			        uid + R"(,"name":")" + name + "\"}";
			remove += k == plain ? "}" : ",\"cascade\":true}";
			const char *armed = o == setaside ? "setaside 5 0 "
			    : o == configuration          ? "configsync 5 0 "
			                                  : "none ";
			control.file("fault", armed + tag);

			posting clients(s, path, 4);
			clients.wait(8);
			http_response r =
			    mox(s.web, "[" + remove + "]", s.root);
			clients.wait(8);
			clients.finish();
			control.file("fault", "none");
			objects.insert(objects.end(), clients.stored.begin(),
			    clients.stored.end());
			const std::string seen = clients.summary();
			if (o == stored) {
				EXPECT_EQ(r.status, 200) << r.body;
				ASSERT_EQ(mox_outcomes(r).size(), 1u) << r.body;
				EXPECT_EQ(mox_outcomes(r)[0].first, 0)
				    << r.body;
				// Its store, set aside (in a universe's
				// deletion too, as the universe's own holds
				// none of its projects), holds every report
				// answered 200.
				std::string dir = set_aside(s, uname, name);
				ASSERT_FALSE(dir.empty());
				dir.pop_back();
				const std::string base = s.dir.path +
				    "/disk/_deleted/" + uname + "/" + dir;
				const std::string files =
				    shell_output("find '" + base +
				        "/_objects' -name 'tx.*'");
				size_t missing = 0;
				for (const std::string &obj : objects) {
					char name[64];
					snprintf(name, sizeof name,
					    "/tx.%04llX.",
					    std::stoull(obj, nullptr, 16));
					missing += files.find(name) ==
					    std::string::npos;
				}
				EXPECT_EQ(missing, 0u) << seen << files;
				printf("[ figures  ] %s, %s: acknowledged %zu, "
				       "missing %zu (%s)\n",
				    kinds[k], outcomes[o], objects.size(),
				    missing, seen.c_str());
				continue;
			}
			if (o == dependent) {
				EXPECT_EQ(r.status, 200) << r.body;
				ASSERT_EQ(mox_outcomes(r).size(), 1u) << r.body;
				EXPECT_NE(mox_outcomes(r)[0].first, 0)
				    << r.body;
			} else {
				EXPECT_EQ(r.status, 503) << r.body;
			}
			// Open until answered, refused then: no post was
			// answered as the client's.
			EXPECT_TRUE(clients.refused.empty())
			    << seen
			    << (clients.refused.empty()
			               ? ""
			               : clients.refused.front());
			// A universe's sessions may end with its deletion.
			if (k == universe)
				as = s.session(uname, "own" + tag);
			size_t missing =
			    all_stored(s, as, uname, name, objects);
			// The figures of the case: answered 200, of them
			// missing, answered 4xx.
			printf("[ figures  ] %s, %s: acknowledged %zu, missing "
			       "%zu, 4xx %zu (%s)\n",
			    kinds[k], outcomes[o], objects.size(), missing,
			    clients.refused.size(), seen.c_str());
			EXPECT_GE(
			    rows_of(s, as, uname, name), (int)objects.size())
			    << seen;
			survivors.push_back({uname, name,
			    k == universe ? "own" + tag : "root", objects});
		}
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;

	ravlend_process again(s.conf);
	s.web = again.console_port(120000);
	s.submit = again.submission_port(120000);
	ASSERT_NE(s.web, 0) << again.err();
	// Reports are served once the start has loaded them.
	ASSERT_TRUE(again.wait_for("Loader complete.\n", 120000))
	    << again.err();
	s.root = s.session("alpha", "root");
	ASSERT_FALSE(s.root.empty());
	for (const kept &p : survivors) {
		SCOPED_TRACE(p.project);
		const std::string who = s.session(p.universe, p.user);
		ASSERT_FALSE(who.empty());
		all_stored(s, who, p.universe, p.project, p.objects);
		EXPECT_GE(rows_of(s, who, p.universe, p.project),
		    (int)p.objects.size());
	}
	end = again.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A project whose deletion cannot be stored and whose store then cannot be
// moved back either stays out of service: its posts are answered 503, never
// taken into a fresh store, and the log names where its store was left;
// the server serves its other projects.
TEST(DeletedStores, AStoreThatCannotBeTakenBackKeepsItsProjectOutOfService)
{
	fault_shim shim;
	scratch_dir &control = shim.control;
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string pid = s.project(s.root, "1", "stuck", root_uid);
	ASSERT_FALSE(pid.empty());
	const std::string t = s.token(s.root, pid, root_uid);
	ASSERT_FALSE(s.crash(t).first.empty());
	control.file("fault", "configsync 5 0\ntakeback 5 0");
	http_response r = mox(s.web,
	    R"([{"action":"delete","type":"configuration/project",)"
	    R"("key":{"universe":1,"name":"stuck"},"cascade":true}])",
	    s.root);
	control.file("fault", "none");
	EXPECT_EQ(r.status, 503) << r.body;
	EXPECT_TRUE(s.server.wait_for("store left set aside as stuck."));
	r = request(s.submit, "POST", "/post?format=json&sync=1&token=" + t,
	    kCrash, "", "");
	EXPECT_EQ(r.status, 503) << r.body;
	EXPECT_EQ(shell_output("ls '" + s.dir.path +
	              "/disk/alpha' | grep -c "
	              "'^stuck$'"),
	    "0\n");
	const std::string other = s.project(s.root, "1", "other", root_uid);
	ASSERT_FALSE(other.empty());
	EXPECT_FALSE(s.crash(s.token(s.root, other, root_uid)).first.empty());
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A project's and a universe's creation whose commit cannot be stored while
// their stores cannot be set aside either: each is refused as the server's,
// and the server serves on.
TEST(DeletedStores, ACreationUndoneWhoseStoreStaysLeavesTheServerServing)
{
	fault_shim shim;
	scratch_dir &control = shim.control;
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string creations[] = {
	    R"({"action":"create","type":"configuration/project","object":{"name":"dbl","universe":1,"owner":)" +
	        root_uid + "}}",
	    R"({"action":"create","type":"configuration/universe","object":{"name":"dbl"}})"};
	for (const std::string &create : creations) {
		SCOPED_TRACE(create);
		control.file("fault", "configsync 5 0\nsetaside 5 0");
		http_response r = mox(s.web, "[" + create + "]", s.root);
		control.file("fault", "none");
		EXPECT_EQ(r.status, 503) << r.body;
		EXPECT_EQ(kill(s.server.pid(), 0), 0);
		// It serves: the creation goes through now.
		s.act(s.root, create);
	}
	const std::string pid = s.project(s.root, "1", "after", root_uid);
	ASSERT_FALSE(pid.empty());
	EXPECT_FALSE(s.crash(s.token(s.root, pid, root_uid)).first.empty());
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A change of the configuration that writes files (a project's creation,
// an attribute added to another project) holds no lock that a submission
// takes: the storage fault shim holds the change in the flush of one of its
// new files, or in the open that creates its new column, and a report
// posted to an existing project meanwhile (with a host name never seen, a
// new value of its dictionary) is stored and answered while the change
// still waits.
TEST(StoreChanges, ASubmissionNeverWaitsForAnotherProjectsChange)
{
	fault_shim shim;
	const std::string fault = shim.control.path + "/fault";
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string posting = s.project(s.root, "1", "posting", root_uid);
	const std::string other = s.project(s.root, "1", "other", root_uid);
	ASSERT_FALSE(posting.empty());
	ASSERT_FALSE(other.empty());
	const std::string t = s.token(s.root, posting, root_uid);
	ASSERT_EQ(t.size(), 64u) << t;
	EXPECT_EQ(s.crash(t).second.size(), 64u);
	const struct {
		const char *what;
		std::string
		    hold; // the shim's hold and a part of the file's path
		std::string action;
	} cases[] = {
	    {"a project's creation", "fsyncin /made/",
	        R"({"action":"create","type":"configuration/project","object":{"name":"made","universe":1,"owner":)" +
	            root_uid + "}}"},
	    {"an attribute added to another project", "fsyncin /other/",
	        R"({"action":"create","type":"configuration/attribute","object":{"project":)" +
	            other +
	            R"(,"name":"added","type":"dictionary","description":"d"}})"},
	    {"a column made for another project", "openin /other/",
	        R"({"action":"create","type":"configuration/attribute","object":{"project":)" +
	            other +
	            R"(,"name":"more","type":"uint64","description":"d"}})"},
	};
	int host = 0;
	auto post = [&] {
		std::string body = kCrash;
		body.insert(1,
		    "\"attributes\":{\"hostname\":\"host-" +
		        std::to_string(++host) + "\"},");
		return request(s.submit, "POST",
		    "/post?format=json&sync=1&token=" + t, body, "", "")
		    .status;
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink((fault + ".held").c_str());
		std::ofstream(fault) << "hold " << c.hold;
		std::atomic<bool> changed{false};
		std::thread change([&] {
			s.act(s.root, c.action);
			changed = true;
		});
		bool held = false;
		for (int i = 0; i < 1200 && !held; i++) {
			held = access((fault + ".held").c_str(), F_OK) == 0;
			if (!held)
				usleep(50000);
		}
		EXPECT_TRUE(held) << "the change never reached its file";
		EXPECT_EQ(post(), 200);
		EXPECT_FALSE(changed) << "the change was not held";
		std::ofstream(fault) << "none";
		change.join();
		EXPECT_TRUE(changed);
	}
	EXPECT_EQ(s.server.stop().status, 0);
}

// A report streamed in while its token goes: the request read its token
// once, at the credential check, and uses it again (its bucket) when it is
// answered. The token is deleted, alone or with its project, between the
// two, and a grace period made to pass; the report is answered as the
// deletion decides (stored, or 503 while its project goes), never 4xx, and
// the server reads nothing it let go (the sanitizers' exit status).
TEST(DeletedStores, AReportStreamedWhileItsTokenIsDeletedIsAnsweredSafely)
{
	deleted_server s;
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const struct {
		const char *name;
		bool project; // else the token alone
		int status;
	} cases[] = {
	    {"token deleted", false, 200},
	    {"project deleted with its token", true, 503},
	};
	// The report as a body of its own and as a form's file.
	const std::string form_head =
	    "--b\r\nContent-Disposition: form-data; name=\"upload_file\"; "
	    "filename=\"c.json\"\r\n\r\n";
	const struct {
		const char *name;
		std::string path, type, head, tail;
	} routes[] = {
	    {"post", "/post", "", "", ""},
	    {"form", "/api/minidump/post",
	        "Content-Type: multipart/form-data; boundary=b\r\n", form_head,
	        "\r\n--b--\r\n"},
	};
	int n = 0;
	for (const auto &route : routes)
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(route.name) + ", " + c.name);
			const std::string name =
			    "streamed" + std::to_string(++n);
			const std::string pid =
			    s.project(s.root, "1", name, root_uid);
			ASSERT_FALSE(pid.empty());
			http_response r = s.act(s.root,
			    R"({"action":"create","type":"configuration/api_token","object":{"id":"00","project":)" +
			        pid + R"(,"owner":)" + root_uid +
			        R"(,"capabilities":"error:post sync:post","metadata":"{\"buckets\":{\"b\":{\"timeout\":600,\"attributes\":[\"hostname\"]}}}"}})");
			const std::string token = mox_result(r, 0, "id");
			ASSERT_FALSE(token.empty()) << r.body;

			// Half the report: the credential check is made, the object
			// opened.
			const std::string body =
			    route.head + kCrash + route.tail;
			const size_t half =
			    route.head.size() + kCrash.size() / 2;
			http_client post(s.submit, "", 120000);
			ASSERT_TRUE(post.connected());
			ASSERT_TRUE(post_half(s, &post,
			    route.path + "?format=json&sync=1&token=" + token,
			    route.type, body, half, name));

			const std::string remove = c.project
			    ? R"({"action":"delete","type":"configuration/project","key":{"universe":1,"name":")" +
			        name + R"("},"cascade":true})"
			    : R"({"action":"delete","type":"configuration/api_token","key":{"id":")" +
			        token + R"("}})";
			s.act(s.root, remove);
			// The token's record would be reclaimed now were nothing
			// holding it.
			EXPECT_EQ(grace_period(s), "{ \"result\" : \"ok\" }");
			EXPECT_EQ(request(s.submit, "POST",
			              "/post?format=json&sync=1&token=" + token,
			              kCrash, "", "")
			              .status,
			    403);

			ASSERT_TRUE(post.send(body.substr(half)));
			http_response answer;
			ASSERT_TRUE(post.read_response(&answer));
			EXPECT_EQ(answer.status, c.status) << answer.body;
			if (c.status == 200)
				EXPECT_NE(answer.body.find("\"b\""),
				    std::string::npos)
				    << answer.body;
		}
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A report streamed in under a login session that ends before the body
// does: logged out, its user deleted, or her password changed, and a grace
// period made to pass. The request was let in when it began and goes on:
// the report is stored and answered, and the server reads nothing it let
// go (the sanitizers' exit status).
TEST(DeletedStores, AReportStreamedWhileItsSessionEndsIsAnsweredSafely)
{
	deleted_server s;
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const struct {
		const char *name;
		const char *end; // "logout", "delete" or "password"
	} cases[] = {
	    {"logged out", "logout"},
	    {"user deleted", "delete"},
	    {"password changed", "password"},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string name = "sess" + std::to_string(++n);
		s.act(s.root, user_object(name, "1", "member"));
		ASSERT_FALSE(s.project(s.root, "1", name, root_uid).empty());
		const std::string who = s.session("alpha", name);
		ASSERT_FALSE(who.empty());

		// Half the report, under the user's session: the credential
		// check is made, the object opened.
		const size_t half = kCrash.size() / 2;
		http_client post(s.submit, "", 120000);
		ASSERT_TRUE(post.connected());
		ASSERT_TRUE(post_half(s, &post,
		    "/post?format=json&sync=1&universe=alpha&project=" + name +
		        "&token=" + token_of(who),
		    "", kCrash, half, name));

		const std::string key =
		    R"({"username":")" + name + R"(","universe":1})";
		if (strcmp(c.end, "logout") == 0) {
			EXPECT_EQ(request(s.web, "POST", "/api/logout", "", who)
			              .status,
			    200);
		} else if (strcmp(c.end, "delete") == 0) {
			s.act(s.root,
			    R"({"action":"delete","type":"configuration/users","key":)" +
			        key + "}");
		} else {
			s.act(s.root,
			    R"({"action":"modify","type":"configuration/users","key":)" +
			        key + R"(,"fields":{"password":")" +
			        hex("Another-Passw0rd") + "\"}}");
		}
		// The session's record would be reclaimed now were nothing
		// holding it.
		EXPECT_EQ(grace_period(s), "{ \"result\" : \"ok\" }");
		EXPECT_EQ(
		    request(s.web, "GET", "/api/session", "", who).status, 403);

		ASSERT_TRUE(post.send(kCrash.substr(half)));
		http_response answer;
		ASSERT_TRUE(post.read_response(&answer));
		EXPECT_EQ(answer.status, 200) << answer.body;
		EXPECT_NE(
		    answer.body.find("\"fingerprint\""), std::string::npos)
		    << answer.body;
	}
	ravlend_result end = s.server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

// A server started with the fault shim preloaded (armed through `fault`).
std::unique_ptr<ravlend_process>
shimmed(const std::string &conf, const std::string &fault)
{
	setenv("LD_PRELOAD", resource_test::fault_shim_preload().c_str(), 1);
	setenv("RVL_FAULT_CONTROL", fault.c_str(), 1);
	auto server = std::make_unique<ravlend_process>(conf);
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	return server;
}

// The server `s` talks to is `server` from now on: its ports, the
// superuser's session, once its start has loaded the reports.
void
serve_from(deleted_server &s, ravlend_process &server)
{
	s.web = server.console_port(120000);
	s.submit = server.submission_port(120000);
	ASSERT_NE(s.web, 0) << server.err();
	ASSERT_NE(s.submit, 0) << server.err();
	ASSERT_TRUE(server.wait_for("Loader complete.\n", 120000))
	    << server.err();
	s.root = s.session("alpha", "root");
	ASSERT_FALSE(s.root.empty());
}

// Waits until the shim holds a call (its ".held" file), a minute at most.
bool
held(const std::string &fault)
{
	for (int i = 0; i < 1200; i++) {
		if (access((fault + ".held").c_str(), F_OK) == 0)
			return true;
		usleep(50000);
	}
	return false;
}

// The records of moves aside left on the disk, one a line.
std::string
aside_records(const deleted_server &s)
{
	return shell_output("find '" + s.dir.path +
	    "/disk/_deleted' -name '*.aside' 2>/dev/null");
}

// How many of `objects` have their file, transacted, under `store`.
size_t
files_under(const std::string &store, const std::vector<std::string> &objects)
{
	const std::string files =
	    shell_output("find '" + store + "' -name 'tx.*' 2>/dev/null");
	size_t n = 0;
	for (const std::string &obj : objects) {
		char name[64];
		snprintf(name, sizeof name, "/tx.%04llX.",
		    std::stoull(obj, nullptr, 16));
		n += files.find(name) != std::string::npos;
	}
	return n;
}

// A project's or a universe's deletion (a project alone, a project with
// its dependents, a universe with its projects) killed (SIGKILL) at each
// of its points while four clients post reports (sync=1) to the project:
// held by the fault shim once the project is withdrawn and before its
// store moves, once it has moved, once the configuration database's
// journal is whole, at the commit point, and once the deletion is stored.
// At the next start either the deletion is not stored, and the project
// serves, with its store, every report answered 200 before or during the
// deletion, or it is, and the project is gone, those reports with its
// store set aside; a project made again under the name starts empty. No
// record of a move is left either way, and the start says what it did.
enum deletion_kind { plain, cascade, universe };

void
kill_at_each_point(deletion_kind k)
{
	using ::testing::Test;
	fault_shim shim;
	const std::string fault = shim.control.path + "/fault";
	deleted_server s;
	shim.started();
	s.start();
	if (Test::HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const char *const kinds[] = {"project", "project, cascade", "universe"};
	const struct {
		const char *name, *hold;
		bool stored;
	} points[] = {
	    {"withdrawn, before the move", "setaside", false},
	    {"store moved aside", "setasidedone", false},
	    {"journal written", "configdbwrite", false},
	    {"at the commit point", "journalunlink", false},
	    {"stored, before the tear-down", "journalunlinked", true},
	};
	ravlend_process *server = &s.server;
	std::unique_ptr<ravlend_process> next;
	int n = 0;
	for (const auto &point : points) {
		const std::string what =
		    std::string(kinds[k]) + ", " + point.name;
		SCOPED_TRACE(what);
		const std::string tag = std::to_string(++n);
		std::string uname = "alpha", uid = "1";
		std::string as = s.root, owner = root_uid;
		if (k == universe) {
			uname = "k" + tag;
			const tenant t = new_tenant(s, uname, "own" + tag);
			ASSERT_FALSE(t.session.empty());
			uid = t.universe, as = t.session, owner = t.user;
		}
		const std::string name = "kp" + tag;
		const std::string pid = s.project(as, uid, name, owner);
		ASSERT_FALSE(pid.empty());
		// A session ends with the server: its clients post
		// with the superuser's session of the moment.
		const std::string token =
		    k == plain ? "" : s.token(as, pid, owner);
		auto post_path = [&] {
			return "/post?format=json&sync=1&token=" +
			    (k == plain ? token_of(s.root) + "&universe=" +
			                uname + "&project=" + name
			                : token);
		};
		std::string path = post_path();
		std::vector<std::string> objects;
		for (int i = 0; i < 5; i++) {
			http_response r =
			    request(s.submit, "POST", path, kCrash, "", "");
			ASSERT_EQ(r.status, 200) << r.body;
			objects.push_back(
			    unquote(json_doc(r.body).at("object")));
		}
		std::string remove = k == universe
		    ? R"({"action":"delete","type":"configuration/universe","key":{"name":")" +
		        uname + "\"}"
		    : R"({"action":"delete","type":"configuration/project","key":{"universe":)" +
		        uid + R"(,"name":")" + name + "\"}";
		remove += k == plain ? "}" : ",\"cascade\":true}";

		unlink((fault + ".held").c_str());
		std::ofstream(fault) << "hold " << point.hold;
		posting clients(s, path, 4);
		clients.wait(8);
		const uint16_t web = s.web;
		const std::string root = s.root;
		std::thread deletion(
		    [&, web, root] { mox(web, "[" + remove + "]", root); });
		const bool reached = held(fault);
		EXPECT_TRUE(reached)
		    << "the deletion never reached " << point.hold;
		if (reached)
			clients.wait(4);
		// Killed while held; the held call never goes on.
		server->stop(SIGKILL);
		std::ofstream(fault) << "none";
		deletion.join();
		clients.finish();
		objects.insert(objects.end(), clients.stored.begin(),
		    clients.stored.end());
		EXPECT_TRUE(clients.refused.empty())
		    << clients.summary()
		    << (clients.refused.empty() ? "" : clients.refused.front());

		next = shimmed(s.conf, fault);
		server = next.get();
		serve_from(s, *server);
		if (Test::HasFatalFailure())
			return;
		as = k == universe ? s.session(uname, "own" + tag) : s.root;
		path = post_path();
		EXPECT_EQ(aside_records(s), "");
		const std::string log = server->err();
		size_t present = 0, gone = 0;
		if (!point.stored) {
			ASSERT_FALSE(as.empty());
			present = objects.size() -
			    all_stored(s, as, uname, name, objects);
			EXPECT_GE(
			    rows_of(s, as, uname, name), (int)objects.size());
			// It serves, from the same store.
			http_response r =
			    request(s.submit, "POST", path, kCrash, "", "");
			EXPECT_EQ(r.status, 200) << r.body;
			if (strcmp(point.hold, "setaside") != 0)
				EXPECT_NE(log.find("its deletion is not "
				                   "stored; store taken "
				                   "back"),
				    std::string::npos)
				    << log;
		} else {
			EXPECT_TRUE(as.empty() || k != universe);
			if (k != universe)
				EXPECT_NE(request(s.web, "POST",
				              "/api/query?universe=" + uname +
				                  "&project=" + name,
				              "{\"select\":[\"fingerprint\"]"
				              "}",
				              as)
				              .status,
				    200);
			std::string dir = set_aside(s, uname, name);
			ASSERT_FALSE(dir.empty());
			dir.pop_back();
			gone = files_under(
			    s.dir.path + "/disk/_deleted/" + uname + "/" + dir,
			    objects);
			EXPECT_EQ(gone, objects.size());
			EXPECT_NE(log.find("its deletion is stored"),
			    std::string::npos)
			    << log;
			// The name made again starts empty.
			if (k == universe) {
				const tenant t =
				    new_tenant(s, uname, "new" + tag);
				uid = t.universe, as = t.session,
				owner = t.user;
			}
			ASSERT_FALSE(s.project(as, uid, name, owner).empty());
			EXPECT_EQ(rows_of(s, as, uname, name), 0);
		}
		// The figures of the case: answered 200, of them
		// present after the start, gone with the project.
		printf("[ figures  ] %s: acknowledged %zu, present %zu, "
		       "gone with the project %zu (%s)\n",
		    what.c_str(), objects.size(), present, gone,
		    clients.summary().c_str());
	}
	ravlend_result end = server->stop();
	EXPECT_EQ(end.status, 0) << end.err;
}

TEST(DeletedStores, AKillAtAnyPointOfAProjectsDeletionKeepsItWholeOrGone)
{
	kill_at_each_point(plain);
}

TEST(DeletedStores, AKillAtAnyPointOfACascadeKeepsTheProjectWholeOrGone)
{
	kill_at_each_point(cascade);
}

TEST(DeletedStores, AKillAtAnyPointOfAUniversesDeletionKeepsItWholeOrGone)
{
	kill_at_each_point(universe);
}

// A project whose deletion cannot be stored and whose store cannot be
// moved back either stays out of service (503) through a second deletion
// that is refused the same way, and through a start that cannot take its
// store back either (the start names the folder); a start that can takes
// it back, and the project serves every report it had, from that store.
TEST(DeletedStores, AStoreLeftAsideKeepsItsProjectOutAcrossStartsUntilItIsBack)
{
	fault_shim shim;
	const std::string fault = shim.control.path + "/fault";
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string pid = s.project(s.root, "1", "held", root_uid);
	ASSERT_FALSE(pid.empty());
	const std::string t = s.token(s.root, pid, root_uid);
	const std::string post = "/post?format=json&sync=1&token=" + t;
	std::vector<std::string> objects;
	for (int i = 0; i < 3; i++)
		objects.push_back(s.crash(t).first);
	const std::string remove =
	    R"([{"action":"delete","type":"configuration/project",)"
	    R"("key":{"universe":1,"name":"held"},"cascade":true}])";
	const std::string in_name =
	    "ls '" + s.dir.path + "/disk/alpha' | grep -c '^held$'";
	// Out of service, and nothing made under its name.
	auto out = [&](const char *when) {
		SCOPED_TRACE(when);
		EXPECT_EQ(
		    request(s.submit, "POST", post, kCrash, "", "").status,
		    503);
		EXPECT_EQ(shell_output(in_name), "0\n");
	};
	std::ofstream(fault) << "configsync 5 0\ntakeback 5 0";
	EXPECT_EQ(mox(s.web, remove, s.root).status, 503);
	std::ofstream(fault) << "none";
	EXPECT_TRUE(s.server.wait_for("store left set aside as held."));
	out("the commit and the take-back failed");
	std::ofstream(fault) << "configsync 5 0 again\ntakeback 5 0 again";
	EXPECT_EQ(mox(s.web, remove, s.root).status, 503);
	std::ofstream(fault) << "none";
	out("a second deletion refused");
	std::ofstream(fault) << "takeback 5 0";
	EXPECT_EQ(s.server.stop().status, 0);

	auto second = shimmed(s.conf, fault);
	serve_from(s, *second);
	if (HasFatalFailure())
		return;
	std::ofstream(fault) << "none";
	EXPECT_NE(second->err().find("store left set aside as held."),
	    std::string::npos)
	    << second->err();
	out("a start that cannot take the store back");
	std::ofstream(fault) << "configsync 5 0 third";
	EXPECT_EQ(mox(s.web, remove, s.root).status, 503);
	std::ofstream(fault) << "none";
	out("a deletion refused after that start");
	std::ofstream(fault) << "none";
	EXPECT_EQ(second->stop().status, 0);

	auto third = shimmed(s.conf, fault);
	serve_from(s, *third);
	if (HasFatalFailure())
		return;
	EXPECT_NE(third->err().find(
	              "Project [held]: its deletion is not stored; store "
	              "taken back"),
	    std::string::npos)
	    << third->err();
	EXPECT_EQ(all_stored(s, s.root, "alpha", "held", objects), 0u);
	EXPECT_EQ(rows_of(s, s.root, "alpha", "held"), (int)objects.size());
	EXPECT_EQ(request(s.submit, "POST", post, kCrash, "", "").status, 200);
	EXPECT_EQ(rows_of(s, s.root, "alpha", "held"), (int)objects.size() + 1);
	EXPECT_EQ(aside_records(s), "");
	EXPECT_EQ(third->stop().status, 0);
}

// The same for a universe: its deletion cannot be stored and its store
// cannot be moved back; a start that cannot take it back either names the
// folder, leaves nothing under the universe's name and keeps its project
// out of service (503); a start that can takes it back, and the project
// serves every report it had, from that store.
TEST(DeletedStores, AUniversesStoreLeftAsideKeepsItsProjectsOutUntilItIsBack)
{
	fault_shim shim;
	const std::string fault = shim.control.path + "/fault";
	deleted_server s;
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const tenant g = new_tenant(s, "gamma", "gus");
	ASSERT_FALSE(g.session.empty());
	const std::string &uid = g.universe, &as = g.session, &owner = g.user;
	const std::string pid = s.project(as, uid, "held", owner);
	ASSERT_FALSE(pid.empty());
	const std::string t = s.token(as, pid, owner);
	const std::string post = "/post?format=json&sync=1&token=" + t;
	std::vector<std::string> objects;
	for (int i = 0; i < 3; i++)
		objects.push_back(s.crash(t).first);
	const std::string remove =
	    R"([{"action":"delete","type":"configuration/universe","key":{"name":"gamma"},"cascade":true}])";
	const std::string in_name =
	    "ls '" + s.dir.path + "/disk' | grep -c '^gamma$'";
	auto out = [&](const char *when) {
		SCOPED_TRACE(when);
		EXPECT_EQ(
		    request(s.submit, "POST", post, kCrash, "", "").status,
		    503);
	};
	std::ofstream(fault) << "configsync 5 0\ntakeback 5 0";
	http_response refused = mox(s.web, remove, s.root);
	EXPECT_EQ(refused.status, 503) << refused.body;
	std::ofstream(fault) << "none";
	EXPECT_TRUE(s.server.wait_for("store left set aside as gamma."));
	out("the commit and the take-back failed");
	std::ofstream(fault) << "takeback 5 0";
	EXPECT_EQ(s.server.stop().status, 0);

	auto second = shimmed(s.conf, fault);
	serve_from(s, *second);
	if (HasFatalFailure())
		return;
	std::ofstream(fault) << "none";
	EXPECT_NE(second->err().find("store left set aside as gamma."),
	    std::string::npos)
	    << second->err();
	EXPECT_EQ(shell_output(in_name), "0\n");
	out("a start that cannot take the store back");
	std::ofstream(fault) << "configsync 5 0 again";
	EXPECT_EQ(mox(s.web, remove, s.root).status, 503);
	std::ofstream(fault) << "none";
	EXPECT_EQ(shell_output(in_name), "0\n");
	out("a deletion refused after that start");
	EXPECT_EQ(second->stop().status, 0);

	auto third = shimmed(s.conf, fault);
	serve_from(s, *third);
	if (HasFatalFailure())
		return;
	EXPECT_NE(third->err().find("Universe \"gamma\": its deletion is not "
	                            "stored; store taken back"),
	    std::string::npos)
	    << third->err();
	const std::string us = s.session("gamma", "gus");
	ASSERT_FALSE(us.empty());
	EXPECT_EQ(all_stored(s, us, "gamma", "held", objects), 0u);
	EXPECT_EQ(rows_of(s, us, "gamma", "held"), (int)objects.size());
	EXPECT_EQ(request(s.submit, "POST", post, kCrash, "", "").status, 200);
	EXPECT_EQ(rows_of(s, us, "gamma", "held"), (int)objects.size() + 1);
	EXPECT_EQ(aside_records(s), "");
	EXPECT_EQ(third->stop().status, 0);
}

// On two disks, a project's store moves aside on the first and not on the
// second, and the first cannot be moved back either: the deletion is
// refused, the project stays out of service (503) with the record of its
// move, and the next start takes its store back, whole: every report it
// had is served, and it takes reports again.
TEST(DeletedStores, APartialMoveThatCannotBeUndoneKeepsTheProjectOutUntilAStart)
{
	fault_shim shim;
	const std::string fault = shim.control.path + "/fault";
	deleted_server s(2);
	shim.started();
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string pid = s.project(s.root, "1", "split", root_uid);
	ASSERT_FALSE(pid.empty());
	const std::string t = s.token(s.root, pid, root_uid);
	const std::string post = "/post?format=json&sync=1&token=" + t;
	std::vector<std::string> objects;
	for (int i = 0; i < 4; i++)
		objects.push_back(s.crash(t).first);
	const std::string stores = "ls -d '" + s.dir.path +
	    "/disk/alpha/split' '" + s.dir.path +
	    "/disk2/alpha/split' 2>/dev/null | wc -l";
	ASSERT_EQ(shell_output(stores), "2\n");
	const std::string records = "find '" + s.dir.path +
	    "/disk/_deleted' '" + s.dir.path +
	    "/disk2/_deleted' -name '*.aside' 2>/dev/null";

	std::ofstream(fault) << "setaside 5 1\ntakeback 5 0";
	EXPECT_EQ(mox(s.web,
	              R"([{"action":"delete","type":"configuration/project",)"
	              R"("key":{"universe":1,"name":"split"},"cascade":true}])",
	              s.root)
	              .status,
	    503);
	std::ofstream(fault) << "none";
	EXPECT_TRUE(s.server.wait_for("Namespace split left set aside on"));
	EXPECT_EQ(request(s.submit, "POST", post, kCrash, "", "").status, 503);
	EXPECT_EQ(shell_output(stores), "1\n");
	const std::string left = shell_output(records);
	EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;
	EXPECT_EQ(s.server.stop().status, 0);

	ravlend_process next(s.conf);
	serve_from(s, next);
	if (HasFatalFailure())
		return;
	EXPECT_NE(next.err().find("Project [split]: its deletion is not "
	                          "stored; store taken back"),
	    std::string::npos)
	    << next.err();
	EXPECT_EQ(shell_output(stores), "2\n");
	EXPECT_EQ(shell_output(records), "");
	EXPECT_EQ(all_stored(s, s.root, "alpha", "split", objects), 0u);
	EXPECT_EQ(rows_of(s, s.root, "alpha", "split"), (int)objects.size());
	EXPECT_EQ(request(s.submit, "POST", post, kCrash, "", "").status, 200);
	EXPECT_EQ(
	    rows_of(s, s.root, "alpha", "split"), (int)objects.size() + 1);
	EXPECT_EQ(next.stop().status, 0);
}

// On two disks, a project's folder is on each; its column database stays
// on the disk it was made on, start after start: every row is found after
// a restart, and no second, empty database is made on the other disk.
TEST(StoreChanges, OnTwoDisksAProjectKeepsItsDatabaseAcrossStarts)
{
	deleted_server s(2);
	s.start();
	if (HasFatalFailure())
		return;
	const std::string root_uid = s.uid(s.root);
	const std::string pid = s.project(s.root, "1", "both", root_uid);
	ASSERT_FALSE(pid.empty());
	const std::string t = s.token(s.root, pid, root_uid);
	for (int i = 0; i < 4; i++)
		s.crash(t);
	EXPECT_EQ(rows_of(s, s.root, "alpha", "both"), 4);
	const std::string databases = "cd '" + s.dir.path +
	    "' && ls -d disk*/alpha/both/rvldb 2>/dev/null";
	const std::string made = shell_output(databases);
	ASSERT_EQ(std::count(made.begin(), made.end(), '\n'), 1) << made;
	EXPECT_EQ(s.server.stop().status, 0);
	for (int start = 0; start < 2; start++) {
		SCOPED_TRACE("start " + std::to_string(start + 2));
		ravlend_process next(s.conf);
		serve_from(s, next);
		if (HasFatalFailure())
			return;
		EXPECT_EQ(rows_of(s, s.root, "alpha", "both"), 4 + start);
		s.crash(t);
		EXPECT_EQ(rows_of(s, s.root, "alpha", "both"), 5 + start);
		EXPECT_EQ(shell_output(databases), made);
		EXPECT_EQ(next.stop().status, 0);
	}
}

} // namespace
} // namespace deleted_store_test
