/*
 * Checks how qf_buf grows, appends, formats and terminates its text, and that qf_error_str covers
 * its codes. The tests go on with the pointer each append returns, not the one passed in.
 */
#include <gtest/gtest.h>

#include <string>

#include "qf/buf.h"
#include "qf/error.h"

TEST(QfBuf, GrowsByHalfWithAMinimumOfSixteen)
{
	qf_buf *b = qf_buf_create();
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->capacity, 16u);
	std::string seventeen(17, 'x');
	b = qf_buf_append_mem(b, seventeen.data(), seventeen.size());
	ASSERT_NE(b, nullptr);
	// Half of 16 is only 8, so the minimum step of 16 applies and gives 32.
	EXPECT_EQ(b->capacity, 32u);
	EXPECT_EQ(b->payload[17], '\0');
	qf_buf_destroy(b);

	b = qf_buf_create();
	std::string hundred(100, 'y');
	b = qf_buf_append_mem(b, hundred.data(), hundred.size());
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->capacity, 108u); // 16, 32, 48, 72, 108
	EXPECT_EQ(std::string(b->payload, b->size), hundred);
	qf_buf_destroy(b);
}

TEST(QfBuf, AppendfFormatsInPlaceAndTerminates)
{
	qf_buf *b = qf_buf_create();
	b = qf_buf_appendf(b, "%s=%d;", "alpha", 42);
	b = qf_buf_appendf(b, "%s", "a text longer than sixteen bytes");
	ASSERT_NE(b, nullptr);
	EXPECT_STREQ(b->payload, "alpha=42;a text longer than sixteen bytes");
	EXPECT_EQ(b->size, strlen(b->payload));
	qf_buf_destroy(b);
}

TEST(QfError, TextsAndOutOfRangeAborts)
{
	EXPECT_STREQ(qf_error_str(QF_ERR_NONE), "no error");
	EXPECT_STREQ(qf_error_str(QF_ERR_INVALID_ENCODING), "invalid encoding");
	EXPECT_STREQ(qf_error_str(QF_ERR_INVALID_STATE), "invalid state");
	// The call runs in a child process, which must die with "failed" on standard error.
	EXPECT_DEATH(qf_error_str(static_cast<qf_error>(16)), "failed");
}
