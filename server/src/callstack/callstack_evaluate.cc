// Call-stack evaluation: from the input frames to the signature frames.
//
// The walk goes from the outermost frame inwards. Frames without a name,
// recursive repeats and frames in a skipped object are dropped; the rules of
// every ruleset that applies may drop, cut, rewrite or complete a frame;
// what is left is hashed by the signature step. When nothing is left the
// object names stand in for the frames.

#include "callstack/callstack_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/cbuf.h"
#include "qf/regex.h"
#include "core/pu.h"
#include "core/pu_internal.h"
#include "core/smr.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/object_writer.h"
#include "core/set.h"

namespace {

// The recursion test's identity of a frame: its function, object and
// source (a frame without a source differs from every frame with one).
// Frames are compared where they stand, without building a key for each.
struct recursion_hash {
	size_t
	operator()(const rvl_callstack_frame_t *f) const
	{
		std::hash<std::string_view> h;
		size_t v = h(f->function);
		v = v * 31 + h(f->object);
		return f->source != nullptr ? v * 31 + h(f->source) : v;
	}
};

struct recursion_equal {
	bool
	operator()(const rvl_callstack_frame_t *a,
	    const rvl_callstack_frame_t *b) const
	{
		if (strcmp(a->function, b->function) != 0 ||
		    strcmp(a->object, b->object) != 0)
			return false;
		if (a->source == nullptr || b->source == nullptr)
			return a->source == b->source;
		return strcmp(a->source, b->source) == 0;
	}
};

// A block of the evaluation's own frame, handed out in order while it lasts;
// what does not fit comes from the heap. Nothing is handed back before the
// evaluation ends. No virtual call reaches it: the sanitizer build judges
// an object behind a virtual call with a pipe, and a server out of
// descriptors (where evaluations go on) has none to make one.
struct frame_room {
	alignas(std::max_align_t) char bytes[4096];
	size_t used = 0;

	void *
	take(size_t size, size_t align)
	{
		size_t at = (used + align - 1) & ~(align - 1);
		if (at > sizeof bytes || size > sizeof bytes - at)
			return nullptr;
		used = at + size;
		return bytes + at;
	}
	bool
	holds(const void *p) const
	{
		auto a = reinterpret_cast<uintptr_t>(p);
		auto b = reinterpret_cast<uintptr_t>(bytes);
		return a >= b && a < b + sizeof bytes;
	}
};

template <class T>
struct room_allocator {
	using value_type = T;
	frame_room *room;

	explicit room_allocator(frame_room *r) noexcept : room(r) {}
	template <class U>
	room_allocator(const room_allocator<U> &o) noexcept : room(o.room)
	{}
	T *
	allocate(size_t n)
	{
		void *p = room->take(n * sizeof(T), alignof(T));
		return static_cast<T *>(
		    p != nullptr ? p : ::operator new(n * sizeof(T)));
	}
	void
	deallocate(T *p, size_t) noexcept
	{
		if (!room->holds(p))
			::operator delete(p);
	}
	template <class U>
	bool
	operator==(const room_allocator<U> &o) const noexcept
	{
		return room == o.room;
	}
	template <class U>
	bool
	operator!=(const room_allocator<U> &o) const noexcept
	{
		return room != o.room;
	}
};

struct walk_state {
	const char *skip_object = nullptr;
	bool skip_except_faulting = false;
	bool faulting = false;
	bool terminating = false;
	// Input frames (with a function and an object) already examined, which
	// the recursion test compares against.
	std::unordered_set<const rvl_callstack_frame_t *, recursion_hash,
	    recursion_equal, room_allocator<const rvl_callstack_frame_t *>>
	    outer;

	explicit walk_state(frame_room *room)
	    : outer(0, recursion_hash(), recursion_equal(),
	          room_allocator<const rvl_callstack_frame_t *>(room))
	{}
};

struct frame_state {
	const rvl_callstack_frame_t *input;
	rvl_callstack_frame_t output; // a copy of the input's fields, not owned
	char *function;               // rewritten function name, owned
	char *object;                 // rewritten object name, owned
	const char *skip_reason;
	unsigned int matched;

	void
	release()
	{
		free(function);
		free(object);
		function = object = nullptr;
	}
};

// A function name that reads as an unsigned number is an address.
bool
has_no_name(const char *function)
{
	unsigned long long v;
	return function == nullptr || rvl_misc_strtoull(&v, function, 0);
}

bool
expression_matches(const rvl_callstack_rule_match_t *m, const char *text)
{
	if (m->re == nullptr)
		return true;
	if (text == nullptr)
		return false;
	return qf_regex_matches(m->re, text);
}

bool
rule_matches(const rvl_callstack_t *cs, const rvl_callstack_rule_t *r,
    const rvl_callstack_frame_t *input)
{
	if (r->platform != RVL_CALLSTACK_PLATFORM_UNKNOWN &&
	    r->platform != cs->platform)
		return false;
	return expression_matches(&r->function, input->function) &&
	    expression_matches(&r->source, input->source) &&
	    expression_matches(&r->object, input->object);
}

// Appends n bytes to a growing result; false when memory runs out.
bool
result_append(char **buf, size_t *len, size_t *cap, const char *s, size_t n)
{
	if (*len + n + 1 > *cap) {
		size_t want = *cap * 2;
		if (want < *len + n + 1)
			want = *len + n + 1;
		char *grown = static_cast<char *>(realloc(*buf, want));
		if (grown == nullptr)
			return false;
		*buf = grown;
		*cap = want;
	}
	memcpy(*buf + *len, s, n);
	*len += n;
	(*buf)[*len] = '\0';
	return true;
}

// Rewrites the function name with the rule's literal substitution, every
// search starting afresh (so "^" anchors at each remaining text). An empty
// match ends the matching: it would never advance.
bool
rewrite(rvl_callstack_t *cs, const rvl_callstack_rule_t *r, frame_state *fs,
    long index, rvl_error_t *error)
{
	const char *text =
	    fs->function != nullptr ? fs->function : fs->output.function;
	if (text == nullptr || *text == '\0')
		return true;
	size_t text_len = strlen(text);
	size_t cap = text_len + r->replace.subst_len + 1, len = 0;
	char *out = static_cast<char *>(malloc(cap));
	if (out == nullptr)
		return rvl_error_set(error, "out of memory", ENOMEM);
	out[0] = '\0';

	const char *rem = text;
	unsigned int matches = 0;
	while (*rem != '\0') {
		rvl_log(RVL_LOG_DEBUG,
		    "rule %p off=(buf:%lu, src:%lu): match '%s'\n",
		    (const void *)r, (unsigned long)len,
		    (unsigned long)(rem - text), rem);
		qf_regex_span m;
		if (!qf_regex_search(r->replace.re, rem, strlen(rem), 0, &m, 1) ||
		    m.end <= m.begin)
			break;
		if (!result_append(&out, &len, &cap, rem, m.begin) ||
		    !result_append(&out, &len, &cap, r->replace.subst_str,
		        r->replace.subst_len)) {
			free(out);
			return rvl_error_set(error, "out of memory", ENOMEM);
		}
		rem += m.end;
		matches++;
	}
	rvl_log(RVL_LOG_DEBUG, "rule %p: matching complete, %lu resid\n",
	    (const void *)r, (unsigned long)strlen(rem));
	if (matches > 0) {
		if (!result_append(&out, &len, &cap, rem, strlen(rem))) {
			free(out);
			return rvl_error_set(error, "out of memory", ENOMEM);
		}
		free(fs->function);
		fs->function = out;
	} else {
		free(out);
		callstack_debug(cs, "rule %p: no match on '%s'",
		    (const void *)r, fs->output.function);
	}
	callstack_debug(cs, "[frame #%ld]: replacing '%s' with '%s'", index,
	    fs->output.function, fs->function != nullptr ? fs->function : "");
	return true;
}

// Folds an attribute of the object into the signature, once per name over
// the life of the call stack.
void
fold_attribute(rvl_callstack_t *cs, const rvl_callstack_rule_t *r)
{
	const char *value;
	size_t len;
	if (cs->writer == nullptr ||
	    !rvl_object_writer_str_get(
	        &value, &len, cs->writer, r->attribute.str))
		return;
	if (cs->attributes == nullptr)
		cs->attributes = rvl_set_create(8, 0);
	if (cs->attributes != nullptr &&
	    rvl_set_exists(cs->attributes, r->attribute.str))
		return;
	if (cs->attributes == nullptr ||
	    !rvl_set_add(cs->attributes, r->attribute.str)) {
		rvl_log(
		    RVL_LOG_WARNING, "Failed to add attribute to callstack\n");
		return;
	}
	if (cs->attributes_buffer == nullptr)
		cs->attributes_buffer = rvl_cbuf_create(len + 64);
	if (cs->attributes_buffer == nullptr ||
	    !rvl_cbuf_append(&cs->attributes_buffer, value, len) ||
	    !rvl_cbuf_append(&cs->attributes_buffer, "\t", 1))
		rvl_log(
		    RVL_LOG_WARNING, "Failed to add attribute to callstack\n");
}

enum class verdict { keep, skip, complete };

// Applies every rule of every applicable ruleset to one frame.
bool
apply_rules(rvl_callstack_t *cs, walk_state *ws, frame_state *fs, long index,
    const char *requested, verdict *out, rvl_error_t *error)
{
	const rvl_callstack_frame_t *in = fs->input;
	const bool own_fault = (in->state & RVL_CALLSTACK_STATE_FAULTED) != 0;
	rvl_callstack_rules_iterator_t it;
	rvl_callstack_ruleset_t *rs;

	*out = verdict::keep;
	fs->matched = 0;
	rvl_callstack_rules_iterator_init(&it, cs->rules);
	while (rvl_callstack_rules_iterator_next(&rs, &it)) {
		if (!rvl_callstack_ruleset_match(
		        rs, requested, cs->language, cs->platform_string))
			continue;
		const rvl_callstack_rule_t *r = rs->rules;
		for (uint32_t
		         i = 0;
		     i < rs->n_rule; i++,
		         r = reinterpret_cast<const rvl_callstack_rule_t *>(
		             reinterpret_cast<const char *>(r) + r->next)) {
			if (!rule_matches(cs, r, in))
				continue;
			const uint16_t a = r->actions;
			fs->matched++;
			callstack_debug(cs, "[frame #%ld] matched rule %s(%u)",
			    index, rs->name, r->index);
			if (a & RVL_CALLSTACK_A_RESET) {
				callstack_debug(cs,
				    "[frame #%ld]: resetting signature", index);
				callstack_signature_clear(cs);
			}
			if (a & RVL_CALLSTACK_A_TERMINATE)
				ws->terminating = true;
			if (a & RVL_CALLSTACK_A_SKIP_OBJECT) {
				callstack_debug(cs,
				    "[frame #%ld]: skipping all frames in %s",
				    index,
				    in->object != nullptr ? in->object : "");
				ws->skip_object = in->object;
				ws->skip_except_faulting = false;
			}
			if (a & RVL_CALLSTACK_A_SKIP_OBJECT_NF) {
				callstack_debug(cs,
				    "[frame #%ld]: skipping all frames in %s, "
				    "except for faulting frames",
				    index,
				    in->object != nullptr ? in->object : "");
				ws->skip_object = in->object;
				ws->skip_except_faulting = true;
			}
			if ((a & RVL_CALLSTACK_A_IGNORE_NF) && !own_fault) {
				fs->skip_reason =
				    "current rule match (except faulting)";
				*out = verdict::skip;
				return true;
			}
			if (a & RVL_CALLSTACK_A_IGNORE) {
				fs->skip_reason = "current rule match";
				*out = verdict::skip;
				return true;
			}
			if ((a & RVL_CALLSTACK_A_REWRITE) &&
			    !rewrite(cs, r, fs, index, error))
				return false;
			if (a & RVL_CALLSTACK_A_ATTRIBUTE)
				fold_attribute(cs, r);
			fs->output.line = 0;
			if ((a & RVL_CALLSTACK_A_NO_SOURCE) &&
			    fs->output.source != nullptr) {
				callstack_debug(cs,
				    "[frame #%ld]: ignoring source '%s'", index,
				    fs->output.source);
				fs->output.source = nullptr;
			}
			if (a & RVL_CALLSTACK_A_COMPLETE) {
				callstack_debug(cs,
				    "[frame #%ld]: processing forced complete",
				    index);
				*out = verdict::complete;
				return true;
			}
		}
	}
	return true;
}

bool
take_frame(rvl_callstack_t *cs, frame_state *fs)
{
	rvl_callstack_frame_t *f =
	    &cs->fingerprint.frames[cs->fingerprint.cursor - 1];
	// A rewritten text becomes the signature frame's; any other is the
	// input frame's, which outlives the signature.
	f->owns = (fs->function != nullptr ? RVL_CALLSTACK_OWNS_FUNCTION : 0) |
	    (fs->object != nullptr ? RVL_CALLSTACK_OWNS_OBJECT : 0);
	f->function =
	    fs->function != nullptr ? fs->function : fs->output.function;
	f->object = fs->object != nullptr ? fs->object : fs->output.object;
	fs->function = fs->object = nullptr; // now the signature frame's
	f->source = fs->output.source;
	f->line = fs->output.line;
	f->declaration = fs->output.declaration;
	f->state = fs->output.state;
	cs->fingerprint.cursor--;
	return true;
}

// Examines one input frame; *stop is set when the walk ends after it.
bool
examine(rvl_callstack_t *cs, walk_state *ws, long index, const char *requested,
    rvl_error_t *error)
{
	frame_state fs = {};
	fs.input = cs->input.frames[index];
	fs.output = *fs.input;
	fs.output.source = fs.input->source;
	fs.skip_reason = "unknown reason";
	const rvl_callstack_frame_t *in = fs.input;

	callstack_debug(cs,
	    "[frame #%ld]: source='%s' object='%s' function='%s' "
	    "line=%d declaration=%d state=%d",
	    index, in->source ? in->source : "", in->object ? in->object : "",
	    in->function ? in->function : "", in->line, in->declaration,
	    in->state);
	if (in->state & RVL_CALLSTACK_STATE_FAULTED) {
		ws->faulting = true;
		callstack_debug(cs,
		    "[frame #%ld] faulting: will skip all inner frames", index);
	}

	bool skip = false;
	bool keyed = in->function != nullptr && in->object != nullptr;
	if (has_no_name(in->function)) {
		skip = true;
		fs.skip_reason = "frame has no name";
	} else if (keyed && ws->outer.count(in) != 0) {
		skip = true;
		fs.skip_reason = "previous frame matches";
	}
	if (keyed)
		ws->outer.insert(in);

	if (!skip && ws->skip_object != nullptr &&
	    (!ws->skip_except_faulting || !ws->faulting)) {
		if (in->object != nullptr &&
		    strcmp(in->object, ws->skip_object) == 0) {
			skip = true;
			fs.skip_reason = "previous rule match";
		} else {
			ws->skip_object = nullptr;
			ws->skip_except_faulting = false;
		}
	}

	if (!skip && cs->platform == RVL_CALLSTACK_PLATFORM_WINDOWS &&
	    in->object != nullptr) {
		const char *dll = rvl_strrstr(in->object, ".dll", nullptr);
		if (dll != nullptr && dll[4] != '\0' &&
		    (fs.object = strndup(in->object,
		         (size_t)(dll + 4 - in->object))) == nullptr)
			return rvl_error_set(error, "out of memory", ENOMEM);
	}

	if (!skip) {
		verdict v;
		if (!apply_rules(cs, ws, &fs, index, requested, &v, error)) {
			callstack_debug(
			    cs, "failure: %s", rvl_error_message(error));
			fs.release();
			return false;
		}
		skip = v == verdict::skip;
	}

	const char *terminating = ws->terminating ? ", terminating" : "";
	if (skip) {
		fs.release();
		callstack_debug(cs, "[frame #%ld]: skip reason: %s%s", index,
		    fs.skip_reason, terminating);
		return true;
	}
	if (!take_frame(cs, &fs)) {
		fs.release();
		rvl_error_set(error, "out of memory", ENOMEM);
		callstack_debug(cs, "failure: %s", rvl_error_message(error));
		return false;
	}
	callstack_debug(cs, "[frame #%ld] added; %u rules matched%s", index,
	    fs.matched, terminating);
	return true;
}

// Every input frame with an object stands in for itself by its object.
bool
fallback(rvl_callstack_t *cs, rvl_error_t *error)
{
	(void)error; // borrowing, it cannot fail
	for (size_t i = cs->input.length; i-- > 0;) {
		const rvl_callstack_frame_t *in = cs->input.frames[i];
		if (in->object == nullptr)
			continue;
		// Both texts are the input frame's.
		rvl_callstack_frame_t *f =
		    &cs->fingerprint.frames[--cs->fingerprint.cursor];
		f->owns = 0;
		f->function = in->object;
		f->object = in->object;
		f->source = in->source;
		f->line = in->line;
		f->declaration = in->declaration;
		f->state = in->state;
	}
	return true;
}

} // namespace

bool
rvl_callstack_evaluate(
    rvl_callstack_t *cs, uint32_t options, rvl_error_t *error)
{
	(void)options;
	std::string requested_copy;
	const char *requested = cs->name;
	if (requested == nullptr && cs->writer != nullptr) {
		const char *v;
		size_t len;
		if (rvl_object_writer_str_get(
		        &v, &len, cs->writer, "_mod_rules")) {
			requested_copy.assign(v, len);
			requested = requested_copy.c_str();
		}
	}

	callstack_signature_clear(cs);
	free(cs->fingerprint.frames);
	const size_t n = cs->input.length;
	cs->fingerprint.frames = static_cast<rvl_callstack_frame_t *>(
	    calloc(n > 0 ? n : 1, sizeof(rvl_callstack_frame_t)));
	cs->fingerprint.length = n;
	cs->fingerprint.cursor = n;
	if (cs->fingerprint.frames == nullptr) {
		cs->fingerprint.length = cs->fingerprint.cursor = 0;
		return rvl_error_set(error, "allocation failure", errno);
	}
	cs->flags |= RVL_CALLSTACK_F_EVALUATING;
	callstack_log_open(cs);

	// Rulesets another unit unlinks stay readable until this section ends.
	rvl_pu_t *pu = rvl_pu_current();
	const bool section = pu != nullptr && (pu->flags & RVL_PU_F_SMR) != 0;
	rvl_smr_section_t smr;
	if (section)
		rvl_smr_begin(&smr);
	bool ok = true;
	// The recursion test's set takes its memory from this frame's room
	// while the stack is small, from the heap beyond.
	frame_room room;
	walk_state ws(&room);
	for (size_t i = n; ok && i-- > 0;) {
		ok = examine(cs, &ws, (long)i, requested, error);
		if (ws.faulting || ws.terminating)
			break;
	}
	if (section)
		rvl_smr_end(&smr);
	bool hash = true;
	if (ok && cs->fingerprint.cursor == cs->fingerprint.length) {
		callstack_debug(cs,
		    "Empty rule-based signature callstack, falling back "
		    "to object names.\n");
		ok = fallback(cs, error);
		if (!ok)
			callstack_debug(
			    cs, "failure: %s", rvl_error_message(error));
		else if (cs->fingerprint.cursor == cs->fingerprint.length) {
			callstack_debug(cs, "No fallback signature callstack.");
			hash = false;
		}
	}
	if (ok) {
		ok = callstack_signature_step(cs, hash, error);
		if (ok)
			cs->result = hash ? RVL_CALLSTACK_SIG_VALID
			                  : RVL_CALLSTACK_SIG_UNCERTAIN;
		else
			callstack_debug(
			    cs, "failure: %s", rvl_error_message(error));
	}
	cs->flags &= ~RVL_CALLSTACK_F_EVALUATING;
	callstack_log_close(cs);
	return ok;
}
