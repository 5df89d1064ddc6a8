#pragma once
// The metrics recorder: a tree of namespaces holding counters, gauges,
// text values and log-linear histograms (two significant decimal digits per bin), which
// subsystems register into at start-up and update from any thread, and
// which the metrics endpoint renders as JSON.

#include <stddef.h>
#include <stdint.h>

struct json_object;
struct qf_json_writer;
struct rvl_cbuf;

typedef struct rvl_metric_recorder rvl_metric_recorder_t;
typedef struct rvl_metric_ns rvl_metric_ns_t;
typedef struct rvl_metric_counter rvl_metric_counter_t;
typedef struct rvl_metric_gauge rvl_metric_gauge_t;
typedef struct rvl_metric_histogram rvl_metric_histogram_t;
typedef struct rvl_metric_text rvl_metric_text_t;

extern rvl_metric_recorder_t *rvl_metric_recorder;
extern rvl_metric_ns_t *rvl_metric_root;
// "metrics" -> "token", or NULL: when set, the metrics endpoint answers only
// requests whose "token" parameter equals it.
extern char *rvl_metric_token;

// Creates the recorder and reads "metrics" -> "token"; a JSON null there
// ends the process with status 1.
void rvl_metric_subsystem_init(struct json_object *json);
void rvl_metric_setup(struct json_object *json); // the work of the above

rvl_metric_recorder_t *rvl_metric_recorder_create(void);
void rvl_metric_recorder_destroy(rvl_metric_recorder_t *recorder);
rvl_metric_ns_t *rvl_metric_recorder_root(rvl_metric_recorder_t *recorder);

// Get-or-create by name; NULL when memory is exhausted, or when the name
// is already used by an entry of another kind.
rvl_metric_ns_t *rvl_metric_ns(rvl_metric_ns_t *parent, const char *name);
rvl_metric_counter_t *rvl_metric_counter(rvl_metric_ns_t *ns, const char *name);
rvl_metric_gauge_t *rvl_metric_gauge(rvl_metric_ns_t *ns, const char *name);
rvl_metric_histogram_t *rvl_metric_histogram(
    rvl_metric_ns_t *ns, const char *name);
rvl_metric_text_t *rvl_metric_text(rvl_metric_ns_t *ns, const char *name);
// Takes the entry of that name (of any kind, a namespace with all it
// holds) out of ns: it is no longer rendered, and a later get-or-create of
// the name makes a new one. Handles already given out stay valid for the
// life of the process. False when there is no such entry.
bool rvl_metric_remove(rvl_metric_ns_t *ns, const char *name);

void rvl_metric_counter_add(rvl_metric_counter_t *counter, uint64_t n);
uint64_t rvl_metric_counter_value(const rvl_metric_counter_t *counter);
void rvl_metric_gauge_set(rvl_metric_gauge_t *gauge, int64_t value);
void rvl_metric_gauge_add(rvl_metric_gauge_t *gauge, int64_t delta);
int64_t rvl_metric_gauge_value(const rvl_metric_gauge_t *gauge);
void rvl_metric_histogram_record(rvl_metric_histogram_t *h, double value);
void rvl_metric_histogram_record_n(
    rvl_metric_histogram_t *h, double value, uint64_t count);
uint64_t rvl_metric_histogram_count(rvl_metric_histogram_t *h);
// A copy of value replaces the text; false when memory is exhausted.
bool rvl_metric_text_set(rvl_metric_text_t *text, const char *value);

// The bin of a value as text, "1.2e+03" for 1234 (the bin's lower bound).
void rvl_metric_bin_text(double value, char *buf, size_t len);

// {"name": {"_type": "L", "_value": 3}, "ns": {...}, "h": {"_type": "h",
// "_value": ["H[1.2e+03]=5", ...]}, "t": {"_type": "s", "_value": "8/"},
// ...}
bool rvl_metric_render(struct qf_json_writer *writer, rvl_metric_ns_t *ns);
bool rvl_metric_render_cbuf(struct rvl_cbuf **out, rvl_metric_ns_t *ns);
// The same without every entry (and all it holds) for which keep, given the
// namespace holding it and its name, answers false.
typedef bool rvl_metric_filter_t(
    const rvl_metric_ns_t *parent, const char *name, void *arg);
bool rvl_metric_render_cbuf_filtered(struct rvl_cbuf **out,
    rvl_metric_ns_t *ns, rvl_metric_filter_t *keep, void *arg);
