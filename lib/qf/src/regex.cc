/*
 * Wraps RE2 in a C interface with POSIX leftmost-longest matching. Compiling scans the raw pattern
 * for nesting and repetition limits first and only then hands it to RE2; a refusal at either step
 * gives null and a reason in the caller's buffer. A successful compile gives a handle that the
 * caller owns and releases with qf_regex_free. Searches take the handle as const and turn RE2's
 * pointers into byte offsets from the start of the text.
 */
#include "qf/regex.h"

#include <re2/re2.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <new>
#include <vector>

struct qf_regex {
	re2::RE2 engine;

	qf_regex(const char *pattern, const re2::RE2::Options &options)
	    : engine(re2::StringPiece(pattern, strlen(pattern)), options)
	{
	}
};

namespace {

const char *
reason_text(re2::RE2::ErrorCode code)
{
	switch (code) {
	case re2::RE2::ErrorBadEscape:
		return "invalid escape sequence";
	case re2::RE2::ErrorBadCharClass:
		return "invalid character class";
	case re2::RE2::ErrorBadCharRange:
		return "invalid character class range";
	case re2::RE2::ErrorMissingBracket:
		return "missing ]";
	case re2::RE2::ErrorMissingParen:
		return "missing ( or )";
	case re2::RE2::ErrorTrailingBackslash:
		return "trailing \\";
	case re2::RE2::ErrorRepeatArgument:
		return "repetition operator without operand";
	case re2::RE2::ErrorRepeatSize:
		return "repetition count too large (at most 1000)";
	case re2::RE2::ErrorRepeatOp:
		return "invalid repetition operator";
	case re2::RE2::ErrorBadUTF8:
		return "invalid UTF-8";
	case re2::RE2::ErrorPatternTooLarge:
		return "pattern too large";
	case re2::RE2::ErrorBadNamedCapture:
		return "invalid named group";
	default:
		return "invalid pattern";
	}
}

// A null or zero-sized buffer means the caller wants no reason. A longer message is cut to fit and
// still terminated: "missing ( or ): (abc" in 8 bytes becomes "missing".
void
reason_set(char *reason, size_t size, const char *text, const std::string &arg)
{
	if (reason == nullptr || size == 0)
		return;
	if (arg.empty())
		snprintf(reason, size, "%s", text);
	else
		snprintf(reason, size, "%s: %.*s", text, (int)arg.size(),
		    arg.data());
}

} // namespace

namespace {

// The deepest nesting of groups, and the copies all counted repetitions
// ask for together ("{n}", "{n,}", "{n,m}"), escapes and bracket
// expressions aside.
size_t
nesting_depth(const char *p, uint64_t *copies)
{
	size_t depth = 0, deepest = 0;
	*copies = 0;
	for (; *p != '\0'; p++) {
		if (*p == '{') {
			// Counts are added up, not multiplied, so "a{1000}{1000}" counts as 2000 here and is
			// left for RE2 to refuse.
			uint64_t most = 0, n = 0;
			const char *q = p + 1;
			for (; *q >= '0' && *q <= '9'; q++) {
				n = n * 10 + (uint64_t)(*q - '0');
				// The cap keeps a long run of digits from wrapping around to a small count that
				// would pass the limit.
				if (n > 1000000)
					n = 1000000;
			}
			// The lower bound is kept because "{3,}" leaves n at 0 after the comma. The larger of
			// the two is added below: 3 for "{3,}", 5 for "{2,5}", 4 for "{4}".
			most = n;
			if (*q == ',')
				for (n = 0, q++; *q >= '0' && *q <= '9'; q++) {
					n = n * 10 + (uint64_t)(*q - '0');
					if (n > 1000000)
						n = 1000000;
				}
			if (*q == '}')
				*copies += n > most ? n : most;
		} else if (*p == '\\' && p[1] != '\0') {
			// The escaped character is stepped over, so "\(", "\[" and "\{" open nothing.
			p++;
		} else if (*p == '[') {
			// Skip to the closing bracket: "[]...]", "[^]...]", and
			// "[:class:]" inside.
			const char *q = p + 1;
			if (*q == '^')
				q++;
			// A bracket in first place is a literal member: "[](]" ends at its second "]", and the
			// "(" inside is no group.
			if (*q == ']')
				q++;
			while (*q != '\0' && *q != ']') {
				if (*q == '[' && (q[1] == ':' || q[1] == '.' || q[1] == '=')) {
					const char *end = strchr(q + 2, q[1]);
					// In "[[:alpha:]]" this lands just after ":]", so the class's own bracket does
					// not end the expression. Without a proper close, only the "[" is passed over
					// as an ordinary member.
					q = end != nullptr && end[1] == ']' ? end + 2 : q + 1;
					continue;
				}
				q++;
			}
			if (*q == '\0')
				return deepest; // the engine reports it
			p = q;
		} else if (*p == '(') {
			if (++depth > deepest)
				deepest = depth;
		} else if (*p == ')' && depth > 0) {
			// An unmatched ")" is ignored, as depth is unsigned and would wrap below zero.
			depth--;
		}
	}
	return deepest;
}

} // namespace

extern "C" struct qf_regex *
qf_regex_compile(
    const char *pattern, unsigned int flags, char *reason, size_t size)
{
	if (pattern == nullptr) {
		reason_set(reason, size, "no pattern", "");
		return nullptr;
	}
	// The engine's parser and walkers recurse on nesting, and it
	// expands counted repetitions before its memory bound applies.
	uint64_t copies;
	if (nesting_depth(pattern, &copies) > QF_REGEX_NESTING_MAX) {
		reason_set(reason, size, "groups nest too deeply (at most 1000)",
		    "");
		return nullptr;
	}
	if (copies > QF_REGEX_COPIES_MAX) {
		reason_set(reason, size,
		    "counted repetitions too large in total (at most 5000 "
		    "copies)",
		    "");
		return nullptr;
	}
	// With posix_syntax on, RE2 accepts \d, \s, \w and \b only when perl_classes and word_boundary
	// are set as well, and one_line ties ^ and $ to the ends of the whole text.
	re2::RE2::Options options;
	options.set_posix_syntax(true);
	options.set_longest_match(true);
	options.set_one_line(true);
	options.set_dot_nl(true);
	options.set_perl_classes(true);
	options.set_word_boundary(true);
	options.set_case_sensitive((flags & QF_REGEX_ICASE) == 0);
	options.set_max_mem(QF_REGEX_MEMORY_MAX);
	options.set_log_errors(false);
	qf_regex *re = new (std::nothrow) qf_regex(pattern, options);
	if (re == nullptr) {
		reason_set(reason, size, "allocation failure", "");
		return nullptr;
	}
	// RE2's constructor reports a bad pattern through ok(), so the object exists even then. The
	// reason must be copied before the delete, because error_arg belongs to the engine.
	if (!re->engine.ok()) {
		reason_set(reason, size, reason_text(re->engine.error_code()),
		    re->engine.error_arg());
		delete re;
		return nullptr;
	}
	return re;
}

extern "C" void
qf_regex_free(struct qf_regex *re)
{
	delete re;
}

extern "C" size_t
qf_regex_groups(const struct qf_regex *re)
{
	return re == nullptr ? 0 : (size_t)re->engine.NumberOfCapturingGroups();
}

extern "C" bool
qf_regex_matches(const struct qf_regex *re, const char *text)
{
	if (re == nullptr || text == nullptr)
		return false;
	// Asking for no submatches spares RE2 the work of locating the match.
	return re->engine.Match(re2::StringPiece(text, strlen(text)), 0,
	    strlen(text), re2::RE2::UNANCHORED, nullptr, 0);
}

// spans[0] receives the whole match and spans[i] group i; on false the spans are left untouched.
// The engine sees the whole text even when from is above 0, so "^" does not match at from.
extern "C" bool
qf_regex_search(const struct qf_regex *re, const char *text, size_t length,
    size_t from, struct qf_regex_span *spans, size_t n_spans)
{
	if (re == nullptr || (text == nullptr && length > 0) || from > length)
		return false;
	// A non-null base is needed so that an empty match differs from a group that took no part,
	// which RE2 marks with null data.
	if (text == nullptr)
		text = "";
	size_t groups = 1 + (size_t)re->engine.NumberOfCapturingGroups();
	// With one group and n_spans of 5, n is 2, and spans[2] to spans[4] are filled with SIZE_MAX
	// below.
	size_t n = n_spans < groups ? n_spans : groups;
	std::vector<re2::StringPiece> found(n);
	re2::StringPiece whole(text, length);
	if (!re->engine.Match(whole, from, length, re2::RE2::UNANCHORED,
	        n > 0 ? found.data() : nullptr, (int)n))
		return false;
	for (size_t i = 0; i < n_spans; i++) {
		if (i < n && found[i].data() != nullptr) {
			spans[i].begin = (size_t)(found[i].data() - text);
			spans[i].end = spans[i].begin + found[i].size();
		} else {
			spans[i].begin = spans[i].end = SIZE_MAX;
		}
	}
	return true;
}
