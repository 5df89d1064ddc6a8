// Debug identifiers of uploaded debug files: the identifier under which a
// symbol file converted from the upload is stored and later searched.
//
// PDB and PE identifiers are the GUID as 32 upper-case hexadecimal digits
// followed by the age in lower-case hexadecimal; ELF and Mach-O identifiers
// are 32 upper-case hexadecimal digits followed by "0". Every output buffer
// receives at most its length - 1 characters and is always terminated.
#pragma once

#include <cstddef>

#include "libminidump/bp_minidump.h"

// Error code of a PDB whose structure could not be read; the reason is then
// left in the identifier buffer.
#define BP_DEBUG_ID_E_STRUCTURE 84
// Error code of a file that could not be opened, examined or mapped, or of
// a reader that ran out of memory: no fault of the file's content.
#define BP_DEBUG_ID_E_SYSTEM 5

// A PDB (MSF 7.00): GUID of the information stream, age of the DBI stream.
bool bp_pdb_debug_id(const char *filepath, char *buffer, size_t bufsize,
    bp_minidump_error_t *be);
// A PE32+ image: the identifier and file name of its PDB, from the CodeView
// record. debug_file is the name's last component (after '\' or '/').
bool bp_pe_debug_id(const char *filepath, char *debug_id, size_t id_maxlen,
    char *debug_file, size_t debug_maxlen, bp_minidump_error_t *be);
// An ELF file read through the symbol reader; outputs may be null or 0 long.
// A failure sets *be (when given): BP_DEBUG_ID_E_SYSTEM for a file that
// cannot be opened, examined or mapped, or memory that ran out, else
// BP_DEBUG_ID_E_STRUCTURE with `malformed` set.
bool bp_elf_debug_id(const char *filepath, char *debug_id, size_t debug_id_len,
    char *code_id, size_t code_id_len, bp_minidump_error_t *be = nullptr);
// A Mach-O file, fat file or dSYM bundle. *arch_ 0 counts architectures
// into *arch_; k >= 1 gives the identifiers of the k-th. Failures as for
// bp_elf_debug_id.
bool bp_dsym_debug_id(const char *filepath, char *debug_id, size_t debug_id_len,
    char *code_id, size_t code_id_len, size_t *arch_,
    bp_minidump_error_t *be = nullptr);
