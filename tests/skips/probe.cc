// The probe of tests.grouped_suite_skips (see check.cmake): one suite of a
// case that passes (or fails when RVL_PROBE_FAIL is set) and a case whose
// tool is missing.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "missing_tool.h"

TEST(Probe, Passes)
{
	EXPECT_EQ(getenv("RVL_PROBE_FAIL"), nullptr) << "asked to fail";
}

TEST(Probe, ChecksAgainstAMissingTool)
{
	RVL_MISSING_TOOL("rvl-probe-tool");
}
