// Captures what the process writes to file descriptor 2 (the readers'
// default log sink, and the C library's stderr) while it lives.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace dumpkit_test {

class StderrCapture {
public:
	StderrCapture()
	{
		fflush(stderr);
		std::string tmpl = (std::filesystem::temp_directory_path() /
		    "dumpkit-stderr-XXXXXX")
		                       .string();
		fd_ = mkstemp(tmpl.data());
		if (fd_ < 0)
			return;
		unlink(tmpl.c_str());
		saved_ = dup(2);
		dup2(fd_, 2);
	}
	~StderrCapture() { Stop(); }
	StderrCapture(const StderrCapture &) = delete;
	StderrCapture &operator=(const StderrCapture &) = delete;

	// Restores standard error and returns what was written (the same text on
	// every later call).
	std::string
	Stop()
	{
		if (saved_ >= 0) {
			fflush(stderr);
			dup2(saved_, 2);
			close(saved_);
			saved_ = -1;
			lseek(fd_, 0, SEEK_SET);
			char buf[4096];
			ssize_t n;
			while ((n = read(fd_, buf, sizeof buf)) > 0)
				text_.append(buf, size_t(n));
		}
		if (fd_ >= 0) {
			close(fd_);
			fd_ = -1;
		}
		return text_;
	}

private:
	int fd_ = -1;
	int saved_ = -1;
	std::string text_;
};

} // namespace dumpkit_test
