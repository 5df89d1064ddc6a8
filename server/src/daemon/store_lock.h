#pragma once
// One server per store: before any disk or database is opened, the server
// takes an exclusive lock on each storage disk, on the configuration
// database and on the run directory; a second server of the same store
// stops at once, naming the holder.

#include <sys/types.h>

struct json_object;

// Makes (mode 0700, given to uid and gid unless they are -1, when the server
// will drop its privileges to them) and checks every folder the server keeps
// files in: each disk's, the configuration database's, the run directory,
// the service layer's folders (descriptors read, files written), the
// audit database's and the socket console's when it has a path of its own. Each is opened from "/" down, one folder at a time,
// without following a symbolic link, and checked through its descriptor. A
// folder another local user could change is refused: it, a folder above
// it, or a symbolic link on the way, is owned by a user other than root,
// the server's user and the owners of the configuration file and its
// folders; or it is writable by others, or by a group other than root's and
// the server's, without the sticky bit (as /tmp has; the folder itself is
// never writable by others). Every refusal is logged, naming the folder,
// why and the command that fixes it, and the start ends with exit status 1.
// When the server drops its privileges, each folder must be usable by its
// user. The checked descriptors stay open for whoever writes there later
// (rvl_fs_checked_dup).
// Then takes the locks: `ravlend.lock` in each disk's folder,
// `<configuration database>.lock` beside the database and the run
// directory's `ravlend.pid`, each opened from its folder's descriptor
// without following a symbolic link and holding this process's id. Exits
// with status 1, naming the lock and its holder's process id, when another
// process holds one.
void rvl_store_lock_take(struct json_object *json, uid_t uid, gid_t gid);
// The configuration file: its owner, and the owners of the folders above
// it, may own the store's folders too (they already decide what the server
// does).
void rvl_store_lock_config_file_set(const char *path);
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
