// The minidump adapter: loads an uploaded minidump through the dump model
// with the project's symbol roots, stores its crash, system and process
// facts, the faulting thread's call stack with its signature, and hands the
// dump to the minidump glue for missing symbols and finalization.

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "adapters/ingest_clock.h"
#include "adapters/native/minidump_scrub.h"
#include "base/config.h"
#include "base/log.h"
#include "callstack/callstack.h"
#include "dumpkit/dumpkit.h"
#include "objstore/object.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "services/buffer.h"

namespace {

const char *const buffer_tag = "minidump_handler";

// Linux process-status attributes, in the order they are stored.
const struct {
	const char *name;
	uint64_t minidump_lx_status::*field;
} lx_status_attributes[] = {
    {"descriptor.count", &minidump_lx_status::FDSize},
    {"vm.vma.peak", &minidump_lx_status::VmPeak},
    {"vm.vma.size", &minidump_lx_status::VmSize},
    {"vm.locked.size", &minidump_lx_status::VmLck},
    {"vm.rss.peak", &minidump_lx_status::VmHWM},
    {"vm.rss.size", &minidump_lx_status::VmRSS},
    {"vm.stack.size", &minidump_lx_status::VmStk},
    {"vm.data.size", &minidump_lx_status::VmData},
    {"vm.shared.size", &minidump_lx_status::VmLib},
    {"vm.pte.size", &minidump_lx_status::VmPTE},
    {"vm.swap.size", &minidump_lx_status::VmSwap},
    {"sched.cs.voluntary", &minidump_lx_status::voluntary_ctxt_switches},
    {"sched.cs.involuntary", &minidump_lx_status::nonvoluntary_ctxt_switches},
    {"process.thread.count", &minidump_lx_status::Threads},
};

constexpr char computername[] = "COMPUTERNAME=";
constexpr size_t classifier_size = 128;

struct minidump_state {
	rvl_object_t *obj;
	rvl_object_writer_t *writer;
	rvl_buffer_t *buffer;
	bp_minidump_t *dump;
	void *project;
	size_t length; // the payload without its key-value trailer
	rvl_callstack_t *cs;

	void
	deinit()
	{
		rvl_callstack_destroy(cs);
		cs = nullptr;
		bp_minidump_unload(dump);
		dump = nullptr;
		if (buffer != nullptr)
			rvl_buffer_close(buffer, (void *)buffer_tag);
		buffer = nullptr;
	}
};

// Refuses the dump as malformed: its own failure (the client's).
bool
refuse(rvl_error_t *error, const char *message, int errnum)
{
	return rvl_error_client_set(error, message, errnum);
}

// A failure of the server's (or of what it was given to work with): the
// dump is kept and processed again.
bool
fail(rvl_error_t *error, const char *message, int errnum)
{
	return rvl_error_set(error, message, errnum);
}

// Stores a text attribute; a missing text stores nothing. The outcome is
// not examined: a value the store refuses does not refuse the crash.
void
set_kv_string(rvl_object_writer_t *w, const char *name, const char *value)
{
	if (value == nullptr)
		return;
	rvl_error_t ignored = {};
	rvl_object_writer_store_str(w, name, value, strlen(value), &ignored);
}

bool
mod_faulting_tid(uint32_t *tid, rvl_object_writer_t *w)
{
	const char *value;
	size_t len;
	if (!rvl_object_writer_str_get(&value, &len, w, "_mod_faulting_tid"))
		return false;
	std::string text(value, len);
	int parsed;
	if (sscanf(text.c_str(), "%d", &parsed) != 1)
		return false;
	if (tid != nullptr)
		*tid = (uint32_t)parsed;
	return true;
}

bool
store_crashinfo(minidump_state *s, rvl_error_t *error)
{
	bp_crashinfo ci;
	if (!bp_minidump_crashinfo_get(s->dump, &ci)) {
		bp_minidump_crashinfo_deinit(&ci);
		return fail(
		    error, "unable to get minidump crashinfo kv", ENOMEM);
	}
	rvl_object_writer_t *w = s->writer;
	rvl_error_t ignored = {};
	set_kv_string(w, "application", ci.application);
	if (ci.crashed) {
		set_kv_string(w, "error.message", ci.crash_reason);
		rvl_object_writer_store_int(
		    w, "fault.address", ci.crash_address, &ignored);
	} else {
		set_kv_string(w, "assertion", ci.assertion);
	}
	// A dump written without a time stamp still is a crash: it takes the
	// time it was received, and its process age is unknown. The receive
	// time is the one recorded before the handler ran: the file's change
	// time moves on as the object is renamed, and may have by now.
	uint64_t when = ci.time_date_stamp;
	if (when == 0 &&
	    !rvl_object_writer_int_get(&when, w, "timestamp.received"))
		when = s->obj->stat.ost_ctime > 0
		    ? (uint64_t)s->obj->stat.ost_ctime
		    : 0;
	else if (ci.time_date_stamp >= ci.process_create_time)
		rvl_object_writer_store_int(w, "process.age",
		    ci.time_date_stamp - ci.process_create_time, &ignored);
	bool ok = when != 0
	    ? rvl_object_writer_store_timestamp(w, when, error)
	    : refuse(error, "minidump has no time stamp", EINVAL);
	bp_minidump_crashinfo_deinit(&ci);
	return ok;
}

bool
store_systeminfo(minidump_state *s, rvl_error_t *error)
{
	bp_systeminfo si;
	if (!bp_minidump_systeminfo_get(s->dump, &si))
		return fail(error, "unable to get minidump systeminfo", 0);
	rvl_error_t ignored = {};
	set_kv_string(s->writer, "uname.machine", si.cpu);
	rvl_object_writer_store_int(
	    s->writer, "cpu.count", (uint64_t)(int64_t)si.cpu_count, &ignored);
	set_kv_string(s->writer, "uname.sysname", si.os);
	set_kv_string(s->writer, "uname.version", si.os_version);
	return true;
}

bool
store_process(minidump_state *s, rvl_error_t *error)
{
	bp_peb_info peb;
	if (bp_minidump_peb_info_get(s->dump, &peb)) {
		for (size_t i = 0; i < peb.env_var_count; i++) {
			if (strncmp(peb.env_var[i], computername,
			        sizeof computername - 1) == 0) {
				set_kv_string(s->writer, "hostname",
				    peb.env_var[i] + sizeof computername - 1);
				break;
			}
		}
	}
	bp_minidump_peb_info_deinit(&peb);

	minidump_lx_status lxs;
	bp_minidump_error_t be = {};
	if (bp_minidump_lx_status(s->dump, &lxs, &be)) {
		rvl_error_t ignored = {};
		for (const auto &a : lx_status_attributes)
			rvl_object_writer_store_int(
			    s->writer, a.name, lxs.*a.field, &ignored);
	}
	return rvl_object_writer_store_int(s->writer, "process.thread.count",
	    bp_minidump_thread_count(s->dump), error);
}

// The faulting thread: the one named by the upload, else the one the dump
// flags; false when there is none.
bool
select_thread(
    minidump_state *s, bool named, uint32_t tid, bp_minidump_thread_t *out)
{
	bp_minidump_thread_iterator it;
	bp_minidump_thread_iterator_init(&it, s->dump);
	while (
	    bp_minidump_thread_iterator_next(&it, out) == BP_MINIDUMP_ITER_OK)
		if (named ? out->tid == tid : out->fault)
			return true;
	return false;
}

bool
store_callstack(
    minidump_state *s, bp_minidump_thread_t *thread, rvl_error_t *error)
{
	bp_systeminfo si;
	if (!bp_minidump_systeminfo_get(s->dump, &si))
		return fail(error, "unable to get minidump systeminfo", 0);
	rvl_callstack_rules_t *rules = rvl_callstack_project_rules(s->project);
	if (rules == nullptr)
		return fail(
		    error, "project rulesets are not available", EAGAIN);
	s->cs = rvl_callstack_create(rules, nullptr, "c", si.os, error);
	if (s->cs == nullptr)
		return false;

	return rvl_dumpkit_callstack_store(s->cs, s->dump, thread, s->writer, 1,
	    rvl_config_source_store, error);
}

void
store_classifiers(minidump_state *s)
{
	const char *classifier = bp_minidump_exception_classifier(s->dump);
	if (classifier == nullptr) {
		rvl_log(RVL_LOG_DEBUG,
		    "Unable to set classifiers from minidump: %s\n",
		    "can't get exception classifier");
		return;
	}
	char text[classifier_size];
	snprintf(text, sizeof text, "%s", classifier);
	set_kv_string(s->writer, "classifiers", text);
}

bool
handle(minidump_state *s, uint64_t ctime, rvl_error_t *error)
{
	void *mem = s->buffer->ops->map_cb(s->buffer, 0, error);
	if (mem == RVL_BUFFER_MAP_FAILED)
		return false;
	if (s->buffer->size == 0)
		return refuse(error, "zero-length object", EINVAL);
	if (!rvl_object_set_footer_kv(
	        s->writer, mem, (size_t)s->buffer->size, &s->length, error))
		return false;

	uint32_t tid = 0;
	const bool named = mod_faulting_tid(&tid, s->writer);
	unsigned n_paths;
	const char **paths =
	    rvl_dumpkit_symbol_paths(s->project, &n_paths, error);
	if (paths == nullptr)
		return false;
	bp_minidump_error_t be = {};
	unsigned flags =
	    BP_LOAD_FROM_MEMORY | (named ? 0 : BP_LOAD_CRASHED_THREAD_ONLY);
	if (!bp_minidump_load_with_resolver(nullptr, mem, s->length, paths,
	        n_paths, &s->dump, flags, rvl_dumpkit_resolver(s->project),
	        &be)) {
		// The library's text may live in a buffer of this thread. The
		// dump is the client's fault only where the library refuses
		// its bytes; any other failure (memory, a symbol store that
		// could not be read) is the server's, and the dump is kept.
		rvl_error_printf(error, (int)be.error_code, "%s",
		    be.message != nullptr ? be.message : "");
		if (be.malformed)
			rvl_error_client(error);
		return false;
	}

	if (!store_crashinfo(s, error) || !store_systeminfo(s, error) ||
	    !store_process(s, error))
		return false;

	bp_crashinfo ci;
	if (!bp_minidump_crashinfo_get(s->dump, &ci)) {
		bp_minidump_crashinfo_deinit(&ci);
		return fail(error, "unable to get thread crashinfo", ENOMEM);
	}
	const bool crashed = ci.crashed;
	bp_minidump_crashinfo_deinit(&ci);
	if (!crashed) {
		if (!rvl_object_writer_clear_signature(s->writer, error))
			return false;
	} else {
		bp_minidump_thread_t thread = {};
		if (select_thread(s, named, tid, &thread) &&
		    !store_callstack(s, &thread, error))
			return false;
	}
	store_classifiers(s);

	if (!rvl_object_writer_store_size(s->writer, s->length, error))
		return false;
	uint32_t whitelisted;
	rvl_symdb_dumpkit_process(s->dump, ctime, s->writer, &whitelisted);
	rvl_symdb_dumpkit_writer_finalize(
	    s->writer, &s->buffer, buffer_tag, &s->dump, whitelisted);
	return true;
}

void
minidump_handler(rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	minidump_state s = {};
	s.obj = obj;
	s.writer = w;
	rvl_ingest_clock clock = {};
	if (obj->loc.name != nullptr) {
		rvl_log(RVL_LOG_DEBUG, "Unexpected fork.\n");
	} else if ((s.project = rvl_object_project(obj->loc.ns)) == nullptr) {
		rvl_error_set(error, "Invalid object context", EINVAL);
	} else {
		rvl_ingest_clock_start(&clock, s.project);
		if ((s.buffer = rvl_object_find_buffer(obj, error)) ==
		    nullptr) {
			rvl_object_writer_abort(w);
		} else {
			rvl_buffer_addref(s.buffer, (void *)buffer_tag);
			uint64_t ctime = obj->stat.ost_ctime > 0
			    ? (uint64_t)obj->stat.ost_ctime
			    : 0;
			// Memory that runs out in a C++ allocation of the
			// dump model fails this report, as the server's.
			bool ok;
			try {
				ok = handle(&s, ctime, error);
			} catch (const std::bad_alloc &) {
				ok = rvl_error_set(
				    error, rvl_strerror(ENOMEM), ENOMEM);
			}
			if (!ok)
				rvl_object_writer_abort(w);
		}
	}
	s.deinit();
	rvl_object_evict(obj);
	rvl_ingest_clock_stop(&clock);
}

// The upload's remaining attributes go into the payload as its trailer,
// then the whole payload is scrubbed before it is stored.
bool
minidump_pre_commit(
    rvl_object_writer_t *w, rvl_buffer_t **buf, rvl_error_t *error)
{
	if (!rvl_object_append_kvs(w, *buf, error))
		return false;
	return minidump_scrub(rvl_object_writer_object(w), *buf, error);
}

bool
minidump_handler_init(rvl_error_t *error)
{
	return rvl_symdb_dumpkit_handler_init(error);
}

const rvl_dumpkit_marshal_config_t minidump_marshal_config = {
    "dmp", true, true};

rvl_object_t *
minidump_marshal(rvl_marshal_object_t *target, const char *resource,
    rvl_object_marshal_cb_t *cb, void *closure, size_t closure_len,
    rvl_error_t *error)
{
	return rvl_dumpkit_marshal(&minidump_marshal_config, target, resource,
	    cb, closure, closure_len, error);
}

void
minidump_finalize(rvl_object_writer_t *w)
{
	rvl_dumpkit_handler_finalize(w,
	    reinterpret_cast<rvl_dumpkit_finalize_context_t *>(
	        rvl_object_writer_finalize_context(w)));
}

const rvl_object_adapter_t minidump_adapter = {
    minidump_handler,
    RVL_OBJECT_FORMAT_MINIDUMP,
    minidump_marshal,
    minidump_handler_init,
    (void *)rvl_object_footer_read,
    minidump_pre_commit,
    nullptr,
    nullptr,
    nullptr,
    minidump_finalize,
};

} // namespace

RVL_OBJECT_ADAPTER(minidump_adapter);
