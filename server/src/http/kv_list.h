#pragma once
// An ordered list of key/value texts (query parameters, headers) with
// case-insensitive lookup; duplicates are kept in insertion order.
//
// A list is made once per connection and cleared for each request: its
// texts go into a block inside the list (and into blocks of their own when
// that is full), so a request of ordinary size allocates nothing. Clearing
// frees the extra blocks and an array of pairs grown past a few dozen, so a
// connection keeps nothing of one huge request.

#include <stddef.h>

typedef struct rvl_httpd_kv {
	char *key;
	char *value;
} rvl_httpd_kv_t;

#define RVL_HTTPD_KV_INLINE_PAIRS 16
#define RVL_HTTPD_KV_INLINE_TEXT 512
// Pairs a cleared list keeps room for; beyond, the array is freed.
#define RVL_HTTPD_KV_KEEP_PAIRS 64

struct rvl_httpd_kv_block;

typedef struct rvl_httpd_kv_list {
	rvl_httpd_kv_t *kvs;
	size_t length;
	size_t allocated;
	// Texts past the inline block, newest first; bytes of `text` used.
	struct rvl_httpd_kv_block *blocks;
	size_t text_used;
	rvl_httpd_kv_t pairs[RVL_HTTPD_KV_INLINE_PAIRS];
	char text[RVL_HTTPD_KV_INLINE_TEXT];
} rvl_httpd_kv_list_t;

typedef struct rvl_httpd_kv_pair {
	const char *key;
	const char *value;
} rvl_httpd_kv_pair_t;

typedef struct rvl_httpd_kv_list_iterator {
	size_t index;
	const rvl_httpd_kv_list_t *kvl;
} rvl_httpd_kv_list_iterator_t;

typedef enum rvl_httpd_kv_list_iterator_res {
	RVL_HTTPD_KV_LIST_ITER_OK = 0,
	RVL_HTTPD_KV_LIST_ITER_ERROR = 1,
	RVL_HTTPD_KV_LIST_ITER_DONE = 2,
} rvl_httpd_kv_list_iterator_res_t;

rvl_httpd_kv_list_t *rvl_httpd_kv_list_create(void);
void rvl_httpd_kv_list_destroy(rvl_httpd_kv_list_t *list);
// A list inside its owner's record (a connection's), made and released in
// place without an allocation of its own. Zeroed memory is a list that
// deinit takes as empty.
void rvl_httpd_kv_list_init(rvl_httpd_kv_list_t *list);
void rvl_httpd_kv_list_deinit(rvl_httpd_kv_list_t *list);
void rvl_httpd_kv_list_clear(rvl_httpd_kv_list_t *list);
// Bytes the list holds on the heap beyond itself (extra text blocks and a
// grown array of pairs).
size_t rvl_httpd_kv_list_heap_bytes(const rvl_httpd_kv_list_t *list);
size_t rvl_httpd_kv_list_length(const rvl_httpd_kv_list_t *list);
bool rvl_httpd_kv_list_append(
    rvl_httpd_kv_list_t *list, const char *key, const char *value);
bool rvl_httpd_kv_list_append_len(rvl_httpd_kv_list_t *list, const char *key,
    size_t key_length, const char *value, size_t value_length);
const char *rvl_httpd_kv_list_lookup(
    const rvl_httpd_kv_list_t *list, const char *key);
void rvl_httpd_kv_list_iterator_init(
    rvl_httpd_kv_list_iterator_t *it, const rvl_httpd_kv_list_t *list);
rvl_httpd_kv_list_iterator_res_t rvl_httpd_kv_list_iterator_next(
    rvl_httpd_kv_list_iterator_t *it, rvl_httpd_kv_pair_t *pair);
// Splits text at "&", newline, carriage return and blank into key=value
// pairs (percent-decoded, leading blanks of values dropped); the first
// piece without "=" ends the parse. False when an append fails.
bool rvl_httpd_query_string_parse(
    rvl_httpd_kv_list_t *list, const char *text, size_t length);
