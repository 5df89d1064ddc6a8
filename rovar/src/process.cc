/*
 * Forwards memory reads and thread-local storage lookups to function pointers held by the target
 * and the thread, reporting an error when the pointer is absent.
 */
#include "process.h"

ssize_t vx_process_read(vx_process *process, uint64_t address, void *buffer, size_t length,
                        vx_error *error) {
  if (process == nullptr || process->target == nullptr || process->target->read == nullptr) {
    vx_error_set(error, "operation unsupported", 0);
    return -1;
  }
  // A short count is passed on unchanged.
  return process->target->read(process, address, buffer, length, error);
}

bool vx_thread_tls_base(vx_thread *thread, uint64_t *link_map, uint64_t *base, vx_error *error) {
  if (thread == nullptr || thread->tls_base == nullptr) {
    vx_error_set(error, "TLS not supported without thread_db", 0);
    return false;
  }
  return thread->tls_base(thread, link_map, base, error);
}
