// The process map on its own: shared assets, anonymous names, address
// lookups at the edges, name and alias searches, and maps files read by
// the live target's parser.
#include <unistd.h>

#include <cstring>

#include "fixture.h"
#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/target/target.h"

namespace vxtest {
namespace {

// Each test gets a fresh map without a process behind it, and a fresh directory. TearDown also
// runs after a failed assertion, so a test that lends map_ elsewhere must have put it back by
// then.
class PmapTest : public ::testing::Test {
protected:
	void
	SetUp() override
	{
		InitLibrary();
		ASSERT_TRUE(vx_pmap_init(&map_, nullptr));
	}
	void
	TearDown() override
	{
		vx_pmap_deinit(&map_);
	}
	vx_pmap map_ = {};
	TempDir dir_;
};

TEST_F(PmapTest, MappingsOfOneFileShareAnAssetAtTheLowerBase)
{
	// The text is deliberately not an object file, so that the attempt to open it further down
	// fails.
	dir_.Write("libc-2.17.so", "not an object");
	std::string path = dir_.File("libc-2.17.so");
	// The higher mapping goes in first, so the asset begins at base 0x2000 and has to move down to
	// 0x1000 when the second one arrives.
	ASSERT_TRUE(vx_pmap_map(&map_, VX_PMAP_MODE_R | VX_PMAP_MODE_X,
	    path.c_str(), 0x2000, 0x1000, 0x1000));
	ASSERT_TRUE(vx_pmap_map(
	    &map_, VX_PMAP_MODE_R, path.c_str(), 0x1000, 0x1000, 0));
	ASSERT_TRUE(vx_pmap_map(&map_, VX_PMAP_MODE_R, "", 0x5000, 0x1000, 0));
	ASSERT_TRUE(
	    vx_pmap_map(&map_, VX_PMAP_MODE_R, nullptr, 0x7000, 0x1000, 0));
	ASSERT_TRUE(vx_pmap_map(&map_, VX_PMAP_MODE_R | VX_PMAP_MODE_STACK,
	    "[stack]", 0x9000, 0x1000, 0));
	ASSERT_TRUE(vx_pmap_const(&map_));

	// The lookups take the first byte of the lower mapping and the last byte of the upper one,
	// 0x2000 + 0x1000 - 1 = 0x2fff.
	vx_pmap_entry *a = vx_pmap_find(&map_, 0x1000),
	              *b = vx_pmap_find(&map_, 0x2fff);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(a->asset, b->asset);
	EXPECT_EQ(a->asset->base, 0x1000u);
	// One reference for each of the two mappings of the file.
	EXPECT_EQ(a->asset->ref, 2u);
	EXPECT_STREQ(a->basename, "libc-2.17.so");
	// Not an object: the open is tried once and never again.
	EXPECT_EQ(vx_pmap_bf_addr(&map_, 0x1000), nullptr);
	EXPECT_EQ(a->asset->attempt, 1u);

	// Both empty paths share the one anonymous asset; brackets are anonymous.
	vx_pmap_entry *e1 = vx_pmap_find(&map_, 0x5000),
	              *e2 = vx_pmap_find(&map_, 0x7000);
	ASSERT_NE(e1, nullptr);
	ASSERT_NE(e2, nullptr);
	EXPECT_EQ(e1->asset, e2->asset);
	EXPECT_STREQ(vx_pmap_entry_path(e1), "<anonymous>");
	EXPECT_TRUE(vx_pmap_entry_anon(e1));
	EXPECT_TRUE(vx_pmap_entry_anon(vx_pmap_find(&map_, 0x9000)));

	// The end of an entry belongs to the next entry or to none.
	EXPECT_EQ(vx_pmap_find(&map_, 0x3000), nullptr);
	// 0x2000 is both the end of the first entry and the start of the second, and it must give the
	// second.
	EXPECT_EQ(vx_pmap_find(&map_, 0x2000), b);
	EXPECT_EQ(vx_pmap_find(&map_, 0xa000), nullptr);
}

TEST_F(PmapTest, NamesMatchExactlyOrByPrefix)
{
	dir_.Write("libc-2.17.so", "x");
	dir_.Write("c", "x");
	ASSERT_TRUE(vx_pmap_map(&map_, VX_PMAP_MODE_R,
	    dir_.File("libc-2.17.so").c_str(), 0x1000, 0x1000, 0));
	vx_pmap_const(&map_);
	// The flag 0x1 allows partial names: "libc" and even "c" then find libc-2.17.so, while "libc"
	// without the flag finds nothing.
	vx_pmap_asset *libc = vx_pmap_asset_name(&map_, "libc", 0x1);
	ASSERT_NE(libc, nullptr);
	EXPECT_EQ(vx_pmap_asset_name(&map_, "c", 0x1), libc);
	EXPECT_EQ(vx_pmap_asset_name(&map_, "libc", 0), nullptr);
	// Now "c" fits two files, the new one exactly and libc-2.17.so partially, so the answer shows
	// which kind of match is preferred.
	ASSERT_TRUE(vx_pmap_map(
	    &map_, VX_PMAP_MODE_R, dir_.File("c").c_str(), 0x4000, 0x1000, 0));
	// An exact base-name match wins over a partial one.
	vx_pmap_asset *exact = vx_pmap_asset_name(&map_, "c", 0x1);
	ASSERT_NE(exact, nullptr);
	EXPECT_STREQ(strrchr(exact->path, '/'), "/c");
	EXPECT_EQ(
	    vx_pmap_asset_path(&map_, dir_.File("libc-2.17.so").c_str()), libc);
}

TEST_F(PmapTest, AliasBecomesAKeyOfTheMappedFile)
{
	dir_.Write("libfoo.so.1.2.3", "x");
	ASSERT_TRUE(vx_pmap_map(&map_, VX_PMAP_MODE_R,
	    dir_.File("libfoo.so.1.2.3").c_str(), 0x1000, 0x1000, 0));
	vx_pmap_const(&map_);
	vx_pmap_asset *a = vx_pmap_asset_name(&map_, "libfoo.so.1.2.3", 0);
	ASSERT_NE(a, nullptr);
	// The null result comes from the file's content, not from the search: the alias is recorded as
	// a key before the object turns out to be unusable, as the next checks show.
	EXPECT_EQ(vx_pmap_alias_bf(&map_, "libfoo.so.1"),
	    nullptr); // found, but no object
	ASSERT_EQ(map_.cache.file->count("libfoo.so.1"), 1u);
	EXPECT_EQ(map_.cache.file->at("libfoo.so.1"), a);
	// One reference from the mapping and one from the new alias key.
	EXPECT_EQ(a->ref, 2u);
	EXPECT_EQ(vx_pmap_alias_bf(&map_, "/abs"), nullptr);
}

TEST_F(PmapTest, RelativeLinksResolveAgainstTheirDirectory)
{
	dir_.Write("target.so", "x");
	// The link holds a bare name, which must be looked up in the link's own directory and not in
	// the working directory of the test.
	ASSERT_EQ(symlink("target.so", dir_.File("link.so").c_str()), 0);
	ASSERT_EQ(symlink("missing.so", dir_.File("dangling.so").c_str()), 0);
	char buffer[4096];
	char real[4096];
	// The expected path goes through realpath() as well, since the temporary directory may itself
	// be reached through a link.
	ASSERT_NE(realpath(dir_.File("target.so").c_str(), real), nullptr);
	EXPECT_STREQ(
	    vx_pmap_bf_realpath(dir_.File("link.so").c_str(), buffer), real);
	// Kept in a variable because the check compares pointers, not text: for a link that leads
	// nowhere the function hands back the very pointer it was given.
	std::string dangling = dir_.File("dangling.so");
	EXPECT_EQ(
	    vx_pmap_bf_realpath(dangling.c_str(), buffer), dangling.c_str());
}

TEST_F(PmapTest, UniqueIterationReportsEachFileOnceAtItsBase)
{
	dir_.Write("a.so", "x");
	// Again the higher mapping comes first, so reporting the first entry seen instead of the
	// lowest base would give 0x3000.
	ASSERT_TRUE(vx_pmap_map(&map_, VX_PMAP_MODE_R,
	    dir_.File("a.so").c_str(), 0x3000, 0x1000, 0x1000));
	ASSERT_TRUE(vx_pmap_map(&map_, VX_PMAP_MODE_R,
	    dir_.File("a.so").c_str(), 0x2000, 0x1000, 0));
	ASSERT_TRUE(
	    vx_pmap_map(&map_, VX_PMAP_MODE_R, "[heap]", 0x8000, 0x1000, 0));
	vx_pmap_const(&map_);
	// The iterator reaches the map through a process and its target.
	vx_target_adapter adapter = {};
	adapter.pmap_get = vx_target_default_pmap_get;
	vx_target target = {};
	target.adapter = &adapter;
	vx_process process = {};
	process.target.target = &target;
	// Lends the map to the process; the swap after the loop returns it for TearDown to release.
	// Only EXPECT checks stand in between, since an ASSERT would leave the test with the map still
	// in the process.
	std::swap(process.map, map_);
	vx_pmap_iterator it;
	vx_pmap_iterator_entry e;
	vx_pmap_iterator_entry_init(&e);
	vx_pmap_iterator_init(&it, &process, 0, VX_PMAP_FILE | VX_PMAP_UNIQUE);
	vx_error error = {};
	int files = 0;
	while (vx_pmap_iterator_next(&it, &e, &error) == VX_PMAP_ITER_OK) {
		files++;
		// The file is reported at its lowest base with a size of 0, since it stands for several
		// mappings. The [heap] entry is not a file and must not be counted.
		EXPECT_EQ(e.base, 0x2000u);
		EXPECT_EQ(e.map_size, 0u);
	}
	EXPECT_EQ(files, 1);
	std::swap(process.map, map_);

	vx_pmap empty = {};
	ASSERT_TRUE(vx_pmap_init(&empty, nullptr));
	// The empty map is lent in the same way and swapped back before it is released.
	std::swap(process.map, empty);
	for (unsigned type : {1u, 2u, 3u}) { // files, anonymous, both
		vx_pmap_iterator_init(&it, &process, 0, type);
		EXPECT_EQ(
		    vx_pmap_iterator_next(&it, &e, &error), VX_PMAP_ITER_DONE);
	}
	std::swap(process.map, empty);
	vx_pmap_deinit(&empty);
}

TEST_F(PmapTest, MapsFilesParseIntoEntries)
{
	// ok is the parser's result and entries the number of mappings it leaves. first_mode is
	// compared only when there is an entry, so cases without one give 0.
	struct Case {
		const char *what;
		std::string text;
		bool ok;
		size_t entries;
		vx_pmap_mode_t first_mode;
	} cases[] = {
	    {"stack",
	        "7ffc0000-7ffc2000 rw-p 00000000 00:00 0                       "
	        "   [stack]\n",
	        true, 1,
	        VX_PMAP_MODE_R | VX_PMAP_MODE_W | VX_PMAP_MODE_P |
	            VX_PMAP_MODE_ANON | VX_PMAP_MODE_STACK},
	    {"thread stack",
	        "7ffc0000-7ffc2000 rw-p 00000000 00:00 0 [stack:123]\n", true,
	        1,
	        VX_PMAP_MODE_R | VX_PMAP_MODE_W | VX_PMAP_MODE_P |
	            VX_PMAP_MODE_ANON},
	    {"no path", "1000-2000 r-xs 00000000 00:00 0\n", true, 1,
	        VX_PMAP_MODE_R | VX_PMAP_MODE_X | VX_PMAP_MODE_S |
	            VX_PMAP_MODE_ANON},
	    {"vdso", "1000-2000 r-xp 00000000 00:00 0 [vdso]\n", true, 1,
	        VX_PMAP_MODE_R | VX_PMAP_MODE_X | VX_PMAP_MODE_P |
	            VX_PMAP_MODE_ANON | VX_PMAP_MODE_VDSO},
	    {"missing space", "1000-2000r-xp\n", false, 0, 0},
	    {"bad number", "10g0-2000 r-xp 00000000 00:00 0\n", true, 0, 0},
	    {"long line",
	        "1000-2000 r-xp 00000000 00:00 0 /" + std::string(5000, 'a') +
	            "\n",
	        false, 0, 0},
	};
	// The table separates a line that fails the whole file (no space after the range, or a path
	// too long) from one that is passed over: "10g0" is not a hexadecimal number, so the parse
	// succeeds with no entry. It also shows that "[stack:123]" is anonymous but does not get the
	// stack mode that "[stack]" does.
	for (const Case &c : cases) {
		dir_.Write("maps", c.text);
		vx_process p = {};
		// Each case parses into a process and map of its own, so entries do not carry over.
		ASSERT_TRUE(vx_pmap_init(&p.map, &p));
		vx_error e = {};
		EXPECT_EQ(vx_target_process_os_maps(
		              &p, dir_.File("maps").c_str(), &e),
		    c.ok)
		    << c.what;
		if (!c.ok)
			EXPECT_STREQ(e.message, "invalid maps format")
			    << c.what;
		EXPECT_EQ(p.map.cache.address_length, c.entries) << c.what;
		if (c.entries > 0)
			EXPECT_EQ(p.map.cache.address[0].mode, c.first_mode)
			    << c.what;
		vx_pmap_deinit(&p.map);
	}
}

} // namespace
} // namespace vxtest
