// The streaming section parser. Positions are kept relative to the current
// buffer: buf_bytes bytes of it are consumed, and the current section has
// section_rem bytes from the buffer's start. Every reader stops at
// min(section_rem, buf_len), so nothing is read past a section's end or a
// buffer's end.
#include "vkif/vkif_parser.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

enum take_result { TAKE_GOT, TAKE_MORE, TAKE_END, TAKE_ERROR };

// Fails the parse; `bytes` when what was read is at fault.
bool
parser_fail(struct vkif_parser *p, const char *message, bool bytes = true)
{
	p->st = VKIF_PARSER_STATE_ERROR;
	p->error_msg = message;
	p->malformed = bytes;
	return false;
}

bool
selected(const struct vkif_parser *p, uint16_t id)
{
	// An id of 64 or more would alias a lower id's mask bit, and a caller
	// that does not read it would be handed it again forever.
	return id < 64 && ((p->section_mask >> id) & 1) != 0;
}

// Moves the buffer's start past what was consumed.
void
consume(struct vkif_parser *p)
{
	p->section_rem -= std::min<uint64_t>(p->buf_bytes, p->section_rem);
	p->total_bytes += p->buf_bytes;
	p->buffer += p->buf_bytes;
	p->buf_len -= p->buf_bytes;
	p->buf_bytes = 0;
}

// End of the current section's bytes in this buffer, in buffer offsets.
size_t
readable_end(const struct vkif_parser *p)
{
	return (size_t)std::min<uint64_t>(p->section_rem, p->buf_len);
}

bool
section_ends_in_buffer(const struct vkif_parser *p)
{
	return p->section_rem <= p->buf_len;
}

bool
append_remnant(struct vkif_parser *p, const uint8_t *bytes, size_t n)
{
	char *grown = (char *)realloc(p->remnant, p->remnant_len + n + 1);
	if (grown == NULL)
		return false;
	memcpy(grown + p->remnant_len, bytes, n);
	p->remnant = grown;
	p->remnant_len += n;
	p->remnant[p->remnant_len] = '\0';
	return true;
}

void
release_key(struct vkif_parser *p)
{
	if (p->state.kv.key_remnant)
		free((void *)p->state.kv.key);
	p->state.kv.key = NULL;
	p->state.kv.key_remnant = false;
}

// Takes the next NUL-terminated string of the current section. A string
// that reaches the buffer's end is kept as the remnant (TAKE_MORE) and
// joined with the rest from the next buffer; one that reaches the
// section's end has no terminator and is an error.
take_result
take_string(struct vkif_parser *p, const char **out)
{
	if (p->remnant == NULL) {
		if (p->buf_bytes >= p->section_rem)
			return TAKE_END;
		if (p->buf_bytes >= p->buf_len)
			return TAKE_MORE;
	}
	const uint8_t *start = p->buffer + p->buf_bytes;
	size_t avail = readable_end(p) - p->buf_bytes;
	const uint8_t *nul = (const uint8_t *)memchr(start, '\0', avail);
	if (nul == NULL) {
		if (section_ends_in_buffer(p)) {
			parser_fail(p, "unterminated string");
			return TAKE_ERROR;
		}
		if (!append_remnant(p, start, avail)) {
			parser_fail(p, "memory allocation", false);
			return TAKE_ERROR;
		}
		p->buf_bytes += avail;
		return TAKE_MORE;
	}
	size_t n = (size_t)(nul - start);
	p->buf_bytes += n + 1;
	if (p->remnant == NULL) {
		*out = (const char *)start;
		return TAKE_GOT;
	}
	if (!append_remnant(p, start, n)) {
		parser_fail(p, "memory allocation", false);
		return TAKE_ERROR;
	}
	p->temp_string = p->remnant;
	p->remnant = NULL;
	p->remnant_len = 0;
	*out = p->temp_string;
	return TAKE_GOT;
}

// Common start of every reader: the previous joined string is released.
bool
reader_ready(struct vkif_parser *p)
{
	free(p->temp_string);
	p->temp_string = NULL;
	return p->st == VKIF_PARSER_STATE_READ && p->section != NULL;
}

bool
read_string(struct vkif_parser *p, const char **string)
{
	if (!reader_ready(p))
		return false;
	return take_string(p, string) == TAKE_GOT;
}

} // namespace

char *
vkif_parser_memdup(const void *bytes, size_t count)
{
	if (count == SIZE_MAX)
		return NULL;
	char *s = (char *)malloc(count + 1);
	if (s == NULL)
		return NULL;
	memcpy(s, bytes, count);
	s[count] = '\0';
	return s;
}

void
vkif_parser_init(
    struct vkif_parser *p, const vkif_header_t *header, uint64_t section_mask)
{
	memset(p, 0, sizeof(*p));
	p->st = VKIF_PARSER_STATE_READ;
	memcpy(&p->header, header, sizeof(p->header));
	p->section_mask = section_mask;
	p->offset = VKIF_HEADER_SIZE;
}

void
vkif_parser_use(struct vkif_parser *p, const void *buffer, size_t length)
{
	consume(p);
	p->buffer = (const uint8_t *)buffer;
	p->buf_len = length;
	if (p->offset != 0) {
		size_t skip = (size_t)std::min<uint64_t>(p->offset, length);
		p->buffer += skip;
		p->buf_len -= skip;
		p->offset -= skip;
		p->total_bytes += skip;
	}
}

bool
vkif_parser_next(struct vkif_parser *p, uint16_t *id)
{
	if (p->st != VKIF_PARSER_STATE_READ)
		return false;
	if (p->section != NULL && p->buf_bytes < p->section_rem) {
		if (p->buf_bytes >= p->buf_len) {
			// Buffer used up inside the section: wait for the next one.
			consume(p);
			return false;
		}
		*id = p->section->id;
		return true;
	}
	if (p->offset != 0)
		return false;
	if (p->remnant != NULL || p->sh_remnant != 0 ||
	    p->state.kv.status == VKIF_KV_STATE_VALUE)
		return parser_fail(p, "unused remnant from completed section");
	consume(p);
	release_key(p);
	size_t i = p->section == NULL
	    ? 0
	    : (size_t)(p->section - p->header.section_table) + 1;
	for (; i < VKIF_SECTION_MAX; i++) {
		const vkif_section_t *e = &p->header.section_table[i];
		p->section = e;
		p->section_rem = 0;
		if (selected(p, e->id)) {
			p->section_rem = e->len;
			memset(&p->state, 0, sizeof(p->state));
			*id = e->id;
			return true;
		}
		// Not selected: skipped by its length, here or in later buffers.
		if (e->len <= p->buf_len) {
			p->buffer += e->len;
			p->buf_len -= (size_t)e->len;
			p->total_bytes += e->len;
		} else {
			p->offset = e->len - p->buf_len;
			p->total_bytes += p->buf_len;
			p->buffer += p->buf_len;
			p->buf_len = 0;
			return false;
		}
	}
	p->buffer = NULL;
	p->buf_len = 0;
	p->buf_bytes = 0;
	p->st = VKIF_PARSER_STATE_DONE;
	return false;
}

bool
vkif_parser_json_signature(struct vkif_parser *p, const char **string)
{
	return read_string(p, string);
}

bool
vkif_parser_classifier(struct vkif_parser *p, const char **string)
{
	return read_string(p, string);
}

bool
vkif_parser_tag(struct vkif_parser *p, const char **string)
{
	return read_string(p, string);
}

bool
vkif_parser_symbol(struct vkif_parser *p, const char **name, uint8_t *fault)
{
	if (!reader_ready(p))
		return false;
	if (p->sh_remnant < VKIF_SYMBOL_HEADER_SIZE) {
		if (p->sh_remnant == 0 && p->buf_bytes >= p->section_rem)
			return false; // section finished
		size_t n = std::min(readable_end(p) - p->buf_bytes,
		    VKIF_SYMBOL_HEADER_SIZE - p->sh_remnant);
		memcpy(p->state.symbol.raw + p->sh_remnant,
		    p->buffer + p->buf_bytes, n);
		p->sh_remnant += n;
		p->buf_bytes += n;
		if (p->sh_remnant < VKIF_SYMBOL_HEADER_SIZE) {
			if (section_ends_in_buffer(p))
				return parser_fail(
				    p, "truncated symbol record");
			return false; // the header goes on in the next buffer
		}
		vkif_symbol_header_t h;
		memcpy(&h, p->state.symbol.raw, sizeof(h));
		p->state.symbol.id = h.id;
		p->state.symbol.fault = h.fault;
	}
	switch (take_string(p, name)) {
	case TAKE_GOT:
		*fault = p->state.symbol.fault;
		p->sh_remnant = 0;
		return true;
	case TAKE_END:
		return parser_fail(p, "truncated symbol record");
	default:
		return false;
	}
}

bool
vkif_parser_kv_string(
    struct vkif_parser *p, const char **key, const char **value)
{
	if (!reader_ready(p))
		return false;
	if (p->state.kv.status == VKIF_KV_STATE_NONE) {
		release_key(p);
		p->state.kv.status = VKIF_KV_STATE_KEY;
	}
	if (p->state.kv.status == VKIF_KV_STATE_KEY) {
		const char *k;
		switch (take_string(p, &k)) {
		case TAKE_GOT:
			break;
		case TAKE_END:
			p->state.kv.status = VKIF_KV_STATE_NONE;
			return false;
		default:
			return false;
		}
		p->state.kv.key = k;
		if (k == p->temp_string) {
			p->state.kv.key_remnant = true;
			p->temp_string = NULL;
		}
		p->state.kv.status = VKIF_KV_STATE_VALUE;
	}
	if (p->state.kv.status != VKIF_KV_STATE_VALUE)
		return parser_fail(p, "internal logic error", false);
	const char *v;
	switch (take_string(p, &v)) {
	case TAKE_GOT:
		*key = p->state.kv.key;
		*value = v;
		p->state.kv.status = VKIF_KV_STATE_NONE;
		return true;
	case TAKE_END:
		return parser_fail(p, "key without value");
	case TAKE_MORE:
		// The key points into a buffer about to be replaced.
		if (!p->state.kv.key_remnant) {
			char *copy = vkif_parser_memdup(
			    p->state.kv.key, strlen(p->state.kv.key));
			if (copy == NULL)
				return parser_fail(
				    p, "memory allocation", false);
			p->state.kv.key = copy;
			p->state.kv.key_remnant = true;
		}
		return false;
	default:
		return false;
	}
}

vkif_parser_state_t
vkif_parser_state(const struct vkif_parser *p, const char **message)
{
	if (message != NULL)
		*message =
		    p->st == VKIF_PARSER_STATE_ERROR ? p->error_msg : NULL;
	return p->st;
}

void
vkif_parser_deinit(struct vkif_parser *p)
{
	free(p->remnant);
	p->remnant = NULL;
	p->remnant_len = 0;
	free(p->temp_string);
	p->temp_string = NULL;
	release_key(p);
}
