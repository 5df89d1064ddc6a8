#pragma once
// A client of ravlend's socket console for tests, with bounded waits.

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace access_test {

// A console client with bounded waits.
struct console {
	int fd = -1;
	std::string in;

	explicit console(const std::string &path)
	{
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un sun = {};
		sun.sun_family = AF_UNIX;
		snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
		if (connect(fd, (struct sockaddr *)&sun, sizeof sun) != 0) {
			close(fd);
			fd = -1;
		}
	}
	~console()
	{
		if (fd >= 0)
			close(fd);
	}
	bool
	send(const std::string &text)
	{
		return write(fd, text.data(), text.size()) ==
		    (ssize_t)text.size();
	}
	// Reads into `in` until done() holds, the peer closes or the time
	// runs out: 1, 0 or -1.
	int
	pump(const std::function<bool()> &done, int timeout_ms)
	{
		auto end = std::chrono::steady_clock::now() +
		    std::chrono::milliseconds(timeout_ms);
		while (!done()) {
			int left = (int)std::chrono::duration_cast<
			    std::chrono::milliseconds>(
			    end - std::chrono::steady_clock::now())
			               .count();
			if (left <= 0)
				return -1;
			struct pollfd p = {fd, POLLIN, 0};
			if (poll(&p, 1, left) <= 0)
				continue;
			char buf[4096];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n <= 0)
				return 0;
			in.append(buf, (size_t)n);
		}
		return 1;
	}
	// True when `until` has arrived.
	bool
	read_until(const std::string &until, int timeout_ms = 10000)
	{
		auto arrived = [&] {
			return in.find(until) != std::string::npos;
		};
		pump(arrived, timeout_ms);
		return arrived();
	}
	// True when the server closes the connection within the time.
	bool
	closed(int timeout_ms = 10000)
	{
		return pump([] { return false; }, timeout_ms) == 0;
	}
};

} // namespace access_test
