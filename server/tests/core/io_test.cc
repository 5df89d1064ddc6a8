// The event loop of the test's unit: edge-triggered readiness, moving
// events between units, end-of-iteration callbacks, timers, signals and
// file watches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "../temp_dir.h"
#include "core/timer.h"
#include "runtime_env.h"

using rvl_test::maintenance;
using rvl_test::run_until;

namespace {

std::vector<unsigned int> seen_masks;

// Leaves the reported bits standing, where record_unit clears them with rvl_io_event_mask. The
// accumulation test relies on this: its second mask must still hold the first one's read bit.
void
record_mask(rvl_io_event_t *, unsigned int mask)
{
	seen_masks.push_back(mask);
}

void
fill_send_buffer(int fd)
{
	char buf[65536] = {};
	// Short writes are positive too, so this stops only when the socket refuses more. The
	// descriptor must be non-blocking, or the last write would hang instead of returning -1.
	while (write(fd, buf, sizeof(buf)) > 0) {
	}
}

TEST(Event, ReadinessAccumulatesUntilCleared)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
	// Filled before the event is added: the socket is then not writable, and the first report
	// carries read alone although write was asked for as well.
	fill_send_buffer(sv[0]);
	rvl_io_event_t *ev = rvl_io_event_fd(sv[0], record_mask, nullptr, 0, 0);
	ASSERT_TRUE(rvl_io_event_add(
	    &maintenance->notify, ev, RVL_IO_EVENT_READ | RVL_IO_EVENT_WRITE));
	seen_masks.clear();

	ASSERT_EQ(write(sv[1], "x", 1), 1);
	ASSERT_TRUE(run_until([] { return seen_masks.size() == 1; }));
	EXPECT_EQ(seen_masks[0], RVL_IO_EVENT_READ);

	// The peer drains: writable now, and read was never cleared.
	char buf[65536];
	while (read(sv[1], buf, sizeof(buf)) > 0) {
	}
	ASSERT_TRUE(run_until([] { return seen_masks.size() == 2; }));
	EXPECT_EQ(seen_masks[1], RVL_IO_EVENT_READ | RVL_IO_EVENT_WRITE);

	rvl_io_event_destroy(ev);
	close(sv[1]);
}

TEST(Event, PeerCloseIsReadableAndCloseWhenAsked)
{
	// The mask asked for is also the mask expected. A peer's close comes back as plain readability
	// unless the event was added with RVL_IO_EVENT_CLOSE.
	for (unsigned int mask :
	    {RVL_IO_EVENT_READ, RVL_IO_EVENT_READ | RVL_IO_EVENT_CLOSE}) {
		int sv[2];
		ASSERT_EQ(
		    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
		rvl_io_event_t *ev =
		    rvl_io_event_fd(sv[0], record_mask, nullptr, 0, 0);
		ASSERT_TRUE(rvl_io_event_add(&maintenance->notify, ev, mask));
		seen_masks.clear();
		close(sv[1]);
		ASSERT_TRUE(run_until([] { return !seen_masks.empty(); }));
		EXPECT_EQ(seen_masks[0], mask);
		rvl_io_event_destroy(ev);
	}
}

// -1 means that no handler has run yet. Atomic because the handler runs on the spawned unit's
// thread while the test's thread polls the value.
std::atomic<int> handled_on{-1};

void
record_unit(rvl_io_event_t *ev, unsigned int)
{
	char c;
	// The pipe is emptied before the read bit is cleared: with edge-triggered readiness, bytes
	// left behind would not by themselves raise another report.
	while (read(ev->fd, &c, 1) > 0) {
	}
	rvl_io_event_mask(ev, RVL_IO_EVENT_READ);
	// Stored last, so once the test sees the value the handler has finished with the descriptor
	// and the event.
	handled_on = (int)rvl_pu_current()->id;
}

// Carries the event to the destination unit and the answer back; done is atomic because one thread
// sets it and another polls it.
struct move_req {
	rvl_io_event_t *ev;
	std::atomic<bool> done{false};
};

void *
pin_here(rvl_pu_task_t *, void *cl)
{
	auto *m = static_cast<move_req *>(cl);
	// Runs as a task on the destination unit, because rvl_pu_current() must name that unit for the
	// event to be pinned to its loop.
	EXPECT_TRUE(rvl_io_event_pin(
	    &rvl_pu_current()->notify, m->ev, RVL_IO_EVENT_READ));
	m->done = true;
	return nullptr;
}

TEST(Event, FloatedEventMovesToAnotherUnit)
{
	rvl_pu_group_t *g = rvl_pu_group_spawn(
	    nullptr, nullptr, 1, 0, RVL_PU_F_EPOLL | RVL_PU_F_SMR, "mover");
	int p[2];
	ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
	rvl_io_event_t *ev = rvl_io_event_fd(p[0], record_unit, nullptr, 0, 0);
	ASSERT_TRUE(
	    rvl_io_event_add(&maintenance->notify, ev, RVL_IO_EVENT_READ));
	// The maintenance unit gives the event up before the task is sent, so the two units never hold
	// it at once.
	ASSERT_TRUE(rvl_io_event_float(&maintenance->notify, ev));

	// Static storage lets the captureless lambda below read it. It also keeps the address given to
	// the other unit valid if an assertion returns early.
	static move_req m;
	m.ev = ev;
	rvl_pu_send(g->active[0], pin_here, &m, nullptr);
	ASSERT_TRUE(run_until([] { return m.done.load(); }));
	// Reset before the write, so that a value from an earlier call cannot end the wait below.
	handled_on = -1;
	ASSERT_EQ(write(p[1], "x", 1), 1);
	ASSERT_TRUE(run_until([] { return handled_on != -1; }));
	EXPECT_EQ(handled_on, (int)g->active[0]->id);
	close(p[1]);
}

std::vector<std::string> steps;

void
recur_step(void *cl)
{
	steps.push_back(static_cast<const char *>(cl));
}

// t is the heap timer that event_arms_timer created. It is destroyed from its own callback, so
// nothing may touch it after the last line.
void
timer_step(rvl_io_timer_t *t)
{
	steps.push_back("timer");
	rvl_io_recur(recur_step, (void *)"recur from timer");
	rvl_io_timer_destroy(t);
}

void
event_arms_timer(rvl_io_event_t *ev, unsigned int)
{
	char c;
	while (read(ev->fd, &c, 1) > 0) {
	}
	rvl_io_event_mask(ev, RVL_IO_EVENT_READ);
	steps.push_back("event");
	rvl_io_recur(recur_step, (void *)"recur from event");
	rvl_io_timer_t *t = rvl_io_timer_delay_create(0, timer_step, 0);
	// A failed ASSERT in a handler returns from the handler only; the failure is recorded and the
	// test body goes on.
	ASSERT_NE(t, nullptr);
	ASSERT_TRUE(rvl_io_timer_arm(t));
}

// A zero delay timer armed by an event fires in the same iteration, before
// the end-of-iteration callbacks; callbacks queued by timers run too.
TEST(Loop, IterationOrder)
{
	int p[2];
	ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
	rvl_io_event_t *ev =
	    rvl_io_event_fd(p[0], event_arms_timer, nullptr, 0, 0);
	ASSERT_TRUE(
	    rvl_io_event_add(&maintenance->notify, ev, RVL_IO_EVENT_READ));
	steps.clear();
	ASSERT_EQ(write(p[1], "x", 1), 1);
	// The wait ends at the first step, yet the comparison that follows wants all four. It holds
	// only if the timer and both callbacks ran in the iteration that handled the event.
	ASSERT_TRUE(run_until([] { return !steps.empty(); }));
	// "recur from event" was queued first but comes out last: the end-of-iteration callbacks run
	// newest first.
	EXPECT_EQ(steps,
	    (std::vector<std::string>{
	        "event", "timer", "recur from timer", "recur from event"}));

	// The wheel that held the timer, emptied, stays.
	rvl_timerset *wheel = maintenance->reltimerset;
	ASSERT_NE(wheel, nullptr);
	rvl_io_iterate(&maintenance->notify, 0);
	EXPECT_EQ(maintenance->reltimerset, wheel);
	rvl_io_event_destroy(ev);
	close(p[1]);
}

int timer_fired;

void
count_timer(rvl_io_timer_t *)
{
	// A plain int will do here, unlike handled_on: these timers are armed on the test's own thread
	// and fire while it runs its loop.
	timer_fired++;
}

TEST(Timer, ArmDisarmRefusals)
{
	// The loop is not run in this test, so the delays of 100 and 1000 seconds cannot expire; only
	// return values and the armed state are checked.
	rvl_io_timer_t t;
	ASSERT_TRUE(rvl_io_timer_delay_init(&t, 100, count_timer));
	// Disarming a timer that was never armed is refused, as is arming it twice two lines further
	// on.
	EXPECT_FALSE(rvl_io_timer_disarm(&t));
	EXPECT_TRUE(rvl_io_timer_arm(&t));
	EXPECT_FALSE(rvl_io_timer_arm(&t));
	EXPECT_TRUE(rvl_io_timer_is_armed(&t));
	EXPECT_TRUE(rvl_io_timer_reset(&t, 1000));
	EXPECT_TRUE(rvl_io_timer_is_armed(&t));
	// Floating takes the armed timer off its unit, so it counts as disarmed until it is pinned
	// again.
	EXPECT_TRUE(rvl_io_timer_float(&t));
	EXPECT_FALSE(rvl_io_timer_is_armed(&t));
	EXPECT_TRUE(rvl_io_timer_pin(&t));
	// The timer lives on this stack frame. A wheel still holding it after the return would point
	// at dead memory, so deinit has to leave it disarmed.
	rvl_io_timer_deinit(&t);
	EXPECT_FALSE(rvl_io_timer_is_armed(&t));
}

TEST(Timer, RealDelayFiresAfterWholeSeconds)
{
	rvl_io_timer_t t;
	timer_fired = 0;
	ASSERT_TRUE(rvl_io_timer_delay_init(&t, 1, count_timer));
	ASSERT_TRUE(rvl_io_timer_arm(&t));
	// The 3000 ms allow a one-second delay to be rounded up to whole seconds without failing the
	// test.
	ASSERT_TRUE(run_until([] { return timer_fired == 1; }, 3000));
	EXPECT_FALSE(rvl_io_timer_is_armed(&t));
}

// A unit's wheels are made with it, kept, and need no descriptor: with no
// descriptor left to the process, a timer of either clock, armed after its
// wheel emptied, arms and fires.
TEST(Timer, ArmingNeedsNoDescriptor)
{
	struct clock_case {
		const char *name;
		bool deadline;
	};
	for (const clock_case &c : {clock_case{"delay", false},
	         clock_case{"deadline", true}}) {
		SCOPED_TRACE(c.name);
		rvl_io_iterate(&maintenance->notify, 0); // wheels emptied
		ASSERT_NE(maintenance->reltimerset, nullptr);
		ASSERT_NE(maintenance->abstimerset, nullptr);
		rvl_io_timer_t t;
		timer_fired = 0;
		// A deadline in the current second and a delay of 0 are both due at once, so the single
		// iteration below is enough to fire either.
		if (c.deadline)
			ASSERT_TRUE(rvl_io_timer_deadline_init(
			    &t, (int64_t)time(nullptr), count_timer));
		else
			ASSERT_TRUE(rvl_io_timer_delay_init(&t, 0, count_timer));
		struct rlimit old;
		ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
		struct rlimit none = old;
		// Only the soft limit drops to 0: new descriptors are refused while open ones keep
		// working, and the untouched hard limit lets the process raise it again.
		none.rlim_cur = 0;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
		// The result is kept and checked only after the limit is restored. An ASSERT here would
		// return with the limit still at 0, and later tests could open nothing.
		bool armed = rvl_io_timer_arm(&t);
		if (armed)
			rvl_io_iterate(&maintenance->notify, 0);
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
		EXPECT_TRUE(armed);
		EXPECT_EQ(timer_fired, 1);
		rvl_io_timer_deinit(&t);
	}
}

// A whole multiple of the epoch, which puts the wheel's clock exactly at the start of one.
constexpr int64_t kEpochStart = 100 * (int64_t)RVL_TIMERSET_EPOCH;

// Has the signature of clock_gettime but ignores the clock asked for and gives one fixed time, so
// a wheel using it never advances.
int
epoch_start_clock(clockid_t, struct timespec *tp)
{
	tp->tv_sec = kEpochStart;
	tp->tv_nsec = 0;
	return 0;
}

// The loop's wait is what wakes a unit for its timers: without a timer it
// has no bound; with one it ends when the timer's second comes (a deadline
// far away is looked at again within RVL_TIMERSET_DEADLINE_WAIT_MS), and
// waits without a bound of their own end for the timer.
TEST(Timer, TheLoopsWaitEndsForTheNextTimer)
{
	rvl_io_iterate(&maintenance->notify, 0);
	// -1 is the time-out with which epoll_wait waits without end: no timer is armed.
	EXPECT_EQ(rvl_io_timers_wait_ms(), -1);

	// A day ahead on a wheel whose cursors all stand at zero (its clock
	// at the start of an epoch): the wheel runs next in 4096 s.
	rvl_timerset day_wheel;
	ASSERT_TRUE(rvl_timerset_init(
	    &day_wheel, RVL_TIMER_DEADLINE_CLOCK, epoch_start_clock));
	rvl_timerset *unit_wheel = maintenance->abstimerset;
	// Swapped in so that arming a deadline, and the computed wait, use the wheel with the fixed
	// clock instead of the real one.
	maintenance->abstimerset = &day_wheel;
	rvl_io_timer_t far;
	ASSERT_TRUE(rvl_io_timer_deadline_init(
	    &far, kEpochStart + 86400, count_timer));
	ASSERT_TRUE(rvl_io_timer_arm(&far));
	// The wheel alone would allow 4096 s, or 4096000 ms, and the timer is 86400 s away; the cap on
	// deadline waits is what comes back.
	EXPECT_EQ(rvl_io_timers_wait_ms(), RVL_TIMERSET_DEADLINE_WAIT_MS);
	// The timer leaves day_wheel before the unit gets its own wheel back. Both are locals, so the
	// unit must refer to neither once the test ends.
	rvl_io_timer_deinit(&far);
	maintenance->abstimerset = unit_wheel;

	rvl_io_timer_t t;
	timer_fired = 0;
	ASSERT_TRUE(rvl_io_timer_delay_init(&t, 1, count_timer));
	ASSERT_TRUE(rvl_io_timer_arm(&t));
	int bound = rvl_io_timers_wait_ms();
	// Part of the second may already have passed, so any value from 0 (due now) to 1000 ms is
	// right.
	EXPECT_GE(bound, 0);
	EXPECT_LE(bound, 1000);
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	// The loop is asked to wait without a bound (-1), so the timer itself has to end the wait; the
	// 30 s limit is looked at only between iterations.
	while (timer_fired == 0 && std::chrono::steady_clock::now() < end)
		rvl_io_iterate(&maintenance->notify, -1);
	EXPECT_EQ(timer_fired, 1);
	EXPECT_FALSE(rvl_io_timer_is_armed(&t));
	EXPECT_EQ(rvl_io_timers_wait_ms(), -1);
}

std::vector<int> signals_seen;

void
on_signal(rvl_io_signal_t *, const struct signalfd_siginfo *info)
{
	signals_seen.push_back((int)info->ssi_signo);
}

TEST(Signal, DescriptorDeliversBlockedSignals)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	// Blocked before it is raised: an unblocked SIGUSR2 would take its default action and end the
	// process instead of waiting for the signal descriptor.
	ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
	rvl_io_signal_t *s = rvl_io_signal_create(on_signal, &set, 0);
	ASSERT_NE(s, nullptr);
	ASSERT_TRUE(rvl_io_signal_add(&maintenance->notify, s));
	signals_seen.clear();
	ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
	ASSERT_TRUE(run_until([] { return !signals_seen.empty(); }));
	EXPECT_EQ(signals_seen[0], SIGUSR2);
	// The event is reached through s, so it has to be destroyed before s is freed.
	rvl_io_event_destroy(s->event);
	free(s);
}

TEST(Watch, FlagTranslation)
{
	// Asking for a move covers both halves of a rename. On the way back both halves carry
	// RVL_IO_FS_MOVE, but only an arrival adds RVL_IO_FS_MOVED_TO.
	EXPECT_EQ(rvl_io_fs_mask_to_inotify(RVL_IO_FS_MOVE),
	    IN_MOVED_FROM | IN_MOVED_TO);
	EXPECT_EQ(rvl_io_fs_flags_from_inotify(IN_MOVED_TO),
	    RVL_IO_FS_MOVED_TO | RVL_IO_FS_MOVE);
	EXPECT_EQ(rvl_io_fs_flags_from_inotify(IN_MOVED_FROM), RVL_IO_FS_MOVE);
	EXPECT_EQ(rvl_io_fs_flags_from_inotify(IN_CLOSE_WRITE),
	    RVL_IO_FS_CLOSE_WRITE);
}

std::vector<std::pair<std::string, unsigned long>> watched;

void
on_watch(rvl_io_fs_t *, const char *, const char *name, unsigned long flags)
{
	watched.emplace_back(name != nullptr ? name : "", flags);
}

TEST(Watch, DirectoryEvents)
{
	rvl_test::TempDir scratch, elsewhere;
	const std::string &dir = scratch.path();
	rvl_io_fs_t *fs = rvl_io_fs_create(&maintenance->notify);
	ASSERT_NE(fs, nullptr);
	ASSERT_TRUE(rvl_io_fs_listen(fs, dir.c_str(),
	    RVL_IO_FS_DELETE | RVL_IO_FS_MOVE | RVL_IO_FS_CLOSE_WRITE,
	    on_watch));
	// The refused path leaves fs usable: the events below still arrive through the first watch.
	EXPECT_FALSE(rvl_io_fs_listen(
	    fs, "/nonexistent/dir", RVL_IO_FS_CREATE, on_watch));

	watched.clear();
	// Creating and writing the file are not in the mask listened for; only the close after writing
	// is, hence exactly one record.
	FILE *f = fopen((dir + "/a").c_str(), "w");
	fputs("data", f);
	fclose(f);
	ASSERT_TRUE(run_until([] { return watched.size() == 1; }));
	EXPECT_EQ(watched[0],
	    std::make_pair(std::string("a"), RVL_IO_FS_CLOSE_WRITE));

	// Made outside the watched directory, so that its own close gives no record and the rename
	// into the directory is the only thing reported.
	std::string outside = elsewhere.file("b");
	f = fopen(outside.c_str(), "w");
	fclose(f);
	ASSERT_EQ(rename(outside.c_str(), (dir + "/b").c_str()), 0);
	ASSERT_TRUE(run_until([] { return watched.size() == 2; }));
	EXPECT_EQ(watched[1],
	    std::make_pair(
	        std::string("b"), RVL_IO_FS_MOVED_TO | RVL_IO_FS_MOVE));

	ASSERT_EQ(unlink((dir + "/a").c_str()), 0);
	ASSERT_TRUE(run_until([] { return watched.size() == 3; }));
	EXPECT_EQ(
	    watched[2], std::make_pair(std::string("a"), RVL_IO_FS_DELETE));
}

TEST(Socket, PreparationByDomainAndWorkload)
{
	// Reduces an option to on or off. TCP_DEFER_ACCEPT holds a time rather than a flag, so any
	// non-zero value counts as on.
	auto opt = [](int fd, int level, int name) {
		int v = 0;
		socklen_t l = sizeof(v);
		EXPECT_EQ(getsockopt(fd, level, name, &v, &l), 0);
		return v != 0;
	};
	int u = rvl_io_socket(RVL_PU_WORKLOAD_IDLE, AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(u, 0);
	EXPECT_TRUE(fcntl(u, F_GETFL) & O_NONBLOCK);
	EXPECT_TRUE(fcntl(u, F_GETFD) & FD_CLOEXEC);
	EXPECT_FALSE(opt(u, SOL_SOCKET, SO_REUSEADDR));
	close(u);

	int t = rvl_io_socket(RVL_PU_WORKLOAD_IDLE, AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(t, 0);
	EXPECT_TRUE(opt(t, SOL_SOCKET, SO_REUSEADDR));
	EXPECT_TRUE(opt(t, IPPROTO_TCP, TCP_NODELAY));
	EXPECT_TRUE(opt(t, IPPROTO_TCP, TCP_DEFER_ACCEPT));
	EXPECT_TRUE(opt(t, SOL_SOCKET, SO_KEEPALIVE));
	close(t);

	// The workload changes only part of the preparation: Nagle's delay stays off, but keep-alive
	// is left out for a network unit.
	t = rvl_io_socket(RVL_PU_WORKLOAD_NETWORK, AF_INET, SOCK_STREAM, 0);
	EXPECT_TRUE(opt(t, IPPROTO_TCP, TCP_NODELAY));
	EXPECT_FALSE(opt(t, SOL_SOCKET, SO_KEEPALIVE));
	close(t);
}

// A connection accepted on a listening socket (made, as every listener's,
// for the idle workload) is non-blocking and close-on-exec, without Nagle's
// delay, and sends keep-alive probes only for the idle workload; the
// kernel's own view is the oracle.
TEST(Socket, AcceptedConnectionsAreReadyForTheirWorkload)
{
	auto opt = [](int fd, int level, int name) {
		int v = 0;
		socklen_t l = sizeof(v);
		EXPECT_EQ(getsockopt(fd, level, name, &v, &l), 0);
		return v != 0;
	};
	// accepting is a set of workload bits. The first case holds the idle bit among others and
	// expects keep-alive; the second lacks it and does not.
	const struct {
		uint32_t accepting;
		bool keepalive;
	} cases[] = {
	    {RVL_PU_WORKLOAD_NETWORK | RVL_PU_WORKLOAD_CPU |
	            RVL_PU_WORKLOAD_RT | RVL_PU_WORKLOAD_IDLE,
	        true},
	    {RVL_PU_WORKLOAD_CPU, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "accepting " << c.accepting);
		int l = rvl_io_socket(
		    RVL_PU_WORKLOAD_IDLE, AF_INET, SOCK_STREAM, 0);
		ASSERT_GE(l, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof a;
		ASSERT_EQ(bind(l, (struct sockaddr *)&a, sizeof a), 0);
		ASSERT_EQ(listen(l, 4), 0);
		// The zeroed address asked for port 0, so the kernel picked a free one; this reads it back
		// for the client to connect to.
		ASSERT_EQ(getsockname(l, (struct sockaddr *)&a, &len), 0);
		int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		ASSERT_EQ(connect(client, (struct sockaddr *)&a, sizeof a), 0);
		// A deferred accept waits for the first byte.
		ASSERT_EQ(write(client, "x", 1), 1);
		struct sockaddr_storage peer;
		socklen_t peer_len;
		int fd = -1;
		// At most 500 tries 10 ms apart, about five seconds. peer_len is both input and output, so
		// it is set afresh for each try.
		for (int i = 0; i < 500 && fd < 0; i++) {
			peer_len = sizeof peer;
			fd = rvl_io_accept(l, c.accepting, AF_INET,
			    (struct sockaddr *)&peer, &peer_len);
			if (fd < 0) {
				ASSERT_EQ(errno, EAGAIN);
				usleep(10000);
			}
		}
		ASSERT_GE(fd, 0);
		struct sockaddr_in mine = {};
		len = sizeof mine;
		ASSERT_EQ(getsockname(client, (struct sockaddr *)&mine, &len), 0);
		// Both ports are in network byte order and compare directly; equal ports show that the
		// accepted connection is this client's.
		EXPECT_EQ(((struct sockaddr_in *)&peer)->sin_port, mine.sin_port);
		EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
		EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
		EXPECT_TRUE(opt(fd, IPPROTO_TCP, TCP_NODELAY));
		EXPECT_EQ(opt(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepalive);
		close(fd);
		close(client);
		close(l);
	}
}

} // namespace

namespace {

// A null slot means that the event has been destroyed; the handler and the final clean-up both go
// by it.
rvl_io_event_t *pair_events[2];
int pair_calls;

void
destroy_the_other(rvl_io_event_t *ev, unsigned int)
{
	pair_calls++;
	int self = ev == pair_events[0] ? 0 : 1;
	rvl_io_event_t *other = pair_events[1 - self];
	if (other != nullptr) {
		pair_events[1 - self] = nullptr;
		rvl_io_event_destroy(other);
	}
	rvl_io_event_mask(ev, RVL_IO_EVENT_READ);
}

// Both descriptors are ready in one wait; whichever handler runs first
// destroys the other event, whose record must then not be dispatched.
TEST(Event, DestroyingAnotherEventOfTheSameBatch)
{
	int a[2], b[2];
	ASSERT_EQ(pipe2(a, O_NONBLOCK), 0);
	ASSERT_EQ(pipe2(b, O_NONBLOCK), 0);
	pair_events[0] =
	    rvl_io_event_fd(a[0], destroy_the_other, nullptr, 0, 0);
	pair_events[1] =
	    rvl_io_event_fd(b[0], destroy_the_other, nullptr, 0, 0);
	ASSERT_TRUE(rvl_io_event_add(
	    &maintenance->notify, pair_events[0], RVL_IO_EVENT_READ));
	ASSERT_TRUE(rvl_io_event_add(
	    &maintenance->notify, pair_events[1], RVL_IO_EVENT_READ));
	ASSERT_EQ(write(a[1], "x", 1), 1);
	ASSERT_EQ(write(b[1], "x", 1), 1);
	pair_calls = 0;
	// Both pipes were written before this single call, so one wait collects both events; the 1000
	// ms matter only if neither is ready.
	rvl_io_iterate(&maintenance->notify, 1000);
	EXPECT_EQ(pair_calls, 1);
	// Taken by reference so that the slot itself is reset. Only the surviving event is still
	// non-null here.
	for (auto *&ev : pair_events)
		if (ev != nullptr) {
			rvl_io_event_destroy(ev);
			ev = nullptr;
		}
	close(a[1]);
	close(b[1]);
}

} // namespace
