// Journal contexts: writers append records to the newest segment under a
// lock on the metastore; readers find records by scanning segments and keep
// their position in a checkpoint file per subscriber. README.md beside this
// library describes the files.
#include "journal/jlog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "format.h"

using namespace jlog_format;

namespace {

enum class mode { none, writer, reader };

} // namespace

struct jlog_ctx {
	std::string path;
	mode kind = mode::none;
	jlog_err err = JLOG_ERR_SUCCESS;
	int sys_errno = 0;
	int meta_fd = -1; // holds the writers' lock
	size_t pre_commit_size = 0;
	size_t segment_size = kDefaultSegmentSize;
	std::vector<uint8_t> pending; // framed records not yet appended
	// Writer: the segment it appended to last and where valid data ended.
	uint32_t write_log = 0;
	uint64_t write_end = 0;
	bool write_known = false;
	// Positions in the newest segment may already be claimed by damaged
	// checkpoints: the next append starts a new segment.
	bool must_roll = false;
	// Reader.
	std::string subscriber;
	segment_index seg;
	std::vector<uint8_t> message;
};

namespace {

int
fail(jlog_ctx *ctx, jlog_err err, int sys = 0)
{
	ctx->err = err;
	ctx->sys_errno = sys;
	return -1;
}

std::string
join(const jlog_ctx *ctx, const std::string &name)
{
	return ctx->path + "/" + name;
}

bool
write_all(int fd, const void *p, size_t len, uint64_t off)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	while (len > 0) {
		ssize_t w = pwrite(fd, b, len, (off_t)off);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			if (w == 0)
				errno = EIO;
			return false;
		}
		b += w;
		len -= (size_t)w;
		off += (uint64_t)w;
	}
	return true;
}

bool
sync_dir(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = fsync(fd) == 0;
	close(fd);
	return ok;
}

// Lists the segment numbers of the journal, ascending, and with subscribers
// the names of the subscribers that have checkpoints, in one pass over the
// directory.
bool
list_segments(const jlog_ctx *ctx, std::vector<uint32_t> *out,
    std::vector<std::string> *subscribers = nullptr)
{
	DIR *d = opendir(ctx->path.c_str());
	if (d == nullptr)
		return false;
	out->clear();
	if (subscribers != nullptr)
		subscribers->clear();
	while (struct dirent *de = readdir(d)) {
		uint32_t log;
		std::string sub;
		if (parse_segment_name(de->d_name, &log))
			out->push_back(log);
		else if (subscribers != nullptr &&
		    parse_checkpoint_name(de->d_name, &sub))
			subscribers->push_back(std::move(sub));
	}
	closedir(d);
	std::sort(out->begin(), out->end());
	return true;
}

bool
segment_exists(const jlog_ctx *ctx, uint32_t log)
{
	struct stat st;
	return stat(join(ctx, segment_name(log)).c_str(), &st) == 0;
}

// Reads a subscriber's checkpoint; false when the subscriber does not exist.
// A damaged checkpoint reads as the journal's beginning, the first of logs
// (the segments listed by the caller): replaying messages is better than
// losing them.
bool
load_checkpoint(jlog_ctx *ctx, const std::string &name,
    const std::vector<uint32_t> &logs, jlog_id *id)
{
	int fd = open(
	    join(ctx, checkpoint_name(name)).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	uint8_t b[kCheckpointSize];
	ssize_t n = pread(fd, b, sizeof b, 0);
	close(fd);
	if (n != (ssize_t)sizeof b || !decode_checkpoint(b, id)) {
		id->log = logs.empty() ? 0 : logs.front();
		id->marker = 0;
	}
	return true;
}

// Whether the subscriber's checkpoint can be read (errno says why not).
bool
subscriber_exists(const jlog_ctx *ctx, const char *name)
{
	int fd = open(
	    join(ctx, checkpoint_name(name)).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

// Replaces (or, with exclusive, creates) a checkpoint file atomically.
int
store_checkpoint(
    jlog_ctx *ctx, const std::string &name, const jlog_id &id, bool exclusive)
{
	std::string final_path = join(ctx, checkpoint_name(name));
	std::string tmp = final_path + ".tmp." + std::to_string(getpid());
	uint8_t b[kCheckpointSize];
	encode_checkpoint(id, b);
	int fd =
	    open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return fail(ctx, JLOG_ERR_CHECKPOINT, errno);
	if (!write_all(fd, b, sizeof b, 0) || fsync(fd) != 0) {
		int e = errno;
		close(fd);
		unlink(tmp.c_str());
		return fail(ctx, JLOG_ERR_CHECKPOINT, e);
	}
	close(fd);
	int r = exclusive ? renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD,
	                        final_path.c_str(), RENAME_NOREPLACE)
	                  : rename(tmp.c_str(), final_path.c_str());
	if (r != 0) {
		int e = errno;
		unlink(tmp.c_str());
		if (exclusive && e == EEXIST)
			return fail(ctx, JLOG_ERR_SUBSCRIBER_EXISTS, e);
		return fail(ctx, JLOG_ERR_CHECKPOINT, e);
	}
	if (!sync_dir(ctx->path))
		return fail(ctx, JLOG_ERR_CHECKPOINT, errno);
	return 0;
}

bool
valid_subscriber(const char *name)
{
	size_t n = name == nullptr ? 0 : strlen(name);
	return n > 0 && n <= kMaxSubscriberName;
}

int
meta_open(jlog_ctx *ctx)
{
	if (ctx->kind != mode::none)
		return fail(ctx, JLOG_ERR_ILLEGAL_OPEN);
	struct stat st;
	if (stat(ctx->path.c_str(), &st) != 0)
		return fail(ctx, JLOG_ERR_OPEN, errno);
	if (!S_ISDIR(st.st_mode))
		return fail(ctx, JLOG_ERR_NOTDIR, ENOTDIR);
	int fd = open(join(ctx, kMetastore).c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return fail(ctx, JLOG_ERR_META_OPEN, errno);
	uint8_t b[kMetastoreSize];
	if (pread(fd, b, sizeof b, 0) != (ssize_t)sizeof b ||
	    !check_metastore(b)) {
		close(fd);
		return fail(ctx, JLOG_ERR_META_OPEN, EINVAL);
	}
	ctx->meta_fd = fd;
	return 0;
}

// Open-file-description locks exclude writers of other contexts of the same
// process as well as other processes, and go away with a dying process.
bool
lock_writers(jlog_ctx *ctx, short type)
{
	struct flock fl = {};
	fl.l_type = type;
	fl.l_whence = SEEK_SET;
	for (;;) {
		if (fcntl(ctx->meta_fd, F_OFD_SETLKW, &fl) == 0)
			return true;
		if (errno != EINTR)
			return false;
	}
}

// Finds where valid records of the writer's segment end, dropping a torn
// tail a dead writer left behind (only writers, under the lock, truncate).
bool
writer_locate_tail(jlog_ctx *ctx, int fd, uint32_t log)
{
	uint64_t from =
	    ctx->write_known && ctx->write_log == log ? ctx->write_end : 0;
	struct stat st;
	if (fstat(fd, &st) != 0)
		return false;
	uint64_t end = from;
	if ((uint64_t)st.st_size < from)
		end = 0; // shorter than we left it: rescan from the start
	end = scan_valid_end(fd, end, (uint64_t)st.st_size, nullptr);
	if (end < (uint64_t)st.st_size) {
		if (ftruncate(fd, (off_t)end) != 0)
			return false;
		// Whatever was cut may have been damage a reader had counted:
		// never hand its positions out again.
		if (end > 0)
			ctx->must_roll = true;
	}
	ctx->write_log = log;
	ctx->write_end = end;
	ctx->write_known = true;
	return true;
}

int
append_pending(jlog_ctx *ctx)
{
	if (ctx->pending.empty())
		return 0;
	if (!lock_writers(ctx, F_WRLCK))
		return fail(ctx, JLOG_ERR_LOCK, errno);
	int rc = -1;
	int fd = -1;
	std::vector<uint32_t> logs;
	uint32_t log;
	if (!list_segments(ctx, &logs)) {
		fail(ctx, JLOG_ERR_OPEN, errno);
		goto out;
	}
	log = logs.empty() ? 0 : logs.back();
	fd = open(join(ctx, segment_name(log)).c_str(),
	    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0) {
		fail(ctx, JLOG_ERR_FILE_OPEN, errno);
		goto out;
	}
	if (!writer_locate_tail(ctx, fd, log)) {
		fail(ctx, JLOG_ERR_FILE_WRITE, errno);
		goto out;
	}
	if (ctx->write_end >= ctx->segment_size || ctx->must_roll) {
		close(fd);
		log++;
		fd = open(join(ctx, segment_name(log)).c_str(),
		    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		if (fd < 0 || !sync_dir(ctx->path)) {
			fail(ctx, JLOG_ERR_FILE_OPEN, errno);
			goto out;
		}
		ctx->write_log = log;
		ctx->write_end = 0;
		ctx->must_roll = false;
	}
	if (!write_all(
	        fd, ctx->pending.data(), ctx->pending.size(), ctx->write_end)) {
		int e = errno;
		// Leave no half-written record for readers to stop at.
		if (ftruncate(fd, (off_t)ctx->write_end) != 0)
			ctx->write_known = false;
		fail(ctx, JLOG_ERR_FILE_WRITE, e);
		goto out;
	}
	if (fdatasync(fd) != 0) {
		int e = errno;
		if (ftruncate(fd, (off_t)ctx->write_end) != 0)
			ctx->write_known = false;
		fail(ctx, JLOG_ERR_FILE_SYNC, e);
		goto out;
	}
	ctx->write_end += ctx->pending.size();
	ctx->pending.clear();
	rc = 0;
out:
	if (fd >= 0)
		close(fd);
	lock_writers(ctx, F_UNLCK);
	return rc;
}

// Makes ctx->seg describe segment log, scanning records not yet indexed.
int
reader_index(jlog_ctx *ctx, uint32_t log)
{
	if (ctx->seg.fd < 0 || ctx->seg.log != log) {
		ctx->seg.reset();
		int fd = open(
		    join(ctx, segment_name(log)).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			if (errno == ENOENT) {
				ctx->seg.log =
				    log; // no segment yet: nothing to read
				return 0;
			}
			return fail(ctx, JLOG_ERR_FILE_OPEN, errno);
		}
		ctx->seg.fd = fd;
		ctx->seg.log = log;
	}
	struct stat st;
	if (fstat(ctx->seg.fd, &st) != 0)
		return fail(ctx, JLOG_ERR_FILE_READ, errno);
	if ((uint64_t)st.st_size < ctx->seg.end) {
		// A writer cut a torn tail we had not indexed past: start over.
		uint32_t keep = ctx->seg.log;
		ctx->seg.offsets.clear();
		ctx->seg.end = 0;
		ctx->seg.log = keep;
	}
	ctx->seg.end = scan_valid_end(
	    ctx->seg.fd, ctx->seg.end, (uint64_t)st.st_size, &ctx->seg.offsets);
	return 0;
}

// Removes segments that every subscriber has read past.
void
drop_read_segments(jlog_ctx *ctx)
{
	std::vector<uint32_t> logs;
	std::vector<std::string> subscribers;
	if (!list_segments(ctx, &logs, &subscribers) || subscribers.empty())
		return;
	uint32_t lowest = UINT32_MAX;
	for (const std::string &sub : subscribers) {
		jlog_id id;
		if (!load_checkpoint(ctx, sub, logs, &id))
			return; // vanished under us: decide next time
		if (id.log < lowest)
			lowest = id.log;
	}
	for (uint32_t log : logs)
		if (log < lowest)
			unlink(join(ctx, segment_name(log)).c_str());
}

// Whether a subscriber's checkpoint claims more of the newest segment than
// it holds (only damage does that).
bool
checkpoints_past_data(jlog_ctx *ctx)
{
	std::vector<uint32_t> logs;
	std::vector<std::string> subscribers;
	if (!list_segments(ctx, &logs, &subscribers) || logs.empty())
		return false;
	uint64_t count = UINT64_MAX;
	for (const std::string &sub : subscribers) {
		jlog_id id;
		if (!load_checkpoint(ctx, sub, logs, &id))
			continue;
		if (id.log > logs.back())
			return true;
		if (id.log < logs.back() || id.marker == 0)
			continue;
		if (count == UINT64_MAX) {
			if (reader_index(ctx, logs.back()) != 0)
				return false;
			count = ctx->seg.offsets.size();
			ctx->seg.reset();
		}
		if (id.marker > count)
			return true;
	}
	return false;
}

} // namespace

jlog_ctx *
jlog_new(const char *path)
{
	auto *ctx = new (std::nothrow) jlog_ctx;
	if (ctx == nullptr)
		return nullptr;
	ctx->path = path == nullptr ? "" : path;
	while (ctx->path.size() > 1 && ctx->path.back() == '/')
		ctx->path.pop_back();
	return ctx;
}

int
jlog_ctx_init(jlog_ctx *ctx)
{
	if (ctx->kind != mode::none)
		return fail(ctx, JLOG_ERR_ILLEGAL_INIT);
	if (ctx->path.empty() || ctx->path.size() > kMaxPath)
		return fail(ctx, JLOG_ERR_CREATE_PATHLEN, ENAMETOOLONG);
	if (mkdir(ctx->path.c_str(), 0700) != 0) {
		if (errno == EEXIST)
			return fail(ctx, JLOG_ERR_CREATE_EXISTS, errno);
		return fail(ctx, JLOG_ERR_CREATE_MKDIR, errno);
	}
	std::string meta = join(ctx, kMetastore);
	std::string tmp = meta + ".tmp";
	uint8_t b[kMetastoreSize];
	encode_metastore(b);
	int fd =
	    open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		return fail(ctx, JLOG_ERR_CREATE_META, errno);
	bool ok = write_all(fd, b, sizeof b, 0) && fsync(fd) == 0;
	int e = errno;
	close(fd);
	if (!ok || rename(tmp.c_str(), meta.c_str()) != 0 ||
	    !sync_dir(ctx->path)) {
		e = ok ? errno : e;
		unlink(tmp.c_str());
		return fail(ctx, JLOG_ERR_CREATE_META, e);
	}
	return 0;
}

int
jlog_ctx_set_pre_commit_buffer_size(jlog_ctx *ctx, size_t size)
{
	ctx->pre_commit_size = size;
	return 0;
}

int
jlog_ctx_set_segment_size(jlog_ctx *ctx, size_t size)
{
	ctx->segment_size = size == 0 ? 1 : size;
	return 0;
}

int
jlog_ctx_open_writer(jlog_ctx *ctx)
{
	if (meta_open(ctx) != 0)
		return -1;
	ctx->kind = mode::writer;
	ctx->must_roll = checkpoints_past_data(ctx);
	return 0;
}

int
jlog_ctx_open_reader(jlog_ctx *ctx, const char *subscriber)
{
	if (!valid_subscriber(subscriber))
		return fail(ctx, JLOG_ERR_ILLEGAL_SUBSCRIBER, EINVAL);
	if (meta_open(ctx) != 0)
		return -1;
	if (!subscriber_exists(ctx, subscriber)) {
		close(ctx->meta_fd);
		ctx->meta_fd = -1;
		return fail(ctx, JLOG_ERR_INVALID_SUBSCRIBER, errno);
	}
	ctx->subscriber = subscriber;
	ctx->kind = mode::reader;
	return 0;
}

int
jlog_ctx_add_subscriber(
    jlog_ctx *ctx, const char *subscriber, jlog_position whence)
{
	if (!valid_subscriber(subscriber))
		return fail(ctx, JLOG_ERR_ILLEGAL_SUBSCRIBER, EINVAL);
	std::vector<uint32_t> logs;
	if (!list_segments(ctx, &logs))
		return fail(ctx, JLOG_ERR_OPEN, errno);
	jlog_id id = {logs.empty() ? 0 : logs.front(), 0};
	if (whence == JLOG_END && !logs.empty()) {
		id.log = logs.back();
		if (reader_index(ctx, id.log) != 0)
			return -1;
		id.marker = (uint32_t)ctx->seg.offsets.size();
		ctx->seg.reset();
	}
	return store_checkpoint(ctx, subscriber, id, true);
}

int
jlog_ctx_remove_subscriber(jlog_ctx *ctx, const char *subscriber)
{
	if (!valid_subscriber(subscriber))
		return fail(ctx, JLOG_ERR_ILLEGAL_SUBSCRIBER, EINVAL);
	if (unlink(join(ctx, checkpoint_name(subscriber)).c_str()) != 0)
		return fail(ctx, JLOG_ERR_INVALID_SUBSCRIBER, errno);
	return 0;
}

int
jlog_ctx_write(jlog_ctx *ctx, const void *message, size_t length)
{
	if (ctx->kind != mode::writer)
		return fail(ctx, JLOG_ERR_ILLEGAL_WRITE);
	if (length > JLOG_MAX_MESSAGE)
		return fail(ctx, JLOG_ERR_MESSAGE_TOO_LARGE, EMSGSIZE);
	if (!ctx->pending.empty() &&
	    ctx->pending.size() + kRecordHeaderSize + length >
	        ctx->pre_commit_size &&
	    append_pending(ctx) != 0)
		return -1;
	try {
		frame_record(message, (uint32_t)length, &ctx->pending);
	} catch (const std::bad_alloc &) {
		return fail(ctx, JLOG_ERR_NO_MEMORY, ENOMEM);
	}
	if (ctx->pending.size() > ctx->pre_commit_size)
		return append_pending(ctx);
	return 0;
}

int
jlog_ctx_flush_pre_commit_buffer(jlog_ctx *ctx)
{
	if (ctx->kind != mode::writer)
		return 0;
	return append_pending(ctx);
}

int
jlog_ctx_read_interval(jlog_ctx *ctx, jlog_id *start, jlog_id *finish)
{
	if (ctx->kind != mode::reader)
		return fail(ctx, JLOG_ERR_ILLEGAL_CHECKPOINT);
	// One listing serves the whole call: a segment that appears after it
	// is found by the next call.
	std::vector<uint32_t> existing;
	if (!list_segments(ctx, &existing))
		return fail(ctx, JLOG_ERR_OPEN, errno);
	jlog_id cp;
	if (!load_checkpoint(ctx, ctx->subscriber, existing, &cp))
		return fail(ctx, JLOG_ERR_INVALID_SUBSCRIBER, errno);
	// No valid checkpoint points past the newest segment (segments are
	// only removed below every checkpoint): a damaged one replays the
	// newest segment rather than skip what will be written to it.
	uint32_t newest = existing.empty() ? 0 : existing.back();
	if (cp.log > newest)
		cp = {newest, 0};
	for (;;) {
		if (reader_index(ctx, cp.log) != 0)
			return -1;
		uint32_t count = (uint32_t)ctx->seg.offsets.size();
		// A checkpoint past the valid records (damage, or a torn tail
		// cut away) reads as the end of the segment.
		if (cp.marker > count)
			cp.marker = count;
		if (cp.marker < count) {
			*start = {cp.log, cp.marker + 1};
			*finish = {cp.log, count};
			return (int)(count - cp.marker);
		}
		// This segment is read; a later one (listed before the segment
		// was indexed) means it was closed before.
		uint32_t next = cp.log;
		for (uint32_t log : existing) {
			if (log > cp.log) {
				next = log;
				break;
			}
		}
		if (next == cp.log) {
			*start = *finish = cp;
			return 0;
		}
		// A segment removed under us (all its readers passed it) also
		// lands here; its successor is where reading goes on.
		if (!segment_exists(ctx, next))
			return 0;
		cp = {next, 0};
	}
}

int
jlog_ctx_read_message(jlog_ctx *ctx, const jlog_id *id, jlog_message *m)
{
	if (ctx->kind != mode::reader)
		return fail(ctx, JLOG_ERR_ILLEGAL_CHECKPOINT);
	if (reader_index(ctx, id->log) != 0)
		return -1;
	if (id->marker == 0)
		return fail(ctx, JLOG_ERR_ILLEGAL_LOGID, EINVAL);
	if (id->marker > ctx->seg.offsets.size())
		return fail(ctx, JLOG_ERR_CLOSE_LOGID);
	uint64_t off = ctx->seg.offsets[id->marker - 1];
	uint32_t len;
	if (!read_record(ctx->seg.fd, off, &len, &ctx->message))
		return fail(ctx, JLOG_ERR_FILE_READ, errno == 0 ? EIO : errno);
	m->mess = ctx->message.data();
	m->mess_len = len;
	return 0;
}

int
jlog_ctx_read_checkpoint(jlog_ctx *ctx, const jlog_id *id)
{
	if (ctx->kind != mode::reader)
		return fail(ctx, JLOG_ERR_ILLEGAL_CHECKPOINT);
	if (reader_index(ctx, id->log) != 0)
		return -1;
	if (id->marker > ctx->seg.offsets.size())
		return fail(ctx, JLOG_ERR_ILLEGAL_CHECKPOINT, EINVAL);
	// Never record a position whose data a crash could still take away.
	if (ctx->seg.fd >= 0 && fdatasync(ctx->seg.fd) != 0)
		return fail(ctx, JLOG_ERR_FILE_SYNC, errno);
	if (store_checkpoint(ctx, ctx->subscriber, *id, false) != 0)
		return -1;
	drop_read_segments(ctx);
	return 0;
}

jlog_err
jlog_ctx_err(jlog_ctx *ctx)
{
	return ctx->err;
}

int
jlog_ctx_errno(jlog_ctx *ctx)
{
	return ctx->sys_errno;
}

const char *
jlog_ctx_err_string(jlog_ctx *ctx)
{
	return error_text(ctx->err);
}

int
jlog_ctx_close(jlog_ctx *ctx)
{
	if (ctx == nullptr)
		return 0;
	int rc = 0;
	if (ctx->kind == mode::writer)
		rc = append_pending(ctx);
	if (ctx->meta_fd >= 0)
		close(ctx->meta_fd);
	delete ctx;
	return rc;
}
