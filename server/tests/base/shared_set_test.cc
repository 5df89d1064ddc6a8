// A shared set on a processing unit: removed members are freed only after
// an epoch grace period, never inside a read section (the runtime's leak
// check at exit proves they are freed in the end).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../core/runtime_env.h"

#include "core/set.h"

namespace {

int graces;

void
on_grace(void *)
{
	graces++;
}

} // namespace

TEST(SharedSet, RemovalWaitsForAGracePeriod)
{
	rvl_set_t *set =
	    rvl_set_create(8, RVL_SET_F_SHARED | RVL_SET_F_ORDERED);
	ASSERT_NE(set, nullptr);
	for (int i = 0; i < 50; i++)
		ASSERT_TRUE(rvl_set_add(set, std::to_string(i).c_str()));

	// Removed inside a read section: the members' blocks are only handed
	// to reclamation, and no grace period (after which they are freed) can
	// end while the section is open.
	rvl_smr_section_t section;
	rvl_smr_begin(&section);
	// The texts as a reader inside the section sees them.
	std::vector<std::pair<const char *, std::string>> seen;
	ck_hs_iterator_t it = CK_HS_ITERATOR_INITIALIZER;
	void *member;
	while (ck_hs_next(&set->hs, &it, &member))
		seen.emplace_back(static_cast<const char *>(member),
		    static_cast<const char *>(member));
	ASSERT_EQ(seen.size(), 50u);
	for (int i = 0; i < 50; i += 2)
		ASSERT_TRUE(rvl_set_remove(set, std::to_string(i).c_str()));
	EXPECT_TRUE(rvl_set_exists(set, "1"));
	EXPECT_FALSE(rvl_set_exists(set, "2"));
	ASSERT_TRUE(rvl_smr_gc(on_grace, nullptr));
	EXPECT_FALSE(rvl_test::run_until([] { return graces != 0; }, 300))
	    << "a grace period ended inside a read section";
	// Nothing the reader holds was freed: every text, removed or not,
	// still reads as it did (a freed one would be a use after free to
	// the address sanitizer, and garbage without it).
	for (const auto &[text, copy] : seen)
		EXPECT_EQ(std::string(text), copy);
	rvl_smr_end(&section);

	ASSERT_TRUE(rvl_test::run_until([] { return graces == 1; }));
	rvl_set_destroy(set);
}
