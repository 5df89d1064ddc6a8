/*
 * Keeps the live scheduled reports and runs an external generator for those that are due. A
 * configuration event builds an rvl_report, writes its settings file, opens its persistent
 * deadline and swaps it into the mutex-guarded list. The unit's timer walks that list and passes
 * due entries to report_process, which starts the generator through the fork dispatcher;
 * report_join runs on completion, moves the deadline on and mails what was printed. Reports are
 * reference counted: the list holds one reference, while a dispatch walk and a running generator
 * take their own, so a replaced or deleted report stays valid until its last user lets go.
 */
#include "integrations/report.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "base/array.h"
#include "base/json_access.h"
#include "access/limits.h"
#include "tenancy/project.h"
#include "integrations/settings_file.h"
#include "mail/smtp.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "integrations/watcher.h"
#include "core/pu.h"
#include "core/smr.h"
#include "core/timer.h"
#include "services/fork.h"
#include "http/rest.h"
#include "base/log.h"
#include "mox/configuration/types.h"
#include "mox/mox.h"
#include "objstore/ns.h"
#include "services/pcounter.h"

namespace {

#define REPORT_GENERATOR_DEFAULT "/opt/vexlund/bin/ravlen-report"
// In seconds. A deadline is only looked at on a tick, so a report due at 06:00 can start up to
// half an hour later.
#define REPORT_INTERVAL 1800
// A report whose metadata is this word is started at every tick.
#define REPORT_DEBUG_WORD "debug"
// Counts successful starts in one tick. With five due reports that all succeed, successive ticks
// start 2, 2 and 1; the ones left over keep their past deadline and so stay due.
#define REPORT_DISPATCH_MAX 2

// Holds its own copies of the object's texts, so a run does not depend on the configuration
// object. report_create fills the plain fields before the report is published and they are only
// read afterwards; the atomics may change while other units look at them.
struct rvl_report {
	// Unix seconds of the next run, compared with time(NULL) at every tick.
	std::atomic<int64_t> deadline{0};
	int64_t id = 0;
	uint64_t project = 0;
	std::string title, period_text, rcpt;
	bool include_users = false;
	bool weekly = false;
	int day = 0, hour = 0;
	// The initial reference becomes the list's own once report_publish inserts the report.
	std::atomic<uint32_t> ref{1};
	// Persistent copy of the deadline, which lets a due run survive a restart.
	rvl_pcounter_t timestamp{};
	// Set once timestamp is open; report_destroy closes the counter only then.
	bool counter = false;
	// Failed runs in a row: report_join sets it back to zero on success.
	std::atomic<uint32_t> failures{0};
	std::string config; // "--config=..."
	bool debug = false;
};

// Guards the list itself. An entry is used outside the lock only after its reference count was
// raised under it.
std::mutex reports_mutex;
std::vector<rvl_report *> reports; // newest first
bool report_debug;
int64_t report_timer_interval = REPORT_INTERVAL;
std::string generator = REPORT_GENERATOR_DEFAULT;

// Closes the counter without unlinking it, so the stored deadline is still there for the report
// that replaces this one.
void
report_destroy(rvl_report *r)
{
	rvl_log(RVL_LOG_DEBUG, "Destroying [%s] [%p]...\n", r->title.c_str(),
	    (void *)r);
	if (r->counter)
		rvl_pcounter_close(&r->timestamp);
	delete r;
}

// fetch_sub returns the count before the decrement, so 1 means this caller held the last
// reference.
void
report_unref(rvl_report *r)
{
	if (r->ref.fetch_sub(1) == 1)
		report_destroy(r);
}

// Fits the callback form of rvl_smr_defer and drops the reference the list used to hold.
void
report_reclaim(void *p)
{
	report_unref(static_cast<rvl_report *>(p));
}

// The recipients text split at "," and " ", as a set (empty items kept).
std::set<std::string>
rcpt_split(const std::string &text)
{
	// The set removes duplicates and sorts: "b, a,b" becomes "", "a" and "b", the empty item
	// coming from the comma followed by a space.
	std::set<std::string> out;
	std::string item;
	for (char c : text) {
		if (c == ',' || c == ' ') {
			out.insert(item);
			item.clear();
		} else {
			item += c;
		}
	}
	// The last item has no separator after it, so it is added here. An empty text therefore gives
	// a set with one empty string, not an empty set.
	out.insert(item);
	return out;
}

// An empty item sorts first and leaves out empty, so no comma precedes the next one: "", "a", "b"
// becomes "a,b".
std::string
joined(const std::set<std::string> &set)
{
	std::string out;
	for (const std::string &s : set)
		out += (out.empty() ? "" : ",") + s;
	return out;
}

// The report's settings as a document; false when memory ran out.
bool
settings_document(const mox_configuration_report *o, rvl_project_t *p,
    json_object *widgets, std::string *out)
{
	json_object *d = json_object_new_object();
	// One flag gathers the outcome of all the puts, so failure is tested once, before the document
	// is rendered.
	bool ok = d != NULL;
	rvl_json_put_text(d, "timezone",
	    o->timezone != NULL ? o->timezone : "", &ok);
	rvl_json_put_text(d, "period", "week", &ok);
	rvl_json_put_text(d, "title", o->title != NULL ? o->title : "", &ok);
	rvl_json_put(d, "use_full_days", json_object_new_boolean(1), &ok);
	rvl_json_put_text(d, "universe",
	    p->universe != NULL ? p->universe->name : "", &ok);
	if (rvl_watcher_url_get() != NULL)
		rvl_json_put_text(d, "href", rvl_watcher_url_get(), &ok);
	// With include_users the recipients depend on who is in the universe at run time, so they are
	// left out of the file and report_process passes them as an argument.
	if (!o->include_users) {
		json_object *a = json_object_new_array();
		bool in = a != NULL;
		if (o->rcpt != NULL && *o->rcpt != '\0')
			for (const std::string &s : rcpt_split(o->rcpt))
				rvl_json_push(
				    a, json_object_new_string(s.c_str()), &in);
		rvl_json_put(d, "rcpt", a, &ok);
		ok = ok && in;
	}
	// json_object_get adds a reference for the document; the caller still holds its own and
	// releases it separately.
	rvl_json_put(d, "widgets", json_object_get(widgets), &ok);
	const char *text = ok ? rvl_json_text(d,
	                            JSON_C_TO_STRING_PLAIN |
	                                JSON_C_TO_STRING_NOSLASHESCAPE, NULL)
	                      : NULL;
	// Copied before the document is released, so the result does not depend on its lifetime.
	if (text != NULL)
		*out = text;
	json_object_put(d);
	return text != NULL;
}

// NULL with *why; *object tells the object's own refusal (its project,
// its values) from every other failure, the host's (memory, the project's
// folders and files), whose error number is *number when known.
rvl_report *
report_create(const mox_configuration_report *o, const char **why, bool *object,
    int32_t *number)
{
	*why = "internal error";
	*object = false;
	*number = 0;
	rvl_project_t *p = rvl_project_from_id((uint64_t)o->project);
	if (p == NULL) {
		*why = "project not found";
		*object = true;
		return NULL;
	}
	bool no_memory;
	const char *given = o->widgets != NULL ? o->widgets : "";
	json_object *widgets =
	    rvl_json_parse_text(given, strlen(given), &no_memory);
	// Only a text that cannot be parsed is the object's fault. When memory ran out, widgets stays
	// NULL and the test of built below reports ENOMEM.
	if (widgets == NULL && !no_memory) {
		*why = "malformed widgets field";
		*object = true;
		return NULL;
	}
	std::string doc;
	bool built = widgets != NULL &&
	    settings_document(o, p, widgets, &doc);
	json_object_put(widgets);
	if (!built) {
		*why = "internal allocation failure";
		*number = ENOMEM;
		return NULL;
	}

	auto *r = new (std::nothrow) rvl_report();
	if (r == NULL) {
		*why = "internal allocation failure";
		return NULL;
	}
	const char *period = o->period != NULL ? o->period : "";
	if (strcmp(period, "day") == 0) {
		r->weekly = false;
	} else if (strcmp(period, "week") == 0) {
		r->weekly = true;
	} else {
		*why = "invalid period";
		*object = true;
		delete r;
		return NULL;
	}
	// From here every failure is the host's.
	r->id = o->id;
	r->project = (uint64_t)o->project;
	r->title = o->title != NULL ? o->title : "";
	r->period_text = period;
	r->include_users = o->include_users != 0;
	r->day = (int)o->day;
	r->hour = (int)o->hour;
	if (o->rcpt != NULL)
		r->rcpt = o->rcpt;
	r->debug =
	    o->metadata != NULL && strcmp(o->metadata, REPORT_DEBUG_WORD) == 0;

	rvl_error_t e = {};
	// The project's "reports" folder holds both the settings file and the deadline counter.
	rvl_ns_t *ns =
	    rvl_project_child_ns_open(p, p->rvldb_storage, "reports", &e);
	if (ns == NULL) {
		*why = "failed to open reports namespace";
		delete r;
		return NULL;
	}
	char dir[4096];
	if (rvl_ns_path(dir, sizeof dir, ns, p->rvldb_storage) < 0) {
		*why = "failed to generate path";
		delete r;
		return NULL;
	}
	char name[64];
	// The object id in hexadecimal names both files: id 26 gives "1a.json" here and "1a.timestamp"
	// for the counter.
	snprintf(name, sizeof name, "%llx.json", (unsigned long long)r->id);
	int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dirfd == -1) {
		*why = "failed to open settings";
		delete r;
		return NULL;
	}
	// Cleared first, so that a failure which sets no errno is not reported with a number left over
	// from an earlier call.
	errno = 0;
	const char *fail = rvl_settings_file_sync(dirfd, name, doc);
	// Taken before close, which may change errno.
	int saved = errno;
	close(dirfd);
	if (fail != NULL) {
		*why = fail;
		*number = saved;
		delete r;
		return NULL;
	}
	int64_t deadline =
	    rvl_report_next_deadline(time(NULL), r->weekly, r->day, r->hour);
	char counter[64];
	snprintf(counter, sizeof counter, "%llx.timestamp",
	    (unsigned long long)r->id);
	bool created = false;
	// The sign is tested first, so a failed conversion (-1) is never cast to unsigned and stored
	// as a deadline far in the future.
	if (deadline < 0 ||
	    !rvl_pcounter_open(
	        &r->timestamp, ns, counter, (uint64_t)deadline, &created)) {
		*why = "failed to create timestamp counter";
		delete r;
		return NULL;
	}
	r->counter = true;
	int64_t stored = (int64_t)rvl_pcounter_load(&r->timestamp);
	// The earlier time wins, so a restart or an edit does not postpone a run that was missed: with
	// yesterday 06:00 stored and tomorrow 06:00 computed, the report is due at the next tick.
	if (!created && stored < deadline)
		deadline = stored;
	r->deadline.store(deadline);
	r->config = std::string("--config=") + dir + "/" + name;
	// The whole argument with its terminator has to fit in 4096 bytes.
	if (r->config.size() >= 4096) {
		*why = "failed to generate path";
		// The counter is open by now, so the plain delete used further up would no longer be
		// enough.
		report_destroy(r);
		return NULL;
	}
	return r;
}

// Replaces the live report of that id (if any) by r.
void
report_publish(rvl_report *r)
{
	rvl_report *old = NULL;
	{
		// Removal and insertion share one lock, so a walk sees either the old report or the new
		// one, never both or neither.
		std::lock_guard<std::mutex> g(reports_mutex);
		for (auto it = reports.begin(); it != reports.end(); ++it)
			if ((*it)->id == r->id) {
				old = *it;
				reports.erase(it);
				break;
			}
		reports.insert(reports.begin(), r);
	}
	if (old != NULL)
		rvl_smr_defer(report_reclaim, old);
}

// One generator run. It owns the strings that iov and the message point at, so it has to live
// until report_join deletes it.
struct report_task {
	rvl_fork_dispatch_message_t fork;
	rvl_report *report;
	std::vector<std::string> args;
	// Six is the longest command line report_process builds: generator, project, universe and
	// config, then the optional recipients and server URL.
	struct iovec iov[6];
	std::string smtp; // standard input: the mail-server settings
	rvl_cbuf_t *out = NULL;
	std::set<std::string> recipients;
};

// The closure is the heap copy of the address made in report_join; it is released here whether or
// not the mail went out.
void
mail_done(void *closure, bool success, const rvl_error_t *error)
{
	auto *to = static_cast<std::string *>(closure);
	if (!success)
		rvl_log(RVL_LOG_ERROR, "report mail to %s failed: %s\n",
		    to->c_str(), rvl_error_message(error));
	delete to;
}

void
report_join(rvl_fork_dispatch_message_t *msg, int rc)
{
	auto *t = static_cast<report_task *>(msg->cl);
	rvl_report *r = t->report;
	rvl_log(RVL_LOG_INFO, "[report] Completion: %s (%llx) = %d\n",
	    r->title.c_str(), (unsigned long long)r->id, rc);
	if (rc != 0) {
		// The deadline is left as it was, so the report is still due and is tried again on a later
		// tick.
		r->failures.fetch_add(1);
	} else {
		r->failures.store(0);
		// Counted from the time of completion, not from the old deadline, so several missed days
		// lead to one run instead of one for each day. A run started by rvl_report_send moves the
		// deadline as well.
		int64_t next = rvl_report_next_deadline(
		    time(NULL), r->weekly, r->day, r->hour);
		if (next >= 0) {
			// Memory and counter are updated together so that a restart resumes from the same
			// deadline.
			r->deadline.store(next);
			rvl_pcounter_store(&r->timestamp, (uint64_t)next);
		}
		// A generator that prints its report leaves the mailing to us.
		rvl_cbuf_t *out = rvl_fork_dispatch_message_stdout(msg);
		if (out != NULL) {
			size_t n = 0;
			const char *text = rvl_cbuf_memory(out, &n);
			std::string body(text, n);
			for (const std::string &to : t->recipients) {
				if (!rvl_smtp_address_valid(to.c_str()))
					continue;
				// Each mail completes by itself, so each gets its own copy of the address.
				auto *cl = new std::string(to);
				rvl_error_t e = {};
				// The body goes through "%s" so that percent signs in the generator's output are
				// not read as format directives.
				if (!rvl_smtp_send(to.c_str(), r->title.c_str(),
				        mail_done, cl, &e, "%s",
				        body.c_str())) {
					rvl_log(RVL_LOG_ERROR,
					    "report mail to %s failed: %s\n",
					    to.c_str(), rvl_error_message(&e));
					delete cl;
				}
			}
		}
	}
	// The message is embedded in the task, so it is taken down before the task is deleted.
	rvl_fork_dispatch_message_deinit(msg);
	delete t;
	report_unref(r);
}

// The set keeps an address shared by several users from being listed twice. A project without a
// universe gives no addresses.
std::set<std::string>
universe_emails(rvl_project_t *p)
{
	std::set<std::string> out;
	struct rvl_array *users = rvl_users_get();
	if (users == NULL || p->universe == NULL)
		return out;
	rvl_array_reader g(users);
	for (uint32_t i = 0; i < users->length; i++) {
		auto *u = static_cast<rvl_user_t *>(users->value[i]);
		if (u != NULL && u->universe_id == p->universe->id &&
		    u->email != NULL)
			out.insert(u->email);
	}
	return out;
}

// The caller must hold a reference for the whole call, since the run's own one is taken only just
// before the dispatch. True means the generator was started; its result reaches report_join later.
bool
report_process(rvl_report *r, const char *rcpt, rvl_error_t *error)
{
	rvl_log(RVL_LOG_INFO, "Processing [%s]...\n", r->title.c_str());
	rvl_project_t *p = rvl_project_from_id(r->project);
	if (p == NULL)
		return rvl_error_set(error, "project not found", ENOENT);
	auto *t = new (std::nothrow) report_task();
	if (t == NULL)
		return rvl_error_set(error, "out of memory", ENOMEM);
	rvl_fork_dispatch_message_init(&t->fork);
	t->report = r;
	t->args = {generator, std::string("--project=") + p->name,
	    std::string("--universe=") +
	        (p->universe != NULL ? p->universe->name : ""),
	    r->config};
	// An explicit list replaces the configured one. Otherwise include_users merges the universe's
	// users with the configured addresses, and without it the generator finds the recipients in
	// its settings file, so no argument is added.
	if (rcpt != NULL) {
		t->args.push_back(std::string("--rcpt=") + rcpt);
		t->recipients = rcpt_split(rcpt);
	} else if (r->include_users) {
		std::set<std::string> all = universe_emails(p);
		if (!r->rcpt.empty())
			for (const std::string &s : rcpt_split(r->rcpt))
				all.insert(s);
		t->args.push_back("--rcpt=" + joined(all));
		t->recipients = all;
	} else if (!r->rcpt.empty()) {
		t->recipients = rcpt_split(r->rcpt);
	}
	if (std::string url = rvl_rest_url(); !url.empty())
		t->args.push_back(std::move(url));
	rvl_log(RVL_LOG_DEBUG, "report: [%s] %s %s %s %s\n", t->args[0].c_str(),
	    t->args[1].c_str(), t->args[2].c_str(), t->args[3].c_str(),
	    t->args.size() > 4 ? t->args[4].c_str() : "");
	// Pointers are taken only after the last push_back, because a growing vector moves its
	// strings. The length includes the terminator: "--rcpt=a" counts 9 bytes.
	for (size_t i = 0; i < t->args.size(); i++) {
		t->iov[i].iov_base = const_cast<char *>(t->args[i].c_str());
		t->iov[i].iov_len = t->args[i].size() + 1;
	}
	t->fork.iovec = t->iov;
	t->fork.iovcnt = (int)t->args.size();
	t->fork.cl = t;
	t->fork.exec_timeout = 60;
	// The current mail-server settings, on standard input only.
	rvl_cbuf_t *smtp = rvl_cbuf_create(256);
	if (smtp != NULL && rvl_smtp_json(&smtp)) {
		size_t n = 0;
		const char *text = rvl_cbuf_memory(smtp, &n);
		t->smtp.assign(text, n);
	} else {
		// An empty object keeps standard input valid JSON when the mail settings cannot be
		// rendered.
		t->smtp = "{}";
	}
	if (smtp != NULL)
		rvl_cbuf_destroy(smtp);
	rvl_fork_set_dispatch_stdin(&t->fork, t->smtp.c_str());
	t->out = rvl_cbuf_create(1024);
	if (t->out != NULL)
		rvl_fork_set_dispatch_stdout(&t->fork, &t->out, true);

	rvl_fork_dispatch_t *dp = rvl_fork_tls_dispatcher(error);
	if (dp == NULL) {
		rvl_fork_dispatch_message_deinit(&t->fork);
		delete t;
		return false;
	}
	// Taken before the dispatch, so report_join has a reference to drop however soon it runs.
	r->ref.fetch_add(1);
	if (!rvl_fork_dispatch(dp, report_join, &t->fork)) {
		rvl_log(RVL_LOG_ERROR, "Dispatch failed.\n");
		rvl_fork_dispatch_message_deinit(&t->fork);
		delete t;
		report_unref(r);
		return rvl_error_set(error, "dispatch failed", EAGAIN);
	}
	return true;
}

void
report_dispatch(void)
{
	time_t now = time(NULL);
	std::vector<rvl_report *> held;
	{
		// The list is copied with a reference on each entry, so the lock is not held while
		// processes are started.
		std::lock_guard<std::mutex> g(reports_mutex);
		for (rvl_report *r : reports) {
			r->ref.fetch_add(1);
			held.push_back(r);
		}
	}
	unsigned started = 0;
	for (rvl_report *r : held) {
		// Once the limit is reached the loop still goes on, because every held reference has to be
		// dropped.
		if (started < REPORT_DISPATCH_MAX) {
			rvl_log(RVL_LOG_DEBUG, "Processing report %p...\n",
			    (void *)r);
			if (r->debug || now >= r->deadline.load()) {
				rvl_error_t e = {};
				// A start that fails does not use up a place, so the next due report can have it.
				if (report_process(r, NULL, &e))
					started++;
				if (started == REPORT_DISPATCH_MAX)
					rvl_log(RVL_LOG_DEBUG,
					    "%u reports "
					    "dispatched, others pending.",
					    started);
			}
		}
		report_unref(r);
	}
	if (started > 0)
		rvl_log(
		    RVL_LOG_INFO, "%u reports have been processed.\n", started);
}

// The timer is re-armed after the work, so the interval runs from the end of one tick to the start
// of the next.
void
report_interval(rvl_io_timer_t *timer)
{
	rvl_limits_periodic();
	report_dispatch();
	(void)rvl_io_timer_rearm(timer, report_timer_interval, "reports");
}

void
report_slave(void *)
{
	rvl_io_timer_t *timer = rvl_io_timer_delay_create(
	    report_timer_interval, report_interval, 0);
	if (timer == NULL || !rvl_io_timer_arm(timer)) {
		rvl_log(RVL_LOG_EMERG, "reports: failed to make the timer: %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
	rvl_pu_default_slave(NULL);
}

bool
report_event(mox_model_t *, mox_op_t op, mox_object_header_t *h, void *output,
    mox_error_t *error)
{
	auto *o = reinterpret_cast<mox_configuration_report *>(h);
	auto *live = static_cast<rvl_report *>(h->owner);
	switch (op) {
	case MOX_OP_CREATE:
	case MOX_OP_REFRESH:
	case MOX_OP_MUTATE: {
		const char *why = NULL;
		bool object = false;
		int32_t number = 0;
		// The replacement is built completely before the list is touched, so a refused change
		// leaves the published report in place.
		rvl_report *r = report_create(o, &why, &object, &number);
		if (r == NULL)
			return object ? mox_refuse_object(error, why)
			              : mox_refuse(error, why, number);
		report_publish(r);
		h->owner = r;
		return true;
	}
	case MOX_OP_DELETE:
		if (live == NULL)
			return true;
		{
			std::lock_guard<std::mutex> g(reports_mutex);
			reports.erase(
			    std::remove(reports.begin(), reports.end(), live),
			    reports.end());
		}
		// Deleted with its project, its deadline stays in the store:
		// set aside with it, or read again when the deletion is undone.
		if (live->counter &&
		    !rvl_project_goes_with(output, (uint64_t)o->project))
			rvl_pcounter_unlink(&live->timestamp);
		// Cleared so that a later operation on the object finds no live report.
		h->owner = NULL;
		rvl_smr_defer(report_reclaim, live);
		return true;
	case MOX_OP_STATE:
		if (live == NULL)
			return true;
		return rvl_cbuf_printf(static_cast<rvl_cbuf_t **>(output),
		           "\t\"deadline\" : %jd,\n\t\"references\" : %u,\n"
		           "\t\"failures\" : %u\n",
		           (intmax_t)live->deadline.load(), live->ref.load(),
		           live->failures.load()) >= 0;
	default:
		return true;
	}
}

} // namespace

int64_t
rvl_report_next_deadline(time_t now, bool weekly, int day, int hour)
{
	struct tm tm;
	if (gmtime_r(&now, &tm) == NULL)
		return -1;
	// Minutes and seconds are dropped so that the deadline falls on the full hour.
	tm.tm_sec = 0;
	tm.tm_min = 0;
	// timegm carries days past the end of a month. From Wednesday the 28th with day 1, 28 + 7 + 1
	// - 3 gives 33, which in a 30-day month is Monday the 3rd.
	if (weekly)
		tm.tm_mday += 7 + day - tm.tm_wday;
	else
		tm.tm_mday += 1;
	tm.tm_hour = hour;
	tm.tm_isdst = 0;
	time_t t = timegm(&tm);
	return t == (time_t)-1 ? -1 : (int64_t)t;
}

void
rvl_report_subsystem_init(struct json_object *configuration)
{
	rvl_log(RVL_LOG_DEBUG, "Initializing report subsystem.\n");
	json_object *block, *v;
	if (configuration != NULL &&
	    json_object_object_get_ex(configuration, "report", &block) &&
	    json_object_is_type(block, json_type_object)) {
		if (json_object_object_get_ex(block, "debug", &v) &&
		    json_object_is_type(v, json_type_boolean))
			report_debug = json_object_get_boolean(v);
		if (json_object_object_get_ex(block, "path", &v) &&
		    json_object_is_type(v, json_type_string))
			generator = json_object_get_string(v);
	}
	// Settled before the unit is spawned, because report_slave reads it to create its timer.
	report_timer_interval = report_debug ? 1 : REPORT_INTERVAL;
	// Its dispatcher to the mail unit is made at its start.
	if (rvl_pu_group_spawn_prepared(report_slave, NULL, 1,
	        RVL_PU_WORKLOAD_IDLE, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "report",
	        rvl_smtp_dispatch_prepare) == NULL) {
		rvl_log(RVL_LOG_EMERG, "Failed to spawn report unit.\n");
		rvl_exit_failure();
	}
}

bool
rvl_report_send(int64_t id, const char *rcpt, rvl_error_t *error)
{
	rvl_report *found = NULL;
	{
		// The reference is taken under the lock, so a deletion at the same moment cannot free the
		// report before it is processed.
		std::lock_guard<std::mutex> g(reports_mutex);
		for (rvl_report *r : reports)
			if (r->id == id) {
				found = r;
				r->ref.fetch_add(1);
				break;
			}
	}
	if (found == NULL)
		return rvl_error_client_set(error, "report not found", ENOENT);
	bool ok = report_process(found, rcpt, error);
	report_unref(found);
	// The caller gets one general message in place of the specific cause. Success only says that
	// the generator was started.
	if (!ok)
		return rvl_error_set(
		    error, "report not sent, contact support for details", EIO);
	return true;
}

// The report's project, for the request checks of api/report.
uint64_t
rvl_report_project(int64_t id, bool *found)
{
	std::lock_guard<std::mutex> g(reports_mutex);
	for (rvl_report *r : reports)
		if (r->id == id) {
			*found = true;
			return r->project;
		}
	*found = false;
	return 0;
}

void
_mox_i_register_report_1(void)
{
	mox_route("configuration/report", report_event, 0);
}
