#pragma once
// The TLS configuration object: the event route that builds and publishes
// the TLS identity from it, and creation of one from its columns.

#include "http/ssl.h"
#include "mox/mox.h"

bool rvl_ssl_event(mox_model_t *model, mox_op_t op, mox_object_header_t *object,
    mox_error_t *error);
// Stores a new TLS object and builds the identity through the event route;
// false with the route's or the store's message.
bool rvl_ssl_object_create(
    const struct rvl_ssl_params *params, mox_error_t *error);
