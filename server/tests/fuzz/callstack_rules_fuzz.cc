// Rulesets compiled from arbitrary rule JSON and evaluated over arbitrary
// stacks. The input is the rule document, a NUL byte, then the stack (a
// JSON array or report); either part may be anything.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "callstack/callstack.h"
#include "base/cbuf.h"
#include "fuzz_support.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"

namespace {

// Expressions come from project administrators; the fuzzer only needs
// enough text to reach every branch.
constexpr size_t max_input = 4096;

// Takes an explicit length because neither half of the input need be NUL-terminated. Returns null
// when the text is malformed or stops early; a bare top-level number such as 12 also gives null,
// since the tokener waits for more digits. The caller owns the result and must put it.
json_object *
parse(const uint8_t *data, size_t size)
{
	json_tokener *tok = json_tokener_new();
	json_object *doc =
	    json_tokener_parse_ex(tok, (const char *)data, (int)size);
	json_tokener_free(tok);
	return doc;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	if (size > max_input)
		return 0;
	// The first NUL is the divider. For the five bytes {} NUL [] the rules take 2 bytes and the
	// stack 5 - 2 - 1 = 2. Without a NUL everything is rules, and evaluation is skipped.
	const uint8_t *split =
	    static_cast<const uint8_t *>(memchr(data, 0, size));
	size_t rules_len = split != nullptr ? (size_t)(split - data) : size;
	json_object *rules_doc = parse(data, rules_len);
	json_object *stack_doc =
	    split != nullptr ? parse(split + 1, size - rules_len - 1) : nullptr;

	rvl_callstack_rules_t *rules = rvl_callstack_rules_create();
	rvl_error_t e = {};
	// A refused document leaves rs null and the run goes on with no ruleset stored, so the stack
	// code is exercised either way.
	rvl_callstack_ruleset_t *rs = rvl_callstack_ruleset_from_json(
	    "fuzz", "c", nullptr, rules_doc, -1, true, &e);
	if (rs != nullptr) {
		rvl_cbuf_t *out = rvl_cbuf_create(64);
		rvl_callstack_ruleset_to_json(&out, rs, &e);
		rvl_cbuf_destroy(out);
		if (!rvl_callstack_rules_put(rules, rs, &e))
			abort();
	}

	rvl_object_t obj = {};
	obj.loc.format = RVL_OBJECT_FORMAT_BLOB;
	rvl_object_writer_t *w = rvl_object_writer_create(&obj, &e);
	rvl_object_writer_store_str(w, "version", "1.0", 3, &e);
	rvl_callstack_t *cs =
	    rvl_callstack_create(rules, nullptr, "c", "Windows", &e);
	rvl_cbuf_t *log = rvl_cbuf_create(256);
	// Receives the address of the local log pointer, so cs has to be destroyed before log is.
	rvl_callstack_logbuf_set(cs, &log);
	rvl_callstack_set_object_writer(cs, w);
	if (stack_doc != nullptr &&
	    rvl_callstack_set_from_json(cs, stack_doc, nullptr, &e)) {
		// The second round evaluates the same callstack again, on whatever state the first left
		// behind.
		for (int round = 0; round < 2; round++) {
			if (!rvl_callstack_evaluate(cs, 0, &e))
				continue;
			char sig[65];
			rvl_callstack_action_t a =
			    rvl_callstack_signature_string(sig, cs);
			if (a != RVL_CALLSTACK_SIG_VALID &&
			    a != RVL_CALLSTACK_SIG_UNCERTAIN)
				abort();
			const char *json = rvl_callstack_json(
			    cs, RVL_CALLSTACK_R_CALLSTACK, &e);
			json_object *back = json != nullptr
			    ? json_tokener_parse(json)
			    : nullptr;
			// The callstack JSON must parse back. A document that is just null would abort too,
			// because json-c represents it as a null pointer.
			if (back == nullptr)
				abort();
			json_object_put(back);
			rvl_callstack_json(cs, RVL_CALLSTACK_R_MODULES, &e);
			rvl_callstack_json(cs, RVL_CALLSTACK_R_FILES, &e);
		}
	}
	rvl_callstack_destroy(cs);
	rvl_cbuf_destroy(log);
	rvl_object_writer_destroy(w);
	rvl_callstack_rules_destroy(rules);
	delete rules;
	// Either document may be null here, which json_object_put accepts.
	json_object_put(rules_doc);
	json_object_put(stack_doc);
	return 0;
}
