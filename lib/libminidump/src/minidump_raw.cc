// Loading a raw view, its stream directory, threads, strings, fixed records
// and memory ranges.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "minidump_raw_internal.h"

using namespace minidump_raw;

namespace {

// Gives bounds-checked access to the bytes of a minidump, mapped from a file or lent by the
// caller. minidump_load checks the header, walks the stream directory once and stores a pointer
// per known stream; the iterators and lookups after it start from those pointers and test offsets
// against the dump size before reading. Pointers they return lead into the dump's bytes and end
// with minidump_unload, whereas fixed records are copied out. Offsets are computed in 64 bits
// because the 32-bit fields of the format could wrap.
constexpr uint32_t kSignature = 0x504d444d;        // "MDMP" read little-endian
constexpr uint32_t kSignatureSwapped = 0x4d444d50; // "PMDM"
constexpr uint64_t kAmd64ContextSize = 1232;
// In the AMD64 context six 8-byte home slots and two 4-byte fields come first: 6 * 8 + 2 * 4 = 56.
constexpr uint64_t kAmd64SegCsOffset = 56;

enum StreamType : uint32_t {
	kThreadList = 3,
	kModuleList = 4,
	kMemoryList = 5,
	kException = 6,
	kSystemInfo = 7,
	kThreadExList = 8,
	kMemory64List = 9,
	kFunctionTable = 13,
	kUnloadedModuleList = 14,
	kMiscInfo = 15,
	kMemoryInfoList = 16,
	kThreadInfoList = 17,
	kDumpkitInfo = 0x47670001,
	kCrashpadInfo = 0x43500001,
	kLinuxCpuInfo = 0x47670003,
	kLinuxProcStatus = 0x47670004,
	kLinuxLsbRelease = 0x47670005,
	kLinuxCmdLine = 0x47670006,
	kLinuxEnviron = 0x47670007,
	kLinuxAuxv = 0x47670008,
	kLinuxMaps = 0x47670009,
	kLinuxDsoDebug = 0x4767000A,
};

bool
ReadHeader(minidump_t *dump)
{
	// The header is copied and swapped in the copy, since a file is mapped read-only.
	memcpy(&dump->header, dump->mem, sizeof dump->header);
	MINIDUMP_HEADER &h = dump->header;
	if (h.Signature == kSignatureSwapped) {
		// Later readers pass this flag to Load32 or test it to decide whether to swap fields.
		dump->big_endian = true;
		h.Signature = Swap32(h.Signature);
		h.Version = Swap32(h.Version);
		h.NumberOfStreams = Swap32(h.NumberOfStreams);
		h.StreamDirectoryRva = Swap32(h.StreamDirectoryRva);
		h.CheckSum = Swap32(h.CheckSum);
		h.TimeDateStamp = Swap32(h.TimeDateStamp);
		h.Flags = Swap32(uint32_t(h.Flags));
	} else if (h.Signature != kSignature) {
		return false;
	}
	// Points into the struct itself, so a minidump_t copied by value would still refer to the
	// header of the original.
	dump->hdr = &dump->header;
	dump->flags = h.Flags;
	return true;
}

void
RecordLinux(minidump_t *dump, uint8_t **member, size_t *member_size,
    const minidump_stream_entry &entry)
{
	*member = entry.stream;
	*member_size = entry.stream ? entry.stream_size : 0;
	// Set even when the stream has no usable bytes: the presence of the type is enough to mark the
	// dump.
	dump->flags |= MiniDumpDumpKitFile;
}

// Stores a pointer for each known type. When a type occurs twice the later entry wins, and unknown
// types are passed over. One stream that runs past the end of the dump fails the whole load.
bool
IndexStreams(minidump_t *dump)
{
	minidump_stream_iterator iter;
	minidump_stream_iterator_init(&iter, dump);
	minidump_stream_entry entry;
	dumpkit_linux &lx = dump->dumpkit.Linux;
	for (;;) {
		switch (minidump_stream_iterator_next(&iter, &entry)) {
		case MINIDUMP_ITER_DONE:
			return true;
		case MINIDUMP_ITER_ERROR:
			return false;
		case MINIDUMP_ITER_OK:
			break;
		}
		switch (entry.type) {
		case kThreadList:
			dump->thread_list = entry.stream;
			break;
		case kModuleList:
			dump->module_list = entry.stream;
			break;
		case kMemoryList:
			dump->memory_list = entry.stream;
			break;
		case kException:
			dump->exception_stream = entry.stream;
			break;
		case kSystemInfo:
			dump->system_info = entry.stream;
			break;
		case kThreadExList:
			dump->threadex_list = entry.stream;
			break;
		case kMemory64List:
			dump->memory64_list = entry.stream;
			break;
		case kFunctionTable:
			dump->function_table_stream = entry.stream;
			break;
		case kUnloadedModuleList:
			dump->unloaded_module_list = entry.stream;
			break;
		case kMemoryInfoList:
			dump->memoryinfo_list = entry.stream;
			break;
		case kThreadInfoList:
			dump->threadinfo_list = entry.stream;
			break;
		case kMiscInfo:
			// The two versions are told apart by the first field. Reading it is within bounds, as
			// the iterator gives a non-null stream only when more than 12 bytes remain from its
			// start.
			if (!entry.stream) {
				dump->miscinfo = dump->miscinfo2 = nullptr;
			} else if (Load<uint32_t>(entry.stream) ==
			    24) { // SizeOfInfo of the first version
				dump->miscinfo = entry.stream;
			} else {
				dump->miscinfo2 = entry.stream;
			}
			break;
		case kDumpkitInfo:
		case kCrashpadInfo:
			dump->flags |= MiniDumpDumpKitFile;
			break;
		case kLinuxCpuInfo:
			RecordLinux(dump, &lx.cpuinfo, &lx.cpuinfo_size, entry);
			break;
		case kLinuxProcStatus:
			RecordLinux(
			    dump, &lx.proc_status, &lx.proc_status_size, entry);
			break;
		case kLinuxLsbRelease:
			RecordLinux(
			    dump, &lx.lsb_release, &lx.lsb_release_size, entry);
			break;
		case kLinuxCmdLine:
			RecordLinux(dump, &lx.cmdline, &lx.cmdline_size, entry);
			break;
		case kLinuxEnviron:
			RecordLinux(dump, &lx.environ, &lx.environ_size, entry);
			break;
		case kLinuxAuxv:
			RecordLinux(dump, &lx.auxv, &lx.auxv_size, entry);
			break;
		case kLinuxMaps:
			RecordLinux(
			    dump, &lx.proc_maps, &lx.proc_maps_size, entry);
			break;
		case kLinuxDsoDebug:
			RecordLinux(
			    dump, &lx.dso_debug, &lx.dso_debug_size, entry);
			break;
		default:
			break;
		}
	}
}

// 8 random bytes, then bytes drawn from a generator seeded with the dump's
// time stamp. The generator state is private: loading a dump must not
// reseed the process-wide one.
bool
MakeUuid(minidump_t *dump)
{
	// One system call, no descriptor (8 bytes never come short).
	ssize_t got;
	// Retries when a signal interrupts the call before any bytes arrive.
	do
		got = getrandom(dump->uuid, 8, 0);
	while (got < 0 && errno == EINTR);
	if (got != 8)
		return false;
	char state[128];
	struct random_data data;
	// initstate_r needs the structure zeroed beforehand, as it looks at the state pointer inside.
	memset(&data, 0, sizeof data);
	int32_t r = 0;
	if (initstate_r(
	        dump->header.TimeDateStamp, state, sizeof state, &data) != 0 ||
	    random_r(&data, &r) != 0)
		return false;
	uint32_t v = uint32_t(r) == 0xFFFFFFFF ? 0 : uint32_t(r);
	dump->uuid[8] = uint8_t(v);
	// The bytes are successive one-bit shifts of the same number: v = 0x1234 gives 0x34, 0x1A,
	// 0x8D and so on.
	for (int k = 1; k <= 7; k++)
		dump->uuid[8 + k] = uint8_t(v >> k);
	return true;
}

} // namespace

// Returns true with a filled *dump, or false with dump->mem null. With FROM_FILE the dump owns a
// mapping that minidump_unload removes; otherwise object is used in place and must outlive the
// dump.
bool
minidump_load(const char *file, void *object, minidump_t *dump, size_t objsize,
    minidump_load_flags_t flag, minidump_error_t *error)
{
	memset(dump, 0, sizeof *dump);
	dump->dump_size = objsize;
	dump->load_flags = flag;
	if (flag == FROM_FILE) {
		int fd = file ? open(file, O_RDONLY | O_CLOEXEC) : -1;
		struct stat st;
		void *map = MAP_FAILED;
		// An empty file is turned away here because a mapping of length 0 is an error.
		if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0)
			map = mmap(nullptr, size_t(st.st_size), PROT_READ,
			    MAP_PRIVATE, fd, 0);
		if (fd >= 0)
			close(fd);
		if (map == MAP_FAILED) {
			SetError(error, "minidump_load: failed to mmap file");
			return false;
		}
		dump->mem = static_cast<uint8_t *>(map);
		// Replaces the caller's objsize; munmap later needs this same length.
		dump->dump_size = size_t(st.st_size);
	} else {
		dump->mem = static_cast<uint8_t *>(object);
	}

	const char *failure = nullptr;
	bool malformed = true; // but the uuid's failure is the machine's
	if (!dump->mem || dump->dump_size < sizeof(MINIDUMP_HEADER)) {
		failure = "minidump_load: file may be truncated";
	} else if (!ReadHeader(dump)) {
		failure = "minidump_load: minidump signature is invalid";
	} else {
		// The directory must lie within the bytes; it may end at the
		// last one (writers put it after the streams).
		const uint64_t dir_end =
		    uint64_t(dump->header.NumberOfStreams) * 12 +
		    dump->header.StreamDirectoryRva;
		// The sum is 64 bits wide: 0x15555556 streams take 0x100000008 bytes, which would pass as
		// 8 in 32 bits. Three streams at offset 32 end at 68, so a dump of 68 bytes is accepted.
		if (dir_end > dump->dump_size) {
			failure = "minidump_load: file may be truncated";
		} else {
			// Both fields must be set before IndexStreams, whose iterator copies them when it
			// starts.
			dump->dirs =
			    dump->mem + dump->header.StreamDirectoryRva;
			dump->stream_count = dump->header.NumberOfStreams;
			if (!IndexStreams(dump))
				failure =
				    "minidump_load: failed to iterate streams";
			else if (!MakeUuid(dump)) {
				failure = "minidump_load: failed to generate "
				          "minidump uuid";
				malformed = false;
			}
		}
	}
	if (failure) {
		SetError(error, failure, malformed);
		if (flag == FROM_FILE)
			munmap(dump->mem, dump->dump_size);
		// Cleared so that a later minidump_unload does not unmap the same range again.
		dump->mem = nullptr;
		return false;
	}
	return true;
}

bool
minidump_unload(minidump_t *dump)
{
	// Caller-supplied memory is left alone and counts as success, as does a second call, since mem
	// is null by then.
	if (dump->load_flags == FROM_FILE && dump->mem) {
		bool ok = munmap(dump->mem, dump->dump_size) == 0;
		dump->mem = nullptr;
		return ok;
	}
	return true;
}

void
minidump_stream_iterator_init(
    minidump_stream_iterator *iter, const minidump_t *dump)
{
	// Takes a snapshot of the directory's place and size. It needs nothing that IndexStreams sets,
	// which is why the load itself can use it.
	iter->cursor = dump->dirs;
	iter->stream_count = dump->stream_count;
	iter->index = 0;
	iter->dump_size = dump->dump_size;
	iter->mem = dump->mem;
	iter->big_endian = dump->big_endian;
}

minidump_iterator_res_t
minidump_stream_iterator_next(
    minidump_stream_iterator *iter, minidump_stream_entry *entry)
{
	// Advanced before any check, so a caller that goes on after an error gets the next entry, not
	// the same one again.
	const size_t index = iter->index++;
	if (index >= iter->stream_count || !iter->cursor)
		return MINIDUMP_ITER_DONE;
	const uint64_t dir_offset =
	    uint64_t(iter->cursor - iter->mem) + 12 * uint64_t(index);
	if (!dumpkit::RangeFits(dir_offset, 12, iter->dump_size))
		return MINIDUMP_ITER_ERROR;
	// A directory entry is 12 bytes: type, data size and offset, 4 bytes each.
	const uint8_t *p = iter->mem + dir_offset;
	entry->dir.StreamType = Load32(p, iter->big_endian);
	entry->dir.Location.DataSize = Load32(p + 4, iter->big_endian);
	entry->dir.Location.Rva = Load32(p + 8, iter->big_endian);
	entry->type = entry->dir.StreamType;
	entry->stream_size = entry->dir.Location.DataSize;
	const uint64_t rva = entry->dir.Location.Rva;
	// A stream that starts within the last 12 bytes is returned as OK with a null pointer but its
	// stated size, so callers must test the pointer. In a dump of 1000 bytes offset 988 gives
	// null; offset 987 gives a pointer, with at most 13 bytes of data before it becomes an error.
	if (rva + 12 < iter->dump_size) {
		entry->stream = iter->mem + rva;
		if (!dumpkit::RangeFits(
		        rva, entry->dir.Location.DataSize, iter->dump_size))
			return MINIDUMP_ITER_ERROR;
	} else {
		entry->stream = nullptr;
	}
	return MINIDUMP_ITER_OK;
}

void
minidump_thread_iterator_init(
    minidump_thread_iterator *iter, const minidump_t *dump)
{
	// The cursor stays at the start of the list; index alone moves. A dump without a thread list
	// has a null cursor and is done at once.
	iter->cursor = dump->thread_list;
	iter->n_thread = 0;
	iter->index = 0;
	iter->dump = dump;
}

minidump_iterator_res_t
minidump_thread_iterator_next(
    minidump_thread_iterator *iter, MINIDUMP_THREAD *thread)
{
	const minidump_t *dump = iter->dump;
	if (!iter->cursor)
		return MINIDUMP_ITER_DONE;
	const uint64_t list = OffsetOf(dump, iter->cursor);
	if (!Inside(dump, list, 4))
		return MINIDUMP_ITER_ERROR;
	const bool swap = dump->big_endian;
	const uint32_t count = Load32(iter->cursor, swap);
	// The whole array must fit, not just the next record, so an inflated count fails on the first
	// call. The same check covers the record read below.
	if (!Inside(dump, list + 4, uint64_t(count) * sizeof(MINIDUMP_THREAD)))
		return MINIDUMP_ITER_ERROR;
	iter->n_thread = count;
	if (iter->index >= count)
		return MINIDUMP_ITER_DONE;
	const uint8_t *p =
	    iter->cursor + 4 + uint64_t(iter->index) * sizeof(MINIDUMP_THREAD);
	// Copied because records in the dump need not be aligned, and the swaps below must not touch
	// the mapped bytes.
	memcpy(thread, p, sizeof *thread);
	if (swap) {
		thread->ThreadId = Swap32(thread->ThreadId);
		thread->SuspendCount = Swap32(thread->SuspendCount);
		thread->PriorityClass = Swap32(thread->PriorityClass);
		thread->Priority = Swap32(thread->Priority);
		thread->Teb = Swap64(thread->Teb);
		thread->Stack.StartOfMemoryRange =
		    Swap64(thread->Stack.StartOfMemoryRange);
		thread->Stack.Memory.DataSize =
		    Swap32(thread->Stack.Memory.DataSize);
		thread->Stack.Memory.Rva = Swap32(thread->Stack.Memory.Rva);
		thread->ThreadContext.DataSize =
		    Swap32(thread->ThreadContext.DataSize);
		thread->ThreadContext.Rva = Swap32(thread->ThreadContext.Rva);
	}
	iter->index++;
	return MINIDUMP_ITER_OK;
}

const uint8_t *
minidump_thread_context64(const minidump_t *dump, const MINIDUMP_THREAD *thread)
{
	// Checks the full size of an AMD64 context and not the size the thread states, so a caller may
	// read any field of that layout from the result.
	if (!Inside(dump, thread->ThreadContext.Rva, kAmd64ContextSize))
		return nullptr;
	return dump->mem + thread->ThreadContext.Rva;
}

const uint8_t *
minidump_get_minidump_string(
    const minidump_t *dump, uint32_t rva, uint32_t *len)
{
	if (!Inside(dump, rva, 4))
		return nullptr;
	const uint32_t length = Load<uint32_t>(dump->mem + rva);
	// length is in bytes and leaves out its own 4-byte prefix. *len is written on success only,
	// and the text is not checked for a terminator, so callers must go by the length.
	if (!Inside(dump, uint64_t(rva) + 4, length))
		return nullptr;
	*len = length;
	return dump->mem + rva + 4;
}

bool
minidump_systeminfo_stat(const minidump_t *dump, MINIDUMP_SYSTEM_INFO *record)
{
	// A missing stream and one too close to the end both give false, with *record untouched.
	if (!dump->system_info ||
	    !Inside(dump, OffsetOf(dump, dump->system_info), sizeof *record))
		return false;
	memcpy(record, dump->system_info, sizeof *record);
	return true;
}

bool
minidump_exception_stat(const minidump_t *dump, MINIDUMP_EXCEPTION *record)
{
	// ThreadId and alignment come first.
	if (!dump->exception_stream ||
	    !Inside(dump, OffsetOf(dump, dump->exception_stream) + 8,
	        sizeof *record))
		return false;
	memcpy(record, dump->exception_stream + 8, sizeof *record);
	return true;
}

bool
minidump_process_bitness(const minidump_t *dump, int *arch)
{
	*arch = -1;
	// The first thread is taken as the sample for the process. On failure *arch stays at -1.
	minidump_thread_iterator iter;
	minidump_thread_iterator_init(&iter, dump);
	MINIDUMP_THREAD thread;
	if (minidump_thread_iterator_next(&iter, &thread) != MINIDUMP_ITER_OK)
		return false;
	MINIDUMP_SYSTEM_INFO info;
	if (!minidump_systeminfo_stat(dump, &info))
		return false;
	// Architecture 0 is 32-bit x86, which settles the answer without a context.
	if (info.ProcessorArchitecture == 0) {
		*arch = 32;
		return true;
	}
	const uint8_t *context = minidump_thread_context64(dump, &thread);
	if (!context)
		return false;
	// A 32-bit process on 64-bit Windows runs with code segment 0x23.
	*arch = Load<uint16_t>(context + kAmd64SegCsOffset) == 0x23 ? 32 : 64;
	return true;
}

// A range's bytes are usable when they lie inside the dump, up to and
// including its last byte: the scrubber must reach a range stored last.
uint8_t *
minidump_resolve_memory_descriptor(const minidump_t *dump,
    const MINIDUMP_MEMORY_DESCRIPTOR *desc, uint64_t *base, size_t *size)
{
	// Base and size are reported as stated, even when the bytes turn out to lie outside the dump
	// and the result is null. Either pointer may be null.
	if (base)
		*base = desc->StartOfMemoryRange;
	if (size)
		*size = desc->Memory.DataSize;
	if (!Inside(dump, desc->Memory.Rva, desc->Memory.DataSize))
		return nullptr;
	return dump->mem + desc->Memory.Rva;
}

// Finds the bytes for an address of the dumped process, first in the memory list and then in the
// 64-bit list, and sets *size to what remains of the range from there. On a null result *size is
// 0.
uint8_t *
minidump_virtual_to_memory(const minidump_t *dump, uint64_t addr, size_t *size)
{
	if (size)
		*size = 0;
	if (dump->memory_list) {
		const uint64_t list = OffsetOf(dump, dump->memory_list);
		if (Inside(dump, list, 4)) {
			const uint32_t count =
			    Load<uint32_t>(dump->memory_list);
			for (uint32_t i = 0; i < count; i++) {
				const uint64_t at = list + 4 +
				    uint64_t(i) *
				        sizeof(MINIDUMP_MEMORY_DESCRIPTOR);
				if (!Inside(dump, at,
				        sizeof(MINIDUMP_MEMORY_DESCRIPTOR)))
					break;
				const auto desc =
				    Load<MINIDUMP_MEMORY_DESCRIPTOR>(
				        dump->mem + at);
				// Subtracting after the first test avoids start + size, which could wrap at the
				// top of the address space.
				if (addr < desc.StartOfMemoryRange ||
				    addr - desc.StartOfMemoryRange >=
				        desc.Memory.DataSize)
					continue;
				uint8_t *bytes =
				    minidump_resolve_memory_descriptor(
				        dump, &desc, nullptr, nullptr);
				// The first range that contains the address decides; if its bytes are not in the
				// dump, the search ends instead of trying other ranges.
				if (!bytes)
					return nullptr;
				// For a range at 0x1000 of 0x200 bytes, address 0x1080 skips 0x80 and leaves
				// 0x180.
				const uint64_t skip =
				    addr - desc.StartOfMemoryRange;
				if (size)
					*size =
					    size_t(desc.Memory.DataSize - skip);
				return bytes + skip;
			}
		}
	}
	if (dump->memory64_list) {
		const uint64_t list = OffsetOf(dump, dump->memory64_list);
		if (!Inside(dump, list, 16))
			return nullptr;
		const uint64_t count = Load<uint64_t>(dump->memory64_list);
		// The 64-bit list stores one offset for the whole block; the ranges' bytes follow each
		// other. With a block at 0x500 and a first range of 0x100 bytes, the second starts at
		// 0x600, so the offset has to be carried through each range passed over.
		uint64_t rva = Load<uint64_t>(dump->memory64_list + 8);
		for (uint64_t i = 0; i < count; i++) {
			const uint64_t at = list + 16 + i * 16;
			// Ends the loop at the last descriptor that fits, however large the stated count is.
			if (!Inside(dump, at, 16))
				break;
			const uint64_t start = Load<uint64_t>(dump->mem + at);
			const uint64_t data_size =
			    Load<uint64_t>(dump->mem + at + 8);
			if (addr >= start && addr - start < data_size) {
				if (!Inside(dump, rva, data_size))
					return nullptr;
				const uint64_t skip = addr - start;
				if (size)
					*size = size_t(data_size - skip);
				return dump->mem + rva + skip;
			}
			if (!dumpkit::CheckedAdd(rva, data_size, &rva))
				break;
		}
	}
	return nullptr;
}

bool
minidump_read(const minidump_t *dump, uint64_t addr, void *buf, size_t buf_sz)
{
	size_t left = 0;
	const uint8_t *p = minidump_virtual_to_memory(dump, addr, &left);
	// All or nothing: buf is untouched on false. A read that crosses from one stored range into
	// the next fails, even if the two are adjacent in memory.
	if (!p || left < buf_sz)
		return false;
	memcpy(buf, p, buf_sz);
	return true;
}
