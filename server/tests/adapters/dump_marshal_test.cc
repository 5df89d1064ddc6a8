// The renderings the dump adapters answer without the render program: the
// stored payload itself under its raw names, and the names they refuse.

#include <gtest/gtest.h>

#include <string>

#include "native_fixture.h"

using namespace native_test;

namespace {

TEST(DumpMarshal, RawNamesServeThePayloadItself)
{
	const struct {
		rvl_object_format_t format;
		const char *resource, *suffix;
	} cases[] = {
	    {RVL_OBJECT_FORMAT_MINIDUMP, nullptr, "dmp"},
	    {RVL_OBJECT_FORMAT_MINIDUMP, "raw", "dmp"},
	    {RVL_OBJECT_FORMAT_MINIDUMP, "dmp", "dmp"},
	    {RVL_OBJECT_FORMAT_PLCRASHREPORTER, nullptr, "plcrash"},
	    {RVL_OBJECT_FORMAT_PLCRASHREPORTER, "raw", "plcrash"},
	    {RVL_OBJECT_FORMAT_PLCRASHREPORTER, "plcrash", "plcrash"},
	};
	for (const auto &c : cases) {
		const rvl_object_adapter_t *a = adapter_of(c.format);
		ASSERT_NE(a, nullptr);
		ASSERT_NE(a->marshal, nullptr);
		rvl_object_t obj = {};
		rvl_marshal_object_t target = {};
		target.obj = &obj;
		rvl_error_t e = {};
		EXPECT_EQ(
		    a->marshal(&target, c.resource, nullptr, nullptr, 0, &e),
		    &obj)
		    << c.suffix << " "
		    << (c.resource != nullptr ? c.resource : "(none)");
		EXPECT_STREQ(target.suffix, c.suffix);
	}
}

} // namespace
