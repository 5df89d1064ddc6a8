// Symbol uploads through api/post: they are stored in the project's
// symbol namespace, where the symbol-upload adapters hand them to the
// symbol store's installations.
//
// A synchronous symbol upload is answered once its conversion has ended,
// with the conversion's failure when nothing of it was converted: the
// conversion runs in the fork helpers after the upload's processing, so
// the reply waits for the store to say how it ended.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "tenancy/project.h"
#include "objstore/object_writer.h"
#include "submission/post.h"
#include "symstore/symdb.h"

namespace {

rvl_symdb_t *
phs_symdb(const post_handler_state *phs)
{
	// Let go when the project is deleted (read sections keep it).
	return phs->project != nullptr
	    ? __atomic_load_n(&phs->project->symdb, __ATOMIC_ACQUIRE)
	    : nullptr;
}

// A conversion that converted nothing fails the request: 422, with the
// store's reason, where the converter refused the upload; 503 (507 for a
// full disk) for any other failure, which is the server's. One that
// converted files no missing symbol of the project stands for leaves its
// note for the success reply.
void
conversion_outcome(post_handler_state *phs,
    const rvl_symdb_convert_waiter_t *waiter, rvl_error_t *error)
{
	if (!waiter->failed) {
		free(phs->conversion_note);
		phs->conversion_note = waiter->note.empty()
		    ? nullptr
		    : strdup(waiter->note.c_str());
		return;
	}
	if (post_error_set(error))
		return;
	// The server's fault unless the converter refused the upload: 503,
	// as any other.
	if (!waiter->refused) {
		rvl_error_printf(error, EIO, "%s", waiter->reason.c_str());
		if (phs->http.response != nullptr)
			post_error_reply(phs->http.response, error,
			    RVL_HTTPD_E_INTERNAL_ERROR);
		return;
	}
	// A converter that ran and refused the file: the upload's fault.
	rvl_error_client_printf(error, EINVAL, "%s", waiter->reason.c_str());
	if (phs->http.response == nullptr)
		return;
	post_error_reply(phs->http.response, error, RVL_HTTPD_E_MALFORMED_REQ);
	rvl_httpd_response_status_code_set(
	    phs->http.response, (rvl_httpd_response_status_code_t)422);
}

// The store's answer, on the connection's unit.
void
conversion_done(rvl_symdb_convert_waiter_t *waiter, void *cl)
{
	auto *phs = static_cast<post_handler_state *>(cl);
	if (phs == nullptr) {
		rvl_symdb_convert_waiter_free(waiter);
		return;
	}
	phs->conversion.ended = true;
	// The publication callback has not run yet: it replies.
	if (!phs->conversion.reply_waits)
		return;
	rvl_error_t error = {};
	conversion_outcome(phs, waiter, &error);
	rvl_symdb_convert_waiter_free(waiter);
	phs->conversion.waiter = nullptr;
	// Completing the response may end the request: phs is not touched
	// afterwards.
	post_fulfill(phs, nullptr, &error);
}

} // namespace

rvl_ns_t *
post_symbol_ns(post_handler_state *phs, rvl_error_t *error)
{
	rvl_symdb_t *db = phs_symdb(phs);
	rvl_ns_t *ns = db != nullptr ? rvl_symdb_ns_get(db) : nullptr;
	if (ns == nullptr)
		rvl_error_set(error, "symbol store is not available", EAGAIN);
	return ns;
}

void
post_conversion_wait(post_handler_state *phs, rvl_object_t *obj)
{
	rvl_symdb_t *db = phs_symdb(phs);
	if ((phs->flags & (PHS_F_SYNC | PHS_F_SAMPLED)) != PHS_F_SYNC ||
	    !post_format_is_symbol(phs->format) || obj->loc.name != nullptr ||
	    db == nullptr || phs->conversion.waiter != nullptr)
		return;
	rvl_error_t e = {};
	phs->conversion = {};
	phs->conversion.waiter = rvl_symdb_convert_wait(
	    db, obj->loc.id.value, conversion_done, phs, &e);
	if (phs->conversion.waiter == nullptr)
		rvl_log(RVL_LOG_WARNING,
		    "[%p] the reply does not wait for the conversion: %s\n",
		    (void *)phs, rvl_error_message(&e));
}

bool
post_conversion_pending(
    post_handler_state *phs, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_symdb_convert_waiter_t *waiter = phs->conversion.waiter;
	rvl_symdb_t *db = phs_symdb(phs);
	if (waiter == nullptr || db == nullptr)
		return false;
	if (!rvl_symdb_convert_wait_taken(db, waiter)) {
		// Nothing was queued: the processing's outcome is the reply.
		phs->conversion = {};
		return false;
	}
	if (phs->conversion.ended || post_error_set(error)) {
		conversion_outcome(phs, waiter, error);
		post_conversion_drop(phs);
		return false;
	}
	phs->conversion.reply_waits = true;
	phs->conversion.object_id =
	    w != nullptr ? w->obj->loc.id.value : phs->oid;
	return true;
}

void
post_conversion_drop(post_handler_state *phs)
{
	rvl_symdb_convert_waiter_t *waiter = phs->conversion.waiter;
	if (waiter == nullptr)
		return;
	rvl_symdb_t *db = phs_symdb(phs);
	if (db == nullptr || rvl_symdb_convert_wait_taken(db, waiter)) {
		// Taken: its answer frees it, unless it came already.
		if (phs->conversion.ended)
			rvl_symdb_convert_waiter_free(waiter);
		else
			waiter->cl = nullptr;
	}
	phs->conversion = {};
}
