#pragma once
// The one logging facility of the server.
//
// A record is "%F %TZ [pid/Tunit] [function:line] message", at most 1023
// characters plus NUL. It goes to syslog (without the time stamp) when its
// level is in the syslog mask, to standard error when it is in the
// standard-error mask, and into the ring of recent records of the calling
// thread (see rvl_log_thread_set).

#include <stddef.h>
#include <stdint.h>

struct json_object;
struct rvl_ring_log;

enum rvl_log_level {
	RVL_LOG_EMERG = 0,
	RVL_LOG_ALERT = 1,
	RVL_LOG_CRIT = 2,
	RVL_LOG_ERROR = 3,
	RVL_LOG_WARNING = 4,
	RVL_LOG_NOTICE = 5,
	RVL_LOG_INFO = 6,
	RVL_LOG_DEBUG = 7,
};

#define RVL_LOG_ENTRY_SIZE 1024
// Records each processing unit keeps in its ring.
#define RVL_LOG_RING_ITEMS 64

struct rvl_log_options {
	int syslog_options;     // openlog() option bits
	const char *prefix;     // syslog identity
	uint32_t severity_mask; // bit n: level n goes to syslog
	uint32_t stderr_mask;   // bit n: level n goes to standard error
};

// Written only during start-up, before other threads exist.
extern struct rvl_log_options rvl_log_options_inst;

struct rvl_log_entry {
	char buf[RVL_LOG_ENTRY_SIZE];
};

void rvl_log_precursor(
    const char *fn, int line, struct rvl_log_entry *le, int *off, int *ts_off);
void rvl_log_impl(bool to_syslog, bool to_stderr, struct rvl_log_entry *le,
    int off, int ts_off, int level, const char *format, ...)
    __attribute__((format(printf, 7, 8)));

// The mask test comes before anything else, so disabled levels cost nothing.
#define rvl_log(LEVEL, ...)                                                 \
	do {                                                                \
		const unsigned int rvl_log_lvl_ = (unsigned int)(LEVEL);    \
		if (((rvl_log_options_inst.severity_mask |                  \
		         rvl_log_options_inst.stderr_mask) >>               \
		        rvl_log_lvl_) &                                     \
		    1u) {                                                   \
			struct rvl_log_entry rvl_log_le_;                   \
			int rvl_log_off_, rvl_log_ts_off_;                  \
			rvl_log_precursor(__func__, __LINE__, &rvl_log_le_, \
			    &rvl_log_off_, &rvl_log_ts_off_);               \
			rvl_log_impl((rvl_log_options_inst.severity_mask >> \
			                 rvl_log_lvl_) &                    \
			        1u,                                         \
			    (rvl_log_options_inst.stderr_mask >>            \
			        rvl_log_lvl_) &                             \
			        1u,                                         \
			    &rvl_log_le_, rvl_log_off_, rvl_log_ts_off_,    \
			    (int)rvl_log_lvl_, __VA_ARGS__);                \
		}                                                           \
	} while (0)

// A record written to standard error only, whatever the masks say: the
// messages of start-up before logging is configured, and errors in the
// "log" block itself.
#define rvl_log_stderr(LEVEL, ...)                                    \
	do {                                                          \
		struct rvl_log_entry rvl_log_le_;                     \
		int rvl_log_off_, rvl_log_ts_off_;                    \
		rvl_log_precursor(__func__, __LINE__, &rvl_log_le_,   \
		    &rvl_log_off_, &rvl_log_ts_off_);                 \
		rvl_log_impl(false, true, &rvl_log_le_, rvl_log_off_, \
		    rvl_log_ts_off_, (int)(LEVEL), __VA_ARGS__);      \
	} while (0)

// Ends the process with status 1 once a failure that leaves it unable to
// run (at start-up, mostly) was logged: records still held for the "log"
// block are written, standard output and error are flushed, and the process
// ends with _exit(1). Units may already run: exit's destructors and exit
// handlers would free what they still read. The last step set by
// rvl_exit_last_set runs before (the daemon's removes the pid file and the
// console socket of a store it still holds), and a detached server's
// starting process sees the end before the ready byte and exits with 1.
[[noreturn]] void rvl_exit_failure(void);
// Once set, rvl_exit_failure hands the failure to handoff (on any thread),
// which ends the process in order and does not return. The daemon sets it
// once it serves.
void rvl_exit_failure_handoff_set(void (*handoff)(void));
// What runs last before the process ends through rvl_exit_now (and so
// rvl_exit_failure), once, after the held records are written.
void rvl_exit_last_set(void (*last)(void));
// Writes the records held so far, runs the last step and ends the process
// with status, without exit handlers.
[[noreturn]] void rvl_exit_now(int status);

// Reads the "log" block and opens syslog; a bad block ends the process with
// status 1 after a standard-error record.
void rvl_log_subsystem_init(struct json_object *json);
bool rvl_log_read_levels(struct json_object *json, uint32_t *mask);
bool rvl_try_read_json_bool(
    struct json_object *json, const char *key, int value);

// The system text for error number n, in a per-thread buffer of 256 bytes,
// valid until the next call on the thread. errno is preserved.
const char *rvl_strerror(int n);

// Per-thread origin of records. A processing unit calls this when it starts
// on its thread with its number and its ring; threads that never call it log
// as unit 0 into a process-wide ring. ring may be NULL to keep no records.
void rvl_log_thread_set(unsigned int unit_id, struct rvl_ring_log *ring);
unsigned int rvl_log_thread_unit(void);
struct rvl_ring_log *rvl_log_thread_ring(void);
// The ring of threads that are not processing units.
struct rvl_ring_log *rvl_log_process_ring(void);

// While fd is not -1, records for standard error are written to fd instead
// (a daemon passes its start-up messages on to the process that started it).
void rvl_log_stderr_redirect(int fd);

// From here until rvl_log_subsystem_init, records of rvl_log wait, and are
// then written under the masks the "log" block configures (rvl_log_stderr
// records are written at once). Start-up only, while the process has one
// thread, or threads joined before rvl_log_subsystem_init.
void rvl_log_hold(void);
// Writes the records held so far under the masks configured so far (the
// defaults when the "log" block was not read yet) and ends the hold: what
// ends the process calls it first, so that its last records are not lost.
void rvl_log_held_write(void);

// Output seams, for tests (this machine may have no syslog daemon). NULL
// restores the default (syslog(3) with "%s"; fputs to stderr).
typedef void rvl_log_syslog_sink_t(int priority, const char *text);
typedef void rvl_log_stderr_sink_t(const char *record);
void rvl_log_sinks_set(
    rvl_log_syslog_sink_t *to_syslog, rvl_log_stderr_sink_t *to_stderr);

// Failures that recur at one step (a refused submission, a bucket that
// cannot be made) are logged once per step and error, then at most once
// per RVL_LOG_RECURRING_MS, each line with the number of like failures
// since the last one, rather than once per failure. True when this failure
// is to be logged; *since is then the number of failures of its step and
// error counted since that step and error's last line (0 for the first).
// False when it is only counted (the caller may log it at DEBUG). Any
// thread. The table holds RVL_LOG_RECURRING_KEYS steps and errors at most:
// a new one past that makes room by letting go of those whose interval
// ended, else of the one whose last line is the oldest (a count it held
// back is written first).
#define RVL_LOG_RECURRING_MS 10000
#define RVL_LOG_RECURRING_KEYS 1024
bool rvl_log_recurring(const char *step, const char *why, uint64_t *since);
// Once the failures of a step and error stop, the count of those held
// back since its last line is written when its interval has ended ("<step>
// failed: <error>: N more failed so since the last line, none since"),
// and the step and error forgotten. Run by the maintenance unit's
// periodic timer, and on a full table.
void rvl_log_recurring_flush(void);
// The end of such a line: " (N more failed so since the last line)", or
// "" when since is 0. size: RVL_LOG_RECURRING_NOTE_SIZE.
#define RVL_LOG_RECURRING_NOTE_SIZE 64
const char *rvl_log_recurring_note(char *buf, uint64_t since);
// The clock of rvl_log_recurring, in milliseconds; replaceable by tests
// (NULL restores the monotonic clock), and the counts forgotten.
void rvl_log_recurring_clock_set(int64_t (*clock)(void));
