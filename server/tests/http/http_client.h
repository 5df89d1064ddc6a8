#pragma once
// A blocking HTTP/1.1 test client over plain TCP or TLS, with bounded
// waits. It sends raw bytes, so tests can write malformed, split and
// pipelined requests, and reads responses by their Content-Length.

#include <stdint.h>

#include <map>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct http_response {
	int status = 0;
	std::string reason;
	std::multimap<std::string, std::string> headers;
	std::string body;
	std::string header(const std::string &name) const;
};

class http_client {
public:
	// ca_file empty: plain TCP; otherwise TLS trusting that authority.
	// source: the local address to connect from (another loopback
	// address such as 127.0.0.2 makes an untrusted peer).
	http_client(uint16_t port, const std::string &ca_file = "",
	    int timeout_ms = 10000, const std::string &source = "");
	~http_client();
	bool
	connected() const
	{
		return fd_ >= 0;
	}
	bool send(const std::string &bytes);
	// False on time-out, close or a malformed response.
	bool read_response(http_response *out);
	// True when the server closed the connection (EOF or reset) in time.
	bool wait_closed();
	// Sends one request and reads its response.
	http_response request(const std::string &method,
	    const std::string &path, const std::string &body = "",
	    const std::string &extra_headers = "");
	void close_now();
	int
	fd() const
	{
		return fd_;
	}

private:
	bool fill();
	int fd_ = -1;
	int connect_error_ = 0; // why fd_ is -1 after the constructor
	SSL_CTX *ctx_ = nullptr;
	SSL *ssl_ = nullptr;
	std::string in_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();
