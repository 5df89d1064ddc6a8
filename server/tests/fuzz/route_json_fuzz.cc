// The console routes that read a JSON body, driven with JSON bodies: the
// server runs in this process (its start-up as the program's, on a thread
// of its own, with universe "alpha", a user of each role and project
// "web"), and each input is one request from a peer the loopback rule does
// not trust.
//
// Input: byte 0 picks the route of the shared route table, byte 1 the
// caller (no credential, or a guest's, member's, admin's or superuser's
// session), byte 2 with its high bit set replaces the member that byte 3
// picks by the type confusion (byte 2 & 7) % 6; the rest is the body. An
// answer must come; a server that stops answering aborts the run.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "../access/hex.h"
#include "../http/http_client.h"
#include "../http/json_routes.h"
#include "../temp_dir.h"
#include "fuzz_support.h"

int ravlend_main(int argc, char **argv);

namespace {

using json_routes::caller;

const char kPassword[] = "Fuzz-Passw0rd-1";
const char kOutside[] = "127.0.0.2";
constexpr int kAnswerMs = 60000;

struct server_state {
	uint16_t web = 0;
	std::string sessions[5]; // by caller
};

std::string
write_config(const std::string &dir, uint16_t web, uint16_t admin)
{
	std::string path = dir + "/ravlend.conf";
	std::string text = "{\"storage\": {\"disks\": [{\"name\": \"disk\", "
	                   "\"path\": \"" +
	    dir +
	    "/disk\", \"concurrency\": 1, \"reserve\": 1048576}]}, "
	    "\"configuration\": \"" +
	    dir + "/db/config.db\", \"varprefix\": \"" + dir +
	    "/run\", \"console\": {\"bind\": {\"hostname\": \"127.0.0.1\", "
	    "\"service\": \"" +
	    std::to_string(admin) +
	    "\"}}, \"listener\": {\"http-console\": {\"threads\": 1, "
	    "\"bind\": [{\"hostname\": \"127.0.0.1\", \"service\": \"" +
	    std::to_string(web) +
	    "\"}]}, \"write\": {\"threads\": 1, \"http_bind\": "
	    "[{\"hostname\": \"127.0.0.1\", \"service\": \"0\"}]}}, "
	    "\"svclayer\": {\"proxy\": {\"disabled\": true}, "
	    "\"descriptorpaths\": [\"" +
	    dir + "/services.d/\"], \"varpath\": \"" + dir + "/svclayer/\"}}";
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr)
		abort();
	fputs(text.c_str(), f);
	fclose(f);
	return path;
}

http_response
send(uint16_t port, const std::string &path, const std::string &body,
    const std::string &headers, const std::string &from = kOutside)
{
	http_client c(port, "", kAnswerMs, from);
	return c.request(
	    "POST", path, body, "Content-Type: application/json\r\n" + headers);
}

std::string
user_object(const char *name, const char *role, int superuser)
{
	return std::string(
	           R"({"action":"create","type":"configuration/users",)") +
	    R"("object":{"username":")" + name + R"(","email":")" + name +
	    R"(@alpha.test","method":"password","password":")" +
	    access_test::hex(kPassword) + R"(","universe":1,"role":")" + role +
	    R"(","superuser":)" + std::to_string(superuser) + "}}";
}

// Starts the server once and sets up its tenants; a server that cannot
// start leaves nothing to fuzz.
const server_state &
server()
{
	static server_state s = [] {
		server_state st;
		static rvl_test::TempDir dir;
		uint16_t admin = free_loopback_port();
		st.web = free_loopback_port();
		static std::string conf =
		    write_config(dir.path(), st.web, admin);
		std::thread([] {
			static char a0[] = "ravlend", a1[] = "-f", a2[] = "-c";
			char *argv[] = {a0, a1, a2, conf.data(), nullptr};
			ravlend_main(4, argv);
		}).detach();
		http_response r;
		for (int i = 0; i < 1200; i++) {
			http_client c(st.web, "", 1000, "127.0.0.1");
			r = c.request("GET", "/api/is_configured");
			if (r.status == 200)
				break;
			usleep(100000);
		}
		if (r.status != 200)
			abort();
		std::string actions =
		    std::string(
		        R"({"actions":[{"action":"create","type":"configuration/universe","object":{"name":"alpha"}},)") +
		    user_object("root", "admin", 1) + "," +
		    user_object("ada", "admin", 0) + "," +
		    user_object("mia", "member", 0) + "," +
		    user_object("gus", "guest", 0) + "," +
		    R"({"action":"create","type":"configuration/project","object":{"name":"web","universe":1,"owner":1}}]})";
		r = send(admin, "/api/mox", actions, "", "127.0.0.1");
		if (r.status != 200)
			abort();
		const char *names[] = {nullptr, "gus", "mia", "ada", "root"};
		for (int i = 1; i < 5; i++) {
			http_client c(st.web, "", kAnswerMs, kOutside);
			r = c.request("POST", "/api/login?universe=alpha",
			    std::string("username=") + names[i] +
			        "&password=" + kPassword,
			    "Content-Type: "
			    "application/x-www-form-urlencoded\r\n");
			json_object *doc = json_tokener_parse(r.body.c_str()),
			            *t;
			if (r.status != 200 ||
			    !json_object_object_get_ex(doc, "token", &t))
				abort();
			st.sessions[i] = json_object_get_string(t);
			json_object_put(doc);
		}
		// The server's threads outlive every input: the process ends
		// without unwinding what they still use (a helper process
		// the server forked leaves the directory alone).
		static pid_t owner = getpid();
		atexit([] {
			if (getpid() == owner) {
				std::error_code ec;
				std::filesystem::remove_all(dir.path(), ec);
			}
			_exit(0);
		});
		return st;
	}();
	return s;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool quiet = [] {
		rvl_fuzz_quiet();
		return true;
	}();
	(void)quiet;
	const server_state &s = server();
	if (size < 4)
		return 0;
	constexpr size_t n_routes =
	    sizeof json_routes::kRoutes / sizeof json_routes::kRoutes[0];
	const json_routes::route &rt = json_routes::kRoutes[data[0] % n_routes];
	int who = data[1] % 5;
	std::string body(reinterpret_cast<const char *>(data) + 4, size - 4);
	const std::string &session = s.sessions[who];
	body = json_routes::substitute(body, "$session", session);
	if (data[2] & 0x80) {
		auto paths = json_routes::member_paths(body);
		if (!paths.empty())
			body = json_routes::replaced(body,
			    paths[data[3] % paths.size()],
			    json_routes::confusion_value(
			        json_routes::kConfusions[(data[2] & 7) % 6]));
	}
	std::string headers = session.empty()
	    ? ""
	    : "Cookie: token=" + session + "\r\nOrigin: http://127.0.0.1\r\n";
	http_response r = send(s.web, rt.path, body, headers);
	if (r.status < 200)
		abort(); // no answer: the server died or hangs
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// Every route's own body from its own caller, as it is and with its
	// first members confused.
	uint8_t index = 0;
	for (const auto &rt : json_routes::kRoutes) {
		std::string body = rt.body;
		body = json_routes::substitute(body, "$uid", "3");
		body = json_routes::substitute(body, "$universe", "1");
		body = json_routes::substitute(body, "$project", "1");
		for (uint8_t mode : {0x00, 0x80, 0x81, 0x85}) {
			std::string in = {(char)index, (char)rt.as, (char)mode,
			    (char)(index % 3)};
			in += body;
			add(reinterpret_cast<const uint8_t *>(in.data()),
			    in.size(), ctx);
		}
		index++;
	}
}
