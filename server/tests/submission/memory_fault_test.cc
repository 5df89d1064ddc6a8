// The real ravlend when memory runs out: a preloaded shim makes malloc,
// calloc and realloc fail at a chosen rate on every thread but the first,
// armed once the server serves, under a mixed load (JSON reports waiting
// for their processing or not, some of them gzip, and queries). Then a start
// without the shim: every report answered 200 is stored, found by each
// attribute it was posted with (in its body and in its URL), no valid report is
// answered 4xx, the server never ends on a fault, and an end leaves its
// reason in the log. Under AddressSanitizer (the tree `make test` runs)
// the shim comes before the sanitizer's allocator: the C allocations of
// the server, its libraries and the C library fail, not its operator new
// (the sanitizer's own) nor what the sanitizer's runtime asks for.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "resource_env.h"
#include "submission_env.h"

namespace memory_fault_test {

using resource_test::now_ms;
using submission_test::kTokenPost;
using submission_test::kTokenSync;
using submission_test::server;

const std::string kTokenQuery(64, '7'); // query:post

// The allocation failure shim in the environment of the next server
// started, with `fault` (RVL_ALLOC_FAULT's words: the failures per
// million, the seed, the file whose existence arms it). The shim comes
// before the sanitizer's runtime, and what the failures leave allocated
// is no leak of the server's. lift(), once the server runs, leaves the
// environment as it was for the programs the test starts itself.
struct alloc_faults {
	bool had_asan;
	std::string asan;

	explicit alloc_faults(const std::string &fault)
	{
		const char *before = getenv("ASAN_OPTIONS");
		had_asan = before != nullptr;
		asan = had_asan ? before : "";
		const std::string options =
		    asan + ":verify_asan_link_order=0:detect_leaks=0";
		setenv("LD_PRELOAD", ALLOC_SHIM_PATH, 1);
		setenv("RVL_ALLOC_FAULT", fault.c_str(), 1);
		setenv("ASAN_OPTIONS", options.c_str(), 1);
	}
	void
	lift() const
	{
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_ALLOC_FAULT");
		if (had_asan)
			setenv("ASAN_OPTIONS", asan.c_str(), 1);
		else
			unsetenv("ASAN_OPTIONS");
	}
};

std::string
gzip(const std::string &bytes)
{
	z_stream z = {};
	std::string out;
	if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS,
	        8, Z_DEFAULT_STRATEGY) != Z_OK)
		return out;
	out.resize(deflateBound(&z, (uLong)bytes.size()));
	z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
	z.avail_in = (uInt)bytes.size();
	z.next_out = reinterpret_cast<Bytef *>(out.data());
	z.avail_out = (uInt)out.size();
	deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

std::string
read_all(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

// The values of one attribute over the project's rows.
std::set<std::string>
values_stored(uint16_t console_port, const std::string &attribute)
{
	std::set<std::string> hosts;
	http_client c(console_port, "", 60000);
	http_response r = c.request("POST",
	    "/api/query?universe=acme&project=proj&token=" + kTokenQuery,
	    "{\"select\":[\"" + attribute + "\"],\"limit\":65536}");
	json_object *doc = json_tokener_parse(r.body.c_str());
	json_object *response, *values;
	// Selected values: [["*", [value, count], ...]].
	if (r.status == 200 && doc != nullptr &&
	    json_object_object_get_ex(doc, "response", &response) &&
	    json_object_object_get_ex(response, "values", &values)) {
		json_object *column = json_object_array_get_idx(values, 0);
		size_t n = json_object_is_type(column, json_type_array)
		    ? json_object_array_length(column)
		    : 0;
		for (size_t i = 1; i < n; i++) {
			json_object *value = json_object_array_get_idx(
			    json_object_array_get_idx(column, i), 0);
			if (value != nullptr)
				hosts.insert(json_object_get_string(value));
		}
	}
	json_object_put(doc);
	return hosts;
}

// What the load got: the reports answered 200, and those answered 4xx.
struct outcome {
	std::mutex lock;
	std::set<std::string> acknowledged;
	std::vector<std::string> refused; // "host: status body"
	long answered = 0, failed = 0, unanswered = 0;
	std::map<std::string, long> failures; // 5xx: status and body
};

// The application a report names (a parameter of its URL, which travels
// in its file's trailer), beside its host name (in its body).
std::string
application_of(const std::string &host)
{
	return "app-" + host;
}

// One client's share of the load: reports alternately not waiting and
// waiting for their processing, every third one gzip, and a query every
// tenth.
void
client(uint16_t port, uint16_t console_port, int id, int reports, outcome *out)
{
	for (int i = 0; i < reports; i++) {
		const std::string host =
		    "h" + std::to_string(id) + "-" + std::to_string(i);
		std::string body = submission_test::crash_report("memory");
		body.replace(body.find("\"timestamp\""), 0,
		    "\"attributes\":{\"hostname\":\"" + host + "\"},");
		std::string headers;
		if (i % 3 == 2) {
			body = gzip(body);
			headers = "Content-Encoding: gzip\r\n";
		}
		bool sync = i % 2 == 1;
		http_client c(port, "", 60000);
		http_response r = c.request("POST",
		    "/api/post?format=json&application=" +
		        application_of(host) + "&token=" +
		        (sync ? kTokenSync + "&sync=1" : kTokenPost),
		    body, headers);
		std::lock_guard<std::mutex> hold(out->lock);
		if (r.status == 200) {
			out->acknowledged.insert(host);
			out->answered++;
		} else if (r.status >= 400 && r.status < 500)
			out->refused.push_back(host + ": " +
			    std::to_string(r.status) + " " + r.body);
		else if (r.status < 0)
			out->unanswered++; // the server is gone
		else {
			out->failed++;
			out->failures[std::to_string(r.status) + " " +
			    r.body.substr(0, 120)]++;
		}
		if (i % 10 == 9) {
			http_client q(console_port, "", 60000);
			q.request("POST",
			    "/api/query?universe=acme&project=proj&token=" +
			        kTokenQuery,
			    "{\"fold\":{\"hostname\":[[\"unique\"]]}}");
		}
	}
}

// Lines that say why a server ended other than at a stop that went well.
const char *const kEndReasons[] = {
    "Stopping the server after this failure",
    "Universe flushing failed",
    "Ending on signal",
    "Ending: ",
};

// The lines of a server's log that say why it ended, each with the line
// before it (what failed); empty when none does.
std::string
end_reasons(const std::string &err)
{
	std::string said;
	for (const char *reason : kEndReasons) {
		size_t at = err.find(reason);
		if (at == std::string::npos)
			continue;
		size_t begin = at;
		for (int lines = 0; lines < 2 && begin > 0; lines++)
			begin = err.rfind('\n', begin - 1);
		begin = begin == std::string::npos ? 0 : begin + 1;
		said += err.substr(begin, err.find('\n', at) + 1 - begin);
	}
	return said;
}

TEST(MemoryFault, NoAcknowledgedReportIsLostWhenAllocationsFail)
{
	// Allocations failed per million, clients and reports each.
	struct rate_case {
		long per_million;
		int clients, reports;
	};
	std::vector<rate_case> cases = {
	    {5000, 8, 100},
	    {20000, 8, 100},
	    {200000, 4, 25},
	};
	// RVL_MEMORY_FAULT_LOAD="<per-million>:<clients>:<reports>,..."
	// runs those loads instead (an operator's longer runs).
	if (const char *load = getenv("RVL_MEMORY_FAULT_LOAD")) {
		cases.clear();
		for (const char *p = load; *p != '\0';) {
			rate_case c = {};
			if (sscanf(p, "%ld:%d:%d", &c.per_million, &c.clients,
			        &c.reports) == 3)
				cases.push_back(c);
			p = strchr(p, ',');
			if (p == nullptr)
				break;
			p++;
		}
	}
	for (const rate_case &c : cases) {
		SCOPED_TRACE(std::to_string(c.per_million) + " per million");
		server s;
		s.rows += server::token(kTokenQuery, 1, "query:post");
		const std::string arm = s.dir.path + "/armed";
		const std::string fault = std::to_string(c.per_million) + " " +
		    std::to_string(c.per_million * 7919) + " " + arm;
		alloc_faults faults(fault);
		outcome o;
		ravlend_result r = s.run([&] {
			faults.lift();
			// Armed once the server serves.
			s.dir.file("armed", "");
			std::vector<std::thread> load;
			for (int id = 0; id < c.clients; id++)
				load.emplace_back(client, s.port,
				    s.console_port, id, c.reports, &o);
			for (std::thread &t : load)
				t.join();
		});
		std::string injected = read_all(arm + ".failed");
		injected.erase(0, injected.find_first_not_of(' '));
		fprintf(stderr,
		    "%ld per million: %ld answered 200, %ld 5xx, %ld "
		    "unanswered, %zu 4xx; allocations failed: at least %s",
		    c.per_million, o.answered, o.failed, o.unanswered,
		    o.refused.size(),
		    injected.empty() ? "0\n" : injected.c_str());
		for (const auto &f : o.failures)
			fprintf(
			    stderr, "  %ld x %s\n", f.second, f.first.c_str());
		EXPECT_FALSE(injected.empty()) << "no allocation failed";
		for (const std::string &refused : o.refused)
			ADD_FAILURE() << "a valid report refused: " << refused;
		EXPECT_NE(r.signal, SIGSEGV);
		EXPECT_EQ(r.err.find("(SEGV)"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos)
		    << r.err;
		const std::string reasons = end_reasons(r.err);
		if (r.status != 0) {
			EXPECT_NE(reasons, "")
			    << "an end without its reason (status " << r.status
			    << ", signal " << r.signal << "):\n"
			    << r.err;
			fprintf(stderr, "  ended:\n%s", reasons.c_str());
		}

		// Without the shim, every acknowledged report is stored, and
		// found by each attribute it was posted with (its host name in
		// its body, its application in its URL): those kept are
		// indexed by this start.
		std::set<std::string> hosts, applications;
		auto found = [&](const std::string &h) {
			return hosts.count(h) != 0 &&
			    applications.count(application_of(h)) != 0;
		};
		r = s.run([&] {
			long end = now_ms() + 90000;
			for (;;) {
				hosts =
				    values_stored(s.console_port, "hostname");
				applications = values_stored(
				    s.console_port, "application");
				bool all = true;
				for (const std::string &h : o.acknowledged)
					all = all && found(h);
				if (all || now_ms() > end)
					break;
				usleep(200000);
			}
		});
		size_t lost = 0, partial = 0;
		for (const std::string &h : o.acknowledged) {
			if (found(h))
				continue;
			bool any = hosts.count(h) != 0 ||
			    applications.count(application_of(h)) != 0;
			(any ? partial : lost)++;
			ADD_FAILURE() << "acknowledged, "
			              << (any ? "stored without an attribute"
			                      : "not stored")
			              << ": " << h << " (host "
			              << (hosts.count(h) ? "found" : "missing")
			              << ", application "
			              << (applications.count(application_of(h))
			                         ? "found"
			                         : "missing")
			              << ")";
		}
		fprintf(stderr,
		    "%ld per million: acknowledged %zu, stored whole %zu of "
		    "them, stored without an attribute %zu, lost %zu\n",
		    c.per_million, o.acknowledged.size(),
		    o.acknowledged.size() - lost - partial, partial, lost);
		EXPECT_EQ(r.status, 0) << r.err;
	}
}

// Logins while memory runs out: each is answered 200 (a session) or 503
// (the host's failure, whatever ran out: the request's reading, the
// attempt's start, the password's check, the session), or not at all
// when the connection itself could not be served; never 500, and never
// a refusal (4xx) of the right password.
TEST(MemoryFault, ALoginThatRunsOutOfMemoryIsTheHostsFailure)
{
	server s;
	s.password("login-pw");
	const std::string arm = s.dir.path + "/armed";
	alloc_faults faults("3000 7919 " + arm);
	std::map<int, long> statuses;
	std::vector<std::string> wrong;
	std::mutex lock;
	ravlend_result r = s.run([&] {
		faults.lift();
		// The password opens a session before memory runs out.
		EXPECT_FALSE(s.login("login-pw").empty());
		s.dir.file("armed", "");
		// One client, one login after the other: logins side by side
		// are slowed by design (a refusal of the request's own).
		std::vector<std::thread> clients;
		for (int id = 0; id < 1; id++)
			clients.emplace_back([&] {
				for (int i = 0; i < 60; i++) {
					http_client c(
					    s.console_port, "", 60000);
					http_response a = c.request("POST",
					    "/api/login?universe=acme",
					    "username=root&password=login-pw",
					    "Content-Type: "
					    "application/"
					    "x-www-form-urlencoded\r\n");
					std::lock_guard<std::mutex> hold(lock);
					statuses[a.status]++;
					if (a.status >= 400 && a.status != 503)
						wrong.push_back(
						    std::to_string(a.status) +
						    " " +
						    a.body.substr(0, 200));
				}
			});
		for (std::thread &t : clients)
			t.join();
	});
	std::string table;
	for (const auto &[status, n] : statuses)
		table +=
		    " " + std::to_string(status) + ": " + std::to_string(n);
	fprintf(stderr, "logins while memory runs out:%s\n", table.c_str());
	for (const std::string &w : wrong)
		ADD_FAILURE() << "a login answered " << w;
	// The fault was met, and a login could still succeed.
	EXPECT_GT(statuses[503], 0) << table;
	EXPECT_GT(statuses[200], 0) << table;
	EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
	if (r.status != 0)
		EXPECT_NE(end_reasons(r.err), "") << r.err;
}

} // namespace memory_fault_test
