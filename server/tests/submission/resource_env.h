// Helpers of the resource tests: a loopback connection, a count of log
// lines, the count of kept reports, and a small tmpfs of the server's own
// to be filled.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <string>

#include "../http/http_client.h"

namespace resource_test {

// The path of a loaded library whose name holds `part`, or "".
inline std::string
loaded_library(const char *part)
{
	std::ifstream in("/proc/self/maps");
	std::string maps((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
	size_t at = maps.find(part);
	if (at == std::string::npos)
		return "";
	size_t begin = maps.rfind(' ', at) + 1, end = maps.find('\n', at);
	return maps.substr(begin, end - begin);
}

#ifdef FAULT_SHIM_PATH
// LD_PRELOAD's value for a server started under the storage fault shim:
// the sanitizer's runtime first where the tests run with one.
inline std::string
fault_shim_preload()
{
	std::string preload = loaded_library("libasan");
	return preload + (preload.empty() ? "" : ":") + FAULT_SHIM_PATH;
}
#endif

// Files of one state ("tx.", "ready.", "stage.", ...) under dir, the
// reports set aside in _orphans left out.
inline size_t
files_named(const std::string &dir, const std::string &prefix)
{
	size_t n = 0;
	std::error_code ec;
	for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
	     !ec && it != std::filesystem::recursive_directory_iterator();
	     it.increment(ec))
		n += it->is_regular_file() &&
		    it->path().parent_path().filename() != "_orphans" &&
		    it->path().filename().string().rfind(prefix, 0) == 0;
	return n;
}

// Milliseconds of the monotonic clock.
inline long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A connection to 127.0.0.1:port, or -1.
inline int
connect_loopback(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// A server that takes no more connections leaves them in a full
	// backlog, where a connection waits for minutes: one not made within
	// five seconds counts as refused.
	int flags = fcntl(fd, F_GETFL);
	struct pollfd p = {fd, POLLOUT, 0};
	int err = 0;
	socklen_t len = sizeof err;
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
	    (connect(fd, (struct sockaddr *)&a, sizeof a) != 0 &&
	        (errno != EINPROGRESS || poll(&p, 1, 5000) != 1 ||
	            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
	            err != 0)) ||
	    fcntl(fd, F_SETFL, flags) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// How often `what` appears in `text`.
inline size_t
occurrences(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = 0; (at = text.find(what, at)) != std::string::npos;
	     at++)
		n++;
	return n;
}

// The reports kept on disk for a retry round, as api/control's status
// counts them (-1: no answer).
inline long
kept_reports(uint16_t console_port, const std::string &session)
{
	http_client c(console_port, "", 60000);
	std::string body =
	    c.request("POST", "/api/control",
	         "{\"token\":\"" + session + "\",\"action\":\"status\"}")
	        .body;
	const std::string key = "\"kept\":";
	size_t at = body.find(key);
	return at == std::string::npos ? -1
	                               : atol(body.c_str() + at + key.size());
}

// A small tmpfs over the server's storage directory, for as long as it
// lives; mounted() is false where mounting is not allowed.
struct small_disk {
	std::string path;
	bool ok = false;
	small_disk(const std::string &at, const char *size) : path(at)
	{
		// The server's alone, as its folders must be (a tmpfs is
		// otherwise made writable by every user).
		std::string options = std::string("mode=0700,size=") + size;
		ok = mount("tmpfs", path.c_str(), "tmpfs", 0,
		         options.c_str()) == 0;
	}
	~small_disk()
	{
		if (ok)
			umount2(path.c_str(), MNT_DETACH);
	}
	// Bytes free, or the file system's size.
	uint64_t
	bytes(bool total = false) const
	{
		struct statvfs st;
		if (statvfs(path.c_str(), &st) != 0)
			return 0;
		return (uint64_t)st.f_frsize *
		    (total ? st.f_blocks : st.f_bavail);
	}
	// A file taking all but `leave` bytes of the free space.
	void
	fill(uint64_t leave = 0)
	{
		uint64_t free = bytes();
		int fd = open((path + "/filler").c_str(),
		    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0);
		std::string block(65536, 'f');
		while (free > leave) {
			size_t n = (size_t)std::min<uint64_t>(
			    block.size(), free - leave);
			if (write(fd, block.data(), n) <= 0)
				break;
			free = bytes();
		}
		close(fd);
	}
	void
	unfill()
	{
		unlink((path + "/filler").c_str());
	}
};

} // namespace resource_test
