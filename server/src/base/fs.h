#pragma once
// Directory helpers shared by disks, migrations, start-up and listeners.

#include <dirent.h>
#include <sys/types.h>

// The system page size; set by rvl_fs_subsystem_init (4096 when unknown).
extern long page_size;

void rvl_fs_subsystem_init(void);
// Opens (flags 0 means O_CREAT: creating it first, mode 0 means 0700) the
// directory name relative to *dirfd and replaces *dirfd with the new
// descriptor; the old one stays open and the caller's.
bool rvl_fs_opendirat(int *dirfd, const char *name, mode_t mode, int flags);
// Creates every missing directory of the absolute path p with mode. When
// uid or gid is not -1 the directories it creates are given to them. False
// with errno set on failure.
bool rvl_fs_ensure_path(const char *p, uid_t uid, gid_t gid, mode_t mode);
// Whether the entry de of dir is of the dirent type (DT_DIR, DT_REG, ...),
// stat'ing it when the file system does not say.
bool rvl_fs_istype(DIR *dir, struct dirent *de, unsigned char type);
// Removes the directory name (relative to pfd) and everything in it.
bool rvl_fs_rm_rf_at(int pfd, const char *name);
DIR *rvl_fs_fdopendir(DIR *pdir, const char *name);

// The folders start-up checked (daemon/store_lock.h) stay open: whoever
// later writes in one of them opens it through the checked descriptor,
// never by its name again. rvl_fs_checked_put keeps fd for path (as the
// configuration spells it); rvl_fs_checked_dup gives a new descriptor of
// it, -1 when path was not checked.
void rvl_fs_checked_put(const char *path, int fd);
int rvl_fs_checked_dup(const char *path);
// Makes the file name in the folder dirfd afresh for writing
// (O_CREAT | O_EXCL | O_NOFOLLOW), removing a leftover of that name first
// (a link is removed, never followed): the descriptor, or -1 with errno.
int rvl_fs_create_fresh(int dirfd, const char *name, mode_t mode);
