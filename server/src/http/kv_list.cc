#include "http/kv_list.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/escape.h"

static const size_t initial_pairs = 10;

rvl_httpd_kv_list_t *
rvl_httpd_kv_list_create(void)
{
	auto *l = static_cast<rvl_httpd_kv_list_t *>(
	    calloc(1, sizeof(rvl_httpd_kv_list_t)));

	if (l == nullptr)
		return nullptr;
	l->kvs = static_cast<rvl_httpd_kv_t *>(
	    calloc(initial_pairs, sizeof(rvl_httpd_kv_t)));
	if (l->kvs == nullptr) {
		free(l);
		return nullptr;
	}
	l->allocated = initial_pairs;
	return l;
}

void
rvl_httpd_kv_list_clear(rvl_httpd_kv_list_t *l)
{
	for (size_t i = 0; i < l->length; i++) {
		free(l->kvs[i].key);
		free(l->kvs[i].value);
	}
	l->length = 0;
}

void
rvl_httpd_kv_list_destroy(rvl_httpd_kv_list_t *l)
{
	if (l == nullptr)
		return;
	rvl_httpd_kv_list_clear(l);
	free(l->kvs);
	free(l);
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
		auto *kvs = static_cast<rvl_httpd_kv_t *>(
		    reallocarray(l->kvs, n, sizeof(rvl_httpd_kv_t)));
		if (kvs == nullptr)
			return false;
		l->kvs = kvs;
		l->allocated = n;
	}
	char *k = strndup(key, key_length);
	char *v = strndup(value, value_length);
	if (k == nullptr || v == nullptr) {
		free(k);
		free(v);
		return false;
	}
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
	char *copy = strndup(text, length);

	if (copy == nullptr)
		return false;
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
	free(copy);
	return ok;
}
