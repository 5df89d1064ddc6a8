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

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/json/json_report.h"
#include "adapters/json/json_skim.h"
#include "callstack/callstack.h"

namespace {

// The members the handler reads besides "threads".
const char *const indexed_members[] = {"uuid", "timestamp", "lang",
    "langVersion", "mainThread", "sourceCode", "classifiers", "attributes",
    "symbolication"};
constexpr size_t n_indexed = sizeof indexed_members / sizeof *indexed_members;

struct member {
	json_span key, value;
	json_span stack; // of a thread: its last "stack" member's value
};

// The room a reused text keeps from one report to the next.
constexpr size_t kept_text_capacity = 64 * 1024;

// What one indexing unit reuses from one report to the next.
struct view_scratch {
	std::string name;
	std::string copy;
	std::vector<member> threads; // the members of "threads"
	std::string texts[5];        // a frame's texts, as frame_texts
};
thread_local view_scratch scratch;

// The value at `span`, parsed alone. A number ends only at a byte that is
// not part of it: the byte after the span does, when it is a separator or
// white space (a member's value is always followed by a byte of its
// object); a comment there would leave the tokener waiting for its end, so
// the value is then parsed from a copy ending in a space.
json_object *
parse(json_tokener *tok, json_span span)
{
	json_skim_tokener_reset(tok);
	char after = *span.end;
	if (after == ',' || after == '}' || after == ']' || after == ' ' ||
	    after == '\t' || after == '\n' || after == '\r')
		return json_tokener_parse_ex(
		    tok, span.begin, (int)span.size() + 1);
	scratch.copy.assign(span.begin, span.size());
	scratch.copy.push_back(' ');
	return json_tokener_parse_ex(
	    tok, scratch.copy.data(), (int)scratch.copy.size());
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

// The last member of `members` whose key reads `name`.
const member *
find(const std::vector<member> &members, std::string_view name)
{
	for (size_t i = members.size(); i-- > 0;)
		if (key_text(members[i].key) == name)
			return &members[i];
	return nullptr;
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
json_report_value(json_tokener *tok, json_span span)
{
	return parse(tok, span);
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
		return rvl_error_set(error, "invalid stack format", EINVAL);
	return true;
}

bool
json_report_check(const char *mem, size_t len, rvl_error_t *error)
{
	if (len > json_report_max_bytes)
		return rvl_error_printf(error, EMSGSIZE,
		    "report too large: a JSON report is at most %zu bytes, "
		    "this one has %zu",
		    json_report_max_bytes, len);
	json_skimmer sk(mem, len);
	bool too_deep = false;
	// Counts the elements of a thread's "stack" as it skims them.
	auto stack = [&](int level) {
		size_t frames = 0;
		return sk.elements(level, [&](int at) {
			if (++frames > json_report_max_frames) {
				too_deep = true;
				return false;
			}
			return sk.value(at + 1, nullptr);
		});
	};
	json_span report;
	bool ok = sk.document(
	    [&](json_span key, int level) {
		    if (key_text(key) != "threads" || sk.peek() != '{')
			    return sk.value(level + 1, nullptr);
		    return sk.object(
		        level + 1,
		        [&](json_span, int at) {
			        if (sk.peek() != '{')
				        return sk.value(at + 1, nullptr);
			        return sk.object(
			            at + 1,
			            [&](json_span tk, int in) {
				            if (key_text(tk) == "stack" &&
				                sk.peek() == '[')
					            return stack(in + 1);
				            return sk.value(in + 1, nullptr);
			            },
			            nullptr);
		        },
		        nullptr);
	    },
	    &report);
	if (too_deep)
		return rvl_error_printf(error, EMSGSIZE,
		    "too many frames: a thread's stack holds at most %zu",
		    json_report_max_frames);
	if (!ok)
		return rvl_error_set(error, "malformed json object", EINVAL);
	for (const char *p = report.end; p < mem + len; p++)
		if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
			return rvl_error_printf(error, EINVAL,
			    "malformed json object: more than one JSON value "
			    "(byte %zu follows the report)",
			    (size_t)(p - mem));
	return true;
}

json_object *
json_report_view(
    json_tokener *tok, const char *mem, size_t len, json_span *stack)
{
	*stack = {};
	json_skimmer sk(mem, len);
	json_span values[n_indexed];
	bool present[n_indexed] = {};
	json_span threads;
	bool has_threads = false;
	scratch.threads.clear();
	bool ok = sk.document(
	    [&](json_span key, int level) {
		    std::string_view name = key_text(key);
		    if (name == "threads") {
			    has_threads = true;
			    if (sk.peek() != '{')
				    return sk.value(level + 1, &threads);
			    scratch.threads.clear();
			    return sk.object(
			        level + 1,
			        [&](json_span k, int at) {
				        member m = {k, {}, {}};
				        // A thread's "stack" is noted on the way,
				        // so that the main thread is not skimmed
				        // again once it is known.
				        bool ok = sk.peek() != '{'
				            ? sk.value(at + 1, &m.value)
				            : sk.object(
				                  at + 1,
				                  [&](json_span tk, int in) {
					                  json_span v;
					                  if (!sk.value(
					                          in + 1, &v))
						                  return false;
					                  if (key_text(tk) ==
					                      "stack")
						                  m.stack = v;
					                  return true;
				                  },
				                  &m.value);
				        if (ok)
					        scratch.threads.push_back(m);
				        return ok;
			        },
			        &threads);
		    }
		    for (size_t i = 0; i < n_indexed; i++)
			    if (name == indexed_members[i]) {
				    present[i] = true;
				    return sk.value(level + 1, &values[i]);
			    }
		    return sk.value(level + 1, nullptr);
	    },
	    nullptr);
	if (!ok)
		return nullptr;

	// One document of the indexed members, parsed at once (each parse
	// costs the tokener a locale switch). Each value keeps its level.
	std::string &doc = scratch.copy;
	doc.assign("{");
	for (size_t i = 0; i < n_indexed; i++) {
		if (!present[i])
			continue;
		if (doc.size() > 1)
			doc.push_back(',');
		doc.append("\"").append(indexed_members[i]).append("\":");
		doc.append(values[i].begin, values[i].size());
	}
	doc.push_back('}');
	json_skim_tokener_reset(tok);
	json_object *view =
	    json_tokener_parse_ex(tok, doc.data(), (int)doc.size());
	if (view == nullptr)
		return nullptr;
	if (!has_threads)
		return view;
	json_object *cut = nullptr;
	json_object *main_thread;
	if (*threads.begin == '{') {
		cut = json_object_new_object();
		const char *main_name = nullptr;
		if (json_object_object_get_ex(
		        view, "mainThread", &main_thread) &&
		    main_thread != nullptr)
			main_name = json_object_get_string(main_thread);
		const member *m = main_name != nullptr
		    ? find(scratch.threads, main_name)
		    : nullptr;
		// The main thread holds nothing in the view; its "stack"
		// stays a span of the report.
		if (cut != nullptr && m != nullptr) {
			bool object = *m->value.begin == '{';
			if (object)
				*stack = m->stack;
			json_object_object_add(cut, main_name,
			    object ? json_object_new_object() : nullptr);
		}
	}
	json_object_object_add(view, "threads", cut);
	return view;
}
