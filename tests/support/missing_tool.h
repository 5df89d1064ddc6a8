#pragma once
// A case that checks against an installed tool (gcc, gdb, openssl, ...)
// skips where the tool is missing. `make test` installs every tool first
// (scripts/install-deps) and runs the tests with RVL_TESTS_REQUIRE_TOOLS=1:
// there the case fails instead, naming the tool, so that no check vanishes
// silently from a run that should have made it.
//
//   if (!HaveTool("gdb"))
//           RVL_MISSING_TOOL("gdb");
//
// Like GTEST_SKIP and GTEST_FAIL, it returns from the calling function.
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

namespace rvl_test {

inline bool
tools_required()
{
	const char *v = getenv("RVL_TESTS_REQUIRE_TOOLS");
	return v != nullptr && strcmp(v, "1") == 0;
}

} // namespace rvl_test

#define RVL_MISSING_TOOL(what)                                              \
	do {                                                                \
		if (::rvl_test::tools_required())                           \
			GTEST_FAIL() << "missing tool: " << (what)          \
			             << " (make test installs every tool: " \
			                "scripts/install-deps)";            \
		GTEST_SKIP() << "missing tool: " << (what);                 \
	} while (0)
