// A light, copy-free view of a minidump's bytes: the file mapped read-only,
// or a caller's own buffer. The stream directory is indexed into pointers,
// and small readers and iterators hand out pointers into those bytes, each
// checked to lie inside them. The scrubber blanks data in place through the
// raw iterators, which therefore serve only views loaded FROM_MEMORY.
//
// Only the header, the directory, the thread-list count and the thread
// entries are byte-swapped for big-endian dumps; every other stream is read
// as stored.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum minidump_load_flags {
	FROM_MEMORY = 1,
	FROM_FILE = 2,
} minidump_load_flags_t;

typedef struct minidump_error {
	const char *message;
	uint64_t error;
	bool malformed; // the bytes are refused, not the machine failing
} minidump_error_t;

typedef enum minidump_iterator_res {
	MINIDUMP_ITER_OK = 0,
	MINIDUMP_ITER_ERROR = 1,
	MINIDUMP_ITER_DONE = 2,
} minidump_iterator_res_t;

typedef enum linux_procfile_types {
	LINUX_CPUINFO = 0,
	LINUX_PROCSTATUS = 1,
	LINUX_PROCMAPS = 2,
	LINUX_ENVIRON = 3,
	LINUX_CMDLINE = 4,
} linux_procfile_types_t;

// Records of the minidump format, in host byte order once read.
typedef struct MINIDUMP_HEADER {
	uint32_t Signature;
	uint32_t Version;
	uint32_t NumberOfStreams;
	uint32_t StreamDirectoryRva;
	uint32_t CheckSum;
	uint32_t TimeDateStamp;
	uint64_t Flags;
} MINIDUMP_HEADER;

typedef struct MINIDUMP_LOCATION_DESCRIPTOR {
	uint32_t DataSize;
	uint32_t Rva;
} MINIDUMP_LOCATION_DESCRIPTOR;

typedef struct MINIDUMP_DIRECTORY {
	uint32_t StreamType;
	MINIDUMP_LOCATION_DESCRIPTOR Location;
} MINIDUMP_DIRECTORY;

typedef struct MINIDUMP_MEMORY_DESCRIPTOR {
	uint64_t StartOfMemoryRange;
	MINIDUMP_LOCATION_DESCRIPTOR Memory;
} MINIDUMP_MEMORY_DESCRIPTOR;

typedef struct MINIDUMP_THREAD {
	uint32_t ThreadId;
	uint32_t SuspendCount;
	uint32_t PriorityClass;
	uint32_t Priority;
	uint64_t Teb;
	MINIDUMP_MEMORY_DESCRIPTOR Stack;
	MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
} MINIDUMP_THREAD;

typedef struct MINIDUMP_SYSTEM_INFO {
	uint16_t ProcessorArchitecture;
	uint16_t ProcessorLevel;
	uint16_t ProcessorRevision;
	uint8_t NumberOfProcessors;
	uint8_t ProductType;
	uint32_t MajorVersion;
	uint32_t MinorVersion;
	uint32_t BuildNumber;
	uint32_t PlatformId;
	uint32_t CSDVersionRva;
	uint16_t SuiteMask;
	uint16_t Reserved2;
	uint8_t Cpu[24];
} MINIDUMP_SYSTEM_INFO;

typedef struct MINIDUMP_EXCEPTION {
	uint32_t ExceptionCode;
	uint32_t ExceptionFlags;
	uint64_t ExceptionRecord;
	uint64_t ExceptionAddress;
	uint32_t NumberParameters;
	uint32_t __unusedAlignment;
	uint64_t ExceptionInformation[15];
} MINIDUMP_EXCEPTION;

static_assert(
    sizeof(MINIDUMP_HEADER) == 32 && sizeof(MINIDUMP_DIRECTORY) == 12);
static_assert(
    sizeof(MINIDUMP_THREAD) == 48 && sizeof(MINIDUMP_MEMORY_DESCRIPTOR) == 16);
static_assert(
    sizeof(MINIDUMP_SYSTEM_INFO) == 56 && sizeof(MINIDUMP_EXCEPTION) == 152);

// Set in `flags` when a Dumpkit, Crashpad or Linux stream is present.
#define MiniDumpDumpKitFile 0x200000ull

typedef struct dumpkit_linux {
	uint8_t *auxv;
	size_t auxv_size;
	uint8_t *cpuinfo;
	size_t cpuinfo_size;
	uint8_t *proc_status;
	size_t proc_status_size;
	uint8_t *proc_maps;
	size_t proc_maps_size;
	uint8_t *lsb_release;
	size_t lsb_release_size;
	uint8_t *environ;
	size_t environ_size;
	uint8_t *cmdline;
	size_t cmdline_size;
	uint8_t *dso_debug;
	size_t dso_debug_size;
} dumpkit_linux;

typedef struct minidump {
	bool big_endian;
	uint8_t *mem;
	size_t dump_size;
	uint32_t load_flags;
	uint8_t sig[32];
	uint8_t uuid[16];
	MINIDUMP_HEADER header;
	MINIDUMP_HEADER *hdr;
	uint8_t *dirs;
	size_t stream_count;
	uint8_t *thread_list;
	uint8_t *threadex_list;
	uint8_t *threadinfo_list;
	uint8_t *memory_list;
	uint8_t *memory64_list;
	uint8_t *memoryinfo_list;
	uint8_t *module_list;
	uint8_t *exception_stream;
	uint8_t *system_info;
	uint8_t *function_table_stream;
	uint8_t *unloaded_module_list;
	uint8_t *miscinfo;
	uint8_t *miscinfo2;
	struct {
		dumpkit_linux Linux;
	} dumpkit;
	uint64_t flags;
} minidump_t;

typedef struct minidump_lx_status {
	uint64_t FDSize, VmPeak, VmSize, VmLck, VmHWM, VmRSS, VmStk, VmData,
	    VmExe, VmLib, VmPTE, VmSwap, voluntary_ctxt_switches,
	    nonvoluntary_ctxt_switches, SigPnd, ShdPnd, Threads;
} minidump_lx_status;

typedef struct minidump_stream_iterator {
	const uint8_t *cursor;
	size_t stream_count;
	size_t index;
	size_t dump_size;
	uint8_t *mem;
	bool big_endian;
} minidump_stream_iterator;

typedef struct minidump_stream_entry {
	MINIDUMP_DIRECTORY dir;
	uint32_t type;
	uint8_t *stream;
	size_t stream_size;
} minidump_stream_entry;

typedef struct minidump_thread_iterator {
	const uint8_t *cursor;
	uint32_t n_thread;
	uint32_t index;
	const minidump_t *dump;
} minidump_thread_iterator;

typedef struct minidump_module_iterator {
	const uint8_t *module_list;
	uint32_t index;
	const minidump_t *dump;
} minidump_module_iterator;

typedef struct minidump_raw_memory_iterator {
	const uint8_t *memory_list;
	uint32_t index;
	const minidump_t *dump;
} minidump_raw_memory_iterator;

typedef struct minidump_raw_register_iterator {
	minidump_thread_iterator thread_iter;
	const minidump_t *dump;
} minidump_raw_register_iterator;

typedef struct minidump_procfile_iterator {
	uint8_t *raw;
	// The copying form's line buffer, held inline so an iterator abandoned
	// before DONE leaks nothing.
	char block[4096];
	size_t index;
	size_t procfile_size;
	size_t offset;
	linux_procfile_types_t type;
} minidump_procfile_iterator;

bool minidump_load(const char *file, void *object, minidump_t *dump,
    size_t objsize, minidump_load_flags_t flag, minidump_error_t *error);
bool minidump_unload(minidump_t *dump);

void minidump_stream_iterator_init(
    minidump_stream_iterator *iter, const minidump_t *dump);
minidump_iterator_res_t minidump_stream_iterator_next(
    minidump_stream_iterator *iter, minidump_stream_entry *entry);

void minidump_thread_iterator_init(
    minidump_thread_iterator *iter, const minidump_t *dump);
minidump_iterator_res_t minidump_thread_iterator_next(
    minidump_thread_iterator *iter, MINIDUMP_THREAD *thread);
// The thread's 1232-byte amd64 context, or null when it is not inside the bytes.
const uint8_t *minidump_thread_context64(
    const minidump_t *dump, const MINIDUMP_THREAD *thread);
// The UTF-16 text of the MINIDUMP_STRING at rva; its length in bytes in *len.
const uint8_t *minidump_get_minidump_string(
    const minidump_t *dump, uint32_t rva, uint32_t *len);

bool minidump_systeminfo_stat(
    const minidump_t *dump, MINIDUMP_SYSTEM_INFO *record);
bool minidump_exception_stat(
    const minidump_t *dump, MINIDUMP_EXCEPTION *record);
const char *minidump_exception_classifier(const minidump_t *dump);
bool minidump_process_bitness(const minidump_t *dump, int *arch);

uint8_t *minidump_resolve_memory_descriptor(const minidump_t *dump,
    const MINIDUMP_MEMORY_DESCRIPTOR *desc, uint64_t *base, size_t *size);
uint8_t *minidump_virtual_to_memory(
    const minidump_t *dump, uint64_t addr, size_t *size);
bool minidump_read(
    const minidump_t *dump, uint64_t addr, void *buf, size_t buf_sz);

bool minidump_procfile_iterator_init(minidump_procfile_iterator *iter,
    const minidump_t *dump, linux_procfile_types_t type);
minidump_iterator_res_t minidump_procfile_iterator_next(
    minidump_procfile_iterator *iter, char **cursor);
bool minidump_raw_procfile_iterator_init(minidump_procfile_iterator *iter,
    const minidump_t *dump, linux_procfile_types_t type);
minidump_iterator_res_t minidump_raw_procfile_iterator_next(
    minidump_procfile_iterator *iter, char **cursor, size_t *length);

bool minidump_raw_module_path_iterator_init(
    minidump_module_iterator *iter, const minidump_t *dump);
minidump_iterator_res_t minidump_raw_module_path_iterator_next(
    minidump_module_iterator *iter, uint8_t **path, uint32_t *Length);

void minidump_raw_memory_iterator_init(
    minidump_raw_memory_iterator *iter, const minidump_t *dump);
bool minidump_raw_memory_data_iterator_init(
    minidump_raw_memory_iterator *iter, const minidump_t *dump);
minidump_iterator_res_t minidump_raw_memory_data_iterator_next(
    minidump_raw_memory_iterator *iter, uint8_t **data, size_t *size);

bool minidump_raw_register_iterator_init(
    minidump_raw_register_iterator *iter, const minidump_t *dump);
minidump_iterator_res_t minidump_raw_register_iterator_next(
    minidump_raw_register_iterator *iter, uint8_t **data, size_t *size);

bool minidump_raw_environ_region(const minidump_t *dump, uint8_t **data,
    size_t *length, minidump_error_t *error);
bool minidump_peb_environ(
    const minidump_t *dump, uint8_t **data, size_t *length);
bool minidump_raw_lx_status(
    const minidump_t *dump, minidump_lx_status *lxs, minidump_error_t *error);
