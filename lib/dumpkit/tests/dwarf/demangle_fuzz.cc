// Fuzz target: linkage names from debug information, demangled as each
// language does (C++, and legacy Rust on top of it), and the Rust rewrite
// over arbitrary decoded text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/language.h"

using namespace dumpkit;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	std::string out;
	for (const Language *language : {Language::CPlusPlus, Language::Rust,
	         Language::Java, Language::Assembler}) {
		Language::DemangleResult result =
		    language->DemangleName(text, &out);
		if (result != Language::kDemangleSuccess && !out.empty())
			abort();
		language->MakeQualifiedName(text, "f");
	}
	DemangleCxx(text, &out);
	// A legacy Rust path becomes shorter text without its hash, never longer.
	if (RewriteLegacyRustName(text, &out) && out.size() >= text.size())
		abort();
	return 0;
}

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	const char *seeds[] = {
	    "_ZN4core3fmt9Formatter3pad17h0123456789abcdefE",
	    "_ZN50_$LT$alloc..vec..Vec$LT$T$GT$$u20$as$u20$core..ops..Drop$GT$"
	    "4drop17hfedcba9876543210E",
	    "_ZN3std2rt10lang_start28_$u7b$$u7b$closure$u7d$$u7d$"
	    "17h3a0b1c2d3e4f5061E",
	    "core::fmt::Formatter::pad::h0123456789abcdef",
	    "_$LT$T$u20$as$u20$core..any..Any$GT$::type_id::h1111111111111111",
	    "_ZNK3foo3BarIiE3bazERKSt6vectorIiSaIiEE",
	    "_Z1fv",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}
