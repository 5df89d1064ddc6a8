// The walk over one namespace directory on a disk: child namespaces, then
// the buckets of `_objects` and the object and fork files in them.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "objstore/disk_object.h"
#include "base/fs.h"
#include "base/log.h"

namespace {

// Lists a namespace directory one record per call, as a state machine over up to three nested
// directory streams. Init opens the first stream. Next reads entries from the current one and
// hands each to the step for its level, which fills in a record, skips the entry or descends. When
// a stream runs out, next climbs a level or ends the walk, and destroy closes what is still open.
// The walk also changes the disk: it removes empty bucket directories and renames fork files that
// carry verbatim names.
enum class level { top, buckets, objects };

// topdir and objtop own their streams. curdir is an alias of one of them, except at
// level::objects, where it is a bucket's own stream; null means the walk has ended.
struct disk_ns_iterator {
	DIR *topdir;
	DIR *objtop;
	DIR *curdir;
	struct dirent *res;
	level cb;
	uint64_t obj_offset;
	bool from_top;
};

disk_ns_iterator *
priv(rvl_ns_iterator_t *it)
{
	return static_cast<disk_ns_iterator *>(it->priv);
}

bool
hex_name(const char *s, uint64_t *out)
{
	// Twelve hex digits are 48 bits, so the shift by 16 in step_buckets loses none of them.
	if (*s == '\0' || strlen(s) > 12)
		return false;
	char *end;
	*out = strtoull(s, &end, 16);
	return *end == '\0';
}

bool
has_entry(DIR *parent, const char *child, const char *name, mode_t type)
{
	char path[600];
	struct stat st;
	snprintf(path, sizeof path, "%s/%s", child, name);
	// Symlinks are not followed, so a link to a file or directory of the right type does not
	// count.
	return fstatat(dirfd(parent), path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	    (st.st_mode & S_IFMT) == type;
}

bool
step_top(rvl_ns_iterator_t *it, disk_ns_iterator *d, struct dirent *de,
    rvl_backing_info_t *info)
{
	if (!rvl_fs_istype(d->topdir, de, DT_DIR) || strlen(de->d_name) >= 256)
		return false;
	// Names starting with an underscore are not reported as namespaces.
	if (de->d_name[0] == '_') {
		if (strcmp(de->d_name, "_objects") != 0)
			return false;
		if (it->type != RVL_BACKING_T_OBJECTS &&
		    it->type != RVL_BACKING_T_ANY)
			return false;
		d->objtop = rvl_fs_fdopendir(d->topdir, "_objects");
		if (d->objtop != nullptr) {
			d->curdir = d->objtop;
			d->cb = level::buckets;
		}
		// False even after descending: there is no record yet, and next goes on reading from the
		// new curdir. topdir keeps its position, so the entries after _objects follow once the
		// buckets are done.
		return false;
	}
	if (it->type != RVL_BACKING_T_NS && it->type != RVL_BACKING_T_ANY)
		return false;
	info->type = RVL_BACKING_T_NS;
	strcpy(info->name, de->d_name);
	info->ns.parent = it->ns;
	// Points into the record itself, so a plain copy of the record still refers to the original's
	// buffer.
	info->ns.name = info->name;
	info->ns.flags = 0;
	if (!has_entry(d->topdir, de->d_name, "_metadata", S_IFREG) ||
	    !has_entry(d->topdir, de->d_name, "_objects", S_IFDIR))
		info->ns.flags |= RVL_NS_F_UNMANAGED;
	return true;
}

void
step_buckets(rvl_ns_iterator_t *it, disk_ns_iterator *d, struct dirent *de)
{
	uint64_t bucket;
	if (!hex_name(de->d_name, &bucket) ||
	    !rvl_fs_istype(d->objtop, de, DT_DIR))
		return;
	// Removing a directory succeeds only if it is empty, so the attempt doubles as the emptiness
	// test. A failure means going on to open the bucket.
	if (unlinkat(dirfd(d->objtop), de->d_name, AT_REMOVEDIR) == 0) {
		rvl_disk_bucket_forget(it->nsb, bucket);
		char path[4096];
		rvl_ns_path(path, sizeof path, it->ns, it->nsb->storage);
		rvl_log(RVL_LOG_DEBUG,
		    "[%s] Reclaimed empty object subdir %s.\n", path,
		    de->d_name);
		return;
	}
	DIR *b = rvl_fs_fdopendir(d->objtop, de->d_name);
	if (b == nullptr) {
		rvl_log(RVL_LOG_ERROR, "Unable to open object top '%s': %s\n",
		    de->d_name, rvl_strerror(errno));
		return;
	}
	// The lowest object ID of the bucket: directory "2" gives 0x20000 and holds IDs up to 0x2ffff.
	d->obj_offset = bucket << 16;
	d->curdir = b;
	d->cb = level::objects;
}

bool
step_object(rvl_ns_iterator_t *it, disk_ns_iterator *d, struct dirent *de,
    rvl_backing_info_t *info)
{
	static const struct {
		const char *prefix;
		uint32_t flag;
		const char *found;
	} states[] = {
	    {"tx.", RVL_OBJECT_F_TX, "Found transacted object"},
	    {"ready.", RVL_OBJECT_F_READY, "Found ready object"},
	    {"stage.", RVL_OBJECT_F_STAGE, "Found staged object"},
	    {"reindex.", RVL_OBJECT_F_REINDEX, "Found reindex object"},
	    {"retry.", RVL_OBJECT_F_REINDEX | RVL_OBJECT_F_RETRIED,
	        "Found retried object"},
	};
	size_t len = strlen(de->d_name);
	if (len >= 256 || !rvl_fs_istype(d->curdir, de, DT_REG))
		return false;
	memcpy(info->name, de->d_name, len + 1);
	rvl_object_location_t *loc = &info->obj;
	loc->ns = it->ns;
	loc->name = nullptr;
	const char *rest = nullptr;
	for (const auto &s : states) {
		size_t pl = strlen(s.prefix);
		if (strncmp(info->name, s.prefix, pl) == 0) {
			loc->flags = s.flag;
			rest = info->name + pl;
			rvl_log(
			    RVL_LOG_DEBUG, "[%s] %s\n", info->name, s.found);
			break;
		}
	}
	if (rest == nullptr)
		return false;
	// After the state prefix comes ID.FORMAT, with :FORK added for a fork. The first dot must
	// precede the first colon, so "2001f:a.b" is refused.
	const char *colon = strchr(rest, ':');
	const char *dot = strchr(rest, '.');
	if (dot == nullptr || (colon != nullptr && dot > colon)) {
		rvl_log(RVL_LOG_DEBUG,
		    "[%s] parse error: found '%c' beyond the end of the "
		    "valid remaining string space\n",
		    info->name, '.');
		return false;
	}
	char idtext[32];
	size_t idl = (size_t)(dot - rest);
	if (idl == 0 || idl >= sizeof idtext) {
		rvl_log(RVL_LOG_WARNING, "[%s] invalid txid '%.*s'\n",
		    info->name, (int)idl, rest);
		return false;
	}
	memcpy(idtext, rest, idl);
	idtext[idl] = '\0';
	// Sixteen digits fill 64 bits, so strtoull cannot overflow. The digit check also refuses the
	// signs, spaces and "0x" it would accept.
	bool hex = idl <= 16;
	for (size_t i = 0; hex && i < idl; i++)
		hex = isxdigit((unsigned char)idtext[i]) != 0;
	if (!hex) {
		rvl_log(RVL_LOG_WARNING, "[%s] invalid txid '%s'\n", info->name,
		    idtext);
		return false;
	}
	uint64_t id = strtoull(idtext, nullptr, 16);
	// An ID must belong to the bucket it lies in: under "2", 2001f passes and 30000 is refused.
	if (id < d->obj_offset || id >= d->obj_offset + 65536) {
		rvl_log(RVL_LOG_WARNING,
		    "%s: Object ID out of range (oid %04lX off %04lX)\n",
		    info->name, (unsigned long)id,
		    (unsigned long)d->obj_offset);
		return false;
	}
	const char *ext = dot + 1;
	size_t el = colon != nullptr ? (size_t)(colon - ext) : strlen(ext);
	rvl_object_format_t fmt;
	if (!rvl_disk_format_parse(ext, el, &fmt)) {
		rvl_log(RVL_LOG_DEBUG, "[%s] unknown obj format in '%s'+%zu\n",
		    info->name, ext, el);
		return false;
	}
	loc->id.value = id;
	loc->format = fmt;
	if (colon == nullptr) {
		info->type = RVL_BACKING_T_OBJECT;
	} else {
		info->type = RVL_BACKING_T_FORK;
		// A fork of an older store keeps its name verbatim in its file
		// name: it takes the encoded name once, so that the object's
		// file name (always encoded) finds it.
		char *fork = info->name + (colon + 1 - info->name);
		// If encoding or renaming fails, the fork is still reported under its present name.
		if (rvl_disk_fork_name_verbatim(fork)) {
			char encoded[256], renamed[256];
			int prefix = (int)(fork - info->name);
			if (rvl_disk_fork_name_encode(
			        encoded, sizeof encoded - prefix, fork) &&
			    snprintf(renamed, sizeof renamed, "%.*s%s", prefix,
			        info->name, encoded) < (int)sizeof renamed &&
			    renameat(dirfd(d->curdir), de->d_name,
			        dirfd(d->curdir), renamed) == 0) {
				memcpy(info->name, renamed, strlen(renamed) + 1);
				colon = strchr(info->name + prefix - 1, ':');
				fork = info->name + prefix;
			} else {
				rvl_log(RVL_LOG_WARNING,
				    "%s: attachment file keeps a name it cannot "
				    "be found by: %s\n",
				    info->name, strerror(errno));
			}
		}
		// Decoded in place: the name never grows.
		rvl_disk_fork_name_decode(fork);
		// Points into info->name, so it lasts only as long as the record is left alone. After
		// decoding, info->name may differ from the file's name on disk.
		loc->name = colon + 1;
	}
	rvl_log(RVL_LOG_DEBUG, "%s: processed with name '%s'\n", info->name,
	    loc->name != nullptr ? loc->name : "");
	return true;
}

} // namespace

bool
rvl_disk_ns_iterator_init(
    rvl_ns_iterator_t *it, rvl_ns_backend_t *nsb, int type)
{
	auto *d = static_cast<disk_ns_iterator *>(
	    calloc(1, sizeof(disk_ns_iterator)));
	if (d == nullptr)
		return false;
	int fd = rvl_ns_backend_dir_open(nsb, nullptr);
	// fdopendir takes over the descriptor only on success; after a failure it must be closed here.
	if (fd < 0 || (d->topdir = fdopendir(fd)) == nullptr) {
		if (fd >= 0)
			close(fd);
		free(d);
		return false;
	}
	// Starting at the buckets leaves from_top false, so the walk ends after the last bucket. Here
	// a missing _objects fails init, while step_top merely passes over it.
	if (type == RVL_BACKING_T_OBJECT || type == RVL_BACKING_T_OBJECTS) {
		d->objtop = rvl_fs_fdopendir(d->topdir, "_objects");
		if (d->objtop == nullptr) {
			closedir(d->topdir);
			free(d);
			return false;
		}
		d->curdir = d->objtop;
		d->cb = level::buckets;
	} else {
		d->curdir = d->topdir;
		d->cb = level::top;
		d->from_top = true;
	}
	it->priv = d;
	return true;
}

bool
rvl_disk_ns_iterator_next(rvl_ns_iterator_t *it, rvl_backing_info_t *info)
{
	disk_ns_iterator *d = priv(it);

	while (d->curdir != nullptr) {
		struct dirent *de = readdir(d->curdir);
		if (de == nullptr) {
			// This level is done: climb one.
			if (d->cb == level::objects) {
				closedir(d->curdir);
				// objtop was left open at its position, so reading resumes with the next bucket.
				d->curdir = d->objtop;
				d->cb = level::buckets;
			} else if (d->cb == level::buckets && d->from_top) {
				closedir(d->objtop);
				d->objtop = nullptr;
				d->curdir = d->topdir;
				d->cb = level::top;
			} else {
				// Only the alias is cleared; destroy closes the stream through its owner. Further
				// calls to next return false.
				d->curdir = nullptr;
			}
			continue;
		}
		if (strcmp(de->d_name, ".") == 0 ||
		    strcmp(de->d_name, "..") == 0)
			continue;
		// A refused entry may have left a name or flags behind, so each entry starts from a
		// cleared record.
		memset(info, 0, sizeof *info);
		info->type = RVL_BACKING_T_UNKNOWN;
		d->res = de;
		switch (d->cb) {
		case level::top:
			if (step_top(it, d, de, info))
				return true;
			break;
		case level::buckets:
			step_buckets(it, d, de);
			break;
		case level::objects:
			if (step_object(it, d, de, info))
				return true;
			break;
		}
	}
	return false;
}

void
rvl_disk_ns_iterator_destroy(rvl_ns_iterator_t *it)
{
	disk_ns_iterator *d = priv(it);
	if (d == nullptr)
		return;
	// A walk abandoned inside a bucket still owns that stream. At other levels curdir is an alias,
	// and closing it here would close the stream twice.
	if (d->cb == level::objects && d->curdir != nullptr &&
	    d->curdir != d->objtop && d->curdir != d->topdir)
		closedir(d->curdir);
	if (d->objtop != nullptr)
		closedir(d->objtop);
	if (d->topdir != nullptr)
		closedir(d->topdir);
	free(d);
	// Makes a second destroy do nothing.
	it->priv = nullptr;
}
