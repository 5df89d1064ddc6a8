/*
 * Cuts a line into tokens in place, with the last token taking the rest of the line. TokenizeTry
 * does the cutting and the other two tokenizers judge its count. The tokens are pointers into the
 * line, which must therefore outlive them.
 */
#include "processor/symbols/tokenize.h"

#include <cstring>

namespace dumpkit {

int
TokenizeTry(char *line, const char *separators, int max_tokens,
    std::vector<char *> *tokens)
{
	tokens->clear();
	if (max_tokens <= 0)
		return 0;
	char *save_ptr = nullptr;
	char *token = strtok_r(line, separators, &save_ptr);
	int found = 0;
	// Stops before strtok_r would split the final field: with three tokens wanted, "a b c d" gives
	// "a", "b" and "c d".
	while (token && found < max_tokens - 1) {
		tokens->push_back(token);
		if (++found < max_tokens - 1)
			token = strtok_r(nullptr, separators, &save_ptr);
	}
	// The last token runs to the end of the line, separators included.
	if (found == max_tokens - 1) {
		char *rest = max_tokens == 1
		    ? strtok_r(line, "\r\n", &save_ptr)
		    : strtok_r(nullptr, "\r\n", &save_ptr);
		if (rest) {
			tokens->push_back(rest);
			found++;
		}
	}
	return found;
}

bool
Tokenize(char *line, const char *separators, int max_tokens,
    std::vector<char *> *tokens)
{
	return TokenizeTry(line, separators, max_tokens, tokens) == max_tokens;
}

bool
TokenizeWithOptionalField(char *line, const char *optional_field,
    const char *separators, int max_tokens, std::vector<char *> *tokens)
{
	// Takes off just the first token, because it decides how many fields the rest must be split
	// into.
	if (!Tokenize(line, separators, 2, tokens))
		return false;
	char *rest = tokens->back();
	tokens->pop_back();
	const bool has_optional = strcmp(tokens->front(), optional_field) == 0;
	// For FUNC, with max_tokens 5, four more fields follow an "m"; otherwise the first token is
	// the address and three follow.
	const int wanted = has_optional ? max_tokens - 1 : max_tokens - 2;
	std::vector<char *> more;
	const int found = TokenizeTry(rest, separators, wanted, &more);
	const int missing = wanted - found;
	// One missing field is taken to be the name at the end; with two missing the record is
	// refused.
	if (missing >= 2)
		return false;
	tokens->insert(tokens->end(), more.begin(), more.end());
	if (missing == 1) {
		static char kOmitted[] = "<omitted>";
		tokens->push_back(kOmitted);
	}
	return true;
}

void
StringToVector(const std::string &str, std::vector<char> &vec)
{
	vec.assign(str.begin(), str.end());
	vec.push_back('\0');
}

} // namespace dumpkit
