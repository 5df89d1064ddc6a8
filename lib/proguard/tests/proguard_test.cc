/*
 * Checks the ProGuard mapping parser and the frame translation built on it. Most tests feed
 * mapping text through an in-memory stream, so a case is just a string; one test goes through a
 * real file. Parser tests look into the mapping's structures directly, while translation tests
 * copy the resulting frames into plain values and compare whole lists. Mappings and results are
 * heap objects of the library and go back to its own destroy functions, mappings mostly through a
 * smart pointer.
 */
#include "proguard/proguard.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Releases the mapping even when a failed ASSERT returns from the test early.
struct MappingDeleter {
	void
	operator()(proguard_mapping *m) const
	{
		proguard_mapping_destroy(m);
	}
};
using Mapping = std::unique_ptr<proguard_mapping, MappingDeleter>;

// Gives null when the stream cannot be opened or the parser refuses the text. The const_cast is
// for fmemopen's signature; mode "r" does not write to the text.
Mapping
Parse(const std::string &text)
{
	FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
	if (f == nullptr)
		return nullptr;
	Mapping m(proguard_mapping_from_stream(f));
	fclose(f);
	return m;
}

// Owns a copy of the name, so it stays usable after the library's result is destroyed. Equality
// also compares line when has_line is false, so an expected frame without a line must still give
// the right number, here 0.
struct Frame {
	std::string name;
	int32_t line;
	bool has_line;
	bool operator==(const Frame &o) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show frames in failure
// messages.
void
PrintTo(const Frame &f, std::ostream *os)
{
	*os << f.name << ":" << f.line << (f.has_line ? "" : "(no line)");
}

// The frames a translation gives, or none when nothing matched.
std::vector<Frame>
Translate(const proguard_mapping *m, const char *name, int32_t line)
{
	proguard_callstack_element in = {
	    const_cast<char *>(name), line, line != 0};
	proguard_deobfuscation_result *r = proguard_deobfuscate(m, &in);
	std::vector<Frame> out;
	if (r == nullptr)
		return out;
	// The names belong to the result, so they are copied into strings before it is destroyed.
	for (size_t i = 0; i < r->num_elements; i++)
		out.push_back({r->elements[i]->name, r->elements[i]->line,
		    r->elements[i]->has_line});
	proguard_deobfuscation_result_destroy(r);
	return out;
}

// Parses one member line under a fixed class and returns the first entry of its only group, or
// null when the text is refused or does not give exactly one class with one group.
const proguard_member_mapping_entry *
OnlyEntry(const std::string &member_line)
{
	// Owns the mapping the returned entry points into. The next call replaces it, so an entry may
	// only be used until then.
	static Mapping keep;
	keep = Parse("com.example.Foo -> a.b:\n" + member_line + "\n");
	if (keep == nullptr || keep->num_classes != 1 ||
	    keep->classes[0]->num_members != 1)
		return nullptr;
	return keep->classes[0]->members[0]->first;
}

// Turns null into a visible text, so that comparing is possible and "no argument list" (null)
// stays distinct from "an empty one" ("").
std::string
Str(const char *s)
{
	return s == nullptr ? "<none>" : s;
}

TEST(ProguardParse, ClassLineNamesBothSides)
{
	Mapping m = Parse("com.example.Foo -> a.b:\n");
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(m->num_classes, 1u);
	EXPECT_STREQ(m->classes[0]->original_name, "com.example.Foo");
	EXPECT_STREQ(m->classes[0]->mapped_name, "a.b");
	EXPECT_EQ(m->classes[0]->num_members, 0u);
}

TEST(ProguardParse, MemberLines)
{
	struct Case {
		const char *line;
		const char *type, *name, *owner, *args, *mapped;
		uint32_t a, b, c, d;
		member_mapping_type kind;
	} cases[] = {
	    {"    1:5:void run(int):10:14 -> a", "void", "run", nullptr, "int",
	        "a", 1, 5, 10, 14, MEMBER_MAPPING_WITH_FOUR_LINE_NUMBERS},
	    {"    int count -> b", "int", "count", nullptr, nullptr, "b", 0, 0,
	        0, 0, MEMBER_MAPPING_BASIC},
	    {"    1:1:void com.other.Bar.work():20:20 -> c", "void", "work",
	        "com.other.Bar", "", "c", 1, 1, 20, 20,
	        MEMBER_MAPPING_WITH_FOUR_LINE_NUMBERS},
	    {"    3:9:java.lang.String name(int,long):7 -> e",
	        "java.lang.String", "name", nullptr, "int,long", "e", 3, 9, 7,
	        0, MEMBER_MAPPING_WITH_THREE_LINE_NUMBERS},
	    {"    2:4:void go() -> f", "void", "go", nullptr, "", "f", 2, 4, 0,
	        0, MEMBER_MAPPING_WITH_TWO_LINE_NUMBERS},
	    {"    void plain() -> g", "void", "plain", nullptr, "", "g", 0, 0,
	        0, 0, MEMBER_MAPPING_BASIC},
	    // Original lines without obfuscated ones: the colons after the
	    // parentheses are not an obfuscated-line prefix.
	    {"    void run(int):10:14 -> h", "void", "run", nullptr, "int", "h",
	        0, 0, 10, 14, MEMBER_MAPPING_WITH_FOUR_LINE_NUMBERS},
	    // A '(' without a ')' ends the name and gives no arguments.
	    {"    void broken( -> i", "void", "broken", nullptr, nullptr, "i",
	        0, 0, 0, 0, MEMBER_MAPPING_BASIC},
	    {"\tint x -> j", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0,
	        0, 0, MEMBER_MAPPING_BASIC},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		const proguard_member_mapping_entry *e = OnlyEntry(c.line);
		// A null type marks the row with the leading tab, for which only the return type is
		// checked.
		if (c.type == nullptr) {
			// A tab is no leading space: the type is "\tint".
			ASSERT_NE(e, nullptr);
			EXPECT_STREQ(e->return_type, "\tint");
			continue;
		}
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(Str(e->return_type), Str(c.type));
		EXPECT_EQ(Str(e->original_name), Str(c.name));
		EXPECT_EQ(Str(e->class_name), Str(c.owner));
		EXPECT_EQ(Str(e->arguments), Str(c.args));
		EXPECT_EQ(Str(e->mapped_name), Str(c.mapped));
		EXPECT_EQ(e->mapped_line_begin, c.a);
		EXPECT_EQ(e->mapped_line_end, c.b);
		EXPECT_EQ(e->original_line_begin, c.c);
		EXPECT_EQ(e->original_line_end, c.d);
		EXPECT_EQ(e->mapping_type, c.kind);
	}
}

// One bad line makes the whole parse fail, even after a valid class line. The rows cover a member
// before any class, missing arrows or separators, a line number that is not numeric or is absent
// after its colon, and 99999999999, which does not fit in 32 bits.
TEST(ProguardParse, MalformedFilesFailWhole)
{
	const char *bad[] = {
	    "    1:5:void run(int):10:14 -> a\ncom.example.Foo -> a.b:\n",
	    "com.example.Foo a.b:\n",
	    "com.example.Foo -> a.b:\n    voidrun->a\n",
	    "com.example.Foo -> a.b:\n    void run(int)\n",
	    "com.example.Foo -> a.b:\n    1:5:void run(int):x:14 -> a\n",
	    "com.example.Foo -> a.b:\n    1:5:void run(int):10:99999999999 -> "
	    "a\n",
	    "com.example.Foo -> a.b:\n    99999999999:5:void run() -> a\n",
	    "com.example.Foo -> a.b:\n    1:5:void run(int): -> a\n",
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		EXPECT_EQ(Parse(text), nullptr);
	}
	EXPECT_EQ(
	    proguard_mapping_from_file("/nonexistent/mapping.txt"), nullptr);
}

TEST(ProguardParse, CommentsBlankLinesAndMissingFinalNewline)
{
	Mapping m = Parse("# compiler: R8\n\n   \ncom.example.Foo -> a.b:\n"
	                  "    # a member comment\r\n    int count -> b");
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(m->classes[0]->num_members, 1u);
	EXPECT_STREQ(m->classes[0]->members[0]->first->mapped_name, "b");
}

const char *const kMapping = "com.example.Foo -> a.b:\n"
                             "    int count -> b\n"
                             "    1:5:void run(int):10:14 -> a\n"
                             "    6:9:void run(long):20:23 -> a\n"
                             "    1:3:void inner():5:7 -> d\n"
                             "    1:3:void outer():30:30 -> d\n"
                             "    1:1:void com.other.Bar.work():20:20 -> c\n"
                             "    2:4:void go() -> f\n"
                             "org.zed.Last -> z:\n"
                             "    void only() -> q\n"
                             "org.mid.Mid -> m:\n"
                             "    1:2:void x():3 -> a\n";

TEST(ProguardDeobfuscate, FramesTranslate)
{
	Mapping m = Parse(kMapping);
	ASSERT_NE(m, nullptr);
	struct Case {
		const char *name;
		int32_t line;
		std::vector<Frame> want;
	} cases[] = {
	    // An original range maps line by line onto the obfuscated one.
	    {"a.b.a", 3, {{"com.example.Foo.run", 12, true}}},
	    {"a.b.a", 1, {{"com.example.Foo.run", 10, true}}},
	    // Overloads share an obfuscated name; the line picks the range
	    // (capped at the original range's end).
	    {"a.b.a", 7, {{"com.example.Foo.run", 21, true}}},
	    {"a.b.a", 9, {{"com.example.Foo.run", 23, true}}},
	    {"a.b.a", 10, {}},
	    // An inlined chain: innermost first, as the file lists it.
	    {"a.b.d", 2,
	        {{"com.example.Foo.inner", 6, true},
	            {"com.example.Foo.outer", 30, true}}},
	    {"a.b.c", 1, {{"com.other.Bar.work", 20, true}}},
	    // Only obfuscated lines: no original line to report.
	    {"a.b.f", 3, {{"com.example.Foo.go", 0, false}}},
	    // No line: a group without lines, else the name's first group.
	    {"a.b.b", 0, {{"com.example.Foo.count", 0, false}}},
	    {"a.b.a", 0, {{"com.example.Foo.run", 10, true}}},
	    // The last class of the file is found like any other.
	    {"z.q", 0, {{"org.zed.Last.only", 0, false}}},
	    {"m.a", 2, {{"org.mid.Mid.x", 3, true}}},
	    {"a.b.nothere", 1, {}},
	    {"nothere.a", 1, {}},
	    {"nodot", 1, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(
		    std::string(c.name) + ":" + std::to_string(c.line));
		// Vectors compare element by element, so the order of an inlined chain is checked too.
		EXPECT_EQ(Translate(m.get(), c.name, c.line), c.want);
	}
}

// The seven member lines of a.b become six groups, because inner and outer share both name and
// range. The classes come out as a.b, m, z whatever their order in the text.
TEST(ProguardDeobfuscate, ClassesSortedAndGroupsJoined)
{
	Mapping m = Parse(kMapping);
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(m->num_classes, 3u);
	EXPECT_STREQ(m->classes[0]->mapped_name, "a.b");
	EXPECT_STREQ(m->classes[1]->mapped_name, "m");
	EXPECT_STREQ(m->classes[2]->mapped_name, "z");
	// count, two run overloads, the inline pair as one group, work, go.
	EXPECT_EQ(m->classes[0]->num_members, 6u);
}

TEST(ProguardParse, ReadsFiles)
{
	// A writable array, since mkstemp replaces the X characters in place.
	char path[] = "/tmp/proguard-test-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(
	    write(fd, kMapping, strlen(kMapping)), (ssize_t)strlen(kMapping));
	close(fd);
	proguard_mapping *m = proguard_mapping_from_file(path);
	// Removed before the checks, so a failing ASSERT leaves no file behind.
	unlink(path);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->num_classes, 3u);
	proguard_mapping_destroy(m);
}

} // namespace
