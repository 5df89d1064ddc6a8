// Field parsers for the lines of text symbol files. Each takes a whole line
// (modified in place) and returns its fields, or false when the line is
// malformed. ParseFile, ParseFunction and ParsePublicSymbol expect the line
// to begin with their record's prefix.
#pragma once

#include <cstdint>

namespace dumpkit {

class SymbolParseHelper {
public:
	// FILE <id> <name>
	static bool ParseFile(char *file_line, long *index, char **filename);
	// FUNC [m] [<section>:]<address> <size> <parameter_size> <name>
	static bool ParseFunction(char *function_line, bool *is_multiple,
	    uint32_t *section, uint64_t *address, uint64_t *size,
	    long *stack_param_size, char **name);
	// <address> <size> <line> <file>
	static bool ParseLine(char *line_line, uint64_t *address,
	    uint64_t *size, long *line_number, long *source_file);
	// PUBLIC [m] <address> <parameter_size> <name>
	static bool ParsePublicSymbol(char *public_line, bool *is_multiple,
	    uint64_t *address, long *stack_param_size, char **name);
	// I <address> <size> <line> <file> <caller> <name>; the name may be empty.
	static bool ParseInlineFunction(char *inline_line, uint64_t *address,
	    uint64_t *size, long *line_number, long *source_file,
	    uint64_t *caller, char **name);
	// A number must end at a space, CR, LF or the end of its token.
	static bool IsValidAfterNumber(char *after_number);
};

} // namespace dumpkit
