// The process's lazily filled caches against real processes: the
// environment iterator against /proc/<pid>/environ, the function and
// type-name caches against nm and readelf, the walk over an object's
// needed shared objects against readelf and ldd, and the thread library's
// snapshot pass against the registers the target captured.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "dwarf/gv_cache.h"
#include "dwarf_oracle.h"
#include "fixture.h"
#include "live_process.h"
#include "rovar/bf.h"
#include "rovar/dwarf/dwarf.h"
#include "rovar/dwarf/types.h"
#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/target/target.h"
#include "so.h"
#include "td.h"

namespace vxtest {
namespace {

using ProcessCacheTest = TracedTest;

// KEY=VALUE entries of /proc/<pid>/environ, in order.
std::vector<std::pair<std::string, std::string>>
ProcEnviron(pid_t pid)
{
	// The file is copied whole into a string stream and then split at NUL bytes, which is how the
	// kernel separates entries; a value may itself contain newlines, so reading by lines would
	// tear it apart.
	std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
	std::stringstream s;
	s << in.rdbuf();
	std::vector<std::pair<std::string, std::string>> out;
	std::string item;
	while (std::getline(s, item, '\0')) {
		size_t eq = item.find('=');
		// Splits at the first '=' only: "VX_TEST_EQUALS=a=b=c" gives the key VX_TEST_EQUALS and
		// the value "a=b=c". With an empty value eq + 1 is the length of the item, for which
		// substr returns an empty string, so the entry is kept. Items without '=' are dropped.
		if (!item.empty() && eq != std::string::npos)
			out.emplace_back(
			    item.substr(0, eq), item.substr(eq + 1));
	}
	return out;
}

// The target's environment operation, counted.
int environ_calls;
// Must be set before CountedEnviron is installed, since that function calls through it without a
// check.
vx_process_environ_entry *(*real_environ)(vx_process *, size_t *, vx_error *);
vx_process_environ_entry *
CountedEnviron(vx_process *p, size_t *count, vx_error *error)
{
	environ_calls++;
	return real_environ(p, count, error);
}

TEST_F(ProcessCacheTest, EnvironmentIteratesAsProcAndLookupsComeFromTheCache)
{
	// A value past a page, one with '=' inside and an empty one.
	const std::string big(5000, 'x');
	// The variables have to be set before the fixture starts, because a process receives its
	// environment when it is executed; later changes on this side would not reach it.
	ScopedEnv a("VX_TEST_BIG", big);
	ScopedEnv b("VX_TEST_EQUALS", "a=b=c");
	ScopedEnv c("VX_TEST_EMPTY", "");
	LiveProcess fixture(LiveFixture("-O0"), "threads");
	ASSERT_TRUE(fixture.ready());
	auto expected = ProcEnviron(fixture.pid());
	Attached at(fixture.pid());
	ASSERT_TRUE(at.ok()) << at.error();
	vx_process *p = at.process();

	// The adapter is copied so that one operation can be replaced without writing to the table the
	// target came with. The other operations keep working through the copy.
	vx_target_adapter counted = *at.target()->adapter;
	real_environ = counted.get_environ;
	counted.get_environ = CountedEnviron;
	const vx_target_adapter *original = at.target()->adapter;
	at.target()->adapter = &counted;
	environ_calls = 0;

	vx_process_environ_iterator it;
	ASSERT_TRUE(vx_process_environ_iterator_init(&it, p));
	std::vector<std::pair<std::string, std::string>> seen;
	vx_process_environ_entry entry;
	while (
	    vx_process_environ_iterator_next(&it, &entry) == VX_ENVIRON_ITER_OK)
		seen.emplace_back(entry.key, entry.value);
	// An iterator that has finished keeps answering DONE when asked again; it neither starts over
	// nor reports an error.
	EXPECT_EQ(vx_process_environ_iterator_next(&it, &entry),
	    VX_ENVIRON_ITER_DONE);
	vx_process_environ_iterator_deinit(&it);
	EXPECT_EQ(seen, expected);
	// Once the walk is over the process carries the flag, and the target has been asked once for
	// the whole environment, not once per entry.
	EXPECT_TRUE(p->flags & VX_PROCESS_ENVIRON);
	EXPECT_EQ(environ_calls, 1);

	// Every key is now cached: lookups do not ask the target again.
	struct {
		const char *key;
		std::string value;
	} cases[] = {{"VX_TEST_BIG", big}, {"VX_TEST_EQUALS", "a=b=c"},
	    {"VX_TEST_EMPTY", ""}};
	vx_error e = {};
	for (auto &c : cases) {
		const char *value = nullptr;
		EXPECT_TRUE(vx_process_environ_lookup(p, c.key, &value, &e));
		// This has to be an assertion: the next line compares the pointer with a std::string,
		// which is undefined for null.
		ASSERT_NE(value, nullptr) << c.key;
		EXPECT_EQ(value, c.value) << c.key;
	}
	EXPECT_EQ(environ_calls, 1);

	// An absent key is answered by a new walk, and is absent.
	const char *value = "unchanged";
	// Absence is not an error: the lookup returns true and sets the value to null. The pointer
	// starts out non-null to show that the lookup really writes it.
	EXPECT_TRUE(vx_process_environ_lookup(p, "VX_TEST_ABSENT", &value, &e));
	EXPECT_EQ(value, nullptr);
	EXPECT_EQ(environ_calls, 2);
	// The local copy is destroyed before the attachment, which was declared earlier, so the
	// original pointer goes back first; otherwise the target would be left pointing at a dead
	// object.
	at.target()->adapter = original;
}

TEST_F(ProcessCacheTest, EnvironmentOfACoreCannotBeIterated)
{
	// A zeroed process on a core target whose adapter has no operations is enough here, so the
	// test needs neither a running process nor a core file.
	vx_process p = {};
	vx_target_adapter none = {};
	vx_target t = {VX_TARGET_CORE, &none, nullptr};
	p.target.target = &t;
	vx_process_environ_iterator it;
	LogCapture log;
	EXPECT_FALSE(vx_process_environ_iterator_init(&it, &p));
	EXPECT_TRUE(log.Contains("unable to initialize environ iterator"));
	vx_environ_iterator_result r;
	vx_process_environ_entry entry;
	// After a failed init the iterator must still be usable to this extent: next answers DONE and
	// deinit can be called, so a caller may run its usual loop and cleanup.
	r = vx_process_environ_iterator_next(&it, &entry);
	EXPECT_EQ(r, VX_ENVIRON_ITER_DONE);
	vx_process_environ_iterator_deinit(&it);
	const char *value = nullptr;
	vx_error e = {};
	// Unlike the iterator, the lookup reports the failure. Returning true with a null value would
	// claim that PATH is absent when nothing could be read.
	EXPECT_FALSE(vx_process_environ_lookup(&p, "PATH", &value, &e));
	EXPECT_STREQ(e.message, "failed to initialize iterator");
	// Deleting a null pointer does nothing, so this line holds whether or not the calls above
	// allocated a cache.
	delete p.environ.cache;
}

// Address and size of each defined function, as nm -S prints them.
std::map<std::string, std::pair<uint64_t, uint64_t>>
NmFunctions(const std::string &exe)
{
	std::string out;
	EXPECT_TRUE(Run("nm -S --defined-only " + exe, &out));
	std::map<std::string, std::pair<uint64_t, uint64_t>> f;
	for (const std::string &line : Lines(out)) {
		std::vector<std::string> v = Fields(line);
		// A line with a size has four fields: "0000000000001159 000000000000002a T main" becomes
		// f["main"] = {0x1159, 0x2a}. Symbols without a size have three and are dropped. T marks
		// global and t local code; if a name occurs twice, the later line wins.
		if (v.size() == 4 && (v[2] == "T" || v[2] == "t"))
			f[v[3]] = {strtoull(v[0].c_str(), nullptr, 16),
			    strtoull(v[1].c_str(), nullptr, 16)};
	}
	return f;
}

// The load bias of a position-independent executable: the start of its
// mapping at file offset 0, from /proc/<pid>/maps.
uint64_t
LoadBias(pid_t pid, const std::string &exe)
{
	std::string header;
	EXPECT_TRUE(Run("readelf -h " + exe, &header));
	// readelf describes a fixed-address executable as type "EXEC (Executable file)". Its link-time
	// addresses are already its run-time addresses, so the bias is zero.
	if (header.find("EXEC (") != std::string::npos)
		return 0;
	std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
	std::string line;
	char real[PATH_MAX];
	// The kernel lists resolved paths in maps, so a path that goes through a symbolic link would
	// never match without realpath.
	std::string want = realpath(exe.c_str(), real) ? real : exe;
	while (std::getline(in, line)) {
		std::vector<std::string> v = Fields(line);
		// The fields are address range, permissions, offset, device, inode and path. strtoull
		// stops at the '-' of the range, so "555555554000-555555555000" yields the start,
		// 0x555555554000.
		if (v.size() >= 6 && v[5] == want &&
		    strtoull(v[2].c_str(), nullptr, 16) == 0)
			return strtoull(v[0].c_str(), nullptr, 16);
	}
	ADD_FAILURE() << "no mapping of " << want;
	return 0;
}

TEST_F(ProcessCacheTest, FunctionsAndTypeNamesOfAnEnteredUnit)
{
	const std::string exe = LiveFixture("-O0");
	LiveProcess fixture(exe, "threads");
	ASSERT_TRUE(fixture.ready());
	auto functions = NmFunctions(exe);
	uint64_t bias = LoadBias(fixture.pid(), exe);
	Attached at(fixture.pid());
	ASSERT_TRUE(at.ok()) << at.error();
	vx_process *p = at.process();
	// Checked with count first, because operator[] would insert a zero entry for a missing name
	// and the bias itself would then pass for the function's address.
	ASSERT_TRUE(functions.count("main_inner"));
	// nm prints link-time addresses while the lookups take run-time ones. With a bias of
	// 0x555555554000, a function at 0x1159 is looked up at 0x555555555159.
	uint64_t main_inner = bias + functions["main_inner"].first;

	// Nothing entered yet.
	EXPECT_EQ(vx_process_subprogram_get(p, nullptr, main_inner), nullptr);
	// The getters consult only what has been entered and load nothing themselves, so before the
	// first resolved PC each of them comes back null; the two that take an error also say why.
	vx_error e = {};
	EXPECT_EQ(vx_process_typename_get(p, "int", nullptr, &e), nullptr);
	EXPECT_STREQ(e.message, "failed to find typename");
	size_t count = 0;
	EXPECT_EQ(vx_process_types(p, &count, &e), nullptr);
	EXPECT_STREQ(e.message, "No cached types found");

	// Resolving a PC enters its unit, once however often it is resolved.
	const char *name = nullptr;
	ASSERT_TRUE(vx_process_resolve_pc(p, main_inner, nullptr, &name, 0, 0));
	ASSERT_TRUE(vx_process_resolve_pc(p, main_inner, nullptr, &name, 0, 0));
	// An assertion, since the next line takes element 0. The size would be 2 if the second
	// resolution had entered the unit again.
	ASSERT_EQ(p->cu.subprograms->size(), 1u);
	vx_dwarf_cu *unit = (*p->cu.subprograms)[0]->cu;

	// Each function from its first to its last byte; its end belongs to
	// whatever follows.
	vx_dwarf_cu other = {};
	for (const char *f : {"main_inner", "main_outer", "worker",
	         "worker_inner", "block_forever", "handler", "call_bad",
	         "tail_top", "tail_leaf", "entry_caller", "main"}) {
		SCOPED_TRACE(f);
		ASSERT_TRUE(functions.count(f));
		uint64_t low = bias + functions[f].first;
		uint64_t high = low + functions[f].second;
		// The range is half open: a function at 0x1159 of size 0x2a covers 0x1159 to 0x1182, and
		// 0x1183 is already outside. Both ends are tried to catch an error by one in either
		// direction.
		for (uint64_t pc : {low, high - 1}) {
			vx_dwarf_die *d =
			    vx_process_subprogram_get(p, nullptr, pc);
			ASSERT_NE(d, nullptr);
			EXPECT_STREQ(vx_dwarf_die_name(d), f);
			// A unit passed as second argument narrows the search and null means any unit. The
			// right unit must give the very same DIE, and a unit without functions must give none.
			EXPECT_EQ(vx_process_subprogram_get(p, unit, pc), d);
			EXPECT_EQ(
			    vx_process_subprogram_get(p, &other, pc), nullptr);
		}
		vx_dwarf_die *after =
		    vx_process_subprogram_get(p, nullptr, high);
		// Null is a valid answer here, for example for padding between functions. Only the same
		// function's name would be wrong.
		if (after != nullptr) {
			EXPECT_STRNE(vx_dwarf_die_name(after), f);
		}
	}

	// The type names are those readelf lists for the unit's type DIEs.
	std::set<std::string> type_tags;
	// Turns the library's own predicate into a set of tag names, by asking it about each tag below
	// 0x100, so that it can be matched with the names in readelf's listing.
	for (uint64_t tag = 0; tag < 0x100; tag++)
		if (vx_dwarf_tag_is_type(tag))
			type_tags.insert(TagName(tag));
	std::set<std::string> expected;
	bool inside = false;
	for (const OracleDie &d : ReadelfDies(exe)) {
		// The DIEs arrive as a flat list in file order. One at depth 0 is a unit, and its name
		// decides whether the deeper ones after it count, until the next unit switches again.
		if (d.depth == 0)
			inside = d.name.ends_with("live_fixture.c");
		else if (inside && !d.name.empty() && type_tags.count(d.tag))
			expected.insert(d.name);
	}
	std::set<std::string> cached;
	for (auto &[n, record] : *p->cu.typenames)
		cached.insert(n);
	EXPECT_EQ(cached, expected);

	// Types are built on first use and kept.
	struct {
		const char *name;
		// vx_type_sizeof counts bits, not bytes, so a 4-byte int is 32.
		uint64_t bits;
	} types[] = {{"int", 32}, {"long int", 64}, {"char", 8}, {"fn_t", 64}};
	for (auto &t : types) {
		SCOPED_TRACE(t.name);
		vx_type *type = vx_process_typename_get(p, t.name, nullptr, &e);
		ASSERT_NE(type, nullptr) << vx_error_message(&e);
		EXPECT_STREQ(type->name, t.name);
		EXPECT_EQ(vx_type_sizeof(type), t.bits);
		// The same pointer, not just an equal type, shows that the first lookup's result was kept
		// and not built again.
		EXPECT_EQ(vx_process_typename_get(p, t.name, unit, &e), type);
		e = {};
		EXPECT_EQ(
		    vx_process_typename_get(p, t.name, &other, &e), nullptr);
		EXPECT_STREQ(e.message, "failed to find typename");
	}
	e = {};
	EXPECT_EQ(
	    vx_process_typename_get(p, "no_such_type", nullptr, &e), nullptr);
	EXPECT_STREQ(e.message, "failed to find typename");

	vx_type **all = vx_process_types(p, &count, &e);
	ASSERT_NE(all, nullptr);
	// Counted after the call, so the bound is on what the cache holds by then. A name can have
	// several candidates, hence the sum over records and not the number of names.
	size_t candidates = 0;
	for (auto &[n, record] : *p->cu.typenames)
		candidates += record.candidates.size();
	EXPECT_GT(count, 0u);
	EXPECT_LE(count, candidates);
	std::set<vx_type *> distinct(all, all + count);
	// The array holds the cache's own types, recognisable by pointer. Only the array itself is the
	// caller's to free.
	EXPECT_TRUE(
	    distinct.count(vx_process_typename_get(p, "int", nullptr, &e)));
	EXPECT_FALSE(distinct.count(nullptr));
	free(all);
}

TEST(ProcessCaches, TypeNameCandidatesThatCannotBeBuiltArePruned)
{
	vx_process p = {};
	p.cu.typenames = new std::map<std::string, vx_dwarf_typename_type>();
	vx_dwarf dwarf{};
	vx_dwarf_cu unit = {};
	unit.dwarf = &dwarf;
	// A named DIE the reader does not know: its type cannot be built.
	vx_dwarf_die *die =
	    static_cast<vx_dwarf_die *>(calloc(1, sizeof(vx_dwarf_die)));
	// The structure is zeroed by calloc and its name points to a literal, so a plain free of the
	// structure at the end releases all of it.
	die->name = "ghost";
	die->offset = 0x1234;
	die->tag = DW_TAG_base_type;
	die->cu = &unit;
	die->dwarf = &dwarf;
	vx_dwarf_die *unnamed =
	    static_cast<vx_dwarf_die *>(calloc(1, sizeof(vx_dwarf_die)));
	unnamed->cu = &unit;
	unnamed->dwarf = &dwarf;
	// A DIE without a name is accepted but leaves no entry, since there is no key to store it
	// under.
	EXPECT_TRUE(vx_process_cache_type(&p, unnamed, nullptr));
	EXPECT_TRUE(p.cu.typenames->empty());
	// Entering the same DIE twice gives two candidates; they are not merged. That makes the
	// pruning below visible one step at a time.
	EXPECT_TRUE(vx_process_cache_type(&p, die, nullptr));
	EXPECT_TRUE(vx_process_cache_type(&p, die, nullptr));
	ASSERT_EQ((*p.cu.typenames)["ghost"].candidates.size(), 2u);

	vx_error e = {};
	// Each failing lookup drops one candidate: the first leaves 1 of 2, the second removes the
	// last one and the name with it, and the third finds no entry at all, so its message changes
	// from resolving to finding.
	EXPECT_EQ(vx_process_typename_get(&p, "ghost", nullptr, &e), nullptr);
	EXPECT_STREQ(e.message, "failed to resolve type");
	EXPECT_EQ((*p.cu.typenames)["ghost"].candidates.size(), 1u);
	EXPECT_EQ(vx_process_typename_get(&p, "ghost", &unit, &e), nullptr);
	EXPECT_STREQ(e.message, "failed to resolve type");
	// count is used here because operator[] would put the name back.
	EXPECT_EQ(p.cu.typenames->count("ghost"), 0u);
	EXPECT_EQ(vx_process_typename_get(&p, "ghost", nullptr, &e), nullptr);
	EXPECT_STREQ(e.message, "failed to find typename");
	delete p.cu.typenames;
	free(die);
	free(unnamed);
}

std::string
Real(const std::string &path)
{
	char real[PATH_MAX];
	// A path that does not exist comes back unchanged, which is what lets the made-up alias in the
	// walk test be compared as it was given.
	return realpath(path.c_str(), real) != nullptr ? real : path;
}

// name → path of every object ldd lists with one.
std::map<std::string, std::string>
Ldd(const std::string &exe)
{
	std::string out;
	EXPECT_TRUE(Run("ldd " + exe, &out));
	std::map<std::string, std::string> m;
	for (const std::string &line : Lines(out)) {
		std::vector<std::string> v = Fields(line);
		// The usual line is "libc.so.6 => /lib/libc.so.6 (0x...)". The loader's line starts with
		// its path and is keyed by base name. Objects without a path, such as the vdso or a
		// library reported as not found, match neither branch.
		if (v.size() >= 3 && v[1] == "=>" && v[2][0] == '/')
			m[v[0]] = Real(v[2]);
		else if (!v.empty() && v[0][0] == '/')
			m[v[0].substr(v[0].rfind('/') + 1)] = Real(v[0]);
	}
	return m;
}

// Names only the direct dependencies, whereas ldd also lists those of the libraries. The walk test
// uses this difference to tell two levels from unlimited ones.
std::vector<std::string>
Needed(const std::string &object)
{
	std::string out;
	EXPECT_TRUE(Run("readelf -d " + object, &out));
	std::vector<std::string> names;
	for (const std::string &line : Lines(out)) {
		// A line such as "(NEEDED) Shared library: [libc.so.6]" gives "libc.so.6". The tag is
		// checked because other entries, SONAME for one, use brackets too.
		size_t at = line.find("(NEEDED)");
		size_t open = line.find('[');
		if (at != std::string::npos && open != std::string::npos)
			names.push_back(
			    line.substr(open + 1, line.find(']') - open - 1));
	}
	return names;
}

struct Walk {
	std::vector<std::string> visited; // real paths
	std::string fail;                 // base name whose visit fails
};

bool
Visit(vx_bf *bf, const char *alias, vx_array_cu, void *closure)
{
	auto *w = static_cast<Walk *>(closure);
	std::string path = Real(alias != nullptr ? alias : bf->path);
	w->visited.push_back(path);
	// The path is recorded before the result is decided, so an object whose visit fails still
	// appears in visited. The added "/" makes the name match a whole base name and not the tail of
	// a longer one.
	return w->fail.empty() || !path.ends_with("/" + w->fail);
}

TEST(NeededWalk, VisitsTheObjectAndItsLibrariesAsFarAsTheLevelsReach)
{
	InitLibrary();
	const std::string exe = SnapshotFixture();
	auto ldd = Ldd(exe);
	ASSERT_TRUE(ldd.count("libsnapfix.so"));
	std::set<std::string> direct = {Real(exe)};
	for (const std::string &n : Needed(exe)) {
		ASSERT_TRUE(ldd.count(n)) << n;
		direct.insert(ldd[n]);
	}
	std::set<std::string> all = {Real(exe)};
	for (auto &[n, path] : ldd)
		all.insert(path);

	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	struct {
		// One level is the object alone, two add the objects it needs directly, and zero sets no
		// limit.
		uint32_t levels;
		std::string fail;
		std::set<std::string> visited;
		// The result of the whole walk. When a library's visit fails the remaining objects are
		// still visited, but the walk returns false.
		bool ok;
	} cases[] = {
	    {1, "", {Real(exe)}, true},
	    {2, "", direct, true},
	    {0, "", all, true},
	    // A failed visit of the object ends the walk; of a library, not.
	    {0, "snapshot_fixture", {Real(exe)}, false},
	    {2, "libsnapfix.so", direct, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message()
		    << "levels " << c.levels << " failing " << c.fail);
		vx_so_resolver resolver;
		ASSERT_TRUE(vx_so_resolver_init(&resolver));
		resolver.levels = c.levels;
		Walk w{{}, c.fail};
		EXPECT_EQ(
		    vx_ac_bf(bf, nullptr, &resolver, nullptr, Visit, &w), c.ok);
		vx_so_resolver_destroy(&resolver);
		EXPECT_EQ(
		    std::set<std::string>(w.visited.begin(), w.visited.end()),
		    c.visited);
		// The sets above hide repeats; equal sizes show that each object was visited once, even
		// when several others need it.
		EXPECT_EQ(w.visited.size(), c.visited.size());
		EXPECT_EQ(w.visited.front(), Real(exe));
	}
	// No resolver: the object alone, under its alias.
	Walk w;
	EXPECT_TRUE(
	    vx_ac_bf(bf, "/alias/of/fixture", nullptr, nullptr, Visit, &w));
	EXPECT_EQ(w.visited, std::vector<std::string>{"/alias/of/fixture"});
	vx_bf_close(bf);
}

TEST(NeededWalk, GlobalVariableCacheCoversTheProgramsLibraries)
{
	InitLibrary();
	const std::string exe = SnapshotFixture();
	vx_bf *bf = vx_bf_open(exe.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	for (uint32_t levels : {1u, 2u}) {
		SCOPED_TRACE(levels);
		vx_so_resolver resolver;
		ASSERT_TRUE(vx_so_resolver_init(&resolver));
		resolver.levels = levels;
		vx_gvc_context *c = vx_gvc_context_create(0);
		ASSERT_TRUE(vx_gvc_bf(c, bf, nullptr, &resolver, nullptr));
		vx_so_resolver_destroy(&resolver);
		// The index is written into a buffer of exactly the size it reports, and the context is
		// destroyed before the buffer is opened, so the lookups below depend on the image alone.
		// The buffer outlives the opened index, which is closed at the end of the loop body.
		std::vector<uint8_t> image(vx_gvc_size(c));
		ASSERT_TRUE(vx_gvc_write(image.data(), c));
		vx_gvc_context_destroy(c);
		vx_gvc g;
		ASSERT_TRUE(
		    vx_gvc_init(&g, nullptr, image.data(), image.size()));
		std::set<std::string> objects;
		for (const char *o : vx_gvc_object_list(&g))
			objects.insert(Real(o).substr(Real(o).rfind('/') + 1));
		EXPECT_TRUE(objects.count("snapshot_fixture"));
		EXPECT_EQ(
		    objects.count("libsnapfix.so"), levels == 2 ? 1u : 0u);
		// app_global belongs to the program and is found at either level. lib_counter turns up
		// only with two levels, when the library is indexed as well.
		for (const char *symbol : {"app_global", "lib_counter"}) {
			vx_gvc_iterator it;
			ASSERT_TRUE(vx_gvc_iterator_init(
			    &it, &g, nullptr, nullptr, symbol, 0));
			vx_gvc_iterator_entry e;
			bool found = vx_gvc_iterator_next(&it, &e);
			vx_gvc_iterator_deinit(&it);
			EXPECT_EQ(found,
			    levels == 2 || std::string(symbol) == "app_global")
			    << symbol;
		}
		vx_gvc_close(&g);
	}
	vx_bf_close(bf);
}

TEST_F(ProcessCacheTest, ThreadLibrarySnapshotReadsEveryThreadsRegisters)
{
	LiveProcess fixture(SnapshotFixture(), "threads");
	ASSERT_TRUE(fixture.ready());
	Attached at(fixture.pid());
	ASSERT_TRUE(at.ok()) << at.error();
	vx_process *p = at.process();
	ASSERT_EQ(p->n_threads, 3u);

	// Keep what the target captured, then wipe it: the snapshot pass
	// must put every thread's registers back.
	std::map<pid_t, vx_register_set> captured;
	for (vx_thread *t : *p->threads) {
		// The flag is cleared together with the registers, so that a thread no longer claims to
		// have any and a set flag afterwards can only come from the snapshot pass.
		captured[t->tid] = t->cursor.registers;
		t->cursor.registers = {};
		t->cursor.flags &= ~VX_UNWIND_REGISTERS;
	}
	vx_td td = {};
	vx_error e = {};
	// Initialising is enough to run the pass; no further call is needed before the registers are
	// compared. The comparison relies on the threads staying stopped since the target's capture.
	ASSERT_TRUE(vx_td_init(&td, p, 0, &e)) << vx_error_message(&e);
	for (vx_thread *t : *p->threads) {
		SCOPED_TRACE(t->tid);
		EXPECT_TRUE(t->cursor.flags & VX_UNWIND_REGISTERS);
		const vx_register_set &was = captured[t->tid];
		const vx_register_set &now = t->cursor.registers;
		EXPECT_EQ(now.ip, was.ip);
		EXPECT_EQ(now.sp, was.sp);
		EXPECT_EQ(now.fp, was.fp);
		// Required outright and not compared with the captured value. For the general registers,
		// the presence mask must agree as well as each value.
		EXPECT_TRUE(now.fpregs_set);
		EXPECT_EQ(now.present, was.present);
		for (int r = 0; r < VX_REG_COUNT; r++)
			EXPECT_EQ(now.r[r], was.r[r]) << "register " << r;
	}
	vx_td_deinit(&td);
	EXPECT_EQ(td.agent, nullptr);
}

} // namespace
} // namespace vxtest
