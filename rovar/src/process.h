// The process record as far as the object-file and DWARF layers need it:
// memory reads through a target's read operation. The attach, thread and
// cache machinery of the process layer grows on this record.
#ifndef ROVAR_PROCESS_H_
#define ROVAR_PROCESS_H_

#include <sys/types.h>

#include <cstdint>

#include "unwind.h"
#include "vx.h"

struct vx_process;

// The operations of a target this layer uses; a test supplies an in-memory
// target with the same table.
struct vx_target {
  const char *name;
  ssize_t (*read)(vx_process *process, uint64_t address, void *buffer, size_t length,
                  vx_error *error);
};

struct vx_thread;

struct vx_process {
  vx_unwind_cursor cursor;
  pid_t pid;
  const vx_target *target;
  void *target_data;
};

struct vx_thread {
  vx_unwind_cursor cursor;
  vx_process *process;
  pid_t tid;
  // The thread library's answer for the TLS block of the object whose
  // link-map word is given; none until the thread library is attached.
  bool (*tls_base)(vx_thread *thread, uint64_t *link_map, uint64_t *base, vx_error *error);
};

bool vx_thread_tls_base(vx_thread *thread, uint64_t *link_map, uint64_t *base, vx_error *error);

// Reads target memory; the count read, or -1 with the error filled.
ssize_t vx_process_read(vx_process *process, uint64_t address, void *buffer, size_t length,
                        vx_error *error);

#endif  // ROVAR_PROCESS_H_
