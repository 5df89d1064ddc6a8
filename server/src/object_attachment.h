/*
 * Attachment files: a fork of an object holding the attachment's bytes,
 * then a key-value block ("name:<name>\0" and optionally
 * "ctype:<type>\0"), then a footer: version 2 (24 bytes, "HctA") is
 * written, version 1 (16 bytes, "AtcH") is still read. Fork names are
 * "_attachment-<hex id>:<name>".
 */
#ifndef RVL_OBJECT_ATTACHMENT_H
#define RVL_OBJECT_ATTACHMENT_H

#include <stddef.h>
#include <stdint.h>

#include "error.h"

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

/* Reads the footer and key-value block of a whole attachment file. */
bool rvl_attachment_metadata_parse(const void *file, size_t size,
    rvl_attachment_metadata_t *out, rvl_error_t *error);
void rvl_attachment_metadata_free(rvl_attachment_metadata_t *md);

/* Appends the key-value block and the version-2 footer for data_len bytes
 * of data to *out. */
bool rvl_attachment_trailer_build(struct rvl_cbuf **out, const char *name,
    const char *ctype, uint64_t data_len, rvl_error_t *error);

/* The fork name of an attachment into buf; false when it does not fit. */
bool rvl_attachment_fork_name(char *buf, size_t size, uint64_t id, const char *name);
/* Splits a fork name into id and name (pointing into fork_name); false
 * with an error for a name that is not an attachment's. */
bool rvl_attachment_fork_name_parse(const char *fork_name, uint64_t *id,
    const char **name, rvl_error_t *error);
/* Whether an attachment named have is the one asked for: the whole name,
 * never a prefix. */
bool rvl_attachment_name_matches(const char *have, const char *want);

#endif
