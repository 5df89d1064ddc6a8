/*
 * The helper process. It is a fork of one "fork" unit of the server, so it
 * takes no lock another server thread might have held at the fork; it only
 * logs (which touches its own ring) and talks over its two pipes.
 */
#include "services/fork_child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"

namespace {

constexpr size_t argv_initial = 12;
constexpr size_t rbuf_initial = 512;
constexpr size_t read_piece = 4096;
constexpr int logged_output_max = 1000;
constexpr int64_t ms_per_s = 1000;

enum read_result { READ_OK, READ_EOF, READ_ERROR };

/* Reads exactly len bytes, repeating short and interrupted reads. */
read_result
read_exact(int fd, void *dst, size_t len)
{
	char *p = static_cast<char *>(dst);

	while (len > 0) {
		ssize_t r = read(fd, p, len);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return READ_ERROR;
		if (r == 0)
			return READ_EOF;
		p += r;
		len -= (size_t)r;
	}
	return READ_OK;
}

bool
set_nonblocking(int fd)
{
	int fl = fcntl(fd, F_GETFL);
	return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

/* In the command process: fd becomes target, open across exec. */
void
move_fd(int fd, int target, const char *expr)
{
	bool ok = fd == target ? fcntl(target, F_SETFD, 0) == 0
	                       : dup2(fd, target) == target;

	if (!ok)
		rvl_invariant_failed(expr, __FILE__, __LINE__);
}

void
close_fd(int *fd)
{
	if (*fd >= 0)
		close(*fd);
	*fd = -1;
}

/*
 * In the command process: the signal state of a freshly started program.
 * The server blocks the signals it takes through its signal descriptor and
 * ignores SIGPIPE; a command keeping them could not be stopped with SIGTERM
 * and would not end on a broken pipe. Ignored dispositions survive exec,
 * handled ones are reset by it; every one is made the default here.
 */
void
reset_signals(void)
{
	struct sigaction dfl = {};
	sigset_t none;

	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	for (int sig = 1; sig < NSIG; sig++)
		if (sig != SIGKILL && sig != SIGSTOP)
			(void)sigaction(
			    sig, &dfl, nullptr); // EINVAL for reserved ones
	sigemptyset(&none);
	// The message keeps its established text.
	if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
		rvl_invariant_failed(
		    "sigprocmask(SIG_SETMASK, &ctx->orig_set, NULL) == 0",
		    __FILE__, __LINE__);
}

/* Splits the argument block at its NUL bytes; returns 0, -3 or -4. */
int
split_arguments(rvl_fork_child_state_t *s)
{
	size_t n = 0, pos = 0, len = s->header.len;

	while (pos < len) {
		const char *piece = s->rbuf.d + pos;
		const char *nul =
		    static_cast<const char *>(memchr(piece, '\0', len - pos));

		if (nul == nullptr) {
			rvl_log(RVL_LOG_ERROR,
			    "Failed reading null-terminated string: %.*s\n",
			    (int)(len - pos), piece);
			return RVL_FORK_RC_SETUP;
		}
		if (n + 1 >= s->argv.a) {
			void *grown =
			    realloc(s->argv.d, 2 * s->argv.a * sizeof(char *));
			if (grown == nullptr) {
				rvl_log(RVL_LOG_ERROR,
				    "Failed to realloc argv for child\n");
				return RVL_FORK_RC_ARGV;
			}
			s->argv.d = static_cast<char **>(grown);
			s->argv.a *= 2;
		}
		s->argv.d[n++] = const_cast<char *>(piece);
		pos = (size_t)(nul - s->rbuf.d) + 1;
	}
	s->argv.d[n] = nullptr;
	/* A command needs at least its program. */
	return n == 0 ? RVL_FORK_RC_SETUP : 0;
}

int
status_code(int status)
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : RVL_FORK_RC_SIGNAL;
}

/* One run of a command: its process, its two pipes and its input. */
struct command_run {
	const char *path;
	pid_t pid = -1;
	int sipipe[2] = {-1, -1};
	int sopipe[2] = {-1, -1};
	const char *in = nullptr;
	size_t in_len = 0, in_off = 0;
	int64_t deadline = 0;
	int rc = 0;
	bool kill_it = false;
};

void
close_pipes(command_run *run)
{
	close_fd(&run->sipipe[0]);
	close_fd(&run->sipipe[1]);
	close_fd(&run->sopipe[0]);
	close_fd(&run->sopipe[1]);
}

/* The pipes the command needs: input if there is any, output if captured. */
bool
open_pipes(command_run *run, bool has_stdin, bool capture)
{
	if (has_stdin && pipe2(run->sipipe, O_CLOEXEC) != 0) {
		rvl_log(RVL_LOG_ERROR, "Failed to create stdin pipe: %s\n",
		    rvl_strerror(errno));
		return false;
	}
	if (capture && pipe2(run->sopipe, O_CLOEXEC) != 0) {
		rvl_log(RVL_LOG_ERROR, "Failed to create stdout pipe: %s\n",
		    rvl_strerror(errno));
		close_pipes(run);
		return false;
	}
	return true;
}

/* Forks the command process, which takes its ends of the pipes and execs. */
bool
start_command(
    rvl_fork_child_state_t *s, command_run *run, bool has_stdin, bool capture)
{
	run->pid = fork();
	if (run->pid < 0) {
		rvl_log(RVL_LOG_ERROR, "%s: Failed to fork command: %s\n",
		    run->path, rvl_strerror(errno));
		close_pipes(run);
		return false;
	}
	if (run->pid == 0) {
		if (run->sipipe[0] != STDIN_FILENO)
			close(STDIN_FILENO);
		if (has_stdin) {
			close(run->sipipe[1]);
			move_fd(run->sipipe[0], STDIN_FILENO,
			    "rvl_io_fd_dup2(sipipe[0], STDIN_FILENO, &e)");
		}
		if (capture) {
			close(run->sopipe[0]);
			move_fd(run->sopipe[1], STDOUT_FILENO,
			    "rvl_io_fd_dup2(sopipe[1], STDOUT_FILENO, &e)");
		}
		reset_signals();
		execv(run->path, s->argv.d);
		_exit(1);
	}
	return true;
}

/* Takes the command's exit status once it has ended. */
void
reap_if_ended(rvl_fork_child_state_t *s, command_run *run)
{
	int status;
	pid_t r = waitpid(run->pid, &status, WNOHANG);

	rvl_log(RVL_LOG_DEBUG, "waitpid(%d)=%d status=%u\n", (int)run->pid,
	    (int)r, r == run->pid ? (unsigned int)status : 0u);
	if (r < 0) {
		rvl_log(RVL_LOG_ERROR, "Failed waitpid on child: %s\n",
		    rvl_strerror(errno));
		run->rc = RVL_FORK_RC_WAIT;
		run->kill_it = true;
		return;
	}
	if (r == run->pid) {
		s->wants_exitcode = false;
		run->rc = status_code(status);
	}
}

/* Writes as much input as the pipe takes now; closes it once all is sent. */
void
feed_input(command_run *run)
{
	while (run->sipipe[1] >= 0 && run->in_off < run->in_len) {
		ssize_t w = write(run->sipipe[1], run->in + run->in_off,
		    run->in_len - run->in_off);
		if (w > 0) {
			run->in_off += (size_t)w;
		} else if (w < 0 && errno == EINTR) {
			continue;
		} else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			break;
		} else {
			rvl_log(RVL_LOG_ERROR,
			    "%s: Failed to write stdin message: %s\n",
			    run->path, rvl_strerror(errno));
			run->kill_it = true;
			return;
		}
	}
	if (run->sipipe[1] >= 0 && run->in_off == run->in_len)
		close_fd(&run->sipipe[1]);
}

/* Reads what output is there now into the output buffer. */
void
drain_output(rvl_fork_child_state_t *s, command_run *run)
{
	while (run->sopipe[0] >= 0) {
		char piece[read_piece];
		ssize_t r = read(run->sopipe[0], piece, sizeof piece);

		if (r > 0) {
			rvl_log(RVL_LOG_DEBUG, "Read %d bytes from stdout.\n",
			    (int)r);
			if (!rvl_cbuf_append(&s->outbuf, piece, (size_t)r)) {
				rvl_log(RVL_LOG_ERROR,
				    "Monitoring %s failed: %s\n", run->path,
				    rvl_strerror(ENOMEM));
				run->kill_it = true;
				return;
			}
		} else if (r == 0) {
			close_fd(&run->sopipe[0]);
		} else if (errno == EINTR) {
			continue;
		} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			return;
		} else {
			rvl_log(RVL_LOG_ERROR, "Monitoring %s failed: %s\n",
			    run->path, rvl_strerror(errno));
			run->kill_it = true;
			return;
		}
	}
}

/* Sleeps until the command ends, takes input, writes output or time is up. */
void
await_events(rvl_fork_child_state_t *s, command_run *run)
{
	int64_t remaining = run->deadline - rvl_monotonic_ms();
	if (remaining <= 0) {
		rvl_log(
		    RVL_LOG_ERROR, "Execution of %s timed out.\n", run->path);
		run->kill_it = true;
		return;
	}
	struct pollfd fds[3];
	nfds_t n = 0;
	if (s->wants_exitcode)
		fds[n++] = {s->sigfd, POLLIN, 0};
	if (run->sipipe[1] >= 0)
		fds[n++] = {run->sipipe[1], POLLOUT, 0};
	if (run->sopipe[0] >= 0)
		fds[n++] = {run->sopipe[0], POLLIN, 0};
	if (poll(fds, n, (int)remaining) < 0 && errno != EINTR) {
		rvl_log(RVL_LOG_ERROR, "Monitoring %s failed: %s\n", run->path,
		    rvl_strerror(errno));
		run->kill_it = true;
		return;
	}
	struct signalfd_siginfo si;
	while (read(s->sigfd, &si, sizeof si) == (ssize_t)sizeof si)
		;
}

/*
 * Input is written as the command takes it, interleaved with reading its
 * output, all under the time limit: a command that never reads its input,
 * or writes much before reading, cannot wedge the helper.
 */
void
monitor_command(rvl_fork_child_state_t *s, command_run *run)
{
	while (!run->kill_it) {
		if (s->wants_exitcode) {
			reap_if_ended(s, run);
			if (run->kill_it)
				break;
		}
		if (!s->wants_exitcode)
			close_fd(
			    &run->sipipe[1]); /* nobody is left to read it */
		feed_input(run);
		if (run->kill_it)
			break;
		drain_output(s, run);
		if (run->kill_it || (!s->wants_exitcode && run->sopipe[0] < 0))
			break;
		await_events(s, run);
	}
}

/* A killed command reports how it ended: by the signal, normally -1. */
void
kill_command(rvl_fork_child_state_t *s, command_run *run)
{
	int status;
	pid_t r;

	kill(run->pid, SIGKILL);
	do {
		r = waitpid(run->pid, &status, 0);
	} while (r < 0 && errno == EINTR);
	if (r == run->pid)
		run->rc = status_code(status);
	else if (run->rc == 0)
		run->rc = RVL_FORK_RC_WAIT;
	s->wants_exitcode = false;
}

/* Runs the split command; returns its result code. */
int
exec_message(
    rvl_fork_child_state_t *s, unsigned int log_so_pct, bool *capture_out)
{
	command_run run;
	bool has_stdin = s->header.stdin_nbytes > 0;

	run.path = s->argv.d[0];
	if (has_stdin && !open_pipes(&run, true, false))
		return RVL_FORK_RC_SETUP;
	bool capture =
	    s->wants_stdout || (unsigned int)(random() % 100) <= log_so_pct;
	if (capture && !open_pipes(&run, false, true))
		return RVL_FORK_RC_SETUP;
	*capture_out = capture;
	if (!start_command(s, &run, has_stdin, capture))
		return RVL_FORK_RC_SETUP;

	s->wants_exitcode = true;
	close_fd(&run.sipipe[0]);
	close_fd(&run.sopipe[1]);
	if (has_stdin && !set_nonblocking(run.sipipe[1])) {
		rvl_log(RVL_LOG_ERROR,
		    "%s: Failed to write stdin message: %s\n", run.path,
		    rvl_strerror(errno));
		run.kill_it = true;
	}
	if (capture && !run.kill_it && !set_nonblocking(run.sopipe[0])) {
		rvl_log(RVL_LOG_ERROR,
		    "%s: Failed to set pipe nonblocking: %s\n", run.path,
		    rvl_strerror(errno));
		run.kill_it = true;
	}
	rvl_log(RVL_LOG_DEBUG, "%s: Monitoring grandchild pid %u\n", run.path,
	    (unsigned int)run.pid);

	if (has_stdin)
		run.in = rvl_cbuf_memory(s->inbuf, &run.in_len);
	run.deadline =
	    rvl_monotonic_ms() + (int64_t)s->header.exec_timeout * ms_per_s;
	monitor_command(s, &run);
	if (run.kill_it && s->wants_exitcode)
		kill_command(s, &run);
	close_fd(&run.sipipe[1]);
	close_fd(&run.sopipe[0]);
	return run.rc;
}

bool
send_result(rvl_fork_child_state_t *s, int rc, bool captured)
{
	size_t out_len = 0;
	const char *out = rvl_cbuf_memory(s->outbuf, &out_len);
	rvl_fork_child_result_header_t result = {
	    rc, s->wants_stdout ? (uint32_t)out_len : 0u};

	if (result.stdout_nbytes > 0)
		rvl_log(
		    RVL_LOG_DEBUG, "outmem_len %lu\n", (unsigned long)out_len);
	if (!rvl_write_exact(s->cpipe[1], &result, sizeof result) ||
	    !rvl_write_exact(s->cpipe[1], out, result.stdout_nbytes))
		return false;
	if (captured && out_len > 0)
		rvl_log(RVL_LOG_DEBUG, "%s output: %.*s <EOF>\n", s->argv.d[0],
		    out_len > (size_t)logged_output_max ? logged_output_max
		                                        : (int)out_len,
		    out);
	return true;
}

/* Serves commands until the server's pipe ends; returns the exit status. */
int
child_serve(rvl_fork_child_state_t *s, unsigned int log_so_pct)
{
	for (;;) {
		rvl_cbuf_reset(s->inbuf, nullptr);
		rvl_cbuf_reset(s->outbuf, nullptr);

		switch (read_exact(s->ppipe[0], &s->header, sizeof s->header)) {
		case READ_OK:
			break;
		case READ_EOF:
			rvl_log(RVL_LOG_DEBUG, "Child %s%s\n", "", "exiting");
			return 0;
		case READ_ERROR:
			rvl_log(RVL_LOG_DEBUG, "Child %s%s\n",
			    "failure: ", rvl_strerror(errno));
			return 1;
		}
		s->wants_stdout =
		    (s->header.buffer_flags & RVL_FORK_CHILD_F_STDOUT) != 0;

		if (s->header.len > s->rbuf.a) {
			void *grown = realloc(s->rbuf.d, s->header.len);
			if (grown == nullptr)
				return 0;
			s->rbuf.d = static_cast<char *>(grown);
			s->rbuf.a = s->header.len;
		}
		if (s->header.stdin_nbytes != 0) {
			rvl_log(RVL_LOG_DEBUG, "Expecting %u stdin bytes\n",
			    s->header.stdin_nbytes);
			for (size_t got = 0; got < s->header.stdin_nbytes;) {
				ssize_t r = rvl_cbuf_read(s->ppipe[0],
				    &s->inbuf, s->header.stdin_nbytes - got);
				if (r <= 0)
					return 0;
				got += (size_t)r;
			}
			rvl_log(RVL_LOG_DEBUG, "Read %lu stdin bytes\n",
			    (unsigned long)s->header.stdin_nbytes);
		}
		switch (read_exact(s->ppipe[0], s->rbuf.d, s->header.len)) {
		case READ_OK:
			break;
		case READ_EOF:
			rvl_log(RVL_LOG_DEBUG, "Child %s%s\n", "", "exiting");
			return 0;
		case READ_ERROR:
			rvl_log(RVL_LOG_DEBUG, "Child %s%s\n",
			    "failure: ", rvl_strerror(errno));
			return 1;
		}

		bool captured = false;
		int rc = split_arguments(s);
		if (rc == 0)
			rc = exec_message(s, log_so_pct, &captured);
		if (!send_result(s, rc, captured))
			return 1;
	}
}

} // namespace

void
rvl_fork_child_state_clear(rvl_fork_child_state_t *s)
{
	memset(s, 0xff, sizeof *s);
	s->wants_stdout = false;
	s->wants_exitcode = false;
	s->linkage = nullptr;
	s->retired = false;
}

bool
rvl_fork_child_pipes(rvl_fork_child_state_t *s)
{
	if (pipe2(s->ppipe, O_CLOEXEC) != 0) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to create parent-child pipe:%s.\n",
		    rvl_strerror(errno));
		return false;
	}
	if (pipe2(s->cpipe, O_CLOEXEC) != 0) {
		rvl_log(RVL_LOG_EMERG,
		    "Failed to create child-parent pipe:%s.\n",
		    rvl_strerror(errno));
		return false;
	}
	return true;
}

int
rvl_fork_child_main(rvl_fork_child_state_t *s, unsigned int log_so_pct)
{
	const char ready = 1;

	close_fd(&s->ppipe[1]);
	close_fd(&s->cpipe[0]);
	ssize_t w = write(s->cpipe[1], &ready, 1);
	if (w != 1) {
		rvl_log(RVL_LOG_EMERG, "Wrote %d from parent: %s\n", (int)w,
		    rvl_strerror(errno));
		return 1;
	}

	s->argv.a = argv_initial;
	s->argv.d = static_cast<char **>(calloc(s->argv.a, sizeof(char *)));
	if (s->argv.d == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate argv for child\n");
		return 1;
	}
	s->rbuf.a = rbuf_initial;
	s->rbuf.d = static_cast<char *>(malloc(s->rbuf.a));
	if (s->rbuf.d == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Failed to allocate rbuf for child\n");
		return 1;
	}
	s->inbuf = rvl_cbuf_create(0);
	if (s->inbuf == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to allocate stdin buf for child\n");
		return 1;
	}
	s->outbuf = rvl_cbuf_create(0);
	if (s->outbuf == nullptr) {
		rvl_log(
		    RVL_LOG_ERROR, "Failed to allocate stdout buf for child\n");
		return 1;
	}

	sigemptyset(&s->interested_set);
	sigaddset(&s->interested_set, SIGCHLD);
	sigset_t block_set;
	sigfillset(&block_set);
	if (sigprocmask(SIG_BLOCK, &block_set, &s->orig_set) != 0)
		rvl_invariant_failed(
		    "sigprocmask(SIG_BLOCK, &block_set, &s->orig_set) == 0",
		    __FILE__, __LINE__);
	s->sigfd = signalfd(-1, &s->interested_set, SFD_NONBLOCK | SFD_CLOEXEC);
	rvl_log(RVL_LOG_DEBUG, "child started with sigfd %d\n", s->sigfd);
	if (s->sigfd < 0)
		return 1;
	srandom((unsigned int)getpid() ^ (unsigned int)time(nullptr));

	int status = child_serve(s, log_so_pct);

	close_fd(&s->sigfd);
	rvl_cbuf_destroy(s->inbuf);
	rvl_cbuf_destroy(s->outbuf);
	free(s->rbuf.d);
	free(s->argv.d);
	s->inbuf = s->outbuf = nullptr;
	s->rbuf.d = nullptr;
	s->argv.d = nullptr;
	return status;
}

bool
rvl_fork_child_await(rvl_fork_child_state_t *s)
{
	char ready = 0;
	ssize_t r;

	do {
		r = read(s->cpipe[0], &ready, 1);
	} while (r < 0 && errno == EINTR);
	if (r != 1 || ready != 1) {
		rvl_log(RVL_LOG_EMERG, "Read %d(%d) from child: %s\n", (int)r,
		    (int)ready, rvl_strerror(r < 0 ? errno : EPIPE));
		return false;
	}
	return true;
}

bool
rvl_fork_child_release(rvl_fork_child_state_t *s)
{
	close_fd(&s->ppipe[0]);
	close_fd(&s->cpipe[1]);
	/* The unit bounds every wait on these with poll. */
	return set_nonblocking(s->ppipe[1]) && set_nonblocking(s->cpipe[0]);
}
