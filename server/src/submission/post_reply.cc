// The success body of a submission.

#include "submission/post_reply.h"

#include <stdlib.h>

#include "base/cbuf.h"
#include "base/escape.h"

// Builds the reply in order into out and carries success in ok, so once one print fails the &&
// chain skips the later ones and the result is false. A bare reply is the rxid text alone, without
// braces or a newline. A failure can leave a partial body in out.
bool
post_reply_render(rvl_cbuf_t **out, const post_reply *r)
{
	if (r->bare_rxid)
		return rvl_cbuf_printf(out, "%s", r->rxid) >= 0;
	bool ok = rvl_cbuf_printf(out, "{\"response\":\"ok\",\"_rxid\":\"%s\"",
	              r->rxid) >= 0;
	// A resource upload takes this branch even when attachment_name is set, so the two kinds of
	// member never appear together.
	if (r->resource) {
		ok = ok &&
		    rvl_cbuf_printf(out, ",\"resource\": \"%s\"", "_kv") >= 0;
	} else if (r->attachment_name != nullptr) {
		// The name comes from the client: escaped, so the body stays JSON.
		char *name;
		if (!rvl_string_json_escape(&name, r->attachment_name))
			return false;
		ok = ok &&
		    rvl_cbuf_printf(out,
		        ",\"attachment_name\": \"%s\",\"attachment_id\": "
		        "\"%lx\"",
		        name, (unsigned long)r->attachment_id) >= 0;
		free(name);
	}
	if (r->show_object)
		ok = ok &&
		    rvl_cbuf_printf(out, ",\"object\":\"%lx\"",
		        (unsigned long)r->object_id) >= 0;
	if (r->fingerprint != nullptr) {
		ok = ok &&
		    rvl_cbuf_printf(out,
		        ",\"fingerprint\":\"%s\",\"unique\":%s", r->fingerprint,
		        r->unique ? "true" : "false") >= 0;
		// Buckets appear only beside a fingerprint, and their text goes in as ready-made members
		// between the braces.
		if (r->buckets != nullptr)
			ok = ok &&
			    rvl_cbuf_printf(
			        out, ",\"buckets\":{%s}", r->buckets) >= 0;
	}
	if (r->note != nullptr) {
		char *note;
		if (!rvl_string_json_escape(&note, r->note))
			return false;
		ok = ok && rvl_cbuf_printf(out, ",\"note\":\"%s\"", note) >= 0;
		free(note);
	}
	if (r->log != nullptr)
		ok = ok && rvl_cbuf_printf(out, ",\"log\":%s", r->log) >= 0;
	return ok && rvl_cbuf_printf(out, "}\n") >= 0;
}
