// Arbitrary mapping text, then every frame name the mapping could be asked
// about: each class's obfuscated name with each member's, at a few lines.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "proguard/proguard.h"

extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// The third seed has an opening parenthesis that never closes, so fuzzing also starts from a
	// malformed member line.
	static const char *const seeds[] = {
	    "com.example.Foo -> a.b:\n    1:5:void run(int):10:14 -> a\n"
	    "    int count -> b\n    1:1:void com.other.Bar.work():20:20 -> "
	    "c\n",
	    "a.A -> a:\n    1:3:void inner():5:7 -> d\n    1:3:void "
	    "outer():30:30 -> d\n"
	    "# comment\n\nb.B -> b:\n    void run(int):10:14 -> a\n",
	    "x -> y:\n  1:2:void m( -> z\n",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	// The shift binds tighter than the comparison: inputs of up to 65536 bytes go through, longer
	// ones are skipped to keep each run short.
	if (size > 1 << 16)
		return 0;
	FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
	if (f == nullptr)
		return 0;
	proguard_mapping *m = proguard_mapping_from_stream(f);
	fclose(f);
	if (m == nullptr)
		return 0;
	for (size_t i = 0; i < m->num_classes; i++) {
		const proguard_class_mapping *c = m->classes[i];
		for (size_t j = 0; j < c->num_members; j++) {
			std::string name = std::string(c->mapped_name) + "." +
			    c->members[j]->first->mapped_name;
			for (int32_t line : {0, 1, 3,
			         (int32_t)c->members[j]
			             ->first->mapped_line_end}) {
				// The frame borrows name's storage, so name has to outlive the call.
				proguard_callstack_element frame = {
				    name.data(), line, line != 0};
				proguard_deobfuscation_result_destroy(
				    proguard_deobfuscate(m, &frame));
			}
		}
	}
	proguard_mapping_destroy(m);
	return 0;
}
