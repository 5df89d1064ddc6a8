// Configuration documents come from the operator's file, but every block is
// read through the same typed getters and level lists: whatever shape a key
// has, each getter answers or fails cleanly, and a level list either sets a
// mask or is refused.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "fuzz_support.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/string_array.h"

namespace {

const char *const kKeys[] = {"configuration", "varprefix", "log", "levels",
    "stderr_levels", "prefix", "pu", "count", "timeout", "cache", "size",
    "enabled", "list", "0", ""};

bool
count_element(
    struct json_object *, size_t index, size_t count, void *arg, rvl_error_t *)
{
	if (index >= count)
		abort(); // the callback is told where it is in the array
	++*static_cast<size_t *>(arg);
	return true;
}

// Asks one object for every key in every type.
void
read_block(struct json_object *block)
{
	rvl_error_t e;
	for (const char *key : kKeys) {
		const char *s;
		size_t len;
		int32_t i;
		uint32_t u;
		bool b;
		struct json_object *child;
		if (rvl_json_get_string(&s, block, key, &e) && s == nullptr)
			abort();
		if (rvl_json_get_string_len(&s, &len, block, key, &e) &&
		    strlen(s) > len)
			abort();
		rvl_json_get_int(&i, block, key, &e);
		rvl_json_get_uint(&u, block, key, &e);
		rvl_json_get_bool(&b, block, key, &e);
		rvl_json_get_object(&child, block, key, &e);
		if (rvl_json_get_array(&child, block, key, &e)) {
			size_t n = json_object_array_length(child);
			for (size_t k = 0; k <= n && k < 8; k++) {
				int64_t i64;
				uint64_t u64;
				rvl_json_array_get_int64(child, k, &i64);
				rvl_json_array_get_uint64(child, k, &u64);
			}
		}
		size_t seen = 0;
		rvl_json_get_obj_array(count_element, &seen, block, key, &e);
		struct rvl_string_array strings;
		rvl_string_array_init(&strings);
		if (rvl_json_get_string_array(&strings, block, key, &e))
			for (size_t k = 0; k < rvl_string_array_count(&strings);
			     k++)
				if (strings.strings[k] == nullptr)
					abort();
		rvl_string_array_deinit(&strings);

		struct json_object *v;
		if (json_object_object_get_ex(block, key, &v)) {
			rvl_json_as_bool(v, &b);
			uint32_t mask = 0;
			rvl_log_read_levels(v, &mask);
		}
		rvl_try_read_json_bool(block, key, 0);
	}
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The level readers report refusals on standard error; keep it quiet.
	rvl_fuzz_quiet();

	std::string text(reinterpret_cast<const char *>(data), size);
	struct json_object *doc = rvl_json_parse_len(text.data(), text.size());
	if (doc == nullptr)
		return 0;
	if (json_object_is_type(doc, json_type_object)) {
		read_block(doc);
		json_object_object_foreach(doc, key, value)
		{
			(void)key;
			if (json_object_is_type(value, json_type_object))
				read_block(value);
		}
	}
	json_object_put(doc);
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const char *seeds[] = {
	    "{\"configuration\": \"/var/lib/ravlend/config.db\", "
	    "\"varprefix\": \"/run/r\","
	    " \"log\": {\"levels\": [\"all\", \"debug\"], \"stderr_levels\": "
	    "[\"none\", \"Error\"],"
	    " \"prefix\": \"ravlend\", \"print_stderr\": true, "
	    "\"include_pid\": 1}}",
	    "{\"pu\": {\"count\": 4, \"timeout\": -1, \"enabled\": \"true\"},"
	    " \"cache\": {\"size\": 4294967296, \"list\": [1, -2, "
	    "18446744073709551615, null, {}]}}",
	    "{\"levels\": [\"warning\", 3], \"list\": [{\"a\": 1}, {\"b\": 2}, "
	    "null, {\"c\": 3}],"
	    " \"enabled\": 0, \"0\": [\"x\", \"y\"], \"\": false}",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}
