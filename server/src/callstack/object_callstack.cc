// Call stacks into the object writer: the "callstack" attribute, the
// fingerprint and, when asked for, the lists of modules and source files.

#include <string.h>

#include "callstack/callstack.h"
#include "base/config.h"
#include "base/log.h"
#include "objstore/object_writer.h"

// Stores one call stack in an object being written: its JSON text and signature first, then, only
// if rvl_config_callstack_verbose is set, the module and file lists under their own names. A call
// stack that yields no JSON marks the object for discard before the error is set. The first store
// that fails ends the function with false, and nothing here takes back what was stored before it.
bool
rvl_object_writer_store_callstack(
    rvl_object_writer_t *w, rvl_callstack_t *cs, rvl_error_t *error)
{
	const char *json =
	    rvl_callstack_json(cs, RVL_CALLSTACK_R_CALLSTACK, nullptr);
	if (json == nullptr) {
		rvl_object_writer_set_discard(w, "callstack", nullptr);
		rvl_log(RVL_LOG_DEBUG, "discarding object due to callstack\n");
		return rvl_error_set(
		    error, "call stack was not evaluated", EINVAL);
	}
	char sig[65];
	rvl_callstack_signature_string(sig, cs);
	if (!rvl_object_writer_store_str(
	        w, "callstack", json, strlen(json), error) ||
	    !rvl_object_writer_store_signature(w, sig, error))
		return false;
	if (!rvl_config_callstack_verbose)
		return true;
	struct {
		const char *name;
		rvl_callstack_json_mode_t mode;
	} lists[] = {
	    {"callstack.modules", RVL_CALLSTACK_R_MODULES},
	    {"callstack.files", RVL_CALLSTACK_R_FILES},
	};
	for (const auto &l : lists) {
		const char *text = rvl_callstack_json(cs, l.mode, error);
		if (text == nullptr ||
		    !rvl_object_writer_store_str(
		        w, l.name, text, strlen(text), error))
			return false;
	}
	return true;
}
