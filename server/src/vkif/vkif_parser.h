#pragma once
// Readers of vkif snapshot files for indexing.
//
// The section parser walks the header's section table in order, over the
// file supplied in one or more successive buffers, and returns the strings
// of the raw string sections the caller selected with a bit mask (bit n
// selects the sections whose id modulo 64 is n; ids of 64 and above are
// never selected). It assumes the table's payloads follow the header back
// to back and never decompresses. Strings point into the caller's buffer,
// or into a joined copy when one was split across buffers; either stays
// valid until the next call on the parser. A string is never read past the
// end of its section.
//
// Usage: init; then for each buffer: use, and while next gives a section,
// call its reader until it answers false; at the end, state is DONE once
// every selected section was read (READ means the file ended early).
//
// The chain iterator follows the chained sections after the table's
// payloads in a whole file; each link must lie inside the file and move
// forward, which also ends a cyclic chain.

#include <stddef.h>
#include <stdint.h>

#include "base/error.h"
#include "vostrak/layout.h"

typedef enum {
	VKIF_PARSER_STATE_READ = 0,
	VKIF_PARSER_STATE_ERROR = 1,
	VKIF_PARSER_STATE_DONE = 2,
} vkif_parser_state_t;

typedef enum {
	VKIF_KV_STATE_NONE = 0,
	VKIF_KV_STATE_KEY = 1,
	VKIF_KV_STATE_VALUE = 2,
} vkif_kv_state_t;

#define VKIF_SYMBOL_HEADER_SIZE sizeof(vkif_symbol_header_t)

struct vkif_parser {
	vkif_parser_state_t st;
	const char *error_msg;
	// With an error: whether the bytes read are at fault (false for
	// memory that ran short or the parser's own state).
	bool malformed;
	vkif_header_t header;
	const vkif_section_t *section; // current table entry, or NULL
	uint64_t section_mask;
	char *remnant; // start of a string split by a buffer end
	size_t remnant_len;
	size_t sh_remnant; // symbol header bytes held in state
	const uint8_t *buffer;
	size_t buf_len;
	size_t buf_bytes; // consumed since the section began here
	uint64_t total_bytes;
	uint64_t section_rem; // section bytes from buffer's start
	uint64_t offset;      // bytes to skip in the next buffers
	char *temp_string;
	// Per-reader state; a struct rather than a union so that an owned key
	// is found and released whichever reader ran last.
	struct {
		struct {
			uint64_t id;
			uint8_t fault;
			uint8_t raw[VKIF_SYMBOL_HEADER_SIZE];
		} symbol;
		struct {
			uint64_t data_len;
		} label;
		struct {
			vkif_kv_state_t status;
			const char *key;
			bool key_remnant; // key is an owned copy
		} kv;
	} state;
};

void vkif_parser_init(
    struct vkif_parser *p, const vkif_header_t *header, uint64_t section_mask);
void vkif_parser_use(struct vkif_parser *p, const void *buffer, size_t length);
bool vkif_parser_next(struct vkif_parser *p, uint16_t *id);
bool vkif_parser_json_signature(struct vkif_parser *p, const char **string);
bool vkif_parser_classifier(struct vkif_parser *p, const char **string);
bool vkif_parser_tag(struct vkif_parser *p, const char **string);
bool vkif_parser_symbol(
    struct vkif_parser *p, const char **name, uint8_t *fault);
bool vkif_parser_kv_string(
    struct vkif_parser *p, const char **key, const char **value);
vkif_parser_state_t vkif_parser_state(
    const struct vkif_parser *p, const char **message);
// Safe to call more than once.
void vkif_parser_deinit(struct vkif_parser *p);
char *vkif_parser_memdup(const void *bytes, size_t count);

typedef enum {
	VKIF_CHAIN_ITERATOR_S_READ = 1,
	VKIF_CHAIN_ITERATOR_S_ERROR = 2,
	VKIF_CHAIN_ITERATOR_S_DONE = 3,
} vkif_chain_iterator_state_t;

struct vkif_chain_iterator {
	vkif_chain_iterator_state_t state;
	const char *errstr;
	const uint8_t *hdr;            // the whole file
	const vkif_section_t *section; // current
	size_t buf_len;                // file length
	uint64_t buf_off;              // offset of the next chained section
	uint64_t end;                  // end of the section returned last
};

void vkif_chain_iterator_init(
    struct vkif_chain_iterator *it, const void *file, size_t length);
// Gives the next chained section (its entry in the file), its file offset
// and its length with the 20-byte entry.
bool vkif_chain_iterator_next(struct vkif_chain_iterator *it,
    const vkif_section_t **section, uint64_t *offset, uint64_t *length);
bool vkif_chain_iterator_ok(
    const struct vkif_chain_iterator *it, rvl_error_t *error);

// Decodes a chained section's payload; *needs_free says whether *buffer is
// a new buffer for vkif's free hook or the file's own bytes. 0 on failure.
uint64_t vkif_section_extract_contents(
    const vkif_section_t *section, void **buffer, bool *needs_free);

#define VKIF_ATTACHMENT_F_COPY_NAME 0x1u

struct vkif_attachment {
	uint32_t flags;
	char *name; // owned (free()) when VKIF_ATTACHMENT_F_COPY_NAME
	size_t name_len;
	uint64_t data_len;
};

// Reads an attached file's name and sizes. With buffer, hands out the
// decoded payload (see vkif_section_extract_contents) and the offset of the
// file's data in it; the data_len bytes there are inside the payload. A
// section whose bytes do not read is refused as its file's
// (rvl_error_client); memory that ran short is not.
bool vkif_section_extract_file(const vkif_section_t *section,
    struct vkif_attachment *attachment, void **buffer, bool *needs_free,
    size_t *data_offset, rvl_error_t *error);
