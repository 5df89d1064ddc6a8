// Mutation mode: with "indexing"."mutate" every selected object gets its
// receive time as time stamp and a fresh random fingerprint. Its own
// program, since the object subsystem starts once per process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <set>
#include <string>

#include "objstore/disk_object.h"
#include "object_fixture.h"

using rvl_test::AttributeHarness;
using rvl_test::Objects;
using rvl_test::Published;

namespace {

// "mutate_freq" above 100 means every object.
const bool configured =
    (rvl_test::objects_config = "{\"indexing\": {\"cores\": 1, \"mutate\": "
                                "true, \"mutate_freq\": 150}}",
        true);

// The content is a decimal time stamp.
void
json_handler(rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	char text[32] = {};
	size_t n = obj->buf->size < 31 ? (size_t)obj->buf->size : 31;
	if (!rvl_disk_buffer_read(obj->buf, text, n, 0, error) ||
	    !rvl_object_writer_store_timestamp(
	        w, strtoull(text, nullptr, 10), error))
		rvl_object_writer_abort(w);
}

const rvl_object_adapter_t json_adapter = {
    json_handler, RVL_OBJECT_FORMAT_JSON};
RVL_OBJECT_ADAPTER(json_adapter);

} // namespace

TEST_F(Objects, MutatedObjectsTakeTheReceiveTimeAndAFreshFingerprint)
{
	ASSERT_TRUE(configured);
	uint64_t now = (uint64_t)time(nullptr);
	std::set<std::string> fingerprints;
	// A past time stamp, which is kept without mutation, and one an hour
	// ahead: both become the receive time.
	for (uint64_t stamp : {now - 86400, now + 3600, now - 86400}) {
		Published p =
		    submit(RVL_OBJECT_FORMAT_JSON, std::to_string(stamp));
		ASSERT_TRUE(p.ok) << p.error;
		std::lock_guard<std::mutex> g(AttributeHarness::get().mutex());
		auto &row = project.rows[p.id];
		ASSERT_TRUE(std::holds_alternative<uint64_t>(
		    row["timestamp.received"]));
		EXPECT_EQ(std::get<uint64_t>(row["timestamp"]),
		    std::get<uint64_t>(row["timestamp.received"]));
		ASSERT_TRUE(
		    std::holds_alternative<std::string>(row["fingerprint"]));
		const std::string &f =
		    std::get<std::string>(row["fingerprint"]);
		EXPECT_EQ(f.size(), 64u);
		EXPECT_EQ(
		    f.find_first_not_of("0123456789abcdef"), std::string::npos)
		    << f;
		fingerprints.insert(f);
	}
	EXPECT_EQ(fingerprints.size(), 3u) << "every object draws its own";
}
