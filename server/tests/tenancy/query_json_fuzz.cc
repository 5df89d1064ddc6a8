// Query documents come from clients: whatever parses as JSON is compiled,
// first in validation mode and then into a machine over a small database,
// and run. Validation accepts everything the machine accepts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

#include "../temp_dir.h"
#include "fuzz_support.h"
#include "tenancy/query_json.h"

namespace {

rvldb *
database()
{
	static rvldb *db = [] {
		static rvldb_allocator a;
		a.memory.malloc = malloc;
		a.memory.realloc = [](void *p, size_t, size_t n, bool) {
			return realloc(p, n);
		};
		a.memory.free = [](void *p, size_t, bool) { free(p); };
		a.smr.call = [](rvldb_smr_cb_t *cb, void *p) { cb(p); };
		rvldb_error e = {};
		if (!rvldb_init(&a, &e))
			abort();
		static rvl_test::TempDir scratch;
		rvldb *d = rvldb_open(
		    scratch.file("db").c_str(), RVLDB_OPEN_RECOVER, &e);
		if (d == nullptr)
			abort();
		rvldb_column_open(d, "hostname", nullptr,
		    RVLDB_COLUMN_T_DICTIONARY, RVLDB_OPEN_CREATE, nullptr, &e);
		rvldb_column_open(d, "n", nullptr, RVLDB_COLUMN_T_U64,
		    RVLDB_OPEN_CREATE, nullptr, &e);
		for (uint64_t r = 1; r < 20; r++) {
			rvldb_string_put(
			    d, "hostname", r % 3 ? "a" : "bb", {r}, &e);
			rvldb_string_put(
			    d, "n", std::to_string(r * 7).c_str(), {r}, &e);
		}
		return d;
	}();
	return db;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	std::string text(reinterpret_cast<const char *>(data), size);
	json_object *doc = rvl_rvldb_json_parse(text.c_str());
	if (doc == nullptr)
		return 0;
	rvldb_error e = {};
	bool valid = rvl_rvldb_json_validate(doc, &e);

	rvldb_qvm *q = rvldb_qvm_create(database(), &e);
	rvl_rvldb_compile c;
	rvl_rvldb_compile_init(&c, q);
	c.may_write = true;
	if (rvl_rvldb_parse(&c, doc, &e)) {
		if (!valid)
			abort();
		// Merges and assignments would change the shared database.
		if (q->merge.n_fingerprints == 0 &&
		    q->set.actions.n_columns == 0 && rvldb_qvm_execute(q, &e)) {
			rvldb_qvm_pp *pp =
			    rvldb_qvm_pp_create(q, RVLDB_QVM_P_JSON,
			        c.projection.names, c.projection.length, &e);
			char *out = nullptr;
			if (pp != nullptr && rvldb_qvm_pp_asprint(pp, &out, &e))
				rvldb_qvm_pp_text_free(out);
			if (pp != nullptr)
				rvldb_qvm_pp_destroy(pp);
		}
	}
	rvl_rvldb_compile_deinit(&c);
	rvldb_qvm_destroy(q);
	json_object_put(doc);
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const char *seeds[] = {
	    "{}",
	    "{\"filter\":[{\"hostname\":[[\"contains\",\"a\"],[\"not-equal\","
	    "\"*\"]],\"n\":[[\"at-least\",\"3\"]]}],\"fold\":{\"n\":[[\"sum\"],"
	    "[\"bin\",32,0,100],[\"distribution\",3]]},\"group\":[\"hostname\"]"
	    ",\"order\":[{\"name\":\"n;0\",\"ordering\":\"descending\"}],"
	    "\"limit\":5,\"offset\":1}",
	    "{\"select\":[\"hostname\",\"n\"],\"order\":[{\"name\":\"n\"}],"
	    "\"seq\":3}",
	    "{\"filter\":[{\"hostname\":[[\"regular-expression\",\"^(a|b)+$\"],"
	    "[\"inverse-regular-expression\",\"x\"]]}],\"fold\":{\"hostname\":["
	    "[\"histogram\"],[\"unique\"],[\"head\"]]},}",
	    "{\"set\":{\"hostname\":null},\"actions\":{\"fingerprint\":[{"
	    "\"type\":\"merge\",\"arguments\":[\"a\",\"b\"]}]}}",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}
