// The service layer of the real ravlend: companion-service descriptors,
// the signed registration with a companion service (a small HTTP server in
// this process) and its retry schedule, api/svclayer, the companion-service
// login and api/config authentication, and the outside proxy's place in
// front of the console listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <openssl/hmac.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../access/hex.h"
#include "../http/http_client.h"
#include "../http/json_doc.h"
#include "../http/tls_fixture.h"
#include "../nginx_process.h"
#include "../ravlend_process.h"
#include "../submission/resource_env.h"
#include "integrations_env.h"

using integrations_test::eventually;
using integrations_test::read_file;

namespace {

const char kSecret[] = "s3cret-Never-Logged-71";

std::string
hmac_hex(const std::string &secret, const std::string &text)
{
	unsigned char out[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	HMAC(EVP_sha256(), secret.data(), (int)secret.size(),
	    reinterpret_cast<const unsigned char *>(text.data()), text.size(),
	    out, &n);
	return access_test::hex(out, n);
}

// The text of the string member at a dotted path ("" when absent).
std::string
string_at(const json_doc &d, const std::string &path)
{
	std::string json = d.at(path);
	json_object *o = json_tokener_parse(json.c_str());
	std::string out = json_object_is_type(o, json_type_string)
	    ? json_object_get_string(o)
	    : "";
	json_object_put(o);
	return out;
}

bool
is_hex64(const std::string &s)
{
	return s.size() == 64 &&
	    s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A companion service: answers each POST with the next scripted body (the
// last one repeats); "HANG" holds the request unanswered until the client
// gives up.
class fake_companion {
public:
	struct request {
		std::chrono::steady_clock::time_point at;
		std::string head, body;
	};

	explicit fake_companion(std::vector<std::string> replies)
	    : replies_(std::move(replies))
	{
		fd_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		if (bind(fd_, (sockaddr *)&a, sizeof a) != 0 ||
		    listen(fd_, 16) != 0 ||
		    getsockname(fd_, (sockaddr *)&a, &len) != 0)
			ADD_FAILURE() << "fake companion cannot listen";
		port_ = ntohs(a.sin_port);
		thread_ = std::thread([this] { serve(); });
	}
	~fake_companion()
	{
		stop_ = true;
		thread_.join();
		close(fd_);
	}
	std::string
	url() const
	{
		return "http://127.0.0.1:" + std::to_string(port_);
	}
	std::vector<request>
	requests()
	{
		std::lock_guard<std::mutex> g(mtx_);
		return requests_;
	}

private:
	void
	serve()
	{
		while (!stop_) {
			pollfd p = {fd_, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			int c = accept(fd_, nullptr, nullptr);
			if (c >= 0)
				answer(c);
		}
	}
	void
	answer(int c)
	{
		std::string in;
		size_t body_at = std::string::npos, length = 0;
		auto end =
		    std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (!stop_ && std::chrono::steady_clock::now() < end) {
			if (body_at != std::string::npos &&
			    in.size() >= body_at + length)
				break;
			pollfd p = {c, POLLIN, 0};
			if (poll(&p, 1, 100) <= 0)
				continue;
			char buf[4096];
			ssize_t n = read(c, buf, sizeof buf);
			if (n <= 0)
				break;
			in.append(buf, (size_t)n);
			size_t h = in.find("\r\n\r\n");
			if (body_at == std::string::npos &&
			    h != std::string::npos) {
				body_at = h + 4;
				size_t cl = in.find("Content-Length: ");
				if (cl != std::string::npos && cl < h)
					length =
					    (size_t)atol(in.c_str() + cl + 16);
			}
		}
		std::string reply;
		{
			std::lock_guard<std::mutex> g(mtx_);
			requests_.push_back({std::chrono::steady_clock::now(),
			    in.substr(0, body_at), in.substr(body_at)});
			reply = replies_[std::min(
			    requests_.size() - 1, replies_.size() - 1)];
		}
		if (reply == "HANG") {
			// Until the server's transfer time-out closes it.
			pollfd p = {c, POLLIN, 0};
			poll(&p, 1, 5000);
		} else {
			std::string out =
			    "HTTP/1.1 200 OK\r\nContent-Type: "
			    "application/json\r\nConnection: close\r\n"
			    "Content-Length: " +
			    std::to_string(reply.size()) + "\r\n\r\n" + reply;
			(void)!write(c, out.data(), out.size());
		}
		close(c);
	}

	std::vector<std::string> replies_;
	int fd_ = -1;
	uint16_t port_ = 0;
	std::atomic<bool> stop_{false};
	std::mutex mtx_;
	std::vector<request> requests_;
	std::thread thread_;
};

std::string
descriptor(const std::string &name, const std::string &server,
    const std::string &resource, bool proxy,
    const std::string &secret = kSecret)
{
	return "{\"name\": \"" + name + "\", \"secret\": \"" + secret +
	    "\", \"server\": \"" + server + "\", \"resource\": \"" + resource +
	    "\", \"proxy\": " + (proxy ? "true" : "false") + "}";
}

// A ravlend with a superuser "root" and a member "alice" of universe acme,
// its service layer's descriptors in dir/services.d; with debug, logging
// everything.
struct layer_server {
	scratch_dir dir;
	std::string conf;
	std::unique_ptr<ravlend_process> process;
	uint16_t console = 0;
	const char *root_password = "Root-Passw0rd!";
	const char *alice_password = "Alice-Passw0rd!";

	explicit layer_server(
	    bool debug = false, const std::string &svclayer_more = "")
	{
		conf = default_config(dir,
		    svclayer_member(
		        dir, "{\"disabled\": true}", svclayer_more) +
		        (debug ? ", \"log\": {\"levels\": [\"all\"]}" : ""));
		ravlend_result r = run_ravlend(
		    {"-f", "-c", conf}, "Loader complete.\n", SIGTERM, 120000);
		EXPECT_EQ(r.status, 0) << r.err;
		std::string sql = dir.file("users.sql",
		    "INSERT INTO universe VALUES (1, 2, 1, 'acme', 0);"
		    "INSERT INTO users VALUES (1, 2, 1, 'root@x.test', 'root', "
		    "'password', X'" +
		        access_test::password_hash_hex(root_password) +
		        "', NULL, 1, 1, 1, 'admin', 0);"
		        "INSERT INTO users VALUES (1, 2, 2, 'alice@x.test', "
		        "'alice', 'password', X'" +
		        access_test::password_hash_hex(alice_password) +
		        "', NULL, 1, 0, 1, 'member', 0);");
		shell_output(
		    "sqlite3 '" + dir.path + "/db/config.db' < '" + sql + "'");
	}
	void
	start()
	{
		process = std::make_unique<ravlend_process>(conf);
		ASSERT_TRUE(process->wait_for("Loader complete.\n", 120000))
		    << process->err();
		console = process->console_port(60000);
		ASSERT_NE(console, 0) << process->err();
	}
	std::string
	add(const std::string &file, const std::string &text)
	{
		// Written aside and moved in, as an installer would.
		std::string tmp = dir.file("staging/" + file, text);
		std::string path = dir.path + "/services.d/" + file;
		EXPECT_EQ(rename(tmp.c_str(), path.c_str()), 0) << path;
		return path;
	}
	// From 127.0.0.2: no trusted-address override, credentials count.
	http_response
	svclayer(const std::string &body, const std::string &from = "127.0.0.2")
	{
		http_client c(console, "", 30000, from);
		return c.request("POST", "/api/svclayer", body,
		    "Content-Type: application/json\r\n");
	}
	std::string
	login(const std::string &user, const char *password)
	{
		http_client c(console, "", 30000, "127.0.0.2");
		http_response r = c.request("POST", "/api/login",
		    "username=" + user + "&password=" + password,
		    "Content-Type: application/x-www-form-urlencoded\r\n");
		EXPECT_EQ(r.status, 200) << r.body;
		return unquote(json_doc(r.body).at("token"));
	}
	// The names api/svclayer "list" gives.
	std::set<std::string>
	names()
	{
		json_doc d(svclayer("{\"action\":\"list\"}").body);
		std::set<std::string> out;
		json_object *a = nullptr;
		if (d.j == nullptr ||
		    !json_object_object_get_ex(d.j, "services", &a))
			return out;
		for (size_t i = 0; i < json_object_array_length(a); i++)
			out.insert(
			    json_object_get_string(integrations_test::member(
			        json_object_array_get_idx(a, i), "name")));
		return out;
	}
	std::string
	err() const
	{
		return process->err();
	}
};

// The "rearmed for +N" decisions logged right after each registration
// outcome of the service, in order.
std::vector<std::string>
schedule_of(const std::string &log, const std::string &name)
{
	std::vector<std::string> out;
	const std::string outcome = "[" + name + "] registration ";
	const std::string rearm = "[" + name + "] Service timer rearmed for +";
	for (size_t at = log.find(outcome); at != std::string::npos;
	     at = log.find(outcome, at + 1)) {
		bool ok =
		    log.compare(at + outcome.size(), 10, "successful") == 0;
		size_t r = log.find(rearm, at);
		if (r == std::string::npos)
			break;
		out.push_back(std::string(ok ? "ok" : "failed") + " +" +
		    std::to_string(atoi(log.c_str() + r + rearm.size())));
	}
	return out;
}

} // namespace

// Descriptor files become services; names that are not descriptors, broken
// descriptors and disabled ones do not; a removed file ends its service.
TEST(SvcLayer, DescriptorsBecomeServices)
{
	fake_companion companion({"{\"status\":\"ok\"}"});
	layer_server s(true);
	s.start();
	const std::string url = companion.url();

	s.add("tracker.json",
	    descriptor("tracker", url + "/", "/tracker", false));
	s.add("proxied.json", descriptor("proxied", url, "/p", true));
	struct {
		const char *file;
		std::string text;
		const char *logged; // nullptr: only ignored
	} others[] = {
	    // Five characters: no name before the extension.
	    {".json", descriptor("short", url, "/s", false), nullptr},
	    {"_hidden.json", descriptor("hidden", url, "/h", false), nullptr},
	    {"notes.txt", descriptor("text", url, "/t", false), nullptr},
	    {"badres.json", descriptor("badres", url, "res", false),
	        "badres.json: failed to start: resource must begin with /"},
	    {"badsrv.json", descriptor("badsrv", "ftp://x", "/b", false),
	        "badsrv.json: failed to start: invalid server"},
	    {"nosecret.json",
	        "{\"name\": \"nosecret\", \"server\": \"" + url +
	            "\", \"resource\": \"/n\", \"proxy\": false}",
	        "nosecret.json: failed to start: missing secret"},
	    {"noproxy.json",
	        "{\"name\": \"noproxy\", \"secret\": \"x\", \"server\": \"" +
	            url + "\", \"resource\": \"/n\"}",
	        "noproxy.json: failed to start: missing proxy"},
	    {"noname.json", "{\"secret\": \"x\"}",
	        "noname.json: no name, skipping"},
	    {"broken.json", "{\"name\": ", "Failed to read "},
	    {"off.json",
	        "{\"name\": \"off\", \"enabled\": false, \"secret\": \"x\", "
	        "\"server\": \"" +
	            url + "\", \"resource\": \"/o\", \"proxy\": false}",
	        "off.json: disabled, skipping"},
	    {"twin1.json", descriptor("twin", url, "/t1", false), nullptr},
	    {"twin2.json", descriptor("twin", url, "/t2", false), nullptr},
	};
	for (const auto &o : others)
		s.add(o.file, o.text);
	ASSERT_TRUE(eventually([&] {
		return s.names() ==
		    std::set<std::string>{"tracker", "proxied", "twin"};
	})) << s.svclayer("{\"action\":\"list\"}").body
	    << s.err();
	// The listing can show the last service before the same scan has
	// logged the files it reads after it.
	for (const auto &o : others)
		if (o.logged != nullptr)
			EXPECT_TRUE(eventually([&] {
				return s.err().find(o.logged) !=
				    std::string::npos;
			})) << o.logged;
	// One of the twins is read first and wins.
	EXPECT_TRUE(eventually([&] {
		return s.err().find("failed to start: already updated in "
		                    "current generation") != std::string::npos;
	})) << s.err();
	for (const char *ignored : {"/.json", "/_hidden.json", "/notes.txt"})
		EXPECT_NE(s.err().find(std::string("Ignoring non-descriptor ") +
		              s.dir.path + "/services.d/" + ignored),
		    std::string::npos)
		    << ignored;

	// Registered: a non-proxied service advertises its server and
	// resource (the server's trailing slash dropped), a proxied one its
	// resource alone.
	ASSERT_TRUE(eventually([&] {
		std::string b = s.svclayer("{\"action\":\"list\"}").body;
		return b.find("{\"name\":\"tracker\",\"state\":\"active\","
		              "\"endpoint\":\"" +
		           url + "/tracker\"}") != std::string::npos &&
		    b.find("{\"name\":\"proxied\",\"state\":\"active\","
		           "\"endpoint\":\"/p\"}") != std::string::npos;
	})) << s.svclayer("{\"action\":\"list\"}").body;

	// The client bootstrap document lists the same services.
	{
		http_client c(s.console);
		json_doc config(c.request("GET", "/api/config").body);
		EXPECT_NE(
		    config.at("services")
		        .find("{\"name\":\"proxied\",\"endpoint\":\"\\/p\"}"),
		    std::string::npos)
		    << config.at("services");
	}

	// Removing a file ends its service about a second later.
	unlink((s.dir.path + "/services.d/tracker.json").c_str());
	EXPECT_TRUE(eventually([&] {
		return s.names() == std::set<std::string>{"proxied", "twin"};
	})) << s.err();
	EXPECT_NE(
	    s.err().find("[tracker] Service deactivated"), std::string::npos);
}

// The registration is signed with the shared secret and carries the REST
// URL; a service that never answered well is asked again after the first
// interval, one that answered before after the failing one, and a
// registered one after the heartbeat. The secret never reaches the log.
TEST(SvcLayer, RegistrationIsSignedAndRetriedOnSchedule)
{
	fake_companion companion(
	    {"{\"status\":\"error\"}", "not json", "{\"status\":\"ok\"}",
	        "{\"status\":\"error\"}", "{\"status\":\"ok\"}"});
	layer_server s(true,
	    ", \"registration_intervals\": {\"first\": 1, "
	    "\"failing\": 2, \"heartbeat\": 4}");
	s.start();
	s.add("tracker.json",
	    descriptor("tracker", companion.url(), "/tracker", false));

	ASSERT_TRUE(
	    eventually([&] { return companion.requests().size() >= 6; }, 90000))
	    << s.err();
	std::vector<fake_companion::request> got = companion.requests();
	std::set<std::string> nonces;
	for (const auto &r : got) {
		EXPECT_EQ(
		    r.head.rfind("POST /tracker/service HTTP/1.1\r\n", 0), 0u)
		    << r.head;
		EXPECT_NE(r.head.find("Content-Type: application/json\r\n"),
		    std::string::npos);
		json_doc d(r.body);
		ASSERT_NE(d.j, nullptr) << r.body;
		EXPECT_EQ(d.at("action"), "\"register\"");
		EXPECT_EQ(string_at(d, "url"),
		    "http://127.0.0.1:" + std::to_string(s.console) + "/");
		std::string nonce = unquote(d.at("nonce"));
		EXPECT_TRUE(is_hex64(nonce)) << nonce;
		EXPECT_EQ(unquote(d.at("hmac")), hmac_hex(kSecret, nonce));
		nonces.insert(nonce);
	}
	EXPECT_EQ(nonces.size(), got.size()); // a fresh nonce each time

	std::vector<std::string> expected = {
	    "failed +1", "failed +1", "ok +4", "failed +2", "ok +4"};
	std::vector<std::string> seen = schedule_of(s.err(), "tracker");
	ASSERT_GE(seen.size(), expected.size()) << s.err();
	seen.resize(expected.size());
	EXPECT_EQ(seen, expected);
	// The heartbeat really waits (timers have one-second resolution).
	EXPECT_GE(got[3].at - got[2].at, std::chrono::milliseconds(2900));
	EXPECT_NE(s.err().find("[tracker] registration failure: non-json "
	                       "registration response"),
	    std::string::npos);

	// api/svclayer "status" keeps the count and the last failure's text.
	std::string token = s.login("root", s.root_password);
	json_doc status(
	    s.svclayer("{\"action\":\"status\",\"token\":\"" + token + "\"}")
	        .body);
	json_object *one = json_object_array_get_idx(
	    integrations_test::member(status.j, "services"), 0);
	ASSERT_NE(one, nullptr) << status.at("services");
	std::string text = json_object_to_json_string_ext(one, 0);
	json_doc d(text);
	EXPECT_EQ(d.at("name"), "\"tracker\"");
	EXPECT_EQ(d.at("state"), "\"active\"");
	EXPECT_EQ(d.at("registration.failures"), "3");
	EXPECT_EQ(d.at("registration.last_failure_msg"),
	    "\"registration response does not indicate status ok\"");
	EXPECT_NE(d.at("registration.last_success"), "0");
	EXPECT_EQ(d.at("config.proxy"), "false");
	EXPECT_EQ(string_at(d, "config.server"), companion.url());
	EXPECT_EQ(string_at(d, "config.resource"), "/tracker");

	ravlend_result r = s.process->stop();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err.find(kSecret), std::string::npos);
	EXPECT_NE(r.err.find("secret=<22 bytes>"), std::string::npos);
}

// api/svclayer: "list" needs no credential, every other action a
// superuser's; "reconnect" and "rescan" as the service layer runs them.
TEST(SvcLayer, ApiActionsAndTheirRefusals)
{
	// The companion never answers: each registration holds the layer's
	// unit until the transfer times out (2 seconds).
	fake_companion companion({"HANG"});
	layer_server s;
	s.start();
	s.add("tracker.json",
	    descriptor("tracker", companion.url(), "/tracker", false));
	ASSERT_TRUE(eventually([&] {
		return s.names() == std::set<std::string>{"tracker"};
	})) << s.err();
	std::string root = s.login("root", s.root_password);
	std::string alice = s.login("alice", s.alice_password);
	auto with = [](const std::string &action, const std::string &token,
	                const std::string &more = "") {
		return "{\"action\":\"" + action + "\",\"token\":\"" + token +
		    "\"" + more + "}";
	};

	struct {
		std::string body;
		int status;
		std::string answer;
	} cases[] = {
	    {"", 400,
	        "{\"error\":{\"code\":32769, \"message\":\"empty body\"}}"},
	    {"{\"action\":", 400,
	        "{\"error\":{\"code\":32768, \"message\":\"malformed json\"}}"},
	    {"{}", 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'action'\"}}"},
	    {"{\"action\":\"status\"}", 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'token'\"}}"},
	    {with("status", std::string(32, '0')), 403,
	        "{\"error\":{\"code\":5, \"message\":\"invalid token\"}}"},
	    {with("status", alice), 403,
	        "{\"error\":{\"code\":6, \"message\":\"access denied\"}}"},
	    {with("reconnect", root), 400,
	        "{\"error\":{\"code\":32770, \"message\":\"missing parameter "
	        "'name'\"}}"},
	    {with("reconnect", root, ",\"name\":\"nobody\""), 400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'name'\"}}"},
	    {with("explode", root), 400,
	        "{\"error\":{\"code\":32771, \"message\":\"invalid parameter "
	        "'action'\"}}"},
	    {with("reconnect", root, ",\"name\":\"tracker\""), 200,
	        "{\"status\":\"ok\"}"},
	};
	for (const auto &c : cases) {
		http_response r = s.svclayer(c.body);
		EXPECT_EQ(r.status, c.status) << c.body;
		EXPECT_EQ(r.body, c.answer) << c.body;
	}
	{
		http_client c(s.console);
		http_response r = c.request("GET", "/api/svclayer");
		EXPECT_EQ(r.status, 405);
	}

	// The reconnect above holds the unit: a rescan waits behind it, and
	// a second one meanwhile is refused.
	size_t before = companion.requests().size();
	s.svclayer(with("reconnect", root, ",\"name\":\"tracker\""));
	ASSERT_TRUE(eventually([&] {
		return companion.requests().size() > before;
	})) << s.err();
	http_client first(s.console, "", 30000, "127.0.0.2");
	ASSERT_TRUE(first.send("POST /api/svclayer HTTP/1.1\r\nHost: h\r\n"
	                       "Content-Length: " +
	    std::to_string(with("rescan", root).size()) + "\r\n\r\n" +
	    with("rescan", root)));
	usleep(200000);
	http_response second = s.svclayer(with("rescan", root));
	EXPECT_EQ(second.status, 503);
	EXPECT_EQ(second.body,
	    "{\"error\":{\"code\":65537, \"message\":\"action in progress\"}}");
	http_response done;
	ASSERT_TRUE(first.read_response(&done));
	EXPECT_EQ(done.status, 200);
	EXPECT_EQ(done.body, "{\"status\":\"ok\"}");

	// While it cannot register, the service is down and advertises
	// nothing.
	EXPECT_TRUE(eventually([&] {
		return s.svclayer("{\"action\":\"list\"}").body ==
		    "{\"services\":[{\"name\":\"tracker\",\"state\":\"down\"}]"
		    "}";
	})) << s.svclayer("{\"action\":\"list\"}").body;
}

// A companion service proves itself with its shared secret: at login with
// a timestamped nonce that is accepted once, and on api/config with the
// user's session token, where the server answers with its own proof.
TEST(SvcLayer, CompanionServiceAuthentication)
{
	layer_server s;
	s.start();
	// Unreachable: authentication needs only the descriptor.
	s.add("tracker.json",
	    descriptor("tracker", "http://127.0.0.1:1", "/tracker", false));
	ASSERT_TRUE(eventually([&] {
		return s.names() == std::set<std::string>{"tracker"};
	})) << s.err();

	auto headers = [](const std::string &name, const std::string &nonce,
	                   const std::string &hmac) {
		return "X-Service-Name: " + name +
		    "\r\nX-Service-Nonce: " + nonce +
		    "\r\nX-Service-HMAC: " + hmac + "\r\n";
	};
	auto login = [&](const std::string &h, const std::string &body = "") {
		http_client c(s.console, "", 30000, "127.0.0.2");
		return c.request("POST", "/api/login", body,
		    "Content-Type: application/x-www-form-urlencoded\r\n" + h);
	};
	const std::string now = std::to_string(time(nullptr));
	const std::string nonce = now + "-0123456789abcdef0123";
	const std::string denied =
	    "{\"error\":{\"code\":6, \"message\":\"access denied\"}}";

	http_response r =
	    login(headers("tracker", nonce, hmac_hex(kSecret, nonce)));
	ASSERT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(json_doc(r.body).at("username"), "\"root\"");
	// Seen once on the wire, it cannot be replayed.
	r = login(headers("tracker", nonce, hmac_hex(kSecret, nonce)));
	EXPECT_EQ(r.status, 403);
	EXPECT_EQ(r.body, denied);

	const std::string stale =
	    std::to_string(time(nullptr) - 3600) + "-0123456789abcdef0123";
	const std::string bare = std::string(64, 'c');
	const std::string fresh = now + "-fedcba9876543210fedc";
	struct {
		const char *why;
		std::string headers;
	} refused[] = {
	    {"another secret",
	        headers("tracker", fresh, hmac_hex("another secret", fresh))},
	    {"unknown service",
	        headers("nobody", fresh, hmac_hex(kSecret, fresh))},
	    {"stale nonce",
	        headers("tracker", stale, hmac_hex(kSecret, stale))},
	    {"untimed nonce",
	        headers("tracker", bare, hmac_hex(kSecret, bare))},
	    {"malformed hmac", headers("tracker", fresh, "zz")},
	};
	for (const auto &c : refused) {
		r = login(c.headers);
		EXPECT_EQ(r.status, 403) << c.why;
		EXPECT_EQ(r.body, denied) << c.why;
	}
	// The refusals above did not use up the fresh nonce.
	r = login(headers("tracker", fresh, hmac_hex(kSecret, fresh)));
	EXPECT_EQ(r.status, 200) << r.body;
	// Without the HMAC header no service login is attempted: this is a
	// form login without a body.
	r = login(
	    "X-Service-Name: tracker\r\nX-Service-Nonce: " + fresh + "\r\n");
	EXPECT_EQ(
	    r.body, "{\"error\":{\"code\":32769, \"message\":\"empty body\"}}");

	// api/config: the service signs the user's session token.
	std::string session = s.login("alice", s.alice_password);
	auto config = [&](const std::string &hmac) {
		http_client c(s.console, "", 30000, "127.0.0.2");
		return c.request("GET", "/api/config", "",
		    "X-Ravlen-Token: " + session +
		        "\r\nX-Service-Name: tracker\r\nX-Service-HMAC: " +
		        hmac + "\r\n");
	};
	r = config(hmac_hex(kSecret, session));
	ASSERT_EQ(r.status, 200) << r.body;
	std::string server_nonce = r.header("X-Service-Nonce");
	EXPECT_TRUE(is_hex64(server_nonce)) << server_nonce;
	EXPECT_EQ(r.header("X-Service-HMAC"), hmac_hex(kSecret, server_nonce));
	EXPECT_EQ(json_doc(r.body).at("services"), "[{\"name\":\"tracker\"}]");
	r = config(hmac_hex("another secret", session));
	EXPECT_EQ(r.status, 403);
	EXPECT_EQ(r.body,
	    "{\"error\":{\"code\":6, \"message\":\"service authentication "
	    "failed: hmac mismatch\"}}");
	EXPECT_EQ(r.header("X-Service-HMAC"), "");

	ravlend_result end = s.process->stop();
	EXPECT_EQ(end.err.find(kSecret), std::string::npos);
}

// A configuration whose console listeners, with `threads` units, are the
// proxy's port p and the proxied port q, TLS when ssl (a listener "ssl"
// section) is given; more: further top-level members.
std::string
proxied_console_config(const scratch_dir &dir, const std::string &p,
    const std::string &q, int threads, const std::string &ssl,
    const std::string &more = "")
{
	return default_config(dir,
	    svclayer_member(
	        dir, "{\"port\": " + p + ", \"address\": \"127.0.0.1\"}") +
	        ", \"listener\": {\"http-console\": {\"threads\": " +
	        std::to_string(threads) +
	        ", \"bind\": [{\"hostname\": \"127.0.0.1\", \"service\": \"" +
	        p + "\"}, {\"hostname\": \"127.0.0.1\", \"service\": \"" + q +
	        "\"}]" + (ssl.empty() ? "" : ", \"ssl\": " + ssl) +
	        "}, \"write\": {\"threads\": 1, \"http_bind\": "
	        "[{\"hostname\": \"127.0.0.1\", \"service\": \"0\"}]}}" +
	        more);
}

// With a proxy port configured and several console units, the proxy's
// listener is never opened, the other console listener serves, companion
// services are given the proxy's URL, and the combined descriptor file
// tells the outside proxy where to bind and what goes where.
TEST(SvcLayer, ProxyInFrontOfSeveralConsoleUnits)
{
	fake_companion companion({"{\"status\":\"ok\"}"});
	scratch_dir dir;
	uint16_t proxy = free_loopback_port(), proxied = free_loopback_port();
	const std::string p = std::to_string(proxy),
	                  q = std::to_string(proxied);
	std::string conf = proxied_console_config(
	    dir, p, q, 3, "", ", \"log\": {\"levels\": [\"all\"]}");
	dir.file("services.d/tracker.json",
	    descriptor("tracker", companion.url(), "/tracker", true));
	dir.file("services.d/direct.json",
	    descriptor("direct", companion.url(), "/direct", false));
	ravlend_process server(conf);
	ASSERT_TRUE(server.wait_for("TCP socket open on service '" + q + "'"))
	    << server.err();
	ASSERT_TRUE(server.wait_for("Skipping listen on proxy port"))
	    << server.err();
	EXPECT_NE(server.err().find("Service Layer: proxying port " + p +
	              " to port " + q + "."),
	    std::string::npos)
	    << server.err();

	http_client proxied_client(proxied);
	EXPECT_EQ(proxied_client
	              .request("POST", "/api/svclayer", "{\"action\":\"list\"}")
	              .status,
	    200);
	EXPECT_FALSE(http_client(proxy, "", 2000).connected());

	const std::string all = dir.path + "/svclayer/_all.json";
	const std::string want_tail = ",\"ravlend\":\"http://127.0.0.1:" + p +
	    "/\",\"proxy\":{\"/tracker\":\"" + companion.url() +
	    "\",\"/\":\"http://127.0.0.1:" + q +
	    "/\"},\"bind\":[{\"hostname\":\"127.0.0.1\",\"service\":\"" + p +
	    "\"}]}";
	// Written aside and renamed: a reader never sees a partial file.
	int partial = 0;
	auto tail_of = [&] {
		std::string text = read_file(all);
		if (json_doc(text).j == nullptr)
			partial++;
		size_t comma = text.find(',');
		return comma == std::string::npos ? text : text.substr(comma);
	};
	EXPECT_TRUE(eventually([&] { return tail_of() == want_tail; }))
	    << read_file(all);
	EXPECT_EQ(read_file(all).rfind("{\"generation\":", 0), 0u);
	// Companion services are given the proxy's URL.
	ASSERT_TRUE(eventually([&] { return !companion.requests().empty(); }))
	    << server.err();
	EXPECT_EQ(string_at(json_doc(companion.requests()[0].body), "url"),
	    "http://127.0.0.1:" + p + "/");

	// A removed descriptor leaves the combined file.
	unlink((dir.path + "/services.d/tracker.json").c_str());
	EXPECT_TRUE(eventually([&] {
		return tail_of() ==
		    ",\"ravlend\":\"http://127.0.0.1:" + p +
		    "/\",\"proxy\":{\"/\":\"http://127.0.0.1:" + q +
		    "/\"},\"bind\":[{\"hostname\":\"127.0.0.1\",\"service\":"
		    "\"" +
		    p + "\"}]}";
	})) << read_file(all);

	// SIGHUP asks for a rescan, which is a new generation.
	auto generation = [&] {
		return atol(
		    read_file(all).c_str() + strlen("{\"generation\":"));
	};
	long before = generation();
	kill(server.pid(), SIGHUP);
	EXPECT_TRUE(eventually([&] { return generation() > before; }))
	    << read_file(all);
	EXPECT_EQ(partial, 0);
	EXPECT_NE(access((all + ".tmp").c_str(), F_OK), 0);
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
}


// A TLS console listener behind the proxy: the combined descriptor names
// the files of the server's TLS identity (its key as given, encrypted,
// never its password), which only the server's user may read; nginx
// configured from the descriptor alone serves the console over TLS.
TEST(SvcLayer, TlsProxyIsDescribedWithTheIdentityFiles)
{
	const tls_fixture *tls = tls_fixture_get();
	ASSERT_NE(tls, nullptr) << "openssl could not make certificates";
	scratch_dir dir;
	uint16_t proxy = free_loopback_port(), proxied = free_loopback_port();
	const std::string p = std::to_string(proxy),
	                  q = std::to_string(proxied);
	const char password[] = "secret";
	std::string conf = proxied_console_config(dir, p, q, 1,
	    "{\"key\": \"" + tls->encrypted_key_file + "\", \"password\": \"" +
	        password + "\", \"certificate\": \"" + tls->cert_file +
	        "\", \"certificate_chain_file\": \"" + tls->ca_cert_file +
	        "\"}");
	ravlend_process server(conf);
	ASSERT_TRUE(server.wait_for("Skipping listen on proxy port"))
	    << server.err();
	ASSERT_TRUE(server.wait_for("TCP socket open on service '" + q + "'"))
	    << server.err();

	const std::string all = dir.path + "/svclayer/_all.json";
	const std::string run = dir.path + "/run/";
	const std::string want_ssl = "\"ssl\":{\"key\":\"" + run +
	    "ssl.key\",\"certificate_chain_file\":\"" + run +
	    "ssl.chain\",\"certificate_file\":\"" + run + "ssl.crt\"}";
	ASSERT_TRUE(eventually([&] {
		std::string text = read_file(all);
		return text.find(want_ssl) != std::string::npos &&
		    text.find("\"/\":\"https://127.0.0.1:" + q + "/\"") !=
		    std::string::npos;
	})) << read_file(all);
	std::string descriptor = read_file(all);
	EXPECT_EQ(descriptor.find(password), std::string::npos) << descriptor;
	EXPECT_EQ(descriptor.find("password"), std::string::npos);
	json_doc d(descriptor);
	const struct {
		const char *member;
		const std::string &content;
	} files[] = {
	    {"key", tls->encrypted_key},
	    {"certificate_file", tls->cert},
	    {"certificate_chain_file", tls->ca_cert},
	};
	for (const auto &f : files) {
		std::string path = string_at(d, std::string("ssl.") + f.member);
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
		EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
		EXPECT_EQ(st.st_uid, getuid()) << path;
		EXPECT_EQ(read_file(path), f.content) << path;
	}

	// The outside terminator, from the descriptor and the password the
	// operator holds.
	json_object *bind =
	    json_object_array_get_idx(json_object_object_get(d.j, "bind"), 0);
	ASSERT_NE(bind, nullptr) << descriptor;
	const std::string listen =
	    std::string(json_object_get_string(
	        json_object_object_get(bind, "hostname"))) +
	    ":" +
	    json_object_get_string(json_object_object_get(bind, "service"));
	EXPECT_EQ(listen, "127.0.0.1:" + p);
	const std::string nginx_dir = dir.path + "/nginx";
	dir.file("nginx/password", std::string(password) + "\n", 0600);
	const std::string nginx_conf = dir.file("nginx/nginx.conf",
	    "daemon off; master_process off; worker_processes 1;\n"
	    "pid " +
	        nginx_dir +
	        "/nginx.pid;\n"
	        "error_log " +
	        nginx_dir +
	        "/error.log;\n"
	        "events { worker_connections 64; }\n"
	        "http {\n access_log off;\n"
	        " client_body_temp_path " +
	        nginx_dir +
	        "/body;\n"
	        " proxy_temp_path " +
	        nginx_dir +
	        "/proxy;\n"
	        " fastcgi_temp_path " +
	        nginx_dir +
	        "/fastcgi;\n"
	        " uwsgi_temp_path " +
	        nginx_dir +
	        "/uwsgi;\n"
	        " scgi_temp_path " +
	        nginx_dir +
	        "/scgi;\n"
	        " server {\n"
	        "  listen " +
	        listen +
	        " ssl;\n"
	        "  ssl_certificate " +
	        string_at(d, "ssl.certificate_file") +
	        ";\n"
	        "  ssl_certificate_key " +
	        string_at(d, "ssl.key") +
	        ";\n"
	        "  ssl_trusted_certificate " +
	        string_at(d, "ssl.certificate_chain_file") +
	        ";\n"
	        "  ssl_password_file " +
	        nginx_dir +
	        "/password;\n"
	        "  location / { proxy_pass " +
	        string_at(d, "proxy./") +
	        "; proxy_ssl_verify off; }\n"
	        " }\n}\n");
	nginx_process nginx(nginx_dir, nginx_conf);
	ASSERT_TRUE(nginx.started());
	ASSERT_TRUE(eventually(
	    [&] { return http_client(proxy, "", 1000).connected(); }, 20000))
	    << read_file(nginx_dir + "/error.log");
	http_client client(proxy, tls->ca_cert_file);
	ASSERT_TRUE(client.connected()) << read_file(nginx_dir + "/error.log");
	http_response r = client.request("POST", "/api/svclayer",
	    "{\"action\":\"list\"}", "Content-Type: application/json\r\n");
	EXPECT_EQ(r.status, 200)
	    << r.body << read_file(nginx_dir + "/error.log");
	EXPECT_EQ(r.body.rfind("{\"services\":[", 0), 0u) << r.body;
	ravlend_result end = server.stop();
	EXPECT_EQ(end.status, 0) << end.err;
	EXPECT_EQ(end.err.find(password), std::string::npos);
}

// The identity files are made afresh in the run directory, through the
// folder start-up checked: links left at their names, or at the names they
// are written under first ("ssl.key.tmp"), are replaced, never written
// through, and what they point at stays as it was.
TEST(SvcLayer, IdentityFilesReplaceLinksLeftAtTheirNames)
{
	const tls_fixture *tls = tls_fixture_get();
	ASSERT_NE(tls, nullptr) << "openssl could not make certificates";
	scratch_dir dir, other;
	uint16_t proxy = free_loopback_port(), proxied = free_loopback_port();
	const std::string p = std::to_string(proxy),
	                  q = std::to_string(proxied);
	std::string conf = proxied_console_config(dir, p, q, 1,
	    "{\"key\": \"" + tls->key_file + "\", \"certificate\": \"" +
	        tls->cert_file + "\"}");
	const std::string run = dir.path + "/run/";
	ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
	const std::string victim = other.file("precious", "keep me\n", 0600);
	for (const char *name : {"ssl.key.tmp", "ssl.key", "ssl.crt.tmp"})
		ASSERT_EQ(symlink(victim.c_str(), (run + name).c_str()), 0);
	ravlend_process server(conf);
	ASSERT_TRUE(server.wait_for("TCP socket open on service '" + q + "'"))
	    << server.err();
	ASSERT_TRUE(eventually([&] {
		struct stat st;
		return lstat((run + "ssl.crt").c_str(), &st) == 0;
	})) << server.err();
	EXPECT_EQ(read_file(victim), "keep me\n");
	for (const auto &[name, content] :
	    {std::pair<std::string, std::string>{"ssl.key", tls->key},
	        {"ssl.crt", tls->cert}}) {
		struct stat st;
		ASSERT_EQ(lstat((run + name).c_str(), &st), 0) << name;
		EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
		EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
		EXPECT_EQ(read_file(run + name), content) << name;
		EXPECT_NE(lstat((run + name + ".tmp").c_str(), &st), 0) << name;
	}
	EXPECT_EQ(server.stop().status, 0);
	EXPECT_EQ(read_file(victim), "keep me\n");
}

// Faulty "svclayer" blocks end start-up with status 1 and a message.
TEST(SvcLayer, ConfigurationIsChecked)
{
	struct {
		std::string proxy, more;
		const char *message;
	} cases[] = {
	    {"{\"port\": 443, \"service\": \"https\"}", "",
	        "Invalid config specifies both proxy port and service"},
	    {"{\"service\": \"" + std::string(40, 'x') + "\"}", "",
	        "Proxy service name too long."},
	    {"{\"disabled\": true}", ", \"descriptorpaths\": \"/x\"",
	        // Named by the configuration check, by its type.
	        "\"svclayer\" \"descriptorpaths\" must be a list."},
	    {"{\"disabled\": true}",
	        ", \"registration_intervals\": {\"first\": 0}",
	        "svclayer.registration_intervals must be positive integers"},
	};
	for (const auto &c : cases) {
		scratch_dir dir;
		std::string conf =
		    default_config(dir, svclayer_member(dir, c.proxy, c.more));
		ravlend_result r = run_ravlend({"-f", "-c", conf});
		EXPECT_EQ(r.status, 1) << c.proxy << c.more << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos)
		    << c.message << "\n"
		    << r.err;
	}
}

// A scan that cannot read the descriptor folder, or a descriptor in it,
// says nothing of the services they hold: whatever the failure (a right
// refused, a read error, a shortage), the services stay as they are, and
// the failure is logged. Only a folder really gone, or a descriptor
// removed, ends them.
TEST(SvcLayer, ServicesStayWhileTheirDescriptorsCannotBeRead)
{
	fake_companion companion({"{\"status\":\"ok\"}"});
	layer_server s(true, ", \"rescan_interval\": 1");
	const std::string control = s.dir.path + "/fault";
	const std::string preload = resource_test::fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	s.start();
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	if (HasFatalFailure())
		return;
	s.add("tracker.json",
	    descriptor("tracker", companion.url() + "/", "/tracker", false));
	ASSERT_TRUE(eventually([&] {
		return s.names() == std::set<std::string>{"tracker"};
	})) << s.err();
	const std::string folder = s.dir.path + "/services.d/";
	const struct {
		const char *call;
		const char *name;
		int number;
		std::string logged;
	} faults[] = {
	    {"svcdir", "EACCES", EACCES, "Failed to open " + folder + ": "},
	    {"svcdir", "EPERM", EPERM, "Failed to open " + folder + ": "},
	    {"svcdir", "EIO", EIO, "Failed to open " + folder + ": "},
	    {"svcdir", "EMFILE", EMFILE, "Failed to open " + folder + ": "},
	    {"svcread", "EACCES", EACCES, "/tracker.json: "},
	    {"svcread", "EIO", EIO, "/tracker.json: "},
	    {"svcread", "ENFILE", ENFILE, "/tracker.json: "},
	};
	auto count = [&](const std::string &text) {
		std::string log = s.err();
		size_t n = 0;
		for (size_t at = log.find(text); at != std::string::npos;
		     at = log.find(text, at + 1))
			n++;
		return n;
	};
	for (const auto &f : faults) {
		SCOPED_TRACE(std::string(f.call) + " " + f.name);
		const std::string logged = f.logged + strerror(f.number);
		const size_t before = count(logged);
		std::ofstream(control)
		    << f.call << " " << f.number << " 0 " << f.name;
		// Two scans met the fault: the first has ended whole.
		ASSERT_TRUE(eventually([&] {
			return count(logged) >= before + 2;
		})) << logged << "\n"
		    << s.err();
		EXPECT_EQ(s.names(), std::set<std::string>{"tracker"});
	}
	std::ofstream(control) << "none";
	// The folder really gone ends the service; back, it returns.
	ASSERT_EQ(rename(folder.c_str(), (s.dir.path + "/gone").c_str()), 0);
	EXPECT_TRUE(eventually([&] { return s.names().empty(); })) << s.err();
	ASSERT_EQ(rename((s.dir.path + "/gone").c_str(), folder.c_str()), 0);
	EXPECT_TRUE(eventually([&] {
		return s.names() == std::set<std::string>{"tracker"};
	})) << s.err();
}
