// No way into another tenant through api/mox on the real ravlend: every
// reference a configuration object holds is tried in the requester's own
// universe and in another one, for every type, by a member, an
// administrator, a superuser of a universe and a superuser of a universe
// of its own, all from a peer that the loopback rule does not let in.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "../ravlend_process.h"
#include "daemon_http.h"
#include "hex.h"

namespace {

using namespace access_test;

const char kPassword[] = "Tenancy-Passw0rd";
const char kOtherTenant[] = "cannot create object in another tenant";
const char kMoved[] = "cannot move object to another tenant";
const char kDenied[] = "permission denied";

// Every configuration type with the columns that name another object, and
// a valid object in which $universe, $project, $owner and $uid stand for
// those references and $n for a name unique to the row. A reference
// column's name says what it names: "universe" a universe, "project" a
// project, "owner" and "uid" a user.
struct type_case {
	const char *type;
	std::vector<const char *> references;
	const char *object;
	bool superuser_only; // server-wide: only superusers create it
	bool member_may;     // a member creates it (its own, or an attribute)
};

const type_case kTypes[] = {
    {"universe", {}, nullptr, true, false},
    {"users", {"universe"},
        R"({"username":"u$n","email":"u$n@example.test","method":"password",)"
        R"("password":"$password","universe":$universe,"superuser":0,)"
        R"("role":"member"})",
        false, false},
    {"project", {"universe", "owner"},
        R"({"universe":$universe,"name":"p$n","owner":$owner})", false, true},
    {"api_token", {"project", "owner"},
        R"({"id":"00","project":$project,"owner":$owner,)"
        R"("capabilities":"error:post"})",
        false, true},
    {"attribute", {"project"},
        R"({"project":$project,"name":"a$n","type":"uint64","format":"none",)"
        R"("description":"d"})",
        false, true},
    {"deduplication", {"project", "owner"},
        R"({"project":$project,"name":"d$n","owner":$owner,)"
        R"("rules":"[{\"actions\":\"i\",\"function\":\"^f$\"}]","enabled":0})",
        false, true},
    {"instance_retention", {}, nullptr, true, false},
    {"limits", {"universe"},
        R"({"universe":$universe,"definition":)"
        R"("{\"submissions\":{\"period\":\"month\",\"limit\":[900,1000]}}"})",
        true, false},
    {"listener", {}, nullptr, true, false},
    {"project_retention", {"project"}, R"({"project":$project,"rules":"[]"})",
        false, false},
    {"query", {"project", "owner"},
        R"({"name":"q$n","project":$project,"owner":$owner,)"
        R"("queries":"{\"a\":{\"query\":{}}}"})",
        false, true},
    {"smtp", {}, nullptr, true, false},
    {"report", {"owner", "project"},
        R"({"id":0,"owner":$owner,"project":$project,"title":"t$n",)"
        R"("period":"week","day":1,"hour":9,"timezone":"Europe/Oslo",)"
        R"("widgets":"{}","include_users":0})",
        false, true},
    {"resource_override", {"uid", "universe", "owner"},
        R"({"uid":$uid,"universe":$universe,"name":"api","value":{},)"
        R"("owner":$owner})",
        false, true},
    {"scrubber", {"project"},
        R"({"id":0,"name":"s$n","project":$project,"builtin":"ssn",)"
        R"("format":"all","target":"all","enable":1})",
        false, false},
    {"signup_pending", {"universe"},
        R"({"universe":$universe,"email":"s$n@example.org",)"
        R"("method":"password","token":"t$n","role":"member"})",
        false, true},
    {"signup_whitelist", {"universe"},
        R"({"domain":"w$n.example.org","universe":$universe,)"
        R"("role":"member","method":"password"})",
        false, false},
    {"ssl", {}, nullptr, true, false},
    {"symsrv", {"project", "owner"},
        R"({"project":$project,"owner":$owner,)"
        R"("url":"https://s$n.example.test/","title":"t","whitelist":"w"})",
        false, true},
    {"token", {"project", "owner"},
        R"({"id":"00","project":$project,"owner":$owner})", false, true},
    {"universe_retention", {"universe"},
        R"({"universe":$universe,"rules":"[]"})", false, false},
    {"watcher_new", {"project", "owner"},
        R"({"name":"w$n","project":$project,"owner":$owner,)"
        R"("event_type":"object","action":"/bin/true",)"
        R"("action_type":"script","period":300,"sum":1,"settings":"{}"})",
        false, true},
};

// One side of a requester's pair of universes.
struct tenant {
	int64_t universe = 0, project = 0, user = 0;
};

// Who asks, the universe it acts in and the one it has no part in.
struct requester {
	const char *kind;
	bool superuser;
	std::string token;
	tenant own, other;
};

// The object with every reference in `own`, except `moved` (a column
// name, or "" for none), which names its counterpart in `other`.
std::string
object_for(const type_case &t, const tenant &own, const tenant &other,
    const std::string &moved, const std::string &n)
{
	auto pick = [&](const char *column) {
		return moved == column ? &other : &own;
	};
	std::string o = t.object;
	o = replace_all(
	    o, "$universe", std::to_string(pick("universe")->universe));
	o = replace_all(
	    o, "$project", std::to_string(pick("project")->project));
	o = replace_all(o, "$owner", std::to_string(pick("owner")->user));
	o = replace_all(o, "$uid", std::to_string(pick("uid")->user));
	o = replace_all(o, "$password", hex(kPassword));
	return replace_all(o, "$n", n);
}

std::string
create(const type_case &t, const std::string &object)
{
	return std::string(R"({"action":"create","type":"configuration/)") +
	    t.type + R"(","object":)" + object + "}";
}

std::string
user_action(
    const std::string &name, int64_t universe, const char *role, bool superuser)
{
	return R"({"action":"create","type":"configuration/users","object":{)"
	       R"("username":")" +
	    name + R"(","email":")" + name + R"(@example.test",)" +
	    R"("method":"password","password":")" + hex(kPassword) +
	    R"(","universe":)" + std::to_string(universe) + R"(,"role":")" +
	    role + R"(","superuser":)" + (superuser ? "1" : "0") + "}}";
}

class TenantReferences : public ::testing::Test {
protected:
	scratch_dir dir;
	// Watchers may name a script outside the installation.
	std::string conf =
	    default_config(dir, ", \"workflow\": {\"debug\": true}");
};

// One server, a few requests: each requester sends all its creates in one
// api/mox request, then all its modifies in another.
TEST_F(TenantReferences, EveryTypeEveryReferenceEveryRequester)
{
	ravlend_process server(conf);
	uint16_t admin = server.admin_port(120000);
	uint16_t web = server.console_port(120000);
	ASSERT_NE(admin, 0) << server.err();
	ASSERT_NE(web, 0) << server.err();
	ASSERT_EQ(is_configured(web), "0");

	// The cast, from loopback before any superuser exists: per requester
	// a universe of its own and another one, each with a member and a
	// project. The global superuser lives in a universe where nothing
	// else is; in its own universe it names that universe's member.
	std::vector<requester> who = {{"member", false, "", {}, {}},
	    {"admin", false, "", {}, {}},
	    {"universe superuser", true, "", {}, {}},
	    {"global superuser", true, "", {}, {}}};
	std::vector<std::string> login_name = {"mown0", "r1", "r2", "global"};
	std::string setup = std::string("[") +
	    R"({"action":"create","type":"configuration/universe",)"
	    R"("object":{"name":"ops"}},)" +
	    user_action("global", 1, "admin", true);
	int64_t universes = 1, users = 1, projects = 0;
	for (size_t i = 0; i < who.size(); i++) {
		requester &r = who[i];
		for (tenant *t : {&r.own, &r.other}) {
			std::string name =
			    (t == &r.own ? "own" : "other") + std::to_string(i);
			t->universe = ++universes;
			setup +=
			    R"(,{"action":"create","type":)"
			    R"("configuration/universe","object":{"name":")" +
			    name + "\"}}";
			t->user = ++users;
			setup += "," +
			    user_action(
			        "m" + name, t->universe, "member", false);
		}
		if (i == 1 || i == 2) {
			setup += "," +
			    user_action(login_name[i], r.own.universe, "admin",
			        r.superuser);
			r.own.user = ++users;
		}
		for (tenant *t : {&r.own, &r.other}) {
			t->project = ++projects;
			setup +=
			    R"(,{"action":"create","type":)"
			    R"("configuration/project","object":{"universe":)" +
			    std::to_string(t->universe) +
			    R"(,"name":"home","owner":)" +
			    std::to_string(t->user) + "}}";
		}
	}
	http_response made = mox(admin, setup + "]", "", "127.0.0.1");
	ASSERT_EQ(made.status, 200) << made.body;
	for (const auto &[code, text] : mox_outcomes(made))
		ASSERT_EQ(code, 0) << text << "\n" << made.body;

	// Sessions, from the outside.
	for (size_t i = 0; i < who.size(); i++) {
		std::string universe =
		    i == 3 ? "ops" : "own" + std::to_string(i);
		who[i].token = login(web, universe, login_name[i], kPassword);
		ASSERT_EQ(who[i].token.size(), 32u) << login_name[i];
	}

	// The table covers every type and every reference the server knows.
	std::map<std::string, schema_type> types =
	    schema(admin, "X-Ravlen-Token: " + who[3].token + "\r\n");
	std::map<std::string, std::set<std::string>> table, served;
	for (const type_case &t : kTypes)
		table[t.type] = {t.references.begin(), t.references.end()};
	for (const auto &[name, t] : types)
		served[name] = t.references;
	EXPECT_EQ(served, table);
	ASSERT_EQ(table.size(), 22u);

	int serial = 0;
	for (requester &r : who) {
		SCOPED_TRACE(r.kind);
		struct row {
			std::string what;
			int code;
			std::string text;
			const type_case *type;
			std::string moved;
		};
		std::vector<row> rows;
		std::string actions;
		for (const type_case &t : kTypes) {
			if (t.object == nullptr)
				continue;
			std::vector<std::string> places = {""};
			places.insert(places.end(), t.references.begin(),
			    t.references.end());
			for (const std::string &moved : places) {
				std::string n = std::to_string(++serial);
				actions += (actions.empty() ? "[" : ",") +
				    create(t,
				        object_for(
				            t, r.own, r.other, moved, n));
				row e{std::string(t.type) + " " +
				        (moved.empty() ? "own"
				                       : moved + " in another"),
				    0, "success", &t, moved};
				if (t.superuser_only && !r.superuser) {
					e.code = 1;
					e.text = kDenied;
				} else if (!moved.empty() &&
				    (!r.superuser || t.references.size() > 1)) {
					// A superuser may act in the other
					// universe, never in two at once.
					e.code = 1;
					e.text = kOtherTenant;
				} else if (!r.superuser &&
				    std::string(r.kind) == "member" &&
				    !t.member_may) {
					e.code = 1;
					e.text = kDenied;
				}
				rows.push_back(e);
			}
		}
		http_response reply = mox(admin, actions + "]",
		    "X-Ravlen-Token: " + r.token + "\r\n");
		std::vector<std::pair<int, std::string>> got =
		    mox_outcomes(reply);
		ASSERT_EQ(got.size(), rows.size()) << reply.body;
		for (size_t i = 0; i < rows.size(); i++) {
			EXPECT_EQ(got[i].first, rows[i].code) << rows[i].what;
			EXPECT_EQ(got[i].second, rows[i].text) << rows[i].what;
		}

		// Modifies: every object made in the requester's own universe
		// gets each reference that is no key pointed at the other.
		std::string changes;
		std::vector<std::string> changed;
		json_object *doc = json_tokener_parse(reply.body.c_str());
		json_object *results = nullptr;
		ASSERT_TRUE(
		    json_object_object_get_ex(doc, "results", &results));
		for (size_t i = 0; i < rows.size(); i++) {
			if (!rows[i].moved.empty() || got[i].first != 0)
				continue;
			const type_case &t = *rows[i].type;
			const schema_type &s = types[t.type];
			json_object *result = nullptr;
			json_object_object_get_ex(
			    json_object_array_get_idx(results, i), "result",
			    &result);
			std::string key;
			for (const std::string &k : s.keys) {
				json_object *v = nullptr;
				json_object_object_get_ex(
				    result, k.c_str(), &v);
				key += (key.empty() ? "\"" : ",\"") + k +
				    "\":" +
				    json_object_to_json_string_ext(
				        v, JSON_C_TO_STRING_PLAIN);
			}
			for (const char *column : t.references) {
				if (s.keys.count(column))
					continue;
				std::string value =
				    object_for(t, r.own, r.other, column, "x");
				json_object *o = json_tokener_parse(
				                value.c_str()),
				            *v;
				json_object_object_get_ex(o, column, &v);
				changes += (changes.empty() ? "[" : ",") +
				    std::string(R"({"action":"modify","type":)"
				                R"("configuration/)") +
				    t.type + R"(","key":{)" + key +
				    R"(},"fields":{")" + column +
				    "\":" + json_object_to_json_string(v) +
				    "}}";
				json_object_put(o);
				changed.push_back(
				    std::string(t.type) + " " + column);
			}
		}
		json_object_put(doc);
		ASSERT_FALSE(changed.empty());
		reply = mox(admin, changes + "]",
		    "X-Ravlen-Token: " + r.token + "\r\n");
		got = mox_outcomes(reply);
		ASSERT_EQ(got.size(), changed.size()) << reply.body;
		for (size_t i = 0; i < changed.size(); i++) {
			EXPECT_EQ(got[i].first, 1) << changed[i];
			EXPECT_EQ(got[i].second, kMoved) << changed[i];
		}
	}
	EXPECT_EQ(server.stop().status, 0);
}

} // namespace
