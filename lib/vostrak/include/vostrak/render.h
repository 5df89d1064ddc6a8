// Readable renderings of a snapshot read back into the trace model: what a
// person debugging the crash reads. The process, each thread with its
// frames (function, file:line, inline frames, signal) and their parameters
// and locals, the thread's own variables (thread-locals), the captured
// globals by object and compilation unit, and the attached files.
//
// Both renderings take any model the reader built, a partial one from a
// damaged file included.
#pragma once

#include <cstddef>
#include <string>

#include "vostrak/model.h"

// Output sink: false stops the rendering.
typedef bool vkif_render_write_fn(
    void *closure, const char *data, size_t length);

// The JSON document (one object, then a newline).
bool vkif_render_json(
    const vexlund_t *vx, vkif_render_write_fn *write, void *closure);
// The text report.
bool vkif_render_text(
    const vexlund_t *vx, vkif_render_write_fn *write, void *closure);

// A variable's value as the renderings show it: integers in decimal,
// characters with their character, floating-point values with the digits
// that tell them apart, texts quoted (a pointer to text shows the text:
// the file keeps the text, not the pointer), addresses in hexadecimal with
// the symbol there; "<unavailable>" when it was not read.
std::string vkif_render_value(const variable_t *v);
