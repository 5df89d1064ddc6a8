// The PLCrashReporter adapter over reports written through our own schema,
// symbolicated from a text symbol file in the project's symbol root.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "native_fixture.h"
#include "plcrash_writer.h"

using namespace native_test;
using plcrash_test::ReportSpec;

namespace {

// A project whose symbol root holds one text symbol file for the test application. The Project
// base is built first, so the root directory exists and the fake symbol store already points at it
// when the file is written here.
struct AppProject : Project {
	AppProject()
	{
		write_symbols(
		    std::string("App/") + plcrash_test::kAppId + "/App.sym",
		    std::string("MODULE mac x86_64 ") + plcrash_test::kAppId +
		        " App\n"
		        "FILE 0 main.m\nFUNC 100 20 0 -[Crasher crash]\n100 20 "
		        "14 0\n"
		        "FUNC 200 20 0 main\n200 20 30 0\n");
	}
};

// Passes an empty queue of attributes, so no value in the result was put there by the test itself.
Indexed
index_report(AppProject &p, const std::string &body, bool retain = true)
{
	return index_object(
	    RVL_OBJECT_FORMAT_PLCRASHREPORTER, p.ns(), body, {}, retain);
}

TEST(PlcrashAdapter, StoresFactsAndTheCrashedThreadsStack)
{
	ASSERT_NE(adapter_of(RVL_OBJECT_FORMAT_PLCRASHREPORTER), nullptr);
	AppProject p;
	ReportSpec spec;
	spec.with_report_info = true;
	spec.report_uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
	    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	spec.start_time = 1699999000;
	Indexed r =
	    index_report(p, spec.Bytes() + plcrash_test::Trailer("k:v"));
	ASSERT_FALSE(r.aborted) << r.error;
	// These names exist in the FUNC records of App.sym, so a match shows that the file was found
	// and both frames resolved.
	EXPECT_EQ(
	    r.values["callstack"], R"({"frame":["-[Crasher crash]","main"]})");
	EXPECT_NE(r.signature, std::string(64, '0'));
	// The value needs more than 32 bits; a timestamp cut to 32 would come back as 5.
	EXPECT_EQ(r.timestamp, 0x100000005u);
	// Values carry the prefix index_object adds for their stored type, so a number stored as a
	// string or a boolean fails here too. 2989 is 0xbad.
	struct {
		const char *name, *value;
	} want[] = {
	    {"uname.sysname", "MAC_OS_X"},
	    {"uname.version", "13.4"},
	    {"uname.machine", "X86_64"},
	    {"application", "com.example.app"},
	    {"application_version", "1.0"},
	    {"signal_name", "SIGSEGV"},
	    {"signal_code", "SEGV_MAPERR"},
	    {"fault.address", "int:2989"},
	    {"process_name", "App"},
	    {"process_id", "int:42"},
	    {"parent_process_id", "int:1"},
	    {"native", "int:1"},
	    {"start_time", "int:1699999000"},
	    {"cpu.phys_count", "int:6"},
	    {"cpu.count", "int:0"},
	    {"user_requested", "int:0"},
	    {"uuid", "00112233-4455-6677-8899-aabbccddeeff"},
	    {"_missing_symbol", "bool:0"},
	};
	for (const auto &w : want)
		EXPECT_EQ(r.values[w.name], w.value) << w.name;
	// Absence is tested with count, because operator[] would insert an empty entry and hide the
	// difference.
	EXPECT_EQ(r.values.count("uname.os_build"), 0u);
	EXPECT_TRUE(r.had_context);
}

TEST(PlcrashAdapter, OptionalMessagesAndNoFaultedThread)
{
	AppProject p;
	ReportSpec spec;
	spec.with_process = false;
	spec.with_machine = false;
	spec.os = 4; // APPLE_TVOS: the call stack's platform is unknown
	// With no thread marked as crashed there is no stack to choose, hence no callstack below.
	spec.threads[1].crashed = false;
	Indexed r = index_report(p, spec.Bytes());
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["uname.sysname"], "APPLE_TVOS");
	EXPECT_EQ(r.values.count("process_id"), 0u);
	EXPECT_EQ(r.values.count("cpu.count"), 0u);
	EXPECT_EQ(r.values.count("user_requested"), 0u);
	EXPECT_EQ(r.values.count("callstack"), 0u);
	EXPECT_TRUE(
	    r.had_context); // missing symbols are processed all the same
}

TEST(PlcrashAdapter, RefusedReports)
{
	AppProject p;
	auto with = [](auto edit) {
		ReportSpec spec;
		edit(spec);
		return spec.Bytes();
	};
	std::string bad_signature = ReportSpec().Bytes();
	// Byte 7 follows the seven letters of "plcrash" and is 1 in an accepted report.
	bad_signature[7] = 2;
	struct {
		const char *name;
		std::string body;
		const char *error;
	} cases[] = {
	    {"signature only", std::string("plcrash\x01", 8),
	        "zero-length object"},
	    {"signature", bad_signature, "invalid plcrash signature"},
	    {"no signal", with([](ReportSpec &s) { s.with_signal = false; }),
	        "protobuf unpack failed"},
	    {"no application",
	        with([](ReportSpec &s) { s.with_application = false; }),
	        "protobuf unpack failed"},
	    {"uuid length", with([](ReportSpec &s) {
		     s.with_report_info = true;
		     // One byte short of the 16 a UUID takes.
		     s.report_uuid = std::vector<uint8_t>(15, 1);
	     }),
	        // The dump model refuses it first.
	        "invalid uuid in plcrash dump"},
	};
	for (const auto &c : cases) {
		Indexed r = index_report(p, c.body);
		EXPECT_TRUE(r.aborted) << c.name;
		EXPECT_EQ(r.error, c.error) << c.name;
		EXPECT_TRUE(r.client) << c.name;
		EXPECT_FALSE(r.had_context) << c.name;
	}
}

// A symbol store that cannot be looked into fails the report for the
// server's reason, not the client's: it is kept and indexed again.
TEST(PlcrashAdapter, AnUnreadableSymbolStoreIsNotTheClients)
{
	// A plain Project, since AppProject would already have made a directory under the name the
	// link needs.
	Project p;
	std::filesystem::create_directories(p.root + "/App");
	// The relative target is resolved in the link's own directory, so the link points to itself.
	// Creating it succeeds; only following it fails.
	ASSERT_EQ(symlink(plcrash_test::kAppId,
	              (p.root + "/App/" + plcrash_test::kAppId).c_str()),
	    0); // a name that loops
	Indexed r = index_object(
	    RVL_OBJECT_FORMAT_PLCRASHREPORTER, p.ns(), ReportSpec().Bytes());
	EXPECT_TRUE(r.aborted);
	EXPECT_EQ(r.error, "lookup failed");
	EXPECT_FALSE(r.client);
	EXPECT_FALSE(r.had_context);
}

} // namespace
