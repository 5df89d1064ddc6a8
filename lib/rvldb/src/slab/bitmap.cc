// The bitmap column type: one bit per row.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "../internal.h"
#include "fw_common.h"

namespace {

// Stores one bit per row in a slab and offers it both as a boolean and as text. Writes reduce to
// bitmap_put, which finds the row's byte and changes one bit in it atomically; text goes through
// strtobool first. Single-row reads look the byte up without allocating, so a row that was never
// placed differs from one whose bit is 0. Filters pass whole batches of bytes to a per-bit
// predicate. The make function gathers the operations into the interface that registration
// publishes.
bool
strtobool(const char *text)
{
	if (text == nullptr || *text == 0 || strcasecmp(text, "false") == 0)
		return false;
	// A text made up only of zeros is false, so "0" and "000" are false, while "1", "0.0" and "no"
	// are true.
	for (const char *p = text; *p; p++)
		if (*p != '0')
			return true;
	return false;
}

bool
bitmap_put(void *md, bool value, rvldb_id row, rvldb_error *error)
{
	rvldb_slab *slab = fw_slab(md);
	auto *byte = static_cast<uint8_t *>(rvldb_slab_malloc(slab, row.value));
	if (byte == nullptr)
		return rvldb_error_set(
		    error, "block allocation failure", errno);
	// Byte address: the slab gives the byte holding the row's bit.
	uint8_t mask = static_cast<uint8_t>(1u << (row.value % slab->pc % 8));
	// Eight rows share a byte, so the change must be one atomic step: a separate load and store
	// could undo a neighbour's concurrent put. Row 13 on the first page uses bit 5, mask 0x20.
	if (value)
		__atomic_fetch_or(byte, mask, __ATOMIC_ACQ_REL);
	else
		__atomic_fetch_and(
		    byte, static_cast<uint8_t>(~mask), __ATOMIC_ACQ_REL);
	rvldb_slab_page_written(slab, rvldb_slab_page_of(byte), value);
	return true;
}

bool
bitmap_string_put(void *md, const char *text, rvldb_id row, rvldb_error *error)
{
	return bitmap_put(md, strtobool(text), row, error);
}

bool
bitmap_test(void *md, rvldb_id row, rvldb_error *error)
{
	rvldb_slab *slab = fw_slab(md);
	auto *byte = static_cast<const uint8_t *>(
	    rvldb_slab_lookup(slab, row.value, nullptr, nullptr));
	// A false return means either a clear bit or a row without a byte; only the error set here
	// tells them apart.
	if (byte == nullptr)
		return rvldb_error_set(error, "no data for ID", 0);
	return (__atomic_load_n(byte, __ATOMIC_RELAXED) >>
	           (row.value % slab->pc % 8)) &
	    1;
}

bool
bitmap_filter(rvldb_sb *sb, void *md, bool wanted, rvldb_error *error)
{
	return rvldb_slab_filter(
	    sb, fw_slab(md),
	    [&](_rvldb_sb_block *b, uint32_t rel, rvldb_page_header *page,
	        uint32_t off, uint32_t n, bool intersect) {
		    RVLDB_INVARIANT(n % 8 == 0,
		        "filter batches are whole bytes by construction");
		    const uint8_t *bytes = rvldb_page_payload(page) + off / 8;
		    // Bit i is counted from the byte at off / 8: with off 16 and i 10, the predicate reads
		    // bit 2 of payload byte 3.
		    rvldb_sb_apply(b, rel, n, intersect, [&](uint32_t i) {
			    return static_cast<bool>(
			               (rvldb_cell_load<uint8_t>(&bytes[i / 8]) >>
			                   (i % 8)) &
			               1) == wanted;
		    });
	    },
	    error);
}

bool
bitmap_string_filter(rvldb_sb *sb, void *md, const char *const *texts,
    size_t count, bool inclusive, rvldb_error *error)
{
	if (count > 1)
		return rvldb_error_set(
		    error, "only support one or less value", 0);
	// No value at all counts as false, and an exclusive filter flips the wanted bit: "1" with
	// inclusive false selects clear bits.
	bool wanted = count == 1 ? strtobool(texts[0]) : false;
	return bitmap_filter(sb, md, inclusive ? wanted : !wanted, error);
}

bool
bitmap_string_value(
    char **out, rvldb_slab_cache *, void *md, rvldb_id row, rvldb_error *error)
{
	bool bit = bitmap_test(md, row, error);
	char *s = strdup(bit ? "1" : "0");
	if (s == nullptr)
		return false;
	*out = s;
	return true;
}

bool
bitmap_clear(void *md, rvldb_id row, rvldb_error *error)
{
	// Looking up first keeps a clear from allocating a page, which bitmap_put would do for a row
	// not yet placed.
	if (rvldb_slab_lookup(fw_slab(md), row.value, nullptr, nullptr) ==
	    nullptr)
		return true;
	return bitmap_put(md, false, row, error);
}

bool
bitmap_get(rvldb_value *out, rvldb_slab_cache *cache, void *md, rvldb_id row,
    unsigned, rvldb_error *)
{
	rvldb_value_release(out);
	rvldb_slab *slab = fw_slab(md);
	auto *byte = static_cast<const uint8_t *>(
	    rvldb_slab_lookup(slab, row.value, cache, nullptr));
	// The value was released above, so a row without a byte succeeds and leaves no boolean in it.
	if (byte == nullptr)
		return true;
	out->type.type = RVLDB_TYPE_BOOL;
	out->value.bit = (__atomic_load_n(byte, __ATOMIC_RELAXED) >>
	                     (row.value % slab->pc % 8)) &
	    1;
	return true;
}

void *
bitmap_open(const char *path, const char *name, column_definition *def,
    uint64_t flags, void *options, rvldb_error *error)
{
	return _rvldb_fw_open(path, name, def, flags, options, 1, error);
}

rvldb_column_interface
make()
{
	rvldb_column_interface i = {};
	i.string.put = bitmap_string_put;
	i.string.filter = bitmap_string_filter;
	i.string.value = bitmap_string_value;
	i.bitmap.put = bitmap_put;
	i.bitmap.filter = bitmap_filter;
	i.bitmap.test = bitmap_test;
	i.clear = bitmap_clear;
	i.get = bitmap_get;
	i.open = bitmap_open;
	i.unlink = fw_unlink;
	i.sync = fw_sync;
	i.page_offset = fw_page_offset;
	i.statistics = fw_statistics;
	i.recovery.corrupted = fw_corrupted;
	i.recovery.corrupted_rows = fw_corrupted_rows;
	i.close = fw_close;
	return i;
}

const rvldb_column_interface bitmap_interface = make();

} // namespace

void
rvldb_bitmap_register()
{
	RVLDB_INVARIANT(
	    _rvldb_column_register(RVLDB_COLUMN_T_BITMAP, &bitmap_interface),
	    "each built-in type is registered once, into its own slot");
}
