/*
 * Checks how a minidump's thread list, memory lists and memory info list are read, mostly in both
 * byte orders. A test assembles stream bytes with the synth builders, wraps them in a LoadedDump,
 * calls Read() and then asks for the list it needs. Read() succeeds even when such a list is
 * malformed, so a refusal shows up as a null list from the getter, usually checked together with a
 * logged error. Where a message matters, a LogCapture is set up before the call that logs it.
 * Accepted lists go on to lookups by index, identifier or address and to typed reads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dump_fixture.h"
#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/minidump/minidump_thread.h"
#include "log_capture.h"
#include "minidump_builder.h"
#include "processor/minidump/minidump_memory.h"

namespace dumpkit {
namespace {

using dumpkit_test::LoadedDump;
using dumpkit_test::LogCapture;

class ThreadOrders : public dumpkit_test::BothOrders {};
BOTH_BYTE_ORDERS(ThreadOrders);

TEST_P(ThreadOrders, ThreadsWithStacksAndContexts)
{
	synth::Stack stack1(endian(), 0x7fff0000);
	// The words add up to 8 + 4 + 4 = 16 bytes, the region size expected below, and place the
	// 32-bit values at offsets 8 and 12.
	stack1.Word(64, 0x1122334455667788ull)
	    .Word(32, 0xaabbccdd)
	    .Word(32, 0x1234);
	synth::Stack stack2(endian(), 0x7ffe0000);
	stack2.Word(64, 42);
	synth::AMD64Ctx c1, c2;
	c1.rip = 0x401000;
	c1.rsp() = 0x7fff0000;
	c2.rip = 0x402000;
	synth::Dump builder(endian());
	builder.SystemInfo(9, 0x8201)
	    .Thread(100, c1, &stack1, 0x0102030405060708ull)
	    .Thread(200, c2, &stack2)
	    .PadList(3);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpThreadList *threads = loaded.dump.GetThreadList();
	ASSERT_TRUE(threads);
	ASSERT_EQ(threads->thread_count(), 2u);

	MinidumpThread *first = threads->GetThreadAtIndex(0);
	uint32_t id;
	ASSERT_TRUE(first->GetThreadID(&id));
	EXPECT_EQ(id, 100u);
	EXPECT_EQ(first->thread()->teb, 0x0102030405060708ull);
	EXPECT_EQ(first->GetStartOfStackMemoryRange(), 0x7fff0000u);
	MinidumpMemoryRegion *memory = first->GetMemory();
	ASSERT_TRUE(memory);
	EXPECT_EQ(memory->GetBase(), 0x7fff0000u);
	EXPECT_EQ(memory->GetSize(), 16u);
	uint64_t v64;
	uint32_t v32;
	uint16_t v16;
	uint8_t v8;
	EXPECT_TRUE(memory->GetMemoryAtAddress(0x7fff0000, &v64));
	EXPECT_EQ(v64, 0x1122334455667788ull);
	EXPECT_TRUE(memory->GetMemoryAtAddress(0x7fff0008, &v32));
	EXPECT_EQ(v32, 0xaabbccddu);
	// A narrow read takes the first bytes at the address, not the low half of the word stored
	// there. 0x1234 as 32 bits is 00 00 12 34 in big-endian order, so the first two bytes give 0;
	// in little-endian order it is 34 12 00 00 and they give 0x1234.
	EXPECT_TRUE(memory->GetMemoryAtAddress(0x7fff000c, &v16));
	EXPECT_EQ(v16, endian() == synth::kBig ? 0u : 0x1234u);
	EXPECT_TRUE(memory->GetMemoryAtAddress(0x7fff0008, &v8));
	EXPECT_EQ(v8, endian() == synth::kBig ? 0xaa : 0xdd);
	ASSERT_TRUE(first->GetContext());
	EXPECT_EQ(first->GetContext()->GetContextAMD64()->rip, 0x401000u);
	// The context is read once: with its bytes overwritten afterwards, a
	// later call still hands out the object first read, unchanged.
	const MinidumpContext *context = first->GetContext();
	const MDLocationDescriptor &at = first->thread()->thread_context;
	// Widened to 64 bits so that the sum cannot wrap. The check keeps the memset below inside the
	// buffer.
	ASSERT_LE(uint64_t(at.rva) + at.data_size, loaded.bytes.size());
	memset(&loaded.bytes[at.rva], 0xff, at.data_size);
	ASSERT_EQ(first->GetContext(), context);
	EXPECT_EQ(first->GetContext()->GetContextAMD64()->rip, 0x401000u);

	ASSERT_TRUE(threads->GetThreadByID(200));
	EXPECT_EQ(
	    threads->GetThreadByID(200)->GetContext()->GetContextAMD64()->rip,
	    0x402000u);
	LogCapture log;
	// Valid indexes are 0 and 1, so an index equal to the count is the first one refused.
	EXPECT_EQ(threads->GetThreadAtIndex(2), nullptr);
	EXPECT_TRUE(log.ErrorHas("MinidumpThreadList index out of range: 2/2"));
}

// Builds a thread list stream by hand: count, then records.
synth::Section
ThreadList(synth::Endian e, uint32_t count, uint32_t records,
    size_t padding = 0, uint32_t duplicate_id = 0)
{
	// The header count and the number of records written are separate arguments, and padding goes
	// between the count and the first record. A nonzero duplicate_id is given to every record;
	// zero means identifiers 1, 2, 3 and so on.
	synth::Section s(e);
	s.U32(count).Fill(padding);
	for (uint32_t i = 0; i < records; i++) {
		// A record takes 48 bytes: four 32-bit words and a 64-bit one here (24), then a 64-bit
		// stack start and four 32-bit words for the size and offset of stack and context (24).
		s.U32(duplicate_id ? duplicate_id : i + 1)
		    .U32(0)
		    .U32(0)
		    .U32(0)
		    .U64(0);
		s.U64(0).U32(0).U32(0).U32(0).U32(0);
	}
	return s;
}

TEST_P(ThreadOrders, ThreadListSizes)
{
	struct Case {
		const char *name;
		synth::Section body;
		bool ok;
		uint32_t count;
		const char *message;
	};
	// Six bytes fit neither accepted layout of an empty list, which is 4 bytes for the bare count
	// or 8 with padding.
	synth::Section six(endian());
	six.U32(0).U16(0);
	synth::Section huge(endian());
	// This is the smallest count whose records overflow a 32-bit size: 89478486 * 48 = 4294967328,
	// which is 32 more than 2^32. No records are needed, as the count alone must be refused.
	huge.U32(0x5555556);
	// 4096 and 4097 sit on either side of the maximum. The 4097 case carries all its records, so
	// the limit is the reason for refusal and not a size mismatch.
	const Case cases[] = {
	    {"empty", ThreadList(endian(), 0, 0), true, 0, ""},
	    {"empty padded", ThreadList(endian(), 0, 0, 4), true, 0, ""},
	    {"six bytes", six, false, 0,
	        "MinidumpThreadList size mismatch, 6 != 4"},
	    {"padded", ThreadList(endian(), 3, 3, 4), true, 3, ""},
	    {"overflow", huge, false, 0,
	        "MinidumpThreadList thread count 89478486 would cause "
	        "multiplication overflow"},
	    {"4097", ThreadList(endian(), 4097, 4097), false, 0,
	        "MinidumpThreadList count 4097 exceeds maximum 4096"},
	    {"4096", ThreadList(endian(), 4096, 4096), true, 4096, ""},
	    {"duplicate ids", ThreadList(endian(), 2, 2, 0, 9), false, 0,
	        "MinidumpThreadList found multiple threads with ID 0x9 at "
	        "thread 1/2"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		synth::Dump builder(endian());
		builder.Stream(3, c.body);
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		LogCapture log;
		MinidumpThreadList *threads = loaded.dump.GetThreadList();
		EXPECT_EQ(threads != nullptr, c.ok);
		// A refused list is a null pointer, so the count can be asked for only after this test.
		if (threads) {
			EXPECT_EQ(threads->thread_count(), c.count);
		}
		if (!c.ok) {
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
		}
	}
}

// Thread records with the given identifiers, in that order.
synth::Section
ThreadsWithIds(synth::Endian e, const std::vector<uint32_t> &ids)
{
	synth::Section s(e);
	s.U32(static_cast<uint32_t>(ids.size()));
	for (uint32_t id : ids) {
		s.U32(id).U32(0).U32(0).U32(0).U64(0);
		s.U64(0).U32(0).U32(0).U32(0).U32(0);
	}
	return s;
}

TEST_P(ThreadOrders, ThreadIdentifiersFoundAndRepeatsRefused)
{
	struct Case {
		const char *name;
		std::vector<uint32_t> ids;
		const char *refusal; // null: the list is read
	};
	std::vector<uint32_t> many;
	// 37 is odd and so shares no factor with 4096, which makes the products run through every
	// remainder once. The identifiers start 1, 38, 75, and wrap at i = 111: 4107 % 4096 + 1 = 12.
	for (uint32_t i = 0; i < 4096; i++)
		many.push_back((i * 37) % 4096 + 1); // 1..4096, unsorted
	// The position reported is that of the repeat, counted from 0, not of the first holder. In {5,
	// 7, 7, 5} position 2 repeats 7 before position 3 repeats 5, so 0x7 is named although 5 is the
	// smaller identifier. A search that sorts by identifier must still report the earliest
	// position.
	const Case cases[] = {
	    {"one", {7}, nullptr},
	    {"descending", {9, 5, 3, 1}, nullptr},
	    {"4096 unsorted", many, nullptr},
	    // The first thread whose identifier an earlier one has.
	    {"repeat at the end", {4, 5, 6, 4}, "with ID 0x4 at thread 3/4"},
	    {"two repeats, the earlier named", {5, 7, 7, 5},
	        "with ID 0x7 at thread 2/4"},
	    {"three alike", {2, 2, 2}, "with ID 0x2 at thread 1/3"},
	    {"repeat of the last one", {1, 3, 2, 3, 1},
	        "with ID 0x3 at thread 3/5"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		synth::Dump builder(endian());
		builder.Stream(3, ThreadsWithIds(endian(), c.ids));
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		LogCapture log;
		MinidumpThreadList *threads = loaded.dump.GetThreadList();
		if (c.refusal != nullptr) {
			EXPECT_EQ(threads, nullptr);
			EXPECT_TRUE(log.ErrorHas(
			    std::string("MinidumpThreadList found multiple "
			                "threads ") +
			    c.refusal))
			    << log.error();
			// The list is null here, and the lookups below would dereference it.
			continue;
		}
		ASSERT_TRUE(threads);
		ASSERT_EQ(threads->thread_count(), c.ids.size());
		for (size_t i = 0; i < c.ids.size(); i++) {
			// Compares pointers: a lookup by identifier must hand out the same thread object as
			// the index does, whatever order the identifiers came in.
			EXPECT_EQ(threads->GetThreadByID(c.ids[i]),
			    threads->GetThreadAtIndex(static_cast<unsigned>(i)));
		}
		// Neither value occurs in an accepted case, so both lookups must miss.
		EXPECT_EQ(threads->GetThreadByID(0), nullptr);
		EXPECT_EQ(threads->GetThreadByID(0xfffffffe), nullptr);
	}
}

TEST_P(ThreadOrders, UnusableStacksLeaveNoRegion)
{
	struct Case {
		uint64_t start;
		uint32_t size, rva;
		bool region;
	};
	// The first two cases leave out the last member, which is then false: one stack has file
	// offset 0, the other size 0. In the third, 0xfffffffffffff000 + 0x1000 wraps to 0. One byte
	// less ends at 0xffffffffffffffff without wrapping, and the region is kept.
	const Case cases[] = {{0x1000, 0x10, 0}, {0x1000, 0, 0x40},
	    {0xfffffffffffff000ull, 0x1000, 0x40, false},
	    {0xfffffffffffff000ull, 0xfff, 0x40, true}};
	for (const Case &c : cases) {
		synth::Section body(endian());
		body.U32(1).U32(5).U32(0).U32(0).U32(0).U64(0);
		// The two closing words are the size and offset of the context, both zero.
		body.U64(c.start).U32(c.size).U32(c.rva).U32(0).U32(0);
		synth::Dump builder(endian());
		builder.Stream(3, body);
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		MinidumpThreadList *threads = loaded.dump.GetThreadList();
		ASSERT_TRUE(threads);
		MinidumpThread *thread = threads->GetThreadAtIndex(0);
		// A stack that cannot be used costs the thread only its memory region; the thread and its
		// list stay usable.
		ASSERT_TRUE(thread->valid());
		EXPECT_EQ(thread->GetMemory() != nullptr, c.region)
		    << c.start << " " << c.size;
		// A context beyond the file fails on every call.
		LogCapture log;
		EXPECT_EQ(thread->GetContext(), nullptr);
		// Asked twice because a failed first call must not leave behind something that a second
		// call would return.
		EXPECT_EQ(thread->GetContext(), nullptr);
	}
}

class MemoryOrders : public dumpkit_test::BothOrders {};
BOTH_BYTE_ORDERS(MemoryOrders);

// Writes the count and then a 16-byte descriptor for each range: 64-bit start, 32-bit size, 32-bit
// file offset. The ranges all share one offset, since these tests look at addresses and not at
// contents.
synth::Section
MemoryList(synth::Endian e, std::vector<std::pair<uint64_t, uint32_t>> ranges,
    uint32_t rva = 32)
{
	synth::Section s(e);
	s.U32(static_cast<uint32_t>(ranges.size()));
	for (auto [start, size] : ranges)
		s.U64(start).U32(size).U32(rva);
	return s;
}

TEST_P(MemoryOrders, MemoryListRanges)
{
	struct Case {
		const char *name;
		std::vector<std::pair<uint64_t, uint32_t>> ranges;
		bool ok;
		const char *message;
	};
	// 0x1800 lies inside the first range, 0x1000 to 0x1fff, while 0x2000 only touches it.
	// 0xfffffffffffffff0 + 0x10 wraps to 0 and is refused; with size 0xf the sum is
	// 0xffffffffffffffff and still fits.
	const Case cases[] = {
	    {"adjacent", {{0x1000, 0x1000}, {0x2000, 0x1000}}, true, ""},
	    {"overlap", {{0x1000, 0x1000}, {0x1800, 0x1000}}, false,
	        "MinidumpMemoryList could not store memory region 1/2, "
	        "0x1800+0x1000"},
	    {"empty region", {{0x1000, 0}}, false,
	        "MinidumpMemoryList has a memory region problem,  region 0/1, "
	        "0x1000+0x0"},
	    {"wraps", {{0xfffffffffffffff0ull, 0x10}}, false,
	        "has a memory region problem"},
	    {"to the top", {{0xfffffffffffffff0ull, 0xf}}, true, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		synth::Dump builder(endian());
		builder.Stream(5, MemoryList(endian(), c.ranges));
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		LogCapture log;
		MinidumpMemoryList *list = loaded.dump.GetMemoryList();
		EXPECT_EQ(list != nullptr, c.ok);
		if (!c.ok) {
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
			continue;
		}
		EXPECT_EQ(list->region_count(), c.ranges.size());
		if (c.ranges.size() == 2) {
			// 0x2000 is one past the first range and the start of the second, so it tells an
			// inclusive end from an exclusive one. 0x3000 is one past both.
			EXPECT_EQ(list->GetMemoryRegionForAddress(0x2000),
			    list->GetMemoryRegionAtIndex(1));
			EXPECT_EQ(
			    list->GetMemoryRegionForAddress(0x3000), nullptr);
			EXPECT_TRUE(log.InfoHas("MinidumpMemoryList has no "
			                        "memory region at 0x3000"));
		} else {
			// The 8-bit read at the last address but one of the address space.
			uint8_t v;
			MinidumpMemoryRegion *region =
			    list->GetMemoryRegionAtIndex(0);
			EXPECT_TRUE(region->GetMemoryAtAddress(
			    0xfffffffffffffffeull, &v));
		}
	}
}

TEST_P(MemoryOrders, RegionBoundsAndByteOrder)
{
	synth::Stack bytes(endian(), 0x7000);
	// 0xffc filler bytes put the four distinct ones at 0x7ffc to 0x7fff and make the region
	// exactly 0x1000 bytes long.
	bytes.Fill(0xffc);
	bytes.U8(0x12).U8(0x34).U8(0x56).U8(0x78);
	synth::Dump builder(endian());
	builder.Memory(bytes).PadList(5);
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpMemoryList *list = loaded.dump.GetMemoryList();
	ASSERT_TRUE(list);
	MinidumpMemoryRegion *region = list->GetMemoryRegionForAddress(0x7ffc);
	ASSERT_TRUE(region);
	uint32_t v32 = 9;
	EXPECT_TRUE(region->GetMemoryAtAddress(0x7ffc, &v32));
	EXPECT_EQ(v32, endian() == synth::kBig ? 0x12345678u : 0x78563412u);
	LogCapture log;
	// Four bytes from 0x7ffd would end at 0x8001, one beyond the region's end at 0x8000.
	EXPECT_FALSE(region->GetMemoryAtAddress(0x7ffd, &v32));
	// A failed read sets the output to zero, so the value of the successful read above must be
	// gone.
	EXPECT_EQ(v32, 0u);
	EXPECT_TRUE(log.InfoHas("MinidumpMemoryRegion request out of range: "
	                        "0x7ffd+4/0x7000+0x1000"));
	uint16_t v16;
	EXPECT_TRUE(region->GetMemoryAtAddress(0x7ffc, &v16));
	EXPECT_EQ(v16, endian() == synth::kBig ? 0x1234 : 0x3412);
	uint8_t v8;
	EXPECT_TRUE(region->GetMemoryAtAddress(0x7fff, &v8));
	EXPECT_EQ(v8, 0x78);
	EXPECT_FALSE(region->GetMemoryAtAddress(0x6fff, &v8));
}

TEST_P(MemoryOrders, RegionSizeLimitAndDumpBudget)
{
	// Many descriptors naming the same file bytes: the dump loads at most
	// twice its own size in region bytes.
	synth::Section payload(endian());
	payload.Fill(0x1000, 0xab);
	synth::Section list(endian());
	const uint32_t count = 8;
	list.U32(count);
	for (uint32_t i = 0; i < count; i++)
		list.U64(0x100000 * (i + 1)).U32(0x1000).U32(32);
	synth::Dump builder(endian());
	builder.Stream(0x12345678, payload).Stream(5, list);
	std::string bytes = builder.Bytes();
	// The layout lists streams in the order they were added: the payload is 0 and the list is 1.
	const uint32_t payload_rva = builder.layout().streams[0].rva;
	// Point every descriptor at the payload.
	const uint32_t list_rva = builder.layout().streams[1].rva;
	for (uint32_t i = 0; i < count; i++) {
		synth::Section rva(endian());
		rva.U32(payload_rva);
		// Skips the 4-byte count, the earlier 16-byte descriptors, and the 12 bytes of start and
		// size. For i = 1 that is 4 + 16 + 12 = 32 bytes into the list.
		bytes.replace(list_rva + 4 + 16 * i + 12, 4, rva.data());
	}
	LoadedDump loaded(bytes);
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpMemoryList *regions = loaded.dump.GetMemoryList();
	ASSERT_TRUE(regions);
	int loaded_regions = 0;
	LogCapture log;
	for (uint32_t i = 0; i < count; i++) {
		uint8_t v;
		if (regions->GetMemoryRegionAtIndex(i)->GetMemoryAtAddress(
		        0x100000 * (i + 1), &v)) {
			EXPECT_EQ(v, 0xab);
			loaded_regions++;
		}
	}
	// Integer division drops a region that would fit only in part. For a file of 4300 bytes, 8600
	// / 4096 gives 2 of the 8 regions.
	const int budget = static_cast<int>(2 * bytes.size() / 0x1000);
	EXPECT_EQ(loaded_regions, budget);

	// The limit is static and shared by every region in the process, so it is saved here and put
	// back at the end; later tests would otherwise be held to 4095 bytes.
	const uint32_t saved = MinidumpMemoryRegion::max_bytes();
	MinidumpMemoryRegion::set_max_bytes(0xfff);
	// Loads the dump afresh, because the first one has already read regions and used up its
	// budget.
	LoadedDump again(bytes);
	ASSERT_TRUE(again.dump.Read());
	uint8_t v;
	EXPECT_FALSE(again.dump.GetMemoryList()
	                 ->GetMemoryRegionAtIndex(0)
	                 ->GetMemoryAtAddress(0x100000, &v));
	EXPECT_TRUE(log.ErrorHas(
	    "MinidumpMemoryRegion size 4096 exceeds maximum 4095"));
	MinidumpMemoryRegion::set_max_bytes(saved);
}

TEST_P(MemoryOrders, Memory64List)
{
	synth::Dump builder(endian());
	for (uint32_t i = 0; i < 3; i++) {
		synth::Stack region(endian(), 0x10000 * (i + 1));
		// Each region gets its own size and fill value: 0x10 bytes of 1, 0x20 of 2, 0x30 of 3.
		// Descriptors in this list carry no file offset, so a region's position follows from the
		// sizes before it, and a wrong sum would show as another fill value.
		region.Fill(0x10 * (i + 1), static_cast<uint8_t>(i + 1));
		builder.Memory64(region);
	}
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpMemory64List *list = loaded.dump.GetMemory64List();
	ASSERT_TRUE(list);
	ASSERT_EQ(list->region_count(), 3u);
	for (uint32_t i = 0; i < 3; i++) {
		MinidumpMemoryRegion *region =
		    list->GetMemoryRegionForAddress(0x10000 * (i + 1) + 1);
		ASSERT_TRUE(region);
		EXPECT_EQ(region->GetSize(), 0x10 * (i + 1));
		uint8_t v;
		// Offset 0xf is the last byte of the first, smallest region and lies within the other two.
		EXPECT_TRUE(
		    region->GetMemoryAtAddress(0x10000 * (i + 1) + 0xf, &v));
		EXPECT_EQ(v, i + 1);
	}
}

TEST_P(MemoryOrders, Memory64Offsets)
{
	struct Case {
		const char *name;
		uint64_t base_rva;
		std::vector<std::pair<uint64_t, uint64_t>> regions;
		size_t extra;
		bool ok;
		const char *message;
	};
	// Only a region's starting offset must fit in 32 bits. The first one starts at 0xfffffff0 and
	// passes although it ends beyond that range; the next would start at 0xfffffff0 + 0x20 =
	// 0x100000010 and is refused. A size of 0x100000000 does not fit in 32 bits either.
	const Case cases[] = {
	    {"at the 32-bit edge", 0xfffffff0, {{0x1000, 0x20}}, 0, true, ""},
	    {"past the 32-bit edge", 0xfffffff0,
	        {{0x1000, 0x20}, {0x2000, 0x10}}, 0, false,
	        "MinidumpMemory64List memory region RVA exceeds 32-bit 1/2, "
	        "0x100000010"},
	    {"4 GiB region", 0x100, {{0x1000, 0x100000000ull}}, 0, false,
	        "MinidumpMemory64List has a memory region problem,  region "
	        "0/1"},
	    {"trailing bytes", 0x100, {{0x1000, 0x10}}, 8, false,
	        "MinidumpMemory64List size mismatch"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		synth::Section body(endian());
		// The header holds a 64-bit count and the file offset of the first region's bytes; 16-byte
		// pairs of start and size follow.
		body.U64(c.regions.size()).U64(c.base_rva);
		for (auto [start, size] : c.regions)
			body.U64(start).U64(size);
		body.Fill(c.extra);
		synth::Dump builder(endian());
		builder.Stream(9, body);
		LoadedDump loaded(builder.Bytes());
		ASSERT_TRUE(loaded.dump.Read());
		LogCapture log;
		EXPECT_EQ(loaded.dump.GetMemory64List() != nullptr, c.ok);
		if (!c.ok) {
			EXPECT_TRUE(log.ErrorHas(c.message)) << log.error();
		}
	}
}

TEST_P(MemoryOrders, MemoryInfoList)
{
	synth::Dump builder(endian());
	builder.MemoryInfo(
	    {{.base = 0x1000, .region_size = 0x1000, .protection = 0x20},
	        {.base = 0x2000, .region_size = 0x3000, .protection = 0x04}});
	LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpMemoryInfoList *infos = loaded.dump.GetMemoryInfoList();
	ASSERT_TRUE(infos);
	ASSERT_EQ(infos->info_count(), 2u);
	// The second range ends at 0x2000 + 0x3000 = 0x5000, so this is the last address it holds.
	const MinidumpMemoryInfo *info = infos->GetMemoryInfoForAddress(0x4fff);
	ASSERT_TRUE(info);
	EXPECT_EQ(info->GetBase(), 0x2000u);
	EXPECT_EQ(info->GetSize(), 0x3000u);
	EXPECT_TRUE(info->IsWritable());
	EXPECT_FALSE(info->IsExecutable());
	EXPECT_TRUE(infos->GetMemoryInfoAtIndex(0)->IsExecutable());

	// Entry size 56 is refused even when the stream matches it.
	synth::Section body(endian());
	// The entry is 8 bytes of base and 48 of filler, 56 in all, so the stream's 72 bytes agree
	// with its header and only the entry size can be at fault.
	body.U32(16).U32(56).U64(1).U64(0x1000).Fill(48);
	synth::Dump wrong(endian());
	wrong.Stream(16, body);
	LoadedDump wrong_loaded(wrong.Bytes());
	ASSERT_TRUE(wrong_loaded.dump.Read());
	LogCapture log;
	EXPECT_EQ(wrong_loaded.dump.GetMemoryInfoList(), nullptr);
	EXPECT_TRUE(log.ErrorHas(
	    "MinidumpMemoryInfoList entry size mismatch, 56 != 48"));
}

TEST(MemoryInfoList, CountBoundedByTheInput)
{
	// A header claiming a million entries in a stream size that matches, with
	// no entries behind it: refused before anything is allocated.
	synth::Section body;
	body.U32(16).U32(48).U64(1000000);
	synth::Dump builder;
	builder.Stream(16, body);
	std::string bytes = builder.Bytes();
	synth::Section size;
	size.U32(16 + 48 * 1000000);
	// The directory follows the 32-byte header, and its first entry has the stream type in 4 bytes
	// before the size. The size becomes 48000016, in agreement with the claimed count.
	bytes.replace(32 + 4, 4, size.data());
	LoadedDump loaded(bytes);
	ASSERT_TRUE(loaded.dump.Read());
	LogCapture log;
	EXPECT_EQ(loaded.dump.GetMemoryInfoList(), nullptr);
}

} // namespace
} // namespace dumpkit

namespace dumpkit {
namespace {

// A dump cut short in the first thread's stack still gives the later
// threads' contexts.
TEST(ThreadList, CutStackDoesNotLoseLaterContexts)
{
	synth::Stack stack(synth::kLittle, 0x7fff0000);
	stack.Fill(64, 0x11);
	synth::AMD64Ctx c1, c2;
	c1.rip = 1;
	c2.rip = 2;
	synth::Dump builder;
	builder.Thread(1, c1, &stack).Thread(2, c2);
	// Make the first stack's descriptor claim far more bytes than the file has.
	builder.Tweak([](std::string *bytes, const synth::Layout &layout) {
		// Within the thread list, 4 bytes of count, 24 up to the stack descriptor and 8 for its
		// start address lead to the stack size of the first record.
		synth::Patch32(bytes, layout.streams[0].rva + 4 + 32, 0x100000,
		    synth::kLittle);
	});
	dumpkit_test::LoadedDump loaded(builder.Bytes());
	ASSERT_TRUE(loaded.dump.Read());
	MinidumpThreadList *threads = loaded.dump.GetThreadList();
	ASSERT_TRUE(threads);
	uint64_t word;
	dumpkit_test::LogCapture log;
	// The region object exists, as its descriptor is plausible; only reading its bytes fails. This
	// comes before the context reads so that they run after a failure.
	EXPECT_FALSE(
	    threads->GetThreadAtIndex(0)->GetMemory()->GetMemoryAtAddress(
	        0x7fff0000, &word));
	ASSERT_TRUE(threads->GetThreadAtIndex(1)->GetContext());
	EXPECT_EQ(
	    threads->GetThreadAtIndex(1)->GetContext()->GetContextAMD64()->rip,
	    2u);
	ASSERT_TRUE(threads->GetThreadAtIndex(0)->GetContext());
	EXPECT_EQ(
	    threads->GetThreadAtIndex(0)->GetContext()->GetContextAMD64()->rip,
	    1u);
}

TEST(MemoryRegion, Prints)
{
	synth::Stack bytes(synth::kLittle, 0x1000);
	bytes.Bytes("AB\x01");
	synth::Dump builder;
	builder.Memory(bytes);
	const std::string dump_bytes = builder.Bytes();
	{
		dumpkit_test::LoadedDump loaded(dump_bytes);
		ASSERT_TRUE(loaded.dump.Read());
		testing::internal::CaptureStdout();
		loaded.dump.GetMemoryList()->GetMemoryRegionAtIndex(0)->Print();
		EXPECT_EQ(testing::internal::GetCapturedStdout(), "0x414201\n");
	}
	std::string path = testing::TempDir() + "/print_test.dmp";
	{
		std::ofstream out(path, std::ios::binary);
		out << dump_bytes;
	}
	Minidump dump(path, true, 4);
	ASSERT_TRUE(dump.Read());
	testing::internal::CaptureStdout();
	dump.GetMemoryList()->GetMemoryRegionAtIndex(0)->Print();
	// Rows are four bytes wide here. The missing fourth byte leaves blanks in both columns, and
	// the unprintable 0x01 shows as a dot.
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	    "00000000  41 42 01    |AB. |\n");
	remove(path.c_str());
}

} // namespace
} // namespace dumpkit
