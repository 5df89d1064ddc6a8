/*
 * Turns a minidump into a ProcessState: system description, crash reason, modules and one call
 * stack for each thread walked. Process first gathers what the dump says about the process, then
 * goes through the thread list, choosing a register context and a stack region for a thread and
 * handing both to a Stackwalker. The walks share the symbolizer, a budget and the lazily read
 * executable ranges. The CPU name that GetCPUInfo stores is needed later for finding the program
 * entry and choosing a walker, so it must run before them.
 */
#include "dumpkit/processor/walk/minidump_processor.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dumpkit/byte_cursor.h"
#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/code_module.h"
#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/minidump/logging.h"
#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/minidump/minidump_format.h"
#include "dumpkit/processor/minidump/minidump_thread.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "dumpkit/processor/walk/process_state.h"
#include "processor/minidump/linux_maps.h"
#include "processor/minidump/minidump_info.h"
#include "processor/minidump/minidump_memory.h"
#include "processor/minidump/minidump_module_list.h"
#include "processor/minidump/minidump_unloaded_module.h"
#include "processor/walk/exploitability.h"
#include "processor/walk/stack_frame_symbolizer.h"
#include "processor/walk/stackwalker.h"

namespace dumpkit {
namespace {

// How a thread's log lines name it: "PATH:INDEX/COUNT", then " id 0x..."
// once its identifier is known.
struct ThreadDescription {
	Minidump *dump;
	unsigned int index;
	unsigned int count;
	uint32_t id = 0;
	bool has_id = false;
};

std::ostream &
operator<<(std::ostream &out, const ThreadDescription &d)
{
	out << d.dump->path() << ":" << int(d.index) << "/" << int(d.count);
	if (d.has_id)
		out << " id " << HexString(d.id);
	return out;
}

// The context's stack pointer, for the CPU families Linux runs on.
bool
ContextStackPointer(DumpContext &context, uint64_t *sp)
{
	// The context's CPU type tells which accessor applies. When that accessor gives null, the
	// function fails and sp stays unwritten, so callers must test the result before using it.
	switch (context.GetContextCPU()) {
	case 0x00010000:
		if (!context.GetContextX86())
			return false;
		*sp = context.GetContextX86()->esp;
		return true;
	case 0x00100000:
		if (!context.GetContextAMD64())
			return false;
		*sp = context.GetContextAMD64()->rsp;
		return true;
	case 0x40000000:
		if (!context.GetContextARM())
			return false;
		*sp = context.GetContextARM()->iregs[MD_CONTEXT_ARM_REG_SP];
		return true;
	case 0x00400000:
		if (!context.GetContextARM64())
			return false;
		*sp = context.GetContextARM64()->iregs[MD_CONTEXT_ARM64_REG_SP];
		return true;
	// Both MIPS types are read through the same context structure.
	case 0x00040000:
	case 0x00080000:
		if (!context.GetContextMIPS())
			return false;
		*sp = context.GetContextMIPS()->iregs[MD_CONTEXT_MIPS_REG_SP];
		return true;
	default:
		return false;
	}
}

struct Name {
	uint32_t code;
	const char *name;
};

// Keyed by the top byte of the cpuid value.
const Name kARMVendors[] = {{0x41, "ARM"}, {0x51, "Qualcomm"},
    {0x56, "Marvell"}, {0x69, "Intel/Marvell"}};

// Keyed by cpuid with the mask 0xff00fff0 applied, so a new entry must have zeros in the
// masked-out digits or it can never match.
const Name kARMParts[] = {{0x4100c050, "Cortex-A5"}, {0x4100c080, "Cortex-A8"},
    {0x4100c090, "Cortex-A9"}, {0x4100c0f0, "Cortex-A15"},
    {0x4100c140, "Cortex-R4"}, {0x4100c150, "Cortex-R5"},
    {0x4100b360, "ARM1136"}, {0x4100b560, "ARM1156"}, {0x4100b760, "ARM1176"},
    {0x4100b020, "ARM11-MPCore"}, {0x41009260, "ARM926"},
    {0x41009460, "ARM946"}, {0x41009660, "ARM966"}, {0x510006f0, "Krait"},
    {0x510000f0, "Scorpion"}};

// A name's position is its bit number in the hwcaps word, so the order must be kept: bit 0 is
// "swp", bit 12 is "neon".
const char *const kARMFeatures[] = {"swp", "half", "thumb", "26bit", "fastmult",
    "fpa", "vfpv2", "edsp", "java", "iwmmxt", "crunch", "thumbee", "neon",
    "vfpv3", "vfpv3d16", "tls", "vfpv4", "idiva", "idivt"};

const char *
FindName(const Name *table, size_t count, uint32_t code)
{
	for (size_t i = 0; i < count; ++i)
		if (table[i].code == code)
			return table[i].name;
	// Null tells the caller to print the number instead.
	return nullptr;
}

std::string
Format(const char *format, uint32_t value)
{
	char buffer[32];
	std::snprintf(buffer, sizeof(buffer), format, value);
	return buffer;
}

// Builds text such as "ARMv7 ARM Cortex-A9 features: swp,neon". A cpuid or hwcaps of zero leaves
// its part out.
void
GetARMCpuInfo(const MDRawSystemInfo &raw, std::string *cpu_info)
{
	*cpu_info += "ARMv" + std::to_string(raw.processor_level);
	uint32_t cpuid = raw.cpu.arm_cpu_info.cpuid;
	if (cpuid) {
		uint32_t vendor = cpuid >> 24;
		const char *vendor_name =
		    FindName(kARMVendors, std::size(kARMVendors), vendor);
		*cpu_info += " ";
		*cpu_info +=
		    vendor_name ? vendor_name : Format("vendor(0x%x)", vendor);
		// Keeps the vendor byte and the part number and drops the variant and revision digits, so
		// revisions of a core share one entry: 0x410fc091 becomes 0x4100c090, "Cortex-A9".
		uint32_t part = cpuid & 0xff00fff0;
		const char *part_name =
		    FindName(kARMParts, std::size(kARMParts), part);
		*cpu_info += " ";
		*cpu_info += part_name ? part_name : Format("part(0x%x)", part);
	}
	uint32_t hwcaps = raw.cpu.arm_cpu_info.elf_hwcaps;
	if (hwcaps) {
		*cpu_info += " features: ";
		bool first = true;
		// Bits beyond the end of the table are ignored.
		for (size_t bit = 0; bit < std::size(kARMFeatures); ++bit) {
			if (!(hwcaps & (1u << bit)))
				continue;
			if (!first)
				*cpu_info += ",";
			*cpu_info += kARMFeatures[bit];
			first = false;
		}
	}
}

} // namespace

MinidumpProcessor::MinidumpProcessor(
    SymbolSupplier *supplier, SourceLineResolverInterface *resolver)
    : frame_symbolizer_(new StackFrameSymbolizer(supplier, resolver)),
      own_frame_symbolizer_(true), enable_exploitability_(false),
      enable_objdump_(false)
{}

MinidumpProcessor::~MinidumpProcessor()
{
	// The flag is set by the constructor above, which allocates the symbolizer itself.
	if (own_frame_symbolizer_)
		delete frame_symbolizer_;
}

namespace {

// The program's entry address, as the auxiliary vector that a Linux dump
// holds gives it (AT_ENTRY), or 0 when the dump holds none: pairs of words
// (type, value) of the process's word size in the dump's byte order, up to
// the pair of type 0. The dump's reading position is kept.
uint64_t
ProgramEntry(Minidump *dump, const std::string &cpu)
{
	constexpr uint64_t kAtNull = 0, kAtEntry = 9;
	// The kernel's vector is a few hundred bytes.
	constexpr uint32_t kMaxBytes = 64 * 1024;
	// The vector does not state its own word size, so it is derived from the CPU name. These
	// strings must match those GetCPUInfo writes; for another name the entry is reported as 0.
	size_t word;
	if (cpu == "amd64" || cpu == "arm64" || cpu == "mips64" ||
	    cpu == "ppc64")
		word = 8;
	else if (cpu == "x86" || cpu == "arm" || cpu == "mips" || cpu == "ppc")
		word = 4;
	else
		return 0;
	const off_t saved = dump->Tell();
	uint64_t entry = 0;
	uint32_t length = 0;
	// The length comes from the dump, so it is limited before a buffer of that size is allocated.
	if (dump->SeekToStreamType(MD_LINUX_AUXV, &length) &&
	    length <= kMaxBytes) {
		std::vector<uint8_t> bytes(length);
		if (dump->ReadBytes(bytes.data(), length)) {
			ByteCursor cursor = dump->Cursor(bytes.data(), length);
			// Reads one word and widens a 32-bit one, so the loop below is the same for both
			// sizes.
			auto read = [&](uint64_t *value) {
				uint32_t v32;
				if (word == 8)
					return cursor.ReadU64(value);
				if (!cursor.ReadU32(&v32))
					return false;
				*value = v32;
				return true;
			};
			uint64_t type, value;
			// Both halves of a pair are read before the type is tested, which keeps the cursor on
			// pair boundaries. The pairs (6, 4096), (9, 0x401000), (0, 0) give 0x401000, and a
			// vector cut short simply ends the loop.
			while (read(&type) && read(&value) && type != kAtNull)
				if (type == kAtEntry) {
					entry = value;
					break;
				}
		}
	}
	// A position of -1 means Tell failed, so there is nothing to go back to.
	if (saved != -1)
		dump->SeekSet(saved);
	return entry;
}

} // namespace

// A missing header or thread list, an unreadable thread or a second requesting thread ends the
// processing at once with its own error code. What was gathered until then stays in process_state.
// Other missing streams are merely noted in the log.
ProcessResult
MinidumpProcessor::Process(
    Minidump *dump, ProcessState *process_state, bool walk_crashed_thread_only)
{
	DUMPKIT_CHECK(dump && process_state,
	    "MinidumpProcessor::Process requires a dump and a state");
	// Lets a state be used again without mixing in results of an earlier dump.
	process_state->Clear();

	const MDRawHeader *header = dump->header();
	if (!header) {
		BPLOG(ERROR) << "Minidump " << dump->path() << " has no header";
		return PROCESS_ERROR_NO_MINIDUMP_HEADER;
	}
	process_state->time_date_stamp_ = header->time_date_stamp;

	// Failure of these three is not fatal: the results go into the log line below, and the fields
	// keep the empty or zero values that the getters set first.
	bool has_process_create_time =
	    GetProcessCreateTime(dump, &process_state->process_create_time_);
	bool has_cpu_info = GetCPUInfo(dump, &process_state->system_info_);
	bool has_os_info = GetOSInfo(dump, &process_state->system_info_);

	uint32_t dump_thread_id = 0, requesting_thread_id = 0;
	bool has_dump_thread = false, has_requesting_thread = false;
	MinidumpDumpkitInfo *dumpkit_info = dump->GetDumpkitInfo();
	if (dumpkit_info) {
		has_dump_thread =
		    dumpkit_info->GetDumpThreadID(&dump_thread_id);
		has_requesting_thread =
		    dumpkit_info->GetRequestingThreadID(&requesting_thread_id);
	}

	MinidumpException *exception = dump->GetException();
	if (exception) {
		// With an exception present, its thread takes the place of the one named by the Dumpkit
		// info. If the exception gives no thread ID, has_requesting_thread becomes false even when
		// the info had named one.
		process_state->crashed_ = true;
		has_requesting_thread =
		    exception->GetThreadID(&requesting_thread_id);
		// This also fills crash_address_, which the stack overflow test in the thread loop
		// compares with the stack pointer.
		process_state->crash_reason_ =
		    GetCrashReason(dump, &process_state->crash_address_);
	}
	process_state->assertion_ = GetAssertion(dump);

	MinidumpModuleList *module_list = dump->GetModuleList();
	if (module_list) {
		process_state->modules_ = module_list->Copy();
		if (process_state->modules_)
			process_state->shrunk_range_modules_ =
			    process_state->modules_->GetShrunkRangeModules();
		for (const auto &module :
		    process_state->shrunk_range_modules_) {
			BPLOG(INFO)
			    << "The range for module " << module->code_file()
			    << " was shrunk down by "
			    << HexString(module->shrink_down_delta())
			    << " bytes. ";
		}
	}
	MinidumpUnloadedModuleList *unloaded_module_list =
	    dump->GetUnloadedModuleList();
	if (unloaded_module_list)
		process_state->unloaded_modules_ = unloaded_module_list->Copy();

	MinidumpMemoryList *memory_list = dump->GetMemoryList();
	if (memory_list)
		BPLOG(INFO) << "Found " << memory_list->region_count()
		            << " memory regions.";
	MinidumpMemory64List *memory64_list = dump->GetMemory64List();
	if (memory64_list)
		BPLOG(INFO) << "Found " << memory64_list->region_count()
		            << " memory64 regions.";

	MinidumpThreadList *threads = dump->GetThreadList();
	// Modules and crash reason are already in the state at this point and remain there.
	if (!threads) {
		BPLOG(ERROR)
		    << "Minidump " << dump->path() << " has no thread list";
		return PROCESS_ERROR_NO_THREAD_LIST;
	}

	BPLOG(INFO) << "Minidump " << dump->path() << " has "
	            << (has_cpu_info ? "" : "no ") << "CPU info, "
	            << (has_os_info ? "" : "no ") << "OS info, "
	            << (dumpkit_info ? "" : "no ") << "Dumpkit info, "
	            << (exception ? "" : "no ") << "exception, "
	            << (module_list ? "" : "no ") << "module list, "
	            << "thread list, " << (has_dump_thread ? "" : "no ")
	            << "dump thread, " << (has_requesting_thread ? "" : "no ")
	            << "requesting thread, and "
	            << (has_process_create_time ? "" : "no ")
	            << "process create time";

	unsigned int thread_count = threads->thread_count();
	frame_symbolizer_->Reset();

	bool found_requesting_thread = false, interrupted = false;
	// One budget for the whole dump: the walkers get a pointer to this object, so it must live
	// until the thread loop ends.
	WalkBudget budget = Stackwalker::NewDumpBudget();
	// The process's executable mappings, when the dump lists them (its
	// Linux maps, else its memory information): a scan takes no word
	// outside them for a return address, and in a module without symbols
	// only they say a word is code. Read when a walk first scans: a dump
	// whose walks never scan costs no reading of its maps, however many
	// it lists.
	struct MapsRanges : Stackwalker::ExecutableRangesSource {
		explicit MapsRanges(Minidump *dump) : dump(dump) {}
		const std::vector<std::pair<uint64_t, uint64_t>> *
		Get() override
		{
			if (read)
				return ranges;
			// Set before the reading starts, so a dump that lists no mappings is asked just once
			// and later calls return the same null.
			read = true;
			MinidumpLinuxMapsList *maps = dump->GetLinuxMapsList();
			// The Linux maps come first; the memory information is consulted when they are absent
			// or empty.
			if (maps && maps->get_maps_count() > 0) {
				ranges = &maps->executable_ranges();
				return ranges;
			}
			MinidumpMemoryInfoList *infos =
			    dump->GetMemoryInfoList();
			if (!infos || infos->info_count() == 0)
				return ranges;
			for (unsigned int i = 0; i < infos->info_count(); ++i) {
				const MinidumpMemoryInfo *info =
				    infos->GetMemoryInfoAtIndex(i);
				// An empty region would add a range that holds no address.
				if (!info || !info->IsExecutable() ||
				    info->GetSize() == 0)
					continue;
				const uint64_t base = info->GetBase();
				// A region reaching past the top of the address space is cut off there instead of
				// wrapping round: base 0xfffffffffffff000 with size 0x2000 ends at UINT64_MAX.
				const uint64_t end =
				    info->GetSize() > UINT64_MAX - base
				    ? UINT64_MAX
				    : base + info->GetSize();
				own.emplace_back(base, end);
			}
			// Sorted, those that overlap or touch merged.
			std::sort(own.begin(), own.end());
			std::vector<std::pair<uint64_t, uint64_t>> merged;
			// [0x1000, 0x2000) and [0x2000, 0x3000) become [0x1000, 0x3000). The larger end is
			// kept because a range sorted later may lie wholly inside the one before it.
			for (const auto &r : own)
				if (!merged.empty() &&
				    r.first <= merged.back().second)
					merged.back().second = std::max(
					    merged.back().second, r.second);
				else
					merged.push_back(r);
			own.swap(merged);
			// The pointer is set even if no region was executable: an empty list says that nothing
			// is code, while null says that the dump does not tell.
			ranges = &own;
			return ranges;
		}
		Minidump *dump;
		bool read = false;
		const std::vector<std::pair<uint64_t, uint64_t>> *ranges =
		    nullptr;
		// Storage for ranges built from the memory information. It must outlast the walks, so the
		// object is declared outside the thread loop.
		std::vector<std::pair<uint64_t, uint64_t>> own;
	} executable(dump);
	const uint64_t program_entry =
	    ProgramEntry(dump, process_state->system_info_.cpu);
	// Threads that are skipped get no entry in threads_, so index counts the dump's threads and
	// not the stacks in the state.
	for (unsigned int index = 0; index < thread_count; ++index) {
		// Formatted only into a log line that is made.
		ThreadDescription description{dump, index, thread_count};

		MinidumpThread *thread = threads->GetThreadAtIndex(index);
		if (!thread) {
			BPLOG(ERROR)
			    << "Could not get thread for " << description;
			return PROCESS_ERROR_GETTING_THREAD;
		}
		uint32_t thread_id;
		if (!thread->GetThreadID(&thread_id)) {
			BPLOG(ERROR)
			    << "Could not get thread ID for " << description;
			return PROCESS_ERROR_GETTING_THREAD_ID;
		}
		description.id = thread_id;
		description.has_id = true;
		BPLOG(INFO) << "Looking at thread " << description;

		// The thread that wrote the dump is not of interest.
		if (has_dump_thread && thread_id == dump_thread_id)
			continue;

		// May be null; the uses below test for that before reading registers.
		DumpContext *context = thread->GetContext();
		const bool requesting =
		    has_requesting_thread && thread_id == requesting_thread_id;
		if (requesting) {
			// The requesting thread must be unique, since the state has room for one index.
			if (found_requesting_thread) {
				BPLOG(ERROR) << "Duplicate requesting thread: "
				             << description;
				return PROCESS_ERROR_DUPLICATE_REQUESTING_THREADS;
			}
			found_requesting_thread = true;
			// The index this stack will have once it is pushed below, not its place in the dump:
			// if the dump thread at 0 was skipped, a requesting thread at 1 gets index 0.
			process_state->requesting_thread_ =
			    int32_t(process_state->threads_.size());
			// crashed_ is set just when exception is non-null, so exception can be used here
			// without another test.
			if (process_state->crashed_) {
				// The exception context holds the registers at the fault.
				DumpContext *exception_context =
				    exception->GetContext();
				context = exception_context
				    ? exception_context
				    : static_cast<DumpContext *>(
				          thread->GetContext());
			}
		} else if (walk_crashed_thread_only) {
			// Reached for the threads that are not the requesting one, so with this option the
			// state holds at most one stack.
			continue;
		}

		MemoryRegion *thread_memory = thread->GetMemory();
		uint64_t lookup_address = 0;
		bool look_up = false;
		if (!thread_memory) {
			// The thread has no memory of its own, but its descriptor still says where the stack
			// began, and a memory list may hold that address.
			lookup_address = thread->GetStartOfStackMemoryRange();
			look_up = true;
		} else if (context && thread->thread()) {
			// A stack pointer outside the recorded stack (a signal stack, say)
			// means the memory around it is the stack that was in use.
			uint64_t sp = 0;
			// This check knows the x86 and AMD64 stack pointers. For other CPUs sp stays 0 and the
			// recorded stack is used as it is.
			uint32_t cpu = context->GetContextCPU();
			if (cpu == 0x00010000 && context->GetContextX86())
				sp = context->GetContextX86()->esp;
			if (cpu == 0x00100000 && context->GetContextAMD64())
				sp = context->GetContextAMD64()->rsp;
			const MDMemoryDescriptor &stack =
			    thread->thread()->stack;
			// Comparing the offset with the size avoids computing an end address that could
			// overflow. For a stack at 0x7000 of 0x1000 bytes, 0x7fff is inside and 0x8000 is
			// outside.
			if (sp != 0 &&
			    (sp < stack.start_of_memory_range ||
			        sp - stack.start_of_memory_range >=
			            stack.memory.data_size)) {
				lookup_address = sp;
				look_up = true;
			}
		}
		// When no listed region holds the stack pointer (a stack overflow
		// leaves it just below the lowest mapped stack byte, where no dump
		// can hold memory), the thread's own stack is still the stack it
		// ran on: the walk recovers the callers from it.
		MemoryRegion *own_memory = thread_memory;
		// The 64-bit list is used when there is no ordinary memory list, not when a lookup in that
		// list fails. A failed lookup leaves thread_memory null, which the fallback below repairs
		// if the thread had a stack.
		if (look_up) {
			if (memory_list) {
				if (lookup_address)
					thread_memory =
					    memory_list
					        ->GetMemoryRegionForAddress(
					            lookup_address);
			} else if (memory64_list) {
				if (lookup_address)
					thread_memory =
					    memory64_list
					        ->GetMemoryRegionForAddress(
					            lookup_address);
			}
		}
		if (!thread_memory)
			thread_memory = own_memory;
		// Logged without giving up: the thread still goes on to a walker and gets its entry in the
		// state.
		if (!thread_memory)
			BPLOG(ERROR) << "No memory region for " << description;

		std::unique_ptr<Stackwalker> walker(
		    Stackwalker::StackwalkerForCPU(&process_state->system_info_,
		        context, thread_memory, process_state->modules_,
		        process_state->unloaded_modules_, frame_symbolizer_));
		auto stack = std::make_unique<CallStack>();
		// Without a walker the stack stays empty but is pushed all the same, which keeps
		// requesting_thread_ pointing at the right entry.
		if (!walker) {
			BPLOG(ERROR) << "No stackwalker for " << description;
		} else {
			walker->set_budget(&budget, requesting);
			walker->set_executable_ranges_source(&executable);
			walker->set_program_entry(program_entry);
			// A fault next to the crashed thread's stack pointer is
			// a stack overflow: its scans must cross frames of any
			// size the recursion (or what it called) left.
			uint64_t sp;
			if (requesting && process_state->crashed_ && context &&
			    ContextStackPointer(*context, &sp)) {
				const uint64_t fault =
				    process_state->crash_address_;
				// The values are unsigned, so the smaller is taken from the larger: a fault at
				// 0x6ff8 with sp at 0x7000 is 8 bytes away, and so is one at 0x7008.
				const uint64_t distance =
				    fault > sp ? fault - sp : sp - fault;
				walker->set_overflow_scan(distance <
				    Stackwalker::kOverflowFaultDistance);
			}
			// An interrupted walk does not stop the loop. The other threads are still walked, and
			// the interruption is reported once after them.
			if (!walker->Walk(stack.get(),
			        &process_state->modules_without_symbols_,
			        &process_state
			             ->modules_with_corrupt_symbols_)) {
				BPLOG(INFO) << "Stackwalker interrupt (missing "
				               "symbols?) at "
				            << description;
				interrupted = true;
			}
		}
		stack->set_tid(thread_id);
		// The two vectors grow together, so the same index gives a thread's stack and its memory
		// region. The region may be null.
		process_state->threads_.push_back(stack.release());
		process_state->thread_memory_regions_.push_back(thread_memory);
	}

	// This return comes before the two steps below, so an interrupted run neither checks for a
	// missing requesting thread nor rates exploitability.
	if (interrupted) {
		BPLOG(INFO) << "Processing interrupted for " << dump->path();
		return PROCESS_SYMBOL_SUPPLIER_INTERRUPTED;
	}
	// Not an error for the caller: the index is set to -1 and processing goes on. A requesting
	// thread that is also the dump thread ends up here, because the loop skips it before comparing
	// IDs.
	if (has_requesting_thread && !found_requesting_thread) {
		BPLOG(ERROR) << "Minidump indicated requesting thread "
		             << HexString(requesting_thread_id)
		             << ", not found in " << dump->path();
		process_state->requesting_thread_ = -1;
	}

	process_state->exploitability_ = EXPLOITABILITY_NOT_ANALYZED;
	if (enable_exploitability_) {
		// A null engine is reported as EXPLOITABILITY_ERR_NOENGINE, which keeps it apart from an
		// analysis that was not asked for.
		std::unique_ptr<Exploitability> engine(
		    Exploitability::ExploitabilityForPlatform(
		        dump, process_state, enable_objdump_));
		process_state->exploitability_ = engine
		    ? engine->CheckExploitability()
		    : EXPLOITABILITY_ERR_NOENGINE;
	}

	BPLOG(INFO) << "Processed " << dump->path();
	return PROCESS_OK;
}

// Clears the two strings first, so they are empty when the dump has no system information. The
// short names written to info->cpu are compared literally in ProgramEntry, so the two must change
// together.
bool
MinidumpProcessor::GetCPUInfo(Minidump *dump, SystemInfo *info)
{
	DUMPKIT_CHECK(dump && info,
	    "MinidumpProcessor::GetCPUInfo requires a dump and |info|");
	info->cpu.clear();
	info->cpu_info.clear();
	MinidumpSystemInfo *system_info = dump->GetSystemInfo();
	if (!system_info || !system_info->system_info())
		return false;
	const MDRawSystemInfo &raw = *system_info->system_info();

	switch (raw.processor_architecture) {
	case MD_CPU_ARCHITECTURE_X86:
	case MD_CPU_ARCHITECTURE_AMD64: {
		info->cpu =
		    raw.processor_architecture == MD_CPU_ARCHITECTURE_X86
		    ? "x86"
		    : "amd64";
		// The vendor is optional; without it the text starts at "family".
		if (const std::string *vendor = system_info->GetCPUVendor())
			info->cpu_info = *vendor + " ";
		char buffer[48];
		// The revision holds the model in its upper part and the stepping in the low byte: 0x3a09
		// gives "model 58 stepping 9".
		std::snprintf(buffer, sizeof(buffer),
		    "family %u model %u stepping %u",
		    unsigned(raw.processor_level),
		    unsigned(raw.processor_revision >> 8),
		    unsigned(raw.processor_revision & 0xff));
		info->cpu_info += buffer;
		break;
	}
	case MD_CPU_ARCHITECTURE_ARM:
		info->cpu = "arm";
		GetARMCpuInfo(raw, &info->cpu_info);
		break;
	// Two architecture codes stand for ARM64, and both give the same name so that later
	// comparisons need just one.
	case MD_CPU_ARCHITECTURE_ARM64:
	case MD_CPU_ARCHITECTURE_ARM64_OLD:
		info->cpu = "arm64";
		break;
	case MD_CPU_ARCHITECTURE_MIPS:
		info->cpu = "mips";
		break;
	case MD_CPU_ARCHITECTURE_MIPS64:
		info->cpu = "mips64";
		break;
	case MD_CPU_ARCHITECTURE_PPC:
		info->cpu = "ppc";
		break;
	case MD_CPU_ARCHITECTURE_PPC64:
		info->cpu = "ppc64";
		break;
	case MD_CPU_ARCHITECTURE_SPARC:
		info->cpu = "sparc";
		break;
	default:
		// An unknown architecture is still reported, by number, and the function succeeds.
		info->cpu = Format("0x%04x", raw.processor_architecture);
		break;
	}
	info->cpu_count = raw.number_of_processors;
	return true;
}

// Works like GetCPUInfo: the strings are cleared first, and false means that the dump has no
// system information. An unknown platform is given as its number and is no failure.
bool
MinidumpProcessor::GetOSInfo(Minidump *dump, SystemInfo *info)
{
	DUMPKIT_CHECK(dump && info,
	    "MinidumpProcessor::GetOSInfo requires a dump and |info|");
	info->os.clear();
	info->os_short.clear();
	info->os_version.clear();
	MinidumpSystemInfo *system_info = dump->GetSystemInfo();
	if (!system_info || !system_info->system_info())
		return false;
	const MDRawSystemInfo &raw = *system_info->system_info();

	info->os_short = system_info->GetOS();
	switch (raw.platform_id) {
	case MD_OS_WIN32_WINDOWS:
		info->os = "Windows";
		break;
	case MD_OS_WIN32_NT:
		info->os = "Windows NT";
		break;
	case MD_OS_MAC_OS_X:
		info->os = "Mac OS X";
		break;
	case MD_OS_IOS:
		info->os = "iOS";
		break;
	case MD_OS_LINUX:
		info->os = "Linux";
		break;
	case MD_OS_SOLARIS:
		info->os = "Solaris";
		break;
	case MD_OS_ANDROID:
		info->os = "Android";
		break;
	case MD_OS_PS3:
		info->os = "PS3";
		break;
	case MD_OS_NACL:
		info->os = "NaCl";
		break;
	case MD_OS_FUCHSIA:
		info->os = "Fuchsia";
		break;
	default:
		info->os = Format("0x%08x", raw.platform_id);
		break;
	}
	char version[48];
	std::snprintf(version, sizeof(version), "%u.%u.%u", raw.major_version,
	    raw.minor_version, raw.build_number);
	info->os_version = version;
	// The service pack text, when there is one, follows the version after a space, as in "6.1.7601
	// Service Pack 1".
	if (const std::pmr::string *csd = system_info->GetCSDVersion()) {
		info->os_version.reserve(
		    info->os_version.size() + 1 + csd->size());
		info->os_version.append(" ").append(*csd);
	}
	return true;
}

bool
MinidumpProcessor::GetProcessCreateTime(
    Minidump *dump, uint32_t *process_create_time)
{
	DUMPKIT_CHECK(dump && process_create_time,
	    "MinidumpProcessor::GetProcessCreateTime requires a dump and "
	    "|process_create_time|");
	*process_create_time = 0;
	MinidumpMiscInfo *misc_info = dump->GetMiscInfo();
	if (!misc_info || !misc_info->misc_info())
		return false;
	const MDRawMiscInfo &raw = *misc_info->misc_info();
	// The time field has meaning when this flag is set; otherwise the result stays 0 and the
	// function returns false.
	if (!(raw.flags1 & MD_MISCINFO_FLAGS1_PROCESS_TIMES))
		return false;
	*process_create_time = raw.process_create_time;
	return true;
}

std::string
MinidumpProcessor::GetAssertion(Minidump *dump)
{
	MinidumpAssertion *assertion = dump->GetAssertion();
	if (!assertion || !assertion->assertion())
		return "";
	std::string text;
	switch (assertion->assertion()->type) {
	case MD_ASSERTION_INFO_TYPE_INVALID_PARAMETER:
		text = "Invalid parameter passed to library function";
		break;
	case MD_ASSERTION_INFO_TYPE_PURE_VIRTUAL_CALL:
		text = "Pure virtual function called";
		break;
	default:
		text = "Unknown assertion type " +
		    Format("0x%08x", assertion->assertion()->type);
		break;
	}
	std::string expression = assertion->expression();
	if (!expression.empty())
		text += " " + expression;
	std::string function = assertion->function();
	if (!function.empty())
		text += " in function " + function;
	std::string file = assertion->file();
	if (!file.empty())
		text += ", in file " + file;
	if (assertion->assertion()->line != 0)
		text +=
		    " at line " + std::to_string(assertion->assertion()->line);
	return text;
}

} // namespace dumpkit
