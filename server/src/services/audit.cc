/*
 * The audit log's configuration and start-up, the recording of entries and
 * the purge timer. The store is audit_store.cc, rendering audit_render.cc.
 */
#include "services/audit.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <mutex>

#include "services/audit_internal.h"
#include "core/timer.h"
#include "base/json_access.h"
#include "base/log.h"

using namespace rvl_audit_detail;

namespace rvl_audit_detail {
unsigned int rvl_audit_interval = RVL_AUDIT_INTERVAL_DEFAULT;
unsigned int rvl_audit_age = RVL_AUDIT_AGE_DEFAULT;
} // namespace rvl_audit_detail

namespace {

const char *const subsystem_text[] = {"configuration", "login"};

const rvl_audit_identity_ops_t *identity;

char *rvl_audit_path;
rvl_io_timer_t *audit_timer;

char *
copy_nonempty(const char *text, bool *failed)
{
	if (text == nullptr || *text == '\0')
		return nullptr;
	char *copy = strdup(text);
	if (copy == nullptr)
		*failed = true;
	return copy;
}

void
audit_purge_timer(rvl_io_timer_t *timer)
{
	uint64_t next = rvl_audit_purge(time(nullptr));

	if (!rvl_io_timer_reset(timer, (int64_t)next) ||
	    !rvl_io_timer_arm(timer))
		rvl_log(RVL_LOG_WARNING, "Audit timer is not firing.\n");
}

/* A period in seconds: the setting or dflt; a zero period is one second. */
unsigned int
config_seconds(json_object *block, const char *key, unsigned int dflt)
{
	unsigned int n = rvl_json_uint_or(block, key, dflt);

	return n == 0 ? 1 : n;
}

[[noreturn]] void
start_failed(void)
{
	rvl_exit_failure();
}

} // namespace

void
rvl_audit_identity_ops_set(const rvl_audit_identity_ops_t *ops)
{
	identity = ops;
}

void
rvl_audit_subsystem_init(struct json_object *configuration)
{
	json_object *block;

	if (configuration == nullptr ||
	    !json_object_object_get_ex(configuration, "audit", &block) ||
	    !json_object_is_type(block, json_type_object))
		return;

	const char *path;
	if (rvl_json_get_string(&path, block, "path", nullptr))
		rvl_audit_path = strdup(path);
	rvl_audit_interval = config_seconds(
	    block, "interval_seconds", RVL_AUDIT_INTERVAL_DEFAULT);
	rvl_audit_age =
	    config_seconds(block, "age_seconds", RVL_AUDIT_AGE_DEFAULT);
	rvl_log(RVL_LOG_INFO,
	    "Audit log is enabled at %s (age=%u, interval=%u).\n",
	    rvl_audit_path != nullptr ? rvl_audit_path : "(null)",
	    rvl_audit_age, rvl_audit_interval);

	/* An empty file name would be a temporary database lost at restart. */
	if (rvl_audit_path == nullptr || *rvl_audit_path == '\0') {
		rvl_log(RVL_LOG_ERROR, "Failed to open audit log %s: %s\n",
		    "(null)", "no path given");
		start_failed();
	}
	rvl_error_t error = {};
	if (!store_open(rvl_audit_path, &error)) {
		rvl_log(RVL_LOG_ERROR, "%s\n", rvl_error_message(&error));
		start_failed();
	}

	audit_timer =
	    rvl_io_timer_delay_create(rvl_audit_interval, audit_purge_timer, 0);
	if (audit_timer == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Timer creation failed.\n");
		start_failed();
	}
	if (!rvl_io_timer_arm(audit_timer)) {
		rvl_log(RVL_LOG_ERROR, "Failed to arm audit timer.\n");
		start_failed();
	}
}

void
rvl_audit_subsystem_deinit(void)
{
	if (audit_timer != nullptr) {
		if (rvl_io_timer_is_armed(audit_timer))
			rvl_io_timer_disarm(audit_timer);
		rvl_io_timer_destroy(audit_timer);
		audit_timer = nullptr;
	}
	store_close();
	free(rvl_audit_path);
	rvl_audit_path = nullptr;
	rvl_audit_interval = RVL_AUDIT_INTERVAL_DEFAULT;
	rvl_audit_age = RVL_AUDIT_AGE_DEFAULT;
}

namespace {

// Entries that could not be written in a row, and the last error's text:
// a full or failing store is logged when it starts failing, when its error
// changes and when it takes entries again, not once per entry.
std::mutex failure_mutex;
size_t failed_in_row;
char failed_text[RVL_ERROR_MSG_SIZE];

void
entry_failed(const char *why)
{
	std::lock_guard<std::mutex> guard(failure_mutex);
	failed_in_row++;
	if (failed_in_row > 1 && strcmp(failed_text, why) == 0)
		return;
	snprintf(failed_text, sizeof failed_text, "%s", why);
	rvl_log(RVL_LOG_ERROR,
	    "Audit entry insertion failed: %s (%zu in a row; the server goes "
	    "on, and the entries are kept in memory until it stops)\n",
	    why, failed_in_row);
}

void
entry_written(void)
{
	std::lock_guard<std::mutex> guard(failure_mutex);
	if (failed_in_row == 0)
		return;
	rvl_log(RVL_LOG_NOTICE,
	    "Audit entries are written again, after %zu that could not "
	    "be.\n",
	    failed_in_row);
	failed_in_row = 0;
	failed_text[0] = '\0';
}

} // namespace

// A failure to record an entry (memory, or the store: a full disk, an I/O
// error, a lock held too long) never ends the server: it is logged, and an
// entry the store refused is kept in the in-memory list, which the audit
// log's readers see until the server stops.
void
rvl_audit_log(const struct rvl_universe *universe, const struct rvl_user *user,
    enum rvl_audit_subsystem subsystem, enum rvl_audit_result result,
    const char *fmt, ...)
{
	if (source == nullptr)
		return;

	auto *e =
	    static_cast<audit_entry_t *>(calloc(1, sizeof(audit_entry_t)));
	if (e == nullptr) {
		entry_failed("failed to duplicate value");
		return;
	}
	mox_audit_entry_object_t *o = &e->object;
	bool failed = false;

	o->timestamp = time(nullptr);
	o->subsystem = strdup(
	    (unsigned)subsystem < 2 ? subsystem_text[subsystem] : "unknown");
	failed |= o->subsystem == nullptr;

	va_list ap;
	va_start(ap, fmt);
	int r = vasprintf(&o->message, fmt, ap);
	va_end(ap);
	if (r < 0) {
		o->message = nullptr;
		entry_free(e);
		entry_failed("failed to format the message");
		return;
	}
	if (user != nullptr && identity != nullptr) {
		o->username = copy_nonempty(identity->user_name(user), &failed);
		o->uid = identity->user_id(user);
	}
	if (universe != nullptr && identity != nullptr) {
		o->universe =
		    copy_nonempty(identity->universe_name(universe), &failed);
		o->namespace_id = identity->universe_id(universe);
	}
	o->result = result;

	if (failed) {
		entry_free(e);
		entry_failed("failed to duplicate value");
		return;
	}
	rvl_error_t error = {};
	std::lock_guard<std::mutex> guard(db_mutex);
	bool written = entry_insert(o, &error);
	list_append(e);
	if (written)
		entry_written();
	else
		entry_failed(rvl_error_message(&error));
}
