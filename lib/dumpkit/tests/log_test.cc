/*
 * Checks that a sink set through SetLogSink receives each message as one piece with its level, and
 * that setting a null sink sends warnings to stderr again.
 */
#include "dumpkit/log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace dumpkit {
namespace {

struct Collected {
	std::vector<std::pair<LogLevel, std::string>> pieces;
};

void
Collect(void *context, LogLevel level, std::string_view text)
{
	// The text is copied so that it can be checked after the logging call has returned.
	static_cast<Collected *>(context)->pieces.emplace_back(
	    level, std::string(text));
}

TEST(LogSink, EmbedderSinkTakesWarningsWholeAndLong)
{
	Collected got;
	SetLogSink(Collect, &got);
	LogWarning("%s: warning: %d\n", "file.o", 7);
	const std::string long_name(2000, 'x');
	LogWarning("%s", long_name.c_str());
	LogText(LogLevel::kError, "line\n");
	// Done before the first ASSERT, which may return early and leave the sink pointing at the
	// destroyed local got.
	SetLogSink(nullptr, nullptr);

	ASSERT_EQ(got.pieces.size(), 3u);
	EXPECT_EQ(got.pieces[0].first, LogLevel::kWarning);
	EXPECT_EQ(got.pieces[0].second, "file.o: warning: 7\n");
	EXPECT_EQ(got.pieces[1].second, long_name);
	EXPECT_EQ(got.pieces[2].first, LogLevel::kError);
	EXPECT_EQ(got.pieces[2].second, "line\n");

	// The default sink is back: nothing more reaches the collector.
	testing::internal::CaptureStderr();
	LogWarning("after\n");
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
	EXPECT_EQ(got.pieces.size(), 3u);
}

} // namespace
} // namespace dumpkit
