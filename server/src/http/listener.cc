// Listener records, their sockets, observers, bootstraps and accepting.
#include "http/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json-c/json.h>

#include "http/ssl.h"
#include "core/console.h"
#include "core/pu.h"
#include "core/signal.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/log.h"
#include "http/svclayer.h"
#include "core/timer.h"

namespace {

// One registration made by rvl_listener_register. The type name sits behind the struct in the same
// allocation, and a record that reached its context's list stays there, since nothing here takes
// it out again. `pu` is the registering unit, and `cb` runs there and nowhere else.
struct observer {
	rvl_pu_t *pu;
	rvl_listener_observer_cb_t *cb;
	void *closure;
	SLIST_ENTRY(observer) linkage;
	char type[];
};

// What is known about one type name, which may hold a star. `count` follows the events publish
// sends for matching listeners, and rvl_listener_bootstrap runs `bootstrap` to make defaults only
// when the count is 0.
struct type_context {
	SLIST_HEAD(, observer) observers;
	void (*bootstrap)(void);
	int count;
	SLIST_ENTRY(type_context) linkage;
	char name[];
};

// An event on its way to an observer of another unit. It copies the callback and closure and holds
// a reference on the listener, which observer_event_join gives back.
struct observer_message {
	rvl_listener_observer_cb_t *cb;
	void *closure;
	rvl_listener_t *listener;
	rvl_listener_observer_event_t event;
};

// Payload of the event with which one unit waits on one listening socket. Each acceptor has its
// own copy, used on its own unit, so the fields need no lock.
struct accept_state {
	rvl_io_event_handler_t *event_handler;
	const char *event_handler_name;
	size_t payload_size;
	rvl_listener_accept_cb_t *on_accept_handler;
	void *on_accept_closure;
	rvl_listener_t *listener;
	uint32_t workload;
	// Out of descriptors: accepting is tried again when this timer (made
	// with the acceptor, on its unit) fires.
	rvl_io_timer_t *backoff;
	// Set at the first failure for want of descriptors and cleared by the next successful accept,
	// so that an outage is logged once at its start and once at its end, however often the timer
	// fires between.
	bool starved;
};

// Seconds before a listener that ran out of descriptors accepts again.
constexpr int64_t kAcceptBackoff = 1;

// One descriptor kept in reserve for every listener: when accepting fails
// for want of descriptors, it is given up to accept a waiting connection
// and close it at once (the client sees a closed connection instead of
// hanging in a full backlog), then taken again.
int spare_fd = -1;

void acceptor_event_destroy(rvl_io_event_t *event);

// Holds inactive records too: a listener leaves the list when its last reference goes, not when it
// is deactivated. Code that wants those in effect must test RVL_LISTENER_F_ACTIVE.
LIST_HEAD(, rvl_listener) rvl_listeners = LIST_HEAD_INITIALIZER(rvl_listeners);
pthread_mutex_t rvl_listeners_mutex = PTHREAD_MUTEX_INITIALIZER;
// Guards every listener's acceptor list; observers called under the list
// mutex start acceptors, so this one is separate.
pthread_mutex_t acceptors_mutex = PTHREAD_MUTEX_INITIALIZER;
// No mutex covers this list or the observers hanging from it. That is why rvl_listener_register
// sends its work to the maintenance unit instead of inserting from the calling one.
SLIST_HEAD(, type_context)
rvl_listener_contexts = SLIST_HEAD_INITIALIZER(rvl_listener_contexts);
uint64_t rvl_listener_generation_counter;
rvl_pu_t *rvl_listener_maintainer_pu;
// Plain administration listeners whose socket is open. listener_start raises it only after a
// socket was opened and listener_stop lowers it only if one is open, so delayed and proxied
// listeners do not count.
unsigned int rvl_listener_mox_nossl_count;
// Until rvl_listener_bootstrap sets this, TCP listeners are recorded without a socket and `locked`
// does not keep rvl_listener_add from adding.
bool mox_done_loading;
// While the bootstraps run, their default listeners' TCP sockets wait for
// the opening pass that follows, as stored listeners' do: a busy default
// port is then reported and the server goes on.
bool bootstrapping;
// Set while the bootstrap of a type that already has listeners runs: its
// listener objects are compared with those in effect, not created.
bool seed_comparing;
bool locked;

// Indexed by the event's value, so the entries must stay in the order of the enum: publish adds 1
// for a new listener and takes 1 away for a removed one.
const int event_counts[RVL_LISTENER_EVENT_COUNT] = {1, -1};

bool
on_maintainer()
{
	return rvl_pu_current() == rvl_listener_maintainer_pu;
}

bool
is_mox_nossl(const rvl_listener_t *l)
{
	return strcmp(l->type, "http/mox") == 0 &&
	    (l->flags & RVL_LISTENER_F_SSL) == 0;
}

// What a listener of a type serves, for the log: every listener of a
// configuration is named "Default", so its lines name its type and role.
const char *
type_role(const char *type)
{
	if (type == nullptr)
		return "unknown";
	if (strcmp(type, "writer") == 0 || strcmp(type, "http/writer") == 0)
		return "submissions";
	if (strcmp(type, "http/console") == 0)
		return "REST API and console";
	if (strcmp(type, "http/mox") == 0)
		return "administration";
	return "other";
}

bool
context_name_match(const char *name, const char *type)
{
	const char *star = strchr(name, '*');

	if (star == nullptr)
		return strcmp(name, type) == 0;
	if (star == name) {
		// The length test comes first because t - n would wrap around for a type shorter than the
		// ending.
		size_t n = strlen(star + 1), t = strlen(type);
		return n <= t && strcmp(type + t - n, star + 1) == 0;
	}
	return strncmp(name, type, (size_t)(star - name)) == 0;
}

type_context *
context_get(const char *name, bool create)
{
	type_context *c;

	SLIST_FOREACH(c, &rvl_listener_contexts, linkage)
	{
		if (strcmp(c->name, name) == 0)
			return c;
	}
	if (!create)
		return nullptr;
	size_t n = strlen(name) + 1;
	// The zeroed record starts with a count of 0 and no bootstrap; the extra n bytes hold the name
	// with its terminator.
	c = static_cast<type_context *>(calloc(1, sizeof(*c) + n));
	if (c == nullptr)
		return nullptr;
	memcpy(c->name, name, n);
	SLIST_INIT(&c->observers);
	SLIST_INSERT_HEAD(&rvl_listener_contexts, c, linkage);
	return c;
}

// Runs on the observer's unit. The message is returned rather than freed, because the reference in
// it has to last until observer_event_join.
void *
observer_event_send(rvl_pu_task_t *, void *closure)
{
	auto *m = static_cast<observer_message *>(closure);

	m->cb(m->listener, m->event, m->closure);
	return m;
}

void
observer_event_join(void *closure)
{
	auto *m = static_cast<observer_message *>(closure);

	rvl_listener_delref(m->listener);
	free(m);
}

// Calls the observer at once if it belongs to the current unit, otherwise sends it a message.
// Direct calls can happen with rvl_listeners_mutex held (from the snapshot in
// rvl_listener_register), so a callback must not take that mutex.
void
notify(observer *o, rvl_listener_t *l, rvl_listener_observer_event_t event)
{
	if (o->pu == rvl_pu_current()) {
		o->cb(l, event, o->closure);
		return;
	}
	auto *m =
	    static_cast<observer_message *>(malloc(sizeof(observer_message)));
	// Without memory the event is lost for this observer: it is logged and not sent again.
	if (m == nullptr) {
		rvl_log(RVL_LOG_CRIT, "Failed to notify PU %s of listener %s\n",
		    rvl_pu_name(o->pu), l->name);
		return;
	}
	*m = {o->cb, o->closure, l, event};
	// Taken before sending, since the listener may be deactivated and released here before the
	// other unit gets to the message.
	rvl_listener_addref(l);
	rvl_pu_send(o->pu, observer_event_send, m, observer_event_join);
}

// Tells the observers of every matching context and keeps each context's count. The count changes
// even where a context has no observers, because bootstrapping depends on it.
void
publish(rvl_listener_t *l, rvl_listener_observer_event_t event)
{
	type_context *c;

	SLIST_FOREACH(c, &rvl_listener_contexts, linkage)
	{
		if (!context_name_match(c->name, l->type))
			continue;
		observer *o;
		SLIST_FOREACH(o, &c->observers, linkage)
		notify(o, l, event);
		c->count += event_counts[event];
	}
}

// Frees what the record owns, also for one that listener_create gave up halfway: the record was
// zeroed, so fields not reached yet are null and free ignores them. The socket is not closed here.
void
deinit(rvl_listener_t *l)
{
	free(l->name);
	free(l->type);
	free(l->dns_name);
	if (l->protocol == RVL_LISTENER_UNIX) {
		free(l->pd.local.path);
	} else {
		free(l->pd.tcp.hostname);
		free(l->pd.tcp.service);
	}
	if (l->concurrency != nullptr)
		rvl_usage_counter_delref(l->concurrency);
}

// Common end of a failed start. The descriptor goes back to -1, which the rest of the code reads
// as "no socket". Callers pass the error as a value taken beforehand, because logging and close
// may change errno.
bool
fail_socket(rvl_listener_t *l, const char *msg, int err, rvl_error_t *error)
{
	if (l->fd >= 0)
		close(l->fd);
	l->fd = -1;
	return rvl_error_set(error, msg, err);
}

// A socket file in the way is replaced; anything else at the path stays,
// so that a listener object can never remove an arbitrary file. The
// directories are searchable by the owner (0700) so the server can still
// bind after dropping privileges.
bool
start_unix(rvl_listener_t *l, rvl_error_t *error)
{
	const char *path = l->pd.local.path;
	struct stat st;

	l->fd = rvl_io_socket(RVL_PU_WORKLOAD_IDLE, AF_UNIX, SOCK_STREAM, 0);
	if (l->fd < 0)
		return fail_socket(l, "Socket creation failure", errno, error);
	// lstat looks at the path itself, so a symbolic link counts as something other than a socket
	// and is refused with EEXIST, even if it points to one.
	if (lstat(path, &st) == 0) {
		if (!S_ISSOCK(st.st_mode) || unlink(path) != 0) {
			int e = S_ISSOCK(st.st_mode) ? errno : EEXIST;
			rvl_log(RVL_LOG_ERROR, "(%s) unlink(%s)\n",
			    rvl_strerror(e), path);
			return fail_socket(l, "unlink failure", e, error);
		}
	} else if (errno != ENOENT) {
		int e = errno;
		rvl_log(
		    RVL_LOG_ERROR, "(%s) unlink(%s)\n", rvl_strerror(e), path);
		return fail_socket(l, "unlink failure", e, error);
	}
	// As large as sun_path, and listener_create has already refused paths that do not fit with
	// their terminator, so neither copy below cuts the path short.
	char dir[sizeof(((struct sockaddr_un *)nullptr)->sun_path)];
	snprintf(dir, sizeof(dir), "%s", path);
	char *slash = strrchr(dir, '/');
	// For "/run/app/a.sock" the directory "/run/app" is ensured. For "/a.sock" the only slash is
	// the first character, and the root needs no making.
	if (slash != nullptr && slash != dir) {
		*slash = '\0';
		if (!rvl_fs_ensure_path(dir, (uid_t)-1, (gid_t)-1, 0700)) {
			int e = errno;
			rvl_log(RVL_LOG_ERROR, "(%s) ensure(%s)\n",
			    rvl_strerror(e), dir);
			return fail_socket(l, "ensure failure", e, error);
		}
	}
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path);
	if (bind(l->fd, (struct sockaddr *)&sun, sizeof(sun)) != 0) {
		int e = errno;
		rvl_log(RVL_LOG_ERROR, "(%s) bind(AF_UNIX: %s)\n",
		    rvl_strerror(e), path);
		return fail_socket(l, "bind failure", e, error);
	}
	if (listen(l->fd, l->backlog) != 0) {
		int e = errno;
		rvl_log(RVL_LOG_ERROR,
		    "Failed to listen listener \"%s\" (%s: %s): %s\n", l->name,
		    l->type, type_role(l->type), rvl_strerror(e));
		return fail_socket(l, "listen failure", e, error);
	}
	rvl_log(
	    RVL_LOG_INFO, "[%s] Domain socket open on '%s'.\n", l->name, path);
	return true;
}

// Service "0" lets the system choose a free port. The record then names
// the port actually bound, so that URLs built from it reach the listener,
// and the choice is logged with the listener's type for whoever started
// the server (tests bind every listener this way).
void
adopt_bound_port(rvl_listener_t *l)
{
	struct sockaddr_in sa = {};
	socklen_t len = sizeof sa;
	// Room for the longest port, "65535", and its terminator.
	char text[8];

	if (strcmp(l->pd.tcp.service, "0") != 0 ||
	    getsockname(l->fd, (struct sockaddr *)&sa, &len) != 0 ||
	    sa.sin_family != AF_INET)
		return;
	snprintf(text, sizeof text, "%u", (unsigned)ntohs(sa.sin_port));
	char *service = strdup(text);
	// The socket is already listening, so a failed copy is no reason to give up: the record just
	// keeps "0".
	if (service == nullptr)
		return;
	// From here on the record asks for this very port, so a restart by rvl_listener_replace binds
	// it again instead of drawing another. Texts fetched earlier with rvl_listener_service are
	// freed by this.
	free(l->pd.tcp.service);
	l->pd.tcp.service = service;
	rvl_log(RVL_LOG_INFO, "[%s] Listener type %s took free port %s.\n",
	    l->name, l->type, service);
}

bool
start_tcp(rvl_listener_t *l, rvl_error_t *error)
{
	struct addrinfo hints = {}, *res = nullptr;

	// Only IPv4 addresses are asked for, which matches the AF_INET that accept_handler passes for
	// TCP listeners. Of several results, the first alone is tried.
	hints.ai_flags = AI_PASSIVE;
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	int found =
	    getaddrinfo(l->pd.tcp.hostname, l->pd.tcp.service, &hints, &res);
	// A name that names no address is the request's; a resolver that
	// fails otherwise (memory, the system, a lookup to retry) the host's.
	if (found == EAI_NONAME || found == EAI_SERVICE ||
	    (found == 0 && res == nullptr))
		return rvl_error_client_set(error, "Invalid address", EINVAL);
	if (found != 0)
		return rvl_error_set(error, "Invalid address", EAGAIN);
	l->fd =
	    rvl_io_socket(RVL_PU_WORKLOAD_IDLE, res->ai_family, SOCK_STREAM, 0);
	if (l->fd < 0) {
		int e = errno;
		freeaddrinfo(res);
		rvl_log(RVL_LOG_ERROR, "error: failed to create listener: %s\n",
		    rvl_strerror(e));
		return fail_socket(l, "Socket creation failure", e, error);
	}
	int rc = bind(l->fd, res->ai_addr, res->ai_addrlen);
	// Saved before freeaddrinfo, which may overwrite errno.
	int e = errno;
	freeaddrinfo(res);
	if (rc != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to bind listener \"%s\" (%s: %s) on %s port %s: "
		    "%s\n",
		    l->name, l->type, type_role(l->type),
		    l->pd.tcp.hostname != nullptr ? l->pd.tcp.hostname : "*",
		    l->pd.tcp.service, rvl_strerror(e));
		return fail_socket(l, "bind failure", e, error);
	}
	if (listen(l->fd, l->backlog) != 0) {
		e = errno;
		rvl_log(RVL_LOG_ERROR,
		    "Failed to listen listener \"%s\" (%s: %s): %s\n", l->name,
		    l->type, type_role(l->type), rvl_strerror(e));
		return fail_socket(l, "listen failure", e, error);
	}
	adopt_bound_port(l);
	rvl_log(RVL_LOG_INFO,
	    "[%s] TCP socket open on service '%s' (%s: %s).\n", l->name,
	    l->pd.tcp.service, l->type, type_role(l->type));
	return true;
}

// Opens the listener's socket. True does not promise that there is one: a TCP listener still
// loading or bootstrapping, or one behind a proxy, returns true with fd at -1. Callers that need a
// socket must look at fd. UNIX sockets are opened at once, whatever the stage of loading.
bool
listener_start(rvl_listener_t *l, rvl_error_t *error)
{
	bool ok;

	if (l->protocol == RVL_LISTENER_UNIX) {
		ok = start_unix(l, error);
	} else {
		if (!mox_done_loading || bootstrapping) {
			rvl_log(RVL_LOG_DEBUG, "[%s @ %s]: Startup delay.\n",
			    l->name, l->pd.tcp.service);
			return true;
		}
		if (rvl_svclayer_listener_is_proxy(l)) {
			rvl_log(RVL_LOG_INFO,
			    "%s: Skipping listen on proxy port.\n", l->name);
			return true;
		}
		ok = start_tcp(l, error);
	}
	// Reached only with a socket really opened or failed, as the early returns above skip it;
	// listener_stop mirrors this with its test of fd.
	if (ok && is_mox_nossl(l)) {
		unsigned int n = rvl_listener_mox_nossl_count++;
		rvl_log(
		    RVL_LOG_DEBUG, "MOX listener count %u -> %u\n", n, n + 1);
	}
	return ok;
}

// Runs on the acceptor's own unit, where its event and timer live. acceptor_destroy_join then
// drops the reference and frees the record.
void *
acceptor_destroy_task(rvl_pu_task_t *, void *closure)
{
	auto *a = static_cast<rvl_listener_acceptor *>(closure);

	acceptor_event_destroy(a->event);
	return a;
}

void
acceptor_destroy_join(void *closure)
{
	auto *a = static_cast<rvl_listener_acceptor *>(closure);

	rvl_listener_delref(a->listener);
	free(a);
}

// Takes down every acceptor and then closes the socket; the record itself stays listed and can be
// started again. For a listener without a socket it does nothing but leave fd at -1.
void
listener_stop(rvl_listener_t *l)
{
	// Must come before the close below, which sets fd to -1 and with it hides that the listener
	// was counted.
	if (l->fd >= 0 && is_mox_nossl(l))
		rvl_listener_mox_nossl_count--;
	for (;;) {
		// The mutex is held for taking one acceptor off the list and no longer, so it is free
		// while events are destroyed, messages sent and references dropped.
		pthread_mutex_lock(&acceptors_mutex);
		rvl_listener_acceptor *a = SLIST_FIRST(&l->acceptors);
		if (a != nullptr)
			SLIST_REMOVE_HEAD(&l->acceptors, linkage);
		pthread_mutex_unlock(&acceptors_mutex);
		if (a == nullptr)
			break;
		if (a->pu == rvl_pu_current()) {
			acceptor_event_destroy(a->event);
			// The reference that _rvl_listen took for this acceptor.
			rvl_listener_delref(l);
			free(a);
		} else {
			rvl_pu_send(a->pu, acceptor_destroy_task, a,
			    acceptor_destroy_join);
		}
	}
	// The acceptors' events were made with RVL_IO_EVENT_F_NOCLOSE, so the descriptor belongs to
	// the record and is closed here.
	if (l->fd >= 0)
		close(l->fd);
	l->fd = -1;
}

void
delref_deferred(void *closure)
{
	rvl_listener_delref(static_cast<rvl_listener_t *>(closure));
}

// Withdraws the active flag, tells the observers and gives up the reference taken by activate.
// That release goes through rvl_io_recur, because rvl_listener_replace goes on using the record
// after this call: it copies the counter and may start the old listener again.
void
deactivate(rvl_listener_t *l)
{
	l->flags &= ~RVL_LISTENER_F_ACTIVE;
	publish(l, RVL_LISTENER_EVENT_REMOVE);
	rvl_io_recur(delref_deferred, l);
}

// Compares like with like: two UNIX listeners by path, two TCP listeners through
// rvl_listener_conflict. Different protocols never conflict. For UNIX, `address` is the path and
// must not be null.
bool
tcp_conflict(const rvl_listener_t *l, const struct rvl_listener_params *p)
{
	if (l->protocol != p->protocol)
		return false;
	if (p->protocol == RVL_LISTENER_UNIX)
		return strcmp(l->pd.local.path, p->address) == 0;
	return rvl_listener_conflict(l, p->address, p->service);
}

// Refills the reserve if it is empty. Should opening fail, it stays empty and a later call tries
// again.
void
spare_take(void)
{
	if (__atomic_load_n(&spare_fd, __ATOMIC_ACQUIRE) >= 0)
		return;
	int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	int none = -1;
	// Several units may find the reserve empty at once. Only one exchange from -1 succeeds; the
	// others close the descriptor they opened, so none leaks.
	if (fd >= 0 &&
	    !__atomic_compare_exchange_n(&spare_fd, &none, fd, false,
	        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
		close(fd);
}

// Accepts the waiting connections and closes them, through the spare
// descriptor; true when the backlog was emptied.
bool
spare_shed(int listen_fd, unsigned *shed)
{
	for (;;) {
		// Taking the descriptor out atomically makes this unit its only owner, so two units can
		// never close the same number. Finding -1 means that another unit is using it or that it
		// could not be reopened.
		int spare =
		    __atomic_exchange_n(&spare_fd, -1, __ATOMIC_ACQ_REL);
		if (spare < 0)
			return false;
		close(spare);
		// The close above freed one descriptor for this call. Another thread may snatch it first;
		// accept4 then fails, and the function returns false.
		int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
		// Kept now, because the close and spare_take below may change errno before it is examined.
		// With three connections waiting, the loop closes three, and the fourth accept4 ends it
		// with EAGAIN and true.
		int e = errno;
		if (c >= 0) {
			close(c);
			(*shed)++;
		}
		spare_take();
		if (c < 0)
			return e == EAGAIN || e == EWOULDBLOCK;
	}
}

void accept_handler(rvl_io_event_t *event, unsigned int);

// Errors that concern the one connection being accepted: Linux reports a
// network error already pending on a new connection as accept's own, and
// the connections behind it are still to be taken.
bool
connection_error(int e)
{
	switch (e) {
	// An interrupted call concerns no connection, but the answer is the same: try again at once.
	case EINTR:
	case ECONNABORTED:
	case EPROTO:
	case EPERM:
	case ENETDOWN:
	case ENETUNREACH:
	case ENONET:
	case EHOSTDOWN:
	case EHOSTUNREACH:
	case ENOPROTOOPT:
	case EOPNOTSUPP:
		return true;
	default:
		return false;
	}
}

// Calls the accept handler as if the socket had become readable, since no new edge may come for
// connections that already wait. If none waits, accepting ends with EAGAIN and nothing is lost.
void
backoff_fire(rvl_io_timer_t *timer)
{
	auto *event =
	    *static_cast<rvl_io_event_t **>(rvl_io_timer_payload(timer));
	accept_handler(event, RVL_IO_EVENT_READ);
}

// Accepting failed for want of descriptors (or kernel memory): the waiting
// connections are closed through the spare descriptor, and accepting is
// tried again after a short back-off whatever happens, since an
// edge-triggered listener whose backlog stays full is never woken again.
void
accept_starved(rvl_io_event_t *event, accept_state *st, int error)
{
	rvl_listener_t *l = st->listener;
	unsigned shed = 0;
	spare_shed(event->fd, &shed);
	if (!st->starved)
		rvl_log(RVL_LOG_ERROR,
		    "Listener \"%s\" cannot accept: %s; %u waiting "
		    "connections closed, accepting again in %lld s.\n",
		    l->name, rvl_strerror(error), shed,
		    (long long)kAcceptBackoff);
	st->starved = true;
	// A timer already running is left alone, so repeated failures do not keep pushing the next
	// attempt into the future.
	if (rvl_io_timer_is_armed(st->backoff))
		return;
	// The timer and its wheel were made when the unit began to accept:
	// arming needs nothing more. Should the clock not be read, the timer
	// keeps its past expiry and fires at the end of this iteration.
	(void)rvl_io_timer_reset(st->backoff, kAcceptBackoff);
	if (!rvl_io_timer_arm(st->backoff))
		rvl_log(RVL_LOG_ERROR,
		    "Listener \"%s\": unable to arm the accept back-off.\n",
		    l->name);
}

// Destroys an acceptor's event and its back-off timer, on its unit.
void
acceptor_event_destroy(rvl_io_event_t *event)
{
	// The state lies inside the event, so it is gone once the event is destroyed: the timer, which
	// also points back to the event, has to go first.
	auto *st = static_cast<accept_state *>(rvl_io_event_payload(event));
	if (st->backoff != nullptr)
		rvl_io_timer_destroy(st->backoff);
	st->backoff = nullptr;
	rvl_io_event_destroy(event);
}

// Accepts until the backlog is empty, because an edge-triggered event does not report connections
// left behind. Called for a readable socket and by backoff_fire. Each connection passes the limit,
// gets an event of its own and, on a TLS listener, a context, before the accept callback receives
// it.
void
accept_handler(rvl_io_event_t *event, unsigned int)
{
	auto *st = static_cast<accept_state *>(rvl_io_event_payload(event));
	rvl_listener_t *l = st->listener;

	rvl_io_event_mask(event, RVL_IO_EVENT_READ);
	for (;;) {
		// Large enough for either address family.
		struct sockaddr_storage sa;
		socklen_t len = sizeof(sa);
		int domain =
		    l->protocol == RVL_LISTENER_UNIX ? AF_UNIX : AF_INET;
		int fd = rvl_io_accept(event->fd, st->workload, domain,
		    (struct sockaddr *)&sa, &len);
		if (fd < 0) {
			// The normal way out: nothing is waiting any more.
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return;
			// Shut by rvl_listener_stop_accepting.
			if (rvl_signal_shutdown_initiated())
				return;
			if (connection_error(errno))
				continue;
			if (errno == EMFILE || errno == ENFILE ||
			    errno == ENOBUFS || errno == ENOMEM) {
				accept_starved(event, st, errno);
				return;
			}
			rvl_log(RVL_LOG_ERROR, "(%s) Failed to accept.\n\n",
			    rvl_strerror(errno));
			return;
		}
		if (st->starved) {
			st->starved = false;
			rvl_log(RVL_LOG_NOTICE,
			    "Listener \"%s\" accepts connections again.\n",
			    l->name);
		}
		// A successful increment holds one place for the connection until rvl_listener_disconnect.
		// A refused one holds none, so this path only closes the descriptor.
		if (l->concurrency != nullptr &&
		    !rvl_usage_counter_increment(l->concurrency)) {
			rvl_log(RVL_LOG_WARNING,
			    "Max connections (concurrency: %lu) exceeded for "
			    "listener \"%s\".\n",
			    (unsigned long)rvl_usage_counter_limit_get(
			        l->concurrency),
			    l->name);
			close(fd);
			continue;
		}
		rvl_io_event_t *c = _rvl_io_event_fd(fd, st->event_handler,
		    st->event_handler_name, l, st->payload_size, 0);
		if (c == nullptr) {
			// Out of memory: as out of descriptors, the waiting
			// connections are closed and accepting resumes later
			// (an edge-triggered listener left with a backlog would
			// not be woken again).
			int e = errno;
			rvl_log(RVL_LOG_ERROR, "rvl_io_event_fd: %s\n",
			    rvl_strerror(e));
			close(fd);
			// Gives back the place taken above, as no connection came of it.
			if (l->concurrency != nullptr)
				rvl_usage_counter_decrement(l->concurrency);
			accept_starved(event, st, e != 0 ? e : ENOMEM);
			return;
		}
		rvl_ssl_t *ssl = nullptr;
		// True with a null context means a TLS listener while no identity is loaded. A plain
		// listener returns false and goes on with `ssl` null.
		if (rvl_listener_ssl_context(l, &ssl) && ssl == nullptr) {
			rvl_log(RVL_LOG_NOTICE,
			    "Listener \"%s\" cannot accept connections without "
			    "a valid SSL context\n",
			    l->name);
			rvl_io_event_destroy(c);
			continue;
		}
		// The connection now belongs to the callback's side, including the place counted above. No
		// reference on the listener was taken for it here.
		st->on_accept_handler(
		    c, l, ssl, (struct sockaddr *)&sa, len, st->on_accept_closure);
	}
}

// Prints every listed record while holding the list mutex. Entries shown as not active are removed
// listeners that something still refers to, such as an open connection's reference; the last line
// helps to tell.
rvl_console_session_state_t
listener_console(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	if (argc < 1 || strcmp(argv[0], "list") != 0) {
		rvl_console_printf(
		    session, &state, ":: Usage: listener <list>\n");
		return state;
	}
	pthread_mutex_lock(&rvl_listeners_mutex);
	unsigned int n = 0;
	rvl_listener_t *l;
	LIST_FOREACH(l, &rvl_listeners, linkage)
	{
		rvl_console_printf(session, &state, "%.2u. %s\n", n++, l->name);
		rvl_console_printf(
		    session, &state, "           ID: %lld\n", (long long)l->id);
		rvl_console_printf(
		    session, &state, "         Type: %s\n", l->type);
		rvl_console_printf(session, &state, "   Generation: %lu\n",
		    (unsigned long)l->generation);
		rvl_console_printf(session, &state, "       Active: %s\n",
		    (l->flags & RVL_LISTENER_F_ACTIVE) ? "yes" : "no");
		if (l->protocol == RVL_LISTENER_TCP) {
			rvl_console_printf(
			    session, &state, "     Protocol: TCP\n");
			rvl_console_printf(session, &state,
			    "     Hostname: %s\n", l->pd.tcp.hostname);
			rvl_console_printf(session, &state,
			    "      Service: %s\n", l->pd.tcp.service);
		} else {
			rvl_console_printf(
			    session, &state, "     Protocol: UNIX\n");
			rvl_console_printf(session, &state,
			    "         Path: %s\n", l->pd.local.path);
		}
		rvl_console_printf(
		    session, &state, "      Backlog: %d\n", l->backlog);
		if (l->flags & RVL_LISTENER_F_SSL)
			rvl_console_printf(session, &state,
			    "          SSL: yes%s\n",
			    rvl_ssl_get() != nullptr ? ""
			                             : " (no record present)");
		else
			rvl_console_printf(
			    session, &state, "          SSL: no\n");
		if (l->concurrency != nullptr) {
			rvl_console_printf(session, &state,
			    "  Concurrency: %lu\n",
			    (unsigned long)rvl_usage_counter_limit_get(
			        l->concurrency));
			rvl_console_printf(session, &state,
			    "       Active: %lu\n",
			    (unsigned long)rvl_usage_counter_use_get(
			        l->concurrency));
		}
		rvl_console_printf(session, &state, "   References: %u\n",
		    __atomic_load_n(&l->ref, __ATOMIC_RELAXED));
	}
	pthread_mutex_unlock(&rvl_listeners_mutex);
	return state;
}

} // namespace

// Half the descriptor limit, but at least RVL_LISTENER_CONCURRENCY_MIN: a limit of 65536 gives
// 32768 if the minimum is no higher. A limit of 0, or one whose half does not fit 32 bits, gives
// UINT32_MAX / 2.
uint32_t
rvl_listener_default_concurrency(void)
{
	unsigned long limit = rvl_fd_limit();
	if (limit == 0 || limit / 2 > UINT32_MAX)
		return UINT32_MAX / 2;
	return limit / 2 > RVL_LISTENER_CONCURRENCY_MIN
	    ? (uint32_t)(limit / 2)
	    : RVL_LISTENER_CONCURRENCY_MIN;
}

// Must run on the unit that is to maintain the listeners, as the caller's unit is recorded for
// that. It may run again: the lock is then read afresh, while the console command is registered
// just once.
void
rvl_listener_subsystem_init(struct json_object *json)
{
	struct json_object *block, *v;

	rvl_log(RVL_LOG_NOTICE, "Initializing listener subsystem.\n");
	// Cleared first, so a missing setting means unlocked. Only a JSON boolean counts; the text
	// "true" is ignored.
	locked = false;
	if (json != nullptr &&
	    json_object_object_get_ex(json, "listener", &block) &&
	    json_object_object_get_ex(block, "locked", &v) &&
	    json_object_is_type(v, json_type_boolean))
		locked = json_object_get_boolean(v);
	static bool registered;
	if (!registered &&
	    !rvl_console_register(
	        listener_console, "listener", "Manage listeners.")) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to register listener commands.\n");
		rvl_exit_failure();
	}
	registered = true;
	rvl_listener_maintainer_pu = rvl_pu_current();
}

// Registers the calling unit for listeners of a type, which may hold a star, and announces those
// already active. From another unit, true only says that the request was sent: the snapshot comes
// later, and a failure to make the context there is merely logged.
bool
rvl_listener_register(
    const char *name, rvl_listener_observer_cb_t *cb, void *closure)
{
	size_t n = strlen(name) + 1;
	auto *o = static_cast<observer *>(calloc(1, sizeof(observer) + n));

	if (o == nullptr)
		return false;
	o->pu = rvl_pu_current();
	o->cb = cb;
	o->closure = closure;
	memcpy(o->type, name, n);
	// The snapshot runs on the maintenance unit: directly when that is
	// the caller; observers of other units are handed the snapshot there.
	auto snapshot = [](rvl_pu_task_t *, void *cl) -> void * {
		auto *o = static_cast<observer *>(cl);
		type_context *c = context_get(o->type, true);
		if (c == nullptr) {
			rvl_log(
			    RVL_LOG_CRIT, "Failed to create type context\n");
			free(o);
			return nullptr;
		}
		pthread_mutex_lock(&rvl_listeners_mutex);
		rvl_listener_t *l;
		LIST_FOREACH(l, &rvl_listeners, linkage)
		{
			if ((l->flags & RVL_LISTENER_F_ACTIVE) != 0 &&
			    context_name_match(o->type, l->type))
				notify(o, l, RVL_LISTENER_EVENT_NEW);
		}
		pthread_mutex_unlock(&rvl_listeners_mutex);
		// Listed only after the loop, which has announced the existing listeners. With publish
		// running on this same unit, no event can fall between the two, so a listener is neither
		// missed nor announced twice.
		SLIST_INSERT_HEAD(&c->observers, o, linkage);
		return nullptr;
	};
	// Before rvl_listener_subsystem_init there is no maintenance unit to send to, so the snapshot
	// runs in place.
	if (on_maintainer() || rvl_listener_maintainer_pu == nullptr)
		snapshot(nullptr, o);
	else
		rvl_pu_send(rvl_listener_maintainer_pu, snapshot, o, nullptr);
	return true;
}

bool
rvl_listener_seed_comparing(void)
{
	return seed_comparing;
}

// Only logs; no listener is changed. One active listener of the same type and name with the same
// address and service is enough for silence. Otherwise the first one of that type and name is
// quoted. `type` and `groupname` must not be null.
void
rvl_listener_seed_compare(const struct rvl_listener_params *p)
{
	if (p->protocol != RVL_LISTENER_TCP || p->address == nullptr ||
	    p->service == nullptr)
		return;
	const rvl_listener_t *in_effect = nullptr;
	bool same = false;
	pthread_mutex_lock(&rvl_listeners_mutex);
	rvl_listener_t *l;
	LIST_FOREACH(l, &rvl_listeners, linkage)
	{
		if ((l->flags & RVL_LISTENER_F_ACTIVE) == 0 ||
		    l->protocol != RVL_LISTENER_TCP ||
		    strcmp(l->type, p->type) != 0 ||
		    strcmp(l->name, p->groupname) != 0)
			continue;
		if (in_effect == nullptr)
			in_effect = l;
		if (strcmp(l->pd.tcp.hostname, p->address) == 0 &&
		    strcmp(l->pd.tcp.service, p->service) == 0)
			same = true;
	}
	if (!same && in_effect != nullptr)
		rvl_log(RVL_LOG_NOTICE,
		    "Listener \"%s\" (%s: %s): the configuration file says %s "
		    "port %s, the configuration database %s port %s, which is "
		    "in effect (listeners change through api/mox, "
		    "configuration/listener).\n",
		    p->groupname, p->type, type_role(p->type), p->address,
		    p->service, in_effect->pd.tcp.hostname,
		    in_effect->pd.tcp.service);
	else if (!same)
		rvl_log(RVL_LOG_NOTICE,
		    "Listener \"%s\" (%s: %s): the configuration file says %s "
		    "port %s; the configuration database holds no such "
		    "listener, so none is opened (listeners change through "
		    "api/mox, configuration/listener).\n",
		    p->groupname, p->type, type_role(p->type), p->address,
		    p->service);
	// Unlocked only after logging, since the messages read texts of `in_effect` and no reference
	// was taken on it.
	pthread_mutex_unlock(&rvl_listeners_mutex);
}

// Sets the function that makes a type's default listeners. There is one per type name, and a later
// call replaces the earlier one. It must be set before rvl_listener_bootstrap, which is what calls
// it.
bool
rvl_listener_register_bootstrap(const char *type, void (*bootstrap)(void))
{
	type_context *c = context_get(type, true);

	if (c == nullptr)
		return false;
	if (c->bootstrap != nullptr) {
		rvl_log(RVL_LOG_NOTICE,
		    "Overwriting bootstrap function %p with %p for listener "
		    "type %s\n",
		    (void *)c->bootstrap, (void *)bootstrap, type);
	}
	c->bootstrap = bootstrap;
	return true;
}

namespace {

// Validation against the listener an object replaces (none on create):
// the last plain administration listener may only go while a TLS identity
// exists, or the configuration could no longer be reached.
bool
request_valid(const struct rvl_listener_params *p, const rvl_listener_t *old,
    rvl_error_t *error)
{
	if (p->type != nullptr && strcmp(p->type, "writer") == 0 && p->ssl > 0)
		return rvl_error_client_set(
		    error, "Raw writers do not support SSL", EINVAL);
	// An example: with one plain listener open and no identity, turning it to TLS or to another
	// type is refused with EPERM, while moving it to another port passes, because it stays a plain
	// "http/mox".
	if (old != nullptr && is_mox_nossl(old) &&
	    (p->type == nullptr || strcmp(p->type, "http/mox") != 0 ||
	        p->ssl > 0) &&
	    rvl_ssl_get() == nullptr && rvl_listener_mox_nossl_count <= 1)
		return rvl_error_client_set(error,
		    "Cannot remove last raw MOX listener without SSL context "
		    "available",
		    EPERM);
	if (p->address == nullptr)
		return rvl_error_client_set(
		    error, "Address must be provided", EINVAL);
	if (p->protocol == RVL_LISTENER_TCP) {
		if (p->service == nullptr)
			return rvl_error_client_set(
			    error, "Service must be provided", EINVAL);
		char *end;
		// strtoimax sets errno on overflow but does not clear it on success, so an old value would
		// look like a failure.
		errno = 0;
		intmax_t port = strtoimax(p->service, &end, 10);
		// The empty text needs a test of its own, as its end is also its beginning. "80a" fails on
		// the character left over.
		if (*p->service == '\0' || *end != '\0' || errno != 0)
			return rvl_error_client_set(
			    error, "Service must be an integer", EINVAL);
		if (port < 0 || port > 65535)
			return rvl_error_client_set(error,
			    "Service must be between 0 and 65535", EINVAL);
	}
	// Zero is allowed and makes listener_create use the default limit.
	if (p->concurrency < 0)
		return rvl_error_client_set(
		    error, "Concurrency must be non-negative", EINVAL);
	if (p->backlog < 0)
		return rvl_error_client_set(
		    error, "Backlog must be non-negative", EINVAL);
	return true;
}

// The active listener with the object's id and the first active one whose
// socket the object's would conflict with, skipping `except`.
void
matches(const struct rvl_listener_params *p, const rvl_listener_t *except,
    rvl_listener_t **same_id, rvl_listener_t **conflict)
{
	rvl_listener_t *m;

	*same_id = *conflict = nullptr;
	pthread_mutex_lock(&rvl_listeners_mutex);
	LIST_FOREACH(m, &rvl_listeners, linkage)
	{
		if ((m->flags & RVL_LISTENER_F_ACTIVE) == 0)
			continue;
		if (m->id == p->id && *same_id == nullptr)
			*same_id = m;
		if (m != except && tcp_conflict(m, p) && *conflict == nullptr)
			*conflict = m;
	}
	pthread_mutex_unlock(&rvl_listeners_mutex);
}

// For records that activate never listed. rvl_listener_delref will not do for them, because it
// unlinks the record from a list it is not in.
void
destroy_unlisted(rvl_listener_t *l)
{
	deinit(l);
	free(l);
}

// A new, inactive record with its socket open (TCP sockets wait for the
// end of loading). With `old`, its connection counter carries over: the
// limit and the connections still open on the old record stay counted.
rvl_listener_t *
listener_create(const struct rvl_listener_params *p, rvl_listener_t *old,
    rvl_error_t *error)
{
	auto *l =
	    static_cast<rvl_listener_t *>(calloc(1, sizeof(rvl_listener_t)));
	if (l == nullptr) {
		rvl_error_set(error, "Allocation failure", ENOMEM);
		return nullptr;
	}
	// Zero would be a valid descriptor, and fail_socket closes whatever is not negative.
	l->fd = -1;
	l->generation = rvl_listener_generation_counter++;
	l->id = p->id;
	l->protocol = p->protocol;
	l->name = strdup(p->groupname != nullptr ? p->groupname : "");
	l->type = strdup(p->type != nullptr ? p->type : "");
	if (p->undeletable > 0)
		l->flags |= RVL_LISTENER_F_UNDELETABLE;
	if (p->ssl > 0)
		l->flags |= RVL_LISTENER_F_SSL;
	l->backlog = p->backlog;
	l->dns_name = p->dns_name != nullptr ? strdup(p->dns_name) : nullptr;
	SLIST_INIT(&l->acceptors);
	bool ok = l->name != nullptr && l->type != nullptr;
	if (ok) {
		// The old record and the new then share one counter, each with a reference. The limit in
		// `p` is read only when there is no counter to carry over.
		if (old != nullptr && old->concurrency != nullptr) {
			rvl_usage_counter_addref(old->concurrency);
			l->concurrency = old->concurrency;
		} else {
			l->concurrency = rvl_usage_counter_create(
			    p->concurrency > 0 ? (uint32_t)p->concurrency
			                       : rvl_listener_default_concurrency());
			ok = l->concurrency != nullptr;
		}
	}
	if (!ok) {
		destroy_unlisted(l);
		rvl_error_set(error, "Allocation failure", ENOMEM);
		return nullptr;
	}
	if (p->protocol == RVL_LISTENER_UNIX) {
		const char *why = nullptr;
		if (p->address[0] != '/')
			why = "Path must be absolute";
		else if (strlen(p->address) >=
		    sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
			rvl_log(RVL_LOG_ERROR,
			    "[%s] UNIX socket path is too long.\n", l->name);
			why = "Path exceeded maximum length";
		}
		if (why != nullptr) {
			rvl_log(RVL_LOG_ERROR,
			    "Initialization of listener \"%s\" failed.\n",
			    l->name);
			destroy_unlisted(l);
			rvl_error_client_set(error, why, EINVAL);
			return nullptr;
		}
		l->pd.local.path = strdup(p->address);
	} else if (p->protocol == RVL_LISTENER_TCP) {
		l->pd.tcp.hostname = strdup(p->address);
		l->pd.tcp.service = strdup(p->service);
	} else {
		destroy_unlisted(l);
		rvl_error_client_set(error, "Unknown protocol", EINVAL);
		return nullptr;
	}
	if (!listener_start(l, error)) {
		destroy_unlisted(l);
		return nullptr;
	}
	return l;
}

// Takes the active reference, lists the record and tells the observers.
void
activate(rvl_listener_t *l, bool listed)
{
	rvl_listener_addref(l);
	// Set before publish, because an observer answers the event with _rvl_listen, which refuses
	// inactive listeners.
	l->flags |= RVL_LISTENER_F_ACTIVE;
	if (!listed) {
		pthread_mutex_lock(&rvl_listeners_mutex);
		LIST_INSERT_HEAD(&rvl_listeners, l, linkage);
		pthread_mutex_unlock(&rvl_listeners_mutex);
	}
	publish(l, RVL_LISTENER_EVENT_NEW);
}

} // namespace

bool
rvl_listener_request_valid(
    const struct rvl_listener_params *p, rvl_error_t *error)
{
	return request_valid(p, nullptr, error);
}

// Checks, creates and announces a listener. The pointer returned brings no reference of its own;
// whoever keeps it beyond the listener's removal must take one. Null leaves the reason in `error`.
rvl_listener_t *
rvl_listener_add(const struct rvl_listener_params *p, rvl_error_t *error)
{
	if (mox_done_loading && locked) {
		rvl_error_client_set(error, "Listeners locked", EPERM);
		return nullptr;
	}
	if (!request_valid(p, nullptr, error))
		return nullptr;
	rvl_listener_t *same_id, *conflict;
	matches(p, nullptr, &same_id, &conflict);
	if (conflict != nullptr || same_id != nullptr) {
		rvl_error_client_set(error,
		    conflict != nullptr ? "Socket conflict" : "ID conflict",
		    EEXIST);
		return nullptr;
	}
	rvl_listener_t *l = listener_create(p, nullptr, error);
	if (l != nullptr)
		activate(l, false);
	return l;
}

// Swaps the active listener with the same id for a new record. After the checks the old one is
// stopped and the new one created; if that fails, the old one is started again. The result is null
// even when the old listener is back, and `error` tells why the new one failed.
rvl_listener_t *
rvl_listener_replace(const struct rvl_listener_params *p, rvl_error_t *error)
{
	if (locked) {
		rvl_error_client_set(error, "Listeners locked", EPERM);
		return nullptr;
	}
	rvl_listener_t *old, *conflict;
	matches(p, nullptr, &old, &conflict);
	if (old == nullptr) {
		rvl_error_set(error, "Non-existent listener", ENOENT);
		return nullptr;
	}
	// The first pass only finds the old listener. This one repeats the search without it, so that
	// keeping the same address and port is no conflict with itself.
	matches(p, old, &old, &conflict);
	if (conflict != nullptr) {
		rvl_error_client_set(error, "Socket conflict", EEXIST);
		return nullptr;
	}
	// Done while the old listener still runs: stopping it lowers the count of plain administration
	// listeners that this check reads, and a refusal here leaves the listener untouched.
	if (!request_valid(p, old, error))
		return nullptr;
	// The old socket closes first: the new record may bind the same port.
	listener_stop(old);
	deactivate(old);
	rvl_listener_t *l = listener_create(p, old, error);
	if (l != nullptr) {
		activate(l, false);
		return l;
	}
	// A separate error, so that the reason for the failed creation in `error` is not overwritten.
	rvl_error_t restart = {};
	if (listener_start(old, &restart)) {
		// The record never left the list, hence `true`. The reference taken here makes up for the
		// one that deactivate has arranged to drop.
		activate(old, true);
		rvl_log(RVL_LOG_DEBUG, "Restarted listener %s\n", old->name);
	} else {
		rvl_log(RVL_LOG_CRIT, "Failed to restart listener %s: %s\n",
		    old->name, rvl_error_message(&restart));
	}
	return nullptr;
}

namespace {

// The active listener `id`, or null.
rvl_listener_t *
active_listener(int64_t id)
{
	rvl_listener_t *l, *found = nullptr;
	pthread_mutex_lock(&rvl_listeners_mutex);
	LIST_FOREACH(l, &rvl_listeners, linkage)
	{
		if ((l->flags & RVL_LISTENER_F_ACTIVE) != 0 && l->id == id)
			found = l;
	}
	pthread_mutex_unlock(&rvl_listeners_mutex);
	return found;
}

} // namespace

// Tests without changing anything: the lock, that the listener exists, and that it may be deleted.
bool
rvl_listener_removable(int64_t id, rvl_error_t *error)
{
	if (locked)
		return rvl_error_client_set(error, "Listeners locked", EPERM);
	rvl_listener_t *found = active_listener(id);
	if (found == nullptr)
		return rvl_error_set(error, "Non-existent listener", ENOENT);
	if (found->flags & RVL_LISTENER_F_UNDELETABLE)
		return rvl_error_client_set(
		    error, "Undeletable listener", EPERM);
	return true;
}

// Looks at neither the lock nor the undeletable flag, so a caller that uses it directly has to ask
// rvl_listener_removable first.
bool
rvl_listener_tear_down(int64_t id, rvl_error_t *error)
{
	rvl_listener_t *found = active_listener(id);
	if (found == nullptr)
		return rvl_error_set(error, "Non-existent listener", ENOENT);
	listener_stop(found);
	deactivate(found);
	return true;
}

bool
rvl_listener_remove(int64_t id, rvl_error_t *error)
{
	return rvl_listener_removable(id, error) &&
	    rvl_listener_tear_down(id, error);
}

// Ends loading: default listeners are made for types without any, then the TCP sockets that had to
// wait are opened and observers on this unit are told. Stored listeners must have been added
// before, or their types count as empty and get defaults.
void
rvl_listener_bootstrap(void)
{
	type_context *c;

	mox_done_loading = true;
	bootstrapping = true;
	SLIST_FOREACH(c, &rvl_listener_contexts, linkage)
	{
		rvl_log(RVL_LOG_DEBUG, "Context %s has %u listeners\n", c->name,
		    (unsigned)c->count);
		if (c->count == 0 && c->bootstrap != nullptr) {
			rvl_log(RVL_LOG_NOTICE,
			    "Listener type %s has no active listeners.  "
			    "Bootstrapping...\n",
			    c->name);
			c->bootstrap();
		} else if (c->bootstrap != nullptr) {
			// The file's blocks no longer make listeners: a value
			// changed there since is named beside the one in effect.
			seed_comparing = true;
			c->bootstrap();
			seed_comparing = false;
		}
	}
	bootstrapping = false;
	rvl_httpd_proxy_bootstrap();
	// Listeners loaded before this point were published without a socket,
	// so an observer on this unit accepted nothing on them: open the
	// sockets, then tell those observers again. Observers of other units
	// run their snapshot only after this step and see the socket already.
	pthread_mutex_lock(&rvl_listeners_mutex);
	rvl_listener_t *l;
	LIST_FOREACH(l, &rvl_listeners, linkage)
	{
		// Skips those that already have a socket, such as UNIX listeners, which did not wait.
		if ((l->flags & RVL_LISTENER_F_ACTIVE) == 0 || l->fd >= 0)
			continue;
		rvl_log(RVL_LOG_DEBUG,
		    "[%s @ %s] Starting listener if needed.\n", l->name,
		    rvl_listener_service(l) ? rvl_listener_service(l) : "");
		rvl_error_t error = {};
		if (!listener_start(l, &error)) {
			rvl_log(RVL_LOG_ERROR,
			    "[%s] Failed to start listener (%s: %s): %s\n",
			    l->name, l->type, type_role(l->type),
			    rvl_error_message(&error));
			// One listener that cannot open does not stop the others. It stays active in the list
			// without a socket.
			continue;
		}
		SLIST_FOREACH(c, &rvl_listener_contexts, linkage)
		{
			if (!context_name_match(c->name, l->type))
				continue;
			observer *o;
			SLIST_FOREACH(o, &c->observers, linkage)
			{
				// Called directly and not through publish, which would raise the count a second
				// time for a listener already counted. The list mutex is held during the callback.
				if (o->pu == rvl_pu_current())
					o->cb(l, RVL_LISTENER_EVENT_NEW,
					    o->closure);
			}
		}
	}
	pthread_mutex_unlock(&rvl_listeners_mutex);
}

// Makes the calling unit accept on the listener; observers call it for a new listener. Connections
// get events with `event_handler` and `payload_size` and are passed to `on_accept`. On failure
// everything made so far is undone and no reference is kept.
bool
_rvl_listen(rvl_listener_t *l, uint32_t workload, size_t payload_size,
    rvl_listener_accept_cb_t *on_accept, void *on_accept_closure,
    rvl_io_event_handler_t *event_handler, const char *event_handler_name)
{
	// No socket yet is not an error: rvl_listener_bootstrap calls this unit's observer again once
	// it is open.
	if (l->fd < 0)
		return true;
	if ((l->flags & RVL_LISTENER_F_ACTIVE) == 0) {
		rvl_log(RVL_LOG_DEBUG,
		    "Rejected attempt to listen on inactive listener \"%s\"\n",
		    l->name);
		return false;
	}
	auto *a = static_cast<rvl_listener_acceptor *>(
	    calloc(1, sizeof(rvl_listener_acceptor)));
	if (a == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to create acceptor record\n");
		return false;
	}
	spare_take();
	a->listener = l;
	a->pu = rvl_pu_current();
	// Every unit that accepts on the listener waits on its socket; one of
	// them wakes for a connection, and takes every connection waiting.
	a->event = rvl_io_event_fd(l->fd, accept_handler, nullptr,
	    sizeof(accept_state),
	    RVL_IO_EVENT_F_NOCLOSE | RVL_IO_EVENT_F_EXCLUSIVE);
	if (a->event == nullptr) {
		rvl_log(RVL_LOG_ERROR, "(%s) rvl_io_event_add\n",
		    rvl_strerror(errno));
		free(a);
		return false;
	}
	// Filled in completely before rvl_io_event_add below, after which the handler may run and read
	// it.
	auto *st = static_cast<accept_state *>(rvl_io_event_payload(a->event));
	*st = {event_handler, event_handler_name, payload_size, on_accept,
	    on_accept_closure, l, workload, nullptr, false};
	st->backoff = rvl_io_timer_delay_create(
	    kAcceptBackoff, backoff_fire, sizeof(rvl_io_event_t *));
	if (st->backoff == nullptr) {
		rvl_log(RVL_LOG_ERROR,
		    "Listener \"%s\": cannot make its accept back-off.\n",
		    l->name);
		// Not acceptor_event_destroy, since there is no timer to destroy with the event.
		rvl_io_event_destroy(a->event);
		free(a);
		return false;
	}
	*static_cast<rvl_io_event_t **>(rvl_io_timer_payload(st->backoff)) =
	    a->event;
	if (!rvl_io_event_add(&a->pu->notify, a->event, RVL_IO_EVENT_READ)) {
		rvl_log(RVL_LOG_ERROR, "(%s) rvl_io_event_add\n",
		    rvl_strerror(errno));
		acceptor_event_destroy(a->event);
		free(a);
		return false;
	}
	// Taken only now that nothing can fail, so the error paths above have none to return.
	// listener_stop finds the acceptor through the list and drops this reference with it.
	rvl_listener_addref(l);
	pthread_mutex_lock(&acceptors_mutex);
	SLIST_INSERT_HEAD(&l->acceptors, a, linkage);
	pthread_mutex_unlock(&acceptors_mutex);
	return true;
}

void
rvl_listener_addref(rvl_listener_t *l)
{
	__atomic_add_fetch(&l->ref, 1, __ATOMIC_RELAXED);
}

// Drops a reference; the last one unlinks and frees the record. As that takes rvl_listeners_mutex,
// a caller holding the mutex must be sure that its reference is not the last. The socket has to be
// closed by listener_stop before.
void
rvl_listener_delref(rvl_listener_t *l)
{
	if (__atomic_sub_fetch(&l->ref, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	pthread_mutex_lock(&rvl_listeners_mutex);
	LIST_REMOVE(l, linkage);
	pthread_mutex_unlock(&rvl_listeners_mutex);
	rvl_log(RVL_LOG_ERROR, "Deleting listener %s\n", l->name);
	deinit(l);
	free(l);
}

// To be called once when an accepted connection ends. It gives back the place accept_handler
// counted and one reference, which the connection's side must have taken itself with
// rvl_listener_addref.
void
rvl_listener_disconnect(rvl_listener_t *l)
{
	if (l->concurrency != nullptr)
		rvl_usage_counter_decrement(l->concurrency);
	rvl_listener_delref(l);
}

// True for the caller that raises the count from 0, the first; rvl_listener_num_acceptors_decr is
// true for the one that brings it back to 0. With two units the answers are true, false on the way
// up and false, true on the way down.
bool
rvl_listener_num_acceptors_incr(rvl_listener_t *l)
{
	return __atomic_fetch_add(&l->acceptor_count, 1, __ATOMIC_ACQ_REL) == 0;
}

bool
rvl_listener_num_acceptors_decr(rvl_listener_t *l)
{
	return __atomic_sub_fetch(&l->acceptor_count, 1, __ATOMIC_ACQ_REL) == 0;
}

const char *
rvl_listener_name(const rvl_listener_t *l)
{
	return l->name;
}

const char *
rvl_listener_type(const rvl_listener_t *l)
{
	return l->type;
}

bool
rvl_listener_uses_ssl(const rvl_listener_t *l)
{
	return (l->flags & RVL_LISTENER_F_SSL) != 0;
}

// The return value says whether the listener uses TLS, not whether a context exists: `*ssl` may be
// null after true. After false it is left as it was, so callers set it beforehand.
bool
rvl_listener_ssl_context(const rvl_listener_t *l, struct rvl_ssl **ssl)
{
	if (!rvl_listener_uses_ssl(l))
		return false;
	*ssl = rvl_ssl_get();
	return true;
}

// A configured DNS name wins over the bound address, for UNIX listeners as well; without one those
// have no host name and give null.
const char *
rvl_listener_hostname(const rvl_listener_t *l)
{
	if (l->dns_name != nullptr)
		return l->dns_name;
	return l->protocol == RVL_LISTENER_TCP ? l->pd.tcp.hostname : nullptr;
}

const char *
rvl_listener_service(const rvl_listener_t *l)
{
	return l->protocol == RVL_LISTENER_TCP ? l->pd.tcp.service : nullptr;
}

// Gives 0 for anything that is not a port: a UNIX listener, an empty text, "http" (characters left
// over) or "70000" (out of range). For a listener on service "0" it is the real port once the
// socket is open.
uint16_t
rvl_listener_port(const rvl_listener_t *l)
{
	const char *s = rvl_listener_service(l);
	char *end;

	if (s == nullptr)
		return 0;
	unsigned long v = strtoul(s, &end, 10);
	return (*s == '\0' || *end != '\0' || v > 65535) ? 0 : (uint16_t)v;
}

// Visits inactive records too, until the callback returns true. The list mutex is held throughout,
// so the callback must not add, remove or look up listeners, nor drop a last reference.
void
rvl_listener_foreach(bool (*cb)(rvl_listener_t *, void *), void *closure)
{
	rvl_listener_t *l;

	pthread_mutex_lock(&rvl_listeners_mutex);
	LIST_FOREACH(l, &rvl_listeners, linkage)
	{
		if (cb(l, closure))
			break;
	}
	pthread_mutex_unlock(&rvl_listeners_mutex);
}

// Shuts the sockets down without closing them, so the acceptors' events keep a valid descriptor.
// The accept calls that then fail are passed over quietly by accept_handler once a shutdown has
// been initiated.
void
rvl_listener_stop_accepting(void)
{
	rvl_listener_t *l;

	pthread_mutex_lock(&rvl_listeners_mutex);
	LIST_FOREACH(l, &rvl_listeners, linkage)
	{
		if (l->fd >= 0 && (l->flags & RVL_LISTENER_F_ACTIVE))
			(void)shutdown(l->fd, SHUT_RD);
	}
	pthread_mutex_unlock(&rvl_listeners_mutex);
}

bool
rvl_listener_conflict(
    const rvl_listener_t *l, const char *address, const char *service)
{
	// Port 0 asks the system for a free port: never the same one twice.
	if (l->protocol != RVL_LISTENER_TCP || service == nullptr ||
	    strcmp(service, "0") == 0 ||
	    strcmp(l->pd.tcp.service, service) != 0)
		return false;
	// A null address conflicts with any listener on that port. Otherwise addresses are compared as
	// text, so two spellings of one address pass here and are left to bind.
	return address == nullptr || strcmp(address, l->pd.tcp.hostname) == 0;
}

unsigned int
rvl_listener_mox_nossl_count_get(void)
{
	return rvl_listener_mox_nossl_count;
}
