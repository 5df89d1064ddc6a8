// Damaged state at start-up: one damaged API token row, or a damaged
// missing-symbol journal, is named in the log and set aside (kept for
// inspection), and the server starts and serves every other tenant and
// token.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "submission_env.h"

namespace fs = std::filesystem;

namespace {

using submission_test::kTokenPost;
using submission_test::server;

// The project's private missing-symbol journal directory, or "".
std::string
private_journal(const std::string &root)
{
	for (auto &f : fs::recursive_directory_iterator(root))
		if (f.is_directory() &&
		    f.path().filename() == "private_missing_symbol_journal")
			return f.path().string();
	return "";
}

size_t
set_aside_journals(const std::string &journal)
{
	size_t n = 0;
	for (auto &f : fs::directory_iterator(fs::path(journal).parent_path()))
		n += f.path().filename().string().rfind(
		         "private_missing_symbol_journal.damaged-", 0) == 0;
	return n;
}

int
post(uint16_t port, const std::string &token)
{
	http_client c(port, "", 30000);
	return c
	    .request("POST", "/post?format=json&token=" + token,
	        submission_test::crash_report("damaged-state"))
	    .status;
}

} // namespace

TEST(DamagedState, ADamagedRowOrJournalIsSetAsideAndTheServerStarts)
{
	server s;
	// One changed byte in a token's capabilities.
	const std::string damaged(64, 'f');
	s.rows += server::token(damaged, 1, "error:pnst");
	ravlend_result r = s.run([&] {
		EXPECT_EQ(post(s.port, kTokenPost), 200);
		EXPECT_EQ(post(s.port, damaged), 403);
	});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("API token ffffffff... of project 1 is damaged "
	                     "(unknown capability): not loaded"),
	    std::string::npos)
	    << r.err;
	// The whole token never reaches the log.
	EXPECT_EQ(r.err.find(damaged), std::string::npos);
	EXPECT_NE(s.sqlite("SELECT capabilities FROM api_token WHERE "
	                   "capabilities = 'error:pnst';"),
	    "")
	    << "the damaged row is kept";

	std::string journal = private_journal(s.dir.path + "/disk");
	ASSERT_NE(journal, "");
	struct damage {
		const char *what;
		std::string bytes;
	} damages[] = {
	    {"a truncated metastore", ""},
	    {"an overwritten metastore", std::string(64, '\xa5')},
	};
	size_t aside = 0;
	for (const auto &d : damages) {
		std::ofstream(journal + "/metastore", std::ios::trunc)
		    << d.bytes;
		r = s.run([&] { EXPECT_EQ(post(s.port, kTokenPost), 200); });
		ASSERT_EQ(r.status, 0) << d.what << ": " << r.err;
		EXPECT_NE(r.err.find("Journal " + journal + " is damaged ("),
		    std::string::npos)
		    << d.what << ": " << r.err;
		EXPECT_EQ(set_aside_journals(journal), ++aside) << d.what;
		EXPECT_TRUE(fs::exists(journal + "/metastore")) << d.what;
	}
}

// A report whose indexing crashes the server while a start indexes it
// again is set aside by the crashing server, so that the next start runs:
// it names the report at ERROR, counts it in api/control's status, and
// indexes every other report. (A test switch makes one report's indexing
// abort.)
TEST(DamagedState, AReportWhoseIndexingCrashesTheServerIsSetAside)
{
	const std::string query_token(64, '8');
	server s;
	s.password("secret-pw");
	s.rows += server::token(query_token, 1, "query:post");
	ravlend_result r = s.run([] {});
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string objects = s.dir.path + "/disk/acme/proj/_objects/";
	std::string poison;
	for (unsigned i = 0; i < 3; i++) {
		char bucket[32], id[32];
		snprintf(id, sizeof id, "3B0000000000000%u", i);
		snprintf(bucket, sizeof bucket, "%.12s", id);
		fs::create_directories(objects + bucket);
		std::string body = submission_test::crash_report("left");
		body.replace(body.find("\"timestamp\""), 0,
		    "\"hostname\":\"host-" + std::to_string(i) + "\",");
		std::ofstream(objects + bucket + "/ready." + id + ".json")
		    << body;
		if (i == 1)
			poison = id;
	}
	setenv("RVL_TEST_INDEX_ABORT", poison.c_str(), 1);
	r = run_ravlend({"-f", "-c", s.conf}, "", SIGTERM, 120000);
	unsetenv("RVL_TEST_INDEX_ABORT");
	EXPECT_EQ(r.signal, SIGABRT) << r.status << r.err;
	const std::string aside = "_orphans/reindex." + poison + ".json";
	EXPECT_TRUE(fs::exists(objects + aside)) << r.err;
	EXPECT_NE(r.err.find("it is set aside as " + aside), std::string::npos)
	    << r.err;

	for (int start = 0; start < 2; start++) {
		std::string status, hosts;
		r = s.run([&] {
			std::string session = s.login("secret-pw");
			for (int i = 0; i < 300; i++) {
				http_client q(s.console_port, "", 60000);
				hosts = submission_test::json_member(
				    q.request("POST",
				         "/api/"
				         "query?universe=acme&project=proj&"
				         "token=" +
				             query_token,
				         "{\"fold\":{\"hostname\":[[\"unique\"]"
				         "]}}")
				        .body,
				    "response.values.0.2");
				if (hosts == "2")
					break;
				usleep(100000);
			}
			http_client c(s.console_port, "", 60000);
			status = c.request("POST", "/api/control",
			              "{\"token\":\"" + session +
			                  "\",\"action\":\"status\"}")
			             .body;
		});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(hosts, "2") << start;
		EXPECT_NE(status.find("\"orphans\":1"), std::string::npos)
		    << status;
		EXPECT_NE(r.err.find("A report is set aside, never indexed: "
		                     "_objects/" +
		              aside),
		    std::string::npos)
		    << r.err;
		EXPECT_TRUE(fs::exists(objects + aside));
	}
}
