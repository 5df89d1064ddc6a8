// Converter tasks: the converter programs turn an upload's temporary
// directory into symbol files (or converted mappings) of the store. Runs go
// through the fork helpers, one at a time per project, in queuing order;
// each completion records the symbols and the archive and starts the next.
//
// A task whose run cannot be handed to the fork helpers fails its archive
// and the queue moves on, so a project's later uploads are never stuck
// behind it.
//
// A client that waits for its upload's conversion (a synchronous
// submission) registers a waiter before the upload is processed; queuing
// the upload's conversion moves the waiter onto its task, and the end of
// the task sends each waiter the outcome back to the unit it came from.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "core/pu.h"
#include "services/fork.h"
#include "base/fs.h"
#include "base/log.h"
#include "objstore/object.h"
#include "symstore/symdb_upload.h"

struct symbol_convert_task {
	rvl_fork_dispatch_message_t task;
	struct iovec iovec[6];
	std::string args[6];
	symbol_task_type_t type;
	rvl_symdb_t *db;
	std::string tag;
	std::string temp_path;
	std::string sym_path;
	struct timeval starttime;
	rvl_symbol_archive_object_t *ar;
	rvl_symbol_object_list_t objects;
	// The database went away while the run was out: the completion only
	// cleans up.
	bool orphaned;
	// Clients waiting for this conversion, and its outcome for them.
	rvl_symdb_convert_waiter_t *waiters;
	bool failed;
	// The failure is the upload's: the converter ran, ended by itself
	// and refused it, or wrote nothing for any of its files. Any other
	// is the server's.
	bool refused;
	std::string reason;
	std::string note;
	symbol_convert_task *next;
};

namespace {

constexpr time_t CONVERT_TIME_LIMIT = 3600;
constexpr size_t PATH_LIMIT = 4096;

// Held by a completion while it uses its database, and by the drain of a
// database that goes away: a completion never sees a freed database.
std::mutex orphan_lock;

const char *
converter_default(symbol_task_type_t type)
{
	switch (type) {
	case PDB_TASK:
		return "/opt/vexlund/bin/symconvert";
	case DSYM_TASK:
		return "/opt/vexlund/bin/symdump_mac";
	case ELF_TASK:
		return "/opt/vexlund/bin/symdump";
	case PROGUARD_TASK:
		return "/opt/vexlund/bin/proguard_convert";
	case SOURCEMAP_TASK:
		return rvl_symbol_sourcemap_convert_path();
	default:
		return nullptr;
	}
}

// The configuration key that names the converter of a task type.
const char *
converter_key(symbol_task_type_t type)
{
	switch (type) {
	case PDB_TASK:
		return "\"symbol_converters\" \"pdb\"";
	case DSYM_TASK:
		return "\"symbol_converters\" \"symdump_mac\"";
	case ELF_TASK:
		return "\"symbol_converters\" \"symdump\"";
	case PROGUARD_TASK:
		return "\"symbol_converters\" \"proguard\"";
	case SOURCEMAP_TASK:
		return "\"sourcemap\" \"convert_path\"";
	default:
		return "";
	}
}

// Why a converter program cannot be run at all ("not found", "is not an
// executable file"), or empty when it can.
std::string
converter_unusable(const char *path)
{
	struct stat st;
	if (path == nullptr || stat(path, &st) != 0)
		return "not found";
	if (!S_ISREG(st.st_mode) || access(path, X_OK) != 0)
		return "is not an executable file";
	return std::string();
}

// What a store that goes away tells the clients waiting on it.
const char *const STORE_CLOSED = "the project's symbol store was closed";

void *
waiter_run(rvl_pu_task_t *, void *cl)
{
	auto *w = static_cast<rvl_symdb_convert_waiter_t *>(cl);
	w->done(w, w->cl);
	return nullptr;
}

// Sends each waiter of the list its outcome, to run `done` on its unit.
void
waiters_notify(rvl_symdb_convert_waiter_t *list)
{
	rvl_pu_t *self = rvl_pu_current();
	while (list != nullptr) {
		rvl_symdb_convert_waiter_t *w = list;
		list = w->next;
		w->next = nullptr;
		// Only a unit with an event loop sends; the process is
		// ending when there is none.
		if (self != nullptr && (self->flags & RVL_PU_F_EPOLL) != 0)
			rvl_pu_send(w->pu, waiter_run, w, nullptr);
	}
}

// Gives the waiters of the list an outcome and appends them to *out.
void
waiters_settle(rvl_symdb_convert_waiter_t **list, bool failed,
    const std::string &reason, rvl_symdb_convert_waiter_t **out,
    const std::string &note = std::string(), bool refused = false)
{
	while (*list != nullptr) {
		rvl_symdb_convert_waiter_t *w = *list;
		*list = w->next;
		w->failed = failed;
		w->refused = refused;
		w->reason = reason;
		w->note = note;
		w->next = *out;
		*out = w;
	}
}

// The archive's errors, one after the other.
std::string
archive_errors(const rvl_symbol_archive_object_t *ar)
{
	std::string out;
	const char *p = (const char *)ar->object.errors.data;
	const char *end = p + ar->object.errors.length;
	while (p != nullptr && p < end) {
		size_t n = strnlen(p, (size_t)(end - p));
		if (n > 0)
			out += (out.empty() ? "" : "; ") + std::string(p, n);
		p += n + 1;
	}
	return out;
}

// The converted files that match no missing symbol of the project (same
// debug file and identifier; an image is known by its PDB's name), as the
// note a waiting client gets: at most kNoteNames are named. Empty when all
// match, or when the missing symbols cannot be read.
constexpr size_t kNoteNames = 8;

std::string
unmatched_note(rvl_symdb_t *db, const rvl_symbol_object_list_t *list)
{
	rvl_error_t e = {};
	if (!rvl_missing_symbol_refresh(db->source, &db->ms_cache, &e))
		return std::string();
	std::string note;
	size_t named = 0, more = 0;
	for (const rvl_symbol_object_t *o = list->head; o != nullptr;
	     o = o->next) {
		const mox_symbol_object_t *s = &o->object;
		std::string file = s->debug_file;
		if (rvl_symbol_suffix_match(s->debug_file, ".dll") ||
		    rvl_symbol_suffix_match(s->debug_file, ".exe"))
			file.replace(file.size() - 3, 3, "pdb");
		if (rvl_missing_symbol_lookup(
		        &db->ms_cache, file.c_str(), s->debug_id) != nullptr)
			continue;
		if (named == kNoteNames) {
			more++;
			continue;
		}
		note += std::string(named++ > 0 ? "; " : "") + file +
		    " with identifier " + s->debug_id;
	}
	if (named == 0)
		return std::string();
	if (more > 0)
		note += "; and " + std::to_string(more) + " more";
	return "no missing symbol of the project matches " + note;
}

void
objects_free(rvl_symbol_object_list_t *list)
{
	while (list->head != nullptr) {
		rvl_symbol_object_t *next = list->head->next;
		rvl_symbol_object_destroy(list->head);
		list->head = next;
	}
}

void
task_destroy(symbol_convert_task *t)
{
	objects_free(&t->objects);
	delete t;
}

int64_t
ms_since(const struct timeval &start)
{
	struct timeval now;
	gettimeofday(&now, nullptr);
	return (int64_t)(now.tv_sec - start.tv_sec) * 1000 +
	    (now.tv_usec - start.tv_usec) / 1000;
}

void
temp_remove(const std::string &path)
{
	if (!rvl_fs_rm_rf_at(AT_FDCWD, path.c_str()))
		rvl_log(RVL_LOG_ERROR,
		    "failed to unlink temporary directory %s\n", path.c_str());
}

bool
args_build(symbol_convert_task *t, rvl_error_t *error)
{
	const char *conv = rvl_symbol_converter_path(t->type);
	const char *first = t->objects.head != nullptr
	    ? t->objects.head->object.symbol_file
	    : nullptr;
	int n = 0;
	switch (t->type) {
	case PDB_TASK:
		t->args[0] = conv, t->args[1] = "-b", t->args[2] = "-r";
		t->args[3] = t->temp_path, t->args[4] = t->sym_path;
		n = 5;
		break;
	case DSYM_TASK:
	case ELF_TASK:
		t->args[0] = conv, t->args[1] = "-b", t->args[2] = "-R",
		t->args[3] = "-o";
		t->args[4] = t->sym_path, t->args[5] = t->temp_path;
		n = 6;
		break;
	case PROGUARD_TASK:
	case SOURCEMAP_TASK:
		if (first == nullptr)
			return rvl_error_set(error, "unkown task type", EINVAL);
		t->args[0] = conv, t->args[1] = first, t->args[2] = t->sym_path;
		n = 3;
		break;
	default:
		return rvl_error_set(error, "unkown task type", EINVAL);
	}
	for (int i = 0; i < n; i++) {
		t->iovec[i].iov_base = const_cast<char *>(t->args[i].c_str());
		t->iovec[i].iov_len = t->args[i].size() + 1;
	}
	rvl_fork_dispatch_message_init(&t->task);
	t->task.iovec = t->iovec;
	t->task.iovcnt = n;
	t->task.cl = t;
	t->task.exec_timeout = CONVERT_TIME_LIMIT;
	return true;
}

void symbol_convert_join(rvl_fork_dispatch_message_t *msg, int rc);

bool
dispatch(rvl_fork_dispatch_t *dp, symbol_convert_task *t)
{
	if (dp == nullptr ||
	    !rvl_fork_dispatch(dp, symbol_convert_join, &t->task)) {
		rvl_log(RVL_LOG_ERROR, "failed to dispatch task %s %s\n",
		    t->args[0].c_str(), t->temp_path.c_str());
		return false;
	}
	t->ar->object.status = RVL_SYMBOL_ARCHIVE_STATUS_PROCESSING;
	rvl_log(RVL_LOG_DEBUG, "[%p] dispatch task %s %s\n", (void *)t,
	    t->args[0].c_str(), t->temp_path.c_str());
	return true;
}

// Records the outcome of a run (or of a run that never started).
void
task_complete(symbol_convert_task *t, int rc)
{
	rvl_symdb_t *db = t->db;
	rvl_symbol_archive_object_t *ar = t->ar;
	rvl_error_t e = {}, insert_error = {};
	bool store = true, converted = false;
	if (rc != 0) {
		ar->object.status = RVL_SYMBOL_ARCHIVE_STATUS_FAILED;
		// The reason goes with the status, not only into the log. A
		// converter that ran is named by its file name: where it
		// lives is the server's. One that cannot run at all is the
		// server's fault: the archive's record (which any reader of
		// the project lists) names the key that sets it, the log its
		// path.
		const std::string &cmd = t->args[0];
		std::string unusable = converter_unusable(cmd.c_str());
		// Only a converter that ran and exited with a status refused
		// the upload; one ended by a signal (a fault, its time limit,
		// the memory killer), not started or not to be run failed.
		t->refused = rc > 0 && unusable.empty();
		if (!unusable.empty()) {
			rvl_log(RVL_LOG_ERROR,
			    "symbol converter %s %s: set the configuration key "
			    "%s to the program\n",
			    cmd.c_str(), unusable.c_str(),
			    converter_key(t->type));
			rvl_symdb_archive_error_add(ar,
			    "conversion failed: the converter cannot be run "
			    "(%s); set the configuration key %s to the program",
			    unusable.c_str(), converter_key(t->type));
		} else
			rvl_symdb_archive_error_add(ar,
			    "conversion failed: %s exited with status %d",
			    cmd.substr(cmd.rfind('/') + 1).c_str(), rc);
		objects_free(&t->objects);
	} else {
		ar->object.status = RVL_SYMBOL_ARCHIVE_STATUS_SUCCEEDED;
		int64_t elapsed = ms_since(t->starttime);
		int64_t total = 0;
		for (rvl_symbol_object_t *o = t->objects.head; o != nullptr;
		     o = o->next)
			total += o->object.file_size;
		if (total == 0)
			total = 1;
		bool mapping =
		    rvl_symbol_suffix_match(t->sym_path.c_str(), ".proguard") ||
		    rvl_symbol_suffix_match(t->sym_path.c_str(), ".sourcemap");
		// The upload's fault when the converter wrote nothing for
		// any of its files; a file that cannot be looked at is the
		// server's.
		bool unseen = false;
		rvl_symbol_object_t **link = &t->objects.head;
		while (*link != nullptr) {
			rvl_symbol_object_t *o = *link;
			const mox_symbol_object_t *s = &o->object;
			std::string expected;
			if (rvl_symbol_suffix_match(s->debug_file, ".dll") ||
			    rvl_symbol_suffix_match(s->debug_file, ".exe")) {
				std::string pdb = s->debug_file;
				pdb.replace(pdb.size() - 3, 3, "pdb");
				expected = t->sym_path + "/" + pdb + "/" +
				    s->debug_id + "/" + s->symbol_file;
			} else if (mapping) {
				expected = t->sym_path;
			} else {
				expected = t->sym_path + "/" + s->debug_file +
				    "/" + s->debug_id + "/" + s->symbol_file;
			}
			struct stat st;
			if (stat(expected.c_str(), &st) != 0) {
				if (errno != ENOENT && errno != ENOTDIR)
					unseen = true;
				ar->object.num_bad++;
				rvl_symdb_archive_error_add(
				    ar, "failed to convert %s", s->debug_file);
				*link = o->next;
				rvl_symbol_object_destroy(o);
				continue;
			}
			o->object.convert_time = elapsed * s->file_size / total;
			link = &o->next;
		}
		converted = t->objects.head != nullptr;
		t->refused = !converted && !unseen;
		// Judged before storing, which resolves the missing symbols
		// the files stand for.
		if (converted && !mapping && t->waiters != nullptr)
			t->note = unmatched_note(db, &t->objects);
		if (converted &&
		    !rvl_symbol_insert(
		        db->source, &db->cache, &t->objects, &insert_error)) {
			rvl_log(RVL_LOG_ERROR,
			    "failed to update symdb cache: %s\n",
			    rvl_error_message(&insert_error));
			store = false;
		}
	}
	if (store &&
	    !rvl_symbol_archive_insert(db->source, &db->archive_cache, ar, &e))
		rvl_log(RVL_LOG_ERROR, "failed to update symdb cache: %s\n",
		    rvl_error_message(&e));
	// Nothing of the upload converted is a failure for its client; the
	// upload's own only where the converter refused it.
	t->failed = !converted || !store;
	if (!store)
		t->refused = false;
	if (t->failed) {
		t->reason = archive_errors(ar);
		if (!store)
			t->reason += std::string(t->reason.empty() ? "" : "; ") +
			    "failed to record the symbols: " +
			    rvl_error_message(&insert_error);
		if (t->reason.empty())
			t->reason = "nothing was converted";
	}
	if (rc != 0)
		rvl_log(RVL_LOG_ERROR, "%s has failed rc=%d for %s\n",
		    t->args[0].c_str(), rc, t->temp_path.c_str());
	else
		rvl_log(RVL_LOG_DEBUG, "%s returns successfully %s\n",
		    t->args[0].c_str(), t->temp_path.c_str());
}

void
pop_head(rvl_symdb_t *db)
{
	symbol_convert_task *head = db->symbol_convert_queue.head;
	db->symbol_convert_queue.head = head->next;
	if (head->next == nullptr)
		db->symbol_convert_queue.tail = &db->symbol_convert_queue.head;
}

// The waiters registered for the upload object `oid`, out of the pending
// list. Under the queue mutex.
rvl_symdb_convert_waiter_t *
waiters_take(rvl_symdb_t *db, uint64_t oid)
{
	rvl_symdb_convert_waiter_t *taken = nullptr;
	rvl_symdb_convert_waiter_t **link = &db->symbol_convert_queue.waiters;
	while (*link != nullptr) {
		rvl_symdb_convert_waiter_t *w = *link;
		if (w->oid != oid) {
			link = &w->next;
			continue;
		}
		*link = w->next;
		w->next = taken;
		taken = w;
	}
	return taken;
}

// Unlinks the head, whose run is over, and starts the next task; a task
// that cannot start fails at once and the one after it is tried. The queue
// mutex is held throughout, so an upload queued meanwhile never starts a
// second run. Called under the orphan lock.
void
queue_advance(rvl_symdb_t *db, rvl_fork_dispatch_t *dp)
{
	rvl_symdb_convert_waiter_t *settled = nullptr;
	pthread_mutex_lock(&db->symbol_convert_queue.mutex);
	symbol_convert_task *done = db->symbol_convert_queue.head;
	pop_head(db);
	waiters_settle(&done->waiters, done->failed, done->reason, &settled,
	    done->note, done->refused);
	for (;;) {
		symbol_convert_task *next = db->symbol_convert_queue.head;
		if (next == nullptr || dispatch(dp, next))
			break;
		pop_head(db);
		temp_remove(next->temp_path);
		task_complete(next, -1);
		waiters_settle(
		    &next->waiters, next->failed, next->reason, &settled);
		rvl_object_index_delref(next);
		task_destroy(next);
	}
	pthread_mutex_unlock(&db->symbol_convert_queue.mutex);
	waiters_notify(settled);
}

void
symbol_convert_join(rvl_fork_dispatch_message_t *msg, int rc)
{
	auto *t = static_cast<symbol_convert_task *>(msg->cl);
	temp_remove(t->temp_path);
	{
		std::lock_guard<std::mutex> hold(orphan_lock);
		if (!t->orphaned) {
			task_complete(t, rc);
			rvl_error_t e = {};
			queue_advance(t->db, rvl_fork_tls_dispatcher(&e));
		} else {
			rvl_symdb_convert_waiter_t *settled = nullptr;
			waiters_settle(
			    &t->waiters, true, STORE_CLOSED, &settled);
			waiters_notify(settled);
		}
	}
	rvl_object_index_delref(t);
	task_destroy(t);
}

} // namespace

const char *
rvl_symbol_converter_path(symbol_task_type_t type)
{
	const char *configured = rvl_symbol_converter_configured(type);
	return configured != nullptr ? configured : converter_default(type);
}

void
rvl_symbol_converters_check(void)
{
	for (int i = 0; i < UNKNOWN_TASK; i++) {
		auto type = (symbol_task_type_t)i;
		const char *path = rvl_symbol_converter_path(type);
		std::string unusable = converter_unusable(path);
		if (unusable.empty())
			continue;
		rvl_log(RVL_LOG_WARNING,
		    "symbol converter %s %s: the uploads it converts fail "
		    "until the configuration key %s names the program\n",
		    path != nullptr ? path : "(none)", unusable.c_str(),
		    converter_key(type));
	}
}

bool
rvl_symdb_symbol_convert(rvl_symdb_t *db, const char *tag,
    symbol_task_type_t type, const char *temp_path, const char *sym_path,
    rvl_symbol_object_list_t *list, rvl_symbol_archive_object_t *ar,
    rvl_error_t *error)
{
	rvl_fork_dispatch_t *dp = rvl_fork_tls_dispatcher(error);
	if (dp == nullptr)
		return false;
	auto *t = new (std::nothrow) symbol_convert_task();
	if (t == nullptr)
		return rvl_error_set(error, "failed to allocate task", ENOMEM);
	t->objects.head = list->head;
	list->head = nullptr;
	ar->object.status = RVL_SYMBOL_ARCHIVE_STATUS_QUEUED;
	gettimeofday(&t->starttime, nullptr);
	t->type = type;
	t->db = db;
	t->ar = ar;
	t->tag = tag;
	t->temp_path = temp_path;
	t->sym_path = sym_path;
	if (!args_build(t, error)) {
		task_destroy(t);
		return false;
	}
	rvl_object_index_addref(t);
	pthread_mutex_lock(&db->symbol_convert_queue.mutex);
	if (db->symbol_convert_queue.closed) {
		pthread_mutex_unlock(&db->symbol_convert_queue.mutex);
		rvl_object_index_delref(t);
		task_destroy(t);
		return rvl_error_set(
		    error, "symbol store is closing", ESHUTDOWN);
	}
	bool first = db->symbol_convert_queue.head == nullptr;
	*db->symbol_convert_queue.tail = t;
	db->symbol_convert_queue.tail = &t->next;
	t->waiters = waiters_take(db, (uint64_t)ar->object.oid);
	bool started = !first || dispatch(dp, t);
	pthread_mutex_unlock(&db->symbol_convert_queue.mutex);
	if (!started) {
		// Failed at once; the caller's directory is the task's now.
		std::lock_guard<std::mutex> hold(orphan_lock);
		temp_remove(t->temp_path);
		task_complete(t, -1);
		rvl_object_index_delref(t);
		// t is still the head: advancing unlinks it and starts the rest.
		queue_advance(db, dp);
		task_destroy(t);
	}
	return true;
}

void
rvl_symdb_convert_queue_drain(rvl_symdb_t *db)
{
	std::lock_guard<std::mutex> hold(orphan_lock);
	rvl_symdb_convert_waiter_t *settled = nullptr;
	pthread_mutex_lock(&db->symbol_convert_queue.mutex);
	db->symbol_convert_queue.closed = true;
	symbol_convert_task *t = db->symbol_convert_queue.head;
	db->symbol_convert_queue.head = nullptr;
	db->symbol_convert_queue.tail = &db->symbol_convert_queue.head;
	waiters_settle(&db->symbol_convert_queue.waiters, true, STORE_CLOSED,
	    &settled);
	pthread_mutex_unlock(&db->symbol_convert_queue.mutex);
	// The head is out with a fork helper: its completion frees it and
	// answers its waiters.
	bool running = true;
	while (t != nullptr) {
		symbol_convert_task *next = t->next;
		if (running) {
			t->orphaned = true;
			running = false;
		} else {
			waiters_settle(
			    &t->waiters, true, STORE_CLOSED, &settled);
			temp_remove(t->temp_path);
			rvl_object_index_delref(t);
			task_destroy(t);
		}
		t = next;
	}
	waiters_notify(settled);
}

rvl_symdb_convert_waiter_t *
rvl_symdb_convert_wait(rvl_symdb_t *db, uint64_t oid,
    rvl_symdb_convert_done_t *done, void *cl, rvl_error_t *error)
{
	rvl_pu_t *self = rvl_pu_current();
	if (self == nullptr || (self->flags & RVL_PU_F_EPOLL) == 0) {
		rvl_error_set(error, "no unit to be answered on", EINVAL);
		return nullptr;
	}
	auto *w = new (std::nothrow) rvl_symdb_convert_waiter_t();
	if (w == nullptr) {
		rvl_error_set(error, "out of memory", ENOMEM);
		return nullptr;
	}
	w->oid = oid;
	w->pu = self;
	w->done = done;
	w->cl = cl;
	pthread_mutex_lock(&db->symbol_convert_queue.mutex);
	if (db->symbol_convert_queue.closed) {
		pthread_mutex_unlock(&db->symbol_convert_queue.mutex);
		delete w;
		rvl_error_set(error, "symbol store is closing", ESHUTDOWN);
		return nullptr;
	}
	w->next = db->symbol_convert_queue.waiters;
	db->symbol_convert_queue.waiters = w;
	pthread_mutex_unlock(&db->symbol_convert_queue.mutex);
	return w;
}

bool
rvl_symdb_convert_wait_taken(rvl_symdb_t *db, rvl_symdb_convert_waiter_t *w)
{
	pthread_mutex_lock(&db->symbol_convert_queue.mutex);
	bool pending = false;
	for (rvl_symdb_convert_waiter_t **link =
	         &db->symbol_convert_queue.waiters;
	     *link != nullptr; link = &(*link)->next) {
		if (*link == w) {
			*link = w->next;
			pending = true;
			break;
		}
	}
	pthread_mutex_unlock(&db->symbol_convert_queue.mutex);
	if (pending)
		delete w;
	return !pending;
}

void
rvl_symdb_convert_waiter_free(rvl_symdb_convert_waiter_t *w)
{
	delete w;
}
