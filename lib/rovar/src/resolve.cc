// Global-variable batches and the frame resolver.
#include "rovar/resolve.h"

#include <cstdlib>
#include <cstring>

#include "asset.h"
#include "rovar/dwarf/frame.h"
#include "rovar/target/target.h"

namespace {

// Query fields and match names may be null, and passing null to a %s conversion is undefined, so
// the log calls go through here.
const char *
or_empty(const char *s)
{
	return s != nullptr ? s : "";
}

// QUERY_NONE and QUERY_FAILED stay apart because callers test only for QUERY_FAILED: a symbol that
// is not found still counts as a successful query.
enum query_result { QUERY_OK, QUERY_NONE, QUERY_FAILED };

// On true the array holds v, and vx_gv_resolver_deinit destroys it later. On false v still belongs
// to the caller, which must destroy it.
bool
store(vx_array_gv_resolver *array, vx_variable *v, void *closure)
{
	return vx_array_gv_resolver_append(array, {v, closure});
}

// Answers a query from the symbol tables of the mapped objects. QUERY_NONE
// is an answer too: nothing by that name.
query_result
query_symtab(vx_gv_resolver *r, vx_process *process, vx_gv_query *q)
{
	// The symbol tables are searched by name only, so a query without a symbol has no match here.
	if (q->symbol == nullptr)
		return QUERY_NONE;
	const char *path = nullptr;
	vx_bf *bf = nullptr;
	uint64_t address = 0;
	vx_bf_symbol *s =
	    vx_pmap_symbol_name(vx_pmap_get(process, VX_PMAP_EXECUTABLE),
	        q->object, q->symbol, &path, &bf, &address);
	if (s == nullptr) {
		vx_log_debug("No matches found in symbol table for query "
		             "%s / %s / %s\n",
		    q->symbol, or_empty(q->object), or_empty(q->cu));
		return QUERY_NONE;
	}
	vx_log_debug("Found global variable %s in object %s at offset %#llx\n",
	    q->symbol, or_empty(path), (unsigned long long)address);
	auto *v = static_cast<vx_variable *>(calloc(1, sizeof(vx_variable)));
	if (v == nullptr)
		return QUERY_FAILED;
	// The context stores pointers without copying, so the process and the object's path have to
	// outlive the variable.
	v->context.type = VX_VARIABLE_CONTEXT_PROCESS;
	v->context.context = process;
	v->context.obj_name = path != nullptr ? path : bf->path;
	v->name = s->name;
	v->address = address;
	// A symbol table entry carries no type information, so the variable gets the bottom type.
	v->type = vx_type_bottom();
	v->dwarf = vx_bf_dwarf(bf);
	// The symbol's own flag picks the array, not the query: a thread-local symbol goes to r->tls
	// even if VX_GV_QUERY_TLS was not set.
	if (s->flags & 0x1) {
		v->tls = true;
		if (!store(&r->tls, v, q->closure)) {
			vx_log_warning("Failed to store TLS variable.\n");
			vx_variable_destroy(v);
			return QUERY_FAILED;
		}
	} else if (q->flags & VX_GV_QUERY_TLS) {
		vx_log_error("Ignoring requested TLS variable %s because it is "
		             "not listed as a TLS variable in symbol table\n",
		    q->symbol);
		// The variable was never stored, so it is released here. Returning QUERY_NONE keeps the
		// mismatch from failing the query.
		vx_variable_destroy(v);
		return QUERY_NONE;
	} else if (!store(&r->global, v, q->closure)) {
		vx_log_warning("Failed to store global variable.\n");
		vx_variable_destroy(v);
		return QUERY_FAILED;
	}
	// Set only after a successful store, so the caller's pointer refers to a variable held by the
	// resolver and is valid until vx_gv_resolver_deinit.
	if (q->populate != nullptr)
		*q->populate = v;
	return QUERY_OK;
}

// Whether a variable DIE is a declaration without a value: its own
// DW_AT_declaration set and no DW_AT_const_value. A definition that
// points back at its declaration is not one, although the lookup of
// attributes follows that pointer into the declaration.
bool
declaration_only(vx_dwarf_die *die)
{
	bool declaration = false;
	// Attribute i of the DIE is described by entry i of its abbreviation, so both are indexed
	// together. DW_AT_const_value decides at once, whatever the order: a DIE listing
	// DW_AT_declaration first and DW_AT_const_value second still gives false.
	for (uint32_t i = 0; i < die->abbrev->attributes.length; i++) {
		const uint64_t name = die->abbrev->attributes.entry[i].name;
		if (name == DW_AT_const_value)
			return false;
		if (name == DW_AT_declaration) {
			vx_dwarf_attr_pair p{
			    &die->attr[i], &die->abbrev->attributes.entry[i]};
			vx_dwarf_attribute_flag_value(&p, &declaration);
		}
	}
	return declaration;
}

// Answers a query from the cached DWARF index; true when it succeeded.
bool
query_index(vx_gv_resolver *r, vx_process *process, vx_gv_query *q)
{
	// The arrays are shared by the whole batch, so they may already hold matches of earlier
	// queries. The sizes are kept to tell at the end whether this query added anything.
	uint32_t n_global = vx_array_gv_resolver_size(r->global);
	uint32_t n_tls = vx_array_gv_resolver_size(r->tls);
	vx_asset_gv_iterator it;
	if (!vx_asset_gv_iterator_init(
	        &it, vx_asset_monolithic_instance(), q)) {
		vx_log_warning(
		    "Failed to initialize global variable iterator.\n");
		return false;
	}
	bool ok = true;
	bool done = false;
	// A continue inside the switches below goes back to this condition: after ok or done has
	// changed it ends the loop, otherwise it moves on to the next match.
	while (ok && !done) {
		vx_gvc_iterator_entry m;
		switch (vx_asset_gv_iterator_next(&it, &m)) {
		case VX_ASSET_GV_ITERATOR_ERROR:
			vx_log_warning("Error reading global variables.\n");
			ok = false;
			continue;
		case VX_ASSET_GV_ITERATOR_DONE:
			vx_log_debug("Done reading global variables.\n");
			done = true;
			continue;
		case VX_ASSET_GV_ITERATOR_OK:
			break;
		}
		if (!(m.flags & VX_GVC_RESOLVE)) {
			vx_log_warning(
			    "Failed to retrieve DWARF data for global "
			    "variable %s / %s / %s\n",
			    or_empty(m.symbol), or_empty(m.path),
			    or_empty(m.cu_name));
			ok = false;
			continue;
		}
		// A declaration (an extern, a static member declared in its
		// class) is not a variable of its own: its definition, where
		// the index holds one, is another match; without one the
		// symbol tables may answer. A declared constant keeps its value.
		if (m.die != nullptr && declaration_only(m.die)) {
			vx_log_debug("Passing over declaration of global "
			             "variable %s\n",
			    or_empty(m.symbol));
			continue;
		}
		vx_variable_context context = {
		    VX_VARIABLE_CONTEXT_PROCESS, process, m.path, m.cu_name};
		vx_variable *v = nullptr;
		switch (vx_dwarf_variable_die(&v, m.die, &context, m.dwarf,
		    m.cu != nullptr ? m.cu->low_pc : 0)) {
		case VX_DWARF_VARIABLE_OK:
			break;
		case VX_DWARF_VARIABLE_IGNORE:
			vx_log_warning("Ignoring global variable %s\n",
			    or_empty(m.symbol));
			continue;
		case VX_DWARF_VARIABLE_ERROR:
			vx_log_warning("Failed to create global variable %s\n",
			    or_empty(m.symbol));
			// One unusable DIE does not fail the query: ok stays true and the remaining matches
			// are still read.
			continue;
		}
		// A thread-local variable cannot be read without a thread; the
		// attempt tells which kind the variable is.
		vx_variable_value(v);
		if (v->tls) {
			if (!store(&r->tls, v, q->closure)) {
				vx_log_warning(
				    "Failed to store TLS variable.\n");
				vx_variable_destroy(v);
				ok = false;
				continue;
			}
		} else if (q->flags & VX_GV_QUERY_TLS) {
			// The DWARF data did not show the variable as thread-local although the query asked
			// for one. The symbol table gets to decide instead, and query_symtab does its own
			// storing and populating.
			vx_variable_destroy(v);
			if (query_symtab(r, process, q) == QUERY_FAILED)
				ok = false;
			continue;
		} else if (!store(&r->global, v, q->closure)) {
			vx_log_warning("Failed to store global variable.\n");
			vx_variable_destroy(v);
			ok = false;
			continue;
		}
		// With several matches each one overwrites the last, so the caller ends up with the final
		// match while all of them stay in the arrays.
		if (q->populate != nullptr)
			*q->populate = v;
	}
	vx_asset_gv_iterator_deinit(&it);
	if (!ok)
		return false;
	// Growth in either array means a match. With 3 globals and 1 TLS variable before the query, 4
	// and 1 afterwards returns true without the symbol table fallback.
	if (vx_array_gv_resolver_size(r->global) != n_global ||
	    vx_array_gv_resolver_size(r->tls) != n_tls)
		return true;
	if (q->flags & VX_GV_QUERY_SYMTAB)
		return query_symtab(r, process, q) != QUERY_FAILED;
	// Nothing by that name is an answer, as from the symbol tables: an
	// unknown global never fails its batch.
	vx_log_debug("No matches found in global variable index for query "
	             "%s / %s / %s\n",
	    or_empty(q->symbol), or_empty(q->object), or_empty(q->cu));
	return true;
}

} // namespace

// Runs the queries in order and collects all matches in the two arrays of r. The first failing
// query without VX_GV_QUERY_OPTIONAL ends the batch; variables stored until then stay in the
// arrays with count still 0, and vx_gv_resolver_deinit releases them.
vx_gv_result
vx_gv_resolve(vx_gv_resolver *r, vx_process *process, vx_gv_query *queries,
    uint32_t n_query)
{
	r->count = 0;
	r->global = r->tls = nullptr;
	if (!vx_array_gv_resolver_create(&r->global, 16) ||
	    !vx_array_gv_resolver_create(&r->tls, 16)) {
		if (r->global != nullptr)
			vx_array_gv_resolver_destroy(r->global);
		r->global = r->tls = nullptr;
		return VX_GV_FAILURE;
	}
	if (n_query == 0)
		return VX_GV_SUCCESS;
	bool any = false;
	for (uint32_t i = 0; i < n_query; i++) {
		vx_gv_query *q = &queries[i];
		// Cleared up front so that a query without a match leaves null rather than an old pointer.
		// Queries after a failed required one are not reached, and theirs stay as they were.
		if (q->populate != nullptr)
			*q->populate = nullptr;
		vx_log_debug("Resolving global variable query %s / %s / %s / "
		             "%#llx\n",
		    or_empty(q->symbol), or_empty(q->object), or_empty(q->cu),
		    (unsigned long long)q->flags);
		bool ok;
		if (q->flags & VX_GV_QUERY_INDEX)
			ok = query_index(r, process, q);
		else if (q->flags & VX_GV_QUERY_SYMTAB)
			ok = query_symtab(r, process, q) != QUERY_FAILED;
		else
			ok = false;
		if (ok) {
			any = true;
		} else if (!(q->flags & VX_GV_QUERY_OPTIONAL)) {
			return VX_GV_FAILURE;
		}
	}
	// Optional queries may fail one by one, but not all together: two optional queries that both
	// fail give VX_GV_FAILURE, while one success is enough for VX_GV_SUCCESS.
	if (!any)
		return VX_GV_FAILURE;
	r->count = vx_array_gv_resolver_size(r->global) +
	    vx_array_gv_resolver_size(r->tls);
	return VX_GV_SUCCESS;
}

uint32_t
vx_gv_resolve_count(const vx_gv_resolver *r)
{
	return r->count;
}

void
vx_gv_resolver_iterator_init(
    vx_gv_resolver_iterator *it, vx_gv_resolver *r, unsigned flags)
{
	it->resolver = r;
	it->flags = flags;
	// State 1 walks the globals and state 2 the TLS variables. The iterator borrows the resolver's
	// arrays, so it must not be used after vx_gv_resolver_deinit.
	it->state = 1;
	it->items = r->global;
	it->ix = 0;
}

bool
vx_gv_resolver_iterator_next(
    vx_gv_resolver_iterator *it, vx_variable **var, void **closure)
{
	for (;;) {
		bool wanted = it->state == 1
		    ? (it->flags & VX_GV_ITERATOR_GLOBAL)
		    : (it->flags & VX_GV_ITERATOR_TLS);
		if (wanted && it->items != nullptr) {
			vx_gv_resolver_entry *e =
			    vx_array_gv_resolver_get(it->items, it->ix);
			if (e != nullptr) {
				it->ix++;
				*var = e->var;
				if (closure != nullptr)
					*closure = e->closure;
				return true;
			}
		}
		// The globals are used up or were not wanted, so the loop turns once more for the TLS
		// array. In state 2 this is the end, and further calls return false again.
		if (it->state != 1)
			return false;
		it->state = 2;
		it->items = it->resolver->tls;
		it->ix = 0;
	}
}

bool
vx_gv_resolve_variable_tls(
    vx_variable *var, vx_variable *copy, vx_thread *thread, vx_error *error)
{
	*copy = *var;
	copy->context.type = VX_VARIABLE_CONTEXT_THREAD;
	copy->context.context = thread;
	// Read anew in the thread; nothing of the original's value is shared.
	copy->state = 0;
	memset(static_cast<void *>(&copy->value), 0, sizeof copy->value);
	vx_error_clear(&copy->error);
	copy->next = nullptr;
	// The address of the object's link_map field is passed on, not its value, to identify the
	// module whose TLS block is wanted.
	uint64_t *link_map = var->dwarf != nullptr && var->dwarf->bf != nullptr
	    ? &var->dwarf->bf->link_map
	    : nullptr;
	uint64_t base = 0;
	if (link_map == nullptr ||
	    !vx_thread_tls_base(thread, link_map, &base, error)) {
		if (link_map == nullptr)
			vx_error_set(error, "variable has no object", 0);
		vx_log_warning("Failed to determine TLS base for thread %ju\n",
		    (uintmax_t)thread->tid);
		return false;
	}
	// Until here the address is an offset into the object's TLS block: offset 0x10 with base
	// 0x7f0000001000 gives 0x7f0000001010. On failure the copy keeps the bare offset and must not
	// be read.
	copy->address += base;
	return true;
}

void
vx_gv_resolver_deinit(vx_gv_resolver *r)
{
	// Iterating over the addresses of the members lets the loop null them in r, which makes a
	// second call harmless. Pointers handed out through populate or an iterator dangle afterwards.
	for (vx_array_gv_resolver *a : {&r->global, &r->tls}) {
		if (*a == nullptr)
			continue;
		for (uint32_t i = 0; i < vx_array_gv_resolver_size(*a); i++)
			vx_variable_destroy(
			    vx_array_gv_resolver_get(*a, i)->var);
		vx_array_gv_resolver_destroy(*a);
		*a = nullptr;
	}
	r->count = 0;
}

bool
vx_gv_register(const vx_config_load *load)
{
	return vx_asset_gv_register(vx_asset_monolithic_instance(), load);
}

// Frame resolver.

unsigned
vx_resolve_frame(vx_resolver *r, vx_frame *frame, unsigned flags)
{
	r->frame = frame;
	// Fields of r from an earlier frame are not cleared, so pe, symbol and line may be read only
	// when their bit is set in resolved.
	r->resolved = 0;
	const vx_unwind_cursor *c = &frame->cursor;
	// A frame interrupted by a signal, and the signal trampoline above it,
	// are looked up at their own PC (vx_unwind_effective_pc).
	bool signal = (c->flags & (VX_UNWIND_SIGNAL | VX_UNWIND_SIGNAL_INLINE)) ||
	    (frame->next != nullptr &&
	        (frame->next->cursor.flags & VX_UNWIND_SIGNAL));
	bool callee = c->callee != nullptr || frame->previous != nullptr;
	// r->address keeps the unadjusted PC. For a frame that made a call this is the return address,
	// which may already belong to the next line or function, so lookups use one less: a 5-byte
	// call at 0x1000 returns to 0x1005, and 0x1004 still lies inside the call.
	r->address = c->registers.r[VX_REG_RIP];
	uint64_t address = callee && !signal ? r->address - 1 : r->address;
	unsigned bits = 0;
	vx_process *process = c->process;
	vx_pmap_entry *pe = process != nullptr
	    ? vx_pmap_find(vx_pmap_get(process, VX_PMAP_EXECUTABLE), address)
	    : nullptr;
	if (pe != nullptr) {
		r->pe = *pe;
		bits |= VX_RESOLVED_MAP;
	}
	vx_bf *bf = process != nullptr
	    ? vx_process_backing_file(process, address)
	    : nullptr;
	if (bf != nullptr) {
		if (flags & VX_RESOLVE_SYMBOL) {
			vx_bf_symbol *s = vx_bf_symbol_address_get(bf, address);
			if (s != nullptr) {
				r->symbol = *s;
				bits |= VX_RESOLVED_SYMBOL;
			}
		}
		if (flags & VX_RESOLVE_LINE) {
			unsigned long lf =
			    !signal && frame->previous != nullptr ? 1 : 0;
			if (vx_bf_resolve_pc(bf, address, &r->line, lf))
				bits |= VX_RESOLVED_LINE;
		}
		if (flags & VX_RESOLVE_FUNCTION) {
			unsigned long ff = 0;
			if (flags & VX_RESOLVE_INLINE)
				ff |= VX_DWARF_RESOLVE_INLINE;
			if (flags & VX_RESOLVE_ARANGES)
				ff |= VX_DWARF_RESOLVE_ARANGES;
			if (flags & VX_RESOLVE_SYNTHETIC)
				ff |= 0x2;
			// Unlike the symbol and line, the function result is not written to r: the frame
			// itself is handed over along with the adjusted address.
			if (vx_bf_resolve_frame(bf, frame, ff))
				bits |= VX_RESOLVED_FUNCTION;
		}
	}
	r->resolved |= bits;
	return bits;
}

// Needs a preceding vx_resolve_frame with VX_RESOLVE_LINE that found a line. On false the outputs
// are left untouched.
bool
vx_resolver_line(vx_resolver *r, vx_frame *frame, const char **file,
    const char **directory, uint64_t *line)
{
	if (!(r->resolved & VX_RESOLVED_LINE))
		return false;
	if (frame->flags & VX_FRAME_TAILCALL) {
		// A frame left by a tail call is at its call: the line of the
		// jump, before the address it would have returned to.
		const uint64_t ret = frame->cursor.registers.r[VX_REG_RIP];
		vx_process *process = frame->cursor.process;
		vx_bf *bf = process != nullptr && ret != 0
		    ? vx_process_backing_file(process, ret - 1)
		    : nullptr;
		vx_dwarf_line at = {};
		if (bf == nullptr || !vx_bf_resolve_pc(bf, ret - 1, &at, 1) ||
		    at.path == nullptr)
			return false;
		*file = at.path;
		*directory = at.directory;
		*line = at.line;
		return true;
	}
	// A nonzero il.file is an index into the file table behind r->line and takes precedence over
	// the line found for the PC. No separate directory is available then, so callers must accept
	// null.
	if (frame->il.file != 0) {
		*file = vx_dwarf_lvm_file(&r->line, frame->il.file);
		*directory = nullptr;
		*line = frame->il.line;
	} else {
		*file = r->line.path;
		*directory = r->line.directory;
		*line = r->line.line;
	}
	return true;
}
