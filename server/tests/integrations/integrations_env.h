/*
 * Gives integration tests a real ravlend to drive over HTTP. Constructing `server` starts the
 * daemon once to create its database, stops it and inserts the tenant's rows; the test then writes
 * scripts or replaces conf, calls start, and calls stop at the end. Requests go through mox,
 * submit and request to the admin, submission and console ports, which are 0 until start has read
 * them. The free functions build JSON bodies and read back files and replies.
 */
#pragma once
// A ravlend with one tenant (universe "acme", its administrator, project
// "proj" and a submission token) and a "workflow" block pointing at scripts
// and descriptor directories the test writes. The tests talk from loopback,
// a trusted address: they create watchers and read their state through
// api/mox without a login.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "../http/http_client.h"
#include "../ravlend_process.h"

namespace integrations_test {

// Serves in two forms: submit sends the 64 hex digits as text, and the database row holds them as
// X'...', which is 32 bytes.
inline const std::string kTokenPost(64, 'a'); // error:post for "proj"

// The function name becomes the top frame above main. It is pasted in unescaped, so it must not
// hold quotes or backslashes.
inline std::string
crash_report(const std::string &function)
{
	return "{\"uuid\":\"2b8e4b0c-4bd8-4d7e-9c1a-2a7f3c4d5e6f\","
	       "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"11\","
	       "\"agent\":\"test\",\"agentVersion\":\"1\",\"mainThread\":\"1\","
	       "\"threads\":{\"1\":{\"name\":\"main\",\"stack\":[{\"funcName\":"
	       "\"" +
	    function +
	    "\"},{\"funcName\":\"main\"}]}},"
	    "\"classifiers\":[\"segv\"]}";
}

// A missing file reads as empty, so a test can poll until one has content.
inline std::string
read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

inline std::vector<std::string>
lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::stringstream s(text);
	std::string line;
	while (std::getline(s, line))
		out.push_back(line);
	return out;
}

// The result is borrowed from o and must not be released. A null o gives null, so calls can be
// nested without checks in between.
inline json_object *
member(json_object *o, const char *name)
{
	json_object *v = nullptr;
	return json_object_object_get_ex(o, name, &v) ? v : nullptr;
}

// Polls until f holds or the time is up (generous: the machine is shared).
inline bool
eventually(const std::function<bool()> &f, int timeout_ms = 60000)
{
	auto end = std::chrono::steady_clock::now() +
	    std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < end) {
		if (f())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	// One last try, for a condition that came true during the final sleep.
	return f();
}

struct server {
	// Declared before process and so destroyed after it: the daemon object goes before its
	// directory.
	scratch_dir dir;
	std::string conf;
	std::unique_ptr<ravlend_process> process;
	uint16_t console = 0, admin = 0, submission = 0;

	// workflow: the members of the "workflow" block.
	explicit server(const std::string &workflow)
	{
		conf =
		    default_config(dir, ", \"workflow\": {" + workflow + "}");
		{
			// The inner block ends this run before the rows go in, and the inserts need the tables
			// it creates.
			ravlend_process first(conf);
			if (!first.wait_for("Loader complete.\n", 60000))
				ADD_FAILURE() << "first start: " << first.err();
			first.stop();
		}
		// The ids matter: watcher_create refers to project 1 and owner 1.
		sqlite("INSERT INTO universe VALUES (1, 2, 1, 'acme', 0);"
		       "INSERT INTO users VALUES (1, 2, 1, 'owner@x.test', "
		       "'owner', "
		       "'password', NULL, NULL, 1, 1, 1, 'admin', 0);"
		       "INSERT INTO project VALUES (1, 2, 1, 1, 'proj', 1, 0);"
		       "INSERT INTO api_token VALUES (1, 2, X'" +
		    kTokenPost + "', 1, 'error:post', 1, NULL);");
	}

	std::string
	sqlite(const std::string &command)
	{
		// Passed through a file, so the quotes in the SQL need no escaping for the shell.
		std::string file = dir.file("rows.sql", command);
		return shell_output(
		    "sqlite3 '" + dir.path + "/db/config.db' < '" + file + "'");
	}

	// An executable shell script in the scratch directory.
	std::string
	script(const std::string &name, const std::string &body)
	{
		std::string path = dir.file(name, "#!/bin/sh\n" + body, 0755);
		// Repeats the mode because umask may have removed bits when the file was created.
		chmod(path.c_str(), 0755);
		return path;
	}

	// A failed ASSERT here leaves only this function, and the test goes on unless it checks for
	// that.
	void
	start()
	{
		process = std::make_unique<ravlend_process>(conf);
		ASSERT_TRUE(process->wait_for("Loader complete.\n", 120000))
		    << process->err();
		console = process->console_port(60000);
		admin = process->admin_port(60000);
		submission = process->submission_port(60000);
		ASSERT_NE(console, 0) << process->err();
		ASSERT_NE(admin, 0) << process->err();
		ASSERT_NE(submission, 0) << process->err();
	}

	// process is null afterwards, so its output must be read before this call.
	void
	stop()
	{
		ravlend_result r = process->stop();
		if (::testing::Test::HasFailure())
			fprintf(stderr, "ravlend's standard error:\n%s\n",
			    r.err.c_str());
		process.reset();
	}

	http_response
	mox(const std::string &actions)
	{
		http_client c(admin, "", 60000);
		return c.request(
		    "POST", "/api/mox", "{\"actions\":" + actions + "}");
	}

	// A new reference to the "__state" of the named watcher, or NULL.
	json_object *
	watcher_state(const std::string &name)
	{
		http_response r = mox("[{\"action\":\"get\",\"type\":"
		                      "\"configuration/watcher_new\"}]");
		json_object *doc = json_tokener_parse(r.body.c_str());
		json_object *found = nullptr;
		json_object *results = member(doc, "results");
		if (results != nullptr &&
		    json_object_array_length(results) > 0) {
			json_object *list = member(
			    json_object_array_get_idx(results, 0), "result");
			for (size_t i = 0; list != nullptr &&
			     i < json_object_array_length(list);
			     i++) {
				json_object *w =
				    json_object_array_get_idx(list, i);
				const char *n =
				    json_object_get_string(member(w, "name"));
				// The extra reference keeps the object alive past json_object_put(doc) below; the
				// caller has to release it.
				if (n != nullptr && name == n)
					found = json_object_get(
					    member(w, "__state"));
			}
		}
		json_object_put(doc);
		return found;
	}

	http_response
	submit(const std::string &function)
	{
		http_client c(submission, "", 60000);
		return c.request("POST",
		    "/post?format=json&token=" + kTokenPost,
		    crash_report(function),
		    "Content-Type: application/json\r\n");
	}

	http_response
	request(const std::string &method, const std::string &path,
	    const std::string &body = "")
	{
		http_client c(console, "", 60000);
		return c.request(method, path, body,
		    body.empty() ? "" : "Content-Type: application/json\r\n");
	}
};

// The api/mox create action of a watcher of project 1 owned by uid 1.
inline std::string
watcher_create(const std::string &name, const std::string &action,
    const std::string &event_type, int sum, int period,
    const std::string &settings, const std::string &action_type = "script")
{
	// settings goes in unquoted and must be JSON text itself, while the other strings are wrapped
	// in quotes without escaping.
	return "{\"action\":\"create\",\"type\":\"configuration/watcher_new\","
	       "\"object\":{\"name\":\"" +
	    name +
	    "\",\"project\":1,\"owner\":1,"
	    "\"event_type\":\"" +
	    event_type + "\",\"action\":\"" + action +
	    "\",\"action_args\":\"\",\"action_type\":\"" + action_type +
	    "\",\"period\":" + std::to_string(period) +
	    ",\"sum\":" + std::to_string(sum) + ",\"settings\":" + settings +
	    "}}";
}

} // namespace integrations_test
