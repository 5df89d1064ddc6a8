#pragma once
// A ravlend with a submission listener on a free loopback port and one
// tenant: universe "acme", its administrator, project "proj" and API tokens
// with the capabilities the submission tests need, stored in the
// configuration database before the server starts.

#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "tenancy/password.h"

namespace submission_test {

inline const std::string kTokenPost(64, 'a');    // error:post
inline const std::string kTokenSync(64, 'c');    // error:post sync:post
inline const std::string kTokenSymbol(64, 'd');  // symbol:post
inline const std::string kTokenLimited(64, 'e'); // error:post, universe "lim"

// A small JSON crash report; an empty classifier is kept as given.
inline std::string
crash_report(
    const std::string &classifier, const std::string &function = "crash_here")
{
	return "{\"uuid\":\"2b8e4b0c-4bd8-4d7e-9c1a-2a7f3c4d5e6f\","
	       "\"timestamp\":1700000000,\"lang\":\"c\",\"langVersion\":\"11\","
	       "\"agent\":\"test\",\"agentVersion\":\"1\",\"mainThread\":\"1\","
	       "\"threads\":{\"1\":{\"name\":\"main\",\"stack\":[{\"funcName\":"
	       "\"" +
	    function +
	    "\"},{\"funcName\":\"main\"}]}},"
	    "\"classifiers\":[\"" +
	    classifier + "\"]}";
}

// What a synchronous submission answers: the object and its fingerprint.
struct submitted {
	std::string object, fingerprint;
};

// Submits with `sync=1` and the token (`query` names the format and any
// further parameters); a failure is recorded when the reply lacks them.
inline submitted
submit_sync(uint16_t port, const std::string &token, const std::string &query,
    const std::string &body)
{
	http_client c(port, "", 60000);
	http_response r = c.request(
	    "POST", "/api/post?" + query + "&sync=1&token=" + token, body);
	std::smatch m;
	submitted out;
	EXPECT_EQ(r.status, 200) << r.body;
	if (std::regex_search(r.body, m,
	        std::regex("\"object\":\"([0-9a-f]+)\",\"fingerprint\":"
	                   "\"([0-9a-f]{64})\""))) {
		out.object = m[1];
		out.fingerprint = m[2];
	} else {
		ADD_FAILURE() << r.body;
	}
	return out;
}

// A member of a JSON document by its dotted path (array members by
// index), as JSON text; empty when there is none.
inline std::string
json_member(const std::string &json, const std::string &path)
{
	json_object *doc = json_tokener_parse(json.c_str()), *v = doc;
	std::stringstream p(path);
	std::string step;
	while (v != nullptr && std::getline(p, step, '.')) {
		json_object *next = nullptr;
		if (json_object_is_type(v, json_type_array))
			next = json_object_array_get_idx(v, atoi(step.c_str()));
		else if (!json_object_object_get_ex(v, step.c_str(), &next))
			next = nullptr;
		v = next;
	}
	std::string out = v != nullptr ? json_object_to_json_string(v) : "";
	json_object_put(doc);
	return out;
}

// The number of distinct hosts the rows of acme/proj hold, by a query with
// `token` (query:post); -1 when the query is not answered.
inline long
hosts_stored(uint16_t console_port, const std::string &token)
{
	http_client c(console_port, "", 60000);
	http_response r = c.request("POST",
	    "/api/query?universe=acme&project=proj&token=" + token,
	    "{\"fold\":{\"hostname\":[[\"unique\"]]}}");
	if (r.status != 200)
		return -1;
	std::string n = json_member(r.body, "response.values.0.2");
	return n.empty() ? 0 : atol(n.c_str());
}

// The bytes a gzip stream holds, or "" when it is not a whole one.
inline std::string
gunzip(const std::string &bytes)
{
	z_stream z = {};
	std::string out;
	if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
		return out;
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
	z.avail_in = (uInt)bytes.size();
	char chunk[16384];
	int rc;
	do {
		z.next_out = reinterpret_cast<Bytef *>(chunk);
		z.avail_out = sizeof chunk;
		rc = inflate(&z, Z_NO_FLUSH);
		out.append(chunk, sizeof chunk - z.avail_out);
	} while (rc == Z_OK);
	inflateEnd(&z);
	return rc == Z_STREAM_END ? out : "";
}

struct server {
	scratch_dir dir;
	std::string conf = default_config(dir);
	std::string db = dir.path + "/db/config.db";
	uint16_t port = 0; // the submission listener's, once running
	std::string rows;

	server()
	{
		// The first start writes the configuration database's tables.
		ravlend_process first(conf);
		if (!first.wait_for("Domain socket open on", 60000))
			ADD_FAILURE() << "first start failed: " << first.err();
		ravlend_result r = first.stop();
		if (r.status != 0)
			ADD_FAILURE() << "first stop failed: " << r.err;
		rows =
		    "INSERT INTO universe VALUES (1, 2, 1, 'acme', 0);"
		    "INSERT INTO universe VALUES (1, 2, 2, 'lim', 0);"
		    "INSERT INTO users VALUES (1, 2, 1, 'root@x.test', 'root', "
		    "'password', NULL, NULL, 1, 1, 1, 'admin', 0);"
		    "INSERT INTO project VALUES (1, 2, 1, 1, 'proj', 1, 0);"
		    "INSERT INTO project VALUES (1, 2, 2, 2, 'lproj', 1, 0);" +
		    token(kTokenPost, 1, "error:post") +
		    token(kTokenSync, 1, "error:post sync:post") +
		    token(kTokenSymbol, 1, "symbol:post") +
		    token(kTokenLimited, 2, "error:post");
	}

	static std::string
	token(const std::string &hex, int project, const std::string &caps,
	    const std::string &metadata = "")
	{
		return "INSERT INTO api_token VALUES (1, 2, X'" + hex + "', " +
		    std::to_string(project) + ", '" + caps + "', 1, " +
		    (metadata.empty() ? "NULL" : "'" + metadata + "'") + ");";
	}

	// An API token (error:post sync:post) whose submissions count in a
	// bucket.
	void
	bucket_token(const std::string &hex, const std::string &bucket)
	{
		rows += token(hex, 1, "error:post sync:post", bucket);
	}

	uint16_t console_port = 0; // the REST listener's, once running
	// When not 0, the descriptor limit of the runs (soft and hard).
	unsigned descriptor_limit = 0;
	uint16_t admin_port = 0; // the administration listener's (api/mox)
	ravlend_process *process = nullptr; // while run's f runs
	// How long a start may take until its listeners answer.
	int start_ms = 60000;

	// A hard limit on universe "lim".
	void
	limit_universe(int hard)
	{
		rows += "INSERT INTO limits VALUES (1, 2, 2, '{\"submissions\":"
		        "{\"period\":\"month\",\"limit\":[" +
		    std::to_string(hard) + "," + std::to_string(hard) +
		    "]}}', NULL);";
	}

	void
	define_attribute(const std::string &name)
	{
		rows += "INSERT INTO attribute VALUES (1, 2, 1, '" + name +
		    "', NULL, 'dictionary', 'a test attribute');";
	}

	std::string
	sqlite(const std::string &command)
	{
		std::string file = dir.file("rows.sql", command);
		return shell_output("sqlite3 '" + db + "' < '" + file + "'");
	}

	// Root, the universe's administrator, logs in with this password;
	// its session may fetch any rendering (an API token "json.gz" only).
	void
	password(const char *text)
	{
		rvl_auth_hash_t h;
		ASSERT_TRUE(rvl_auth_hash_set(&h, text));
		size_t n;
		const uint8_t *bytes = rvl_auth_hash_bytes(&h, &n);
		std::string hex;
		for (size_t i = 0; i < n; i++) {
			char b[3];
			snprintf(b, sizeof b, "%02x", bytes[i]);
			hex += b;
		}
		rows +=
		    "UPDATE users SET password = X'" + hex + "' WHERE uid = 1;";
	}
	std::string
	login(const char *text)
	{
		http_client c(console_port, "", 180000);
		http_response r = c.request("POST", "/api/login?universe=acme",
		    std::string("username=root&password=") + text,
		    "Content-Type: application/x-www-form-urlencoded\r\n");
		EXPECT_EQ(r.status, 200) << r.body;
		std::smatch m;
		return std::regex_search(
		           r.body, m, std::regex("\"token\": ?\"([0-9a-f]+)\""))
		    ? std::string(m[1])
		    : "";
	}
	// Stores the rows, starts the server, waits until the submission
	// listener answers and runs f; then stops the server with the signal.
	ravlend_result
	run(const std::function<void()> &f, int signal = SIGTERM)
	{
		if (!rows.empty()) {
			sqlite(rows);
			rows.clear();
		}
		ravlend_process p(
		    conf, {}, ravlend_network::shared, descriptor_limit);
		port = p.submission_port(start_ms);
		console_port = p.console_port(start_ms);
		admin_port = p.admin_port(start_ms);
		if (port != 0 && wait_ready()) {
			process = &p;
			f();
			process = nullptr;
		} else
			ADD_FAILURE()
			    << "the submission listener never answered";
		ravlend_result r = p.stop(signal);
		// What the server said, for whoever reads a failure.
		if (::testing::Test::HasFailure())
			fprintf(stderr, "ravlend's standard error:\n%s\n",
			    r.err.c_str());
		return r;
	}

	// The descriptors a started server holds once it serves, and a limit
	// that leaves it `spare` more: for runs that must run short of them
	// whatever the number of units the host gives it.
	unsigned
	descriptors_beyond_idle(unsigned spare)
	{
		unsigned idle = 0;
		unsigned keep = descriptor_limit;
		descriptor_limit = 0;
		run([&] { idle = process->open_descriptors(); });
		descriptor_limit = keep;
		return idle + spare;
	}

	// The endpoint answers 503 until the start-up loader is done.
	bool
	wait_ready()
	{
		for (int i = 0; i < start_ms / 200; i++) {
			http_client c(port, "", 2000);
			if (c.connected() &&
			    c.request("OPTIONS", "/post").status == 200)
				return true;
			usleep(100000);
		}
		return false;
	}
};

} // namespace submission_test
