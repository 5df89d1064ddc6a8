// The adapter of symbol and debug file uploads: text symbol files, PDBs,
// PE images, and archives of debug files. The upload goes to the matching
// installation of the symbol store and is then discarded: the store keeps
// what it needs.
#include <errno.h>
#include <string.h>

#include "services/buffer.h"
#include "objstore/object.h"
#include "adapters/symbols/symbol_upload.h"
#include "objstore/object_writer.h"
#include "symstore/symdb_upload.h"

namespace {

// The literal is split because a hex escape takes every hex digit that follows: joined, "\x1aDS"
// would read the D as part of the escape.
constexpr char PDB_SIGNATURE[] = "Microsoft C/C++ MSF 7.00\r\n\x1a"
                                 "DS";
constexpr size_t TAR_MAGIC_AT = 257;

void
minidump_symbol_handler(
    rvl_object_t *obj, rvl_object_writer_t *w, rvl_error_t *error)
{
	rvl_symdb_t *db = symbol_upload_symdb(obj);
	symbol_upload_kind_t kind;
	if (db == nullptr) {
		// Refused uploads are not kept either.
		rvl_error_set(error, "invalid object context", EINVAL);
		rvl_object_writer_abort(w);
	} else if (symbol_upload_kind(obj, &kind, error)) {
		switch (kind) {
		case SYMBOL_UPLOAD_SYM:
			rvl_symdb_install_sym(db, obj, w, error);
			break;
		case SYMBOL_UPLOAD_PDB:
			rvl_symdb_install_pdb(db, obj, w, error);
			break;
		case SYMBOL_UPLOAD_PE:
			rvl_symdb_install_pe(db, obj, w, error);
			break;
		// Tar, gzip and zip land here, and so does SYMBOL_UPLOAD_OTHER, an empty upload included:
		// no kind is refused before the extraction.
		default:
			rvl_symdb_extract(db, obj, w, error);
			break;
		}
		rvl_object_writer_set_discard(w, "symbol not needed", nullptr);
	}
	rvl_object_evict(obj);
}

const rvl_object_adapter_t minidump_symbol_adapter = {
    .handler = minidump_symbol_handler,
    .format = RVL_OBJECT_FORMAT_MINIDUMP_SYMBOL,
};

} // namespace

RVL_OBJECT_ADAPTER(minidump_symbol_adapter);

rvl_symdb_t *
symbol_upload_symdb(rvl_object_t *obj)
{
	// A null object and a namespace without a database both give null, so callers need a single
	// check.
	return obj != nullptr ? rvl_symdb_from_ns(obj->loc.ns) : nullptr;
}

bool
symbol_upload_kind(
    rvl_object_t *obj, symbol_upload_kind_t *kind, rvl_error_t *error)
{
	*kind = SYMBOL_UPLOAD_OTHER;
	rvl_buffer_t *b = rvl_object_find_buffer(obj, error);
	if (b == nullptr)
		return false;
	// The buffer's size is signed: a negative one counts as empty here, where a plain cast would
	// make it huge and defeat the bounds test below.
	size_t size = b->size > 0 ? (size_t)b->size : 0;
	// An empty upload is a success of kind OTHER, and is never mapped.
	if (size == 0)
		return true;
	void *map = rvl_object_mmap(obj, 0, error);
	if (map == RVL_BUFFER_MAP_FAILED || map == nullptr)
		return false;
	const auto *p = static_cast<const unsigned char *>(map);
	// The length is tested before the bytes, so a short upload just fails to match: with 100 bytes
	// the tar test needs 257 + 5 = 262, and the gzip test comes next.
	auto has = [&](size_t at, const void *bytes, size_t n) {
		return size >= at + n && memcmp(p + at, bytes, n) == 0;
	};
	if (has(0, "MODULE", 6))
		*kind = SYMBOL_UPLOAD_SYM;
	else if (has(0, PDB_SIGNATURE, sizeof PDB_SIGNATURE - 1))
		*kind = SYMBOL_UPLOAD_PDB;
	else if (has(TAR_MAGIC_AT, "ustar", 5))
		*kind = SYMBOL_UPLOAD_TAR;
	else if (has(0, "\x1f\x8b", 2))
		*kind = SYMBOL_UPLOAD_GZIP;
	else if (has(0, "PK\x03\x04", 4))
		*kind = SYMBOL_UPLOAD_ZIP;
	else if (has(0, "MZ\x90", 3))
		*kind = SYMBOL_UPLOAD_PE;
	return true;
}
