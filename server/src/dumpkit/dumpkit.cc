// The minidump glue: missing symbols of processed dumps and the hand-over
// of the dump model to the object's finalization.

#include "dumpkit/dumpkit.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/buffer.h"
#include "callstack/callstack.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/object.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "objstore/subsystems.h"
#include "objstore/object_fork.h"

unsigned int bp_ctx;

namespace {

const rvl_dumpkit_symbol_store_ops_t *symbol_store;
std::string render_program;

static_assert(sizeof(rvl_dumpkit_finalize_context_t) <=
        sizeof(((rvl_object_writer_t *)nullptr)->finalize_bytes),
    "the finalize context lives in the writer's finalize area");

} // namespace

void
rvl_dumpkit_symbol_store_set(const rvl_dumpkit_symbol_store_ops_t *ops)
{
	symbol_store = ops;
}

const rvl_dumpkit_symbol_store_ops_t *
rvl_dumpkit_symbol_store(void)
{
	return symbol_store;
}

namespace {

// The resolvers a thread keeps: a few projects' (the last used), each as of
// one version of the project's symbols, and dropped once it holds many
// modules. A thread's own, so never shared between dumps walked at once.
constexpr size_t kResolverProjects = 4;
constexpr size_t kResolverModules = 512;

struct kept_resolver {
	void *project = nullptr;
	uint64_t version = 0;
	void *resolver = nullptr;
	uint64_t used = 0;
};

struct thread_resolvers {
	kept_resolver kept[kResolverProjects];
	uint64_t uses = 0;
	uint64_t made = 0;
	~thread_resolvers()
	{
		for (kept_resolver &k : kept)
			bp_minidump_resolver_delete(k.resolver);
	}
};

thread_local thread_resolvers resolvers;

} // namespace

void *
rvl_dumpkit_resolver(void *project)
{
	if (project == nullptr || symbol_store == nullptr ||
	    symbol_store->symbols_version == nullptr)
		return nullptr;
	const uint64_t version = symbol_store->symbols_version(project);
	if (version == 0)
		return nullptr;
	// A version belongs to one project's symbols only: a project gone and
	// another at its address never meets the old one's resolver.
	kept_resolver *slot = nullptr;
	for (kept_resolver &k : resolvers.kept)
		if (k.resolver != nullptr && k.project == project) {
			slot = &k;
			break;
		}
	if (slot == nullptr) {
		slot = &resolvers.kept[0];
		for (kept_resolver &k : resolvers.kept)
			if (k.resolver == nullptr || k.used < slot->used)
				slot = &k;
	}
	if (slot->resolver != nullptr &&
	    (slot->project != project || slot->version != version ||
	        bp_minidump_resolver_module_count(slot->resolver) >
	            kResolverModules)) {
		bp_minidump_resolver_delete(slot->resolver);
		slot->resolver = nullptr;
	}
	if (slot->resolver == nullptr) {
		slot->resolver = bp_minidump_resolver_create();
		slot->project = project;
		slot->version = version;
		resolvers.made++;
	}
	slot->used = ++resolvers.uses;
	return slot->resolver;
}

uint64_t
rvl_dumpkit_resolvers_made(void)
{
	return resolvers.made;
}

const char **
rvl_dumpkit_symbol_paths(void *project, unsigned *count, rvl_error_t *error)
{
	*count = 0;
	if (symbol_store == nullptr) {
		rvl_error_set(error, "symbol store is not available", EAGAIN);
		return nullptr;
	}
	static const char *none[] = {nullptr};
	const char **paths = symbol_store->symbol_paths(project, count);
	return paths != nullptr ? paths : none;
}

// The call stack, and so the signature, holds the frames the walk recovered
// from the registers, call-frame rules or frame pointers. A frame found by
// scanning the stack (with its inline frames) enters it only when it
// returns into a function that symbols name and the walk goes on from it
// by that function's rules (walked_on_by_its_rules): what else a scan
// finds depends on whatever the stack held before. Past a scanned frame, a
// frame enters again when it was recovered by call-frame rules or frame
// pointers and lies in a function that symbols name: the walk has left the
// module it could only scan and is back on firm ground (a crash in a
// library without symbols keeps its program frames apart by their sites).
static bool
found_by_scanning(const bp_minidump_frame &fr)
{
	return fr.trust == BP_FRAME_TRUST_SCAN ||
	    fr.trust == BP_FRAME_TRUST_CFI_SCAN;
}

static bool
has_function(const bp_minidump_frame &fr)
{
	return fr.function_name != nullptr && *fr.function_name != '\0';
}

// The C runtime's start-up functions, which call the program's main, and
// the thread library's, which call a thread's start routine: nothing of the
// program's own happens in them or below them.
static bool
starts_the_program(const char *function)
{
	static const char *const names[] = {"_start", "__libc_start_call_main",
	    "start_thread", "clone", "clone3", "__clone", "__clone3",
	    "__clone_internal"};
	if (function == nullptr)
		return false;
	if (strncmp(function, "__libc_start_main", 17) == 0)
		return true;
	for (const char *n : names)
		if (strcmp(function, n) == 0)
			return true;
	return false;
}

// The C library (and the thread library of older systems), by file name:
// "libc.so.6", "libc-2.31.so", "libpthread.so.0".
static bool
in_c_library(const bp_minidump_frame &fr)
{
	if (fr.module_name == nullptr)
		return false;
	const char *base = rvl_basename(fr.module_name);
	return strncmp(base, "libc.so", 7) == 0 ||
	    strncmp(base, "libc-", 5) == 0 ||
	    strncmp(base, "libpthread.so", 13) == 0 ||
	    strncmp(base, "libpthread-", 11) == 0;
}

// How many of the walked frames (innermost first) lie above the program's
// entry function. The frames below it are the C runtime's start-up and the
// thread library's, and whether they are named depends only on whether the
// C library's symbols were at hand; so they are left out, named or not:
// - from the innermost frame named as a start-up function outwards;
// - else, when the C library had no symbols, from the innermost C-library
//   frame of the unnamed frames at the outer end of the walk (without its
//   call-frame rules the walk stops in or soon after the first such frame,
//   and what it finds past it is not the program's).
// At least the innermost frame always stays.
static size_t
above_entry(const std::vector<bp_minidump_frame> &walked)
{
	size_t keep = walked.size();
	for (size_t i = 0; i < walked.size(); i++)
		if (starts_the_program(walked[i].function_name)) {
			keep = i;
			break;
		}
	if (keep == walked.size()) {
		for (size_t i = walked.size(); i-- > 0 && !has_function(walked[i]);)
			if (in_c_library(walked[i]))
				keep = i;
	}
	// With the inline frames of that frame, which come just before it.
	while (keep > 0 && keep < walked.size() &&
	    walked[keep - 1].stack_index == walked[keep].stack_index)
		keep--;
	return keep > 0 ? keep : walked.size();
}

// A frame the walk recovered without a function name stands for the place
// of its instruction, "module+0xoffset", which stays the same for a build of
// the module; a frame outside every module has no name.
// Into *name, whose room it reuses.
static void
place_name(const bp_minidump_frame &fr, std::string *name)
{
	if (has_function(fr)) {
		name->assign(fr.function_name);
		return;
	}
	name->clear();
	if (fr.module_name == nullptr || *fr.module_name == '\0' ||
	    fr.instruction_address < fr.module_base)
		return;
	char offset[32];
	snprintf(offset, sizeof offset, "+0x%llx",
	    (unsigned long long)(fr.instruction_address - fr.module_base));
	name->assign(rvl_basename(fr.module_name)).append(offset);
}

// A scanned frame that returns into a function its module's symbols name
// (the walker takes no word for a return address unless the instruction
// before it lies in such a function, and none at a function's first
// instruction; of the words whose walks come to one caller frame it takes
// the live call's) is a caller the walk stands on when the walk goes on
// from it by that function's rules: the next frame was recovered by its
// call-frame rules (or by frame pointers, with its line data showing the
// call). What must be named is the scanned frame, not its caller: the
// program's main, or a thread's start routine, returns into the C library,
// which may have no symbols. `next` is the next physical frame, or null at
// the walk's end.
static bool
walked_on_by_its_rules(
    const bp_minidump_frame &scanned, const bp_minidump_frame *next)
{
	if (!has_function(scanned) || next == nullptr)
		return false;
	return next->trust == BP_FRAME_TRUST_CFI ||
	    (next->trust == BP_FRAME_TRUST_FP && scanned.source_line > 0);
}

// Which walked frames (innermost first) may enter the call stack: those
// before the first scanned frame, and past it those recovered by call-frame
// rules or frame pointers in a named function; a scanned frame (with its
// inline frames) only when it returns into a named function and the walk
// goes on from it by its rules (walked_on_by_its_rules): other words a scan
// takes depend on whatever the stack held before. Inline frames share their
// physical frame's verdict (the physical frame comes last of its stack
// index). With
// `checked_frame_pointers` (the amd64 walk follows frame pointers past a
// scanned frame only along a chain of frame records it has checked), a
// frame recovered by frame pointers enters past a scan unnamed too: that
// chain is what a walk without any symbols stands on.
static void
firm_frames(const std::vector<bp_minidump_frame> &walked,
    bool checked_frame_pointers, std::vector<bool> *firm_out)
{
	std::vector<bool> &firm = *firm_out;
	firm.assign(walked.size(), false);
	bool scanned_before = false;
	for (size_t i = 0; i < walked.size();) {
		size_t end = i;
		while (end + 1 < walked.size() &&
		    walked[end + 1].stack_index == walked[i].stack_index)
			end++;
		const bp_minidump_frame &physical = walked[end];
		size_t next = end + 1;
		while (next + 1 < walked.size() &&
		    walked[next + 1].stack_index == walked[end + 1].stack_index)
			next++;
		bool enters;
		if (found_by_scanning(physical)) {
			enters = walked_on_by_its_rules(physical,
			    next < walked.size() ? &walked[next] : nullptr);
			scanned_before = true;
		} else {
			enters = !scanned_before ||
			    ((physical.trust == BP_FRAME_TRUST_CFI ||
			         physical.trust == BP_FRAME_TRUST_FP) &&
			        has_function(physical)) ||
			    (physical.trust == BP_FRAME_TRUST_FP &&
			        checked_frame_pointers);
		}
		for (size_t j = i; j <= end; j++)
			firm[j] = enters;
		i = end + 1;
	}
}

// The stack pointer of the innermost frame, when the dump's CPU is known.
static bool
stack_pointer(bp_minidump_t *dump, const bp_minidump_frame &fr, uint64_t *sp)
{
	switch (bp_minidump_cpu_arch(dump)) {
	case BP_CPU_X86:
		*sp = fr.regs.x86.sp;
		return true;
	case BP_CPU_X86_64:
		*sp = fr.regs.x86_64.sp;
		return true;
	case BP_CPU_ARM:
		*sp = fr.regs.arm.r[13];
		return true;
	case BP_CPU_ARM64:
		*sp = fr.regs.arm64.x[31];
		return true;
	case BP_CPU_MIPS:
		*sp = fr.regs.mips.sp;
		return true;
	default:
		return false;
	}
}

// recursion_start's answer for a stack that did not run out by recursion.
constexpr size_t kNoRecursion = SIZE_MAX;

// The frames of one name a recursion has at least.
constexpr size_t kRecurring = 16;

// The names that recur as a recursion's do.
static std::set<std::string>
recurring_names(const std::vector<std::string> &names)
{
	std::map<std::string, size_t> count;
	for (const std::string &n : names)
		if (!n.empty())
			count[n]++;
	std::set<std::string> out;
	for (const auto &[name, n] : count)
		if (n >= kRecurring)
			out.insert(name);
	return out;
}

// A stack overflow by recursion: the fault lies next to the innermost stack
// pointer and one function (or a cycle of them) recurs many times. Where
// inside the recursion the stack ran out (in the recursing function itself,
// or in whatever it was calling at that depth) depends on the process's
// environment, so the call stack starts at the innermost frame of the
// recursion. Gives that frame's index among `names`, or kNoRecursion.
static size_t
recursion_start(bp_minidump_t *dump, const bp_minidump_frame &innermost,
    const std::vector<std::string> &names)
{
	constexpr uint64_t kNearStack = 64 * 1024;
	if (names.size() < kRecurring)
		return kNoRecursion;
	uint64_t sp;
	bp_crashinfo ci;
	const bool known = bp_minidump_crashinfo_get(dump, &ci);
	const uint64_t fault = ci.crash_address;
	bp_minidump_crashinfo_deinit(&ci);
	if (!known || !stack_pointer(dump, innermost, &sp))
		return kNoRecursion;
	const uint64_t distance = fault > sp ? fault - sp : sp - fault;
	if (distance >= kNearStack)
		return kNoRecursion;
	const std::set<std::string> recurring = recurring_names(names);
	for (size_t i = 0; i < names.size(); i++)
		if (recurring.count(names[i]))
			return i;
	return kNoRecursion;
}

// The longest cycle of functions a recursion is looked for in.
constexpr size_t kLongestCycle = 64;

// The recursion's cycle from `first`: the functions that call one another
// in turn, names[first, first + period), repeated at least twice; 0 when
// the names do not repeat so (longer cycles than kLongestCycle are not
// looked for).
static size_t
recursion_period(const std::vector<std::string> &names, size_t first)
{
	for (size_t period = 1;
	     period <= kLongestCycle && first + 2 * period <= names.size();
	     period++) {
		if (names[first + period] != names[first])
			continue;
		bool repeats = true;
		for (size_t k = 1; repeats && k < period; k++)
			repeats = names[first + k] == names[first + period + k];
		if (repeats)
			return period;
	}
	return 0;
}

// Where the least rotation of the cycle names[first, first + period)
// starts, as an offset from `first`: the cycle is the same whatever
// function of it the stack ran out in, and starting it at its least
// rotation gives one call stack for every phase.
static size_t
canonical_rotation(
    const std::vector<std::string> &names, size_t first, size_t period)
{
	auto at = [&](size_t r, size_t k) -> const std::string & {
		return names[first + (r + k) % period];
	};
	size_t best = 0;
	for (size_t r = 1; r < period; r++)
		for (size_t k = 0; k < period; k++) {
			const int order = at(r, k).compare(at(best, k));
			if (order != 0) {
				if (order < 0)
					best = r;
				break;
			}
		}
	return best;
}

// The name a frame enters the call stack with. The call stack cuts a
// function name at its last "(", taking what follows for the parameter
// list: so the list is dropped here at its own opening bracket (a
// parameter may hold brackets of its own, "f(void (*)(int))"), and a name
// that still holds a bracket of its own ("Foo::operator()",
// "f<int (*)(int)>") gets an empty list for the call stack to cut.
static void
signature_name(std::string &name)
{
	// The compiler's copies of a function ("f(int) [clone .cold]", a
	// coroutine's body "f(f(int)::_Z1fi.Frame*) [clone .actor]") are cut
	// like the function, without their clone marks.
	for (size_t clone; !name.empty() && name.back() == ']' &&
	     (clone = name.rfind(" [clone ")) != std::string::npos &&
	     name.find(']', clone) == name.size() - 1;)
		name.resize(clone);
	const size_t close = name.rfind(')');
	if (close != std::string::npos &&
	    name.find_first_not_of(" &constvolatile", close + 1) ==
	        std::string::npos) {
		int depth = 0;
		for (size_t at = close + 1; at-- > 0;) {
			if (name[at] == ')') {
				depth++;
			} else if (name[at] == '(' && --depth == 0) {
				// "operator()" itself is a name, not a list.
				const bool call_operator = at >= 8 &&
				    name.compare(at - 8, 8, "operator") == 0 &&
				    at + 1 == close;
				if (!call_operator && at > 0)
					name.resize(at);
				break;
			}
		}
	}
	if (name.find('(') != std::string::npos)
		name += "()";
}

// The lists a thread's call stacks are made with, kept from one to the
// next: their room (and the names' room) is taken once, not a report. A
// walk of many frames gives its room back after it.
struct callstack_scratch {
	std::vector<bp_minidump_frame> all, walked;
	std::vector<bool> firm, enters;
	std::vector<std::string> names;
	std::vector<size_t> order;

	void
	clear()
	{
		all.clear();
		walked.clear();
		order.clear();
		constexpr size_t kKept = 256;
		if (names.size() > kKept)
			*this = callstack_scratch();
	}
};
thread_local callstack_scratch scratch;

bool
rvl_dumpkit_callstack_store(rvl_callstack_t *cs, bp_minidump_t *dump,
    const bp_minidump_thread_t *thread, rvl_object_writer_t *w,
    int32_t first_state, bool store_source, rvl_error_t *error)
{
	bp_minidump_frame_iterator it;
	bp_minidump_frame_iterator_init(&it, thread->callstack, dump);
	// The thread's lists, their room kept from the last call stack
	// (room for the frames of most walks at once the first time).
	callstack_scratch &sc = scratch;
	sc.clear();
	std::vector<bp_minidump_frame> &all = sc.all;
	all.reserve(64);
	bp_minidump_frame fr;
	while (bp_minidump_frame_iterator_next(&it, &fr) == BP_MINIDUMP_ITER_OK)
		all.push_back(fr);
	std::vector<bool> &firm = sc.firm;
	firm_frames(all, bp_minidump_cpu_arch(dump) == BP_CPU_X86_64, &firm);
	// A recursion is known by its many frames alike, scanned or not: the
	// call stack starts at its innermost frame, which enters even when a
	// scan found it (a walk without symbols meets nothing else in it).
	// The recursion enters once: functions that call one another in turn
	// take the call stack once round their cycle, from the cycle's least
	// rotation, whatever function the stack ran out in; the recursion's
	// other frames stay out.
	// The cycle is looked for among the frames whose names recur, so that
	// a frame that does not recur (a stale word a walk without symbols
	// scans, the call the stack ran out in) changes neither the cycle nor
	// its order. When what recurs is no cycle even so, each name that
	// recurs enters once, in the order of the names.
	// Each name made in the room of the last call stack's at its place.
	std::vector<std::string> &all_names = sc.names;
	all_names.resize(all.size());
	for (size_t i = 0; i < all.size(); i++) {
		place_name(all[i], &all_names[i]);
		signature_name(all_names[i]);
	}
	const size_t first = all.empty()
	    ? kNoRecursion
	    : recursion_start(dump, all[0], all_names);
	// The frames that enter, in their order.
	std::vector<size_t> &order = sc.order;
	order.reserve(all.size());
	if (first == kNoRecursion) {
		for (size_t i = 0; i < all.size(); i++)
			if (firm[i])
				order.push_back(i);
	} else {
		const std::set<std::string> recurring =
		    recurring_names(all_names);
		// The recursion's frames whose names recur, innermost first:
		// a frame that does not recur (the call the stack ran out in,
		// a word a scan took between two of the recursion's frames)
		// is no part of the cycle and breaks none.
		std::vector<size_t> at;
		std::vector<std::string> recurring_order;
		for (size_t i = first; i < all.size(); i++)
			if (recurring.count(all_names[i])) {
				at.push_back(i);
				recurring_order.push_back(all_names[i]);
			}
		// The cycle: from the innermost of those frames where every
		// recurring name repeats in turn (a first turn the stack cut
		// short is skipped).
		size_t start = 0, period = 0;
		for (; start < recurring_order.size() &&
		     start < kLongestCycle;
		     start++) {
			period = recursion_period(recurring_order, start);
			if (period > 0 &&
			    std::set<std::string>(recurring_order.begin() + start,
			        recurring_order.begin() + start + period) ==
			        recurring)
				break;
			period = 0;
		}
		if (period > 0) {
			// The cycle once from its least rotation (a single
			// function: its innermost frame, with that frame's
			// inline frames), then what lies past the recursion.
			if (period > 1) {
				const size_t from = start +
				    canonical_rotation(
				        recurring_order, start, period);
				for (size_t k = from; k < from + period; k++)
					order.push_back(at[k]);
			} else {
				const size_t from = at[start];
				size_t length = 1;
				while (from + length < all.size() &&
				    all[from + length].stack_index ==
				        all[from].stack_index)
					length++;
				for (size_t i = from; i < from + length; i++)
					order.push_back(i);
			}
		} else {
			// Each recurring name once, at its innermost frame, in
			// the names' order.
			std::map<std::string, size_t> innermost;
			for (size_t i : at)
				innermost.emplace(all_names[i], i);
			for (const auto &[name, i] : innermost)
				order.push_back(i);
		}
		for (size_t i = at.back() + 1; i < all.size(); i++)
			if (firm[i])
				order.push_back(i);
	}
	std::vector<bool> &enters = sc.enters;
	enters.assign(all.size(), false);
	for (size_t i : order)
		enters[i] = true;
	std::vector<bp_minidump_frame> &walked = sc.walked;
	walked.reserve(order.size());
	for (size_t i : order)
		walked.push_back(all[i]);
	for (size_t i = 0; i < all.size(); i++)
		if (!enters[i])
			bp_minidump_frame_deinit(&all[i]);
	const size_t kept = above_entry(walked);
	size_t index = 0;
	// The call stack's list sized once (a failure shows at the first
	// frame it refuses).
	bool remembered = false,
	     failed = !rvl_callstack_set_frame_count(cs, kept);
	std::string source;
	for (size_t i = 0; i < walked.size(); i++) {
		bp_minidump_frame &f = walked[i];
		if (failed || i >= kept) {
			bp_minidump_frame_deinit(&f);
			continue;
		}
		const std::string &name = all_names[order[i]];
		// The frame's source file stays out of the signature: the call
		// stack shows functions only, and a line's file (a header
		// inlined into the function, say) moves with the build and the
		// place of the fault, so what is hashed is what is shown.
		rvl_callstack_frame_t *frame = rvl_callstack_frame_create(nullptr,
		    f.module_name, name.empty() ? nullptr : name.c_str(),
		    f.source_line, 0, index == 0 ? first_state : 0);
		if (store_source && !remembered &&
		    f.source_file_name != nullptr &&
		    *f.source_file_name != '\0') {
			source = f.source_file_name;
			remembered = true;
		}
		bp_minidump_frame_deinit(&f);
		if (frame == nullptr) {
			failed = true;
		} else if (!rvl_callstack_set_frame(cs, frame, index++)) {
			rvl_callstack_frame_destroy(frame);
			failed = true;
		}
	}
	if (failed)
		return rvl_error_set(error, "out of memory", ENOMEM);
	if (remembered) {
		// A source the store refuses does not refuse the crash.
		rvl_error_t ignored = {};
		rvl_object_writer_store_str(
		    w, "source", source.c_str(), source.size(), &ignored);
	}
	rvl_callstack_set_object_writer(cs, w);
	return rvl_callstack_evaluate(cs, 0, error) &&
	    rvl_object_writer_store_callstack(w, cs, error);
}

void
rvl_dumpkit_subsystem_init(struct json_object *json)
{
	bp_ctx = 0;
	render_program = rvl_program_beside_self("ravlen-render");
	json_object *dk;
	if (json != nullptr &&
	    json_object_object_get_ex(json, "dumpkit", &dk)) {
		bp_ctx = rvl_json_uint_or(dk, "init_mode", 0);
		const char *program;
		if (rvl_json_get_string(&program, dk, "render", nullptr))
			render_program = program;
	}
}

const char *
rvl_dumpkit_render_program(void)
{
	return render_program.c_str();
}

bool
rvl_symdb_dumpkit_handler_init(rvl_error_t *)
{
	if (bp_ctx == 1)
		bp_minidump_init(true);
	else if (bp_ctx != 2)
		bp_minidump_init(false);
	return true;
}

void
rvl_symdb_dumpkit_process(bp_minidump_t *dump, uint64_t timestamp,
    rvl_object_writer_t *w, uint32_t *whitelisted)
{
	*whitelisted = 0;
	void *project = rvl_object_project(rvl_object_writer_object(w)->loc.ns);
	uint32_t counted = 0;
	bool has_private = false;
	// The module texts are borrowed from the dump, which outlives the
	// index's use of them.
	std::vector<rvl_dumpkit_missing_symbol_t> list;
	rvl_error_t error = {};
	bool ok = true;

	bp_minidump_module_iterator it;
	bp_minidump_module_iterator_init(&it, dump);
	bp_minidump_module_view m;
	while (
	    bp_minidump_module_iterator_view(&it, &m) == BP_MINIDUMP_ITER_OK) {
		const char *base = rvl_basename(m.debug_file);
		const char *id = m.debug_identifier;
		rvl_log(RVL_LOG_DEBUG, "%s symbol %s debug id %s\n",
		    m.no_symbol ? "Missing" : "Found", base, id);
		if (m.no_symbol && *base != '\0' && *id != '\0') {
			const char *verdict;
			if (symbol_store == nullptr) {
				ok = rvl_error_set(&error,
				    "symbol store is not available", EAGAIN);
				break;
			} else if (symbol_store->in_blacklist(project, base)) {
				verdict = "blacklisted";
			} else if (symbol_store->in_whitelist(project, base)) {
				verdict = "whitelisted";
				counted++;
			} else {
				verdict = "private";
				list.insert(list.begin(), {base, id});
				has_private = true;
			}
			rvl_log(
			    RVL_LOG_DEBUG, "Symbol %s: %s\n", base, verdict);
		}
	}
	if (ok && has_private)
		ok = symbol_store->missing_add(
		    project, timestamp, list.data(), list.size(), &error);
	if (ok)
		ok = rvl_object_writer_store_missing_symbols(
		    w, counted > 0, has_private, &error);
	if (ok)
		*whitelisted = counted;
	else
		rvl_log(RVL_LOG_INFO, "Processing missing symbols failed: %s\n",
		    rvl_error_message(&error));
}

void
rvl_symdb_dumpkit_pre_finalize(rvl_dumpkit_finalize_context_t *ctx,
    rvl_buffer_t **buffer, const char *buf_tag, bp_minidump_t **dump,
    uint32_t whitelisted)
{
	rvl_log(RVL_LOG_DEBUG, "[%p] Forwarding dump context.\n", (void *)ctx);
	ctx->whitelisted = whitelisted;
	ctx->bpdump = *dump;
	ctx->buf_tag = buf_tag;
	ctx->buffer = *buffer;
	*dump = nullptr;
	*buffer = nullptr;
}

void
rvl_symdb_dumpkit_writer_finalize(rvl_object_writer_t *w, rvl_buffer_t **buffer,
    const char *buf_tag, bp_minidump_t **dump, uint32_t whitelisted)
{
	// The dump model and its content wait for the finalisation only when
	// it hands their document over. Indexed objects may wait long for it
	// (on the unit that wrote them, while it receives others): without a
	// delivery they go now.
	if (*dump != nullptr && symbol_store != nullptr &&
	    symbol_store->delivers != nullptr && !symbol_store->delivers()) {
		bp_minidump_unload(*dump);
		*dump = nullptr;
		if (*buffer != nullptr)
			rvl_buffer_close(*buffer, (void *)buf_tag);
		*buffer = nullptr;
		return;
	}
	auto *ctx = reinterpret_cast<rvl_dumpkit_finalize_context_t *>(
	    rvl_object_writer_finalize_context(w));
	rvl_symdb_dumpkit_pre_finalize(ctx, buffer, buf_tag, dump, whitelisted);
}

void
rvl_dumpkit_handler_finalize(
    rvl_object_writer_t *w, rvl_dumpkit_finalize_context_t *ctx)
{
	if (ctx->bpdump == nullptr)
		return;
	if (rvl_object_writer_retaining(w)) {
		rvl_object_t *obj = rvl_object_writer_object(w);
		rvl_error_t error = {};
		if (symbol_store == nullptr)
			rvl_error_set(
			    &error, "symbol store is not available", EAGAIN);
		if (symbol_store == nullptr ||
		    !symbol_store->deliver(ctx->bpdump, ctx->whitelisted,
		        (uint64_t)obj->stat.ost_ctime, obj, &error))
			rvl_log(RVL_LOG_INFO,
			    "Storing missing symbols failed: %s\n",
			    rvl_error_message(&error));
	}
	bp_minidump_unload(ctx->bpdump);
	if (ctx->buffer != nullptr)
		rvl_buffer_close(ctx->buffer, (void *)ctx->buf_tag);
	rvl_log(RVL_LOG_DEBUG, "[%p] reclaimed dumpkit context\n", (void *)ctx);
	memset(ctx, 0, sizeof *ctx);
}
