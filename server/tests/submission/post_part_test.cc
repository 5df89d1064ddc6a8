// Submission formats and the headers of multipart parts.

#include <gtest/gtest.h>

#include <set>

#include "submission/post_part.h"

namespace {

// Classifies format names, body signatures, multipart part headers and parameter names by calling
// the functions directly, with no server running. The format table checks each name's enum value
// and then feeds that value to the symbol test; the signature check is judged by its refusal text,
// word for word. The multipart table passes header strings to multipart_part_read along with a
// callback that looks names up in a set owned by the test. Rows are independent, so one can be
// added without touching the others.
TEST(PostFormat, NamesAndClasses)
{
	// RVL_OBJECT_FORMAT_COUNT stands for "no such format". Matching is case-sensitive, so "JSON"
	// gives it just as "blob", an empty string and a null pointer do.
	struct {
		const char *text;
		rvl_object_format_t format;
		bool symbol;
	} cases[] = {
	    {"vxt", RVL_OBJECT_FORMAT_VXT, false},
	    {"json", RVL_OBJECT_FORMAT_JSON, false},
	    {"minidump", RVL_OBJECT_FORMAT_MINIDUMP, false},
	    {"symbols", RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL, true},
	    {"pdb", RVL_OBJECT_FORMAT_MINIDUMP_PDB, true},
	    {"plcrash", RVL_OBJECT_FORMAT_PLCRASHREPORTER, false},
	    {"proguard", RVL_OBJECT_FORMAT_PROGUARD, true},
	    {"sourcemap", RVL_OBJECT_FORMAT_SOURCEMAP, true},
	    {"JSON", RVL_OBJECT_FORMAT_COUNT, false},
	    {"blob", RVL_OBJECT_FORMAT_COUNT, false},
	    {"", RVL_OBJECT_FORMAT_COUNT, false},
	    {nullptr, RVL_OBJECT_FORMAT_COUNT, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(post_format_from_str(c.text), c.format)
		    << (c.text ? c.text : "(none)");
		// The unknown value goes through here too and must not count as a symbol format.
		EXPECT_EQ(post_format_is_symbol(c.format), c.symbol);
	}
	// The list an unknown format is answered with: every name taken.
	EXPECT_STREQ(post_format_names(),
	    "vxt, json, minidump, symbols, pdb, plcrash, proguard, sourcemap");
	// Symbol uploads have no signature to agree with (a symbol file,
	// a PDB, a PE image or an archive): the signatures that recognise
	// them only name them in another format's refusal.
	std::string refusal;
	for (rvl_object_format_t f :
	    {RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL, RVL_OBJECT_FORMAT_MINIDUMP_PDB})
		EXPECT_TRUE(
		    post_body_signature_check(f, "PK\3\4", 4, &refusal));
	// The length is passed separately from the text: 16 counts "MODULE Linux x86" without its
	// terminating null.
	EXPECT_FALSE(post_body_signature_check(
	    RVL_OBJECT_FORMAT_MINIDUMP, "MODULE Linux x86", 16, &refusal));
	EXPECT_EQ(refusal,
	    "invalid file format detected: no minidump signature: the body "
	    "looks like a text symbol file, not a minidump; post it with "
	    "format=symbols");
}

// Lookup callback for the duplicate check. The cast is unchecked, so cl must point to a std::set
// of strings, as the &names argument below does.
bool
taken(const std::string &name, void *cl)
{
	return static_cast<std::set<std::string> *>(cl)->count(name) != 0;
}

TEST(MultipartPart, HeadersDecideTheKind)
{
	// Names are held with their "attachment_" prefix, although the refusal for a duplicate quotes
	// only "log.txt".
	std::set<std::string> names = {"attachment_log.txt"};
	struct {
		// A null disposition or type means the part came without that header.
		const char *disposition, *type;
		// True when the form already has its upload file; a second one is then refused, while
		// attachments are still accepted.
		bool have_root;
		multipart_post_type_t kind;
		// A null filename expects no filename parameter at all.
		const char *name, *att_name, *filename;
		// Null expects the part to be accepted. Otherwise the kind and name columns of the row are
		// fillers that are not compared.
		const char *refusal;
	} cases[] = {
	    {R"(form-data; name="upload_file_minidump"; filename="a.dmp")",
	        "application/octet-stream", false, MULTIPART_TYPE_ROOT,
	        "upload_file_minidump", "", "a.dmp", nullptr},
	    {R"(form-data; filename="a.dmp"; name="upload_file")", nullptr,
	        false, MULTIPART_TYPE_ROOT, "upload_file", "", "a.dmp",
	        nullptr},
	    {R"(form-data; name="attachment_")", "image/png", true,
	        MULTIPART_TYPE_ATTACHMENT, "attachment_", "", nullptr, nullptr},
	    {R"(form-data; name="attachment_trace.log"; filename="t")", nullptr,
	        true, MULTIPART_TYPE_ATTACHMENT, "attachment_trace.log",
	        "trace.log", "t", nullptr},
	    {R"(form-data; name="version")", nullptr, false, MULTIPART_TYPE_KV,
	        "version", "", nullptr, nullptr},
	    {R"(form-data; name="version")", "text/plain; charset=utf-8", false,
	        MULTIPART_TYPE_KV, "version", "", nullptr, nullptr},
	    {R"(form-data; name="report")", "application/json", false,
	        MULTIPART_TYPE_UNKNOWN, "report", "", nullptr, nullptr},
	    {nullptr, nullptr, false, MULTIPART_TYPE_UNKNOWN, "", "", nullptr,
	        "Content-Disposition required"},
	    {R"(attachment; name="x")", nullptr, false, MULTIPART_TYPE_UNKNOWN,
	        "", "", nullptr, "Invalid part Content-Disposition"},
	    {R"(form-data; filename="x")", nullptr, false,
	        MULTIPART_TYPE_UNKNOWN, "", "", nullptr,
	        "Content-Disposition must have name field"},
	    {R"(form-data; name="x)", nullptr, false, MULTIPART_TYPE_UNKNOWN,
	        "", "", nullptr, "Content-Disposition must quote name field"},
	    {R"(form-data; name="upload_file"; filename="x)", nullptr, false,
	        MULTIPART_TYPE_UNKNOWN, "", "", nullptr,
	        "Content-Disposition must quote filename field"},
	    {R"(form-data; name="upload_file")", nullptr, true,
	        MULTIPART_TYPE_UNKNOWN, "", "", nullptr,
	        "Duplicate upload files not permitted"},
	    {R"(form-data; name="attachment_log.txt")", nullptr, true,
	        MULTIPART_TYPE_UNKNOWN, "", "", nullptr,
	        "Duplicate attachment names not permitted: the form holds the "
	        "attachment \"log.txt\" twice"},
	};
	for (const auto &c : cases) {
		multipart_part part;
		multipart_refusal refusal = {};
		bool ok = multipart_part_read(&part, c.disposition, c.type,
		    c.have_root, taken, &names, &refusal);
		const char *what = c.disposition ? c.disposition : "(none)";
		if (c.refusal != nullptr) {
			EXPECT_FALSE(ok) << what;
			EXPECT_EQ(refusal.message, c.refusal) << what;
			// Duplicates are refused with the same code as badly formed headers; only the message
			// tells them apart.
			EXPECT_EQ(refusal.code, RVL_HTTPD_E_MALFORMED_REQ);
			continue;
		}
		// Stops the whole test on an unexpected refusal, since the fields checked below count only
		// after a successful read.
		ASSERT_TRUE(ok) << what << ": " << refusal.message;
		EXPECT_EQ(part.type, c.kind) << what;
		EXPECT_EQ(part.name, c.name) << what;
		// What follows the prefix: "attachment_trace.log" gives "trace.log", and "attachment_"
		// alone gives an empty name yet is still an attachment.
		EXPECT_EQ(part.att_name, c.att_name) << what;
		EXPECT_EQ(part.has_filename, c.filename != nullptr) << what;
		if (c.filename != nullptr) {
			EXPECT_EQ(part.filename, c.filename) << what;
		}
	}
}

} // namespace

namespace {

TEST(PostParameters, ControlParametersAreNeverAttributes)
{
	for (const char *c : {"token", "format", "object", "resource",
	         "attachment_name", "project", "universe", "sync", "_mod_sync",
	         "_mod_log", "_mod_response"})
		EXPECT_TRUE(post_parameter_is_control(c)) << c;
	// Near misses: names are compared whole and by case, and a "_mod_" prefix alone does not make
	// a control parameter.
	for (const char *a :
	    {"version", "_mod_fingerprint", "tokens", "Token", ""})
		EXPECT_FALSE(post_parameter_is_control(a)) << a;
}

} // namespace
