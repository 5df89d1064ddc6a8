// The helper process and the unit's exchange with it, without the runtime:
// the test forks a helper itself and talks to it as a fork unit would.
#include "services/fork_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "core/signal.h"

namespace {

const char probe[] = RVL_FORK_PROBE;

struct Outcome {
	int rc;
	std::string out;
	bool got_buffer;
};

class ForkChildTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		StartHelper(0);
	}

	// The helper's own standard output goes to helper_stdout_.
	void
	StartHelper(unsigned int log_so_pct)
	{
		// A dead helper must show as EPIPE, not kill the test.
		signal(SIGPIPE, SIG_IGN);
		ASSERT_EQ(pipe2(helper_stdout_, O_CLOEXEC | O_NONBLOCK), 0);
		rvl_fork_child_state_clear(&state_);
		ASSERT_TRUE(rvl_fork_child_pipes(&state_));
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			// As in the server, whose fork units inherit start-up's mask.
			sigset_t routed;
			rvl_signal_routed_set(&routed);
			sigprocmask(SIG_BLOCK, &routed, nullptr);
			dup2(helper_stdout_[1], STDOUT_FILENO);
			_exit(rvl_fork_child_main(&state_, log_so_pct));
		}
		close(helper_stdout_[1]);
		state_.pid = pid;
		ASSERT_TRUE(rvl_fork_child_await(&state_));
		ASSERT_TRUE(rvl_fork_child_release(&state_));
	}

	void
	TearDown() override
	{
		if (state_.ppipe[1] >= 0)
			close(state_.ppipe[1]);
		if (state_.cpipe[0] >= 0)
			close(state_.cpipe[0]);
		int status = 0;
		ASSERT_EQ(waitpid(state_.pid, &status, 0), state_.pid);
		close(helper_stdout_[0]);
	}

	std::string
	HelperStdout()
	{
		char buf[256];
		ssize_t r = read(helper_stdout_[0], buf, sizeof buf);
		return r > 0 ? std::string(buf, (size_t)r) : "";
	}

	Outcome
	Run(const std::vector<std::string> &args,
	    const std::string *in = nullptr, bool want_out = true,
	    time_t timeout = 10)
	{
		std::vector<struct iovec> iov;
		for (const std::string &a : args)
			iov.push_back(
			    {const_cast<char *>(a.c_str()), a.size() + 1});
		return RunVector(iov, in, want_out, timeout);
	}

	Outcome
	RunVector(std::vector<struct iovec> &iov, const std::string *in,
	    bool want_out, time_t timeout)
	{
		rvl_fork_dispatch_message_t msg;
		rvl_fork_dispatch_message_init(&msg);
		msg.iovec = iov.data();
		msg.iovcnt = (int)iov.size();
		msg.exec_timeout = timeout;
		if (in != nullptr)
			rvl_fork_set_dispatch_stdin(&msg, in->c_str());
		rvl_cbuf_t *out = rvl_cbuf_create(0);
		if (want_out)
			rvl_fork_set_dispatch_stdout(&msg, &out, true);

		Outcome o;
		o.rc = rvl_fork_exchange(&state_, &msg, 4096);
		rvl_cbuf_t *got = rvl_fork_dispatch_message_stdout(&msg);
		o.got_buffer = got != nullptr;
		if (got != nullptr) {
			size_t len;
			const char *p = rvl_cbuf_memory(got, &len);
			o.out.assign(p, len);
		}
		if (want_out)
			rvl_fork_dispatch_message_deinit(&msg);
		else
			rvl_cbuf_destroy(out);
		return o;
	}

	rvl_fork_child_state_t state_;
	int helper_stdout_[2];
};

class ForkChildLoggingTest : public ForkChildTest {
protected:
	void
	SetUp() override
	{
		StartHelper(100);
	}
};

TEST_F(ForkChildTest, ResultCodes)
{
	rvl_test::TempDir dir;
	std::string plain = dir.file("plain");
	FILE *f = fopen(plain.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fclose(f);

	struct Case {
		std::vector<std::string> args;
		int rc;
	} cases[] = {
	    {{probe}, 0}, {{probe, "exit", "3"}, 3},
	    {{probe, "exit", "255"}, 255}, {{probe, "signal", "11"}, -1},
	    {{probe, "signal", "9"}, -1}, {{"/nonexistent/program"}, 1},
	    {{plain}, 1},                // not executable
	    {{"probe-without-path"}, 1}, // executed by path, no search
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
		EXPECT_EQ(Run(c.args).rc, c.rc);
	}
}

// A command starts as a fresh program would, not with the server's signal
// state: the signals the server routes to its descriptor are not blocked
// (SIGTERM stops a script), and a broken pipe ends it.
TEST_F(ForkChildTest, CommandsStartWithDefaultSignalHandling)
{
	struct Case {
		std::vector<std::string> args;
		int rc;
	} cases[] = {
	    {{probe, "signal", "15"}, -1},
	    {{probe, "signal", "1"}, -1},
	    {{probe, "signal", "2"}, -1},
	    {{probe, "brokenpipe"}, -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(
		    c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
		EXPECT_EQ(Run(c.args).rc, c.rc);
	}
}

TEST_F(ForkChildTest, InputAndOutputArriveWhole)
{
	std::string in(70000, 'i');
	Outcome o = Run({probe, "in"}, &in);
	EXPECT_EQ(o.rc, 0);
	EXPECT_EQ(o.out, "in=70000");

	o = Run({probe, "out", "200000"});
	EXPECT_EQ(o.rc, 0);
	EXPECT_EQ(o.out, std::string(200000, 'x'));

	// Far more than a pipe holds each way: input is fed as the command takes it.
	std::string big(300000, 'c');
	o = Run({probe, "cat", "exit", "4"}, &big);
	EXPECT_EQ(o.rc, 4);
	EXPECT_EQ(o.out.size(), big.size());
	EXPECT_EQ(o.out, big);
}

TEST_F(ForkChildTest, OutputOnlyWhenWanted)
{
	// Not wanted: nothing comes back (about one run in a hundred is still
	// captured for the log, so where the bytes went is not checked here).
	Outcome o = Run({probe, "out", "10"}, nullptr, false);
	EXPECT_EQ(o.rc, 0);
	EXPECT_FALSE(o.got_buffer);

	// An empty output is no output.
	o = Run({probe}, nullptr, true);
	EXPECT_FALSE(o.got_buffer);

	// The helper stays in step for the next command.
	o = Run({probe, "out", "3"});
	EXPECT_EQ(o.out, "xxx");
}

TEST_F(ForkChildLoggingTest, OutputCapturedForTheLogIsNotReturned)
{
	Outcome o = Run({probe, "out", "10"}, nullptr, false);
	EXPECT_EQ(o.rc, 0);
	EXPECT_FALSE(o.got_buffer);
	EXPECT_EQ(HelperStdout(), "");

	o = Run({probe, "out", "3"});
	EXPECT_EQ(o.out, "xxx");
}

TEST_F(ForkChildTest, CommandThatIgnoresItsInput)
{
	std::string in(300000, 'z');
	Outcome o = Run({probe, "exit", "7"}, &in);
	EXPECT_EQ(o.rc, 7);
	EXPECT_EQ(Run({probe, "exit", "2"}).rc, 2);
}

TEST_F(ForkChildTest, ArgumentLengthLimit)
{
	std::string at_limit(RVL_FORK_ARG_STRLEN - 1, 'a');
	Outcome o = Run({probe, "lengths", at_limit});
	EXPECT_EQ(o.rc, 0);
	EXPECT_NE(o.out.find("131071\n"), std::string::npos);

	std::string over(RVL_FORK_ARG_STRLEN, 'a');
	EXPECT_EQ(Run({probe, over}).rc, -2);

	// Refused before anything was sent: the helper still serves.
	EXPECT_EQ(Run({probe, "exit", "5"}).rc, 5);
	EXPECT_EQ(Run({probe}, nullptr, true, -1).rc, -2);
	std::vector<struct iovec> none;
	EXPECT_EQ(RunVector(none, nullptr, true, 10).rc, -2);
	EXPECT_EQ(Run({probe, "exit", "6"}).rc, 6);
}

TEST_F(ForkChildTest, MalformedArgumentBlock)
{
	std::string path = probe;
	std::string tail = "no-terminator";
	std::vector<struct iovec> iov = {
	    {path.data(), path.size() + 1},
	    {tail.data(), tail.size()},
	};
	EXPECT_EQ(RunVector(iov, nullptr, true, 10).rc, -4);
	EXPECT_EQ(Run({probe, "exit", "6"}).rc, 6);
}

TEST_F(ForkChildTest, TimeLimitKillsTheCommand)
{
	auto start = std::chrono::steady_clock::now();
	Outcome o =
	    Run({probe, "out", "5", "sleep", "20000"}, nullptr, true, 1);
	auto took = std::chrono::steady_clock::now() - start;

	EXPECT_EQ(o.rc, -1);
	EXPECT_EQ(o.out, "xxxxx");
	EXPECT_LT(took, std::chrono::seconds(5));
	EXPECT_EQ(Run({probe, "exit", "8"}).rc, 8);
}

TEST_F(ForkChildTest, DeadHelperRetiresItsUnit)
{
	ASSERT_EQ(kill(state_.pid, SIGKILL), 0);
	EXPECT_EQ(Run({probe, "exit", "0"}).rc, -2);
	EXPECT_TRUE(state_.retired);
	EXPECT_EQ(Run({probe, "exit", "0"}).rc, -2);
}

} // namespace
