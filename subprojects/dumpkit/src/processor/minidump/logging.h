// Diagnostic lines of the dump readers, walkers and processor.
//
// A line reads "<seconds>s: <source file>:<line>: <SEVERITY>: <message>".
// INFO lines go to std::clog and ERROR lines to std::cerr; whoever embeds the
// library decides where those streams end up by swapping their buffers.
// BPLOG checks a per-severity switch before it formats anything, because the
// walkers log a line for every stack word outside the modules.
#ifndef DUMPKIT_PROCESSOR_LOGGING_H_
#define DUMPKIT_PROCESSOR_LOGGING_H_

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace dumpkit {

class LogStream {
 public:
  enum Severity { SEVERITY_INFO = 0, SEVERITY_ERROR = 1, SEVERITY_CRITICAL = 2 };

  // Writes the line header; the message is streamed in afterwards.
  LogStream(std::ostream &stream, Severity severity, const char *file, int line);
  // Ends the line and hands it to the stream in one write.
  ~LogStream();
  LogStream(const LogStream &) = delete;
  LogStream &operator=(const LogStream &) = delete;

  template <typename T>
  LogStream &operator<<(const T &value) {
    line_ << value;
    return *this;
  }

 private:
  std::ostream &stream_;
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

// std::clog and std::cerr, without pulling <iostream> into every reader.
std::ostream &LogInfoStream();
std::ostream &LogErrorStream();

}  // namespace dumpkit

#define BPLOG_STREAM_INFO ::dumpkit::LogInfoStream()
#define BPLOG_STREAM_ERROR ::dumpkit::LogErrorStream()
#define BPLOG_STREAM_CRITICAL ::dumpkit::LogErrorStream()

namespace dumpkit {
// Turns the streamed LogStream into void so that BPLOG is one expression,
// safe inside an unbraced if/else.
struct LogMessageVoidify {
  void operator&(const LogStream &) {}
};
}  // namespace dumpkit

#define BPLOG(severity)                                                                    \
  !::dumpkit::LogSeverityEnabled(::dumpkit::LogStream::SEVERITY_##severity)                \
      ? (void)0                                                                            \
      : ::dumpkit::LogMessageVoidify() & ::dumpkit::LogStream(BPLOG_STREAM_##severity,     \
                                                              ::dumpkit::LogStream::SEVERITY_##severity, \
                                                              __FILE__, __LINE__)

#endif  // DUMPKIT_PROCESSOR_LOGGING_H_
