// Call-stack rulesets: the rule JSON and its compilation, the lists sorted
// by priority that readers walk without locks, which rulesets apply to a
// call stack, their JSON rendering and the global list of the "callstack"
// configuration block.

#include "callstack/callstack_internal.h"
#include "qf/regex.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "qf/json.h"

#include "base/array.h"
#include "base/cbuf.h"
#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/smr.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"

namespace {

// Writers take the mutex around a put into the global list; readers walk the list with acquire
// loads and do not take it. Being static, the list starts out zeroed and so empty, while the mutex
// is usable only once rvl_callstack_subsystem_init has run.
struct {
	pthread_mutex_t mtx;
	rvl_callstack_rules_t rules;
} callstack_global;

// Serves both directions: rule_compile looks up the bit for a letter, render_rule the letter for a
// bit. A letter missing from the table makes a rule unparsable, and a bit missing from it
// disappears from the rendering.
struct action_letter {
	char letter;
	uint16_t bit;
};

// In the order the rendering writes them.
const action_letter action_letters[] = {
    {'p', RVL_CALLSTACK_A_PASS},
    {'l', RVL_CALLSTACK_A_NO_SOURCE},
    {'i', RVL_CALLSTACK_A_IGNORE},
    {'I', RVL_CALLSTACK_A_IGNORE_NF},
    {'o', RVL_CALLSTACK_A_SKIP_OBJECT},
    {'F', RVL_CALLSTACK_A_SKIP_OBJECT_NF},
    {'t', RVL_CALLSTACK_A_TERMINATE},
    {'s', RVL_CALLSTACK_A_RESET},
    {'q', RVL_CALLSTACK_A_COMPLETE},
    {'a', RVL_CALLSTACK_A_ATTRIBUTE},
    {'r', RVL_CALLSTACK_A_REWRITE},
};

// A rule object with a key outside this list is refused, so a new member has to be added here as
// well as to rule_texts.
const char *const rule_members[] = {
    "actions",
    "function",
    "source",
    "object",
    "platform",
    "replacement",
    "attribute",
};

// Rules lie one behind the other in a single allocation, so every record size is rounded to this
// alignment to keep the next record's fields aligned.
constexpr size_t block_align = alignof(max_align_t);

size_t
align_up(size_t n)
{
	// Works because the alignment is a power of two. With an alignment of 16, 20 becomes 20 + 15 =
	// 35 and then 32, while 32 stays 32.
	return (n + block_align - 1) & ~(block_align - 1);
}

// A member's text: the string itself, or the JSON text of another value;
// NULL when absent or JSON null.
const char *
member_text(json_object *rule, const char *name)
{
	json_object *v;
	// json-c represents JSON null as a null pointer, hence the second test: the key can exist and
	// still carry no value.
	if (!json_object_object_get_ex(rule, name, &v) || v == nullptr)
		return nullptr;
	// The text belongs to the JSON value and lasts no longer than it does. A number is accepted as
	// its text, so 5 reads as "5".
	return json_object_get_string(v);
}

// The texts of one rule as read from its JSON object.
struct rule_texts {
	// Borrowed from the JSON object, null where the member is absent. rule_compile copies what the
	// rule has to keep.
	const char *actions, *function, *source, *object, *platform;
	const char *replacement, *attribute;
};

void
rule_texts_read(rule_texts *t, json_object *rule)
{
	t->actions = member_text(rule, "actions");
	t->function = member_text(rule, "function");
	t->source = member_text(rule, "source");
	t->object = member_text(rule, "object");
	t->platform = member_text(rule, "platform");
	t->replacement = member_text(rule, "replacement");
	t->attribute = member_text(rule, "attribute");
}

size_t
text_size(const char *s)
{
	// Counts the terminator, so an empty string takes one byte and an absent one none.
	return s != nullptr ? strlen(s) + 1 : 0;
}

// Record, then the texts (the compiled expressions are owned by the record).
size_t
rule_record_size(const rule_texts *t)
{
	// The replacement is counted twice, once for each half it is split into, which is an upper
	// bound. For "s/ab/c/" that reserves 2 * 8 = 16 bytes, while "ab" and "c" with their
	// terminators use 5.
	size_t n = align_up(sizeof(rvl_callstack_rule_t));
	for (const char *s : {t->function, t->source, t->object, t->attribute,
	         t->replacement, t->replacement})
		n += text_size(s);
	return align_up(n);
}

// Hands out the text area behind a rule record from front to back. It checks no bounds:
// rule_record_size must have counted every text that is copied through it.
struct block_cursor {
	char *at;
	char *
	text_copy(const char *s)
	{
		if (s == nullptr)
			return nullptr;
		size_t n = strlen(s) + 1;
		memcpy(at, s, n);
		char *r = at;
		at += n;
		return r;
	}
};

// Frees the compiled expressions only. The texts lie in the ruleset's rule block and go with it in
// ruleset_free.
void
rule_release(rvl_callstack_rule_t *r)
{
	for (qf_regex *re :
	    {r->function.re, r->source.re, r->object.re, r->replace.re})
		qf_regex_free(re);
}

rvl_callstack_rule_t *
rule_at(const rvl_callstack_ruleset_t *rs, rvl_callstack_rule_t *r)
{
	// Records vary in length with their texts, so the step is the byte offset stored in the
	// record, not the size of the type. After the last rule the result points just past the block
	// and must not be read.
	return reinterpret_cast<rvl_callstack_rule_t *>(
	    reinterpret_cast<char *>(r) + r->next);
}

void
ruleset_free(rvl_callstack_ruleset_t *rs)
{
	// The expressions have to be released before the block is freed, since both their pointers and
	// the offsets that lead from rule to rule are stored in it. A ruleset without rules has a
	// count of zero and skips the loop.
	rvl_callstack_rule_t *r = rs->rules;
	for (uint32_t i = 0; i < rs->n_rule; i++, r = rule_at(rs, r))
		rule_release(r);
	free(rs->rules);
	free(rs->name);
	free(rs->path);
	free(rs->languages);
	free(rs->platforms);
	delete rs;
}

// Gives ruleset_free the untyped signature that the deferred reclamation calls take.
void
ruleset_free_cb(void *p)
{
	ruleset_free(static_cast<rvl_callstack_ruleset_t *>(p));
}

// A rule's own text refused: the request's (or stored row's) fault.
bool
rule_refuse(rvl_error_t *error, const char *message, int errnum)
{
	return rvl_error_client_set(error, message, errnum);
}

// Compiles one expression of a rule into its slot; the ERROR line and the
// error record say which text failed.
bool
compile(qf_regex **slot, const char *text, const char *what,
    rvl_error_t *error)
{
	// Rules come from outside: the engine compiles and matches in
	// linear time, so no rule can hold the unit that applies it.
	char msg[QF_REGEX_REASON_MAX];
	*slot = qf_regex_compile(text, 0, msg, sizeof msg);
	// The slot stays null on failure, so the later release of the half-built rule finds no
	// dangling expression.
	if (*slot == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Unable to implement %s '%s': %s\n",
		    what, text, msg);
		return rvl_error_client_printf(
		    error, EINVAL, "regex compilation failed: %s", msg);
	}
	return true;
}

// Checks the form s<sep>match<sep>subst<sep>; splits it into the block.
bool
replacement_split(const char *r, const char **match, size_t *match_len,
    const char **subst, size_t *subst_len)
{
	size_t len = strlen(r);
	// The shortest valid form has five characters, such as "s/a//": a one-character match and an
	// empty substitution.
	if (len < 5 || r[0] != 's')
		return false;
	// Whatever character follows the "s" is the separator, so "s|a/b|c|" can hold slashes in its
	// match.
	const char sep = r[1];
	if (r[len - 1] != sep)
		return false;
	const char *second = strchr(r + 2, sep);
	// An empty match part is refused here; an empty substitution is allowed and deletes what was
	// matched.
	if (second == nullptr || second == r + 2)
		return false;
	const char *third = strchr(second + 1, sep);
	// The next separator after the second must be the very last character. This refuses
	// "s/a/b/c/", where a separator occurs inside a part, and "s/abc/", where the third one is
	// missing. There is no escape for the separator.
	if (third != r + len - 1)
		return false;
	*match = r + 2;
	*match_len = (size_t)(second - (r + 2));
	*subst = second + 1;
	*subst_len = (size_t)(third - (second + 1));
	return true;
}

// Fills one record in place inside the block. Everything that needs no allocation is checked
// first, then the texts are copied, and the expressions are compiled last from those copies. On
// failure the caller still counts the record and releases it with the rest.
bool
rule_compile(rvl_callstack_rule_t *r, uint32_t index, const rule_texts *t,
    rvl_error_t *error)
{
	// The block comes uninitialised from aligned_alloc. Clearing the record before the first
	// possible refusal leaves null in the expression slots that are never reached, which the
	// release of a failed rule depends on.
	memset(r, 0, sizeof *r);
	r->index = index;
	// Must be set before any return, because freeing the ruleset steps over a failed rule too. It
	// equals the size the caller added up for this rule, as both come from rule_record_size on the
	// same texts.
	r->next = (uint32_t)rule_record_size(t);
	// The unknown platform doubles as "any platform": rule_matches compares platforms only when
	// the rule names one. A platform name that resolves to this value is therefore refused below,
	// or the rule would silently apply everywhere.
	r->platform = RVL_CALLSTACK_PLATFORM_UNKNOWN;
	block_cursor c{reinterpret_cast<char *>(r) + align_up(sizeof *r)};

	if (t->actions == nullptr)
		return rule_refuse(error, "invalid actions specified", 0);
	// Order and repetition of the letters do not matter, as they only set bits. An empty string
	// passes and gives a rule without actions, whereas a missing member was refused above.
	for (const char *a = t->actions; *a != '\0'; a++) {
		uint16_t bit = 0;
		for (const action_letter &l : action_letters)
			if (l.letter == *a)
				bit = l.bit;
		if (bit == 0)
			return rule_refuse(
			    error, "invalid actions specified", 0);
		r->actions |= bit;
	}
	if (t->platform != nullptr) {
		r->platform = rvl_callstack_platform_find(t->platform);
		if (r->platform == RVL_CALLSTACK_PLATFORM_UNKNOWN)
			return rule_refuse(
			    error, "unknown rule platform", EINVAL);
	}
	const bool rewrite = (r->actions & RVL_CALLSTACK_A_REWRITE) != 0;
	// Both or neither. apply_rules calls rewrite on the action bit alone, and rewrite searches
	// with the compiled expression without testing that there is one.
	if (rewrite != (t->replacement != nullptr)) {
		rvl_log(RVL_LOG_DEBUG, "action=%u replace=%s\n", r->actions,
		    t->replacement != nullptr ? t->replacement : "(null)");
		return rule_refuse(error,
		    "Rewrite action and replacement must be specified together",
		    EINVAL);
	}
	const char *match = nullptr, *subst = nullptr;
	size_t match_len = 0, subst_len = 0;
	if (t->replacement != nullptr &&
	    !replacement_split(
	        t->replacement, &match, &match_len, &subst, &subst_len)) {
		rvl_log(RVL_LOG_DEBUG, "action=%u replace=%s\n", r->actions,
		    t->replacement);
		return rule_refuse(
		    error, "Rewrite replacement regex is incorrect", EINVAL);
	}
	const bool fold = (r->actions & RVL_CALLSTACK_A_ATTRIBUTE) != 0;
	// The same pairing as for the replacement: fold_attribute uses the attribute name without a
	// null test.
	if (fold != (t->attribute != nullptr)) {
		rvl_log(RVL_LOG_DEBUG, "action=%u attribute=%s\n", r->actions,
		    t->attribute != nullptr ? t->attribute : "(null)");
		return rule_refuse(error,
		    "Attribute action and attribute string must be specified "
		    "together",
		    EINVAL);
	}

	// Copied because the caller may release the JSON as soon as the ruleset is built.
	r->function.str = c.text_copy(t->function);
	r->source.str = c.text_copy(t->source);
	r->object.str = c.text_copy(t->object);
	r->attribute.str = c.text_copy(t->attribute);
	// The two parts point into the unsplit text and are not terminated there, so they are copied
	// by length and terminated here. "s/^std::/x/" yields the match "^std::" and the substitution
	// "x" with a length of 1.
	if (match != nullptr) {
		char *m = c.at;
		memcpy(m, match, match_len);
		m[match_len] = '\0';
		c.at += match_len + 1;
		char *s = c.at;
		memcpy(s, subst, subst_len);
		s[subst_len] = '\0';
		c.at += subst_len + 1;
		r->replace.match_str = m;
		r->replace.subst_str = s;
		r->replace.subst_len = subst_len;
		if (!compile(&r->replace.re, m, "replace string", error))
			return false;
	}
	const char *names[3] = {"function", "source", "object"};
	rvl_callstack_rule_match_t *slots[3] = {
	    &r->function, &r->source, &r->object};
	// An absent text keeps a null expression, which expression_matches takes as matching any
	// frame, even one that lacks the field. An expression that is present does not match a frame
	// without the field.
	for (int k = 0; k < 3; k++) {
		if (slots[k]->str == nullptr)
			continue;
		rvl_log(RVL_LOG_DEBUG, "rule_write: %s\n", slots[k]->str);
		if (!compile(&slots[k]->re, slots[k]->str, names[k], error))
			return false;
	}
	rvl_log(RVL_LOG_DEBUG,
	    "parsed %p into rule %p: {actions=%u,platform=%u,"
	    "function='%s',source='%s',object='%s',attribute='%s'replace={"
	    "match='%s',"
	    "subst='%s'},next=%u}\n",
	    (void *)t, (void *)r, r->actions, (unsigned)r->platform,
	    r->function.str ? r->function.str : "",
	    r->source.str ? r->source.str : "",
	    r->object.str ? r->object.str : "",
	    r->attribute.str ? r->attribute.str : "",
	    r->replace.match_str ? r->replace.match_str : "",
	    r->replace.subst_str ? r->replace.subst_str : "", r->next);
	return true;
}

bool
ruleset_has_name(const rvl_callstack_rules_t *rules, const char *name)
{
	for (rvl_callstack_ruleset_t *rs = callstack_rules_first(rules);
	     rs != nullptr; rs = callstack_ruleset_next(rs))
		if (strcmp(rs->name, name) == 0)
			return true;
	return false;
}

// Links a complete ruleset at its place by priority: after the last one
// whose priority is lower or equal. Single writer; readers see either the
// old or the new link.
void
ruleset_link(rvl_callstack_rules_t *rules, rvl_callstack_ruleset_t *rs)
{
	rvl_callstack_ruleset_t *prev = nullptr;
	// Equal priorities are passed over, so rulesets of the same priority keep the order in which
	// they were added. With priorities 0, 0, 5 in the list, a new 0 lands third.
	for (rvl_callstack_ruleset_t *at = callstack_rules_first(rules);
	     at != nullptr && at->priority <= rs->priority;
	     at = callstack_ruleset_next(at))
		prev = at;
	rvl_callstack_ruleset_t *succ = prev != nullptr
	    ? callstack_ruleset_next(prev)
	    : callstack_rules_first(rules);
	// Relaxed is enough, because no reader can reach the ruleset yet. The release store into the
	// predecessor or the head below publishes this link along with the rest of the ruleset, so it
	// has to come last.
	rs->linkage.next.store(succ, std::memory_order_relaxed);
	rs->linkage.prev = prev;
	if (succ != nullptr)
		succ->linkage.prev = rs;
	if (prev != nullptr)
		prev->linkage.next.store(rs, std::memory_order_release);
	else
		rules->head.store(rs, std::memory_order_release);
}

// Unlinks without touching the ruleset's own forward link, so that a
// reader standing on it can go on.
void
ruleset_unlink(rvl_callstack_rules_t *rules, rvl_callstack_ruleset_t *rs)
{
	// The predecessor or the head is pointed past the ruleset; a reader already on it still
	// follows its old forward link back into the list. For that reason the memory must outlive
	// such readers, which rvl_callstack_ruleset_destroy sees to.
	rvl_callstack_ruleset_t *succ = callstack_ruleset_next(rs);
	if (rs->linkage.prev != nullptr)
		rs->linkage.prev->linkage.next.store(
		    succ, std::memory_order_release);
	else
		rules->head.store(succ, std::memory_order_release);
	if (succ != nullptr)
		succ->linkage.prev = rs->linkage.prev;
}

bool
render_rule(qf_json_writer *w, const rvl_callstack_rule_t *r)
{
	// One place for each table entry and one for the terminator, so the buffer grows with the
	// table. Letters come out once each in table order: a rule read as "tti" is rendered as "it".
	char letters[sizeof action_letters / sizeof action_letters[0] + 1];
	size_t n = 0;
	for (const action_letter &l : action_letters)
		if (r->actions & l.bit)
			letters[n++] = l.letter;
	letters[n] = '\0';

	qf_json_object_begin(w);
	qf_json_object_field(w, "index", QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, r->index);
	qf_json_object_field(w, "actions", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, letters, n);
	if (r->platform != RVL_CALLSTACK_PLATFORM_UNKNOWN) {
		qf_json_object_field(w, "platform", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, rvl_callstack_platform_string(r->platform),
		    QF_JSON_NUL_TERMINATED);
	}
	const char *names[4] = {"function", "source", "object", "attribute"};
	const char *values[4] = {
	    r->function.str, r->source.str, r->object.str, r->attribute.str};
	for (int k = 0; k < 4; k++) {
		if (values[k] == nullptr)
			continue;
		qf_json_object_field(w, names[k], QF_JSON_NUL_TERMINATED);
		qf_json_string(w, values[k], QF_JSON_NUL_TERMINATED);
	}
	// The replacement is written as its two parts, not in the s/match/subst/ form it was read
	// from. With "replace" and "index" in it, a rendered rule is not valid input for
	// rvl_callstack_ruleset_from_json, which refuses unknown members.
	if (r->replace.match_str != nullptr) {
		qf_json_object_field(w, "replace", QF_JSON_NUL_TERMINATED);
		qf_json_object_begin(w);
		qf_json_object_field(w, "match", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, r->replace.match_str, QF_JSON_NUL_TERMINATED);
		qf_json_object_field(w, "substitution", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, r->replace.subst_str, r->replace.subst_len);
		qf_json_object_end(w);
	}
	qf_json_object_end(w);
	return w->err == 0;
}

rvl_callstack_ruleset_t *
ruleset_new(const char *name, const char *languages, const char *platforms,
    int32_t priority, bool enabled, rvl_error_t *error)
{
	auto *rs = new (std::nothrow) rvl_callstack_ruleset_t();
	if (rs == nullptr) {
		rvl_error_set(error, "container allocation failure", errno);
		return nullptr;
	}
	// From here ruleset_free can take the object at any stage: the count of rules is still zero
	// and strings not yet copied are null.
	rs->priority = priority;
	rs->enabled = enabled;
	if ((rs->name = strdup(name)) == nullptr ||
	    (languages != nullptr &&
	        (rs->languages = strdup(languages)) == nullptr) ||
	    (platforms != nullptr &&
	        (rs->platforms = strdup(platforms)) == nullptr)) {
		rvl_error_set(error, "name allocation failure", errno);
		ruleset_free(rs);
		return nullptr;
	}
	return rs;
}

// Does not return, so its callers leave their buffers and files behind without cleaning up.
[[noreturn]] void
config_fail(const char *name, const char *message)
{
	rvl_log(
	    RVL_LOG_ERROR, "failed to process %s ruleset: %s\n", name, message);
	rvl_exit_failure();
}

// One member of the "callstack" block: reads its rule file and puts it
// into the global list; any failure ends the process.
void
config_ruleset_load(const char *name, json_object *conf)
{
	if (!json_object_is_type(conf, json_type_object))
		config_fail(name, "ruleset configuration is not an object");

	// Stays null when "languages" is absent or not an array, and rvl_callstack_ruleset_match reads
	// null as every language.
	char *languages = nullptr;
	json_object *langs;
	if (json_object_object_get_ex(conf, "languages", &langs) &&
	    json_object_is_type(langs, json_type_array)) {
		rvl_cbuf_t *list = rvl_cbuf_create(64);
		if (list == nullptr)
			config_fail(name, "allocation error");
		for (size_t i = 0; i < json_object_array_length(langs); i++) {
			json_object *l = json_object_array_get_idx(langs, i);
			if (!json_object_is_type(l, json_type_string)) {
				rvl_log(RVL_LOG_WARNING,
				    "Languages array element is not a "
				    "string.\n");
				continue;
			}
			// Builds the space-separated form that the token search in rvl_callstack_ruleset_match
			// expects: ["c", "rust"] becomes "c rust ".
			if (rvl_cbuf_printf(
			        &list, "%s ", json_object_get_string(l)) < 0)
				config_fail(name, "allocation error");
		}
		size_t len;
		const char *mem = rvl_cbuf_memory(list, &len);
		languages = strndup(mem, len);
		rvl_cbuf_destroy(list);
		if (languages == nullptr)
			config_fail(name, "allocation error");
	}

	const char *path;
	if (!rvl_json_get_string(&path, conf, "path", nullptr))
		config_fail(name, "missing path field");

	rvl_error_t e = {};
	const char *failure = nullptr;
	rvl_cbuf_t *text = nullptr;
	json_object *rules_json = nullptr;
	rvl_callstack_ruleset_t *rs = nullptr;
	// The chain stops at the first step that fails and records why, so the file and the buffer are
	// closed in one place below. The file is read straight into the buffer's memory, which is why
	// the parser is given the length from ftell and not one taken from the buffer.
	FILE *f = fopen(path, "rb");
	long length = -1;
	if (f == nullptr)
		failure = "failed to open file";
	else if (fseek(f, 0, SEEK_END) != 0 || (length = ftell(f)) < 0 ||
	    fseek(f, 0, SEEK_SET) != 0)
		failure = "failed to get file length";
	else if ((text = rvl_cbuf_create((size_t)length + 1)) == nullptr)
		failure = "allocation error";
	else if (length > 0 &&
	    (!rvl_cbuf_reserve(&text, (size_t)length) ||
	        fread(rvl_cbuf_memory(text, nullptr), 1, (size_t)length, f) !=
	            (size_t)length))
		failure = "failed to read rules";
	else if ((rules_json = rvl_json_parse_len(
	              rvl_cbuf_memory(text, nullptr), (size_t)length)) ==
	    nullptr)
		failure = "invalid json";
	if (f != nullptr)
		fclose(f);
	rvl_cbuf_destroy(text);
	if (failure != nullptr) {
		rvl_log(RVL_LOG_ERROR, "Ruleset failed (%s) %p %s %s\n",
		    failure, (void *)nullptr, name, path);
		config_fail(name, failure);
	}

	// Every configured ruleset gets priority 0 and is enabled, for any platform. As equal
	// priorities keep their order of arrival, these rulesets apply in the order of the
	// configuration block.
	rs = rvl_callstack_ruleset_from_json(
	    name, languages, nullptr, rules_json, 0, true, &e);
	json_object_put(rules_json);
	free(languages);
	if (rs == nullptr)
		config_fail(name, rvl_error_message(&e));
	// Set before the put: once linked, the ruleset is visible to readers that take no lock.
	if ((rs->path = strdup(path)) == nullptr)
		config_fail(name, "allocation error");
	rvl_log(RVL_LOG_INFO, "Ruleset: %p %s %s\n", (void *)rs, name, path);
	pthread_mutex_lock(&callstack_global.mtx);
	bool put = rvl_callstack_rules_put(&callstack_global.rules, rs, &e);
	pthread_mutex_unlock(&callstack_global.mtx);
	if (!put)
		config_fail(name, rvl_error_message(&e));
}

} // namespace

rvl_callstack_rules_t *
callstack_global_rules(void)
{
	return &callstack_global.rules;
}

rvl_callstack_rules_t *
rvl_callstack_rules_global(void)
{
	return &callstack_global.rules;
}

// Works in two passes: the first checks the members and adds up the record sizes, the second
// compiles every rule into one block of that total size. The result belongs to the caller and is
// in no list yet. On failure everything built so far is freed, null is returned and the error is
// set. The JSON stays the caller's.
rvl_callstack_ruleset_t *
rvl_callstack_ruleset_from_json(const char *name, const char *languages,
    const char *platforms, json_object *json, int32_t priority, bool enabled,
    rvl_error_t *error)
{
	if (!json_object_is_type(json, json_type_array)) {
		rvl_error_client_set(error, "actions must be an array", 0);
		return nullptr;
	}
	size_t n = json_object_array_length(json);
	if (n == 0) {
		rvl_error_client_set(
		    error, "one or more rules must be provided", 0);
		return nullptr;
	}
	if (name == nullptr || *name == '\0') {
		rvl_error_client_set(error, "name is required", 0);
		return nullptr;
	}
	// Both the rule count and the index stored in each rule are 32 bits wide.
	if (n > UINT32_MAX) {
		rvl_error_client_set(error, "parse allocation failure", E2BIG);
		return nullptr;
	}
	rvl_callstack_ruleset_t *rs =
	    ruleset_new(name, languages, platforms, priority, enabled, error);
	if (rs == nullptr)
		return nullptr;

	rule_texts *texts =
	    static_cast<rule_texts *>(calloc(n, sizeof(rule_texts)));
	if (texts == nullptr) {
		rvl_error_set(error, "parse allocation failure", errno);
		ruleset_free(rs);
		return nullptr;
	}
	size_t block = 0;
	bool ok = true;
	for (size_t i = 0; ok && i < n; i++) {
		json_object *rule = json_object_array_get_idx(json, i);
		if (!json_object_is_type(rule, json_type_object)) {
			ok = rvl_error_client_set(
			    error, "invalid rule type: not an object", EINVAL);
			break;
		}
		json_object_object_foreach(rule, key, value)
		{
			(void)value;
			bool known = false;
			for (const char *m : rule_members)
				known = known || strcmp(m, key) == 0;
			if (!known) {
				rvl_log(RVL_LOG_NOTICE, "%s '%s'\n",
				    "unknown rule parameter", key);
				ok = rvl_error_client_set(
				    error, "unknown rule parameter", EINVAL);
				break;
			}
		}
		rule_texts_read(&texts[i], rule);
		size_t size = rule_record_size(&texts[i]);
		// A single record must fit the 32-bit offset to the next rule, and the running total must
		// not wrap, or the block would be too small for the second pass.
		if (size > UINT32_MAX ||
		    __builtin_add_overflow(block, size, &block))
			ok = rvl_error_client_set(
			    error, "parse allocation failure", E2BIG);
	}
	// aligned_alloc wants a size that is a multiple of the alignment; the total is one because
	// each record size was rounded up.
	if (ok &&
	    (rs->rules = static_cast<rvl_callstack_rule_t *>(
	         aligned_alloc(block_align, block))) == nullptr)
		ok = rvl_error_set(error, "internal allocation error", errno);

	rvl_callstack_rule_t *r = rs->rules;
	for (size_t i = 0; ok && i < n; i++) {
		ok = rule_compile(r, (uint32_t)i, &texts[i], error);
		// A rule that failed half-way is released with the others.
		rs->n_rule++;
		r = rule_at(rs, r);
	}
	free(texts);
	if (!ok) {
		ruleset_free(rs);
		return nullptr;
	}
	return rs;
}

// Takes a ruleset that is no longer linked, or never was. Null is accepted.
void
rvl_callstack_ruleset_destroy(rvl_callstack_ruleset_t *ruleset)
{
	if (ruleset == nullptr)
		return;
	rvl_pu_t *pu = rvl_pu_current();
	// Outside the processing units (start-up, tools) nobody reads lists.
	if (pu == nullptr || (pu->flags & RVL_PU_F_SMR) == 0) {
		ruleset_free(ruleset);
		return;
	}
	// Readers may still stand on the ruleset, so inside such a unit it is not freed directly but
	// handed over with its callback; when the first call does not take it, the second one defers
	// it.
	if (!rvl_smr_gc(ruleset_free_cb, ruleset))
		rvl_smr_defer(ruleset_free_cb, ruleset);
}

bool
rvl_callstack_ruleset_to_json(
    rvl_cbuf_t **cbuf, const rvl_callstack_ruleset_t *rs, rvl_error_t *error)
{
	qf_json_writer *w = rvl_cbuf_json_writer(cbuf, 8, 0, false);
	if (w == nullptr)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	qf_json_object_begin(w);
	qf_json_object_field(w, "name", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, rs->name, QF_JSON_NUL_TERMINATED);
	if (rs->path != nullptr) {
		qf_json_object_field(w, "path", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, rs->path, QF_JSON_NUL_TERMINATED);
	}
	if (rs->languages != nullptr) {
		qf_json_object_field(w, "languages", QF_JSON_NUL_TERMINATED);
		qf_json_string(w, rs->languages, QF_JSON_NUL_TERMINATED);
	}
	qf_json_object_field(w, "priority", QF_JSON_NUL_TERMINATED);
	qf_json_int(w, rs->priority);
	qf_json_object_field(w, "rules", QF_JSON_NUL_TERMINATED);
	qf_json_array_begin(w);
	rvl_callstack_rule_t *r = rs->rules;
	for (uint32_t i = 0; i < rs->n_rule; i++, r = rule_at(rs, r)) {
		qf_json_array_element(w);
		render_rule(w, r);
	}
	qf_json_array_end(w);
	qf_json_object_end(w);
	// The writer calls above are not tested one by one; the code returned on closing the writer
	// decides the outcome.
	qf_error err = qf_json_destroy(w);
	if (err != 0)
		return rvl_error_set(error, qf_error_str(err), (int)err);
	return true;
}

// A ruleset requested by name applies even when disabled, but the platform and language filters
// below still hold for it. Without a request, the enabled ones apply. A filter counts only when
// both the ruleset and the call stack state a value.
bool
rvl_callstack_ruleset_match(const rvl_callstack_ruleset_t *rs, const char *name,
    const char *language, const char *platform)
{
	if (name == nullptr || strcmp(rs->name, name) != 0) {
		if (!rs->enabled)
			return false;
		// Requesting "_none" shuts out all other rulesets. The one of that name, which start-up
		// registers, has no rules, so frames then pass unchanged by rules.
		if (name != nullptr && strcmp(name, "_none") == 0)
			return false;
	}
	if (rs->platforms != nullptr && platform != nullptr &&
	    !rvl_string_token_exists(rs->platforms, platform, ' '))
		return false;
	if (rs->languages != nullptr && language != nullptr &&
	    !rvl_string_token_exists(rs->languages, language, ' '))
		return false;
	return true;
}

rvl_callstack_rules_t *
rvl_callstack_rules_create(void)
{
	return new (std::nothrow) rvl_callstack_rules_t();
}

// On success the list takes over the ruleset. On a duplicate name it is left untouched, and the
// caller still has to destroy it.
bool
rvl_callstack_rules_put(rvl_callstack_rules_t *rules,
    rvl_callstack_ruleset_t *rs, rvl_error_t *error)
{
	if (ruleset_has_name(rules, rs->name))
		return rvl_error_client_set(error, "duplicate entry found", 0);
	ruleset_link(rules, rs);
	return true;
}

bool
rvl_callstack_rules_replace(
    rvl_callstack_rules_t *rules, rvl_callstack_ruleset_t *rs)
{
	// The search has to precede the linking: afterwards the list holds two rulesets of this name,
	// and the search could find the new one.
	rvl_callstack_ruleset_t *old = nullptr;
	for (rvl_callstack_ruleset_t *at = callstack_rules_first(rules);
	     at != nullptr; at = callstack_ruleset_next(at))
		if (strcmp(at->name, rs->name) == 0) {
			old = at;
			break;
		}
	// The new one is linked first, so the list never lacks the name.
	ruleset_link(rules, rs);
	if (old != nullptr) {
		ruleset_unlink(rules, old);
		rvl_callstack_ruleset_destroy(old);
	}
	return true;
}

bool
rvl_callstack_rules_ruleset_destroy(
    rvl_callstack_rules_t *rules, const char *name)
{
	for (rvl_callstack_ruleset_t *at = callstack_rules_first(rules);
	     at != nullptr; at = callstack_ruleset_next(at)) {
		if (strcmp(at->name, name) == 0) {
			// Unlink first, then destroy, so that no new reader can arrive at a ruleset already
			// handed over for freeing.
			ruleset_unlink(rules, at);
			rvl_callstack_ruleset_destroy(at);
			return true;
		}
	}
	return false;
}

void
rvl_callstack_rules_destroy(rvl_callstack_rules_t *rules)
{
	rvl_callstack_ruleset_t *rs = callstack_rules_first(rules);
	// Emptying the head first keeps new readers out while the old chain is taken apart.
	rules->head.store(nullptr, std::memory_order_release);
	while (rs != nullptr) {
		// Read before the destroy, which may free the ruleset at once.
		rvl_callstack_ruleset_t *next = callstack_ruleset_next(rs);
		rvl_callstack_ruleset_destroy(rs);
		rs = next;
	}
}

void
rvl_callstack_rules_free(rvl_callstack_rules_t *rules)
{
	if (rules == nullptr)
		return;
	// Only the rulesets are reclaimed with regard to readers; the list object itself is deleted
	// immediately. An iterator reads that object only while it is being initialised.
	rvl_callstack_rules_destroy(rules);
	delete rules;
}

void
rvl_callstack_rules_iterator_init(
    rvl_callstack_rules_iterator_t *it, rvl_callstack_rules_t *rules)
{
	rvl_callstack_rules_t *global = callstack_global_rules();
	// A call stack bound to the global list visits it once.
	it->custom = rules != nullptr && rules != global
	    ? callstack_rules_first(rules)
	    : nullptr;
	// Only the first element is taken from each list. The iterator holds plain pointers to
	// rulesets, so it must be used up before those may be reclaimed; the evaluation wraps its walk
	// in an SMR section for this.
	it->global = callstack_rules_first(global);
}

bool
rvl_callstack_rules_iterator_next(
    rvl_callstack_ruleset_t **out, rvl_callstack_rules_iterator_t *it)
{
	// Custom rulesets of negative priority go first, then the whole global list, then the
	// remaining custom ones. Custom priorities -5 and 3 with global 0 and 10 come out as -5, 0,
	// 10, 3: the two lists are not merged by priority. This relies on the custom list being
	// sorted.
	if (it->custom != nullptr &&
	    (it->global == nullptr || it->custom->priority < 0)) {
		*out = it->custom;
		it->custom = callstack_ruleset_next(it->custom);
		return true;
	}
	if (it->global != nullptr) {
		*out = it->global;
		it->global = callstack_ruleset_next(it->global);
		return true;
	}
	*out = nullptr;
	return false;
}

// Collects the applicable rulesets in the order in which the evaluation visits them. The array
// holds pointers to rulesets that stay in their lists, so the caller destroys the array but not
// its entries. An empty array means that none applies; null means an allocation failed.
rvl_array *
rvl_callstack_rules_get(rvl_callstack_rules_t *rules, const char *name,
    const char *language, const char *platform, rvl_error_t *error)
{
	rvl_array *out = rvl_array_create(8);
	if (out == nullptr) {
		rvl_error_set(error, "allocation failure", errno);
		return nullptr;
	}
	rvl_callstack_rules_iterator_t it;
	rvl_callstack_rules_iterator_init(&it, rules);
	rvl_callstack_ruleset_t *rs;
	while (rvl_callstack_rules_iterator_next(&rs, &it)) {
		if (!rvl_callstack_ruleset_match(rs, name, language, platform))
			continue;
		if (!rvl_array_append(out, rs)) {
			rvl_array_destroy(out);
			rvl_error_set(error, "allocation failure", ENOMEM);
			return nullptr;
		}
	}
	return out;
}

void
rvl_callstack_subsystem_init(json_object *json)
{
	if (pthread_mutex_init(&callstack_global.mtx, nullptr) != 0) {
		fprintf(stderr,
		    "Expression 'pthread_mutex_init(&callstack_global.mtx, "
		    "NULL) == 0' failed at %s:%d\n",
		    __FILE__, __LINE__);
		abort();
	}
	rvl_error_t e = {};
	// Registered before the configuration is read, so the name is always taken: a configured
	// ruleset called "_none" is refused as a duplicate and ends the process.
	rvl_callstack_ruleset_t *none =
	    ruleset_new("_none", nullptr, nullptr, 0, false, &e);
	if (none == nullptr)
		config_fail("_none", rvl_error_message(&e));
	pthread_mutex_lock(&callstack_global.mtx);
	bool put = rvl_callstack_rules_put(&callstack_global.rules, none, &e);
	pthread_mutex_unlock(&callstack_global.mtx);
	if (!put)
		config_fail("_none", rvl_error_message(&e));

	json_object *block;
	if (json == nullptr ||
	    !json_object_object_get_ex(json, "callstack", &block)) {
		// A missing block is no failure: the global list then holds just "_none" and frames are
		// evaluated without configured rules.
		rvl_log(RVL_LOG_WARNING,
		    "Missing callstack configuration: using defaults\n");
		return;
	}
	if (!json_object_is_type(block, json_type_object)) {
		rvl_log(RVL_LOG_ERROR,
		    "failed to process callstack block: not an object\n");
		rvl_exit_failure();
	}
	json_object_object_foreach(block, name, conf)
	    config_ruleset_load(name, conf);
}

namespace {
// Null until a provider is set. The release store and the acquire load make whatever the setter
// prepared beforehand visible to the thread that calls the function.
std::atomic<rvl_callstack_project_rules_fn *> project_rules_fn;
}

void
rvl_callstack_project_rules_set(rvl_callstack_project_rules_fn *fn)
{
	project_rules_fn.store(fn, std::memory_order_release);
}

rvl_callstack_rules_t *
rvl_callstack_project_rules(void *project)
{
	rvl_callstack_project_rules_fn *fn =
	    project_rules_fn.load(std::memory_order_acquire);
	// The pointer is loaded once and then tested and called through the local copy, so a
	// concurrent change cannot slip in between. Callers must expect null when no provider is set.
	if (fn == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Project rulesets are not available.\n");
		return nullptr;
	}
	return fn(project);
}
