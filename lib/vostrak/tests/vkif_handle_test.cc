/*
 * Exercises handles on real files: opened by path or around a given descriptor, mapped or not, for
 * reading or for writing. The fixture initialises the library and makes a fresh temporary
 * directory for each test, then removes it with its contents. The tests follow a handle from
 * vkif_handle_create to vkif_handle_destroy and check where reads stop, what happens to the
 * descriptor and what a handle without a file holds.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vkif_writer.h"
#include "vostrak/vkif.h"

namespace {

class VkifHandle : public testing::Test {
protected:
	void
	SetUp() override
	{
		ASSERT_TRUE(vkif_test::init());
		// mkdtemp writes the chosen name over the six X's, so the template has to be a writable
		// array and not a pointer to a literal.
		char tmpl[] = "/tmp/vkif_handle_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void
	TearDown() override
	{
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	std::string
	write_file(const std::string &name, const std::string &bytes)
	{
		std::string path = dir + "/" + name;
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
		    static_cast<ssize_t>(bytes.size()));
		close(fd);
		return path;
	}
	std::string dir;
};

TEST_F(VkifHandle, AMappedHandleCopiesTheHeaderAndReadsWithinTheMapping)
{
	vkif_test::Writer w;
	w.tag("a");
	std::string file = w.bytes();
	std::string path = write_file("snap.vkif", file);
	vkif_handle_t *h = vkif_handle_create(path.c_str(), true, true, -1);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(std::memcmp(h->header.magic, "JOXE", 4), 0);
	EXPECT_EQ(h->map.size, file.size());
	EXPECT_STREQ(h->path, path.c_str());
	EXPECT_TRUE(h->close_fd);
	EXPECT_EQ(vkif_get_obj_id(h), 1u);
	EXPECT_EQ(vkif_get_obj_id(h), 2u);
	// After the first 330 bytes two are left. The first of them is the tag's 'a'; asking for two
	// more then fails without moving the position, so the last byte can still be read alone.
	char buf[400];
	ASSERT_TRUE(vkif_read(h, buf, 330));
	ASSERT_TRUE(vkif_read(h, buf, 1));
	EXPECT_EQ(buf[0], 'a');
	EXPECT_FALSE(vkif_read(h, buf, 2)); // one byte left
	EXPECT_TRUE(vkif_read(h, buf, 1));
	EXPECT_FALSE(vkif_read(h, buf, 1));
	vkif_handle_destroy(h);
}

TEST_F(VkifHandle, RefusesAFileShorterThanItsHeaderAndAMissingFile)
{
	// One byte less than the 330 that come before the tag in the test above, so this is the
	// longest file still refused.
	std::string path = write_file("short.vkif", std::string(329, 'J'));
	testing::internal::CaptureStderr();
	EXPECT_EQ(vkif_handle_create(path.c_str(), true, true, -1), nullptr);
	EXPECT_EQ(vkif_handle_create((dir + "/none").c_str(), false, true, -1),
	    nullptr);
	std::string log = testing::internal::GetCapturedStderr();
	EXPECT_NE(log.find("shorter than its header"), std::string::npos)
	    << log;
	EXPECT_NE(log.find("could not be read: No such file or directory"),
	    std::string::npos)
	    << log;
}

TEST_F(VkifHandle, ReadsAndWritesThroughADescriptor)
{
	std::string path = dir + "/new.vkif";
	vkif_handle_t *w = vkif_handle_create(path.c_str(), false, false, -1);
	ASSERT_NE(w, nullptr);
	ASSERT_TRUE(vkif_write(w, "0123456789", 10));
	vkif_handle_reset(w);
	EXPECT_EQ(w->fd, -1);
	vkif_handle_destroy(w);

	int fd = open(path.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	vkif_handle_t *r = vkif_handle_create(nullptr, false, true, fd);
	ASSERT_NE(r, nullptr);
	EXPECT_FALSE(r->close_fd);
	char buf[10];
	ASSERT_TRUE(vkif_read(r, buf, 10));
	EXPECT_EQ(std::string(buf, 10), "0123456789");
	EXPECT_FALSE(vkif_read(r, buf, 1)); // end of file
	// The test must not close fd afterwards: the handle has done so, and the number could already
	// belong to another file.
	vkif_handle_destroy(r); // closes the descriptor it was given
	EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(VkifHandle, AHandleWithoutPathOrDescriptorHasNoFile)
{
	// Mapping is asked for, but with nothing to map the creation still succeeds and leaves the map
	// null.
	vkif_handle_t *h = vkif_handle_create(nullptr, true, true, -1);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->fd, -1);
	EXPECT_EQ(h->map.data, nullptr);
	EXPECT_EQ(h->object_id, 1u);
	vkif_handle_destroy(h);
}

} // namespace
