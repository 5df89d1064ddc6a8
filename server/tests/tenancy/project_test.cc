// Projects: creation and deletion all or nothing, the attribute registry
// and its store operations, and the settings files of symbol servers.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/cbuf.h"
#include "tenancy/attribute.h"
#include "tenancy/issue.h"
#include "tenancy/symsrv.h"
#include "tenancy/query_json.h"
#include "tenancy_env.h"

namespace {

using rvl_test::make_project;
using rvl_test::set_aside_path;
using rvl_test::Tenancy;

std::string
text(rvl_cbuf_t *b)
{
	size_t n;
	char *m = rvl_cbuf_memory(b, &n);
	return std::string(m, rvl_cbuf_length(b));
}

std::string
describe(rvl_project_t *p, uint32_t flags = 0)
{
	rvl_cbuf_t *b = rvl_cbuf_create(1 << 16);
	rvl_attribute_set_json(&b, p, flags);
	std::string s = text(b);
	rvl_cbuf_destroy(b);
	return s;
}

json_object *
find_named(json_object *array, const std::string &name)
{
	for (size_t i = 0; i < json_object_array_length(array); i++) {
		json_object *e = json_object_array_get_idx(array, i), *n;
		if (json_object_object_get_ex(e, "name", &n) &&
		    name == json_object_get_string(n))
			return e;
	}
	return nullptr;
}

std::string
ns_dir(rvl_project_t *p, const char *child)
{
	char path[4096];
	rvl_error_t e;
	rvl_ns_t *ns = rvl_ns_open(
	    p->ns, nullptr, child, RVL_NS_F_UNMANAGED, O_CREAT | O_RDWR, &e);
	EXPECT_NE(ns, nullptr);
	rvl_ns_backend_t *b = rvl_ns_backend_open(
	    ns, nullptr, RVL_NS_F_UNMANAGED, O_CREAT | O_RDWR, &e);
	rvl_ns_path(path, sizeof path, ns, b->storage);
	return path;
}

std::string
slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

TEST(Project, LookupsByIdAndNamespace)
{
	rvl_project_t *a = make_project(11, "lookups-a");
	rvl_project_t *b = make_project(12, "lookups-b", 2);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(rvl_project_from_id(0), nullptr);
	EXPECT_EQ(rvl_project_from_id(1u << 30), nullptr);
	EXPECT_EQ(rvl_project_from_id(11), a);
	EXPECT_EQ(rvl_project_from_ns(a->ns), a);
	EXPECT_EQ(rvl_project_find(Tenancy::from_id(2), "lookups-b"), b);
	EXPECT_EQ(rvl_project_find(Tenancy::from_id(1), "lookups-b"), nullptr);

	rvl_project_withdraw(a);

	rvl_project_delete(a);
	EXPECT_EQ(rvl_project_from_id(11), nullptr);
	EXPECT_EQ(rvl_project_from_ns(a->ns), nullptr);
	EXPECT_EQ(rvl_project_from_id(12), b);
	EXPECT_EQ(Tenancy::fake_from_id(1)->projects.count(11), 0u);
	rvl_project_withdraw(b);
	rvl_project_delete(b);
}

TEST(Project, FailedCreateLeavesNoTrace)
{
	struct {
		uint64_t universe, owner;
		bool refuse_add;
		const char *message;
	} cases[] = {
	    {9, 1, false, "failed to find universe for project"},
	    {1, 9, false, "failed to find owning user for project"},
	    {1, 1, true, "failed to cache project"},
	};
	uint64_t pid = 20;
	for (auto &c : cases) {
		SCOPED_TRACE(c.message);
		if (c.refuse_add)
			Tenancy::get().refuse_add.insert(pid);
		rvl_project_spec_t spec = {
		    pid, c.universe, "no-trace", c.owner};
		rvl_error_t e;
		EXPECT_EQ(rvl_project_create(&spec, &e), nullptr);
		EXPECT_STREQ(rvl_error_message(&e), c.message);
		EXPECT_EQ(rvl_project_from_id(pid), nullptr);
		EXPECT_EQ(Tenancy::fake_from_id(1)->projects.count(pid), 0u);
		Tenancy::get().refuse_add.clear();
	}
	// The namespace the failed attempt opened is not bound to anything,
	// and a later create of the same project succeeds.
	rvl_project_t *p = make_project(pid, "no-trace");
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(rvl_project_from_ns(p->ns), p);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

// Deleting a project keeps its column databases, set aside and closed: the
// deleted record still holds their handles, empty, the rows written out
// before their files were let go; a project created again under the same
// name opens new, empty ones in their place.
TEST(Project, CreatedAgainStartsEmpty)
{
	rvl_project_t *p = make_project(30, "again");
	ASSERT_NE(p, nullptr);
	rvl_error_t e;
	ASSERT_TRUE(rvl_attribute_store_str(
	    p, "hostname", 1, "box", (size_t)-1, nullptr, 0, &e))
	    << rvl_error_message(&e);
	ASSERT_TRUE(rvl_attribute_store_str(
	    p, "fingerprint", 1, "f00d", (size_t)-1, nullptr, 0, &e));
	ASSERT_TRUE(rvl_attribute_insert(
	    p, "build", nullptr, "build id", "dictionary", &e));
	rvldb *db = p->prvldb;
	const std::string rvldb_dir = ns_dir(p, "rvldb");
	rvl_project_withdraw(p);
	rvl_project_delete(p);
	// The deleted record still holds its databases' handles, closed.
	EXPECT_EQ(p->prvldb, db);
	EXPECT_EQ(rvldb_column_get(db, "hostname"), nullptr);
	EXPECT_EQ(rvldb_column_count(db), 0u);
	// Their files are set aside, the columns written out: opened again,
	// the row reads back.
	const std::string aside = set_aside_path(rvldb_dir, "alpha", "again");
	ASSERT_NE(aside, "");
	EXPECT_TRUE(std::filesystem::exists(aside + "/hostname")) << aside;
	// Handles are never freed: this one is kept where it stays reachable.
	static rvldb *reopened;
	rvldb_error oe = {};
	reopened = rvldb_open(aside.c_str(), RVLDB_OPEN_RECOVER, &oe);
	ASSERT_NE(reopened, nullptr) << (oe.message ? oe.message : "");
	char *box = nullptr;
	ASSERT_TRUE(rvldb_string_value(&box, reopened, "hostname", {1}, &oe));
	EXPECT_STREQ(box, "box");
	free(box);
	rvldb_close(reopened);

	rvl_project_t *q = make_project(30, "again");
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, p);
	EXPECT_NE(q->prvldb, db);
	char *v = nullptr;
	rvldb_error de = {};
	EXPECT_FALSE(rvldb_string_value(&v, q->prvldb, "hostname", {1}, &de));
	free(v);
	EXPECT_EQ(rvldb_column_get(q->prvldb, "build"), nullptr);
	EXPECT_EQ(q->issues.count.load(), 0u);
	EXPECT_EQ(rvl_project_attribute_set_count(q), 0u);
	rvl_project_withdraw(q);
	rvl_project_delete(q);
}

TEST(Attribute, BuiltinsCustomsAndTheirDescription)
{
	rvl_project_t *p = make_project(40, "attrs");
	ASSERT_NE(p, nullptr);
	rvl_error_t e;
	EXPECT_FALSE(rvl_attribute_insert(
	    p, "bad(name", nullptr, "x", "dictionary", &e));
	EXPECT_STREQ(
	    rvl_error_message(&e), "invalid characters in attribute name");
	EXPECT_FALSE(rvl_attribute_insert(
	    p, "hostname", nullptr, "x", "dictionary", &e));
	EXPECT_STREQ(rvl_error_message(&e), "attribute already exists");
	EXPECT_FALSE(rvl_attribute_insert(p, "x", nullptr, "x", "text", &e));
	EXPECT_STREQ(rvl_error_message(&e), "unknown column type");

	// The select template of a project without customs ends in ",]" and
	// still parses.
	const char *select = rvl_attribute_query(p->attributes, "select");
	ASSERT_NE(select, nullptr);
	EXPECT_NE(
	    std::string(select).find("\"_deleted\",]}"), std::string::npos);
	json_object *j = rvl_rvldb_json_parse(select);
	EXPECT_NE(j, nullptr);
	json_object_put(j);

	ASSERT_TRUE(rvl_attribute_insert(
	    p, "build", "text", "the \"build\"", "dictionary", &e))
	    << rvl_error_message(&e);
	ASSERT_TRUE(
	    rvl_attribute_insert(p, "small", nullptr, "a byte", "uint8", &e));
	EXPECT_EQ(rvl_project_attribute_set_count(p), 2u);
	EXPECT_NE(std::string(rvl_attribute_query(p->attributes, "unique"))
	              .find("\"build\":[[\"histogram\"]]"),
	    std::string::npos);

	std::string d = describe(p);
	json_object *arr = json_tokener_parse(d.c_str());
	ASSERT_NE(arr, nullptr) << d.substr(0, 300);
	json_object *b = find_named(arr, "build");
	ASSERT_NE(b, nullptr);
	json_object *v;
	ASSERT_TRUE(json_object_object_get_ex(b, "description", &v));
	EXPECT_STREQ(json_object_get_string(v), "the \"build\"");
	ASSERT_TRUE(json_object_object_get_ex(b, "custom", &v));
	EXPECT_TRUE(json_object_get_boolean(v));
	// The first-seen companion and the virtual attribute are resolved by
	// the database without columns of their own; the issue columns follow
	// as joined names.
	EXPECT_NE(find_named(arr, "build;first_seen"), nullptr);
	EXPECT_EQ(
	    rvldb_column_get(p->prvldb, "build;first_seen")->virtual_, true);
	EXPECT_NE(find_named(arr, "fingerprint;issues;state"), nullptr);
	EXPECT_NE(find_named(arr, "timestamp"), nullptr);
	EXPECT_NE(find_named(arr, "fingerprint;original"), nullptr);
	json_object_put(arr);

	EXPECT_TRUE(rvl_attribute_remove(p, "small", &e));
	EXPECT_EQ(rvldb_column_get(p->prvldb, "small"), nullptr);
	EXPECT_FALSE(rvl_attribute_remove(p, "small", &e));
	EXPECT_STREQ(rvl_error_message(&e), "attribute not found");
	EXPECT_EQ(rvl_project_attribute_set_count(p), 1u);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Attribute, StoreOperationsByColumnType)
{
	rvl_project_t *p = make_project(41, "stores");
	ASSERT_NE(p, nullptr);
	rvl_error_t e;
	ASSERT_TRUE(rvl_attribute_insert(p, "tiny", nullptr, "d", "uint8", &e));
	ASSERT_TRUE(rvl_attribute_insert(p, "id", nullptr, "d", "uuid", &e));

	EXPECT_TRUE(rvl_attribute_store_int(p, "tiny", 1, 255, &e));
	EXPECT_FALSE(rvl_attribute_store_int(p, "tiny", 1, 256, &e));
	EXPECT_STREQ(rvl_error_message(&e), "value too large");
	EXPECT_EQ(rvl_error_code(&e), EINVAL);
	// A value its column cannot hold is the report's own: left out of
	// the row, never a failure of the storage that keeps the report.
	EXPECT_TRUE(rvl_error_is_client(&e));
	uint64_t v = 0;
	rvldb_error de = {};
	ASSERT_TRUE(rvldb_u64_value(&v, p->prvldb, "tiny", {1}, &de));
	EXPECT_EQ(v, 255u);

	EXPECT_FALSE(rvl_attribute_store_int(p, "hostname", 1, 3, &e));
	EXPECT_STREQ(rvl_error_message(&e), "column type not supported");
	EXPECT_FALSE(rvl_attribute_store_bool(p, "tiny", 1, true, &e));
	EXPECT_EQ(rvl_error_code(&e), EOPNOTSUPP);
	EXPECT_TRUE(rvl_attribute_store_bool(p, "_deleted", 1, true, &e));

	EXPECT_TRUE(rvl_attribute_store_str(
	    p, "id", 1, "ABC", (size_t)-1, nullptr, 0, &e))
	    << rvl_error_message(&e);
	char *s = nullptr;
	ASSERT_TRUE(rvldb_string_value(&s, p->prvldb, "id", {1}, &de));
	ASSERT_NE(s, nullptr);
	std::string hex;
	for (char c : std::string(s))
		if (c != '-')
			hex += (char)tolower((unsigned char)c);
	EXPECT_EQ(hex, std::string(29, '0') + "abc");
	free(s);
	EXPECT_FALSE(rvl_attribute_store_str(
	    p, "id", 1, "xyz", (size_t)-1, nullptr, 0, &e));
	EXPECT_STREQ(rvl_error_message(&e), "invalid hex string");

	// Dictionary values are kept JSON-escaped.
	EXPECT_TRUE(rvl_attribute_store_str(
	    p, "hostname", 2, "a\"b\nc", 5, nullptr, 0, &e));
	ASSERT_TRUE(rvldb_string_value(&s, p->prvldb, "hostname", {2}, &de));
	EXPECT_STREQ(s, "a\\\"b\\nc");
	free(s);

	// More than 32 digits keep the first 32.
	EXPECT_TRUE(rvl_attribute_store_str(p, "id", 4,
	    "fedcba9876543210fedcba9876543210ff", (size_t)-1, nullptr, 0, &e))
	    << rvl_error_message(&e);
	ASSERT_TRUE(rvldb_string_value(&s, p->prvldb, "id", {4}, &de));
	hex.clear();
	for (char c : std::string(s))
		if (c != '-')
			hex += (char)tolower((unsigned char)c);
	EXPECT_EQ(hex, "fedcba9876543210fedcba9876543210");
	free(s);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

// Texts of every length reach the column whole, escaped or not: each
// stored text is copied (and escaped) through memory the storing thread
// keeps from one text to the next, so a long text followed by a short one,
// and a short one after a long one, each read back as given.
TEST(Attribute, TextsOfEveryLengthAreStoredWhole)
{
	rvl_project_t *p = make_project(43, "lengths");
	ASSERT_NE(p, nullptr);
	auto text = [](size_t n, bool escape) {
		std::string t;
		for (size_t i = 0; t.size() < n; i++)
			t += escape && i % 97 == 0 ? '"' : (char)('a' + i % 26);
		return t;
	};
	auto escaped = [](const std::string &t) {
		std::string out;
		for (char c : t)
			out += c == '"' ? std::string("\\\"") : std::string(1, c);
		return out;
	};
	const struct {
		size_t length;
		bool escape;
	} cases[] = {{0, false}, {15, false}, {16, true}, {4095, false},
	    {4096, true}, {5000, true}, {70000, true}, {70000, false}, {3, true},
	    {200000, false}, {20, false}};
	uint64_t row = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.length) +
		    (c.escape ? " escaped" : " plain"));
		std::string t = text(c.length, c.escape);
		rvl_error_t e;
		ASSERT_TRUE(rvl_attribute_store_str(
		    p, "hostname", row, t.data(), t.size(), nullptr, 0, &e))
		    << rvl_error_message(&e);
		char *s = nullptr;
		rvldb_error de = {};
		ASSERT_TRUE(
		    rvldb_string_value(&s, p->prvldb, "hostname", {row}, &de));
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(std::string(s), escaped(t));
		free(s);
		row++;
	}
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Attribute, DisabledNamesAreBoundedAndEscaped)
{
	rvl_project_t *p = make_project(42, "disabled");
	ASSERT_NE(p, nullptr);
	rvl_error_t e;
	for (const char *name : {"token", "attachment_name", "upload_file"}) {
		EXPECT_FALSE(rvl_attribute_store_str(
		    p, name, 1, "v", 1, nullptr, 0, &e));
		EXPECT_STREQ(rvl_error_message(&e), "No such attribute");
		EXPECT_EQ(rvl_error_code(&e), ENOENT);
	}
	EXPECT_FALSE(rvl_attribute_store_str(
	    p, "odd\"name", 1, "va\"lue", 6, nullptr, 0, &e));
	EXPECT_FALSE(rvl_attribute_store_int(p, "odd\"name", 1, 3, &e));
	std::string d = describe(p, 1);
	json_object *arr = json_tokener_parse(d.c_str());
	ASSERT_NE(arr, nullptr) << d;
	int disabled = 0;
	for (size_t i = 0; i < json_object_array_length(arr); i++) {
		json_object *st;
		if (json_object_object_get_ex(
		        json_object_array_get_idx(arr, i), "state", &st) &&
		    strcmp(json_object_get_string(st), "disabled") == 0)
			disabled++;
	}
	EXPECT_EQ(disabled, 1);
	json_object *odd = find_named(arr, "odd\"name");
	ASSERT_NE(odd, nullptr);
	json_object *v;
	ASSERT_TRUE(json_object_object_get_ex(odd, "value", &v));
	EXPECT_STREQ(json_object_get_string(v), "va\"lue");
	json_object_put(arr);

	for (int i = 0; i < RVL_ATTRIBUTE_DISABLED_MAX + 50; i++)
		rvl_attribute_store_int(
		    p, ("n" + std::to_string(i)).c_str(), 1, 1, &e);
	EXPECT_EQ(rvl_attribute_disabled_dropped(p->attributes), 51u);
	// A name that becomes an attribute leaves the list.
	ASSERT_TRUE(
	    rvl_attribute_insert(p, "n7", nullptr, "now real", "uint64", &e));
	EXPECT_TRUE(rvl_attribute_store_int(p, "n7", 1, 3, &e));
	d = describe(p, 1);
	EXPECT_EQ(d.find("{\"name\":\"n7\",\"state\":\"disabled\""),
	    std::string::npos);
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

TEST(Symsrv, SettingsFilesAreEscapedReplacedAndRemoved)
{
	rvl_project_t *p = make_project(50, "symbols");
	ASSERT_NE(p, nullptr);
	rvl_error_t e;
	std::string dir = ns_dir(p, "kestrad");
	ASSERT_TRUE(
	    rvl_symsrv_write(p, "http://a/\"x", nullptr, "libc.so\n", &e))
	    << rvl_error_message(&e);
	json_object *conf =
	    json_tokener_parse(slurp(dir + "/kestrad.conf").c_str());
	ASSERT_NE(conf, nullptr);
	json_object *ss, *servers, *url, *settings, *wl;
	ASSERT_TRUE(json_object_object_get_ex(conf, "symbol_server", &ss));
	ASSERT_TRUE(json_object_object_get_ex(ss, "servers", &servers));
	ASSERT_EQ(json_object_array_length(servers), 1u);
	json_object *server = json_object_array_get_idx(servers, 0);
	ASSERT_TRUE(json_object_object_get_ex(server, "url", &url));
	EXPECT_STREQ(json_object_get_string(url), "http://a/\"x");
	ASSERT_TRUE(json_object_object_get_ex(server, "settings", &settings));
	EXPECT_EQ(json_object_object_length(settings), 0);
	ASSERT_TRUE(json_object_object_get_ex(server, "whitelist", &wl));
	EXPECT_EQ(
	    std::string(json_object_get_string(wl)), dir + "/whitelist.txt");
	json_object_put(conf);
	EXPECT_EQ(slurp(dir + "/whitelist.txt"), "libc.so\n");

	// A second server replaces the first; settings cannot add members
	// outside the server object or change its url.
	ASSERT_TRUE(rvl_symsrv_write(p, "http://b",
	    "\"settings\":{\"timeout\":5},\"url\":\"http://evil\"", "", &e));
	conf = json_tokener_parse(slurp(dir + "/kestrad.conf").c_str());
	ASSERT_NE(conf, nullptr);
	json_object_object_get_ex(conf, "symbol_server", &ss);
	json_object_object_get_ex(ss, "servers", &servers);
	server = json_object_array_get_idx(servers, 0);
	json_object_object_get_ex(server, "url", &url);
	EXPECT_STREQ(json_object_get_string(url), "http://b");
	ASSERT_TRUE(json_object_object_get_ex(server, "settings", &settings));
	EXPECT_EQ(json_object_object_length(settings), 1);
	json_object_put(conf);
	EXPECT_FALSE(rvl_symsrv_write(p, "http://c", "]}", "", &e));

	// Deleting either object removes the pair; the other's delete then
	// finds nothing to remove and still succeeds.
	EXPECT_TRUE(rvl_symsrv_delete(p, &e));
	EXPECT_FALSE(std::ifstream(dir + "/kestrad.conf").good());
	EXPECT_FALSE(std::ifstream(dir + "/whitelist.txt").good());
	EXPECT_TRUE(rvl_symsrv_delete(p, &e));
	rvl_project_withdraw(p);
	rvl_project_delete(p);
}

} // namespace
