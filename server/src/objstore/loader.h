/*
 * The start-up loader: after every start it brings the object store from
 * its files on disk to a served state. Its state only moves forward, each
 * time the count of outstanding loader work falls to zero:
 * scanning the disks, post-loader migrations, clearing stale transaction
 * slots, indexing (objects are available from here on), done.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "objstore/storage.h"

struct json_object;
struct rvl_ns;
struct qf_json_writer;

/* NOT_STARTED until the loader subsystem starts: nothing is settled yet, and
 * whoever waits for the object tables waits on it too. */
typedef enum loader_state {
	RVL_LOADER_STATE_NOT_STARTED = 0,
	RVL_LOADER_STATE_PROCESSING = 1,
	RVL_LOADER_STATE_MIGRATIONS = 2,
	RVL_LOADER_STATE_SYNCING = 3,
	RVL_LOADER_STATE_INDEXING = 4,
	RVL_LOADER_STATE_DONE = 5,
} loader_state_t;

void rvl_loader_subsystem_init(struct json_object *json);
/* True from the indexing state on; any thread. */
bool rvl_loader_objects_ready(void);
bool rvl_loader_complete(void);
loader_state_t rvl_loader_state(void);
/* A program that runs no loader (a unit test) declares its object tables
 * settled: the loader's state becomes DONE. */
void rvl_loader_absent(void);

void _rvl_loader_addref(void *holder, const char *fn, size_t line);
void _rvl_loader_delref(void *holder, const char *fn, size_t line);
#define rvl_loader_addref(H) _rvl_loader_addref((H), __func__, __LINE__)
#define rvl_loader_delref(H) _rvl_loader_delref((H), __func__, __LINE__)

/* The object loader: per-disk scans, chunks, the "loader" console command
 * and the status JSON. */
bool rvl_object_loader_init(
    struct json_object *json, rvl_storage_dispatcher_set_t *dps);
void rvl_object_loader_index(void);

/* Reports that hold a row before they are finalized: one indexed before a
 * crash whose file kept its received name (found at start-up by its request
 * id, once per namespace), or one whose indexing drew a transaction id and
 * then failed for want of a resource. Their next indexing writes over that
 * row instead of adding another. Any thread. */
/* The row the report with this received id holds, or 0. */
uint64_t rvl_object_loader_row_of(struct rvl_ns *ns, uint64_t rxid);
/* Whether the namespace's rows could not be searched at start-up: its
 * re-indexed reports are then looked up one by one. */
bool rvl_object_loader_rows_unknown(struct rvl_ns *ns);
/* An acknowledged report kept on disk for want of a resource or by a
 * failure of the storage: indexed again by the loader's retry rounds
 * ("loader" "retry_interval"); `row` is the transaction id its failed
 * indexing drew (0 for none), `state` the state its file is named by
 * (RVL_OBJECT_F_READY or RVL_OBJECT_F_REINDEX), `indexed` whether that row
 * is written whole, so that only the file's final name is left to give. */
void rvl_object_loader_retry(struct rvl_ns *ns, uint64_t rxid, int format,
    uint64_t row, uint32_t state, bool indexed);
/* True on the thread of a retry round's indexing of a kept report, which
 * then tells its failure through rvl_object_loader_kept_again: the round
 * logs its failures once per error, with a count, not once per report. */
bool rvl_object_loader_retrying(void);
void rvl_object_loader_kept_again(const char *why);
/* A report kept outside a retry round, at `step` ("indexing", "final
 * name") for `why`: true for the first of its step and error since the
 * last round's line, which the caller logs; the others are counted in the
 * next round's line. */
bool rvl_object_loader_kept(const char *step, const char *why);
/* The reports kept on disk waiting for a retry round. */
size_t rvl_object_loader_kept_count(void);
/* Marks the claimed rows in flight again in their namespaces' tables, once
 * the stale in-flight slots are cleared. */
void rvl_object_loader_rows_in_flight(void);
/* The namespace is let go with its deleted project: its reports kept are
 * forgotten, and none is kept again. */
void rvl_object_loader_forget(struct rvl_ns *ns);
/* The report is finalized: its row and any retry are forgotten. */
void rvl_object_loader_indexed(struct rvl_ns *ns, uint64_t rxid);
int rvl_object_loader_status_json(struct qf_json_writer *w);
