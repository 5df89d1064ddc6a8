// Attachment files: their key-value block and footers, and fork names.

#include "objstore/object_attachment.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/cbuf.h"
#include "base/log.h"
#include "base/misc.h"

namespace {

// A file must be larger than its footer record to be considered at all, so 16 bytes or fewer never
// parse, and 17 to 24 bytes can only be version 1.
constexpr size_t kFooterV1 = 16;
constexpr size_t kFooterV2 = 24;

// Little-endian read of n bytes, independent of the host's byte order and of alignment: the bytes
// 2c 01 give 0x012c, which is 300.
uint64_t
le(const unsigned char *p, int n)
{
	uint64_t v = 0;
	for (int i = n - 1; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

void
put_le(unsigned char *p, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

bool
set_owned(char **dst, const char *v, size_t n, rvl_error_t *error)
{
	// The copy is made before the old value is freed, so a failed allocation leaves *dst as it
	// was. Freeing the old value also lets a repeated key replace the earlier one without leaking
	// it.
	char *copy = strndup(v, n);
	if (copy == nullptr)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	free(*dst);
	*dst = copy;
	return true;
}

bool
kv_entry(rvl_attachment_metadata_t *md, const char *key, size_t klen,
    const char *value, size_t vlen, rvl_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "key(%zu)=%.*s value(%zu)=%.*s\n", klen,
	    (int)klen, key, vlen, (int)vlen, value);
	if (klen == 4 && memcmp(key, "name", 4) == 0) {
		if (vlen == 0)
			return rvl_error_client_set(
			    error, "Zero-length name value", EINVAL);
		return set_owned(&md->name, value, vlen, error);
	}
	// An empty content type counts as none given: the entry is accepted and ctype keeps what it
	// had, normally null.
	if (klen == 5 && memcmp(key, "ctype", 5) == 0)
		return vlen == 0 || set_owned(&md->ctype, value, vlen, error);
	// Unknown keys are skipped rather than refused, so a file carrying further keys still parses.
	rvl_log(
	    RVL_LOG_DEBUG, "Unknown key '%.*s' in metadata\n", (int)klen, key);
	return true;
}

bool
kv_block(rvl_attachment_metadata_t *md, const char *kv, size_t len,
    rvl_error_t *error)
{
	if (len == 0)
		return true;
	// With the last byte known to be NUL, the memchr for each entry's end has a terminator to find
	// inside the block.
	if (kv[len - 1] != '\0')
		return rvl_error_client_set(
		    error, "Malformed KV buffer", EINVAL);
	size_t off = 0;
	while (off < len) {
		const char *entry = kv + off;
		const char *end =
		    static_cast<const char *>(memchr(entry, '\0', len - off));
		if (end == nullptr)
			return rvl_error_client_set(
			    error, "KV buffer overrun", EINVAL);
		size_t n = (size_t)(end - entry);
		const char *colon =
		    static_cast<const char *>(memchr(entry, ':', n));
		// Only the first colon splits, so "ctype:a:b" has the value "a:b". An entry without a
		// colon is all key with an empty value, which makes a bare "name" a zero-length name and
		// an error.
		size_t klen = colon != nullptr ? (size_t)(colon - entry) : n;
		if (klen == 0)
			return rvl_error_client_set(
			    error, "Zero-length key", EINVAL);
		const char *value = colon != nullptr ? colon + 1 : end;
		if (!kv_entry(
		        md, entry, klen, value, (size_t)(end - value), error))
			return false;
		off += n + 1;
	}
	return true;
}

} // namespace

void
rvl_attachment_metadata_free(rvl_attachment_metadata_t *md)
{
	free(md->name);
	free(md->ctype);
	md->name = md->ctype = nullptr;
}

bool
rvl_attachment_metadata_parse(const void *file, size_t size,
    rvl_attachment_metadata_t *out, rvl_error_t *error)
{
	const auto *mem = static_cast<const unsigned char *>(file);
	*out = {};
	if (size <= kFooterV1)
		return rvl_error_client_set(
		    error, "attachment fork too small", EINVAL);
	size_t fixed;
	if (size > kFooterV2 && memcmp(mem + size - 4, "HctA", 4) == 0) {
		// Version 2 holds the data length in 8 bytes at offset 8, the key-value length at 16 and
		// the footer length at 18, with the magic last. Version 1 keeps only 4 bytes of data
		// length, at offset 4.
		const unsigned char *f = mem + size - kFooterV2;
		fixed = kFooterV2;
		out->data_len = le(f + 8, 8);
		out->kv_len = (size_t)le(f + 16, 2);
		out->footer_len = (size_t)le(f + 18, 2);
	} else if (memcmp(mem + size - 4, "AtcH", 4) == 0) {
		const unsigned char *f = mem + size - kFooterV1;
		fixed = kFooterV1;
		out->data_len = le(f + 4, 4);
		out->kv_len = (size_t)le(f + 8, 2);
		out->footer_len = (size_t)le(f + 10, 2);
	} else {
		return rvl_error_client_set(
		    error, "invalid attachment magic", EINVAL);
	}
	// The three lengths must add up to the file exactly, without wrapping,
	// and the footer they describe must hold the footer record itself.
	uint64_t total;
	bool fits = !__builtin_add_overflow(
	                out->data_len, (uint64_t)out->kv_len, &total) &&
	    !__builtin_add_overflow(total, (uint64_t)out->footer_len, &total);
	// body is the offset just past the key-value block. With 100 data bytes, "name:a.txt" and its
	// NUL (11 bytes) and a 24-byte footer, size is 135 and body is 111. It stays 0 when the
	// lengths disagree, so mem is not indexed with them.
	size_t body = fits && total == size ? size - out->footer_len : 0;
	rvl_log(RVL_LOG_DEBUG,
	    "buf_len %zu data %zu kv %zu footer %zu last kv byte '%d'\n", size,
	    (size_t)out->data_len, out->kv_len, out->footer_len,
	    body > 0 ? mem[body - 1] : -1);
	if (!fits || total != size || out->footer_len < fixed)
		return rvl_error_client_set(
		    error, "attachment length mismatch", EINVAL);
	if (body == 0 || mem[body - 1] != '\0')
		return rvl_error_client_set(
		    error, "invalid KV terminator", EINVAL);
	// A block without a "name" entry still succeeds and leaves out->name null, so the caller has
	// to check it, as md_load_one does.
	if (!kv_block(out, reinterpret_cast<const char *>(mem) + out->data_len,
	        out->kv_len, error)) {
		// An entry may already have been copied when a later one fails; freeing here means a
		// failed parse leaves the caller nothing to release.
		rvl_attachment_metadata_free(out);
		return false;
	}
	return true;
}

bool
rvl_attachment_trailer_build(rvl_cbuf_t **out, const char *name,
    const char *ctype, uint64_t data_len, rvl_error_t *error)
{
	char kv[510];
	int n = snprintf(kv, sizeof kv, "name:%s", name);
	if (n < 0)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	if ((size_t)n >= sizeof kv)
		return rvl_error_set(
		    error, rvl_strerror(ENAMETOOLONG), ENAMETOOLONG);
	// snprintf's count leaves out the NUL, which is part of the format as the entry's terminator.
	// A 220-byte name takes 226 bytes, leaving 284 of the 510, enough for a content type of up to
	// 277 bytes.
	size_t len = (size_t)n + 1;
	if (ctype != nullptr) {
		int m = snprintf(kv + len, sizeof kv - len, "ctype:%s", ctype);
		if (m < 0)
			return rvl_error_set(error, rvl_strerror(errno), errno);
		if ((size_t)m >= sizeof kv - len)
			return rvl_error_set(
			    error, rvl_strerror(EOVERFLOW), EOVERFLOW);
		len += (size_t)m + 1;
	}
	unsigned char f[kFooterV2] = {2};
	put_le(f + 8, data_len, 8);
	put_le(f + 16, len, 2);
	put_le(f + 18, kFooterV2, 2);
	memcpy(f + 20, "HctA", 4);
	// The order of the appends is the file's layout: the parser finds the footer from the end of
	// the file and the key-value block in front of it.
	if (!rvl_cbuf_append(out, kv, len) ||
	    !rvl_cbuf_append(out, f, sizeof f))
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	return true;
}

bool
rvl_attachment_fork_name(char *buf, size_t size, uint64_t id, const char *name)
{
	int n = snprintf(buf, size, RVL_ATTACHMENT_FORK_PREFIX "%jx:%s",
	    (uintmax_t)id, name);
	// Truncation counts as failure, and the 255 limit holds even for a larger buffer.
	return n >= 0 && (size_t)n < size && n <= 255;
}

bool
rvl_attachment_fork_name_parse(
    const char *fork_name, uint64_t *id, const char **name, rvl_error_t *error)
{
	size_t plen = strlen(RVL_ATTACHMENT_FORK_PREFIX);
	if (strncmp(fork_name, RVL_ATTACHMENT_FORK_PREFIX, plen) != 0)
		return rvl_error_set(error, "not an attachment fork", EINVAL);
	const char *idtext = fork_name + plen;
	// The first colon ends the id, so the name may contain colons itself: "_attachment-2a:x.png"
	// gives id 42 and name "x.png".
	const char *colon = strchr(idtext, ':');
	if (colon == nullptr)
		return rvl_error_set(
		    error, "attachment fork without a name", EINVAL);
	size_t n = (size_t)(colon - idtext);
	if (n > 254)
		return rvl_error_set(
		    error, rvl_strerror(ENAMETOOLONG), ENAMETOOLONG);
	// Sixteen hex digits fill 64 bits, so the shifts below cannot lose any. strspn stops at the
	// colon, and equals n only if every character before it is a hex digit.
	if (n == 0 || n > 16 || strspn(idtext, "0123456789abcdefABCDEF") != n)
		return rvl_error_set(
		    error, "attachment fork invalid id", EINVAL);
	uint64_t v = 0;
	for (size_t i = 0; i < n; i++) {
		char c = idtext[i];
		// Or-ing 0x20 folds upper case to lower: 'F' becomes 'f', which gives 15.
		v = v << 4 |
		    (uint64_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
	}
	// The largest value is refused, so object_attachment_own can compute id + 1 without wrapping
	// to 0.
	if (v == UINT64_MAX)
		return rvl_error_set(
		    error, "attachment fork invalid id", EINVAL);
	*id = v;
	*name = colon + 1;
	return true;
}

bool
rvl_attachment_name_matches(const char *have, const char *want)
{
	return have != nullptr && want != nullptr && strcmp(have, want) == 0;
}
