// Object access: the content mapped or parsed as JSON, and identifiers of
// objects not yet transacted translated through their row's "_rxid".

#include <errno.h>
#include <json-c/json.h>

#include "buffer.h"
#include "cbuf.h"
#include "invariant.h"
#include "log.h"
#include "misc.h"
#include "ns.h"
#include "object.h"
#include "object_fork.h"
#include "object_impl.h"
#include "object_writer.h"

// Gives callers an object's content through its buffer, and turns rxids into row ids. Mapping and
// JSON parsing both get the buffer from rvl_object_find_buffer and go through that buffer's own
// map callback, so neither depends on how the bytes are held. Reading into a cbuf takes a fork's
// own reader when it has one and the generic reader otherwise.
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
rvl_object_to_json(rvl_object_t *obj, json_tokener *tok, json_object **out, rvl_error_t *error)
{
	rvl_buffer_t *b = rvl_object_find_buffer(obj, error);
	if (b == nullptr)
		return false;
	// Tested before mapping, so an empty object gets its own message instead of a parser error.
	if (b->size == 0)
		return rvl_error_set(error, "zero-length object", EINVAL);
	void *map = b->ops->map_cb(b, 0, error);
	if (map == RVL_BUFFER_MAP_FAILED)
		return false;
	*out = json_tokener_parse_ex(tok, static_cast<const char *>(map), (int)b->size);
	// The status is taken before the reset below, which clears it. The tokener is the caller's and
	// goes back ready for another document.
	enum json_tokener_error je = json_tokener_get_error(tok);
	if (*out == nullptr || je != json_tokener_success) {
		if (*out != nullptr)
			json_object_put(*out);
		*out = nullptr;
		// An incomplete document is an error here: the file is whole.
		if (je == json_tokener_continue)
			je = json_tokener_error_parse_eof;
		json_tokener_reset(tok);
		return rvl_error_set(error, json_tokener_error_desc(je), (int)je);
	}
	json_tokener_reset(tok);
	return true;
}

void
rvl_object_id_from_oidish(void *project, uint64_t *id)
{
	// Every identifier outside the transaction-id space is an rxid.
	if (project == nullptr || !rvl_object_id_is_rxid(*id))
		return;
	// The id stays as it was when the store has no lookup or finds no row, and the caller is not
	// told which.
	const rvl_object_attribute_ops_t *ops = rvl_object_attributes();
	uint64_t row;
	if (ops->row_of_rxid != nullptr && ops->row_of_rxid(project, *id, &row))
		*id = row;
}

bool
rvl_buffer_read_cbuf(rvl_cbuf_t **out, rvl_buffer_t *buf, rvl_error_t *error)
{
	rvl_object_t *obj = buf->object;
	if (obj != nullptr && obj->loc.name != nullptr) {
		rvl_object_fork_t *fork = rvl_object_fork_of(obj);
		if (fork->ops != nullptr && fork->ops->read != nullptr)
			return fork->ops->read(out, buf, error);
	} else if (obj != nullptr) {
		// UNKNOWN (10) and ANY (11) lie above COUNT (9) and stop here; a fork without a reader
		// skips this test.
		rvl_assert(obj->loc.format < RVL_OBJECT_FORMAT_COUNT);
	}
	return rvl_buffer_read_cbuf_impl(out, buf, (size_t)buf->size, 0, error);
}
