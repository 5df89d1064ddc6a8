#pragma once
// What the JSON adapter's handler and its renderings share: the frame
// elements exchanged with the ProGuard mapping and the source map, the two
// mapping kinds, and the translation of one thread's "stack" array.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "base/error.h"
#include "objstore/object.h"

struct json_object;
struct json_span;
struct rvl_callstack;
struct rvl_symdb;

#define RVL_JSON_ELEMENT_LINE 0x1u
#define RVL_JSON_ELEMENT_COLUMN 0x2u
#define RVL_JSON_ELEMENT_NAME 0x4u
#define RVL_JSON_ELEMENT_SOURCE 0x8u
#define RVL_JSON_ELEMENT_OBJECT 0x10u

typedef struct rvl_json_callstack_element {
	char *name;
	char *source;
	char *object;
	int32_t line;
	int32_t column;
	uint8_t presence_flags;
} rvl_json_callstack_element_t;

typedef struct rvl_json_callstack_array {
	rvl_json_callstack_element_t **callstack;
	size_t number_of_elements;
} rvl_json_callstack_array_t;

void rvl_json_callstack_element_destroy(rvl_json_callstack_element_t *e);
void rvl_json_callstack_array_destroy(rvl_json_callstack_array_t *a);

// A mapping kind. Mappings belong to the project's caches: `destroy` does
// nothing, and a mapping stays valid for the caller's read section.
typedef struct generic_callstack_config {
	void *(*load)(struct rvl_symdb *symdb, const char *symbolication_id);
	void (*destroy)(void *mapping);
	rvl_json_callstack_array_t *(*deobfuscate)(void *mapping,
	    const rvl_json_callstack_element_t *element, rvl_error_t *error);
	// The original name of the function a caller's frame calls, when the
	// mapping names the call's target at the caller's position (source
	// maps name the callee there) and knows no better name for the callee
	// itself; none when it has no such names.
	const char *(*callee_name)(void *mapping,
	    const rvl_json_callstack_element_t *callee,
	    const rvl_json_callstack_element_t *caller);
} generic_callstack_config_t;

extern const generic_callstack_config_t config_proguard;
extern const generic_callstack_config_t config_sourcemap;

// What the handler reads of the report held in [mem, mem + len): a tree of
// its indexed top-level members ("uuid", "timestamp", "lang",
// "langVersion", "mainThread", "sourceCode", "classifiers", "attributes",
// "symbolication") and of "threads" with the main thread alone, holding
// nothing; that thread's "stack" value goes to *stack (empty without one).
// None when the JSON reader would refuse the report or it is no object.
struct json_object *json_report_view(
    const char *mem, size_t len, struct json_span *stack);

// The bounds of one JSON report: its bytes and the frames of any thread's
// "stack", so that no single report takes unbounded time or memory.
constexpr size_t json_report_max_bytes = 16u << 20;
constexpr size_t json_report_max_frames = 65536;

// Where one walk of a report found what the handler reads, as offsets into
// the report: the same bytes read again (the stored file on the indexing
// unit) need no second walk.
struct json_report_map {
	struct range {
		size_t begin = 0, end = 0;
	};
	size_t length = 0; // of the report walked
	bool read = false; // it is one object the tokener reads
	// The indexed members (in the order listed above, "threads" aside)
	// that are present, and their last values.
	bool present[9] = {};
	range values[9];
	bool has_threads = false;
	range threads; // the last "threads" value
	// Whether "threads" is an object holding the thread "mainThread"
	// names; whether that is an object, and its last "stack" value.
	bool main_found = false;
	bool main_object = false;
	range main_stack;
};

// One walk of [mem, mem + len): whether it is one JSON report within
// those bounds, and nothing else but white space after it, with where its
// members are in *map. False with the reason: "report too large" or "too
// many frames" naming the bound (EMSGSIZE), or "malformed json object"
// saying what is wrong (EINVAL), both the client's; any other failure
// (memory ran out: ENOMEM) is the server's and proves nothing about the
// bytes. map->read says whether the report was read as an object.
bool json_report_walk(
    const char *mem, size_t len, json_report_map *map, rvl_error_t *error);

// The walks this thread made: one per report on the live path.
size_t json_report_walk_count(void);

// The same check, without keeping the map.
bool json_report_check(const char *mem, size_t len, rvl_error_t *error);

// json_report_view of a report already walked into `map`, without a walk.
// For a report the walk read (map.read), none means memory ran out: a view
// holds every indexed member the bytes hold, and the main thread when they
// hold it.
struct json_object *json_report_view_mapped(
    const char *mem, const json_report_map &map, struct json_span *stack);

// Whether `tree`, the JSON reader's reading of the report in
// [mem, mem + len) (one the walk read), holds every value the bytes hold:
// false, with the server's failure (ENOMEM), when a member or an element is
// missing from it, or memory ran out counting them.
bool json_report_tree_whole(
    const char *mem, size_t len, struct json_object *tree, rvl_error_t *error);
// The same for the value at `span` of a report the walk read.
bool json_report_value_whole(
    struct json_span span, struct json_object *tree, rvl_error_t *error);

// The value at `span` of a report the view accepted, as a tree.
struct json_object *json_report_value(struct json_span span);

// Sets the frames of the "stack" array at `span` (a value of a report the
// view accepted) in `cs`, as rvl_callstack_set_from_json does with its tree.
bool json_stack_frames(struct rvl_callstack *cs, struct json_span stack,
    struct json_object *source_code, rvl_error_t *error);

// The kind named by a report's "symbolication" text, or none.
const generic_callstack_config_t *json_mapping_kind(const char *text);

// The mapping named by the report's "attributes"."symbolication_id" in the
// project's symbol database, or none.
void *json_mapping_load(const generic_callstack_config_t *kind, void *project,
    struct json_object *attributes);

// The element a stored frame stands for: "funcName", with "line" and
// "column" when they hold numbers; none without "funcName".
rvl_json_callstack_element_t *json_frame_element(struct json_object *frame);

// Translates the frames of one "stack" array: entry k holds the elements
// frame k stands for (none for a frame without "funcName" or without a
// translation). The caller destroys the arrays.
std::vector<rvl_json_callstack_array_t *> json_stack_deobfuscate(
    const generic_callstack_config_t *kind, void *mapping,
    struct json_object *stack);

// Makes a frame of the element and sets it at *counter, which then grows by
// one; the first frame (counter 0) is the faulting one.
bool add_generic_callstack_element(struct rvl_callstack *cs,
    const rvl_json_callstack_element_t *element, size_t *counter,
    rvl_error_t *error);

// The adapter's `marshal`: the report as stored (content type
// application/json, without anything the store keeps with it), or its
// "json.gz" rendering when it asks for symbolication.
struct rvl_object *json_marshal(struct rvl_marshal_object *target,
    const char *resource, rvl_object_marshal_cb_t *cb, void *closure,
    size_t closure_len, rvl_error_t *error);
