/*
 * Checks the exact text that log lines, number and errno helpers, and path functions yield. The
 * log line test routes output through a process-wide sink into a local buffer and compares it with
 * a table, while the severity test flips a shared switch. Both settings outlive a statement, so
 * each test puts them back. The path tests work on plain strings and keep no state.
 */
#include "dumpkit/processor/minidump/logging.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "dumpkit/log.h"
#include "dumpkit/processor/minidump/pathname_stripper.h"

namespace dumpkit {
namespace {

TEST(LogStream, LineShape)
{
	struct Case {
		int severity;
		const char *file;
		const char *want; // the line after "<seconds>s: "
	};
	const Case cases[] = {
	    {0, "src/reader.x", "reader.x:42: INFO: hello 7\n"},
	    {1, "a/b/c.x", "c.x:42: ERROR: hello 7\n"},
	    {2, "c:\\x\\y.cc", "y.cc:42: CRITICAL: hello 7\n"},
	    {7, "plain", "plain:42: UNKNOWN_SEVERITY: hello 7\n"},
	};
	// level starts as kWarning, which no case expects, so the first case fails if the sink is not
	// called.
	struct Collected {
		std::string text;
		LogLevel level = LogLevel::kWarning;
	} got;
	SetLogSink(
	    [](void *context, LogLevel level, std::string_view text) {
		    auto *collected = static_cast<Collected *>(context);
		    collected->text.append(text);
		    collected->level = level;
	    },
	    &got);
	for (const Case &c : cases) {
		got.text.clear();
		{
			// The temporary dies at the semicolon, and only then can the newline that ends each
			// expected line follow the last operand.
			LogStream(static_cast<LogStream::Severity>(c.severity),
			    c.file, 42)
			    << "hello " << 7;
		}
		const std::string line = got.text;
		// Severities 1, 2 and 7 all reach the sink as kError; the text alone tells them apart.
		EXPECT_EQ(got.level,
		    c.severity == 0 ? LogLevel::kInfo : LogLevel::kError)
		    << c.file;
		const size_t mark = line.find("s: ");
		ASSERT_NE(mark, std::string::npos) << line;
		EXPECT_GT(std::stoll(line.substr(0, mark)), 1600000000);
		EXPECT_EQ(line.substr(mark + 3), c.want);
	}
	// The sink's context points at got, a local, so the sink must not stay set once got is gone.
	SetLogSink(nullptr, nullptr);
}

TEST(LogStream, HexAndErrnoStrings)
{
	EXPECT_EQ(HexString(uint32_t(0)), "0x0");
	EXPECT_EQ(HexString(uint32_t(0xffffffff)), "0xffffffff");
	EXPECT_EQ(HexString(UINT64_MAX), "0xffffffffffffffff");
	// A negative int prints as its 32-bit two's complement: -2 gives eight digits, not sixteen.
	EXPECT_EQ(HexString(-2), "0xfffffffe");
	EXPECT_EQ(HexString(-1), "0xffffffff");

	EXPECT_EQ(fopen("/nonexistent/dir/file", "r"), nullptr);
	std::string text;
	// The code comes from the errno left by the failed fopen, so nothing that may set errno
	// belongs between them.
	EXPECT_EQ(ErrnoString(&text), ENOENT);
	EXPECT_EQ(text, "No such file or directory");
}

TEST(LogStream, DisabledSeverityFormatsNothing)
{
	int evaluated = 0;
	auto count = [&] { return ++evaluated; };
	SetLogSeverityEnabled(LogStream::SEVERITY_INFO, false);
	// count() would raise evaluated if it ran, so 0 proves that a disabled severity skips its
	// operands altogether.
	BPLOG(INFO) << count();
	SetLogSeverityEnabled(LogStream::SEVERITY_INFO, true);
	EXPECT_EQ(evaluated, 0);
}

TEST(PathnameStripper, File)
{
	EXPECT_EQ(PathnameStripper::File("a/b\\c"), "c");
	EXPECT_EQ(PathnameStripper::File("a\\b/c"), "c");
	EXPECT_EQ(PathnameStripper::File("abc"), "abc");
	EXPECT_EQ(PathnameStripper::File("a/"), "");
}

TEST(PathnameStripper, DebugFile)
{
	struct Case {
		const char *debug_file, *debug_id;
		bool binary, upper;
		const char *want;
		bool result;
	};
	// upper changes the identifier only: ab12cd1 becomes AB12CD1 while app.pdb keeps its case.
	// Without binary, a .pdb ending in any case gives way to .sym, but a name that is nothing but
	// .pdb keeps it. An empty file name or identifier returns false and leaves the R/ prefix as it
	// was.
	const Case cases[] = {
	    {"c:\\build\\app.pdb", "ab12cd1", false, true,
	        "R/app.pdb/AB12CD1//app.sym", true},
	    {"/usr/lib/libfoo.so", "AB12", true, false,
	        "R/libfoo.so/AB12//libfoo.so.symb", true},
	    {"Tool.PDB", "5A", false, false, "R/Tool.PDB/5A//Tool.sym", true},
	    {"x.Pdb", "5a", false, false, "R/x.Pdb/5a//x.sym", true},
	    {".pdb", "5A", false, false, "R/.pdb/5A//.pdb.sym", true},
	    {"dir/", "5A", true, true, "R/", false},
	    {"app.pdb", "", true, true, "R/", false},
	};
	for (const Case &c : cases) {
		std::string out = "R/";
		EXPECT_EQ(PathnameStripper::DebugFile(c.debug_file, c.debug_id,
		              c.binary, &out, c.upper),
		    c.result)
		    << c.debug_file;
		EXPECT_EQ(out, c.want);
	}
}

} // namespace
} // namespace dumpkit
