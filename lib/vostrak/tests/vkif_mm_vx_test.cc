// The memory map filled from variables of a live process through the
// debugging library: nodes shared per address and printed type, values read
// by type and by raw interpreter, texts cleaned of control characters, and
// the map's debug dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <string>

#include "fixture.h"
#include "live_process.h"
#include "rovar/dwarf/types.h"
#include "rovar/resolve.h"
#include "vostrak/mm_vx.h"
#include "vkif_writer.h"

namespace {

// Gives each test a handle with no file behind it, which serves only to carry the memory map, and
// a resolver for finding the fixture program's globals. Where ptrace is not available the tests
// are skipped.
class MemoryMap : public testing::Test {
protected:
	void
	SetUp() override
	{
		vxtest::InitLibrary();
		std::string why = vxtest::PtraceUnavailable();
		if (!why.empty())
			GTEST_SKIP() << why;
		ASSERT_TRUE(vkif_test::init());
		h_ = vkif_handle_create(nullptr, false, false, -1);
		ASSERT_NE(h_, nullptr);
	}
	void
	TearDown() override
	{
		// TearDown also runs after a skipped or failed SetUp, when no handle has been made yet.
		if (h_ != nullptr)
			vkif_handle_destroy(h_);
	}

	// The named globals of the attached fixture, from its DWARF (built
	// at run time) or, with `symtab`, from its symbol table only.
	std::map<std::string, vx_variable *>
	Globals(vx_process *p, const std::vector<std::string> &names,
	    bool symtab)
	{
		// The queries borrow the characters of the names, so the strings in names must stay alive
		// and unchanged until vx_gv_resolve returns.
		std::vector<vx_gv_query> q;
		for (const std::string &n : names)
			q.push_back({n.c_str(), nullptr, nullptr,
			    symtab ? VX_GV_QUERY_SYMTAB
			           : VX_GV_QUERY_INDEX | VX_GV_QUERY_RUNTIME,
			    nullptr, nullptr});
		std::map<std::string, vx_variable *> out;
		// An EXPECT, because an ASSERT returns without a value and cannot be used in a function
		// that returns the map. Callers check the size of the result instead, which also shows a
		// name that was not found.
		EXPECT_EQ(vx_gv_resolve(&resolver_, p, q.data(),
		              uint32_t(q.size())),
		    VX_GV_SUCCESS);
		vx_gv_resolver_iterator it;
		vx_gv_resolver_iterator_init(&it, &resolver_,
		    VX_GV_ITERATOR_GLOBAL);
		vx_variable *v;
		// The map holds pointers handed out by the resolver, so the tests call
		// vx_gv_resolver_deinit only once they are done with the variables.
		while (vx_gv_resolver_iterator_next(&it, &v, nullptr))
			out[v->name] = v;
		return out;
	}

	vkif_handle_t *h_ = nullptr;
	vx_gv_resolver resolver_ = {};
};

TEST_F(MemoryMap, TypedValuesShareNodesPerAddressAndType)
{
	vxtest::LiveProcess fixture(vxtest::SnapshotFixture(), "threads");
	ASSERT_TRUE(fixture.ready());
	vx_config_load exe = {nullptr, nullptr, 0};
	ASSERT_TRUE(vx_gv_register(&exe));
	// Attaching has to wait until the process reports ready. Being declared after the process,
	// this object is also destroyed before it.
	vxtest::Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	auto g = Globals(a.process(),
	    {"app_global", "app_ratio", "app_label", "app_control", "app_letter"},
	    false);
	ASSERT_EQ(g.size(), 5u);

	struct Want {
		const char *name, *type;
		uint32_t kind;
		const char *text;
	};
	const Want wants[] = {{"app_global", "int", VOSTRAK_VX_LL, nullptr},
	    {"app_ratio", "double", VOSTRAK_VX_DBL, nullptr},
	    {"app_label", "pointer(const char)", VOSTRAK_VX_REFERENCE, nullptr},
	    {"app_control", "pointer(const char)", VOSTRAK_VX_REFERENCE,
	        nullptr},
	    {"app_letter", "unsigned char", VOSTRAK_VX_ULL, nullptr}};
	// Sized once, with a spare slot at the end for a second reference to the first node. The nodes
	// are given the addresses of these elements through addref, so the vector must not grow and
	// move them later.
	std::vector<variable_t> vars(std::size(wants) + 1);
	for (size_t i = 0; i < std::size(wants); i++) {
		SCOPED_TRACE(wants[i].name);
		vx_variable *v = g[wants[i].name];
		ASSERT_TRUE(vostrak_mm_variable_populate(h_, &vars[i], v, nullptr));
		mm_variable_t *n = vars[i].node;
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->address, v->address);
		EXPECT_STREQ(n->type, wants[i].type);
		EXPECT_EQ(n->value.vx_type, wants[i].kind);
		if (wants[i].text != nullptr) {
			ASSERT_NE(n->value.str, nullptr);
			EXPECT_STREQ(n->value.str, wants[i].text);
			EXPECT_TRUE(n->value.vx_hint & VOSTRAK_HINT_STRING);
		}
		// Populating builds a node and hangs it on the variable but leaves the map alone. The
		// insertion makes the node findable by address and type, and addref then records this
		// variable as one of its users.
		ASSERT_TRUE(vostrak_mm_variable_insert(h_, n, nullptr));
		ASSERT_TRUE(vostrak_mm_variable_addref(n, &vars[i]));
	}
	EXPECT_EQ(vars[0].node->value.value.ll, 42);
	// Read by its type, a pointer's reference is the address stored in it. The raw string reads in
	// the next test keep the address of the variable itself instead.
	EXPECT_EQ(
	    vars[2].node->value.value.reference, g["app_label"]->value.v.ull);
	EXPECT_NE(vars[2].node->value.value.reference, 0u);
	// The text a pointer points to, kept as gdb prints it: quoted, a
	// control character in it escaped.
	for (auto [name, text] :
	    {std::pair{"app_label", R"("snapshot fixture")"},
	        std::pair{"app_control", R"("tab\there")"}}) {
		// The pointer's own node carries no text here, so the text is read from the variable it
		// points to, with a null interpreter to have the type decide how.
		vx_variable target = {};
		vx_error e = {};
		ASSERT_TRUE(vx_variable_deref(&target, g[name], &e))
		    << vx_error_message(&e);
		vostrak_variable_value_t value = {};
		EXPECT_TRUE(vostrak_variable_value_read(&value, &target, nullptr));
		EXPECT_TRUE(value.vx_hint & VOSTRAK_HINT_STRING) << name;
		EXPECT_TRUE(value.vx_hint & VOSTRAK_HINT_PRINTED) << name;
		ASSERT_NE(value.str, nullptr) << name;
		EXPECT_STREQ(value.str, text);
		// free_str tells whether the caller owns the text; without it the string is borrowed and
		// must not be freed.
		if (value.free_str)
			free(value.str);
		vx_variable_deinit(&target);
	}
	EXPECT_EQ(vars[1].node->value.value.dbl, 2.5);
	// The letter 'Q', widened from one byte into the 64-bit unsigned member. The value is stored
	// wide, while n_bytes below keeps the size in the process: 4 for the int, 8 for the double.
	EXPECT_EQ(vars[4].node->value.value.ull, 81u);
	EXPECT_EQ(vars[0].node->n_bytes, 4u);
	EXPECT_EQ(vars[1].node->n_bytes, 8u);

	// A second variable of the same type at the same address shares the
	// node; the map keeps one node per address and type.
	mm_address_t *entry = nullptr;
	mm_variable_t *shared = vostrak_mm_variable_get(
	    h_, g["app_global"]->address, "int", &entry);
	EXPECT_EQ(shared, vars[0].node);
	ASSERT_NE(entry, nullptr);
	// Counts the nodes at this address, not the variables that refer to them, so it stays 1 when a
	// second reference is added.
	EXPECT_EQ(entry->n_vars, 1u);
	variable_t &again = vars.back();
	again.node = shared;
	ASSERT_TRUE(vostrak_mm_variable_addref(shared, &again));
	// The address matches but the printed type does not, so nothing is found: both are part of the
	// key.
	EXPECT_EQ(vostrak_mm_variable_get(
	              h_, g["app_global"]->address, "long", &entry),
	    nullptr);
	// Five nodes, although six variables refer to them by now.
	EXPECT_EQ(vostrak_mm_n_vars(h_), std::size(wants));

	// The debug dump: an entry per address, a line per node.
	testing::internal::CaptureStdout();
	vostrak_mm_print(h_);
	const std::string dump = testing::internal::GetCapturedStdout();
	char address[32];
	snprintf(address, sizeof address, "Address: 0x%llx\n",
	    (unsigned long long)g["app_global"]->address);
	EXPECT_NE(dump.find(address), std::string::npos) << dump;
	EXPECT_NE(dump.find(" kind 0 hint 0 int\n"), std::string::npos)
	    << dump;
	EXPECT_NE(dump.find(" pointer(const char)\n"), std::string::npos)
	    << dump;

	// The first node has two users. It survives this release and goes with the release of vars[0]
	// in the loop, so the count reaches zero only after every reference is dropped.
	vostrak_mm_variable_delref(h_, &again);
	for (size_t i = 0; i < std::size(wants); i++)
		vostrak_mm_variable_delref(h_, &vars[i]);
	EXPECT_EQ(vostrak_mm_n_vars(h_), 0u);
	vx_gv_resolver_deinit(&resolver_);
}

TEST_F(MemoryMap, RawInterpretersReadVariablesWithoutTypes)
{
	vxtest::LiveProcess fixture(vxtest::SnapshotFixture(), "threads");
	ASSERT_TRUE(fixture.ready());
	vxtest::Attached a(fixture.pid());
	ASSERT_TRUE(a.ok()) << a.error();
	// Found through the symbol table alone, the variables come without types; the interpreter in
	// each case supplies the type name, the size and the way to read the bytes.
	auto g = Globals(a.process(),
	    {"app_global", "app_total", "app_label", "app_none", "app_buffer"},
	    true);
	ASSERT_EQ(g.size(), 5u);
	struct Case {
		const char *name;
		vostrak_variable_raw_interpreter_t raw;
		bool read;
		uint32_t kind;
		const char *text;
		int64_t value;
	};
	const Case cases[] = {
	    {"app_global", {VK_VARIABLE_RAW_SINT, "int", 4}, true, VOSTRAK_VX_LL,
	        nullptr, 42},
	    {"app_total", {VK_VARIABLE_RAW_SINT, "long", 8}, true, VOSTRAK_VX_LL,
	        nullptr, -7},
	    // Larger than the value: cut to it.
	    {"app_total", {VK_VARIABLE_RAW_UINT, "blob", 64}, true,
	        VOSTRAK_VX_ULL, nullptr, -7},
	    {"app_label", {VK_VARIABLE_RAW_STRING, "char *", 8}, true,
	        VOSTRAK_VX_REFERENCE, "snapshot fixture", 0},
	    // A null pointer reads as no text.
	    {"app_none", {VK_VARIABLE_RAW_STRING, "char *", 8}, true,
	        VOSTRAK_VX_LL, nullptr, 0},
	    {"app_buffer", {VK_VARIABLE_RAW_STRING_ARRAY, "char[32]", 32},
	        true, VOSTRAK_VX_REFERENCE, "fixture buffer", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.name) + " as " + c.raw.name);
		vx_variable *v = g[c.name];
		ASSERT_NE(v, nullptr);
		variable_t var = {};
		// The variable only points at the interpreter, which lives in the table of cases and so
		// outlasts it.
		var.raw = &c.raw;
		ASSERT_TRUE(vostrak_mm_variable_populate(h_, &var, v, nullptr));
		mm_variable_t *n = var.node;
		EXPECT_EQ(bool(var.state & VOSTRAK_VARIABLE_RESOLVED), c.read);
		EXPECT_STREQ(n->type, c.raw.name);
		// The size stays as the interpreter gave it: the blob reports 64 bytes even though its
		// read is cut to the eight bytes of the value.
		EXPECT_EQ(n->n_bytes, c.raw.size);
		if (c.read) {
			EXPECT_EQ(n->value.vx_type, c.kind);
			if (c.text != nullptr) {
				ASSERT_NE(n->value.str, nullptr);
				EXPECT_STREQ(n->value.str, c.text);
				// For text the reference is where the variable lies, for the char pointer as much
				// as for the array; it is not the address the pointer holds.
				EXPECT_EQ(n->value.value.reference, v->address);
			} else {
				EXPECT_EQ(n->value.str, nullptr);
				// The comparison goes through the signed member. The unsigned read of app_total
				// gives 2^64 - 7, whose bits are those of -7.
				EXPECT_EQ(n->value.value.ll, c.value);
			}
		}
		// The same read through the value reader.
		vostrak_variable_value_t value = {};
		EXPECT_EQ(vostrak_variable_value_read(&value, v, &c.raw), c.read);
		if (value.free_str)
			free(value.str);
		// This node was never inserted into the map, so no delref will release it and it has to be
		// freed directly.
		vostrak_mm_node_free(n);
	}
	vx_gv_resolver_deinit(&resolver_);
}

} // namespace
