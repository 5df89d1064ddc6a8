// Object access: the content mapped or parsed as JSON, and identifiers of
// objects not yet transacted translated through their row's "_rxid".

#include <errno.h>
#include <json-c/json.h>
#include <string.h>

#include <rvldb/rvldb.h>
#include <rvldb/sb.h>

#include "services/buffer.h"
#include "base/cbuf.h"
#include "core/smr.h"
#include "base/invariant.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/ns.h"
#include "objstore/object.h"
#include "objstore/object_fork.h"
#include "objstore/object_impl.h"
#include "objstore/object_writer.h"
#include "base/uuid.h"

// Serves an object's content and resolves client identifiers to row numbers. Mapping and JSON
// parsing both start from rvl_object_find_buffer and the buffer's own map_cb, while delivery picks
// a fork's or format's reader before falling back to the raw buffer. Rxid text is parsed into a
// 128-bit value and looked up in the "_rxid" column by rvl_object_row_of_rxid, whereas hexadecimal
// numbers may be redirected through "_tx". Failures are reported through the error argument,
// except in rvl_object_id_from_oidish, which then leaves the identifier as it was.
void *
rvl_object_mmap(rvl_object_t *obj, int flags, rvl_error_t *error)
{
	if (flags != 0) {
		rvl_error_set(error, "Invalid flags", EINVAL);
		return RVL_BUFFER_MAP_FAILED;
	}
	rvl_buffer_t *b = rvl_object_find_buffer(obj, error);
	if (b == nullptr)
		return RVL_BUFFER_MAP_FAILED;
	return b->ops->map_cb(b, 0, error);
}

bool
rvl_object_to_json(rvl_object_t *obj, json_object **out, rvl_error_t *error)
{
	rvl_buffer_t *b = rvl_object_find_buffer(obj, error);
	if (b == nullptr)
		return false;
	// Tested before mapping, so an empty object gives EINVAL instead of a parser error.
	if (b->size == 0)
		return rvl_error_set(error, "zero-length object", EINVAL);
	void *map = b->ops->map_cb(b, 0, error);
	if (map == RVL_BUFFER_MAP_FAILED)
		return false;
	rvl_json_reader reader;
	*out = reader.read(static_cast<const char *>(map), (size_t)b->size);
	enum json_tokener_error je = reader.error();
	// Comes before the syntax check so that running out of memory is reported as ENOMEM, not as a
	// malformed document.
	if (reader.no_memory())
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	// A null result fails even when the tokener reports success, so a true return means *out is
	// non-null.
	if (*out == nullptr || je != json_tokener_success) {
		json_object_put(*out);
		*out = nullptr;
		// An incomplete document is an error here: the file is whole.
		if (je == json_tokener_continue || je == json_tokener_success)
			je = json_tokener_error_parse_eof;
		// The code set here is a json_tokener_error value, not an errno as on the other failure
		// paths.
		return rvl_error_set(
		    error, json_tokener_error_desc(je), (int)je);
	}
	return true;
}

namespace {

// A client's hexadecimal identifier: digits only (no sign, prefix or
// blanks), within 64 bits.
bool
parse_hex(const char *text, uint64_t *out)
{
	if (*text == '\0')
		return false;
	uint64_t v = 0;
	for (const char *p = text; *p != '\0'; p++) {
		int digit = rvl_hex_value(*p);
		// The top four bits must be clear before the shift, or they would be lost: sixteen "f"
		// digits pass and a seventeenth fails. Leading zeros don't count towards the limit. "1f"
		// gives 1, then 1 * 16 + 15 = 31.
		if (digit < 0 || v >> 60 != 0)
			return false;
		v = v << 4 | (uint64_t)digit;
	}
	*out = v;
	return true;
}

} // namespace

// Null means either no project or no rvldb operation. The rxid lookup fails on it, while
// rvl_object_id_from_oidstr takes the number as given.
rvldb *
rvl_object_project_rvldb(void *project)
{
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	return project != nullptr && ops->rvldb != nullptr ? ops->rvldb(project)
	                                                   : nullptr;
}

bool
rvl_object_row_of_rxid(
    rvldb *db, unsigned __int128 value, uint64_t *row, rvl_error_t *error)
{
	rvldb_sb *sb = rvldb_sb_create();
	if (sb == nullptr)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	rvldb_error e = {};
	bool ok;
	{
		rvl_smr_read_section rs;
		rvldb_u128_t v = value;
		// A null db short-circuits the query and leaves e zeroed, which is why the log below
		// supplies its own message.
		ok = db != nullptr && rvldb_u128_eq(sb, db, "_rxid", &v, 1, &e);
	}
	if (!ok) {
		rvl_log(RVL_LOG_DEBUG, "Failed filtering rxid: %s\n",
		    e.message != nullptr ? e.message : "no column database");
		rvldb_sb_destroy(sb);
		// EAGAIN marks a lookup that could not be done; ENOENT below marks one that ran and
		// matched no row.
		return rvl_error_set(error, "lookup failure", EAGAIN);
	}
	// Several rows may hold the same rxid; sorting makes the first one iterated the lowest, so
	// rows 9 and 4 give 4.
	rvldb_sb_sort(sb);
	rvldb_sb_iterator_t it;
	rvldb_sb_iterator_init(&it, sb);
	bool found = rvldb_sb_iterator_next(&it, row);
	rvldb_sb_destroy(sb);
	if (!found)
		return rvl_error_set(error, "rxid not found", ENOENT);
	return true;
}

bool
object_id_from_u128(
    void *project, unsigned __int128 value, uint64_t *id, rvl_error_t *error)
{
	return rvl_object_row_of_rxid(
	    rvl_object_project_rvldb(project), value, id, error);
}

bool
rvl_object_id_from_rxid(
    void *project, const char *text, uint64_t *id, rvl_error_t *error)
{
	rvl_uuid_t uuid;
	if (!rvl_uuid_from_string(&uuid, text))
		return rvl_error_client_set(
		    error, "invalid rxid format", EINVAL);
	unsigned __int128 v;
	rvl_uuid_to_u128(&v, &uuid);
	return object_id_from_u128(project, v, id, error);
}

bool
rvl_object_id_from_oidstr(
    void *project, const char *text, uint64_t *id, rvl_error_t *error)
{
	*id = 0;
	size_t len = strlen(text);
	// Tested before the lengths, so prefixed text is always parsed as an rxid. No hexadecimal
	// number is lost, as neither letter is a hex digit.
	if (strncmp(text, "rx", 2) == 0)
		return rvl_object_id_from_rxid(project, text + 2, id, error);
	if (len == 32 || len == 36)
		return rvl_object_id_from_rxid(project, text, id, error);
	if (len > 20)
		return rvl_error_client_set(
		    error, "unrecognized object format", EINVAL);
	uint64_t v;
	if (!parse_hex(text, &v) || v == 0)
		return rvl_error_client_set(
		    error, "invalid object format", EINVAL);
	*id = v;
	rvldb *db = rvl_object_project_rvldb(project);
	if (db == nullptr)
		return true;
	rvl_smr_read_section rs;
	uint64_t tx = 0;
	rvldb_error e = {};
	// The redirect is optional: a missing column, a failed read, a zero or the row's own number
	// all keep v and still succeed. Row 2a whose "_tx" is 30 yields 30.
	if (rvldb_column_get(db, "_tx") != nullptr &&
	    rvldb_u64_value(&tx, db, "_tx", {v}, &e) && tx != 0 && tx != v) {
		rvl_log(RVL_LOG_DEBUG, "Translated oid %jx to txid %jx\n",
		    (uintmax_t)v, (uintmax_t)tx);
		*id = tx;
	}
	return true;
}

void
rvl_object_id_from_oidish(void *project, uint64_t *id)
{
	// Every identifier outside the transaction-id space is an rxid.
	if (project == nullptr || !rvl_object_id_is_rxid(*id))
		return;
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	uint64_t row;
	// Without a matching row *id keeps the rxid, and the caller is not told.
	if (ops->row_of_rxid != nullptr && ops->row_of_rxid(project, *id, &row))
		*id = row;
}

bool
rvl_buffer_read_cbuf(rvl_cbuf_t **out, rvl_buffer_t *buf, rvl_error_t *error)
{
	rvl_object_t *obj = buf->object;
	// A non-null name marks a fork, and only then is rvl_object_fork_of applied. A fork without a
	// reader falls through to the whole buffer, never to the format's adapter.
	if (obj != nullptr && obj->loc.name != nullptr) {
		rvl_object_fork_t *fork = rvl_object_fork_of(obj);
		if (fork->ops != nullptr && fork->ops->read != nullptr)
			return fork->ops->read(out, buf, error);
	} else if (obj != nullptr) {
		// RVL_OBJECT_FORMAT_UNKNOWN and RVL_OBJECT_FORMAT_ANY lie above the count, so a main
		// object must have a concrete format by now.
		rvl_assert(obj->loc.format < RVL_OBJECT_FORMAT_COUNT);
		// The adapter reads the content as submitted, without what the
		// store keeps in the file with it (the key-value trailer).
		const rvl_object_adapter_t *a =
		    rvl_object_adapter_get(obj->loc.format);
		if (a != nullptr && a->read != nullptr)
			return reinterpret_cast<rvl_object_adapter_read_t *>(
			    a->read)(out, buf, error);
	}
	return rvl_buffer_read_cbuf_impl(out, buf, (size_t)buf->size, 0, error);
}
