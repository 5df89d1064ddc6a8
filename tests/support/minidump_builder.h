// A writer of small minidumps for tests, in either byte order.
//
// Every record is written field by field from the published format's offset
// tables; nothing here shares code or structures with the reader, so a test
// that reads back what it wrote checks the reader against the format, not
// against itself.
//
//   synth::Dump dump(synth::kBig);
//   synth::Stack stack(synth::kBig, 0x7fff0000);
//   stack.Word(64, 0x1234).Word(64, 0x5678);
//   synth::AMD64Ctx ctx;
//   ctx.rip = 0x401000;
//   ctx.rsp = stack.start();
//   dump.SystemInfo(MD_CPU_ARCHITECTURE_AMD64, MD_OS_LINUX)
//       .Thread(7, ctx, &stack)
//       .Module({.base = 0x400000, .size = 0x1000, .name = "/bin/app",
//                .cv = synth::ElfCV{{0x01, 0x02}}});
//   std::string bytes = dump.Bytes();
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "section.h"

namespace synth {

struct U128 {
	uint64_t high = 0, low = 0;
};

// One value type per CPU family: named registers, everything else zero.
struct X86Ctx {
	uint32_t flags = 0x0001003f;
	uint32_t eip = 0, esp = 0, ebp = 0, eax = 0, ebx = 0, ecx = 0, edx = 0,
	         esi = 0, edi = 0;
	uint32_t eflags = 0, cs = 0, ss = 0, gs = 0;
};
struct AMD64Ctx {
	uint32_t flags = 0x0010003f;
	// rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 ... r15, in the record's order.
	std::array<uint64_t, 16> regs{};
	uint64_t rip = 0;
	uint16_t cs = 0, gs = 0;
	uint32_t eflags = 0;
	// vector_register[0] as the reader should see it.
	U128 vector0;
	// First bytes of the 512-byte save area, stored as given.
	std::string flt_save_bytes;
	uint64_t &
	rax()
	{
		return regs[0];
	}
	uint64_t &
	rsp()
	{
		return regs[4];
	}
	uint64_t &
	rbp()
	{
		return regs[5];
	}
};
struct ARMCtx {
	uint32_t flags = 0x40000007;
	std::array<uint32_t, 16> r{};
	uint32_t cpsr = 0;
	uint64_t fpscr = 0;
};
struct ARM64Ctx {
	uint32_t flags = 0x00400007;
	std::array<uint64_t, 33> x{}; // x29 fp, x30 lr, x31 sp, x32 pc
	uint32_t cpsr = 0;
	U128 v0;
	uint32_t fpcr = 0, fpsr = 0;
	uint32_t bcr0 = 0; // stored as given (the reader keeps it raw)
	// The old 796-byte layout, with 64-bit flags (0x80000000 family).
	bool old_layout = false;
	uint64_t old_flags = 0x80000002;
};
struct MIPSCtx {
	uint32_t flags = 0x00040007; // 0x00080007 for mips64
	std::array<uint64_t, 32> r{};
	uint64_t epc = 0;
};
struct PPCCtx {
	uint32_t flags = 0x20000007;
	uint32_t srr0 = 0, lr = 0;
	std::array<uint32_t, 32> gpr{};
};
struct PPC64Ctx {
	uint64_t flags = 0x01000007;
	uint64_t srr0 = 0, lr = 0;
	std::array<uint64_t, 32> gpr{};
};
struct SPARCCtx {
	uint32_t flags = 0x10000007;
	std::array<uint64_t, 32> g_r{};
	uint64_t pc = 0, npc = 0;
};
using Context = std::variant<X86Ctx, AMD64Ctx, ARMCtx, ARM64Ctx, MIPSCtx,
    PPCCtx, PPC64Ctx, SPARCCtx>;

// The record as the format lays it out, in the given byte order.
std::string ContextBytes(const Context &context, Endian endian);

// Malformed variants of a context's location.
struct ContextOpts {
	std::optional<uint32_t> size_override; // location data_size
	std::optional<uint32_t> rva_override;
};

struct PDB70CV {
	uint32_t data1 = 0;
	uint16_t data2 = 0, data3 = 0;
	std::array<uint8_t, 8> data4{};
	uint32_t age = 0;
	std::string pdb_file_name; // a NUL is appended
};
struct PDB20CV {
	uint32_t signature = 0, age = 0;
	std::string pdb_file_name; // a NUL is appended
};
struct ElfCV {
	std::vector<uint8_t> build_id;
};
struct RawCV {
	std::string bytes; // written as they are
};
using CV = std::variant<PDB70CV, PDB20CV, ElfCV, RawCV>;

struct MiscRecord {
	uint32_t data_type = 1;
	bool unicode = false;
	std::string text;          // 8-bit data, written as is
	std::u16string utf16_text; // when unicode
	std::optional<uint32_t> length_override;
};

struct ModuleSpec {
	uint64_t base = 0;
	uint32_t size = 0;
	std::string name; // ASCII, written as UTF-16
	uint32_t timestamp = 0;
	uint32_t checksum = 0;
	std::optional<CV> cv;
	std::optional<MiscRecord> misc;
	// file_version_hi, file_version_lo; with signature 0xfeef04bd and
	// struct_version 0x00010000 unless overridden.
	std::optional<std::pair<uint32_t, uint32_t>> file_version;
	std::optional<uint32_t> version_signature;
	std::optional<uint32_t> struct_version;
};

struct SysInfoOpts {
	uint16_t level = 6, revision = 0;
	uint8_t processors = 4, product_type = 1;
	uint32_t major = 0, minor = 0, build = 0;
	std::optional<std::u16string> csd; // written and pointed at when given
	uint16_t suite_mask = 0;
	// The 24-byte CPU area as six 32-bit words (x86 and arm use these) or
	// two 64-bit words (other architectures).
	std::optional<std::array<uint32_t, 6>> cpu32;
	std::optional<std::array<uint64_t, 2>> cpu64;
};

struct MemInfo {
	uint64_t base = 0, allocation_base = 0;
	uint32_t allocation_protection = 0;
	uint64_t region_size = 0;
	uint32_t state = 0, protection = 0, type = 0;
};

struct MiscInfoSpec {
	uint32_t stream_size = 24;            // 24, 44, 232, 832, 1364 or more
	std::optional<uint32_t> size_of_info; // defaults to stream_size
	uint32_t flags1 = 0, process_id = 0, process_create_time = 0;
	uint32_t process_user_time = 0, process_kernel_time = 0;
	uint32_t processor_max_mhz = 0;
	std::u16string standard_name, daylight_name, build_string, dbg_bld_str;
};

struct UnloadedSpec {
	uint64_t base = 0;
	uint32_t size = 0;
	std::string name;
	uint32_t timestamp = 0;
	uint32_t checksum = 0;
};

struct UnloadedListOpts {
	uint32_t size_of_header = 12;
	uint32_t size_of_entry = 24;
};

// Where the parts of the written dump ended up; filled by Bytes().
struct Layout {
	struct StreamEntry {
		uint32_t type;
		uint32_t rva;
		uint32_t size;
	};
	uint32_t directory_rva = 0;
	std::vector<StreamEntry> streams;
	// File offsets of each thread's context and of each module's record.
	std::vector<uint32_t> thread_context_rvas;
	std::vector<uint32_t> module_record_rvas;
};

class Dump {
public:
	explicit Dump(Endian endian = kLittle) : endian_(endian) {}
	Endian
	endian() const
	{
		return endian_;
	}

	Dump &SystemInfo(
	    uint16_t architecture, uint32_t platform, SysInfoOpts opts = {});
	Dump &Thread(uint32_t tid, const Context &context,
	    const Stack *stack = nullptr, uint64_t teb = 0,
	    ContextOpts opts = {});
	Dump &Memory(const Stack &memory);
	Dump &Memory64(const Stack &memory);
	Dump &Module(ModuleSpec module);
	Dump &Unloaded(UnloadedSpec module);
	Dump &UnloadedOpts(UnloadedListOpts opts);
	Dump &Exception(uint32_t tid, uint32_t code, uint32_t flags,
	    uint64_t address, std::vector<uint64_t> parameters = {},
	    std::optional<Context> context = std::nullopt,
	    ContextOpts opts = {});
	Dump &Assertion(std::u16string expression, std::u16string function,
	    std::u16string file, uint32_t line, uint32_t type);
	Dump &MiscInfo(MiscInfoSpec spec);
	Dump &Dumpkit(uint32_t validity, uint32_t dump_thread_id,
	    uint32_t requesting_thread_id);
	Dump &LinuxMaps(std::string text);
	// Any of the other Linux streams (cpu info, proc status, lsb release,
	// command line, environment, auxv, dso debug): their bytes as given.
	Dump &Linux(uint32_t stream_type, std::string bytes);
	Dump &MemoryInfo(std::vector<MemInfo> entries);
	// Any stream body, for any type, any number of times.
	Dump &Stream(uint32_t type, const Section &body);
	// Four padding bytes after the count of the thread, module or memory list.
	Dump &PadList(uint32_t stream_type);
	Dump &HeaderVersion(uint32_t version);
	Dump &HeaderTimeDateStamp(uint32_t time_date_stamp);

	// Edits applied to the finished bytes, in order, for malformed variants:
	//   dump.Tweak([](std::string *bytes, const synth::Layout &layout) {
	//     synth::Patch32(bytes, layout.streams[0].rva, 0xffffffff, synth::kLittle);
	//   });
	Dump &Tweak(
	    std::function<void(std::string *bytes, const Layout &layout)> edit);

	// Header, directory and streams, with the tweaks applied.
	std::string Bytes();
	const Layout &
	layout() const
	{
		return layout_;
	}

private:
	struct Entry {
		uint32_t type;
		std::function<void(
		    Section &file, uint32_t *rva, uint32_t *size)>
		    emit;
	};
	struct ThreadSpec {
		uint32_t tid;
		Context context;
		std::optional<Stack> stack;
		uint64_t teb;
		ContextOpts opts;
	};
	struct ExceptionSpec {
		uint32_t tid, code, flags;
		uint64_t address;
		std::vector<uint64_t> parameters;
		std::optional<Context> context;
		ContextOpts opts;
	};

	void Once(uint32_t type,
	    std::function<void(Section &, uint32_t *, uint32_t *)> emit);
	bool Has(uint32_t type) const;
	uint32_t WriteString(Section &file, std::u16string_view text);
	void WriteContext(Section &file, const Context &context,
	    const ContextOpts &opts, uint32_t *size, uint32_t *rva);

	Endian endian_;
	uint32_t version_ = 0x0000a793;
	uint32_t time_date_stamp_ = 0;
	std::vector<Entry> entries_;
	std::vector<ThreadSpec> threads_;
	std::vector<Stack> memory_;
	std::vector<Stack> memory64_;
	std::vector<ModuleSpec> modules_;
	std::vector<UnloadedSpec> unloaded_;
	UnloadedListOpts unloaded_opts_;
	std::vector<uint32_t> padded_;
	std::vector<std::function<void(std::string *, const Layout &)>> tweaks_;
	Layout layout_;
};

// Overwrites a 32- or 64-bit value in finished bytes.
void Patch32(std::string *bytes, size_t offset, uint32_t value, Endian endian);
void Patch64(std::string *bytes, size_t offset, uint64_t value, Endian endian);

// The text of an ASCII string as UTF-16 units.
std::u16string U16(std::string_view ascii);

} // namespace synth
