// Units, groups, dispatchers and point-to-point sends on real threads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "runtime_env.h"

using rvl_test::maintenance;
using rvl_test::run_until;

namespace {

std::string
thread_comm(pid_t tid)
{
	std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
	std::string s;
	std::getline(f, s);
	return s;
}

rvl_pu_group_t *
group(const char *name, unsigned int n)
{
	rvl_pu_group_t *g = rvl_pu_group_spawn(nullptr, nullptr, n,
	    RVL_PU_WORKLOAD_CPU, RVL_PU_F_EPOLL | RVL_PU_F_SMR, name);
	EXPECT_NE(g, nullptr);
	return g;
}

// A task that blocks its unit until released, recording where it ran.
struct gate {
	std::atomic<bool> open{false};
	std::atomic<int> ran_on{-1};
	std::atomic<bool> started{false};
};

// Gates outlive the tests: a released task may still be reading its gate.
gate &
new_gate()
{
	static std::deque<gate> &gates = *new std::deque<gate>();
	return gates.emplace_back();
}

void *
blocking_task(rvl_pu_task_t *, void *cl)
{
	auto *g = static_cast<gate *>(cl);
	g->ran_on = (int)rvl_pu_current()->gid;
	g->started = true;
	while (!g->open)
		usleep(1000);
	return nullptr;
}

TEST(Unit, MaintenanceIsUnitZeroNamedAfterItsNumber)
{
	EXPECT_EQ(maintenance->id, 0u);
	EXPECT_STREQ(rvl_pu_name(maintenance), "maintenance");
	EXPECT_EQ(thread_comm(maintenance->pid), "ravlend/0");
	EXPECT_EQ(rvl_pu_current(), maintenance);
}

TEST(Unit, GroupMembersShareTheNameWithConsecutiveIds)
{
	rvl_pu_group_t *g = group("rvldb", 4);
	ASSERT_EQ(g->n_active, 4u);
	std::vector<uint32_t> ids;
	for (unsigned int i = 0; i < 4; i++) {
		rvl_pu_t *pu = g->active[i];
		EXPECT_STREQ(pu->name, "rvldb");
		EXPECT_EQ(pu->gid, i);
		EXPECT_EQ(pu->group, g);
		EXPECT_EQ(
		    thread_comm(pu->pid), "ravlend/" + std::to_string(pu->id));
		ids.push_back(pu->id);
	}
	std::sort(ids.begin(), ids.end());
	for (unsigned int i = 1; i < 4; i++)
		EXPECT_EQ(ids[i], ids[0] + i);
	EXPECT_EQ(
	    rvl_pu_group_spawn(nullptr, nullptr, 0, 0, RVL_PU_F_EPOLL, "empty")
	        ->n_active,
	    0u);
}

TEST(Fifo, IdleMembersAreWokenInOrder)
{
	rvl_pu_group_t *g = group("fifo", 3);
	rvl_pu_dispatch_t *dp =
	    rvl_pu_dispatch_create(g, RVL_PU_SCHED_FIFO, nullptr);
	ASSERT_NE(dp, nullptr);
	gate &first = new_gate(), &second = new_gate();

	ASSERT_TRUE(rvl_pu_sched(dp, blocking_task, &first, nullptr));
	ASSERT_TRUE(run_until([&] { return first.started.load(); }));
	// Member 0 has not gone idle: the next task wakes member 1.
	ASSERT_TRUE(rvl_pu_sched(dp, blocking_task, &second, nullptr));
	ASSERT_TRUE(run_until([&] { return second.started.load(); }));
	EXPECT_EQ(first.ran_on, 0);
	EXPECT_EQ(second.ran_on, 1);
	first.open = second.open = true;
}

void *
counting_task(rvl_pu_task_t *, void *cl)
{
	++*static_cast<std::atomic<int> *>(cl);
	return nullptr;
}

// A member whose round ends while tasks are still queued takes them, even
// when the put that queued them, finding both members busy, woke the other
// one, still held by its task: the tasks never wait for a busy member while
// one is free. The woken member is chosen at random, so the case is played
// several times.
TEST(Fifo, AMemberEndingItsRoundTakesTheTasksLeftQueued)
{
	rvl_pu_group_t *g = group("leftover", 2);
	rvl_pu_dispatch_t *dp =
	    rvl_pu_dispatch_create(g, RVL_PU_SCHED_FIFO, nullptr);
	ASSERT_NE(dp, nullptr);
	auto *ran = new std::atomic<int>(0); // read by members after the test
	for (int round = 0; round < 12; round++) {
		gate &held = new_gate(), &released = new_gate();
		ASSERT_TRUE(rvl_pu_sched(dp, blocking_task, &held, nullptr));
		ASSERT_TRUE(run_until([&] { return held.started.load(); }));
		ASSERT_TRUE(
		    rvl_pu_sched(dp, blocking_task, &released, nullptr));
		ASSERT_TRUE(run_until([&] { return released.started.load(); }));
		ASSERT_NE(held.ran_on, released.ran_on);
		int before = *ran;
		ASSERT_TRUE(rvl_pu_sched(dp, counting_task, ran, nullptr));
		released.open = true;
		EXPECT_TRUE(run_until([&] { return *ran == before + 1; }, 5000))
		    << "round " << round
		    << ": the task waited for the held member";
		held.open = true;
		ASSERT_TRUE(run_until([&] {
			return g->active[0]->write.state == 0 &&
			    g->active[1]->write.state == 0;
		}));
	}
}

std::vector<intptr_t> joined;

void
record_join(void *v)
{
	EXPECT_EQ(rvl_pu_current(), maintenance) << "joins run on the master";
	joined.push_back((intptr_t)v);
}

void *
returns_closure(rvl_pu_task_t *, void *cl)
{
	return cl;
}

void *
returns_pending(rvl_pu_task_t *, void *)
{
	return RVL_PU_TASK_PENDING;
}

TEST(Fifo, ResultsJoinOnTheMasterInOrder)
{
	rvl_pu_group_t *g = group("joins", 1);
	rvl_pu_dispatch_t *dp =
	    rvl_pu_dispatch_create(g, RVL_PU_SCHED_FIFO, nullptr);
	joined.clear();

	for (intptr_t v = 1; v <= 100; v++)
		ASSERT_TRUE(
		    rvl_pu_sched(dp, returns_closure, (void *)v, record_join));
	ASSERT_TRUE(rvl_pu_sched(dp, returns_closure, nullptr, record_join));
	ASSERT_TRUE(run_until([] { return joined.size() == 100; }));
	for (intptr_t v = 1; v <= 100; v++)
		EXPECT_EQ(joined[(size_t)v - 1], v);

	ASSERT_TRUE(rvl_pu_sched(dp, returns_pending, nullptr, nullptr));
	ASSERT_TRUE(run_until([&] { return g->active[0]->write.load == 1; }));
	usleep(20000);
	EXPECT_EQ(joined.size(), 100u) << "a null result has no join";
}

TEST(Fifo, FullRingIsRefused)
{
	rvl_pu_group_t *g = group("fullfifo", 1);
	rvl_pu_dispatch_t *dp =
	    rvl_pu_dispatch_create(g, RVL_PU_SCHED_FIFO, nullptr);
	gate &hold = new_gate();

	ASSERT_TRUE(rvl_pu_sched(dp, blocking_task, &hold, nullptr));
	ASSERT_TRUE(run_until([&] { return hold.started.load(); }));
	int accepted = 0;
	while (rvl_pu_sched(dp, returns_closure, nullptr, nullptr))
		accepted++;
	EXPECT_EQ(accepted, 4095);
	hold.open = true;
}

// Tasks queued while the master runs a round of its loop (here, a
// point-to-point task it sent itself) wake their members when the round
// ends, once per member: more dispatchers than the round's list of
// wake-ups holds, joins that queue the next task, and members of both
// policies; every task runs and every join comes back.
constexpr int kRoundDispatchers = 80;
constexpr int kRoundChain = 30;

struct round_chain {
	rvl_pu_dispatch_t *dp;
	int left;
	std::atomic<int> *finished;
};

void
round_join(void *cl)
{
	auto *c = static_cast<round_chain *>(cl);
	if (--c->left > 0)
		EXPECT_TRUE(rvl_pu_sched(c->dp, returns_closure, c, round_join));
	else
		++*c->finished;
}

void *
round_start(rvl_pu_task_t *, void *cl)
{
	auto *chains = static_cast<round_chain *>(cl);
	for (int i = 0; i < kRoundDispatchers; i++)
		for (int k = 0; k < 2; k++)
			EXPECT_TRUE(rvl_pu_sched(chains[2 * i + k].dp,
			    returns_closure, &chains[2 * i + k], round_join));
	return nullptr;
}

TEST(Fifo, TasksQueuedDuringARoundWakeTheirMembersWhenItEnds)
{
	rvl_pu_group_t *g = group("rounds", 2);
	auto *finished = new std::atomic<int>(0);
	auto *chains = new round_chain[2 * kRoundDispatchers];
	rvl_pu_sched_ll_t cf = {4};
	for (int i = 0; i < kRoundDispatchers; i++) {
		rvl_pu_dispatch_t *dp = i % 2 == 0
		    ? rvl_pu_dispatch_create(g, RVL_PU_SCHED_FIFO, nullptr)
		    : rvl_pu_dispatch_create(g, RVL_PU_SCHED_LL, &cf);
		ASSERT_NE(dp, nullptr);
		for (int k = 0; k < 2; k++)
			chains[2 * i + k] = {dp, kRoundChain, finished};
	}

	rvl_pu_send(rvl_pu_current(), round_start, chains, nullptr);
	ASSERT_TRUE(run_until(
	    [&] { return *finished == 2 * kRoundDispatchers; }, 20000))
	    << *finished << " of " << 2 * kRoundDispatchers
	    << " chains finished";
	// Left behind, never freed, should a unit hang on them.
}

TEST(LowLatency, LeastLoadedMemberFromTheCursor)
{
	rvl_pu_group_t *g = group("ll", 3);
	rvl_pu_sched_ll_t cf = {4};
	rvl_pu_dispatch_t *dp = rvl_pu_dispatch_create(g, RVL_PU_SCHED_LL, &cf);
	ASSERT_NE(dp, nullptr);

	// The members are idle; their loads are set by hand for the choice.
	int32_t loads[] = {2, 0, 1};
	for (int i = 0; i < 3; i++)
		__atomic_store_n(
		    &g->active[i]->write.load, loads[i], __ATOMIC_RELAXED);
	gate &a = new_gate();
	ASSERT_TRUE(rvl_pu_sched(dp, blocking_task, &a, nullptr));
	ASSERT_TRUE(run_until([&] { return a.started.load(); }));
	EXPECT_EQ(a.ran_on, 1);
	a.open = true;
	ASSERT_TRUE(run_until([&] { return g->active[1]->write.load == 0; }));

	for (int i = 0; i < 3; i++)
		__atomic_store_n(
		    &g->active[i]->write.load, 4, __ATOMIC_RELAXED);
	EXPECT_FALSE(rvl_pu_sched(dp, returns_closure, nullptr, nullptr))
	    << "every member saturated";
	for (int i = 0; i < 3; i++)
		__atomic_store_n(
		    &g->active[i]->write.load, 0, __ATOMIC_RELAXED);
}

// A member ring holds "concurrency" tasks whatever the value; the load rule
// is unchanged.
TEST(LowLatency, RingHoldsConcurrencyTasks)
{
	for (int concurrency : {1, 3, 4, 5}) {
		rvl_pu_group_t *g = group("llring", 1);
		rvl_pu_sched_ll_t cf = {concurrency};
		rvl_pu_dispatch_t *dp =
		    rvl_pu_dispatch_create(g, RVL_PU_SCHED_LL, &cf);
		ASSERT_NE(dp, nullptr);

		joined.clear();
		ASSERT_TRUE(
		    rvl_pu_sched(dp, returns_closure, (void *)7, record_join))
		    << "concurrency " << concurrency;
		ASSERT_TRUE(run_until([] { return joined.size() == 1; }));

		gate &hold = new_gate();
		ASSERT_TRUE(rvl_pu_sched(dp, blocking_task, &hold, nullptr));
		ASSERT_TRUE(run_until([&] { return hold.started.load(); }));
		int accepted = 0;
		while (rvl_pu_sched(dp, returns_closure, nullptr, nullptr))
			accepted++;
		// The running task counts one load; the ring is never the limit.
		if (concurrency > 1)
			EXPECT_GE(accepted, concurrency)
			    << "concurrency " << concurrency;
		else
			EXPECT_EQ(accepted, 0);
		hold.open = true;
	}
}

// A pipe whose read event is registered on the unit that runs watch_pipe;
// `seen` counts the handler's runs.
struct watched_pipe {
	int fd[2] = {-1, -1};
	std::atomic<bool> ready{false};
	std::atomic<int> seen{0};
};

void
pipe_readable(rvl_io_event_t *ev, unsigned int)
{
	auto *p = *static_cast<watched_pipe **>(rvl_io_event_payload(ev));
	char b[64];
	while (read(ev->fd, b, sizeof b) > 0) {
	}
	rvl_io_event_mask(ev, RVL_IO_EVENT_READ);
	++p->seen;
}

void *
watch_pipe(rvl_pu_task_t *, void *cl)
{
	auto *p = static_cast<watched_pipe *>(cl);
	rvl_io_event_t *ev =
	    rvl_io_event_fd(p->fd[0], pipe_readable, nullptr, sizeof(p), 0);
	*static_cast<watched_pipe **>(rvl_io_event_payload(ev)) = p;
	EXPECT_TRUE(rvl_io_event_add(&rvl_pu_current()->notify, ev,
	    RVL_IO_EVENT_READ));
	p->ready = true;
	return nullptr;
}

// Left behind, never freed: a unit may still run its event.
watched_pipe &
pipe_on(rvl_pu_t *unit)
{
	auto *p = new watched_pipe;
	EXPECT_EQ(pipe2(p->fd, O_NONBLOCK | O_CLOEXEC), 0);
	rvl_pu_send(unit, watch_pipe, p, nullptr);
	EXPECT_TRUE(run_until([p] { return p->ready.load(); }));
	return *p;
}

// Tasks of which each ends only once the next one is queued: a unit fed
// without pause, as a submission unit is by a new connection per request.
struct stream {
	std::atomic<int> queued{0}, started{0};
	std::atomic<bool> stop{false};
};

void *
streamed_task(rvl_pu_task_t *, void *cl)
{
	auto *s = static_cast<stream *>(cl);
	int me = ++s->started;
	while (s->queued.load() <= me && !s->stop)
		usleep(100);
	return nullptr;
}

void *
self_feeding_task(rvl_pu_task_t *, void *cl)
{
	auto *s = static_cast<stream *>(cl);
	++s->started;
	if (!s->stop) {
		++s->queued;
		rvl_pu_send(rvl_pu_current(), self_feeding_task, s, nullptr);
	}
	return nullptr;
}

// A member whose next task is always queued before the current one ends
// still serves its other events between tasks: its connections would
// otherwise wait for the stream of tasks to stop.
TEST(LowLatency, AMemberFedWithoutPauseServesItsOtherEvents)
{
	rvl_pu_group_t *g = group("stream", 1);
	rvl_pu_sched_ll_t cf = {2};
	rvl_pu_dispatch_t *dp = rvl_pu_dispatch_create(g, RVL_PU_SCHED_LL, &cf);
	ASSERT_NE(dp, nullptr);
	watched_pipe &p = pipe_on(g->active[0]);
	auto *s = new stream; // read by the member after the test
	while (s->queued < 2000 && p.seen == 0) {
		ASSERT_TRUE(rvl_pu_sched(dp, streamed_task, s, nullptr));
		int n = ++s->queued;
		if (n == 5)
			ASSERT_EQ(write(p.fd[1], "x", 1), 1);
		ASSERT_TRUE(run_until([&] { return s->started == n; }));
	}
	s->stop = true;
	EXPECT_EQ(p.seen, 1) << "after " << s->queued << " tasks";
	EXPECT_LT(s->queued, 2000);
}

// The same for tasks sent point to point, here by each task to its own
// unit.
TEST(PointToPoint, AUnitFedWithoutPauseServesItsOtherEvents)
{
	rvl_pu_group_t *g = group("ptp_stream", 1);
	watched_pipe &p = pipe_on(g->active[0]);
	auto *s = new stream; // read by the unit after the test
	rvl_pu_send(g->active[0], self_feeding_task, s, nullptr);
	ASSERT_TRUE(run_until([&] { return s->started >= 5; }));
	ASSERT_EQ(write(p.fd[1], "x", 1), 1);
	EXPECT_TRUE(run_until([&] { return p.seen == 1; }, 5000))
	    << "after " << s->started << " tasks";
	EXPECT_GT(s->started, 5);
	s->stop = true;
}

std::atomic<int> ptp_runs;
std::atomic<int> ptp_target_seen{-1};

void *
ptp_value(rvl_pu_task_t *t, void *cl)
{
	ptp_target_seen = (int)rvl_pu_current()->id;
	EXPECT_EQ(t->context.sender, maintenance);
	return (void *)((intptr_t)cl * 2);
}

void *
ptp_pending_once(rvl_pu_task_t *, void *)
{
	return ++ptp_runs == 1 ? RVL_PU_TASK_PENDING : nullptr;
}

void *
ptp_noop(rvl_pu_task_t *, void *)
{
	return nullptr;
}

TEST(PointToPoint, JoinRunsBackOnTheSender)
{
	rvl_pu_group_t *g = group("ptp", 1);
	rvl_pu_t *target = g->active[0];
	joined.clear();

	rvl_pu_send(target, ptp_value, (void *)21, record_join);
	ASSERT_TRUE(run_until([] { return joined.size() == 1; }));
	EXPECT_EQ(joined[0], 42);
	EXPECT_EQ(ptp_target_seen, (int)target->id);
}

TEST(PointToPoint, PendingTaskRunsAgainOnlyAfterTheNextSend)
{
	rvl_pu_group_t *g = group("ptp2", 1);
	rvl_pu_t *target = g->active[0];
	ptp_runs = 0;

	rvl_pu_send(target, ptp_pending_once, nullptr, nullptr);
	ASSERT_TRUE(run_until([] { return ptp_runs == 1; }));
	usleep(50000);
	EXPECT_EQ(ptp_runs, 1);
	rvl_pu_send(target, ptp_noop, nullptr, nullptr);
	ASSERT_TRUE(run_until([] { return ptp_runs == 2; }));
}

// "Completion, then the next request": each join sends the next request to
// the same unit, while that unit does the same in the other direction.
constexpr int kEchoes = 64;
constexpr int kEchoRounds = 200;

struct echo {
	rvl_pu_t *target;
	int left;
	std::atomic<int> *finished;
};

void *
echo_back(rvl_pu_task_t *, void *cl)
{
	return cl;
}

void
echo_join(void *cl)
{
	auto *e = static_cast<echo *>(cl);
	if (--e->left > 0)
		rvl_pu_send(e->target, echo_back, e, echo_join);
	else
		++*e->finished;
}

void *
echo_start(rvl_pu_task_t *, void *cl)
{
	auto *echoes = static_cast<echo *>(cl);
	for (int i = 0; i < kEchoes; i++)
		rvl_pu_send(echoes[i].target, echo_back, &echoes[i], echo_join);
	return nullptr;
}

TEST(PointToPoint, JoinsThatSendBackNeverDeadlock)
{
	rvl_pu_group_t *g = group("echo", 2);
	rvl_pu_t *a = g->active[0], *b = g->active[1];
	// Left behind, never freed, should a unit hang on them.
	auto *finished = new std::atomic<int>(0);
	auto *from_a = new echo[kEchoes], *from_b = new echo[kEchoes];
	for (int i = 0; i < kEchoes; i++) {
		from_a[i] = {b, kEchoRounds, finished};
		from_b[i] = {a, kEchoRounds, finished};
	}

	rvl_pu_send(a, echo_start, from_a, nullptr);
	rvl_pu_send(b, echo_start, from_b, nullptr);
	ASSERT_TRUE(run_until([&] { return *finished == 2 * kEchoes; }, 20000))
	    << *finished << " of " << 2 * kEchoes << " echoes finished";
	delete finished;
	delete[] from_a;
	delete[] from_b;
}

// Many units sending to one without pause, each from inside its rounds,
// and the results joining back on them: every task runs once and every
// join comes back, whether a send found the target's wake-up due, taken,
// or waiting for the end of the sender's round.
constexpr int kFloodSenders = 4;
constexpr int kFloodTasks = 3000;
constexpr int kFloodBursts = 20;

struct flood {
	rvl_pu_t *target;
	std::atomic<int> ran{0};
	std::atomic<int> joined{0};
	std::atomic<int> bursts{0};
};

void *
flood_task(rvl_pu_task_t *, void *cl)
{
	++static_cast<flood *>(cl)->ran;
	return cl;
}

void *flood_burst(rvl_pu_task_t *, void *cl);

void
flood_join(void *cl)
{
	++static_cast<flood *>(cl)->joined;
}

// A burst of sends in one round, then the next burst sent to itself: the
// sender's following rounds interleave with the joins coming back.
void *
flood_burst(rvl_pu_task_t *, void *cl)
{
	auto *f = static_cast<flood *>(cl);
	for (int i = 0; i < kFloodTasks / kFloodBursts; i++)
		rvl_pu_send(f->target, flood_task, f, flood_join);
	if (++f->bursts % kFloodBursts != 0)
		rvl_pu_send(rvl_pu_current(), flood_burst, f, nullptr);
	return nullptr;
}

TEST(PointToPoint, AFloodFromSeveralUnitsIsAllRunAndJoined)
{
	rvl_pu_group_t *senders = group("flood_from", kFloodSenders);
	rvl_pu_group_t *target = group("flood_to", 1);
	static flood f; // read by the units after the test
	f.target = target->active[0];
	for (int i = 0; i < kFloodSenders; i++)
		rvl_pu_send(senders->active[i], flood_burst, &f, nullptr);
	constexpr int all = kFloodSenders * kFloodTasks;
	EXPECT_TRUE(run_until([] { return f.joined == all; }, 60000))
	    << f.ran << " ran, " << f.joined << " joined of " << all;
	EXPECT_EQ(f.ran, all);
	EXPECT_EQ(f.bursts, kFloodSenders * kFloodBursts);
}

// The count an event descriptor holds, read without taking it.
long
eventfd_count(int fd)
{
	std::ifstream f("/proc/self/fdinfo/" + std::to_string(fd));
	for (std::string line; std::getline(f, line);)
		if (line.rfind("eventfd-count:", 0) == 0)
			return std::stol(line.substr(14), nullptr, 16);
	return -1;
}

// Tasks sent to a unit busy with another are queued behind one wake-up:
// the first send writes it, the others find it due. The unit takes them
// all in its next round.
TEST(PointToPoint, ABurstToABusyUnitWakesItOnce)
{
	rvl_pu_group_t *g = group("ptp_burst", 1);
	rvl_pu_t *target = g->active[0];
	gate &busy = new_gate();
	rvl_pu_send(target, blocking_task, &busy, nullptr);
	ASSERT_TRUE(run_until([&] { return busy.started.load(); }));
	ASSERT_EQ(eventfd_count(target->ptp.send.fd), 0);

	static std::atomic<int> ran;
	ran = 0;
	for (int i = 0; i < 100; i++)
		rvl_pu_send(target, counting_task, &ran, nullptr);
	EXPECT_EQ(eventfd_count(target->ptp.send.fd), 1);
	EXPECT_EQ(ran, 0);
	busy.open = true;
	ASSERT_TRUE(run_until([] { return ran == 100; }));
	// Each wake-up was taken: the next send wakes the unit again.
	rvl_pu_send(target, counting_task, &ran, nullptr);
	EXPECT_TRUE(run_until([] { return ran == 101; }));
}

} // namespace

namespace {

// A unit that queues a task to another unit and then blocks until that task
// has run must not hold the other unit's wake-up: each wait the runtime
// provides writes what the unit's round deferred before it blocks. A waiter
// runs as a task on one unit (so inside a round of its loop), sends the
// answering task to a second unit and waits for the answer through one of
// the waits; the test gives up after a while and wakes the waiter itself,
// which then reports that no answer came.
struct waiter {
	rvl_pu_t *helper;
	const struct wait_row *row;
	std::atomic<bool> answered{false};
	std::atomic<bool> give_up{false};
	std::atomic<bool> done{false};
	bool answered_first = false;
	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	watched_pipe *wake; // read end watched by the waiting unit's loop
};

bool
waiter_over(waiter *w)
{
	return w->answered || w->give_up;
}

void
waiter_poke(waiter *w)
{
	pthread_mutex_lock(&w->mutex);
	pthread_cond_broadcast(&w->cond);
	pthread_mutex_unlock(&w->mutex);
	EXPECT_EQ(write(w->wake->fd[1], "x", 1), 1);
}

void *
answer_task(rvl_pu_task_t *, void *cl)
{
	auto *w = static_cast<waiter *>(cl);
	w->answered = true;
	waiter_poke(w);
	return nullptr;
}

struct wait_row {
	const char *name;
	void (*wait)(waiter *w);
};

const wait_row wait_rows[] = {
    {"condition",
        [](waiter *w) {
	        pthread_mutex_lock(&w->mutex);
	        while (!waiter_over(w))
		        rvl_pu_cond_wait(&w->cond, &w->mutex);
	        pthread_mutex_unlock(&w->mutex);
        }},
    {"condition with a deadline",
        [](waiter *w) {
	        pthread_mutex_lock(&w->mutex);
	        while (!waiter_over(w)) {
		        struct timespec until;
		        clock_gettime(CLOCK_REALTIME, &until);
		        until.tv_sec += 3600;
		        rvl_pu_cond_timedwait(&w->cond, &w->mutex, &until);
	        }
	        pthread_mutex_unlock(&w->mutex);
        }},
    {"sleep",
        [](waiter *w) {
	        while (!waiter_over(w))
		        rvl_pu_sleep_us(1000);
        }},
    {"yield",
        [](waiter *w) {
	        while (!waiter_over(w))
		        rvl_pu_yield();
        }},
    {"poll",
        [](waiter *w) {
	        struct pollfd p = {w->wake->fd[0], POLLIN, 0};
	        while (!waiter_over(w))
		        rvl_pu_poll(&p, 1, -1);
        }},
    {"the unit's own loop",
        [](waiter *w) {
	        while (!waiter_over(w))
		        rvl_io_iterate(&rvl_pu_current()->notify, -1);
        }},
    {"a thread's end",
        [](waiter *w) {
	        pthread_t t;
	        ASSERT_EQ(pthread_create(
	                      &t, nullptr,
	                      [](void *cl) -> void * {
		                      auto *w = static_cast<waiter *>(cl);
		                      while (!waiter_over(w))
			                      usleep(1000);
		                      return nullptr;
	                      },
	                      w),
	            0);
	        rvl_pu_join_thread(t, nullptr);
        }},
};

void *
wait_for_answer(rvl_pu_task_t *, void *cl)
{
	auto *w = static_cast<waiter *>(cl);
	rvl_pu_send(w->helper, answer_task, w, nullptr);
	w->row->wait(w);
	w->answered_first = w->answered;
	w->done = true;
	return nullptr;
}

TEST(PointToPoint, AUnitWaitingForTheUnitItSentToHoldsNoWakeUp)
{
	rvl_pu_group_t *g = group("ptp_wait", 2);
	rvl_pu_t *unit = g->active[0];
	for (const wait_row &row : wait_rows) {
		SCOPED_TRACE(row.name);
		// Read by the units after the test.
		static std::deque<waiter> &waiters = *new std::deque<waiter>();
		waiter *w = &waiters.emplace_back();
		w->helper = g->active[1];
		w->row = &row;
		w->wake = &pipe_on(unit);
		rvl_pu_send(unit, wait_for_answer, w, nullptr);
		if (!run_until([w] { return w->done.load(); }, 5000)) {
			w->give_up = true;
			waiter_poke(w);
			ASSERT_TRUE(run_until([w] { return w->done.load(); }));
		}
		EXPECT_TRUE(w->answered_first)
		    << "the waiting unit held the helper's wake-up";
	}
}

// A round holds no wake-up behind work whose length is not known: what one
// task deferred is written before the round's next task runs. The first
// task of a round sends to a helper; the last one waits for the helper's
// answer without any wait of the runtime's (a busy loop, as a long batch
// of work would), right after the sending task or after many short ones.
struct long_round {
	rvl_pu_t *helper;
	waiter w;
	std::atomic<int> ran{0};
};

void *
long_round_send(rvl_pu_task_t *, void *cl)
{
	auto *r = static_cast<long_round *>(cl);
	rvl_pu_send(r->helper, answer_task, &r->w, nullptr);
	return nullptr;
}

void *
long_round_step(rvl_pu_task_t *, void *cl)
{
	++static_cast<long_round *>(cl)->ran;
	return nullptr;
}

void *
long_round_last(rvl_pu_task_t *, void *cl)
{
	auto *r = static_cast<long_round *>(cl);
	while (!waiter_over(&r->w))
		sched_yield();
	r->w.answered_first = r->w.answered;
	r->w.done = true;
	return nullptr;
}

TEST(PointToPoint, ARoundHoldsNoWakeUpBehindItsNextTask)
{
	const struct {
		int steps;
		const char *group;
	} rounds[] = {{0, "ptp_long0"}, {1, "ptp_long1"}, {200, "ptp_long200"}};
	for (const auto &round : rounds) {
		const int steps = round.steps;
		SCOPED_TRACE(steps);
		rvl_pu_group_t *g = group(round.group, 2);
		rvl_pu_t *unit = g->active[0];
		// Read by the units after the test.
		long_round *r = new long_round;
		r->helper = g->active[1];
		r->w.wake = &pipe_on(unit);
		// The unit is held in one round while the next one's tasks
		// queue.
		gate &busy = new_gate();
		rvl_pu_send(unit, blocking_task, &busy, nullptr);
		ASSERT_TRUE(run_until([&] { return busy.started.load(); }));
		rvl_pu_send(unit, long_round_send, r, nullptr);
		for (int i = 0; i < steps; i++)
			rvl_pu_send(unit, long_round_step, r, nullptr);
		rvl_pu_send(unit, long_round_last, r, nullptr);
		busy.open = true;
		if (!run_until([r] { return r->w.done.load(); }, 5000)) {
			r->w.give_up = true;
			ASSERT_TRUE(run_until([r] { return r->w.done.load(); }));
		}
		EXPECT_EQ(r->ran, steps);
		EXPECT_TRUE(r->w.answered_first)
		    << "the round held its wake-up behind its next task";
	}
}

} // namespace

namespace {

// A wake-up that one unit holds back in its round never delays another
// sender's: a unit sends to a helper and then stays in its round (a busy
// loop, as a long computation would) until the helper has run a task the
// test sends it from outside any round. The test's send finds the helper's
// wake-up held and writes it itself.
struct held_elsewhere {
	rvl_pu_t *helper;
	std::atomic<bool> sent{false};
	std::atomic<bool> helper_ran{false};
	std::atomic<bool> give_up{false};
	std::atomic<bool> done{false};
	bool ran_first = false;
};

void *
held_noop(rvl_pu_task_t *, void *)
{
	return nullptr;
}

void *
held_mark(rvl_pu_task_t *, void *cl)
{
	static_cast<held_elsewhere *>(cl)->helper_ran = true;
	return nullptr;
}

void *
held_send_then_stay(rvl_pu_task_t *, void *cl)
{
	auto *h = static_cast<held_elsewhere *>(cl);
	rvl_pu_send(h->helper, held_noop, nullptr, nullptr);
	h->sent = true;
	while (!h->helper_ran && !h->give_up)
		sched_yield();
	h->ran_first = h->helper_ran;
	h->done = true;
	return nullptr;
}

TEST(PointToPoint, AWakeUpHeldInOneRoundDelaysNoOtherSender)
{
	rvl_pu_group_t *g = group("ptp_held", 2);
	static held_elsewhere *h = new held_elsewhere; // read by the units
	h->helper = g->active[1];
	rvl_pu_send(g->active[0], held_send_then_stay, h, nullptr);
	ASSERT_TRUE(run_until([] { return h->sent.load(); }));
	rvl_pu_send(h->helper, held_mark, h, nullptr);
	if (!run_until([] { return h->done.load(); }, 5000)) {
		h->give_up = true;
		ASSERT_TRUE(run_until([] { return h->done.load(); }));
	}
	EXPECT_TRUE(h->ran_first)
	    << "the helper waited for the other sender's round to end";
}

} // namespace
