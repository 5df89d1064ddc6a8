#pragma once
// The console routes that read a JSON body, each with a valid body holding
// every member its handler reads, and the type confusions put in place of
// each member: the table the type-confusion test on the real ravlend and
// the route fuzz target share.
//
// In a body, $uid, $universe and $project stand for the caller's user id,
// universe id and project id, and $session for the caller's session token
// (for the routes that take it as the "token" member).

#include <json-c/json.h>

#include <string>
#include <vector>

namespace json_routes {

// Who sends the request: no credential, or the session of a user of the
// universe "alpha" with that role.
enum class caller { anyone, guest, member, admin, superuser };

struct route {
	const char *path; // with its query string
	caller as;
	const char *body;
};

// A retention rule set, as the configuration column holds it.
#define JSON_ROUTES_RULES                                                         \
	R"([{"criteria":[{"type":"object-age","op":"at-least","time":"86400"}],)" \
	R"("actions":[{"type":"delete-all","subsets":["physical"]}]}])"

inline const route kRoutes[] = {
    // No credential: the public side.
    {"/api/signup?universe=alpha", caller::anyone,
        R"({"action":"verify","form":{"username":"newbie",)"
        R"("email":"newbie@alpha.test","token":"t0","password":"p"}})"},
    {"/api/saml?universe=alpha", caller::anyone,
        R"({"token":"$session","action":"login","form":{"email":"x@alpha.test"}})"},
    {"/api/svclayer", caller::anyone,
        R"({"action":"reconnect","token":"$session","name":"nosuch"})"},
    // A session of any role.
    {"/api/report?universe=alpha", caller::guest,
        R"({"action":"send","form":{"rcpt":"a@alpha.test","id":1}})"},
    {"/api/session", caller::guest,
        R"({"action":"set","form":{"resources":{"early_access":"true"}}})"},
    {"/api/session", caller::guest,
        R"({"action":"unset","form":{"resources":["early_access"]}})"},
    {"/api/control/histogram", caller::guest,
        R"({"action":"activate","form":{"name":"^nosuch$","samples":3}})"},
    {"/api/control/audit?universe=alpha", caller::admin,
        R"({"action":"extract","form":{"universe":"alpha"}})"},
    {"/api/control/security?universe=alpha", caller::admin,
        R"({"action":"reactivate","form":{"username":"mia"}})"},
    {"/api/control", caller::member,
        R"({"token":"$session","action":"reload","universe":"alpha",)"
        R"("project":"web","objects":["1"],"first":"1","last":"2",)"
        R"("recovery":false})"},
    {"/api/control", caller::superuser,
        R"({"token":"$session","action":"post-settle","timeout":1})"},
    {"/api/control", caller::superuser,
        R"({"token":"$session","action":"rvldbsync","skip_sync":false,)"
        R"("force_sync":false})"},
    {"/api/sampling?universe=alpha", caller::admin,
        R"({"action":"status","token":"$session","fingerprints":["ab"],)"
        R"("universe":"alpha","project":"web"})"},
    {"/api/delete?universe=alpha", caller::member,
        R"({"project":"web","objects":["1",{"id":"2","attachment_id":"1"},)"
        R"({"id":"3","attachment_name":"a"},{"id":"4","resource":"r"}],)"
        R"("subsets":["physical"],"sync":true})"},
    {"/api/symfile?universe=alpha&project=web", caller::member,
        R"({"action":"archives","form":{"tags":["t"],"status":["ok"],)"
        R"("archive_ids":[1]}})"},
    {"/api/callstack?universe=alpha&project=web", caller::member,
        R"({"thread":{"mainThread":"m","threads":{"m":{"stack":[)"
        R"({"funcName":"f","library":"l","line":"3","faulted":true,)"
        R"("callstack_state":"1","sourceCode":"s"}]}}},)"
        R"("sourceCode":{"s":{"path":"a.c"}}})"},
    {"/api/queries?universe=alpha", caller::member,
        R"({"action":"create","form":{"project":"web","name":"q1",)"
        R"("queries":{"a":{"query":{}}},"metadata":"m","payload":"p"}})"},
    {"/api/queries?universe=alpha", caller::member,
        R"({"action":"list","form":{"project":"web","extended":true,)"
        R"("expanded":true}})"},
    {"/api/issue?universe=alpha", caller::member,
        R"({"project":"web","fingerprint":["ab"],"publish":true,"seq":1,)"
        R"("state":"open","tags":{"action":"union","value":"t"},)"
        R"("ticket":{"action":"union","value":["x"]}})"},
    {"/api/query?universe=alpha&project=web", caller::member,
        R"({"filter":[{"fingerprint":[["equal","ab"]],"timestamp":[["at-least","0"]]}],)"
        R"("select":["fingerprint"],"group":["fingerprint"],)"
        R"("fold":{"timestamp":[["range"],["bin",4]]},)"
        R"("order":[{"name":"fingerprint","ordering":"descending"}],)"
        R"("limit":10,"offset":0})"},
    {"/api/workflow?universe=alpha&project=web", caller::member,
        R"({"type":"jira","configuration":{"a":1}})"},
    // The configuration types' JSON columns, sent as JSON values (a text
    // column stores a value's JSON text).
    {"/api/mox", caller::admin,
        R"({"actions":[{"action":"create","type":"configuration/project_retention",)"
        R"("object":{"project":$project,"rules":)" JSON_ROUTES_RULES "}}]}"},
    {"/api/mox", caller::admin,
        R"({"actions":[{"action":"create","type":"configuration/universe_retention",)"
        R"("object":{"universe":$universe,"rules":)" JSON_ROUTES_RULES "}}]}"},
    {"/api/mox", caller::superuser,
        R"({"actions":[{"action":"create","type":"configuration/limits",)"
        R"("object":{"universe":$universe,"definition":{"debug":false,)"
        R"("submissions":{"period":"month","day":1,"limit":[900,1000]}},)"
        R"("metadata":{}}}]})"},
    {"/api/mox", caller::member,
        R"({"actions":[{"action":"create","type":"configuration/deduplication",)"
        R"("object":{"project":$project,"name":"d1","owner":$uid,)"
        R"("rules":[{"actions":"i","function":"^f$"}],"enabled":1,)"
        R"("priority":1,"languages":"c","platforms":"linux"}}]})"},
    {"/api/mox", caller::member,
        R"({"actions":[{"action":"create","type":"configuration/token",)"
        R"("object":{"id":"0a","project":$project,"owner":$uid,)"
        R"("metadata":{"buckets":{"b":{"timeout":60,"attributes":["a"],)"
        R"("set":{"k":"v"}}}}}}]})"},
    {"/api/mox", caller::member,
        R"({"actions":[{"action":"create","type":"configuration/report",)"
        R"("object":{"id":0,"owner":$uid,"project":$project,"title":"t",)"
        R"("period":"week","day":1,"hour":9,"timezone":"Europe/Oslo",)"
        R"("widgets":{"top":[{"name":"n"}]},"include_users":0}}]})"},
    {"/api/mox", caller::member,
        R"({"actions":[{"action":"create","type":"configuration/query",)"
        R"("object":{"name":"q2","project":$project,"owner":$uid,)"
        R"("queries":{"a":{"query":{},"payload":{}}}}}]})"},
    {"/api/mox", caller::member,
        R"({"actions":[{"action":"create","type":"configuration/resource_override",)"
        R"("object":{"uid":$uid,"universe":$universe,"name":"early_access",)"
        R"("value":true,"owner":$uid}}]})"},
    {"/api/mox", caller::member,
        R"({"actions":[{"action":"create","type":"configuration/watcher_new",)"
        R"("object":{"name":"w1","project":$project,"owner":$uid,)"
        R"("event_type":"object","action":"/bin/true","action_type":"script",)"
        R"("period":300,"sum":1,"settings":{"a":{"b":1}}}}]})"},
    {"/api/mox", caller::member,
        R"({"actions":[{"action":"modify","type":"configuration/project",)"
        R"("key":{"pid":99},"fields":{"name":"web"},"cascade":true},)"
        R"({"action":"schema","model":"configuration"}]})"},
    {"/api/mox", caller::member,
        R"({"actions":[{"action":"get","type":"configuration/project",)"
        R"("key":{"pid":99}},{"action":"delete","type":"configuration/project",)"
        R"("key":{"pid":99},"cascade":false}]})"},
};

// What replaces a member.
enum class confusion { null, number, string, array, object, long_string };
inline const confusion kConfusions[] = {confusion::null, confusion::number,
    confusion::string, confusion::array, confusion::object,
    confusion::long_string};
// 1 MB: within the engine's 1 MiB body limit, so that it reaches the
// handler.
constexpr size_t kLongString = 1000000;

inline const char *
confusion_name(confusion c)
{
	switch (c) {
	case confusion::null:
		return "null";
	case confusion::number:
		return "number";
	case confusion::string:
		return "string";
	case confusion::array:
		return "array";
	case confusion::object:
		return "object";
	case confusion::long_string:
		return "1 MB string";
	}
	return "?";
}

inline json_object *
confusion_value(confusion c)
{
	switch (c) {
	case confusion::null:
		return nullptr;
	case confusion::number:
		return json_object_new_int(7);
	case confusion::string:
		return json_object_new_string("x");
	case confusion::array:
		return json_object_new_array();
	case confusion::object:
		return json_object_new_object();
	case confusion::long_string: {
		std::string text(kLongString, 'a');
		return json_object_new_string_len(
		    text.data(), (int)text.size());
	}
	}
	return nullptr;
}

// A member's place: keys of objects and indexes of arrays, from the root.
using member_path = std::vector<std::string>;

inline std::string
path_text(const member_path &p)
{
	std::string s;
	for (const auto &k : p)
		s += (s.empty() ? "" : ".") + k;
	return s;
}

// Every member of the document, depth first: object members, and the
// elements of arrays.
inline void
member_paths(json_object *v, member_path &at, std::vector<member_path> &out)
{
	if (json_object_is_type(v, json_type_object)) {
		json_object_object_foreach(v, key, child)
		{
			at.push_back(key);
			out.push_back(at);
			member_paths(child, at, out);
			at.pop_back();
		}
	} else if (json_object_is_type(v, json_type_array)) {
		for (size_t i = 0; i < json_object_array_length(v); i++) {
			at.push_back(std::to_string(i));
			out.push_back(at);
			member_paths(json_object_array_get_idx(v, i), at, out);
			at.pop_back();
		}
	}
}

inline std::vector<member_path>
member_paths(const std::string &body)
{
	std::vector<member_path> out;
	json_object *doc = json_tokener_parse(body.c_str());
	member_path at;
	member_paths(doc, at, out);
	json_object_put(doc);
	return out;
}

// The body with the member at `path` replaced by `value` (taken over);
// the body unchanged when the path is not there.
inline std::string
replaced(const std::string &body, const member_path &path, json_object *value)
{
	json_object *doc = json_tokener_parse(body.c_str());
	json_object *parent = doc;
	for (size_t i = 0; parent != nullptr && i + 1 < path.size(); i++) {
		json_object *next = nullptr;
		if (json_object_is_type(parent, json_type_object))
			json_object_object_get_ex(
			    parent, path[i].c_str(), &next);
		else if (json_object_is_type(parent, json_type_array))
			next = json_object_array_get_idx(
			    parent, std::stoul(path[i]));
		parent = next;
	}
	if (parent != nullptr && json_object_is_type(parent, json_type_object))
		json_object_object_add(parent, path.back().c_str(), value);
	else if (parent != nullptr &&
	    json_object_is_type(parent, json_type_array))
		json_object_array_put_idx(
		    parent, std::stoul(path.back()), value);
	else
		json_object_put(value);
	std::string text = doc != nullptr
	    ? json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN)
	    : body;
	json_object_put(doc);
	return text;
}

inline std::string
substitute(std::string s, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;
	     at += to.size())
		s.replace(at, from.size(), to);
	return s;
}

} // namespace json_routes
