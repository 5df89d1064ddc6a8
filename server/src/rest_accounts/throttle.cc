#include "rest_accounts/throttle.h"

#include <stdlib.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "base/misc.h"

// Each key keeps the moment its rate is whole again (`due`): a take moves
// it one interval on from the later of it and now, and is allowed while it
// lies no more than the burst's other intervals ahead.
struct rvl_rate_table {
	size_t capacity;
	// Most recently used first.
	std::list<std::pair<std::string, int64_t>> keys;
	std::unordered_map<std::string,
	    std::list<std::pair<std::string, int64_t>>::iterator>
	    by_key;
};

namespace {

// One lock for every table: a request's takes in several tables are all
// or none.
std::mutex rate_lock;

// The key's entry, made whole when new and moved to the front; the table's
// oldest entry goes when there is no room.
std::pair<std::string, int64_t> &
rate_entry(rvl_rate_table *t, const std::string &key, int64_t now)
{
	auto it = t->by_key.find(key);
	if (it != t->by_key.end()) {
		t->keys.splice(t->keys.begin(), t->keys, it->second);
		return t->keys.front();
	}
	while (!t->keys.empty() && t->keys.size() >= t->capacity) {
		t->by_key.erase(t->keys.back().first);
		t->keys.pop_back();
	}
	t->keys.emplace_front(key, now);
	t->by_key[key] = t->keys.begin();
	return t->keys.front();
}

// Whether every key has one left at that moment; the caller holds the
// lock.
bool
rate_room(const rvl_rate_take_t *takes, size_t n, int64_t now)
{
	for (size_t i = 0; i < n; i++) {
		const rvl_rate_t &r = takes[i].rate;
		auto it = takes[i].table->by_key.find(takes[i].key);
		if (it == takes[i].table->by_key.end())
			continue;
		int64_t due = std::max(it->second->second, now);
		if (due - now > (int64_t)(r.burst - 1) * r.every_ms)
			return false;
	}
	return true;
}

} // namespace

rvl_rate_table *
rvl_rate_table_new(size_t capacity)
{
	auto *t = new rvl_rate_table;
	t->capacity = capacity > 0 ? capacity : 1;
	return t;
}

void
rvl_rate_table_free(rvl_rate_table *t)
{
	delete t;
}

bool
rvl_rate_peek(const rvl_rate_take_t *takes, size_t n)
{
	int64_t now = rvl_throttle_now();
	std::lock_guard<std::mutex> g(rate_lock);
	return rate_room(takes, n, now);
}

bool
rvl_rate_take(const rvl_rate_take_t *takes, size_t n)
{
	int64_t now = rvl_throttle_now();
	std::lock_guard<std::mutex> g(rate_lock);
	// Looked at first, all of them: a refused request takes nothing.
	if (!rate_room(takes, n, now))
		return false;
	for (size_t i = 0; i < n; i++) {
		auto &e = rate_entry(takes[i].table, takes[i].key, now);
		e.second = std::max(e.second, now) + takes[i].rate.every_ms;
	}
	return true;
}

void
rvl_rate_give_back(const rvl_rate_take_t *takes, size_t n)
{
	std::lock_guard<std::mutex> g(rate_lock);
	for (size_t i = 0; i < n; i++) {
		auto it = takes[i].table->by_key.find(takes[i].key);
		if (it != takes[i].table->by_key.end())
			it->second->second -= takes[i].rate.every_ms;
	}
}

int64_t
rvl_throttle_now(void)
{
	static const char *path = getenv("RVL_TEST_THROTTLE_CLOCK");
	if (path == nullptr || path[0] == '\0')
		return rvl_monotonic_ms();
	char *text = nullptr;
	size_t length = 0;
	long long ms = 0;
	if (rvl_file_as_array(&text, &length, path) && text != nullptr)
		ms = strtoll(text, nullptr, 10);
	free(text);
	return ms;
}
