/*
 * Keeps the library's process-wide state: one configuration with its allocation, log and strerror
 * hooks, a progress label, and two log stores handed out by pointer. vkif_init fills the
 * configuration; until then it is all zero, and allocation, logging and strerror fall back to libc
 * or default_log. Callers allocate through vkif_mem, whose wrappers look up the current hooks on
 * each call and set a per-thread flag on a null answer, so one check can cover a whole run of
 * allocations.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vostrak/vkif.h"

namespace {

vkif_config_t config; // all zero until vkif_init
const char *progress_label;
ring_buffer_t log_ring;
vostrak_array_t deserialized_logs;

char *
libc_str_dup(const char *s)
{
	return strdup(s);
}

const vkif_malloc_t libc_hooks = {
    libc_str_dup, std::malloc, std::realloc, std::free};

// Stays set through later successful calls until vkif_mem_short_clear, so clear it before the work
// to be checked.
thread_local bool mem_short;

const vkif_malloc_t &
installed(void)
{
	return config.m.malloc != nullptr ? config.m : libc_hooks;
}

// The installed hooks, each null answer marked on the calling thread.
char *
tracked_str_dup(const char *s)
{
	char *copy = installed().str_dup(s);
	if (copy == nullptr)
		mem_short = true;
	return copy;
}

void *
tracked_malloc(size_t n)
{
	void *p = installed().malloc(n);
	if (p == nullptr)
		mem_short = true;
	return p;
}

void *
tracked_realloc(void *p, size_t n)
{
	void *q = installed().realloc(p, n);
	// A null answer to a zero-size realloc may be a plain release, so only n above 0 counts as a
	// shortage.
	if (q == nullptr && n > 0)
		mem_short = true;
	return q;
}

void
tracked_free(void *p)
{
	installed().free(p);
}

const vkif_malloc_t tracked_hooks = {
    tracked_str_dup, tracked_malloc, tracked_realloc, tracked_free};

const char *const section_names[VKIF_SECTION_MAX] = {
    "SIGNATURE_JSON",
    "SYMBOLS",
    "CLASSIFIERS",
    "LABELS",
    "TAGS",
    "KV_STRINGS",
    "KV_INTS",
    "METADATA",
    "MEMMAP",
    "VX_SUMMARY",
    "VX_VERBOSE",
    "ANNOTATIONS",
};

const char *
system_strerror(int errnum)
{
	return strerror(errnum);
}

} // namespace

bool
vkif_init(const vkif_config_t *conf, const vkif_malloc_t *m)
{
	if (m == nullptr || m->str_dup == nullptr || m->malloc == nullptr ||
	    m->realloc == nullptr || m->free == nullptr) {
		fputs("error: failed to initialize vkif,missing vkif_malloc or "
		      "one of "
		      "its elements\n",
		    stderr);
		return false;
	}
	// vkif_mem's own wrappers given back stand for the hooks they wrap.
	const vkif_malloc_t given =
	    m->malloc == tracked_malloc ? installed() : *m;
	if (conf == nullptr) {
		config = vkif_config_t{};
		config.max_variable_depth = 8;
		config.max_string_length = 128;
		config.log_level = VOSTRAK_ERR;
		config.compression = VKIF_COMPRESSION_BZIP2;
	} else {
		config = *conf;
	}
	if (config.log == nullptr)
		config.log = default_log;
	if (config.strerror == nullptr)
		config.strerror = system_strerror;
	if (config.max_decompressed == 0)
		config.max_decompressed = VKIF_DEFAULT_MAX_DECOMPRESSED;
	// Goes last because both branches above overwrite the whole config, hooks included; given was
	// worked out earlier, while installed() could still see the previous hooks.
	config.m = given;
	return true;
}

const vkif_config_t *
vkif_config_get(void)
{
	return &config;
}

const vkif_malloc_t *
vkif_mem(void)
{
	return &tracked_hooks;
}

void
vkif_mem_short_clear(void)
{
	mem_short = false;
}

bool
vkif_mem_short(void)
{
	return mem_short;
}

void
vkif_mem_short_note(void)
{
	mem_short = true;
}

void
default_log(unsigned int l, const char *fmt, ...)
{
	if (l < config.log_level)
		return;
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	// The format decides, not the expanded text: "failed" gets a newline, "failed.\n" does not.
	// Testing n == 0 first keeps n - 1 from wrapping.
	size_t n = strlen(fmt);
	if (n == 0 || fmt[n - 1] != '\n')
		fputc('\n', stderr);
}

vkif_log_t
vkif_log_sink(void)
{
	return config.log != nullptr ? config.log : default_log;
}

const char *
vkif_strerror(int errnum)
{
	return config.strerror != nullptr ? config.strerror(errnum)
	                                  : system_strerror(errnum);
}

void
vkif_state_set(const char *string)
{
	progress_label = string;
}

const char *
vkif_state_get(void)
{
	return progress_label;
}

const char *
vkif_section_name(unsigned int id)
{
	return id < VKIF_SECTION_MAX ? section_names[id] : "UNKNOWN";
}

ring_buffer_t *
vostrak_logs_get(void)
{
	return &log_ring;
}

vostrak_array_t *
vostrak_deserialized_logs_get(void)
{
	return &deserialized_logs;
}
