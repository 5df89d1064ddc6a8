// The daemon reports to the process that started it over one pipe: the
// records its log writes for standard error (texts without NUL bytes), then,
// once start-up is complete, a single NUL byte. The starting process takes
// the death of its child before that byte as a failed start-up. It does not
// wait for end-of-file: the fork helpers forked during start-up hold the pipe
// too.
#include "base/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/misc.h"

namespace {

constexpr char kReady = '\0';

int report_fd = -1; // the daemon's write end until it is ready

// Passes bytes on to standard error up to the ready byte; true once it came.
bool
relay(const char *p, size_t n)
{
	const char *ready = static_cast<const char *>(memchr(p, kReady, n));
	(void)rvl_write_exact(
	    STDERR_FILENO, p, ready != nullptr ? (size_t)(ready - p) : n);
	return ready != nullptr;
}

// Whatever the pipe holds now; true when it held the ready byte.
bool
relay_rest(int fd)
{
	char buf[4096];
	ssize_t n;

	while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
		if (n > 0 && relay(buf, (size_t)n))
			return true;
	return false;
}

[[noreturn]] void
await_child(pid_t child, int fd, int sigfd)
{
	struct pollfd pfd[2] = {{fd, POLLIN, 0}, {sigfd, POLLIN, 0}};
	bool child_gone = false;
	int status;

	while (!child_gone) {
		if (poll(pfd, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if ((pfd[0].revents & POLLIN) != 0) {
			char buf[4096];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n > 0 && relay(buf, (size_t)n))
				_exit(0);
			if (n == 0)
				pfd[0].fd =
				    -1; // every writer is gone: so is the child
		} else if ((pfd[0].revents & (POLLHUP | POLLERR)) != 0) {
			pfd[0].fd = -1;
		}
		if (pfd[1].revents != 0) {
			struct signalfd_siginfo si;
			while (read(sigfd, &si, sizeof si) > 0) {
			}
		}
		pid_t r = waitpid(child, &status, pfd[0].fd < 0 ? 0 : WNOHANG);
		child_gone = r == child || (r < 0 && errno != EINTR);
	}
	// The child ended before it was ready; what it wrote last is still
	// in the pipe.
	_exit(relay_rest(fd) ? 0 : 1);
}

} // namespace

bool
rvl_daemon_start(void)
{
	int p[2];
	sigset_t chld;

	// SIGCHLD is blocked from start-up on; it wakes the wait through a
	// signal descriptor made before the child can end.
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	if (sigprocmask(SIG_BLOCK, &chld, nullptr) != 0)
		return false;
	int sigfd = signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
	if (sigfd < 0)
		return false;
	if (pipe2(p, O_CLOEXEC) != 0) {
		close(sigfd);
		return false;
	}
	pid_t child = fork();
	if (child < 0) {
		close(p[0]);
		close(p[1]);
		close(sigfd);
		return false;
	}
	if (child > 0) {
		close(p[1]);
		// Fork helpers of the daemon may hold the write end for good.
		fcntl(p[0], F_SETFL, O_NONBLOCK);
		await_child(child, p[0], sigfd);
	}

	close(p[0]);
	close(sigfd);
	report_fd = p[1];
	rvl_log_stderr_redirect(report_fd);
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	if (setsid() < 0 || chdir("/") != 0 || null < 0)
		return false;
	for (int fd = 0; fd <= 2; fd++)
		if (dup2(null, fd) != fd)
			return false;
	close(null);
	return true;
}

void
rvl_daemon_ready(void)
{
	if (report_fd < 0)
		return;
	(void)rvl_write_exact(report_fd, &kReady, 1);
	rvl_log_stderr_redirect(-1);
	// A unit that took the descriptor just before may still write to it:
	// it becomes /dev/null rather than closed, so it is never reused.
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null >= 0) {
		dup3(null, report_fd, O_CLOEXEC);
		close(null);
	}
	report_fd = -1;
}

bool
rvl_daemon_syslog_reachable(const char *path, int *why)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof sa.sun_path) {
		*why = ENAMETOOLONG;
		return false;
	}
	strcpy(sa.sun_path, path);
	*why = 0;
	static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
	for (int type : types) {
		int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
		if (fd < 0) {
			*why = errno;
			return false;
		}
		int rc = connect(fd, (struct sockaddr *)&sa, sizeof sa);
		int e = errno;
		close(fd);
		if (rc == 0) {
			*why = 0;
			return true;
		}
		// A socket of the other type answers EPROTOTYPE.
		if (*why == 0 || e != EPROTOTYPE)
			*why = e;
	}
	return false;
}
