// The engine end to end over loopback: an in-process server with a test
// route table, plain and TLS, driven by blocking clients.
#include <gtest/gtest.h>
#include <zlib.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../core/runtime_env.h"
#include "http/session.h"
#include "http_client.h"
#include "core/metrics.h"
#include "test_server.h"
#include "tls_fixture.h"

namespace {

class Engine : public ::testing::TestWithParam<bool> {
protected:
	void
	SetUp() override
	{
		const test_server &s = test_server_get();
		if (GetParam() && !s.tls_ready)
			GTEST_SKIP()
			    << "no openssl command to make a certificate";
		port = GetParam() ? s.tls_port : s.plain_port;
		ca = GetParam() ? tls_fixture_get()->ca_cert_file : "";
	}
	uint16_t port = 0;
	std::string ca;
};

INSTANTIATE_TEST_SUITE_P(Transport, Engine, ::testing::Values(false, true),
    [](const auto &info) { return info.param ? "tls" : "plain"; });

std::string
compress(const std::string &text, int window_bits)
{
	z_stream z = {};
	deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8,
	    Z_DEFAULT_STRATEGY);
	std::string out(deflateBound(&z, text.size()) + 32, '\0');
	z.next_in = (Bytef *)text.data();
	z.avail_in = (uInt)text.size();
	z.next_out = (Bytef *)out.data();
	z.avail_out = (uInt)out.size();
	deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

} // namespace

TEST_P(Engine, KeepAliveThenGracefulClose)
{
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		for (int i = 0; i < 3; i++) {
			http_response r = c.request("GET", "/hello");
			EXPECT_EQ(r.status, 200);
			EXPECT_EQ(r.reason, "OK");
			EXPECT_EQ(r.body, "hi");
			EXPECT_EQ(r.header("Connection"), "");
		}
		http_response r =
		    c.request("GET", "/hello", "", "Connection: close\r\n");
		EXPECT_EQ(r.body, "hi");
		EXPECT_EQ(r.header("Connection"), "close");
		EXPECT_TRUE(c.wait_closed());
	});
}

// A kept-alive connection reuses its buffers, builders and lists from one
// request to the next, but keeps nothing of a large one: after a large
// body, a large answer, long headers or many parameters, the next request
// finds the connection holding what a small one leaves, and at most the
// small blocks its builders keep (each up to RVL_MEM_BUILDER_KEEP).
TEST_P(Engine, AConnectionKeepsNothingOfALargeRequest)
{
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		auto held = [&](const std::string &path) {
			http_response r = c.request("GET", path);
			EXPECT_EQ(r.status, 200);
			return std::stoul(r.body.substr(0, r.body.find(':')));
		};
		held("/held");
		size_t small = held("/held");
		std::string many;
		for (int i = 0; i < 300; i++)
			many += "&p" + std::to_string(i) + "=" +
			    std::string(40, 'v');
		const struct {
			const char *what;
			std::function<void()> large;
		} cases[] = {
		    {"a large answer",
		        [&] {
			        http_response r =
			            c.request("GET", "/held?pad=3000000");
			        EXPECT_EQ(r.body.size(), r.body.find(':') + 3000001);
		        }},
		    {"a large collected body",
		        [&] {
			        http_response r = c.request(
			            "POST", "/echo", std::string(600000, 'b'));
			        EXPECT_EQ(r.body.size(), 600000u + 5);
		        }},
		    {"long headers",
		        [&] {
			        std::string headers;
			        for (int i = 0; i < 20; i++)
				        headers += "X-Long-" + std::to_string(i) +
				            ": " + std::string(4000, 'h') + "\r\n";
			        EXPECT_EQ(c.request("GET", "/hello", "", headers)
			                      .status,
			            200);
		        }},
		    {"many parameters",
		        [&] {
			        EXPECT_EQ(c.request("GET", "/hello?a=1" + many)
			                      .status,
			            200);
		        }},
		};
		for (const auto &k : cases) {
			SCOPED_TRACE(k.what);
			k.large();
			EXPECT_LE(held("/held"), small + RVL_HTTPD_KEEP_BUFFER);
		}
	});
}

// A unit keeps the buffers and builder memory of connections that ended
// for the next ones: whatever state a connection ended in (its request
// served, cut in its request line, in a header, in its body, after a large
// answer), each new connection after it is read from nothing and answered
// as the first one was.
TEST_P(Engine, ANewConnectionFindsNothingOfAnEndedOne)
{
	with_client([&] {
		auto fresh = [&] {
			http_client c(port, ca);
			EXPECT_TRUE(c.connected());
			return c.request("POST", "/echo?q=fresh", "b",
			    "X-Test: new\r\n");
		};
		const http_response first = fresh();
		ASSERT_EQ(first.status, 200);
		ASSERT_EQ(first.header("X-Param"), "fresh");
		ASSERT_EQ(first.header("X-Echo"), "new");
		const std::string stale(900, 's');
		const struct {
			const char *what;
			std::string bytes; // sent before the connection is closed
			bool answered;
		} cases[] = {
		    {"served", "POST /echo?q=" + stale +
		            " HTTP/1.1\r\nHost: x\r\nX-Test: " + stale +
		            "\r\nContent-Length: 3000\r\n\r\n" +
		            std::string(3000, 'B'),
		        true},
		    {"cut in the request line", "POST /echo?q=" + stale, false},
		    {"cut in a header",
		        "POST /echo HTTP/1.1\r\nHost: x\r\nX-Test: " + stale,
		        false},
		    {"cut in the body",
		        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: "
		        "9000\r\n\r\n" +
		            stale,
		        false},
		    {"after a large answer",
		        "GET /held?pad=300000 HTTP/1.1\r\nHost: x\r\n\r\n", true},
		};
		for (const auto &k : cases) {
			SCOPED_TRACE(k.what);
			{
				http_client c(port, ca);
				ASSERT_TRUE(c.connected());
				ASSERT_TRUE(c.send(k.bytes));
				http_response r;
				if (k.answered)
					EXPECT_TRUE(c.read_response(&r));
				c.close_now();
			}
			for (int i = 0; i < 6; i++) {
				http_response r = fresh();
				EXPECT_EQ(r.status, 200);
				EXPECT_EQ(r.body, first.body);
				EXPECT_EQ(r.header("X-Param"), "fresh");
				EXPECT_EQ(r.header("X-Echo"), "new");
			}
		}
	});
}

TEST_P(Engine, PipelinedRequestsAreAnsweredInOrder)
{
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		// Three requests in one write: the parser stops at the end of
		// each and the next one is read only after its answer.
		ASSERT_TRUE(c.send(
		    "POST /echo?q=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
		    "GET /hello HTTP/1.1\r\n\r\n"
		    "POST /echo?q=2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy"));
		http_response r;
		ASSERT_TRUE(c.read_response(&r));
		EXPECT_EQ(r.body, "echo:abc");
		EXPECT_EQ(r.header("X-Param"), "1");
		ASSERT_TRUE(c.read_response(&r));
		EXPECT_EQ(r.body, "hi");
		ASSERT_TRUE(c.read_response(&r));
		EXPECT_EQ(r.body, "echo:xy");
		EXPECT_EQ(r.header("X-Param"), "2");
	});
}

// A request that arrives in pieces, each a short read that empties the
// socket, is read as each piece comes (the loop then waits for readiness
// instead of reading again), on a new connection and on a kept-alive one;
// a client that sends a last request and shuts its side is answered.
TEST_P(Engine, RequestsArrivingInPiecesAreServed)
{
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		const std::string request =
		    "POST /echo?q=7 HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcdef";
		for (int round = 0; round < 2; round++) {
			for (size_t cut : {(size_t)4, (size_t)30, request.size() - 2}) {
				ASSERT_TRUE(c.send(request.substr(0, cut)));
				usleep(50 * 1000);
				ASSERT_TRUE(c.send(request.substr(cut)));
				http_response r;
				ASSERT_TRUE(c.read_response(&r)) << cut;
				EXPECT_EQ(r.body, "echo:abcdef") << cut;
				EXPECT_EQ(r.header("X-Param"), "7") << cut;
			}
		}
		// Answered, then idle: more comes after a pause.
		usleep(100 * 1000);
		EXPECT_EQ(c.request("GET", "/hello").body, "hi");
		ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n\r\n"));
		if (!GetParam())
			shutdown(c.fd(), SHUT_WR);
		http_response r;
		ASSERT_TRUE(c.read_response(&r));
		EXPECT_EQ(r.body, "hi");
		if (!GetParam())
			EXPECT_TRUE(c.wait_closed());
	});
}

// Header values often carry text of clients: one holding a line break is
// refused rather than written, so nothing can end a header early and start
// another one or the body.
TEST_P(Engine, HeaderValuesWithLineBreaksAreNeverWritten)
{
	with_client([&] {
		struct {
			const char *param, *header;
		} cases[] = {
		    {"plain", "plain"},
		    {"a%0d%0aX-Injected:%20yes", ""},
		    {"a%0aX-Injected:%20yes", ""},
		    {"a%0d", ""},
		};
		for (const auto &c : cases) {
			http_client client(port, ca);
			ASSERT_TRUE(client.connected());
			http_response r = client.request(
			    "POST", std::string("/echo?q=") + c.param, "x");
			EXPECT_EQ(r.status, 200) << c.param;
			EXPECT_EQ(r.body, "echo:x") << c.param;
			EXPECT_EQ(r.header("X-Param"), c.header) << c.param;
			EXPECT_EQ(r.header("X-Injected"), "") << c.param;
		}
	});
}

TEST_P(Engine, DeferredHandlersCompleteOnTheirUnit)
{
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		http_response r = c.request("GET", "/defer");
		EXPECT_EQ(r.status, 200);
		EXPECT_EQ(r.body, "done on worker");
		// The connection serves the next request after a deferral.
		EXPECT_EQ(c.request("GET", "/floatpin").body, "pinned");
		EXPECT_EQ(c.request("GET", "/defer").body, "done on worker");
		EXPECT_EQ(c.request("GET", "/hello").body, "hi");
	});
}

TEST_P(Engine, StreamedAndCollectedBodies)
{
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		// Chunks sent apart reach the streaming handler as fragments.
		ASSERT_TRUE(
		    c.send("POST /stream HTTP/1.1\r\n"
		           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		ASSERT_TRUE(c.send("6\r\n world\r\n0\r\n\r\n"));
		http_response r;
		ASSERT_TRUE(c.read_response(&r));
		EXPECT_EQ(r.body, "calls>0:1 bytes=11");
		// The collected route sees the whole body once.
		ASSERT_TRUE(
		    c.send("POST /echo HTTP/1.1\r\n"
		           "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"));
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		ASSERT_TRUE(c.send("6\r\n world\r\n0\r\n\r\n"));
		ASSERT_TRUE(c.read_response(&r));
		EXPECT_EQ(r.body, "echo:hello world");
	});
}

TEST_P(Engine, MultipartPostsGoToTheSubmissionRoute)
{
	std::string body =
	    "preamble\r\n--XyZ\r\nContent-Disposition: form-data; "
	    "name=\"a\"\r\n\r\n1"
	    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n"
	    "Content-Type: text/plain\r\n\r\n2\r\n--Xy2\r\n--XyZ--\r\nepilogue";
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		http_response r = c.request("POST", "/api/post", body,
		    "Content-Type: multipart/form-data; boundary=\"XyZ\"\r\n");
		EXPECT_EQ(r.status, 200);
		EXPECT_EQ(r.body, "[a:1][b:2\r\n--Xy2]");
	});
}

TEST_P(Engine, GzipAndZlibBodiesAreInflated)
{
	std::string text(200000, 'z');
	text += "end";
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		http_response r = c.request("POST", "/echo", compress(text, 31),
		    "Content-Encoding: gzip\r\n");
		EXPECT_EQ(r.status, 200);
		EXPECT_EQ(r.body, "echo:" + text);
		r = c.request("POST", "/echo", compress(text, 15),
		    "Content-Encoding: deflate\r\n");
		EXPECT_EQ(r.body, "echo:" + text);
		// A raw deflate stream has no header: refused, and the
		// connection ends.
		r = c.request("POST", "/echo", compress(text, -15),
		    "Content-Encoding: deflate\r\n");
		EXPECT_EQ(r.status, 400);
		EXPECT_EQ(r.body,
		    "{\"error\":{\"code\":32768, \"message\":\"unable to "
		    "inflate\"}}");
		EXPECT_TRUE(c.wait_closed());
	});
}

TEST_P(Engine, ABombIsCutAtTheBodyLimit)
{
	std::string text(8 << 20, '\0');
	with_client([&] {
		http_client c(port, ca);
		ASSERT_TRUE(c.connected());
		http_response r = c.request("POST", "/echo", compress(text, 31),
		    "Content-Encoding: gzip\r\n");
		EXPECT_EQ(r.status, 413);
		EXPECT_TRUE(c.wait_closed());
	});
}

struct refusal {
	const char *name;
	std::string request;
	int status;
	std::string body; // empty: not checked
	bool closes;
};

TEST_P(Engine, RefusalsCarryTheEnvelopeAndStatus)
{
	const std::string big_body(1048577, 'b');
	// Refused after its first mebibyte: the client writes the rest while
	// the answer waits for it.
	const std::string huge_body(4 << 20, 'h');
	const refusal cases[] = {
	    {"handler error", "GET /fail HTTP/1.1\r\n\r\n", 500,
	        "{\"error\":{\"code\":65536, \"message\":\"internal error\"}}",
	        true},
	    {"limit code", "GET /limit HTTP/1.1\r\n\r\n", 429,
	        "{\"error\":{\"code\":9, \"message\":\"limited exceeded\"}}",
	        false},
	    {"HEAD", "HEAD /hello HTTP/1.1\r\n\r\n", 405,
	        "{\"error\":{\"code\":32768, \"message\":\"malformed "
	        "request\"}}",
	        false},
	    // The console page answers unknown paths; it needs a host.
	    {"unknown path", "GET /nowhere HTTP/1.1\r\n\r\n", 400,
	        "{\"error\":{\"code\":32768, \"message\":\"missing Host "
	        "header\"}}",
	        true},
	    {"not HTTP", "BLAH\r\n\r\n", 400, "", true},
	    {"URL too long",
	        "GET /" + std::string(16400, 'u') + " HTTP/1.1\r\n\r\n", 414,
	        "{\"error\":{\"code\":32768, \"message\":\"malformed "
	        "request\"}}",
	        true},
	    {"header value too long",
	        "GET /hello HTTP/1.1\r\nX: " + std::string(8200, 'v') +
	            "\r\n\r\n",
	        400, "", true},
	    {"header name too long",
	        "GET /hello HTTP/1.1\r\n" + std::string(2100, 'n') +
	            ": v\r\n\r\n",
	        400, "", true},
	    {"body too long",
	        "POST /echo HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" +
	            big_body,
	        413, "", true},
	    {"body far too long",
	        "POST /echo HTTP/1.1\r\nContent-Length: " +
	            std::to_string(huge_body.size()) + "\r\n\r\n" + huge_body,
	        413,
	        "{\"error\":{\"code\":32768, \"message\":\"malformed "
	        "request\"}}",
	        true},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.name);
		with_client([&] {
			http_client c(port, ca);
			ASSERT_TRUE(c.connected());
			// A small send buffer: what the server leaves unread is
			// not absorbed by the client's own socket. A refusal
			// while the client still sends must neither fail its
			// writes nor lose the answer to a reset.
			int sndbuf = 65536;
			ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF,
			              &sndbuf, sizeof sndbuf),
			    0);
			ASSERT_TRUE(c.send(t.request));
			http_response r;
			ASSERT_TRUE(c.read_response(&r));
			EXPECT_EQ(r.status, t.status);
			if (t.status == 429) {
				EXPECT_EQ(r.reason, "UNKNOWN");
			}
			if (!t.body.empty()) {
				EXPECT_EQ(r.body, t.body);
			}
			if (t.closes) {
				EXPECT_TRUE(c.wait_closed());
			} else {
				EXPECT_EQ(
				    c.request("GET", "/hello").body, "hi");
			}
		});
	}
}

namespace {

// As the server does: a peer that went away is an error, not a signal.
const bool pipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// True when a write failed because the server dropped the connection,
// not because it stopped reading.
bool
write_failed_on_close()
{
	return errno == EPIPE || errno == ECONNRESET;
}

// One of the engine's settings changed for a scope, then put back for the
// tests after it in the same process.
class Setting {
public:
	Setting(unsigned int &field, unsigned int value)
	    : field_(field), was_(field)
	{
		field_ = value;
	}
	~Setting() { field_ = was_; }
	Setting(const Setting &) = delete;
	Setting &operator=(const Setting &) = delete;

private:
	unsigned int &field_;
	unsigned int was_;
};

} // namespace

// After a refusal the server reads and drops what the client still sends,
// but not for ever: neither a client that trickles bytes and never closes
// nor one that floods holds the connection.
TEST_P(Engine, LingeringAfterARefusalIsBounded)
{
	ASSERT_TRUE(pipe_ignored);
	const std::string too_long = "POST /echo HTTP/1.1\r\nContent-Length: " +
	    std::to_string(RVL_HTTPD_BODY_MAX + 1) + "\r\n\r\n" +
	    std::string(RVL_HTTPD_BODY_MAX + 1, 't');
	EXPECT_EQ(rvl_httpd_settings.linger_timeout,
	    (unsigned)RVL_HTTPD_LINGER_TIMEOUT);
	{
		// The trickle lasts the linger time: shortened here so the
		// test is quick, and put back for the flood below (which the
		// byte bound, not the time, must cut) and the later tests.
		Setting linger(rvl_httpd_settings.linger_timeout, 1);
		with_client(
		    [&] {
			    http_client c(port, ca);
			    ASSERT_TRUE(c.connected());
			    ASSERT_TRUE(c.send(too_long));
			    http_response r;
			    ASSERT_TRUE(c.read_response(&r));
			    EXPECT_EQ(r.status, 413);
			    EXPECT_TRUE(c.wait_closed());
			    // Our stream has ended; the server's descriptor
			    // closes when the linger time is over, though
			    // bytes keep coming.
			    auto give_up = std::chrono::steady_clock::now() +
			        std::chrono::seconds(RVL_HTTPD_LINGER_TIMEOUT * 6);
			    bool closed = false;
			    while (!closed &&
			        std::chrono::steady_clock::now() < give_up) {
				    closed =
				        ::send(c.fd(), "x", 1, MSG_NOSIGNAL) < 0;
				    std::this_thread::sleep_for(
				        std::chrono::milliseconds(100));
			    }
			    EXPECT_TRUE(closed);
			    EXPECT_TRUE(write_failed_on_close())
			        << strerror(errno);
		    },
		    120000);
	}
	with_client(
	    [&] {
		    http_client c(port, ca);
		    ASSERT_TRUE(c.connected());
		    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\n"
		                       "Content-Length: 1073741824\r\n\r\n"));
		    const std::string piece(1 << 20, 'f');
		    size_t sent = 0;
		    while (sent < 64 * piece.size() && c.send(piece))
			    sent += piece.size();
		    EXPECT_LT(sent, 64 * piece.size());
		    EXPECT_TRUE(write_failed_on_close()) << strerror(errno);
	    },
	    120000);
}

TEST_P(Engine, IdleConnectionsTimeOut)
{
	// Read from the "httpd" block; shortened here so the test is quick.
	EXPECT_EQ(rvl_httpd_settings.idle_timeout, 30u);
	Setting idle(rvl_httpd_settings.idle_timeout, 1);
	with_client([&] {
		// Idle from the start, and idle after an answered request:
		// closed without an answer nobody asked for. The time-out is
		// one second here; the wheel's resolution is a second, so the
		// close comes within two or three.
		http_client fresh(port, ca), kept(port, ca);
		ASSERT_TRUE(fresh.connected());
		ASSERT_TRUE(kept.connected());
		EXPECT_EQ(kept.request("GET", "/hello").body, "hi");
		for (http_client *c : {&fresh, &kept}) {
			http_response r;
			EXPECT_FALSE(c->read_response(&r)) << r.status << r.body;
			EXPECT_TRUE(c->wait_closed());
		}
		// The unit's wheel, left without timers by those two, serves
		// the time-out of the next connection.
		http_client later(port, ca);
		ASSERT_TRUE(later.connected());
		EXPECT_EQ(later.request("GET", "/hello").body, "hi");
		http_response r;
		EXPECT_FALSE(later.read_response(&r)) << r.status << r.body;
		EXPECT_TRUE(later.wait_closed());
	});
}

TEST(EngineLimits, ConnectionLimitReleasesEverySlotOnce)
{
	const test_server &s = test_server_get();
	ASSERT_NE(s.limited, nullptr);
	rvl_usage_counter_t *uc = s.limited->concurrency;
	with_client([&] {
		http_client a(s.limited_port), b(s.limited_port);
		EXPECT_EQ(a.request("GET", "/hello").body, "hi");
		EXPECT_EQ(b.request("GET", "/hello").body, "hi");
		// A third connection is over the limit: closed at once.
		http_client over(s.limited_port);
		EXPECT_TRUE(over.wait_closed());
		a.close_now();
		// The slot comes back when the server sees the close.
		for (int i = 0; i < 100 && rvl_usage_counter_use_get(uc) > 1;
		     i++)
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(20));
		http_client again(s.limited_port);
		EXPECT_EQ(again.request("GET", "/hello").body, "hi");
	});
	EXPECT_TRUE(rvl_test::run_until(
	    [&] { return rvl_usage_counter_use_get(uc) == 0; }));
	EXPECT_EQ(rvl_usage_counter_limit_get(uc), 2u);
	// Nothing was released twice: the use count never wrapped.
	rvl_test::run_until([] { return false; }, 200);
	EXPECT_EQ(rvl_usage_counter_use_get(uc), 0u);
}

TEST(EngineLimits, TlsListenerWithoutIdentityRefusesAndReleases)
{
	const test_server &s = test_server_get(false);
	test_server_identity_withdraw(); // whatever tests before it published
	rvl_usage_counter_t *uc = s.tls->concurrency;
	with_client([&] {
		for (int i = 0; i < 3; i++) {
			http_client c(s.tls_port);
			EXPECT_TRUE(c.wait_closed());
		}
	});
	EXPECT_TRUE(rvl_test::run_until(
	    [&] { return rvl_usage_counter_use_get(uc) == 0; }));
}

TEST(EngineLimits, SessionsAreCountedAndReleased)
{
	const test_server &s = test_server_get();
	with_client([&] {
		http_client a(s.plain_port), b(s.plain_port);
		EXPECT_EQ(a.request("GET", "/hello").body, "hi");
		EXPECT_EQ(b.request("GET", "/hello").body, "hi");
	});
	EXPECT_TRUE(rvl_test::run_until([] {
		return rvl_metric_gauge_value(rvl_httpd_metrics.sessions) == 0;
	}));
	EXPECT_GE(rvl_metric_counter_value(rvl_httpd_metrics.requests), 2u);
}

namespace {

uint64_t fake_now;

uint64_t
fake_clock()
{
	return fake_now;
}

} // namespace

TEST(ConnectionErrors, RateLimitedPerSite)
{
	httpd_rate_limit rl;
	auto saved = httpd_rate_limit_clock;
	httpd_rate_limit_clock = fake_clock;
	fake_now = 10000;
	EXPECT_TRUE(httpd_rate_limit_pass(&rl)); // opens the window
	fake_now += 100;
	EXPECT_TRUE(httpd_rate_limit_pass(&rl));  // one more within it
	EXPECT_FALSE(httpd_rate_limit_pass(&rl)); // later ones dropped
	fake_now += 899;
	EXPECT_FALSE(httpd_rate_limit_pass(&rl));
	fake_now += 1;
	EXPECT_TRUE(httpd_rate_limit_pass(&rl)); // a new window
	EXPECT_TRUE(httpd_rate_limit_pass(&rl));
	EXPECT_FALSE(httpd_rate_limit_pass(&rl));
	httpd_rate_limit_clock = saved;
}
