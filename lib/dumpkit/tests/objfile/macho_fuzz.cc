// Fuzz target: fat and thin Mach-O reading down to sections and symbol
// tables, and the identifier walker over the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/mac/macho_id.h"
#include "dumpkit/common/mac/macho_reader.h"
#include "dumpkit/common/mac/symdump.h"
#include "dumpkit/common/module.h"
#include "fuzz_quiet.h"
#include "fuzz_support.h"
#include "macho_writer.h"

namespace {

using namespace dumpkit;

// Malformed input is the normal case while fuzzing, so each report is overridden with an empty
// body to keep the run from being slowed and flooded by messages.
class QuietFatReporter : public mach_o::FatReader::Reporter {
public:
	QuietFatReporter() : Reporter("fuzz") {}
	void
	BadHeader() override
	{}
	void
	MisplacedObjectFile() override
	{}
	void
	TooShort() override
	{}
};

// Does the same for the reader of a single object file. A report added to the base class needs an
// empty override here too, or the fuzzer will print it.
class QuietReporter : public mach_o::Reader::Reporter {
public:
	QuietReporter() : Reporter("fuzz") {}
	void
	BadHeader() override
	{}
	void
	CPUTypeMismatch(int32_t, int32_t, int32_t, int32_t) override
	{}
	void
	HeaderTruncated() override
	{}
	void
	LoadCommandRegionTruncated() override
	{}
	void
	LoadCommandsOverrun(size_t, size_t, uint32_t) override
	{}
	void
	LoadCommandTooShort(size_t, uint32_t) override
	{}
	void
	SectionsMissing(const std::string &) override
	{}
	void
	MisplacedSegmentData(const std::string &) override
	{}
	void
	MisplacedSectionData(const std::string &, const std::string &) override
	{}
	void
	MisplacedSymbolTable() override
	{}
	void
	UnsupportedCPUType(int32_t) override
	{}
};

// Touches every byte it is given, so reads outside the file show.
class Toucher : public mach_o::Reader::LoadCommandHandler {
public:
	// Keeps a plain pointer, so the reader must outlive the handler. It is needed again during the
	// walk to map the sections of each segment.
	explicit Toucher(const mach_o::Reader *reader) : reader_(reader) {}
	bool
	UnknownCommand(uint32_t, const ByteBuffer &contents) override
	{
		return Touch(contents);
	}
	bool
	SegmentCommand(const mach_o::Segment &segment) override
	{
		// The segment's bytes are read as a whole and then once more through each section, so both
		// sets of bounds are exercised. If the sections can't be mapped, the handler returns
		// false.
		Touch(segment.contents);
		mach_o::SectionMap map;
		if (!reader_->MapSegmentSections(segment, &map))
			return false;
		for (const auto &entry : map)
			Touch(entry.second.contents);
		return true;
	}
	bool
	SymtabCommand(
	    const ByteBuffer &entries, const ByteBuffer &names) override
	{
		// Touch returns true every time, so the && does not keep the names from being read.
		return Touch(entries) && Touch(names);
	}
	unsigned sum = 0;

private:
	bool
	Touch(const ByteBuffer &b)
	{
		// An empty buffer has start equal to end, and the loop body does not run.
		for (const uint8_t *p = b.start; p < b.end; p++)
			sum += *p;
		return true;
	}
	const mach_o::Reader *reader_;
};

void
Add(const testing::Bytes &b, void (*add)(const uint8_t *, size_t, void *),
    void *ctx)
{
	add(b.data(), b.size(), ctx);
}

} // namespace

// Puts one input through two stages: the reader classes directly on the bytes in memory, then
// DumpSymbols on the same bytes through a path. Input that FatReader rejects returns early and
// does not reach the second stage.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	QuietFatReporter fat_reporter;
	mach_o::FatReader fat(&fat_reporter);
	if (!fat.Read(data, size))
		return 0;
	size_t count = 0;
	const SuperFatArch *files = fat.object_files(&count);
	// A fat header can announce many members, so at most four are walked to bound the time spent
	// on one input.
	for (size_t i = 0; i < count && i < 4; i++) {
		const SuperFatArch &arch = files[i];
		QuietReporter reporter;
		mach_o::Reader reader(&reporter);
		if (reader.Read(data + arch.offset,
		        static_cast<size_t>(arch.size), -1, 0)) {
			Toucher toucher(&reader);
			reader.WalkLoadCommands(&toucher);
		}
		// Takes the whole input, unlike the reader above, which gets one member's slice. MachoID
		// finds the member itself from the CPU type and subtype.
		MacFileUtilities::MachoID id(data, size);
		unsigned char out[16];
		if (!id.UUIDCommand(
		        int32_t(arch.cputype), int32_t(arch.cpusubtype), out))
			id.MD5(int32_t(arch.cputype), int32_t(arch.cpusubtype),
			    out);
	}

	// The whole read, through a file in memory made once and rewritten for
	// each input: module identity, DWARF, CFI and STABS hand-off.
	static const int fd = memfd_create("macho", MFD_CLOEXEC);
	// DumpSymbols takes a path, and on Linux this one opens the memory file behind the descriptor.
	static const std::string path = "/proc/self/fd/" + std::to_string(fd);
	if (fd < 0)
		abort();
	// Emptied first, because a shorter input would otherwise keep the tail of a longer one before
	// it: 100 bytes written over 4000 would leave 3900 old ones.
	if (ftruncate(fd, 0) != 0)
		abort();
	if (pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
		DumpSymbols dumper(ALL_SYMBOL_DATA, true);
		if (dumper.Read(path)) {
			for (size_t i = 0; i < count && i < 4; i++) {
				// Reset for each member. Only a successful read hands over a module, and the
				// caller has to delete it.
				Module *module = nullptr;
				if (dumper.SelectObjectFile(i) &&
				    dumper.ReadSymbolData(&module))
					delete module;
			}
		}
	}
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	using testing::MachOWriter;
	// One DWARF 4 unit: a compile unit holding one subprogram.
	const testing::Bytes abbrev = {1, 0x11, 1, 0x03, 0x08, 0, 0, 2, 0x2e, 0,
	    0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0, 0};
	synth::Section info;
	// The leading 28 is the length of what follows it: 7 bytes of unit header (2 + 4 + 1) and 21
	// of entries (1 + 4 + 1 + 2 + 8 + 4 + 1). Change it together with the fields, or the seed
	// stops being a well-formed unit.
	info.U32(28).U16(4).U32(0).U8(8);
	info.U8(1).Str("a.c", 4).U8(2).Str("f", 2).U64(0x1000).U32(0x10).U8(0);
	testing::Bytes x64 = MachOWriter(CPU_TYPE_X86_64, 3, true)
	                         .Segment("__TEXT", 0x1000,
	                             {{"__text", {1, 2, 3, 4}, 0x1000},
	                                 {"__eh_frame", {5, 6, 7, 8}, 0x1010}})
	                         .Segment("__DWARF", 0,
	                             {{"__debug_info", info.bytes(), 0},
	                                 {"__debug_abbrev", abbrev, 0x100}})
	                         .Uuid(testing::Bytes(16, 0xAB))
	                         .Symtab(testing::Bytes(32, 1), 2, {0, 'a', 0})
	                         .Build();
	testing::Bytes ppc =
	    MachOWriter(CPU_TYPE_POWERPC, 0, false, true)
	        .Segment("__TEXT", 0x1000, {{"__text", {1, 2}, 0x1000}})
	        .Command(0x26, {1, 2, 3, 4})
	        .Build();
	testing::Bytes i386 =
	    MachOWriter(CPU_TYPE_X86, 3, false)
	        .Segment("__DATA", 0x2000, {{"__bss", {0, 0}, 0x2000, 1}})
	        .Build();
	// Three seeds are added: a 64-bit little-endian file, a 32-bit big-endian one, and a fat file.
	// The i386 image is used only as a member of the last.
	Add(x64, add, ctx);
	Add(ppc, add, ctx);
	Add(testing::FatFile(
	        {{CPU_TYPE_X86, 3, i386}, {CPU_TYPE_X86_64, 3, x64}}),
	    add, ctx);
}
