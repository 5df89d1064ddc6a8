// Fuzz target: the call frame reader and interpreter converted into
// stack-frame entries. Input: one flags byte (bit 0 .eh_frame, bit 1 8-byte
// addresses, bit 2 big-endian, bit 3 AArch64 rules), then the section.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/dwarf/call_frame_info.h"
#include "common/dwarf_cfi_to_module.h"
#include "dumpkit/common/module.h"
#include "section.h"

using namespace dumpkit;

namespace {

// Reports go nowhere: the target is about memory safety, not messages.
using Kind = dwarf2reader::CallFrameInfo::EntryKind;
struct QuietReporter : dwarf2reader::CallFrameInfo::Reporter {
	QuietReporter() : Reporter("fuzz") {}
	void
	Incomplete(uint64_t, Kind) override
	{}
	void
	EarlyEHTerminator(uint64_t) override
	{}
	void
	CIEPointerOutOfRange(uint64_t, uint64_t) override
	{}
	void
	BadCIEId(uint64_t, uint64_t) override
	{}
	void
	UnexpectedAddressSize(uint64_t, uint8_t) override
	{}
	void
	UnexpectedSegmentSize(uint64_t, uint8_t) override
	{}
	void
	UnrecognizedVersion(uint64_t, int) override
	{}
	void
	UnrecognizedAugmentation(uint64_t, const std::string &) override
	{}
	void
	InvalidPointerEncoding(uint64_t, uint8_t) override
	{}
	void
	UnusablePointerEncoding(uint64_t, uint8_t) override
	{}
	void
	RestoreInCIE(uint64_t, uint64_t) override
	{}
	void
	BadInstruction(uint64_t, Kind, uint64_t) override
	{}
	void
	NoCFARule(uint64_t, Kind, uint64_t) override
	{}
	void
	EmptyStateStack(uint64_t, Kind, uint64_t) override
	{}
	void
	ClearingCFARule(uint64_t, Kind, uint64_t) override
	{}
	void
	TooManyRules(uint64_t, Kind, uint64_t) override
	{}
};
struct QuietModuleReporter : DwarfCFIToModule::Reporter {
	QuietModuleReporter() : Reporter("fuzz", ".eh_frame") {}
	void
	UnnamedRegister(size_t, int) override
	{}
	void
	UndefinedNotSupported(size_t, const std::string &) override
	{}
	void
	ExpressionsNotSupported(size_t, const std::string &) override
	{}
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint8_t flags = data[0];
	Module module("fuzz", "Linux", "x86_64", "ID");
	auto names = DwarfCFIToModule::RegisterNames::X86_64();
	QuietModuleReporter module_reporter;
	DwarfCFIToModule handler(&module, names, &module_reporter);
	dwarf2reader::ByteReader reader((flags & 4)
	        ? dwarf2reader::ENDIANNESS_BIG
	        : dwarf2reader::ENDIANNESS_LITTLE);
	reader.SetAddressSize((flags & 2) ? 8 : 4);
	reader.SetCFIDataBase(0x1000, data + 1);
	reader.SetTextBase(0x2000);
	QuietReporter reporter;
	dwarf2reader::CallFrameInfo cfi(
	    data + 1, size - 1, &reader, &handler, &reporter, flags & 1);
	cfi.set_aarch64(flags & 8);
	cfi.Start();
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	using synth::Section;
	// .debug_frame: CIE with def_cfa and an offset rule, FDE with remember /
	// restore state, expressions and advances.
	synth::Section d;
	d.U8(2);
	d.BeginLength().U32(0xffffffff).U8(3).Str("").ULEB(1).SLEB(-8).ULEB(16);
	d.Bytes({0x0c, 7, 8, 0x90, 1}).EndLength();
	d.BeginLength().U32(0).U64(0x1000).U64(0x100);
	d.Bytes({0x41, 0x0e, 16, 0x86, 2, 0x0a, 0x42, 0x0d, 6, 0x0b, 0x10, 3, 2,
	    0x77, 8, 0x2d, 0xc6});
	d.EndLength();
	add(d.udata(), d.size(), ctx);
	// .eh_frame: "zPLR" CIE with pc-relative encodings, an FDE, a terminator.
	synth::Section e;
	e.U8(3);
	e.BeginLength().U32(0).U8(1).Str("zPLR").ULEB(1).SLEB(-8).U8(16);
	e.ULEB(7).U8(0x1b).U32(0x40).U8(0x1b).U8(0x1b);
	e.Bytes({0x0c, 7, 8, 0x90, 1}).EndLength();
	e.BeginLength()
	    .U32(static_cast<uint32_t>(e.size() - 1))
	    .U32(0x100)
	    .U32(0x20);
	e.ULEB(4).U32(0x10).Bytes({0x42, 0x0e, 16}).EndLength();
	e.U32(0);
	add(e.udata(), e.size(), ctx);
}
