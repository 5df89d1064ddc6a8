// The HTTP engine serving a trivial route ("ping", a 2-byte body) on a
// loopback port from N processing units, for wrk to measure against nginx.
//
//   http_bench --units N --port P
//
// Runs until killed.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "http/listener.h"
#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/smr.h"
#include "http/httpd.h"

namespace {

rvl_url_handler_status_t
ping(const rvl_httpd_request_t *, rvl_httpd_response_t *r, void *)
{
	rvl_cbuf_append(rvl_httpd_response_body_get(r), "ok", 2);
	return RVL_URL_OK;
}

const rvl_httpd_route_t routes[] = {
    {"ping", 0, ping, nullptr, nullptr},
};

void
unit_main(void *)
{
	if (rvl_httpd_create("bench", nullptr, nullptr, routes, 1) == nullptr) {
		fprintf(stderr, "template creation failed\n");
		exit(1);
	}
	rvl_pu_enter();
}

} // namespace

int
main(int argc, char **argv)
{
	unsigned int units = 1;
	std::string port = "8089";

	for (int i = 1; i + 1 < argc; i += 2) {
		if (strcmp(argv[i], "--units") == 0)
			units = (unsigned int)atoi(argv[i + 1]);
		else if (strcmp(argv[i], "--port") == 0)
			port = argv[i + 1];
	}
	signal(SIGPIPE, SIG_IGN);
	rvl_pu_runtime_init_for_tests(nullptr, nullptr);
	if (rvl_pu_put(RVL_PU_WORKLOAD_RT | RVL_PU_WORKLOAD_IDLE,
	        RVL_PU_F_EPOLL | RVL_PU_F_SMR, "maintenance") == nullptr)
		return 1;
	rvl_smr_collector_start();
	rvl_listener_subsystem_init(nullptr);
	// The engine alone: no administration listener, which would need the
	// configuration database.
	rvl_httpd_subsystem_init(nullptr);
	if (rvl_pu_group_spawn(unit_main, nullptr, units,
	        RVL_PU_WORKLOAD_NETWORK, RVL_PU_F_EPOLL | RVL_PU_F_SMR,
	        "listener/http") == nullptr)
		return 1;
	rvl_listener_bootstrap();
	struct rvl_listener_params p = {};
	p.id = 1;
	p.groupname = "bench";
	p.protocol = RVL_LISTENER_TCP;
	p.type = "http/bench";
	p.address = "127.0.0.1";
	p.service = port.c_str();
	p.backlog = 1024;
	rvl_error_t e = {};
	if (rvl_listener_add(&p, &e) == nullptr) {
		fprintf(stderr, "listener: %s\n", rvl_error_message(&e));
		return 1;
	}
	fprintf(stderr, "serving on 127.0.0.1:%s with %u units\n", port.c_str(),
	    units);
	rvl_pu_enter();
	return 0;
}
