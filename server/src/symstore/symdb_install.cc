// Installation of single-file symbol uploads: a text symbol file, a PDB, a
// PE image, a ProGuard mapping or a source map. Each creates the upload's
// archive record, copies the upload into a temporary directory of the
// store, derives the symbol record the conversion is expected to produce
// and queues the conversion. The upload object itself is not kept.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/misc.h"
#include "objstore/object.h"
#include "objstore/object_fork.h"
#include "objstore/object_writer.h"
#include "symstore/symbolication_id.h"
#include "symstore/symdb_upload.h"

namespace {

// Size of the path buffers here. path_join and output_exists refuse a path that does not fit
// rather than use a truncated one.
constexpr size_t PATH_LIMIT = 4096;
// Cap in bytes on an archive record's error blob, terminating NULs included. At length 4090 a
// message of 5 characters still fits (4096 bytes in all), one of 6 is dropped.
constexpr size_t ARCHIVE_ERRORS_MAX = 4096;

// What every single-file installation knows once its archive record exists.
struct upload {
	rvl_symdb_t *db;
	rvl_object_t *obj;
	// writer_str and rvl_symdb_archive_fail both accept null here: a parameter then counts as not
	// present, and there is nothing to abort.
	rvl_object_writer_t *w;
	std::string tag;
	char path[PATH_LIMIT];
	struct stat st;
	// Null until upload_begin has created it. After that, each path that does not queue a
	// conversion must go through upload_fail, which records the archive as failed.
	rvl_symbol_archive_object_t *ar;
	// The empty string means that there is no directory to remove. It is empty before
	// upload_temp_dir, after a failed mkdir and once the conversion has taken the directory over.
	char temp[PATH_LIMIT];
	// upload_begin fills in what comes from the object; upload_queue adds the tag and the names
	// just before the record is made from it.
	mox_symbol_object_t tmpl;
};

// dir/name into buf; false when it does not fit.
bool
path_join(char *buf, size_t size, const char *dir, const char *name,
    rvl_error_t *error)
{
	int n = snprintf(buf, size, "%s/%s", dir, name);
	// snprintf returns the length it needed without the NUL, so n equal to size is already a
	// truncation: a buffer of 4096 holds at most 4095 characters.
	if (n < 0 || (size_t)n >= size)
		return rvl_error_set(error, "path too long", ENAMETOOLONG);
	return true;
}

// Reads a string parameter of the upload. present tells a parameter that is missing from one that
// is set but empty, as both return an empty string.
std::string
writer_str(rvl_object_writer_t *w, const char *name, bool *present)
{
	const char *v = nullptr;
	size_t len = 0;
	*present = w != nullptr &&
	    rvl_object_writer_str_get(&v, &len, w, name) && v != nullptr;
	// The copy ends at len or at the first NUL, whichever comes first, so the value need not be
	// terminated.
	return *present ? std::string(v, strnlen(v, len)) : std::string();
}

// Common steps: tag, the object's file, its status, the archive record.
bool
upload_begin(upload *u, rvl_symdb_t *db, rvl_object_t *obj,
    rvl_object_writer_t *w, bool anon, rvl_error_t *error)
{
	u->db = db;
	u->obj = obj;
	u->w = w;
	// Mapping uploads pass anon and always get the default tag, whatever the writer carries.
	u->tag = anon ? RVL_SYMDB_DEFAULT_TAG : rvl_symdb_object_tag(w);
	// The struct has no initializers of its own, so ar and temp get their "nothing yet" values
	// before the first step that can fail. On false ar is still null, and the callers return
	// without calling upload_fail.
	u->ar = nullptr;
	u->temp[0] = '\0';
	if (!rvl_object_path(u->path, sizeof u->path, obj)) {
		rvl_log(
		    RVL_LOG_ERROR, "[%p] operation unsupported\n", (void *)obj);
		return rvl_error_set(
		    error, "operation unsupported", EOPNOTSUPP);
	}
	if (stat(u->path, &u->st) != 0)
		return rvl_error_set(error, rvl_strerror(errno), errno);
	if (!rvl_symbol_archive_refresh(db->source, &db->archive_cache, error))
		return false;
	u->ar = rvl_symbol_archive_object_create(&db->archive_cache, u->path,
	    obj->loc.id.value, u->tag.c_str(), error);
	if (u->ar == nullptr)
		return false;
	// Clears the whole template first, since only some of its fields are set here and the struct
	// starts out uninitialized.
	u->tmpl = {};
	u->tmpl.archive_id = (int64_t)obj->loc.id.value;
	u->tmpl.file_size = u->st.st_size;
	// The upload time is the modification time of the object's file in whole seconds, not the time
	// of this call.
	u->tmpl.upload_time = u->st.st_mtim.tv_sec;
	return true;
}

// The tag's directory, for a tag that is a plain name.
const char *
upload_tag_dir(upload *u, rvl_error_t *error)
{
	return rvl_symdb_upload_tag_dir(u->db, u->ar, u->tag.c_str(), error);
}

// Makes a private directory for this upload below root, which has to exist already: mkdir creates
// only the last component.
bool
upload_temp_dir(upload *u, const char *root, rvl_error_t *error)
{
	rvl_symdb_random_pathname(
	    u->temp, sizeof u->temp, root, u->obj->loc.id.value);
	if (mkdir(u->temp, 0700) != 0) {
		int err = errno;
		// Forgets the name, or upload_fail would recursively delete a directory this upload did
		// not create, for instance when mkdir failed with EEXIST.
		u->temp[0] = '\0';
		return rvl_error_set(
		    error, "failed to create temporary directory", err);
	}
	return true;
}

// The one way out for a failure after upload_begin. Removes the temporary directory if the upload
// still owns one, then aborts the writer and stores the archive record as failed. A directory that
// cannot be removed is only logged, so the record is stored regardless.
void
upload_fail(upload *u)
{
	if (u->temp[0] != '\0' && !rvl_fs_rm_rf_at(AT_FDCWD, u->temp))
		rvl_log(RVL_LOG_ERROR,
		    "failed to unlink temporary directory %s\n", u->temp);
	rvl_symdb_archive_fail(u->db, u->ar, u->w);
}

// Whether the converted file is there; when not, errno says why (ENOENT,
// ENOTDIR or ENAMETOOLONG: it is not there).
bool
output_exists(const char *tag_dir, const char *debug_file, const char *debug_id,
    const char *symbol_file)
{
	char path[PATH_LIMIT];
	int n = snprintf(path, sizeof path, "%s/%s/%s/%s", tag_dir, debug_file,
	    debug_id, symbol_file);
	if (n <= 0 || (size_t)n >= sizeof path) {
		// Set by hand because truncation by snprintf is no error and leaves errno alone, while
		// callers read errno after false.
		errno = ENAMETOOLONG;
		return false;
	}
	struct stat st;
	return stat(path, &st) == 0;
}

// Separates "no such file" from a lookup that itself failed: EACCES or EIO, for example, say
// nothing about whether the file exists.
bool
output_absent(int errnum)
{
	return errnum == ENOENT || errnum == ENOTDIR || errnum == ENAMETOOLONG;
}

// Call before upload_queue: once queued, the conversion could already have written the very file
// looked for, and a new symbol would count as a duplicate. A failed lookup of whatever kind counts
// as new.
void
count_new_or_dup(upload *u, const char *tag_dir, const char *debug_file,
    const char *debug_id, const char *symbol_file)
{
	if (output_exists(tag_dir, debug_file, debug_id, symbol_file))
		u->ar->object.num_dup++;
	else
		u->ar->object.num_new++;
}

// Queues one record for the upload; on failure the caller fails the upload.
bool
upload_queue(upload *u, symbol_task_type_t type, const char *out,
    const char *debug_file, const char *debug_id, const char *symbol_file,
    rvl_error_t *error)
{
	rvl_symbol_object_list_t list = {};
	// The template only borrows these strings, from u->tag and the caller's buffers. The casts are
	// needed because its fields are not const.
	u->tmpl.tag = const_cast<char *>(u->tag.c_str());
	u->tmpl.debug_file = const_cast<char *>(debug_file);
	u->tmpl.debug_id = const_cast<char *>(debug_id);
	u->tmpl.symbol_file = const_cast<char *>(symbol_file);
	if (!rvl_symbol_object_new(&list, &u->tmpl, error))
		return false;
	if (!rvl_symdb_symbol_convert(u->db, u->tag.c_str(), type, u->temp, out,
	        &list, u->ar, error)) {
		// A refused conversion leaves the list with this function, so its records are freed here.
		// next is read first, as the node is gone after the destroy.
		while (list.head != nullptr) {
			rvl_symbol_object_t *next = list.head->next;
			rvl_symbol_object_destroy(list.head);
			list.head = next;
		}
		return false;
	}
	// The task owns the directory from here.
	u->temp[0] = '\0';
	return true;
}

// "upload_file" names the copy inside the temporary directory: a plain
// file name only, never a path or an option.
bool
upload_file_get(upload *u, std::string *name, const char *unset,
    const char *ar_unset, const char *const *suffixes, const char *bad_suffix,
    const char *ar_bad_suffix, rvl_error_t *error)
{
	bool present;
	*name = writer_str(u->w, "upload_file", &present);
	if (!present || name->empty()) {
		// Two texts are kept for each problem: one goes into the archive record, the other back to
		// the client.
		rvl_symdb_archive_error_add(u->ar, "%s", ar_unset);
		// The file's name comes from the upload_file parameter (or
		// the name of the form's file part).
		return rvl_error_client_printf(error, EINVAL,
		    "%s: the upload_file parameter %s", unset,
		    present ? "is empty" : "is missing");
	}
	if (!rvl_symbol_name_safe(name->c_str()) || (*name)[0] == '-' ||
	    name->size() >= RVL_SYMBOL_FILE_BUF) {
		// The length test leaves room for the NUL in a buffer of RVL_SYMBOL_FILE_BUF bytes, so a
		// name of exactly that length is refused too.
		rvl_symdb_archive_error_add(
		    u->ar, "upload_file is not a plain file name");
		return rvl_error_client_set(
		    error, "upload_file must be a plain file name", EINVAL);
	}
	// suffixes ends with a null pointer; one match is enough.
	for (const char *const *s = suffixes; *s != nullptr; s++) {
		if (rvl_symbol_suffix_match(name->c_str(), *s))
			return true;
	}
	rvl_symdb_archive_error_add(u->ar, "%s", ar_bad_suffix);
	return rvl_error_client_set(error, bad_suffix, EINVAL);
}

// What differs between the two kinds of mapping; install_generic does the rest. get_symdb_root may
// return null, which fails the upload.
struct install_config {
	const char *(*get_symdb_root)(rvl_symdb_t *);
	const char *suffix; // of the destination and of the debug file
	symbol_task_type_t task_type;
};

const install_config proguard_config = {
    rvl_symdb_proguard_root, ".proguard", PROGUARD_TASK};
const install_config sourcemap_config = {
    rvl_symdb_sourcemap_root, ".sourcemap", SOURCEMAP_TASK};

// Installs a mapping under its symbolication_id. The branches are tested in order, and only a
// queued conversion returns early; everything else sets an error and falls through to upload_fail.
// The id is checked before a directory is created.
void
install_generic(const install_config *cfg, rvl_symdb_t *db, rvl_object_t *obj,
    rvl_object_writer_t *w, rvl_error_t *error)
{
	upload u;
	if (!upload_begin(&u, db, obj, w, true, error))
		return;
	bool present;
	std::string id = writer_str(w, "symbolication_id", &present);
	const char *root = cfg->get_symdb_root(db);
	char out[PATH_LIMIT], copy[PATH_LIMIT], debug_file[RVL_SYMBOL_FILE_BUF];
	if (!present) {
		rvl_symdb_archive_error_add(
		    u.ar, "symbolication_id is not set");
		rvl_error_client_set(
		    error, "symbolication_id must be set", EINVAL);
	} else if (root == nullptr) {
		rvl_error_set(error, "no directory for the mappings", ENOENT);
	} else if (id.size() >= RVL_SYMBOL_ID_BUF ||
	    !rvl_symbolication_path(
	        out, sizeof out, root, id.c_str(), cfg->suffix)) {
		rvl_symdb_archive_error_add(
		    u.ar, "symbolication_id value is incorrect");
		rvl_error_client_set(
		    error, "symbolication_id value incorrect", EINVAL);
	} else if (mkdir(root, 0700) != 0 && errno != EEXIST) {
		// EEXIST does not come here: the root is made when first needed and found in place by
		// later uploads.
		rvl_error_set(error, rvl_strerror(errno), errno);
	} else if (upload_temp_dir(&u, root, error)) {
		// The id "abc" gives the debug file "abc.proguard" or "abc.sourcemap", while the copy in
		// the temporary directory is plain "abc".
		snprintf(debug_file, sizeof debug_file, "%s%s", id.c_str(),
		    cfg->suffix);
		// Unlike the other installs, out is here the path of the destination file rather than the
		// tag's directory, and the record's symbol_file is the full path of the copy.
		if (path_join(copy, sizeof copy, u.temp, id.c_str(), error) &&
		    rvl_symdb_object_copy(obj, copy, error) &&
		    upload_queue(&u, cfg->task_type, out, debug_file,
		        id.c_str(), copy, error))
			return;
	}
	// Unlike a stalled queue entry, a failed mapping upload is recorded.
	upload_fail(&u);
}

} // namespace

// Returns null with both the caller's error and an archive error set. The tag becomes one
// component of a path, so ".." is refused anywhere in it, even in "a..b", as is a tag longer than
// a file name may be.
const char *
rvl_symdb_upload_tag_dir(rvl_symdb_t *db, rvl_symbol_archive_object_t *ar,
    const char *tag, rvl_error_t *error)
{
	if (!rvl_symbol_name_safe(tag) || strstr(tag, "..") != nullptr ||
	    strlen(tag) > NAME_MAX) {
		rvl_symdb_archive_error_add(ar, "invalid tag");
		rvl_error_client_set(error, "invalid tag", EINVAL);
		return nullptr;
	}
	const char *dir = rvl_symdb_sym_path(db, tag);
	if (dir == nullptr) {
		rvl_symdb_archive_error_add(ar, "tag directory not available");
		rvl_error_set(error, "tag directory not available", EIO);
	}
	return dir;
}

// Appends one message with its NUL to the record's error blob: "a" and then "bc" leave the five
// bytes a, NUL, b, c, NUL. It has no result to check: a message that cannot be formatted, exceeds
// the cap or finds no memory is dropped, and the earlier ones stay.
void
rvl_symdb_archive_error_add(
    rvl_symbol_archive_object_t *ar, const char *fmt, ...)
{
	char message[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(message, sizeof message, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	// Measured from the buffer and not taken from n, which is the untruncated length: a message of
	// 1500 characters is stored as 1023 and a NUL.
	size_t len = strlen(message) + 1;
	mox_blob_t *b = &ar->object.errors;
	if (b->length + len > ARCHIVE_ERRORS_MAX) {
		rvl_log(RVL_LOG_DEBUG,
		    "symbol archive %lld has too many errors\n",
		    (long long)ar->object.oid);
		return;
	}
	// Kept apart from b->data until it is known to be good, because a failed realloc leaves the
	// old block allocated and in use.
	auto *grown = static_cast<uint8_t *>(realloc(b->data, b->length + len));
	if (grown == nullptr)
		return;
	memcpy(grown + b->length, message, len);
	b->data = grown;
	b->length += len;
}

void
rvl_symdb_archive_fail(
    rvl_symdb_t *db, rvl_symbol_archive_object_t *ar, rvl_object_writer_t *w)
{
	if (w != nullptr)
		rvl_object_writer_abort(w);
	if (ar == nullptr)
		return;
	ar->object.status = RVL_SYMBOL_ARCHIVE_STATUS_FAILED;
	// An error of its own, so that a failed insert is logged without replacing the reason the
	// caller is about to report.
	rvl_error_t e = {};
	if (!rvl_symbol_archive_insert(db->source, &db->archive_cache, ar, &e))
		rvl_log(RVL_LOG_ERROR, "failed to insert archive object: %s\n",
		    rvl_error_message(&e));
}

void
rvl_symdb_install_sym(rvl_symdb_t *db, rvl_object_t *obj,
    rvl_object_writer_t *w, rvl_error_t *error)
{
	upload u;
	if (!upload_begin(&u, db, obj, w, false, error))
		return;
	char debug_file[RVL_SYMBOL_FILE_BUF], debug_id[RVL_SYMBOL_ID_BUF],
	    symbol_file[RVL_SYMBOL_FILE_BUF], copy[PATH_LIMIT];
	const char *tag_dir = upload_tag_dir(&u, error);
	if (tag_dir == nullptr) {
		upload_fail(&u);
		return;
	}
	// Reads the object's own file, so one without a usable id is turned away before a temporary
	// directory is made.
	if (!rvl_symbol_sym_id_extract(
	        u.path, debug_file, debug_id, symbol_file, error)) {
		rvl_symdb_archive_error_add(
		    u.ar, "%s", rvl_error_message(error));
		upload_fail(&u);
		return;
	}
	if (upload_temp_dir(&u, tag_dir, error)) {
		// No upload_file is needed here, as the copy is named after the debug file: "app.pdb"
		// becomes "app.pdb.sym".
		std::string name = std::string(debug_file) + ".sym";
		if (path_join(copy, sizeof copy, u.temp, name.c_str(), error) &&
		    rvl_symdb_object_copy(obj, copy, error)) {
			count_new_or_dup(
			    &u, tag_dir, debug_file, debug_id, symbol_file);
			if (upload_queue(&u, PDB_TASK, tag_dir, debug_file,
			        debug_id, symbol_file, error))
				return;
		}
	}
	upload_fail(&u);
}

void
rvl_symdb_install_pdb(rvl_symdb_t *db, rvl_object_t *obj,
    rvl_object_writer_t *w, rvl_error_t *error)
{
	static const char *const suffixes[] = {".pdb", nullptr};
	upload u;
	if (!upload_begin(&u, db, obj, w, false, error))
		return;
	std::string name;
	char debug_file[RVL_SYMBOL_FILE_BUF], debug_id[RVL_SYMBOL_ID_BUF],
	    symbol_file[RVL_SYMBOL_FILE_BUF], copy[PATH_LIMIT];
	const char *tag_dir = nullptr;
	// The order matters: the name and the tag are checked before anything is created, and the
	// temporary directory needs the tag's directory as its root.
	if (upload_file_get(&u, &name, "debug_file must be set",
	        "pdb file name is not set by upload_file", suffixes,
	        "debug_file must end with .pdb", "pdb file must end with .pdb",
	        error) &&
	    (tag_dir = upload_tag_dir(&u, error)) != nullptr &&
	    upload_temp_dir(&u, tag_dir, error)) {
		if (path_join(copy, sizeof copy, u.temp, name.c_str(), error) &&
		    rvl_symdb_object_copy(obj, copy, error)) {
			// Reads the copy, which bears the uploaded .pdb name, where the symbol file and PE
			// installs read the object's own file.
			if (!rvl_symbol_pdb_id_extract(copy, debug_file,
			        debug_id, symbol_file, error)) {
				rvl_symdb_archive_error_add(
				    u.ar, "%s", rvl_error_message(error));
				// Only a file whose id cannot be read counts as bad; a failed copy or queueing
				// leaves the counts of bad files alone.
				u.ar->object.num_bad++;
			} else {
				count_new_or_dup(&u, tag_dir, debug_file,
				    debug_id, symbol_file);
				if (upload_queue(&u, PDB_TASK, tag_dir,
				        debug_file, debug_id, symbol_file,
				        error))
					return;
			}
		}
	}
	upload_fail(&u);
}

// Installs a PE image, which is accepted only when the converted file of its matching PDB is
// already in the tag's directory. The PDB therefore has to be uploaded and converted first.
void
rvl_symdb_install_pe(rvl_symdb_t *db, rvl_object_t *obj, rvl_object_writer_t *w,
    rvl_error_t *error)
{
	static const char *const suffixes[] = {".exe", ".dll", nullptr};
	upload u;
	if (!upload_begin(&u, db, obj, w, false, error))
		return;
	std::string name;
	char debug_file[RVL_SYMBOL_FILE_BUF], debug_id[RVL_SYMBOL_ID_BUF],
	    symbol_file[RVL_SYMBOL_FILE_BUF], copy[PATH_LIMIT],
	    pdb_file[RVL_SYMBOL_FILE_BUF];
	const char *tag_dir = nullptr;
	if (!upload_file_get(&u, &name, "code_file must be set",
	        "exe/dll file name is not set by upload_file", suffixes,
	        "code_file must end with .exe or .dll",
	        "PE file must end with .exe or .dll", error)) {
		upload_fail(&u);
		return;
	}
	if (!rvl_symbol_pe_id_extract(
	        u.path, debug_file, debug_id, symbol_file, error)) {
		rvl_symdb_archive_error_add(
		    u.ar, "%s", rvl_error_message(error));
		u.ar->object.num_bad++;
		upload_fail(&u);
		return;
	}
	size_t n = strlen(debug_file);
	// Gives the debug file the extension of the upload, and pdb_file below the same name with
	// "pdb". For an upload "app.dll" whose debug file is "app.pdb", debug_file becomes "app.dll"
	// and pdb_file "app.pdb". The length stays n, and the test on n keeps the write from starting
	// before the buffer.
	if (n >= 3)
		memcpy(debug_file + n - 3,
		    rvl_symbol_suffix_match(name.c_str(), ".dll") ? "dll"
		                                                  : "exe",
		    3);
	// The n + 1 bytes include the NUL.
	memcpy(pdb_file, debug_file, n + 1);
	if (n >= 3)
		memcpy(pdb_file + n - 3, "pdb", 3);
	if ((tag_dir = upload_tag_dir(&u, error)) != nullptr &&
	    upload_temp_dir(&u, tag_dir, error)) {
		if (!path_join(
		        copy, sizeof copy, u.temp, name.c_str(), error) ||
		    !rvl_symdb_object_copy(obj, copy, error)) {
			// error set by the join or the copy
		} else if (!output_exists(
		               tag_dir, pdb_file, debug_id, symbol_file)) {
			// Not uploaded only when it is not there; one that
			// cannot be looked at is the server's failure.
			if (int e = errno; !output_absent(e)) {
				// e was taken right after output_exists, before the calls here could change errno.
				rvl_symdb_archive_error_add(u.ar,
				    "matching pdb cannot be looked up: %s",
				    rvl_strerror(e));
				rvl_error_printf(error, e,
				    "matching pdb cannot be looked up: %s",
				    rvl_strerror(e));
			} else {
				rvl_symdb_archive_error_add(
				    u.ar, "matching pdb is not uploaded");
				// The client's error, since uploading the PDB first resolves it.
				rvl_error_client_set(error,
				    "matching pdb is not uploaded", ENOENT);
			}
		} else {
			// Counted as new without looking for an earlier conversion of the same image, so a PE
			// upload never adds to num_dup.
			u.ar->object.num_new++;
			if (upload_queue(&u, PDB_TASK, tag_dir, debug_file,
			        debug_id, symbol_file, error))
				return;
		}
	}
	upload_fail(&u);
}

// The mapping is identified by symbolication_id alone; upload_file and the upload's tag are not
// consulted.
void
rvl_symdb_install_proguard(rvl_symdb_t *db, rvl_object_t *obj,
    rvl_object_writer_t *w, rvl_error_t *error)
{
	install_generic(&proguard_config, db, obj, w, error);
}

void
rvl_symdb_install_sourcemap(rvl_symdb_t *db, rvl_object_t *obj,
    rvl_object_writer_t *w, rvl_error_t *error)
{
	install_generic(&sourcemap_config, db, obj, w, error);
}
