// Capture of a live process into a trace model through the debugging
// library, as the snapshot tool does it: every thread's call stack walked,
// frames resolved to object file, function, source line and inline frames,
// with registers, signal information and, with a non-zero depth, the
// parameters and locals of each frame through the handle's memory map.
#pragma once

#include <sys/types.h>

#include <string>

#include "vkif/model.h"
#include "vkif/vkif.h"

namespace vkif_test {

// Attaches to pid, captures and detaches. The thread `fault_tid` (0 for
// none) goes to the fault list. False with a reason in *error.
bool capture_process(vkif_handle_t *h, vexlund_t *vx, pid_t pid,
    pid_t fault_tid, uint32_t max_variable_depth, std::string *error);

} // namespace vkif_test
