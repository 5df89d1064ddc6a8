// The shared-object path resolver on objects built here: the order of the
// sources, the directory search (class check, links, "debug" trees) and the
// dependency walk.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "fixture.h"
#include "missing_tool.h"
#include "rovar/bf.h"
#include "so.h"

namespace vxtest {
namespace {

std::string
Real(const std::string &path)
{
	char buffer[PATH_MAX];
	return realpath(path.c_str(), buffer) ? buffer : path;
}

// A 64-bit shared object without the C library, so that its DT_NEEDED
// entries are the ones asked for.
std::string
SharedObject(
    const TempDir &dir, const std::string &name, const std::string &flags = "")
{
	std::string symbol = "fn_" + name;
	for (char &ch : symbol)
		if (!isalnum(static_cast<unsigned char>(ch)))
			ch = '_';
	return Compile(dir, name + ".c",
	    "int " + symbol + "(void) { return 1; }\n", name,
	    "-shared -fPIC -nostdlib -Wl,--no-as-needed " + flags);
}

// A 32-bit shared object: assembled by gcc and linked by ld, which needs no
// 32-bit C library.
std::string
SharedObject32(const TempDir &dir, const std::string &name)
{
	dir.Write(name + ".c", "int v32 = 3;\n");
	std::string out;
	EXPECT_TRUE(Run("gcc -m32 -c -o " + dir.File(name + ".o") + " " +
	        dir.File(name + ".c") + " && ld -m elf_i386 -shared -o " +
	        dir.File(name) + " " + dir.File(name + ".o") + " 2>&1",
	    &out))
	    << out;
	return dir.File(name);
}

void
Copy(const std::string &from, const std::string &to)
{
	std::ifstream in(from, std::ios::binary);
	std::ofstream out(to, std::ios::binary);
	out << in.rdbuf();
}

void
MakeDir(const std::string &path)
{
	ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// Turns the object's DT_SONAME entry into DT_RUNPATH, so that it carries
// both DT_RPATH and DT_RUNPATH (the linker writes only one of them).
void
SonameToRunpath(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<char> b((std::istreambuf_iterator<char>(in)),
	    std::istreambuf_iterator<char>());
	Elf64_Ehdr eh;
	memcpy(&eh, b.data(), sizeof eh);
	bool patched = false;
	for (unsigned i = 0; i < eh.e_shnum; i++) {
		Elf64_Shdr sh;
		memcpy(&sh, &b[eh.e_shoff + i * sizeof sh], sizeof sh);
		if (sh.sh_type != SHT_DYNAMIC)
			continue;
		for (uint64_t at = sh.sh_offset; at < sh.sh_offset + sh.sh_size;
		     at += sizeof(Elf64_Dyn)) {
			Elf64_Dyn d;
			memcpy(&d, &b[at], sizeof d);
			if (d.d_tag == DT_SONAME) {
				d.d_tag = DT_RUNPATH;
				memcpy(&b[at], &d, sizeof d);
				patched = true;
			}
		}
	}
	ASSERT_TRUE(patched);
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(b.data(), std::streamsize(b.size()));
}

struct Resolver {
	vx_so_resolver r;
	Resolver()
	{
		InitLibrary();
		EXPECT_TRUE(vx_so_resolver_init(&r));
	}
	~Resolver() { vx_so_resolver_destroy(&r); }
	// The resolved path, or "" when nothing was found.
	std::string
	Resolve(const std::string &name)
	{
		char out[4096];
		return vx_so_resolve(out, &r, name.c_str()) ? out : "";
	}
};

TEST(SoResolver, SettingsAreCheckedAndReplacementsKeepTheFirst)
{
	Resolver s;
	EXPECT_EQ(s.r.linking_class, VX_BF_CLASS_64);
	EXPECT_EQ(s.r.levels, 2u);
	EXPECT_TRUE(vx_so_resolver_set_class(&s.r, VX_BF_CLASS_32));
	EXPECT_EQ(s.r.linking_class, VX_BF_CLASS_32);
	EXPECT_TRUE(vx_so_resolver_set_class(&s.r, VX_BF_CLASS_NATIVE));
	EXPECT_EQ(s.r.linking_class, VX_BF_CLASS_64);
	EXPECT_FALSE(vx_so_resolver_set_class(&s.r, 3));
	EXPECT_EQ(s.r.linking_class, VX_BF_CLASS_64);

	std::string longest(4095, 'a'), too_long(4096, 'a');
	EXPECT_TRUE(vx_so_resolver_custom_dir_add(&s.r, longest.c_str()));
	EXPECT_FALSE(vx_so_resolver_custom_dir_add(&s.r, too_long.c_str()));
	EXPECT_FALSE(
	    vx_so_resolver_custom_path_add(&s.r, "libx.so", too_long.c_str()));
	EXPECT_FALSE(
	    vx_so_resolver_custom_path_add(&s.r, too_long.c_str(), "/x"));
	// More directories than the table's first capacity.
	for (int i = 0; i < 40; i++)
		ASSERT_TRUE(vx_so_resolver_custom_dir_add(
		    &s.r, ("/nonexistent/" + std::to_string(i)).c_str()));
	EXPECT_EQ(s.r.n_custom_dir, 41u);

	// A replacement is not checked; a second one for the name is refused.
	EXPECT_TRUE(vx_so_resolver_custom_path_add(
	    &s.r, "libx.so", "/nonexistent/first/libx.so"));
	EXPECT_FALSE(vx_so_resolver_custom_path_add(
	    &s.r, "libx.so", "/nonexistent/second/libx.so"));
	EXPECT_EQ(s.Resolve("libx.so"), "/nonexistent/first/libx.so");
	// An absolute name must exist and is its own result.
	TempDir dir;
	std::string lib = SharedObject(dir, "libabs.so");
	EXPECT_EQ(s.Resolve(lib), lib);
	EXPECT_EQ(s.Resolve(dir.File("missing.so")), "");
}

// Copies of one object in a directory per source; each case removes the
// copies of the sources that come before the expected one.
TEST(SoResolver, SourcesAreSearchedInOrder)
{
	TempDir dir;
	for (const char *d :
	    {"custom", "rpath", "ldpath", "runpath", "build", "out"})
		MakeDir(dir.File(d));
	TempDir build;
	std::string lib = SharedObject(build, "libord.so.1");
	// One object with DT_RPATH only, one with both.
	std::string rpath_only = SharedObject(dir, "librp.so",
	    "-Wl,--disable-new-dtags -Wl,-rpath," + dir.File("rpath"));
	std::string both = SharedObject(dir, "libboth.so",
	    "-Wl,--disable-new-dtags -Wl,-rpath," + dir.File("rpath") +
	        " -Wl,-soname," + dir.File("runpath"));
	SonameToRunpath(both);

	struct Case {
		const char *what;
		const char *object; // whose dynamic section fills the lists
		std::vector<const char *> copies;
		bool custom_dir;
		const char *expected; // directory, or "" for none
	};
	const Case cases[] = {
	    {"a custom directory comes first", "librp.so",
	        {"custom", "rpath", "ldpath", "runpath"}, true, "custom"},
	    {"DT_RPATH before LD_LIBRARY_PATH", "librp.so",
	        {"rpath", "ldpath", "runpath"}, false, "rpath"},
	    {"DT_RPATH is ignored when DT_RUNPATH is present", "libboth.so",
	        {"rpath", "ldpath", "runpath"}, false, "ldpath"},
	    {"DT_RUNPATH after LD_LIBRARY_PATH", "libboth.so",
	        {"rpath", "runpath"}, false, "runpath"},
	    {"an object without lists uses LD_LIBRARY_PATH", nullptr,
	        {"rpath", "ldpath", "runpath"}, false, "ldpath"},
	};
	ScopedEnv env("LD_LIBRARY_PATH",
	    dir.File("nonexistent") + "::" + dir.File("ldpath"));
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (const char *d : {"custom", "rpath", "ldpath", "runpath"})
			unlink((dir.File(d) + "/libord.so.1").c_str());
		for (const char *d : c.copies)
			Copy(lib, dir.File(d) + "/libord.so.1");
		Resolver s;
		if (c.custom_dir)
			ASSERT_TRUE(vx_so_resolver_custom_dir_add(
			    &s.r, dir.File("custom").c_str()));
		vx_bf *bf = nullptr;
		if (c.object != nullptr) {
			bf = vx_bf_open(dir.File(c.object).c_str(), 0, 0);
			ASSERT_NE(bf, nullptr);
			char *names = vx_bf_shared_objects(bf, &s.r);
			ASSERT_NE(names, nullptr);
			free(names);
			EXPECT_EQ(s.r.linking_type, VX_SO_DYNAMIC);
		}
		EXPECT_EQ(s.Resolve("libord.so.1"),
		    dir.File(c.expected) + "/libord.so.1");
		vx_bf_close(bf);
	}
	// Both lists were read from the patched object.
	Resolver s;
	vx_bf *bf = vx_bf_open(both.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	free(vx_bf_shared_objects(bf, &s.r));
	ASSERT_NE(s.r.rpath, nullptr);
	ASSERT_NE(s.r.runpath, nullptr);
	EXPECT_EQ(std::string(s.r.rpath), dir.File("rpath"));
	EXPECT_EQ(std::string(s.r.runpath), dir.File("runpath"));
	vx_bf_close(bf);
}

TEST(SoResolver, DirectorySearchChecksClassFollowsLinksAndSkipsDebugTrees)
{
	TempDir dir;
	TempDir build;
	std::string lib64 = SharedObject(build, "libfoo.so.1");
	std::string lib32 = SharedObject32(build, "libfoo32.so");
	for (const char *d : {"lib", "lib64", "links", "tree", "tree/a",
	         "tree/a/debug", "tree/debug", "tree/b", "tree/b/c", "junk",
	         "only-debug", "only-debug/debug"})
		MakeDir(dir.File(d));
	Copy(lib32, dir.File("lib/libfoo.so.1"));
	Copy(lib64, dir.File("lib64/libfoo.so.1"));
	// A link with a relative target in the same directory.
	Copy(lib64, dir.File("links/libfoo.so.1.2.3"));
	ASSERT_EQ(
	    symlink("libfoo.so.1.2.3", dir.File("links/libfoo.so.1").c_str()),
	    0);
	// Debug trees are never entered, at any depth.
	Copy(lib64, dir.File("tree/a/debug/libfoo.so.1"));
	Copy(lib64, dir.File("tree/debug/libfoo.so.1"));
	Copy(lib64, dir.File("only-debug/debug/libfoo.so.1"));
	Copy(lib64, dir.File("tree/b/c/libfoo.so.1"));
	// A candidate that is no object is refused, and the search goes on.
	dir.Write("junk/libfoo.so.1", "INPUT(-lfoo)\n");

	struct Case {
		const char *what;
		std::vector<const char *> dirs;
		vx_bf_class want;
		std::string expected;
	};
	const Case cases[] = {
	    {"a 32-bit object is skipped for a 64-bit one", {"lib", "lib64"},
	        VX_BF_CLASS_64, dir.File("lib64/libfoo.so.1")},
	    {"a 32-bit object is taken when wanted", {"lib64", "lib"},
	        VX_BF_CLASS_32, dir.File("lib/libfoo.so.1")},
	    {"a link resolves to its canonical target", {"links"},
	        VX_BF_CLASS_64, Real(dir.File("links/libfoo.so.1.2.3"))},
	    {"subdirectories are searched, debug ones are not", {"tree"},
	        VX_BF_CLASS_64, dir.File("tree/b/c/libfoo.so.1")},
	    {"an object only under debug is not found", {"only-debug"},
	        VX_BF_CLASS_64, ""},
	    {"a candidate without an ELF header is refused", {"junk", "lib64"},
	        VX_BF_CLASS_64, dir.File("lib64/libfoo.so.1")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Resolver s;
		ASSERT_TRUE(vx_so_resolver_set_class(&s.r, c.want));
		char out[4096];
		std::string got;
		for (const char *d : c.dirs)
			if (vx_so_resolve_directory("libfoo.so.1",
			        dir.File(d).c_str(), out, &s.r)) {
				got = out;
				break;
			}
		EXPECT_EQ(got, c.expected);
	}
	{
		LogCapture log;
		Resolver s;
		char out[4096];
		EXPECT_FALSE(vx_so_resolve_directory(
		    "libfoo.so.1", dir.File("junk").c_str(), out, &s.r));
		EXPECT_TRUE(log.Contains("Unable to accurately validate the "
		                         "binary class of " +
		    dir.File("junk/libfoo.so.1")))
		    << log.text();
	}
	// Custom directories are searched in the order added.
	Resolver s;
	ASSERT_TRUE(
	    vx_so_resolver_custom_dir_add(&s.r, dir.File("lib").c_str()));
	ASSERT_TRUE(
	    vx_so_resolver_custom_dir_add(&s.r, dir.File("links").c_str()));
	ASSERT_TRUE(
	    vx_so_resolver_custom_dir_add(&s.r, dir.File("lib64").c_str()));
	EXPECT_EQ(
	    s.Resolve("libfoo.so.1"), Real(dir.File("links/libfoo.so.1.2.3")));
}

// libapp needs liba, libb and libmissing (present only at link time); liba
// and libb both need libleaf.
TEST(SoNeededIterator, WalksEachDependencyOnceNewestObjectFirst)
{
	TempDir build, run;
	std::string L = " -L" + build.path() + " ";
	std::string leaf = SharedObject(build, "libleaf.so");
	std::string a = SharedObject(build, "liba.so", L + "-lleaf");
	std::string b = SharedObject(build, "libb.so", L + "-lleaf");
	SharedObject(build, "libmissing.so");
	std::string app =
	    SharedObject(build, "libapp.so", L + "-la -lb -lmissing");
	for (const char *n : {"libleaf.so", "liba.so", "libb.so"})
		Copy(build.File(n), run.File(n));

	Resolver s;
	ASSERT_TRUE(vx_so_resolver_custom_dir_add(&s.r, run.path().c_str()));
	vx_bf *objects[1] = {vx_bf_open(app.c_str(), 0, 0)};
	ASSERT_NE(objects[0], nullptr);
	using Step = std::pair<vx_so_iterator_result, std::string>;
	auto walk = [&](uint32_t depth) {
		std::vector<Step> steps;
		vx_so_needed_iterator it;
		EXPECT_TRUE(
		    vx_so_needed_iterator_init(&it, objects, 1, &s.r, depth));
		for (int guard = 0; guard < 20; guard++) {
			vx_so_needed_entry e = {};
			vx_error error = {};
			vx_so_iterator_result r =
			    vx_so_needed_iterator_next(&it, &e, &error);
			steps.push_back({r,
			    r == VX_SO_ITER_DONE && e.so_path == nullptr
			        ? ""
			        : e.so_path});
			if (r == VX_SO_ITER_DONE || r == VX_SO_ITER_ERROR)
				break;
		}
		vx_so_needed_iterator_deinit(&it);
		return steps;
	};
	EXPECT_EQ(walk(0),
	    (std::vector<Step>{
	        {VX_SO_ITER_FAILED, "libmissing.so"},
	        {VX_SO_ITER_OK, run.File("libb.so")},
	        {VX_SO_ITER_OK, run.File("liba.so")},
	        {VX_SO_ITER_OK, run.File("libleaf.so")},
	        {VX_SO_ITER_DONE, ""},
	    }));
	// One object examined: what the second one needs ends the walk.
	EXPECT_EQ(walk(1),
	    (std::vector<Step>{
	        {VX_SO_ITER_FAILED, "libmissing.so"},
	        {VX_SO_ITER_OK, run.File("libb.so")},
	        {VX_SO_ITER_OK, run.File("liba.so")},
	        {VX_SO_ITER_DONE, run.File("libleaf.so")},
	    }));
	// The caller's resolver is shared, not consumed.
	EXPECT_EQ(s.r.n_custom_dir, 1u);
	EXPECT_EQ(s.Resolve("liba.so"), run.File("liba.so"));
	vx_bf_close(objects[0]);

	// Objects that cannot be opened are reported as not resolved.
	vx_bf *none[1] = {nullptr};
	vx_so_needed_iterator it;
	EXPECT_FALSE(vx_so_needed_iterator_init(&it, none, 1, &s.r, 0));
	EXPECT_FALSE(vx_so_needed_iterator_init(&it, nullptr, 0, &s.r, 0));
}

// The system directories: a program's walk finds what the dynamic linker
// loads for it.
TEST(SoNeededIterator, ProgramWalkMatchesLdd)
{
	InitLibrary();
	if (!HaveTool("ldd"))
		RVL_MISSING_TOOL("ldd");
	TempDir dir;
	std::string prog = Compile(dir, "prog.c",
	    "#include <math.h>\nint main(int c, char **v) { (void)v; return "
	    "(int)sqrt(c); }\n",
	    "prog", "-Wl,--no-as-needed -lm");
	std::string out;
	ASSERT_TRUE(vxtest::Run("ldd " + prog, &out));
	std::set<std::string> expected;
	for (const std::string &line : Lines(out)) {
		size_t at = line.find('/');
		if (at == std::string::npos)
			continue;
		std::string path = line.substr(at, line.find(' ', at) - at);
		expected.insert(Real(path));
	}
	ASSERT_GE(expected.size(), 3u) << out;

	vx_bf *objects[1] = {vx_bf_open(prog.c_str(), 0, 0)};
	ASSERT_NE(objects[0], nullptr);
	vx_so_needed_iterator it;
	ASSERT_TRUE(vx_so_needed_iterator_init(&it, objects, 1, nullptr, 0));
	std::set<std::string> got;
	vx_so_needed_entry e = {};
	vx_so_iterator_result r;
	vx_error error = {};
	while ((r = vx_so_needed_iterator_next(&it, &e, &error)) !=
	    VX_SO_ITER_DONE) {
		ASSERT_EQ(r, VX_SO_ITER_OK) << (e.so_path ? e.so_path : "");
		EXPECT_TRUE(got.insert(Real(e.so_path)).second) << e.so_path;
	}
	vx_so_needed_iterator_deinit(&it);
	vx_bf_close(objects[0]);
	EXPECT_EQ(got, expected);
}

} // namespace
} // namespace vxtest
