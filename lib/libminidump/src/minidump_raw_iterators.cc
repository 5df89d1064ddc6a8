// The scrubber's iterators over a caller's own bytes (module names, memory
// ranges, register contexts, /proc files, the environment block) and the
// Linux status reader. Every pointer handed out lies inside the bytes.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "minidump_raw_internal.h"

using namespace minidump_raw;

namespace {

// Module entries are read by byte offset after the list's 4-byte count. The name RVA of entry 2 is
// therefore at 4 + 2 * 108 + 20 = 240 from the start of the list.
constexpr uint64_t kModuleEntrySize = 108;
constexpr uint64_t kModuleNameRvaOffset = 20;
// Taken from the field itself, so the cut in minidump_procfile_iterator_next follows any change to
// the size of block.
constexpr size_t kBlockSize = sizeof(minidump_procfile_iterator{}.block);

// An equality and not a bit test: a dump whose load_flags hold anything besides FROM_MEMORY is
// turned away by the raw functions.
bool
Mapped(const minidump_t *dump)
{
	return dump->load_flags == FROM_MEMORY;
}

// True means that the type is known, not that the dump has the stream: raw may still come back
// null. Callers have to test the pointer as well.
bool
ProcfileStream(const minidump_t *dump, linux_procfile_types_t type,
    uint8_t **raw, size_t *size)
{
	const dumpkit_linux &lx = dump->dumpkit.Linux;
	switch (type) {
	case LINUX_CPUINFO:
		*raw = lx.cpuinfo;
		*size = lx.cpuinfo_size;
		return true;
	case LINUX_PROCSTATUS:
		*raw = lx.proc_status;
		*size = lx.proc_status_size;
		return true;
	case LINUX_PROCMAPS:
		*raw = lx.proc_maps;
		*size = lx.proc_maps_size;
		return true;
	case LINUX_ENVIRON:
		*raw = lx.environ;
		*size = lx.environ_size;
		return true;
	case LINUX_CMDLINE:
		*raw = lx.cmdline;
		*size = lx.cmdline_size;
		return true;
	}
	return false;
}

// Length of the entry or line at the iterator's offset, and the offset of
// what follows it.
void
NextRecord(const minidump_procfile_iterator *iter, size_t *length, size_t *next)
{
	// Callers have checked that offset is below procfile_size, so at least one byte is left to
	// search.
	const uint8_t *start = iter->raw + iter->offset;
	const size_t left = iter->procfile_size - iter->offset;
	// The command line is split at newlines like the other text streams, so the NULs between its
	// arguments stay inside one record.
	const int end_byte = iter->type == LINUX_ENVIRON ? '\0' : '\n';
	// With the four bytes "a\nbc", offset 0 gives length 1 and next 2. Offset 2 finds no end byte
	// and gives length 2 and next 4, which equals the size and ends the walk.
	const void *end = memchr(start, end_byte, left);
	*length =
	    end ? size_t(static_cast<const uint8_t *>(end) - start) : left;
	*next = iter->offset + *length + (end ? 1 : 0);
}

} // namespace

// A stream the dump lacks is no failure here: the iterator is set up empty and its first step
// reports MINIDUMP_ITER_DONE. A caller that must tell absent from empty has to look at the dump
// itself.
bool
minidump_procfile_iterator_init(minidump_procfile_iterator *iter,
    const minidump_t *dump, linux_procfile_types_t type)
{
	uint8_t *raw = nullptr;
	size_t size = 0;
	if (!ProcfileStream(dump, type, &raw, &size))
		return false;
	iter->raw = raw;
	iter->block[0] = '\0';
	iter->index = 0;
	iter->procfile_size = raw ? size : 0;
	iter->offset = 0;
	iter->type = type;
	return true;
}

// Hands out a NUL-terminated copy held in the iterator, so the text lasts until the next call
// overwrites it. A blank line is returned as an empty string and does not end the walk.
minidump_iterator_res_t
minidump_procfile_iterator_next(minidump_procfile_iterator *iter, char **cursor)
{
	if (!iter->raw || iter->offset >= iter->procfile_size)
		return MINIDUMP_ITER_DONE;
	size_t length, next;
	NextRecord(iter, &length, &next);
	// Longer lines are cut; the rest of the line is skipped.
	const size_t copy = length < kBlockSize - 1 ? length : kBlockSize - 1;
	memcpy(iter->block, iter->raw + iter->offset, copy);
	iter->block[copy] = '\0';
	*cursor = iter->block;
	// Moves by the full record and not by the bytes copied; otherwise the tail of a cut line would
	// come back as a line of its own.
	iter->offset = next;
	iter->index++;
	return MINIDUMP_ITER_OK;
}

// Asks for a mapped dump because the matching next function returns writable pointers into the
// stream itself, not copies.
bool
minidump_raw_procfile_iterator_init(minidump_procfile_iterator *iter,
    const minidump_t *dump, linux_procfile_types_t type)
{
	if (!Mapped(dump))
		return false;
	return minidump_procfile_iterator_init(iter, dump, type);
}

// The record is not NUL-terminated for the caller, who must go by length. The environment entry
// "A=1" with its NUL gives 4, or 3 if the stream ends before the NUL; the line "A=1" with its
// newline gives 3.
minidump_iterator_res_t
minidump_raw_procfile_iterator_next(
    minidump_procfile_iterator *iter, char **cursor, size_t *length)
{
	if (!iter->raw || iter->offset >= iter->procfile_size)
		return MINIDUMP_ITER_DONE;
	size_t line, next;
	NextRecord(iter, &line, &next);
	*cursor = reinterpret_cast<char *>(iter->raw + iter->offset);
	// An environment entry is scrubbed with its NUL; a line without its newline.
	*length = iter->type == LINUX_ENVIRON ? next - iter->offset : line;
	// The following offset is settled before the caller gets the record, so overwriting the record
	// does not shift where the next one starts.
	iter->offset = next;
	iter->index++;
	return MINIDUMP_ITER_OK;
}

// A dump without a module list succeeds, and the first step then reports MINIDUMP_ITER_DONE. False
// means an unmapped dump or a list that does not fit in the bytes.
bool
minidump_raw_module_path_iterator_init(
    minidump_module_iterator *iter, const minidump_t *dump)
{
	if (!Mapped(dump))
		return false;
	iter->module_list = dump->module_list;
	iter->index = 0;
	iter->dump = dump;
	if (!dump->module_list)
		return true;
	const uint64_t list = OffsetOf(dump, dump->module_list);
	// The count itself must be shown to be inside the dump before it is loaded.
	if (!Inside(dump, list, 4))
		return false;
	const uint32_t count = Load<uint32_t>(dump->module_list);
	// The product is taken in 64 bits: a 32-bit count times 108 stays below 2^39 and cannot wrap
	// into a small, passing length.
	return Inside(dump, list + 4, uint64_t(count) * kModuleEntrySize);
}

minidump_iterator_res_t
minidump_raw_module_path_iterator_next(
    minidump_module_iterator *iter, uint8_t **path, uint32_t *Length)
{
	if (!iter->module_list)
		return MINIDUMP_ITER_DONE;
	const minidump_t *dump = iter->dump;
	// The caller may rewrite these bytes between calls (a name can overlap the
	// list), so the bounds checked at init are checked again.
	const uint32_t count = Load<uint32_t>(iter->module_list);
	if (iter->index >= count)
		return MINIDUMP_ITER_DONE;
	if (!Inside(dump, OffsetOf(dump, iter->module_list) + 4,
	        uint64_t(count) * kModuleEntrySize))
		return MINIDUMP_ITER_ERROR;
	// Inside the dump, because index is below count and the whole list of count entries has just
	// been checked.
	const uint8_t *entry =
	    iter->module_list + 4 + uint64_t(iter->index) * kModuleEntrySize;
	const uint32_t name_rva = Load<uint32_t>(entry + kModuleNameRvaOffset);
	uint32_t length = 0;
	const uint8_t *name =
	    minidump_get_minidump_string(dump, name_rva, &length);
	// The index is not advanced on this path, so one unreadable name stops the walk here; calling
	// again looks at the same entry.
	if (!name)
		return MINIDUMP_ITER_ERROR;
	*path = const_cast<uint8_t *>(name);
	*Length = length;
	iter->index++;
	return MINIDUMP_ITER_OK;
}

// Records the list without testing the load mode or the bounds;
// minidump_raw_memory_data_iterator_init adds both tests around it.
void
minidump_raw_memory_iterator_init(
    minidump_raw_memory_iterator *iter, const minidump_t *dump)
{
	iter->memory_list = dump->memory_list;
	iter->index = 0;
	iter->dump = dump;
}

bool
minidump_raw_memory_data_iterator_init(
    minidump_raw_memory_iterator *iter, const minidump_t *dump)
{
	if (!Mapped(dump))
		return false;
	minidump_raw_memory_iterator_init(iter, dump);
	if (!dump->memory_list)
		return true;
	const uint64_t list = OffsetOf(dump, dump->memory_list);
	if (!Inside(dump, list, 4))
		return false;
	const uint32_t count = Load<uint32_t>(dump->memory_list);
	return Inside(dump, list + 4,
	    uint64_t(count) * sizeof(MINIDUMP_MEMORY_DESCRIPTOR));
}

// Needs a successful minidump_raw_memory_data_iterator_init, since the count is loaded before any
// bounds test here. The full list is then checked on each call, because the count may have changed
// under the caller's writes.
minidump_iterator_res_t
minidump_raw_memory_data_iterator_next(
    minidump_raw_memory_iterator *iter, uint8_t **data, size_t *size)
{
	if (!iter->memory_list)
		return MINIDUMP_ITER_DONE;
	const uint32_t count = Load<uint32_t>(iter->memory_list);
	if (iter->index >= count)
		return MINIDUMP_ITER_DONE;
	if (!Inside(iter->dump, OffsetOf(iter->dump, iter->memory_list) + 4,
	        uint64_t(count) * sizeof(MINIDUMP_MEMORY_DESCRIPTOR)))
		return MINIDUMP_ITER_ERROR;
	const auto desc = Load<MINIDUMP_MEMORY_DESCRIPTOR>(iter->memory_list +
	    4 + uint64_t(iter->index) * sizeof(MINIDUMP_MEMORY_DESCRIPTOR));
	// Advanced before the range is resolved, so an unusable range costs one step and the walk goes
	// on, unlike a bad name in the module iterator.
	iter->index++;
	// A range outside the bytes comes back null: the caller skips it.
	*data = minidump_resolve_memory_descriptor(
	    iter->dump, &desc, nullptr, size);
	return MINIDUMP_ITER_OK;
}

bool
minidump_raw_register_iterator_init(
    minidump_raw_register_iterator *iter, const minidump_t *dump)
{
	if (!Mapped(dump))
		return false;
	minidump_thread_iterator_init(&iter->thread_iter, dump);
	iter->dump = dump;
	return true;
}

// Takes one thread per call and returns its context bytes in place. The thread iterator's end or
// error is passed on unchanged, with data and size left unset.
minidump_iterator_res_t
minidump_raw_register_iterator_next(
    minidump_raw_register_iterator *iter, uint8_t **data, size_t *size)
{
	MINIDUMP_THREAD thread;
	minidump_iterator_res_t res =
	    minidump_thread_iterator_next(&iter->thread_iter, &thread);
	if (res != MINIDUMP_ITER_OK)
		return res;
	// Rva and DataSize come from the dump's content, so they are checked before a pointer is
	// formed from them.
	if (!Inside(iter->dump, thread.ThreadContext.Rva,
	        thread.ThreadContext.DataSize))
		return MINIDUMP_ITER_ERROR;
	*data = iter->dump->mem + thread.ThreadContext.Rva;
	*size = thread.ThreadContext.DataSize;
	return MINIDUMP_ITER_OK;
}

namespace {

// The environment block at addr: 16-bit units up to the first pair of zero
// units (a leading zero unit counts as following one), never past its range.
bool
minidump_parse_env(
    const minidump_t *dump, uint64_t addr, uint8_t **data, size_t *length)
{
	size_t left = 0;
	uint8_t *p = minidump_virtual_to_memory(dump, addr, &left);
	if (!p)
		return false;
	// An odd trailing byte is left out: 7 bytes give 3 units.
	const size_t units = left / 2;
	// Starting as true makes a block that opens with a zero unit empty, with length 0. For the
	// units A = 1 0 B = 2 0 0 the loop stops at i = 8, giving 16 bytes: the zero that ends the
	// last entry is included, the one that ends the block is not.
	bool after_zero = true;
	size_t i = 0;
	for (; i < units; i++) {
		const uint16_t unit = Load<uint16_t>(p + 2 * i);
		if (unit == 0 && after_zero)
			break;
		after_zero = unit == 0;
	}
	*data = p;
	*length = 2 * i;
	return true;
}

// Reads a pointer-sized field of a structure read at addr; on failure the
// address is tried again with its upper 32 bits set.
bool
ReadRetrying(const minidump_t *dump, uint64_t addr, void *buf, size_t size)
{
	// An address such as 0x80001000 that cannot be read is tried again as 0xFFFFFFFF80001000, its
	// sign-extended form.
	return minidump_read(dump, addr, buf, size) ||
	    minidump_read(dump, addr | 0xFFFFFFFF00000000ull, buf, size);
}

} // namespace

// Follows pointers through the dump's captured memory: the first thread's TEB, the PEB, the
// process parameters, then the environment. One thread is enough, as the threads of a process
// share one PEB. A null pointer or a failed read at any step ends the walk with false.
bool
minidump_peb_environ(const minidump_t *dump, uint8_t **data, size_t *length)
{
	minidump_thread_iterator iter;
	minidump_thread_iterator_init(&iter, dump);
	MINIDUMP_THREAD thread;
	if (minidump_thread_iterator_next(&iter, &thread) != MINIDUMP_ITER_OK ||
	    thread.Teb == 0)
		return false;
	int bits = -1;
	if (!minidump_process_bitness(dump, &bits))
		return false;
	uint64_t peb, params, env;
	// Each buffer ends right after the one pointer wanted from it, so a read asks for no more than
	// it needs: 48 + 4 = 52, 16 + 4 = 20 and 72 + 4 = 76 here, and 96 + 8 = 104, 32 + 8 = 40 and
	// 128 + 8 = 136 with 8-byte pointers below.
	if (bits == 32) {
		uint8_t teb[52], block[20], parameters[76];
		if (!minidump_read(dump, thread.Teb, teb, sizeof teb))
			return false;
		if (!(peb = Load<uint32_t>(teb + 48)))
			return false;
		if (!ReadRetrying(dump, peb, block, sizeof block))
			return false;
		if (!(params = Load<uint32_t>(block + 16)))
			return false;
		if (!minidump_read(dump, params, parameters, sizeof parameters))
			return false;
		env = Load<uint32_t>(parameters + 72);
	} else {
		uint8_t teb[104], block[40], parameters[136];
		if (!minidump_read(dump, thread.Teb, teb, sizeof teb))
			return false;
		if (!(peb = Load<uint64_t>(teb + 96)))
			return false;
		if (!ReadRetrying(dump, peb, block, sizeof block))
			return false;
		if (!(params = Load<uint64_t>(block + 32)))
			return false;
		if (!minidump_read(dump, params, parameters, sizeof parameters))
			return false;
		env = Load<uint64_t>(parameters + 128);
	}
	if (env == 0)
		return false;
	return minidump_parse_env(dump, env, data, length);
}

// False is kept for a dump that is not mapped. A mapped dump with no environment to be found
// returns true with null data and length 0, so callers must test data too.
bool
minidump_raw_environ_region(const minidump_t *dump, uint8_t **data,
    size_t *length, minidump_error_t *error)
{
	*data = nullptr;
	*length = 0;
	if (!Mapped(dump)) {
		SetError(error, "minidump is not mapped");
		return false;
	}
	const dumpkit_linux &lx = dump->dumpkit.Linux;
	// An empty Linux stream counts as none and falls through to the walk from the TEB.
	if (lx.environ && lx.environ_size) {
		*data = lx.environ;
		*length = lx.environ_size;
		return true;
	}
	if (!minidump_peb_environ(dump, data, length)) {
		*data = nullptr;
		*length = 0;
	}
	return true;
}

namespace {

// The keys of /proc/<pid>/status read, in order, with their fields. No key
// begins another, so a line starts with one key at most.
struct lx_status_key {
	const char *key;
	size_t len;
	size_t field;
};

// Key text and field offset come from the same token, so a field must be spelled exactly as the
// kernel spells its key. The 1 taken off is the literal's NUL.
#define LX_STATUS_KEY(name) \
	{#name, sizeof(#name) - 1, offsetof(minidump_lx_status, name)}

// Matching compares just the key's own length, so a new key that begins another one would let the
// earlier row take both lines.
constexpr lx_status_key lx_status_keys[] = {
    LX_STATUS_KEY(FDSize),
    LX_STATUS_KEY(VmPeak),
    LX_STATUS_KEY(VmSize),
    LX_STATUS_KEY(VmLck),
    LX_STATUS_KEY(VmHWM),
    LX_STATUS_KEY(VmRSS),
    LX_STATUS_KEY(VmStk),
    LX_STATUS_KEY(VmData),
    LX_STATUS_KEY(VmExe),
    LX_STATUS_KEY(VmLib),
    LX_STATUS_KEY(VmPTE),
    LX_STATUS_KEY(VmSwap),
    LX_STATUS_KEY(voluntary_ctxt_switches),
    LX_STATUS_KEY(nonvoluntary_ctxt_switches),
    LX_STATUS_KEY(SigPnd),
    LX_STATUS_KEY(ShdPnd),
    LX_STATUS_KEY(Threads),
};

#undef LX_STATUS_KEY

// Matches one "Key: value" line of /proc/<pid>/status against the keys;
// the key the line starts with takes the value.
void
__minidump_raw_lx_status(minidump_lx_status *lxs, const char *line)
{
	const char *colon = strchr(line, ':');
	if (!colon)
		return;
	for (const lx_status_key &k : lx_status_keys) {
		// Most lines match no key: the first letter turns them away.
		if (line[0] != k.key[0] || strncmp(line, k.key, k.len) != 0)
			continue;
		// strtoul reports an overflow through errno and does not clear it on success, so an old
		// error would otherwise discard a good value. An overflowing number leaves the field as it
		// was.
		errno = 0;
		// Leading blanks are skipped and parsing stops at the first character that is no digit, so
		// "VmRSS:  1234 kB" stores 1234, still in kB.
		const unsigned long value = strtoul(colon + 1, nullptr, 0);
		if (errno != 0)
			return;
		uint64_t v = value;
		// Writes eight bytes at the field's offset, so each field named in the table has to be 64
		// bits wide.
		memcpy(reinterpret_cast<char *>(lxs) + k.field, &v, sizeof v);
		return;
	}
}

} // namespace

bool
minidump_raw_lx_status(
    const minidump_t *dump, minidump_lx_status *lxs, minidump_error_t *error)
{
	if (!Mapped(dump)) {
		SetError(error, "minidump is not mapped");
		return false;
	}
	minidump_procfile_iterator iter;
	// The stream is tested here because the iterator's init accepts an absent one, which would
	// pass for a status file with no known keys.
	if (!dump->dumpkit.Linux.proc_status ||
	    !minidump_procfile_iterator_init(&iter, dump, LINUX_PROCSTATUS)) {
		SetError(error, "minidump iterator init failure");
		return false;
	}
	// Keys the file does not have read as 0. The caller's structure is not touched before this
	// point.
	memset(lxs, 0, sizeof *lxs);
	char *line;
	minidump_iterator_res_t res;
	// The copying iterator is used because the matcher needs NUL-terminated lines. Keys stand at
	// the start of a line, so cutting a long line does not hide them.
	while ((res = minidump_procfile_iterator_next(&iter, &line)) ==
	    MINIDUMP_ITER_OK)
		__minidump_raw_lx_status(lxs, line);
	if (res == MINIDUMP_ITER_ERROR) {
		SetError(error, "minidump iterator errored out");
		return false;
	}
	return true;
}
