// Submission buckets: definitions, counted attribute tuples, bucket tokens
// and their lifetimes.
//
// A bucket's current token is replaced when it has expired; the superseded
// one keeps matching for another `timeout` seconds and is then removed
// (checked whenever tokens are looked up or made). A bucket lives as long
// as its API token or any of its tokens, whichever is longer.

#include "tenancy/sbkt.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <json-c/json.h>

#include "base/cbuf.h"
#include "base/digest.h"
#include "base/escape.h"
#include "base/invariant.h"
#include "base/log.h"
#include "objstore/object_writer.h"

namespace {

constexpr uint32_t default_timeout = 60;
constexpr uint32_t max_timeout = 3599;
constexpr size_t token_text_length = 2 * RVL_SHA256_LEN;

struct sb_value {
	std::atomic<uint64_t> count{0};
};

struct sb_impl {
	std::string name;
	std::vector<std::string> attributes;
	std::vector<std::pair<std::string, std::string>> set;
	uint32_t timeout = default_timeout;
	std::atomic<bool> deleted{false};

	std::mutex mu; // the values and the current token
	std::unordered_map<std::string, std::unique_ptr<sb_value>> values;
	std::vector<std::string> order; // tuples, oldest first
	std::string current;            // hexadecimal token, empty for none
	uint64_t current_expires = 0;

	sb_value *
	value_for(const std::string &tuple)
	{
		std::lock_guard<std::mutex> g(mu);
		auto &slot = values[tuple];
		if (slot == nullptr) {
			slot = std::make_unique<sb_value>();
			order.push_back(tuple);
		}
		return slot.get();
	}
};

// A bucket token of the process-wide table.
struct sb_token {
	std::shared_ptr<sb_impl> sb;
	uint64_t expires;
	uint64_t remove_after; // 0 while it is its bucket's current token
};

struct {
	std::mutex mu;
	std::unordered_map<std::string, sb_token> tokens;
} sb_map;

std::atomic<const rvl_sbkt_store_ops_t *> store_ops;
std::atomic<rvl_sbkt_clock_fn *> clock_fn;

uint64_t
now()
{
	rvl_sbkt_clock_fn *fn = clock_fn.load(std::memory_order_acquire);
	return fn != nullptr ? fn() : (uint64_t)time(nullptr);
}

// Drops superseded tokens whose grace has passed; sb_map.mu held.
void
purge_locked(uint64_t t)
{
	for (auto it = sb_map.tokens.begin(); it != sb_map.tokens.end();) {
		if (it->second.remove_after != 0 &&
		    it->second.remove_after <= t) {
			rvl_log(RVL_LOG_DEBUG,
			    "submission bucket timer has fired\n");
			it = sb_map.tokens.erase(it);
		} else {
			++it;
		}
	}
}

// "[" + each value as a JSON string, or null, + "]". Values are escaped, so
// that api/bucket, which writes the text as it is, stays valid JSON.
template <class Lookup>
std::string
tuple_text(const sb_impl &sb, Lookup lookup)
{
	std::string t = "[";
	for (size_t i = 0; i < sb.attributes.size(); i++) {
		if (i > 0)
			t += ',';
		std::optional<std::string> v = lookup(sb.attributes[i]);
		char *escaped = nullptr;
		if (v && rvl_string_json_escape(&escaped, v->c_str())) {
			t += "\"";
			t += escaped;
			t += "\"";
		} else {
			t += "null";
		}
		free(escaped);
	}
	return t + "]";
}

// The bucket's valid current token, made anew when it has expired.
bool
current_token(const std::shared_ptr<sb_impl> &sb, std::string *out)
{
	uint64_t t = now();
	std::lock_guard<std::mutex> g(sb->mu);
	if (!sb->current.empty() && sb->current_expires > t) {
		*out = sb->current;
		return true;
	}
	std::lock_guard<std::mutex> m(sb_map.mu);
	purge_locked(t);
	std::string fresh;
	do {
		rvl_sha256_t digest;
		if (!rvl_sha256_gen(&digest))
			return false;
		char hex[token_text_length + 1];
		rvl_sha256_to_string(hex, &digest);
		fresh = hex;
	} while (sb_map.tokens.count(fresh) != 0);
	sb_map.tokens[fresh] = sb_token{sb, t + sb->timeout, 0};
	rvl_log(RVL_LOG_DEBUG, "Generated token %s\n", fresh.c_str());
	if (!sb->current.empty()) {
		rvl_log(RVL_LOG_DEBUG, "unlinking submission bucket token %s\n",
		    sb->current.c_str());
		auto old = sb_map.tokens.find(sb->current);
		if (old != sb_map.tokens.end())
			old->second.remove_after = t + sb->timeout;
	}
	sb->current = fresh;
	sb->current_expires = t + sb->timeout;
	*out = fresh;
	return true;
}

bool
is_hex_token(const char *s)
{
	if (s == nullptr || strlen(s) != token_text_length)
		return false;
	for (const char *p = s; *p != '\0'; p++)
		if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') ||
		        (*p >= 'A' && *p <= 'F')))
			return false;
	return true;
}

bool
parse(sb_impl *sb, json_object *json, rvl_error_t *error)
{
	json_object *v;
	if (json_object_object_get_ex(json, "timeout", &v)) {
		int64_t t = json_object_get_int64(v);
		if (!json_object_is_type(v, json_type_int) || t < 1 ||
		    t > max_timeout)
			return rvl_error_client_set(
			    error, "timeout must be > 0 and < 3600", EINVAL);
		sb->timeout = (uint32_t)t;
	}
	if (!json_object_object_get_ex(json, "attributes", &v))
		return rvl_error_client_set(
		    error, "attributes field is required", EINVAL);
	if (!json_object_is_type(v, json_type_array) ||
	    json_object_array_length(v) == 0)
		return rvl_error_client_set(error,
		    "one or more attribute names required in an array", EINVAL);
	for (size_t i = 0; i < json_object_array_length(v); i++) {
		json_object *a = json_object_array_get_idx(v, i);
		if (!json_object_is_type(a, json_type_string))
			return rvl_error_client_set(
			    error, "failed to extract string", EINVAL);
		if (json_object_get_string_len(a) == 0)
			return rvl_error_client_set(
			    error, "attribute name cannot be empty", EINVAL);
		sb->attributes.emplace_back(json_object_get_string(a));
	}
	if (json_object_object_get_ex(json, "set", &v)) {
		if (!json_object_is_type(v, json_type_object))
			return rvl_error_client_set(
			    error, "set must be a JSON object", EINVAL);
		json_object_object_foreach(v, key, value)
		{
			if (!json_object_is_type(value, json_type_string))
				return rvl_error_client_set(error,
				    "attribute value must be string", EINVAL);
			sb->set.emplace_back(
			    key, json_object_get_string(value));
		}
	}
	return true;
}

} // namespace

struct rvl_sb {
	std::shared_ptr<sb_impl> impl;
};

void
rvl_sbkt_subsystem_init(void)
{
	std::lock_guard<std::mutex> g(sb_map.mu);
	sb_map.tokens.reserve(1024);
}

void
rvl_sbkt_store_ops_set(const rvl_sbkt_store_ops_t *ops)
{
	store_ops.store(ops, std::memory_order_release);
}

void
rvl_sbkt_clock_set(rvl_sbkt_clock_fn *fn)
{
	clock_fn.store(fn, std::memory_order_release);
}

rvl_sb_t *
rvl_sbkt_from_json(const char *name, json_object *json, rvl_error_t *error)
{
	auto *sb = new (std::nothrow) rvl_sb();
	if (sb == nullptr) {
		rvl_error_set(error, "allocation failure", ENOMEM);
		return nullptr;
	}
	sb->impl = std::make_shared<sb_impl>();
	sb->impl->name = name != nullptr ? name : "";
	if (!json_object_is_type(json, json_type_object)) {
		rvl_error_client_set(
		    error, "attributes field is required", EINVAL);
		delete sb;
		return nullptr;
	}
	if (!parse(sb->impl.get(), json, error)) {
		delete sb;
		return nullptr;
	}
	rvl_log(RVL_LOG_DEBUG, "[%p] Submission bucket [%s] created.\n",
	    (void *)sb, sb->impl->name.c_str());
	return sb;
}

void
rvl_sbkt_destroy(rvl_sb_t *sb)
{
	if (sb == nullptr)
		return;
	rvl_log(RVL_LOG_DEBUG, "SB: %p\n", (void *)sb);
	sb->impl->deleted = true;
	{
		std::lock_guard<std::mutex> g(sb_map.mu);
		for (auto it = sb_map.tokens.begin();
		     it != sb_map.tokens.end();)
			it = it->second.sb == sb->impl ? sb_map.tokens.erase(it)
			                               : std::next(it);
	}
	// The record itself lives on while a token lookup still holds it.
	delete sb;
}

bool
rvl_sbkt_print(rvl_cbuf_t **cbuf, rvl_sb_t *sb, const rvl_object_writer_t *w)
{
	const std::shared_ptr<sb_impl> &impl = sb->impl;
	if (impl->deleted)
		return true;
	std::string tuple = tuple_text(
	    *impl, [w](const std::string &a) -> std::optional<std::string> {
		    const char *v;
		    size_t len;
		    if (!rvl_object_writer_str_get(&v, &len, w, a.c_str()))
			    return std::nullopt;
		    return std::string(v, len);
	    });
	rvl_log(RVL_LOG_DEBUG, "key: %s\n", tuple.c_str());
	sb_value *value = impl->value_for(tuple);
	rvl_cbuf_printf(cbuf,
	    "\"%s\":{\"count\":%lu,\"token\":", impl->name.c_str(),
	    (unsigned long)value->count.load());
	std::string token;
	if (!current_token(impl, &token)) {
		rvl_log(RVL_LOG_ERROR,
		    "failed to generate submission bucket token: %s",
		    rvl_strerror(errno));
		rvl_cbuf_printf(cbuf, "null}");
		return false;
	}
	rvl_cbuf_printf(cbuf, "\"%s\"}", token.c_str());
	return true;
}

void
rvl_sbkt_action(void *project, uint64_t oid, const char *token)
{
	rvl_log(RVL_LOG_DEBUG, "Attempted authentication of %s\n", token);
	std::shared_ptr<sb_impl> sb;
	if (is_hex_token(token)) {
		std::string key(token);
		for (char &c : key)
			c = (char)tolower((unsigned char)c);
		std::lock_guard<std::mutex> g(sb_map.mu);
		purge_locked(now());
		auto it = sb_map.tokens.find(key);
		if (it != sb_map.tokens.end())
			sb = it->second.sb;
	}
	if (sb == nullptr) {
		rvl_log(RVL_LOG_DEBUG,
		    "No submission bucket found for token %s\n", token);
		return;
	}
	rvl_log(RVL_LOG_DEBUG, "Submission bucket found for token %s\n", token);
	const rvl_sbkt_store_ops_t *ops =
	    store_ops.load(std::memory_order_acquire);
	rvl_assert(
	    ops != nullptr && "projects have not installed the bucket store");
	std::string tuple = tuple_text(
	    *sb, [&](const std::string &a) -> std::optional<std::string> {
		    char text[4096];
		    if (!ops->string_value(
		            project, a.c_str(), oid, text, sizeof text))
			    return std::nullopt;
		    return std::string(text);
	    });
	sb_value *value = sb->value_for(tuple);
	rvl_log(RVL_LOG_DEBUG, "Found match %p\n", (void *)value);
	value->count.fetch_add(1);
	for (const auto &[attribute, v] : sb->set) {
		rvl_error_t ignored;
		ops->store_str(
		    project, attribute.c_str(), oid, v.c_str(), &ignored);
	}
}

bool
rvl_sbkt_render_json(rvl_cbuf_t **cbuf, const rvl_sb_t *sb)
{
	sb_impl &impl = *sb->impl;
	unsigned int references = 1;
	{
		std::lock_guard<std::mutex> g(sb_map.mu);
		purge_locked(now());
		for (const auto &[key, t] : sb_map.tokens)
			if (t.sb == sb->impl && t.remove_after != 0)
				references++;
	}
	bool ok = rvl_cbuf_printf(cbuf,
	              "{\"name\":\"%s\",\"references\":%u,\"deleted\":%u,"
	              "\"timeout\":%u,\"attributes\":[",
	              impl.name.c_str(), references, impl.deleted ? 1u : 0u,
	              impl.timeout) >= 0;
	for (size_t i = 0; ok && i < impl.attributes.size(); i++) {
		char *q;
		if (!rvl_string_quote_escape(&q, impl.attributes[i].c_str()))
			return false;
		ok =
		    rvl_cbuf_printf(cbuf, "%s\"%s\"", i > 0 ? "," : "", q) >= 0;
		free(q);
	}
	std::lock_guard<std::mutex> g(impl.mu);
	// Before the first synchronous reply there is no token yet.
	if (impl.current.empty())
		ok = ok &&
		    rvl_cbuf_printf(cbuf, "],\"token\":null,\"values\":[") >= 0;
	else
		ok = ok &&
		    rvl_cbuf_printf(cbuf,
		        "],\"token\":{\"value\":\"%s\",\"expiry\":%lu},"
		        "\"values\":[",
		        impl.current.c_str(),
		        (unsigned long)impl.current_expires) >= 0;
	for (size_t i = impl.order.size(); ok && i-- > 0;)
		ok = rvl_cbuf_printf(cbuf, "%s{\"value\":%s,\"count\":%lu}",
		         i + 1 < impl.order.size() ? "," : "",
		         impl.order[i].c_str(),
		         (unsigned long)impl.values[impl.order[i]]
		             ->count.load()) >= 0;
	return ok && rvl_cbuf_printf(cbuf, "]}") >= 0;
}
