// Original sources as a source map carries them ("sourcesContent") and the
// converter scans them for their functions: any bytes are scanned; the
// boundaries come in strictly ascending position and name only listed
// functions, and every lookup answers one of them or none.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"
#include "js_functions.h"

// Hands each seed over without its terminator, since the length comes from strlen; a seed
// containing a NUL byte would therefore be cut short there.
extern "C" void
RvlFuzzerSeeds(void (*add)(const uint8_t *, size_t, void *), void *ctx)
{
	// Later entries target scanner state. The fourth puts closing braces inside a string and a
	// regular expression within a template substitution, where they must not end it, then mixes
	// CRLF, a lone CR and multi-byte UTF-8. The fifth closes brackets that were never opened and
	// ends inside an open substitution.
	static const char *const seeds[] = {
	    "export function checkRange(v) {\n"
	    "  function bounded(x) { return checkValue(x); }\n"
	    "  return bounded(v);\n}\n",
	    "class Circle extends Base {\n  constructor(r) { super(r); }\n"
	    "  static make(r) { return new Circle(r); }\n"
	    "  get area() { return 1; }\n  field = () => { throw 1; };\n"
	    "  #priv() {}\n}\nconst Shape = class { draw() {} };\n",
	    "const f = v => v.a\nlet g = async (x) => { await x; };\n"
	    "exports.run = function () {};\n"
	    "const o = { m() {}, p: function () {}, q: () => 1 };\n",
	    "function t() { return `${(() => { '}'; })()}${ /[}]\\//g }`; }\r\n"
	    "/* } */ // {\r'\xc3\xa9\xf0\x9f\x98\x80'",
	    "#!/usr/bin/env node\n)))}}}]]] function h() { ((( `${",
	    // TypeScript: annotations, generics, interfaces, enums,
	    // modifiers, decorators, abstract members.
	    "function f<T extends { id: number }>(x: T, y?: string): "
	    "Promise<Map<string, T[]>> { return g(x); }\n"
	    "const a = <T,>(v: T): T => v, b: (n: number) => void = "
	    "(n) => {};\n"
	    "interface I { m(): void; p?: (x: number) => string }\n"
	    "enum E { A = 1, B = A << 1 }\ntype U = `t${string}` | 1;\n",
	    "@sealed abstract class S<T = {}> implements I {\n"
	    "  private readonly c: Map<string, number> = new Map();\n"
	    "  [k: string]: unknown;\n  abstract area(): number;\n"
	    "  constructor(public r: number, private s?: string) { super(); }\n"
	    "  @log() m<U>(f: (x: T) => U): U[] { return a ? b : c; }\n"
	    "  q = (x: number): boolean => x > 1 ? x < 2 : z?.w;\n}\n",
	};
	for (const char *s : seeds)
		add(reinterpret_cast<const uint8_t *>(s), strlen(s), ctx);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	rvl_fuzz_quiet();
	// Exactly 1048576 bytes is still scanned; only longer input is skipped.
	if (size > (1 << 20))
		return 0;
	js_function_map m =
	    js_functions_scan(reinterpret_cast<const char *>(data), size);
	// Signed on purpose: compared with an unsigned size, a function of -1 would convert to a huge
	// value and fail the range check.
	const int32_t count = static_cast<int32_t>(m.names.size());
	for (size_t i = 0; i < m.boundaries.size(); i++) {
		const js_function_boundary &b = m.boundaries[i];
		// -1 stands for no listed function. With two names, the accepted values are -1, 0 and 1.
		if (b.function < -1 || b.function >= count)
			abort();
		if (i > 0) {
			const js_function_boundary &a = m.boundaries[i - 1];
			// Line decides first, column only on a tie: (3,9) then (4,0) passes, while (4,0) twice
			// aborts. Equal positions would leave a lookup with two candidate answers.
			if (!(a.line < b.line ||
			        (a.line == b.line && a.column < b.column)))
				abort();
		}
		// A boundary takes effect at its own position, not just after it. If (0,0) maps to -1 and
		// (0,9) to 0, looking up (0,9) must give 0.
		int32_t at = js_functions_at(m, b.line, b.column);
		if (at != b.function)
			abort();
	}
	for (const std::string &name : m.names)
		if (name.empty())
			abort();
	return 0;
}
