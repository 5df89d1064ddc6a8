// The query machine: building programs, the stages and the documents.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "../src/query/qvm_internal.h"
#include "../src/slab/fw_common.h"
#include "rvldb/qvm.h"
#include "test_support.h"

namespace {

using rvldb_test::rows_of;

struct QvmDeleter {
	void
	operator()(rvldb_qvm *q) const
	{
		rvldb_qvm_destroy(q);
	}
};
using Qvm = std::unique_ptr<rvldb_qvm, QvmDeleter>;

// Texts with their rows, in order of first occurrence: counts one more
// row of `text`.
void
count_in_order(std::vector<std::pair<std::string, uint64_t>> *dist,
    const std::string &text)
{
	auto at = std::find_if(dist->begin(), dist->end(),
	    [&](auto &d) { return d.first == text; });
	if (at == dist->end())
		dist->push_back({text, 1});
	else
		at->second++;
}

// The distribution document of texts counted in order of first occurrence:
// most rows first, ties in order of first occurrence.
std::string
distribution_doc(std::vector<std::pair<std::string, uint64_t>> dist)
{
	std::stable_sort(dist.begin(), dist.end(),
	    [](auto &a, auto &b) { return a.second > b.second; });
	std::string doc =
	    "{\"keys\":" + std::to_string(dist.size()) + ",\"vals\":[";
	for (size_t k = 0; k < dist.size(); k++)
		doc += (k ? ",[\"" : "[\"") + dist[k].first + "\"," +
		    std::to_string(dist[k].second) + "]";
	return doc + "]}";
}

class QvmTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		rvldb_test::init();
		db = dbs.open(dir.sub("db"), RVLDB_OPEN_RECOVER, &e);
		ASSERT_NE(db, nullptr);
	}
	void
	column(
	    const char *name, rvldb_column_type type, const char *tag = nullptr)
	{
		ASSERT_TRUE(rvldb_column_open(
		    db, name, tag, type, RVLDB_OPEN_CREATE, nullptr, &e))
		    << e.message;
	}
	void
	put(const char *name, uint64_t row, const char *v)
	{
		ASSERT_TRUE(rvldb_string_put(db, name, v, {row}, &e))
		    << name << ": " << e.message;
	}
	Qvm
	machine()
	{
		return Qvm(rvldb_qvm_create(db, &e));
	}

	// Pushes op(column, literal texts).
	void
	filter(rvldb_qvm *q, rvldb_query_op op, const char *col,
	    std::vector<const char *> *texts, uint64_t flags = 0)
	{
		rvldb_query c = {RVLDB_QUERY_T_COLUMN, {}};
		c.atom.column.label = col;
		rvldb_query l = {RVLDB_QUERY_T_LITERAL, {}};
		l.atom.literal.value = texts->data();
		l.atom.literal.n_value = texts->size();
		ASSERT_TRUE(rvldb_qvm_atom_push(q, &c, &e));
		ASSERT_TRUE(rvldb_qvm_atom_push(q, &l, &e));
		if (op == RVLDB_QUERY_O_RE) {
			rvldb_query f = {RVLDB_QUERY_T_FLAG, {}};
			f.atom.flag.flags = flags;
			ASSERT_TRUE(rvldb_qvm_atom_push(q, &f, &e));
		}
		ASSERT_TRUE(rvldb_qvm_op_push(q, op, &e));
	}

	std::string
	print(rvldb_qvm *q, std::vector<const char *> columns = {})
	{
		rvldb_qvm_pp *pp = rvldb_qvm_pp_create(
		    q, RVLDB_QVM_P_JSON, columns.data(), columns.size(), &e);
		char *text = nullptr;
		EXPECT_TRUE(rvldb_qvm_pp_asprint(pp, &text, &e)) << e.message;
		std::string r = text != nullptr ? text : "";
		rvldb_qvm_pp_text_free(text);
		rvldb_qvm_pp_destroy(pp);
		return r;
	}

	// The document with its sequence number replaced by S.
	static std::string
	without_seq(std::string doc)
	{
		size_t at = doc.find("\"seq\":");
		if (at != std::string::npos) {
			size_t end = doc.find(',', at);
			doc.replace(at + 6, end - at - 6, "S");
		}
		return doc;
	}

	// A filter: op(column, literal texts).
	struct WindowOp {
		rvldb_query_op op;
		const char *col;
		std::vector<const char *> lit;
		uint64_t flags;
	};
	// A page of rows sorted by one column, the rows the filters matched,
	// whether the run took its page from windows of rows, and the end of
	// the rows it left unfiltered.
	struct WindowRun {
		std::vector<uint64_t> page, matched;
		bool windowed = false;
		uint64_t pending = 0;
	};
	// Runs the filters and a sort by `by` for a page (every row for a limit
	// of 0), once, or twice when `again`.
	WindowRun
	sorted_page(const std::vector<WindowOp> &ops, const char *by,
	    rvldb_query_sort_order order, uint64_t offset, uint64_t limit,
	    bool again)
	{
		WindowRun out;
		Qvm q = machine();
		std::vector<std::vector<const char *>> lits;
		for (const WindowOp &o : ops)
			lits.push_back(o.lit);
		for (size_t i = 0; i < ops.size(); i++)
			filter(q.get(), ops[i].op, ops[i].col, &lits[i],
			    ops[i].flags);
		rvldb_query_sort_term t = {order, by};
		EXPECT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e));
		rvldb_qvm_set_pagination_limit(q.get(), limit, &e);
		rvldb_qvm_set_pagination_offset(q.get(), offset, &e);
		EXPECT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
		// The machine keeps its own operands: the caller's may go.
		for (auto &l : lits)
			std::fill(l.begin(), l.end(), "overwritten");
		out.windowed = q->results.window != nullptr;
		out.pending = qvm_window_pending(q.get());
		if (again)
			EXPECT_TRUE(rvldb_qvm_execute(q.get(), &e))
			    << e.message;
		rvldb_iterator *it = qvm_page_iterator(q.get(), false);
		uint64_t r;
		while (it->iface->next(it, &r))
			out.page.push_back(r);
		rvldb_iterator_destroy(it);
		out.matched = rows_of(rvldb_qvm_sb(q.get()));
		return out;
	}

	rvldb_test::TempDir dir;
	rvldb_test::Dbs dbs;
	rvldb *db = nullptr;
	rvldb_error e = {};
};

TEST_F(QvmTest, BuildingLimits)
{
	Qvm q = machine();
	for (int i = 0; i < 128; i++)
		ASSERT_TRUE(rvldb_qvm_op_push(q.get(), RVLDB_QUERY_O_EQ, &e));
	EXPECT_FALSE(rvldb_qvm_op_push(q.get(), RVLDB_QUERY_O_EQ, &e));
	EXPECT_STREQ(e.message, "operation stack overflow");
	EXPECT_EQ(q->instruction.top, 128u);
	for (int i = 0; i < 128; i++)
		ASSERT_TRUE(rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_SUM, "x", nullptr, 0, &e));
	EXPECT_FALSE(rvldb_qvm_aggregate(
	    q.get(), RVLDB_QUERY_P_SUM, "x", nullptr, 0, &e));
	EXPECT_STREQ(e.message, "aggregation stack overflow");
	EXPECT_TRUE(rvldb_qvm_set_pagination_limit(q.get(), 65536, &e));
	EXPECT_FALSE(rvldb_qvm_set_pagination_limit(q.get(), 65537, &e));
	EXPECT_STREQ(
	    e.message, "limit max size is RVLDB_PAGINATION_LIMIT_MAX (65536)");
	rvldb_query_group_term g = {"a"};
	EXPECT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
	EXPECT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
	EXPECT_FALSE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
	EXPECT_STREQ(
	    e.message, "group_by terms max size is RVLDB_GROUP_TERM_MAX");
}

TEST_F(QvmTest, SortTermParsing)
{
	column("a", RVLDB_COLUMN_T_U64);
	Qvm q = machine();
	for (const char *c :
	    {"a", "ab", "a", "timestamp.received", "timestamp"})
		ASSERT_TRUE(rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_SUM, c, nullptr, 0, &e));
	struct {
		const char *term;
		const char *message; // null: accepted
		uint32_t agg_idx;
		int expr; // -1: none
	} cases[] = {
	    {"a;0", nullptr, 0, -1},
	    {"a;1", nullptr, 2, -1}, // whole names: the fold on ab is not a
	    {"a;2", "index not found for column sort term", 0, -1},
	    {"ab;0", nullptr, 1, -1},
	    {"timestamp;0", nullptr, 4, -1},
	    {"a;0;", nullptr, 0, -1},
	    {"a;0;7", nullptr, 0, 7},
	    {"a;", "literal must reference an index", 0, -1},
	    {"a;x", "literal must be separated by a ';'", 0, -1},
	    {"x;group", "literal must be separated by a ';'", 0, -1},
	    {"a;1x", "literal's index must contain digits", 0, -1},
	    {"a;128", "literal index out of bound", 0, -1},
	    {"a;-1", "literal index out of bound", 0, -1},
	    {"a;0;4294967296", "sort expression is out of range", 0, -1},
	    {"a;0;7z", "sort expression must be an unsigned integer", 0, -1},
	    {"", "literal must have at least one char", 0, -1},
	    {";x", "literal must reference a column", 0, -1},
	};
	for (auto &c : cases) {
		rvldb_query_sort_term t = {RVLDB_QUERY_SORT_ASCENDING, c.term};
		uint32_t before = q->sort.top;
		bool ok = rvldb_qvm_sort_term_push(q.get(), &t, &e);
		if (c.message != nullptr) {
			EXPECT_FALSE(ok) << c.term;
			EXPECT_STREQ(e.message, c.message) << c.term;
			continue;
		}
		ASSERT_TRUE(ok) << c.term << ": " << e.message;
		EXPECT_EQ(q->sort.aggregate[before].agg_idx, c.agg_idx)
		    << c.term;
		EXPECT_EQ(q->sort.aggregate[before].expr.type ==
		        RVLDB_SORT_EXPR_TYPE_UINT,
		    c.expr >= 0);
		if (c.expr >= 0) {
			EXPECT_EQ(q->sort.aggregate[before].expr.uint,
			    uint32_t(c.expr));
		}
		q->sort.top = 0;
	}
	rvldb_query_sort_term g = {RVLDB_QUERY_SORT_ASCENDING, ";group"};
	ASSERT_TRUE(rvldb_qvm_sort_term_push(q.get(), &g, &e));
	EXPECT_EQ(q->sort.aggregate[0].key, RVLDB_SORT_AGG_KEY_GROUP);
	Qvm rows = machine();
	EXPECT_FALSE(rvldb_qvm_sort_term_push(rows.get(), &g, &e));
	EXPECT_STREQ(e.message, "invalid column name for sorting: \";group\"");
}

TEST_F(QvmTest, FilterStage)
{
	column("m", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U32);
	const char *mods[] = {"xa.by", "axb", "libc", "libm", "xa.b"};
	for (uint64_t r = 0; r < 5; r++) {
		put("m", r, mods[r]);
		put("n", r, std::to_string(r * 10).c_str());
	}
	struct {
		const char *what;
		rvldb_query_op op;
		const char *col;
		std::vector<const char *> texts;
		uint64_t flags;
		std::vector<uint64_t> rows;
	} cases[] = {
	    {"eq any", RVLDB_QUERY_O_EQ, "m", {"libc", "axb", "none"}, 0,
	        {1, 2}},
	    {"ne none", RVLDB_QUERY_O_NE, "m", {"libc", "axb", "none"}, 0,
	        {0, 3, 4}},
	    {"literal", RVLDB_QUERY_O_RE, "m", {"a.b"}, 4, {0, 4}},
	    {"literal inverted", RVLDB_QUERY_O_RE, "m", {"a.b"}, 5, {1, 2, 3}},
	    {"both texts", RVLDB_QUERY_O_RE, "m", {"^lib", "c$"}, 0, {2}},
	    {"case", RVLDB_QUERY_O_RE, "m", {"LIBM"}, 2, {3}},
	    {"gt first text", RVLDB_QUERY_O_GT, "n", {"25", "0"}, 0, {3, 4}},
	    {"lte", RVLDB_QUERY_O_LTE, "n", {"10"}, 0, {0, 1}},
	};
	for (auto &c : cases) {
		Qvm q = machine();
		filter(q.get(), c.op, c.col, &c.texts, c.flags);
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e))
		    << c.what << ": " << e.message;
		std::vector<uint64_t> got = rows_of(rvldb_qvm_sb(q.get()));
		// Rows of the page past row 4 hold no text and the number 0.
		got.erase(std::remove_if(got.begin(), got.end(),
		              [](uint64_t r) { return r > 4; }),
		    got.end());
		EXPECT_EQ(got, c.rows) << c.what;
	}
	// A literal pushed before its column works the same.
	Qvm q = machine();
	std::vector<const char *> libc = {"libc"};
	rvldb_query l = {RVLDB_QUERY_T_LITERAL, {}};
	l.atom.literal.value = libc.data();
	l.atom.literal.n_value = 1;
	rvldb_query c = {RVLDB_QUERY_T_COLUMN, {}};
	c.atom.column.label = "m";
	rvldb_qvm_atom_push(q.get(), &l, &e);
	rvldb_qvm_atom_push(q.get(), &c, &e);
	rvldb_qvm_op_push(q.get(), RVLDB_QUERY_O_EQ, &e);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e));
	EXPECT_EQ(rows_of(rvldb_qvm_sb(q.get())), (std::vector<uint64_t>{2}));
}

// Texts are kept escaped for a JSON string; expressions and literal matches
// see the texts they stand for, not their escapes.
TEST_F(QvmTest, ExpressionsMatchTheTextsStoredTextsStandFor)
{
	column("m", RVLDB_COLUMN_T_DICTIONARY);
	const char *stored[] = {
	    "say \\\"hi\\\"", "C:\\\\dir", "A\\tB\\u0001", "plain"};
	for (uint64_t r = 0; r < 4; r++)
		put("m", r, stored[r]);
	struct {
		const char *text;
		uint64_t flags;
		std::vector<uint64_t> rows;
	} cases[] = {
	    {"\"hi\"", 4, {0}},
	    {"\"HI\"", 6, {0}}, // case-insensitive: through an expression
	    {"\\", 4, {1}},
	    {"\\", 6, {1}},
	    {"\\\"", 4, {}},
	    {"t", 4, {}},
	    {"u00", 4, {}},
	    {"n", 4, {3}},
	    {"\"", 5, {1, 2, 3}},
	    {"^A.B.$", 0, {2}},
	    {"[[:cntrl:]]", 0, {2}},
	    {"\\\\d", 0, {1}},
	    {"hi\"$", 0, {0}},
	};
	for (auto &c : cases) {
		Qvm q = machine();
		std::vector<const char *> texts = {c.text};
		filter(q.get(), RVLDB_QUERY_O_RE, "m", &texts, c.flags);
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e))
		    << c.text << ": " << e.message;
		std::vector<uint64_t> got = rows_of(rvldb_qvm_sb(q.get()));
		got.erase(std::remove_if(got.begin(), got.end(),
		              [](uint64_t r) { return r > 3; }),
		    got.end());
		EXPECT_EQ(got, c.rows) << c.text << " flags " << c.flags;
	}
}

// With a row key, programs start from the rows that hold it: no filter
// matches every such row, and exclusive filters and absence tests never
// match cells of the same pages that were never written. Without one, the
// filters see every cell of a page.
TEST_F(QvmTest, RowKeyBoundsTheMatchedRows)
{
	column("_tx", RVLDB_COLUMN_T_U64);
	column("host", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U32);
	// Rows 1 to 4 committed; row 3 has no host; row 2000 sits on another
	// page; row 5 has a host but was never committed.
	for (uint64_t r : {1, 2, 3, 4, 2000})
		put("_tx", r, std::to_string(r).c_str());
	put("host", 1, "a");
	put("host", 2, "b");
	put("host", 4, "a");
	put("host", 2000, "b");
	put("host", 5, "a");
	put("n", 1, "7");
	put("n", 2000, "9");
	struct {
		const char *what;
		rvldb_query_op op; // RVLDB_QUERY_O_MARKER: no filter
		const char *col;
		std::vector<const char *> texts;
		std::vector<uint64_t> rows;
	} cases[] = {
	    {"no filter", RVLDB_QUERY_O_MARKER, nullptr, {},
	        {1, 2, 3, 4, 2000}},
	    {"not equal", RVLDB_QUERY_O_NE, "host", {"a"}, {2, 3, 2000}},
	    {"is not set", RVLDB_QUERY_O_EQ, "host", {nullptr}, {3}},
	    {"is set", RVLDB_QUERY_O_NE, "host", {nullptr}, {1, 2, 4, 2000}},
	    {"number not equal", RVLDB_QUERY_O_NE, "n", {"7"}, {2, 3, 4, 2000}},
	    {"number below", RVLDB_QUERY_O_LT, "n", {"8"}, {1, 2, 3, 4}},
	};
	rvldb_row_key_set(db, "_tx");
	for (auto &c : cases) {
		Qvm q = machine();
		if (c.op != RVLDB_QUERY_O_MARKER)
			filter(q.get(), c.op, c.col, &c.texts);
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e))
		    << c.what << ": " << e.message;
		EXPECT_EQ(rows_of(rvldb_qvm_sb(q.get())), c.rows) << c.what;
		// Run again, the machine keeps its rows.
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e))
		    << c.what << ": " << e.message;
		EXPECT_EQ(rows_of(rvldb_qvm_sb(q.get())), c.rows)
		    << c.what << " again";
	}
	// A key column that does not exist bounds nothing.
	rvldb_row_key_set(db, "missing");
	Qvm q = machine();
	std::vector<const char *> a = {"a"};
	filter(q.get(), RVLDB_QUERY_O_NE, "host", &a);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
	EXPECT_GT(rows_of(rvldb_qvm_sb(q.get())).size(), 1000u);
	rvldb_row_key_set(db, nullptr);
}

// A spent budget stops execution and printing with one message.
TEST_F(QvmTest, TimeBudget)
{
	column("_tx", RVLDB_COLUMN_T_U64);
	for (uint64_t r = 1; r <= 10000; r++)
		put("_tx", r, std::to_string(r).c_str());
	rvldb_row_key_set(db, "_tx");
	auto spend = [](rvldb_qvm *q) {
		rvldb_qvm_set_budget(q, 1);
		uint64_t until = qvm_now_us() + 2000;
		while (qvm_now_us() <= until) {
		}
	};
	Qvm q = machine();
	spend(q.get());
	EXPECT_FALSE(rvldb_qvm_execute(q.get(), &e));
	EXPECT_STREQ(e.message, "query time budget exceeded");
	EXPECT_EQ(e.error, uint64_t{ETIMEDOUT});

	// Executed in time, printed too late: 10,000 rows, no limit.
	Qvm p = machine();
	ASSERT_TRUE(rvldb_qvm_execute(p.get(), &e)) << e.message;
	spend(p.get());
	std::vector<const char *> columns = {"_tx"};
	rvldb_qvm_pp *pp = rvldb_qvm_pp_create(
	    p.get(), RVLDB_QVM_P_JSON, columns.data(), 1, &e);
	char *text = nullptr;
	e = {};
	EXPECT_FALSE(rvldb_qvm_pp_asprint(pp, &text, &e));
	EXPECT_STREQ(e.message, "query time budget exceeded");
	rvldb_qvm_pp_destroy(pp);

	// Lifted, the same machine prints.
	rvldb_qvm_set_budget(p.get(), 0);
	EXPECT_NE(print(p.get(), columns).find("\"_tx\""), std::string::npos);
}

// The machine's clock in a test: one microsecond passes per reading until
// `late` says the moment has come; from then on it reads far past any budget.
struct StepClock {
	uint64_t now = 0;
	std::function<bool()> late;
	static uint64_t
	read(void *closure)
	{
		auto *c = static_cast<StepClock *>(closure);
		return c->late && c->late() ? uint64_t{1} << 40 : ++c->now;
	}
};

// Group-by, folds and sorts look at the time budget inside their loops: a
// budget spent part-way through one of them stops it there, not at the end
// of the stage.
TEST_F(QvmTest, TimeBudgetStopsLongStages)
{
	constexpr uint64_t kRows = 20000;
	column("d", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U64);
	column("few", RVLDB_COLUMN_T_DICTIONARY);
	for (uint64_t r = 1; r <= kRows; r++) {
		put("d", r, ("v" + std::to_string(r)).c_str());
		put("n", r, std::to_string(r).c_str());
		put("few", r, r % 3 ? "a" : "b");
	}
	auto groups = [](rvldb_qvm * q) -> auto &
	{
		return q->results.partition.groups;
	};
	// The budget is spent a few clock readings into the sort stage: after
	// the stage before it has been timed.
	auto into_sort = [](rvldb_qvm *q) {
		return [q, readings = 0]() mutable {
			return q->stats.aggregate.pre_sort != 0 &&
			    ++readings > 10;
		};
	};
	struct budget_case {
		const char *what;
		const char *group; // null: none
		const char *sort;  // null: none
		std::function<std::function<bool()>(rvldb_qvm *)> late;
		std::function<bool(rvldb_qvm *)> stopped_inside;
		rvldb_query_pr fold = RVLDB_QUERY_P_HEAD;
		const char *folded = "d";
	} cases[] = {
	    {"group-by on a dictionary column", "d", nullptr,
	        [&](rvldb_qvm *q) {
		        return [&, q] { return groups(q).n_entries > 0; };
	        },
	        [&](rvldb_qvm *q) {
		        uint32_t n = groups(q).n_entries;
		        return n > 0 && n <= qvm_budget_meter::kInterval + 1;
	        }},
	    {"group-by on a number column", "n", nullptr,
	        [&](rvldb_qvm *q) {
		        return [&, q] { return groups(q).n_entries > 0; };
	        },
	        [&](rvldb_qvm *q) {
		        uint32_t n = groups(q).n_entries;
		        return n > 0 && n <= qvm_budget_meter::kInterval + 1;
	        }},
	    {"fold", "n", nullptr,
	        [&](rvldb_qvm *q) {
		        return [&, q] {
			        return groups(q).n_entries == kRows &&
			            qvm_group_slot(groups(q).values[0], 0) !=
			            nullptr;
		        };
	        },
	        [&](rvldb_qvm *q) {
		        return groups(q).n_entries == kRows &&
		            qvm_group_slot(groups(q).values[kRows - 1], 0) ==
		            nullptr;
	        }},
	    {"sort of groups", "n", ";group", into_sort,
	        [&](rvldb_qvm *q) {
		        return q->results.permutation == nullptr &&
		            groups(q).n_entries == kRows &&
		            qvm_group_slot(groups(q).values[0], 0) == nullptr;
	        }},
	    {"sort of rows", nullptr, "d", into_sort,
	        [&](rvldb_qvm *q) {
		        return q->results.permutation == nullptr;
	        }},
	    // Few groups: the fold reads its column in row order, and the
	    // budget is spent a few blocks into that scan.
	    {"fold read in row order", "few", nullptr,
	        [&](rvldb_qvm *q) {
		        return [q, readings = 0]() mutable {
			        return q->results.partition.scan &&
			            ++readings > 2;
		        };
	        },
	        [&](rvldb_qvm *q) {
		        return groups(q).n_entries == 2 &&
		            qvm_group_slot(groups(q).values[0], 0) == nullptr &&
		            qvm_group_slot(groups(q).values[1], 0) == nullptr;
	        },
	        RVLDB_QUERY_P_SUM, "n"},
	};
	for (const budget_case &c : cases) {
		Qvm q = machine();
		std::vector<const char *> none = {nullptr};
		filter(q.get(), RVLDB_QUERY_O_NE, "d", &none);
		if (c.group != nullptr) {
			ASSERT_TRUE(rvldb_qvm_aggregate(
			    q.get(), c.fold, c.folded, nullptr, 0, &e));
			rvldb_query_group_term g = {c.group};
			ASSERT_TRUE(
			    rvldb_qvm_group_by_term_push(q.get(), &g, &e))
			    << e.message;
		}
		if (c.sort != nullptr) {
			rvldb_query_sort_term t = {
			    RVLDB_QUERY_SORT_DESCENDING, c.sort};
			ASSERT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e))
			    << e.message;
		}
		StepClock clock;
		clock.late = c.late(q.get());
		rvldb_qvm_set_clock(q.get(), StepClock::read, &clock);
		rvldb_qvm_set_budget(q.get(), 1000000);
		e = {};
		EXPECT_FALSE(rvldb_qvm_execute(q.get(), &e)) << c.what;
		EXPECT_STREQ(e.message, "query time budget exceeded") << c.what;
		EXPECT_EQ(e.error, uint64_t{ETIMEDOUT}) << c.what;
		EXPECT_TRUE(c.stopped_inside(q.get()))
		    << c.what << ": " << groups(q.get()).n_entries << " groups";
	}

	// The same programs on time run to the end.
	Qvm q = machine();
	std::vector<const char *> none = {nullptr};
	filter(q.get(), RVLDB_QUERY_O_NE, "d", &none);
	rvldb_query_group_term g = {"n"};
	ASSERT_TRUE(rvldb_qvm_aggregate(
	    q.get(), RVLDB_QUERY_P_HEAD, "d", nullptr, 0, &e));
	ASSERT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
	rvldb_query_sort_term t = {RVLDB_QUERY_SORT_DESCENDING, ";group"};
	ASSERT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e));
	StepClock clock;
	rvldb_qvm_set_clock(q.get(), StepClock::read, &clock);
	rvldb_qvm_set_budget(q.get(), 1000000);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
	ASSERT_NE(q->results.permutation, nullptr);
	EXPECT_EQ(groups(q.get())
	              .values[q->results.permutation->keys[0].index]
	              ->key.value.u64,
	    kRows);
}

TEST_F(QvmTest, FilterStageErrors)
{
	column("m", RVLDB_COLUMN_T_DICTIONARY);
	std::vector<const char *> t = {"x"};
	struct {
		const char *what;
		std::function<void(rvldb_qvm *)> build;
		const char *message;
		uint64_t code;
	} cases[] = {
	    {"missing column",
	        [&](rvldb_qvm *q) { filter(q, RVLDB_QUERY_O_EQ, "nope", &t); },
	        "column not found", 0},
	    {"no atoms",
	        [&](rvldb_qvm *q) {
		        rvldb_qvm_op_push(q, RVLDB_QUERY_O_EQ, nullptr);
	        },
	        "operation requires more arguments", 0},
	    {"reset",
	        [&](rvldb_qvm *q) {
		        rvldb_qvm_op_push(q, RVLDB_QUERY_O_RESET, nullptr);
	        },
	        "unknown operation", 8},
	    {"two groups",
	        [&](rvldb_qvm *q) {
		        static rvldb_query c = {RVLDB_QUERY_T_COLUMN, {}};
		        c.atom.column.label = "m";
		        for (int i = 0; i < 2; i++) {
			        rvldb_qvm_atom_push(q, &c, nullptr);
			        rvldb_qvm_op_push(
			            q, RVLDB_QUERY_O_GROUP, nullptr);
		        }
	        },
	        "only one operation of type can be applied", 9},
	    {"clamp",
	        [&](rvldb_qvm *q) { filter(q, RVLDB_QUERY_O_CLAMP, "m", &t); },
	        "clamp operation is not supported", 6},
	    {"bad regex",
	        [&](rvldb_qvm *q) {
		        static std::vector<const char *> bad = {"("};
		        filter(q, RVLDB_QUERY_O_RE, "m", &bad, 0);
	        },
	        "regular expression failed: missing ( or ): (", 0},
	    {"regex too large to compile",
	        [&](rvldb_qvm *q) {
		        static std::vector<const char *> bad = {"c{1000}{1000}"};
		        filter(q, RVLDB_QUERY_O_RE, "m", &bad, 0);
	        },
	        "regular expression failed: repetition count too large (at "
	        "most 1000): {1000}",
	        0},
	};
	for (auto &c : cases) {
		Qvm q = machine();
		c.build(q.get());
		EXPECT_FALSE(rvldb_qvm_execute(q.get(), &e)) << c.what;
		EXPECT_STREQ(e.message, c.message) << c.what;
		EXPECT_EQ(e.error, c.code) << c.what;
	}
	// No operator: no rows.
	Qvm q = machine();
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e));
	EXPECT_EQ(rvldb_sb_popcount(rvldb_qvm_sb(q.get())), 0u);
}

// A lower and an upper comparison in a row on one number column run as one
// range filter: every program gives the rows its operators give one at a
// time, whether the bounds come in either order, with literals first, on
// page edges, split by another operator or on two columns.
TEST_F(QvmTest, TimeRangesGiveWhatTheirComparisonsGiveOneAtATime)
{
	column("t", RVLDB_COLUMN_T_U64);
	column("u", RVLDB_COLUMN_T_U32);
	column("v", RVLDB_COLUMN_T_DICTIONARY);
	const char *versions[] = {"1.0", "1.1", "1.2"};
	const uint64_t rows = 5000;
	for (uint64_t r = 0; r < rows; r++) {
		if (r % 97 == 5)
			continue;
		put("t", r, std::to_string(1000 + r / 2).c_str());
		put("u", r, std::to_string(r % 300).c_str());
		put("v", r, versions[r % 7 % 3]);
	}
	const uint64_t pc = fw_slab(rvldb_column_get(db, "t")->md)->pc;
	auto at = [](uint64_t r) { return std::to_string(1000 + r / 2); };
	struct Op {
		rvldb_query_op op;
		const char *col;
		std::string text;
		bool literal_first = false;
	};
	const std::vector<std::vector<Op>> programs = {
	    {{RVLDB_QUERY_O_GTE, "t", at(1200)},
	        {RVLDB_QUERY_O_LT, "t", at(3000)},
	        {RVLDB_QUERY_O_EQ, "v", "1.1"}},
	    {{RVLDB_QUERY_O_LTE, "t", at(2 * pc)},
	        {RVLDB_QUERY_O_GT, "t", at(pc - 1)}},
	    {{RVLDB_QUERY_O_GT, "t", at(pc), true},
	        {RVLDB_QUERY_O_LTE, "t", at(3 * pc - 1), true}},
	    {{RVLDB_QUERY_O_GTE, "t", at(4000)},
	        {RVLDB_QUERY_O_LT, "t", at(10)}},
	    {{RVLDB_QUERY_O_GTE, "t", "0"}, {RVLDB_QUERY_O_LT, "t", "1"}},
	    {{RVLDB_QUERY_O_GTE, "t", at(100)}, {RVLDB_QUERY_O_EQ, "v", "1.2"},
	        {RVLDB_QUERY_O_LT, "t", at(900)}},
	    {{RVLDB_QUERY_O_GT, "t", at(100)}, {RVLDB_QUERY_O_LT, "u", "50"},
	        {RVLDB_QUERY_O_GTE, "u", "20"},
	        {RVLDB_QUERY_O_LTE, "t", at(4000)}},
	    {{RVLDB_QUERY_O_GTE, "t", at(100)},
	        {RVLDB_QUERY_O_GTE, "t", at(200)},
	        {RVLDB_QUERY_O_LT, "t", at(300)},
	        {RVLDB_QUERY_O_LT, "t", at(250)}},
	};
	for (size_t p = 0; p < programs.size(); p++) {
		Qvm q = machine();
		std::vector<std::vector<const char *>> lits;
		lits.reserve(programs[p].size());
		auto sb = rvldb_test::make_sb();
		for (const Op &o : programs[p]) {
			lits.push_back({o.text.c_str()});
			rvldb_query c = {RVLDB_QUERY_T_COLUMN, {}};
			c.atom.column.label = o.col;
			rvldb_query l = {RVLDB_QUERY_T_LITERAL, {}};
			l.atom.literal.value = lits.back().data();
			l.atom.literal.n_value = 1;
			ASSERT_TRUE(rvldb_qvm_atom_push(
			    q.get(), o.literal_first ? &l : &c, &e));
			ASSERT_TRUE(rvldb_qvm_atom_push(
			    q.get(), o.literal_first ? &c : &l, &e));
			ASSERT_TRUE(rvldb_qvm_op_push(q.get(), o.op, &e));
			const char *text = o.text.c_str();
			bool ok = o.op == RVLDB_QUERY_O_EQ
			    ? rvldb_string_eq(sb.get(), db, o.col, &text, 1, &e)
			    : o.op == RVLDB_QUERY_O_GT
			    ? rvldb_string_gt(sb.get(), db, o.col, text, &e)
			    : o.op == RVLDB_QUERY_O_GTE
			    ? rvldb_string_gte(sb.get(), db, o.col, text, &e)
			    : o.op == RVLDB_QUERY_O_LT
			    ? rvldb_string_lt(sb.get(), db, o.col, text, &e)
			    : rvldb_string_lte(sb.get(), db, o.col, text, &e);
			ASSERT_TRUE(ok) << e.message;
		}
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e))
		    << "program " << p << ": " << e.message;
		EXPECT_EQ(rows_of(rvldb_qvm_sb(q.get())), rows_of(sb.get()))
		    << "program " << p;
	}
	// A bound that is no number fails the program as it did alone.
	Qvm q = machine();
	std::vector<const char *> lo = {"5"}, hi = {"99999999999999999999"};
	filter(q.get(), RVLDB_QUERY_O_GTE, "t", &lo);
	filter(q.get(), RVLDB_QUERY_O_LT, "t", &hi);
	EXPECT_FALSE(rvldb_qvm_execute(q.get(), &e));
	EXPECT_STREQ(e.message, "invalid string conversion");
}

TEST_F(QvmTest, SelectionDocument)
{
	column("a", RVLDB_COLUMN_T_DICTIONARY);
	for (auto [r, v] : {std::pair<uint64_t, const char *>{4, "x"}, {5, "x"},
	         {6, "y"}, {9, "y"}})
		put("a", r, v);
	Qvm q = machine();
	std::vector<const char *> none = {nullptr};
	filter(q.get(), RVLDB_QUERY_O_NE, "a", &none);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e));
	EXPECT_EQ(without_seq(print(q.get(), {"a"})),
	    "{\"version\":\"1.0\",\"encoding\":\"rle\",\"seq\":S,\"columns\":[["
	    "\"a\",\"\"]],"
	    "\"columns_desc\":[{\"name\":\"a\",\"format\":\"\",\"type\":"
	    "\"dictionary\"}],"
	    "\"objects\":[[\"*\",[[4,2],[9]]]],\"values\":[[\"*\",[\"x\",2],["
	    "\"y\",2]]]}");
	// A missing projected column, a page and an empty page.
	Qvm p = machine();
	filter(p.get(), RVLDB_QUERY_O_NE, "a", &none);
	rvldb_qvm_set_pagination_offset(p.get(), 10, &e);
	ASSERT_TRUE(rvldb_qvm_execute(p.get(), &e));
	EXPECT_EQ(without_seq(print(p.get(), {"missing"})),
	    "{\"version\":\"1.0\",\"encoding\":\"rle\",\"seq\":S,\"columns\":[["
	    "\"missing\",\"\"]],"
	    "\"columns_desc\":[],\"pagination\":{\"limit\": 0,\"offset\": 10},"
	    "\"objects\":[[\"*\",[]]],\"values\":[[null]]}");
}

TEST_F(QvmTest, RowSortWithPages)
{
	column("n", RVLDB_COLUMN_T_U64);
	column("s", RVLDB_COLUMN_T_DICTIONARY);
	for (uint64_t r = 0; r < 100; r++) {
		put("n", r, std::to_string((r * 37) % 50 + 1).c_str());
		put("s", r, "v");
	}
	ASSERT_TRUE(rvldb_column_clear(
	    rvldb_column_get(db, "n"), {3}, &e)); // no value: 0
	put("s", 100000, "v");                    // no page in n: null
	column("w", RVLDB_COLUMN_T_DICTIONARY);
	for (uint64_t r = 0; r < 100; r++)
		put("w", r, std::to_string((r * 7) % 13).c_str());
	auto sorted = [&](uint64_t offset, uint64_t limit,
	                  rvldb_query_sort_order order, const char *by = "n") {
		Qvm q = machine();
		std::vector<const char *> v = {"v"};
		filter(q.get(), RVLDB_QUERY_O_EQ, "s", &v);
		rvldb_query_sort_term t = {order, by};
		EXPECT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e));
		rvldb_qvm_set_pagination_limit(q.get(), limit, &e);
		rvldb_qvm_set_pagination_offset(q.get(), offset, &e);
		EXPECT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
		std::vector<uint64_t> rows;
		rvldb_iterator *it = qvm_page_iterator(q.get(), false);
		uint64_t r;
		while (it->iface->next(it, &r))
			rows.push_back(r);
		rvldb_iterator_destroy(it);
		return rows;
	};
	auto full = sorted(0, 0, RVLDB_QUERY_SORT_ASCENDING);
	ASSERT_EQ(full.size(), 101u);
	EXPECT_EQ(full[0], 100000u); // no value first
	EXPECT_EQ(full[1], 3u);      // then zero
	auto page = sorted(20, 10, RVLDB_QUERY_SORT_ASCENDING);
	EXPECT_EQ(
	    page, std::vector<uint64_t>(full.begin() + 20, full.begin() + 30));
	EXPECT_TRUE(sorted(200, 10, RVLDB_QUERY_SORT_ASCENDING).empty());
	auto desc = sorted(0, 0, RVLDB_QUERY_SORT_DESCENDING);
	// Small pages of a large set come from a bounded heap, not a sort: the
	// same slices, ties in row order, nulls and zeros placed the same way.
	for (auto [offset, limit] :
	    {std::pair<uint64_t, uint64_t>{0, 3}, {2, 5}, {4, 7}, {0, 1}}) {
		EXPECT_EQ(sorted(offset, limit, RVLDB_QUERY_SORT_ASCENDING),
		    std::vector<uint64_t>(
		        full.begin() + offset, full.begin() + offset + limit));
		EXPECT_EQ(sorted(offset, limit, RVLDB_QUERY_SORT_DESCENDING),
		    std::vector<uint64_t>(
		        desc.begin() + offset, desc.begin() + offset + limit));
	}
	EXPECT_EQ(desc.back(), 100000u);
	EXPECT_EQ(desc[desc.size() - 2], 3u);
	// Texts, through the generic comparison: equal values keep row order.
	auto texts = sorted(0, 0, RVLDB_QUERY_SORT_ASCENDING, "w");
	EXPECT_EQ(texts[0], 100000u);
	EXPECT_EQ(texts[1], 0u);  // "0"
	EXPECT_EQ(texts[2], 13u); // "0" again, the next row
	EXPECT_EQ(sorted(5, 7, RVLDB_QUERY_SORT_DESCENDING, "w"), [&] {
		auto all = sorted(0, 0, RVLDB_QUERY_SORT_DESCENDING, "w");
		return std::vector<uint64_t>(all.begin() + 5, all.begin() + 12);
	}());
}

// A small page sorted newest first is taken from windows of the last rows
// until the page bounds of the sort column show no earlier row can enter it.
// Random programs over rising times with jitter, late outliers, unset rows,
// a hole and rows past the sort column's end give the same page as the full
// sort, the same matched rows, and the same again when the machine reruns.
TEST_F(QvmTest, WindowedPagesAgreeWithTheFullSort)
{
	column("t", RVLDB_COLUMN_T_U64);
	column("os", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U32);
	column("d",
	    RVLDB_COLUMN_T_U16); // long runs of one value: ties across pages
	std::mt19937_64 rng(1215);
	const uint64_t rows = 70000;
	for (uint64_t r = 0; r < rows + 3000; r++) {
		if (r < rows && (r < 20000 || r >= 22100) && rng() % 40 != 0) {
			uint64_t t = r % 9973 == 5 ? 10000000 + r
			                           : 1000 + r * 2 + rng() % 7;
			put("t", r, std::to_string(t).c_str());
		}
		if (rng() % 30 != 0)
			put("os", r, ("o" + std::to_string(rng() % 5)).c_str());
		put("n", r, std::to_string(rng() % 100).c_str());
		if (r < rows && rng() % 50 != 0)
			put("d", r,
			    std::to_string(r / 50000 + (r % 7919 == 3 ? 40 : 0))
			        .c_str());
	}
	const char *texts[] = {"o0", "o1", "o2", "o3", "o4", "none"};
	const char *by = "t";
	auto run = [&](const std::vector<WindowOp> &ops, uint64_t offset,
	               uint64_t limit, bool again, std::vector<uint64_t> *page,
	               std::vector<uint64_t> *matched, bool *windowed,
	               uint64_t *pending) {
		WindowRun got = sorted_page(
		    ops, by, RVLDB_QUERY_SORT_DESCENDING, offset, limit, again);
		*page = got.page;
		*matched = got.matched;
		*windowed = got.windowed;
		*pending = got.pending;
	};
	int windowed_runs = 0, stopped_early = 0;
	for (int i = 0; i < 80; i++) {
		by = i % 2 ? "d" : "t";
		std::vector<WindowOp> ops;
		size_t n = 1 + rng() % 3;
		for (size_t k = 0; k < n; k++) {
			switch (rng() % 6) {
			case 0:
				ops.push_back({RVLDB_QUERY_O_EQ, "os",
				    {texts[rng() % 6]}, 0});
				break;
			case 1:
				ops.push_back({RVLDB_QUERY_O_EQ, "os",
				    {texts[rng() % 6], texts[rng() % 6]}, 0});
				break;
			case 2:
				ops.push_back({RVLDB_QUERY_O_NE, "os",
				    {texts[rng() % 6]}, 0});
				break;
			case 3:
				ops.push_back(
				    {RVLDB_QUERY_O_RE, "os", {"o[12]"}, 0});
				break;
			case 4: {
				static const std::string lows[] = {
				    "30", "90", "5"};
				ops.push_back({rng() % 2 ? RVLDB_QUERY_O_LT
				                         : RVLDB_QUERY_O_GTE,
				    "n", {lows[rng() % 3].c_str()}, 0});
				break;
			}
			default: {
				static const std::string times[] = {
				    "50000", "100000", "139000", "10000000"};
				ops.push_back({rng() % 2 ? RVLDB_QUERY_O_LT
				                         : RVLDB_QUERY_O_GTE,
				    "t", {times[rng() % 4].c_str()}, 0});
				break;
			}
			}
		}
		static const uint64_t offsets[] = {0, 3, 700, 4000};
		static const uint64_t limits[] = {1, 10, 100, 600};
		uint64_t offset = offsets[rng() % 4], limit = limits[rng() % 4];
		std::vector<uint64_t> page, matched, full_page, full_matched,
		    again_page, again_matched;
		bool windowed = false, full_windowed = false,
		     again_windowed = false;
		uint64_t pending = 0, unused = 0;
		run(ops, offset, limit, false, &page, &matched, &windowed,
		    &pending);
		run(ops, 0, 0, false, &full_page, &full_matched, &full_windowed,
		    &unused);
		run(ops, offset, limit, true, &again_page, &again_matched,
		    &again_windowed, &unused);
		ASSERT_FALSE(full_windowed);
		std::vector<uint64_t> want(full_page.begin() +
		        std::min<uint64_t>(offset, full_page.size()),
		    full_page.begin() +
		        std::min<uint64_t>(offset + limit, full_page.size()));
		ASSERT_EQ(page, want)
		    << "query " << i << " by " << by << " offset " << offset
		    << " limit " << limit;
		ASSERT_EQ(matched, full_matched) << "query " << i;
		ASSERT_EQ(again_page, want) << "query " << i << " run again";
		ASSERT_EQ(again_matched, full_matched)
		    << "query " << i << " run again";
		windowed_runs += windowed;
		stopped_early += pending > 0;
	}
	EXPECT_EQ(windowed_runs, 80);
	EXPECT_GT(stopped_early, 20);
}

// Rows over several chunks of the sort column, newest values in the lowest
// chunk, ties on one value across chunk boundaries, unset and cleared values
// and a filter that matches one row in each chunk: each page sorted from
// windows of rows is the full sort's, in both orders and for pages at and
// past the first.
TEST_F(QvmTest, WindowedPagesAcrossChunksAgreeWithTheFullSort)
{
	column("t", RVLDB_COLUMN_T_U64);
	column("os", RVLDB_COLUMN_T_DICTIONARY);
	rvldb_slab *slab = fw_slab(rvldb_column_get(db, "t")->md);
	const uint64_t per_chunk = uint64_t{slab->pc} * RVLDB_SLAB_CHUNK_PAGES;
	const uint64_t chunks = 5;
	for (uint64_t k = 0; k < chunks; k++) {
		uint64_t base = k * per_chunk, from = base + per_chunk / 2;
		// A run of rows: the lower the chunk, the newer their values;
		// the last chunk's run takes more pages than a window.
		uint64_t run = k == chunks - 1 ? 30000 : 1500;
		for (uint64_t r = from; r < from + run; r++) {
			put("os", r, ("o" + std::to_string(r % 3)).c_str());
			if (r % 17 != 0) // unset values on pages that exist
				put("t", r,
				    std::to_string(
				        2000000 - k * 100000 + r - from)
				        .c_str());
		}
		// One value on both sides of the chunk's first row.
		if (k > 0)
			for (uint64_t r = base - 3; r < base + 3; r++) {
				put("os", r, "o1");
				put("t", r, "5000");
			}
		// One rare row a chunk: old values, a tie with the boundary
		// rows, a row on no page of the sort column, a zero.
		uint64_t rare = base + 1000 + k * 7919;
		put("os", rare, "rare");
		if (k == 2)
			put("t", rare, "5000");
		else if (k == 4)
			put("t", rare, "0");
		else if (k != 3)
			put("t", rare, std::to_string(100 + k).c_str());
	}
	// A rare row past every page of the sort column.
	put("os", chunks * per_chunk + 10, "rare");
	// The newest value cleared, and an old row of the last chunk made the
	// newest: that chunk comes first, and the chunks' tops stay as wide as
	// their values were.
	uint64_t newest = per_chunk / 2 + 1499;
	ASSERT_TRUE(
	    rvldb_column_clear(rvldb_column_get(db, "t"), {newest}, &e));
	put("t", 4 * per_chunk + per_chunk / 2 + 7, "3000000");
	std::vector<std::vector<WindowOp>> filters = {
	    {{RVLDB_QUERY_O_NE, "os", {"none"}, 0}},
	    {{RVLDB_QUERY_O_EQ, "os", {"rare"}, 0}},
	    {{RVLDB_QUERY_O_EQ, "os", {"o1"}, 0}},
	    {{RVLDB_QUERY_O_EQ, "os", {"rare", "o2"}, 0}},
	    {{RVLDB_QUERY_O_EQ, "os", {"o1"}, 0},
	        {RVLDB_QUERY_O_LT, "t", {"5001"}, 0}},
	    {{RVLDB_QUERY_O_GTE, "t", {"1800000"}, 0}},
	};
	const std::pair<uint64_t, uint64_t> pages[] = {
	    {0, 1}, {0, 3}, {2, 3}, {0, 50}, {600, 50}, {0, 1000}, {3000, 10}};
	int stopped_early = 0;
	for (size_t f = 0; f < filters.size(); f++) {
		for (auto order :
		    {RVLDB_QUERY_SORT_DESCENDING, RVLDB_QUERY_SORT_ASCENDING}) {
			WindowRun full =
			    sorted_page(filters[f], "t", order, 0, 0, false);
			ASSERT_FALSE(full.windowed);
			for (auto [offset, limit] : pages) {
				WindowRun got = sorted_page(filters[f], "t",
				    order, offset, limit, false);
				std::vector<uint64_t> want(full.page.begin() +
				        std::min<uint64_t>(
				            offset, full.page.size()),
				    full.page.begin() +
				        std::min<uint64_t>(
				            offset + limit, full.page.size()));
				EXPECT_EQ(got.page, want)
				    << "filter " << f << " order " << order
				    << " offset " << offset << " limit "
				    << limit;
				EXPECT_EQ(got.matched, full.matched)
				    << "filter " << f << " order " << order;
				EXPECT_EQ(got.windowed,
				    order == RVLDB_QUERY_SORT_DESCENDING);
				stopped_early += got.pending > 0;
			}
		}
	}
	EXPECT_GT(stopped_early, 10);
}

// The bounds of corrupt pages do not count: the pages that hold the newest
// rows still give them when their bounds claim only old values.
TEST_F(QvmTest, WindowedPagesDistrustTheBoundsOfCorruptPages)
{
	column("t", RVLDB_COLUMN_T_U64);
	column("os", RVLDB_COLUMN_T_DICTIONARY);
	const uint64_t rows = 20000;
	for (uint64_t r = 0; r < rows; r++) {
		put("t", r, std::to_string(1000 + r).c_str());
		put("os", r, "linux");
	}
	rvldb_slab *slab = fw_slab(rvldb_column_get(db, "t")->md);
	rvldb_slab_chunk *chunk = rvldb_slab_chunk_find(slab, 0);
	ASSERT_NE(chunk, nullptr);
	// Every page of the last block of rows.
	std::vector<uint16_t> slots;
	uint64_t block = (rows - 1) / RVLDB_SB_BLOCK_ROWS * RVLDB_SB_BLOCK_ROWS;
	for (uint64_t low = block; low < rows; low += slab->pc)
		slots.push_back(chunk->index[low / slab->pc]);
	auto page_at = [&](uint16_t slot) {
		uint8_t *at = chunk->base + size_t{slot} * RVLDB_SLAB_PAGE_SIZE;
		return reinterpret_cast<rvldb_page_header *>(at);
	};
	for (uint16_t slot : slots) {
		chunk->bound_min[slot] = chunk->bound_max[slot] = 1000;
		__atomic_fetch_or(&page_at(slot)->flags,
		    uint32_t{RVLDB_PAGE_CORRUPT}, __ATOMIC_ACQ_REL);
	}
	slab->flags.fetch_or(RVLDB_SLAB_CORRUPT);
	Qvm q = machine();
	std::vector<const char *> linux_os = {"linux"};
	filter(q.get(), RVLDB_QUERY_O_EQ, "os", &linux_os);
	rvldb_query_sort_term t = {RVLDB_QUERY_SORT_DESCENDING, "t"};
	ASSERT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e));
	rvldb_qvm_set_pagination_limit(q.get(), 3, &e);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
	EXPECT_NE(q->results.window, nullptr);
	std::vector<uint64_t> got;
	rvldb_iterator *it = qvm_page_iterator(q.get(), false);
	uint64_t r;
	while (it->iface->next(it, &r))
		got.push_back(r);
	rvldb_iterator_destroy(it);
	EXPECT_EQ(got, (std::vector<uint64_t>{rows - 1, rows - 2, rows - 3}));
	slab->flags.fetch_and(~uint32_t{RVLDB_SLAB_CORRUPT});
	for (uint16_t slot : slots) {
		__atomic_fetch_and(&page_at(slot)->flags,
		    ~uint32_t{RVLDB_PAGE_CORRUPT}, __ATOMIC_ACQ_REL);
		chunk->bound_min[slot] = 0;
		chunk->bound_max[slot] = ~uint64_t{0};
	}
}

TEST_F(QvmTest, GroupsInOrderOfFirstOccurrence)
{
	column("v", RVLDB_COLUMN_T_DICTIONARY);
	column("k", RVLDB_COLUMN_T_U8);
	for (auto [r, v] :
	    {std::pair<uint64_t, const char *>{3, "b"}, {7, "a"}, {9, "b"}}) {
		put("v", r, v);
		put("k", r, "1");
	}
	put("k", 11, "1"); // no value in v
	for (const char *group_col : {"v", "k"}) {
		Qvm q = machine();
		std::vector<const char *> one = {"1"};
		filter(q.get(), RVLDB_QUERY_O_EQ, "k", &one);
		rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_OBJECT, "k", nullptr, 0, &e);
		rvldb_query_group_term g = {group_col};
		rvldb_qvm_group_by_term_push(q.get(), &g, &e);
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
		auto &groups = q->results.partition.groups;
		if (strcmp(group_col, "v") == 0) {
			ASSERT_EQ(groups.n_entries, 3u);
			EXPECT_STREQ(groups.values[0]->key.value.string, "b");
			EXPECT_EQ(groups.values[0]->rows.n_entries, 2u);
			EXPECT_STREQ(groups.values[1]->key.value.string, "a");
			EXPECT_EQ(
			    groups.values[2]->key.type.type, RVLDB_TYPE_NULL);
			EXPECT_NE(
			    without_seq(print(q.get()))
			        .find("\"values\":[[\"b\",[[\"9\"]],2],[\"a\",["
			              "[\"7\"]],1],[\"*\",[[\"b\"]],1]]"),
			    std::string::npos)
			    << print(q.get());
		} else {
			ASSERT_EQ(groups.n_entries, 1u);
			EXPECT_EQ(groups.values[0]->rows.n_entries, 4u);
		}
	}
	// Collapse: no term, "*", or a missing column.
	for (const char *term : {"*", "missing"}) {
		Qvm q = machine();
		std::vector<const char *> one = {"1"};
		filter(q.get(), RVLDB_QUERY_O_EQ, "k", &one);
		rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_SUM, "k", nullptr, 0, &e);
		rvldb_query_group_term g = {term};
		rvldb_qvm_group_by_term_push(q.get(), &g, &e);
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e));
		ASSERT_EQ(q->results.partition.groups.n_entries, 1u);
		EXPECT_EQ(
		    q->results.partition.groups.values[0]->rows.n_entries, 4u);
	}
}

// Each fold's printed fragment over one collapsed group.
TEST_F(QvmTest, FoldFragments)
{
	column("t", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U64);
	column("k", RVLDB_COLUMN_T_U8);
	struct row {
		uint64_t r;
		const char *t, *n;
	} rows[] = {{7, "a", "18446744073709551615"}, {9, "b", "2"},
	    {12, "a", nullptr}};
	for (auto &r : rows) {
		put("k", r.r, "1");
		put("t", r.r, r.t);
		if (r.n)
			put("n", r.r, r.n);
	}
	rvldb_qvm_modifier limit1 = {RVLDB_QUERY_P_M_LIMIT, {}};
	limit1.v.limit = 1;
	struct {
		rvldb_query_pr kind;
		const char *column;
		std::vector<rvldb_qvm_modifier> mods;
		const char *fragment;
	} cases[] = {
	    {RVLDB_QUERY_P_SUM, "n", {}, "[1]"},
	    {RVLDB_QUERY_P_OBJECT, "t", {}, "[\"c\"]"},
	    {RVLDB_QUERY_P_HISTOGRAM, "t", {}, "[[\"b\",1],[\"a\",2]]"},
	    {RVLDB_QUERY_P_DISTRIBUTION, "t", {limit1},
	        "[{\"keys\":2,\"tail\":1,\"vals\":[[\"a\",2]]}]"},
	    {RVLDB_QUERY_P_UNIQUE, "t", {}, "[2]"},
	    {RVLDB_QUERY_P_HEAD, "t", {}, "[\"a\"]"},
	    {RVLDB_QUERY_P_TAIL, "t", {}, "[\"a\"]"},
	    {RVLDB_QUERY_P_RANGE, "t", {}, "[0,0]"},
	    {RVLDB_QUERY_P_RANGE, "n", {}, "[0,18446744073709551615]"},
	    {RVLDB_QUERY_P_COUNT, "t", {}, "[3]"},
	    // A span whose end passes 2^64 saturates rather than losing the group
	    // (row 12 shares the page: it reads 0).
	    {RVLDB_QUERY_P_BIN, "n", {},
	        "[[0,576460752303423488,2],[17870283321406128128,"
	        "18446744073709551615,1]]"},
	};
	for (auto &c : cases) {
		Qvm q = machine();
		std::vector<const char *> one = {"1"};
		filter(q.get(), RVLDB_QUERY_O_EQ, "k", &one);
		ASSERT_TRUE(rvldb_qvm_aggregate(q.get(), c.kind, c.column,
		    c.mods.data(), c.mods.size(), &e));
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
		std::string doc = print(q.get());
		std::string want =
		    std::string("\"values\":[[\"*\",[") + c.fragment + "],3]]}";
		EXPECT_NE(doc.find(want), std::string::npos)
		    << aggregates[c.kind].label << ": " << doc;
	}
}

TEST_F(QvmTest, MeanAndBins)
{
	column("n", RVLDB_COLUMN_T_U64);
	column("g", RVLDB_COLUMN_T_DICTIONARY);
	for (auto [r, v, g] :
	    {std::tuple<uint64_t, const char *, const char *>{1, "1", "x"},
	        {2, "2", "x"}}) {
		put("n", r, v);
		put("g", r, g);
	}
	Qvm q = machine();
	std::vector<const char *> x = {"x"};
	filter(q.get(), RVLDB_QUERY_O_EQ, "g", &x);
	rvldb_qvm_aggregate(q.get(), RVLDB_QUERY_P_MEAN, "n", nullptr, 0, &e);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e));
	EXPECT_NE(print(q.get()).find("[[1.500000000000000000000e+00]]"),
	    std::string::npos);

	for (auto [r, v] : {std::pair<uint64_t, const char *>{1, "10"},
	         {2, "12"}, {3, "41"}}) {
		put("n", r, v);
		put("g", r, "x");
	}
	put("g", 100000, "empty"); // a group without numbers: no page in n
	put("g", 200000, "late");  // a group after it still gets its bins
	put("n", 200000, "7");
	put("g", 5, "x");
	put("n", 5, "0");
	Qvm b = machine();
	std::vector<const char *> both = {"x", "empty", "late"};
	filter(b.get(), RVLDB_QUERY_O_EQ, "g", &both);
	rvldb_query_group_term term = {"g"};
	rvldb_qvm_aggregate(b.get(), RVLDB_QUERY_P_BIN, "n", nullptr, 0, &e);
	rvldb_qvm_group_by_term_push(b.get(), &term, &e);
	ASSERT_TRUE(rvldb_qvm_execute(b.get(), &e)) << e.message;
	std::string doc = print(b.get());
	EXPECT_NE(
	    doc.find("[\"x\",[[[0,2,1],[10,12,1],[12,14,1],[40,42,1]]],4]"),
	    std::string::npos)
	    << doc;
	EXPECT_NE(doc.find("[\"empty\",[[]],1],[\"late\",[[[7,8,1]]],1]"),
	    std::string::npos)
	    << doc;

	rvldb_qvm_modifier range = {RVLDB_QUERY_P_M_RANGE, {}};
	range.v.range = {0, 100};
	rvldb_qvm_modifier ten = {RVLDB_QUERY_P_M_LIMIT, {}};
	ten.v.limit = 10;
	put("n", 6, "110");
	put("n", 7, "111");
	put("g", 6, "x");
	put("g", 7, "x");
	Qvm r = machine();
	filter(r.get(), RVLDB_QUERY_O_EQ, "g", &x);
	rvldb_qvm_modifier mods[] = {range, ten};
	rvldb_qvm_aggregate(r.get(), RVLDB_QUERY_P_BIN, "n", mods, 2, &e);
	ASSERT_TRUE(rvldb_qvm_execute(r.get(), &e));
	EXPECT_NE(print(r.get()).find("[99,110,1]"), std::string::npos)
	    << print(r.get());

	// Refusals fail the query.
	for (uint32_t n : {0u, 1025u}) {
		rvldb_qvm_modifier lim = {RVLDB_QUERY_P_M_LIMIT, {}};
		lim.v.limit = n;
		Qvm bad = machine();
		filter(bad.get(), RVLDB_QUERY_O_EQ, "g", &x);
		rvldb_qvm_aggregate(
		    bad.get(), RVLDB_QUERY_P_BIN, "n", &lim, 1, &e);
		EXPECT_FALSE(rvldb_qvm_execute(bad.get(), &e)) << n;
	}
	EXPECT_STREQ(e.message, "bucket granularity too high");
	EXPECT_EQ(e.error, 1025u);
}

TEST_F(QvmTest, GroupSortByCountAndFold)
{
	column("os", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U64);
	const char *os[] = {"linux", "mac", "linux", "win", "linux", "mac"};
	for (uint64_t r = 0; r < 6; r++) {
		put("os", r, os[r]);
		put("n", r, std::to_string(r).c_str());
	}
	Qvm q = machine();
	std::vector<const char *> none = {nullptr};
	filter(q.get(), RVLDB_QUERY_O_NE, "os", &none);
	rvldb_qvm_aggregate(q.get(), RVLDB_QUERY_P_SUM, "n", nullptr, 0, &e);
	rvldb_qvm_aggregate(q.get(), RVLDB_QUERY_P_HEAD, "os", nullptr, 0, &e);
	rvldb_query_group_term g = {"os"};
	rvldb_qvm_group_by_term_push(q.get(), &g, &e);
	rvldb_query_sort_term t = {RVLDB_QUERY_SORT_DESCENDING, "n;0"};
	ASSERT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e));
	rvldb_qvm_set_pagination_limit(q.get(), 2, &e);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
	std::string doc = without_seq(print(q.get()));
	// Equal sums: the lower group index first.
	EXPECT_NE(doc.find("\"values\":[[\"linux\",[[6],[\"linux\"]],3],["
	                   "\"mac\",[[6],[\"mac\"]],2]]"),
	    std::string::npos)
	    << doc;
	EXPECT_NE(doc.find("\"factors_desc\":[{\"name\":\"os\", "
	                   "\"format\":\"\",\"type\":\"dictionary\"}]"),
	    std::string::npos);
	EXPECT_NE(doc.find("\"pagination\":{\"limit\": 2,\"offset\": 0}"),
	    std::string::npos);
	// The head fold is not referenced by a sort term: only the page's groups have it.
	qvm_group *win = nullptr;
	for (uint32_t i = 0; i < q->results.partition.groups.n_entries; i++)
		if (!strcmp(
		        q->results.partition.groups.values[i]->key.value.string,
		        "win"))
			win = q->results.partition.groups.values[i];
	ASSERT_NE(win, nullptr);
	EXPECT_EQ(qvm_group_slot(win, 1), nullptr);
	EXPECT_NE(qvm_group_slot(win, 0),
	    nullptr); // the sort needs every group's sum

	Qvm c = machine();
	filter(c.get(), RVLDB_QUERY_O_NE, "os", &none);
	rvldb_qvm_aggregate(c.get(), RVLDB_QUERY_P_SUM, "n", nullptr, 0, &e);
	rvldb_qvm_group_by_term_push(c.get(), &g, &e);
	rvldb_query_sort_term count = {RVLDB_QUERY_SORT_DESCENDING, ";count"};
	ASSERT_TRUE(rvldb_qvm_sort_term_push(c.get(), &count, &e));
	ASSERT_TRUE(rvldb_qvm_execute(c.get(), &e));
	EXPECT_NE(print(c.get()).find("\"values\":[[\"linux\",[[6]],3],["
	                              "\"mac\",[[6]],2],[\"win\",[[3]],1]]"),
	    std::string::npos);
}

// Grouping keeps each row's group in the narrowest index its column allows
// and the folds read cells a page at a time: groups of dictionaries of 3,
// 300 and 70,000 texts and of a number column, over rows that span many
// pages, with single cells, whole pages and group values unset, agree with
// a count made row by row.
TEST_F(QvmTest, GroupsAndFoldsAcrossPagesAgreeWithARowByRowCount)
{
	const uint64_t n_rows = 72000;
	column("all", RVLDB_COLUMN_T_U8);
	column("t", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U64);
	struct group_case {
		const char *column;
		uint64_t keys;
		bool text;
	} cases[] = {{"g3", 3, true}, {"g300", 300, true},
	    {"g70000", 70000, true}, {"k", 7, false}};
	for (auto &c : cases)
		column(c.column,
		    c.text ? RVLDB_COLUMN_T_DICTIONARY : RVLDB_COLUMN_T_U32);
	// t and n: unset on single cells and on the whole pages of [3000, 5100).
	auto folded = [](uint64_t r) {
		return r % 11 != 0 && (r < 3000 || r >= 5100);
	};
	auto grouped = [](uint64_t r) { return r % 17 != 5; };
	// The group a row reads: a number column's unset cells read 0 (their
	// pages exist), a dictionary's group as null.
	auto key_of = [&](const group_case &c, uint64_t r) -> std::string {
		uint64_t k = (r * 7919) % c.keys;
		if (!c.text)
			return std::to_string(grouped(r) ? k : 0);
		return grouped(r) ? "v" + std::to_string(k) : "*";
	};
	for (uint64_t r = 0; r < n_rows; r++) {
		put("all", r, "1");
		if (folded(r)) {
			put("t", r, ("t" + std::to_string(r % 13)).c_str());
			put("n", r, std::to_string(r).c_str());
		}
		if (grouped(r))
			for (auto &c : cases)
				put(c.column, r, key_of(c, r).c_str());
	}
	struct expected {
		uint64_t rows = 0, sum = 0;
		std::vector<std::pair<std::string, uint64_t>>
		    dist; // in order of first occurrence
	};
	for (auto &c : cases) {
		std::map<std::string, expected> want;
		for (uint64_t r = 0; r < n_rows; r++) {
			expected &x = want[key_of(c, r)];
			x.rows++;
			x.sum += folded(r) ? r : 0;
			count_in_order(&x.dist,
			    folded(r) ? "t" + std::to_string(r % 13) : "*");
		}
		Qvm q = machine();
		std::vector<const char *> one = {"1"};
		filter(q.get(), RVLDB_QUERY_O_EQ, "all", &one);
		rvldb_qvm_modifier all_keys = {RVLDB_QUERY_P_M_LIMIT, {}};
		all_keys.v.limit = 100;
		ASSERT_TRUE(rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_SUM, "n", nullptr, 0, &e));
		ASSERT_TRUE(rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_UNIQUE, "t", nullptr, 0, &e));
		ASSERT_TRUE(rvldb_qvm_aggregate(q.get(),
		    RVLDB_QUERY_P_DISTRIBUTION, "t", &all_keys, 1, &e));
		rvldb_query_group_term g = {c.column};
		ASSERT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
		// The folds read in row order: the rows are placed on demand.
		ASSERT_TRUE(qvm_groups_place(q.get(), nullptr, &e)) << e.message;
		auto &groups = q->results.partition.groups;
		ASSERT_EQ(groups.n_entries, want.size()) << c.column;
		for (uint32_t i = 0; i < groups.n_entries; i++) {
			qvm_group *gr = groups.values[i];
			std::string key = "*";
			if (gr->key.type.type != RVLDB_TYPE_NULL) {
				rvldb_cbuf *b = rvldb_cbuf_create(0);
				rvldb_cbuf_print_value(&b, &gr->key);
				key.assign(b->payload, b->cursor.write);
				rvldb_cbuf_destroy(b);
			}
			std::string what = std::string(c.column) + " " + key;
			ASSERT_EQ(want.count(key), 1u) << what;
			const expected &x = want[key];
			ASSERT_EQ(gr->rows.n_entries, x.rows) << what;
			EXPECT_TRUE(std::is_sorted(gr->rows.values,
			    gr->rows.values + gr->rows.n_entries));
			rvldb_value v = {};
			qvm_aggregate_sort_value(&v, RVLDB_QUERY_P_SUM, nullptr,
			    qvm_group_slot(gr, 0), nullptr);
			EXPECT_EQ(v.value.u64, x.sum) << what;
			uint64_t texts =
			    std::count_if(x.dist.begin(), x.dist.end(),
			        [](auto &d) { return d.first != "*"; });
			qvm_aggregate_sort_value(&v, RVLDB_QUERY_P_UNIQUE,
			    nullptr, qvm_group_slot(gr, 1), nullptr);
			EXPECT_EQ(v.value.u64, texts) << what;
			rvldb_cbuf *b = rvldb_cbuf_create(0);
			ASSERT_TRUE(
			    aggregates[RVLDB_QUERY_P_DISTRIBUTION].asprint(
			        &b, qvm_group_slot(gr, 2), nullptr, &e));
			EXPECT_EQ(std::string(b->payload, b->cursor.write),
			    distribution_doc(x.dist))
			    << what;
			rvldb_cbuf_destroy(b);
		}
	}
}

// Groupings large enough for their rows to take a mapped block, run one
// after another: a later, smaller grouping reuses the block an earlier one
// gave back and must see none of its rows.
TEST_F(QvmTest, LargeGroupingsOneAfterAnotherAgreeWithARowByRowCount)
{
	const uint64_t n_rows =
	    397 * 1008; // whole pages: no row without a text
	column("g", RVLDB_COLUMN_T_DICTIONARY);
	column("t", RVLDB_COLUMN_T_DICTIONARY);
	auto g_of = [](uint64_t r) { return "g" + std::to_string(r * 7 % 5); };
	auto t_of = [](uint64_t r) { return "t" + std::to_string(r % 3); };
	for (uint64_t r = 0; r < n_rows; r++) {
		put("g", r, g_of(r).c_str());
		put("t", r, t_of(r).c_str());
	}
	// Every row, then the rows without t0, then every row again.
	for (const char *skip : {"", "t0", ""}) {
		// Per group, its texts with their rows in order of first occurrence.
		std::map<std::string,
		    std::vector<std::pair<std::string, uint64_t>>>
		    want;
		for (uint64_t r = 0; r < n_rows; r++) {
			if (t_of(r) == skip)
				continue;
			auto &d = want[g_of(r)];
			auto it = std::find_if(d.begin(), d.end(),
			    [&](auto &p) { return p.first == t_of(r); });
			if (it == d.end())
				d.push_back({t_of(r), 1});
			else
				it->second++;
		}
		Qvm q = machine();
		std::vector<const char *> not_this = {skip};
		filter(q.get(), RVLDB_QUERY_O_NE, "t", &not_this);
		ASSERT_TRUE(rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_DISTRIBUTION, "t", nullptr, 0, &e));
		rvldb_query_group_term g = {"g"};
		ASSERT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
		ASSERT_TRUE(qvm_groups_place(q.get(), nullptr, &e)) << e.message;
		auto &groups = q->results.partition.groups;
		ASSERT_EQ(groups.n_entries, want.size()) << skip;
		for (uint32_t i = 0; i < groups.n_entries; i++) {
			qvm_group *gr = groups.values[i];
			std::string key = gr->key.value.string;
			ASSERT_EQ(want.count(key), 1u) << key;
			uint64_t n = 0;
			std::string doc;
			auto dist = want[key];
			std::stable_sort(
			    dist.begin(), dist.end(), [](auto &a, auto &b) {
				    return a.second > b.second;
			    });
			for (auto &[t, count] : dist) {
				doc += (doc.empty() ? "[\"" : ",[\"") + t +
				    "\"," + std::to_string(count) + "]";
				n += count;
			}
			ASSERT_EQ(gr->rows.n_entries, n) << skip << " " << key;
			for (uint32_t k = 0; k < gr->rows.n_entries; k++) {
				uint64_t r = gr->rows.values[k];
				ASSERT_TRUE(r < n_rows && g_of(r) == key &&
				    t_of(r) != skip)
				    << skip << " " << key << " row " << r;
				if (k > 0) {
					ASSERT_LT(gr->rows.values[k - 1], r);
				}
			}
			rvldb_cbuf *b = rvldb_cbuf_create(0);
			ASSERT_TRUE(
			    aggregates[RVLDB_QUERY_P_DISTRIBUTION].asprint(
			        &b, qvm_group_slot(gr, 0), nullptr, &e));
			EXPECT_EQ(std::string(b->payload, b->cursor.write),
			    "{\"keys\":" + std::to_string(dist.size()) +
			        ",\"vals\":[" + doc + "]}")
			    << skip << " " << key;
			rvldb_cbuf_destroy(b);
		}
	}
}

// Folds over the groups of a page read their columns in row order when
// those groups hold enough of the rows, and through each group's rows
// otherwise; folds a sort term names run over every group first. Each way
// gives the answer a row-by-row count gives, for numbers of every cell
// width (a u64 page is half a row-set block) and for dictionaries, and only
// the page's groups get the folds that run after the sort.
TEST_F(QvmTest, FoldsReadInRowOrderOrThroughGroupsAgreeWithARowByRowCount)
{
	const uint64_t n_rows = 9 * 1008 + 77;
	column("g", RVLDB_COLUMN_T_DICTIONARY);
	column("t", RVLDB_COLUMN_T_DICTIONARY);
	column("n8", RVLDB_COLUMN_T_U8);
	column("n16", RVLDB_COLUMN_T_U16);
	column("n32", RVLDB_COLUMN_T_U32);
	column("n64", RVLDB_COLUMN_T_U64);
	// Skewed groups: g0 holds about half the rows, g4 a few.
	auto g_of = [](uint64_t r) -> std::string {
		uint64_t k = r % 16;
		return "g" +
		    std::to_string(k < 8 ? 0
		            : k < 12     ? 1
		            : k < 14     ? 2
		            : k < 15     ? 3
		                         : 4);
	};
	// Unset numbers and texts on some rows: an unset cell of a page that
	// exists reads 0 in the number folds, an unset text is null in
	// distributions and left out of unique.
	auto set = [](uint64_t r) { return r % 7 != 3; };
	auto t_of = [](uint64_t r) { return "t" + std::to_string(r * 13 % 9); };
	auto n_of = [](uint64_t r, uint64_t bits) {
		return (r * 2654435761u + 1) &
		    ((bits == 64 ? 0 : uint64_t{1} << bits) - 1);
	};
	const char *numbers[] = {"n8", "n16", "n32", "n64"};
	const uint64_t widths[] = {8, 16, 32, 64};
	for (uint64_t r = 1; r <= n_rows; r++) {
		put("g", r, g_of(r).c_str());
		if (!set(r))
			continue;
		put("t", r, t_of(r).c_str());
		for (int k = 0; k < 4; k++)
			put(numbers[k], r,
			    std::to_string(n_of(r, widths[k]) | 1).c_str());
	}
	struct expected {
		uint64_t rows = 0, sum[4] = {}, low[4], high[4] = {}, n = 0;
		std::vector<std::pair<std::string, uint64_t>> dist;
		expected()
		{
			std::fill(std::begin(low), std::end(low), ~uint64_t{0});
		}
	};
	std::map<std::string, expected> want;
	for (uint64_t r = 1; r <= n_rows; r++) {
		expected &x = want[g_of(r)];
		x.rows++;
		count_in_order(&x.dist, set(r) ? t_of(r) : "*");
		x.n++;
		for (int k = 0; k < 4; k++) {
			uint64_t v = set(r) ? n_of(r, widths[k]) | 1 : 0;
			x.sum[k] += v;
			x.low[k] = std::min(x.low[k], v);
			x.high[k] = std::max(x.high[k], v);
		}
	}
	struct page_case {
		const char *what;
		const char *sort; // null: none
		rvldb_query_sort_order order;
		uint64_t limit;
		bool scan; // whether the folds after the sort read in row order
	} cases[] = {
	    {"every group", nullptr, RVLDB_QUERY_SORT_DESCENDING, 0, true},
	    {"the largest group", ";count", RVLDB_QUERY_SORT_DESCENDING, 1,
	        true},
	    {"the smallest group", ";count", RVLDB_QUERY_SORT_ASCENDING, 1,
	        false},
	    {"two groups by a fold's value", "n64;0",
	        RVLDB_QUERY_SORT_ASCENDING, 2, false},
	};
	for (const page_case &c : cases) {
		Qvm q = machine();
		std::vector<const char *> none = {nullptr};
		filter(q.get(), RVLDB_QUERY_O_NE, "g", &none);
		rvldb_qvm_modifier all_keys = {RVLDB_QUERY_P_M_LIMIT, {}};
		all_keys.v.limit = 100;
		// Folds 0-3 sum, 4-7 range, 8 mean, 9 unique, 10 distribution.
		for (const char *n : numbers)
			ASSERT_TRUE(rvldb_qvm_aggregate(
			    q.get(), RVLDB_QUERY_P_SUM, n, nullptr, 0, &e));
		for (const char *n : numbers)
			ASSERT_TRUE(rvldb_qvm_aggregate(
			    q.get(), RVLDB_QUERY_P_RANGE, n, nullptr, 0, &e));
		ASSERT_TRUE(rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_MEAN, "n16", nullptr, 0, &e));
		ASSERT_TRUE(rvldb_qvm_aggregate(
		    q.get(), RVLDB_QUERY_P_UNIQUE, "t", nullptr, 0, &e));
		ASSERT_TRUE(rvldb_qvm_aggregate(q.get(),
		    RVLDB_QUERY_P_DISTRIBUTION, "t", &all_keys, 1, &e));
		rvldb_query_group_term g = {"g"};
		ASSERT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
		if (c.sort != nullptr) {
			rvldb_query_sort_term t = {c.order, c.sort};
			ASSERT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e))
			    << e.message;
		}
		if (c.limit != 0)
			ASSERT_TRUE(rvldb_qvm_set_pagination_limit(
			    q.get(), c.limit, &e));
		ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
		auto &groups = q->results.partition.groups;
		ASSERT_EQ(groups.n_entries, want.size()) << c.what;
		std::set<uint64_t> page;
		rvldb_iterator *it = qvm_page_iterator(q.get(), true);
		for (uint64_t gi; it->iface->next(it, &gi);)
			page.insert(gi);
		rvldb_iterator_destroy(it);
		ASSERT_EQ(page.size(), c.limit != 0 ? c.limit : want.size());
		// Whether the page's groups hold a quarter of the rows is what
		// picks the way: the cases are chosen to take both.
		uint64_t page_rows = 0;
		for (uint64_t gi : page)
			page_rows += groups.values[gi]->rows.n_entries;
		EXPECT_EQ(page_rows >= n_rows / 4, c.scan) << c.what;
		for (uint32_t i = 0; i < groups.n_entries; i++) {
			qvm_group *gr = groups.values[i];
			std::string key = gr->key.value.string;
			std::string what = std::string(c.what) + " " + key;
			const expected &x = want[key];
			ASSERT_EQ(gr->rows.n_entries, x.rows) << what;
			auto u64 = [&](uint32_t fold, uint32_t expr = 1) {
				rvldb_value v = {};
				rvldb_sort_expr ex;
				rvldb_sort_expr_init(&ex);
				rvldb_sort_expr_set_uint(&ex, expr);
				qvm_aggregate_sort_value(&v,
				    q->aggregate.op[fold], &ex,
				    qvm_group_slot(gr, fold), nullptr);
				return v.value.u64;
			};
			// The sort's fold (the u64 sum) runs over every group.
			if (c.sort != nullptr && c.sort[0] == 'n')
				EXPECT_EQ(u64(3), x.sum[3]) << what;
			if (page.count(i) == 0) {
				for (uint32_t f = 4; f < 11; f++)
					EXPECT_EQ(
					    qvm_group_slot(gr, f), nullptr)
					    << what << " fold " << f;
				continue;
			}
			for (int k = 0; k < 4; k++) {
				EXPECT_EQ(u64(k), x.sum[k])
				    << what << " sum " << k;
				EXPECT_EQ(u64(4 + k, 0), x.low[k]) << what;
				EXPECT_EQ(u64(4 + k, 1), x.high[k]) << what;
			}
			float mean = static_cast<float>(x.sum[1]) /
			    static_cast<float>(x.n);
			uint32_t bits;
			memcpy(&bits, &mean, 4);
			EXPECT_EQ(
			    reinterpret_cast<uintptr_t>(qvm_group_slot(gr, 8)),
			    bits)
			    << what;
			EXPECT_EQ(u64(9), 9u)
			    << what; // every text in every group
			rvldb_cbuf *b = rvldb_cbuf_create(0);
			ASSERT_TRUE(
			    aggregates[RVLDB_QUERY_P_DISTRIBUTION].asprint(
			        &b, qvm_group_slot(gr, 10), nullptr, &e));
			EXPECT_EQ(std::string(b->payload, b->cursor.write),
			    distribution_doc(x.dist))
			    << what;
			rvldb_cbuf_destroy(b);
		}
	}
}

// head, tail and unique over the groups of a page give each group's own
// first text, last text and count of distinct texts, whether they read the
// rows in row order on one unit or several (the page's groups numbered
// apart from the grouping's: here the small groups come first) or through
// each group's rows; the groups off the page get none of them.
TEST_F(QvmTest, HeadTailAndUniqueOfAPageAreEachGroupsOwn)
{
	const uint64_t n_rows = 6 * 1008 + 55;
	column("g", RVLDB_COLUMN_T_DICTIONARY);
	column("t", RVLDB_COLUMN_T_DICTIONARY);
	// "a" about half the rows, "b" a quarter, 29 small groups met first.
	auto g_of = [](uint64_t r) -> std::string {
		uint64_t k = (r + 50) % 64;
		return k < 32 ? "a" : k < 48 ? "b" : "s" + std::to_string(r % 29);
	};
	// Each group its own number of distinct texts; some rows without one
	// (s5's first row among them: its head is none).
	auto t_of = [&](uint64_t r) -> std::string {
		if (r % 13 == 5)
			return "";
		std::string g = g_of(r);
		uint64_t m = g == "a" ? 11 : g == "b" ? 5 : 1 + r % 29 % 4;
		return "t" + std::to_string(r * 7 % m);
	};
	struct expected {
		uint64_t rows = 0;
		std::string head, tail;
		std::set<std::string> texts;
	};
	std::map<std::string, expected> want;
	for (uint64_t r = 1; r <= n_rows; r++) {
		put("g", r, g_of(r).c_str());
		std::string t = t_of(r);
		if (!t.empty())
			put("t", r, t.c_str());
		expected &x = want[g_of(r)];
		if (x.rows++ == 0)
			x.head = t;
		x.tail = t;
		if (!t.empty())
			x.texts.insert(t);
	}
	ASSERT_EQ(want["s5"].head, "");
	struct page_case {
		const char *what;
		rvldb_query_sort_order order;
		uint64_t limit; // 0: every group
		bool scan;      // whether the folds read in row order
	} cases[] = {
	    {"every group", RVLDB_QUERY_SORT_DESCENDING, 0, true},
	    {"the two largest", RVLDB_QUERY_SORT_DESCENDING, 2, true},
	    {"the three smallest", RVLDB_QUERY_SORT_ASCENDING, 3, false},
	};
	for (const page_case &c : cases)
		for (uint32_t units : {1u, 3u}) {
			std::string what = std::string(c.what) + ", " +
			    std::to_string(units) + " unit(s)";
			Qvm q = machine();
			rvldb_qvm_set_units(q.get(), units);
			q->unit_rows = 1;
			std::vector<const char *> none = {nullptr};
			filter(q.get(), RVLDB_QUERY_O_NE, "g", &none);
			for (rvldb_query_pr kind : {RVLDB_QUERY_P_UNIQUE,
			         RVLDB_QUERY_P_HEAD, RVLDB_QUERY_P_TAIL})
				ASSERT_TRUE(rvldb_qvm_aggregate(
				    q.get(), kind, "t", nullptr, 0, &e));
			rvldb_query_group_term g = {"g"};
			ASSERT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
			rvldb_query_sort_term t = {c.order, ";count"};
			ASSERT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e));
			if (c.limit != 0)
				ASSERT_TRUE(rvldb_qvm_set_pagination_limit(
				    q.get(), c.limit, &e));
			ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
			EXPECT_EQ(q->results.partition.n_ranges, units) << what;
			auto &groups = q->results.partition.groups;
			ASSERT_EQ(groups.n_entries, want.size()) << what;
			EXPECT_EQ(std::string(groups.values[0]->key.value.string),
			    g_of(1))
			    << what;
			std::set<uint64_t> page;
			rvldb_iterator *it = qvm_page_iterator(q.get(), true);
			for (uint64_t gi; it->iface->next(it, &gi);)
				page.insert(gi);
			rvldb_iterator_destroy(it);
			uint64_t page_rows = 0;
			for (uint64_t gi : page)
				page_rows += groups.values[gi]->rows.n_entries;
			EXPECT_EQ(page_rows >= n_rows / 4, c.scan) << what;
			auto text = [](void *slot) {
				return slot != nullptr
				    ? std::string(static_cast<const char *>(slot))
				    : std::string();
			};
			for (uint32_t i = 0; i < groups.n_entries; i++) {
				qvm_group *gr = groups.values[i];
				std::string key = gr->key.value.string;
				const expected &x = want[key];
				ASSERT_EQ(gr->rows.n_entries, x.rows) << what << key;
				if (page.count(i) == 0) {
					for (uint32_t f = 0; f < 3; f++)
						EXPECT_EQ(qvm_group_slot(gr, f), nullptr)
						    << what << " " << key << " fold " << f;
					continue;
				}
				EXPECT_EQ(reinterpret_cast<uintptr_t>(
				              qvm_group_slot(gr, 0)),
				    x.texts.size())
				    << what << " " << key;
				EXPECT_EQ(text(qvm_group_slot(gr, 1)), x.head)
				    << what << " " << key;
				EXPECT_EQ(text(qvm_group_slot(gr, 2)), x.tail)
				    << what << " " << key;
			}
		}
}

// Groupings and their folds over several units give the documents one unit
// gives: every fold kind, groupings by a dictionary (few and many groups),
// by numbers (a group per row), collapsed and with two terms, sorted and
// paged, over every row, the live rows only (the others deleted), one row
// and none, with 2, 3 and 7 units over ranges of a row or more.
TEST_F(QvmTest, GroupingsOnSeveralUnitsGiveTheDocumentsOfOne)
{
	const uint64_t n_rows = 5 * 1008 + 301;
	column("g", RVLDB_COLUMN_T_DICTIONARY);
	column("h", RVLDB_COLUMN_T_DICTIONARY);
	column("t", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U64);
	column("n8", RVLDB_COLUMN_T_U8);
	column("u", RVLDB_COLUMN_T_U64);
	column("live", RVLDB_COLUMN_T_U8);
	for (uint64_t r = 1; r <= n_rows; r++) {
		// Skewed groups, a group met first in the last rows, rows
		// without a group.
		if (r % 11 != 4)
			put("g", r,
			    r > n_rows - 40 && r % 3 == 0 ? "late"
			        : r % 4 != 0              ? "g0"
			                                  : ("g" + std::to_string(r % 5 + 1)).c_str());
		put("h", r, ("h" + std::to_string(r * 7 % 613)).c_str());
		if (r % 7 != 3)
			put("t", r, ("t" + std::to_string(r * 13 % 17)).c_str());
		if (r % 9 != 2)
			put("n", r, std::to_string(r * 2654435761u % 100003).c_str());
		put("n8", r, std::to_string(r * 31 % 7).c_str());
		put("u", r, std::to_string(r * 7919 % 100003).c_str());
		if (r % 5 != 0)
			put("live", r, "1");
	}
	rvldb_qvm_modifier limit5 = {RVLDB_QUERY_P_M_LIMIT, {}};
	limit5.v.limit = 5;
	rvldb_qvm_modifier bins[2] = {{RVLDB_QUERY_P_M_LIMIT, {}},
	    {RVLDB_QUERY_P_M_RANGE, {}}};
	bins[0].v.limit = 8;
	bins[1].v.range = {0, 100003};
	struct fold {
		rvldb_query_pr kind;
		const char *column;
		std::vector<rvldb_qvm_modifier> mods;
	};
	const std::vector<fold> every_fold = {
	    {RVLDB_QUERY_P_UNIQUE, "t", {}},
	    {RVLDB_QUERY_P_HISTOGRAM, "t", {}},
	    {RVLDB_QUERY_P_SUM, "n", {}},
	    {RVLDB_QUERY_P_RANGE, "n", {}},
	    {RVLDB_QUERY_P_COUNT, "t", {}},
	    {RVLDB_QUERY_P_BIN, "n", {}},
	    {RVLDB_QUERY_P_BIN, "n", {bins[0], bins[1]}},
	    {RVLDB_QUERY_P_HEAD, "t", {}},
	    {RVLDB_QUERY_P_TAIL, "t", {}},
	    {RVLDB_QUERY_P_OBJECT, "t", {}},
	    {RVLDB_QUERY_P_FIRST, "t", {}},
	    {RVLDB_QUERY_P_LAST, "t", {}},
	    {RVLDB_QUERY_P_DISTRIBUTION, "t", {limit5}},
	    {RVLDB_QUERY_P_DISTRIBUTION, "h", {}},
	    {RVLDB_QUERY_P_MEAN, "n8", {}},
	    {RVLDB_QUERY_P_UNIQUE, "n", {}},
	    {RVLDB_QUERY_P_SUM, "n8", {}},
	};
	struct query {
		const char *what;
		std::vector<const char *> group; // terms; empty: none
		std::vector<fold> folds;
		const char *sort; // null: none
		rvldb_query_sort_order order;
		uint64_t limit, offset;
	} queries[] = {
	    {"few groups, every fold", {"g"}, every_fold, nullptr,
	        RVLDB_QUERY_SORT_ASCENDING, 0, 0},
	    {"few groups, the largest", {"g"}, every_fold, ";count",
	        RVLDB_QUERY_SORT_DESCENDING, 2, 0},
	    {"few groups, small ones after an offset", {"g"}, every_fold,
	        ";count", RVLDB_QUERY_SORT_ASCENDING, 2, 1},
	    {"many groups by a fold", {"h"}, every_fold, "n;0",
	        RVLDB_QUERY_SORT_DESCENDING, 20, 3},
	    {"numbers", {"n8"}, every_fold, ";group",
	        RVLDB_QUERY_SORT_DESCENDING, 0, 0},
	    {"a group per row", {"u"},
	        {{RVLDB_QUERY_P_RANGE, "n", {}}, {RVLDB_QUERY_P_HEAD, "t", {}}},
	        ";group", RVLDB_QUERY_SORT_ASCENDING, 30, 0},
	    {"two terms", {"g", "h"}, every_fold, nullptr,
	        RVLDB_QUERY_SORT_ASCENDING, 0, 0},
	    {"collapsed", {"*"}, every_fold, nullptr,
	        RVLDB_QUERY_SORT_ASCENDING, 0, 0},
	    {"folds without a term", {}, every_fold, nullptr,
	        RVLDB_QUERY_SORT_ASCENDING, 0, 0},
	};
	std::string row_u = std::to_string(77 * 7919 % 100003);
	struct rows_case {
		const char *what;
		const char *column; // of the filter; its texts below
		std::vector<const char *> texts;
		rvldb_query_op op;
	} row_cases[] = {
	    {"every row", "n8", {nullptr}, RVLDB_QUERY_O_NE},
	    {"live rows", "live", {"1"}, RVLDB_QUERY_O_EQ},
	    {"one row", "u", {row_u.c_str()}, RVLDB_QUERY_O_EQ},
	    {"no row", "g", {"none of them"}, RVLDB_QUERY_O_EQ},
	};
	auto run = [&](const query &qu, rows_case &rc, uint32_t units,
	               uint32_t *ranges) {
		Qvm q = machine();
		rvldb_qvm_set_units(q.get(), units);
		q->unit_rows = 1;
		filter(q.get(), rc.op, rc.column, &rc.texts);
		for (const fold &f : qu.folds)
			EXPECT_TRUE(rvldb_qvm_aggregate(q.get(), f.kind, f.column,
			    f.mods.data(), f.mods.size(), &e));
		for (const char *term : qu.group) {
			rvldb_query_group_term g = {term};
			EXPECT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
		}
		if (qu.sort != nullptr) {
			rvldb_query_sort_term t = {qu.order, qu.sort};
			EXPECT_TRUE(rvldb_qvm_sort_term_push(q.get(), &t, &e))
			    << e.message;
		}
		if (qu.limit != 0)
			rvldb_qvm_set_pagination_limit(q.get(), qu.limit, &e);
		rvldb_qvm_set_pagination_offset(q.get(), qu.offset, &e);
		EXPECT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
		*ranges = q->results.partition.n_ranges;
		std::string doc = print(q.get());
		// And each group's rows, in row order.
		EXPECT_TRUE(qvm_groups_place(q.get(), nullptr, &e)) << e.message;
		auto &groups = q->results.partition.groups;
		for (uint32_t i = 0; i < groups.n_entries; i++) {
			doc += "\n";
			for (uint32_t k = 0; k < groups.values[i]->rows.n_entries;
			     k++)
				doc += std::to_string(
				           groups.values[i]->rows.values[k]) +
				    " ";
		}
		return doc;
	};
	for (const query &qu : queries) {
		for (rows_case &rc : row_cases) {
			uint32_t ranges = 0;
			std::string one = run(qu, rc, 1, &ranges);
			std::string what =
			    std::string(qu.what) + ", " + rc.what;
			ASSERT_NE(one.find("\"values\""), std::string::npos)
			    << what << ": " << one;
			for (uint32_t units : {2u, 3u, 7u}) {
				EXPECT_EQ(run(qu, rc, units, &ranges), one)
				    << what << ", " << units << " units";
				// One range per unit when there are rows for each.
				if (strcmp(rc.what, "every row") == 0) {
					EXPECT_EQ(ranges, units) << what;
				}
				if (strcmp(rc.what, "one row") == 0) {
					EXPECT_EQ(ranges, 1u) << what;
				}
			}
		}
	}
}

// A clock read under the lock of the units: the `late_at`th reading after
// `armed` says so reads far past any budget; the others step on.
struct CountingClock {
	uint64_t now = 0, readings = 0, late_at = 0;
	std::function<bool()> armed;
	static uint64_t
	read(void *closure)
	{
		auto *c = static_cast<CountingClock *>(closure);
		if (!c->armed || !c->armed())
			return ++c->now;
		return ++c->readings == c->late_at ? uint64_t{1} << 40 : ++c->now;
	}
};

// On several units, the budget spent on one stops the others at their next
// look at it, without another reading of the clock: in the grouping (no
// group is made) and in a fold reading its column in row order (no group
// gets its result).
TEST_F(QvmTest, TimeBudgetStopsEveryUnit)
{
	constexpr uint64_t kRows = 40000;
	column("d", RVLDB_COLUMN_T_DICTIONARY);
	column("n", RVLDB_COLUMN_T_U64);
	for (uint64_t r = 1; r <= kRows; r++) {
		put("d", r, ("v" + std::to_string(r % 3)).c_str());
		put("n", r, std::to_string(r).c_str());
	}
	struct budget_case {
		const char *what;
		std::function<std::function<bool()>(rvldb_qvm *)> armed;
		uint64_t late_at;
		rvldb_query_pr fold = RVLDB_QUERY_P_SUM;
		const char *folded = "n";
	} cases[] = {
	    // The stage's look at the budget and its start, then the units.
	    {"grouping",
	        [](rvldb_qvm *q) {
		        return [q] { return q->stats.filter.time != 0; };
	        },
	        4},
	    {"fold read in row order",
	        [](rvldb_qvm *q) {
		        return [q] { return q->results.partition.scan; };
	        },
	        2},
	    {"tail read in row order",
	        [](rvldb_qvm *q) {
		        return [q] { return q->results.partition.scan; };
	        },
	        2, RVLDB_QUERY_P_TAIL, "d"},
	};
	for (const budget_case &c : cases) {
		Qvm q = machine();
		rvldb_qvm_set_units(q.get(), 4);
		std::vector<const char *> none = {nullptr};
		filter(q.get(), RVLDB_QUERY_O_NE, "d", &none);
		ASSERT_TRUE(rvldb_qvm_aggregate(
		    q.get(), c.fold, c.folded, nullptr, 0, &e));
		rvldb_query_group_term g = {"d"};
		ASSERT_TRUE(rvldb_qvm_group_by_term_push(q.get(), &g, &e));
		q->unit_rows = 1;
		CountingClock clock;
		clock.armed = c.armed(q.get());
		clock.late_at = c.late_at;
		rvldb_qvm_set_clock(q.get(), CountingClock::read, &clock);
		rvldb_qvm_set_budget(q.get(), 1000000);
		e = {};
		EXPECT_FALSE(rvldb_qvm_execute(q.get(), &e)) << c.what;
		EXPECT_STREQ(e.message, "query time budget exceeded") << c.what;
		EXPECT_EQ(e.error, uint64_t{ETIMEDOUT}) << c.what;
		EXPECT_EQ(q->results.partition.n_ranges, 4u) << c.what;
		// Each unit has at least two looks to take: none read the clock
		// after the late reading.
		EXPECT_EQ(clock.readings, c.late_at) << c.what;
		auto &groups = q->results.partition.groups;
		for (uint32_t i = 0; i < groups.n_entries; i++)
			EXPECT_EQ(qvm_group_slot(groups.values[i], 0), nullptr)
			    << c.what;
		if (strcmp(c.what, "grouping") == 0)
			EXPECT_EQ(groups.n_entries, 0u);
		else
			EXPECT_EQ(groups.n_entries, 3u);
	}
}

TEST_F(QvmTest, SetWithSequencesAndConflicts)
{
	column("fingerprint", RVLDB_COLUMN_T_DICTIONARY, "sha256");
	column("state", RVLDB_COLUMN_T_DICTIONARY);
	column("last_modified", RVLDB_COLUMN_T_U64);
	put("fingerprint", 1, std::string(64, 'a').c_str());
	put("fingerprint", 2, std::string(64, 'b').c_str());
	rvldb_row_seq_set(db, {1}, 7);
	rvldb_row_seq_set(db, {2}, 5);
	Qvm q = machine();
	std::vector<const char *> none = {nullptr};
	filter(q.get(), RVLDB_QUERY_O_NE, "fingerprint", &none);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e));
	ASSERT_TRUE(rvldb_qvm_set(q.get(), "state", "open", &e));
	ASSERT_TRUE(rvldb_qvm_set(q.get(), "state", "closed", &e));
	EXPECT_EQ(q->set.actions.n_columns, 1u);
	rvldb_qvm_set_seq(q.get(), 5);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
	char *s = nullptr;
	ASSERT_TRUE(rvldb_string_value(&s, db, "state", {2}, &e));
	EXPECT_STREQ(s, "closed");
	free(s);
	ASSERT_TRUE(rvldb_string_value(&s, db, "state", {1}, &e));
	EXPECT_EQ(s, nullptr); // the conflicting row kept its values
	EXPECT_EQ(rvldb_row_seq_get(db, {2}), rvldb_global_seq_get());
	uint64_t stamp = 0;
	ASSERT_TRUE(rvldb_u64_value(&stamp, db, "last_modified", {2}, &e));
	EXPECT_GT(stamp, 1600000000u);
	EXPECT_EQ(print(q.get()),
	    "{\"result\":\"conflict\",\"n_conflicts\":1,\"conflicts\":[\"" +
	        std::string(64, 'a') + "\"]}");
	EXPECT_FALSE(rvldb_qvm_execute(q.get(), &e));
	EXPECT_STREQ(
	    e.message, "logic error: conflicts bitmap already instantiated");

	Qvm u = machine();
	filter(u.get(), RVLDB_QUERY_O_NE, "fingerprint", &none);
	rvldb_qvm_set(u.get(), "state", "x", &e);
	rvldb_qvm_set(u.get(), "missing", "y", &e);
	EXPECT_FALSE(rvldb_qvm_execute(u.get(), &e));
	EXPECT_STREQ(e.message, "unknown column");
	ASSERT_TRUE(rvldb_string_value(&s, db, "state", {1}, &e));
	EXPECT_STREQ(s, "x"); // earlier assignments of the row were written
	free(s);
}

// The set callback sees the registered assignments and may add its own.
TEST_F(QvmTest, SetCallbackAddsAssignments)
{
	column("fingerprint", RVLDB_COLUMN_T_DICTIONARY, "sha256");
	column("state", RVLDB_COLUMN_T_DICTIONARY);
	column("owner", RVLDB_COLUMN_T_DICTIONARY);
	put("fingerprint", 4, std::string(64, 'c').c_str());
	Qvm q = machine();
	std::vector<const char *> none = {nullptr};
	filter(q.get(), RVLDB_QUERY_O_NE, "fingerprint", &none);
	ASSERT_TRUE(rvldb_qvm_set(q.get(), "state", "open", &e));
	static char owner[] = "owner", alice[] = "alice";
	qvm_set_set_cb(q.get(),
	    [](rvldb_qvm_column_actions *out,
	        const rvldb_qvm_column_actions *req, rvldb *, rvldb_id row) {
		    EXPECT_EQ(out->n_columns, req->n_columns);
		    EXPECT_EQ(row.value, 4u);
		    out->columns[out->n_columns++] = {owner, alice};
	    });
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
	char *s = nullptr;
	ASSERT_TRUE(rvldb_string_value(&s, db, "owner", {4}, &e));
	EXPECT_STREQ(s, "alice");
	free(s);
	ASSERT_TRUE(rvldb_string_value(&s, db, "state", {4}, &e));
	EXPECT_STREQ(s, "open");
	free(s);
	EXPECT_EQ(print(q.get()), "{\"result\":\"success\"}");
}

TEST_F(QvmTest, MergeDocuments)
{
	Qvm none = machine();
	const char *fps[] = {"a", "b"};
	ASSERT_TRUE(rvldb_qvm_merge(none.get(), true, 2, fps, &e));
	EXPECT_FALSE(rvldb_qvm_execute(none.get(), &e));
	EXPECT_STREQ(e.message, "fingerprint column does not exist");
	EXPECT_EQ(print(none.get()), "{\"result\":\"failed\"}");

	column("fingerprint", RVLDB_COLUMN_T_DICTIONARY, "sha256");
	std::string a(64, 'a'), b(64, 'b');
	put("fingerprint", 1, a.c_str());
	put("fingerprint", 2, b.c_str());
	Qvm q = machine();
	const char *pair[] = {a.c_str(), b.c_str()};
	ASSERT_TRUE(rvldb_qvm_merge(q.get(), true, 2, pair, &e));
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e)) << e.message;
	EXPECT_EQ(print(q.get()),
	    "{\"result\":\"success\",\"group\":\"" + std::string(63, '0') +
	        "1\"}");
	EXPECT_FALSE(rvldb_qvm_merge(q.get(), true, 1, nullptr, &e));
	EXPECT_STREQ(
	    e.message, "internal error: n_args set but no fingerprints given");
}

// Texts from submissions and clients cannot break the documents.
TEST_F(QvmTest, DocumentsEscapeTexts)
{
	column("a\"b", RVLDB_COLUMN_T_DICTIONARY, "t\\g");
	put("a\"b", 1, "q\"\\\n\x01");
	Qvm s = machine();
	std::vector<const char *> none = {nullptr};
	filter(s.get(), RVLDB_QUERY_O_NE, "a\"b", &none);
	ASSERT_TRUE(rvldb_qvm_execute(s.get(), &e));
	std::string doc = print(s.get(), {"a\"b"});
	EXPECT_NE(doc.find("[\"a\\\"b\",\"t\\\\g\"]"), std::string::npos)
	    << doc;
	EXPECT_NE(doc.find("[\"q\\\"\\\\\\n\\u0001\",1]"), std::string::npos)
	    << doc;
	for (rvldb_query_pr kind : {RVLDB_QUERY_P_HISTOGRAM, RVLDB_QUERY_P_HEAD,
	         RVLDB_QUERY_P_DISTRIBUTION}) {
		Qvm g = machine();
		filter(g.get(), RVLDB_QUERY_O_NE, "a\"b", &none);
		rvldb_qvm_aggregate(g.get(), kind, "a\"b", nullptr, 0, &e);
		rvldb_query_group_term t = {"a\"b"};
		rvldb_qvm_group_by_term_push(g.get(), &t, &e);
		ASSERT_TRUE(rvldb_qvm_execute(g.get(), &e));
		std::string gdoc = print(g.get());
		EXPECT_EQ(gdoc.find("q\"\\"), std::string::npos) << gdoc;
		EXPECT_NE(gdoc.find("q\\\"\\\\\\n\\u0001"), std::string::npos)
		    << gdoc;
	}
}

TEST_F(QvmTest, StatisticsDocument)
{
	column("a", RVLDB_COLUMN_T_DICTIONARY);
	put("a", 1, "x");
	Qvm q = machine();
	std::vector<const char *> x = {"x"};
	filter(q.get(), RVLDB_QUERY_O_EQ, "a", &x);
	ASSERT_TRUE(rvldb_qvm_execute(q.get(), &e));
	print(q.get());
	char *stats = nullptr;
	ASSERT_TRUE(rvldb_qvm_stats_asprint(q.get(), &stats, &e));
	std::string s = stats;
	free(stats);
	for (const char *piece : {"{\"filter\": {\"time\": ",
	         "\"rows\": 1, \"n_filters\": 1, \"breakdown\": [",
	         "\"group_by\": {\"time\": ", "\"groups\": 0}, ",
	         "\"aggregate\": {\"pre_sort\": ",
	         "\"n_aggregates\": 0, \"breakdown\": []}, ",
	         "\"sort\": {\"time\": ", "\"render\": {\"time\": ",
	         "\"set\": {\"time\": ", "\"merge\": {\"time\": ",
	         "\"total_time\": "})
		EXPECT_NE(s.find(piece), std::string::npos)
		    << piece << " in " << s;
}

} // namespace
