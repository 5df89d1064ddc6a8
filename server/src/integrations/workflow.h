#pragma once
// The external workflow tool: watchers' manual actions and api/workflow run
// it with the payload on standard input.

// Path of the tool ("workflow"."path", or the default installation path).
const char *rvl_workflow_bin_path(void);
