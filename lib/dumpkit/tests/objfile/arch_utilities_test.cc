/*
 * Compares two lookups of CPU type and subtype: the plain NX table, and the Dumpkit one, which
 * adds records of its own for certain pairs and otherwise gives the table's answer. Records are
 * compared as text when their content matters and by pointer when the same object must come back.
 * Choosing an entry from a fat file's list and concurrent requests are covered as well.
 */
#include "dumpkit/common/mac/arch_utilities.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dumpkit {
namespace {

std::string
Describe(const NXArchInfo *info)
{
	if (!info)
		return "none";
	return std::string(info->name) + " " + std::to_string(info->cputype) +
	    "," + std::to_string(info->cpusubtype) + " " + info->description;
}

TEST(ArchUtilities, LookupsByCpuTypeAndSubtype)
{
	struct Case {
		int32_t type, subtype;
		std::string table, dumpkit;
	};
	// A subtype without an exact match falls back to a general entry of its type, so 7,4 gives
	// 7,3. An unknown type gives none. The int32_t casts are needed because braces do not allow
	// the narrowing of 0x80000003.
	const Case cases[] = {
	    {7, 3, "i386 7,3 Intel 80x86", "i386 7,3 Intel 80x86"},
	    {7, 4, "i386 7,3 Intel 80x86", "i386 7,3 Intel 80x86"},
	    {0x01000007, int32_t(0x80000003), "x86_64 16777223,3 Intel x86-64",
	        "x86_64 16777223,3 Intel x86-64"},
	    {0x01000007, 8, "x86_64h 16777223,8 Intel x86-64h Haswell",
	        "x86_64h 16777223,8 Intel x86-64h Haswell"},
	    {0x0100000C, 0, "arm64 16777228,0 ARM64",
	        "arm64 16777228,0 arm 64"},
	    {0x0100000C, 1, "arm64 16777228,0 ARM64", "arm64 16777228,0 ARM64"},
	    {0x0100000C, 2, "arm64e 16777228,2 ARM64e",
	        "arm64e 16777228,2 arm 64"},
	    {0x0100000C, int32_t(0x80000002), "arm64 16777228,0 ARM64",
	        "arm64 16777228,0 ARM64"},
	    {12, 9, "arm 12,0 ARM", "arm 12,0 ARM"},
	    {12, 11, "arm 12,0 ARM", "armv7s 12,11 arm v7s"},
	    {18, 100, "ppc 18,0 PowerPC", "ppc 18,0 PowerPC"},
	    {0x01000012, 0, "none", "none"},
	    {0, 0, "none", "none"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(
		    std::to_string(c.type) + "," + std::to_string(c.subtype));
		EXPECT_EQ(Describe(NXGetArchInfoFromCpuType(c.type, c.subtype)),
		    c.table);
		EXPECT_EQ(
		    Describe(DumpkitGetArchInfoFromCpuType(c.type, c.subtype)),
		    c.dumpkit);
	}
	EXPECT_EQ(std::string(NXGetLocalArchInfo()->name), "x86_64");
	// A record made for a pair the table lacks is kept: asked again, the same.
	const NXArchInfo *made = DumpkitGetArchInfoFromCpuType(0x0100000C, 2);
	ASSERT_NE(made, nullptr);
	EXPECT_EQ(DumpkitGetArchInfoFromCpuType(0x0100000C, 2), made);
}

TEST(ArchUtilities, BestFatArch)
{
	const fat_arch archs[] = {{12, 9, 0, 0, 0}, {12, 11, 0, 0, 0}};
	// Subtype 0 matches neither entry exactly, so the first with the right type wins; 11 matches
	// exactly and is preferred although it comes second.
	EXPECT_EQ(NXFindBestFatArch(12, 0, archs, 2), &archs[0]);
	EXPECT_EQ(NXFindBestFatArch(12, 11, archs, 2), &archs[1]);
	EXPECT_EQ(NXFindBestFatArch(7, 3, archs, 2), nullptr);
	EXPECT_EQ(NXFindBestFatArch(12, 0, archs, 0), nullptr);
}

// Concurrent first requests see one record.
TEST(ArchUtilities, ExtraRecordsAreBuiltOnce)
{
	std::vector<const NXArchInfo *> seen(8);
	std::vector<std::thread> threads;
	for (size_t i = 0; i < seen.size(); i++)
		threads.emplace_back([&seen, i] {
			// Each thread writes only its own element, and the vector is never resized, so no lock
			// is needed. The results are read after every thread has been joined.
			seen[i] = DumpkitGetArchInfoFromCpuType(12, 11);
		});
	for (auto &t : threads)
		t.join();
	ASSERT_NE(seen[0], nullptr);
	EXPECT_EQ(Describe(seen[0]), "armv7s 12,11 arm v7s");
	for (const NXArchInfo *info : seen)
		EXPECT_EQ(info, seen[0]);
}

} // namespace
} // namespace dumpkit
