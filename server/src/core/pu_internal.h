#pragma once
// Shared between the files of the processing-unit subsystem only.

#include <pthread.h>

#include "core/pu.h"

struct json_object;

// Serialises unit creation and CPU reservation.
extern pthread_mutex_t topology_lock;

// The eventfd counters that wake a unit's loop. Adding one fails only on an
// error other than an interruption; errno tells which.
bool rvl_pu_counter_add(int fd);
// Reads and resets a counter: 1 when it held a count, 0 when it was empty,
// -1 on an error other than an interruption.
int rvl_pu_counter_take(int fd);

// One round of a unit's event loop (io.cc) runs between these: the
// wake-ups that point-to-point sends and dispatchers owe other units are
// collected and written once each, at the latest when the round ends
// (dispatch.cc says when else). Rounds nest.
void rvl_pu_kicks_begin(void);
void rvl_pu_kicks_end(void);
// Between two events, tasks or joins of a round: writes what the one before
// deferred, so that nothing deferred waits behind the next one.
void rvl_pu_kicks_step(void);

// A wake-up through the event descriptor fd, written only when none is due
// already: *flag is set from the first wake-up until the woken side takes
// it (rvl_pu_kick_taken, before it looks at its queue), and what is queued
// meanwhile is taken by that side's coming round. Inside a round the write
// may be deferred (see rvl_pu_kicks_begin).
void rvl_pu_kick(uint32_t *flag, int fd);
void rvl_pu_kick_taken(uint32_t *flag);

void rvl_pu_dispatch_list_init(void);
void rvl_pu_ptp_drain(rvl_io_event_t *event, unsigned int mask);
void rvl_pu_ptp_join(rvl_io_event_t *event, unsigned int mask);

// Sets the runtime up without the start-up messages, on a synthetic
// topology when one is given (tests).
void rvl_pu_runtime_init_for_tests(
    const char *synthetic, struct json_object *json);

#include "core/console.h"
// The "dispatch list" listing.
void rvl_pu_dispatch_list_print(
    rvl_console_session_t *session, rvl_console_session_state_t *state);
