// The real ravlend once it serves: a failure of what a request needs (the
// audit store's disk, descriptors) fails that request at most, never the
// server; a failure that does stop it (on a unit's thread) answers the
// request it was serving and ends within its deadline; a kill from outside
// while several reports are indexed sets none of them aside, and the one
// that kills the server at every start is set aside alone; reports kept
// for a failure of the storage are indexed as soon as it answers again.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "resource_env.h"
#include "submission_env.h"

namespace after_ready_test {

using submission_test::kTokenPost;
using submission_test::kTokenSync;
using submission_test::server;
namespace fs = std::filesystem;

using resource_test::connect_loopback;
using resource_test::fault_shim_preload;
using resource_test::files_named;
using resource_test::now_ms;
using resource_test::occurrences;
using resource_test::small_disk;

const std::string kTokenQuery(64, '9'); // query:post

// The status of a login of root (0: no connection, -1: closed unanswered).
int
login_status(uint16_t console_port, const char *password)
{
	http_client c(console_port, "", 30000);
	if (!c.connected())
		return 0;
	return c
	    .request("POST", "/api/login?universe=acme",
	        std::string("username=root&password=") + password,
	        "Content-Type: application/x-www-form-urlencoded\r\n")
	    .status;
}

int
post_status(uint16_t port, const std::string &host, bool sync = false)
{
	http_client c(port, "", 30000);
	if (!c.connected())
		return 0;
	return c
	    .request("POST",
	        std::string("/post?format=json&token=") +
	            (sync ? kTokenSync + "&sync=1" : kTokenPost),
	        submission_test::crash_report(host))
	    .status;
}

// The number of distinct hosts the project's rows hold (-1: no answer).
long
hosts_stored(uint16_t console_port)
{
	return submission_test::hosts_stored(console_port, kTokenQuery);
}

size_t
orphans(const std::string &objects)
{
	size_t n = 0;
	std::error_code ec;
	for (auto it = fs::directory_iterator(objects + "_orphans", ec);
	     !ec && it != fs::directory_iterator(); it.increment(ec))
		n++;
	return n;
}

// Received reports as a stopped server leaves them: `state` files ("ready."
// or "reindex.") named by received ids 3C000000000000xx, each of its own
// host "host-<i>".
std::vector<std::string>
plant(const std::string &objects, unsigned n, const std::string &state,
    size_t pad = 0)
{
	std::vector<std::string> ids;
	for (unsigned i = 0; i < n; i++) {
		char id[32];
		snprintf(id, sizeof id, "3C000000000000%02X", i);
		std::string bucket = objects + std::string(id, 12);
		fs::create_directories(bucket);
		std::string body = submission_test::crash_report("left");
		body.replace(body.find("\"timestamp\""), 0,
		    "\"hostname\":\"host-" + std::to_string(i) + "\",");
		if (pad != 0)
			body.insert(body.size() - 1,
			    ",\"pad\":\"" + std::string(pad, 'p') + "\"");
		std::ofstream(bucket + "/" + state + id + ".json") << body;
		ids.push_back(id);
	}
	return ids;
}


// The audit store's disk full while logins (right and wrong passwords) and
// submissions arrive: each is answered as it would be with room, the
// failure is logged when it begins (not once per entry), the server lives
// on, and entries are written again once there is room.
TEST(AfterReady, AFullAuditDiskFailsNoLoginAndNoSubmission)
{
	server s;
	s.password("secret-pw");
	const std::string audit = s.dir.path + "/audit";
	fs::create_directories(audit);
	small_disk disk(audit, "1m");
	if (!disk.ok)
		GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
	s.conf = default_config(s.dir,
	    ", \"audit\": {\"path\": \"" + audit + "/audit.db\"}");
	ravlend_result r = s.run([&] {
		ASSERT_EQ(login_status(s.console_port, "secret-pw"), 200);
		disk.fill();
		for (int round = 0; round < 4; round++) {
			SCOPED_TRACE(round);
			EXPECT_EQ(login_status(s.console_port, "secret-pw"), 200);
			EXPECT_EQ(login_status(s.console_port, "wrong-pw"), 403);
			EXPECT_EQ(post_status(s.port, "audit-full"), 200);
		}
		EXPECT_TRUE(s.process->wait_for("Audit entry insertion failed"))
		    << s.process->err();
		// Logged as it began, not once per entry.
		EXPECT_LE(occurrences(s.process->err(),
		              "Audit entry insertion failed"),
		    2u)
		    << s.process->err();
		disk.unfill();
		EXPECT_EQ(login_status(s.console_port, "secret-pw"), 200);
		EXPECT_TRUE(s.process->wait_for("Audit entries are written again"))
		    << s.process->err();
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.signal, 0) << r.err;
}

// Logins and submissions while the server has (next to) no descriptor
// left, at a limit a little above what it holds idle: each one is answered
// or its connection closed, what every request needs was made before the
// server served, the server never stops, and once descriptors are back a
// login and a submission made after the pressure are answered.
TEST(AfterReady, LoginsAndSubmissionsAtTheDescriptorLimitLeaveTheServerUp)
{
	server s;
	s.password("secret-pw");
	s.conf = default_config(s.dir, ", \"httpd\": {\"idle_timeout\": 2}");
	s.descriptor_limit = s.descriptors_beyond_idle(20);
	ravlend_result r = s.run([&] {
		for (int round = 0; round < 2; round++) {
			SCOPED_TRACE(round);
			std::vector<int> held;
			while (held.size() < s.descriptor_limit + 64) {
				int fd = connect_loopback(
				    held.size() % 2 ? s.port : s.console_port);
				if (fd < 0)
					break;
				held.push_back(fd);
				if (s.process->open_descriptors() + 2 >=
				        s.descriptor_limit &&
				    held.size() % 8 == 0)
					break;
			}
			// Under pressure: answered, refused or closed, as it
			// comes.
			for (int i = 0; i < 4; i++) {
				int login = login_status(s.console_port,
				    i % 2 ? "secret-pw" : "wrong-pw");
				EXPECT_TRUE(login == 0 || login == -1 ||
				    login == 200 || login == 403 || login == 503)
				    << login;
				int post = post_status(s.port, "pressed", i % 2);
				EXPECT_TRUE(post == 0 || post == -1 || post == 200 ||
				    post == 503)
				    << post;
			}
			for (int fd : held)
				close(fd);
			int login = 0, post = 0;
			for (long end = now_ms() + 60000; now_ms() < end &&
			     (login != 200 || post != 200);) {
				if (login != 200)
					login = login_status(
					    s.console_port, "secret-pw");
				if (post != 200)
					post = post_status(s.port, "after", true);
				if (login != 200 || post != 200)
					usleep(200000);
			}
			EXPECT_EQ(login, 200) << s.process->err();
			EXPECT_EQ(post, 200) << s.process->err();
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.signal, 0) << r.err;
	// Nothing a request or a back-off needs is made under the pressure.
	for (const char *made_late :
	    {"Unable to create storage dispatchers.", "Could not create timerset",
	        "unable to arm the accept back-off",
	        "Failed to create event descriptor"})
		EXPECT_EQ(r.err.find(made_late), std::string::npos)
		    << made_late << "\n"
		    << r.err;
}

// The event descriptors (hand-offs between units) the server holds.
unsigned
event_descriptors(pid_t pid)
{
	unsigned n = 0;
	std::error_code ec;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	for (const auto &e : fs::directory_iterator(dir, ec)) {
		std::error_code lec;
		if (fs::read_symlink(e.path(), lec).string() ==
		    "anon_inode:[eventfd]")
			n++;
	}
	return n;
}

// What requests need of other units (dispatchers to the disks, the query,
// authentication and listing units, the memory collector) is made before
// the server serves: logins, queries, symbol listings and submissions of
// every kind make no event descriptor.
TEST(AfterReady, RequestsMakeNoEventDescriptor)
{
	server s;
	s.password("secret-pw");
	s.rows += server::token(kTokenQuery, 1, "query:post");
	ravlend_result r = s.run([&] {
		unsigned before = event_descriptors(s.process->pid());
		ASSERT_GT(before, 0u);
		for (int round = 0; round < 3; round++) {
			EXPECT_EQ(login_status(s.console_port, "secret-pw"), 200);
			EXPECT_EQ(login_status(s.console_port, "wrong-pw"), 403);
			EXPECT_EQ(post_status(s.port, "made", round % 2), 200);
			EXPECT_GE(hosts_stored(s.console_port), 0);
			http_client c(s.console_port, "", 30000);
			EXPECT_NE(c.request("GET",
			               "/api/symfile?universe=acme&project=proj&"
			               "token=" +
			                   kTokenQuery)
			              .status,
			    0);
		}
		EXPECT_EQ(event_descriptors(s.process->pid()), before)
		    << s.process->err();
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// One api/mox request on the administration listener.
http_response
mox_request(uint16_t admin_port, const std::string &actions)
{
	http_client c(admin_port, "", 60000);
	return c.request("POST", "/api/mox", "{\"actions\":" + actions + "}");
}

// The outcome code of a request's first action (-1: none).
int
first_code(const http_response &r)
{
	size_t at = r.body.find("\"code\"");
	if (at == std::string::npos)
		return -1;
	at = r.body.find_first_of("0123456789", at);
	return at == std::string::npos ? -1 : atoi(r.body.c_str() + at);
}

// A change of the configuration that its database cannot store (its
// writes fail: no space, an I/O error) is answered with the server's
// status, 507 or 503; the server goes on by the configuration it had (a
// token changed or deleted still takes reports, a token created does not
// exist) and lives on; once the fault ends the same change is stored and
// counts at once.
TEST(AfterReady, AConfigurationChangeThatCannotBeStoredIsUndone)
{
	server s;
	const std::string control = s.dir.path + "/fault";
	auto arm = [&](const std::string &text) {
		std::ofstream(control, std::ios::trunc) << text;
	};
	arm("");
	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	const std::string key = "{\"id\":\"" + kTokenPost + "\"}";
	const std::string modify =
	    "[{\"action\":\"modify\",\"type\":\"configuration/api_token\","
	    "\"key\":" +
	    key + ",\"fields\":{\"capabilities\":\"symbol:post\"}}]";
	const std::string remove =
	    "[{\"action\":\"delete\",\"type\":\"configuration/api_token\","
	    "\"key\":" +
	    key + "}]";
	const std::string create =
	    "[{\"action\":\"create\",\"type\":\"configuration/api_token\","
	    "\"object\":{\"id\":\"00\",\"project\":1,\"owner\":1,"
	    "\"capabilities\":\"error:post\"}}]";
	const std::string list =
	    "[{\"action\":\"get\",\"type\":\"configuration/api_token\"}]";
	struct change {
		const char *name;
		const std::string &actions;
	} const changes[] = {
	    {"modify", modify}, {"delete", remove}, {"create", create}};
	// A failed write fails the change as it is made, a failed flush as it
	// is committed, after the server took it up.
	struct fault {
		const char *call;
		int error;
		int status;
	} const faults[] = {{"configwrite", ENOSPC, 507},
	    {"configwrite", EIO, 503}, {"configsync", EIO, 503}};

	ravlend_result r = s.run([&] {
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
		ASSERT_NE(s.admin_port, 0);
		size_t tokens = occurrences(
		    mox_request(s.admin_port, list).body, "\"capabilities\"");
		ASSERT_GT(tokens, 0u);
		for (const fault &f : faults) {
			for (const change &c : changes) {
				SCOPED_TRACE(std::string(c.name) + " " + f.call +
				    " " + std::to_string(f.error));
				arm(std::string(f.call) + " " +
				    std::to_string(f.error));
				http_response a =
				    mox_request(s.admin_port, c.actions);
				arm("");
				EXPECT_EQ(a.status, f.status) << a.body;
				EXPECT_GT(first_code(a), 0) << a.body;
				// The earlier configuration is the one served.
				EXPECT_EQ(post_status(s.port, "unchanged"), 200);
				EXPECT_EQ(occurrences(
				              mox_request(s.admin_port, list).body,
				              "\"capabilities\""),
				    tokens);
			}
		}
		// The fault ended: the change is stored and counts.
		http_response a = mox_request(s.admin_port, modify);
		EXPECT_EQ(a.status, 200) << a.body;
		EXPECT_EQ(first_code(a), 0) << a.body;
		EXPECT_EQ(post_status(s.port, "changed"), 403);
	});
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.signal, 0) << r.err;
	EXPECT_EQ(r.err.find("Failed to commit"), std::string::npos) << r.err;
	// Failed flushes met changes the server had taken up.
	EXPECT_NE(r.err.find("the change is undone"), std::string::npos)
	    << r.err;
	EXPECT_EQ(shell_output("sqlite3 '" + s.dir.path +
	              "/db/config.db' \"SELECT capabilities FROM api_token "
	              "WHERE hex(id) = upper('" +
	              kTokenPost + "')\""),
	    "symbol:post\n");
}

// The text of a request's first action ("": none).
std::string
first_text(const http_response &r)
{
	std::string text =
	    submission_test::json_member(r.body, "results.0.text");
	return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
}

// A type's handler that fails for the host's reason while it takes up a
// new object (a column's files that cannot grow, a settings file that
// cannot be written) fails the action as the server's: 507 for no space,
// 503 otherwise, the action's code 1 with the handler's text, and nothing
// of the object is left, so the same create succeeds once the fault
// ends. Before, the handlers' refusals that no code marked were answered
// as the client's (200).
TEST(AfterReady, AHandlersFailureOfTheHostIsTheServers)
{
	server s;
	const std::string control = s.dir.path + "/fault";
	std::ofstream(control, std::ios::trunc) << "";
	auto arm = [&](const std::string &text) {
		std::ofstream(control, std::ios::trunc) << text;
	};
	auto create = [](const char *type, const std::string &object) {
		return std::string("[{\"action\":\"create\",\"type\":"
		                   "\"configuration/") +
		    type + "\",\"object\":" + object + "}]";
	};
	auto attribute = [&](const char *name) {
		return create("attribute",
		    std::string("{\"project\":1,\"name\":\"") + name +
		        "\",\"type\":\"uint64\",\"format\":\"none\","
		        "\"description\":\"d\"}");
	};
	const std::string report = create("report",
	    "{\"id\":0,\"owner\":1,\"project\":1,\"title\":\"t\","
	    "\"period\":\"week\",\"day\":1,\"hour\":9,\"timezone\":\"UTC\","
	    "\"widgets\":\"{}\",\"include_users\":0,\"rcpt\":\"a@x.test\"}");
	const std::string watcher = create("watcher_new",
	    "{\"name\":\"w1\",\"project\":1,\"owner\":1,\"event_type\":"
	    "\"object\",\"action\":\"/bin/true\",\"action_type\":\"script\","
	    "\"period\":300,\"sum\":1,\"settings\":\"{}\"}");
	const struct {
		const char *name;
		std::string actions;
		const char *call;
		int error;
		int status;
	} cases[] = {
	    {"attribute, no space for its column", attribute("grow1"),
	        "dbwrite", ENOSPC, 507},
	    {"attribute, its column cannot be written", attribute("grow2"),
	        "dbwrite", EIO, 503},
	    {"report, its settings cannot be written", report, "settingswrite",
	        EIO, 503},
	    {"watcher, no space for its settings", watcher, "settingswrite",
	        ENOSPC, 507},
	};
	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	// A watcher's program may lie outside the trusted folder.
	setenv("WATCHER_DEBUG", "1", 1);
	ravlend_result r = s.run([&] {
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
		unsetenv("WATCHER_DEBUG");
		ASSERT_NE(s.admin_port, 0);
		for (const auto &c : cases) {
			SCOPED_TRACE(c.name);
			arm(std::string(c.call) + " " +
			    std::to_string(c.error));
			http_response a = mox_request(s.admin_port, c.actions);
			arm("");
			EXPECT_EQ(a.status, c.status) << a.body;
			EXPECT_EQ(first_code(a), 1) << a.body;
			EXPECT_NE(first_text(a), "") << a.body;
			// Nothing of it was kept: the same object is created.
			a = mox_request(s.admin_port, c.actions);
			EXPECT_EQ(a.status, 200) << a.body;
			EXPECT_EQ(first_code(a), 0) << a.body;
		}
		// The server serves on.
		EXPECT_EQ(post_status(s.port, "after"), 200);
	});
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	unsetenv("WATCHER_DEBUG");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.signal, 0) << r.err;
	EXPECT_EQ(r.err.find("Failed to commit"), std::string::npos) << r.err;
}

// A tenant's stored row that its handler cannot take up for the host's
// reason (a watcher's settings file that cannot be written) stops the
// start, naming the row, where a row of the tenant's own making is
// skipped; once the fault ends the same database starts and serves it.
TEST(AfterReady, AStoredRowTheHostCannotTakeUpStopsTheStart)
{
	server s;
	s.rows += "INSERT INTO watcher_new VALUES (1, 2, 'w1', 1, 1, "
	          "'object', '/bin/true', NULL, 'script', 300, 1, '{}');";
	s.sqlite(s.rows);
	s.rows.clear();
	const std::string control = s.dir.path + "/fault";
	std::ofstream(control, std::ios::trunc) << "settingswrite 5";
	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	setenv("WATCHER_DEBUG", "1", 1);
	ravlend_result r =
	    run_ravlend({"-f", "-c", s.conf}, "", SIGTERM, 120000);
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("Failed to load [watcher_new] \"w1\" of project "
	                     "\"proj\" (universe \"acme\"): failed to "
	                     "generate settings file"),
	    std::string::npos)
	    << r.err;
	EXPECT_EQ(r.err.find("Skipped"), std::string::npos) << r.err;
	// The fault ended: the row loads.
	std::string listed;
	r = s.run([&] {
		listed = mox_request(s.admin_port,
		    "[{\"action\":\"get\",\"type\":\"configuration/"
		    "watcher_new\"}]")
		             .body;
	});
	unsetenv("WATCHER_DEBUG");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(listed.find("\"w1\""), std::string::npos) << listed;
}

// What the object itself gets wrong keeps its answer: HTTP 200, the
// action's code 1 and its text, for the server's own administration
// requests (no user) and for a universe's administrator who is no
// superuser, on every kind of refusal the object can earn.
TEST(AfterReady, AnObjectsOwnRefusalKeepsItsAnswer)
{
	server s;
	const char password[] = "annpass12";
	std::string hex;
	for (const char *c = password; *c != '\0'; c++) {
		char b[3];
		snprintf(b, sizeof b, "%02x", (unsigned char)*c);
		hex += b;
	}
	auto create = [](const char *type, const std::string &object) {
		return std::string("[{\"action\":\"create\",\"type\":"
		                   "\"configuration/") +
		    type + "\",\"object\":" + object + "}]";
	};
	const struct {
		const char *name;
		std::string actions;
		const char *text; // the whole text, or its start when it ends
		                  // in "..."
		bool as_ann;      // by acme's administrator, not superuser
	} cases[] = {
	    {"a name too short",
	        create("project",
	            "{\"universe\":1,\"name\":\"x\","
	            "\"owner\":1}"),
	        "field name has invalid characters", false},
	    {"a name taken",
	        create("project",
	            "{\"universe\":1,\"name\":\"proj\","
	            "\"owner\":1}"),
	        "duplicate object creation attempt", false},
	    {"a universe that does not exist",
	        create("project",
	            "{\"universe\":99,\"name\":\"orphan\",\"owner\":1}"),
	        "cannot create object in another tenant", false},
	    {"no such object",
	        "[{\"action\":\"modify\",\"type\":\"configuration/project\","
	        "\"key\":{\"universe\":1,\"name\":\"none\"},\"fields\":"
	        "{\"deleted\":1}}]",
	        "Object not found", false},
	    {"a key that may not change",
	        "[{\"action\":\"modify\",\"type\":\"configuration/project\","
	        "\"key\":{\"universe\":1,\"name\":\"proj\"},\"fields\":"
	        "{\"name\":\"other\"}}]",
	        "primary keys may not be mutated", false},
	    {"a column type",
	        create("attribute",
	            "{\"project\":1,\"name\":\"col\","
	            "\"type\":\"colour\",\"description\":\"d\"}"),
	        "unknown column type", false},
	    {"an attribute name taken",
	        create("attribute",
	            "{\"project\":1,\"name\":"
	            "\"hostname\",\"type\":\"uint64\","
	            "\"description\":\"d\"}"),
	        "attribute already exists", false},
	    {"a capability",
	        create("api_token",
	            "{\"id\":\"00\",\"project\":1,\"owner\":1,"
	            "\"capabilities\":\"error:pnst\"}"),
	        "unknown capability", false},
	    {"a scrubber's expression",
	        create("scrubber",
	            "{\"id\":0,\"name\":\"s1\",\"project\":1,\"regexp\":\"(\","
	            "\"format\":\"all\",\"target\":\"all\",\"enable\":1}"),
	        "regexp compilation failure...", false},
	    {"rules that are no JSON",
	        create("deduplication",
	            "{\"project\":1,\"name\":\"d1\",\"owner\":1,\"priority\":1,"
	            "\"enabled\":1,\"rules\":\"not json\"}"),
	        "rules is invalid JSON", false},
	    {"a rule's expression",
	        create("deduplication",
	            "{\"project\":1,\"name\":\"d2\",\"owner\":1,\"priority\":1,"
	            "\"enabled\":1,\"rules\":\"[{\\\"function\\\":\\\"(\\\","
	            "\\\"actions\\\":\\\"i\\\"}]\"}"),
	        "regex compilation failed...", false},
	    {"a retention policy",
	        create("project_retention", "{\"project\":1,\"rules\":\"{\"}"),
	        "Invalid retention policy JSON", false},
	    {"saved queries",
	        create("query",
	            "{\"name\":\"q1\",\"project\":1,\"owner\":1,"
	            "\"queries\":\"{}\"}"),
	        "must have between [1, RVL_QUERY_MAX] queries", false},
	    {"a listener's port",
	        create("listener",
	            "{\"id\":0,\"groupname\":\"g\","
	            "\"protocol\":0,\"type\":\"http/mox\","
	            "\"address\":\"127.0.0.1\",\"service\":"
	            "\"80a\",\"backlog\":1,\"undeletable\":"
	            "0}"),
	        "Service must be an integer", false},
	    {"a bucket of a token",
	        create("api_token",
	            "{\"id\":\"00\",\"project\":1,\"owner\":1,\"capabilities\":"
	            "\"error:post\",\"metadata\":\"{\\\"buckets\\\":{\\\"b\\\":"
	            "{}}}\"}"),
	        "attributes field is required", false},
	    {"another tenant's project",
	        create("attribute",
	            "{\"project\":2,\"name\":\"col\","
	            "\"type\":\"uint64\","
	            "\"description\":\"d\"}"),
	        "cannot create object in another tenant", true},
	    {"a right", create("universe", "{\"name\":\"mine\"}"),
	        "permission denied", true},
	};
	std::string session;
	ravlend_result r = s.run([&] {
		ASSERT_NE(s.admin_port, 0);
		http_response a = mox_request(s.admin_port,
		    create("users",
		        "{\"username\":\"ann\",\"email\":\"ann@x.test\","
		        "\"method\":\"password\",\"password\":\"" +
		            hex +
		            "\",\"universe\":1,\"role\":\"admin\","
		            "\"superuser\":0}"));
		ASSERT_EQ(first_code(a), 0) << a.body;
		http_client l(s.console_port, "", 60000);
		http_response in = l.request("POST", "/api/login?universe=acme",
		    std::string("username=ann&password=") + password,
		    "Content-Type: application/x-www-form-urlencoded\r\n");
		ASSERT_EQ(in.status, 200) << in.body;
		std::string token =
		    submission_test::json_member(in.body, "token");
		ASSERT_GT(token.size(), 2u) << in.body;
		session = token.substr(1, token.size() - 2);
		for (const auto &c : cases) {
			SCOPED_TRACE(c.name);
			http_client m(s.admin_port, "", 60000);
			http_response a = m.request("POST", "/api/mox",
			    "{\"actions\":" + c.actions + "}",
			    c.as_ann ? "X-Ravlen-Token: " + session + "\r\n"
			             : std::string());
			EXPECT_EQ(a.status, 200) << a.body;
			EXPECT_EQ(first_code(a), 1) << a.body;
			std::string want = c.text;
			if (want.size() > 3 &&
			    want.compare(want.size() - 3, 3, "...") == 0)
				EXPECT_EQ(
				    first_text(a).substr(0, want.size() - 3),
				    want.substr(0, want.size() - 3))
				    << a.body;
			else
				EXPECT_EQ(first_text(a), want) << a.body;
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A failure that stops the server on an index unit's thread (a test switch
// makes the first report's indexing fail so, with or without its
// namespace's lock held, which the stop's steps then wait for): the client
// waiting for that report is answered 503, the server stops with status 1
// within the stop's deadline (20 s) either way, and the report is kept:
// the next start stores it.
TEST(AfterReady, AFailureWhileIndexingIsAnswered503AndTheStopIsBounded)
{
	const struct {
		const char *how;
		bool deadline; // the stop ends at its deadline
	} cases[] = {{"fail", false}, {"faillocked", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.how);
		server s;
		s.rows += server::token(kTokenQuery, 1, "query:post");
		s.sqlite(s.rows);
		s.rows.clear();
		setenv("RVL_TEST_INDEX_ABORT", (std::string("0:") + c.how).c_str(),
		    1);
		ravlend_process p(s.conf);
		unsetenv("RVL_TEST_INDEX_ABORT");
		s.port = p.submission_port(60000);
		ASSERT_NE(s.port, 0) << p.err();
		ASSERT_TRUE(s.wait_ready()) << p.err();
		http_client client(s.port, "", 120000);
		long sent = now_ms();
		http_response resp = client.request("POST",
		    "/post?format=json&sync=1&token=" + kTokenSync,
		    submission_test::crash_report("failing"));
		EXPECT_EQ(resp.status, 503) << resp.body << p.err();
		EXPECT_NE(resp.body.find("the server failed while indexing"),
		    std::string::npos)
		    << resp.body;
		// Answered before the stop's drain would have given up on it.
		EXPECT_LT(now_ms() - sent, 10000);
		ravlend_result r = p.stop(0, 120000);
		long stopped = now_ms() - sent;
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 1) << r.err;
		EXPECT_LT(stopped, 60000) << r.err;
		EXPECT_EQ(r.err.find("requests still unanswered"),
		    std::string::npos)
		    << r.err;
		EXPECT_EQ(r.err.find("did not end within 20 seconds") !=
		        std::string::npos,
		    c.deadline)
		    << r.err;
		// Kept, and stored by the next start.
		long hosts = -1;
		r = s.run([&] {
			for (int i = 0; i < 300 && hosts != 1; i++) {
				hosts = hosts_stored(s.console_port);
				if (hosts != 1)
					usleep(100000);
			}
		});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(hosts, 1);
	}
}

// Reports that were being indexed together when the server was killed from
// outside ("reindex." files: each one's indexing interrupted once, in
// company), one of them a report whose indexing kills the server every
// time (a test switch): each is indexed again alone, so that only the one
// that kills it is set aside (after the start that was killed while it was
// indexed alone); every other one is stored, once.
TEST(AfterReady, OnlyTheReportThatKillsTheServerIsSetAside)
{
	server s;
	// A report a chunk: the start hands them to every indexing unit at
	// once, as a large store does.
	s.conf = default_config(s.dir,
	    ", \"loader\": {\"chunk_size\": 1}, \"indexing\": {\"cores\": 8}");
	s.rows += server::token(kTokenQuery, 1, "query:post");
	ravlend_result r = s.run([] {});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string objects = s.dir.path + "/disk/acme/proj/_objects/";
	// Large enough that their indexings overlap.
	const unsigned n = 16;
	std::vector<std::string> ids = plant(objects, n, "reindex.", 1 << 20);
	const std::string poison = ids[n / 2];
	setenv("RVL_TEST_INDEX_ABORT", (poison + ":kill").c_str(), 1);
	// Starts until one serves: the poison kills at most one (indexed
	// alone, it is renamed "retry.", and the next start sets it aside).
	int killed = 0;
	long hosts = -1;
	for (int start = 0; start < 4; start++) {
		ravlend_process p(s.conf);
		uint16_t port = p.console_port(60000);
		bool served = port != 0 && p.wait_for("Loader complete.", 120000);
		if (!served) {
			ravlend_result k = p.stop(0, 60000);
			EXPECT_EQ(k.signal, SIGKILL) << k.err;
			EXPECT_NE(k.err.find("test: indexing is killed"),
			    std::string::npos)
			    << k.err;
			killed++;
			continue;
		}
		for (int i = 0; i < 300 && hosts != (long)(n - 1); i++) {
			hosts = hosts_stored(port);
			if (hosts != (long)(n - 1))
				usleep(100000);
		}
		r = p.stop();
		break;
	}
	unsetenv("RVL_TEST_INDEX_ABORT");
	EXPECT_EQ(killed, 1);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(hosts, (long)(n - 1));
	EXPECT_EQ(orphans(objects), 1u);
	EXPECT_TRUE(fs::exists(objects + "_orphans/retry." + poison + ".json"));
	EXPECT_EQ(files_named(objects, "tx."), (size_t)(n - 1));
	EXPECT_EQ(files_named(objects, "ready."), 0u);
	EXPECT_EQ(files_named(objects, "reindex."), 0u);
	EXPECT_EQ(files_named(objects, "retry."), 0u);
}

// Lines of `log` that begin (after their stamp) with `what`.
std::vector<std::string>
lines_with(const std::string &log, const std::string &what)
{
	std::vector<std::string> out;
	size_t at = 0;
	while ((at = log.find(what, at)) != std::string::npos) {
		size_t begin = log.rfind('\n', at);
		begin = begin == std::string::npos ? 0 : begin + 1;
		size_t end = log.find('\n', at);
		out.push_back(log.substr(begin, end - begin));
		at = end == std::string::npos ? log.size() : end;
	}
	return out;
}

// Acknowledged reports kept on disk while their files could not be opened
// (a preloaded shim answers "Too many open files", or a failure of the
// storage: "Input/output error", "Permission denied"), more than one round
// takes (rounds of 8 here): while the failure lasts, a round that indexes
// nothing waits for the interval; once the storage answers again, the
// first round to find it so is followed by the next at once, round after
// round, without waiting for the interval: of the rounds after the fault
// clears one is started by the timer, the other five by the end of the
// one before. The failures are logged once per step and error with a
// count, never a line per report.
TEST(AfterReady, KeptReportsAreIndexedAsFastAsTheStorageAllows)
{
	const struct {
		const char *name;
		int number;
		const char *text;
	} errors[] = {{"EMFILE", EMFILE, "Too many open files"},
	    {"EIO", EIO, "Input/output error"},
	    {"EACCES", EACCES, "Permission denied"}};
	for (const auto &fault : errors) {
		SCOPED_TRACE(fault.name);
		server s;
		s.conf = default_config(s.dir,
		    ", \"loader\": {\"retry_interval\": 3, \"chunk_size\": 8}");
		s.rows += server::token(kTokenQuery, 1, "query:post");
		s.password("secret-pw");
		const unsigned reports = 48, chunk = 8;
		const std::string objects =
		    s.dir.path + "/disk/acme/proj/_objects/";
		plant(objects, reports, "ready.");
		s.sqlite(s.rows);
		s.rows.clear();
		const std::string control = s.dir.file(
		    "fault", "reportopen " + std::to_string(fault.number));
		const std::string preload = fault_shim_preload();
		setenv("LD_PRELOAD", preload.c_str(), 1);
		setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
		ravlend_process p(s.conf);
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
		s.console_port = p.console_port(60000);
		ASSERT_NE(s.console_port, 0) << p.err();
		const std::string session = s.login("secret-pw");
		// Every report failed and was kept, and two rounds found the storage
		// failing still.
		EXPECT_TRUE(p.wait_for("wait for the next round", 60000))
		    << p.err();
		for (long end = now_ms() + 60000;
		     occurrences(p.err(), "wait for the next round") < 2 &&
		     now_ms() < end;)
			usleep(100000);
		EXPECT_EQ(hosts_stored(s.console_port), 0);
		EXPECT_EQ(resource_test::kept_reports(s.console_port, session),
		    (long)reports);
		const std::string failing = p.err();
		ASSERT_EQ(unlink(control.c_str()), 0);
		long hosts = 0;
		for (long end = now_ms() + 120000;
		     hosts != (long)reports && now_ms() < end; usleep(200000))
			hosts = hosts_stored(s.console_port);
		// The last round's line is written once its reports are done.
		for (long end = now_ms() + 60000;
		     p.err().find("0 wait for the next round") ==
		         std::string::npos &&
		     now_ms() < end;)
			usleep(100000);
		EXPECT_EQ(
		    resource_test::kept_reports(s.console_port, session), 0);
		ravlend_result r = p.stop();
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(hosts, (long)reports) << r.err;
		EXPECT_EQ(files_named(objects, "ready."), 0u);
		EXPECT_EQ(files_named(objects, "tx."), (size_t)reports);
		// While the storage failed, no round followed another at once.
		EXPECT_EQ(occurrences(failing, "at once after the last"), 0u)
		    << failing;
		// Once it answered: one round started by the timer indexed some, and
		// each of the others followed the one before at once.
		std::string after = r.err.substr(failing.size());
		size_t timed = 0, chained = 0;
		for (const std::string &l : lines_with(after, "Retry round")) {
			if (l.find("at once after the last") !=
			    std::string::npos)
				chained++;
			else if (l.find("Retry round: 0 of") ==
			    std::string::npos)
				timed++;
		}
		EXPECT_EQ(timed, 1u) << after;
		EXPECT_EQ(chained, reports / chunk - 1) << after;
		// The failures are told once per step and error, with a count: far
		// fewer lines than reports.
		size_t told = occurrences(r.err, fault.text);
		printf(
		    "%s: %u kept reports: %zu rounds after the fault cleared "
		    "(%zu "
		    "at once after the last), %zu lines naming the failure\n",
		    fault.name, reports, timed + chained, chained, told);
		EXPECT_LT(told, (size_t)reports / 4) << r.err;
	}
}

// A stored report, or an attachment of it, whose file does not open for
// any reason but its absence is the server's failure, whatever the error
// number: api/get and api/list answer 503 with the reason (before, 404
// "no such object", 500 "damaged object" or 422 as if the request were
// wrong). A file that is not there is still absent (404), and what the
// request names wrongly keeps its answer.
TEST(AfterReady, AStoredFileThatDoesNotOpenIsTheServersFailure)
{
	server s;
	s.password("secret-pw");
	const std::string control = s.dir.path + "/fault";
	auto arm = [&](const std::string &text) {
		std::ofstream(control, std::ios::trunc) << text;
	};
	arm("");
	// The report and its attachment are stored by a first run, so that the
	// second starts with neither read.
	std::string object;
	ravlend_result r = s.run([&] {
		http_client c(s.port, "", 60000);
		http_response crash = c.request("POST",
		    "/post?format=json&sync=1&token=" + kTokenSync,
		    submission_test::crash_report("stored"));
		ASSERT_EQ(crash.status, 200) << crash.body;
		std::smatch m;
		ASSERT_TRUE(std::regex_search(
		    crash.body, m, std::regex("\"object\": ?\"([0-9a-f]+)\"")))
		    << crash.body;
		object = m[1];
		http_response att = c.request("POST",
		    "/post?token=" + kTokenSync + "&object=" + object +
		        "&attachment_name=a.txt",
		    "attached");
		ASSERT_EQ(att.status, 200) << att.body;
	});
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_FALSE(object.empty());

	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	r = s.run([&] {
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
		const std::string session = s.login("secret-pw");
		ASSERT_FALSE(session.empty());
		const std::string q = "?universe=acme&project=proj&object=";
		const std::string report = "/api/get" + q + object;
		const std::string attachment =
		    report + "&attachment_name=a.txt";
		const std::string list = "/api/list" + q + object;
		struct row {
			int error; // of the stored files' opens; 0: none
			std::string path;
			int status;
			std::string says; // part of the answer
		} const rows[] = {
		    // Nothing of the attachment is read before these.
		    {ESTALE, attachment, 503, strerror(ESTALE)},
		    {EMFILE, attachment, 503, strerror(EMFILE)},
		    {ESTALE, list, 503, strerror(ESTALE)},
		    {EROFS, list, 503, strerror(EROFS)},
		    {EIO, list, 503, strerror(EIO)},
		    {EMFILE, list, 503, strerror(EMFILE)},
		    {EMFILE, report, 503, strerror(EMFILE)},
		    {ENFILE, report, 503, strerror(ENFILE)},
		    {EIO, report, 503, strerror(EIO)},
		    {ESTALE, report, 503, strerror(ESTALE)},
		    {EACCES, report, 503, strerror(EACCES)},
		    // A file that is not there is absent; so is a report never
		    // stored, and a rendering no report has.
		    {ENOENT, report, 404, strerror(ENOENT)},
		    {ENOENT, attachment, 404, strerror(ENOENT)},
		    {0, "/api/get" + q + "7777", 404, strerror(ENOENT)},
		    {0, report + "&resource=xml", 404, "resource not found"},
		    // Once the files open again, all of it reads.
		    {0, list, 200, "\"name\":\"a.txt\""},
		    {0, attachment, 200, "attached"},
		    {0, report, 200, "stored"},
		};
		for (const row &w : rows) {
			SCOPED_TRACE(w.path + " " + std::to_string(w.error));
			arm(w.error != 0
			        ? "storedopen " + std::to_string(w.error)
			        : "");
			http_client c(s.console_port, "", 60000);
			http_response a = c.request("GET", w.path, "",
			    "Cookie: token=" + session + "\r\n");
			arm("");
			EXPECT_EQ(a.status, w.status) << a.body;
			EXPECT_NE(a.body.find(w.says), std::string::npos)
			    << a.body;
		}
	});
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.signal, 0) << r.err;
}

} // namespace after_ready_test
