// Records and constants of the published minidump format, as this library
// holds them once read: plain structures in host byte order. Nothing here is
// ever overlaid on file bytes; every reader decodes its record field by field
// through a ByteCursor in the dump's byte order, so these structures need no
// packing and their in-memory sizes are not the file sizes (those are the
// k*Size constants).
#pragma once

#include <cstdint>

namespace dumpkit {

// An offset from the start of the dump file, not an address in the dumped process. At 32 bits it
// cannot reach past the first 4 GiB.
typedef uint32_t MDRVA;

// A dump in the other byte order shows this word as 0x4d444d50, which lets a reader detect that it
// must swap.
constexpr uint32_t MD_HEADER_SIGNATURE = 0x504d444d; // "MDMP"
// The format keeps its version in the low 16 bits of the header's version word; the upper half is
// implementation-specific, so comparing the whole word would refuse valid dumps.
constexpr uint32_t MD_HEADER_VERSION = 0x0000a793;

// Sizes of records in the file.
constexpr uint32_t kMDRawHeaderSize = 32;
constexpr uint32_t kMDRawDirectorySize = 12;
constexpr uint32_t kMDMemoryDescriptorSize = 16;
constexpr uint32_t kMDMemory64DescriptorSize = 16;
constexpr uint32_t kMDRawThreadSize = 48;
constexpr uint32_t kMDRawModuleSize = 108;
constexpr uint32_t kMDRawUnloadedModuleSize = 24;
constexpr uint32_t kMDRawMemoryInfoListSize = 16;
constexpr uint32_t kMDRawMemoryInfoSize = 48;
constexpr uint32_t kMDRawSystemInfoSize = 56;
constexpr uint32_t kMDRawExceptionStreamSize = 168;
constexpr uint32_t kMDRawAssertionInfoSize = 776;
constexpr uint32_t kMDRawDumpkitInfoSize = 12;

// The fixed underlying type lets a value hold any 32-bit number from a directory, including types
// not listed here. A switch over it therefore still needs a path for unknown values.
enum MDStreamType : uint32_t {
	MD_UNUSED_STREAM = 0,
	MD_RESERVED_STREAM_0 = 1,
	MD_RESERVED_STREAM_1 = 2,
	MD_THREAD_LIST_STREAM = 3,
	MD_MODULE_LIST_STREAM = 4,
	MD_MEMORY_LIST_STREAM = 5,
	MD_EXCEPTION_STREAM = 6,
	MD_SYSTEM_INFO_STREAM = 7,
	MD_THREAD_EX_LIST_STREAM = 8,
	MD_MEMORY_64_LIST_STREAM = 9,
	MD_COMMENT_STREAM_A = 10,
	MD_COMMENT_STREAM_W = 11,
	MD_HANDLE_DATA_STREAM = 12,
	MD_FUNCTION_TABLE_STREAM = 13,
	MD_UNLOADED_MODULE_LIST_STREAM = 14,
	MD_MISC_INFO_STREAM = 15,
	MD_MEMORY_INFO_LIST_STREAM = 16,
	MD_THREAD_INFO_LIST_STREAM = 17,
	MD_HANDLE_OPERATION_LIST_STREAM = 18,
	MD_TOKEN_STREAM = 19,
	MD_JAVASCRIPT_DATA_STREAM = 20,
	MD_SYSTEM_MEMORY_INFO_STREAM = 21,
	MD_PROCESS_VM_COUNTERS_STREAM = 22,
	// The format reserves the numbers up to this one; the extension streams below all lie above
	// it.
	MD_LAST_RESERVED_STREAM = 0x0000ffff,
	MD_DUMPKIT_INFO_STREAM = 0x47670001,
	MD_ASSERTION_INFO_STREAM = 0x47670002,
	MD_LINUX_CPU_INFO = 0x47670003,
	MD_LINUX_PROC_STATUS = 0x47670004,
	MD_LINUX_LSB_RELEASE = 0x47670005,
	MD_LINUX_CMD_LINE = 0x47670006,
	MD_LINUX_ENVIRON = 0x47670007,
	MD_LINUX_AUXV = 0x47670008,
	MD_LINUX_MAPS = 0x47670009,
	MD_LINUX_DSO_DEBUG = 0x4767000a,
	MD_CRASHPAD_INFO_STREAM = 0x43500001,
};

enum MDCPUArchitecture : uint16_t {
	MD_CPU_ARCHITECTURE_X86 = 0,
	MD_CPU_ARCHITECTURE_MIPS = 1,
	MD_CPU_ARCHITECTURE_ALPHA = 2,
	MD_CPU_ARCHITECTURE_PPC = 3,
	MD_CPU_ARCHITECTURE_SHX = 4,
	MD_CPU_ARCHITECTURE_ARM = 5,
	MD_CPU_ARCHITECTURE_IA64 = 6,
	MD_CPU_ARCHITECTURE_ALPHA64 = 7,
	MD_CPU_ARCHITECTURE_MSIL = 8,
	MD_CPU_ARCHITECTURE_AMD64 = 9,
	MD_CPU_ARCHITECTURE_X86_WIN64 = 10,
	MD_CPU_ARCHITECTURE_ARM64 = 12,
	MD_CPU_ARCHITECTURE_SPARC = 0x8001,
	MD_CPU_ARCHITECTURE_PPC64 = 0x8002,
	MD_CPU_ARCHITECTURE_ARM64_OLD = 0x8003,
	MD_CPU_ARCHITECTURE_MIPS64 = 0x8004,
	MD_CPU_ARCHITECTURE_UNKNOWN = 0xffff,
};

enum MDOSPlatform : uint32_t {
	MD_OS_WIN32S = 0,
	MD_OS_WIN32_WINDOWS = 1,
	MD_OS_WIN32_NT = 2,
	MD_OS_WIN32_CE = 3,
	MD_OS_UNIX = 0x8000,
	MD_OS_MAC_OS_X = 0x8101,
	MD_OS_IOS = 0x8102,
	MD_OS_LINUX = 0x8201,
	MD_OS_SOLARIS = 0x8202,
	MD_OS_ANDROID = 0x8203,
	MD_OS_PS3 = 0x8204,
	MD_OS_NACL = 0x8205,
	MD_OS_FUCHSIA = 0x8206,
};

struct MDLocationDescriptor {
	uint32_t data_size;
	MDRVA rva;
};

// Maps process addresses to file bytes: with a start of 0x7000, a size of 0x100 and an rva of
// 0x400, address 0x7010 is found at file offset 0x410.
struct MDMemoryDescriptor {
	uint64_t start_of_memory_range;
	MDLocationDescriptor memory;
};

// Carries no file offset. The ranges' bytes lie back to back from one base offset given by the
// list, so a range is found by adding the sizes before it: after ranges of 0x1000 and 0x2000
// bytes, the third starts at base + 0x3000.
struct MDMemory64Descriptor {
	uint64_t start_of_memory_range;
	uint64_t data_size;
};

struct MDRawHeader {
	uint32_t signature;
	uint32_t version;
	// The directory takes this many 12-byte entries from stream_directory_rva on, so three streams
	// need 36 bytes.
	uint32_t stream_count;
	MDRVA stream_directory_rva;
	uint32_t checksum;
	uint32_t time_date_stamp;
	uint64_t flags;
};

struct MDRawDirectory {
	uint32_t stream_type;
	MDLocationDescriptor location;
};

// The first three fields are integers and follow the dump's byte order; data4 is a plain run of
// bytes that must not be swapped.
struct MDGUID {
	uint32_t data1;
	uint16_t data2;
	uint16_t data3;
	uint8_t data4[8];
};

struct MDRawThread {
	uint32_t thread_id;
	uint32_t suspend_count;
	uint32_t priority_class;
	uint32_t priority;
	uint64_t teb;
	MDMemoryDescriptor stack;
	MDLocationDescriptor thread_context;
};

struct MDVSFixedFileInfo {
	uint32_t signature;
	uint32_t struct_version;
	// Each hi/lo pair packs four 16-bit parts: 0x00010002 and 0x00030004 stand for version
	// 1.2.3.4.
	uint32_t file_version_hi;
	uint32_t file_version_lo;
	uint32_t product_version_hi;
	uint32_t product_version_lo;
	uint32_t file_flags_mask;
	uint32_t file_flags;
	uint32_t file_os;
	uint32_t file_type;
	uint32_t file_subtype;
	uint32_t file_date_hi;
	uint32_t file_date_lo;
};

constexpr uint32_t MD_VSFIXEDFILEINFO_SIGNATURE = 0xfeef04bd;
constexpr uint32_t MD_VSFIXEDFILEINFO_VERSION = 0x00010000;

// The fields add up to 108 bytes in the file, but 8-byte alignment rounds the structure up to 112,
// so stepping through a file's module array by sizeof would drift by four bytes a module.
struct MDRawModule {
	uint64_t base_of_image;
	uint32_t size_of_image;
	uint32_t checksum;
	uint32_t time_date_stamp;
	// Leads to a length-prefixed UTF-16 string, the form Minidump::ReadString decodes.
	MDRVA module_name_rva;
	MDVSFixedFileInfo version_info;
	MDLocationDescriptor cv_record;
	MDLocationDescriptor misc_record;
	uint32_t reserved0[2];
	uint32_t reserved1[2];
};

struct MDRawUnloadedModule {
	uint64_t base_of_image;
	uint32_t size_of_image;
	uint32_t checksum;
	uint32_t time_date_stamp;
	MDRVA module_name_rva;
};

// CodeView record signatures and the fixed parts of the records.
constexpr uint32_t MD_CVINFOPDB70_SIGNATURE = 0x53445352; // "RSDS"
constexpr uint32_t MD_CVINFOPDB20_SIGNATURE = 0x3031424e; // "NB10"
constexpr uint32_t MD_CVINFOELF_SIGNATURE = 0x4270454c;   // "LEpB"
constexpr uint32_t MD_CVINFOUNKNOWN_SIGNATURE = 0xffffffff;
// Signature, 16-byte GUID and age: 4 + 16 + 4 = 24. The PDB file name follows and is not counted.
constexpr uint32_t MDCVInfoPDB70_minsize = 24;
constexpr uint32_t MDCVInfoPDB20_minsize = 16;
// Only the signature is fixed. The rest of the record is the build identifier, whose length is the
// record size less 4: a 24-byte record holds 20 bytes of it.
constexpr uint32_t MDCVInfoELF_minsize = 4;
constexpr uint32_t MDImageDebugMisc_minsize = 12;

// Entry i starts at size_of_header + i * size_of_entry, so entry 2 is at 16 + 2 * 48 = 112. The
// count is 64 bits wide and the product can wrap: 48 times 2^60 gives 0, so the count needs a
// bound before it is multiplied.
struct MDRawMemoryInfoList {
	uint32_t size_of_header;
	uint32_t size_of_entry;
	uint64_t number_of_entries;
};

struct MDRawMemoryInfo {
	uint64_t base_address;
	uint64_t allocation_base;
	uint32_t allocation_protection;
	uint32_t __alignment1;
	uint64_t region_size;
	uint32_t state;
	uint32_t protection;
	uint32_t type;
	uint32_t __alignment2;
};

// Protection bits of the published format.
enum MDMemoryProtection : uint32_t {
	MD_MEMORY_PROTECT_NOACCESS = 0x01,
	MD_MEMORY_PROTECT_READONLY = 0x02,
	MD_MEMORY_PROTECT_READWRITE = 0x04,
	MD_MEMORY_PROTECT_WRITECOPY = 0x08,
	MD_MEMORY_PROTECT_EXECUTE = 0x10,
	MD_MEMORY_PROTECT_EXECUTE_READ = 0x20,
	MD_MEMORY_PROTECT_EXECUTE_READWRITE = 0x40,
	MD_MEMORY_PROTECT_EXECUTE_WRITECOPY = 0x80,
	MD_MEMORY_PROTECT_GUARD = 0x100,
	MD_MEMORY_PROTECT_NOCACHE = 0x200,
	MD_MEMORY_PROTECT_WRITECOMBINE = 0x400,
};

// The processor architecture decides which member applies. The file always gives the union 24
// bytes, the size of the x86 member, even though the other members fill only 8 or 16.
union MDCPUInformation {
	struct {
		// The twelve characters of the CPUID vendor string, four to a word.
		uint32_t vendor_id[3];
		uint32_t version_information;
		uint32_t feature_information;
		uint32_t amd_extended_cpu_features;
	} x86_cpu_info;
	struct {
		uint32_t cpuid;
		uint32_t elf_hwcaps;
	} arm_cpu_info;
	struct {
		uint64_t processor_features[2];
	} other_cpu_info;
};

struct MDRawSystemInfo {
	uint16_t processor_architecture;
	uint16_t processor_level;
	uint16_t processor_revision;
	uint8_t number_of_processors;
	uint8_t product_type;
	uint32_t major_version;
	uint32_t minor_version;
	uint32_t build_number;
	uint32_t platform_id;
	MDRVA csd_version_rva;
	uint16_t suite_mask;
	uint16_t reserved2;
	MDCPUInformation cpu;
};

constexpr int MD_EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct MDException {
	uint32_t exception_code;
	uint32_t exception_flags;
	uint64_t exception_record;
	uint64_t exception_address;
	// Comes from the dump and may exceed the array below, so a loop over the parameters must also
	// stop at MD_EXCEPTION_MAXIMUM_PARAMETERS. The file stores all 15 slots whatever this says.
	uint32_t number_parameters;
	uint32_t __align;
	uint64_t exception_information[MD_EXCEPTION_MAXIMUM_PARAMETERS];
};

struct MDRawExceptionStream {
	uint32_t thread_id;
	uint32_t __align;
	MDException exception_record;
	// Locates the registers as they were at the exception, which can differ from those in the same
	// thread's entry in the thread list.
	MDLocationDescriptor thread_context;
};

enum MDAssertionInfoType : uint32_t {
	MD_ASSERTION_INFO_TYPE_UNKNOWN = 0,
	MD_ASSERTION_INFO_TYPE_INVALID_PARAMETER = 1,
	MD_ASSERTION_INFO_TYPE_PURE_VIRTUAL_CALL = 2,
};

struct MDRawAssertionInfo {
	// A text that fills all 128 units has no terminating zero. ConvertUTF16BufferToUTF8String
	// copes with that when given the array's size in bytes, 256, as its limit.
	uint16_t expression[128];
	uint16_t function[128];
	uint16_t file[128];
	uint32_t line;
	uint32_t type;
};

// In a time zone record a year of 0 marks a yearly rule, where day counts the weekday's occurrence
// in the month and 5 means the last: month 10, day_of_week 0, day 5 is the last Sunday of October.
struct MDSystemTime {
	uint16_t year, month, day_of_week, day, hour, minute, second,
	    milliseconds;
};

struct MDTimeZoneInformation {
	// Minutes to add to local time to get UTC, hence negative east of Greenwich: -60 is UTC+1. A
	// daylight_bias of -60 is added on top, giving -120, or UTC+2.
	int32_t bias;
	uint16_t standard_name[32];
	MDSystemTime standard_date;
	int32_t standard_bias;
	uint16_t daylight_name[32];
	MDSystemTime daylight_date;
	int32_t daylight_bias;
};

struct MDXStateFeature {
	uint32_t offset;
	uint32_t size;
};

struct MDXStateConfigFeatureMscInfo {
	uint32_t size_of_info;
	uint32_t context_size;
	// Bit i tells whether features[i] is in use.
	uint64_t enabled_features;
	MDXStateFeature features[64];
};

// The record grew by appending fields, and each size marks where one stage ends: 24 after
// process_kernel_time, 44 after processor_current_idle_state, 232 after time_zone, 832 after
// dbg_bld_str and 1364 after process_cookie.
constexpr uint32_t MD_MISCINFO_SIZE = 24;
constexpr uint32_t MD_MISCINFO2_SIZE = 44;
constexpr uint32_t MD_MISCINFO3_SIZE = 232;
constexpr uint32_t MD_MISCINFO4_SIZE = 832;
constexpr uint32_t MD_MISCINFO5_SIZE = 1364;

// A field means something only if size_of_info reaches it and its bit is set. With a size of 44,
// process_integrity_level is absent even if flags1 has 0x10.
enum MDMiscInfoFlags1 : uint32_t {
	MD_MISCINFO_FLAGS1_PROCESS_ID = 0x00000001,
	MD_MISCINFO_FLAGS1_PROCESS_TIMES = 0x00000002,
	MD_MISCINFO_FLAGS1_PROCESSOR_POWER_INFO = 0x00000004,
	MD_MISCINFO_FLAGS1_PROCESS_INTEGRITY = 0x00000010,
	MD_MISCINFO_FLAGS1_PROCESS_EXECUTE_FLAGS = 0x00000020,
	MD_MISCINFO_FLAGS1_TIMEZONE = 0x00000040,
	MD_MISCINFO_FLAGS1_PROTECTED_PROCESS = 0x00000080,
	MD_MISCINFO_FLAGS1_BUILDSTRING = 0x00000100,
	MD_MISCINFO_FLAGS1_PROCESS_COOKIE = 0x00000200,
};

struct MDRawMiscInfo {
	uint32_t size_of_info;
	uint32_t flags1;
	uint32_t process_id;
	uint32_t process_create_time;
	uint32_t process_user_time;
	uint32_t process_kernel_time;
	uint32_t processor_max_mhz;
	uint32_t processor_current_mhz;
	uint32_t processor_mhz_limit;
	uint32_t processor_max_idle_state;
	uint32_t processor_current_idle_state;
	uint32_t process_integrity_level;
	uint32_t process_execute_flags;
	uint32_t protected_process;
	uint32_t time_zone_id;
	MDTimeZoneInformation time_zone;
	uint16_t build_string[260];
	uint16_t dbg_bld_str[40];
	MDXStateConfigFeatureMscInfo xstate_data;
	uint32_t process_cookie;
};

enum MDDumpkitInfoValidity : uint32_t {
	MD_DUMPKIT_INFO_VALID_DUMP_THREAD_ID = 0x1,
	MD_DUMPKIT_INFO_VALID_REQUESTING_THREAD_ID = 0x2,
};

// Each identifier counts only when its validity bit is set: with validity 0x2,
// requesting_thread_id is usable and dump_thread_id is not.
struct MDRawDumpkitInfo {
	uint32_t validity;
	uint32_t dump_thread_id;
	uint32_t requesting_thread_id;
};

} // namespace dumpkit
