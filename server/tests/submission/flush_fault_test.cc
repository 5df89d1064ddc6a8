// The real ravlend when the write-back of a project's column pages fails
// (msync refused with EIO by a preloaded shim, armed through a control
// file once an acknowledged report is indexed): the periodic flush logs
// the failure with the column and the system's error; a server stopped
// meanwhile logs that its last flush failed and leaves the project's
// namespace open, so that the next start takes it as a crash's; an
// operator's forced flush is answered 500, its failure logged under the
// project's namespace between "Flushing." and "Done flushing."; the stop
// ends with status 1; and after a kill or a stop, the next start (the
// fault gone) serves the report's row.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../http/http_client.h"
#include "../ravlend_process.h"
#include "resource_env.h"
#include "submission_env.h"

namespace flush_fault_test {

using resource_test::fault_shim_preload;
using resource_test::files_named;
using resource_test::now_ms;
using submission_test::kTokenPost;
using submission_test::server;
namespace fs = std::filesystem;

const std::string kTokenQuery(64, 'f'); // query:post

// The number of distinct hosts the project's rows hold (-1: no answer).
long
hosts_stored(uint16_t console_port)
{
	return submission_test::hosts_stored(console_port, kTokenQuery);
}

std::string
read_all(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FlushFault, AFailedWriteBackIsLoggedAndAdvancesNothing)
{
	struct fault_case {
		const char *what;
		int signal;
	} cases[] = {
	    {"killed while the flushes fail", SIGKILL},
	    {"stopped while the flushes fail", SIGTERM},
	};
	for (const fault_case &c : cases) {
		SCOPED_TRACE(c.what);
		server s;
		s.rows += server::token(kTokenQuery, 1, "query:post");
		s.password("secret-pw");
		const std::string control = s.dir.file("fault", "");
		const std::string project = s.dir.path + "/disk/acme/proj/";
		const std::string preload = fault_shim_preload();
		setenv("LD_PRELOAD", preload.c_str(), 1);
		setenv("RVL_FAULT_CONTROL", control.c_str(), 1);
		ravlend_result r = s.run(
		    [&] {
			    unsetenv("LD_PRELOAD");
			    unsetenv("RVL_FAULT_CONTROL");
			    std::string body =
			        submission_test::crash_report("flushed");
			    body.replace(body.find("\"timestamp\""), 0,
			        "\"hostname\":\"flushed-host\",");
			    http_client post(s.port, "", 60000);
			    ASSERT_EQ(
			        post.request("POST",
			                "/post?format=json&token=" + kTokenPost,
			                body)
			            .status,
			        200);
			    // Indexed: its file has its final name.
			    long end = now_ms() + 60000;
			    while (
			        files_named(project + "_objects", "tx.") == 0 &&
			        now_ms() < end)
				    usleep(50000);
			    ASSERT_EQ(
			        files_named(project + "_objects", "tx."), 1u);
			    s.dir.file("fault", "msync 5");
			    // The project's flush comes every 30 s.
			    ASSERT_TRUE(s.process->wait_for(
			        "write-back failed: Input/output error", 75000))
			        << s.process->err();
			    EXPECT_NE(s.process->err().find(
			                  "[proj] column database: column "),
			        std::string::npos);
			    // An operator's forced flush is answered as failed
			    // (the host's failure: 503), the project's lines
			    // around it and its failure logged under its
			    // namespace.
			    const std::string session = s.login("secret-pw");
			    http_client ctl(s.console_port, "", 60000);
			    EXPECT_EQ(ctl.request("POST", "/api/control",
			                     "{\"token\":\"" + session +
			                         "\",\"action\":\"rvldbsync\","
			                         "\"force_sync\":true}")
			                  .status,
			        503);
			    // The lines reach the log's reader after the answer:
			    // waited for, in their order.
			    std::string err;
			    size_t flushing, failed, done;
			    const long lines_end = now_ms() + 60000;
			    do {
				    err = s.process->err();
				    flushing =
				        err.find("[ns /acme/proj] Flushing.\n");
				    failed = err.find("[ns /acme/proj] Failed "
				                      "prvldb sync: column ",
				        flushing);
				    done = err.find(
				        "[ns /acme/proj] Done flushing.\n",
				        failed);
			    } while (done == std::string::npos &&
			        now_ms() < lines_end && usleep(50000) == 0);
			    EXPECT_NE(flushing, std::string::npos) << err;
			    EXPECT_NE(failed, std::string::npos) << err;
			    EXPECT_NE(done, std::string::npos) << err;
		    },
		    c.signal);
		if (c.signal == SIGTERM) {
			EXPECT_NE(r.err.find("Universe flushing failed"),
			    std::string::npos);
			// A supervisor sees the failed stop as one.
			EXPECT_EQ(r.status, 1) << "exit status of the stop";
			EXPECT_EQ(r.err.find("Universe flushing has completed"),
			    std::string::npos);
			EXPECT_NE(
			    read_all(project + "_metadata").find("state=open"),
			    std::string::npos)
			    << read_all(project + "_metadata");
		}
		s.dir.file("fault", "");
		r = s.run([&] {
			long end = now_ms() + 60000;
			long hosts = hosts_stored(s.console_port);
			while (hosts != 1 && now_ms() < end) {
				usleep(100000);
				hosts = hosts_stored(s.console_port);
			}
			EXPECT_EQ(hosts, 1) << "the acknowledged report's row";
		});
		EXPECT_EQ(r.status, 0);
	}
}

} // namespace flush_fault_test
