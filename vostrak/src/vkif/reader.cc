// The full reader and the section decoders. Sections are read in table
// order, which the decoders rely on: classifiers and labels precede the
// metadata that references them, and the metadata (variable strings), the
// memory map and the summary threads precede the verbose threads that refer
// to them.
#include "vkif/reader.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "vkif.pb-c.h"
#include "vkif/mm.h"

// Lookup state that has to outlast a single section: ids stored in one section are resolved to
// text while a later one is decoded. It hangs on the handle, not on the Reader, which lives for
// one call only.
struct vkif_deserialize_state {
	// Symbol id to name, filled by symbols() and read for the frames in summary_thread().
	std::unordered_map<uint64_t, std::string> rsym_lut;
	// Variable string id to text, filled by metadata(). Names, types and string values of
	// variables are all looked up here.
	std::unordered_map<uint64_t, std::string> rvar_lut;
	// The latest variable seen at each depth, indexed by that depth. parse_variable finds the
	// owner of a variable in the slot one below its own. The table does not own what it points to.
	std::vector<variable_t *> owners;
};

namespace {

// Takes memory from vkif_mem(), since that is what the error paths give it back to. The zero fill
// lets decoders skip absent fields, which then read as null or 0. No constructor runs, so T has to
// be a plain C struct. Returns null on failure.
template <typename T>
T *
zalloc()
{
	void *p = vkif_mem()->malloc(sizeof(T));
	if (p != nullptr)
		std::memset(p, 0, sizeof(T));
	return static_cast<T *>(p);
}

// Null stays null, so an absent optional string can be passed in without a test at the call.
char *
dup(const char *s)
{
	return s == nullptr ? nullptr : vkif_mem()->str_dup(s);
}

// Folds an empty string into null, so that a field has one way to be absent: an attached file
// stored with an empty link name gets a null link.
char *
dup_nonempty(const char *s)
{
	return s == nullptr || *s == '\0' ? nullptr : dup(s);
}

// A bounded cursor over one decoded payload.
struct Cursor {
	// The next unread byte, with end one past the last. It never passes end, which keeps end - p
	// from going negative.
	const uint8_t *p;
	const uint8_t *end;

	bool
	done() const
	{
		return p >= end;
	}

	// Hands out a pointer into the payload instead of a copy, so the payload must outlive the
	// string. The search is bounded by end: an unterminated string fails and leaves the cursor
	// where it was.
	bool
	text(const char **out)
	{
		const void *nul =
		    std::memchr(p, 0, static_cast<size_t>(end - p));
		if (nul == nullptr) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable find null terminator for string.");
			return false;
		}
		*out = reinterpret_cast<const char *>(p);
		p = static_cast<const uint8_t *>(nul) + 1;
		return true;
	}

	// Fails without copying or moving when fewer than n bytes are left. The test compares n with
	// the remaining length because forming p + n could overflow for a huge n. Copying also frees
	// the caller from caring about the alignment of the stored value.
	bool
	bytes(void *out, size_t n)
	{
		if (static_cast<size_t>(end - p) < n)
			return false;
		std::memcpy(out, p, n);
		p += n;
		return true;
	}
};

// One pass over one input: the handle it reads from, the model it fills and the lookup state that
// links the sections. It owns none of the three.
struct Reader {
	vkif_handle_t *h;
	vexlund_t *vx;
	vkif_deserialize_state *d;

	bool position(uint64_t offset);
	bool payload(const vkif_section_t &sd, std::string *out);
	bool decompressed(const vkif_section_t &sd, const std::string &in,
	    uint64_t expected, std::string *out);

	bool symbols(const vkif_section_t &sd, const std::string &b);
	bool kv_strings(const vkif_section_t &sd, const std::string &b);
	bool kv_ints(const vkif_section_t &sd, const std::string &b);
	bool tags(const vkif_section_t &sd, const std::string &b);
	bool classifiers(const vkif_section_t &sd, const std::string &b);
	bool labels(const vkif_section_t &sd, const std::string &b);
	bool signature_json(const vkif_section_t &sd, const std::string &b);
	bool metadata(const vkif_section_t &sd, const std::string &b);
	bool memmap(const vkif_section_t &sd, const std::string &b);
	bool annotations(const vkif_section_t &sd, const std::string &b);
	bool logs(const vkif_section_t &sd, const std::string &b);
	bool threads(
	    const vkif_section_t &sd, const std::string &b, bool verbose);
	bool summary_thread(const std::string &blob, bool fault);
	bool verbose_thread(const std::string &blob, bool fault);
	bool globals(const std::string &blob);
	mm_variable_t *variable_data(const VariableData *m);
	bool parse_globals(
	    const GlobalList *list, vostrak_variable_context_t ctx);
	bool parse_variable(const vostrak_variable_context_t &ctx,
	    const Variable *m, const char *obj, const char *cu);
	void chain();
	bool file(const vkif_section_t &sd, const std::string &b);
	bool read();
};

bool
Reader::position(uint64_t offset)
{
	// A handle reads either from memory or from a descriptor. In memory only the read pointer
	// moves; an offset equal to the size is accepted and stands at the very end.
	if (h->map.data != nullptr) {
		if (offset > h->map.size)
			return false;
		h->map.last = h->map.data + offset;
		return true;
	}
	return lseek(h->fd, static_cast<off_t>(offset), SEEK_SET) != -1;
}

bool
Reader::payload(const vkif_section_t &sd, std::string *out)
{
	// Reads from wherever the handle stands now. read() does not seek between the sections of the
	// table, so each payload must be consumed in full for the next one to start at the right byte.
	out->assign(sd.len, '\0');
	return vkif_read(h, out->data(), sd.len);
}

bool
Reader::decompressed(const vkif_section_t &sd, const std::string &in,
    uint64_t expected, std::string *out)
{
	void *o = nullptr;
	uint64_t n =
	    vkif_transform_buffer(&sd, in.data(), in.size(), &o, expected);
	// A result of 0 bytes means failure, so a section that decodes to nothing is refused too.
	// Callers that have no recorded plain size pass 0 as expected.
	if (n == 0)
		return false;
	out->assign(static_cast<const char *>(o), n);
	// The transform can return the input itself, which belongs to the caller's string; only a
	// separate buffer is freed here.
	if (o != in.data())
		vkif_mem()->free(o);
	return true;
}

Cursor
cursor(const std::string &b)
{
	auto *p = reinterpret_cast<const uint8_t *>(b.data());
	return Cursor{p, p + b.size()};
}

// Each entry is a fixed header with the id, followed by the NUL-terminated name. Nothing goes into
// the model: the names only wait in rsym_lut until summary frames ask for them.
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
		// emplace leaves an existing entry alone, so the first name wins for a repeated id. The
		// collision is logged and the section still succeeds.
		if (!d->rsym_lut.emplace(id, s).second)
			VKIF_LOG(
			    VOSTRAK_ERR, "ID Collision in reverse symbol map.");
	}
	return true;
}

// The payload is key, NUL, value, NUL, repeated. read() also calls this early for a file of a
// newer version, before the signature and the owner table are set up, so it must not come to
// depend on either.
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
		// Tracks the stored size of the pairs, both NULs included: key "a" with value "bc" adds 1
		// + 2 + 2 = 5.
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
		// The value is 8 raw bytes in host order right behind the key's NUL, at any alignment,
		// hence the copy.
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
		// A key "ab" adds 2 + 1 + 8 = 11 bytes.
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
		// The array holds the duplicated text itself, not a struct around it as for the key-value
		// pairs.
		if (!vostrak_array_append(&vx->tags, dup(t))) {
			VKIF_LOG(
			    VOSTRAK_ERR, "unable to append kv to kv_strings.");
			return false;
		}
		vx->tags_len += std::strlen(t) + 1;
	}
	return true;
}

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
		// The entry starts with no objects. metadata() attaches them later by comparing names, so
		// the name has to be kept exactly as stored.
		classifier_t *cl = zalloc<classifier_t>();
		if (cl == nullptr) {
			VKIF_LOG(VOSTRAK_ERR, "unable to allocate classifier");
			return false;
		}
		cl->name = dup(name);
		// Counts the NUL, so "ui" gives 3 and cbytes adds up to the bytes the names take in the
		// payload.
		cl->nlen = std::strlen(name) + 1;
		if (!vostrak_array_append(&vx->classifiers, cl)) {
			VKIF_LOG(VOSTRAK_ERR, "unable to append classifier");
			return false;
		}
		vx->cbytes += cl->nlen;
	}
	return true;
}

// Each entry is a NUL-terminated name, an 8-byte length and that many raw bytes. As with
// classifiers, the objects of a label arrive with the metadata.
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
		// The length comes from the file, so it is held against the bytes left before any memory
		// is asked for. This bounds the allocation by the payload and ensures that the copy into
		// l->data finds all its bytes.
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
		// malloc(0) may return null. Asking for at least one byte keeps null as a sign of failure
		// alone, so a label without data still loads.
		l->data = static_cast<uint8_t *>(
		    vkif_mem()->malloc(dlen > 0 ? dlen : 1));
		if (l->data != nullptr)
			c.bytes(l->data, dlen);
		if (l->data == nullptr ||
		    !vostrak_array_append(&vx->labels, l)) {
			VKIF_LOG(VOSTRAK_ERR, "unable to append label");
			vkif_mem()->free(l->data);
			vkif_mem()->free(l->name);
			vkif_mem()->free(l);
			return false;
		}
		// A label "ab" with 4 data bytes adds 3 + 8 + 4 = 15.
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
	// read() allocates the signature before it walks the table; this section only adds the text to
	// it.
	if (vx->sig == nullptr) {
		VKIF_LOG(
		    VOSTRAK_ERR, "Vexlund doesn't have signature allocated.");
		return false;
	}
	// The text ends at its NUL, or at the end of the payload.
	vx->sig->json = dup(std::string(b.c_str()).c_str());
	if (vx->sig->json == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to duplicate signature_json");
		return false;
	}
	return true;
}

// Fills the process facts and statistics, the list of mapped regions and the variable strings,
// then ties objects to the classifiers and labels read before. Once the message is unpacked,
// errors are carried in ok instead of returning at once, so that the one exit at the end frees it.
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
	Metadata *m = metadata__unpack(nullptr, plain.size(),
	    reinterpret_cast<const uint8_t *>(plain.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse metadata protobuf.");
		return false;
	}
	bool ok = true;
	vx->pid = static_cast<pid_t>(m->pid);
	// Cuts a path longer than the fixed buffer and still ends it with a NUL.
	std::snprintf(vx->path, sizeof vx->path, "%s", m->path);
	vx->application_name = dup(m->application_name);
	// read() sizes the owner table from this value before it decodes the verbose threads.
	vx->max_variable_depth = m->max_variable_depth;
	vx->nf_variable_depth = m->max_variable_depth;
	if (m->sig_key != nullptr && m->sig_key[0] != '\0' &&
	    vx->sig != nullptr)
		vx->sig->key = dup(m->sig_key);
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
	for (size_t i = 0; ok && i < m->n_variable_lut; i++) {
		const Metadata__Vce *v = m->variable_lut[i];
		auto [it, added] = d->rvar_lut.emplace(v->id, v->name);
		if (added)
			continue;
		// The same id with the same text is harmless and only logged. The same id with another
		// text would leave later lookups ambiguous, so it fails the section.
		if (it->second == v->name) {
			VKIF_LOG(VOSTRAK_ERR, "How can this happen");
			continue;
		}
		VKIF_LOG(VOSTRAK_ERR, "variable cache name collision.");
		ok = false;
	}
	// Both reference lists have the same shape but point into arrays of different structs. One
	// loop serves both, and the flag picks the cast and the counter.
	struct {
		Metadata__Ref **refs;
		size_t n;
		vostrak_array_t *owners;
		bool label;
	} lists[] = {{m->cids, m->n_cids, &vx->classifiers, false},
	    {m->lids, m->n_lids, &vx->labels, true}};
	for (auto &l : lists) {
		for (size_t i = 0; ok && i < l.n; i++) {
			const Metadata__Ref *r = l.refs[i];
			vostrak_array_objref_t *objects = nullptr;
			// A linear search by name that stops at the first match: if two entries share a name,
			// the first one receives the objects.
			for (size_t j = 0; j < l.owners->num && !objects; j++) {
				if (l.label) {
					auto *x = static_cast<label_t *>(
					    l.owners->data[j]);
					if (std::strcmp(x->name, r->parent) ==
					    0)
						objects = &x->objects;
				} else {
					auto *x = static_cast<classifier_t *>(
					    l.owners->data[j]);
					if (std::strcmp(x->name, r->parent) ==
					    0)
						objects = &x->objects;
				}
			}
			// A reference must name a classifier or label already in the model; one that doesn't
			// fails the whole section.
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
	metadata__free_unpacked(m, nullptr);
	return ok;
}

// Turns a stored value into a node, both for the entries of the memory map and for values stored
// inline with a variable. The caller owns the node until it hands it on. Returns null only when
// the node can't be allocated.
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
	n->n_bytes = m->buffer.len;
	// Id 0 stands for no type. An unknown id is logged and leaves the type null, but the value is
	// kept.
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
			// The text is a private copy, not the one in rvar_lut, which is cleared with the
			// handle; the flag marks it as the node's to free.
			n->value.free_str = true;
		}
	}
	// Copies no more than the value field holds. A shorter buffer fills its first bytes and the
	// rest stays 0 from zalloc; a longer one is cut, while n_bytes still gives the stored length.
	// For a tuple the buffer is not copied at all.
	if (m->vx_type != VOSTRAK_VX_TUPLE)
		std::memcpy(&n->value.value, m->buffer.data,
		    std::min(m->buffer.len, sizeof n->value.value));
	return n;
}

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
	Memmap *m = memmap__unpack(nullptr, plain.size(),
	    reinterpret_cast<const uint8_t *>(plain.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse memmap protobuf.");
		return false;
	}
	// The map lives on the handle and is sized for all nodes before the first insert. Verbose
	// variables later fetch their nodes from it by id.
	bool ok = vostrak_rmm_resize(h, m->n_map);
	for (size_t i = 0; ok && i < m->n_map; i++) {
		mm_variable_t *n = variable_data(m->map[i]);
		ok = n != nullptr && vostrak_rmm_variable_insert(h, n);
		// A node that the map did not take still belongs to this function.
		if (!ok)
			vostrak_mm_node_free(n);
	}
	if (!ok)
		VKIF_LOG(VOSTRAK_ERR, "unable to parse memmap message.");
	memmap__free_unpacked(m, nullptr);
	return ok;
}

// Each annotation carries the id of its object and a JSON text. The id is stored as it comes,
// without a check that such an object exists.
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
	Annotations *m = annotations__unpack(nullptr, plain.size(),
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
		ok = vostrak_array_append(&vx->annotations, a);
		// The array takes over the entry only on success; until then the entry and its text are
		// released here.
		if (!ok) {
			VKIF_LOG(VOSTRAK_ERR, "unable to append annotation");
			vkif_mem()->free(a->json);
			vkif_mem()->free(a);
		}
	}
	if (!ok)
		VKIF_LOG(VOSTRAK_ERR, "unable to parse annotations message.\n");
	annotations__free_unpacked(m, nullptr);
	return ok;
}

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
	Logs *m = logs__unpack(nullptr, plain.size(),
	    reinterpret_cast<const uint8_t *>(plain.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse logs protobuf.");
		return false;
	}
	bool ok = true;
	for (size_t i = 0; ok && i < m->n_set; i++) {
		char *t = dup(m->set[i]->text);
		// The messages go to the list returned by vostrak_deserialized_logs_get(), not into vx.
		// This section comes from the chain, so a failure here is only logged by chain() and does
		// not fail the read.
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
	logs__free_unpacked(m, nullptr);
	return ok;
}

// Builds one thread with its user and kernel frames and leaves it in vx. The ids of the thread and
// its user frames matter later: verbose_thread() matches on them to hang variables on what is
// built here. On failure the thread stays in vx with the frames made so far.
bool
Reader::summary_thread(const std::string &blob, bool fault)
{
	SummaryThread *m = summary_thread__unpack(nullptr, blob.size(),
	    reinterpret_cast<const uint8_t *>(blob.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse summary thread");
		return false;
	}
	vostrak_thread_t *t = zalloc<vostrak_thread_t>();
	if (t == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate thread.");
		summary_thread__free_unpacked(m, nullptr);
		return false;
	}
	t->tid = static_cast<pid_t>(m->tid);
	// An optional field that is absent, here the pid and below the flags, reads as 0.
	t->pid = m->has_pid ? static_cast<pid_t>(m->pid) : 0;
	t->id = m->id;
	t->fault = fault;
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
		// The frame joins the thread before it is filled, so that a break further down leaves no
		// frame without an owner. The last argument tells kernel frames from user frames.
		vostrak_thread_frame_append(t, f, false);
		f->r_s = s->r_s;
		f->resolver.address = s->r_address;
		f->id = s->id;
		// Packs separate booleans into one word: a faulting inline frame gets both of those bits.
		// The guessed mark is optional in the message and counts only if it is present and true.
		f->flags = (s->fault ? VOSTRAK_FRAME_FAULT : uint64_t{0}) |
		    (s->is_inline ? VOSTRAK_FRAME_INLINE : uint64_t{0}) |
		    (s->has_is_guessed && s->is_guessed ? VOSTRAK_FRAME_GUESSED
		                                        : uint64_t{0});
		// Id 0 means that the frame has no symbol. Any other id has to be in the symbols section,
		// or the thread fails.
		if (s->symbol_id != 0) {
			auto it = d->rsym_lut.find(s->symbol_id);
			if (it == d->rsym_lut.end()) {
				VKIF_LOG(VOSTRAK_ERR,
				    "Couldn't find reverse symbol.");
				ok = false;
				break;
			}
			f->symbol = dup(it->second.c_str());
		}
		// r_s says which parts of the frame were resolved, and the object name and the source
		// fields are copied only if their bit is set.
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
		// The count comes from the file and serves as an index into gps below, so too large a
		// count is refused before the first write.
		if (s->n_regs > VOSTRAK_REGISTER_COUNT) {
			VKIF_LOG(VOSTRAK_ERR,
			    "unable to deserialize due to invalid gp register "
			    "count.\n");
			ok = false;
			break;
		}
		for (size_t r = 0; r < s->n_regs; r++) {
			f->registers.gps[r].name = dup(s->regs[r]->name);
			f->registers.gps[r].value = s->regs[r]->value;
			f->registers.gps[r].set = s->regs[r]->set;
		}
		// The presence of the signal number decides for the whole group: without it, all the
		// signal fields stay 0.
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
		if (f->r_s & VOSTRAK_RS_SYMBOL) {
			auto it = d->rsym_lut.find(k->symbol_id);
			// Unlike a user frame, a kernel frame with an unknown symbol id is kept without a name
			// and does not fail the thread.
			if (it == d->rsym_lut.end())
				VKIF_LOG(VOSTRAK_ERR,
				    "Couldn't find reverse symbol for kernel "
				    "frame.");
			else
				f->symbol = dup(it->second.c_str());
		}
		// Counted as the frames are added, whereas n_frame was taken from the message at the
		// start.
		t->n_k_frame++;
	}
	summary_thread__free_unpacked(m, nullptr);
	return ok;
}

// Builds one variable and attaches it to the frame, the thread or vx, as ctx says. obj and cu name
// the object file and the unit of a global and are null for frame variables. Owners are found by
// depth, so the variables must arrive with each parent ahead of its children.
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
	// An error text is kept only if the message has the field set; otherwise error stays null.
	if (m->has_error_set)
		v->error = dup(m->error);
	v->depth = m->depth;
	// Grows past the depth needed, so that deeper variables to come don't each force a resize:
	// depth 3 in a table of one slot gives 2 * 3 + 1 = 7 slots. New slots are null.
	if (d->owners.size() <= v->depth)
		d->owners.resize(
		    2 * static_cast<size_t>(v->depth) + 1, nullptr);
	// For depths 0, 1, 1, 2 both variables at 1 belong to the one at 0, and the one at 2 belongs
	// to the second at 1, because each variable replaces the previous one in the slot of its
	// depth.
	v->owner = v->depth > 0 ? d->owners[v->depth - 1] : nullptr;
	d->owners[v->depth] = v;
	v->offset = m->offset;
	v->state = m->resolved ? VOSTRAK_VARIABLE_RESOLVED : 0;
	v->id = m->id;
	bool ok = true;
	// The value is either shared, through an id in the memory map, or stored inline. With neither,
	// the variable is an error. A failure here only clears ok: the variable is still attached
	// below, so that it is not left without a holder.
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
		// A variable in a faulting frame takes over the fault mark, which depends on the flags
		// that summary_thread() set.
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
			// Nothing holds the variable yet, so it is taken apart here. The delref call is given
			// v itself and therefore has to come before v is freed.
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

// Walks object files, then units, then variables in stored order, which the owner lookup relies
// on. It serves both the thread-local variables of one thread and the globals of vx; ctx alone
// tells them apart. The first failure ends the walk.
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

// Adds variables to a thread that the summary section already created. It makes no threads or
// frames of its own, so an id that the summary did not have fails.
bool
Reader::verbose_thread(const std::string &blob, bool fault)
{
	VerboseThread *m = verbose_thread__unpack(nullptr, blob.size(),
	    reinterpret_cast<const uint8_t *>(blob.data()));
	if (m == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to parse verbose thread");
		return false;
	}
	// Faulting and other threads sit on separate lists, and only the list that matches the blob's
	// place in the section is searched.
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
	// Starts at the head of the frame list; after that it remembers the last match.
	frame_t *from = ok ? t->vexlund : nullptr;
	for (size_t i = 0; ok && i < m->n_frames; i++) {
		const VerboseThread__Frame *vf = m->frames[i];
		// From the previous match on, then from the start.
		frame_t *f = from;
		while (f != nullptr && f->id != vf->id)
			f = f->linkage;
		// If the first walk found the frame, this loop ends at once; if not, it searches again
		// from the head. Frames stored in list order so need a single pass, and any other order
		// still works. With frames 1, 2, 3 and 3 then 1 wanted, the walk for 1 runs off the end
		// and restarts.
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
	verbose_thread__free_unpacked(m, nullptr);
	return ok;
}

// Decodes the variables that belong to vx as a whole. threads() calls it after the last thread of
// the verbose section.
bool
Reader::globals(const std::string &blob)
{
	GlobalList *m = global_list__unpack(nullptr, blob.size(),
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
	global_list__free_unpacked(m, nullptr);
	return ok;
}

// A thread section: header, extents, optional globals entry and blobs.
// Offsets are from the start of the section; an extent outside it fails.
bool
Reader::threads(const vkif_section_t &sd, const std::string &b, bool verbose)
{
	if (sd.format != VKIF_FORMAT_PROTOBUF) {
		VKIF_LOG(VOSTRAK_ERR, "%s",
		    verbose ? "unsupported options for summary section."
		            : "Unsupported format for summary_thread.");
		return false;
	}
	Cursor c = cursor(b);
	vkif_vx_section_header_t vh;
	if (!c.bytes(&vh, sizeof vh)) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to read summary header length");
		return false;
	}
	// The sum can wrap, so the check below bounds each count by itself as well as the total. No
	// section can hold more extents than its size divided by the size of one, which also limits
	// the vector.
	const uint64_t n = vh.n_fault_threads + vh.n_other_threads;
	if (vh.n_fault_threads > b.size() / sizeof(vkif_vx_section_t) ||
	    vh.n_other_threads > b.size() / sizeof(vkif_vx_section_t) ||
	    n > b.size() / sizeof(vkif_vx_section_t)) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to read fault sections.");
		return false;
	}
	std::vector<vkif_vx_section_t> extents(n);
	if (!c.bytes(extents.data(), n * sizeof(vkif_vx_section_t))) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to read other sections.");
		return false;
	}
	vkif_section_t g = {};
	// The globals entry is optional, and header_len tells whether there is room for it: with 2
	// threads it must cover the fixed part, 64 bytes of extents and one section header. Otherwise
	// g stays zero and its length of 0 skips the globals at the end.
	if (vh.header_len >= sizeof vh + 32 * n + VKIF_SECTION_SIZE &&
	    !c.bytes(&g, sizeof g)) {
		VKIF_LOG(VOSTRAK_ERR, "Unable to read global variables header");
		return false;
	}
	auto blob = [&](uint64_t start, uint64_t len, std::string *out) {
		// Subtracting avoids the overflow that start + len could have: in a section of 100 bytes,
		// a start of 90 allows a length of up to 10.
		if (start > b.size() || len > b.size() - start) {
			VKIF_LOG(VOSTRAK_ERR, "Unable to read thread");
			return false;
		}
		out->assign(b, start, len);
		return true;
	};
	for (uint64_t i = 0; i < n; i++) {
		// The extents list the faulting threads first: with 1 faulting and 3 others, only i = 0 is
		// a faulting one.
		const bool fault = i < vh.n_fault_threads;
		std::string stored, plain;
		if (!blob(extents[i].start_byte, extents[i].len, &stored))
			return false;
		vkif_section_t blob_sd = sd;
		// Summary blobs are taken as uncompressed whatever the section header says. Verbose blobs
		// are each unpacked alone, by the method named in that header.
		if (!verbose)
			blob_sd.compression = VKIF_COMPRESSION_NONE;
		if (!decompressed(
		        blob_sd, stored, extents[i].uncompressed_len, &plain))
			return false;
		if (!verbose) {
			if (!summary_thread(plain, fault))
				return false;
			continue;
		}
		vkif_state_set("Deserializing thread internals");
		if (!verbose_thread(plain, fault))
			return false;
	}
	if (verbose && g.len > 0) {
		vkif_state_set("Deserializing thread global snapshot");
		std::string stored, plain;
		// The globals entry is a section header in its own right, so its own settings apply to the
		// blob, not those of the section around it.
		vkif_section_t gsd = g;
		if (!blob(g.start_byte, g.len, &stored) ||
		    !decompressed(gsd, stored, 0, &plain) || !globals(plain))
			return false;
	}
	return true;
}

// The name, the link name, the metadata and the contents lie one behind the other in a single
// payload, which is unpacked as a whole before the cursor runs over it.
bool
Reader::file(const vkif_section_t &sd, const std::string &b)
{
	if (sd.format != VKIF_FORMAT_RAW) {
		VKIF_LOG(VOSTRAK_ERR, "unsupported options for file section.");
		return false;
	}
	std::string plain;
	if (!decompressed(sd, b, 0, &plain))
		return false;
	Cursor c = cursor(plain);
	const char *name = nullptr, *link = nullptr;
	if (!c.text(&name)) {
		VKIF_LOG(VOSTRAK_ERR, "unable to extract attached filename");
		return false;
	}
	if (!c.text(&link)) {
		VKIF_LOG(VOSTRAK_ERR, "unable to extract attached linkname");
		return false;
	}
	vostrak_file_t *f = zalloc<vostrak_file_t>();
	if (f == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "failed to allocate vostrak file");
		return false;
	}
	f->name = dup(name);
	f->link = dup_nonempty(link);
	// The size in the metadata is checked against what is left before a buffer of that size is
	// allocated.
	bool ok = c.bytes(&f->md, sizeof f->md) &&
	    f->md.size <= static_cast<uint64_t>(c.end - c.p);
	// An empty file keeps a null data pointer and is attached all the same.
	if (ok && f->md.size > 0) {
		f->data =
		    static_cast<uint8_t *>(vkif_mem()->malloc(f->md.size));
		ok = f->data != nullptr && c.bytes(f->data, f->md.size);
		if (!ok)
			VKIF_LOG(VOSTRAK_ERR,
			    "failed to allocate vostrak file buffer");
	}
	if (ok && !vostrak_array_append(&vx->attached_files, f)) {
		VKIF_LOG(VOSTRAK_ERR,
		    "failed to append attached file to vexlund object");
		ok = false;
	}
	// vx takes over f only when the append succeeds, so every failure after the allocation of f
	// ends up here.
	if (!ok) {
		vkif_mem()->free(f->name);
		vkif_mem()->free(f->link);
		vkif_mem()->free(f->data);
		vkif_mem()->free(f);
	}
	return ok;
}

// Follows the linked sections that lie outside the table. It returns nothing on purpose of its
// role as an extra: a bad attachment or log is reported and the walk goes on, while a header that
// can't be reached or read ends the walk. Neither undoes what the table gave.
void
Reader::chain()
{
	vostrak_array_init(&vx->attached_files);
	uint64_t at = h->header.chain_start;
	// A chain never revisits an offset; a loop in a damaged file ends.
	std::vector<uint64_t> seen;
	while (at != 0) {
		if (std::find(seen.begin(), seen.end(), at) != seen.end())
			return;
		seen.push_back(at);
		vkif_section_t sd;
		if (!position(at)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "failed to seek to start of chained section: %s",
			    vkif_strerror(errno));
			return;
		}
		// The payload follows directly behind its header, so payload() needs no seek of its own.
		if (!vkif_read(h, &sd, sizeof sd)) {
			VKIF_LOG(VOSTRAK_ERR,
			    "failed to read chained section header");
			return;
		}
		std::string b;
		switch (sd.id) {
		case VKIF_SECTION_CHAIN_FILE:
			if (!payload(sd, &b) || !file(sd, b))
				VKIF_LOG(VOSTRAK_WARNING,
				    "failed to read attached file at %lu",
				    static_cast<unsigned long>(at));
			break;
		case VKIF_SECTION_CHAIN_LOGS:
			if (!payload(sd, &b)) {
				VKIF_LOG(VOSTRAK_ERR, "unable to read logs");
				VKIF_LOG(
				    VOSTRAK_WARNING, "failed to read logs");
			} else if (!logs(sd, b)) {
				VKIF_LOG(VOSTRAK_ERR, "unable to parse logs");
				VKIF_LOG(
				    VOSTRAK_WARNING, "failed to read logs");
			}
			break;
		// The payload can be left unread, because the next round seeks to an absolute offset.
		default:
			VKIF_LOG(VOSTRAK_WARNING,
			    "encountered unrecognized chained section id: %u; "
			    "skipping",
			    sd.id);
			break;
		}
		// In a chained section this field holds the offset of the next header, not of its own
		// payload; 0 ends the chain.
		at = sd.start_byte;
	}
}

// Runs the whole read: header, magic and version first, then each section of the table in order,
// then the chain. The first bad table section ends it with false, and vx keeps what was decoded up
// to then.
bool
Reader::read()
{
	if (!position(0) || !vkif_read(h, &h->header, sizeof h->header)) {
		VKIF_LOG(VOSTRAK_ERR, "Failed to read header");
		return false;
	}
	const vkif_header_t &hd = h->header;
	if (std::memcmp(hd.magic, VKIF_MAGIC, 4) != 0) {
		VKIF_LOG(VOSTRAK_ERR, "invalid file format detected");
		return false;
	}
	vkif_state_set("Reading headers");
	// A newer layout is never decoded. Only the strings are tried, to name the version that wrote
	// the file; if that fails too, the message says "unknown version". The result is false either
	// way.
	if (hd.version >= 3) {
		std::string version = "unknown version";
		const vkif_section_t &kv =
		    hd.section_table[VKIF_SECTION_KV_STRINGS];
		std::string b;
		// Seeks by the stored offset, as this jumps over the sections that lie before the strings.
		if (kv.len != 0 && position(kv.start_byte) && payload(kv, &b) &&
		    kv_strings(kv, b)) {
			for (size_t i = 0; i < vx->kv_strings.num; i++) {
				auto *p =
				    static_cast<kv_t *>(vx->kv_strings.data[i]);
				if (std::strcmp(p->key, "vostrak.version") == 0)
					version = p->value.s;
			}
		}
		VKIF_LOG(VOSTRAK_ERR,
		    "vostrak upgrade required to deserialize this tracefile "
		    "(generated by %s)",
		    version.c_str());
		return false;
	}
	vx->sig = zalloc<signature_t>();
	if (vx->sig == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate signature.");
		return false;
	}
	vx->priority = hd.priority;
	vx->time = static_cast<time_t>(hd.time);
	vx->quality.score = static_cast<uint32_t>(hd.quality);
	std::memcpy(vx->uuid, hd.uuid, sizeof vx->uuid);
	std::memcpy(vx->sig->sha256, hd.sig, sizeof hd.sig);
	d->owners.assign(1, nullptr);

	// Indexed by section id, so the rows must stay in the order of the section ids. A null label
	// leaves the previous state text in place: kv_ints goes on showing "Reading attributes".
	struct {
		const char *label;
		const char *what;
	} const kSections[] = {{"Reading signature", "signature_json"},
	    {"Reading symbols", "symbols"},
	    {"Reading classifiers", "classifiers"},
	    {"Reading labels", "labels"}, {"Reading tags", "tags"},
	    {"Reading attributes", "kv_strings"}, {nullptr, "kv_ints"},
	    {"Reading metadata", "metadata"}, {"Reading memory dump", "memmap"},
	    {"Reading summary information", "summary."},
	    {"Reading snapshots", "verbose."},
	    {"Reading annotations", "annotations"}};
	for (const vkif_section_t &sd : hd.section_table) {
		VKIF_LOG(VOSTRAK_DEBUG, "Section: %s = %lu bytes\n",
		    vkif_section_name(sd.id),
		    static_cast<unsigned long>(sd.len));
		// An empty section has no bytes in the file, so there is nothing to step over.
		if (sd.len == 0)
			continue;
		std::string b;
		if (sd.id >= VKIF_SECTION_MAX) {
			// Its bytes are passed over with it.
			VKIF_LOG(VOSTRAK_ERR, "Unrecognized section\n");
			if (!payload(sd, &b))
				return false;
			continue;
		}
		if (kSections[sd.id].label != nullptr)
			vkif_state_set(kSections[sd.id].label);
		if (!payload(sd, &b)) {
			VKIF_LOG(VOSTRAK_ERR, "unable to read %s",
			    kSections[sd.id].what);
			return false;
		}
		// Starts as false, so an id below VKIF_SECTION_MAX without a case of its own fails instead
		// of passing unread.
		bool ok = false;
		switch (sd.id) {
		case VKIF_SECTION_SIGNATURE_JSON:
			ok = signature_json(sd, b);
			break;
		case VKIF_SECTION_SYMBOLS:
			ok = symbols(sd, b);
			break;
		case VKIF_SECTION_CLASSIFIERS:
			ok = classifiers(sd, b);
			break;
		case VKIF_SECTION_LABELS:
			ok = labels(sd, b);
			break;
		case VKIF_SECTION_TAGS:
			ok = tags(sd, b);
			break;
		case VKIF_SECTION_KV_STRINGS:
			ok = kv_strings(sd, b);
			break;
		case VKIF_SECTION_KV_INTS:
			ok = kv_ints(sd, b);
			break;
		case VKIF_SECTION_METADATA:
			ok = metadata(sd, b);
			break;
		case VKIF_SECTION_MEMMAP:
			ok = memmap(sd, b);
			break;
		case VKIF_SECTION_VX_SUMMARY:
			ok = threads(sd, b, false);
			break;
		case VKIF_SECTION_VX_VERBOSE:
			// One slot for each depth from 0 up to the limit, so a limit of 5 gives 6 slots. The
			// limit comes from the metadata, which has to be decoded by now.
			d->owners.assign(vx->max_variable_depth + 1, nullptr);
			vkif_state_set("Reading thread snapshot");
			ok = threads(sd, b, true);
			break;
		case VKIF_SECTION_ANNOTATIONS:
			ok = annotations(sd, b);
			break;
		}
		if (!ok) {
			VKIF_LOG(VOSTRAK_ERR, "unable to parse %s",
			    kSections[sd.id].what);
			return false;
		}
	}
	// Offset 0 is the file header, so it can stand for "no chain".
	if (hd.chain_start != 0) {
		vkif_state_set("Reading attached files");
		chain();
	}
	vkif_state_set(nullptr);
	return true;
}

} // namespace

// The nothrow form turns a failed allocation into null, so the caller gets false and no exception.
// This has to run before vkif_deserialize, which works on the state made here.
bool
vkif_deserialize_handle_init(vkif_handle_t *h)
{
	h->d = new (std::nothrow) vkif_deserialize_state;
	if (h->d == nullptr) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate deserialize state");
		return false;
	}
	return true;
}

// Empties the tables but keeps the state for another read. Ids have meaning within one file only;
// names left over from the last file would win over the new ones. A handle without state is
// accepted.
void
vkif_deserialize_handle_reset(vkif_handle_t *h)
{
	if (h->d == nullptr)
		return;
	h->d->rsym_lut.clear();
	h->d->rvar_lut.clear();
	h->d->owners.clear();
}

// delete accepts null and the pointer is cleared, so a second call does nothing.
void
vkif_deserialize_handle_destroy(vkif_handle_t *h)
{
	delete h->d;
	h->d = nullptr;
}

// The strings, vectors and maps used while decoding report a failed allocation by throwing. It is
// caught here, so that the caller sees false, as for a malformed file.
bool
vkif_deserialize(vkif_handle_t *h, vexlund_t *vx)
{
	try {
		Reader r{h, vx, h->d};
		return r.read();
	} catch (const std::bad_alloc &) {
		VKIF_LOG(VOSTRAK_ERR, "unable to allocate memory");
		return false;
	}
}
