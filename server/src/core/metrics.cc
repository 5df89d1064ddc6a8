/*
 * Keeps a tree of named metrics, hands out raw handles to them and renders the tree as JSON. Names
 * are looked up or created under their namespace's lock; updates then go straight through the
 * handle, with relaxed atomics for counters and gauges and a lock of their own for histograms and
 * texts. Rendering walks the tree recursively and takes those same locks. Removed entries are
 * parked instead of freed, which keeps their handles usable. rvl_metric_setup has to run before
 * the global root can be used.
 */
#include <json-c/json.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/cbuf.h"
#include "base/log.h"
#include "core/metrics.h"
#include "qf/json.h"

// A plain integer shared between threads, so it must be accessed through the __atomic builtins, as
// the functions below do. The same goes for the gauge.
struct rvl_metric_counter {
	uint64_t value;
};

struct rvl_metric_gauge {
	int64_t value;
};

// Bins are keyed by a signed mantissa of two digits (10..99, or the
// negation, 0 for zero) and a decimal exponent.
struct rvl_metric_histogram {
	std::mutex lock;
	std::map<std::pair<int, int>, uint64_t> bins;
};

struct rvl_metric_text {
	std::mutex lock;
	std::string value;
};

namespace {

enum class kind { ns, counter, gauge, histogram, text };

// k tells which of the pointers is in use. The metric lives on the heap and not in the entry
// itself, so moving an entry to the removed list leaves its handles valid.
struct entry {
	kind k;
	std::unique_ptr<struct rvl_metric_ns> ns;
	std::unique_ptr<struct rvl_metric_counter> counter;
	std::unique_ptr<struct rvl_metric_gauge> gauge;
	std::unique_ptr<struct rvl_metric_histogram> histogram;
	std::unique_ptr<struct rvl_metric_text> text;
};

} // namespace

struct rvl_metric_ns {
	std::mutex lock;
	// Sorted by name, which also fixes the order of the fields in the rendered JSON.
	std::map<std::string, entry> entries;
};

struct rvl_metric_recorder {
	struct rvl_metric_ns root;
};

// Null until rvl_metric_setup runs; the token stays null when none is configured.
rvl_metric_recorder_t *rvl_metric_recorder;
rvl_metric_ns_t *rvl_metric_root;
char *rvl_metric_token;

rvl_metric_recorder_t *
rvl_metric_recorder_create(void)
{
	return new (std::nothrow) struct rvl_metric_recorder();
}

void
rvl_metric_recorder_destroy(rvl_metric_recorder_t *recorder)
{
	delete recorder;
}

// The root is a member of the recorder: it is not freed separately and goes away with the
// recorder.
rvl_metric_ns_t *
rvl_metric_recorder_root(rvl_metric_recorder_t *recorder)
{
	return &recorder->root;
}

// k and member must name the same kind, because an existing entry is checked by k alone and then
// read through member.
template <typename T>
static T *
get_or_create(rvl_metric_ns_t *ns, const char *name, kind k,
    std::unique_ptr<T> entry::*member)
{
	std::lock_guard<std::mutex> g(ns->lock);
	try {
		auto it = ns->entries.find(name);
		if (it != ns->entries.end())
			return it->second.k == k ? (it->second.*member).get()
			                         : nullptr;
		entry &e = ns->entries[name];
		e.k = k;
		// make_unique value-initialises, so a new counter or gauge starts at 0.
		e.*member = std::make_unique<T>();
		return (e.*member).get();
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

rvl_metric_ns_t *
rvl_metric_ns(rvl_metric_ns_t *parent, const char *name)
{
	return get_or_create(parent, name, kind::ns, &entry::ns);
}

rvl_metric_counter_t *
rvl_metric_counter(rvl_metric_ns_t *ns, const char *name)
{
	return get_or_create(ns, name, kind::counter, &entry::counter);
}

rvl_metric_gauge_t *
rvl_metric_gauge(rvl_metric_ns_t *ns, const char *name)
{
	return get_or_create(ns, name, kind::gauge, &entry::gauge);
}

rvl_metric_histogram_t *
rvl_metric_histogram(rvl_metric_ns_t *ns, const char *name)
{
	return get_or_create(ns, name, kind::histogram, &entry::histogram);
}

rvl_metric_text_t *
rvl_metric_text(rvl_metric_ns_t *ns, const char *name)
{
	return get_or_create(ns, name, kind::text, &entry::text);
}

namespace {

// Entries taken out of the tree: their handles may still be held (by
// records that are never freed) and updated from any thread.
std::mutex removed_lock;
// Allocated once and not deleted, so that no static destructor frees parked metrics at exit while
// other threads still update them.
std::vector<entry> &removed = *new std::vector<entry>;

} // namespace

bool
rvl_metric_remove(rvl_metric_ns_t *ns, const char *name)
{
	std::lock_guard<std::mutex> g(ns->lock);
	auto it = ns->entries.find(name);
	if (it == ns->entries.end())
		return false;
	{
		std::lock_guard<std::mutex> r(removed_lock);
		try {
			// If the vector cannot grow, the entry has not been moved from yet: it stays in the
			// tree, whole, and the caller gets false. The erase below therefore comes only after
			// the move has succeeded.
			removed.push_back(std::move(it->second));
		} catch (const std::bad_alloc &) {
			return false;
		}
	}
	ns->entries.erase(it);
	return true;
}

bool
rvl_metric_text_set(rvl_metric_text_t *t, const char *value)
{
	std::lock_guard<std::mutex> g(t->lock);
	try {
		t->value = value;
	} catch (const std::bad_alloc &) {
		return false;
	}
	return true;
}

void
rvl_metric_counter_add(rvl_metric_counter_t *c, uint64_t n)
{
	// Relaxed order loses no additions, but it does not order them against other memory.
	__atomic_fetch_add(&c->value, n, __ATOMIC_RELAXED);
}

uint64_t
rvl_metric_counter_value(const rvl_metric_counter_t *c)
{
	return __atomic_load_n(&c->value, __ATOMIC_RELAXED);
}

void
rvl_metric_gauge_set(rvl_metric_gauge_t *g, int64_t value)
{
	__atomic_store_n(&g->value, value, __ATOMIC_RELAXED);
}

void
rvl_metric_gauge_add(rvl_metric_gauge_t *g, int64_t delta)
{
	__atomic_fetch_add(&g->value, delta, __ATOMIC_RELAXED);
}

int64_t
rvl_metric_gauge_value(const rvl_metric_gauge_t *g)
{
	return __atomic_load_n(&g->value, __ATOMIC_RELAXED);
}

// Returns the signed two-digit mantissa and the exponent. For 1234, log10 is about 3.09, so e is
// 3, and 1234 / 10^2 = 12.34 gives {12, 3}. For -0.05, e is -2 and 0.05 / 10^-3 = 50 gives {-50,
// -2}.
static std::pair<int, int>
bin_of(double v)
{
	// v == v is false only for NaN, which thus shares the zero bin with 0 and with magnitudes
	// below 1e-127.
	if (!(v == v) || v == 0.0 || fabs(v) < 1e-127)
		return {0, 0};
	double a = fabs(v);
	int e = (int)floor(log10(a));
	if (e > 127)
		e = 127;
	// The 1e-9 keeps a quotient that division left slightly low, such as 11.999999999998, in bin
	// 12 instead of 11.
	int m = (int)floor(a / pow(10.0, e - 1) + 1e-9);
	// Rounding at a decade boundary.
	if (m >= 100) {
		// With e = 2, a quotient of 100 stands for 1000 and becomes 10 with e = 3.
		m /= 10;
		e++;
	} else if (m < 10) {
		m = 10;
	}
	return {v < 0 ? -m : m, e};
}

// The sign is printed apart from the digits, since -12 % 10 is -2 in C++ and would spoil the text.
// -0.05 comes out as "-5.0e-02".
void
rvl_metric_bin_text(double value, char *buf, size_t len)
{
	auto [m, e] = bin_of(value);

	if (m == 0)
		snprintf(buf, len, "0");
	else
		snprintf(buf, len, "%s%d.%de%+03d", m < 0 ? "-" : "",
		    abs(m) / 10, abs(m) % 10, e);
}

void
rvl_metric_histogram_record_n(
    rvl_metric_histogram_t *h, double value, uint64_t count)
{
	std::lock_guard<std::mutex> g(h->lock);
	try {
		h->bins[bin_of(value)] += count;
	} catch (const std::bad_alloc &) {
		// A sample is not worth the process.
	}
}

void
rvl_metric_histogram_record(rvl_metric_histogram_t *h, double value)
{
	rvl_metric_histogram_record_n(h, value, 1);
}

// No running total is kept; the bins are summed under the lock.
uint64_t
rvl_metric_histogram_count(rvl_metric_histogram_t *h)
{
	std::lock_guard<std::mutex> g(h->lock);
	uint64_t n = 0;
	for (auto &b : h->bins)
		n += b.second;
	return n;
}

// ns->lock is held during the whole walk, including nested namespaces and the calls to keep. The
// filter must therefore not look up, create or remove entries in ns: std::mutex is not recursive.
// An entry it refuses is skipped before any descent, with all it holds.
static void
render_ns(qf_json_writer *w, rvl_metric_ns_t *ns, rvl_metric_filter_t *keep,
    void *arg)
{
	std::lock_guard<std::mutex> g(ns->lock);

	qf_json_object_begin(w);
	for (auto &[name, e] : ns->entries) {
		if (keep != nullptr && !keep(ns, name.c_str(), arg))
			continue;
		qf_json_object_field(w, name.c_str(), name.size());
		switch (e.k) {
		case kind::ns:
			render_ns(w, e.ns.get(), keep, arg);
			continue;
		case kind::counter:
			qf_json_object_begin(w);
			qf_json_object_field(
			    w, "_type", QF_JSON_NUL_TERMINATED);
			qf_json_string(w, "L", 1);
			qf_json_object_field(
			    w, "_value", QF_JSON_NUL_TERMINATED);
			qf_json_uint(
			    w, rvl_metric_counter_value(e.counter.get()));
			qf_json_object_end(w);
			continue;
		case kind::gauge:
			qf_json_object_begin(w);
			qf_json_object_field(
			    w, "_type", QF_JSON_NUL_TERMINATED);
			qf_json_string(w, "l", 1);
			qf_json_object_field(
			    w, "_value", QF_JSON_NUL_TERMINATED);
			qf_json_int(w, rvl_metric_gauge_value(e.gauge.get()));
			qf_json_object_end(w);
			continue;
		case kind::text: {
			rvl_metric_text_t *t = e.text.get();
			// Keeps rvl_metric_text_set from replacing the string while its bytes are being
			// written out.
			std::lock_guard<std::mutex> tg(t->lock);

			qf_json_object_begin(w);
			qf_json_object_field(
			    w, "_type", QF_JSON_NUL_TERMINATED);
			qf_json_string(w, "s", 1);
			qf_json_object_field(
			    w, "_value", QF_JSON_NUL_TERMINATED);
			qf_json_string(w, t->value.data(), t->value.size());
			qf_json_object_end(w);
			continue;
		}
		case kind::histogram: {
			rvl_metric_histogram_t *h = e.histogram.get();
			std::lock_guard<std::mutex> hg(h->lock);

			qf_json_object_begin(w);
			qf_json_object_field(
			    w, "_type", QF_JSON_NUL_TERMINATED);
			qf_json_string(w, "h", 1);
			qf_json_object_field(
			    w, "_value", QF_JSON_NUL_TERMINATED);
			qf_json_array_begin(w);
			std::vector<std::pair<std::pair<int, int>, uint64_t>>
			    sorted(h->bins.begin(), h->bins.end());
			// The map orders bins by mantissa first, which is not numeric order: {12, 3} precedes
			// {50, -2}. Comparing 12 * 10^3 = 12000 with 50 * 10^-2 = 0.5 puts the smaller value
			// first.
			std::sort(
			    sorted.begin(), sorted.end(), [](auto &x, auto &y) {
				    return x.first.first *
				        pow(10.0, x.first.second) <
				        y.first.first *
				        pow(10.0, y.first.second);
			    });
			for (auto &[bin, count] : sorted) {
				char text[64];
				int m = bin.first;

				if (m == 0)
					snprintf(text, sizeof(text),
					    "H[0]=%llu",
					    (unsigned long long)count);
				else
					snprintf(text, sizeof(text),
					    "H[%s%d.%de%+03d]=%llu",
					    m < 0 ? "-" : "", abs(m) / 10,
					    abs(m) % 10, bin.second,
					    (unsigned long long)count);
				qf_json_array_element(w);
				qf_json_string(w, text, strlen(text));
			}
			qf_json_array_end(w);
			qf_json_object_end(w);
			continue;
		}
		}
	}
	qf_json_object_end(w);
}

bool
rvl_metric_render(qf_json_writer *writer, rvl_metric_ns_t *ns)
{
	render_ns(writer, ns, nullptr, nullptr);
	return writer->err == QF_ERR_NONE;
}

bool
rvl_metric_render_cbuf_filtered(rvl_cbuf **out, rvl_metric_ns_t *ns,
    rvl_metric_filter_t *keep, void *arg)
{
	qf_json_writer *w = rvl_cbuf_json_writer(out, 64, 0, false);

	if (w == nullptr)
		return false;
	render_ns(w, ns, keep, arg);
	// The error is read before the writer is destroyed, and the destroy call stands first in the
	// && so that it also runs after a failed render.
	bool ok = w->err == QF_ERR_NONE;
	return qf_json_destroy(w) == QF_ERR_NONE && ok;
}

bool
rvl_metric_render_cbuf(rvl_cbuf **out, rvl_metric_ns_t *ns)
{
	return rvl_metric_render_cbuf_filtered(out, ns, nullptr, nullptr);
}

void
rvl_metric_setup(struct json_object *json)
{
	struct json_object *block, *token;

	rvl_metric_recorder = rvl_metric_recorder_create();
	if (rvl_metric_recorder == nullptr) {
		rvl_log(RVL_LOG_EMERG, "Failed to create metrics recorder.\n");
		rvl_exit_failure();
	}
	rvl_metric_root = rvl_metric_recorder_root(rvl_metric_recorder);
	if (json == nullptr ||
	    !json_object_object_get_ex(json, "metrics", &block) ||
	    !json_object_is_type(block, json_type_object) ||
	    !json_object_object_get_ex(block, "token", &token))
		return;
	// json-c represents a JSON null as a null pointer, even though the key was found.
	if (token == nullptr) {
		rvl_log(RVL_LOG_EMERG, "metric token is invalid");
		rvl_exit_failure();
	}
	// The string belongs to the json object, so a copy is kept. A number is accepted too, as its
	// JSON text.
	rvl_metric_token = strdup(json_object_get_string(token));
	if (rvl_metric_token == nullptr) {
		rvl_log(RVL_LOG_EMERG, "metric token is invalid");
		rvl_exit_failure();
	}
	// The token grants access to the metrics: it never goes to the log.
	rvl_log(RVL_LOG_INFO, "metric token set.\n");
}
