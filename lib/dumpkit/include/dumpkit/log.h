#pragma once
// dumpkit's one log path. The readers' warnings and the processor's
// diagnostic lines all reach one sink, which an embedder may replace (the
// server sends them to its own log). Text arrives as written: a diagnostic
// line whole, a reader's warning sometimes in several pieces of which the
// last ends the line.
//
// Without a sink of the embedder's, INFO lines go to std::clog, ERROR lines
// to std::cerr and the readers' warnings to the C stderr stream.

#include <cstdarg>
#include <string_view>

namespace dumpkit {

enum class LogLevel { kInfo, kWarning, kError };

using LogSink = void (*)(void *context, LogLevel level, std::string_view text);

// Installs the process's sink; nullptr restores the default one. Meant for
// start-up, before other threads log.
void SetLogSink(LogSink sink, void *context);

// Hands text to the sink.
void LogText(LogLevel level, std::string_view text);

// A reader's warning, formatted like printf.
void LogWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void LogWarningV(const char *format, va_list args)
    __attribute__((format(printf, 1, 0)));

} // namespace dumpkit
