// Saved-query texts come from users: compile and evaluate whatever arrives.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "services/template.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The copy adds the terminating null that the raw input lacks. An input with a null byte
	// inside is compiled only up to that byte.
	std::string query(reinterpret_cast<const char *>(data), size);
	struct mox_error me = {};
	rvl_template_t *t =
	    rvl_template_create("fuzz", query.c_str(), nullptr, &me);
	if (t == nullptr)
		return 0;

	rvl_template_eval_ctx_t ctx;
	// A fixed time makes an input give the same result on every run.
	rvl_template_eval_ctx_init_at(&ctx, 1700000000);
	rvl_error_t e;
	char *text = rvl_template_eval(t, &ctx, &e);
	// Null text is an accepted outcome, since an expression may compile and still fail to expand.
	if (text != nullptr && t->n_variables == 0 &&
	    strcmp(text, t->query) != 0)
		abort(); // a query without expressions comes back unchanged
	free(text);
	rvl_template_eval_ctx_deinit(&ctx);
	rvl_template_destroy(t);
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// Starting inputs cover upper case, an oversized number, adjacent expressions and plain text.
	const char *seeds[] = {
	    "timestamp > $now.minus(3600)",
	    "$now $NOW $now.plus(5) $now.minus(99999999999999999999)",
	    "a=$now.minus(1)&b=$now.minus(2)&c=$now",
	    "no expressions",
	    "$now$now$now.minus(0)$now.MINUS(3)",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}
