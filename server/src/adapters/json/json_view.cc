// The part of a report the handler reads, as a tree: the top-level members
// it indexes, and "threads" cut down to the main thread; the main thread's
// "stack" stays a span of the report, whose frames are read in one pass
// without a tree. The whole report is checked once by the skimmer; only
// those members are parsed. Duplicate keys keep their last value, and keys
// compare as C strings, as in a tree the tokener builds of the whole
// report.
#include <errno.h>
#include <string.h>

#include <json-c/json.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/json/json_report.h"
#include "adapters/json/json_skim.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "callstack/callstack.h"

namespace {

// The members the handler reads besides "threads".
const char *const indexed_members[] = {"uuid", "timestamp", "lang",
    "langVersion", "mainThread", "sourceCode", "classifiers", "attributes",
    "symbolication"};
constexpr size_t n_indexed = sizeof indexed_members / sizeof *indexed_members;
static_assert(n_indexed == sizeof json_report_map::present / sizeof(bool),
    "a map holds every indexed member");

// A member of "threads", as a walk finds it.
struct thread_at {
	json_span key, value;
	json_span stack; // its last "stack" member's value; empty: none
};

// The members a reused list of threads keeps room for.
constexpr size_t kept_threads = 4096;

// The room a reused text keeps from one report to the next.
constexpr size_t kept_text_capacity = 64 * 1024;

// What one indexing unit reuses from one report to the next.
struct view_scratch {
	std::string name;
	std::string copy;
	json_report_map map;            // of the last report walked here
	std::vector<thread_at> threads; // the members of "threads"
	std::string texts[5];        // a frame's texts, as frame_texts
};
thread_local view_scratch scratch;

// The value at `span`, parsed alone. A number ends only at a byte that is
// not part of it: the byte after the span does, when it is a separator or
// white space (a member's value is always followed by a byte of its
// object); a comment there would leave the reader waiting for its end, so
// the value is then parsed from a copy ending in a space.
json_object *
parse(json_span span)
{
	rvl_json_reader reader;
	char after = *span.end;
	if (after == ',' || after == '}' || after == ']' || after == ' ' ||
	    after == '\t' || after == '\n' || after == '\r')
		return reader.read(span.begin, span.size() + 1);
	scratch.copy.assign(span.begin, span.size());
	scratch.copy.push_back(' ');
	return reader.read(scratch.copy.data(), scratch.copy.size());
}

// The text a key reads, valid until the next key is read: a key without
// escapes reads as its text, where it stands (the skimmer accepts no NUL in
// a string); any other is read as the tokener reads it.
std::string_view
key_text(json_span key)
{
	std::string_view text(key.begin + 1, key.size() - 2);
	if (text.find('\\') == std::string_view::npos)
		return text;
	json_skim_key(key, &scratch.name);
	return scratch.name;
}

// The members of a stack element that make its frame, in the order of
// `frame_texts` and then "faulted".
constexpr std::string_view frame_members[] = {"funcName", "address",
    "sourceCode", "library", "callstack_state", "line", "faulted"};
constexpr size_t n_frame_members =
    sizeof frame_members / sizeof *frame_members;
constexpr size_t faulted_member = n_frame_members - 1;

// The index in `names` of the name `key` reads, or n when it reads none.
size_t
key_index(json_span key, const std::string_view *names, size_t n)
{
	std::string_view text = key_text(key);
	size_t i = 0;
	while (i < n && text != names[i])
		i++;
	return i;
}

// The value at `span` as the typed reader takes a text: a string (up to its
// first NUL, as a C string of it reads), a boolean as "true" or "false";
// none for any other type or a missing member.
const char *
text_at(json_span span, std::string *out)
{
	if (span.empty())
		return nullptr;
	switch (*span.begin) {
	case '"':
	case '\'':
		json_skim_key(span, out);
		return out->c_str();
	case 't':
	case 'T':
		return "true";
	case 'f':
	case 'F':
		return "false";
	default:
		return nullptr;
	}
}

} // namespace

json_object *
json_report_value(json_span span)
{
	return parse(span);
}

bool
json_stack_frames(rvl_callstack_t *cs, json_span stack,
    json_object *source_code, rvl_error_t *error)
{
	if (!rvl_callstack_json_sources_check(source_code, error))
		return false;
	json_skimmer sk(stack.begin, stack.size());
	bool ended = false, failed = false;
	// The stack is a value of the main thread, three levels below the
	// report, where the skimmer checked it.
	bool ok = sk.elements(3, [&](int level) {
		char first = sk.peek();
		if (ended || first != '{') {
			json_span v;
			if (!sk.value(level + 1, &v))
				return false;
			// A null element ends the frames, as the end of the
			// array does.
			if (ended || ((first == 'n' || first == 'N') &&
			                 v.size() > 1 &&
			                 (v.begin[1] == 'u' || v.begin[1] == 'U'))) {
				ended = true;
				return true;
			}
			rvl_callstack_json_frame_t none = {};
			if (!rvl_callstack_add_json_frame(
			        cs, &none, source_code, error))
				return !(failed = true);
			return true;
		}
		json_span values[n_frame_members] = {};
		if (!sk.object(
		        level + 1,
		        [&](json_span key, int at) {
			        size_t i = key_index(
			            key, frame_members, n_frame_members);
			        return sk.value(at + 1,
			            i < n_frame_members ? &values[i] : nullptr);
		        },
		        nullptr))
			return false;
		std::string *t = scratch.texts;
		rvl_callstack_json_frame_t f = {};
		f.function = text_at(values[0], &t[0]);
		if (f.function == nullptr)
			f.function = text_at(values[1], &t[0]);
		f.source = text_at(values[2], &t[1]);
		f.library = text_at(values[3], &t[2]);
		f.state = text_at(values[4], &t[3]);
		f.line = text_at(values[5], &t[4]);
		const json_span &faulted = values[faulted_member];
		f.faulted = !faulted.empty() &&
		    (*faulted.begin == 't' || *faulted.begin == 'T');
		if (!rvl_callstack_add_json_frame(cs, &f, source_code, error))
			return !(failed = true);
		return true;
	});
	// A huge text is not kept for the next report.
	for (std::string &t : scratch.texts)
		if (t.capacity() > kept_text_capacity)
			std::string().swap(t);
	if (failed)
		return false;
	if (!ok)
		return rvl_error_client_set(
		    error, "invalid stack format", EINVAL);
	return true;
}

namespace {

thread_local size_t walks;

json_report_map::range
range_of(const char *mem, json_span span)
{
	return {(size_t)(span.begin - mem), (size_t)(span.end - mem)};
}

json_span
span_of(const char *mem, json_report_map::range r)
{
	return {mem + r.begin, mem + r.end};
}

// Notes in `map` where the main thread is: the last member of "threads"
// whose key reads the text of "mainThread", as a tree of the report gives
// it. False when memory ran out before that was known: the bytes then
// prove nothing about the main thread.
bool
find_main(const char *mem, json_report_map *map,
    const std::vector<thread_at> &members)
{
	constexpr size_t main_thread = 4; // in indexed_members
	if (!map->has_threads || mem[map->threads.begin] != '{' ||
	    !map->present[main_thread] || members.empty())
		return true;
	json_span value = span_of(mem, map->values[main_thread]);
	json_object *v = parse(value);
	// The walk accepted the value: only the literal null reads as none,
	// and only memory keeps a value from reading as a text.
	bool null = (value.begin[0] == 'n' || value.begin[0] == 'N') &&
	    value.size() > 1 && (value.begin[1] == 'u' || value.begin[1] == 'U');
	if (v == nullptr && !null)
		return false;
	const char *name = v != nullptr ? json_object_get_string(v) : nullptr;
	if (v != nullptr && name == nullptr) {
		json_object_put(v);
		return false;
	}
	for (size_t i = members.size(); name != nullptr && i-- > 0;)
		if (key_text(members[i].key) == name) {
			map->main_found = true;
			map->main_object = *members[i].value.begin == '{';
			map->main_stack = range_of(mem, members[i].stack);
			break;
		}
	json_object_put(v);
	return true;
}

} // namespace

size_t
json_report_walk_count(void)
{
	return walks;
}

namespace {

bool
walk(const char *mem, size_t len, json_report_map *map, rvl_error_t *error)
{
	map->length = len;
	map->read = false;
	map->has_threads = false;
	map->threads = {};
	map->main_found = false;
	map->main_object = false;
	map->main_stack = {};
	std::vector<thread_at> &members = scratch.threads;
	members.clear();
	for (size_t i = 0; i < n_indexed; i++)
		map->present[i] = false;
	if (len > json_report_max_bytes)
		return rvl_error_client_printf(error, EMSGSIZE,
		    "report too large: a JSON report is at most %zu bytes, "
		    "this one has %zu",
		    json_report_max_bytes, len);
	walks++;
	json_skimmer sk(mem, len);
	bool too_many = false;
	// The elements of a thread's "stack", counted as they are skimmed.
	auto stack = [&](int level, json_span *out) {
		size_t frames = 0;
		const char *begin = sk.at();
		bool ok = sk.elements(level, [&](int at) {
			if (++frames > json_report_max_frames)
				too_many = true;
			return sk.value(at + 1, nullptr);
		});
		*out = {begin, sk.at()};
		return ok;
	};
	// A member of "threads": of an object, its last "stack" is noted on
	// the way (and counted when an array), so that the main thread is not
	// skimmed again once it is known.
	auto thread = [&](json_span key, int level) {
		json_span value, last_stack;
		auto member = [&](json_span tk, int in) {
			if (key_text(tk) != "stack")
				return sk.value(in + 1, nullptr);
			return sk.peek() == '[' ? stack(in + 1, &last_stack)
			                        : sk.value(in + 1, &last_stack);
		};
		bool ok = sk.peek() != '{'
		    ? sk.value(level + 1, &value)
		    : sk.object(level + 1, member, &value);
		if (ok)
			members.push_back({key, value, last_stack});
		return ok;
	};
	// "threads": of several, the last counts.
	auto threads = [&](int level) {
		map->has_threads = true;
		members.clear();
		json_span v;
		bool ok = sk.peek() != '{' ? sk.value(level + 1, &v)
		                           : sk.object(level + 1, thread, &v);
		if (ok) {
			map->threads = range_of(mem, v);
			if (*v.begin != '{')
				members.clear();
		}
		return ok;
	};
	auto report_member = [&](json_span key, int level) {
		std::string_view name = key_text(key);
		if (name == "threads")
			return threads(level);
		for (size_t i = 0; i < n_indexed; i++)
			if (name == indexed_members[i]) {
				json_span v;
				if (!sk.value(level + 1, &v))
					return false;
				map->present[i] = true;
				map->values[i] = range_of(mem, v);
				return true;
			}
		return sk.value(level + 1, nullptr);
	};
	json_span report;
	bool ok = sk.document(report_member, &report);
	map->read = ok;
	bool known = !ok || find_main(mem, map, members);
	// A huge list is not kept for the next report.
	if (members.capacity() > kept_threads)
		std::vector<thread_at>().swap(members);
	if (!known) {
		map->read = false;
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	}
	if (too_many)
		return rvl_error_client_printf(error, EMSGSIZE,
		    "too many frames: a thread's stack holds at most %zu",
		    json_report_max_frames);
	if (!ok)
		return rvl_error_client_set(
		    error, "malformed json object", EINVAL);
	for (const char *p = report.end; p < mem + len; p++)
		if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
			return rvl_error_client_printf(error, EINVAL,
			    "malformed json object: more than one JSON value "
			    "(byte %zu follows the report)",
			    (size_t)(p - mem));
	return true;
}

} // namespace

bool
json_report_walk(
    const char *mem, size_t len, json_report_map *map, rvl_error_t *error)
{
	// Memory that runs out proves nothing about the bytes: the failure is
	// the server's.
	try {
		return walk(mem, len, map, error);
	} catch (const std::bad_alloc &) {
		map->read = false;
		std::vector<thread_at>().swap(scratch.threads);
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	}
}

bool
json_report_check(const char *mem, size_t len, rvl_error_t *error)
{
	return json_report_walk(mem, len, &scratch.map, error);
}

namespace {

bool tree_whole(
    const char *begin, const char *end, int level, json_object *tree);

std::string_view
text_or_empty(const char *text)
{
	return text != nullptr ? text : "";
}

json_object *
view_mapped(const char *mem, const json_report_map &map, json_span *stack)
{
	// One document of the indexed members, read at once. Each value
	// keeps its level.
	std::string &doc = scratch.copy;
	doc.assign("{");
	for (size_t i = 0; i < n_indexed; i++) {
		if (!map.present[i])
			continue;
		if (doc.size() > 1)
			doc.push_back(',');
		doc.append("\"").append(indexed_members[i]).append("\":");
		doc.append(mem + map.values[i].begin,
		    map.values[i].end - map.values[i].begin);
	}
	doc.push_back('}');
	rvl_json_reader reader;
	json_object *view = reader.read(doc.data(), doc.size());
	if (view == nullptr)
		return nullptr;
	// The reader gives a document whole or not at all; what follows
	// checks that it holds every value the bytes hold, and a text as its
	// bytes read.
	for (size_t i = 0; i < n_indexed; i++) {
		if (!map.present[i])
			continue;
		json_object *member;
		const char *begin = mem + map.values[i].begin;
		const char *end = mem + map.values[i].end;
		bool text = *begin == '"' || *begin == '\'';
		if (text)
			json_skim_key({begin, end}, &scratch.name);
		if (!json_object_object_get_ex(
		        view, indexed_members[i], &member) ||
		    ((*begin == '{' || *begin == '[') &&
		        !tree_whole(begin, end, 1, member)) ||
		    (text &&
		        scratch.name != text_or_empty(
		                            json_object_get_string(member)))) {
			json_object_put(view);
			return nullptr;
		}
	}
	if (!map.has_threads)
		return view;
	json_object *cut = nullptr;
	json_object *main_thread;
	bool whole = true;
	if (mem[map.threads.begin] == '{') {
		cut = json_object_new_object();
		whole = cut != nullptr;
		const char *main_name = nullptr;
		if (json_object_object_get_ex(
		        view, "mainThread", &main_thread) &&
		    main_thread != nullptr)
			main_name = json_object_get_string(main_thread);
		// The main thread holds nothing in the view; its "stack"
		// stays a span of the report.
		if (whole && main_name != nullptr && map.main_found) {
			if (map.main_object)
				*stack = span_of(mem, map.main_stack);
			json_object *thread = nullptr;
			whole = (!map.main_object ||
			            (thread = json_object_new_object()) !=
			                nullptr) &&
			    json_object_object_add(cut, main_name, thread) == 0;
			if (!whole)
				json_object_put(thread);
		} else if (whole && map.main_found)
			whole = false; // found, yet its name could not be read
	}
	if (!whole || json_object_object_add(view, "threads", cut) != 0) {
		*stack = {};
		json_object_put(cut);
		json_object_put(view);
		return nullptr;
	}
	return view;
}

} // namespace

json_object *
json_report_view_mapped(
    const char *mem, const json_report_map &map, json_span *stack)
{
	*stack = {};
	if (!map.read)
		return nullptr;
	try {
		return view_mapped(mem, map, stack);
	} catch (const std::bad_alloc &) {
		*stack = {};
		return nullptr;
	}
}

json_object *
json_report_view(const char *mem, size_t len, json_span *stack)
{
	rvl_error_t ignored = {};
	json_report_walk(mem, len, &scratch.map, &ignored);
	return json_report_view_mapped(mem, scratch.map, stack);
}

namespace {

bool values_in(json_skimmer &sk, int level, bool exact, size_t *count);

// Counts the members of an object: with `exact`, of members with the same
// key (as the tokener compares keys, as C strings) only the last value's,
// as a tree holds them; else every member's.
struct member_values {
	json_skimmer &sk;
	bool exact;
	size_t n = 1;
	std::vector<std::pair<std::string, size_t>> last;

	bool
	operator()(json_span key, int at)
	{
		size_t below = 0;
		if (!values_in(sk, at + 1, exact, &below))
			return false;
		if (!exact) {
			n += below;
			return true;
		}
		std::string name;
		json_skim_key(key, &name);
		for (auto &m : last)
			if (m.first == name) {
				m.second = below;
				return true;
			}
		last.emplace_back(std::move(name), below);
		return true;
	}
	size_t
	total() const
	{
		size_t t = n;
		for (const auto &m : last)
			t += m.second;
		return t;
	}
};

// The values the value starting here holds, itself included. Memory that
// runs out throws.
bool
values_in(json_skimmer &sk, int level, bool exact, size_t *count)
{
	char first = sk.peek();
	if (first == '{') {
		member_values members{sk, exact};
		bool ok = sk.object(level, members, nullptr);
		*count = members.total();
		return ok;
	}
	if (first == '[') {
		size_t n = 1;
		bool ok = sk.elements(level, [&](int at) {
			size_t below = 0;
			bool read = values_in(sk, at + 1, exact, &below);
			n += below;
			return read;
		});
		*count = n;
		return ok;
	}
	*count = 1;
	return sk.value(level, nullptr);
}

size_t
values_of(json_object *v)
{
	size_t n = 1;
	if (json_object_is_type(v, json_type_object)) {
		json_object_object_foreach(v, key, member)
		{
			(void)key;
			n += values_of(member);
		}
	} else if (json_object_is_type(v, json_type_array)) {
		size_t len = json_object_array_length(v);
		for (size_t i = 0; i < len; i++)
			n += values_of(json_object_array_get_idx(v, i));
	}
	return n;
}

// Whether `tree` holds every value of the bytes [begin, end) it was read
// from: a value at `level` (the report itself at level 0, a document of
// white space, comments and one object). Counted first with every member;
// only where that finds more than the tree holds (duplicate keys, or
// values left out) are duplicate keys set apart.
bool
tree_whole(const char *begin, const char *end, int level, json_object *tree)
{
	size_t held = values_of(tree);
	for (bool exact : {false, true}) {
		json_skimmer sk(begin, (size_t)(end - begin));
		member_values members{sk, exact};
		size_t n = 0;
		bool read;
		if (level == 0) {
			read = sk.document(members, nullptr);
			n = members.total();
		} else {
			read = values_in(sk, level, exact, &n);
		}
		if (!read)
			return false;
		if (n == held)
			return true;
	}
	return false;
}

} // namespace

namespace {

// tree_whole, with the server's failure (ENOMEM) when it is not, or when
// memory ran out counting.
bool
whole_or_failed(const char *begin, const char *end, int level,
    json_object *tree, rvl_error_t *error)
{
	try {
		if (tree != nullptr && tree_whole(begin, end, level, tree))
			return true;
	} catch (const std::bad_alloc &) {
	}
	return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
}

} // namespace

bool
json_report_tree_whole(
    const char *mem, size_t len, json_object *tree, rvl_error_t *error)
{
	return whole_or_failed(mem, mem + len, 0, tree, error);
}

bool
json_report_value_whole(json_span span, json_object *tree, rvl_error_t *error)
{
	// Level 1: the walk accepted it deeper, so no depth refuses it here.
	return whole_or_failed(span.begin, span.end, 1, tree, error);
}
