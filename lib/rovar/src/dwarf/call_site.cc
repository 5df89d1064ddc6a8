// Call-site records, the per-process index by return address, entry
// values and the tail-call chain search.
#include "dwarf/call_site.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rovar/bf.h"
#include "rovar/dwarf/expr.h"
#include "rovar/dwarf/frame.h"
#include "rovar/process.h"

namespace {

constexpr uint64_t kTagCallSite5 = 0x48;

struct cs_hash {
	uint64_t seed;
	size_t
	operator()(uint64_t ret_pc) const
	{
		return static_cast<size_t>(
		    vx_murmur64a(&ret_pc, sizeof ret_pc, seed));
	}
};

// Call sites by return address; one writer, the thread working on the
// process.
using cs_index = std::unordered_map<uint64_t, vx_dwarf_call_site *, cs_hash>;
using cs_visited = std::unordered_set<uint64_t, cs_hash>;

cs_index *
index_of(vx_process *p)
{
	return p != nullptr ? static_cast<cs_index *>(p->dwarf_call_site.cache)
	                    : nullptr;
}

bool
cs_attr(vx_dwarf_die *die, unsigned a, unsigned b, vx_dwarf_attr_pair *out)
{
	return vx_dwarf_die_either_attr_get(
	    die, a, b, &out->die, &out->attribute);
}

bool
is_expression(const vx_dwarf_attribute *a)
{
	return a->form_class & (VX_DWARF_CLASS_BLOCK | VX_DWARF_CLASS_EXPRLOC);
}

vx_dwarf_cursor
block_cursor(const vx_dwarf_attr_pair &p)
{
	auto *b = reinterpret_cast<const uint8_t *>(
	    static_cast<uintptr_t>(p.die->value));
	return {b, b, b + p.die->length, b + p.die->length};
}

unsigned long
lookup_flags()
{
	if (vx_config_global.flags & VX_CONFIG_NO_ARANGES)
		return 0;
	return VX_DWARF_RESOLVE_ARANGES;
}

// Whether a call target names the function DIE `fn`: the same DIE, or the
// declaration or abstract instance the definition completes.
bool
same_function(vx_dwarf_die *target, vx_dwarf_die *fn)
{
	if (target == nullptr || fn == nullptr)
		return false;
	if (target == fn)
		return true;
	return vx_dwarf_die_abstract_origin(fn) == target ||
	    vx_dwarf_die_declaration_of(fn) == target;
}

// The search of one tail-call chain: a stack of call sites with the set of
// those on it, and the chain merged from every complete path.
struct chain_search {
	vx_process *process;
	vx_dwarf_die *callee_fn;
	std::vector<vx_dwarf_call_site *> stack;
	cs_visited visited{16, cs_hash{vx_misc_rand()}};
	vx_dwarf_cs_chain *chain = nullptr;
	bool direct = false;
	bool *ambiguous;
	uint32_t *unambiguous_caller_count;

	~chain_search() { free(chain); }

	vx_dwarf_call_site_append_result
	push(vx_dwarf_call_site *cs)
	{
		if (visited.count(cs->key.ret_pc)) {
			vx_log_debug("Ignoring duplicate call site %#llx\n",
			    (unsigned long long)cs->key.ret_pc);
			return VX_DWARF_CS_APPEND_DUPLICATE;
		}
		try {
			stack.push_back(cs);
			visited.insert(cs->key.ret_pc);
		} catch (...) {
			if (!stack.empty() && stack.back() == cs)
				stack.pop_back();
			vx_log_error("Failed to push call site onto stack\n");
			return VX_DWARF_CS_APPEND_ERROR;
		}
		vx_log_debug("Pushed call site %#llx\n",
		    (unsigned long long)cs->key.ret_pc);
		return VX_DWARF_CS_APPEND_SUCCESS;
	}

	bool
	merge()
	{
		uint32_t n = uint32_t(stack.size());
		if (chain == nullptr) {
			chain = static_cast<vx_dwarf_cs_chain *>(
			    malloc(sizeof(vx_dwarf_cs_chain) +
			        n * sizeof(vx_dwarf_call_site *)));
			if (chain == nullptr) {
				vx_log_error("Failed to update call chain\n");
				return false;
			}
			chain->length = chain->caller_count =
			    chain->callee_count = n;
			for (uint32_t i = 0; i < n; i++)
				chain->chain[i] = stack[i];
			vx_log_debug("Created new chain\n");
			return true;
		}
		uint32_t callers = 0;
		while (callers < chain->caller_count && callers < n &&
		    chain->chain[callers] == stack[callers])
			callers++;
		uint32_t callees = 0;
		while (callees < chain->callee_count && callees < n &&
		    callees < chain->length &&
		    chain->chain[chain->length - 1 - callees] ==
		        stack[n - 1 - callees])
			callees++;
		bool dropped = callers < chain->caller_count ||
		    callees < chain->callee_count;
		chain->caller_count = callers;
		chain->callee_count = callees;
		vx_log_debug("Updated chain lengths to %u callers and %u "
		             "callees\n",
		    callers, callees);
		if (dropped) {
			*ambiguous = true;
			*unambiguous_caller_count = callers;
		}
		return true;
	}

	// Processes a call site just reached; false ends the search.
	// *explore receives the first record of the list to walk next, if any.
	bool
	process_site(
	    vx_dwarf_call_site *cs, bool initial, vx_dwarf_call_site **explore)
	{
		*explore = nullptr;
		vx_dwarf_die *target = vx_dwarf_cs_target(process, cs);
		if (target == nullptr || target->tag != DW_TAG_subprogram) {
			vx_log_debug("Call site %#llx has invalid target\n",
			    (unsigned long long)cs->key.ret_pc);
			return true;
		}
		if (same_function(target, callee_fn)) {
			if (initial) {
				vx_log_debug(
				    "Found direct call from %#llx to %#llx\n",
				    (unsigned long long)cs->key.ret_pc,
				    (unsigned long long)callee_fn->offset);
				direct = true;
			} else {
				vx_log_debug(
				    "Found call chain from %#llx to %#llx\n",
				    (unsigned long long)stack.front()
				        ->key.ret_pc,
				    (unsigned long long)cs->key.ret_pc);
				return merge();
			}
		}
		*explore = target->cs;
		if (*explore == nullptr)
			vx_log_debug("Function %s has no call sites\n",
			    vx_dwarf_die_name(target)
			        ? vx_dwarf_die_name(target)
			        : "?");
		return true;
	}

	// Walks a function's list from `from`: pushes and processes the first
	// tail call. *pushed tells whether one was pushed; false ends the
	// search with a failure.
	bool
	explore(vx_dwarf_call_site *from, bool *pushed)
	{
		*pushed = false;
		uint32_t limit = process->options.tailcall_limit;
		if (limit != 0 && stack.size() >= limit) {
			vx_log_debug("Reached chain length limit.  Skipping "
			             "child calls.\n");
			return true;
		}
		for (vx_dwarf_call_site *cs = from; cs != nullptr;
		     cs = cs->fn_linkage) {
			if (!(cs->flags & VX_DWARF_CS_TAIL_CALL)) {
				vx_log_debug("Skipping non-tail-call call site "
				             "%#llx\n",
				    (unsigned long long)cs->key.ret_pc);
				continue;
			}
			switch (push(cs)) {
			case VX_DWARF_CS_APPEND_DUPLICATE:
				return true;
			case VX_DWARF_CS_APPEND_ERROR:
				return false;
			case VX_DWARF_CS_APPEND_SUCCESS:
				break;
			}
			*pushed = true;
			return true;
		}
		return true;
	}

	bool
	run(vx_dwarf_call_site *initial)
	{
		vx_dwarf_call_site *next = nullptr;
		if (!process_site(initial, true, &next))
			return false;
		for (;;) {
			bool pushed = false;
			if (next != nullptr && !explore(next, &pushed))
				return false;
			if (pushed) {
				if (!process_site(stack.back(), false, &next))
					return false;
				continue;
			}
			// Nothing explored: backtrack to the successor of the top.
			if (stack.empty())
				return true;
			vx_dwarf_call_site *top = stack.back();
			stack.pop_back();
			visited.erase(top->key.ret_pc);
			next = top->fn_linkage;
		}
	}
};

} // namespace

bool
vx_dwarf_is_call_site_tag(uint64_t tag)
{
	return tag == DW_TAG_GNU_call_site || tag == kTagCallSite5;
}

bool
vx_dwarf_cs_init(vx_process *p)
{
	auto *index = new (std::nothrow) cs_index(64, cs_hash{vx_misc_rand()});
	if (index == nullptr)
		return false;
	p->dwarf_call_site.cache = index;
	return true;
}

void
vx_dwarf_cs_deinit(vx_process *p)
{
	delete index_of(p);
	p->dwarf_call_site.cache = nullptr;
}

void
vx_dwarf_cs_hoist(vx_process *p, vx_dwarf_cu *cu)
{
	cs_index *index = index_of(p);
	if (index == nullptr)
		return;
	for (auto *cs = cu->call_site.first; cs != nullptr; cs = cs->linkage) {
		bool added;
		try {
			added = index->emplace(cs->key.ret_pc, cs).second;
		} catch (...) {
			added = false;
		}
		if (!added) {
			auto it = index->find(cs->key.ret_pc);
			vx_log_debug("Duplicate call site in cache: %p / %p\n",
			    it != index->end() ? (void *)it->second : nullptr,
			    (void *)cs);
			return;
		}
	}
	vx_log_debug("Call sites hoisted for CU:%s (%llu)\n",
	    cu->name ? cu->name : "", (unsigned long long)index->size());
}

vx_dwarf_call_site *
vx_dwarf_cs_lookup(vx_process *p, uint64_t ret_pc)
{
	vx_log_debug("Locating call_site %#llx\n", (unsigned long long)ret_pc);
	cs_index *index = index_of(p);
	if (index == nullptr)
		return nullptr;
	auto it = index->find(ret_pc);
	return it == index->end() ? nullptr : it->second;
}

vx_dwarf_call_site *
vx_dwarf_cs_create(vx_dwarf *d, vx_dwarf_die *die)
{
	vx_dwarf_attr_pair a;
	if (!cs_attr(die, VX_DWARF_CS_AT_RETURN_PC, VX_DWARF_CS_AT_RETURN_PC_5,
	        &a)) {
		vx_log_debug(
		    "Ignoring callsite DIE %p / %#llx: no return address\n",
		    (void *)die, (unsigned long long)die->offset);
		return nullptr;
	}
	auto *cs = static_cast<vx_dwarf_call_site *>(
	    calloc(1, sizeof(vx_dwarf_call_site)));
	if (cs == nullptr) {
		vx_log_error("Failed to allocate call_site.\n");
		return nullptr;
	}
	cs->key.ret_pc = a.die->value;
	cs->dwarf = d;
	cs->cu = die->cu;
	cs->cs_die = die;
	if (cs_attr(die, VX_DWARF_CS_AT_ORIGIN, VX_DWARF_CS_AT_ORIGIN_5, &a)) {
		cs->target.callee_tag = a.die->value;
		cs->flags |= VX_DWARF_CS_TARGET_DIE;
	}
	if (cs_attr(die, VX_DWARF_CS_AT_TAIL_CALL, VX_DWARF_CS_AT_TAIL_CALL_5,
	        &a)) {
		bool tail = false;
		if (!vx_dwarf_attribute_flag_value(&a, &tail)) {
			vx_log_error(
			    "Unexpected GNU_tail_call attribute type\n");
			free(cs);
			return nullptr;
		}
		if (tail)
			cs->flags |= VX_DWARF_CS_TAIL_CALL;
	}
	if (cs_attr(die, VX_DWARF_CS_AT_TARGET, VX_DWARF_CS_AT_TARGET_5, &a)) {
		if (cs->flags & VX_DWARF_CS_TARGET_DIE) {
			vx_log_error("Call site %#llx has both abstract origin "
			             "and target attribute\n",
			    (unsigned long long)cs->key.ret_pc);
			free(cs);
			return nullptr;
		}
		cs->target.attr = a;
		cs->flags |= VX_DWARF_CS_TARGET_ATTR;
	}
	if (cs->cu != nullptr) {
		auto *last = cs->cu->call_site.last;
		if (last != nullptr)
			last->linkage = cs;
		else
			cs->cu->call_site.first = cs;
		cs->cu->call_site.last = cs;
	}
	return cs;
}

void
vx_dwarf_cs_destroy_cu(vx_dwarf_cu *cu)
{
	auto *cs = cu->call_site.first;
	while (cs != nullptr) {
		vx_dwarf_call_site *next = cs->linkage;
		free(cs);
		cs = next;
	}
	cu->call_site.first = cu->call_site.last = nullptr;
}

vx_dwarf_die *
vx_dwarf_cs_target(vx_process *p, vx_dwarf_call_site *cs)
{
	if (cs->flags & VX_DWARF_CS_TARGET_DIE) {
		vx_dwarf_die *die =
		    vx_dwarf_die_get(cs->dwarf, cs->target.callee_tag);
		if (die == nullptr)
			vx_dwarf_cu_offset(
			    cs->dwarf, cs->target.callee_tag, &die);
		return die;
	}
	if (!(cs->flags & VX_DWARF_CS_TARGET_ATTR))
		return nullptr;
	const vx_dwarf_attr_pair &a = cs->target.attr;
	if (!is_expression(a.attribute)) {
		vx_log_error("Callsite %#llx has unexpected target attribute "
		             "form %#x\n",
		    (unsigned long long)cs->key.ret_pc, a.attribute->form);
		return nullptr;
	}
	auto *e = new (std::nothrow) struct vx_dwarf_expr();
	if (e == nullptr)
		return nullptr;
	vx_dwarf_cursor c = block_cursor(a);
	vx_error error = {};
	uint64_t address = 0;
	bool ok = p != nullptr &&
	    vx_dwarf_expr_dwarf(
	        e, cs->dwarf, &c, &p->cursor, nullptr, 0, nullptr, &error) &&
	    vx_dwarf_expr_ull(e, &address, VX_DWARF_EXPR_F_MEMORY, &error);
	delete e;
	if (!ok) {
		vx_log_debug("Failed to evaluate callsite target expression\n");
		return nullptr;
	}
	vx_log_debug("Call site %#llx has target address %#llx\n",
	    (unsigned long long)cs->key.ret_pc, (unsigned long long)address);
	vx_dwarf_die *die = nullptr;
	if (!vx_dwarf_frame_die(
	        cs->dwarf, address, lookup_flags(), nullptr, &die, p))
		return nullptr;
	return die;
}

bool
vx_dwarf_cs_calls(vx_process *p, vx_dwarf_call_site *cs, vx_dwarf_die *fn)
{
	// A direct call: a called function, or a target that is one fixed
	// address (DW_OP_addr alone). A call through a register or memory,
	// or one without a target, may have called anything.
	if (cs->flags & VX_DWARF_CS_TARGET_ATTR) {
		const vx_dwarf_attr_pair &a = cs->target.attr;
		if (!is_expression(a.attribute))
			return false;
		vx_dwarf_cursor c = block_cursor(a);
		const unsigned width =
		    cs->dwarf->class_ == VX_DWARF_DEBUG_CLASS_64 ? 8 : 4;
		if (c.u_end - c.cursor != 1 + width || c.cursor[0] != 0x03)
			return false;
	} else if (!(cs->flags & VX_DWARF_CS_TARGET_DIE)) {
		return false;
	}
	vx_dwarf_die *target = vx_dwarf_cs_target(p, cs);
	return target != nullptr && same_function(target, fn);
}

namespace {

constexpr unsigned kMaxEntryDepth = 16;
// Values at entry one resolution follows in all: an expression may name
// several, each of whose call sites may name several again.
constexpr unsigned kMaxEntryValues = 64;

bool entry_val(vx_process *p, struct vx_dwarf_expr *er,
    vx_dwarf_call_site *const *sites, uint32_t n_sites, vx_error *error,
    unsigned depth, unsigned *spent);
bool register_at_entry(vx_process *p, vx_unwind_cursor *caller, uint64_t reg,
    vx_dwarf_call_site *const *sites, uint32_t n_sites, unsigned depth,
    unsigned *spent, vx_dwarf_expr_value *out, vx_error *error, bool data);

// The function DIE containing a PC of the process, entering its unit.
vx_dwarf_die *
function_at(vx_process *p, uint64_t pc)
{
	vx_bf *bf = vx_process_backing_file(p, pc);
	vx_dwarf *dwarf = bf != nullptr ? vx_bf_dwarf(bf) : nullptr;
	vx_dwarf_die *fn = nullptr;
	if (dwarf == nullptr ||
	    !vx_dwarf_frame_die(dwarf, pc, lookup_flags(), nullptr, &fn, p))
		return nullptr;
	return fn;
}

// A value passed on unchanged, or computed from the calling function's own
// parameters, is described by entry values of the calling function's
// parameter registers (DW_OP_entry_value(DW_OP_regN), or of the memory
// one pointed to), anywhere in the expression and as many as it holds.
// Each comes from the call site that entered the calling function: the
// tail call before it in `sites` (the call sites that entered the
// functions of a tail-call chain, outermost first), or, for the caller's
// own call, the call site of the caller's caller; its values may name
// entry values in turn, resolved the same way, to a bounded depth and a
// bounded number in all.
struct passed_entry {
	vx_process *p;
	vx_unwind_cursor *caller;
	vx_dwarf_call_site *const *sites;
	uint32_t n_sites;
	unsigned depth;
	unsigned *spent;
};

bool
passed_entry_value(void *arg, uint64_t reg, vx_dwarf_expr_value *value,
    vx_error *error, bool data)
{
	auto *c = static_cast<passed_entry *>(arg);
	// Entered by the tail call before it, from the same caller (the
	// registers the calling function keeps are the caller's); else by
	// the call of the caller's caller.
	vx_unwind_cursor *outer =
	    c->n_sites > 1 ? c->caller : c->caller->caller;
	if (outer == nullptr || c->depth + 1 >= kMaxEntryDepth ||
	    ++*c->spent > kMaxEntryValues) {
		vx_error_set(error, "call site parameter extraction failed", 0);
		return false;
	}
	if (c->n_sites <= 1) {
		// The call site that passed the caller its own parameters
		// must call the caller's function, and its unit must be
		// entered.
		uint64_t outer_pc = outer->registers.r[VX_REG_RIP];
		function_at(c->p, vx_unwind_effective_pc(outer));
		vx_dwarf_call_site *cs = vx_dwarf_cs_lookup(c->p, outer_pc);
		vx_dwarf_die *fn =
		    function_at(c->p, vx_unwind_effective_pc(c->caller));
		if (cs == nullptr || fn == nullptr ||
		    !vx_dwarf_cs_calls(c->p, cs, fn)) {
			vx_error_set(error, "unable to locate call site", outer_pc);
			return false;
		}
	}
	vx_dwarf_expr_value out = {};
	if (!register_at_entry(c->p, outer, reg,
	        c->n_sites > 1 ? c->sites : nullptr,
	        c->n_sites > 1 ? c->n_sites - 1 : 0, c->depth + 1, c->spent,
	        &out, error, data))
		return false;
	*value = out;
	return true;
}

bool
passed_register(
    void *arg, uint64_t reg, vx_dwarf_expr_value *value, vx_error *error)
{
	return passed_entry_value(arg, reg, value, error, false);
}

bool
passed_data(
    void *arg, uint64_t reg, vx_dwarf_expr_value *value, vx_error *error)
{
	return passed_entry_value(arg, reg, value, error, true);
}

// The value register `reg` had at the entry of the function that the last
// of `sites` entered (none: the call site at the caller's instruction
// pointer).
bool
register_at_entry(vx_process *p, vx_unwind_cursor *caller, uint64_t reg,
    vx_dwarf_call_site *const *sites, uint32_t n_sites, unsigned depth,
    unsigned *spent, vx_dwarf_expr_value *out, vx_error *error, bool data)
{
	auto *m = new (std::nothrow) struct vx_dwarf_expr();
	if (m == nullptr) {
		vx_error_set(error, "call site parameter extraction failed", 0);
		return false;
	}
	m->class_ = VX_DWARF_DEBUG_CLASS_64;
	m->un = caller;
	m->head = 1;
	m->stack[0] = {VX_DWARF_EXPR_F_REGISTER | VX_DWARF_EXPR_F_ENTRY, reg,
	    data ? 1u : 0u};
	bool ok = entry_val(p, m, sites, n_sites, error, depth, spent) &&
	    m->head != 0;
	if (ok)
		*out = m->stack[m->head - 1];
	delete m;
	return ok;
}

// The value a register had at the entry of the function that the last of
// `sites` entered (none: the call site at the caller's instruction
// pointer).
bool
entry_val(vx_process *p, struct vx_dwarf_expr *er,
    vx_dwarf_call_site *const *sites, uint32_t n_sites, vx_error *error,
    unsigned depth, unsigned *spent)
{
	vx_unwind_cursor *caller = er->un;
	uint64_t ret_pc = caller->registers.r[VX_REG_RIP];
	vx_dwarf_call_site *cs = n_sites != 0 ? sites[n_sites - 1]
	                                      : vx_dwarf_cs_lookup(p, ret_pc);
	if (cs == nullptr) {
		vx_error_set(error, "unable to locate call site", ret_pc);
		return false;
	}
	const vx_dwarf_expr_value bottom = er->stack[0];
	// An extent of 1 on the register asks for the data it pointed to.
	const bool data = er->head != 0 && bottom.extent == 1;
	if (er->head == 0 || !(bottom.flags & VX_DWARF_EXPR_F_REGISTER)) {
		vx_error_set(error, "unexpected stack flags",
		    er->head == 0 ? 0 : bottom.flags);
		return false;
	}
	auto *param = new (std::nothrow) struct vx_dwarf_expr();
	if (param == nullptr) {
		vx_error_set(error, "call site parameter extraction failed", 0);
		return false;
	}
	struct holder {
		struct vx_dwarf_expr *e;
		~holder() { delete e; }
	} hold{param};
	for (vx_dwarf_die *child = cs->cs_die->children.first; child != nullptr;
	     child = child->linkage) {
		vx_dwarf_attr_pair loc;
		if (!vx_dwarf_die_attr_get(
		        child, DW_AT_location, &loc.die, &loc.attribute)) {
			vx_log_debug("Missing DW_AT_location for "
			             "call_site_parameter tag %#llx\n",
			    (unsigned long long)child->offset);
			continue;
		}
		vx_error ignored = {};
		vx_dwarf_cursor c = block_cursor(loc);
		if (!is_expression(loc.attribute) ||
		    !vx_dwarf_expr_dwarf(param, cs->dwarf, &c, caller, nullptr,
		        0, nullptr, &ignored)) {
			vx_log_debug("Could not recover call_site_param "
			             "DW_AT_location - tag %#llx\n",
			    (unsigned long long)child->offset);
			continue;
		}
		if (param->head != 1 ||
		    !(param->stack[0].flags & VX_DWARF_EXPR_F_REGISTER) ||
		    param->stack[0].value != bottom.value)
			continue;
		vx_log_debug("Located cs_param passed in register (%s)\n",
		    vx_register_name(vx_dwarf_register_slot(bottom.value))
		        ? vx_register_name(vx_dwarf_register_slot(bottom.value))
		        : "?");
		vx_dwarf_attr_pair value;
		if (data ? cs_attr(child, VX_DWARF_CS_AT_DATA_VALUE,
		               VX_DWARF_CS_AT_DATA_VALUE_5, &value)
		         : cs_attr(child, VX_DWARF_CS_AT_VALUE,
		               VX_DWARF_CS_AT_VALUE_5, &value)) {
			vx_log_debug("Located DW_AT_<GNU_>call_site_value\n");
			if (!is_expression(value.attribute)) {
				vx_error_set(error,
				    "call site parameter extraction failed", 0);
				return false;
			}
			vx_dwarf_cursor vc = block_cursor(value);
			// The evaluation's own resolvers are put back after.
			passed_entry entry = {
			    p, caller, sites, n_sites, depth, spent};
			// The value's typed operations name the call
			// site's unit's base types.
			const auto resolve = er->entry_resolve;
			const auto resolve_data = er->entry_data_resolve;
			void *const resolve_arg = er->entry_arg;
			vx_dwarf_cu *const unit = er->unit;
			er->entry_resolve = passed_register;
			er->entry_data_resolve = passed_data;
			er->entry_arg = &entry;
			er->unit = cs->cu;
			const bool evaluated = vx_dwarf_expr_dwarf(
			    er, cs->dwarf, &vc, caller, nullptr, 0, nullptr, error);
			er->entry_resolve = resolve;
			er->entry_data_resolve = resolve_data;
			er->entry_arg = resolve_arg;
			er->unit = unit;
			if (!evaluated)
				return false;
			if (er->head == 0) {
				vx_error_set(error,
				    "call site parameter extraction failed", 0);
				return false;
			}
			// The value passed, with its type: a register named
			// alone passes its contents, not its number; a piece
			// or a block of bytes is no 64-bit value.
			vx_dwarf_expr_value &top = er->stack[er->head - 1];
			if (top.flags & (VX_DWARF_EXPR_F_PIECE |
			                    VX_DWARF_EXPR_F_BLOCK |
			                    VX_DWARF_EXPR_F_ENTRY)) {
				vx_error_set(error,
				    "call site parameter extraction failed", 0);
				return false;
			}
			if ((top.flags & VX_DWARF_EXPR_F_REGISTER) &&
			    !vx_unwind_register(caller, top.value, &top.value)) {
				vx_error_set(error,
				    "call site parameter extraction failed", 0);
				return false;
			}
			top.flags = VX_DWARF_EXPR_F_VALUE |
			    (top.flags &
			        (VX_DWARF_EXPR_F_TYPED | VX_DWARF_EXPR_F_FLOAT |
			            VX_DWARF_EXPR_F_SIGNED |
			            VX_DWARF_EXPR_F_WIDE));
			if (er->reg_mask & vx_scratch_reg_mask) {
				vx_error_set(error,
				    "call site parameter extraction failed", 0);
				return false;
			}
			return true;
		}
		break;
	}
	vx_error_set(error, "call site parameter extraction failed", 0);
	return false;
}

} // namespace

bool
vx_dwarf_cs_entry_val(vx_process *p, struct vx_dwarf_expr *er, vx_error *error)
{
	unsigned spent = 0;
	return entry_val(p, er, nullptr, 0, error, 0, &spent);
}

// A register's value at entry (`data`: the memory it pointed to, as the
// call site's DW_AT_call_data_value gives it).
static bool
cs_at_entry(vx_process *p, vx_unwind_cursor *caller, uint64_t reg,
    vx_dwarf_call_site *const *sites, uint32_t n_sites,
    vx_dwarf_expr_value *value, vx_error *error, bool data)
{
	unsigned spent = 0;
	return register_at_entry(
	    p, caller, reg, sites, n_sites, 0, &spent, value, error, data);
}

bool
vx_dwarf_cs_register_at_entry(vx_process *p, vx_unwind_cursor *caller,
    uint64_t reg, vx_dwarf_call_site *const *sites, uint32_t n_sites,
    vx_dwarf_expr_value *value, vx_error *error)
{
	return cs_at_entry(
	    p, caller, reg, sites, n_sites, value, error, false);
}

bool
vx_dwarf_cs_data_at_entry(vx_process *p, vx_unwind_cursor *caller, uint64_t reg,
    vx_dwarf_call_site *const *sites, uint32_t n_sites,
    vx_dwarf_expr_value *value, vx_error *error)
{
	return cs_at_entry(p, caller, reg, sites, n_sites, value, error, true);
}

bool
vx_dwarf_cs_tailcall_chain(vx_process *p, uint64_t caller, uint64_t callee,
    vx_dwarf_call_site ***result, uint32_t *result_size,
    bool *ambiguous_tailcall, uint32_t *unambiguous_caller_count)
{
	*ambiguous_tailcall = false;
	*unambiguous_caller_count = 0;
	*result = nullptr;
	*result_size = 0;
	vx_dwarf_call_site *initial = vx_dwarf_cs_lookup(p, caller);
	if (initial == nullptr)
		return false;
	vx_bf *bf = vx_process_backing_file(p, callee);
	if (bf == nullptr) {
		vx_log_debug("Failed to find backing file for callee address "
		             "%#llx\n",
		    (unsigned long long)callee);
		return false;
	}
	vx_dwarf *dwarf = vx_bf_dwarf(bf);
	if (dwarf == nullptr) {
		vx_log_debug("Failed to find debug information for file %s\n",
		    bf->path ? bf->path : "");
		return false;
	}
	vx_dwarf_die *fn = nullptr;
	if (!vx_dwarf_frame_die(
	        dwarf, callee, lookup_flags(), nullptr, &fn, p) ||
	    fn == nullptr) {
		vx_log_debug("PC %#llx does not match any function\n",
		    (unsigned long long)callee);
		return false;
	}
	return vx_dwarf_cs_tailcall_search(p, initial, fn, result, result_size,
	    ambiguous_tailcall, unambiguous_caller_count);
}

bool
vx_dwarf_cs_tailcall_search(vx_process *p, vx_dwarf_call_site *initial,
    vx_dwarf_die *fn, vx_dwarf_call_site ***result, uint32_t *result_size,
    bool *ambiguous_tailcall, uint32_t *unambiguous_caller_count)
{
	*ambiguous_tailcall = false;
	*unambiguous_caller_count = 0;
	*result = nullptr;
	*result_size = 0;
	chain_search s;
	s.process = p;
	s.callee_fn = fn;
	s.ambiguous = ambiguous_tailcall;
	s.unambiguous_caller_count = unambiguous_caller_count;
	try {
		s.stack.reserve(16);
	} catch (...) {
		vx_log_error("Failed to create call site stack\n");
		return false;
	}
	if (!s.run(initial))
		return false;
	vx_dwarf_cs_chain *c = s.chain;
	if (c == nullptr) {
		vx_log_debug("No call chain found\n");
		return false;
	}
	if (!s.direct)
		vx_log_debug("Found chain with %u callers and %u callees\n",
		    c->caller_count, c->callee_count);
	uint32_t n;
	if (c->callee_count == c->length && c->caller_count == c->length) {
		n = c->length;
	} else if (c->callee_count < c->length &&
	    c->caller_count + c->callee_count <= c->length) {
		n = c->caller_count + c->callee_count;
	} else {
		if (c->callee_count == c->length)
			vx_log_error(
			    "Caller and callee chains in inconsistent state\n");
		else if (c->callee_count < c->length)
			vx_log_error("Total caller and callee chains exceed "
			             "overall chain length\n");
		else
			vx_log_error("Callee chain length exceeded overall "
			             "chain length\n");
		vx_log_debug("Failed to build result chain\n");
		return false;
	}
	auto *out = static_cast<vx_dwarf_call_site **>(
	    malloc((n != 0 ? n : 1) * sizeof(vx_dwarf_call_site *)));
	if (out == nullptr) {
		vx_log_debug("Failed to build result chain\n");
		return false;
	}
	if (n == c->length) {
		memcpy(out, c->chain, n * sizeof(vx_dwarf_call_site *));
	} else {
		memcpy(out, c->chain,
		    c->caller_count * sizeof(vx_dwarf_call_site *));
		memcpy(out + c->caller_count,
		    c->chain + (c->length - c->callee_count),
		    c->callee_count * sizeof(vx_dwarf_call_site *));
	}
	*result = out;
	*result_size = n;
	if (s.direct) {
		*ambiguous_tailcall = true;
		*result_size = 0;
	}
	return true;
}
