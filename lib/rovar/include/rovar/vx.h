// libvx library frame: configuration, logging, error records, system
// queries, the random generator and byte order. Every other file of the
// library includes this one.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum vx_log_level : unsigned {
	VX_LOG_ERROR = 1,
	VX_LOG_WARNING = 2,
	VX_LOG_DEBUG = 4,
};

typedef void (*vx_log_cb)(unsigned level, const char *format, ...);

struct vx_config_load {
	const char *object_name; // none or empty: the traced executable
	const char **cu_names;
	uint32_t n_cu;
};

// Configuration flag bits.
enum : uint64_t {
	VX_CONFIG_RAW_SECTIONS = 0x1,  // debug sections used as stored
	VX_CONFIG_NO_ARANGES = 0x2,    // call-site lookups skip .debug_aranges
	VX_CONFIG_NO_RELOCATION = 0x4, // never relocate sections of .o files
};

struct vx_config {
	uint32_t log_mask;
	vx_log_cb log;
	const char *asset_path;
	bool load_assets;
	uint64_t flags;
	struct {
		const char **ignore;
		vx_config_load *load;
		uint32_t n_load;
	} map;
	struct {
		bool set;
		uint64_t seed;
	} random;
};

struct vx_error {
	const char *message;
	uint64_t error;
};
typedef vx_error vx_error_t;

enum vx_md_utsname {
	VX_MD_SYSNAME = 0,
	VX_MD_NODENAME = 1,
	VX_MD_RELEASE = 2,
	VX_MD_VERSION = 3,
	VX_MD_MACHINE = 4,
};

extern vx_config vx_config_global;

bool vx_init(vx_config *config);
void vx_log_default(unsigned level, const char *format, ...);
size_t vx_md_pagesize(void);
const char *vx_md_uname(vx_md_utsname which);
const char *vx_strerror(int errnum);
const char *vx_error_message(const vx_error *error);

static inline void
vx_error_set(vx_error *e, const char *message, uint64_t code)
{
	if (e != nullptr) {
		e->message = message;
		e->error = code;
	}
}
static inline void
vx_error_clear(vx_error *e)
{
	vx_error_set(e, nullptr, 0);
}

// Every message starts with the reporting operation's name and a line number;
// it is formatted only when its level is in the mask.
#define vx_log(level, fmt, ...)                                        \
	do {                                                           \
		if (((level)&vx_config_global.log_mask) != 0 &&        \
		    vx_config_global.log)                              \
			vx_config_global.log((level), ":[%s:%d] " fmt, \
			    __func__, __LINE__, ##__VA_ARGS__);        \
	} while (0)
#define vx_log_error(fmt, ...) vx_log(VX_LOG_ERROR, fmt, ##__VA_ARGS__)
#define vx_log_warning(fmt, ...) vx_log(VX_LOG_WARNING, fmt, ##__VA_ARGS__)
#define vx_log_debug(fmt, ...) vx_log(VX_LOG_DEBUG, fmt, ##__VA_ARGS__)

// MT19937-64; its only use is a seed per hash set.
struct qf_rand_mt64 {
	uint64_t mt[312];
	unsigned index;
};
bool vx_misc_get_rand_seed(uint64_t *seed);
void vx_misc_init_rand_state(uint64_t seed);
uint64_t vx_misc_rand(void);
uint64_t vx_murmur64a(const void *key, size_t len, uint64_t seed);

// Byte order: the library runs on little-endian hosts.
static inline uint16_t
vx_endian_read_16_le(uint16_t v)
{
	return v;
}
static inline uint32_t
vx_endian_read_32_le(uint32_t v)
{
	return v;
}
static inline uint64_t
vx_endian_read_64_le(uint64_t v)
{
	return v;
}
static inline uint16_t
vx_endian_write_16_le(uint16_t v)
{
	return v;
}
static inline uint32_t
vx_endian_write_32_le(uint32_t v)
{
	return v;
}
static inline uint64_t
vx_endian_write_64_le(uint64_t v)
{
	return v;
}
static inline uint16_t
vx_endian_read_16_be(uint16_t v)
{
	return __builtin_bswap16(v);
}
static inline uint32_t
vx_endian_read_32_be(uint32_t v)
{
	return __builtin_bswap32(v);
}
static inline uint64_t
vx_endian_read_64_be(uint64_t v)
{
	return __builtin_bswap64(v);
}
static inline uint16_t
vx_endian_write_16_be(uint16_t v)
{
	return __builtin_bswap16(v);
}
static inline uint32_t
vx_endian_write_32_be(uint32_t v)
{
	return __builtin_bswap32(v);
}
static inline uint64_t
vx_endian_write_64_be(uint64_t v)
{
	return __builtin_bswap64(v);
}
