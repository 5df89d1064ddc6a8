/*
 * Sends text to a replaceable sink, by default the standard error streams. Formatted warnings and
 * the failed-check report build their text first and then pass it to LogText, which reads the sink
 * and its context from two process-wide atomics. A failed check logs and then aborts, so it does
 * not return to its caller.
 */
#include "dumpkit/log.h"
#include "dumpkit/check.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace dumpkit {
namespace {

void
DefaultSink(void *, LogLevel level, std::string_view text)
{
	switch (level) {
	case LogLevel::kInfo:
		std::clog.write(
		    text.data(), static_cast<std::streamsize>(text.size()));
		std::clog.flush();
		return;
	case LogLevel::kError:
		std::cerr.write(
		    text.data(), static_cast<std::streamsize>(text.size()));
		std::cerr.flush();
		return;
	case LogLevel::kWarning:
		fwrite(text.data(), 1, text.size(), stderr);
		return;
	}
}

std::atomic<LogSink> g_sink{DefaultSink};
std::atomic<void *> g_context{nullptr};

} // namespace

void
SetLogSink(LogSink sink, void *context)
{
	// Stored before the release store of the sink, so a LogText whose acquire load sees the new
	// sink also sees this context or a later one.
	g_context.store(context, std::memory_order_relaxed);
	g_sink.store(
	    sink != nullptr ? sink : DefaultSink, std::memory_order_release);
}

void
LogText(LogLevel level, std::string_view text)
{
	LogSink sink = g_sink.load(std::memory_order_acquire);
	sink(g_context.load(std::memory_order_relaxed), level, text);
}

void
LogWarningV(const char *format, va_list args)
{
	char small[512];
	va_list again;
	// The first vsnprintf consumes args, so formatting again needs this copy.
	va_copy(again, args);
	int n = vsnprintf(small, sizeof small, format, args);
	if (n < 0) {
		va_end(again);
		return;
	}
	if (static_cast<size_t>(n) < sizeof small) {
		va_end(again);
		LogText(LogLevel::kWarning,
		    std::string_view(small, static_cast<size_t>(n)));
		return;
	}
	std::string text(static_cast<size_t>(n), '\0');
	// The bound counts the NUL, which lands on the string's own terminator: n = 600 gives 600
	// characters and a bound of 601.
	vsnprintf(text.data(), text.size() + 1, format, again);
	va_end(again);
	LogText(LogLevel::kWarning, text);
}

void
LogWarning(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	LogWarningV(format, args);
	va_end(args);
}

void
CheckFailed(
    const char *expression, const char *reason, const char *file, int line)
{
	const char *base = file;
	for (const char *p = file; *p != '\0'; p++) {
		if (*p == '/')
			base = p + 1;
	}
	std::string text = std::string(base) + ":" + std::to_string(line) +
	    ": check failed: " + expression + ": " + reason + "\n";
	LogText(LogLevel::kError, text);
	abort();
}

} // namespace dumpkit
