/*
 * Exercises the containers and address helpers underneath the library. The untyped array stores
 * the callers' pointers, the typed one stores elements by value, and the lookup table is a
 * growable set of pointer slots. The tests fix the growth steps, what a failed call leaves
 * unchanged, and the difference in comparator arguments between the two array kinds.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "vk_lut.h"
#include "vostrak/vostrak_array.h"
#include "vostrak_util.h"

namespace {

TEST(VostrakArray, GrowsToTwoThenDoubles)
{
	vostrak_array_t a;
	vostrak_array_init(&a);
	// Left without values because only the addresses are stored and compared.
	int v[5];
	size_t want_cap[] = {2, 2, 4, 4, 8};
	for (int i = 0; i < 5; i++) {
		ASSERT_TRUE(vostrak_array_append(&a, &v[i]));
		EXPECT_EQ(a.cap, want_cap[i]);
	}
	EXPECT_EQ(vostrak_array_length(&a), 5u);
	EXPECT_EQ(vostrak_array_index(&a, 4), &v[4]);
	EXPECT_EQ(vostrak_array_index(&a, 5), nullptr);
	EXPECT_FALSE(vostrak_array_grow(&a, 4)); // below the length
	EXPECT_EQ(a.cap, 8u);
	// Returns the new length, 4 after removing one of five.
	EXPECT_EQ(vostrak_array_remove_last(&a), 4u);
	vostrak_array_free(&a, nullptr);
	EXPECT_EQ(a.num, 0u);
	EXPECT_TRUE(vostrak_array_append(&a, &v[0])); // reusable after free
	vostrak_array_free(&a, nullptr);
}

// Removal does not keep the order: {v0, v1, v2} without v0 becomes {v2, v1}.
TEST(VostrakArray, RemoveMovesTheLastElementIntoTheHole)
{
	vostrak_array_t a;
	vostrak_array_init(&a);
	int v[3];
	for (int &x : v)
		vostrak_array_append(&a, &x);
	EXPECT_TRUE(vostrak_array_remove(&a, &v[0]));
	EXPECT_EQ(vostrak_array_index(&a, 0), &v[2]);
	EXPECT_EQ(vostrak_array_index(&a, 1), &v[1]);
	EXPECT_FALSE(vostrak_array_remove(&a, &v[0]));
	vostrak_array_reset(&a);
	EXPECT_FALSE(vostrak_array_remove(&a, &v[1]));
	vostrak_array_free(&a, nullptr);
}

// Receives the addresses of slots, each holding a pointer, hence the double indirection. Comparing
// instead of subtracting cannot overflow.
int
cmp_int_slots(const void *a, const void *b)
{
	int x = **static_cast<int *const *>(a),
	    y = **static_cast<int *const *>(b);
	return (x > y) - (x < y);
}

TEST(VostrakArray, SortsAndSearchesSlots)
{
	vostrak_array_t a;
	vostrak_array_init(&a);
	int v[] = {5, 1, 4, 2};
	for (int &x : v)
		vostrak_array_append(&a, &x);
	vostrak_array_sort(&a, cmp_int_slots);
	EXPECT_EQ(*static_cast<int *>(vostrak_array_index(&a, 0)), 1);
	int four = 4;
	// The search key must look like a slot, so the address of a pointer to the value is passed.
	// The result is the stored pointer, not the slot.
	int *key = &four;
	EXPECT_EQ(vostrak_array_search(&a, &key, sizeof(void *), cmp_int_slots),
	    &v[2]);
	int three = 3;
	key = &three;
	EXPECT_EQ(vostrak_array_search(&a, &key, sizeof(void *), cmp_int_slots),
	    nullptr);
	vostrak_array_free(&a, nullptr);
}

// Typed arrays hand over the elements themselves, so one indirection is enough. The difference
// does not overflow for the small ids used here.
int
cmp_tid(const void *a, const void *b)
{
	return static_cast<const ptid_t *>(a)->tid -
	    static_cast<const ptid_t *>(b)->tid;
}

int freed;
void
count_free(ptid_t *)
{
	freed++;
}

TEST(VostrakTypedArray, StoresElementsByValue)
{
	vostrak_array_ptid_t a;
	vostrak_array_ptid_init(&a);
	for (int32_t tid : {30, 10, 20}) {
		ptid_t p = {tid};
		ASSERT_TRUE(vostrak_array_ptid_append(&a, &p));
	}
	// Counts the new element at once and returns its storage to be filled in. The pointer must be
	// used before another append can move the storage.
	ptid_t *slot = vostrak_array_ptid_empty_slot(&a);
	ASSERT_NE(slot, nullptr);
	slot->tid = 40;
	EXPECT_EQ(a.cap, 4u);
	EXPECT_EQ(vostrak_array_ptid_length(&a), 4u);
	vostrak_array_ptid_sort(&a, cmp_tid);
	EXPECT_EQ(vostrak_array_ptid_index(&a, 0)->tid, 10);
	ptid_t key = {30};
	// Sorted order is 10, 20, 30, 40, so 30 sits at index 2 and the result points into the array.
	EXPECT_EQ(vostrak_array_ptid_search(&a, &key, cmp_tid), &a.data[2]);
	EXPECT_EQ(vostrak_array_ptid_index(&a, 4), nullptr);
	vostrak_array_ptid_erase(&a); // zeroes the storage, keeps the count
	EXPECT_EQ(a.num, 4u);
	EXPECT_EQ(a.data[3].tid, 0);
	freed = 0;
	vostrak_array_ptid_free(&a, count_free);
	EXPECT_EQ(freed, 4);
	EXPECT_EQ(a.data, nullptr);
}

// The new capacity is the larger of 2 * capacity + 2 and index + 1: from 10, index 11 gives 22 and
// index 40 gives 41. An index already inside changes nothing.
TEST(VkLut, GrowsToTwiceAndTwoOrToTheIndex)
{
	vk_lut_t lut;
	ASSERT_TRUE(vk_lut_init(&lut, 10));
	lut.value[9] = &lut;
	ASSERT_TRUE(vk_lut_grow(&lut, 9));
	EXPECT_EQ(lut.capacity, 10u);
	ASSERT_TRUE(vk_lut_grow(&lut, 11));
	EXPECT_EQ(lut.capacity, 22u);
	EXPECT_EQ(lut.value[9], &lut);
	for (uint32_t i = 10; i < 22; i++)
		EXPECT_EQ(lut.value[i], nullptr);
	vk_lut_deinit(&lut);
	ASSERT_TRUE(vk_lut_init(&lut, 10));
	ASSERT_TRUE(vk_lut_grow(&lut, 40));
	EXPECT_EQ(lut.capacity, 41u);
	// The largest index cannot be counted in a 32-bit capacity.
	EXPECT_FALSE(vk_lut_grow(&lut, UINT32_MAX));
	EXPECT_EQ(lut.capacity, 41u);
	vk_lut_deinit(&lut);
	EXPECT_EQ(lut.capacity, 0u);
}

// The buffer must have room for the longest address, 16 or 46 bytes with terminator, even when the
// text is short. The all-zero address is shown as localhost, the loopback address as numbers.
TEST(VostrakUtil, AddressTexts)
{
	struct in_addr a4;
	char buf[64];
	inet_pton(AF_INET, "0.0.0.0", &a4);
	EXPECT_FALSE(build_inet4_string(&a4, buf, 15));
	ASSERT_TRUE(build_inet4_string(&a4, buf, 16));
	EXPECT_STREQ(buf, "localhost");
	inet_pton(AF_INET, "127.0.0.1", &a4);
	ASSERT_TRUE(build_inet4_string(&a4, buf, 16));
	EXPECT_STREQ(buf, "127.0.0.1");
	struct in6_addr a6;
	inet_pton(AF_INET6, "::", &a6);
	EXPECT_FALSE(build_inet6_string(&a6, buf, 45));
	ASSERT_TRUE(build_inet6_string(&a6, buf, 46));
	EXPECT_STREQ(buf, "localhost");
	inet_pton(AF_INET6, "fe80::1", &a6);
	ASSERT_TRUE(build_inet6_string(&a6, buf, 46));
	EXPECT_STREQ(buf, "fe80::1");
}

} // namespace
