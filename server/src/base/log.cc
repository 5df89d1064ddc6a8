#include "base/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <json-c/json.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ring_log.h"
#include "qf/utf8.h"

#define RVL_LOG_DEFAULT_MASK (~(1u << RVL_LOG_DEBUG))

struct rvl_log_options rvl_log_options_inst = {
    0,
    "ravlend",
    RVL_LOG_DEFAULT_MASK,
    RVL_LOG_DEFAULT_MASK,
};

namespace {

char process_ring_storage[RVL_LOG_RING_ITEMS * RVL_LOG_ENTRY_SIZE];
struct rvl_ring_log process_ring = {
    0,
    RVL_LOG_ENTRY_SIZE,
    RVL_LOG_RING_ITEMS,
    0,
    0,
    process_ring_storage,
};

struct log_thread_origin {
	bool set;
	unsigned int unit_id;
	struct rvl_ring_log *ring;
};
thread_local log_thread_origin thread_origin;

void
syslog_default(int priority, const char *text)
{
	syslog(priority, "%s", text);
}

int stderr_fd = -1;

void
stderr_default(const char *record)
{
	int fd = __atomic_load_n(&stderr_fd, __ATOMIC_ACQUIRE);

	if (fd < 0) {
		fputs(record, stderr);
		return;
	}
	// One write: records are shorter than a pipe's atomic size.
	if (write(fd, record, strlen(record)) < 0) {
		// Nobody is left to tell.
	}
}

// Records waiting for the "log" block; bounded, as nothing this early
// should log much.
constexpr size_t kHeldMax = 64;
struct held_record {
	int level;
	int ts_off;
	std::string text;
};
bool holding;
std::vector<held_record> held;
struct rvl_log_options held_defaults;

rvl_log_syslog_sink_t *syslog_sink = syslog_default;
rvl_log_stderr_sink_t *stderr_sink = stderr_default;

} // namespace

void
rvl_log_thread_set(unsigned int unit_id, struct rvl_ring_log *ring)
{
	thread_origin.set = true;
	thread_origin.unit_id = unit_id;
	thread_origin.ring = ring;
}

unsigned int
rvl_log_thread_unit(void)
{
	return thread_origin.set ? thread_origin.unit_id : 0;
}

struct rvl_ring_log *
rvl_log_thread_ring(void)
{
	return thread_origin.set ? thread_origin.ring : &process_ring;
}

struct rvl_ring_log *
rvl_log_process_ring(void)
{
	return &process_ring;
}

void
rvl_log_sinks_set(
    rvl_log_syslog_sink_t *to_syslog, rvl_log_stderr_sink_t *to_stderr)
{
	syslog_sink = to_syslog != NULL ? to_syslog : syslog_default;
	stderr_sink = to_stderr != NULL ? to_stderr : stderr_default;
}

const char *
rvl_strerror(int n)
{
	static thread_local char buf[256];
	int saved = errno;
	// The GNU strerror_r may return a static text instead of filling buf.
	const char *text = strerror_r(n, buf, sizeof buf);
	errno = saved;
	return text;
}

void
rvl_log_precursor(
    const char *fn, int line, struct rvl_log_entry *le, int *off, int *ts_off)
{
	time_t now = time(NULL);
	struct tm tm;
	size_t ts = 0;

	le->buf[0] = '\0';
	if (gmtime_r(&now, &tm) != NULL)
		ts = strftime(le->buf, sizeof le->buf, "%F %TZ ", &tm);
	le->buf[ts] = '\0';
	*ts_off = (int)ts;
	*off = (int)ts;

	int n = snprintf(le->buf + ts, sizeof le->buf - ts, "[%d/T%u] [%s:%d] ",
	    (int)getpid(), rvl_log_thread_unit(), fn, line);
	if (n < 0) {
		le->buf[ts] = '\0';
		return;
	}
	if ((size_t)n >= sizeof le->buf - ts)
		n = (int)(sizeof le->buf - ts - 1);
	*off = (int)ts + n;
}

namespace {

// Bytes of a record that are not UTF-8 (texts from outside quoted in a
// message) are written as \xNN, so a log reader never meets them raw.
void
escape_invalid_utf8(char *text, size_t capacity)
{
	size_t len = strlen(text);
	if (qf_utf8_valid_length(text, len) == len)
		return;
	char out[RVL_LOG_ENTRY_SIZE];
	size_t cap = capacity < sizeof out ? capacity : sizeof out;
	size_t o = 0;
	for (size_t i = 0; i < len;) {
		size_t n = qf_utf8_sequence(text + i, len - i);
		size_t need = n > 0 ? n : 4;
		// One byte stays for the line end, one for the terminator.
		if (o + need + 1 >= cap)
			break;
		if (n > 0)
			memcpy(out + o, text + i, n);
		else
			snprintf(out + o, 5, "\\x%02x", (unsigned char)text[i]);
		o += need;
		i += n > 0 ? n : 1;
	}
	// A cut record keeps its line end.
	if (len > 0 && text[len - 1] == '\n' && (o == 0 || out[o - 1] != '\n'))
		out[o++] = '\n';
	out[o] = '\0';
	memcpy(text, out, o + 1);
}

} // namespace

void
rvl_log_impl(bool to_syslog, bool to_stderr, struct rvl_log_entry *le, int off,
    int ts_off, int level, const char *format, ...)
{
	int saved = errno;
	va_list ap;

	va_start(ap, format);
	if ((size_t)off < sizeof le->buf - 1)
		vsnprintf(le->buf + off, sizeof le->buf - off, format, ap);
	va_end(ap);
	le->buf[sizeof le->buf - 1] = '\0';
	if ((size_t)off < sizeof le->buf - 1)
		escape_invalid_utf8(le->buf + off, sizeof le->buf - off);

	struct rvl_ring_log *ring = rvl_log_thread_ring();
	if (ring != NULL)
		rvl_ring_log_add(ring, le->buf, strlen(le->buf) + 1);
	// While holding, every level reaches syslog's mask, and only
	// rvl_log_stderr records bypass syslog.
	if (holding && to_syslog) {
		if (held.size() < kHeldMax)
			held.push_back({level, ts_off, le->buf});
		errno = saved;
		return;
	}
	if (to_syslog)
		syslog_sink(level, le->buf + ts_off);
	if (to_stderr)
		stderr_sink(le->buf);
	errno = saved;
}

void
rvl_log_stderr_redirect(int fd)
{
	__atomic_store_n(&stderr_fd, fd, __ATOMIC_RELEASE);
}

void
rvl_log_hold(void)
{
	held_defaults = rvl_log_options_inst;
	rvl_log_options_inst.severity_mask = UINT32_MAX;
	holding = true;
}

// The held records, under the masks now configured.
// What a failure on any thread hands over to, once set; what runs last
// before the process ends.
static void (*exit_handoff)(void);
static void (*exit_last)(void);

static void
log_release_held(void)
{
	for (const held_record &r : held) {
		if ((rvl_log_options_inst.severity_mask >> r.level) & 1u)
			syslog_sink(r.level, r.text.c_str() + r.ts_off);
		if ((rvl_log_options_inst.stderr_mask >> r.level) & 1u)
			stderr_sink(r.text.c_str());
	}
	held.clear();
	held.shrink_to_fit();
}

bool
rvl_log_read_levels(struct json_object *json, uint32_t *mask)
{
	static const struct {
		const char *name;
		uint32_t bits;
	} names[] = {
	    {"debug", 0x80},
	    {"info", 0x40},
	    {"notice", 0x20},
	    {"warning", 0x10},
	    {"error", 0x08},
	    {"critical", 0x04},
	    {"alert", 0x02},
	    {"emergency", 0x01},
	};

	if (!json_object_is_type(json, json_type_array)) {
		rvl_log_stderr(RVL_LOG_ERROR,
		    "logging level settings must be arrays of strings\n");
		return false;
	}
	size_t n = json_object_array_length(json);
	for (size_t i = 0; i < n; i++) {
		struct json_object *item = json_object_array_get_idx(json, i);
		if (!json_object_is_type(item, json_type_string)) {
			rvl_log_stderr(RVL_LOG_ERROR,
			    "each item in log level lists must be a string\n");
			return false;
		}
		const char *name = json_object_get_string(item);
		if (strcasecmp(name, "all") == 0) {
			*mask = UINT32_MAX;
			continue;
		}
		if (strcasecmp(name, "none") == 0) {
			*mask = 0;
			continue;
		}
		bool known = false;
		for (const auto &level : names) {
			if (strcasecmp(name, level.name) == 0) {
				*mask |= level.bits;
				known = true;
				break;
			}
		}
		if (!known) {
			rvl_log_stderr(
			    RVL_LOG_ERROR, "invalid log level %s\n", name);
			return false;
		}
	}
	return true;
}

bool
rvl_try_read_json_bool(struct json_object *json, const char *key, int value)
{
	struct json_object *v;

	if (!json_object_object_get_ex(json, key, &v))
		return true;
	if (!json_object_is_type(v, json_type_boolean) &&
	    !json_object_is_type(v, json_type_int))
		return false;
	bool on = json_object_is_type(v, json_type_boolean)
	    ? json_object_get_boolean(v)
	    : json_object_get_int64(v) != 0;
	if (on)
		rvl_log_options_inst.syslog_options |= value;
	return true;
}

void
rvl_exit_failure(void)
{
	void (*handoff)(void) =
	    __atomic_load_n(&exit_handoff, __ATOMIC_ACQUIRE);
	if (handoff != nullptr)
		handoff();
	rvl_exit_now(1);
}

void
rvl_exit_failure_handoff_set(void (*handoff)(void))
{
	__atomic_store_n(&exit_handoff, handoff, __ATOMIC_RELEASE);
}

void
rvl_exit_last_set(void (*last)(void))
{
	__atomic_store_n(&exit_last, last, __ATOMIC_RELEASE);
}

void
rvl_log_held_write(void)
{
	if (holding) {
		rvl_log_options_inst = held_defaults;
		holding = false;
	}
	log_release_held();
}

void
rvl_exit_now(int status)
{
	rvl_log_held_write();
	void (*last)(void) = __atomic_exchange_n(
	    &exit_last, static_cast<void (*)(void)>(nullptr), __ATOMIC_ACQ_REL);
	if (last != nullptr)
		last();
	fflush(stdout);
	fflush(stderr);
	_exit(status);
}

[[noreturn]] static void
log_config_fail(void)
{
	rvl_exit_failure();
}

void
rvl_log_subsystem_init(struct json_object *json)
{
	struct json_object *block = NULL, *v;
	bool was_holding = holding;

	if (holding) {
		rvl_log_options_inst = held_defaults;
		holding = false;
	}
	if (json != NULL)
		json_object_object_get_ex(json, "log", &block);
	if (block != NULL) {
		static const struct {
			const char *key;
			int bit;
			const char *message;
		} switches[] = {
		    {"console_direct", LOG_CONS,
		        "console_direct setting must have a boolean type\n"},
		    {"print_stderr", LOG_PERROR,
		        "print_stderr setting must have a boolean type\n"},
		    {"include_pid", LOG_PID,
		        "include_pid setting must have a boolean type\n"},
		};
		for (const auto &s : switches) {
			if (!rvl_try_read_json_bool(block, s.key, s.bit)) {
				rvl_log_stderr(RVL_LOG_ERROR, "%s", s.message);
				log_config_fail();
			}
		}

		if (json_object_object_get_ex(block, "prefix", &v)) {
			if (v == NULL) {
				rvl_log_stderr(RVL_LOG_ERROR,
				    "prefix setting must have a string type\n");
				log_config_fail();
			}
			// Any other type is taken in its JSON text form.
			char *prefix = strdup(json_object_get_string(v));
			if (prefix == NULL)
				abort();
			rvl_log_options_inst.prefix = prefix;
		}

		if (json_object_object_get_ex(block, "levels", &v)) {
			rvl_log_options_inst.severity_mask = 0;
			if (!rvl_log_read_levels(
			        v, &rvl_log_options_inst.severity_mask)) {
				rvl_log_stderr(RVL_LOG_ERROR,
				    "error reading logging levels\n");
				log_config_fail();
			}
		}

		if (json_object_object_get_ex(block, "stderr_levels", &v)) {
			if (!rvl_log_read_levels(
			        v, &rvl_log_options_inst.stderr_mask)) {
				rvl_log_stderr(RVL_LOG_ERROR,
				    "error reading stderr logging levels\n");
				log_config_fail();
			}
		} else {
			rvl_log_options_inst.stderr_mask =
			    rvl_log_options_inst.severity_mask;
		}
	}
	openlog(rvl_log_options_inst.prefix,
	    rvl_log_options_inst.syslog_options, LOG_DAEMON);
	if (was_holding)
		log_release_held();
}

namespace {

struct recurring_count {
	int64_t last_ms; // of the step and error's last line
	uint64_t since;  // failures counted since it
};

int64_t
recurring_monotonic_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct recurring_state {
	std::mutex lock;
	std::map<std::string, recurring_count> by_key;
	int64_t (*clock)(void) = recurring_monotonic_ms;
};

// Made on first use and never destroyed: a unit still running while the
// process exits (a disk's late flush) may log a failure then.
recurring_state &
recurring_get()
{
	static recurring_state *state = new recurring_state;
	return *state;
}

} // namespace

namespace {

// The line that gives the count of a key's failures held back since its
// last line, once they stopped (its window closed without another line).
std::string
recurring_held_line(const std::string &key, uint64_t since)
{
	size_t cut = key.find('\0');
	std::string step = key.substr(0, cut);
	std::string why = cut != std::string::npos ? key.substr(cut + 1) : "";
	return step + " failed: " + why + ": " + std::to_string(since) +
	    " more failed so since the last line, none since\n";
}

// Lets go of the keys whose window closed: the count each held back is
// put in `lines`, to be logged once the lock is let go. With `room`, the
// key whose last line is the oldest goes too when none closed (the table
// is full): it is counted again from its next failure, as a new key.
void
recurring_sweep(recurring_state &recurring, int64_t now, bool room,
    std::vector<std::string> &lines)
{
	auto oldest = recurring.by_key.end();
	for (auto it = recurring.by_key.begin();
	     it != recurring.by_key.end();) {
		const recurring_count &c = it->second;
		if (now - c.last_ms >= RVL_LOG_RECURRING_MS) {
			if (c.since != 0)
				lines.push_back(
				    recurring_held_line(it->first, c.since));
			it = recurring.by_key.erase(it);
			room = false;
			continue;
		}
		if (oldest == recurring.by_key.end() ||
		    c.last_ms < oldest->second.last_ms)
			oldest = it;
		++it;
	}
	if (room && oldest != recurring.by_key.end()) {
		if (oldest->second.since != 0)
			lines.push_back(recurring_held_line(
			    oldest->first, oldest->second.since));
		recurring.by_key.erase(oldest);
	}
}

void
recurring_log(const std::vector<std::string> &lines)
{
	for (const std::string &line : lines)
		rvl_log(RVL_LOG_WARNING, "%s", line.c_str());
}

} // namespace

bool
rvl_log_recurring(const char *step, const char *why, uint64_t *since)
{
	*since = 0;
	recurring_state &recurring = recurring_get();
	std::vector<std::string> lines;
	bool logged = true;
	{
		std::lock_guard<std::mutex> g(recurring.lock);
		int64_t now = recurring.clock();
		try {
			std::string key =
			    std::string(step != nullptr ? step : "") + '\0' +
			    (why != nullptr ? why : "");
			auto it = recurring.by_key.find(key);
			if (it == recurring.by_key.end()) {
				// A full table makes room: the keys whose
				// window closed go, else the oldest.
				if (recurring.by_key.size() >=
				    RVL_LOG_RECURRING_KEYS)
					recurring_sweep(
					    recurring, now, true, lines);
				recurring.by_key.emplace(
				    std::move(key), recurring_count{now, 0});
			} else if (now - it->second.last_ms <
			    RVL_LOG_RECURRING_MS) {
				it->second.since++;
				logged = false;
			} else {
				*since = it->second.since;
				it->second.since = 0;
				it->second.last_ms = now;
			}
		} catch (...) {
			// Without memory to count it, it is logged.
			logged = true;
		}
	}
	recurring_log(lines);
	return logged;
}

void
rvl_log_recurring_flush(void)
{
	recurring_state &recurring = recurring_get();
	std::vector<std::string> lines;
	{
		std::lock_guard<std::mutex> g(recurring.lock);
		try {
			recurring_sweep(
			    recurring, recurring.clock(), false, lines);
		} catch (...) {
			// Kept for the next flush.
		}
	}
	recurring_log(lines);
}

const char *
rvl_log_recurring_note(char *buf, uint64_t since)
{
	buf[0] = '\0';
	if (since != 0)
		snprintf(buf, RVL_LOG_RECURRING_NOTE_SIZE,
		    " (%llu more failed so since the last line)",
		    (unsigned long long)since);
	return buf;
}

void
rvl_log_recurring_clock_set(int64_t (*clock)(void))
{
	recurring_state &recurring = recurring_get();
	std::lock_guard<std::mutex> g(recurring.lock);
	recurring.clock = clock != nullptr ? clock : recurring_monotonic_ms;
	recurring.by_key.clear();
}
