#pragma once
// Epoch reclamation. Shared records are read without locks inside read-side
// sections; memory a reader may still see is deferred and freed, on the unit
// that deferred it, only after a grace period. The "smr/gc" unit waits for
// grace periods on behalf of every other unit.

#include <stddef.h>
#include <stdint.h>

#include "core/ck_glue.h"

struct ck_malloc;
struct rvl_pu;

struct rvl_smr_section_entry {
	const char *fn;
	uint32_t line;
	struct rvl_smr_section *section;
	uint64_t
	    tsc; // start of the section, 0 when read latency is not sampled
	struct rvl_smr_section_entry *entry; // list link
};

typedef struct rvl_smr_section {
	rvl_ck_section_t section;
	struct rvl_smr_section_entry *entry; // while open
} rvl_smr_section_t;

typedef struct rvl_smr_record {
	rvl_ck_record_t *record;
	uint32_t highwater; // section entries ever allocated
	const char *fn_highwater;
	uint32_t line_highwater;
	struct rvl_smr_section_entry *active; // open sections, newest first
	struct rvl_smr_section_entry *free;
} rvl_smr_record_t;

typedef struct rvl_smr {
	// -1 while the collector may sleep waiting for readers, 0 once woken.
	int futex_word;
} rvl_smr_t;

extern rvl_smr_t rvl_smr_global;

typedef void rvl_smr_cb_t(void *);
typedef void rvl_smr_gc_cb_t(void *);

// The epoch domain; set up by the processing-unit subsystem before any unit.
void rvl_smr_domain_init(void);
// Zeroes and registers a unit's record; false when memory is exhausted.
bool rvl_smr_record_register(rvl_smr_record_t *csr, struct rvl_pu *pu);

// Spawns the "smr/gc" collector group; exits with status 1 when it cannot.
void rvl_smr_subsystem_init(void);
void rvl_smr_collector_start(void); // the work of the above

void rvl_smr_section_begin(
    rvl_smr_record_t *csr, rvl_smr_section_t *s, const char *fn, size_t line);
bool rvl_smr_section_end(
    rvl_smr_record_t *csr, rvl_smr_section_t *s, const char *fn, size_t line);
void rvl_smr_futex_wake_one(int *futex_word);
// Ends a section and, when that may let a waiting collector proceed, wakes it.
void rvl_smr_section_close(
    rvl_smr_record_t *csr, rvl_smr_section_t *s, const char *fn, size_t line);

// Sections on the calling unit's own record.
#define rvl_smr_begin(S) \
	rvl_smr_section_begin(rvl_smr_current(), (S), __func__, __LINE__)
#define rvl_smr_end(S) \
	rvl_smr_section_close(rvl_smr_current(), (S), __func__, __LINE__)
rvl_smr_record_t *rvl_smr_current(void);

// A read section for the scope of a block, on a unit with a reclamation
// record; nothing elsewhere (a thread without one cannot be waited for).
struct rvl_smr_read_section {
	rvl_smr_section_t s = {};
	bool on = rvl_smr_current() != nullptr;
	rvl_smr_read_section()
	{
		if (on)
			rvl_smr_begin(&s);
	}
	~rvl_smr_read_section()
	{
		if (on)
			rvl_smr_end(&s);
	}
	rvl_smr_read_section(const rvl_smr_read_section &) = delete;
	rvl_smr_read_section &operator=(const rvl_smr_read_section &) = delete;
};

struct rvl_cbuf;
bool rvl_smr_section_entry_print(
    struct rvl_cbuf **cbuf, const struct rvl_smr_section_entry *entry);

// Deferral; the calling thread must be a unit with a reclamation record.
void rvl_smr_defer(rvl_smr_cb_t *cb, void *argument);
void rvl_smr_call(rvl_ck_entry_t *entry, rvl_ck_entry_fn_t *fn);
void *rvl_smr_realloc(void *m, size_t old_size, size_t new_size);

bool _rvl_smr_gc(const char *fn, size_t line, rvl_smr_gc_cb_t *cb, void *cl);
void _rvl_smr_gc_push(const char *fn, size_t line);
#define rvl_smr_gc(CB, CL) _rvl_smr_gc(__func__, __LINE__, (CB), (CL))
#define rvl_smr_gc_push() _rvl_smr_gc_push(__func__, __LINE__)

// Allocator whose deferred frees go through epoch reclamation, for
// Concurrency Kit containers.
struct ck_malloc *rvl_ck_malloc_get(void);
