// What the object loader's files share: its context and records.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>

#include "core/ck_glue.h"
#include "core/pu.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/storage.h"

namespace rvl_object_loader {

// A batch of objects (references to open records) or of fork files
// (copies of their backing information) for one "object/index" task.
struct chunk {
	chunk *next;
	size_t item_len;
	uint32_t valid_len;
	rvl_ns_t *ns;
	rvl_ns_backend_t *nsb;
	alignas(8) unsigned char items[];
};

struct chunk_list {
	chunk *first;
	chunk **last;
};

struct record;

// One namespace on one disk.
struct ns_task {
	rvl_ck_entry_t smr; // first: the entry is the task
	record *ol_record;
	LIST_ENTRY(ns_task) linkage;
	rvl_ns_t *ns;
	rvl_ns_backend_t *nsb;
	chunk_list obj_chunks;
	chunk_list fork_chunks;
	chunk *cur_obj;
	chunk *cur_fork;
	uint64_t num_objects;
	uint64_t num_objects_enqueued;
	uint64_t num_forks;
	uint64_t num_staged;
	uint64_t last_oid;
};
LIST_HEAD(ns_task_list, ns_task);

// One disk.
struct record {
	rvl_storage_t *storage;
	rvl_pu_dispatch_t *dp;
	int32_t refs;
	uint32_t num_found;
	uint32_t num_todo;
	ns_task_list n_tasks_todo;
	uint32_t num_inprogress;
	ns_task_list n_tasks_inprogress;
	pthread_mutex_t
	    lock;          // the two lists, num_found, num_todo, num_inprogress
	uint32_t num_done; // maintenance unit only
};

struct storage_record {
	rvl_ck_entry_t smr; // first: the entry is the record
	uint32_t active;
	uint32_t count;
	record *ol_records;
	record *retired;
};

struct context {
	storage_record srecords[RVL_STORAGE_T_COUNT];
	uint32_t batch_size;
	chunk_list obj_chunks;
	chunk_list fork_chunks;
	uint32_t chunks_inflight;
	rvl_storage_dispatcher_set_t *dps;
};

extern context ctx;

// Raises the namespace's next transaction id past id.
void raise_next_txid(rvl_ns_t *ns, uint64_t id);
// Claims the rows that the namespace's reports to index again (main objects
// of the chunks) already hold, before any new transaction id is drawn.
void rows_recover(rvl_ns_t *ns, const chunk_list *chunks);
// Starts the retry rounds, every `interval` seconds (0: the default).
void rows_configure(unsigned interval);

} // namespace rvl_object_loader

// Registers the "loader" console command; exits 1 when it cannot.
void rvl_object_loader_console_register(void);
