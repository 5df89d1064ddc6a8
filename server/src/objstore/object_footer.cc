// The "KVLS" trailer: a submission's string parameters appended to the end
// of its object file (URL-encoded "key:value" entries joined by ",", then a
// 16-byte footer), read back into the writer when the object is indexed and
// left out when the content is delivered.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/cbuf.h"
#include "base/escape.h"
#include "base/log.h"
#include "objstore/object.h"
#include "objstore/object_writer.h"
#include "services/buffer.h"

namespace {

constexpr size_t kFooterSize = 16;
constexpr uint32_t kFlagEncoded = 1;

struct footer {
	uint32_t flags;
	uint32_t data_size;
	uint32_t footer_size;
	char magic[4];
};
static_assert(sizeof(footer) == kFooterSize);

uint32_t
le32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	    (uint32_t)p[3] << 24;
}

void
put_le32(unsigned char *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

// The footer in the last 16 bytes, when they form one.
bool
footer_parse(const unsigned char *last, footer *out)
{
	out->flags = le32(last);
	out->data_size = le32(last + 4);
	out->footer_size = le32(last + 8);
	memcpy(out->magic, last + 12, 4);
	return memcmp(out->magic, "KVLS", 4) == 0 &&
	    out->footer_size == kFooterSize;
}

// The trailer is whole when it leaves at least one byte of content. The sum
// is taken in 64 bits so that a hostile data_size cannot wrap.
bool
trailer_whole(const footer &f, uint64_t file_size)
{
	return (uint64_t)f.data_size + kFooterSize < file_size;
}

bool
skipped_key(const char *key)
{
	return strcmp(key, "universe") == 0 || strcmp(key, "project") == 0 ||
	    strcmp(key, "format") == 0 || strcmp(key, "token") == 0;
}

} // namespace

bool
rvl_object_append_kvs(
    rvl_object_writer_t *w, rvl_buffer_t *buf, rvl_error_t *error)
{
	// Made with the first text: a report without any has only the
	// footer.
	rvl_cbuf_t *text = nullptr;
	bool first = true;
	rvl_object_writer_kv_t *kv, *next;
	for (kv = STAILQ_FIRST(&w->values); kv != nullptr; kv = next) {
		next = STAILQ_NEXT(kv, linkage);
		if (kv->type != RVL_OBJECT_WRITER_T_STR || skipped_key(kv->key))
			continue;
		if (text == nullptr && (text = rvl_cbuf_create(256)) == nullptr)
			return rvl_error_set(
			    error, rvl_strerror(ENOMEM), ENOMEM);
		char *k = rvl_url_encode(kv->key);
		char *v = rvl_url_encode(kv->data.s);
		bool ok = k != nullptr && v != nullptr &&
		    (first || rvl_cbuf_append(&text, ",", 1)) &&
		    rvl_cbuf_append(&text, k, strlen(k)) &&
		    rvl_cbuf_append(&text, ":", 1) &&
		    rvl_cbuf_append(&text, v, strlen(v));
		if (ok)
			rvl_log(RVL_LOG_DEBUG, "appending key '%s'\n", k);
		free(k);
		free(v);
		if (!ok) {
			rvl_cbuf_destroy(text);
			return rvl_error_set(
			    error, rvl_strerror(ENOMEM), ENOMEM);
		}
		first = false;
		// Out of the queue; its memory goes with the writer's.
		STAILQ_REMOVE(&w->values, kv, rvl_object_writer_kv, linkage);
	}
	size_t len = text != nullptr ? rvl_cbuf_length(text) : 0;
	rvl_log(RVL_LOG_DEBUG, "[%p] Writing %zu KV bytes + %zu byte footer.\n",
	    (void *)buf, len, kFooterSize);
	bool ok = len <= UINT32_MAX ||
	    rvl_error_set(error, "attributes too long", EMSGSIZE);
	if (ok && len > 0) {
		size_t size;
		char *mem = rvl_cbuf_memory(text, &size);
		ok = rvl_buffer_write_at(
		    buf, mem, len, RVL_BUFFER_CURSOR, error);
	}
	if (ok) {
		unsigned char f[kFooterSize];
		put_le32(f, kFlagEncoded);
		put_le32(f + 4, (uint32_t)len);
		put_le32(f + 8, kFooterSize);
		memcpy(f + 12, "KVLS", 4);
		ok = rvl_buffer_write_at(
		    buf, f, sizeof f, RVL_BUFFER_CURSOR, error);
	}
	rvl_cbuf_destroy(text);
	return ok;
}

bool
rvl_object_set_footer_kv(rvl_object_writer_t *w, const void *memory,
    size_t length, size_t *content_length, rvl_error_t *error)
{
	const auto *mem = static_cast<const unsigned char *>(memory);
	footer f = {};
	bool maybe = length > kFooterSize;
	bool valid = maybe && footer_parse(mem + length - kFooterSize, &f);
	bool whole = valid && trailer_whole(f, length);
	if (content_length != nullptr)
		*content_length =
		    whole ? length - (f.data_size + kFooterSize) : length;
	rvl_log(RVL_LOG_DEBUG,
	    "data length %zu maybe %s valid %s footer length %zu whole %s\n",
	    length, maybe ? "true" : "false", valid ? "true" : "false",
	    valid ? (size_t)f.data_size + kFooterSize : (size_t)0,
	    whole ? "true" : "false");
	if (!whole) {
		rvl_log(RVL_LOG_DEBUG, "object has no footer\n");
		return true;
	}
	if (f.data_size == 0)
		return true;
	const unsigned char *start = mem + length - kFooterSize - f.data_size;
	// The trailer's values are the report's: a row written without them
	// would lack attributes it was posted with. Memory that runs out
	// fails the indexing (the report is kept and indexed again).
	char *copy = static_cast<char *>(malloc((size_t)f.data_size + 1));
	if (copy == nullptr)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	memcpy(copy, start, f.data_size);
	copy[f.data_size] = '\0';
	char *save = nullptr;
	for (char *entry = strtok_r(copy, ",", &save); entry != nullptr;
	     entry = strtok_r(nullptr, ",", &save)) {
		char *colon = strchr(entry, ':');
		if (colon == nullptr) {
			rvl_log(RVL_LOG_DEBUG, "Illformed KV %s\n", entry);
			continue;
		}
		*colon = '\0';
		char *key = entry, *value = colon + 1;
		if (key[0] == '\0' || value[0] == '\0')
			continue;
		if (f.flags & kFlagEncoded) {
			// Decoding never lengthens a text, so it is done in place.
			rvl_url_decode(key);
			rvl_url_decode(value);
		}
		// A value the writer refuses as the report's own (a
		// fingerprint of the wrong shape) is left out; any other
		// failure fails the indexing.
		rvl_error_t e = {};
		if (!rvl_object_writer_store_str(
		        w, key, value, strlen(value), &e) &&
		    !rvl_error_is_client(&e)) {
			free(copy);
			if (error != nullptr)
				*error = e;
			return false;
		}
	}
	free(copy);
	return true;
}

size_t
rvl_object_footer_content_size(rvl_object_t *obj, rvl_buffer_t *buf)
{
	int64_t n = buf->size;
	if (obj->loc.name != nullptr || n <= (int64_t)kFooterSize)
		return (size_t)n;
	unsigned char last[kFooterSize];
	rvl_error_t e;
	if (!rvl_buffer_pread(
	        buf, last, sizeof last, n - (int64_t)kFooterSize, &e))
		return (size_t)n;
	footer f;
	if (!footer_parse(last, &f))
		return (size_t)n;
	if (!trailer_whole(f, (uint64_t)n)) {
		rvl_log(RVL_LOG_ERROR,
		    "object size %ld is smaller than metadata size %d + header "
		    "size %ld\n",
		    (long)n, (int)f.data_size, (long)kFooterSize);
		return (size_t)n;
	}
	return (size_t)n - (f.data_size + kFooterSize);
}

bool
rvl_object_footer_read(rvl_cbuf_t **out, rvl_buffer_t *buf, rvl_error_t *error)
{
	size_t n = rvl_object_footer_content_size(buf->object, buf);
	return rvl_buffer_read_cbuf_impl(out, buf, n, 0, error);
}
