// The adapter of JSON crash reports: checks a report, stores its
// attributes and classifiers, and builds the main thread's call stack and
// signature.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <new>
#include <string>
#include <vector>

#include "qf/json.h"
#include "qf/uuid.h"

#include "adapters/ingest_clock.h"
#include "adapters/json/json_report.h"
#include "adapters/json/json_skim.h"
#include "base/cbuf.h"
#include "base/config.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "callstack/callstack.h"
#include "dumpkit/dumpkit.h"
#include "objstore/object.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "services/buffer.h"

namespace {

// UUIDs in their textual form: 8-4-4-4-12 hexadecimal digits.
constexpr size_t uuid_text_length = 36;

struct json_handler_state {
	rvl_object_t *obj;
	rvl_object_writer_t *writer;
	rvl_buffer_t *buffer;
	const char *content; // the report's bytes, without the trailer
	size_t content_len;
	json_object *report; // the members the handler reads
	json_object *full;   // the whole report, for native symbolication
	json_object *threads;
	json_span stack_span; // the main thread's "stack", in `content`
	json_object *stack;   // the same as a tree, when one is needed
	json_object *source_code;
	json_object *classifiers;
	json_object *attributes;
	void *project;
	const char *platform;
	const char *lang;
	rvl_callstack_t *cs;
	bp_minidump_t *dump; // a natively symbolicated report's model

	void
	deinit()
	{
		rvl_callstack_destroy(cs);
		cs = nullptr;
		bp_minidump_unload(dump);
		dump = nullptr;
		json_object_put(report);
		report = nullptr;
		json_object_put(full);
		full = nullptr;
		json_object_put(stack);
		stack = nullptr;
		if (buffer != nullptr)
			rvl_buffer_close(buffer, this);
		buffer = nullptr;
	}
};

// Reports up to this size are read into a buffer that the indexing unit
// keeps from one report to the next; larger ones come from the buffer's
// map operation. For a small file, mapping costs more than reading: page
// faults on first touch, and at the release a TLB shootdown across every
// thread of the process.
constexpr int64_t read_limit = 256 * 1024;

// What an indexing unit keeps from one report to the next: the buffer
// small reports are read into.
struct report_scratch {
	rvl_cbuf_t *cbuf = nullptr;
	json_report_map map; // of a report not walked by its commit
	// A text attribute's escaped form on its way to the writer (which
	// copies it), and the classifiers joined.
	std::string escaped, joined;
	~report_scratch() { rvl_cbuf_destroy(cbuf); }
};
thread_local report_scratch scratch;

// The map a commit's walk leaves on its writer, in the writer's memory:
// it goes with the writer.
void
map_free(void *map)
{
	static_cast<json_report_map *>(map)->~json_report_map();
}

// Refuses the report as malformed: its own failure (the client's), for
// which it is refused or deleted rather than indexed again.
bool
refuse(rvl_error_t *error, const char *message, int errnum)
{
	if (message != nullptr)
		rvl_error_client_set(error, message, errnum);
	return false;
}

// The JSON library answers "none" both for bytes it refuses and when its
// own memory runs out, and leaves out a member or an element it has no
// memory for without a word. Where the walk of the bytes proved them
// well-formed, such an answer is memory's: the server's failure, and the
// report is kept to be indexed again.
bool
out_of_memory(rvl_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "out of memory reading the report\n");
	return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
}

// Stores a text attribute JSON-escaped: what the JSON writer puts between
// the quotes of the value.
// Scratch memory past this size is given back after its use.
constexpr size_t scratch_kept = 64 << 10;

void
scratch_trim(std::string *text)
{
	if (text->capacity() > scratch_kept)
		std::string().swap(*text);
}

bool
string_sink(qf_json_writer *writer, const char *data, size_t length)
{
	try {
		static_cast<std::string *>(writer->userdata)
		    ->append(data, length);
	} catch (const std::bad_alloc &) {
		return false;
	}
	return true;
}

bool
json_handler_string_put(json_handler_state *s, const char *name,
    const char *value, ssize_t length, rvl_error_t *error)
{
	// A writer of one level on the stack, writing into this thread's
	// scratch text.
	alignas(qf_json_writer) unsigned char
	    space[sizeof(qf_json_writer) + sizeof(uint32_t)];
	rvl_assert(qf_json_writer_extra_size(1) <=
	    sizeof space - sizeof(qf_json_writer));
	auto *writer = reinterpret_cast<qf_json_writer *>(space);
	std::string &out = scratch.escaped;
	out.clear();
	bool ok = qf_json_writer_init(writer, 1, 0, false, string_sink, &out) ==
	    QF_ERR_NONE;
	if (ok) {
		qf_json_string(writer, value,
		    length < 0 ? QF_JSON_NUL_TERMINATED : (size_t)length);
		ok = writer->err == QF_ERR_NONE && out.size() >= 2;
	}
	if (!ok) {
		scratch_trim(&out);
		rvl_log(RVL_LOG_DEBUG, "out of memory\n");
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	}
	ok = rvl_object_writer_store_str(
	    s->writer, name, out.data() + 1, out.size() - 2, error);
	if (!ok)
		rvl_log(RVL_LOG_DEBUG, "failed to store attribute '%s': '%s'\n",
		    name, rvl_error_message(error));
	scratch_trim(&out);
	return ok;
}

const char *
text_of(json_object *v)
{
	const char *t = v != nullptr ? json_object_get_string(v) : nullptr;
	return t != nullptr ? t : "";
}

const char *
type_name(json_object *v)
{
	switch (json_object_get_type(v)) {
	case json_type_null:
		return "null";
	case json_type_boolean:
		return "a boolean";
	case json_type_double:
	case json_type_int:
		return "a number";
	case json_type_object:
		return "an object";
	case json_type_array:
		return "an array";
	default:
		return "a string";
	}
}

// The type of the value whose text begins with `first`: the view keeps no
// "threads" but an object.
const char *
type_name_at(char first)
{
	switch (first) {
	case '{':
		return "an object";
	case '[':
		return "an array";
	case '"':
	case '\'':
		return "a string";
	case 'n':
	case 'N':
		return "null";
	case 't':
	case 'T':
	case 'f':
	case 'F':
		return "a boolean";
	default:
		return "a number";
	}
}

// Refuses a report whose required member `name` has the wrong type: the
// usual text, then the member, its type and what it should be.
bool
wrong_type(rvl_error_t *error, int errnum, const char *text, const char *name,
    json_object *v, const char *wanted)
{
	rvl_error_client_printf(error, errnum, "%s: \"%s\" is %s, not %s", text,
	    name, type_name(v), wanted);
	return false;
}

// A number, or a text that reads as a whole integer (the way the JSON
// library reads one as a number).
bool
reads_as_number(json_object *v)
{
	if (json_object_is_type(v, json_type_int) ||
	    json_object_is_type(v, json_type_double))
		return true;
	if (!json_object_is_type(v, json_type_string))
		return false;
	const char *t = json_object_get_string(v);
	if (*t == '-' || *t == '+')
		t++;
	if (*t < '0' || *t > '9')
		return false;
	while (*t >= '0' && *t <= '9')
		t++;
	return *t == '\0';
}

// Appends a separator and a text; false when memory runs out.
bool
append(std::string *to, const char *separator, const char *text)
{
	try {
		to->append(separator).append(text);
	} catch (const std::bad_alloc &) {
		return false;
	}
	return true;
}

bool
store_classifiers(json_handler_state *s, rvl_error_t *error)
{
	std::string &joined = scratch.joined;
	joined.clear();
	bool ok = true;
	if (json_object_is_type(s->classifiers, json_type_array)) {
		size_t n = json_object_array_length(s->classifiers);
		for (size_t i = 0; ok && i < n; i++) {
			json_object *c =
			    json_object_array_get_idx(s->classifiers, i);
			if (c == nullptr)
				break;
			// A classifier that is no string is read as text in
			// memory of its own.
			const char *t = json_object_get_string(c);
			// An empty classifier is refused with a message, so that
			// a synchronous submission never answers "ok" for it.
			if (t == nullptr)
				ok = out_of_memory(error);
			else if (*t == '\0')
				ok = refuse(
				    error, "invalid classifiers", EINVAL);
			else if (!append(&joined, i > 0 ? " " : "", t))
				ok = rvl_error_set(
				    error, rvl_strerror(ENOMEM), ENOMEM);
		}
	} else if (json_object_is_type(s->classifiers, json_type_string)) {
		const char *t = text_of(s->classifiers);
		if (*t == '\0')
			ok = refuse(error, "invalid classifiers", EINVAL);
		else if (!append(&joined, "", t))
			ok = rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	}
	if (ok)
		ok = json_handler_string_put(s, "classifiers", joined.data(),
		    (ssize_t)joined.size(), error);
	scratch_trim(&joined);
	return ok;
}

void
store_attributes(json_handler_state *s)
{
	json_object_object_foreach(s->attributes, name, value)
	{
		rvl_error_t ignored;
		if (json_object_is_type(value, json_type_int)) {
			if (json_object_get_int64(value) < 0) {
				rvl_log(RVL_LOG_DEBUG,
				    "Attribute '%s' has negative value\n",
				    name);
				continue;
			}
			rvl_object_writer_store_int(s->writer, name,
			    json_object_get_uint64(value), &ignored);
		} else if (json_object_is_type(value, json_type_string)) {
			rvl_object_writer_store_str(s->writer, name,
			    json_object_get_string(value),
			    (size_t)json_object_get_string_len(value),
			    &ignored);
		} else {
			rvl_log(RVL_LOG_DEBUG,
			    "Attribute '%s' is not integer or string\n", name);
		}
	}
}

// The main thread's "stack" as a tree, parsed on first use.
json_object *
stack_tree(json_handler_state *s)
{
	if (s->stack == nullptr)
		s->stack = json_report_value(s->stack_span);
	return s->stack;
}

// The main thread's "stack", an array by its bytes, read whole as a tree:
// false with the server's failure when the tree lacks what the bytes hold.
bool
stack_array_read(json_handler_state *s, rvl_error_t *error)
{
	return json_report_value_whole(s->stack_span, stack_tree(s), error);
}

bool
plain_callstack(json_handler_state *s, rvl_error_t *error)
{
	rvl_callstack_rules_t *rules = rvl_callstack_project_rules(s->project);
	if (rules == nullptr)
		return rvl_error_set(
		    error, "project rulesets are not available", EAGAIN);
	s->cs =
	    rvl_callstack_create(rules, nullptr, s->lang, s->platform, error);
	if (s->cs == nullptr)
		return false;
	// An array's frames are read from the report's bytes; any other
	// value goes through the tree reader, which refuses it.
	bool set = *s->stack_span.begin == '['
	    ? json_stack_frames(s->cs, s->stack_span, s->source_code, error)
	    : rvl_callstack_set_from_json(
	          s->cs, stack_tree(s), s->source_code, error);
	return set &&
	    (rvl_callstack_set_object_writer(s->cs, s->writer), true) &&
	    rvl_callstack_evaluate(s->cs, 0, error) &&
	    rvl_object_writer_store_callstack(s->writer, s->cs, error);
}

// A "proguard" or "sourcemap" report whose mapping is found: each named
// frame of the main thread becomes the frames it translates to (several
// for calls the obfuscator inlined), or stays as it is.
bool
mapped_callstack(json_handler_state *s, const generic_callstack_config_t *kind,
    rvl_error_t *error)
{
	void *mapping = json_mapping_load(kind, s->project, s->attributes);
	if (mapping == nullptr)
		return plain_callstack(s, error);
	rvl_callstack_rules_t *rules = rvl_callstack_project_rules(s->project);
	if (rules == nullptr)
		return rvl_error_set(
		    error, "project rulesets are not available", EAGAIN);
	if (*s->stack_span.begin != '[')
		return refuse(
		    error, "thread object missing stack field", EINVAL);
	if (!stack_array_read(s, error))
		return false;
	s->cs =
	    rvl_callstack_create(rules, nullptr, s->lang, s->platform, error);
	if (s->cs == nullptr)
		return false;
	size_t n = json_object_array_length(s->stack);
	if (!rvl_callstack_set_frame_count(s->cs, n))
		return rvl_error_set(error, "out of memory", ENOMEM);
	std::vector<rvl_json_callstack_array_t *> mapped =
	    json_stack_deobfuscate(kind, mapping, s->stack);
	size_t counter = 0;
	bool ok = true;
	for (size_t k = 0; ok && k < n; k++) {
		if (mapped[k] != nullptr) {
			for (size_t i = 0;
			     ok && i < mapped[k]->number_of_elements; i++)
				ok = add_generic_callstack_element(s->cs,
				    mapped[k]->callstack[i], &counter, error);
			continue;
		}
		rvl_json_callstack_element_t *e =
		    json_frame_element(json_object_array_get_idx(s->stack, k));
		if (e != nullptr)
			ok = add_generic_callstack_element(
			    s->cs, e, &counter, error);
		rvl_json_callstack_element_destroy(e);
	}
	for (rvl_json_callstack_array_t *a : mapped)
		rvl_json_callstack_array_destroy(a);
	kind->destroy(mapping);
	if (!ok)
		return false;
	rvl_callstack_set_object_writer(s->cs, s->writer);
	return rvl_callstack_evaluate(s->cs, 0, error) &&
	    rvl_object_writer_store_callstack(s->writer, s->cs, error);
}

const char *const buffer_tag = "json_handler";

// The faulting thread's frames as the dump model symbolicated them from the
// project's symbol files.
bool
native_frames(
    json_handler_state *s, bp_minidump_thread_t *thread, rvl_error_t *error)
{
	rvl_callstack_rules_t *rules = rvl_callstack_project_rules(s->project);
	if (rules == nullptr)
		return rvl_error_set(
		    error, "project rulesets are not available", EAGAIN);
	s->cs = rvl_callstack_create(rules, nullptr, "c", s->platform, error);
	if (s->cs == nullptr)
		return false;
	return rvl_dumpkit_callstack_store(s->cs, s->dump, thread, s->writer, 1,
	    rvl_config_source_store, error);
}

// A "minidump" report: its threads and modules go through the dump model;
// the first faulting thread gives the call stack, and the model is kept for
// missing-symbol delivery at finalization.
bool
native_callstack(json_handler_state *s, rvl_error_t *error)
{
	unsigned n_paths;
	const char **paths =
	    rvl_dumpkit_symbol_paths(s->project, &n_paths, error);
	if (paths == nullptr)
		return false;
	// The dump model reads every thread and module of the report.
	rvl_json_reader reader;
	s->full = reader.read(s->content, s->content_len);
	// The walk read these bytes whole.
	if (s->full == nullptr)
		return out_of_memory(error);
	bp_minidump_error_t be = {};
	if (!bp_minidump_load_json_with_resolver(nullptr, nullptr, 0, s->full,
	        n_paths, paths, nullptr, &s->dump, &be))
		// The client's only where the library refuses the report's
		// structure, and the tree it read holds every value of the
		// bytes; a symbol store that could not be read is the
		// server's, and the report is kept.
		return !be.malformed
		    ? rvl_error_set(error, be.message, (int)be.error_code)
		    : json_report_tree_whole(
		          s->content, s->content_len, s->full, error) &&
		        refuse(error, be.message, (int)be.error_code);
	bp_minidump_thread_iterator it;
	bp_minidump_thread_iterator_init(&it, s->dump);
	bp_minidump_thread_t thread = {};
	unsigned count = 0;
	bool found = false;
	while (!found &&
	    bp_minidump_thread_iterator_next(&it, &thread) ==
	        BP_MINIDUMP_ITER_OK) {
		count++;
		found = thread.fault;
	}
	if (found) {
		if (!native_frames(s, &thread, error))
			return false;
	} else {
		rvl_log(RVL_LOG_DEBUG, "No faulted frame found out of %u.\n",
		    count);
		if (!rvl_object_writer_clear_signature(s->writer, error))
			return false;
	}
	uint32_t whitelisted;
	uint64_t ctime =
	    s->obj->stat.ost_ctime > 0 ? (uint64_t)s->obj->stat.ost_ctime : 0;
	rvl_symdb_dumpkit_process(s->dump, ctime, s->writer, &whitelisted);
	// The finalize context takes its own reference of the payload buffer.
	rvl_buffer_t *kept = s->buffer;
	rvl_buffer_addref(kept, (void *)buffer_tag);
	rvl_symdb_dumpkit_writer_finalize(
	    s->writer, &kept, buffer_tag, &s->dump, whitelisted);
	return true;
}

// The stored bytes of a report, valid until the next report is read on
// this thread or the buffer is released.
const char *
report_content(rvl_buffer_t *b, rvl_error_t *error)
{
	if (b->size > read_limit) {
		void *mem = b->ops->map_cb(b, 0, error);
		return mem != RVL_BUFFER_MAP_FAILED
		    ? static_cast<const char *>(mem)
		    : nullptr;
	}
	if (scratch.cbuf == nullptr &&
	    (scratch.cbuf = rvl_cbuf_create(RVL_CBUF_DEFAULT_SIZE)) ==
	        nullptr) {
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return nullptr;
	}
	rvl_cbuf_reset(scratch.cbuf, nullptr);
	if (!rvl_buffer_read_cbuf_impl(
	        &scratch.cbuf, b, (size_t)b->size, 0, error))
		return nullptr;
	return rvl_cbuf_memory(scratch.cbuf, nullptr);
}

bool
handle(json_handler_state *s, rvl_error_t *error)
{
	s->project = rvl_object_project(s->obj->loc.ns);
	if (s->project == nullptr)
		return rvl_error_set(error, "invalid object context", EINVAL);

	s->buffer = rvl_object_find_buffer(s->obj, error);
	if (s->buffer == nullptr)
		return false;
	rvl_buffer_addref(s->buffer, s);
	if (s->buffer->size == 0)
		return refuse(error, "zero-length object", EINVAL);
	if (s->buffer->size > INT32_MAX)
		return refuse(error, "malformed json object", EINVAL);
	const char *mem = report_content(s->buffer, error);
	if (mem == nullptr)
		return false;
	// The submission's parameters travel in the trailer, so that every
	// indexing of the file (after a restart, a reload) finds them again.
	size_t content = (size_t)s->buffer->size;
	if (!rvl_object_set_footer_kv(s->writer, mem, content, &content, error))
		return false;
	if (content == 0)
		return refuse(error, "zero-length object", EINVAL);

	// One report within its bounds, and nothing after it: checked by the
	// commit on the live path, which walked these same bytes; walked here
	// when it was not (a report indexed again after a start or reload).
	const auto *map = static_cast<const json_report_map *>(
	    s->writer->checked_free == map_free ? s->writer->checked : nullptr);
	if (map == nullptr || map->length != content) {
		if (!json_report_walk(mem, content, &scratch.map, error)) {
			rvl_log(
			    RVL_LOG_DEBUG, "%s\n", rvl_error_message(error));
			return false;
		}
		map = &scratch.map;
	}
	s->content = mem;
	s->content_len = content;
	s->report = json_report_view_mapped(mem, *map, &s->stack_span);
	// The walk read the report: a view of it lacks only memory.
	if (s->report == nullptr)
		return out_of_memory(error);

	json_object *uuid, *timestamp, *lang, *lang_version, *main_thread,
	    *thread;
	struct {
		const char *name;
		json_object **out;
		const char *missing;
	} required[] = {
	    {"uuid", &uuid, "json object missing uuid field"},
	    {"timestamp", &timestamp, "json object missing timestamp field"},
	    {"lang", &lang, "json object missing lang field"},
	    {"langVersion", &lang_version,
	        "json object missing langVersion field"},
	    {"threads", &s->threads, "json object missing threads field"},
	    {"mainThread", &main_thread,
	        "json object missing mainThread field"},
	};
	// Every missing member is named at once.
	std::string missing;
	const char *only = nullptr;
	size_t n_missing = 0;
	for (const auto &r : required)
		if (!json_object_object_get_ex(s->report, r.name, r.out)) {
			n_missing++;
			only = r.missing;
			missing.append(missing.empty() ? "" : ", ")
			    .append(r.name);
		}
	if (n_missing == 1)
		return refuse(error, only, EINVAL);
	if (n_missing > 1) {
		size_t last = missing.rfind(", ");
		missing.replace(last, 2, " and ");
		rvl_error_client_printf(error, EINVAL,
		    "json object missing %s fields", missing.c_str());
		return false;
	}
	json_object_object_get_ex(s->report, "sourceCode", &s->source_code);
	json_object_object_get_ex(s->report, "classifiers", &s->classifiers);

	if (main_thread == nullptr)
		return refuse(
		    error, "json object requires a main thread", EINVAL);
	if (!json_object_is_type(s->threads, json_type_object))
		return rvl_error_client_printf(error, EINVAL,
		    "json object missing main thread: \"threads\" is %s, "
		    "not an object",
		    type_name_at(mem[map->threads.begin]));
	if (json_object_is_type(main_thread, json_type_object) ||
	    json_object_is_type(main_thread, json_type_array))
		return wrong_type(error, EINVAL,
		    "json object missing main thread", "mainThread",
		    main_thread, "a thread's name");
	if (!map->main_found || !map->main_object)
		return refuse(error, "json object missing main thread", EINVAL);
	// The bytes hold it: a tree without it lacked memory.
	if (!json_object_object_get_ex(
	        s->threads, text_of(main_thread), &thread) ||
	    !json_object_is_type(thread, json_type_object))
		return out_of_memory(error);
	if (s->stack_span.empty())
		return refuse(
		    error, "json object missing main thread stack", EINVAL);

	if (json_object_object_get_ex(
	        s->report, "attributes", &s->attributes) &&
	    json_object_is_type(s->attributes, json_type_object))
		rvl_json_get_string(
		    &s->platform, s->attributes, "uname.sysname", nullptr);
	else
		s->attributes = nullptr;

	if (!json_object_is_type(uuid, json_type_string))
		return wrong_type(
		    error, 0, "wrong uuid format", "uuid", uuid, "a string");
	const char *id = text_of(uuid);
	uint8_t raw[16];
	if (strlen(id) != uuid_text_length) {
		rvl_log(RVL_LOG_DEBUG, "wrong uuid format: '%s'\n", id);
		return refuse(error, "wrong uuid format", 0);
	}
	if (qf_uuid_decode(id, raw) != QF_ERR_NONE) {
		rvl_log(RVL_LOG_DEBUG, "unable to decode uuid: '%s'\n", id);
		return refuse(error, "unable to decode uuid", 0);
	}

	if (!reads_as_number(timestamp))
		return wrong_type(error, EINVAL,
		    "unexpected negative timestamp", "timestamp", timestamp,
		    "a number of seconds");
	int64_t ts = json_object_get_int64(timestamp);
	if (ts < 1) {
		// What was sent, as the report has it (cut short).
		const char *sent = json_object_to_json_string_ext(
		    timestamp, JSON_C_TO_STRING_PLAIN);
		rvl_error_client_printf(error, EINVAL,
		    "unexpected negative timestamp: %.40s is not a positive "
		    "number of seconds",
		    sent != nullptr ? sent : "");
		return false;
	}
	rvl_object_writer_store_timestamp(s->writer, (uint64_t)ts, error);

	// A value that is no string is read as text in memory of its own.
	const char *version =
	    lang_version != nullptr ? json_object_get_string(lang_version) : "";
	const char *name = lang != nullptr ? json_object_get_string(lang) : "";
	if (version == nullptr || name == nullptr)
		return out_of_memory(error);
	s->lang = name;
	if (!json_handler_string_put(s, "lang.name", s->lang, -1, error) ||
	    !json_handler_string_put(s, "lang.version", version, -1, error))
		return false;
	if (s->classifiers != nullptr && !store_classifiers(s, error))
		return false;
	if (s->attributes != nullptr)
		store_attributes(s);

	// "minidump" reports are symbolicated natively; their call stack is the
	// native one alone. ProGuard and source-map reports are translated
	// through their mapping; any other kind gets the plain call stack.
	const char *kind;
	if (rvl_json_get_string(&kind, s->report, "symbolication", nullptr)) {
		if (strcmp(kind, "minidump") == 0)
			return native_callstack(s, error);
		if (const generic_callstack_config_t *k =
		        json_mapping_kind(kind))
			return mapped_callstack(s, k, error);
		rvl_log(RVL_LOG_DEBUG, "symbolication '%s': plain call stack\n",
		    kind);
	}
	return plain_callstack(s, error);
}

void
json_handler(rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	if (obj->loc.name != nullptr) {
		rvl_log(RVL_LOG_DEBUG, "Unexpected fork.\n");
		return;
	}
	// The processing time goes into the project's ingest histogram, when
	// an operator switched it on, whatever the outcome.
	rvl_ingest_clock clock;
	rvl_ingest_clock_start(&clock, rvl_object_project(obj->loc.ns));
	json_handler_state s = {};
	s.obj = obj;
	s.writer = w;
	bool ok;
	try {
		ok = handle(&s, error);
	} catch (const std::bad_alloc &) {
		ok = out_of_memory(error);
	}
	if (!ok)
		rvl_object_writer_abort(w);
	s.deinit();
	rvl_object_evict(obj);
	rvl_ingest_clock_stop(&clock);
}

bool
json_handler_init(rvl_error_t *error)
{
	return rvl_symdb_dumpkit_handler_init(error);
}

// A body that is not one JSON report within its bounds is refused before
// it is stored: the client learns why, whether or not it waits for the
// processing. The walk's map goes with the writer to the handler.
bool
body_check(rvl_object_writer_t *w, rvl_buffer_t *b, rvl_error_t *error)
{
	if (b->size < 0 || (uint64_t)b->size > json_report_max_bytes)
		return json_report_check(
		    nullptr, b->size < 0 ? SIZE_MAX : (size_t)b->size, error);
	auto *map = static_cast<json_report_map *>(
	    w->checked_free == map_free ? w->checked : nullptr);
	if (map == nullptr) {
		void *memory =
		    rvl_object_writer_memory(w, sizeof(json_report_map));
		if (memory == nullptr)
			return rvl_error_set(
			    error, rvl_strerror(ENOMEM), ENOMEM);
		map = new (memory) json_report_map;
		if (w->checked_free != nullptr)
			w->checked_free(w->checked);
		w->checked = map;
		w->checked_free = map_free;
	}
	if (scratch.cbuf == nullptr &&
	    (scratch.cbuf = rvl_cbuf_create(RVL_CBUF_DEFAULT_SIZE)) == nullptr)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	rvl_cbuf_reset(scratch.cbuf, nullptr);
	if (!rvl_buffer_read_cbuf_impl(
	        &scratch.cbuf, b, (size_t)b->size, 0, error))
		return false;
	bool ok = json_report_walk(rvl_cbuf_memory(scratch.cbuf, nullptr),
	    (size_t)b->size, map, error);
	if (!ok)
		map->length = SIZE_MAX; // never taken for a walk of its bytes
	// A large copy is not kept for the next report.
	if (b->size > read_limit) {
		rvl_cbuf_destroy(scratch.cbuf);
		scratch.cbuf = nullptr;
	}
	return ok;
}

// A body over the bound is refused while it is received, before more of
// it is written: at its head when its length is announced, else once what
// came of it passes the bound.
bool
json_size_admit(uint64_t size, bool whole, rvl_error_t *error)
{
	if (size <= json_report_max_bytes)
		return true;
	if (whole)
		return json_report_check(nullptr, (size_t)size, error);
	return rvl_error_client_printf(error, EMSGSIZE,
	    "report too large: a JSON report is at most %zu bytes, this one "
	    "has more",
	    json_report_max_bytes);
}

// A report submitted without parameters is stored exactly as received.
bool
json_pre_commit(rvl_object_writer_t *w, rvl_buffer_t **buf, rvl_error_t *error)
{
	if (!body_check(w, *buf, error))
		return false;
	const rvl_object_writer_kv_t *kv;
	bool any = false;
	STAILQ_FOREACH(kv, &w->values, linkage)
	any = any || kv->type == RVL_OBJECT_WRITER_T_STR;
	if (!any)
		return true;
	if (!rvl_object_append_kvs(w, *buf, error))
		return false;
	return true;
}

void
json_finalize(rvl_object_writer_t *w)
{
	rvl_dumpkit_handler_finalize(w,
	    reinterpret_cast<rvl_dumpkit_finalize_context_t *>(
	        rvl_object_writer_finalize_context(w)));
}

const rvl_object_adapter_t json_adapter = {
    json_handler,
    RVL_OBJECT_FORMAT_JSON,
    json_marshal,
    json_handler_init,
    (void *)rvl_object_footer_read,
    json_pre_commit,
    nullptr,
    nullptr,
    nullptr,
    json_finalize,
    json_size_admit,
};

} // namespace

RVL_OBJECT_ADAPTER(json_adapter);
