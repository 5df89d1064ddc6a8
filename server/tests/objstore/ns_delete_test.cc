// Deletion queues: reservations, coalescing on the disk's units, deletion
// after the grace period in id order, and exactly one answer per request.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../pu_env.h"
#include "objstore/ns_delete.h"
#include "objstore_env.h"

using rvl_test::run_until;

namespace {

// One deletion request with everything its callbacks touch. The queue works through pointers into
// it, so it must stay alive and in place until done has been called.
struct Request {
	std::vector<rvl_object_t> objs;
	std::vector<rvl_object_t *> ptrs;
	rvl_ns_backend_deletion_t d = {};
	std::atomic<int> answers{0};
	std::atomic<int> restored{0};
	std::string error;
};

// Shared by the tests of this file, so each test that checks it clears it first.
std::mutex order_mu;
std::vector<uint64_t> order;

bool
delete_one(rvl_object_t *obj, void *)
{
	std::lock_guard<std::mutex> g(order_mu);
	order.push_back(obj->loc.id.value);
	return true;
}

void
restore(rvl_object_t *, void *cl)
{
	static_cast<Request *>(cl)->restored++;
}

void
done(rvl_ns_backend_deletion_t *, const rvl_error_t *error, void *cl)
{
	auto *r = static_cast<Request *>(cl);
	if (error != nullptr)
		r->error = rvl_error_message(error);
	// The count goes up last because the test waits on it and then reads the error text; raised
	// earlier, it would let the test read a string still being written.
	r->answers++;
}

void
fill(Request *r, rvl_ns_backend_t *nsb, std::initializer_list<uint64_t> ids)
{
	for (uint64_t id : ids) {
		rvl_object_t o = {};
		o.loc.id.value = id;
		r->objs.push_back(o);
	}
	// Pointers are taken only after the last push_back, since growth of the vector would move the
	// objects.
	for (auto &o : r->objs)
		r->ptrs.push_back(&o);
	r->d.nsb = nsb;
	r->d.objects = r->ptrs.data();
	r->d.n_objects = (uint32_t)r->ptrs.size();
	r->d.delete_one = delete_one;
	r->d.restore = restore;
	r->d.done = done;
	r->d.cl = r;
}

rvl_ns_backend_t *
backend(const char *name)
{
	rvl_error_t e = {};
	rvl_ns_t *ns = rvl_ns_open(
	    nullptr, rvl_disk_storage_find(1), name, 0, O_RDWR | O_CREAT, &e);
	EXPECT_NE(ns, nullptr);
	return ns != nullptr ? ns->primary : nullptr;
}

// Stands in for the scheduling of the grace period and refuses it, which forces the failure path.
bool
refuse_gc(void (*)(void *), void *)
{
	return false;
}

} // namespace

TEST(DeletionQueue, FifteenReservationsFitInSixteenSlots)
{
	rvl_ns_backend_t *nsb = backend("del-reserve");
	ASSERT_NE(nsb, nullptr);
	rvl_error_t e = {};
	for (int i = 0; i < 15; i++)
		ASSERT_TRUE(rvl_ns_delete_reserve(nsb, this, &e)) << i;
	// The loop has taken 15 reservations, so this is the sixteenth request and it must fail. The
	// 15 are then given back under the same owner.
	EXPECT_FALSE(rvl_ns_delete_reserve(nsb, this, &e));
	EXPECT_STREQ(rvl_error_message(&e), "all reservations in use");
	for (int i = 0; i < 15; i++)
		rvl_ns_delete_unreserve(nsb, this);
}

TEST(DeletionQueue, QueuedDeletionsCoalesceAndRunInIdOrder)
{
	rvl_ns_backend_t *nsb = backend("del-coalesce");
	ASSERT_NE(nsb, nullptr);
	Request a, b, c;
	// The ids are unordered within a request and interleave between requests, so 5, 10, 25, 30, 40
	// can only result from sorting all three together.
	fill(&a, nsb, {30, 10});
	fill(&b, nsb, {25});
	fill(&c, nsb, {5, 40});
	order.clear();
	rvl_error_t e = {};
	// Two wait in the queue; the third's task takes all three.
	for (Request *r : {&a, &b}) {
		ASSERT_TRUE(rvl_ns_delete_reserve(nsb, r, &e));
		ASSERT_TRUE(rvl_ns_delete_enqueue(nsb, &r->d, &e));
	}
	ASSERT_TRUE(rvl_ns_delete_reserve(nsb, &c, &e));
	rvl_ns_backend_deletion_dispatch(&c.d);
	// The sum alone could hide two answers to one request and none to another, so each count is
	// checked below.
	ASSERT_TRUE(
	    run_until([&] { return a.answers + b.answers + c.answers == 3; }));
	std::lock_guard<std::mutex> g(order_mu);
	EXPECT_EQ(order, (std::vector<uint64_t>{5, 10, 25, 30, 40}));
	for (Request *r : {&a, &b, &c}) {
		EXPECT_EQ(r->answers, 1);
		EXPECT_EQ(r->error, "");
		EXPECT_EQ(r->restored, 0);
	}
}

TEST(DeletionQueue, ASetThatCannotWaitIsAnsweredAndRestored)
{
	rvl_ns_backend_t *nsb = backend("del-fail");
	ASSERT_NE(nsb, nullptr);
	Request a, b;
	fill(&a, nsb, {7, 8});
	fill(&b, nsb, {9});
	order.clear();
	rvl_ns_delete_gc_set(refuse_gc);
	rvl_error_t e = {};
	ASSERT_TRUE(rvl_ns_delete_reserve(nsb, &a, &e));
	ASSERT_TRUE(rvl_ns_delete_enqueue(nsb, &a.d, &e));
	ASSERT_TRUE(rvl_ns_delete_reserve(nsb, &b, &e));
	rvl_ns_backend_deletion_dispatch(&b.d);
	ASSERT_TRUE(run_until([&] { return a.answers + b.answers == 2; }));
	// The replacement is removed as soon as both answers are in, so it does not affect later
	// deletions.
	rvl_ns_delete_gc_set(nullptr);
	for (Request *r : {&a, &b}) {
		EXPECT_EQ(r->answers, 1);
		EXPECT_EQ(r->error, "Unable to schedule GC");
	}
	// restore runs once per object, not per request: two for ids 7 and 8, one for 9. The empty
	// order shows that nothing was deleted.
	EXPECT_EQ(a.restored, 2);
	EXPECT_EQ(b.restored, 1);
	std::lock_guard<std::mutex> g(order_mu);
	EXPECT_TRUE(order.empty());
}
