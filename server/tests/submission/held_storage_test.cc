// The real ravlend with storage "sync" off while its disk holds a call of
// the store's own upkeep: a retention deletion unlinking a report's file,
// a namespace's counters or a project's column pages being flushed. Every
// submission is answered while the call is held, however long it takes:
// no acknowledgement waits for a deletion or a flush. The calls are held
// by a preloaded shim armed through a control file, and each case waits
// for the state "a call is held" before it submits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "resource_env.h"
#include "submission_env.h"

namespace held_storage_test {

using resource_test::fault_shim_preload;
using resource_test::files_named;
using resource_test::now_ms;
using submission_test::kTokenPost;
using submission_test::kTokenSync;
using submission_test::server;
namespace fs = std::filesystem;

// The status of one submission; the client waits up to a minute, far
// longer than any answer takes unless it waits for the held call (which
// is held until the case ends).
int
post_status(uint16_t port, const std::string &host)
{
	http_client c(port, "", 60000);
	if (!c.connected())
		return 0;
	return c
	    .request("POST", "/post?format=json&token=" + kTokenPost,
	        submission_test::crash_report(host))
	    .status;
}

TEST(HeldStorage, SubmissionsAreAnsweredWhileADeletionOrAFlushIsHeld)
{
	server s;
	// Reports go a second after they came: retention deletes all the
	// time, as under a steady load with a short rule.
	s.rows +=
	    "INSERT INTO project_retention VALUES (1, 2, 1, "
	    "'[{\"criteria\":[{\"type\":\"object-age\",\"op\":\"at-least\","
	    "\"time\":\"1\"}],\"actions\":[{\"type\":\"delete-all\","
	    "\"subsets\":[\"physical\"]}]}]');";
	const std::string control = s.dir.file("fault", "");
	const std::string held = control + ".held";
	const std::string objects = s.dir.path + "/disk/acme/proj/_objects";
	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	struct held_call {
		const char *call;
		const char *what;
	} cases[] = {
	    {"unlink", "a retention deletion unlinking a report's file"},
	    {"fsync", "a namespace's counters flushed"},
	    {"dirsync", "a namespace's directory flushed"},
	    {"msync", "a project's column pages flushed"},
	};
	ravlend_result r = s.run([&] {
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
		int n = 0;
		for (const held_call &c : cases) {
			SCOPED_TRACE(c.what);
			fs::remove(held);
			s.dir.file("fault", std::string("hold ") + c.call);
			// Reports for retention to delete, and rows for the
			// flushes to write; then the wait for the held call
			// (the project's flush comes every 30 s).
			bool reached = false;
			for (long end = now_ms() + 120000;
			     !reached && now_ms() < end;) {
				EXPECT_EQ(post_status(s.port,
				              "before-" + std::to_string(n++)),
				    200);
				for (int i = 0; i < 10 && !reached; i++) {
					usleep(100000);
					reached = fs::exists(held);
				}
			}
			ASSERT_TRUE(reached) << "no " << c.call << " was held\n"
			                     << s.process->err();
			// Held now, and until the control file changes. One
			// submission left unanswered is enough to tell.
			for (int i = 0; i < 20; i++) {
				int status = post_status(
				    s.port, "held-" + std::to_string(n++));
				if (status != 200) {
					ADD_FAILURE()
					    << "status " << status << " while "
					    << c.call << " is held";
					break;
				}
			}
			EXPECT_TRUE(fs::exists(held));
			s.dir.file("fault", "");
		}
		// Released: every report has come of age and goes, the
		// deletion held first included.
		size_t left = files_named(objects, "tx.");
		for (long end = now_ms() + 60000; left != 0 && now_ms() < end;
		     usleep(100000))
			left = files_named(objects, "tx.");
		EXPECT_EQ(left, 0u);
	});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
}

// The state letter of a thread of a process (/proc/PID/task/TID/stat):
// 'S' asleep, 'R' running or ready to.
char
thread_state(pid_t pid, pid_t tid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/task/" +
	    std::to_string(tid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(in)), {});
	size_t at = stat.rfind(')');
	return at != std::string::npos && at + 2 < stat.size() ? stat[at + 2]
	                                                       : '?';
}

// A project's deletion while one of its rows is being written on a disk
// that does not answer (the write of a new host name to the column
// database held): the deletion waits for the writer asleep, never
// spinning on the maintenance unit (the main thread), logs the long wait
// once, and goes on once the writer is let go.
TEST(HeldStorage, ADeletionSleepsWhileARowWriterIsHeldAndSaysSoOnce)
{
	server s;
	s.password("secret-pw");
	const std::string control = s.dir.file("fault", "");
	const std::string held = control + ".held";
	const std::string preload = fault_shim_preload();
	setenv("LD_PRELOAD", preload.c_str(), 1);
	setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
	ravlend_result r = s.run([&] {
		unsetenv("LD_PRELOAD");
		unsetenv("RVL_FAULT_CONTROL");
		const std::string session = s.login("secret-pw");
		auto post_sync = [&](const std::string &host) {
			http_client c(s.port, "", 120000);
			return c
			    .request("POST",
			        "/post?format=json&sync=1&token=" + kTokenSync,
			        submission_test::crash_report(host))
			    .status;
		};
		ASSERT_EQ(post_sync("before"), 200);
		s.dir.file("fault", "hold dbwrite");
		// Its row's new host name is held on its way to the disk.
		std::thread writer([&] { post_sync("held-writer"); });
		bool reached = false;
		for (long end = now_ms() + 60000; !reached && now_ms() < end;
		     usleep(50000))
			reached = fs::exists(held);
		if (!reached) {
			s.dir.file("fault", "");
			writer.join();
			FAIL() << "no row write was held\n" << s.process->err();
		}
		http_response deleted;
		std::thread deletion([&] {
			http_client c(s.console_port, "", 120000);
			deleted = c.request("POST", "/api/mox",
			    R"({"actions":[{"action":"delete",)"
			    R"("type":"configuration/project",)"
			    R"("key":{"universe":1,"name":"proj"},)"
			    R"("cascade":true}]})",
			    "X-Ravlen-Token: " + session + "\r\n");
		});
		const std::string waiting =
		    "[proj] taken out of service: "
		    "waiting for 1 writer(s) of its rows";
		EXPECT_TRUE(s.process->wait_for(waiting, 60000))
		    << s.process->err();
		// Asleep while it waits: a thread that spins is never seen
		// asleep.
		int asleep = 0;
		for (int i = 0; i < 20; i++, usleep(20000))
			asleep += thread_state(s.process->pid(),
			              s.process->pid()) == 'S';
		EXPECT_GE(asleep, 15);
		s.dir.file("fault", "");
		deletion.join();
		writer.join();
		EXPECT_EQ(deleted.status, 200) << deleted.body;
		EXPECT_TRUE(s.process->wait_for(
		    "[proj] its writers finished after", 30000));
		EXPECT_EQ(
		    resource_test::occurrences(s.process->err(), waiting), 1u);
	});
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace held_storage_test
