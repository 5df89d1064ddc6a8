// Attachment records: opening and creating attachments of an object, their
// commit (key-value block and footer), publication in the parent's list,
// metadata loads on the disk's units, and deletion.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "services/buffer.h"
#include "base/cbuf.h"
#include "core/pu.h"
#include "core/smr.h"
#include "objstore/disk_object.h"
#include "base/invariant.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/ns.h"
#include "objstore/object_attachment.h"
#include "objstore/object_fork.h"
#include "objstore/object_impl.h"
#include "objstore/storage.h"

namespace {

// False while start-up is still finding attachment forks. Until it turns true,
// object_attachment_own raises the namespace's next id past each fork it sees, and publishing
// leaves a record's metadata to be read later.
bool loader_done;

rvl_object_attachment_t **
list_of(rvl_object_t *parent)
{
	// The parent stores the list head as an untyped pointer; the cast gives the list code a typed
	// link it can both read and rewrite.
	void **head = &rvl_trace_of(parent)->attachments;
	return reinterpret_cast<rvl_object_attachment_t **>(head);
}

bool
inline_bit(uint32_t flags)
{
	return (flags & RVL_ATTACHMENT_F_INLINE) != 0;
}

// Under the parent's lock: by exact name or by id, with the given inline bit.
rvl_object_attachment_t **
find_locked(
    rvl_object_t *parent, const char *name, size_t len, uint64_t id, bool inl)
{
	// The result is the address of the link that points at the record, not the record itself, so
	// rvl_object_attachment_take can unhook it without a second walk. It is good only while the
	// lock is held.
	for (rvl_object_attachment_t **p = list_of(parent); *p != nullptr;
	     p = &(*p)->next) {
		rvl_object_attachment_t *a = *p;
		// Inline and fork-backed records share one list but are looked up apart, so the same name
		// or id may occur once in each kind without one hiding the other.
		if (inline_bit(a->flags) != inl)
			continue;
		if (name != nullptr ? strlen(a->name) == len &&
		            memcmp(a->name, name, len) == 0
		                    : a->id == id)
			return p;
	}
	return nullptr;
}

void
list_insert_locked(rvl_object_t *parent, rvl_object_attachment_t *a)
{
	// New records go to the front; the count must change under the same lock as the links.
	a->next = *list_of(parent);
	*list_of(parent) = a;
	rvl_trace_of(parent)->n_attachments++;
}

void
unlist(rvl_object_t *parent, rvl_object_attachment_t *a)
{
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	// A record that is not in the list, for example one already removed by
	// rvl_object_attachment_take, is tolerated: the walk ends without a match and the count stays
	// as it is.
	for (rvl_object_attachment_t **p = list_of(parent); *p != nullptr;
	     p = &(*p)->next) {
		if (*p == a) {
			*p = a->next;
			rvl_trace_of(parent)->n_attachments--;
			break;
		}
	}
	a->next = nullptr;
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
}

void
record_free(rvl_object_attachment_t *a)
{
	free(a->name);
	free(a->ctype);
	free(a);
}

// Runs before the fork's file is committed and appends the key-value block and footer behind the
// data. The cursor is read first, because at this point it still marks the end of the data alone.
bool
object_attachment_pre_commit(
    rvl_object_fork_t *fork, rvl_buffer_t **buf, rvl_error_t *error)
{
	auto *a = static_cast<rvl_object_attachment_t *>(fork->context);
	rvl_buffer_t *b = *buf;
	uint64_t data_len = (uint64_t)b->cursor;
	// The footer could hold 64 bits, but the record keeps data_len in 32, so larger data is
	// refused before anything is appended.
	if (data_len > UINT32_MAX)
		return rvl_error_set(error, rvl_strerror(EFBIG), EFBIG);
	rvl_cbuf_t *tail = rvl_cbuf_create(256);
	if (tail == nullptr)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	bool ok = rvl_attachment_trailer_build(
	    &tail, a->name, a->ctype, data_len, error);
	if (ok) {
		// object_attachment_read later uses this length to stop before the trailer.
		a->data_len = (uint32_t)data_len;
		size_t n = 0;
		const char *m = rvl_cbuf_memory(tail, &n);
		// A short write may leave errno at 0; EIO then stands in so that the error always carries
		// a code.
		if (rvl_buffer_write(b, m, n, RVL_BUFFER_CURSOR) != (ssize_t)n)
			ok = rvl_error_set(error,
			    rvl_strerror(errno != 0 ? errno : EIO),
			    errno != 0 ? errno : EIO);
	}
	rvl_cbuf_destroy(tail);
	return ok;
}

// Makes a fork's record visible in its parent's list. Both references are taken and the
// unpublished flag is cleared before the insertion, since another thread can find the record as
// soon as the lock is released.
void
object_attachment_publish(rvl_object_fork_t *fork)
{
	auto *a = static_cast<rvl_object_attachment_t *>(fork->context);
	rvl_object_t *parent = fork->parent;
	// Listed, the record holds its fork and its parent.
	rvl_object_addref(&fork->obj, a);
	rvl_object_addref(parent, a);
	__atomic_and_fetch(
	    &fork->obj.loc.flags, ~RVL_OBJECT_F_UNPUBLISHED, __ATOMIC_ACQ_REL);
	// After start-up, a record published here already has its length and content type, so its
	// footer need not be read back. During start-up the flag stays clear and md_load_one reads
	// them from the file.
	if (__atomic_load_n(&loader_done, __ATOMIC_ACQUIRE))
		a->flags |= RVL_ATTACHMENT_F_LOADED;
	RVL_FORK_LOG(RVL_LOG_DEBUG, fork, "[%p] Published.\n", (void *)a);
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	list_insert_locked(parent, a);
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
}

// Reads only the first data_len bytes, which keeps the key-value block and footer out of what a
// reader receives.
bool
object_attachment_read(rvl_cbuf_t **out, rvl_buffer_t *buf, rvl_error_t *error)
{
	rvl_object_fork_t *fork = rvl_object_fork_of(buf->object);
	auto *a = static_cast<rvl_object_attachment_t *>(fork->context);
	return rvl_buffer_read_cbuf_impl(out, buf, a->data_len, 0, error);
}

bool
object_attachment_delete(rvl_object_fork_t *fork, rvl_error_t *error)
{
	return rvl_object_attachment_delete(
	    static_cast<rvl_object_attachment_t *>(fork->context), true, error);
}

// The record belongs to its fork and is freed with it; clearing the context keeps the fork from
// pointing at freed memory.
void
object_attachment_fork_reclaim(rvl_object_fork_t *fork)
{
	record_free(static_cast<rvl_object_attachment_t *>(fork->context));
	fork->context = nullptr;
}

// A rolled-back deletion lists the attachment again, unless one of the same
// fork name was listed meanwhile.
void
object_attachment_restore(rvl_object_fork_t *fork)
{
	auto *a = static_cast<rvl_object_attachment_t *>(fork->context);
	rvl_object_t *parent = fork->parent;
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	bool dup = false;
	for (rvl_object_attachment_t *p = *list_of(parent); p != nullptr;
	     p = p->next)
		if (p->fork != nullptr &&
		    strcmp(p->fork->obj.loc.name, fork->obj.loc.name) == 0)
			dup = true;
	if (!dup)
		list_insert_locked(parent, a);
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	// The record kept its two references while it was off the list. When it is not listed again
	// they are dropped here, outside the lock, and the fork's last, because closing the fork may
	// free the record.
	if (dup) {
		rvl_object_close(parent, a);
		rvl_object_fork_close(fork, a);
	}
}

// The initialiser is positional, so the entries must stay in the order of rvl_object_fork_ops_t;
// the null ones are hooks that attachments do not supply.
const rvl_object_fork_ops_t object_attachment_ops = {
    nullptr,
    nullptr,
    object_attachment_pre_commit,
    nullptr,
    object_attachment_publish,
    object_attachment_read,
    object_attachment_delete,
    object_attachment_fork_reclaim,
    object_attachment_restore,
};

// Makes fork an attachment: its id and name come from the fork name.
rvl_object_attachment_t *
object_attachment_own(rvl_object_fork_t *fork, rvl_error_t *error)
{
	uint64_t id;
	const char *name;
	if (!rvl_attachment_fork_name_parse(
	        fork->obj.loc.name, &id, &name, error))
		return nullptr;
	if (!__atomic_load_n(&loader_done, __ATOMIC_ACQUIRE)) {
		rvl_ns_t *ns = fork->obj.loc.ns;
		uint64_t cur =
		    __atomic_load_n(&ns->max_attach_id, __ATOMIC_ACQUIRE);
		// Raises the namespace's next id to at least id + 1, so a fork with id 0x2a moves it to
		// 0x2b or leaves a higher value alone. A failed exchange reloads cur, and the loop ends
		// once another thread has stored enough.
		while (cur < id + 1 &&
		    !__atomic_compare_exchange_n(&ns->max_attach_id, &cur,
		        id + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			;
	}
	auto *a = static_cast<rvl_object_attachment_t *>(
	    calloc(1, sizeof(rvl_object_attachment_t)));
	// Nothing has been attached to the fork yet, so on failure the caller still has a plain fork
	// to close.
	if (a == nullptr || (a->name = strdup(name)) == nullptr) {
		free(a);
		rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
		return nullptr;
	}
	a->fork = fork;
	a->id = id;
	rvl_log(RVL_LOG_DEBUG,
	    "[%p] Attachment initialized: id=%lx name[%p]='%s'\n", (void *)a,
	    (unsigned long)id, (void *)a->name, a->name);
	// Unlisted, the record lives as long as its fork.
	rvl_object_fork_context_set(fork, &object_attachment_ops, a);
	return a;
}

// Reads one fork's footer and key-value block into its record.
bool
md_load_one(rvl_object_attachment_t *a, rvl_error_t *error)
{
	rvl_object_t *obj = &a->fork->obj;
	rvl_buffer_t *b = rvl_object_find_buffer(obj, error);
	if (b == nullptr)
		return false;
	void *map = b->ops->map_cb(b, 0, error);
	if (map == RVL_BUFFER_MAP_FAILED)
		return false;
	// A stored fork whose trailer does not read, or does not match its
	// file name, is damaged (EBADMSG).
	rvl_attachment_metadata_t md = {};
	if (!rvl_attachment_metadata_parse(map, (size_t)b->size, &md, error)) {
		// The parser blames whoever supplied the bytes. Here they come from the store, so that
		// kind of error is turned into damage instead of a client's mistake.
		if (rvl_error_is_client(error))
			rvl_error_damaged(error);
		return false;
	}
	bool ok = true;
	if (md.name == nullptr || strcmp(md.name, a->name) != 0)
		ok = rvl_error_set(error, "attachment name mismatch", EBADMSG);
	else if (md.data_len > UINT32_MAX)
		ok =
		    rvl_error_set(error, "attachment length mismatch", EBADMSG);
	if (ok) {
		// Ownership of the content type moves to the record. Clearing md.ctype stops the free
		// below from releasing it a second time, while md.name, needed only for the comparison, is
		// released there.
		free(a->ctype);
		a->ctype = md.ctype;
		md.ctype = nullptr;
		a->data_len = (uint32_t)md.data_len;
		// Set only once the fields are filled in; on failure the flag stays clear, so a later load
		// tries this record again.
		a->flags |= RVL_ATTACHMENT_F_LOADED;
	}
	rvl_attachment_metadata_free(&md);
	return ok;
}

// State of one asynchronous load, handed from rvl_object_attachments_load to load_task and then to
// load_join, which frees it. Its address also serves as the tag of the reference held on obj.
struct load_ctx {
	rvl_object_t *obj;
	rvl_object_attachments_load_cb_t *cb;
	void *cl;
	rvl_error_t error;
	bool success;
};

void *
load_task(rvl_pu_task_t *, void *cl)
{
	auto *c = static_cast<load_ctx *>(cl);
	c->success = rvl_object_attachments_md_load(c->obj, &c->error);
	return c;
}

// The callback runs first, while the object is still referenced and its state bit still set. The
// bit is cleared before the reference goes, since closing may release the object; cl stays valid
// until the callback has returned.
void
load_join(void *cl)
{
	auto *c = static_cast<load_ctx *>(cl);
	c->cb(c->success, true, c->cl, &c->error);
	rvl_assert(rvl_object_state_unset(
	               c->obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS) == true);
	rvl_object_close(c->obj, c);
	free(c->cl);
	free(c);
}

} // namespace

void
rvl_object_attachments_loader_done(bool done)
{
	// The release store pairs with the acquire loads of the flag, so a thread that sees true also
	// sees what start-up wrote before it.
	__atomic_store_n(&loader_done, done, __ATOMIC_RELEASE);
}

namespace {

// Whether the fork's file name fits the disk's limit in its longest state
// under the parent's present identifier. A name is refused when it is
// opened rather than when its file is first created, so that an accepted
// attachment can always be written, renamed and loaded again.
bool
fits_on_disk(const rvl_object_t *parent, const char *fork_name)
{
	if (strchr(fork_name, '/') != nullptr)
		return true; // refused as a name of its own when the fork opens
	// A throwaway object with just the fields needed to build a file name; it is never opened or
	// referenced.
	rvl_object_t probe = {};
	probe.loc.ns = parent->loc.ns;
	probe.loc.name = fork_name;
	probe.loc.id = parent->loc.id;
	probe.loc.format = RVL_OBJECT_FORMAT_BLOB;
	probe.loc.flags = RVL_OBJECT_F_REINDEX;
	char file[256];
	return rvl_disk_object_filename(file, sizeof file, &probe);
}

} // namespace

rvl_object_attachment_t *
rvl_object_attachment_open(rvl_object_t *parent, const char *name, void *ctx,
    int oflags, uint32_t attflags, rvl_error_t *error)
{
	// Only a main object, one without a fork name, can have attachments; a fork cannot be a
	// parent.
	rvl_assert(parent->loc.name == nullptr);
	rvl_assert(
	    (attflags & ~RVL_OBJECT_F_MASK) == 0 && (attflags & 0x100u) == 0);
	// Creation is always exclusive: O_CREAT and O_EXCL come together or not at all.
	rvl_assert(((oflags & O_CREAT) != 0) == ((oflags & O_EXCL) != 0));
	if (name == nullptr) {
		// The name is the request's: refusals of it are its own.
		rvl_error_client_set(error, rvl_strerror(EINVAL), EINVAL);
		return nullptr;
	}
	size_t len = strlen(name);
	if (len > RVL_ATTACHMENT_NAME_MAX) {
		rvl_error_client_set(
		    error, rvl_strerror(ENAMETOOLONG), ENAMETOOLONG);
		return nullptr;
	}
	// A name is one file name's last part: never a path, "." or "..".
	if ((oflags & O_CREAT) != 0 &&
	    (len == 0 || strchr(name, '/') != nullptr ||
	        strcmp(name, ".") == 0 || strcmp(name, "..") == 0)) {
		rvl_error_client_set(error, "invalid attachment name", EINVAL);
		return nullptr;
	}
	bool inl = inline_bit(attflags);
	// A cache-only open searches the list and nothing else: it takes no reference, creates nothing
	// and ignores O_EXCL. Its result is therefore a bare pointer that the caller must not keep.
	bool cache_only = (attflags & RVL_OBJECT_F_CACHE_ONLY) != 0;
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	rvl_object_attachment_t **p = find_locked(parent, name, len, 0, inl);
	rvl_object_attachment_t *a = p != nullptr ? *p : nullptr;
	bool exists = a != nullptr && (oflags & O_EXCL) != 0 && !cache_only;
	// The reference has to be taken under the lock; once it is released, another thread could
	// delete the record and drop the fork's last reference.
	if (a != nullptr && !cache_only && !exists && a->fork != nullptr)
		rvl_object_addref(&a->fork->obj, ctx);
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	if (exists) {
		rvl_error_client_set(error,
		    "attachment name already in use by this object", EEXIST);
		return nullptr;
	}
	if (a != nullptr)
		return a;
	// Inline records come from the parent's format adapter, so one that is not listed cannot be
	// opened through a fork.
	if (cache_only || inl) {
		rvl_error_set(error, rvl_strerror(ENOENT), ENOENT);
		return nullptr;
	}
	uint64_t id = rvl_ns_attach(parent->loc.ns);
	if (id == RVL_NS_ATTACH_UNKNOWN) {
		// One flag for the whole process: the message is logged the first time an id cannot be
		// had, whichever namespace meets it, while each open still fails with EOVERFLOW.
		static bool noted;
		if (!__atomic_exchange_n(&noted, true, __ATOMIC_ACQ_REL))
			RVL_NS_LOG(RVL_LOG_ERROR, parent->loc.ns,
			    "No attachment id is left: an attachment file or "
			    "the namespace's metadata holds the last one. No "
			    "attachment is stored until it is mended.\n");
		rvl_error_set(error, "no attachment id is left", EOVERFLOW);
		return nullptr;
	}
	char fork_name[256];
	// The longest accepted name fits: a 12-byte prefix, up to 16 hex digits, a colon and 220 bytes
	// make 249, within the 255 allowed.
	if (!rvl_attachment_fork_name(fork_name, sizeof fork_name, id, name)) {
		rvl_error_client_set(
		    error, "fork name generation failed", ENAMETOOLONG);
		return nullptr;
	}
	if (!fits_on_disk(parent, fork_name)) {
		rvl_error_client_set(
		    error, rvl_strerror(ENAMETOOLONG), ENAMETOOLONG);
		return nullptr;
	}
	// The cache-only and inline bits speak to this function's lookup and are removed before the
	// flags reach the fork. The new record is not listed yet; object_attachment_publish does that.
	rvl_object_fork_t *fork = rvl_object_fork_open(parent, fork_name,
	    RVL_OBJECT_FORMAT_BLOB, oflags,
	    attflags & ~(RVL_OBJECT_F_CACHE_ONLY | RVL_ATTACHMENT_F_INLINE),
	    ctx, error);
	if (fork == nullptr)
		return nullptr;
	a = object_attachment_own(fork, error);
	if (a == nullptr) {
		// The fork was opened with ctx as its holder, so the same tag must close it.
		rvl_object_fork_close(fork, ctx);
		return nullptr;
	}
	return a;
}

rvl_object_attachment_t *
rvl_object_attachment_open_byid(rvl_object_t *parent, uint64_t id, void *ctx,
    uint32_t attflags, rvl_error_t *error)
{
	bool cache_only = (attflags & RVL_OBJECT_F_CACHE_ONLY) != 0;
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	// A null name makes find_locked compare ids. Unlike an open by name, this never makes a new
	// fork.
	rvl_object_attachment_t **p =
	    find_locked(parent, nullptr, 0, id, inline_bit(attflags));
	rvl_object_attachment_t *a = p != nullptr ? *p : nullptr;
	if (a != nullptr && !cache_only && a->fork != nullptr)
		rvl_object_addref(&a->fork->obj, ctx);
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	if (a == nullptr && cache_only)
		rvl_error_set(error, rvl_strerror(ENOENT), ENOENT);
	return a;
}

bool
rvl_object_attachment_ctype_set(
    rvl_object_attachment_t *a, const char *ctype, rvl_error_t *error)
{
	// The type can be set once, and only before the metadata counts as known, because the
	// pre-commit step writes it into the trailer.
	if ((a->flags & RVL_ATTACHMENT_F_LOADED) || a->ctype != nullptr)
		return rvl_error_set(
		    error, "content type already known", EINVAL);
	a->ctype = strdup(ctype);
	if (a->ctype == nullptr)
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	return true;
}

bool
rvl_object_attachment_create(rvl_object_attachment_t **out,
    rvl_object_t *parent, uint64_t id, const char *name, size_t name_len,
    uint32_t data_len, int64_t offset, rvl_error_t *error)
{
	if (name == nullptr || name_len == 0 || name[0] == '\0')
		return rvl_error_client_set(error, "No name specified", EINVAL);
	if ((name_len == 1 && name[0] == '.') ||
	    (name_len == 2 && memcmp(name, "..", 2) == 0))
		return rvl_error_client_set(
		    error, "Dot/dot-dot name specified", EINVAL);
	// Keeps what follows the last slash or backslash, since names inside a container may carry a
	// path: "img/logo.png" (12 bytes) is stored as "logo.png" (8 bytes).
	const char *base = name;
	for (size_t i = 0; i < name_len; i++)
		if (name[i] == '/' || name[i] == '\\')
			base = name + i + 1;
	size_t base_len = name_len - (size_t)(base - name);
	auto *a = static_cast<rvl_object_attachment_t *>(
	    calloc(1, sizeof(rvl_object_attachment_t)));
	if (a == nullptr || (a->name = strndup(base, base_len)) == nullptr) {
		free(a);
		return rvl_error_set(error, rvl_strerror(ENOMEM), ENOMEM);
	}
	// The listed record holds its parent, under its own address as the tag;
	// rvl_object_attachment_delete drops this reference. There is no fork, so a->fork stays null,
	// which other code uses to tell the two kinds apart.
	rvl_object_addref(parent, a);
	a->flags = RVL_ATTACHMENT_F_INLINE;
	a->id = id;
	a->data_len = data_len;
	a->offset = offset;
	a->parent = parent;
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	list_insert_locked(parent, a);
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	rvl_log(RVL_LOG_DEBUG, "[%p] Created inline attachment %s.\n",
	    (void *)a, a->name);
	*out = a;
	return true;
}

static void
inline_reclaim(rvl_ck_entry_t *entry)
{
	// The callback receives only the embedded entry; subtracting its offset gives back the record,
	// as smr is not the first member.
	auto *a = reinterpret_cast<rvl_object_attachment_t *>(
	    reinterpret_cast<char *>(entry) -
	    offsetof(rvl_object_attachment_t, smr));
	record_free(a);
}

// Removes either kind of record. For a fork it unlinks the file, takes the record off the list,
// drops the parent and then the fork, whose reclaim hook frees the record. An inline record has no
// file, so it goes only when force is set.
bool
rvl_object_attachment_delete(
    rvl_object_attachment_t *a, bool force, rvl_error_t *error)
{
	bool inl = inline_bit(a->flags);
	if (!inl) {
		if (!rvl_object_fork_delete(a->fork, error)) {
			RVL_FORK_LOG(RVL_LOG_DEBUG, a->fork,
			    "Unable to unlink: %s\n", rvl_error_message(error));
			// With force the record is removed even though the unlink failed. The function then
			// returns true, and error may still hold the reason.
			if (!force)
				return false;
		}
	} else if (!force) {
		return rvl_error_set(error, rvl_strerror(ENOENT), ENOENT);
	}
	rvl_assert(inl != (a->fork != nullptr));
	// Stays null for a fork that was never published: such a record is in no list and holds no
	// references, so there is nothing to undo below.
	rvl_object_t *parent = nullptr;
	if (inl)
		parent = a->parent;
	else if ((__atomic_load_n(&a->fork->obj.loc.flags, __ATOMIC_ACQUIRE) &
	             RVL_OBJECT_F_UNPUBLISHED) == 0)
		parent = a->fork->parent;
	if (parent != nullptr) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%p] Unpublished attachment %s (flags %u fork %p).\n",
		    (void *)a, a->name, a->flags, (void *)a->fork);
		unlist(parent, a);
		rvl_object_close(parent, a);
	}
	if (!inl) {
		// The fork is copied out of the record because closing it may free the record; this is
		// also why the parent was closed earlier, while the record's address was still its valid
		// tag.
		rvl_object_fork_t *fork = a->fork;
		rvl_object_evict(&fork->obj);
		if (parent != nullptr)
			rvl_object_fork_close(fork, a);
		return true;
	}
	// No fork keeps an inline record alive, and cache-only lookups hand out pointers without a
	// reference, so the memory is freed only after a deferral.
	rvl_smr_call(&a->smr, inline_reclaim);
	return true;
}

bool
rvl_object_attachment_fork_identify(rvl_object_fork_t *fork, bool *do_process)
{
	*do_process = false;
	// False tells the caller that the fork is not a usable attachment: either the prefix is
	// missing or the rest of the name, or memory, failed in object_attachment_own.
	if (strncmp(fork->obj.loc.name, RVL_ATTACHMENT_FORK_PREFIX,
	        strlen(RVL_ATTACHMENT_FORK_PREFIX)) != 0)
		return false;
	rvl_error_t e = {};
	if (object_attachment_own(fork, &e) == nullptr) {
		rvl_log(RVL_LOG_DEBUG, "Attachment own failed: %s\n",
		    rvl_error_message(&e));
		return false;
	}
	uint32_t f = __atomic_load_n(&fork->obj.loc.flags, __ATOMIC_ACQUIRE);
	// A fork in one of these states is not listed yet; the caller is told to process it further.
	// Its id has been counted all the same, because object_attachment_own ran first.
	if (f &
	    (RVL_OBJECT_F_STAGE | RVL_OBJECT_F_READY | RVL_OBJECT_F_REINDEX))
		*do_process = true;
	else
		object_attachment_publish(fork);
	return true;
}

bool
rvl_object_load_attachments(rvl_object_t *obj, rvl_error_t *error)
{
	if (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	    RVL_OBJECT_F_ATTACHMENTS_LOADED)
		return true;
	const rvl_object_adapter_t *ad =
	    rvl_object_adapter_get(obj->loc.format);
	if (ad != nullptr && ad->load_attachments != nullptr) {
		// The adapter adds records to the list, so the caller must already hold the state bit that
		// keeps other loads out.
		rvl_assert((__atomic_load_n(&obj->state, __ATOMIC_ACQUIRE) &
		               RVL_OBJECT_S_MUTATING_ATTACHMENTS) != 0);
		if (!ad->load_attachments(obj, error))
			return false;
	}
	// Set only after success, so a failed adapter is asked again next time. Formats without such
	// an adapter get the flag as well, which lets later calls return at once.
	__atomic_or_fetch(
	    &obj->loc.flags, RVL_OBJECT_F_ATTACHMENTS_LOADED, __ATOMIC_ACQ_REL);
	return true;
}

bool
rvl_object_load_attachment(rvl_object_t *parent, rvl_object_attachment_t *a,
    rvl_buffer_t **out, rvl_error_t *error)
{
	const rvl_object_adapter_t *ad =
	    rvl_object_adapter_get(parent->loc.format);
	if (ad == nullptr || ad->load_attachment == nullptr)
		return rvl_error_set(
		    error, rvl_strerror(EOPNOTSUPP), EOPNOTSUPP);
	*out = nullptr;
	bool ok = ad->load_attachment(parent, a, out, error);
	// The adapter's contract is checked here: a buffer exactly when it succeeds, and a message
	// whenever it fails.
	rvl_assert(ok == (*out != nullptr));
	rvl_assert(ok || rvl_error_message(error) != nullptr);
	return ok;
}

bool
rvl_object_attachments_md_load(rvl_object_t *obj, rvl_error_t *error)
{
	// Records stay listed while this runs: the state bit keeps other loads
	// and additions of this object's attachments away.
	for (;;) {
		// Each pass finds one record, then reads it with the lock released, as the read may block.
		// The search restarts from the head, and it ends because a successful read sets the loaded
		// flag and a failed one leaves the function.
		rvl_object_attachment_t *todo = nullptr;
		pthread_mutex_lock(&rvl_trace_of(obj)->lock);
		for (rvl_object_attachment_t *a = *list_of(obj); a != nullptr;
		     a = a->next)
			if (a->fork != nullptr &&
			    (a->flags & RVL_ATTACHMENT_F_LOADED) == 0) {
				todo = a;
				// Holds the fork across the unlocked read, with the object's address as the tag
				// that the close below must match.
				rvl_object_addref(&a->fork->obj, obj);
				break;
			}
		pthread_mutex_unlock(&rvl_trace_of(obj)->lock);
		if (todo == nullptr)
			break;
		bool ok = md_load_one(todo, error);
		rvl_object_fork_close(todo->fork, obj);
		if (!ok)
			return false;
	}
	// Fork-backed records are done; the format adapter now adds the inline ones and the object is
	// marked as loaded.
	return rvl_object_load_attachments(obj, error);
}

bool
rvl_object_attachments_load(rvl_object_t *obj, bool *loaded,
    rvl_object_attachments_load_cb_t *cb, const void *closure,
    size_t closure_len)
{
	// Each path calls cb once: directly with the caller's own closure, or later from load_join
	// with a copy. The return value is false when the load could not be started.
	rvl_error_t e = {};
	if (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	    RVL_OBJECT_F_ATTACHMENTS_LOADED) {
		*loaded = true;
		cb(true, false, const_cast<void *>(closure), &e);
		return true;
	}
	*loaded = false;
	// The closure is copied because the caller's memory may be gone by the time the task finishes.
	auto *c = static_cast<load_ctx *>(calloc(1, sizeof(load_ctx)));
	void *cl =
	    c != nullptr && closure_len > 0 ? malloc(closure_len) : nullptr;
	if (c == nullptr || (closure_len > 0 && cl == nullptr)) {
		free(c);
		rvl_error_set(&e, rvl_strerror(ENOMEM), ENOMEM);
		cb(false, false, const_cast<void *>(closure), &e);
		return false;
	}
	if (closure_len > 0)
		memcpy(cl, closure, closure_len);
	c->obj = obj;
	c->cb = cb;
	c->cl = cl;
	// The state bit admits one load at a time. A second caller is refused with EINPROGRESS instead
	// of being queued.
	if (!rvl_object_state_set(obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS)) {
		free(cl);
		free(c);
		rvl_error_set(&e, "action in progress", EINPROGRESS);
		cb(false, false, const_cast<void *>(closure), &e);
		return false;
	}
	// Taken before scheduling, since the task may finish on another thread before rvl_pu_sched
	// returns here.
	rvl_object_addref(obj, c);
	// The work goes to the disk that holds the object; an object without a backend uses the
	// namespace's primary storage, and without that either, scheduling fails with EAGAIN.
	rvl_storage_t *storage = obj->backend != nullptr
	    ? obj->backend->storage
	    : (obj->loc.ns->primary != nullptr ? obj->loc.ns->primary->storage
	                                       : nullptr);
	rvl_pu_dispatch_t *dp =
	    storage != nullptr ? rvl_storage_dispatcher_one(storage) : nullptr;
	if (dp == nullptr || !rvl_pu_sched(dp, load_task, c, load_join)) {
		// Nothing was scheduled, so load_join will not run and its clean-up is done here in the
		// same order.
		rvl_assert(rvl_object_state_unset(
		               obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS) == true);
		rvl_object_close(obj, c);
		free(cl);
		free(c);
		rvl_error_set(&e, "scheduling failed", EAGAIN);
		cb(false, false, const_cast<void *>(closure), &e);
		return false;
	}
	return true;
}

// Only unlists: the record keeps its references on the fork and the parent, so the returned fork
// stays alive. If the deletion is rolled back, object_attachment_restore lists the record again or
// drops those references.
rvl_object_fork_t *
rvl_object_attachment_take(
    rvl_object_t *parent, const char *name, size_t name_len, uint64_t aid)
{
	pthread_mutex_lock(&rvl_trace_of(parent)->lock);
	rvl_object_attachment_t **p =
	    find_locked(parent, name, name_len, aid, false);
	rvl_object_attachment_t *a = p != nullptr ? *p : nullptr;
	if (a != nullptr) {
		*p = a->next;
		a->next = nullptr;
		rvl_trace_of(parent)->n_attachments--;
	}
	pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
	return a != nullptr ? a->fork : nullptr;
}

void
rvl_object_attachments_delete_all(rvl_object_t *parent)
{
	// Takes the head again on each pass, because the deletion locks the list itself. Force is what
	// makes the loop end: it removes the record even if its file cannot be unlinked.
	for (;;) {
		pthread_mutex_lock(&rvl_trace_of(parent)->lock);
		rvl_object_attachment_t *a = *list_of(parent);
		pthread_mutex_unlock(&rvl_trace_of(parent)->lock);
		if (a == nullptr)
			break;
		rvl_error_t e = {};
		rvl_object_attachment_delete(a, true, &e);
	}
}

namespace {

// One delivery in progress. attachment is null when the lookup found nothing before the load, and
// is then searched for again by att_name or att_id; the target lives inside the task and is gone
// after the callback.
struct attachment_task {
	rvl_marshal_object_t target;
	rvl_object_attachment_t *attachment;
	char *att_name;
	uint64_t att_id;
	uint32_t attflags;
	rvl_object_marshal_cb_t *cb;
	void *closure;
	rvl_error_t error;
};

rvl_object_attachment_t *
lookup(rvl_object_t *obj, const char *name, uint64_t id, uint32_t attflags,
    rvl_error_t *error)
{
	// Only the inline bit is kept from the caller's flags, and cache-only is added, so a lookup
	// neither creates a fork nor takes a reference.
	uint32_t f =
	    RVL_OBJECT_F_CACHE_ONLY | (attflags & RVL_ATTACHMENT_F_INLINE);
	return name != nullptr
	    ? rvl_object_attachment_open(obj, name, nullptr, 0, f, error)
	    : rvl_object_attachment_open_byid(obj, id, nullptr, f, error);
}

// The delivery of a loaded attachment: its data's buffer and how to offer it.
void
target_fill(
    rvl_marshal_object_t *target, rvl_object_attachment_t *a, rvl_buffer_t *buf)
{
	target->buf = buf;
	// Both strings are borrowed from the record, not copied.
	target->content_type = a->ctype;
	target->filename = a->name;
}

rvl_buffer_t *
attachment_buffer(rvl_object_attachment_t *a, void *holder, rvl_error_t *error)
{
	// A fork's data is in its own buffer, held in the holder's name; an inline attachment is
	// produced by the parent's format adapter instead.
	if (a->fork != nullptr)
		return rvl_object_buffer(&a->fork->obj, holder, error);
	rvl_buffer_t *b = nullptr;
	if (!rvl_object_load_attachment(a->parent, a, &b, error))
		return nullptr;
	return b;
}

void
attachment_task_free(attachment_task *t)
{
	free(t->att_name);
	free(t->closure);
	free(t);
}

// Loads all metadata first, because an inline attachment may be listed only once the adapter has
// run. On a failure the target's buffer stays null and t->error tells the callback why.
void *
attachment_task_run(rvl_pu_task_t *, void *cl)
{
	auto *t = static_cast<attachment_task *>(cl);
	rvl_object_t *obj = t->target.obj;
	if (!rvl_object_attachments_md_load(obj, &t->error))
		return t;
	if (t->attachment == nullptr)
		t->attachment =
		    lookup(obj, t->att_name, t->att_id, t->attflags, &t->error);
	if (t->attachment == nullptr)
		return t;
	rvl_buffer_t *b =
	    attachment_buffer(t->attachment, &t->target, &t->error);
	if (b != nullptr)
		target_fill(&t->target, t->attachment, b);
	return t;
}

// As in load_join, the callback runs before the state bit is cleared and the reference dropped;
// obj is read out first because the task is freed at the end.
void
attachment_task_join(void *cl)
{
	auto *t = static_cast<attachment_task *>(cl);
	rvl_object_t *obj = t->target.obj;
	t->cb(t->closure, &t->target, true, &t->error);
	rvl_assert(rvl_object_state_unset(
	               obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS) == true);
	rvl_object_close(obj, t);
	attachment_task_free(t);
}

} // namespace

rvl_object_t *
rvl_object_attachment_marshal(rvl_object_t *obj, uint64_t id, const char *name,
    uint32_t attflags, rvl_object_marshal_cb_t *cb, const void *closure,
    size_t closure_len)
{
	rvl_assert(closure != nullptr || closure_len == 0);
	rvl_error_t e = {};
	rvl_marshal_object_t target = {};
	target.loc.ns = obj->loc.ns;
	target.loc.id = obj->loc.id.value;
	target.obj = obj;
	void *cl = const_cast<void *>(closure);
	rvl_object_attachment_t *a = lookup(obj, name, id, attflags, &e);
	// Metadata already known: the callback runs before this function returns, with async false.
	if (a != nullptr && (a->flags & RVL_ATTACHMENT_F_LOADED)) {
		rvl_buffer_t *b = attachment_buffer(a, &target, &e);
		if (b != nullptr)
			target_fill(&target, a, b);
		cb(cl, &target, false, &e);
		// A null result does not by itself mean failure: an inline attachment has no fork object
		// to return even when it was delivered. The callback's target and error tell the outcome.
		return b != nullptr && a->fork != nullptr ? &a->fork->obj
		                                          : nullptr;
	}
	// Once everything is loaded, a miss is final. Before that, the name may belong to an inline
	// attachment that is not listed yet, so the search goes on in the task.
	if (a == nullptr &&
	    (__atomic_load_n(&obj->loc.flags, __ATOMIC_ACQUIRE) &
	        RVL_OBJECT_F_ATTACHMENTS_LOADED)) {
		rvl_error_set(&e, rvl_strerror(ENOENT), ENOENT);
		cb(cl, &target, false, &e);
		return nullptr;
	}
	// The miss recorded by the lookup is not the outcome yet, so it is cleared before the slower
	// path sets errors of its own.
	e = {};
	auto *t =
	    static_cast<attachment_task *>(calloc(1, sizeof(attachment_task)));
	bool ok = t != nullptr;
	// The name is copied for the same reason as the closure: the task can outlive the caller's
	// string.
	if (ok && name != nullptr)
		ok = (t->att_name = strdup(name)) != nullptr;
	if (ok && closure_len > 0) {
		ok = (t->closure = malloc(closure_len)) != nullptr;
		if (ok)
			memcpy(t->closure, closure, closure_len);
	}
	if (!ok) {
		if (t != nullptr)
			attachment_task_free(t);
		rvl_error_set(&e, rvl_strerror(ENOMEM), ENOMEM);
		cb(cl, &target, false, &e);
		return nullptr;
	}
	t->target = target;
	t->attachment = a;
	t->att_id = id;
	t->attflags = attflags;
	t->cb = cb;
	// Shares the state bit with rvl_object_attachments_load, so a delivery that needs loading is
	// refused while another load of this object runs.
	if (!rvl_object_state_set(obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS)) {
		attachment_task_free(t);
		rvl_error_set(&e, "action in progress", EINPROGRESS);
		cb(cl, &target, false, &e);
		return nullptr;
	}
	rvl_object_addref(obj, t);
	rvl_storage_t *storage = obj->backend != nullptr
	    ? obj->backend->storage
	    : (obj->loc.ns->primary != nullptr ? obj->loc.ns->primary->storage
	                                       : nullptr);
	rvl_pu_dispatch_t *dp =
	    storage != nullptr ? rvl_storage_dispatcher_one(storage) : nullptr;
	if (dp == nullptr ||
	    !rvl_pu_sched(dp, attachment_task_run, t, attachment_task_join)) {
		// The task will not run, so its bit, reference and memory are released here and the
		// callback gets the untouched local target.
		rvl_assert(rvl_object_state_unset(
		               obj, RVL_OBJECT_S_MUTATING_ATTACHMENTS) == true);
		rvl_object_close(obj, t);
		attachment_task_free(t);
		rvl_error_set(&e, "scheduling failed", EAGAIN);
		cb(cl, &target, false, &e);
		return nullptr;
	}
	// A marker, not an object: the callback has yet to come, from attachment_task_join with async
	// true.
	return RVL_OBJECT_MARSHAL_ASYNC;
}
