// Scrubbing of uploaded minidumps through the raw view's in-place iterators.

#include "adapters/native/minidump_scrub.h"

#include <string.h>

#include "services/buffer.h"
#include "tenancy/project.h"
#include "tenancy/scrubber.h"
#include "libminidump/minidump_raw.h"
#include "base/log.h"
#include "objstore/object.h"

namespace {

// Walks one uploaded dump in place and overwrites what the project wants hidden, keeping every
// length as it was. minidump_scrub resolves the project behind the object and maps its buffer,
// then minidump_scrub_bytes opens a view over those same bytes. Module paths and map lines are
// masked first, then the environment is wiped if asked, then the scrub callback runs over memory,
// registers and the trailer values. The trailer is found from the end of the payload, not through
// the view.
constexpr size_t footer_size = 16;

uint32_t
le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
	    uint32_t(p[3]) << 24;
}

// The directory part of a UTF-16 path becomes 'X', separators, colons and
// a leading drive letter kept: C:\work\app\foo.dll reads
// C:\XXXX\XXX\foo.dll.
void
mask_module_path(uint8_t *path, uint32_t bytes)
{
	// An odd trailing byte is left out, so each two-byte access stays within the path.
	const size_t units = bytes / 2;
	auto unit = [&](size_t i) {
		return uint16_t(path[2 * i] | path[2 * i + 1] << 8);
	};
	size_t last = units;
	for (size_t i = units; i-- > 0;)
		if (unit(i) == '/' || unit(i) == '\\') {
			last = i;
			break;
		}
	// Without a separator, or with the only one at the very front, there is no directory part to
	// mask.
	if (last == units || last == 0)
		return;
	// Starting at the colon keeps the letter before it. For C:\work\app\foo.dll the last separator
	// is unit 11, so units 1 to 10 are visited and only "work" and "app" change.
	const size_t drive = units >= 2 && unit(1) == ':' ? 1 : 0;
	for (size_t i = drive; i < last; i++) {
		uint16_t u = unit(i);
		if (u != '/' && u != '\\' && u != ':') {
			// Both bytes are written, so a non-ASCII unit also becomes a plain 'X' and the path
			// keeps its length.
			path[2 * i] = 'X';
			path[2 * i + 1] = 0;
		}
	}
}

// Between the first and the last '/' of a maps line, within the line only:
// the line is a pointer and a length, not a NUL-terminated text.
void
mask_maps_line(char *line, size_t length)
{
	char *first = static_cast<char *>(memchr(line, '/', length));
	if (first == nullptr)
		return;
	char *last = static_cast<char *>(memrchr(line, '/', length));
	// With a single '/', first equals last and nothing changes. "/usr/lib/libc.so" becomes
	// "/XXX/XXX/libc.so", and the columns before the path stay readable.
	for (char *c = first + 1; c < last; c++)
		if (*c != '/')
			*c = 'X';
}

// Values of the "key:value,key:value" pairs before a valid "KVLS" footer.
size_t
scrub_trailer(uint8_t *mem, size_t size, const minidump_scrubbers_t *s)
{
	if (size <= footer_size)
		return 0;
	const uint8_t *footer = mem + size - footer_size;
	if (memcmp(footer + 12, "KVLS", 4) != 0 ||
	    le32(footer + 8) != footer_size)
		return 0;
	const uint32_t data_size = le32(footer + 4);
	// The size comes from the upload, so it is bounded before the subtraction below; otherwise p
	// could point before mem.
	if (data_size == 0 || data_size > size - footer_size)
		return 0;
	const bool url_encoded = (le32(footer) & 1) != 0;
	char *p =
	    reinterpret_cast<char *>(mem + size - footer_size - data_size);
	char *end = p + data_size;
	size_t n = 0;
	// For "a:1,b:2" the callback gets "1" and then "2". A value starts after the first colon of
	// its pair, so later colons belong to it, and a pair without a colon is skipped.
	while (p < end) {
		char *pair_end =
		    static_cast<char *>(memchr(p, ',', (size_t)(end - p)));
		if (pair_end == nullptr)
			pair_end = end;
		char *colon =
		    static_cast<char *>(memchr(p, ':', (size_t)(pair_end - p)));
		if (colon != nullptr)
			n += s->scrub(
			    s->closure, colon + 1, pair_end, url_encoded);
		p = pair_end + 1;
	}
	return n;
}

} // namespace

bool
minidump_scrub_bytes(uint8_t *mem, size_t size, const minidump_scrubbers_t *s,
    size_t *scrubbed, rvl_error_t *error)
{
	*scrubbed = 0;
	minidump_t view;
	minidump_error_t raw_error = {};
	if (!minidump_load(nullptr, mem, &view, size, FROM_MEMORY, &raw_error))
		return rvl_error_set(error, raw_error.message, 0);

	minidump_module_iterator modules;
	if (!minidump_raw_module_path_iterator_init(&modules, &view))
		return rvl_error_set(
		    error, "failed to init module iterator", 0);
	uint8_t *path;
	uint32_t length;
	while (minidump_raw_module_path_iterator_next(
	           &modules, &path, &length) == MINIDUMP_ITER_OK)
		if (path != nullptr && length != 0)
			mask_module_path(path, length);

	// Memory-map lines are looked for only when the view carries this flag; other dumps go
	// straight on to the environment.
	if ((view.flags & MiniDumpDumpKitFile) != 0) {
		minidump_procfile_iterator maps;
		if (!minidump_raw_procfile_iterator_init(
		        &maps, &view, LINUX_PROCMAPS))
			return rvl_error_set(
			    error, "failed to init LinuxMaps iterator", 0);
		char *line;
		size_t line_length;
		while (minidump_raw_procfile_iterator_next(
		           &maps, &line, &line_length) == MINIDUMP_ITER_OK)
			mask_maps_line(line, line_length);
	}

	if (s->wipe_environ) {
		uint8_t *env;
		size_t env_size;
		if (!minidump_raw_environ_region(
		        &view, &env, &env_size, &raw_error))
			return rvl_error_set(error, raw_error.message, 0);
		if (env != nullptr && env_size != 0)
			memset(env, 0, env_size);
	}

	size_t in_memory = 0, in_registers = 0;
	minidump_raw_memory_iterator memory;
	if (!minidump_raw_memory_data_iterator_init(&memory, &view))
		return rvl_error_set(
		    error, "failed to init memory iterator", 0);
	uint8_t *data;
	size_t data_size;
	// Raw memory is passed with url_encoded false; only trailer values can be encoded, as their
	// footer flag tells.
	while (minidump_raw_memory_data_iterator_next(
	           &memory, &data, &data_size) == MINIDUMP_ITER_OK)
		if (data != nullptr && data_size != 0)
			in_memory += s->scrub(s->closure,
			    reinterpret_cast<char *>(data),
			    reinterpret_cast<char *>(data + data_size), false);
	rvl_log(
	    RVL_LOG_DEBUG, "%zu strings in memory are scrubbed\n", in_memory);

	minidump_raw_register_iterator registers;
	if (!minidump_raw_register_iterator_init(&registers, &view))
		return rvl_error_set(
		    error, "failed to init register iterator", 0);
	while (minidump_raw_register_iterator_next(
	           &registers, &data, &data_size) == MINIDUMP_ITER_OK)
		if (data != nullptr && data_size != 0)
			in_registers += s->scrub(s->closure,
			    reinterpret_cast<char *>(data),
			    reinterpret_cast<char *>(data + data_size), false);
	rvl_log(RVL_LOG_DEBUG, "%zu strings in registers are scrubbed\n",
	    in_registers);

	*scrubbed = in_memory + in_registers + scrub_trailer(mem, size, s);
	minidump_unload(&view);
	return true;
}

namespace {

struct project_scrub {
	rvl_project_t *project;
	uint32_t format;
};

// Adapts the plain callback to the project's scrubber; closure must point to a project_scrub that
// outlives the scrub.
size_t
scrub_with_project(void *closure, char *start, char *end, bool url_encoded)
{
	auto *ps = static_cast<project_scrub *>(closure);
	return rvl_project_scrub_data(
	    ps->project, ps->format, start, end, url_encoded);
}

} // namespace

bool
minidump_scrub(rvl_object_t *obj, rvl_buffer_t *buf, rvl_error_t *error)
{
	project_scrub ps = {rvl_project_from_ns(obj->loc.ns),
	    rvl_scrub_format(RVL_OBJECT_FORMAT_MINIDUMP)};
	if (ps.project == nullptr)
		return rvl_error_set(error, "Invalid object context", 0);
	// Leaving here skips the path masking too, since that happens only in minidump_scrub_bytes.
	if (rvl_project_scrubber_empty(ps.project, ps.format))
		return true;
	void *mem = buf->ops->map_cb(buf, 0, error);
	if (mem == RVL_BUFFER_MAP_FAILED || mem == nullptr)
		return rvl_error_set(error, "empty buffer", 0);
	minidump_scrubbers_t s = {
	    rvl_project_scrubber_environ(ps.project, ps.format),
	    scrub_with_project, &ps};
	size_t scrubbed;
	if (!minidump_scrub_bytes(static_cast<uint8_t *>(mem),
	        (size_t)buf->size, &s, &scrubbed, error))
		return false;
	rvl_log(RVL_LOG_DEBUG, "minidump %lx: %ld strings are scrubbed\n",
	    (unsigned long)obj->loc.id.value, (long)scrubbed);
	return true;
}
