// Steps of the query machine over ranges of the matched rows, each range on
// its own thread.
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "qvm_internal.h"

struct qvm_units_run {
	const rvldb_qvm *qvm;
	std::atomic<bool> stop{false};
	// Held around reads of an injected clock (tests' clocks are not made
	// for several threads) and while the first failure is kept.
	std::mutex mutex;
	bool failed = false;
	rvldb_error error = {};
};

bool
qvm_units_spent(qvm_units_run *run, rvldb_error *error)
{
	auto stopped = [&] {
		return run->stop.load(std::memory_order_acquire) &&
		    (rvldb_error_set(error, "query stopped", ECANCELED) || true);
	};
	if (stopped())
		return true;
	std::unique_lock<std::mutex> lock(run->mutex, std::defer_lock);
	// An injected clock is read by one unit at a time, and a unit that
	// waited for it looks again whether another has failed meanwhile.
	if (run->qvm->clock != nullptr) {
		lock.lock();
		if (stopped())
			return true;
	}
	if (!qvm_budget_spent(run->qvm, error))
		return false;
	if (!lock.owns_lock())
		lock.lock();
	// The budget's error is the step's, whatever the other units say
	// once they see the stop.
	if (!run->failed) {
		run->failed = true;
		run->error = *error;
	}
	run->stop.store(true, std::memory_order_release);
	return true;
}

namespace {

void
run_range(qvm_units_run *run, uint32_t r, qvm_range_fn *fn, void *closure)
{
	qvm_budget_meter meter;
	meter.run = run;
	rvldb_error error = {};
	if (fn(closure, r, &meter, &error))
		return;
	std::lock_guard<std::mutex> lock(run->mutex);
	if (!run->failed) {
		run->failed = true;
		run->error = error;
	}
	run->stop.store(true, std::memory_order_release);
}

} // namespace

bool
qvm_units_each(rvldb_qvm *qvm, uint32_t n, qvm_range_fn *fn, void *closure,
    rvldb_error *error)
{
	if (n <= 1) {
		qvm_budget_meter meter;
		return n == 0 || fn(closure, 0, &meter, error);
	}
	qvm_units_run run;
	run.qvm = qvm;
	std::vector<std::thread> threads;
	uint32_t started = 1;
	try {
		threads.reserve(n - 1);
		for (; started < n; started++)
			threads.emplace_back(run_range, &run, started, fn, closure);
	} catch (...) {
		// Without a thread, its range runs here after the first.
	}
	run_range(&run, 0, fn, closure);
	for (uint32_t r = started; r < n; r++)
		run_range(&run, r, fn, closure);
	for (auto &t : threads)
		t.join();
	if (run.failed)
		return rvldb_error_set(error, run.error.message, run.error.error);
	return true;
}

void
qvm_ranges_plan(rvldb_qvm *qvm)
{
	auto &part = qvm->results.partition;
	const rvldb_sb *sb = qvm->results.filter.rows;
	uint64_t total = sb != nullptr ? rvldb_sb_popcount(sb) : 0;
	uint64_t units = qvm->units == 0 ? 1 : qvm->units;
	if (units > RVLDB_QVM_UNITS_MAX)
		units = RVLDB_QVM_UNITS_MAX;
	uint64_t least = qvm->unit_rows == 0 ? 1 : qvm->unit_rows;
	if (total / least < units)
		units = total / least < 1 ? 1 : total / least;
	auto n = static_cast<uint32_t>(units);
	part.n_ranges = n;
	part.at[0] = {0, 0};
	uint64_t blocks = sb != nullptr ? sb->length : 0;
	// Range r begins at the first block before which at least r * total / n
	// rows lie.
	uint64_t seen = 0, b = 0;
	for (uint32_t r = 1; r < n; r++) {
		uint64_t want = total * r / n;
		while (b < blocks && seen < want) {
			const _rvldb_sb_block *blk = sb->blocks[b];
			for (uint32_t w = 0; w < 32; w++)
				seen += static_cast<uint64_t>(
				    __builtin_popcount(blk->bitmap.map[w]));
			b++;
		}
		part.at[r] = {b, seen};
	}
	part.at[n] = {blocks, total};
}

uint32_t
qvm_ranges_join(
    const rvldb_qvm *qvm, uint32_t n, uint32_t first[RVLDB_QVM_UNITS_MAX + 1])
{
	uint32_t ranges = qvm->results.partition.n_ranges;
	if (ranges == 0)
		ranges = 1;
	if (n == 0)
		n = 1;
	if (n > ranges)
		n = ranges;
	for (uint32_t s = 0; s <= n; s++)
		first[s] = static_cast<uint32_t>(uint64_t{ranges} * s / n);
	return n;
}
