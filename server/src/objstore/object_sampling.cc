// Submission sampling over objects: a sampling group is the dictionary keys
// of an object's values for the configured attributes.

#include <errno.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <qf/json.h>

#include "base/log.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "objstore/sampling.h"
#include "core/set.h"

namespace {

// Bounds both the configured names and the key array built for each object, so a group id is at
// most 4 * 8 = 32 bytes.
#define SAMPLING_ATTRIBUTES_MAX 4u

// Owns its strings. Position i here is also position i of the 8-byte keys in a group id, so ids
// are only comparable under the same list. With n at 0, no object is sampled.
struct {
	char *names[SAMPLING_ATTRIBUTES_MAX];
	uint32_t n;
} sampling_cfg;

// UINT64_MAX stands for "no key": a null value, a store without key lookup and a failed lookup all
// yield it, so such objects fall together at that position.
uint64_t
key_of(void *project, const char *column, const char *value, size_t len)
{
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	uint64_t key;
	if (value == nullptr || ops->key_get == nullptr ||
	    !ops->key_get(project, column, value, len, &key))
		return UINT64_MAX;
	return key;
}

// Hashes the same bytes that the comparison below checks, so equal ids always hash alike for one
// seed.
unsigned long
object_sampling_hash(const rvl_sampling_group_t *g, unsigned long seed)
{
	return (unsigned long)rvl_murmur_hash64a(g->id, g->id_len, seed);
}

bool
object_sampling_compare(
    const rvl_sampling_group_t *a, const rvl_sampling_group_t *b)
{
	return a->id_len == b->id_len && memcmp(a->id, b->id, a->id_len) == 0;
}

// The counts of the set's project's crashes with missing symbols.
void
object_sampling_status_json(qf_json_writer *w, rvl_sampling_set_t *set)
{
	void *project = rvl_sampling_set_private(set);
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	const struct {
		const char *name;
		bool private_only;
	} counters[] = {
	    {"missing_symbols", false},
	    {"private_missing_symbols", true},
	};
	// A counter the store does not provide is left out of the JSON, not shown as zero.
	for (const auto &c : counters) {
		std::atomic<uint32_t> *n = ops->missing_symbols != nullptr
		    ? ops->missing_symbols(project, c.private_only)
		    : nullptr;
		if (n == nullptr)
			continue;
		qf_json_object_field(w, c.name, QF_JSON_NUL_TERMINATED);
		qf_json_uint(w, n->load(std::memory_order_relaxed));
	}
}

// Reverses the id into readable text by looking up each key under the attribute at its position.
void
object_sampling_group_status_json(
    qf_json_writer *w, rvl_sampling_set_t *set, const rvl_sampling_group_t *g)
{
	void *project = rvl_sampling_set_private(set);
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	std::string text;
	// Reads whole keys only: a 16-byte id under three attributes yields two.
	for (uint32_t i = 0; i < sampling_cfg.n && (i + 1) * 8 <= g->id_len;
	     i++) {
		uint64_t key;
		memcpy(&key, g->id + i * 8, 8);
		// The separator goes in even when the key has no text, so a missing middle value shows as
		// two spaces in a row.
		if (i > 0)
			text += ' ';
		const char *v;
		size_t len;
		if (key != UINT64_MAX && ops->key_text != nullptr &&
		    ops->key_text(
		        project, sampling_cfg.names[i], key, &v, &len))
			text.append(v, len);
	}
	qf_json_object_field(w, "id", QF_JSON_NUL_TERMINATED);
	qf_json_string(w, text.data(), text.size());
}

// Builds an id in the layout used when sampling. Words beyond the configured attributes are
// ignored and absent ones become UINT64_MAX. The buffer must hold 8 bytes per attribute, as the
// incoming length is not read.
bool
object_sampling_str_to_id(unsigned char *id, size_t *len,
    rvl_sampling_set_t *set, char **words, size_t n_words, rvl_error_t *)
{
	void *project = rvl_sampling_set_private(set);
	for (uint32_t i = 0; i < sampling_cfg.n; i++) {
		const char *w = i < n_words ? words[i] : nullptr;
		uint64_t key = key_of(project, sampling_cfg.names[i], w,
		    w != nullptr ? strlen(w) : 0);
		memcpy(id + i * 8, &key, 8);
	}
	*len = sampling_cfg.n * 8;
	return true;
}

const rvl_sampling_ops_t object_sampling_ops = {
    object_sampling_hash,
    object_sampling_compare,
    object_sampling_status_json,
    object_sampling_group_status_json,
    object_sampling_str_to_id,
};

} // namespace

// Can be called again, since it frees the previous names first. It must not overlap with sampling
// or status calls, which read the names without a lock.
void
rvl_object_sampling_attributes_init(json_object *json)
{
	json_object *sampling, *list;
	for (uint32_t i = 0; i < sampling_cfg.n; i++)
		free(sampling_cfg.names[i]);
	// Reset before the early return, so a configuration without "sampling" leaves sampling off.
	sampling_cfg.n = 0;
	if (json == nullptr ||
	    !json_object_object_get_ex(json, "sampling", &sampling))
		return;
	size_t n = 0;
	if (json_object_object_get_ex(sampling, "object_attributes", &list) &&
	    json_object_is_type(list, json_type_array))
		n = json_object_array_length(list);
	// Counts every element, strings or not, and so keeps the loop below within the array.
	if (n > SAMPLING_ATTRIBUTES_MAX) {
		rvl_log(RVL_LOG_EMERG,
		    "More than %u sampling attributes specified, it would "
		    "likely be useless!\n",
		    SAMPLING_ATTRIBUTES_MAX);
		rvl_exit_failure();
	}
	for (size_t i = 0; i < n; i++) {
		json_object *el = json_object_array_get_idx(list, i);
		if (json_object_is_type(el, json_type_string))
			sampling_cfg.names[sampling_cfg.n++] =
			    strdup(json_object_get_string(el));
	}
	// A "sampling" section with no usable names groups by fingerprint, which the writer answers
	// from its signature.
	if (sampling_cfg.n == 0)
		sampling_cfg.names[sampling_cfg.n++] = strdup("fingerprint");
}

// True means the object is to be dropped. The row commit asks this only for a writer that is
// retaining and not precious.
bool
rvl_object_writer_sample(rvl_object_writer_t *w)
{
	void *project = rvl_object_project(w->obj->loc.ns);
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	rvl_sampling_set_t *set =
	    project != nullptr && ops->sampling_set != nullptr
	    ? ops->sampling_set(project)
	    : nullptr;
	if (set == nullptr || sampling_cfg.n == 0)
		return false;
	uint64_t id[SAMPLING_ATTRIBUTES_MAX];
	for (uint32_t i = 0; i < sampling_cfg.n; i++) {
		const char *v = nullptr;
		size_t len = 0;
		bool r = rvl_object_writer_str_get(
		    &v, &len, w, sampling_cfg.names[i]);
		// An attribute that is absent or not a string still takes its position in the id, so the
		// object is counted in a group.
		id[i] = r ? key_of(project, sampling_cfg.names[i], v, len)
		          : UINT64_MAX;
		rvl_log(RVL_LOG_DEBUG, "r=%s attr(%s)=%.*s id=%lu\n",
		    r ? "true" : "false", sampling_cfg.names[i], (int)len,
		    r ? v : "", (unsigned long)id[i]);
	}
	rvl_error_t e = {};
	// Failure alone does not drop the object: only an error that reports it as sampled out does,
	// and any other keeps it.
	if (rvl_sampling_set_event(set, id, sampling_cfg.n * 8, &e))
		return false;
	return rvl_sampling_sampled_out(&e);
}

rvl_sampling_set_t *
rvl_object_sampling_set_create(void *project, rvl_error_t *error)
{
	// The project travels as the set's private pointer, which the callbacks above read back.
	return rvl_sampling_set_create(
	    nullptr, &object_sampling_ops, project, error);
}

bool
rvl_object_writer_store_missing_symbols(rvl_object_writer_t *w,
    bool has_whitelisted, bool has_private, rvl_error_t *error)
{
	// A crash whose symbols are missing is counted in its project's
	// sampling status, and kept from sampling when the configuration asks
	// for it, so the symbols can be fetched and the crash reprocessed.
	if (!rvl_object_writer_has(w, RVL_OBJECT_WRITER_F_PRECIOUS) &&
	    (has_whitelisted || has_private)) {
		void *project = rvl_object_project(w->obj->loc.ns);
		const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
		rvl_sampling_set_t *set =
		    project != nullptr && ops->sampling_set != nullptr
		    ? ops->sampling_set(project)
		    : nullptr;
		if (set != nullptr && ops->missing_symbols != nullptr) {
			ops->missing_symbols(project, false)
			    ->fetch_add(1, std::memory_order_relaxed);
			// Private ones are counted twice over, once in each counter, so the private count is a
			// part of the total.
			if (has_private)
				ops->missing_symbols(project, true)
				    ->fetch_add(1, std::memory_order_relaxed);
		}
		// Must happen before the commit, where the precious flag makes the sampling step be
		// skipped.
		if (set != nullptr &&
		    rvl_sampling_keep_missing_symbols(
		        has_whitelisted, has_private))
			rvl_object_writer_set(w, RVL_OBJECT_WRITER_F_PRECIOUS);
	}
	// Queued on every call, for precious writers too, with a value that follows has_private alone.
	return rvl_object_writer_store_bool(
	    w, "_missing_symbol", has_private, error);
}
