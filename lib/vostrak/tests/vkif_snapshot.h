// Snapshot models for the writer and reader tests: small builders over the
// trace model and one sample snapshot holding something of every kind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vostrak/model.h"
#include "vostrak/vkif.h"

namespace vkif_test {

// A model-owned copy of a text (the library's allocator).
char *own(const std::string &s);

vostrak_thread_t *add_thread(
    vexlund_t *vx, uint64_t id, pid_t tid, bool fault, const char *name);
frame_t *add_frame(vostrak_thread_t *t, uint64_t id, const char *symbol);
// A variable of type `type` at `address` holding `value`; a non-zero
// address shares one node per type through the handle's memory map.
variable_t *make_variable(vkif_handle_t *h, const char *name, const char *type,
    uint64_t address, int64_t value, uint32_t depth, variable_t *owner);

// The sample: a faulting thread of three frames (the innermost with a
// signal, two of them in one function, one inlined, all with registers)
// and another thread of two; frame variables of which two share a node,
// with a member at depth 1; a thread-local and two global variables;
// attributes, tags, classifiers and a label referring to objects,
// an annotation, the signature; an attached file with its content and one
// read from `attached_path` when it is not empty.
void sample_snapshot(
    vkif_handle_t *h, vexlund_t *vx, const std::string &attached_path);

// The bytes vkif_serialize writes for a model built by `build` on a new
// handle; empty when the write fails.
std::string serialized(
    const std::function<void(vkif_handle_t *, vexlund_t *)> &build,
    unsigned flags = 0);

} // namespace vkif_test
