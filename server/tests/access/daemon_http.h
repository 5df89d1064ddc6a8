#pragma once
// What the access tests on the real ravlend share: api/mox requests and
// their per-action results, the configuration schema, password logins over
// HTTP, and the loader's readiness.

#include <unistd.h>

#include <json-c/json.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../http/http_client.h"
#include "../http/json_doc.h"
#include "hex.h"

namespace access_test {

// A peer that is neither 127.0.0.1 nor one of the host's own addresses:
// the loopback and trusted-address rule does not let it in.
inline const char kOutside[] = "127.0.0.2";
inline const char kForm[] =
    "Content-Type: application/x-www-form-urlencoded\r\n";

// Generous: password hashing is slow on purpose, more so under the
// sanitizers on a busy machine.
constexpr int kSlowMs = 180000;

inline http_response
request(uint16_t port, const std::string &method, const std::string &path,
    const std::string &body = "", const std::string &headers = "",
    const std::string &from = kOutside)
{
	http_client c(port, "", kSlowMs, from);
	return c.request(method, path, body, headers);
}

// What a browser sends from the console's own page: the session cookie
// and the page's origin (http_client names the host 127.0.0.1).
inline std::string
cookie(const std::string &session)
{
	return "Cookie: token=" + session + "\r\nOrigin: http://127.0.0.1\r\n";
}

inline http_response
mox(uint16_t port, const std::string &actions, const std::string &headers = "",
    const std::string &from = kOutside)
{
	return request(port, "POST", "/api/mox",
	    "{\"actions\":" + actions + "}", headers, from);
}

// Each action's "code" and "text", in order; empty when the body is not a
// configuration reply.
inline std::vector<std::pair<int, std::string>>
mox_outcomes(const http_response &r)
{
	std::vector<std::pair<int, std::string>> out;
	struct json_object *doc = json_tokener_parse(r.body.c_str()), *results;
	if (doc != nullptr &&
	    json_object_object_get_ex(doc, "results", &results)) {
		for (size_t i = 0; i < json_object_array_length(results); i++) {
			struct json_object *e =
			    json_object_array_get_idx(results, i);
			struct json_object *code, *text;
			json_object_object_get_ex(e, "code", &code);
			json_object_object_get_ex(e, "text", &text);
			out.emplace_back(json_object_get_int(code),
			    json_object_get_string(text));
		}
	}
	json_object_put(doc);
	return out;
}

// A member of the i-th action's result object, as text ("" when absent).
inline std::string
mox_result(const http_response &r, size_t i, const std::string &field)
{
	std::string value;
	struct json_object *doc = json_tokener_parse(r.body.c_str()), *v;
	if (doc != nullptr && json_object_object_get_ex(doc, "results", &v) &&
	    (v = json_object_array_get_idx(v, i)) != nullptr &&
	    json_object_object_get_ex(v, "result", &v) &&
	    json_object_object_get_ex(v, field.c_str(), &v))
		value = json_object_get_string(v);
	json_object_put(doc);
	return value;
}

// The session token of a password login, "" when refused.
inline std::string
login(uint16_t port, const std::string &universe, const std::string &user,
    const std::string &password, const std::string &from = kOutside)
{
	http_response r =
	    request(port, "POST", "/api/login?universe=" + universe,
	        "username=" + user + "&password=" + password, kForm, from);
	return r.status == 200 ? unquote(json_doc(r.body).at("token")) : "";
}

// api/is_configured once the start-up loader has finished (503 until then).
inline std::string
is_configured(uint16_t port)
{
	http_response r;
	for (int i = 0; i < 600; i++) {
		r = request(port, "GET", "/api/is_configured", "", "", "");
		if (r.status != 503)
			break;
		usleep(100000);
	}
	return r.body;
}

// What the server's schema says of every type: the columns that name
// another object (constraint words "references <type>..." or "owner", not
// on the type's own id) and the key columns ("primary").
struct schema_type {
	std::set<std::string> references, keys;
};

inline std::map<std::string, schema_type>
schema(uint16_t port, const std::string &headers,
    const std::string &from = kOutside)
{
	std::map<std::string, schema_type> out;
	http_response r = mox(port,
	    R"([{"action":"schema","model":"configuration"}])", headers, from);
	json_object *doc = json_tokener_parse(r.body.c_str()), *v;
	if (doc == nullptr || !json_object_object_get_ex(doc, "results", &v) ||
	    (v = json_object_array_get_idx(v, 0)) == nullptr ||
	    !json_object_object_get_ex(v, "result", &v)) {
		json_object_put(doc);
		ADD_FAILURE() << r.body;
		return out;
	}
	std::set<std::string> names;
	json_object_object_foreach(v, type_name, columns)
	{
		(void)columns;
		names.insert(type_name);
	}
	json_object_object_foreach(v, type, cols)
	{
		schema_type &t = out[type];
		json_object_object_foreach(cols, column, spec)
		{
			json_object *words;
			if (!json_object_object_get_ex(
			        spec, "constraints", &words))
				continue;
			bool own_id = false, refers = false;
			for (size_t i = 0; i < json_object_array_length(words);
			     i++) {
				std::string w = json_object_get_string(
				    json_object_array_get_idx(words, i));
				own_id |= w == "autoincrement";
				refers |= w == "owner";
				if (w == "primary")
					t.keys.insert(column);
				if (w.rfind("references ", 0) == 0 &&
				    names.count(w.substr(11, w.find('.') - 11)))
					refers = true;
			}
			if (refers && !own_id)
				t.references.insert(column);
		}
	}
	json_object_put(doc);
	return out;
}

// The api/mox action that creates a password user of the universe whose
// id `universe` gives, with `role` (an email of its name at x.test).
inline std::string
user_action(const std::string &name, const std::string &universe,
    const char *role, const char *password, bool superuser = false)
{
	return R"({"action":"create","type":"configuration/users","object":{)"
	       R"("username":")" +
	    name + R"(","email":")" + name +
	    R"(@x.test","method":"password","password":")" + hex(password) +
	    R"(","universe":)" + universe + R"(,"role":")" + role +
	    R"(","superuser":)" + (superuser ? "1" : "0") + "}}";
}

inline std::string
user_action(const std::string &name, int universe, const char *role,
    const char *password, bool superuser = false)
{
	return user_action(
	    name, std::to_string(universe), role, password, superuser);
}

// s with every `from` replaced by `to`.
inline std::string
replace_all(std::string s, const std::string &from, const std::string &to)
{
	for (size_t at = 0; (at = s.find(from, at)) != std::string::npos;
	     at += to.size())
		s.replace(at, from.size(), to);
	return s;
}

} // namespace access_test
