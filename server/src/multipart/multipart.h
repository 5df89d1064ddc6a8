#pragma once
// A streaming multipart/form-data parser. Bytes may arrive split at any
// position: a boundary, a line end or a header that straddles two calls is
// recognised all the same, and a partial boundary is never handed out as
// part data. Callbacks return 0 to go on; anything else stops the parser.
// The header section of each part is bounded.

#include <stddef.h>

typedef struct rvl_multipart_parser rvl_multipart_parser_t;

typedef int rvl_multipart_data_cb(
    rvl_multipart_parser_t *, const char *at, size_t length);
typedef int rvl_multipart_notify_cb(rvl_multipart_parser_t *);

struct rvl_multipart_settings {
	rvl_multipart_data_cb *on_header_field;
	rvl_multipart_data_cb *on_header_value;
	rvl_multipart_data_cb *on_part_data;
	rvl_multipart_notify_cb *on_part_data_begin;
	rvl_multipart_notify_cb *on_headers_complete;
	rvl_multipart_notify_cb *on_part_data_end;
	rvl_multipart_notify_cb *on_body_end;
	// Bytes of one part's header section; 0 gives the default (16 KiB).
	size_t max_header_bytes;
};

#define RVL_MULTIPART_MAX_HEADER_BYTES 16384
// Longest boundary accepted (with its leading "--"): 70 characters plus
// the two hyphens, as the format allows, with room to spare.
#define RVL_MULTIPART_MAX_BOUNDARY 256

// boundary includes the leading "--". NULL when it is empty, too long, or
// memory runs out.
rvl_multipart_parser_t *rvl_multipart_parser_init(
    const char *boundary, const struct rvl_multipart_settings *settings);
void rvl_multipart_parser_free(rvl_multipart_parser_t *parser);
// Bytes consumed: fewer than length after a syntax error or a callback
// that stopped the parser (and 0 for every later call).
size_t rvl_multipart_parser_execute(
    rvl_multipart_parser_t *parser, const char *data, size_t length);
void rvl_multipart_parser_set_data(rvl_multipart_parser_t *parser, void *data);
void *rvl_multipart_parser_get_data(rvl_multipart_parser_t *parser);
// True once the closing boundary has been seen.
bool rvl_multipart_parser_done(const rvl_multipart_parser_t *parser);
