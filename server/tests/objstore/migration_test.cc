// Moving the old object naming into the transaction-id layout, on a
// synthetic old tree (the program installs the tenancy table; this
// suite reports its own project through it).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "objstore/migration.h"
#include "objstore/object.h"
#include "objstore_env.h"
#include "objstore/objstore_tenancy.h"
#include "test_util.h"

namespace fs = std::filesystem;
using rvl_test::slurp;

namespace rvl_test {
// Defined in the program's main file, whose tenancy table reports its entries to the migration.
extern std::vector<rvl_objstore_project_t> project_list;
} // namespace rvl_test

namespace {

// Collects the plain names in one directory without descending. Being a set, the result does not
// depend on the order in which the directory is read.
std::set<std::string>
names(const std::string &dir)
{
	std::set<std::string> out;
	for (auto &e : fs::directory_iterator(dir))
		out.insert(e.path().filename().string());
	return out;
}

TEST(PreTxidMigration,
    OldNamesMoveToTheirTransactionBucketsUpToTheFirstTransactedOne)
{
	rvl_error_t e = {};
	rvl_ns_t *u = rvl_ns_open(
	    nullptr, rvl_disk_storage_find(0), "u2", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(u, nullptr) << rvl_error_message(&e);
	rvl_ns_t *p = rvl_ns_open(
	    u, rvl_disk_storage_find(0), "p2", 0, O_RDWR | O_CREAT, &e);
	ASSERT_NE(p, nullptr) << rvl_error_message(&e);
	char base[1024];
	rvl_ns_path(base, sizeof base, p, rvl_disk_storage_find(0));
	std::string objects = std::string(base) + "/_objects/";
	const std::string dmp =
	    rvl_object_format_extension(RVL_OBJECT_FORMAT_MINIDUMP);
	// Old names are transaction id, then old id, both hexadecimal. The forks of object 1 carry a
	// zero transaction id and must take 3 from the main file 0003.0001. The new bucket is the
	// transaction id shifted right by 16 bits: 0x20000 goes to 0002.
	struct {
		const char *at;
		std::string content;
	} files[] = {
	    {"0000/0003.0001.json", "main 1"},
	    {"0000/0000.0001.json:_kv", "kv of 1"},
	    {"0000/0000.0001.blob:_attachment-1", "attachment of 1"},
	    {"0000/0004.0002.", "main 2"}, // format appended below
	    {"0000/0000.0009.blob:_x", "fork of no object"},
	    {"0000/junk", "not an object"},
	    {"0000/0000.0005.json", "zero txid"},
	    {"0001/20000.10000.json", "main 10000"},
	    {"0002/tx.0001.json", "already transacted"},
	    {"0004/tx.0041.json", "transacted"},
	    {"0005/0006.50000.json", "after the transacted bucket"},
	};
	for (auto &f : files) {
		std::string at = objects + f.at;
		// A name ending in a dot gets the minidump extension, which is known only at run time.
		if (at.back() == '.')
			at += dmp;
		fs::create_directories(fs::path(at).parent_path());
		std::ofstream(at) << f.content;
	}

	ASSERT_TRUE(rvl_migration_subsystem_init(nullptr));
	auto saved = rvl_test::project_list;
	rvl_test::project_list = {{"u2", "p2", p, nullptr}};
	rvl_migration_status_t status = rvl_migration_move_pre_txid();
	// The list is put back before the status is asserted, so a failed migration does not leave
	// this project visible to other tests.
	rvl_test::project_list = saved;
	ASSERT_EQ(status, RVL_MIGRATION_SUCCEEDED);

	// What cannot be matched stays under its old name: the junk file, the main file with a zero
	// transaction id and the fork without a main file.
	EXPECT_EQ(names(objects + "0000"),
	    (std::set<std::string>{"tx.0003.json", "tx.0003.json:_kv",
	        "tx.0003.blob:_attachment-1", "tx.0004." + dmp, "junk",
	        "0000.0005.json", "0000.0009.blob:_x"}));
	EXPECT_EQ(slurp(objects + "0000/tx.0003.json"), "main 1");
	EXPECT_EQ(slurp(objects + "0000/tx.0003.json:_kv"), "kv of 1");
	// The bucket is emptied but its directory remains, as names() could not read it otherwise.
	EXPECT_EQ(names(objects + "0001"), std::set<std::string>{});
	EXPECT_EQ(names(objects + "0002"),
	    (std::set<std::string>{"tx.0001.json", "tx.20000.json"}));
	EXPECT_EQ(slurp(objects + "0002/tx.20000.json"), "main 10000");
	EXPECT_EQ(
	    names(objects + "0005"), std::set<std::string>{"0006.50000.json"});
	for (auto &n : names(objects))
		EXPECT_EQ(n.find(".new"), std::string::npos) << n;

	char journal[4096];
	ASSERT_TRUE(rvl_migration_path(
	    "00007_move_pre_txid", "journal", journal, sizeof journal, &e));
	// One line per moved main file, old id first and transaction id second. Forks get no line of
	// their own.
	EXPECT_EQ(slurp(std::string(journal) + "/u2.p2.journal"),
	    "0001,0003\n0002,0004\n10000,20000\n");
}

} // namespace
