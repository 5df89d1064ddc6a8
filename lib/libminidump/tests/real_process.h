// A real process for the tests of everything that reads minidumps: a small
// C program, built by the test with the local gcc, records its registers,
// stack and main module at a known point inside a chain of calls
// (main → outer → middle → crash_here); the test reads that capture back,
// writes it as a minidump with the test-side builder, and converts the
// program's own DWARF and call-frame information into a SYMB file.
#pragma once

#if defined(__x86_64__) && defined(__linux__)

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/common/linux/dump_symbols.h"
#include "dumpkit/common/module.h"
#include "dumpkit/common/symb_writer.h"
#include "real_process_capture.h"

namespace real_process {

// The SYMB form of a module read from the program's own debug information.
inline std::string
ToSymb(const dumpkit::Module &m)
{
	dumpkit::SymbSource s;
	s.os = m.os();
	s.arch = m.architecture();
	s.debug_id = m.identifier();
	s.debug_file = m.name();
	std::vector<const dumpkit::Module::File *> files;
	m.GetFiles(&files);
	std::map<const dumpkit::Module::File *, int32_t> ids;
	for (const auto *f : files) {
		ids[f] = static_cast<int32_t>(s.files.size());
		s.files.push_back({ids[f], f->name});
	}
	std::vector<const dumpkit::Module::Function *> functions;
	m.GetFunctions(&functions);
	for (const auto *f : functions) {
		dumpkit::SymbSource::Function out{f->name, f->address,
		    f->ranges.empty() ? 0 : f->ranges[0].size, 0, {}, {}};
		for (const auto &l : f->lines)
			out.lines.push_back(
			    {l.address, l.size, ids[l.file], l.number});
		s.functions.push_back(out);
	}
	std::vector<const dumpkit::Module::Extern *> externs;
	m.GetExterns(&externs);
	for (const auto *e : externs)
		s.publics.push_back({e->name, e->address, 0});
	auto rules = [](const dumpkit::Module::RuleMap &map) {
		std::string text;
		for (const auto &[name, rule] : map)
			text += (text.empty() ? "" : " ") + name + ": " + rule;
		return text;
	};
	for (const auto *e : m.stack_frame_entries()) {
		s.cfi_initial.push_back(
		    {e->address, e->size, rules(e->initial_rules)});
		for (const auto &[address, change] : e->rule_changes)
			s.cfi_delta.push_back({address, rules(change)});
	}
	std::string out;
	EXPECT_TRUE(dumpkit::SymbWrite(s, 3, &out));
	return out;
}

// The program built in `dir` with the given compiler flags, run to its
// capture; its symbols and the minidump of the capture.
struct Crash {
	std::string source, program;
	Capture capture;
	std::string debug_file, debug_id,
	    symb; // the module's name, identifier, SYMB text
	// The program's line records: address range (module-relative) and line.
	struct Line {
		uint64_t address, size;
		int number;
	};
	std::vector<Line> lines;
	// The source line of a module-relative address, 0 when none covers it.
	int
	LineAt(uint64_t address) const
	{
		for (const Line &l : lines)
			if (l.address <= address &&
			    address - l.address < l.size)
				return l.number;
		return 0;
	}
	// The symbol file's place under a symbol root.
	std::string
	SymbolPath() const
	{
		return debug_file + "/" + debug_id + "/" + debug_file + ".symb";
	}
	// A Linux amd64 dump of the captured modules (MinidumpOf).
	std::string
	Minidump() const
	{
		return MinidumpOf(capture, program);
	}
};

// Builds and runs the program in `dir` (DWARF 4: the functions of DWARF 5
// units are not read yet). Reports failures through gtest; check
// HasFatalFailure() after it.
inline void
BuildAndRun(const std::string &dir, const char *flags, Crash *out)
{
	out->source = dir + "/crasher.c";
	out->program = dir + "/crasher";
	std::ofstream(out->source) << kProgram;
	const std::string build =
	    BuildCommand(out->source, out->program, flags);
	ASSERT_EQ(std::system(build.c_str()), 0) << build;
	const std::string capture_file = dir + "/capture";
	const int status =
	    std::system((out->program + " " + capture_file).c_str());
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	ASSERT_TRUE(ReadCapture(capture_file, &out->capture));

	dumpkit::Module *module = nullptr;
	ASSERT_TRUE(dumpkit::ReadSymbolData(out->program, {},
	    dumpkit::DumpOptions(dumpkit::ALL_SYMBOL_DATA, true, false),
	    &module));
	std::unique_ptr<dumpkit::Module> owned(module);
	out->debug_file = module->name();
	out->debug_id = module->identifier();
	out->symb = ToSymb(*module);
	std::vector<const dumpkit::Module::Function *> functions;
	module->GetFunctions(&functions);
	for (const auto *f : functions)
		for (const auto &l : f->lines)
			out->lines.push_back({l.address, l.size, l.number});
}

} // namespace real_process

#endif // x86-64 Linux
