// Which named function of a JavaScript source encloses a position: a small
// scanner of function declarations and expressions, methods, arrow
// functions given a name by assignment, and class bodies, as the source
// map converter needs it to name minified frames after the original code.
//
// Names are those a JavaScript engine prints for the function: `name` for
// functions and named arrows, `Class.method` for class members, `new Class`
// for a constructor, `Object.key` for a method of an object literal and the
// target (`exports.run`) of an assignment. Functions without a name are not
// boundaries: a position inside one belongs to the named function around it.
//
// The scanner reads any bytes: it neither executes nor fully parses the
// source, its time is linear in the input and its memory in the number of
// functions; nesting deeper than a bound ends the scan there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct js_function_boundary {
	// Lines from 1, columns from 1 in UTF-16 code units (as source maps
	// count them).
	uint64_t line, column;
	// From this position on, the innermost named function: an index into
	// the names, or -1 outside any.
	int32_t function;
};

struct js_function_map {
	std::vector<std::string> names;
	// In ascending position.
	std::vector<js_function_boundary> boundaries;
};

js_function_map js_functions_scan(const char *text, size_t size);

// The index of the function enclosing (line, column), or -1.
int32_t js_functions_at(
    const js_function_map &map, uint64_t line, uint64_t column);
