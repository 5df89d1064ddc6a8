/*
 * Checks the buffer layer over a fake backend, whose callbacks fill a vector and fail on demand,
 * and over the built-in memory buffer. The fake shows how cursor, size and failures are handled,
 * while a reclaim counter and a ledger of object references show when a buffer is let go. Closing
 * the last reference only schedules the release, so the counters are final only after
 * GracePeriod().
 */
#include "services/buffer.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "services_env.h"

namespace {

// A backend over a vector; counts its calls.
struct FakeBuffer {
	// Must stay the first member: fake() casts the rvl_buffer_t pointer straight to the enclosing
	// struct.
	rvl_buffer_t buf;
	// A pointer, since the struct comes from calloc() and no constructor runs for its members.
	std::vector<char> *bytes;
	bool fail_ensure;
	bool fail_write;
	int *reclaims;
};

FakeBuffer *
fake(rvl_buffer_t *b)
{
	return reinterpret_cast<FakeBuffer *>(b);
}

// Grows the vector to the end of the range and never shrinks it. The size field is left to the
// caller, which the size checks below depend on.
bool
fake_ensure(rvl_buffer_t *b, int64_t off, int64_t len)
{
	if (fake(b)->fail_ensure)
		return false;
	if ((size_t)(off + len) > fake(b)->bytes->size())
		fake(b)->bytes->resize((size_t)(off + len));
	return true;
}

bool
fake_write(
    rvl_buffer_t *b, const void *src, size_t len, int64_t off, rvl_error_t *e)
{
	if (fake(b)->fail_write) {
		errno = EIO;
		return rvl_error_set(e, "write failed", EIO);
	}
	// There is no bounds check: the range must have been ensured before, as with the first write
	// below, at offset 100 of an empty vector.
	memcpy(fake(b)->bytes->data() + off, src, len);
	return true;
}

void
fake_reclaim(rvl_buffer_t *b)
{
	(*fake(b)->reclaims)++;
}

const rvl_buffer_ops_t fake_ops = {
    .ensure_cb = fake_ensure,
    .map_cb = nullptr,
    .read_cb = nullptr,
    .read_cbuf_cb = nullptr,
    .write_cb = fake_write,
    .unmap_cb = nullptr,
    .commit_cb = nullptr,
    .close_cb = nullptr,
    .reclaim_cb = fake_reclaim,
};

// Object references taken and released by buffers, by holder.
struct ObjectLedger {
	int addrefs = 0;
	int closes = 0;
	void *last_ctx = nullptr;
} ledger;

void
ledger_addref(const char *, size_t, struct rvl_object *, void *ctx)
{
	ledger.addrefs++;
	ledger.last_ctx = ctx;
}

void
ledger_close(const char *, size_t, struct rvl_object *, void *ctx)
{
	ledger.closes++;
	ledger.last_ctx = ctx;
}

const rvl_buffer_object_ops_t ledger_ops = {ledger_addref, ledger_close};

struct rvl_object *
an_object()
{
	// Only its address is used, as a distinct non-null handle; the ledger callbacks never look
	// inside.
	static char object;
	return reinterpret_cast<struct rvl_object *>(&object);
}

FakeBuffer *
NewFake(std::vector<char> *bytes, int *reclaims)
{
	// The zeroed memory leaves both failure flags off.
	auto *f = static_cast<FakeBuffer *>(calloc(1, sizeof(FakeBuffer)));
	rvl_buffer_init(&f->buf, nullptr, nullptr, &fake_ops);
	f->bytes = bytes;
	f->reclaims = reclaims;
	return f;
}

TEST(BufferTest, CursorAndSizeFollowWrites)
{
	std::vector<char> bytes;
	int reclaims = 0;
	FakeBuffer *f = NewFake(&bytes, &reclaims);
	rvl_buffer_t *b = &f->buf;

	EXPECT_EQ(b->refs, 1u);
	EXPECT_EQ(rvl_buffer_write(b, "0123456789", 10, 100), 10);
	EXPECT_EQ(rvl_buffer_write(b, "abcdefghij", 10, 0), 10);
	// An explicit offset does not place the cursor. It advances by the bytes written, 10 + 10 =
	// 20, while the size keeps the furthest end, 100 + 10 = 110.
	EXPECT_EQ(b->cursor, 20);
	EXPECT_EQ(b->size, 110);

	// At the cursor.
	EXPECT_EQ(rvl_buffer_write(b, "XY", 2, RVL_BUFFER_CURSOR), 2);
	EXPECT_EQ(b->cursor, 22);
	EXPECT_EQ(std::string(bytes.data() + 20, 2), "XY");

	// A range ending below the size leaves it.
	EXPECT_TRUE(rvl_buffer_ensure(b, RVL_BUFFER_CURSOR, 8));
	EXPECT_EQ(b->size, 110);
	EXPECT_TRUE(rvl_buffer_ensure(b, RVL_BUFFER_CURSOR, 100));
	// The range starts at the cursor: 22 + 8 = 30 stays below 110, whereas 22 + 100 = 122 raises
	// the size. Ensuring does not move the cursor.
	EXPECT_EQ(b->size, 122);

	f->fail_write = true;
	EXPECT_EQ(rvl_buffer_write(b, "zz", 2, RVL_BUFFER_CURSOR), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_EQ(b->cursor, 22);
	// Cleared so that the next failure can only come from the ensure step.
	f->fail_write = false;
	f->fail_ensure = true;
	EXPECT_EQ(rvl_buffer_write(b, "zz", 2, RVL_BUFFER_CURSOR), -1);
	EXPECT_EQ(b->cursor, 22);

	rvl_buffer_close(b, nullptr);
	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(reclaims, 1);
}

TEST(BufferTest, LastCloseReleasesAfterGracePeriod)
{
	rvl_buffer_object_ops_set(&ledger_ops);
	ledger = {};
	std::vector<char> bytes;
	int reclaims = 0;
	FakeBuffer *f = NewFake(&bytes, &reclaims);
	// Assigned directly, without an addref, so the ledger sees only the close at release.
	f->buf.object = an_object();

	rvl_buffer_addref(&f->buf, nullptr);
	EXPECT_FALSE(rvl_buffer_delref(&f->buf, nullptr));
	rvl_buffer_addref(&f->buf, nullptr);
	rvl_buffer_close(&f->buf, nullptr);
	EXPECT_EQ(f->buf.refs, 1u);

	// The open section holds back the grace period, which makes the state between the last close
	// and the release observable.
	rvl_smr_section_t section;
	rvl_smr_begin(&section);
	rvl_buffer_close(&f->buf, nullptr);
	// Still readable: the release waits for the grace period.
	EXPECT_EQ(reclaims, 0);
	EXPECT_EQ(ledger.closes, 0);
	EXPECT_EQ(f->buf.refs, 0u);
	rvl_smr_end(&section);

	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(reclaims, 1);
	EXPECT_EQ(ledger.closes, 1);
	// The callbacks are global, so they are reset for the tests that follow.
	rvl_buffer_object_ops_set(nullptr);
}

TEST(BufferTest, MemoryBuffer)
{
	rvl_buffer_object_ops_set(&ledger_ops);
	ledger = {};
	char block[32] = "headercontent";
	rvl_error_t e;
	rvl_error_clear(&e);

	// Content length 7 at offset 6: "header" takes the first six bytes, so mapping yields the
	// address of "content".
	rvl_buffer_t *b =
	    rvl_buffer_create(an_object(), block, 7, 6, false, &e);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(ledger.addrefs, 1);
	EXPECT_EQ(ledger.last_ctx, b);
	EXPECT_EQ(b->size, 7);
	EXPECT_EQ(b->storage, nullptr);
	EXPECT_EQ(b->ops, &rvl_buffer_ephemeral_ops);

	EXPECT_EQ(b->ops->map_cb(b, 0, &e), block + 6);
	for (int prot : {2, 4, 6}) {
		errno = 0;
		EXPECT_EQ(b->ops->map_cb(b, prot, &e), RVL_BUFFER_MAP_FAILED);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(rvl_error_code(&e), EINVAL);
	}
	rvl_buffer_close(b, nullptr);
	ASSERT_TRUE(rvl_test::GracePeriod());
	EXPECT_EQ(ledger.closes, 1);
	// Not the buffer's: the caller's block is untouched.
	EXPECT_STREQ(block, "headercontent");

	// An owned block is freed with the buffer (the leak checker watches).
	void *owned = strdup("owned");
	b = rvl_buffer_create(nullptr, owned, 5, 0, true, &e);
	ASSERT_NE(b, nullptr);
	// Still 1 from the first buffer: a null object is not referenced.
	EXPECT_EQ(ledger.addrefs, 1);
	rvl_buffer_close(b, nullptr);
	ASSERT_TRUE(rvl_test::GracePeriod());

	// Without a block mapping fails with EBADF.
	b = rvl_buffer_create(nullptr, nullptr, 0, 0, false, &e);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b->ops->map_cb(b, 0, &e), RVL_BUFFER_MAP_FAILED);
	EXPECT_EQ(rvl_error_code(&e), EBADF);
	rvl_buffer_close(b, nullptr);
	ASSERT_TRUE(rvl_test::GracePeriod());
	rvl_buffer_object_ops_set(nullptr);
}

} // namespace
