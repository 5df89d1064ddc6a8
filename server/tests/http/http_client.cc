/*
 * A blocking HTTP/1.1 client for loopback, plain or over TLS, with a helper that finds a port. The
 * constructor connects and, given a CA file, does the handshake; afterwards a non-null ssl_ routes
 * reads and writes through TLS. request() formats a message, hands it to send() and takes the
 * answer from read_response(), which has fill() append socket bytes to in_ until a whole message
 * is there. Bytes beyond it stay in in_ for the next call, so pipelined answers come out one by
 * one.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

std::string
http_response::header(const std::string &name) const
{
	for (const auto &h : headers) {
		if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
			return h.second;
	}
	// An absent header and an empty one look the same to the caller.
	return "";
}

http_client::http_client(uint16_t port, const std::string &ca_file,
    int timeout_ms, const std::string &source)
{
	fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// 1500 ms becomes 1 s and 500000 us. The limit applies to each blocking call, not to a whole
	// answer.
	struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
	setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	int one = 1;
	setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	if (!source.empty()) {
		// The port is chosen at connect, for this server's address and
		// port: a port chosen at bind must be free of every earlier
		// connection from the source still in TIME_WAIT, and a test
		// making thousands of requests (several such tests at once)
		// would run out of them.
		(void)setsockopt(
		    fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
		struct sockaddr_in local = {};
		local.sin_family = AF_INET;
		inet_pton(AF_INET, source.c_str(), &local.sin_addr);
		if (bind(fd_, (struct sockaddr *)&local, sizeof(local)) != 0) {
			// Saved before close(), which may change errno; request() reports it later.
			connect_error_ = errno;
			close(fd_);
			fd_ = -1;
			return;
		}
	}
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
		connect_error_ = errno;
		close(fd_);
		fd_ = -1;
		return;
	}
	if (ca_file.empty())
		return;
	ctx_ = SSL_CTX_new(TLS_client_method());
	SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
	SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
	ssl_ = SSL_new(ctx_);
	SSL_set_fd(ssl_, fd_);
	// Chain verification alone would accept any certificate of this CA; this also ties it to the
	// address dialled, so it must precede the handshake.
	SSL_set1_host(ssl_, "127.0.0.1");
	if (SSL_connect(ssl_) != 1) {
		ERR_clear_error();
		close_now();
	}
}

http_client::~http_client()
{
	close_now();
}

void
http_client::close_now()
{
	// SSL_set_fd() leaves the descriptor to its caller, so it is closed separately below.
	// Resetting each member lets the destructor run after an explicit call.
	if (ssl_ != nullptr) {
		SSL_free(ssl_);
		ssl_ = nullptr;
	}
	if (ctx_ != nullptr) {
		SSL_CTX_free(ctx_);
		ctx_ = nullptr;
	}
	if (fd_ >= 0) {
		close(fd_);
		fd_ = -1;
	}
}

bool
http_client::send(const std::string &bytes)
{
	size_t off = 0;

	// A write may take only part of the bytes, so off advances until all are gone. On false, some
	// may already have been sent.
	while (off < bytes.size()) {
		ssize_t n = ssl_ != nullptr
		    ? SSL_write(
		          ssl_, bytes.data() + off, (int)(bytes.size() - off))
		    : ::send(fd_, bytes.data() + off, bytes.size() - off,
		          MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		off += (size_t)n;
	}
	return true;
}

bool
http_client::fill()
{
	char buf[65536];
	ssize_t n;

	if (fd_ < 0)
		return false;
	n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf))
	                    : recv(fd_, buf, sizeof(buf), 0);
	if (n <= 0) {
		if (n == 0)
			errno = 0; // closed by the peer
		ERR_clear_error();
		return false;
	}
	in_.append(buf, (size_t)n);
	return true;
}

bool
http_client::read_response(http_response *out)
{
	size_t end;

	while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
		if (!fill())
			return false;
	}
	std::string head = in_.substr(0, end);
	size_t line_end = head.find("\r\n");
	std::string status_line = head.substr(0, line_end);
	if (status_line.compare(0, 9, "HTTP/1.1 ") != 0)
		return false;
	*out = http_response();
	// "HTTP/1.1 " is 9 characters: in "HTTP/1.1 200 OK" the code starts at 9 and the reason at 13.
	out->status = atoi(status_line.c_str() + 9);
	out->reason = status_line.size() > 13 ? status_line.substr(13) : "";
	// Stays 0 without a Content-Length, and the body is then empty.
	size_t length = 0;
	size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
	while (pos < head.size()) {
		size_t e = head.find("\r\n", pos);
		// The last header has no line break, since head was cut before it; pos then passes the end
		// and stops the loop.
		if (e == std::string::npos)
			e = head.size();
		std::string line = head.substr(pos, e - pos);
		size_t colon = line.find(": ");
		if (colon != std::string::npos) {
			std::string k = line.substr(0, colon),
			            v = line.substr(colon + 2);
			out->headers.emplace(k, v);
			if (strcasecmp(k.c_str(), "Content-Length") == 0)
				length = strtoul(v.c_str(), nullptr, 10);
		}
		pos = e + 2;
	}
	// From here a failed read returns false with status and headers already set in out.
	in_.erase(0, end + 4);
	while (in_.size() < length) {
		if (!fill())
			return false;
	}
	out->body = in_.substr(0, length);
	in_.erase(0, length);
	return true;
}

// Discards whatever still arrives, unread answers included, until the stream ends. A receive
// time-out gives false. The descriptor stays open, so a caller can still write to it.
bool
http_client::wait_closed()
{
	for (;;) {
		if (!in_.empty())
			in_.clear();
		if (fd_ < 0)
			return true;
		char buf[4096];
		ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf))
		                            : recv(fd_, buf, sizeof(buf), 0);
		if (n > 0)
			continue;
		if (n == 0)
			return true;
		if (ssl_ != nullptr) {
			// Must come before the queue is cleared, because SSL_get_error() inspects it.
			int e = SSL_get_error(ssl_, (int)n);
			ERR_clear_error();
			return e == SSL_ERROR_ZERO_RETURN ||
			    e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL;
		}
		return errno == ECONNRESET;
	}
}

http_response
http_client::request(const std::string &method, const std::string &path,
    const std::string &body, const std::string &extra_headers)
{
	http_response r;
	std::string req = method + " " + path +
	    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
	// An empty POST still announces a length of 0.
	if (!body.empty() || method == "POST")
		req +=
		    "Content-Length: " + std::to_string(body.size()) + "\r\n";
	req += "\r\n" + body;
	// A request without an answer says where it stopped: -1 and, as its
	// reason, the step and the system's error.
	errno = 0;
	// Stops at the first step that fails, leaving errno as that step set it.
	const char *step = fd_ < 0 ? "connect"
	    : !send(req)           ? "send"
	    : !read_response(&r)   ? "receive"
	                           : nullptr;
	if (step != nullptr) {
		int e = fd_ < 0 && connect_error_ != 0 ? connect_error_ : errno;
		r = http_response();
		r.status = -1;
		r.reason = std::string(step) + " failed: " +
		    (e != 0 ? strerror(e) : "the server closed the connection");
	}
	return r;
}

uint16_t
free_loopback_port()
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	// With sin_port 0 the kernel picks a free port, which getsockname() reads back. The socket is
	// closed before returning so the caller can bind that port; 0 means failure.
	if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 ||
	    getsockname(fd, (struct sockaddr *)&sa, &len) != 0) {
		close(fd);
		return 0;
	}
	close(fd);
	return ntohs(sa.sin_port);
}
