// Byte streams over socket pairs: raw outcomes, and TLS handshakes,
// readiness and the peer that drops without a close notification.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>

#include "base/log.h"
#include "http/ssl.h"
#include "http/stream.h"
#include "missing_tool.h"
#include "tls_fixture.h"

namespace {

// As the server does: a peer that went away is an error, not a signal.
const bool pipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// A connected, nonblocking socket pair that closes whatever ends it still holds. A test that
// closes an end itself must set it to -1, or the destructor closes that number again, perhaps
// after it was reused. A copy would close both ends twice.
struct pair_fds {
	int a = -1, b = -1;
	pair_fds()
	{
		int sv[2];
		EXPECT_EQ(
		    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
		a = sv[0];
		b = sv[1];
	}
	~pair_fds()
	{
		if (a >= 0)
			close(a);
		if (b >= 0)
			close(b);
	}
};

} // namespace

TEST(RawStream, Outcomes)
{
	ASSERT_TRUE(pipe_ignored);
	pair_fds p;
	rvl_stream_t *s = rvl_stream_raw_create();
	ASSERT_TRUE(rvl_stream_init(s, p.a, nullptr));
	char buf[16];
	// A read of no bytes succeeds even with nothing waiting; the same empty socket gives RETRY
	// once there is room to fill.
	EXPECT_EQ(rvl_stream_read(s, buf, 0), 0);
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_OK);
	EXPECT_EQ(rvl_stream_read(s, buf, sizeof(buf)), -1);
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_RETRY);
	EXPECT_EQ(s->interest, RVL_STREAM_I_NEEDS_READABLE);
	EXPECT_EQ(rvl_stream_write(s, "abc", 3), 3);
	struct iovec iov[2] = {{(void *)"de", 2}, {(void *)"f", 1}};
	EXPECT_EQ(rvl_stream_writev(s, iov, 2), 3);
	EXPECT_EQ(rvl_stream_writev(s, iov, 0), 0);
	// Three bytes from the write and 2 + 1 from the two vectors make 6, so the call with no
	// vectors sent nothing.
	EXPECT_EQ(read(p.b, buf, sizeof(buf)), 6);
	EXPECT_FALSE(rvl_stream_ctl(s, 0, nullptr));
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_UNSUPPORTED);
	close(p.b);
	p.b = -1;
	// An orderly close is -1 with CLOSED, never 0.
	EXPECT_EQ(rvl_stream_read(s, buf, sizeof(buf)), -1);
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_CLOSED);
	// With SIGPIPE ignored, writing to the closed peer fails with EPIPE instead of killing the
	// test. Only the read side reports CLOSED; a failed write is ERROR.
	EXPECT_EQ(rvl_stream_write(s, "x", 1), -1);
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_ERROR);
	// The system error text is rendered once, when asked for.
	std::string t1 = rvl_stream_last_errorstr_get(s);
	EXPECT_EQ(t1, strerror(EPIPE));
	EXPECT_EQ(std::string(rvl_stream_last_errorstr_get(s)), t1);
	EXPECT_TRUE(rvl_stream_close(s));
	// F_GETFD gives -1 for a closed descriptor, and 0 here because the pair was made without
	// SOCK_CLOEXEC. The pair, not the stream, closes it at the end.
	EXPECT_EQ(fcntl(p.a, F_GETFD), 0 & 0); // the descriptor stays open
	rvl_stream_destroy(s);
}

namespace {

// Returns null when there is no fixture, and also, with a failure recorded, when the record cannot
// be built. The key is encrypted, so the password has to match it. The caller destroys the record
// after the stream set up from it.
rvl_ssl_record_t *
make_record()
{
	const tls_fixture *f = tls_fixture_get();
	if (f == nullptr)
		return nullptr;
	rvl_ssl_subsystem_init(nullptr);
	rvl_ssl_params p = {};
	p.name = "t";
	p.key = f->encrypted_key.data();
	p.key_length = f->encrypted_key.size();
	p.cert = f->cert.data();
	p.cert_length = f->cert.size();
	p.password = "secret";
	p.method = RVL_SSL_METHOD_TLS_V1_2;
	rvl_error_t e = {};
	rvl_ssl_record_t *r = rvl_ssl_record_create(&p, &e);
	EXPECT_NE(r, nullptr) << rvl_error_message(&e);
	return r;
}

// The caller frees both the connection and the context stored in ctx. SSL_set_fd leaves the
// descriptor with its owner, so freeing the connection does not close it.
SSL *
client_on(int fd, SSL_CTX **ctx)
{
	*ctx = SSL_CTX_new(TLS_client_method());
	SSL *ssl = SSL_new(*ctx);
	SSL_set_fd(ssl, fd);
	SSL_set_connect_state(ssl);
	return ssl;
}

// Steps the client's handshake and the stream's reads in turn.
bool
handshake(SSL *c, rvl_stream_t *s)
{
	char buf[8];

	// Both ends share one thread and neither blocks, so each round takes the client as far as it
	// can go and then lets the stream answer. The bound turns a stalled handshake into a failure
	// instead of a hang.
	for (int i = 0; i < 100; i++) {
		bool done = SSL_do_handshake(c) == 1;
		// The stream runs its side of the handshake inside read, so -1 is normal here. The read
		// also follows the round in which the client finishes, to take in its last message.
		rvl_stream_read(s, buf, sizeof(buf));
		if (done)
			return true;
	}
	return false;
}

} // namespace

TEST(TlsStream, HandshakeReadinessAndProtocolViolatingEof)
{
	rvl_ssl_record_t *r = make_record();
	if (r == nullptr)
		RVL_MISSING_TOOL("openssl");
	pair_fds p;
	rvl_stream_t *s = rvl_stream_ssl_create();
	ASSERT_TRUE(rvl_stream_init(s, p.a, &r->ssl));
	ASSERT_TRUE(rvl_stream_ctl(s, RVL_STREAM_SSL_C_SETACCEPT, nullptr));
	// A refused command leaves the stream usable: the handshake below still completes on it.
	EXPECT_FALSE(rvl_stream_ctl(s, 7, nullptr));
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_UNSUPPORTED);
	char buf[64];
	// Nothing from the client yet: the handshake waits for readability.
	EXPECT_EQ(rvl_stream_read(s, buf, sizeof(buf)), -1);
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_RETRY);
	EXPECT_EQ(s->interest, RVL_STREAM_I_NEEDS_READABLE);

	SSL_CTX *cctx;
	SSL *c = client_on(p.b, &cctx);
	ASSERT_TRUE(handshake(c, s));
	ASSERT_EQ(SSL_write(c, "hello", 5), 5);
	ssize_t n = -1;
	for (int i = 0; i < 100 && n < 0; i++)
		n = rvl_stream_read(s, buf, sizeof(buf));
	ASSERT_EQ(n, 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
	struct iovec iov[2] = {{(void *)"ab", 2}, {(void *)"cd", 2}};
	EXPECT_EQ(rvl_stream_writev(s, iov, 2), 4);
	char cbuf[8];
	int got = 0;
	// SSL_read returns data from one record at most, so got goes 0, 2, 4 when the vectors arrive
	// separately.
	while (got < 4) { // one record per vector
		int n = SSL_read(c, cbuf + got, sizeof(cbuf) - got);
		ASSERT_GT(n, 0);
		got += n;
	}
	EXPECT_EQ(std::string(cbuf, 4), "abcd");
	// The peer goes away without a close notification.
	SSL_free(c);
	SSL_CTX_free(cctx);
	// SSL_free sends no close notification and leaves the descriptor open, so it is this close
	// that gives the stream a bare end of file.
	close(p.b);
	p.b = -1;
	EXPECT_EQ(rvl_stream_read(s, buf, sizeof(buf)), -1);
	// A raw stream calls this CLOSED. Under TLS an end without the notification could be a
	// truncated transfer, so it is an error.
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_ERROR);
	EXPECT_STREQ(
	    rvl_stream_last_errorstr_get(s), "protocol-violating EOF received");
	rvl_stream_destroy(s);
	rvl_ssl_record_destroy(r);
}

TEST(TlsStream, DestroyWhilePeerNeverAnswersTheShutdown)
{
	rvl_ssl_record_t *r = make_record();
	if (r == nullptr)
		RVL_MISSING_TOOL("openssl");
	pair_fds p;
	rvl_stream_t *s = rvl_stream_ssl_create();
	ASSERT_TRUE(rvl_stream_init(s, p.a, &r->ssl));
	ASSERT_TRUE(rvl_stream_ctl(s, RVL_STREAM_SSL_C_SETACCEPT, nullptr));
	SSL_CTX *cctx;
	SSL *c = client_on(p.b, &cctx);
	ASSERT_TRUE(handshake(c, s));
	// The close sends its notification, then cannot wait for the answer.
	EXPECT_FALSE(rvl_stream_close(s));
	EXPECT_EQ(rvl_stream_error_get(s), RVL_STREAM_E_ERROR);
	rvl_stream_destroy(s); // tries once more, then frees everything
	// The client lives until here but reads nothing after the handshake, so the stream's close
	// meets a silent peer, not a vanished one.
	SSL_free(c);
	SSL_CTX_free(cctx);
	rvl_ssl_record_destroy(r);
}

TEST(TlsContext, BuildFailuresAreNamed)
{
	const tls_fixture *f = tls_fixture_get();
	if (f == nullptr)
		RVL_MISSING_TOOL("openssl");
	rvl_ssl_subsystem_init(nullptr);
	struct {
		const char *name;
		// The chain may carry the certificate itself: with cert empty, the chain row puts it first
		// and the CA's after it. The mismatch row uses the CA's certificate, which parses but
		// belongs to another key.
		std::string key, cert, chain, password;
		int method;
		const char *message; // nullptr: builds
	} cases[] = {
	    {"plain key", f->key, f->cert, "", "", 3, nullptr},
	    {"encrypted key", f->encrypted_key, f->cert, "", "secret", 2,
	        nullptr},
	    {"wrong password", f->encrypted_key, f->cert, "", "nope", 2,
	        "Key parse failure"},
	    {"empty key", "", f->cert, "", "", 2, "Key parse failure"},
	    {"chain only", f->key, "", f->cert + f->ca_cert, "", 2, nullptr},
	    {"bad certificate", f->key, "-----BEGIN CERTIFICATE-----\nxx\n", "",
	        "", 2, "Certificate parse failure"},
	    {"mismatch", f->key, f->ca_cert, "", "", 2,
	        "certificate/key mismatch"},
	    {"unknown method", f->key, f->cert, "", "", 9,
	        "Unsupported method"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		rvl_ssl_params p = {};
		p.name = c.name;
		p.key = c.key.data();
		p.key_length = c.key.size();
		p.cert = c.cert.data();
		p.cert_length = c.cert.size();
		p.chain = c.chain.data();
		p.chain_length = c.chain.size();
		// No password is passed as null, while an empty key, certificate or chain is passed as a
		// pointer with length 0.
		p.password = c.password.empty() ? nullptr : c.password.c_str();
		p.method = c.method;
		rvl_error_t e = {};
		rvl_ssl_record_t *r = rvl_ssl_record_create(&p, &e);
		if (c.message == nullptr) {
			EXPECT_NE(r, nullptr) << rvl_error_message(&e);
		} else {
			EXPECT_EQ(r, nullptr);
			EXPECT_STREQ(rvl_error_message(&e), c.message);
		}
		// Rows that fail to build come here with null, so destroy has to accept it.
		rvl_ssl_record_destroy(r);
	}
	EXPECT_STREQ(rvl_ssl_method_name(3), "TLS");
	EXPECT_STREQ(rvl_ssl_method_name(7), "unknown");
}
