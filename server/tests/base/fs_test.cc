/*
 * Exercises the file-system and descriptor helpers on real files in temporary directories and
 * reads the outcome back with stat, lstat and streams. Several helpers work relative to an open
 * directory, so their tests open the temporary directory first and pass a name inside it. The last
 * test lowers the descriptor limit of the whole process and has to restore it before its checks
 * run.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../temp_dir.h"
#include "base/fd.h"
#include "base/fs.h"

namespace {

int
mode_of(const std::string &p)
{
	struct stat st;
	// The mask 07777 keeps the set-id and sticky bits, so a stray one fails the comparison. A
	// failed stat gives -1, which equals no mode.
	return stat(p.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

} // namespace

TEST(Fs, EnsurePath)
{
	rvl_test::TempDir t;
	std::string p = t.path() + "/a/b/c";
	ASSERT_TRUE(rvl_fs_ensure_path(p.c_str(), (uid_t)-1, (gid_t)-1, 0700));
	EXPECT_EQ(mode_of(t.path() + "/a/b"), 0700);
	EXPECT_EQ(mode_of(p), 0700);
	// The path exists by now and ends in a slash; neither makes the call fail.
	EXPECT_TRUE(
	    rvl_fs_ensure_path((p + "/").c_str(), (uid_t)-1, (gid_t)-1, 0700));

	std::ofstream(t.path() + "/file") << "x";
	// Cleared so that ENOTDIR can only come from the next call, whose path runs through a regular
	// file.
	errno = 0;
	EXPECT_FALSE(rvl_fs_ensure_path(
	    (t.path() + "/file/d").c_str(), (uid_t)-1, (gid_t)-1, 0700));
	EXPECT_EQ(errno, ENOTDIR);
	EXPECT_FALSE(
	    rvl_fs_ensure_path("relative/x", (uid_t)-1, (gid_t)-1, 0700));
	EXPECT_EQ(errno, EINVAL);
	EXPECT_FALSE(rvl_fs_ensure_path("/", (uid_t)-1, (gid_t)-1, 0700));
	EXPECT_EQ(errno, EINVAL);
	std::string longp = "/" + std::string(4100, 'a');
	EXPECT_FALSE(
	    rvl_fs_ensure_path(longp.c_str(), (uid_t)-1, (gid_t)-1, 0700));
	EXPECT_EQ(errno, E2BIG);
}

TEST(Fs, OpenDirAtCreatesOrOpens)
{
	rvl_test::TempDir t;
	int root = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
	// The helper takes the parent in fd and on success puts the new descriptor there. It leaves
	// the parent open, so root serves all three calls and is closed separately.
	int fd = root;
	ASSERT_TRUE(rvl_fs_opendirat(&fd, "sub", 0, 0));
	EXPECT_NE(fd, root);
	EXPECT_EQ(mode_of(t.path() + "/sub"), 0700);
	close(fd);
	fd = root;
	EXPECT_TRUE(rvl_fs_opendirat(&fd, "sub", 0, 0)); // exists already
	close(fd);
	fd = root;
	// With this flag in place of 0, a missing directory is a failure instead of being created, and
	// fd keeps the parent.
	EXPECT_FALSE(rvl_fs_opendirat(&fd, "absent", 0, O_CLOEXEC));
	EXPECT_EQ(fd, root);
	close(root);
}

TEST(Fs, RemoveTreeDoesNotFollowLinks)
{
	rvl_test::TempDir t, outside;
	std::filesystem::create_directories(t.path() + "/tree/x/y");
	std::ofstream(t.path() + "/tree/x/y/f") << "1";
	std::ofstream(t.path() + "/tree/g") << "2";
	std::ofstream(outside.path() + "/keep") << "3";
	// The link has to go with the tree, while the directory it leads to keeps its file.
	std::filesystem::create_directory_symlink(
	    outside.path(), t.path() + "/tree/link");
	int root = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
	EXPECT_TRUE(rvl_fs_rm_rf_at(root, "tree"));
	EXPECT_FALSE(std::filesystem::exists(t.path() + "/tree"));
	EXPECT_TRUE(std::filesystem::exists(outside.path() + "/keep"));
	// Nothing is left at the name, and that counts as a failure, not as a removal already done.
	EXPECT_FALSE(rvl_fs_rm_rf_at(root, "tree"));
	close(root);
}

// A file made afresh never writes through what is left at its name: a
// link (to a file or to nothing) or an old file is replaced, and what a
// link led to stays as it was.
TEST(Fs, CreateFreshReplacesWhatIsLeftAtTheName)
{
	rvl_test::TempDir t;
	const std::string victim = t.path() + "/victim";
	std::ofstream(victim) << "keep me";
	const struct {
		const char *what;
		// A relative link target is resolved from the link's own directory, so "victim" is the
		// file beside it.
		const char *link_to; // nullptr: a regular file is left
	} cases[] = {
	    {"link to a file", "victim"},
	    {"link to nothing", "missing"},
	    {"an old file", nullptr},
	    {"nothing", ""},
	};
	int dir = open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(dir, 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string at = t.path() + "/made.tmp";
		if (c.link_to == nullptr)
			std::ofstream(at) << "old and longer";
		else if (c.link_to[0] != '\0')
			ASSERT_EQ(symlink(c.link_to, at.c_str()), 0);
		int fd = rvl_fs_create_fresh(dir, "made.tmp", 0600);
		ASSERT_GE(fd, 0) << strerror(errno);
		// Shorter than the old file on purpose: writing over its start without replacing it would
		// read back as "new and longer".
		ASSERT_EQ(write(fd, "new", 3), 3);
		close(fd);
		struct stat st;
		// lstat looks at the name itself; stat would follow a link left in place and report the
		// regular file behind it.
		ASSERT_EQ(lstat(at.c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		std::ifstream in(at);
		std::string text((std::istreambuf_iterator<char>(in)),
		    std::istreambuf_iterator<char>());
		EXPECT_EQ(text, "new");
		std::ifstream kept(victim);
		std::string was((std::istreambuf_iterator<char>(kept)),
		    std::istreambuf_iterator<char>());
		EXPECT_EQ(was, "keep me");
		// Writing through the dangling link would have created this file.
		EXPECT_FALSE(std::filesystem::exists(t.path() + "/missing"));
		// The next case needs the name free, since symlink fails with EEXIST when it is taken.
		unlink(at.c_str());
	}
	close(dir);
}

TEST(Fs, EntryTypesAndSubdirectoryStreams)
{
	rvl_test::TempDir t;
	std::filesystem::create_directory(t.path() + "/d");
	std::ofstream(t.path() + "/d/f") << "1";
	DIR *dir = opendir(t.path().c_str());
	ASSERT_NE(dir, nullptr);
	struct dirent *de;
	while ((de = readdir(dir)) != nullptr) {
		if (strcmp(de->d_name, "d") != 0)
			continue;
		EXPECT_TRUE(rvl_fs_istype(dir, de, DT_DIR));
		EXPECT_FALSE(rvl_fs_istype(dir, de, DT_REG));
		EXPECT_FALSE(rvl_fs_istype(dir, de, 99));
		// A file system that reports no types: answered by stat.
		de->d_type = DT_UNKNOWN;
		EXPECT_TRUE(rvl_fs_istype(dir, de, DT_DIR));
	}
	// The subdirectory's stream can be closed on its own: dir is still used for the next lookup
	// and closed after it.
	DIR *sub = rvl_fs_fdopendir(dir, "d");
	ASSERT_NE(sub, nullptr);
	closedir(sub);
	EXPECT_EQ(rvl_fs_fdopendir(dir, "missing"), nullptr);
	closedir(dir);

	rvl_fs_subsystem_init();
	EXPECT_EQ(page_size, sysconf(_SC_PAGESIZE));
}

// The number of open descriptors is known even with none left to open the
// list of them: the number the list gave, not 0.
TEST(Fd, OpenCountWithNoDescriptorLeft)
{
	int highest = -1;
	for (int fd = 0; fd < 65536; fd++)
		if (fcntl(fd, F_GETFD) != -1)
			highest = fd;
	ASSERT_GE(highest, 2);
	struct rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	struct rlimit none = old;
	// The limit is one above the largest number a new descriptor may get. With highest at 5 it
	// becomes 6, so only gaps among 0 to 5 can still be filled.
	none.rlim_cur = (rlim_t)highest + 1;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
	// The free numbers below the limit taken: none is left.
	std::vector<int> fill;
	for (int fd; (fd = dup(0)) >= 0;)
		fill.push_back(fd);
	// Kept at once, because the calls that follow may change errno.
	int err = errno;
	// No assertion may come between lowering the limit and restoring it: an early return would
	// leave later tests with no descriptors to open.
	unsigned long counted = rvl_fd_open_count();
	for (int fd : fill)
		close(fd);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	EXPECT_EQ(err, EMFILE);
	// Every number from 0 to highest is in use at the time of the count, which makes highest + 1
	// of them.
	EXPECT_EQ(counted, (unsigned long)highest + 1);
}
