/*
 * Parses the fields of single text symbol records. A parser drops the record's prefix, has the
 * line cut into tokens in place, then converts the numbers through strict helpers that refuse
 * trailing characters; the inline parser converts leniently by itself. Returned names point into
 * the caller's line or at static text, so the line must outlive their use. When a parser returns
 * false, some of its outputs may have been written already.
 */
#include "processor/symbols/symbol_parse_helper.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dumpkit/check.h"
#include "processor/symbols/tokenize.h"

namespace dumpkit {
namespace {

constexpr char kWhitespace[] = " \r\n";

// Unsigned hexadecimal; the largest value marks an overflow and is refused.
bool
ParseHex(char *text, uint64_t *value)
{
	char *after;
	errno = 0;
	*value = strtoull(text, &after, 16);
	// A token such as "12g" stops the conversion at "g" and is refused, not read as 0x12.
	return *value != ULLONG_MAX &&
	    SymbolParseHelper::IsValidAfterNumber(after);
}

// Signed number in [0, LLONG_MAX).
bool
ParseNonNegative(char *text, int base, long *value)
{
	char *after;
	errno = 0;
	long long v = strtoll(text, &after, base);
	// On overflow strtoll returns LLONG_MAX or LLONG_MIN, so the two range tests catch it without
	// a look at errno.
	if (v < 0 || v >= LLONG_MAX ||
	    !SymbolParseHelper::IsValidAfterNumber(after))
		return false;
	*value = static_cast<long>(v);
	return true;
}

} // namespace

bool
SymbolParseHelper::IsValidAfterNumber(char *after_number)
{
	return after_number &&
	    (*after_number == '\0' || strchr(kWhitespace, *after_number));
}

bool
SymbolParseHelper::ParseFile(char *file_line, long *index, char **filename)
{
	DUMPKIT_CHECK(strncmp(file_line, "FILE ", 5) == 0,
	    "the caller hands a FILE record");
	file_line += 5;
	std::vector<char *> tokens;
	// With two tokens the file name is the rest of the line and may contain spaces.
	if (!Tokenize(file_line, kWhitespace, 2, &tokens))
		return false;
	if (!ParseNonNegative(tokens[0], 10, index))
		return false;
	*filename = tokens[1];
	return *filename != nullptr;
}

bool
SymbolParseHelper::ParseFunction(char *function_line, bool *is_multiple,
    uint32_t *section, uint64_t *address, uint64_t *size,
    long *stack_param_size, char **name)
{
	DUMPKIT_CHECK(strncmp(function_line, "FUNC ", 5) == 0,
	    "the caller hands a FUNC record");
	function_line += 5;
	std::vector<char *> tokens;
	// The count of 5 includes the optional "m"; without it four tokens come back. A missing name
	// arrives as "<omitted>".
	if (!TokenizeWithOptionalField(
	        function_line, "m", kWhitespace, 5, &tokens))
		return false;
	*is_multiple = strcmp(tokens[0], "m") == 0;
	// Shifts the field indexes past the marker: in "m 1000 20 0 f" the address is token 1 and the
	// name token 4, in "1000 20 0 f" they are tokens 0 and 3.
	const size_t first = *is_multiple ? 1 : 0;
	char *address_text = tokens[first];
	*section = 0;
	// "<section>:<address>": hexadecimal digits, then a colon.
	if (char *colon = strchr(address_text, ':')) {
		char *after;
		unsigned long long s = strtoull(address_text, &after, 16);
		// The digits must reach exactly to the colon: "1:2000" gives section 1 and address 0x2000,
		// while "1x:2000" and ":2000" are refused.
		if (after != colon || after == address_text)
			return false;
		*section = static_cast<uint32_t>(s);
		address_text = colon + 1;
	}
	if (!ParseHex(address_text, address) ||
	    !ParseHex(tokens[first + 1], size) ||
	    !ParseNonNegative(tokens[first + 2], 16, stack_param_size))
		return false;
	*name = tokens[first + 3];
	return true;
}

bool
SymbolParseHelper::ParseLine(char *line_line, uint64_t *address, uint64_t *size,
    long *line_number, long *source_file)
{
	std::vector<char *> tokens;
	if (!Tokenize(line_line, kWhitespace, 4, &tokens))
		return false;
	// Address and size are hexadecimal, line number and file decimal: "10 10 10 10" reads as 16,
	// 16, 10, 10.
	return ParseHex(tokens[0], address) && ParseHex(tokens[1], size) &&
	    ParseNonNegative(tokens[2], 10, line_number) &&
	    ParseNonNegative(tokens[3], 10, source_file);
}

bool
SymbolParseHelper::ParsePublicSymbol(char *public_line, bool *is_multiple,
    uint64_t *address, long *stack_param_size, char **name)
{
	DUMPKIT_CHECK(strncmp(public_line, "PUBLIC ", 7) == 0,
	    "the caller hands a PUBLIC record");
	public_line += 7;
	std::vector<char *> tokens;
	// A PUBLIC record has no size, hence one token fewer than FUNC.
	if (!TokenizeWithOptionalField(
	        public_line, "m", kWhitespace, 4, &tokens))
		return false;
	*is_multiple = strcmp(tokens[0], "m") == 0;
	const size_t first = *is_multiple ? 1 : 0;
	if (!ParseHex(tokens[first], address) ||
	    !ParseNonNegative(tokens[first + 1], 16, stack_param_size))
		return false;
	*name = tokens[first + 2];
	return true;
}

// Lenient by design: numbers are refused only when they overflow.
bool
SymbolParseHelper::ParseInlineFunction(char *inline_line, uint64_t *address,
    uint64_t *size, long *line_number, long *source_file, uint64_t *caller,
    char **name)
{
	DUMPKIT_CHECK(
	    strncmp(inline_line, "I ", 2) == 0, "the caller hands a I record");
	inline_line += 2;
	std::vector<char *> tokens;
	// Five tokens are enough because the sixth, the name, may be empty.
	const int found = TokenizeTry(inline_line, " ", 6, &tokens);
	if (found < 5)
		return false;
	// The conversions set errno on failure but do not reset it, so a stale ERANGE would refuse a
	// good line.
	errno = 0;
	*address = strtoull(tokens[0], nullptr, 16);
	*size = strtoull(tokens[1], nullptr, 16);
	*line_number = strtol(tokens[2], nullptr, 10);
	*source_file = strtol(tokens[3], nullptr, 10);
	*caller = strtoull(tokens[4], nullptr, 16);
	if (errno == ERANGE)
		return false;
	// Static, so that the returned pointer stays valid after the call.
	static char kEmpty[] = "";
	*name = found == 6 ? tokens[5] : kEmpty;
	return true;
}

} // namespace dumpkit
