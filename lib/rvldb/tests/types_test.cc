// The fixed-width and bitmap column types, through the typed entry points.
#include <cstring>

#include "rvldb/slab.h"
#include "qf/regex.h"
#include "test_support.h"

namespace {

using rvldb_test::rows_of;

class TypesTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvldb_test::init();
		db = dbs.open(dir.sub("db"), RVLDB_OPEN_RECOVER, &e);
		ASSERT_NE(db, nullptr);
	}
	rvldb_column *
	column(const char *name, rvldb_column_type type)
	{
		EXPECT_TRUE(rvldb_column_open(
		    db, name, nullptr, type, RVLDB_OPEN_CREATE, nullptr, &e))
		    << e.message;
		return rvldb_column_get(db, name);
	}
	std::string
	text(rvldb_column *c, uint64_t row)
	{
		char *s = nullptr;
		EXPECT_TRUE(
		    rvldb_column_string_value(&s, nullptr, c, {row}, &e))
		    << e.message;
		std::string r = s != nullptr ? s : "(null)";
		free(s);
		return r;
	}
	rvldb_test::TempDir dir;
	rvldb_test::Dbs dbs;
	rvldb *db = nullptr;
	rvldb_error e = {};
};

TEST_F(TypesTest, U64PagesValuesAndAbsentRows)
{
	rvldb_column *c = column("n", RVLDB_COLUMN_T_U64);
	ASSERT_TRUE(rvldb_column_u64_put(c, 5, {3}, &e));
	rvldb_value v = {};
	ASSERT_TRUE(rvldb_column_value_get(&v, nullptr, c, {10}, 0, &e));
	EXPECT_EQ(v.type.type, RVLDB_TYPE_U64); // same page: zero, not absent
	EXPECT_EQ(v.value.u64, 0u);
	ASSERT_TRUE(rvldb_column_value_get(&v, nullptr, c, {600}, 0, &e));
	EXPECT_EQ(v.type.type, RVLDB_TYPE_NULL);
	uint64_t out;
	EXPECT_FALSE(rvldb_column_u64_value(&out, nullptr, c, {600}, &e));
	EXPECT_STREQ(e.message, "no data found");
	EXPECT_EQ(e.error, 600u);
	uint32_t narrow;
	ASSERT_TRUE(c->interface.u32.value(&narrow, nullptr, c->md, {3}, &e));
	EXPECT_EQ(narrow, 5u);
}

TEST_F(TypesTest, TextConversions)
{
	rvldb_column *u64 = column("u64", RVLDB_COLUMN_T_U64);
	rvldb_column *u8 = column("u8", RVLDB_COLUMN_T_U8);
	struct {
		rvldb_column *c;
		const char *in;
		const char *out; // null: refused
	} cases[] = {
	    {u64, "18446744073709551616", nullptr},
	    {u64, "18446744073709551615", "18446744073709551615"},
	    {u64, "-1", "18446744073709551615"},
	    {u64, "abc", "0"},
	    {u64, "12abc", "12"},
	    {u64, " 42", "42"},
	    {u8, "300", "44"},
	};
	uint64_t row = 0;
	for (auto &c : cases) {
		bool ok = rvldb_column_string_put(c.c, c.in, {row}, &e);
		if (c.out == nullptr) {
			EXPECT_FALSE(ok) << c.in;
			EXPECT_STREQ(e.message, "invalid string conversion");
		} else {
			ASSERT_TRUE(ok) << c.in;
			EXPECT_EQ(text(c.c, row), c.out) << c.in;
		}
		row++;
	}
	uint64_t wide;
	ASSERT_TRUE(rvldb_column_u64_value(&wide, nullptr, u8, {6}, &e));
	EXPECT_EQ(wide, 44u);
}

TEST_F(TypesTest, UuidAndU128Texts)
{
	rvldb_column *uuid = column("id", RVLDB_COLUMN_T_UUID);
	ASSERT_TRUE(rvldb_column_string_put(
	    uuid, "00112233-4455-6677-8899-AABBCCDDEEFF", {1}, &e));
	ASSERT_TRUE(rvldb_column_string_put(
	    uuid, "00112233445566778899aabbccddeeff", {2}, &e));
	EXPECT_EQ(text(uuid, 1), "00112233-4455-6677-8899-aabbccddeeff");
	EXPECT_EQ(text(uuid, 2), text(uuid, 1));
	for (const char *bad : {"00112233-4455-6677-8899-aabbccddeefg", "0011",
	         "00112233_4455-6677-8899-aabbccddeeff"}) {
		EXPECT_FALSE(rvldb_column_string_put(uuid, bad, {3}, &e))
		    << bad;
		EXPECT_STREQ(e.message, "invalid string conversion");
	}
	rvldb_value v = {};
	ASSERT_TRUE(rvldb_column_value_get(
	    &v, nullptr, uuid, {1}, RVLDB_VALUE_COPY, &e));
	EXPECT_EQ(v.type.type, RVLDB_TYPE_UUID);
	EXPECT_TRUE(v.flags.is_owned);
	EXPECT_EQ(v.value.uuid[15], 0xff);
	rvldb_value_release(&v);

	rvldb_column *u128 = column("big", RVLDB_COLUMN_T_U128);
	ASSERT_TRUE(rvldb_column_u128_put(u128, 1, {0}, &e));
	EXPECT_EQ(text(u128, 0), std::string(31, '0') + "1");
	EXPECT_FALSE(rvldb_column_string_put(
	    u128, std::string(31, '1').c_str(), {1}, &e));
	EXPECT_FALSE(rvldb_column_string_put(
	    u128, std::string(33, '1').c_str(), {1}, &e));
	ASSERT_TRUE(rvldb_column_string_put(
	    u128, "0000000000000002ffffffffffffffff", {1}, &e));
	uint64_t low;
	ASSERT_TRUE(rvldb_column_u64_value(&low, nullptr, u128, {1}, &e));
	EXPECT_EQ(low, ~uint64_t{0});
	// Ordering: the high half first.
	auto sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_gt(
	    sb.get(), db, "big", "0000000000000001ffffffffffffffff", &e));
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{1}));
}

TEST_F(TypesTest, ComparisonsNarrowAFreshSet)
{
	rvldb_column *c = column("n", RVLDB_COLUMN_T_U32);
	for (uint64_t r = 0; r < 20; r++)
		ASSERT_TRUE(
		    rvldb_column_u32_put(c, static_cast<uint32_t>(r), {r}, &e));
	ASSERT_TRUE(rvldb_column_u32_put(c, 7, {5000}, &e)); // second page
	auto sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_gt(sb.get(), db, "n", "5", &e));
	EXPECT_EQ(rvldb_sb_popcount(sb.get()), 15u);
	ASSERT_TRUE(rvldb_string_lt(sb.get(), db, "n", "10", &e));
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{6, 7, 8, 9, 5000}));
	// Never-written rows of an existing page compare as 0.
	auto low = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_lte(low.get(), db, "n", "0", &e));
	EXPECT_EQ(rvldb_sb_popcount(low.get()), 1008u - 20u + 1u + 1007u);
}

// Filters must not rely on the caller ordering its values.
TEST_F(TypesTest, MembershipFilterSortsItsList)
{
	rvldb_column *c = column("n", RVLDB_COLUMN_T_U16);
	for (uint64_t r = 1; r <= 10; r++)
		ASSERT_TRUE(rvldb_column_u16_put(
		    c, static_cast<uint16_t>(r * 10), {r}, &e));
	const char *values[] = {"90", "20", "50", "20"};
	auto sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_eq(sb.get(), db, "n", values, 4, &e));
	EXPECT_EQ(rows_of(sb.get()), (std::vector<uint64_t>{2, 5, 9}));
	uint16_t raw[] = {100, 10};
	auto sb2 = rvldb_test::make_sb();
	ASSERT_TRUE(
	    c->interface.u16.filter(sb2.get(), c->md, raw, 2, true, &e));
	EXPECT_EQ(rows_of(sb2.get()), (std::vector<uint64_t>{1, 10}));
	// "is-set": not equal to the missing text (0).
	const char *missing[] = {nullptr};
	auto set = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_ne(set.get(), db, "n", missing, 1, &e));
	EXPECT_EQ(rvldb_sb_popcount(set.get()), 10u);
}

// Every width splits its pages into row-set batches its own way (four per
// page for uint8, two for uint16, half a block for uint64, a quarter for the
// 128-bit types): filters must find the same rows in each.
TEST_F(TypesTest, FiltersAcrossPageAndBatchBoundaries)
{
	const std::vector<uint64_t> rows = {
	    1, 251, 252, 1007, 1008, 1500, 3000, 4031, 4032, 9000};
	struct {
		const char *name;
		rvldb_column_type type;
		const char *seven;
	} cases[] = {
	    {"u8", RVLDB_COLUMN_T_U8, "7"},
	    {"u16", RVLDB_COLUMN_T_U16, "7"},
	    {"u32", RVLDB_COLUMN_T_U32, "7"},
	    {"u64", RVLDB_COLUMN_T_U64, "7"},
	    {"u128", RVLDB_COLUMN_T_U128, "00000000000000000000000000000007"},
	    {"uuid", RVLDB_COLUMN_T_UUID,
	        "07000000-0000-0000-0000-000000000000"},
	    {"bits", RVLDB_COLUMN_T_BITMAP, "1"},
	};
	for (auto &c : cases) {
		rvldb_column *col = column(c.name, c.type);
		for (uint64_t r : rows)
			ASSERT_TRUE(
			    rvldb_column_string_put(col, c.seven, {r}, &e))
			    << c.name;
		const char *want[] = {c.seven};
		auto sb = rvldb_test::make_sb();
		ASSERT_TRUE(rvldb_string_eq(sb.get(), db, c.name, want, 1, &e))
		    << c.name;
		EXPECT_EQ(rows_of(sb.get()), rows) << c.name;
		// Intersecting with "is-set" keeps them all.
		const char *missing[] = {nullptr};
		ASSERT_TRUE(
		    rvldb_string_ne(sb.get(), db, c.name, missing, 1, &e))
		    << c.name;
		EXPECT_EQ(rows_of(sb.get()), rows) << c.name;
	}
}

TEST_F(TypesTest, ClearAndUsage)
{
	rvldb_column *c = column("n", RVLDB_COLUMN_T_U64);
	rvldb_column_stats st;
	ASSERT_TRUE(rvldb_column_u64_put(c, 0, {1}, &e));
	ASSERT_TRUE(rvldb_column_statistics(c, &st, &e));
	EXPECT_EQ(st.usage, RVLDB_COLUMN_UNUSED);
	ASSERT_TRUE(
	    rvldb_column_clear(c, {100000}, &e)); // no page: nothing created
	rvldb_value v = {};
	rvldb_column_value_get(&v, nullptr, c, {100000}, 0, &e);
	EXPECT_EQ(v.type.type, RVLDB_TYPE_NULL);
	ASSERT_TRUE(rvldb_column_u64_put(c, 9, {2}, &e));
	ASSERT_TRUE(rvldb_column_clear(c, {2}, &e));
	rvldb_column_value_get(&v, nullptr, c, {2}, 0, &e);
	EXPECT_EQ(v.value.u64, 0u);
	ASSERT_TRUE(rvldb_column_statistics(c, &st, &e));
	EXPECT_EQ(st.usage, RVLDB_COLUMN_USED);
}

TEST_F(TypesTest, BitmapLayoutAndTexts)
{
	rvldb_column *c = column("b", RVLDB_COLUMN_T_BITMAP);
	ASSERT_TRUE(rvldb_column_bitmap_put(c, true, {9}, &e));
	auto *byte = static_cast<uint8_t *>(rvldb_slab_lookup(
	    static_cast<rvldb_slab **>(c->md)[0], 9, nullptr, nullptr));
	ASSERT_NE(byte, nullptr);
	rvldb_page_header *page = rvldb_slab_page_of(byte);
	EXPECT_EQ(rvldb_page_payload(page)[1], 0x02); // bit 1 of byte 1
	struct {
		const char *text;
		bool bit;
	} cases[] = {{"FALSE", false}, {"000", false}, {"", false},
	    {nullptr, false}, {"0.0", true}, {"no", true}, {"yes", true},
	    {" 0", true}};
	uint64_t row = 100;
	for (auto &t : cases) {
		ASSERT_TRUE(rvldb_column_string_put(c, t.text, {row}, &e));
		EXPECT_EQ(rvldb_bitmap_test(db, "b", {row}, &e), t.bit)
		    << (t.text ? t.text : "null");
		row++;
	}
	ASSERT_TRUE(rvldb_column_bitmap_put(c, true, {40000}, &e));
	ASSERT_TRUE(rvldb_column_bitmap_put(c, false, {40000}, &e));
	rvldb_value v = {};
	ASSERT_TRUE(rvldb_column_value_get(&v, nullptr, c, {40000}, 0, &e));
	EXPECT_EQ(v.type.type, RVLDB_TYPE_BOOL);
	EXPECT_FALSE(v.value.bit);
	ASSERT_TRUE(rvldb_column_value_get(&v, nullptr, c, {70000}, 0, &e));
	EXPECT_EQ(v.type.type, RVLDB_TYPE_NULL);
	EXPECT_EQ(text(c, 70000), "0");
	EXPECT_FALSE(rvldb_bitmap_test(db, "b", {70000}, &e));
	EXPECT_STREQ(e.message, "no data for ID");
}

TEST_F(TypesTest, BitmapFilters)
{
	rvldb_column *c = column("b", RVLDB_COLUMN_T_BITMAP);
	for (uint64_t r : {1, 5, 40000})
		ASSERT_TRUE(rvldb_column_bitmap_put(c, true, {r}, &e));
	const char *two[] = {"1", "0"};
	auto sb = rvldb_test::make_sb();
	EXPECT_FALSE(rvldb_string_eq(sb.get(), db, "b", two, 2, &e));
	EXPECT_STREQ(e.message, "only support one or less value");
	const char *one[] = {"1"};
	auto set = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_eq(set.get(), db, "b", one, 1, &e));
	EXPECT_EQ(rows_of(set.get()), (std::vector<uint64_t>{1, 5, 40000}));
	auto unset = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_ne(unset.get(), db, "b", one, 1, &e));
	// Two pages exist (rows 0-32255 and 32256-64511); rows beyond them do not.
	EXPECT_EQ(rvldb_sb_popcount(unset.get()), 2u * 32256u - 3u);
	EXPECT_FALSE(rvldb_sb_test(unset.get(), 64512));
}

TEST_F(TypesTest, UnsupportedOperationsAnswerWithTheirMessage)
{
	rvldb_column *b = column("b", RVLDB_COLUMN_T_BITMAP);
	rvldb_column *n = column("n", RVLDB_COLUMN_T_U8);
	uint64_t out;
	EXPECT_FALSE(rvldb_column_u64_value(&out, nullptr, b, {0}, &e));
	EXPECT_STREQ(e.message, "\"u64\" conversion unsupported");
	EXPECT_FALSE(rvldb_column_u64_put(n, 1, {0}, &e));
	EXPECT_STREQ(e.message, "u64 conversion unsupported");
	EXPECT_FALSE(rvldb_column_bitmap_put(n, true, {0}, &e));
	EXPECT_STREQ(e.message, "bitmap conversion unsupported");
	EXPECT_FALSE(rvldb_column_key_get(&out, n, "x", &e));
	EXPECT_STREQ(e.message, "no key available");
	EXPECT_FALSE(rvldb_column_key_count(&out, n, &e));
	EXPECT_STREQ(e.message, "\"key count\" conversion unsupported");
	uint32_t raw;
	EXPECT_FALSE(rvldb_column_string_get_raw(&raw, nullptr, n, {0}, &e));
	EXPECT_STREQ(e.message, "get raw not supported");
	EXPECT_TRUE(rvldb_column_string_set_first_seen(n, 1, 1, &e));
	auto sb = rvldb_test::make_sb();
	EXPECT_FALSE(rvldb_string_lt(sb.get(), db, "b", "1", &e));
	EXPECT_STREQ(e.message, "string conversion unsupported");
	EXPECT_FALSE(rvldb_string_lt(sb.get(), db, "missing", "1", &e));
	EXPECT_STREQ(e.message, "column not found");
	qf_regex *re = qf_regex_compile("x", 0, nullptr, 0);
	EXPECT_FALSE(rvldb_string_regexec(sb.get(), db, "n", re, true, &e));
	EXPECT_STREQ(e.message, "\"regexec\" conversion unsupported");
	qf_regex_free(re);
}

} // namespace
