/*
 * Compares the table of initialisers with a written-out list, name by name and in order, so that
 * adding, removing or moving an entry fails until the list here is changed as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "initialisers.h"

// Later initialisers rely on earlier ones (the privilege drop before the
// first unit thread, the maintenance unit before any timer or group), so
// the order is part of the contract.
TEST(Initialisers, FixedOrder)
{
	const std::vector<std::string> expected = {
		"rvl_security_subsystem_init", "rvl_config_subsystem_init",
		"rvl_security_privilege_drop", "rvl_pu_subsystem_init",
		"rvl_pu_put(maintenance)", "rvl_service_subsystem_init",
		"rvl_ssl_subsystem_init", "rvl_fs_subsystem_init",
		"rvl_smr_subsystem_init", "rvl_refcount_subsystem_init",
		"rvl_rvldb_subsystem_init", "rvl_callstack_subsystem_init",
		"rvl_template_subsystem_init", "rvl_httpd_subsystem_init",
		"rvl_fork_subsystem_init", "rvl_audit_subsystem_init",
		"rvl_auth_subsystem_init", "rvl_listener_subsystem_init",
		"rvl_workflow_subsystem_init", "rvl_symdb_subsystem_init",
		"rvl_dumpkit_subsystem_init", "rvl_maintainer_subsystem_init",
		"rvl_lut_subsystem_init", "rvl_svclayer_subsystem_init",
		"rvl_ns_subsystem_init", "rvl_disk_subsystem_init",
		"rvl_ns_root_init", "rvl_license_subsystem_init",
		"rvl_migration_subsystem_init", "rvl_journal_subsystem_init",
		"rvl_smtp_subsystem_init", "rvl_url_subsystem_init",
		"rvl_httpd_post_subsystem_init", "rvl_user_subsystem_init",
		"rvl_pu_console_init", "rvl_object_subsystem_init",
		"rvl_universe_subsystem_init", "rvl_project_subsystem_init",
		"rvl_token_subsystem_init", "rvl_rp_subsystem_init",
		"rvl_limits_subsystem_init", "rvl_sampling_subsystem_init",
		"rvl_sbkt_subsystem_init",
	};
	// An assertion and not an expectation: with a shorter table the loop below would read past its
	// end.
	ASSERT_EQ(rvl_initialisers_count, expected.size());
	for (size_t i = 0; i < expected.size(); i++) {
		// Prints the one-based position on a mismatch, so index 0 is reported as 1.
		EXPECT_EQ(rvl_initialisers[i].name, expected[i]) << i + 1;
		EXPECT_NE(rvl_initialisers[i].init, nullptr);
	}
	// Index 2 is the third entry, rvl_security_privilege_drop in the list above; moving that entry
	// means changing this index too.
	EXPECT_STREQ(rvl_initialisers[2].failure, "Failed to drop privileges.\n");
}
