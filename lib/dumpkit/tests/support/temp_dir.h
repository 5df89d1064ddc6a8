// A directory of the test's own under the system's temporary folder, removed
// with everything in it when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace dumpkit_test {

class TempDir {
public:
	TempDir()
	{
		std::string tmpl =
		    (std::filesystem::temp_directory_path() / "dumpkit-XXXXXX")
		        .string();
		path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
	}
	~TempDir()
	{
		std::error_code ignored;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ignored);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &
	path() const
	{
		return path_;
	}
	std::string
	File(const std::string &name) const
	{
		return path_ + "/" + name;
	}
	// Writes `contents` to File(name), making the folders on the way.
	void
	Write(const std::string &name, const std::string &contents) const
	{
		std::filesystem::path file(File(name));
		std::error_code ignored;
		std::filesystem::create_directories(
		    file.parent_path(), ignored);
		std::ofstream(file, std::ios::binary | std::ios::trunc)
		    << contents;
	}

private:
	std::string path_;
};

} // namespace dumpkit_test
