// The "kestrad" and "sourcemap" settings, and the white and black lists.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include "symstore_env.h"

using namespace rvl_test;

namespace {

// Checks how JSON text becomes the process-wide settings behind the rvl_symbol getters.
// configure() parses a text, applies it and releases the JSON object before a getter runs, so the
// settings have to outlive that object. The getters take no handle, so one test's values would
// reach the next; a Defaults object resets them when its scope ends. Tests that look at messages
// create their LogCapture before calling configure(). A text that does not parse ends only
// configure() itself, because ASSERT_NE returns from the function it stands in.
void
configure(const std::string &text)
{
	json_object *conf = json_tokener_parse(text.c_str());
	ASSERT_NE(conf, nullptr) << text;
	rvl_symdb_configure(conf);
	json_object_put(conf);
}

// The reset is in the destructor so that it also runs when a failed ASSERT leaves the test early.
// Where a TempDir is declared first, reverse destruction order resets the settings before the
// directory object goes.
struct Defaults {
	~Defaults() { rvl_symdb_configure(nullptr); }
};

TEST(SymdbSettings, Defaults)
{
	Defaults restore;
	configure("{}");
	EXPECT_FALSE(rvl_symbol_ms_jlog_enabled());
	EXPECT_FALSE(rvl_symbol_ms_json_enabled());
	EXPECT_EQ(rvl_symbol_ms_jlog_flush_frequency(), 300u);
	EXPECT_EQ(rvl_symbol_ms_jlog_max_entries(), 4096);
	EXPECT_STREQ(rvl_symbol_download_path(), "/var/kestrad/symbols");
	EXPECT_FALSE(rvl_symbol_in_whitelist("foo.pdb"));
	configure("{\"sourcemap\": {\"convert_path\": \"/x/convert\"}}");
	EXPECT_STREQ(rvl_symbol_sourcemap_convert_path(), "/x/convert");
}

TEST(SymdbSettings, JournalModeAndItsKeys)
{
	TempDir tmp;
	write_file(tmp.file("two"), "kernel32\nntdll\n");
	std::string white = "\"whitelist\": \"" + tmp.file("two") + "\"";
	std::string queue = "\"json\": \"" + tmp.file("queue") + "\"";
	// Expected getter values after each block. For the flush frequency, 30 is under the minimum of
	// 60 and leaves 300, 60 itself is taken, and both 0 and 99999999999 read back as 4294967295,
	// the largest 32-bit value. A null log means that the messages are not checked, not that there
	// are none.
	struct Case {
		std::string block;
		bool jlog, json;
		uint64_t flush;
		int64_t max;
		const char *log;
	} cases[] = {
	    {"\"enable\": true, \"json_enable\": false, " + white, true, false,
	        300, 4096,
	        "Missing symbol journal is enabled; whitelist has 2 entries\n"},
	    // Requested, but an empty whitelist leaves the jlog mode off.
	    {"\"enable\": true, \"json_enable\": false", false, false, 300,
	        4096, nullptr},
	    {"\"enable\": false, " + white, false, false, 300, 4096,
	        "no missing symbol journal mode configured\n"},
	    {"\"enable\": true, " + queue + ", " + white, false, true, 300,
	        4096, nullptr},
	    {"\"enable\": true, \"json_enable\": false, \"flush_frequency\": "
	     "30, " +
	            white,
	        true, false, 300, 4096,
	        "missing symbol jlog flush frequency 30 is too short, minimum "
	        "60\n"},
	    {"\"enable\": true, \"json_enable\": false, \"flush_frequency\": "
	     "60, " +
	            white,
	        true, false, 60, 4096, nullptr},
	    {"\"enable\": true, \"json_enable\": false, \"flush_frequency\": "
	     "0, " + white,
	        true, false, 4294967295u, 4096, nullptr},
	    {"\"enable\": true, \"json_enable\": false, \"flush_frequency\": "
	     "99999999999, " +
	            white,
	        true, false, 4294967295u, 4096, nullptr},
	    {"\"enable\": true, \"json_enable\": false, "
	     "\"max_journal_entries\": 0, " +
	            white,
	        true, false, 300, 4096,
	        "invalid missing symbol maximum entries 0\n"},
	    {"\"enable\": true, \"json_enable\": false, "
	     "\"max_journal_entries\": 7, " +
	            white,
	        true, false, 300, 7, nullptr},
	    // Keys after the mode are skipped when no mode is on.
	    {"\"enable\": false, \"flush_frequency\": 60, \"symbol_path\": "
	     "\"/d\"",
	        false, false, 300, 4096, nullptr},
	};
	Defaults restore;
	// Nothing resets the settings between rows, so each call has to start from the defaults again:
	// the row after the one that sets 60 would otherwise hide a leftover, and the last row would
	// still see a maximum of 7 instead of 4096.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.block);
		// A new capture for each row keeps a message of an earlier row from satisfying this one.
		LogCapture log;
		configure("{\"kestrad\": {" + c.block + "}}");
		EXPECT_EQ(rvl_symbol_ms_jlog_enabled(), c.jlog);
		EXPECT_EQ(rvl_symbol_ms_json_enabled(), c.json);
		EXPECT_EQ(rvl_symbol_ms_jlog_flush_frequency(), c.flush);
		EXPECT_EQ(rvl_symbol_ms_jlog_max_entries(), c.max);
		if (c.log != nullptr) {
			EXPECT_TRUE(log.has(c.log));
		}
		EXPECT_STREQ(
		    rvl_symbol_download_path(), "/var/kestrad/symbols");
	}
	// The counterpart of the last row: the same key takes effect once a mode is on, here jlog with
	// its two whitelist entries.
	configure("{\"kestrad\": {\"enable\": true, \"json_enable\": false, " +
	    white + ", \"symbol_path\": \"/srv/symbols\"}}");
	EXPECT_STREQ(rvl_symbol_download_path(), "/srv/symbols");
}

TEST(SymdbSettings, BrokenQueueLeavesBothModesOff)
{
	TempDir tmp;
	// A regular file takes the name of the last of the queue's three directories, so the set-up
	// fails only after the other two are made.
	write_file(tmp.file("queue/tmp"), "a file where a directory belongs");
	Defaults restore;
	LogCapture log;
	configure("{\"kestrad\": {\"enable\": true, \"json\": \"" +
	    tmp.file("queue") + "\"}}");
	// The failed json mode does not fall back to jlog; both getters stay false.
	EXPECT_FALSE(rvl_symbol_ms_json_enabled());
	EXPECT_FALSE(rvl_symbol_ms_jlog_enabled());
	EXPECT_TRUE(
	    log.has("error setting up global missing symbol json journal: json "
	            "journal structure corrupted: `" +
	        tmp.file("queue") + "/tmp` - file not directory"));
	EXPECT_TRUE(log.has("no missing symbol journal mode configured"));
	// "cur" and "new" came before it.
	EXPECT_EQ(mode_of(tmp.file("queue/new")), 0700u);
}

TEST(SymdbSettingsDeathTest, MalformedBlocksStopTheProcess)
{
	// The threadsafe style runs the test binary anew for each child instead of continuing from a
	// bare fork, which matters if the process has threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// One fault each: a path that is not absolute, a number in place of a string, and a string in
	// place of a boolean.
	const char *blocks[] = {
	    "{\"kestrad\": {\"json\": \"queue\"}}",
	    "{\"kestrad\": {\"json\": 5}}",
	    "{\"kestrad\": {\"json_enable\": \"yes\"}}",
	};
	for (const char *b : blocks) {
		SCOPED_TRACE(b);
		// configure() runs in the child process, so the parent's settings stay untouched and no
		// Defaults object is needed.
		EXPECT_EXIT(configure(b), ::testing::ExitedWithCode(1), "");
	}
}

TEST(SymbolLists, LinesSortedAndMatchedWithoutCase)
{
	TempDir tmp;
	// Four entries: "kernel32" without its carriage return, "Zeta.PDB", the blank line and "last".
	write_file(tmp.file("a"), "kernel32\r\nZeta.PDB\n\nlast");
	write_file(tmp.file("b"), "kernel32.pdb\nalpha");
	Defaults restore;
	LogCapture log;
	// A list may be given as an array of files or as a single string. The file that cannot be
	// opened is logged and skipped, and the entries of the other one still count.
	configure("{\"kestrad\": {\"enable\": true, \"json_enable\": false, "
	          "\"whitelist\": [\"" +
	    tmp.file("a") + "\", \"" + tmp.file("missing") +
	    "\"], "
	    "\"blacklist\": \"" +
	    tmp.file("b") + "\"}}");
	EXPECT_TRUE(log.has("failed to open file " + tmp.file("missing")));
	EXPECT_EQ(rvl_symbol_whitelist_count(), 4u); // the blank line counts
	// One .pdb, .dll or .exe suffix is cut from the name asked about, in either case, but not from
	// the list's lines. So "kernel32.pdb" becomes "kernel32" and misses the blacklist line
	// "kernel32.pdb", which "kernel32.pdb.pdb" hits.
	struct {
		const char *name;
		bool white, black;
	} cases[] = {
	    {"kernel32.pdb", true, false},
	    {"Kernel32.DLL", true, false},
	    {"KERNEL32.exe", true, false},
	    {"kernel32", true, false},
	    {"kernel32.so", false, false},
	    {"last", true, false}, // no final line feed: nothing cut
	    {"las", false, false},
	    {"zeta.pdb", false,
	        false}, // the list holds "Zeta.PDB" with its suffix
	    {"alpha.dll", false, true},
	    {"kernel32.pdb.pdb", false, true},
	    {"", true, false}, // the blank line
	    {".pdb", true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(rvl_symbol_in_whitelist(c.name), c.white);
		EXPECT_EQ(rvl_symbol_in_blacklist(c.name), c.black);
	}
	// A name far longer than any entry must simply be answered as not listed.
	EXPECT_FALSE(rvl_symbol_in_whitelist(std::string(5000, 'k').c_str()));

	// An empty array empties the list.
	configure("{\"kestrad\": {\"enable\": true, \"json_enable\": false, "
	          "\"whitelist\": []}}");
	EXPECT_EQ(rvl_symbol_whitelist_count(), 0u);
	EXPECT_FALSE(rvl_symbol_in_whitelist("kernel32"));
}

} // namespace
