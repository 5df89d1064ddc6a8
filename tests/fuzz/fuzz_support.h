// Helpers for fuzz targets (header-only, so that both the replay driver's and
// libFuzzer's builds of a target have them).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string>
#include <system_error>

namespace rvl_fuzz_detail {

class NullBuffer : public std::streambuf {
protected:
	int
	overflow(int c) override
	{
		return c;
	}
	std::streamsize
	xsputn(const char *, std::streamsize n) override
	{
		return n;
	}
};

} // namespace rvl_fuzz_detail

// Fuzz targets call rvl_fuzz_quiet() first: the code under test warns about
// every malformed input it meets, on standard error and the C++ error
// streams, which would write hundreds of megabytes a minute and slow the run
// to the speed of the terminal. Sanitizer and libFuzzer reports do not go
// through these streams (they write to the descriptor, or kept their own
// handle at start-up), so findings still show.
inline void
rvl_fuzz_quiet()
{
	static const bool done = [] {
		// Never destroyed: the standard streams flush into it at exit.
		static auto *null_buffer = new rvl_fuzz_detail::NullBuffer;
		std::clog.rdbuf(null_buffer);
		std::cerr.rdbuf(null_buffer);
		if (FILE *null_file = fopen("/dev/null", "we"))
			stderr = null_file;
		return true;
	}();
	(void)done;
}

// A directory for the files a target needs, made once per process (in memory
// where /dev/shm is) and removed at exit: targets that read files reuse it for
// every input instead of paying for a fresh directory each time.
inline const std::string &
rvl_fuzz_scratch_dir()
{
	static const std::string path = [] {
		namespace fs = std::filesystem;
		std::string base = access("/dev/shm", W_OK) == 0
		    ? "/dev/shm"
		    : fs::temp_directory_path().string();
		std::string tmpl = base + "/rvl-fuzz-XXXXXX";
		if (mkdtemp(tmpl.data()) == nullptr)
			abort();
		return tmpl;
	}();
	static const bool cleanup = [] {
		atexit([] {
			std::error_code ec;
			std::filesystem::remove_all(path, ec);
		});
		return true;
	}();
	(void)cleanup;
	return path;
}
