// The call-stack record: frames and who owns them, platforms, filling from
// a JSON thread, the debug log document, the signature step and the JSON
// forms of the result.

#include "callstack/callstack_internal.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <json-c/json.h>

#include "qf/json.h"

#include "base/cbuf.h"
#include "base/escape.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/misc.h"
#include "core/set.h"

namespace {

// One accepted platform name. A prefix above 0 also lets the text go on after a space, so "Windows
// 10" matches the 7 characters of "windows" but "windows10" does not.
struct platform_row {
	const char *name;
	rvl_callstack_platform_t value;
	size_t prefix; // 0: the whole text must equal the name
};

// The rows stand in the order of the rvl_callstack_platform_t values, because
// rvl_callstack_platform_string indexes the table by the enum. A new platform needs its row at the
// matching position.
const platform_row platform_table[] = {
    {"windows", RVL_CALLSTACK_PLATFORM_WINDOWS, 7},
    {"macos", RVL_CALLSTACK_PLATFORM_MACOS, 5},
    {"unix", RVL_CALLSTACK_PLATFORM_UNIX, 0},
    {"freebsd", RVL_CALLSTACK_PLATFORM_FREEBSD, 0},
    {"sunos", RVL_CALLSTACK_PLATFORM_SUNOS, 0},
    {"linux", RVL_CALLSTACK_PLATFORM_LINUX, 0},
    {"android", RVL_CALLSTACK_PLATFORM_ANDROID, 0},
    {"ios", RVL_CALLSTACK_PLATFORM_IOS, 0},
    {"unknown", RVL_CALLSTACK_PLATFORM_UNKNOWN, 0},
};

// The part after the last '/' or '\\'; the whole text when there is none or
// the text ends with one.
const char *
base_name(const char *path)
{
	const char *cut = nullptr;
	for (const char *p = path; *p != '\0'; p++)
		if (*p == '/' || *p == '\\')
			cut = p;
	// "/usr/lib/libc.so" gives "libc.so", while "src/" stays whole because nothing follows its
	// last separator.
	if (cut != nullptr && cut[1] != '\0')
		path = cut + 1;
	return path;
}

// The length of the function name without its argument list: the text
// before the '(' that opens the outermost parameter list, found by matching
// parentheses back from the last ')' (so a function-pointer parameter, as
// in "__terminate(void (*)())", stays inside the list it belongs to). A
// last ')' followed by "::" closes a part of the name, "(anonymous
// namespace)", not a list. Without any ')' the cut falls at the last '(' (a
// name cut short). A name whose list would start at its first character
// stays whole.
size_t
function_name_length(const char *function)
{
	const char *paren = nullptr;
	const char *close = strrchr(function, ')');
	if (close == nullptr) {
		paren = strrchr(function, '(');
	} else if (strstr(close, "::") == nullptr) {
		int depth = 0;
		// Walking back, ')' opens a level and '(' closes one. In "f(int (*)(char))" the depth goes
		// 1, 2, 1, 2, 1, 0 and the cut falls at index 1, leaving "f". Parentheses that never
		// balance leave paren NULL and the name whole.
		for (const char *p = close; p >= function; p--) {
			if (*p == ')')
				depth++;
			else if (*p == '(' && --depth == 0) {
				paren = p;
				break;
			}
		}
	}
	if (paren == nullptr || paren == function)
		return strlen(function);
	return (size_t)(paren - function);
}

bool
debug_to_log(void)
{
	// The DEBUG bit in either mask is enough, so a message wanted only on stderr counts too.
	return ((rvl_log_options_inst.severity_mask |
	            rvl_log_options_inst.stderr_mask) >>
	           RVL_LOG_DEBUG) &
	    1u;
}

// A string holding a signed 32-bit number, with trailing characters
// ignored; false for anything else.
bool
number_from_text(int32_t *out, const char *text)
{
	long v;
	// The range is tested before the cast, since a long can be wider than 32 bits. *out is written
	// on success only.
	if (!rvl_misc_strtol(&v, text, 0) || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = (int32_t)v;
	return true;
}

// The source of a JSON frame through the report's source table; NULL (with
// a DEBUG line) when the frame's entry cannot be followed.
const char *
frame_source(const char *id, json_object *sources)
{
	const char *path;
	json_object *entry;
	rvl_error_t why = {};

	if (id == nullptr) {
		rvl_log(RVL_LOG_DEBUG, "no source identifier specified\n");
		return nullptr;
	}
	// The id is a key of the sources object, and its value must be an object with a string "path".
	// For id "7", {"7": {"path": "/src/a.c"}} gives "/src/a.c".
	if (!rvl_json_get_object(&entry, sources, id, &why)) {
		rvl_log(RVL_LOG_DEBUG, "%s\n",
		    rvl_error_code(&why) == ENOENT
		        ? "no source object found"
		        : "source map found is not an object");
		return nullptr;
	}
	if (!rvl_json_get_string(&path, entry, "path", nullptr)) {
		rvl_log(RVL_LOG_DEBUG, "source path not available\n");
		return nullptr;
	}
	// Borrowed from the JSON object; rvl_callstack_frame_create copies the part it keeps.
	return path;
}

// Frees the texts the frame owns, as told by its owns bits. Zeroing the record then clears those
// bits and the borrowed pointers, so releasing it again frees nothing.
void
signature_frame_release(rvl_callstack_frame_t *f)
{
	if (f->owns & RVL_CALLSTACK_OWNS_OBJECT)
		free(f->object);
	if (f->owns & RVL_CALLSTACK_OWNS_FUNCTION)
		free(f->function);
	// The rest belongs to the input frame the record was made from.
	memset(f, 0, sizeof *f);
}

} // namespace

// Maps a platform text, ignoring case, to the value of the first matching row. NULL counts as
// Linux, but an empty or unlisted text is unknown.
rvl_callstack_platform_t
rvl_callstack_platform_find(const char *text)
{
	if (text == nullptr)
		return RVL_CALLSTACK_PLATFORM_LINUX;
	size_t len = strlen(text);
	for (const platform_row &row : platform_table) {
		// A text shorter than the prefix falls to the whole-name comparison, which it cannot pass.
		// The read of text[row.prefix] therefore stays within the string or at its NUL.
		if (row.prefix > 0 && len >= row.prefix) {
			if (strncasecmp(text, row.name, row.prefix) == 0 &&
			    (text[row.prefix] == '\0' ||
			        text[row.prefix] == ' '))
				return row.value;
		} else if (strcasecmp(text, row.name) == 0) {
			return row.value;
		}
	}
	return RVL_CALLSTACK_PLATFORM_UNKNOWN;
}

const char *
rvl_callstack_platform_string(rvl_callstack_platform_t platform)
{
	// The unsigned cast turns a negative value into a large one, so this one test covers both ends
	// of the table.
	if ((unsigned)platform >= RVL_CALLSTACK_PLATFORM_COUNT)
		return "unknown";
	return platform_table[platform].name;
}

const char *
rvl_callstack_action_string(rvl_callstack_action_t action)
{
	switch (action) {
	case RVL_CALLSTACK_SIG_VALID:
		return "VALID";
	case RVL_CALLSTACK_SIG_UNCERTAIN:
		return "UNCERTAIN";
	case RVL_CALLSTACK_SIG_DISCARD:
		return "DISCARD";
	default:
		return "UNKNOWN";
	}
}

// The strings are kept as pointers, not copied, so name, language and platform must outlive the
// record's use of them. A NULL rules selects the process-wide list. The zeroed allocation leaves
// the input and the fingerprint empty.
rvl_callstack_t *
rvl_callstack_create(rvl_callstack_rules_t *rules, const char *name,
    const char *language, const char *platform, rvl_error_t *error)
{
	auto *cs =
	    static_cast<rvl_callstack_t *>(calloc(1, sizeof(rvl_callstack_t)));
	if (cs == nullptr) {
		rvl_error_set(error, "internal allocation error", errno);
		return nullptr;
	}
	cs->rules = rules != nullptr ? rules : rvl_callstack_rules_global();
	cs->name = name;
	cs->language = language;
	cs->platform_string = platform;
	cs->platform = rvl_callstack_platform_find(platform);
	cs->result = RVL_CALLSTACK_SIG_UNKNOWN;
	return cs;
}

// Measures the three texts first, then copies them behind the record. "/src/a.c", "libm.so" and
// "f(int)" become "a.c", "libm.so" and "f", taking 4 + 8 + 2 = 14 bytes after it. A NULL text
// stays NULL and takes no room.
rvl_callstack_frame_t *
rvl_callstack_frame_create(const char *source, const char *object,
    const char *function, int32_t line, int32_t declaration, int32_t state)
{
	(void)line; // lines never enter a signature
	// The frame and its texts (the base names of the source and the
	// object, the function without its argument list) are one block.
	const char *texts[3] = {source != nullptr ? base_name(source) : nullptr,
	    object != nullptr ? base_name(object) : nullptr, function};
	size_t lengths[3] = {};
	size_t size = sizeof(rvl_callstack_frame_t);
	for (int i = 0; i < 3; i++) {
		if (texts[i] == nullptr)
			continue;
		lengths[i] = i == 2 ? function_name_length(texts[i])
		                    : strlen(texts[i]);
		// Counts the NUL as well. A total that would wrap is refused before anything is allocated.
		if (__builtin_add_overflow(size, lengths[i] + 1, &size))
			return nullptr;
	}
	auto *f = static_cast<rvl_callstack_frame_t *>(calloc(1, size));
	if (f == nullptr)
		return nullptr;
	f->declaration = declaration;
	f->state = state;
	// Characters need no alignment, so the texts can start right behind the record.
	char *at = reinterpret_cast<char *>(f + 1);
	char **fields[3] = {&f->source, &f->object, &f->function};
	for (int i = 0; i < 3; i++) {
		if (texts[i] == nullptr)
			continue;
		memcpy(at, texts[i], lengths[i]);
		at[lengths[i]] = '\0';
		*fields[i] = at;
		at += lengths[i] + 1;
	}
	return f;
}

void
rvl_callstack_frame_destroy(rvl_callstack_frame_t *frame)
{
	free(frame); // its texts with it
}

// Makes room for count frame pointers. It never shrinks the array and leaves input.length alone,
// so the new slots are not yet frames.
bool
rvl_callstack_set_frame_count(rvl_callstack_t *cs, size_t count)
{
	if (count <= cs->input.capacity)
		return true;
	if (count > SIZE_MAX / sizeof(rvl_callstack_frame_t *))
		return false;
	auto **frames = static_cast<rvl_callstack_frame_t **>(
	    realloc(cs->input.frames, count * sizeof(rvl_callstack_frame_t *)));
	if (frames == nullptr)
		return false;
	// Stored only after success: a failed realloc leaves the old block valid, and input.frames
	// must go on pointing at it.
	cs->input.frames = frames;
	cs->input.capacity = count;
	return true;
}

// Appends a frame, which cs then owns until rvl_callstack_destroy frees it. On false the frame
// stays with the caller, which has to free it.
bool
rvl_callstack_set_frame(
    rvl_callstack_t *cs, rvl_callstack_frame_t *frame, size_t index)
{
	// A hole in the input would be read as a frame by the evaluation.
	if (index != cs->input.length)
		return false;
	if (index >= cs->input.capacity) {
		// Doubling keeps the number of reallocations low: the capacity goes 0, 8, 16, 32.
		size_t want =
		    cs->input.capacity < 8 ? 8 : cs->input.capacity * 2;
		if (want <= index)
			want = index + 1;
		if (!rvl_callstack_set_frame_count(cs, want))
			return false;
	}
	cs->input.frames[index] = frame;
	cs->input.length++;
	rvl_log(RVL_LOG_DEBUG,
	    "frame #%ld: %s:%s:%s line %d decl %d state %d\n", (long)index,
	    frame->object, frame->source, frame->function, frame->line,
	    frame->declaration, frame->state);
	return true;
}

// Takes either the stack array itself or a report object, where mainThread names the member of
// threads whose stack is used. Frames are appended in array order, and when one fails, those added
// before it stay in cs.
bool
rvl_callstack_set_from_json(rvl_callstack_t *cs, json_object *json,
    json_object *source_code, rvl_error_t *error)
{
	json_object *stack = json;

	if (json_object_is_type(json, json_type_object)) {
		const char *main_thread;
		json_object *threads, *thread;
		rvl_error_t why = {};
		// Each member through the typed reader; a missing one and
		// one of another type keep their own texts.
		if (!rvl_json_get_string(
		        &main_thread, json, "mainThread", nullptr) ||
		    (!rvl_json_get_object(&threads, json, "threads", &why) &&
		        rvl_error_code(&why) == ENOENT))
			return rvl_error_client_set(
			    error, "invalid object format", EINVAL);
		// A missing member was answered above, so this is the case of a threads member of another
		// type.
		if (threads == nullptr)
			return rvl_error_client_set(
			    error, "invalid threads format", EINVAL);
		if (!rvl_json_get_object(&thread, threads, main_thread, &why))
			return rvl_error_client_set(error,
			    rvl_error_code(&why) == ENOENT
			        ? "invalid threads format"
			        : "invalid thread format",
			    EINVAL);
		if (!rvl_json_get_array(&stack, thread, "stack", &why))
			return rvl_error_client_set(error,
			    rvl_error_code(&why) == ENOENT
			        ? "invalid thread format"
			        : "invalid stack format",
			    EINVAL);
		// A source table given by the caller takes precedence over the report's own.
		if (source_code == nullptr)
			json_object_object_get_ex(
			    json, "sourceCode", &source_code);
	}
	// Also refuses a json that is neither an object nor an array.
	if (!json_object_is_type(stack, json_type_array))
		return rvl_error_client_set(
		    error, "invalid stack format", EINVAL);
	if (!rvl_callstack_json_sources_check(source_code, error))
		return false;

	size_t n = json_object_array_length(stack);
	for (size_t i = 0; i < n; i++) {
		json_object *element = json_object_array_get_idx(stack, i);
		// json-c represents a JSON null as NULL. It ends the stack without an error: from [a,
		// null, b] just a is added.
		if (element == nullptr)
			break;
		rvl_callstack_json_frame_t f = {};
		if (!rvl_json_get_string(
		        &f.function, element, "funcName", nullptr))
			rvl_json_get_string(
			    &f.function, element, "address", nullptr);
		rvl_json_get_string(&f.source, element, "sourceCode", nullptr);
		rvl_json_get_string(&f.library, element, "library", nullptr);
		rvl_json_get_string(
		    &f.state, element, "callstack_state", nullptr);
		rvl_json_get_bool(&f.faulted, element, "faulted", nullptr);
		rvl_json_get_string(&f.line, element, "line", nullptr);
		if (!rvl_callstack_add_json_frame(cs, &f, source_code, error))
			return false;
	}
	return true;
}

bool
rvl_callstack_json_sources_check(json_object *source_code, rvl_error_t *error)
{
	if (source_code != nullptr &&
	    !json_object_is_type(source_code, json_type_object))
		return rvl_error_client_set(
		    error, "invalid sourceCode format", EINVAL);
	return true;
}

// Turns one element into a frame and appends it. A bad detail does not lose the frame: a source
// that cannot be followed becomes NULL and a malformed state becomes 0. Without a source table the
// frame has no source at all.
bool
rvl_callstack_add_json_frame(rvl_callstack_t *cs,
    const rvl_callstack_json_frame_t *element, json_object *source_code,
    rvl_error_t *error)
{
	const char *source = nullptr;
	int32_t state = 0, line = 0;

	if (source_code != nullptr)
		source = frame_source(element->source, source_code);
	if (element->state != nullptr &&
	    !number_from_text(&state, element->state)) {
		rvl_log(RVL_LOG_DEBUG, "Malformed state string '%s' ignored.\n",
		    element->state);
		state = 0;
	}
	// Added after the text is parsed, so the mark survives a malformed state. A state of "4" with
	// faulted set gives 5.
	if (element->faulted)
		state |= RVL_CALLSTACK_STATE_FAULTED;
	// Parsed just for the DEBUG message, since rvl_callstack_frame_create drops the line.
	if (element->line != nullptr && !number_from_text(&line, element->line))
		rvl_log(RVL_LOG_DEBUG, "Malformed line string '%s' ignored.\n",
		    element->line);

	rvl_callstack_frame_t *f = rvl_callstack_frame_create(
	    source, element->library, element->function, line, 0, state);
	if (f == nullptr)
		return rvl_error_set(error, "Out of memory", ENOMEM);
	// The next free index passes the order check, so a refusal here means the array could not
	// grow. The frame was not taken over and must be freed.
	if (!rvl_callstack_set_frame(cs, f, cs->input.length)) {
		rvl_callstack_frame_destroy(f);
		return rvl_error_set(error, "Out of memory", ENOMEM);
	}
	return true;
}

void
rvl_callstack_set_object_writer(rvl_callstack_t *cs, rvl_object_writer *writer)
{
	cs->writer = writer;
}

// Keeps the address of the caller's buffer pointer, not the buffer. That pointer variable must
// stay valid until another one is set or rvl_callstack_reset forgets it.
void
rvl_callstack_logbuf_set(rvl_callstack_t *cs, rvl_cbuf **logbuf)
{
	cs->logbuf = logbuf;
}

void
rvl_callstack_setopt(rvl_callstack_t *cs, uint32_t flag, bool on)
{
	if (on)
		cs->flags |= flag;
	else
		cs->flags &= ~flag;
}

// True while an evaluation runs and at least one destination would take the message: the JSON log
// document or the process log.
bool
callstack_debug_wanted(const rvl_callstack_t *cs)
{
	return (cs->flags & RVL_CALLSTACK_F_EVALUATING) != 0 &&
	    ((cs->logbuf != nullptr && *cs->logbuf != nullptr) ||
	        debug_to_log());
}

// Formats the message once and sends it to the process log, the JSON log document or both. Text
// that does not fit the entry size is cut.
void
callstack_debug(rvl_callstack_t *cs, const char *fmt, ...)
{
	if (!callstack_debug_wanted(cs))
		return;
	char msg[RVL_LOG_ENTRY_SIZE];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof msg, fmt, ap);
	va_end(ap);

	if (debug_to_log())
		rvl_log(RVL_LOG_DEBUG, "[cs %p] %s", (void *)cs, msg);
	if (cs->logbuf == nullptr || *cs->logbuf == nullptr)
		return;
	char *escaped;
	// An entry that cannot be escaped is dropped before log_entries counts it, so the next one
	// still gets the right separator.
	if (!rvl_string_json_escape(&escaped, msg))
		return;
	rvl_cbuf_printf(
	    cs->logbuf, "%s\"%s\"", cs->log_entries > 0 ? "," : "", escaped);
	free(escaped);
	cs->log_entries++;
}

// Starts the document that callstack_debug fills and callstack_log_close ends, so the calls must
// come in that order. Entries a and b without a signature give {"type": "callstack", "entries":
// ["a","b"], "callstack":null}.
void
callstack_log_open(rvl_callstack_t *cs)
{
	if (cs->logbuf == nullptr || *cs->logbuf == nullptr)
		return;
	// Without this the first entry of a second document would begin with a comma.
	cs->log_entries = 0;
	rvl_cbuf_printf(cs->logbuf, "{\"type\": \"callstack\", \"entries\": [");
}

// Has to run after the signature step, whose JSON it embeds, and before callstack_signature_clear
// frees that JSON.
void
callstack_log_close(rvl_callstack_t *cs)
{
	if (cs->logbuf == nullptr || *cs->logbuf == nullptr)
		return;
	// An evaluation that failed before its signature step has no JSON.
	rvl_cbuf_printf(cs->logbuf, "], \"callstack\":%s}",
	    cs->json_buf != nullptr ? cs->json_buf->payload : "null");
}

// Drops the signature frames, the digest and the signature JSON, so that nothing of an earlier
// result remains. The fingerprint array itself is kept; rvl_callstack_destroy frees it.
void
callstack_signature_clear(rvl_callstack_t *cs)
{
	if (cs->fingerprint.frames != nullptr) {
		for (size_t i = cs->fingerprint.cursor;
		     i < cs->fingerprint.length; i++)
			signature_frame_release(&cs->fingerprint.frames[i]);
		// Leaves the range [cursor, length) empty, so a second call does not visit released
		// frames.
		cs->fingerprint.cursor = cs->fingerprint.length;
	}
	memset(&cs->sha.value, 0, sizeof cs->sha.value);
	if (cs->sha.ctx != nullptr) {
		// A context is still open when hashing was started but not finished. The digest that
		// finalizing leaves is no signature, hence the second clearing.
		rvl_sha256_finalize(&cs->sha); // releases the context
		memset(&cs->sha.value, 0, sizeof cs->sha.value);
	}
	qf_buf_destroy(cs->json_buf);
	cs->json_buf = nullptr;
}

// Writes the signature frames as JSON and, with hash set, feeds them to SHA-256 in the same pass.
// The plain form is {"frame":["f","g"]}, the verbose one an array of objects with the texts and
// numbers. cs->json_buf is set on success only and is overwritten without being freed, so
// callstack_signature_clear has to run before a repeated step.
bool
callstack_signature_step(rvl_callstack_t *cs, bool hash, rvl_error_t *error)
{
	const bool verbose = (cs->flags & RVL_CALLSTACK_OPT_VERBOSE) != 0;

	if (hash && !rvl_sha256_init(&cs->sha))
		return rvl_error_set(error, "failed to create sha", 0);
	qf_json_buf_writer *bw = qf_json_buf_create(4, 0, false);
	if (bw == nullptr) {
		// Finalized here just to release the SHA context opened above.
		if (hash)
			rvl_sha256_finalize(&cs->sha);
		return rvl_error_set(
		    error, "failed to create json buffer", ENOMEM);
	}
	// Room for a usual text at once, rather than by many small growths.
	size_t frames = cs->fingerprint.length - cs->fingerprint.cursor;
	// 3 frames reserve 64 + 64 * 3 = 256 bytes, and 256 frames or more reserve 16448. A failed
	// reservation is no error: the writer goes on with the buffer it has.
	qf_buf *room = qf_buf_reserve(
	    bw->output, 64 + 64 * (frames < 256 ? frames : 256));
	if (room != nullptr)
		bw->output = room;
	qf_json_writer *w = &bw->writer;
	if (cs->flags & RVL_CALLSTACK_OPT_ESCAPED)
		qf_json_setopt(w, QF_JSON_OPT_ESCAPE, true);

	if (!verbose) {
		qf_json_object_begin(w);
		qf_json_object_field(w, "frame", QF_JSON_NUL_TERMINATED);
	}
	qf_json_array_begin(w);
	for (size_t i = cs->fingerprint.cursor; i < cs->fingerprint.length;
	     i++) {
		const rvl_callstack_frame_t *f = &cs->fingerprint.frames[i];
		// The byte layout and the order of the texts define the signature; changing either would
		// give known crashes new signatures. With state 1 and the other two numbers 0, block[8] is
		// 1 and the remaining bytes are 0. A NULL text adds nothing.
		if (hash) {
			// line, declaration, state: little-endian, then 4 zero bytes.
			uint8_t block[16] = {};
			const int32_t ints[3] = {
			    f->line, f->declaration, f->state};
			for (int k = 0; k < 3; k++)
				for (int b = 0; b < 4; b++)
					block[4 * k + b] =
					    (uint8_t)((uint32_t)ints[k] >>
					        (8 * b));
			rvl_sha256_update(&cs->sha, block, sizeof block);
			for (const char *text :
			    {f->source, f->object, f->function})
				if (text != nullptr)
					rvl_sha256_update(
					    &cs->sha, text, strlen(text));
		}
		if (!verbose) {
			// A frame without a function is left out of the plain JSON, although its other fields
			// still entered the hash above.
			if (f->function != nullptr) {
				qf_json_array_element(w);
				qf_json_string(
				    w, f->function, QF_JSON_NUL_TERMINATED);
			}
			continue;
		}
		qf_json_array_element(w);
		qf_json_object_begin(w);
		const char *names[3] = {"source", "object", "function"};
		const char *values[3] = {f->source, f->object, f->function};
		for (int k = 0; k < 3; k++) {
			if (values[k] == nullptr)
				continue;
			qf_json_object_field(
			    w, names[k], QF_JSON_NUL_TERMINATED);
			qf_json_string(w, values[k], QF_JSON_NUL_TERMINATED);
		}
		qf_json_object_field(w, "line", QF_JSON_NUL_TERMINATED);
		qf_json_int(w, f->line);
		qf_json_object_field(w, "declaration", QF_JSON_NUL_TERMINATED);
		qf_json_int(w, f->declaration);
		qf_json_object_field(w, "state", QF_JSON_NUL_TERMINATED);
		qf_json_int(w, f->state);
		qf_json_object_end(w);
	}
	// The attributes follow the frames into the hash, so stacks with equal frames but different
	// attributes get different signatures.
	if (hash && cs->attributes_buffer != nullptr) {
		size_t len;
		const char *mem = rvl_cbuf_memory(cs->attributes_buffer, &len);
		if (!rvl_sha256_update(&cs->sha, mem, len))
			rvl_log(RVL_LOG_WARNING, "SHA computation failed.\n");
	}
	if (hash)
		rvl_sha256_finalize(&cs->sha);
	qf_json_array_end(w);
	if (!verbose)
		qf_json_object_end(w);

	// Read before qf_json_buf_destroy takes the writer apart and hands back its output.
	qf_error err = w->err;
	qf_buf *out = qf_json_buf_destroy(bw);
	if (out == nullptr || err != 0) {
		qf_buf_destroy(out);
		return rvl_error_set(error,
		    qf_error_str(err != 0 ? err : QF_ERR_NOMEM),
		    err != 0 ? (int)err : ENOMEM);
	}
	cs->json_buf = out;
	return true;
}

// Writes the digest for a VALID result and 64 '0' characters for the others, so sig holds a string
// either way. Callers tell the cases apart by the returned action.
rvl_callstack_action_t
rvl_callstack_signature_string(char sig[65], const rvl_callstack_t *cs)
{
	if (cs->result == RVL_CALLSTACK_SIG_VALID) {
		rvl_sha256_to_string(sig, &cs->sha.value);
	} else {
		memset(sig, '0', 64);
		sig[64] = '\0';
	}
	return cs->result;
}

// The returned text belongs to cs. The signature JSON lasts until callstack_signature_clear runs,
// and a module or file list until the next successful list or rvl_callstack_destroy.
const char *
rvl_callstack_json(
    rvl_callstack_t *cs, rvl_callstack_json_mode_t mode, rvl_error_t *error)
{
	if (mode == RVL_CALLSTACK_R_CALLSTACK) {
		if (cs->json_buf == nullptr) {
			rvl_error_set(error, "no signature json", 0);
			return nullptr;
		}
		return cs->json_buf->payload;
	}
	if (mode != RVL_CALLSTACK_R_MODULES && mode != RVL_CALLSTACK_R_FILES) {
		rvl_error_set(error, "unknown callstack mode", 0);
		return nullptr;
	}

	size_t n = cs->fingerprint.length - cs->fingerprint.cursor;
	// The frame count, at most 128, is passed as the size; there can be fewer distinct names than
	// frames.
	rvl_set_t *seen = rvl_set_create(n < 128 ? n : 128, RVL_SET_F_ORDERED);
	if (seen == nullptr) {
		rvl_error_set(error, "failed to create set structure", 0);
		return nullptr;
	}
	rvl_cbuf_t *out = rvl_cbuf_create(64);
	if (out == nullptr) {
		rvl_set_destroy(seen);
		rvl_error_set(error, "failed to create json buffer", ENOMEM);
		return nullptr;
	}
	bool ok = true;
	for (size_t i = cs->fingerprint.cursor;
	     ok && i < cs->fingerprint.length; i++) {
		const rvl_callstack_frame_t *f = &cs->fingerprint.frames[i];
		const char *v =
		    mode == RVL_CALLSTACK_R_MODULES ? f->object : f->source;
		// A repeated name is skipped: objects a, b, a put two names into the set. ok therefore
		// turns false only when adding a new name fails.
		if (v != nullptr && !rvl_set_exists(seen, v))
			ok = rvl_set_add(seen, v);
	}
	// The append length of 2 takes in the NUL after the brace, so the buffer's memory can be
	// returned as a C string.
	ok = ok && rvl_cbuf_printf(&out, "{\"frame\":") >= 0 &&
	    rvl_set_render_json(&out, seen) && rvl_cbuf_append(&out, "}", 2);
	rvl_set_destroy(seen);
	if (!ok) {
		rvl_cbuf_destroy(out);
		rvl_error_set(error, "failed to create json buffer", ENOMEM);
		return nullptr;
	}
	// The previous list is released only now, so a failure above leaves it usable.
	rvl_cbuf_destroy(cs->mod_buf);
	cs->mod_buf = out;
	return rvl_cbuf_memory(out, nullptr);
}

// Drops the input, the log buffer and the signature, while the rules, options, attributes and last
// module or file list stay. It frees the array of frame pointers but not the frames, which
// rvl_callstack_destroy destroys beforehand. It must not run during an evaluation, which works on
// this data.
void
rvl_callstack_reset(rvl_callstack_t *cs)
{
	rvl_assert((cs->flags & RVL_CALLSTACK_F_EVALUATING) == 0);
	cs->logbuf = nullptr;
	free(cs->input.frames);
	cs->input.frames = nullptr;
	cs->input.length = 0;
	cs->input.capacity = 0;
	callstack_signature_clear(cs);
}

void
rvl_callstack_destroy(rvl_callstack_t *cs)
{
	if (cs == nullptr)
		return;
	rvl_log(RVL_LOG_DEBUG,
	    "[%p] Destroying with %lu input, %lu fingerprint\n", (void *)cs,
	    (unsigned long)cs->input.length,
	    (unsigned long)(cs->fingerprint.length - cs->fingerprint.cursor));
	// Signature frames point at the sources of input frames: release those
	// copies of the signature frames that own memory first, the input last.
	callstack_signature_clear(cs);
	for (size_t i = 0; i < cs->input.length; i++)
		rvl_callstack_frame_destroy(cs->input.frames[i]);
	// Comes after the loop, because it frees the array the loop walks and zeroes its length. The
	// signature was cleared above, so clearing it again finds no frames to release.
	rvl_callstack_reset(cs);
	rvl_cbuf_destroy(cs->mod_buf);
	rvl_cbuf_destroy(cs->attributes_buffer);
	rvl_set_destroy(cs->attributes);
	free(cs->fingerprint.frames);
	free(cs);
}
