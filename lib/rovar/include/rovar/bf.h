// Binary-file objects: one open object file with its sections, symbols,
// separate debug file and the lazily built DWARF state of later layers.
// The file format is read by a format adapter (only ELF).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovar/containers.h"
#include "rovar/vx.h"

struct vx_bf;
struct vx_dwarf;
struct vx_dwarf_lvm;
struct vx_dwarf_line;
struct vx_process;
struct vx_so_resolver;

enum vx_bf_type {
	VX_BF_TYPE_EXEC = 0,
	VX_BF_TYPE_DYN = 1,
	VX_BF_TYPE_REL = 2,
	VX_BF_TYPE_CORE = 3,
	VX_BF_TYPE_OTHER = 4,
};
enum vx_bf_class {
	VX_BF_CLASS_NATIVE = 0,
	VX_BF_CLASS_32 = 1,
	VX_BF_CLASS_64 = 2,
};
enum vx_bf_format {
	VX_BF_FORMAT_UNKNOWN = 0,
	VX_BF_FORMAT_ELF = 1,
	VX_BF_FORMAT_MACHO = 2,
};
enum vx_bf_iterator_result {
	VX_BF_ITER_OK = 0,
	VX_BF_ITER_DONE = 1,
	VX_BF_ITER_ERROR = 2,
};
enum vx_dwarf_debug_class {
	VX_DWARF_DEBUG_CLASS_32 = 0,
	VX_DWARF_DEBUG_CLASS_64 = 1,
};

// Open flags.
enum : uint64_t {
	VX_BF_OPEN_PAIR = 0x1,
	VX_BF_OPEN_ASSETS = 0x2,
	VX_BF_OPEN_NO_RELOCATION = 0x4,
	VX_BF_OPEN_NO_PREFIX = 0x8,
};
// Lazy-load state bits.
enum : uint32_t {
	VX_BF_STATE_SYMBOLS = 0x1,
	VX_BF_STATE_LINES = 0x4,
	VX_BF_STATE_LINES_FAILED = 0x8,
	VX_BF_STATE_DWARF = 0x10,
	VX_BF_STATE_DWARF_FAILED = 0x20,
	VX_BF_STATE_NO_SYMBOLS = 0x40,
	VX_BF_STATE_UNWIND = 0x80,
	VX_BF_STATE_UNWIND_FAILED = 0x100,
};

struct vx_bf_build_id {
	uint8_t id[23];
	uint8_t length;
};

// A view of a file range: a private mapping of whole pages, or a heap copy.
struct vx_bf_mmap {
	struct {
		uint8_t *address;
		size_t size;
	} data;
	struct {
		void *region;
		size_t size;
	} mmap;
	unsigned flags; // bit 0: heap copy
	int prot;
};

struct vx_bf_section {
	vx_bf *bf;
	const char *name;
	void *md; // the adapter's data, stored right behind the record
};
struct vx_bf_section_stat {
	uint64_t addr;
	uint64_t offset;
	uint64_t size;
};
struct vx_bf_section_chdr {
	bool compressed;
	uint32_t data_offset;
	uint64_t uncompressed_size;
};

struct vx_bf_symbol {
	vx_bf *bf;
	vx_bf_section *section;
	char *demangle;
	const char *name;
	uint64_t flags; // bit 0: thread-local
	uint64_t address;
	uint64_t size;
	void *md;
};

struct vx_bf_header_md {
	vx_bf_class class_;
	uint64_t entry;
	uint64_t flag;
};
struct vx_bf_segment_md_entry {
	uint64_t addr, offset, fsize, msize;
	uint32_t perm;
	uint32_t flag; // 0x1 text, 0x2 data, 0x4 other
};
struct vx_bf_segment_md {
	vx_bf_segment_md_entry *load;
	size_t load_count;
};
struct vx_bf_map {
	uint64_t start, end, offset, data_size;
	uint32_t p_flags;
};
struct vx_bf_map_iterator {
	vx_bf *bf;
	uint32_t i;
};
struct vx_bf_note {
	uint32_t type;
	const char *name;
	const uint8_t *data;
	uint32_t data_size;
};
struct vx_bf_note_iterator {
	vx_bf *bf;
	void *md;
};
// Constructor and destructor tables (.ctors/.init_array, .dtors/
// .fini_array) as the process holds them.
enum vx_bf_ctors_type { VX_BF_CTORS = 1, VX_BF_DTORS = 2 };
struct vx_bf_ctors_iterator {
	vx_bf *bf;
	struct vx_process *process;
	size_t ctors_index, dtors_index;
	unsigned flag;
	size_t ctors_size, dtors_size;
	uint8_t *ctors_data, *dtors_data;
};
struct vx_bf_ctors_entry {
	vx_bf_ctors_type type;
	uint64_t address;
};
struct vx_bf_symbol_iterator {
	vx_bf *bf;
	size_t index;
};

typedef bool (*vx_bf_symbol_filter)(const vx_bf_symbol *symbol, void *arg);

struct vx_bf_adapter {
	bool (*open)(
	    vx_bf *bf, void **md, vx_bf_header_md *probe, bool *probed);
	bool (*read)(vx_bf *bf);
	vx_bf *(*pair)(vx_bf *bf);
	const uint8_t *(*read_section)(vx_bf *bf, vx_bf_section *section,
	    size_t *size, vx_bf_section_chdr *chdr);
	void (*section_stat)(
	    vx_bf_section *section, struct vx_bf_section_stat *stat);
	bool (*segment_stat)(vx_bf *bf, vx_bf_segment_md *out);
	void (*header_stat)(vx_bf *bf, vx_bf_header_md *out);
	void (*print)(FILE *stream, vx_bf *bf, int indent);
	void (*print_section)(FILE *stream, vx_bf_section *section, int indent);
	void (*print_symbol)(FILE *stream, vx_bf_symbol *symbol, int indent);
	size_t (*symtab)(vx_bf *bf, vx_bf_symbol_filter filter, void *arg);
	vx_bf_section *(*get_text_section)(vx_bf *bf);
	const char *(*get_interpreter_path)(vx_bf *bf);
	char *(*get_shared_objects)(vx_bf *bf, vx_so_resolver *resolver);
	uint64_t (*get_debug_base)(vx_bf *bf, vx_process *process);
	bool (*map_iterator_init)(
	    vx_bf_map_iterator *it, vx_bf *bf, uint32_t *count);
	vx_bf_iterator_result (*map_iterator_next)(
	    vx_bf_map_iterator *it, vx_bf_map *out);
	bool (*note_iterator_init)(vx_bf_note_iterator *it, vx_bf *bf);
	vx_bf_iterator_result (*note_iterator_next)(
	    vx_bf_note_iterator *it, vx_bf_note *out);
	void (*note_iterator_deinit)(vx_bf_note_iterator *it);
	const char *(*get_debug_link)(vx_bf *bf);
	void (*destroy)(vx_bf *bf);
	vx_bf_format format;
	vx_bf_adapter *next;
};

struct vx_bf {
	uint32_t state;
	uint64_t flags;
	vx_bf_type type;
	vx_bf_class class_;
	vx_bf *pair;
	uint32_t ref;
	const char *basename;
	const char *debug_link;
	char path[4096];
	struct stat st;
	vx_bf_build_id build;
	vx_dwarf_lvm *lvm;
	vx_dwarf *dwarf;
	struct vx_unwind_file *unwind; // per-object unwinder, made on first use
	uint64_t base, map, link_map, tls_base, entry, phdr_base;
	int fd;
	void *md;
	struct {
		std::unordered_map<std::string_view, vx_bf_symbol *> *name;
		struct {
			vx_bf_symbol **symbol;
			size_t length;
			size_t capacity;
			uint64_t *max_end;
		} address;
	} symbol_cache;
	vx_bf_adapter *adapter;
	std::unordered_map<std::string_view, vx_bf_section *> *section_cache;
	vx_lut sections;
	uint32_t n_sections;
	// The DWARF version of this object's units or line programs that is
	// not read (0: none met), reported once for the object.
	unsigned unread_dwarf_version;
};

// Notes that the object's DWARF of `version` is not read (its functions'
// variables and its lines are not available); true the first time for
// the object (or without one), when the reader that met it says so.
bool vx_bf_dwarf_unread(vx_bf *bf, unsigned version);
// What to add to that message: the advice to build with DWARF 4 for an
// object that carries its own debugging information, not for one whose
// DWARF comes from a separate (distribution's) debug file.
std::string vx_bf_dwarf_unread_advice(const vx_bf *bf);

bool vx_bf_init(void);
void vx_bf_adapter_register(vx_bf_adapter *adapter);
vx_bf *vx_bf_open_md(const char *user_path, uint64_t flags, mode_t mode,
    vx_bf_header_md *probe, bool *probed);
vx_bf *vx_bf_open(const char *path, uint64_t flags, mode_t mode);
void vx_bf_close(vx_bf *bf);

// The library-wide system root put in front of opened paths (ends in "/"),
// and whether a missing file is retried without it.
bool vx_bf_map_path_set(const char *prefix, bool fallback);
const char *vx_bf_map_path(void);
bool vx_bf_map_path_fallback(void);

bool vx_bf_symbol_cache(vx_bf *bf, const vx_bf_symbol *symbol,
    vx_bf_section *section, const void *data, size_t size);
void vx_bf_symbol_cache_hint(vx_bf *bf, size_t count);
vx_bf_symbol *vx_bf_symbol_name_get(vx_bf *bf, const char *name);
vx_bf_symbol *vx_bf_symbol_address_get(vx_bf *bf, uint64_t address);
const char *vx_bf_symbol_demangle(vx_bf_symbol *symbol);
void vx_bf_symbol_iterator_init(vx_bf_symbol_iterator *it, vx_bf *bf);
vx_bf_iterator_result vx_bf_symbol_iterator_next(
    vx_bf_symbol_iterator *it, vx_bf_symbol *out);

vx_bf_section *vx_bf_section_set(
    vx_bf *bf, const char *name, uint32_t index, const void *data, size_t size);
vx_bf_section *vx_bf_section_get(vx_bf *bf, uint32_t index);
bool vx_bf_section_assoc_name(
    vx_bf *bf, vx_bf_section *section, const char *name);
vx_bf_section *vx_bf_section_find(vx_bf *bf, const char *name, unsigned flags);
const uint8_t *vx_bf_section_read(
    vx_bf *bf, vx_bf_section *section, size_t *size, vx_bf_section_chdr *chdr);
void vx_bf_section_stat(
    vx_bf_section *section, struct vx_bf_section_stat *stat);

uint8_t *vx_bf_mmap(
    struct vx_bf_mmap *view, vx_bf *bf, size_t size, uint64_t offset);
bool vx_bf_mmap_memcpy(
    struct vx_bf_mmap *view, uint64_t offset, const void *bytes, size_t count);
void vx_bf_munmap(struct vx_bf_mmap *view);
size_t vx_bf_pread(vx_bf *bf, void *buffer, size_t count, uint64_t offset);

void vx_bf_type_set(vx_bf *bf, vx_bf_type type);
void vx_bf_class_set(vx_bf *bf, vx_bf_class c);
vx_bf_class vx_bf_class_get(const vx_bf *bf);
vx_dwarf_debug_class vx_bf_debug_class_get(const vx_bf *bf);
void vx_bf_entry_set(vx_bf *bf, uint64_t entry);
void vx_bf_link_map_set(vx_bf *bf, uint64_t link_map);
void vx_bf_build_set(vx_bf *bf, const uint8_t *bytes, size_t length);
void vx_bf_build_id_print(char *buffer, const vx_bf_build_id *id);
bool vx_bf_build_id_equal(const vx_bf_build_id *a, const vx_bf_build_id *b);
void vx_bf_copy_mapping(vx_bf *dst, const vx_bf *src);
uint64_t vx_bf_relocate(const vx_bf *bf);

vx_dwarf *vx_bf_dwarf(vx_bf *bf);
bool vx_bf_resolve_pc(
    vx_bf *bf, uint64_t pc, vx_dwarf_line *line, unsigned long flags);
bool vx_bf_resolve_frame(
    vx_bf *bf, struct vx_frame *frame, unsigned long flags);

void vx_bf_header_stat(vx_bf *bf, vx_bf_header_md *out);
bool vx_bf_segment_stat(vx_bf *bf, vx_bf_segment_md *out);
void vx_bf_segment_stat_deinit(vx_bf_segment_md *md);
vx_bf_section *vx_bf_get_text_section(vx_bf *bf);
const char *vx_bf_get_interp_path(vx_bf *bf);
char *vx_bf_shared_objects(vx_bf *bf, vx_so_resolver *resolver);
uint64_t vx_bf_debug_base(vx_bf *bf, vx_process *process);
bool vx_bf_map_iterator_init(
    vx_bf_map_iterator *it, vx_bf *bf, uint32_t *count);
vx_bf_iterator_result vx_bf_map_iterator_next(
    vx_bf_map_iterator *it, vx_bf_map *out);
bool vx_bf_note_iterator_init(vx_bf_note_iterator *it, vx_bf *bf);
vx_bf_iterator_result vx_bf_note_iterator_next(
    vx_bf_note_iterator *it, vx_bf_note *out);
void vx_bf_note_iterator_deinit(vx_bf_note_iterator *it);

// `flag`: VX_BF_CTORS and/or VX_BF_DTORS. The entries come constructors
// first, each the address the table holds.
void vx_bf_ctors_iterator_init(vx_bf_ctors_iterator *it, vx_bf *bf,
    struct vx_process *process, unsigned flag);
vx_bf_iterator_result vx_bf_ctors_iterator_next(
    vx_bf_ctors_iterator *it, vx_bf_ctors_entry *entry);
void vx_bf_ctors_iterator_deinit(vx_bf_ctors_iterator *it);
// One section as a JSON member: its name, then the format's fields.
void vx_bf_section_print(
    FILE *stream, vx_bf *bf, vx_bf_section *section, unsigned flags);

bool vx_bf_print(FILE *stream, vx_bf *bf, unsigned flags);

// Operating-system layer (Linux).
vx_bf *vx_os_bf_pair(vx_bf *bf, uint64_t flags);
vx_bf *vx_bf_pair_gnu(vx_bf *bf, uint64_t flags);
const char *const *vx_os_lib_paths(size_t *count);
bool vx_os_readexec(uint64_t pid, char *buffer, size_t size, vx_error *error);
struct vx_os_ld_link_offsets {
	uint32_t entry_size, map_offset, map_l_addr_offset, map_name_offset,
	    map_ld_offset, map_next_offset;
};
vx_os_ld_link_offsets vx_os_ld_link_offsets_get(void);
bool vx_os_tls_adjust(uint64_t tls_base, uint64_t *value);

// ELF adapter registration and its run-time path expansion.
bool vx_elf_init(void);
char *vx_elf_expand_rpath(vx_bf *bf, const char *list, bool *expanded);
