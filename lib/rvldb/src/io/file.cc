// Column files opened on use, with a process-wide bounded cache of the
// descriptors no one has pinned (least recently used closed first).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "rvldb/support.h"

struct rvldb_file {
	char *path;
	int flags;
	mode_t mode;
	int fd;        // -1 while closed
	uint32_t pins; // under the cache's mutex
	// The idle list (open and unpinned), most recently used first.
	rvldb_file *newer;
	rvldb_file *older;
	bool idle;
};

namespace {

constexpr size_t kDefaultBound = 64;

struct file_cache {
	std::mutex mutex;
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

void
file_close(rvldb_file *f)
{
	idle_remove(f);
	close_retry(f->fd);
	f->fd = -1;
	cache.open--;
}

// Closes idle files, oldest first, until at most `keep` files are open (or
// none is idle).
void
shrink(size_t keep)
{
	while (cache.open > keep && cache.oldest != nullptr)
		file_close(cache.oldest);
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
	f->newer = f->older = nullptr;
	f->idle = false;
	return f;
}

void
rvldb_file_delete(rvldb_file *f)
{
	if (f == nullptr)
		return;
	{
		std::lock_guard<std::mutex> lock(cache.mutex);
		if (f->fd >= 0)
			file_close(f);
	}
	free(f->path);
	delete f;
}

int
rvldb_file_pin(rvldb_file *f)
{
	std::lock_guard<std::mutex> lock(cache.mutex);
	if (f->fd < 0) {
		// Room for this one within the bound, if idle files can give it.
		shrink(cache.bound > 0 ? cache.bound - 1 : 0);
		int fd = open(f->path, f->flags, f->mode);
		if (fd < 0 && (errno == EMFILE || errno == ENFILE) &&
		    cache.idle > 0) {
			shrink(0);
			fd = open(f->path, f->flags, f->mode);
		}
		if (fd < 0)
			return -1;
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
	std::lock_guard<std::mutex> lock(cache.mutex);
	if (f->pins == 0 || --f->pins > 0 || f->fd < 0)
		return;
	idle_push(f);
	shrink(cache.bound);
}

const char *
rvldb_file_path(const rvldb_file *f)
{
	return f->path;
}

void
rvldb_file_cache_bound_set(size_t bound)
{
	std::lock_guard<std::mutex> lock(cache.mutex);
	cache.bound = bound;
	shrink(bound);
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
