// Reads every stream of a dump made of arbitrary bytes, and asks every
// object for everything it answers.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "dumpkit/processor/minidump/basic_code_modules.h"
#include "dumpkit/processor/minidump/byte_stream.h"
#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/minidump/minidump_thread.h"
#include "fuzz_quiet.h"
#include "fuzz_support.h"
#include "minidump_builder.h"
#include "processor/minidump/linux_maps.h"
#include "processor/minidump/minidump_info.h"
#include "processor/minidump/minidump_memory.h"
#include "processor/minidump/minidump_module_list.h"
#include "processor/minidump/minidump_unloaded_module.h"

namespace {

using namespace dumpkit;

// Tries each read width around an address and ignores the results, since only the reading itself
// is under test. The offsets 1 and 3 make unaligned reads likely, and address - 8 can fall before
// the region or, for an address below 8, wrap to the top of the 64-bit range. A null region is
// accepted so that callers can pass a lookup result straight in.
void
Probe(const MemoryRegion *region, uint64_t address)
{
	if (!region)
		return;
	uint8_t v8;
	uint16_t v16;
	uint32_t v32;
	uint64_t v64;
	region->GetMemoryAtAddress(address, &v8);
	region->GetMemoryAtAddress(address + 1, &v16);
	region->GetMemoryAtAddress(address + 3, &v32);
	region->GetMemoryAtAddress(address - 8, &v64);
}

// Takes null because a thread or an exception may have no readable context. The getters may fail,
// so ip and sp are never read afterwards.
void
Context(const DumpContext *context)
{
	if (!context)
		return;
	uint64_t ip, sp;
	context->GetInstructionPointer(&ip);
	context->GetStackPointer(&sp);
	context->GetContextCPU();
}

// Serves both the loaded and the unloaded module list through their common interface. Each module
// is also looked up by its own base address, which drives the address search with values the list
// itself holds.
void
Modules(const CodeModules *modules)
{
	if (!modules)
		return;
	// The count comes from the input, so the limit of 64 keeps one run short however many entries
	// a list claims.
	for (unsigned int i = 0; i < modules->module_count() && i < 64; i++) {
		const CodeModule *module = modules->GetModuleAtIndex(i);
		if (!module)
			continue;
		module->code_file();
		module->code_identifier();
		module->debug_file();
		module->debug_identifier();
		module->version();
		modules->GetModuleForAddress(module->base_address());
		modules->GetModuleAtSequence(i);
	}
	modules->GetMainModule();
	// The caller owns the copy, hence the unique_ptr; the shrunk ranges are asked of the copy and
	// not of the original list.
	std::unique_ptr<const CodeModules> copy(modules->Copy());
	if (copy)
		copy->GetShrunkRangeModules();
}

} // namespace

// Feeds the same input first to the two maps parsers as text and then to the dump reader as a
// binary file. Disagreement between results ends in abort(), which the fuzzer reports as a crash;
// input that is merely refused returns 0.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	dumpkit_test::FuzzQuiet();
	SetLogSeverityEnabled(LogStream::SEVERITY_INFO, false);
	SetLogSeverityEnabled(LogStream::SEVERITY_ERROR, false);

	// The views parsed below point into this string, so it must stay unchanged and alive for as
	// long as they are used.
	const std::string bytes(reinterpret_cast<const char *>(data), size);
	std::vector<MappedMemoryRegion> regions;
	const bool parsed = ParseProcMaps(bytes, &regions);
	// The dump reader's one-pass reading agrees with the parser, and its
	// paths are views of the input.
	std::vector<MinidumpLinuxMaps> views;
	// Both parsers must accept or refuse the same text, and on success give equally many entries,
	// which lets the loop below compare them index by index.
	if (ParseProcMapsViews(bytes, &views) != parsed ||
	    (parsed && views.size() != regions.size()))
		abort();
	for (size_t i = 0; i < views.size(); i++) {
		// An empty path may point anywhere, so only a path with characters must lie wholly inside
		// bytes.
		const std::string_view path = views[i].GetPathname();
		if (path != regions[i].path || views[i].GetBase() !=
		        regions[i].start || views[i].GetEnd() != regions[i].end ||
		    (!path.empty() && (path.data() < bytes.data() ||
		        path.data() + path.size() > bytes.data() + bytes.size())))
			abort();
	}

	ByteStream stream(data, size);
	Minidump dump(stream);
	if (!dump.Read())
		return 0;

	// Each stream getter may return null, for a stream that is absent or refused, so every block
	// tests its pointer before use.
	if (MinidumpSystemInfo *info = dump.GetSystemInfo()) {
		info->GetOS();
		info->GetCSDVersion();
		info->GetCPUVendor();
	}
	if (MinidumpThreadList *threads = dump.GetThreadList()) {
		for (unsigned int i = 0; i < threads->thread_count() && i < 64;
		     i++) {
			MinidumpThread *thread = threads->GetThreadAtIndex(i);
			if (!thread)
				continue;
			MinidumpMemoryRegion *memory = thread->GetMemory();
			// Starting 8 past the base makes the 8-byte read in Probe begin exactly at the
			// region's first byte.
			if (memory)
				Probe(memory, memory->GetBase() + 8);
			Context(thread->GetContext());
		}
	}
	// The casts give both lists one pointer type, which the braced list needs; either may be null.
	for (MinidumpMemoryListBase *list :
	    {static_cast<MinidumpMemoryListBase *>(dump.GetMemoryList()),
	        static_cast<MinidumpMemoryListBase *>(
	            dump.GetMemory64List())}) {
		if (!list)
			continue;
		for (unsigned int i = 0; i < list->region_count() && i < 64;
		     i++) {
			MinidumpMemoryRegion *region =
			    list->GetMemoryRegionAtIndex(i);
			if (!region)
				continue;
			Probe(region, region->GetBase());
			// The lookup one byte past the base may find another region that overlaps this one, or
			// none when the region is a single byte long; Probe accepts both outcomes.
			Probe(list->GetMemoryRegionForAddress(
			          region->GetBase() + 1),
			    region->GetBase() + 1);
		}
	}
	if (MinidumpException *exception = dump.GetException()) {
		uint32_t tid;
		exception->GetThreadID(&tid);
		Context(exception->GetContext());
	}
	Modules(dump.GetModuleList());
	Modules(dump.GetUnloadedModuleList());
	if (MinidumpAssertion *assertion = dump.GetAssertion())
		assertion->expression();
	if (MinidumpMiscInfo *misc = dump.GetMiscInfo())
		misc->build_string();
	if (MinidumpDumpkitInfo *info = dump.GetDumpkitInfo()) {
		uint32_t tid;
		info->GetDumpThreadID(&tid);
		info->GetRequestingThreadID(&tid);
	}
	if (MinidumpMemoryInfoList *infos = dump.GetMemoryInfoList()) {
		for (unsigned int i = 0; i < infos->info_count() && i < 64;
		     i++) {
			const MinidumpMemoryInfo *info =
			    infos->GetMemoryInfoAtIndex(i);
			if (info)
				infos->GetMemoryInfoForAddress(info->GetBase());
		}
	}
	if (MinidumpLinuxMapsList *maps = dump.GetLinuxMapsList()) {
		for (unsigned int i = 0; i < maps->get_maps_count() && i < 64;
		     i++) {
			const MinidumpLinuxMaps *map =
			    maps->GetLinuxMapsAtIndex(i);
			// A mapping of positive size is found at its start,
			// by itself or by one before it in stream order.
			const MinidumpLinuxMaps *found = map && map->GetEnd() >
			        map->GetBase()
			    ? maps->GetLinuxMapsForAddress(map->GetBase())
			    : nullptr;
			if (map && map->GetEnd() > map->GetBase() &&
			    (found == nullptr || found > map ||
			        found->GetBase() > map->GetBase() ||
			        found->GetEnd() <= map->GetBase()))
				abort();
		}
	}
	return 0;
}

// Seeds: small dumps of each CPU family and stream kind, in both byte orders.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// The pointer handed to add is good only during the call, because the strings passed in are
	// temporaries.
	auto emit = [&](const std::string &bytes) {
		add(reinterpret_cast<const uint8_t *>(bytes.data()),
		    bytes.size(), ctx);
	};
	struct Family {
		uint16_t architecture;
		synth::Context context;
	};
	// ARM64 appears twice in the table, under 12 with the default context layout and under 0x8003
	// with the old one.
	synth::ARM64Ctx old_arm64;
	old_arm64.old_layout = true;
	const Family families[] = {
	    {0, synth::X86Ctx{}},
	    {9, synth::AMD64Ctx{}},
	    {5, synth::ARMCtx{}},
	    {12, synth::ARM64Ctx{}},
	    {0x8003, old_arm64},
	    {1, synth::MIPSCtx{}},
	    {3, synth::PPCCtx{}},
	    {0x8002, synth::PPC64Ctx{}},
	    {0x8001, synth::SPARCCtx{}},
	};
	for (synth::Endian endian : {synth::kLittle, synth::kBig}) {
		for (const Family &family : families) {
			synth::Dump dump(endian);
			// The stack holds two 64-bit words and one 32-bit word, 20 bytes in all, starting at
			// 0x7fff0000. Only the first thread gets it, so the second covers a thread without
			// stack memory of its own.
			synth::Stack stack(endian, 0x7fff0000);
			stack.Word(64, 0x401000)
			    .Word(64, 0x7fff0100)
			    .Word(32, 7);
			dump.SystemInfo(
			        family.architecture, 0x8201, {.csd = u"x"})
			    .Thread(1, family.context, &stack)
			    .Thread(2, family.context)
			    .Memory(stack)
			    .Exception(1, 11, 0, 0x10, {1, 2}, family.context);
			emit(dump.Bytes());
		}
		// One dump gathers the stream kinds that do not depend on the CPU. Its three modules each
		// carry a different kind of CodeView record, and their bases lie 0x100000 apart with sizes
		// of 0x1000, so none overlap.
		synth::Dump modules(endian);
		modules.SystemInfo(0, 2)
		    .Module({.base = 0x400000,
		        .size = 0x1000,
		        .name = "C:\\a.exe",
		        .timestamp = 5,
		        .cv =
		            synth::PDB70CV{.age = 1, .pdb_file_name = "a.pdb"},
		        .file_version = std::make_pair(1u, 2u)})
		    .Module({.base = 0x500000,
		        .size = 0x1000,
		        .name = "b.dll",
		        .cv = synth::PDB20CV{.signature = 3,
		            .age = 4,
		            .pdb_file_name = "b.pdb"},
		        .misc = synth::MiscRecord{.unicode = true,
		            .utf16_text = u"b.pdb"}})
		    .Module({.base = 0x600000,
		        .size = 0x1000,
		        .name = "/c.so",
		        .cv = synth::ElfCV{{1, 2, 3}}})
		    .Unloaded(
		        {.base = 0x700000, .size = 0x1000, .name = "d.dll"})
		    .Assertion(u"e", u"f", u"g", 1, 2)
		    .MiscInfo({.stream_size = 1364,
		        .standard_name = u"s",
		        .build_string = u"b"})
		    .Dumpkit(3, 1, 2)
		    .MemoryInfo({{.base = 0x1000, .region_size = 0x1000}})
		    .LinuxMaps(
		        "00400000-00401000 r-xp 00000000 08:01 10 /bin/app\n");
		// The 64-bit memory list goes into this dump, while the family dumps above use the
		// ordinary memory list, so the seeds reach both.
		synth::Stack region(endian, 0x900000);
		region.Fill(64, 0xcc);
		modules.Memory64(region);
		emit(modules.Bytes());
	}
}
