/*
 * Builds metadata messages with the vkif_test helpers and checks what the library's statistics
 * decoder makes of them. Most tests go through the fixture's decode(), which compresses the
 * message, passes it to vkif_deserialize_stat and leaves the result in st and the captured error
 * text in log, so both describe the latest call only. The last test calls parse_stats itself on an
 * unpacked message with its third argument true, and there descriptors and limits are filled as
 * well.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vkif_writer.h"
#include "vostrak/stat.h"
#include "vostrak/vkif.h"

namespace {

class VkifStat : public testing::Test {
protected:
	// Runs before each test because the library keeps its allocator and limits in global state: no
	// handle is passed to the decode calls.
	void
	SetUp() override
	{
		ASSERT_TRUE(vkif_test::init());
	}
	// Returns the decoder's verdict. The compression recorded in the section is the one really
	// applied, so a wrong `format` is the only mismatch a caller can create here.
	bool
	decode(const std::string &encoded, vkif_compression_t c,
	    uint8_t format = VKIF_FORMAT_PROTOBUF)
	{
		std::string stored = vkif_test::compress(c, encoded);
		vkif_section_t sd = {VKIF_SECTION_METADATA,
		    static_cast<uint8_t>(c), format, 330, stored.size()};
		// The 0xa5 fill makes a field that the decoder leaves alone visible: checks for 0, false
		// or null below can pass only if the decoder wrote the field.
		std::memset(&st, 0xa5, sizeof(st));
		// Only one capture can be open at a time, so it is closed right after the call, before any
		// assertion can leave the test.
		testing::internal::CaptureStderr();
		bool ok = vkif_deserialize_stat(
		    &st, &sd, stored.data(), stored.size());
		log = testing::internal::GetCapturedStderr();
		return ok;
	}
	vostrak_stat_t st;
	std::string log;
};

TEST_F(VkifStat, DecodesEveryStatisticInEachCompression)
{
	for (vkif_compression_t c : {VKIF_COMPRESSION_NONE,
	         VKIF_COMPRESSION_BZIP2, VKIF_COMPRESSION_SNAPPY}) {
		ASSERT_TRUE(decode(vkif_test::metadata_message(), c)) << log;
		EXPECT_EQ(st.state, PMODULE_STATUS_SLEEPING);
		// The expected numbers follow the field numbers, so two swapped fields cannot go
		// unnoticed: ppid is field 2 and gives 1002, tpid is field 3 and gives 1003.
		EXPECT_EQ(st.pid.parent, 1002);
		EXPECT_EQ(st.pid.tracer, 1003);
		EXPECT_EQ(st.credential.ruid, 1004u);
		// The eight ids are numbered from 1004 in the order ruid to fgid, so fgid is 1004 + 7.
		EXPECT_EQ(st.credential.fgid, 1011u);
		EXPECT_EQ(st.n_fd, 1012u);
		EXPECT_EQ(st.vm.peak, 1013u);
		EXPECT_EQ(st.vm.stack, 1018u);
		EXPECT_EQ(st.vm.sh, 1019u);
		EXPECT_EQ(st.vm.swap, 1021u);
		EXPECT_EQ(st.vm.data, 0u); // not carried by the file
		EXPECT_EQ(st.context_switch.voluntary, 1022u);
		EXPECT_EQ(st.context_switch.nonvoluntary, 1023u);
		EXPECT_EQ(st.mem.total, 1024u);
		EXPECT_EQ(st.mem.swap_cached, 1028u);
		EXPECT_EQ(st.mem.vmalloc_chunk, 1038u);
		EXPECT_EQ(st.cpu.user, 1039u);
		EXPECT_EQ(st.cpu.ctxts, 1046u);
		EXPECT_EQ(st.cpu.procs_blocked, 1050u);
		EXPECT_STREQ(st.uname.sysname, "sys");
		EXPECT_STREQ(st.uname.machine, "mach");
		EXPECT_STREQ(st.uname.domainname, "dom");
		EXPECT_FALSE(st.fault.set);
		EXPECT_EQ(st.process_age, 0u);
		// Has to come before the next round, as decode() overwrites st together with the pointers
		// in it.
		vkif_deinit_stat(&st);
	}
}

TEST_F(VkifStat, CutsUnameTextsAt64CharactersAndKeepsShortOnesWhole)
{
	// Six characters over the limit. The comparison below stops at the first NUL, so it also
	// proves that a terminator follows character 64.
	std::string node(70, 'n');
	ASSERT_TRUE(decode(vkif_test::metadata_message([&](Metadata *m) {
		m->uname_nodename = node.data();
		m->uname_domainname = const_cast<char *>("domain");
	}),
	    VKIF_COMPRESSION_NONE));
	EXPECT_EQ(std::string(st.uname.nodename), std::string(64, 'n'));
	EXPECT_STREQ(st.uname.domainname, "domain");
}

TEST_F(VkifStat, TakesTheFaultAddressOnlyWhenTheFaultIsSet)
{
	// The address is present in both messages and only the value of fault_set differs, so the flag
	// alone decides.
	ASSERT_TRUE(decode(vkif_test::metadata_message([](Metadata *m) {
		m->has_fault_address = true;
		m->fault_address = 0xdead;
		m->has_fault_set = true;
		m->fault_set = false;
	}),
	    VKIF_COMPRESSION_NONE));
	EXPECT_FALSE(st.fault.set);
	ASSERT_TRUE(decode(vkif_test::metadata_message([](Metadata *m) {
		m->has_fault_address = true;
		m->fault_address = 0xdead;
		m->has_fault_set = true;
		m->fault_set = true;
	}),
	    VKIF_COMPRESSION_SNAPPY));
	EXPECT_TRUE(st.fault.set);
	EXPECT_EQ(st.fault.address, 0xdeadu);
}

// The message does carry one descriptor and one limit, so the zero counts show that this path
// skips them. The entries live on the stack and are read when metadata_message packs, before it
// returns.
TEST_F(VkifStat, NeverFillsDescriptorsOrLimits)
{
	Metadata__FdinfoEntry fd;
	metadata__fdinfo_entry__init(&fd);
	Metadata__FdinfoEntry *fds[] = {&fd};
	Metadata__RlimitEntry rl;
	metadata__rlimit_entry__init(&rl);
	Metadata__RlimitEntry *rls[] = {&rl};
	Metadata__RlimitMd md;
	metadata__rlimit_md__init(&md);
	md.n_rlimits = 1;
	md.rlimits = rls;
	ASSERT_TRUE(decode(vkif_test::metadata_message([&](Metadata *m) {
		m->n_fdinfo = 1;
		m->fdinfo = fds;
		m->rlimit = &md;
		m->has_rlimit_set = true;
		m->rlimit_set = true;
	}),
	    VKIF_COMPRESSION_BZIP2));
	EXPECT_EQ(st.fdinfo.num, 0u);
	EXPECT_EQ(st.rlimits.num, 0u);
	EXPECT_EQ(st.fdinfo.data, nullptr);
}

TEST_F(VkifStat, RefusesAWrongFormatAndUndecodableMessages)
{
	// The same message decodes when marked as protobuf, which leaves the format as the only reason
	// for the refusal.
	EXPECT_FALSE(decode(vkif_test::metadata_message(),
	    VKIF_COMPRESSION_NONE, VKIF_FORMAT_RAW));
	EXPECT_NE(log.find("unsupported options for metadata section."),
	    std::string::npos);
	// sig_key is required: a message without it is refused.
	std::string full = vkif_test::metadata_message();
	// Unpacking the full message first proves it valid, so the later refusal comes from the
	// dropped field.
	Metadata *m = metadata__unpack(nullptr, full.size(),
	    reinterpret_cast<const uint8_t *>(full.data()));
	ASSERT_NE(m, nullptr);
	metadata__free_unpacked(m, nullptr);
	std::string without;
	{
		// Drop field 76 (tag bytes 0xe2 0x04, then a length) from the encoding.
		size_t at = full.find("\xe2\x04", 0, 2);
		// The tag is 76 << 3 | 2 = 610. Its low seven bits are 0x62, sent as 0xe2 with the
		// continuation bit, and the remaining bits are 0x04.
		ASSERT_NE(at, std::string::npos);
		// Cuts two tag bytes, one length byte and the value: a length of 5 would remove 8 bytes.
		// This holds for lengths below 128, which fit in one byte.
		without =
		    full.substr(0, at) + full.substr(at + 3 + full[at + 2]);
	}
	EXPECT_FALSE(decode(without, VKIF_COMPRESSION_NONE));
	EXPECT_NE(
	    log.find("unable to parse metadata protobuf."), std::string::npos);
	// The byte is compressed properly, so decompression succeeds and the parser fails: 0x08
	// announces a varint for field 1 and no value follows.
	EXPECT_FALSE(decode("\x08", VKIF_COMPRESSION_SNAPPY));
	EXPECT_FALSE(decode("", VKIF_COMPRESSION_NONE));
}

TEST_F(VkifStat, TheVerboseParseAppendsDescriptorsAndLimits)
{
	Metadata__FdinfoEntry tcp, udp6, file;
	for (auto *e : {&tcp, &udp6, &file})
		metadata__fdinfo_entry__init(e);
	tcp.fd = -3;
	tcp.proto = TCP4;
	tcp.type = SOCKET;
	tcp.src_addr = const_cast<char *>("10.0.0.1");
	tcp.dst_addr = const_cast<char *>("10.0.0.2");
	tcp.src_port = 0x10050; // only 16 bits are kept
	tcp.dst_port = 443;
	udp6.proto = UDP6;
	udp6.src_addr = const_cast<char *>("::1");
	udp6.dst_addr = const_cast<char *>("fe80::2");
	file.fd = 7;
	file.path = const_cast<char *>("/var/log/app.log");
	file.pos = 99;
	file.perms = 02;
	file.unix_domain_path = const_cast<char *>("/run/sock");
	file.unix_domain_proto = 1;
	Metadata__FdinfoEntry *fds[] = {&tcp, &udp6, &file};
	Metadata__RlimitEntry core;
	metadata__rlimit_entry__init(&core);
	core.key = const_cast<char *>("core");
	core.unit = const_cast<char *>("bytes");
	core.rlim_cur = 5;
	core.rlim_max = 77;
	core.has_utilization = true;
	core.utilization = 2;
	Metadata__RlimitEntry *rls[] = {&core};
	Metadata__RlimitMd md;
	metadata__rlimit_md__init(&md);
	md.infinity = UINT64_MAX;
	md.n_rlimits = 1;
	md.rlimits = rls;
	std::string enc = vkif_test::metadata_message([&](Metadata *m) {
		m->n_fdinfo = 3;
		m->fdinfo = fds;
		m->rlimit = &md;
		m->has_rlimit_set = true;
		m->rlimit_set = true;
	});
	Metadata *m = metadata__unpack(
	    nullptr, enc.size(), reinterpret_cast<const uint8_t *>(enc.data()));
	ASSERT_NE(m, nullptr);
	vostrak_stat_t vs = {};
	ASSERT_TRUE(parse_stats(&vs, m, true));
	// Freed before the checks, so every text and number read below must have been copied out of
	// the message.
	metadata__free_unpacked(m, nullptr);
	ASSERT_EQ(vs.fdinfo.num, 3u);
	const vk_fdinfo_t &t = vs.fdinfo.data[0];
	EXPECT_EQ(t.fd, -3);
	// Addresses are kept in network byte order, as inet_addr returns them, while ports are plain
	// host numbers.
	EXPECT_EQ(t.socket.ipv4.src_addr.s_addr, inet_addr("10.0.0.1"));
	// 0x10050 & 0xffff leaves 0x50.
	EXPECT_EQ(t.socket.ipv4.src_port, 0x50);
	EXPECT_EQ(t.socket.ipv4.dst_port, 443);
	struct in6_addr one;
	inet_pton(AF_INET6, "::1", &one);
	EXPECT_EQ(memcmp(&vs.fdinfo.data[1].socket.ipv6.src_addr, &one, 16), 0);
	EXPECT_STREQ(vs.fdinfo.data[2].path, "/var/log/app.log");
	EXPECT_STREQ(vs.fdinfo.data[2].unix_domain.path, "/run/sock");
	EXPECT_EQ(vs.fdinfo.data[2].flags, 02u);
	ASSERT_EQ(vs.rlimits.num, 1u);
	EXPECT_EQ(vs.rlim_infinity, UINT64_MAX);
	EXPECT_STREQ(vs.rlimits.data[0].unit, "bytes");
	EXPECT_EQ(vs.rlimits.data[0].rlim_max, 77u);
	EXPECT_TRUE(vs.rlimits.data[0].utilization.exists);
	EXPECT_EQ(vs.rlimits.data[0].utilization.value, 2u);
	vkif_deinit_stat(&vs);
	EXPECT_EQ(vs.fdinfo.num, 0u);
}

} // namespace
