// Joined (alias) columns: every column of a source database made readable,
// writable and filterable from the rows of a destination database, keyed by
// a shared dictionary value.
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"

namespace {

constexpr int kLockAttempts = 5;

rvldb_column_alias *
alias_of(rvldb_column *c)
{
	return static_cast<rvldb_column_alias *>(c->md);
}

// Redirects a single-row operation from a destination row to its source row: it reads the row's
// text in join_dst, finds the row with that text through join_src's unique lookup, and points st
// at the backing column. st changes only on success, so a failure leaves its row and column as
// they were.
bool
alias_row(rvldb_point_op_state *st)
{
	rvldb_column_alias *a = alias_of(st->column);
	char *text = nullptr;
	if (!rvldb_column_string_value(
	        &text, nullptr, a->join_dst, st->row, st->error))
		return false;
	// The read succeeded but gave no text, so there is no key to look up.
	if (text == nullptr)
		return rvldb_error_set(st->error, "unknown value", 0);
	rvldb_id src_row;
	bool ok =
	    rvldb_column_string_unique(a->join_src, &src_row, text, st->error);
	free(text);
	if (ok) {
		st->row = src_row;
		st->column = a->backing;
	}
	return ok;
}

// Points the filter at the backing column and a fresh bitmap, so the rows it collects are source
// rows. alias_post turns them into destination rows and destroys the bitmap.
bool
alias_pre(rvldb_filter_op_state *st)
{
	rvldb_sb *sb = rvldb_sb_create();
	if (sb == nullptr)
		return rvldb_error_set(st->error, "allocation failure", 0);
	st->filter_sb = sb;
	st->filter_column = alias_of(st->orig_column)->backing;
	return true;
}

bool
alias_post(rvldb_filter_op_state *st)
{
	rvldb_column_alias *a = alias_of(st->orig_column);
	rvldb_sb *sb = st->filter_sb;
	// After a failed filter both steps below are skipped, but the cleanup still runs because the
	// bitmap from alias_pre is released here.
	bool ok = st->result;
	std::vector<char *> texts;
	if (ok) {
		rvldb_sb_iterator_t it;
		rvldb_sb_iterator_init(&it, sb);
		uint64_t row;
		while (ok && rvldb_sb_iterator_next(&it, &row)) {
			char *text = nullptr;
			ok = rvldb_column_string_value(&text, nullptr,
			    a->join_src, rvldb_id{row}, st->error);
			if (ok && text != nullptr)
				texts.push_back(text);
		}
	}
	// The matched source rows are now dictionary texts, and filtering join_dst by those texts
	// yields destination rows in the original bitmap.
	if (ok) {
		rvldb_column *dst = a->join_dst;
		if (dst->interface.string.filter == nullptr)
			ok = rvldb_error_set(
			    st->error, "string conversion unsupported", 0);
		else
			ok = dst->interface.string.filter(st->orig_sb, dst->md,
			    texts.data(), texts.size(), true, st->error);
	}
	for (char *t : texts)
		free(t);
	rvldb_sb_destroy(sb);
	return ok;
}

// Only the operations whose entry points run the hooks stay: the others
// would run on the alias record as if it were the backing column's state.
rvldb_column_interface
alias_interface(const rvldb_column_interface &b)
{
	// Starts out all null, so an operation not copied below is absent from the alias even if the
	// backing column has it.
	rvldb_column_interface i = {};
	i.string.put = b.string.put;
	i.string.put_flags = b.string.put_flags;
	i.string.filter = b.string.filter;
	i.string.regexec = b.string.regexec;
	i.string.value = b.string.value;
	i.string.gte = b.string.gte;
	i.string.lte = b.string.lte;
	i.string.gt = b.string.gt;
	i.string.lt = b.string.lt;
	i.u128.put = b.u128.put;
	i.u128.filter = b.u128.filter;
	i.u64.put = b.u64.put;
	i.u64.gt = b.u64.gt;
	i.u64.value = b.u64.value;
	i.u32.put = b.u32.put;
	i.u16.put = b.u16.put;
	i.u8.put = b.u8.put;
	i.bitmap.put = b.bitmap.put;
	i.bitmap.test = b.bitmap.test;
	i.clear = b.clear;
	i.get = b.get;
	return i;
}

// Takes dst for writing, since columns are added to it, and src for reading, since its columns are
// only walked. After kLockAttempts failed rounds it returns false and holds neither lock.
bool
lock_both(rvldb *dst, rvldb *src)
{
	// The lock at the lower address is tried first. If the second try fails the first lock is
	// released, so joins running in opposite directions cannot deadlock.
	bool dst_first = &dst->column_mutex < &src->column_mutex;
	for (int attempt = 0; attempt < kLockAttempts; attempt++) {
		if (dst_first) {
			if (rvldb_rwlock_write_trylock(&dst->column_mutex)) {
				if (rvldb_rwlock_read_trylock(
				        &src->column_mutex))
					return true;
				rvldb_rwlock_write_unlock(&dst->column_mutex);
			}
		} else {
			if (rvldb_rwlock_read_trylock(&src->column_mutex)) {
				if (rvldb_rwlock_write_trylock(
				        &dst->column_mutex))
					return true;
				rvldb_rwlock_read_unlock(&src->column_mutex);
			}
		}
		sched_yield();
	}
	return false;
}

} // namespace

bool
rvldb_join(rvldb *dst, rvldb *src, const char *source_name,
    const char *column_name, rvldb_error *e)
{
	rvldb_column *join_dst = rvldb_column_get(dst, column_name);
	if (join_dst == nullptr)
		return rvldb_error_set(e, "unknown dst column", 0);
	if (join_dst->type != RVLDB_COLUMN_T_DICTIONARY)
		return rvldb_error_set(e, "dst column must be dictionary", 0);
	rvldb_column *join_src = rvldb_column_get(src, column_name);
	if (join_src == nullptr)
		return rvldb_error_set(e, "unknown src column", 0);
	// alias_row needs each text to lead to a single source row.
	if (join_src->interface.string.unique == nullptr)
		return rvldb_error_set(
		    e, "joined src column must be unique", 0);
	// Within one database both locks would be the same mutex, which cannot be held for writing and
	// reading at once.
	if (dst == src)
		return rvldb_error_set(e, "could not lock columns", 0);
	if (!lock_both(dst, src))
		return rvldb_error_set(e, "could not lock columns", 0);
	bool ok = true;
	uint32_t n = rvldb_column_count(src);
	for (uint32_t i = 0; i < n && ok; i++) {
		rvldb_column *backing = rvldb_column_at_index(src, i);
		if (backing == nullptr)
			continue;
		char name[4096];
		// Joining on host from a source named machines turns its column cpu into
		// "host;machines;cpu".
		snprintf(name, sizeof(name), "%s;%s;%s", column_name,
		    source_name, backing->name);
		// The record keeps plain pointers to the columns, so src's columns must outlive the alias.
		auto *a = static_cast<rvldb_column_alias *>(
		    malloc(sizeof(rvldb_column_alias)));
		if (a == nullptr) {
			ok = rvldb_error_set(e, "allocation failure", 0);
			break;
		}
		*a = {join_dst, join_src, backing};
		rvldb_column_interface iface =
		    alias_interface(backing->interface);
		rvldb_column *c = rvldb_column_create(
		    name, backing->tag, backing->type, &iface, a, true);
		// No column took over the record, so it is freed here.
		if (c == nullptr) {
			free(a);
			ok = rvldb_error_set(e, "allocation failure", 0);
			break;
		}
		rvldb_column_filter_filter_set(c, alias_pre, alias_post);
		rvldb_column_row_filter_set(c, alias_row);
		// dst's write lock is already held. A failure ends the loop, and aliases added earlier
		// stay in dst.
		if (!rvldb_column_add_locked(dst, c, e)) {
			rvldb_virtual_column_free(c);
			ok = false;
		}
	}
	rvldb_rwlock_read_unlock(&src->column_mutex);
	rvldb_rwlock_write_unlock(&dst->column_mutex);
	return ok;
}
