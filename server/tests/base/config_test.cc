/*
 * Feeds one in-memory settings document through the two start-up calls and checks the resulting
 * globals, then the database file left on disk. The umask and the owner are set first, because the
 * files are created under them. Ownership is checked only under root, since an ordinary user
 * cannot give files away.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <json-c/json.h>

#include "base/config.h"
#include "../temp_dir.h"

// In-process: the switches and the database owner. (The command-line and
// failure cases run the real binary in the start-up tests.)
TEST(Config, SwitchesAndOwnerAfterPrivilegeDrop)
{
	rvl_test::TempDir scratch;
	const std::string &dir = scratch.path();
	std::string db = dir + "/owned/sub/configuration.db";
	std::string text = "{\"configuration\": \"" + db +
	    "\","
	    " \"affinity\": false, \"query_compress\": \"yes\","
	    " \"restrict_get\": 0, \"source_store\": 2,"
	    " \"intercom\": {\"secret\": \"s3\", \"company_id\": \"\"},"
	    " \"varprefix\": true, \"log_error_set\": 1,"
	    " \"reclaim_mmap_memory\": 1}";
	json_object *json = json_tokener_parse(text.c_str());
	ASSERT_NE(json, nullptr);

	umask(0066); // as start-up sets it
	bool root = geteuid() == 0;
	if (root)
		rvl_config_db_owner_set(65534, 65534);
	rvl_config_read_startup_keys(json);
	rvl_config_subsystem_init(json);

	EXPECT_FALSE(rvl_config_affinity);
	// Switches take more than JSON booleans: the text "yes" and the number 2 read as true, the
	// number 0 as false.
	EXPECT_TRUE(rvl_config_query_compress);
	EXPECT_FALSE(rvl_config_restrict_get);
	EXPECT_TRUE(rvl_config_source_store);
	EXPECT_STREQ(rvl_config_intercom_secret, "s3");
	EXPECT_EQ(rvl_config_intercom_company_id, nullptr);
	EXPECT_STREQ(cf.varprefix, "true");
	EXPECT_FALSE(cf.log_error_set); // only a JSON boolean counts
	EXPECT_TRUE(cf.reclaim_mmap_memory);
	EXPECT_STREQ(rvl_config_db_path(), db.c_str());

	struct stat st;
	ASSERT_EQ(stat(db.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	if (root) {
		EXPECT_EQ(st.st_uid, 65534u);
		ASSERT_EQ(stat((dir + "/owned").c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, 65534u);
		// Mode 0777 under umask 0066 would give 0711, so 0700 shows that the directory was made
		// narrower than the umask alone makes it.
		EXPECT_EQ(st.st_mode & 0777, 0700u);
	}
	json_object_put(json);
}
