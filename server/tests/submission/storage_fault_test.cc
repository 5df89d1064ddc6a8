// The real ravlend when its own storage fails: every error number at every
// step of storing a report, a plain body and a form, with and without
// `sync=1`, and with the storage block's "sync" on and off. Every refusal
// is a 5xx (507 for no space or quota, 503 otherwise), never a 4xx; every
// report answered 200 is there after a restart, once, file and row;
// nothing of a refused one stays on disk, attachments included. The faults
// come from a preloaded shim armed through a control file while the
// server runs. And a JSON report over its bound is refused before it is
// written, whether its length is announced or it comes in chunks.
#include <gtest/gtest.h>

#include <errno.h>
#include <json-c/json.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "resource_env.h"
#include "submission_env.h"

namespace storage_fault_test {

using resource_test::fault_shim_preload;
using resource_test::kept_reports;
using resource_test::occurrences;
using submission_test::server;
namespace fs = std::filesystem;

long
clock_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The projects of the table, each with a token that posts (sync:post) and
// one that queries.
struct project {
	int id;
	const char *name;
	std::string post, query;
};

std::vector<project>
projects()
{
	return {{1, "proj", std::string(64, '1'), std::string(64, '5')},
	    {3, "fresh", std::string(64, '2'), std::string(64, '6')},
	    {4, "txon", std::string(64, '3'), std::string(64, '7')},
	    {5, "txoff", std::string(64, '4'), std::string(64, '8')},
	    {6, "colgrow", std::string(64, '9'), std::string(64, 'b')}};
}

// Rows per value of `column` in a project (each group's values end with
// its number of rows), -1 in "" when the query failed.
std::map<std::string, long>
rows_per(uint16_t console_port, const project &p, const std::string &column)
{
	http_client c(console_port, "", 60000);
	http_response r = c.request("POST",
	    std::string("/api/query?universe=acme&project=") + p.name +
	        "&token=" + p.query,
	    "{\"group\":[\"" + column +
	        "\"],\"fold\":{\"hostname\":[[\"head\"]]}}");
	std::map<std::string, long> out;
	json_object *doc = json_tokener_parse(r.body.c_str()), *resp, *values;
	if (r.status != 200 || doc == nullptr ||
	    !json_object_object_get_ex(doc, "response", &resp) ||
	    !json_object_object_get_ex(resp, "values", &values)) {
		json_object_put(doc);
		out[""] = -1;
		return out;
	}
	for (size_t i = 0; i < json_object_array_length(values); i++) {
		json_object *g = json_object_array_get_idx(values, i);
		size_t n = json_object_array_length(g);
		if (n < 2)
			continue;
		// A row without a value of `column` is in a group of null.
		const char *key =
		    json_object_get_string(json_object_array_get_idx(g, 0));
		out[key != nullptr ? key : "null"] +=
		    json_object_get_int64(json_object_array_get_idx(g, n - 1));
	}
	json_object_put(doc);
	return out;
}

// Rows per host name of a project, -1 in "" when the query failed.
std::map<std::string, long>
rows_per_host(uint16_t console_port, const project &p)
{
	return rows_per(console_port, p, "hostname");
}

// Rows of the project, all values of `column` together (-1 when the query
// failed): a row that holds any value counts, whatever else it lacks.
long
rows_total(
    uint16_t console_port, const project &p, const char *column = "hostname")
{
	long n = 0;
	for (auto &[h, c] : rows_per(console_port, p, column))
		n += c;
	return n;
}

// The stored reports' files under dir ("tx." and ".json" in their names,
// no fork) per host: the report's classifier names it.
std::map<std::string, long>
files_per_host(const std::string &dir)
{
	std::map<std::string, long> out;
	std::error_code ec;
	for (auto it = fs::recursive_directory_iterator(dir, ec);
	     !ec && it != fs::recursive_directory_iterator();
	     it.increment(ec)) {
		std::string name = it->path().filename().string();
		if (!it->is_regular_file() || name.rfind("tx.", 0) != 0 ||
		    name.find(".json") == std::string::npos ||
		    name.find(':') != std::string::npos)
			continue;
		std::ifstream in(it->path());
		std::string text((std::istreambuf_iterator<char>(in)),
		    std::istreambuf_iterator<char>());
		const std::string key = "\"classifiers\":[\"";
		size_t at = text.find(key);
		if (at == std::string::npos)
			continue;
		at += key.size();
		out[text.substr(at, text.find('"', at) - at)]++;
	}
	return out;
}

// Files under dir whose name contains `part`.
std::vector<std::string>
files_with(const std::string &dir, const std::string &part)
{
	std::vector<std::string> out;
	std::error_code ec;
	for (auto it = fs::recursive_directory_iterator(dir, ec);
	     !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
		if (it->is_regular_file() &&
		    it->path().filename().string().find(part) !=
		        std::string::npos)
			out.push_back(it->path().filename().string());
	return out;
}

std::string
form_body(const std::string &host)
{
	return "--XyZ\r\nContent-Disposition: form-data; name=\"hostname\"\r\n"
	       "\r\n" +
	    host +
	    "\r\n--XyZ\r\nContent-Disposition: form-data; "
	    "name=\"upload_file\"; filename=\"a.json\"\r\n"
	    "Content-Type: application/json\r\n\r\n" +
	    submission_test::crash_report(host) +
	    "\r\n--XyZ\r\nContent-Disposition: form-data; "
	    "name=\"attachment_log.txt\"; filename=\"log.txt\"\r\n"
	    "Content-Type: text/plain\r\n\r\nlog of " +
	    host + "\r\n--XyZ--\r\n";
}

// One row of the table: a call of the shim failing from its `after`+1-th
// time on, in a project; whether the report must be refused with the
// storage block's "sync" on and off (else it may also be stored: the step
// does not lie on its path then, or comes after it was acknowledged).
struct step {
	const char *what;
	const char *call;
	const char *project;
	bool refused_on, refused_off;
	// The step is the bucket of the final name: the first bucket made in
	// the project (its received bucket) is let through unless it is
	// there already.
	bool final_bucket;
	int after;
	// Only a form goes through the step (its attachment): a plain body
	// may be stored whatever the refused flags say.
	bool form_only = false;
};

const step kSteps[] = {
    {"data flush", "fdatasync", "proj", true, false, false, 0},
    {"file flush", "fsync", "proj", false, false, false, 0},
    {"directory flush", "dirsync", "proj", true, false, false, 0},
    {"bucket open", "bucketopen", "proj", true, false, false, 0},
    {"rename", "rename", "proj", true, true, false, 0},
    {"final rename", "rename", "proj", false, false, false, 1},
    {"attribute trailer", "trailer", "proj", true, true, false, 0},
    // A project nothing was stored in since the start: its received
    // bucket is made by the first report (the new-bucket flushes last:
    // with "sync" off they store reports, which make the bucket).
    {"bucket creation", "mkdir", "fresh", true, true, false, 0},
    {"new bucket flush", "newbucketsync", "fresh", true, false, false, 0},
    // A project whose reports were never indexed: the bucket of their
    // final names is made by the first indexing.
    {"final bucket creation", "mkdir", "tx", false, false, true, 0},
    {"final bucket flush", "newbucketsync", "tx", false, false, true, 0},
    // The column database: its files growing (a project nothing was
    // indexed in yet, whose columns make their first blocks) and its
    // writes (the dictionary's new values: every report names a new
    // host).
    {"column growth", "dbgrow", "colgrow", false, false, false, 0},
    {"column write", "dbwrite", "proj", false, false, false, 0},
    // A form's attachment, written before the report is acknowledged.
    {"attachment write", "attwrite", "proj", true, true, false, 0, true},
};

const struct {
	const char *name;
	int number;
} kErrors[] = {{"EIO", EIO}, {"EINVAL", EINVAL}, {"EACCES", EACCES},
    {"EPERM", EPERM}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ELOOP", ELOOP},
    {"ENOENT", ENOENT}, {"EEXIST", EEXIST}, {"ENOSPC", ENOSPC},
    {"EDQUOT", EDQUOT}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
    {"ENOMEM", ENOMEM}};

// What the table did with one report.
struct outcome {
	std::string project, host, what;
	bool form = false;
	int status = 0;
};

// Whether a bucket other than the final names' first one ("0000") is in
// the project's objects folder.
bool
received_bucket_made(const std::string &objects)
{
	std::error_code ec;
	for (const auto &e : fs::directory_iterator(objects, ec))
		if (e.is_directory() && e.path().filename() != "0000" &&
		    e.path().filename().string()[0] != '_')
			return true;
	return false;
}

} // namespace storage_fault_test

using namespace storage_fault_test;

TEST(StorageFaults, EveryStorageFailureIsA5xxAndNothingRefusedStays)
{
	server s;
	const std::vector<project> ps = projects();
	for (const project &p : ps) {
		if (p.id != 1)
			s.rows += "INSERT INTO project VALUES (1, 2, " +
			    std::to_string(p.id) + ", 1, '" + p.name +
			    "', 1, 0);";
		s.rows += server::token(p.post, p.id, "error:post sync:post") +
		    server::token(p.query, p.id, "query:post");
	}
	s.password("secret-pw");
	// Reports kept for a later indexing wait for the next start: the
	// table's projects keep the state each step needs meanwhile.
	const std::string base = shell_output("cat '" + s.conf + "'");
	auto configure = [&](bool sync) {
		std::string text = base;
		size_t at = text.find("\"storage\": {");
		ASSERT_NE(at, std::string::npos) << text;
		text.insert(at + strlen("\"storage\": {"),
		    std::string("\"sync\": ") + (sync ? "true" : "false") +
		        ", ");
		at = text.rfind('}');
		text.insert(at, ", \"loader\": {\"retry_interval\": 3600}");
		s.dir.file("ravlend.conf", text);
	};
	const std::string control = s.dir.path + "/fault";
	const std::string disk = s.dir.path + "/disk";
	const std::string preload = fault_shim_preload();
	std::vector<outcome> outcomes;
	unsigned cases = 0;
	size_t refused = 0, refused_4xx = 0, wrong_5xx = 0, unrefused = 0,
	       refused_503 = 0, refused_507 = 0;
	// Refusals per step, to tell that each step's fault was met.
	std::map<std::string, size_t> refused_at;
	long started = clock_ms();

	for (bool sync_on : {true, false}) {
		configure(sync_on);
		const project &tx = ps[sync_on ? 2 : 3];
		setenv("LD_PRELOAD", preload.c_str(), 1);
		setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
		ravlend_result r = s.run([&] {
			// Reports kept for a later indexing so far, as
			// api/control's status counts them.
			const std::string session = s.login("secret-pw");
			auto kept = [&] {
				return kept_reports(s.console_port, session);
			};
			auto rows = [&](const project &p) {
				long n = 0;
				for (auto &[h, c] :
				    rows_per_host(s.console_port, p))
					n += c;
				return n;
			};
			// A report answered 200 without waiting for its
			// processing is indexed, or kept for later, before the
			// next fault is armed.
			auto settled = [&](const project &p, long kept_before,
			                   long rows_before,
			                   const std::string &what) {
				for (long end = clock_ms() + 30000;
				     clock_ms() < end; usleep(20000))
					if (kept() > kept_before ||
					    rows(p) > rows_before)
						return;
				std::string err = s.process->err();
				ADD_FAILURE()
				    << what << ": never indexed nor kept\n"
				    << err.substr(err.size() > 6000
				               ? err.size() - 6000
				               : 0);
			};
			// RVL_STORAGE_FAULT_CALL runs only the steps of one
			// call (while working on one of them).
			const char *only = getenv("RVL_STORAGE_FAULT_CALL");
			for (const step &st : kSteps) {
				if (only != nullptr &&
				    strcmp(only, st.call) != 0)
					continue;
				const project &p =
				    std::string(st.project) == "tx"      ? tx
				    : std::string(st.project) == "fresh" ? ps[1]
				    : std::string(st.project) == "colgrow"
				    ? ps[4]
				    : ps[0];
				for (const auto &e : kErrors)
					for (bool form : {false, true})
						for (bool wait :
						    {true, false}) {
							cases++;
							std::string host = "c" +
							    std::to_string(
							        cases) +
							    "-" +
							    (sync_on ? "on"
							             : "off");
							std::string what =
							    std::string(
							        st.what) +
							    " " + e.name +
							    (form ? " form"
							          : "") +
							    (wait ? " sync=1"
							          : " sync=0") +
							    (sync_on
							            ? " ("
							              "storage "
							              "sync on)"
							            : " ("
							              "storage "
							              "sync "
							              "off)");
							int after = st.after;
							if (st.final_bucket &&
							    !received_bucket_made(
							        disk +
							        "/acme/" +
							        p.name +
							        "/_objects"))
								after = 1;
							s.dir.file("fault",
							    std::string(
							        st.call) +
							        " " +
							        std::to_string(
							            e.number) +
							        " " +
							        std::to_string(
							            after) +
							        " " + host);
							long kept_before =
							    kept();
							long rows_before =
							    wait ? 0 : rows(p);
							http_client c(
							    s.port, "", 60000);
							http_response resp = c.request(
							    "POST",
							    std::string(
							        "/post?format="
							        "json&sync=") +
							        (wait ? "1"
							              : "0") +
							        "&token=" +
							        p.post +
							        (form ? ""
							              : "&hostn"
							                "ame=" +
							                    host),
							    form
							        ? form_body(
							              host)
							        : submission_test::
							              crash_report(
							                  host),
							    form ? "Content-"
							           "Type: "
							           "multipart/"
							           "form-data; "
							           "boundary="
							           "XyZ\r\n"
							         : "");
							if (resp.status ==
							        200 &&
							    !wait)
								settled(p,
								    kept_before,
								    rows_before,
								    what);
							unlink(control.c_str());
							outcomes.push_back(
							    {p.name, host, what,
							        form,
							        resp.status});
							int want = e.number ==
							            ENOSPC ||
							        e.number ==
							            EDQUOT
							    ? 507
							    : 503;
							bool must =
							    (sync_on
							            ? st.refused_on
							            : st.refused_off) &&
							    (form ||
							        !st.form_only);
							// The final bucket's failure refuses a report
							// whose client waits for its indexing.
							if (st.final_bucket &&
							    wait &&
							    (sync_on ||
							        std::string(
							            st.call) ==
							            "mkdir"))
								must = true;
							if (resp.status ==
							    200) {
								unrefused +=
								    must;
								EXPECT_FALSE(
								    must)
								    << what
								    << ": "
								    << resp.body;
								continue;
							}
							refused++;
							refused_at[st.what]++;
							refused_4xx +=
							    resp.status < 500;
							refused_503 +=
							    resp.status == 503;
							refused_507 +=
							    resp.status == 507;
							wrong_5xx +=
							    resp.status >=
							        500 &&
							    resp.status != want;
							EXPECT_EQ(
							    resp.status, want)
							    << what << ": "
							    << resp.body;
						}
			}
			// Nothing staged is left behind.
			EXPECT_TRUE(files_with(disk, "stage.").empty());
		});
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
		EXPECT_EQ(r.status, 0) << r.err;
	}

	// After a restart: every report answered 200 is stored once, file
	// and row; no refused one is, nor any attachment of a refused form.
	size_t acknowledged = 0, stored = 0, lost = 0, twice = 0,
	       refused_left = 0;
	ravlend_result r = s.run([&] {
		// The start indexes the reports kept for later.
		for (long end = clock_ms() + 60000; clock_ms() < end &&
		     !(files_with(disk, "ready.").empty() &&
		         files_with(disk, "reindex.").empty());)
			usleep(50000);
		std::map<std::string, long> rows;
		for (const project &p : ps) {
			std::map<std::string, long> m =
			    rows_per_host(s.console_port, p);
			ASSERT_EQ(m.count(""), 0u) << p.name;
			for (auto &[h, c] : m)
				rows[h] += c;
		}
		// Every indexing the start began has ended.
		EXPECT_TRUE(files_with(disk, "ready.").empty());
		EXPECT_TRUE(files_with(disk, "reindex.").empty());
		std::vector<std::string> attachments =
		    files_with(disk, "_attachment");
		std::map<std::string, long> files = files_per_host(disk);
		size_t forms_acknowledged = 0;
		for (const outcome &o : outcomes) {
			long n = rows.count(o.host) ? rows[o.host] : 0;
			long f = files.count(o.host) ? files[o.host] : 0;
			if (o.status == 200) {
				acknowledged++;
				forms_acknowledged += o.form;
				stored += n == 1 && f == 1;
				lost += n == 0 || f == 0;
				twice += n > 1 || f > 1;
				EXPECT_EQ(n, 1) << o.what << ": rows";
				EXPECT_EQ(f, 1) << o.what << ": files";
			} else {
				refused_left += n != 0 || f != 0;
				EXPECT_EQ(n, 0) << o.what << ": rows";
				EXPECT_EQ(f, 0) << o.what << ": files";
			}
		}
		// One attachment per stored form, none of a refused one.
		EXPECT_EQ(attachments.size(), forms_acknowledged);
		refused_left += attachments.size() > forms_acknowledged
		    ? attachments.size() - forms_acknowledged
		    : 0;
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(refused_4xx, 0u);
	EXPECT_EQ(wrong_5xx, 0u);
	EXPECT_EQ(unrefused, 0u);
	fprintf(stderr,
	    "storage faults: %u reports, %zu acknowledged, %zu stored, %zu "
	    "lost, %zu twice, %zu refused (%zu 503, %zu 507, %zu 4xx), %zu "
	    "refused left on disk, %ld ms\n",
	    cases, acknowledged, stored, lost, twice, refused, refused_503,
	    refused_507, refused_4xx, refused_left, clock_ms() - started);
	for (const auto &[what, n] : refused_at)
		fprintf(stderr, "  refused at %s: %zu\n", what.c_str(), n);
	// Every step's fault was met: each refused some of its reports.
	for (const step &st : kSteps) {
		if (getenv("RVL_STORAGE_FAULT_CALL") == nullptr) {
			EXPECT_GT(refused_at[st.what], 0u) << st.what;
		}
	}
}

// Files under dir whose name begins with `prefix` (a state: "ready.",
// "tx."), forks and attachments left out.
size_t
reports_named(const std::string &dir, const std::string &prefix)
{
	size_t n = 0;
	for (const std::string &f : files_with(dir, prefix)) {
		std::string name = fs::path(f).filename().string();
		n += name.rfind(prefix, 0) == 0 &&
		    name.find(':') == std::string::npos &&
		    name.find("_attachment") == std::string::npos;
	}
	return n;
}

// Waits until `done` holds, `ms` at most; false when it never did.
template <class F>
bool
wait_until(F done, long ms)
{
	for (long end = clock_ms() + ms; clock_ms() < end; usleep(50000))
		if (done())
			return true;
	return done();
}

// A report whose row is written but whose file could not take its final
// name (the rename failing with each error number of the table) is stored,
// answered so, and kept under its received name; the retry rounds meet the
// failure again while it lasts, and once the storage answers they only
// give the file its final name: no report is indexed a second time, none
// is left under its received name, each has one row and one file, and a
// restart finds them as they are.
TEST(StorageFaults,
    AReportWhoseRowIsWrittenOnlyTakesItsFinalNameOnceTheStorageAnswers)
{
	server s;
	const project p = projects()[0];
	s.rows += server::token(p.post, p.id, "error:post sync:post") +
	    server::token(p.query, p.id, "query:post");
	// A retry round every second, so that rounds meet the fault too.
	std::string text = shell_output("cat '" + s.conf + "'");
	s.dir.file("ravlend.conf", text);
	const std::string control = s.dir.path + "/fault";
	const std::string disk = s.dir.path + "/disk";
	const std::string objects = disk + "/acme/proj/_objects";
	const std::string preload = fault_shim_preload();
	const struct {
		const char *name;
		int number;
	} errors[] = {{"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO},
	    {"EACCES", EACCES}, {"EPERM", EPERM}, {"EROFS", EROFS},
	    {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}};
	const unsigned per = 4; // plain and form, sync=0 and sync=1
	std::vector<std::string> hosts;
	size_t forms = 0;
	auto all_once = [&] {
		std::map<std::string, long> rows =
		    rows_per_host(s.console_port, p);
		std::map<std::string, long> files = files_per_host(objects);
		for (const std::string &h : hosts) {
			EXPECT_EQ(rows[h], 1) << h << ": rows";
			EXPECT_EQ(files[h], 1) << h << ": files";
		}
		EXPECT_EQ(rows.size(), hosts.size());
		// One attachment per form.
		EXPECT_EQ(files_with(objects, "_attachment").size(), forms);
	};
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	ravlend_result r = s.run([&] {
		for (const auto &e : errors) {
			SCOPED_TRACE(e.name);
			const size_t before = hosts.size();
			s.dir.file("fault",
			    std::string("finalrename ") +
			        std::to_string(e.number) + " 0 " + e.name);
			for (unsigned i = 0; i < per; i++) {
				std::string host = std::string(e.name) + "-" +
				    std::to_string(i);
				hosts.push_back(host);
				// Plain and form (its attachment stays its
				// own), waiting for the indexing or not.
				const bool form = i >= per / 2;
				http_client c(s.port, "", 60000);
				http_response resp = c.request("POST",
				    std::string("/post?format=json&sync=") +
				        (i % 2 ? "1" : "0") +
				        "&token=" + p.post +
				        (form ? "" : "&hostname=" + host),
				    form ? form_body(host)
				         : submission_test::crash_report(host),
				    form ? "Content-Type: multipart/form-data; "
				           "boundary=XyZ\r\n"
				         : "");
				forms += form;
				EXPECT_EQ(resp.status, 200)
				    << host << resp.body;
			}
			// Each indexed (its row written), its file kept under
			// its received name; a retry round met the fault still.
			const std::string again = std::string("kept again: ") +
			    std::to_string(per) + " (";
			EXPECT_TRUE(wait_until(
			    [&] {
				    return reports_named(objects, "ready.") ==
				        per &&
				        rows_total(s.console_port, p) ==
				        (long)hosts.size();
			    },
			    60000))
			    << reports_named(objects, "ready.");
			size_t rounds = occurrences(s.process->err(), again);
			EXPECT_TRUE(wait_until(
			    [&] {
				    return occurrences(s.process->err(),
				               again) > rounds;
			    },
			    60000))
			    << s.process->err();
			EXPECT_EQ(reports_named(objects, "tx."), before);
			// The storage answers: every file takes its final name.
			ASSERT_EQ(unlink(control.c_str()), 0);
			EXPECT_TRUE(wait_until(
			    [&] {
				    return reports_named(objects, "ready.") ==
				        0 &&
				        reports_named(objects, "tx.") ==
				        hosts.size();
			    },
			    60000))
			    << reports_named(objects, "ready.");
		}
		all_once();
		// None was indexed a second time.
		EXPECT_EQ(
		    occurrences(s.process->err(), "Already holds row"), 0u);
	});
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	EXPECT_EQ(r.status, 0) << r.err;
	// A restart finds each report final, once.
	r = s.run([&] {
		all_once();
		EXPECT_EQ(reports_named(objects, "ready."), 0u);
		EXPECT_EQ(reports_named(objects, "tx."), hosts.size());
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(occurrences(r.err, "Already holds row"), 0u);
}

// Rows of the project per fingerprint, all together: a row that holds any
// value counts, whatever else it lacks.
long
rows_with_a_fingerprint(uint16_t console_port, const project &p)
{
	return rows_total(console_port, p, "fingerprint");
}

// A row is written whole or not at all: when the column database fails
// while a report's row is written (every new value of its dictionaries
// fails to be written, the report's host name among them), no part of
// that row is left for a query to find, whether its client waits (refused,
// 503) or not (kept; indexed whole once the storage answers, here by the
// next start); the log names the report.
TEST(StorageFaults, ARowThatCannotBeWrittenWholeLeavesNoPartOfIt)
{
	server s;
	const project p = projects()[0];
	s.rows += server::token(p.post, p.id, "error:post sync:post") +
	    server::token(p.query, p.id, "query:post");
	s.password("secret-pw");
	// Reports kept for a later indexing wait for the next start.
	std::string text = shell_output("cat '" + s.conf + "'");
	text.insert(
	    text.rfind('}'), ", \"loader\": {\"retry_interval\": 3600}");
	s.dir.file("ravlend.conf", text);
	const std::string control = s.dir.path + "/fault";
	const std::string preload = fault_shim_preload();
	auto post = [&](const std::string &host, bool wait) {
		http_client c(s.port, "", 60000);
		return c.request("POST",
		    std::string("/post?format=json&sync=") +
		        (wait ? "1" : "0") + "&token=" + p.post +
		        "&hostname=" + host,
		    submission_test::crash_report(host));
	};
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	ravlend_result r = s.run([&] {
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
		ASSERT_EQ(post("whole", true).status, 200);
		ASSERT_EQ(rows_with_a_fingerprint(s.console_port, p), 1);
		const std::string session = s.login("secret-pw");
		s.dir.file("fault", "dbwrite 5 0 half");
		http_response refused = post("half-refused", true);
		EXPECT_EQ(refused.status, 503) << refused.body;
		EXPECT_EQ(post("half-kept", false).status, 200);
		EXPECT_TRUE(wait_until(
		    [&] { return kept_reports(s.console_port, session) == 1; },
		    60000))
		    << s.process->err();
		// Neither row is there in part.
		EXPECT_EQ(rows_with_a_fingerprint(s.console_port, p), 1);
		std::map<std::string, long> rows =
		    rows_per_host(s.console_port, p);
		EXPECT_EQ(rows.size(), 1u);
		EXPECT_EQ(rows["whole"], 1);
		EXPECT_TRUE(wait_until(
		    [&] {
			    return s.process->err().find(
			               "its row is taken back and the report "
			               "kept to be indexed again") !=
			        std::string::npos;
		    },
		    30000))
		    << s.process->err();
		ASSERT_EQ(unlink(control.c_str()), 0);
	});
	EXPECT_EQ(r.status, 0) << r.err;
	// The kept report is indexed whole by the next start; the refused
	// one left nothing.
	r = s.run([&] {
		std::map<std::string, long> rows;
		EXPECT_TRUE(wait_until(
		    [&] {
			    rows = rows_per_host(s.console_port, p);
			    return rows.count("half-kept") != 0;
		    },
		    60000));
		EXPECT_EQ(rows.size(), 2u);
		EXPECT_EQ(rows["whole"], 1);
		EXPECT_EQ(rows["half-kept"], 1);
		EXPECT_EQ(rows_with_a_fingerprint(s.console_port, p), 2);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// A JSON report over its bound (16 MiB) is refused before it is written:
// at its head when its length is announced, and once the bound is passed
// when it comes in chunks; nothing of it stays, and the server goes on.
TEST(StorageFaults, AJsonReportOverItsBoundIsRefusedBeforeItIsWritten)
{
	server s;
	const project p = projects()[0];
	s.rows += server::token(p.post, 1, "error:post sync:post") +
	    server::token(p.query, 1, "query:post");
	const std::string disk = s.dir.path + "/disk";
	auto disk_bytes = [&] {
		uintmax_t n = 0;
		std::error_code ec;
		for (auto it = fs::recursive_directory_iterator(disk, ec);
		     !ec && it != fs::recursive_directory_iterator();
		     it.increment(ec))
			if (it->is_regular_file())
				n += it->file_size();
		return n;
	};
	uintmax_t most = 0;
	ravlend_result r = s.run([&] {
		uintmax_t before = disk_bytes();
		// Announced as 4 GiB: answered at once, without the body.
		{
			http_client c(s.port, "", 30000);
			ASSERT_TRUE(
			    c.send("POST /post?format=json&token=" + p.post +
			        " HTTP/1.1\r\nHost: x\r\nContent-Length: "
			        "4294967296\r\n\r\n{\"uuid\":"));
			http_response resp;
			ASSERT_TRUE(c.read_response(&resp));
			EXPECT_EQ(resp.status, 413) << resp.body;
			EXPECT_NE(
			    resp.body.find("report too large: a JSON report "
			                   "is at most 16777216 bytes, this "
			                   "one has 4294967296"),
			    std::string::npos)
			    << resp.body;
		}
		// In chunks of 1 MiB, 40 MiB in all: refused once past the
		// bound; what the server wrote meanwhile goes.
		{
			http_client c(s.port, "", 30000);
			ASSERT_TRUE(
			    c.send("POST /post?format=json&token=" + p.post +
			        " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
			        "chunked\r\n\r\n"));
			std::string chunk(1 << 20, ' ');
			char head[32];
			snprintf(head, sizeof head, "%zx\r\n", chunk.size());
			for (int sent = 0; sent < 40; sent++) {
				if (!c.send(head + chunk + "\r\n"))
					break;
				most = std::max(most, disk_bytes());
			}
			(void)c.send("0\r\n\r\n");
			http_response resp;
			ASSERT_TRUE(c.read_response(&resp));
			EXPECT_EQ(resp.status, 413) << resp.body;
			EXPECT_NE(
			    resp.body.find("report too large: a JSON report "
			                   "is at most 16777216 bytes"),
			    std::string::npos)
			    << resp.body;
		}
		// The disk never held much more than the bound, and holds
		// nothing of either now.
		EXPECT_LE(most, before + (18u << 20));
		EXPECT_TRUE(files_with(disk, "stage.").empty());
		EXPECT_LE(disk_bytes(), before + (1u << 20));
		http_client ok(s.port, "", 30000);
		EXPECT_EQ(ok.request("POST",
		                "/post?format=json&sync=1&token=" + p.post,
		                submission_test::crash_report("after"))
		              .status,
		    200);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// While a step of storing fails for every report (a bucket that cannot be
// opened, under eight clients, the storage block's "sync" on), the log says
// so once per step and error, then at most every few seconds with the
// count of like failures since, not once per report: the lines that name
// the error stay far fewer than the reports it refused. Once the storage
// answers, every report answered 200 is stored.
TEST(StorageFaults, AFailingStepIsLoggedOncePerStepAndErrorWithACount)
{
	server s;
	const project p = projects()[0];
	s.rows += server::token(p.post, p.id, "error:post sync:post") +
	    server::token(p.query, p.id, "query:post");
	std::string text = shell_output("cat '" + s.conf + "'");
	size_t at = text.find("\"storage\": {");
	ASSERT_NE(at, std::string::npos) << text;
	text.insert(at + strlen("\"storage\": {"), "\"sync\": true, ");
	s.dir.file("ravlend.conf", text);
	const std::string control = s.dir.path + "/fault";
	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	constexpr int kClients = 8, kEach = 25;
	std::atomic<int> acknowledged{0}, refused{0}, other{0};
	std::string err;
	ravlend_result r = s.run([&] {
		// The received reports' bucket is made first, fault-free.
		http_client first(s.port, "", 60000);
		ASSERT_EQ(
		    first
		        .request("POST",
		            "/post?format=json&hostname=first&token=" + p.post,
		            submission_test::crash_report("first"))
		        .status,
		    200);
		acknowledged++;
		s.dir.file("fault", "bucketopen 5");
		std::vector<std::thread> clients;
		for (int c = 0; c < kClients; c++)
			clients.emplace_back([&, c] {
				for (int i = 0; i < kEach; i++) {
					const std::string host = "c" +
					    std::to_string(c) + "-" +
					    std::to_string(i);
					http_client h(s.port, "", 60000);
					int status =
					    h.request("POST",
					         "/post?format=json&sync=" +
					             std::to_string(i % 2) +
					             "&hostname=" + host +
					             "&token=" + p.post,
					         submission_test::crash_report(
					             host))
					        .status;
					if (status == 200)
						acknowledged++;
					else if (status == 503)
						refused++;
					else
						other++;
				}
			});
		for (auto &t : clients)
			t.join();
		ASSERT_EQ(unlink(control.c_str()), 0);
		EXPECT_TRUE(wait_until(
		    [&] {
			    return rows_total(s.console_port, p) ==
			        acknowledged.load();
		    },
		    60000))
		    << acknowledged.load();
		err = s.process->err();
	});
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(other.load(), 0);
	const int failures = refused.load() + acknowledged.load() - 1;
	// Every line that names the error, by what it says.
	std::map<std::string, int> lines;
	std::istringstream in(err);
	for (std::string line; std::getline(in, line);) {
		if (line.find("Input/output error") == std::string::npos)
			continue;
		std::string key = line.substr(line.find("] ") + 2);
		key =
		    std::regex_replace(key, std::regex("[0-9A-Fa-f]{6,}"), "#");
		key = std::regex_replace(key, std::regex("[0-9]+"), "N");
		lines[key]++;
	}
	int total = 0;
	std::string shown;
	for (const auto &[k, n] : lines) {
		total += n;
		shown += std::to_string(n) + " x " + k + "\n";
	}
	EXPECT_GT(failures, 0);
	EXPECT_LT(total, failures / 4)
	    << failures << " failures, " << total << " lines:\n"
	    << shown;
}
