// Mach-O file structures and constants (the published format's layouts), in
// host byte order, with the functions that reverse their numeric fields for
// files of the other byte order. Records are filled from file bytes field by
// field through a ByteCursor (DecodeFrom), never by overlaying file bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dumpkit/common/mac/arch_utilities.h"

namespace dumpkit {
class ByteCursor;
}

constexpr uint32_t FAT_MAGIC = 0xCAFEBABE;
constexpr uint32_t FAT_CIGAM = 0xBEBAFECA;
constexpr uint32_t FAT_MAGIC_64 = 0xCAFEBABF;
constexpr uint32_t MH_MAGIC = 0xFEEDFACE;
constexpr uint32_t MH_CIGAM = 0xCEFAEDFE;
constexpr uint32_t MH_MAGIC_64 = 0xFEEDFACF;
constexpr uint32_t MH_CIGAM_64 = 0xCFFAEDFE;

constexpr uint32_t LC_SEGMENT = 0x1;
constexpr uint32_t LC_SYMTAB = 0x2;
constexpr uint32_t LC_SEGMENT_64 = 0x19;
constexpr uint32_t LC_UUID = 0x1B;

constexpr uint32_t SECTION_TYPE = 0xFF;
constexpr uint32_t S_ZEROFILL = 0x01;
constexpr uint32_t S_GB_ZEROFILL = 0x0C;
constexpr uint32_t S_THREAD_LOCAL_ZEROFILL = 0x12;

constexpr int32_t CPU_ARCH_ABI64 = 0x01000000;
constexpr int32_t CPU_TYPE_X86 = 7;
constexpr int32_t CPU_TYPE_ARM = 12;
constexpr int32_t CPU_TYPE_POWERPC = 18;
constexpr int32_t CPU_TYPE_X86_64 = CPU_TYPE_X86 | CPU_ARCH_ABI64;
constexpr int32_t CPU_TYPE_ARM64 = CPU_TYPE_ARM | CPU_ARCH_ABI64;
constexpr int32_t CPU_TYPE_POWERPC64 = CPU_TYPE_POWERPC | CPU_ARCH_ABI64;

struct fat_header {
	uint32_t magic;
	uint32_t nfat_arch;
	static constexpr size_t kSize = 8;
};
constexpr size_t kFatArchSize = 20;

struct mach_header {
	uint32_t magic;
	int32_t cputype;
	int32_t cpusubtype;
	uint32_t filetype;
	uint32_t ncmds;
	uint32_t sizeofcmds;
	uint32_t flags;
	static constexpr size_t kSize = 28;
};

struct mach_header_64 {
	uint32_t magic;
	int32_t cputype;
	int32_t cpusubtype;
	uint32_t filetype;
	uint32_t ncmds;
	uint32_t sizeofcmds;
	uint32_t flags;
	uint32_t reserved;
	static constexpr size_t kSize = 32;
};

struct load_command {
	uint32_t cmd;
	uint32_t cmdsize;
	static constexpr size_t kSize = 8;
};

struct segment_command {
	uint32_t cmd;
	uint32_t cmdsize;
	char segname[16];
	uint32_t vmaddr, vmsize, fileoff, filesize;
	int32_t maxprot, initprot;
	uint32_t nsects, flags;
	static constexpr size_t kSize = 56;
};

struct segment_command_64 {
	uint32_t cmd;
	uint32_t cmdsize;
	char segname[16];
	uint64_t vmaddr, vmsize, fileoff, filesize;
	int32_t maxprot, initprot;
	uint32_t nsects, flags;
	static constexpr size_t kSize = 72;
};

struct section {
	char sectname[16];
	char segname[16];
	uint32_t addr, size, offset, align, reloff, nreloc, flags, reserved1,
	    reserved2;
	static constexpr size_t kSize = 68;
};

struct section_64 {
	char sectname[16];
	char segname[16];
	uint64_t addr, size;
	uint32_t offset, align, reloff, nreloc, flags, reserved1, reserved2,
	    reserved3;
	static constexpr size_t kSize = 80;
};

struct dumpkit_uuid_command {
	uint32_t cmd;
	uint32_t cmdsize;
	uint8_t uuid[16];
	static constexpr size_t kSize = 24;
};

// Each fills the record from the cursor's next kSize bytes in the cursor's
// byte order; false (record untouched or partly filled) when they are short.
bool DecodeFrom(dumpkit::ByteCursor *c, fat_header *h);
bool DecodeFrom(dumpkit::ByteCursor *c, fat_arch *a);
bool DecodeFrom(dumpkit::ByteCursor *c, mach_header *h);
bool DecodeFrom(dumpkit::ByteCursor *c, mach_header_64 *h);
bool DecodeFrom(dumpkit::ByteCursor *c, load_command *lc);
bool DecodeFrom(dumpkit::ByteCursor *c, segment_command *sc);
bool DecodeFrom(dumpkit::ByteCursor *c, segment_command_64 *sc);
bool DecodeFrom(dumpkit::ByteCursor *c, section *s);
bool DecodeFrom(dumpkit::ByteCursor *c, section_64 *s);
bool DecodeFrom(dumpkit::ByteCursor *c, dumpkit_uuid_command *uc);

// Reverse the byte order of every numeric field in place; names and byte
// arrays keep their order.
void dumpkit_swap_uuid_command(dumpkit_uuid_command *uc);
void dumpkit_swap_load_command(load_command *lc);
void dumpkit_swap_segment_command(segment_command *sc);
void dumpkit_swap_segment_command_64(segment_command_64 *sc);
void dumpkit_swap_fat_header(fat_header *fh);
void dumpkit_swap_fat_arch(fat_arch *fa, uint32_t narchs);
void dumpkit_swap_mach_header(mach_header *h);
void dumpkit_swap_mach_header_64(mach_header_64 *h);
void dumpkit_swap_section(section *s, uint32_t nsects);
void dumpkit_swap_section_64(section_64 *s, uint32_t nsects);
