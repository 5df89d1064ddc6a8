#include "ravlend_process.h"

#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#ifndef RAVLEND_PATH
#error "RAVLEND_PATH must name the ravlend binary"
#endif

scratch_dir::scratch_dir()
{
	char tmpl[] = "/tmp/ravlend_test_XXXXXX";
	path = mkdtemp(tmpl);
}

scratch_dir::~scratch_dir()
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

std::string
scratch_dir::file(const std::string &name, const std::string &text,
    int mode) const
{
	std::string p = path + "/" + name;
	std::ofstream(p) << text;
	chmod(p.c_str(), mode);
	return p;
}

std::string
storage_member(const std::string &dir)
{
	return "\"storage\": {\"disks\": [{\"name\": \"disk\", \"path\": \"" + dir +
	    "/disk\", \"concurrency\": 1}]}";
}

static long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

ravlend_result
run_ravlend(const std::vector<std::string> &args, const std::string &stop_when,
    int stop_signal, int timeout_ms,
    const std::function<void(int pid)> &on_match)
{
	int out[2], err[2];
	ravlend_result r;
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		return r;

	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(RAVLEND_PATH));
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		execv(argv[0], argv.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);

	long deadline = now_ms() + timeout_ms;
	bool stopped = false;
	struct pollfd fds[2] = { { out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
	int open_fds = 2;
	while (open_fds > 0) {
		long left = deadline - now_ms();
		if (left <= 0) {
			r.timed_out = true;
			kill(pid, SIGKILL);
			break;
		}
		if (poll(fds, 2, (int)left) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n <= 0) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
				continue;
			}
			(i == 0 ? r.out : r.err).append(buf, (size_t)n);
		}
		if (!stopped && !stop_when.empty() &&
		    r.err.find(stop_when) != std::string::npos) {
			if (on_match)
				on_match(pid);
			kill(pid, stop_signal);
			stopped = true;
		}
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);

	int status;
	waitpid(pid, &status, 0);
	if (WIFEXITED(status))
		r.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		r.signal = WTERMSIG(status);
	return r;
}

std::string
shell_output(const std::string &command)
{
	std::string out;
	FILE *p = popen(command.c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	pclose(p);
	return out;
}
