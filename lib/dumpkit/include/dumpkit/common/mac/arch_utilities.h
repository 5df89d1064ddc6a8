// Mach-O CPU architectures: the fixed table of known (CPU type, subtype)
// pairs with their names, and the best-match rule used to pick a member of a
// fat file. These are this program's own operations over a constant table,
// named after the Mach-O tool interface; nothing is taken from the host.
#pragma once

#include <cstdint>

enum NXByteOrder {
	NX_UnknownByteOrder = 0,
	NX_LittleEndian = 1,
	NX_BigEndian = 2
};

struct NXArchInfo {
	const char *name;
	int32_t cputype;
	int32_t cpusubtype;
	NXByteOrder byteorder;
	const char *description;
};

// A fat-file member entry in host byte order.
struct fat_arch {
	uint32_t cputype;
	uint32_t cpusubtype;
	uint32_t offset;
	uint32_t size;
	uint32_t align;
};

// The machine this program runs on: always "x86_64".
const NXArchInfo *NXGetLocalArchInfo();
// The first table row with exactly this pair, else the first with this CPU
// type, else none.
const NXArchInfo *NXGetArchInfoFromCpuType(int32_t cputype, int32_t cpusubtype);
// The same rule over a list of fat-file members.
const fat_arch *NXFindBestFatArch(int32_t cputype, int32_t cpusubtype,
    const fat_arch *fat_archs, uint32_t nfat_archs);

namespace dumpkit {

// As NXGetArchInfoFromCpuType, plus records for arm64 (subtype 0), arm64e
// (subtype 2) and armv7s (12, 11). Records are never freed by callers.
const NXArchInfo *DumpkitGetArchInfoFromCpuType(
    int32_t cpu_type, int32_t cpu_subtype);

} // namespace dumpkit
