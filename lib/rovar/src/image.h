// Little-endian fields of the packed images the library maps from asset
// files: read and written through memcpy, as nothing in them is aligned.
#pragma once

#include <cstdint>
#include <cstring>

#include <sys/stat.h>

#include "rovar/vx.h"

static inline uint32_t
vx_image_u32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, sizeof v);
	return v;
}
static inline uint64_t
vx_image_u64(const uint8_t *p)
{
	uint64_t v;
	memcpy(&v, p, sizeof v);
	return v;
}
static inline void
vx_image_put32(uint8_t *p, uint32_t v)
{
	memcpy(p, &v, sizeof v);
}
static inline void
vx_image_put64(uint8_t *p, uint64_t v)
{
	memcpy(p, &v, sizeof v);
}

// The string that record `ix` of a table of `count` records, `stride` bytes
// apart, names by the 32-bit offset `field` bytes into the record; null, with
// a warning naming the table `what`, when the index or the offset is out of
// bounds. The string table ends in NUL, so the string stops inside it.
static inline const char *
vx_image_record_string(const uint8_t *table, uint32_t count, size_t stride,
    size_t field, uint32_t ix, const char *strtab, uint32_t strtab_len,
    const char *what)
{
	if (ix >= count) {
		vx_log_warning("%s index %u is out-of-bounds\n", what, ix);
		return nullptr;
	}
	uint32_t off = vx_image_u32(table + stride * ix + field);
	if (off >= strtab_len) {
		vx_log_warning(
		    "%s index %u has out-of-bounds string table offset %u\n",
		    what, ix, off);
		return nullptr;
	}
	return strtab + off;
}

// Marks a cache's per-file slot whose object could not be used.
#define VX_IMAGE_BF_FAILED (reinterpret_cast<struct vx_bf *>(~uintptr_t{0}))

// A file's modification time in nanoseconds.
static inline uint64_t
vx_image_mtime(const struct stat &st)
{
	return uint64_t(st.st_mtim.tv_sec) * 1000000000u +
	    uint64_t(st.st_mtim.tv_nsec);
}
