/*
 * Finds the time expressions of a query once, at creation, and replaces them at each evaluation.
 * Creation copies the texts and records the offset and length of each match; evaluation walks
 * these in order, copying the text between them and writing the context's time in decimal, less N
 * seconds for minus. One compiled pattern, built on first use, serves both steps, and expansion
 * matches each piece again to read its operator and digits.
 */
#include "services/template.h"

#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "base/cbuf.h"
#include "base/log.h"
#include "qf/regex.h"

namespace {

enum now_operator { NOW_MINUS = 0, NOW_COUNT = 1 };
const char *const now_operator_text[NOW_COUNT] = {"minus"};

/* Sub-expressions: 0 whole, 1 optional suffix, 2 operator, 3 digits. */
constexpr size_t now_regex_groups = 4;
// Sizes the output buffer at evaluation: "t > $now" is 8 bytes with one variable, so 8 + 12 + 1 =
// 21 are asked for.
constexpr size_t bytes_per_expansion = 12;

qf_regex *now_regex;
pthread_once_t now_regex_once = PTHREAD_ONCE_INIT;

void
now_regex_compile(void)
{
	now_regex = qf_regex_compile("\\$now(\\.(minus)\\(([0-9]+)\\))?",
	    QF_REGEX_ICASE, nullptr, 0);
}

/* Templates may be compiled before start-up has run (tests, tools). */
const qf_regex *
now_regex_get(void)
{
	// The pattern is compiled once even when threads race here; a failure is remembered, so later
	// calls get null too.
	pthread_once(&now_regex_once, now_regex_compile);
	return now_regex;
}

// The host's refusal (memory, the expression of the program's own).
bool
mox_fail(struct mox_error *error, const char *message, int32_t number = 0)
{
	if (error != nullptr)
		mox_refuse(error, message, number);
	return false;
}

// The template's own refusal: its text.
bool
mox_fail_object(struct mox_error *error, const char *message)
{
	if (error != nullptr)
		mox_refuse_object(error, message);
	return false;
}

// Each search starts where the last match ended, so the variables come out in ascending order
// without overlap, as evaluation needs. In "$nowhere" the match is "$now", and "here" stays plain
// text.
bool
template_parse(rvl_template_t *t, const qf_regex *re, struct mox_error *error)
{
	rvl_template_var_t found[RVL_TEMPLATE_MAX_VAR];
	uint32_t n = 0;
	size_t pos = 0, len = strlen(t->query);
	qf_regex_span m;

	while (qf_regex_search(re, t->query, len, pos, &m, 1)) {
		// Reached only with a further match in hand: 32 expressions pass, and a 33rd refuses the
		// template.
		if (n == RVL_TEMPLATE_MAX_VAR)
			return mox_fail_object(error,
			    "template supports up to "
			    "RVL_TEMPLATE_MAX_VAR variables");
		found[n].offset = m.begin;
		found[n].len = m.end - m.begin;
		pos = found[n].offset + found[n].len;
		n++;
	}

	if (n == 0)
		return true;
	t->variables =
	    static_cast<rvl_template_var_t *>(malloc(n * sizeof *t->variables));
	if (t->variables == nullptr)
		return mox_fail(
		    error, "template variables allocation failure", ENOMEM);
	memcpy(t->variables, found, n * sizeof *found);
	t->n_variables = n;
	return true;
}

/*
 * Compiling matched without regard to case; expanding insists on the lower
 * case "$now" and the exact operator, so "$NOW" compiles but never expands.
 */
bool
template_expand(rvl_cbuf_t **out, const char *text, size_t len, time_t now)
{
	const qf_regex *re = now_regex_get();
	qf_regex_span m[now_regex_groups];

	if (re == nullptr || len < 4 || strncmp(text, "$now", 4) != 0)
		return false;

	char *copy = strndup(text, len);
	if (copy == nullptr)
		return false;
	bool ok = qf_regex_search(re, copy, len, 0, m, now_regex_groups) &&
	    m[0].begin == 0 && m[0].end == len;

	intmax_t value = now;
	// A group that took no part has SIZE_MAX as its begin, so a plain "$now" skips this. In
	// "$now.minus(300)" the operator spans 5 to 10 and the digits 11 to 14; a time of 1000 gives
	// 700.
	if (ok && m[1].begin != SIZE_MAX) {
		size_t op_len = m[2].end - m[2].begin;
		const char *op = now_operator_text[NOW_MINUS];

		ok = op_len == strlen(op) &&
		    strncmp(copy + m[2].begin, op, op_len) == 0;
		if (ok) {
			char *end;
			errno = 0;
			long long n = strtoll(copy + m[3].begin, &end, 10);
			// Digits too large for long long set ERANGE, and an overflowing subtraction fails as
			// well, so the expansion is refused rather than written with a wrong time.
			ok = errno == 0 && end == copy + m[3].end &&
			    !__builtin_sub_overflow(value, (intmax_t)n, &value);
		}
	}
	free(copy);

	return ok && rvl_cbuf_printf(out, "%jd", value) > 0;
}

} // namespace

void
rvl_template_subsystem_init(struct json_object *)
{
	if (now_regex_get() == nullptr) {
		rvl_log(RVL_LOG_ERROR, "failed compiling now_regex");
		rvl_exit_failure();
	}
}

rvl_template_t *
rvl_template_create(const char *name, const char *query, const char *payload,
    struct mox_error *error)
{
	if (name == nullptr || query == nullptr) {
		mox_fail_object(error, "require name or query");
		return nullptr;
	}

	const qf_regex *re = now_regex_get();
	if (re == nullptr) {
		mox_fail(error, "failed compiling now_regex");
		return nullptr;
	}

	auto *t =
	    static_cast<rvl_template_t *>(calloc(1, sizeof(rvl_template_t)));
	if (t == nullptr) {
		mox_fail(error, "failed allocating template", ENOMEM);
		return nullptr;
	}
	t->name = strdup(name);
	t->query = strdup(query);
	t->payload = payload != nullptr ? strdup(payload) : nullptr;
	if (t->name == nullptr || t->query == nullptr ||
	    (payload != nullptr && t->payload == nullptr)) {
		mox_fail(error, "failed allocating template", ENOMEM);
		// calloc left the unset fields null, so destroy can free a half-filled template.
		rvl_template_destroy(t);
		return nullptr;
	}

	if (!template_parse(t, re, error)) {
		rvl_template_destroy(t);
		return nullptr;
	}
	return t;
}

void
rvl_template_destroy(rvl_template_t *t)
{
	if (t == nullptr)
		return;
	free(t->name);
	free(t->query);
	free(t->payload);
	free(t->variables);
	free(t);
}

void
rvl_template_eval_ctx_init_at(rvl_template_eval_ctx_t *ctx, time_t epoch)
{
	if (ctx == nullptr)
		return;
	// Old variables are overwritten, not freed: a context that holds some must go through deinit
	// first.
	ctx->now = epoch;
	ctx->variables = nullptr;
	ctx->n_variables = 0;
}

void
rvl_template_eval_ctx_deinit(rvl_template_eval_ctx_t *ctx)
{
	if (ctx == nullptr)
		return;
	for (uint32_t i = 0; i < ctx->n_variables; i++)
		free(ctx->variables[i].value);
	free(ctx->variables);
	ctx->variables = nullptr;
	ctx->n_variables = 0;
}

// Returns null with the error set when an expression fails to expand, so a partly filled query
// never gets out. The template is only read and can be evaluated again with another time.
char *
rvl_template_eval(const rvl_template_t *t, const rvl_template_eval_ctx_t *ctx,
    rvl_error_t *error)
{
	if (t == nullptr || ctx == nullptr) {
		rvl_error_set(error, "must provide template and context", 0);
		return nullptr;
	}

	size_t qlen = strlen(t->query);
	rvl_cbuf_t *out =
	    rvl_cbuf_create(qlen + bytes_per_expansion * t->n_variables + 1);
	if (out == nullptr) {
		rvl_error_set(error, "failed allocating cbuf", 0);
		return nullptr;
	}

	size_t pos = 0;
	for (uint32_t i = 0; i < t->n_variables; i++) {
		const rvl_template_var_t *v = &t->variables[i];

		if (v->offset > pos &&
		    !rvl_cbuf_append(&out, t->query + pos, v->offset - pos)) {
			rvl_error_set(error, "failed appending to cbuf", 0);
			rvl_cbuf_destroy(out);
			return nullptr;
		}
		if (!template_expand(
		        &out, t->query + v->offset, v->len, ctx->now)) {
			rvl_error_set(error, "failed expanding variable", 0);
			rvl_cbuf_destroy(out);
			return nullptr;
		}
		pos = v->offset + v->len;
	}
	// The text after the last expression, or the whole query when it has none.
	if (qlen > pos && !rvl_cbuf_append(&out, t->query + pos, qlen - pos)) {
		rvl_error_set(error, "failed appending to cbuf", 0);
		rvl_cbuf_destroy(out);
		return nullptr;
	}

	size_t len;
	const char *text =
	    static_cast<const char *>(rvl_cbuf_memory(out, &len));
	// strndup gives the caller a terminated copy of its own, so the buffer can be destroyed next.
	char *result = strndup(text != nullptr ? text : "", len);
	rvl_cbuf_destroy(out);
	if (result == nullptr)
		rvl_error_set(error, "failed appending to cbuf", 0);
	return result;
}
