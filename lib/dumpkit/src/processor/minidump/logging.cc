/*
 * Formats one log line at a time and hands it to the program's own logger, and offers helpers that
 * turn numbers and errno into text for such lines. A LogStream gathers its text from construction
 * on and passes it to LogText in one call when destroyed. Two process-wide switches, one for INFO
 * and one shared by the other severities, are read and set by the functions at the end; the
 * destructor does not consult them.
 */
#include "dumpkit/processor/minidump/logging.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dumpkit/log.h"
#include "dumpkit/processor/minidump/pathname_stripper.h"

namespace dumpkit {
namespace {

std::atomic<bool> g_info_enabled{true};
std::atomic<bool> g_error_enabled{true};

const char *
SeverityName(LogStream::Severity severity)
{
	switch (severity) {
	case LogStream::SEVERITY_INFO:
		return "INFO";
	case LogStream::SEVERITY_ERROR:
		return "ERROR";
	case LogStream::SEVERITY_CRITICAL:
		return "CRITICAL";
	}
	return "UNKNOWN_SEVERITY";
}

} // namespace

LogStream::LogStream(Severity severity, const char *file, int line)
    : info_(severity == SEVERITY_INFO)
{
	line_ << static_cast<long long>(time(nullptr))
	      << "s: " << PathnameStripper::File(file) << ":" << line << ": "
	      << SeverityName(severity) << ": ";
}

LogStream::~LogStream()
{
	// ERROR and CRITICAL both go out at the error level; the severity word in the text still tells
	// them apart.
	line_ << '\n';
	const std::string text = line_.str();
	LogText(info_ ? LogLevel::kInfo : LogLevel::kError, text);
}

std::string
HexString(uint32_t number)
{
	// Room for "0x", eight digits and the terminator.
	char buffer[11];
	snprintf(buffer, sizeof buffer, "0x%x", number);
	return buffer;
}

std::string
HexString(uint64_t number)
{
	char buffer[19];
	snprintf(buffer, sizeof buffer, "0x%" PRIx64, number);
	return buffer;
}

std::string
HexString(int number)
{
	// A negative number shows its 32-bit pattern: -1 gives 0xffffffff.
	return HexString(static_cast<uint32_t>(number));
}

int
ErrnoString(std::string *error_string)
{
	// Saved first, since later library calls may change errno.
	const int error = errno;
	char buffer[256];
	// The GNU strerror_r may return a static string instead of filling buffer.
	const char *text = strerror_r(error, buffer, sizeof buffer);
	error_string->assign(text ? text : "");
	return error;
}

bool
LogSeverityEnabled(LogStream::Severity severity)
{
	if (severity == LogStream::SEVERITY_INFO)
		return g_info_enabled.load(std::memory_order_relaxed);
	return g_error_enabled.load(std::memory_order_relaxed);
}

void
SetLogSeverityEnabled(LogStream::Severity severity, bool enabled)
{
	if (severity == LogStream::SEVERITY_INFO)
		g_info_enabled.store(enabled, std::memory_order_relaxed);
	else
		g_error_enabled.store(enabled, std::memory_order_relaxed);
}

} // namespace dumpkit
