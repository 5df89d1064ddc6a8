#include "vkif_capture.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "rovar/bf.h"
#include "live_process.h"
#include "rovar/resolve.h"
#include "rovar/dwarf/frame.h"
#include "rovar/dwarf/lines.h"
#include "rovar/process.h"
#include "rovar/target/target.h"
#include "vostrak/mm_vx.h"
#include "rovar/walk.h"

namespace vkif_test {

namespace {

const char *const kRegisterNames[VOSTRAK_REGISTER_COUNT] = {"rax", "rdx", "rcx",
    "rbx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11", "r12", "r13",
    "r14", "r15", "rip", "cs", "ss", "ds", "es", "fs", "gs", "eflags", "fp",
    "sp", "ip"};

static_assert(VX_REG_COUNT == VOSTRAK_REGISTER_EFLAGS + 1,
    "the general registers are numbered alike");

template <typename T>
T *
zalloc()
{
	void *p = vkif_mem()->malloc(sizeof(T));
	std::memset(p, 0, sizeof(T));
	return static_cast<T *>(p);
}

char *
own(const char *s)
{
	return s == nullptr ? nullptr : vkif_mem()->str_dup(s);
}

// A pointer to characters carries the text it points to, as the raw text
// rules store one: the reference with the text hint.
void
keep_pointed_text(mm_variable_t *node, vx_variable *v)
{
	if (node->value.vx_type != VOSTRAK_VX_REFERENCE ||
	    (node->value.vx_hint & VOSTRAK_HINT_STRING))
		return;
	vx_variable target = {};
	vx_error e = {};
	if (!vx_variable_deref(&target, v, &e))
		return;
	vostrak_variable_value_t text = {};
	if ((target.hint & VX_VARIABLE_HINT_STRING) &&
	    vostrak_variable_value_read(&text, &target, nullptr) &&
	    text.str != nullptr && text.free_str) {
		if (node->value.free_str)
			vkif_mem()->free(node->value.str);
		node->value.str = text.str;
		node->value.free_str = true;
		node->value.vx_hint |= VOSTRAK_HINT_STRING |
		    (text.vx_hint & VOSTRAK_HINT_PRINTED);
	} else if (text.free_str) {
		vkif_mem()->free(text.str);
	}
	vx_variable_deinit(&target);
}

// One captured variable with its value node, shared through the memory
// map with every variable of the same type (and bit-field place) at the
// same address.
variable_t *
capture_variable(vkif_handle_t *h, vx_variable *v, uint32_t level = 0,
    variable_t *owner = nullptr)
{
	variable_t *var = zalloc<variable_t>();
	var->depth = level;
	var->owner = owner;
	var->id = vkif_get_obj_id(h);
	var->name = own(v->name);
	var->fprm_offset = static_cast<uint16_t>(v->fprm_offset);
	const bool read = vx_variable_value(v);
	const char *type =
	    v->type != nullptr ? vx_type_pp(v->type, VX_TYPE_LANG_C) : "void";
	mm_address_t *entry = nullptr;
	mm_variable_t *node =
	    vostrak_mm_variable_get(h, v->address, type, &entry,
	        v->bit_size != 0 ? v->bit_offset : 0, v->bit_size);
	if (node == nullptr) {
		vostrak_mm_variable_populate(h, var, v, nullptr);
		node = var->node;
		keep_pointed_text(node, v);
		vostrak_mm_variable_insert(h, node, entry);
	}
	var->node = node;
	vostrak_mm_variable_addref(node, var);
	if (read)
		var->state |= VOSTRAK_VARIABLE_RESOLVED;
	else
		var->error = own(vx_error_message(&v->error));
	return var;
}

// A C++ reference captured as what it refers to, under the reference's
// name and type, marked so that it shows as "@address: value".
variable_t *
capture_reference(vkif_handle_t *h, vx_variable *ref, vx_variable *target,
    uint32_t level, variable_t *owner)
{
	variable_t *var = zalloc<variable_t>();
	var->depth = level;
	var->owner = owner;
	var->id = vkif_get_obj_id(h);
	var->name = own(ref->name);
	var->fprm_offset = static_cast<uint16_t>(ref->fprm_offset);
	const bool read = vx_variable_value(target);
	const char *type = vx_type_pp(ref->type, VX_TYPE_LANG_C);
	mm_address_t *entry = nullptr;
	mm_variable_t *node = vostrak_mm_variable_get(h, target->address,
	    type, &entry, target->bit_size != 0 ? target->bit_offset : 0,
	    target->bit_size);
	if (node == nullptr) {
		vostrak_mm_variable_populate(h, var, target, nullptr);
		node = var->node;
		keep_pointed_text(node, target);
		vkif_mem()->free(node->type);
		node->type = own(type);
		node->value.vx_hint |= VOSTRAK_HINT_REFERENCE;
		vostrak_mm_variable_insert(h, node, entry);
	}
	var->node = node;
	vostrak_mm_variable_addref(node, var);
	if (read)
		var->state |= VOSTRAK_VARIABLE_RESOLVED;
	else
		var->error = own(vx_error_message(&target->error));
	return var;
}

// A variable and, for a structure or union, its members after it, a level
// deeper each, down to `max_depth` levels, in declaration order. A
// reference is followed to what it refers to.
void
capture_tree(vkif_handle_t *h, vx_variable *v, uint32_t level,
    variable_t *owner, uint32_t max_depth, std::vector<variable_t *> *out)
{
	vx_variable target = {};
	vx_error e = {};
	const bool reference = v->type != nullptr &&
	    vx_type_is_reference(v->type) && vx_variable_value(v) &&
	    vx_variable_deref(&target, v, &e);
	variable_t *var = reference
	    ? capture_reference(h, v, &target, level, owner)
	    : capture_variable(h, v, level, owner);
	out->push_back(var);
	vx_variable *shown = reference ? &target : v;
	if (level + 1 < max_depth && vx_variable_value(shown) &&
	    shown->value.type == VX_VARIABLE_TYPE_TUPLE)
		for (uint32_t i = 0; i < shown->value.v.tpl.length; i++)
			capture_tree(h, &shown->value.v.tpl.variable[i],
			    level + 1, var, max_depth, out);
	if (reference)
		vx_variable_deinit(&target);
}

frame_t *
new_frame(vkif_handle_t *h, vostrak_thread_t *t, const vx_frame *vf)
{
	frame_t *f = zalloc<frame_t>();
	f->id = vkif_get_obj_id(h);
	const vx_register_set &r = vf->cursor.registers;
	f->registers.ip = r.r[VX_REG_RIP];
	f->registers.sp = r.r[VX_REG_RSP];
	f->registers.fp = r.r[VX_REG_RBP];
	for (unsigned i = 0; i < VOSTRAK_REGISTER_COUNT; i++)
		f->registers.gps[i].name = own(kRegisterNames[i]);
	for (unsigned i = 0; i < VX_REG_COUNT; i++) {
		f->registers.gps[i].value = r.r[i];
		f->registers.gps[i].set = (r.present >> i) & 1u;
	}
	vostrak_thread_frame_append(t, f, false);
	t->n_frame++;
	return f;
}

// A frame whose variables were asked for but could not be read says why,
// in a note on the frame: the object's DWARF is of a version not read,
// or the reason the frame's debugging information was not found.
void
note_unread(vkif_handle_t *h, vexlund_t *vx, const frame_t *f, vx_bf *bf,
    const vx_frame *vf)
{
	std::string why;
	if (bf == nullptr)
		why = "no object file holds its address";
	else if (bf->unread_dwarf_version != 0)
		why = "DWARF version " + std::to_string(bf->unread_dwarf_version) +
		    " of " + bf->path + " is not read";
	else
		why = vx_error_message(&vf->error);
	(void)h;
	annotation_t *a = zalloc<annotation_t>();
	a->obj_id = f->id;
	a->type = 1; // a warning, its text in the annotation's one text
	a->json = own(("variables not read: " + why).c_str());
	if (!vostrak_array_append(&vx->annotations, a)) {
		vkif_mem()->free(a->json);
		vkif_mem()->free(a);
	}
}

void
capture_frame(vkif_handle_t *h, vexlund_t *vx, vx_process *p,
    vostrak_thread_t *t, vx_frame *vf, bool innermost, uint32_t depth)
{
	uint64_t pc = vx_unwind_effective_pc(&vf->cursor);
	vx_bf *bf = vx_process_backing_file(p, pc);
	bool resolved = false;
	if (bf != nullptr) {
		vx_dwarf *dwarf = vx_bf_dwarf(bf);
		resolved = dwarf != nullptr &&
		    vx_dwarf_resolve_frame(vf, dwarf,
		        VX_DWARF_RESOLVE_INLINE | VX_DWARF_RESOLVE_ARANGES);
	}
	// Inline frames first, innermost first, then the real frame.
	std::vector<vx_frame *> chain;
	if (resolved)
		for (vx_frame *i = vf->inlined; i != nullptr; i = i->inlined)
			chain.push_back(i);
	chain.push_back(vf);
	for (vx_frame *c : chain) {
		frame_t *f = new_frame(h, t, vf);
		f->resolver.address = pc;
		// A frame left by a tail call is gdb's "tailcall" frame, not
		// an inline one.
		if (c != vf)
			f->flags |= (c->flags & VX_FRAME_TAILCALL)
			    ? VOSTRAK_FRAME_TAILCALL
			    : VOSTRAK_FRAME_INLINE;
		if (t->fault && innermost && c == chain.front())
			f->flags |= VOSTRAK_FRAME_FAULT;
		if (vf->flags & VX_FRAME_FALLBACK)
			f->flags |= VOSTRAK_FRAME_GUESSED;
		if (bf != nullptr) {
			f->r_s |= VOSTRAK_RS_OBJECT;
			f->basename = own(
			    bf->basename != nullptr ? bf->basename : bf->path);
		}
		const char *name = resolved && c->name != nullptr
		    ? c->name
		    : vx_symbol_name_address(&vf->cursor, pc);
		if (name != nullptr) {
			f->r_s |= VOSTRAK_RS_SYMBOL;
			f->symbol = own(name);
		}
		if (resolved) {
			f->decl_line = c->line;
			vx_dwarf_line line = {};
			// The line table is searched by process address; a
			// damaged program is passed over by a second call.
			bool found = c == vf && bf != nullptr &&
			    (vx_bf_resolve_pc(bf, pc, &line, 0) ||
			        vx_bf_resolve_pc(bf, pc, &line, 0));
			// A frame left by a tail call is at its call's line.
			vx_resolver r = {};
			if (c != vf && (c->flags & VX_FRAME_TAILCALL) &&
			    vx_resolve_frame(&r, vf, VX_RESOLVE_LINE) != 0)
				found = vx_resolver_line(&r, c, &line.path,
				    &line.directory, &line.line);
			if (found && line.path != nullptr) {
				f->r_s |= VOSTRAK_RS_SOURCE;
				f->directory = own(line.directory);
				f->path = own(line.path);
				f->line = line.line;
			}
		}
		siginfo_t info = {};
		if (c == vf && (vf->cursor.flags & VX_UNWIND_SIGNAL) &&
		    vx_frame_siginfo(&info, vf) == VX_PROCESS_SIGINFO_SUCCESS) {
			f->si.num = info.si_signo;
			f->si.code = info.si_code;
			f->si.addr = reinterpret_cast<uint64_t>(info.si_addr);
			f->si.pid = static_cast<uint64_t>(info.si_pid);
			f->si.uid = info.si_uid;
		}
		if (depth != 0 && !resolved && c == vf)
			note_unread(h, vx, f, bf, vf);
		// A frame left by a tail call has variables of its own, as
		// gdb shows them.
		if (depth == 0 || !resolved ||
		    (c != vf && !(c->flags & VX_FRAME_TAILCALL)))
			continue;
		f->r_s |= VOSTRAK_RS_VARIABLES;
		// Parameters, then the locals of the innermost block first,
		// as a debugger lists them; each keeps its block depth, so
		// that a local hidden by a deeper one of its name is known.
		std::vector<vx_variable *> in_scope;
		for (vx_variable *v = c->variables; v != nullptr; v = v->next)
			in_scope.push_back(v);
		std::stable_sort(in_scope.begin(), in_scope.end(),
		    [](vx_variable *a, vx_variable *b) {
			    const bool pa = a->fprm_offset != 0,
			               pb = b->fprm_offset != 0;
			    if (pa != pb)
				    return pa;
			    return vx_variable_scope_depth(a) >
			        vx_variable_scope_depth(b);
		    });
		for (vx_variable *v : in_scope) {
			std::vector<variable_t *> tree;
			capture_tree(h, v, 0, nullptr, depth, &tree);
			tree.front()->offset = vx_variable_scope_depth(v);
			for (variable_t *var : tree) {
				frame_variable_append(f, var);
				f->n_variables++;
			}
		}
	}
}

// The globals and thread-locals asked for, through the global-variable
// resolver: the index built at run time for the registered objects, then
// the symbol tables. Globals go to the snapshot's list, each thread's copy
// of a thread-local to the thread's own list.
bool
capture_globals(vkif_handle_t *h, vexlund_t *vx, vx_process *p,
    const std::map<pid_t, vostrak_thread_t *> &threads,
    const std::vector<std::string> &names, bool program_globals,
    std::string *error)
{
	if (names.empty() && !program_globals)
		return true;
	std::vector<vx_gv_query> q;
	for (const std::string &n : names)
		q.push_back({n.c_str(), nullptr, nullptr,
		    VX_GV_QUERY_INDEX | VX_GV_QUERY_SYMTAB | VX_GV_QUERY_RUNTIME |
		        VX_GV_QUERY_OPTIONAL,
		    nullptr, nullptr});
	// No name: every variable of the program's index.
	if (program_globals)
		q.push_back({nullptr, p->exec_path, nullptr,
		    VX_GV_QUERY_INDEX | VX_GV_QUERY_RUNTIME |
		        VX_GV_QUERY_OPTIONAL,
		    nullptr, nullptr});
	vx_gv_resolver r = {};
	if (vx_gv_resolve(&r, p, q.data(), static_cast<uint32_t>(q.size())) !=
	    VX_GV_SUCCESS) {
		*error = "global variables did not resolve";
		vx_gv_resolver_deinit(&r);
		return false;
	}
	vx_gv_resolver_iterator it;
	vx_gv_resolver_iterator_init(&it, &r, VX_GV_ITERATOR_GLOBAL);
	vx_variable *v;
	const uint32_t depth = vx->max_variable_depth;
	auto add = [&](global_variables_t *gv, vx_variable *var,
	               const vx_variable *named) {
		std::vector<variable_t *> tree;
		capture_tree(h, var, 0, nullptr, depth, &tree);
		for (variable_t *t : tree)
			global_variables_add(gv, t, named->context.obj_name,
			    named->context.cu_name);
	};
	while (vx_gv_resolver_iterator_next(&it, &v, nullptr))
		add(&vx->variables, v, v);
	vx_gv_resolver_iterator_init(&it, &r, VX_GV_ITERATOR_TLS);
	while (vx_gv_resolver_iterator_next(&it, &v, nullptr)) {
		for (vx_thread *vt : *p->threads) {
			auto t = threads.find(vt->tid);
			vx_variable copy;
			vx_error e = {};
			if (t == threads.end() ||
			    !vx_gv_resolve_variable_tls(v, &copy, vt, &e))
				continue;
			add(&t->second->variables, &copy, v);
			vx_variable_deinit(&copy);
		}
	}
	vx_gv_resolver_deinit(&r);
	return true;
}

bool
capture_attached(vkif_handle_t *h, vexlund_t *vx, vx_process *p,
    pid_t fault_tid, const Options &options, std::string *error)
{
	vx->time = std::time(nullptr);
	vx->pid = p->pid;
	std::snprintf(vx->path, sizeof vx->path, "%s",
	    p->exec_path != nullptr ? p->exec_path : "");
	const char *slash = std::strrchr(vx->path, '/');
	vx->application_name = own(slash != nullptr ? slash + 1 : vx->path);
	vx->max_variable_depth = options.depth;
	vx->nf_variable_depth = options.depth;
	struct utsname u;
	if (uname(&u) == 0) {
		std::snprintf(
		    vx->st.uname.sysname, VOSTRAK_UNAME_FIELD, "%s", u.sysname);
		std::snprintf(vx->st.uname.nodename, VOSTRAK_UNAME_FIELD, "%s",
		    u.nodename);
		std::snprintf(
		    vx->st.uname.release, VOSTRAK_UNAME_FIELD, "%s", u.release);
		std::snprintf(
		    vx->st.uname.machine, VOSTRAK_UNAME_FIELD, "%s", u.machine);
	}
	vx->st.state = PMODULE_STATUS_TRACED;

	std::vector<vx_thread *> threads(p->threads->begin(), p->threads->end());
	std::sort(threads.begin(), threads.end(),
	    [](vx_thread *a, vx_thread *b) { return a->tid < b->tid; });
	std::map<pid_t, vostrak_thread_t *> by_tid;
	bool ok = true;
	for (vx_thread *vt : threads) {
		vostrak_thread_t *t = zalloc<vostrak_thread_t>();
		t->id = vkif_get_obj_id(h);
		t->pid = p->pid;
		t->tid = vt->tid;
		t->fault = vt->tid == fault_tid;
		t->st.state = PMODULE_STATUS_SLEEPING;
		t->st.name = own(vt->name);
		vexlund_thread_append(vx, t);
		by_tid[vt->tid] = t;
		struct vx stack = {};
		if (!vx_thread_walk(&stack, vt, 0)) {
			*error = "walk of thread " + std::to_string(vt->tid) +
			    " failed";
			ok = false;
		}
		for (size_t i = 0; i < stack.n_frame; i++)
			capture_frame(h, vx, p, t, &stack.frame[i], i == 0,
			    options.depth);
		vx_deinit(&stack);
	}
	return capture_globals(h, vx, p, by_tid, options.globals,
	           options.program_globals, error) &&
	    ok;
}

void
register_loads(const Options &options)
{
	for (const std::string &object : options.loads) {
		vx_config_load load = {
		    object.empty() ? nullptr : object.c_str(), nullptr, 0};
		vx_gv_register(&load);
	}
}

} // namespace

bool
capture_process(vkif_handle_t *h, vexlund_t *vx, pid_t pid, pid_t fault_tid,
    uint32_t max_variable_depth, std::string *error)
{
	Options options;
	options.depth = max_variable_depth;
	return capture_live(h, vx, pid, fault_tid, options, error);
}

bool
capture_live(vkif_handle_t *h, vexlund_t *vx, pid_t pid, pid_t fault_tid,
    const Options &options, std::string *error)
{
	register_loads(options);
	vxtest::Attached a(pid);
	if (!a.ok()) {
		*error = a.error();
		return false;
	}
	return capture_attached(h, vx, a.process(), fault_tid, options, error);
}

bool
capture_core(vkif_handle_t *h, vexlund_t *vx, const std::string &core,
    const std::string &program, const Options &options, std::string *error)
{
	register_loads(options);
	vxtest::Attached a(core, program);
	if (!a.ok()) {
		*error = a.error();
		return false;
	}
	pid_t fault_tid = 0;
	for (vx_thread *t : *a.process()->threads)
		if (t->flags & VX_THREAD_FAULTED)
			fault_tid = t->tid;
	return capture_attached(h, vx, a.process(), fault_tid, options, error);
}

} // namespace vkif_test
