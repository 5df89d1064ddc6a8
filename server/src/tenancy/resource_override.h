#pragma once
// Resource overrides: stored presets ("configuration/resource_override") of
// the session resources (core/session.h) that every new login session of
// one user, or of every user of a universe (uid 0), starts with.

#include "tenancy/session.h"
#include "base/error.h"
#include "mox/mox.h"

// Applies the overrides for the session's user to a new session: the
// universe-wide ones first, then the user's own, so the user's win. A value
// that no longer applies is logged and skipped; never fails a login.
bool rvl_resource_override_set(rvl_session_t *session, rvl_error_t *error);

// False, with the reason, for a value the server refuses outright when an
// override is made (an asset URL outside the configured frontend origin).
// Other refused values are kept without effect, as the event handler says.
bool rvl_resource_override_admissible(
    const mox_object_header_t *object, mox_error_t *error);

bool rvl_resource_override_event(mox_model_t *model, mox_op_t op,
    mox_object_header_t *object, void *state, mox_error_t *error);
