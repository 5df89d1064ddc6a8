#pragma once
// A real SMTP server for the mail tests: aiosmtpd (Debian's
// python3-aiosmtpd) in a child process on a free loopback port, plain or
// requiring STARTTLS with a given certificate, optionally requiring a
// login. Every message it accepts is kept as a file; tests wait for it.

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "../temp_dir.h"

struct smtp_sink_options {
	std::string cert_file, key_file; // both set: STARTTLS required
	std::string username, password;  // set: AUTH required
};

class smtp_sink {
public:
	explicit smtp_sink(const smtp_sink_options &options = {});
	~smtp_sink();
	// False (with why()) when python3 or aiosmtpd is missing or the
	// server did not come up.
	bool
	ready() const
	{
		return port_ != 0;
	}
	const std::string &
	why() const
	{
		return why_;
	}
	uint16_t
	port() const
	{
		return port_;
	}
	std::string url() const;
	// The n-th accepted message (1-based) once it arrives within
	// timeout_ms, else "". It begins with the lines "X-Envelope-From:",
	// "X-Envelope-To:" and "X-TLS: yes|no" that the sink adds.
	std::string message(int n, int timeout_ms = 20000) const;
	int count() const;

private:
	rvl_test::TempDir scratch_;
	const std::string dir_ = scratch_.path();
	std::string why_;
	pid_t pid_ = -1;
	int stdin_fd_ = -1, stdout_fd_ = -1;
	uint16_t port_ = 0;
};

// The value of a header line of a message ("" when absent).
std::string mail_header(const std::string &message, const std::string &name);
// The body after the blank line.
std::string mail_body(const std::string &message);
