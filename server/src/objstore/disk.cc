// Disks: the "storage" block, opening a disk directory, the free-space
// snapshot and reserve, the random choice of a disk and the "disk" command.
#include "objstore/disk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include "core/console.h"
#include "core/histogram.h"
#include "base/fs.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"
#include "objstore/disk_flush.h"
#include "objstore/ns.h"

// Keeps the table of disks and decides whether object bytes may go to one. Start-up reads the
// configuration, opens each disk, takes a free-space snapshot, derives the reserve from it, starts
// the storage and adds a task that refreshes the snapshot. Between refreshes, admitted bytes are
// counted against the snapshot, and both choosing a disk and writing to it go through the same
// check in space_for. The snapshot is shared through a sequence counter, with one writer and
// readers that retry. Configuration errors end the process, so start-up has no unwinding.
struct rvl_disk_settings rvl_disk_cf = {500000, false, false};
struct rvl_histogram *rvl_disk_rename_latency;

namespace {

// Written only during start-up; read without locks afterwards.
struct {
	struct rvl_array array; // disk storage instances by id
	// Serves as the next free id as well as the bound for lookup, iteration and the random choice.
	uint32_t count;
} disk_table;

// Called with the disk directory's descriptor; rvl_disk_statvfs_source_set swaps it, and passing
// null there brings fstatvfs back.
rvl_disk_statvfs_fn *statvfs_source = fstatvfs;

constexpr const char kFailed[] = "Disk subsystem initialization has failed.\n";

// The index is the position in "disks", not the storage id. Because this never returns, callers
// use the value they have just checked without another branch.
[[noreturn]] void
disk_fail(int index, const char *name, const char *why)
{
	rvl_log(RVL_LOG_ERROR, "[%d/%s] %s\n", index,
	    name != nullptr ? name : "UNKNOWN", why);
	rvl_log(RVL_LOG_ERROR, "%s", kFailed);
	rvl_exit_failure();
}

// Fits the update to the task signature. The result is dropped: after a failed refresh the old
// snapshot and the admitted count simply stay in use until the next run.
void
disk_sync(rvl_storage_t *storage, void *)
{
	rvl_disk_statvfs_update(storage);
}

rvl_console_session_state_t
rvl_disk_console(rvl_console_session_t *session, int argc, const char **argv)
{
	rvl_console_session_state_t state = RVL_CONSOLE_SESSION_S_CONTINUE;

	if (argc != 1 || strcmp(argv[0], "list") != 0) {
		rvl_console_printf(session, &state, ":: Usage: disk <list>\n");
		return state;
	}
	rvl_storage_iterator_t it;
	rvl_disk_storage_iter_init(&it);
	while (rvl_storage_t *s = rvl_disk_storage_iter_next(&it)) {
		struct statvfs st;
		rvl_disk_statvfs_get(s, &st);
		// A failed print ends the listing; state, which every print is given, goes back to the
		// console.
		if (!rvl_console_printf(session, &state,
		        "%.2u. %s\n"
		        "     Block size: %lu\n"
		        "  Fragment size: %lu\n"
		        "         Blocks: %lu (%llu MB)\n"
		        "    Free blocks: %lu (%llu MB)\n"
		        "          Files: %lu\n"
		        "      Available: %lu\n"
		        "             ID: %#lx\n"
		        "          Flags: %#lx\n"
		        "\n",
		        s->id, rvl_disk_of(s)->name, st.f_bsize, st.f_frsize,
		        (unsigned long)st.f_blocks,
		        (unsigned long long)((uint64_t)st.f_blocks *
		                st.f_bsize >>
		            20),
		        (unsigned long)st.f_bfree,
		        (unsigned long long)((uint64_t)st.f_bfree *
		                st.f_bsize >>
		            20),
		        (unsigned long)st.f_files, (unsigned long)st.f_ffree,
		        st.f_fsid, st.f_flag))
			break;
	}
	return state;
}

// The strings point into the configuration document and last only as long as it does. The members
// without an initial value must be filled with the storage-wide defaults before disk_parse, which
// overwrites them only when the disk has its own setting.
struct disk_config {
	const char *name = nullptr;
	const char *path = nullptr;
	int32_t concurrency = 0;
	mode_t mode;
	// Below 100, so rvl_disk_reserve_set takes it as a percentage of the disk.
	int64_t reserve = 5;
	uint32_t gc_threshold;
	uint32_t period;
};

// The articles are part of the words because they are placed straight into the sentence built by
// disk_member.
const char *
type_words(json_type t)
{
	switch (t) {
	case json_type_null:
		return "null";
	case json_type_boolean:
		return "a boolean";
	case json_type_double:
		return "a fraction";
	case json_type_int:
		return "an integer";
	case json_type_object:
		return "an object";
	case json_type_array:
		return "a list";
	case json_type_string:
		return "a string";
	}
	return "unknown";
}

// The member `key` of a disk, or none when it is missing; a member of
// another type than `type` ends the process naming both types (rather than
// saying the disk has none).
json_object *
disk_member(int index, const char *name, json_object *o, const char *key,
    json_type type)
{
	json_object *v;
	if (!json_object_object_get_ex(o, key, &v))
		return nullptr;
	if (!json_object_is_type(v, type)) {
		char why[128];
		// For a "path" given as 7 this reads: Disk's "path" must be a string, not an integer.
		snprintf(why, sizeof why, "Disk's \"%s\" must be %s, not %s.",
		    key, type_words(type), type_words(json_object_get_type(v)));
		disk_fail(index, name, why);
	}
	return v;
}

// Reads one element of "disks"; ends the process on the first error.
void
disk_parse(int index, json_object *o, disk_config *c)
{
	json_object *v;

	if (!json_object_is_type(o, json_type_object))
		disk_fail(index, nullptr, "Disk has no name.");
	// No name is known yet, so an error here is logged as UNKNOWN; later ones carry the disk's
	// name.
	if ((v = disk_member(index, nullptr, o, "name", json_type_string)))
		c->name = json_object_get_string(v);
	if (c->name == nullptr)
		disk_fail(index, nullptr, "Disk has no name.");
	if ((v = disk_member(index, c->name, o, "path", json_type_string)))
		c->path = json_object_get_string(v);
	if (c->path == nullptr)
		disk_fail(index, c->name, "Disk has no path.");
	v = disk_member(index, c->name, o, "concurrency", json_type_int);
	if (v == nullptr)
		disk_fail(index, c->name, "Disk has no concurrency.");
	// Read as 64 bits so that 2147483648 is seen as too large and refused, instead of being
	// narrowed first.
	int64_t conc = json_object_get_int64(v);
	if (conc < 1 || conc > INT32_MAX)
		disk_fail(index, c->name, "Disk has invalid concurrency.");
	c->concurrency = (int32_t)conc;
	// Does not use disk_member, so a mode of another type is reported as a bad format. Without the
	// key, the storage-wide mode stays.
	if (json_object_object_get_ex(o, "mode", &v)) {
		rvl_error_t e = {};
		if (!json_object_is_type(v, json_type_string) ||
		    !disk_mode_parse(json_object_get_string(v), &c->mode, &e))
			disk_fail(index, c->name,
			    json_object_is_type(v, json_type_string)
			        ? rvl_error_message(&e)
			        : "invalid mode format");
	}
	// A value of another type becomes 0 and is refused by the check below, while a missing key
	// keeps the default.
	if (json_object_object_get_ex(o, "reserve", &v)) {
		c->reserve = json_object_is_type(v, json_type_int)
		    ? json_object_get_int64(v)
		    : 0;
	}
	if (c->reserve <= 0)
		disk_fail(index, c->name, "Disk has invalid reserve.");
	uint32_t u;
	if (rvl_json_get_uint(&u, o, "gc_threshold", nullptr))
		c->gc_threshold = u;
	// Another type becomes 0 here too, so one range check covers both mistakes.
	if (json_object_object_get_ex(o, "period", &v)) {
		int64_t p = json_object_is_type(v, json_type_int)
		    ? json_object_get_int64(v)
		    : 0;
		// The tick needs at least one second: task intervals are divided by it.
		if (p < 1 || p > UINT32_MAX)
			disk_fail(index, c->name, "Disk has invalid period.");
		c->period = (uint32_t)p;
	}
}

} // namespace

// Valid only for a storage made by rvl_disk_open, which allocates the private part with the size
// of rvl_disk_t.
rvl_disk_t *
rvl_disk_of(rvl_storage_t *storage)
{
	return static_cast<rvl_disk_t *>(rvl_storage_private(storage));
}

uint32_t
rvl_disk_count(void)
{
	return __atomic_load_n(&disk_table.count, __ATOMIC_ACQUIRE);
}

void
rvl_disk_statvfs_source_set(rvl_disk_statvfs_fn *fn)
{
	statvfs_source = fn != nullptr ? fn : fstatvfs;
}

// Takes three or four octal digits and writes *mode only on success. "0644" gives 420, which is
// 0644; "64" fails on length, and "688" fails because parsing stops at the first 8.
bool
disk_mode_parse(const char *text, mode_t *mode, rvl_error_t *error)
{
	size_t n = strlen(text);
	char *end;

	errno = 0;
	long v = strtol(text, &end, 8);
	// strtol clamps a number that does not fit to one of these limits. Testing them before the
	// length makes a very long run of digits a range error, not a format error.
	if (v == LONG_MAX || v == LONG_MIN)
		return rvl_error_set(error, "mode out of range", ERANGE);
	if ((n != 3 && n != 4) || end == text || *end != '\0')
		return rvl_error_set(error, "invalid mode format", EINVAL);
	// Only permission bits are accepted: "1777" is 1023, above 511, and "-77" has the right length
	// but is negative.
	if (v < 0 || v > 0777)
		return rvl_error_set(error, "mode out of range", ERANGE);
	*mode = (mode_t)v;
	return true;
}

// Counts the blocks open to unprivileged users, in fragment units: 1000 blocks of 4096 give
// 4096000 bytes. The cast keeps the product in 64 bits.
uint64_t
rvl_disk_free_bytes(const struct statvfs *st)
{
	return (uint64_t)st->f_frsize * st->f_bavail;
}

// The snapshot is copied by words.
static_assert(sizeof(struct statvfs) % sizeof(uint64_t) == 0 &&
        alignof(struct statvfs) >= alignof(uint64_t),
    "statvfs is copied word by word");

bool
rvl_disk_statvfs_update(rvl_storage_t *storage)
{
	rvl_disk_t *d = rvl_disk_of(storage);
	struct statvfs st;

	// Read into a local first, so a failure leaves the published snapshot and the admitted count
	// untouched.
	if (statvfs_source(storage->fd, &st) != 0) {
		rvl_log(RVL_LOG_WARNING, "statvfs: %s\n", rvl_strerror(errno));
		return false;
	}
	// One writer (the periodic unit, or start-up): odd while copying.
	__atomic_add_fetch(&d->vfs.sequence, 1, __ATOMIC_ACQ_REL);
	// Word by word as relaxed atomics: readers copy while this runs and
	// retry on the sequence.
	uint64_t *dst = reinterpret_cast<uint64_t *>(&d->vfs.st);
	for (size_t i = 0; i < sizeof st / sizeof *dst; i++) {
		uint64_t word;
		memcpy(&word, reinterpret_cast<const char *>(&st) + i * sizeof word,
		    sizeof word);
		__atomic_store_n(&dst[i], word, __ATOMIC_RELAXED);
	}
	// Makes the counter even again, for example 4, 5, then 6. The release order means a reader
	// that sees 6 also sees the words stored before it.
	__atomic_add_fetch(&d->vfs.sequence, 1, __ATOMIC_RELEASE);
	// The count covers bytes admitted since the last snapshot, so it starts over. Resetting it
	// after publishing matters: a reader in between sees the new figure less the old count and
	// errs towards refusing, whereas the other order would show the old figure with nothing taken
	// off.
	__atomic_store_n(&d->admitted, 0, __ATOMIC_RELEASE);
	rvl_log(RVL_LOG_DEBUG, "[%s] update: %lu bytes free\n", storage->url,
	    (unsigned long)rvl_disk_free_bytes(&st));
	return true;
}

// Copies the snapshot without a lock and returns only a copy that no update overlapped. It spins
// while an update is running, so the writer must not stop between its two increments.
void
rvl_disk_statvfs_get(rvl_storage_t *storage, struct statvfs *out)
{
	rvl_disk_t *d = rvl_disk_of(storage);

	for (;;) {
		uint32_t seq =
		    __atomic_load_n(&d->vfs.sequence, __ATOMIC_ACQUIRE);
		// An odd number means the writer is in the middle of its copy, so nothing read now could
		// be kept.
		if (seq & 1) {
			__builtin_ia32_pause();
			continue;
		}
		// A racing copy is detected by the sequence and retried; both
		// sides copy words as relaxed atomics.
		uint64_t *src = reinterpret_cast<uint64_t *>(&d->vfs.st);
		for (size_t i = 0; i < sizeof *out / sizeof *src; i++) {
			uint64_t word = __atomic_load_n(&src[i], __ATOMIC_RELAXED);
			memcpy(reinterpret_cast<char *>(out) + i * sizeof word,
			    &word, sizeof word);
		}
		// Keeps the word loads ahead of the second look at the sequence. Without it that look
		// could come first and accept a mix of old and new words.
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (__atomic_load_n(&d->vfs.sequence, __ATOMIC_RELAXED) == seq)
			return;
	}
}

// Needs a snapshot already taken, since the disk's size comes from it. A reserve below 100 is a
// percentage; from 100 up it is a number of bytes.
void
rvl_disk_reserve_set(rvl_storage_t *storage, int64_t reserve)
{
	rvl_disk_t *d = rvl_disk_of(storage);
	struct statvfs st;

	rvl_disk_statvfs_get(storage, &st);
	uint64_t total = (uint64_t)st.f_frsize * st.f_blocks;
	// Dividing before multiplying keeps large totals from overflowing, and the remainder is scaled
	// separately so it is not lost. For 1050 bytes at 5 percent: 10 * 5 + 50 * 5 / 100 = 50 + 2 =
	// 52.
	if (reserve < 100)
		d->reserve = total / 100 * (uint64_t)reserve +
		    total % 100 * (uint64_t)reserve / 100;
	else
		d->reserve = (uint64_t)reserve;
	rvl_log(RVL_LOG_INFO, "[%s] reserve set to %lu/%lu bytes.\n",
	    storage->url, (unsigned long)d->reserve, (unsigned long)total);
}

namespace {

// Whether len more object bytes leave the reserve free, by the snapshot
// less what was admitted since.
bool
space_for(rvl_storage_t *storage, uint64_t len)
{
	rvl_disk_t *d = rvl_disk_of(storage);
	struct statvfs st;

	rvl_disk_statvfs_get(storage, &st);
	uint64_t free = rvl_disk_free_bytes(&st);
	uint64_t used = __atomic_load_n(&d->admitted, __ATOMIC_ACQUIRE);
	// Each comparison guards the unsigned subtraction after it, which would otherwise wrap to a
	// huge number. With 1000 free, 300 admitted and a reserve of 500, a length of 200 passes and
	// 201 does not.
	return free >= used && free - used >= d->reserve &&
	    free - used - d->reserve >= len;
}

} // namespace

// With a length of 0 this asks only whether the reserve is still whole. A disk exactly at its
// reserve passes, yet refuses a write of one byte.
bool
rvl_disk_select_ok(rvl_storage_t *storage)
{
	return space_for(storage, 0);
}

// Object writes only: metadata (namespace records, column databases) may
// use the reserve.
ssize_t
rvl_disk_write_size(rvl_storage_t *storage, size_t len, rvl_error_t *error)
{
	if (!space_for(storage, len)) {
		rvl_error_set(error, "Quota exceeded", EDQUOT);
		return -1;
	}
	// Counted on admission, so later checks see these bytes before the next snapshot does.
	__atomic_add_fetch(
	    &rvl_disk_of(storage)->admitted, (uint64_t)len, __ATOMIC_ACQ_REL);
	// The result may be less than asked: with the default limit of 500000, a request for 1200000
	// gets 500000. The caller must use the returned size.
	return (
	    ssize_t)(len < rvl_disk_cf.max_write ? len : rvl_disk_cf.max_write);
}

// Picks evenly without looking at free space; rvl_disk_select_ok is the separate test for that.
// Returns null when no disk is open.
rvl_storage_t *
rvl_disk_balance(void)
{
	uint32_t n = rvl_disk_count();
	rvl_pu_t *pu = rvl_pu_current();

	if (n == 0)
		return nullptr;
	// Threads without a current pu have no generator of their own and fall back to the
	// process-wide one.
	long r = pu != nullptr ? rvl_pu_rand(pu) : lrand48();
	return static_cast<rvl_storage_t *>(
	    disk_table.array.value[(unsigned long)r % n]);
}

rvl_storage_t *
rvl_disk_open(const char *url, int flags, mode_t mode, rvl_error_t *error)
{
	if (url[0] != '/' ||
	    !rvl_fs_ensure_path(url, (uid_t)-1, (gid_t)-1, 0700)) {
		rvl_log(
		    RVL_LOG_ERROR, "[%s] Failed to ensure disk path.\n", url);
		rvl_error_storage_set(error, "Unable to ensure requested path.",
		    errno != 0 ? errno : EIO);
		return nullptr;
	}
	rvl_storage_t *s =
	    rvl_storage_malloc(sizeof(rvl_disk_t), &rvl_disk_backend, mode);
	if (s == nullptr) {
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return nullptr;
	}
	// Marks that no refresh task exists yet; start-up treats only negative task ids as failure, so
	// 0 cannot serve.
	rvl_disk_of(s)->update_task = -1;
	// The folder start-up checked, through its descriptor.
	s->fd = rvl_fs_checked_dup(url);
	// The path is opened only when start-up left no descriptor to duplicate for this folder.
	if (s->fd < 0)
		s->fd = open(url, flags | O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (s->fd < 0) {
		// Saved at once because logging may change errno before the error is filled in.
		int e = errno;
		rvl_log(RVL_LOG_ERROR, "[%s] Failed to open disk path.\n", url);
		rvl_error_storage_set(error, rvl_strerror(e), e);
		free(s);
		return nullptr;
	}
	s->flags = flags;
	s->url = strdup(url);
	// The old count becomes the id, so the first disk gets 0 and ids double as table positions.
	s->id = __atomic_fetch_add(&disk_table.count, 1, __ATOMIC_ACQ_REL);
	// A failed copy of the url and a failed insert share one unwinding path; free accepts the null
	// url.
	if (s->url == nullptr ||
	    !rvl_array_insert_at(&disk_table.array, s->id, s)) {
		rvl_log(
		    RVL_LOG_ERROR, "[%s] Unable to insert instance.\n", url);
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		// Gives the id back so the next disk leaves no gap, which holds while disks are opened one
		// at a time, as start-up does.
		__atomic_fetch_sub(&disk_table.count, 1, __ATOMIC_ACQ_REL);
		close(s->fd);
		free(s->url);
		free(s);
		return nullptr;
	}
	return s;
}

void
rvl_disk_storage_iter_init(rvl_storage_iterator_t *it)
{
	it->next = 0;
}

rvl_storage_t *
rvl_disk_storage_iter_next(rvl_storage_iterator_t *it)
{
	if (it->next >= rvl_disk_count())
		return nullptr;
	return static_cast<rvl_storage_t *>(disk_table.array.value[it->next++]);
}

bool
rvl_disk_storage_dispatcher_init(rvl_storage_dispatcher_t *dp)
{
	dp->n_dp = rvl_disk_count();
	return true;
}

// Null means an id beyond the table or a disk that has been closed.
rvl_storage_t *
rvl_disk_storage_find(uint32_t id)
{
	if (id >= rvl_disk_count())
		return nullptr;
	return static_cast<rvl_storage_t *>(disk_table.array.value[id]);
}

// Closes the descriptor and empties the disk's slot, but frees neither the storage nor its url.
// The count stays as it is, so the other disks keep their ids.
void
rvl_disk_close(rvl_storage_t *storage)
{
	if (storage->id != RVL_STORAGE_ID_UNSET) {
		// Stops a storage with a stale or foreign id from clearing another disk's slot.
		rvl_assert(storage->id < disk_table.array.length &&
		    disk_table.array.value[storage->id] == storage);
		disk_table.array.value[storage->id] = nullptr;
	}
	if (storage->fd >= 0)
		close(storage->fd);
	storage->fd = -1;
}

void
rvl_disk_subsystem_init(struct json_object *json)
{
	json_object *block, *disks, *v;
	mode_t mode = 0600;
	uint32_t gc_threshold = 1;
	int64_t period = 5;
	uint32_t u;

	rvl_log(RVL_LOG_NOTICE, "Initializing disk subsystem.\n");
	rvl_ns_root_preinit();
	// The threshold is looked up from the widest scope to the narrowest: the top level, then
	// "storage", then the disk itself, with the last one found winning.
	if (rvl_json_get_uint(&u, json, "gc_threshold", nullptr))
		gc_threshold = u;
	if (!json_object_object_get_ex(json, "storage", &block) ||
	    !json_object_is_type(block, json_type_object)) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to find storage configuration block.\n");
		rvl_exit_failure();
	}
	if (json_object_object_get_ex(block, "mode", &v) &&
	    (!json_object_is_type(v, json_type_string) ||
	        !disk_mode_parse(json_object_get_string(v), &mode, nullptr))) {
		rvl_log(RVL_LOG_ERROR, "Invalid disk mode.\n");
		rvl_exit_failure();
	}
	if (rvl_json_get_uint(&u, block, "gc_threshold", nullptr))
		gc_threshold = u;
	if (rvl_json_get_uint(&u, block, "max_write_len", nullptr))
		rvl_disk_cf.max_write = u;
	bool b;
	if (rvl_json_get_bool(&b, block, "fallocate", nullptr))
		rvl_disk_cf.do_fallocate = b;
	if (rvl_json_get_bool(&b, block, "sync", nullptr))
		rvl_disk_cf.do_sync = b;
	if (json_object_object_get_ex(block, "period", &v)) {
		period = json_object_is_type(v, json_type_int)
		    ? json_object_get_int64(v)
		    : 0;
		if (period < 1) {
			rvl_log(RVL_LOG_ERROR,
			    "Task Period (%d) must be greater than 0.\n",
			    (int)period);
			rvl_exit_failure();
		}
	}
	if (!json_object_object_get_ex(block, "disks", &disks) ||
	    !json_object_is_type(disks, json_type_array)) {
		rvl_log(RVL_LOG_ERROR,
		    "Failed to find disk configuration block.\n");
		rvl_exit_failure();
	}
	size_t n = json_object_array_length(disks);
	if (n == 0) {
		rvl_log(RVL_LOG_ERROR, "Disks not defined.\n");
		rvl_exit_failure();
	}
	if (!rvl_array_init(&disk_table.array, (uint32_t)n)) {
		rvl_log(RVL_LOG_ERROR, "%s", kFailed);
		rvl_exit_failure();
	}
	disk_table.count = 0;

	// Opened from the last to the first: the last configured disk is id 0.
	for (size_t k = n; k-- > 0;) {
		int index = (int)k;
		// A fresh record for each disk, so one disk's own settings do not carry over to the next.
		disk_config c;
		c.mode = mode;
		c.gc_threshold = gc_threshold;
		c.period = (uint32_t)period;
		disk_parse(index, json_object_array_get_idx(disks, k), &c);

		rvl_error_t e = {};
		rvl_storage_t *s = rvl_storage_open(c.path, RVL_STORAGE_T_DISK,
		    c.concurrency, c.period, 0, c.mode, &e);
		if (s == nullptr) {
			rvl_log(RVL_LOG_ERROR,
			    "[%d/%s] Failed to create disk object: %s\n", index,
			    c.name, rvl_error_message(&e));
			rvl_log(RVL_LOG_ERROR, "%s", kFailed);
			rvl_exit_failure();
		}
		rvl_disk_t *d = rvl_disk_of(s);
		// Copied because c.name belongs to the configuration document, while the disk keeps its
		// name for the console.
		d->name = strdup(c.name);
		rvl_log(RVL_LOG_DEBUG, "Inserted disk %s (%s) fd %d.\n", c.name,
		    c.path, s->fd);
		// The first snapshot must succeed before the reserve is set, since a percentage is taken
		// from the size it holds.
		if (d->name == nullptr || !rvl_disk_statvfs_update(s)) {
			rvl_log(RVL_LOG_ERROR,
			    "[%s] Failed to acquire VFS statistics snapshot.\n",
			    c.path);
			rvl_log(RVL_LOG_ERROR, "%s", kFailed);
			rvl_exit_failure();
		}
		rvl_disk_reserve_set(s, c.reserve);
		if (!rvl_storage_startup(s, c.gc_threshold)) {
			rvl_log(RVL_LOG_ERROR, "%s", kFailed);
			rvl_exit_failure();
		}
		// Only the "sync" setting gives a disk a flusher; otherwise this code leaves the member
		// unset.
		if (rvl_disk_cf.do_sync) {
			char name[256];
			snprintf(name, sizeof name, "flush:%s", c.path);
			d->flusher = rvl_disk_flusher_create(name);
			if (d->flusher == nullptr) {
				rvl_log(RVL_LOG_ERROR,
				    "[%s] Failed to start the flusher.\n",
				    c.path);
				rvl_log(RVL_LOG_ERROR, "%s", kFailed);
				rvl_exit_failure();
			}
		}
		// From here on the snapshot is refreshed by this task; the one in use until now was taken
		// directly above.
		d->update_task =
		    rvl_storage_pd_add_task(s, disk_sync, nullptr, 5);
		if (d->update_task < 0) {
			rvl_log(RVL_LOG_ERROR, "%s", kFailed);
			rvl_exit_failure();
		}
	}
	rvl_histogram_register(
	    &rvl_disk_rename_latency, nullptr, nullptr, "/disk/rename");
	if (!rvl_console_register(rvl_disk_console, "disk", "Manage disks.")) {
		rvl_log(RVL_LOG_ERROR, "Failed to register disk commands.\n");
		rvl_exit_failure();
	}
}
