#include "qf/regex.h"

#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

// Saturating arithmetic: an estimate past the limit stays past it.
uint64_t
add(uint64_t a, uint64_t b)
{
	return a + b < a ? UINT64_MAX : a + b;
}
uint64_t
mul(uint64_t a, uint64_t b)
{
	if (a != 0 && b > UINT64_MAX / a)
		return UINT64_MAX;
	return a * b;
}

// One open group: the size of its finished alternatives and of the
// sequence being read.
struct level {
	uint64_t alternatives = 0;
	uint64_t sequence = 0;
};

// The length of a bracket expression starting at p ('['), or 0 when it is
// not closed.
size_t
bracket_length(const char *p)
{
	size_t i = 1;
	if (p[i] == '^')
		i++;
	if (p[i] == ']')
		i++;
	while (p[i] != '\0' && p[i] != ']') {
		if (p[i] == '[' &&
		    (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
			char kind = p[i + 1];
			const char *end = p + i + 2;
			while (
			    *end != '\0' && !(end[0] == kind && end[1] == ']'))
				end++;
			if (*end == '\0')
				return 0;
			i = (size_t)(end - p) + 2;
			continue;
		}
		i++;
	}
	return p[i] == ']' ? i + 1 : 0;
}

// Reads "{n}", "{n,}" or "{n,m}" at p; the copies the compiler makes of
// the operand, and the text's length. False when it is no repetition.
bool
counted(const char *p, uint64_t *copies, size_t *length)
{
	size_t i = 1;
	uint64_t n = 0, m = 0;
	bool have_n = false, have_m = false, comma = false;
	for (; p[i] >= '0' && p[i] <= '9'; i++, have_n = true)
		n = n > 100000 ? n : n * 10 + (uint64_t)(p[i] - '0');
	if (p[i] == ',') {
		comma = true;
		for (i++; p[i] >= '0' && p[i] <= '9'; i++, have_m = true)
			m = m > 100000 ? m : m * 10 + (uint64_t)(p[i] - '0');
	}
	if (p[i] != '}' || (!have_n && !have_m))
		return false;
	uint64_t most = have_m ? m : (comma ? n + 1 : n);
	*copies = most > n ? most : n;
	if (*copies == 0)
		*copies = 1;
	*length = i + 1;
	return true;
}

} // namespace

bool
qf_regex_fits(const char *pattern, size_t limit)
{
	if (pattern == nullptr)
		return true;
	std::vector<level> stack(1);
	uint64_t last =
	    0; // size of the last atom or group, the operand of a repetition
	for (const char *p = pattern; *p != '\0';) {
		level &top = stack.back();
		switch (*p) {
		case '(':
			stack.emplace_back();
			last = 0;
			p++;
			continue;
		case ')':
			if (stack.size() > 1) {
				level done = stack.back();
				stack.pop_back();
				last = add(
				    add(done.alternatives, done.sequence), 1);
				stack.back().sequence =
				    add(stack.back().sequence, last);
			} else {
				last = 1;
				top.sequence = add(top.sequence, 1);
			}
			p++;
			break;
		case '|':
			top.alternatives =
			    add(add(top.alternatives, top.sequence), 1);
			top.sequence = 0;
			last = 0;
			p++;
			continue;
		case '*':
		case '?':
			top.sequence = add(top.sequence, 1);
			last = add(last, 1);
			p++;
			break;
		case '+':
			// The operand once more, then its star.
			top.sequence = add(top.sequence, add(last, 1));
			last = add(mul(last, 2), 1);
			p++;
			break;
		case '{': {
			uint64_t copies;
			size_t length;
			if (counted(p, &copies, &length)) {
				uint64_t grown = mul(last, copies);
				top.sequence = add(top.sequence,
				    add(grown - (grown >= last ? last : 0), 1));
				last = add(grown, 1);
				p += length;
				break;
			}
			last = 1;
			top.sequence = add(top.sequence, 1);
			p++;
			break;
		}
		case '[': {
			size_t length = bracket_length(p);
			last = 1;
			top.sequence = add(top.sequence, 1);
			p += length != 0 ? length : 1;
			break;
		}
		case '\\':
			last = 1;
			top.sequence = add(top.sequence, 1);
			p += p[1] != '\0' ? 2 : 1;
			break;
		default:
			last = 1;
			top.sequence = add(top.sequence, 1);
			p++;
			break;
		}
		if (stack.back().sequence > limit || stack.size() > limit)
			return false;
	}
	uint64_t total = 0;
	for (const level &l : stack)
		total = add(total, add(l.alternatives, l.sequence));
	return total <= limit;
}
