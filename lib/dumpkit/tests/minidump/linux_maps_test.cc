#include "processor/minidump/linux_maps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dump_fixture.h"
#include "log_capture.h"
#include "minidump_builder.h"

namespace dumpkit {
namespace {

using dumpkit_test::LoadedDump;
using dumpkit_test::LogCapture;

TEST(ParseProcMaps, Lines)
{
	std::vector<MappedMemoryRegion> regions;
	ASSERT_TRUE(ParseProcMaps(
	    "08048000-08056000 r-xp 00000000 03:0c 64593   /usr/bin/app\n"
	    "\r\n"
	    "08056000-08058000 rw-p 00000000 00:00 0\r\n"
	    "b7e00000-b7f00000 r--s 00001000 fe:01 12 /lib/a b.so (deleted)\n"
	    "bf000000-bf100000 rwxS 00000000 00:00 0 [stack]\n",
	    &regions));
	ASSERT_EQ(regions.size(), 4u);
	EXPECT_EQ(regions[0].start, 0x08048000u);
	EXPECT_EQ(regions[0].end, 0x08056000u);
	EXPECT_EQ(regions[0].permissions, 0xd);
	EXPECT_EQ(regions[0].offset, 0u);
	EXPECT_EQ(regions[0].major_device, 3);
	EXPECT_EQ(regions[0].minor_device, 12);
	EXPECT_EQ(regions[0].inode, 64593u);
	EXPECT_EQ(regions[0].path, "/usr/bin/app");
	EXPECT_EQ(regions[0].line,
	    "08048000-08056000 r-xp 00000000 03:0c 64593   /usr/bin/app");
	EXPECT_EQ(regions[1].path, "");
	EXPECT_EQ(regions[1].permissions,
	    MappedMemoryRegion::READ | MappedMemoryRegion::WRITE |
	        MappedMemoryRegion::PRIVATE);
	EXPECT_EQ(regions[2].path, "/lib/a b.so (deleted)");
	EXPECT_EQ(regions[2].permissions, MappedMemoryRegion::READ);
	EXPECT_EQ(regions[2].offset, 0x1000u);
	EXPECT_EQ(regions[3].path, "[stack]");
}

TEST(ParseProcMaps, Refusals)
{
	struct Case {
		const char *input;
		const char *message;
	};
	const Case cases[] = {
	    {"08048000-08056000 r-xp 00000000 03:0c 64593 /a",
	        "Input doesn't end in newline"},
	    {"08048000-08056000 rwxq 00000000 03:0c 64593 /a\n", ""},
	    {"not a maps line\n", "sscanf failed for line: not a maps line"},
	};
	for (const Case &c : cases) {
		LogCapture log;
		std::vector<MappedMemoryRegion> regions(1);
		EXPECT_FALSE(ParseProcMaps(c.input, &regions)) << c.input;
		EXPECT_EQ(regions.size(), 1u);
		if (*c.message)
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
		else
			EXPECT_EQ(log.error(), "");
	}
	std::vector<MappedMemoryRegion> regions(3);
	EXPECT_TRUE(ParseProcMaps("", &regions));
	EXPECT_TRUE(regions.empty());
}

// The maps of this very process: a code address of the test lies in an
// executable mapping.
TEST(ParseProcMaps, ReadsOwnMaps)
{
	std::ifstream in("/proc/self/maps");
	std::stringstream text;
	text << in.rdbuf();
	std::vector<MappedMemoryRegion> regions;
	ASSERT_TRUE(ParseProcMaps(text.str(), &regions));
	ASSERT_FALSE(regions.empty());
	const uint64_t code = reinterpret_cast<uint64_t>(&ParseProcMaps);
	bool found = false;
	for (const MappedMemoryRegion &region : regions) {
		if (region.start <= code && code < region.end) {
			found = true;
			EXPECT_TRUE(
			    region.permissions & MappedMemoryRegion::EXECUTE);
			EXPECT_FALSE(region.path.empty());
		}
	}
	EXPECT_TRUE(found);
}

class MapsOrders : public dumpkit_test::BothOrders {};
BOTH_BYTE_ORDERS(MapsOrders);

TEST_P(MapsOrders, MapsStream)
{
	synth::Dump builder(endian());
	builder.LinuxMaps("00400000-00401000 r-xp 00000000 08:01 10 /bin/app\n"
	                  "7ffc0000-7ffd0000 rw-p 00000000 00:00 0 [stack]\n");
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpLinuxMapsList *maps = loaded.dump.GetLinuxMapsList();
	ASSERT_TRUE(maps);
	ASSERT_EQ(maps->get_maps_count(), 2u);
	const MinidumpLinuxMaps *app = maps->GetLinuxMapsForAddress(0x400fff);
	ASSERT_TRUE(app);
	EXPECT_EQ(app->GetPathname(), "/bin/app");
	EXPECT_TRUE(app->IsExecutable());
	EXPECT_EQ(app->GetSize(), 0x1000u);
	EXPECT_EQ(maps->GetLinuxMapsAtIndex(1)->GetPathname(), "[stack]");
	LogCapture log;
	EXPECT_EQ(maps->GetLinuxMapsForAddress(0x401000), nullptr);
	EXPECT_TRUE(
	    log.ErrorHas("MinidumpLinuxMapsList has no mapping at 0x401000"));
	EXPECT_EQ(maps->GetLinuxMapsAtIndex(2), nullptr);
	EXPECT_TRUE(
	    log.ErrorHas("MinidumpLinuxMapsList index of out range: 2/2"));
}

TEST(LinuxMaps, EmptyAndOversizedStreams)
{
	LoadedDump empty(synth::Dump().LinuxMaps("").Bytes());
	ASSERT_TRUE(empty.dump.Read());
	ASSERT_TRUE(empty.dump.GetLinuxMapsList());
	EXPECT_EQ(empty.dump.GetLinuxMapsList()->get_maps_count(), 0u);

	// A directory entry claiming 3 GiB of maps text in a small dump.
	synth::Dump builder;
	builder.LinuxMaps("x\n");
	std::string bytes = builder.Bytes();
	synth::Section size;
	size.U32(0xc0000000u);
	bytes.replace(32 + 4, 4, size.data());
	LoadedDump oversized(bytes);
	ASSERT_TRUE(oversized.dump.Read());
	LogCapture log;
	EXPECT_EQ(oversized.dump.GetLinuxMapsList(), nullptr);
	EXPECT_TRUE(log.ErrorHas("MinidumpLinuxMapsList failed to read bytes"));
}

} // namespace
} // namespace dumpkit
