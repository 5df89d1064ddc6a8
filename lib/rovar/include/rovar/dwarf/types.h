// Types built from DWARF type DIEs, and variables whose values are read
// through the expression machine.
#pragma once
#include <string>

#include <cstdint>

#include "rovar/dwarf/expr.h"

struct vx_type;
struct vx_frame;

enum vx_type_kind {
	VX_TYPE_KIND_BOTTOM = 0,
	VX_TYPE_KIND_ENUM = 1,
	VX_TYPE_KIND_POINTER = 2,
	VX_TYPE_KIND_ALIAS = 3,
	VX_TYPE_KIND_TUPLE = 4,
	VX_TYPE_KIND_ARRAY = 5,
	VX_TYPE_KIND_BASE = 6,
	VX_TYPE_KIND_FUNCTION = 7,
	VX_TYPE_KIND_QUALIFIER = 8,
};
enum vx_type_tuple_type {
	VX_TYPE_TUPLE_STRUCT = 0,
	VX_TYPE_TUPLE_UNION = 1,
	VX_TYPE_TUPLE_CLASS = 2,
	VX_TYPE_TUPLE_INTERFACE = 3,
};
enum vx_type_lang { VX_TYPE_LANG_C = 0, VX_TYPE_LANG_CPP = 1 };

// Qualifier bits.
enum : uint32_t {
	VX_TYPE_VOLATILE = 0x1,
	VX_TYPE_CONST = 0x2,
	VX_TYPE_RESTRICT = 0x4,
	VX_TYPE_SHARED = 0x8,
	VX_TYPE_MUTABLE = 0x10,
	VX_TYPE_PRIVATE = 0x20,
};

struct vx_type_key {
	bool type_unit;
	uint64_t offset;
};
struct vx_type_enum {
	const char *label;
	int64_t value;
};
struct vx_type_tuple {
	uint32_t qualifiers;
	const char *label;
	uint64_t offset;
	vx_type *type;
	vx_dwarf_die *die;
};
struct vx_type_parent {
	vx_type *type;
	vx_dwarf_attr_pair offset;
};
struct vx_type_arr {
	uint32_t depth;
	vx_type *type;
	vx_type_arr *dim;
	uint32_t start, end, block;
	// A bound the frame holds (a variable or parameter it refers to,
	// or an expression), or none: `count` when it gives the number of
	// elements rather than the last index. Such a type's `end` is 0;
	// a variable of it reads its lengths in its frame
	// (vx_variable_value gives it a type of those lengths).
	vx_dwarf_attr_pair ub;
	bool count;
};
struct vx_type_encoding {
	uint32_t value;
	uint16_t n_bit;
	uint16_t n_bit_offset;
};

struct vx_type {
	vx_type_key key;
	struct {
		vx_type_kind kind;
	} h;
	uint32_t ref;
	vx_dwarf_die *die;
	const char *name;
	uint32_t qualifiers;
	vx_type *base;
	struct {
		vx_type *target;
		struct {
			vx_type_enum *map;
			uint32_t length;
		} en;
		struct {
			vx_type_tuple_type type;
			struct {
				vx_type_tuple *field;
				uint32_t length;
			} fields;
			struct {
				vx_type_parent *parent;
				uint32_t length;
			} parents;
		} tpl;
		vx_type_arr arr;
	} k;
	vx_type_encoding encoding;
	char *pp;
	vx_dwarf *dwarf;
};

bool vx_dwarf_type_init(vx_dwarf *dwarf);
void vx_dwarf_type_destroy(vx_dwarf *dwarf);
bool vx_dwarf_type_get(vx_type **out, vx_dwarf *dwarf,
    const vx_dwarf_attr_pair *location, vx_dwarf_die *root);
// The type of a DIE: its own DW_AT_type, else its declaration reference's, else
// its abstract origin's.
vx_type *vx_dwarf_die_type_get(vx_dwarf_die *die);
vx_type *vx_type_base(vx_type *type);
uint64_t vx_type_sizeof(vx_type *type);
vx_type *vx_type_deref(vx_type *type);
vx_type *vx_type_bottom(void);
// Whether an enumeration's values are signed: by its underlying type, else
// its encoding (signed without either).
bool vx_type_enum_signed(const vx_type *t);
// Whether a type (through typedefs and qualifiers) is a C++ reference
// (lvalue or rvalue), which reads as the address it refers to.
bool vx_type_is_reference(vx_type *t);
// How many lexical blocks of its function enclose a local variable (0: the
// function's own body); of two locals of one name the deeper one hides
// the other.
unsigned vx_variable_scope_depth(const struct vx_variable *v);
// A pointer to a member function as a debugger shows it: a virtual one by
// its method ("&virtual Base::get(int)"), "NULL" when it is null; false
// for any other variable or when a virtual method is not found.
// A pointer to a non-virtual member function shows the function's address
// and its symbol ("0x401136 <Pair::sum(int)>").
struct vx_process;
bool vx_variable_member_function(
    struct vx_variable *v, struct vx_process *p, std::string *out);
// A pointer to a data member as a debugger shows it ("&Pair::second",
// "NULL" when it is null); false for any other variable or when no member
// starts at its offset.
bool vx_variable_member_data(struct vx_variable *v, std::string *out);
// The first `n` bytes of a variable's value, from wherever it lives: its
// memory, or the bytes composed of its pieces or its constant; false when
// any of them is not known.
bool vx_variable_bytes(struct vx_variable *v, struct vx_process *p,
    void *out, uint64_t n);
// An integer wider than 64 bits (__int128) in decimal; false for any
// other variable or when its bytes cannot be read.
bool vx_variable_wide_integer(
    struct vx_variable *v, struct vx_process *p, std::string *out);
// A half-precision float (_Float16) as a debugger prints it (five
// significant digits); false for any other variable or when its bytes
// cannot be read.
bool vx_variable_small_float(
    struct vx_variable *v, struct vx_process *p, std::string *out);
const char *vx_type_pp(vx_type *type, vx_type_lang lang);

// The definition of a declaration, from the type cache of the asset
// files; none when no cache knows it.
vx_dwarf_die *vx_tc_lookup(
    vx_dwarf *dwarf, vx_dwarf_die *declaration, vx_dwarf **found);

// Variables.
enum vx_variable_type {
	VX_VARIABLE_TYPE_LL = 0,
	VX_VARIABLE_TYPE_ULL = 1,
	VX_VARIABLE_TYPE_FLT = 2,
	VX_VARIABLE_TYPE_DBL = 3,
	VX_VARIABLE_TYPE_LDBL = 4,
	VX_VARIABLE_TYPE_CFLT = 5,
	VX_VARIABLE_TYPE_CDBL = 6,
	VX_VARIABLE_TYPE_CLDBL = 7,
	VX_VARIABLE_TYPE_STRING = 8,
	VX_VARIABLE_TYPE_ENUM = 9,
	VX_VARIABLE_TYPE_TUPLE = 10,
	VX_VARIABLE_TYPE_ARRAY = 11,
	VX_VARIABLE_TYPE_BOTTOM = 12,
	VX_VARIABLE_TYPE_FUNCTION = 13,
	VX_VARIABLE_TYPE_REFERENCE = 14,
};
enum vx_variable_accessibility {
	VX_VARIABLE_ACCESS_NONE = 0,
	VX_VARIABLE_ACCESS_PUBLIC = 1,
	VX_VARIABLE_ACCESS_PROTECTED = 2,
	VX_VARIABLE_ACCESS_PRIVATE = 3,
};
enum vx_variable_context_type {
	VX_VARIABLE_CONTEXT_FRAME = 0,
	VX_VARIABLE_CONTEXT_THREAD = 1,
	VX_VARIABLE_CONTEXT_PROCESS = 2,
};
enum : uint64_t {
	VX_VARIABLE_HINT_STRING = 0x1,
	VX_VARIABLE_HINT_PARAMETER = 0x2,
	VX_VARIABLE_STATE_FAILED = 0x1,
	VX_VARIABLE_STATE_READ = 0x2,
};

struct vx_variable;
struct vx_variable_tuple {
	vx_variable *variable;
	uint32_t length;
	uint32_t capacity;
};

struct vx_variable {
	vx_variable *parent;
	uint32_t inheritance_offset;
	uint32_t fprm_offset;
	uint32_t qualifiers;
	uint64_t hint;
	uint64_t base;
	uint64_t offset;
	uint64_t state;
	bool tls;
	uint32_t bit_offset, bit_size;
	vx_variable_accessibility accessibility;
	vx_type *type;
	const char *name;
	uint64_t address;
	uint64_t reference;
	struct {
		unsigned flags;
		vx_dwarf_attr_pair value;
	} location;
	struct {
		vx_variable_context_type type;
		void *context; // vx_frame, vx_thread or vx_process
		const char *obj_name, *cu_name;
	} context;
	vx_dwarf_die *die;
	vx_dwarf *dwarf;
	uint64_t c_base;
	struct {
		vx_variable_type type;
		union {
			int64_t ll;
			uint64_t ull;
			float flt;
			double dbl;
			long double ldbl;
			float cflt[2];
			double cdbl[2];
			long double cldbl[2];
			vx_type_enum enm;
			vx_variable_tuple tpl;
		} v;
	} value;
	uint64_t override_address;
	vx_error error;
	vx_variable *next;
	// A value no single place holds (its location is made of pieces):
	// its bytes composed by the library, shared with its members and
	// owned by the variable that composed them; `composed_at` is this
	// variable's first byte in them.
	struct vx_variable_composed *composed;
	uint64_t composed_at;
};

struct vx_variable_array_iterator {
	uint32_t end;
	vx_variable *array;
	vx_type_arr *arr;
	uint32_t offset;
	uint32_t base;
};
enum vx_variable_array_action {
	VX_VARIABLE_ARRAY_END = 0,
	VX_VARIABLE_ARRAY_VALUE = 1,
	VX_VARIABLE_ARRAY_NEST = 2,
};

bool vx_variable_value(vx_variable *v);
int64_t vx_variable_enum(vx_variable *v, const char **label);
uint64_t vx_variable_sizeof(vx_variable *v);
vx_unwind_cursor *vx_variable_cursor(vx_variable *v);
vx_process *vx_variable_process(vx_variable *v);
vx_thread *vx_variable_thread(vx_variable *v);
const char *vx_variable_cu_name(vx_variable *v);
const char *vx_variable_obj_name(vx_variable *v);
ssize_t vx_variable_strncpy(char *buffer, vx_variable *v, size_t limit);
bool vx_variable_strnchr(vx_variable *v, size_t limit, char c, size_t *match);
bool vx_variable_deref_at(
    vx_variable *out, vx_variable *v, uint64_t address, vx_error *error);
bool vx_variable_type_deref_at(
    vx_variable *out, vx_variable *v, vx_type *t, uint64_t address);
bool vx_variable_deref(vx_variable *out, vx_variable *v, vx_error *error);
bool vx_variable_xderef(
    vx_variable *out, vx_variable *v, uint64_t n, vx_error *error);
bool vx_variable_xderef_mask(vx_variable *out, vx_variable *v, uint64_t n,
    uint64_t mask, vx_error *error);
bool vx_variable_array_length(vx_variable *array, uint32_t *length);
bool vx_variable_array_iterator_init(
    vx_variable_array_iterator *it, vx_variable *array);
vx_variable_array_action vx_variable_array_iterate(
    vx_variable_array_iterator *it, vx_variable *element, uint32_t *offset);
bool vx_variable_array_iterator_nest(
    vx_variable_array_iterator *n, vx_variable_array_iterator *parent);
vx_variable *vx_variable_member_get(vx_variable *v, const char *name);
void vx_variable_deinit(vx_variable *v);
void vx_variable_destroy(vx_variable *v);

// Walks a BSD <sys/queue.h> list that lives in the target's memory. The head
// variable's value must be loaded; `le_name` / `tqe_name` names the entry's
// link member. The callback gets each entry (loaded, valid for the call
// only); false from it stops the walk with failure. An absent head member
// or a null first pointer is an empty list.
typedef bool list_foreach_cb(vx_variable *entry, void *arg, vx_error *error);
typedef bool tqh_foreach_cb(vx_variable *entry, void *arg, vx_error *error);
bool vx_list_foreach(vx_variable *lh, const char *le_name, list_foreach_cb *cb,
    void *arg, vx_error *error);
bool vx_tailq_foreach(vx_variable *tqh, const char *tqe_name,
    tqh_foreach_cb *cb, void *arg, vx_error *error);

// The frame record as variables read it: the rest belongs to frame
// resolution and the unwinders.
struct vx_frame {
	const char *name;
	unsigned line;
	uint64_t flags;
	struct {
		uint64_t file, line;
	} il;
	uint64_t cfa;
	uint64_t frame_base;
	uint32_t fprm;
	vx_unwind_cursor cursor;
	vx_frame *inlined;
	vx_variable *variables;
	vx_frame *next, *previous;
	vx_error error;
	vx_frame *parent;
};
