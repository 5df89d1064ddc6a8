/*
 * What finalizing an object does with it, decided in one place once its
 * indexing ran: from what is known then (the facts), one outcome, which
 * rvl_object_finalize carries out.
 *
 * The rule it keeps: a received report that was acknowledged (its client
 * does not wait for its indexing) is unlinked only when its row is written
 * and its retention lets it go, or when its failure is proven the client's
 * (its adapter found the bytes malformed). Whatever else failed, it stays
 * on disk to be indexed again: a forgotten mark costs a retry, never a
 * report. One whose client still waits is refused whole instead, unless
 * its row is written. Whatever the object, a written row keeps its file.
 */
#pragma once

#include <stdbool.h>

typedef enum rvl_object_fate {
	/* Indexed and retained: its row written, its file under its final
	 * name (a fork's published to its parent). */
	RVL_OBJECT_FATE_PUBLISHED = 0,
	/* Indexed, not retained (retention masks, sampling): its row stands,
	 * marked deleted, and its file is unlinked. */
	RVL_OBJECT_FATE_PUBLISHED_UNLINKED,
	/* Its row is written whole; its file, under its received name still,
	 * is kept to be given its final name later. Stored. */
	RVL_OBJECT_FATE_KEPT_INDEXED,
	/* Not indexed: kept on disk to be indexed again (the loader's retry
	 * round, the next start at the latest). */
	RVL_OBJECT_FATE_KEPT,
	/* Not indexed, its setting aside asked for (bytes proven malformed):
	 * moved into `_orphans` as evidence, never unlinked. */
	RVL_OBJECT_FATE_SET_ASIDE,
	/* Not indexed, left where it is: its writer retains it (a fork set
	 * aside, or a stored object that must not go), or its row is written
	 * and its file could not take its final name (a fork). */
	RVL_OBJECT_FATE_LEFT,
	/* Not indexed and not kept: its file unlinked, the failure answered
	 * (a client that waits is refused whole). */
	RVL_OBJECT_FATE_REFUSED,
} rvl_object_fate_t;

#define RVL_OBJECT_FATE_COUNT (RVL_OBJECT_FATE_REFUSED + 1)

typedef struct rvl_object_fate_facts {
	/* A fork (a named object of its parent) rather than a main object. */
	bool fork;
	/* A main object under its received name (ready., reindex.): a
	 * report received and acknowledged unless `awaited`. */
	bool received;
	/* Stored by a backend: there is a file to keep, rename or unlink. */
	bool backend;
	/* Its client waits for its indexing: not acknowledged yet. */
	bool awaited;
	/* Its row is written: the transaction id drawn, what its final name
	 * needs made, its attribute commit done. */
	bool row_written;
	/* Its file took its final name, or needed none. Read with
	 * `row_written`. */
	bool named;
	/* Its writer retains it: after the retention masks and sampling when
	 * its row is written; set with `orphaning` otherwise. */
	bool retaining;
	/* The failure is proven the client's (rvl_error_is_client). */
	bool client_error;
	/* Its setting aside is asked for (rvl_object_writer_orphaning). */
	bool orphaning;
} rvl_object_fate_facts_t;

/* The outcome of those facts; no side effect. */
rvl_object_fate_t rvl_object_fate(const rvl_object_fate_facts_t *facts);

/* Whether the outcome stores the object (its row written): what
 * rvl_object_finalize answers. */
bool rvl_object_fate_stored(rvl_object_fate_t fate);

/* A short name of the outcome, for logs and test messages. */
const char *rvl_object_fate_name(rvl_object_fate_t fate);
