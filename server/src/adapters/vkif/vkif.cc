// The snapshot adapter. A vkif snapshot was symbolicated and signed by the
// tool that took it, so no call stack is built here: the adapter copies the
// process statistics, the signature JSON, the classifiers and the key/value
// attributes into the object writer, takes the signature and time from the
// file header, and exposes the files attached to the snapshot as inline
// attachments of the object.

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "services/buffer.h"
#include "adapters/ingest_clock.h"
#include "callstack/callstack.h"
#include "base/cbuf.h"
#include "base/config.h"
#include "base/json_access.h"
#include "base/log.h"
#include "objstore/object.h"
#include "objstore/object_attachment.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "objstore/object_fork.h"
#include "vostrak/reader.h"
#include "vostrak/stat.h"
#include "vostrak/vkif.h"
#include "vkif/vkif_parser.h"

namespace {

// Signature JSON, symbols, classifiers, tags and key/value strings.
constexpr uint64_t section_mask = 1u << VKIF_SECTION_SIGNATURE_JSON |
    1u << VKIF_SECTION_SYMBOLS | 1u << VKIF_SECTION_CLASSIFIERS |
    1u << VKIF_SECTION_TAGS | 1u << VKIF_SECTION_KV_STRINGS;
static_assert(section_mask == 55);

constexpr size_t classifier_buffer_size = 128;
const char *const snapshot_content_type = "application/vnd.vexlund.varnel";

// Refuses the snapshot for bytes that did not read, the failure just set:
// the client's, unless the library ran short of memory while reading them
// (vkif_mem_short), which is the server's (ENOMEM), and the report is
// kept to be indexed again.
bool
bytes_refused(rvl_error_t *error)
{
	if (!vkif_mem_short())
		return rvl_error_client(error);
	std::string why = rvl_error_message(error);
	return rvl_error_printf(
	    error, ENOMEM, "%s: out of memory", why.c_str());
}

// The integer statistics in the order they are stored.
void
store_statistics(rvl_object_writer_t *w, const vostrak_stat_t &st)
{
	const struct {
		const char *name;
		uint64_t value;
	} ints[] = {
	    {"descriptor.count", st.n_fd},
	    {"vm.data.size", st.vm.data},
	    {"vm.vma.peak", st.vm.peak},
	    {"vm.vma.size", st.vm.size},
	    {"vm.locked.size", st.vm.locked},
	    {"vm.rss.peak", st.vm.rss_peak},
	    {"vm.rss.size", st.vm.rss},
	    {"vm.stack.size", st.vm.stack},
	    {"vm.shared.size", st.vm.sh},
	    {"vm.pte.size", st.vm.pte},
	    {"vm.swap.size", st.vm.swap},
	    {"sched.cs.voluntary", st.context_switch.voluntary},
	    {"sched.cs.involuntary", st.context_switch.nonvoluntary},
	    {"system.memory.total", st.mem.total},
	    {"system.memory.free", st.mem.free},
	    {"system.memory.buffers", st.mem.buffers},
	    {"system.memory.cached", st.mem.cached},
	    {"system.memory.swap.cached", st.mem.swap_cached},
	    {"system.memory.active", st.mem.active},
	    {"system.memory.inactive", st.mem.inactive},
	    {"system.memory.swap.total", st.mem.swap_total},
	    {"system.memory.swap.free", st.mem.swap_free},
	    {"system.memory.dirty", st.mem.dirty},
	    {"system.memory.writeback", st.mem.writeback},
	    {"system.memory.slab", st.mem.slab},
	    {"system.memory.vmalloc.total", st.mem.vmalloc_total},
	    {"system.memory.vmalloc.used", st.mem.vmalloc_used},
	    {"system.memory.vmalloc.chunk", st.mem.vmalloc_chunk},
	    {"cpu.user", st.cpu.user},
	    {"cpu.nice", st.cpu.nice},
	    {"cpu.kernel", st.cpu.kernel},
	    {"cpu.idle", st.cpu.idle},
	    {"cpu.iowait", st.cpu.iowait},
	    {"cpu.irq", st.cpu.irq},
	    {"cpu.softirq", st.cpu.softirq},
	    {"cpu.context", st.cpu.ctxts},
	    {"cpu.boottime", st.cpu.boot_time},
	    {"cpu.process.count", st.cpu.n_processes},
	    {"cpu.process.running", st.cpu.procs_running},
	    {"cpu.process.blocked", st.cpu.procs_blocked},
	};
	rvl_error_t ignored;
	for (const auto &a : ints)
		rvl_object_writer_store_int(w, a.name, a.value, &ignored);
	const struct {
		const char *name;
		const char *value;
	} texts[] = {
	    {"uname.release", st.uname.release},
	    {"uname.machine", st.uname.machine},
	    {"uname.version", st.uname.version},
	    {"uname.sysname", st.uname.sysname},
	};
	for (const auto &a : texts)
		rvl_object_writer_store_str(w, a.name, a.value,
		    strnlen(a.value, VOSTRAK_UNAME_FIELD), &ignored);
	if (st.fault.set)
		rvl_object_writer_store_int(
		    w, "fault.address", st.fault.address, &ignored);
}

// Stores {"frame": <member of parsed>} in json-c's spaced text form; an
// absent member stores nothing. False when memory ran out for the text.
bool
make_and_write_attribute_string(rvl_object_writer_t *w, const char *member,
    const char *attribute, json_object *parsed)
{
	json_object *value;
	if (!json_object_is_type(parsed, json_type_object) ||
	    !json_object_object_get_ex(parsed, member, &value))
		return true;
	json_object *wrapped = json_object_new_object();
	bool ok = wrapped != nullptr;
	rvl_json_put(wrapped, "frame", json_object_get(value), &ok);
	// Never stored short of its frames.
	const char *text = ok ? rvl_json_text(wrapped, JSON_C_TO_STRING_SPACED, nullptr) : nullptr;
	rvl_error_t ignored;
	if (text != nullptr)
		rvl_object_writer_store_str(
		    w, attribute, text, strlen(text), &ignored);
	json_object_put(wrapped);
	return text != nullptr;
}

struct vkif_state {
	rvl_object_t *obj;
	rvl_object_writer_t *writer;
	const uint8_t *file;
	size_t size;
	vkif_header_t header;
	struct vkif_parser parser;
	bool parser_started;
	// The header carries no signature: the fingerprint comes from the
	// crashing thread's call stack.
	bool unsigned_;
	std::string signature_json; // unsigned: the tool's, kept for later
	void *project;
	std::string sysname;
};

// The call-stack attributes of the tool's signature JSON.
// False when memory ran out (the text read as JSON before).
bool
store_signature_callstack(vkif_state *s, const char *text)
{
	bool no_memory;
	json_object *parsed =
	    rvl_json_parse_text(text, strlen(text), &no_memory);
	if (parsed == nullptr)
		return !no_memory;
	bool ok = make_and_write_attribute_string(
	    s->writer, "frame", "callstack", parsed);
	if (ok && rvl_config_callstack_verbose)
		ok = make_and_write_attribute_string(s->writer, "module",
		         "callstack.modules", parsed) &&
		    make_and_write_attribute_string(
		        s->writer, "source", "callstack.files", parsed);
	json_object_put(parsed);
	return ok;
}

bool
read_signature(vkif_state *s, rvl_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "Signature.\n");
	const char *text;
	if (vkif_parser_json_signature(&s->parser, &text)) {
		// No checksum covers the text: damage shows as a text that is
		// no longer JSON.
		bool no_memory;
		json_object *parsed =
		    rvl_json_parse_text(text, strlen(text), &no_memory);
		if (parsed == nullptr && no_memory)
			return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		if (parsed == nullptr)
			return rvl_error_client_set(error,
			    "damaged snapshot: its signature_json section does "
			    "not read",
			    EINVAL);
		json_object_put(parsed);
		// Unsigned, the call stack is made from the crashing thread
		// when it has one (known once the whole file was read).
		if (s->unsigned_)
			s->signature_json = text;
		else if (!store_signature_callstack(s, text))
			return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		while (vkif_parser_json_signature(&s->parser, &text))
			;
	}
	return true;
}

bool
read_classifiers(vkif_state *s, rvl_error_t *error)
{
	rvl_log(RVL_LOG_DEBUG, "Classifiers.\n");
	rvl_cbuf_t *joined = rvl_cbuf_create(classifier_buffer_size);
	if (joined == nullptr)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	bool ok = true;
	size_t n = 0;
	const char *c;
	while (vkif_parser_classifier(&s->parser, &c)) {
		if (c[0] == ' ')
			c++;
		if ((n++ > 0 && !rvl_cbuf_append(&joined, " ", 1)) ||
		    !rvl_cbuf_append(&joined, c, strlen(c)))
			ok = false;
	}
	if (n > 0) {
		if (ok)
			ok = rvl_cbuf_append(&joined, "", 1);
		if (!ok) {
			rvl_cbuf_destroy(joined);
			return rvl_error_set(
			    error, rvl_strerror(ENOMEM), ENOMEM);
		}
		size_t len;
		const char *text = rvl_cbuf_memory(joined, &len);
		rvl_error_t ignored;
		rvl_object_writer_store_str(
		    s->writer, "classifiers", text, len - 1, &ignored);
	}
	rvl_cbuf_destroy(joined);
	return true;
}

void
read_attributes(vkif_state *s)
{
	rvl_log(RVL_LOG_DEBUG, "Attributes.\n");
	const char *key, *value;
	while (vkif_parser_kv_string(&s->parser, &key, &value)) {
		rvl_error_t ignored;
		if (value != nullptr)
			rvl_object_writer_store_str(
			    s->writer, key, value, strlen(value), &ignored);
	}
}

bool
store_metadata(vkif_state *s, rvl_error_t *error)
{
	// The entry comes from the file: its bytes must lie inside the object.
	const vkif_section_t &md =
	    s->header.section_table[VKIF_SECTION_METADATA];
	if (md.start_byte > s->size || md.len > s->size - md.start_byte)
		return rvl_error_client_set(
		    error, "metadata section out of bounds", EINVAL);
	vostrak_stat_t *st =
	    static_cast<vostrak_stat_t *>(calloc(1, sizeof(vostrak_stat_t)));
	if (st == nullptr)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	bool ok = vkif_deserialize_stat(
	    st, &md, s->file + md.start_byte, (size_t)md.len);
	if (ok) {
		store_statistics(s->writer, *st);
		s->sysname.assign(st->uname.sysname,
		    strnlen(st->uname.sysname, VOSTRAK_UNAME_FIELD));
	}
	vkif_deinit_stat(st);
	free(st);
	if (ok)
		return true;
	rvl_error_set(error, "failed to deserialize metadata", 0);
	return bytes_refused(error);
}

// The section parser's failure: the snapshot's where its bytes are at
// fault, else (memory, the parser's own state) the server's.
bool
parse_failed(vkif_state *s, const char *message, rvl_error_t *error)
{
	if (s->parser.malformed)
		return rvl_error_client_set(error, message, 0);
	return rvl_error_set(error, message, ENOMEM);
}

bool
read_sections(vkif_state *s, rvl_error_t *error)
{
	uint16_t id;
	while (vkif_parser_next(&s->parser, &id)) {
		const char *text;
		uint8_t fault;
		switch (id) {
		case VKIF_SECTION_SIGNATURE_JSON:
			if (!read_signature(s, error))
				return false;
			break;
		case VKIF_SECTION_SYMBOLS:
			rvl_log(RVL_LOG_DEBUG, "Symbols.\n");
			while (vkif_parser_symbol(&s->parser, &text, &fault))
				;
			break;
		case VKIF_SECTION_CLASSIFIERS:
			if (!read_classifiers(s, error))
				return false;
			break;
		case VKIF_SECTION_TAGS:
			rvl_log(RVL_LOG_DEBUG, "Tags.\n");
			while (vkif_parser_tag(&s->parser, &text))
				;
			break;
		case VKIF_SECTION_KV_STRINGS:
			read_attributes(s);
			break;
		default:
			break;
		}
		const char *message;
		switch (vkif_parser_state(&s->parser, &message)) {
		case VKIF_PARSER_STATE_READ:
			break;
		case VKIF_PARSER_STATE_ERROR:
			rvl_log(
			    RVL_LOG_ERROR, "VKIF parser error: %s\n", message);
			return parse_failed(s, message, error);
		case VKIF_PARSER_STATE_DONE:
			vkif_parser_deinit(&s->parser);
			break;
		}
	}
	// The whole file was supplied: a selected section still unread means
	// the table announces more bytes than the object holds.
	const char *message;
	switch (vkif_parser_state(&s->parser, &message)) {
	case VKIF_PARSER_STATE_ERROR:
		rvl_log(RVL_LOG_ERROR, "VKIF parser error: %s\n", message);
		return parse_failed(s, message, error);
	case VKIF_PARSER_STATE_READ:
		rvl_log(RVL_LOG_ERROR, "VKIF parser error: %s\n",
		    "truncated snapshot");
		return rvl_error_client_set(
		    error, "truncated snapshot", EINVAL);
	case VKIF_PARSER_STATE_DONE:
		break;
	}
	return true;
}

// The crashing thread's call stack of an unsigned snapshot, evaluated by
// the project's rules into the "callstack" attribute and the fingerprint,
// as for every other crash format.
bool
store_stack(vkif_state *s, const std::vector<vkif_stack_frame> &stack,
    rvl_error_t *error)
{
	rvl_callstack_rules_t *rules = rvl_callstack_project_rules(s->project);
	if (rules == nullptr)
		return rvl_error_set(
		    error, "project rulesets are not available", EAGAIN);
	rvl_callstack_t *cs = rvl_callstack_create(rules, nullptr, "c",
	    s->sysname.empty() ? nullptr : s->sysname.c_str(), error);
	if (cs == nullptr)
		return false;
	bool ok = true;
	size_t index = 0;
	for (const vkif_stack_frame &f : stack) {
		// The source file stays out of the signature, as for native
		// crashes: whether a frame has one depends on the debugging
		// information's version (DWARF 5 lines are not read), and one
		// crash is one group whatever its program was built with.
		rvl_callstack_frame_t *frame = rvl_callstack_frame_create(nullptr,
		    f.object.empty() ? nullptr : f.object.c_str(),
		    f.function.empty() ? nullptr : f.function.c_str(),
		    (int32_t)f.line, 0, 0);
		if (frame == nullptr ||
		    !rvl_callstack_set_frame(cs, frame, index++)) {
			rvl_callstack_frame_destroy(frame);
			ok = rvl_error_set(error, "out of memory", ENOMEM);
			break;
		}
	}
	if (ok) {
		rvl_callstack_set_object_writer(cs, s->writer);
		ok = rvl_callstack_evaluate(cs, 0, error) &&
		    rvl_object_writer_store_callstack(s->writer, cs, error);
	}
	rvl_callstack_destroy(cs);
	return ok;
}

// The whole object mapped, refusing an empty one.
const uint8_t *
map_whole(rvl_object_t *obj, size_t *size, rvl_error_t *error)
{
	rvl_buffer_t *b = rvl_object_find_buffer(obj, error);
	if (b == nullptr)
		return nullptr;
	if (b->size <= 0) {
		rvl_error_client_set(error, "zero-length object", EINVAL);
		return nullptr;
	}
	void *mem = b->ops->map_cb(b, 0, error);
	if (mem == RVL_BUFFER_MAP_FAILED)
		return nullptr;
	*size = (size_t)b->size;
	return static_cast<const uint8_t *>(mem);
}

bool
handle(vkif_state *s, rvl_error_t *error)
{
	if ((s->file = map_whole(s->obj, &s->size, error)) == nullptr)
		return false;
	vkif_mem_short_clear();
	if (s->size < VKIF_HEADER_SIZE)
		return rvl_error_client_set(
		    error, "truncated snapshot header", EINVAL);
	memcpy(&s->header, s->file, sizeof(s->header));
	s->unsigned_ = std::all_of(std::begin(s->header.sig),
	    std::end(s->header.sig), [](uint8_t b) { return b == 0; });
	if (memcmp(s->header.magic, VKIF_MAGIC, sizeof(s->header.magic)) != 0)
		return rvl_error_client_set(error,
		    "invalid file format detected: no snapshot magic", EINVAL);
	if (s->header.version > VKIF_VERSION)
		return rvl_error_client_printf(error, EINVAL,
		    "unsupported snapshot version %u (at most %d)",
		    (unsigned)s->header.version, VKIF_VERSION);

	if (!store_metadata(s, error))
		return false;

	// Indexing reads a few sections only; the renderings read them all.
	// A damaged snapshot is refused now, before anything of it is stored:
	// checked by its framing and checksums, not read whole.
	const char *failed = nullptr;
	std::vector<vkif_stack_frame> stack;
	if (!vkif_check(
	        s->file, s->size, &failed, s->unsigned_ ? &stack : nullptr)) {
		rvl_error_printf(error, EINVAL,
		    "damaged snapshot: its %s section does not read", failed);
		return bytes_refused(error);
	}

	vkif_parser_init(&s->parser, &s->header, section_mask);
	s->parser_started = true;
	vkif_parser_use(&s->parser, s->file, s->size);
	if (!read_sections(s, error))
		return false;

	if (s->unsigned_ && !stack.empty())
		return store_stack(s, stack, error) &&
		    rvl_object_writer_store_timestamp(
		        s->writer, s->header.time, error);
	// Without a signature and without a stack, the signature stays the
	// header's (64 zeros), as for a report whose no frame qualified.
	if (s->unsigned_ && !s->signature_json.empty() &&
	    !store_signature_callstack(s, s->signature_json.c_str()))
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	char sig[2 * sizeof(s->header.sig) + 1];
	for (size_t i = 0; i < sizeof(s->header.sig); i++)
		snprintf(sig + 2 * i, 3, "%.02x", s->header.sig[i]);
	return rvl_object_writer_store_signature(s->writer, sig, error) &&
	    rvl_object_writer_store_timestamp(s->writer, s->header.time, error);
}

void
vkif_handler(rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	vkif_state s = {};
	s.obj = obj;
	s.writer = w;
	bool ok = false;
	rvl_ingest_clock clock = {};
	if (obj->loc.name != nullptr) {
		// Refused with a message, so that no caller takes it for success.
		rvl_log(RVL_LOG_DEBUG, "Unexpected fork.\n");
		rvl_error_set(error, "unexpected fork", EINVAL);
	} else if ((s.project = rvl_object_project(obj->loc.ns)) == nullptr) {
		rvl_error_set(error, "Invalid object context", EINVAL);
	} else {
		rvl_ingest_clock_start(&clock, s.project);
		// Memory that runs out in a C++ allocation fails this
		// snapshot, as the server's.
		try {
			ok = handle(&s, error);
		} catch (const std::bad_alloc &) {
			ok = rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		}
	}
	if (s.parser_started)
		vkif_parser_deinit(&s.parser);
	rvl_object_evict(obj);
	if (!ok) {
		rvl_object_writer_abort(w);
		rvl_log(RVL_LOG_ERROR, "Object %" PRIx64 ": parse error.\n",
		    obj->loc.id.value);
	}
	rvl_ingest_clock_stop(&clock);
}

bool
vkif_handler_init(rvl_error_t *error)
{
	static const vkif_malloc_t hooks = {strdup, malloc, realloc, free};
	if (!vkif_init(nullptr, &hooks))
		return rvl_error_set(
		    error, "failed to initialize vkif format", 0);
	return true;
}

// The stored snapshot itself, or its "json.gz" or "txt.gz" rendering: one
// made before, or one the snapshot render program makes now.
rvl_object_t *
vkif_marshal(rvl_marshal_object_t *target, const char *resource,
    rvl_object_marshal_cb_t *cb, void *closure, size_t closure_len,
    rvl_error_t *error)
{
	if (resource == nullptr || strcmp(resource, "raw") == 0 ||
	    strcmp(resource, "vxt") == 0) {
		target->content_type = snapshot_content_type;
		target->suffix = "vxt";
		return target->obj;
	}
	// Only these two are ever made, so only these can have been kept.
	if (strcmp(resource, "json.gz") != 0 &&
	    strcmp(resource, "txt.gz") != 0) {
		rvl_error_client_set(error, "resource not found", 0);
		return nullptr;
	}
	rvl_error_t absent = {};
	rvl_object_resource_t *kept = rvl_object_resource_open(target->obj,
	    resource, nullptr, RVL_OBJECT_F_CACHE_ONLY, &absent);
	if (kept != nullptr) {
		if (&kept->fork->obj == target->obj) {
			target->content_type = snapshot_content_type;
			target->suffix = "vxt";
		}
		return &kept->fork->obj;
	}
	static const std::string program =
	    rvl_program_beside_self("ravlen-snapshot-render");
	return rvl_object_marshal_render(target, resource, cb, closure,
	    closure_len, program.c_str(), nullptr, 0, 0, error);
}

// A failure to read a snapshot stored before: what would refuse a
// client's bytes (an empty file, a section that does not read) is damage
// of what the server stored (EBADMSG), never the reader's request; any
// other failure stays as it is.
bool
stored_failure(rvl_error_t *error)
{
	return rvl_error_is_client(error) ? rvl_error_damaged(error) : false;
}

// An attached file whose section does not decode is listed by its name
// (as far as that decodes) and marked damaged, not left out unseen.
void
list_damaged(rvl_object_t *obj, const vkif_section_t *section, uint64_t offset,
    uint64_t id, uint64_t stored)
{
	std::string name = vkif_damaged_file_name(section, section + 1, stored);
	if (name.empty())
		name = "attached file at offset " + std::to_string(offset);
	rvl_object_attachment_t *a;
	rvl_error_t e = {};
	if (!rvl_object_attachment_create(&a, obj, id, name.c_str(),
	        name.size(), 0, (int64_t)offset, &e)) {
		rvl_log(RVL_LOG_ERROR,
		    "Creating damaged attachment '%s' failed: %s\n",
		    name.c_str(), rvl_error_message(&e));
		return;
	}
	// Listed already: readers see its flags under the parent's lock.
	pthread_mutex_lock(&rvl_trace_of(obj)->lock);
	a->flags |= RVL_ATTACHMENT_F_DAMAGED;
	pthread_mutex_unlock(&rvl_trace_of(obj)->lock);
	rvl_log(RVL_LOG_ERROR, "Attachment '%s' at %" PRIu64 " is damaged\n",
	    name.c_str(), offset);
}

bool
vkif_load_attachments(rvl_object_t *obj, rvl_error_t *error)
{
	size_t size;
	const uint8_t *file = map_whole(obj, &size, error);
	if (file == nullptr)
		return stored_failure(error);
	struct vkif_chain_iterator it;
	vkif_chain_iterator_init(&it, file, size);
	const vkif_section_t *section;
	uint64_t offset, length, next_id = 0;
	while (vkif_chain_iterator_next(&it, &section, &offset, &length)) {
		rvl_log(RVL_LOG_DEBUG,
		    "section found at %" PRIu64 "+%" PRIu64 " id %d\n", offset,
		    length, section->id);
		struct vkif_attachment att = {};
		att.flags = VKIF_ATTACHMENT_F_COPY_NAME;
		rvl_error_t e = {};
		if (!vkif_section_extract_file(
		        section, &att, nullptr, nullptr, nullptr, &e)) {
			rvl_log(RVL_LOG_DEBUG, "unable to extract file: %s\n",
			    rvl_error_message(&e));
			// Listed damaged only for its bytes: memory that ran
			// short fails the listing, to be tried again.
			if (!rvl_error_is_client(&e)) {
				if (error != nullptr)
					*error = e;
				return false;
			}
			if (section->id == VKIF_SECTION_CHAIN_FILE)
				list_damaged(obj, section, offset, next_id++,
				    section->len);
			continue;
		}
		rvl_object_attachment_t *a;
		// Attachment records count their data in 32 bits.
		bool ok = att.data_len <= UINT32_MAX;
		if (!ok)
			rvl_error_set(&e, "attached file too large", EFBIG);
		else
			ok = rvl_object_attachment_create(&a, obj, next_id++,
			    att.name, att.name_len, (uint32_t)att.data_len,
			    (int64_t)offset, &e);
		const char *message = ok ? nullptr : rvl_error_message(&e);
		rvl_log(ok ? RVL_LOG_DEBUG : RVL_LOG_ERROR,
		    "Creating inline attachment '%.*s'(%zu) len %" PRIu64
		    " off %" PRIu64 " %s%s%s\n",
		    (int)att.name_len, att.name, att.name_len, att.data_len,
		    offset, ok ? "succeeded" : "failed",
		    message != nullptr ? ": " : "",
		    message != nullptr ? message : "");
		free(att.name);
	}
	// A file cut inside an attached file: what is there of it is listed,
	// damaged, and the chain ends with it.
	if (it.state == VKIF_CHAIN_ITERATOR_S_ERROR && it.buf_off >= it.end &&
	    size >= VKIF_SECTION_SIZE &&
	    it.buf_off <= size - VKIF_SECTION_SIZE) {
		const auto *cut =
		    reinterpret_cast<const vkif_section_t *>(file + it.buf_off);
		const uint64_t stored = size - it.buf_off - VKIF_SECTION_SIZE;
		if (cut->id == VKIF_SECTION_CHAIN_FILE && cut->len > stored) {
			list_damaged(obj, cut, it.buf_off, next_id++, stored);
			return true;
		}
	}
	// A chain that stops reading in the stored file is damage: the
	// snapshot's chain was whole when it was accepted.
	if (!vkif_chain_iterator_ok(&it, error))
		return rvl_error_damaged(error);
	return true;
}

bool
vkif_load_attachment(rvl_object_t *parent, rvl_object_attachment_t *a,
    rvl_buffer_t **out, rvl_error_t *error)
{
	size_t size;
	const uint8_t *file = map_whole(parent, &size, error);
	if (file == nullptr)
		return stored_failure(error);
	// The offset is one this adapter recorded, but the file is read again:
	// the section must still lie whole inside it. A stored snapshot that
	// no longer holds it, or whose section no longer reads, is damaged:
	// the server's, not the request's.
	const uint64_t off = (uint64_t)a->offset;
	if (a->offset < 0 || size < VKIF_SECTION_SIZE ||
	    off > size - VKIF_SECTION_SIZE)
		return rvl_error_set(
		    error, "section header truncated", EBADMSG);
	const auto *section =
	    reinterpret_cast<const vkif_section_t *>(file + off);
	if (section->len > size - off - VKIF_SECTION_SIZE)
		return rvl_error_set(error, "section data truncated", EBADMSG);

	struct vkif_attachment att = {};
	void *decoded = nullptr;
	bool needs_free = false;
	size_t data_offset = 0;
	if (!vkif_section_extract_file(
	        section, &att, &decoded, &needs_free, &data_offset, error))
		return stored_failure(error);
	const size_t data_len =
	    (size_t)std::min<uint64_t>(att.data_len, a->data_len);
	if (!needs_free) {
		// Stored uncompressed, the data lies in the object's mapping, which
		// the object may drop while the buffer is still being delivered.
		void *copy = malloc(data_len > 0 ? data_len : 1);
		if (copy == nullptr)
			return rvl_error_set(
			    error, rvl_strerror(ENOMEM), ENOMEM);
		memcpy(copy,
		    static_cast<const uint8_t *>(decoded) + data_offset,
		    data_len);
		decoded = copy;
		data_offset = 0;
	}
	*out = rvl_buffer_create(
	    parent, decoded, data_len, (int64_t)data_offset, true, error);
	if (*out == nullptr) {
		free(decoded);
		return false;
	}
	return true;
}

const rvl_object_adapter_t vkif_adapter = {
    vkif_handler,
    RVL_OBJECT_FORMAT_VXT,
    vkif_marshal,
    vkif_handler_init,
    nullptr,
    nullptr,
    nullptr,
    vkif_load_attachments,
    vkif_load_attachment,
    nullptr,
};

} // namespace

RVL_OBJECT_ADAPTER(vkif_adapter);
