// The reference pages under docs/, checked against the code: the keys the
// configuration code reads against the keys docs/configuration.md names,
// and the commands of docs/api.md run as written against a fresh server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "walkthrough.h"

namespace {

// A function of a source file in the project's style: its name at the
// start of a line, its parameters, "{" and "}" alone at the start of lines.
struct source_function {
	std::vector<std::string> params; // each parameter's declaration
	std::string body;                // white space collapsed to one blank
};

std::map<std::string, source_function>
functions_of(const std::string &text)
{
	static const std::regex head(R"(^(\w+)\((.*)$)");
	std::map<std::string, source_function> out;
	std::istringstream in(text);
	std::string line;
	std::vector<std::string> lines;
	while (std::getline(in, line))
		lines.push_back(line);
	for (size_t i = 0; i < lines.size(); i++) {
		std::smatch m;
		if (!std::regex_match(lines[i], m, head))
			continue;
		std::string name = m[1], params = m[2];
		size_t j = i;
		while (
		    params.find(')') == std::string::npos && ++j < lines.size())
			params += " " + lines[j];
		if (j + 1 >= lines.size() || lines[j + 1] != "{")
			continue;
		params = params.substr(0, params.rfind(')'));
		source_function f;
		std::stringstream ps(params);
		std::string p;
		while (std::getline(ps, p, ','))
			f.params.push_back(p);
		std::string body;
		for (j += 2; j < lines.size() && lines[j] != "}"; j++)
			body += lines[j] + " ";
		f.body = std::regex_replace(body, std::regex(R"(\s+)"), " ");
		out[name] = f;
		i = j;
	}
	return out;
}

// The configuration keys read below a function's JSON parameter, as
// "/block/key" paths: members taken with json_object_object_get_ex and
// the rvl_json_* accessors, from the parameter and from every member taken
// from it, in the order of the text (a variable taken again names its new
// member from then on), following calls to functions of the same file that
// pass one.
void
keys_read(const std::map<std::string, source_function> &fs,
    const std::string &name, const std::string &param, const std::string &path,
    std::set<std::string> *seen, std::set<std::string> *keys)
{
	if (!seen->insert(name + " " + param + " " + path).second)
		return;
	const std::string &body = fs.at(name).body;
	// parent, key, child (empty for a value)
	static const std::regex get(
	    R"re(json_object_object_get_ex\( ?(\w+) ?, ?"([^"]+)" ?, ?&(\w+))re");
	static const std::regex get_child(
	    R"re(rvl_json_get_(?:object|array)\( ?&(\w+) ?, ?(\w+) ?, ?"([^"]+)")re");
	static const std::regex get_value(
	    R"re(rvl_json_(?:get_\w+|uint_or)\((?:[^;"()]*?, ?)?(\w+) ?, ?"([^"]+)")re");
	static const std::regex call(R"((\w+)\(([^;()]*)\))");
	struct step {
		size_t at;
		std::string parent, key, child;
		std::vector<std::string> args; // for a call; key is the callee
	};
	std::vector<step> steps;
	auto each = [&](const std::regex &r, auto add) {
		for (std::sregex_iterator m(body.begin(), body.end(), r), end;
		     m != end; ++m)
			add(*m, (size_t)m->position());
	};
	each(get, [&](const std::smatch &m, size_t at) {
		steps.push_back({at, m[1], m[2], m[3], {}});
	});
	each(get_child, [&](const std::smatch &m, size_t at) {
		steps.push_back({at, m[2], m[3], m[1], {}});
	});
	each(get_value, [&](const std::smatch &m, size_t at) {
		steps.push_back({at, m[1], m[2], "", {}});
	});
	each(call, [&](const std::smatch &m, size_t at) {
		if (!fs.count(m[1]))
			return;
		step s{at, "", m[1], "", {}};
		std::stringstream as(m[2].str());
		std::string a;
		while (std::getline(as, a, ','))
			s.args.push_back(
			    std::regex_replace(a, std::regex(R"([\s&])"), ""));
		steps.push_back(s);
	});
	std::stable_sort(steps.begin(), steps.end(),
	    [](const step &a, const step &b) { return a.at < b.at; });
	static const std::regex json_param(
	    R"((?:struct )?json_object \*(\w+)\s*$)");
	std::map<std::string, std::string> tracked{{param, path}};
	for (const step &s : steps) {
		if (!s.args.empty() || s.parent.empty()) {
			const source_function &f = fs.at(s.key);
			for (size_t i = 0;
			     i < s.args.size() && i < f.params.size(); i++) {
				std::smatch p;
				auto at = tracked.find(s.args[i]);
				if (at != tracked.end() &&
				    std::regex_search(
				        f.params[i], p, json_param))
					keys_read(fs, s.key, p[1], at->second,
					    seen, keys);
			}
			continue;
		}
		auto at = tracked.find(s.parent);
		if (at == tracked.end()) {
			if (!s.child.empty())
				tracked.erase(s.child);
			continue;
		}
		std::string key = at->second + "/" + s.key;
		keys->insert(key);
		if (!s.child.empty())
			tracked[s.child] = key;
	}
}

// Every key read from the configuration document by the functions that
// receive it: the subsystems' initialisers, the start-up keys and the
// configure steps.
std::set<std::string>
configuration_keys_in_code()
{
	static const std::regex entry(
	    R"(_subsystem_init$|^rvl_config_read_startup_keys$|_configure$)");
	static const std::regex json_param(
	    R"((?:struct )?json_object \*(\w+)\s*$)");
	// Initialisers handed one block of the document, not all of it.
	static const std::map<std::string, std::string> block_of{
	    {"rvl_watcher_service_subsystem_init", "/workflow"}};
	std::set<std::string> keys;
	for (const auto &file : std::filesystem::recursive_directory_iterator(
	         RVL_SOURCE_DIR "/server/src")) {
		if (file.path().extension() != ".cc")
			continue;
		auto fs = functions_of(read_file(file.path()));
		std::set<std::string> seen;
		for (const auto &[name, f] : fs) {
			std::smatch p;
			if (std::regex_search(name, entry) &&
			    f.params.size() == 1 &&
			    std::regex_search(f.params[0], p, json_param))
				keys_read(fs, name, p[1],
				    block_of.count(name) ? block_of.at(name)
				                         : "",
				    &seen, &keys);
		}
	}
	return keys;
}

// The keys docs/configuration.md documents: the first cell of each table
// row, paths of quoted names in backticks (`"httpd"` `"idle_timeout"`)
// separated by commas.
std::set<std::string>
configuration_keys_documented()
{
	static const std::regex name(R"re(`"([^"`]+)"`)re");
	std::set<std::string> keys;
	std::istringstream in(
	    read_file(RVL_SOURCE_DIR "/docs/configuration.md"));
	std::string line;
	while (std::getline(in, line)) {
		if (line.rfind("| `\"", 0) != 0)
			continue;
		std::stringstream cell(line.substr(1, line.find('|', 1) - 1));
		std::string one;
		while (std::getline(cell, one, ',')) {
			std::string path;
			for (std::sregex_iterator
			         m(one.begin(), one.end(), name),
			     end;
			     m != end; ++m) {
				path += "/" + std::string((*m)[1]);
				keys.insert(path);
			}
		}
	}
	return keys;
}

} // namespace

// Every key the configuration code reads has its row; every documented key
// is a name the server's sources use.
TEST(DocsConfiguration, PageNamesEveryKeyTheCodeReads)
{
	std::set<std::string> code = configuration_keys_in_code(),
	                      page = configuration_keys_documented();
	ASSERT_GT(code.size(), 50u) << "the extraction found too little";
	for (const char *sure : {"/httpd/idle_timeout", "/storage/disks",
	         "/listener/http-console/threads", "/log/levels"})
		EXPECT_TRUE(code.count(sure))
		    << sure << " not found in the code";
	for (const std::string &key : code)
		EXPECT_TRUE(page.count(key))
		    << key
		    << " is read by the code, not in docs/configuration.md";
	std::string sources;
	for (const auto &file : std::filesystem::recursive_directory_iterator(
	         RVL_SOURCE_DIR "/server/src"))
		if (file.path().extension() == ".cc" ||
		    file.path().extension() == ".h")
			sources += read_file(file.path());
	for (const std::string &key : page) {
		std::string leaf = key.substr(key.rfind('/') + 1);
		EXPECT_NE(sources.find("\"" + leaf + "\""), std::string::npos)
		    << key << " is documented, but no source names \"" << leaf
		    << "\"";
	}
}

namespace {

// One type's grant: the lowest role that reads, the lowest that writes
// ("superuser" for none below it), what the object's owner may do, and
// whether its readers read it in every universe.
struct mox_grant {
	std::string read, write, owner;
	bool server_wide = false;
	bool
	operator==(const mox_grant &o) const
	{
		return read == o.read && write == o.write && owner == o.owner &&
		    server_wide == o.server_wide;
	}
};

std::ostream &
operator<<(std::ostream &out, const mox_grant &g)
{
	return out << g.read << (g.server_wide ? " (server-wide)" : "") << " / "
	           << g.write << " / owner: " << g.owner;
}

// The grants of api/mox as the code holds them (its table of grants).
std::map<std::string, mox_grant>
mox_grants_in_code()
{
	std::string text =
	    read_file(RVL_SOURCE_DIR "/server/src/mox_api/api_rights.cc");
	text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
	static const std::regex row(
	    R"(\{ ?MOX_CONFIGURATION_(\w+), k(\w+), k(\w+), (true|false), )"
	    R"((true|false), (true|false) ?\})");
	static const std::map<std::string, std::string> role{
	    {"Guest", "guest"}, {"Member", "member"},
	    {"Admin", "administrator"}, {"Superuser", "superuser"}};
	std::map<std::string, mox_grant> out;
	for (std::sregex_iterator m(text.begin(), text.end(), row), end;
	     m != end; ++m) {
		const std::smatch &g = *m;
		const bool writes = g[4] == "true", reads = g[5] == "true";
		out["configuration/" + g[1].str()] = {role.at(g[2]),
		    role.at(g[3]),
		    reads ? "reads, changes, deletes"
		          : writes ? "changes, deletes" : "",
		    g[6] == "true"};
	}
	return out;
}

// The grants docs/api.md's table gives.
std::map<std::string, mox_grant>
mox_grants_documented()
{
	const std::string page = read_file(RVL_SOURCE_DIR "/docs/api.md");
	const size_t begin = page.find("<!-- api/mox grants begin -->");
	const size_t end = page.find("<!-- api/mox grants end -->");
	std::map<std::string, mox_grant> out;
	if (begin == std::string::npos || end == std::string::npos)
		return out;
	static const std::regex row(
	    R"(^\| `([a-z_/]+)` \| ([a-z]+)(, server-wide)? \| ([a-z]+) \| ([a-z, ]*?) ?\|$)");
	std::istringstream in(page.substr(begin, end - begin));
	std::string line;
	while (std::getline(in, line)) {
		std::smatch m;
		if (std::regex_match(line, m, row))
			out[m[1]] = {m[2], m[4], m[5], m[3].matched};
	}
	return out;
}

} // namespace

// The table of who may do what to which api/mox type is the code's.
TEST(DocsApi, MoxGrantsAreTheCodes)
{
	const std::map<std::string, mox_grant> code = mox_grants_in_code(),
	                                       page = mox_grants_documented();
	ASSERT_EQ(code.size(), 22u) << "the extraction found another count";
	for (const auto &[type, grant] : code) {
		auto at = page.find(type);
		if (at == page.end())
			ADD_FAILURE() << type << " is not in docs/api.md's table";
		else
			EXPECT_EQ(at->second, grant) << type;
	}
	for (const auto &[type, grant] : page)
		EXPECT_TRUE(code.count(type))
		    << type << " is documented, the code grants no such type";
}

namespace {

// The README's first walkthrough (the tenant, its superuser, project and
// token), then the named sections of docs/api.md, each announced by a line
// "== NAME", run against one server configured as `make run` configures
// it; the output of each section by name.
std::map<std::string, std::string>
run_api_sections(const std::vector<std::string> &names,
    std::map<std::string, std::string> *statuses = nullptr)
{
	std::string readme = walkthrough(RVL_SOURCE_DIR "/README.md");
	EXPECT_NE(readme.find("api/mox"), std::string::npos);
	std::string script =
	    curl_status_recorder() + "statuses_mark README\n" + readme;
	for (const std::string &name : names) {
		std::string part =
		    walkthrough(RVL_SOURCE_DIR "/docs/api.md", name);
		EXPECT_FALSE(part.empty())
		    << "no " << name << " in docs/api.md";
		script += "echo; echo '== " + name + "'\nstatuses_mark '" +
		    name + "'\n" + part;
	}
	scratch_dir dir;
	ravlend_process server(default_config(dir));
	uint16_t admin = server.admin_port(), console = server.console_port(),
	         submit = server.submission_port();
	EXPECT_TRUE(admin != 0 && console != 0 && submit != 0) << server.err();
	// Submissions are answered 503 until the loader is done: a loaded
	// machine can leave the first commands ahead of it.
	EXPECT_TRUE(server.wait_for("Loader complete.\n", 60000))
	    << server.err();
	auto at = [](uint16_t port) {
		return "127.0.0.1:" + std::to_string(port);
	};
	dir.file("api.sh", script);
	// The listener example's new port: one free a moment ago.
	uint16_t free_port = free_loopback_port();
	EXPECT_NE(free_port, 0);
	std::string out = shell_output("cd '" + dir.path + "' && TMPDIR='" +
	    dir.path + "' RAVLEN='" RVL_SOURCE_DIR "' ADMIN=" + at(admin) +
	    " CONSOLE=" + at(console) + " SUBMIT=" + at(submit) +
	    " NEW_PORT=" + std::to_string(free_port) + " SERVICES='" +
	    dir.path + "/services.d'" + " timeout 120 bash -e api.sh 2>&1");
	ravlend_result r = server.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	if (statuses != nullptr)
		*statuses = curl_statuses(dir.path);
	std::map<std::string, std::string> sections;
	for (size_t i = 0; i < names.size(); i++) {
		size_t b = out.find("\n== " + names[i] + "\n");
		size_t e = i + 1 < names.size()
		    ? out.find("\n== " + names[i + 1] + "\n")
		    : std::string::npos;
		EXPECT_NE(b, std::string::npos)
		    << names[i] << " did not run: " << out;
		sections[names[i]] =
		    b == std::string::npos ? "" : out.substr(b, e - b);
	}
	return sections;
}

} // namespace

// Every documented route answered as the page says, in one run.
TEST(DocsApi, ExamplesRunAsWritten)
{
	std::map<std::string, std::string> statuses;
	auto s = run_api_sections(
	    {"api sessions", "api cookies", "api service", "api query",
	        "api objects", "api operators", "api public",
	        "api configuration", "api accounts", "api submissions",
	        "api listener"},
	    &statuses);
	const struct {
		const char *section;
		std::vector<std::string> shows;
	} expected[] = {
	    {"api sessions", {"\n1{\"session\":{\"token\":\"", "\"uid\":1,"}},
	    // A cookie jar, as the page tells programs to use it.
	    {"api cookies",
	        {"\n{\"session\":{\n{\"_\" : {\n"
	         "{\"error\":{\"code\":5, \"message\":\"session cookie on a "
	         "request that names no page and is not sent as "
	         "application/json\"}}\n{\"status\":\"ok\"}\n"
	         "{\"error\":{\"code\":6, \"message\":\"access denied\"}}"}},
	    // A companion service's nonce opens one session.
	    {"api service",
	        {"\n{\"status\":\"ok\"}\nfirst: 200\nreplayed: 403\n"
	         "{\"status\":\"ok\"}"}},
	    // Every fold answers, per host; a fold of another name is refused
	    // with its name and column.
	    {"api query",
	        {"[\"{\\\"frame\\\":[\\\"crash_here\\\",\\\"main\\\"]}\"]",
	            "\"columns\":[[\"fingerprint\",\"sha256\"]]",
	            "\"columns\":[[\"head(timestamp)\",\"unix_timestamp\"],"
	            "[\"tail(timestamp)\",\"unix_timestamp\"],"
	            "[\"first(timestamp)\",\"unix_timestamp\"],"
	            "[\"last(timestamp)\",\"unix_timestamp\"],"
	            "[\"sum(timestamp)\",\"unix_timestamp\"],"
	            "[\"range(timestamp)\",\"unix_timestamp\"],"
	            "[\"mean(timestamp)\",\"unix_timestamp\"],"
	            "[\"bin(timestamp)\",\"unix_timestamp\"],"
	            "[\"object(timestamp)\",\"unix_timestamp\"],"
	            "[\"unique(fingerprint)\",\"sha256\"],"
	            "[\"histogram(fingerprint)\",\"sha256\"],"
	            "[\"distribution(fingerprint)\",\"sha256\"]]",
	            // The one report's time stamp, as every fold of it
	            // gives it.
	            "\"values\":[[\"build-7\",[[\"1700000000\"],[\"1700000000\"],"
	            "[\"1700000000\"],[\"1700000000\"],[1700000000],"
	            "[1700000000,1700000000],[1.700000000000000000000e+09],"
	            "[[1700000000,1700000001,1]],",
	            "{\"error\":{\"message\":\"unknown aggregate operation: "
	            "column \\\"timestamp\\\", operation \\\"max\\\"\",\"code\":0}}\n",
	            "{\"status\":\"ok\""}},
	    {"api objects",
	        {"\"uuid\":\"7d0c6f5e-1b2a-4c3d-8e9f-0a1b2c3d4e5f\"",
	            "{\"attachments\":[]}", "{\"rulesets\":[]}",
	            "\"summary\":{\"archives\":", "\"buckets\":[]}"}},
	    {"api operators",
	        {"{\"startup\":{\"orphans\":0,\"kept\":0},\"configuration\":{"
	         "\"skipped\":0},\"reloads\":{}}",
	            "{\"type\":\"none\"}",
	            "{\"services\":[]}",
	            "\"projects\":{\"web\":{\"attributes\":0,\"tx\":2",
	            "{\"histograms\":[", "{\"log\":[]}", "{\"status\":\"ok\"}",
	            "unable to render watcher", "invalid parameter 'watcher'",
	            "report not found", "\"seq\":1,\"fingerprint\":\"",
	            "\"state\":\"open\"}"}},
	    {"api public",
	        {"{\"response\":\"ok\"}", "{\"domain\":[]}",
	            "\"invalid request\"", "<!DOCTYPE html>"}},
	    {"api configuration",
	        {"\"type\":\"http\\/writer\"", "\"config\": {", "\"log\":{"}},
	    // The account removed: both deletions done, then her name and
	    // her token refused.
	    {"api accounts",
	        {"\"text\":\"success\"\n    },\n    {\n      \"result\"",
	            "\"text\":\"success\"\n    }\n  ]\n}\n",
	            "{\"error\":{\"code\":6, \"message\":\"access "
	            "denied\"}}\n{\"error\":{\"code\":6, \"message\":\"invalid "
	            "token\"}}",
	            // Made again, then removed by one cascading delete: her
	            // new token went with her.
	            "\"cascade\":true\n    }\n  ],\n  \"results\":[\n    {\n"
	            "      \"result\":[\n      ],\n      \"code\":0,\n"
	            "      \"text\":\"success\"\n    }\n  ]\n}\n"
	            "{\"error\":{\"code\":6, \"message\":\"invalid "
	            "token\"}}"}},
	    {"api submissions",
	        {"{\"response\":\"ok\",\"_rxid\":\"02",
	            "{\"response\":\"ok\",\"_rxid\":\"03",
	            "\n{\"response\":\"ok\"}", "{\"status\":\"ok\"}"}},
	    // Moved, answering on the new port only (then back on the old:
	    // below).
	    {"api listener",
	        {"\"text\":\"success\"", "}1the console has moved"}},
	};
	for (const auto &e : expected)
		for (const std::string &shows : e.shows)
			EXPECT_NE(s[e.section].find(shows), std::string::npos)
			    << e.section << " lacks " << shows << ":\n"
			    << s[e.section];
	// The status of every curl, in order ("-": no answer, as the page
	// expects of the console's old port): 200 where the page shows a reply,
	// the refusals as it states them.
	const std::map<std::string, std::string> answered = {
	    {"README", "200 200 200"},
	    {"api sessions", "200 200 200 200"},
	    // The query sent as a form, then the session after logout: 403.
	    {"api cookies", "200 200 200 403 200 403"},
	    // The replayed nonce: 403.
	    {"api service", "200 200 403 200"},
	    {"api query", "200 200 200 200 200"},
	    {"api objects", "200 200 200 200 200"},
	    // api/workflow/describe 404, api/workflow 400, api/report 404.
	    {"api operators",
	        "200 200 200 200 200 200 200 200 404 400 404 200 200"},
	    // api/saml without a front end: 400.
	    {"api public", "200 200 400 200"},
	    {"api configuration", "200 200 200"},
	    // Her name and her token refused: 403.
	    {"api accounts", "200 200 200 403 403 200 200 200 403"},
	    {"api submissions", "200 200 200 200"},
	    {"api listener", "200 200 - 200 200"},
	};
	for (const auto &[section, want] : answered)
		EXPECT_EQ(statuses[section], want) << section;
	EXPECT_EQ(statuses.size(), answered.size());
	// The console answers on its old port again once set back.
	const std::string &moved = s["api listener"];
	EXPECT_TRUE(moved.size() > 2 &&
	    moved.compare(moved.size() - 2, 2, "}1") == 0)
	    << moved;
}
