// The vkif library core: the process-wide configuration and allocator
// hooks, the log sink, the progress label, section names, file handles with
// their optional read-only mapping, raw reads and writes, and the
// decompression of section payloads.
//
// vkif_init runs once, before any other thread calls into the library; the
// configuration is read-only afterwards, so vkif_transform_buffer and
// vkif_deserialize_stat may run on any number of threads at once. A handle
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vostrak/alloc.h"
#include "vostrak/layout.h"
#include "vostrak/vostrak_array.h"

typedef enum vostrak_log_level {
	VOSTRAK_DEBUG = 0,
	VOSTRAK_INFO = 1,
	VOSTRAK_WARNING = 2,
	VOSTRAK_ERR = 3,
	VOSTRAK_LOG_MAX = 4,
} vostrak_log_level_t;

typedef void (*vkif_log_t)(unsigned int level, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

typedef struct vkif_config {
	uint32_t max_variable_depth;
	uint32_t max_string_length; // terminator included
	uint32_t log_level;         // the default sink drops levels below it
	vkif_compression_t compression;
	vkif_log_t log;
	const char *(*strerror)(int);
	vkif_malloc_t m;
	// Largest section payload a decompression may produce, in bytes; 0 takes
	// VKIF_DEFAULT_MAX_DECOMPRESSED. A payload never declares its size in
	// bzip2 and may lie about it in snappy, and a few kilobytes of either can
	// expand to gigabytes.
	uint64_t max_decompressed;
} vkif_config_t;

#define VKIF_DEFAULT_MAX_DECOMPRESSED (UINT64_C(64) << 20)

// The hooks passed separately win over those inside conf; conf may be null
// (defaults: depth 8, string length 128, level 3, bzip2).
bool vkif_init(const vkif_config_t *conf, const vkif_malloc_t *m);
const vkif_config_t *vkif_config_get(void);
void default_log(unsigned int l, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The sink in force: the configured one, or default_log before vkif_init.
vkif_log_t vkif_log_sink(void);

// Every message starts with the reporting source file, line and function.
#define VKIF_LOG(LEVEL, FMT, ...)                                       \
	vkif_log_sink()((LEVEL), "[%s:%d:%s] " FMT, __FILE__, __LINE__, \
	    __func__ __VA_OPT__(, ) __VA_ARGS__)

const char *vkif_strerror(int errnum);

// The process-wide progress label: a borrowed text or null.
void vkif_state_set(const char *string);
const char *vkif_state_get(void);

// "SIGNATURE_JSON" ... "ANNOTATIONS"; ids past the table give "UNKNOWN".
const char *vkif_section_name(unsigned int id);

// The process-wide log ring the writer copies into a file: NUL-terminated
// messages back to back between buf_start and buf_end, wrapping at the end,
// the oldest at next. The library only reads it.
typedef struct ring_buffer {
	size_t capcity;
	char *buf_start;
	char *buf_end;
	char *next;
} ring_buffer_t;

ring_buffer_t *vostrak_logs_get(void);
// Log texts decoded from files.
vostrak_array_t *vostrak_deserialized_logs_get(void);

typedef struct vkif_handle {
	uint64_t object_id; // next id vkif_get_obj_id hands out
	char *path;
	int fd;        // -1 when the handle has no file
	bool close_fd; // the handle opened fd itself
	vkif_header_t header;
	struct {
		const uint8_t *data; // null when not mapped
		const uint8_t *last; // read cursor
		size_t size;
		// The model sections fetched one by one are read into
		// (vkif_section_get); none when not mapped.
		struct vexlund *vx;
	} map;
	struct vostrak_mm_state *mm;      // the captured-variable map
	struct vkif_deserialize_state *d; // ids a file read resolves
} vkif_handle_t;

// With ifd -1, opens path (read-only when read, else read-write, created
// 0600 when missing); with no path either, the handle has no file. A mapped
// handle copies the file's header, which must be whole.
vkif_handle_t *vkif_handle_create(
    const char *path, bool map, bool read, int ifd);
void vkif_handle_reset(vkif_handle_t *h);
void vkif_handle_destroy(vkif_handle_t *h);
uint64_t vkif_get_obj_id(vkif_handle_t *h);

// Reads exactly count bytes, from the mapping's cursor or the descriptor; a
// read past the end of either fails.
bool vkif_read(vkif_handle_t *h, void *buffer, size_t count);
bool vkif_write(vkif_handle_t *h, const void *buffer, size_t count);

// Decodes a stored section payload by sd->compression. Bzip2 and snappy
// give a new buffer in *out, which the caller releases with the free hook;
// any other value passes the input through (*out = in). olen is the
// expected decoded length, or 0. Returns the decoded length, 0 on failure.
uint64_t vkif_transform_buffer(const vkif_section_t *sd, const void *in,
    uint64_t ilen, void **out, uint64_t olen);

// Decodes what decodes of a payload that may be damaged: up to olen bytes
// from its start into out, stopping where the payload stops decoding.
// Returns the count; 0 when nothing decodes.
uint64_t vkif_transform_prefix(const vkif_section_t *sd, const void *in,
    uint64_t ilen, void *out, uint64_t olen);

// Compresses len bytes by the configured compression into a new buffer in
// *out (released with the free hook). Returns the compressed length; 0 on
// failure and when the configured compression is none.
uint64_t compress_buffer(const void *in, uint64_t len, void **out);
