/*
 * Exercises the library's low-level helpers through their C interface, one GoogleTest case per
 * behaviour. Many cases run a table of inputs through a single call; others compare a helper with
 * a second source, such as std::mt19937_64, a full sort or another CRC routine. Text buffers are
 * passed by the address of their pointer and read back through text_of(). The lookup table tests
 * rely on a process-wide queue of deferred frees, which must be drained only once no reader can
 * still hold an old block.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "../src/byte_reader.h"
#include "../src/internal.h"
#include "rvldb/slab.h"
#include "test_support.h"

namespace {

// Takes the length from cursor.write and does not look for a zero byte, so an appended terminator
// stays in the returned string.
std::string
text_of(rvldb_cbuf *b)
{
	return std::string(b->payload, b->cursor.write);
}

struct CbufDeleter {
	void
	operator()(rvldb_cbuf *b) const
	{
		rvldb_cbuf_destroy(b);
	}
};

// Every read checks the end first: a read that does not fit fails and
// leaves the place where it was, so the next record's reading starts there.
TEST(ByteReader, ReadsThatDoNotFitFailWithoutMoving)
{
	// Fifteen bytes: a little-endian u32 of 1 at 0, a u64 of 2 at 4, the text "a" with its zero
	// byte at 12, and one last byte at 14 that no terminator follows.
	const uint8_t bytes[] = {
	    1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b'};
	struct {
		uint64_t from;
		const char *read;
		bool fits;
		// Equals from when the read fails. A u32 at 11 ends at exactly 15 and fits; at 12 it would
		// end at 16 and does not.
		uint64_t after;
	} cases[] = {
	    {0, "u32", true, 4},
	    {0, "u64", true, 8},
	    {11, "u32", true, 15},
	    {12, "u32", false, 12},
	    {8, "u64", false, 8},
	    {15, "u32", false, 15},
	    {12, "text", true, 14},
	    {14, "text", false, 14}, // no zero byte before the end
	    {15, "text", false, 15},
	    {13, "span3", false, 13},
	    {12, "span3", true, 15},
	};
	for (const auto &c : cases) {
		rvldb_byte_reader in =
		    rvldb_byte_reader_over(bytes, sizeof bytes);
		ASSERT_TRUE(in.seek(c.from));
		uint32_t u32 = 0;
		uint64_t u64 = 0, len = 0;
		const char *text = nullptr;
		const uint8_t *span = nullptr;
		bool fits;
		std::string read = c.read;
		if (read == "u32")
			fits = in.read_u32(&u32);
		else if (read == "u64")
			fits = in.read_u64(&u64);
		else if (read == "text")
			fits = in.read_text(&text, &len);
		else
			fits = in.read_span(3, &span);
		EXPECT_EQ(fits, c.fits) << c.read << " at " << c.from;
		EXPECT_EQ(in.at, c.after) << c.read << " at " << c.from;
	}

	rvldb_byte_reader in = rvldb_byte_reader_over(bytes, sizeof bytes);
	uint32_t u32;
	uint64_t u64, len;
	const char *text;
	ASSERT_TRUE(in.read_u32(&u32) && in.read_u64(&u64) &&
	    in.read_text(&text, &len));
	EXPECT_EQ(u32, 1u);
	EXPECT_EQ(u64, 2u);
	EXPECT_STREQ(text, "a");
	// The length counts the zero byte, so the text takes bytes 12 and 13 and leaves one.
	EXPECT_EQ(len, 2u);
	EXPECT_EQ(in.remaining(), 1u);
	// Seeking past the end is refused and keeps the position, while the end itself is a valid
	// position with nothing left to read.
	EXPECT_FALSE(in.seek(sizeof bytes + 1));
	EXPECT_EQ(in.at, 14u);
	EXPECT_TRUE(in.seek(sizeof bytes));
	EXPECT_EQ(in.remaining(), 0u);
}

TEST(Lut, GrowsToTheRequestedSlotAndKeepsValues)
{
	rvldb_test::init();
	rvldb_lut lut;
	ASSERT_TRUE(rvldb_lut_init(&lut, 0));
	EXPECT_EQ(rvldb_lut_capacity(&lut), 8u);
	int x;
	rvldb_lut_set(&lut, 3, &x);
	// The argument is a slot index, not a size: slot 7 already fits in 8 slots, and slot 8 needs
	// 9.
	ASSERT_TRUE(rvldb_lut_grow(&lut, 7));
	EXPECT_EQ(rvldb_lut_capacity(&lut), 8u);
	ASSERT_TRUE(rvldb_lut_grow(&lut, 8));
	EXPECT_EQ(rvldb_lut_capacity(&lut), 9u);
	EXPECT_EQ(rvldb_lut_get(&lut, 8), nullptr);
	EXPECT_EQ(rvldb_lut_get(&lut, 3), &x);
	EXPECT_EQ(rvldb_lut_get(&lut, 1000), nullptr);
	rvldb_lut_deinit(&lut);
	rvldb_test::drain_deferred();
}

// Growth publishes a new block; the old one waits for the grace period, so
// a reader that loaded it before the growth still reads valid memory.
TEST(Lut, GrowthDefersTheOldBlockForReaders)
{
	rvldb_test::init();
	// The queue is shared by the whole process, so entries left by earlier tests must go first for
	// the count of 1 below to hold.
	rvldb_test::drain_deferred();
	rvldb_lut lut;
	ASSERT_TRUE(rvldb_lut_init(&lut, 4));
	int x;
	rvldb_lut_set(&lut, 2, &x);
	// Plays the part of a reader that loaded the block before the growth. It must not be used
	// after the drain below, which frees the block.
	rvldb_lut_block *seen = lut.block.load();
	ASSERT_TRUE(rvldb_lut_grow_append(&lut, 100));
	EXPECT_NE(lut.block.load(), seen);
	EXPECT_EQ(rvldb_test::deferred_count(), 1u);
	EXPECT_EQ(seen->value[2].load(),
	    &x); // still readable until the grace period ends
	EXPECT_EQ(rvldb_lut_get(&lut, 2), &x);
	rvldb_test::drain_deferred();
	rvldb_lut_deinit(&lut);
}

TEST(Lut, ConcurrentReadersDuringGrowth)
{
	rvldb_test::init();
	rvldb_lut lut;
	ASSERT_TRUE(rvldb_lut_init(&lut, 1));
	static int values[2000];
	std::atomic<bool> stop{false};
	// Number of slots the reader may check. It is stored only after the slot is set, so a reader
	// that loads n finds slots 0 to n - 1 filled.
	std::atomic<uint32_t> published{0};
	std::thread reader([&] {
		while (!stop.load()) {
			uint32_t n = published.load();
			for (uint32_t i = 0; i < n; i++)
				ASSERT_EQ(rvldb_lut_get(&lut, i), &values[i]);
		}
	});
	for (uint32_t i = 0; i < 2000; i++) {
		ASSERT_TRUE(rvldb_lut_grow_append(&lut, i));
		rvldb_lut_set(&lut, i, &values[i]);
		published.store(i + 1);
	}
	stop.store(true);
	reader.join();
	// Must come after the join: the queue knows nothing of readers, and draining earlier could
	// free a block the thread is still reading.
	rvldb_test::drain_deferred();
	rvldb_lut_deinit(&lut);
}

TEST(Cbuf, DefaultSizeGrowthAndPrintf)
{
	std::unique_ptr<rvldb_cbuf, CbufDeleter> holder(rvldb_cbuf_create(0));
	// Growth can replace the buffer through &b, which would leave the smart pointer with a stale
	// address, so ownership moves to the raw pointer first.
	rvldb_cbuf *b = holder.release();
	EXPECT_EQ(b->capacity, 4072u);
	std::string big(5000, 'x');
	ASSERT_TRUE(rvldb_cbuf_append(&b, big.data(), big.size()));
	EXPECT_GE(b->capacity, 5000u);
	EXPECT_EQ(rvldb_cbuf_printf(&b, "%s-%d", "a", 7), 3);
	EXPECT_EQ(text_of(b), big + "a-7");
	rvldb_cbuf_destroy(b);
}

TEST(Cbuf, PrintValueByType)
{
	uint8_t uuid[16];
	for (int i = 0; i < 16; i++)
		uuid[i] = static_cast<uint8_t>(i * 0x11);
	// High half 1, low half 2: the expected text is 32 hex digits with the high half first.
	rvldb_u128_t u128 = (rvldb_u128_t{1} << 64) | 2;
	struct {
		rvldb_value v;
		const char *want;
	} cases[] = {
	    {{{RVLDB_TYPE_NULL}, {}, {}}, "*"},
	    {{{RVLDB_TYPE_BOOL}, {}, {.bit = true}}, "1"},
	    {{{RVLDB_TYPE_U64}, {}, {.u64 = 18446744073709551615ull}},
	        "18446744073709551615"},
	    {{{RVLDB_TYPE_I32}, {}, {.i32 = -5}}, "-5"},
	    {{{RVLDB_TYPE_UUID}, {}, {.uuid = uuid}},
	        "00112233-4455-6677-8899-aabbccddeeff"},
	    {{{RVLDB_TYPE_U128}, {}, {.u128 = &u128}},
	        "00000000000000010000000000000002"},
	    {{{RVLDB_TYPE_F64}, {}, {.f64 = 1.5}},
	        "1.500000000000000000000e+00"},
	};
	for (auto &c : cases) {
		rvldb_cbuf *b = rvldb_cbuf_create(0);
		EXPECT_GT(rvldb_cbuf_print_value(&b, &c.v), 0);
		EXPECT_EQ(text_of(b), c.want);
		rvldb_cbuf_destroy(b);
	}
	rvldb_value binary = {{RVLDB_TYPE_BINARY}, {}, {}};
	rvldb_cbuf *b = rvldb_cbuf_create(0);
	EXPECT_EQ(rvldb_cbuf_print_value(&b, &binary), -1);
	rvldb_cbuf_destroy(b);
}

TEST(Iterator, RangeTakeAndDrop)
{
	rvldb_iterator *take = rvldb_iterator_take_create(
	    rvldb_iterator_range_create(0, 10, 1), 3);
	std::vector<uint64_t> got;
	uint64_t v;
	while (take->iface->next(take, &v))
		got.push_back(v);
	EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2}));
	rvldb_iterator_destroy(take);

	take = rvldb_iterator_take_create(
	    rvldb_iterator_range_create(0, 10, 1), 3);
	// Dropping 2 from a take of 3 removes them from the end: 0, 1, 2 becomes just 0.
	take->iface->drop(take, 2);
	got.clear();
	while (take->iface->next(take, &v))
		got.push_back(v);
	EXPECT_EQ(got, (std::vector<uint64_t>{0}));
	rvldb_iterator_destroy(take);
	EXPECT_EQ(rvldb_iterator_sb_create(nullptr), nullptr);
}

int
cmp_u64(const rvldb_permutation_key *a, const rvldb_permutation_key *b, void *)
{
	return a->index < b->index ? -1 : a->index > b->index;
}

// Sorts the same keys both ways and compares only positions offset to end - 1. A limit of 0 means
// up to the last key: {95, 0} checks 95 to 99, and {50, 100} is cut off at 100.
TEST(Permutation, PartialSortMatchesFullSortSlice)
{
	std::mt19937_64 rng(7);
	for (auto [offset, limit] : {std::pair<uint64_t, uint64_t>{10, 5},
	         {0, 7}, {95, 0}, {0, 0}, {50, 100}}) {
		rvldb_permutation *p = rvldb_permutation_create(100, nullptr);
		rvldb_permutation *full =
		    rvldb_permutation_create(100, nullptr);
		// With 40 possible values for 100 keys there must be ties. Tied keys have the same index,
		// so their order cannot change the compared values.
		for (int i = 0; i < 100; i++)
			p->keys[i].index = full->keys[i].index =
			    rng() % 40; // with duplicates
		ASSERT_TRUE(
		    rvldb_permutation_sort(full, cmp_u64, nullptr, nullptr));
		ASSERT_TRUE(rvldb_permutation_partial_sort(
		    p, offset, limit, cmp_u64, nullptr, nullptr));
		uint64_t end =
		    limit == 0 ? 100 : std::min<uint64_t>(100, offset + limit);
		for (uint64_t i = offset; i < end; i++)
			EXPECT_EQ(p->keys[i].index, full->keys[i].index)
			    << offset << "/" << limit << " @" << i;
		rvldb_permutation_destroy(p);
		rvldb_permutation_destroy(full);
	}
}

TEST(Permutation, ErrorsAndRowSetSource)
{
	rvldb_error e = {};
	EXPECT_EQ(rvldb_permutation_create_sb(nullptr, &e), nullptr);
	EXPECT_STREQ(e.message, "permutation failed, bitmap is null");
	auto sb = rvldb_test::make_sb();
	EXPECT_EQ(rvldb_permutation_create_sb(sb.get(), &e), nullptr);
	EXPECT_STREQ(e.message, "permutation failed, bitmap is empty");
	// The end of the range is exclusive: 5 to 8 gives rows 5, 6 and 7, hence three keys with 7
	// last.
	ASSERT_TRUE(rvldb_sb_set_range(sb.get(), 5, 8, &e));
	rvldb_permutation *p = rvldb_permutation_create_sb(sb.get(), &e);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(p->n_keys, 3u);
	EXPECT_EQ(p->keys[2].index, 7u);
	EXPECT_FALSE(rvldb_permutation_sort(nullptr, cmp_u64, nullptr, &e));
	EXPECT_STREQ(e.message, "permutation NULL, can't sort");
	rvldb_permutation_destroy(p);
}

TEST(Mt64, MatchesTheReferenceGenerator)
{
	for (uint64_t seed : {5489ull, 0ull, 42ull}) {
		rvldb_rand_mt64 g;
		rvldb_rand_mt64_init(&g, seed);
		std::mt19937_64 ref(seed);
		for (int i = 0; i < 1000; i++)
			ASSERT_EQ(rvldb_rand_mt64_get(&g), ref());
	}
	// The C++ standard fixes the 10000th output of mt19937_64 for seed 5489, so this check does
	// not depend on the local standard library.
	rvldb_rand_mt64 g;
	rvldb_rand_mt64_init(&g, 5489);
	uint64_t v = 0;
	for (int i = 0; i < 10000; i++)
		v = rvldb_rand_mt64_get(&g);
	EXPECT_EQ(v, 9981545732273789042ull);
}

TEST(Encoder, RunsOfRowsAndTexts)
{
	rvldb_cbuf *b = rvldb_cbuf_create(0);
	rvldb_encoder_rle e;
	rvldb_encoder_rle_init(&e, &b, 49);
	// A run becomes its first row and the number of rows after it: 5, 6, 7 gives [5,2], and the
	// lone 9 gives [9].
	for (uint64_t r : {5, 6, 7, 9})
		rvldb_encoder_rle_encode_u64(&e, r);
	// Until deinit the encoder cannot know that 9 was the last row, so the closing bracket is
	// there only afterwards.
	rvldb_encoder_rle_deinit(&e);
	EXPECT_EQ(text_of(b), "[[5,2],[9]]");
	rvldb_cbuf_destroy(b);

	b = rvldb_cbuf_create(0);
	rvldb_encoder_rle_init(&e, &b, 14);
	// For texts the number is the whole length of the run, first one included: a, a gives 2 and b
	// gives 1.
	for (const char *t : {"a", "a", "b"})
		rvldb_encoder_rle_encode_string(&e, strdup(t));
	rvldb_encoder_rle_deinit(&e);
	EXPECT_EQ(text_of(b), ",[\"a\",2],[\"b\",1]");
	rvldb_cbuf_destroy(b);
}

// Texts come from crash submissions: quoting alone would let them break the
// document.
TEST(Encoder, EscapesQuotedTexts)
{
	rvldb_cbuf *b = rvldb_cbuf_create(0);
	rvldb_encoder_rle e;
	rvldb_encoder_rle_init(&e, &b, 2);
	// The text is a stack array, so with this last init argument the encoder must not free what it
	// is given.
	char text[] = "a\"b\\c\n\x01";
	rvldb_encoder_rle_encode_string(&e, text);
	rvldb_encoder_rle_encode_string(&e, nullptr);
	rvldb_encoder_rle_deinit(&e);
	EXPECT_EQ(text_of(b), "[[\"a\\\"b\\\\c\\n\\u0001\",1],[null,1]]");
	rvldb_cbuf_destroy(b);
}

// Stored dictionary texts are kept in their JSON-string form: written as
// stored, so that a text escaped once on its way in is escaped once in the
// document; only what would break the string is escaped.
TEST(Escape, StoredTextsAreWrittenInTheirJsonForm)
{
	struct {
		const char *stored, *written;
	} cases[] = {
	    {"plain", "plain"},
	    {"a\\\"b\\\\c", "a\\\"b\\\\c"}, // escaped quote and backslash
	    {"\\n\\t\\/\\b\\f\\r\\u00e9\\uD83D",
	        "\\n\\t\\/\\b\\f\\r\\u00e9\\uD83D"},
	    {"a\"b", "a\\\"b"},   // a bare quote
	    {"C:\\x", "C:\\\\x"}, // a backslash that escapes nothing
	    {"\\u12G4 \\u12", "\\\\u12G4 \\\\u12"}, // incomplete \u escapes
	    {"end\\", "end\\\\"},
	    {"\x01\t\n\x1f", "\\u0001\\t\\n\\u001f"}, // control bytes
	    {"Gr\xc3\xbc\xc3\x9f"
	     "e \xf0\x9f\x99\x82",
	        "Gr\xc3\xbc\xc3\x9f"
	        "e \xf0\x9f\x99\x82"},
	};
	for (auto &c : cases) {
		rvldb_cbuf *b = rvldb_cbuf_create(0);
		ASSERT_TRUE(rvldb_cbuf_json_stored(&b, c.stored));
		EXPECT_EQ(text_of(b), c.written) << c.stored;
		rvldb_cbuf_destroy(b);
	}
	// Any text JSON-escaped once is written exactly as escaped.
	std::mt19937 rng(11);
	for (int i = 0; i < 2000; i++) {
		std::string text(rng() % 12, ' ');
		// The alphabet has exactly 12 bytes, which form escapes by chance, such as a backslash
		// before n. The literal is split because \xbca would be read as one hex escape. No byte is
		// zero, so c_str() passes the whole text.
		for (char &ch : text)
			ch = "\"\\/nu0\x01\x1f\x7f\xc3\xbc"
			     "a"[rng() % 12];
		rvldb_cbuf *escaped = rvldb_cbuf_create(0),
		           *written = rvldb_cbuf_create(0);
		ASSERT_TRUE(rvldb_cbuf_json_escape(&escaped, text.c_str()));
		// Adds the terminator that lets the payload be read as a C string. It counts towards
		// cursor.write, hence the extra zero byte in the comparison.
		ASSERT_TRUE(rvldb_cbuf_append(&escaped, "", 1));
		ASSERT_TRUE(rvldb_cbuf_json_stored(&written, escaped->payload));
		EXPECT_EQ(
		    text_of(written) + std::string(1, '\0'), text_of(escaped))
		    << text;
		rvldb_cbuf_destroy(escaped);
		rvldb_cbuf_destroy(written);
	}
}

// A stored text stands for what a reader of the result document sees: its
// JSON escapes decoded, whatever does not begin an escape kept. Texts the
// server stores JSON-escaped (report attributes) or quote-escaped ("set"
// values) come back as they were.
TEST(Escape, StoredTextsStandForTheirDecodedText)
{
	// A surrogate pair joins into one character: d83d and de42 give 0x10000 + 0x3d * 0x400 + 0x242
	// = 0x1f642, four bytes in UTF-8. A lone half becomes U+FFFD.
	struct {
		const char *stored, *text;
	} cases[] = {
	    {"plain", "plain"},
	    {"a\\\"b\\\\c", "a\"b\\c"},
	    {"\\n\\t\\/\\b\\f\\r", "\n\t/\b\f\r"},
	    {"\\u0041\\u00e9\\u00E9\\u0001", "A\xc3\xa9\xc3\xa9\x01"},
	    {"\\ud83d\\ude42 \\u65e5", "\xf0\x9f\x99\x82 \xe6\x97\xa5"},
	    {"\\ud83d alone", "\xef\xbf\xbd alone"}, // a lone surrogate
	    {"\\u0000", "\\u0000"}, // no C string holds it: kept
	    {"C:\\x \\u12G4 end\\", "C:\\x \\u12G4 end\\"}, // no escapes
	    {"a\"b", "a\"b"},                               // a bare quote
	    {"Gr\xc3\xbc\xc3\x9f"
	     "e",
	        "Gr\xc3\xbc\xc3\x9f"
	        "e"},
	};
	for (auto &c : cases) {
		std::string scratch;
		EXPECT_EQ(
		    rvldb_stored_text(c.stored, &scratch), std::string(c.text))
		    << c.stored;
	}
	std::mt19937 rng(7);
	for (int i = 0; i < 2000; i++) {
		std::string text(rng() % 12, ' ');
		for (char &ch : text)
			ch = "\"\\/nu0\x01\x1f\x7f\xc3\xbc"
			     "a"[rng() % 12];
		rvldb_cbuf *escaped = rvldb_cbuf_create(0);
		ASSERT_TRUE(rvldb_cbuf_json_escape(&escaped, text.c_str()));
		ASSERT_TRUE(rvldb_cbuf_append(&escaped, "", 1));
		std::string quoted, scratch;
		// The second stored form escapes only quotes and backslashes and leaves control bytes raw.
		// A backslash before n becomes two backslashes and n, which must decode to the original
		// pair and not to a newline.
		for (char ch : text)
			quoted += ch == '"' || ch == '\\'
			    ? std::string("\\") + ch
			    : std::string(1, ch);
		EXPECT_EQ(rvldb_stored_text(escaped->payload, &scratch), text);
		EXPECT_EQ(rvldb_stored_text(quoted.c_str(), &scratch), text);
		rvldb_cbuf_destroy(escaped);
	}
}

TEST(Escape, RegexMetacharacters)
{
	// Closing ] and } stay unescaped: once their opening partner is escaped, they match
	// themselves.
	struct {
		const char *in, *out;
	} cases[] = {{"a.b*", "a\\.b\\*"}, {"[x]", "\\[x]"},
	    {"$(a)|{b}^+?", "\\$\\(a\\)\\|\\{b}\\^\\+\\?"}, {"", ""}};
	for (auto &c : cases) {
		// The result is a heap string that the caller frees, even when it is empty.
		char *out = nullptr;
		ASSERT_TRUE(rvldb_escape_re(c.in, &out));
		EXPECT_STREQ(out, c.out);
		free(out);
	}
	char *out;
	EXPECT_FALSE(rvldb_escape_re(nullptr, &out));
}

TEST(Bins, IntervalsAndEdges)
{
	rvldb_bin_u64 *b = nullptr;
	rvldb_error e = {};
	// Ten buckets of 10 would end at 100 itself; the interval becomes 11, and high moves up to 10
	// * 11 = 110.
	ASSERT_TRUE(rvldb_bin_u64_init(&b, 10, 0, 100, &e));
	EXPECT_EQ(b->interval, 11u);
	EXPECT_EQ(b->high, 110u);
	// high still counts in the last bucket, although 110 / 11 is 10, one past the last index. 111
	// lies outside and leaves bucket 9 at 1.
	rvldb_bin_u64_record(b, 110);
	rvldb_bin_u64_record(b, 111);
	rvldb_bin_u64_record(b, 0);
	EXPECT_EQ(b->bucket[9].count, 1u);
	EXPECT_EQ(b->bucket[0].count, 1u);
	rvldb_bin_u64_deinit(b);
	// From 5 to the largest 64-bit value, an interval widened as above would carry high past 64
	// bits. Such a range is refused, as is a bucket count of 0.
	EXPECT_FALSE(rvldb_bin_u64_init(&b, 10, 5, ~uint64_t{0}, &e));
	EXPECT_STREQ(e.message, "bin ranges invalid");
	EXPECT_FALSE(rvldb_bin_u64_init(&b, 0, 0, 10, &e));
}

TEST(Crc32c, HardwareAndTableAgree)
{
	const char *check = "123456789";
	// The standard check value uses initial all ones and a final inversion.
	EXPECT_EQ(rvldb_crc32c_sw(~0u, check, 9) ^ ~0u, 0xE3069283u);
	EXPECT_EQ(rvldb_crc32c(~0u, check, 9) ^ ~0u, 0xE3069283u);
	// The function does no inversion of its own, so a zero start over zero bytes stays 0; a caller
	// that wants the standard value adds both inversions.
	std::vector<uint8_t> zero(4032, 0);
	EXPECT_EQ(rvldb_crc32c(0, zero.data(), zero.size()), 0u);
	std::mt19937 rng(3);
	for (size_t len : {0, 1, 7, 8, 9, 4032}) {
		std::vector<uint8_t> data(len);
		for (auto &b : data)
			b = static_cast<uint8_t>(rng());
		EXPECT_EQ(rvldb_crc32c(0, data.data(), len),
		    rvldb_crc32c_sw(0, data.data(), len));
	}
}

TEST(Io, PositionalReadsAndWrites)
{
	rvldb_test::TempDir dir;
	std::string path = dir.sub("f");
	int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(rvldb_io_pwrite(fd, "hello world", 11, 0), 11);
	// The twelfth byte stays zero and ends the strings for EXPECT_STREQ, since the reads into them
	// fill at most 11.
	char one[12] = {}, two[12] = {};
	ASSERT_EQ(rvldb_io_pread(fd, one, 11, 0), 11);
	ASSERT_EQ(rvldb_io_pread(fd, two, 5, 0), 5);
	ASSERT_EQ(rvldb_io_pread(fd, two + 5, 6, 5), 6);
	EXPECT_STREQ(one, two);
	// Only "world" follows offset 6, so a request for 11 bytes returns a short count of 5, not an
	// error.
	EXPECT_EQ(
	    rvldb_io_pread(fd, one, 11, 6), 5); // end of file ends the loop
	close(fd);
}

} // namespace
