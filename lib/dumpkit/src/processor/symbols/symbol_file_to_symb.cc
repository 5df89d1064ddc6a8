/*
 * Turns a text symbol file into the binary form. ConvertTextSymbolsToSymb turns away input that is
 * binary already, ReadTextSymbols fills a SymbSource from the text, and SymbWrite serialises it.
 * The reader picks a parser by the prefix of a line and keeps one piece of state between lines,
 * the function opened by the last good FUNC record, to which the inline and line records below it
 * belong, so the order of lines matters. A record that fails to parse is skipped and the reading
 * goes on.
 */
#include "dumpkit/processor/symbols/symbol_file_to_symb.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/symb.h"
#include "processor/symbols/symbol_parse_helper.h"
#include "processor/symbols/tokenize.h"

namespace dumpkit {
namespace {

// Cuts the line up in place, so it can be parsed just once. The second word chooses between the
// WIN and CFI layouts, and another word there is refused.
bool
ReadStack(char *line, SymbSource *out)
{
	line += 6; // "STACK "
	while (*line == ' ')
		line++;
	char *rest = line + strcspn(line, " \r\n");
	if (*rest == '\0')
		return false;
	*rest++ = '\0';
	std::vector<char *> tokens;
	if (strcmp(line, "WIN") == 0) {
		// Ten hexadecimal fields are split off and the eleventh token is the rest of the line, so
		// a program string keeps its spaces.
		if (!Tokenize(rest, " \r\n", 11, &tokens))
			return false;
		uint64_t f[10];
		for (int i = 0; i < 10; i++)
			f[i] = strtoull(tokens[i], nullptr, 16);
		// The frame type runs from 0 to 4, the range that WindowsFrameInfo names before
		// STACK_INFO_LAST.
		if (f[0] > 4)
			return false;
		SymbSource::FrameInfo w{int32_t(f[0]), f[1], f[2],
		    uint32_t(f[3]), uint32_t(f[4]), uint32_t(f[5]),
		    uint32_t(f[6]), uint32_t(f[7]), uint32_t(f[8]), false, ""};
		// The tenth field says how to read the eleventh: nonzero makes it a program string, zero
		// makes it a hexadecimal flag for the base pointer.
		if (f[9] != 0)
			w.program_string = tokens[10];
		else
			w.allocates_base_pointer =
			    strtoull(tokens[10], nullptr, 16) != 0;
		out->frame_info.push_back(std::move(w));
		return true;
	}
	if (strcmp(line, "CFI") != 0)
		return false;
	char *cursor = nullptr;
	char *first = strtok_r(rest, " \r\n", &cursor);
	if (!first)
		return false;
	// "INIT 1000 20 RULES" opens a range at 0x1000 of 0x20 bytes. Without INIT the first word is
	// itself the address from which the changed rules apply.
	if (strcmp(first, "INIT") == 0) {
		char *address = strtok_r(nullptr, " \r\n", &cursor);
		char *size =
		    address ? strtok_r(nullptr, " \r\n", &cursor) : nullptr;
		char *rules =
		    size ? strtok_r(nullptr, "\r\n", &cursor) : nullptr;
		// A missing address or size leaves rules null too, so this one test covers the three
		// fields.
		if (!rules)
			return false;
		out->cfi_initial.push_back({strtoull(address, nullptr, 16),
		    strtoull(size, nullptr, 16), rules});
		return true;
	}
	char *rules = strtok_r(nullptr, "\r\n", &cursor);
	if (!rules)
		return false;
	out->cfi_delta.push_back({strtoull(first, nullptr, 16), rules});
	return true;
}

} // namespace

int
ReadTextSymbols(std::string_view text, SymbSource *out)
{
	// The parsers write NULs into the lines, and a string_view need not end in one, so the work is
	// done on a terminated copy.
	std::vector<char> buffer(text.begin(), text.end());
	buffer.push_back('\0');
	int refused = 0;
	// NULs inside the text become '_', as the loader repairs them.
	size_t last = buffer.size() - 1;
	// Steps back over the terminator and any NUL padding, which are left alone. For "a", NUL, "b",
	// NUL plus the terminator, last becomes 2 and just the NUL at index 1 is replaced.
	while (last > 0 && buffer[last] == '\0')
		last--;
	bool repaired = false;
	for (size_t i = 0; i < last; i++) {
		if (buffer[i] == '\0')
			buffer[i] = '_', repaired = true;
	}
	// Adds one however many NULs were replaced.
	refused += repaired;

	// Points into out->functions, whose growth may move the elements, so it is taken afresh after
	// each push_back there.
	SymbSource::Function *current = nullptr;
	char *save_ptr = nullptr;
	for (char *line = strtok_r(buffer.data(), "\r\n", &save_ptr); line;
	     line = strtok_r(nullptr, "\r\n", &save_ptr)) {
		std::vector<char *> tokens;
		if (strncmp(line, "FILE ", 5) == 0) {
			long id;
			char *name;
			if (SymbolParseHelper::ParseFile(line, &id, &name))
				out->files.push_back({int32_t(id), name});
			else
				refused++;
		} else if (strncmp(line, "STACK ", 6) == 0) {
			refused += !ReadStack(line, out);
		} else if (strncmp(line, "FUNC ", 5) == 0) {
			bool multiple;
			uint32_t section;
			uint64_t address, size;
			long params;
			char *name;
			// Cleared before parsing: lines below a refused FUNC are then refused as well, instead
			// of being added to the previous function.
			current = nullptr;
			if (SymbolParseHelper::ParseFunction(line, &multiple,
			        &section, &address, &size, &params, &name)) {
				out->functions.push_back({name, address, size,
				    int32_t(params), {}, {}});
				current = &out->functions.back();
			} else {
				refused++;
			}
		} else if (strncmp(line, "PUBLIC ", 7) == 0) {
			// A PUBLIC record also closes the open function, whether or not it parses.
			current = nullptr;
			bool multiple;
			uint64_t address;
			long params;
			char *name;
			if (SymbolParseHelper::ParsePublicSymbol(
			        line, &multiple, &address, &params, &name))
				out->publics.push_back(
				    {name, address, int32_t(params)});
			else
				refused++;
		} else if (strncmp(line, "MODULE ", 7) == 0) {
			// A malformed MODULE record leaves the fields as they were and is not counted as
			// refused.
			if (Tokenize(line + 7, " \r\n", 4, &tokens)) {
				out->os = tokens[0];
				out->arch = tokens[1];
				out->debug_id = tokens[2];
				out->debug_file = tokens[3];
			}
		} else if (strncmp(line, "INFO ", 5) == 0) {
			const int n =
			    TokenizeTry(line + 5, " \r\n", 3, &tokens);
			if (n >= 2 && strcmp(tokens[0], "CODE_ID") == 0) {
				out->code_id = tokens[1];
				if (n == 3)
					out->code_file = tokens[2];
			}
		} else if (!current) {
			// Also reached by records of unknown kinds that stand outside a function.
			refused++; // line data without a function
		} else if (strncmp(line, "I ", 2) == 0) {
			uint64_t address, size, caller;
			long line_number, file;
			char *name;
			if (SymbolParseHelper::ParseInlineFunction(line,
			        &address, &size, &line_number, &file, &caller,
			        &name))
				current->inlines.push_back({address, size,
				    int32_t(file), int32_t(line_number),
				    uint32_t(caller), name});
			else
				refused++;
		} else {
			// Inside a function, whatever matched no prefix is tried as a line record, so an
			// unknown record is counted here when its fields do not parse.
			uint64_t address, size;
			long line_number, file;
			if (SymbolParseHelper::ParseLine(
			        line, &address, &size, &line_number, &file))
				current->lines.push_back({address, size,
				    int32_t(file), int32_t(line_number)});
			else
				refused++;
		}
	}
	return refused;
}

bool
ConvertTextSymbolsToSymb(std::string_view text, uint32_t version,
    std::string *out, int *refused_lines)
{
	// On this return neither out nor refused_lines has been written.
	if (symb_has_magic(text.data(), text.size()))
		return false;
	SymbSource source;
	const int refused = ReadTextSymbols(text, &source);
	if (refused_lines)
		*refused_lines = refused;
	return SymbWrite(source, version, out);
}

} // namespace dumpkit
