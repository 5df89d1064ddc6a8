// The function scanner of the source map converter: which named function
// encloses a position of an original source, through what trips a scanner
// that only counts braces (braces in strings, templates, regular
// expressions and comments; arrow functions without braces), and its
// bounds on input that is no JavaScript.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js_functions.h"

namespace {

struct probe {
	const char *at;   // the first occurrence of this text is the position
	const char *name; // the function expected there; "" for none
};

// The what text labels a failure. Each probe's text must occur first at the place meant, which is
// why the sources carry short unique markers such as X1.
struct scan_case {
	const char *what;
	const char *source;
	std::vector<probe> probes;
};

// The 1-based line and UTF-16 column of a byte offset in ASCII text.
std::pair<uint64_t, uint64_t>
position_of(const std::string &text, size_t offset)
{
	uint64_t line = 1, column = 1;
	for (size_t i = 0; i < offset; i++) {
		if (text[i] == '\n') {
			line++;
			column = 1;
		} else {
			column++;
		}
	}
	return {line, column};
}

// Scans the source afresh for each probe and turns the function number at the needle's position
// into a name. A negative number, meaning no function, becomes the empty text.
std::string
name_at(const std::string &source, const char *needle)
{
	size_t offset = source.find(needle);
	EXPECT_NE(offset, std::string::npos) << needle;
	js_function_map m = js_functions_scan(source.data(), source.size());
	auto [line, column] = position_of(source, offset);
	int32_t fn = js_functions_at(m, line, column);
	// The checked at() turns a number outside the name table into an exception instead of a read
	// past its end.
	return fn < 0 ? "" : m.names.at(size_t(fn));
}

// A position belongs to the innermost function that has a name. Marker E1 lies in a nameless arrow
// function inside t and is reported as t, while E2 lies in the named n and is reported as n. A
// nameless callback outside any named function, as around A9, gives no name.
TEST(JsFunctions, NamesTheEnclosingFunctionAsEnginesPrintIt)
{
	// The expected names follow fixed forms: "new Circle" for a constructor, "Circle.make" for
	// static and ordinary methods, getters and function fields alike, and "Object.m" for members
	// of an object literal. A function expression's own name wins over the variable it is assigned
	// to, so A5 is in inner, not e.
	const scan_case cases[] = {
	    {"declarations, a nested helper, code outside",
	        "const top = 1;\n"
	        "export function checkRange(v) {\n"
	        "  function bounded(x) { return X1; }\n"
	        "  return bounded(X2);\n"
	        "}\n"
	        "X3();\n",
	        {{"top", ""}, {"X1", "bounded"}, {"X2", "checkRange"},
	            {"X3", ""}}},
	    {"classes: methods, statics, constructors, fields, private",
	        "class Circle extends Base {\n"
	        "  constructor(r) { super(r); C1; }\n"
	        "  static make(r) { C2; }\n"
	        "  get area() { C3; }\n"
	        "  measure() { return helper(C4); }\n"
	        "  field = () => { C5; };\n"
	        "  #priv() { C6; }\n"
	        "  async *gen() { C7; }\n"
	        "}\n"
	        "const Shape = class { draw() { C8; } };\n",
	        {{"C1", "new Circle"}, {"C2", "Circle.make"},
	            {"C3", "Circle.area"}, {"C4", "Circle.measure"},
	            {"C5", "Circle.field"}, {"C6", "Circle.#priv"},
	            {"C7", "Circle.gen"}, {"C8", "Shape.draw"}}},
	    {"functions named by what they are assigned to",
	        "const a = (x) => { A1; };\n"
	        "let b = async x => { A2; };\n"
	        "var c = function () { A3; };\n"
	        "exports.d = async function () { A4; };\n"
	        "const e = function inner() { A5; };\n"
	        "const o = { m() { A6; }, p: function () { A7; }, q: () => A8 "
	        "};\n"
	        "call(function () { A9; });\n",
	        {{"A1", "a"}, {"A2", "b"}, {"A3", "c"}, {"A4", "exports.d"},
	            {"A5", "inner"}, {"A6", "Object.m"}, {"A7", "Object.p"},
	            {"A8", "Object.q"}, {"A9", ""}}},
	    {"arrow functions whose body is an expression",
	        "const f = v => v.a.B1\n"
	        "const g = (v) => v.map((w) => w + B2), h = 1;\n"
	        "B3;\n"
	        "function k() { return [1].map(x => x * B4); }\n",
	        {{"B1", "f"}, {"B2", "g"}, {"h = 1", ""}, {"B3", ""},
	            {"B4", "k"}}},
	    {"braces that are not code",
	        "function outer() {\n"
	        "  const s = '}', t = \"}}\", u = `}${ {a: '}'}.a }}`;\n"
	        "  const re = /[}]\\}/g; // }\n"
	        "  /* } */ return D1 / 2 / 1;\n"
	        "}\n"
	        "function after() { D2; }\n",
	        {{"D1", "outer"}, {"D2", "after"}}},
	    {"a function inside a template's expression",
	        "function t() {\n"
	        "  return `${(() => { E1; })()} and ${[1].map(function n() { "
	        "E2; })}`;\n"
	        "}\n"
	        "E3;\n",
	        {{"E1", "t"}, {"E2", "n"}, {"E3", ""}}},
	    // TypeScript: what its types add must not hide a function.
	    {"TypeScript annotations of parameters, results and variables",
	        "function area(r: number, opts?: { exact: boolean }): number "
	        "{ T1; }\n"
	        "const scale: (v: number) => number = (v: number): number => "
	        "T2 * v;\n"
	        "let label: string | undefined = undefined, T3;\n"
	        "function pick({ a }: { a: number }, [b]: number[]): "
	        "Promise<Map<string, number[]>> { T4; }\n"
	        "function isCircle(s: Shape): s is Circle { return T5; }\n",
	        {{"T1", "area"}, {"T2", "scale"}, {"T3", ""}, {"T4", "pick"},
	            {"T5", "isCircle"}}},
	    {"TypeScript generics",
	        "function first<T extends { id: number }>(xs: T[]): T { G1; }\n"
	        "const wrap = <T,>(x: T): Box<T> => ({ x: G2 });\n"
	        "class Box<T extends object = {}> {\n"
	        "  map<U>(f: (x: T) => U): Box<U> { G3; }\n"
	        "  static of<V>(v: V) { G4; }\n"
	        "}\n"
	        "const n = new Map<string, number>(), m = a < b, k = c > d;\n"
	        "function after() { G5; }\n",
	        {{"G1", "first"}, {"G2", "wrap"}, {"G3", "Box.map"},
	            {"G4", "Box.of"}, {"G5", "after"}}},
	    {"TypeScript interfaces, type aliases and enums hold no code",
	        "interface Shape { area(): number; name: string;\n"
	        "  scale?: (f: number) => void }\n"
	        "type Handler = (e: Event) => void;\n"
	        "enum Color { Red = 1, Green = Red << 1 }\n"
	        "const enum Kind { A, B }\n"
	        "function paint(c: Color): void { I1; }\n",
	        {{"I1", "paint"}}},
	    {"TypeScript classes: modifiers, fields, abstract members",
	        "abstract class Shape implements HasArea {\n"
	        "  private readonly cache: Map<string, number> = new Map();\n"
	        "  protected static count = 0;\n"
	        "  declare kind: string;\n"
	        "  size!: number;\n"
	        "  [key: string]: unknown;\n"
	        "  abstract area(): number;\n"
	        "  constructor(public readonly r: number, private s?: "
	        "string) { M1; }\n"
	        "  public async measure(): Promise<number> { M2; }\n"
	        "  private check = (x: number): boolean => M3 > x;\n"
	        "  protected get perimeter(): number { M4; }\n"
	        "  override toString(): string { return this.r ? `${M5}` : "
	        "'none'; }\n"
	        "}\n",
	        {{"M1", "new Shape"}, {"M2", "Shape.measure"},
	            {"M3", "Shape.check"}, {"M4", "Shape.perimeter"},
	            {"M5", "Shape.toString"}}},
	    {"TypeScript decorators",
	        "@sealed\n"
	        "class Circle {\n"
	        "  @log() measure(@inject('r') r: number): number { D1; }\n"
	        "  @memo\n"
	        "  describe() { D2; }\n"
	        "}\n",
	        {{"D1", "Circle.measure"}, {"D2", "Circle.describe"}}},
	    {"a conditional expression's colon is no annotation",
	        "class A { v = f(x) ? g(y) : h; w() { Q2; } }\n"
	        "const o = (a ? b : c), p = z?.q ? 1 : 2;\n"
	        "function after(s = t ? u : v): void { Q3; }\n",
	        {{"Q2", "A.w"}, {"Q3", "after"}}},
	};
	// Many probes sit behind the construct that could mislead the scanner. D2, for instance, is
	// named after only if none of the braces in outer's strings, template, regular expression and
	// comments were counted.
	for (const scan_case &c : cases) {
		SCOPED_TRACE(c.what);
		// An arrow function without braces ends with its expression: in "v.map((w) => w + B2), h =
		// 1" the comma closes g, so B2 is in g and "h = 1" is in no function.
		for (const probe &p : c.probes)
			EXPECT_EQ(name_at(c.source, p.at), p.name) << p.at;
	}
}

TEST(JsFunctions, CountsColumnsInUtf16AndLinesByEveryEnd)
{
	// "é" is one unit, "😀" two; lines end with LF, CRLF or CR.
	const std::string source = "function a() {\r\n"
	                           "  'é😀'; X;\r"
	                           "}\n"
	                           "Y;";
	js_function_map m = js_functions_scan(source.data(), source.size());
	// The checks below use number 0 for this function, so there must be exactly one name.
	ASSERT_EQ(m.names, std::vector<std::string>{"a"});
	// Two spaces, a quote, one unit, two units, a quote, a semicolon and a space fill columns 1 to
	// 9, so X is at 10. Counting bytes would give 13, counting characters 9.
	EXPECT_EQ(js_functions_at(m, 2, 10), 0); // X
	EXPECT_EQ(js_functions_at(m, 3, 1), 0);  // }
	EXPECT_EQ(js_functions_at(m, 3, 2), -1); // after it
	EXPECT_EQ(js_functions_at(m, 4, 1), -1); // Y
	// Positions start at 1, so this one lies before the first boundary and has no function.
	EXPECT_EQ(js_functions_at(m, 0, 0), -1);
}

TEST(JsFunctions, BoundedOnWhatIsNoJavaScript)
{
	// Puts g behind 100000 open parentheses, which a scanner that recursed without a bound would
	// pay for in stack.
	const std::string deep = "function f() {" + std::string(100000, '(') +
	    "function g() { x; }" + std::string(100000, ')') + "}";
	// Starts with closers that match nothing, then leaves three parentheses open so that the brace
	// after y does not close h.
	const std::string unbalanced = ")))}}}]]] function h() { ((( y; } z;";
	const std::string unterminated = "function f() { `${ '";
	for (const std::string &s : {deep, unbalanced, unterminated}) {
		js_function_map m = js_functions_scan(s.data(), s.size());
		// Boundaries must rise strictly by line and then column, with no two at one position. A
		// map with fewer than two passes without a comparison.
		for (size_t i = 1; i < m.boundaries.size(); i++) {
			const js_function_boundary &a = m.boundaries[i - 1],
			                           &b = m.boundaries[i];
			EXPECT_TRUE(a.line < b.line ||
			    (a.line == b.line && a.column < b.column));
		}
		// The size is cast to a signed type so that a negative number, standing for no function,
		// compares as smaller even when there are no names.
		for (const js_function_boundary &b : m.boundaries)
			EXPECT_LT(b.function, int32_t(m.names.size()));
	}
	// A long class name repeats in every method's name: what is kept
	// stays in proportion to the source.
	std::string methods = "class " + std::string(250, 'C') + " {";
	// Each method costs about ten bytes of source, but its full name repeats the 250-byte class
	// name. All 20000 names would take some 5.1 million bytes from a source of about 189,000.
	for (int i = 0; i < 20000; i++)
		methods += "m" + std::to_string(i) + "(){}";
	methods += "}";
	js_function_map m = js_functions_scan(methods.data(), methods.size());
	size_t bytes = 0;
	for (const std::string &name : m.names)
		bytes += name.size();
	// The lower limit keeps the bound from being met by dropping nearly everything; the upper one
	// shows that some names really were left out.
	EXPECT_GT(m.names.size(), 100u);
	EXPECT_LT(m.names.size(), 20000u);
	// The limit comes to roughly 760,000 bytes here, well below what the complete set of names
	// would need.
	EXPECT_LE(bytes, 4 * methods.size() + 4096);

	EXPECT_EQ(name_at(unbalanced, "y;"), "h");
	EXPECT_EQ(name_at(unbalanced, "z;"), "h"); // its braces never close
	// Nesting past the bound ends the scan: nothing is named after it.
	EXPECT_EQ(name_at(deep, "x;"), "");
}

} // namespace
