// Global variables, frames and LD_PRELOAD of live fixtures: globals and
// thread-local variables resolved through the cached index and the symbol
// tables against what the fixture set and gdb's "p"; frames resolved to map
// entry, symbol, line and function; the preloaded objects of a process.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "asset.h"
#include "fixture.h"
#include "live_process.h"
#include "rovar/pmap.h"
#include "rovar/process.h"
#include "rovar/resolve.h"
#include "rovar/target/target.h"
#include "rovar/walk.h"
#include "so.h"

namespace vxtest {
namespace {

// Releases the unwound stack when the test's scope ends, including the early return of a failed
// assertion. It has to be declared after the stack it points to, so that it is destroyed first.
struct StackGuard {
	vx *stack;
	~StackGuard() { vx_deinit(stack); }
};

// The loaded asset is state of the whole library, not of one test. TearDown also runs after a
// failed assertion, so an index loaded by one test cannot answer the queries of the next.
class ResolveTest : public TracedTest {
protected:
	void
	TearDown() override
	{
		// The next test starts without caches.
		vx_config none = vx_config_global;
		// Works on a copy of the global configuration; initialising with neither a path nor
		// registered loads replaces the asset with one that has no index.
		none.asset_path = nullptr;
		none.map.n_load = 0;
		vx_asset_monolithic_init(&none);
	}
};

// Gives vx_gvc_size the signature that an asset section's size callback needs, with the context
// passed as an untyped pointer.
size_t
ImageSize(void *c)
{
	return vx_gvc_size(c);
}

// Writes the global-variable index of a program into an asset file and
// loads it as the library's asset.
void
LoadIndex(const TempDir &store, const std::string &program)
{
	// An assertion that fails in this helper returns from the helper only: the failure is
	// recorded, but the calling test carries on without an index.
	vx_bf *bf = vx_bf_open(program.c_str(), 0, 0);
	ASSERT_NE(bf, nullptr);
	vx_gvc_context *c = vx_gvc_context_create(0);
	ASSERT_TRUE(vx_gvc_bf(c, bf, nullptr, nullptr, nullptr));
	vx_asset rw;
	vx_asset_init(&rw);
	vx_asset_key key;
	vx_asset_key_init(&key);
	vx_asset_key_bf_set(&key, bf);
	vx_asset_key_mode_set(&key, VX_ASSET_MODE_READ_WRITE);
	// The explicit path puts the asset into the test's own temporary directory, where the second
	// half of this function finds it again.
	vx_asset_key_manual_path_set(&key, store.File("index.vxa").c_str());
	ASSERT_TRUE(vx_asset_load(&rw, 0, &key));
	vx_asset_key_destroy(&key);
	// The section carries the context and the two callbacks that measure and write it, so the
	// context must stay alive until the file has been written.
	vx_asset_section_context gv = {
	    VX_ASSET_SECTION_GV_CACHE, 1, ImageSize, vx_gvc_write, c};
	ASSERT_TRUE(vx_asset_file_section_add(rw.files[0], &gv));
	ASSERT_TRUE(vx_asset_file_write(rw.files[0]));
	vx_asset_close(&rw);
	vx_gvc_context_destroy(c);
	vx_bf_close(bf);
	// A named string, because asset_path is a bare pointer: the buffer of a temporary would be
	// gone before the init call reads it.
	std::string path = store.File("index.vxa");
	vx_config config = vx_config_global;
	config.asset_path = path.c_str();
	ASSERT_TRUE(vx_asset_monolithic_init(&config));
}

// gdb's "p" of a global, and of a thread-local variable in every thread
// (by thread id); the process is left running.
void
GdbValues(pid_t pid, const std::string &global, const std::string &tls,
    std::string *global_value, std::map<pid_t, std::string> *tls_values)
{
	std::string out;
	// The global is printed first and the thread-local variable after it, and the parser below
	// depends on that order. In batch mode gdb detaches when it ends, which leaves the process
	// free to be attached again.
	Run("gdb -nx -batch -p " + std::to_string(pid) + " -ex 'p " + global +
	        "' -ex 'thread apply all p " + tls + "' 2>/dev/null",
	    &out);
	std::regex thread(R"(^Thread .*\(LWP (\d+)\))");
	std::regex value(R"(^\$\d+ = (.*)$)");
	pid_t current = 0;
	bool first = true;
	// A header such as "Thread 2 (Thread 0x7f0000000000 (LWP 1234)):" sets the current thread, and
	// a following "$3 = 100" is stored for 1234. The very first value has no header and is the
	// global.
	for (const std::string &line : Lines(out)) {
		std::smatch m;
		if (std::regex_search(line, m, thread)) {
			current = std::stoi(m[1]);
		} else if (std::regex_search(line, m, value)) {
			if (first)
				*global_value = m[1];
			else if (current != 0)
				(*tls_values)[current] = m[1];
			first = false;
		}
	}
}

// Lists names with the closure of the query that produced them, in iteration order, so a test can
// tell apart two variables of the same name.
std::vector<std::pair<std::string, void *>>
Walk(vx_gv_resolver *r, unsigned flags)
{
	std::vector<std::pair<std::string, void *>> out;
	vx_gv_resolver_iterator it;
	vx_gv_resolver_iterator_init(&it, r, flags);
	vx_variable *v = nullptr;
	void *closure = nullptr;
	while (vx_gv_resolver_iterator_next(&it, &v, &closure))
		out.push_back({v->name, closure});
	return out;
}

TEST_F(ResolveTest, GlobalsAndThreadLocalsThroughIndexAndSymbolTables)
{
	const std::string exe = LiveFixture("-O0");
	TempDir store;
	LoadIndex(store, exe);
	LiveProcess fixture(exe, "threads");
	ASSERT_TRUE(fixture.ready());
	std::string gdb_global;
	std::map<pid_t, std::string> gdb_tls;
	// gdb has to finish before this process attaches, since Linux allows one tracer at a time.
	// Without gdb both results stay empty and the comparisons with them are skipped.
	if (HaveTool("gdb"))
		GdbValues(fixture.pid(), "fixture_global", "fixture_tls",
		    &gdb_global, &gdb_tls);
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_process *p = a.process();

	// Only the addresses of these elements matter. They serve as closures that identify the
	// queries, and their values are never read.
	int tags[6];
	vx_variable *got[6] = {};
	const char *obj = exe.c_str();
	// The object may be given by full path or, as for fixture_rodata, by base name. The last two
	// members receive the closure and the place where the resulting variable is stored.
	vx_gv_query q[6] = {
	    {"fixture_global", obj, nullptr, VX_GV_QUERY_INDEX, &tags[0],
	        &got[0]},
	    {"fixture_tls", obj, nullptr, VX_GV_QUERY_INDEX, &tags[1], &got[1]},
	    // The unit filter keeps the index from answering.
	    {"fixture_rodata", "live_fixture-O0", "nowhere.c",
	        VX_GV_QUERY_INDEX | VX_GV_QUERY_SYMTAB, &tags[2], &got[2]},
	    {"fixture_tls", obj, nullptr, VX_GV_QUERY_SYMTAB | VX_GV_QUERY_TLS,
	        &tags[3], &got[3]},
	    // Not thread-local: nothing, and no failure.
	    {"fixture_global", obj, nullptr,
	        VX_GV_QUERY_SYMTAB | VX_GV_QUERY_TLS, &tags[4], &got[4]},
	    {"fixture_global", obj, nullptr,
	        VX_GV_QUERY_INDEX | VX_GV_QUERY_SYMTAB | VX_GV_QUERY_TLS,
	        &tags[5], &got[5]},
	};
	vx_gv_resolver r = {};
	// Declared after the attachment and therefore destroyed before it: the resolver's variables
	// are released while the process is still attached, also when an assertion fails.
	struct Release {
		vx_gv_resolver *r;
		~Release() { vx_gv_resolver_deinit(r); }
	} release{&r};
	{
		LogCapture log;
		ASSERT_EQ(vx_gv_resolve(&r, p, q, 6), VX_GV_SUCCESS)
		    << log.text();
	}
	// Queries 0 to 3 make one variable each. The last two ask for an ordinary global as a
	// thread-local one and leave their slots null, yet the batch as a whole succeeds.
	EXPECT_EQ(vx_gv_resolve_count(&r), 4u);
	EXPECT_EQ(got[4], nullptr);
	EXPECT_EQ(got[5], nullptr);

	// From the index: the DWARF type and the value, read at once.
	ASSERT_NE(got[0], nullptr);
	EXPECT_FALSE(got[0]->tls);
	EXPECT_STREQ(vx_type_pp(got[0]->type, VX_TYPE_LANG_C), "int");
	EXPECT_EQ(got[0]->value.v.ll, 42);
	if (HaveTool("gdb")) {
		EXPECT_EQ(gdb_global, "42");
		EXPECT_EQ(gdb_tls.size(), 3u);
	}
	// From the symbol table: no type, at the run-time address.
	ASSERT_NE(got[2], nullptr);
	EXPECT_EQ(vx_type_base(got[2]->type)->h.kind, VX_TYPE_KIND_BOTTOM);
	char text[32] = {};
	vx_error e = {};
	// The text is 22 characters long and is read without its terminator; the zeroed buffer
	// supplies the terminator.
	ASSERT_EQ(vx_process_read(p, got[2]->address, text, 22, &e), 22);
	EXPECT_STREQ(text, "fixture read-only text");

	// Globals come before thread-local variables, each with its closure.
	using Item = std::pair<std::string, void *>;
	EXPECT_EQ(Walk(&r, VX_GV_ITERATOR_GLOBAL | VX_GV_ITERATOR_TLS),
	    (std::vector<Item>{{"fixture_global", &tags[0]},
	        {"fixture_rodata", &tags[2]}, {"fixture_tls", &tags[1]},
	        {"fixture_tls", &tags[3]}}));
	EXPECT_EQ(Walk(&r, VX_GV_ITERATOR_TLS),
	    (std::vector<Item>{
	        {"fixture_tls", &tags[1]}, {"fixture_tls", &tags[3]}}));
	EXPECT_EQ(Walk(&r, VX_GV_ITERATOR_GLOBAL).size(), 2u);

	// Each thread's copy: the DWARF variable reads its own value, the
	// symbol's address moves by the thread's TLS block.
	std::map<pid_t, int> from_index, from_symtab;
	std::set<uint64_t> addresses;
	for (vx_thread *t : *p->threads) {
		for (int i : {1, 3}) {
			ASSERT_NE(got[i], nullptr);
			EXPECT_TRUE(got[i]->tls);
			vx_variable copy;
			vx_error error = {};
			// Produces a copy bound to one thread and leaves the resolved variable as it was,
			// which is why the same variable can be used for the next thread. Each copy is
			// released at the end of its round.
			ASSERT_TRUE(vx_gv_resolve_variable_tls(
			    got[i], &copy, t, &error))
			    << vx_error_message(&error);
			EXPECT_EQ(
			    copy.context.type, VX_VARIABLE_CONTEXT_THREAD);
			// The variable from the index has a type, so the library can read its value. The one
			// from the symbol table has only an address, and its bytes are read by hand as an int.
			if (i == 1) {
				ASSERT_TRUE(vx_variable_value(&copy))
				    << vx_error_message(&copy.error);
				from_index[t->tid] = int(copy.value.v.ll);
			} else {
				EXPECT_GT(copy.address, got[i]->address);
				addresses.insert(copy.address);
				int value = 0;
				ASSERT_EQ(vx_process_read(p, copy.address,
				              &value, sizeof value, &error),
				    ssize_t(sizeof value));
				from_symtab[t->tid] = value;
			}
			vx_variable_deinit(&copy);
		}
	}
	ASSERT_EQ(from_index.size(), 3u);
	EXPECT_EQ(from_index, from_symtab);
	// Three different addresses rule out that one thread's copy was read three times.
	EXPECT_EQ(addresses.size(), 3u);
	std::multiset<int> values;
	for (auto &kv : from_index)
		values.insert(kv.second);
	// A multiset, because which of the two other threads holds 100 and which 101 is not fixed. The
	// main thread, whose id is the process id, is known to hold 7 and is checked by itself.
	EXPECT_EQ(values, (std::multiset<int>{7, 100, 101}));
	EXPECT_EQ(from_index[fixture.pid()], 7);
	for (auto &kv : gdb_tls)
		EXPECT_EQ(kv.second, std::to_string(from_index[kv.first]))
		    << kv.first;
}

TEST_F(ResolveTest, BatchResultsFollowTheFailingQueries)
{
	const std::string exe = LiveFixture("-O0");
	TempDir store;
	LoadIndex(store, exe);
	LiveProcess fixture(exe, "threads");
	ASSERT_TRUE(fixture.ready());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	const char *obj = exe.c_str();
	const uint64_t I = VX_GV_QUERY_INDEX, S = VX_GV_QUERY_SYMTAB,
	               O = VX_GV_QUERY_OPTIONAL, R = VX_GV_QUERY_RUNTIME;
	// The two numbers differ when a batch fails: the count is then zero, while variables made
	// before the failure can remain in the resolver's arrays.
	struct Case {
		const char *what;
		std::vector<vx_gv_query> queries;
		vx_gv_result result;
		uint32_t count;   // after success
		uint32_t entries; // left in the arrays
	};
	const Case cases[] = {
	    {"no queries", {}, VX_GV_SUCCESS, 0, 0},
	    {"a name no symbol table has", {{"no_such_name", obj, nullptr, S}},
	        VX_GV_SUCCESS, 0, 0},
	    // An unknown name is answered with nothing, never a failure.
	    {"a name the index does not have",
	        {{"no_such_name", obj, nullptr, I}}, VX_GV_SUCCESS, 0, 0},
	    {"a name built at run time nowhere",
	        {{"no_such_name", obj, nullptr, I | R},
	            {"fixture_global", obj, nullptr, I | R}},
	        VX_GV_SUCCESS, 1, 1},
	    {"a global asked for as thread-local from the index only",
	        {{"fixture_global", obj, nullptr, I | VX_GV_QUERY_TLS}},
	        VX_GV_SUCCESS, 0, 0},
	    {"an object that is not mapped",
	        {{"fixture_global", "libnothere.so", nullptr, I | R}},
	        VX_GV_SUCCESS, 0, 0},
	    {"neither source asked for", {{"fixture_global", obj, nullptr, 0}},
	        VX_GV_FAILURE, 0, 0},
	    {"a failing optional query is skipped",
	        {{"fixture_global", obj, nullptr, O},
	            {"fixture_global", obj, nullptr, S}},
	        VX_GV_SUCCESS, 1, 1},
	    {"only failing optional queries",
	        {{"fixture_global", obj, nullptr, O}}, VX_GV_FAILURE, 0, 0},
	    {"a failing query ends the batch and keeps what was made",
	        {{"fixture_global", obj, nullptr, S},
	            {"fixture_global", obj, nullptr, 0},
	            {"fixture_rodata", obj, nullptr, S}},
	        VX_GV_FAILURE, 0, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The resolver takes a writable array, so the constant table is copied for each call. An
		// empty batch may pass a null pointer along with its count of zero.
		std::vector<vx_gv_query> q = c.queries;
		vx_gv_resolver r = {};
		EXPECT_EQ(vx_gv_resolve(
		              &r, a.process(), q.data(), uint32_t(q.size())),
		    c.result);
		// In the last case the first query makes its variable, the second fails and fixture_rodata
		// is not added: the count is 0 but the walk still finds one entry. Deinit is therefore
		// needed after a failure as well.
		EXPECT_EQ(vx_gv_resolve_count(&r), c.count);
		EXPECT_EQ(
		    Walk(&r, VX_GV_ITERATOR_GLOBAL | VX_GV_ITERATOR_TLS).size(),
		    c.entries);
		vx_gv_resolver_deinit(&r);
	}
}

// Returns the 1-based number of the first line that contains the text, so the text must not occur
// earlier in the file. Zero means not found or not readable and matches no real line. For
// "stop();" in the program below it is 7.
int
SourceLine(const std::string &file, const std::string &text)
{
	std::ifstream in(file);
	std::string line;
	for (int n = 1; std::getline(in, line); n++)
		if (line.find(text) != std::string::npos)
			return n;
	return 0;
}

// A function that ends with a call: its return address is the first byte
// of the function after it.
const char kLastCall[] = R"(#include <stdio.h>
__attribute__((noreturn, noinline)) void stop(void) { for (;;) pause(); }
__attribute__((noinline)) void last(void)
{
	puts("ready");
	fflush(stdout);
	stop();
}
__attribute__((noinline)) void after(void) { puts("after"); }
int main(int argc, char **argv)
{
	(void)argv;
	if (argc > 5)
		after();
	last();
}
)";

TEST_F(ResolveTest, OuterFramesAreLookedUpInsideTheirCall)
{
	TempDir dir;
	// The options keep the layout the test needs: functions stay in source order, no padding
	// separates them, and the call to stop remains a call instead of becoming a jump. As stop does
	// not return, the compiler need not emit anything after the call.
	std::string exe = Compile(dir, "last.c", kLastCall, "last",
	    "-O2 -g -gdwarf-4 -fno-reorder-functions "
	    "-fno-optimize-sibling-calls "
	    "-falign-functions=1");
	LiveProcess fixture(exe, "run");
	ASSERT_TRUE(fixture.ready());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_thread *t = vx_process_thread_get(a.process(), fixture.pid());
	ASSERT_NE(t, nullptr);
	vx stack = {};
	StackGuard guard{&stack};
	ASSERT_TRUE(vx_thread_walk(&stack, t, 0));
	vx_frame *in_last = nullptr;
	// Skips the innermost frame, whose PC is not a return address. For the others the byte before
	// the return address lies within the call, so looking up one less names the caller.
	for (size_t i = 1; i < stack.n_frame; i++) {
		const char *n = vx_symbol_name_address(&stack.frame[i].cursor,
		    stack.frame[i].cursor.registers.r[VX_REG_RIP] - 1);
		if (n != nullptr && std::string(n) == "last")
			in_last = &stack.frame[i];
	}
	ASSERT_NE(in_last, nullptr);
	uint64_t ret = in_last->cursor.registers.r[VX_REG_RIP];
	const unsigned all = VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE |
	    VX_RESOLVE_FUNCTION | VX_RESOLVE_INLINE;
	vx_resolver r = {};
	// The premise: the return address starts the next function.
	vx_frame alone = *in_last;
	// Without a callee the copy counts as an innermost frame and its address is looked up
	// unchanged. Clearing the other links also keeps the copy from sharing names, variables or
	// inline frames with the real one.
	alone.cursor.callee = nullptr;
	alone.previous = nullptr;
	alone.flags = 0;
	alone.variables = nullptr;
	alone.inlined = nullptr;
	ASSERT_TRUE(vx_resolve_frame(&r, &alone, VX_RESOLVE_SYMBOL) &
	    VX_RESOLVED_SYMBOL);
	ASSERT_STREQ(r.symbol.name, "after")
	    << "the call is not the last instruction of last()";
	// Symbol addresses are link-time ones, so the object's relocation is added before comparing
	// with the run-time return address.
	EXPECT_EQ(r.symbol.address + vx_bf_relocate(r.symbol.bf), ret);

	struct Case {
		const char *what;
		bool callee;
		uint32_t cursor_flags;
		const char *symbol;
	};
	// The return address is the first byte of after. An outer frame is looked up one byte lower
	// and lands in last. The other three are looked up at the address itself: an innermost or
	// interrupted frame holds the instruction it stopped at, so stepping back could leave its
	// function.
	const Case cases[] = {
	    {"an outer frame", true, 0, "last"},
	    {"the innermost frame", false, 0, "after"},
	    {"a signal frame", true, VX_UNWIND_SIGNAL, "after"},
	    {"a signal state handed to an inline frame", true,
	        VX_UNWIND_SIGNAL_INLINE, "after"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		vx_frame f = alone;
		// Only the presence of an inner frame matters for this choice, so the cursor of frame 0
		// will do.
		f.cursor.callee = c.callee ? &stack.frame[0].cursor : nullptr;
		f.cursor.flags |= c.cursor_flags;
		unsigned bits = vx_resolve_frame(&r, &f, VX_RESOLVE_SYMBOL);
		EXPECT_EQ(bits, VX_RESOLVED_MAP | VX_RESOLVED_SYMBOL);
		// The step back applies to the lookup alone; the reported address remains the frame's own.
		EXPECT_EQ(r.address, ret);
		EXPECT_STREQ(r.symbol.name, c.symbol);
		EXPECT_EQ(
		    r.pe.base <= ret && ret < r.pe.base + r.pe.length, true);
	}

	// The real frame: every bit, the function and the line of the call.
	unsigned bits = vx_resolve_frame(&r, in_last, all);
	// Asking for inline frames adds no bit of its own here.
	EXPECT_EQ(bits,
	    VX_RESOLVED_MAP | VX_RESOLVED_SYMBOL | VX_RESOLVED_LINE |
	        VX_RESOLVED_FUNCTION);
	EXPECT_EQ(r.resolved, bits);
	// Resolving also writes to the frame: its name is filled in, in addition to the result kept in
	// the resolver.
	EXPECT_STREQ(in_last->name, "last");
	const char *file = nullptr, *directory = nullptr;
	uint64_t line = 0;
	// The position is taken from what the resolver kept, so the frame must first have been
	// resolved with the line bit.
	ASSERT_TRUE(vx_resolver_line(&r, in_last, &file, &directory, &line));
	EXPECT_EQ(std::string(file).substr(std::string(file).rfind('/') + 1),
	    "last.c");
	EXPECT_EQ(line, uint64_t(SourceLine(dir.File("last.c"), "stop();")));
	// Without the line bit there is no source position.
	vx_resolver none = {};
	vx_resolve_frame(&none, in_last, VX_RESOLVE_SYMBOL);
	EXPECT_FALSE(
	    vx_resolver_line(&none, in_last, &file, &directory, &line));
}

// addr2line -i of an address: (function, line) per level, innermost first.
std::vector<std::pair<std::string, uint64_t>>
Addr2line(const std::string &exe, uint64_t address)
{
	char text[32];
	snprintf(text, sizeof text, "%#llx", (unsigned long long)address);
	std::string out;
	EXPECT_TRUE(Run("addr2line -f -i -e " + exe + " " + text, &out));
	std::vector<std::string> lines = Lines(out);
	std::vector<std::pair<std::string, uint64_t>> levels;
	// The output has two lines per level, the function and then its position: "inline_inner"
	// followed by "/src/a.c:31" becomes {"inline_inner", 31}. An incomplete pair at the end is
	// ignored.
	for (size_t i = 0; i + 1 < lines.size(); i += 2) {
		std::string where = lines[i + 1];
		// The last colon is the one before the number, as the path may contain others. stoull
		// ignores anything after the digits, such as a discriminator.
		size_t colon = where.rfind(':');
		levels.push_back(
		    {lines[i], std::stoull(where.substr(colon + 1))});
	}
	return levels;
}

TEST_F(ResolveTest, InlineFramesTakeTheirCallSiteLines)
{
	const std::string exe = LiveFixture("-O0");
	LiveProcess fixture(exe, "inline");
	ASSERT_TRUE(fixture.ready());
	Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	vx_thread *t = vx_process_thread_get(a.process(), fixture.pid());
	ASSERT_NE(t, nullptr);
	vx stack = {};
	StackGuard guard{&stack};
	ASSERT_TRUE(vx_thread_walk(&stack, t, 0));
	// Guards against a test that passes by checking nothing: if no frame is named inline_host, the
	// expectations in the loop are never reached.
	bool host = false;
	for (size_t i = 0; i < stack.n_frame; i++) {
		vx_frame *f = &stack.frame[i];
		vx_resolver r = {};
		// Each frame has to be resolved before the name test, because resolving is what sets its
		// name and its chain of inline frames.
		unsigned bits = vx_resolve_frame(&r, f,
		    VX_RESOLVE_SYMBOL | VX_RESOLVE_LINE | VX_RESOLVE_FUNCTION |
		        VX_RESOLVE_INLINE);
		if (f->name == nullptr || std::string(f->name) != "inline_host")
			continue;
		host = true;
		ASSERT_EQ(bits, 0xfu);
		EXPECT_STREQ(r.symbol.name, "inline_host");
		// Innermost inline frame first, the real frame last, as
		// addr2line lists the levels.
		std::vector<vx_frame *> levels;
		for (vx_frame *in = f->inlined; in != nullptr; in = in->inlined)
			levels.push_back(in);
		levels.push_back(f);
		std::vector<std::pair<std::string, uint64_t>> got;
		for (vx_frame *level : levels) {
			const char *file = nullptr, *directory = nullptr;
			uint64_t line = 0;
			// The one resolver serves the real frame and its inline frames alike; the level passed
			// in selects which position is returned.
			ASSERT_TRUE(vx_resolver_line(
			    &r, level, &file, &directory, &line));
			ASSERT_NE(file, nullptr);
			EXPECT_NE(std::string(file).find("live_fixture.c"),
			    std::string::npos)
			    << file;
			// A level with its own file number reports its file without a separate directory.
			if (level->il.file != 0)
				EXPECT_EQ(directory, nullptr);
			got.push_back({level->name ? level->name : "?", line});
		}
		// Steps back into the call and then removes the relocation, since addr2line expects
		// link-time addresses: 0x555555555200 with a relocation of 0x555555554000 becomes 0x11ff.
		uint64_t pc = r.address - 1 - vx_bf_relocate(r.symbol.bf);
		EXPECT_EQ(got, Addr2line(exe, pc));
		std::string src =
		    std::string(ROVAR_TEST_SOURCES) + "/live_fixture.c";
		ASSERT_EQ(got.size(), 3u);
		// A level's line is the place where the next inner level was called: the middle one stands
		// at the call of inline_inner and the outermost at the call of inline_outer.
		EXPECT_EQ(got[1].second,
		    uint64_t(SourceLine(src, "inline_inner(n * 2);")));
		EXPECT_EQ(got[2].second,
		    uint64_t(SourceLine(src, "inline_outer(n);")));
	}
	EXPECT_TRUE(host);
}

TEST_F(ResolveTest, PreloadedObjectsResolveByBaseName)
{
	// Both directories hold libraries of the same names. The fixture runs with the first and the
	// iterator searches with the second, so a path in the second proves that only the base name
	// was used, even for an element given as a full path.
	TempDir loaded, found;
	// The first four characters form the variable's name, so libx.so is built from "int libx_value
	// = 1;".
	for (const char *n : {"libx.so", "liby.so"})
		for (const TempDir *d : {&loaded, &found})
			Compile(*d, std::string(n) + ".c",
			    "int " + std::string(n, 4) + "_value = 1;\n", n,
			    "-shared -fPIC -nostdlib");
	struct Case {
		const char *what;
		std::string preload; // none: unset
		// The expected answers, one per call. The loop makes exactly as many calls as there are
		// steps, so a list ends with the first answer that is not OK.
		std::vector<std::pair<vx_so_iterator_result, std::string>>
		    steps;
	};
	const Case cases[] = {
	    {"a path and a name, in order", loaded.File("libx.so") + ":liby.so",
	        {{VX_SO_ITER_OK, found.File("libx.so")},
	            {VX_SO_ITER_OK, found.File("liby.so")},
	            {VX_SO_ITER_DONE, ""}}},
	    {"spaces separate too", "libx.so liby.so",
	        {{VX_SO_ITER_OK, found.File("libx.so")},
	            {VX_SO_ITER_OK, found.File("liby.so")},
	            {VX_SO_ITER_DONE, ""}}},
	    {"two separators give an empty element", "libx.so::liby.so",
	        {{VX_SO_ITER_OK, found.File("libx.so")},
	            {VX_SO_ITER_ERROR,
	                "cannot resolve path specified by LD_PRELOAD"}}},
	    {"no LD_PRELOAD", "", {{VX_SO_ITER_DONE, ""}}},
	    {"an element too long for a path",
	        "libx.so:" + std::string(4096, 'a'),
	        {{VX_SO_ITER_OK, found.File("libx.so")},
	            {VX_SO_ITER_ERROR, "path name exceeds PATH_MAX"}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<LiveProcess> fixture;
		{
			// The variables are set only while the fixture starts. Leaving the block restores them
			// before anything else runs, and the fixture is held by a pointer so that it outlives
			// the block.
			ScopedEnv path("LD_LIBRARY_PATH", loaded.path());
			std::unique_ptr<ScopedEnv> preload;
			// An empty string leaves the variable as it is; setting LD_PRELOAD to an empty value
			// would be a different case.
			if (!c.preload.empty())
				preload = std::make_unique<ScopedEnv>(
				    "LD_PRELOAD", c.preload);
			fixture = std::make_unique<LiveProcess>(
			    LiveFixture("-O0"), "threads");
		}
		ASSERT_TRUE(fixture->ready());
		Attached a(fixture->pid());
		ASSERT_TRUE(a.ok()) << a.error();
		// Names are searched for on this side, where only the second
		// directory is on the library path.
		ScopedEnv path("LD_LIBRARY_PATH", found.path());
		vx_so_preloaded_iterator it;
		ASSERT_TRUE(vx_so_preloaded_iterator_init(&it, a.process()));
		std::vector<std::pair<vx_so_iterator_result, std::string>> got;
		for (size_t n = 0; n < c.steps.size(); n++) {
			vx_so_preloaded_entry e = {};
			vx_error error = {};
			vx_so_iterator_result r =
			    vx_so_preloaded_iterator_next(&it, &e, &error);
			// A step is recorded as the path on success, the message on an error and an empty
			// string at the end, where no message is set.
			got.push_back({r,
			    r == VX_SO_ITER_OK  ? vx_so_preloaded_path(&e)
			        : error.message ? error.message
			                        : ""});
		}
		EXPECT_EQ(got, c.steps);
		// The index advances only for objects that were returned. With "libx.so::liby.so" it stays
		// at 1, as the empty element fails.
		EXPECT_EQ(it.index,
		    uint32_t(std::count_if(
		        c.steps.begin(), c.steps.end(), [](const auto &s) {
			        return s.first == VX_SO_ITER_OK;
		        })));
		vx_so_preloaded_iterator_deinit(&it);
	}
}

TEST(GlobalRegistration, LoadsWaitOnTheLibraryAsset)
{
	InitLibrary();
	vx_config none = vx_config_global;
	none.asset_path = nullptr;
	none.map.n_load = 0;
	ASSERT_TRUE(vx_asset_monolithic_init(&none));
	// The null in the middle is skipped when the names are copied, so three entries give the two
	// units a.c and b.c.
	const char *units[] = {"a.c", nullptr, "b.c"};
	vx_config_load load = {"libfoo.so", units, 3};
	ASSERT_TRUE(vx_gv_register(&load));
	vx_config_load exe = {nullptr, nullptr, 0};
	ASSERT_TRUE(vx_gv_register(&exe));
	// With no asset file loaded, registrations are queued in the library's asset. This reference
	// points into that asset, so it is read before the last init resets it.
	const auto &pending = vx_asset_monolithic_instance()->globals.pending;
	ASSERT_EQ(pending.size(), 2u);
	// The newest registration is at the front, so the first one made is found at the back.
	EXPECT_EQ(pending.back().object, "libfoo.so");
	EXPECT_EQ(pending.back().cus, (std::vector<std::string>{"a.c", "b.c"}));
	// A load without an object name is stored with an empty one.
	EXPECT_EQ(pending.front().object, "");
	// Starts over with an empty queue, so the made-up loads do not reach later tests.
	ASSERT_TRUE(vx_asset_monolithic_init(&none));
}

} // namespace
} // namespace vxtest
