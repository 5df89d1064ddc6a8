#pragma once
// Listener configuration objects: the event route that turns them into
// listener records, and creation of one from its columns.

#include "http/listener.h"
#include "mox/mox.h"

bool rvl_listener_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, mox_error_t *error);
// Stores a new listener object (the database assigns its id) and builds its
// record through the event route; false with the route's or the store's
// message.
bool rvl_listener_object_create(
    const struct rvl_listener_params *params, mox_error_t *error);
