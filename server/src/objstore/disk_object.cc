// Object files on a disk: the file-name grammar, state renames, orphaning,
// unlinking and the disk backend's operations table.
//
//   <namespace>/_objects/<bucket>/<state><id>.<ext>[:<fork name>]
//
// bucket = id >> 16 as "%04lX"; state = "stage." | "ready." | "reindex." |
// "retry." | "tx."; id as "%04lX" (the txid for "tx." files, else the
// rxid). A start renames each "ready." file "reindex." before it indexes
// it, and a "reindex." one (an interrupted indexing) "retry.": a "retry."
// file found at start was interrupted twice and is set aside.
#include "objstore/disk_object.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <inttypes.h>
#include <mutex>
#include <unordered_map>

#include "core/histogram.h"
#include "core/tsc.h"
#include "objstore/disk.h"
#include "objstore/disk_flush.h"
#include "core/pu.h"
#include "base/invariant.h"
#include "base/log.h"
#include "objstore/ns.h"
#include "base/misc.h"

namespace {

const char *const kExtensions[RVL_OBJECT_FORMAT_COUNT] = {
    "vxt",
    "json",
    "dmp",
    "symbols",
    "pdb",
    "plcrash",
    "proguard",
    "sourcemap",
    "blob",
};

const char *
state_prefix(uint32_t flags)
{
	bool stage = flags & RVL_OBJECT_F_STAGE,
	     ready = flags & RVL_OBJECT_F_READY;
	bool reindex = flags & RVL_OBJECT_F_REINDEX,
	     tx = flags & RVL_OBJECT_F_TX;

	rvl_assert(!(stage && ready));
	if (stage)
		return "stage.";
	if (ready)
		return "ready.";
	if (reindex) {
		rvl_assert(!tx);
		return flags & RVL_OBJECT_F_RETRIED ? "retry." : "reindex.";
	}
	if (tx)
		return "tx.";
	return nullptr;
}

bool
is_regular_at(int dirfd, const char *name)
{
	struct stat st;
	return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    S_ISREG(st.st_mode);
}

bool
is_directory_at(int dirfd, const char *name)
{
	struct stat st;
	return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    S_ISDIR(st.st_mode);
}

// How a rename treats an existing destination.
enum rename_mode {
	RENAME_STRICT = 0, // replaced, an error only when the source is missing
	RENAME_IDEMPOTENT = 1, // the rename was done before: accepted
	RENAME_EXCLUSIVE = 2,  // never replaced: an existing destination is a
	// collision, unless the source is gone (done before)
};

// Renames within one `_objects` directory.
bool
rename_step(int from_dir, const char *from, int to_dir, const char *to,
    int mode, rvl_error_t *error)
{
	bool allow_existing = mode != RENAME_STRICT;
	rvl_tsc_t stamp;
	rvl_histogram_start(&rvl_disk_rename_latency, &stamp);
	int r = mode == RENAME_EXCLUSIVE
	    ? renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE)
	    : renameat(from_dir, from, to_dir, to);
	int e = errno;
	rvl_histogram_stop(&rvl_disk_rename_latency, stamp);
	if (r == 0)
		return true;
	if (mode == RENAME_EXCLUSIVE && e == EEXIST)
		return rvl_error_storage_set(
		    error, "transaction id collision", EEXIST);
	if (allow_existing && is_regular_at(to_dir, to))
		return true;
	return rvl_error_storage_printf(
	    error, e, "rename failed: %s", rvl_strerror(e));
}

// A rename into a bucket directory that does not exist yet (or that a
// namespace walk removed as empty) creates it and tries once more; buckets
// are not looked up before every rename. A bucket that cannot be made is
// the failure (not the rename's "No such file or directory").
bool
rename_into_bucket(rvl_ns_backend_t *nsb, int objdir, const char *from,
    const char *to, int mode, rvl_error_t *error)
{
	// A bucket this start has not made nor seen is made first: a file
	// never goes into one whose name another unit has not flushed yet.
	if (!rvl_disk_bucket_known(nsb, to) &&
	    !rvl_disk_bucket_make(nsb, objdir, to, error))
		return false;
	rvl_error_t first = {};
	if (rename_step(objdir, from, objdir, to, mode, &first))
		return true;
	if (rvl_error_code(&first) == ENOENT && is_regular_at(objdir, from)) {
		uint64_t bucket = 0;
		if (sscanf(to, "%" SCNx64 "/", &bucket) == 1)
			rvl_disk_bucket_forget(nsb, bucket);
		if (!rvl_disk_bucket_make(nsb, objdir, to, error))
			return false;
		return rename_step(objdir, from, objdir, to, mode, error);
	}
	if (error != nullptr)
		*error = first;
	return false;
}

// The bucket of filename ("<bucket>/<name>") into out, len bytes; false
// when it does not fit.
bool
bucket_of(const char *filename, char *out, size_t len)
{
	size_t n = (size_t)(strchr(filename, '/') - filename);
	if (n >= len)
		return false;
	memcpy(out, filename, n);
	out[n] = '\0';
	return true;
}

// Writes the bucket directory holding filename to disk, so that a rename
// into it survives a crash.
bool
sync_bucket(int objdir, const char *filename, rvl_error_t *error)
{
	char bucket[256];
	if (!bucket_of(filename, bucket, sizeof bucket))
		return rvl_error_set(
		    error, "bucket name too long", ENAMETOOLONG);
	int fd = openat(objdir, bucket, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	rvl_pu_wait_prepare();
	bool ok = fd >= 0 && fsync(fd) == 0;
	if (!ok)
		rvl_error_storage_printf(error, errno, "%s failed: %s",
		    fd < 0 ? "directory open" : "directory flush",
		    rvl_strerror(errno));
	if (fd >= 0)
		close(fd);
	return ok;
}

// The file name of obj with the flags and identifier given: read from its
// location field by field, never from a copy of the whole record, whose
// reference count and flags other units change meanwhile.
bool
filename_as(
    char *buf, size_t len, const rvl_object_t *obj, uint32_t flags, uint64_t id)
{
	rvl_object_t view = {};
	view.loc.ns = obj->loc.ns;
	view.loc.name = obj->loc.name;
	view.loc.format = obj->loc.format;
	view.loc.flags = flags;
	view.loc.id.value = id;
	return rvl_disk_object_filename(buf, len, &view);
}

rvl_disk_flusher_t *
flusher_of(rvl_object_t *obj)
{
	if (!rvl_disk_cf.do_sync || obj->backend == nullptr)
		return nullptr;
	return rvl_disk_of(obj->backend->storage)->flusher;
}

// Moves obj's file to the name of obj with flags changed as asked; *objdir
// and `to` (256 bytes) get the directory and the new name. Whatever the
// result, a directory in *objdir (not -1) is in use for the caller, who
// puts it.
bool
rename_state(rvl_object_t *obj, uint32_t clear, uint32_t set,
    const uint64_t *new_id, int mode, int *objdir, char *to,
    rvl_error_t *error)
{
	char from[256];

	*objdir = -1;
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if (!rvl_disk_object_filename(from, sizeof from, obj) ||
	    !filename_as(to, 256, obj, (f & ~clear) | set,
	        new_id != nullptr ? *new_id : obj->loc.id.value))
		return rvl_error_set(error, "unable to generate path", EINVAL);
	*objdir = rvl_disk_objects_dir(obj->backend, error);
	if (*objdir < 0)
		return false;
	// The size and time of a file this process wrote came from its
	// writer at the commit (rvl_disk_object_written): no look-up. Only
	// a file known by name alone is looked up.
	if ((__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_LOCATED) == 0)
		rvl_disk_object_locate(obj, *objdir, from);
	bool ok =
	    rename_into_bucket(obj->backend, *objdir, from, to, mode, error);
	RVL_NS_LOG(RVL_LOG_DEBUG, obj->loc.ns, "%s: mv %s %s\n",
	    ok ? "success" : "failure", from, to);
	return ok;
}

// The same, the bucket written to disk afterwards when "sync" is on;
// *renamed (when not NULL) tells whether the rename was made, whatever
// the flush did.
bool
state_rename(rvl_object_t *obj, uint32_t clear, uint32_t set,
    const uint64_t *new_id, int mode, rvl_error_t *error,
    bool *renamed = nullptr)
{
	char to[256];
	int objdir;
	bool ok = rename_state(obj, clear, set, new_id, mode, &objdir, to, error);
	if (renamed != nullptr)
		*renamed = ok;
	if (ok && rvl_disk_cf.do_sync)
		ok = sync_bucket(objdir, to, error);
	if (objdir >= 0)
		rvl_disk_objects_dir_put(obj->backend);
	return ok;
}

// A bucket flush left to the disk's next round; nobody waits for it. The
// `_objects` directory stays in use until it is done.
struct bucket_req {
	rvl_disk_flush_req_t req; // first: the flusher hands it back
	rvl_ns_backend_t *nsb;
};

void
bucket_flushed(rvl_disk_flush_req_t *req)
{
	auto *b = reinterpret_cast<bucket_req *>(req);
	uint64_t since = 0;
	char note[RVL_LOG_RECURRING_NOTE_SIZE];
	if (!req->ok &&
	    rvl_log_recurring(
	        "bucket flush", rvl_error_message(&req->error), &since))
		rvl_log(RVL_LOG_ERROR, "Flushing the bucket %s failed: %s%s\n",
		    req->dir_name, rvl_error_message(&req->error),
		    rvl_log_recurring_note(note, since));
	rvl_disk_objects_dir_put(b->nsb);
	free(b);
}

// A rename of a file whose previous name is already on the disk (its
// ready rename was flushed before its commit ended): should a crash take
// the new name, the file is found under the old one and handled again
// from there. With "sync" on, its bucket is flushed by the disk's next
// round, shared with every rename made meanwhile, rather than here and
// alone; without a flusher (or off a unit with a loop), here.
bool
state_rename_shared(rvl_object_t *obj, uint32_t clear, uint32_t set,
    const uint64_t *new_id, int mode, rvl_error_t *error)
{
	rvl_disk_flusher_t *f = flusher_of(obj);
	if (f == nullptr || !rvl_disk_object_ready_deferrable(obj))
		return state_rename(obj, clear, set, new_id, mode, error);
	char to[256];
	int objdir = -1;
	rvl_ns_backend_t *nsb = obj->backend;
	bool ok =
	    rename_state(obj, clear, set, new_id, mode, &objdir, to, error);
	auto *b = ok ? static_cast<bucket_req *>(malloc(sizeof(bucket_req)))
	             : nullptr;
	if (b != nullptr) {
		rvl_disk_flush_req_init(&b->req);
		b->nsb = nsb;
		b->req.dir_at = objdir;
		b->req.done = bucket_flushed;
		b->req.detached = true;
		// The directory stays in use until the flush is done.
		if (bucket_of(to, b->req.dir_name, sizeof b->req.dir_name) &&
		    rvl_disk_flusher_submit(f, &b->req))
			return true;
		free(b);
	}
	if (ok)
		ok = sync_bucket(objdir, to, error);
	if (objdir >= 0)
		rvl_disk_objects_dir_put(nsb);
	return ok;
}

// A ready commit waiting for the disk's flusher.
struct ready_req {
	rvl_disk_flush_req_t req; // first: the flusher hands it back
	rvl_object_t *obj;
	rvl_ns_backend_t *nsb; // its `_objects` in use while dir_at is set
	rvl_buffer_t *buf;
	rvl_storage_flushed_cb_t *done;
	void *cl;
};

// On the flusher, once the file's data are on the disk: the ready rename,
// whose bucket the round flushes next.
bool
ready_step(rvl_disk_flush_req_t *req, rvl_error_t *error)
{
	auto *r = reinterpret_cast<ready_req *>(req);
	char to[256];
	int objdir;
	bool ok = rename_state(r->obj, RVL_OBJECT_F_STAGE, RVL_OBJECT_F_READY,
	    nullptr, RENAME_STRICT, &objdir, to, error);
	if (ok && !bucket_of(to, req->dir_name, sizeof req->dir_name))
		ok = rvl_error_set(error, "bucket name too long", EINVAL);
	if (!ok) {
		if (objdir >= 0)
			rvl_disk_objects_dir_put(r->nsb);
		return false;
	}
	// In use until the round has flushed it and sent the request back.
	req->dir_at = objdir;
	return true;
}

// Back on the unit that asked.
void
ready_done(rvl_disk_flush_req_t *req)
{
	auto *r = reinterpret_cast<ready_req *>(req);
	if (req->dir_at >= 0)
		rvl_disk_objects_dir_put(r->nsb);
	rvl_disk_buffer_commit_end(r->buf, req->ok);
	r->done(r->cl, req->stepped, req->ok ? nullptr : &req->error);
	free(r);
}

} // namespace

namespace {

// The buckets made (or found) since the start, per backend: a bucket is
// made once, by one unit, while the others wait; once its name is on the
// disk ("sync" on) any unit uses it without a system call.
enum class bucket_state { making, made };

struct bucket_key {
	const void *nsb;
	uint64_t bucket;
	bool
	operator==(const bucket_key &o) const
	{
		return nsb == o.nsb && bucket == o.bucket;
	}
};

struct bucket_key_hash {
	size_t
	operator()(const bucket_key &k) const
	{
		return std::hash<const void *>()(k.nsb) ^
		    std::hash<uint64_t>()(k.bucket * 0x9e3779b97f4a7c15ull);
	}
};

struct bucket_registry {
	std::mutex lock;
	std::condition_variable changed;
	std::unordered_map<bucket_key, bucket_state, bucket_key_hash> states;
};

bucket_registry &
buckets()
{
	static bucket_registry *r = new bucket_registry;
	return *r;
}

// The bucket of filename ("<bucket>/<name>") as a number.
bool
bucket_number(const char *filename, uint64_t *out)
{
	uint64_t v = 0;
	const char *p = filename;
	for (; *p != '/' && *p != '\0'; p++) {
		int d = rvl_hex_value(*p);
		if (d < 0 || v >> 60 != 0)
			return false;
		v = v << 4 | (uint64_t)d;
	}
	*out = v;
	return *p == '/' && p != filename;
}

} // namespace

bool
rvl_disk_bucket_known(rvl_ns_backend_t *nsb, const char *filename)
{
	uint64_t n;
	if (!bucket_number(filename, &n))
		return false;
	bucket_registry &r = buckets();
	std::lock_guard<std::mutex> g(r.lock);
	auto it = r.states.find({nsb, n});
	return it != r.states.end() && it->second == bucket_state::made;
}

void
rvl_disk_bucket_forget(rvl_ns_backend_t *nsb, uint64_t bucket)
{
	bucket_registry &r = buckets();
	std::lock_guard<std::mutex> g(r.lock);
	if (bucket != UINT64_MAX) {
		auto it = r.states.find({nsb, bucket});
		if (it != r.states.end() && it->second == bucket_state::made)
			r.states.erase(it);
		return;
	}
	for (auto it = r.states.begin(); it != r.states.end();)
		if (it->first.nsb == nsb && it->second == bucket_state::made)
			it = r.states.erase(it);
		else
			++it;
}

namespace {

// A bucket that could not be made or flushed, logged once per step and
// error with the count of like failures since (every report that needs
// the bucket meets the failure).
void
bucket_failed(const char *step, const char *what, const char *bucket, int e)
{
	uint64_t since = 0;
	char note[RVL_LOG_RECURRING_NOTE_SIZE];
	if (rvl_log_recurring(step, rvl_strerror(e), &since))
		rvl_log(RVL_LOG_ERROR, "%s bucket %s failed: %s%s\n", what,
		    bucket, rvl_strerror(e),
		    rvl_log_recurring_note(note, since));
}

} // namespace

bool
rvl_disk_bucket_make(
    rvl_ns_backend_t *nsb, int objdir, const char *filename, rvl_error_t *error)
{
	char bucket[256];
	uint64_t n;
	if (!bucket_of(filename, bucket, sizeof bucket) ||
	    !bucket_number(filename, &n)) {
		errno = ENAMETOOLONG;
		return rvl_error_storage_set(
		    error, "bucket name too long", ENAMETOOLONG);
	}
	bucket_registry &r = buckets();
	const bucket_key key = {nsb, n};
	{
		std::unique_lock<std::mutex> g(r.lock);
		for (;;) {
			auto it = r.states.find(key);
			if (it == r.states.end())
				break;
			if (it->second == bucket_state::made)
				return true;
			r.changed.wait(g);
		}
		r.states.emplace(key, bucket_state::making);
	}
	// Made by this unit alone from here: the others wait for its end.
	auto end = [&](bool made) {
		std::lock_guard<std::mutex> g(r.lock);
		if (made)
			r.states[key] = bucket_state::made;
		else
			r.states.erase(key);
		r.changed.notify_all();
		return made;
	};
	if (mkdirat(objdir, bucket, 0700) != 0) {
		int e = errno;
		// There before this start: its name is on the disk already.
		if (e == EEXIST && is_directory_at(objdir, bucket))
			return end(true);
		bucket_failed("bucket creation", "Making the", bucket, e);
		end(false);
		errno = e;
		return rvl_error_storage_printf(
		    error, e, "bucket creation failed: %s", rvl_strerror(e));
	}
	// A new bucket's name is in `_objects`: with "sync" on it is written
	// to disk before any file in it counts. One whose name could not be
	// flushed goes again (still empty: no unit used it meanwhile), so
	// that the next file made in it makes it anew rather than trust a
	// name that may not be there after a crash.
	if (rvl_disk_cf.do_sync)
		rvl_pu_wait_prepare();
	if (rvl_disk_cf.do_sync && fsync(objdir) != 0) {
		int e = errno;
		bucket_failed(
		    "new bucket flush", "Flushing the new", bucket, e);
		(void)unlinkat(objdir, bucket, AT_REMOVEDIR);
		end(false);
		errno = e;
		return rvl_error_storage_printf(
		    error, e, "new bucket flush failed: %s", rvl_strerror(e));
	}
	return end(true);
}

const char *
rvl_object_format_extension(rvl_object_format_t format)
{
	if ((unsigned)format >= RVL_OBJECT_FORMAT_COUNT) {
		fprintf(stderr, "should handle new object format\n");
		abort();
	}
	return kExtensions[format];
}

bool
rvl_disk_format_parse(const char *text, size_t len, rvl_object_format_t *out)
{
	for (unsigned f = 0; f < RVL_OBJECT_FORMAT_COUNT; f++) {
		// Source maps are never loaded from disk by the walk.
		if (f == RVL_OBJECT_FORMAT_SOURCEMAP)
			continue;
		if (strlen(kExtensions[f]) == len &&
		    memcmp(kExtensions[f], text, len) == 0) {
			*out = (rvl_object_format_t)f;
			return true;
		}
	}
	return false;
}

namespace {

// The digits of file names, upper-case: identifiers, buckets and the
// escapes of fork names.
constexpr char upper_hex[] = "0123456789ABCDEF";

// Bytes of a fork name never written verbatim into a file name: control
// characters, quotes, the backslash and the escape itself, each as "%XX".
bool
name_byte_escaped(unsigned char c)
{
	return c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' ||
	    c == '%';
}

// A file name being written: its text, or a length past any file name's
// once it does not fit.
struct name_text {
	char buf[512];
	size_t n = 0;

	void
	put(const char *s, size_t l)
	{
		if (n + l >= sizeof buf) {
			n = sizeof buf;
			return;
		}
		memcpy(buf + n, s, l);
		n += l;
		buf[n] = '\0';
	}
	void
	put(const char *s)
	{
		put(s, strlen(s));
	}
	// The value as "%04lX" writes it: upper-case digits, at least four.
	void
	hex(uint64_t v)
	{
		char text[16];
		size_t at = sizeof text;
		do {
			text[--at] = upper_hex[v & 15];
			v >>= 4;
		} while (v != 0 || at > sizeof text - 4);
		put(text + at, sizeof text - at);
	}
};

} // namespace

bool
rvl_disk_fork_name_encode(char *out, size_t cap, const char *name)
{
	size_t n = 0;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
		size_t need = name_byte_escaped(*p) ? 3 : 1;
		if (n + need >= cap)
			return false;
		if (need == 1) {
			out[n++] = (char)*p;
			continue;
		}
		out[n++] = '%';
		out[n++] = upper_hex[*p >> 4];
		out[n++] = upper_hex[*p & 15];
	}
	out[n] = '\0';
	return true;
}

bool
rvl_disk_fork_name_verbatim(const char *name)
{
	for (const char *p = name; *p != '\0'; p++) {
		if (*p == '%' && rvl_hex_value(p[1]) >= 0 &&
		    rvl_hex_value(p[2]) >= 0) {
			p += 2;
			continue;
		}
		if (name_byte_escaped((unsigned char)*p))
			return true;
	}
	return false;
}

void
rvl_disk_fork_name_decode(char *name)
{
	char *out = name;
	for (const char *p = name; *p != '\0'; p++) {
		int hi, lo;
		if (p[0] == '%' && (hi = rvl_hex_value(p[1])) >= 0 &&
		    (lo = rvl_hex_value(p[2])) >= 0) {
			*out++ = (char)(hi << 4 | lo);
			p += 2;
		} else {
			*out++ = *p;
		}
	}
	*out = '\0';
}

bool
rvl_disk_object_filename(char *buf, size_t len, const rvl_object_t *obj)
{
	const char *state =
	    state_prefix(__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE));
	if (state == nullptr) {
		RVL_NS_LOG(RVL_LOG_ERROR, obj->loc.ns,
		    "objflags %d: Invalid state\n", (int)obj->loc.flags);
		return false;
	}
	uint64_t id = obj->loc.id.value;
	const char *ext = rvl_object_format_extension(obj->loc.format);
	size_t cap = len < 255 ? len : 255; // at most 254 characters
	char fork[256];
	if (obj->loc.name != nullptr &&
	    !rvl_disk_fork_name_encode(fork, sizeof fork, obj->loc.name)) {
		if (len > 0)
			buf[0] = '\0';
		return false;
	}
	// "%04lX/%s%04lX.%s%s%s" of the bucket, the state, the identifier,
	// the extension and ":" with the fork name, written without printf:
	// every stored report names its file two or three times.
	name_text text;
	text.hex(id >> 16);
	text.put("/");
	text.put(state);
	text.hex(id);
	text.put(".");
	text.put(ext);
	if (obj->loc.name != nullptr) {
		text.put(":");
		text.put(fork);
	}
	if (text.n >= cap) {
		if (len > 0)
			buf[0] = '\0';
		return false;
	}
	memcpy(buf, text.buf, text.n + 1);
	// A fork name must stay one entry of its bucket.
	const char *slash = strchr(buf, '/');
	if (obj->loc.name != nullptr && strchr(slash + 1, '/') != nullptr) {
		buf[0] = '\0';
		return false;
	}
	return true;
}

namespace {

rvl_disk_ns_backend_t *
disk_nsb(rvl_ns_backend_t *nsb)
{
	return reinterpret_cast<rvl_disk_ns_backend_t *>(nsb);
}

// Under the list's lock, idle: nobody uses the descriptor.
void
objects_dir_close(rvl_lru_entry_t *e)
{
	auto *d = reinterpret_cast<rvl_disk_ns_backend_t *>(
	    reinterpret_cast<char *>(e) -
	    offsetof(rvl_disk_ns_backend_t, objects_use));
	int fd = __atomic_exchange_n(&d->objects_fd, -1, __ATOMIC_ACQ_REL);
	if (fd >= 0)
		close(fd);
}

// The `_objects` directories of every backend.
rvl_lru_t dirs =
    RVL_LRU_INITIALIZER(RVL_DISK_OBJECTS_DIRS_IDLE, objects_dir_close);

} // namespace

int
rvl_disk_objects_dir(rvl_ns_backend_t *nsb, rvl_error_t *error)
{
	rvl_disk_ns_backend_t *d = disk_nsb(nsb);
	rvl_lru_use(&dirs, &d->objects_use);
	int fd = __atomic_load_n(&d->objects_fd, __ATOMIC_ACQUIRE);
	if (fd >= 0)
		return fd;

	int dir = rvl_ns_backend_dir_open(nsb, nullptr);
	if (dir >= 0) {
		if (mkdirat(dir, "_objects", 0700) != 0 && errno != EEXIST) {
			int e = errno;
			close(dir);
			rvl_lru_put(&dirs, &d->objects_use);
			rvl_error_storage_set(error, rvl_strerror(e), e);
			return -1;
		}
		fd = openat(dir, "_objects",
		    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		int e = errno;
		close(dir);
		errno = e;
	}
	if (fd < 0) {
		// The error keeps its number, so that callers tell descriptors
		// running out apart.
		int e = errno;
		rvl_lru_put(&dirs, &d->objects_use);
		rvl_error_storage_set(error, rvl_strerror(e), e);
		return -1;
	}
	// Two units may open it at once: the first to publish its descriptor
	// wins, the other closes its own.
	int none = -1;
	if (!__atomic_compare_exchange_n(&d->objects_fd, &none, fd, false,
	        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		close(fd);
		return none;
	}
	rvl_lru_opened(&dirs, &d->objects_use);
	return fd;
}

void
rvl_disk_objects_dir_put(rvl_ns_backend_t *nsb)
{
	rvl_disk_ns_backend_t *d = disk_nsb(nsb);
	rvl_assert(__atomic_load_n(&d->objects_fd, __ATOMIC_ACQUIRE) >= 0);
	rvl_lru_put(&dirs, &d->objects_use);
}

void
rvl_disk_objects_dir_let_go(rvl_ns_backend_t *nsb)
{
	rvl_lru_close_idle(&dirs, &disk_nsb(nsb)->objects_use);
}

void
rvl_disk_objects_dir_forget(rvl_ns_backend_t *nsb)
{
	rvl_disk_bucket_forget(nsb, UINT64_MAX);
	rvl_disk_ns_backend_t *d = disk_nsb(nsb);
	rvl_lru_remove(&dirs, &d->objects_use);
	int fd = __atomic_exchange_n(&d->objects_fd, -1, __ATOMIC_ACQ_REL);
	if (fd >= 0)
		close(fd);
}

unsigned
rvl_disk_objects_dirs_open(unsigned *in_use)
{
	size_t used = 0;
	size_t n = rvl_lru_open_count(&dirs, &used);
	if (in_use != nullptr)
		*in_use = (unsigned)used;
	return (unsigned)n;
}

void
rvl_disk_object_stat_set(rvl_object_t *obj, const struct stat *st)
{
	__atomic_or_fetch(
	    &obj->loc.flags, RVL_OBJECT_F_LOCATED, __ATOMIC_ACQ_REL);
	obj->stat.ost_size = st->st_size;
	// Retention reads the time of a record in its namespace's table
	// from its own unit while a reader of the object locates it.
	__atomic_store_n(
	    &obj->stat.ost_ctime, (int64_t)st->st_ctim.tv_sec, __ATOMIC_RELAXED);
}

void
rvl_disk_object_written(rvl_object_t *obj, int64_t size)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	obj->stat.ost_size = size;
	__atomic_store_n(
	    &obj->stat.ost_ctime, (int64_t)now.tv_sec, __ATOMIC_RELAXED);
	__atomic_or_fetch(
	    &obj->loc.flags, RVL_OBJECT_F_LOCATED, __ATOMIC_ACQ_REL);
}

bool
rvl_disk_object_locate(rvl_object_t *obj, int objdir, const char *filename)
{
	struct stat st;
	if (fstatat(objdir, filename, &st, 0) != 0)
		return false;
	rvl_disk_object_stat_set(obj, &st);
	return true;
}

bool
rvl_disk_object_path(char *buf, size_t len, const rvl_object_t *obj)
{
	char name[256];
	if (!rvl_disk_object_filename(name, sizeof name, obj))
		return false;
	int n = snprintf(buf, len, "/_objects/%s", name);
	return n >= 0 && (size_t)n < len;
}

bool
rvl_disk_object_unlink(rvl_object_t *obj, rvl_error_t *error)
{
	char name[256];
	if (!rvl_disk_object_filename(name, sizeof name, obj))
		return rvl_error_set(error, "unable to generate path", EINVAL);
	rvl_disk_objects_dir_use use(obj->backend, error);
	int objdir = use.fd();
	if (objdir < 0)
		return false;
	bool ok = unlinkat(objdir, name, 0) == 0;
	int e = errno;
	rvl_log(RVL_LOG_DEBUG, "%s unlinking ofd %d '%s'%s%s\n",
	    ok ? "success" : "failure", objdir, name, ok ? "" : ": ",
	    ok ? "" : rvl_strerror(e));
	if (!ok)
		return rvl_error_storage_set(error, rvl_strerror(e), e);
	return true;
}

bool
rvl_disk_object_ready(rvl_object_t *obj, rvl_error_t *error)
{
	bool renamed = false;
	if (state_rename(obj, RVL_OBJECT_F_STAGE, RVL_OBJECT_F_READY, nullptr,
	        RENAME_STRICT, error, &renamed))
		return true;
	// Renamed, but its bucket could not be flushed: the file is known by
	// its new name, so that the refusal that follows removes it rather
	// than leave it to be indexed at the next start.
	if (renamed) {
		uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
		__atomic_store_n(&obj->loc.flags,
		    (f & ~RVL_OBJECT_F_STAGE) | RVL_OBJECT_F_READY,
		    __ATOMIC_RELEASE);
	}
	return false;
}

bool
rvl_disk_object_reindex(rvl_object_t *obj, rvl_error_t *error)
{
	// The count of begun indexings, on the disk: ready., then reindex.,
	// then retry.
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if (f & RVL_OBJECT_F_REINDEX)
		return state_rename(obj, 0, RVL_OBJECT_F_RETRIED, nullptr,
		    RENAME_IDEMPOTENT, error);
	return state_rename(obj, RVL_OBJECT_F_READY, RVL_OBJECT_F_REINDEX,
	    nullptr, RENAME_IDEMPOTENT, error);
}

bool
rvl_disk_object_ready_deferrable(rvl_object_t *obj)
{
	rvl_pu_t *pu = rvl_pu_current();
	return flusher_of(obj) != nullptr && pu != nullptr &&
	    (pu->flags & RVL_PU_F_EPOLL) != 0;
}

int
rvl_disk_object_ready_flushed(rvl_object_t *obj, rvl_buffer_t *buf,
    rvl_storage_flushed_cb_t *done, void *cl, rvl_error_t *error)
{
	if (!rvl_disk_object_ready_deferrable(obj))
		return 0;
	auto *r = static_cast<ready_req *>(calloc(1, sizeof(ready_req)));
	if (r == nullptr) {
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return -1;
	}
	rvl_disk_flush_req_init(&r->req);
	r->req.fd = rvl_disk_buffer_commit_begin(buf, error);
	if (r->req.fd < 0) {
		free(r);
		return -1;
	}
	r->req.step = ready_step;
	r->req.done = ready_done;
	r->obj = obj;
	r->nsb = obj->backend;
	r->buf = buf;
	r->done = done;
	r->cl = cl;
	if (!rvl_disk_flusher_submit(flusher_of(obj), &r->req)) {
		free(r);
		return 0;
	}
	return 1;
}

bool
rvl_disk_object_finalize_prepare(
    rvl_object_t *obj, uint64_t txid, rvl_error_t *error)
{
	char to[256];
	uint32_t f = __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE);
	if (!filename_as(to, sizeof to, obj,
	        (f & ~(RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX)) |
	            RVL_OBJECT_F_TX,
	        txid))
		return rvl_error_set(error, "unable to generate path", EINVAL);
	// The bucket of the final name, made before the row is written (its
	// failure indexes nothing); a bucket known made costs nothing. A
	// file already under the final name (a transaction counter that
	// went backwards) is not looked up here: the start raises the
	// counter past every file it finds, and the final rename never
	// replaces a file.
	if (rvl_disk_bucket_known(obj->backend, to))
		return true;
	rvl_disk_objects_dir_use use(obj->backend, error);
	int objdir = use.fd();
	if (objdir < 0)
		return false;
	return rvl_disk_bucket_make(obj->backend, objdir, to, error);
}

bool
rvl_disk_object_finalize(rvl_object_t *obj, uint64_t txid, rvl_error_t *error)
{
	rvl_assert(obj->loc.name != nullptr ||
	    (obj->loc.flags & RVL_OBJECT_F_TX) == 0);
	// A main object gets a fresh transaction id: a file already under that
	// name belongs to another object and is never replaced. A fork takes
	// its parent's id and replaces an older fork of the same name.
	return state_rename_shared(obj,
	    RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX, RVL_OBJECT_F_TX, &txid,
	    obj->loc.name == nullptr ? RENAME_EXCLUSIVE : RENAME_STRICT, error);
}

namespace {

// What a fatal signal on this thread needs to set its report aside: the
// objects directory, the file's name there and its name in `_orphans`.
struct crash_guard {
	bool armed;
	rvl_ns_backend_t *nsb; // its `_objects` in use while not NULL
	int objdir;
	char name[256];
	char orphan[300];
	const char *what; // the log line's text before the orphan's name
};
thread_local crash_guard guard;

constexpr int guarded_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous[sizeof guarded_signals / sizeof *guarded_signals];

std::atomic<uint64_t> orphans_found{0};

void
write_text(const char *text)
{
	(void)!write(STDERR_FILENO, text, strlen(text));
}

// Async-signal-safe: renames, then hands the signal to the handler that
// was there before (a fault comes back as the instruction runs again; a
// signal sent or raised, an abort among them, is raised again here, since
// abort() raises its second one with the default action).
void
on_fatal(int sig, siginfo_t *info, void *)
{
	if (guard.armed) {
		guard.armed = false;
		(void)mkdirat(guard.objdir, "_orphans", 0700);
		if (renameat(guard.objdir, guard.name, guard.objdir,
		        guard.orphan) == 0) {
			write_text(guard.what);
			write_text(guard.orphan);
			write_text("\n");
		}
	}
	for (size_t i = 0; i < sizeof guarded_signals / sizeof *guarded_signals;
	     i++)
		if (guarded_signals[i] == sig)
			sigaction(sig, &previous[i], nullptr);
	if (info == nullptr || info->si_code <= 0)
		raise(sig);
}

} // namespace

void
rvl_disk_object_crash_guard_install(void)
{
	static std::once_flag once;
	std::call_once(once, [] {
		struct sigaction sa = {};
		sa.sa_sigaction = on_fatal;
		sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
		sigemptyset(&sa.sa_mask);
		for (size_t i = 0;
		     i < sizeof guarded_signals / sizeof *guarded_signals; i++)
			sigaction(guarded_signals[i], &sa, &previous[i]);
	});
}

namespace {

void
guard_arm(rvl_object_t *obj, const char *prefix, const char *what)
{
	rvl_disk_object_crash_guard_disarm();
	if (!rvl_disk_object_filename(guard.name, sizeof guard.name, obj))
		return;
	const char *slash = strchr(guard.name, '/');
	if (slash == nullptr ||
	    snprintf(guard.orphan, sizeof guard.orphan, "_orphans/%s%s", prefix,
	        slash + 1) >= (int)sizeof guard.orphan)
		return;
	guard.what = what;
	// The directory stays open while the guard is armed.
	rvl_error_t e;
	int objdir = rvl_disk_objects_dir(obj->backend, &e);
	if (objdir < 0)
		return;
	guard.nsb = obj->backend;
	guard.objdir = objdir;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	guard.armed = true;
}

} // namespace

void
rvl_disk_object_crash_guard_arm(rvl_object_t *obj)
{
	if (obj->backend == nullptr || obj->loc.name != nullptr ||
	    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_REINDEX) == 0) {
		rvl_disk_object_crash_guard_disarm();
		return;
	}
	guard_arm(obj, "",
	    "ERROR: indexing this report again crashed the server; it is set "
	    "aside as ");
}

void
rvl_disk_object_crash_guard_arm_deletion(rvl_object_t *obj)
{
	if (obj->backend == nullptr || obj->loc.name != nullptr) {
		rvl_disk_object_crash_guard_disarm();
		return;
	}
	guard_arm(obj, RVL_DISK_ORPHAN_DELETION,
	    "ERROR: deleting this report crashed the server; it is set aside "
	    "as ");
}

void
rvl_disk_object_crash_guard_disarm(void)
{
	guard.armed = false;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (guard.nsb != nullptr) {
		rvl_disk_objects_dir_put(guard.nsb);
		guard.nsb = nullptr;
	}
}

void
rvl_disk_orphans_note(int objects_dir, const char *ns_name)
{
	int fd =
	    openat(objects_dir, "_orphans", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return;
	DIR *d = fdopendir(fd);
	if (d == nullptr) {
		close(fd);
		return;
	}
	while (struct dirent *de = readdir(d)) {
		if (de->d_name[0] == '.')
			continue;
		orphans_found.fetch_add(1, std::memory_order_relaxed);
		if (strncmp(de->d_name, RVL_DISK_ORPHAN_DELETION,
		        strlen(RVL_DISK_ORPHAN_DELETION)) == 0)
			rvl_log(RVL_LOG_ERROR,
			    "[%s] A report is set aside, its deletion "
			    "crashed the server: _objects/_orphans/%s\n",
			    ns_name, de->d_name);
		else
			rvl_log(RVL_LOG_ERROR,
			    "[%s] A report is set aside, never indexed: "
			    "_objects/_orphans/%s\n",
			    ns_name, de->d_name);
	}
	closedir(d);
}

uint64_t
rvl_disk_orphans_count(void)
{
	return orphans_found.load(std::memory_order_relaxed);
}

static void
rvl_disk_orphan_counted(void)
{
	orphans_found.fetch_add(1, std::memory_order_relaxed);
}

bool
rvl_disk_object_orphan(rvl_object_t *obj, rvl_error_t *error)
{
	char name[256];
	if (!rvl_disk_object_filename(name, sizeof name, obj))
		return rvl_error_set(error, "unable to generate path", EINVAL);
	const char *leaf = strchr(name, '/') + 1;
	rvl_disk_objects_dir_use use(obj->backend, error);
	int objdir = use.fd();
	if (objdir < 0)
		return false;
	bool ok = false;
	int orphans = -1;
	if (mkdirat(objdir, "_orphans", 0700) != 0 && errno != EEXIST) {
		rvl_error_set(error, rvl_strerror(errno), errno);
	} else if ((orphans = openat(objdir, "_orphans",
	                O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
		rvl_error_set(error, rvl_strerror(errno), errno);
	} else {
		rvl_log(RVL_LOG_DEBUG, "Orphaning %s by moving %d->%d\n", name,
		    objdir, orphans);
		ok = rename_step(
		    objdir, name, orphans, leaf, RENAME_STRICT, error);
		if (ok) {
			rvl_disk_orphan_counted();
			rvl_log(RVL_LOG_ERROR,
			    "A report is set aside, never indexed: "
			    "_objects/_orphans/%s\n",
			    leaf);
		}
	}
	if (orphans >= 0)
		close(orphans);
	return ok;
}

bool
rvl_disk_object_replace(
    rvl_object_t *dst, rvl_object_t *src, rvl_error_t *error)
{
	char from[256], to[256];

	if (!rvl_disk_object_filename(from, sizeof from, dst) ||
	    !filename_as(to, sizeof to, src,
	        __atomic_load_n(&src->loc.flags, __ATOMIC_ACQUIRE) |
	            __atomic_load_n(&dst->loc.flags, __ATOMIC_ACQUIRE),
	        src->loc.id.value))
		return rvl_error_set(error, "unable to generate path", EINVAL);
	rvl_disk_objects_dir_use use(dst->backend, error);
	int objdir = use.fd();
	if (objdir < 0)
		return false;
	bool ok = rename_into_bucket(
	    dst->backend, objdir, from, to, RENAME_STRICT, error);
	if (!ok)
		return false;
	rvl_error_t e = {};
	if (!rvl_disk_object_unlink(src, &e))
		RVL_NS_LOG(RVL_LOG_ERROR, src->loc.ns,
		    "Unlinking replacement original obj %04lX failed: %s\n",
		    (unsigned long)src->loc.id.value, rvl_error_message(&e));
	return true;
}

const rvl_storage_backend_ops_t rvl_disk_backend = {
    rvl_disk_balance,
    rvl_disk_open,
    rvl_disk_storage_iter_init,
    rvl_disk_storage_iter_next,
    rvl_disk_storage_dispatcher_init,
    rvl_disk_storage_find,
    rvl_disk_close,
    rvl_disk_ns_open,
    rvl_disk_ns_iterator_init,
    rvl_disk_ns_iterator_next,
    rvl_disk_ns_iterator_destroy,
    rvl_disk_ns_sync,
    rvl_disk_ns_close,
    rvl_disk_ns_unlink,
    rvl_disk_buffer_open,
    rvl_disk_buffer_open, /* forks are files like any other */
    rvl_disk_object_unlink,
    rvl_disk_object_ready,
    rvl_disk_object_finalize,
    rvl_disk_object_reindex,
    rvl_disk_object_orphan,
    rvl_disk_object_replace,
    rvl_disk_object_path,
    rvl_disk_select_ok,
    rvl_disk_write_size,
    {
        rvl_disk_buffer_ensure,
        rvl_disk_buffer_map,
        rvl_disk_buffer_read,
        rvl_disk_buffer_read_cbuf,
        rvl_disk_buffer_write,
        rvl_disk_buffer_unmap,
        rvl_disk_buffer_commit,
        rvl_disk_buffer_close,
        rvl_disk_buffer_reclaim,
    },
    rvl_disk_object_ready_deferrable,
    rvl_disk_object_ready_flushed,
    rvl_disk_object_finalize_prepare,
};
