/*
 * Exercises Module as a container: records are allocated here, handed over through its Add
 * methods, and read back through its getters to see what was kept and in what order. The tests
 * cover the rules for functions, externs, files and stack frame entries, including how duplicates
 * are treated and how adding a function can remove an extern. Each test builds its own Module, so
 * no state carries over.
 */
#include "dumpkit/common/module.h"

#include <gtest/gtest.h>

namespace dumpkit {
namespace {

using Address = Module::Address;

Module::Extern *
MakeExtern(Address address, const char *name)
{
	auto *e = new Module::Extern(address);
	e->name = name;
	return e;
}

// Lists the addresses in the order GetExterns gives them, so a comparison checks order as well as
// content.
std::vector<Address>
ExternAddresses(const Module &m)
{
	std::vector<const Module::Extern *> externs;
	m.GetExterns(&externs);
	std::vector<Address> out;
	for (auto *e : externs)
		out.push_back(e->address);
	return out;
}

TEST(Module, EmptyModuleKeepsIdentity)
{
	Module m("a.so", "Linux", "x86_64", "ABC0", "abc");
	EXPECT_EQ(m.name(), "a.so");
	EXPECT_EQ(m.os(), "Linux");
	EXPECT_EQ(m.architecture(), "x86_64");
	EXPECT_EQ(m.identifier(), "ABC0");
	EXPECT_EQ(m.code_identifier(), "abc");
	EXPECT_EQ(m.load_address(), 0u);
	EXPECT_EQ(m.function_count(), 0u);
}

// One table row: the externs are added first, then the function, and left holds the extern
// addresses that must remain.
struct ExternCase {
	const char *arch;
	std::vector<Address> externs;
	Address function;
	std::vector<Address> left;
};

// Only arm lets an extern at 0x1001 stand for a function at 0x1000, and an extern at exactly
// 0x1000 is taken in preference. The last row shows the match does not run backwards: a function
// at 0x1001 removes neither 0x1000 nor 0x1003.
TEST(Module, FunctionDisplacesExternAtItsEntry)
{
	const ExternCase cases[] = {
	    {"x86_64", {0x1000}, 0x1000, {}},
	    {"arm", {0x1001}, 0x1000, {}}, // Thumb bit
	    {"arm64", {0x1001}, 0x1000, {0x1001}},
	    {"x86", {0x1001}, 0x1000, {0x1001}},
	    {"arm", {0x1000, 0x1001}, 0x1000, {0x1001}}, // exact match only
	    {"arm", {0x1000, 0x1003}, 0x1001, {0x1000, 0x1003}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.arch);
		Module m("m", "Linux", c.arch, "id");
		for (Address a : c.externs)
			m.AddExtern(MakeExtern(a, "e"));
		// The function has to come after the externs, because adding it is what displaces them; an
		// extern added later stays.
		EXPECT_TRUE(
		    m.AddFunction(new Module::Function("f", c.function)));
		EXPECT_EQ(ExternAddresses(m), c.left);
	}
}

// Address is compared before name, so "a" at 0x2000 follows "g" at 0x1000. Several names may share
// one address; only a repeated pair of name and address is turned down.
TEST(Module, FunctionsOrderedByAddressThenNameAndUnique)
{
	Module m("m", "Linux", "x86_64", "id");
	EXPECT_TRUE(m.AddFunction(new Module::Function("g", 0x1000)));
	EXPECT_TRUE(m.AddFunction(new Module::Function("f", 0x1000)));
	EXPECT_FALSE(
	    m.AddFunction(new Module::Function("f", 0x1000))); // deleted
	EXPECT_TRUE(m.AddFunction(new Module::Function("ff", 0x1000)));
	EXPECT_TRUE(m.AddFunction(new Module::Function("a", 0x2000)));
	EXPECT_FALSE(
	    m.AddFunction(new Module::Function("", 0x3000))); // refused
	auto *same = new Module::Function("z", 0x4000);
	EXPECT_TRUE(m.AddFunction(same));
	EXPECT_FALSE(m.AddFunction(same)); // the same record stays in place
	std::vector<const Module::Function *> fns;
	m.GetFunctions(&fns);
	std::vector<std::string> names;
	for (auto *f : fns)
		names.push_back(f->name);
	EXPECT_EQ(names, (std::vector<std::string>{"f", "ff", "g", "a", "z"}));
}

TEST(Module, FirstExternAtAnAddressWinsAndExternsStayBesideFunctions)
{
	Module m("m", "Linux", "x86_64", "id");
	m.AddFunction(new Module::Function("f", 0x1000));
	EXPECT_TRUE(
	    m.AddExtern(MakeExtern(0x1000, "late"))); // added after: stays
	EXPECT_TRUE(m.AddExtern(MakeExtern(0x2000, "first")));
	EXPECT_FALSE(m.AddExtern(MakeExtern(0x2000, "second")));
	std::vector<const Module::Extern *> externs;
	m.GetExterns(&externs);
	ASSERT_EQ(externs.size(), 2u);
	// Index 1 is the extern at 0x2000, since the one at 0x1000 sorts before it.
	EXPECT_EQ(externs[1]->name, "first");
}

TEST(Module, FindFileReturnsOneRecordPerName)
{
	Module m("m", "Linux", "x86_64", "id");
	Module::File *a = m.FindFile("a.c");
	EXPECT_EQ(a, m.FindFile(std::string("a.c")));
	// Names are compared as written: "./a.c" is not reduced to "a.c" and gets its own record.
	EXPECT_NE(a, m.FindFile("./a.c"));
	EXPECT_EQ(a->source_id, -1);
	EXPECT_EQ(a->name, "a.c");
}

// Neither sorted nor made unique: 0x30 stays ahead of 0x10, and both entries at 0x10 are kept.
TEST(Module, StackFrameEntriesKeepInsertionOrder)
{
	Module m("m", "Linux", "x86_64", "id");
	for (Address a : {0x30, 0x10, 0x10}) {
		auto *e = new Module::StackFrameEntry;
		e->address = a;
		e->initial_rules[".cfa"] = "$rsp 8 +";
		m.AddStackFrameEntry(e);
	}
	ASSERT_EQ(m.stack_frame_entries().size(), 3u);
	EXPECT_EQ(m.stack_frame_entries()[0]->address, 0x30u);
}

} // namespace
} // namespace dumpkit
