// Test helpers: temporary directories, programs compiled at test time with
// the local toolchain, and the output of oracle tools.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vxtest {

class TempDir {
public:
	TempDir();
	~TempDir();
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
	void Write(const std::string &name, const std::string &contents) const;
	void WriteBytes(
	    const std::string &name, const std::vector<uint8_t> &bytes) const;

private:
	std::string path_;
};

// Runs a shell command; true when it exits 0. Standard output goes to *out.
bool Run(const std::string &command, std::string *out = nullptr);
bool HaveTool(const char *tool);
std::vector<std::string> Lines(const std::string &text);
std::vector<std::string> Fields(const std::string &line);

// Compiles `source` (C or C++ by the file name) in dir into `output` with
// the flags given; fails the calling test when the compiler does.
std::string Compile(const TempDir &dir, const std::string &name,
    const std::string &source, const std::string &output,
    const std::string &flags);

// A test-name-safe form of a parameter's `what` text.
template <typename Param>
std::string
ParamName(const ::testing::TestParamInfo<Param> &info)
{
	std::string n = info.param.what;
	for (char &ch : n)
		if (!isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return n;
}

// Sets an environment variable for the life of the object, then puts back
// what was there.
class ScopedEnv {
public:
	ScopedEnv(const char *name, const std::string &value);
	~ScopedEnv();

private:
	const char *name_;
	std::string old_;
	bool had_ = false;
};

// Starts the library once per test program with logging limited to errors
// and a fixed seed.
void InitLibrary();

// Collects what the library logs while alive.
class LogCapture {
public:
	LogCapture();
	~LogCapture();
	const std::string &text() const;
	bool
	Contains(const std::string &s) const
	{
		return text().find(s) != std::string::npos;
	}
};

} // namespace vxtest
