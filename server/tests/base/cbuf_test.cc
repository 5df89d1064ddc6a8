/*
 * Checks the growable byte buffer through creation, growth, draining and freezing, then as source
 * and sink for descriptors, streams and a JSON writer. Calls that may enlarge the buffer take the
 * address of its pointer, because growth can replace the block; calls given the plain pointer work
 * within the present one. The stream tests replace only the read and write functions of a stream's
 * table, and these play back queued failures before they move bytes. Misuse is checked with death
 * tests, which run in a child process and leave the parent's buffer as it was.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "qf/json.h"

#include "base/cbuf.h"

namespace {

// Owns one buffer for a test. Tests pass &c.b to calls that grow it, so the destructor frees
// whichever block is current; copying this struct would free one block twice.
struct cbuf_ptr {
	rvl_cbuf_t *b;
	explicit cbuf_ptr(size_t n) : b(rvl_cbuf_create(n)) {}
	~cbuf_ptr() { rvl_cbuf_destroy(b); }
	std::string
	text()
	{
		size_t n;
		char *p = rvl_cbuf_memory(b, &n);
		return std::string(p, n);
	}
};

} // namespace

TEST(Cbuf, CreationSizes)
{
	cbuf_ptr d(0), s(100);
	EXPECT_EQ(d.b->capacity, 4040u);
	EXPECT_EQ(s.b->capacity, 100u);
}

TEST(Cbuf, AppendGrowsByDoublingTheBlock)
{
	// The capacity counts payload only, while doubling applies to header and payload together.
	// With a header of H bytes, byte 101 takes the capacity from 100 to H + 200, not to 200.
	cbuf_ptr c(100);
	std::string fill(100, 'a');
	ASSERT_TRUE(rvl_cbuf_append(&c.b, fill.data(), fill.size()));
	EXPECT_EQ(c.b->capacity, 100u);
	ASSERT_TRUE(rvl_cbuf_append(&c.b, "b", 1));
	EXPECT_EQ(
	    c.b->capacity, 2 * (sizeof(rvl_cbuf_t) + 100) - sizeof(rvl_cbuf_t));
	EXPECT_EQ(c.text(), fill + "b");
}

TEST(Cbuf, PrintfNeedsRoomForTheTerminator)
{
	// Ten characters and their NUL need 11 bytes, so a capacity of 10 must grow; nine characters
	// and the NUL fit exactly. The returned count and the text leave the NUL out.
	cbuf_ptr exact(10), shorter(10);
	EXPECT_EQ(rvl_cbuf_printf(&exact.b, "%s", "0123456789"), 10);
	EXPECT_GT(exact.b->capacity, 10u);
	EXPECT_EQ(exact.text(), "0123456789");
	EXPECT_EQ(exact.b->payload[exact.b->cursor.write], '\0');

	EXPECT_EQ(rvl_cbuf_printf(&shorter.b, "%s", "012345678"), 9);
	EXPECT_EQ(shorter.b->capacity, 10u);

	int len = 0;
	rvl_cbuf_t *b = rvl_cbuf_create_printf(0, &len, "%d-%s", 7, "x");
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(len, 3);
	rvl_cbuf_destroy(b);
}

TEST(Cbuf, DrainMovesUnlessFrozen)
{
	cbuf_ptr c(0);
	rvl_cbuf_append(&c.b, "abcdef", 6);
	// An unfrozen drain moves the remaining bytes to the front, which keeps the read cursor at 0.
	// Draining more than is held just empties the buffer.
	rvl_cbuf_drain(c.b, 2);
	EXPECT_EQ(c.b->cursor.read, 0u);
	EXPECT_EQ(c.text(), "cdef");
	rvl_cbuf_drain(c.b, 100);
	EXPECT_EQ(rvl_cbuf_length(c.b), 0u);
	EXPECT_EQ(c.b->cursor.write, 0u);

	rvl_cbuf_append(&c.b, "abcdef", 6);
	char *before = rvl_cbuf_memory(c.b, nullptr);
	// While frozen, a drain advances the read cursor and the bytes stay at their addresses.
	// Unfreezing aborts until the rest is drained, which returns both cursors to 0.
	rvl_cbuf_freeze(c.b);
	rvl_cbuf_drain(c.b, 2);
	EXPECT_EQ(rvl_cbuf_memory(c.b, nullptr), before + 2);
	EXPECT_EQ(c.text(), "cdef");
	EXPECT_DEATH(rvl_cbuf_unfreeze(c.b), "failed");
	EXPECT_DEATH(rvl_cbuf_append(&c.b, "x", 1), "failed");
	rvl_cbuf_drain(c.b, 4);
	EXPECT_EQ(c.b->cursor.read, 0u);
	EXPECT_EQ(c.b->cursor.write, 0u);
	rvl_cbuf_unfreeze(c.b);
	EXPECT_FALSE(rvl_cbuf_frozen(c.b));
}

TEST(Cbuf, FreadCountsPartialItems)
{
	cbuf_ptr c(0);
	rvl_cbuf_append(&c.b, "0123456789", 10);
	char out[40];
	// Ten bytes in items of four count as three: two whole items and a last one of two bytes.
	EXPECT_EQ(rvl_cbuf_fread(out, 4, 10, c.b), 3u);
	EXPECT_EQ(std::string(out, 10), "0123456789");
	EXPECT_EQ(rvl_cbuf_length(c.b), 0u);
	EXPECT_EQ(rvl_cbuf_fread(out, 4, 10, c.b), 0u);
}

TEST(Cbuf, ReadEverythingFromADescriptor)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t child = fork();
	if (child == 0) {
		close(p[0]);
		std::string data(10000, 'z');
		// Small pieces, so reads come back short at times.
		for (size_t off = 0; off < data.size(); off += 1000)
			if (write(p[1], data.data() + off, 1000) != 1000)
				_exit(1);
		_exit(0);
	}
	// The parent must close its own write end, or the read loop would never see end of file after
	// the child exits.
	close(p[1]);
	cbuf_ptr c(16);
	ssize_t total = 0, r;
	while ((r = rvl_cbuf_read(p[0], &c.b, 0)) > 0)
		total += r;
	EXPECT_EQ(r, 0);
	EXPECT_EQ(total, 10000);
	EXPECT_EQ(c.text(), std::string(10000, 'z'));
	close(p[0]);
	waitpid(child, nullptr, 0);
}

TEST(Cbuf, CountedReadMakesOneRead)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	std::string data(300, 'q');
	ASSERT_EQ(write(p[1], data.data(), data.size()), 300);
	cbuf_ptr c(0);
	EXPECT_EQ(rvl_cbuf_read(p[0], &c.b, 100), 100);
	EXPECT_EQ(rvl_cbuf_length(c.b), 100u);
	close(p[0]);
	close(p[1]);
	EXPECT_EQ(rvl_cbuf_read(p[0], &c.b, 100), -1);
	EXPECT_STREQ(c.b->error, "Bad file descriptor");
}

TEST(Cbuf, PositionedReadAndWrite)
{
	char path[] = "/tmp/rvl_cbuf_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	unlink(path);
	cbuf_ptr c(0);
	rvl_cbuf_append(&c.b, "hello world", 11);
	// A negative count writes the whole buffer, and success returns 0 rather than a byte count. A
	// count of 2 further down writes and drains just two bytes.
	EXPECT_EQ(rvl_cbuf_write(fd, c.b, -5), 0);
	EXPECT_EQ(rvl_cbuf_length(c.b), 0u);
	EXPECT_EQ(rvl_cbuf_write(fd, c.b, 0), 0);

	EXPECT_EQ(rvl_cbuf_pread(fd, &c.b, 0, 0), 0);
	EXPECT_EQ(rvl_cbuf_length(c.b), 0u);
	EXPECT_EQ(rvl_cbuf_pread(fd, &c.b, 5, 6), 5);
	EXPECT_EQ(c.text(), "world");
	EXPECT_EQ(rvl_cbuf_pread(fd, &c.b, 100, 6), 5); // short at end of file

	rvl_cbuf_reset(c.b, nullptr);
	rvl_cbuf_append(&c.b, "abcdef", 6);
	EXPECT_EQ(rvl_cbuf_write(fd, c.b, 2), 0);
	EXPECT_EQ(c.text(), "cdef");
	close(fd);
}

// A scripted stream: an implementation table of its own under the real
// stream operations, standing in for a socket.
struct scripted {
	std::vector<rvl_stream_err_t> script; // failures to report first
	std::string data;
	size_t asked = 0;
	rvl_stream_t stream = {};
	char errstr[RVL_STREAM_ERRSTR_LEN] = "Connection reset by peer";

	// Stores this object's address in the stream, so the object has to stay where it was built.
	scripted();
};

static scripted *
script_of(rvl_stream_t *s)
{
	return static_cast<scripted *>(s->closure);
}

// Uses up one queued failure per call, in order; once the queue is empty, reads and writes
// succeed.
static bool
scripted_fail(rvl_stream_t *s)
{
	scripted *sc = script_of(s);

	if (sc->script.empty())
		return false;
	s->err = sc->script.front();
	sc->script.erase(sc->script.begin());
	return true;
}

static ssize_t
scripted_read(rvl_stream_t *s, void *buffer, size_t length)
{
	scripted *sc = script_of(s);

	sc->asked = length;
	if (scripted_fail(s))
		return -1;
	s->err = RVL_STREAM_E_OK;
	size_t n = std::min(length, sc->data.size());
	memcpy(buffer, sc->data.data(), n);
	sc->data.erase(0, n);
	return (ssize_t)n;
}

static ssize_t
scripted_write(rvl_stream_t *s, const void *data, size_t length)
{
	if (scripted_fail(s))
		return -1;
	s->err = RVL_STREAM_E_OK;
	// Takes at most three bytes a call, to force short writes.
	size_t n = std::min<size_t>(length, 3);
	script_of(s)->data.append(static_cast<const char *>(data), n);
	return (ssize_t)n;
}

scripted::scripted()
{
	stream.impl = stream_impl_raw;
	stream.impl.do_read = scripted_read;
	stream.impl.do_write = scripted_write;
	stream.fd = -1;
	memcpy(stream.errstr, errstr, sizeof errstr);
	stream.errstr_len = sizeof(errstr);
	stream.closure = this;
}

TEST(Cbuf, StreamReadNeverGrows)
{
	scripted s;
	s.script = {RVL_STREAM_E_INTERRUPTED};
	s.data = "abcdefgh";
	cbuf_ptr c(4);
	// The interrupted read is retried within the call, which then fills the four free bytes and
	// leaves "efgh" in the stream.
	EXPECT_EQ(rvl_cbuf_stream_read(&s.stream, c.b, 0), 4);
	EXPECT_EQ(c.text(), "abcd");
	EXPECT_EQ(rvl_cbuf_stream_read(&s.stream, c.b, 0), 0);
	// With the buffer full the stream is still asked, but for zero bytes; the earlier read had
	// left 4 here.
	EXPECT_EQ(s.asked, 0u);
	EXPECT_EQ(c.b->capacity, 4u);

	s.script = {RVL_STREAM_E_RETRY};
	rvl_cbuf_reset(c.b, nullptr);
	// A retry and a real error both return -1; only the real error sets the buffer's error text,
	// which is how a caller tells them apart.
	EXPECT_EQ(rvl_cbuf_stream_read(&s.stream, c.b, 2), -1);
	EXPECT_EQ(c.b->error, nullptr);
	s.script = {RVL_STREAM_E_ERROR};
	EXPECT_EQ(rvl_cbuf_stream_read(&s.stream, c.b, 2), -1);
	EXPECT_STREQ(c.b->error, "Connection reset by peer");
	s.script = {RVL_STREAM_E_UNSUPPORTED};
	EXPECT_DEATH(rvl_cbuf_stream_read(&s.stream, c.b, 2), "impossible");
}

TEST(Cbuf, StreamWriteDrainsWhatWasTaken)
{
	scripted s;
	cbuf_ptr c(0);
	rvl_cbuf_append(&c.b, "abcdefgh", 8);
	// A limit of 0 offers everything. Three of the eight bytes are taken, and only those are
	// drained.
	EXPECT_EQ(rvl_cbuf_stream_write(&s.stream, c.b, 0), 3);
	EXPECT_EQ(c.text(), "defgh");
	EXPECT_EQ(rvl_cbuf_stream_write(&s.stream, c.b, 2), 2);
	EXPECT_EQ(s.data, "abcde");
}

TEST(Cbuf, JsonWriterSink)
{
	cbuf_ptr c(8); // small, so the writer's pointer must follow growth
	qf_json_writer *w = rvl_cbuf_json_writer(&c.b, 4, 0, false);
	ASSERT_NE(w, nullptr);
	qf_json_object_begin(w);
	qf_json_object_field(w, "line", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, "one\ntwo", QF_JSON_NUL_TERMINATED);
	qf_json_object_field(w, "empty", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, "", 0);
	qf_json_object_end(w);
	EXPECT_EQ(qf_json_destroy(w), QF_ERR_NONE);
	EXPECT_EQ(c.text(), "{\"line\":\"one\\ntwo\",\"empty\":\"\"}");
	EXPECT_EQ(c.b->payload[c.b->cursor.write], '\0');
}
