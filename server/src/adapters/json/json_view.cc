// The part of a report the handler reads, as a tree: the top-level members
// it indexes, and "threads" cut down to the main thread's "stack". The
// whole report is checked once by the skimmer; only those members are
// parsed. Duplicate keys keep their last value, and keys compare as C
// strings, as in a tree the tokener builds of the whole report.
#include <string.h>

#include <json-c/json.h>

#include <string>
#include <utility>
#include <vector>

#include "adapters/json/json_report.h"
#include "adapters/json/json_skim.h"

namespace {

// The members the handler reads besides "threads".
const char *const indexed_members[] = {"uuid", "timestamp", "lang",
    "langVersion", "mainThread", "sourceCode", "classifiers", "attributes",
    "symbolication"};
constexpr size_t n_indexed = sizeof indexed_members / sizeof *indexed_members;

struct member {
	json_span key, value;
};

// What one indexing unit reuses from one report to the next.
struct view_scratch {
	std::string name;
	std::string copy;
	std::vector<member> threads; // the members of "threads"
	std::vector<member> thread;  // the members of the main thread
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

// The last member of `members` whose key reads `name`.
const member *
find(const std::vector<member> &members, const char *name)
{
	for (size_t i = members.size(); i-- > 0;) {
		json_skim_key(members[i].key, &scratch.name);
		if (scratch.name == name)
			return &members[i];
	}
	return nullptr;
}

// The object at `span` with only its "stack" member, if it has one.
json_object *
thread_view(json_tokener *tok, json_span span)
{
	json_skimmer sk(span.begin, span.size());
	std::vector<member> &members = scratch.thread;
	members.clear();
	bool ok = sk.object(
	    2,
	    [&](json_span key, int level) {
		    member m = {key, {}};
		    if (!sk.value(level + 1, &m.value))
			    return false;
		    members.push_back(m);
		    return true;
	    },
	    nullptr);
	json_object *thread = json_object_new_object();
	const member *stack = ok ? find(members, "stack") : nullptr;
	if (thread != nullptr && stack != nullptr)
		json_object_object_add(
		    thread, "stack", parse(tok, stack->value));
	return thread;
}

} // namespace

json_object *
json_report_view(json_tokener *tok, const char *mem, size_t len)
{
	json_skimmer sk(mem, len);
	json_span values[n_indexed];
	bool present[n_indexed] = {};
	json_span threads;
	bool has_threads = false;
	scratch.threads.clear();
	bool ok = sk.document(
	    [&](json_span key, int level) {
		    json_skim_key(key, &scratch.name);
		    const char *name = scratch.name.c_str();
		    if (strcmp(name, "threads") == 0) {
			    has_threads = true;
			    if (sk.peek() != '{')
				    return sk.value(level + 1, &threads);
			    scratch.threads.clear();
			    return sk.object(
			        level + 1,
			        [&](json_span k, int at) {
				        member m = {k, {}};
				        if (!sk.value(at + 1, &m.value))
					        return false;
				        scratch.threads.push_back(m);
				        return true;
			        },
			        &threads);
		    }
		    for (size_t i = 0; i < n_indexed; i++)
			    if (strcmp(name, indexed_members[i]) == 0) {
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
		if (cut != nullptr && m != nullptr)
			json_object_object_add(cut, main_name,
			    *m->value.begin == '{' ? thread_view(tok, m->value)
			                           : nullptr);
	}
	json_object_object_add(view, "threads", cut);
	return view;
}
