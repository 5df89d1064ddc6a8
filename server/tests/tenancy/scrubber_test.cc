// Scrubbers mask secrets in place, and a project walks its list over the
// printable runs of submitted data.
#include <gtest/gtest.h>

#include <string>

#include "tenancy/scrubber.h"
#include "tenancy_env.h"

namespace {

rvl_scrubber_t *
make(const char *builtin, const char *regexp = nullptr,
    const char *format = "all", int64_t id = 1, int64_t project = 1)
{
	rvl_scrubber_spec_t spec = {
	    id, "s", project, regexp, nullptr, builtin, format, nullptr, true};
	rvl_error_t e;
	rvl_scrubber_t *s = rvl_scrubber_create(&spec, &e);
	EXPECT_NE(s, nullptr) << rvl_error_message(&e);
	return s;
}

std::string
scrub(rvl_scrubber_t *s, std::string text, size_t *count = nullptr)
{
	size_t n = rvl_scrub_data(
	    s, RVL_SCRUB_FORMAT_MINIDUMP, text.data(), text.size());
	if (count != nullptr)
		*count = n;
	return text;
}

TEST(Scrubber, DetectorsAndExpressionsMask)
{
	struct {
		const char *builtin, *regexp;
		std::string in, out;
		size_t count;
	} cases[] = {
	    {"ssn", nullptr, "id 123-45-6789 ok", "id ----------- ok", 1},
	    {"SSN", nullptr, "123 45 6789", "-----------", 1},
	    {"ssn", nullptr, "12-345-6789x", "12-345-6789x", 0},
	    {"ccn", nullptr, "card 4111 1111 1111 1111.",
	        "card " + std::string(19, '-') + ".", 1},
	    {"ccn", nullptr, "4111111111111", std::string(13, '-'), 1},
	    {"ccn", nullptr, "411111111111", "411111111111", 0}, // 12 bytes
	    // An OpenSSH blob's prefix and the rest of the text after it,
	    // over lines, whatever follows the base64 run.
	    {"key", nullptr, "k=AAAAB3NzaC1yc2EAAAADAQAB end",
	        "k=" + std::string(28, '-'), 1},
	    {"key", nullptr,
	        "ssh-rsa AAAAB3NzaC1kc3MAAACBAP8= user@host\nnext line",
	        "ssh-rsa " + std::string(44, '-'), 1},
	    {"key", nullptr, "AAAAB3NzaC", "AAAAB3NzaC", 0}, // prefix cut short
	    // A PEM block, first begin marker to last end marker.
	    {"key", nullptr,
	        "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA "
	        "PRIVATE KEY-----\nb",
	        "a\n" + std::string(66, '-') + "\nb", 1},
	    {"key", nullptr,
	        "-----BEGIN PUBLIC KEY-----\nMF\n-----END PUBLIC KEY-----\n"
	        "x\n-----BEGIN EC PRIVATE KEY-----\nMH\n-----END EC PRIVATE "
	        "KEY-----\ntail",
	        std::string(119, '-') + "\ntail", 1},
	    {"env", nullptr, "PATH=/bin secret=1", "PATH=/bin secret=1", 0},
	    {nullptr, "secret=[0-9]+", "a secret=12 b secret=3",
	        "a --------- b --------", 2},
	    // An expression matching the empty string still terminates.
	    {nullptr, "x*", "abxxc", "ab--c", 1},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.in.c_str());
		rvl_scrubber_t *s = make(c.builtin, c.regexp);
		ASSERT_NE(s, nullptr);
		size_t n;
		EXPECT_EQ(scrub(s, c.in, &n), c.out);
		if (c.regexp == nullptr || strcmp(c.regexp, "x*") != 0)
			EXPECT_EQ(n, c.count);
		rvl_scrubber_destroy(s);
	}
}

TEST(Scrubber, BuildingRefusals)
{
	struct {
		const char *builtin, *regexp, *format, *message;
	} cases[] = {
	    {"ssn", "x", nullptr, "both regexp and builtin are set"},
	    {nullptr, nullptr, nullptr, "either regexp or builtin must be set"},
	    {"passport", nullptr, nullptr, "invalid regexp or builtin set"},
	    {"ssn", nullptr, "pdf docx", "unknown format"},
	    {nullptr, "(", nullptr, "regexp compilation failure: missing ( or ): ("},
	    {nullptr, "a{1000}{1000}", nullptr,
	        "regexp compilation failure: repetition count too large (at "
	        "most 1000): {1000}"},
	};
	for (auto &c : cases) {
		rvl_scrubber_spec_t spec = {1, "s", 1, c.regexp, nullptr,
		    c.builtin, c.format, nullptr, true};
		rvl_error_t e;
		EXPECT_EQ(rvl_scrubber_create(&spec, &e), nullptr);
		EXPECT_STREQ(rvl_error_message(&e), c.message);
	}
	// A word that begins a keyword selects it.
	rvl_scrubber_t *s = make("ssn", nullptr, "mini");
	EXPECT_TRUE(rvl_scrub_active(s, RVL_SCRUB_FORMAT_MINIDUMP));
	EXPECT_FALSE(rvl_scrub_active(s, RVL_SCRUB_FORMAT_JSON));
	rvl_scrub_enable_set(false);
	EXPECT_FALSE(rvl_scrub_active(s, RVL_SCRUB_FORMAT_MINIDUMP));
	EXPECT_EQ(scrub(s, "123-45-6789"), "123-45-6789");
	rvl_scrub_enable_set(true);
	rvl_scrubber_destroy(s);
}

TEST(Scrubber, ProjectScrubsPrintableRuns)
{
	rvl_project_t *p = rvl_test::make_project(60, "scrubbed");
	ASSERT_NE(p, nullptr);
	rvl_scrubber_t *all = make(nullptr, "[a-z]+", "all", 7, 60);
	rvl_project_scrubber_insert(p, all);
	EXPECT_FALSE(rvl_project_scrubber_empty(p, RVL_SCRUB_FORMAT_JSON));
	EXPECT_FALSE(rvl_project_scrubber_environ(p, RVL_SCRUB_FORMAT_JSON));

	// Runs shorter than four characters are left alone.
	std::string data = std::string("abc\x01"
	                               "defg",
	    8);
	size_t n = rvl_project_scrub_data(p, RVL_SCRUB_FORMAT_JSON, data.data(),
	    data.data() + data.size(), false);
	EXPECT_EQ(n, 1u);
	EXPECT_EQ(data, std::string("abc\x01----", 8));

	// A line with its CR LF and the next line are one run.
	data = "key\r\nword";
	EXPECT_EQ(rvl_project_scrub_data(p, RVL_SCRUB_FORMAT_JSON, data.data(),
	              data.data() + data.size(), false),
	    2u);
	EXPECT_EQ(data, "---\r\n----");

	// URL-encoded data keeps its length: shorter re-encoded text is
	// padded with '-'.
	data = "%41%42secret";
	EXPECT_EQ(rvl_project_scrub_data(p, RVL_SCRUB_FORMAT_JSON, data.data(),
	              data.data() + data.size(), true),
	    1u);
	EXPECT_EQ(data.size(), 12u);
	EXPECT_EQ(data, "AB----------");

	// The same configuration object replaces its entry.
	rvl_scrubber_t *again = make("env", nullptr, "all", 7, 60);
	rvl_project_scrubber_insert(p, again);
	EXPECT_TRUE(rvl_project_scrubber_environ(p, RVL_SCRUB_FORMAT_JSON));
	data = "plain words";
	EXPECT_EQ(rvl_project_scrub_data(p, RVL_SCRUB_FORMAT_JSON, data.data(),
	              data.data() + data.size(), false),
	    0u);
	rvl_project_scrubber_remove(p, again);
	EXPECT_TRUE(rvl_project_scrubber_empty(p, RVL_SCRUB_FORMAT_JSON));
	ASSERT_TRUE(rvl_test::GracePeriod());
	rvl_scrubber_destroy(all);
	rvl_scrubber_destroy(again);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

} // namespace
