#pragma once
// Symbol uploads: the kind of an uploaded or extracted file and the names
// its converted symbol file will carry (debug file, debug identifier,
// symbol file), the installations that put an upload into the store, and
// the conversion queue that runs the converter programs one upload at a
// time per project.
//
// Every name that becomes a path component of the store is checked here:
// a debug file is a plain file name (no '/', '\\', NUL or control bytes,
// not "." or ".."), a debug identifier is hexadecimal digits only.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/error.h"
#include "symstore/symdb.h"

struct rvl_object;
struct rvl_object_writer;

typedef enum sym_archive_type {
	PDB_ARCHIVE = 0,
	SYM_ARCHIVE = 1,
	PE_ARCHIVE = 2,
	DSYM_ARCHIVE = 3,
	DSYM_FAT_ARCHIVE = 4,
	ELF_ARCHIVE = 5,
	PROGUARD_ARCHIVE = 6,
	SOURCEMAP_ARCHIVE = 7,
	UNKNOWN_ARCHIVE = 8,
} sym_archive_type_t;

typedef enum symbol_task_type {
	PDB_TASK = 0,
	DSYM_TASK = 1,
	ELF_TASK = 2,
	PROGUARD_TASK = 3,
	SOURCEMAP_TASK = 4,
	UNKNOWN_TASK = 5,
} symbol_task_type_t;

// Caller buffers of the name extractions.
#define RVL_SYMBOL_FILE_BUF 2048
#define RVL_SYMBOL_ID_BUF 64

// A name that may become one path component of the store.
bool rvl_symbol_name_safe(const char *name);
// Hexadecimal digits only, 1 to 63 of them.
bool rvl_symbol_debug_id_valid(const char *id);

bool rvl_symbol_debug_to_symbol_file(const char *debug_file, bool pdb_rule,
    char *symbol_file, rvl_error_t *error);
bool rvl_symbol_sym_id_extract(const char *path, char *debug_file,
    char *debug_id, char *symbol_file, rvl_error_t *error);
bool rvl_symbol_pdb_id_extract(const char *path, char *debug_file,
    char *debug_id, char *symbol_file, rvl_error_t *error);
bool rvl_symbol_pe_id_extract(const char *path, char *debug_file,
    char *debug_id, char *symbol_file, rvl_error_t *error);
// *arch 0 counts the architectures into *arch; k >= 1 names the k-th.
bool rvl_symbol_dsym_id_extract(const char *path, char *debug_file,
    char *debug_id, char *symbol_file, size_t *arch, rvl_error_t *error);
bool rvl_symbol_elf_id_extract(const char *path, char *debug_file,
    char *debug_id, char *symbol_file, rvl_error_t *error);
// Where an archive entry is extracted, relative to the extraction
// directory: the entry path without empty, "." and ".." components. False
// for an entry that is empty, absolute, longer than 4095 characters or
// leads above the archive's root. An entry that names the root itself
// ("." or "a/..") gives an empty path.
bool rvl_symbol_archive_entry_path(const char *entry, std::string *path);
// The kind of an extracted member; ".plist" and undetected files are
// deleted and reported as UNKNOWN_ARCHIVE.
sym_archive_type_t rvl_symbol_member_type(const char *path);

// The directory of an upload's tag, made when new. A tag that is no plain
// directory name is the upload's fault ("invalid tag", also listed with the
// archive); a directory the store cannot make is the server's.
const char *rvl_symdb_upload_tag_dir(rvl_symdb_t *db,
    rvl_symbol_archive_object_t *ar, const char *tag, rvl_error_t *error);

// Appends a message to the archive's error list (at most 4096 bytes in all).
void rvl_symdb_archive_error_add(rvl_symbol_archive_object_t *ar,
    const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Installations: each takes the upload object and its writer, reports
// failure in error and, once the archive record exists, by aborting the
// writer and writing the failed archive row.
void rvl_symdb_install_sym(rvl_symdb_t *db, struct rvl_object *obj,
    struct rvl_object_writer *w, rvl_error_t *error);
void rvl_symdb_install_pdb(rvl_symdb_t *db, struct rvl_object *obj,
    struct rvl_object_writer *w, rvl_error_t *error);
void rvl_symdb_install_pe(rvl_symdb_t *db, struct rvl_object *obj,
    struct rvl_object_writer *w, rvl_error_t *error);
void rvl_symdb_install_proguard(rvl_symdb_t *db, struct rvl_object *obj,
    struct rvl_object_writer *w, rvl_error_t *error);
void rvl_symdb_install_sourcemap(rvl_symdb_t *db, struct rvl_object *obj,
    struct rvl_object_writer *w, rvl_error_t *error);
void rvl_symdb_extract(rvl_symdb_t *db, struct rvl_object *obj,
    struct rvl_object_writer *w, rvl_error_t *error);

// Caps on what one archive may extract (0: the default).
typedef struct rvl_symdb_extract_limits {
	uint64_t total_bytes;
	uint64_t member_bytes;
	uint64_t members;
} rvl_symdb_extract_limits_t;
void rvl_symdb_extract_limits_set(const rvl_symdb_extract_limits_t *limits);

// Marks the archive failed, writes its row and aborts the writer.
void rvl_symdb_archive_fail(rvl_symdb_t *db, rvl_symbol_archive_object_t *ar,
    struct rvl_object_writer *w);

// Queues a conversion; the records move from list into the task.
bool rvl_symdb_symbol_convert(rvl_symdb_t *db, const char *tag,
    symbol_task_type_t type, const char *temp_path, const char *sym_path,
    rvl_symbol_object_list_t *list, rvl_symbol_archive_object_t *ar,
    rvl_error_t *error);
// Frees the queued tasks of a database that is going away.
void rvl_symdb_convert_queue_drain(rvl_symdb_t *db);

// The converter programs: PDB/text, ProGuard, symdump (ELF) and
// symdump_mac (Mach-O); none keeps the default under /opt/vexlund/bin.
const char *rvl_symbol_converter_path(symbol_task_type_t type);
// Logs a warning for every converter program that cannot be run, naming
// it and the configuration key that sets it.
void rvl_symbol_converters_check(void);
// The "symbol_converters" setting of a task type, or none.
const char *rvl_symbol_converter_configured(symbol_task_type_t type);
