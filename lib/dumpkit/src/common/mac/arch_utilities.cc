/*
 * Looks up CPU type and subtype pairs in a fixed table of architectures, and picks the closest
 * entry from a caller's fat_arch list. Both searches share one template that prefers an exact pair
 * and then settles for the CPU type alone. The dumpkit lookup first tries its own arm64, arm64e
 * and armv7s records and leaves the rest to the table. The NXArchInfo results point to static
 * storage, so callers must not free them.
 */
#include "dumpkit/common/mac/arch_utilities.h"

#include <cstddef>

namespace {

constexpr int32_t kCpuTypeX86 = 7;
constexpr int32_t kCpuTypeX86_64 = 0x01000007;
constexpr int32_t kCpuTypeArm = 12;
constexpr int32_t kCpuTypeArm64 = 0x0100000C;
constexpr int32_t kCpuTypePowerPC = 18;

// Row order matters: ArmVariant copies row 3 and NXGetLocalArchInfo returns row 1, and a subtype
// with no row of its own gets the first row of its CPU type, so x86_64 has to stay ahead of
// x86_64h.
const NXArchInfo kKnownArchitectures[] = {
    {"i386", kCpuTypeX86, 3, NX_LittleEndian, "Intel 80x86"},
    {"x86_64", kCpuTypeX86_64, 3, NX_LittleEndian, "Intel x86-64"},
    {"x86_64h", kCpuTypeX86_64, 8, NX_LittleEndian, "Intel x86-64h Haswell"},
    {"arm", kCpuTypeArm, 0, NX_LittleEndian, "ARM"},
    {"arm64", kCpuTypeArm64, 0, NX_LittleEndian, "ARM64"},
    {"arm64e", kCpuTypeArm64, 2, NX_LittleEndian, "ARM64e"},
    {"ppc", kCpuTypePowerPC, 0, NX_BigEndian, "PowerPC"},
};

template <typename T>
const T *
BestMatch(int32_t cputype, int32_t cpusubtype, const T *items, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		if (static_cast<int32_t>(items[i].cputype) == cputype &&
		    static_cast<int32_t>(items[i].cpusubtype) == cpusubtype)
			return &items[i];
	}
	// No exact pair: a table lookup of arm64 with subtype 1 ends here on the arm64 row, subtype 0.
	for (size_t i = 0; i < count; i++) {
		if (static_cast<int32_t>(items[i].cputype) == cputype)
			return &items[i];
	}
	return nullptr;
}

// A copy of the "arm" row with the given fields replaced.
NXArchInfo
ArmVariant(const char *name, int32_t cputype, int32_t cpusubtype,
    const char *description)
{
	NXArchInfo info = kKnownArchitectures[3];
	info.name = name;
	info.cputype = cputype;
	info.cpusubtype = cpusubtype;
	info.description = description;
	return info;
}

// Function-local statics: built once on first request, thread-safely.
const NXArchInfo *
ArchInfo_arm64(int32_t cpu_subtype)
{
	if (cpu_subtype == 0) {
		static const NXArchInfo arm64 =
		    ArmVariant("arm64", kCpuTypeArm64, 0, "arm 64");
		return &arm64;
	}
	if (cpu_subtype == 2) {
		static const NXArchInfo arm64e =
		    ArmVariant("arm64e", kCpuTypeArm64, 2, "arm 64");
		return &arm64e;
	}
	return nullptr;
}

const NXArchInfo *
ArchInfoArmv7s()
{
	static const NXArchInfo armv7s =
	    ArmVariant("armv7s", kCpuTypeArm, 11, "arm v7s");
	return &armv7s;
}

} // namespace

const NXArchInfo *
NXGetLocalArchInfo()
{
	return &kKnownArchitectures[1];
}

const NXArchInfo *
NXGetArchInfoFromCpuType(int32_t cputype, int32_t cpusubtype)
{
	return BestMatch(cputype, cpusubtype, kKnownArchitectures,
	    sizeof kKnownArchitectures / sizeof kKnownArchitectures[0]);
}

const fat_arch *
NXFindBestFatArch(int32_t cputype, int32_t cpusubtype,
    const fat_arch *fat_archs, uint32_t nfat_archs)
{
	if (!fat_archs)
		return nullptr;
	return BestMatch(cputype, cpusubtype, fat_archs, nfat_archs);
}

namespace dumpkit {

const NXArchInfo *
DumpkitGetArchInfoFromCpuType(int32_t cpu_type, int32_t cpu_subtype)
{
	if (cpu_type == kCpuTypeArm64) {
		if (const NXArchInfo *info = ArchInfo_arm64(cpu_subtype))
			return info;
	}
	// The table has no row for ARM subtype 11, so without this test the lookup would settle for
	// the generic arm row.
	if (cpu_type == kCpuTypeArm && cpu_subtype == 11)
		return ArchInfoArmv7s();
	return NXGetArchInfoFromCpuType(cpu_type, cpu_subtype);
}

} // namespace dumpkit
