// Splitting symbol-file lines into fields in place: the last field of a
// record (a name, a program string, a rule set) is the rest of the line,
// separators included.
#pragma once

#include <string>
#include <vector>

namespace dumpkit {

// Splits line (modified in place) into at most max_tokens tokens: up to
// max_tokens - 1 on the separators, then the rest of the line up to a CR or
// LF. True when exactly max_tokens were found.
bool Tokenize(char *line, const char *separators, int max_tokens,
    std::vector<char *> *tokens);
// As Tokenize; answers the number of tokens found.
int TokenizeTry(char *line, const char *separators, int max_tokens,
    std::vector<char *> *tokens);
// For FUNC and PUBLIC records: an optional first token equal to
// optional_field (kept as the first token), then max_tokens - 1 fields
// (max_tokens - 2 without the optional token) of which the last, the name,
// may be missing and becomes "<omitted>".
bool TokenizeWithOptionalField(char *line, const char *optional_field,
    const char *separators, int max_tokens, std::vector<char *> *tokens);
// Copies str with a trailing NUL.
void StringToVector(const std::string &str, std::vector<char> &vec);

} // namespace dumpkit
