// TEST ONLY: a stream of objects for the crash-consistency test of the
// object store, until a submission endpoint exists to send them.
//
// Dormant unless the environment variable RVL_TEST_OBJECT_FEED names a
// record file. Then, once the start-up loader is complete, a unit of its
// own ("test/feed"):
//   - writes "<record>.manifest": one line "<txid> <size>" per object that
//     the namespace "users/feed" has in its table after loading;
//   - writes objects into that namespace for as long as the process lives,
//     each through the object layer's own path (a staged file, written in
//     pieces, committed ready, finalized to its transaction id), and after
//     each finalisation appends "<txid> <pid> <sequence> <size>" to the record.
// A line in the record therefore names an object the store accepted. The
// objects need no rows: they carry no time stamp, so their commit writes
// none. The loader's indexing of a file left ready by a kill asks the
// projects' attribute store, in which the feed's namespace has no project.

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/pu.h"
#include "services/buffer.h"
#include "objstore/loader.h"
#include "base/log.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_feed.h"
#include "objstore/object_writer.h"
#include "objstore/subsystems.h"

namespace {

struct feed {
	std::string record;
	rvl_ns_t *ns;
	int fd;
	uint64_t seq;
};

void
write_manifest(feed *f)
{
	std::string text;
	uint64_t end = __atomic_load_n(&f->ns->next_txid, __ATOMIC_ACQUIRE);
	for (uint64_t id = 1; id < end; id++) {
		rvl_object_t *obj = rvl_ns_object_get(f->ns, id, f);
		if (obj == nullptr)
			continue;
		if (obj->stat.ost_size == 0)
			rvl_object_metadata_load(obj, nullptr);
		char line[64];
		snprintf(line, sizeof line, "%" PRIu64 " %" PRId64 "\n", id,
		    obj->stat.ost_size);
		rvl_object_close(obj, f);
		text += line;
	}
	std::string tmp = f->record + ".manifest.tmp";
	int fd =
	    open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0 ||
	    write(fd, text.data(), text.size()) != (ssize_t)text.size() ||
	    close(fd) != 0 ||
	    rename(tmp.c_str(), (f->record + ".manifest").c_str()) != 0) {
		rvl_log(RVL_LOG_EMERG,
		    "test feed: cannot write the manifest: %s\n",
		    rvl_strerror(errno));
		rvl_exit_failure();
	}
}

bool
write_one(feed *f)
{
	rvl_error_t e = {};
	uint64_t seq = ++f->seq;
	std::string body = rvl_object_feed_content((long)getpid(), seq);
	rvl_object_t *obj = rvl_object_open(f->ns, 0, RVL_OBJECT_FORMAT_JSON,
	    O_RDWR | O_CREAT | O_EXCL, 0, f, &e);
	if (obj == nullptr)
		return false;
	rvl_buffer_t *b = rvl_object_buffer_open(obj, O_RDWR | O_CREAT, &e);
	if (b == nullptr) {
		rvl_object_close(obj, f);
		return false;
	}
	// In pieces, so that a kill finds partial files.
	size_t half = body.size() / 2;
	if (rvl_buffer_write(b, body.data(), half, RVL_BUFFER_CURSOR) !=
	        (ssize_t)half ||
	    rvl_buffer_write(b, body.data() + half, body.size() - half,
	        RVL_BUFFER_CURSOR) != (ssize_t)(body.size() - half)) {
		rvl_buffer_close(b, obj);
		rvl_object_close(obj, f);
		return false;
	}
	rvl_object_writer_t *w = rvl_object_writer_create(obj, &e);
	if (w == nullptr) {
		rvl_buffer_close(b, obj);
		rvl_object_close(obj, f);
		return false;
	}
	bool ok = rvl_object_commit(w, &b, &e);
	if (b != nullptr)
		rvl_buffer_close(b, obj);
	if (ok)
		rvl_object_writer_set_retain(w);
	else
		rvl_object_writer_abort(w);
	// The namespace's table keeps the object after finalisation drops
	// this reference.
	ok = rvl_object_finalize(w, f, &e) && ok;
	rvl_object_writer_destroy(w);
	if (!ok)
		return false;
	char line[128];
	int n = snprintf(line, sizeof line, "%" PRIu64 " %ld %" PRIu64 " %zu\n",
	    obj->loc.id.value, (long)getpid(), seq, body.size());
	return write(f->fd, line, (size_t)n) == n;
}

void
feed_body(void *cl)
{
	auto *f = static_cast<feed *>(cl);
	while (!rvl_loader_complete())
		rvl_pu_sleep_us(1000);
	rvl_error_t e = {};
	rvl_ns_t *users =
	    rvl_ns_open(nullptr, nullptr, "users", 0, O_RDWR | O_CREAT, &e);
	f->ns = users != nullptr
	    ? rvl_ns_open(users, nullptr, "feed", 0, O_RDWR | O_CREAT, &e)
	    : nullptr;
	f->fd = open(
	    f->record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (f->ns == nullptr || f->fd < 0) {
		rvl_log(RVL_LOG_EMERG, "test feed: cannot start: %s\n",
		    rvl_error_message(&e));
		rvl_exit_failure();
	}
	write_manifest(f);
	rvl_log(RVL_LOG_NOTICE, "test feed: writing objects.\n");
	for (;;) {
		if (!write_one(f))
			rvl_log(RVL_LOG_WARNING,
			    "test feed: an object was refused.\n");
	}
}

} // namespace

void
rvl_object_feed_start(void)
{
	const char *record = getenv("RVL_TEST_OBJECT_FEED");
	if (record == nullptr || record[0] == '\0')
		return;
	auto *f = new feed{record, nullptr, -1, 0};
	if (!rvl_pu_spawn(feed_body, f, RVL_PU_WORKLOAD_DISK,
	        RVL_PU_F_EPOLL | RVL_PU_F_SMR | RVL_PU_F_NO_WATCHDOG,
	        "test/feed")) {
		rvl_log(RVL_LOG_EMERG, "test feed: cannot spawn its unit.\n");
		rvl_exit_failure();
	}
}
