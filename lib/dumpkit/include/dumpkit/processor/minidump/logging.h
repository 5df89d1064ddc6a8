// Diagnostic lines of the dump readers, walkers and processor.
//
// A line reads "<seconds>s: <source file>:<line>: <SEVERITY>: <message>".
// Each line goes whole to dumpkit's log sink (dumpkit/log.h): INFO at the
// sink's info level, ERROR and CRITICAL at its error level.
// BPLOG checks a per-severity switch before it formats anything, because the
// walkers log a line for every stack word outside the modules.
#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace dumpkit {

class LogStream {
public:
	enum Severity {
		SEVERITY_INFO = 0,
		SEVERITY_ERROR = 1,
		SEVERITY_CRITICAL = 2
	};

	// Writes the line header; the message is streamed in afterwards.
	LogStream(Severity severity, const char *file, int line);
	// Ends the line and hands it to the log sink in one piece.
	~LogStream();
	LogStream(const LogStream &) = delete;
	LogStream &operator=(const LogStream &) = delete;

	template <typename T>
	LogStream &
	operator<<(const T &value)
	{
		line_ << value;
		return *this;
	}

private:
	bool
	    info_; // INFO goes to the sink's info level, the rest to its error level
	// The line is assembled here so that concurrent writers never split it.
	std::ostringstream line_;
};

std::string HexString(uint32_t number);
std::string HexString(uint64_t number);
std::string HexString(int number);

// Stores the system's text for the current errno and returns errno.
int ErrnoString(std::string *error_string);

// Process-wide switches checked by BPLOG; both on by default.
bool LogSeverityEnabled(LogStream::Severity severity);
void SetLogSeverityEnabled(LogStream::Severity severity, bool enabled);

// Turns the streamed LogStream into void so that BPLOG is one expression,
// safe inside an unbraced if/else.
struct LogMessageVoidify {
	void
	operator&(const LogStream &)
	{}
};
} // namespace dumpkit

#define BPLOG(severity)                                                  \
	!::dumpkit::LogSeverityEnabled(                                  \
	    ::dumpkit::LogStream::SEVERITY_##severity)                   \
	    ? (void)0                                                    \
	    : ::dumpkit::LogMessageVoidify() &                           \
	        ::dumpkit::LogStream(                                    \
	            ::dumpkit::LogStream::SEVERITY_##severity, __FILE__, \
	            __LINE__)
