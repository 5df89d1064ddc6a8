/*
 * Expects rvl_error_set to return false when given a null record.
 */
#include <gtest/gtest.h>

#include "error.h"
#include "log.h"

TEST(ErrorRecord, NullRecordOnlyReturnsFalse)
{
	EXPECT_FALSE(rvl_error_set(nullptr, "x", 1));
}
