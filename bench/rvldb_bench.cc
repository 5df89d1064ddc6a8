// The column database against SQLite (in-process, a covering index for
// every query and ANALYZE) and DuckDB (through Node.js, on a database file
// and in memory, with as many threads as the run has processors) on the
// same generated crash-like rows. Every query is first checked to give the
// same answer on every engine; then the engines take turns query by query
// for --rounds rounds of --runs warm runs each (one un-timed run before),
// and each round's ratio rvldb / peer is taken within that round: the table
// shows the median (min-max) of the rounds' ratios, the medians of the
// times and rvldb's time per row.
//
//   rvldb_bench [--rows N] [--runs N] [--rounds N] [--dir D] [--duckdb DIR]
//               [--no-duckdb] [--duckdb-threads T] [--duckdb-modes M]
//               [--units N] [--csv-dir D] [--peer-dir D] [--prepare]
//               [--no-sqlite] [--only NAME] [--budget S]
//               [--rss-limit-mib M] [--no-worst]
//
// --duckdb-threads: DuckDB's threads; -1 (the default) as many as the
// processors this run may use (its affinity mask: run it under taskset to
// give it cores), 0 DuckDB's own choice. --duckdb-modes: "file,memory"
// (both, the default), "file" or "memory". --units (or --threads): rvldb's
// query units, as many as DuckDB's threads by default, when the library
// takes a unit count (otherwise each query runs on one unit, and the
// header says so).
//
// --peer-dir keeps the peers' databases (the SQLite file with its indexes
// and statistics, the DuckDB file), named by the row count and the
// generator's seed, and reuses them in later runs: a run then only loads
// rvldb (its own data is always rebuilt, from the same seeded rows).
// --prepare only makes the peers' databases in --peer-dir and ends.
// DuckDB's database file is made from a CSV file written to --csv-dir (the
// peer directory, else the data directory; about 10 GB at 50M rows).
//
// --only runs the queries whose names begin with NAME (for profiling one
// query); --no-sqlite and --no-duckdb leave a peer out. Then rvldb's worst
// case runs under a time budget of S seconds (5) and must end within the
// budget plus 2 s with a peak memory under M MiB (4096), or the benchmark
// prints OUTSIDE and exits with status 1; --no-worst leaves it out.
#include <json-c/json.h>
#include <malloc.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../lib/rvldb/src/query/qvm_internal.h"
#include "rvldb/qvm.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

struct Options {
	uint64_t rows = 1000000;
	int runs = 10;
	int rounds = 1;
	std::string dir;
	std::string duckdb_dir;
	std::string csv_dir;
	std::string peer_dir;
	bool prepare = false;
	int duckdb_threads = -1;
	bool duckdb_memory = true, duckdb_file = true;
	int threads = -1;
	bool duckdb = true;
	bool sqlite = true;
	std::string only;
	int budget_s = 5;
	int rss_limit_mib = 4096;
	bool worst = true;
};

// ---------------------------------------------------------------- data

struct Zipf {
	std::vector<double> cdf;
	Zipf(size_t n, double s)
	{
		cdf.resize(n);
		double sum = 0;
		for (size_t i = 0; i < n; i++)
			cdf[i] = (sum += 1.0 / std::pow(double(i + 1), s));
		for (auto &c : cdf)
			c /= sum;
	}
	size_t
	operator()(std::mt19937_64 &rng) const
	{
		double u = double(rng() >> 11) * 0x1.0p-53;
		return std::lower_bound(cdf.begin(), cdf.end(), u) -
		    cdf.begin();
	}
};

struct Data {
	std::vector<std::string> fingerprints, oses, versions, hosts, modules,
	    reasons;
	std::vector<uint64_t> timestamp;
	std::vector<uint32_t> fp, os, version, host, module, counter,
	    reason; // reason: 0 = none
	std::vector<uint8_t> flag_a, flag_b;
	// Each row's UUID as 16 bytes (its text is made when an engine takes
	// it): 36-character strings would take 3 GB more at 50M rows.
	std::vector<std::array<uint8_t, 16>> uuid;
	std::string
	uuid_text(uint64_t i) const
	{
		static const char *h = "0123456789abcdef";
		std::string s;
		for (int k = 0; k < 16; k++) {
			if (k == 4 || k == 6 || k == 8 || k == 10)
				s += '-';
			s += h[uuid[i][k] >> 4];
			s += h[uuid[i][k] & 15];
		}
		return s;
	}
};

std::string
hex(std::mt19937_64 &rng, int digits)
{
	static const char *h = "0123456789abcdef";
	std::string s;
	for (int i = 0; i < digits; i++)
		s += h[rng() & 15];
	return s;
}

// The generator's seed; kept peer databases are named by it.
constexpr uint64_t kSeed = 20261214;
// The SQLite schema's version (its indexes); kept files are named by it.
constexpr int kSqliteSchema = 2;

Data
generate(uint64_t n)
{
	std::mt19937_64 rng(kSeed);
	Data d;
	for (int i = 0; i < 50000; i++)
		d.fingerprints.push_back(hex(rng, 64));
	const char *os_names[] = {"linux", "windows", "macos", "android", "ios",
	    "freebsd", "solaris", "ps5", "switch", "tvos"};
	d.oses.assign(std::begin(os_names), std::end(os_names));
	for (int i = 0; i < 200; i++)
		d.versions.push_back(std::to_string(1 + i / 50) + "." +
		    std::to_string(i % 50) + ".0");
	for (int i = 0; i < 10000; i++)
		d.hosts.push_back("host-" + std::to_string(i) + ".dc" +
		    std::to_string(i % 7));
	for (int i = 0; i < 1000; i++)
		d.modules.push_back("libmod" + std::to_string(i) + ".so");
	for (int i = 0; i < 20; i++)
		d.reasons.push_back("SIG" + std::to_string(i));
	Zipf zfp(d.fingerprints.size(), 1.0), zos(d.oses.size(), 1.0),
	    zver(d.versions.size(), 0.8), zhost(d.hosts.size(), 0.6),
	    zmod(d.modules.size(), 1.0);
	uint64_t t = 1700000000;
	for (auto *v : {&d.fp, &d.os, &d.version, &d.host, &d.module,
	         &d.counter, &d.reason})
		v->reserve(n);
	d.timestamp.reserve(n);
	d.flag_a.reserve(n);
	d.flag_b.reserve(n);
	d.uuid.reserve(n);
	for (uint64_t i = 0; i < n; i++) {
		t += rng() % 3; // rising, with repeats and jitter
		d.timestamp.push_back(t + rng() % 5);
		d.fp.push_back(uint32_t(zfp(rng)));
		d.os.push_back(uint32_t(zos(rng)));
		d.version.push_back(uint32_t(zver(rng)));
		d.host.push_back(uint32_t(zhost(rng)));
		d.module.push_back(uint32_t(zmod(rng)));
		d.counter.push_back(uint32_t(1 + rng() % 1000));
		d.flag_a.push_back(rng() % 2);
		d.flag_b.push_back(rng() % 10 == 0);
		d.reason.push_back(
		    rng() % 20 == 0 ? uint32_t(1 + rng() % 20) : 0);
		// The same draws as 32 hex digits, packed.
		std::array<uint8_t, 16> u;
		for (int k = 0; k < 32; k++) {
			uint8_t nib = uint8_t(rng() & 15);
			u[k / 2] = k % 2 ? uint8_t(u[k / 2] | nib) : uint8_t(nib << 4);
		}
		d.uuid.push_back(u);
	}
	return d;
}

// What the generated rows take a row (Data's per-row vectors).
constexpr size_t bytes_per_row = sizeof(uint64_t) + 7 * sizeof(uint32_t) +
    2 * sizeof(uint8_t) + 16;

uint64_t
row_id(uint64_t i)
{
	return i + 1;
}

// ---------------------------------------------------------------- engines

double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

template <class Fn>
double
timed_ms(Fn &&fn)
{
	auto start = Clock::now();
	fn();
	return std::chrono::duration<double, std::milli>(Clock::now() - start)
	    .count();
}

void
die(const char *what, const char *detail)
{
	fprintf(stderr, "rvldb_bench: %s: %s\n", what, detail ? detail : "");
	exit(1);
}

// rvldb ---------------------------------------------------------------

rvldb *
load_rvldb(const Data &d, const std::string &path, double *ms)
{
	static void (*defer)(rvldb_smr_cb_t *,
	    void *) = [](rvldb_smr_cb_t *cb, void *p) { cb(p); };
	rvldb_allocator alloc = {};
	alloc.smr.call =
	    defer; // single-threaded: nothing reads while anything is freed
	rvldb_error e = {};
	if (!rvldb_init(&alloc, &e))
		die("rvldb_init", e.message);
	rvldb *db = nullptr;
	*ms = timed_ms([&] {
		db = rvldb_open(path.c_str(), 0, &e);
		if (db == nullptr)
			die("rvldb_open", e.message);
		struct {
			const char *name;
			rvldb_column_type type;
		} cols[] = {{"timestamp", RVLDB_COLUMN_T_U64},
		    {"fingerprint", RVLDB_COLUMN_T_DICTIONARY},
		    {"os", RVLDB_COLUMN_T_DICTIONARY},
		    {"version", RVLDB_COLUMN_T_DICTIONARY},
		    {"hostname", RVLDB_COLUMN_T_DICTIONARY},
		    {"module", RVLDB_COLUMN_T_DICTIONARY},
		    {"counter", RVLDB_COLUMN_T_U32},
		    {"flag_a", RVLDB_COLUMN_T_BITMAP},
		    {"flag_b", RVLDB_COLUMN_T_BITMAP},
		    {"uuid", RVLDB_COLUMN_T_UUID},
		    {"crash_reason", RVLDB_COLUMN_T_DICTIONARY}};
		for (auto &c : cols)
			if (!rvldb_column_open(db, c.name,
			        c.name == std::string("fingerprint") ? "sha256"
			                                             : nullptr,
			        c.type, RVLDB_OPEN_CREATE, nullptr, &e))
				die("column", e.message);
		auto col = [&](const char *n) {
			return rvldb_column_get(db, n);
		};
		rvldb_column *ts = col("timestamp"), *fp = col("fingerprint"),
		             *os = col("os"), *ver = col("version"),
		             *host = col("hostname"), *mod = col("module"),
		             *cnt = col("counter"), *fa = col("flag_a"),
		             *fb = col("flag_b"), *uuid = col("uuid"),
		             *reason = col("crash_reason");
		for (uint64_t i = 0; i < d.timestamp.size(); i++) {
			rvldb_id r = {row_id(i)};
			bool ok =
			    rvldb_column_u64_put(ts, d.timestamp[i], r, &e) &&
			    rvldb_column_string_put(
			        fp, d.fingerprints[d.fp[i]].c_str(), r, &e) &&
			    rvldb_column_string_put(
			        os, d.oses[d.os[i]].c_str(), r, &e) &&
			    rvldb_column_string_put(
			        ver, d.versions[d.version[i]].c_str(), r, &e) &&
			    rvldb_column_string_put(
			        host, d.hosts[d.host[i]].c_str(), r, &e) &&
			    rvldb_column_string_put(
			        mod, d.modules[d.module[i]].c_str(), r, &e) &&
			    rvldb_column_u32_put(cnt, d.counter[i], r, &e) &&
			    rvldb_column_bitmap_put(fa, d.flag_a[i], r, &e) &&
			    rvldb_column_bitmap_put(fb, d.flag_b[i], r, &e) &&
			    rvldb_column_string_put(
			        uuid, d.uuid_text(i).c_str(), r, &e) &&
			    (d.reason[i] == 0 ||
			        rvldb_column_string_put(reason,
			            d.reasons[d.reason[i] - 1].c_str(), r, &e));
			if (!ok)
				die("put", e.message);
		}
		rvldb_sync(db, 0, nullptr, nullptr, &e);
	});
	return db;
}

std::string
u64s(uint64_t v)
{
	return std::to_string(v);
}

struct RvldbQuery {
	std::function<void(rvldb_qvm *)> build;
	// Whether the engine's time includes the result document: not for the
	// counts, whose peers return one number.
	bool render;
	std::vector<const char *> columns; // projected (selections)
	std::function<Rows(rvldb_qvm *)> answer;
	// What the JSON document holds, checked against the answer: none, the
	// selected rows with their columns, groups with their counts, or groups
	// with their first fold.
	enum { NO_DOC, SELECTION, GROUP_COUNTS, GROUP_FOLD } doc = NO_DOC;
};

std::string
json_text(json_object *o)
{
	if (o == nullptr)
		return "";
	if (json_object_is_type(o, json_type_string))
		return json_object_get_string(o);
	return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

// The rows rvldb's own JSON document shows, in the answer's shape.
Rows
doc_rows(const RvldbQuery &rq, const char *doc)
{
	Rows rows;
	json_object *root = json_tokener_parse(doc);
	if (root == nullptr)
		return {{"document does not parse"}};
	json_object *values = json_object_object_get(root, "values");
	if (rq.doc == RvldbQuery::SELECTION) {
		json_object *objects = json_object_array_get_idx(
		    json_object_object_get(root, "objects"), 0);
		json_object *runs = json_object_array_get_idx(objects, 1);
		for (size_t i = 0; i < json_object_array_length(runs); i++) {
			json_object *run = json_object_array_get_idx(runs, i);
			uint64_t first = uint64_t(json_object_get_int64(
			    json_object_array_get_idx(run, 0)));
			uint64_t more = json_object_array_length(run) > 1
			    ? uint64_t(json_object_get_int64(
			          json_object_array_get_idx(run, 1)))
			    : 0;
			for (uint64_t r = first; r <= first + more; r++)
				rows.push_back({u64s(r)});
		}
		for (size_t c = 0; c < json_object_array_length(values); c++) {
			json_object *col = json_object_array_get_idx(values, c);
			size_t at = 0;
			for (size_t k = 1; k < json_object_array_length(col);
			     k++) {
				json_object *run =
				    json_object_array_get_idx(col, k);
				json_object *v =
				    json_object_array_get_idx(run, 0);
				int64_t n = json_object_get_int64(
				    json_object_array_get_idx(run, 1));
				for (int64_t j = 0; j < n && at < rows.size();
				     j++)
					rows[at++].push_back(
					    v != nullptr ? json_text(v) : "");
			}
		}
	} else {
		for (size_t i = 0; i < json_object_array_length(values); i++) {
			json_object *g = json_object_array_get_idx(values, i);
			std::string key =
			    json_text(json_object_array_get_idx(g, 0));
			if (rq.doc == RvldbQuery::GROUP_COUNTS)
				rows.push_back({key,
				    json_text(
				        json_object_array_get_idx(g, 2))});
			else
				rows.push_back({key,
				    json_text(json_object_array_get_idx(
				        json_object_array_get_idx(
				            json_object_array_get_idx(g, 1), 0),
				        0))});
		}
		if (rq.doc == RvldbQuery::GROUP_FOLD)
			std::sort(rows.begin(), rows.end());
	}
	json_object_put(root);
	return rows;
}

// The answer in the shape of doc_rows.
Rows
doc_view(const RvldbQuery &rq, const Rows &answer)
{
	Rows out;
	for (auto &row : answer) {
		if (rq.doc == RvldbQuery::SELECTION) {
			out.push_back(row);
		} else if (rq.doc == RvldbQuery::GROUP_COUNTS) {
			out.push_back({row[0], row[1]});
		} else {
			json_object *o = json_tokener_parse(row[1].c_str());
			out.push_back({row[0], json_text(o)});
			json_object_put(o);
		}
	}
	return out;
}

void
push_filter(rvldb_qvm *q, rvldb_query_op op, const char *col,
    const char *const *texts, uint64_t n, uint64_t flags = 0)
{
	rvldb_query c = {RVLDB_QUERY_T_COLUMN, {}};
	c.atom.column.label = col;
	rvldb_query l = {RVLDB_QUERY_T_LITERAL, {}};
	l.atom.literal.value = texts;
	l.atom.literal.n_value = n;
	rvldb_qvm_atom_push(q, &c, nullptr);
	rvldb_qvm_atom_push(q, &l, nullptr);
	if (op == RVLDB_QUERY_O_RE) {
		rvldb_query f = {RVLDB_QUERY_T_FLAG, {}};
		f.atom.flag.flags = flags;
		rvldb_qvm_atom_push(q, &f, nullptr);
	}
	rvldb_qvm_op_push(q, op, nullptr);
}

void
set_units(rvldb_qvm *q, int units)
{
	rvldb_qvm_set_units(q, uint32_t(std::max(1, units)));
}

// The processor time of this process (every thread, user and system) in
// ms: what a query cost, little moved by other work on the machine.
double
process_cpu_ms()
{
	struct rusage u;
	getrusage(RUSAGE_SELF, &u);
	auto ms = [](const timeval &t) {
		return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
	};
	return ms(u.ru_utime) + ms(u.ru_stime);
}

double
run_rvldb(rvldb *db, const RvldbQuery &rq, int runs, int units, Rows *answer,
    std::string *document, double *cpu_ms = nullptr)
{
	std::vector<double> times;
	double cpu = 0;
	for (int i = 0; i <= runs; i++) {
		double cpu_before = process_cpu_ms();
		rvldb_qvm *q = nullptr;
		double ms = timed_ms([&] {
			rvldb_error e = {};
			q = rvldb_qvm_create(db, &e);
			set_units(q, units);
			rq.build(q);
			if (!rvldb_qvm_execute(q, &e))
				die("execute", e.message);
			if (!rq.render)
				return;
			rvldb_qvm_pp *pp =
			    rvldb_qvm_pp_create(q, RVLDB_QVM_P_JSON,
			        rq.columns.data(), rq.columns.size(), &e);
			char *doc = nullptr;
			if (!rvldb_qvm_pp_asprint(pp, &doc, &e))
				die("print", e.message);
			*document = doc;
			rvldb_qvm_pp_text_free(doc);
			rvldb_qvm_pp_destroy(pp);
		});
		if (i > 0) {
			times.push_back(ms);
			cpu += process_cpu_ms() - cpu_before;
		}
		if (i == runs)
			*answer = rq.answer(q);
		rvldb_qvm_destroy(q);
	}
	if (cpu_ms != nullptr && runs > 0)
		*cpu_ms = cpu / runs;
	return median(times);
}

std::string
text_at(rvldb *db, const char *col, uint64_t row)
{
	char *s = nullptr;
	rvldb_string_value(&s, db, col, {row}, nullptr);
	std::string r = s != nullptr ? s : "";
	free(s);
	return r;
}

uint64_t
slot_u64(rvldb_qvm *q, qvm_group *g, uint32_t fold, uint32_t expr = UINT32_MAX)
{
	rvldb_value v = {};
	rvldb_sort_expr x;
	rvldb_sort_expr_init(&x);
	if (expr != UINT32_MAX)
		rvldb_sort_expr_set_uint(&x, expr);
	qvm_aggregate_sort_value(
	    &v, q->aggregate.op[fold], &x, qvm_group_slot(g, fold), nullptr);
	return v.value.u64;
}

// SQLite ---------------------------------------------------------------

sqlite3 *
open_sqlite(const std::string &path)
{
	sqlite3 *s = nullptr;
	if (sqlite3_open(path.c_str(), &s) != SQLITE_OK)
		die("sqlite open", sqlite3_errmsg(s));
	char *err = nullptr;
	if (sqlite3_exec(s,
	        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
	        " PRAGMA cache_size=-1000000;",
	        nullptr, nullptr, &err) != SQLITE_OK)
		die("sqlite pragmas", err);
	return s;
}

// Makes the SQLite database `path` from the rows, with the indexes a user
// of these queries would add (one per query that answers it from the index
// alone) and ANALYZE. Written under another name and renamed once complete,
// so that an interrupted load never passes for a kept database.
void
make_sqlite(const Data &d, const std::string &path)
{
	std::string part = path + ".part";
	std::filesystem::remove(part);
	sqlite3 *s = open_sqlite(part);
	{
		const char *schema =
		    "CREATE TABLE crashes(id INTEGER PRIMARY KEY, timestamp "
		    "INTEGER, fingerprint TEXT,"
		    " os TEXT, version TEXT, hostname TEXT, module TEXT, "
		    "counter INTEGER,"
		    " flag_a INTEGER, flag_b INTEGER, uuid TEXT, crash_reason "
		    "TEXT);";
		char *err = nullptr;
		if (sqlite3_exec(s, schema, nullptr, nullptr, &err) !=
		    SQLITE_OK)
			die("sqlite schema", err);
		sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
		sqlite3_stmt *st;
		sqlite3_prepare_v2(s,
		    "INSERT INTO crashes VALUES(?,?,?,?,?,?,?,?,?,?,?,?)", -1,
		    &st, nullptr);
		for (uint64_t i = 0; i < d.timestamp.size(); i++) {
			std::string uuid = d.uuid_text(i);
			sqlite3_bind_int64(st, 1, int64_t(row_id(i)));
			sqlite3_bind_int64(st, 2, int64_t(d.timestamp[i]));
			sqlite3_bind_text(st, 3,
			    d.fingerprints[d.fp[i]].c_str(), -1, SQLITE_STATIC);
			sqlite3_bind_text(
			    st, 4, d.oses[d.os[i]].c_str(), -1, SQLITE_STATIC);
			sqlite3_bind_text(st, 5,
			    d.versions[d.version[i]].c_str(), -1,
			    SQLITE_STATIC);
			sqlite3_bind_text(st, 6, d.hosts[d.host[i]].c_str(), -1,
			    SQLITE_STATIC);
			sqlite3_bind_text(st, 7, d.modules[d.module[i]].c_str(),
			    -1, SQLITE_STATIC);
			sqlite3_bind_int(st, 8, int(d.counter[i]));
			sqlite3_bind_int(st, 9, d.flag_a[i]);
			sqlite3_bind_int(st, 10, d.flag_b[i]);
			sqlite3_bind_text(
			    st, 11, uuid.c_str(), -1, SQLITE_STATIC);
			if (d.reason[i] != 0)
				sqlite3_bind_text(st, 12,
				    d.reasons[d.reason[i] - 1].c_str(), -1,
				    SQLITE_STATIC);
			else
				sqlite3_bind_null(st, 12);
			if (sqlite3_step(st) != SQLITE_DONE)
				die("sqlite insert", sqlite3_errmsg(s));
			sqlite3_reset(st);
		}
		sqlite3_finalize(st);
		// For each query the index that answers it from the index alone
		// (the row id is in every index), then the planner's statistics.
		const char *indexes =
		    "COMMIT;"
		    // Q1
		    " CREATE INDEX crashes_os_ts ON crashes(os, timestamp);"
		    // Q2
		    " CREATE INDEX crashes_version_ts ON crashes(version, "
		    "timestamp);"
		    // Q3
		    " CREATE INDEX crashes_host ON crashes(hostname);"
		    // Q4
		    " CREATE INDEX crashes_fp_cover ON crashes(fingerprint, "
		    "hostname, counter, timestamp);"
		    // Q5
		    " CREATE INDEX crashes_os_version ON crashes(os, version);"
		    // Q6
		    " CREATE INDEX crashes_os_ts_cover ON crashes(os, "
		    "timestamp, fingerprint, version, hostname, flag_a);"
		    // Q7
		    " CREATE INDEX crashes_reason ON crashes(crash_reason) "
		    "WHERE crash_reason IS NOT NULL;"
		    " ANALYZE;";
		if (sqlite3_exec(s, indexes, nullptr, nullptr, &err) !=
		    SQLITE_OK)
			die("sqlite indexes", err);
	}
	sqlite3_close(s);
	std::filesystem::rename(part, path);
}

double
run_sqlite(sqlite3 *s, const std::string &sql, int runs, Rows *answer)
{
	std::vector<double> times;
	for (int i = 0; i <= runs; i++) {
		Rows rows;
		double ms = timed_ms([&] {
			sqlite3_stmt *st;
			if (sqlite3_prepare_v2(
			        s, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
				die("sqlite prepare", sqlite3_errmsg(s));
			while (sqlite3_step(st) == SQLITE_ROW) {
				std::vector<std::string> row;
				for (int c = 0; c < sqlite3_column_count(st);
				     c++) {
					auto *t = sqlite3_column_text(st, c);
					row.push_back(t != nullptr
					        ? reinterpret_cast<
					              const char *>(t)
					        : "");
				}
				rows.push_back(std::move(row));
			}
			sqlite3_finalize(st);
		});
		if (i > 0)
			times.push_back(ms);
		*answer = std::move(rows);
	}
	return median(times);
}

// DuckDB ---------------------------------------------------------------

std::string
json_string(const std::string &s)
{
	std::string out = "\"";
	for (char c : s) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c == '\n' ? ' ' : c;
	}
	return out + "\"";
}

void
write_csv(const Data &d, const std::string &path)
{
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr)
		die("csv", strerror(errno));
	fputs("id,timestamp,fingerprint,os,version,hostname,module,counter,"
	      "flag_a,flag_b,uuid,crash_reason\n",
	    f);
	for (uint64_t i = 0; i < d.timestamp.size(); i++)
		fprintf(f,
		    "%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%s,%u,%s,%s,%s,%s\n",
		    row_id(i), d.timestamp[i], d.fingerprints[d.fp[i]].c_str(),
		    d.oses[d.os[i]].c_str(), d.versions[d.version[i]].c_str(),
		    d.hosts[d.host[i]].c_str(), d.modules[d.module[i]].c_str(),
		    d.counter[i], d.flag_a[i] ? "true" : "false",
		    d.flag_b[i] ? "true" : "false", d.uuid_text(i).c_str(),
		    d.reason[i] ? d.reasons[d.reason[i] - 1].c_str() : "");
	fclose(f);
}

// One DuckDB process (bench/duckdb_bench.mjs under Node.js), loaded once and
// then asked for one query's runs at a time.
struct Duck {
	std::string label;
	pid_t pid = -1;
	FILE *to = nullptr, *from = nullptr;
	double load_ms = 0;

	// Starts the process with its spec and waits until its table is loaded.
	bool
	start(const std::string &dir, const std::string &spec)
	{
		std::string script = std::filesystem::absolute(
		    std::filesystem::path(RVLDB_BENCH_SOURCE_DIR) /
		    "duckdb_bench.mjs")
		                         .string();
		// Node resolves packages from the script's folder: run a copy
		// beside node_modules.
		std::error_code ec;
		std::filesystem::copy_file(script, dir + "/duckdb_bench.mjs",
		    std::filesystem::copy_options::overwrite_existing, ec);
		if (ec)
			return false;
		int in[2], out[2];
		// Close-on-exec: a second process must not hold this one's stdin
		// open (it would never see its end).
		if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
			return false;
		fflush(stdout);
		pid = fork();
		if (pid < 0)
			return false;
		if (pid == 0) {
			dup2(in[0], 0);
			dup2(out[1], 1);
			close(in[0]);
			close(in[1]);
			close(out[0]);
			close(out[1]);
			if (chdir(dir.c_str()) == 0)
				execlp("node", "node", "duckdb_bench.mjs",
				    spec.c_str(), (char *)nullptr);
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		to = fdopen(in[1], "w");
		from = fdopen(out[0], "r");
		json_object *r = reply();
		if (r == nullptr)
			return false;
		load_ms = json_object_get_double(
		    json_object_object_get(r, "load_ms"));
		json_object_put(r);
		return true;
	}

	json_object *
	reply()
	{
		char *line = nullptr;
		size_t cap = 0;
		json_object *r = nullptr;
		if (getline(&line, &cap, from) > 0)
			r = json_tokener_parse(line);
		free(line);
		return r;
	}

	json_object *
	ask(const std::string &request)
	{
		fprintf(to, "%s\n", request.c_str());
		fflush(to);
		json_object *r = reply();
		if (r == nullptr)
			die("DuckDB", ("no reply from " + label).c_str());
		return r;
	}

	// `runs` timed runs after one un-timed run (none when `runs` is 0):
	// their median, and the rows of the last.
	double
	run(const std::string &sql, int runs, Rows *answer)
	{
		json_object *r = ask("{\"sql\":" + json_string(sql) +
		    ",\"runs\":" + std::to_string(runs + 1) + "}");
		std::vector<double> times;
		json_object *t = json_object_object_get(r, "times_ms");
		for (size_t k = 1; k < json_object_array_length(t); k++)
			times.push_back(json_object_get_double(
			    json_object_array_get_idx(t, k)));
		Rows rows;
		json_object *rs = json_object_object_get(r, "rows");
		for (size_t k = 0; k < json_object_array_length(rs); k++) {
			json_object *row = json_object_array_get_idx(rs, k);
			std::vector<std::string> cells;
			for (size_t c = 0; c < json_object_array_length(row);
			     c++)
				cells.push_back(json_object_get_string(
				    json_object_array_get_idx(row, c)));
			rows.push_back(std::move(cells));
		}
		json_object_put(r);
		*answer = std::move(rows);
		return median(times);
	}

	// The process's peak resident memory, MiB.
	double
	peak_mb()
	{
		json_object *r = ask("{\"stats\":true}");
		double kb = json_object_get_double(
		    json_object_object_get(r, "max_rss_kb"));
		json_object_put(r);
		return kb / 1024;
	}

	void
	stop()
	{
		if (pid <= 0)
			return;
		if (to != nullptr)
			fclose(to);
		if (from != nullptr)
			fclose(from);
		int status;
		waitpid(pid, &status, 0);
		pid = -1;
	}
};

// ---------------------------------------------------------------- queries

struct Query {
	std::string name;
	RvldbQuery rvldb;
	std::string sql;
	// Turns an engine's rows into the canonical answer.
	std::function<Rows(Rows)> canonical = [](Rows r) { return r; };
};

std::string
normalise_bool(const std::string &s)
{
	return s == "true" || s == "1" ? "1" : "0";
}

std::vector<Query>
queries(rvldb *db, const Data &d)
{
	static const char *os_val[] = {"macos"};
	static const char *ver_val[] = {"1.3.0"};
	static const char *contains[] = {"12"};
	static const char *none[] = {nullptr};
	static std::string t_lo, t_hi;
	static const char *t_lo_c[1], *t_hi_c[1];
	t_lo = std::to_string(d.timestamp[d.timestamp.size() / 4]);
	t_hi = std::to_string(d.timestamp[d.timestamp.size() / 2]);
	t_lo_c[0] = t_lo.c_str();
	t_hi_c[0] = t_hi.c_str();
	auto count_answer = [](rvldb_qvm *q) {
		return Rows{{u64s(rvldb_sb_popcount(rvldb_qvm_sb(q)))}};
	};
	std::vector<Query> qs;

	qs.push_back({"Q1 equality count",
	    {[](rvldb_qvm *q) {
		     push_filter(q, RVLDB_QUERY_O_EQ, "os", os_val, 1);
	     },
	        false, {}, count_answer},
	    "SELECT count(*) FROM crashes WHERE os = 'macos'"});
	qs.push_back({"Q2 time range + equality",
	    {[](rvldb_qvm *q) {
		     push_filter(q, RVLDB_QUERY_O_GTE, "timestamp", t_lo_c, 1);
		     push_filter(q, RVLDB_QUERY_O_LT, "timestamp", t_hi_c, 1);
		     push_filter(q, RVLDB_QUERY_O_EQ, "version", ver_val, 1);
	     },
	        false, {}, count_answer},
	    "SELECT count(*) FROM crashes WHERE timestamp >= " + t_lo +
	        " AND timestamp < " + t_hi + " AND version = '1.3.0'"});
	qs.push_back({"Q3 contains (10k hostnames)",
	    {[](rvldb_qvm *q) {
		     push_filter(q, RVLDB_QUERY_O_RE, "hostname", contains, 1,
		         RVLDB_QUERY_RE_LITERAL);
	     },
	        false, {}, count_answer},
	    "SELECT count(*) FROM crashes WHERE instr(hostname, '12') > 0"});
	qs.push_back({"Q4 group by fingerprint, 5 folds, top 50",
	    {[](rvldb_qvm *q) {
		     push_filter(q, RVLDB_QUERY_O_NE, "timestamp", none, 1);
		     rvldb_qvm_aggregate(q, RVLDB_QUERY_P_UNIQUE, "hostname",
		         nullptr, 0, nullptr);
		     rvldb_qvm_aggregate(
		         q, RVLDB_QUERY_P_SUM, "counter", nullptr, 0, nullptr);
		     rvldb_qvm_aggregate(q, RVLDB_QUERY_P_RANGE, "timestamp",
		         nullptr, 0, nullptr);
		     rvldb_qvm_aggregate(
		         q, RVLDB_QUERY_P_HEAD, "version", nullptr, 0, nullptr);
		     rvldb_query_group_term g = {"fingerprint"};
		     rvldb_qvm_group_by_term_push(q, &g, nullptr);
		     rvldb_query_sort_term t = {
		         RVLDB_QUERY_SORT_DESCENDING, ";count"};
		     rvldb_qvm_sort_term_push(q, &t, nullptr);
		     rvldb_qvm_set_pagination_limit(q, 50, nullptr);
	     },
	        true, {},
	        [](rvldb_qvm *q) {
		        Rows rows;
		        rvldb_iterator *it = qvm_page_iterator(q, true);
		        uint64_t gi;
		        while (it->iface->next(it, &gi)) {
			        qvm_group *g = qvm_group_at(q, gi);
			        rvldb_value head = {};
			        qvm_aggregate_sort_value(&head,
			            q->aggregate.op[3], nullptr,
			            qvm_group_slot(g, 3), nullptr);
			        rows.push_back({g->key.value.string,
			            u64s(g->rows.n_entries),
			            u64s(slot_u64(q, g, 0)),
			            u64s(slot_u64(q, g, 1)),
			            u64s(slot_u64(q, g, 2, 0)),
			            u64s(slot_u64(q, g, 2)),
			            head.value.string ? head.value.string
			                              : ""});
		        }
		        rvldb_iterator_destroy(it);
		        return rows;
	        },
	        RvldbQuery::GROUP_COUNTS},
	    "SELECT g.fingerprint, g.n, g.hosts, g.total, g.lo, g.hi, "
	    "c.version FROM"
	    " (SELECT fingerprint, count(*) AS n, count(DISTINCT hostname) AS "
	    "hosts, sum(counter) AS total,"
	    " min(timestamp) AS lo, max(timestamp) AS hi, min(id) AS first_id "
	    "FROM crashes"
	    " GROUP BY fingerprint ORDER BY n DESC, first_id LIMIT 50) g"
	    " JOIN crashes c ON c.id = g.first_id ORDER BY g.n DESC, "
	    "g.first_id"});
	qs.push_back({"Q5 group by os, top-10 versions",
	    {[](rvldb_qvm *q) {
		     push_filter(q, RVLDB_QUERY_O_NE, "os", none, 1);
		     rvldb_qvm_modifier limit = {RVLDB_QUERY_P_M_LIMIT, {}};
		     limit.v.limit = 10;
		     rvldb_qvm_aggregate(q, RVLDB_QUERY_P_DISTRIBUTION,
		         "version", &limit, 1, nullptr);
		     rvldb_query_group_term g = {"os"};
		     rvldb_qvm_group_by_term_push(q, &g, nullptr);
	     },
	        true, {},
	        [](rvldb_qvm *q) {
		        Rows rows;
		        for (uint32_t i = 0;
		             i < q->results.partition.groups.n_entries; i++) {
			        qvm_group *g =
			            q->results.partition.groups.values[i];
			        rvldb_cbuf *b = rvldb_cbuf_create(0);
			        aggregates[RVLDB_QUERY_P_DISTRIBUTION].asprint(
			            &b, qvm_group_slot(g, 0), nullptr, nullptr);
			        rows.push_back({g->key.value.string,
			            std::string(b->payload, b->cursor.write)});
			        rvldb_cbuf_destroy(b);
		        }
		        std::sort(rows.begin(), rows.end());
		        return rows;
	        },
	        RvldbQuery::GROUP_FOLD},
	    "SELECT os, version, n, keys, total FROM (SELECT os, version, "
	    "count(*) AS n,"
	    " row_number() OVER (PARTITION BY os ORDER BY count(*) DESC, "
	    "min(id)) AS rn,"
	    " count(*) OVER (PARTITION BY os) AS keys, sum(count(*)) OVER "
	    "(PARTITION BY os) AS total"
	    " FROM crashes GROUP BY os, version) WHERE rn <= 10 ORDER BY os, "
	    "rn",
	    [](Rows r) {
		    // Rebuild the distribution document of each os from the SQL rows.
		    std::map<std::string, std::vector<std::vector<std::string>>>
		        by_os;
		    for (auto &row : r)
			    by_os[row[0]].push_back(row);
		    Rows out;
		    for (auto &[os, list] : by_os) {
			    uint64_t shown = 0;
			    for (auto &row : list)
				    shown += std::stoull(row[2]);
			    uint64_t total = uint64_t(std::stod(list[0][4]));
			    std::string doc = "{\"keys\":" + list[0][3] + ",";
			    if (total != shown)
				    doc +=
				        "\"tail\":" + u64s(total - shown) + ",";
			    doc += "\"vals\":[";
			    for (size_t i = 0; i < list.size(); i++)
				    doc += (i ? "," : "") + std::string("[\"") +
				        list[i][1] + "\"," + list[i][2] + "]";
			    out.push_back({os, doc + "]}"});
		    }
		    return out;
	    }});
	qs.push_back({"Q6 filter, sort time desc, page, 5 columns",
	    {[](rvldb_qvm *q) {
		     push_filter(q, RVLDB_QUERY_O_EQ, "os", os_val, 1);
		     rvldb_query_sort_term t = {
		         RVLDB_QUERY_SORT_DESCENDING, "timestamp"};
		     rvldb_qvm_sort_term_push(q, &t, nullptr);
		     rvldb_qvm_set_pagination_offset(q, 1000, nullptr);
		     rvldb_qvm_set_pagination_limit(q, 100, nullptr);
	     },
	        true,
	        {"timestamp", "fingerprint", "version", "hostname", "flag_a"},
	        [db](rvldb_qvm *q) {
		        Rows rows;
		        rvldb_iterator *it = qvm_page_iterator(q, false);
		        uint64_t r;
		        while (it->iface->next(it, &r))
			        rows.push_back(
			            {u64s(r), text_at(db, "timestamp", r),
			                text_at(db, "fingerprint", r),
			                text_at(db, "version", r),
			                text_at(db, "hostname", r),
			                text_at(db, "flag_a", r)});
		        rvldb_iterator_destroy(it);
		        return rows;
	        },
	        RvldbQuery::SELECTION},
	    "SELECT id, timestamp, fingerprint, version, hostname, flag_a FROM "
	    "crashes"
	    " WHERE os = 'macos' ORDER BY timestamp DESC, id LIMIT 100 OFFSET "
	    "1000",
	    [](Rows r) {
		    for (auto &row : r)
			    row[5] = normalise_bool(row[5]);
		    return r;
	    }});
	qs.push_back({"Q7 is-set on a sparse column",
	    {[](rvldb_qvm *q) {
		     push_filter(q, RVLDB_QUERY_O_NE, "crash_reason", none, 1);
	     },
	        false, {}, count_answer},
	    "SELECT count(*) FROM crashes WHERE crash_reason IS NOT NULL"});
	return qs;
}

// The process's resident memory now and its peak since the last reset, MiB.
double
status_mb(const char *field)
{
	FILE *f = fopen("/proc/self/status", "r");
	if (f == nullptr)
		return 0;
	char line[256];
	double kb = 0;
	size_t n = strlen(field);
	while (fgets(line, sizeof(line), f) != nullptr)
		if (strncmp(line, field, n) == 0 && line[n] == ':')
			kb = strtod(line + n + 1, nullptr);
	fclose(f);
	return kb / 1024;
}

void
reset_peak()
{
	FILE *f = fopen("/proc/self/clear_refs", "w");
	if (f != nullptr) {
		fputs("5", f);
		fclose(f);
	}
}

// The worst case: a regular expression that no page bound settles, grouped
// by the uuid (every row its own group) with four folds and no limit, its
// whole document printed, under the time budget. It must end, with its
// document or the budget's error, within the budget plus 2 s, and its peak
// memory above what the database held before must stay under the limit.
bool
worst_case(rvldb *db, const Options &o)
{
	static const char *pattern[] = {"^host-[0-9]+[.]dc[0-6]$"};
	reset_peak();
	double base_mb = status_mb("VmRSS");
	std::string outcome;
	double ms = timed_ms([&] {
		rvldb_error e = {};
		rvldb_qvm *q = rvldb_qvm_create(db, &e);
		if (q == nullptr)
			die("qvm", e.message);
		set_units(q, o.threads);
		rvldb_qvm_set_budget(q, uint64_t(o.budget_s) * 1000000);
		push_filter(q, RVLDB_QUERY_O_RE, "hostname", pattern, 1);
		rvldb_qvm_aggregate(
		    q, RVLDB_QUERY_P_UNIQUE, "hostname", nullptr, 0, nullptr);
		rvldb_qvm_aggregate(
		    q, RVLDB_QUERY_P_SUM, "counter", nullptr, 0, nullptr);
		rvldb_qvm_aggregate(
		    q, RVLDB_QUERY_P_RANGE, "timestamp", nullptr, 0, nullptr);
		rvldb_qvm_aggregate(q, RVLDB_QUERY_P_DISTRIBUTION, "version",
		    nullptr, 0, nullptr);
		rvldb_query_group_term g = {"uuid"};
		rvldb_qvm_group_by_term_push(q, &g, nullptr);
		char *doc = nullptr;
		rvldb_qvm_pp *pp = nullptr;
		if (!rvldb_qvm_execute(q, &e) ||
		    (pp = rvldb_qvm_pp_create(
		         q, RVLDB_QVM_P_JSON, nullptr, 0, &e)) == nullptr ||
		    !rvldb_qvm_pp_asprint(pp, &doc, &e))
			outcome = std::string("\"") +
			    (e.message != nullptr ? e.message : "error") + "\"";
		else
			outcome =
			    std::to_string(strlen(doc)) + "-byte document";
		rvldb_qvm_pp_text_free(doc);
		rvldb_qvm_pp_destroy(pp);
		rvldb_qvm_destroy(q);
	});
	double peak_mb = status_mb("VmHWM") - base_mb;
	bool inside = ms <= (o.budget_s + 2) * 1000.0 &&
	    peak_mb <= double(o.rss_limit_mib);
	printf("worst case (regular expression, grouped by uuid, 4 folds, no "
	       "limit): %s after %.0f ms with a %d s budget, peak memory "
	       "%.0f MiB (limits %d s, %d MiB)%s\n",
	    outcome.c_str(), ms, o.budget_s, peak_mb, o.budget_s + 2,
	    o.rss_limit_mib, inside ? "" : "  OUTSIDE");
	return inside;
}

std::string
show(const Rows &r)
{
	std::string s;
	for (size_t i = 0; i < r.size() && i < 3; i++) {
		for (auto &c : r[i])
			s += c + "|";
		s += "\n";
	}
	return s + "(" + std::to_string(r.size()) + " rows)";
}

// The processors this process may run on (its affinity mask).
int
run_processors()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof(set), &set) != 0)
		return int(sysconf(_SC_NPROCESSORS_ONLN));
	return CPU_COUNT(&set);
}

// "median (min-max)" of a ratio over the rounds; the median alone for one.
std::string
spread(std::vector<double> v)
{
	if (v.empty())
		return "-";
	std::sort(v.begin(), v.end());
	char b[64];
	if (v.size() == 1)
		snprintf(b, sizeof(b), "%.3f", v[0]);
	else
		snprintf(b, sizeof(b), "%.3f (%.3f-%.3f)", median(v), v.front(),
		    v.back());
	return b;
}

std::string
ms_text(bool have, double ms)
{
	char b[32] = "-";
	if (have)
		snprintf(b, sizeof(b), "%.2f", ms);
	return b;
}

} // namespace

int
main(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		auto next = [&]() -> std::string {
			return i + 1 < argc ? argv[++i] : "";
		};
		if (a == "--rows")
			o.rows = std::stoull(next());
		else if (a == "--runs")
			o.runs = std::stoi(next());
		else if (a == "--rounds")
			o.rounds = std::max(1, std::stoi(next()));
		else if (a == "--dir")
			o.dir = next();
		else if (a == "--duckdb")
			o.duckdb_dir = next();
		else if (a == "--duckdb-threads")
			o.duckdb_threads = std::stoi(next());
		else if (a == "--duckdb-modes") {
			std::string m = next();
			o.duckdb_file = m.find("file") != std::string::npos;
			o.duckdb_memory = m.find("memory") != std::string::npos;
		} else if (a == "--units" || a == "--threads")
			o.threads = std::stoi(next());
		else if (a == "--csv-dir")
			o.csv_dir = next();
		else if (a == "--peer-dir")
			o.peer_dir = next();
		else if (a == "--prepare")
			o.prepare = true;
		else if (a == "--no-duckdb")
			o.duckdb = false;
		else if (a == "--no-sqlite")
			o.sqlite = false;
		else if (a == "--only")
			o.only = next();
		else if (a == "--budget")
			o.budget_s = std::stoi(next());
		else if (a == "--rss-limit-mib")
			o.rss_limit_mib = std::stoi(next());
		else if (a == "--no-worst")
			o.worst = false;
		else {
			fprintf(stderr,
			    "usage: %s [--rows N] [--runs N] [--rounds N] "
			    "[--dir D] [--duckdb DIR] [--no-duckdb] "
			    "[--duckdb-threads T] [--duckdb-modes file,memory] "
			    "[--units N] [--csv-dir D] [--peer-dir D] "
			    "[--prepare] [--no-sqlite] [--only NAME]"
			    " [--budget S] [--rss-limit-mib M] [--no-worst]\n",
			    argv[0]);
			return 2;
		}
	}
	if (o.prepare && o.peer_dir.empty()) {
		fprintf(stderr, "rvldb_bench: --prepare needs --peer-dir\n");
		return 2;
	}
	const int processors = run_processors();
	if (o.duckdb_threads < 0)
		o.duckdb_threads = processors;
	if (o.threads < 0)
		o.threads = o.duckdb_threads > 0 ? o.duckdb_threads : processors;
	bool temp_dir = o.dir.empty();
	if (temp_dir) {
		// Memory-backed when the machine has it: the engines are compared,
		// not the disk.
		char tmpl[] = "/dev/shm/rvldb-bench-XXXXXX";
		if (access("/dev/shm", W_OK) != 0)
			memcpy(tmpl, "/tmp/rvl", 8);
		o.dir = mkdtemp(tmpl);
	}
	std::filesystem::create_directories(o.dir);
	if (!o.peer_dir.empty())
		std::filesystem::create_directories(o.peer_dir);
	// Peer databases: kept in --peer-dir under names that say what rows
	// they hold, or made for this run in the data directory.
	std::string tag = "r" + std::to_string(o.rows) + "-s" +
	    std::to_string(kSeed);
	std::string peer_base = o.peer_dir.empty() ? o.dir : o.peer_dir;
	std::string sqlite_path = peer_base + "/sqlite-" + tag + "-i" +
	    std::to_string(kSqliteSchema) + ".db";
	std::string duck_path = (o.peer_dir.empty()
	        ? (o.csv_dir.empty() ? o.dir : o.csv_dir)
	        : o.peer_dir) +
	    "/duckdb-" + tag + ".duckdb";
	std::string csv = (o.csv_dir.empty() ? peer_base : o.csv_dir) +
	    "/rows-" + tag + ".csv";
	bool use_duck = o.duckdb && !o.duckdb_dir.empty() &&
	    (o.duckdb_file || o.duckdb_memory);
	// rvldb's query units: one until the library takes a unit count.
	const int rvldb_units = o.threads;
	printf("rows: %" PRIu64 ", %d round(s) of %d warm runs, %d processors "
	       "in this run, rvldb %d query unit(s) (asked: %d), DuckDB %d "
	       "threads; data in %s%s%s\n",
	    o.rows, o.rounds, o.runs, processors, rvldb_units, o.threads,
	    o.duckdb_threads, o.dir.c_str(),
	    o.peer_dir.empty() ? "" : ", peer databases kept in ",
	    o.peer_dir.c_str());
	Data d = generate(o.rows);

	double sqlite_load = -1, duck_make = -1;
	auto make_peers = [&]() {
		if (o.sqlite && !std::filesystem::exists(sqlite_path))
			sqlite_load = timed_ms([&] { make_sqlite(d, sqlite_path); });
		if (use_duck && (o.duckdb_file || !o.peer_dir.empty()) &&
		    !std::filesystem::exists(duck_path)) {
			write_csv(d, csv);
			Duck maker;
			maker.label = "DuckDB (making its file)";
			std::string spec = "{\"csv\":" + json_string(csv) +
			    ",\"file\":" + json_string(duck_path) +
			    ",\"memory\":false,\"threads\":" +
			    std::to_string(o.duckdb_threads) + "}";
			duck_make = timed_ms([&] {
				if (!maker.start(o.duckdb_dir, spec))
					use_duck = false;
			});
			maker.stop();
			std::filesystem::remove(csv);
			if (!use_duck)
				printf("DuckDB could not run (node or "
				       "@duckdb/node-api missing)\n");
		}
	};
	if (o.prepare) {
		make_peers();
		printf("peer databases in %s: SQLite %s, DuckDB %s\n",
		    o.peer_dir.c_str(),
		    sqlite_load >= 0 ? ("made in " +
		                           std::to_string(int(sqlite_load)) +
		                           " ms")
		                           .c_str()
		                     : "kept",
		    !use_duck ? "left out"
		        : duck_make >= 0
		        ? ("made in " + std::to_string(int(duck_make)) + " ms")
		              .c_str()
		        : "kept");
		if (temp_dir)
			std::filesystem::remove_all(o.dir);
		return 0;
	}

	// Each engine is loaded and checked alone (its load, one run of every
	// query for its answers, its peak memory above what was resident
	// before); then the engines take turns in the rounds.
	reset_peak();
	double base_mb = status_mb("VmRSS");
	double rvldb_load;
	rvldb *db = load_rvldb(d, o.dir + "/rvldb", &rvldb_load);
	std::vector<Query> qs = queries(db, d);
	std::erase_if(qs, [&](const Query &q) {
		return q.name.compare(0, o.only.size(), o.only) != 0;
	});
	struct Result {
		std::vector<double> t_rv, t_sq, t_dm, t_df, cpu_rv;
		Rows a_rv, a_sq, a_dm, a_df;
		bool doc_same = true;
	};
	std::vector<Result> res(qs.size());
	for (size_t i = 0; i < qs.size(); i++) {
		std::string doc;
		run_rvldb(db, qs[i].rvldb, 0, o.threads, &res[i].a_rv, &doc);
		if (qs[i].rvldb.doc != RvldbQuery::NO_DOC) {
			Rows shown = doc_rows(qs[i].rvldb, doc.c_str()),
			     want = doc_view(qs[i].rvldb, res[i].a_rv);
			res[i].doc_same = shown == want;
			if (!res[i].doc_same)
				printf("  %s: rvldb's document differs from "
				       "its answer:\n%s\n  answer:\n%s\n",
				    qs[i].name.c_str(), show(shown).c_str(),
				    show(want).c_str());
		}
	}
	double rvldb_mb = status_mb("VmHWM") - base_mb;
	bool worst_inside = !o.worst || worst_case(db, o);

	make_peers();
	// The generated rows (54 bytes a row, 2.7 GB at 50M) are given back
	// once nothing needs them: the peers' databases exist, and a DuckDB in
	// memory either loads from its kept file or has had its CSV file.
	const double rows_mb = double(o.rows) * bytes_per_row / 1048576.0;
	auto drop_rows = [&] {
		if (d.timestamp.empty())
			return;
		d = Data();
		malloc_trim(0);
	};
	if (!use_duck || !o.duckdb_memory || std::filesystem::exists(duck_path))
		drop_rows();
	const double resident_mb = status_mb("VmRSS");
	const bool rows_dropped = d.timestamp.empty();
	sqlite3 *sq = nullptr;
	double sqlite_mb = 0;
	if (o.sqlite) {
		reset_peak();
		base_mb = status_mb("VmRSS");
		sq = open_sqlite(sqlite_path);
		for (size_t i = 0; i < qs.size(); i++) {
			run_sqlite(sq, qs[i].sql, 0, &res[i].a_sq);
			std::string plan;
			sqlite3_stmt *st;
			std::string eq = "EXPLAIN QUERY PLAN " + qs[i].sql;
			if (sqlite3_prepare_v2(sq, eq.c_str(), -1, &st,
			        nullptr) == SQLITE_OK) {
				while (sqlite3_step(st) == SQLITE_ROW)
					plan += (plan.empty() ? "" : "; ") +
					    std::string(reinterpret_cast<
					        const char *>(
					        sqlite3_column_text(st, 3)));
				sqlite3_finalize(st);
			}
			printf("SQLite plan of %s: %s\n",
			    qs[i].name.substr(0, 2).c_str(), plan.c_str());
		}
		sqlite_mb = status_mb("VmHWM") - base_mb;
	}
	Duck dm, df;
	dm.label = "DuckDB in memory";
	df.label = "DuckDB on its file";
	bool have_dm = false, have_df = false;
	if (use_duck) {
		std::string threads = std::to_string(o.duckdb_threads);
		if (o.duckdb_memory) {
			// From the kept file when there is one (its own load is
			// not what is compared), else from the CSV file.
			bool from_file = std::filesystem::exists(duck_path);
			if (!from_file)
				write_csv(d, csv);
			have_dm = dm.start(o.duckdb_dir,
			    "{\"csv\":" + json_string(csv) + ",\"file\":" +
			        (from_file ? json_string(duck_path) : "null") +
			        ",\"memory\":true,\"threads\":" + threads + "}");
			if (!from_file)
				std::filesystem::remove(csv);
		}
		drop_rows();
		if (o.duckdb_file)
			have_df = df.start(o.duckdb_dir,
			    "{\"file\":" + json_string(duck_path) +
			        ",\"memory\":false,\"threads\":" + threads + "}");
		for (size_t i = 0; i < qs.size(); i++) {
			if (have_dm)
				dm.run(qs[i].sql, 0, &res[i].a_dm);
			if (have_df)
				df.run(qs[i].sql, 0, &res[i].a_df);
		}
		if (!have_dm && !have_df)
			printf("DuckDB could not run (node or @duckdb/node-api "
			       "missing): SQLite only\n");
	}

	// The rounds: query by query, each engine's warm runs in turn.
	for (int round = 0; round < o.rounds; round++)
		for (size_t i = 0; i < qs.size(); i++) {
			Rows scratch;
			std::string doc;
			double cpu = 0;
			res[i].t_rv.push_back(run_rvldb(db, qs[i].rvldb, o.runs,
			    o.threads, &scratch, &doc, &cpu));
			res[i].cpu_rv.push_back(cpu);
			if (sq != nullptr)
				res[i].t_sq.push_back(
				    run_sqlite(sq, qs[i].sql, o.runs, &scratch));
			if (have_dm)
				res[i].t_dm.push_back(
				    dm.run(qs[i].sql, o.runs, &scratch));
			if (have_df)
				res[i].t_df.push_back(
				    df.run(qs[i].sql, o.runs, &scratch));
		}
	double dm_mb = have_dm ? dm.peak_mb() : 0,
	       df_mb = have_df ? df.peak_mb() : 0;
	dm.stop();
	df.stop();
	if (sq != nullptr)
		sqlite3_close(sq);
	_rvldb_free(db);
	std::filesystem::remove_all(o.dir + "/rvldb");

	const double per_row = 1e6 / double(o.rows); // ms to ns a row
	auto load_text = [](double ms) {
		return ms < 0 ? std::string("kept")
		              : std::to_string(int(ms)) + " ms";
	};
	printf("load: rvldb %.0f ms (%.0f ns/row)", rvldb_load,
	    rvldb_load * per_row);
	if (o.sqlite)
		printf(", SQLite %s (rows, indexes, ANALYZE)",
		    load_text(sqlite_load).c_str());
	if (duck_make >= 0)
		printf(", DuckDB file %s (from CSV)",
		    load_text(duck_make).c_str());
	if (have_dm)
		printf(", DuckDB in memory %.0f ms", dm.load_ms);
	printf("\npeak memory above what was resident before: rvldb %.0f MiB, "
	       "SQLite %.0f MiB (in-process)",
	    rvldb_mb, sqlite_mb);
	if (have_dm)
		printf(", DuckDB in memory %.0f MiB", dm_mb);
	if (have_df)
		printf(", DuckDB on its file %.0f MiB", df_mb);
	printf(" (DuckDB: its whole Node.js process)\n");
	printf("resident: %.0f MiB with rvldb loaded and checked, the "
	       "generated rows (%.0f MiB) %s\n",
	    resident_mb, rows_mb,
	    rows_dropped ? "given back" : "kept for DuckDB's CSV file");

	bool all_same = true;
	auto check = [&](const Query &q, const Rows &rv, const Rows &peer,
	                 const char *who) {
		Rows c = q.canonical(peer);
		if (c == rv)
			return true;
		printf("  %s: %s differs:\n%s\n  rvldb:\n%s\n", q.name.c_str(),
		    who, show(c).c_str(), show(rv).c_str());
		return false;
	};
	printf("\nmedian of the rounds' medians (ms), and rvldb / peer as the "
	       "median (min-max) of the rounds' ratios; best: the fastest peer "
	       "of each round\n");
	printf("\n| query | rvldb ms | SQLite ms | DuckDB memory ms | DuckDB "
	       "file ms | rv/best | rv/SQLite | rv/DuckDB memory | rv/DuckDB "
	       "file | rv ns/row |\n");
	printf("|---|---|---|---|---|---|---|---|---|---|\n");
	for (size_t i = 0; i < qs.size(); i++) {
		auto &q = qs[i];
		auto &r = res[i];
		bool same = r.doc_same;
		if (o.sqlite)
			same = check(q, r.a_rv, r.a_sq, "SQLite") && same;
		if (have_dm)
			same = check(q, r.a_rv, r.a_dm, "DuckDB in memory") &&
			    same;
		if (have_df)
			same = check(q, r.a_rv, r.a_df, "DuckDB on its file") &&
			    same;
		all_same = all_same && same;
		std::vector<double> best, vs_sq, vs_dm, vs_df;
		for (int k = 0; k < o.rounds; k++) {
			double rv = r.t_rv[k], b = 0;
			auto add = [&](const std::vector<double> &t,
			               std::vector<double> &to) {
				if (t.empty())
					return;
				to.push_back(rv / t[k]);
				b = b == 0 ? t[k] : std::min(b, t[k]);
			};
			add(r.t_sq, vs_sq);
			add(r.t_dm, vs_dm);
			add(r.t_df, vs_df);
			if (b > 0)
				best.push_back(rv / b);
		}
		double rv_ms = median(r.t_rv);
		printf("| %s | %.2f | %s | %s | %s | %s | %s | %s | %s | %.3f "
		       "|%s\n",
		    q.name.c_str(), rv_ms,
		    ms_text(o.sqlite, median(r.t_sq)).c_str(),
		    ms_text(have_dm, median(r.t_dm)).c_str(),
		    ms_text(have_df, median(r.t_df)).c_str(),
		    spread(best).c_str(), spread(vs_sq).c_str(),
		    spread(vs_dm).c_str(), spread(vs_df).c_str(),
		    rv_ms * per_row, same ? "" : "  ANSWERS DIFFER");
	}
	printf("\nrvldb CPU a run (ms, every unit, user and system; median of "
	       "the rounds' means, little moved by other work):");
	for (size_t i = 0; i < qs.size(); i++)
		printf("%s %s %.2f", i ? "," : "", qs[i].name.substr(0, 2).c_str(),
		    median(res[i].cpu_rv));
	printf("\n");
	std::filesystem::remove(o.dir + "/sqlite-" + tag + "-i" +
	    std::to_string(kSqliteSchema) + ".db");
	if (o.peer_dir.empty())
		std::filesystem::remove(duck_path);
	if (temp_dir)
		std::filesystem::remove_all(o.dir);
	printf("\n%s\n",
	    all_same ? "all engines gave the same answers" : "ANSWERS DIFFER");
	return all_same && worst_inside ? 0 : 1;
}
