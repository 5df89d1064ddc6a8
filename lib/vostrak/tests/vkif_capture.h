// Capture of a live process into a trace model through the debugging
// library, as the snapshot tool does it: every thread's call stack walked,
// frames resolved to object file, function, source line and inline frames,
// with registers, signal information and, with a non-zero depth, the
// parameters and locals of each frame through the handle's memory map.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "vostrak/model.h"
#include "vostrak/vkif.h"

namespace vkif_test {

// Attaches to pid, captures and detaches. The thread `fault_tid` (0 for
// none) goes to the fault list. False with a reason in *error.
bool capture_process(vkif_handle_t *h, vexlund_t *vx, pid_t pid,
    pid_t fault_tid, uint32_t max_variable_depth, std::string *error);

struct Options {
	// Depth of the variables captured per frame (0: none).
	uint32_t depth = 4;
	// Objects whose global-variable index is built at run time when first
	// asked for ("" the program itself), registered before the capture.
	std::vector<std::string> loads;
	// Global and thread-local variables captured by name; one that is
	// not found is left out.
	std::vector<std::string> globals;
	// Also every global variable the program's own index holds.
	bool program_globals = false;
};

bool capture_live(vkif_handle_t *h, vexlund_t *vx, pid_t pid,
    pid_t fault_tid, const Options &options, std::string *error);
// A core file of the program; its faulting thread is the fault thread.
bool capture_core(vkif_handle_t *h, vexlund_t *vx, const std::string &core,
    const std::string &program, const Options &options, std::string *error);

} // namespace vkif_test
