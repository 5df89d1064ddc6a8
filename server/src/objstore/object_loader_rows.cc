// Reports that hold a row before they are finalized, and the retry rounds
// that index again the acknowledged reports kept on disk for want of a
// resource.
//
// A report whose indexing wrote its row but whose file kept its received
// name (a kill between the two) is found again at start-up: one search of
// the namespace's "_rxid" column for every such report, before any new
// transaction id is drawn; the row is claimed (the counter raised past it)
// and the report's next indexing writes over it. A report whose indexing
// drew a transaction id and then failed keeps that id for its next try.

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <rvldb/rvldb.h>
#include <rvldb/sb.h>

#include "base/log.h"
#include "core/smr.h"
#include "core/timer.h"
#include "objstore/loader.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_impl.h"
#include "objstore/object_loader.h"
#include "objstore/object_writer.h"

namespace ol = rvl_object_loader;

namespace {

struct report_key {
	rvl_ns_t *ns;
	uint64_t rxid;
	bool
	operator==(const report_key &o) const
	{
		return ns == o.ns && rxid == o.rxid;
	}
};

struct report_hash {
	size_t
	operator()(const report_key &k) const
	{
		return std::hash<uint64_t>()(k.rxid) ^
		    (std::hash<const void *>()(k.ns) << 1);
	}
};

struct report {
	uint64_t row; // 0: none yet
	int format;
	bool waiting; // kept on disk, due for the next retry round
	// Its row is written whole: only its file's final name is left.
	bool indexed;
	// The state its file is named by (RVL_OBJECT_F_READY, or
	// RVL_OBJECT_F_REINDEX when the start's mark could not be cleared).
	uint32_t state;
};

struct {
	std::mutex lock;
	std::unordered_map<report_key, report, report_hash> reports;
	std::unordered_set<rvl_ns_t *> unknown;
	// Entries of both, read without the lock on the indexing path.
	size_t entries;
	unsigned interval;
	rvl_io_timer_t *timer;
} rows = {{}, {}, {}, 0, 10, nullptr};

void
count_entries(void)
{
	__atomic_store_n(&rows.entries,
	    rows.reports.size() + rows.unknown.size(), __ATOMIC_RELEASE);
}

bool
any_entry(void)
{
	return __atomic_load_n(&rows.entries, __ATOMIC_ACQUIRE) != 0;
}

void
mark_unknown(rvl_ns_t *ns, const char *why)
{
	RVL_NS_LOG(RVL_LOG_WARNING, ns,
	    "Unable to search the rows of reports indexed before the last "
	    "stop (%s): each is looked up on its own.\n",
	    why);
	std::lock_guard<std::mutex> g(rows.lock);
	rows.unknown.insert(ns);
	count_entries();
}

// One report of a retry round, from its scheduling to its join.
struct retry_item {
	rvl_object_t *obj;
	report_key key;
	uint64_t row;
	bool indexed;
};

// The round in flight: its reports not joined yet, and those of them
// done with (indexed, or found gone) rather than kept again. Read and
// written on the unit that runs the rounds only (the joins come back to
// it).
struct {
	size_t inflight;
	size_t sent;
	size_t done;
	// Started at once by the end of the last, rather than by the timer.
	bool chained;
} round;

// The failures of the round's reports kept again, by error text; and of
// the reports kept since the last round's line, by step and error text
// (each logged once as it begins, counted after).
struct {
	std::mutex lock;
	std::map<std::string, size_t> by_error;
	std::map<std::string, size_t> since;
} again;

thread_local bool retrying;

void *
retry_task(rvl_pu_task_t *, void *cl)
{
	auto *item = static_cast<retry_item *>(cl);
	retrying = true;
	rvl_object_retry(item->obj, item->row, item->indexed, &ol::ctx);
	retrying = false;
	return cl;
}

// "N (error), M (error)" of a count by error text; cleared.
std::string
counts_text(std::map<std::string, size_t> &counts)
{
	std::lock_guard<std::mutex> g(again.lock);
	std::string text;
	for (const auto &[why, n] : counts)
		text += (text.empty() ? "" : ", ") + std::to_string(n) + " (" +
		    why + ")";
	counts.clear();
	return text;
}

// The reports kept since the last round's line, when any: logged once.
void
log_kept_since(void)
{
	std::string kept = counts_text(again.since);
	if (!kept.empty())
		rvl_log(RVL_LOG_WARNING,
		    "Reports kept on disk for a later indexing since the last "
		    "retry round: %s.\n",
		    kept.c_str());
}

void arm(void);
void retry_round(rvl_io_timer_t *);

// Whether a report is kept still, waiting for a round.
bool
waiting_again(const report_key &k)
{
	std::lock_guard<std::mutex> g(rows.lock);
	auto it = rows.reports.find(k);
	return it != rows.reports.end() && it->second.waiting;
}

size_t
waiting_count(void)
{
	std::lock_guard<std::mutex> g(rows.lock);
	size_t n = 0;
	for (const auto &[k, r] : rows.reports)
		n += r.waiting;
	return n;
}

// A round's end: while the storage takes the reports again (some of the
// round were done with), the next round starts at once, so that kept
// reports are indexed as fast as the storage allows; a round that did
// nothing waits for the interval.
void
round_end(void)
{
	size_t waiting = waiting_count();
	std::string failed = counts_text(again.by_error);
	log_kept_since();
	rvl_log(
	    waiting != 0 && round.done == 0 ? RVL_LOG_WARNING : RVL_LOG_NOTICE,
	    "Retry round%s: %zu of %zu reports kept for a later indexing are "
	    "done with%s%s; %zu wait for the next round.\n",
	    round.chained ? " (at once after the last)" : "", round.done,
	    round.sent, failed.empty() ? "" : ", kept again: ", failed.c_str(),
	    waiting);
	bool progress = round.done != 0;
	round.sent = round.done = 0;
	round.chained = false;
	if (progress && waiting != 0) {
		round.chained = true;
		retry_round(nullptr);
	} else {
		arm();
	}
}

void
retry_join(void *cl)
{
	auto *item = static_cast<retry_item *>(cl);
	if (!waiting_again(item->key))
		round.done++;
	delete item;
	if (--round.inflight == 0)
		round_end();
}

// One retry round: at most a chunk of waiting reports, each opened again
// and handed to the indexing units; a round stops at the first one that
// finds no resource either, and leaves the rest for the next. The next
// round follows the last join of this one (at once when this one did
// something, else after the interval).
void
retry_round(rvl_io_timer_t *)
{
	std::vector<std::pair<report_key, report>> due;
	// A round still in flight starts the next one itself.
	if (round.inflight != 0)
		return;
	// Not before every namespace's rows are claimed (the indexing
	// state).
	if (!rvl_loader_objects_ready()) {
		arm();
		return;
	}
	{
		std::lock_guard<std::mutex> g(rows.lock);
		for (auto &[k, r] : rows.reports) {
			if (!r.waiting)
				continue;
			r.waiting = false;
			due.emplace_back(k, r);
			if (due.size() >= ol::ctx.batch_size)
				break;
		}
	}
	size_t i = 0;
	// Counted as in flight while the round is sent, so that a join that
	// comes back meanwhile does not end it.
	round.inflight = 1;
	for (; i < due.size(); i++) {
		const report_key &k = due[i].first;
		rvl_error_t e = {};
		const report &r = due[i].second;
		rvl_object_t *obj = rvl_object_open(k.ns, k.rxid,
		    static_cast<rvl_object_format_t>(r.format), 0,
		    r.state != 0 ? r.state : RVL_OBJECT_F_READY, &ol::ctx, &e);
		if (obj == nullptr) {
			// Forgotten only when its file is gone: any other
			// failure (a resource, the storage, of any number)
			// keeps it and the rest of the round for the next.
			if (rvl_error_code(&e) != ENOENT) {
				rvl_object_loader_kept_again(
				    rvl_error_message(&e));
				break;
			}
			RVL_NS_LOG(RVL_LOG_WARNING, k.ns,
			    "Report %" PRIx64 " kept for a later indexing is "
			    "gone: %s\n",
			    k.rxid, rvl_error_message(&e));
			rvl_object_loader_indexed(k.ns, k.rxid);
			continue;
		}
		auto *item =
		    new (std::nothrow) retry_item{obj, k, r.row, r.indexed};
		if (item == nullptr ||
		    !rvl_object_sched(retry_task, item, retry_join)) {
			delete item;
			rvl_object_close(obj, &ol::ctx);
			break;
		}
		round.inflight++;
		round.sent++;
	}
	if (i < due.size()) {
		std::lock_guard<std::mutex> g(rows.lock);
		for (; i < due.size(); i++) {
			auto it = rows.reports.find(due[i].first);
			if (it != rows.reports.end())
				it->second.waiting = true;
		}
	}
	if (--round.inflight != 0)
		return;
	// Nothing was sent: the next round after the interval.
	std::string failed = counts_text(again.by_error);
	if (!failed.empty())
		rvl_log(RVL_LOG_WARNING,
		    "Retry round%s: no report kept for a later indexing could "
		    "be opened again (%s); %zu wait for the next round.\n",
		    round.chained ? " (at once after the last)" : "",
		    failed.c_str(), waiting_count());
	round.sent = round.done = 0;
	round.chained = false;
	log_kept_since();
	arm();
}

void
arm(void)
{
	if (rows.timer == nullptr)
		rows.timer =
		    rvl_io_timer_delay_create(rows.interval, retry_round, 0);
	if (rows.timer == nullptr ||
	    !rvl_io_timer_reset(rows.timer, rows.interval) ||
	    !rvl_io_timer_arm(rows.timer))
		rvl_log(RVL_LOG_ERROR,
		    "Unable to arm the loader's retry timer: reports kept for "
		    "a later indexing wait for the next start.\n");
}

} // namespace

void
ol::rows_recover(rvl_ns_t *ns, const chunk_list *chunks)
{
	std::vector<rvldb_u128_t> rxids;
	for (const chunk *c = chunks->first; c != nullptr; c = c->next) {
		auto *const *items =
		    reinterpret_cast<rvl_object_t *const *>(c->items);
		for (uint32_t i = 0; i < c->valid_len; i++) {
			const rvl_object_t *obj = items[i];
			if (obj->loc.name == nullptr &&
			    (__atomic_load_n(
			         &obj->loc.flags, __ATOMIC_ACQUIRE) &
			        (RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX)) !=
			        0)
				rxids.push_back(obj->loc.id.value);
		}
	}
	{
		// Reports this scan could not open, waiting for a retry.
		std::lock_guard<std::mutex> g(rows.lock);
		for (const auto &[k, r] : rows.reports)
			if (k.ns == ns && r.row == 0)
				rxids.push_back(k.rxid);
	}
	if (rxids.empty())
		return;
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	void *project = ops->project_from_ns != nullptr
	    ? ops->project_from_ns(ns)
	    : nullptr;
	if (project == nullptr)
		return; // no rows to search
	rvldb *db = rvl_object_project_rvldb(project);
	if (db == nullptr) {
		mark_unknown(ns, "no column database");
		return;
	}
	if (rvldb_column_get(db, "_rxid") == nullptr)
		return; // nothing was ever indexed
	rvldb_sb *sb = rvldb_sb_create();
	if (sb == nullptr) {
		mark_unknown(ns, rvl_strerror(errno));
		return;
	}
	rvl_smr_read_section rs;
	rvldb_error e = {};
	if (!rvldb_u128_eq(sb, db, "_rxid", rxids.data(), rxids.size(), &e)) {
		rvldb_sb_destroy(sb);
		mark_unknown(ns, e.message != nullptr ? e.message : "failed");
		return;
	}
	rvldb_sb_sort(sb);
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	uint64_t row;
	size_t claimed = 0;
	std::lock_guard<std::mutex> g(rows.lock);
	while (rvldb_sb_iterator_next(&it, &row)) {
		uint64_t rxid = 0;
		rvldb_error ve = {};
		if (row == 0 || row >= RVL_NS_TXID_END ||
		    !rvldb_u64_value(&rxid, db, "_rxid", {row}, &ve))
			continue;
		// A row whose transaction id names a stored report is that
		// report's, whatever it holds.
		void *held = rvl_lut_get(&ns->objects, row);
		if (held != nullptr && held != RVL_NS_INFLIGHT)
			continue;
		// Rows come in ascending order: the lowest one is kept.
		auto [at, added] =
		    rows.reports.try_emplace({ns, rxid}, report{row, 0, false});
		if (!added) {
			if (at->second.row != 0)
				continue;
			at->second.row = row;
		}
		ol::raise_next_txid(ns, row);
		claimed++;
	}
	rvldb_sb_destroy(sb);
	count_entries();
	if (claimed != 0)
		RVL_NS_LOG(RVL_LOG_NOTICE, ns,
		    "%zu of %zu reports to index again were indexed before the "
		    "last stop: their rows are reused.\n",
		    claimed, rxids.size());
}

void
ol::rows_configure(unsigned interval)
{
	if (interval != 0)
		rows.interval = interval;
	rvl_log(RVL_LOG_NOTICE,
	    "Reports kept on disk for want of a resource or by a failure of "
	    "the storage are indexed again every %u seconds.\n",
	    rows.interval);
	arm();
}

void
rvl_object_loader_rows_in_flight(void)
{
	std::lock_guard<std::mutex> g(rows.lock);
	for (const auto &[k, r] : rows.reports)
		if (r.row != 0 && rvl_lut_get(&k.ns->objects, r.row) == nullptr)
			(void)rvl_lut_del(&k.ns->objects, r.row, nullptr, true);
}

uint64_t
rvl_object_loader_row_of(rvl_ns_t *ns, uint64_t rxid)
{
	if (!any_entry())
		return 0;
	std::lock_guard<std::mutex> g(rows.lock);
	auto it = rows.reports.find({ns, rxid});
	return it != rows.reports.end() ? it->second.row : 0;
}

bool
rvl_object_loader_rows_unknown(rvl_ns_t *ns)
{
	if (!any_entry())
		return false;
	std::lock_guard<std::mutex> g(rows.lock);
	return rows.unknown.count(ns) != 0;
}

void
rvl_object_loader_retry(rvl_ns_t *ns, uint64_t rxid, int format, uint64_t row,
    uint32_t state, bool indexed)
{
	std::lock_guard<std::mutex> g(rows.lock);
	// A namespace let go with its deleted project keeps no report (its
	// store went with the project): marked on the namespace, whose record
	// outlives every holder, rather than listed for the process's life.
	if (ns->reports_gone)
		return;
	report &r = rows.reports[{ns, rxid}];
	if (row != 0)
		r.row = row;
	r.format = format;
	r.waiting = true;
	r.indexed = indexed && r.row != 0;
	r.state = state;
	count_entries();
}

void
rvl_object_loader_forget(rvl_ns_t *ns)
{
	std::lock_guard<std::mutex> g(rows.lock);
	ns->reports_gone = true;
	for (auto it = rows.reports.begin(); it != rows.reports.end();)
		it = it->first.ns == ns ? rows.reports.erase(it) : std::next(it);
	rows.unknown.erase(ns);
	count_entries();
}

size_t
rvl_object_loader_kept_count(void)
{
	// Those of a round in flight included: kept until done with.
	std::lock_guard<std::mutex> g(rows.lock);
	size_t n = 0;
	for (const auto &[k, r] : rows.reports)
		n += r.state != 0;
	return n;
}

void
rvl_object_loader_indexed(rvl_ns_t *ns, uint64_t rxid)
{
	if (!any_entry())
		return;
	std::lock_guard<std::mutex> g(rows.lock);
	if (rows.reports.erase({ns, rxid}) != 0)
		count_entries();
}

bool
rvl_object_loader_retrying(void)
{
	return retrying;
}

void
rvl_object_loader_kept_again(const char *why)
{
	std::lock_guard<std::mutex> g(again.lock);
	again.by_error[why != nullptr ? why : ""]++;
}

bool
rvl_object_loader_kept(const char *step, const char *why)
{
	std::string key =
	    std::string(step) + ": " + (why != nullptr ? why : "");
	std::lock_guard<std::mutex> g(again.lock);
	return again.since[key]++ == 0;
}
