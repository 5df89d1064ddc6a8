// Per-page value bounds of the fixed-width columns and presence bits of the
// dictionary columns: range, membership and is-set filters settle whole
// pages from them, and must give exactly the rows a value-by-value scan
// gives, after puts, after a reload, on damaged pages and while another
// thread keeps writing.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "../src/slab/dictionary.h"
#include "../src/slab/fw_common.h"
#include "rvldb/slab.h"
#include "test_support.h"

namespace {

using rvldb_test::rows_of;

// One filter: its name for messages, how to run it, and the predicate a scan
// of single values gives.
struct Filter {
	std::string name;
	std::function<bool(rvldb_sb *, rvldb_column *, rvldb_error *)> run;
	std::function<bool(uint64_t)> pred;
};

Filter
random_filter(std::mt19937_64 &rng, rvldb_column_type type, uint64_t top)
{
	uint64_t x = rng() % (top + 1);
	if (rng() % 8 == 0)
		x = rng() % 3 == 0 ? 0 : top;
	auto str = std::make_shared<std::string>(std::to_string(x));
	switch (rng() % 6) {
	case 0:
		return {">= " + *str,
		    [str](rvldb_sb *sb, rvldb_column *c, rvldb_error *e) {
			    return c->interface.string.gte(
			        sb, c->md, str->c_str(), e);
		    },
		    [x](uint64_t v) { return v >= x; }};
	case 1:
		return {"<= " + *str,
		    [str](rvldb_sb *sb, rvldb_column *c, rvldb_error *e) {
			    return c->interface.string.lte(
			        sb, c->md, str->c_str(), e);
		    },
		    [x](uint64_t v) { return v <= x; }};
	case 2:
		return {"> " + *str,
		    [str](rvldb_sb *sb, rvldb_column *c, rvldb_error *e) {
			    return c->interface.string.gt(
			        sb, c->md, str->c_str(), e);
		    },
		    [x](uint64_t v) { return v > x; }};
	case 3:
		return {"< " + *str,
		    [str](rvldb_sb *sb, rvldb_column *c, rvldb_error *e) {
			    return c->interface.string.lt(
			        sb, c->md, str->c_str(), e);
		    },
		    [x](uint64_t v) { return v < x; }};
	default: {
		bool inclusive = rng() % 6 == 4;
		auto list = std::make_shared<std::vector<std::string>>();
		std::vector<uint64_t> values;
		size_t n = 1 + rng() % 3;
		for (size_t i = 0; i < n; i++) {
			uint64_t v = i == 0 ? x : rng() % (top + 1);
			values.push_back(v);
			list->push_back(std::to_string(v));
		}
		std::string name = inclusive ? "in" : "not in";
		for (auto &s : *list)
			name += " " + s;
		(void)type;
		return {name,
		    [list, inclusive](
		        rvldb_sb *sb, rvldb_column *c, rvldb_error *e) {
			    std::vector<const char *> texts;
			    for (auto &s : *list)
				    texts.push_back(s.c_str());
			    return c->interface.string.filter(sb, c->md,
			        texts.data(), texts.size(), inclusive, e);
		    },
		    [values, inclusive](uint64_t v) {
			    return (std::find(values.begin(), values.end(),
			                v) != values.end()) == inclusive;
		    }};
	}
	}
}

class BoundsTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvldb_test::init();
		open();
	}
	void
	open()
	{
		dbs = std::make_unique<rvldb_test::Dbs>();
		db = dbs->open(dir.sub("db"), RVLDB_OPEN_RECOVER, &e);
		ASSERT_NE(db, nullptr) << e.message;
	}
	rvldb_column *
	column(const char *name, rvldb_column_type type)
	{
		EXPECT_TRUE(rvldb_column_open(
		    db, name, nullptr, type, RVLDB_OPEN_CREATE, nullptr, &e))
		    << e.message;
		return rvldb_column_get(db, name);
	}
	// The value of every row that has a page (unset rows on a page read 0).
	std::vector<std::pair<uint64_t, uint64_t>>
	cells(rvldb_column *c, uint64_t rows)
	{
		std::vector<std::pair<uint64_t, uint64_t>> out;
		for (uint64_t r = 0; r < rows; r++) {
			rvldb_value v = {};
			EXPECT_TRUE(
			    rvldb_column_value_get(&v, nullptr, c, {r}, 0, &e));
			if (v.type.type == RVLDB_TYPE_NULL)
				continue;
			uint64_t x = 0;
			switch (v.type.type) {
			case RVLDB_TYPE_U8:
				x = v.value.u8;
				break;
			case RVLDB_TYPE_U16:
				x = v.value.u16;
				break;
			case RVLDB_TYPE_U32:
				x = v.value.u32;
				break;
			default:
				x = v.value.u64;
				break;
			}
			out.push_back({r, x});
		}
		return out;
	}
	rvldb_test::TempDir dir;
	std::unique_ptr<rvldb_test::Dbs> dbs;
	rvldb *db = nullptr;
	rvldb_error e = {};
};

struct Width {
	const char *name;
	rvldb_column_type type;
	uint64_t top;
};
const Width kWidths[] = {
    {"u8", RVLDB_COLUMN_T_U8, 0xff},
    {"u16", RVLDB_COLUMN_T_U16, 0xffff},
    {"u32", RVLDB_COLUMN_T_U32, 0xffffffffull},
    {"u64", RVLDB_COLUMN_T_U64, ~uint64_t{0} - 1},
};

// Rising values with jitter (time order), runs of one value, random values
// and holes, then random single and paired filters checked against a scan of
// every value, before and after the database is reopened.
TEST_F(BoundsTest, FiltersAgreeWithAScanOfEveryValue)
{
	std::mt19937_64 rng(15);
	const uint64_t rows = 12000;
	std::vector<std::vector<std::pair<uint64_t, uint64_t>>> want_cells;
	for (const Width &w : kWidths) {
		rvldb_column *c = column(w.name, w.type);
		uint64_t span = std::min<uint64_t>(w.top, 100000);
		for (uint64_t r = 0; r < rows; r++) {
			if (r >= 3000 && r < 4200)
				continue; // a hole: rows with no page
			uint64_t v;
			if (r < 6000)
				v = (r * span / rows + rng() % 7) % (w.top + 1);
			else if (r < 8000)
				v = r / 700; // runs: pages of one value
			else
				v = rng() % (w.top + 1);
			if (rng() % 50 == 0)
				continue; // an unset row inside a page
			ASSERT_TRUE(rvldb_column_string_put(
			    c, std::to_string(v).c_str(), {r}, &e));
		}
		// A late overwrite below and above a page's values widens it.
		ASSERT_TRUE(rvldb_column_string_put(c, "1", {100}, &e));
		ASSERT_TRUE(rvldb_column_string_put(
		    c, std::to_string(w.top).c_str(), {101}, &e));
		ASSERT_TRUE(rvldb_column_clear(c, {6500}, &e));
	}
	for (int pass = 0; pass < 2; pass++) {
		for (const Width &w : kWidths) {
			rvldb_column *c = rvldb_column_get(db, w.name);
			ASSERT_NE(c, nullptr);
			auto all = cells(c, rows + 1000);
			uint64_t span = std::min<uint64_t>(w.top, 100000);
			for (int q = 0; q < 150; q++) {
				Filter f = random_filter(
				    rng, w.type, q % 2 ? span : w.top);
				Filter g = random_filter(
				    rng, w.type, q % 2 ? span : w.top);
				auto sb = rvldb_test::make_sb();
				ASSERT_TRUE(f.run(sb.get(), c, &e))
				    << e.message;
				std::vector<uint64_t> want;
				for (auto &[r, v] : all)
					if (f.pred(v))
						want.push_back(r);
				ASSERT_EQ(rows_of(sb.get()), want)
				    << w.name << " " << f.name;
				ASSERT_TRUE(g.run(sb.get(), c, &e))
				    << e.message;
				std::vector<uint64_t> both;
				for (auto &[r, v] : all)
					if (f.pred(v) && g.pred(v))
						both.push_back(r);
				ASSERT_EQ(rows_of(sb.get()), both)
				    << w.name << " " << f.name << " then "
				    << g.name << " pass " << pass;
			}
		}
		// The second pass runs on bounds computed from the pages at load.
		ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e))
		    << e.message;
		dbs.reset();
		open();
		if (pass == 0) {
			rvldb_column *t = rvldb_column_get(db, "u64");
			ASSERT_FALSE(rvldb_slab_corrupted(fw_slab(t->md), &e));
		}
	}
}

// Rows spread over chunks far apart (a gap of one chunk, then one of
// hundreds) and filtered in chains: every filter visits only the pages of
// the span the earlier ones left, from the chunks' index, and the rows
// match a check of every value.
TEST_F(BoundsTest, ChainedFiltersAcrossDistantChunks)
{
	rvldb_column *t = column("t", RVLDB_COLUMN_T_U64);
	rvldb_column *os = column("os", RVLDB_COLUMN_T_DICTIONARY);
	const uint64_t chunk_rows =
	    uint64_t{fw_slab(t->md)->pc} * RVLDB_SLAB_CHUNK_PAGES;
	const char *const texts[] = {"a", "b", "c", "d", "e"};
	std::vector<uint64_t> rows;
	for (uint64_t chunk : {0, 1, 3, 300})
		for (uint64_t r = chunk * chunk_rows;
		     r < (chunk + 1) * chunk_rows; r += 263)
			rows.push_back(r);
	auto value = [](uint64_t r) { return 1000 + r / 64; };
	auto text = [&](uint64_t r) { return std::string(texts[r % 5]); };
	for (uint64_t r : rows) {
		ASSERT_TRUE(rvldb_column_u64_put(t, value(r), {r}, &e));
		ASSERT_TRUE(
		    rvldb_column_string_put(os, text(r).c_str(), {r}, &e));
	}
	// A step: the operator, its operand, and the filter it runs.
	struct Step {
		std::string op;
		std::string arg;
	};
	auto at = [&](uint64_t r) { return std::to_string(value(r)); };
	const std::vector<std::vector<Step>> chains = {
	    {{">=", at(chunk_rows + 100000)}, {"<", at(3 * chunk_rows + 50000)},
	        {"==", "c"}},
	    {{"==", "b"}, {">=", at(3 * chunk_rows + 400000)}},
	    {{"==", "d"}, {"<", at(200000)}, {"!=", "a"}},
	    {{"!=", "no-such-text"}, {">", at(300 * chunk_rows + 1000)}},
	    {{"<", at(chunk_rows + 7)}, {">=", at(chunk_rows - 7)},
	        {"!=", "e"}},
	    {{">", at(400 * chunk_rows)}, {"==", "a"}},
	};
	auto matches = [&](const Step &s, uint64_t r) {
		if (s.op == "==" || s.op == "!=")
			return (text(r) == s.arg) == (s.op == "==");
		uint64_t x = std::stoull(s.arg), v = value(r);
		return s.op == ">=" ? v >= x : s.op == ">" ? v > x : v < x;
	};
	for (int pass = 0; pass < 2; pass++) {
		for (const auto &chain : chains) {
			auto sb = rvldb_test::make_sb();
			std::string what;
			std::vector<uint64_t> want = rows;
			for (const Step &s : chain) {
				what += " " + s.op + " " + s.arg;
				const char *arg[] = {s.arg.c_str()};
				bool ok = s.op == "=="
				    ? rvldb_string_eq(
				          sb.get(), db, "os", arg, 1, &e)
				    : s.op == "!=" ? rvldb_string_ne(sb.get(),
				                         db, "os", arg, 1, &e)
				    : s.op == ">=" ? rvldb_string_gte(sb.get(),
				                         db, "t", arg[0], &e)
				    : s.op == ">"  ? rvldb_string_gt(sb.get(),
				                         db, "t", arg[0], &e)
				                   : rvldb_string_lt(sb.get(),
				                         db, "t", arg[0], &e);
				ASSERT_TRUE(ok) << e.message;
				std::erase_if(want,
				    [&](uint64_t r) { return !matches(s, r); });
				// Cells of a page that no put reached read 0 and no
				// text: the first filter of a chain may take them.
				std::vector<uint64_t> got;
				for (uint64_t r : rows_of(sb.get()))
					if (std::binary_search(
					        rows.begin(), rows.end(), r))
						got.push_back(r);
				ASSERT_EQ(got, want)
				    << what << " pass " << pass;
			}
		}
		ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e))
		    << e.message;
		dbs.reset();
		open();
	}
}

// Pages filled while the database is open settle range filters from their
// bounds as soon as every cell is set; a cell set back to zero (a clear or a
// put of 0) makes its page hold a zero again, live and after a reload.
TEST_F(BoundsTest, UnsetCellsKeepZeroInTheBounds)
{
	rvldb_column *c = column("t", RVLDB_COLUMN_T_U32);
	const uint64_t pc = fw_slab(c->md)->pc;
	const uint64_t rows = 3 * pc;
	for (uint64_t r = 0; r < rows; r++)
		ASSERT_TRUE(rvldb_column_u32_put(
		    c, static_cast<uint32_t>(1000 + r), {r}, &e));
	auto select = [&](const char *op, const char *x) {
		auto sb = rvldb_test::make_sb();
		rvldb_column *col = rvldb_column_get(db, "t");
		bool ok = op[0] == '>'
		    ? col->interface.string.gte(sb.get(), col->md, x, &e)
		    : col->interface.string.lt(sb.get(), col->md, x, &e);
		EXPECT_TRUE(ok) << e.message;
		return rows_of(sb.get());
	};
	auto range = [](uint64_t from, uint64_t to) {
		std::vector<uint64_t> v;
		for (uint64_t r = from; r < to; r++)
			v.push_back(r);
		return v;
	};
	for (int pass = 0; pass < 2; pass++) {
		if (pass == 1) {
			ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e))
			    << e.message;
			dbs.reset();
			open();
			c = rvldb_column_get(db, "t");
		}
		std::vector<uint64_t> want = range(0, rows);
		if (pass == 1) {
			want.erase(std::find(want.begin(), want.end(), 5));
			want.erase(std::find(want.begin(), want.end(), pc + 7));
		}
		EXPECT_EQ(select(">=", "1000"), want) << "pass " << pass;
		std::vector<uint64_t> zeros;
		if (pass == 1)
			zeros = {5, pc + 7};
		EXPECT_EQ(select("<", "1000"), zeros);
		if (pass == 0) {
			ASSERT_TRUE(rvldb_column_clear(c, {5}, &e));
			ASSERT_TRUE(
			    rvldb_column_string_put(c, "0", {pc + 7}, &e));
			// A rewrite with another non-zero value changes nothing but the value.
			ASSERT_TRUE(
			    rvldb_column_u32_put(c, 999999, {2 * pc + 1}, &e));
			ASSERT_TRUE(rvldb_column_u32_put(
			    c, 1001 + 2 * pc, {2 * pc + 1}, &e));
			want = range(0, rows);
			want.erase(std::find(want.begin(), want.end(), 5));
			want.erase(std::find(want.begin(), want.end(), pc + 7));
			EXPECT_EQ(select(">=", "1000"), want);
			EXPECT_EQ(select("<", "1000"),
			    (std::vector<uint64_t>{5, pc + 7}));
			EXPECT_EQ(select("<", "1"),
			    (std::vector<uint64_t>{5, pc + 7}));
			// Set again: the pages hold no zero any more.
			ASSERT_TRUE(rvldb_column_u32_put(c, 7, {5}, &e));
			EXPECT_EQ(select("<", "1000"),
			    (std::vector<uint64_t>{5, pc + 7}));
			EXPECT_EQ(
			    select("<", "1"), (std::vector<uint64_t>{pc + 7}));
			ASSERT_TRUE(rvldb_column_clear(c, {5}, &e));
		}
	}
}

// A lower and an upper bound in one pass (a time range) give what the two
// comparisons give one after the other, on a fresh set and on one being
// narrowed, for bounds on page edges, at the ends of the type, equal and
// crossed, before and after a reload.
TEST_F(BoundsTest, RangesInOnePassAgreeWithTheirTwoComparisons)
{
	std::mt19937_64 rng(63);
	const uint64_t rows = 9000;
	for (const Width &w : kWidths) {
		rvldb_column *c = column(w.name, w.type);
		for (uint64_t r = 0; r < rows; r++) {
			if ((r >= 2500 && r < 3700) || rng() % 40 == 0)
				continue; // a hole with no page; unset rows
			uint64_t v = r < 6000
			    ? (r / 3 + rng() % 4) % (w.top + 1)
			    : rng() % (w.top + 1);
			ASSERT_TRUE(rvldb_column_string_put(
			    c, std::to_string(v).c_str(), {r}, &e));
		}
	}
	for (int pass = 0; pass < 2; pass++) {
		for (const Width &w : kWidths) {
			rvldb_column *c = rvldb_column_get(db, w.name);
			ASSERT_NE(c, nullptr);
			const uint64_t pc = fw_slab(c->md)->pc;
			auto all = cells(c, rows + pc);
			// Operands: the ends of the type, the values on both sides of
			// page edges, and random ones.
			std::vector<uint64_t> xs = {0, 1, w.top - 1, w.top};
			for (uint64_t r = pc; r < rows; r += pc)
				for (uint64_t k : {r - 1, r})
					for (auto &[row, v] : all)
						if (row == k) {
							xs.push_back(v);
							xs.push_back(v + 1);
						}
			for (int i = 0; i < 12; i++)
				xs.push_back(rng() % (w.top + 1));
			for (int q = 0; q < 200; q++) {
				uint64_t lo = xs[rng() % xs.size()] %
				    (w.top + 1),
				         hi = xs[rng() % xs.size()] %
				    (w.top + 1);
				if (q % 5 == 0)
					hi = lo; // equal bounds
				bool lo_in = rng() % 2, hi_in = rng() % 2;
				bool narrow = q % 3 == 0;
				std::string l = std::to_string(lo),
				            h = std::to_string(hi);
				std::string what = std::string(w.name) +
				    (lo_in ? " >= " : " > ") + l +
				    (hi_in ? " <= " : " < ") + h +
				    (narrow ? " after != 3" : "") + " pass " +
				    std::to_string(pass);
				auto one = rvldb_test::make_sb(),
				     two = rvldb_test::make_sb();
				const char *three[] = {"3"};
				if (narrow) {
					ASSERT_TRUE(rvldb_string_ne(one.get(),
					    db, w.name, three, 1, &e));
					ASSERT_TRUE(rvldb_string_ne(two.get(),
					    db, w.name, three, 1, &e));
				}
				ASSERT_TRUE(
				    rvldb_string_between(one.get(), db, w.name,
				        l.c_str(), lo_in, h.c_str(), hi_in, &e))
				    << what << ": " << e.message;
				ASSERT_TRUE((
				    lo_in ? rvldb_string_gte : rvldb_string_gt)(
				    two.get(), db, w.name, l.c_str(), &e));
				ASSERT_TRUE((
				    hi_in ? rvldb_string_lte : rvldb_string_lt)(
				    two.get(), db, w.name, h.c_str(), &e));
				std::vector<uint64_t> want;
				for (auto &[r, v] : all)
					if ((lo_in ? v >= lo : v > lo) &&
					    (hi_in ? v <= hi : v < hi) &&
					    !(narrow && v == 3))
						want.push_back(r);
				ASSERT_EQ(rows_of(one.get()), want) << what;
				ASSERT_EQ(rows_of(two.get()), want) << what;
			}
		}
		ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e))
		    << e.message;
		dbs.reset();
		open();
	}
	// A bound that is no number fails as either comparison alone does.
	auto sb = rvldb_test::make_sb();
	EXPECT_FALSE(rvldb_string_between(
	    sb.get(), db, "u8", "1", true, "99999999999999999999", true, &e));
	EXPECT_STREQ(e.message, "invalid string conversion");
}

// Whether a dictionary row is set is read from its page's presence bits:
// is-set and is-unset filters, first or narrowing another, give the rows
// whose cell holds a text (or none) on pages that are full, empty, sparse,
// rewritten and cleared, in chunks apart, while open and after a reload.
TEST_F(BoundsTest, IsSetFiltersAgreeWithTheCells)
{
	rvldb_column *c = column("reason", RVLDB_COLUMN_T_DICTIONARY);
	auto *sc = static_cast<string_column *>(c->md);
	const uint64_t pc = sc->sparse->pc;
	const uint64_t chunk_rows = pc * RVLDB_SLAB_CHUNK_PAGES;
	const char *texts[] = {"SIGSEGV", "SIGABRT", "SIGILL"};
	std::mt19937_64 rng(7);
	// Page 0 full, page 1 placed with no text, page 2 sparse, page 3 never
	// placed, page 4 full then partly cleared and rewritten, and a sparse
	// page two chunks on.
	for (uint64_t r = 0; r < pc; r++)
		ASSERT_TRUE(rvldb_column_string_put(c, texts[r % 3], {r}, &e));
	for (uint64_t r = pc; r < 2 * pc; r += 7)
		ASSERT_TRUE(rvldb_column_string_put(c, nullptr, {r}, &e));
	for (uint64_t r = 2 * pc; r < 3 * pc; r++) {
		if (rng() % 20 == 0) {
			ASSERT_TRUE(
			    rvldb_column_string_put(c, texts[r % 3], {r}, &e));
		}
	}
	for (uint64_t r = 4 * pc; r < 5 * pc; r++)
		ASSERT_TRUE(rvldb_column_string_put(c, texts[r % 3], {r}, &e));
	for (uint64_t r = 2 * chunk_rows + 5; r < 2 * chunk_rows + pc; r += 31)
		ASSERT_TRUE(rvldb_column_string_put(c, texts[1], {r}, &e));
	auto changes = [&] {
		for (uint64_t r = 4 * pc; r < 5 * pc; r += 3)
			ASSERT_TRUE(rvldb_column_clear(c, {r}, &e));
		for (uint64_t r = 4 * pc + 1; r < 5 * pc; r += 5)
			ASSERT_TRUE(
			    rvldb_column_string_put(c, nullptr, {r}, &e));
		for (uint64_t r = 4 * pc; r < 5 * pc; r += 9)
			ASSERT_TRUE(
			    rvldb_column_string_put(c, texts[2], {r}, &e));
		// The last row of a page and the first of the next.
		ASSERT_TRUE(
		    rvldb_column_string_put(c, texts[0], {2 * pc - 1}, &e));
		ASSERT_TRUE(rvldb_column_clear(c, {pc}, &e));
		ASSERT_TRUE(rvldb_column_string_put(c, texts[0], {pc}, &e));
		ASSERT_TRUE(rvldb_column_clear(c, {pc - 1}, &e));
	};
	// Rows with a page, and whether each holds a text.
	auto truth = [&] {
		std::vector<std::pair<uint64_t, bool>> out;
		for (uint64_t r = 0; r < 3 * chunk_rows; r++) {
			uint32_t id = dict_cell(sc, r, nullptr);
			if (id != kNoString)
				out.push_back({r, id != 0});
		}
		return out;
	};
	const char *unset[] = {nullptr};
	const char *ill[] = {"SIGILL"};
	for (int round = 0; round < 3; round++) {
		if (round == 1)
			changes();
		if (round == 2) {
			ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e))
			    << e.message;
			dbs.reset();
			open();
			c = rvldb_column_get(db, "reason");
			sc = static_cast<string_column *>(c->md);
		}
		auto cells_now = truth();
		for (bool set : {true, false}) {
			for (bool narrow : {false, true}) {
				std::string what =
				    std::string(set ? "set" : "unset") +
				    (narrow ? " after != SIGILL" : "") +
				    " round " + std::to_string(round);
				auto sb = rvldb_test::make_sb();
				if (narrow) {
					ASSERT_TRUE(rvldb_string_ne(sb.get(),
					    db, "reason", ill, 1, &e));
				}
				ASSERT_TRUE(
				    (set ? rvldb_string_ne : rvldb_string_eq)(
				        sb.get(), db, "reason", unset, 1, &e))
				    << e.message;
				std::vector<uint64_t> want;
				for (auto &[r, has] : cells_now) {
					if (has != set)
						continue;
					if (narrow &&
					    dict_cell(sc, r, nullptr) ==
					        dict_find(sc, "SIGILL")->index)
						continue;
					want.push_back(r);
				}
				ASSERT_EQ(rows_of(sb.get()), want) << what;
			}
		}
	}
	// A chunk without presence bits is read cell by cell, and the next
	// writer gives it bits made from its cells.
	rvldb_slab_chunk *first = rvldb_slab_chunk_find(sc->sparse, 0);
	ASSERT_NE(first, nullptr);
	free(first->presence.exchange(nullptr));
	for (int step = 0; step < 2; step++) {
		if (step == 1) {
			ASSERT_TRUE(rvldb_column_clear(c, {3}, &e));
			ASSERT_NE(first->presence.load(), nullptr);
		}
		auto sb = rvldb_test::make_sb();
		ASSERT_TRUE(
		    rvldb_string_ne(sb.get(), db, "reason", unset, 1, &e));
		std::vector<uint64_t> want;
		for (auto &[r, has] : truth())
			if (has)
				want.push_back(r);
		EXPECT_EQ(rows_of(sb.get()), want) << "step " << step;
	}
}

// Two writers walking the same rows, each putting a text where the other
// clears it, leave each presence bit as the cell's last value says.
TEST_F(BoundsTest, PresenceFollowsWritersRacingOnACell)
{
	rvldb_column *c = column("reason", RVLDB_COLUMN_T_DICTIONARY);
	auto *sc = static_cast<string_column *>(c->md);
	const uint64_t rows = 3 * sc->sparse->pc;
	std::atomic<bool> failed{false};
	auto work = [&](int k) {
		rvldb_error we = {};
		std::mt19937_64 rng(1);
		for (int i = 0; i < 30000; i++) {
			uint64_t r = rng() % rows;
			bool ok = (i + k) % 2 == 0
			    ? rvldb_column_string_put(c, "SIGSEGV", {r}, &we)
			    : rvldb_column_clear(c, {r}, &we);
			if (!ok)
				failed = true;
		}
	};
	std::thread a(work, 0), b(work, 1);
	a.join();
	b.join();
	ASSERT_FALSE(failed.load());
	const char *unset[] = {nullptr};
	auto sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_ne(sb.get(), db, "reason", unset, 1, &e));
	std::vector<uint64_t> want;
	for (uint64_t r = 0; r < rows; r++) {
		uint32_t id = dict_cell(sc, r, nullptr);
		if (id != kNoString && id != 0)
			want.push_back(r);
	}
	EXPECT_EQ(rows_of(sb.get()), want);
}

// Each chunk's top is the largest value its pages were given (a cleared or
// rewritten value leaves it as wide as it was), and after a reopen the
// largest value its pages hold, for every width.
TEST_F(BoundsTest, EachChunksTopHoldsItsLargestValue)
{
	std::mt19937_64 rng(63);
	for (const Width &w : kWidths) {
		rvldb_column *c = column(w.name, w.type);
		rvldb_slab *slab = fw_slab(c->md);
		const uint64_t per_chunk =
		    uint64_t{slab->pc} * RVLDB_SLAB_CHUNK_PAGES;
		const uint64_t chunks = 3;
		std::vector<uint64_t> given(chunks, 0), held(chunks, 0);
		std::map<uint64_t, uint64_t> cell;
		for (uint64_t k = 0; k < chunks; k++) {
			for (uint64_t j = 0; j < 300; j++) {
				uint64_t r =
				    k * per_chunk + j * 997 % per_chunk;
				uint64_t v = rng() % w.top + 1;
				ASSERT_TRUE(rvldb_column_string_put(
				    c, std::to_string(v).c_str(), {r}, &e));
				cell[r] = v;
				given[k] = std::max(given[k], v);
			}
		}
		// The largest value of the first chunk cleared, of the second
		// rewritten smaller.
		for (uint64_t k = 0; k < 2; k++) {
			auto at = std::find_if(
			    cell.begin(), cell.end(), [&](auto &rv) {
				    return rv.first / per_chunk == k &&
				        rv.second == given[k];
			    });
			ASSERT_NE(at, cell.end());
			if (k == 0) {
				ASSERT_TRUE(
				    rvldb_column_clear(c, {at->first}, &e));
				cell.erase(at);
			} else {
				ASSERT_TRUE(rvldb_column_string_put(
				    c, "1", {at->first}, &e));
				at->second = 1;
			}
		}
		for (auto [r, v] : cell)
			held[r / per_chunk] = std::max(held[r / per_chunk], v);
		auto tops = [&]() {
			std::vector<uint64_t> out;
			rvldb_slab *s =
			    fw_slab(rvldb_column_get(db, w.name)->md);
			for (uint64_t k = 0; k < chunks; k++) {
				rvldb_slab_chunk *ch =
				    rvldb_slab_chunk_find(s, k);
				out.push_back(
				    ch != nullptr ? ch->bound_top : 0);
			}
			return out;
		};
		EXPECT_EQ(tops(), given) << w.name;
		ASSERT_TRUE(rvldb_sync(db, 0, nullptr, nullptr, &e))
		    << e.message;
		dbs.reset();
		open();
		EXPECT_EQ(tops(), held) << w.name << " reopened";
	}
}

// A page marked corrupt is read value by value whatever its bounds say.
TEST_F(BoundsTest, BoundsOfACorruptPageAreNotTrusted)
{
	rvldb_column *c = column("t", RVLDB_COLUMN_T_U64);
	for (uint64_t r = 0; r < 2000; r++)
		ASSERT_TRUE(rvldb_column_u64_put(c, 1000 + r, {r}, &e));
	rvldb_slab *slab = fw_slab(c->md);
	rvldb_slab_chunk *chunk = rvldb_slab_chunk_find(slab, 0);
	ASSERT_NE(chunk, nullptr);
	// Row 10 lives on the first page: bounds that claim nothing matches.
	uint16_t slot = chunk->index[0];
	auto *page = reinterpret_cast<rvldb_page_header *>(
	    chunk->base + size_t{slot} * RVLDB_SLAB_PAGE_SIZE);
	chunk->bound_min[slot] = 5000;
	chunk->bound_max[slot] = 5000;
	// Marked as a load that found the page damaged marks it, with its slab.
	__atomic_fetch_or(
	    &page->flags, uint32_t{RVLDB_PAGE_CORRUPT}, __ATOMIC_ACQ_REL);
	slab->flags.fetch_or(RVLDB_SLAB_CORRUPT);
	const char *want[] = {"1010"};
	auto sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_eq(sb.get(), db, "t", want, 1, &e));
	EXPECT_EQ(rows_of(sb.get()), std::vector<uint64_t>{10});
	sb = rvldb_test::make_sb();
	ASSERT_TRUE(rvldb_string_lte(sb.get(), db, "t", "1001", &e));
	// Rows 0 and 1, and the unset rows of the last page, which read 0.
	std::vector<uint64_t> low = {0, 1};
	for (uint64_t r = 2000; r < 4 * slab->pc; r++)
		low.push_back(r);
	EXPECT_EQ(rows_of(sb.get()), low);
	slab->flags.fetch_and(~uint32_t{RVLDB_SLAB_CORRUPT});
	__atomic_fetch_and(
	    &page->flags, ~uint32_t{RVLDB_PAGE_CORRUPT}, __ATOMIC_ACQ_REL);
	chunk->bound_min[slot] = 0;
	chunk->bound_max[slot] = ~uint64_t{0};
}

// A writer fills the gaps of existing pages and adds new pages with values
// outside every page's bounds while filters run: each filter finds every
// matching row committed before it began, and no row whose value (the one
// written or the zero before it) does not match.
TEST_F(BoundsTest, FiltersDuringConcurrentPuts)
{
	rvldb_column *c = column("t", RVLDB_COLUMN_T_U64);
	const uint64_t rows = 20000;
	auto value = [](uint64_t r) -> uint64_t {
		if (r % 2 == 0)
			return 1000000 + r; // time-ordered base rows
		return (r * 0x9E3779B97F4A7C15ull) >>
		    40; // scattered, often far outside
	};
	for (uint64_t r = 0; r < rows; r += 2)
		ASSERT_TRUE(rvldb_column_u64_put(c, value(r), {r}, &e));
	// Odd rows in order, then rows past the end (new pages).
	std::vector<uint64_t> order;
	for (uint64_t r = 1; r < rows; r += 2)
		order.push_back(r);
	for (uint64_t r = rows; r < rows + 6000; r++)
		order.push_back(r);
	std::atomic<size_t> committed{0};
	std::atomic<bool> failed{false};
	std::thread writer([&] {
		rvldb_error we = {};
		for (size_t i = 0; i < order.size(); i++) {
			if (!rvldb_column_u64_put(
			        c, value(order[i]), {order[i]}, &we))
				failed = true;
			committed.store(i + 1, std::memory_order_release);
		}
	});
	std::mt19937_64 rng(7);
	int checks = 0;
	while (committed.load(std::memory_order_acquire) < order.size() ||
	    checks < 20) {
		Filter f = random_filter(
		    rng, RVLDB_COLUMN_T_U64, rng() % 2 ? 1030000 : 1u << 24);
		size_t before = committed.load(std::memory_order_acquire);
		auto sb = rvldb_test::make_sb();
		ASSERT_TRUE(f.run(sb.get(), c, &e)) << e.message;
		std::vector<uint64_t> got = rows_of(sb.get());
		std::vector<bool> in(rows + 6000 + fw_slab(c->md)->pc, false);
		for (uint64_t r : got) {
			ASSERT_LT(r, in.size());
			in[r] = true;
			// A row not yet written reads zero; one written reads its value.
			ASSERT_TRUE(f.pred(value(r)) || f.pred(0))
			    << f.name << " row " << r;
			if (r < rows && r % 2 == 0) {
				ASSERT_TRUE(f.pred(value(r)))
				    << f.name << " row " << r;
			}
		}
		for (uint64_t r = 0; r < rows; r += 2) {
			if (f.pred(value(r))) {
				ASSERT_TRUE(in[r])
				    << f.name << " base row " << r;
			}
		}
		for (size_t i = 0; i < before; i++)
			ASSERT_EQ(in[order[i]], f.pred(value(order[i])))
			    << f.name << " committed row " << order[i];
		checks++;
	}
	writer.join();
	EXPECT_FALSE(failed.load());
}

} // namespace
