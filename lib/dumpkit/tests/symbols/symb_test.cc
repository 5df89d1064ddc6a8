// SYMB validation, relocation and default mapping over files from our writer,
// and over hand-mutated variants of them.
#include "common/symb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "dumpkit/common/symb_writer.h"
#include "symbols/alloc_counter.h"

namespace dumpkit {
namespace {

// SYMB images are built in memory with SymbWrite, then single fields are overwritten to see what
// symb_validate, symb_relocate and symb_default_map accept. SampleSource supplies the content,
// Write turns it into bytes, Get and Set reach fields by byte offset, and HDR names header
// offsets. Table and string fields hold offsets from the start of the buffer until relocation
// replaces them in place with pointers. Tests that need the old offsets must therefore copy the
// header or the image before relocating.
SymbSource
SampleSource()
{
	SymbSource s;
	s.os = "linux";
	s.arch = "x86_64";
	s.debug_id = "0123456789ABCDEF0123456789ABCDEF0";
	s.debug_file = "app";
	s.code_id = "cafe";
	s.code_file = "app";
	s.files = {{0, "a.c"}, {1, "b.c"}};
	SymbSource::Function f{"main", 0x1000, 0x100, 8, {}, {}};
	f.lines = {{0x1000, 0x10, 0, 10}, {0x1010, 0x20, 1, 20}};
	f.inlines = {{0x1010, 0x40, 1, 5, 0x1008, "inl"}};
	s.functions = {f, {"other", 0x2000, 0x10, 0, {}, {}}};
	s.publics = {{"pub", 0x3000, 4}};
	// The second range, 0x1010 to 0x1020, lies inside the first, 0x1000 to 0x1100, which gives the
	// writer a nested record to store.
	s.frame_info = {
	    {4, 0x1000, 0x100, 1, 2, 3, 4, 5, 6, true, "$eip .raSearch ^ ="},
	    {4, 0x1010, 0x10, 0, 0, 0, 0, 0, 0, false, ""},
	    {0, 0x2000, 0x10, 0, 0, 8, 0, 0, 0, false, ""}};
	s.cfi_initial = {{0x1000, 0x100, ".cfa: $rsp 8 + .ra: .cfa -8 + ^"}};
	s.cfi_delta = {{0x1004, ".cfa: $rsp 16 +"}};
	// The first section ends at 0x401000 and the next starts at 0x402000. The default map test
	// relies on this gap.
	s.sections = {{0x400000, 0x1000}, {0x402000, 0x500}};
	return s;
}

std::string
Write(uint32_t version, const SymbSource &src = SampleSource())
{
	std::string out;
	// The ASSERT macros return without a value, so they cannot be used in a function that returns
	// a string. EXPECT records the failure and carries on.
	EXPECT_TRUE(SymbWrite(src, version, &out));
	return out;
}

bool
Valid(const std::string &b)
{
	return symb_validate(reinterpret_cast<uint64_t>(b.data()), b.size());
}

template <typename T>
T
Get(const std::string &b, uint64_t at)
{
	// Copying bytes avoids alignment trouble at odd offsets. Nothing checks the bounds: the string
	// must hold sizeof(T) bytes from that offset on.
	T v;
	memcpy(&v, b.data() + at, sizeof v);
	return v;
}
template <typename T>
void
Set(std::string &b, uint64_t at, T v)
{
	// Callers name T explicitly because it fixes the width written: a plain 5 would be deduced as
	// int and would overwrite just part of an eight-byte field.
	memcpy(&b[at], &v, sizeof v);
}

symb_header
Header(const std::string &b)
{
	return Get<symb_header>(b, 0);
}

// The offsets come from the version 1 header, but the tests use them on version 2 and 3 images
// too, where the same fields are reached through v1.
#define HDR(field) offsetof(symb_header_v1, field)

TEST(SymbValidate, AcceptsWriterOutputOfEveryVersion)
{
	for (uint32_t v : {1u, 2u, 3u}) {
		std::string b = Write(v);
		EXPECT_TRUE(Valid(b)) << "version " << v;
		EXPECT_EQ(Header(b).v1.metadata.version, v);
	}
	EXPECT_TRUE(Valid(Write(3, SymbSource{}))); // an empty module
}

TEST(SymbValidate, StringOffsetsMustEndBeforeTheStringTableEnd)
{
	std::string b = Write(2);
	const symb_header h = Header(b);
	// One past the last byte of the table. String fields count from the start of the buffer and
	// not from the table, hence the sum.
	const uint64_t end = h.v1.string_table + h.v1.string_table_size;
	Set<uint64_t>(b, HDR(os), end);
	EXPECT_FALSE(Valid(b));
	Set<uint64_t>(
	    b, HDR(os), end - 1); // the table's closing NUL: an empty string
	EXPECT_TRUE(Valid(b));
}

TEST(SymbValidate, CodeIdentityIsCheckedOnlyWhenBothArePresent)
{
	std::string b = Write(2);
	Set<uint64_t>(b, HDR(code_id), 0);
	// Far outside the image, but not looked at while code_id is 0. Giving code_id a valid offset
	// further down makes this same value fatal.
	Set<uint64_t>(b, HDR(code_file), 1u << 30);
	EXPECT_TRUE(Valid(b));
	Set<uint64_t>(b, HDR(code_id), Header(b).v1.debug_id);
	EXPECT_FALSE(Valid(b));
}

TEST(SymbValidate, FrameInfoTableNeedsExactlyFiveRoots)
{
	std::string b = Write(2);
	// Four roots would still fit inside the image, so the refusal comes from the count itself and
	// not from a bounds check.
	Set<uint64_t>(b, HDR(windows_frame_info_count), 4);
	EXPECT_FALSE(Valid(b));
	Set<uint64_t>(b, HDR(windows_frame_info_count), 0);
	EXPECT_TRUE(Valid(b));
	// An offset of 0 means no table, whatever the count says.
	Set<uint64_t>(b, HDR(windows_frame_info_count), 5);
	Set<uint64_t>(b, HDR(windows_frame_info), 0);
	EXPECT_TRUE(Valid(b));
}

TEST(SymbValidate, LineTablesAreIgnoredWhenOffsetOrCountIsZero)
{
	std::string b = Write(2);
	const uint64_t func = Header(b).v1.functions;
	Set<uint32_t>(b, func + offsetof(symb_func, line_count), 0);
	// The largest possible offset is harmless while the count is 0, and the huge count below is
	// harmless while the offset is 0.
	Set<uint64_t>(b, func + offsetof(symb_func, lines), ~0ull);
	EXPECT_TRUE(Valid(b));
	Set<uint32_t>(b, func + offsetof(symb_func, line_count), 0xffffffff);
	Set<uint64_t>(b, func + offsetof(symb_func, lines), 0);
	EXPECT_TRUE(Valid(b));
	// The count is still 0xffffffff from the step above. With an offset that is not 0 the table is
	// now real and runs past the buffer.
	Set<uint64_t>(b, func + offsetof(symb_func, lines), 8);
	EXPECT_FALSE(Valid(b));
}

TEST(SymbValidate, RefusesTablesThatRunPastTheBuffer)
{
	// Several values are chosen to overflow 64-bit arithmetic. The CFI delta count is 2^60 + 1,
	// and at 16 bytes a record the product wraps to 16, which would look tiny to a check that
	// multiplies first. A string table size of ~0 puts the wrapped end one byte before the table's
	// start.
	struct Case {
		const char *name;
		size_t field;
		uint64_t value;
	} cases[] = {
	    {"function count wraps the sum", HDR(function_count), 1ull << 59},
	    {"file count one too many", HDR(file_count), 3},
	    {"publics past the end", HDR(public_functions), ~0ull - 4},
	    {"cfi deltas wrap", HDR(cfi_delta_rule_count), ~0ull / 16 + 2},
	    {"string table past the end", HDR(string_table_size), 1u << 20},
	    {"string table end wraps", HDR(string_table_size), ~0ull},
	};
	for (const auto &c : cases) {
		// A fresh image for each case keeps one broken field from hiding the effect of the next.
		std::string b = Write(3);
		Set<uint64_t>(b, c.field, c.value);
		EXPECT_FALSE(Valid(b)) << c.name;
	}
	// A version-3 function table ending inside its last 48-byte record.
	std::string b = Write(3);
	const symb_header h = Header(b);
	// With the two sample functions the table takes 96 bytes, of which 95 are kept.
	b.resize(h.v1.functions + 48 * h.v1.function_count - 1);
	EXPECT_FALSE(Valid(b));
	EXPECT_FALSE(
	    Valid(std::string("SYMB\3\0\0\0", 8))); // shorter than its header
	EXPECT_FALSE(symb_validate(0, 0));
}

TEST(SymbValidate, RefusesInlineNamesAndStringsThatDoNotEnd)
{
	std::string b = Write(3);
	const symb_header h = Header(b);
	// The function table starts with the record of main, the sample function that has an inline,
	// so the table offset can be used as the record offset.
	const uint64_t inlines = Get<uint64_t>(
	    b, h.v1.functions + offsetof(symb_func_inline, inlines));
	Set<uint64_t>(b, inlines + offsetof(symb_inline, name),
	    h.v1.string_table + h.v1.string_table_size);
	EXPECT_FALSE(Valid(b));

	// A string below the table must still meet a NUL before the table's end.
	std::string c = Write(2);
	const symb_header ch = Header(c);
	// This also overwrites the closing NUL, so a string starting inside the table finds no
	// terminator before the table ends.
	memset(&c[ch.v1.string_table], 'x', ch.v1.string_table_size);
	Set<uint64_t>(c, HDR(os), ch.v1.string_table);
	EXPECT_FALSE(Valid(c));
}

// Frame-info trees: a child array that names itself, arrays shared by many
// parents, and a very deep chain must all be refused, and quickly.
TEST(SymbValidate, RefusesCyclicSharedAndDeepFrameInfoTrees)
{
	using Node = symb_nested_window_frame_info;
	// Appends five root nodes and then the requested child nodes to an empty module, all zeroed,
	// so a node has no children until link gives it some. The last root gets the first node as its
	// single child. The link callback receives the image, the node's own offset, the offset of the
	// first node and the index.
	auto build = [](size_t nodes, auto &&link) {
		std::string b = Write(2, SymbSource{});
		const uint64_t roots = b.size();
		b.resize(roots + 5 * sizeof(Node) + nodes * sizeof(Node), '\0');
		Set<uint64_t>(b, HDR(windows_frame_info), roots);
		Set<uint64_t>(b, HDR(windows_frame_info_count), 5);
		const uint64_t first = roots + 5 * sizeof(Node);
		Set<uint64_t>(
		    b, roots + 4 * sizeof(Node) + offsetof(Node, map), first);
		Set<uint64_t>(
		    b, roots + 4 * sizeof(Node) + offsetof(Node, map_count), 1);
		for (size_t i = 0; i < nodes; i++) {
			const uint64_t at = first + i * sizeof(Node);
			// All nodes get the same base and address. The accepted chain below uses them too, so
			// these values are not what gets the bad trees refused.
			Set<uint32_t>(b, at + offsetof(Node, base), 0);
			Set<uint32_t>(b, at + offsetof(Node, address), 0xffff);
			link(b, at, first, i);
		}
		return b;
	};
	const auto start = std::chrono::steady_clock::now();

	std::string cycle =
	    build(1, [](std::string &b, uint64_t at, uint64_t first, size_t) {
		    Set<uint64_t>(b, at + offsetof(Node, map), first);
		    Set<uint64_t>(b, at + offsetof(Node, map_count), 1);
	    });
	EXPECT_FALSE(Valid(cycle));

	// Level i holds two nodes that both point at level i + 1: 2^40 paths.
	std::string dag = build(
	    80, [](std::string &b, uint64_t at, uint64_t first, size_t i) {
		    // Two nodes make a level, so 80 nodes give 40 levels. Node 5 is on level 2 and points
		    // at node 6, the first of level 3. Nodes on level 39 stay without children.
		    const size_t level = i / 2;
		    if (level + 1 < 40) {
			    Set<uint64_t>(b, at + offsetof(Node, map),
			        first + (level + 1) * 2 * sizeof(Node));
			    Set<uint64_t>(b, at + offsetof(Node, map_count), 2);
		    }
	    });
	EXPECT_FALSE(Valid(dag));

	auto chain = [&](size_t depth) {
		return build(depth,
		    [depth](std::string &b, uint64_t at, uint64_t, size_t i) {
			    // Each node points at its direct neighbour. The last one keeps its zeroed fields
			    // and ends the chain.
			    if (i + 1 < depth) {
				    Set<uint64_t>(b, at + offsetof(Node, map),
				        at + sizeof(Node));
				    Set<uint64_t>(
				        b, at + offsetof(Node, map_count), 1);
			    }
		    });
	};
	// The limit itself is still accepted and one node more is refused, which pins the exact
	// boundary.
	EXPECT_TRUE(Valid(chain(kSymbMaxFrameInfoDepth)));
	EXPECT_FALSE(Valid(chain(kSymbMaxFrameInfoDepth + 1)));
	// The time covers building and checking all the trees. A validator that walked each path of
	// the shared tree separately would not finish in two seconds.
	EXPECT_LT(
	    std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(SymbValidate, AllocatesNothing)
{
	// Built before any counter exists, so the writer's allocations are not counted against
	// validation.
	const std::string b = Write(3);
	{
		AllocCounter counter;
		// A hundred characters exceed the small buffer inside std::string and force a heap
		// allocation. Without this probe a counter that never counts would pass the test.
		std::string probe(100, 'x'); // the counter does see allocations
		EXPECT_GT(counter.count(), 0u);
	}
	AllocCounter counter;
	EXPECT_TRUE(Valid(b));
	EXPECT_EQ(counter.count(), 0u);
}

TEST(SymbRelocate, TurnsOffsetsIntoPointers)
{
	std::string b = Write(3);
	const symb_header before = Header(b);
	// After relocation the image holds absolute addresses into this very buffer, so b must not be
	// resized or reallocated from here on.
	const uint64_t base = reinterpret_cast<uint64_t>(b.data());
	ASSERT_TRUE(symb_relocate(base, b.size()));
	const symb_header after = Header(b);
	EXPECT_STREQ(
	    reinterpret_cast<const char *>(after.v1.debug_file), "app");
	EXPECT_EQ(after.v1.functions, base + before.v1.functions);
	EXPECT_EQ(after.v1.function_count, before.v1.function_count);
	// The table is located with the old header, since the new one holds a pointer where Get
	// expects an offset.
	const symb_func_inline f =
	    Get<symb_func_inline>(b, before.v1.functions);
	EXPECT_STREQ(reinterpret_cast<const char *>(f.func.name), "main");
	const symb_inline in =
	    *reinterpret_cast<const symb_inline *>(f.inlines);
	EXPECT_STREQ(reinterpret_cast<const char *>(in.name), "inl");
}

TEST(SymbRelocate, AcceptsOffsetsUpToTheSize)
{
	std::string b = Write(2);
	// An offset equal to the size points just past the last byte. With a count of 0 nothing is
	// read there, so relocation accepts it.
	Set<uint64_t>(b, HDR(public_functions), b.size());
	Set<uint64_t>(b, HDR(public_function_count), 0);
	// Copied before the call below, because relocation rewrites b and its fields would no longer
	// be offsets.
	std::string refused = b;
	EXPECT_TRUE(
	    symb_relocate(reinterpret_cast<uint64_t>(b.data()), b.size()));
	Set<uint64_t>(refused, HDR(public_functions), refused.size() + 1);
	EXPECT_FALSE(symb_relocate(
	    reinterpret_cast<uint64_t>(refused.data()), refused.size()));
}

TEST(SymbDefaultMap, ReportsDebugFileAndSectionSpan)
{
	std::string b = Write(3);
	std::string debug_file;
	// Starting values that match no expected result show that the call really sets both.
	uint64_t base = 7, size = 7;
	ASSERT_TRUE(
	    symb_default_map(b.data(), b.size(), debug_file, base, size));
	EXPECT_EQ(debug_file, "app");
	EXPECT_EQ(base, 0x400000u);
	// The span runs from the lowest start to the highest end, 0x2500 bytes, although the two
	// sections add up to 0x1500.
	EXPECT_EQ(size, 0x402500u - 0x400000u); // the gap counts

	SymbSource one = SampleSource();
	one.sections = {{0x10000, 0x2345}};
	std::string c = Write(2, one);
	ASSERT_TRUE(
	    symb_default_map(c.data(), c.size(), debug_file, base, size));
	EXPECT_EQ(base, 0x10000u);
	EXPECT_EQ(size, 0x2345u);

	SymbSource none = SampleSource();
	none.sections.clear();
	std::string d = Write(2, none);
	// Without sections the call still succeeds but leaves both values as the caller set them, so a
	// caller has to initialise them.
	base = size = 9;
	ASSERT_TRUE(
	    symb_default_map(d.data(), d.size(), debug_file, base, size));
	EXPECT_EQ(base, 9u);
	EXPECT_EQ(size, 9u);
}

TEST(SymbDefaultMap, RefusesShortForeignOldAndInvalidBuffers)
{
	std::string debug_file;
	uint64_t base = 0, size = 0;
	std::string b = Write(2);
	std::string short_one = b.substr(0, 183);
	EXPECT_FALSE(symb_default_map(
	    short_one.data(), short_one.size(), debug_file, base, size));
	for (int i = 0; i < 4; i++) {
		std::string m = b;
		// Flips one bit in one letter of the magic, turning the first S into a lower-case s, for
		// instance. The loop shows that all four letters are compared.
		m[i] ^= 0x20;
		EXPECT_FALSE(symb_default_map(
		    m.data(), m.size(), debug_file, base, size))
		    << i;
	}
	std::string v1 = Write(1);
	// Padding rules out the length as the reason for the refusal, which leaves the version.
	v1.resize(4096, '\0');
	EXPECT_FALSE(
	    symb_default_map(v1.data(), v1.size(), debug_file, base, size));
	// Relocation would write through this count: validation stops it first.
	std::string hostile = b;
	Set<uint64_t>(hostile, HDR(file_count), 1u << 20);
	EXPECT_FALSE(symb_default_map(
	    hostile.data(), hostile.size(), debug_file, base, size));
}

TEST(SymbTouch, SetsAccessTimeOnly)
{
	// Must be a writable array, because mkstemp replaces the X characters with the name it picked.
	char path[] = "/tmp/symb_touchXXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	const struct timespec old[2] = {{1000, 0}, {2000, 0}};
	ASSERT_EQ(futimens(fd, old), 0);
	symb_touch(fd);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_GT(st.st_atim.tv_sec, 1000);
	EXPECT_EQ(st.st_mtim.tv_sec, 2000);
	close(fd);
	unlink(path);
	// The call returns nothing to check. The test just has to get past it without crashing.
	symb_touch(-1); // errors are ignored
}

} // namespace
} // namespace dumpkit
