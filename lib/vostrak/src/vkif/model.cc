/*
 * Frees the in-memory model of a trace and links new threads, frames and variables into it.
 * vexlund_deinit walks linked lists through linkage and arrays by index; a thread takes its frames
 * with it, and they in turn take their variables. Memory goes back through vkif_mem()->free, so
 * what is hung in the model has to come from the same allocator. The append functions add at the
 * tail, which keeps a list in the order of the calls.
 */
#include "vostrak/model.h"

#include <cstring>

#include "vostrak/mm.h"

namespace {

void
release(void *p)
{
	vkif_mem()->free(p);
}

void
variables_free(variable_t *v)
{
	while (v != nullptr) {
		// The link is read before the node goes back to the allocator; the other list walks here
		// do the same.
		variable_t *next = v->linkage;
		// Nodes in a handle's map or reverse map are the handle's.
		if (v->node != nullptr && v->node->entry == nullptr &&
		    !v->node->rmm)
			vostrak_mm_node_free(v->node);
		release(v->name);
		release(v->error);
		release(v);
		v = next;
	}
}

void
frames_free(frame_t *f)
{
	while (f != nullptr) {
		frame_t *next = f->linkage;
		release(f->basename);
		release(f->symbol);
		release(f->directory);
		release(f->path);
		release(f->instruction);
		for (gp_register_t &r : f->registers.gps)
			release(r.name);
		variables_free(f->variables);
		release(f);
		f = next;
	}
}

// Variables listed by object file and unit (globals, thread-locals) are
// owned through the lists.
void
global_variables_free(global_variables_t *gv)
{
	global_variable_iterator_t it;
	global_variable_iterator_result_t r;
	global_variable_iterator_init(&it, gv, nullptr, nullptr);
	while (global_variable_iterator_next(&it, &r)) {
		// variables_free follows linkage, so the link is cut first: the call then frees this one
		// variable and not a neighbour the iterator has still to return.
		r.variable->linkage = nullptr;
		variables_free(r.variable);
	}
	global_variables_destroy(gv);
}

void
threads_free(vostrak_thread_t *t)
{
	while (t != nullptr) {
		vostrak_thread_t *next = t->linkage;
		frames_free(t->vexlund);
		frames_free(t->kvexlund);
		global_variables_free(&t->variables);
		release(t->st.name);
		release(t);
		t = next;
	}
}

// text tells whether the value is a string to free; for integer pairs there is only the key and
// the pair itself.
void
kv_free(vostrak_array_t *a, bool text)
{
	for (size_t i = 0; i < a->num; i++) {
		auto *k = static_cast<kv_t *>(a->data[i]);
		release(k->key);
		if (text)
			release(k->value.s);
		release(k);
	}
	// The loop has freed the elements, hence no callback for them.
	vostrak_array_free(a, nullptr);
}

} // namespace

void
vexlund_deinit(vexlund_t *vx)
{
	release(vx->application_name);
	release(vx->resource_path);
	vostrak_array_free(&vx->fault.aliases, release);
	vkif_deinit_stat(&vx->st);
	for (size_t i = 0; i < vx->pmap.num; i++) {
		auto *e = static_cast<pmap_entry_t *>(vx->pmap.data[i]);
		release(e->path);
		release(e);
	}
	vostrak_array_free(&vx->pmap, nullptr);
	kv_free(&vx->kv_ints, false);
	kv_free(&vx->kv_strings, true);
	for (size_t i = 0; i < vx->tags.num; i++)
		release(vx->tags.data[i]);
	vostrak_array_free(&vx->tags, nullptr);
	for (size_t i = 0; i < vx->annotations.num; i++) {
		auto *a = static_cast<annotation_t *>(vx->annotations.data[i]);
		release(a->text);
		release(a->json);
		release(a);
	}
	vostrak_array_free(&vx->annotations, nullptr);
	if (vx->sig != nullptr) {
		for (signature_object_t *o = vx->sig->objs; o != nullptr;) {
			signature_object_t *next = o->linkage;
			release(o->d);
			release(o);
			o = next;
		}
		release(vx->sig->key);
		release(vx->sig->json);
		release(vx->sig);
	}
	for (size_t i = 0; i < vx->classifiers.num; i++) {
		auto *c = static_cast<classifier_t *>(vx->classifiers.data[i]);
		release(c->name);
		vostrak_array_objref_free(&c->objects, nullptr);
		release(c);
	}
	vostrak_array_free(&vx->classifiers, nullptr);
	for (size_t i = 0; i < vx->labels.num; i++) {
		auto *l = static_cast<label_t *>(vx->labels.data[i]);
		release(l->name);
		release(l->data);
		vostrak_array_objref_free(&l->objects, nullptr);
		release(l);
	}
	vostrak_array_free(&vx->labels, nullptr);
	for (size_t i = 0; i < vx->attached_files.num; i++) {
		auto *f =
		    static_cast<vostrak_file_t *>(vx->attached_files.data[i]);
		release(f->name);
		release(f->link);
		release(f->data);
		release(f);
	}
	vostrak_array_free(&vx->attached_files, nullptr);
	threads_free(vx->thread.fault);
	threads_free(vx->thread.other);
	for (kthread_t *k = vx->thread.kernel; k != nullptr;) {
		kthread_t *next = k->linkage;
		frames_free(k->vexlund);
		release(k->st.name);
		release(k);
		k = next;
	}
	global_variables_free(&vx->variables);
	// Zeroing leaves null lists and zero counts, so no freed block can be reached through vx.
	std::memset(vx, 0, sizeof(*vx));
}

void
vexlund_thread_append(vexlund_t *vx, vostrak_thread_t *t)
{
	// p points at the slot to fill, so an empty list and a tail are one case. t->fault picks both
	// the list and the counter, and must be set before the call.
	vostrak_thread_t **p = t->fault ? &vx->thread.fault : &vx->thread.other;
	while (*p != nullptr)
		p = &(*p)->linkage;
	*p = t;
	// One thread is appended, not a chain: a link it already had is dropped.
	t->linkage = nullptr;
	t->vx = vx;
	if (t->fault)
		vx->thread.n_fault++;
	else
		vx->thread.n_other++;
}

void
vostrak_thread_frame_append(vostrak_thread_t *t, frame_t *f, bool kernel)
{
	frame_t **p = kernel ? &t->kvexlund : &t->vexlund;
	while (*p != nullptr)
		p = &(*p)->linkage;
	*p = f;
	f->linkage = nullptr;
	f->thread = t;
}

void
frame_variable_append(frame_t *f, variable_t *v)
{
	variable_t **p = &f->variables;
	while (*p != nullptr)
		p = &(*p)->linkage;
	*p = v;
	v->linkage = nullptr;
}
