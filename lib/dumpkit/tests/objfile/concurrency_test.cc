// Several threads identify ELF and Mach-O files at once; the readers keep no
// state between calls, so every thread sees what a lone reader sees. Meant
// for the thread-sanitizer build as much as for the others.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dumpkit/common/linux/dump_symbols.h"
#include "dumpkit/common/mac/symdump.h"
#include "dumpkit/common/module.h"
#include "macho_writer.h"
#include "test_support.h"

namespace dumpkit {
namespace {

using testing::Bytes;
using testing::MachOWriter;

// Joins the three values with slashes so that one string comparison covers them all. A failed read
// gives "", which no successful read can produce because the slashes are always there.
std::string
ElfIdentity(const std::string &path)
{
	Module *module = nullptr;
	if (!ReadSymbolData(
	        path, {}, DumpOptions(ALL_SYMBOL_DATA, true, false), &module))
		return "";
	// The caller owns the module, so it is freed on return, after the string has been built.
	std::unique_ptr<Module> owned(module);
	return module->identifier() + "/" + module->code_identifier() + "/" +
	    module->architecture();
}

std::string
MachoIdentity(const std::string &path, size_t index)
{
	// The dumper is local to the call, so threads share no reader object, only the file on disk.
	DumpSymbols dumper(ALL_SYMBOL_DATA, true);
	Module *module = nullptr;
	if (!dumper.Read(path) || !dumper.SelectObjectFile(index) ||
	    !dumper.ReadSymbolData(&module))
		return "";
	std::unique_ptr<Module> owned(module);
	return module->identifier() + "/" + module->architecture();
}

TEST(ConcurrentIdentification, ThreadsAgreeWithALoneReader)
{
	testing::TempDir dir;
	std::vector<std::string> elf_files;
	if (!testing::FindTool({"gcc"}).empty()) {
		testing::WriteFile(dir.File("a.c"),
		    std::string("int f(int x) { return x + 1; }\n"
		                "int main(void) { return f(2); }\n"));
		for (const char *flags :
		    {"-g -gdwarf-4", "-g -gdwarf-4 -O2", "-g -gz"}) {
			// The name uses the count of files built so far, so a failed compile leaves its name
			// to the next set of flags.
			const std::string out =
			    dir.File("elf" + std::to_string(elf_files.size()));
			if (testing::RunCommand(std::string("gcc ") + flags +
			        " -o " + out + " " + dir.File("a.c")))
				elf_files.push_back(out);
		}
	}
	Bytes uuid(16, 0x5A);
	testing::WriteFile(dir.File("fat"),
	    testing::FatFile({{CPU_TYPE_X86, 3,
	                          MachOWriter(CPU_TYPE_X86, 3, false).Build()},
	        {CPU_TYPE_ARM64, 0,
	            MachOWriter(CPU_TYPE_ARM64, 0, true).Uuid(uuid).Build()}}));

	testing::StderrCapture quiet;
	std::vector<std::string> expected;
	for (const std::string &path : elf_files)
		expected.push_back(ElfIdentity(path));
	expected.push_back(MachoIdentity(dir.File("fat"), 0));
	expected.push_back(MachoIdentity(dir.File("fat"), 1));
	// Two failed reads would compare equal as "", so failures must be ruled out before the threads
	// start.
	for (const std::string &e : expected)
		ASSERT_FALSE(e.empty());

	constexpr int kThreads = 6, kRounds = 4;
	// Sized before any thread starts; each thread writes only its own element, so no lock is
	// needed.
	std::vector<std::vector<std::string>> seen(kThreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			for (int round = 0; round < kRounds; round++) {
				std::vector<std::string> got;
				for (const std::string &path : elf_files)
					got.push_back(ElfIdentity(path));
				got.push_back(
				    MachoIdentity(dir.File("fat"), 0));
				got.push_back(
				    MachoIdentity(dir.File("fat"), 1));
				// Round 0 always fills the slot. Later rounds write only on a difference, so a
				// mismatch in round 1 is not hidden by a match in round 3.
				if (round == 0 || got != expected)
					seen[t] = got;
			}
		});
	}
	for (auto &thread : threads)
		thread.join();
	quiet.Stop();
	for (int t = 0; t < kThreads; t++)
		EXPECT_EQ(seen[t], expected) << "thread " << t;
}

} // namespace
} // namespace dumpkit
