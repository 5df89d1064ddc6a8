// The PLCrashReporter adapter: stores the report's facts from its protobuf
// message, has the dump model symbolicate its threads against the project's
// symbols, stores the faulting thread's call stack with its signature and
// hands the model to the minidump glue.

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "plcrash.pb-c.h"
#include "qf/uuid.h"

#include "adapters/ingest_clock.h"
#include "base/log.h"
#include "callstack/callstack.h"
#include "dumpkit/dumpkit.h"
#include "libminidump/plcrash_unpack.h"
#include "objstore/object.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "services/buffer.h"

namespace {

// Turns one crash report into stored attributes, a signed call stack and a loaded dump model.
// plcrash_pre_commit appends the key-value trailer before the payload is stored; plcrash_handler
// later maps that payload and lets handle check, split and decode it. The payload is read twice:
// once as a protobuf message for the attributes, once by the dump model for threads and symbols.
// All steps share a plcrash_state, whose error and resources plcrash_state_deinit settles on
// success and failure alike.
constexpr char signature[8] = {'p', 'l', 'c', 'r', 'a', 's', 'h', 1};
constexpr size_t uuid_bytes = 16;
constexpr size_t uuid_text_length = 36;
const char *const buffer_tag = "plcrash_handler";

// Starts zeroed, and a pointer stays null until its step has succeeded, which lets
// plcrash_state_deinit run after a stop at any point. mem points into the mapped buffer and is not
// released on its own.
struct plcrash_state {
	rvl_error_t error;
	rvl_object_t *obj;
	rvl_buffer_t *buffer;
	size_t length;  // the whole payload
	size_t content; // the payload without its key-value trailer
	const uint8_t *mem;
	void *project;
	Plcrash__CrashReport *report;
	bp_minidump_t *dump;
	rvl_callstack_t *cs;
};

// A failure of the server's (or of what it was given to work with).
bool
fail(plcrash_state *s, const char *message, int errnum)
{
	return rvl_error_set(&s->error, message, errnum);
}

// Refuses the report as malformed: its own failure (the client's).
bool
refuse(plcrash_state *s, const char *message, int errnum)
{
	return rvl_error_client_set(&s->error, message, errnum);
}

// A null text is the client's error when required and a success that stores nothing when optional.
// An empty string is not null and goes to the store.
bool
plcrash_save_kv(rvl_object_writer_t *w, const char *name, const char *text,
    bool required, rvl_error_t *error)
{
	if (text == nullptr)
		return required ? rvl_error_client_set(
		                      error, "missing required key", EINVAL)
		                : true;
	return rvl_object_writer_store_str(w, name, text, strlen(text), error);
}

// Indexed by the message's enum value, so the order of the names must follow that enum: 1 gives
// "IPHONE_OS". A value outside 0 to 4 gives null, and the attribute is left out.
const char *
os_name(int os)
{
	static const char *const names[] = {"MAC_OS_X", "IPHONE_OS",
	    "IPHONE_SIMULATOR", "OS_UNKNOWN", "APPLE_TVOS"};
	return os >= 0 && os < 5 ? names[os] : nullptr;
}

// Works like os_name, for values 0 to 6; the null for others passes through plcrash_save_kv as a
// missing optional text.
const char *
arch_name(int arch)
{
	static const char *const names[] = {"X86_32", "X86_64", "ARMV6", "PPC",
	    "PPC64", "ARMV7", "ARCHITECTURE_UNKNOWN"};
	return arch >= 0 && arch < 7 ? names[arch] : nullptr;
}

// Names the platform for the call stack rules, more coarsely than os_name: device and simulator
// share "ios". It never returns null, so an unlisted system still gets a call stack.
const char *
platform_of(int os)
{
	switch (os) {
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__MAC_OS_X:
		return "macos";
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__IPHONE_OS:
	case PLCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__IPHONE_SIMULATOR:
		return "ios";
	default:
		rvl_log(RVL_LOG_WARNING, "couldn't determine platform\n");
		return "unknown";
	}
}

// Stops at the first attribute that cannot be stored, with the reason in s->error. It reads
// system_info without a null check, relying on handle having refused reports that lack it.
// Application and signal are mandatory; process, machine and report details are stored only when
// present.
bool
store_attributes(plcrash_state *s, rvl_object_writer_t *w)
{
	rvl_error_t *e = &s->error;
	const Plcrash__CrashReport *r = s->report;
	const Plcrash__CrashReport__SystemInfo *sys = r->system_info;
	const char *os = sys->has_operating_system
	    ? os_name(sys->operating_system)
	    : nullptr;
	if ((os != nullptr &&
	        !plcrash_save_kv(w, "uname.sysname", os, false, e)) ||
	    !plcrash_save_kv(w, "uname.version", sys->os_version, true, e) ||
	    !plcrash_save_kv(
	        w, "uname.machine", arch_name(sys->architecture), false, e) ||
	    !plcrash_save_kv(w, "uname.os_build", sys->os_build, false, e))
		return false;

	const Plcrash__CrashReport__ApplicationInfo *app = r->application_info;
	if (app == nullptr)
		return refuse(s, "missing required key", EINVAL);
	if (!plcrash_save_kv(w, "application", app->identifier, true, e) ||
	    !plcrash_save_kv(w, "application_version", app->version, true, e) ||
	    !plcrash_save_kv(w, "application_marketing_version",
	        app->marketing_version, false, e))
		return false;

	const Plcrash__CrashReport__Signal *sig = r->signal;
	if (sig == nullptr)
		return refuse(s, "missing required key", EINVAL);
	if (!plcrash_save_kv(w, "signal_name", sig->name, true, e) ||
	    !plcrash_save_kv(w, "signal_code", sig->code, true, e) ||
	    !rvl_object_writer_store_int(w, "fault.address", sig->address, e))
		return false;

	if (const Plcrash__CrashReport__ProcessInfo *p = r->process_info) {
		if (!plcrash_save_kv(
		        w, "process_name", p->process_name, false, e) ||
		    !rvl_object_writer_store_int(
		        w, "process_id", p->process_id, e) ||
		    !plcrash_save_kv(
		        w, "process_path", p->process_path, false, e) ||
		    !plcrash_save_kv(w, "parent_process_name",
		        p->parent_process_name, false, e) ||
		    !rvl_object_writer_store_int(
		        w, "parent_process_id", p->parent_process_id, e) ||
		    !rvl_object_writer_store_int(
		        w, "native", p->native ? 1 : 0, e) ||
		    (p->has_start_time &&
		        !rvl_object_writer_store_int(
		            w, "start_time", p->start_time, e)))
			return false;
	}
	if (const Plcrash__CrashReport__MachineInfo *m = r->machine_info) {
		if (!plcrash_save_kv(w, "model", m->model, false, e) ||
		    !rvl_object_writer_store_int(
		        w, "cpu.phys_count", m->processor_count, e) ||
		    !rvl_object_writer_store_int(
		        w, "cpu.count", m->logical_processor_count, e))
			return false;
	}
	if (const Plcrash__CrashReport__ReportInfo *ri = r->report_info) {
		if (!rvl_object_writer_store_int(
		        w, "user_requested", ri->user_requested ? 1 : 0, e))
			return false;
		if (ri->has_uuid) {
			// The encoder is given only a pointer, so the length has to be checked first. Sixteen
			// bytes make 32 hex digits and 4 hyphens, the 36 characters text has room for besides
			// its terminator.
			if (ri->uuid.len != uuid_bytes)
				return refuse(s, "invalid uuid len", EINVAL);
			char text[uuid_text_length + 1];
			qf_uuid_encode(ri->uuid.data, text);
			text[uuid_text_length] = '\0';
			if (!plcrash_save_kv(w, "uuid", text, true, e))
				return false;
		}
	}
	return true;
}

bool
store_callstack(plcrash_state *s, rvl_object_writer_t *w)
{
	bp_minidump_thread_iterator it;
	bp_minidump_thread_iterator_init(&it, s->dump);
	bp_minidump_thread_t thread = {};
	bool found = false;
	// The loop ends on the first thread flagged as faulting, leaving that thread in the variable
	// used below.
	while (!found &&
	    bp_minidump_thread_iterator_next(&it, &thread) ==
	        BP_MINIDUMP_ITER_OK)
		found = thread.fault;
	// A report without a faulting thread is still accepted; it just gets no call stack from here.
	if (!found)
		return true;
	rvl_callstack_rules_t *rules = rvl_callstack_project_rules(s->project);
	if (rules == nullptr)
		return fail(s, "project rulesets are not available", EAGAIN);
	// Kept in the state rather than in a local, so plcrash_state_deinit destroys it whether or not
	// the store succeeds.
	s->cs = rvl_callstack_create(rules, nullptr, "objc/swift",
	    platform_of(s->report->system_info->operating_system), &s->error);
	if (s->cs == nullptr)
		return false;
	// The first frame is the faulting one, as in a minidump: the same
	// crash sent in either form gets one signature.
	return rvl_dumpkit_callstack_store(
	    s->cs, s->dump, &thread, w, 1, false, &s->error);
}

// The order matters: the signature is checked before anything is decoded, the trailer is split off
// before the message is unpacked, and the message supplies the timestamp and attributes before the
// model goes to the glue. Returning false makes plcrash_handler abort the writer.
bool
handle(plcrash_state *s, rvl_object_writer_t *w)
{
	void *mem = s->buffer->ops->map_cb(s->buffer, 0, &s->error);
	if (mem == RVL_BUFFER_MAP_FAILED)
		return false;
	s->mem = static_cast<const uint8_t *>(mem);
	s->length = (size_t)s->buffer->size;
	// A payload of 8 bytes or fewer has no room for a message after the signature, and the
	// comparison below needs all 8.
	if (s->length <= sizeof signature)
		return refuse(s, "zero-length object", EINVAL);
	if (memcmp(s->mem, signature, sizeof signature) != 0)
		return refuse(s, "invalid plcrash signature", EINVAL);
	if (!rvl_object_set_footer_kv(
	        w, s->mem, s->length, &s->content, &s->error))
		return false;
	// Taking off the trailer can leave less than the signature, and the unsigned subtraction below
	// would then wrap to a huge length.
	if (s->content < sizeof signature)
		return refuse(s, "protobuf unpack failed", EINVAL);

	plcrash_unpack_allocator unpack;
	s->report = plcrash__crash_report__unpack(&unpack.allocator,
	    s->content - sizeof signature, s->mem + sizeof signature);
	// A null report has two causes: the allocator ran out, which is the server's failure, or the
	// bytes do not decode, which is the client's.
	if (s->report == nullptr)
		return unpack.exhausted
		    ? fail(s, "protobuf unpack failed", ENOMEM)
		    : refuse(s, "protobuf unpack failed", EINVAL);
	// The timestamp below, store_attributes and store_callstack all read system_info directly.
	if (s->report->system_info == nullptr)
		return refuse(s, "plcrash report inconsistent", EINVAL);
	if (!rvl_object_writer_store_timestamp(
	        w, (uint64_t)s->report->system_info->timestamp, &s->error))
		return false;

	unsigned n_paths;
	const char **paths =
	    rvl_dumpkit_symbol_paths(s->project, &n_paths, &s->error);
	if (paths == nullptr)
		return false;
	bp_minidump_error_t be = {};
	// Unlike the unpack above, this takes the whole payload, signature and trailer included.
	if (!bp_minidump_load_plcrash_with_resolver(nullptr, s->mem, s->length,
	        n_paths, paths, nullptr, 0, &s->dump, &be))
		// The client's only where the library refuses the report's
		// bytes; a lookup that failed or memory that ran out is the
		// server's, and the report is kept.
		return be.malformed ? refuse(s, be.message, (int)be.error_code)
		                    : fail(s, be.message, (int)be.error_code);

	if (!store_attributes(s, w) || !store_callstack(s, w))
		return false;

	uint32_t whitelisted;
	// A change time of zero or below is passed on as 0 instead of wrapping to a huge unsigned
	// value.
	uint64_t ctime =
	    s->obj->stat.ost_ctime > 0 ? (uint64_t)s->obj->stat.ost_ctime : 0;
	rvl_symdb_dumpkit_process(s->dump, ctime, w, &whitelisted);
	// The glue gets the addresses of the buffer and dump pointers, so plcrash_state_deinit later
	// acts on whatever it leaves in them.
	rvl_symdb_dumpkit_writer_finalize(
	    w, &s->buffer, buffer_tag, &s->dump, whitelisted);
	return true;
}

void
plcrash_state_deinit(plcrash_state *s, rvl_error_t *error)
{
	rvl_callstack_destroy(s->cs);
	bp_minidump_unload(s->dump);
	// A null allocator selects protobuf-c's default one, so the memory handed out during unpacking
	// must be releasable by it. The unpacking allocator was local to handle and is gone by now.
	if (s->report != nullptr)
		plcrash__crash_report__free_unpacked(s->report, nullptr);
	if (s->buffer != nullptr)
		rvl_buffer_close(s->buffer, (void *)buffer_tag);
	if (s->obj != nullptr)
		rvl_object_evict(s->obj);
	// The caller's error is overwritten only when a message was recorded.
	if (error != nullptr && rvl_error_message(&s->error)[0] != '\0')
		*error = s->error;
}

// Checks object, namespace and project in turn, as each is reached through the one before. Any
// path that leaves ok false aborts the writer, before the state is torn down.
void
plcrash_handler(rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	plcrash_state s = {};
	rvl_ingest_clock clock = {};
	rvl_log(RVL_LOG_DEBUG, "plcrash_handler called\n");
	bool ok = false;
	if (obj == nullptr)
		fail(&s, "object unavailable", 0);
	else if (obj->loc.ns == nullptr)
		fail(&s, "namespace unavailable", 0);
	else if ((s.project = rvl_object_project(obj->loc.ns)) == nullptr)
		fail(&s, "project unavailable", 0);
	else {
		rvl_ingest_clock_start(&clock, s.project);
		if ((s.buffer = rvl_object_find_buffer(obj, &s.error)) !=
		    nullptr) {
			// Set only once the buffer is found, so plcrash_state_deinit evicts the object only in
			// that case.
			s.obj = obj;
			rvl_buffer_addref(s.buffer, (void *)buffer_tag);
			// Memory that runs out in a C++ allocation fails
			// this report, as the server's.
			try {
				ok = handle(&s, w);
			} catch (const std::bad_alloc &) {
				ok = fail(&s, rvl_strerror(ENOMEM), ENOMEM);
			}
		}
	}
	if (!ok)
		rvl_object_writer_abort(w);
	plcrash_state_deinit(&s, error);
	// Also reached when the clock was never started; it is then still zeroed.
	rvl_ingest_clock_stop(&clock);
}

// The trailer appended here is what rvl_object_set_footer_kv separates from the message in handle.
bool
plcrash_pre_commit(
    rvl_object_writer_t *w, rvl_buffer_t **buf, rvl_error_t *error)
{
	return rvl_object_append_kvs(w, *buf, error);
}

bool
plcrash_handler_init(rvl_error_t *error)
{
	return rvl_symdb_dumpkit_handler_init(error);
}

// Reports have a JSON rendering only.
const rvl_dumpkit_marshal_config_t plcrash_marshal_config = {
    "plcrash", true, false};

rvl_object_t *
plcrash_marshal(rvl_marshal_object_t *target, const char *resource,
    rvl_object_marshal_cb_t *cb, void *closure, size_t closure_len,
    rvl_error_t *error)
{
	return rvl_dumpkit_marshal(&plcrash_marshal_config, target, resource,
	    cb, closure, closure_len, error);
}

void
plcrash_finalize(rvl_object_writer_t *w)
{
	rvl_dumpkit_handler_finalize(w,
	    reinterpret_cast<rvl_dumpkit_finalize_context_t *>(
	        rvl_object_writer_finalize_context(w)));
}

// The entries are positional, so their order must match the adapter type; the null ones are hooks
// this format does not supply.
const rvl_object_adapter_t plcrash_adapter = {
    plcrash_handler,
    RVL_OBJECT_FORMAT_PLCRASHREPORTER,
    plcrash_marshal,
    plcrash_handler_init,
    (void *)rvl_object_footer_read,
    plcrash_pre_commit,
    nullptr,
    nullptr,
    nullptr,
    plcrash_finalize,
};

} // namespace

RVL_OBJECT_ADAPTER(plcrash_adapter);
