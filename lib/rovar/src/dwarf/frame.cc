// Frame resolution: the function DIE of a frame's PC, its frame base, the
// parameters and locals in scope, and synthetic frames for inlined calls.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dwarf/call_site.h"
#include "rovar/dwarf/constants.h"
#include "rovar/dwarf/dwarf.h"
#include "rovar/dwarf/expr.h"
#include "rovar/dwarf/frame.h"
#include "rovar/dwarf/types.h"
#include "rovar/process.h"
#include "rovar/walk.h"

namespace {

// DWARF attribute codes for the position of the call that was inlined.
constexpr uint64_t kCallFile = 0x58;
constexpr uint64_t kCallLine = 0x59;

// The flag makes a later vx_dwarf_resolve_frame return false at once instead of repeating the
// lookup.
void
frame_fail(vx_frame *f, const char *message)
{
	vx_error_set(&f->error, message, 0);
	f->flags |= VX_FRAME_FAILED;
}

// Appending at the tail keeps the variables in scan order. v must arrive with a null next, as
// calloc in vx_dwarf_variable_die leaves it.
void
append_variable(vx_frame *f, vx_variable *v)
{
	vx_variable **at = &f->variables;
	while (*at != nullptr)
		at = &(*at)->next;
	*at = v;
}

void frame_scan(vx_dwarf_die *die, vx_frame *frame, vx_frame *real,
    vx_dwarf *dwarf, uint64_t c_base, uint64_t pc, unsigned long flags);

// Adds a synthetic frame for an inlined call, then scans its DIE for variables and nested calls.
// scanned is the frame the DIE was found in, real the physical frame that owns the list. Without a
// call position or an origin no frame is made, and nothing nested in the DIE is scanned either.
void
frame_inline(vx_dwarf_die *die, vx_frame *scanned, vx_frame *real,
    vx_dwarf *dwarf, uint64_t c_base, uint64_t pc, unsigned long flags)
{
	vx_dwarf_die_attr *file, *line;
	const vx_dwarf_attribute *a;
	if (!vx_dwarf_die_attr_get(die, kCallFile, &file, &a) ||
	    !vx_dwarf_die_attr_get(die, kCallLine, &line, &a)) {
		vx_log_error("Failed to extract inline location.\n");
		return;
	}
	vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(die);
	if (origin == nullptr)
		return;
	auto *f = new (std::nothrow) vx_frame();
	if (f == nullptr) {
		vx_log_error("Failed to allocate inline frame.\n");
		return;
	}
	vx_frame_init(f, &real->cursor);
	f->cfa = real->cfa;
	f->frame_base = real->frame_base;
	f->parent = scanned;
	f->name = vx_dwarf_die_qualified_name(origin);
	f->line = unsigned(origin->line);
	// Prepending puts the innermost call first: with b inlined into a and a into main, the list
	// runs b, a. It must happen before the recursive scan, which pushes deeper frames in front.
	f->inlined = real->inlined;
	real->inlined = f;
	scanned->il.file = file->value;
	scanned->il.line = line->value;
	// A signal interrupts the innermost code, so its mark moves inward at each level and the
	// surrounding frame keeps VX_UNWIND_SIGNAL_INLINE, which still stops frame_tailcall from
	// taking the PC for a return address.
	if (scanned->cursor.flags & VX_UNWIND_SIGNAL) {
		vx_log_debug("Passing signal info from frame %s to %s\n",
		    scanned->name ? scanned->name : "?",
		    f->name ? f->name : "?");
		f->cursor.flags |= VX_UNWIND_SIGNAL;
		scanned->cursor.flags =
		    (scanned->cursor.flags & ~VX_UNWIND_SIGNAL) |
		    VX_UNWIND_SIGNAL_INLINE;
	}
	if (scanned->cursor.flags & VX_UNWIND_FALLBACK) {
		f->cursor.flags |= VX_UNWIND_FALLBACK;
		f->flags |= VX_FRAME_FALLBACK;
	}
	frame_scan(die, f, real, dwarf, c_base, pc, flags | 0x4);
}

void
frame_scan(vx_dwarf_die *die, vx_frame *frame, vx_frame *real, vx_dwarf *dwarf,
    uint64_t c_base, uint64_t pc, unsigned long flags)
{
	// One pass over a child list follows at most one inlined call, the first that covers pc.
	bool inlined = false;
	for (vx_dwarf_die *child = die->children.first; child != nullptr;
	     child = child->linkage) {
		switch (child->tag) {
		case DW_TAG_formal_parameter:
		case DW_TAG_variable: {
			// 0x20 is set for the scan of an abstract origin below. Only children with a location
			// count there, so an origin's bare parameter is not listed beside its concrete copy.
			if ((flags & 0x20) && !(child->flags & VX_DIE_LOCATION))
				break;
			vx_variable_context context = {
			    VX_VARIABLE_CONTEXT_FRAME, frame, nullptr, nullptr};
			vx_variable *v = nullptr;
			vx_dwarf_variable_result r = vx_dwarf_variable_die(
			    &v, child, &context, dwarf, c_base);
			if (r == VX_DWARF_VARIABLE_OK)
				append_variable(frame, v);
			else if (r == VX_DWARF_VARIABLE_ERROR)
				vx_log_warning("Failed to process variable.\n");
			break;
		}
		case DW_TAG_lexical_block:
			if (vx_dwarf_die_covers_pc(child, pc, dwarf, c_base))
				frame_scan(child, frame, real, dwarf, c_base,
				    pc, flags);
			break;
		case DW_TAG_inlined_subroutine:
			if (!inlined && (flags & 0x1) &&
			    vx_dwarf_die_covers_pc(child, pc, dwarf, c_base)) {
				inlined = true;
				frame_inline(child, frame, real, dwarf, c_base,
				    pc, flags);
			}
			break;
		default:
			break;
		}
	}
	if (die->tag == DW_TAG_subprogram) {
		vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(die);
		// The test against die itself keeps a self-reference from recursing without end. The
		// concrete children were scanned first, so their variables precede the origin's.
		if (origin != nullptr && origin != die) {
			frame_scan(origin, frame, real, dwarf, c_base, pc,
			    flags | 0x20);
			if (frame->name == nullptr)
				frame->name =
				    vx_dwarf_die_qualified_name(origin);
		}
	}
}

// The frames of the functions a frame's call left through tail calls
// before reaching the callee frame, hung on the frame's synthetic list.
void
frame_tailcall(vx_frame *frame, unsigned long flags)
{
	vx_frame *callee = frame->previous;
	vx_process *p = frame->cursor.process;
	// A frame interrupted by a signal made no call at its PC.
	if (callee == nullptr || p == nullptr ||
	    (frame->cursor.flags &
	        (VX_UNWIND_SIGNAL | VX_UNWIND_SIGNAL_INLINE)))
		return;
	vx_dwarf_call_site **chain = nullptr;
	uint32_t n = 0;
	bool ambiguous = false;
	uint32_t position = 0;
	if (!vx_dwarf_cs_tailcall_chain(p,
	        frame->cursor.registers.r[VX_REG_RIP],
	        vx_unwind_effective_pc(&callee->cursor), &chain, &n, &ambiguous,
	        &position))
		return;
	// Position 0 stands for the frame itself and i + 1 for chain[i], so position 2 marks the frame
	// made for chain[1].
	if (ambiguous && position == 0)
		frame->flags |= VX_FRAME_AMBIGUOUS;
	callee->flags |= VX_FRAME_TAILCALL_NEXT;
	for (uint32_t i = 0; i < n; i++) {
		uint64_t ret_pc = chain[i]->key.ret_pc;
		vx_dwarf *d = chain[i]->dwarf;
		vx_dwarf_cu *cu = nullptr;
		vx_dwarf_die *fn = nullptr;
		// ret_pc may already lie past the end of the function that made the call; one less falls
		// inside it.
		if (!vx_dwarf_frame_die(d, ret_pc - 1, flags, &cu, &fn, p) ||
		    fn == nullptr) {
			vx_log_debug(
			    "Failed to find frame for tail call %#llx\n",
			    (unsigned long long)ret_pc);
			// Frames built so far stay on the list, and leaving by break still reaches the free of
			// chain.
			break;
		}
		auto *f = new (std::nothrow) vx_frame();
		if (f == nullptr) {
			vx_log_error("Failed to create tail call frame for PC "
			             "%#llx\n",
			    (unsigned long long)ret_pc);
			break;
		}
		vx_frame_init(f, &callee->cursor);
		f->cfa = callee->cfa;
		f->frame_base = callee->frame_base;
		f->parent = frame;
		// A function left through a tail call was not interrupted itself, so it must not carry the
		// callee's signal marks.
		f->cursor.flags &=
		    ~(VX_UNWIND_SIGNAL | VX_UNWIND_SIGNAL_INLINE);
		vx_register_set_value(&f->cursor.registers, VX_REG_RIP, ret_pc);
		f->cursor.registers.ip = ret_pc;
		f->name = vx_dwarf_die_qualified_name(fn);
		f->line = unsigned(fn->line);
		f->flags = VX_FRAME_TAILCALL;
		if (i != 0)
			f->flags |= VX_FRAME_TAILCALL_NEXT;
		if (ambiguous && position == i + 1)
			f->flags |= VX_FRAME_AMBIGUOUS;
		f->inlined = frame->inlined;
		frame->inlined = f;
		uint64_t low = 0;
		if (!vx_dwarf_die_low_high(fn, &low, nullptr))
			low = 0;
		// Keeps the scan address from falling before the function: with low and ret_pc both
		// 0x1000, ret_pc - 1 is 0xfff, so 0x1000 is used.
		uint64_t at = low > ret_pc - 1 ? low : ret_pc - 1;
		frame_scan(fn, f, frame, d, cu->low_pc, at,
		    flags | VX_DWARF_RESOLVE_SYNTHETIC);
	}
	free(chain);
}

} // namespace

// True means that a unit was found; the DIE can still be null, so callers test it separately. On
// false the outputs are left untouched.
bool
vx_dwarf_frame_die(vx_dwarf *dwarf, uint64_t pc, unsigned long flags,
    vx_dwarf_cu **cu_out, vx_dwarf_die **die_out, vx_process *process)
{
	vx_dwarf_die *die = nullptr;
	vx_dwarf_cu *cu = nullptr;
	if ((flags & VX_DWARF_RESOLVE_ARANGES) &&
	    dwarf->debug_aranges.start != nullptr) {
		vx_dwarf_aranges *entry =
		    vx_dwarf_aranges_resolve_pc(dwarf, pc);
		if (entry == nullptr)
			return false;
		if (entry->cu != nullptr) {
			cu = entry->cu;
			die = process != nullptr
			    ? vx_process_subprogram_get(process, cu, pc)
			    : vx_dwarf_cu_resolve_pc(cu, dwarf, pc);
		} else {
			// The first hit on this range creates the unit and keeps it on the entry, so later
			// lookups take the branch above.
			cu = vx_dwarf_cu_create(dwarf, entry->die_offset, 1);
			if (cu == nullptr)
				return false;
			entry->cu = cu;
			die = vx_dwarf_cu_resolve_pc(cu, dwarf, pc);
		}
	} else {
		static std::atomic<bool> told{false};
		if (!told.exchange(true))
			vx_log_error("debug_aranges disabled or not found.\n");
		if (process != nullptr)
			die = vx_process_subprogram_get(process, nullptr, pc);
		// The process lookup is not given dwarf, so a DIE of another object, or one without a
		// unit, is dropped and the search is repeated in dwarf.
		if (die != nullptr && die->dwarf == dwarf &&
		    die->cu != nullptr) {
			cu = die->cu;
		} else {
			die = nullptr;
			cu = vx_dwarf_cu_pc(dwarf, pc, &die);
		}
		if (cu == nullptr) {
			vx_log_debug("No DIE found for %#llx.\n",
			    (unsigned long long)pc);
			return false;
		}
	}
	if (process != nullptr)
		vx_process_cu_cache(process, cu);
	if (cu_out != nullptr)
		*cu_out = cu;
	if (die_out != nullptr)
		*die_out = die;
	return true;
}

// Records where the variable's location is described without evaluating it. On OK the caller owns
// *result; with a null result the variable is destroyed again. IGNORE and ERROR leave *result
// unset.
vx_dwarf_variable_result
vx_dwarf_variable_die(vx_variable **result, vx_dwarf_die *die,
    const vx_variable_context *context, vx_dwarf *dwarf, uint64_t c_base)
{
	const char *name = vx_dwarf_die_name(die);
	if ((die->flags & VX_DIE_ARTIFICIAL) && name == nullptr)
		return VX_DWARF_VARIABLE_IGNORE;
	// Variables are released with vx_variable_destroy, which frees them.
	auto *v = static_cast<vx_variable *>(calloc(1, sizeof(vx_variable)));
	if (v == nullptr)
		return VX_DWARF_VARIABLE_ERROR;
	v->name = name;
	v->type = vx_dwarf_die_type_get(die);
	// A missing type does not drop the variable: it is still listed, with the bottom type and an
	// error.
	if (v->type == nullptr) {
		v->type = vx_type_bottom();
		vx_log_debug(
		    "Variable [%s] is incomplete.\n", name ? name : "");
		vx_error_set(&v->error, "Variable is incomplete.", 0);
	}
	v->context.type = context->type;
	v->context.context = context->context;
	v->context.obj_name = context->obj_name;
	v->context.cu_name = context->cu_name;
	v->die = die;
	v->dwarf = dwarf;
	v->c_base = c_base;
	if (die->tag == DW_TAG_formal_parameter) {
		v->hint |= 0x2;
		if (context->type != VX_VARIABLE_CONTEXT_FRAME) {
			vx_log_warning(
			    "Formal parameter [%s] must have a frame context\n",
			    name ? name : "");
			free(v);
			return VX_DWARF_VARIABLE_ERROR;
		}
		auto *f = static_cast<vx_frame *>(context->context);
		// Parameters are numbered from 1 in the order they are accepted, so the order of the scan
		// decides the number.
		v->fprm_offset = ++f->fprm;
	}
	vx_dwarf_die *source = die;
	// Flags and value must come from the same DIE, because the flags tell how the value is to be
	// read.
	if (!(die->flags & (VX_DIE_LOCATION | VX_DIE_CONST_VALUE)) &&
	    (die->flags & VX_DIE_ABSTRACT_ORIGIN)) {
		vx_dwarf_die *origin = vx_dwarf_die_abstract_origin(die);
		if (origin != nullptr)
			source = origin;
	}
	v->location.flags = source->flags;
	v->location.value = source->location;
	if (result != nullptr)
		*result = v;
	else
		vx_variable_destroy(v);
	return VX_DWARF_VARIABLE_OK;
}

// Expects frame->cfa to be set. The outcome sticks in the flags, so a second call neither appends
// the variables again nor retries a failure.
bool
vx_dwarf_resolve_frame(vx_frame *frame, vx_dwarf *dwarf, unsigned long flags)
{
	if (frame->flags & VX_FRAME_RESOLVED)
		return true;
	if (frame->flags & VX_FRAME_FAILED)
		return false;
	vx_unwind_cursor *c = &frame->cursor;
	uint64_t pc = c->registers.r[VX_REG_RIP];
	// In a calling frame the PC is a return address, which can lie past the calling block; one
	// less falls inside the call. A frame without a callee, or one stopped by a signal, holds the
	// exact PC.
	if (c->callee != nullptr &&
	    !(c->flags & (VX_UNWIND_SIGNAL | VX_UNWIND_SIGNAL_INLINE)))
		pc -= 1;
	// The frame base expression may refer to the CFA, so the cursor needs it now, with 0 for the
	// base not yet known.
	vx_unwind_cursor_frame(c, 0, frame->cfa);
	vx_dwarf_cu *cu = nullptr;
	vx_dwarf_die *die = nullptr;
	if (!vx_dwarf_frame_die(dwarf, pc, flags, &cu, &die, c->process)) {
		frame_fail(frame, "failed to find frame debug information");
		return false;
	}
	if (die == nullptr) {
		frame_fail(frame, "no debug information associated with PC");
		return false;
	}
	// The owning unit's base, whatever the function's parent is: nested
	// definitions read their lists against it too.
	uint64_t c_base = cu->low_pc;
	uint64_t fb = 0;
	vx_dwarf_die_attr *value;
	const vx_dwarf_attribute *attribute;
	if (vx_dwarf_die_attr_get(die, DW_AT_frame_base, &value, &attribute)) {
		auto *e = new (std::nothrow) struct vx_dwarf_expr();
		if (e == nullptr) {
			frame_fail(frame, "failed to allocate memory");
			return false;
		}
		bool ok;
		// A block value is the address of the expression's bytes. A constant is an offset into
		// .debug_loc, where a list has to be searched for the expression.
		if (attribute->form_class &
		    (VX_DWARF_CLASS_BLOCK | VX_DWARF_CLASS_EXPRLOC)) {
			auto *b = reinterpret_cast<const uint8_t *>(
			    static_cast<uintptr_t>(value->value));
			vx_dwarf_cursor dc = {
			    b, b, b + value->length, b + value->length};
			ok = vx_dwarf_expr_dwarf(e, dwarf, &dc, c, nullptr, 0,
			    nullptr, &frame->error);
		} else if (attribute->form_class & VX_DWARF_CLASS_CONSTANT) {
			const vx_dwarf_section &sec = dwarf->debug_loc;
			ok = sec.start != nullptr &&
			    value->value < uint64_t(sec.end - sec.start);
			if (ok) {
				vx_dwarf_cursor list = {sec.start,
				    sec.start + value->value, sec.end, sec.end};
				ok = vx_dwarf_loc(e, &list, dwarf, c_base, c,
				    nullptr, 0, &frame->error);
			} else {
				vx_error_set(
				    &frame->error, "no .debug_loc section", 0);
			}
		} else {
			vx_log_debug("unsupported frame base form %#x\n",
			    attribute->form);
			delete e;
			frame_fail(frame, "unsupported frame base form");
			return false;
		}
		if (ok) {
			vx_error ignored = {};
			// The result is first read as an address. If that fails, it may name a register, whose
			// number goes to reg and whose content becomes the base. Errors of these attempts go
			// to ignored.
			if (!vx_dwarf_expr_ull(
			        e, &fb, VX_DWARF_EXPR_F_MEMORY, &ignored)) {
				uint64_t reg = 0;
				ok = vx_dwarf_expr_ull(e, &reg,
				         VX_DWARF_EXPR_F_REGISTER, &ignored) &&
				    vx_unwind_register(c, reg, &fb);
				if (!ok)
					vx_error_set(&frame->error,
					    "base value not defined", 0);
			}
		}
		delete e;
		// The outermost frame of a walk has no CFA, so neither has a
		// frame base computed from it: the frame is still named, and
		// what is located from its base is not known.
		if (!ok && frame->cfa == 0) {
			ok = true;
			fb = 0;
			frame->error = {};
		}
		// The step that failed has already set frame->error, so only the flag is added.
		if (!ok) {
			frame->flags |= VX_FRAME_FAILED;
			return false;
		}
	}
	frame->frame_base = fb;
	vx_unwind_cursor_frame(c, fb, frame->cfa);
	frame->name = vx_dwarf_die_qualified_name(die);
	frame->line = unsigned(die->line);
	frame_scan(die, frame, frame, dwarf, c_base, pc, flags);
	// Running after the scan puts tail-call frames in front of the inlined ones on the shared
	// list.
	if (!(flags & VX_DWARF_RESOLVE_SYNTHETIC))
		frame_tailcall(frame, flags);
	frame->flags |= VX_FRAME_RESOLVED;
	vx_log_debug("[%#llx] Frame base is (%s:%llu): %#llx\n",
	    (unsigned long long)pc, frame->name ? frame->name : "?",
	    (unsigned long long)frame->line, (unsigned long long)fb);
	return true;
}
