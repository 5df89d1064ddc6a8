// The token cache: capability lists, lookups by text and mask, pausing.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tenancy/token.h"

namespace {

// Pairs a cached token with its text form, which stays usable for lookups after the token itself
// has been freed.
struct cached {
	rvl_token_t *t;
	std::string text;
};

// The cache keeps the pointer it is given: lookups return this same address, and a later change to
// paused takes effect at once. The token must therefore stay allocated until uncache removes it.
// calloc leaves the fields not set here at zero.
cached
cache(uint32_t capabilities, bool paused = false)
{
	auto *t = static_cast<rvl_token_t *>(calloc(1, sizeof(rvl_token_t)));
	EXPECT_TRUE(rvl_sha256_gen(&t->key));
	t->capabilities = capabilities;
	t->paused = paused;
	EXPECT_TRUE(rvl_token_cache_insert(t));
	rvl_sha256_string_t text;
	rvl_sha256_to_string(text, &t->key);
	return {t, text};
}

void
uncache(cached &c)
{
	// Removal comes before the free, or the cache would be left pointing at released memory.
	EXPECT_TRUE(rvl_token_cache_remove(c.t));
	free(c.t);
}

TEST(Tokens, CapabilityLists)
{
	// Bits add up across the words: 0x01 + 0x06 + 0x60 = 0x67 for the full list. One trailing
	// space is accepted, but a leading or doubled space is refused.
	struct {
		const char *text;
		uint32_t bits;
		const char *message;
	} cases[] = {
	    {"error:post", 0x01, nullptr},
	    {"symbol:post query:post", 0x06, nullptr},
	    {"object:get sync:post ", 0x60, nullptr},
	    {"error:post symbol:post query:post object:get sync:post", 0x67,
	        nullptr},
	    {"symbol:post  query:post", 0, "no capabilities set"},
	    {" error:post", 0, "no capabilities set"},
	    {"", 0, "no capabilities set"},
	    {"error:posts", 0, "unknown capability"},
	    {"Error:post", 0, "unknown capability"},
	};
	for (const auto &c : cases) {
		uint32_t bits = 0;
		const char *message = nullptr;
		// The message is looked at only on failure, and the bits only on success.
		bool ok = rvl_token_capabilities_parse(c.text, &bits, &message);
		EXPECT_EQ(ok, c.message == nullptr) << c.text;
		if (ok)
			EXPECT_EQ(bits, c.bits) << c.text;
		else
			EXPECT_STREQ(message, c.message) << c.text;
	}
}

TEST(Tokens, LookupsByTextAndMask)
{
	rvl_token_subsystem_init(nullptr);
	cached submit = cache(RVL_TOKEN_C_ERROR_POST);
	cached api = cache(RVL_TOKEN_C_SYMBOL_POST | RVL_TOKEN_C_QUERY_POST);
	// One shared bit is enough for a match: 0x01 against 0x0f finds the submit token, while 0x06
	// against 0x18 shares nothing. The malformed texts have 63 or 65 characters, or 64 with one
	// that is no hex digit; 64 zeros are well formed but name no cached key.
	struct {
		std::string text;
		unsigned long mask;
		const rvl_token_t *found;
	} cases[] = {
	    {submit.text, 0x01, submit.t},
	    {submit.text, 0x0f, submit.t},
	    {submit.text, 0x06, nullptr},
	    {api.text, 0x02, api.t},
	    {api.text, 0x04, api.t},
	    {api.text, 0x06, api.t},
	    {api.text, 0x01, nullptr},
	    {api.text, 0x08, nullptr}, // sessions only: never a token
	    {api.text, 0x18, nullptr},
	    {submit.text.substr(1), 0x01, nullptr},
	    {submit.text + "0", 0x01, nullptr},
	    {" " + submit.text.substr(1), 0x01, nullptr},
	    {"g" + submit.text.substr(1), 0x01, nullptr},
	    {std::string(64, '0'), 0x01, nullptr},
	};
	for (const auto &c : cases)
		EXPECT_EQ(
		    rvl_token_get_by_string(c.text.c_str(), c.mask), c.found)
		    << c.text << " mask " << c.mask;
	// Upper-case hex names the same key.
	std::string upper = submit.text;
	for (char &ch : upper)
		ch = (char)toupper((unsigned char)ch);
	EXPECT_EQ(rvl_token_get_by_string(upper.c_str(), 0x01), submit.t);
	// A paused token stays cached but is never returned.
	submit.t->paused = true;
	EXPECT_EQ(rvl_token_get_by_string(submit.text.c_str(), 0x01), nullptr);
	EXPECT_FALSE(rvl_token_cache_insert(submit.t)); // still there
	uncache(submit);
	uncache(api);
	// Only the token was freed, so api.text can still be used to show that the key is gone.
	EXPECT_EQ(rvl_token_get_by_string(api.text.c_str(), 0x02), nullptr);
}

} // namespace
