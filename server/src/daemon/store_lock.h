#pragma once
// One server per store: before any disk or database is opened, the server
// takes an exclusive lock on each storage disk, on the configuration
// database and on the run directory; a second server of the same store
// stops at once, naming the holder.

#include <sys/types.h>

struct json_object;

// Takes the locks the configuration names, once each directory is found
// safe: a directory (the run directory, a disk's, the configuration
// database's) that another user could change is refused, with exit status
// 1 naming it: it, or one of the directories above it, is owned by a user
// other than root and the server's, or is writable by its group or by
// others without its sticky bit (as /tmp has). Symbolic links on the way
// are followed and checked at both ends.
// Takes the locks the configuration names: `ravlend.lock` in each disk's
// directory, `<configuration database>.lock` beside the database and the
// run directory's `ravlend.pid`, each opened without following a symbolic
// link and holding this process's id. Missing directories are made (mode
// 0700, owned by uid and gid unless they are -1). Exits with status 1,
// naming the lock and its holder's process id, when another process holds
// one.
void rvl_store_lock_take(struct json_object *json, uid_t uid, gid_t gid);
// The run directory's `ravlend.pid`, held since start-up; NULL when it was
// not taken.
const char *rvl_store_lock_pid_path(void);
// Removes the run directory's `ravlend.pid` when it is still the file this
// process locked; the locks stay until the process ends. The last step of
// every end once the locks are taken (rvl_exit_last_set).
void rvl_store_lock_pid_remove(void);
// In a child forked by the server: its copies of the lock descriptors are
// closed, so that a child outliving the server never holds its store. Run
// in every child forked after the locks were taken.
void rvl_store_lock_forget(void);
