// Binding on synthetic topologies (hwloc binds nothing for them) and one
// real binding checked with sched_getaffinity.
#include <gtest/gtest.h>
#include <hwloc.h>
#include <json-c/json.h>
#include <sched.h>

#include <vector>

#include "base/config.h"
#include "core/topology.h"
#include "runtime_env.h"

namespace {

using rvl_test::doc;

// Each test loads a machine description and a "pu" block, then asks for reservations by unit name.
// Topology, affinity table and the on/off flag belong to the whole process, so TearDown resets all
// three, or units spawned by later tests would be placed on a machine that does not exist.
class Topology : public ::testing::Test {
protected:
	void
	TearDown() override
	{
		rvl_config_affinity = true;
		rvl_pu_topology_init(nullptr);
		rvl_pu_affinity_init(nullptr);
	}

	void
	load(const char *synthetic, const char *config)
	{
		struct json_object *j =
		    config != nullptr ? doc(config) : nullptr;
		rvl_pu_topology_init(synthetic);
		rvl_pu_affinity_init(j);
		// Drops the only reference taken here; json-c accepts a null pointer, so a load without a
		// configuration needs no test.
		json_object_put(j);
	}

	// The first hardware thread's index of each reservation.
	std::vector<int>
	reserve(const char *name, int n)
	{
		// One bitmap serves all the calls. hwloc gives -1 for the first index of an empty set,
		// which is how a reservation that succeeds without binding shows in the result.
		std::vector<int> first;
		hwloc_bitmap_t set = hwloc_bitmap_alloc();
		for (int i = 0; i < n; i++) {
			EXPECT_TRUE(rvl_pu_reserve(0, name, set));
			first.push_back(hwloc_bitmap_first(set));
		}
		hwloc_bitmap_free(set);
		return first;
	}
};

// Equal loads go to the lower core, so four reservations over cores 2 and 3 alternate and leave a
// load of 2 on each. Both cores are on socket 0, whose load is their sum, 4.
TEST_F(Topology, CoresAreUsedLeastLoadedFirst)
{
	load("pack:2 core:4 pu:2",
	    R"({"pu": {"listener/http": {"core": [2, 3]}}})");
	EXPECT_EQ(rvl_pu_num_cores(), 8);
	EXPECT_EQ(rvl_pu_num_sockets(), 2);
	// Cores reduced to their first hardware thread: core n is PU 2n.
	EXPECT_EQ(reserve("listener/http", 4), (std::vector<int>{4, 6, 4, 6}));
	EXPECT_EQ(rvl_pu_core_load(2), 2u);
	EXPECT_EQ(rvl_pu_socket_load(0), 4u);
	EXPECT_EQ(reserve("unlisted", 1), (std::vector<int>{-1}))
	    << "not bound";
}

TEST_F(Topology, SocketsAlternateAsTheirLoadsGrow)
{
	load("pack:2 core:4 pu:2", R"({"pu": {"x": {"socket": [0, 1]}}})");
	hwloc_bitmap_t set = hwloc_bitmap_alloc();
	// Socket 0 holds hardware threads 0 to 7 and socket 1 starts at 8.
	int expected_first[] = {0, 8, 0, 8};
	for (int first : expected_first) {
		ASSERT_TRUE(rvl_pu_reserve(0, "x", set));
		EXPECT_EQ(hwloc_bitmap_first(set), first);
		EXPECT_EQ(hwloc_bitmap_weight(set), 4)
		    << "one thread of each core";
	}
	hwloc_bitmap_free(set);
}

// Naming cores 0 and 1 for "a" is enough to withhold them from "b"; no unit "a" has to be reserved
// first. They are all the cores socket 0 has.
TEST_F(Topology, SocketWhoseCoresAreAllReservedCannotBind)
{
	load("pack:2 core:2 pu:1",
	    R"({"pu": {"a": {"core": [0, 1]}, "b": {"socket": [0]}}})");
	hwloc_bitmap_t set = hwloc_bitmap_alloc();
	::testing::internal::CaptureStderr();
	EXPECT_FALSE(rvl_pu_reserve(0, "b", set));
	std::string err = ::testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Unable to bind to any cores"), std::string::npos);
	EXPECT_NE(err.find("Unable to affine PU b"), std::string::npos);
	hwloc_bitmap_free(set);
}

TEST_F(Topology, AffinityOffChecksButDoesNotBind)
{
	load("pack:1 core:4 pu:1", R"({"pu": {"x": {"core": [1]}}})");
	rvl_config_affinity = false;
	// The reservation itself must still succeed, which reserve() checks, but the set stays empty
	// although the block names core 1.
	EXPECT_EQ(reserve("x", 1), (std::vector<int>{-1}));
}

using TopologyDeathTest = Topology;

TEST_F(TopologyDeathTest, BadBlocksStopStartUp)
{
	struct {
		const char *block;
		const char *message;
	} cases[] = {
	    {R"({"pu": {"x": 1}})", "PU affinity blocks must be JSON objects"},
	    {R"({"pu": {"x": {"core": [1.5]}}})",
	        "PU core value must be a list of ints"},
	    {R"({"pu": {"x": {"core": 3}}})",
	        "PU core value must be a list of ints"},
	    {R"({"pu": {"x": {"core": []}}})",
	        "Affinity list must not be empty"},
	    {R"({"pu": {"x": {"core": [-1]}}})",
	        "Core values must be non-negative"},
	    {R"({"pu": {"x": {"core": [99999]}}})",
	        "Invalid core number 99999"},
	    {R"({"pu": {"a": {"core": [2]}, "b": {"core": [2]}}})",
	        "Core 2 has been reserved by multiple processing units"},
	    {R"({"pu": {"x": {"core": [0], "socket": [0]}}})",
	        "PUs may only specify core or socket affinity but not both"},
	    {R"({"pu": {"x": {"socket": ["0"]}}})",
	        "PU socket value must be a list of ints"},
	    {R"({"pu": {"x": {"socket": [-2]}}})",
	        "Socket values must be non-negative"},
	    {R"({"pu": {"x": {"socket": [2]}}})", "Invalid socket number 2"},
	};
	// The exit happens in a child process, so a bad block leaves this process's topology alone.
	// The message is matched as a pattern against the child's standard error.
	for (const auto &c : cases)
		EXPECT_EXIT(load("pack:2 core:4 pu:2", c.block),
		    ::testing::ExitedWithCode(1), c.message)
		    << c.block;
}

// Runs as the body of the spawned unit; pid 0 asks for the calling thread's own mask.
void
bound_unit(void *cl)
{
	auto *out = static_cast<cpu_set_t *>(cl);
	sched_getaffinity(0, sizeof(*out), out);
	// The flag is the int right after the mask, so the caller's struct must keep that layout. The
	// release store pairs with the acquire load in the test: once the flag is seen, the mask is
	// complete.
	__atomic_store_n(reinterpret_cast<int *>(out + 1), 1, __ATOMIC_RELEASE);
}

TEST_F(Topology, RealBindingOfAUnit)
{
	load(nullptr, R"({"pu": {"pinned": {"core": [0]}}})");
	// Static because the unit writes to it from another thread, possibly after a timed-out wait
	// has ended the test.
	static struct {
		cpu_set_t set;
		int done;
	} result;
	ASSERT_TRUE(rvl_pu_spawn(bound_unit, &result, 0, 0, "pinned"));
	ASSERT_TRUE(rvl_test::run_until([] {
		return __atomic_load_n(&result.done, __ATOMIC_ACQUIRE) == 1;
	}));
	// One processor even where core 0 has several hardware threads, as a core is reduced to its
	// first.
	EXPECT_EQ(CPU_COUNT(&result.set), 1);
	EXPECT_TRUE(CPU_ISSET(0, &result.set));
}

} // namespace
