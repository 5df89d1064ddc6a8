// The probe of tests.grouped_suite_skips (see check.cmake): one suite of a
// case that passes (or fails when RVL_PROBE_FAIL is set, or loses memory
// that LeakSanitizer finds at exit when RVL_PROBE_LEAK is set) and a case
// whose tool is missing.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "missing_tool.h"

// Reachable from nowhere once the case returns.
char *volatile lost;

TEST(Probe, Passes)
{
	EXPECT_EQ(getenv("RVL_PROBE_FAIL"), nullptr) << "asked to fail";
	if (getenv("RVL_PROBE_LEAK") != nullptr) {
		lost = static_cast<char *>(malloc(4096));
		lost = nullptr;
	}
}

TEST(Probe, ChecksAgainstAMissingTool)
{
	RVL_MISSING_TOOL("rvl-probe-tool");
}
