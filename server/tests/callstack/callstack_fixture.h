#pragma once
// Builders for call-stack tests: stacks from frame tables, rulesets from
// JSON text, and the expected signature of a list of signature frames
// computed from the digest's definition.

#include <gtest/gtest.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "callstack/callstack.h"
#include "base/digest.h"

namespace rvl_test {

struct Frame {
	const char *function;
	const char *object = nullptr;
	const char *source = nullptr;
	int32_t state = 0;
};

// A call stack of the frames, innermost first.
inline rvl_callstack_t *
make_stack(const std::vector<Frame> &frames,
    rvl_callstack_rules_t *rules = nullptr, const char *platform = nullptr,
    const char *language = nullptr, const char *name = nullptr)
{
	rvl_error_t e = {};
	rvl_callstack_t *cs =
	    rvl_callstack_create(rules, name, language, platform, &e);
	EXPECT_NE(cs, nullptr);
	for (const Frame &f : frames) {
		rvl_callstack_frame_t *fr = rvl_callstack_frame_create(
		    f.source, f.object, f.function, 0, 0, f.state);
		EXPECT_TRUE(rvl_callstack_set_frame(cs, fr, cs->input.length));
	}
	return cs;
}

inline std::string
signature(rvl_callstack_t *cs)
{
	char sig[65];
	rvl_callstack_signature_string(sig, cs);
	return sig;
}

inline std::string
plain_json(rvl_callstack_t *cs)
{
	const char *j =
	    rvl_callstack_json(cs, RVL_CALLSTACK_R_CALLSTACK, nullptr);
	return j != nullptr ? j : "<none>";
}

// Evaluates and returns the plain JSON; fails the test on error.
inline std::string
evaluate(rvl_callstack_t *cs)
{
	rvl_error_t e = {};
	EXPECT_TRUE(rvl_callstack_evaluate(cs, 0, &e)) << rvl_error_message(&e);
	return plain_json(cs);
}

// SHA-256 over, per frame, 16 bytes (line 0, declaration 0, state, zero)
// and the source, object and function texts; then the folded values.
inline std::string
expected_signature(
    const std::vector<Frame> &frames, const std::string &folded = "")
{
	std::string input;
	for (const Frame &f : frames) {
		char block[16] = {};
		for (int b = 0; b < 4; b++)
			block[8 + b] = (char)((uint32_t)f.state >> (8 * b));
		input.append(block, sizeof block);
		for (const char *s : {f.source, f.object, f.function})
			if (s != nullptr)
				input += s;
	}
	input += folded;
	rvl_sha256_t digest;
	EXPECT_TRUE(rvl_sha256_create(&digest, input.data(), input.size()));
	char text[65];
	rvl_sha256_to_string(text, &digest);
	return text;
}

struct JsonDoc {
	json_object *doc;
	explicit JsonDoc(const char *text) : doc(json_tokener_parse(text))
	{
		EXPECT_NE(doc, nullptr) << text;
	}
	~JsonDoc() { json_object_put(doc); }
};

inline rvl_callstack_ruleset_t *
make_ruleset(const char *name, const char *rules_json, int32_t priority = 0,
    bool enabled = true, const char *languages = nullptr,
    const char *platforms = nullptr, rvl_error_t *error = nullptr)
{
	JsonDoc d(rules_json);
	rvl_error_t e = {};
	rvl_callstack_ruleset_t *rs =
	    rvl_callstack_ruleset_from_json(name, languages, platforms, d.doc,
	        priority, enabled, error != nullptr ? error : &e);
	return rs;
}

// A project list that empties itself.
struct Rules {
	rvl_callstack_rules_t *list = rvl_callstack_rules_create();
	~Rules()
	{
		rvl_callstack_rules_destroy(list);
		delete list;
	}
	void
	put(const char *name, const char *json, int32_t priority = 0)
	{
		rvl_callstack_ruleset_t *rs =
		    make_ruleset(name, json, priority);
		ASSERT_NE(rs, nullptr) << json;
		rvl_error_t e = {};
		ASSERT_TRUE(rvl_callstack_rules_put(list, rs, &e));
	}
};

} // namespace rvl_test
