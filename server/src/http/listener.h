#pragma once
// Listeners: the listening sockets of the server (TCP or UNIX), each tagged
// with the type of server that answers on it. Servers register an observer
// per type and are told of new and removed listeners on their own unit;
// they then accept through _rvl_listen, within the listener's connection
// limit and TLS requirement.

#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include "core/io/io.h"
#include "base/error.h"
#include "base/usage_counter.h"

struct json_object;
struct rvl_pu;
struct rvl_ssl;

#define RVL_LISTENER_F_SSL 1u
#define RVL_LISTENER_F_ACTIVE 2u
#define RVL_LISTENER_F_UNDELETABLE 4u

typedef enum rvl_listener_protocol {
	RVL_LISTENER_TCP = 0,
	RVL_LISTENER_UNIX = 1,
} rvl_listener_protocol_t;

typedef enum rvl_listener_observer_event {
	RVL_LISTENER_EVENT_NEW = 0,
	RVL_LISTENER_EVENT_REMOVE = 1,
	RVL_LISTENER_EVENT_COUNT = 2,
} rvl_listener_observer_event_t;

struct rvl_listener_acceptor {
	struct rvl_listener *listener;
	rvl_io_event_t *event;
	struct rvl_pu *pu;
	SLIST_ENTRY(rvl_listener_acceptor) linkage;
};

typedef struct rvl_listener {
	int64_t id;
	char *name;
	char *type;
	uint64_t generation;
	int fd;
	uint32_t flags;
	rvl_listener_protocol_t protocol;
	char *dns_name;
	union {
		struct {
			char *hostname;
			char *service;
		} tcp;
		struct {
			char *path;
		} local;
	} pd;
	int backlog;
	uint32_t ref;
	uint32_t acceptor_count;
	rvl_usage_counter_t *concurrency;
	SLIST_HEAD(, rvl_listener_acceptor) acceptors;
	LIST_ENTRY(rvl_listener) linkage;
} rvl_listener_t;

// The columns of a listener configuration object, as plain parameters.
struct rvl_listener_params {
	int64_t id;
	const char *groupname;
	rvl_listener_protocol_t protocol;
	const char *type;
	const char *address; // TCP bind address or UNIX path
	const char *dns_name;
	const char *service; // TCP port text
	int backlog;
	int ssl;         // > 0: TLS required
	int concurrency; // > 0: connection limit
	int undeletable; // > 0: cannot be deleted
};

// Accept hook: the server owns the connection event from here on. `peer`
// is the client's address as accepting returned it (`peer_len` bytes).
typedef bool rvl_listener_accept_cb_t(rvl_io_event_t *event,
    rvl_listener_t *listener, struct rvl_ssl *ssl,
    const struct sockaddr *peer, socklen_t peer_len, void *closure);
typedef void rvl_listener_observer_cb_t(rvl_listener_t *listener,
    rvl_listener_observer_event_t event, void *closure);

// A listener without a connection limit of its own ("concurrency" absent
// or 0) takes at most half the process's descriptor limit in connections,
// never fewer than this, so that a crowd of idle clients on one listener
// leaves descriptors for the others and for the disks.
#define RVL_LISTENER_CONCURRENCY_MIN 16u
uint32_t rvl_listener_default_concurrency(void);

void rvl_listener_subsystem_init(struct json_object *json);
// Runs the bootstraps of types without an active listener, opens every
// socket still closed (the bootstraps' own included) and tells observers
// on the maintenance unit again about listeners whose socket it opened.
void rvl_listener_bootstrap(void);
// While a bootstrap runs for a type that already has listeners (a later
// start), the listener objects it would create are only compared with the
// active ones: a configuration-file value not in effect is logged as a
// notice naming both.
bool rvl_listener_seed_comparing(void);
void rvl_listener_seed_compare(const struct rvl_listener_params *params);

bool rvl_listener_register(
    const char *name, rvl_listener_observer_cb_t *cb, void *closure);
bool rvl_listener_register_bootstrap(const char *type, void (*bootstrap)(void));

// The runtime side of the listener configuration events (maintenance
// unit): validate, create and activate a listener from its columns, or
// stop and deactivate one. Messages are those the configuration events
// report ("Socket conflict", "Undeletable listener", ...).
bool rvl_listener_request_valid(
    const struct rvl_listener_params *params, rvl_error_t *error);
rvl_listener_t *rvl_listener_add(
    const struct rvl_listener_params *params, rvl_error_t *error);
// Replaces the active listener with the same id by a new record from the
// columns (its connection counter carries over); on failure the old one
// is reopened and stays.
rvl_listener_t *rvl_listener_replace(
    const struct rvl_listener_params *params, rvl_error_t *error);
// Whether the listener `id` may be removed: the request's refusal when
// listeners are locked or it is undeletable, the host's when there is none.
bool rvl_listener_removable(int64_t id, rvl_error_t *error);
// Stops and deactivates the listener `id`, whatever its flags (its removal
// granted already, or its creation undone): false only when there is none.
bool rvl_listener_tear_down(int64_t id, rvl_error_t *error);
// Both: a removal refused as rvl_listener_removable refuses it.
bool rvl_listener_remove(int64_t id, rvl_error_t *error);

bool _rvl_listen(rvl_listener_t *listener, uint32_t workload,
    size_t payload_size, rvl_listener_accept_cb_t *on_accept,
    void *on_accept_closure, rvl_io_event_handler_t *event_handler,
    const char *event_handler_name);
#define rvl_listen(L, W, P, A, C, H) \
	_rvl_listen((L), (W), (P), (A), (C), (H), #H)

void rvl_listener_addref(rvl_listener_t *listener);
void rvl_listener_delref(rvl_listener_t *listener);
void rvl_listener_disconnect(rvl_listener_t *listener);
bool rvl_listener_num_acceptors_incr(rvl_listener_t *listener);
bool rvl_listener_num_acceptors_decr(rvl_listener_t *listener);

const char *rvl_listener_name(const rvl_listener_t *listener);
const char *rvl_listener_type(const rvl_listener_t *listener);
bool rvl_listener_uses_ssl(const rvl_listener_t *listener);
bool rvl_listener_ssl_context(
    const rvl_listener_t *listener, struct rvl_ssl **ssl);
const char *rvl_listener_hostname(const rvl_listener_t *listener);
const char *rvl_listener_service(const rvl_listener_t *listener);
uint16_t rvl_listener_port(const rvl_listener_t *listener);
void rvl_listener_foreach(bool (*cb)(rvl_listener_t *, void *), void *closure);
// At shutdown: every listening socket is shut for reading, so that new
// connections are refused while those already accepted are served.
void rvl_listener_stop_accepting(void);
bool rvl_listener_conflict(
    const rvl_listener_t *listener, const char *address, const char *service);
unsigned int rvl_listener_mox_nossl_count_get(void);
