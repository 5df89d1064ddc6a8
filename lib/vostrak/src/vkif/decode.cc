// The section decoders: each payload of a vkif file into records of the
// trace model, resolving symbol, string and value-node ids through the
// reader state.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "vkif/pb_alloc.h"
#include "vkif/reader_state.h"
#include "vostrak/mm.h"

namespace vkif_reading {

// Reads header and text pairs until the payload is used up, filling rsym_lut. summary_thread
// resolves its symbol ids there, so this section has to be decoded before the thread sections.
bool
Reader::symbols(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(
		    VOSTRAK_ERR, "Unsupported options for symbol section.");
		return false;
	}
	Cursor c = cursor(b);
	while (!c.done()) {
		vkif_symbol_header_t sh;
		const char *s = nullptr;
		if (!c.bytes(&sh, sizeof sh) || !c.text(&s)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to extract string from symbols.");
			return false;
		}
		const uint64_t id = sh.id;
		// emplace leaves an existing entry alone, so for a repeated id the first text wins; the
		// collision is logged and decoding goes on.
		if (!d->rsym_lut.emplace(id, s).second)
			VKIF_LOG(
			    VOSTRAK_ERR, "ID Collision in reverse symbol map.");
	}
	return true;
}

bool
Reader::kv_strings(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(
		    VOSTRAK_ERR, "Unsupported options for kv_strings section.");
		return false;
	}
	Cursor c = cursor(b);
	while (!c.done()) {
		const char *k = nullptr, *v = nullptr;
		if (!c.text(&k)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to extract key in kv_strings.");
			return false;
		}
		if (!c.text(&v)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to extract string from kv_strings.");
			return false;
		}
		kv_t *kv = zalloc<kv_t>();
		if (kv == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "unable to allocate kv");
			return false;
		}
		kv->key = dup(k);
		kv->value.s = dup(v);
		if (!vostrak_array_append(&vx->kv_strings, kv)) {
			VKIF_LOG(
			    VOSTRAK_ERR, "unable to append kv to kv_strings.");
			return false;
		}
		// Counts the bytes the pair takes in the raw payload, both terminators included: key "a"
		// with value "bc" adds 1 + 2 + 2 = 5.
		vx->kvs_len += std::strlen(k) + std::strlen(v) + 2;
	}
	return true;
}

bool
Reader::kv_ints(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(
		    VOSTRAK_ERR, "Unsupported options for kv_ints section.");
		return false;
	}
	Cursor c = cursor(b);
	while (!c.done()) {
		const char *k = nullptr;
		uint64_t v = 0;
		if (!c.text(&k)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to extract key in kv_strings.");
			return false;
		}
		if (!c.bytes(&v, sizeof v))
			return false;
		kv_t *kv = zalloc<kv_t>();
		if (kv == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "unable to allocate kv");
			return false;
		}
		kv->key = dup(k);
		kv->value.i = v;
		if (!vostrak_array_append(&vx->kv_ints, kv)) {
			VKIF_LOG(
			    VOSTRAK_ERR, "unable to append kv to kv_strings.");
			return false;
		}
		// Key, its terminator and the 8-byte integer: key "pid" adds 3 + 1 + 8 = 12.
		vx->kvi_len += std::strlen(k) + 1 + sizeof v;
	}
	return true;
}

bool
Reader::tags(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(VOSTRAK_ERR, "Unsupported options for tags section.");
		return false;
	}
	Cursor c = cursor(b);
	while (!c.done()) {
		const char *t = nullptr;
		if (!c.text(&t)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to extract key in kv_strings.");
			return false;
		}
		if (!vostrak_array_append(&vx->tags, dup(t))) {
			VKIF_LOG(
			    VOSTRAK_ERR, "unable to append kv to kv_strings.");
			return false;
		}
		vx->tags_len += std::strlen(t) + 1;
	}
	return true;
}

// The payload is a plain run of terminated names. metadata later attaches object references to
// these classifiers by name, so they must be in place before it runs.
bool
Reader::classifiers(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(VOSTRAK_ERR,
		    "Unsupported options for classifiers section.");
		return false;
	}
	Cursor c = cursor(b);
	while (!c.done()) {
		const char *name = nullptr;
		if (!c.text(&name)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to find null terminator for classifier");
			return false;
		}
		classifier_t *cl = zalloc<classifier_t>();
		if (cl == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "unable to allocate classifier");
			return false;
		}
		cl->name = dup(name);
		// nlen includes the terminator, which makes cbytes the sum of the names' sizes as they lie
		// in the payload.
		cl->nlen = std::strlen(name) + 1;
		if (!vostrak_array_append(&vx->classifiers, cl)) {
			VKIF_LOG(VOSTRAK_ERR, "unable to append classifier");
			return false;
		}
		vx->cbytes += cl->nlen;
	}
	return true;
}

// Each entry is a terminated name, an 8-byte length and that many bytes of data. As with
// classifiers, metadata looks the labels up by name and so has to come later.
bool
Reader::labels(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(
		    VOSTRAK_ERR, "Unsupported options for labels section.");
		return false;
	}
	Cursor c = cursor(b);
	while (!c.done()) {
		const char *name = nullptr;
		if (!c.text(&name)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to find null terminator for label");
			return false;
		}
		uint64_t dlen = 0;
		// The stored length is checked against the bytes left before anything is allocated: a
		// length of 1000 with 10 bytes remaining fails here instead of asking for 1000 bytes.
		if (!c.bytes(&dlen, sizeof dlen) ||
		    dlen > static_cast<uint64_t>(c.end - c.p))
			return false;
		label_t *l = zalloc<label_t>();
		if (l == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "unable to allocate label");
			return false;
		}
		l->name = dup(name);
		l->nlen = std::strlen(name) + 1;
		l->dlen = dlen;
		// malloc(0) may return null, so empty data still asks for one byte; a null pointer then
		// means only that the allocation failed.
		l->data = static_cast<uint8_t *>(
		    vkif_mem()->malloc(dlen > 0 ? dlen : 1));
		// The result needs no check, as dlen was already held against the remaining bytes.
		if (l->data != nullptr)
			c.bytes(l->data, dlen);
		// The label belongs to vx->labels only once the append succeeds. Until then this is its
		// sole owner, so its parts are released here, the struct last because the others are
		// reached through it.
		if (l->data == nullptr ||
		    !vostrak_array_append(&vx->labels, l)) {
			VKIF_LOG(VOSTRAK_ERR, "unable to append label");
			vkif_mem()->free(l->data);
			vkif_mem()->free(l->name);
			vkif_mem()->free(l);
			return false;
		}
		// Name with terminator, length field and data: label "os" with 4 bytes of data adds 3 + 8
		// + 4 = 15.
		vx->lbytes += l->nlen + sizeof dlen + dlen;
	}
	return true;
}

bool
Reader::signature_json(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(VOSTRAK_ERR, "Unsupported format for signature_json.");
		return false;
	}
	if (vx->sig == nullptr) {
		VKIF_LOG(
		    VOSTRAK_ERR, "Vexlund doesn't have signature allocated.");
		return false;
	}
	// The text ends at its NUL, or at the end of the payload. A file that
	// repeats the section keeps its last text.
	vkif_mem()->free(vx->sig->json);
	// The freed pointer is replaced at once, by null if dup fails, so the signature never keeps
	// pointing at released text.
	vx->sig->json = dup(std::string(b.c_str()).c_str());
	if (vx->sig->json == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to duplicate signature_json");
		return false;
	}
	return true;
}

// Fills the process fields, statistics and memory map entries, then the name table rvar_lut, then
// the object references of classifiers and labels. It depends on those two sections having been
// read, and the variable decoders depend on rvar_lut, so it sits between them in the order of
// decoding.
bool
Reader::metadata(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_PROTOBUF) {
		VKIF_LOG(
		    VOSTRAK_ERR, "unsupported options for metadata section.");
		return false;
	}
	std::string plain;
	if (!decompressed(sd, b, 0, &plain))
		return false;
	// The unpacked message lives until metadata__free_unpacked at the end, so every string the
	// model keeps from it is copied, and failures after this point clear ok instead of returning
	// early.
	Metadata *m = metadata__unpack(vkif_pb_allocator(), plain.size(),
	    reinterpret_cast<const uint8_t *>(plain.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse metadata protobuf.");
		return false;
	}
	bool ok = true;
	vx->pid = static_cast<pid_t>(m->pid);
	// A path longer than the fixed array is cut to fit and still terminated.
	std::snprintf(vx->path, sizeof vx->path, "%s", m->path);
	vx->application_name = dup(m->application_name);
	vx->max_variable_depth = m->max_variable_depth;
	vx->nf_variable_depth = m->max_variable_depth;
	if (m->sig_key != nullptr && m->sig_key[0] != '\0' &&
	    vx->sig != nullptr)
		vx->sig->key = dup(m->sig_key);
	// A failure here switches off all the loops below, since each of them tests ok first.
	ok = parse_stats(&vx->st, m, true);
	for (size_t i = 0; ok && i < m->n_pmap; i++) {
		pmap_entry_t *e = zalloc<pmap_entry_t>();
		if (e == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "unable to allocate pmap_entry");
			break;
		}
		e->base = m->pmap[i]->base_addr;
		e->length = m->pmap[i]->length;
		e->mode = m->pmap[i]->mode;
		e->path = dup(m->pmap[i]->path);
		if (!vostrak_array_append(&vx->pmap, e)) {
			VKIF_LOG(VOSTRAK_ERR, "unable to append pmap_entry");
			vkif_mem()->free(e->path);
			vkif_mem()->free(e);
			break;
		}
	}
	// Builds the id to string table for variable names, types and string data. An id may repeat
	// with the same string, which is logged and skipped. Id 7 as "count" and again as "total"
	// fails the section, because a later lookup of 7 could not tell which was meant.
	for (size_t i = 0; ok && i < m->n_variable_lut; i++) {
		const Metadata__Vce *v = m->variable_lut[i];
		auto [it, added] = d->rvar_lut.emplace(v->id, v->name);
		if (added)
			continue;
		if (it->second == v->name) {
			VKIF_LOG(VOSTRAK_ERR, "How can this happen");
			continue;
		}
		VKIF_LOG(VOSTRAK_ERR, "variable cache name collision.");
		ok = false;
	}
	// Classifiers and labels take their references the same way, so one loop serves both. The
	// owner arrays hold untyped pointers, and the label flag tells which type to cast them to and
	// which counter to raise.
	struct {
		Metadata__Ref **refs;
		size_t n;
		vostrak_array_t *owners;
		bool label;
	} lists[] = {{m->cids, m->n_cids, &vx->classifiers, false},
	    {m->lids, m->n_lids, &vx->labels, true}};
	for (auto &l : lists) {
		if (!ok || l.n == 0)
			continue;
		// The owners by name, the first of a name winning: one lookup per
		// reference, not a walk over every owner.
		std::unordered_map<std::string_view, vostrak_array_objref_t *>
		    by_name;
		// The map's string_view keys point into the owners' own names, which outlive it because it
		// is rebuilt for each list. Owners without a name are left out, as a string_view cannot be
		// made from a null pointer.
		for (size_t j = 0; j < l.owners->num; j++) {
			if (l.label) {
				auto *x =
				    static_cast<label_t *>(l.owners->data[j]);
				if (x->name != nullptr)
					by_name.emplace(x->name, &x->objects);
			} else {
				auto *x = static_cast<classifier_t *>(
				    l.owners->data[j]);
				if (x->name != nullptr)
					by_name.emplace(x->name, &x->objects);
			}
		}
		for (size_t i = 0; ok && i < l.n; i++) {
			const Metadata__Ref *r = l.refs[i];
			auto found = by_name.find(r->parent);
			vostrak_array_objref_t *objects =
			    found == by_name.end() ? nullptr : found->second;
			// A reference to a name with no owner fails the whole section. For example, child 0x10
			// with parent "db" fails if no entry called "db" was read.
			if (objects == nullptr) {
				VKIF_LOG(VOSTRAK_ERR,
				    "Object: 0x%lx referencing unknown %s: %s ",
				    static_cast<unsigned long>(r->child),
				    l.label ? "label" : "classifier",
				    r->parent);
				ok = false;
				break;
			}
			object_ref_t id = r->child;
			ok = vostrak_array_objref_append(objects, &id);
			if (l.label)
				vx->label_n_children++;
			else
				vx->classifier_n_children++;
		}
	}
	if (!ok)
		VKIF_LOG(VOSTRAK_ERR, "unable to parse metadata message.\n");
	metadata__free_unpacked(m, vkif_pb_allocator());
	return ok;
}

// Builds a memory map node from its message, for memmap and for variables that carry their node
// inline. Returns null only when the node itself cannot be allocated; an unresolved type id is
// logged and an unresolved data id is passed over, each leaving its field empty. The caller owns
// the node.
mm_variable_t *
Reader::variable_data(const VariableData *m)
{
	mm_variable_t *n = zalloc<mm_variable_t>();
	if (n == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate vkif_mm_variable");
		return nullptr;
	}
	n->id = m->id;
	n->value.vx_type = m->vx_type;
	n->value.vx_hint = m->vx_hint;
	n->address = m->address;
	// Holds the full stored length even though the copy into value below takes at most sizeof
	// value bytes, and none for a tuple. Do not read n_bytes as the number of valid bytes in
	// value.
	n->n_bytes = m->buffer.len;
	// Id 0 means that no type was recorded, so it is not looked up and not logged as missing.
	if (m->type_id != 0) {
		auto it = d->rvar_lut.find(m->type_id);
		if (it == d->rvar_lut.end())
			VKIF_LOG(VOSTRAK_ERR, "WTF: id: %lu\n",
			    static_cast<unsigned long>(m->type_id));
		else
			n->type = dup(it->second.c_str());
	}
	if (m->data_id != 0) {
		auto it = d->rvar_lut.find(m->data_id);
		if (it != d->rvar_lut.end()) {
			n->value.str = dup(it->second.c_str());
			// Set together with str, because the text is a separate copy and not part of value.
			n->value.free_str = true;
		}
	}
	// An empty value has no buffer at all.
	if (m->vx_type != VOSTRAK_VX_TUPLE && m->buffer.len != 0)
		std::memcpy(&n->value.value, m->buffer.data,
		    std::min(m->buffer.len, sizeof n->value.value));
	return n;
}

// Loads the nodes that variables later refer to by memmap_id. It needs rvar_lut from metadata for
// type and string ids, and has to run before the sections whose variables point into the map.
bool
Reader::memmap(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_PROTOBUF) {
		VKIF_LOG(
		    VOSTRAK_ERR, "Unsupported options for memmap section.");
		return false;
	}
	std::string plain;
	if (!decompressed(sd, b, 0, &plain))
		return false;
	Memmap *m = memmap__unpack(vkif_pb_allocator(), plain.size(),
	    reinterpret_cast<const uint8_t *>(plain.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse memmap protobuf.");
		return false;
	}
	// Sized for the whole message before the first insert; an h that cannot be resized fails the
	// section with no node built.
	bool ok = vostrak_rmm_resize(h, m->n_map);
	for (size_t i = 0; ok && i < m->n_map; i++) {
		mm_variable_t *n = variable_data(m->map[i]);
		// The map takes the node over only when the insert succeeds; otherwise it is still this
		// loop's to release.
		ok = n != nullptr && vostrak_rmm_variable_insert(h, n);
		if (!ok)
			vostrak_mm_node_free(n);
	}
	if (!ok)
		VKIF_LOG(VOSTRAK_ERR, "unable to parse memmap message.");
	memmap__free_unpacked(m, vkif_pb_allocator());
	return ok;
}

bool
Reader::annotations(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_PROTOBUF) {
		VKIF_LOG(VOSTRAK_ERR,
		    "Unsupported options for annotations section.");
		return false;
	}
	std::string plain;
	if (!decompressed(sd, b, 0, &plain))
		return false;
	Annotations *m = annotations__unpack(vkif_pb_allocator(), plain.size(),
	    reinterpret_cast<const uint8_t *>(plain.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse annotations protobuf.");
		return false;
	}
	bool ok = true;
	for (size_t i = 0; ok && i < m->n_set; i++) {
		annotation_t *a = zalloc<annotation_t>();
		ok = a != nullptr;
		if (!ok) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to allocate annotation entry.");
			break;
		}
		a->obj_id = m->set[i]->id;
		a->type = m->set[i]->type;
		a->json = dup(m->set[i]->json);
		// As with labels, the entry passes to vx->annotations only on success, so a failed append
		// frees the text and then the entry.
		ok = vostrak_array_append(&vx->annotations, a);
		if (!ok) {
			VKIF_LOG(VOSTRAK_ERR, "unable to append annotation");
			vkif_mem()->free(a->json);
			vkif_mem()->free(a);
		}
	}
	if (!ok)
		VKIF_LOG(VOSTRAK_ERR, "unable to parse annotations message.\n");
	annotations__free_unpacked(m, vkif_pb_allocator());
	return ok;
}

// Copies the stored messages into the process-wide array from vostrak_deserialized_logs_get, not
// into vx. They are therefore not tied to one trace, and texts already in the array stay ahead of
// the new ones.
bool
Reader::logs(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_PROTOBUF) {
		VKIF_LOG(VOSTRAK_ERR, "Unsupported options for logs section.");
		return false;
	}
	std::string plain;
	if (!decompressed(sd, b, 0, &plain))
		return false;
	Logs *m = logs__unpack(vkif_pb_allocator(), plain.size(),
	    reinterpret_cast<const uint8_t *>(plain.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse logs protobuf.");
		return false;
	}
	bool ok = true;
	for (size_t i = 0; ok && i < m->n_set; i++) {
		char *t = dup(m->set[i]->text);
		ok = t != nullptr &&
		    vostrak_array_append(vostrak_deserialized_logs_get(), t);
		if (!ok) {
			vkif_mem()->free(t);
			VKIF_LOG(
			    VOSTRAK_ERR, "unable to append logging message");
			VKIF_LOG(
			    VOSTRAK_ERR, "unable to parse logs message.\n");
		}
	}
	logs__free_unpacked(m, vkif_pb_allocator());
	return ok;
}

// Rebuilds one thread with its user and kernel frames. Symbol ids are resolved through rsym_lut,
// so the symbol section comes first; verbose_thread later finds the thread and its frames by the
// ids set here. On a failure past the append the partly filled thread stays in vx.
bool
Reader::summary_thread(const std::string &blob, bool fault)
{
	SummaryThread *m = summary_thread__unpack(vkif_pb_allocator(),
	    blob.size(), reinterpret_cast<const uint8_t *>(blob.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse summary thread");
		return false;
	}
	vostrak_thread_t *t = zalloc<vostrak_thread_t>();
	if (t == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate thread.");
		summary_thread__free_unpacked(m, vkif_pb_allocator());
		return false;
	}
	t->tid = static_cast<pid_t>(m->tid);
	t->pid = m->has_pid ? static_cast<pid_t>(m->pid) : 0;
	t->id = m->id;
	t->fault = fault;
	// Taken from the message up front, whereas n_k_frame is counted up as each kernel frame is
	// added.
	t->n_frame = m->n_frames;
	t->flags = m->has_flags ? m->flags : 0;
	if (m->st != nullptr) {
		t->st.name = dup_nonempty(m->st->name);
		t->st.state =
		    static_cast<pmodule_process_state_t>(m->st->state);
	} else {
		t->st.state = PMODULE_STATUS_UNKNOWN;
	}
	// The thread joins the model first, so that whatever follows is
	// released with it.
	vexlund_thread_append(vx, t);
	bool ok = true;
	for (size_t i = 0; ok && i < m->n_frames; i++) {
		const SummaryThread__Frame *s = m->frames[i];
		frame_t *f = zalloc<frame_t>();
		if (f == nullptr) {
			VKIF_LOG(
			    VOSTRAK_ERR, "unable to allocate frame, pb_prase");
			ok = false;
			break;
		}
		// Linked in before its fields are filled, so that a break further down leaves the frame
		// with its thread and needs no cleanup of its own.
		vostrak_thread_frame_append(t, f, false);
		f->r_s = s->r_s;
		f->resolver.address = s->r_address;
		f->id = s->id;
		// Each boolean becomes one bit. The guessed and tailcall fields are optional and count
		// only when present: a frame with fault set, is_inline clear and no is_guessed or
		// is_tailcall field ends up with VOSTRAK_FRAME_FAULT alone.
		f->flags = (s->fault ? VOSTRAK_FRAME_FAULT : uint64_t{0}) |
		    (s->is_inline ? VOSTRAK_FRAME_INLINE : uint64_t{0}) |
		    (s->has_is_guessed && s->is_guessed ? VOSTRAK_FRAME_GUESSED
		                                        : uint64_t{0}) |
		    (s->has_is_tailcall && s->is_tailcall ? VOSTRAK_FRAME_TAILCALL
		                                          : uint64_t{0});
		// Id 0 means the frame has no symbol. Any other id must be in the table, or the thread
		// fails.
		if (s->symbol_id != 0) {
			auto it = d->rsym_lut.find(s->symbol_id);
			if (it == d->rsym_lut.end()) {
				VKIF_LOG(VOSTRAK_ERR,
				    "Couldn't find reverse symbol.");
				// Kept on the reader besides the false result, so that this cause can be told
				// apart from other failures.
				missing_symbol = true;
				ok = false;
				break;
			}
			f->symbol = dup(it->second.c_str());
		}
		// The r_s bits say which details were resolved. The basename is taken only with the object
		// bit, and directory, path and line only with the source bit; decl_line is copied
		// regardless.
		if (f->r_s & VOSTRAK_RS_OBJECT)
			f->basename = dup(s->basename);
		f->decl_line = s->decl_line;
		if (f->r_s & VOSTRAK_RS_SOURCE) {
			f->directory = dup_nonempty(s->directory);
			f->path = dup_nonempty(s->path);
			f->line = s->line_num;
		}
		f->instruction = dup_nonempty(s->instruction);
		f->registers.fp = s->reg_fp;
		f->registers.sp = s->reg_sp;
		f->registers.ip = s->reg_ip;
		// The count comes from the file while gps has a fixed number of slots, so it is checked
		// before the loop writes by index. Exactly VOSTRAK_REGISTER_COUNT registers still fit.
		if (s->n_regs > VOSTRAK_REGISTER_COUNT) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to deserialize due to invalid gp register "
			    "count.\n");
			ok = false;
			break;
		}
		// Registers land in the slots in message order; the index is their position, not derived
		// from the name.
		for (size_t r = 0; r < s->n_regs; r++) {
			f->registers.gps[r].name = dup(s->regs[r]->name);
			f->registers.gps[r].value = s->regs[r]->value;
			f->registers.gps[r].set = s->regs[r]->set;
		}
		// The presence of sig_no stands for the whole group: the other four signal fields are
		// copied without a test of their own.
		if (s->has_sig_no) {
			f->si.num = s->sig_no;
			f->si.code = s->sig_code;
			f->si.addr = s->sig_addr;
			f->si.pid = s->sig_pid;
			f->si.uid = s->sig_uid;
		}
	}
	for (size_t i = 0; ok && i < m->n_k_frames; i++) {
		const SummaryThread__Kframe *k = m->k_frames[i];
		frame_t *f = zalloc<frame_t>();
		if (f == nullptr) {
			ok = false;
			break;
		}
		vostrak_thread_frame_append(t, f, true);
		f->id = k->id;
		f->resolver.address = k->r_address;
		f->r_s = k->r_s;
		// For kernel frames the symbol bit in r_s decides whether to look up, not a non-zero id,
		// and a missing symbol is only logged: the frame stays without a name and the thread still
		// succeeds.
		if (f->r_s & VOSTRAK_RS_SYMBOL) {
			auto it = d->rsym_lut.find(k->symbol_id);
			if (it == d->rsym_lut.end())
				VKIF_LOG(VOSTRAK_ERR,
				    "Couldn't find reverse symbol for kernel "
				    "frame.");
			else
				f->symbol = dup(it->second.c_str());
		}
		t->n_k_frame++;
	}
	summary_thread__free_unpacked(m, vkif_pb_allocator());
	return ok;
}

// Turns one message into a variable, links it to its parent and its value node, and stores it in
// the frame, thread or trace that ctx names. obj and cu are used for thread and global variables
// only; frame variables pass null for both.
bool
Reader::parse_variable(const vostrak_variable_context_t &ctx, const Variable *m,
    const char *obj, const char *cu)
{
	variable_t *v = zalloc<variable_t>();
	if (v == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate variable");
		return false;
	}
	if (m->name_id != 0) {
		auto it = d->rvar_lut.find(m->name_id);
		if (it != d->rvar_lut.end())
			v->name = dup(it->second.c_str());
	}
	if (m->has_error_set)
		v->error = dup(m->error);
	v->depth = m->depth;
	v->owner = nullptr;
	// The tree arrives flattened, each variable after its parent, and owners holds the latest
	// variable seen at each depth. For a, b, c, d at depths 0, 1, 1, 2, b and c get a as owner and
	// d gets c. Reordering the variables would attach children to the wrong parent.
	if (v->depth > 0) {
		auto up = d->owners.find(v->depth - 1);
		if (up != d->owners.end())
			v->owner = up->second;
	}
	d->owners[v->depth] = v;
	v->offset = m->offset;
	v->state = m->resolved ? VOSTRAK_VARIABLE_RESOLVED : 0;
	v->id = m->id;
	bool ok = true;
	// The value is either a node already in the memory map, found by id, or one carried inline,
	// with the id taking precedence. Failing to get one only clears ok: the variable is still
	// stored in its context below, so it has an owner, and the caller sees false.
	if (m->memmap_id != 0) {
		v->node = vostrak_rmm_variable_get(h, m->memmap_id);
		if (v->node == nullptr) {
			VKIF_LOG(VOSTRAK_ERR,
			    "Variable references non-existant memory map node");
			ok = false;
		}
	} else if (m->node != nullptr) {
		v->node = variable_data(m->node);
		ok = v->node != nullptr;
	} else {
		ok = false;
	}
	v->context = ctx;
	switch (ctx.type) {
	case VK_VARIABLE_CONTEXT_FRAME: {
		auto *f = static_cast<frame_t *>(ctx.context);
		// A variable in the faulting frame inherits the mark, added to the resolved bit already in
		// state.
		if (f->flags & VOSTRAK_FRAME_FAULT)
			v->state |= VOSTRAK_VARIABLE_FAULT;
		frame_variable_append(f, v);
		break;
	}
	case VK_VARIABLE_CONTEXT_THREAD:
		if (!global_variables_add(
		        &static_cast<vostrak_thread_t *>(ctx.context)
		             ->variables,
		        v, obj, cu)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "Failed to store thread-local variable");
			vostrak_mm_variable_delref(h, v);
			vkif_mem()->free(v->name);
			vkif_mem()->free(v->error);
			vkif_mem()->free(v);
			return false;
		}
		break;
	case VK_VARIABLE_CONTEXT_VX:
		if (!global_variables_add(&vx->variables, v, obj, cu)) {
			VKIF_LOG(
			    VOSTRAK_ERR, "Failed to store global variable");
			vostrak_mm_variable_delref(h, v);
			vkif_mem()->free(v->name);
			vkif_mem()->free(v->error);
			vkif_mem()->free(v);
			return false;
		}
		break;
	}
	return ok;
}

// Walks object files, their units and their variables in stored order, which parse_variable relies
// on to find parents by depth. Shared by thread-local and global variables, which differ only in
// ctx. Stops at the first failure; variables stored before it remain.
bool
Reader::parse_globals(const GlobalList *list, vostrak_variable_context_t ctx)
{
	for (size_t i = 0; i < list->n_objects; i++) {
		const GlobalList__ObjectFile *o = list->objects[i];
		for (size_t j = 0; j < o->n_cus; j++) {
			const GlobalList__ObjectFile__Cu *cu = o->cus[j];
			for (size_t k = 0; k < cu->n_variables; k++) {
				if (!parse_variable(ctx, cu->variables[k],
				        o->name, cu->name)) {
					VKIF_LOG(VOSTRAK_ERR,
					    "unable to parse variable.");
					return false;
				}
			}
		}
	}
	return true;
}

// Adds variables to a thread that summary_thread has already created. It makes no threads or
// frames itself, so an id without a match in the model fails.
bool
Reader::verbose_thread(const std::string &blob, bool fault)
{
	VerboseThread *m = verbose_thread__unpack(vkif_pb_allocator(),
	    blob.size(), reinterpret_cast<const uint8_t *>(blob.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse verbose thread");
		return false;
	}
	// Faulting and other threads are kept on separate lists, so fault must have the same value as
	// when the summary was read.
	vostrak_thread_t *t = fault ? vx->thread.fault : vx->thread.other;
	while (t != nullptr && t->id != m->id)
		t = t->linkage;
	bool ok = t != nullptr;
	if (!ok)
		VKIF_LOG(VOSTRAK_ERR, "unable to find thread:%lu",
		    static_cast<unsigned long>(m->id));
	if (ok && m->variables != nullptr) {
		ok = parse_globals(m->variables,
		    {VK_VARIABLE_CONTEXT_THREAD, t, nullptr, nullptr});
		if (!ok)
			VKIF_LOG(VOSTRAK_ERR,
			    "Failed to parse thread-local variables");
	}
	// Remembers the last matched frame, so that messages in frame order need a single pass over
	// the list. With frames 1, 2, 3 and messages for 1 and 3, the second search starts at frame 1.
	frame_t *from = ok ? t->vexlund : nullptr;
	for (size_t i = 0; ok && i < m->n_frames; i++) {
		const VerboseThread__Frame *vf = m->frames[i];
		// From the previous match on, then from the start.
		frame_t *f = from;
		while (f != nullptr && f->id != vf->id)
			f = f->linkage;
		// Runs from the head only if the first search fell off the end, as when a message for
		// frame 1 follows one for frame 3. If f was found, the condition is false at once and f
		// stays.
		for (f = f ? f : t->vexlund; f != nullptr && f->id != vf->id;)
			f = f->linkage;
		if (f == nullptr) {
			VKIF_LOG(VOSTRAK_ERR,
			    "Verbose Frame: %lu not found in Vexlund.",
			    static_cast<unsigned long>(vf->id));
			ok = false;
			break;
		}
		from = f;
		f->n_variables = vf->n_variables;
		for (size_t k = 0; ok && k < vf->n_variables; k++) {
			ok = parse_variable(
			    {VK_VARIABLE_CONTEXT_FRAME, f, nullptr, nullptr},
			    vf->variables[k], nullptr, nullptr);
			if (!ok)
				VKIF_LOG(
				    VOSTRAK_ERR, "unable to parse variable.");
		}
	}
	verbose_thread__free_unpacked(m, vkif_pb_allocator());
	return ok;
}

// Handles the variables that belong to the whole trace: the same list as for a thread, but with vx
// as the context, so that parse_variable stores them in vx->variables.
bool
Reader::globals(const std::string &blob)
{
	GlobalList *m = global_list__unpack(vkif_pb_allocator(), blob.size(),
	    reinterpret_cast<const uint8_t *>(blob.data()));
	if (m == nullptr) {
		VKIF_LOG(
		    VOSTRAK_ERR, "unable to parse global variables protobuf.");
		return false;
	}
	bool ok =
	    parse_globals(m, {VK_VARIABLE_CONTEXT_VX, vx, nullptr, nullptr});
	if (!ok)
		VKIF_LOG(
		    VOSTRAK_ERR, "unable to parse global variables message.\n");
	global_list__free_unpacked(m, vkif_pb_allocator());
	return ok;
}

// A thread section: header, extents, optional globals entry and blobs.
// Offsets are from the start of the section; an extent outside it fails.

} // namespace vkif_reading
