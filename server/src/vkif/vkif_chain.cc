// The chained sections of a whole vkif file, and attached files in them.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "vkif/vkif_parser.h"
#include "vostrak/vkif.h"

// Walks the linked sections of a file held in memory and decodes the attached files among them.
// The iterator starts from the offset in the header and takes each following offset from the
// section just returned, until a zero link or a failed check stops it for good.
// vkif_chain_iterator_ok then tells a complete walk from a broken one. The extract functions take
// a section's length as it stands, so its bounds must have been checked before, as the iterator
// does.
void
vkif_chain_iterator_init(
    struct vkif_chain_iterator *it, const void *file, size_t length)
{
	memset(it, 0, sizeof(*it));
	it->state = VKIF_CHAIN_ITERATOR_S_READ;
	it->hdr = (const uint8_t *)file;
	it->buf_len = length;
	// The first link is held to the same rule as later ones: it may not point into the header.
	it->end = VKIF_HEADER_SIZE;
	if (length < VKIF_HEADER_SIZE) {
		it->state = VKIF_CHAIN_ITERATOR_S_ERROR;
		it->errstr = "file shorter than its header";
		return;
	}
	memcpy(&it->buf_off, it->hdr + offsetof(vkif_header_t, chain_start),
	    sizeof(it->buf_off));
}

bool
vkif_chain_iterator_next(struct vkif_chain_iterator *it,
    const vkif_section_t **section, uint64_t *offset, uint64_t *length)
{
	if (it->state != VKIF_CHAIN_ITERATOR_S_READ)
		return false;
	if (it->buf_off == 0) {
		it->state = VKIF_CHAIN_ITERATOR_S_DONE;
		return false;
	}
	// Every link moves past the end of what came before: a link backwards
	// or to itself, the start of any cycle, ends the walk.
	if (it->buf_off < it->end) {
		it->state = VKIF_CHAIN_ITERATOR_S_ERROR;
		it->errstr = "chained section does not follow the previous one";
		return false;
	}
	// Both checks are written as subtractions of known-smaller values, as
	// the offset and the length come from the file and a sum could wrap.
	if (it->buf_len < VKIF_SECTION_SIZE ||
	    it->buf_off > it->buf_len - VKIF_SECTION_SIZE) {
		it->state = VKIF_CHAIN_ITERATOR_S_ERROR;
		it->errstr = "section header truncated";
		return false;
	}
	const vkif_section_t *s =
	    (const vkif_section_t *)(it->hdr + it->buf_off);
	// The check above keeps this difference from wrapping. With a 200-byte file and an entry at
	// 150, 30 bytes remain after the 20-byte entry, so a len of 31 is refused.
	if (s->len > it->buf_len - it->buf_off - VKIF_SECTION_SIZE) {
		it->state = VKIF_CHAIN_ITERATOR_S_ERROR;
		it->errstr = "section data truncated";
		return false;
	}
	*section = s;
	*offset = it->buf_off;
	*length = s->len + VKIF_SECTION_SIZE;
	it->section = s;
	// An entry at 100 with a len of 30 ends at 150, so the next link must be 0 or at least 150.
	it->end = it->buf_off + VKIF_SECTION_SIZE + s->len;
	it->buf_off = s->start_byte;
	return true;
}

bool
vkif_chain_iterator_ok(const struct vkif_chain_iterator *it, rvl_error_t *error)
{
	switch (it->state) {
	case VKIF_CHAIN_ITERATOR_S_READ:
		// The walk was not run to its end; error is left unset.
		return false;
	case VKIF_CHAIN_ITERATOR_S_ERROR:
		return rvl_error_set(error, it->errstr, 0);
	case VKIF_CHAIN_ITERATOR_S_DONE:
		return true;
	}
	return rvl_error_set(error, "unknown error", 0);
}

uint64_t
vkif_section_extract_contents(
    const vkif_section_t *section, void **buffer, bool *needs_free)
{
	void *out = NULL;
	uint64_t n = vkif_transform_buffer(section,
	    (const uint8_t *)section + VKIF_SECTION_SIZE, section->len, &out,
	    0);
	*needs_free = n != 0 &&
	    (section->compression == VKIF_COMPRESSION_BZIP2 ||
	        section->compression == VKIF_COMPRESSION_SNAPPY);
	if (n != 0)
		*buffer = out;
	return n;
}

bool
vkif_section_extract_file(const vkif_section_t *section,
    struct vkif_attachment *attachment, void **buffer, bool *needs_free,
    size_t *data_offset, rvl_error_t *error)
{
	if (section->id != VKIF_SECTION_CHAIN_FILE)
		return rvl_error_client_set(error, "wrong section id", 2);
	void *decoded = NULL;
	bool decoded_free = false;
	// Cleared first, so that the query after a failed decode speaks of this decode alone.
	vkif_mem_short_clear();
	uint64_t n =
	    vkif_section_extract_contents(section, &decoded, &decoded_free);
	if (n == 0) {
		// Memory that ran short while decoding is not the bytes'.
		if (vkif_mem_short())
			return rvl_error_set(error, "empty section", ENOMEM);
		return rvl_error_client_set(error, "empty section", 2);
	}

	// The payload is name, NUL, link, NUL, metadata, data. For the name a.c and an empty link the
	// metadata starts at 5, and data_at is 5 plus its size.
	const char *p = (const char *)decoded;
	const char *message = NULL;
	const char *name_end = (const char *)memchr(p, '\0', n);
	const char *link_end = NULL;
	size_t data_at = 0;
	vostrak_file_metadata_t md;
	if (name_end == NULL) {
		message = "invalid name string";
	} else if ((link_end = (const char *)memchr(name_end + 1, '\0',
	                n - (size_t)(name_end + 1 - p))) == NULL) {
		message = "invalid link string";
	} else if (n - (size_t)(link_end + 1 - p) < sizeof(md)) {
		message = "invalid metadata length";
	} else {
		// Copied out because strings of arbitrary length precede it, so it may be unaligned.
		memcpy(&md, link_end + 1, sizeof(md));
		data_at = (size_t)(link_end + 1 - p) + sizeof(md);
		// The data the metadata announces must be there.
		if (md.size > n - data_at)
			message = "invalid file size";
	}
	if (message == NULL &&
	    (attachment->flags & VKIF_ATTACHMENT_F_COPY_NAME)) {
		attachment->name = strndup(p, (size_t)(name_end - p));
		if (attachment->name == NULL) {
			// Saved before the free hook can change errno.
			int e = errno;
			if (decoded_free)
				vkif_mem()->free(decoded);
			return rvl_error_set(error, rvl_strerror(e), e);
		}
	}
	if (message != NULL) {
		if (decoded_free)
			vkif_mem()->free(decoded);
		return rvl_error_client_set(error, message, 22);
	}
	attachment->name_len = (size_t)(name_end - p);
	attachment->data_len = md.size;
	if (buffer != NULL) {
		*buffer = decoded;
		*needs_free = decoded_free;
		*data_offset = data_at;
		return true;
	}
	// Without buffer the caller gets only what attachment holds, so the decoded bytes are released
	// here.
	if (decoded_free)
		vkif_mem()->free(decoded);
	return true;
}
