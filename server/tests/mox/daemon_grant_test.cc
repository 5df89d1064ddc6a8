// Who may read, change, delete and create each configuration object type
// through api/mox, on the real program: every type the server's schema
// names, asked by a superuser, an administrator of the object's universe,
// an administrator of another universe, a member of the object's universe
// and an administrator whose universe is gone, all from a peer that the
// loopback rule does not let in.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "../access/daemon_http.h"
#include "../access/hex.h"
#include "../http/tls_fixture.h"
#include "../ravlend_process.h"
#include "missing_tool.h"

namespace grant_test {

using access_test::hex;
using access_test::login;
using access_test::mox;
using access_test::mox_outcomes;
using access_test::replace_all;
using access_test::schema;

const char kPassword[] = "Grant-Passw0rd";

// The requesters, in the order of a row's answers. Each acts on the
// objects of a universe of its own choosing (its "tenant" below): the
// superuser, the administrator and the member on those of their own
// universe, the stranger (an administrator elsewhere) and the ghost (an
// administrator whose universe was removed from the database while the
// server was down) on those of a universe they have no part in.
const char *const kKinds[] = {"root", "admin", "stranger", "member", "ghost"};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
constexpr size_t kGhost = 4; // the administrator whose universe is gone

// One type: the object the set-up makes in each requester's tenant, a
// change for it, the object a create asks for, and per requester the four
// answers to get (by key), modify, delete and create, one letter each:
//   y  success                  f  "object not found"
//   P  "Permission denied."     p  "permission denied"
//   n  "invalid namespace"      u  "Unknown reason."
//   t  "cannot create object in another tenant"
//   a  "attributes may only be deleted or created", o  "unsupported
//      operation": the type's own answer, once the right was given
//   -  not asked
// A universe has no key: it is read by listing the universes (y: the
// tenant's is among them), deleted by its name, and never modified.
// In the objects $U, $P and $K stand for the tenant's universe, its project
// and its keeper (the member owning what the set-up makes), $S for the
// requester and $n for a name unique to the action. A `shared` type has one
// object on the server (it allows no second), made once; only the
// superuser, who asks last, changes it.
struct type_row {
	const char *type;
	const char *target;
	const char *fields;
	const char *created;
	bool shared;
	const char *answers[kKindCount];
};

// A type that lies in no tenant, and one without a grant below superuser,
// is the superuser's alone; a user whose universe is gone has no standing.
const type_row kTypes[] = {
    // The tenant's own universe (its delete: an empty one of the tenant's).
    {"universe", nullptr, nullptr, R"({"name":"u$n"})", false,
        {"y-yy", "y-pp", "f-pp", "y-pp", "f-pp"}},
    {"users",
        R"({"username":"victim$T","email":"victim$T@example.test",)"
        R"("method":"password","password":"$pw","universe":$U,)"
        R"("superuser":0,"role":"member"})",
        R"({"email":"changed$n@example.test"})",
        R"({"username":"u$n","email":"u$n@example.test",)"
        R"("method":"password","password":"$pw","universe":$U,)"
        R"("superuser":0,"role":"member"})",
        false, {"yyyy", "yyyy", "fPnt", "yPpp", "fPnt"}},
    {"project", R"({"universe":$U,"name":"target","owner":$K})",
        R"({"owner":$K})", R"({"universe":$U,"name":"p$n","owner":$S})",
        false, {"yyyy", "yyyy", "fPnt", "yPpy", "fPnt"}},
    {"api_token",
        R"({"id":"00","project":$P,"owner":$K,"capabilities":"error:post"})",
        R"({"capabilities":"error:post"})",
        R"({"id":"00","project":$P,"owner":$S,"capabilities":"error:post"})",
        false, {"yyyy", "yyyy", "fPnt", "yPpy", "fPnt"}},
    {"attribute",
        R"({"project":$P,"name":"target","type":"uint64","format":"none",)"
        R"("description":"d"})",
        R"({"description":"e"})",
        R"({"project":$P,"name":"a$n","type":"uint64","format":"none",)"
        R"("description":"d"})",
        false, {"yayy", "yayy", "fPnt", "yayy", "fPnt"}},
    {"deduplication",
        R"({"project":$P,"name":"target","owner":$K,)"
        R"("rules":"[{\"actions\":\"i\",\"function\":\"^f$\"}]","enabled":0})",
        R"({"enabled":0})",
        R"({"project":$P,"name":"d$n","owner":$S,)"
        R"("rules":"[{\"actions\":\"i\",\"function\":\"^f$\"}]","enabled":0})",
        false, {"yyyy", "yyyy", "fPnt", "yPpy", "fPnt"}},
    {"instance_retention", R"({"id":0,"rules":"[]"})", R"({"rules":"[]"})",
        R"({"id":0,"rules":"[]"})", true,
        {"yyyy", "fPnt", "fPnt", "fPnt", "fPnt"}},
    {"limits",
        R"({"universe":$U,"definition":)"
        R"("{\"submissions\":{\"period\":\"month\",\"limit\":[900,1000]}}"})",
        R"({"definition":)"
        R"("{\"submissions\":{\"period\":\"month\",\"limit\":[800,1000]}}"})",
        R"({"universe":$U,"definition":)"
        R"("{\"submissions\":{\"period\":\"month\",\"limit\":[900,1000]}}"})",
        false, {"yyyy", "yPpp", "fPpp", "yPpp", "fPpp"}},
    {"listener",
        R"({"id":0,"groupname":"grant$T","protocol":0,"type":"http/writer",)"
        R"("address":"127.0.0.1","service":"0","backlog":8,)"
        R"("undeletable":0})",
        R"({"backlog":16})",
        R"({"id":0,"groupname":"g$n","protocol":0,"type":"http/writer",)"
        R"("address":"127.0.0.1","service":"0","backlog":8,)"
        R"("undeletable":0})",
        false, {"yyyy", "yPpp", "yPpp", "yPpp", "fPpp"}},
    {"project_retention", R"({"project":$P,"rules":"[]"})",
        R"({"rules":"[]"})", R"({"project":$P,"rules":"[]"})", false,
        {"yyyy", "yyyy", "fPnt", "yPup", "fPnt"}},
    {"query",
        R"({"name":"target","project":$P,"owner":$K,)"
        R"("queries":"{\"a\":{\"query\":{}}}"})",
        R"({"queries":"{\"b\":{\"query\":{}}}"})",
        R"({"name":"q$n","project":$P,"owner":$S,)"
        R"("queries":"{\"a\":{\"query\":{}}}"})",
        false, {"yyyy", "yyyy", "fPnt", "yPpy", "fPnt"}},
    {"smtp",
        R"({"id":0,"mail_from":"ravlen@example.test",)"
        R"("server":"smtp://127.0.0.1:1"})",
        R"({"server":"smtp://127.0.0.1:2"})",
        R"({"id":0,"mail_from":"ravlen@example.test",)"
        R"("server":"smtp://127.0.0.1:1"})",
        true, {"yyyy", "fPpp", "fPpp", "fPpp", "fPpp"}},
    {"report",
        R"({"id":0,"owner":$K,"project":$P,"title":"target",)"
        R"("period":"week","day":1,"hour":9,"timezone":"Europe/Oslo",)"
        R"("widgets":"{}","include_users":0})",
        R"({"widgets":"{}"})",
        R"({"id":0,"owner":$S,"project":$P,"title":"r$n",)"
        R"("period":"week","day":1,"hour":9,"timezone":"Europe/Oslo",)"
        R"("widgets":"{}","include_users":0})",
        false, {"yyyy", "yyyy", "fPnt", "yPpy", "fPnt"}},
    // An override reaches into the sessions of the user it names: only
    // that user sets it, whatever its standing.
    {"resource_override",
        R"({"uid":$K,"universe":$U,"name":"api","value":"\"v1/\"","owner":$K})",
        R"({"value":"\"v2/\""})",
        R"({"uid":$S,"universe":$U,"name":"api","value":"\"v1/\"","owner":$S})",
        false, {"yyyy", "yPpy", "fPnt", "yPpy", "fPnt"}},
    {"scrubber",
        R"({"id":0,"name":"target","project":$P,"regexp":"secret[0-9]+",)"
        R"("format":"all","target":"all","enable":1})",
        R"({"enable":0})",
        R"({"id":0,"name":"s$n","project":$P,"regexp":"secret[0-9]+",)"
        R"("format":"all","target":"all","enable":1})",
        false, {"yyyy", "yyyy", "fPnt", "yPup", "fPnt"}},
    {"signup_pending",
        R"({"universe":$U,"email":"target$T@example.org",)"
        R"("method":"password","token":"target$T","role":"member"})",
        R"({"role":"member"})",
        R"({"universe":$U,"email":"s$n@example.org",)"
        R"("method":"password","token":"t$n","role":"member"})",
        false, {"yoyy", "yoyy", "fPnt", "foyy", "fPnt"}},
    {"signup_whitelist",
        R"({"domain":"target$T.example.org","universe":$U,)"
        R"("role":"member","method":"password"})",
        R"({"role":"member"})",
        R"({"domain":"w$n.example.org","universe":$U,)"
        R"("role":"member","method":"password"})",
        false, {"yoyy", "yoyy", "fPnt", "yPup", "fPnt"}},
    {"ssl", R"({"id":0,"name":"target","key":"$key","cert":"$cert",)"
            R"("method":3})",
        R"({"name":"changed"})",
        R"({"id":0,"name":"tls$n","key":"$key","cert":"$cert","method":3})",
        true, {"yyyy", "fPpp", "fPpp", "fPpp", "fPpp"}},
    {"symsrv",
        R"({"project":$P,"owner":$K,"url":"https://target.example.test/",)"
        R"("title":"t","whitelist":"w"})",
        R"({"title":"u"})",
        R"({"project":$P,"owner":$S,"url":"https://s$n.example.test/",)"
        R"("title":"t","whitelist":"w"})",
        false, {"yyyy", "yyyy", "fPnt", "yPpy", "fPnt"}},
    {"token", R"({"id":"00","project":$P,"owner":$K})", R"({"expires":0})",
        R"({"id":"00","project":$P,"owner":$S})", false,
        {"yyyy", "yyyy", "fPnt", "yPpy", "fPnt"}},
    {"universe_retention", R"({"universe":$U,"rules":"[]"})",
        R"({"rules":"[]"})", R"({"universe":$U,"rules":"[]"})", false,
        {"yyyy", "yyyy", "fPnt", "yPup", "fPnt"}},
    {"watcher_new",
        R"({"name":"target$T","project":$P,"owner":$K,"event_type":"object",)"
        R"("action":"/bin/true","action_type":"script","period":300,)"
        R"("sum":1,"settings":"{}"})",
        R"({"period":600})",
        R"({"name":"w$n","project":$P,"owner":$S,"event_type":"object",)"
        R"("action":"/bin/true","action_type":"script","period":300,)"
        R"("sum":1,"settings":"{}"})",
        false, {"yyyy", "yyyy", "fPnt", "yPpy", "fPnt"}},
};

const std::map<char, std::pair<int, std::string>> kAnswers = {
    {'y', {0, "success"}},
    {'f', {1, "object not found"}},
    {'P', {1, "Permission denied."}},
    {'p', {1, "permission denied"}},
    {'n', {1, "invalid namespace"}},
    {'u', {1, "Unknown reason."}},
    {'t', {1, "cannot create object in another tenant"}},
    {'a', {1, "attributes may only be deleted or created"}},
    {'o', {1, "unsupported operation"}},
};

// The letter of an answer; '?' for one outside the table.
char
letter(const std::pair<int, std::string> &answer)
{
	for (const auto &[c, a] : kAnswers)
		if (a == answer)
			return c;
	return '?';
}

const char *const kOps[] = {"get", "modify", "delete", "create"};

std::string
users_action(const std::string &name, int64_t universe, const char *role,
    bool superuser)
{
	return R"({"action":"create","type":"configuration/users","object":{)"
	       R"("username":")" +
	    name + R"(","email":")" + name + R"(@example.test",)" +
	    R"("method":"password","password":")" + hex(kPassword) +
	    R"(","universe":)" + std::to_string(universe) + R"(,"role":")" +
	    role + R"(","superuser":)" + (superuser ? "1" : "0") + "}}";
}

std::string
create_action(const std::string &type, const std::string &object)
{
	return R"({"action":"create","type":"configuration/)" + type +
	    R"(","object":)" + object + "}";
}

// The key of the object the i-th action of a reply created.
std::string
key_of(const http_response &r, size_t i, const std::set<std::string> &keys)
{
	std::string key;
	json_object *doc = json_tokener_parse(r.body.c_str()), *v;
	if (doc != nullptr && json_object_object_get_ex(doc, "results", &v) &&
	    (v = json_object_array_get_idx(v, i)) != nullptr &&
	    json_object_object_get_ex(v, "result", &v)) {
		for (const std::string &k : keys) {
			json_object *value = nullptr;
			json_object_object_get_ex(v, k.c_str(), &value);
			key += (key.empty() ? "\"" : ",\"") + k + "\":" +
			    json_object_to_json_string_ext(
			        value, JSON_C_TO_STRING_PLAIN);
		}
	}
	json_object_put(doc);
	return "{" + key + "}";
}

// Whether the i-th action's listing holds an object of that name.
bool
listed(const http_response &r, size_t i, const std::string &name)
{
	bool found = false;
	json_object *doc = json_tokener_parse(r.body.c_str()), *v;
	if (doc != nullptr && json_object_object_get_ex(doc, "results", &v) &&
	    (v = json_object_array_get_idx(v, i)) != nullptr &&
	    json_object_object_get_ex(v, "result", &v) &&
	    json_object_is_type(v, json_type_array)) {
		for (size_t j = 0; j < json_object_array_length(v); j++) {
			json_object *n;
			if (json_object_object_get_ex(
			        json_object_array_get_idx(v, j), "name", &n))
				found |= name == json_object_get_string(n);
		}
	}
	json_object_put(doc);
	return found;
}

// A requester's tenant: the universe it acts on and what lies in it.
struct tenant {
	std::string tag, universe_name;
	int64_t universe = 0, project = 0, keeper = 0;
	std::map<std::string, std::string> keys; // type -> target's key
};

TEST(Grants, EveryTypeEveryRequesterEveryAction)
{
	const tls_fixture *tls = tls_fixture_get();
	if (tls == nullptr)
		RVL_MISSING_TOOL("openssl (to make a certificate)");
	scratch_dir dir;
	// Watchers may name a script outside the installation.
	std::string conf =
	    default_config(dir, ", \"workflow\": {\"debug\": true}");
	auto fill = [&](std::string o, const tenant &t, int64_t self,
	                const std::string &n) {
		o = replace_all(o, "$U", std::to_string(t.universe));
		o = replace_all(o, "$P", std::to_string(t.project));
		o = replace_all(o, "$K", std::to_string(t.keeper));
		o = replace_all(o, "$S", std::to_string(self));
		o = replace_all(o, "$T", t.tag);
		o = replace_all(o, "$n", n);
		o = replace_all(o, "$pw", hex(kPassword));
		o = replace_all(o, "$key", hex(tls->key));
		return replace_all(o, "$cert", hex(tls->cert));
	};

	std::vector<tenant> tenants(kKindCount);
	std::map<std::string, int64_t> uid;
	std::map<std::string, std::string> shared_keys;
	{
		ravlend_process server(conf);
		uint16_t admin = server.admin_port(120000);
		ASSERT_NE(admin, 0) << server.err();

		// The universes, then the people: ids count from 1 in the order
		// made. The stranger's and the ghost's universes come last.
		std::string setup = "[";
		int64_t universes = 0, users = 0, projects = 0;
		for (size_t k = 0; k < kKindCount; k++) {
			tenant &t = tenants[k];
			t.tag = std::string(1, (char)('a' + k));
			t.universe_name = std::string("tenant_") + t.tag;
			t.universe = ++universes;
			setup += (k == 0 ? "" : ",") +
			    create_action("universe",
			        "{\"name\":\"" + t.universe_name + "\"}") +
			    "," +
			    create_action("universe",
			        "{\"name\":\"spare_" + t.tag + "\"}");
			++universes;
		}
		const int64_t elsewhere = ++universes, gone = ++universes;
		setup += "," +
		    create_action("universe", R"({"name":"elsewhere"})") + "," +
		    create_action("universe", R"({"name":"gone"})");
		// The first account is the superuser's.
		const struct {
			const char *name;
			int64_t universe;
			const char *role;
			bool superuser;
		} people[] = {
		    {"root", tenants[0].universe, "admin", true},
		    {"admin", tenants[1].universe, "admin", false},
		    {"stranger", elsewhere, "admin", false},
		    {"member", tenants[3].universe, "member", false},
		    {"ghost", gone, "admin", false},
		};
		for (const auto &p : people) {
			uid[p.name] = ++users;
			setup += "," +
			    users_action(
			        p.name, p.universe, p.role, p.superuser);
		}
		for (size_t k = 0; k < kKindCount; k++) {
			tenant &t = tenants[k];
			t.keeper = ++users;
			setup += "," +
			    users_action(
			        "keeper" + t.tag, t.universe, "member", false);
		}
		for (tenant &t : tenants) {
			t.project = ++projects;
			setup += "," +
			    create_action("project",
			        "{\"universe\":" + std::to_string(t.universe) +
			            ",\"name\":\"app\",\"owner\":" +
			            std::to_string(t.keeper) + "}");
		}
		http_response made = mox(admin, setup + "]", "", "127.0.0.1");
		ASSERT_EQ(made.status, 200) << made.body;
		for (const auto &[code, text] : mox_outcomes(made))
			ASSERT_EQ(code, 0) << text << "\n" << made.body;

		// The objects the rows act on, each in its tenant, the shared
		// ones once.
		std::map<std::string, std::set<std::string>> keys;
		for (const auto &[type, described] :
		    schema(admin, "", "127.0.0.1"))
			keys[type] = described.keys;
		std::set<std::string> served, listed;
		for (const auto &[type, k] : keys)
			served.insert(type);
		for (const type_row &row : kTypes)
			listed.insert(row.type);
		ASSERT_EQ(listed, served) << "a type without its row";
		std::string targets;
		std::vector<std::pair<std::string, tenant *>> made_for;
		for (const type_row &row : kTypes) {
			if (row.target == nullptr)
				continue;
			for (tenant &t : tenants) {
				targets += (targets.empty() ? "[" : ",") +
				    create_action(
				        row.type, fill(row.target, t, 0, ""));
				made_for.emplace_back(row.type, &t);
				if (row.shared)
					break;
			}
		}
		made = mox(admin, targets + "]", "", "127.0.0.1");
		std::vector<std::pair<int, std::string>> got =
		    mox_outcomes(made);
		ASSERT_EQ(got.size(), made_for.size()) << made.body;
		for (size_t i = 0; i < got.size(); i++) {
			ASSERT_EQ(got[i].first, 0)
			    << made_for[i].first << ": " << got[i].second;
			std::string key =
			    key_of(made, i, keys[made_for[i].first]);
			made_for[i].second->keys[made_for[i].first] = key;
			shared_keys[made_for[i].first] = key;
		}
		ravlend_result r = server.stop();
		ASSERT_EQ(r.status, 0) << r.err;
	}
	// The ghost's universe leaves the database while the server is down;
	// its account stays.
	shell_output("sqlite3 '" + dir.path +
	    "/db/config.db' \"DELETE FROM universe WHERE name = 'gone'\"");

	ravlend_process server(conf);
	uint16_t admin = server.admin_port(120000);
	uint16_t web = server.console_port(120000);
	ASSERT_NE(admin, 0) << server.err();
	ASSERT_NE(web, 0) << server.err();
	access_test::is_configured(web); // the loader has finished
	std::map<std::string, std::string> token;
	for (size_t k = 0; k < kKindCount; k++) {
		if (k == kGhost)
			continue;
		// Each logs in where its tenant is; the stranger in its own
		// universe.
		std::string where = k == 2 ? "elsewhere" : tenants[k].universe_name;
		token[kKinds[k]] = login(web, where, kKinds[k], kPassword);
		ASSERT_EQ(token[kKinds[k]].size(), 32u) << kKinds[k];
	}
	// An account whose universe is gone logs in nowhere: not in the
	// universe its rows name, nor in its old universe's name, nor in
	// another's (it used to be let into every universe).
	for (const std::string &where :
	    {tenants[kGhost].universe_name, std::string("gone"),
	        std::string("elsewhere"), tenants[1].universe_name})
		EXPECT_EQ(login(web, where, kKinds[kGhost], kPassword), "")
		    << where;

	// The superuser asks last: it alone changes the shared objects. The
	// table's answers for the account whose universe is gone stand for
	// any credential it might still hold; none is left to ask with.
	int serial = 0;
	for (size_t k : {1, 2, 3, 0}) {
		const tenant &t = tenants[k];
		SCOPED_TRACE(kKinds[k]);
		std::string actions;
		std::vector<std::string> what;
		std::vector<char> expected;
		std::vector<bool> listing; // a get without a key
		for (const type_row &row : kTypes) {
			std::string type = std::string("configuration/") + row.type;
			std::string key = row.target == nullptr
			    ? "{\"name\":\"" + t.universe_name + "\"}"
			    : row.shared ? shared_keys[row.type]
			                 : t.keys.at(row.type);
			std::string deleted = row.target == nullptr
			    ? "{\"name\":\"spare_" + t.tag + "\"}"
			    : key;
			std::string n = "k" + std::to_string(++serial);
			const std::string one[] = {
			    row.target == nullptr
			        ? R"({"action":"get","type":")" + type + "\"}"
			        : R"({"action":"get","type":")" + type +
			            R"(","key":)" + key + "}",
			    row.fields == nullptr
			        ? ""
			        : R"({"action":"modify","type":")" + type +
			            R"(","key":)" + key + R"(,"fields":)" +
			            fill(row.fields, t, uid[kKinds[k]], n) + "}",
			    R"({"action":"delete","type":")" + type +
			        R"(","key":)" + deleted + "}",
			    create_action(row.type,
			        fill(row.created, t, uid[kKinds[k]], n)),
			};
			for (size_t op = 0; op < 4; op++) {
				if (one[op].empty())
					continue;
				actions += (actions.empty() ? "[" : ",") + one[op];
				what.push_back(
				    std::string(row.type) + " " + kOps[op]);
				expected.push_back(row.answers[k][op]);
				listing.push_back(row.target == nullptr && op == 0);
			}
		}
		http_response reply = mox(admin, actions + "]",
		    "X-Ravlen-Token: " + token[kKinds[k]] + "\r\n");
		std::vector<std::pair<int, std::string>> got =
		    mox_outcomes(reply);
		ASSERT_EQ(got.size(), expected.size()) << reply.body;
		for (size_t i = 0; i < got.size(); i++) {
			char answer = letter(got[i]);
			if (listing[i] && answer == 'y' &&
			    !listed(reply, i, t.universe_name))
				answer = 'f';
			EXPECT_EQ(answer, expected[i])
			    << what[i] << ": " << got[i].first << " "
			    << got[i].second;
		}
	}
	EXPECT_EQ(server.stop().status, 0);
}

} // namespace grant_test
