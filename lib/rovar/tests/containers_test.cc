/*
 * Exercises the growable array, the pointer lookup table and the object pool at their edges:
 * growth from minimal room, out-of-range indexes, and the order left by removal or iteration. Each
 * test builds and destroys its own container.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "rovar/containers.h"

namespace {

VX_ARRAY_DEFINE(test_int, long)

TEST(Array, GrowFromEmptyWithNoRoomGivesOneSlot)
{
	void *a = nullptr;
	ASSERT_TRUE(vx_array_create(&a, sizeof(long), 0));
	// Doubling alone would leave a capacity of 0 at 0, so growth has to give at least one slot.
	ASSERT_TRUE(vx_array_grow(&a, sizeof(long), 0));
	EXPECT_EQ(vx_array_hdr(a)->capacity, 1u);
	vx_array_destroy(a);
}

TEST(Array, TypedOperations)
{
	vx_array_test_int a;
	ASSERT_TRUE(vx_array_test_int_create(&a, 1));
	// With room for one element at the start, these appends must grow the array.
	for (long i = 0; i < 10; i++)
		ASSERT_TRUE(vx_array_test_int_append(&a, i));
	EXPECT_EQ(vx_array_test_int_size(a), 10u);
	ASSERT_TRUE(vx_array_test_int_insert(&a, 0, -1));
	EXPECT_FALSE(vx_array_test_int_insert(&a, 99, 5));
	EXPECT_EQ(*vx_array_test_int_get(a, 0), -1);
	EXPECT_EQ(*vx_array_test_int_get(a, 10), 9);
	EXPECT_EQ(vx_array_test_int_get(a, 11), nullptr);
	EXPECT_FALSE(vx_array_test_int_set(a, 11, 0));
	vx_array_test_int_remove(a, 0, true); // order kept
	EXPECT_EQ(*vx_array_test_int_get(a, 0), 0);
	// From 0..9 this leaves 9, 1..8, so the pop below yields 8.
	vx_array_test_int_remove(a, 0, false); // last moves into the gap
	EXPECT_EQ(*vx_array_test_int_get(a, 0), 9);
	long out = 0;
	ASSERT_TRUE(vx_array_test_int_pop(a, &out));
	EXPECT_EQ(out, 8);
	vx_array_test_int_trim(a, 3);
	EXPECT_EQ(vx_array_test_int_size(a), 3u);
	vx_array_test_int_trim(a, 30);
	EXPECT_EQ(vx_array_test_int_size(a), 3u);
	vx_array_test_int_clear(a);
	EXPECT_FALSE(vx_array_test_int_pop(a, &out));
	vx_array_test_int_destroy(a);
}

TEST(Lut, GrowZeroesNewSlots)
{
	vx_lut lut;
	ASSERT_TRUE(vx_lut_init(&lut, 2));
	// The argument is an index, not a count: slot 9 needs a capacity of 10.
	ASSERT_TRUE(vx_lut_grow(&lut, 9));
	EXPECT_EQ(lut.capacity, 10u);
	for (uint32_t i = 0; i < lut.capacity; i++)
		EXPECT_EQ(lut.value[i], nullptr);
	vx_lut_deinit(&lut);
}

TEST(ObjPool, ItemsOfAllRowsIncludingThePartlyFilledOne)
{
	vxtest::InitLibrary();
	vx_objpool pool;
	EXPECT_FALSE(vx_objpool_init(&pool, sizeof(int), 3, 1));
	ASSERT_TRUE(vx_objpool_init(&pool, sizeof(int), 4, 1));
	std::vector<int *> items;
	for (int i = 0; i < 10; i++) {
		int *p = static_cast<int *>(vx_objpool_next(&pool));
		ASSERT_NE(p, nullptr);
		*p = i;
		items.push_back(p);
	}
	// Pointers handed out earlier must stay valid while the pool grows.
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(vx_objpool_item(&pool, i), items[i]);
	EXPECT_EQ(vx_objpool_item(&pool, 10), nullptr);
	EXPECT_EQ(vx_objpool_item(&pool, 64), nullptr);
	vx_objpool_iterator it;
	vx_objpool_iterator_init(&it, &pool);
	void *out;
	int n = 0;
	// Iteration follows allocation order and must stop after the tenth item.
	while (vx_objpool_iterator_next(&it, &out))
		EXPECT_EQ(*static_cast<int *>(out), n++);
	EXPECT_EQ(n, 10);
	vx_objpool_destroy(&pool);
}

} // namespace
