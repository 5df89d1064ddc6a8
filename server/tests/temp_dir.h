#pragma once
// The server tests' temporary directory: made empty, removed with its
// contents when the test ends. Always under /tmp rather than $TMPDIR, so
// that the paths of sockets made inside stay well within sun_path.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace rvl_test {

class TempDir {
public:
	TempDir()
	{
		std::string tmpl = "/tmp/rvl-test-XXXXXX";
		if (mkdtemp(tmpl.data()) == nullptr)
			abort();
		path_ = tmpl;
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &
	path() const
	{
		return path_;
	}
	std::string
	file(const std::string &name) const
	{
		return path_ + "/" + name;
	}

private:
	std::string path_;
};

} // namespace rvl_test
