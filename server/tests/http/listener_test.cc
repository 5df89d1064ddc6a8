// Listener records: validation, conflicts, UNIX paths, observers and the
// bootstrap that tells observers of the maintenance unit again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../core/runtime_env.h"
#include "../temp_dir.h"
#include "base/cbuf.h"
#include "base/usage_counter.h"
#include "http/listener.h"
#include "core/console.h"
#include "http_client.h"
#include "test_server.h"

namespace {

// Builds parameters that pass validation when the arguments do, so that a test changes just the
// field it is about. The strings are not copied here: a caller's port text must live as long as
// the result. The id is fixed, so two listeners from this helper clash unless one gets another id.
// Fields not set here, such as ssl and concurrency, are zero.
rvl_listener_params
tcp(const char *type, const char *address, const char *service)
{
	rvl_listener_params p = {};
	p.id = 100;
	p.groupname = "t";
	p.protocol = RVL_LISTENER_TCP;
	p.type = type;
	p.address = address;
	p.service = service;
	p.backlog = 16;
	return p;
}

} // namespace

TEST(Listener, RequestsAreValidated)
{
	// The refused rows each break one rule, so the message shows which check stopped the request.
	// "80a" and the empty text are not integers, whereas "-1" is one and fails on the range. 65536
	// is one above the highest port.
	struct {
		rvl_listener_params p;
		const char *message; // nullptr: valid
	} cases[] = {
	    {tcp("writer", "127.0.0.1", "1"), nullptr},
	    {tcp("http/x", nullptr, "1"), "Address must be provided"},
	    {tcp("http/x", "127.0.0.1", nullptr), "Service must be provided"},
	    {tcp("http/x", "127.0.0.1", "80a"), "Service must be an integer"},
	    {tcp("http/x", "127.0.0.1", ""), "Service must be an integer"},
	    {tcp("http/x", "127.0.0.1", "-1"),
	        "Service must be between 0 and 65535"},
	    {tcp("http/x", "127.0.0.1", "65536"),
	        "Service must be between 0 and 65535"},
	};
	for (auto &c : cases) {
		rvl_error_t e = {};
		EXPECT_EQ(
		    rvl_listener_request_valid(&c.p, &e), c.message == nullptr);
		if (c.message != nullptr) {
			EXPECT_STREQ(rvl_error_message(&e), c.message);
		}
	}
	rvl_listener_params p = tcp("writer", "127.0.0.1", "1");
	// These parameters are those of the valid first row, so SSL is the one thing that can cause
	// the refusal.
	p.ssl = 1;
	rvl_error_t e = {};
	EXPECT_FALSE(rvl_listener_request_valid(&p, &e));
	EXPECT_STREQ(rvl_error_message(&e), "Raw writers do not support SSL");
	p = tcp("http/x", "127.0.0.1", "1");
	p.concurrency = -1;
	EXPECT_FALSE(rvl_listener_request_valid(&p, &e));
	EXPECT_STREQ(rvl_error_message(&e), "Concurrency must be non-negative");
	// Goes back to a valid value first, so that the backlog is the only thing wrong in the next
	// check.
	p.concurrency = 0;
	p.backlog = -1;
	EXPECT_FALSE(rvl_listener_request_valid(&p, &e));
	EXPECT_STREQ(rvl_error_message(&e), "Backlog must be non-negative");
}

TEST(Listener, ConflictsAndRemoval)
{
	rvl_listener_subsystem_init(nullptr);
	rvl_listener_bootstrap(); // sockets open at once from here on
	std::string port = std::to_string(free_loopback_port());
	rvl_listener_params p = tcp("none", "127.0.0.1", port.c_str());
	rvl_error_t e = {};
	rvl_listener_t *l = rvl_listener_add(&p, &e);
	ASSERT_NE(l, nullptr) << rvl_error_message(&e);
	// A null address stands for any address and so conflicts with a listener on the same port. A
	// different loopback address with that port does not.
	EXPECT_TRUE(rvl_listener_conflict(l, nullptr, port.c_str()));
	EXPECT_TRUE(rvl_listener_conflict(l, "127.0.0.1", port.c_str()));
	EXPECT_FALSE(rvl_listener_conflict(l, "127.0.0.2", port.c_str()));
	// The same parameters clash in both socket and id, and the socket conflict is the one
	// reported. The next request keeps id 100 but asks for service 0, which leaves just the id
	// conflict.
	EXPECT_EQ(rvl_listener_add(&p, &e), nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "Socket conflict");
	rvl_listener_params q = tcp("none", "127.0.0.1", "0");
	EXPECT_EQ(rvl_listener_add(&q, &e), nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "ID conflict");
	EXPECT_FALSE(rvl_listener_remove(7, &e));
	EXPECT_STREQ(rvl_error_message(&e), "Non-existent listener");
	EXPECT_TRUE(rvl_listener_remove(100, &e));
	// The condition is never true, so this runs events for the whole wait. The next listener uses
	// the same address and port, which have to be free again by then.
	rvl_test::run_until([] { return false; }, 50); // deferred release

	p.undeletable = 1;
	p.id = 101;
	l = rvl_listener_add(&p, &e);
	ASSERT_NE(l, nullptr) << rvl_error_message(&e);
	EXPECT_FALSE(rvl_listener_remove(101, &e));
	EXPECT_STREQ(rvl_error_message(&e), "Undeletable listener");
}

TEST(Listener, UnixPathsAreCheckedAndOnlySocketsReplaced)
{
	rvl_test::TempDir scratch;
	const std::string &dir = scratch.path();
	rvl_listener_subsystem_init(nullptr);
	rvl_error_t e = {};
	rvl_listener_params p = {};
	p.id = 1;
	p.groupname = "u";
	p.protocol = RVL_LISTENER_UNIX;
	p.type = "console/socket";
	p.backlog = 4;

	// The cases share one set of parameters and change the address alone. The refused ones must
	// not leave id 1 taken, because the successful call further down still uses it.
	p.address = "relative/path";
	EXPECT_EQ(rvl_listener_add(&p, &e), nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "Path must be absolute");
	// One slash and 107 letters make 108 characters. On Linux a UNIX socket path has room for 108
	// bytes including the final NUL, so 107 characters is the longest that fits and this is one
	// too many.
	std::string longp = "/" + std::string(107, 'p');
	p.address = longp.c_str();
	EXPECT_EQ(rvl_listener_add(&p, &e), nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "Path exceeded maximum length");

	// A regular file at the path is never removed.
	std::string file = dir + "/file";
	// Creates an empty file and closes it at once; only its presence at the path matters. The
	// refusal is reported as an unlink failure, yet the file must still be there afterwards.
	close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
	p.address = file.c_str();
	EXPECT_EQ(rvl_listener_add(&p, &e), nullptr);
	EXPECT_STREQ(rvl_error_message(&e), "unlink failure");
	EXPECT_EQ(access(file.c_str(), F_OK), 0);

	// Missing directories are made searchable by their owner.
	std::string sock = dir + "/a/b/ravlend.socket";
	// Neither a nor b exists yet, so adding the listener has to create both before it can bind the
	// socket.
	p.address = sock.c_str();
	rvl_listener_t *l = rvl_listener_add(&p, &e);
	ASSERT_NE(l, nullptr) << rvl_error_message(&e);
	struct stat st;
	ASSERT_EQ(stat((dir + "/a/b").c_str(), &st), 0);
	// The mask drops the file type bits that st_mode carries beside the permissions.
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	ASSERT_EQ(lstat(sock.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	// A stale socket from an earlier run is replaced.
	EXPECT_TRUE(rvl_listener_remove(1, &e));
	rvl_test::run_until([] { return false; }, 50);
	// Removing the listener leaves its socket file in place, and that file plays the part of the
	// stale one. Binding to an existing path fails, so the next call succeeds only if it unlinks
	// the old socket first.
	ASSERT_EQ(lstat(sock.c_str(), &st), 0);
	p.id = 2;
	EXPECT_NE(rvl_listener_add(&p, &e), nullptr) << rvl_error_message(&e);
}

namespace {

// What the callbacks below have recorded, in order of arrival. Nothing clears these, so a test
// that compares exact counts relies on finding them empty.
std::vector<std::pair<rvl_listener_t *, rvl_listener_observer_event_t>> seen;
int accepted;

// Destroying the event closes the connection at once, which is what the client waits for in
// wait_closed.
bool
count_accept(rvl_io_event_t *event, rvl_listener_t *, struct rvl_ssl *,
    const struct sockaddr *, socklen_t, void *)
{
	accepted++;
	rvl_io_event_destroy(event);
	return true;
}

void
never_called(rvl_io_event_t *, unsigned int)
{}

// Records each event and starts listening on a new one. In the bootstrap test the observer is
// first told while the descriptor is still -1, so rvl_listen must succeed for a record without a
// socket too.
void
observe(rvl_listener_t *l, rvl_listener_observer_event_t ev, void *)
{
	seen.emplace_back(l, ev);
	if (ev == RVL_LISTENER_EVENT_NEW) {
		EXPECT_TRUE(
		    rvl_listen(l, 0, 0, count_accept, nullptr, never_called));
	}
}

} // namespace

// A listener loaded before the bootstrap has no socket yet; an observer on
// the maintenance unit (the administration server's) must be told again
// once the bootstrap opens it, or its port would never accept.
TEST(Listener, BootstrapTellsMaintenanceObserversAgain)
{
	rvl_listener_subsystem_init(nullptr);
	// The observer is registered before the listener is added, so the add itself makes the first
	// entry in seen.
	ASSERT_TRUE(rvl_listener_register("http/mox", observe, nullptr));
	std::string port = std::to_string(free_loopback_port());
	rvl_listener_params p = tcp("http/mox", "127.0.0.1", port.c_str());
	rvl_error_t e = {};
	rvl_listener_t *l = rvl_listener_add(&p, &e);
	ASSERT_NE(l, nullptr) << rvl_error_message(&e);
	EXPECT_EQ(l->fd, -1);
	ASSERT_EQ(seen.size(), 1u);
	// The count follows open sockets, not records: it is 0 while the descriptor is -1 and becomes
	// 1 after the bootstrap.
	EXPECT_EQ(rvl_listener_mox_nossl_count_get(), 0u);
	rvl_listener_bootstrap();
	EXPECT_GE(l->fd, 0);
	EXPECT_EQ(rvl_listener_mox_nossl_count_get(), 1u);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[1].second, RVL_LISTENER_EVENT_NEW);
	with_client([&] {
		http_client c((uint16_t)std::stoi(port));
		EXPECT_TRUE(c.wait_closed());
	});
	// Shows that the connection really reached count_accept; the close seen by the client would
	// not prove that alone.
	EXPECT_EQ(accepted, 1);
}

TEST(Listener, ConsoleListsListeners)
{
	rvl_listener_subsystem_init(nullptr);
	rvl_listener_bootstrap();
	std::string port = std::to_string(free_loopback_port());
	rvl_listener_params p = tcp("http/x", "127.0.0.1", port.c_str());
	p.concurrency = 5;
	// No TLS record is set up for this listener. It is still added, and the listing says so beside
	// the SSL field.
	p.ssl = 1;
	rvl_error_t e = {};
	ASSERT_NE(rvl_listener_add(&p, &e), nullptr) << rvl_error_message(&e);
	rvl_console_session_t *c = rvl_console_session_create();
	rvl_console_execute(c, "listener list");
	rvl_cbuf_t *out = *rvl_console_buffer(c);
	std::string text(rvl_cbuf_memory(out, nullptr), rvl_cbuf_length(out));
	EXPECT_EQ(text,
	    "00. t\n           ID: 100\n         Type: http/x\n"
	    "   Generation: 0\n       Active: yes\n     Protocol: TCP\n"
	    "     Hostname: 127.0.0.1\n      Service: " +
	        port +
	        "\n"
	        "      Backlog: 16\n          SSL: yes (no record present)\n"
	        "  Concurrency: 5\n       Active: 0\n   References: 1\n");
	// Both commands write to the session's one buffer, so without this reset the usage text would
	// follow the listing.
	rvl_cbuf_reset(out, nullptr);
	rvl_console_execute(c, "listener");
	EXPECT_EQ(
	    std::string(rvl_cbuf_memory(out, nullptr), rvl_cbuf_length(out)),
	    ":: Usage: listener <list>\n");
	rvl_console_session_destroy(c);
}

TEST(Listener, BootstrapRunsForTypesWithoutListeners)
{
	// Static, so that the lambda can count without capturing anything and still convert to a plain
	// function pointer.
	static int runs;
	rvl_listener_subsystem_init(nullptr);
	// The bootstrap function is registered before the type has an observer, and both calls must
	// succeed. No listener of this type is ever added, yet the function runs exactly once.
	ASSERT_TRUE(
	    rvl_listener_register_bootstrap("http/empty", [] { runs++; }));
	ASSERT_TRUE(rvl_listener_register("http/empty", observe, nullptr));
	rvl_listener_bootstrap();
	EXPECT_EQ(runs, 1);
}

// Without a limit of its own, a listener takes at most half the
// descriptor limit in connections (never fewer than 16): idle clients on
// one listener cannot take every descriptor.
TEST(Listener, DefaultConnectionCapIsHalfTheDescriptorLimit)
{
	struct rlimit was;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
	// With a limit of 1024 the cap is 512. With 20, half would be 10, so the floor of 16 applies.
	// A cap of 0 marks the row whose expected value is worked out in the loop from the process's
	// own limit.
	struct case_ {
		rlim_t limit;
		uint32_t cap;
	} cases[] = {{1024, 512}, {20, 16}, {was.rlim_cur, 0}};
	rvl_listener_subsystem_init(nullptr);
	rvl_listener_bootstrap();
	for (const auto &c : cases) {
		// Only the soft limit changes and the hard one is kept, so the old value can be set again.
		// The cap must follow each change, which means it cannot be computed once and stored.
		struct rlimit rl = was;
		rl.rlim_cur = c.limit;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
		// An unlimited descriptor count has no useful half, so the expected cap is then half the
		// uint32_t range, 2147483647.
		uint32_t expect = c.cap != 0 ? c.cap
		    : was.rlim_cur == RLIM_INFINITY
		    ? UINT32_MAX / 2
		    : std::max<uint32_t>(16, (uint32_t)(was.rlim_cur / 2));
		EXPECT_EQ(rvl_listener_default_concurrency(), expect)
		    << c.limit;
	}
	// The limit belongs to the whole process, so it is put back before sockets are opened again.
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
	std::string port = std::to_string(free_loopback_port());
	rvl_listener_params p = tcp("http/capped", "127.0.0.1", port.c_str());
	rvl_error_t e = {};
	rvl_listener_t *l = rvl_listener_add(&p, &e);
	ASSERT_NE(l, nullptr) << rvl_error_message(&e);
	// tcp leaves concurrency at 0, so the listener must have been given a counter with the default
	// as its limit. The pointer is checked first because the next line reads through it.
	ASSERT_NE(l->concurrency, nullptr);
	EXPECT_EQ(rvl_usage_counter_limit_get(l->concurrency),
	    rvl_listener_default_concurrency());
}
