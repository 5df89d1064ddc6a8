// Stands in for projects and their attribute store until tenancy lands:
// one project per namespace bound with bind(), rows of named values, and
// the answers of the attribute store ("No such attribute" for a column
// the project does not have).
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "objstore/ns.h"
#include "objstore/object_writer.h"

namespace rvl_test {

// Keeps attribute rows in memory and answers the object store's attribute calls through a table of
// static callbacks. install() hands that table over and bind() ties a namespace to a FakeProject;
// from_ns later turns the namespace into the project pointer the other callbacks take. The
// callbacks carry no harness pointer, so they reach the shared map and mutex through the get()
// singleton. A test that looks into a FakeProject while other threads store values can hold the
// same lock through mutex().
struct FakeProject {
	std::set<std::string> columns;
	std::map<uint64_t,
	    std::map<std::string, std::variant<uint64_t, bool, std::string>>>
	    rows;
	// When set, clearing a whole row fails naming this column.
	std::string fail_clear;
	// Dictionary keys of string values, per column, in order of first store.
	std::map<std::string, std::map<std::string, uint64_t>> dict;
	struct rvl_sampling_set *set = nullptr;
	// A real column database, when a test needs one.
	struct rvldb *db = nullptr;
	// Column names in the order values were stored.
	std::vector<std::string> stored;
};

class AttributeHarness {
public:
	static AttributeHarness &
	get()
	{
		static AttributeHarness h;
		return h;
	}
	// Binding a namespace again replaces its project. The map holds a bare pointer, so the project
	// has to outlive the calls made for that namespace.
	void
	bind(rvl_ns_t *ns, FakeProject *p)
	{
		std::lock_guard<std::mutex> g(mu_);
		projects_[ns] = p;
	}
	void
	install()
	{
		rvl_object_attribute_ops_set(&ops_);
	}
	std::mutex &
	mutex()
	{
		return mu_;
	}

private:
	static FakeProject *
	proj(void *p)
	{
		return static_cast<FakeProject *>(p);
	}
	// Common path of the typed stores. V selects the variant's alternative, so a bool and an
	// integer stay distinct. An unknown column fails with ENOENT before anything is changed.
	template <class V>
	static bool
	put(void *p, const char *name, uint64_t row, V v, rvl_error_t *e)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		if (proj(p)->columns.count(name) == 0)
			return rvl_error_set(e, "No such attribute", ENOENT);
		proj(p)->rows[row][name] = v;
		proj(p)->stored.push_back(name);
		return true;
	}
	static void *
	from_ns(rvl_ns_t *ns)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		auto it = get().projects_.find(ns);
		// A namespace that was never bound yields null.
		return it == get().projects_.end() ? nullptr : it->second;
	}
	static bool
	store_int(
	    void *p, const char *n, uint64_t row, uint64_t v, rvl_error_t *e)
	{
		return put(p, n, row, v, e);
	}
	static bool
	store_bool(void *p, const char *n, uint64_t row, bool v, rvl_error_t *e)
	{
		return put(p, n, row, v, e);
	}
	static bool
	store_str(void *p, const char *n, uint64_t row, const char *v,
	    size_t len, uint32_t *flags, int64_t, rvl_error_t *e)
	{
		if (flags != nullptr)
			*flags = 0;
		// put() takes and releases the mutex itself. The mutex is not recursive, so the lock below
		// must come after this call.
		if (!put(p, n, row, std::string(v, len), e))
			return false;
		std::lock_guard<std::mutex> g(get().mu_);
		auto &d = proj(p)->dict[n];
		// The key is the dictionary's size before insertion, and a known string keeps its key:
		// storing "a", "b", "a" gives 0, 1, 0.
		d.emplace(std::string(v, len), d.size());
		return true;
	}
	static struct rvl_sampling_set *
	sampling_set(void *p)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		return proj(p)->set;
	}
	static bool
	key_get(void *p, const char *column, const char *v, size_t len,
	    uint64_t *key)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		auto &d = proj(p)->dict[column];
		auto it = d.find(std::string(v, len));
		if (it == d.end())
			return false;
		*key = it->second;
		return true;
	}
	static bool
	key_text(void *p, const char *column, uint64_t key, const char **text,
	    size_t *len)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		// The text handed out points into the map's own key, which stays in place while other
		// strings are added.
		for (auto &[t, k] : proj(p)->dict[column])
			if (k == key) {
				*text = t.data();
				*len = t.size();
				return true;
			}
		return false;
	}
	static bool
	clear_row(void *p, const char *n, uint64_t row, rvl_error_t *e)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		if (proj(p)->columns.count(n) == 0)
			return rvl_error_set(e, "No such attribute", ENOENT);
		proj(p)->rows[row].erase(n);
		return true;
	}

	static bool
	clear(char *column, size_t size, void *p, uint64_t row, rvl_error_t *e)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		// The forced failure returns before the erase, so the row stays whole. The column name is
		// cut to the caller's buffer size.
		if (!proj(p)->fail_clear.empty()) {
			snprintf(
			    column, size, "%s", proj(p)->fail_clear.c_str());
			return rvl_error_set(e, "column write failed", EIO);
		}
		proj(p)->rows.erase(row);
		return true;
	}
	// Yields 0 for an absent row, an absent timestamp and one stored as another type alike.
	static uint64_t
	row_timestamp(void *p, uint64_t row)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		auto r = proj(p)->rows.find(row);
		if (r == proj(p)->rows.end())
			return 0;
		auto v = r->second.find("timestamp");
		if (v == r->second.end() ||
		    !std::holds_alternative<uint64_t>(v->second))
			return 0;
		return std::get<uint64_t>(v->second);
	}

	static bool
	row_of_rxid(void *p, uint64_t rxid, uint64_t *row)
	{
		std::lock_guard<std::mutex> g(get().mu_);
		// Rows are visited in ascending order, so the lowest row wins if two share an rxid.
		for (auto &[id, cols] : proj(p)->rows) {
			auto v = cols.find("_rxid");
			if (v != cols.end() &&
			    std::holds_alternative<uint64_t>(v->second) &&
			    std::get<uint64_t>(v->second) == rxid) {
				*row = id;
				return true;
			}
		}
		return false;
	}

	static struct rvldb *
	rvldb(void *p)
	{
		return proj(p)->db;
	}

	std::mutex mu_;
	std::map<rvl_ns_t *, FakeProject *> projects_;
	// Filled by position: the order has to follow the members of rvl_object_attribute_ops_t.
	rvl_object_attribute_ops_t ops_ = {from_ns, store_int, store_bool,
	    store_str, clear_row, clear, row_timestamp, row_of_rxid,
	    sampling_set, key_get, key_text, rvldb};
};

} // namespace rvl_test
