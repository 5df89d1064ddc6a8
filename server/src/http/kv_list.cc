#include "http/kv_list.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/escape.h"

// A block of texts past the list's own.
struct rvl_httpd_kv_block {
	struct rvl_httpd_kv_block *next;
	size_t size, used;
	char text[];
};

namespace {

// Text blocks past the list's own hold at least this much.
const size_t block_min = 4096;

// Room for `n` bytes of text that stay where they are until the list is
// cleared: in the list's block, the newest extra block, or a new one.
char *
text_room(rvl_httpd_kv_list_t *l, size_t n)
{
	if (l->blocks == nullptr && n <= sizeof l->text - l->text_used) {
		char *at = l->text + l->text_used;
		l->text_used += n;
		return at;
	}
	rvl_httpd_kv_block *b = l->blocks;
	if (b != nullptr && n <= b->size - b->used) {
		char *at = b->text + b->used;
		b->used += n;
		return at;
	}
	size_t size = n > block_min ? n : block_min;
	b = static_cast<rvl_httpd_kv_block *>(
	    malloc(sizeof(rvl_httpd_kv_block) + size));
	if (b == nullptr)
		return nullptr;
	b->next = l->blocks;
	b->size = size;
	b->used = n;
	l->blocks = b;
	return b->text;
}

} // namespace

rvl_httpd_kv_list_t *
rvl_httpd_kv_list_create(void)
{
	auto *l = static_cast<rvl_httpd_kv_list_t *>(
	    malloc(sizeof(rvl_httpd_kv_list_t)));

	if (l == nullptr)
		return nullptr;
	rvl_httpd_kv_list_init(l);
	return l;
}

void
rvl_httpd_kv_list_init(rvl_httpd_kv_list_t *l)
{
	l->kvs = l->pairs;
	l->length = 0;
	l->allocated = RVL_HTTPD_KV_INLINE_PAIRS;
	l->blocks = nullptr;
	l->text_used = 0;
}

void
rvl_httpd_kv_list_clear(rvl_httpd_kv_list_t *l)
{
	while (l->blocks != nullptr) {
		rvl_httpd_kv_block *b = l->blocks;
		l->blocks = b->next;
		free(b);
	}
	l->text_used = 0;
	l->length = 0;
	if (l->allocated > RVL_HTTPD_KV_KEEP_PAIRS) {
		free(l->kvs);
		l->kvs = l->pairs;
		l->allocated = RVL_HTTPD_KV_INLINE_PAIRS;
	}
}

size_t
rvl_httpd_kv_list_heap_bytes(const rvl_httpd_kv_list_t *l)
{
	size_t n = l->kvs != l->pairs ? l->allocated * sizeof(rvl_httpd_kv_t)
	                              : 0;
	for (const rvl_httpd_kv_block *b = l->blocks; b != nullptr; b = b->next)
		n += sizeof(*b) + b->size;
	return n;
}

void
rvl_httpd_kv_list_destroy(rvl_httpd_kv_list_t *l)
{
	if (l == nullptr)
		return;
	rvl_httpd_kv_list_deinit(l);
	free(l);
}

void
rvl_httpd_kv_list_deinit(rvl_httpd_kv_list_t *l)
{
	if (l->kvs == nullptr) // zeroed, never made
		return;
	rvl_httpd_kv_list_clear(l);
	if (l->kvs != l->pairs)
		free(l->kvs);
	rvl_httpd_kv_list_init(l);
}

size_t
rvl_httpd_kv_list_length(const rvl_httpd_kv_list_t *l)
{
	return l->length;
}

bool
rvl_httpd_kv_list_append_len(rvl_httpd_kv_list_t *l, const char *key,
    size_t key_length, const char *value, size_t value_length)
{
	if (l->length == l->allocated) {
		size_t n = l->allocated * 2;
		auto *kvs = static_cast<rvl_httpd_kv_t *>(reallocarray(
		    l->kvs != l->pairs ? l->kvs : nullptr, n,
		    sizeof(rvl_httpd_kv_t)));
		if (kvs == nullptr)
			return false;
		if (l->kvs == l->pairs)
			memcpy(kvs, l->pairs, sizeof l->pairs);
		l->kvs = kvs;
		l->allocated = n;
	}
	// Texts end at their first NUL, as C strings.
	key_length = strnlen(key, key_length);
	value_length = strnlen(value, value_length);
	if (key_length > SIZE_MAX / 2 - 1 || value_length > SIZE_MAX / 2 - 1)
		return false;
	char *k = text_room(l, key_length + value_length + 2);
	if (k == nullptr)
		return false;
	char *v = k + key_length + 1;
	memcpy(k, key, key_length);
	k[key_length] = '\0';
	memcpy(v, value, value_length);
	v[value_length] = '\0';
	l->kvs[l->length++] = {k, v};
	return true;
}

bool
rvl_httpd_kv_list_append(
    rvl_httpd_kv_list_t *l, const char *key, const char *value)
{
	return rvl_httpd_kv_list_append_len(
	    l, key, strlen(key), value, strlen(value));
}

const char *
rvl_httpd_kv_list_lookup(const rvl_httpd_kv_list_t *l, const char *key)
{
	for (size_t i = 0; i < l->length; i++) {
		if (strcasecmp(l->kvs[i].key, key) == 0)
			return l->kvs[i].value;
	}
	return nullptr;
}

void
rvl_httpd_kv_list_iterator_init(
    rvl_httpd_kv_list_iterator_t *it, const rvl_httpd_kv_list_t *l)
{
	it->index = 0;
	it->kvl = l;
}

rvl_httpd_kv_list_iterator_res_t
rvl_httpd_kv_list_iterator_next(
    rvl_httpd_kv_list_iterator_t *it, rvl_httpd_kv_pair_t *pair)
{
	if (it->kvl == nullptr || it->index > it->kvl->length)
		return RVL_HTTPD_KV_LIST_ITER_ERROR;
	if (it->index == it->kvl->length) {
		it->index++; // DONE is reported once
		return RVL_HTTPD_KV_LIST_ITER_DONE;
	}
	pair->key = it->kvl->kvs[it->index].key;
	pair->value = it->kvl->kvs[it->index].value;
	it->index++;
	return RVL_HTTPD_KV_LIST_ITER_OK;
}

bool
rvl_httpd_query_string_parse(
    rvl_httpd_kv_list_t *l, const char *text, size_t length)
{
	// The pieces are decoded in place, in a copy: on the stack when the
	// text is short (as nearly every query is).
	char small[1024];
	char *copy = small;
	if (length < sizeof small) {
		length = strnlen(text, length);
		memcpy(small, text, length);
		small[length] = '\0';
	} else if ((copy = strndup(text, length)) == nullptr) {
		return false;
	}
	char *save = nullptr;
	bool ok = true;
	// strtok_r would merge separators and skip empty pieces; an empty
	// piece must end the parse.
	char *piece = copy;
	for (;;) {
		char *end = piece + strcspn(piece, "&\n\r ");
		bool last = *end == '\0';
		*end = '\0';
		char *eq = strchr(piece, '=');
		if (eq == nullptr)
			break;
		*eq = '\0';
		char *value = eq + 1;
		while (*value == ' ')
			value++;
		rvl_url_decode(piece);
		rvl_url_decode(value);
		if (!rvl_httpd_kv_list_append(l, piece, value)) {
			ok = false;
			break;
		}
		if (last)
			break;
		piece = end + 1;
	}
	(void)save;
	if (copy != small)
		free(copy);
	return ok;
}
