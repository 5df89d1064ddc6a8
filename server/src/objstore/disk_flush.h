/*
 * Group commit of a disk's objects when its storage block has "sync" on.
 * A unit that wants a file's data and its directory entry on the disk
 * before it answers hands a request to the disk's flusher and goes on
 * serving its other connections. The flusher works in rounds: a round
 * takes every request queued since the last one began, flushes the data
 * of all their files (the writeback of each is started before any is
 * waited for), then runs each request's step (the rename that makes the
 * file count), then flushes each directory those steps changed once, and
 * only then sends every request back to its unit, where its `done` runs.
 * While one round runs the next one's requests queue, so that N objects
 * written at once cost far fewer than N flushes, and no reply goes out
 * before the round covering its object has ended. A round's directory
 * flushes and replies run on a second stage, in the order of the rounds,
 * while the next round already flushes its data and renames: a request
 * queued during a round's directory flush waits for no more than the data
 * flush in progress. Rounds that wait there together are answered one by
 * one, each as soon as its own directories are flushed (a directory they
 * share is flushed once). The replies of a unit's requests go back to it
 * in one message per round; a directory only detached requests changed
 * (nobody waits for them) is flushed by a thread of its own after the
 * round's replies, so that no later round's flushes and replies wait for
 * it. A
 * data flush wakes one helper thread per file beyond the first. Detached
 * requests queued alone wait a moment (5 ms) for a request somebody waits
 * for and go with its round, their bucket's flush mostly shared with its,
 * rather than make rounds and flushes of their own. After a
 * round of several, the next waits a moment (a quarter of that round at
 * most) for as many to queue, since their writers answered together send
 * together. Before the replies go, each waiting request is checked
 * (rvl_disk_flush_req_durable): one whose directory's flush did not begin
 * after its rename is answered as failed, never as stored.
 */
#pragma once

#include <stdint.h>

#include "base/error.h"

struct rvl_pu;

typedef struct rvl_disk_flush_req rvl_disk_flush_req_t;

struct rvl_disk_flush_req {
	/* Filled by the caller. */
	int fd; /* the file whose data is flushed first; -1: none */
	/* Runs on the flusher once the data of the round are on the disk;
	 * it may name a directory it changed (dir_at, dir_name) to be
	 * flushed before the reply. False: the request failed (its error
	 * set), and no directory of it is flushed. NULL: no step. */
	bool (*step)(rvl_disk_flush_req_t *req, rvl_error_t *error);
	/* Runs on the submitting unit once the round has ended (on one of
	 * the flusher's threads when `detached`: nobody waits for the
	 * request). */
	void (*done)(rvl_disk_flush_req_t *req);
	bool detached;
	int dir_at;        /* -1: no directory to flush */
	char dir_name[64]; /* relative to dir_at; "" for dir_at itself */
	/* Results, read by done. */
	bool ok;
	bool stepped; /* the step ran and succeeded */
	rvl_error_t error;
	uint64_t round; /* the number of the round that covered it (from 1) */
	/* The flusher's own. Moments on one counter of the process: when
	 * the step ended, and when the flush of its directory (its own or the
	 * one it shares) began. */
	uint64_t stepped_at;
	uint64_t dir_flush_began;
	bool dir_flushed; /* its directory's flush done (or shared) */
	struct rvl_pu *unit;
	rvl_disk_flush_req_t *next;
};

typedef struct rvl_disk_flusher rvl_disk_flusher_t;

/* A flusher whose rounds run on a unit of their own, named `name`. */
rvl_disk_flusher_t *rvl_disk_flusher_create(const char *name);
/* Stops the flusher once its queued requests are served; frees it. */
void rvl_disk_flusher_destroy(rvl_disk_flusher_t *flusher);
/* Queues req for the next round. Called on a unit with an event loop:
 * req->done runs there later. False (nothing queued) on another thread. */
bool rvl_disk_flusher_submit(
    rvl_disk_flusher_t *flusher, rvl_disk_flush_req_t *req);
/* Rounds begun so far. */
uint64_t rvl_disk_flusher_rounds(rvl_disk_flusher_t *flusher);
/* Clears req's results and links; dir_at -1, fd -1. */
void rvl_disk_flush_req_init(rvl_disk_flush_req_t *req);
/* Whether req may be answered as stored: its step ran, and the directory
 * it named (if any) was flushed by a flush that began after the step
 * (the rename) ended. The flusher answers a request that fails this with
 * an error, never as stored. */
bool rvl_disk_flush_req_durable(const rvl_disk_flush_req_t *req);

/* Test seam: the calls that flush a file's data (fdatasync) and a
 * directory (fsync), for rounds begun from now on; NULL restores them. */
typedef int rvl_disk_flush_fn(int fd);
void rvl_disk_flush_fns_set(rvl_disk_flush_fn *data, rvl_disk_flush_fn *dir);
/* Test seam: the clock of the moments (steps ended, directory flushes
 * begun) for rounds from now on; NULL restores the process's counter. A
 * clock that runs backwards makes replies fail the check before they go
 * (rvl_disk_flush_req_durable). */
typedef uint64_t rvl_disk_flush_moment_fn(void);
void rvl_disk_flush_moment_fn_set(rvl_disk_flush_moment_fn *fn);
/* Test seam: how long detached requests queued alone wait for a request
 * somebody waits for before they make a round of their own (5 ms); 0
 * restores it. */
void rvl_disk_flush_detached_wait_set(uint64_t ns);
