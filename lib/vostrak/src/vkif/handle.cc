/*
 * Opens a vexlund file by path, or takes a descriptor handed in, and wraps it in one handle for
 * reading, writing and numbering objects. Creation goes in steps: descriptor, zeroed handle, path
 * copy, optional mapping, then the mm and deserialize state. A step that fails after the
 * allocation passes the half-built handle to the same release code that destroy uses. Reads come
 * from the mapping when there is one, otherwise from the descriptor.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vostrak/mm.h"
#include "vostrak/reader.h"
#include "vostrak/vkif.h"
#include "vostrak_util.h"

namespace {

// Works on a half-built handle too: creation zeroes the struct and stores fd first, so a null
// pointer or an fd of -1 marks a part that has nothing to release.
void
handle_release(vkif_handle_t *h)
{
	const vkif_malloc_t *m = vkif_mem();
	vostrak_mm_handle_destroy(h);
	vkif_deserialize_handle_destroy(h);
	if (h->map.data != nullptr) {
		if (munmap(const_cast<uint8_t *>(h->map.data), h->map.size) !=
		    0)
			VKIF_LOG(VOSTRAK_ERR, "Cannot munmap vexlund: %s.\n",
			    vkif_strerror(errno));
	}
	if (h->map.vx != nullptr) {
		vexlund_deinit(h->map.vx);
		m->free(h->map.vx);
	}
	if (h->fd != -1)
		close(h->fd);
	m->free(h->path);
	m->free(h);
}

// Maps the whole file and copies its header; a file shorter than the header
// is refused, as nothing of it could be read.
bool
handle_map(vkif_handle_t *h, const char *path)
{
	struct stat st;
	if (fstat(h->fd, &st) != 0) {
		VKIF_LOG(VOSTRAK_ERR,
		    "failed to determine size of vexlund file %s: %s.\n", path,
		    vkif_strerror(errno));
		return false;
	}
	size_t size = static_cast<size_t>(st.st_size);
	if (size < VKIF_HEADER_SIZE) {
		VKIF_LOG(VOSTRAK_ERR,
		    "vexlund file %s is shorter than its header.\n", path);
		return false;
	}
	void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, h->fd, 0);
	if (p == MAP_FAILED) {
		VKIF_LOG(VOSTRAK_ERR, "failed to mmap vexlund file %s: %s.\n",
		    path, vkif_strerror(errno));
		return false;
	}
	if (madvise(p, size, MADV_WILLNEED) != 0)
		VKIF_LOG(VOSTRAK_ERR,
		    "failed to madvise vexlund file %s: %s.\n", path,
		    vkif_strerror(errno));
	// From here the handle owns the mapping, and a later failure leaves the munmap to
	// handle_release. The cursor starts at byte 0, so unless it is moved the first vkif_read
	// returns the header bytes again.
	h->map.data = static_cast<const uint8_t *>(p);
	h->map.last = h->map.data;
	h->map.size = size;
	std::memcpy(&h->header, h->map.data, VKIF_HEADER_SIZE);
	h->map.vx =
	    static_cast<vexlund_t *>(vkif_mem()->malloc(sizeof(vexlund_t)));
	if (h->map.vx == nullptr) {
		VKIF_LOG(VOSTRAK_ERR,
		    "failed to allocate memory for ffi vexlund object.\n");
		return false;
	}
	std::memset(static_cast<void *>(h->map.vx), 0, sizeof(vexlund_t));
	return true;
}

} // namespace

vkif_handle_t *
vkif_handle_create(const char *path, bool map, bool read, int ifd)
{
	int fd = ifd;
	if (ifd == -1 && path != nullptr) {
		fd = read ? open(path, O_RDONLY | O_CLOEXEC)
		          : open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (fd == -1) {
			VKIF_LOG(VOSTRAK_ERR, "%s could not be %s: %s", path,
			    read ? "read" : "created", vkif_strerror(errno));
			return nullptr;
		}
	}
	const vkif_malloc_t *m = vkif_mem();
	auto *h =
	    static_cast<vkif_handle_t *>(m->malloc(sizeof(vkif_handle_t)));
	if (h == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "failed to allocate vkif_handle");
		if (ifd == -1 && fd != -1)
			close(fd);
		return nullptr;
	}
	std::memset(h, 0, sizeof(*h));
	h->fd = fd;
	h->close_fd = ifd == -1;
	if (path != nullptr) {
		h->path = m->str_dup(path);
		if (h->path == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "failed to allocate vkif_handle");
			// Takes the caller's descriptor off the handle first, as handle_release would close
			// it.
			if (!h->close_fd)
				h->fd = -1;
			handle_release(h);
			return nullptr;
		}
	}
	if (fd != -1 && map && !handle_map(h, path != nullptr ? path : "")) {
		if (!h->close_fd)
			h->fd = -1; // a failed creation leaves it open
		handle_release(h);
		return nullptr;
	}
	// Ids start at 1, as vostrak_rmm_variable_get reads 0 as no variable.
	h->object_id = 1;
	if (!vostrak_mm_handle_init(h) || !vkif_deserialize_handle_init(h)) {
		if (!h->close_fd)
			h->fd = -1;
		handle_release(h);
		return nullptr;
	}
	return h;
}

void
vkif_handle_reset(vkif_handle_t *h)
{
	vostrak_mm_handle_reset(h);
	vkif_deserialize_handle_reset(h);
	// Setting fd to -1 keeps handle_release from closing a number that the system may have given
	// to another file by then.
	if (h->close_fd && h->fd != -1) {
		close(h->fd);
		h->fd = -1;
	}
}

void
vkif_handle_destroy(vkif_handle_t *h)
{
	if (h != nullptr)
		handle_release(h);
}

uint64_t
vkif_get_obj_id(vkif_handle_t *h)
{
	return h->object_id++;
}

bool
vkif_read(vkif_handle_t *h, void *buffer, size_t count)
{
	if (h->map.data != nullptr) {
		// With a size of 100 and the cursor at 90, a count of 12 exceeds the 10 left: nothing is
		// copied and the cursor stays.
		size_t left = h->map.size -
		    static_cast<size_t>(h->map.last - h->map.data);
		if (count > left)
			return false;
		std::memcpy(buffer, h->map.last, count);
		h->map.last += count;
		return true;
	}
	char *p = static_cast<char *>(buffer);
	while (count > 0) {
		ssize_t n = ::read(h->fd, p, count);
		if (n < 0 && errno == EINTR)
			continue;
		// End of file before count bytes is a failure as well; the bytes read so far stay
		// consumed.
		if (n <= 0)
			return false;
		p += n;
		count -= static_cast<size_t>(n);
	}
	return true;
}

bool
vkif_write(vkif_handle_t *h, const void *buffer, size_t count)
{
	return vostrak_write(h->fd, buffer, count);
}
