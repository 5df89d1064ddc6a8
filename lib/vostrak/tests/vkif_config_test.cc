/*
 * Checks what vkif_init makes of an optional configuration and a hook table, and the small
 * services that rest on the result: the allocation hooks behind vkif_mem, the default log sink,
 * the section names and the progress label. The configuration is shared by the whole process and a
 * later vkif_init replaces it, so a test that depends on particular settings calls vkif_init
 * itself before looking. Log output is judged by capturing stderr around the call.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vostrak/vkif.h"

namespace {

const vkif_malloc_t kHooks = {strdup, malloc, realloc, free};

TEST(VkifInit, WithoutConfigurationTakesTheDefaults)
{
	ASSERT_TRUE(vkif_init(nullptr, &kHooks));
	const vkif_config_t *c = vkif_config_get();
	EXPECT_EQ(c->max_variable_depth, 8u);
	EXPECT_EQ(c->max_string_length, 128u);
	EXPECT_EQ(c->log_level, 3u);
	EXPECT_EQ(c->compression, VKIF_COMPRESSION_BZIP2);
	EXPECT_EQ(c->log, &default_log);
	EXPECT_NE(c->strerror, nullptr);
	EXPECT_EQ(c->max_decompressed, VKIF_DEFAULT_MAX_DECOMPRESSED);
	EXPECT_EQ(c->m.malloc, &malloc);
}

TEST(VkifInit, RefusesAHookTableWithAMissingMember)
{
	// The adjacent literals join into one line with a single newline at its end: 41 + 26 + 9 = 76
	// bytes. The size check below catches a space lost or added where the text is split.
	const std::string line = "error: failed to initialize vkif,missing "
	                         "vkif_malloc or one of its "
	                         "elements\n";
	ASSERT_EQ(line.size(), 76u);
	vkif_malloc_t no_realloc = kHooks;
	no_realloc.realloc = nullptr;
	vkif_malloc_t no_str_dup = kHooks;
	no_str_dup.str_dup = nullptr;
	const vkif_malloc_t *tables[] = {&no_realloc, &no_str_dup, nullptr};
	for (const vkif_malloc_t *m : tables) {
		// Captured anew for each table, so every refusal has to print the line exactly once.
		testing::internal::CaptureStderr();
		EXPECT_FALSE(vkif_init(nullptr, m));
		EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
	}
}

int hook_mallocs;
void *
counting_malloc(size_t n)
{
	hook_mallocs++;
	return malloc(n);
}

TEST(VkifInit, SeparateHooksWinAndAMissingLogFallsBackToTheDefaultSink)
{
	vkif_config_t conf = {};
	conf.log_level = VOSTRAK_WARNING;
	conf.max_variable_depth = 3;
	// The hooks inside the configuration are all null, yet vkif_init succeeds because the table
	// passed beside it is complete.
	conf.m = {nullptr, nullptr, nullptr, nullptr};
	vkif_malloc_t counting = kHooks;
	counting.malloc = counting_malloc;
	ASSERT_TRUE(vkif_init(&conf, &counting));
	EXPECT_EQ(vkif_config_get()->max_variable_depth, 3u);
	EXPECT_EQ(vkif_config_get()->log, &default_log);
	// The library's allocations go to the hooks given (through its own
	// note of those that fail).
	const int before = hook_mallocs;
	void *p = vkif_mem()->malloc(8);
	EXPECT_NE(p, nullptr);
	EXPECT_EQ(hook_mallocs, before + 1);
	vkif_mem()->free(p);
	// Given back as they are handed out, they stay the hooks given.
	ASSERT_TRUE(vkif_init(&conf, vkif_mem()));
	// One allocation has to raise the count by exactly one, from before + 1 to before + 2, even
	// though the table passed in came from the library itself.
	p = vkif_mem()->malloc(8);
	EXPECT_EQ(hook_mallocs, before + 2);
	vkif_mem()->free(p);

	// The message has the same level as conf.log_level, so the threshold lets its own level
	// through.
	testing::internal::CaptureStderr();
	VKIF_LOG(VOSTRAK_WARNING, "skipped %d", 7);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(out.rfind("[", 0), 0u) << out;
	EXPECT_NE(out.find("vkif_config_test.cc:"), std::string::npos) << out;
	EXPECT_NE(out.find(":TestBody] skipped 7\n"), std::string::npos) << out;
}

TEST(VkifDefaultLog, AddsANewlineOnlyWhenTheFormatLacksOneAndDropsLowLevels)
{
	ASSERT_TRUE(vkif_init(nullptr, &kHooks));
	struct Case {
		unsigned level;
		const char *fmt;
		const char *want;
	} cases[] = {
	    {3, "plain", "plain\n"},
	    {3, "ends in newline\n", "ends in newline\n"},
	    {3, "", "\n"},
	    {2, "dropped", ""},
	    {0, "progress", ""},
	};
	for (const Case &c : cases) {
		testing::internal::CaptureStderr();
		default_log(c.level, c.fmt, 0);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want)
		    << c.fmt;
	}
	// The newline rule looks at the format, not at what it printed.
	testing::internal::CaptureStderr();
	// The format "%s" has no newline of its own, so one is added after the newline the argument
	// brought, giving two.
	default_log(3, "%s", "arg ends in newline\n");
	EXPECT_EQ(
	    testing::internal::GetCapturedStderr(), "arg ends in newline\n\n");
}

TEST(VkifSectionName, NamesTheTwelveSectionsAndNothingPastThem)
{
	EXPECT_STREQ(
	    vkif_section_name(VKIF_SECTION_SIGNATURE_JSON), "SIGNATURE_JSON");
	EXPECT_STREQ(vkif_section_name(VKIF_SECTION_METADATA), "METADATA");
	EXPECT_STREQ(
	    vkif_section_name(VKIF_SECTION_ANNOTATIONS), "ANNOTATIONS");
	EXPECT_STREQ(vkif_section_name(VKIF_SECTION_MAX), "UNKNOWN");
	EXPECT_STREQ(vkif_section_name(65535), "UNKNOWN");
}

TEST(VkifState, HoldsTheBorrowedProgressLabel)
{
	EXPECT_EQ(vkif_state_get(), nullptr);
	// The label is kept as a pointer, not copied, so it must outlive its use; a literal does.
	vkif_state_set("Reading headers");
	EXPECT_STREQ(vkif_state_get(), "Reading headers");
	vkif_state_set(nullptr);
	EXPECT_EQ(vkif_state_get(), nullptr);
}

} // namespace
