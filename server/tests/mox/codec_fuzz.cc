// The JSON codecs of every configuration type on outside input: each mode of
// the decoder, then the encoder, whose text must parse back with the same
// values.

#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/cbuf.h"
#include "base/json_access.h"
#include "mox/configuration/model.h"
#include "mox/engine.h"

namespace {

bool
model_ready()
{
	static bool ready = [] {
		mox_engine_init();
		mox_model_configuration_register();
		return true;
	}();
	return ready;
}

void
round_trip(const mox_type_info_t *t, mox_object_header_t *o)
{
	rvl_cbuf_t *b = rvl_cbuf_create(0);
	mox_reference_t r = {o};
	if (!mox_object_to_json(&b, &r))
		abort();
	json_object *j = json_tokener_parse(rvl_cbuf_memory(b, nullptr));
	if (j == nullptr)
		abort(); // the encoder wrote something that is not JSON
	for (size_t i = 0; i < t->n_columns; i++) {
		const mox_column_t *c = &t->columns[i];
		json_object *m = nullptr;
		if (!json_object_object_get_ex(j, c->name, &m))
			abort();
		if (c->kind != MOX_KIND_TEXT || (c->flags & MOX_W_HIDDEN))
			continue;
		const char *want = *mox_field_text(o, c);
		if (want == nullptr
		        ? m != nullptr
		        : strcmp(json_object_get_string(m), want) != 0)
			abort(); // a text did not survive its escaping
	}
	json_object_put(j);
	rvl_cbuf_destroy(b);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	model_ready();
	json_object *json =
	    rvl_json_parse_len(reinterpret_cast<const char *>(data), size);
	if (json == nullptr)
		return 0;
	const unsigned int modes[] = {
	    MOX_JSON_FULL, MOX_JSON_KEY, MOX_JSON_MUTATION};
	for (int i = 0; i < MOX_CONFIGURATION_TYPE_COUNT; i++) {
		const mox_type_info_t *t = &mox_configuration_types()[i];
		for (unsigned int mode : modes) {
			mox_error_t error = {};
			mox_object_header_t *o =
			    mox_object_from_json(t->path, json, mode, &error);
			if (o == nullptr) {
				if (error.message == nullptr)
					abort(); // a refusal always says why
				continue;
			}
			round_trip(t, o);
			mox_object_destroy(o);
		}
	}
	json_object_put(json);
	return 0;
}
