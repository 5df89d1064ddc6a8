// The success bodies of submissions.

#include <gtest/gtest.h>

#include <string>

#include "base/cbuf.h"
#include "submission/post_reply.h"

namespace {

// Renders replies and compares the whole body, including key order, spacing and the final newline.
// Each reply starts as a copy of one that holds only the rxid and then sets the fields of one kind
// of upload, so a member that appears without being set fails its row.
const char kRxid[] = "00000000-0000-0000-0000-010000000001";

std::string
render(const post_reply &r)
{
	rvl_cbuf_t *out = rvl_cbuf_create(128);
	// The buffer pointer goes in by address, so the call can replace it; out is read only
	// afterwards.
	EXPECT_TRUE(post_reply_render(&out, &r));
	size_t len;
	const char *mem = rvl_cbuf_memory(out, &len);
	// Copied by length before the buffer that owns the memory is destroyed.
	std::string s(mem, len);
	rvl_cbuf_destroy(out);
	return s;
}

TEST(PostReply, Bodies)
{
	post_reply plain = {kRxid};
	post_reply bare = plain;
	// The body is then the rxid alone, with no JSON around it and no newline.
	bare.bare_rxid = true;
	post_reply resource = plain;
	resource.resource = true;
	post_reply attachment = plain;
	// The quotes must come out escaped with backslashes.
	attachment.attachment_name = "log \"1\".txt";
	// Identifiers are written as lowercase hex without prefix or padding: 0x1f becomes "1f".
	attachment.attachment_id = 0x1f;
	attachment.show_object = true;
	attachment.object_id = 0xabc;
	post_reply processed = plain;
	processed.show_object = true;
	processed.object_id = 0x2a;
	processed.fingerprint =
	    "5f148aeb83860e9b85f1ad1ac93ae03d366a5e2fa9b3073d5bbb884c977e6536";
	processed.unique = true;
	// Ready-made JSON members, inserted unescaped; the renderer adds the surrounding braces. The
	// log below is likewise inserted as it stands.
	processed.buckets = R"("b":{"count":0,"token":null})";
	processed.log = "[]";
	// A symbol upload's note names files whose names come from the upload.
	post_reply noted = plain;
	noted.show_object = true;
	noted.object_id = 0x2b;
	noted.note = "no missing symbol of the project matches a\"b.so with "
	             "identifier AB";

	struct {
		post_reply r;
		std::string body;
	} cases[] = {
	    {plain,
	        std::string(R"({"response":"ok","_rxid":")") + kRxid + "\"}\n"},
	    {bare, kRxid},
	    {resource,
	        std::string(R"({"response":"ok","_rxid":")") + kRxid +
	            R"(","resource": "_kv"})" + "\n"},
	    {attachment,
	        std::string(R"({"response":"ok","_rxid":")") + kRxid +
	            R"(","attachment_name": "log \"1\".txt","attachment_id": "1f","object":"abc"})" +
	            "\n"},
	    {processed,
	        std::string(R"({"response":"ok","_rxid":")") + kRxid +
	            R"(","object":"2a","fingerprint":"5f148aeb83860e9b85f1ad1ac93ae03d366a5e2fa9b3073d5bbb884c977e6536",)"
	            R"("unique":true,"buckets":{"b":{"count":0,"token":null}},"log":[]})" +
	            "\n"},
	    {noted,
	        std::string(R"({"response":"ok","_rxid":")") + kRxid +
	            R"(","object":"2b","note":"no missing symbol of the project matches a\"b.so with identifier AB"})" +
	            "\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(render(c.r), c.body);
}

} // namespace
