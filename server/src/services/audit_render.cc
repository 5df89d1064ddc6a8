/*
 * The audit log's entries as JSON, for the audit handler. An entry's layout
 * (member order, spacing, the trailing "__state" block) is fixed text that
 * readers of the trail match on; every value goes through the JSON writer.
 */
#include <qf/json.h>

#include "base/cbuf.h"
#include "services/audit_internal.h"

namespace {

/*
 * Texts keep well-formed UTF-8 and control bytes as they are once decoded:
 * messages are outside text and are shown back as they were recorded.
 */
const uint32_t text_options = QF_JSON_OPT_UTF8 | QF_JSON_OPT_UNICODE_CONTROL;

bool
frame(rvl_cbuf_t **b, const char *text)
{
	return rvl_cbuf_printf(b, "%s", text) >= 0;
}

/* Each member's value is a document of its own for the writer. */
void
value_begin(qf_json_writer *w)
{
	qf_json_writer_init(w, 1, 0, false, w->write, w->userdata);
	qf_json_setopt(w, text_options, true);
}

bool
int_member(rvl_cbuf_t **b, qf_json_writer *w, const char *before, int64_t value)
{
	if (!frame(b, before))
		return false;
	value_begin(w);
	qf_json_int(w, value);
	return w->err == QF_ERR_NONE;
}

/* A text member: a JSON string, or the bare word null when absent. */
bool
text_member(
    rvl_cbuf_t **b, qf_json_writer *w, const char *before, const char *text)
{
	if (!frame(b, before))
		return false;
	value_begin(w);
	if (text == nullptr)
		qf_json_null(w);
	else
		qf_json_string(w, text, QF_JSON_NUL_TERMINATED);
	return w->err == QF_ERR_NONE;
}

bool
entry_to_json(
    rvl_cbuf_t **b, qf_json_writer *w, const mox_audit_entry_object_t *o)
{
	return frame(b, "{\n") && int_member(b, w, "    \"id\" : ", o->id) &&
	    text_member(b, w, ",\n    \"subsystem\" : ", o->subsystem) &&
	    int_member(b, w, ",\n    \"timestamp\" : ", o->timestamp) &&
	    int_member(b, w, ",\n    \"uid\" : ", o->uid) &&
	    text_member(b, w, ",\n    \"username\" : ", o->username) &&
	    int_member(b, w, ",\n    \"namespace\" : ", o->namespace_id) &&
	    int_member(b, w, ",\n    \"result\" : ", o->result) &&
	    text_member(b, w, ",\n    \"universe\" : ", o->universe) &&
	    text_member(b, w, ",\n    \"message\" : ", o->message) &&
	    int_member(b, w, ",\n    \"__create\":", o->create) &&
	    int_member(b, w, ",\n    \"__modify\":", o->modify) &&
	    frame(b, ",\n    \"__state\" : {\n    }\n}\n");
}

bool
entries_to_json(rvl_cbuf_t **buffer, qf_json_writer *w, int64_t universe_id)
{
	bool first = true;

	if (!frame(buffer, "["))
		return false;
	for (const audit_entry_t *e =
	         __atomic_load_n(&rvl_audit_detail::log_head, __ATOMIC_ACQUIRE);
	     e != nullptr; e = __atomic_load_n(&e->linkage, __ATOMIC_ACQUIRE)) {
		if (universe_id != 0 && e->object.namespace_id != universe_id)
			continue;
		if (!first && !frame(buffer, ","))
			return false;
		if (!entry_to_json(buffer, w, &e->object))
			return false;
		first = false;
	}
	return frame(buffer, "]");
}

} // namespace

bool
rvl_audit_render(rvl_cbuf_t **buffer, int64_t universe_id)
{
	qf_json_writer *w = rvl_cbuf_json_writer(buffer, 1, 0, false);
	if (w == nullptr)
		return false;
	bool ok = entries_to_json(buffer, w, universe_id);
	/* The writer ends on a finished value or none: nothing to check. */
	qf_json_destroy_abort(w);
	return ok;
}
