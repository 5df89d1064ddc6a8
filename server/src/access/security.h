#pragma once
// The "security" block: the user and group the daemon runs as after
// start-up, and how many consecutive failed logins lock an account; and
// api/control/security, with which an administrator unlocks one.

#include <stdint.h>
#include <sys/types.h>

#include "http/httpd.h"

struct json_object;

// The first initialiser of start-up. Exits with status 1 on a bad block.
void rvl_security_subsystem_init(struct json_object *json);
// Before any processing unit exists; false when a step fails (logged).
bool rvl_security_privilege_drop(void);
uint32_t rvl_security_get_max_auth_tries(void);
// The user and group the block names; false when it names none.
bool rvl_security_owner(uid_t *uid, gid_t *gid);

rvl_url_handler_status_t rvl_url_handler_security(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response,
    void *closure);
