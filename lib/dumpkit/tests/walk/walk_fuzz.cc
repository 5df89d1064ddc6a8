// Processes a dump made of arbitrary bytes end to end, every thread walked
// with symbols from the input; or evaluates call-frame rules from the input
// over memory from the input.
#include <cstdint>
#include <string>

#include "dumpkit/processor/minidump/byte_stream.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/symbols/basic_source_line_resolver.h"
#include "dumpkit/processor/walk/minidump_processor.h"
#include "dumpkit/processor/walk/process_state.h"
#include "fuzz_quiet.h"
#include "fuzz_support.h"
#include "minidump_builder.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/walk/cfi_frame_rules.h"
#include "processor/walk/postfix_evaluator.h"
#include "walk_test_support.h"

namespace {

using namespace dumpkit;

// Every module gets the same symbols, taken from the input's tail.
class EverySupplier : public dumpkit_test::TestSupplier {
public:
	explicit EverySupplier(std::string text) : text_(std::move(text)) {}
	SymbolResult
	GetCStringSymbolData(const CodeModule *module, const SystemInfo *,
	    std::string *, char **data, size_t *size, bool &binary) override
	{
		// The lookup can come without a module, and then there is nothing to give symbols for.
		if (!module)
			return NOT_FOUND;
		// Filled afresh from text_ on each request: the caller gets a writable pointer, so bytes
		// it alters for one module do not reach the next.
		buffer_.assign(text_.begin(), text_.end());
		// The terminator counts in the size handed out, so empty text is still FOUND, with a size
		// of 1.
		buffer_.push_back('\0');
		*data = buffer_.data();
		*size = buffer_.size();
		binary = false;
		return FOUND;
	}
	// Nothing to release per module: one buffer_ serves them all and goes with the supplier.
	void
	FreeSymbolData(const CodeModule *) override
	{}

private:
	std::string text_;
	std::vector<char> buffer_;
};

// The first newline ends the rules and the rest is stack memory. Results are dropped, since only
// the evaluation itself is under test.
void
Rules(const std::string &text)
{
	size_t split = text.find('\n');
	std::string rules = text.substr(0, split);
	// Without a newline the region is empty, and every read from it fails.
	std::string memory =
	    split == std::string::npos ? "" : text.substr(split + 1);
	CFIFrameInfo info;
	CFIFrameInfoParseHandler handler(&info);
	CFIRuleParser parser(&handler);
	parser.Parse(rules);
	dumpkit_test::TestMemory region(0x1000, memory);
	// Registers point into the region by its base: $esp at its first byte, $ebp 16 bytes in. Names
	// of several CPUs are present, so that rules in either spelling find a value.
	RegisterValueMap<uint32_t> callee32{
	    {"$esp", 0x1000}, {"$ebp", 0x1010}, {"sp", 0x1000}};
	RegisterValueMap<uint32_t> caller32;
	FindCallerRegs<uint32_t>(info, callee32, region, &caller32);
	// The same rules again at 64 bits, where a dereference needs 8 bytes left in the region
	// instead of 4.
	RegisterValueMap<uint64_t> callee64{
	    {"$rsp", 0x1000}, {"$rbp", 0x1010}, {"x29", 0x1008}};
	RegisterValueMap<uint64_t> caller64;
	FindCallerRegs<uint64_t>(info, callee64, region, &caller64);
	// The text also runs whole as a postfix program, the form that STACK WIN records carry.
	PostfixEvaluator<uint32_t>::DictionaryType dictionary{{"$esp", 0x1000}};
	PostfixEvaluator<uint32_t> evaluator(&dictionary, &region);
	PostfixEvaluator<uint32_t>::DictionaryValidityType assigned;
	evaluator.Evaluate(rules, &assigned);
}

void
Dump(const std::string &bytes, const std::string &symbols)
{
	ByteStream stream(bytes.data(), bytes.size());
	Minidump dump(stream);
	if (!dump.Read())
		return;
	// The processor is given pointers to the supplier and resolver, so both are declared first and
	// outlive it.
	EverySupplier supplier(symbols);
	BasicSourceLineResolver resolver;
	MinidumpProcessor processor(&supplier, &resolver);
	ProcessState state;
	processor.Process(&dump, &state, false);
}

synth::AMD64Ctx
Amd64(uint64_t rip, uint64_t rsp, uint64_t rbp)
{
	synth::AMD64Ctx c;
	c.rip = rip;
	c.rsp() = rsp;
	c.rbp() = rbp;
	return c;
}

// A dump, a 0xff separator, then the symbols every module gets.
std::string
Seed(synth::Dump &dump, const std::string &symbols)
{
	// The symbols must hold no 0xff, as the input is split at the last one; the dump's own bytes
	// may.
	return std::string(1, 'D') + dump.Bytes() + '\xff' + symbols;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	SetLogSeverityEnabled(LogStream::SEVERITY_INFO, false);
	SetLogSeverityEnabled(LogStream::SEVERITY_ERROR, false);
	// The first byte picks the mode, so an empty input has none, and size - 1 below would wrap.
	if (size == 0)
		return 0;
	std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
	// Only 'R' is tested for; any other first byte, not just the seeds' 'D', means a dump.
	if (data[0] == 'R') {
		Rules(input);
		return 0;
	}
	size_t split = input.rfind('\xff');
	if (split == std::string::npos) {
		Dump(input, "");
	} else {
		Dump(input.substr(0, split), input.substr(split + 1));
	}
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// The seeds are temporaries, so the pointer is good only during the call to add.
	auto put = [&](const std::string &seed) {
		add(reinterpret_cast<const uint8_t *>(seed.data()), seed.size(),
		    ctx);
	};
	const uint64_t base = 0x400000;
	// Addresses are hexadecimal offsets from the module's base: base + 0x1010 is in f, base +
	// 0x1110 in g. f has rules for $rsp and a STACK WIN program for $esp, g has rules for sp and
	// x29.
	const std::string symbols =
	    "MODULE Linux x86_64 ID m\nFUNC 1000 100 0 f\nFUNC 1100 100 0 g\n"
	    "STACK CFI INIT 1000 100 .cfa: $rsp 16 + .ra: .cfa 8 - ^ $rbp: "
	    ".cfa 16 - ^\n"
	    "STACK CFI INIT 1100 100 .cfa: sp 16 + .ra: .cfa 8 - ^ x29: .cfa "
	    "16 - ^\n"
	    "STACK WIN 4 1000 100 0 0 8 4 8 0 1 $T0 $esp 4 + = $eip $T0 ^ = "
	    "$esp $T0 4 + =\n";
	{
		synth::Dump dump;
		dump.SystemInfo(9, 0x8201);
		dump.Module({.base = base, .size = 0x10000, .name = "m"});
		synth::Stack stack(synth::kLittle, 0x10000);
		// f's rules give .cfa 0x10010 and read the return into g at 0x10008. Later saved pointers
		// chain upwards: word 3 holds 0x10030, the address of word 6, which points at word 12.
		for (int i = 0; i < 16; ++i)
			stack.Word(
			    64, i % 3 ? base + 0x1110 : 0x10000 + 16 * i);
		dump.Thread(1, Amd64(base + 0x1010, 0x10000, 0x10000), &stack);
		dump.Exception(1, 11, 1, 0);
		put(Seed(dump, symbols));
	}
	{
		synth::Dump dump;
		dump.SystemInfo(0, 2);
		dump.Module({.base = base, .size = 0x10000, .name = "m"});
		synth::Stack stack(synth::kLittle, 0x10000);
		// f's program sets $T0 to 0x10004, reads the return into g there and leaves $esp at
		// 0x10008. Each even word i holds the address of word 2i, so ebp at word 2 leads to word
		// 4, then word 8.
		for (int i = 0; i < 16; ++i)
			stack.Word(32, i % 2 ? base + 0x1110 : 0x10000 + 8 * i);
		synth::X86Ctx context;
		context.eip = base + 0x1010;
		context.esp = 0x10000;
		context.ebp = 0x10008;
		dump.Thread(1, context, &stack);
		put(Seed(dump, symbols));
	}
	// The flags only choose the branch and the byte order here; they are not passed to the
	// context.
	for (uint32_t flags :
	    {0x00400007u, 0x40000007u, 0x00040007u, 0x20000007u}) {
		synth::Dump dump(
		    flags == 0x20000007u ? synth::kBig : synth::kLittle);
		dump.Module({.base = base, .size = 0x10000, .name = "m"});
		synth::Stack stack(dump.endian(), 0x10000);
		for (int i = 0; i < 16; ++i)
			stack.Word(32, i % 2 ? base + 0x1110 : 0x10000 + 8 * i);
		if (flags == 0x00400007u) {
			synth::ARM64Ctx c;
			// The pc starts in g, not f, because g's rules are the ones written with arm64's
			// register names.
			c.x[32] = base + 0x1110;
			c.x[31] = 0x10000;
			c.x[29] = 0x10000;
			dump.SystemInfo(12, 0x8201);
			dump.Thread(1, c, &stack);
		} else if (flags == 0x40000007u) {
			synth::ARMCtx c;
			c.r[15] = base + 0x1010;
			c.r[13] = 0x10000;
			dump.SystemInfo(5, 0x8102);
			dump.Thread(1, c, &stack);
		} else if (flags == 0x00040007u) {
			synth::MIPSCtx c;
			c.epc = base + 0x1010;
			c.r[29] = 0x10000;
			dump.SystemInfo(1, 0x8201);
			dump.Thread(1, c, &stack);
		} else {
			synth::PPCCtx c;
			c.srr0 = base + 0x1010;
			c.gpr[1] = 0x10000;
			dump.SystemInfo(3, 0x8101);
			dump.Thread(1, c, &stack);
		}
		put(Seed(dump, symbols));
	}
	// The 64-bit big-endian walkers: PPC64 (back chain at sp, saved lr at
	// sp + 16) and SPARC (frame pointer in %i6, return address in %i7).
	for (uint16_t architecture : {uint16_t{0x8002}, uint16_t{0x8001}}) {
		synth::Dump dump(synth::kBig);
		dump.Module({.base = base, .size = 0x10000, .name = "m"});
		synth::Stack stack(dump.endian(), 0x10000);
		// Frames of four words, 32 bytes each: the first word points at the next frame and the
		// third is a return into g. From sp 0x10000 the chain gives 0x10020, and the saved lr is
		// read at 0x10030. The last frame points at the stack's end, 0x10100.
		for (int i = 0; i < 32; ++i)
			stack.Word(64,
			    i % 4 == 2 ? base + 0x1110
			               : 0x10000 + 32 * (i / 4 + 1));
		dump.SystemInfo(architecture, 0x8201);
		if (architecture == 0x8002) {
			synth::PPC64Ctx c;
			c.srr0 = base + 0x1010;
			c.lr = base + 0x1110;
			c.gpr[1] = 0x10000;
			dump.Thread(1, c, &stack);
		} else {
			synth::SPARCCtx c;
			c.pc = base + 0x1010;
			c.npc = base + 0x1014;
			c.g_r[14] = 0x10000; // %o6, the stack pointer
			c.g_r[30] = 0x10020; // %i6, the frame pointer
			c.g_r[31] = base + 0x1110;
			dump.Thread(1, c, &stack);
		}
		put(Seed(dump, symbols));
	}
	// With $esp 0x1000, .cfa is 0x1004 and .ra reads the first four bytes, while $ebp's rule reads
	// 0xffc, below the region, and fails. The tail has a zero divisor. Twenty bytes of memory just
	// cover a 32-bit read at 0x1010.
	put("R.cfa: $esp 4 + .ra: .cfa 4 - ^ $ebp: .cfa 8 - ^ @ 7 0 / "
	    "%\n0123456789abcdef0123");
}
