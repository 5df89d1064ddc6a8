#include "process.h"

ssize_t vx_process_read(vx_process *process, uint64_t address, void *buffer, size_t length,
                        vx_error *error) {
  if (process == nullptr || process->target == nullptr || process->target->read == nullptr) {
    vx_error_set(error, "operation unsupported", 0);
    return -1;
  }
  return process->target->read(process, address, buffer, length, error);
}
