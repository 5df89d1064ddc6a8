// Reading a loaded dump back as plain records: crash and system
// information, modules, threads with their register contexts, the frames of
// each call stack (inline frames before their physical frame), the exception
// classification, the Windows process environment and the Linux status.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "bp_minidump_internal.h"
#include "dumpkit/processor/minidump/dump_context.h"
#include "dumpkit/processor/minidump/minidump_thread.h"
#include "dumpkit/processor/minidump/pathname_stripper.h"
#include "dumpkit/processor/walk/call_stack.h"
#include "dumpkit/processor/walk/stack_frame_cpu.h"

// Copies or lends what a processed dump holds through C-style getters and iterators whose position
// lives in the caller's struct. PLCrashReporter records answer crash and system questions from
// their own facts and other dumps from the process state, while modules and call stacks come from
// the process state for both. Module views, system texts and frames point into the dump, which
// must outlive them; crash information and full modules are malloc'd copies with a matching
// deinit. The raw contexts are moved with memcpy, so the size checks here guard the two x86
// layouts.
static_assert(sizeof(CONTEXT32) == sizeof(dumpkit::MDRawContextX86) &&
    sizeof(CONTEXT32) == 716);
// CopyContext copies sizeof(CONTEXT64) bytes out of the raw context; a size mismatch would read
// past it or cut it short.
static_assert(sizeof(CONTEXT64) == sizeof(dumpkit::MDRawContextAMD64) &&
    sizeof(CONTEXT64) == 1232);

namespace {

// A malloc'd copy the caller frees (up to a NUL, as C reads it); false
// when memory runs out.
bool
Copy(std::string_view text, char **out)
{
	*out = strndup(text.data(), text.size());
	return *out != nullptr;
}

// A module's text as C text: the module's texts are NUL-terminated views
// (code_module.h).
const char *
Borrow(std::string_view text)
{
	// An empty view may carry a null data pointer, so it becomes an empty literal. Returning
	// data() as C text is valid only while the view ends at its NUL; a substring would run on.
	return text.empty() ? "" : text.data();
}

// Separates the normal end from a call too many. With 3 items, the fourth call finds index 3,
// returns DONE and moves the index to 4; the fifth finds 4 and returns ERROR.
bp_minidump_iterator_res_t
PastEnd(unsigned *index, size_t count)
{
	if (*index == count) {
		++*index;
		return BP_MINIDUMP_ITER_DONE;
	}
	return BP_MINIDUMP_ITER_ERROR;
}

const dumpkit::CallStack *
AsCallStack(bp_minidump_callstack_t *stack)
{
	return reinterpret_cast<const dumpkit::CallStack *>(stack);
}

} // namespace

// Clears *ci first, so unset texts are null. When a copy fails the result is false and the texts
// copied before it stay in *ci, where bp_minidump_crashinfo_deinit can free them.
bool
bp_minidump_crashinfo_get(bp_minidump_t *dump, bp_crashinfo *ci)
{
	*ci = {};
	if (dump->dump_type == BP_DUMP_PLCRASHREPORTER) {
		// The loader's facts are duplicated, so the caller frees the same kind of texts whichever
		// type of dump it asked about. A missing reason or application stays null and is no
		// failure.
		const bp_crashinfo &own = dump->crash_info;
		ci->time_date_stamp = own.time_date_stamp;
		ci->process_create_time = own.process_create_time;
		ci->crashed = own.crashed;
		ci->crash_address = own.crash_address;
		if (own.crash_reason &&
		    !(ci->crash_reason = strdup(own.crash_reason)))
			return false;
		if (own.application &&
		    !(ci->application = strdup(own.application)))
			return false;
		return true;
	}
	const dumpkit::ProcessState &ps = dump->process_state;
	ci->time_date_stamp = ps.time_date_stamp();
	ci->process_create_time = ps.process_create_time();
	ci->crashed = ps.crashed();
	// Address and reason are filled for a crash, the assertion text for a dump that did not crash;
	// the two sets are not mixed.
	if (ps.crashed()) {
		ci->crash_address = ps.crash_address();
		if (!Copy(ps.crash_reason(), &ci->crash_reason))
			return false;
	} else if (!ps.assertion().empty()) {
		if (!Copy(ps.assertion(), &ci->assertion))
			return false;
	}
	// The application is the file name of the main module without its directories. Without a
	// module list or a main module it stays null and the call still succeeds.
	const dumpkit::CodeModule *main =
	    ps.modules() ? ps.modules()->GetMainModule() : nullptr;
	if (main)
		return Copy(dumpkit::PathnameStripper::File(main->code_file()),
		    &ci->application);
	return true;
}

// free accepts null, and the pointers are cleared afterwards, so a second call on the same struct
// does nothing.
void
bp_minidump_crashinfo_deinit(bp_crashinfo *ci)
{
	free(ci->crash_reason);
	free(ci->assertion);
	free(ci->application);
	ci->crash_reason = ci->assertion = ci->application = nullptr;
}

// Lends its texts in both branches: the struct copy shares the record's pointers, and the others
// come from c_str() of strings in the process state. The caller must not free them.
bool
bp_minidump_systeminfo_get(bp_minidump_t *dump, bp_systeminfo *si)
{
	*si = {};
	if (dump->dump_type == BP_DUMP_PLCRASHREPORTER) {
		*si = dump->system_info;
		return true;
	}
	// The PLCrashReporter branch has returned by now, so this reads what the processor found in
	// the dump.
	const dumpkit::SystemInfo *info = dump->process_state.system_info();
	si->os = info->os.c_str();
	si->os_short = info->os_short.c_str();
	si->os_version = info->os_version.c_str();
	si->cpu = info->cpu.c_str();
	si->cpu_info = info->cpu_info.c_str();
	si->cpu_count = info->cpu_count;
	return true;
}

void
bp_minidump_module_iterator_init(
    bp_minidump_module_iterator *itr, bp_minidump_t *dump)
{
	itr->index = 0;
	itr->dump = dump;
}

// Fills *m with pointers into the module and moves on by one. A dump without a module list gives
// DONE on each call, since the index is not touched; a null module gives ERROR and leaves the
// index where it was.
bp_minidump_iterator_res_t
bp_minidump_module_iterator_view(
    bp_minidump_module_iterator *itr, bp_minidump_module_view *m)
{
	*m = {};
	bp_minidump_t *dump = itr->dump;
	const dumpkit::ProcessState &ps = dump->process_state;
	const dumpkit::CodeModules *modules = ps.modules();
	if (!modules)
		return BP_MINIDUMP_ITER_DONE;
	if (itr->index >= modules->module_count())
		return PastEnd(&itr->index, modules->module_count());
	const dumpkit::CodeModule *module =
	    modules->GetModuleAtIndex(itr->index);
	if (!module)
		return BP_MINIDUMP_ITER_ERROR;
	m->base_address = module->base_address();
	m->size = module->size();
	m->code_file = Borrow(module->code_file());
	m->code_identifier = Borrow(module->code_identifier());
	m->debug_file = Borrow(module->debug_file());
	m->debug_identifier = Borrow(module->debug_identifier());
	// The modules without symbols, sorted once a dump.
	if (!dump->without_symbols_sorted) {
		// The list is copied and ordered by pointer value so that each module is looked up by
		// binary search instead of a scan. This writes to the dump on the first view, so
		// concurrent first views of one dump need a lock around them.
		const std::vector<const dumpkit::CodeModule *> &missing =
		    *ps.modules_without_symbols();
		dump->without_symbols.assign(missing.begin(), missing.end());
		std::sort(
		    dump->without_symbols.begin(), dump->without_symbols.end());
		dump->without_symbols_sorted = true;
	}
	// Compares addresses, not names: the search finds a module when the very same object is in the
	// list.
	m->no_symbol = std::binary_search(dump->without_symbols.begin(),
	    dump->without_symbols.end(), module);
	++itr->index;
	return BP_MINIDUMP_ITER_OK;
}

// Takes the view of the same module and duplicates its texts, so the result outlives the dump and
// must go to bp_minidump_module_deinit.
bp_minidump_iterator_res_t
bp_minidump_module_iterator_next(
    bp_minidump_module_iterator *itr, bp_minidump_module *m)
{
	*m = {};
	// Saved before the view call, which advances itr->index; the module is fetched again below by
	// this number because the view has no version.
	const unsigned index = itr->index;
	bp_minidump_module_view view;
	const bp_minidump_iterator_res_t res =
	    bp_minidump_module_iterator_view(itr, &view);
	if (res != BP_MINIDUMP_ITER_OK)
		return res;
	m->base_address = view.base_address;
	m->size = view.size;
	m->no_symbol = view.no_symbol;
	const dumpkit::CodeModule *module =
	    itr->dump->process_state.modules()->GetModuleAtIndex(index);
	// The chain stops at the first failed copy. Texts not reached are null from the clearing
	// above, so the deinit can run on the partly filled struct.
	if (!Copy(view.code_file, &m->code_file) ||
	    !Copy(view.code_identifier, &m->code_identifier) ||
	    !Copy(view.debug_file, &m->debug_file) ||
	    !Copy(view.debug_identifier, &m->debug_identifier) ||
	    !Copy(module->version(), &m->version)) {
		bp_minidump_module_deinit(m);
		return BP_MINIDUMP_ITER_ERROR;
	}
	return BP_MINIDUMP_ITER_OK;
}

void
bp_minidump_module_deinit(bp_minidump_module *m)
{
	for (char **text : {&m->code_file, &m->code_identifier, &m->debug_file,
	         &m->debug_identifier, &m->version}) {
		free(*text);
		*text = nullptr;
	}
}

void
bp_minidump_thread_iterator_init(
    bp_minidump_thread_iterator *itr, bp_minidump_t *dump)
{
	itr->index = 0;
	itr->dump = dump;
}

namespace {

// The thread's context in the record's layout, when its CPU matches.
void
CopyContext(BP_CPU_ARCH arch, const dumpkit::DumpContext *context,
    bp_minidump_thread_t *thread)
{
	// BP_CPU_COUNT means that no register layout was chosen, so the context's own CPU decides, and
	// an unlisted CPU copies nothing. With a layout chosen, the checks below skip a context of
	// another CPU instead of reading it in the wrong layout.
	const uint32_t cpu = context->GetContextCPU();
	if (arch == BP_CPU_COUNT) {
		switch (cpu) {
		case dumpkit::MD_CONTEXT_X86:
			arch = BP_CPU_X86;
			break;
		case dumpkit::MD_CONTEXT_AMD64:
			arch = BP_CPU_X86_64;
			break;
		case dumpkit::MD_CONTEXT_ARM:
			arch = BP_CPU_ARM;
			break;
		case dumpkit::MD_CONTEXT_ARM64:
			arch = BP_CPU_ARM64;
			break;
		case dumpkit::MD_CONTEXT_MIPS:
			arch = BP_CPU_MIPS;
			break;
		default:
			return;
		}
	}
	switch (arch) {
	case BP_CPU_X86:
		if (cpu == dumpkit::MD_CONTEXT_X86)
			memcpy(&thread->context32, context->GetContextX86(),
			    sizeof(CONTEXT32));
		break;
	case BP_CPU_X86_64:
		if (cpu == dumpkit::MD_CONTEXT_AMD64)
			memcpy(&thread->context64, context->GetContextAMD64(),
			    sizeof(CONTEXT64));
		break;
	case BP_CPU_ARM:
		if (cpu == dumpkit::MD_CONTEXT_ARM) {
			const dumpkit::MDRawContextARM *raw =
			    context->GetContextARM();
			CONTEXT_ARM &out = thread->context_arm;
			out = {};
			out.ContextFlags = raw->context_flags;
			// One copy fills sixteen fields, so R0 to Pc must stay adjacent and in this order in
			// CONTEXT_ARM.
			memcpy(&out.R0, raw->iregs,
			    sizeof raw->iregs); // R0..R12, Sp, Lr, Pc
			out.Cpsr = raw->cpsr;
			out.Fpscr =
			    static_cast<uint32_t>(raw->float_save.fpscr);
			memcpy(out.D, raw->float_save.regs, sizeof out.D);
		}
		break;
	case BP_CPU_ARM64:
		if (cpu == dumpkit::MD_CONTEXT_ARM64) {
			const dumpkit::MDRawContextARM64 *raw =
			    context->GetContextARM64();
			CONTEXT_ARM64 &out = thread->context_arm64;
			out.ContextFlags = raw->context_flags;
			// The size comes from the destination: X ends at Lr, and the stack pointer and program
			// counter follow in the source as entries 31 and 32.
			memcpy(
			    out.X, raw->iregs, sizeof out.X); // X0..X28, Fp, Lr
			out.Sp = raw->iregs[31];
			out.Pc = raw->iregs[32];
		}
		break;
	case BP_CPU_MIPS:
		if (cpu == dumpkit::MD_CONTEXT_MIPS) {
			const dumpkit::MDRawContextMIPS *raw =
			    context->GetContextMIPS();
			CONTEXT_MIPS &out = thread->context_mips;
			out.ContextFlags = raw->context_flags;
			// S0 to S7 are written as an array and so must stay adjacent; they come from registers
			// 16 to 23. The casts keep the low 32 bits of each register.
			uint32_t *s = &out.S0;
			for (int i = 0; i < 8; ++i)
				s[i] =
				    static_cast<uint32_t>(raw->iregs[16 + i]);
			out.Gp = static_cast<uint32_t>(raw->iregs[28]);
			out.Sp = static_cast<uint32_t>(raw->iregs[29]);
			out.Fp = static_cast<uint32_t>(raw->iregs[30]);
			out.Ra = static_cast<uint32_t>(raw->iregs[31]);
		}
		break;
	default:
		break;
	}
}

} // namespace

// Walks the processed call stacks and looks up each one's registers in the raw thread list by
// thread id. *thread is not cleared first: when no context is copied, its context members keep
// what the caller put there.
bp_minidump_iterator_res_t
bp_minidump_thread_iterator_next(
    bp_minidump_thread_iterator *itr, bp_minidump_thread_t *thread)
{
	bp_minidump_t *dump = itr->dump;
	const std::vector<dumpkit::CallStack *> &stacks =
	    *dump->process_state.threads();
	if (itr->index >= stacks.size())
		return PastEnd(&itr->index, stacks.size());
	dumpkit::CallStack *stack = stacks[itr->index];
	thread->callstack = reinterpret_cast<bp_minidump_callstack_t *>(stack);
	thread->tid = stack->tid();
	// The requesting thread is an index into the stacks, not a thread id. Widening to a signed
	// type keeps a negative value from matching an index.
	thread->fault = static_cast<int64_t>(itr->index) ==
	    dump->process_state.requesting_thread();
	dumpkit::MinidumpThreadList *list =
	    dump->md ? dump->md->GetThreadList() : nullptr;
	// Null entries and threads without a readable id are passed over. The first thread with the
	// same id ends the search, even when it has no context.
	for (unsigned i = 0; list && i < list->thread_count(); ++i) {
		dumpkit::MinidumpThread *candidate = list->GetThreadAtIndex(i);
		uint32_t tid = 0;
		if (!candidate || !candidate->GetThreadID(&tid) ||
		    tid != thread->tid)
			continue;
		if (const dumpkit::DumpContext *context =
		        candidate->GetContext())
			CopyContext(dump->cpu_arch_register, context, thread);
		break;
	}
	++itr->index;
	return BP_MINIDUMP_ITER_OK;
}

// Prefers the raw thread list and falls back to the processed stacks. The iterator walks the
// stacks, so with a raw list the two numbers need not agree.
uint32_t
bp_minidump_thread_count(bp_minidump_t *dump)
{
	dumpkit::MinidumpThreadList *list =
	    dump->md ? dump->md->GetThreadList() : nullptr;
	if (list)
		return list->thread_count();
	return static_cast<uint32_t>(dump->process_state.threads()->size());
}

void
bp_minidump_frame_iterator_init(bp_minidump_frame_iterator *itr,
    bp_minidump_callstack_t *call_stack, bp_minidump_t *dump)
{
	// index counts physical frames, inline_idx the inline frames already given for the current
	// one, and total_idx the frames handed out so far.
	itr->index = itr->inline_idx = itr->total_idx = 0;
	itr->callstack = call_stack;
	itr->dump = dump;
}

namespace {

// The frame's known registers into the member of `regs` for `arch`.
void
CopyRegisters(
    BP_CPU_ARCH arch, const dumpkit::StackFrame *frame, registers *regs)
{
	// Bit i of the validity mask belongs to slot i of the output, so the order of each value list
	// and of the destination fields must match the mask. On x86 a mask of 5 copies eip and ebp and
	// sets flags to 5. A frame of another CPU's class fails the cast and copies nothing.
	switch (arch) {
	case BP_CPU_X86:
		if (auto *f =
		        dynamic_cast<const dumpkit::StackFrameX86 *>(frame)) {
			const uint32_t values[] = {f->context.eip,
			    f->context.esp, f->context.ebp, f->context.eax,
			    f->context.ebx, f->context.ecx, f->context.edx,
			    f->context.esi, f->context.edi};
			uint32_t *out = &regs->x86.ip;
			for (int i = 0; i < 9; ++i)
				if (f->context_validity & (1 << i)) {
					out[i] = values[i];
					regs->x86.flags |= 1u << i;
				}
		}
		break;
	case BP_CPU_X86_64:
		if (auto *f =
		        dynamic_cast<const dumpkit::StackFrameAMD64 *>(frame)) {
			const auto &c = f->context;
			const uint64_t values[] = {c.rax, c.rdx, c.rcx, c.rbx,
			    c.rsi, c.rdi, c.rbp, c.rsp, c.r8, c.r9, c.r10,
			    c.r11, c.r12, c.r13, c.r14, c.r15, c.rip};
			uint64_t *out = &regs->x86_64.ax;
			// Seventeen slots: bits 0 to 15 are the general registers in the order listed, bit 16
			// is rip.
			for (int i = 0; i < 17; ++i)
				if (f->context_validity & (1 << i)) {
					out[i] = values[i];
					regs->x86_64.flags |= 1u << i;
				}
		}
		break;
	case BP_CPU_ARM:
		if (auto *f =
		        dynamic_cast<const dumpkit::StackFrameARM *>(frame)) {
			for (int i = 0; i < 16; ++i)
				if (f->context_validity & (1 << i)) {
					regs->arm.r[i] = f->context.iregs[i];
					regs->arm.flags |= 1u << i;
				}
		}
		break;
	case BP_CPU_ARM64:
		if (auto *f =
		        dynamic_cast<const dumpkit::StackFrameARM64 *>(frame)) {
			for (int i = 0; i <= 32; ++i)
				if (f->context_validity & (1ull << i)) {
					regs->arm64.x[i] = f->context.iregs[i];
					// pc (x32) has no bit in the 32-bit mask.
					if (i < 32)
						regs->arm64.flags |= 1u << i;
				}
		}
		break;
	case BP_CPU_MIPS:
		if (auto *f =
		        dynamic_cast<const dumpkit::StackFrameMIPS *>(frame)) {
			// Slots and register numbers differ here: slot 8 takes register 28. The flags keep the
			// source's own bit for the register, not the slot number.
			static const int kRegs[] = {
			    16, 17, 18, 19, 20, 21, 22, 23, 28, 29, 30, 31};
			uint32_t *out = &regs->mips.s0;
			for (int i = 0; i < 12; ++i) {
				const int bit =
				    dumpkit::StackFrameMIPS::RegisterValidFlag(
				        kRegs[i]);
				if (f->context_validity & bit) {
					out[i] = static_cast<uint32_t>(
					    f->context.iregs[kRegs[i]]);
					regs->mips.flags |=
					    static_cast<uint32_t>(bit);
				}
			}
		}
		break;
	default:
		break;
	}
}

// Values 1 to 7 are cast unchanged, so both enumerations must agree on them; anything else becomes
// BP_FRAME_TRUST_NONE.
bp_frame_trust
TranslateTrust(dumpkit::StackFrame::FrameTrust trust)
{
	return trust >= 1 && trust <= 7 ? static_cast<bp_frame_trust>(trust)
	                                : BP_FRAME_TRUST_NONE;
}

} // namespace

// Gives one frame per call. If the first physical frame has two inlines, the calls return
// stack_index 0 with inline_index 1, 2 and 0 and frame_index 0, 1 and 2; the next physical frame
// starts at stack_index 1 and frame_index 3.
bp_minidump_iterator_res_t
bp_minidump_frame_iterator_next(
    bp_minidump_frame_iterator *itr, bp_minidump_frame *fr)
{
	*fr = {};
	const dumpkit::CallStack *stack = AsCallStack(itr->callstack);
	if (!stack)
		return BP_MINIDUMP_ITER_DONE;
	const std::vector<dumpkit::StackFrame *> &frames = *stack->frames();
	if (itr->index >= frames.size()) {
		bp_minidump_iterator_res_t res =
		    PastEnd(&itr->index, frames.size());
		if (res == BP_MINIDUMP_ITER_DONE)
			++itr->total_idx;
		return res;
	}
	const dumpkit::StackFrame *frame = frames[itr->index];
	fr->stack_index = static_cast<int>(itr->index);
	fr->frame_index = static_cast<int>(itr->total_idx);
	fr->instruction_address = frame->ReturnAddress();
	const dumpkit::CodeModule *module = frame->module;
	if (module) {
		fr->module_name = Borrow(module->code_file());
		const std::string_view id = module->debug_identifier();
		// An empty identifier leaves debug_id null, unlike module_name, which becomes an empty
		// text.
		if (!id.empty())
			fr->debug_id = id.data();
		fr->module_base = module->base_address();
	}

	// The index stays on the same physical frame until its inlines are used up. Inline frames
	// share its address and module but get no registers.
	if (itr->inline_idx < frame->inlines.size()) {
		const dumpkit::StackFrame::Inline &in =
		    frame->inlines[itr->inline_idx];
		fr->inline_index = static_cast<int>(itr->inline_idx) + 1;
		fr->trust = BP_FRAME_INLINE;
		if (module) {
			if (!in.name.empty())
				fr->function_name = in.name.c_str();
			if (!in.source_file_name.empty()) {
				fr->source_file_name = in.source_file_name.c_str();
				fr->source_line = in.source_line;
			}
		}
		++itr->inline_idx;
		++itr->total_idx;
		return BP_MINIDUMP_ITER_OK;
	}

	// Reset for the next physical frame, whose inlines start again at the first.
	itr->inline_idx = 0;
	fr->heuristic = frame->trust == dumpkit::StackFrame::FRAME_TRUST_SCAN;
	fr->trust = TranslateTrust(frame->trust);
	// Source file and line are filled when the function is known as well; a frame without a module
	// or function name gives just its address, trust and registers, plus any module fields set
	// above.
	if (module && !frame->function_name.empty()) {
		fr->function_name = frame->function_name.c_str();
		fr->function_base = frame->function_base;
		if (!frame->source_file_name.empty()) {
			fr->source_file_name = frame->source_file_name.c_str();
			fr->source_line = frame->source_line;
			fr->source_line_base = frame->source_line_base;
		}
	}
	CopyRegisters(itr->dump->cpu_arch_register, frame, &fr->regs);
	++itr->index;
	++itr->total_idx;
	return BP_MINIDUMP_ITER_OK;
}

// The texts are lent: nothing to free.
void
bp_minidump_frame_deinit(bp_minidump_frame *fr)
{
	fr->module_name = fr->debug_id = fr->function_name =
	    fr->source_file_name = nullptr;
}

const char *
bp_minidump_exception_classifier(bp_minidump_t *dump)
{
	// The raw handle is consulted for plain minidumps alone; other dump types have no
	// classification and give null.
	if (dump->dump_type != BP_DUMP_MINIDUMP)
		return nullptr;
	return minidump_exception_classifier(&dump->handle);
}

bool
bp_minidump_lx_status(
    bp_minidump_t *dump, minidump_lx_status *lxs, bp_minidump_error_t *be)
{
	minidump_error_t error{};
	// The raw reader reports through its own error type, so its message is carried over to the
	// caller's.
	if (!minidump_raw_lx_status(&dump->handle, lxs, &error)) {
		bp_minidump_error_set(be, error.message);
		return false;
	}
	return true;
}
