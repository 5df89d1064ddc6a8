// Rule tables replaced while other units evaluate against them: a reader
// sees the old or the new ruleset whole, and nothing is freed under it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "../core/runtime_env.h"
#include "callstack_fixture.h"

using namespace rvl_test;

namespace {

constexpr int kReaders = 2;
constexpr int kEvaluations = 5000;

struct Shared {
	rvl_callstack_rules_t *rules;
	// A frame sees the old ruleset, the new one, or both while the new one
	// is linked before the old one goes: any mix of the two drops.
	std::vector<std::string> answers;
	std::atomic<int> done{0};
	std::atomic<int> wrong{0};
};

void *
evaluate_many(rvl_pu_task_t *, void *cl)
{
	auto *s = static_cast<Shared *>(cl);
	for (int i = 0; i < kEvaluations; i++) {
		rvl_callstack_t *cs = make_stack(
		    {{"f", "app"}, {"g", "app"}, {"main", "app"}}, s->rules);
		rvl_error_t e = {};
		if (!rvl_callstack_evaluate(cs, 0, &e) ||
		    std::find(s->answers.begin(), s->answers.end(),
		        signature(cs)) == s->answers.end())
			s->wrong++;
		rvl_callstack_destroy(cs);
	}
	s->done++;
	return nullptr;
}

TEST(CallstackRulesConcurrency, ReplacedWhileEvaluated)
{
	Shared s;
	Rules project;
	s.rules = project.list;
	s.answers = {expected_signature({{"g", "app"}, {"main", "app"}}),
	    expected_signature({{"f", "app"}, {"main", "app"}}),
	    expected_signature({{"main", "app"}}),
	    expected_signature({{"f", "app"}, {"g", "app"}, {"main", "app"}})};
	const char *versions[2] = {
	    R"([{"actions":"i","function":"^f$"},{"actions":"p","object":"app"}])",
	    R"([{"actions":"i","function":"^g$"},{"actions":"l","source":"x"}])",
	};
	project.put("dedup", versions[0]);

	rvl_pu_group_t *g = rvl_pu_group_spawn(nullptr, nullptr, kReaders, 0,
	    RVL_PU_F_EPOLL | RVL_PU_F_SMR, "object/index");
	ASSERT_NE(g, nullptr);
	for (int i = 0; i < kReaders; i++)
		rvl_pu_send(g->active[i], evaluate_many, &s, nullptr);

	// The maintenance unit replaces the ruleset as the deduplication
	// handler does, letting grace periods pass between changes.
	int replaced = 0;
	while (s.done < kReaders) {
		rvl_callstack_ruleset_t *rs =
		    make_ruleset("dedup", versions[++replaced % 2]);
		ASSERT_NE(rs, nullptr);
		rvl_callstack_rules_replace(project.list, rs);
		run_until([] { return false; }, 1);
	}
	EXPECT_EQ(s.wrong, 0);
	EXPECT_GT(replaced, 1);
}

} // namespace
