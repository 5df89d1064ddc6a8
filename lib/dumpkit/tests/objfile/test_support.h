// Helpers for the object-file tests: files, and running the local toolchain
// to build fixtures (temporary directories and standard-error capture are
// dumpkit's test support).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stderr_capture.h"
#include "temp_dir.h"

namespace dumpkit {
namespace testing {

using dumpkit_test::StderrCapture;
using dumpkit_test::TempDir;

inline void
WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()),
	    std::streamsize(bytes.size()));
}

inline void
WriteFile(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

inline std::vector<uint8_t>
ReadFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The first tool of `names` found on PATH, or "".
inline std::string
FindTool(std::initializer_list<const char *> names)
{
	for (const char *name : names) {
		std::string cmd =
		    std::string("command -v ") + name + " >/dev/null 2>&1";
		if (system(cmd.c_str()) == 0)
			return name;
	}
	return "";
}

// Runs a shell command (its standard error discarded); its exit status (-1
// when it did not exit). *output receives its standard output.
inline int
RunCommandStatus(const std::string &cmd, std::string *output = nullptr)
{
	FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
	if (!p)
		return -1;
	std::string out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	int status = pclose(p);
	if (output)
		*output = out;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when the command exits 0.
inline bool
RunCommand(const std::string &cmd, std::string *output = nullptr)
{
	return RunCommandStatus(cmd, output) == 0;
}

} // namespace testing
} // namespace dumpkit
