#include "tenancy/scrubber.h"
#include "qf/regex.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <json-c/json.h>

#include "tenancy/project.h"
#include "core/smr.h"
#include "base/invariant.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "mox/mox.h"

struct rvl_scrubber {
	int64_t mox_id;
	char *name;
	int64_t project_id;
	char *regexp;
	char *action;
	char *builtin;
	uint32_t format;
	uint32_t target;
	bool enable;
	bool is_builtin;
	qf_regex *regex;
	size_t (*scrub_func)(const rvl_scrubber *s, char *text, size_t len);
};

namespace {

std::atomic<bool> data_scrub_enabled;
std::once_flag builtins_once;
qf_regex *ssn_regex, *ccn_regex, *key_regex;

// Every scrubber of every project (for the built-in uniqueness rule).
std::mutex all_mutex;
std::vector<rvl_scrubber *> all;

const char *const ssn_expression =
    "[[:digit:]]{3}[- ][[:digit:]]{2}[- ][[:digit:]]{4}";
const char *const ccn_expression =
    "(3[457][[:digit:]]{2}[- ]?[[:digit:]]{6}[- ]?[[:digit:]]|((4[[:digit:]]|"
    "5[1-5]|65)[[:digit:]]{2}|6011)[- ]?[[:digit:]]{4}[- ]?[[:digit:]]{4}"
    "[- ]?)[[:digit:]]([[:digit:]]{3})?|62[0-5][[:digit:]]{13,16}";
// The base64 prefix of OpenSSH RSA and DSA public-key blobs and all the
// text after it, and PEM key blocks from the first begin marker to the
// last end marker.
const char *const key_expression =
    "AAAAB3NzaC1(.|\n)*|"
    "-----BEGIN [A-Z ]*KEY-----(.|\n)*-----END [A-Z ]*KEY-----";

void
compile_builtins(void)
{
	ssn_regex = qf_regex_compile(ssn_expression, 0, nullptr, 0);
	ccn_regex = qf_regex_compile(ccn_expression, 0, nullptr, 0);
	key_regex = qf_regex_compile(key_expression, 0, nullptr, 0);
	rvl_assert(ssn_regex != nullptr && ccn_regex != nullptr &&
	    key_regex != nullptr);
}

size_t
mask(const qf_regex *re, char *text, size_t len)
{
	size_t count = 0, pos = 0;
	while (pos < len) {
		// Each search treats the position as the start of the text.
		qf_regex_span m;
		if (!qf_regex_search(re, text + pos, len - pos, 0, &m, 1))
			break;
		size_t so = pos + m.begin, eo = pos + m.end;
		memset(text + so, '-', eo - so);
		count++;
		// An empty match at the position still moves on.
		pos = eo > pos ? eo : pos + 1;
	}
	return count;
}

size_t
scrub_regexp(const rvl_scrubber *s, char *text, size_t len)
{
	return mask(s->regex, text, len);
}

size_t
scrub_ssn(const rvl_scrubber *, char *text, size_t len)
{
	return len > 8 ? mask(ssn_regex, text, len) : 0;
}

size_t
scrub_ccn(const rvl_scrubber *, char *text, size_t len)
{
	return len > 12 ? mask(ccn_regex, text, len) : 0;
}

size_t
scrub_key(const rvl_scrubber *, char *text, size_t len)
{
	return len > 10 ? mask(key_regex, text, len) : 0;
}

size_t
scrub_env(const rvl_scrubber *, char *, size_t)
{
	return 0;
}

struct word {
	const char *name;
	uint32_t bits;
};

const word format_words[] = {{"all", RVL_SCRUB_FORMAT_ALL},
    {"minidump", RVL_SCRUB_FORMAT_MINIDUMP}, {"vxt", RVL_SCRUB_FORMAT_VXT},
    {"json", RVL_SCRUB_FORMAT_JSON}};
const word target_words[] = {{"all", 0xffffffffu}, {"registers", 1},
    {"memory", 2}, {"map", 4}, {"variable", 8}};

template <size_t N>
uint32_t
parse_words(const char *text, const word (&words)[N], const char *what)
{
	uint32_t bits = 0;
	const char *p = text;
	while (p != NULL && *p) {
		while (*p == ' ' || *p == '\t')
			p++;
		const char *s = p;
		while (*p && *p != ' ' && *p != '\t')
			p++;
		size_t n = (size_t)(p - s);
		if (n == 0)
			continue;
		bool known = false;
		for (const word &w : words)
			if (n <= strlen(w.name) &&
			    strncasecmp(s, w.name, n) == 0) {
				bits |= w.bits;
				known = true;
				break;
			}
		if (!known)
			rvl_log(RVL_LOG_DEBUG, "unknown crash %s %.*s\n", what,
			    (int)n, s);
	}
	return bits;
}

bool
nonempty(const char *s)
{
	return s != NULL && *s != '\0';
}

char *
dup_or_null(const char *s)
{
	return s != NULL ? strdup(s) : NULL;
}

void
retire(void *p)
{
	rvl_scrubber_destroy(static_cast<rvl_scrubber_t *>(p));
}

void
all_remove(rvl_scrubber *s)
{
	std::lock_guard<std::mutex> g(all_mutex);
	for (auto it = all.begin(); it != all.end(); ++it)
		if (*it == s) {
			all.erase(it);
			return;
		}
}

rvl_scrubber_spec_t
spec_of(const mox_configuration_scrubber *o)
{
	rvl_scrubber_spec_t spec = {};
	spec.id = o->id;
	spec.name = o->name;
	spec.project = o->project;
	spec.regexp = o->regexp;
	spec.action = o->action;
	spec.builtin = o->builtin;
	spec.format = o->format;
	spec.target = o->target;
	spec.enable = o->enable != 0;
	return spec;
}

bool
scrubber_event(mox_model_t *, mox_op_t op, mox_object_header_t *h, void *,
    mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_scrubber *>(h);
	rvl_project_t *p = rvl_project_from_id((uint32_t)o->project);
	if (p == NULL)
		return mox_refuse_object(error, "project not found");
	auto *live = static_cast<rvl_scrubber *>(h->owner);
	switch (op) {
	case MOX_OP_CTOR: {
		if (live != NULL)
			return true;
		std::lock_guard<std::mutex> g(all_mutex);
		for (rvl_scrubber *s : all)
			if (s->project_id == o->project && o->name != NULL &&
			    strcmp(s->name, o->name) == 0)
				return mox_refuse_object(
				    error, "scrubber exists");
		return true;
	}
	case MOX_OP_CREATE: {
		if (nonempty(o->builtin)) {
			std::lock_guard<std::mutex> g(all_mutex);
			for (rvl_scrubber *s : all)
				if (s->is_builtin &&
				    s->project_id == o->project &&
				    strcasecmp(s->builtin, o->builtin) == 0)
					return mox_refuse_object(
					    error, "builtin exists");
		}
		rvl_scrubber_spec_t spec = spec_of(o);
		rvl_error_t e = {};
		rvl_scrubber *s = rvl_scrubber_create(&spec, &e);
		if (s == NULL)
			return mox_refuse_error(error, &e);
		{
			std::lock_guard<std::mutex> g(all_mutex);
			all.insert(all.begin(), s);
		}
		rvl_project_scrubber_insert(p, s);
		h->owner = s;
		return true;
	}
	case MOX_OP_WITHDRAW:
		// Refused before the deletion is stored.
		if (live != NULL && live->is_builtin)
			return mox_refuse_object(error,
			    "You are unable to delete a built-in scrubber");
		return true;
	case MOX_OP_DELETE:
		if (live == NULL)
			return true;
		if (live->is_builtin)
			return mox_refuse_object(error,
			    "You are unable to delete a built-in scrubber");
		rvl_project_scrubber_remove(p, live);
		all_remove(live);
		h->owner = NULL;
		rvl_smr_defer(retire, live);
		return true;
	case MOX_OP_MUTATE: {
		rvl_scrubber_spec_t spec = spec_of(o);
		rvl_error_t e = {};
		rvl_scrubber *s = rvl_scrubber_create(&spec, &e);
		if (s == NULL)
			return mox_refuse_error(error, &e);
		// A live scrubber has its record: not finding it is the host's.
		if (live == NULL) {
			rvl_scrubber_destroy(s);
			return mox_refuse(error, "scrubber not found");
		}
		const char *why = NULL;
		if (s->is_builtin != live->is_builtin)
			why = "regex and builtin are unexchangeable";
		else if (s->project_id != live->project_id)
			why = "project can't be changed";
		else if (s->is_builtin &&
		    strcasecmp(s->builtin, live->builtin) != 0)
			why = "builtin can't be changed";
		if (why != NULL) {
			rvl_scrubber_destroy(s);
			return mox_refuse_object(error, why);
		}
		rvl_project_scrubber_replace(p, s, live);
		{
			std::lock_guard<std::mutex> g(all_mutex);
			for (auto it = all.begin(); it != all.end(); ++it)
				if (*it == live) {
					all.erase(it);
					break;
				}
			all.insert(all.begin(), s);
		}
		h->owner = s;
		rvl_smr_defer(retire, live);
		return true;
	}
	case MOX_OP_STATE:
		return false;
	default:
		return true;
	}
}

} // namespace

void
rvl_scrub_subsystem_init(struct json_object *json)
{
	json_object *block, *enable;
	bool on = json != NULL &&
	    json_object_object_get_ex(json, "data_scrub", &block) &&
	    json_object_object_get_ex(block, "enable", &enable) &&
	    json_object_get_boolean(enable);
	rvl_scrub_enable_set(on);
}

void
rvl_scrub_enable_set(bool on)
{
	if (on)
		std::call_once(builtins_once, compile_builtins);
	data_scrub_enabled.store(on);
}

rvl_scrubber_t *
rvl_scrubber_create(const rvl_scrubber_spec_t *spec, rvl_error_t *error)
{
	bool re = nonempty(spec->regexp), bi = nonempty(spec->builtin);
	if (re && bi) {
		rvl_error_client_set(
		    error, "both regexp and builtin are set", 0);
		return NULL;
	}
	if (!re && !bi) {
		rvl_error_client_set(
		    error, "either regexp or builtin must be set", 0);
		return NULL;
	}
	size_t (*fn)(const rvl_scrubber *, char *, size_t) = scrub_regexp;
	if (bi) {
		if (strcasecmp(spec->builtin, "ssn") == 0)
			fn = scrub_ssn;
		else if (strcasecmp(spec->builtin, "ccn") == 0)
			fn = scrub_ccn;
		else if (strcasecmp(spec->builtin, "key") == 0)
			fn = scrub_key;
		else if (strcasecmp(spec->builtin, "env") == 0)
			fn = scrub_env;
		else {
			rvl_error_client_set(
			    error, "invalid regexp or builtin set", 0);
			return NULL;
		}
	}
	uint32_t format = RVL_SCRUB_FORMAT_ALL;
	if (nonempty(spec->format)) {
		format = parse_words(spec->format, format_words, "format");
		if (format == 0) {
			rvl_error_client_set(error, "unknown format", 0);
			return NULL;
		}
	}
	auto *s = new (std::nothrow) rvl_scrubber();
	if (s == NULL) {
		rvl_error_set(error, "allocation failure", ENOMEM);
		return NULL;
	}
	s->mox_id = spec->id;
	s->name = dup_or_null(spec->name != NULL ? spec->name : "");
	s->project_id = spec->project;
	s->regexp = dup_or_null(spec->regexp);
	s->action = dup_or_null(spec->action);
	s->builtin = dup_or_null(spec->builtin);
	s->format = format;
	s->target = nonempty(spec->target)
	    ? parse_words(spec->target, target_words, "target")
	    : 0xffffffffu;
	s->enable = spec->enable;
	s->is_builtin = bi;
	s->scrub_func = fn;
	if (re) {
		char msg[QF_REGEX_REASON_MAX];
		s->regex = qf_regex_compile(spec->regexp, 0, msg, sizeof msg);
		if (s->regex == NULL) {
			rvl_log(RVL_LOG_ERROR, "invalid regexp \"%s\": %s\n",
			    spec->regexp, msg);
			rvl_scrubber_destroy(s);
			rvl_error_client_printf(
			    error, 0, "regexp compilation failure: %s", msg);
			return NULL;
		}
	}
	return s;
}

void
rvl_scrubber_destroy(rvl_scrubber_t *s)
{
	if (s == NULL)
		return;
	qf_regex_free(s->regex);
	free(s->name);
	free(s->regexp);
	free(s->action);
	free(s->builtin);
	delete s;
}

bool
rvl_scrub_active(const rvl_scrubber_t *s, uint32_t format)
{
	return data_scrub_enabled.load() && (s->format & format) != 0 &&
	    s->enable;
}

bool
rvl_scrub_active_env(const rvl_scrubber_t *s, uint32_t format)
{
	return rvl_scrub_active(s, format) && s->is_builtin &&
	    strcasecmp(s->builtin, "env") == 0;
}

size_t
rvl_scrub_data(
    const rvl_scrubber_t *s, uint32_t format, char *text, size_t length)
{
	if (!rvl_scrub_active(s, format))
		return 0;
	return s->scrub_func(s, text, length);
}

bool
rvl_scrub_compare(const rvl_scrubber_t *s, const rvl_scrubber_t *previous)
{
	return s->mox_id == previous->mox_id;
}

uint32_t
rvl_scrub_format(int object_format)
{
	switch (object_format) {
	case 0:
		return RVL_SCRUB_FORMAT_VXT;
	case 1:
		return RVL_SCRUB_FORMAT_JSON;
	case 2:
		return RVL_SCRUB_FORMAT_MINIDUMP;
	default:
		return 0;
	}
}

void
_mox_i_register_scrubber_1(void)
{
	mox_route("configuration/scrubber", scrubber_event, 0);
	mox_route_withdraws("configuration/scrubber");
}
