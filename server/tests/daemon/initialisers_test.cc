#include <gtest/gtest.h>

#include <string>

#include "daemon/initialisers.h"

namespace {

// The position of the named step in the table; the count when it is absent.
size_t
position(const char *name)
{
	for (size_t i = 0; i < rvl_initialisers_count; i++) {
		if (std::string(rvl_initialisers[i].name) == name)
			return i;
	}
	return rvl_initialisers_count;
}

} // namespace

// Later initialisers rely on earlier ones, so these orders are part of the
// contract: the privilege drop comes before the first unit thread is made,
// the maintenance unit before any timer or group, and logging (started by
// main before the table runs) before everything the table does.
TEST(Initialisers, StatedDependencies)
{
	const size_t drop = position("rvl_security_privilege_drop");
	const size_t units = position("rvl_pu_subsystem_init");
	const size_t maintenance = position("rvl_pu_put(maintenance)");
	ASSERT_LT(drop, rvl_initialisers_count);
	ASSERT_LT(units, rvl_initialisers_count);
	ASSERT_LT(maintenance, rvl_initialisers_count);

	EXPECT_LT(position("rvl_security_subsystem_init"), drop)
	    << "the security block is read before privileges are dropped";
	EXPECT_LT(drop, units)
	    << "no unit thread runs with the start-up rights";
	EXPECT_LT(units, maintenance);
	for (const char *uses_timers_or_groups :
	    {"rvl_fork_subsystem_init", "rvl_audit_subsystem_init",
	        "rvl_maintainer_subsystem_init", "rvl_smr_subsystem_init"}) {
		size_t at = position(uses_timers_or_groups);
		ASSERT_LT(at, rvl_initialisers_count) << uses_timers_or_groups;
		EXPECT_LT(maintenance, at) << uses_timers_or_groups;
	}
	for (size_t i = 0; i < rvl_initialisers_count; i++) {
		const std::string name = rvl_initialisers[i].name;
		EXPECT_EQ(name.find("rvl_log"), std::string::npos)
		    << name << ": logging starts before the table, not in it";
		EXPECT_NE(rvl_initialisers[i].init, nullptr) << name;
	}
	EXPECT_STREQ(
	    rvl_initialisers[drop].failure, "Failed to drop privileges.\n");
}
