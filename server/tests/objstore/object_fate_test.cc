// The fate of a finalized object, over every combination of what its
// indexing can leave: the rules that keep an acknowledged report.
#include <gtest/gtest.h>

#include <string>

#include "objstore/object_fate.h"

namespace {

constexpr unsigned kFacts = 9;

rvl_object_fate_facts_t
facts_from_bits(unsigned bits)
{
	rvl_object_fate_facts_t f = {};
	bool *each[kFacts] = {&f.fork, &f.received, &f.backend, &f.awaited,
	    &f.row_written, &f.named, &f.retaining, &f.client_error,
	    &f.orphaning};
	for (unsigned i = 0; i < kFacts; i++)
		*each[i] = (bits >> i) & 1u;
	return f;
}

std::string
describe(const rvl_object_fate_facts_t &f, rvl_object_fate_t fate)
{
	std::string s;
	auto add = [&](bool v, const char *name) {
		if (v)
			s += std::string(name) + " ";
	};
	add(f.fork, "fork");
	add(f.received, "received");
	add(f.backend, "backend");
	add(f.awaited, "awaited");
	add(f.row_written, "row_written");
	add(f.named, "named");
	add(f.retaining, "retaining");
	add(f.client_error, "client_error");
	add(f.orphaning, "orphaning");
	return "{ " + s + "} -> " + rvl_object_fate_name(fate);
}

bool
unlinks(rvl_object_fate_t fate)
{
	return fate == RVL_OBJECT_FATE_REFUSED ||
	    fate == RVL_OBJECT_FATE_PUBLISHED_UNLINKED;
}

// Every combination of the facts, each outcome held to the rules.
TEST(ObjectFate, EveryCombinationKeepsTheRules)
{
	bool reached[RVL_OBJECT_FATE_COUNT] = {};
	for (unsigned bits = 0; bits < (1u << kFacts); bits++) {
		const rvl_object_fate_facts_t f = facts_from_bits(bits);
		const rvl_object_fate_t fate = rvl_object_fate(&f);
		ASSERT_LT((unsigned)fate, (unsigned)RVL_OBJECT_FATE_COUNT);
		reached[fate] = true;
		SCOPED_TRACE(describe(f, fate));
		const bool report = !f.fork && f.received && f.backend;
		const bool stored = rvl_object_fate_stored(fate);

		// Stored means its row is written; a written row and a final
		// name publish it, retained or not as its writer says.
		if (stored) {
			EXPECT_TRUE(f.row_written);
		}
		if (f.row_written && f.named) {
			EXPECT_EQ(fate,
			    f.retaining ? RVL_OBJECT_FATE_PUBLISHED
			                : RVL_OBJECT_FATE_PUBLISHED_UNLINKED);
		}

		// A received report whose row is written is stored, whoever
		// waits and whatever the rename's failure says.
		if (report && f.row_written) {
			EXPECT_TRUE(stored);
		}

		// An acknowledged report is unlinked only with its row
		// written, or when its bytes are proven malformed; kept when
		// its failure is not proven the client's, set aside only when
		// it is.
		if (report && !f.awaited) {
			if (unlinks(fate)) {
				EXPECT_TRUE(f.row_written || f.client_error);
			}
			if (!f.row_written && !f.client_error) {
				EXPECT_EQ(fate, RVL_OBJECT_FATE_KEPT);
			}
			if (fate == RVL_OBJECT_FATE_SET_ASIDE) {
				EXPECT_TRUE(f.client_error);
			}
			if (!f.row_written && f.client_error && f.orphaning) {
				EXPECT_EQ(fate, RVL_OBJECT_FATE_SET_ASIDE);
			}
		}

		// One whose client waits is refused whole when not stored
		// and no row of it stands.
		if (f.awaited && !stored && !f.row_written) {
			EXPECT_EQ(fate, RVL_OBJECT_FATE_REFUSED);
		}

		// Only a received report on disk is kept for a later indexing;
		// only a main object is moved aside.
		if (!report) {
			EXPECT_NE(fate, RVL_OBJECT_FATE_KEPT);
			EXPECT_NE(fate, RVL_OBJECT_FATE_KEPT_INDEXED);
		}
		if (fate == RVL_OBJECT_FATE_SET_ASIDE) {
			EXPECT_TRUE(!f.fork && f.orphaning);
		}
		// Whatever the object (a received report, a fork, a main
		// object that is no received report, one without a backend),
		// a written row keeps its file: it is unlinked only when its
		// retention lets it go (its row then marked deleted).
		if (f.row_written) {
			EXPECT_NE(fate, RVL_OBJECT_FATE_REFUSED);
			if (unlinks(fate)) {
				EXPECT_EQ(
				    fate, RVL_OBJECT_FATE_PUBLISHED_UNLINKED);
				EXPECT_TRUE(f.named && !f.retaining);
			}
		}
		// What its writer retains or sets aside is unlinked only when
		// refused to a client that waits.
		if (fate == RVL_OBJECT_FATE_REFUSED && !f.awaited) {
			EXPECT_FALSE(f.retaining || f.orphaning);
		}
	}
	for (unsigned i = 0; i < RVL_OBJECT_FATE_COUNT; i++) {
		EXPECT_TRUE(reached[i])
		    << rvl_object_fate_name((rvl_object_fate_t)i);
	}
}

// The paths a report takes, each with the outcome it is known by.
TEST(ObjectFate, KnownPathsTakeTheirOutcome)
{
	struct Case {
		const char *what;
		rvl_object_fate_facts_t facts;
		rvl_object_fate_t fate;
	};
	// fork, received, backend, awaited, row_written, named, retaining,
	// client_error, orphaning
	const Case cases[] = {
	    {"acknowledged, indexed and retained",
	        {false, true, true, false, true, true, true, false, false},
	        RVL_OBJECT_FATE_PUBLISHED},
	    {"acknowledged, sampled out",
	        {false, true, true, false, true, true, false, false, false},
	        RVL_OBJECT_FATE_PUBLISHED_UNLINKED},
	    {"acknowledged, column database failed",
	        {false, true, true, false, false, false, false, false, false},
	        RVL_OBJECT_FATE_KEPT},
	    {"acknowledged, malformed, published",
	        {false, true, true, false, false, false, false, true, false},
	        RVL_OBJECT_FATE_REFUSED},
	    {"acknowledged, malformed, found at a start",
	        {false, true, true, false, false, false, true, true, true},
	        RVL_OBJECT_FATE_SET_ASIDE},
	    {"acknowledged, row written, rename failed",
	        {false, true, true, false, true, false, true, false, false},
	        RVL_OBJECT_FATE_KEPT_INDEXED},
	    // The rename's failure marked the request's: the row stands all
	    // the same, and the file with it.
	    {"acknowledged, row written, rename failed as the client's",
	        {false, true, true, false, true, false, false, true, false},
	        RVL_OBJECT_FATE_KEPT_INDEXED},
	    {"acknowledged, set aside asked, storage failed",
	        {false, true, true, false, false, false, true, false, true},
	        RVL_OBJECT_FATE_KEPT},
	    {"awaited, row written, rename failed",
	        {false, true, true, true, true, false, true, false, false},
	        RVL_OBJECT_FATE_KEPT_INDEXED},
	    {"awaited, storage failed",
	        {false, true, true, true, false, false, false, false, false},
	        RVL_OBJECT_FATE_REFUSED},
	    {"awaited, never committed (staged)",
	        {false, false, true, true, false, false, false, false, false},
	        RVL_OBJECT_FATE_REFUSED},
	    {"transacted file loaded at a start",
	        {false, false, true, false, true, true, true, false, false},
	        RVL_OBJECT_FATE_PUBLISHED},
	    {"loaded object failed, set aside by the retention masks",
	        {false, false, true, false, false, false, true, false, true},
	        RVL_OBJECT_FATE_SET_ASIDE},
	    {"fork failed",
	        {true, false, true, false, false, false, false, false, false},
	        RVL_OBJECT_FATE_REFUSED},
	    {"fork failed, set aside by the retention masks",
	        {true, false, true, false, false, false, true, false, true},
	        RVL_OBJECT_FATE_LEFT},
	    {"fork written, rename failed",
	        {true, false, true, false, true, false, false, false, false},
	        RVL_OBJECT_FATE_LEFT},
	    {"fork written, rename failed, its client waits",
	        {true, false, true, true, true, false, false, false, false},
	        RVL_OBJECT_FATE_LEFT},
	    {"stored object indexed again, row written, rename failed",
	        {false, false, true, false, true, false, false, false, false},
	        RVL_OBJECT_FATE_LEFT},
	    {"no backend, failed",
	        {false, true, false, false, false, false, false, false, false},
	        RVL_OBJECT_FATE_REFUSED},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(rvl_object_fate(&c.facts), c.fate)
		    << c.what << ": "
		    << rvl_object_fate_name(rvl_object_fate(&c.facts));
	}
}

} // namespace
