// Download headers for attachments: whatever a submitter named and typed
// an attachment, the console's origin serves it as an inert download.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "rest/rest.h"

namespace {

// Types a browser displays without running anything. SVG and HTML are
// not here: both carry script.
const char *const inert_types[] = {
    "text/plain",
    "application/json",
    "application/octet-stream",
    "image/png",
    "image/jpeg",
    "image/gif",
    "image/webp",
    "image/bmp",
};

// The quoted filename: printable ASCII without quotes, backslashes and
// semicolons; anything else becomes "_".
std::string
quoted_name(const char *name)
{
	std::string out;
	for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
		bool plain = *p >= 0x20 && *p < 0x7f && *p != '"' &&
		    *p != '\\' && *p != ';';
		out.push_back(plain ? (char)*p : '_');
	}
	return out;
}

// RFC 5987 ext-value: the name's bytes, attr-chars as they are, the rest
// percent-encoded.
std::string
encoded_name(const char *name)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out = "UTF-8''";
	for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
		if (isalnum(*p) || strchr("!#$&+-.^_`|~", *p) != nullptr) {
			out.push_back((char)*p);
		} else {
			out.push_back('%');
			out.push_back(hex[*p >> 4]);
			out.push_back(hex[*p & 15]);
		}
	}
	return out;
}

} // namespace

const char *
rvl_rest_attachment_type(const char *content_type)
{
	if (content_type == nullptr)
		return "application/octet-stream";
	size_t len = strcspn(content_type, ";");
	while (len > 0 && content_type[len - 1] == ' ')
		len--;
	for (const char *t : inert_types) {
		if (strlen(t) == len && strncasecmp(t, content_type, len) == 0)
			return t;
	}
	return "application/octet-stream";
}

std::string
rvl_rest_attachment_disposition(const char *filename)
{
	std::string disposition = "attachment";
	if (filename != nullptr && *filename != '\0') {
		disposition += "; filename=\"" + quoted_name(filename) +
		    "\"; filename*=" + encoded_name(filename);
	}
	return disposition;
}

void
rvl_rest_attachment_headers_set(
    rvl_httpd_response_t *r, const char *filename, const char *content_type)
{
	rvl_httpd_response_header_set(r, "Content-Disposition",
	    rvl_rest_attachment_disposition(filename).c_str());
	if (content_type == nullptr && filename != nullptr)
		content_type = rvl_httpd_mimetype_get(filename);
	rvl_httpd_response_header_set(
	    r, "Content-Type", rvl_rest_attachment_type(content_type));
}
