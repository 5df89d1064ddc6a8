// Split DWARF: skeleton units completed from .dwo files and DWARF packages
// beside the input, and .dwo names from the input that are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "common/dwarf/dwp_reader.h"
#include "fixture.h"

namespace dumpkit {
namespace {

// Three functions: one in a namespace, one static, and main. The fixture's expected names and the
// row test's count of 3 depend on them.
const char kSource[] = R"(namespace ns {
int twice(int x) { return 2 * x; }
}
static int helper(int v) { return v + 3; }
int main(int argc, char **) { return ns::twice(argc) + helper(argc); }
)";

// Loads into a fresh module and returns only the names; the set hides order and duplicates.
// Standard error is captured just around the load. The load must succeed even where a caller
// expects an empty set.
std::set<std::string>
FunctionNames(const std::string &exe, std::string *err = nullptr)
{
	Module module("m", "Linux", "x86_64", "ID");
	testing::StderrCapture capture;
	EXPECT_TRUE(testing::LoadDwarf(exe, &module));
	std::string text = capture.Stop();
	if (err)
		*err = text;
	std::vector<const Module::Function *> fns;
	module.GetFunctions(&fns);
	std::set<std::string> names;
	for (const auto *f : fns)
		names.insert(f->name);
	return names;
}

class SplitDwarf : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		dir_.Write("s.cc", kSource);
		std::string log;
		// Changing into the directory keeps the source and output names relative. An absolute
		// output name would lead to the refusal that AbsoluteDwoNameIsRefused checks.
		ASSERT_TRUE(testing::Run("cd '" + dir_.path() +
		        "' && g++ -O0 -gdwarf-4 -gsplit-dwarf -c s.cc -o s.o "
		        "&& "
		        "g++ -o exe s.o 2>&1",
		    &log))
		    << log;
	}
	// The test framework builds a new fixture for each test, so a test may delete or rename the
	// built files without disturbing the others.
	testing::TempDir dir_;
	const std::set<std::string> expected_{
	    "ns::twice(int)", "helper", "main"};
};

// Function names with their line rows, as text.
std::vector<std::string>
FunctionsAndLines(const std::string &exe)
{
	Module module("m", "Linux", "x86_64", "ID");
	EXPECT_TRUE(testing::LoadDwarf(exe, &module));
	std::vector<const Module::Function *> fns;
	module.GetFunctions(&fns);
	std::vector<std::string> out;
	for (const auto *f : fns) {
		std::string text = f->name + " @" + std::to_string(f->address);
		for (const auto &l : f->lines)
			text += " " + std::to_string(l.address) + "+" +
			    std::to_string(l.size) + ":" +
			    std::to_string(l.number);
		out.push_back(text);
	}
	return out;
}

TEST_F(SplitDwarf, DwoBesideTheInput)
{
	EXPECT_EQ(FunctionNames(dir_.File("exe")), expected_);
	// The same functions and rows as the program built without splitting.
	std::string log;
	ASSERT_TRUE(testing::Run(
	    "cd '" + dir_.path() + "' && g++ -O0 -gdwarf-4 -o whole s.cc 2>&1",
	    &log))
	    << log;
	auto whole = FunctionsAndLines(dir_.File("whole"));
	// Addresses are part of the text, so both programs must also have the same code layout.
	EXPECT_EQ(FunctionsAndLines(dir_.File("exe")), whole);
	// Without the count, two empty results would compare equal and pass.
	EXPECT_EQ(whole.size(), 3u);
}

TEST_F(SplitDwarf, PackageBesideTheInput)
{
	if (!testing::HaveTool("dwp"))
		GTEST_SKIP() << "no dwp";
	std::string log;
	ASSERT_TRUE(testing::Run(
	    "cd '" + dir_.path() + "' && dwp -o exe.dwp s.dwo 2>&1", &log))
	    << log;
	// With the .dwo gone, the package is the only source left for the functions.
	unlink(dir_.File("s.dwo").c_str());
	EXPECT_EQ(FunctionNames(dir_.File("exe")), expected_);
	// The package of "x.debug" may be named "x.dwp".
	rename(dir_.File("exe").c_str(), dir_.File("exe.debug").c_str());
	EXPECT_EQ(FunctionNames(dir_.File("exe.debug")), expected_);
}

TEST_F(SplitDwarf, NeitherPackageNorDwoGivesTheSkeletonOnly)
{
	unlink(dir_.File("s.dwo").c_str());
	std::string err;
	// A missing .dwo is no error: the load still succeeds, finds no functions and prints nothing.
	EXPECT_TRUE(FunctionNames(dir_.File("exe"), &err).empty());
	EXPECT_EQ(err, "");
}

TEST_F(SplitDwarf, DwoThatIsAFifoIsNotOpened)
{
	unlink(dir_.File("s.dwo").c_str());
	// A plain read-only open of a FIFO with no writer blocks, so a reader that opened it would
	// hang here instead of failing an expectation.
	ASSERT_EQ(mkfifo(dir_.File("s.dwo").c_str(), 0600), 0);
	EXPECT_TRUE(FunctionNames(dir_.File("exe"))
	                .empty()); // returns instead of blocking
}

TEST(SplitDwarfPaths, DwoNamesStayInsideTheInputDirectory)
{
	// Relative names are joined to the directory of the input, not to the input itself.
	// "sub/../../s.dwo" starts by going down but ends in /up, so a check of the leading component
	// alone would miss it.
	const struct {
		const char *name;
		const char *resolved; // nullptr: refused
	} cases[] = {
	    {"s.dwo", "/up/load/s.dwo"},
	    {"sub/s.dwo", "/up/load/sub/s.dwo"},
	    {"/etc/passwd", nullptr},
	    {"../s.dwo", nullptr},
	    {"sub/../../s.dwo", nullptr},
	    {"..", nullptr},
	    {"", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string out;
		EXPECT_EQ(
		    dwarf2reader::ResolveDwoPath("/up/load/exe", c.name, &out),
		    c.resolved != nullptr);
		if (c.resolved) {
			EXPECT_EQ(out, c.resolved);
		}
	}
}

TEST(SplitDwarfPaths, AbsoluteDwoNameIsRefused)
{
	testing::TempDir dir;
	dir.Write("s.cc", kSource);
	std::string log;
	// The absolute -o makes the compiler record an absolute .dwo name in the skeleton unit.
	ASSERT_TRUE(testing::Run("cd '" + dir.path() +
	        "' && g++ -O0 -gdwarf-4 -gsplit-dwarf -c '" + dir.File("s.cc") +
	        "' -o '" + dir.File("s.o") + "' && g++ -o exe s.o 2>&1",
	    &log))
	    << log;
	struct stat st;
	// Proves the .dwo exists, so the empty result below comes from the refused name and not from a
	// missing file.
	ASSERT_EQ(stat(dir.File("s.dwo").c_str(), &st), 0);
	EXPECT_TRUE(FunctionNames(dir.File("exe")).empty());
}

} // namespace
} // namespace dumpkit
