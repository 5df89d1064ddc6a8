// The vkif reader: a whole file back into the trace model, and single
// sections of a mapped file on demand.
#pragma once

#include <string>
#include <vector>

#include "vostrak/model.h"
#include "vostrak/vkif.h"

bool vkif_deserialize_handle_init(vkif_handle_t *h);
void vkif_deserialize_handle_reset(vkif_handle_t *h);
void vkif_deserialize_handle_destroy(vkif_handle_t *h);

// Reads the file of the handle into the zero-filled model from its start.
// On failure the model keeps what was read; vexlund_deinit releases it. The
// model's value nodes from the memory map stay the handle's until it is
// reset or destroyed.
bool vkif_deserialize(vkif_handle_t *h, vexlund_t *vx);

// Reads a whole file held in memory (the caller's bytes) as
// vkif_deserialize would, keeping nothing: true when every section of the
// table decompresses and decodes and the chain of attached sections is
// whole. Otherwise false with *failed naming what did not read: "header",
// a section ("signature_json", "symbols", "classifiers", "labels", "tags",
// "kv_strings", "kv_ints", "metadata", "memmap", "summary", "verbose",
// "annotations"), "chain" or "memory". An attached file that does not
// read is no failure: the reader passes over it.
// The name of an attached file whose chained section (`payload`, `len`
// stored bytes) does not read, as far as its payload still decodes; "" when
// not even the name does.
std::string vkif_damaged_file_name(
    const vkif_section_t *sd, const void *payload, uint64_t len);

// With `stack`, the frames of the first faulting thread (else of the first
// thread), innermost first, are appended to it.
struct vkif_stack_frame {
	std::string function, object, source;
	uint64_t line;
};
bool vkif_verify(const void *data, size_t size, const char **failed,
    std::vector<vkif_stack_frame> *stack = nullptr);

// Checks a whole file held in memory for damage without reading it into
// the model, at a small part of vkif_verify's cost: the table's lengths and
// offsets against the file; the raw sections record by record to their
// exact end, every text terminated and UTF-8, symbol ids non-zero and given
// once; each compressed payload decoded through its
// checksums (bzip2) or its stream checked and decoded (snappy) to the
// length the file announces; the protocol-buffer messages of the sections
// that no checksum covers walked field by field against the schema; the
// thread sections' extents following each other to the section's end; the
// chain moving forward inside the file. An attached file cut short or not
// decoding is no failure, as for vkif_verify. The symbol ids of the
// threads' frames must be given by the symbols ("symbols" fails
// otherwise). *failed names the part as vkif_verify does. `stack`, when
// given, receives the crashing thread's frames.
bool vkif_check(const void *data, size_t size, const char **failed,
    std::vector<vkif_stack_frame> *stack = nullptr);
// The crashing thread's frames as vkif_verify gives them, reading only the
// symbols and the summary threads (*failed names which did not read;
// "symbols" when a frame names a symbol id they do not give). `stack` may
// be null: the reading alone is the check.
bool vkif_crashing_stack(const void *data, size_t size, const char **failed,
    std::vector<vkif_stack_frame> *stack);

// One chunk of a section handed out by vkif_section_get: a decompressed
// copy (the caller's, released with the free hook) and, for the thread
// sections, whether it is a fault thread's.
typedef struct vkif_ffi_data {
	uint64_t len;
	uint8_t *buf;
	bool fault;
} vkif_ffi_data_t;

// A SYMBOLS record handed out by vkif_section_get; `sym` is the caller's.
typedef struct vkif_symbol {
	vkif_symbol_header_t h;
	char *sym;
} vkif_symbol_t;

// The contents of one section of a mapped file, by its position in the
// section table; none for an unmapped handle, an empty section or a
// payload that does not decode, and for an entry whose id is not its
// position. By the section's id:
//   0     a new array holding the signature text (the model's);
//   1     a new array of vkif_symbol_t records;
//   2..6  the classifiers, labels, tags, kv_strings or kv_ints array of
//         the handle's model (map.vx), which keeps them;
//   7..11 a new array of vkif_ffi_data_t: one chunk for the whole-payload
//         sections, one per thread (fault threads first, then the others,
//         then the global variables) for the thread sections.
// A new array and its records belong to the caller (the free hook).
vostrak_array_t *vkif_section_get(vkif_handle_t *h, unsigned int section_id);
