/*
 * Keeps one mail server record and sends mail through it without blocking the caller.
 * Configuration events check an object, build a fresh record and swap it into an atomic pointer;
 * the replaced record is freed through rvl_smr_call. A send reads the current record, prepares the
 * whole message and its curl handle, and queues them; the blocking transfer runs in the "smtp"
 * group, and the join then reports the result and frees the message. Init has to come before
 * sends, since it compiles the address pattern and starts the group, and before configuration,
 * since override flags are copied into a record when it is built.
 */
#include "mail/smtp.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

#include <curl/curl.h>
#include <json-c/json.h>

#include "base/cbuf.h"
#include "core/pu.h"
#include "core/smr.h"
#include "base/curl_glue.h"
#include "base/escape.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "qf/regex.h"

namespace {

struct {
	// Null while no server is configured. Records are replaced whole and not edited once
	// published, so a reader sees a consistent set of fields.
	std::atomic<rvl_smtp_t *> singleton;
	rvl_pu_group_t *pool;
	// set tells an override that parsed to no flags from no override at all.
	struct {
		bool set;
		uint32_t flags;
	} override_;
	qf_regex *address_re;
} smtp_ctx;

// Each sending unit's dispatcher to the "smtp" group, made on first use.
thread_local rvl_pu_dispatch_t *dispatch;

// Both the part before the @ and the domain need at least one character. A domain label starts and
// ends with a letter or digit and has at most 1 + 61 + 1 = 63 characters. No dot is required, so
// "root@localhost" matches, while "a@-b.org" does not.
const char address_pattern[] =
    "^[a-zA-Z0-9.!#$%&'*+\\/=?^_`{|}~-]+@[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}"
    "[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$";

// The text starts its message; the message is freed in the join.
struct smtp_message {
	rvl_cbuf_t *cbuf;
	char *to_addr;
	CURL *curl;
	struct curl_slist *recipients;
	CURLcode res;
	rvl_smtp_join_cb *join_cb;
	void *closure;
};

// Also accepts a half-built record: record_build starts from zeroed memory, and free ignores null.
void
smtp_free(rvl_smtp_t *s)
{
	if (s == nullptr)
		return;
	free(s->server);
	free(s->mail_from);
	free(s->cainfo);
	free(s->username);
	free(s->password);
	free(s);
}

// The callback receives only the embedded smr entry; subtracting the offset of that field gives
// the start of the record.
void
smtp_smr_free(rvl_ck_entry_t *entry)
{
	smtp_free(reinterpret_cast<rvl_smtp_t *>(
	    reinterpret_cast<char *>(entry) - offsetof(rvl_smtp_t, smr)));
}

// Defers the free, because another thread may have loaded the pointer just before it was swapped
// out. The old value is null when the first record is installed.
void
smtp_retire(rvl_smtp_t *old)
{
	if (old != nullptr)
		rvl_smr_call(&old->smr, smtp_smr_free);
}

// Works at any stage of construction, since smtp_message starts zeroed. The curl handle goes first
// because it still points to the recipient list and reads from the buffer.
void
message_free(smtp_message *m)
{
	if (m->curl != nullptr)
		curl_easy_cleanup(m->curl);
	curl_slist_free_all(m->recipients);
	if (m->cbuf != nullptr)
		rvl_cbuf_destroy(m->cbuf);
	free(m->to_addr);
	delete m;
}

// The override words: each is compared over its own length, at most the
// keyword's with its terminating NUL, so "no" means "nossl" and a word
// with trailing blanks means nothing.
} // namespace

uint32_t
rvl_smtp_override_parse(const char *text)
{
	static const struct {
		const char *word;
		uint32_t flags;
	} words[] = {
	    {"nossl", RVL_SMTP_F_NOSSL},
	    {"noverify", RVL_SMTP_F_NOVERIFYPEER | RVL_SMTP_F_NOVERIFYHOST},
	    {"noverifyhost", RVL_SMTP_F_NOVERIFYHOST},
	    {"noverifypeer", RVL_SMTP_F_NOVERIFYPEER},
	};
	uint32_t flags = 0;
	const char *p = text;

	while (*p != '\0') {
		// Skips to the next letter, which passes over commas, blanks and digits alike. The word
		// found has at least one character, so the outer loop always advances.
		while (*p != '\0' &&
		    !((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
			p++;
		if (*p == '\0')
			break;
		// A word runs to the next comma. "nossl, noverifyhost" gives 1 and then 4, so 5.
		size_t n = strcspn(p, ",");
		for (const auto &w : words) {
			// Counting the terminating NUL keeps a longer word from matching a shorter keyword:
			// "noverifyhost" differs from "noverify" at the ninth character and goes on to its own
			// entry. Table order decides abbreviations, so "nov" takes "noverify" and sets both
			// verification flags.
			size_t limit = strlen(w.word) + 1;
			if (strncmp(p, w.word, n < limit ? n : limit) == 0) {
				flags |= w.flags;
				break;
			}
		}
		p += n;
	}
	return flags;
}

namespace {

// A null text is a field that was not set and yields null without touching failed. Failures
// accumulate there, so record_build checks once after all copies.
char *
copy(const char *text, bool *failed)
{
	if (text == nullptr)
		return nullptr;
	char *c = strdup(text);
	*failed |= c == nullptr;
	return c;
}

bool
has_line_break(const char *text)
{
	return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

// Builds a complete record from the object and publishes it only when every copy has succeeded; on
// any failure the current record stays in force.
bool
record_build(const mox_configuration_smtp_t *o, mox_error_t *error)
{
	if (o->server == nullptr)
		return mox_refuse_object(
		    error, "Missing required field server", 22);
	if (o->mail_from == nullptr)
		return mox_refuse_object(
		    error, "Missing required field mail_from", 22);
	// The sender goes into a header line as it is.
	if (has_line_break(o->mail_from))
		return mox_refuse_object(error, "Invalid field mail_from", 22);
	auto *r = static_cast<rvl_smtp_t *>(calloc(1, sizeof(rvl_smtp_t)));
	if (r == nullptr)
		return mox_refuse(error, strerror(errno), errno);
	bool failed = false;
	r->id = o->id;
	r->server = copy(o->server, &failed);
	r->mail_from = copy(o->mail_from, &failed);
	r->username = copy(o->username, &failed);
	r->password = copy(o->password, &failed);
	// The certificate text is carried with its length and not as a terminated string, hence memcpy
	// and cainfo_length.
	if (o->cainfo.length > 0) {
		r->cainfo = static_cast<char *>(malloc(o->cainfo.length));
		failed |= r->cainfo == nullptr;
		if (r->cainfo != nullptr) {
			memcpy(r->cainfo, o->cainfo.data, o->cainfo.length);
			r->cainfo_length = o->cainfo.length;
		}
	}
	if (failed) {
		smtp_free(r);
		return mox_refuse(error, "Out of memory", 12);
	}
	r->flags = smtp_ctx.override_.set ? smtp_ctx.override_.flags : 0;
	if (strncmp(r->server, "smtp://", 7) == 0) {
		if (!(r->flags & RVL_SMTP_F_NOSSL))
			r->flags |= RVL_SMTP_F_TRYSSL;
	} else {
		r->flags &= ~RVL_SMTP_F_NOSSL;
	}
	// The release half of the exchange makes the filled fields visible to a thread that loads the
	// new pointer with acquire.
	smtp_retire(smtp_ctx.singleton.exchange(r, std::memory_order_acq_rel));
	return true;
}

// Runs in the "smtp" group, where blocking in curl_easy_perform does not hold up the sender. The
// result is kept in the message for the join.
void *
smtp_send_task(rvl_pu_task_t *, void *closure)
{
	auto *m = static_cast<smtp_message *>(closure);

	m->res = curl_easy_perform(m->curl);
	return m;
}

void
smtp_send_join(void *closure)
{
	auto *m = static_cast<smtp_message *>(closure);
	rvl_error_t error = {};
	bool ok = m->res == CURLE_OK;

	if (!ok) {
		// The URL belongs to the curl handle, so it is logged before message_free cleans the
		// handle up.
		char *url = nullptr;
		curl_easy_getinfo(m->curl, CURLINFO_EFFECTIVE_URL, &url);
		rvl_error_set(&error, curl_easy_strerror(m->res), (int)m->res);
		rvl_log(RVL_LOG_ERROR,
		    "Failed to send SMTP message to %s via %s: %s\n",
		    m->to_addr, url != nullptr ? url : "",
		    rvl_error_message(&error));
	} else {
		rvl_log(RVL_LOG_DEBUG, "Email sent to %s.\n", m->to_addr);
	}
	// error lives on this stack frame, so the callback must copy what it wants to keep.
	if (m->join_cb != nullptr)
		m->join_cb(m->closure, ok, &error);
	message_free(m);
}

// Sets the transfer up from the record current now; libcurl copies every
// text, so the record may be retired during the transfer.
bool
transfer_setup(smtp_message *m, const rvl_smtp_t *s)
{
	CURL *c = m->curl;
	bool ok = true;

	ok &= curl_easy_setopt(c, CURLOPT_VERBOSE, 1L) == CURLE_OK;
	ok &= curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, rvl_curl_debug) ==
	    CURLE_OK;
	ok &= curl_easy_setopt(c, CURLOPT_URL, s->server) == CURLE_OK;
	ok &= curl_easy_setopt(c, CURLOPT_MAIL_FROM, s->mail_from) == CURLE_OK;
	// Unlike the string options, this list is not copied by libcurl. It is held by the message so
	// that it outlives the transfer.
	m->recipients = curl_slist_append(nullptr, m->to_addr);
	ok &= m->recipients != nullptr;
	ok &= curl_easy_setopt(c, CURLOPT_MAIL_RCPT, m->recipients) == CURLE_OK;
	// Has to follow the formatting: rvl_cbuf_printf takes the address of the buffer pointer and
	// can replace it, and the transfer must get the final one.
	rvl_curl_read_setup(c, m->cbuf, true);
	ok &= curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK;
	// Keeps libcurl from using signals for timeouts, which does not work well in a process with
	// several threads.
	ok &= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
	if (!(s->flags & RVL_SMTP_F_NOSSL))
		ok &= curl_easy_setopt(c, CURLOPT_USE_SSL,
		          (s->flags & RVL_SMTP_F_TRYSSL)
		              ? (long)CURLUSESSL_TRY
		              : (long)CURLUSESSL_ALL) == CURLE_OK;
	if (s->flags & RVL_SMTP_F_NOVERIFYPEER)
		ok &=
		    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK;
	if (s->flags & RVL_SMTP_F_NOVERIFYHOST)
		ok &=
		    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
	// The object's authorities, when it has some, replace the system's.
	if (s->cainfo != nullptr) {
		// CURL_BLOB_COPY makes libcurl take its own copy of the certificates, so a retired record
		// does not pull them away.
		struct curl_blob blob = {
		    s->cainfo, s->cainfo_length, CURL_BLOB_COPY};
		ok &=
		    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
	}
	if (s->username != nullptr)
		ok &= curl_easy_setopt(c, CURLOPT_USERNAME, s->username) ==
		    CURLE_OK;
	if (s->password != nullptr)
		ok &= curl_easy_setopt(c, CURLOPT_PASSWORD, s->password) ==
		    CURLE_OK;
	return ok;
}

} // namespace

bool
rvl_smtp_address_valid(const char *address)
{
	return address != nullptr &&
	    qf_regex_matches(smtp_ctx.address_re, address);
}

void
rvl_smtp_date(char out[40], time_t when)
{
	// Names spelled out: the header is English whatever the locale.
	static const char days[7][4] = {
	    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May",
	    "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	struct tm tm;

	gmtime_r(&when, &tm);
	// For time 0 the result is "Thu, 01 Jan 1970 00:00:00 +0000": 31 characters and the NUL,
	// within the 40 bytes. tm_year counts from 1900 and tm_mon from 0.
	snprintf(out, 40, "%s, %02d %s %04d %02d:%02d:%02d +0000",
	    days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
	    tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool
rvl_smtp_send(const char *to, const char *subject, rvl_smtp_join_cb *join,
    void *closure, rvl_error_t *error, const char *format, ...)
{
	rvl_smtp_t *s = smtp_ctx.singleton.load(std::memory_order_acquire);

	if (s == nullptr)
		return rvl_error_set(error, "Unable to send: no server", 0);
	if (!rvl_smtp_address_valid(to))
		return rvl_error_set(
		    error, "Unable to send: illegal email address format", 0);
	// A line break would start another header.
	if (has_line_break(subject))
		return rvl_error_set(
		    error, "Unable to send: illegal subject", 0);
	// The braces zero every field, which message_free relies on when a later step fails.
	auto *m = new (std::nothrow) smtp_message{};
	if (m == nullptr)
		return rvl_error_set(error, "out of memory", 12);
	m->join_cb = join;
	m->closure = closure;
	m->to_addr = strdup(to);
	m->cbuf = rvl_cbuf_create(1024);
	if (m->to_addr == nullptr || m->cbuf == nullptr) {
		message_free(m);
		return rvl_error_set(error, strerror(ENOMEM), ENOMEM);
	}
	char date[40];
	rvl_smtp_date(date, time(nullptr));
	va_list ap;
	va_start(ap, format);
	// The empty line after Subject ends the headers; the caller's formatted text follows as the
	// body.
	bool ok = rvl_cbuf_printf(&m->cbuf,
	              "Date: %s\r\nTo: %s\r\nFrom: %s\r\nSubject: %s\r\n\r\n",
	              date, to, s->mail_from, subject) >= 0 &&
	    rvl_cbuf_vprintf(&m->cbuf, format, ap) >= 0;
	va_end(ap);
	// A formatting failure leaves the handle null, so it shares the error path of a failed
	// curl_easy_init.
	m->curl = ok ? curl_easy_init() : nullptr;
	if (m->curl == nullptr || !transfer_setup(m, s)) {
		message_free(m);
		return rvl_error_set(error, strerror(ENOMEM), ENOMEM);
	}
	// Prepare also returns true when there is no group, so dispatch is checked as well. Once
	// scheduling succeeds the message belongs to the task and its join and must not be touched
	// here; if it fails, it is still ours to free.
	if (!rvl_smtp_dispatch_prepare() || dispatch == nullptr ||
	    !rvl_pu_sched(dispatch, smtp_send_task, m, smtp_send_join)) {
		message_free(m);
		return rvl_error_set(error, "unable to send", 11);
	}
	return true;
}

bool
rvl_smtp_dispatch_prepare(void)
{
	if (dispatch == nullptr && smtp_ctx.pool != nullptr)
		dispatch = rvl_pu_dispatch_create(
		    smtp_ctx.pool, RVL_PU_SCHED_FIFO, nullptr);
	return dispatch != nullptr || smtp_ctx.pool == nullptr;
}

bool
rvl_smtp_json(rvl_cbuf_t **buffer)
{
	rvl_smtp_t *s = smtp_ctx.singleton.load(std::memory_order_acquire);

	if (s == nullptr)
		return false;
	// names and values are matched by index, so both arrays must keep the same order and the loop
	// bound must follow their length.
	const char *names[] = {"mail_from", "server", "username", "password"};
	const char *values[] = {
	    s->mail_from, s->server, s->username, s->password};
	// ok carries the first failure out of the loop. Text appended before a failure stays in the
	// buffer, so the caller must discard it on false.
	bool ok = rvl_cbuf_append(buffer, "{", 1);
	for (size_t i = 0; ok && i < 4; i++) {
		ok = rvl_cbuf_printf(
		         buffer, "%s\"%s\":", i > 0 ? "," : "", names[i]) >= 0;
		if (!ok)
			break;
		if (values[i] == nullptr) {
			ok = rvl_cbuf_append(buffer, "null", 4);
			continue;
		}
		char *escaped;
		ok = rvl_string_json_escape(&escaped, values[i]);
		if (ok) {
			ok = rvl_cbuf_printf(buffer, "\"%s\"", escaped) >= 0;
			free(escaped);
		}
	}
	return ok && rvl_cbuf_append(buffer, "}", 1);
}

bool
rvl_smtp_event(mox_model_t *, mox_op_t op, mox_object_header_t *object, void *,
    mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_smtp_t *>(object);
	rvl_smtp_t *current =
	    smtp_ctx.singleton.load(std::memory_order_acquire);

	rvl_log(RVL_LOG_DEBUG,
	    "%d event for smtp (id: %lld, server: %s, mail_from: %s)\n",
	    (int)op, (long long)o->id,
	    o->server != nullptr ? o->server : "(null)",
	    o->mail_from != nullptr ? o->mail_from : "(null)");
	switch (op) {
	case MOX_OP_CTOR:
		// Only one server object may exist. An object with the id of the live record passes, so it
		// does not conflict with itself.
		if (current != nullptr && current->id != o->id)
			return mox_refuse_object(
			    error, "SMTP object already exists", 22);
		if (o->server == nullptr ||
		    (strncmp(o->server, "smtp://", 7) != 0 &&
		        strncmp(o->server, "smtps://", 8) != 0))
			return mox_refuse_object(
			    error, "Must specify SMTP url", 22);
		return true;
	case MOX_OP_CREATE:
	// A change is handled like a creation: a whole new record replaces the old one.
	case MOX_OP_MUTATE:
		return record_build(o, error);
	case MOX_OP_DELETE:
		current = smtp_ctx.singleton.exchange(
		    nullptr, std::memory_order_acq_rel);
		// A live object has its record: not finding it is the host's.
		if (current == nullptr)
			return mox_refuse(error, "No such object", 2);
		smtp_retire(current);
		return true;
	default:
		return false;
	}
}

void
_mox_i_register_smtp_1(void)
{
	mox_route("configuration/smtp", rvl_smtp_event, 0);
}

void
rvl_smtp_subsystem_init(struct json_object *json)
{
	struct json_object *block, *override_, *flags;

	// Starts from no group and no override, so a repeated init does not inherit earlier settings.
	smtp_ctx.pool = nullptr;
	smtp_ctx.override_ = {};
	if (json != nullptr &&
	    json_object_object_get_ex(json, "smtp", &block) &&
	    json_object_object_get_ex(block, "override", &override_) &&
	    json_object_object_get_ex(override_, "flags", &flags) &&
	    json_object_is_type(flags, json_type_string)) {
		smtp_ctx.override_.set = true;
		smtp_ctx.override_.flags =
		    rvl_smtp_override_parse(json_object_get_string(flags));
		rvl_log(RVL_LOG_INFO, "SMTP override flags: %u\n",
		    smtp_ctx.override_.flags);
	}
	// Compiled once and kept across repeated inits.
	if (smtp_ctx.address_re == nullptr) {
		smtp_ctx.address_re =
		    qf_regex_compile(address_pattern, 0, nullptr, 0);
		if (smtp_ctx.address_re == nullptr) {
			rvl_log(RVL_LOG_EMERG,
			    "Failed to compile smtp_w3c_email regex.\n");
			rvl_exit_failure();
		}
	}
	smtp_ctx.pool = rvl_pu_group_spawn(nullptr, nullptr, 1,
	    RVL_PU_WORKLOAD_NETWORK, RVL_PU_F_EPOLL, "smtp");
	if (smtp_ctx.pool == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Failed to create SMTP PU group.\n");
		rvl_exit_failure();
	}
}
