// The trace model: the in-memory form of one process snapshot, filled while
// a process is captured, written into a vkif file and rebuilt from one.
//
// Every text the model points to is owned by the record that points to it,
// so vexlund_deinit releases a model however it was filled. Lists are
// singly linked through `linkage`, in the order stated per list.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "vostrak/stat.h"
#include "vostrak/vostrak_array.h"

struct vx_target;
struct vx_process;
struct vx_frame;
struct vexlund;
struct vostrak_thread;
struct frame;
struct variable;
struct mm_address;

typedef enum vostrak_registers {
	VOSTRAK_REGISTER_RAX = 0,
	VOSTRAK_REGISTER_RDX = 1,
	VOSTRAK_REGISTER_RCX = 2,
	VOSTRAK_REGISTER_RBX = 3,
	VOSTRAK_REGISTER_RSI = 4,
	VOSTRAK_REGISTER_RDI = 5,
	VOSTRAK_REGISTER_RBP = 6,
	VOSTRAK_REGISTER_RSP = 7,
	VOSTRAK_REGISTER_R8 = 8,
	VOSTRAK_REGISTER_R9 = 9,
	VOSTRAK_REGISTER_R10 = 10,
	VOSTRAK_REGISTER_R11 = 11,
	VOSTRAK_REGISTER_R12 = 12,
	VOSTRAK_REGISTER_R13 = 13,
	VOSTRAK_REGISTER_R14 = 14,
	VOSTRAK_REGISTER_R15 = 15,
	VOSTRAK_REGISTER_RIP = 16,
	VOSTRAK_REGISTER_CS = 17,
	VOSTRAK_REGISTER_SS = 18,
	VOSTRAK_REGISTER_DS = 19,
	VOSTRAK_REGISTER_ES = 20,
	VOSTRAK_REGISTER_FS = 21,
	VOSTRAK_REGISTER_GS = 22,
	VOSTRAK_REGISTER_EFLAGS = 23,
	VOSTRAK_REGISTER_FP = 24,
	VOSTRAK_REGISTER_GENERIC = 24,
	VOSTRAK_REGISTER_SP = 25,
	VOSTRAK_REGISTER_IP = 26,
	VOSTRAK_REGISTER_COUNT = 27,
} vostrak_registers_t;

// Frame resolution flags (`r_s`).
enum : uint64_t {
	VOSTRAK_RS_OBJECT = 0x1,
	VOSTRAK_RS_SYMBOL = 0x2,
	VOSTRAK_RS_SOURCE = 0x4,
	VOSTRAK_RS_VARIABLES = 0x8,
};

// Frame flags.
enum : uint64_t {
	VOSTRAK_FRAME_INLINE = 0x1,
	VOSTRAK_FRAME_FAULT = 0x2,
	VOSTRAK_FRAME_GUESSED = 0x4,
	// A frame the program left by a tail call, found through the call
	// sites (gdb's "tailcall" frame); like an inline frame it shares its
	// caller's registers.
	VOSTRAK_FRAME_TAILCALL = 0x8,
};

// Variable state bits.
enum : uint16_t {
	VOSTRAK_VARIABLE_RESOLVED = 0x1,
	VOSTRAK_VARIABLE_FAULT = 0x2,
};

// Value hint bits: bit 0, the value was read as text; bit 8, that text is
// the value as gdb prints it (a character array or the text a pointer
// points to, every byte shown, escaped where not printable, runs of more
// than ten alike as <repeats N times>), to be shown as it stands.
#define VOSTRAK_HINT_STRING UINT64_C(1)
#define VOSTRAK_HINT_PRINTED UINT64_C(0x100)
// The value of a C++ reference: the node holds the referred-to value at
// the referred-to address, shown as "@address: value". A capture that
// marks a node so must retype it: the node's type is the reference's
// printed type ("reference(int)"), never the referred-to type. Nodes are
// shared by address and type (vostrak_mm_variable_get), so a marked node
// left with the referred-to type would be handed to a plain variable of
// that type at that address, which would then show as a reference.
#define VOSTRAK_HINT_REFERENCE UINT64_C(0x200)

// Value kinds, numbered as the debugging library numbers its variable
// types.
enum : uint32_t {
	VOSTRAK_VX_LL = 0,
	VOSTRAK_VX_ULL = 1,
	VOSTRAK_VX_FLT = 2,
	VOSTRAK_VX_DBL = 3,
	VOSTRAK_VX_LDBL = 4,
	VOSTRAK_VX_CFLT = 5,
	VOSTRAK_VX_CDBL = 6,
	VOSTRAK_VX_CLDBL = 7,
	VOSTRAK_VX_STRING = 8,
	VOSTRAK_VX_ENUM = 9,
	VOSTRAK_VX_TUPLE = 10,
	VOSTRAK_VX_ARRAY = 11,
	VOSTRAK_VX_BOTTOM = 12,
	VOSTRAK_VX_FUNCTION = 13,
	VOSTRAK_VX_REFERENCE = 14,
};

typedef struct gp_register {
	char *name;
	uint64_t value;
	bool set;
} gp_register_t;

typedef struct vkif_siginfo {
	int32_t num;
	int32_t code;
	uint64_t addr;
	uint64_t pid;
	uint64_t uid;
} vkif_siginfo_t;

typedef struct vostrak_variable_value {
	uint32_t vx_type;
	uint64_t vx_hint;
	union {
		int64_t ll;
		uint64_t ull;
		float flt;
		double dbl;
		long double ldbl;
		float cflt[2];
		double cdbl[2];
		long double cldbl[2];
		uint64_t reference;
	} value;
	char *str;
	bool free_str;
} vostrak_variable_value_t;

static_assert(sizeof(((vostrak_variable_value_t *)nullptr)->value) == 32);

// A value node, shared by every variable of one printed type at one
// address.
typedef struct mm_variable {
	struct mm_variable *mlinkage;
	uint64_t id;
	uint64_t n_bytes;
	char *type;
	char *type_base;
	struct mm_address *entry; // none for a node outside the map
	vostrak_array_t *vars;
	vostrak_variable_value_t value;
	vostrak_array_t *ancestors;
	uint64_t address;
	// A bit-field's place in the bytes at `address` (bit_size 0: the node
	// is no bit-field); kept in memory only, to tell apart the bit-fields
	// that share a storage unit.
	uint32_t bit_offset, bit_size;
	bool rmm; // held by the reverse map of a read file
} mm_variable_t;

typedef struct mm_address {
	uint64_t address;
	uint64_t n_vars;
	mm_variable_t *vars;
} mm_address_t;

typedef enum vostrak_variable_context_type {
	VK_VARIABLE_CONTEXT_FRAME = 0,
	VK_VARIABLE_CONTEXT_THREAD = 1,
	VK_VARIABLE_CONTEXT_VX = 2,
} vostrak_variable_context_type_t;

typedef struct vostrak_variable_context {
	vostrak_variable_context_type_t type;
	void *context;
	const char *obj_name;
	const char *cu_name;
} vostrak_variable_context_t;

typedef enum vostrak_variable_raw_type {
	VK_VARIABLE_RAW_SINT = 0,
	VK_VARIABLE_RAW_UINT = 1,
	VK_VARIABLE_RAW_STRING = 2,
	VK_VARIABLE_RAW_STRING_ARRAY = 3,
} vostrak_variable_raw_type_t;

typedef struct vostrak_variable_raw_interpreter {
	vostrak_variable_raw_type_t type;
	const char *name;
	uint64_t size;
} vostrak_variable_raw_interpreter_t;

typedef struct variable {
	mm_variable_t *node;
	uint64_t id;
	int64_t offset;
	struct variable *owner;
	vostrak_variable_context_t context;
	struct variable *linkage;
	uint32_t depth;
	uint16_t state;
	uint16_t fprm_offset;
	char *name;
	char *error;
	const vostrak_variable_raw_interpreter_t *raw;
} variable_t;

typedef struct global_variable_cu {
	char *name;
	vostrak_array_t variables;
} global_variable_cu_t;

typedef struct global_variable_object {
	char *name;
	vostrak_array_t cus;
} global_variable_object_t;

typedef struct global_variables {
	uint64_t n_variable;
	uint64_t n_cu;
	vostrak_array_t objects;
} global_variables_t;

typedef struct frame {
	uint64_t id;
	uint64_t r_s;
	struct {
		uint64_t address;
	} resolver;
	uint64_t flags;
	char *basename;
	char *symbol;
	char *directory;
	char *path;
	uint64_t line;
	uint64_t decl_line;
	struct {
		uint64_t fp, ip, sp;
		gp_register_t gps[VOSTRAK_REGISTER_COUNT];
	} registers;
	uint64_t n_variables;
	struct vx_frame *vx_frame;
	char *instruction;
	struct vostrak_thread *thread;
	vkif_siginfo_t si;
	variable_t *variables;
	struct frame *linkage;
} frame_t;

typedef struct thread_stat {
	pmodule_process_state_t state;
	char *name;
} thread_stat_t;

typedef struct vostrak_thread {
	uint64_t id;
	pid_t pid;
	pid_t tid;
	uint64_t n_frame;
	uint64_t n_k_frame;
	uint64_t flags;
	struct vexlund *vx;
	bool fault;
	bool basis;
	bool filter;
	thread_stat_t st;
	global_variables_t variables;
	frame_t *vexlund; // innermost first
	frame_t *kvexlund;
	struct vostrak_thread *linkage;
} vostrak_thread_t;

typedef struct kthread {
	pid_t tid;
	thread_stat_t st;
	uint64_t n_frame;
	struct vexlund *vx;
	frame_t *vexlund;
	struct kthread *linkage;
} kthread_t;

typedef struct classifier {
	char *name;
	size_t nlen; // with the NUL
	vostrak_array_objref_t objects;
} classifier_t;

typedef struct label {
	char *name;
	size_t nlen;
	uint64_t dlen;
	uint8_t *data;
	vostrak_array_objref_t objects;
} label_t;

typedef struct pmap_entry {
	uint64_t base;
	uint64_t length;
	uint32_t mode;
	char *path;
} pmap_entry_t;

typedef struct kv {
	char *key;
	union {
		char *s;
		uint64_t i;
	} value;
} kv_t;

typedef struct annotation {
	uint64_t obj_id;
	uint32_t type;
	char *text;
	char *json;
} annotation_t;

typedef enum signature_object_type {
	SOT_VARIABLE = 0,
	SOT_FRAME = 1,
	SOT_THREAD = 2,
	SOT_COMMENT = 3,
	SOT_MODULE = 4,
	SOT_SOURCE = 5,
	SOT_MAX = 6,
} signature_object_type_t;

typedef struct signature_object {
	char *d;
	signature_object_type_t t;
	struct signature_object *linkage;
} signature_object_t;

typedef struct signature {
	int32_t priority;
	char *key;
	signature_object_t *objs;
	char *json;
	uint8_t sha256[32];
} signature_t;

// An attached file read back from a section that does not decode: only
// its name (as far as it decodes) is known; the writer passes over it.
#define VOSTRAK_FILE_DAMAGED UINT32_C(0x80000000)

typedef struct vostrak_file {
	vostrak_file_metadata_t md;
	char *name;
	char *link;
	uint8_t *data; // none: the writer reads the file at `name`
	uint32_t flags;
} vostrak_file_t;

typedef struct vexlund {
	time_t time;
	uint32_t priority;
	char *application_name;
	char *resource_path;
	uint8_t uuid[16];
	pid_t pid;
	struct {
		bool set;
		uint64_t address;
		vostrak_array_t aliases;
	} fault;
	struct {
		uint32_t score;
		uint64_t possible;
	} quality;
	char path[4096];
	vostrak_stat_t st;
	uint32_t state;
	struct {
		struct {
			struct vx_target *target;
			struct vx_process *process;
		} vx;
	} source;
	int target;
	vostrak_array_t pmap;    // pmap_entry_t
	vostrak_array_t kv_ints; // kv_t, integer values
	uint64_t kvi_len;
	vostrak_array_t kv_strings; // kv_t, text values
	uint64_t kvs_len;
	vostrak_array_t tags; // texts
	uint64_t tags_len;
	vostrak_array_t annotations; // annotation_t
	signature_t *sig;
	vostrak_array_t classifiers; // classifier_t
	uint64_t cbytes;
	uint32_t classifier_n_children;
	vostrak_array_t labels; // label_t
	uint64_t lbytes;
	uint32_t label_n_children;
	vostrak_array_t attached_files; // vostrak_file_t
	uint32_t max_variable_depth;
	uint32_t nf_variable_depth;
	struct {
		vostrak_thread_t *other;
		vostrak_thread_t *fault;
		kthread_t *kernel;
		uint64_t n_fault;
		uint64_t n_other;
		uint64_t n_kernel;
	} thread;
	global_variables_t variables;
} vexlund_t;

// Releases everything a model owns (not the model record itself) and
// zero-fills it. Value nodes held by a handle's memory map or reverse map
// are the handle's and stay.
void vexlund_deinit(vexlund_t *vx);

// Appends a thread to the fault or the other list, keeping list order.
void vexlund_thread_append(vexlund_t *vx, vostrak_thread_t *t);
// Appends a frame to a thread's frame list (or kernel frame list).
void vostrak_thread_frame_append(vostrak_thread_t *t, frame_t *f, bool kernel);
// Appends a variable to a frame's variable list.
void frame_variable_append(frame_t *f, variable_t *v);
