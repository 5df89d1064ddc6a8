#pragma once
// The registry of this server's own endpoints and version: every HTTP
// listener announces each of its routes with its port and protocol. Both
// documents are rendered once per change; readers parse the current text
// and take no lock.

#include <stdint.h>

struct json_object;

// Adds {"port", "protocol", "id"} under the endpoint name; false (and a
// warning) when that id is there already.
bool rvl_service_endpoint_set(
    const char *endpoint, int64_t id, uint16_t port, const char *protocol);
void rvl_service_endpoint_unset(const char *endpoint, int64_t id);
// New documents parsed from the current renderings (the caller owns
// them), or NULL.
struct json_object *rvl_service_endpoints_to_json(void);
struct json_object *rvl_service_config_to_json(void);
