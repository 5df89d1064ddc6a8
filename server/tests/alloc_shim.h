#pragma once
// A test case run with the allocation shim (alloc_shim.c) in its counted
// mode: the case asks for the shim's entry points and, when this process
// was started without it, runs itself again in a child that has it
// preloaded. Needs ALLOC_SHIM_PATH (the shim's file) defined.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include "preload_rerun.h"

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
	run_case_with_preload(ALLOC_SHIM_PATH, "the allocation shim");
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
