/*
 * The object record as the storage layer sees it: where an object's file is
 * (namespace, fork name, identifier, format, state flags), which disk holds
 * it, and the size and change time taken from the file. The object layer
 * (open, publish, index, finalize) builds on this record.
 */
#ifndef RVL_OBJECT_H
#define RVL_OBJECT_H

#include <stdint.h>

#include "core/ck_glue.h"
#include "core/refcount.h"

struct rvl_buffer;
struct rvl_ns;
struct rvl_ns_backend;

/* Location flags; only the low 11 bits are ever set. */
#define RVL_OBJECT_F_CACHE_ONLY 0x1u
#define RVL_OBJECT_F_STAGE 0x2u
#define RVL_OBJECT_F_READY 0x4u
#define RVL_OBJECT_F_DELETED 0x8u
#define RVL_OBJECT_F_UNPUBLISHED 0x10u
#define RVL_OBJECT_F_ATTACHMENTS_LOADED 0x20u
#define RVL_OBJECT_F_REINDEX 0x40u
#define RVL_OBJECT_F_TX 0x200u
#define RVL_OBJECT_F_LOCATED 0x400u
#define RVL_OBJECT_F_MASK 0x7ffu

typedef enum rvl_object_format {
	RVL_OBJECT_FORMAT_VXT = 0,
	RVL_OBJECT_FORMAT_JSON = 1,
	RVL_OBJECT_FORMAT_MINIDUMP = 2,
	RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL = 3,
	RVL_OBJECT_FORMAT_MINIDUMP_PDB = 4,
	RVL_OBJECT_FORMAT_PLCRASHREPORTER = 5,
	RVL_OBJECT_FORMAT_PROGUARD = 6,
	RVL_OBJECT_FORMAT_SOURCEMAP = 7,
	RVL_OBJECT_FORMAT_BLOB = 8,
	RVL_OBJECT_FORMAT_COUNT = 9,
	RVL_OBJECT_FORMAT_UNKNOWN = 10,
	RVL_OBJECT_FORMAT_ANY = 11,
} rvl_object_format_t;

typedef struct rvl_object_id {
	uint64_t value;
} rvl_object_id_t;

typedef struct rvl_object_location {
	struct rvl_ns *ns;
	const char *name; /* fork name; NULL for a main object */
	rvl_object_id_t id; /* rxid until transacted, then txid */
	rvl_object_format_t format;
	uint32_t flags;
} rvl_object_location_t;

typedef struct rvl_object_stats {
	int64_t ost_size;
	int64_t ost_ctime;
} rvl_object_stats_t;

typedef struct rvl_object {
	rvl_ck_entry_t smr;
	rvl_refcount_t refs;
	rvl_object_location_t loc;
	struct rvl_buffer *buf;
	void *context;
	struct rvl_ns_backend *backend;
	uint32_t state;
	rvl_object_stats_t stat;
} rvl_object_t;

/* The file-name extension of a format; aborts for a format without one. */
const char *rvl_object_format_extension(rvl_object_format_t format);

#endif
