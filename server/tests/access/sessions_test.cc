// Login sessions: tokens, lookups, destruction from several units at once.
#include "access_env.h"

#include <ctype.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>

#include "core/pu.h"
#include "core/smr.h"

namespace {

std::string
token_of(const rvl_session_t *s)
{
	return std::string(rvl_session_token_get(s), RVL_SESSION_TOKEN_LEN);
}

TEST(Sessions, TokensLookupsAndActions)
{
	rvl_session_t *s =
	    rvl_session_create(nullptr, 0, "127.0.0.1:1", nullptr);
	ASSERT_NE(s, nullptr);
	std::string t = token_of(s);
	for (char c : t)
		EXPECT_TRUE(
		    isxdigit((unsigned char)c) && !isupper((unsigned char)c))
		    << t;
	rvl_session_stat_t st;
	rvl_session_stat(&st, s);
	EXPECT_EQ(st.actions, 1u);
	EXPECT_EQ(st.uid, -1);
	EXPECT_STREQ(st.metadata, "127.0.0.1:1");
	EXPECT_EQ(rvl_session_user_get(s), nullptr);
	EXPECT_EQ(rvl_session_get(t.c_str()), s);
	EXPECT_EQ(rvl_session_get(t.c_str()), s);
	rvl_session_stat(&st, s);
	EXPECT_EQ(st.actions, 3u);
	EXPECT_EQ(rvl_session_get(t.substr(1).c_str()), nullptr);
	EXPECT_EQ(rvl_session_get((t + "0").c_str()), nullptr);
	EXPECT_EQ(rvl_session_get(std::string(32, '0').c_str()), nullptr);
	EXPECT_EQ(rvl_session_get(nullptr), nullptr);

	std::set<std::string> tokens{t};
	for (int i = 0; i < 100; i++) {
		rvl_session_t *o =
		    rvl_session_create(nullptr, 0, nullptr, nullptr);
		EXPECT_TRUE(tokens.insert(token_of(o)).second);
		rvl_session_destroy(o);
	}
	rvl_session_destroy(s);
	EXPECT_EQ(rvl_session_get(t.c_str()), nullptr);
}

// Two logouts of one session racing on two units: one destroys it, the
// other finds it gone, and the process goes on.
TEST(Sessions, DestroyedTwiceFromTwoUnits)
{
	static rvl_pu_group_t *g = rvl_pu_group_spawn(nullptr, nullptr, 2,
	    RVL_PU_WORKLOAD_CPU, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "sessions");
	ASSERT_NE(g, nullptr);
	for (int round = 0; round < 50; round++) {
		rvl_session_t *s =
		    rvl_session_create(nullptr, 0, nullptr, nullptr);
		ASSERT_NE(s, nullptr);
		std::string t = token_of(s);
		std::atomic<int> done{0};
		(void)s;
		std::atomic<int> found{0};
		struct job {
			std::string token;
			std::atomic<int> *found, *done;
		} j = {t, &found, &done};
		for (int u = 0; u < 2; u++)
			rvl_pu_send(
			    g->active[u],
			    [](rvl_pu_task_t *, void *cl) -> void * {
				    auto *j = static_cast<job *>(cl);
				    // Both look it up, as two logout requests
				    // would, and only then both destroy it.
				    rvl_smr_section_t section;
				    rvl_smr_begin(&section);
				    rvl_session_t *s =
				        rvl_session_get(j->token.c_str());
				    (*j->found)++;
				    while (j->found->load() < 2)
					    ;
				    rvl_session_destroy(s);
				    rvl_smr_end(&section);
				    (*j->done)++;
				    return nullptr;
			    },
			    &j, nullptr);
		ASSERT_TRUE(rvl_test::run_until(
		    [&] { return done.load() == 2; }, 10000));
		EXPECT_EQ(rvl_session_get(t.c_str()), nullptr);
	}
}

// A request that keeps its session past its read section holds a
// reference, taken inside the section: however the session ends and
// however many grace periods pass, the record stays readable until the
// release, and goes with it (the leak check at exit shows it does). A
// reference on a live session leaves it in service.
TEST(Sessions, AHeldSessionOutlivesGracePeriodsUntilReleased)
{
	const struct {
		const char *name;
		unsigned int (*end)(rvl_session_t *);
	} cases[] = {
	    {"destroyed", [](rvl_session_t *s) {
		     rvl_session_destroy(s);
		     return 1u;
	     }},
	    {"its user's ended",
	        [](rvl_session_t *) { return rvl_session_destroy_uid(-1); }},
	    {"all ended",
	        [](rvl_session_t *) { return rvl_session_destroy_all(); }},
	    {"still live", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		rvl_session_t *s =
		    rvl_session_create(nullptr, 0, "127.0.0.1:2", nullptr);
		ASSERT_NE(s, nullptr);
		const std::string t = token_of(s);
		rvl_session_t *held;
		{
			rvl_smr_read_section section;
			held = rvl_session_get(t.c_str());
			rvl_session_ref(held);
		}
		ASSERT_EQ(held, s);
		if (c.end != nullptr) {
			EXPECT_GE(c.end(s), 1u);
			EXPECT_EQ(rvl_session_get(t.c_str()), nullptr);
		}
		ASSERT_TRUE(rvl_test::GracePeriod());
		ASSERT_TRUE(rvl_test::GracePeriod());
		EXPECT_EQ(token_of(held), t);
		rvl_session_stat_t st;
		rvl_session_stat(&st, held);
		EXPECT_STREQ(st.metadata, "127.0.0.1:2");
		EXPECT_EQ(st.uid, -1);
		rvl_session_release(held);
		if (c.end == nullptr) {
			ASSERT_TRUE(rvl_test::GracePeriod());
			EXPECT_EQ(rvl_session_get(t.c_str()), s);
			rvl_session_destroy(s);
		}
	}
	ASSERT_TRUE(rvl_test::GracePeriod());
}

} // namespace
