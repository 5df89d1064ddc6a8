// demo-crash DIR: the walkthrough's native crash. Builds the small C program
// of the native tests as DIR/crasher (with -g), runs it to the point where
// it records its registers, stack and modules, and writes that capture as
// DIR/crash.dmp (a minidump) and DIR/crash.plcrash (a PLCrashReporter
// report), as an application's crash reporter would have written them at a
// fault there. Run through scripts/demo-crash.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "real_process_capture.h"
#include "real_process_plcrash.h"

namespace {

bool
write_file(const std::string &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary);
	out << bytes;
	out.close();
	if (!out) {
		fprintf(stderr, "demo-crash: cannot write %s\n", path.c_str());
		return false;
	}
	return true;
}

} // namespace

int
main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: demo-crash DIR\n");
		return 2;
	}
	const std::string dir = argv[1];
	const std::string source = dir + "/crasher.c",
			  program = dir + "/crasher",
			  capture_file = dir + "/crasher.capture";
	if (!write_file(source, real_process::kProgram))
		return 1;
	const std::string build = real_process::BuildCommand(
	    source, program, "-O0 -fno-omit-frame-pointer");
	if (std::system(build.c_str()) != 0) {
		fprintf(stderr, "demo-crash: failed: %s\n", build.c_str());
		return 1;
	}
	const std::string run = "'" + program + "' '" + capture_file + "'";
	const int status = std::system(run.c_str());
	real_process::Capture capture;
	const bool read = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
	    real_process::ReadCapture(capture_file, &capture);
	std::remove(capture_file.c_str());
	if (!read) {
		fprintf(stderr, "demo-crash: %s recorded no capture\n",
		    program.c_str());
		return 1;
	}
	if (!write_file(dir + "/crash.dmp",
		real_process::MinidumpOf(capture, program)) ||
	    !write_file(dir + "/crash.plcrash",
		real_process::PlcrashReport(capture, program)))
		return 1;
	printf("wrote %s/crasher, %s/crash.dmp and %s/crash.plcrash\n",
	    dir.c_str(), dir.c_str(), dir.c_str());
	return 0;
}
