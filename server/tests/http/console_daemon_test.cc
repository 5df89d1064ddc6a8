// The console listener of the real ravlend: its units serve the whole route
// table, and its listeners come from the "listener" "http-console" block.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "../access/daemon_http.h"
#include "../access/hex.h"
#include "../nginx_process.h"
#include "../ravlend_process.h"
#include "../submission/walkthrough.h"
#include "http_client.h"
#include "missing_tool.h"

namespace {

const char malformed[] =
    "{\"error\":{\"code\":32768, \"message\":\"malformed request\"}}";

std::string
listeners(const scratch_dir &dir)
{
	return shell_output("sqlite3 '" + dir.path +
	    "/db/config.db' "
	    "'SELECT address, service, ssl, concurrency FROM listener "
	    "WHERE type = \"http/console\" ORDER BY id'");
}

// The submission side every configuration carries.
const std::string kWriteBlock =
    ", \"write\": {\"threads\": 1, \"http_bind\": [{\"hostname\": "
    "\"127.0.0.1\", \"service\": \"0\"}]}";

std::string
console_block(const std::string &members)
{
	return ", \"listener\": {\"http-console\": {" + members + "}" +
	    kWriteBlock + "}";
}

// A configuration whose listener block is the test's own.
std::string
config_with(const scratch_dir &dir, const std::string &listener_block)
{
	return base_config(dir, svclayer_member(dir) + listener_block);
}

} // namespace

// Handlers built elsewhere answer through the table, never the page; the
// configuration graph's routes are on the console listener too.
TEST(ConsoleListener, RoutesReachTheirHandlers)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();

	struct {
		const char *method, *path;
		int status;
		const char *body;
	} cases[] = {
	    // No universe exists yet: the limits handler answers a request
	    // that names none it may see as malformed.
	    {"GET", "/api/limits", 400, malformed},
	    // The security handler takes POST only.
	    {"GET", "/api/control/security", 405, malformed},
	    {"POST", "/api/control/security", 400, malformed},
	    {"GET", "/api/query", 405, malformed},
	    {"GET", "/api/report", 405, malformed},
	    // No "workflow" block: no integration directory was read, and
	    // the request names nothing there is.
	    {"GET", "/api/workflow/describe", 404,
	        "{\"error\":{\"code\":"
	        "4, \"message\":\"unable to render watcher\"}}"},
	    // The client bootstrap document (body checked below).
	    {"GET", "/api/config", 200, nullptr},
	    {"GET", "/api/is_configured", 200, "0"},
	};
	for (const auto &c : cases) {
		http_client client(port);
		ASSERT_TRUE(client.connected());
		http_response r = client.request(c.method, c.path);
		// api/is_configured answers once the start-up loader is done.
		for (int i = 0; i < 300 && r.status == 503 &&
		     strcmp(c.path, "/api/is_configured") == 0;
		     i++) {
			usleep(100000);
			r = http_client(port).request(c.method, c.path);
		}
		EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
		if (c.body != nullptr)
			EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
		EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*")
		    << c.path;
	}
	// The administration listener still answers beside it.
	uint16_t admin = server.admin_port();
	ASSERT_NE(admin, 0);
	for (uint16_t p : {port, admin}) {
		http_client client(p);
		http_response r = client.request("GET", "/api/config");
		EXPECT_EQ(r.status, 200);
		EXPECT_NE(
		    r.body.find("\"version\": \"1.41.22\""), std::string::npos)
		    << r.body;
		EXPECT_EQ(r.body.find("\"token\""), std::string::npos)
		    << r.body;
	}

	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(listeners(dir), "127.0.0.1|0|0|0\n");
}

// Bind entries become listeners last entry first; a numeric service is a
// port; "ssl" makes them TLS listeners.
TEST(ConsoleListener, BindEntriesAreCreatedLastFirst)
{
	scratch_dir dir;
	uint16_t a = free_loopback_port(), b = free_loopback_port();
	std::string conf = config_with(dir,
	    console_block("\"threads\": 2, \"bind\": ["
	                  "{\"hostname\": \"127.0.0.1\", \"service\": \"" +
	        std::to_string(a) +
	        "\"}, {\"hostname\": \"127.0.0.1\", \"service\": " +
	        std::to_string(b) + ", \"concurrency\": 7}]"));
	ravlend_process server(conf);
	ASSERT_TRUE(server.wait_for(
	    "TCP socket open on service '" + std::to_string(a) + "'"))
	    << server.err();
	ASSERT_TRUE(server.wait_for(
	    "TCP socket open on service '" + std::to_string(b) + "'"))
	    << server.err();
	for (uint16_t port : {a, b}) {
		http_client client(port);
		EXPECT_EQ(client.request("GET", "/api/report").body, malformed);
	}
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(listeners(dir),
	    "127.0.0.1|" + std::to_string(b) +
	        "|0|7\n"
	        "127.0.0.1|" +
	        std::to_string(a) + "|0|0\n");
	size_t first = r.err.find(
	    "Creating HTTP console listener 127.0.0.1:" + std::to_string(b));
	ASSERT_NE(first, std::string::npos) << r.err;
	EXPECT_LT(first,
	    r.err.find("Creating HTTP console listener 127.0.0.1:" +
	        std::to_string(a)));
}

// Faulty blocks end start-up with status 1 and a message; a configuration
// without a console block runs no console service and says nothing of it.
TEST(ConsoleListener, ConfigurationIsChecked)
{
	struct {
		std::string block;
		int status;
		const char *message;
	} cases[] = {
	    {console_block("\"bind\": []"), 1,
	        "No thread specification found in listener block."},
	    // A text is no count: the key is named by the configuration check.
	    {console_block("\"threads\": \"2\""), 1,
	        "\"listener\" \"http-console\" \"threads\" must be an "
	        "integer."},
	    {console_block("\"threads\": 0"), 1,
	        "Listener thread count is insufficient."},
	    {console_block("\"threads\": 1, \"bind\": [{\"service\": \"0\"}]"),
	        1, "Missing hostname specification."},
	    {console_block("\"threads\": 1, \"bind\": [{\"hostname\": "
	                   "\"127.0.0.1\"}]"),
	        1, "Missing port specification."},
	    {console_block(
	         "\"threads\": 1, \"bind\": [{\"hostname\": "
	         "\"127.0.0.1\", \"service\": \"0\", \"concurrency\": 0}]"),
	        1, "HTTPD concurrency must be > 0."},
	    {", \"listener\": {" + kWriteBlock.substr(2) + "}", 0, nullptr},
	};
	for (const auto &c : cases) {
		scratch_dir dir;
		std::string conf = config_with(dir, c.block);
		ravlend_result r = c.status != 0
		    ? run_ravlend({"-f", "-c", conf})
		    : run_ravlend(
		          {"-f", "-c", conf}, "Listener type http/mox took");
		EXPECT_EQ(r.status, c.status) << c.block << r.err;
		if (c.message != nullptr) {
			EXPECT_NE(r.err.find(c.message), std::string::npos)
			    << c.block << r.err;
		} else {
			EXPECT_EQ(r.err.find("HTTP console"), std::string::npos)
			    << r.err;
			EXPECT_EQ(listeners(dir), "");
		}
	}
}

// A MIME file that is named but cannot be read, or holds a line that is
// too long, stops the start.
TEST(ConsoleListener, MimeFileProblemsEndStartUp)
{
	scratch_dir files;
	const std::string long_line = files.file("long.types",
	    "text/plain\ttxt\napplication/x-long\t" + std::string(4100, 'x') +
	        "\n");
	const std::string unterminated =
	    files.file("unterminated.types", "text/plain\ttxt");
	const std::string missing = files.path + "/missing.types";
	const struct {
		std::string path, message;
	} cases[] = {
	    {missing,
	        "Failed to open " + missing + ": No such file or directory"},
	    {long_line, long_line + ": Line 2 too long"},
	    {unterminated, unterminated + ": Line 1 too long"},
	};
	for (const auto &c : cases) {
		scratch_dir dir;
		ravlend_result r = run_ravlend({"-f", "-c",
		    config_with(dir,
		        ", \"httpd\": {\"mimetypes\": \"" + c.path + "\"}")});
		EXPECT_EQ(r.status, 1) << c.path << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos)
		    << c.path << r.err;
	}
}

// The web console page and robots.txt, on the console listener.
TEST(ConsolePage, ShellRobotsAndRefusals)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();

	http_client c(port);
	http_response r = c.request("GET", "/robots.txt");
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "User-agent: *\nDisallow: /\n");
	EXPECT_EQ(r.header("Content-Length"), "26");
	EXPECT_EQ(r.header("X-Frame-Options"), "DENY");

	const std::string tail =
	    "/8/_assets/main.js\" crossorigin=\"anonymous\">"
	    "</script></body></html>";
	for (const char *path : {"/", "/index.html", "/no/such/path",
	         "/?frontend=https://evil.example/"
	         "x%22%3E%3Cscript%3Ealert(1)%3C/script%3E"}) {
		r = c.request("GET", path);
		EXPECT_EQ(r.status, 200) << path;
		EXPECT_EQ(r.header("Content-Type"), "text/html") << path;
		EXPECT_EQ(r.body.rfind("<!DOCTYPE html><html><head>", 0), 0u)
		    << path;
		EXPECT_NE(r.body.find(
		              "<script>var _VEXLUND_RAVLEN_VERSION=\"1.41.22\";"
		              "</script>"),
		    std::string::npos)
		    << path;
		EXPECT_NE(r.body.find("<title>Vexlund - Console</title>"),
		    std::string::npos);
		ASSERT_GT(r.body.size(), tail.size());
		EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail)
		    << path;
		// The "frontend" parameter never steers where scripts come from.
		EXPECT_EQ(r.body.find("evil"), std::string::npos) << path;
		EXPECT_EQ(r.body.find("alert"), std::string::npos) << path;
		// No login session: no cookie.
		EXPECT_EQ(r.header("Set-Cookie"), "") << path;
	}

	struct {
		const char *request;
		int status;
		const char *body;
	} refusals[] = {
	    {"POST /anything HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
	        405, malformed},
	    {"POST /robots.txt HTTP/1.1\r\nHost: h\r\nContent-Length: "
	     "0\r\n\r\n",
	        405, malformed},
	    {"GET / HTTP/1.0\r\n\r\n", 400,
	        "{\"error\":{\"code\":32768, \"message\":\"missing Host "
	        "header\"}}"},
	    // A host that is no host name is no host at all.
	    {"GET / HTTP/1.1\r\nHost: x\"><script>alert(1)</script>\r\n\r\n",
	        400,
	        "{\"error\":{\"code\":32768, \"message\":\"missing Host "
	        "header\"}}"},
	    {"GET / HTTP/1.1\r\nHost: ok.example\r\nX-Forwarded-Host: a "
	     "b\r\n\r\n",
	        400,
	        "{\"error\":{\"code\":32768, \"message\":\"missing Host "
	        "header\"}}"},
	};
	for (const auto &f : refusals) {
		http_client client(port);
		ASSERT_TRUE(client.send(f.request));
		http_response rr;
		ASSERT_TRUE(client.read_response(&rr)) << f.request;
		EXPECT_EQ(rr.status, f.status) << f.request;
		EXPECT_EQ(rr.body, f.body) << f.request;
		EXPECT_TRUE(client.wait_closed()) << f.request;
	}
	EXPECT_EQ(server.stop().status, 0);
}

// Page settings of the configuration file: asset base and API segment,
// the single-sign-on provider with the request's host, injected variables.
TEST(ConsolePage, ConfiguredSettings)
{
	scratch_dir dir;
	ravlend_process server(default_config(dir,
	    ", \"frontend\": \"https://assets.example.com\", \"api\": \"9/\""
	    ", \"saml\": {\"provider\": \"https://sso.example.com\"}"
	    ", \"httpd\": {\"variables\": {\"a\": 1, \"b\": \"say \\\"hi\\\" "
	    "\\\\o/\","
	    " \"c\": true}}"));
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();
	http_client c(port);
	ASSERT_TRUE(
	    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
	           "X-Forwarded-Host: console.example.com:443\r\n\r\n"));
	http_response r;
	ASSERT_TRUE(c.read_response(&r));
	EXPECT_EQ(r.status, 200);
	for (const char *part :
	    {"<script>var _VEXLUND_RAVLEN_SAML = {\"provider\":{\"url\":"
	     "\"https://sso.example.com/saml/login/console.example.com:443\"}};"
	     "</script>",
	        "<script>var a=1;var b=\"say \\\"hi\\\" \\\\o/\";var "
	        "c=true;</script>",
	        "<link href=\"https://assets.example.com/9/_assets/main.css\" "
	        "rel=\"stylesheet\" />",
	        "src=\"https://assets.example.com/9/_assets/main.js\" "
	        "crossorigin"})
		EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n"
		                                                << r.body;
	EXPECT_EQ(server.stop().status, 0);
}

TEST(ConsolePage, FaultyVariablesEndStartUp)
{
	struct {
		const char *variables, *message;
	} cases[] = {
	    {"{\"list\": [1]}", "Unsupported type: list"},
	    {"{\"none\": null}", "Unsupported type: none"},
	    {"{}", "failed to initialize javascript injection"},
	};
	for (const auto &c : cases) {
		scratch_dir dir;
		std::string conf = default_config(dir,
		    std::string(", \"httpd\": {\"variables\": ") + c.variables +
		        "}");
		ravlend_result r = run_ravlend({"-f", "-c", conf});
		EXPECT_EQ(r.status, 1) << c.variables;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

namespace {

// A static asset host on loopback: serves dir with the cross-origin header
// the page's crossorigin scripts need, on a port the system picks.
// "/302?to=URL" answers a redirect to URL.
struct asset_host {
	int pid = -1;
	uint16_t port = 0;
	asset_host(const scratch_dir &dir)
	{
		std::string script = dir.file("assets.py",
		    "import http.server, functools, sys, urllib.parse\n"
		    "class H(http.server.SimpleHTTPRequestHandler):\n"
		    "    def end_headers(self):\n"
		    "        self.send_header('Access-Control-Allow-Origin', "
		    "'*')\n"
		    "        super().end_headers()\n"
		    "    def do_GET(self):\n"
		    "        if self.path.startswith('/302?to='):\n"
		    "            self.send_response(302)\n"
		    "            self.send_header('Location', "
		    "urllib.parse.unquote(self.path[8:]))\n"
		    "            self.end_headers()\n"
		    "            return\n"
		    "        super().do_GET()\n"
		    "    def log_message(self, *a):\n"
		    "        pass\n"
		    "h = functools.partial(H, directory=sys.argv[1])\n"
		    "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)\n"
		    "open(sys.argv[2], 'w').write(str(s.server_address[1]))\n"
		    "s.serve_forever()\n");
		std::string port_file = dir.path + "/assets.port";
		pid = fork();
		if (pid == 0) {
			execl("/usr/bin/python3", "python3", script.c_str(),
			    (dir.path + "/www").c_str(), port_file.c_str(),
			    nullptr);
			_exit(127);
		}
		for (int i = 0; i < 200 && port == 0; i++) {
			usleep(50000);
			port = (uint16_t)atoi(
			    shell_output("cat '" + port_file + "' 2>/dev/null")
			        .c_str());
		}
	}
	~asset_host()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

const char kNoChromium[] =
    "chromium is not installed (scripts/deps/console.txt installs it): the "
    "browser test did not run";

std::string
chromium_path()
{
	for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
		if (access(p, X_OK) == 0)
			return p;
	return "";
}

// Opens the URL in headless chromium with the profile in dir (its cookies
// kept from one call to the next) and answers the document it ends on.
// Names given in `hosts` resolve to loopback; the TLS tests' certificates
// are their own, which the browser takes.
std::string
chromium_dom(const std::string &chromium, const scratch_dir &dir,
    const std::string &url, const std::string &hosts = "")
{
	return shell_output("'" + chromium +
	    "' --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
	    "--disable-background-networking --no-first-run "
	    "--ignore-certificate-errors " +
	    (hosts.empty() ? std::string()
	                   : "--host-resolver-rules='" + hosts + "' ") +
	    "--user-data-dir='" + dir.path +
	    "/chromium' --virtual-time-budget=10000 --dump-dom '" + url +
	    "' 2>/dev/null");
}

// Universe acme with its superuser root and the member named, both with
// the password "Console-Passw0rd", made from loopback before any
// superuser exists.
void
tenant_of(uint16_t port, const std::string &member)
{
	using namespace access_test;
	http_response r = mox(port,
	    std::string("[") +
	        R"({"action":"create","type":"configuration/universe","object":{"name":"acme"}},)"
	        R"({"action":"create","type":"configuration/users","object":{"username":"root","email":"root@x.test","method":"password","password":")" +
	        hex("Console-Passw0rd") +
	        R"(","universe":1,"role":"admin","superuser":1}},)"
	        R"({"action":"create","type":"configuration/users","object":{"username":")" +
	        member + R"(","email":")" + member +
	        R"(@x.test","method":"password","password":")" +
	        hex("Console-Passw0rd") +
	        R"(","universe":1,"role":"member","superuser":0}}])",
	    "", "");
	for (const auto &[code, text] : mox_outcomes(r))
		ASSERT_EQ(code, 0) << text;
}

} // namespace

// The page in a real browser: it renders its bootstrap variables and runs
// the console script from the configured asset host; a "frontend" query
// parameter naming another host runs nothing of it.
TEST(ConsolePage, HeadlessBrowserRunsOnlyTheConfiguredScript)
{
	std::string chromium = chromium_path();
	if (chromium.empty())
		RVL_MISSING_TOOL(kNoChromium);
	scratch_dir dir;
	shell_output("mkdir -p '" + dir.path + "/www/8/_assets' '" + dir.path +
	    "/www/evil/8/_assets' '" + dir.path + "/www/evil/_assets'");
	dir.file("www/8/_assets/main.js",
	    "document.getElementById('content').textContent = "
	    "'console loaded ' + _VEXLUND_RAVLEN_VERSION + ' ' + greeting;");
	dir.file("www/8/_assets/main.css", "body { color: black; }");
	const char *evil = "document.body.setAttribute('data-pwned', 'yes');";
	dir.file("www/evil/8/_assets/main.js", evil);
	dir.file("www/evil/_assets/main.js", evil);
	asset_host assets(dir);
	ASSERT_NE(assets.port, 0) << "the asset host did not start";
	const std::string base =
	    "http://127.0.0.1:" + std::to_string(assets.port);

	ravlend_process server(default_config(dir,
	    ", \"frontend\": \"" + base +
	        "\", \"httpd\": {\"variables\": {\"greeting\": \"hello\"}}"));
	uint16_t port = server.console_port();
	ASSERT_NE(port, 0) << server.err();
	auto dump = [&](const std::string &path) {
		return chromium_dom(chromium, dir,
		    "http://127.0.0.1:" + std::to_string(port) + path);
	};
	std::string dom = dump("/");
	EXPECT_NE(dom.find("console loaded 1.41.22 hello"), std::string::npos)
	    << dom;
	dom = dump("/?frontend=" + base + "/evil");
	EXPECT_NE(dom.find("console loaded 1.41.22 hello"), std::string::npos)
	    << dom;
	EXPECT_EQ(dom.find("pwned"), std::string::npos) << dom;
	EXPECT_EQ(server.stop().status, 0);
}


// The policy in a real browser: the page runs its own inline variables and
// the asset host's script, and nothing that script tries to bring in from
// another host or inline. Asset overrides pointing elsewhere are refused
// where they are made, from a member and from the superuser alike.
TEST(ConsolePage, ScriptsRunOnlyFromTheAssetHost)
{
	using namespace access_test;
	std::string chromium = chromium_path();
	if (chromium.empty())
		RVL_MISSING_TOOL(kNoChromium);
	scratch_dir dir;
	shell_output("mkdir -p '" + dir.path + "/www/8/_assets' '" + dir.path +
	    "/www/evil'");
	dir.file("www/8/_assets/main.js",
	    "document.getElementById('content').textContent = "
	    "'console loaded ' + _VEXLUND_RAVLEN_VERSION + ' ' + greeting;\n"
	    "var s = document.createElement('script');\n"
	    "s.src = 'http://evil.test:' + location.search.substr(1) + "
	    "'/evil/x.js';\n"
	    "document.head.appendChild(s);\n"
	    "var t = document.createElement('script');\n"
	    "t.textContent = \"document.body.setAttribute('data-inline', "
	    "'ran');\";\n"
	    "document.head.appendChild(t);\n");
	dir.file("www/evil/x.js",
	    "document.body.setAttribute('data-pwned', 'yes');");
	asset_host assets(dir);
	ASSERT_NE(assets.port, 0) << "the asset host did not start";
	const std::string port_text = std::to_string(assets.port);
	const std::string base = "http://assets.test:" + port_text;
	const std::string elsewhere =
	    "http://evil.test:" + port_text + "/evil/x.js";

	ravlend_process server(default_config(dir,
	    ", \"frontend\": \"" + base +
	        "\", \"httpd\": {\"variables\": {\"greeting\": \"hello\"}}"));
	uint16_t port = server.console_port(120000);
	ASSERT_NE(port, 0) << server.err();
	ASSERT_EQ(is_configured(port), "0");

	http_response r = request(port, "GET", "/");
	std::string policy = r.header("Content-Security-Policy");
	EXPECT_EQ(policy.rfind("script-src 'sha256-", 0), 0u) << policy;
	EXPECT_EQ(policy.substr(policy.size() - base.size() - 1), " " + base)
	    << policy;

	std::string dom = chromium_dom(chromium, dir,
	    "http://127.0.0.1:" + std::to_string(port) + "/?" + port_text,
	    "MAP assets.test 127.0.0.1, MAP evil.test 127.0.0.1");
	EXPECT_NE(dom.find("console loaded 1.41.22 hello"), std::string::npos)
	    << dom;
	// The elements were added, and neither ran.
	EXPECT_NE(dom.find("evil.test"), std::string::npos) << dom;
	EXPECT_EQ(dom.find("data-pwned=\"yes\""), std::string::npos) << dom;
	EXPECT_EQ(dom.find("data-inline=\"ran\""), std::string::npos) << dom;

	// A member, then the superuser, point a session's script elsewhere.
	ASSERT_NO_FATAL_FAILURE(tenant_of(port, "mia"));
	auto preset = [&](const char *who, int uid, const std::string &url) {
		std::string session =
		    login(port, "acme", who, "Console-Passw0rd");
		http_response got = mox(port,
		    "[{\"action\":\"create\",\"type\":\"configuration/"
		    "resource_override\",\"object\":{\"uid\":" +
		        std::to_string(uid) +
		        ",\"universe\":1,\"name\":\"assets_js\",\"value\":\"" +
		        url + "\",\"owner\":" + std::to_string(uid) + "}}]",
		    "X-Ravlen-Token: " + session + "\r\n");
		auto outcome = mox_outcomes(got);
		return outcome.empty() ? got.body : outcome[0].second;
	};
	EXPECT_EQ(preset("mia", 2, elsewhere),
	    "asset URL outside the configured frontend origin");
	EXPECT_EQ(preset("root", 1, elsewhere),
	    "asset URL outside the configured frontend origin");
	EXPECT_EQ(preset("mia", 2, base + "/8/_assets/main.js"), "success");
	EXPECT_EQ(server.stop().status, 0);
}

namespace {

// The session's own answer to api/session with the header token: whether
// it is still alive.
bool
alive(uint16_t port, const std::string &session)
{
	return access_test::request(port, "GET", "/api/session", "",
	           "X-Ravlen-Token: " + session + "\r\n")
	           .status == 200;
}

} // namespace

// A page of another site that withholds its Referer and sends the browser
// to the console page with the attacker's session in the address: the
// browser keeps its own session. The same link typed in sets it.
TEST(ConsolePage, AnotherSitesLinkReplacesNoSession)
{
	using namespace access_test;
	std::string chromium = chromium_path();
	if (chromium.empty())
		RVL_MISSING_TOOL(kNoChromium);
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	uint16_t port = server.console_port(120000);
	ASSERT_NE(port, 0) << server.err();
	ASSERT_NO_FATAL_FAILURE(tenant_of(port, "eve"));
	const std::string victim =
	    login(port, "acme", "root", "Console-Passw0rd");
	const std::string attacker =
	    login(port, "acme", "eve", "Console-Passw0rd");
	ASSERT_EQ(victim.size(), 32u);
	ASSERT_EQ(attacker.size(), 32u);

	const std::string own = "http://127.0.0.1:" + std::to_string(port);
	shell_output("mkdir -p '" + dir.path + "/www'");
	dir.file("www/attack.html",
	    "<!DOCTYPE html><html><head>"
	    "<meta name=referrer content=no-referrer></head><body><script>"
	    "location.href = '" +
	        own + "/?token=" + attacker + "';</script></body></html>");
	asset_host site(dir);
	ASSERT_NE(site.port, 0) << "the attacking site did not start";
	const std::string hosts = "MAP evil.test 127.0.0.1";
	// The session the browser presents, as api/session shows it.
	auto presented = [&] {
		std::string dom =
		    chromium_dom(chromium, dir, own + "/api/session", hosts);
		return dom.find(victim) != std::string::npos  ? victim
		    : dom.find(attacker) != std::string::npos ? attacker
		                                              : dom;
	};

	// The victim's own link, typed in, logs her browser in.
	chromium_dom(chromium, dir, own + "/?token=" + victim, hosts);
	ASSERT_EQ(presented(), victim);
	chromium_dom(chromium, dir,
	    "http://evil.test:" + std::to_string(site.port) + "/attack.html",
	    hosts);
	EXPECT_EQ(presented(), victim);
	EXPECT_EQ(server.stop().status, 0);
}

// A link opened from outside the browser's pages (a mail, a chat) to
// another site that answers with a redirect to api/logout: the browser
// calls the whole navigation its user's own doing (Sec-Fetch-Site "none"),
// and the session it holds survives. The same redirect to a read still
// reads with the session, which shows the browser sent it.
TEST(ConsolePage, AnotherSitesRedirectFromOutsideEndsNoSession)
{
	using namespace access_test;
	std::string chromium = chromium_path();
	if (chromium.empty())
		RVL_MISSING_TOOL(kNoChromium);
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	uint16_t port = server.console_port(120000);
	ASSERT_NE(port, 0) << server.err();
	ASSERT_NO_FATAL_FAILURE(tenant_of(port, "eve"));
	const std::string victim =
	    login(port, "acme", "root", "Console-Passw0rd");
	ASSERT_EQ(victim.size(), 32u);
	shell_output("mkdir -p '" + dir.path + "/www'");
	asset_host site(dir);
	ASSERT_NE(site.port, 0) << "the redirecting site did not start";
	// Over loopback the browser sends Fetch Metadata.
	const std::string own = "http://127.0.0.1:" + std::to_string(port);
	const std::string hosts = "MAP evil.test 127.0.0.1";
	chromium_dom(chromium, dir, own + "/?token=" + victim, hosts);
	// Of the same site on another port, and of another site.
	for (const char *redirector : {"127.0.0.1", "evil.test"}) {
		const std::string via = std::string("http://") + redirector +
		    ":" + std::to_string(site.port) + "/302?to=";
		std::string dom = chromium_dom(
		    chromium, dir, via + own + "/api/session", hosts);
		if (strcmp(redirector, "127.0.0.1") == 0)
			EXPECT_NE(dom.find(victim), std::string::npos)
			    << redirector << ": " << dom;
		dom = chromium_dom(
		    chromium, dir, via + own + "/api/logout", hosts);
		EXPECT_EQ(dom.find("\"status\":\"ok\""), std::string::npos)
		    << redirector << ": " << dom;
		EXPECT_TRUE(alive(port, victim))
		    << redirector << ": the session ended";
	}
	EXPECT_EQ(server.stop().status, 0);
}

// The README's proxy: nginx with TLS on the same host, configured by the
// README's own block, in front of a server with "nolocalauth" as the
// README says. The console application (a stand-in, served over TLS as
// "frontend") logs in, reads its session, queries, changes the
// configuration and logs out, each by the browser's session cookie; then
// the cookie's session is gone.
TEST(ConsolePage, WorksBehindTheReadmesTlsProxy)
{
	using namespace access_test;
	std::string chromium = chromium_path();
	if (chromium.empty())
		RVL_MISSING_TOOL(kNoChromium);
	if (access("/usr/sbin/nginx", X_OK) != 0)
		RVL_MISSING_TOOL("nginx (scripts/deps/http.txt)");
	const std::string block =
	    walkthrough(RVL_SOURCE_DIR "/README.md", "proxy");
	ASSERT_NE(
	    block.find("proxy_pass http://127.0.0.1:8080;"), std::string::npos)
	    << block;
	scratch_dir dir;
	// The tenant and its project, made from loopback before the switch
	// is on, as the walkthrough does.
	{
		ravlend_process first(default_config(dir));
		uint16_t port = first.console_port(120000);
		ASSERT_NE(port, 0) << first.err();
		ASSERT_NO_FATAL_FAILURE(tenant_of(port, "mia"));
		for (const auto &[code, text] :
		    mox_outcomes(mox(port,
		        R"([{"action":"create","type":"configuration/project","object":{"name":"web","universe":1,"owner":1}}])",
		        "", "")))
			ASSERT_EQ(code, 0) << text;
		ASSERT_EQ(first.stop().status, 0);
	}

	ASSERT_NE(shell_output("cd '" + dir.path +
	              "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
	              "-subj /CN=crash.ravlen.test -addext "
	              "subjectAltName=DNS:crash.ravlen.test,DNS:assets.ravlen."
	              "test -keyout tls.key -out tls.crt 2>&1 && echo made"),
	    "");
	uint16_t tls = free_loopback_port(), assets = free_loopback_port();
	const std::string own =
	    "https://crash.ravlen.test:" + std::to_string(tls);
	const std::string frontend =
	    "https://assets.ravlen.test:" + std::to_string(assets);
	shell_output("mkdir -p '" + dir.path + "/www/8/_assets'");
	dir.file("www/8/_assets/main.css", "body { color: black; }");
	dir.file("www/8/_assets/main.js",
	    "const out = [];\n"
	    "async function step(name, url, init) {\n"
	    "  try {\n"
	    "    const r = await fetch(url, init);\n"
	    "    out.push(name + ' ' + r.status + ' ' + (await r.text()));\n"
	    "  } catch (e) { out.push(name + ' failed ' + e); }\n"
	    "}\n"
	    "const json = {'Content-Type': 'application/json'};\n"
	    "(async () => {\n"
	    "  await step('login', '/api/login?universe=acme', {method: "
	    "'POST',\n"
	    "    body: new URLSearchParams({username: 'root',\n"
	    "      password: 'Console-Passw0rd'})});\n"
	    "  await step('session', '/api/session');\n"
	    "  await step('query', '/api/query?universe=acme&project=web',\n"
	    "    {method: 'POST', headers: json,\n"
	    "     body: JSON.stringify({select: ['hostname']})});\n"
	    "  await step('setting', '/api/mox', {method: 'POST', headers: "
	    "json,\n"
	    "    body: JSON.stringify({actions: [{action: 'create',\n"
	    "      type: 'configuration/project', object: {name: 'mobile',\n"
	    "      universe: 1, owner: 1}}]})});\n"
	    "  await step('logout', '/api/logout', {method: 'POST'});\n"
	    "  await step('after', '/api/session');\n"
	    "  document.getElementById('content').textContent =\n"
	    "    '[' + out.join('][') + ']';\n"
	    "})();\n");

	ravlend_process server(default_config(dir,
	    ", \"frontend\": \"" + frontend +
	        "\", \"httpd\": {\"nolocalauth\": true}"));
	uint16_t web = server.console_port(120000);
	ASSERT_NE(web, 0) << server.err();
	std::string proxy = block;
	for (const auto &[from, to] :
	    std::vector<std::pair<std::string, std::string>>{
	        {"listen 443 ssl;",
	            "listen 127.0.0.1:" + std::to_string(tls) + " ssl;"},
	        {"/etc/ssl/certs/crash.example.org.pem", dir.path + "/tls.crt"},
	        {"/etc/ssl/private/crash.example.org.key",
	            dir.path + "/tls.key"},
	        {"crash.example.org", "crash.ravlen.test"},
	        {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(web)}})
		proxy = replace_all(proxy, from, to);
	const std::string nginx_dir = dir.path + "/nginx";
	nginx_process nginx(nginx_dir,
	    dir.file("nginx/nginx.conf",
	        nginx_conf(nginx_dir,
	            proxy + "server { listen 127.0.0.1:" +
	                std::to_string(assets) + " ssl; ssl_certificate " +
	                dir.path + "/tls.crt; ssl_certificate_key " + dir.path +
	                "/tls.key; root " + dir.path +
	                "/www; add_header Access-Control-Allow-Origin *; "
	                "}\n")));
	ASSERT_TRUE(nginx.started());
	std::string through;
	for (int i = 0; i < 200 && through != "200"; i++) {
		through =
		    shell_output("curl -sk -o /dev/null -w '%{http_code}' "
		                 "--resolve crash.ravlen.test:" +
		        std::to_string(tls) + ":127.0.0.1 '" + own +
		        "/robots.txt'");
		if (through != "200")
			usleep(50000);
	}
	ASSERT_EQ(through, "200") << read_file(nginx_dir + "/error.log");

	std::string dom = chromium_dom(chromium, dir, own + "/",
	    "MAP crash.ravlen.test 127.0.0.1, MAP assets.ravlen.test "
	    "127.0.0.1");
	for (const char *step :
	    {"[login 200 {", "[session 200 {\"session\":{\"token\":\"",
	        "[query 200 {", "[setting 200 {",
	        "[logout 200 {\"status\":\"ok\"}]", "[after 403 "})
		EXPECT_NE(dom.find(step), std::string::npos) << step << "\n"
		                                             << dom;
	EXPECT_NE(dom.find("\"text\":\"success\""), std::string::npos) << dom;

	// A program with a cookie jar through the same proxy, as the API page
	// says: the cookie is Secure, and a query sent as JSON counts.
	const std::string curl = "cd '" + dir.path +
	    "' && curl -sk --resolve crash.ravlen.test:" + std::to_string(tls) +
	    ":127.0.0.1 ";
	std::string headers =
	    shell_output(curl + "-c jar -D - -o /dev/null '" + own +
	        "/api/login?universe=acme' -d "
	        "'username=mia&password=Console-Passw0rd'");
	EXPECT_NE(headers.find("HttpOnly; SameSite=Strict; Path=/; Secure;"),
	    std::string::npos)
	    << headers;
	EXPECT_EQ(shell_output(curl +
	              "-b jar -o /dev/null -w '%{http_code}' '" + own +
	              "/api/query?universe=acme&project=web' -H "
	              "'Content-Type: application/json' -d "
	              "'{\"select\":[\"hostname\"]}'"),
	    "200");
	EXPECT_EQ(server.stop().status, 0);
}

// Pages of other origins, each over plain http by a host name (so that the
// browser sends no Fetch Metadata), with and without a Referer: of the
// same site on another host, of the console's own host on another port,
// and of another site. Whatever they make the browser send, the session
// its cookie holds survives and nothing changes. The console's own page
// still logs out.
TEST(ConsolePage, PagesOfOtherOriginsChangeNothing)
{
	using namespace access_test;
	std::string chromium = chromium_path();
	if (chromium.empty())
		RVL_MISSING_TOOL(kNoChromium);
	scratch_dir dir;
	shell_output("mkdir -p '" + dir.path + "/www/8/_assets'");
	dir.file("www/8/_assets/main.css", "body { color: black; }");
	// The console's own page logs out when asked to in its address.
	dir.file("www/8/_assets/main.js",
	    "if (location.search.indexOf('logout') >= 0)\n"
	    "  fetch('/api/logout', {method: 'POST'}).then(r => r.text())\n"
	    "    .then(t => { document.getElementById('content').textContent "
	    "=\n"
	    "      'logout ' + t; });\n");
	asset_host site(dir);
	ASSERT_NE(site.port, 0) << "the pages' host did not start";
	const std::string site_port = std::to_string(site.port);
	ravlend_process server(default_config(dir,
	    ", \"frontend\": \"http://assets.ravlen.test:" + site_port + "\""));
	uint16_t port = server.console_port(120000);
	ASSERT_NE(port, 0) << server.err();
	ASSERT_NO_FATAL_FAILURE(tenant_of(port, "eve"));
	const std::string own =
	    "http://crash.ravlen.test:" + std::to_string(port);
	const std::string hosts =
	    "MAP crash.ravlen.test 127.0.0.1, MAP evil.ravlen.test 127.0.0.1, "
	    "MAP evil.test 127.0.0.1, MAP assets.ravlen.test 127.0.0.1";
	const std::string create =
	    R"({"actions":[{"action":"create","type":"configuration/project","object":{"name":"pwned","universe":1,"owner":1}}]})";
	const struct {
		const char *what, *html;
	} requests[] = {
	    {"an image of api/logout", "<img src='OWN/api/logout'>"},
	    {"a navigation to api/logout",
	        "<script>location.href = 'OWN/api/logout';</script>"},
	    {"a form POST to api/logout",
	        "<form method=POST action='OWN/api/logout'></form>"
	        "<script>document.forms[0].submit();</script>"},
	    {"a fetch POST to api/mox as text/plain",
	        "<script>fetch('OWN/api/mox', {method: 'POST', mode: "
	        "'no-cors', credentials: 'include', headers: {'Content-Type': "
	        "'text/plain'}, body: 'CREATE'});</script>"},
	    {"a fetch POST to api/mox as JSON",
	        "<script>fetch('OWN/api/mox', {method: 'POST', credentials: "
	        "'include', headers: {'Content-Type': 'application/json'}, "
	        "body: 'CREATE'});</script>"},
	};
	const char *const origins[] = {"http://evil.ravlen.test:",
	    "http://crash.ravlen.test:", "http://evil.test:"};
	const char *const referrers[] = {
	    "", "<meta name=referrer content=no-referrer>"};

	std::string victim;
	int n = 0;
	for (const char *origin : origins)
		for (const char *referrer : referrers)
			for (const auto &q : requests) {
				const std::string row = std::string(origin) +
				    site_port +
				    (*referrer ? ", no referrer, "
				               : ", referrer, ") +
				    q.what;
				// The victim's browser holds a live session.
				if (victim.empty() || !alive(port, victim)) {
					victim = login(port, "acme", "root",
					    "Console-Passw0rd");
					ASSERT_EQ(victim.size(), 32u);
					chromium_dom(chromium, dir,
					    own + "/?token=" + victim, hosts);
				}
				const std::string page =
				    "attack" + std::to_string(n++) + ".html";
				dir.file("www/" + page,
				    "<!DOCTYPE html><html><head>" +
				        std::string(referrer) +
				        "</head><body>" +
				        replace_all(
				            replace_all(std::string(q.html),
				                "OWN", own),
				            "CREATE", create) +
				        "</body></html>");
				chromium_dom(chromium, dir,
				    origin + site_port + "/" + page, hosts);
				EXPECT_TRUE(alive(port, victim))
				    << row << ": the session ended";
			}
	http_response r =
	    mox(port, R"([{"action":"get","type":"configuration/project"}])",
	        "X-Ravlen-Token: " + victim + "\r\n");
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(r.body.find("pwned"), std::string::npos) << r.body;

	// The session was the browser's: its own page ends it.
	ASSERT_TRUE(alive(port, victim));
	std::string dom = chromium_dom(chromium, dir, own + "/?logout", hosts);
	EXPECT_NE(dom.find("logout {\"status\":\"ok\"}"), std::string::npos)
	    << dom;
	EXPECT_FALSE(alive(port, victim));
	EXPECT_EQ(server.stop().status, 0);
}
