// Uploaded PDBs as the symbol converter lists their public symbols: any
// bytes are read as a PDB, and what it lists is a MODULE line followed by
// one PUBLIC line per symbol, each a single line of text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "debug_file_builder.h"
#include "fuzz_support.h"
#include "pdb_publics.h"

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	using namespace debug_file_builder;
	const std::string seeds[] = {
	    BuildPdbWithPublics({0x1000, 0x5000},
	        {{1, 0x10, "main"}, {2, 0x8, "?data@@3HA"}, {3, 0, "outside"},
	            {1, 0x40, "_start"}}),
	    BuildPdbWithPublics({}, {{1, 0, "no sections"}}),
	    BuildPdb({}),
	};
	for (const std::string &s : seeds)
		add(reinterpret_cast<const uint8_t *>(s.data()), s.size(), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	if (size > (1 << 20))
		return 0;
	const std::string path = rvl_fuzz_scratch_dir() + "/upload.pdb";
	FILE *f = fopen(path.c_str(), "we");
	if (f == nullptr)
		return 0;
	fwrite(data, 1, size, f);
	fclose(f);
	std::string text, error;
	if (!pdb_module_text(path.c_str(), "00000001000200030000000000000000a",
	        "upload.pdb", &text, &error))
		return 0;
	if (text.rfind("MODULE windows ", 0) != 0 || text.empty() ||
	    text.back() != '\n')
		abort();
	size_t line = text.find('\n') + 1;
	while (line < text.size()) {
		size_t end = text.find('\n', line);
		if (text.compare(line, 7, "PUBLIC ") != 0 || end == line + 7)
			abort();
		line = end + 1;
	}
	return 0;
}
