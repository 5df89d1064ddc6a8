/*
 * The minidump glue: what remains for every adapter that builds its call
 * stacks through the dump model (minidumps, PLCrashReporter reports, JSON
 * reports asking for native symbolication) once the stacks are walked:
 * missing-symbol processing, and keeping the dump model and the payload
 * alive in the writer's finalize area until the object is finalized.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "base/error.h"
#include "libminidump/bp_minidump.h"

struct rvl_buffer;
struct rvl_callstack;
struct rvl_marshal_object;
struct rvl_object;
struct rvl_object_writer;
struct rvl_symdb;

/*
 * What the glue needs of a project's symbol store. The symbol store
 * installs the table at start-up; until then the adapters refuse dumps
 * ("symbol store is not available"), since they cannot symbolicate them.
 */
typedef struct rvl_dumpkit_missing_symbol {
	const char *debug_file; /* base name */
	const char *debug_id;
} rvl_dumpkit_missing_symbol_t;

typedef struct rvl_dumpkit_symbol_store_ops {
	/* The project's symbol search roots; valid while the caller indexes. */
	const char **(*symbol_paths)(void *project, unsigned *count);
	bool (*in_blacklist)(void *project, const char *debug_file);
	bool (*in_whitelist)(void *project, const char *debug_file);
	/* Records private missing modules (newest first) in the project's
	 * missing-symbol index. */
	bool (*missing_add)(void *project, uint64_t ctime,
	    const rvl_dumpkit_missing_symbol_t *list, size_t count,
	    rvl_error_t *error);
	/* Hands the download daemon the document of a retained crash. */
	bool (*deliver)(bp_minidump_t *dump, uint32_t whitelisted,
	    uint64_t ctime, struct rvl_object *obj, rvl_error_t *error);
	/* The project's symbol database, whose ProGuard and source-map caches
	 * translate Java and JavaScript frames; none when it has none. */
	struct rvl_symdb *(*symdb)(void *project);
	/* Whether `deliver` hands documents over at all (a delivery mode is
	 * configured); absent: it may. */
	bool (*delivers)(void);
	/* The version of the project's symbols (rvl_symdb_symbols_version):
	 * a symbol resolver is kept for the project while it stays; absent or
	 * 0: every dump gets a resolver of its own. */
	uint64_t (*symbols_version)(void *project);
} rvl_dumpkit_symbol_store_ops_t;

void rvl_dumpkit_symbol_store_set(const rvl_dumpkit_symbol_store_ops_t *ops);
const rvl_dumpkit_symbol_store_ops_t *rvl_dumpkit_symbol_store(void);

/* The dump model's log mode ("dumpkit" "init_mode"): 0 discard, 1 collect,
 * 2 leave the library's logging alone. */
extern unsigned int bp_ctx;

/* Lives in the writer's 32-byte finalize area; all zero: nothing to finalize. */
typedef struct rvl_dumpkit_finalize_context {
	struct rvl_buffer *buffer;
	const char *buf_tag;
	bp_minidump_t *bpdump;
	uint32_t whitelisted;
} rvl_dumpkit_finalize_context_t;

bool rvl_symdb_dumpkit_handler_init(rvl_error_t *error);
void rvl_symdb_dumpkit_process(bp_minidump_t *dump, uint64_t timestamp,
    struct rvl_object_writer *w, uint32_t *whitelisted);
/* Moves the buffer reference and the dump into the writer's finalize area
 * and clears the caller's handles. */
void rvl_symdb_dumpkit_writer_finalize(struct rvl_object_writer *w,
    struct rvl_buffer **buffer, const char *buf_tag, bp_minidump_t **dump,
    uint32_t whitelisted);
void rvl_symdb_dumpkit_pre_finalize(rvl_dumpkit_finalize_context_t *ctx,
    struct rvl_buffer **buffer, const char *buf_tag, bp_minidump_t **dump,
    uint32_t whitelisted);
void rvl_dumpkit_handler_finalize(
    struct rvl_object_writer *w, rvl_dumpkit_finalize_context_t *ctx);

/*
 * The call stack of a walked thread, the same for every adapter that walks
 * through the dump model: each frame of the thread (inline frames first,
 * each a frame of its own) that the walk recovered on firm ground (not by
 * scanning; past a scanned frame, by call-frame rules or frame pointers in
 * a named function, or on amd64 by frame pointers along a chain of frame
 * records the walk checked, named or not) and that lies above the
 * program's entry function becomes an input frame of `cs` at the next
 * index, with its module, function and line (no source file: the
 * signature covers what the call stack shows), declaration 0 and
 * `first_state` on the first frame only
 * (0 after it). A stack overflow by recursion starts at the innermost frame
 * of the recursion. With `store_source` the first non-empty source file
 * name is stored as "source". The writer is then bound to the call stack,
 * which is evaluated and stored with its signature. False with the error
 * when a frame cannot be made ("out of memory") or evaluation or storing
 * fails.
 */
bool rvl_dumpkit_callstack_store(struct rvl_callstack *cs, bp_minidump_t *dump,
    const bp_minidump_thread_t *thread, struct rvl_object_writer *w,
    int32_t first_state, bool store_source, rvl_error_t *error);

/*
 * Renderings of dump-type objects. `raw_resource` names the stored payload
 * itself ("dmp", "plcrash"); "json.gz" and "txt.gz" are made, when the
 * format has them, by the render program: started by a fork helper with
 * the object's file, the resource's path, the project's symbol root and the
 * symbol download folder, it writes the resource and exits with 0.
 */
typedef struct rvl_dumpkit_marshal_config {
	const char *raw_resource;
	bool to_json_gz;
	bool to_txt_gz;
} rvl_dumpkit_marshal_config_t;

/* The adapters' `marshal`: the object itself, a kept rendering, the
 * in-progress marker after starting the render program, or null with the
 * error ("resource not found", "action in progress", ...). */
struct rvl_object *rvl_dumpkit_marshal(
    const rvl_dumpkit_marshal_config_t *config,
    struct rvl_marshal_object *target, const char *resource,
    void (*cb)(void *closure, struct rvl_marshal_object *target, bool async,
        rvl_error_t *error),
    void *closure, size_t closure_len, rvl_error_t *error);

/* The render program: "dumpkit" "render" in the configuration, else
 * ravlen-render beside the running program. */
const char *rvl_dumpkit_render_program(void);

/* The project's symbol roots, or null (error set) without a symbol store. */
/* The symbol resolver to load a dump of the project with on this thread:
 * one kept for the project (a few projects a thread, each resolver bounded
 * in modules) while its symbols stay the same, replaced when they change;
 * null when none can be kept (the load then makes its own). Owned by the
 * thread: valid until its next call. */
void *rvl_dumpkit_resolver(void *project);
/* How many resolvers rvl_dumpkit_resolver made on this thread. */
uint64_t rvl_dumpkit_resolvers_made(void);

const char **rvl_dumpkit_symbol_paths(
    void *project, unsigned *count, rvl_error_t *error);
