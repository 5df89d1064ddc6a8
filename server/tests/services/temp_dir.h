// A temporary directory removed with its contents when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace rvl_test {

class TempDir {
public:
	TempDir()
	{
		std::string tmpl = (std::filesystem::temp_directory_path() /
		    "rvl-services-XXXXXX")
		                       .string();
		// mkdtemp replaces the X characters in place, so it needs a writable buffer, and path_ is
		// copied only afterwards.
		if (mkdtemp(tmpl.data()) == nullptr)
			abort();
		path_ = tmpl;
	}
	~TempDir()
	{
		// Taking an error code keeps a failed removal from throwing out of the destructor.
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	// A copy would remove the same directory a second time.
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
