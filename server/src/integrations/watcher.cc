/*
 * Runs each watcher's script once enough objects or groups have arrived in its project or enough
 * time has passed. Configuration events build an rvl_watcher, attach its listeners and list it
 * under a mutex; object events and the timer lead to watcher_consume, which admits one scheduled
 * run at a time and passes the script the transaction range since the last success. watcher_join
 * then advances the position, in memory and in a persistent counter, or records the failure and
 * keeps the range. Manual actions and ticket synchronisation go through rvl_watcher_action
 * instead. A reference count keeps a watcher alive for the list, walks, callers and running
 * scripts.
 */
#include "integrations/watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <json-c/json.h>

#include "base/escape.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/ring_log.h"
#include "core/console.h"
#include "core/pu.h"
#include "core/smr.h"
#include "core/timer.h"
#include "http/rest.h"
#include "integrations/integration.h"
#include "integrations/settings_file.h"
#include "integrations/workflow.h"
#include "mox/configuration/types.h"
#include "mox/mox.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "rvldb/rvldb.h"
#include "services/fork.h"
#include "services/pcounter.h"
#include "tenancy/issue.h"
#include "tenancy/project.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"

// Serves both as the cap of the sum threshold and as its value when none is configured.
#define WATCHER_SUM_MAX 65536u
// In seconds, like the maximum below, which is one day.
#define WATCHER_PERIOD_DEFAULT 300
#define WATCHER_PERIOD_MAX 86400
// In bytes without the terminator; a text of exactly 4096 is still accepted.
#define WATCHER_SETTINGS_MAX 4096
// Chosen to go with the header: 40 bytes of header and 984 of message make the 1024 that the
// assertion below requires.
#define WATCHER_FAILURE_MESSAGE 984

// Flags of a failure entry.
#define WATCHER_FAILURE_F_RANGE 0x1u
#define WATCHER_FAILURE_F_MANUAL 0x2u

// Times are in seconds. tx_s and tx_e carry a range only when the range flag is set; a manual
// action leaves them zero.
struct watcher_failure_log_entry_header {
	uint32_t flags;
	int32_t rc;
	int64_t start_time;
	int64_t exec_time;
	uint64_t tx_s, tx_e;
};
struct watcher_failure_log_entry {
	watcher_failure_log_entry_header hdr;
	char message[WATCHER_FAILURE_MESSAGE];
};
static_assert(sizeof(watcher_failure_log_entry) == 1024,
    "a failure entry is one kilobyte");

// The three char pointers are heap copies freed by watcher_destroy, while project and ns are
// borrowed. threshold and dispatch are settled in watcher_create and only read afterwards; state
// is what changes while the watcher lives.
struct rvl_watcher {
	char *name;
	char *integration_type;
	// The settings as JSON text. The same text goes into the settings file and into the ticket
	// synchronisation payload.
	char *configuration;
	rvl_project_t *project;
	// Only the id is kept, so the user is looked up again whenever needed and may be gone by then.
	uint64_t owner_uid;
	rvl_ns_t *ns;
	// Set only for group watchers; it feeds watcher_factor.
	rvldb_listener *listener;
	rvl_ns_event_listener_t *ns_listener;
	struct {
		rvl_watcher_event_t event;
		int64_t period;
		uint32_t sum;
	} threshold;
	// Command line arguments built once in watcher_create, so that each run only has to add its
	// range and the optional parts.
	struct {
		std::string path, argv, type, event, project, universe,
		    settings;
	} dispatch;
	struct {
		// Guards factor, which the listener appends to while watcher_consume empties it.
		std::mutex factor_mutex;
		std::vector<std::string> factor; // newest last
		// The position from which the next run starts. It moves only when a run succeeds.
		std::atomic<uint64_t> tx{0};
		rvl_pcounter_t p_tx{};
		bool counter_open = false;
		// Objects or new groups counted since the last successful scheduled run.
		std::atomic<uint32_t> pending{0};
		std::atomic<uint64_t> num_failure{0}, num_success{0};
		// True while a scheduled run is under way. It is a flag and not a lock because it is taken
		// in watcher_consume and given back in watcher_join, when the script has ended.
		std::atomic<bool> mutex{false};
		// Nonzero after a failed run, which makes the next tick try again even with nothing
		// pending.
		std::atomic<uint32_t> state{0};
		// Unix time of the last successful scheduled run. Zero until then, so the period test
		// passes for a new watcher.
		std::atomic<uint64_t> timestamp{0};
		struct rvl_ring_log failures {};
		bool failures_open = false;
		// Stays zero while the watcher is being built; watcher_create sets it to one as its last
		// step.
		std::atomic<uint32_t> ref{0};
	} state;
};

namespace {

std::mutex watchers_mutex;
std::vector<rvl_watcher_t *> watchers; // newest first
// Makes the timer tick every second and lets watcher_create accept scripts outside the required
// directory.
bool debug;
// The configured link as given, for rvl_watcher_url_get; href_url holds the same text as a ready
// argument.
char *href_url_base;
std::string href_url;

// Also takes down a half-built watcher: each resource is released only when its pointer or flag
// says it was acquired, so watcher_create can call this at any point once the failure log is open.
void
watcher_destroy(rvl_watcher_t *w)
{
	rvl_log(RVL_LOG_DEBUG, "Watcher %p / %s being destroyed.\n", (void *)w,
	    w->name);
	if (w->listener != NULL)
		rvldb_listener_destroy(w->listener);
	if (w->state.counter_open)
		rvl_pcounter_close(&w->state.p_tx);
	if (w->state.failures_open)
		rvl_ring_log_deinit(&w->state.failures);
	free(w->name);
	free(w->integration_type);
	free(w->configuration);
	delete w;
}

void
watcher_ref(rvl_watcher_t *w)
{
	w->state.ref.fetch_add(1);
}

// True when that was the last reference (the record is then gone).
bool
watcher_unref(rvl_watcher_t *w)
{
	if (w->state.ref.fetch_sub(1) != 1)
		return false;
	watcher_destroy(w);
	return true;
}

void
watcher_retire_cb(void *p)
{
	watcher_unref(static_cast<rvl_watcher_t *>(p));
}

// Drops the lists' reference after the grace period: readers of the
// project's namespace events may still be inside a call.
void
watcher_retire(rvl_watcher_t *w)
{
	// The listener is taken off first, so that new events stop before the reference is given up.
	if (w->ns_listener != NULL) {
		rvl_ns_event_del(w->ns, w->ns_listener);
		w->ns_listener = NULL;
	}
	rvl_smr_defer(watcher_retire_cb, w);
}

// Only unlinks. The reference that the list held is dropped by watcher_retire, which the caller
// has to call next.
void
list_remove(rvl_watcher_t *w)
{
	std::lock_guard<std::mutex> g(watchers_mutex);
	watchers.erase(
	    std::remove(watchers.begin(), watchers.end(), w), watchers.end());
}

// Takes over the reference set by watcher_create. Inserting at the front makes searches by name
// meet the newest watcher first.
void
list_push(rvl_watcher_t *w)
{
	std::lock_guard<std::mutex> g(watchers_mutex);
	watchers.insert(watchers.begin(), w);
}

// Each watcher of the list, held for the call.
template <typename F>
void
list_walk(F f)
{
	// References are taken under the lock and f runs without it, so f may start scripts or take
	// the list's lock itself.
	std::vector<rvl_watcher_t *> held;
	{
		std::lock_guard<std::mutex> g(watchers_mutex);
		for (rvl_watcher_t *w : watchers) {
			watcher_ref(w);
			held.push_back(w);
		}
	}
	for (rvl_watcher_t *w : held) {
		f(w);
		watcher_unref(w);
	}
}

std::string
rest_url(void)
{
	return rvl_rest_url();
}

void
failure_add(rvl_watcher_t *w, const watcher_failure_log_entry &e)
{
	rvl_ring_log_add(&w->state.failures, &e, sizeof e);
}

void
failure_message(watcher_failure_log_entry *e, rvl_fork_dispatch_message_t *m,
    const char *fallback)
{
	rvl_cbuf_t *out = rvl_fork_dispatch_message_stdout(m);
	size_t n = 0;
	const char *text = fallback;
	if (out != NULL)
		text = rvl_cbuf_memory(out, &n);
	else
		n = strlen(fallback);
	// Leaves room for the terminator: an output of 5000 bytes is cut to its first 982. The
	// fallback is used only when there is no output buffer, so a script that printed nothing
	// leaves an empty message.
	n = std::min(n, (size_t)WATCHER_FAILURE_MESSAGE - 2);
	memcpy(e->message, text, n);
	e->message[n] = '\0';
}

// One scheduled or manual run.
struct watcher_task {
	// Embedded in the task, with its cl pointing back at it, which is how the join functions find
	// the task.
	rvl_fork_dispatch_message_t fork;
	rvl_watcher_t *watcher;
	std::vector<std::string> args;
	// Nine is the longest scheduled command line: six fixed arguments, then the link, the server
	// URL and the groups.
	struct iovec iov[9];
	// The range handed to the script, kept here so that watcher_join advances to exactly what this
	// run covered and not to what has arrived since.
	uint64_t tx_s = 0, tx_e = 0;
	rvl_cbuf_t *out = NULL; // scheduled runs: owned by the message
	// Manual actions.
	bool manual = false;
	rvl_watcher_action_cb_t *cb = NULL;
	void *cl = NULL;
};

// To be called once args is complete: the entries point into its strings, and a later push_back
// could move them.
void
task_argv(watcher_task *t)
{
	size_t n = std::min(t->args.size(), (size_t)9);
	for (size_t i = 0; i < n; i++) {
		t->iov[i].iov_base = const_cast<char *>(t->args[i].c_str());
		// The length includes the terminator.
		t->iov[i].iov_len = t->args[i].size() + 1;
	}
	t->fork.iovec = t->iov;
	t->fork.iovcnt = (int)n;
	t->fork.cl = t;
}

void watcher_consume(rvl_watcher_t *w);

void
watcher_join(rvl_fork_dispatch_message_t *msg, int rc)
{
	auto *t = static_cast<watcher_task *>(msg->cl);
	rvl_watcher_t *w = t->watcher;
	rvl_log(RVL_LOG_DEBUG, "[watcher] %s = %d\n", w->name, rc);
	// A count of one means that only this run's reference is left, so the list has already given
	// the watcher up.
	if (w->state.ref.load() == 1) {
		// Retired while the script ran: nothing to record.
		rvl_log(RVL_LOG_DEBUG, "Watcher %s/%p leaving join early.\n",
		    w->name, (void *)w);
		w->state.mutex.store(false, std::memory_order_release);
		watcher_unref(w);
	} else if (rc != 0) {
		// tx and pending are not touched, so the next run covers this range again along with
		// whatever has come in since.
		w->state.mutex.store(false, std::memory_order_release);
		watcher_failure_log_entry e;
		memset(&e, 0, sizeof e);
		e.hdr.rc = rc;
		e.hdr.start_time = msg->start_time;
		e.hdr.exec_time = time(NULL) - msg->start_time;
		e.hdr.flags = WATCHER_FAILURE_F_RANGE;
		e.hdr.tx_s = t->tx_s;
		e.hdr.tx_e = t->tx_e;
		char fallback[WATCHER_FAILURE_MESSAGE];
		// Reads args[0] to args[5], so the six fixed arguments must stay first, as watcher_consume
		// puts them.
		snprintf(fallback, sizeof fallback, "[%d] %s %s %s %s %s %s",
		    rc, t->args[0].c_str(), t->args[1].c_str(),
		    t->args[2].c_str(), t->args[3].c_str(), t->args[4].c_str(),
		    t->args[5].c_str());
		failure_message(&e, msg, fallback);
		failure_add(w, e);
		// The error goes to the server log only when the watcher was not already marked as
		// failing; watcher_interval clears the mark before it tries again.
		if (w->state.state.exchange(1) == 0)
			rvl_log(RVL_LOG_ERROR, "%s\n", e.message);
		w->state.num_failure.fetch_add(1);
		watcher_unref(w);
	} else {
		w->state.num_success.fetch_add(1);
		// The new position is stored before the flag is given up, so the next watcher_consume
		// cannot start from the old one.
		w->state.tx.store(t->tx_e);
		rvl_pcounter_store(&w->state.p_tx, t->tx_e);
		w->state.pending.store(0);
		w->state.timestamp.store((uint64_t)time(NULL));
		w->state.mutex.store(false, std::memory_order_release);
		uint64_t next =
		    __atomic_load_n(&w->ns->next_txid, __ATOMIC_ACQUIRE);
		// Catches what arrived while the script ran. With a sum of 100, a range ending at 500 and
		// the namespace now at 620, 120 are waiting and another run is considered at once.
		if (next > t->tx_e && next - t->tx_e >= w->threshold.sum) {
			rvl_log(
			    RVL_LOG_DEBUG, "Additional pending objects...\n");
			// The flag must already be released here, or this call would return at once. This
			// run's reference still keeps the watcher alive during the call.
			watcher_consume(w);
		}
		watcher_unref(w);
	}
	rvl_fork_dispatch_message_deinit(msg);
	delete t;
}

// Takes the run's reference, which the join callback drops. On false the callback does not run,
// and the task still belongs to the caller.
bool
watcher_dispatch(
    rvl_watcher_t *w, watcher_task *t, rvl_fork_cb_t cb, rvl_error_t *error)
{
	rvl_fork_dispatch_t *dp = rvl_fork_tls_dispatcher(error);
	if (dp == NULL)
		return false;
	watcher_ref(w);
	if (!rvl_fork_dispatch(dp, cb, &t->fork)) {
		// A plain decrement is enough, because the caller holds a reference of its own and this
		// cannot be the last.
		w->state.ref.fetch_sub(1);
		rvl_log(RVL_LOG_ERROR, "Dispatch failed.\n");
		return rvl_error_set(error, "dispatch failed", EAGAIN);
	}
	return true;
}

void
watcher_consume(rvl_watcher_t *w)
{
	// Whoever finds the flag clear owns it. From here each way out without a running script has to
	// clear it again, or the watcher would never run any more.
	if (w->state.mutex.exchange(true, std::memory_order_acquire)) {
		rvl_log(RVL_LOG_DEBUG,
		    "watcher[%s]: already being processed.\n", w->name);
		return;
	}
	uint64_t tx_s = w->state.tx.load();
	uint64_t next = __atomic_load_n(&w->ns->next_txid, __ATOMIC_ACQUIRE);
	// Keeps the range from being negative when the stored position is ahead of the namespace; the
	// unsigned subtraction below would otherwise wrap.
	uint64_t tx_e = std::max(next, tx_s);
	uint64_t now = (uint64_t)time(NULL);
	uint64_t stamp = w->state.timestamp.load();
	// One reason is enough: the period has passed, the range is long enough, or enough is pending.
	// A negative period switches off the first, and a clock set back counts as no time passed. sum
	// is at least 1, so sum - 1 cannot wrap; with a sum of 100, a distance of 99 is sufficient.
	bool run =
	    (w->threshold.period > 0 &&
	        now - std::min(now, stamp) >= (uint64_t)w->threshold.period) ||
	    tx_e - tx_s >= (uint64_t)w->threshold.sum - 1 ||
	    w->state.pending.load() >= w->threshold.sum;
	if (!run) {
		w->state.mutex.store(false, std::memory_order_release);
		return;
	}
	auto *t = new (std::nothrow) watcher_task();
	if (t == NULL) {
		rvl_log(RVL_LOG_ERROR,
		    "Watcher execution failed due to allocation failure\n");
		w->state.mutex.store(false, std::memory_order_release);
		return;
	}
	rvl_fork_dispatch_message_init(&t->fork);
	t->watcher = w;
	t->tx_s = tx_s;
	t->tx_e = tx_e;
	// A position of 100 with the namespace at 250 gives "--transaction=100,250".
	t->args = {w->dispatch.path,
	    "--transaction=" + std::to_string(tx_s) + "," +
	        std::to_string(tx_e),
	    w->dispatch.project, w->dispatch.universe, w->dispatch.event,
	    w->dispatch.settings};
	if (href_url_base != NULL)
		t->args.push_back(href_url);
	std::string url = rest_url();
	if (!url.empty())
		t->args.push_back(url);
	std::vector<std::string> factors;
	{
		// Swapping takes the whole queue under a short lock, and the listener goes on filling an
		// empty one.
		std::lock_guard<std::mutex> g(w->state.factor_mutex);
		factors.swap(w->state.factor);
	}
	if (!factors.empty()) {
		rvl_log(RVL_LOG_DEBUG, "%u factors detected.\n",
		    (unsigned)factors.size());
		std::string groups = "--groups=";
		// Walks backwards to put the newest group first: a queue of a, b, c becomes
		// "--groups=c,b,a".
		for (size_t i = factors.size(); i-- > 0;) {
			groups += factors[i];
			if (i > 0)
				groups += ",";
		}
		t->args.push_back(groups);
	}
	task_argv(t);
	// Without a buffer the script still runs; only its output is not captured.
	t->out = rvl_cbuf_create(WATCHER_FAILURE_MESSAGE);
	if (t->out != NULL)
		rvl_fork_set_dispatch_stdout(&t->fork, &t->out, true);
	rvl_error_t e = {};
	// No script was started, so watcher_join will not come to free the task or clear the flag.
	if (!watcher_dispatch(w, t, watcher_join, &e)) {
		rvl_fork_dispatch_message_deinit(&t->fork);
		delete t;
		w->state.mutex.store(false, std::memory_order_release);
	}
}

void
watcher_action_join(rvl_fork_dispatch_message_t *msg, int rc)
{
	auto *t = static_cast<watcher_task *>(msg->cl);
	rvl_watcher_t *w = t->watcher;
	// The entry is filled before the callback: the output buffer may be
	// the caller's (a response body), gone once the callback returns.
	watcher_failure_log_entry e;
	memset(&e, 0, sizeof e);
	// tx, pending and the running flag are left alone throughout, so a manual action may overlap a
	// scheduled run and does not count as one.
	if (rc != 0) {
		e.hdr.rc = rc;
		e.hdr.start_time = msg->start_time;
		e.hdr.exec_time = time(NULL) - msg->start_time;
		e.hdr.flags = WATCHER_FAILURE_F_MANUAL;
		char fallback[PATH_MAX + 32];
		snprintf(fallback, sizeof fallback, "%s manual action failed",
		    t->args[0].c_str());
		failure_message(&e, msg, fallback);
	}
	rvl_watcher_action_state_t st = {
	    rvl_fork_dispatch_message_stdout(msg), rc};
	// Called before the retirement check below, so the caller gets its answer even when the
	// watcher was deleted while the action ran.
	t->cb(&st, t->cl);
	msg->stdout_cbuf = NULL; // not ours, and no longer the caller's either
	if (w->state.ref.load() == 1) {
		rvl_log(RVL_LOG_DEBUG, "Watcher %s/%p leaving join early.\n",
		    w->name, (void *)w);
	} else if (rc != 0) {
		failure_add(w, e);
		w->state.num_failure.fetch_add(1);
	} else {
		w->state.num_success.fetch_add(1);
	}
	watcher_unref(w);
	rvl_fork_dispatch_message_deinit(msg);
	delete t;
}

// Object events of the project's namespace.
void
watcher_object_event(rvl_object *obj, void *cl)
{
	// Serves creations and deletions alike, as watcher_listen registers it for both.
	auto *w = static_cast<rvl_watcher_t *>(cl);
	if (obj == NULL || w->threshold.event == RVL_WATCHER_T_NONE)
		return;
	rvl_log(RVL_LOG_DEBUG, "[%p] object = %lx, watcher = %lu\n", (void *)w,
	    (unsigned long)obj->loc.id.value,
	    (unsigned long)w->state.tx.load());
	// An id below the position was already covered by a successful run.
	if (obj->loc.id.value < w->state.tx.load())
		return;
	uint32_t value;
	// Object watchers count this object. Group watchers only look at the count that watcher_factor
	// has raised, so an object event can start the run for groups queued before it.
	if (w->threshold.event == RVL_WATCHER_T_OBJECT)
		value = w->state.pending.fetch_add(1) + 1;
	else
		value = w->state.pending.load();
	if (value >= w->threshold.sum)
		watcher_consume(w);
}

// Only queues the new group and counts it; the run itself is started by a later object event or by
// the timer.
void
watcher_factor(
    rvldb_column *, void *cl, rvldb_listen_event event, const void *payload)
{
	if (event != RVLDB_E_UNIQUE)
		return;
	auto *w = static_cast<rvl_watcher_t *>(cl);
	auto *u = static_cast<const rvldb_listener_unique_event *>(payload);
	// Built from the given length, so the value need not be terminated.
	std::string value(u->value, u->value_len);
	{
		std::lock_guard<std::mutex> g(w->state.factor_mutex);
		w->state.factor.push_back(value);
	}
	uint32_t n = w->state.pending.fetch_add(1) + 1;
	rvl_log(RVL_LOG_DEBUG, "watcher_factor: %p %s %u\n", (void *)w,
	    value.c_str(), n);
}

const char *
last_component(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != NULL ? slash + 1 : path;
}

// The file name without its last extension: "/x/ticket.v2.py" gives "ticket.v2". NULL for a
// missing or empty action; otherwise the caller frees the copy.
char *
integration_type_of(const char *action)
{
	if (action == NULL || *action == '\0')
		return NULL;
	std::string base = last_component(action);
	size_t dot = base.rfind('.');
	if (dot != std::string::npos)
		base.erase(dot);
	return strdup(base.c_str());
}

// NULL with *why; *object tells the object's own refusal (its action,
// settings, project or owner) from every other failure, the host's.
rvl_watcher_t *
watcher_create(const mox_configuration_watcher_new *o, const char **why,
    int32_t *number, bool *object)
{
	*number = 0;
	*object = false;
	if (o->action == NULL) {
		*why = "action resolution failed";
		*number = ENOENT;
		*object = true;
		return NULL;
	}
	char resolved[PATH_MAX];
	// Resolves symbolic links and ".." first, so the prefix test below looks at where the path
	// really leads.
	if (realpath(o->action, resolved) == NULL) {
		*why = "action resolution failed";
		*number = errno;
		// A path that names no program is the object's; the system
		// failing to resolve one (memory, a read error) the host's.
		*object = errno == ENOENT || errno == ENOTDIR ||
		    errno == ENAMETOOLONG || errno == ELOOP;
		return NULL;
	}
	if (strncmp(resolved, RVL_WATCHER_TRUSTED_PREFIX,
	        strlen(RVL_WATCHER_TRUSTED_PREFIX)) != 0) {
		// In debug mode a script from elsewhere is accepted with a warning in the log.
		if (!debug) {
			*why = "script must be in /opt/vexlund";
			*object = true;
			return NULL;
		}
		rvl_log(RVL_LOG_WARNING,
		    "watcher created with untrusted path [%s]\n", o->action);
	}
	const char *settings = o->settings != NULL ? o->settings : "";
	if (strlen(settings) > WATCHER_SETTINGS_MAX) {
		*why = "settings too large";
		*object = true;
		return NULL;
	}
	bool no_memory;
	json_object *parsed = rvl_json_parse_text(
	    settings, strlen(settings), &no_memory);
	// The settings are parsed only to check them. The parsed form is dropped and the text is kept
	// as it was given.
	if (parsed == NULL) {
		*why = no_memory ? "allocation failure"
		                 : "malformed json provided";
		*object = !no_memory;
		*number = no_memory ? ENOMEM : 0;
		return NULL;
	}
	json_object_put(parsed);

	// The empty parentheses zero the raw pointers as well, which watcher_destroy relies on when a
	// later step fails.
	auto *w = new (std::nothrow) rvl_watcher_t();
	if (w == NULL) {
		*why = "allocation failure";
		return NULL;
	}
	if (!rvl_ring_log_init(
	        &w->state.failures, 1024, RVL_WATCHER_FAILURE_LOG_LENGTH)) {
		// Nothing else has been acquired yet, so a plain delete is enough; the failures below go
		// through watcher_destroy.
		delete w;
		*why = "allocation failure";
		return NULL;
	}
	w->state.failures_open = true;
	w->name = strdup(o->name != NULL ? o->name : "");
	w->integration_type = integration_type_of(o->action);
	w->configuration = strdup(settings);
	w->dispatch.event = "--event=trace";
	const char *et = o->event_type != NULL ? o->event_type : "";
	// "group" selects new groups, an empty text or "disabled" selects no events, and every other
	// word selects objects.
	if (strcmp(et, "group") == 0) {
		w->threshold.event = RVL_WATCHER_T_AGGREGATE;
		w->dispatch.event = "--event=group";
	} else if (*et == '\0' || strcmp(et, "disabled") == 0) {
		w->threshold.event = RVL_WATCHER_T_NONE;
	} else {
		w->threshold.event = RVL_WATCHER_T_OBJECT;
	}

	w->project = rvl_project_from_id((uint64_t)o->project);
	// The number reported with this refusal is the project id, and for a missing owner below the
	// user id, not an errno.
	if (w->project == NULL) {
		*why = "project not found";
		*number = (int32_t)o->project;
		*object = true;
		watcher_destroy(w);
		return NULL;
	}
	w->ns = w->project->ns;
	if (rvl_user_from_uid(o->owner) == NULL) {
		*why = "user not found";
		*number = (int32_t)o->owner;
		*object = true;
		watcher_destroy(w);
		return NULL;
	}
	w->owner_uid = (uint64_t)o->owner;
	w->dispatch.path = o->action;
	w->dispatch.argv = o->action_args != NULL ? o->action_args : "";
	w->dispatch.type = o->action_type != NULL ? o->action_type : "";
	w->dispatch.project = std::string("--project=") + w->project->name;
	w->dispatch.universe = std::string("--universe=") +
	    (w->project->universe != NULL ? w->project->universe->name : "");

	// Negative sums count as unset. So -5 and 0 give 65536, 70000 is capped to 65536, and 100
	// stays 100.
	uint64_t sum = o->sum > 0 ? (uint64_t)o->sum : 0;
	if (sum == 0) {
		sum = WATCHER_SUM_MAX;
		rvl_log(RVL_LOG_DEBUG,
		    "watcher (%s) without sum threshold, defaulting to %u "
		    "traces.\n",
		    w->name, WATCHER_SUM_MAX);
	} else if (sum > WATCHER_SUM_MAX) {
		rvl_log(RVL_LOG_DEBUG,
		    "watcher (%s) sum threshold too high (%u), capping to %u "
		    "traces.\n",
		    w->name, (unsigned)sum, WATCHER_SUM_MAX);
		sum = WATCHER_SUM_MAX;
	}
	w->threshold.sum = (uint32_t)sum;
	// 0 becomes 300 and 100000 becomes 86400. A negative period is kept as it is, and
	// watcher_consume then skips the time test.
	int64_t period = o->period;
	if (period == 0) {
		period = WATCHER_PERIOD_DEFAULT;
		rvl_log(RVL_LOG_DEBUG,
		    "watcher (%s) without period threshold, defaulting to %u "
		    "seconds.\n",
		    w->name, WATCHER_PERIOD_DEFAULT);
	} else if (period > WATCHER_PERIOD_MAX) {
		rvl_log(RVL_LOG_DEBUG,
		    "watcher (%s) period threshold too high (%zu), capping to "
		    "%u seconds.\n",
		    w->name, (size_t)period, WATCHER_PERIOD_MAX);
		period = WATCHER_PERIOD_MAX;
	}
	w->threshold.period = period;

	// Created only once the thresholds are set, since watcher_factor may be called with this
	// watcher from here on.
	if (w->threshold.event == RVL_WATCHER_T_AGGREGATE) {
		rvldb_error e = {};
		w->listener = rvldb_listener_create(w->project->prvldb,
		    "fingerprint", RVLDB_E_UNIQUE, watcher_factor, w, &e);
		if (w->listener == NULL) {
			*why = "failed to listen for new groups";
			watcher_destroy(w);
			return NULL;
		}
	}

	// The end of the namespace as of now. A new watcher starts here, so objects that were there
	// before it are not handed to its script.
	uint64_t start = __atomic_load_n(&w->ns->next_txid, __ATOMIC_ACQUIRE);
	rvl_error_t err = {};
	rvl_ns_t *wns = rvl_project_child_ns_open(
	    w->project, w->project->rvldb_storage, "watchers", &err);
	if (wns == NULL) {
		*why = "failed to open watchers namespace";
		watcher_destroy(w);
		return NULL;
	}
	bool created = false;
	// The counter is stored under the watcher's name, so a watcher rebuilt with the same name goes
	// on from where the last one stopped.
	if (!rvl_pcounter_open(&w->state.p_tx, wns, w->name, start, &created)) {
		*why = "failed to create transaction counter";
		watcher_destroy(w);
		return NULL;
	}
	w->state.counter_open = true;
	if (created) {
		rvl_pcounter_store(&w->state.p_tx, start);
		w->state.tx.store(start);
	} else {
		uint64_t tx = rvl_pcounter_load(&w->state.p_tx);
		if (tx == 0)
			tx = 1;
		w->state.tx.store(tx);
		// What arrived while no watcher was listening is counted as pending: a stored position of
		// 400 with the namespace at 450 gives 50, so the timer looks at this watcher without
		// waiting for a new object.
		if (w->threshold.event == RVL_WATCHER_T_OBJECT && start != 0 &&
		    tx < start)
			w->state.pending.store((uint32_t)(start - tx));
	}

	char dir[4096];
	if (rvl_ns_path(dir, sizeof dir, wns, w->project->rvldb_storage) < 0) {
		*why = "failed to generate path";
		watcher_destroy(w);
		return NULL;
	}
	int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirfd == -1) {
		*why = "failed to open settings";
		watcher_destroy(w);
		return NULL;
	}
	std::string file = std::string(w->name) + ".json";
	// Cleared so that a failure which sets no errno reports 0 and not an old number; it is then
	// saved before close can change it.
	errno = 0;
	const char *fail =
	    rvl_settings_file_sync(dirfd, file.c_str(), w->configuration);
	int e = errno;
	close(dirfd);
	if (fail != NULL) {
		*why = fail;
		*number = e;
		watcher_destroy(w);
		return NULL;
	}
	w->dispatch.settings = std::string("--config=") + dir + "/" + file;
	if (w->dispatch.settings.size() >= 4096) {
		*why = "failed to generate path";
		watcher_destroy(w);
		return NULL;
	}
	// The reference meant for the list. Until now nobody else counted on the watcher, which is why
	// the failures above destroy it directly.
	w->state.ref.store(1);
	return w;
}

// Kept apart from watcher_create so that a refused object never receives namespace events. Running
// out of memory here trips the assertion, as the change has already been accepted.
void
watcher_listen(rvl_watcher_t *w)
{
	auto *l = static_cast<rvl_ns_event_listener_t *>(
	    calloc(1, sizeof(rvl_ns_event_listener_t)));
	rvl_assert(l != NULL);
	l->cl = w;
	l->object_create = watcher_object_event;
	l->object_delete = watcher_object_event;
	rvl_ns_event_add(w->ns, l);
	w->ns_listener = l;
}

// Appends members without the enclosing braces. False means that the buffer or the escaping
// failed, and part of the text may already have been written.
bool
state_render(rvl_watcher_t *w, rvl_cbuf_t **out)
{
	bool ok =
	    rvl_cbuf_printf(out,
	        "\t\"transaction\" : %lu,\n\t\"pending\" : %u,\n"
	        "\t\"state\" : \"%s\",\n\t\"activity\" : %lu,\n"
	        "\t\"successes\" : %lu,\n\t\"failing\" : %s,\n"
	        "\t\"failures\" : %lu,\n\t\"failure_log\": [\n",
	        (unsigned long)w->state.tx.load(), w->state.pending.load(),
	        w->state.mutex.load() ? "active" : "idle",
	        (unsigned long)w->state.timestamp.load(),
	        (unsigned long)w->state.num_success.load(),
	        w->state.state.load() != 0 ? "true" : "false",
	        (unsigned long)w->state.num_failure.load()) >= 0;
	watcher_failure_log_entry entries[RVL_WATCHER_FAILURE_LOG_LENGTH];
	// Goes in as the capacity of entries; the loop below then uses it as the number filled.
	size_t n = RVL_WATCHER_FAILURE_LOG_LENGTH;
	rvl_ring_log_fill(&w->state.failures, entries, &n);
	for (size_t i = 0; i < n && ok; i++) {
		const watcher_failure_log_entry &e = entries[i];
		char *escaped = NULL;
		// The message is usually whatever the script printed, so quotes and control characters in
		// it would break the document without escaping.
		if (!rvl_string_json_escape(&escaped, e.message))
			return false;
		ok &=
		    rvl_cbuf_printf(out,
		        "\t\t{\"rc\":%d,\"message\":\"%s\",\"start_time\":%ld,"
		        "\"exec_time\":%ld",
		        e.hdr.rc, escaped, (long)e.hdr.start_time,
		        (long)e.hdr.exec_time) >= 0;
		free(escaped);
		if (e.hdr.flags & WATCHER_FAILURE_F_MANUAL)
			ok &= rvl_cbuf_printf(out, ",\"manual\":true") >= 0;
		if (e.hdr.flags & WATCHER_FAILURE_F_RANGE)
			ok &= rvl_cbuf_printf(out, ",\"tx_e\":%lu,\"tx_s\":%lu",
			          (unsigned long)e.hdr.tx_e,
			          (unsigned long)e.hdr.tx_s) >= 0;
		ok &= rvl_cbuf_printf(out, "}%s\n", i + 1 < n ? "," : "") >= 0;
	}
	ok &= rvl_cbuf_printf(out, "\t]\n") >= 0;
	return ok;
}

bool
watcher_event_handler(mox_model_t *, mox_op_t op, mox_object_header_t *h,
    void *output, mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_watcher_new *>(h);
	auto *live = static_cast<rvl_watcher_t *>(h->owner);
	switch (op) {
	case MOX_OP_CREATE:
	case MOX_OP_MUTATE: {
		if (o->action_type == NULL ||
		    strcmp(o->action_type, "script") != 0)
			return mox_refuse_object(
			    error, "a script action type is required");
		const char *why = "internal error";
		int32_t number = 0;
		bool object = false;
		// Built in full before the live watcher is touched, so a refused change leaves the old one
		// listed and listening.
		rvl_watcher_t *w = watcher_create(o, &why, &number, &object);
		if (w == NULL)
			return object ? mox_refuse_object(error, why, number)
			              : mox_refuse(error, why, number);
		// The old watcher leaves the list first, then its waiting work moves over, and only then
		// is it retired.
		if (op == MOX_OP_MUTATE && live != NULL) {
			list_remove(live);
			w->state.pending.fetch_add(live->state.pending.load());
			if (w->threshold.event == RVL_WATCHER_T_AGGREGATE) {
				// Both queues are locked because the listener of either watcher may be adding
				// groups at this moment.
				std::lock_guard<std::mutex> g(
				    live->state.factor_mutex);
				std::lock_guard<std::mutex> g2(
				    w->state.factor_mutex);
				// The old groups go in front, since the queue is ordered with the newest last.
				w->state.factor.insert(w->state.factor.begin(),
				    live->state.factor.begin(),
				    live->state.factor.end());
				live->state.factor.clear();
			}
			watcher_retire(live);
		}
		watcher_listen(w);
		list_push(w);
		h->owner = w;
		return true;
	}
	case MOX_OP_DELETE:
		if (live == NULL)
			return true;
		list_remove(live);
		// Deleted with its project, its position stays in the store:
		// set aside with it, or read again when the deletion is undone.
		if (live->state.counter_open &&
		    !rvl_project_goes_with(output, (uint64_t)o->project))
			rvl_pcounter_unlink(&live->state.p_tx);
		// Cleared so that a later operation on the object finds no live watcher.
		h->owner = NULL;
		watcher_retire(live);
		return true;
	case MOX_OP_STATE:
		if (live == NULL)
			return true;
		return state_render(live, static_cast<rvl_cbuf_t **>(output));
	default:
		return true;
	}
}

// Drains the issue change events: each ticket's watcher synchronises it.
void
issue_events_drain(void)
{
	rvl_issue_event_t *ev;
	bool any = false;
	// Reads until the queue is empty. An event whose project or issue cannot be found is still
	// destroyed, so it does not come back on the next tick.
	while ((ev = rvl_issue_event_read()) != NULL) {
		any = true;
		rvl_log(RVL_LOG_DEBUG, "Found issue event: %p\n", (void *)ev);
		const char *fp = NULL;
		uint32_t pid = 0;
		rvl_issue_event_extract(ev, &fp, &pid);
		rvl_project_t *p = rvl_project_from_id(pid);
		rvl_issue_t *issue = NULL;
		if (p != NULL && fp != NULL) {
			rvl_error_t e = {};
			issue =
			    rvl_issue_create(p, fp, 0, RVL_ISSUE_F_LENIENT, &e);
			if (issue == NULL)
				rvl_log(RVL_LOG_DEBUG,
				    "Failed to synthesize [%s]\n", fp);
		}
		if (issue != NULL) {
			for (const rvl_issue_ticket &t : issue->tickets) {
				// Tickets that name no watcher, and those that are mere links, have nothing to
				// synchronise.
				if (!t.has_watcher || t.is_link())
					continue;
				rvl_log(RVL_LOG_DEBUG,
				    "Scheduling for watcher [%s]...\n",
				    t.watcher.c_str());
				// Only a watcher of the issue's own tenant
				// sees its tickets.
				rvl_watcher_t *w = rvl_watcher_from_name_in(
				    t.watcher.c_str(), p->universe);
				if (w == NULL) {
					rvl_log(RVL_LOG_DEBUG,
					    "Watcher is "
					    "missing instance, skipped.\n");
					continue;
				}
				// On the heap because the action ends long after this loop has moved on; the
				// callback deletes it.
				auto *payload = new std::string();
				if (!rvl_watcher_ticket_sync_payload(payload,
				        w->configuration, p->name,
				        p->universe != NULL ? p->universe->name
				                            : "",
				        w->name, fp)) {
					rvl_log(RVL_LOG_ERROR,
					    "Failed to synchronise a ticket "
					    "of [%s]: out of memory\n",
					    w->name);
					delete payload;
					rvl_watcher_release(w);
					continue;
				}
				rvl_error_t e = {};
				// When the action cannot be started the callback does not run, so the payload is
				// deleted here instead.
				if (!rvl_watcher_action(
				        w, payload->c_str(), NULL,
				        [](const rvl_watcher_action_state_t *,
				            void *cl) {
					        delete static_cast<
					            std::string *>(cl);
				        },
				        payload, &e))
					delete payload;
				// Drops the reference from the lookup by name; a started action holds its own.
				rvl_watcher_release(w);
			}
			rvl_issue_destroy(issue);
		}
		rvl_issue_event_destroy(ev);
	}
	if (!any)
		rvl_log(RVL_LOG_DEBUG, "No issue events found.\n");
}

void
watcher_interval(rvl_io_timer_t *timer)
{
	unsigned run = 0;
	list_walk([&](rvl_watcher_t *w) {
		rvl_log(RVL_LOG_DEBUG, "watcher[%s]: checking predicates.\n",
		    w->name);
		// A failed watcher is tried again whatever is pending. The exchange clears the mark, and
		// another failure sets it anew; watcher_consume still applies its thresholds.
		if (w->state.state.exchange(0) != 0) {
			watcher_consume(w);
			run++;
			return;
		}
		uint32_t pending = w->state.pending.load();
		rvl_log(RVL_LOG_DEBUG, "watcher %s has %u pending objects\n",
		    w->name, pending);
		if (pending == 0)
			return;
		if (w->threshold.event == RVL_WATCHER_T_AGGREGATE) {
			// The lock ends with this block. watcher_consume takes the same mutex, which is not
			// recursive, so holding it any longer would deadlock.
			std::lock_guard<std::mutex> g(w->state.factor_mutex);
			if (w->state.factor.empty())
				return;
		}
		watcher_consume(w);
		run++;
	});
	issue_events_drain();
	// In seconds: 10 after a tick that tried at least one watcher, 30 after an idle one, and 1 in
	// debug mode.
	int64_t next = debug ? 1 : run > 0 ? 10 : 30;
	(void)rvl_io_timer_rearm(timer, next, "watchers");
}

// Entry point of the watcher unit: the timer is created here, before the unit enters its event
// loop. Without a timer nothing would be retried or drained, so failure ends the process.
void
watcher_slave(void *)
{
	rvl_io_timer_t *timer =
	    rvl_io_timer_delay_create(debug ? 1 : 10, watcher_interval, 0);
	if (timer == NULL || !rvl_io_timer_arm(timer)) {
		rvl_log(RVL_LOG_EMERG, "watchers: failed to make the timer: %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
	rvl_pu_default_slave(NULL);
}

rvl_console_session_state_t
watcher_console(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t st = RVL_CONSOLE_SESSION_S_CONTINUE;
	if (argc < 2 || strcmp(argv[1], "list") != 0) {
		rvl_console_printf(session, &st, ":: USAGE: watcher list\n");
		return st;
	}
	list_walk([&](rvl_watcher_t *w) {
		rvl_user_t *owner = rvl_user_from_uid((int64_t)w->owner_uid);
		rvl_console_printf(session, &st,
		    "[%s/%s/%s]  owner=%s event=%s period=%jd sum=%u\n"
		    "    command=%s %s %s %s %s %s\n"
		    "    transaction=%lu pending=%u state=%s\n"
		    "    successes=%lu failing=%s failures=%lu\n",
		    w->project->universe != NULL ? w->project->universe->name
		                                 : "",
		    w->project->name, w->name,
		    owner != NULL && owner->username != NULL ? owner->username
		                                             : "(nouser)",
		    w->threshold.event == RVL_WATCHER_T_OBJECT ? "object"
		                                               : "factor",
		    (intmax_t)w->threshold.period, w->threshold.sum,
		    w->dispatch.path.c_str(), w->dispatch.argv.c_str(),
		    w->dispatch.event.c_str(), w->dispatch.project.c_str(),
		    w->dispatch.universe.c_str(), w->dispatch.settings.c_str(),
		    (unsigned long)w->state.tx.load(), w->state.pending.load(),
		    w->state.mutex.load() ? "active" : "idle",
		    (unsigned long)w->state.num_success.load(),
		    w->state.state.load() != 0 ? "true" : "false",
		    (unsigned long)w->state.num_failure.load());
		// Held while the queue is printed, so the listener waits meanwhile. The newest group comes
		// first, as in the script's argument.
		std::lock_guard<std::mutex> g(w->state.factor_mutex);
		if (!w->state.factor.empty()) {
			rvl_console_printf(session, &st, "    queue=\n");
			for (size_t i = w->state.factor.size(); i-- > 0;)
				rvl_console_printf(session, &st, "      [%s]\n",
				    w->state.factor[i].c_str());
		}
	});
	return st;
}

} // namespace

void
rvl_watcher_subsystem_init(struct json_object *configuration)
{
	// Only the presence of the variable counts: setting it to 0 turns debugging on as well.
	debug = getenv("WATCHER_DEBUG") != NULL;
	if (rvl_pu_group_spawn(watcher_slave, NULL, 1, RVL_PU_WORKLOAD_IDLE,
	        RVL_PU_F_EPOLL | RVL_PU_F_SMR, "watcher") == NULL) {
		rvl_log(RVL_LOG_EMERG, "Failed to spawn watcher unit.\n");
		rvl_exit_failure();
	}
	rvl_log(RVL_LOG_NOTICE, "Initializing watcher subsystem.\n");
	rvl_console_register(
	    watcher_console, "watcher", "Workflow integration state");
	json_object *wf = NULL;
	// Without a "workflow" object there is no link and the integration directories are not read
	// from here, but the watcher unit and the console command are already in place.
	if (configuration == NULL ||
	    !json_object_object_get_ex(configuration, "workflow", &wf) ||
	    !json_object_is_type(wf, json_type_object))
		return;
	json_object *v;
	if (json_object_object_get_ex(wf, "href", &v) &&
	    json_object_is_type(v, json_type_string)) {
		// Frees the value of an earlier call; free accepts NULL the first time.
		free(href_url_base);
		href_url_base = strdup(json_object_get_string(v));
		href_url = std::string("--href=") + href_url_base;
	}
	if (json_object_object_get_ex(wf, "debug", &v) &&
	    json_object_is_type(v, json_type_boolean) &&
	    json_object_get_boolean(v))
		debug = true;
	rvl_watcher_service_subsystem_init(wf);
}

// Runs the workflow program with "action" and the integration type, feeding it the payload on
// standard input. True means it was started and cb will be called once with the outcome; on false
// cb is not called, and the closure still belongs to the caller.
bool
rvl_watcher_action(rvl_watcher_t *w, const char *payload, rvl_cbuf_t **out,
    rvl_watcher_action_cb_t *cb, void *closure, rvl_error_t *error)
{
	// Asked first, so that a caller without a dispatcher gets its error before anything is
	// allocated.
	if (rvl_fork_tls_dispatcher(error) == NULL)
		return false;
	if (w->integration_type == NULL)
		return rvl_error_set(
		    error, "can't run action without integration type", EINVAL);
	auto *t = new (std::nothrow) watcher_task();
	if (t == NULL)
		return rvl_error_set(error, "out of memory", ENOMEM);
	rvl_fork_dispatch_message_init(&t->fork);
	t->watcher = w;
	t->manual = true;
	t->cb = cb;
	t->cl = closure;
	t->args = {rvl_workflow_bin_path(), "action", w->integration_type};
	task_argv(t);
	rvl_fork_set_dispatch_stdin(&t->fork, payload);
	// The buffer stays the caller's and has to live until cb has returned.
	if (out != NULL)
		rvl_fork_set_dispatch_stdout(&t->fork, out, false);
	if (!watcher_dispatch(w, t, watcher_action_join, error)) {
		rvl_fork_dispatch_message_deinit(&t->fork);
		delete t;
		return false;
	}
	return true;
}

namespace {

// Returns the newest match with a reference taken under the lock, to be given back through
// rvl_watcher_release. visible also runs under the lock, so it must not walk or change the list.
template <typename Visible>
rvl_watcher_t *
watcher_find(const char *name, Visible visible)
{
	std::lock_guard<std::mutex> g(watchers_mutex);
	for (rvl_watcher_t *w : watchers)
		if (strcmp(w->name, name) == 0 && visible(w)) {
			watcher_ref(w);
			return w;
		}
	return NULL;
}

} // namespace

// Several projects may use the same name. A match the user has no access to is passed over and the
// search goes on. A NULL user sees every watcher.
rvl_watcher_t *
rvl_watcher_from_name(const char *name, const struct rvl_user *user)
{
	return watcher_find(name, [user](const rvl_watcher_t *w) {
		return user == NULL ||
		    (w->project != NULL &&
		        rvl_user_access(user, w->project->universe));
	});
}

// Unlike the lookup by user, a NULL universe matches nothing.
rvl_watcher_t *
rvl_watcher_from_name_in(const char *name, const struct rvl_universe *universe)
{
	return watcher_find(name, [universe](const rvl_watcher_t *w) {
		return universe != NULL && w->project != NULL &&
		    w->project->universe == universe;
	});
}

// The reference is taken under the lock, so the result stays valid after a deletion until
// rvl_watcher_release.
rvl_watcher_t *
rvl_project_watcher_find(struct rvl_project *project, const char *name)
{
	std::lock_guard<std::mutex> g(watchers_mutex);
	for (rvl_watcher_t *w : watchers)
		if (w->project == project && strcmp(w->name, name) == 0) {
			watcher_ref(w);
			return w;
		}
	return NULL;
}

void
rvl_watcher_release(rvl_watcher_t *w)
{
	if (w != NULL)
		watcher_unref(w);
}

// The text belongs to the watcher, as with the getters below, so it may be used only while the
// caller holds a reference.
const char *
rvl_watcher_name_get(const rvl_watcher_t *w)
{
	return w->name;
}

const char *
rvl_watcher_configuration_get(const rvl_watcher_t *w)
{
	return w->configuration;
}

// NULL when the watcher's action was empty; rvl_watcher_action and rvl_watcher_schema_render test
// for this.
const char *
rvl_watcher_integration_type_get(const rvl_watcher_t *w)
{
	return w->integration_type;
}

const char *
rvl_watcher_path_get(const rvl_watcher_t *w)
{
	return w->dispatch.path.c_str();
}

struct rvl_project *
rvl_watcher_project_get(const rvl_watcher_t *w)
{
	return w->project;
}

// NULL when no link is configured, a case callers have to test for.
const char *
rvl_watcher_url_get(void)
{
	return href_url_base;
}

bool
rvl_watcher_schema_render(
    rvl_cbuf_t **buffer, const rvl_watcher_t *w, rvl_error_t *error)
{
	if (w->integration_type == NULL)
		return rvl_error_set(error, "no type found", 0);
	std::string text;
	if (!rvl_watcher_service_schema(w->integration_type, &text))
		return rvl_error_set(error, "type does not exist", 0);
	bool no_memory;
	// Parsed and rendered again to get one compact form with plain slashes, whatever the
	// descriptor text looked like.
	json_object *o = rvl_json_parse_text(
	    text.c_str(), text.size(), &no_memory);
	if (o == NULL)
		return no_memory
		    ? rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM)
		    : rvl_error_set(error, "invalid json", 0);
	const char *compact = rvl_json_text(
	    o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, NULL);
	bool ok = compact != NULL
	    ? rvl_cbuf_append(buffer, compact, strlen(compact))
	    : rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	json_object_put(o);
	return ok;
}

// Copies the texts while the lock is held, so the result stays usable after a watcher is deleted
// and needs no releasing.
std::vector<rvl_watcher_summary>
rvl_project_watchers(const struct rvl_project *project)
{
	std::vector<rvl_watcher_summary> out;
	std::lock_guard<std::mutex> g(watchers_mutex);
	for (rvl_watcher_t *w : watchers)
		if (w->project == project)
			out.push_back({w->name,
			    w->integration_type != NULL ? w->integration_type
			                                : "",
			    w->dispatch.path});
	return out;
}

bool
rvl_watcher_ticket_sync_payload(std::string *out, const char *configuration,
    const char *project, const char *universe, const char *watcher,
    const char *fingerprint)
{
	// Values are names the configuration checked and a hexadecimal
	// fingerprint; the JSON writer escapes them all the same.
	json_object *o = json_object_new_object();
	bool ok = o != NULL;
	bool no_memory;
	const char *text = configuration != NULL ? configuration : "";
	json_object *conf =
	    rvl_json_parse_text(text, strlen(text), &no_memory);
	// Settings that cannot be parsed are replaced by an empty object. When memory ran out, NULL is
	// passed on instead, so that the shortage is not disguised as empty settings.
	rvl_json_put(o, "configuration",
	    conf != NULL || no_memory ? conf : json_object_new_object(), &ok);
	json_object *r = json_object_new_object();
	// Each inner object has its own flag, which is folded into ok after the object is attached.
	bool in = r != NULL;
	rvl_json_put_text(r, "project", project, &in);
	rvl_json_put_text(r, "universe", universe, &in);
	rvl_json_put_text(r, "token", std::string(45, '0').c_str(), &in);
	rvl_json_put_text(r, "watcher", watcher, &in);
	rvl_json_put(o, "ravlend", r, &ok);
	ok = ok && in;
	json_object *a = json_object_new_object();
	in = a != NULL;
	rvl_json_put_text(a, "fingerprint", fingerprint, &in);
	rvl_json_put(o, "action", a, &ok);
	ok = ok && in;
	rvl_json_put_text(o, "type", "ticket:sync", &ok);
	const char *payload = ok ? rvl_json_text(o,
	                            JSON_C_TO_STRING_PLAIN |
	                                JSON_C_TO_STRING_NOSLASHESCAPE, NULL)
	                      : NULL;
	// Copied before the document is released; on failure *out is left as it was.
	if (payload != NULL)
		*out = payload;
	json_object_put(o);
	return payload != NULL;
}

void
_mox_i_register_watcher_new_1(void)
{
	mox_route("configuration/watcher_new", watcher_event_handler, 0);
}
