// Finding symbol files under root directories and sharing SYMB mappings.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/symb.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/stack_frame.h"
#include "dumpkit/processor/symbols/symbol_file_to_symb.h"
#include "dumpkit/processor/walk/simple_symbol_supplier.h"
#include "log_capture.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/walk/stack_frame_symbolizer.h"
#include "temp_dir.h"

namespace dumpkit_test {
namespace {

using dumpkit::SimpleSymbolSupplier;
using dumpkit::SymbolSupplier;

class SupplierTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		ASSERT_FALSE(root_.empty()) << "no temporary directory";
	}
	void
	Write(const std::string &relative, const std::string &content)
	{
		dir_.Write(relative, content);
	}
	static dumpkit::BasicCodeModule
	Module(const std::string &debug_file, const std::string &id)
	{
		return dumpkit::BasicCodeModule(0x1000, 0x1000,
		    "/bin/" + debug_file, "", debug_file, id, "");
	}
	TempDir dir_;
	const std::string root_ = dir_.path();
};

TEST_F(SupplierTest, SearchOrderAcrossRoots)
{
	LogCapture log;
	Write("r2/app.pdb/AB12/app.sym", "MODULE windows x86 AB12 app.pdb\n");
	SimpleSymbolSupplier supplier({root_ + "/r1", root_ + "/r2"});
	auto module = Module("app.pdb", "AB12");
	std::string path;
	bool binary = true;
	EXPECT_EQ(supplier.GetSymbolFile(&module, nullptr, &path, binary),
	    SymbolSupplier::FOUND);
	EXPECT_EQ(path, root_ + "/r2/app.pdb/AB12//app.sym");
	EXPECT_FALSE(binary);
	EXPECT_TRUE(log.InfoHas("No symbol file found for app.pdb"));

	// Binary before text; the upper-cased binary name first, then as given.
	Write("r3/lib.so/ab12/lib.so.symb", "x");
	Write("r3/lib.so/AB12/lib.so.sym", "MODULE Linux x86_64 ab12 lib.so\n");
	SimpleSymbolSupplier one({root_ + "/r3"});
	auto lower = Module("lib.so", "ab12");
	EXPECT_EQ(one.GetSymbolFile(&lower, nullptr, &path, binary),
	    SymbolSupplier::FOUND);
	EXPECT_EQ(path, root_ + "/r3/lib.so/ab12//lib.so.symb");
	EXPECT_TRUE(binary);
}

TEST_F(SupplierTest, NamesFromTheDumpStayInsideTheRoot)
{
	LogCapture log;
	Write("secret/ID/app.sym", "MODULE Linux x86_64 ID app\n");
	SimpleSymbolSupplier supplier({root_ + "/r"});
	std::string path;
	bool binary;
	for (auto [file, id] : {std::pair<std::string, std::string>{"..", "ID"},
	         {"app", "../../secret/ID"}, {"app", ".."}}) {
		auto module = Module(file, id);
		EXPECT_EQ(
		    supplier.GetSymbolFile(&module, nullptr, &path, binary),
		    SymbolSupplier::NOT_FOUND)
		    << file << " " << id;
	}
	EXPECT_TRUE(log.ErrorHas("Can't generate file path (code file = "));
}

TEST_F(SupplierTest, TextDataIsCopiedAndGivenBack)
{
	LogCapture log;
	Write("r/app/ID/app.sym",
	    std::string("FUNC 0 1 0 f\n") + '\xff' + "ignored");
	Write("r/empty/ID/empty.sym", "");
	SimpleSymbolSupplier supplier({root_ + "/r"});
	auto module = Module("app", "ID");
	std::string path;
	char *data = nullptr;
	size_t size = 0;
	bool binary = true;
	ASSERT_EQ(supplier.GetCStringSymbolData(
	              &module, nullptr, &path, &data, &size, binary),
	    SymbolSupplier::FOUND);
	EXPECT_FALSE(binary);
	EXPECT_EQ(
	    std::string(data, size), std::string("FUNC 0 1 0 f\n") + '\0');
	supplier.FreeSymbolData(&module);
	supplier.FreeSymbolData(&module);
	EXPECT_TRUE(
	    log.InfoHas("Cannot find symbol data buffer for module /bin/app"));
	auto empty = Module("empty", "ID");
	EXPECT_EQ(supplier.GetCStringSymbolData(
	              &empty, nullptr, &path, &data, &size, binary),
	    SymbolSupplier::NOT_FOUND);
}

TEST_F(SupplierTest, SymbDataUnderATextNameIsRefused)
{
	// Text buffers are freed after loading; SYMB data must stay mapped, so a
	// SYMB file stored as ".sym" is never handed out as text.
	LogCapture log;
	std::string symb;
	ASSERT_TRUE(dumpkit::ConvertTextSymbolsToSymb(
	    "MODULE Linux x86_64 ID app\nFUNC 10 4 0 f\n", 3, &symb));
	Write("r/app/ID/app.sym", symb);
	SimpleSymbolSupplier supplier({root_ + "/r"});
	auto module = Module("app", "ID");
	std::string path;
	char *data = nullptr;
	size_t size = 0;
	bool binary = true;
	EXPECT_EQ(supplier.GetCStringSymbolData(
	              &module, nullptr, &path, &data, &size, binary),
	    SymbolSupplier::NOT_FOUND);
	EXPECT_TRUE(log.ErrorHas("Refusing SYMB data in text symbol file"));
}

TEST_F(SupplierTest, SymbMappingsAreSharedAndInvalidOnesNotCached)
{
	LogCapture log;
	std::string symb;
	ASSERT_TRUE(dumpkit::ConvertTextSymbolsToSymb("MODULE Linux x86_64 " +
	        std::to_string(getpid()) + "ID shared\nFUNC 0 10 0 f\n",
	    3, &symb));
	const std::string id = std::to_string(getpid()) + "ID";
	Write("r/shared/" + id + "/shared.symb", symb);
	Write("r/bad/" + id + "/bad.symb", "SYMB but not valid");
	auto module = Module("shared", id);
	char *first = nullptr, *second = nullptr;
	size_t size = 0;
	std::string path;
	bool binary = false;
	{
		SimpleSymbolSupplier a({root_ + "/r"});
		ASSERT_EQ(a.GetCStringSymbolData(
		              &module, nullptr, &path, &first, &size, binary),
		    SymbolSupplier::FOUND);
		EXPECT_TRUE(binary);
		EXPECT_EQ(size, symb.size());
	}
	SimpleSymbolSupplier b({root_ + "/r"});
	ASSERT_EQ(b.GetCStringSymbolData(
	              &module, nullptr, &path, &second, &size, binary),
	    SymbolSupplier::FOUND);
	EXPECT_EQ(first, second);
	const std::string shared_path = path;

	auto bad = Module("bad", id);
	for (int i = 0; i < 2; ++i) {
		EXPECT_EQ(b.GetCStringSymbolData(
		              &bad, nullptr, &path, &second, &size, binary),
		    SymbolSupplier::NOT_FOUND);
	}
	SimpleSymbolSupplier::MmapBuffer entry;
	const std::vector<std::string> roots = {root_ + "/r"};
	EXPECT_FALSE(SimpleSymbolSupplier::GetSymbMemoryBuffer(
	    SimpleSymbolSupplier::SymbCacheKey(roots, &bad), &entry));
	const std::string shared_key =
	    SimpleSymbolSupplier::SymbCacheKey(roots, &module);
	EXPECT_TRUE(
	    SimpleSymbolSupplier::GetSymbMemoryBuffer(shared_key, &entry));
	// The mapping was validated once, when it was made: resolvers of
	// later dumps do not walk it again.
	EXPECT_TRUE(dumpkit::symb_validated(first, symb.size()));
	// The same file confirms the entry; a file that changed in any part of
	// its identity replaces it, and the old mapping stays readable.
	struct stat st;
	ASSERT_EQ(stat(shared_path.c_str(), &st), 0);
	EXPECT_TRUE(SimpleSymbolSupplier::GetSymbMemoryBufferCheckFile(
	    shared_key, st, &entry));
	EXPECT_EQ(entry.memory, first);
	struct stat newer = st, renamed = st, longer = st, same_second = st;
	newer.st_mtim.tv_sec += 10;
	renamed.st_ino += 1;
	longer.st_size += 1;
	same_second.st_mtim.tv_nsec ^= 1;
	for (const struct stat *changed :
	    {&newer, &renamed, &longer, &same_second}) {
		EXPECT_FALSE(SimpleSymbolSupplier::GetSymbMemoryBufferCheckFile(
		    shared_key, *changed, &entry));
		SimpleSymbolSupplier::AddSymbMemoryBuffer(
		    shared_key, st, first, symb.size());
	}
	EXPECT_EQ(first[0], 'S');
}

// Suppliers of different projects search different roots: a mapping one
// project's supplier found must not answer for a module of the same debug
// file and identifier in another project that never uploaded it.
TEST_F(SupplierTest, SymbMappingsDoNotCrossRoots)
{
	std::string symb;
	const std::string id = std::to_string(getpid()) + "CROSS";
	ASSERT_TRUE(dumpkit::ConvertTextSymbolsToSymb(
	    "MODULE Linux x86_64 " + id + " private.so\nFUNC 0 10 0 secret\n",
	    3, &symb));
	Write("project_a/private.so/" + id + "/private.so.symb", symb);
	ASSERT_EQ(mkdir((root_ + "/project_b").c_str(), 0700), 0);
	auto module = Module("private.so", id);
	char *data = nullptr;
	size_t size = 0;
	std::string path;
	bool binary = false;
	SimpleSymbolSupplier a({root_ + "/project_a"});
	ASSERT_EQ(a.GetCStringSymbolData(
	              &module, nullptr, &path, &data, &size, binary),
	    SymbolSupplier::FOUND);
	SimpleSymbolSupplier b({root_ + "/project_b"});
	data = nullptr;
	EXPECT_EQ(b.GetCStringSymbolData(
	              &module, nullptr, &path, &data, &size, binary),
	    SymbolSupplier::NOT_FOUND);
	EXPECT_EQ(data, nullptr);
	// The same roots again share the mapping.
	SimpleSymbolSupplier a2({root_ + "/project_a"});
	char *again = nullptr;
	ASSERT_EQ(a2.GetCStringSymbolData(
	              &module, nullptr, &path, &again, &size, binary),
	    SymbolSupplier::FOUND);
}

// A store that goes away takes its mappings along: a store made later
// under the same roots, without the file, finds nothing, while another
// store's mapping of the same module stays.
TEST_F(SupplierTest, ForgottenRootsKeepNoMapping)
{
	std::string symb;
	const std::string id = std::to_string(getpid()) + "GONE";
	ASSERT_TRUE(dumpkit::ConvertTextSymbolsToSymb(
	    "MODULE Linux x86_64 " + id + " gone.so\nFUNC 0 10 0 old\n", 3,
	    &symb));
	for (const char *store :
	    {"store/minidump/anon", "store2/minidump/anon"})
		Write(std::string(store) + "/gone.so/" + id + "/gone.so.symb",
		    symb);
	auto module = Module("gone.so", id);
	char *data = nullptr;
	size_t size = 0;
	std::string path;
	bool binary = false;
	for (const char *store :
	    {"/store/minidump/anon", "/store2/minidump/anon"}) {
		SimpleSymbolSupplier s({root_ + store});
		ASSERT_EQ(s.GetCStringSymbolData(
		              &module, nullptr, &path, &data, &size, binary),
		    SymbolSupplier::FOUND);
	}
	ASSERT_EQ(
	    rename((root_ + "/store").c_str(), (root_ + "/aside").c_str()), 0);
	ASSERT_EQ(mkdir((root_ + "/store").c_str(), 0700), 0);
	SimpleSymbolSupplier::MmapBuffer entry;
	const std::string key = SimpleSymbolSupplier::SymbCacheKey(
	    {root_ + "/store/minidump/anon"}, &module);
	const std::string other = SimpleSymbolSupplier::SymbCacheKey(
	    {root_ + "/store2/minidump/anon"}, &module);
	// Before: the entry answers for ten minutes without looking.
	EXPECT_TRUE(SimpleSymbolSupplier::GetSymbMemoryBuffer(key, &entry));
	SimpleSymbolSupplier::ForgetSymbMemoryBuffers(root_ + "/store/");
	EXPECT_FALSE(SimpleSymbolSupplier::GetSymbMemoryBuffer(key, &entry));
	EXPECT_TRUE(SimpleSymbolSupplier::GetSymbMemoryBuffer(other, &entry));
	SimpleSymbolSupplier fresh({root_ + "/store/minidump/anon"});
	data = nullptr;
	EXPECT_EQ(fresh.GetCStringSymbolData(
	              &module, nullptr, &path, &data, &size, binary),
	    SymbolSupplier::NOT_FOUND);
}

// While it lives, this process can open no file: what a store at the
// descriptor limit answers.
class NoDescriptors {
public:
	NoDescriptors()
	{
		getrlimit(RLIMIT_NOFILE, &saved_);
		struct rlimit none = saved_;
		none.rlim_cur = 0;
		EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
	}
	~NoDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
	struct rlimit saved_;
};

// Only a symbol file that is not there is "no symbols"; one the store could
// not look at, open or map may be there, and the lookup is interrupted.
TEST_F(SupplierTest, OnlyAnAbsentFileIsNoSymbols)
{
	LogCapture log;
	const std::string id = std::to_string(getpid()) + "ABSENT";
	std::string symb;
	ASSERT_TRUE(dumpkit::ConvertTextSymbolsToSymb(
	    "MODULE Linux x86_64 " + id + " mapped.so\nFUNC 0 10 0 f\n", 3,
	    &symb));
	Write("r/mapped.so/" + id + "/mapped.so.symb", symb);
	Write("r/text.so/" + id + "/text.so.sym",
	    "MODULE Linux x86_64 " + id + " text.so\nFUNC 0 10 0 f\n");
	Write("r/flat.so", "a file where a folder would be");
	// A name that loops: its every lookup fails, none says it is absent.
	ASSERT_EQ(symlink("loop.so", (root_ + "/r/loop.so").c_str()), 0);
	SimpleSymbolSupplier supplier({root_ + "/r"});
	const struct {
		const char *name;
		bool no_descriptors;
		SymbolSupplier::SymbolResult result;
	} cases[] = {
	    {"absent.so", false, SymbolSupplier::NOT_FOUND},
	    {"flat.so", false, SymbolSupplier::NOT_FOUND},
	    {"loop.so", false, SymbolSupplier::INTERRUPT},
	    {"text.so", true, SymbolSupplier::INTERRUPT},
	    {"mapped.so", true, SymbolSupplier::INTERRUPT},
	    {"text.so", false, SymbolSupplier::FOUND},
	    {"mapped.so", false, SymbolSupplier::FOUND},
	};
	for (const auto &c : cases) {
		auto module = Module(c.name, id);
		std::string path;
		char *data = nullptr;
		size_t size = 0;
		bool binary = false;
		SymbolSupplier::SymbolResult result;
		{
			std::unique_ptr<NoDescriptors> limit;
			if (c.no_descriptors)
				limit = std::make_unique<NoDescriptors>();
			result = supplier.GetCStringSymbolData(
			    &module, nullptr, &path, &data, &size, binary);
		}
		EXPECT_EQ(result, c.result)
		    << c.name << (c.no_descriptors ? " at the limit" : "");
		if (result == SymbolSupplier::FOUND)
			supplier.FreeSymbolData(&module);
	}
}

// A module whose lookup was interrupted is not taken for one without
// symbols: the same symbolizer finds them once the store answers, and the
// interruption is kept for the walk to see.
TEST_F(SupplierTest, AnInterruptedLookupIsNotRememberedAsNoSymbols)
{
	LogCapture log;
	const std::string id = std::to_string(getpid()) + "RETRY";
	Write("r/retry.so/" + id + "/retry.so.sym",
	    "MODULE Linux x86_64 " + id + " retry.so\nFUNC 100 10 0 found\n");
	SimpleSymbolSupplier supplier({root_ + "/r"});
	dumpkit::BasicSourceLineResolver resolver;
	dumpkit::StackFrameSymbolizer symbolizer(&supplier, &resolver);
	auto module = Module("retry.so", id);
	// Calls of the same kinds come first, for a module that has no
	// symbols (of another identifier: misses are remembered by it): a
	// sanitizer checks an object's type on its first virtual call through
	// a descriptor of its own.
	auto absent = Module("absent.so", id + "X");
	dumpkit::StackFrame warm, first, second;
	warm.instruction = 0x1104;
	warm.module = &absent;
	EXPECT_EQ(
	    symbolizer.FillSourceLineInfo(nullptr, nullptr, nullptr, &warm),
	    dumpkit::StackFrameSymbolizer::kError);
	EXPECT_FALSE(symbolizer.interrupted());
	for (dumpkit::StackFrame *frame : {&first, &second}) {
		frame->instruction = 0x1104;
		frame->module = &module;
	}
	dumpkit::StackFrameSymbolizer::SymbolizerResult result;
	{
		NoDescriptors limit;
		result = symbolizer.FillSourceLineInfo(
		    nullptr, nullptr, nullptr, &first);
	}
	EXPECT_EQ(result, dumpkit::StackFrameSymbolizer::kInterrupt);
	EXPECT_TRUE(symbolizer.interrupted());
	EXPECT_EQ(
	    symbolizer.FillSourceLineInfo(nullptr, nullptr, nullptr, &second),
	    dumpkit::StackFrameSymbolizer::kNoError);
	EXPECT_EQ(second.function_name, "found");
	symbolizer.Reset();
	EXPECT_FALSE(symbolizer.interrupted());
}

} // namespace
} // namespace dumpkit_test
