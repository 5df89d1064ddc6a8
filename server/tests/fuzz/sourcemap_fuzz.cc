// Converted source maps as the loader meets them on disk: any bytes, then
// lookups at every entry's own position and around it.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "symstore/sourcemap.h"

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	static const char *const seeds[] = {
	    "{\"files\": [\"main.js\"], \"mappings\": [[3, 10, 0, 12, 4, "
	    "\"init\"]]}",
	    "{\"files\": [\"a\", null, 3], \"mappings\": [[1, 0, 2, 1, 1, "
	    "null], null]}",
	    "{\"files\": [], \"mappings\": [[1, 2, 3], \"x\", "
	    "[18446744073709551615, 0, 0, 0, 0, 0]]}",
	    "{\"files\": [\"a.js\"], \"mappings\": [[1, 0, 0, 1, 1, null], "
	    "[1, 4], [1, 5, 0, 2, 1, \"f\"], [1, 5], [2, 0]]}",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	if (size > 1 << 16)
		return 0;
	std::string path = rvl_fuzz_scratch_dir() + "/input.sourcemap";
	FILE *f = fopen(path.c_str(), "w");
	if (f == nullptr)
		return 0;
	fwrite(data, 1, size, f);
	fclose(f);
	rvl_sourcemap_mapping_t *m =
	    rvl_sourcemap_mapping_from_file(path.c_str());
	if (m == nullptr)
		return 0;
	// The entry that covers a position: the last at or before it, from
	// entry `from` (at or before it) on; a result only when it is on the
	// position's line and maps to a source.
	const size_t n = m->number_of_elements;
	auto covered = [&](const rvl_sourcemap_obfuscated_location_t &at,
	                   size_t from) {
		size_t k = from;
		while (k + 1 < n &&
		    rvl_sourcemap_original_location_cmp(
		        &m->elements[k + 1]->obfuscated, &at) <= 0)
			k++;
		return m->elements[k]->obfuscated.line == at.line &&
		    !m->elements[k]->unmapped;
	};
	for (size_t i = 0; i < n; i++) {
		rvl_sourcemap_obfuscated_location_t at =
		    m->elements[i]->obfuscated;
		const rvl_sourcemap_original_location_t *o =
		    rvl_sourcemap_deobfuscate(m, &at);
		// Every entry is found at its own position, but one of no source.
		if ((o != nullptr) != covered(at, i))
			abort();
		if (o != nullptr && o->file != nullptr)
			(void)strlen(o->file);
		// A column inside the segment is found on the same line.
		if (at.column == UINT64_MAX)
			continue;
		at.column++;
		if ((rvl_sourcemap_deobfuscate(m, &at) != nullptr) !=
		    covered(at, i))
			abort();
	}
	rvl_sourcemap_mapping_destroy(m);
	return 0;
}
