// Process statistics decoded from a snapshot's metadata section.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

#include "vostrak/layout.h"
#include "vostrak/vostrak_array.h"

typedef enum pmodule_process_state {
	PMODULE_STATUS_RUNNING = 0,
	PMODULE_STATUS_SLEEPING = 1,
	PMODULE_STATUS_DISK = 2,
	PMODULE_STATUS_STOPPED = 3,
	PMODULE_STATUS_TRACED = 4,
	PMODULE_STATUS_ZOMBIE = 5,
	PMODULE_STATUS_DEAD = 6,
	PMODULE_STATUS_IDLE = 7,
	PMODULE_STATUS_BLOCKED = 8,
	PMODULE_STATUS_QUEUED = 9,
	PMODULE_STATUS_UNKNOWN = 10,
	PMODULE_STATUS_RUNNABLE = 11,
	PMODULE_STATUS_SYSCALL = 12,
	PMODULE_STATUS_WAITING = 13,
	PMODULE_STATUS_COPYSTACK = 14,
	PMODULE_STATUS_MAX = 15,
} pmodule_process_state_t;

#define VOSTRAK_UNAME_FIELD 65

typedef struct vostrak_stat {
	pmodule_process_state_t state;
	struct {
		int32_t parent;
		int32_t tracer;
	} pid;
	struct {
		uint32_t ruid, euid, suid, fuid, rgid, egid, sgid, fgid;
	} credential;
	uint64_t n_fd;
	uint64_t process_age; // not carried by the file
	struct {
		uint64_t peak, size, locked, rss_peak, rss, stack, data, exe,
		    sh, pte, swap, sigpnd, shdpnd, threads;
	} vm;
	struct {
		uint64_t voluntary, nonvoluntary;
	} context_switch;
	struct {
		uint64_t total, free, buffers, cached, swap_cached, active,
		    inactive, swap_total, swap_free, dirty, writeback, slab,
		    vmalloc_total, vmalloc_used, vmalloc_chunk;
	} mem;
	struct {
		uint64_t user, nice, kernel, idle, iowait, irq, softirq, ctxts,
		    boot_time, n_processes, procs_running, procs_blocked;
	} cpu;
	vostrak_array_rlimits_t rlimits;
	uint64_t rlim_infinity;
	struct rusage rusage; // not carried by the file
	struct {
		bool set;
		uint64_t address;
	} fault;
	vostrak_array_flocks_t flocks; // not carried by the file
	struct {
		char sysname[VOSTRAK_UNAME_FIELD];
		char nodename[VOSTRAK_UNAME_FIELD];
		char release[VOSTRAK_UNAME_FIELD];
		char version[VOSTRAK_UNAME_FIELD];
		char machine[VOSTRAK_UNAME_FIELD];
		char domainname[VOSTRAK_UNAME_FIELD];
	} uname;
	vostrak_array_fdinfo_t fdinfo;
} vostrak_stat_t;

struct Metadata;

// Decodes the statistics of a metadata section (sd its table entry, buf and
// len its stored payload). Descriptors and resource limits are not decoded.
bool vkif_deserialize_stat(
    vostrak_stat_t *st, const vkif_section_t *sd, const void *buf, size_t len);
// Releases what a verbose parse_stats appended; the statistics-only path
// leaves nothing to release.
void vkif_deinit_stat(vostrak_stat_t *st);

// Fills st from a decoded metadata message; verbose also appends the open
// descriptors and resource limits.
bool parse_stats(vostrak_stat_t *st, const struct Metadata *m, bool verbose);
