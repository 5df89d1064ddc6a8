// Column files opened on use, with a process-wide bounded cache of the
// descriptors no one has pinned (least recently used closed first). No file
// is opened or closed under the cache's lock: an open that creates a file
// waits for the file system's journal (behind another thread's flush, say),
// and every pin of every database takes the lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>

#include "rvldb/support.h"

struct rvldb_file {
	char *path;
	int flags;
	mode_t mode;
	int fd;        // -1 while closed
	uint32_t pins; // under the cache's mutex
	bool opening;  // a pin opens it, outside the mutex
	// The idle list (open and unpinned), most recently used first.
	rvldb_file *newer;
	rvldb_file *older;
	bool idle;
};

namespace {

constexpr size_t kDefaultBound = 64;

struct file_cache {
	std::mutex mutex;
	std::condition_variable opened; // a file's opening ended
	rvldb_file *newest = nullptr;
	rvldb_file *oldest = nullptr;
	size_t open = 0; // descriptors held, pinned or idle
	size_t idle = 0;
	size_t bound = kDefaultBound;
};

// Never destroyed: column files may be closed by destructors at exit.
file_cache &cache = *new file_cache;

void
close_retry(int fd)
{
	while (close(fd) != 0 && errno == EINTR) {
	}
}

void
idle_remove(rvldb_file *f)
{
	if (!f->idle)
		return;
	(f->newer != nullptr ? f->newer->older : cache.newest) = f->older;
	(f->older != nullptr ? f->older->newer : cache.oldest) = f->newer;
	f->newer = f->older = nullptr;
	f->idle = false;
	cache.idle--;
}

void
idle_push(rvldb_file *f)
{
	f->older = cache.newest;
	f->newer = nullptr;
	if (cache.newest != nullptr)
		cache.newest->newer = f;
	else
		cache.oldest = f;
	cache.newest = f;
	f->idle = true;
	cache.idle++;
}

// Takes f's descriptor out of the cache, to be closed outside the lock.
int
file_take(rvldb_file *f)
{
	idle_remove(f);
	int fd = f->fd;
	f->fd = -1;
	cache.open--;
	return fd;
}

// Closes idle files, oldest first, until at most `keep` files are open (or
// none is idle); the lock is let go around each close.
void
shrink(std::unique_lock<std::mutex> &lock, size_t keep)
{
	while (cache.open > keep && cache.oldest != nullptr) {
		int fd = file_take(cache.oldest);
		lock.unlock();
		close_retry(fd);
		lock.lock();
	}
}

// Opens f outside the lock (held on entry and on return).
int
open_unlocked(std::unique_lock<std::mutex> &lock, rvldb_file *f, int flags)
{
	lock.unlock();
	int fd = open(f->path, flags, f->mode);
	int e = errno;
	lock.lock();
	errno = e;
	return fd;
}

} // namespace

rvldb_file *
rvldb_file_new(const char *path, int flags, mode_t mode)
{
	auto *f = new (std::nothrow) rvldb_file;
	if (f == nullptr)
		return nullptr;
	f->path = strdup(path);
	if (f->path == nullptr) {
		delete f;
		return nullptr;
	}
	f->flags = flags | O_CLOEXEC;
	f->mode = mode;
	f->fd = -1;
	f->pins = 0;
	f->opening = false;
	f->newer = f->older = nullptr;
	f->idle = false;
	return f;
}

void
rvldb_file_delete(rvldb_file *f)
{
	if (f == nullptr)
		return;
	int fd = -1;
	{
		std::unique_lock<std::mutex> lock(cache.mutex);
		cache.opened.wait(lock, [f] { return !f->opening; });
		if (f->fd >= 0)
			fd = file_take(f);
	}
	if (fd >= 0)
		close_retry(fd);
	free(f->path);
	delete f;
}

int
rvldb_file_pin(rvldb_file *f)
{
	std::unique_lock<std::mutex> lock(cache.mutex);
	// One pin opens a file; the others of the same file wait for it.
	cache.opened.wait(lock, [f] { return !f->opening; });
	if (f->fd < 0) {
		f->opening = true;
		// Room for this one within the bound, if idle files can give it.
		shrink(lock, cache.bound > 0 ? cache.bound - 1 : 0);
		int fd = open_unlocked(lock, f, f->flags);
		if (fd < 0 && (errno == EMFILE || errno == ENFILE) &&
		    cache.idle > 0) {
			shrink(lock, 0);
			fd = open_unlocked(lock, f, f->flags);
		}
		int e = errno;
		f->opening = false;
		cache.opened.notify_all();
		if (fd < 0) {
			errno = e;
			return -1;
		}
		f->fd = fd;
		f->flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
		cache.open++;
	}
	idle_remove(f);
	f->pins++;
	return f->fd;
}

void
rvldb_file_unpin(rvldb_file *f)
{
	std::unique_lock<std::mutex> lock(cache.mutex);
	if (f->pins == 0 || --f->pins > 0 || f->fd < 0)
		return;
	idle_push(f);
	shrink(lock, cache.bound);
}

const char *
rvldb_file_path(const rvldb_file *f)
{
	return f->path;
}

void
rvldb_file_cache_bound_set(size_t bound)
{
	std::unique_lock<std::mutex> lock(cache.mutex);
	cache.bound = bound;
	shrink(lock, bound);
}

size_t
rvldb_file_cache_bound(void)
{
	std::lock_guard<std::mutex> lock(cache.mutex);
	return cache.bound;
}

size_t
rvldb_file_cache_open(void)
{
	std::lock_guard<std::mutex> lock(cache.mutex);
	return cache.open;
}
