// The pieces of the data endpoints that need no server: request bodies,
// object texts of clients, and the download headers of attachments.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "base/error.h"
#include "rest/rest.h"

namespace {

TEST(RestBody, OnlyAWholeDocumentParses)
{
	struct {
		std::string body;
		bool parses;
	} cases[] = {
	    {"{}", true}, {"{\"a\": [1, 2]}\r\n", true}, {"[1]", true},
	    {"", false}, {"{\"a\":", false}, // cut short
	    {"{} {}", false},                // a second document
	    {"{}x", false},                  // trailing bytes
	    {std::string("{}\0", 3), false}, // a NUL after it
	};
	for (const auto &c : cases) {
		json_object *doc =
		    rvl_rest_json_parse(c.body.data(), c.body.size());
		EXPECT_EQ(doc != nullptr, c.parses) << c.body;
		if (doc != nullptr)
			json_object_put(doc);
	}
}

TEST(RestObjectText, HexadecimalNumbersAndTheirLimits)
{
	struct {
		const char *text;
		uint64_t id;
		const char *error;
	} cases[] = {
	    {"1", 1, nullptr},
	    {"fF", 255, nullptr},
	    {"00000000000000000001", 1, nullptr}, // 20 characters
	    {"000000000000000000001", 0, "unrecognized object format"},
	    {"0", 0, "invalid object format"},
	    {"", 0, "invalid object format"},
	    {"-1", 0, "invalid object format"},
	    {" 1", 0, "invalid object format"},
	    {"12g", 0, "invalid object format"},
	    {"10000000000000000", 0, "invalid object format"}, // 65 bits
	    {"rx", 0, "invalid rxid format"},
	    {"rxnot-a-uuid", 0, "invalid rxid format"},
	    {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 0, "invalid rxid format"},
	    // A well-formed UUID that names no received object.
	    {"rx00000000-0000-0000-0000-000000000007", 0, "rxid not found"},
	    {"00000000000000000000000000000007", 0, "rxid not found"},
	    {"ffffffff-ffff-ffff-ffff-ffffffffffff", 0, "rxid not found"},
	};
	for (const auto &c : cases) {
		uint64_t id = 99;
		rvl_error_t e = {};
		bool ok = rvl_rest_object_id(nullptr, c.text, &id, &e);
		EXPECT_EQ(ok, c.error == nullptr) << c.text;
		if (ok)
			EXPECT_EQ(id, c.id) << c.text;
		else
			EXPECT_STREQ(rvl_error_message(&e), c.error) << c.text;
	}
}

// Whatever a submitter called and typed an attachment, the download is
// inert: a type a browser does not run, a disposition without line breaks
// or quotes of the submitter's.
TEST(RestAttachment, TypesOutsideTheInertOnesAreServedAsBytes)
{
	struct {
		const char *given, *served;
	} cases[] = {
	    {"text/plain", "text/plain"},
	    {"text/plain; charset=\"x\"", "text/plain"},
	    {"IMAGE/PNG", "image/png"},
	    {"application/json", "application/json"},
	    {"text/html", "application/octet-stream"},
	    {"image/svg+xml", "application/octet-stream"},
	    {"application/javascript", "application/octet-stream"},
	    {"text/plain\r\nContent-Type: text/html",
	        "application/octet-stream"},
	    {"", "application/octet-stream"},
	    {nullptr, "application/octet-stream"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(rvl_rest_attachment_type(c.given), c.served)
		    << (c.given != nullptr ? c.given : "(null)");
}

TEST(RestAttachment, DispositionQuotesAndEncodesTheName)
{
	struct {
		const char *name, *disposition;
	} cases[] = {
	    {nullptr, "attachment"},
	    {"", "attachment"},
	    {"log.txt",
	        "attachment; filename=\"log.txt\"; "
	        "filename*=UTF-8''log.txt"},
	    {"a\"b;c\\d",
	        "attachment; filename=\"a_b_c_d\"; "
	        "filename*=UTF-8''a%22b%3Bc%5Cd"},
	    {"x\r\nSet-Cookie: a=b",
	        "attachment; "
	        "filename=\"x__Set-Cookie: a=b\"; "
	        "filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db"},
	    {"caf\xc3\xa9.png",
	        "attachment; filename=\"caf__.png\"; "
	        "filename*=UTF-8''caf%C3%A9.png"},
	};
	for (const auto &c : cases) {
		std::string d = rvl_rest_attachment_disposition(c.name);
		EXPECT_EQ(d, c.disposition);
		EXPECT_EQ(d.find_first_of("\r\n"), std::string::npos);
	}
}

} // namespace
