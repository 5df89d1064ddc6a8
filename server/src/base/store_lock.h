#pragma once
// One server per store: before any disk or database is opened, the server
// takes an exclusive lock on each storage disk, on the configuration
// database and on the run directory; a second server of the same store
// stops at once, naming the holder.

#include <sys/types.h>

struct json_object;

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
// In a child forked by the server: its copies of the lock descriptors are
// closed, so that a child outliving the server never holds its store.
void rvl_store_lock_forget(void);
