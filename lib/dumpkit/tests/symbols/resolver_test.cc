// The resolver's bookkeeping: modules by debug identifier, corrupt marks,
// unloading, reading symbol files, and keeping SYMB buffers alive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dumpkit/common/symb_writer.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "log_capture.h"
#include "symbols/symbols_test_util.h"
#include "temp_dir.h"

namespace dumpkit {
namespace {

using dumpkit_test::FrameAt;
using dumpkit_test::LogCapture;
using dumpkit_test::TempDir;
using dumpkit_test::TestModule;

// Symbol data goes into a BasicSourceLineResolver from memory or from a file, and StackFrame
// lookups then show what was kept. Most tests build one resolver and one module, load, query, and
// sometimes unload and load again; two call the static file reader directly, without a resolver. A
// LogCapture has to exist before the load whose messages are checked. A load that returns true may
// still leave the module marked corrupt, so the tests check the two results separately.
TEST(SourceLineResolver, SecondLoadOfAnIdentifierIsRefused)
{
	BasicSourceLineResolver resolver;
	BasicCodeModule module = TestModule();
	ASSERT_TRUE(resolver.LoadModuleUsingMapBuffer(
	    &module, "FUNC 1000 10 0 first\n"));
	LogCapture capture;
	// Both texts define the same range under different names, so the name found at the end tells
	// which load won. The size passed below counts the terminating NUL as well.
	std::string second = "FUNC 1000 10 0 second\n";
	EXPECT_FALSE(resolver.LoadModuleUsingMemoryBuffer(
	    &module, second.data(), second.size() + 1));
	EXPECT_FALSE(resolver.LoadModuleUsingMapBuffer(&module, second));
	EXPECT_FALSE(resolver.LoadModule(&module, "/nonexistent"));
	EXPECT_TRUE(
	    capture.InfoHas("Symbols for module /lib/ID0.so already loaded"));
	StackFrame frame = FrameAt(module, 0x1000);
	resolver.FillSourceLineInfo(&frame);
	EXPECT_EQ(frame.function_name, "first");
}

TEST(SourceLineResolver, CorruptModulesCountAsLoadedUntilUnloaded)
{
	BasicSourceLineResolver resolver;
	BasicCodeModule module = TestModule();
	LogCapture capture;
	// The line "bad" stands inside function f, is taken for a line record and fails to parse. The
	// load still returns true; the failure shows up as the corrupt mark.
	ASSERT_TRUE(resolver.LoadModuleUsingMapBuffer(
	    &module, "FUNC 1000 10 0 f\nbad\n"));
	EXPECT_TRUE(capture.InfoHas(
	    "Loading symbols for module /lib/ID0.so from memory buffer"));
	EXPECT_TRUE(resolver.HasModule(&module));
	EXPECT_TRUE(resolver.IsModuleCorrupt(&module));
	// Unloading must drop both the module and its corrupt mark. Without it the load below would be
	// refused as a second load of the same module.
	resolver.UnloadModule(&module);
	EXPECT_FALSE(resolver.HasModule(&module));
	EXPECT_FALSE(resolver.IsModuleCorrupt(&module));
	EXPECT_TRUE(
	    resolver.LoadModuleUsingMapBuffer(&module, "FUNC 1000 10 0 f\n"));
	EXPECT_FALSE(resolver.IsModuleCorrupt(&module));
}

TEST(SourceLineResolver, UnknownOrMissingModulesLeaveFramesAlone)
{
	BasicSourceLineResolver resolver;
	BasicCodeModule loaded = TestModule("ID0"), other = TestModule("ID1");
	// The ranges cover relative address 0x10, and both modules share one base address. A lookup
	// that ignored which module the frame names would therefore find f and its CFI rules.
	ASSERT_TRUE(resolver.LoadModuleUsingMapBuffer(&loaded,
	    "FUNC 0 100000 0 f\nSTACK CFI INIT 0 100 .cfa: 1 .ra: 2\n"));
	StackFrame frame = FrameAt(other, 0x10);
	// A value set beforehand shows that a failed lookup leaves the field untouched instead of
	// clearing it.
	frame.function_name = "kept";
	resolver.FillSourceLineInfo(&frame);
	EXPECT_EQ(frame.function_name, "kept");
	EXPECT_EQ(resolver.FindWindowsFrameInfo(&frame), nullptr);
	EXPECT_EQ(resolver.FindCFIFrameInfo(&frame), nullptr);
	StackFrame no_module;
	resolver.FillSourceLineInfo(&no_module);
	EXPECT_EQ(resolver.FindCFIFrameInfo(&no_module), nullptr);
	EXPECT_FALSE(resolver.HasModule(nullptr));
	EXPECT_FALSE(resolver.IsModuleCorrupt(nullptr));
	EXPECT_FALSE(
	    resolver.LoadModuleUsingMapBuffer(nullptr, "FUNC 0 1 0 f\n"));
	// A null buffer is refused even with a size that is not zero.
	EXPECT_FALSE(resolver.LoadModuleUsingMemoryBuffer(&other, nullptr, 10));
	resolver.UnloadModule(nullptr);
}

TEST(SourceLineResolver, ReadSymbolFileReportsMissingFiles)
{
	LogCapture capture;
	char *data = reinterpret_cast<char *>(1);
	size_t size = 0;
	EXPECT_FALSE(SourceLineResolverBase::ReadSymbolFile(
	    "/nonexistent/x.sym", &data, &size));
	EXPECT_TRUE(capture.ErrorHas("Could not open /nonexistent/x.sym, error "
	                             "2: No such file or directory"));
	// The path is missing here too, yet the message is about the pointer, so the null check does
	// not depend on the file being opened.
	EXPECT_FALSE(SourceLineResolverBase::ReadSymbolFile(
	    "/nonexistent/x.sym", nullptr, &size));
	EXPECT_TRUE(
	    capture.ErrorHas("Could not Read file into Null memory pointer"));
}

TEST(SourceLineResolver, ReadSymbolFileAddsNulAndTouchesAccessTime)
{
	TempDir dir;
	dir.Write("f.sym", "FUNC 1000 10 0 f\n");
	const std::string path = dir.File("f.sym");
	// Access time is set to 1000 seconds and modification time to 2000, two distinct old values,
	// so a change to either one can be told apart below.
	const struct timespec old[2] = {{1000, 0}, {2000, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
	char *data = nullptr;
	size_t size = 0;
	ASSERT_TRUE(SourceLineResolverBase::ReadSymbolFile(path, &data, &size));
	// The text is 17 characters long, and the reported size adds one for the NUL. That NUL is what
	// allows building a std::string from the bare pointer on the next line.
	EXPECT_EQ(size, 18u);
	EXPECT_EQ(std::string(data), "FUNC 1000 10 0 f\n");
	// The buffer belongs to the caller and is released with the array form of delete.
	delete[] data;
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_GT(st.st_atim.tv_sec, 1000);
	EXPECT_EQ(st.st_mtim.tv_sec, 2000);
}

TEST(SourceLineResolver, LoadModuleFromTextAndSymbFiles)
{
	SymbSource source;
	// The same function as the text file below describes: 0x10 bytes at 0x1000. One set of
	// expectations then serves both formats.
	source.functions.push_back({"from_file", 0x1000, 0x10, 0, {}, {}});
	std::string symb;
	ASSERT_TRUE(SymbWrite(source, 3, &symb));
	TempDir dir;
	dir.Write("text.sym", "FUNC 1000 10 0 from_file\n");
	dir.Write("binary.sym", symb);
	for (const std::string path :
	    {dir.File("text.sym"), dir.File("binary.sym")}) {
		BasicSourceLineResolver resolver;
		BasicCodeModule module = TestModule();
		LogCapture capture;
		ASSERT_TRUE(resolver.LoadModule(&module, path));
		EXPECT_TRUE(
		    capture.InfoHas("Read symbol file " + path + " succeeded"));
		// The SYMB module reads the resolver's own copy of the file, which must
		// have been kept: under the address sanitizer a freed one would fail here.
		StackFrame frame = FrameAt(module, 0x1004);
		resolver.FillSourceLineInfo(&frame);
		EXPECT_EQ(frame.function_name, "from_file");
		EXPECT_FALSE(resolver.IsModuleCorrupt(&module));
	}
	BasicSourceLineResolver resolver;
	BasicCodeModule module = TestModule();
	// SYMB data holds NUL bytes, so it has to travel as a std::string with its length. The string
	// is declared before the resolver and so outlives it.
	ASSERT_TRUE(resolver.LoadModuleUsingMapBuffer(&module, symb));
	StackFrame frame = FrameAt(module, 0x1004);
	resolver.FillSourceLineInfo(&frame);
	EXPECT_EQ(frame.function_name, "from_file");
}

} // namespace
} // namespace dumpkit
