// The object-age criterion: selects the objects of the covered project
// namespaces that reached an age, oldest first, in batches of up to 16384
// identifiers per namespace, and arms one timer for the next object to come
// of age. Everything but the wake-up requests runs on the "rp" unit.

#include <errno.h>
#include <inttypes.h>
#include <json-c/json.h>
#include <pthread.h>
#include <qf/json.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/invariant.h"
#include "base/log.h"
#include "base/lut.h"
#include "base/misc.h"
#include "core/smr.h"
#include "core/timer.h"
#include "objstore/loader.h"
#include "objstore/object.h"
#include "objstore/rp.h"

namespace {

// Merges the objects of several namespaces into one stream by change time and hands the old ones
// to the rule's actions. parse_object_age builds the record, objage_start walks the namespaces and
// runs the first evaluation, and later ones come from the timer or from request, which the
// namespace events call. evaluate repeats pass until no new request is pending; pass batches the
// due objects, flushes them and arms the timer for the first one still too young. oit.lock guards
// the instance list, while target and count are atomics that requests change without it.
constexpr uint32_t kBatch = 16384;
constexpr int64_t kBackoffSeconds = 2;

struct objage;

// One covered namespace that owns objects: its place in the object table and the batch collected
// from it.
struct instance {
	rvl_ck_entry_t smr; // first: the entry is the instance
	// Stands on the next object not yet taken; everything before it has been passed or sits in the
	// batch.
	struct rvl_lut_iterator it;
	rvl_ns_t *ns;
	uint32_t n_objects;
	bool cursor;          // the candidate at the position is chosen
	int64_t cursor_ctime; // its change time
	LIST_ENTRY(instance) linkage;
	// Only the first n_objects entries are valid. At 8 bytes each the array takes 131072 bytes, so
	// instances belong on the heap.
	uint64_t objects[kBatch];
};

struct objage {
	rvl_rp_rule_criterion_t crit; // first: the criterion is the record
	rvl_rp_op_t op;
	uint64_t value;
	rvl_io_timer_t *timer;
	rvl_rp_rule_t *rule;
	struct {
		LIST_HEAD(, instance) list;
		pthread_mutex_t lock;
	} oit;
	// Where the next pass resumes, and the object reported as next. Null means start at the head
	// of the list.
	instance *inst;
	// Earliest time a pending request asked for; 0 means idle, and only then does a request send a
	// task.
	uint64_t target;
	// Number of requests made for exactly the current target, so that a repeat at the same second
	// is still noticed.
	uint32_t count;
	// The time the timer is armed for, or RVL_RP_TIME_NONE when none is pending.
	int64_t expiry;
	std::vector<rvl_ns_t *> *listened; // under oit.lock
	rvl_ck_entry_t smr;
};

objage *
of(rvl_rp_rule_criterion_t *c)
{
	return reinterpret_cast<objage *>(c);
}

void evaluate(objage *c);

void *
evaluate_task(rvl_pu_task_t *, void *cl)
{
	evaluate(static_cast<objage *>(cl));
	return nullptr;
}

// Lock-free: an evaluation at t (0: now) is requested unless an earlier
// one is pending; only the request that wakes an idle criterion sends.
void
request(objage *c, uint64_t t)
{
	if (t == 0)
		t = (uint64_t)rvl_rp_now();
	uint64_t seen = __atomic_load_n(&c->target, __ATOMIC_ACQUIRE);
	// The target only moves down while it is set. With 100 pending, a request for 90 lowers it,
	// another for 100 raises the count, and one for 120 falls through.
	while (seen == 0 || seen >= t) {
		if (seen == t) {
			__atomic_add_fetch(&c->count, 1, __ATOMIC_ACQ_REL);
			return;
		}
		if (__atomic_compare_exchange_n(&c->target, &seen, t, false,
		        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
			__atomic_store_n(&c->count, 1, __ATOMIC_RELEASE);
			// A target that was already set belongs to an evaluation under way or waiting for its
			// timer, which compares target and count itself, so no second task is sent.
			if (seen == 0) {
				rvl_log(RVL_LOG_DEBUG, "[%p] Restart.\n",
				    (void *)c);
				rp_send(evaluate_task, c, nullptr);
			}
			return;
		}
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] Already active.\n", (void *)c);
}

int64_t
ctime_of(rvl_object_t *obj)
{
	// Zero stands for a time not read yet, so the metadata is loaded first and the field read
	// again.
	if (__atomic_load_n(&obj->stat.ost_ctime, __ATOMIC_RELAXED) == 0)
		rvl_object_metadata_load(obj, nullptr);
	return __atomic_load_n(&obj->stat.ost_ctime, __ATOMIC_RELAXED);
}

// Called under the namespace's lock: the time is the one already read
// from the file, or now.
void
on_object_create(rvl_object_t *obj, void *cl)
{
	int64_t t = obj != nullptr
	    ? __atomic_load_n(&obj->stat.ost_ctime, __ATOMIC_RELAXED)
	    : 0;
	request(static_cast<objage *>(cl), t > 0 ? (uint64_t)t : 0);
}

void visit(objage *c, rvl_ns_t *ns);

void
on_ns_create(rvl_ns_t *ns, void *cl)
{
	auto *c = static_cast<objage *>(cl);
	if (rvl_ns_flags(ns) & RVL_NS_F_UNMANAGED)
		return;
	// visit expects the lock to be held, and the request follows once it is released.
	pthread_mutex_lock(&c->oit.lock);
	visit(c, ns);
	pthread_mutex_unlock(&c->oit.lock);
	request(c, 0);
}

void
instance_reclaim(rvl_ck_entry_t *entry)
{
	free(reinterpret_cast<instance *>(entry));
}

void
on_ns_delete(rvl_ns_t *ns, void *cl)
{
	auto *c = static_cast<objage *>(cl);
	pthread_mutex_lock(&c->oit.lock);
	instance *i;
	LIST_FOREACH(i, &c->oit.list, linkage)
	{
		if (i->ns != ns)
			continue;
		LIST_REMOVE(i, linkage);
		// A later pass starts from inst, so it must not keep pointing at an instance that left the
		// list.
		if (c->inst == i)
			c->inst = nullptr;
		// objage_to_json reads inst without the lock, so the memory is given back through SMR and
		// not freed here.
		rvl_smr_call(&i->smr, instance_reclaim);
		break;
	}
	pthread_mutex_unlock(&c->oit.lock);
}

void
listen(objage *c, rvl_ns_t *ns, bool objects)
{
	auto *l = static_cast<rvl_ns_event_listener_t *>(
	    calloc(1, sizeof(rvl_ns_event_listener_t)));
	rvl_assert(l != nullptr);
	// The criterion is also the key by which objage_cleanup finds this listener again.
	l->cl = c;
	l->object_create = objects ? on_object_create : nullptr;
	l->ns_create = on_ns_create;
	l->ns_delete = on_ns_delete;
	rvl_ns_event_add(ns, l);
	c->listened->push_back(ns);
}

// Under the iterator-set lock.
void
visit(objage *c, rvl_ns_t *ns)
{
	rvl_log(RVL_LOG_DEBUG, "[%p] Discovered, flags=%d\n", (void *)ns,
	    (int)rvl_ns_flags(ns));
	// Owned namespaces get a listener and an instance; others that are managed get a listener for
	// child namespaces only. An unmanaged one that is not owned gets neither, yet its children are
	// still visited.
	if (rvl_ns_flags(ns) & RVL_NS_F_OWNED) {
		listen(c, ns, true);
		auto *i = static_cast<instance *>(calloc(1, sizeof(instance)));
		rvl_assert(i != nullptr);
		i->ns = ns;
		rvl_lut_iterator_init(&i->it, &ns->objects);
		LIST_INSERT_HEAD(&c->oit.list, i, linkage);
		rvl_log(RVL_LOG_DEBUG, "oit %p: added ns-it %p\n", (void *)c,
		    (void *)i);
	} else if ((rvl_ns_flags(ns) & RVL_NS_F_UNMANAGED) == 0) {
		listen(c, ns, false);
	}
	// The children are copied under the namespace's lock and visited after it is released, so the
	// recursion never holds one namespace's lock while taking another's.
	std::vector<rvl_ns_t *> children;
	rvl_ns_lock(ns);
	rvl_ns_t *child;
	LIST_FOREACH(child, &ns->cache, linkage)
	children.push_back(child);
	rvl_ns_unlock(ns);
	for (rvl_ns_t *ch : children)
		visit(c, ch);
}

// The change time of the object at the instance's position, past empty
// slots; false at the end. The slot answers from its word or its record;
// lacking the time, the record is looked up and the file read.
bool
at_position(instance *i, int64_t *ctime)
{
	void *v;
	// The iterator is left on the object found, so asking again gives the same object until pass
	// takes it and advances.
	while (rvl_lut_iterator_get(&i->it, &v)) {
		if (rvl_ns_slot_present(v)) {
			int64_t t = rvl_ns_slot_ctime(v);
			if (t == 0) {
				rvl_object_t *obj = rvl_ns_object_get(i->ns,
				    rvl_lut_iterator_index(&i->it), i);
				if (obj == nullptr) {
					// Gone meanwhile: look again; still
					// there (no memory): stop here for now.
					void *again;
					if (rvl_lut_iterator_get(&i->it, &again) &&
					    rvl_ns_slot_present(again))
						return false;
					continue;
				}
				t = ctime_of(obj);
				rvl_object_close(obj, i);
			}
			*ctime = t;
			return true;
		}
		rvl_lut_iterator_advance(&i->it);
	}
	return false;
}

bool
flush(objage *c, instance *i)
{
	if (i->n_objects == 0) {
		rvl_log(RVL_LOG_DEBUG, "[%s] No objects, ignoring\n",
		    i->ns->loc.name);
		return true;
	}
	rvl_log(RVL_LOG_DEBUG, "[%s] Executing actions on %u objects\n",
	    i->ns->loc.name, i->n_objects);
	// A failing action leaves n_objects as it is. The iterator has already moved past these
	// identifiers, so the batch is their only record, and the next flush runs all actions on it
	// again from the first.
	for (rvl_rp_rule_action_t *a = c->rule->actions; a != nullptr;
	     a = a->next)
		if (!a->execute(a, i->ns, i->objects, i->n_objects))
			return false;
	i->n_objects = 0;
	return true;
}

void
arm(objage *c, int64_t when)
{
	// The rvl_assert expressions here do the timer work themselves, so they have to be evaluated
	// in every build. A pending timer is disarmed before it gets its new time.
	if (rvl_io_timer_is_armed(c->timer))
		rvl_assert(rvl_io_timer_disarm(c->timer));
	rvl_assert(rvl_io_timer_reset(c->timer, when));
	rvl_assert(rvl_io_timer_arm(c->timer));
	rvl_log(RVL_LOG_DEBUG, "[%p] Scheduled new timer %jd, old timer %jd\n",
	    (void *)c, (intmax_t)when, (intmax_t)c->expiry);
	c->expiry = when;
}

// One pass; false when evaluation must stop (backing off or quiescing).
bool
pass(objage *c, rvl_rp_t *rp)
{
	// Returning here leaves target untouched. During a backoff the timer resumes the work, after
	// objage_update has cleared the flag.
	uint32_t flags = __atomic_load_n(&rp->flags, __ATOMIC_ACQUIRE);
	if (flags & (RVL_RP_F_QUIESCING | RVL_RP_F_BACKOFF)) {
		rvl_log(RVL_LOG_DEBUG, "[%p] Ack quiescing.\n", (void *)c);
		return false;
	}
	int64_t now = rvl_rp_now();
	if (!rvl_loader_objects_ready()) {
		// Until the start-up loader has synchronised the object tables
		// (and before it has even started), a slot it has not settled
		// yet looks like one a deletion holds (and the loader would take
		// it back from under the deletion): nothing is selected before,
		// the timer looks again.
		static bool noted;
		// The flag is static, so the notice is logged once per process and not once per criterion.
		if (!__atomic_exchange_n(&noted, true, __ATOMIC_ACQ_REL))
			rvl_log(RVL_LOG_NOTICE,
			    "Retention waits for the objects to be loaded.\n");
		arm(c, now + 1);
		return false;
	}
	pthread_mutex_lock(&c->oit.lock);
	instance *inst =
	    c->inst != nullptr ? c->inst : LIST_FIRST(&c->oit.list);
	// The choice of the last pass may be outdated, as another namespace may now offer an older
	// object, so it is made afresh.
	if (inst != nullptr)
		inst->cursor = false;
	// Both values are read before the scan, so a request arriving during it shows up as a
	// difference in the checks below.
	uint64_t seen_target = __atomic_load_n(&c->target, __ATOMIC_ACQUIRE);
	uint32_t seen_count = __atomic_load_n(&c->count, __ATOMIC_ACQUIRE);
	rvl_log(RVL_LOG_DEBUG,
	    "[%p@%jd+%u] Processing object-age criterion in oit %p at %jd.\n",
	    (void *)c, (intmax_t)seen_target, seen_count, (void *)&c->oit,
	    (intmax_t)now);
	int64_t next = RVL_RP_TIME_NONE;
	bool flush_failed = false;
	for (;;) {
		bool found = inst != nullptr && inst->cursor;
		if (!found) {
			int64_t best = 0;
			instance *holder = nullptr;
			instance *i =
			    inst != nullptr ? inst : LIST_FIRST(&c->oit.list);
			// Goes once round the list from the current instance and keeps the oldest candidate.
			// The comparison is strict, so on equal times the instance met first wins, which keeps
			// the work in the current namespace. The start is in the list because on_ns_delete
			// clears inst when it removes that instance.
			for (instance *start = i; i != nullptr;) {
				int64_t t;
				if (at_position(i, &t) &&
				    (holder == nullptr || t < best)) {
					holder = i;
					best = t;
				}
				i = LIST_NEXT(i, linkage) != nullptr
				    ? LIST_NEXT(i, linkage)
				    : LIST_FIRST(&c->oit.list);
				if (i == start)
					break;
			}
			inst = holder;
			if (inst != nullptr) {
				inst->cursor = true;
				inst->cursor_ctime = best;
				found = true;
			}
		}
		// Stored even when the object turns out too young, since objage_to_json shows this
		// position as the next object.
		c->inst = inst;
		if (!found) {
			next = RVL_RP_TIME_NONE;
			break;
		}
		int64_t ct = inst->cursor_ctime;
		uint64_t id = rvl_lut_iterator_index(&inst->it);
		// parse_object_age accepts no other operator, so the test on op holds for each criterion
		// it builds.
		bool match = c->op == RVL_RP_OP_GE &&
		    rvl_rp_age_reached(ct, now, c->value);
		rvl_log(RVL_LOG_DEBUG,
		    "[%p/%s] Checking object %" PRIx64 " (ctime %jd): %s\n",
		    (void *)c, inst->ns->loc.name, id,
		    (intmax_t)ct, match ? "match" : "no match");
		// The scan ends at the first object that is too young. This relies on change times not
		// falling as the index rises within a namespace; an older object behind a younger one
		// would have to wait for it.
		if (!match) {
			next = rvl_rp_age_due(ct, c->value);
			break;
		}
		// A full batch has to go out before the next identifier is stored. If that fails, the
		// current object has not been taken and the next pass finds it again.
		if (inst->n_objects == kBatch && !flush(c, inst)) {
			flush_failed = true;
			break;
		}
		inst->objects[inst->n_objects++] = id;
		inst->cursor = false;
		rvl_lut_iterator_advance(&inst->it);
	}
	// A request came in during the scan, so another pass runs before anything is flushed. The
	// batches keep what they hold and go on filling.
	if (!flush_failed &&
	    (__atomic_load_n(&c->target, __ATOMIC_ACQUIRE) < seen_target ||
	        __atomic_load_n(&c->count, __ATOMIC_ACQUIRE) > seen_count)) {
		pthread_mutex_unlock(&c->oit.lock);
		rvl_log(RVL_LOG_DEBUG, "[%p] Reevaluating @ %jd+%u.\n",
		    (void *)c, (intmax_t)c->target, c->count);
		return true;
	}
	instance *i;
	// If the scan already failed to flush, the first turn leaves the loop without running actions
	// again.
	LIST_FOREACH(i, &c->oit.list, linkage)
	{
		if (flush_failed || !flush(c, i)) {
			flush_failed = true;
			break;
		}
	}
	pthread_mutex_unlock(&c->oit.lock);
	if (flush_failed) {
		rvl_log(RVL_LOG_DEBUG, "[%p] flush failed, backing off.\n",
		    (void *)c);
		// The flag sits on the policy, so passes of its other rules stop at it too, until a timer
		// callback clears it.
		__atomic_or_fetch(
		    &rp->flags, RVL_RP_F_BACKOFF, __ATOMIC_ACQ_REL);
		// At 1000 with nothing else due the retry is set for 1002; an object due at 1001 brings it
		// forward to 1001.
		arm(c, std::min(now + kBackoffSeconds, next));
		return false;
	}
	// A timer that is already earlier is kept: it fires, finds what is due by then and arms the
	// next one.
	if (next == RVL_RP_TIME_NONE)
		rvl_log(RVL_LOG_DEBUG, "No new timer to schedule; sleeping.\n");
	else if (next < c->expiry)
		arm(c, next);
	else
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] New timer is not earlier (%lu >= %lu), ignoring.\n",
		    (void *)c, (unsigned long)next, (unsigned long)c->expiry);
	// Going idle succeeds only if target is unchanged. A request that lowered it sent no task, so
	// the failed exchange makes this pass repeat; one for the same second is caught by the count.
	uint64_t expect = seen_target;
	if (__atomic_compare_exchange_n(&c->target, &expect, 0, false,
	        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
	    __atomic_load_n(&c->count, __ATOMIC_ACQUIRE) == seen_count)
		return false;
	rvl_log(RVL_LOG_DEBUG, "[%p] Unquiesced @ %jd+%u.\n", (void *)c,
	    (intmax_t)c->target, c->count);
	return true;
}

void
evaluate(objage *c)
{
	rvl_smr_record_t *rec = rvl_smr_current();
	for (;;) {
		// Each pass has its own SMR section, so a long run of passes does not hold back reclaim
		// throughout.
		rvl_smr_section_t section;
		rvl_smr_section_begin(rec, &section, __func__, __LINE__);
		bool again = pass(c, c->rule->rp);
		rvl_smr_section_close(rec, &section, __func__, __LINE__);
		if (!again)
			return;
	}
}

void
objage_update(rvl_io_timer_t *timer)
{
	objage *c = *static_cast<objage **>(rvl_io_timer_payload(timer));
	// Must come before evaluate, or pass would stop at the flag at once.
	__atomic_and_fetch(
	    &c->rule->rp->flags, ~RVL_RP_F_BACKOFF, __ATOMIC_ACQ_REL);
	// The timer has fired, so no time is pending. With an old expiry of 500 left in place, a next
	// object due at 800 would not count as earlier and no timer would be armed.
	c->expiry = RVL_RP_TIME_NONE;
	evaluate(c);
}

void
objage_start(rvl_ns_t *ns, rvl_rp_rule_criterion_t *crit)
{
	objage *c = of(crit);
	// The timer has to exist before the first evaluation, which may arm it. Its payload holds just
	// a pointer back to the criterion.
	c->timer = rvl_io_timer_deadline_create(
	    RVL_RP_TIME_NONE, objage_update, sizeof(objage *));
	rvl_assert(c->timer != nullptr);
	*static_cast<objage **>(rvl_io_timer_payload(c->timer)) = c;
	pthread_mutex_lock(&c->oit.lock);
	visit(c, ns);
	pthread_mutex_unlock(&c->oit.lock);
	// Called after unlocking, because pass takes the same mutex itself.
	evaluate(c);
}

void
criterion_reclaim(rvl_ck_entry_t *entry)
{
	// Unlike in instance, smr is not the first member here, so the record's address is found from
	// the member's offset.
	objage *c = reinterpret_cast<objage *>(
	    reinterpret_cast<char *>(entry) - offsetof(objage, smr));
	if (c->timer != nullptr)
		rvl_io_timer_destroy(c->timer);
	pthread_mutex_destroy(&c->oit.lock);
	// The vector came from new and the record from calloc, so each is released in its own way.
	delete c->listened;
	free(c);
}

void
objage_cleanup(rvl_rp_rule_criterion_t *crit)
{
	objage *c = of(crit);
	pthread_mutex_lock(&c->oit.lock);
	// Listeners go first, so that no namespace event reaches a criterion being taken apart.
	for (rvl_ns_t *ns : *c->listened) {
		rvl_ns_event_listener_t *l = rvl_ns_event_get(ns, c);
		if (l != nullptr)
			rvl_ns_event_del(ns, l);
	}
	c->listened->clear();
	instance *i;
	while ((i = LIST_FIRST(&c->oit.list)) != nullptr) {
		LIST_REMOVE(i, linkage);
		rvl_smr_call(&i->smr, instance_reclaim);
	}
	c->inst = nullptr;
	pthread_mutex_unlock(&c->oit.lock);
	if (c->timer != nullptr && rvl_io_timer_is_armed(c->timer))
		rvl_io_timer_disarm(c->timer);
	rvl_smr_call(&c->smr, criterion_reclaim);
}

void
objage_to_json(rvl_rp_rule_criterion_t *crit, qf_json_writer *w)
{
	objage *c = of(crit);
	qf_json_object_begin(w);
	qf_json_object_field(w, "type", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, "object-age", QF_JSON_NUL_TERMINATED);
	qf_json_object_field(w, "op", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, rvl_rp_op_text(c->op), QF_JSON_NUL_TERMINATED);
	qf_json_object_field(w, "value", QF_JSON_NUL_TERMINATED);
	qf_json_uint(w, c->value);
	qf_json_object_field(w, "next_object", QF_JSON_NUL_TERMINATED);
	qf_json_object_begin(w);
	instance *i = c->inst;
	const char *names[] = {"namespace", "object_id", "expiry_time"};
	// Without a next object the same three fields are written as null, so the shape of the output
	// stays the same.
	if (i == nullptr) {
		for (const char *n : names) {
			qf_json_object_field(w, n, QF_JSON_NUL_TERMINATED);
			qf_json_null(w);
		}
	} else {
		char path[4096], id[32];
		rvl_ns_path(path, sizeof path, i->ns, nullptr);
		snprintf(
		    id, sizeof id, "%" PRIx64, rvl_lut_iterator_index(&i->it));
		qf_json_object_field(w, names[0], QF_JSON_NUL_TERMINATED);
		qf_json_string(w, path, strlen(path));
		qf_json_object_field(w, names[1], QF_JSON_NUL_TERMINATED);
		qf_json_string(w, id, strlen(id));
		// Seconds since the epoch need 64 bits after 2038.
		int64_t e = c->expiry;
		qf_json_object_field(w, names[2], QF_JSON_NUL_TERMINATED);
		qf_json_int(w, e == RVL_RP_TIME_NONE ? -1 : e);
	}
	qf_json_object_end(w);
	qf_json_object_end(w);
}

// A decimal number of seconds no larger than the largest accepted age.
bool
parse_age(const char *text, uint64_t *out)
{
	if (*text == '\0')
		return false;
	uint64_t v = 0;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return false;
		v = v * 10 + (uint64_t)(*p - '0');
		// Checked after each digit, so v is at most 2^40 before the next multiplication and cannot
		// overflow 64 bits. An empty string, a sign or a space is refused; leading zeros are
		// accepted.
		if (v > RVL_RP_AGE_MAX)
			return false;
	}
	*out = v;
	return true;
}

} // namespace

bool
rvl_rp_age_reached(int64_t ctime, int64_t now, uint64_t age)
{
	// An age beyond the clock matches nothing (now - age would wrap and
	// match everything).
	if (now < 0 || age > (uint64_t)now)
		return false;
	return ctime <= now - (int64_t)age + 1;
}

int64_t
rvl_rp_age_due(int64_t ctime, uint64_t age)
{
	// The limit is compared by subtraction, so the sum is formed only when it fits. A ctime of
	// 1000 and an age of 3600 give 4600, while an age of 2^40 gives the marker.
	if (age >= (uint64_t)RVL_RP_TIME_NONE ||
	    ctime >= RVL_RP_TIME_NONE - (int64_t)age)
		return RVL_RP_TIME_NONE;
	return ctime + (int64_t)age;
}

bool
parse_object_age(rvl_rp_rule_criterion_t **out, rvl_rp_rule_t *rule,
    json_object *json, rvl_error_t *error)
{
	json_object *op, *time;
	if (!json_object_object_get_ex(json, "op", &op))
		return rvl_error_client_set(
		    error, "Criterion missing op", EINVAL);
	if (!json_object_object_get_ex(json, "time", &time))
		return rvl_error_client_set(
		    error, "Criterion missing time", EINVAL);
	if (!json_object_is_type(op, json_type_string))
		return rvl_error_client_set(
		    error, "Invalid op JSON type", EINVAL);
	// The age must be a JSON string such as "3600"; a plain number is refused.
	if (!json_object_is_type(time, json_type_string))
		return rvl_error_client_set(
		    error, "Invalid time JSON type", EINVAL);
	rvl_rp_op_t o = rvl_rp_op_parse(json_object_get_string(op));
	if (o != RVL_RP_OP_GE)
		return rvl_error_client_set(error, "Invalid op", EINVAL);
	uint64_t value;
	if (!parse_age(json_object_get_string(time), &value))
		return rvl_error_client_set(
		    error, "Invalid time format", EINVAL);
	// Zeroed memory leaves target idle and the object_create and object_delete callbacks null;
	// objects are heard of through the namespace listeners instead.
	auto *c = static_cast<objage *>(calloc(1, sizeof(objage)));
	if (c == nullptr)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	c->crit.type = RVL_RP_RULE_CRIT_OBJECT_AGE;
	c->crit.start = objage_start;
	c->crit.cleanup = objage_cleanup;
	c->crit.to_json = objage_to_json;
	c->op = o;
	c->value = value;
	// The rule is only pointed to. It must outlive the criterion's evaluations, which reach the
	// actions and the policy's flags through it.
	c->rule = rule;
	// Cannot stay 0 from calloc: no due time would be earlier than that, and pass would not arm
	// the timer.
	c->expiry = RVL_RP_TIME_NONE;
	LIST_INIT(&c->oit.list);
	rvl_assert(pthread_mutex_init(&c->oit.lock, nullptr) == 0);
	c->listened = new std::vector<rvl_ns_t *>;
	*out = &c->crit;
	return true;
}
