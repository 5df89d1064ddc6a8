// Submission buckets as the submission side uses them: where a bucket
// token's action reads and writes an object's values (the project's column
// database), and api/bucket, which shows an API token's bucket.
#include <string.h>
#include <time.h>

#include "tenancy/attribute.h"
#include "tenancy/project.h"
#include "tenancy/token.h"
#include "tenancy/universe.h"
#include "tenancy/user.h"
#include "tenancy/session.h"
#include "http/credentials.h"
#include "console/url.h"
#include "objstore/object.h"
#include "submission/post.h"
#include "tenancy/glue.h"
#include "tenancy/sbkt.h"
#include "core/smr.h"

namespace {

// An object is named by its received id until it is transacted: the
// project's rows translate it.
uint64_t
row_of(void *project, uint64_t oid)
{
	uint64_t id = oid;
	rvl_object_id_from_oidish(project, &id);
	return id;
}

bool
bucket_string_value(void *project, const char *attribute, uint64_t oid,
    char *out, size_t out_size)
{
	return rvl_rvldb_row_string(static_cast<rvl_project_t *>(project),
	    attribute, row_of(project, oid), out, out_size);
}

bool
bucket_store_str(void *project, const char *attribute, uint64_t oid,
    const char *value, rvl_error_t *error)
{
	return rvl_attribute_store_str(static_cast<rvl_project_t *>(project),
	    attribute, row_of(project, oid), value, (size_t)-1, nullptr,
	    (int64_t)time(nullptr), error);
}

const rvl_sbkt_store_ops_t bucket_store = {
    bucket_string_value, bucket_store_str};

const unsigned long any_capability = RVL_TOKEN_C_ERROR_POST |
    RVL_TOKEN_C_SYMBOL_POST | RVL_TOKEN_C_QUERY_POST | RVL_TOKEN_C_OBJECT_GET |
    RVL_TOKEN_C_SYNC_POST;

} // namespace

void
post_bucket_store_install(void)
{
	rvl_sbkt_store_ops_set(&bucket_store);
}

rvl_url_handler_status_t
rvl_url_handler_bucket(
    const rvl_httpd_request_t *request, rvl_httpd_response_t *response, void *)
{
	rvl_cred_t cred;

	rvl_httpd_response_header_set(
	    response, "Content-Type", "application/json");
	if (!rvl_httpd_authenticate(&cred, request, RVL_CRED_F_SESSION)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_ACCESS_DENIED);
		return RVL_URL_OK;
	}
	rvl_http_method_t method = rvl_httpd_request_method_get(request);
	if (method == RVL_HTTP_POST)
		return RVL_URL_ERROR;
	if (method != RVL_HTTP_GET) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_MALFORMED_REQ);
		rvl_httpd_response_status_code_set(
		    response, RVL_HTTPD_S_METHOD_NOT_ALLOWED);
		return RVL_URL_OK;
	}
	const char *text = rvl_httpd_request_qs_get(request, "api_token");
	// The record is used, and rendered, inside the section that found it.
	rvl_smr_read_section section;
	const rvl_token_t *t = text != nullptr
	    ? rvl_token_get_by_string(text, any_capability)
	    : nullptr;
	rvl_user_t *user = cred.session != nullptr
	    ? rvl_session_user_get(cred.session)
	    : nullptr;
	if (t == nullptr || t->project == nullptr ||
	    !rvl_user_access(user, t->project->universe)) {
		rvl_httpd_response_error(response, RVL_HTTPD_E_INVALID_TOKEN);
		return RVL_URL_OK;
	}
	bool ok =
	    rvl_token_render_json(rvl_httpd_response_body_get(response), t);
	return ok ? RVL_URL_OK : RVL_URL_ERROR;
}
