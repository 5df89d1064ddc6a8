#pragma once
// What the symbol-upload adapters share: the signatures an upload is
// recognised by, and the symbol database of the upload's namespace.

#include <stddef.h>

#include "base/error.h"

struct rvl_object;
struct rvl_symdb;

typedef enum symbol_upload_kind {
	SYMBOL_UPLOAD_PDB = 0,
	SYMBOL_UPLOAD_SYM = 1,
	SYMBOL_UPLOAD_TAR = 2,
	SYMBOL_UPLOAD_GZIP = 3,
	SYMBOL_UPLOAD_ZIP = 4,
	SYMBOL_UPLOAD_OTHER = 5,
	SYMBOL_UPLOAD_PE = 6,
} symbol_upload_kind_t;

// The kind of an upload by its leading bytes (tested in the order text
// symbol file, PDB, tar, gzip, zip, PE); false when it cannot be mapped.
bool symbol_upload_kind(
    struct rvl_object *obj, symbol_upload_kind_t *kind, rvl_error_t *error);
struct rvl_symdb *symbol_upload_symdb(struct rvl_object *obj);
