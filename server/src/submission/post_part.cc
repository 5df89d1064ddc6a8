// Formats of submissions and the headers of multipart parts.

#include "submission/post_part.h"

#include <string.h>

namespace {

struct format_name {
	const char *text;
	rvl_object_format_t format;
};

const format_name format_names[] = {
    {"vxt", RVL_OBJECT_FORMAT_VXT},
    {"json", RVL_OBJECT_FORMAT_JSON},
    {"minidump", RVL_OBJECT_FORMAT_MINIDUMP},
    {"symbols", RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL},
    {"pdb", RVL_OBJECT_FORMAT_MINIDUMP_PDB},
    {"plcrash", RVL_OBJECT_FORMAT_PLCRASHREPORTER},
    {"proguard", RVL_OBJECT_FORMAT_PROGUARD},
    {"sourcemap", RVL_OBJECT_FORMAT_SOURCEMAP},
};

bool
refuse(multipart_refusal *r, const std::string &message,
    rvl_httpd_json_error_code_t code = RVL_HTTPD_E_MALFORMED_REQ)
{
	r->code = code;
	r->message = message;
	return false;
}

bool
starts_with(const std::string &s, const char *prefix)
{
	return s.compare(0, strlen(prefix), prefix) == 0;
}

// The quoted value of the parameter `key` ("name=\"" or "filename=\""),
// from `from` on. Only a whole parameter counts, so "name" is never read
// out of "filename". *found is NULL when there is none; false when its
// value has no closing quote.
bool
quoted_after(
    const char *from, const char *key, const char **found, std::string *value)
{
	const char *start = from;
	while ((start = strstr(start, key)) != nullptr) {
		if (start == from || start[-1] == ';' || start[-1] == ' ' ||
		    start[-1] == '\t')
			break;
		start++;
	}
	*found = start;
	if (start == nullptr)
		return true;
	start += strlen(key);
	const char *end = strchr(start, '"');
	if (end == nullptr)
		return false;
	value->assign(start, (size_t)(end - start));
	*found = end + 1;
	return true;
}

} // namespace

const char *
post_format_names(void)
{
	static const std::string names = [] {
		std::string all;
		for (const format_name &f : format_names)
			all += std::string(all.empty() ? "" : ", ") + f.text;
		return all;
	}();
	return names.c_str();
}

rvl_object_format_t
post_format_from_str(const char *text)
{
	if (text == nullptr)
		return RVL_OBJECT_FORMAT_COUNT;
	for (const format_name &f : format_names)
		if (strcmp(text, f.text) == 0)
			return f.format;
	return RVL_OBJECT_FORMAT_COUNT;
}

bool
post_format_is_symbol(rvl_object_format_t format)
{
	switch (format) {
	case RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL:
	case RVL_OBJECT_FORMAT_MINIDUMP_PDB:
	case RVL_OBJECT_FORMAT_PROGUARD:
	case RVL_OBJECT_FORMAT_SOURCEMAP:
		return true;
	default:
		return false;
	}
}

bool
multipart_part_read(multipart_part *part, const char *disposition,
    const char *content_type, bool have_root,
    bool (*name_taken)(const std::string &name, void *cl), void *cl,
    multipart_refusal *refusal)
{
	*part = multipart_part();
	if (disposition == nullptr)
		return refuse(refusal, "Content-Disposition required");
	const char *form = strstr(disposition, "form-data;");
	if (form == nullptr)
		return refuse(refusal, "Invalid part Content-Disposition");
	const char *after_name;
	if (!quoted_after(form, "name=\"", &after_name, &part->name))
		return refuse(
		    refusal, "Content-Disposition must quote name field");
	if (after_name == nullptr)
		return refuse(
		    refusal, "Content-Disposition must have name field");

	if (starts_with(part->name, MULTIPART_ROOT_PREFIX)) {
		if (have_root)
			return refuse(
			    refusal, "Duplicate upload files not permitted");
		part->type = MULTIPART_TYPE_ROOT;
	} else if (starts_with(part->name, MULTIPART_ATTACHMENT_PREFIX)) {
		if (name_taken != nullptr && name_taken(part->name, cl))
			return refuse(refusal,
			    "Duplicate attachment names not permitted: the "
			    "form holds the attachment \"" +
			        part->name.substr(
			            strlen(MULTIPART_ATTACHMENT_PREFIX)) +
			        "\" twice");
		part->type = MULTIPART_TYPE_ATTACHMENT;
		part->att_name =
		    part->name.substr(strlen(MULTIPART_ATTACHMENT_PREFIX));
	} else if (content_type == nullptr ||
	    strncmp(content_type, "text/plain", strlen("text/plain")) == 0) {
		part->type = MULTIPART_TYPE_KV;
	}

	const char *after_filename;
	if (!quoted_after(
	        form, "filename=\"", &after_filename, &part->filename))
		return refuse(
		    refusal, "Content-Disposition must quote filename field");
	part->has_filename = after_filename != nullptr;
	return true;
}

bool
post_parameter_is_control(const char *name)
{
	static const char *const control[] = {
	    "token",
	    "format",
	    "object",
	    "resource",
	    "attachment_name",
	    "project",
	    "universe",
	    "sync",
	    "_mod_sync",
	    "_mod_log",
	    "_mod_response",
	};
	for (const char *c : control)
		if (strcmp(name, c) == 0)
			return true;
	return false;
}

namespace {

// A report format recognisable by its first bytes, and the words a refusal
// uses for it.
struct body_signature {
	rvl_object_format_t format;
	const char *param; // its "format" value
	const char *what;  // what a body of it is
	const char *magic; // its first bytes; none: a JSON document
	// The refusal when a body lacks them; none for a format whose bodies
	// are not checked, only recognised in another format's refusal.
	const char *lacks;
};

const body_signature body_signatures[] = {
    {RVL_OBJECT_FORMAT_VXT, "vxt", "a vkif snapshot", "JOXE",
        "no snapshot magic"},
    {RVL_OBJECT_FORMAT_MINIDUMP, "minidump", "a minidump", "MDMP",
        "no minidump signature"},
    {RVL_OBJECT_FORMAT_PLCRASHREPORTER, "plcrash", "a PLCrashReporter report",
        "plcrash", "no plcrash magic"},
    {RVL_OBJECT_FORMAT_JSON, "json", "a JSON report", nullptr,
        "a JSON report begins with '{'"},
    {RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL, "symbols", "a text symbol file",
        "MODULE ", nullptr},
    {RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL, "symbols", "a PDB file",
        "Microsoft C/C++ MSF 7.00\r\n", nullptr},
};

// Whether the first bytes of a body agree with a signature, as far as
// they go: a body shorter than the magic is judged by what it has.
bool
body_signature_agrees(
    const body_signature &s, const char *body, size_t length)
{
	if (s.magic != nullptr) {
		size_t n = strlen(s.magic);
		return memcmp(body, s.magic, length < n ? length : n) == 0;
	}
	size_t at = 0;
	if (length >= 3 && memcmp(body, "\xef\xbb\xbf", 3) == 0)
		at = 3; // a byte-order mark
	while (at < length &&
	    (body[at] == ' ' || body[at] == '\t' || body[at] == '\r' ||
	        body[at] == '\n'))
		at++;
	return at == length || body[at] == '{';
}

} // namespace

bool
post_body_signature_check(rvl_object_format_t format, const char *body,
    size_t length, std::string *refusal)
{
	const body_signature *expected = nullptr;
	for (const body_signature &s : body_signatures)
		if (s.format == format && s.lacks != nullptr)
			expected = &s;
	if (expected == nullptr || length == 0 ||
	    body_signature_agrees(*expected, body, length))
		return true;
	*refusal = std::string("invalid file format detected: ") +
	    expected->lacks;
	for (const body_signature &s : body_signatures)
		if (&s != expected && (s.magic == nullptr ||
		    length >= strlen(s.magic)) &&
		    body_signature_agrees(s, body, length)) {
			*refusal += std::string(": the body looks like ") +
			    s.what + ", not " + expected->what +
			    "; post it with format=" + s.param;
			break;
		}
	return false;
}
