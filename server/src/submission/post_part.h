#pragma once
// What the submission endpoint reads from a request before it opens an
// object: the format named by "format", and the kind, field name and file
// name of a multipart/form-data part from its headers.

#include <stddef.h>

#include <string>

#include "http/httpd.h"
#include "objstore/object.h"

// Exact, case-sensitive names; anything else (or none) is
// RVL_OBJECT_FORMAT_COUNT, the invalid format. The blob format has no name.
rvl_object_format_t post_format_from_str(const char *text);
// Every name post_format_from_str takes, as "vxt, json, ...".
const char *post_format_names(void);
// Symbol uploads need "symbol:post", go to the symbol namespace and are
// never counted against the submission limit.
bool post_format_is_symbol(rvl_object_format_t format);
// Whether the first bytes of a report's body (`length` of them, at least
// one) agree with its format's signature: a snapshot's or a minidump's
// magic, PLCrashReporter's "plcrash", a JSON document's '{'. Formats
// without a signature always agree. Otherwise false with the refusal's
// text, which names what the body looks like (one of those, a text symbol
// file or a PDB) and the "format" to use.
bool post_body_signature_check(rvl_object_format_t format, const char *body,
    size_t length, std::string *refusal);

typedef enum multipart_post_type {
	MULTIPART_TYPE_UNKNOWN = 0, // not a valid part
	MULTIPART_TYPE_KV = 1,      // text field: an attribute value
	MULTIPART_TYPE_ROOT = 2,    // the crash file
	MULTIPART_TYPE_ATTACHMENT = 3,
} multipart_post_type_t;

// Prefixes of the field names of the crash file and of attachments.
#define MULTIPART_ROOT_PREFIX "upload_file"
#define MULTIPART_ATTACHMENT_PREFIX "attachment_"
// Longest text field value; one more byte is refused.
#define MULTIPART_KV_MAX 65535

struct multipart_part {
	multipart_post_type_t type = MULTIPART_TYPE_UNKNOWN;
	std::string name;     // the form field name
	std::string att_name; // attachment name: the name after its prefix
	bool has_filename = false;
	std::string filename;
};

// A refusal: the error code of the reply and its message.
struct multipart_refusal {
	rvl_httpd_json_error_code_t code;
	std::string message;
};

// Reads a part's "Content-Disposition" and "Content-Type" headers (either
// may be NULL). `have_root` tells whether the request already holds its
// crash file; `name_taken` whether a field name already carries a file name
// in the request. False with *refusal filled when the part is refused.
bool multipart_part_read(multipart_part *part, const char *disposition,
    const char *content_type, bool have_root,
    bool (*name_taken)(const std::string &name, void *cl), void *cl,
    multipart_refusal *refusal);

// Request parameters and form fields that steer the submission itself.
// They are never stored as attributes of the object: the API token would
// otherwise sit in clear in the project's column database.
bool post_parameter_is_control(const char *name);
