/*
 * Attachment files: a fork of an object holding the attachment's bytes,
 * then a key-value block ("name:<name>\0" and optionally
 * "ctype:<type>\0"), then a footer: version 2 (24 bytes, "HctA") is
 * written, version 1 (16 bytes, "AtcH") is still read. Fork names are
 * "_attachment-<hex id>:<name>".
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/ck_glue.h"
#include "base/error.h"
#include "objstore/object.h"

struct rvl_cbuf;

#define RVL_ATTACHMENT_NAME_MAX 220
#define RVL_ATTACHMENT_FORK_PREFIX "_attachment-"

typedef struct rvl_attachment_metadata {
	uint64_t data_len;
	size_t kv_len;
	size_t footer_len;
	char *name;  /* owned */
	char *ctype; /* owned, or null */
} rvl_attachment_metadata_t;

/* Reads the footer and key-value block of a whole attachment file. Bytes
 * that do not read are refused as the given file's (rvl_error_client);
 * any other failure (memory) is not. */
bool rvl_attachment_metadata_parse(const void *file, size_t size,
    rvl_attachment_metadata_t *out, rvl_error_t *error);
void rvl_attachment_metadata_free(rvl_attachment_metadata_t *md);

/* Appends the key-value block and the version-2 footer for data_len bytes
 * of data to *out. */
bool rvl_attachment_trailer_build(struct rvl_cbuf **out, const char *name,
    const char *ctype, uint64_t data_len, rvl_error_t *error);

/* The fork name of an attachment into buf; false when it does not fit. */
bool rvl_attachment_fork_name(
    char *buf, size_t size, uint64_t id, const char *name);
/* Splits a fork name into id and name (pointing into fork_name); false
 * with an error for a name that is not an attachment's. */
bool rvl_attachment_fork_name_parse(
    const char *fork_name, uint64_t *id, const char **name, rvl_error_t *error);
/* Whether an attachment named have is the one asked for: the whole name,
 * never a prefix. */
bool rvl_attachment_name_matches(const char *have, const char *want);

/*
 * Attachment records: each names its fork (or, for an inline attachment
 * the format adapter exposes from inside its parent, the offset of its
 * bytes). Published records are listed in their parent's `attachments`.
 */
#define RVL_ATTACHMENT_F_LOADED 0x20u
#define RVL_ATTACHMENT_F_INLINE 0x80u
/* An inline attachment whose bytes do not decode: listed by its name, with
 * nothing to deliver. */
#define RVL_ATTACHMENT_F_DAMAGED 0x100u

struct rvl_object;
struct rvl_object_fork;

typedef struct rvl_object_attachment {
	struct rvl_object_attachment *next; /* in the parent's `attachments` */
	rvl_ck_entry_t smr;
	struct rvl_object *parent; /* inline attachments */
	struct rvl_object_fork *fork;
	int64_t offset;
	char *name;
	uint64_t id;
	char *ctype;
	uint32_t data_len;
	uint32_t flags;
} rvl_object_attachment_t;

rvl_object_attachment_t *rvl_object_attachment_open(struct rvl_object *parent,
    const char *name, void *ctx, int oflags, uint32_t attflags,
    rvl_error_t *error);
rvl_object_attachment_t *rvl_object_attachment_open_byid(
    struct rvl_object *parent, uint64_t id, void *ctx, uint32_t attflags,
    rvl_error_t *error);
/* Sets the content type of an attachment not yet committed. */
bool rvl_object_attachment_ctype_set(
    rvl_object_attachment_t *att, const char *ctype, rvl_error_t *error);
bool rvl_object_attachment_create(rvl_object_attachment_t **out,
    struct rvl_object *parent, uint64_t id, const char *name, size_t name_len,
    uint32_t data_len, int64_t offset, rvl_error_t *error);
bool rvl_object_attachment_delete(
    rvl_object_attachment_t *att, bool force, rvl_error_t *error);
bool rvl_object_attachment_fork_identify(
    struct rvl_object_fork *fork, bool *do_process);
bool rvl_object_load_attachments(struct rvl_object *obj, rvl_error_t *error);
/* The buffer of an inline attachment, through its parent's format adapter
 * (one reference for the caller); EOPNOTSUPP for an adapter without it. */
bool rvl_object_load_attachment(struct rvl_object *parent,
    rvl_object_attachment_t *a, struct rvl_buffer **out, rvl_error_t *error);

/* success, asynchronous, closure, error */
typedef void rvl_object_attachments_load_cb_t(
    bool success, bool async, void *closure, const rvl_error_t *error);
bool rvl_object_attachments_load(struct rvl_object *obj, bool *loaded,
    rvl_object_attachments_load_cb_t *cb, const void *closure,
    size_t closure_len);
/* Reads the metadata of every attachment not yet loaded, on this thread. */
bool rvl_object_attachments_md_load(struct rvl_object *obj, rvl_error_t *error);

/* Delivers one attachment (by name, or by id without a name): at once when
 * its metadata is known, else after loading it on the object's disk units
 * (RVL_OBJECT_MARSHAL_ASYNC). The target carries its data's buffer, its
 * content type and its name. */
struct rvl_object *rvl_object_attachment_marshal(struct rvl_object *obj,
    uint64_t id, const char *name, uint32_t attflags,
    rvl_object_marshal_cb_t *cb, const void *closure, size_t closure_len);

/* The start-up loader has finished: new attachments are known at once. */
void rvl_object_attachments_loader_done(bool done);

/* Takes a fork-backed attachment (by exact name, or by id without a name)
 * out of its parent's list for deletion; its fork, or null. */
struct rvl_object_fork *rvl_object_attachment_take(
    struct rvl_object *parent, const char *name, size_t name_len, uint64_t aid);
/* Deletes every attachment of a main object (errors are only logged). */
void rvl_object_attachments_delete_all(struct rvl_object *parent);
