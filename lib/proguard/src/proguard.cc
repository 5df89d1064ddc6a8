// ProGuard mapping files: the line grammar, the sorted tables and frame
// translation.
#include "proguard/proguard.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

// Copies a slice, which need not be null-terminated, into a terminated malloc block. The mapping's
// strings are made here and released with free(), so the two have to stay paired.
char *
dup(string_view s)
{
	char *out = static_cast<char *>(malloc(s.size() + 1));
	if (out == nullptr)
		return nullptr;
	memcpy(out, s.data(), s.size());
	out[s.size()] = '\0';
	return out;
}

// A plain range test, defined for negative char values too, where isdigit() is not.
bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// An unsigned decimal number at the start of s, ending at `end` or at the
// end of s: at least one digit, nothing else, and within 32 bits.
bool
read_number(string_view s, uint32_t *out)
{
	if (s.empty())
		return false;
	uint64_t v = 0;
	for (char c : s) {
		if (!is_digit(c))
			return false;
		v = v * 10 + (uint64_t)(c - '0');
		// Tested after each digit, so v is at most 4294967295 before the next multiplication and
		// the 64-bit sum cannot wrap. 4294967295 passes, 4294967296 fails.
		if (v > UINT32_MAX)
			return false;
	}
	*out = (uint32_t)v;
	return true;
}

// The member line grammar: [a:b:]type name[(arguments)][:c[:d]] -> obfuscated
proguard_member_mapping_entry *
parse_member(string_view line)
{
	// Zeroed memory matters: fail() may run before any string is set, and free_member_mapping()
	// then frees null pointers. Line numbers the text does not give stay 0.
	auto *e = static_cast<proguard_member_mapping_entry *>(
	    calloc(1, sizeof(proguard_member_mapping_entry)));
	if (e == nullptr)
		return nullptr;
	auto fail = [e]() -> proguard_member_mapping_entry * {
		free_member_mapping(e);
		return nullptr;
	};
	e->mapping_type = MEMBER_MAPPING_BASIC;

	// Obfuscated lines lead the line only as "digits:digits:". A colon
	// elsewhere (the original lines after a method's parentheses) is not
	// such a prefix.
	size_t type_start = 0;
	// Traced on "1012:1014:void check(int):12:14 -> a": c1 is 4, c2 is 9 and the type starts at
	// 10. In "void a(int):12:14 -> b" the text before the first colon is not all digits, so the
	// type starts at 0.
	size_t c1 = line.find(':');
	size_t c2 = c1 == npos ? npos : line.find(':', c1 + 1);
	if (c2 != npos && c1 > 0 && c2 > c1 + 1 &&
	    std::all_of(line.begin(), line.begin() + c1, is_digit) &&
	    std::all_of(line.begin() + c1 + 1, line.begin() + c2, is_digit)) {
		if (!read_number(line.substr(0, c1), &e->mapped_line_begin) ||
		    !read_number(
		        line.substr(c1 + 1, c2 - c1 - 1), &e->mapped_line_end))
			return fail();
		e->mapping_type = MEMBER_MAPPING_WITH_TWO_LINE_NUMBERS;
		type_start = c2 + 1;
	}

	size_t type_end = line.find(' ', type_start);
	if (type_end == npos)
		return fail();
	size_t name_start = type_end + 1;

	size_t arrow_from = name_start;
	size_t name_end = npos;
	size_t open = line.find('(', name_start);
	size_t first_arrow = line.find("->", name_start);
	string_view arguments;
	bool has_arguments = false;
	// A parenthesis counts only ahead of the arrow. A field such as "int count -> a" has none, so
	// its name end is worked out from the arrow further down.
	if (open != npos && (first_arrow == npos || open < first_arrow)) {
		name_end = open;
		size_t close = line.find(')', open + 1);
		if (close != npos) {
			has_arguments = true;
			arguments = line.substr(open + 1, close - open - 1);
			arrow_from = close + 1;
			// Stays npos when no arrow follows, which leaves the line's end as the limit in
			// field_end(). With an arrow, "12->b" yields the field "12" even without a space.
			size_t lim = line.find("->", close);
			auto field_end = [&](size_t at) {
				size_t end = at;
				while (end < line.size() && end < lim &&
				    line[end] != ':' && line[end] != ' ')
					end++;
				return end;
			};
			// In the example above close is 24, so the first number is read from 26 to 28 and the
			// second from 29 to 31. A colon that is not followed by a valid number makes the whole
			// line malformed.
			if (close + 1 < line.size() && line[close + 1] == ':') {
				size_t at = close + 2, end = field_end(at);
				if (!read_number(line.substr(at, end - at),
				        &e->original_line_begin))
					return fail();
				e->mapping_type =
				    MEMBER_MAPPING_WITH_THREE_LINE_NUMBERS;
				arrow_from = close + 2;
				// With only one number, as in "void a():12 -> b", original_line_end stays 0 and
				// the type stays at three numbers; original_line() then answers 12 for the whole
				// range.
				if (end < line.size() && line[end] == ':') {
					at = end + 1;
					size_t end2 = field_end(at);
					if (!read_number(
					        line.substr(at, end2 - at),
					        &e->original_line_end))
						return fail();
					e->mapping_type =
					    MEMBER_MAPPING_WITH_FOUR_LINE_NUMBERS;
					arrow_from = end + 1;
				}
			}
		}
	}
	// Searched from behind the arguments and the start of the last original line number, so an
	// arrow inside the parentheses is not taken for the separator.
	size_t arrow = line.find("->", arrow_from);
	if (arrow == npos)
		return fail();
	if (name_end == npos)
		name_end = arrow > name_start && line[arrow - 1] == ' '
		    ? arrow - 1
		    : arrow;
	if (name_end < name_start)
		name_end = name_start;
	string_view name = line.substr(name_start, name_end - name_start);
	size_t dot = name.rfind('.');
	bool qualified = dot != npos && dot > 0;

	e->return_type = dup(line.substr(type_start, type_end - type_start));
	e->original_name = dup(qualified ? name.substr(dot + 1) : name);
	// Skips "-> ". The clamp keeps substr() from throwing when the line ends right after the
	// arrow; the name is then empty.
	e->mapped_name = dup(line.substr(std::min(arrow + 3, line.size())));
	if (qualified)
		e->class_name = dup(name.substr(0, dot));
	if (has_arguments)
		e->arguments = dup(arguments);
	// One check for all the copies: the optional ones count as failed only when the line had that
	// part, since null otherwise means it was absent.
	if (e->return_type == nullptr || e->original_name == nullptr ||
	    e->mapped_name == nullptr ||
	    (qualified && e->class_name == nullptr) ||
	    (has_arguments && e->arguments == nullptr))
		return fail();
	return e;
}

// Adds item to a growing pointer array, whose capacity runs 0, 2, 6, 14. On failure the array,
// count and capacity are unchanged and item still belongs to the caller.
template <typename T>
bool
append(T ***array, size_t *count, size_t *capacity, T *item)
{
	if (*count == *capacity) {
		size_t n = (*count + 1) * 2;
		auto *grown =
		    static_cast<T **>(realloc(*array, n * sizeof(T *)));
		if (grown == nullptr)
			return false;
		*array = grown;
		*capacity = n;
	}
	(*array)[(*count)++] = item;
	return true;
}

// Trims and sorts a class once its last member is in. It must not run earlier, because
// member_add() compares with the last group in file order, which sorting would disturb.
void
class_finish(proguard_class_mapping *cls)
{
	// An empty class is left out because realloc() to size 0 may free the block. A failed trim
	// does no harm: the larger block stays in use.
	if (cls->num_members > 0 && cls->num_members < cls->members_capacity) {
		auto *trimmed = static_cast<proguard_member_mapping **>(realloc(
		    cls->members, cls->num_members * sizeof(*cls->members)));
		if (trimmed != nullptr) {
			cls->members = trimmed;
			cls->members_capacity = cls->num_members;
		}
	}
	// Stable, so that groups equal by the order's keys keep file order.
	std::stable_sort(cls->members, cls->members + cls->num_members,
	    [](const proguard_member_mapping *a,
	        const proguard_member_mapping *b) {
		    // The comparator has the qsort() signature and expects pointers to array elements,
		    // hence the addresses of the two parameters.
		    return compare_proguard_mebmer_mapping_ptr(&a, &b) < 0;
	    });
}

// Takes ownership of e only when it returns true. Only neighbouring lines are joined: "5:7:void
// inner():20:22 -> a" followed by "5:7:void outer():31 -> a" form one group, and a frame at a:6
// becomes two frames. The same range after a different member starts a new group.
bool
member_add(proguard_class_mapping *cls, proguard_member_mapping_entry *e)
{
	if (cls->num_members > 0) {
		proguard_member_mapping *last =
		    cls->members[cls->num_members - 1];
		const proguard_member_mapping_entry *head = last->first;
		if (strcmp(head->mapped_name, e->mapped_name) == 0 &&
		    head->mapped_line_begin == e->mapped_line_begin &&
		    head->mapped_line_end == e->mapped_line_end) {
			last->last->next = e;
			last->last = e;
			return true;
		}
	}
	auto *group = static_cast<proguard_member_mapping *>(
	    calloc(1, sizeof(proguard_member_mapping)));
	if (group == nullptr)
		return false;
	group->first = group->last = e;
	if (!append(&cls->members, &cls->num_members, &cls->members_capacity,
	        group)) {
		// Frees the group but not e, which parse_line() frees when this returns false.
		free(group);
		return false;
	}
	return true;
}

proguard_class_mapping *
parse_class(string_view line)
{
	size_t arrow = line.find("->");
	if (arrow == npos)
		return nullptr;
	size_t colon = line.find(':', arrow);
	if (colon == npos)
		return nullptr;
	size_t original_end =
	    arrow > 0 && line[arrow - 1] == ' ' ? arrow - 1 : arrow;
	size_t mapped = std::min(arrow + 3, colon);
	auto *cls = static_cast<proguard_class_mapping *>(
	    calloc(1, sizeof(proguard_class_mapping)));
	if (cls == nullptr)
		return nullptr;
	cls->original_name = dup(line.substr(0, original_end));
	cls->mapped_name = dup(line.substr(mapped, colon - mapped));
	if (cls->original_name == nullptr || cls->mapped_name == nullptr) {
		free_class_mapping(cls);
		return nullptr;
	}
	return cls;
}

// One line without its terminator; false for a malformed line.
bool
parse_line(
    proguard_mapping *m, proguard_class_mapping **current, string_view line)
{
	size_t start = line.find_first_not_of(' ');
	if (start == npos)
		return true;
	line.remove_prefix(start);
	if (line.empty() || line[0] == '#')
		return true;
	// Leading spaces are already gone, so the final colon alone, not the indentation, tells a
	// class line from a member line.
	if (line.back() == ':') {
		proguard_class_mapping *cls = parse_class(line);
		if (cls == nullptr)
			return false;
		if (*current != nullptr)
			class_finish(*current);
		// Once appended, the class belongs to m, and destroying m frees it even while it is still
		// being filled through *current.
		if (!append(&m->classes, &m->num_classes, &m->classes_capacity,
		        cls)) {
			free_class_mapping(cls);
			return false;
		}
		*current = cls;
		return true;
	}
	// A member line ahead of the first class line has no owner and makes the file malformed.
	if (*current == nullptr)
		return false;
	proguard_member_mapping_entry *e = parse_member(line);
	if (e == nullptr)
		return false;
	if (!member_add(*current, e)) {
		free_member_mapping(e);
		return false;
	}
	return true;
}

int
range_compare(const proguard_member_mapping_entry *key,
    const proguard_member_mapping_entry *group)
{
	int c = strcmp(key->mapped_name, group->mapped_name);
	if (c != 0)
		return c;
	if (key->mapped_line_begin >= group->mapped_line_begin &&
	    key->mapped_line_begin <= group->mapped_line_end)
		return 0;
	return key->mapped_line_begin < group->mapped_line_begin ? -1 : 1;
}

} // namespace

// Arguments point to elements of the classes array, which are themselves pointers.
// find_matching_class() searches with the same strcmp() order, so the two must change together.
int
compare_proguard_class_mapping_ptr(const void *a, const void *b)
{
	auto *x = *static_cast<proguard_class_mapping *const *>(a);
	auto *y = *static_cast<proguard_class_mapping *const *>(b);
	return strcmp(x->mapped_name, y->mapped_name);
}

int
compare_proguard_mebmer_mapping_ptr(const void *a, const void *b)
{
	auto *x = (*static_cast<proguard_member_mapping *const *>(a))->first;
	auto *y = (*static_cast<proguard_member_mapping *const *>(b))->first;
	int c = strcmp(x->mapped_name, y->mapped_name);
	if (c != 0)
		return c;
	if (x->mapped_line_begin != y->mapped_line_begin)
		return x->mapped_line_begin < y->mapped_line_begin ? -1 : 1;
	int32_t d = (int32_t)(x->mapped_line_end - y->mapped_line_end);
	return d < 0 ? -1 : d > 0;
}

// The sides differ, as for bsearch(): a is the key entry itself, b points to an array element
// holding a group pointer.
int
compare_range_proguard_mebmer_mapping_ptr(const void *a, const void *b)
{
	auto *key = static_cast<const proguard_member_mapping_entry *>(a);
	auto *group =
	    (*static_cast<proguard_member_mapping *const *>(b))->first;
	return range_compare(key, group);
}

// Frees one entry and its strings, not the entries linked behind it; free_class_mapping() walks
// the chain. Partly filled entries are accepted.
void
free_member_mapping(proguard_member_mapping_entry *e)
{
	if (e == nullptr)
		return;
	free(e->return_type);
	free(e->original_name);
	free(e->mapped_name);
	free(e->class_name);
	free(e->arguments);
	free(e);
}

void
free_class_mapping(proguard_class_mapping *cls)
{
	if (cls == nullptr)
		return;
	for (size_t i = 0; i < cls->num_members; i++) {
		proguard_member_mapping_entry *e = cls->members[i]->first;
		while (e != nullptr) {
			// Read before the entry is freed, as the link lives inside it.
			proguard_member_mapping_entry *next = e->next;
			free_member_mapping(e);
			e = next;
		}
		free(cls->members[i]);
	}
	free(cls->members);
	free(cls->mapped_name);
	free(cls->original_name);
	free(cls);
}

void
proguard_mapping_destroy(proguard_mapping *m)
{
	if (m == nullptr)
		return;
	for (size_t i = 0; i < m->num_classes; i++)
		free_class_mapping(m->classes[i]);
	free(m->classes);
	free(m);
}

proguard_mapping *
proguard_mapping_from_stream(FILE *stream)
{
	auto *m = static_cast<proguard_mapping *>(
	    calloc(1, sizeof(proguard_mapping)));
	if (m == nullptr)
		return nullptr;
	proguard_class_mapping *current = nullptr;
	char *buf = nullptr;
	size_t cap = 0;
	ssize_t n;
	bool ok = true;
	// The buffer is reused for each line, which works because the parsers copy what they keep. The
	// first malformed line ends the loop.
	while (ok && (n = getline(&buf, &cap, stream)) >= 0) {
		string_view line(buf, (size_t)n);
		if (!line.empty() && line.back() == '\n')
			line.remove_suffix(1);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		ok = parse_line(m, &current, line);
	}
	free(buf);
	// getline() returns -1 at the end of the stream and on a read error alike; ferror() tells them
	// apart, so a partly read mapping is not returned.
	if (!ok || ferror(stream)) {
		proguard_mapping_destroy(m);
		return nullptr;
	}
	// parse_line() finishes a class only when the next one begins, so the last one is finished
	// here. A stream without classes gives an empty mapping, not null.
	if (current != nullptr)
		class_finish(current);
	std::stable_sort(m->classes, m->classes + m->num_classes,
	    [](const proguard_class_mapping *a,
	        const proguard_class_mapping *b) {
		    return compare_proguard_class_mapping_ptr(&a, &b) < 0;
	    });
	return m;
}

proguard_mapping *
proguard_mapping_from_file(const char *path)
{
	// The "e" flag sets close-on-exec, so programs started meanwhile do not inherit the
	// descriptor.
	FILE *f = fopen(path, "re");
	if (f == nullptr)
		return nullptr;
	proguard_mapping *m = proguard_mapping_from_stream(f);
	fclose(f);
	return m;
}

// Binary search, valid only once the classes are sorted. The result still belongs to the mapping.
proguard_class_mapping *
find_matching_class(const proguard_mapping *m, const char *mapped_name)
{
	proguard_class_mapping **end = m->classes + m->num_classes;
	proguard_class_mapping **it = std::lower_bound(m->classes, end,
	    mapped_name, [](const proguard_class_mapping *c, const char *key) {
		    return strcmp(c->mapped_name, key) < 0;
	    });
	if (it == end || strcmp((*it)->mapped_name, mapped_name) != 0)
		return nullptr;
	return *it;
}

// Groups of one obfuscated name are contiguous after sorting. The group
// whose obfuscated range holds the line stands for it; a frame without a
// line, or a line no range holds, takes a group without line numbers, and a
// frame without a line falls back to the name's first group.
proguard_member_mapping *
find_matching_member(
    const proguard_class_mapping *cls, const char *mapped_name, uint32_t line)
{
	proguard_member_mapping **end = cls->members + cls->num_members;
	proguard_member_mapping **it = std::lower_bound(cls->members, end,
	    mapped_name, [](const proguard_member_mapping *g, const char *key) {
		    return strcmp(g->first->mapped_name, key) < 0;
	    });
	proguard_member_mapping_entry key = {};
	key.mapped_name = const_cast<char *>(mapped_name);
	// The range comparison reads only the key's name and first line. The const_cast above is sound
	// because nothing writes through the key.
	key.mapped_line_begin = key.mapped_line_end = line;
	proguard_member_mapping *unranged = nullptr;
	proguard_member_mapping *first =
	    it != end && strcmp((*it)->first->mapped_name, mapped_name) == 0
	    ? *it
	    : nullptr;
	// Walks the name's groups one by one, so the first range holding the line wins where ranges
	// overlap.
	for (; it != end && strcmp((*it)->first->mapped_name, mapped_name) == 0;
	     ++it) {
		const proguard_member_mapping_entry *head = (*it)->first;
		bool ranged = head->mapping_type != MEMBER_MAPPING_BASIC;
		if (line != 0 && ranged &&
		    compare_range_proguard_mebmer_mapping_ptr(&key, &*it) == 0)
			return *it;
		if (!ranged && unranged == nullptr)
			unranged = *it;
	}
	if (unranged != nullptr)
		return unranged;
	return line == 0 ? first : nullptr;
}

// Also takes a partly built result: num_elements counts only finished elements, so the unused
// slots are not touched.
void
proguard_deobfuscation_result_destroy(proguard_deobfuscation_result *r)
{
	if (r == nullptr)
		return;
	for (size_t i = 0; i < r->num_elements; i++) {
		free(r->elements[i]->name);
		free(r->elements[i]);
	}
	free(r->elements);
	free(r);
}

namespace {

// The source line an obfuscated line stands for. Where the entry gives an
// original range, the obfuscated range maps onto it line by line (capped at
// its end), as the obfuscator numbered it: the frame at 1013 of
// "1012:1014:void check(int):12:14" was at line 13. A single original line
// (an inlining call site) stands for the whole obfuscated range.
uint32_t
original_line(const proguard_member_mapping_entry *e, uint32_t line)
{
	if (e->mapping_type != MEMBER_MAPPING_WITH_FOUR_LINE_NUMBERS ||
	    e->original_line_end <= e->original_line_begin ||
	    line < e->mapped_line_begin || line > e->mapped_line_end)
		return e->original_line_begin;
	uint64_t l =
	    (uint64_t)e->original_line_begin + (line - e->mapped_line_begin);
	return l > e->original_line_end ? e->original_line_end : (uint32_t)l;
}

} // namespace

proguard_deobfuscation_result *
proguard_deobfuscate(
    const proguard_mapping *m, const proguard_callstack_element *frame)
{
	if (m == nullptr || frame == nullptr || frame->name == nullptr)
		return nullptr;
	const char *dot = strrchr(frame->name, '.');
	if (dot == nullptr)
		return nullptr;
	char *class_name =
	    dup(string_view(frame->name, (size_t)(dot - frame->name)));
	if (class_name == nullptr)
		return nullptr;
	proguard_class_mapping *cls = find_matching_class(m, class_name);
	free(class_name);
	if (cls == nullptr)
		return nullptr;
	// A missing, zero or negative line becomes 0, which find_matching_member() takes as no line.
	uint32_t line =
	    frame->has_line && frame->line > 0 ? (uint32_t)frame->line : 0;
	proguard_member_mapping *group =
	    find_matching_member(cls, dot + 1, line);
	if (group == nullptr)
		return nullptr;

	size_t n = 0;
	for (auto *e = group->first; e != nullptr; e = e->next)
		n++;
	auto *r = static_cast<proguard_deobfuscation_result *>(
	    calloc(1, sizeof(proguard_deobfuscation_result)));
	if (r == nullptr)
		return nullptr;
	// A group has at least one entry, so n is not 0 and a null result means that the allocation
	// failed.
	r->elements = static_cast<proguard_callstack_element **>(
	    calloc(n, sizeof(proguard_callstack_element *)));
	if (r->elements == nullptr) {
		free(r);
		return nullptr;
	}
	for (auto *e = group->first; e != nullptr; e = e->next) {
		auto *el = static_cast<proguard_callstack_element *>(
		    calloc(1, sizeof(proguard_callstack_element)));
		const char *owner = e->class_name != nullptr
		    ? e->class_name
		    : cls->original_name;
		size_t len = strlen(owner) + 1 + strlen(e->original_name) + 1;
		char *name =
		    el != nullptr ? static_cast<char *>(malloc(len)) : nullptr;
		// Covers failure of either allocation. The element is not yet in r, so it is freed
		// separately; destroying r releases those built before it.
		if (name == nullptr) {
			free(el);
			proguard_deobfuscation_result_destroy(r);
			return nullptr;
		}
		snprintf(name, len, "%s.%s", owner, e->original_name);
		el->name = name;
		el->line = (int32_t)original_line(e, line);
		// Without original line numbers in the mapping, line is 0 and has_line tells the caller
		// not to use it.
		el->has_line =
		    e->mapping_type == MEMBER_MAPPING_WITH_THREE_LINE_NUMBERS ||
		    e->mapping_type == MEMBER_MAPPING_WITH_FOUR_LINE_NUMBERS;
		r->elements[r->num_elements++] = el;
	}
	return r;
}
