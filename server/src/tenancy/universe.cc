#include "tenancy/universe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/cbuf.h"
#include "base/config.h"
#include "tenancy/project.h"
#include "core/heartbeat.h"
#include "core/signal.h"
#include "core/smr.h"
#include "base/digest.h"
#include "objstore/license.h"
#include "base/log.h"
#include "core/metrics.h"
#include "mox/configuration/types.h"
#include "daemon/registrars.h"
#include "objstore/ns.h"

namespace {

typedef mox_configuration_universe_t universe_object;

struct {
	struct rvl_array universes;
	unsigned int count;
	struct rvl_metric_ns *metrics; // "universe"
	struct rvl_metric_counter *universe_count;
	bool ready;
} universe_ctx;

const char *
op_name(mox_op_t op)
{
	static const char *const names[] = {"MOX_OP_CTOR", "MOX_OP_CREATE",
	    "MOX_OP_DELETE", "MOX_OP_REFRESH", "MOX_OP_MUTATE", "MOX_OP_STATE",
	    "MOX_OP_WITHDRAW", "MOX_OP_RESUME"};
	return op < MOX_OP_COUNT ? names[op] : "MOX_OP_???";
}

// Every refusal of this route is the host's: memory, a digest, the
// universe's store, the cache (its values are checked by the decoder).
bool
refuse(mox_error_t *error, const char *message)
{
	rvl_log(RVL_LOG_ERROR, "Request failed: %s\n", message);
	return mox_refuse(error, message);
}

// The tenant identifier for the customer-messaging integration: the
// configured company id, or a digest of what identifies this universe on
// this installation.
bool
company_id_make(rvl_universe_t *u, mox_error_t *error)
{
	if (rvl_config_intercom_company_id != nullptr) {
		u->intercom.company_id = strdup(rvl_config_intercom_company_id);
		return u->intercom.company_id != nullptr ||
		    refuse(error, "failed to allocate universe");
	}
	char text[256];
	const char *install = rvl_license_uuid_string_get();
	int n = snprintf(text, sizeof text, "%lld-%jd-%s", (long long)u->id,
	    (intmax_t)u->create_ts, install != nullptr ? install : "");
	if (n < 0 || (size_t)n >= sizeof text)
		return refuse(error, "failed to generate company_id");
	rvl_sha256_t digest;
	if (!rvl_sha256_create(&digest, text, (size_t)n))
		return refuse(error, "failed to create universe hash");
	u->intercom.company_id = static_cast<char *>(malloc(65));
	if (u->intercom.company_id == nullptr)
		return refuse(error, "failed to allocate universe");
	rvl_sha256_to_string(u->intercom.company_id, &digest);
	return true;
}

bool
fill(rvl_universe_t *u, const universe_object *o, mox_error_t *error)
{
	u->id = (uint64_t)o->id;
	u->name = o->name;
	u->create_ts = o->header.st.create;
	return company_id_make(u, error);
}

void
record_free(void *p)
{
	auto *u = static_cast<rvl_universe_t *>(p);
	free(u->intercom.company_id);
	free(u);
}

void
record_free_with_projects(void *p)
{
	auto *u = static_cast<rvl_universe_t *>(p);
	if (u->projects != nullptr)
		rvl_array_destroy(u->projects);
	record_free(u);
}

void
metrics_register(rvl_universe_t *u)
{
	if (universe_ctx.metrics == nullptr || u->name == nullptr)
		return;
	u->metrics.namespace_ = rvl_metric_ns(universe_ctx.metrics, u->name);
	if (u->metrics.namespace_ == nullptr)
		return;
	u->metrics.projects = rvl_metric_ns(u->metrics.namespace_, "projects");
	u->metrics.metric[RVL_UNIVERSE_METRIC_PROJECTS] =
	    rvl_metric_counter(u->metrics.namespace_, "projects");
	u->metrics.metric[RVL_UNIVERSE_METRIC_USERS] =
	    rvl_metric_counter(u->metrics.namespace_, "users");
}

void
metric_add(rvl_universe_t *u, int which, int delta)
{
	struct rvl_metric_counter *c = u->metrics.metric[which];
	if (c != nullptr)
		rvl_metric_counter_add(c, (uint64_t)(int64_t)delta);
}

bool
create(universe_object *o, mox_error_t *error)
{
	auto *u =
	    static_cast<rvl_universe_t *>(calloc(1, sizeof(rvl_universe_t)));
	if (u == nullptr)
		return refuse(error, "failed to allocate universe");
	if (!fill(u, o, error)) {
		record_free(u);
		return false;
	}
	u->projects = rvl_array_create(1);
	if (u->projects == nullptr) {
		record_free(u);
		return refuse(error, "failed to initialize projects");
	}
	if (rvl_ns_root_get() != nullptr) {
		rvl_error_t e = {};
		rvl_ns_t *ns = rvl_ns_open(rvl_ns_root_get(), nullptr, u->name,
		    0, O_RDWR | O_CREAT, &e);
		if (ns == nullptr) {
			record_free_with_projects(u);
			return refuse(error, "failed to open namespace");
		}
	}
	metrics_register(u);
	if (!rvl_array_append_unique(&universe_ctx.universes, u)) {
		record_free_with_projects(u);
		return refuse(error, "failed to cache universe");
	}
	o->header.owner = u;
	universe_ctx.count++;
	if (universe_ctx.universe_count != nullptr)
		rvl_metric_counter_add(universe_ctx.universe_count, 1);
	return true;
}

// Where the store of a universe withdrawn by a deletion not stored yet went
// on each disk: taken back when the deletion could not be stored, forgotten
// once it is; an entry stays while its store could not be taken back, and
// the universe's projects stay out of service. A `fresh` store holds
// nothing of the universe's (the one a start made under its name while its
// own could not be taken back): never taken back. Maintenance unit only.
struct store_aside {
	int64_t id;
	const struct rvl_storage *storage;
	std::string to;
	bool fresh;
};
std::vector<store_aside> stores_aside;

struct store_deletion {
	int64_t id;
	bool fresh;
};

void
store_moved(void *closure, const struct rvl_storage *storage, const char *to)
{
	const auto *d = static_cast<const store_deletion *>(closure);
	stores_aside.push_back({d->id, storage, to, d->fresh});
}

bool
holds(int64_t id, bool fresh)
{
	return std::any_of(stores_aside.begin(), stores_aside.end(),
	    [id, fresh](const store_aside &a) {
		    return a.id == id && a.fresh == fresh;
	    });
}

// The configured universe as its store's records name it: by its id and
// the moment it was made, never by a name another may take.
std::string
owner_of(const universe_object *o)
{
	return "universe " + std::to_string((long long)o->id) + " " +
	    std::to_string((long long)o->header.st.create);
}

// The deletion is stored: the records of the universe's moves go (its
// stores stay set aside), and so do the entries.
void
store_forget(int64_t id)
{
	for (const store_aside &a : stores_aside)
		if (a.id == id)
			rvl_ns_aside_forget(a.storage, nullptr, a.to.c_str());
	stores_aside.erase(
	    std::remove_if(stores_aside.begin(), stores_aside.end(),
	        [id](const store_aside &a) { return a.id == id; }),
	    stores_aside.end());
}

// Takes one store back: false, logged naming the folder, when it stays
// aside.
bool
store_back(const universe_object *o, const store_aside &a)
{
	if (o->name != nullptr &&
	    rvl_ns_take_back(
	        nullptr, o->name, nullptr, a.storage, a.to.c_str())) {
		rvl_log(RVL_LOG_NOTICE,
		    "Universe \"%s\": its deletion is not stored; store taken "
		    "back on %s from %s/%s.\n",
		    o->name, a.storage->url, RVL_NS_SET_ASIDE, a.to.c_str());
		return true;
	}
	rvl_log(RVL_LOG_ERROR,
	    "Universe \"%s\": store left set aside as %s on %s (%s/%s): %s\n",
	    o->name != nullptr ? o->name : "", a.to.c_str(), a.storage->url,
	    RVL_NS_SET_ASIDE, a.to.c_str(), rvl_strerror(errno));
	return false;
}

// A start: the moves recorded for a configured universe, made by a
// deletion that was not stored before the process ended, taken back.
void
start_take_back(void *closure, const struct rvl_storage *storage, const char *,
    const char *to, const char *, bool fresh)
{
	const auto *o = static_cast<const universe_object *>(closure);
	store_aside a = {o->id, storage, to, false};
	if (fresh)
		rvl_ns_aside_forget(storage, nullptr, to);
	else if (!store_back(o, a))
		stores_aside.push_back(a);
}

// A universe whose store a start could not take back: the store made under
// its name for its records, once its projects are loaded (each out of
// service, its own store moved aside as fresh), moves aside at once as
// fresh, so that the name stays free for the universe's own store, which a
// later start takes back.
struct start_out {
	int64_t id;
	std::string name, owner;
};

void
fresh_set_aside(void *closure)
{
	auto *out = static_cast<start_out *>(closure);
	store_deletion d = {out->id, true};
	rvl_error_t e = {};
	if (rvl_ns_move_aside(rvl_ns_root_get(), out->name.c_str(), nullptr, &e,
	        store_moved, &d, out->owner.c_str(), true))
		rvl_log(RVL_LOG_ERROR,
		    "Universe \"%s\": its store stays set aside; its projects "
		    "stay out of service until a start takes it back.\n",
		    out->name.c_str());
	else
		rvl_log(RVL_LOG_ERROR,
		    "Universe \"%s\": the store made for its records is not "
		    "set aside: %s\n",
		    out->name.c_str(), rvl_error_message(&e));
	delete out;
}

// Out of service for a deletion not stored yet: its store moved aside on
// every disk, each move recorded, its records as they are.
bool
withdraw(universe_object *o, mox_error_t *error)
{
	rvl_error_t e = {};
	store_deletion d = {o->id, false};
	if (o->name == nullptr ||
	    rvl_ns_move_aside(rvl_ns_root_get(), o->name, nullptr, &e,
	        store_moved, &d, owner_of(o).c_str()))
		return true;
	rvl_log(RVL_LOG_ERROR, "Universe \"%s\": store not set aside: %s\n",
	    o->name, rvl_error_message(&e));
	return mox_refuse(error, "failed to set aside universe store",
	    rvl_error_code(&e) != 0 ? rvl_error_code(&e) : EIO);
}

// The deletion was not stored: its store moved back where it was, the last
// moved first; a store that stays aside stays known. While the universe's
// records are over a fresh store, its own stays aside until a start takes
// it back.
void
resume(const universe_object *o)
{
	const bool fresh = holds(o->id, true);
	for (size_t i = stores_aside.size(); i-- > 0;) {
		const store_aside a = stores_aside[i];
		if (a.id != o->id || a.fresh)
			continue;
		if (fresh)
			rvl_log(RVL_LOG_ERROR,
			    "Universe \"%s\": store left set aside as %s on "
			    "%s; its projects stay out of service until the "
			    "next start takes it back.\n",
			    o->name != nullptr ? o->name : "", a.to.c_str(),
			    a.storage->url);
		else if (store_back(o, a))
			stores_aside.erase(stores_aside.begin() + (ptrdiff_t)i);
	}
}

// The deletion is stored: the universe's records go, its store having
// moved aside as it was withdrawn.
bool
remove(universe_object *o, mox_error_t *error)
{
	store_forget(o->id);
	auto *u = static_cast<rvl_universe_t *>(o->header.owner);
	if (u == nullptr)
		return refuse(error, "failed to find universe");
	bool removed = rvl_array_remove(&universe_ctx.universes, u);
	rvl_log(RVL_LOG_DEBUG, "%s universe \"%s\" (%p).\n",
	    removed ? "Removed" : "Failed to remove", u->name, (void *)u);
	if (!removed) {
		rvl_array_reader r(&universe_ctx.universes);
		for (uint32_t i = 0; i < universe_ctx.universes.length; i++) {
			auto *v = static_cast<rvl_universe_t *>(
			    universe_ctx.universes.value[i]);
			if (v->name != nullptr && u->name != nullptr &&
			    strcasecmp(v->name, u->name) == 0)
				rvl_log(RVL_LOG_ERROR,
				    "Found universe with same name \"%s\", but "
				    "different pointer (%p != request %p).\n",
				    u->name, (void *)v, (void *)u);
		}
		return refuse(error, "failed to remove universe");
	}
	o->header.owner = nullptr;
	// A project still listed is torn down first.
	std::vector<struct rvl_project *> left;
	if (u->projects != nullptr) {
		rvl_array_reader r(u->projects);
		for (uint32_t i = 0; i < u->projects->length; i++)
			left.push_back(static_cast<struct rvl_project *>(
			    u->projects->value[i]));
	}
	for (struct rvl_project *p : left)
		rvl_project_delete(p);
	// Its namespace leaves the tree: a universe created under this name
	// next starts empty.
	if (u->name != nullptr)
		rvl_ns_let_go(rvl_ns_root_get(), u->name);
	rvl_smr_defer(record_free_with_projects, u);
	universe_ctx.count--;
	if (universe_ctx.universe_count != nullptr)
		rvl_metric_counter_add(
		    universe_ctx.universe_count, (uint64_t)-1);
	return true;
}

bool
replace(universe_object *o, mox_error_t *error)
{
	auto *old = static_cast<rvl_universe_t *>(o->header.owner);
	if (old == nullptr)
		return create(o, error);
	auto *u =
	    static_cast<rvl_universe_t *>(calloc(1, sizeof(rvl_universe_t)));
	if (u == nullptr || !fill(u, o, error)) {
		if (u != nullptr)
			record_free(u);
		return refuse(error, "failed to replace universe");
	}
	u->projects = old->projects;
	u->metrics = old->metrics;
	u->limits.submissions.counter =
	    __atomic_load_n(&old->limits.submissions.counter, __ATOMIC_ACQUIRE);
	u->limits.submissions.rejected = __atomic_load_n(
	    &old->limits.submissions.rejected, __ATOMIC_ACQUIRE);
	u->limits.submissions.hard =
	    __atomic_load_n(&old->limits.submissions.hard, __ATOMIC_ACQUIRE);
	rvl_array_remove(&universe_ctx.universes, old);
	rvl_array_append(&universe_ctx.universes, u);
	o->header.owner = u;
	rvl_smr_defer(record_free, old);
	return true;
}

bool
universe_shutdown(const struct signalfd_siginfo *)
{
	rvl_log(RVL_LOG_INFO, "Flushing universes to disk...\n");
	if (rvl_universe_sync(0)) {
		rvl_log(RVL_LOG_INFO, "Universe flushing has completed.\n");
		return true;
	}
	// The stop ends with a failure's status.
	rvl_log(RVL_LOG_ERROR,
	    "Universe flushing failed: the next start recovers the "
	    "projects whose flush failed as after a crash.\n");
	return false;
}

// A supervisor stopping the server has the universes' databases synchronised
// at once.
void
universe_supervisor_shutdown(int, siginfo_t *)
{
	rvl_universe_sync(1);
}

bool
_universe_event_1_handler(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error)
{
	return rvl_universe_event(model, op, object, state, error);
}

} // namespace

void
_mox_i_register_universe_1(void)
{
	mox_route("configuration/universe", _universe_event_1_handler, 0);
	mox_route_withdraws("configuration/universe");
}

void
rvl_universe_subsystem_init(struct json_object *)
{
	rvl_log(RVL_LOG_NOTICE, "Initializing universe subsystem.\n");
	if (universe_ctx.ready)
		return;
	if (!rvl_array_init(&universe_ctx.universes, 1)) {
		rvl_log(
		    RVL_LOG_EMERG, "Failed to initialize universe cache.\n");
		rvl_exit_failure();
	}
	if (rvl_metric_root != nullptr) {
		universe_ctx.metrics =
		    rvl_metric_ns(rvl_metric_root, "universe");
		universe_ctx.universe_count =
		    rvl_metric_counter(rvl_metric_root, "universe_count");
	}
	rvl_signal_shutdown_register_handler(universe_shutdown);
	rvl_heartbeat_shutdown_register(universe_supervisor_shutdown);
	rvl_universe_objstore_install();
	universe_ctx.ready = true;
}

bool
rvl_universe_event(mox_model_t *, mox_op_t op, mox_object_header_t *object,
    void *state, mox_error_t *error)
{
	auto *o = reinterpret_cast<universe_object *>(object);
	auto *u = static_cast<rvl_universe_t *>(object->owner);

	rvl_log(RVL_LOG_DEBUG,
	    "%s event for universe \"%s\" (id: %jd, moxobj: %p)\n", op_name(op),
	    o->name != nullptr ? o->name : "", (intmax_t)o->id, (void *)o);
	switch (op) {
	case MOX_OP_CTOR:
		return true;
	case MOX_OP_CREATE:
		// A start: a deletion not stored before the process ended
		// left the universe's store aside: taken back first.
		rvl_ns_aside_claim(owner_of(o).c_str(), start_take_back, o);
		if (!create(o, error))
			return false;
		if (holds(o->id, false) && o->name != nullptr) {
			auto *out = new start_out{o->id, o->name, owner_of(o)};
			if (!rvl_ns_aside_when_loaded(fresh_set_aside, out))
				delete out;
		}
		return true;
	case MOX_OP_WITHDRAW:
		return withdraw(o, error);
	case MOX_OP_RESUME:
		resume(o);
		return true;
	case MOX_OP_DELETE:
		return remove(o, error);
	case MOX_OP_MUTATE:
	case MOX_OP_REFRESH:
		return replace(o, error);
	case MOX_OP_STATE:
		if (u != nullptr && u->intercom.company_id != nullptr)
			rvl_cbuf_printf(static_cast<rvl_cbuf_t **>(state),
			    "\t\"company_id\":\"%s\"\n",
			    u->intercom.company_id);
		return true;
	default:
		return true;
	}
}

bool
rvl_universe_store_out(uint64_t id)
{
	return holds((int64_t)id, false);
}

rvl_universe_t *
rvl_universe_from_id(uint64_t id)
{
	rvl_array_reader r(&universe_ctx.universes);
	for (uint32_t i = 0; i < universe_ctx.universes.length; i++) {
		auto *u = static_cast<rvl_universe_t *>(
		    universe_ctx.universes.value[i]);
		if (u == nullptr)
			break;
		if (u->id == id)
			return u;
	}
	return nullptr;
}

rvl_universe_t *
rvl_universe_get(const char *name)
{
	if (name == nullptr)
		return nullptr;
	rvl_array_reader r(&universe_ctx.universes);
	for (uint32_t i = 0; i < universe_ctx.universes.length; i++) {
		auto *u = static_cast<rvl_universe_t *>(
		    universe_ctx.universes.value[i]);
		if (u == nullptr)
			break;
		if (u->name != nullptr && strcasecmp(u->name, name) == 0)
			return u;
	}
	return nullptr;
}

rvl_universe_t *
rvl_universe_first(void)
{
	rvl_array_reader r(&universe_ctx.universes);
	return universe_ctx.universes.length > 0
	    ? static_cast<rvl_universe_t *>(universe_ctx.universes.value[0])
	    : nullptr;
}

unsigned int
rvl_universe_count(void)
{
	return __atomic_load_n(
	    &universe_ctx.universes.length, __ATOMIC_ACQUIRE);
}

struct rvl_array *
rvl_universe_array(void)
{
	return &universe_ctx.universes;
}

bool
rvl_universe_project_add(rvl_universe_t *u, struct rvl_project *p)
{
	const char *name = rvl_project_name_get(p);
	{
		rvl_array_reader r(u->projects);
		for (uint32_t i = 0; i < u->projects->length; i++) {
			auto *q = static_cast<struct rvl_project *>(
			    u->projects->value[i]);
			if (q == p) {
				rvl_log(RVL_LOG_ERROR,
				    "Universe \"%s\" duplicate entry for "
				    "project \"%s\" found (%p).\n",
				    u->name, name, (void *)p);
				return false;
			}
			if (strcmp(rvl_project_name_get(q), name) == 0) {
				rvl_log(RVL_LOG_DEBUG,
				    "Universe \"%s\" duplicate entries for "
				    "project \"%s\" found (%p, %p).\n",
				    u->name, name, (void *)q, (void *)p);
				return false;
			}
		}
	}
	bool ok = rvl_array_append(u->projects, p);
	rvl_log(RVL_LOG_DEBUG,
	    "%s project \"%s\" (%p) to universe \"%s\" (%p)\n",
	    ok ? "Added" : "Failed to add", name, (void *)p, u->name,
	    (void *)u);
	if (ok)
		metric_add(u, RVL_UNIVERSE_METRIC_PROJECTS, 1);
	return ok;
}

bool
rvl_universe_project_remove(rvl_universe_t *u, struct rvl_project *p)
{
	const char *name = rvl_project_name_get(p);
	bool ok = rvl_array_remove(u->projects, p);
	rvl_log(RVL_LOG_DEBUG,
	    "%s project \"%s\" (%p) from universe \"%s\" (%p)\n",
	    ok ? "Removed" : "Failed to remove", name, (void *)p, u->name,
	    (void *)u);
	if (ok) {
		metric_add(u, RVL_UNIVERSE_METRIC_PROJECTS, -1);
		return true;
	}
	rvl_array_reader r(u->projects);
	for (uint32_t i = 0; i < u->projects->length; i++) {
		auto *q =
		    static_cast<struct rvl_project *>(u->projects->value[i]);
		if (strcmp(rvl_project_name_get(q), name) == 0)
			rvl_log(RVL_LOG_ERROR,
			    "Found in universe \"%s\" project with same name "
			    "\"%s\", but different pointer (%p != request "
			    "%p).\n",
			    u->name, name, (void *)q, (void *)p);
	}
	return false;
}

struct rvl_project *
rvl_universe_project_get(rvl_universe_t *u, const char *name)
{
	if (u == nullptr || name == nullptr)
		return nullptr;
	rvl_array_reader r(u->projects);
	for (uint32_t i = 0; i < u->projects->length; i++) {
		auto *q =
		    static_cast<struct rvl_project *>(u->projects->value[i]);
		if (strcmp(rvl_project_name_get(q), name) == 0)
			return q;
	}
	return nullptr;
}

rvl_ns_t *
rvl_universe_ns_open(const rvl_universe_t *u, struct rvl_storage *storage,
    uint32_t nsflags, int ioflags, rvl_error_t *error)
{
	if (u == nullptr)
		return nullptr;
	return rvl_ns_open(
	    rvl_ns_root_get(), storage, u->name, nsflags, ioflags, error);
}

const char *
rvl_universe_intercom_company_id_get(const rvl_universe_t *u)
{
	return u != nullptr ? u->intercom.company_id : nullptr;
}

time_t
rvl_universe_create_ts_get(const rvl_universe_t *u)
{
	return u != nullptr ? u->create_ts : 0;
}

void
rvl_universe_users_add(rvl_universe_t *u, int delta)
{
	if (u != nullptr)
		metric_add(u, RVL_UNIVERSE_METRIC_USERS, delta);
}

bool
rvl_universe_sync(int flags)
{
	bool ok = true;
	{
		rvl_array_reader r(&universe_ctx.universes);
		for (uint32_t i = 0; i < universe_ctx.universes.length; i++) {
			auto *u = static_cast<rvl_universe_t *>(
			    universe_ctx.universes.value[i]);
			rvl_array_reader pr(u->projects);
			for (uint32_t j = 0; j < u->projects->length; j++)
				if (!rvl_project_sync(
				        static_cast<struct rvl_project *>(
				            u->projects->value[j]),
				        flags))
					ok = false;
		}
	}
	rvl_ns_sync_all();
	return ok;
}
