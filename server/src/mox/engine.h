#pragma once
// What the engine's own files share: the object table, retirement and the
// source's savepoints.

#include "core/console.h"
#include "mox/mox.h"

// Every live object of every model, and objects being created. Unordered: a
// removal moves the last entry into the freed slot. Maintenance unit only.
extern struct rvl_array mox_otable;

// Creates the object table; ends the process when it cannot.
void mox_engine_init(void);
size_t mox_otable_length(void);
mox_object_header_t *mox_otable_at(size_t i);
void mox_otable_remove(void *block);

// Hands the block to epoch reclamation: its type's deinit and free run once
// every unit has passed the epoch.
void mox_retire(mox_object_handler_t *handler, mox_object_header_t *block);

// Sends one event to the type's route. A type without a route refuses every
// event but MOX_OP_STATE: changing an object nothing would hear about must
// not look like success. The route gets a cleared record: a refusal it
// does not mark as the object's is the host's, and one it gives no
// message reads "unknown error".
bool mox_route_send(mox_model_t *model, mox_object_handler_t *handler,
    mox_op_t op, mox_object_header_t *object, void *closure,
    mox_error_t *error);

// One savepoint around a row change and the event that follows it, so that a
// refused event leaves the stored row as it was.
bool mox_source_savepoint(mox_source_t *source, mox_error_t *error);
// False when the change could not be stored (a full disk, a write error):
// the error is then the host's, its number ENOSPC, EROFS or EIO, and the
// change is to be abandoned.
bool mox_source_release(mox_source_t *source, mox_error_t *error);
bool mox_source_rollback(mox_source_t *source, mox_error_t *error);
// The same around a group of changes, under a savepoint of their own name
// that the changes' own savepoints nest in: the group is stored when it is
// released, or taken back whole (true as well when a failure of one of
// its changes had the whole transaction abandoned already).
bool mox_source_savepoint_as(
    mox_source_t *source, const char *name, mox_error_t *error);
bool mox_source_release_as(
    mox_source_t *source, const char *name, mox_error_t *error);
bool mox_source_rollback_as(
    mox_source_t *source, const char *name, mox_error_t *error);
// Ends the transaction of a change whose release failed, storing nothing.
bool mox_source_abandon(mox_source_t *source, mox_error_t *error);
// Fills `error` from the connection's last failure (its message kept past
// the connection's next statement): the object's for a constraint its row
// breaks or a value past SQLite's bound, else the host's (a full disk
// ENOSPC, EROFS, ENOMEM, EIO for every other failure). Returns false.
bool mox_source_failure(mox_source_t *source, mox_error_t *error);

// The name of a universe object: universes are looked up by exact name.
const char *mox_universe_name(const mox_object_header_t *universe);

// The "mox" console command; its first argument is the sub-command.
rvl_console_session_state_t mox_console_handler(
    rvl_console_session_t *session, int argc, const char **argv);
