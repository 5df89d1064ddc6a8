/*
 * Keeps value nodes under the addresses they were read from, keeps a second index of nodes by file
 * id, and groups global variables by object and cu. A node is created, linked under its address by
 * insert, and gains a reference per variable through addref; delref frees it when the last
 * variable is gone. Both indexes live in the handle's state, so init must come before lookups and
 * inserts. The global variable lists don't use that state and are walked by a resumable iterator.
 */
#include "vostrak/mm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

// Reset frees the nodes of both indexes, so a node may sit in only one of them. n_vars counts just
// the nodes linked under an address.
struct vostrak_mm_state {
	std::map<uint64_t, mm_address_t *> mm;
	// The entries in address order, rebuilt after the map changed.
	std::vector<mm_address_t *> order;
	// Goes stale when an address entry is added or removed; another node under an existing entry
	// leaves the order as it is.
	bool order_valid = false;
	// The value nodes by their id in the file: keyed, not indexed, as an id
	// is a number from the file.
	std::unordered_map<uint64_t, mm_variable_t *> rmm;
	uint64_t n_vars = 0;
};

namespace {

template <typename T>
T *
zalloc()
{
	void *p = vkif_mem()->malloc(sizeof(T));
	if (p != nullptr)
		std::memset(p, 0, sizeof(T));
	return static_cast<T *>(p);
}

char *
dup_or_none(const char *s)
{
	return s == nullptr ? nullptr : vkif_mem()->str_dup(s);
}

// Two null names are equal, so nameless objects, and nameless cus within an object, share one
// group.
bool
same_name(const char *a, const char *b)
{
	if (a == nullptr || b == nullptr)
		return a == b;
	return std::strcmp(a, b) == 0;
}

void
array_release(vostrak_array_t *a)
{
	if (a == nullptr)
		return;
	vostrak_array_free(a, nullptr);
	vkif_mem()->free(a);
}

// Unlinks a node from its address entry; the entry goes when emptied.
void
node_unlink(vostrak_mm_state *m, mm_variable_t *node)
{
	mm_address_t *e = node->entry;
	if (e == nullptr)
		return;
	// Walks the links rather than the nodes, so removing the head needs no special case: p then
	// points at e->vars itself.
	for (mm_variable_t **p = &e->vars; *p != nullptr; p = &(*p)->mlinkage) {
		if (*p == node) {
			*p = node->mlinkage;
			break;
		}
	}
	e->n_vars--;
	m->n_vars--;
	node->entry = nullptr;
	if (e->vars == nullptr) {
		// The key is read from e, so the erase comes before the free. The order must be marked
		// stale, or vostrak_mm_address_at would hand out the freed entry.
		if (m->mm.erase(e->address) != 1)
			VKIF_LOG(VOSTRAK_ERR,
			    "Failed to remove mm_address from memmap\n");
		m->order_valid = false;
		vkif_mem()->free(e);
	}
}

void
node_destroy(vostrak_mm_state *m, mm_variable_t *node)
{
	if (m != nullptr)
		node_unlink(m, node);
	vostrak_mm_node_free(node);
}

} // namespace

// Does not unlink the node, so one still under an address has to go through node_destroy. The
// value text is freed only when free_str marks it as owned.
void
vostrak_mm_node_free(mm_variable_t *node)
{
	if (node == nullptr)
		return;
	array_release(node->ancestors);
	array_release(node->vars);
	if (node->value.free_str)
		vkif_mem()->free(node->value.str);
	vkif_mem()->free(node->type);
	vkif_mem()->free(node->type_base);
	vkif_mem()->free(node);
}

bool
vostrak_mm_handle_init(vkif_handle_t *h)
{
	h->mm = new (std::nothrow) vostrak_mm_state;
	if (h->mm == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to allocate mm state.");
		return false;
	}
	return true;
}

void
vostrak_mm_handle_reset(vkif_handle_t *h)
{
	vostrak_mm_state *m = h->mm;
	// Null when creation failed before vostrak_mm_handle_init, as handle_release comes through
	// here as well.
	if (m == nullptr)
		return;
	for (auto &[address, e] : m->mm) {
		for (mm_variable_t *n = e->vars; n != nullptr;) {
			mm_variable_t *next = n->mlinkage;
			n->entry = nullptr;
			vostrak_mm_node_free(n);
			n = next;
		}
		vkif_mem()->free(e);
	}
	m->mm.clear();
	m->order.clear();
	m->order_valid = false;
	for (auto &[id, n] : m->rmm)
		vostrak_mm_node_free(n);
	m->rmm.clear();
	m->n_vars = 0;
}

void
vostrak_mm_print(const vkif_handle_t *h)
{
	FILE *out = stdout;
	for (size_t i = 0; i < vostrak_mm_n_addresses(h); i++) {
		const mm_address_t *e = vostrak_mm_address_at(h, i);
		std::fprintf(out, "Address: 0x%llx\n",
		    (unsigned long long)e->address);
		for (const mm_variable_t *n = e->vars; n != nullptr;
		     n = n->mlinkage) {
			std::fprintf(out, "  %llu: kind %u hint %#llx %s\n",
			    (unsigned long long)n->id, n->value.vx_type,
			    (unsigned long long)n->value.vx_hint,
			    n->type != nullptr ? n->type : "");
			for (size_t a = 0;
			     n->ancestors != nullptr && a < n->ancestors->num;
			     a++) {
				const auto *up = static_cast<const mm_variable_t *>(
				    n->ancestors->data[a]);
				std::fprintf(out, "    ancestor %llu %s\n",
				    (unsigned long long)up->id,
				    up->type != nullptr ? up->type : "");
			}
		}
		std::fputc('\n', out);
	}
}

void
vostrak_mm_handle_destroy(vkif_handle_t *h)
{
	vostrak_mm_handle_reset(h);
	delete h->mm;
	h->mm = nullptr;
}

uint64_t
vostrak_mm_n_vars(const vkif_handle_t *h)
{
	return h->mm->n_vars;
}

size_t
vostrak_mm_n_addresses(const vkif_handle_t *h)
{
	return h->mm->mm.size();
}

// Rebuilds the cached order on the first call after a change, even through a const handle. Adding
// or removing an address shifts the indexes, and one past the end gives nullptr.
mm_address_t *
vostrak_mm_address_at(const vkif_handle_t *h, size_t i)
{
	vostrak_mm_state *m = h->mm;
	if (!m->order_valid) {
		m->order.clear();
		for (auto &[address, e] : m->mm)
			m->order.push_back(e);
		m->order_valid = true;
	}
	return i < m->order.size() ? m->order[i] : nullptr;
}

mm_address_t *
vostrak_mm_address_get(const vkif_handle_t *h, uint64_t address)
{
	if (address == 0)
		return nullptr;
	auto it = h->mm->mm.find(address);
	return it == h->mm->mm.end() ? nullptr : it->second;
}

// Type name, bit offset and bit size must all agree, since different things share an address: a
// struct and its first member, or bit-fields at offsets 0 and 3. rentry is set even without a
// match, so that vostrak_mm_variable_insert can take it and skip a second lookup.
mm_variable_t *
vostrak_mm_variable_get(const vkif_handle_t *h, uint64_t address,
    const char *type, mm_address_t **rentry, uint32_t bit_offset,
    uint32_t bit_size)
{
	mm_address_t *e = vostrak_mm_address_get(h, address);
	*rentry = e;
	if (e == nullptr)
		return nullptr;
	for (mm_variable_t *n = e->vars; n != nullptr; n = n->mlinkage)
		if (same_name(n->type, type) && n->bit_size == bit_size &&
		    n->bit_offset == bit_offset)
			return n;
	return nullptr;
}

// The new node is in neither index yet; until it is inserted, vostrak_mm_variable_delref on var
// frees it.
mm_variable_t *
vostrak_mm_variable_new(vkif_handle_t *h, variable_t *var)
{
	mm_variable_t *n = zalloc<mm_variable_t>();
	if (n == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "Failed to allocate mm_variable\n");
		return nullptr;
	}
	n->id = vkif_get_obj_id(h);
	if (var != nullptr)
		var->node = n;
	return n;
}

bool
vostrak_mm_variable_insert(
    vkif_handle_t *h, mm_variable_t *node, mm_address_t *entry)
{
	// Address 0 counts as no address: the node stays unlinked, which is no failure, and goes when
	// its variable is dropped.
	if (node->address == 0)
		return true;
	vostrak_mm_state *m = h->mm;
	if (entry == nullptr) {
		entry = vostrak_mm_address_get(h, node->address);
		if (entry == nullptr) {
			entry = zalloc<mm_address_t>();
			if (entry == nullptr) {
				VKIF_LOG(VOSTRAK_ERR,
				    "Failured to allocate new memmap entry");
				return false;
			}
			entry->address = node->address;
			m->mm.emplace(node->address, entry);
			m->order_valid = false;
		}
	}
	node->entry = entry;
	node->mlinkage = entry->vars;
	entry->vars = node;
	entry->n_vars++;
	m->n_vars++;
	return true;
}

// Records var as a user of the node and the node of var's owner as an ancestor, so owners need
// their nodes before their members are added. Ancestors are best effort: only a failure to record
// var returns false.
bool
vostrak_mm_variable_addref(mm_variable_t *node, variable_t *var)
{
	if (node->vars == nullptr) {
		node->vars = zalloc<vostrak_array_t>();
		if (node->vars == nullptr) {
			VKIF_LOG(
			    VOSTRAK_ERR, "Unable to create vars for mm_node.");
			return false;
		}
	}
	if (!vostrak_array_append(node->vars, var))
		return false;
	if (var->owner == nullptr || var->owner->node == nullptr)
		return true;
	mm_variable_t *up = var->owner->node;
	if (node->ancestors == nullptr) {
		node->ancestors = zalloc<vostrak_array_t>();
		if (node->ancestors == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "Unable to create ancestors");
			return true;
		}
	}
	for (size_t i = 0; i < node->ancestors->num; i++)
		if (static_cast<mm_variable_t *>(node->ancestors->data[i])
		        ->id == up->id)
			return true;
	vostrak_array_append(node->ancestors, up);
	return true;
}

void
vostrak_mm_variable_delref(vkif_handle_t *h, variable_t *var)
{
	mm_variable_t *node = var->node;
	if (node == nullptr)
		return;
	var->node = nullptr;
	// Without an entry the node is under no address: it is freed at once, unless it belongs to the
	// id index, which frees it itself.
	if (node->entry == nullptr) {
		if (!node->rmm)
			node_destroy(nullptr, node);
		return;
	}
	if (node->vars != nullptr)
		vostrak_array_remove(node->vars, var);
	if (node->vars == nullptr || node->vars->num == 0)
		node_destroy(h->mm, node);
}

mm_variable_t *
vostrak_rmm_variable_get(const vkif_handle_t *h, uint64_t id)
{
	if (id == 0)
		return nullptr;
	auto it = h->mm->rmm.find(id);
	return it == h->mm->rmm.end() ? nullptr : it->second;
}

// Only reserves room ahead of the inserts. A count of 4294967296 or more is refused before any
// allocation is tried.
bool
vostrak_rmm_resize(vkif_handle_t *h, uint64_t sp)
{
	if (sp >= (UINT64_C(1) << 32))
		return false;
	try {
		h->mm->rmm.reserve(static_cast<size_t>(sp));
	} catch (const std::bad_alloc &) {
		vkif_mem_short_note();
		return false;
	}
	return true;
}

// On success the index owns n. The last id accepted is 4294967294; above it n is refused and stays
// with the caller.
bool
vostrak_rmm_variable_insert(vkif_handle_t *h, mm_variable_t *n)
{
	if (n->id >= (UINT64_C(1) << 32) - 1)
		return false;
	mm_variable_t *&slot = h->mm->rmm[n->id];
	// A repeated id replaces the earlier node, which nobody can name.
	vostrak_mm_node_free(slot);
	slot = n;
	n->rmm = true;
	return true;
}

void
global_variables_init(global_variables_t *gv)
{
	std::memset(gv, 0, sizeof(*gv));
}

// Finds or makes the object, then the cu inside it, then appends v itself, not a copy. The same cu
// name under two objects counts twice in n_cu. A failure can leave a new group behind without
// variables, which the iterator passes over.
bool
global_variables_add(
    global_variables_t *gv, variable_t *v, const char *obj_name, const char *cu)
{
	global_variable_object_t *obj = nullptr;
	for (size_t i = 0; i < gv->objects.num && obj == nullptr; i++) {
		auto *o = static_cast<global_variable_object_t *>(
		    gv->objects.data[i]);
		if (same_name(o->name, obj_name))
			obj = o;
	}
	if (obj == nullptr) {
		obj = zalloc<global_variable_object_t>();
		if (obj == nullptr)
			return false;
		obj->name = dup_or_none(obj_name);
		if ((obj_name != nullptr && obj->name == nullptr) ||
		    !vostrak_array_append(&gv->objects, obj)) {
			vkif_mem()->free(obj->name);
			vkif_mem()->free(obj);
			return false;
		}
	}
	global_variable_cu_t *unit = nullptr;
	for (size_t i = 0; i < obj->cus.num && unit == nullptr; i++) {
		auto *u = static_cast<global_variable_cu_t *>(obj->cus.data[i]);
		if (same_name(u->name, cu))
			unit = u;
	}
	if (unit == nullptr) {
		unit = zalloc<global_variable_cu_t>();
		if (unit == nullptr)
			return false;
		unit->name = dup_or_none(cu);
		if ((cu != nullptr && unit->name == nullptr) ||
		    !vostrak_array_append(&obj->cus, unit)) {
			vkif_mem()->free(unit->name);
			vkif_mem()->free(unit);
			return false;
		}
		gv->n_cu++;
	}
	if (!vostrak_array_append(&unit->variables, v))
		return false;
	gv->n_variable++;
	return true;
}

void
global_variables_destroy(global_variables_t *gv)
{
	for (size_t i = 0; i < gv->objects.num; i++) {
		auto *o = static_cast<global_variable_object_t *>(
		    gv->objects.data[i]);
		for (size_t j = 0; j < o->cus.num; j++) {
			auto *u =
			    static_cast<global_variable_cu_t *>(o->cus.data[j]);
			vostrak_array_free(&u->variables, nullptr);
			vkif_mem()->free(u->name);
			vkif_mem()->free(u);
		}
		vostrak_array_free(&o->cus, nullptr);
		vkif_mem()->free(o->name);
		vkif_mem()->free(o);
	}
	vostrak_array_free(&gv->objects, nullptr);
	global_variables_init(gv);
}

// Keeps pointers to gv and both filter names, so they must outlive the iteration.
void
global_variable_iterator_init(global_variable_iterator_t *iter,
    const global_variables_t *gv, const char *object, const char *cu)
{
	std::memset(iter, 0, sizeof(*iter));
	iter->gv = gv;
	iter->object_name = object;
	iter->cu_name = cu;
	iter->state = GVI_STATE_NEXT_OBJECT;
}

namespace {

// A null filter matches everything. Otherwise it may sit anywhere in the name, so "main" matches
// "src/main.c", and a null name does not match.
bool
name_matches(const char *name, const char *filter)
{
	return filter == nullptr ||
	    (name != nullptr && std::strstr(name, filter) != nullptr);
}

} // namespace

// Each call resumes from the saved state and indexes. Take one object with cus x (two variables)
// and y (none), and no filters: two calls return x's variables, and the third finds var_i at 2,
// passes over y, moves object_i to 1 and returns false, as later calls do.
bool
global_variable_iterator_next(
    global_variable_iterator_t *iter, global_variable_iterator_result_t *result)
{
	const vostrak_array_t &objects = iter->gv->objects;
	for (;;) {
		switch (iter->state) {
		case GVI_STATE_NEXT_OBJECT: {
			if (iter->object_i >= objects.num)
				return false;
			auto *o = static_cast<global_variable_object_t *>(
			    objects.data[iter->object_i]);
			if (!name_matches(o->name, iter->object_name)) {
				iter->object_i++;
				continue;
			}
			iter->cu_i = 0;
			iter->state = GVI_STATE_NEXT_CU;
			continue;
		}
		case GVI_STATE_NEXT_CU: {
			auto *o = static_cast<global_variable_object_t *>(
			    objects.data[iter->object_i]);
			if (iter->cu_i >= o->cus.num) {
				iter->object_i++;
				iter->state = GVI_STATE_NEXT_OBJECT;
				continue;
			}
			auto *u = static_cast<global_variable_cu_t *>(
			    o->cus.data[iter->cu_i]);
			if (!name_matches(u->name, iter->cu_name)) {
				iter->cu_i++;
				continue;
			}
			iter->var_i = 0;
			iter->state = GVI_STATE_NEXT_VARIABLE;
			continue;
		}
		case GVI_STATE_NEXT_VARIABLE: {
			auto *o = static_cast<global_variable_object_t *>(
			    objects.data[iter->object_i]);
			auto *u = static_cast<global_variable_cu_t *>(
			    o->cus.data[iter->cu_i]);
			if (iter->var_i >= u->variables.num) {
				iter->cu_i++;
				iter->state = GVI_STATE_NEXT_CU;
				continue;
			}
			result->variable = static_cast<variable_t *>(
			    u->variables.data[iter->var_i++]);
			// Both names are borrowed from the lists and end with global_variables_destroy.
			result->obj_name = o->name;
			result->cu_name = u->name;
			return true;
		}
		}
	}
}
