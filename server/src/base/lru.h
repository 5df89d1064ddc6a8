#pragma once
// Open resources (descriptors, database connections, journal handles) of
// which only the most recently used stay open, with one rule for all: an
// entry is in use from rvl_lru_use to the matching rvl_lru_put (uses
// count up), and an entry in use is never closed. Whenever a use begins
// or ends while more entries are open than the bound, the least recently
// used idle ones are closed by the list's close function, called under the
// list's lock: no use of that entry begins meanwhile, so its owner reads
// its resource after rvl_lru_use without a lock of the list.

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>

typedef struct rvl_lru_entry {
	struct rvl_lru_entry *prev, *next; // among the idle, while idle
	unsigned users;
	bool open;
	bool idle;
} rvl_lru_entry_t;

typedef struct rvl_lru {
	pthread_mutex_t lock;
	rvl_lru_entry_t *head, *tail; // the idle open ones, most recent first
	size_t bound;                 // entries kept open
	size_t open_n, used_n;
	// Closes what entry holds; under the list's lock, entry idle.
	void (*close)(rvl_lru_entry_t *entry);
} rvl_lru_t;

#define RVL_LRU_INITIALIZER(bound, close)                                    \
	{PTHREAD_MUTEX_INITIALIZER, NULL, NULL, (bound), 0, 0, (close)}

// A use of entry begins; whether it was open. One that was not is opened
// by its owner, who then says so with rvl_lru_opened (a failed open says
// nothing: the entry stays closed).
bool rvl_lru_use(rvl_lru_t *lru, rvl_lru_entry_t *entry);
// The entry in use now holds its resource.
void rvl_lru_opened(rvl_lru_t *lru, rvl_lru_entry_t *entry);
// A use of entry ends: the last one makes it the most recently used idle
// entry.
void rvl_lru_put(rvl_lru_t *lru, rvl_lru_entry_t *entry);
// The entry leaves the list for good, whatever its uses (its owner closes
// what it holds).
void rvl_lru_remove(rvl_lru_t *lru, rvl_lru_entry_t *entry);
// Closes the entry now when it is open and idle (its resource is done
// with); one in use stays open, closed past the bound like any other.
void rvl_lru_close_idle(rvl_lru_t *lru, rvl_lru_entry_t *entry);
// Changes the bound, closing past it.
void rvl_lru_bound_set(rvl_lru_t *lru, size_t bound);
// The entries open now, and (when in_use is not NULL) those in use.
size_t rvl_lru_open_count(rvl_lru_t *lru, size_t *in_use);
