/*
 * Builds trace models in memory and turns them into container bytes for the tests. Model objects
 * are zeroed memory from the library's allocator, so that vexlund_deinit can release them. Order
 * matters while building: a thread copies the process id when it is added, and variables need the
 * handle, whose memory map holds the value nodes they share. Several counts and byte totals are
 * kept by hand next to the lists they describe. The serializing helper runs a build callback on a
 * new handle over a temporary file and returns what was written.
 */
#include "vkif_snapshot.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vostrak/mm.h"
#include "vostrak/writer.h"

namespace vkif_test {

namespace {

// Zeroing leaves links null and counts at 0, which the append functions and the field checks start
// from. No constructor runs, so this is for plain structs only.
template <typename T>
T *
zalloc()
{
	void *p = vkif_mem()->malloc(sizeof(T));
	std::memset(p, 0, sizeof(T));
	return static_cast<T *>(p);
}

// Indexed by register number, so the order must match the register constants and there must be a
// name for each of VOSTRAK_REGISTER_COUNT entries. The round trip test relies on rbx being 3 and
// rsi being 4.
const char *const kRegisterNames[] = {"rax", "rdx", "rcx", "rbx", "rsi", "rdi",
    "rbp", "rsp", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "rip",
    "cs", "ss", "ds", "es", "fs", "gs", "eflags", "fp", "sp", "ip"};

kv_t *
kv(const char *key)
{
	kv_t *k = zalloc<kv_t>();
	k->key = own(key);
	return k;
}

} // namespace

// Goes through c_str, so a text with an embedded NUL is cut there.
char *
own(const std::string &s)
{
	return vkif_mem()->str_dup(s.c_str());
}

// vx->pid has to be set before this call, because it is copied into the thread. The fault mark is
// set before the append, which gets nothing else to tell the faulting list from the other one.
vostrak_thread_t *
add_thread(vexlund_t *vx, uint64_t id, pid_t tid, bool fault, const char *name)
{
	vostrak_thread_t *t = zalloc<vostrak_thread_t>();
	t->id = id;
	t->tid = tid;
	t->pid = vx->pid;
	t->fault = fault;
	t->st.state = PMODULE_STATUS_SLEEPING;
	t->st.name = name != nullptr ? own(name) : nullptr;
	vexlund_thread_append(vx, t);
	return t;
}

// Derives addresses and registers from the id, so a test can compute what to expect. Frame 11 gets
// ip 0x4010b0, sp 0x7ffd0b00 and fp 0x7ffd0b40. A null symbol leaves the SYMBOL bit out of r_s.
frame_t *
add_frame(vostrak_thread_t *t, uint64_t id, const char *symbol)
{
	frame_t *f = zalloc<frame_t>();
	f->id = id;
	f->r_s = VOSTRAK_RS_OBJECT;
	if (symbol != nullptr) {
		f->symbol = own(symbol);
		f->r_s |= VOSTRAK_RS_SYMBOL;
	}
	f->basename = own("app");
	f->resolver.address = 0x401000 + id * 0x10;
	f->registers.ip = f->resolver.address;
	f->registers.sp = 0x7ffd0000 + id * 0x100;
	f->registers.fp = f->registers.sp + 0x40;
	for (unsigned r = 0; r < VOSTRAK_REGISTER_COUNT; r++) {
		f->registers.gps[r].name = own(kRegisterNames[r]);
		f->registers.gps[r].value = id * 1000 + r;
		// Every fifth register is marked as not set, starting with index 4 (rsi), so both states
		// pass through the writer.
		f->registers.gps[r].set = r % 5 != 4;
	}
	vostrak_thread_frame_append(t, f, false);
	t->n_frame++;
	return f;
}

variable_t *
make_variable(vkif_handle_t *h, const char *name, const char *type,
    uint64_t address, int64_t value, uint32_t depth, variable_t *owner)
{
	variable_t *v = zalloc<variable_t>();
	v->id = vkif_get_obj_id(h);
	v->name = name != nullptr ? own(name) : nullptr;
	v->depth = depth;
	v->owner = owner;
	v->state = VOSTRAK_VARIABLE_RESOLVED;
	mm_address_t *entry = nullptr;
	// A hit reuses the node and ignores the value argument. On a miss, entry carries what the
	// lookup found for the address on to the insert, and address and type must be filled in first
	// because they are what the node is found by. Address 0 stays out of the map.
	mm_variable_t *node = vostrak_mm_variable_get(h, address, type, &entry);
	if (node == nullptr) {
		node = vostrak_mm_variable_new(h, nullptr);
		node->address = address;
		node->type = own(type);
		node->n_bytes = 8;
		node->value.vx_type = VOSTRAK_VX_LL;
		node->value.value.ll = value;
		vostrak_mm_variable_insert(h, node, entry);
	}
	v->node = node;
	vostrak_mm_variable_addref(node, v);
	return v;
}

void
sample_snapshot(
    vkif_handle_t *h, vexlund_t *vx, const std::string &attached_path)
{
	vx->time = 1700000500;
	vx->priority = 3;
	vx->quality.score = 77;
	vx->pid = 4242;
	std::strcpy(vx->path, "/opt/app/bin/app");
	vx->application_name = own("app");
	vx->max_variable_depth = 4;
	vx->fault.set = true;
	vx->fault.address = 0xdead;
	vx->st.state = PMODULE_STATUS_TRACED;
	vx->st.pid.parent = 1;
	vx->st.vm.rss = 123456;
	std::strcpy(vx->st.uname.sysname, "Linux");
	std::strcpy(vx->st.uname.machine, "x86_64");
	for (int i = 0; i < 16; i++)
		vx->uuid[i] = static_cast<uint8_t>(i * 3);

	pmap_entry_t *pm = zalloc<pmap_entry_t>();
	pm->base = 0x400000;
	pm->length = 0x2000;
	pm->mode = 5;
	pm->path = own("/opt/app/bin/app");
	vostrak_array_append(&vx->pmap, pm);

	vostrak_thread_t *ft = add_thread(vx, 10, 4242, true, "main");
	frame_t *f0 = add_frame(ft, 11, "crash_here");
	f0->flags = VOSTRAK_FRAME_FAULT;
	// The VARIABLES bit is set by hand on the two frames that get variables below, f0 and f2.
	f0->r_s |= VOSTRAK_RS_SOURCE | VOSTRAK_RS_VARIABLES;
	f0->directory = own("/src");
	f0->path = own("app.c");
	f0->line = 42;
	f0->decl_line = 40;
	f0->instruction = own("mov (%rax),%eax");
	f0->si = {11, 1, 0xdead, 0, 0};
	frame_t *f1 = add_frame(ft, 12, "helper");
	f1->flags = VOSTRAK_FRAME_INLINE;
	frame_t *f2 = add_frame(ft, 13, "helper");
	f2->flags = VOSTRAK_FRAME_GUESSED;
	f2->r_s |= VOSTRAK_RS_VARIABLES;

	vostrak_thread_t *ot = add_thread(vx, 20, 4243, false, nullptr);
	add_frame(ot, 21, "worker");
	frame_t *o1 = add_frame(ot, 22, "crash_here");
	(void)o1;

	// Two variables denote one int at 0x5000; the struct owning a member.
	variable_t *a = make_variable(h, "count", "int", 0x5000, 7, 0, nullptr);
	frame_variable_append(f0, a);
	variable_t *s =
	    make_variable(h, "state", "struct st", 0x6000, 0, 0, nullptr);
	s->node->value.vx_type = VOSTRAK_VX_TUPLE;
	frame_variable_append(f0, s);
	// Offset 8 is the distance from the struct at 0x6000 to its member at 0x6008. The member is
	// appended right after its owner, one level deeper.
	variable_t *m = make_variable(h, "size", "long", 0x6008, -9, 1, s);
	m->offset = 8;
	frame_variable_append(f0, m);
	f0->n_variables = 3;
	variable_t *b = make_variable(h, "alias", "int", 0x5000, 7, 0, nullptr);
	frame_variable_append(f2, b);
	// A register value: outside the map, written inline.
	variable_t *r =
	    make_variable(h, "reg", "unsigned long", 0, 99, 0, nullptr);
	r->node->value.vx_type = VOSTRAK_VX_ULL;
	r->state = 0;
	r->error = own("optimized out");
	frame_variable_append(f2, r);
	f2->n_variables = 2;

	variable_t *tls = make_variable(h, "tls", "int", 0x7000, 5, 0, nullptr);
	global_variables_add(&ft->variables, tls, "libc.so.6", "tls.c");
	variable_t *g1 = make_variable(h, "g1", "int", 0x8000, 1, 0, nullptr);
	variable_t *g2 = make_variable(h, "g2", "int", 0x8004, 2, 0, nullptr);
	global_variables_add(&vx->variables, g1, "app", "a.c");
	global_variables_add(&vx->variables, g2, "app", "b.c");

	kv_t *k = kv("region");
	k->value.s = own("west");
	vostrak_array_append(&vx->kv_strings, k);
	// Totals count the terminators: 7 + 5 = 12 here, 8 + 8 = 16 for the integer attribute, and 8
	// for the tag.
	vx->kvs_len += sizeof "region" + sizeof "west";
	k = kv("retries");
	k->value.i = 3;
	vostrak_array_append(&vx->kv_ints, k);
	vx->kvi_len += sizeof "retries" + 8;
	vostrak_array_append(&vx->tags, own("nightly"));
	vx->tags_len += sizeof "nightly";

	classifier_t *c = zalloc<classifier_t>();
	c->name = own("segv");
	c->nlen = sizeof "segv";
	// References are object ids: 11 is the innermost frame of the faulting thread, and 10, used
	// for the label, is that thread.
	object_ref_t ref = 11;
	vostrak_array_objref_append(&c->objects, &ref);
	vostrak_array_append(&vx->classifiers, c);
	vx->cbytes += c->nlen;
	vx->classifier_n_children = 1;
	label_t *l = zalloc<label_t>();
	l->name = own("owner");
	l->nlen = sizeof "owner";
	l->dlen = 3;
	l->data = reinterpret_cast<uint8_t *>(own("ab"));
	ref = 10;
	vostrak_array_objref_append(&l->objects, &ref);
	vostrak_array_append(&vx->labels, l);
	// A label takes its name with NUL, an 8-byte length and its data: 6 + 8 + 3 = 17.
	vx->lbytes += l->nlen + 8 + l->dlen;
	vx->label_n_children = 1;

	annotation_t *an = zalloc<annotation_t>();
	an->obj_id = 11;
	an->type = 1;
	an->json = own("{\"note\":1}");
	vostrak_array_append(&vx->annotations, an);

	vx->sig = zalloc<signature_t>();
	vx->sig->json = own("{\"frame\":[\"crash_here\",\"helper\"]}");
	vx->sig->key = own("k1");
	for (int i = 0; i < 32; i++)
		vx->sig->sha256[i] = static_cast<uint8_t>(0xa0 + i);

	vostrak_file_t *file = zalloc<vostrak_file_t>();
	file->name = own("/var/log/app.log");
	file->md.size = 5;
	file->md.mode = 0644;
	file->data = reinterpret_cast<uint8_t *>(own("hello"));
	vostrak_array_append(&vx->attached_files, file);
	if (!attached_path.empty()) {
		file = zalloc<vostrak_file_t>();
		file->name = own(attached_path);
		file->link = own("target.txt");
		// No content is set here, so the writer has to fetch it from the path. The size matches
		// the 4 bytes the round trip test puts there.
		file->md.size = 4;
		vostrak_array_append(&vx->attached_files, file);
	}
}

std::string
serialized(const std::function<void(vkif_handle_t *, vexlund_t *)> &build,
    unsigned flags)
{
	FILE *f = tmpfile();
	if (f == nullptr)
		return "";
	// A handle closes its descriptor when destroyed.
	vkif_handle_t *h =
	    vkif_handle_create(nullptr, false, false, dup(fileno(f)));
	std::string bytes;
	if (h != nullptr) {
		vexlund_t vx = {};
		build(h, &vx);
		bool ok = vkif_serialize(h, &vx, flags);
		// The model goes before the handle, because its variables refer to nodes in the handle's
		// memory map.
		vexlund_deinit(&vx);
		vkif_handle_destroy(h);
		if (ok) {
			// Duplicated descriptors share one file offset, so reading has to go back to the start
			// first.
			std::rewind(f);
			char buf[65536];
			size_t n;
			while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
				bytes.append(buf, n);
		}
	}
	std::fclose(f);
	return bytes;
}

} // namespace vkif_test
