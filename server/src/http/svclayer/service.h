#pragma once
// A companion service: its configuration from one descriptor file, and the
// registration of this server with it, kept alive by a timer on the
// "svclayer" unit (where everything that changes a service runs).

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

struct json_object;
struct qf_json_writer;
struct rvl_io_timer;

#define RVL_SERVICE_F_STARTED 1u
#define RVL_SERVICE_F_START_FAILED 2u
#define RVL_SERVICE_F_REG_FAILING 4u
#define RVL_SERVICE_F_DESTROYING 8u

// Immutable once published.
struct rvl_service_cfg {
	uint32_t generation;
	bool proxy;
	std::string name, server, resource, secret;
};
typedef std::shared_ptr<const rvl_service_cfg> rvl_service_cfg_ptr;

struct rvl_service {
	rvl_service_cfg_ptr cfg; // replaced with std::atomic_store
	struct rvl_io_timer *timer = nullptr;
	std::atomic<uint32_t> flags{0};
	struct {
		std::atomic<int64_t> last_success{0}, last_failure{0};
		std::atomic<int64_t> pending{0};
		std::atomic<uint64_t> failure_count{0};
		std::mutex msg_mtx;
		std::string failure_msg; // under msg_mtx
	} reg;
};
typedef std::shared_ptr<rvl_service> rvl_service_ptr;

// The registration schedule, in seconds: retry while the service never
// answered, retry after it answered before, and the heartbeat.
struct rvl_service_intervals {
	int64_t first = 1, failing = 5, heartbeat = 60;
};
extern rvl_service_intervals rvl_service_schedule;

rvl_service_cfg_ptr rvl_service_cfg_create(const char *name, const char *server,
    const char *resource, const char *secret, bool proxy, rvl_error_t *error);
rvl_service_cfg_ptr rvl_service_cfg_get(const rvl_service *service);
bool rvl_service_reconcile(struct json_object *descriptor, rvl_error_t *error);
void rvl_service_destroy(const rvl_service_ptr &service);
// Asks again for a registration (api/svclayer "reconnect").
void rvl_service_restart(const rvl_service_ptr &service, const char *reason);
void rvl_service_json(
    struct qf_json_writer *w, const rvl_service *service, bool detail);
std::string rvl_service_advertisement(const rvl_service *service);

// The layer's list (svclayer.cc), newest first.
rvl_service_ptr rvl_svclayer_service_get(const char *name);
std::vector<rvl_service_ptr> rvl_svclayer_services(void);
void rvl_svclayer_service_activate(const rvl_service_ptr &service);
void rvl_svclayer_service_deactivate(const rvl_service *service);
// Runs fn on the layer's unit (at once when already there, or when the
// unit does not exist); join, when given, back on the caller's unit.
void rvl_svclayer_pu_send(
    void *(*fn)(void *), void *closure, void (*join)(void *));
bool rvl_svclayer_on_unit(void);
// A requested rescan of the descriptor directories; join(closure) runs on
// the caller's unit when it has finished. Refused (EINPROGRESS) while
// another requested rescan runs, and when the layer is disabled (EPERM).
bool rvl_svclayer_rescan(
    void (*join)(void *), void *closure, rvl_error_t *error);
