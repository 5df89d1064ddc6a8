/*
 * Keeps a number in a namespace's file and maps that file shared, so that updating it needs no
 * write call. The namespace operations must be set before a counter is opened; opening finds the
 * backend's directory, opens or creates the file there, maps it and drops the descriptor. A
 * counter is unlinked while it is still open, since closing unmaps it and clears the name and
 * backend that unlinking needs.
 */
#include "services/pcounter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/invariant.h"
#include "base/log.h"

namespace {

constexpr mode_t pcounter_mode = 0600;

// The table is kept by address, not copied, so it must outlive its use. While it is null, opening
// and unlinking return false.
const rvl_pcounter_ns_ops_t *ns_ops;

const char *
prefix_of(struct rvl_ns *ns)
{
	const char *p =
	    ns_ops->log_prefix != nullptr ? ns_ops->log_prefix(ns) : nullptr;
	return p != nullptr ? p : "";
}

// The value goes out in the host's byte order, just as the mapping reads it back.
bool
write_initial(int fd, uint64_t initial)
{
	ssize_t w;

	do {
		w = pwrite(fd, &initial, sizeof initial, 0);
	} while (w < 0 && errno == EINTR);
	// A short write does not set errno, and the callers log errno, so EIO gives them a reason.
	if (w >= 0 && w != (ssize_t)sizeof initial)
		errno = EIO;
	return w == (ssize_t)sizeof initial;
}

/*
 * Returns the descriptor of the counter file, creating it when missing. A file
 * left shorter than the counter (a crash between create and write) would fault
 * on the first load: it is extended and restarted at the initial value.
 */
int
counter_file_open(int dirfd, const char *prefix, const char *name,
    uint64_t initial, bool *created)
{
	int fd = openat(dirfd, name, O_RDWR | O_CLOEXEC);

	if (fd < 0 && errno != ENOENT) {
		rvl_log(RVL_LOG_ERROR, "%sError opening pcounter %s: %s\n",
		    prefix, name, rvl_strerror(errno));
		return -1;
	}

	if (fd < 0) {
		fd = openat(
		    dirfd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, pcounter_mode);
		rvl_log(RVL_LOG_DEBUG, "%sCreating new pcounter %s fd %d\n",
		    prefix, name, fd);
		if (fd < 0) {
			rvl_log(RVL_LOG_ERROR,
			    "%sUnable to create pcounter %s: %s\n", prefix,
			    name, rvl_strerror(errno));
			return -1;
		}
		if (!write_initial(fd, initial)) {
			rvl_log(RVL_LOG_ERROR,
			    "%sUnable to write pcounter %s: %s\n", prefix, name,
			    rvl_strerror(errno));
			/* A file without its value must not outlive the failure. */
			unlinkat(dirfd, name, 0);
			close(fd);
			return -1;
		}
		*created = true;
		return fd;
	}

	struct stat st;
	if (fstat(fd, &st) != 0) {
		rvl_log(RVL_LOG_ERROR, "%sError opening pcounter %s: %s\n",
		    prefix, name, rvl_strerror(errno));
		close(fd);
		return -1;
	}
	// A 3-byte file, say, becomes 8 bytes holding the initial value and counts as created; one of
	// 8 bytes or more keeps its value.
	if (st.st_size < (off_t)sizeof(uint64_t)) {
		rvl_log(RVL_LOG_WARNING,
		    "%sTruncated pcounter %s (%jd bytes) "
		    "restarts at %ju\n",
		    prefix, name, (intmax_t)st.st_size, (uintmax_t)initial);
		if (ftruncate(fd, sizeof(uint64_t)) != 0 ||
		    !write_initial(fd, initial)) {
			rvl_log(RVL_LOG_ERROR,
			    "%sUnable to write pcounter %s: %s\n", prefix, name,
			    rvl_strerror(errno));
			close(fd);
			return -1;
		}
		*created = true;
	}
	return fd;
}

} // namespace

void
rvl_pcounter_ns_ops_set(const rvl_pcounter_ns_ops_t *ops)
{
	ns_ops = ops;
}

bool
rvl_pcounter_open(rvl_pcounter_t *pc, struct rvl_ns *ns, const char *name,
    uint64_t initial, bool *created)
{
	*created = false;
	// Needs a zeroed or closed counter. Its fields are filled only after the last step that can
	// fail, so a failed open leaves it ready for another try.
	rvl_assert(pc->ns == nullptr && pc->nsb == nullptr);
	if (ns == nullptr || ns_ops == nullptr)
		return false;

	rvl_error_t e;
	rvl_error_clear(&e);
	struct rvl_ns_backend *nsb = ns_ops->backend_open(ns, &e);
	if (nsb == nullptr)
		return false;

	const char *prefix = prefix_of(ns);
	int dir = ns_ops->backend_dirfd(nsb);
	if (dir < 0) {
		rvl_log(RVL_LOG_ERROR, "%sError opening pcounter %s: %s\n",
		    prefix, name, rvl_strerror(errno));
		*created = false;
		return false;
	}
	int fd = counter_file_open(dir, prefix, name, initial, created);
	close(dir);
	if (fd < 0) {
		*created = false;
		return false;
	}

	long pgsz = sysconf(_SC_PAGESIZE);
	// A whole page is mapped though the counter takes only its first 8 bytes.
	void *map = mmap(nullptr, pgsz > 0 ? (size_t)pgsz : 4096,
	    PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		rvl_log(RVL_LOG_ERROR, "%sFailed to mmap pcounter %s: %s\n",
		    prefix, name, rvl_strerror(errno));
		close(fd);
		*created = false;
		return false;
	}
	if (mlock(map, sizeof(uint64_t)) != 0)
		rvl_log(RVL_LOG_WARNING, "failed to lock counter in memory\n");

	char *copy = strdup(name);
	if (copy == nullptr) {
		munmap(map, sizeof(uint64_t));
		close(fd);
		*created = false;
		return false;
	}
	pc->data = static_cast<uint64_t *>(map);
	pc->ns = ns;
	pc->nsb = nsb;
	pc->name = copy;
	// The mapping stays valid without the descriptor.
	close(fd);
	return true;
}

void
rvl_pcounter_close(rvl_pcounter_t *pc)
{
	// munmap works in whole pages, so a length of 8 releases the page mapped at opening.
	if (pc->data != nullptr)
		rvl_assert(munmap(pc->data, sizeof *pc->data) == 0);
	free(pc->name);
	memset(pc, 0, sizeof *pc);
}

bool
rvl_pcounter_unlink(rvl_pcounter_t *pc)
{
	if (pc->nsb == nullptr || ns_ops == nullptr)
		return false;
	int dir = ns_ops->backend_dirfd(pc->nsb);
	bool ok = dir >= 0 && unlinkat(dir, pc->name, 0) == 0;
	// close may change errno, so the reason is saved for the log first.
	int e = errno;
	if (dir >= 0)
		close(dir);
	if (!ok)
		rvl_log(RVL_LOG_ERROR, "%sFailed to unlink pcounter %s: %s\n",
		    prefix_of(pc->ns), pc->name, rvl_strerror(e));
	return ok;
}
