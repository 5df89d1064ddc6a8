// JSON reports asking for native symbolication ("symbolication":
// "minidump"): the dump model symbolicates their supplied frames from the
// project's symbol files, and missing symbols reach the symbol store.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "native_fixture.h"

using namespace native_test;

namespace {

struct AppProject : Project {
	AppProject()
	{
		write_symbols("app/AB12/app.sym",
		    "MODULE Linux x86_64 AB12 app\nFILE 0 /src/app.c\n"
		    "FUNC 100 20 0 crash_here\n100 20 7 0\n"
		    "FUNC 200 20 0 main\n200 20 12 0\n");
	}
};

std::string
report(const std::string &threads, const std::string &kind = "minidump")
{
	return R"({"uuid":"123e4567-e89b-12d3-a456-426614174000","timestamp":1700000000,)"
	       R"("lang":"c","langVersion":"1","mainThread":"1","symbolication":")" +
	    kind +
	    R"(","modules":[{"start":"400000","size":4096,"debug_file":"app","debug_identifier":"AB12"}],)"
	    R"("threads":)" +
	    threads + "}";
}

TEST(JsonSymbolicated, NativeFramesFromTheProjectsSymbols)
{
	AppProject p;
	Indexed r = index_object(RVL_OBJECT_FORMAT_JSON, p.ns(), report(R"({
	    "0": {"fault": false, "stack": [{"address": "400204"}]},
	    "1": {"fault": true, "stack": [
	        {"address": "400104", "library": "app", "debug_identifier": "AB12"},
	        {"address": "400208"},
	        {"address": "9000", "library": "lost.so", "debug_identifier": "LOST"}]}})"));
	ASSERT_FALSE(r.aborted) << r.error;
	// The frame without symbols has no function name: no signature frame.
	EXPECT_EQ(r.values["callstack"], R"({"frame":["crash_here","main"]})");
	EXPECT_EQ(r.values["_missing_symbol"], "bool:1");
	ASSERT_EQ(SymbolStore::get().missing.size(), 1u);
	EXPECT_EQ(SymbolStore::get().missing[0].first, "lost.so");
	EXPECT_EQ(SymbolStore::get().missing[0].second, "LOST");
	EXPECT_TRUE(r.had_context);
	EXPECT_EQ(SymbolStore::get().deliveries, 1);
}

TEST(JsonSymbolicated, NoFaultingThreadClearsTheSignature)
{
	AppProject p;
	Indexed r = index_object(RVL_OBJECT_FORMAT_JSON, p.ns(),
	    report(
	        R"({"1": {"fault": false, "stack": [{"address": "400104"}]}})"));
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.signature, std::string(64, '0'));
	EXPECT_EQ(r.values.count("callstack"), 0u);
}

TEST(JsonSymbolicated, TheDumpModelsRefusalRefusesTheReport)
{
	AppProject p;
	Indexed r = index_object(RVL_OBJECT_FORMAT_JSON, p.ns(),
	    report(R"({"1": {"stack": [{"address": "400104"}]}})"));
	EXPECT_TRUE(r.aborted);
	EXPECT_EQ(r.error, "fault is not boolean");
	EXPECT_TRUE(r.client);
	EXPECT_FALSE(r.had_context);
	// Other kinds keep the plain call stack of the report's frames.
	r = index_object(RVL_OBJECT_FORMAT_JSON, p.ns(),
	    report(R"({"1": {"stack": [{"funcName": "f", "library": "app"}]}})",
	        "proguard"));
	ASSERT_FALSE(r.aborted) << r.error;
	EXPECT_EQ(r.values["callstack"], R"({"frame":["f"]})");
}

// A symbol store that cannot be looked into (a name that loops) fails the
// report for the server's reason, not the client's: it is kept and indexed
// again.
TEST(JsonSymbolicated, AnUnreadableSymbolStoreIsNotTheClients)
{
	Project p;
	std::filesystem::create_directories(p.root + "/app");
	ASSERT_EQ(symlink("AB12", (p.root + "/app/AB12").c_str()), 0);
	Indexed r = index_object(RVL_OBJECT_FORMAT_JSON, p.ns(),
	    report(R"({"1": {"fault": true, "stack": [
	        {"address": "400104", "library": "app", "debug_identifier": "AB12"}]}})"));
	EXPECT_TRUE(r.aborted);
	EXPECT_EQ(r.error, "lookup failed");
	EXPECT_FALSE(r.client);
	EXPECT_FALSE(r.had_context);
}

} // namespace
