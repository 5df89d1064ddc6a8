// The symbol listing service behind api/symfile: summaries, tags, archives,
// symbols and missing symbols of one project's symbol database, as JSON
// text. Listings are built on the "symfile" unit and handed back to the
// requesting unit's callback.
//
// Every text from uploads and crashes (tags, debug files, identifiers,
// archive errors) is JSON-escaped.
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <new>
#include <string>
#include <vector>

#include "tenancy/project.h"
#include "core/pu.h"
#include "base/escape.h"
#include "base/log.h"
#include "symstore/symdb.h"
#include "symstore/symfile.h"
#include "base/uuid.h"

namespace {

// Start value for a search for the smallest time. It is not replaced on output: an empty list is
// reported with INT64_MAX as first time and 0 as last.
constexpr int64_t TIME_NONE = INT64_MAX;

// The index is the numeric archive status and also its bit in the filter of listing_archives, so
// the order must match the stored status values.
const char *const status_names[] = {
    "succeeded", "failed", "queued", "processing"};
// The index is the bit of the value in listing_symbols. The first three are printed case by case
// there; the last four must keep the order of its numbers array.
const char *const value_names[] = {"debug_file", "debug_identifier",
    "archive_id", "file_size", "upload_time", "extract_time", "convert_time"};
constexpr unsigned VALUE_ALL = (1u << 7) - 1;

// Carries one request to the symfile unit and back. rvl_symdb_symfile_json allocates it,
// symfile_task fills result and ce, and symfile_join deletes it. db, query and cl are plain
// pointers that it does not own, so they must stay valid until the callback has run.
struct rvl_symfile_context {
	rvl_symdb_t *db;
	rvl_symdb_symfile_request_t *query;
	char *result;
	rvl_symfile_cb_t *fn;
	void *cl;
	rvl_error_t ce;
};

// Each thread has its own dispatch, created on first use by rvl_symdb_symfile_dispatch_prepare.
thread_local rvl_pu_dispatch_t *symfile_dispatch;

// JSON string contents of a text (none gives the empty text).
std::string
esc(const char *text)
{
	char *out = nullptr;
	// A failed escape also gives the empty text, so the listing stays well formed but loses that
	// value.
	if (text == nullptr || !rvl_string_json_escape(&out, text) ||
	    out == nullptr)
		return std::string();
	std::string s = out;
	free(out);
	return s;
}

std::string printf_string(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

std::string
printf_string(const char *fmt, ...)
{
	char small[256];
	va_list ap;
	va_start(ap, fmt);
	// vsnprintf returns the full length even when the text does not fit. A text of 300 characters
	// therefore gets a second pass with a buffer of 301 bytes, cut back to 300 at the end.
	int n = vsnprintf(small, sizeof small, fmt, ap);
	va_end(ap);
	if (n < 0)
		return std::string();
	if ((size_t)n < sizeof small)
		return std::string(small, (size_t)n);
	std::string big((size_t)n + 1, '\0');
	// The first pass used up the argument list, so it has to be started again.
	va_start(ap, fmt);
	vsnprintf(&big[0], big.size(), fmt, ap);
	va_end(ap);
	big.resize((size_t)n);
	return big;
}

int64_t
now_ms(void)
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

std::string
archive_uuid(int64_t oid)
{
	rvl_uuid_t u;
	// The last argument extends the sign of oid to 128 bits: all ones for a negative id, zero
	// otherwise. Without it, -1 and the unsigned value with the same 64 bits would give the same
	// text.
	rvl_uuid_from_u128(&u, (uint64_t)oid, oid < 0 ? UINT64_MAX : 0);
	char text[RVL_UUID_STRING_LEN];
	rvl_uuid_to_string(text, &u);
	return text;
}

// The registered tags, in registration order.
std::vector<std::string>
tags_all(rvl_symdb_t *db)
{
	std::vector<std::string> tags;
	// The tags are copied under the lock so that the callers can work on them after it is
	// released.
	rvl_symdb_lock(db);
	for (rvl_symbol_tag_t *t = db->tags; t != nullptr; t = t->next)
		tags.push_back(t->tag);
	rvl_symdb_unlock(db);
	return tags;
}

// No requested tags means all registered ones. Otherwise out follows the request's order, and a
// single unregistered tag refuses the whole request.
bool
tags_requested(rvl_symdb_t *db, const rvl_symdb_symfile_request_t *q,
    std::vector<std::string> *out, rvl_error_t *error)
{
	std::vector<std::string> all = tags_all(db);
	if (q->num_tags == 0) {
		*out = all;
		return true;
	}
	out->clear();
	for (size_t i = 0; i < q->num_tags; i++) {
		bool known = false;
		for (const std::string &t : all)
			known = known || t == q->tags[i];
		if (!known)
			return rvl_error_client_set(
			    error, "invalid tag name", EINVAL);
		out->push_back(q->tags[i]);
	}
	return true;
}

// Returns the first match, so a tag requested twice gets all its items in the first block and an
// empty second one. The callers skip items for which this gives -1.
int
tag_index(const std::vector<std::string> &tags, const char *tag)
{
	for (size_t i = 0; i < tags.size(); i++) {
		if (tag != nullptr && tags[i] == tag)
			return (int)i;
	}
	return -1;
}

// An empty id list lets everything through. The cast compares negative ids by their 64-bit
// pattern.
bool
id_requested(const rvl_symdb_symfile_request_t *q, int64_t id)
{
	if (q->num_ar_ids == 0)
		return true;
	for (size_t i = 0; i < q->num_ar_ids; i++) {
		if (q->ar_ids[i] == (uint64_t)id)
			return true;
	}
	return false;
}

// blocks[i] belongs to tags[i], so both must have the same size. A tag without items still
// appears, with an empty "files" array.
std::string
blocks_join(
    const std::vector<std::string> &tags, std::vector<std::string> &blocks)
{
	std::string out;
	for (size_t i = 0; i < tags.size(); i++) {
		if (i > 0)
			out += ",";
		out += "{\"tag\":\"" + esc(tags[i].c_str()) + "\",\"files\":[" +
		    blocks[i] + "]}";
	}
	return out;
}

// The flat form: no status wrapper and no grouping by tag. Its "last update" is the time of the
// answer in milliseconds, not that of the newest symbol.
bool
listing_compatible(rvl_symdb_t *db, std::string *out, rvl_error_t *)
{
	*out = "{\"symbol files\":[";
	size_t count = 0;
	for (rvl_symbol_object_t *e =
	         db->cache.list.load(std::memory_order_acquire);
	     e != nullptr; e = e->next) {
		if (count++ > 0)
			*out += ",";
		*out += "{\"debug file\":\"" + esc(e->object.debug_file) +
		    "\",\"debug identifier\":\"" + esc(e->object.debug_id) +
		    "\"}";
	}
	*out +=
	    printf_string("],\"file count\":%zu,\"last update\":%" PRId64 "}",
	        count, now_ms());
	return true;
}

// The two tests are independent because the first time seen must set both ends: starting from
// TIME_NONE and 0, a time of 5 gives 5 and 5.
void
span(int64_t t, int64_t *first, int64_t *last)
{
	if (t < *first)
		*first = t;
	if (t > *last)
		*last = t;
}

bool
listing_summary(rvl_symdb_t *db, std::string *out, rvl_error_t *)
{
	unsigned na = 0, ns = 0, nm = 0;
	int64_t af = TIME_NONE, al = 0, sf = TIME_NONE, sl = 0, mf = TIME_NONE,
	        ml = 0;
	for (rvl_symbol_archive_object_t *a = db->archive_cache.list.load();
	     a != nullptr; a = a->next, na++)
		span(a->object.upload_time, &af, &al);
	for (rvl_symbol_object_t *s = db->cache.list.load(); s != nullptr;
	     s = s->next, ns++)
		span(s->object.upload_time, &sf, &sl);
	// The timestamp is atomic and stands alone, so a relaxed load is enough. Resolved entries are
	// counted here too, whereas listing_missing leaves them out.
	for (rvl_missing_symbol_object_t *m = db->ms_cache.list.load();
	     m != nullptr; m = m->next, nm++)
		span(m->object.timestamp.load(std::memory_order_relaxed), &mf,
		    &ml);
	*out = printf_string(
	    "{\"status\":\"ok\",\"response\":{\"summary\":{\"archives\":"
	    "{\"count\":%u,\"first_updated_time\":%" PRId64
	    ",\"last_updated_time\":%" PRId64
	    "},\"symbols\":{\"count\":%u,\"first_updated_time\":%" PRId64
	    ",\"last_updated_time\":%" PRId64
	    "},\"missing_symbols\":{\"count\":%u,"
	    "\"first_crash_time\":%" PRId64 ",\"last_crash_time\":%" PRId64
	    "}}}}",
	    na, af, al, ns, sf, sl, nm, mf, ml);
	return true;
}

bool
listing_tags(rvl_symdb_t *db, std::string *out, rvl_error_t *)
{
	std::vector<std::string> tags = tags_all(db);
	// Runs parallel to tags. A tag with no archive keeps 0 as its last update.
	std::vector<int64_t> last(tags.size(), 0);
	for (rvl_symbol_archive_object_t *a = db->archive_cache.list.load();
	     a != nullptr; a = a->next) {
		int i = tag_index(tags, a->object.tag);
		if (i >= 0 && a->object.upload_time > last[(size_t)i])
			last[(size_t)i] = a->object.upload_time;
	}
	*out = "{\"status\":\"ok\",\"response\":{\"tags\":[";
	for (size_t i = 0; i < tags.size(); i++) {
		if (i > 0)
			*out += ",";
		*out += "{\"tag\":\"" + esc(tags[i].c_str()) +
		    printf_string(
		        "\",\"last_updated_time\":%" PRId64 "}", last[i]);
	}
	*out += "]}}";
	return true;
}

bool
listing_archives(rvl_symdb_t *db, const rvl_symdb_symfile_request_t *q,
    std::string *out, rvl_error_t *error)
{
	// Set of wanted statuses, one bit per entry of status_names: "failed" and "queued" give 2 | 4
	// = 6. An unknown name refuses the request instead of being ignored.
	unsigned bits = 0;
	for (size_t i = 0; i < q->num_ar_status; i++) {
		unsigned bit = 0;
		for (unsigned s = 0; s < 4; s++) {
			if (strcmp(q->ar_status[i], status_names[s]) == 0)
				bit = 1u << s;
		}
		if (bit == 0)
			return rvl_error_client_set(
			    error, "invalid archive status", EINVAL);
		bits |= bit;
	}
	if (q->num_ar_status == 0)
		bits = 0xf;
	std::vector<std::string> tags;
	if (!tags_requested(db, q, &tags, error))
		return false;
	// One text per tag lets a single pass over the cache group the archives, whatever order they
	// are in.
	std::vector<std::string> blocks(tags.size());
	for (rvl_symbol_archive_object_t *a = db->archive_cache.list.load();
	     a != nullptr; a = a->next) {
		const mox_archive_object_t *o = &a->object;
		// The range test on status must precede the shift and the later use as an index into
		// status_names.
		if (!id_requested(q, o->oid) || o->status < 0 ||
		    o->status > 3 || (bits & (1u << o->status)) == 0)
			continue;
		int i = tag_index(tags, o->tag);
		if (i < 0)
			continue;
		std::string &b = blocks[(size_t)i];
		if (!b.empty())
			b += ",";
		b += "{\"archive_id\":\"" + archive_uuid(o->oid) +
		    printf_string(
		        "\",\"file_size\":%" PRId64 ",\"upload_time\":%" PRId64
		        ",\"status\":\"%s\",\"new_symbols\":%" PRId64
		        ",\"duplicate_symbols\":%" PRId64
		        ",\"invalid_symbols\":%" PRId64 ",\"errors\":[",
		        o->file_size, o->upload_time, status_names[o->status],
		        o->num_new, o->num_dup, o->num_bad);
		// The error list: NUL-terminated messages one after another.
		const char *p = (const char *)o->errors.data;
		const char *end = p + o->errors.length;
		bool first = true;
		// The length bounds the walk, and strnlen copes with a last message that has no NUL. For
		// "ab", NUL, "c", NUL (5 bytes), p moves from 0 to 3 to 5 and stops.
		while (p != nullptr && p < end) {
			size_t n = strnlen(p, (size_t)(end - p));
			std::string message(p, n);
			b += std::string(first ? "" : ",") + "\"" +
			    esc(message.c_str()) + "\"";
			first = false;
			p += n + 1;
		}
		b += "]}";
	}
	*out = "{\"status\":\"ok\",\"response\":{\"archives\":[" +
	    blocks_join(tags, blocks) + "]}}";
	return true;
}

bool
listing_symbols(rvl_symdb_t *db, const rvl_symdb_symfile_request_t *q,
    std::string *out, rvl_error_t *error)
{
	// Built like the status filter, with one bit per entry of value_names; no requested values
	// selects all seven.
	unsigned bits = 0;
	for (size_t i = 0; i < q->num_values; i++) {
		unsigned bit = 0;
		for (unsigned v = 0; v < 7; v++) {
			if (strcmp(q->values[i], value_names[v]) == 0)
				bit = 1u << v;
		}
		if (bit == 0)
			return rvl_error_client_set(
			    error, "invalid symbol value", EINVAL);
		bits |= bit;
	}
	if (q->num_values == 0)
		bits = VALUE_ALL;
	std::vector<std::string> tags;
	if (!tags_requested(db, q, &tags, error))
		return false;
	std::vector<std::string> blocks(tags.size());
	for (rvl_symbol_object_t *e = db->cache.list.load(); e != nullptr;
	     e = e->next) {
		const mox_symbol_object_t *s = &e->object;
		if (!id_requested(q, s->archive_id))
			continue;
		int i = tag_index(tags, s->tag);
		if (i < 0)
			continue;
		std::string &b = blocks[(size_t)i];
		if (!b.empty())
			b += ",";
		b += "{";
		// Same order as value_names from index 3 on, which is why the loop reads numbers[v - 3].
		const int64_t numbers[] = {s->file_size, s->upload_time,
		    s->extract_time, s->convert_time};
		bool first = true;
		// Fields come out in the order of value_names, not of the request. The numbers are written
		// as JSON strings, and the archive id in hexadecimal, unlike the UUID text in
		// listing_archives.
		for (unsigned v = 0; v < 7; v++) {
			if ((bits & (1u << v)) == 0)
				continue;
			b += first ? "\"" : ",\"";
			b += value_names[v];
			first = false;
			if (v == 0)
				b += "\":\"" + esc(s->debug_file) + "\"";
			else if (v == 1)
				b += "\":\"" + esc(s->debug_id) + "\"";
			else if (v == 2)
				b += printf_string("\":\"%llx\"",
				    (unsigned long long)s->archive_id);
			else
				b += printf_string(
				    "\":\"%" PRId64 "\"", numbers[v - 3]);
		}
		b += "}";
	}
	*out = "{\"status\":\"ok\",\"response\":{\"symbols\":[" +
	    blocks_join(tags, blocks) + "]}}";
	return true;
}

bool
listing_missing(rvl_symdb_t *db, std::string *out, rvl_error_t *)
{
	// Seconds, not the milliseconds of now_ms. A timestamp ahead of this clock is reported as now.
	int64_t now = (int64_t)time(nullptr);
	*out = "{\"status\":\"ok\",\"response\":{\"missing_symbols\":[";
	// Skipped entries make the position in the list useless for placing commas, so the first
	// printed entry is tracked separately.
	bool first = true;
	for (rvl_missing_symbol_object_t *m = db->ms_cache.list.load();
	     m != nullptr; m = m->next) {
		if (m->flag.load(std::memory_order_relaxed) &
		    RVL_MISSING_SYMBOL_F_RESOLVED)
			continue;
		int64_t t = m->object.timestamp.load(std::memory_order_relaxed);
		if (!first)
			*out += ",";
		first = false;
		*out += printf_string("{\"timestamp\":%" PRId64
		                      ",\"debug_file\":\"",
		            t < now ? t : now) +
		    esc(m->object.debug_file) + "\",\"debug_id\":\"" +
		    esc(m->object.debug_id) + "\"}";
	}
	*out += "]}}";
	return true;
}

// The returned context becomes the value handed to symfile_join. A failed listing travels the same
// way, as a null result with the reason in ce.
void *
symfile_task(rvl_pu_task_t *, void *cl)
{
	auto *c = static_cast<rvl_symfile_context *>(cl);
	c->result = rvl_symdb_cache_json(c->db, c->query, &c->ce);
	return c;
}

void
symfile_join(void *value)
{
	auto *c = static_cast<rvl_symfile_context *>(value);
	// Ownership of the result text passes to the callback, as nothing here frees it. The error
	// lives inside the context, so its pointer is valid only during this call.
	c->fn(c->result, c->cl, &c->ce);
	delete c;
}

} // namespace

char *
rvl_symdb_cache_json(
    rvl_symdb_t *db, const rvl_symdb_symfile_request_t *q, rvl_error_t *error)
{
	// All three caches are refreshed whatever the action, and the first failure stops the chain
	// and fails the request.
	bool loaded = rvl_symbol_refresh(db->source, &db->cache, error) &&
	    rvl_symbol_archive_refresh(db->source, &db->archive_cache, error) &&
	    rvl_missing_symbol_refresh(db->source, &db->ms_cache, error);
	if (!loaded)
		return nullptr;
	std::string out;
	bool ok;
	if (q->compatible_mode) {
		ok = listing_compatible(db, &out, error);
	} else {
		switch (q->action) {
		case RVL_SYMDB_SYMFILE_ACTION_SUMMARY:
			ok = listing_summary(db, &out, error);
			break;
		case RVL_SYMDB_SYMFILE_ACTION_TAGS:
			ok = listing_tags(db, &out, error);
			break;
		case RVL_SYMDB_SYMFILE_ACTION_ARCHIVES:
			ok = listing_archives(db, q, &out, error);
			break;
		case RVL_SYMDB_SYMFILE_ACTION_SYMBOLS:
			ok = listing_symbols(db, q, &out, error);
			break;
		case RVL_SYMDB_SYMFILE_ACTION_MISSING_SYMBOLS:
			ok = listing_missing(db, &out, error);
			break;
		default:
			ok = rvl_error_client_set(
			    error, "unknown action", EINVAL);
			break;
		}
	}
	if (!ok)
		return nullptr;
	// The caller gets a C string of its own and must release it with free. Null means failure,
	// with error set.
	char *text = strdup(out.c_str());
	if (text == nullptr)
		rvl_error_set(error, "out of memory", ENOMEM);
	return text;
}

bool
rvl_symdb_symfile_dispatch_prepare(void)
{
	// A failed creation leaves the pointer null, so the next call tries again.
	if (symfile_dispatch == nullptr) {
		rvl_pu_group_t *group = rvl_symbol_symfile_group();
		symfile_dispatch = group != nullptr
		    ? rvl_pu_dispatch_create(group, RVL_PU_SCHED_FIFO, nullptr)
		    : nullptr;
	}
	return symfile_dispatch != nullptr;
}

// Returning true only means the request was queued; errors from the listing itself reach cb. The
// query is kept by pointer, not copied, so the caller must leave it alone until cb has run.
bool
rvl_symdb_symfile_json(rvl_project_t *project,
    rvl_symdb_symfile_request_t *query, rvl_symfile_cb_t *cb, void *closure,
    rvl_error_t *error)
{
	rvl_symdb_t *db = project != nullptr ? project->symdb : nullptr;
	if (db == nullptr)
		return rvl_error_set(
		    error, "symbol store is not available", EAGAIN);
	if (!rvl_symdb_symfile_dispatch_prepare())
		return rvl_error_set(error, "server is busy", EAGAIN);
	// The parentheses zero the members, so result is null before the task runs.
	auto *c = new (std::nothrow) rvl_symfile_context();
	if (c == nullptr)
		return rvl_error_set(error, "query allocation failure", ENOMEM);
	c->db = db;
	c->query = query;
	c->fn = cb;
	c->cl = closure;
	// If scheduling is refused, symfile_join will not run, so the context is deleted here and the
	// caller learns of it from the return value, not from cb.
	if (!rvl_pu_sched(symfile_dispatch, symfile_task, c, symfile_join)) {
		delete c;
		return rvl_error_set(error, "server load too high", EAGAIN);
	}
	return true;
}
