// Little-endian fields of the packed images the library maps from asset
// files: read and written through memcpy, as nothing in them is aligned.
#ifndef ROVAR_IMAGE_H_
#define ROVAR_IMAGE_H_

#include <cstdint>
#include <cstring>

#include <sys/stat.h>

static inline uint32_t vx_image_u32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
static inline uint64_t vx_image_u64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
static inline void vx_image_put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }
static inline void vx_image_put64(uint8_t *p, uint64_t v) { memcpy(p, &v, sizeof v); }

// Marks a cache's per-file slot whose object could not be used.
#define VX_IMAGE_BF_FAILED (reinterpret_cast<struct vx_bf *>(~uintptr_t{0}))

// A file's modification time in nanoseconds.
static inline uint64_t vx_image_mtime(const struct stat &st) {
  return uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
}

#endif  // ROVAR_IMAGE_H_
