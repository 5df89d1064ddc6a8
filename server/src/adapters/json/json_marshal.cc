// What a client gets when it asks for a stored JSON report: the report as
// it was submitted, or, for a report asking for symbolication, a copy with
// the symbolicated (or deobfuscated) frames, made once and kept as the
// object's "json.gz" resource.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "dumpkit/dumpkit.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/object.h"
#include "adapters/json/json_report.h"
#include "objstore/object_fork.h"
#include "objstore/object_impl.h"

namespace {

const char *const rendering = "json.gz";

bool
resource_known(const char *resource)
{
	if (resource == nullptr)
		return true;
	for (const char *r : {"raw", "json", "json.gz", "txt.gz"})
		if (strcmp(resource, r) == 0)
			return true;
	return false;
}

// The report's "sourceCode" table, added empty when missing; none when
// memory ran out.
json_object *
source_table(json_object *report)
{
	json_object *t;
	if (json_object_object_get_ex(report, "sourceCode", &t) &&
	    json_object_is_type(t, json_type_object))
		return t;
	t = json_object_new_object();
	bool ok = true;
	rvl_json_put(report, "sourceCode", t, &ok);
	return ok ? t : nullptr;
}

uint64_t
random_key()
{
	uint64_t v = 0;
	if (rvl_getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v)
		v = (uint64_t)random();
	return v;
}

// The key of the "sourceCode" entry whose "path" is `path`, added under a
// new random key when there is none; none when memory ran out.
const char *
source_key(json_object *table, const char *path)
{
	json_object_object_foreach(table, key, entry)
	{
		const char *p;
		if (rvl_json_get_string(&p, entry, "path", nullptr) &&
		    strcmp(p, path) == 0)
			return key;
	}
	char fresh[24];
	json_object *unused;
	do
		snprintf(fresh, sizeof fresh, "%llx",
		    (unsigned long long)random_key());
	while (json_object_object_get_ex(table, fresh, &unused));
	json_object *added = json_object_new_object();
	bool ok = true;
	rvl_json_put_text(added, "path", path, &ok);
	if (!ok) {
		json_object_put(added);
		return nullptr;
	}
	rvl_json_put(table, fresh, added, &ok);
	if (!ok)
		return nullptr;
	// The table's own copy of the key lives as long as the entry.
	json_object_object_foreach(table, k, v)
	{
		if (v == added)
			return k;
	}
	return nullptr;
}

// Native rendering: every frame of every thread gets the function, source
// file and line the dump model's symbolizer found, and "modules" is
// completed from the dump's modules.
bool
native_render(json_object *report, void *project, rvl_error_t *error)
{
	unsigned n_paths;
	const char **paths = rvl_dumpkit_symbol_paths(project, &n_paths, error);
	if (paths == nullptr)
		return false;
	bp_minidump_t *dump = nullptr;
	bp_minidump_error_t be = {};
	if (!bp_minidump_load_json_with_resolver(nullptr, nullptr, 0, report,
	        n_paths, paths, nullptr, &dump, &be)) {
		// A stored report the dump model refuses is damaged; any other
		// failure of the load is the server's and may pass.
		if (be.malformed)
			return rvl_error_set(error, be.message, 0),
			       rvl_error_damaged(error);
		return rvl_error_set(error, be.message, EAGAIN);
	}
	json_object *table = source_table(report);
	// What memory could not be had for fails the rendering whole: none
	// is kept with a frame or a module short of what it should say.
	bool ok = table != nullptr;
	json_object *threads;
	if (json_object_object_get_ex(report, "threads", &threads) &&
	    json_object_is_type(threads, json_type_object)) {
		bp_minidump_thread_iterator it;
		bp_minidump_thread_iterator_init(&it, dump);
		json_object_object_foreach(threads, name, thread)
		{
			(void)name;
			bp_minidump_thread_t t = {};
			if (bp_minidump_thread_iterator_next(&it, &t) !=
			    BP_MINIDUMP_ITER_OK)
				break;
			json_object *stack;
			if (!json_object_object_get_ex(
			        thread, "stack", &stack) ||
			    !json_object_is_type(stack, json_type_array))
				continue;
			bp_minidump_frame_iterator fi;
			bp_minidump_frame_iterator_init(&fi, t.callstack, dump);
			bp_minidump_frame f = {};
			for (size_t k = 0; ok &&
			     bp_minidump_frame_iterator_next(&fi, &f) ==
			         BP_MINIDUMP_ITER_OK;
			     k++) {
				json_object *el =
				    k < json_object_array_length(stack)
				    ? json_object_array_get_idx(stack, k)
				    : nullptr;
				if (el != nullptr &&
				    json_object_is_type(el, json_type_object)) {
					if (f.function_name != nullptr)
						rvl_json_put_text(el,
						    "funcName",
						    f.function_name, &ok);
					else
						json_object_object_del(
						    el, "funcName");
					const char *key =
					    f.source_file_name != nullptr
					    ? source_key(
					          table, f.source_file_name)
					    : nullptr;
					if (f.source_file_name != nullptr &&
					    key == nullptr)
						ok = false;
					else if (key != nullptr)
						rvl_json_put_text(el,
						    "sourceCode", key, &ok);
					rvl_json_put_text(el, "line",
					    std::to_string(f.source_line)
					        .c_str(),
					    &ok);
				}
				bp_minidump_frame_deinit(&f);
			}
		}
	}
	json_object *modules = nullptr;
	if (ok &&
	    (!json_object_object_get_ex(report, "modules", &modules) ||
	        !json_object_is_type(modules, json_type_array))) {
		modules = json_object_new_array();
		rvl_json_put(report, "modules", modules, &ok);
	}
	bool listed = ok && json_object_array_length(modules) > 0;
	bp_minidump_module_iterator mi;
	bp_minidump_module_iterator_init(&mi, dump);
	bp_minidump_module m = {};
	while (ok &&
	    bp_minidump_module_iterator_next(&mi, &m) == BP_MINIDUMP_ITER_OK) {
		char start[24];
		snprintf(start, sizeof start, "%llx",
		    (unsigned long long)m.base_address);
		json_object *entry = nullptr;
		for (size_t i = 0; listed && entry == nullptr &&
		     i < json_object_array_length(modules);
		     i++) {
			json_object *c = json_object_array_get_idx(modules, i);
			const char *s;
			unsigned long long v;
			if (rvl_json_get_string(&s, c, "start", nullptr) &&
			    rvl_misc_strtoull(&v, s, 16) && v == m.base_address)
				entry = c;
		}
		if (entry == nullptr) {
			entry = json_object_new_object();
			if (!listed)
				rvl_json_put_text(entry, "start", start, &ok);
			rvl_json_push(modules, entry, &ok);
			if (!ok) {
				bp_minidump_module_deinit(&m);
				break;
			}
		}
		auto set_absent = [&](const char *key, json_object *v) {
			json_object *old;
			if (json_object_object_get_ex(entry, key, &old))
				json_object_put(v);
			else
				rvl_json_put(entry, key, v, &ok);
		};
		set_absent("size", json_object_new_int64((int64_t)m.size));
		if (m.code_file != nullptr)
			set_absent("path",
			    json_object_new_string(rvl_basename(m.code_file)));
		if (m.version != nullptr)
			set_absent(
			    "version", json_object_new_string(m.version));
		if (m.debug_file != nullptr)
			set_absent("debug_file",
			    json_object_new_string(rvl_basename(m.debug_file)));
		if (m.debug_identifier != nullptr)
			set_absent("debug_identifier",
			    json_object_new_string(m.debug_identifier));
		rvl_json_put(entry, "debug_file_exists",
		    json_object_new_boolean(!m.no_symbol), &ok);
		bp_minidump_module_deinit(&m);
	}
	if (!bp_minidump_unload(dump))
		rvl_log(RVL_LOG_DEBUG, "failed to unload dumpkit context\n");
	return ok || rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
}

// Mapped rendering: every named frame of every thread is passed through the
// ProGuard mapping or the source map.
bool
mapped_render(json_object *report, const generic_callstack_config_t *kind,
    void *mapping, rvl_error_t *error)
{
	json_object *threads;
	if (!json_object_object_get_ex(report, "threads", &threads) ||
	    !json_object_is_type(threads, json_type_object))
		// Reports are stored with their threads: this one is damaged.
		return rvl_error_set(error, "threads field missing", 0),
		       rvl_error_damaged(error);
	bool ok = source_table(report) != nullptr;
	json_object_object_foreach(threads, name, thread)
	{
		(void)name;
		if (!ok)
			break;
		if (!json_object_is_type(thread, json_type_object))
			continue;
		json_object *stack = nullptr;
		json_object_object_get_ex(thread, "stack", &stack);
		std::vector<rvl_json_callstack_array_t *> mapped =
		    json_stack_deobfuscate(kind, mapping, stack);
		json_object *fresh = json_object_new_array();
		ok = fresh != nullptr;
		for (size_t k = 0; ok && k < mapped.size(); k++) {
			json_object *el = json_object_array_get_idx(stack, k);
			if (mapped[k] == nullptr) {
				// A null frame stays null.
				json_object *same = el != nullptr
				    ? rvl_json_object_deep_copy(el)
				    : nullptr;
				if ((el == nullptr || same != nullptr) &&
				    json_object_array_add(fresh, same) == 0)
					continue;
				json_object_put(same);
				ok = false;
				break;
			}
			for (size_t i = 0;
			     ok && i < mapped[k]->number_of_elements; i++) {
				const rvl_json_callstack_element_t *e =
				    mapped[k]->callstack[i];
				json_object *copy =
				    rvl_json_object_deep_copy(el);
				if (copy == nullptr && el != nullptr)
					ok = false;
				if (e->presence_flags & RVL_JSON_ELEMENT_NAME)
					rvl_json_put_text(
					    copy, "funcName", e->name, &ok);
				if (e->presence_flags & RVL_JSON_ELEMENT_LINE)
					rvl_json_put(copy, "line",
					    json_object_new_int(e->line), &ok);
				if (e->presence_flags & RVL_JSON_ELEMENT_COLUMN)
					rvl_json_put(copy, "column",
					    json_object_new_int(e->column),
					    &ok);
				if (e->presence_flags & RVL_JSON_ELEMENT_OBJECT)
					rvl_json_put_text(
					    copy, "library", e->object, &ok);
				if (e->presence_flags & RVL_JSON_ELEMENT_SOURCE)
					rvl_json_put_text(copy, "sourceCode",
					    e->source, &ok);
				rvl_json_push(fresh, copy, &ok);
			}
		}
		for (rvl_json_callstack_array_t *a : mapped)
			rvl_json_callstack_array_destroy(a);
		rvl_json_put(thread, "stack", fresh, &ok);
	}
	return ok || rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
}

// The "json.gz" rendering: the kept one, or one made now under the
// object's mutating bit, which turns a concurrent second rendering away.
rvl_object_t *
render(rvl_marshal_object_t *target, json_object *report,
    const generic_callstack_config_t *kind, rvl_error_t *error)
{
	rvl_object_t *obj = target->obj;
	target->content_type = "application/json";
	target->content_encoding = "gzip";
	target->suffix = "json";
	void *project = rvl_object_project(obj->loc.ns);
	void *mapping = nullptr;
	if (kind != nullptr) {
		json_object *attributes;
		if (!json_object_object_get_ex(
		        report, "attributes", &attributes)) {
			// A stored report that can never give its rendering:
			// the server's, for good, not the request's.
			rvl_error_set(error, "Missing json field attributes", 0);
			rvl_error_damaged(error);
			return nullptr;
		}
		mapping = json_mapping_load(kind, project, attributes);
	}
	rvl_error_t absent = {};
	rvl_object_resource_t *kept = rvl_object_resource_open(
	    obj, rendering, nullptr, RVL_OBJECT_F_CACHE_ONLY, &absent);
	if (kept != nullptr)
		return &kept->fork->obj;
	char path[4096];
	if (!rvl_object_resource_path(path, sizeof path, obj, rendering)) {
		rvl_error_set(error, "failed to construct output path", 0);
		return nullptr;
	}
	if (!rvl_object_state_set(obj, RVL_OBJECT_S_MUTATING)) {
		rvl_error_set(error, "action in progress", EINPROGRESS);
		return nullptr;
	}
	rvl_object_t *out = nullptr;
	bool ok = kind != nullptr ? mapped_render(report, kind, mapping, error)
	                          : native_render(report, project, error);
	if (kind != nullptr)
		kind->destroy(mapping);
	if (ok) {
		size_t len = 0;
		const char *text = rvl_json_text(report,
		    JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE,
		    &len);
		if (text == nullptr)
			ok = rvl_error_set(
			    error, "unable to materialize json", 0);
		else
			ok = rvl_write_compressed_string_to_file(
			    path, text, len, error);
	}
	if (ok) {
		uint32_t tx =
		    __atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
		    RVL_OBJECT_F_TX;
		rvl_object_resource_t *r =
		    rvl_object_resource_open(obj, rendering, target, tx, error);
		if (r != nullptr) {
			// The object's resource list holds the rendering.
			out = &r->fork->obj;
			rvl_object_resource_close(r, target);
		}
	}
	// Only this rendering set the bit: it is there to clear.
	bool cleared = rvl_object_state_unset(obj, RVL_OBJECT_S_MUTATING);
	rvl_assert(cleared);
	return out;
}

} // namespace

rvl_object_t *
json_marshal(rvl_marshal_object_t *target, const char *resource,
    rvl_object_marshal_cb_t *, void *, size_t, rvl_error_t *error)
{
	if (!resource_known(resource)) {
		rvl_error_client_set(error, "resource not found", 0);
		return nullptr;
	}
	json_object *report = nullptr;
	bool parsed = rvl_object_to_json(target->obj, &report, error);
	if (!parsed) {
		// The stored report does not read (a file cut short, bytes
		// overwritten): it is there, but damaged. A file that cannot
		// be opened or read (absent, descriptors short, a failing
		// disk) is not damaged: that failure stays as it is.
		rvl_log(RVL_LOG_WARNING, "Failed to parse as JSON: %s\n",
		    rvl_error_message(error));
		if (rvl_error_code(error) != ENOENT &&
		    !rvl_error_is_storage(error) &&
		    !rvl_object_resource_shortage(rvl_error_code(error))) {
			std::string why = rvl_error_message(error);
			rvl_error_printf(
			    error, EBADMSG, "damaged object: %s", why.c_str());
		}
		return nullptr;
	}
	const char *kind = nullptr;
	rvl_json_get_string(&kind, report, "symbolication", nullptr);
	bool raw = resource != nullptr && strcmp(resource, "raw") == 0;
	rvl_object_t *out;
	if (kind != nullptr && !raw && strcmp(kind, "minidump") == 0) {
		out = render(target, report, nullptr, error);
	} else if (kind != nullptr && !raw && json_mapping_kind(kind)) {
		out = render(target, report, json_mapping_kind(kind), error);
	} else {
		rvl_log(RVL_LOG_DEBUG,
		    "Not converting symbolication='%s' JSON object.\n",
		    kind != nullptr ? kind : "");
		target->content_type = "application/json";
		target->content_encoding = nullptr;
		target->suffix = "json";
		out = target->obj;
	}
	json_object_put(report);
	return out;
}
