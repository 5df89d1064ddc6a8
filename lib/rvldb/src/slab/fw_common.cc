/*
 * Opens the slab file named "column" under a given path and wraps it in a heap record that callers
 * hold as an untyped pointer. The other calls unwrap it with fw_slab and leave the work to the
 * slab layer. Close and unlink both free the record, so only one may be called, and last.
 */
#include "fw_common.h"

#include <cerrno>
#include <cstdio>

unsigned
rvldb_slab_flags_from_open(uint64_t flags)
{
	// Bits other than these two are dropped, so RVLDB_OPEN_CREATE alone gives 0.
	unsigned f = 0;
	if (flags & RVLDB_OPEN_IGNORE)
		f |= RVLDB_SLAB_IGNORE;
	if (flags & RVLDB_OPEN_RECOVER)
		f |= RVLDB_SLAB_RECOVER;
	return f;
}

void *
_rvldb_fw_open(const char *path, const char *, column_definition *,
    uint64_t flags, void *, uint32_t value_bits, rvldb_error *error)
{
	auto *md = static_cast<fw_column *>(rvldb_malloc(sizeof(fw_column)));
	if (md == nullptr) {
		rvldb_error_set(error, "internal allocation failure", errno);
		return nullptr;
	}
	char file[4096];
	int n = snprintf(file, sizeof(file), "%s/column", path);
	// snprintf returns the untruncated length; "/column" takes 7 bytes, so a path over 4088 bytes
	// fails here.
	if (n < 0 || static_cast<size_t>(n) >= sizeof(file)) {
		rvldb_free(md, sizeof(fw_column), false);
		rvldb_error_set(error, "path construction failure", 0);
		return nullptr;
	}
	md->sparse = rvldb_slab_open(
	    file, value_bits, rvldb_slab_flags_from_open(flags), error);
	if (md->sparse == nullptr) {
		rvldb_free(md, sizeof(fw_column), false);
		return nullptr;
	}
	return md;
}

bool
fw_unlink(void *md, const char *, rvldb_error *error)
{
	bool ok = rvldb_slab_unlink(fw_slab(md), error);
	// Freed even when the unlink failed: md is invalid after a false return too.
	rvldb_free(md, sizeof(fw_column), true);
	return ok;
}

void
fw_close(void *md)
{
	rvldb_slab_close(fw_slab(md));
	rvldb_free(md, sizeof(fw_column), false);
}

bool
fw_sync(void *md, unsigned flags, rvldb_progress_cb_t *progress, void *closure,
    rvldb_error *error)
{
	return rvldb_slab_msync(fw_slab(md), flags, progress, closure, error);
}

bool
fw_page_offset(
    void *md, rvldb_id row, rvldb_slab_off_t *out, rvldb_error *error)
{
	if (!rvldb_slab_page_offset(fw_slab(md), row.value, out))
		return rvldb_error_set(error, "slab_page_offset failure", 0);
	return true;
}

bool
fw_statistics(void *md, rvldb_column_stats *out, rvldb_error *)
{
	// Only usage is written; other fields keep the caller's values.
	out->usage = rvldb_slab_used(fw_slab(md)) ? RVLDB_COLUMN_USED
	                                          : RVLDB_COLUMN_UNUSED;
	return true;
}

bool
fw_corrupted(void *md, rvldb_error *error)
{
	return rvldb_slab_corrupted(fw_slab(md), error);
}

bool
fw_corrupted_rows(void *md, rvldb_sb *sb, rvldb_error *error)
{
	return rvldb_slab_corrupted_rows(fw_slab(md), sb, error);
}
