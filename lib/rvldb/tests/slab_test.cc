#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "rvldb/slab.h"
#include "test_support.h"

namespace {

using rvldb_test::read_file;
using rvldb_test::TempDir;
using rvldb_test::write_file;

constexpr size_t kChunk = 4 << 20;
constexpr size_t kPage = 4096;

// An independent bitwise CRC-32C (initial 0, no final inversion).
uint32_t
crc32c_bitwise(const uint8_t *p, size_t n)
{
	uint32_t crc = 0;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
	}
	return crc;
}

struct PageView {
	uint32_t checksum;
	uint64_t low;
	uint32_t flags;
};

PageView
page_at(const std::vector<uint8_t> &file, size_t slot)
{
	PageView v;
	memcpy(&v.checksum, &file[slot * kPage], 4);
	memcpy(&v.low, &file[slot * kPage + 8], 8);
	memcpy(&v.flags, &file[slot * kPage + 16], 4);
	return v;
}

struct SlabCloser {
	void
	operator()(rvldb_slab *s) const
	{
		rvldb_slab_close(s);
	}
};
using Slab = std::unique_ptr<rvldb_slab, SlabCloser>;

Slab
open_slab(const std::string &path, unsigned flags = 0, uint32_t bits = 64,
    rvldb_error *e = nullptr)
{
	return Slab(rvldb_slab_open(path.c_str(), bits, flags, e));
}

void
put_u64(rvldb_slab *s, uint64_t row, uint64_t v)
{
	auto *p = static_cast<uint64_t *>(rvldb_slab_malloc(s, row));
	ASSERT_NE(p, nullptr);
	*p = v;
	rvldb_slab_page_written(s, rvldb_slab_page_of(p), v != 0);
}

uint64_t
get_u64(rvldb_slab *s, uint64_t row, bool *found = nullptr)
{
	auto *p = static_cast<uint64_t *>(
	    rvldb_slab_lookup(s, row, nullptr, nullptr));
	if (found)
		*found = p != nullptr;
	return p ? *p : 0;
}

class SlabTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvldb_test::init();
	}
	void
	TearDown() override
	{
		rvldb_test::drain_deferred();
	}
	TempDir dir;
	std::string path = dir.sub("column");
};

TEST_F(SlabTest, FirstWriteCreatesOneChunkAndPagesFollowWriteOrder)
{
	auto s = open_slab(path);
	ASSERT_TRUE(s);
	EXPECT_EQ(read_file(path).size(), 0u);
	put_u64(s.get(), 10000, 7);
	put_u64(s.get(), 0, 9);
	rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
	auto file = read_file(path);
	ASSERT_EQ(file.size(), kChunk);
	PageView p0 = page_at(file, 0), p1 = page_at(file, 1);
	EXPECT_EQ(p0.low, 9576u);
	EXPECT_EQ(p0.flags, uint32_t{RVLDB_PAGE_NEXT | RVLDB_PAGE_DATA});
	EXPECT_EQ(p1.low, 0u);
	EXPECT_EQ(p1.flags, uint32_t{RVLDB_PAGE_DATA});
	for (size_t slot : {0, 1, 2})
		EXPECT_EQ(page_at(file, slot).checksum,
		    crc32c_bitwise(&file[slot * kPage + 64], 4032));
	EXPECT_NE(p0.checksum, 0u);
	bool found;
	EXPECT_EQ(get_u64(s.get(), 10000), 7u);
	get_u64(s.get(), 600, &found);
	EXPECT_FALSE(found); // no page: absent, not zero
	get_u64(s.get(), 100000000, &found);
	EXPECT_FALSE(found); // no chunk
	EXPECT_TRUE(rvldb_slab_used(s.get()));
}

TEST_F(SlabTest, ChunkBoundariesAndReopen)
{
	{
		auto s = open_slab(path);
		put_u64(s.get(), 503, 1);
		put_u64(s.get(), 504, 2);
		put_u64(s.get(), 516095, 3);
		EXPECT_EQ(read_file(path).size(), kChunk);
		put_u64(s.get(), 516096, 4);
		EXPECT_EQ(read_file(path).size(), 2 * kChunk);
		rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
	}
	rvldb_error e = {};
	auto s = open_slab(path, 0, 64, &e);
	ASSERT_TRUE(s) << e.message;
	EXPECT_EQ(get_u64(s.get(), 503), 1u);
	EXPECT_EQ(get_u64(s.get(), 504), 2u);
	EXPECT_EQ(get_u64(s.get(), 516095), 3u);
	EXPECT_EQ(get_u64(s.get(), 516096), 4u);
	rvldb_slab_offset o;
	rvldb_slab_page_offset(s.get(), 516097, &o);
	EXPECT_EQ(o.chunk, 1u);
	uint64_t row;
	rvldb_slab_id_from_offset(s.get(), &o, &row);
	EXPECT_EQ(row, 516097u);
}

TEST_F(SlabTest, OpenRefusals)
{
	rvldb_error e = {};
	EXPECT_FALSE(
	    open_slab(path, RVLDB_SLAB_RECOVER | RVLDB_SLAB_IGNORE, 64, &e));
	EXPECT_STREQ(e.message, "recovery flags are mutually exclusive ");
	EXPECT_FALSE(open_slab(path, 0, 600, &e));
	EXPECT_STREQ(e.message, "value_bits larger than a page");
	write_file(path, std::vector<uint8_t>(kChunk + 1, 0));
	EXPECT_FALSE(open_slab(path, 0, 64, &e));
	EXPECT_STREQ(e.message, "invalid size for chunk");
}

// Writes rows 0 and 600 (two pages), syncs, and returns the file.
void
make_two_pages(const std::string &path)
{
	auto s = open_slab(path);
	put_u64(s.get(), 0, 11);
	put_u64(s.get(), 600, 22);
	rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
}

TEST_F(SlabTest, CorruptPayloadByRecoveryMode)
{
	make_two_pages(path);
	auto file = read_file(path);
	file[kPage + 64 + 100] ^=
	    0x40; // slot 1 holds the page of row 600 (low 504)
	write_file(path, file);

	rvldb_error e = {};
	EXPECT_FALSE(open_slab(path, 0, 64, &e));
	EXPECT_STREQ(e.message, "page corruption detected");
	EXPECT_EQ(e.error, 504u);

	{
		auto s = open_slab(path, RVLDB_SLAB_RECOVER, 64, &e);
		ASSERT_TRUE(s);
		EXPECT_TRUE(rvldb_slab_corrupted(s.get(), &e));
		EXPECT_STREQ(e.message, "corrupt flag set");
		auto sb = rvldb_test::make_sb();
		ASSERT_TRUE(rvldb_slab_corrupted_rows(s.get(), sb.get(), &e));
		EXPECT_EQ(rvldb_sb_popcount(sb.get()), 504u);
		EXPECT_TRUE(rvldb_sb_test(sb.get(), 504));
		EXPECT_FALSE(rvldb_sb_test(sb.get(), 503));
		rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
	}
	// Recover mode keeps the page marked until a repaired sync.
	EXPECT_FALSE(open_slab(path, 0, 64, &e));
	{
		auto s = open_slab(path, RVLDB_SLAB_RECOVER, 64, &e);
		ASSERT_TRUE(s);
		rvldb_slab_msync(
		    s.get(), RVLDB_SYNC_REPAIRED, nullptr, nullptr);
		EXPECT_FALSE(rvldb_slab_corrupted(s.get(), nullptr));
	}
	auto s = open_slab(path, 0, 64, &e);
	ASSERT_TRUE(s) << e.message;
	EXPECT_EQ(get_u64(s.get(), 0), 11u);
}

TEST_F(SlabTest, PageThatCannotBePlacedIsReportedInRecoveryModes)
{
	// A corrupt header may claim any first row; a page that is not on a page
	// boundary of its own chunk cannot be placed. Without a recovery mode the
	// load fails; with one the rest opens and the rows the page may have held
	// are reported.
	const uint64_t lows[] = {505, 504 + 504ull * 1024 * 64};
	for (uint64_t low : lows) {
		unlink(path.c_str());
		make_two_pages(path);
		auto file = read_file(path);
		memcpy(
		    &file[kPage + 8], &low, 8); // slot 1: the page of row 600
		write_file(path, file);
		rvldb_error e = {};
		EXPECT_FALSE(open_slab(path, 0, 64, &e)) << low;
		EXPECT_STREQ(e.message, "page corruption detected");
		for (unsigned mode : {unsigned{RVLDB_SLAB_RECOVER},
		         unsigned{RVLDB_SLAB_IGNORE}}) {
			auto s = open_slab(path, mode, 64, &e);
			ASSERT_TRUE(s) << low << " " << e.message;
			EXPECT_EQ(get_u64(s.get(), 0), 11u);
			EXPECT_TRUE(rvldb_slab_corrupted(s.get(), nullptr));
			auto sb = rvldb_test::make_sb();
			ASSERT_TRUE(
			    rvldb_slab_corrupted_rows(s.get(), sb.get(), &e));
			EXPECT_TRUE(rvldb_sb_test(sb.get(), 600));
			EXPECT_FALSE(rvldb_sb_test(sb.get(), 0));
		}
	}
}

TEST_F(SlabTest, IgnoreModeReChecksumsAtOnce)
{
	make_two_pages(path);
	auto file = read_file(path);
	file[64 + 8] ^= 1;
	write_file(path, file);
	rvldb_error e = {};
	{
		auto s = open_slab(path, RVLDB_SLAB_IGNORE, 64, &e);
		ASSERT_TRUE(s);
		EXPECT_TRUE(rvldb_slab_corrupted(s.get(), nullptr));
	}
	auto s = open_slab(path, 0, 64, &e);
	ASSERT_TRUE(s) << e.message;
	EXPECT_EQ(
	    get_u64(s.get(), 1), 1u); // the flipped bit is accepted as data
}

TEST_F(SlabTest, DirtyFlagOnDiskCountsAsTorn)
{
	make_two_pages(path);
	auto file = read_file(path);
	uint32_t flags;
	memcpy(&flags, &file[16], 4);
	flags |= RVLDB_PAGE_DIRTY;
	memcpy(&file[16], &flags, 4);
	write_file(path, file);
	rvldb_error e = {};
	EXPECT_FALSE(open_slab(path, 0, 64, &e));
	EXPECT_STREQ(e.message, "page corruption detected");
	EXPECT_EQ(e.error, 0u);
}

// A chunk whose space was reserved but whose first page never reached the
// disk is all zeros; it must not claim chunk 0 and make the file unopenable.
TEST_F(SlabTest, ZeroFilledChunkAfterPowerLossIsSkipped)
{
	make_two_pages(path);
	auto file = read_file(path);
	file.resize(2 * kChunk, 0);
	write_file(path, file);
	rvldb_error e = {};
	for (unsigned mode :
	    {0u, unsigned{RVLDB_SLAB_RECOVER}, unsigned{RVLDB_SLAB_IGNORE}}) {
		auto s = open_slab(path, mode, 64, &e);
		ASSERT_TRUE(s) << e.message;
		EXPECT_EQ(get_u64(s.get(), 600), 22u);
		EXPECT_FALSE(rvldb_slab_corrupted(s.get(), nullptr));
	}
	// New chunks go after the skipped one and read back.
	{
		auto s = open_slab(path);
		put_u64(s.get(), 2000000, 5);
		rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
	}
	EXPECT_EQ(read_file(path).size(), 3 * kChunk);
	auto s = open_slab(path, 0, 64, &e);
	ASSERT_TRUE(s) << e.message;
	EXPECT_EQ(get_u64(s.get(), 2000000), 5u);
}

// Opening skips what the file system holds as holes instead of reading it,
// and a hole reads as zeros: a punched page is a zeroed slot, pages after a
// hole are still found, and a hole to the end of the chunk loses nothing.
TEST_F(SlabTest, HolesInAChunkAreZeroedSlots)
{
	struct {
		const char *what;
		uint32_t first, slots; // the slots punched
		std::vector<uint64_t> lost, kept;
	} cases[] = {
	    {"the middle page", 1, 1, {600}, {0, 1200}},
	    {"the first two pages", 0, 2, {0, 600}, {1200}},
	    {"the rest of the chunk", 3, 1021, {}, {0, 600, 1200}},
	    {"the whole chunk", 0, 1024, {}, {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		unlink(path.c_str());
		{
			auto s = open_slab(path);
			put_u64(s.get(), 0, 11);
			put_u64(s.get(), 600, 22);
			put_u64(s.get(), 1200, 33);
			rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
		}
		int fd = open(path.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		int rc =
		    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
		        off_t{c.first} * kPage, off_t{c.slots} * kPage);
		close(fd);
		if (rc != 0)
			GTEST_SKIP() << "no holes here: " << strerror(errno);
		rvldb_error e = {};
		auto s = open_slab(path, RVLDB_SLAB_RECOVER, 64, &e);
		ASSERT_TRUE(s) << e.message;
		EXPECT_EQ(
		    rvldb_slab_corrupted(s.get(), nullptr), !c.lost.empty());
		auto bad = rvldb_test::make_sb();
		ASSERT_TRUE(rvldb_slab_corrupted_rows(s.get(), bad.get(), &e));
		for (uint64_t row : c.lost)
			EXPECT_TRUE(rvldb_sb_test(bad.get(), row)) << row;
		for (uint64_t row : c.kept) {
			EXPECT_FALSE(rvldb_sb_test(bad.get(), row)) << row;
			EXPECT_EQ(get_u64(s.get(), row), (row / 600 + 1) * 11)
			    << row;
		}
		if (c.lost.empty()) {
			EXPECT_TRUE(open_slab(path, 0, 64, &e)) << e.message;
		}
	}
}

TEST_F(SlabTest, ChunksInNonIdentifierOrder)
{
	{
		auto s = open_slab(path);
		put_u64(s.get(), 3 * 516096 + 5, 3);
		put_u64(s.get(), 7, 1);
		put_u64(s.get(), 5 * 516096, 5);
		rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
	}
	auto s = open_slab(path);
	ASSERT_TRUE(s);
	EXPECT_EQ(get_u64(s.get(), 3 * 516096 + 5), 3u);
	EXPECT_EQ(get_u64(s.get(), 7), 1u);
	// The iterators: file order, or ascending identifiers within a range.
	auto ids = [](rvldb_slab_iterator *it) {
		std::vector<uint64_t> out;
		if (it->cursor != nullptr)
			do
				out.push_back(it->cursor->id);
			while (_rvldb_slab_iterator_next(it));
		return out;
	};
	rvldb_slab_iterator it;
	rvldb_slab_iterator_init(&it, s.get());
	EXPECT_EQ(ids(&it), (std::vector<uint64_t>{3, 0, 5}));
	rvldb_slab_iterator_range(&it, s.get(), 0, 4 * 516096);
	EXPECT_EQ(ids(&it), (std::vector<uint64_t>{0, 3}));
	rvldb_slab_iterator_range(&it, s.get(), 516096, 2 * 516096);
	EXPECT_EQ(ids(&it), (std::vector<uint64_t>{}));
}

// More dirty pages than the ring holds: the writer who finds it full writes
// the queued pages back itself.
TEST_F(SlabTest, FullRingDrainsByTheWriter)
{
	{
		auto s = open_slab(path, 0, 8); // 4032 rows a page
		for (uint64_t p = 0; p < 1500; p++) {
			auto *v = static_cast<uint8_t *>(
			    rvldb_slab_malloc(s.get(), p * 4032));
			*v = 2;
			rvldb_slab_page_written(
			    s.get(), rvldb_slab_page_of(v), true);
		}
		rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
	}
	rvldb_error e = {};
	auto s = open_slab(path, 0, 8, &e);
	ASSERT_TRUE(s) << e.message;
	EXPECT_EQ(*static_cast<uint8_t *>(rvldb_slab_lookup(
	              s.get(), 1499 * 4032, nullptr, nullptr)),
	    2);
}

TEST_F(SlabTest, ManyWritersAndSyncers)
{
	constexpr int kThreads = 8;
	constexpr uint64_t kRows = 20000;
	{
		auto s = open_slab(path);
		std::atomic<bool> done{false};
		std::thread syncer([&] {
			while (!done.load())
				rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
		});
		std::vector<std::thread> writers;
		for (int t = 0; t < kThreads; t++)
			writers.emplace_back([&, t] {
				// Interleaved rows: threads share pages and chunks.
				for (uint64_t r = t; r < kRows; r += kThreads)
					put_u64(s.get(), r * 37, r + 1);
			});
		for (auto &w : writers)
			w.join();
		done.store(true);
		syncer.join();
		rvldb_slab_msync(s.get(), 0, nullptr, nullptr);
		for (uint64_t r = 0; r < kRows; r++)
			ASSERT_EQ(get_u64(s.get(), r * 37), r + 1);
	}
	rvldb_error e = {};
	auto s = open_slab(path, 0, 64, &e);
	ASSERT_TRUE(s) << e.message;
	for (uint64_t r = 0; r < kRows; r++)
		ASSERT_EQ(get_u64(s.get(), r * 37), r + 1);
}

TEST_F(SlabTest, UnlinkRemovesTheFileAfterGracePeriod)
{
	auto s = open_slab(path);
	put_u64(s.get(), 1, 1);
	rvldb_error e = {};
	ASSERT_TRUE(rvldb_slab_unlink(s.release(), &e));
	EXPECT_NE(access(path.c_str(), F_OK), 0);
	EXPECT_GE(rvldb_test::deferred_count(), 1u);
}

} // namespace

namespace {

// The processor's CPUID leaf 1 ECX with the AVX bit cleared or set: the
// 16-byte cell path chosen from it.
struct Cell128Path {
	explicit Cell128Path(bool avx)
	{
#ifdef RVLDB_CELL128_X86
		unsigned ecx = rvldb_cell128_cpu_ecx();
		rvldb_cell128_cpu_set(avx ? ecx | bit_AVX : ecx & ~bit_AVX);
#else
		(void)avx;
#endif
	}
	~Cell128Path()
	{
#ifdef RVLDB_CELL128_X86
		rvldb_cell128_cpu_set(rvldb_cell128_cpu_ecx());
#endif
	}
};

} // namespace

// Reading a 16-byte cell never writes it, on either path: a read-only
// mapping of a page of cells (a write would fault) reads back every value
// stored through a writable one, and the file is byte for byte as it was.
TEST(Cell128, AReadLeavesThePageCleanWithAndWithoutAvx)
{
#ifndef RVLDB_CELL128_X86
	GTEST_SKIP() << "16-byte cells use the compiler's atomics here";
#endif
	TempDir dir;
	const std::string path = dir.path() + "/cells";
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, kPage), 0);
	void *rw =
	    mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	ASSERT_NE(rw, MAP_FAILED);
	auto value = [](unsigned i) {
		return (rvldb_u128_t{0x0123456789abcdefull ^ i} << 64) |
		    (0xfedcba9876543210ull + i);
	};
	const unsigned cells = kPage / 16;
	for (unsigned i = 0; i < cells; i++)
		rvldb_cell128_store(
		    static_cast<uint8_t *>(rw) + 16 * i, value(i));
	ASSERT_EQ(msync(rw, kPage, MS_SYNC), 0);
	const std::vector<uint8_t> before = read_file(path);
	void *ro = mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
	ASSERT_NE(ro, MAP_FAILED);
	for (bool avx : {false, true}) {
		Cell128Path forced(avx);
		// In a child, so that a write's fault fails the case.
		EXPECT_EXIT(
		    {
			    // Directly and through the typed reader.
			    for (unsigned i = 0; i < cells; i++) {
				    const uint8_t *c =
				        static_cast<const uint8_t *>(ro) +
				        16 * i;
				    if (rvldb_cell128_load(c) != value(i) ||
				        rvldb_cell_load<rvldb_u128_t>(c) !=
				            value(i))
					    _exit(1);
			    }
			    _exit(0);
		    },
		    ::testing::ExitedWithCode(0), "")
		    << (avx ? "with AVX" : "without AVX");
	}
	EXPECT_EQ(read_file(path), before);
	munmap(ro, kPage);
	munmap(rw, kPage);
	close(fd);
}

// Without AVX, a reader never sees half of a value a writer is storing:
// each value stored has equal halves and grows, so a torn read shows as
// unequal halves or a value smaller than one read before.
TEST(Cell128, WithoutAvxAReadIsWholeWhileAWriterStores)
{
#ifndef RVLDB_CELL128_X86
	GTEST_SKIP() << "16-byte cells use the compiler's atomics here";
#endif
	Cell128Path forced(false);
	alignas(16) static uint8_t cells[64];
	constexpr uint64_t kStores = 200000;
	std::atomic<bool> done{false};
	std::thread writer([&] {
		for (uint64_t i = 1; i <= kStores; i++)
			for (unsigned c = 0; c < 4; c++)
				rvldb_cell128_store(cells + 16 * c,
				    (rvldb_u128_t{i} << 64) | i);
		done = true;
	});
	std::vector<std::thread> readers;
	std::atomic<unsigned> torn{0};
	for (int r = 0; r < 3; r++)
		readers.emplace_back([&] {
			uint64_t last[4] = {};
			// Until the writer is done, and once more after.
			for (bool more = true; more;) {
				more = !done.load();
				for (unsigned c = 0; c < 4; c++) {
					rvldb_u128_t v =
					    rvldb_cell128_load(cells + 16 * c);
					uint64_t lo = static_cast<uint64_t>(v),
					         hi = static_cast<uint64_t>(
					             v >> 64);
					if (lo != hi || lo < last[c])
						torn++;
					last[c] = lo;
				}
			}
			for (unsigned c = 0; c < 4; c++)
				if (last[c] != kStores)
					torn++;
		});
	writer.join();
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(torn.load(), 0u);
}
