// The real ravlend with more projects than its descriptor limit could hold
// if every project kept its column files, symbol database and journal
// open: those are opened when used and the idle ones closed past a bound,
// and a project's plain folders are not held open at all, so the server
// starts, takes a report for every project, answers every project's query,
// and starts again, with descriptors to spare.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "submission_env.h"

namespace {

using submission_test::server;

// Each project's databases hold well over a hundred column files: kept open
// for good, these would need several times this limit. Projects that kept
// their folders, symbol database and journal open as well would cost 12
// each, 720 for these, which with the server's own and the column files'
// is past the limit. A quarter of the limit is the column files' default
// bound; at most 32 symbol databases and 16 journals (two files each) stay
// open; no project folder is held, and at most 64 idle `_objects` folders
// (with those in use, a few at a time). The test runs 60 projects by
// default; RVL_TEST_PROJECTS=500 runs it with 500, which takes half an
// hour on the sanitizer build and some 30 GB of disk (each project's
// databases take about 55 MB).
constexpr int kDefaultProjects = 60;
constexpr unsigned kObjectsFoldersBound = 64;
// Folders in use at an instant (a flush of a project's counters, a report
// being written), beyond the idle `_objects` ones.
constexpr unsigned kFoldersInUse = 16;
constexpr unsigned kDescriptorLimit = 1024;
constexpr unsigned kColumnFilesBound = kDescriptorLimit / 4;
constexpr unsigned kSymbolDatabasesBound = 32;
constexpr unsigned kJournalFilesBound = 2 * 16;

// The server's descriptors open on files whose path holds part.
unsigned
files_open(pid_t pid, const char *part)
{
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	unsigned n = 0;
	DIR *d = opendir(fds.c_str());
	if (d == nullptr)
		return 0;
	while (struct dirent *e = readdir(d)) {
		char target[4096];
		ssize_t len = readlink(
		    (fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
		if (len > 0 &&
		    std::string(target, (size_t)len).find(part) !=
		        std::string::npos)
			n++;
	}
	closedir(d);
	return n;
}

// Open on the projects' own folders ("manyN", "manyN/symbols") and on
// their `_objects` folders.
void
project_folders_open(pid_t pid, unsigned *folders, unsigned *objects)
{
	std::string fds = "/proc/" + std::to_string(pid) + "/fd";
	static const std::regex folder("/many[0-9]+(/symbols)?$");
	static const std::regex objects_folder(
	    "/many[0-9]+(/symbols)?/_objects$");
	*folders = *objects = 0;
	DIR *d = opendir(fds.c_str());
	if (d == nullptr)
		return;
	while (struct dirent *e = readdir(d)) {
		char target[4096];
		ssize_t len = readlink(
		    (fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
		if (len <= 0)
			continue;
		std::string t(target, (size_t)len);
		*folders += std::regex_search(t, folder);
		*objects += std::regex_search(t, objects_folder);
	}
	closedir(d);
}

// Open on column files (those below a database's directory).
unsigned
column_files_open(pid_t pid)
{
	return files_open(pid, "/rvldb/");
}

// RVL_TEST_PROJECTS runs the test with that many projects instead.
int
projects_count()
{
	const char *text = getenv("RVL_TEST_PROJECTS");
	int n = text != nullptr ? atoi(text) : 0;
	return n > 0 ? n : kDefaultProjects;
}

std::string
project_name(int i)
{
	return "many" + std::to_string(i);
}

// A token of its own for each project (error:post sync:post query:post).
std::string
project_token(int i)
{
	char hex[65];
	snprintf(hex, sizeof hex, "%056x%08x", 0xc0ffee, i);
	return hex;
}

std::string
host_of(int i, int round)
{
	return "host-" + std::to_string(i) + "-" + std::to_string(round);
}

// The hostnames a project's query selects, sorted by the query.
std::string
hostnames(uint16_t console_port, int i)
{
	http_client c(console_port, "", 60000);
	http_response r = c.request("POST",
	    "/api/query?universe=acme&project=" + project_name(i) +
	        "&token=" + project_token(i),
	    "{\"select\":[\"hostname\"],\"order\":[{\"name\":\"hostname\","
	    "\"ordering\":\"ascending\"}]}");
	if (r.status != 200)
		return "status " + std::to_string(r.status) + ": " + r.body;
	std::string out;
	for (int row = 1;; row++) {
		std::string v = submission_test::json_member(
		    r.body, "response.values.0." + std::to_string(row) + ".0");
		if (v.empty())
			break;
		if (v.size() >= 2 && v.front() == '"')
			v = v.substr(1, v.size() - 2);
		out += (out.empty() ? "" : " ") + v;
	}
	return out;
}

int
post(uint16_t port, int i, int round)
{
	http_client c(port, "", 60000);
	return c
	    .request("POST",
	        "/post?format=json&sync=1&token=" + project_token(i) +
	            "&hostname=" + host_of(i, round),
	        submission_test::crash_report("many"))
	    .status;
}

} // namespace

TEST(ProjectDescriptors, ManyProjectsAtALowLimitStartServeAndRestart)
{
	const int kProjects = projects_count();
	server s;
	for (int i = 0; i < kProjects; i++) {
		int id = 10 + i;
		s.rows += "INSERT INTO project VALUES (1, 2, " +
		    std::to_string(id) + ", 1, '" + project_name(i) +
		    "', 1, 0);" +
		    server::token(project_token(i), id,
		        "error:post sync:post query:post");
	}
	s.descriptor_limit = kDescriptorLimit;
	// Loading every project takes long on a busy host, the first start
	// (which creates their databases) longest.
	const int start_ms = std::max(400000, kProjects * 3000);
	s.start_ms = start_ms / 2;
	s.sqlite(s.rows);
	s.rows.clear();
	{
		// The first start creates every project's databases, which takes
		// long on a busy host: it is given its time here.
		ravlend_process first(
		    s.conf, {}, ravlend_network::shared, kDescriptorLimit);
		EXPECT_NE(first.submission_port(start_ms), 0) << first.err();
		ravlend_result made = first.stop();
		ASSERT_EQ(made.status, 0) << made.err;
		EXPECT_EQ(
		    made.err.find("Too many open files"), std::string::npos)
		    << made.err;
	}
	unsigned first_start = 0, after_reports = 0;
	unsigned folders = 0, objects = 0;
	ravlend_result r = s.run([&] {
		first_start = column_files_open(s.process->pid());
		unsigned idle = s.process->open_descriptors();
		for (int i = 0; i < kProjects; i++)
			ASSERT_EQ(post(s.port, i, 1), 200) << project_name(i);
		for (int i = 0; i < kProjects; i++)
			EXPECT_EQ(hostnames(s.console_port, i), host_of(i, 1))
			    << project_name(i);
		after_reports = column_files_open(s.process->pid());
		project_folders_open(s.process->pid(), &folders, &objects);
		printf("%d projects: %u descriptors open idle, %u with "
		       "reports (%u column files)\n",
		    kProjects, idle, s.process->open_descriptors(),
		    after_reports);
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("Too many open files"), std::string::npos)
	    << r.err;
	EXPECT_EQ(r.err.find(" is below the "), std::string::npos) << r.err;
	// Column files open follow the bound, not the number of projects.
	EXPECT_GT(first_start, 0u);
	EXPECT_LE(first_start, kColumnFilesBound);
	EXPECT_LE(after_reports, kColumnFilesBound);
	// Project folders are not held; `_objects` folders follow their
	// bound.
	EXPECT_LE(folders, kFoldersInUse);
	EXPECT_LE(objects, kObjectsFoldersBound + kFoldersInUse);

	// Started again: every project loads, keeps its report and takes
	// another.
	ravlend_result again = s.run([&] {
		for (int i = 0; i < kProjects; i++)
			ASSERT_EQ(post(s.port, i, 2), 200) << project_name(i);
		for (int i = 0; i < kProjects; i++)
			EXPECT_EQ(hostnames(s.console_port, i),
			    host_of(i, 1) + " " + host_of(i, 2))
			    << project_name(i);
		EXPECT_LE(
		    column_files_open(s.process->pid()), kColumnFilesBound);
		EXPECT_LE(files_open(s.process->pid(), "/symbols.db"),
		    kSymbolDatabasesBound);
		EXPECT_LE(files_open(s.process->pid(),
		              "/private_missing_symbol_journal/"),
		    kJournalFilesBound);
		EXPECT_LT(s.process->open_descriptors(), kDescriptorLimit);
		project_folders_open(s.process->pid(), &folders, &objects);
		EXPECT_LE(folders, kFoldersInUse);
		EXPECT_LE(objects, kObjectsFoldersBound + kFoldersInUse);
	});
	EXPECT_EQ(again.status, 0) << again.err;
	EXPECT_EQ(again.err.find("Too many open files"), std::string::npos)
	    << again.err;
}

// With column files bounded at what the limit allows, a limit too low for
// the listeners and the bound is still said at start-up, naming the
// column files' share.
TEST(ProjectDescriptors, ALimitBelowTheColumnFilesBoundIsSaid)
{
	server s;
	std::string text = shell_output("cat '" + s.conf + "'");
	size_t at = text.rfind('}');
	ASSERT_NE(at, std::string::npos);
	text.insert(at, ", \"rvldb\": {\"open_files\": 2000}");
	s.dir.file("ravlend.conf", text);
	s.descriptor_limit = kDescriptorLimit;
	ravlend_result r = s.run([] {});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("Descriptor limit 1024 is below the "),
	    std::string::npos)
	    << r.err;
	EXPECT_NE(r.err.find("2000 for column files"), std::string::npos)
	    << r.err;
}
