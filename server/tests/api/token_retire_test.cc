// An API token changed or deleted while a submission still holds its old
// record (read in an epoch section): the record and its submission bucket
// stay usable until the section ends, and go together after the grace
// period (the leak check at exit shows the bucket is freed then).
#include <gtest/gtest.h>

#include <string>

#include "../access/access_env.h"
#include "base/cbuf.h"
#include "tenancy/project.h"
#include "tenancy/token.h"
#include "tenancy/universe.h"
#include "core/smr.h"

namespace {

class TokenRetire : public access_test::Graph {
protected:
	void
	SetUp() override
	{
		Graph::SetUp();
		int64_t u = universe("acme");
		ASSERT_EQ(user("root", u, "rootpass1", true), "");
		const int64_t root = rvl_user_get(nullptr, "root")->uid.id;
		ASSERT_EQ(create("configuration/project",
		              "{\"universe\":" + std::to_string(u) +
		                  ",\"name\":\"pa\","
		                  "\"owner\":" +
		                  std::to_string(root) + "}"),
		    "");
		rvl_project_t *p =
		    rvl_project_find(rvl_universe_from_id((uint64_t)u), "pa");
		ASSERT_NE(p, nullptr);
		project = p->id;
		owner = root;
	}

	// The API token's object text with one bucket of this name.
	std::string
	token_json(const std::string &bucket)
	{
		return "{\"id\":\"00\",\"project\":" + std::to_string(project) +
		    ",\"owner\":" + std::to_string(owner) +
		    ",\"capabilities\":\"error:post sync:post\",\"metadata\":"
		    "\"{\\\"buckets\\\":{\\\"" +
		    bucket +
		    "\\\":{\\\"timeout\\\":"
		    "600,\\\"attributes\\\":[\\\"hostname\\\"]}}}\"}";
	}

	static std::string
	render(const rvl_token_t *t)
	{
		rvl_cbuf_t *out = rvl_cbuf_create(128);
		EXPECT_TRUE(rvl_token_render_json(&out, t));
		size_t len;
		const char *mem = rvl_cbuf_memory(out, &len);
		std::string text(mem, len);
		rvl_cbuf_destroy(out);
		return text;
	}

	// A token's record as it was made: its own id and the bucket "old".
	static void
	expect_old(
	    const std::string &seen, const std::string &id, const char *name)
	{
		EXPECT_NE(
		    seen.find("\"token\":\"" + id + "\""), std::string::npos)
		    << name << ": " << seen;
		EXPECT_NE(seen.find("\"name\":\"old\""), std::string::npos)
		    << name << ": " << seen;
	}

	// The change that gives a token the one bucket "new".
	static constexpr const char *kNewBucket =
	    "{\"metadata\":\"{\\\"buckets\\\":{\\\"new\\\":{\\\"timeout\\\":60,"
	    "\\\"attributes\\\":[\\\"hostname\\\"]}}}\"}";

	uint64_t project = 0;
	int64_t owner = 0;
};

TEST_F(TokenRetire, OldRecordKeepsItsBucketUntilTheGracePeriod)
{
	const struct {
		const char *name;
		bool change; // else deleted
	} cases[] = {{"changed", true}, {"deleted", false}};
	for (const auto &c : cases) {
		mox_reference_t ref;
		ASSERT_EQ(
		    create("configuration/api_token", token_json("old"), &ref),
		    "")
		    << c.name;
		auto *o = reinterpret_cast<mox_configuration_api_token_t *>(
		    ref.header);
		ASSERT_EQ(o->id.length, (size_t)RVL_SHA256_LEN);
		const std::string id = hex(std::string(
		    reinterpret_cast<const char *>(o->id.data), o->id.length));
		const rvl_token_t *old =
		    rvl_token_get_by_string(id.c_str(), RVL_TOKEN_C_ERROR_POST);
		ASSERT_NE(old, nullptr) << c.name;
		ASSERT_NE(old->sb, nullptr) << c.name;

		rvl_smr_section_t section;
		rvl_smr_begin(&section);
		if (c.change) {
			ASSERT_EQ(mutate(ref.header, kNewBucket), "");
			const rvl_token_t *now = rvl_token_get_by_string(
			    id.c_str(), RVL_TOKEN_C_ERROR_POST);
			ASSERT_NE(now, nullptr);
			EXPECT_NE(now, old);
			EXPECT_NE(render(now).find("\"name\":\"new\""),
			    std::string::npos);
		} else {
			ASSERT_EQ(remove(ref.header), "");
			EXPECT_EQ(rvl_token_get_by_string(
			              id.c_str(), RVL_TOKEN_C_ERROR_POST),
			    nullptr);
		}
		// The submission in flight still reads the old record and its
		// bucket.
		const std::string seen = render(old);
		expect_old(seen, id, c.name);
		rvl_smr_end(&section);
		ASSERT_TRUE(rvl_test::GracePeriod()) << c.name;
	}
}

// A streamed submission reads its token's record (its bucket when it is
// answered) long after the credential check, outside any read section: it
// holds a reference, and the record and its bucket stay whatever happens
// to the token and however many grace periods pass, then go with the
// reference (the leak check at exit shows they do).
TEST_F(TokenRetire, AHeldRecordOutlivesGracePeriodsUntilReleased)
{
	const struct {
		const char *name;
		bool change; // else deleted
	} cases[] = {{"changed", true}, {"deleted", false}};
	for (const auto &c : cases) {
		mox_reference_t ref;
		ASSERT_EQ(
		    create("configuration/api_token", token_json("old"), &ref),
		    "")
		    << c.name;
		auto *o = reinterpret_cast<mox_configuration_api_token_t *>(
		    ref.header);
		const std::string id = hex(std::string(
		    reinterpret_cast<const char *>(o->id.data), o->id.length));
		// Outside any section, as a request's handler is called.
		const rvl_token_t *held =
		    rvl_token_hold(id.c_str(), RVL_TOKEN_C_ERROR_POST);
		ASSERT_NE(held, nullptr) << c.name;
		EXPECT_EQ(
		    rvl_token_hold(id.c_str(), RVL_TOKEN_C_SYMBOL_POST), nullptr)
		    << c.name << ": a capability the token lacks";
		if (c.change) {
			ASSERT_EQ(mutate(ref.header, kNewBucket), "");
		} else {
			ASSERT_EQ(remove(ref.header), "");
			EXPECT_EQ(rvl_token_hold(
			              id.c_str(), RVL_TOKEN_C_ERROR_POST),
			    nullptr)
			    << c.name;
		}
		ASSERT_TRUE(rvl_test::GracePeriod()) << c.name;
		ASSERT_TRUE(rvl_test::GracePeriod()) << c.name;
		// The cache let go of it; the request's reference keeps it.
		EXPECT_EQ(__atomic_load_n(&held->refs.count, __ATOMIC_ACQUIRE),
		    1u)
		    << c.name;
		EXPECT_EQ(held->project->id, project) << c.name;
		const std::string seen = render(held);
		expect_old(seen, id, c.name);
		rvl_token_release(held);
	}
}

// A record still in the cache is held and released like any: the cache's
// reference keeps it.
TEST_F(TokenRetire, ReleasingALiveTokensRecordKeepsItInService)
{
	mox_reference_t ref;
	ASSERT_EQ(create("configuration/api_token", token_json("b"), &ref), "");
	auto *o =
	    reinterpret_cast<mox_configuration_api_token_t *>(ref.header);
	const std::string id = hex(std::string(
	    reinterpret_cast<const char *>(o->id.data), o->id.length));
	for (int i = 0; i < 3; i++) {
		const rvl_token_t *held =
		    rvl_token_hold(id.c_str(), RVL_TOKEN_C_SYNC_POST);
		ASSERT_NE(held, nullptr) << i;
		rvl_token_release(held);
		ASSERT_TRUE(rvl_test::GracePeriod());
	}
	rvl_smr_read_section section;
	const rvl_token_t *t =
	    rvl_token_get_by_string(id.c_str(), RVL_TOKEN_C_ERROR_POST);
	ASSERT_NE(t, nullptr);
	EXPECT_NE(render(t).find("\"name\":\"b\""), std::string::npos);
}

} // namespace
