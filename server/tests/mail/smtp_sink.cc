/*
 * Runs a throwaway SMTP server for tests as a Python child process and reads back the mail it
 * accepted. The constructor starts the script and waits for its "ready" line; a failed start
 * leaves its reason in why_. The script and the C++ side then share just a directory, where each
 * accepted message becomes a numbered file that message() and count() look for. mail_header() and
 * mail_body() split the text message() returns. Closing the child's standard input is what stops
 * it.
 */
#include "smtp_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../http/http_client.h"

namespace {

// The system interpreter: the one Debian's python3-aiosmtpd belongs to.
const char kPython[] = "/usr/bin/python3";

// An empty certificate argument turns STARTTLS off and an empty user turns authentication off.
// Each message is written under a .tmp name and then renamed, so a reader that sees N.eml sees all
// of it. The envelope lines go in front of the original headers with no blank line between, so
// mail_header() finds both kinds.
const char kScript[] = R"PY(
import os, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, out, cert, key, user, password = int(sys.argv[1]), *sys.argv[2:7]

class Keep:
    n = 0
    async def handle_DATA(self, server, session, envelope):
        Keep.n += 1
        path = os.path.join(out, "%d.eml" % Keep.n)
        tls = "yes" if getattr(session, "ssl", None) else "no"
        with open(path + ".tmp", "wb") as f:
            f.write(("X-Envelope-From: %s\r\nX-Envelope-To: %s\r\nX-TLS: %s\r\n"
                     % (envelope.mail_from, ",".join(envelope.rcpt_tos),
                        tls)).encode())
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"

options = {}
if cert:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    options.update(tls_context=context, require_starttls=True)
if user:
    def check(server, session, envelope, mechanism, data):
        return AuthResult(success=isinstance(data, LoginPassword) and
                          data.login == user.encode() and
                          data.password == password.encode())
    options.update(authenticator=check, auth_required=True,
                   auth_require_tls=bool(cert))
controller = Controller(Keep(), hostname="127.0.0.1", port=port, **options)
controller.start()
print("ready", flush=True)
sys.stdin.read()
controller.stop()
)PY";

long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

smtp_sink::smtp_sink(const smtp_sink_options &o)
{
	if (access(kPython, X_OK) != 0) {
		why_ = "no /usr/bin/python3";
		return;
	}
	std::ofstream(dir_ + "/sink.py") << kScript;
	mkdir((dir_ + "/mail").c_str(), 0700);
	uint16_t port = free_loopback_port();
	int in[2], out[2];
	// Close-on-exec keeps the script from inheriting in[1]; holding that write end itself, it
	// would never see its input end. The dup2() copies on 0 and 1 lose the flag and survive
	// execl().
	if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
		why_ = "pipe";
		return;
	}
	std::string p = std::to_string(port), script = dir_ + "/sink.py",
	            mail = dir_ + "/mail";
	pid_ = fork();
	if (pid_ == 0) {
		// Above the standard descriptors first: a test runner may have
		// closed them, so the pipe could sit on 0 or 1 itself.
		int r = fcntl(in[0], F_DUPFD, 10),
		    w = fcntl(out[1], F_DUPFD, 10);
		dup2(r, 0);
		dup2(w, 1);
		execl(kPython, kPython, script.c_str(), p.c_str(), mail.c_str(),
		    o.cert_file.c_str(), o.key_file.c_str(), o.username.c_str(),
		    o.password.c_str(), (char *)nullptr);
		_exit(127);
	}
	close(in[0]);
	// With the parent's copy of the write end closed, a child that dies early gives end of file
	// here instead of a 30 second wait.
	close(out[1]);
	stdin_fd_ = in[1];
	std::string seen;
	long end = now_ms() + 30000;
	while (seen.find("ready") == std::string::npos && now_ms() < end) {
		struct pollfd pfd = {out[0], POLLIN, 0};
		if (poll(&pfd, 1, 200) <= 0)
			continue;
		char buf[256];
		ssize_t n = read(out[0], buf, sizeof buf);
		if (n <= 0)
			break;
		// Collected across reads, since "ready" may arrive in pieces.
		seen.append(buf, (size_t)n);
	}
	// Kept open until the end: the script may still be writing the rest
	// of its line.
	stdout_fd_ = out[0];
	if (seen.find("ready") == std::string::npos) {
		why_ = "aiosmtpd did not start (python3-aiosmtpd installed?)";
		return;
	}
	port_ = port;
}

smtp_sink::~smtp_sink()
{
	if (stdin_fd_ >= 0)
		close(stdin_fd_); // the script stops at the end of its input
	if (stdout_fd_ >= 0)
		close(stdout_fd_);
	if (pid_ > 0) {
		long end = now_ms() + 10000;
		int status;
		// Polls for up to 10 seconds, then kills and reaps, so a stuck script cannot hang the test
		// run.
		while (waitpid(pid_, &status, WNOHANG) == 0) {
			if (now_ms() > end) {
				kill(pid_, SIGKILL);
				waitpid(pid_, &status, 0);
				break;
			}
			usleep(20000);
		}
	}
}

std::string
smtp_sink::url() const
{
	return "smtp://127.0.0.1:" + std::to_string(port_);
}

// Numbering starts at 1. Returns "" if the file has not appeared by the timeout.
std::string
smtp_sink::message(int n, int timeout_ms) const
{
	std::string path = dir_ + "/mail/" + std::to_string(n) + ".eml";
	long end = now_ms() + timeout_ms;
	while (access(path.c_str(), R_OK) != 0) {
		if (now_ms() > end)
			return "";
		usleep(20000);
	}
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

int
smtp_sink::count() const
{
	int n = 0;
	while (
	    access((dir_ + "/mail/" + std::to_string(n + 1) + ".eml").c_str(),
	        R_OK) == 0)
		n++;
	return n;
}

std::string
mail_header(const std::string &message, const std::string &name)
{
	std::string head = message.substr(0, message.find("\r\n\r\n"));
	std::string key = name + ": ";
	for (size_t at = 0; at < head.size();) {
		size_t end = head.find("\r\n", at);
		if (end == std::string::npos)
			end = head.size();
		// Case-sensitive, first match wins, folded lines are not joined. For "X-TLS: no" at 0, end
		// is 9 and the key 7 long, leaving the 2 characters "no".
		if (head.compare(at, key.size(), key) == 0)
			return head.substr(
			    at + key.size(), end - at - key.size());
		at = end + 2;
	}
	return "";
}

std::string
mail_body(const std::string &message)
{
	size_t at = message.find("\r\n\r\n");
	return at == std::string::npos ? "" : message.substr(at + 4);
}
