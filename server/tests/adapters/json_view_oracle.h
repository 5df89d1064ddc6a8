#pragma once
// The oracle of the report view's tests and fuzz target: the JSON library's
// tokener over the whole document, read the way the JSON adapter's handler
// reads a report.

#include <json-c/json.h>

#include <string>
#include <vector>

#include "adapters/json/json_report.h"
#include "adapters/json/json_skim.h"
#include "callstack/callstack.h"

namespace json_view_oracle {

// json_tokener_reset, and the surrogate half it keeps: a document refused
// (or cut off) just after a "\uD800"-style escape would otherwise make the
// first escape of the next document parsed with `tok` come out with U+FFFD
// before it.
inline void
json_skim_tokener_reset(json_tokener *tok)
{
	json_tokener_reset(tok);
	tok->high_surrogate = 0;
	tok->ucs_char = 0;
}

struct Tokener {
	json_tokener *tok = json_tokener_new();
	~Tokener() { json_tokener_free(tok); }
};

// The tokener's verdict on a whole document: an object, or none. A NUL
// byte ends the tokener's input; one inside a report that is not finished
// by then makes it hand back the inner value it last completed as if it
// were the whole document. That report is truncated, and the view refuses
// it: so does the verdict.
inline json_object *
full_tree(json_tokener *tok, const std::string &doc)
{
	json_skim_tokener_reset(tok);
	json_object *o =
	    json_tokener_parse_ex(tok, doc.data(), (int)doc.size());
	if (o != nullptr && !json_object_is_type(o, json_type_object)) {
		json_object_put(o);
		return nullptr;
	}
	// Whether the report was finished before the NUL: the bytes before
	// it, with any comment they end in closed, make a document.
	// (The tokener counts the NUL it stopped at as read.)
	size_t nul = doc.find('\0');
	if (o != nullptr && nul != std::string::npos &&
	    nul <= json_tokener_get_parse_end(tok)) {
		const std::string closed = doc.substr(0, nul) + "\n*/";
		json_skim_tokener_reset(tok);
		json_object *before = json_tokener_parse_ex(
		    tok, closed.data(), (int)closed.size());
		bool unfinished = before == nullptr;
		json_object_put(before);
		if (unfinished) {
			json_object_put(o);
			return nullptr;
		}
	}
	return o;
}

inline std::string
text(json_object *o)
{
	return o == nullptr
	    ? "(none)"
	    : json_object_to_json_string_ext(
	          o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// What the handler reads of a full tree: each indexed member, and the main
// thread's "stack" (or the reason there is none).
inline std::vector<std::string>
reads(json_object *report)
{
	std::vector<std::string> out;
	for (const char *name :
	    {"uuid", "timestamp", "lang", "langVersion", "mainThread",
	        "sourceCode", "classifiers", "attributes", "symbolication"}) {
		json_object *v;
		out.push_back(json_object_object_get_ex(report, name, &v)
		        ? std::string(name) + "=" + text(v)
		        : std::string(name) + " absent");
	}
	json_object *threads, *main_thread, *thread, *stack;
	if (!json_object_object_get_ex(report, "threads", &threads))
		out.push_back("no threads");
	else if (!json_object_object_get_ex(
	             report, "mainThread", &main_thread) ||
	    main_thread == nullptr)
		out.push_back("no main thread");
	else if (!json_object_is_type(threads, json_type_object) ||
	    !json_object_object_get_ex(
	        threads, json_object_get_string(main_thread), &thread) ||
	    !json_object_is_type(thread, json_type_object))
		out.push_back("main thread missing");
	else if (!json_object_object_get_ex(thread, "stack", &stack))
		out.push_back("no stack");
	else
		out.push_back("stack=" + text(stack));
	return out;
}

// The frames a stack makes, one line each, and the fingerprint their
// evaluation gives; or the error that refused them.
inline std::string
frames_text(rvl_callstack_t *cs, bool ok, rvl_error_t &e)
{
	if (!ok)
		return std::string("refused: ") + rvl_error_message(&e);
	std::string out;
	for (size_t i = 0; i < cs->input.length; i++) {
		const rvl_callstack_frame_t *f = cs->input.frames[i];
		for (const char *t : {f->function, f->object, f->source})
			out.append(t != nullptr ? t : "(none)").push_back('|');
		out.append(std::to_string(f->state)).push_back('\n');
	}
	char sig[65] = "";
	if (!rvl_callstack_evaluate(cs, 0, &e))
		return out + "not evaluated: " + rvl_error_message(&e);
	rvl_callstack_signature_string(sig, cs);
	return out + "fingerprint " + sig;
}

// What `set` makes of a new call stack.
template <class Set>
std::string
frames_made(Set &&set)
{
	rvl_callstack_t *cs =
	    rvl_callstack_create(nullptr, nullptr, nullptr, nullptr, nullptr);
	rvl_error_t e = {};
	bool ok = set(cs, &e);
	std::string out = frames_text(cs, ok, e);
	rvl_callstack_destroy(cs);
	return out;
}

// The frames of the main thread's stack: read from the tree, as
// rvl_callstack_set_from_json does, and from the report's bytes, as the
// handler does with an array.
inline std::string
tree_frames(json_object *report)
{
	json_object *main_thread, *threads, *thread, *stack, *sources = nullptr;
	if (!json_object_object_get_ex(report, "mainThread", &main_thread) ||
	    main_thread == nullptr ||
	    !json_object_object_get_ex(report, "threads", &threads) ||
	    !json_object_object_get_ex(threads,
	        json_object_get_string(main_thread), &thread) ||
	    !json_object_object_get_ex(thread, "stack", &stack) ||
	    !json_object_is_type(stack, json_type_array))
		return "no array";
	json_object_object_get_ex(report, "sourceCode", &sources);
	return frames_made([&](rvl_callstack_t *cs, rvl_error_t *e) {
		return rvl_callstack_set_from_json(cs, stack, sources, e);
	});
}

inline std::string
span_frames(json_object *view, json_span stack)
{
	if (stack.empty() || *stack.begin != '[')
		return "no array";
	json_object *sources = nullptr;
	json_object_object_get_ex(view, "sourceCode", &sources);
	return frames_made([&](rvl_callstack_t *cs, rvl_error_t *e) {
		return json_stack_frames(cs, stack, sources, e);
	});
}

// Whether the skimmer accepts the document exactly when the tokener does
// and the view reads as the full tree does; `why` says how they differ.
inline bool
agrees(json_tokener *tok, const std::string &doc, std::string *why)
{
	json_object *full = full_tree(tok, doc);
	json_span stack;
	json_object *view =
	    json_report_view(doc.data(), doc.size(), &stack);
	bool same = (view != nullptr) == (full != nullptr);
	if (!same) {
		*why = full != nullptr ? "view refused" : "view accepted";
	} else if (full != nullptr) {
		std::vector<std::string> a = reads(view), b = reads(full);
		// The view holds the main thread without its stack, which
		// stays a span of the report.
		if (a.back() == "no stack" && !stack.empty()) {
			json_object *v = json_report_value(stack);
			a.back() = "stack=" + text(v);
			json_object_put(v);
		}
		a.push_back(span_frames(view, stack));
		b.push_back(tree_frames(full));
		for (size_t i = 0; same && i < a.size(); i++)
			if (a[i] != b[i]) {
				*why = "view: " + a[i] + ", tree: " + b[i];
				same = false;
			}
	}
	json_object_put(full);
	json_object_put(view);
	return same;
}

} // namespace json_view_oracle
