// Captures the diagnostic lines written to std::clog and std::cerr while it
// lives, so that tests can check what a reader reported.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace dumpkit_test {

class LogCapture {
public:
	LogCapture()
	    : old_info_(std::clog.rdbuf(info_.rdbuf())),
	      old_error_(std::cerr.rdbuf(error_.rdbuf()))
	{}
	~LogCapture()
	{
		std::clog.rdbuf(old_info_);
		std::cerr.rdbuf(old_error_);
	}
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::string
	info() const
	{
		return info_.str();
	}
	std::string
	error() const
	{
		return error_.str();
	}
	bool
	InfoHas(const std::string &text) const
	{
		return info().find(text) != std::string::npos;
	}
	bool
	ErrorHas(const std::string &text) const
	{
		return error().find(text) != std::string::npos;
	}
	void
	Reset()
	{
		info_.str("");
		error_.str("");
	}

private:
	std::ostringstream info_;
	std::ostringstream error_;
	std::streambuf *old_info_;
	std::streambuf *old_error_;
};

} // namespace dumpkit_test
