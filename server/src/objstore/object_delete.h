/*
 * Object deletion: a request names objects, resources and attachments of
 * one namespace with packed deletion tuples; init takes the objects it finds
 * out of view and groups them per disk, execute hands each group to the
 * namespace backend's deletion queue, and after a grace period every object
 * has its files unlinked and its row cleared or marked deleted. Objects whose
 * deletion fails are put back and reported; the completion callback runs
 * once, on the unit that made the request.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"
#include "objstore/object.h"

struct rvl_ns;
struct rvl_ns_backend_deletion;

#define RVL_OBJECT_T_OBJECT 0
#define RVL_OBJECT_T_RESOURCE 1
#define RVL_OBJECT_T_ATTACHMENT 2

/* Deletion tuple: 19 bytes, then name_len bytes of name; no padding. */
typedef struct __attribute__((packed)) rvl_object_tup {
	uint8_t type;
	uint64_t id;
	uint64_t aid; /* all ones unless an attachment is named by id */
	uint16_t name_len;
	char name[];
} rvl_object_tup_t;
#define RVL_OBJECT_TUP_SIZE 19u

/* Tuple list: a count, the bytes of tuples, then the tuples. */
typedef struct __attribute__((packed)) rvl_object_tuples {
	uint32_t tuple_count;
	uint64_t valid_len;
	unsigned char tuples[];
} rvl_object_tuples_t;
#define RVL_OBJECT_TUPLES_HEADER 12u

/* Request flags. */
#define RVL_OBJDEL_F_PHYSICAL 0x1u /* unlink files, keep rows marked deleted */
#define RVL_OBJDEL_F_RVLDB 0x2u    /* clear rows of objects no longer loaded */
#define RVL_OBJDEL_F_EXECUTED 0x4u

typedef enum rvl_objdel_state {
	RVL_OBJDEL_S_INIT = 0,
	RVL_OBJDEL_S_QUEUED = 1,
	RVL_OBJDEL_S_PROCESSING = 2,
	RVL_OBJDEL_S_COMPLETE = 3,
} rvl_objdel_state_t;

typedef struct rvl_object_deletion rvl_object_deletion_t;
typedef void rvl_object_delete_join_cb_t(void *closure);
typedef void rvl_object_delete_error_cb_t(
    void *closure, struct rvl_ns *ns, uint64_t id, const rvl_error_t *error);
/* Grows a tuple list to at least want bytes; false on failure. */
typedef bool rvl_object_tuples_grow_cb_t(rvl_object_tuples_t **list,
    size_t *alloclen, size_t want, void *cl, rvl_error_t *error);

rvl_object_tup_t *rvl_object_tuples_append_size(rvl_object_tuples_t **list,
    size_t *alloclen, size_t tuple_len, rvl_object_tuples_grow_cb_t *grow,
    void *cl, rvl_error_t *error);
bool rvl_object_tuples_append(rvl_object_tuples_t **list, size_t *alloclen,
    const rvl_object_tup_t *tuple, rvl_object_tuples_grow_cb_t *grow, void *cl,
    rvl_error_t *error);
/* Appends a tuple's text form (" id", " id:name", ...); characters written. */
size_t rvl_object_tup_sprint(const rvl_object_tup_t *tuple, char **buf,
    size_t *left, rvl_error_t *error);

rvl_object_deletion_t *rvl_object_delete_init(struct rvl_ns *ns,
    const rvl_object_tuples_t *tuples, uint32_t flags, rvl_error_t *error);
rvl_object_deletion_t *rvl_object_delete_ids(struct rvl_ns *ns, uint32_t count,
    const uint64_t *ids, uint32_t flags, rvl_error_t *error);
void rvl_object_delete_callback_set(rvl_object_deletion_t *d, void *closure,
    rvl_object_delete_join_cb_t *join_cb,
    rvl_object_delete_error_cb_t *error_cb);
void rvl_object_delete_reason_set(rvl_object_deletion_t *d, const char *reason,
    const char *audit_fmt, ...) __attribute__((format(printf, 3, 4)));
bool rvl_object_delete_execute(rvl_object_deletion_t *d, rvl_error_t *error);
uint32_t rvl_object_delete_found(const rvl_object_deletion_t *d);

/* The per-object deletion, on the disk's units after the grace period. */
void rvl_object_delete_one(
    struct rvl_ns_backend_deletion *bd, rvl_object_t *obj);
/* Unlinks an object's files (a main object's resources, attachments and
 * "_kv" fork too). */
bool rvl_object_delete_phys(rvl_object_t *obj, rvl_error_t *error);
bool rvl_object_rvldb_set_retained(
    void *project, uint64_t id, rvl_error_t *error);
bool rvl_object_rvldb_set_deleted(void *project, uint64_t id,
    const char *reason, const char *audit, rvl_error_t *error);
