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
