// One generated module, loaded as text and as SYMB v1, v2 and v3, must answer
// every lookup alike over a dense sweep of addresses; v3 adds inline stacks,
// checked against the generator's own nesting.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dumpkit/common/symb_writer.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/symbols/symbol_file_to_symb.h"
#include "symbols/symbols_test_util.h"
#include "symbols/text_symbol_emitter.h"

namespace dumpkit {
namespace {

using dumpkit_test::FrameAt;
using dumpkit_test::RulesText;

// Makes a random module description that the same seed repeats. Addresses only move forward, so
// functions never overlap, while gaps, publics, lines and frame data come and go by chance. All
// draws come from one engine, so adding or moving a Pick call changes what is generated after it.
class Generator {
public:
	explicit Generator(uint64_t seed) : rng_(seed) {}

	SymbSource
	Module()
	{
		SymbSource s;
		s.os = "linux";
		s.arch = "x86";
		s.debug_id = "DIFF";
		s.debug_file = "diff.so";
		for (int i = 0; i < 10; i++)
			s.files.push_back(
			    {i, "src/file_" + std::to_string(i) + ".c"});
		uint64_t at = 0x1000;
		for (int i = 0; i < 50; i++) {
			// Pick includes both ends, so this leaves a gap before about one function in four.
			// With the second, shorter gap below, some functions still start right where the
			// previous one ended, which tests the exclusive end of a range.
			at += Pick(0, 3) == 0 ? Pick(1, 0x40) : 0;
			if (Pick(0, 4) == 0)
				s.publics.push_back(
				    {"pub_gap_" + std::to_string(i), at, 0});
			at += Pick(0, 1) ? Pick(1, 0x10) : 0;
			SymbSource::Function f{"func_" + std::to_string(i), at,
			    Pick(0x10, 0x180), int32_t(Pick(0, 0x20)), {}, {}};
			// A pub_gap symbol may already sit at this address. Addresses only grow, so checking
			// the last public is enough to keep two from sharing one.
			if (Pick(0, 5) == 0 &&
			    (s.publics.empty() ||
			        s.publics.back().address != at))
				s.publics.push_back(
				    {"pub_at_" + std::to_string(i), at, 4});
			if (Pick(0, 6) != 0)
				Lines(&f);
			Inlines(&f, f.address, f.size, 0);
			if (Pick(0, 2) == 0)
				FrameData(&s, f.address, f.size, 0);
			else if (Pick(0, 1))
				s.frame_info.push_back(
				    Wfi(0, f.address, f.size, ""));
			if (Pick(0, 3) == 0)
				s.frame_info.push_back(
				    Wfi(3, f.address, f.size, "standard"));
			if (Pick(0, 3) != 0)
				Cfi(&s, f.address, f.size);
			at += f.size;
			s.functions.push_back(std::move(f));
		}
		// Here at is the end of the last function. The sweep runs 0x100 past it, so it meets the
		// gap and then 0xe0 addresses from pub_end on.
		s.publics.push_back({"pub_end", at + 0x20, 0});
		end_ = at + 0x100;
		return s;
	}
	uint64_t
	end() const
	{
		return end_;
	}

private:
	uint64_t
	Pick(uint64_t lo, uint64_t hi)
	{
		return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
	}

	void
	Lines(SymbSource::Function *f)
	{
		for (uint64_t at = f->address; at < f->address + f->size;) {
			const uint64_t size = std::min<uint64_t>(
			    Pick(1, 0x20), f->address + f->size - at);
			// About one range in eight stays a hole with no line. File numbers go up to 11 while
			// Module defines 0 to 9, so some lines name a missing file.
			if (Pick(0, 7) != 0)
				f->lines.push_back(
				    {at, size, int32_t(Pick(0, 11)),
				        int32_t(Pick(0, 5000))});
			at += size;
		}
		std::shuffle(f->lines.begin(), f->lines.end(),
		    rng_); // file order need not be sorted
	}
	// Disjoint sub-ranges of [base, base + size), each with nested children.
	template <typename Add>
	void
	Nest(uint64_t base, uint64_t size, int depth, Add add)
	{
		// Stops after three levels. The minimum size of 4 also keeps size / 2 at 2 or more, so the
		// Pick for the length never gets an upper bound below its lower one.
		if (depth >= 3 || size < 4)
			return;
		for (uint64_t at = base + Pick(0, 3); at + 2 < base + size;) {
			// A child is at most half as long as the range around it: inside 0x40 bytes the
			// longest has 0x20. ExpectedInlines relies on this when it orders by size.
			const uint64_t len = Pick(
			    2, std::min<uint64_t>(size / 2, base + size - at));
			if (Pick(0, 1)) {
				add(at, len, depth);
				Nest(at, len, depth + 1, add);
			}
			at += len + Pick(0, 4);
		}
	}
	void
	Inlines(
	    SymbSource::Function *f, uint64_t base, uint64_t size, int depth)
	{
		Nest(base, size, depth, [&](uint64_t at, uint64_t len, int d) {
			// The running index makes each name unique within the function, so a wrong record or
			// order shows up in the comparison. Braced initialisers run left to right, which keeps
			// the order of the Pick calls fixed.
			f->inlines.push_back({at, len, int32_t(Pick(0, 11)),
			    int32_t(Pick(1, 900)), at - 1,
			    "inl_" + std::to_string(f->inlines.size()) + "_d" +
			        std::to_string(d)});
		});
	}
	SymbSource::FrameInfo
	Wfi(int type, uint64_t at, uint64_t len, const std::string &program)
	{
		return {type, at, len, uint32_t(Pick(0, 9)),
		    uint32_t(Pick(0, 9)), uint32_t(Pick(0, 64)),
		    uint32_t(Pick(0, 64)), uint32_t(Pick(0, 0x1000)),
		    uint32_t(Pick(0, 0x1000)), program.empty() && Pick(0, 1),
		    program};
	}
	void
	FrameData(SymbSource *s, uint64_t base, uint64_t size, int depth)
	{
		s->frame_info.push_back(Wfi(4, base, size,
		    "$T0 .raSearch = " + std::to_string(Pick(0, 99))));
		// Starts at depth + 1 because the record above is the outermost level, which leaves at
		// most two nested levels below it.
		Nest(base, size, depth + 1,
		    [&](uint64_t at, uint64_t len, int d) {
			    s->frame_info.push_back(Wfi(4, at, len,
			        "$eip $T0 ^ = d" + std::to_string(d)));
		    });
	}
	void
	Cfi(SymbSource *s, uint64_t base, uint64_t size)
	{
		s->cfi_initial.push_back(
		    {base, size, ".cfa: $esp 4 + .ra: .cfa 4 - ^"});
		// Up to four deltas at random offsets, in no address order and possibly at the same
		// address. The $ebx offset, i * 4, tells them apart, so applying them in a different order
		// can show.
		for (int i = 0, n = int(Pick(0, 4)); i < n; i++) {
			const uint64_t at = base + Pick(0, size - 1);
			s->cfi_delta.push_back({at,
			    ".cfa: $esp " + std::to_string(Pick(4, 64)) +
			        " + $ebx: .cfa " + std::to_string(i * 4) +
			        " - ^"});
		}
	}

	std::mt19937_64 rng_;
	uint64_t end_ = 0;
};

// What one lookup reports, flattened into plain values so that the defaulted == compares it all at
// once. wfi stays empty when no record was found.
struct Answer {
	std::string function_name, source_file_name, wfi, cfi;
	uint64_t function_base = 0, source_line_base = 0;
	int32_t source_line = 0;
	std::vector<std::string> inlines;
	bool operator==(const Answer &) const = default;
};

std::ostream &
operator<<(std::ostream &os, const Answer &a)
{
	os << "{" << a.function_name << " @" << std::hex << a.function_base
	   << " " << a.source_file_name << ":" << std::dec << a.source_line
	   << " @" << std::hex << a.source_line_base << " wfi[" << a.wfi
	   << "] cfi[" << a.cfi << "] inlines[";
	for (const auto &i : a.inlines)
		os << i << ",";
	return os << "]}";
}

class Loaded {
public:
	// Version 0 means the text form; 1 to 3 are SYMB versions. A constructor cannot use the ASSERT
	// macros, so a failed load is reported and the test carries on.
	Loaded(const SymbSource &source, int version)
	{
		if (version == 0) {
			EXPECT_TRUE(resolver_.LoadModuleUsingMapBuffer(
			    &module_, dumpkit_test::EmitTextSymbols(source)));
		} else {
			EXPECT_TRUE(
			    SymbWrite(source, uint32_t(version), &symb_));
			EXPECT_TRUE(resolver_.LoadModuleUsingMemoryBuffer(
			    &module_, symb_.data(), symb_.size()));
		}
		EXPECT_FALSE(resolver_.IsModuleCorrupt(&module_));
	}
	Answer
	Ask(uint64_t relative)
	{
		Answer a;
		StackFrame frame = FrameAt(module_, relative);
		resolver_.FillSourceLineInfo(&frame);
		a.function_name = frame.function_name;
		a.function_base = frame.function_base;
		a.source_file_name = frame.source_file_name;
		a.source_line = frame.source_line;
		a.source_line_base = frame.source_line_base;
		for (const auto &in : frame.inlines)
			a.inlines.push_back(
			    in.name + "@" + in.source_file_name);
		std::unique_ptr<WindowsFrameInfo> w(
		    resolver_.FindWindowsFrameInfo(&frame));
		if (w) {
			a.wfi = std::to_string(w->type_) + " " +
			    std::to_string(w->valid) + " " +
			    std::to_string(w->prolog_size) + " " +
			    std::to_string(w->epilog_size) + " " +
			    std::to_string(w->parameter_size) + " " +
			    std::to_string(w->saved_register_size) + " " +
			    std::to_string(w->local_size) + " " +
			    std::to_string(w->max_stack_size) + " " +
			    std::to_string(w->allocates_base_pointer) + " " +
			    w->program_string;
		}
		std::unique_ptr<CFIFrameInfo> c(
		    resolver_.FindCFIFrameInfo(&frame));
		a.cfi = RulesText(c.get());
		return a;
	}

private:
	BasicCodeModule module_ = dumpkit_test::TestModule();
	BasicSourceLineResolver resolver_;
	std::string symb_;
};

// The generator's own view of the inline stack at an address: records that
// hold it, innermost (shortest) first.
std::vector<std::string>
ExpectedInlines(const SymbSource &s, uint64_t address)
{
	std::vector<std::string> out;
	for (const auto &f : s.functions) {
		if (address < f.address || address >= f.address + f.size ||
		    f.lines.empty())
			continue;
		std::vector<const SymbSource::Inline *> holding;
		for (const auto &in : f.inlines)
			if (in.address <= address &&
			    address < in.address + in.size)
				holding.push_back(&in);
		// Size alone gives the nesting order: generated ranges that hold the same address lie
		// inside one another, and each is at most half its parent.
		std::sort(holding.begin(), holding.end(),
		    [](auto *a, auto *b) { return a->size < b->size; });
		for (auto *in : holding) {
			// File ids equal their positions in the vector, so the number can index it. Numbers 10
			// and 11 have no entry and give an empty name, as in inl_4_d0@.
			const bool known =
			    in->file >= 0 && in->file < int32_t(s.files.size());
			out.push_back(in->name + "@" +
			    (known ? s.files[in->file].name : ""));
		}
	}
	return out;
}

bool
InsideFunction(const SymbSource &s, uint64_t address)
{
	for (const auto &f : s.functions)
		if (f.address <= address && address < f.address + f.size)
			return true;
	return false;
}

TEST(SymbolFormsAgree, DenseSweepOverAGeneratedModule)
{
	for (uint64_t seed : {1u, 2u, 3u}) {
		Generator gen(seed);
		const SymbSource source = gen.Module();
		Loaded text(source, 0), v1(source, 1), v2(source, 2),
		    v3(source, 3);
		size_t inline_hits = 0, mismatches = 0;
		// Begins 0x100 below the first possible symbol, to cover lookups that precede them all,
		// and gives up on a seed after five mismatches so that a broken form does not flood the
		// output.
		for (uint64_t a = 0xf00; a < gen.end() && mismatches < 5; a++) {
			Answer t = text.Ask(a);
			EXPECT_TRUE(t.inlines.empty());
			Answer s3 = v3.Ask(a);
			// The text answer is the baseline: v3 may differ from it only in the inline stack.
			Answer expect3 = t;
			expect3.inlines = ExpectedInlines(source, a);
			inline_hits += !expect3.inlines.empty();
			Answer expect2 = t;
			if (!InsideFunction(source,
			        a)) { // no public-symbol fallback before v3
				expect2.function_name.clear();
				expect2.function_base = 0;
			}
			const bool ok = s3 == expect3 && v2.Ask(a) == expect2 &&
			    v1.Ask(a) == expect2;
			EXPECT_TRUE(ok)
			    << "seed " << seed << " address 0x" << std::hex << a
			    << "\ntext " << t << "\nv3   " << s3 << "\nv2   "
			    << v2.Ask(a);
			mismatches += !ok;
		}
		EXPECT_GT(inline_hits, 100u)
		    << "the sweep must meet inline records";
	}
}

// Text in, SYMB out: converting the emitted text gives the very file the
// writer makes from the description itself.
TEST(SymbolFormsAgree, ConvertedTextIsTheSameSymbFile)
{
	for (uint64_t seed : {1u, 2u}) {
		Generator gen(seed);
		SymbSource source = gen.Module();
		// Module leaves these two empty; the space in the file name checks that the text form
		// carries it through.
		source.code_id = "c0de";
		source.code_file = "code file.so";
		const std::string text = dumpkit_test::EmitTextSymbols(source);
		for (uint32_t version : {1u, 2u, 3u}) {
			std::string direct, converted;
			// Starts at -1 so that the 0 checked below must have come from the converter.
			int refused = -1;
			ASSERT_TRUE(SymbWrite(source, version, &direct));
			ASSERT_TRUE(ConvertTextSymbolsToSymb(
			    text, version, &converted, &refused));
			EXPECT_EQ(refused, 0);
			// Compared as a bool so that a failure does not print two binary files.
			EXPECT_TRUE(direct == converted)
			    << "seed " << seed << " version " << version;
		}
	}
	std::string out;
	// Input that already begins as a SYMB file is refused as a whole. In the next text only the
	// unreadable line is skipped and counted, so refused is 1 and the conversion succeeds.
	EXPECT_FALSE(ConvertTextSymbolsToSymb("SYMB\x03", 3, &out));
	int refused = 0;
	ASSERT_TRUE(ConvertTextSymbolsToSymb(
	    "FUNC 1000 10 0 f\nbad\n1000 4 1 0\n", 2, &out, &refused));
	EXPECT_EQ(refused, 1);
}

} // namespace
} // namespace dumpkit
