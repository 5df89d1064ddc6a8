/*
 * Checks the pointer array, the lookup table indexed by integer, and the string set, with small
 * integers cast to pointers standing for stored values. In the lookup table a slot can read as the
 * default value, as 0 after a delete that does not restore the default, or as null when the index
 * lies past the capacity, and many checks turn on telling these apart. Its changes name the value
 * they expect to find, so a mismatch leaves the slot alone. The set is checked through its
 * rendered text, and the table's tracing switch through a console session.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/console.h"

#include "base/array.h"
#include "base/cbuf.h"
#include "base/lut.h"
#include "core/set.h"
#include "objstore/subsystems.h"

namespace {

// Makes a distinct pointer value out of a number; it is compared and stored, and must not be
// dereferenced.
void *
p(uintptr_t v)
{
	return reinterpret_cast<void *>(v);
}

std::string
render(rvl_set_t *set, bool json)
{
	rvl_cbuf_t *b = rvl_cbuf_create(0);
	if (json)
		rvl_set_render_json(&b, set);
	else
		rvl_set_render_csv(&b, set);
	size_t n;
	// This first call is there to set n. Passing the memory call and n to one constructor could
	// read n before it is set, since the order in which arguments are evaluated is unspecified.
	std::string out(rvl_cbuf_memory(b, &n), 0);
	out.assign(rvl_cbuf_memory(b, &n), n);
	rvl_cbuf_destroy(b);
	return out;
}

} // namespace

TEST(Array, AppendGrowsAndRemoveMovesTheLast)
{
	struct rvl_array a;
	ASSERT_TRUE(rvl_array_init(&a, 4));
	for (uintptr_t i = 1; i <= 4; i++)
		rvl_array_append(&a, p(i));
	// The fifth value lands at index 4 and doubles the capacity from 4 to 8.
	EXPECT_EQ(rvl_array_append_offset(&a, p(5)), 4);
	EXPECT_EQ(a.capacity, 8u);

	EXPECT_TRUE(rvl_array_remove(&a, p(5)));
	// The last element fills the gap, so a removal does not keep the order, and an index
	// remembered for the last element goes stale.
	EXPECT_TRUE(rvl_array_remove_at(&a, 1)); // [1, 2, 3, 4] -> [1, 4, 3]
	ASSERT_EQ(a.length, 3u);
	EXPECT_EQ(a.value[0], p(1));
	EXPECT_EQ(a.value[1], p(4));
	EXPECT_EQ(a.value[2], p(3));
	EXPECT_FALSE(rvl_array_remove_at(&a, 3));
	EXPECT_FALSE(rvl_array_remove(&a, p(9)));

	EXPECT_FALSE(rvl_array_append_unique(&a, p(3)));
	EXPECT_TRUE(rvl_array_append_unique(&a, p(7)));
	rvl_array_replace_first(&a, p(7), p(8));
	EXPECT_EQ(a.value[3], p(8));
	rvl_array_deinit(&a);
}

TEST(Array, InsertAtPastTheEndFillsWithNull)
{
	struct rvl_array *a = rvl_array_create(4);
	rvl_array_append(a, p(1));
	rvl_array_append(a, p(2));
	// The capacity becomes exactly the index plus one, 11, rather than a doubling of 4. The length
	// becomes 11 too, so the null slots 2 to 9 count as elements.
	ASSERT_TRUE(rvl_array_insert_at(a, 10, p(3)));
	EXPECT_EQ(a->capacity, 11u);
	EXPECT_EQ(a->length, 11u);
	for (uint32_t i = 2; i < 10; i++)
		EXPECT_EQ(a->value[i], nullptr) << i;
	EXPECT_EQ(a->value[10], p(3));
	rvl_array_destroy(a);
	rvl_array_destroy(nullptr);
}

TEST(Lut, DefaultsFirstIndexAndGrowth)
{
	rvl_lut_t lut;
	ASSERT_TRUE(rvl_lut_init(&lut));
	rvl_lut_set_defval(&lut, UINT64_MAX);
	rvl_lut_set_first(&lut, 1);
	ASSERT_TRUE(rvl_lut_set(&lut, 5, p(0x50)));
	EXPECT_EQ(lut.first_invalid, 6u);
	EXPECT_EQ(lut.capacity, 8u);
	// Slots within the capacity read as the default, even index 0 below the first index. Index 100
	// lies past the capacity of 8 and reads as null, so a caller has to allow for both answers.
	for (uint64_t i : {0, 1, 2, 3, 4, 6, 7})
		EXPECT_EQ(rvl_lut_get(&lut, i), p(UINTPTR_MAX)) << i;
	EXPECT_EQ(rvl_lut_get(&lut, 5), p(0x50));
	EXPECT_EQ(rvl_lut_get(&lut, 100), nullptr);

	EXPECT_TRUE(rvl_lut_set(&lut, 5, p(0x50))); // same value again
	// Setting does not overwrite: a slot with another value aborts, as does an index below the
	// first.
	EXPECT_DEATH(rvl_lut_set(&lut, 5, p(0x51)), "slot_get\\(lut, off\\)");
	EXPECT_DEATH(rvl_lut_set(&lut, 0, p(0x1)), "off >= lut->first");
	EXPECT_DEATH(rvl_lut_set_defval(&lut, 0x0102), "failed");

	// A delete must name the stored value. With true as the last argument the slot gets the
	// default back; with false it is left at 0. Index 50 is past the capacity and is refused,
	// although the default is what was expected there.
	EXPECT_FALSE(rvl_lut_del(&lut, 5, p(0x51), true));
	EXPECT_EQ(rvl_lut_get(&lut, 5), p(0x50));
	EXPECT_TRUE(rvl_lut_del(&lut, 5, p(0x50), true));
	EXPECT_EQ(rvl_lut_get(&lut, 5), p(UINTPTR_MAX));
	EXPECT_FALSE(rvl_lut_del(&lut, 50, p(UINTPTR_MAX), false));
	rvl_lut_deinit(&lut);
}

// A claim sets a slot that holds no value (the default or 0) or the same
// value, growing the table and its iteration bound as a set does; a slot
// holding another value, or an index the table never holds, is refused and
// left as it was.
TEST(Lut, AClaimTakesOnlyAnEmptySlot)
{
	rvl_lut_t lut;
	ASSERT_TRUE(rvl_lut_init(&lut));
	rvl_lut_set_defval(&lut, UINT64_MAX);
	rvl_lut_set_first(&lut, 1);
	ASSERT_TRUE(rvl_lut_set(&lut, 2, p(0x20)));
	ASSERT_TRUE(rvl_lut_set(&lut, 3, p(0x30)));
	ASSERT_TRUE(rvl_lut_del(&lut, 3, p(0x30), false)); // 0 now
	const struct {
		uint64_t index;
		const void *value;
		bool taken;
		const void *after;
	} cases[] = {
	    {2, p(0x21), false, p(0x20)},   // another value
	    {2, p(0x20), true, p(0x20)},    // the same value
	    {3, p(0x31), true, p(0x31)},    // 0
	    {4, p(0x41), true, p(0x41)},    // the default value
	    {5000, p(0x51), true, p(0x51)}, // beyond the capacity
	    {0, p(0x01), false, nullptr},   // below the first index
	    {UINT64_MAX, p(0x02), false, nullptr},
	};
	// The cases share one table and run in order, so each sees the slots the earlier claims left.
	for (const auto &c : cases) {
		EXPECT_EQ(
		    rvl_lut_claim(&lut, c.index, const_cast<void *>(c.value)),
		    c.taken)
		    << c.index;
		// For the two refused indexes the null in the last column is only a filler: index 0 lies
		// within the table and reads as the default.
		if (c.index != 0 && c.index != UINT64_MAX)
			EXPECT_EQ(rvl_lut_get(&lut, c.index), c.after)
			    << c.index;
	}
	// Claiming 5000 moved the bound to 5001, and refusing UINT64_MAX left it there.
	EXPECT_EQ(lut.first_invalid, 5001u);
	rvl_lut_deinit(&lut);
}

// A table grown far ahead writes its slots a page at a time as indexes are
// set, and every slot in between reads as the default value whichever
// operation wrote past the slots written before.
TEST(Lut, GrowthWritesNoSlotAheadOfTheIndexesSet)
{
	const void *none = p(UINTPTR_MAX);
	rvl_lut_t lut;
	ASSERT_TRUE(rvl_lut_init(&lut));
	rvl_lut_set_defval(&lut, UINT64_MAX);
	ASSERT_TRUE(rvl_lut_grow(&lut, 1 << 20));
	// Growing reserves 1048576 slots but writes none. A lookup past the filled part answers with
	// the default instead of reading the slot.
	EXPECT_EQ(lut.filled, 0u);
	EXPECT_EQ(rvl_lut_get(&lut, 700000), none);

	ASSERT_TRUE(rvl_lut_set(&lut, 3, p(0x30)));
	EXPECT_EQ(lut.filled, 512u) << "one page of slots";
	// Index 1000 falls in the second run of 512 slots, so filling goes on to 1024. The swap
	// expects the default there, which shows that the unwritten slot compares as if it held it.
	ASSERT_TRUE(rvl_lut_swap(&lut, 1000, p(UINTPTR_MAX), p(0x40), nullptr,
	    nullptr));
	EXPECT_EQ(lut.filled, 1024u);
	// Deleting from an untouched slot still writes to it: it leaves 0, which differs from the
	// default, so the slots before it must be filled first.
	ASSERT_TRUE(rvl_lut_del(&lut, 200000, p(UINTPTR_MAX), false));
	ASSERT_TRUE(rvl_lut_set(&lut, 900000, p(0x90)));
	// Filling stops at the end of the page that holds index 900000: 900001 rounded up to a
	// multiple of 512 is 900096.
	EXPECT_LT(lut.filled, 901000u);
	EXPECT_EQ(lut.capacity, 1u << 20);

	// The indexes sit on both sides of each page edge and of each written slot. Index 200000 is
	// null because the delete left 0, while 1 << 20 is null because it is one past the capacity.
	const struct {
		uint64_t index;
		const void *value;
	} slots[] = {{0, none}, {3, p(0x30)}, {511, none}, {512, none},
	    {999, none}, {1000, p(0x40)}, {1023, none}, {1024, none},
	    {199999, none}, {200000, nullptr}, {200001, none}, {899999, none},
	    {900000, p(0x90)}, {900001, none}, {(1 << 20) - 1, none},
	    {1 << 20, nullptr}};
	for (const auto &s : slots)
		EXPECT_EQ(rvl_lut_get(&lut, s.index), s.value) << s.index;

	// Growing again keeps what was written.
	ASSERT_TRUE(rvl_lut_set(&lut, 3 << 20, p(0x50)));
	// Index 1 << 20 is now inside the capacity, so its answer changes from null to the default;
	// the others must read as before.
	for (const auto &s : slots)
		EXPECT_EQ(rvl_lut_get(&lut, s.index),
		    s.index == 1 << 20 ? none : s.value)
		    << s.index;
	EXPECT_EQ(rvl_lut_get(&lut, 3 << 20), p(0x50));
	rvl_lut_deinit(&lut);
}

TEST(Lut, IteratorsStallOrSkip)
{
	rvl_lut_t lut;
	ASSERT_TRUE(rvl_lut_init(&lut));
	// Index 3 is left as a hole. A stalling iterator stops there after three values and stays,
	// while the plain one passes over it and returns index 4.
	for (uint64_t i : {0, 1, 2, 4})
		rvl_lut_set(&lut, i, p(0x10 + i));

	struct rvl_lut_iterator it;
	void *v;
	uint32_t idx;
	rvl_lut_iterator_init(&it, &lut);
	rvl_lut_iterator_set_flags(&it, RVL_LUT_ITERATOR_F_STALL);
	int seen = 0;
	while (rvl_lut_iterator_next(&it, &v))
		seen++;
	EXPECT_EQ(seen, 3);
	EXPECT_EQ(rvl_lut_iterator_index(&it), 3u);
	EXPECT_FALSE(rvl_lut_iterator_next(&it, &v)); // keeps stalling
	EXPECT_EQ(rvl_lut_iterator_index(&it), 3u);
	EXPECT_FALSE(rvl_lut_iterator_get(&it, &v));

	rvl_lut_iterator_init(&it, &lut);
	std::vector<uint32_t> order;
	while (rvl_lut_iterator_next_off(&it, &v, &idx))
		order.push_back(idx);
	EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 4}));
	EXPECT_FALSE(rvl_lut_iterator_next(&it, &v));
	// Advancing an iterator that has reached the bound aborts, so a caller has to stop when next
	// returns false.
	EXPECT_DEATH(rvl_lut_iterator_advance(&it), "first_invalid");

	rvl_lut_iterator_init(&it, &lut);
	// Getting reads the current slot without moving; the explicit advance is what goes on to index
	// 1.
	ASSERT_TRUE(rvl_lut_iterator_get(&it, &v));
	EXPECT_EQ(v, p(0x10));
	rvl_lut_iterator_advance(&it);
	EXPECT_EQ(rvl_lut_iterator_index(&it), 1u);
	rvl_lut_deinit(&lut);
}

// A released table (the one of a namespace let go) frees its slots and
// finds nothing from then on, whatever a holder of the table itself asks:
// every lookup, change and growth, and an iterator made before the
// release, which ends where it stood.
TEST(Lut, AReleasedTableFindsNothingAndTakesNothing)
{
	rvl_lut_t lut;
	ASSERT_TRUE(rvl_lut_init(&lut));
	rvl_lut_set_defval(&lut, UINT64_MAX);
	rvl_lut_set_first(&lut, 1);
	for (uint64_t i = 1; i <= 5000; i++)
		ASSERT_TRUE(rvl_lut_set(&lut, i, p(i << 4)));
	struct rvl_lut_iterator held;
	rvl_lut_iterator_init(&held, &lut);
	void *v;
	ASSERT_TRUE(rvl_lut_iterator_get(&held, &v));
	EXPECT_EQ(v, p(1 << 4));

	// Slot 7 is emptied and slot 9 holds 0: neither is handed over.
	ASSERT_TRUE(rvl_lut_del(&lut, 7, p(7 << 4), true));
	ASSERT_TRUE(rvl_lut_del(&lut, 9, p(9 << 4), false));
	std::vector<uintptr_t> given;
	auto collect = [](void *x, void *cl) {
		static_cast<std::vector<uintptr_t> *>(cl)->push_back(
		    (uintptr_t)x);
	};
	// The callback receives the stored values in index order: 4998 of them, as slots 7 and 9 hold
	// nothing to hand over.
	rvl_lut_release(&lut, collect, &given);
	EXPECT_EQ(lut.items, nullptr);
	EXPECT_EQ(lut.capacity, 0u);
	std::vector<uintptr_t> held_values;
	for (uintptr_t i = 1; i <= 5000; i++)
		if (i != 7 && i != 9)
			held_values.push_back(i << 4);
	EXPECT_EQ(given, held_values);
	given.clear();
	rvl_lut_release(&lut, collect, &given); // once more: nothing left
	EXPECT_TRUE(given.empty());

	for (uint64_t i : {1, 2, 4999, 5000, 5001}) {
		SCOPED_TRACE(i);
		EXPECT_EQ(rvl_lut_get(&lut, i), nullptr);
		// Starts as a non-null value to prove that the callback runs on a miss as well, and is
		// given null.
		void *seen = p(1);
		EXPECT_EQ(rvl_lut_get_with(
		              &lut, i,
		              [](void *x, void *cl) {
			              *static_cast<void **>(cl) = x;
		              },
		              &seen),
		    nullptr);
		EXPECT_EQ(seen, nullptr);
		EXPECT_FALSE(rvl_lut_set(&lut, i, p(0x70)));
		EXPECT_FALSE(rvl_lut_claim(&lut, i, p(0x70)));
		// Both swaps must fail: the first expects the value stored before the release, the second
		// the default, which an empty slot would have matched.
		EXPECT_FALSE(rvl_lut_swap(
		    &lut, i, p(i << 4), p(0x70), nullptr, nullptr));
		EXPECT_FALSE(rvl_lut_swap(
		    &lut, i, p(UINTPTR_MAX), p(0x70), nullptr, nullptr));
		EXPECT_FALSE(rvl_lut_del(&lut, i, p(i << 4), true));
		EXPECT_FALSE(rvl_lut_del(&lut, i, p(UINTPTR_MAX), false));
	}
	// A release is final: the table cannot be grown back into use, though it still takes a deinit.
	EXPECT_FALSE(rvl_lut_grow(&lut, 64));
	EXPECT_EQ(lut.items, nullptr);
	EXPECT_EQ(lut.capacity, 0u);

	// The held iterator ends, and stepping past where it stood stays
	// within its bounds.
	EXPECT_FALSE(rvl_lut_iterator_get(&held, &v));
	EXPECT_EQ(v, nullptr);
	rvl_lut_iterator_advance(&held);
	EXPECT_FALSE(rvl_lut_iterator_next(&held, &v));
	struct rvl_lut_iterator fresh;
	rvl_lut_iterator_init(&fresh, &lut);
	uint32_t idx;
	EXPECT_FALSE(rvl_lut_iterator_next_off(&fresh, &v, &idx));
	rvl_lut_iterator_set_flags(&fresh, RVL_LUT_ITERATOR_F_STALL);
	EXPECT_FALSE(rvl_lut_iterator_next(&fresh, &v));
	rvl_lut_deinit(&lut);
}

TEST(Lut, ConsoleCommandTogglesTracing)
{
	rvl_lut_subsystem_init(nullptr);
	rvl_console_session_t *s = rvl_console_session_create();
	ASSERT_NE(s, nullptr);
	// The command toggles, so running it twice puts tracing back as it was before the test.
	rvl_console_execute(s, "lut debug");
	rvl_console_execute(s, "lut debug");
	rvl_console_execute(s, "lut");
	size_t n;
	std::string out(rvl_cbuf_memory(*rvl_console_buffer(s), &n), 0);
	out.assign(rvl_cbuf_memory(*rvl_console_buffer(s), &n), n);
	EXPECT_EQ(out,
	    ":: LUT debug enabled\n:: LUT debug disabled\n"
	    ":: Usage: lut <debug>\n");
	rvl_console_session_destroy(s);
}

TEST(Set, AddRemoveAndSplit)
{
	rvl_set_t *set = rvl_set_create(4, 0);
	ASSERT_NE(set, nullptr);
	EXPECT_TRUE(rvl_set_add(set, "a"));
	// Adding a member again succeeds without storing it twice, as the single "a" in the rendering
	// shows.
	EXPECT_TRUE(rvl_set_add(set, "a"));
	EXPECT_FALSE(rvl_set_add(set, nullptr));
	EXPECT_EQ(render(set, false), "a");
	// An empty piece between separators becomes a member of its own, the empty string.
	EXPECT_TRUE(rvl_set_union_from_string(set, "b,,c", ","));
	EXPECT_TRUE(rvl_set_exists(set, ""));
	EXPECT_TRUE(rvl_set_exists(set, "c"));
	// Removing a list succeeds although "x" is not a member, whereas removing a single absent
	// member returns false.
	EXPECT_TRUE(rvl_set_remove_from_string(set, "c;x", ";"));
	EXPECT_FALSE(rvl_set_exists(set, "c"));
	EXPECT_FALSE(rvl_set_remove(set, "c"));
	EXPECT_TRUE(rvl_set_union_from_string(set, nullptr, ","));
	// Enough members to make the hash set grow.
	for (int i = 0; i < 100; i++)
		ASSERT_TRUE(rvl_set_add(set, std::to_string(i).c_str()));
	EXPECT_TRUE(rvl_set_exists(set, "57"));
	rvl_set_destroy(set);
	rvl_set_destroy(nullptr);
}

TEST(Set, OrderedJsonWithControlBytesStaysValid)
{
	// The ordered flag keeps insertion order, not sorted order: "b" comes before "a", and the
	// removed member leaves no gap or stray comma.
	rvl_set_t *set = rvl_set_create(4, RVL_SET_F_ORDERED);
	rvl_set_add(set, "b");
	rvl_set_add(set, "a");
	rvl_set_add(set, "line\nbreak \"q\"");
	rvl_set_add(set, "gone");
	rvl_set_remove(set, "gone");
	EXPECT_EQ(
	    render(set, true), "[\"b\",\"a\",\"line\\nbreak \\\"q\\\"\"]");
	// Quote escaping only for the delimited renderers.
	rvl_set_t *one = rvl_set_create(1, 0);
	rvl_set_add(one, "x\"y\n");
	EXPECT_EQ(render(one, false), "x\\\"y\n");
	rvl_set_destroy(one);
	rvl_set_destroy(set);
}
