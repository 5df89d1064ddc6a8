#pragma once
// Runs the current test case again in a child process that has a shared
// library preloaded (a shim that makes chosen calls fail), and reports
// whether it passed there. The case itself tells the two runs apart by
// looking for one of the library's symbols.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace rvl_test {

inline void
run_case_with_preload(const char *library, const char *what)
{
	const ::testing::TestInfo *t =
	    ::testing::UnitTest::GetInstance()->current_test_info();
	std::string filter = std::string("--gtest_filter=") +
	    t->test_suite_name() + "." + t->name();
	const char *asan = getenv("ASAN_OPTIONS");
	std::string options = std::string(asan != nullptr ? asan : "") +
	    ":verify_asan_link_order=0:detect_leaks=0";
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		setenv("LD_PRELOAD", library, 1);
		setenv("ASAN_OPTIONS", options.c_str(), 1);
		execl("/proc/self/exe", "preloaded_case", filter.c_str(),
		    (char *)nullptr);
		_exit(127);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
	    << "the case under " << what << " failed (status " << status << ")";
}

} // namespace rvl_test
