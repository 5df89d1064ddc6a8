#pragma once
// A test case run with the allocation shim (alloc_shim.c) in its counted
// mode: the case asks for the shim's entry points and, when this process
// was started without it, runs itself again in a child that has it
// preloaded. Needs ALLOC_SHIM_PATH (the shim's file) defined.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace rvl_test {

struct AllocShim {
	// The nth allocation from now on this thread by code in the shared
	// library whose file name holds `library` (any code: NULL) fails;
	// 0 disarms.
	void (*arm)(long nth, const char *library) = nullptr;
	// Whether the allocation armed was reached.
	int (*passed)() = nullptr;

	// Whether the shim is preloaded here.
	bool
	load()
	{
		arm = reinterpret_cast<void (*)(long, const char *)>(
		    dlsym(RTLD_DEFAULT, "rvl_alloc_fault_arm"));
		passed = reinterpret_cast<int (*)()>(
		    dlsym(RTLD_DEFAULT, "rvl_alloc_fault_passed"));
		return arm != nullptr && passed != nullptr;
	}
};

#ifdef ALLOC_SHIM_PATH
// Runs the current case again in a child with the allocation shim
// preloaded: whether it passed there.
inline void
run_under_alloc_shim()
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
		setenv("LD_PRELOAD", ALLOC_SHIM_PATH, 1);
		setenv("ASAN_OPTIONS", options.c_str(), 1);
		execl("/proc/self/exe", "alloc_shim_case", filter.c_str(),
		    (char *)nullptr);
		_exit(127);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
	    << "the case under the allocation shim failed (status " << status
	    << ")";
}
#endif

} // namespace rvl_test

// At the head of a test case: loads the shim's entry points into `shim`
// when this process has the shim preloaded; otherwise runs the case again
// in a child that has it and ends this run of it (skipped when built
// without the shim).
#ifdef ALLOC_SHIM_PATH
#define RVL_ALLOC_SHIM_OR_RERUN(shim)              \
	if (!(shim).load()) {                      \
		::rvl_test::run_under_alloc_shim(); \
		return;                            \
	}
#else
#define RVL_ALLOC_SHIM_OR_RERUN(shim) \
	if ((shim).load()) {           \
	} else                         \
		GTEST_SKIP() << "built without the allocation shim"
#endif
