#pragma once
// Who may do what through api/mox: one table of user kind x type x action
// with the expected result, run in process (api_test.cc) and against the
// real program's administration listener (daemon_api_test.cc).
//
// The cast: in universe "acme" a superuser "root", an "admin", a "member"
// and a "guest"; in "other" an administrator "stranger"; a project "app" of
// acme owned by member; one SMTP setting. "none" is a request from
// loopback without any credential. In an action, $acme and $other stand
// for the universe ids and $<kind> for that user's uid.

#include <stdint.h>

#include <json-c/json.h>

#include <map>
#include <string>

#include "../http/http_client.h"

namespace mox_test {

// The first result of an api/mox reply.
struct outcome {
	int code = -1;
	std::string text;
	int count = -1; // elements of an array "result"
	std::string result;
};

inline outcome
first_result(const http_response &r)
{
	outcome o;
	json_object *j = json_tokener_parse(r.body.c_str());
	json_object *results, *first, *v;
	if (j == nullptr ||
	    !json_object_object_get_ex(j, "results", &results) ||
	    (first = json_object_array_get_idx(results, 0)) == nullptr) {
		o.text =
		    "no result: " + std::to_string(r.status) + " " + r.body;
		json_object_put(j);
		return o;
	}
	if (json_object_object_get_ex(first, "code", &v))
		o.code = json_object_get_int(v);
	if (json_object_object_get_ex(first, "text", &v))
		o.text = json_object_get_string(v);
	if (json_object_object_get_ex(first, "result", &v)) {
		if (json_object_is_type(v, json_type_array))
			o.count = (int)json_object_array_length(v);
		o.result =
		    json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
	}
	json_object_put(j);
	return o;
}

struct matrix_row {
	const char *kind;
	const char *action;
	int code;
	const char *text;
	int count; // -1: not checked
};

// Who may do what: user kind x type x action. Rows run in order on one
// graph, so a row sees what earlier rows changed.
inline const matrix_row kMatrix[] = {
    // Creating: guests nothing, server-wide types superusers only, a
    // tenant only its own objects, users by administrators only and never
    // above their own standing.
    {"guest", R"({"action":"create","type":"configuration/project",
	    "object":{"universe":$acme,"name":"gg","owner":$guest}})",
        1, "permission denied", 0},
    {"member", R"({"action":"create","type":"configuration/listener",
	    "object":{"id":0,"groupname":"x","protocol":1,"type":"http/console",
	    "address":"127.0.0.1","service":"1","backlog":1,"undeletable":0}})",
        1, "permission denied", 0},
    {"admin", R"({"action":"create","type":"configuration/universe",
	    "object":{"name":"third"}})",
        1, "permission denied", 0},
    {"admin", R"({"action":"create","type":"configuration/smtp",
	    "object":{"id":7,"mail_from":"a@b.c","server":"smtp://x"}})",
        1, "permission denied", 0},
    {"member", R"({"action":"create","type":"configuration/project",
	    "object":{"universe":$other,"name":"mm","owner":$member}})",
        1, "cannot create object in another tenant", 0},
    {"member", R"({"action":"create","type":"configuration/project",
	    "object":{"universe":$acme,"name":"mine","owner":$member}})",
        0, "success", -1},
    {"member", R"({"action":"create","type":"configuration/project",
	    "object":{"universe":$acme,"name":"theirs","owner":$admin}})",
        1, "permission denied", 0},
    {"member", R"({"action":"create","type":"configuration/users",
	    "object":{"username":"m2","email":"m2@x.test","method":"password",
	    "password":"70617373776f726431","universe":$acme,"superuser":0,
	    "role":"guest"}})",
        1, "permission denied", 0},
    {"admin", R"({"action":"create","type":"configuration/users",
	    "object":{"username":"su2","email":"su2@x.test","method":"password",
	    "password":"70617373776f726431","universe":$acme,"superuser":1}})",
        1, "permission denied", 0},
    {"admin", R"({"action":"create","type":"configuration/users",
	    "object":{"username":"a2","email":"a2@x.test","method":"password",
	    "password":"70617373776f726431","universe":$acme,"superuser":0,
	    "role":"admin"}})",
        0, "success", -1},
    {"root", R"({"action":"create","type":"configuration/users",
	    "object":{"username":"su3","email":"su3@x.test","method":"password",
	    "password":"70617373776f726431","universe":$other,"superuser":1}})",
        0, "success", -1},
    {"none", R"({"action":"create","type":"configuration/universe",
	    "object":{"name":"fourth"}})",
        0, "success", -1},

    // Changing: administrators change their tenant's accounts, but no
    // superuser's; members only their own, and never a role.
    {"admin", R"({"action":"modify","type":"configuration/users",
	    "key":{"username":"root","universe":$acme},
	    "fields":{"email":"evil@x.test"}})",
        1, "Permission denied.", 0},
    {"admin", R"({"action":"modify","type":"configuration/users",
	    "key":{"username":"member","universe":$acme},
	    "fields":{"email":"m@x.test"}})",
        0, "success", 0},
    {"member", R"({"action":"modify","type":"configuration/users",
	    "key":{"username":"member","universe":$acme},
	    "fields":{"email":"me@x.test"}})",
        0, "success", 0},
    {"member", R"({"action":"modify","type":"configuration/users",
	    "key":{"username":"admin","universe":$acme},
	    "fields":{"email":"a@x.test"}})",
        1, "Permission denied.", 0},
    {"member", R"({"action":"modify","type":"configuration/users",
	    "key":{"username":"member","universe":$acme},
	    "fields":{"role":"member"}})",
        1, "Permission denied.", 0},
    {"admin", R"({"action":"modify","type":"configuration/users",
	    "key":{"username":"member","universe":$acme},
	    "fields":{"superuser":1}})",
        1, "Permission denied.", 0},
    {"stranger", R"({"action":"modify","type":"configuration/project",
	    "key":{"universe":$acme,"name":"app"},"fields":{"owner":$stranger}})",
        1, "Permission denied.", 0},
    {"admin", R"({"action":"modify","type":"configuration/smtp",
	    "key":{"id":1},"fields":{"server":"smtp://y"}})",
        1, "Permission denied.", 0},

    // Deleting.
    {"admin", R"({"action":"delete","type":"configuration/users",
	    "key":{"username":"root","universe":$acme}})",
        1, "permission denied", 0},
    {"admin", R"({"action":"delete","type":"configuration/universe",
	    "key":{"name":"other"}})",
        1, "permission denied", 0},
    {"admin", R"({"action":"delete","type":"configuration/users",
	    "key":{"username":"stranger","universe":$other}})",
        1, "invalid namespace", 0},
    {"member", R"({"action":"delete","type":"configuration/users",
	    "key":{"username":"guest","universe":$acme}})",
        1, "permission denied", 0},
    {"admin", R"({"action":"delete","type":"configuration/users",
	    "key":{"username":"a2","universe":$acme}})",
        0, "success", 0},

    // Reading: the tenant's own objects; never mail or TLS settings
    // unless superuser.
    {"admin", R"({"action":"get","type":"configuration/users"})", 0, "success",
        4},
    {"guest", R"({"action":"get","type":"configuration/users"})", 0, "success",
        4},
    {"stranger", R"({"action":"get","type":"configuration/users"})", 0,
        "success", 2},
    {"guest", R"({"action":"get","type":"configuration/project"})", 0,
        "success", 2},
    {"stranger", R"({"action":"get","type":"configuration/project"})", 0,
        "success", 0},
    {"admin", R"({"action":"get","type":"configuration/smtp"})", 0, "success",
        0},
    {"admin", R"({"action":"get","type":"configuration/smtp",
	    "key":{"id":1}})",
        1, "object not found", 0},
    {"root", R"({"action":"get","type":"configuration/smtp"})", 0, "success",
        1},
    {"none", R"({"action":"get","type":"configuration/universe"})", 0,
        "success", 3},
};

// The action with its $ names replaced.
inline std::string
matrix_action(std::string action, const std::map<std::string, int64_t> &ids)
{
	// No name of the cast begins another.
	for (const auto &[name, id] : ids) {
		const std::string from = "$" + name;
		for (size_t at; (at = action.find(from)) != std::string::npos;)
			action.replace(at, from.size(), std::to_string(id));
	}
	return action;
}

} // namespace mox_test
