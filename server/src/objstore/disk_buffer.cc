// Disk buffers: an object file behind the data-buffer operations. The
// descriptor is opened lazily for reads; a mapping (or, for a small
// read-only file, a copy in memory) is taken once and shared.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/cbuf.h"
#include "core/pu.h"
#include "objstore/disk.h"
#include "objstore/disk_object.h"
#include "base/fs.h"
#include "base/invariant.h"
#include "base/log.h"

namespace {

rvl_disk_buffer_t *
disk_buf(rvl_buffer_t *buf)
{
	return reinterpret_cast<rvl_disk_buffer_t *>(buf);
}

// Opens an object file, without touching its access time when we may.
int
open_at(int objdir, const char *name, int flags, mode_t mode)
{
	int fd = openat(objdir, name, flags | O_NOATIME | O_CLOEXEC, mode);
	if (fd < 0 && errno == EPERM) // O_NOATIME needs to own the file
		fd = openat(objdir, name, flags | O_CLOEXEC, mode);
	return fd;
}

// Opens an object file, creating it with O_CREAT. The bucket directory is
// made when the first file of the bucket is created, and again when a
// namespace walk removed it as empty: it is not looked up before every open.
// A bucket that cannot be made sets *step to what failed.
int
open_in_bucket(rvl_ns_backend_t *nsb, int objdir, const char *name, int flags,
    mode_t mode, const char **step)
{
	// A bucket this start has not made nor seen is made first: a file is
	// never created in one whose name another unit has not flushed yet.
	if ((flags & O_CREAT) != 0 && !rvl_disk_bucket_known(nsb, name) &&
	    !rvl_disk_bucket_make(nsb, objdir, name, nullptr)) {
		*step = "bucket creation";
		return -1;
	}
	int fd = open_at(objdir, name, flags, mode);
	if (fd >= 0 || errno != ENOENT || (flags & O_CREAT) == 0)
		return fd;
	// Reclaimed meanwhile by a walk, as empty: made again.
	uint64_t bucket = 0;
	if (sscanf(name, "%" SCNx64 "/", &bucket) == 1)
		rvl_disk_bucket_forget(nsb, bucket);
	if (!rvl_disk_bucket_make(nsb, objdir, name, nullptr)) {
		*step = "bucket creation";
		return -1;
	}
	return open_at(objdir, name, flags, mode);
}

// Opens the file of a buffer: refreshes its size from the file and, when
// want_fd, returns a descriptor (else 0); -1 on failure.
int
open_file(rvl_disk_buffer_t *db, bool want_fd, rvl_error_t *error)
{
	rvl_object_t *obj = db->buf.object;
	char name[256];
	const char *step = nullptr;
	int fd = 0;

	if (!rvl_disk_object_filename(name, sizeof name, obj)) {
		rvl_error_set(error, "Unable to generate file name", EINVAL);
		return -1;
	}
	rvl_disk_objects_dir_use use(obj->backend, error);
	int objdir = use.fd();
	if (objdir < 0)
		return -1;
	if (want_fd && (db->flags & O_CREAT) == 0) {
		// An existing file: its status comes from the descriptor, one
		// look-up of the name fewer.
		struct stat st;
		fd = open_at(objdir, name, db->flags & ~O_APPEND, 0);
		if (fd < 0) {
			step = "open";
			goto fail;
		}
		if (fstat(fd, &st) != 0) {
			int e = errno;
			close(fd);
			errno = e;
			step = "stat";
			goto fail;
		}
		rvl_disk_object_stat_set(obj, &st);
		db->buf.size = obj->stat.ost_size;
		db->buf.cursor = (db->flags & O_APPEND) != 0 ? db->buf.size : 0;
		goto done;
	}
	if (want_fd && (db->flags & O_CREAT) != 0) {
		// Most creating opens make a new file: tried exclusively first,
		// they need no look-up of the name beforehand.
		int flags = (db->flags & ~O_APPEND) | O_EXCL;
		step = "open";
		fd = open_in_bucket(obj->backend, objdir, name, flags,
		    db->buf.storage->mode, &step);
		if (fd >= 0) {
			db->buf.size = 0;
			db->buf.cursor = 0;
			goto done;
		}
		if (errno != EEXIST || (db->flags & O_EXCL) != 0)
			goto fail;
		step = nullptr;
	}
	if (rvl_disk_object_locate(obj, objdir, name)) {
		db->buf.size = obj->stat.ost_size;
	} else if (errno == ENOENT && (db->flags & O_CREAT) != 0) {
		db->buf.size = 0;
	} else {
		step = "stat";
		goto fail;
	}
	db->buf.cursor = (db->flags & O_APPEND) != 0 ? db->buf.size : 0;
	if (want_fd) {
		step = "open";
		fd = open_in_bucket(obj->backend, objdir, name,
		    db->flags & ~O_APPEND, db->buf.storage->mode, &step);
		if (fd < 0)
			goto fail;
	}
done:
	rvl_log(RVL_LOG_DEBUG,
	    "obj %04lX:%s (fd %d flags %d) buf %p name '%s'\n",
	    (unsigned long)obj->loc.id.value,
	    obj->loc.name != nullptr ? obj->loc.name : "", fd, db->flags,
	    (void *)db, name);
	return fd;
fail : {
	int e = errno;
	// A file that is not there is no failure of the disk; any other
	// failure of an open (or of its bucket) is.
	if (e == ENOENT && (db->flags & O_CREAT) == 0)
		rvl_error_set(error, rvl_strerror(e), e);
	else
		rvl_error_storage_printf(
		    error, e, "%s failed: %s", step, rvl_strerror(e));
	rvl_log(RVL_LOG_DEBUG, "Failed to %s obj %04lX fork %s (%s): %s\n",
	    step, (unsigned long)obj->loc.id.value,
	    obj->loc.name != nullptr ? obj->loc.name : "", name,
	    rvl_strerror(e));
}
	return -1;
}

// The buffer's descriptor, opened on first use; -1 with errno set (for
// instance EMFILE when descriptors run out) when the open fails. A reader
// counts itself as a user until read_done, so that a close meanwhile (the
// buffer's last reference dropped while a reader still holds the record)
// cannot take the descriptor away or let its number be reused under the
// read.
int
buffer_fd(rvl_disk_buffer_t *db, bool reader)
{
	pthread_mutex_lock(&db->open_mtx);
	if (db->fd < 0)
		db->fd = open_file(db, true, nullptr);
	int fd = db->fd, e = errno;
	if (fd >= 0 && reader)
		db->fd_users++;
	pthread_mutex_unlock(&db->open_mtx);
	errno = e;
	return fd;
}

int
lazy_fd(rvl_disk_buffer_t *db)
{
	return buffer_fd(db, false);
}

int
read_fd(rvl_disk_buffer_t *db)
{
	return buffer_fd(db, true);
}

void
close_locked(rvl_disk_buffer_t *db)
{
	if (db->fd >= 0)
		close(db->fd);
	db->fd = -1;
	db->close_when_unused = false;
}

void
read_done(rvl_disk_buffer_t *db)
{
	int e = errno;
	pthread_mutex_lock(&db->open_mtx);
	rvl_assert(db->fd_users > 0);
	if (--db->fd_users == 0 && db->close_when_unused)
		close_locked(db);
	pthread_mutex_unlock(&db->open_mtx);
	errno = e;
}

} // namespace

rvl_buffer_t *
rvl_disk_buffer_open(rvl_object_t *obj, int flags, rvl_error_t *error)
{
	auto *db = static_cast<rvl_disk_buffer_t *>(
	    calloc(1, sizeof(rvl_disk_buffer_t)));

	if (db == nullptr) {
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return nullptr;
	}
	rvl_buffer_init(&db->buf, obj, obj->backend->storage,
	    &obj->backend->storage->ops->buf_ops);
	db->flags = flags;
	db->fd = -1;
	db->map = RVL_BUFFER_MAP_FAILED;
	pthread_mutex_init(&db->open_mtx, nullptr);
	bool want = (flags & O_CREAT) != 0 && (flags & O_ACCMODE) == O_RDWR;
	db->kept_len = want ? 0 : -1;
	int fd = open_file(db, want, error);
	if (fd < 0) {
		pthread_mutex_destroy(&db->open_mtx);
		free(db);
		return nullptr;
	}
	if (want)
		db->fd = fd;
	return &db->buf;
}

namespace {

// Read-only files up to this size are read into memory rather than mapped:
// a fresh mapping costs a page fault per page on first touch and, when it
// goes, a TLB shootdown across every thread of the process; reading a
// small or medium file into memory already faulted in costs neither.
constexpr int64_t read_limit = 4 << 20;

// Blocks that read copies go back to when their buffer goes, for the next
// read to land in: heap memory of these sizes, freed, goes back to the
// system and would be faulted in again by every read. Bounded in count and
// bytes; a block that does not fit is freed. The count leaves room for a
// burst of small copies (a 64 KiB dump's is a 128 KiB block): the bytes
// bound the memory held.
constexpr size_t pool_blocks = 256;
constexpr size_t pool_bytes = 32 << 20;
constexpr size_t block_granule = 64 << 10;

struct read_block {
	void *mem;
	size_t capacity;
};

struct read_pool {
	std::mutex mutex;
	read_block blocks[pool_blocks];
	size_t count = 0;
	size_t bytes = 0;
};
read_pool pool;

// The smallest pooled block of at least `size` bytes, or a new one.
read_block
block_take(size_t size)
{
	{
		std::lock_guard<std::mutex> lock(pool.mutex);
		size_t best = pool.count;
		for (size_t i = 0; i < pool.count; i++)
			if (pool.blocks[i].capacity >= size &&
			    (best == pool.count ||
			        pool.blocks[i].capacity <
			            pool.blocks[best].capacity))
				best = i;
		if (best < pool.count) {
			read_block b = pool.blocks[best];
			pool.blocks[best] = pool.blocks[--pool.count];
			pool.bytes -= b.capacity;
			return b;
		}
	}
	size_t capacity = (size + block_granule - 1) & ~(block_granule - 1);
	return {malloc(capacity), capacity};
}

void
block_give(read_block b)
{
	if (b.capacity < block_granule) {
		free(b.mem);
		return;
	}
	{
		std::lock_guard<std::mutex> lock(pool.mutex);
		// A full pool makes room by freeing its smallest blocks, when
		// smaller than this one: a large block is the costly one to
		// fault in again, and serves small reads as well.
		while (pool.count > 0 &&
		    (pool.count == pool_blocks ||
		        pool.bytes + b.capacity > pool_bytes)) {
			size_t smallest = 0;
			for (size_t i = 1; i < pool.count; i++)
				if (pool.blocks[i].capacity <
				    pool.blocks[smallest].capacity)
					smallest = i;
			read_block s = pool.blocks[smallest];
			if (s.capacity >= b.capacity)
				break;
			pool.blocks[smallest] = pool.blocks[--pool.count];
			pool.bytes -= s.capacity;
			free(s.mem);
		}
		if (pool.count < pool_blocks &&
		    pool.bytes + b.capacity <= pool_bytes) {
			pool.blocks[pool.count++] = b;
			pool.bytes += b.capacity;
			return;
		}
	}
	free(b.mem);
}

// Copies of what a new object's writes put in its file, kept so that its
// indexing reads the content from memory rather than opening the file
// again: at most read_limit bytes each (larger objects are read back or
// mapped, as any file). The copies in memory of object files, kept ones
// and those read back from the file, share one bound: while indexing lags
// behind the replies, thousands of objects may wait with their content,
// before their indexing or (read back by it) until their buffer goes. A
// copy the bound refuses is not made: a new object's content is read
// from its file, and a file is mapped rather than read into memory.
constexpr size_t default_kept_bound = 64 << 20;
std::atomic<size_t> kept_bound{default_kept_bound};
std::atomic<size_t> kept_total{0};

// The copies come in bursts (while indexing lags behind the replies) and go
// when their objects are indexed. Freed among allocations that live on,
// their memory stays in the allocator's arenas, resident, for good: when
// the copies held fall to none after at least trim_after bytes were held
// together since the last time, the allocator gives its free pages back.
constexpr size_t trim_after = 8 << 20;
std::atomic<size_t> kept_peak{0};

void
trim_allocator(void)
{
	malloc_trim(0);
}
std::atomic<rvl_disk_buffer_trim_t *> kept_trim{trim_allocator};

bool
kept_reserve(size_t n)
{
	size_t total = kept_total.fetch_add(n, std::memory_order_relaxed) + n;
	if (total <= kept_bound.load(std::memory_order_relaxed)) {
		size_t peak = kept_peak.load(std::memory_order_relaxed);
		while (peak < total &&
		    !kept_peak.compare_exchange_weak(
		        peak, total, std::memory_order_relaxed))
			;
		return true;
	}
	kept_total.fetch_sub(n, std::memory_order_relaxed);
	return false;
}

void
kept_release(size_t n)
{
	if (kept_total.fetch_sub(n, std::memory_order_acq_rel) != n)
		return;
	if (kept_peak.load(std::memory_order_relaxed) >= trim_after &&
	    kept_peak.exchange(0, std::memory_order_relaxed) >= trim_after)
		kept_trim.load(std::memory_order_acquire)();
}

// Gives the copy up for good: the object is read from its file.
void
kept_drop(rvl_disk_buffer_t *db)
{
	if (db->kept != nullptr) {
		block_give({db->kept, db->kept_capacity});
		kept_release(db->kept_capacity);
	}
	db->kept = nullptr;
	db->kept_capacity = 0;
	db->kept_len = -1;
}

// Makes room in the copy for `need` bytes (its content moved along);
// false, the copy given up, when the bound or the memory refuses. The
// block comes from the pool, whose blocks are already faulted in.
bool
kept_grow(rvl_disk_buffer_t *db, size_t need)
{
	if (need <= db->kept_capacity)
		return true;
	size_t want = db->kept_capacity != 0 ? db->kept_capacity * 2 : 0;
	if (want < need)
		want = need;
	// Small copies (most reports) take heap blocks of a power of two; one
	// whose block would be as large as a pooled one takes a pooled block,
	// whose pages are already faulted in. A fresh heap block of that size
	// would go to the pool when its copy goes, and the next report would
	// take another, whose pages the allocator hands back to the system
	// meanwhile: faulted in again for every report of 32 to 64 KiB.
	read_block b = {nullptr, 4096};
	while (b.capacity < want && b.capacity < block_granule)
		b.capacity *= 2;
	if (b.capacity >= block_granule)
		b = block_take(want);
	else
		b.mem = malloc(b.capacity);
	if (b.mem == nullptr || !kept_reserve(b.capacity)) {
		if (b.mem != nullptr)
			block_give(b);
		kept_drop(db);
		return false;
	}
	if (db->kept != nullptr) {
		memcpy(b.mem, db->kept, (size_t)db->kept_len);
		block_give({db->kept, db->kept_capacity});
		kept_release(db->kept_capacity);
	}
	db->kept = b.mem;
	db->kept_capacity = b.capacity;
	return true;
}

// Adds a write that succeeded to the copy, while the writes go in order
// from the start and stay within the bounds.
void
kept_append(rvl_disk_buffer_t *db, const void *src, size_t len, int64_t off)
{
	if (db->kept_len < 0)
		return;
	if (off != db->kept_len ||
	    (int64_t)len > read_limit - db->kept_len) {
		kept_drop(db);
		return;
	}
	// A terminating zero follows the content.
	if (!kept_grow(db, (size_t)db->kept_len + len + 1))
		return;
	memcpy(static_cast<char *>(db->kept) + db->kept_len, src, len);
	db->kept_len += (int64_t)len;
}

// The whole file of fd into a block one byte longer, that byte zero,
// counted against the bound of copies; a block without memory on failure,
// the error set unless the bound refused the copy.
read_block
read_whole(int fd, size_t size, rvl_error_t *error)
{
	read_block b = block_take(size + 1);
	if (b.mem == nullptr) {
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return b;
	}
	if (!kept_reserve(b.capacity)) {
		block_give(b);
		return {nullptr, 0};
	}
	char *mem = static_cast<char *>(b.mem);
	size_t done = 0;
	while (done < size) {
		ssize_t r = pread(fd, mem + done, size - done, (off_t)done);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			int e = r < 0 ? errno : EIO;
			rvl_error_set(error, rvl_strerror(e), e);
			block_give(b);
			kept_release(b.capacity);
			return {nullptr, 1};
		}
		done += (size_t)r;
	}
	mem[size] = '\0';
	return b;
}

} // namespace

bool
rvl_disk_buffer_ensure(rvl_buffer_t *buf, int64_t off, int64_t len)
{
	rvl_disk_buffer_t *db = disk_buf(buf);

	// The size announced before the writes: the copy takes it at once,
	// one block, rather than growing (and copying) as they come.
	if (off == 0 && len > 0 && len < read_limit && db->kept_len == 0)
		(void)kept_grow(db, (size_t)len + 1);
	if (buf->size >= off + len || !rvl_disk_cf.do_fallocate)
		return true;
	int fd = lazy_fd(db);
	const char *what = "fallocate";
	int r = fd < 0 ? -1 : fallocate(fd, 0, off, len);
	if (r != 0 && fd >= 0 && errno == EOPNOTSUPP) {
		what = "ftruncate";
		r = ftruncate(fd, off + len);
	}
	if (r != 0) {
		rvl_log(RVL_LOG_ERROR,
		    "[fd %d] %s(off %ld len %ld) failed: %s\n", fd, what,
		    (long)off, (long)len, rvl_strerror(errno));
		return false;
	}
	rvl_log(RVL_LOG_DEBUG, "Ensured buf %p id %04lX size %zu\n",
	    (void *)buf, (unsigned long)buf->object->loc.id.value,
	    (size_t)(off + len));
	return true;
}

rvl_disk_buffer_trim_t *
rvl_disk_buffer_trim_set(rvl_disk_buffer_trim_t *trim)
{
	return kept_trim.exchange(trim, std::memory_order_acq_rel);
}

size_t
rvl_disk_buffer_copies_held(void)
{
	return kept_total.load(std::memory_order_acquire);
}

size_t
rvl_disk_buffer_copies_bound_set(size_t bound)
{
	return kept_bound.exchange(bound, std::memory_order_acq_rel);
}

// The content of a read-only file up to read_limit is read into memory; a
// larger or writable file is mapped over the start of a reserved anonymous
// region one byte longer than the file, rounded to pages. Either way the
// byte past the end reads as zero (so the content can be parsed as a
// terminated string), and no page beyond the end of the file is ever
// touched, which would raise SIGBUS when the size is a page multiple or
// zero.
void *
rvl_disk_buffer_map(rvl_buffer_t *buf, int, rvl_error_t *error)
{
	rvl_disk_buffer_t *db = disk_buf(buf);
	void *m = __atomic_load_n(&db->map, __ATOMIC_ACQUIRE);

	if (m != RVL_BUFFER_MAP_FAILED)
		return m;
	pthread_mutex_lock(&db->open_mtx);
	if (db->map != RVL_BUFFER_MAP_FAILED) {
		m = db->map;
		goto out;
	}
	{
		int fd = open_file(db, true, error);
		if (fd < 0)
			goto out;
		if ((db->flags & O_ACCMODE) != O_RDWR &&
		    buf->size <= read_limit) {
			read_block b = read_whole(fd, (size_t)buf->size, error);
			if (b.mem != nullptr) {
				close(fd);
				db->map_size = (int64_t)b.capacity;
				db->map_read = true;
				db->map_kept = true;
				m = b.mem;
				__atomic_store_n(&db->map, m, __ATOMIC_RELEASE);
				goto out;
			}
			if (b.capacity != 0) { // the read failed
				close(fd);
				goto out;
			}
			// Over the bound of copies: mapped, as a larger file.
		}
		int prot = PROT_READ |
		    ((db->flags & O_ACCMODE) == O_RDWR ? PROT_WRITE : 0);
		size_t size = (size_t)buf->size;
		size_t total = (size + 1 + (size_t)page_size - 1) &
		    ~((size_t)page_size - 1);
		void *base = mmap(
		    nullptr, total, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (base == MAP_FAILED) {
			rvl_error_set(error, rvl_strerror(errno), errno);
			close(fd);
			goto out;
		}
		if (size > 0 &&
		    mmap(base, size, prot, MAP_SHARED | MAP_FIXED, fd, 0) ==
		        MAP_FAILED) {
			rvl_error_set(error, rvl_strerror(errno), errno);
			munmap(base, total);
			close(fd);
			goto out;
		}
		close(fd);
		db->map_size = (int64_t)total;
		m = base;
		__atomic_store_n(&db->map, m, __ATOMIC_RELEASE);
	}
out:
	pthread_mutex_unlock(&db->open_mtx);
	return m;
}

namespace {

// The content in memory, when the buffer holds a copy of its whole file
// (read in, or kept from its writes); null otherwise.
const char *
read_copy(rvl_disk_buffer_t *db)
{
	// map_read is set before the copy is published.
	void *m = __atomic_load_n(&db->map, __ATOMIC_ACQUIRE);
	return m != RVL_BUFFER_MAP_FAILED && db->map_read
	    ? static_cast<const char *>(m)
	    : nullptr;
}

// While a new object is written only its writer reaches its buffer: a
// read of what it wrote (a check of the body before the commit) is served
// from the copy kept of the writes, when that copy holds the whole file,
// rather than read back from the file.
const char *
writer_copy(rvl_disk_buffer_t *db)
{
	if ((db->flags & O_ACCMODE) != O_RDWR || db->kept == nullptr ||
	    db->kept_len != db->buf.size)
		return nullptr;
	return static_cast<const char *>(db->kept);
}

// A read from the copy answers as a read from the file would: a range
// running past the end of the content is a short read.
bool
copy_range(const rvl_buffer_t *buf, size_t len, int64_t off, rvl_error_t *error)
{
	if (off < 0)
		return rvl_error_set(error, rvl_strerror(EINVAL), EINVAL);
	if ((uint64_t)off > (uint64_t)buf->size ||
	    len > (uint64_t)buf->size - (uint64_t)off)
		return rvl_error_set(error, "short read", EIO);
	return true;
}

} // namespace

bool
rvl_disk_buffer_read(
    rvl_buffer_t *buf, void *dst, size_t len, int64_t off, rvl_error_t *error)
{
	rvl_disk_buffer_t *db = disk_buf(buf);
	const char *copy = read_copy(db);
	if (copy == nullptr)
		copy = writer_copy(db);
	if (copy != nullptr) {
		if (!copy_range(buf, len, off, error))
			return false;
		memcpy(dst, copy + off, len);
		return true;
	}
	int fd = read_fd(db);
	if (fd < 0)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	ssize_t r = pread(fd, dst, len, off);
	read_done(db);
	if (r < 0)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	if ((size_t)r < len)
		return rvl_error_set(error, "short read", EIO);
	return true;
}

bool
rvl_disk_buffer_read_cbuf(struct rvl_cbuf **out, rvl_buffer_t *buf, size_t len,
    int64_t off, rvl_error_t *error)
{
	rvl_disk_buffer_t *db = disk_buf(buf);
	const char *copy = read_copy(db);
	if (copy == nullptr)
		copy = writer_copy(db);
	if (copy != nullptr) {
		if (!copy_range(buf, len, off, error))
			return false;
		if (!rvl_cbuf_append(out, copy + off, len))
			return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return true;
	}
	int fd = read_fd(db);
	if (fd < 0)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	ssize_t r = rvl_cbuf_pread(fd, out, len, off);
	read_done(db);
	if (r < 0)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	if ((size_t)r < len)
		return rvl_error_set(error, rvl_strerror(EIO), EIO);
	return true;
}

bool
rvl_disk_buffer_write(rvl_buffer_t *buf, const void *src, size_t len,
    int64_t off, rvl_error_t *error)
{
	rvl_disk_buffer_t *db = disk_buf(buf);

	if ((db->flags & O_ACCMODE) != O_RDWR)
		return rvl_error_set(error, rvl_strerror(EINVAL), EINVAL);
	int fd = lazy_fd(db);
	if (fd < 0)
		return rvl_error_storage_printf(
		    error, errno, "open failed: %s", rvl_strerror(errno));
	const char *p = static_cast<const char *>(src);
	const int64_t first = off;
	const size_t total = len;
	while (len > 0) {
		ssize_t w = pwrite(fd, p, len, off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return rvl_error_storage_printf(error, errno,
			    "write failed: %s", rvl_strerror(errno));
		if (w == 0)
			return rvl_error_storage_set(
			    error, rvl_strerror(EAGAIN), EAGAIN);
		p += w;
		len -= (size_t)w;
		off += w;
	}
	kept_append(db, src, total, first);
	return true;
}

namespace {

// Gives the content in memory back (a copy or a mapping); a later use maps
// or reads the file again.
void
content_release(rvl_disk_buffer_t *db)
{
	rvl_buffer_t *buf = &db->buf;
	rvl_object_t *obj = buf->object;

	if (db->map == RVL_BUFFER_MAP_FAILED)
		return;
	rvl_log(RVL_LOG_DEBUG, "%s:%lx:%s: Unmapping %p\n",
	    obj->loc.ns != nullptr ? obj->loc.ns->loc.name : "",
	    (unsigned long)obj->loc.id.value,
	    obj->loc.name != nullptr ? obj->loc.name : "", db->map);
	if (db->map_read)
		block_give({db->map, (size_t)db->map_size});
	else
		rvl_assert(munmap(db->map, (size_t)db->map_size) == 0);
	if (db->map_kept)
		kept_release((size_t)db->map_size);
	db->map = RVL_BUFFER_MAP_FAILED;
	db->map_read = false;
	db->map_kept = false;
}

} // namespace

void
rvl_disk_buffer_unmap(rvl_buffer_t *buf)
{
	content_release(disk_buf(buf));
}

namespace {

// Logs a failed step of a commit and sets the error: a failure of the
// storage, with the system's number (507 for no space, else 503).
void
commit_failed(rvl_buffer_t *buf, int fd, const char *what, rvl_error_t *error)
{
	int e = errno;
	rvl_error_storage_printf(
	    error, e, "%s failed: %s", what, rvl_strerror(e));
	rvl_log(RVL_LOG_ERROR, "[id %lx fd %d] %s failed: %s\n",
	    (unsigned long)buf->object->loc.id.value, fd, what,
	    rvl_strerror(e));
}

// The object's size and time, from what its writer knows: the file was
// trimmed to the cursor when space was reserved ahead, else it ends at the
// furthest byte written. Its renames need no look-up of the file.
void
committed_size(rvl_buffer_t *buf)
{
	rvl_disk_object_written(buf->object,
	    rvl_disk_cf.do_fallocate ? buf->cursor : buf->size);
}

} // namespace

bool
rvl_disk_buffer_commit(rvl_buffer_t *buf, rvl_error_t *error)
{
	rvl_disk_buffer_t *db = disk_buf(buf);
	const char *what = nullptr;

	rvl_assert((db->flags & O_ACCMODE) == O_RDWR);
	int fd = lazy_fd(db);
	if (rvl_disk_cf.do_sync)
		rvl_pu_wait_prepare();
	// Trim the preallocated tail first so that the synced file has its
	// final size. Without a descriptor neither can be done: a failure,
	// never a silent success.
	if (fd < 0 && (rvl_disk_cf.do_fallocate || rvl_disk_cf.do_sync))
		what = "open";
	else if (fd >= 0 && rvl_disk_cf.do_fallocate &&
	    ftruncate(fd, buf->cursor) != 0)
		what = "ftruncate";
	else if (fd >= 0 && rvl_disk_cf.do_sync && fsync(fd) != 0)
		what = "fsync";
	if (what != nullptr)
		commit_failed(buf, fd, what, error);
	else
		committed_size(buf);
	rvl_disk_buffer_commit_end(buf, what == nullptr);
	return what == nullptr;
}

int
rvl_disk_buffer_commit_begin(rvl_buffer_t *buf, rvl_error_t *error)
{
	rvl_disk_buffer_t *db = disk_buf(buf);

	rvl_assert((db->flags & O_ACCMODE) == O_RDWR);
	int fd = lazy_fd(db);
	if (fd < 0) {
		commit_failed(buf, fd, "open", error);
		return -1;
	}
	if (rvl_disk_cf.do_fallocate && ftruncate(fd, buf->cursor) != 0) {
		commit_failed(buf, fd, "ftruncate", error);
		return -1;
	}
	committed_size(buf);
	return fd;
}

void
rvl_disk_buffer_commit_end(rvl_buffer_t *buf, bool ok)
{
	rvl_disk_buffer_t *db = disk_buf(buf);

	pthread_mutex_lock(&db->open_mtx);
	int fd = db->fd;
	if (db->fd >= 0)
		close(db->fd);
	db->fd = -1;
	// The file holds what was written: its copy serves the reads of its
	// content from here on, as a copy read from the file would.
	if (ok && db->kept != nullptr &&
	    db->kept_len == buf->cursor && db->kept_len == buf->size &&
	    db->map == RVL_BUFFER_MAP_FAILED) {
		static_cast<char *>(db->kept)[db->kept_len] = '\0';
		db->map_size = (int64_t)db->kept_capacity;
		db->map_read = true;
		db->map_kept = true;
		__atomic_store_n(&db->map, db->kept, __ATOMIC_RELEASE);
		db->kept = nullptr;
		db->kept_capacity = 0;
		db->kept_len = -1;
	} else {
		kept_drop(db);
	}
	// Read-only from here on: a later open for reading finds the file
	// and never creates it again (it may have been deleted meanwhile).
	db->flags &= ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC);
	pthread_mutex_unlock(&db->open_mtx);
	rvl_log(RVL_LOG_DEBUG, "Committed buf %04lX fd %d\n",
	    (unsigned long)buf->object->loc.id.value, fd);
}

void
rvl_disk_buffer_close(rvl_buffer_t *buf)
{
	rvl_disk_buffer_t *db = disk_buf(buf);

	pthread_mutex_lock(&db->open_mtx);
	if (db->fd_users == 0)
		close_locked(db);
	else
		db->close_when_unused = true;
	// The last holder of a buffer of an object nobody else can reach yet
	// (a new object, indexed and not yet finalized) is gone: its content
	// in memory goes now, not at reclamation, which comes once the unit
	// that closed it ends its round of tasks. An indexing unit closes one
	// buffer a task, thousands a round while indexing lags behind.
	rvl_object_t *obj = buf->object;
	if (db->fd_users == 0 && obj != nullptr &&
	    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_UNPUBLISHED) != 0 &&
	    __atomic_load_n(&buf->refs, __ATOMIC_ACQUIRE) == 0) {
		kept_drop(db);
		content_release(db);
	}
	pthread_mutex_unlock(&db->open_mtx);
}

void
rvl_disk_buffer_reclaim(rvl_buffer_t *buf)
{
	rvl_disk_buffer_t *db = disk_buf(buf);

	// No reader is left once the buffer is reclaimed.
	rvl_assert(db->fd_users == 0);
	close_locked(db);
	kept_drop(db);
	rvl_disk_buffer_unmap(buf);
	pthread_mutex_destroy(&disk_buf(buf)->open_mtx);
}
