#pragma once
// A set of texts backed by a Concurrency Kit hash set, optionally
// remembering insertion order, with comma-separated, delimited and JSON
// renderers. Insertions come from one thread at a time.

#include <stdint.h>

extern "C" {
#include <ck_hs.h>
}

struct rvl_cbuf;

// Shared with concurrent readers: removed texts are freed after an epoch
// grace period (the caller must be a processing unit with a reclamation
// record).
#define RVL_SET_F_SHARED 0x1u
// Remembers insertion order (JSON rendering follows it).
#define RVL_SET_F_ORDERED 0x2u

struct rvl_set_entry;

struct rvl_set {
	uint32_t flags;
	struct {
		struct rvl_set_entry *head, *tail;
	} entries;
	ck_hs_t hs;
};
typedef struct rvl_set rvl_set_t;

rvl_set_t *rvl_set_create(unsigned long count, uint32_t flags);
void rvl_set_destroy(rvl_set_t *set);
bool rvl_set_add(rvl_set_t *set, const char *text);
bool rvl_set_exists(rvl_set_t *set, const char *text);
bool rvl_set_remove(rvl_set_t *set, const char *text);
// Splits a copy of input at every delimiter character (two in a row give
// an empty member) and adds each piece; NULL or empty input does nothing.
bool rvl_set_union_from_string(
    rvl_set_t *set, const char *input, const char *delimiters);
bool rvl_set_remove_from_string(
    rvl_set_t *set, const char *input, const char *delimiters);
bool rvl_set_render_csv(struct rvl_cbuf **buffer, rvl_set_t *set);
bool rvl_set_render_string(
    struct rvl_cbuf **buffer, rvl_set_t *set, const char *delimiter);
bool rvl_set_render_json(struct rvl_cbuf **buffer, rvl_set_t *set);

// MurmurHash64A of len bytes.
uint64_t rvl_murmur_hash64a(const void *key, size_t len, uint64_t seed);
