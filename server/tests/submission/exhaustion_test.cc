// The real ravlend when resources run out: a listener that ran out of
// descriptors accepts again once they are free; submissions that find no
// descriptor left are told so (503); clients too slow to send
// their requests are cut at their deadline while others are served; a disk
// too small for the load refuses new reports (507) before its reserve is
// used, keeps answering queries, loses no acknowledged report and starts
// again while full.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "resource_env.h"
#include "submission_env.h"

namespace {

using submission_test::kTokenPost;
using submission_test::kTokenSync;
using submission_test::server;
namespace fs = std::filesystem;

using resource_test::connect_loopback;
using resource_test::kept_reports;
using resource_test::fault_shim_preload;
using resource_test::files_named;
using resource_test::now_ms;
using resource_test::occurrences;
using resource_test::small_disk;

const std::string kTokenQuery(64, '9'); // query:post

// Whether the console answers a plain request within the time.
bool
console_serves(uint16_t port, int timeout_ms)
{
	long end = now_ms() + timeout_ms;
	while (now_ms() < end) {
		http_client c(port, "", 2000);
		if (c.connected() &&
		    c.request("GET", "/robots.txt").status == 200)
			return true;
		usleep(100000);
	}
	return false;
}

// Idle console connections until the server cannot take one more (it then
// closes those waiting, none is left waiting): the connections held, or
// an empty list when the server never ran short.
std::vector<int>
starve_console(server &s, unsigned margin)
{
	std::vector<int> held;
	bool starved = false;
	while (!starved && held.size() < s.descriptor_limit + 64) {
		int fd = connect_loopback(s.console_port);
		if (fd < 0)
			break;
		held.push_back(fd);
		starved = s.process->open_descriptors() + margin >=
		        s.descriptor_limit &&
		    s.process->wait_for("cannot accept", 200);
	}
	if (!starved) {
		for (int fd : held)
			close(fd);
		held.clear();
	}
	return held;
}

// The status of one asynchronous submission, on a new connection.
int
post_status(uint16_t port, const std::string &classifier)
{
	http_client c(port, "", 10000);
	return c
	    .request("POST", "/post?format=json&token=" + kTokenPost,
	        submission_test::crash_report(classifier))
	    .status;
}

// The server's open descriptors by what they lead to (a socket, a pipe, a
// file's path): what a failure shows.
std::map<std::string, int>
descriptor_kinds(int pid)
{
	std::map<std::string, int> kinds;
	std::string dir = "/proc/" + std::to_string(pid) + "/fd";
	std::error_code ec;
	for (auto &e : fs::directory_iterator(dir, ec)) {
		std::string target = fs::read_symlink(e.path(), ec).string();
		size_t bracket = target.find(":[");
		if (bracket != std::string::npos)
			target.resize(bracket);
		kinds[target]++;
	}
	return kinds;
}

// The descriptors a round of connections may take: all but the column
// files, an idle cache of its own bound ("rvldb" "open_files") that a
// report after the round may fill again.
unsigned
round_descriptors(const std::map<std::string, int> &kinds)
{
	unsigned n = 0;
	for (const auto &[kind, count] : kinds)
		if (kind.find("/rvldb/") == std::string::npos)
			n += (unsigned)count;
	return n;
}

std::string
descriptors_beyond(const std::map<std::string, int> &before,
    const std::map<std::string, int> &now)
{
	std::string text;
	for (const auto &[kind, n] : now) {
		auto b = before.find(kind);
		int was = b != before.end() ? b->second : 0;
		if (n > was)
			text += kind + ": " + std::to_string(was) + " -> " +
			    std::to_string(n) + "\n";
	}
	return text;
}

// The number of reports the project's query finds.
long
stored_count(uint16_t console_port)
{
	return submission_test::hosts_stored(console_port, kTokenQuery);
}

} // namespace

// Idle connections beyond the server's descriptor limit: those it cannot
// take are closed at once (not left waiting in the backlog), and once the
// burst is gone the listener accepts again on its own.
TEST(ResourceExhaustion, ListenerRecoversAfterADescriptorBurst)
{
	server s;
	s.descriptor_limit = s.descriptors_beyond_idle(48);
	ravlend_result r = s.run([&] {
		std::vector<int> held;
		for (unsigned i = 0; i < s.descriptor_limit + 64; i++) {
			int fd = connect_loopback(s.console_port);
			if (fd < 0)
				break;
			held.push_back(fd);
		}
		EXPECT_TRUE(s.process->wait_for("cannot accept", 20000));
		// Starved, the listener closes a new connection rather than
		// leave it hanging.
		{
			http_client late(s.console_port, "", 5000);
			ASSERT_TRUE(late.connected());
			EXPECT_TRUE(late.wait_closed());
		}
		for (int fd : held)
			close(fd);
		EXPECT_TRUE(console_serves(s.console_port, 10000));
		EXPECT_TRUE(
		    s.process->wait_for("accepts connections again", 5000));
		// The submission listener serves too.
		EXPECT_EQ(post_status(s.port, "after-burst"), 200);
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("Descriptor limit: soft " +
	              std::to_string(s.descriptor_limit)),
	    std::string::npos)
	    << r.err;
}

// Rounds of descriptor pressure on the submission listener itself, at a
// limit a little above what the idle server holds: idle connections until
// it cannot accept, submissions meanwhile (each stored or refused), then
// everything closed. After every round the server gives back what the
// round took: a report is stored within seconds, not left to wait for
// good, and its descriptors (the column files' own bounded cache aside)
// fall back to within a few of what it held once served.
TEST(ResourceExhaustion, SubmissionListenerRecoversAfterEachRoundOfPressure)
{
	// Descriptors a round may leave that the server keeps for good or
	// gives back on its own time (an idle column file, a timer).
	constexpr unsigned kRoundSlack = 4;
	server s;
	// Connections whose client is gone are closed within seconds at
	// the latest.
	s.conf = default_config(s.dir, ", \"httpd\": {\"idle_timeout\": 2}");
	s.rows += server::token(kTokenQuery, 1, "query:post");
	s.descriptor_limit = s.descriptors_beyond_idle(20);
	ravlend_result r = s.run([&] {
		// A first report makes what a served server keeps for good
		// (dispatchers, timers, the project's column files and what
		// they hold): the idle count is taken once both reports are
		// indexed and the query that finds them has opened the
		// columns (the state, however loaded the machine).
		ASSERT_EQ(post_status(s.port, "warm"), 200);
		ASSERT_EQ(post_status(s.port, "after"), 200);
		long stored = 0;
		for (long end = now_ms() + 60000;
		     now_ms() < end && (stored = stored_count(s.console_port)) < 2;)
			usleep(100000);
		ASSERT_EQ(stored, 2);
		const std::map<std::string, int> warm_kinds =
		    descriptor_kinds(s.process->pid());
		const unsigned warm = round_descriptors(warm_kinds);
		auto starvations = [&] {
			return occurrences(s.process->err(), "cannot accept");
		};
		for (int round = 0; round < 5; round++) {
			SCOPED_TRACE("round " + std::to_string(round));
			size_t starved_before = starvations();
			// Connections until the server is within two of its
			// limit, then eight more: more than it can take, however
			// far its accepting lags behind.
			std::vector<int> held;
			int beyond = -1;
			while (held.size() < s.descriptor_limit + 64) {
				int fd = connect_loopback(s.port);
				if (fd < 0)
					break;
				held.push_back(fd);
				if (beyond < 0 &&
				    s.process->open_descriptors() + 2 >=
				        s.descriptor_limit)
					beyond = 8;
				else if (beyond > 0 && --beyond == 0)
					break;
			}
			for (int i = 0; i < 4; i++)
				post_status(s.port, "pressed");
			// The listener ran short in this round.
			for (int i = 0;
			     i < 100 && starvations() == starved_before; i++)
				usleep(100000);
			EXPECT_GT(starvations(), starved_before);
			for (int fd : held)
				close(fd);
			long end = now_ms() + 60000;
			int status = 0;
			while (now_ms() < end &&
			    (status = post_status(s.port, "after")) != 200)
				usleep(200000);
			ASSERT_EQ(status, 200)
			    << s.process->open_descriptors() << " of "
			    << s.descriptor_limit << " descriptors open";
			// What the round took is given back once the server
			// saw its connections close (or, at the latest, their
			// idle timeout passed): a leak of one descriptor a
			// connection (or a few a round) shows at once.
			unsigned open =
			    round_descriptors(descriptor_kinds(s.process->pid()));
			for (int i = 0; i < 300 && open > warm + kRoundSlack;
			     i++) {
				usleep(100000);
				open = round_descriptors(
				    descriptor_kinds(s.process->pid()));
			}
			EXPECT_LE(open, warm + kRoundSlack)
			    << "the idle server held " << warm << "; more now:\n"
			    << descriptors_beyond(warm_kinds,
			           descriptor_kinds(s.process->pid()));
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Submissions while the server has (next to) no descriptor left: each one
// it answers is a 503 that says what ran out (a connection taken with the
// last descriptor finds none for its timer, or none for its object), the
// server never stops, and it serves again once descriptors are free.
TEST(ResourceExhaustion, SubmissionsSayThatDescriptorsRanOut)
{
	server s;
	s.descriptor_limit = s.descriptors_beyond_idle(48);
	ravlend_result r = s.run([&] {
		std::vector<int> held = starve_console(s, 8);
		ASSERT_FALSE(held.empty());
		// Descriptors are given back a few at a time (the connections
		// held longest are those the server took), each time once the
		// server closed its side, and a submission tries its luck: it
		// is stored, refused with the cause, or its connection is
		// closed unanswered while the server has no descriptor for it
		// (or a background task took the one given back first).
		std::string seen;
		int answered = 0;
		for (int i = 0; answered < 3 && !held.empty(); i++) {
			unsigned open_before = s.process->open_descriptors();
			for (int n = 0; n < 1 + i / 4 && !held.empty(); n++) {
				close(held.front());
				held.erase(held.begin());
			}
			for (int w = 0; w < 50 &&
			    s.process->open_descriptors() >= open_before;
			     w++)
				usleep(20000);
			http_client c(s.port, "", 5000);
			http_response resp;
			if (!c.connected() ||
			    !c.send("POST /post?format=json&token=" + kTokenPost +
			        " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
			        "\r\n{}") ||
			    !c.read_response(&resp)) {
				seen += "(closed)\n";
				continue;
			}
			answered++;
			seen += std::to_string(resp.status) + " " + resp.body + "\n";
			// Idle column files are given back when descriptors run
			// out, so a submission may find one and be stored.
			if (resp.status == 200)
				continue;
			EXPECT_EQ(resp.status, 503) << resp.body;
			bool named = resp.body.find("timer arm failure: the server "
			                            "has no file descriptor left "
			                            "(its open-file limit is "
			                            "reached)") !=
			        std::string::npos ||
			    resp.body.find("Too many open files") !=
			        std::string::npos;
			EXPECT_TRUE(named) << resp.body;
		}
		EXPECT_GT(answered, 0) << seen;
		for (int fd : held)
			close(fd);
		EXPECT_TRUE(console_serves(s.console_port, 10000));
		http_client after(s.port, "", 10000);
		EXPECT_EQ(after.request("POST",
		                   "/post?format=json&token=" + kTokenPost,
		                   submission_test::crash_report("after"))
		              .status,
		    200);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Clients that send their headers, or their body, too slowly are answered
// 408 and disconnected at their deadline; a normal client is served
// meanwhile.
TEST(ResourceExhaustion, SlowClientsAreCutAtTheirDeadline)
{
	server s;
	s.conf = default_config(s.dir,
	    ", \"httpd\": {\"header_timeout\": 3, \"min_body_rate\": 1000}");
	ravlend_result r = s.run([&] {
		const std::string head =
		    "POST /post?format=json&token=" + kTokenPost +
		    " HTTP/1.1\r\nHost: x\r\n";
		struct slow {
			const char *what;
			std::string first, drip;
		} cases[] = {
		    {"headers a byte at a time", head, "X"},
		    {"a body far below the minimum rate",
		        head + "Content-Length: 100000\r\n\r\n", "{\"a\":1,"},
		};
		std::vector<http_client *> clients;
		for (const auto &c : cases) {
			clients.push_back(new http_client(s.port, "", 15000));
			ASSERT_TRUE(clients.back()->connected());
			ASSERT_TRUE(clients.back()->send(c.first));
		}
		long start = now_ms();
		std::vector<long> cut(clients.size(), 0);
		std::vector<int> status(clients.size(), 0);
		bool normal_served = false;
		while (now_ms() - start < 12000) {
			bool all_cut = true;
			for (size_t i = 0; i < clients.size(); i++) {
				if (cut[i] != 0)
					continue;
				all_cut = false;
				if (!clients[i]->send(cases[i].drip)) {
					cut[i] = now_ms() - start;
					http_response resp;
					if (clients[i]->read_response(&resp))
						status[i] = resp.status;
				}
			}
			if (!normal_served) {
				http_client n(s.port, "", 10000);
				normal_served =
				    n.request("POST",
				         "/post?format=json&token=" +
				             kTokenPost,
				         submission_test::crash_report(
				             "normal"))
				        .status == 200;
			}
			if (all_cut)
				break;
			// Readable: the server answered (408) and closed.
			for (size_t i = 0; i < clients.size(); i++) {
				if (cut[i] != 0)
					continue;
				char b;
				if (recv(clients[i]->fd(), &b, 1,
				        MSG_PEEK | MSG_DONTWAIT) >= 0) {
					cut[i] = now_ms() - start;
					http_response resp;
					if (clients[i]->read_response(&resp))
						status[i] = resp.status;
				}
			}
			usleep(250000);
		}
		EXPECT_TRUE(normal_served);
		for (size_t i = 0; i < clients.size(); i++) {
			EXPECT_EQ(status[i], 408) << cases[i].what;
			// Deadlines count whole seconds: 3 s is over 2 s.
			EXPECT_GE(cut[i], 1900) << cases[i].what;
			EXPECT_LE(cut[i], 7000) << cases[i].what;
			EXPECT_TRUE(clients[i]->wait_closed()) << cases[i].what;
			delete clients[i];
		}
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

namespace {

// A report carrying `pad` bytes more, under its own marker.
std::string
padded_report(int n, size_t pad)
{
	std::string r = submission_test::crash_report("disk");
	char id[40];
	snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", n);
	r.replace(r.find("2b8e4b0c-4bd8-4d7e-9c1a-2a7f3c4d5e6f"), 36, id);
	r.insert(r.size() - 1, ",\"pad\":\"" + std::string(pad, 'p') + "\"");
	return r;
}

} // namespace

// A disk too small for the load: new reports are refused with 507 before
// the reserve is used, queries are still answered, every acknowledged
// report is there once space returns, and a start on a full disk comes up
// (refusing submissions, answering queries).
TEST(ResourceExhaustion, FullDiskRefusesReportsAndKeepsServing)
{
	server s;
	s.rows += server::token(kTokenQuery, 1, "query:post");
	small_disk disk(s.dir.path + "/disk", "256m");
	if (!disk.ok)
		GTEST_SKIP()
		    << "cannot mount a tmpfs here: " << strerror(errno);
	const uint64_t reserve = 1 << 20; // the harness's disk reserve
	int next = 1;
	long acked = 0;
	auto submit = [&](size_t pad) {
		http_client c(s.port, "", 30000);
		std::string host = "h" + std::to_string(next);
		http_response resp = c.request("POST",
		    "/post?format=json&sync=1&token=" + kTokenSync +
		        "&hostname=" + host,
		    padded_report(next, pad));
		next++;
		if (resp.status == 200)
			acked++;
		return resp;
	};
	ravlend_result r = s.run([&] {
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(submit(100).status, 200);
		// Leave a little more than the reserve; once the server has
		// sampled the disk's free space (every 5 s), submit until
		// refused.
		disk.fill(reserve + (1 << 20));
		sleep(6);
		http_response refused;
		for (int i = 0; i < 200; i++) {
			refused = submit(64 << 10);
			if (refused.status != 200)
				break;
		}
		EXPECT_EQ(refused.status, 507) << refused.body;
		EXPECT_GE(disk.bytes() + (256 << 10), reserve)
		    << "the reserve was used by reports";
		EXPECT_EQ(stored_count(s.console_port), acked);
		// Space returns: reports are taken again once the disk's
		// free space is sampled anew (every 5 s).
		disk.unfill();
		http_response again;
		for (int i = 0; i < 100; i++) {
			again = submit(100);
			if (again.status == 200)
				break;
			usleep(200000);
		}
		EXPECT_EQ(again.status, 200) << again.body;
	});
	ASSERT_EQ(r.status, 0) << r.err;

	// Full to the last byte: the server starts, refuses reports and
	// answers queries; its stop cannot flush and says so in its exit
	// status, so that a supervisor knows the next start recovers.
	disk.fill(0);
	r = s.run([&] {
		EXPECT_EQ(submit(100).status, 507);
		EXPECT_EQ(stored_count(s.console_port), acked);
	});
	EXPECT_EQ(r.signal, 0);
	ASSERT_EQ(r.status, 1) << r.err;
	EXPECT_NE(r.err.find("Universe flushing failed"), std::string::npos)
	    << r.err;
	disk.unfill();
	// Every acknowledged report is there after a start with space.
	r = s.run([&] { EXPECT_EQ(stored_count(s.console_port), acked); });
	ASSERT_EQ(r.status, 0) << r.err;
}

namespace {

// The "generation" the service layer's combined descriptor file holds, or
// -1 when it cannot be read.
long
descriptor_file_generation(const std::string &dir)
{
	std::string text = shell_output("cat '" + dir + "/svclayer/_all.json'");
	std::string g = submission_test::json_member(text, "generation");
	return g.empty() ? -1 : atol(g.c_str());
}

} // namespace

// Idle connections take the last descriptors while the service layer
// rescans every second: each rescan that cannot write its descriptor file
// says so and the next one tries again; the server never exits, warns at
// start-up that its limit is too low, and writes the file again once
// descriptors are back. The column files' bound is fixed, so that the idle
// count and the limited run hold as many of them open.
TEST(ResourceExhaustion, BackgroundTasksOutliveADescriptorShortage)
{
	server s;
	s.conf = base_config(s.dir,
	    ", \"listener\": {\"http-console\": {\"threads\": 1, \"bind\": "
	    "[{\"hostname\": \"127.0.0.1\", \"service\": \"0\"}]}, "
	    "\"write\": {\"threads\": 1, \"http_bind\": "
	    "[{\"hostname\": \"127.0.0.1\", \"service\": \"0\"}]}}, "
	    "\"rvldb\": {\"open_files\": 64}" +
	        svclayer_member(
	            s.dir, "{\"disabled\": true}", ", \"rescan_interval\": 1"));
	s.descriptor_limit = s.descriptors_beyond_idle(20);
	ravlend_result r = s.run([&] {
		EXPECT_GT(descriptor_file_generation(s.dir.path), 0);
		std::vector<int> held = starve_console(s, 2);
		ASSERT_FALSE(held.empty());
		// Several rescans pass while starved. The server gives back
		// what it holds idle when it runs short, and its listener takes
		// any descriptor that comes free: new connections keep taking
		// them until a rescan found none.
		const char *rescan_failed = "_all.json.tmp: Too many open files; "
		                            "retrying at the next scan";
		for (int i = 0; i < 300 &&
		    !s.process->wait_for(rescan_failed, 100);
		     i++) {
			int fd = connect_loopback(s.console_port);
			if (fd >= 0)
				held.push_back(fd);
		}
		EXPECT_TRUE(s.process->wait_for(rescan_failed, 100));
		sleep(3);
		long starved_generation = descriptor_file_generation(s.dir.path);
		for (int fd : held)
			close(fd);
		EXPECT_TRUE(console_serves(s.console_port, 10000));
		long later = starved_generation;
		for (int i = 0; i < 50 && later <= starved_generation; i++) {
			usleep(200000);
			later = descriptor_file_generation(s.dir.path);
		}
		EXPECT_GT(later, starved_generation);
		// The server closes its side of the released connections as it
		// sees them go: until then a report may still be refused 503.
		int status = 0;
		for (int i = 0; i < 50 && status != 200; i++) {
			if (i > 0)
				usleep(200000);
			status = post_status(s.port, "after-shortage");
			EXPECT_TRUE(status == 200 || status == 503) << status;
		}
		EXPECT_EQ(status, 200);
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.signal, 0);
	EXPECT_NE(r.err.find("Descriptor limit " +
	              std::to_string(s.descriptor_limit) +
	              " is below the "),
	    std::string::npos)
	    << r.err;
}

// A disk whose reserve is more than it will ever have free: every report
// is refused 507, with "Connection: close" on the refusal, and a run of
// refusals, in every form a report comes in, leaves no descriptor and no
// staged file behind.
TEST(ResourceExhaustion, FullDiskRefusalsLeaveNothingBehind)
{
	server s;
	// An exabyte of reserve: no disk here has that much free.
	std::string text = shell_output("cat '" + s.conf + "'");
	size_t at = text.find("\"reserve\": 1048576");
	ASSERT_NE(at, std::string::npos) << text;
	text.replace(at, 18, "\"reserve\": 1000000000000000000");
	s.dir.file("ravlend.conf", text);
	const std::string boundary = "XyZ";
	const std::string multipart = "--" + boundary +
	    "\r\nContent-Disposition: form-data; name=\"upload_file\"; "
	    "filename=\"a.json\"\r\nContent-Type: application/json\r\n\r\n" +
	    submission_test::crash_report("mp") + "\r\n--" + boundary +
	    "--\r\n";
	struct form {
		const char *what, *query, *headers;
		std::string body;
	} forms[] = {
	    {"plain", "format=json", "", submission_test::crash_report("a")},
	    {"synchronous", "format=json&sync=1", "",
	        submission_test::crash_report("b")},
	    {"multipart", "format=json",
	        "Content-Type: multipart/form-data; boundary=XyZ\r\n",
	        multipart},
	};
	ravlend_result r = s.run([&] {
		unsigned before = s.process->open_descriptors();
		for (int round = 0; round < 60; round++) {
			const form &f = forms[round % 3];
			http_client c(s.port, "", 10000);
			http_response resp = c.request("POST",
			    std::string("/post?") + f.query +
			        "&token=" + kTokenSync,
			    f.body, f.headers);
			ASSERT_EQ(resp.status, 507) << f.what << resp.body;
			EXPECT_EQ(resp.header("Connection"), "close") << f.what;
			EXPECT_TRUE(c.wait_closed()) << f.what;
		}
		// Closed connections are gone once the server saw them close.
		unsigned after = s.process->open_descriptors();
		for (int i = 0; i < 50 && after > before; i++) {
			usleep(100000);
			after = s.process->open_descriptors();
		}
		EXPECT_LE(after, before + 2);
		EXPECT_EQ(files_named(s.dir.path + "/disk", "stage."), 0u);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

// Acknowledged reports that the start finds received but not indexed, at a
// time their files cannot be opened for want of descriptors (a preloaded
// shim answers "Too many open files" to every open of a received report):
// their indexing fails, they stay on disk, the loader's retry rounds (every
// second here) try them again, and once descriptors are to be had every one
// of them is indexed, without another start.
TEST(ResourceExhaustion,
    ReportsLeftForWantOfDescriptorsAreIndexedWithoutARestart)
{
	server s;
	s.conf = default_config(s.dir, ", \"loader\": {\"retry_interval\": 1}");
	s.rows += server::token(kTokenQuery, 1, "query:post");
	s.password("secret-pw");
	// Received reports, as the store leaves them when their indexing
	// never happened: "ready." files named by their received ids (at
	// or above 2^40), in the buckets of those ids.
	const unsigned reports = 40;
	std::string objects = s.dir.path + "/disk/acme/proj/_objects/";
	for (unsigned i = 0; i < reports; i++) {
		uint64_t rxid = 0x3900000000000000ull + i;
		char bucket[32], name[64];
		snprintf(bucket, sizeof bucket, "%04llX",
		    (unsigned long long)(rxid >> 16));
		snprintf(name, sizeof name, "/ready.%04llX.json",
		    (unsigned long long)rxid);
		fs::create_directories(objects + bucket);
		std::string body = submission_test::crash_report("left");
		body.replace(body.find("\"timestamp\""), 0,
		    "\"hostname\":\"host-" + std::to_string(i) + "\",");
		std::ofstream(objects + bucket + name) << body;
	}
	s.sqlite(s.rows);
	s.rows.clear();
	const std::string control = s.dir.file("fault", "reportopen 24");
	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	ravlend_process p(s.conf);
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	s.console_port = p.console_port(60000);
	ASSERT_NE(s.console_port, 0) << p.err();
	const std::string session = s.login("secret-pw");
	auto kept = [&] { return kept_reports(s.console_port, session); };
	// Every report failed and was kept, then failed again at a retry
	// round while the shortage lasted (the round counts its failures in
	// its own line).
	long end = now_ms() + 60000;
	while (kept() < (long)reports && now_ms() < end)
		usleep(100000);
	EXPECT_EQ(kept(), (long)reports) << p.err();
	EXPECT_TRUE(p.wait_for("kept again: ", 60000)) << p.err();
	EXPECT_EQ(stored_count(s.console_port), 0);
	EXPECT_EQ(files_named(objects, "ready."), (size_t)reports);
	ASSERT_EQ(unlink(control.c_str()), 0);
	long stored = 0;
	for (int i = 0; i < 300 && stored != reports; i++) {
		usleep(100000);
		stored = stored_count(s.console_port);
	}
	ravlend_result r = p.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(stored, (long)reports) << r.err;
	EXPECT_EQ(files_named(objects, "ready."), 0u);
	EXPECT_EQ(files_named(objects, "tx."), (size_t)reports);
}

// With "sync" on, a flush or a bucket open that fails is a storage failure
// answered 5xx (507 for no space, 503 for the rest), in the plain and the
// form path, and nothing of the refused report stays: neither now nor
// after a restart. The faults come from a preloaded shim armed through a
// control file while the server runs.
TEST(ResourceExhaustion, FailedFlushesAreServerErrorsAndStoreNothing)
{
	server s;
	std::string text = shell_output("cat '" + s.conf + "'");
	size_t at = text.find("\"storage\": {");
	ASSERT_NE(at, std::string::npos) << text;
	text.insert(at + strlen("\"storage\": {"), "\"sync\": true, ");
	s.dir.file("ravlend.conf", text);
	s.rows += server::token(kTokenQuery, 1, "query:post");
	const std::string control = s.dir.path + "/fault";
	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	const std::string form_body = [] {
		return "--XyZ\r\nContent-Disposition: form-data; "
		       "name=\"upload_file\"; filename=\"a.json\"\r\n"
		       "Content-Type: application/json\r\n\r\n" +
		    submission_test::crash_report("form") +
		    "\r\n--XyZ\r\nContent-Disposition: form-data; "
		    "name=\"attachment_log.txt\"; filename=\"log.txt\"\r\n"
		    "Content-Type: text/plain\r\n\r\nsome log\r\n--XyZ--\r\n";
	}();
	const char *form_type =
	    "Content-Type: multipart/form-data; boundary=XyZ\r\n";
	struct fault {
		const char *fault;
		bool form;
		int status;
		const char *message;
	} faults[] = {
	    {"fdatasync 5", false, 503, "flush failed: Input/output error"},
	    {"fdatasync 28", false, 507, "No space left on device"},
	    {"dirsync 5", false, 503,
	        "directory flush failed: Input/output error"},
	    {"dirsync 28", false, 507, "No space left on device"},
	    {"bucketopen 24", false, 503,
	        "directory open failed: Too many open files"},
	    {"fdatasync 28", true, 507, "No space left on device"},
	    {"fsync 5", true, 503, "Input/output error"},
	    {"fsync 28", true, 507, "No space left on device"},
	};
	long acknowledged = 0;
	ravlend_result r = s.run([&] {
		for (const fault &f : faults) {
			for (const char *sync : {"0", "1"}) {
				const std::string what = std::string(f.fault) +
				    (f.form ? " form" : "") + " sync=" + sync;
				s.dir.file("fault", f.fault);
				http_client c(s.port, "", 30000);
				http_response resp = c.request("POST",
				    std::string("/post?format=json&sync=") +
				        sync + "&token=" + kTokenSync,
				    f.form
				        ? form_body
				        : submission_test::crash_report(what),
				    f.form ? form_type : "");
				unlink(control.c_str());
				EXPECT_EQ(resp.status, f.status)
				    << what << ": " << resp.body;
				EXPECT_NE(resp.body.find(f.message),
				    std::string::npos)
				    << what << ": " << resp.body;
				// The server goes on storing once the disk does.
				http_client ok(s.port, "", 30000);
				EXPECT_EQ(
				    ok.request("POST",
				          "/post?format=json&sync=1&token=" +
				              kTokenSync,
				          submission_test::crash_report("ok"))
				        .status,
				    200)
				    << what;
				acknowledged++;
			}
		}
		// Only the acknowledged reports are stored, whole.
		long stored = -1;
		for (int i = 0; i < 100 && stored != acknowledged; i++) {
			stored = stored_count(s.console_port);
			if (stored != acknowledged)
				usleep(100000);
		}
		EXPECT_EQ(stored, acknowledged);
		EXPECT_EQ(files_named(s.dir.path + "/disk", "stage."), 0u);
		EXPECT_EQ(files_named(s.dir.path + "/disk", "ready."), 0u);
		// The attachments of a form whose crash could not be flushed
		// go with it (only the refused forms had any).
		EXPECT_EQ(shell_output("find '" + s.dir.path +
		              "/disk' -name '*_attachment-*'"),
		    "");
	});
	EXPECT_EQ(r.status, 0) << r.err;
	unsetenv("LD_PRELOAD");
	unsetenv("RVL_FAULT_CONTROL");
	// A restart finds no refused report to index.
	r = s.run(
	    [&] { EXPECT_EQ(stored_count(s.console_port), acknowledged); });
	EXPECT_EQ(r.status, 0) << r.err;
}
