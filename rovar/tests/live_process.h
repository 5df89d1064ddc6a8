// Live fixture processes for the ptrace tests: the fixture program is
// compiled once per test program with the local toolchain, started with a
// mode, and inspected once it says "ready".
#ifndef ROVAR_TESTS_LIVE_PROCESS_H_
#define ROVAR_TESTS_LIVE_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fixture.h"

namespace vxtest {

// The fixture built with the given optimisation flags ("-O0", "-O2").
const std::string &LiveFixture(const std::string &opt);

class LiveProcess {
 public:
  // Starts the fixture in `mode` and waits (bounded) for its "ready" line.
  LiveProcess(const std::string &binary, const std::string &mode);
  ~LiveProcess();
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  std::vector<pid_t> Tasks() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Why ptrace cannot be used here, or empty when it can.
std::string PtraceUnavailable();

// gdb's view of a process: per thread id, the function names of "bt",
// innermost first, and the registers asked for.
struct GdbThread {
  std::vector<std::string> functions;
  std::map<std::string, uint64_t> registers;
};
std::map<pid_t, GdbThread> GdbThreads(pid_t pid, const std::string &extra_command = "");

}  // namespace vxtest

#endif  // ROVAR_TESTS_LIVE_PROCESS_H_
