/*
 * Checks UUID conversions, a usage counter with a limit, and the text forms of addresses and
 * ports. The counter is first walked through its limit by one thread and then raced by eight.
 * Addresses are tried on structures filled by hand and then on a real loopback connection.
 * Counters are reference counted, so each test drops the reference that create gave it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/addr.h"
#include "base/usage_counter.h"
#include "base/uuid.h"

TEST(Uuid, TextFormsAndIntegers)
{
	rvl_uuid_t a, b;
	ASSERT_TRUE(
	    rvl_uuid_from_string(&a, "0123456789ABCDEF0011223344556677"));
	ASSERT_TRUE(
	    rvl_uuid_from_string(&b, "01234567-89ab-cdef-0011-223344556677"));
	EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
	EXPECT_EQ(a.uuid[0], 0x01);
	char text[RVL_UUID_STRING_LEN];
	rvl_uuid_to_string(text, &a);
	EXPECT_STREQ(text, "01234567-89ab-cdef-0011-223344556677");
	EXPECT_TRUE(rvl_is_uuid_string(text));

	const char *bad[] = {
	    "01234567-89ab-cdef-0011-22334455667", // 35
	    "0123456789abcdef001122334455667",     // 31
	    "01234567-89ab-cdef-0011_223344556677",
	    "01234567-89ab-cdef-0011-22334455667x",
	    "0123456789abcdef001122334455667g",
	};
	for (const char *s : bad)
		EXPECT_FALSE(rvl_uuid_from_string(&a, s)) << s;
	// Narrower than parsing: the form without dashes converts, but it does not count as a UUID
	// string here.
	EXPECT_FALSE(rvl_is_uuid_string("0123456789abcdef0011223344556677"));

	unsigned __int128 v = ((unsigned __int128)0x0102030405060708ULL << 64) |
	    0x090a0b0c0d0e0f10ULL;
	rvl_uuid_from_u128(&a, v);
	// The integer is laid out least significant byte first: its lowest byte, 0x10, becomes byte 0
	// and its highest, 0x01, byte 15.
	EXPECT_EQ(a.uuid[0], 0x10);
	EXPECT_EQ(a.uuid[15], 0x01);
	unsigned __int128 back;
	rvl_uuid_to_u128(&back, &a);
	EXPECT_TRUE(back == v);
	rvl_uuid_t halves;
	// The form with two halves takes the low one first.
	rvl_uuid_from_u128(
	    &halves, 0x090a0b0c0d0e0f10ULL, 0x0102030405060708ULL);
	EXPECT_EQ(memcmp(&halves, &a, sizeof a), 0);
}

TEST(UsageCounter, LimitHolds)
{
	rvl_usage_counter_t *uc = rvl_usage_counter_create(2);
	EXPECT_TRUE(rvl_usage_counter_increment(uc));
	EXPECT_TRUE(rvl_usage_counter_increment(uc));
	EXPECT_FALSE(rvl_usage_counter_increment(uc));
	// One use given back makes room for one more. Had the refused third call been counted, the use
	// would fall from 3 to 2 and the next increment would fail.
	rvl_usage_counter_decrement(uc);
	EXPECT_TRUE(rvl_usage_counter_increment(uc));
	EXPECT_EQ(rvl_usage_counter_limit_get(uc), 2u);
	EXPECT_EQ(rvl_usage_counter_use_get(uc), 2u);
	// Create gives one reference and addref a second, so it takes both delref calls to let go of
	// uc, which must not be used afterwards.
	rvl_usage_counter_addref(uc);
	rvl_usage_counter_delref(uc);
	rvl_usage_counter_delref(uc);

	rvl_usage_counter_t *zero = rvl_usage_counter_create(0);
	EXPECT_FALSE(rvl_usage_counter_increment(zero));
	rvl_usage_counter_delref(zero);
}

TEST(UsageCounter, ConcurrentIncrementsNeverPassTheLimit)
{
	rvl_usage_counter_t *uc = rvl_usage_counter_create(100);
	std::vector<std::thread> threads;
	std::atomic<int> granted{0};
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 1000; i++)
				if (rvl_usage_counter_increment(uc))
					granted++;
		});
	for (auto &t : threads)
		t.join();
	// There are 8000 attempts and none is given back, so exactly 100 succeed. If checking and
	// adding were separate steps, two threads could both see 99 and both be let in.
	EXPECT_EQ(granted.load(), 100);
	EXPECT_EQ(rvl_usage_counter_use_get(uc), 100u);
	rvl_usage_counter_delref(uc);
}

TEST(Address, TextForms)
{
	struct sockaddr_in6 v6 = {};
	v6.sin6_family = AF_INET6;
	v6.sin6_addr = in6addr_loopback;
	v6.sin6_port = htons(8080);
	char buf[64];
	ASSERT_TRUE(rvl_addr_to_str(buf, sizeof buf,
	    reinterpret_cast<struct sockaddr *>(&v6), sizeof v6, true));
	EXPECT_STREQ(buf, "::1:8080");
	// The text needs only 9 bytes with its terminator, yet 53 are refused: the room is judged by a
	// fixed minimum and not by this address.
	EXPECT_FALSE(rvl_addr_to_str(buf, 53,
	    reinterpret_cast<struct sockaddr *>(&v6), sizeof v6, true));

	struct sockaddr_in v4 = {};
	v4.sin_family = AF_INET;
	v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	v4.sin_port = htons(6097);
	ASSERT_TRUE(rvl_addr_to_str(buf, sizeof buf,
	    reinterpret_cast<struct sockaddr *>(&v4), sizeof v4, false));
	EXPECT_STREQ(buf, "127.0.0.1");

	uint16_t port = 0;
	EXPECT_TRUE(rvl_port_from_string("8080", &port));
	EXPECT_EQ(port, 8080);
	// Hexadecimal is accepted: 0x1f90 is 4096 + 3840 + 144 = 8080.
	EXPECT_TRUE(rvl_port_from_string("0x1f90", &port));
	EXPECT_EQ(port, 8080);
	if (rvl_port_from_string("https", &port)) { // needs /etc/services
		EXPECT_EQ(port, 443);
	}
	EXPECT_FALSE(rvl_port_from_string("no-such-service", &port));
}

TEST(Address, ConnectedSocketsAndInterfaces)
{
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(
	    bind(listener, reinterpret_cast<struct sockaddr *>(&a), sizeof a),
	    0);
	ASSERT_EQ(listen(listener, 1), 0);
	socklen_t len = sizeof a;
	// The port was bound as 0, so the kernel picked a free one. Both connect and the expected text
	// below need the real number.
	getsockname(listener, reinterpret_cast<struct sockaddr *>(&a), &len);
	int client = socket(AF_INET, SOCK_STREAM, 0);
	// The kernel completes the connection from the listen backlog, so no accept is needed.
	ASSERT_EQ(
	    connect(client, reinterpret_cast<struct sockaddr *>(&a), sizeof a),
	    0);

	char local[64], remote[64];
	struct sockaddr_storage peer;
	ASSERT_TRUE(rvl_local_addr_get(local, sizeof local, listener));
	EXPECT_EQ(std::string(local),
	    "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
	ASSERT_TRUE(rvl_remote_addr_get(remote, sizeof remote, &peer, client));
	// Seen from the client, the remote end is the listener's own address.
	EXPECT_STREQ(remote, local);
	// A listening socket has no peer, so there is no address to give.
	EXPECT_FALSE(
	    rvl_remote_addr_get(remote, sizeof remote, &peer, listener));
	close(client);
	close(listener);

	int seen = 0;
	rvl_ipaddr_foreach(
	    [](const struct sockaddr *sa, socklen_t l, void *cl) {
		    if (sa->sa_family == AF_INET) {
			    // The size of struct sockaddr_in.
			    EXPECT_EQ(l, 16u);
		    }
		    ++*static_cast<int *>(cl);
		    return false;
	    },
	    &seen);
	EXPECT_GT(seen, 0);
}
