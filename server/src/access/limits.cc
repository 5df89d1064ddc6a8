/*
 * Counts a universe's submissions per month and refuses those past a hard limit. create turns an
 * object's definition into a limits_record pointing at counts that live in the universe record;
 * rvl_limits_submission_admit works on those counts alone, with atomics. disk_write saves them to
 * the record's file, from rvl_limits_periodic and at shutdown, and restarts them when the month
 * has changed. Changing the object builds a new record that takes over the old one's descriptor
 * and place in limits_ctx.records. rvl_limits_subsystem_init must run first, since it sets up that
 * array.
 */
#include "access/limits.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include <atomic>

#include "base/array.h"
#include "base/cbuf.h"
#include "tenancy/user.h"
#include "tenancy/session.h"
#include "core/signal.h"
#include "core/smr.h"
#include "base/escape.h"
#include "http/credentials.h"
#include "base/json_access.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "daemon/registrars.h"
#include "objstore/ns.h"

// A lambda without captures converts to a plain function pointer, so another clock can be assigned
// here; current_month reads the time through it.
time_t (*rvl_limits_clock)(void) = [] { return time(nullptr); };

namespace {

typedef mox_configuration_limits_t limits_object;

// Size of the read buffer. file_read refuses a file that fills it, so the longest accepted file is
// 4095 bytes; disk_write produces at most 71.
#define LIMITS_FILE_MAX 4096

// State of one limits object, reachable from the object's header.owner and from
// limits_ctx.records. It owns its path, descriptor and metadata, which record_free releases, but
// not the counts: these belong to the universe and outlive the record.
struct limits_record {
	struct {
		rvl_limit_t *limits; // the universe's counts
		uint32_t values[2];  // soft, hard (hard 0 in debug mode)
		uint32_t day;
		int month;            // UTC month (0-11) the counts belong to
		rvl_limit_t snapshot; // what the file holds
	} submissions;
	// Set by file_bind and null without a quota; needed later to unlink the file.
	char *path;
	uint64_t universe_id;
	// -1 when there is no file to write: the definition has no quota, or a newer record has taken
	// the descriptor over.
	int fd;
	char *metadata;
	struct json_object *metadata_json;
	// Only ever tried: a flush that finds it held skips the record.
	std::atomic_flag busy = ATOMIC_FLAG_INIT;
};

struct {
	struct rvl_array records; // newest first is not kept: scans are short
	bool ready;
} limits_ctx;

// UTC keeps the rollover independent of the host's time zone. The value runs from 0 for January to
// 11 for December, the same form the file stores.
int
current_month(void)
{
	time_t now = rvl_limits_clock();
	struct tm tm;
	gmtime_r(&now, &tm);
	return tm.tm_mon;
}

limits_record *
record_of_universe(uint64_t id)
{
	rvl_array_reader g(&limits_ctx.records);
	for (uint32_t i = 0; i < limits_ctx.records.length; i++) {
		auto *r =
		    static_cast<limits_record *>(limits_ctx.records.value[i]);
		if (r->universe_id == id)
			return r;
	}
	return nullptr;
}

// Takes void * so that it can be passed to rvl_smr_defer. It also accepts a half-built record from
// a failed create, hence the checks. It closes the descriptor, so a caller that wants to keep it
// open must set fd to -1 first.
void
record_free(void *p)
{
	auto *r = static_cast<limits_record *>(p);
	if (r->metadata_json != nullptr)
		json_object_put(r->metadata_json);
	if (r->fd >= 0)
		close(r->fd);
	free(r->metadata);
	free(r->path);
	delete r;
}

// Writes the counts when they changed since the last write; the first
// write of a new month starts the month's counts afresh.
bool
disk_write(limits_record *r)
{
	rvl_log(RVL_LOG_DEBUG, "Initiating accounting for %lx...\n",
	    (unsigned long)r->universe_id);
	// The flush tick, shutdown and a deletion can meet on one record. The loser returns true
	// without writing; its counts stay in memory, where a later flush can pick them up.
	if (r->busy.test_and_set(std::memory_order_acquire)) {
		rvl_log(RVL_LOG_DEBUG, "Limit for %lx is already active.\n",
		    (unsigned long)r->universe_id);
		return true;
	}
	rvl_limit_t *l = r->submissions.limits;
	uint32_t counter = __atomic_load_n(&l->counter, __ATOMIC_ACQUIRE);
	uint32_t rejected = __atomic_load_n(&l->rejected, __ATOMIC_ACQUIRE);
	int month = current_month();
	// The month is part of the test because a new month needs a write even when the counts have
	// not moved.
	if (counter == r->submissions.snapshot.counter &&
	    rejected == r->submissions.snapshot.rejected &&
	    month == r->submissions.month) {
		r->busy.clear(std::memory_order_release);
		rvl_log(RVL_LOG_DEBUG, "No changes to %lx.\n",
		    (unsigned long)r->universe_id);
		return true;
	}
	// Subtracting what was read, rather than storing zero, keeps concurrent admissions. If 120 was
	// read and 3 more arrive before the subtraction, 123 - 120 leaves 3. The file gets 0 now, and
	// the next flush sees 3 against a snapshot of 0 and writes again.
	if (month != r->submissions.month) {
		rvl_log(RVL_LOG_DEBUG, "Reset %lx from (%u,%u).\n",
		    (unsigned long)r->universe_id, counter, rejected);
		// Only what was read belonged to the old month: submissions
		// counted since then stay counted in the new one.
		__atomic_fetch_sub(&l->counter, counter, __ATOMIC_ACQ_REL);
		__atomic_fetch_sub(&l->rejected, rejected, __ATOMIC_ACQ_REL);
		r->submissions.month = month;
		counter = 0;
		rejected = 0;
	}
	char text[128];
	int n = snprintf(text, sizeof text,
	    "{\"submissions\":{\"counter\":%u,\"rejected\":%u,\"month\":%d}}",
	    counter, rejected, r->submissions.month);
	// The longest text, with two ten-digit counts and a two-digit month, is 71 characters, so this
	// only guards against later changes to the format.
	if (n < 0 || (size_t)n >= sizeof text) {
		r->busy.clear(std::memory_order_release);
		rvl_log(RVL_LOG_ERROR, "[%lx] Failed to update state\n",
		    (unsigned long)r->universe_id);
		return false;
	}
	ssize_t w = pwrite(r->fd, text, (size_t)n, 0);
	// A short write sets no errno, so EIO is reported for it. The snapshot is left alone on this
	// path, because it may only describe what was written in full.
	if (w != n) {
		r->busy.clear(std::memory_order_release);
		rvl_log(RVL_LOG_ERROR,
		    "encountered short write updating settings: %s\n",
		    rvl_strerror(w < 0 ? errno : EIO));
		return false;
	}
	// Readers accept leftovers after the document; dropping them keeps
	// the file readable by eye.
	(void)!ftruncate(r->fd, n);
	r->submissions.snapshot.counter = counter;
	r->submissions.snapshot.rejected = rejected;
	r->busy.clear(std::memory_order_release);
	rvl_log(
	    RVL_LOG_DEBUG, "Updated %lx...\n", (unsigned long)r->universe_id);
	return true;
}

// The counts a file holds: its first JSON document.
const char *
file_read(int fd, uint32_t *counter, uint32_t *rejected, int *month)
{
	char buf[LIMITS_FILE_MAX];
	ssize_t n = pread(fd, buf, sizeof buf, 0);
	// An empty file, a read error and a file of 4096 bytes or more all end here, and file_bind
	// then treats the file as corrupt.
	if (n <= 0 || n >= (ssize_t)sizeof buf)
		return "failed to read buffer";
	bool no_memory;
	struct json_object *doc =
	    rvl_json_parse_text(buf, (size_t)n, &no_memory);
	if (no_memory)
		return "out of memory";
	if (doc == nullptr)
		return "serialized invalid json";
	const char *message = nullptr;
	struct json_object *s, *v;
	if (!json_object_object_get_ex(doc, "submissions", &s) ||
	    !json_object_is_type(s, json_type_object))
		message = "no json found";
	else if (!json_object_object_get_ex(s, "counter", &v))
		message = "no counter value found";
	else {
		// Counts outside 1 to 4294967295 become 0 instead of failing the load: -3 and 5000000000
		// both read as 0. A missing key, in contrast, makes the whole file corrupt.
		int64_t c = json_object_get_int64(v);
		*counter = c >= 1 && c <= 4294967295 ? (uint32_t)c : 0;
		if (!json_object_object_get_ex(s, "rejected", &v))
			message = "no rejected value found";
		else {
			int64_t r = json_object_get_int64(v);
			*rejected = r >= 1 && r <= 4294967295 ? (uint32_t)r : 0;
			if (!json_object_object_get_ex(s, "month", &v))
				message = "no month value found";
			else {
				// January is 0, and so is the result for an out-of-range month such as 12.
				int64_t m = json_object_get_int64(v);
				*month = m >= 1 && m <= 11 ? (int)m : 0;
			}
		}
	}
	// Frees s and v as well, which are borrowed from doc; the message is a string literal and
	// stays valid.
	json_object_put(doc);
	return message;
}

// Steps 6 to 8: the counters file, opened (or taken over from the previous
// record) and, at load, read back.
bool
file_bind(limits_record *r, limits_record *previous, rvl_universe_t *u,
    mox_op_t op, bool *created, mox_error_t *error)
{
	rvl_error_t e = {};
	// Opens the universe's namespace, then "_limits" inside it, then its backend. A failed step
	// leaves null for the next ones, so one check at the end covers all three, and e carries the
	// reason.
	rvl_ns_t *uns =
	    rvl_universe_ns_open(u, nullptr, 0, O_RDWR | O_CREAT, &e);
	rvl_ns_t *lns = uns != nullptr
	    ? rvl_ns_open(uns, nullptr, "_limits", RVL_NS_F_UNMANAGED,
	          O_RDWR | O_CREAT, &e)
	    : nullptr;
	rvl_ns_backend_t *nsb = lns != nullptr
	    ? rvl_ns_backend_open(
	          lns, nullptr, RVL_NS_F_UNMANAGED, O_RDWR | O_CREAT, &e)
	    : nullptr;
	if (nsb == nullptr)
		return mox_refuse(error,
		    e.static_msg != nullptr ? e.static_msg
		                            : "failed to open namespace",
		    e.errnum);
	char name[32];
	// The id is written in hex: universe 26 gets 1a.json.
	snprintf(name, sizeof name, "%lx.json", (unsigned long)r->universe_id);
	char dir[4096];
	if (rvl_ns_path(dir, sizeof dir, lns, nsb->storage) < 0)
		return mox_refuse(error, "failed to generate path");
	if (asprintf(&r->path, "%s/%s", dir, name) < 0) {
		// asprintf leaves the pointer undefined on failure, and record_free will pass it to free.
		r->path = nullptr;
		return mox_refuse(error, "failed to materialize path");
	}

	// Moves the descriptor instead of reopening the file. Setting the old one to -1 keeps
	// record_free from closing it when the previous record goes; if a later step fails, create
	// moves it back.
	if (previous != nullptr && previous->fd >= 0) {
		r->fd = previous->fd;
		previous->fd = -1;
	} else {
		int dfd = rvl_ns_backend_dir_open(nsb, nullptr);
		if (dfd < 0)
			return mox_refuse(
			    error, "failed to initialize state", errno);
		bool fresh = false;
		// Tries an existing file first and creates one only on ENOENT. With O_EXCL, success of the
		// second call proves that the file was made here, which is what lets create unlink it
		// after a failure.
		r->fd = openat(dfd, name, O_RDWR | O_CLOEXEC);
		if (r->fd < 0 && errno == ENOENT) {
			fresh = true;
			r->fd = openat(dfd, name,
			    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		}
		// Saved before close, which may overwrite errno.
		int e = errno;
		close(dfd);
		if (fresh) {
			if (r->fd < 0)
				return mox_refuse(
				    error, "failed to create state", e);
			*created = true;
			if (!disk_write(r))
				return mox_refuse(
				    error, "failed to update state");
			return true;
		}
		if (r->fd < 0)
			return mox_refuse(
			    error, "failed to initialize state", e);
	}
	// On a refresh or change the counts in the universe record are live and can be newer than the
	// file, so reading it back would lose submissions.
	if (op != MOX_OP_CREATE)
		return true;

	uint32_t counter = 0, rejected = 0;
	int month = 0;
	const char *corrupt = file_read(r->fd, &counter, &rejected, &month);
	rvl_limit_t *l = r->submissions.limits;
	if (corrupt != nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "limit snapshot is corrupt for %s/%s and has been "
		    "reinitialized\n",
		    u->name, name);
		// Rewrite from the current counts: make the snapshot differ.
		r->submissions.snapshot.counter = UINT32_MAX;
		if (!disk_write(r))
			return mox_refuse(error, "failed to reload state");
		return true;
	}
	r->submissions.snapshot.counter = counter;
	r->submissions.snapshot.rejected = rejected;
	// Hard 0 lifts the limit while the counts are being replaced, so no submission is judged
	// against a half-restored state. limits_read sets the real limit afterwards.
	__atomic_store_n(&l->hard, 0, __ATOMIC_RELEASE);
	// With a file of counter 40 from the current month, counting resumes at 40; from another month
	// it starts at 0.
	if (month == r->submissions.month) {
		__atomic_store_n(&l->counter, counter, __ATOMIC_RELEASE);
		__atomic_store_n(&l->rejected, rejected, __ATOMIC_RELEASE);
	} else {
		// Counts of another month never limit this one: start from
		// zero, and write the zeros at the next flush.
		__atomic_store_n(&l->counter, 0, __ATOMIC_RELEASE);
		__atomic_store_n(&l->rejected, 0, __ATOMIC_RELEASE);
	}
	return true;
}

// Decides whether the definition has a quota at all. Without "submissions" or its "period" it
// succeeds with has_quota false, and create then skips file_bind and limits_read.
bool
definition_read(limits_record *r, struct json_object *def, bool debug,
    bool *has_quota, mox_error_t *error)
{
	struct json_object *subs, *v;

	*has_quota = false;
	if (!json_object_object_get_ex(def, "submissions", &subs) ||
	    !json_object_object_get_ex(subs, "period", &v))
		return true;
	*has_quota = true;
	// json-c returns a JSON null as a null pointer, so "period": null is refused, while an absent
	// period means no quota.
	if (v == nullptr)
		return mox_refuse_object(error, "no period specified");
	if (!json_object_is_type(v, json_type_string) ||
	    strcmp(json_object_get_string(v), "month") != 0)
		return mox_refuse_object(error, "must specify a month period");
	// An absent day counts as 1.
	int64_t day = 1;
	if (json_object_object_get_ex(subs, "day", &v))
		day = json_object_get_int64(v);
	if (day < 1 || day > 31)
		return mox_refuse_object(
		    error, "day must be valid calendar day");
	r->submissions.day = (uint32_t)day;
	(void)debug;
	return true;
}

// Call only after definition_read has reported a quota: the lookup of "submissions" is not checked
// here, and subs would be unset without it.
bool
limits_read(
    limits_record *r, struct json_object *def, bool debug, mox_error_t *error)
{
	struct json_object *subs, *limit;
	json_object_object_get_ex(def, "submissions", &subs);
	if (!json_object_object_get_ex(subs, "limit", &limit))
		return mox_refuse_object(error, "no limits specified");
	if (!json_object_is_type(limit, json_type_array) ||
	    json_object_array_length(limit) != 2)
		return mox_refuse_object(
		    error, "limit must be an array of form [soft,hard]");
	int64_t soft =
	    json_object_get_int64(json_object_array_get_idx(limit, 0));
	int64_t hard =
	    json_object_get_int64(json_object_array_get_idx(limit, 1));
	// Checked as 64-bit values before the narrowing casts. An element that json-c cannot turn into
	// a number arrives as 0 and is refused too.
	if (soft < 1 || hard < 1 || soft > UINT32_MAX || hard > UINT32_MAX)
		return mox_refuse_object(
		    error, "limits must be greater than 0");
	// [100,200] gives values 100 and 200, or 100 and 0 in debug mode, where the zero turns
	// refusals off while counting goes on. Storing hard in the universe record is what puts the
	// limit into force.
	r->submissions.values[0] = (uint32_t)soft;
	r->submissions.values[1] = debug ? 0 : (uint32_t)hard;
	__atomic_store_n(&r->submissions.limits->hard, r->submissions.values[1],
	    __ATOMIC_RELEASE);
	return true;
}

// Serves create, refresh and change alike: it builds a complete new record and swaps it in only
// once every step has succeeded. After the first failure ok stays false, the remaining steps are
// skipped, and the cleanup near the end undoes the work in one place.
bool
create(limits_object *o, mox_op_t op, mox_error_t *error)
{
	auto *r = new (std::nothrow) limits_record();
	if (r == nullptr)
		return mox_refuse(error, "allocation failure", ENOMEM);
	// Must precede the first possible record_free, since the zero from value initialisation is a
	// valid descriptor.
	r->fd = -1;
	r->universe_id = (uint64_t)o->universe;
	r->submissions.month = current_month();
	limits_record *previous = record_of_universe(r->universe_id);
	bool created = false;

	rvl_universe_t *u = rvl_universe_from_id(r->universe_id);
	struct json_object *def = nullptr;
	bool ok =
	    u != nullptr || mox_refuse_object(error, "universe not found");
	if (ok) {
		r->submissions.limits = &u->limits.submissions;
		const char *text =
		    o->definition != nullptr ? o->definition : "";
		bool no_memory;
		def = rvl_json_parse_text(text, strlen(text), &no_memory);
		ok = def != nullptr ||
		    (no_memory
		            ? mox_refuse(error, "allocation failure", ENOMEM)
		            : mox_refuse_object(
		                  error, "definition is not valid json"));
	}
	bool debug = false, quota = false;
	if (ok) {
		struct json_object *v;
		if (json_object_object_get_ex(def, "debug", &v))
			debug = json_object_get_boolean(v);
		ok = definition_read(r, def, debug, &quota, error);
	}
	if (ok && quota) {
		r->submissions.snapshot = {};
		// The order matters: file_bind clears the hard limit while loading counts, so limits_read
		// has to come second or its limit would be lost.
		ok = file_bind(r, previous, u, op, &created, error) &&
		    limits_read(r, def, debug, error);
	}
	if (def != nullptr)
		json_object_put(def);
	if (ok && o->metadata != nullptr) {
		bool no_memory;
		r->metadata_json = rvl_json_parse_text(
		    o->metadata, strlen(o->metadata), &no_memory);
		ok = r->metadata_json != nullptr ||
		    (no_memory
		            ? mox_refuse(error, "allocation failure", ENOMEM)
		            : mox_refuse_object(
		                  error, "definition is not valid json"));
		if (ok && (r->metadata = strdup(o->metadata)) == nullptr)
			ok = mox_refuse(error, "allocation failure", ENOMEM);
	}
	if (!ok) {
		// Only a file made by this call is removed; one that was there before holds counts worth
		// keeping.
		if (r->fd >= 0 && created && r->path != nullptr)
			unlink(r->path);
		if (previous != nullptr && r->fd >= 0 && previous->fd < 0 &&
		    !created) {
			// Give a descriptor taken over back to its owner.
			previous->fd = r->fd;
			r->fd = -1;
		}
		record_free(r);
		return false;
	}
	// The new record goes in before the old one comes out, so the universe is not left without a
	// record in between. Freeing is deferred because readers of the array may still hold the old
	// pointer.
	rvl_array_append(&limits_ctx.records, r);
	if (previous != nullptr) {
		rvl_array_remove(&limits_ctx.records, previous);
		rvl_smr_defer(record_free, previous);
	}
	o->header.owner = r;
	return true;
}

// Whether the deletion whose route closure is `closure` (its cascade, or
// NULL) takes the universe `id` with it.
bool
universe_goes_with(const void *closure, int64_t id)
{
	// True only when the cascade started at a universe object with this id. A null closure, or a
	// cascade with another root, means the limits object is being deleted while its universe
	// stays.
	const auto *cascade = static_cast<const mox_cascade_t *>(closure);
	return cascade != nullptr && cascade->root != nullptr &&
	    strcmp(cascade->root->path, "configuration/universe") == 0 &&
	    reinterpret_cast<const mox_configuration_universe_t *>(
	        cascade->root)
	            ->id == id;
}

bool
remove(limits_object *o, void *closure, mox_error_t *error)
{
	auto *r = static_cast<limits_record *>(o->header.owner);
	// A live object's record is there: not finding it is the host's.
	if (r == nullptr)
		return mox_refuse(error, "universe not found");
	rvl_universe_t *u = rvl_universe_from_id(r->universe_id);
	if (universe_goes_with(closure, (int64_t)r->universe_id)) {
		// Deleted with its universe, the counts stay in its store:
		// set aside with it, or read back when the deletion is
		// undone.
		(void)disk_write(r);
		rvl_array_remove(&limits_ctx.records, r);
		o->header.owner = nullptr;
		rvl_smr_defer(record_free, r);
		return true;
	}
	// The universe remains, so its counts are cleared and the hard limit lifted; later submissions
	// are counted but not refused. Unlinking the file below makes a limits object created
	// afterwards start from zero.
	if (u != nullptr) {
		__atomic_store_n(
		    &u->limits.submissions.counter, 0, __ATOMIC_RELEASE);
		__atomic_store_n(
		    &u->limits.submissions.rejected, 0, __ATOMIC_RELEASE);
		__atomic_store_n(
		    &u->limits.submissions.hard, 0, __ATOMIC_RELEASE);
	}
	rvl_array_remove(&limits_ctx.records, r);
	if (r->path != nullptr)
		unlink(r->path);
	o->header.owner = nullptr;
	rvl_smr_defer(record_free, r);
	return true;
}

bool
limits_shutdown(const struct signalfd_siginfo *)
{
	rvl_log(RVL_LOG_DEBUG, "Flushing limits to disk...\n");
	// Runs the same flush as the periodic tick, so counts since the last tick reach the disk.
	// Write failures are logged by disk_write and do not hold up the shutdown.
	rvl_limits_periodic();
	rvl_log(RVL_LOG_DEBUG, "Flushing limits to disk completed.\n");
	return true;
}

bool
_limits_event_1_handler(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error)
{
	return rvl_limits_event(model, op, object, state, error);
}

} // namespace

void
_mox_i_register_limits_1(void)
{
	mox_route("configuration/limits", _limits_event_1_handler, 0);
}

void
rvl_limits_subsystem_init(struct json_object *)
{
	// A repeated call does nothing, which keeps the array from being reset and the shutdown
	// handler from being registered twice.
	if (limits_ctx.ready)
		return;
	if (!rvl_array_init(&limits_ctx.records, 4)) {
		rvl_log(RVL_LOG_EMERG, "Failed to initialize limits.\n");
		rvl_exit_failure();
	}
	rvl_signal_shutdown_register_handler(limits_shutdown);
	limits_ctx.ready = true;
}

bool
rvl_limits_event(mox_model_t *, mox_op_t op, mox_object_header_t *object,
    void *state, mox_error_t *error)
{
	auto *o = reinterpret_cast<limits_object *>(object);

	// The meaning of state depends on op: for a deletion it is the cascade or null, and for
	// MOX_OP_STATE it is the buffer to print into.
	switch (op) {
	case MOX_OP_CREATE:
	case MOX_OP_REFRESH:
	case MOX_OP_MUTATE:
		return create(o, op, error);
	case MOX_OP_DELETE:
		return remove(o, state, error);
	case MOX_OP_STATE: {
		auto *r = static_cast<limits_record *>(object->owner);
		if (r == nullptr || r->submissions.limits == nullptr)
			return true;
		rvl_cbuf_printf(static_cast<rvl_cbuf_t **>(state),
		    "\t\"submissions\":{\n\t\t\"counter\":%u,"
		    "\n\t\t\"rejected\":%u,\n\t\t\"month\":%d\n\t}\n",
		    __atomic_load_n(
		        &r->submissions.limits->counter, __ATOMIC_ACQUIRE),
		    __atomic_load_n(
		        &r->submissions.limits->rejected, __ATOMIC_ACQUIRE),
		    r->submissions.month);
		return true;
	}
	default:
		return true;
	}
}

bool
rvl_limits_submission_admit(rvl_universe_t *u)
{
	rvl_limit_t *l = &u->limits.submissions;
	uint32_t hard = __atomic_load_n(&l->hard, __ATOMIC_ACQUIRE);
	// Zero means no limit is in force, as in debug mode, during a load or after the object's
	// deletion. The submission is still counted.
	if (hard == 0) {
		__atomic_fetch_add(&l->counter, 1, __ATOMIC_ACQ_REL);
		return true;
	}
	uint32_t c = __atomic_load_n(&l->counter, __ATOMIC_ACQUIRE);
	for (;;) {
		if (c >= hard) {
			__atomic_fetch_add(&l->rejected, 1, __ATOMIC_ACQ_REL);
			return false;
		}
		// A plain add could overshoot the limit. With hard 100 and c 99 in two callers, one swaps
		// in 100; the other's exchange fails, reloads c as 100, and the check above rejects it.
		if (__atomic_compare_exchange_n(&l->counter, &c, c + 1, false,
		        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			return true;
	}
}

bool
rvl_limits_attachment_ok(const rvl_universe_t *u)
{
	uint32_t hard =
	    __atomic_load_n(&u->limits.submissions.hard, __ATOMIC_ACQUIRE);
	// Only reads, so the answer may be outdated a moment later. With hard 100 it turns false once
	// the hundredth submission has been counted.
	return hard == 0 ||
	    __atomic_load_n(&u->limits.submissions.counter, __ATOMIC_ACQUIRE) <
	    hard;
}

void
rvl_limits_periodic(void)
{
	rvl_log(RVL_LOG_DEBUG, "Initiating limits counter flush...\n");
	rvl_array_reader g(&limits_ctx.records);
	for (uint32_t i = 0; i < limits_ctx.records.length; i++) {
		auto *r =
		    static_cast<limits_record *>(limits_ctx.records.value[i]);
		// Skips records without a file. A failed write does not stop the loop, so one universe's
		// disk error leaves the others to be flushed.
		if (r->fd >= 0)
			(void)disk_write(r);
	}
}

struct json_object *
rvl_limits_metadata_get(const rvl_universe_t *u)
{
	if (u == nullptr)
		return nullptr;
	limits_record *r = record_of_universe(u->id);
	// Borrowed: no reference is taken, and the object goes away with its record, so callers must
	// not release it or keep it.
	return r != nullptr ? r->metadata_json : nullptr;
}

bool
rvl_limits_render_json(struct rvl_cbuf **b, const struct rvl_cred *cred)
{
	const rvl_user_t *user = cred != nullptr && cred->session != nullptr
	    ? rvl_session_user_get(cred->session)
	    : nullptr;
	bool first = true;

	if (rvl_cbuf_printf(b, "{") < 0)
		return false;
	rvl_array_reader g(&limits_ctx.records);
	for (uint32_t i = 0; i < limits_ctx.records.length; i++) {
		auto *r =
		    static_cast<limits_record *>(limits_ctx.records.value[i]);
		rvl_universe_t *u = rvl_universe_from_id(r->universe_id);
		// Records whose universe is gone or closed to this user are left out silently, so the
		// reply does not hint at them.
		if (u == nullptr || !rvl_user_access(user, u))
			continue;
		char *name = nullptr;
		if (!rvl_string_json_escape(&name, u->name))
			return false;
		const rvl_limit_t *l = &u->limits.submissions;
		const char *metadata = r->metadata_json != nullptr
		    ? rvl_json_text(
		          r->metadata_json, JSON_C_TO_STRING_PLAIN, nullptr)
		    : "null";
		if (metadata == nullptr) {
			free(name);
			return false;
		}
		// "limit" is the hard limit in force, read live from the universe; "limits" is the
		// configured soft and hard pair. In debug mode a [100,200] definition shows limit 0 and
		// limits [100,0].
		int n = rvl_cbuf_printf(b,
		    "%s\"%s\":{\"id\":%llu,\"submissions\":{\"limit\":%u,"
		    "\"counter\":%u,\"rejected\":%u,\"limits\":[%u,%u]},"
		    "\"metadata\":%s}",
		    first ? "" : ",", name, (unsigned long long)u->id,
		    __atomic_load_n(&l->hard, __ATOMIC_ACQUIRE),
		    __atomic_load_n(&l->counter, __ATOMIC_ACQUIRE),
		    __atomic_load_n(&l->rejected, __ATOMIC_ACQUIRE),
		    r->submissions.values[0], r->submissions.values[1],
		    metadata);
		free(name);
		if (n < 0)
			return false;
		// Cleared only after an entry was written, so skipped records leave no stray comma.
		first = false;
	}
	return rvl_cbuf_printf(b, "}") >= 0;
}

rvl_url_handler_status_t
rvl_url_handler_limits(
    const rvl_httpd_request_t *q, rvl_httpd_response_t *r, void *)
{
	rvl_cred_t cred;

	rvl_httpd_response_header_set(r, "Content-Type", "application/json");
	// The credential first: nobody learns without one whether a universe
	// exists. One the caller may not see is answered as one that does not
	// exist, or as none named.
	if (!rvl_httpd_authenticate(&cred, q, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_INVALID_TOKEN);
		// A refusal is a finished response, hence RVL_URL_OK; RVL_URL_ERROR is kept for a body
		// that could not be rendered. Methods other than GET pass the same checks and get no body.
		return RVL_URL_OK;
	}
	if (!rvl_cred_universe_visible(&cred, rvl_httpd_request_universe(q))) {
		rvl_httpd_response_error(r, RVL_HTTPD_E_MALFORMED_REQ);
		return RVL_URL_OK;
	}
	if (rvl_httpd_request_method_get(q) == RVL_HTTP_GET &&
	    !rvl_limits_render_json(rvl_httpd_response_body_get(r), &cred))
		return RVL_URL_ERROR;
	return RVL_URL_OK;
}
