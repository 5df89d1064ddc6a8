#pragma once
// The submission endpoint's own records, shared by its files: the state of
// one submission connection, the endpoint's process-wide settings and
// metrics, and the steps both request flavours (standard and multipart)
// share.
//
// A connection's state is created when a "listener/post" unit accepts it
// and lives on the storage dispatcher unit the connection is handed to;
// every handler call, reply and clean-up runs there, so it needs no lock.

#include <stddef.h>
#include <stdint.h>

#include "core/histogram.h"
#include "http/httpd.h"
#include "http/mem_builder.h"
#include "objstore/object.h"
#include "submission/post_part.h"

struct json_object;
struct rvl_buffer;
struct rvl_cbuf;
struct rvl_ns;
struct rvl_object_attachment;
struct rvl_object_writer;
struct rvl_project;
struct rvl_storage;
struct rvl_symdb_convert_waiter;
struct rvl_metric_counter;
typedef struct rvl_token rvl_token_t;

#define PHS_F_SYNC 0x01u
#define PHS_F_DONE 0x02u     // the reply is decided; later fragments refused
#define PHS_F_RESOURCE 0x08u // a "_kv" resource upload
#define PHS_F_IN_PART 0x10u  // a form part's headers have been read
#define PHS_F_OPEN 0x20u     // the current object must be discarded on clean-up
#define PHS_F_SAMPLED 0x40u  // synchronous by sampling, not by request
#define PHS_F_BARE_RXID 0x80u // reply with the identifier text alone

// A body's field value (multipart) is kept up to this size, NUL included.
#define POST_BODY_BUILDER_MAX 65536

struct pending_object {
	rvl_object_t *obj;
	struct rvl_buffer *buf;
};

struct post_handler_state;

struct post_handler_ops {
	const char *name;
	void (*commit_cb)(post_handler_state *phs, rvl_error_t *error);
	void (*cleanup_cb)(post_handler_state *phs);
};

struct post_handler_state {
	struct {
		const rvl_httpd_request_t *request;
		rvl_httpd_response_t *response;
		rvl_mem_builder_t body_builder;
	} http;
	uint32_t flags;
	void *ctx;
	struct rvl_storage *storage;
	struct rvl_ns *ns;
	struct rvl_project *project;
	const rvl_token_t *token;
	multipart_post_type_t part_type;
	rvl_object_format_t format;
	uint64_t oid;
	struct {
		char *str;
		const char *att_name;
	} name;
	// The form's names and values: null until the first request of the
	// connection, then name_values_list, kept cleared between requests.
	rvl_httpd_kv_list_t *name_values;
	rvl_httpd_kv_list_t name_values_list;
	struct rvl_cbuf *logbuf;
	const post_handler_ops *ops;
	struct {
		pending_object current;
		pending_object root;
		pending_object *attachments;
		size_t n_attachments;
		bool
		    placeholder; // the root is a placeholder for a later crash file
		// The root is a stored object opened as the parent of an
		// attachment or "_kv" upload: clean-up drops its reference.
		bool parent_held;
	} obj;
	struct rvl_object_attachment *attachment;
	post_handler_state *commit_copy;
	// Whether the universe's counter was already charged for this request.
	bool counted;
	// A synchronous symbol upload replies once its conversion has ended:
	// the wait, whether the conversion has ended, and whether the reply
	// (for the processed object `object_id`) waits for it.
	struct {
		struct rvl_symdb_convert_waiter *waiter;
		bool ended;
		bool reply_waits;
		uint64_t object_id;
	} conversion;
	// The ended conversion's note for the success reply (owned).
	char *conversion_note;
};

// Process-wide settings and metrics, written once at start-up.
struct post_context {
	struct json_object *ssl;
	uint32_t sync_sample;
	bool set_client_ip;
	struct {
		struct json_object *raw, *http, *https;
	} binds;
	struct {
		struct rvl_metric_counter *counter;
		struct {
			rvl_histogram_t *write, *commit;
		} std, multipart;
	} metrics;
};
extern post_context post_ctx;

// Installs the column-database side of submission buckets.
void post_bucket_store_install(void);

// Whether "client.ipv4" is stored on submitted objects.
bool rvl_httpd_post_client_ip_enabled(void);

extern const post_handler_ops post_ops;
extern const post_handler_ops post_mp_ops;

// The routes' handlers and clean-ups.
rvl_url_handler_status_t url_handler_post(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, void *closure);
rvl_url_handler_status_t url_handler_post_multipart(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response,
    void *closure);
void post_request_cleanup(
    const rvl_httpd_request_t *request, void *closure, unsigned int flags);
void multipart_post_cleanup(
    const rvl_httpd_request_t *request, void *closure, unsigned int flags);

// Steps shared by both flavours.
post_handler_state *post_state_create(struct rvl_storage *storage);
// The state of the request's connection.
post_handler_state *post_state_of(const rvl_httpd_request_t *request);
// The start of every handler call: the connection's state, started for
// this call (post_start), and the call's fragment; false: stop with
// *status.
bool post_call_begin(const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, const post_handler_ops *ops,
    post_handler_state **phs, const char **body, size_t *length,
    rvl_url_handler_status_t *status);
// Refuses a request that lacks a required parameter (400).
rvl_url_handler_status_t post_refuse_missing_param(
    post_handler_state *phs, const char *name);
void post_state_release(void *phs);
// Every handler call begins here; false: stop with *status.
bool post_start(post_handler_state *phs, const rvl_httpd_request_t *request,
    rvl_httpd_response_t *response, const post_handler_ops *ops,
    rvl_url_handler_status_t *status);
// The credential check: fills project, token and the sync flags.
bool post_authenticate(post_handler_state *phs, const char *token,
    const char *project, const char *universe, rvl_error_t *error);
// The universe's submission limit for the state's format.
bool post_limit_admit(post_handler_state *phs);
bool post_object_open(
    post_handler_state *phs, size_t size_hint, rvl_error_t *error);
// The project's symbol namespace, for symbol uploads.
struct rvl_ns *post_symbol_ns(post_handler_state *phs, rvl_error_t *error);
// A synchronous symbol upload about to be published waits for the
// conversion its processing queues (nothing for other requests).
void post_conversion_wait(post_handler_state *phs, rvl_object_t *obj);
// After the upload's processing: true when the reply waits for its
// conversion (it is sent when the conversion has ended); otherwise an
// ended conversion's failure is in *error.
bool post_conversion_pending(post_handler_state *phs,
    struct rvl_object_writer *w, rvl_error_t *error);
// Forgets the wait of a request that ends without it.
void post_conversion_drop(post_handler_state *phs);
bool post_object_write(post_handler_state *phs, const char *data, size_t len,
    rvl_histogram_t **histogram, rvl_error_t *error);
rvl_url_handler_status_t post_commit(
    post_handler_state *phs, rvl_error_t *error);
// The reply step: renders the success body or the error.
void post_fulfill(
    post_handler_state *phs, struct rvl_object_writer *w, rvl_error_t *error);
// Refuses the request with an error body and decides the reply.
rvl_url_handler_status_t post_refuse(
    post_handler_state *phs, unsigned int code, const char *message);
// Whether the object being received, `size` bytes so far (all of it when
// `whole`), stays within its format's bound (attachments and "_kv"
// documents have none of their format's); fills the error (EMSGSIZE: 413)
// when not.
bool post_size_admit(
    post_handler_state *phs, uint64_t size, bool whole, rvl_error_t *error);
// The error body of a failure to receive or store a submission, by the
// HTTP engine's one mapping of failures (rvl_httpd_error_reply): a failure
// the refusing code marked as the request's (rvl_error_client) is 413 for
// a bound, 409 for a conflict and otherwise `code`; every other failure
// is the server's: 507 when the disk is full (or its reserve reached),
// 503 otherwise, so that clients retry.
void post_error_reply(struct rvl_httpd_response *response,
    const rvl_error_t *error, unsigned int code);
// post_refuse with the body of post_error_reply.
rvl_url_handler_status_t post_refuse_error(
    post_handler_state *phs, unsigned int code, const rvl_error_t *error);
// Refuses a request whose credential check failed: 403 when the check
// refused it (marked as the request's), else by the one mapping of the
// server's failures (503).
rvl_url_handler_status_t post_refuse_authentication(
    post_handler_state *phs, const rvl_error_t *error);
// Discards an object never handed to publication: its file is removed.
void pending_object_discard(post_handler_state *phs, pending_object *po);
// Whether the request's disk holds `len` more bytes above its reserve
// (else "Quota exceeded", answered 507): checked before an object is
// opened, so that a full disk's refusal leaves no staged file behind.
bool post_space_admit(post_handler_state *phs, size_t len, rvl_error_t *error);
// Discards the current object, if it was never handed to publication.
void post_object_cleanup(post_handler_state *phs);
// Publishes the attachments a multipart request collected (before its
// crash object, under whose identifier they are stored).
bool multipart_attachments_publish(post_handler_state *phs, rvl_error_t *error);
void phs_cleanup(post_handler_state *phs, bool final);
bool post_error_set(const rvl_error_t *error);
