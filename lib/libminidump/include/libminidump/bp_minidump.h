// The dump model: one handle type over a processed minidump, a JSON crash
// report with supplied stacks or a PLCrashReporter report. A loader walks and
// symbolicates every thread against the symbol search roots; the readers
// then hand out crash information, system information, modules, threads and
// frames as plain records. Strings a reader copies belong to the caller and
// are released by the matching _deinit; borrowed texts live until
// bp_minidump_unload.
//
// Every failing operation returns false (or null) and fills the caller's
// bp_minidump_error; no exception crosses this interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libminidump/minidump_raw.h"

struct json_object;

typedef struct bp_minidump bp_minidump_t;
// A thread's call stack, borrowed from the dump.
typedef struct bp_minidump_callstack bp_minidump_callstack_t;

typedef struct bp_minidump_error {
	// Never freed: a static text, or (a refusal of bp_minidump_load
	// naming what it found) a text of the calling thread, valid until
	// its next load.
	const char *message;
	uint64_t error_code;
	// Set only where the input itself is refused: bytes that do not
	// read as a dump (its streams, their sizes, their values). Any
	// other failure (memory, a symbol store that could not be read, an
	// exception, the caller's arguments) leaves it false: the same
	// input may load on a later try.
	bool malformed;
} bp_minidump_error_t;

typedef enum BP_DUMP_TYPE {
	BP_DUMP_MINIDUMP = 0,
	BP_DUMP_JSON = 1,
	BP_DUMP_PLCRASHREPORTER = 2,
	BP_DUMP_COUNT = 3,
} BP_DUMP_TYPE;

typedef enum BP_CPU_ARCH {
	BP_CPU_X86 = 0,
	BP_CPU_X86_64 = 1,
	BP_CPU_ARM = 2,
	BP_CPU_ARM64 = 3,
	BP_CPU_MIPS = 4,
	BP_CPU_COUNT = 5, // any other CPU, or unknown
} BP_CPU_ARCH;

// Load flags of bp_minidump_load.
enum {
	BP_LOAD_FROM_MEMORY = 1,
	BP_LOAD_FROM_FILE = 2, // tested first: 3 loads from the file
	BP_LOAD_CRASHED_THREAD_ONLY = 4,
};

typedef enum bp_minidump_iterator_res {
	BP_MINIDUMP_ITER_OK = 0,
	BP_MINIDUMP_ITER_ERROR = 1,
	BP_MINIDUMP_ITER_DONE = 2,
} bp_minidump_iterator_res_t;

typedef enum bp_frame_trust {
	BP_FRAME_TRUST_NONE = 0,
	BP_FRAME_TRUST_SCAN = 1,
	BP_FRAME_TRUST_CFI_SCAN = 2,
	BP_FRAME_TRUST_FP = 3,
	BP_FRAME_TRUST_CFI = 4,
	BP_FRAME_TRUST_PREWALKED = 5,
	BP_FRAME_TRUST_MODWALKED = 6,
	BP_FRAME_TRUST_CONTEXT = 7,
	BP_FRAME_INLINE = 8,
} bp_frame_trust;

typedef struct bp_crashinfo {
	uint32_t time_date_stamp;
	uint32_t process_create_time;
	bool crashed;
	char *crash_reason;
	uint64_t crash_address;
	char *assertion;
	char *application;
} bp_crashinfo;

// Texts borrowed from the dump; any may be null for PLCrashReporter reports.
typedef struct bp_systeminfo {
	const char *os;
	const char *os_short;
	const char *os_version;
	const char *cpu;
	const char *cpu_info;
	int cpu_count;
} bp_systeminfo;

typedef struct bp_minidump_module_iterator {
	unsigned index;
	bp_minidump_t *dump;
} bp_minidump_module_iterator;

typedef struct bp_minidump_module {
	uint64_t base_address;
	uint64_t size;
	char *code_file;
	char *code_identifier;
	char *debug_file;
	char *debug_identifier;
	char *version;
	bool no_symbol;
} bp_minidump_module;

// A module with its texts borrowed from the dump (never null, valid until
// bp_minidump_unload): nothing to release.
typedef struct bp_minidump_module_view {
	uint64_t base_address;
	uint64_t size;
	const char *code_file;
	const char *code_identifier;
	const char *debug_file;
	const char *debug_identifier;
	bool no_symbol;
} bp_minidump_module_view;

// Register contexts in the Windows layouts. CONTEXT32 and CONTEXT64 are laid
// out byte for byte like the minidump's x86 and amd64 contexts.
typedef struct FLOATING_SAVE_AREA32 {
	uint32_t ControlWord, StatusWord, TagWord, ErrorOffset, ErrorSelector,
	    DataOffset, DataSelector;
	uint8_t RegisterArea[80];
	uint32_t Cr0NpxState;
} FLOATING_SAVE_AREA32;

typedef struct CONTEXT32 {
	uint32_t ContextFlags;
	uint32_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
	FLOATING_SAVE_AREA32 FloatSave;
	uint32_t SegGs, SegFs, SegEs, SegDs;
	uint32_t Edi, Esi, Ebx, Edx, Ecx, Eax;
	uint32_t Ebp, Eip, SegCs, EFlags, Esp, SegSs;
	uint8_t ExtendedRegisters[512];
} CONTEXT32;

typedef struct M128A {
	uint64_t Low;
	int64_t High;
} M128A;

typedef struct CONTEXT64 {
	uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
	uint32_t ContextFlags;
	uint32_t MxCsr;
	uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
	uint32_t EFlags;
	uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
	uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
	uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
	uint64_t Rip;
	uint8_t FltSave[512];
	M128A VectorRegister[26];
	uint64_t VectorControl;
	uint64_t DebugControl;
	uint64_t LastBranchToRip, LastBranchFromRip, LastExceptionToRip,
	    LastExceptionFromRip;
} CONTEXT64;

typedef struct CONTEXT_ARM {
	uint32_t ContextFlags;
	uint32_t R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12;
	uint32_t Sp, Lr, Pc, Cpsr, Fpscr, Padding;
	union {
		M128A Q[16];
		uint64_t D[32];
		uint32_t S[32];
	};
	uint32_t Bvr[8];
	uint32_t Bcr[8];
	uint32_t Wvr[1];
	uint32_t Wcr[1];
	uint32_t Padding2[2];
} CONTEXT_ARM;

typedef struct CONTEXT_ARM64 {
	uint32_t ContextFlags;
	uint32_t Cpsr;
	union {
		struct {
			uint64_t X0, X1, X2, X3, X4, X5, X6, X7, X8, X9, X10,
			    X11, X12, X13, X14, X15;
			uint64_t X16, X17, X18, X19, X20, X21, X22, X23, X24,
			    X25, X26, X27, X28, Fp, Lr;
		};
		uint64_t X[31];
	};
	uint64_t Sp;
	uint64_t Pc;
	M128A V[32];
	uint32_t Fpcr;
	uint32_t Fpsr;
	uint32_t Bcr[8];
	uint64_t Bvr[8];
	uint32_t Wcr[2];
	uint64_t Wvr[2];
} CONTEXT_ARM64;

typedef struct CONTEXT_MIPS {
	uint32_t ContextFlags;
	uint32_t S0, S1, S2, S3, S4, S5, S6, S7, Gp, Sp, Fp, Ra;
} CONTEXT_MIPS;

typedef struct bp_minidump_thread_iterator {
	unsigned index;
	bp_minidump_t *dump;
} bp_minidump_thread_iterator;

typedef struct bp_minidump_thread {
	bool fault;
	uint32_t tid;
	union {
		CONTEXT64 context64;
		CONTEXT32 context32;
		CONTEXT_ARM context_arm;
		CONTEXT_ARM64 context_arm64;
		CONTEXT_MIPS context_mips;
	};
	bp_minidump_callstack_t *callstack;
} bp_minidump_thread_t;

// Registers known for one frame, each set with an availability mask whose
// bits follow the register order below.
enum REGISTER_AVAIL {
	REGISTER_IP = 1,
	REGISTER_SP = 2,
	REGISTER_BP = 4,
	REGISTER_AX = 8,
	REGISTER_BX = 16,
	REGISTER_CX = 32,
	REGISTER_DX = 64,
	REGISTER_SI = 128,
	REGISTER_DI = 256,
};
enum REGISTER_AVAIL_64 {
	REGISTER_64_AX = 1,
	REGISTER_64_DX = 2,
	REGISTER_64_CX = 4,
	REGISTER_64_BX = 8,
	REGISTER_64_SI = 16,
	REGISTER_64_DI = 32,
	REGISTER_64_BP = 64,
	REGISTER_64_SP = 128,
	REGISTER_64_R8 = 1 << 8,
	REGISTER_64_R9 = 1 << 9,
	REGISTER_64_R10 = 1 << 10,
	REGISTER_64_R11 = 1 << 11,
	REGISTER_64_R12 = 1 << 12,
	REGISTER_64_R13 = 1 << 13,
	REGISTER_64_R14 = 1 << 14,
	REGISTER_64_R15 = 1 << 15,
	REGISTER_64_IP = 1 << 16,
};
enum ARM_REGISTER_AVAIL {
	ARM_REGISTER_FP = 1 << 11,
	ARM_REGISTER_SP = 1 << 13,
	ARM_REGISTER_LR = 1 << 14,
	ARM_REGISTER_PC = 1 << 15,
};
// ARM64_REGISTER_AVAIL: x<n> is 1 << n; pc (x32) has no bit in the 32-bit mask.
enum MIPS_REGISTER_AVAIL {
	MIPS_REGISTER_S0 = 1,
	MIPS_REGISTER_GP = 256,
	MIPS_REGISTER_SP = 512,
	MIPS_REGISTER_FP = 1024,
	MIPS_REGISTER_RA = 2048,
	MIPS_REGISTER_PC = 4096,
};

typedef union registers {
	struct {
		uint32_t ip, sp, bp, ax, bx, cx, dx, si, di;
		uint32_t flags;
	} x86;
	struct {
		uint64_t ax, dx, cx, bx, si, di, bp, sp, r8, r9, r10, r11, r12,
		    r13, r14, r15, ip;
		uint32_t flags;
	} x86_64;
	struct {
		uint32_t r[16];
		uint32_t flags;
	} arm;
	struct {
		uint64_t x[33];
		uint32_t flags;
	} arm64;
	struct {
		uint32_t s0, s1, s2, s3, s4, s5, s6, s7, gp, sp, fp, ra;
		uint32_t flags;
	} mips;
} registers;

typedef struct bp_minidump_frame_iterator {
	unsigned index;      // physical frame
	unsigned inline_idx; // next inline entry of that frame
	unsigned total_idx;  // records produced so far
	bp_minidump_callstack_t *callstack;
	bp_minidump_t *dump;
} bp_minidump_frame_iterator;

typedef struct bp_minidump_frame {
	int frame_index;
	int inline_index;
	int stack_index;
	bool heuristic;
	bp_frame_trust trust;
	// Texts lent by the dump: valid until it is unloaded (null when the
	// frame has none, the module's name "" for a module without one).
	const char *function_name;
	const char *module_name;
	const char *debug_id;
	const char *source_file_name;
	int source_line;
	uint64_t source_line_base;
	uint64_t instruction_address;
	uint64_t function_base;
	uint64_t module_base;
	registers regs;
} bp_minidump_frame;

typedef struct bp_peb_info {
	char **env_var;
	size_t env_var_count;
	size_t _capacity;
} bp_peb_info;

// Process-wide set-up, at start-up before any load.
// verbose: the symbolication diagnostics are collected (per thread, bounded,
// never read) instead of dropped, and quiet, the INFO lines are not even
// built; either way they leave the process's standard streams alone.
void bp_minidump_init(bool verbose);
// The pointer is kept: the caller keeps the text alive while dumps load.
void bp_symbol_download_path_set(const char *path);

// Forgets the symbol files read so far under the symbol roots beginning
// with root_prefix: a store made later under the same paths starts
// without them.
void bp_minidump_symbols_forget(const char *root_prefix);

// A symbol resolver may be kept across loads (it keeps the symbols of the
// modules it loaded, keyed by debug identifier): one load at a time uses
// it, and it is dropped when the symbols it was loaded from change.
void *bp_minidump_resolver_create();
void bp_minidump_resolver_delete(void *resolver);
// How many modules' symbols the resolver holds.
size_t bp_minidump_resolver_module_count(void *resolver);

// flag: BP_LOAD_FROM_MEMORY or BP_LOAD_FROM_FILE, plus
// BP_LOAD_CRASHED_THREAD_ONLY. A memory load keeps pointing into `object`,
// which must stay alive and unchanged until bp_minidump_unload.
bool bp_minidump_load_with_resolver(const char *dumpfile, const void *object,
    size_t objsize, const char **paths, unsigned num_path, bp_minidump_t **dump,
    unsigned flag, void *cached_resolver, bp_minidump_error_t *be);
bool bp_minidump_load(const char *dumpfile, const void *object, size_t objsize,
    const char **paths, unsigned num_path, bp_minidump_t **dump, unsigned flag,
    bp_minidump_error_t *be);
// Exactly one of jsonfile, memory (with memory_len) and obj; obj stays the caller's.
bool bp_minidump_load_json_with_resolver(const char *jsonfile,
    const void *memory, size_t memory_len, struct json_object *obj,
    unsigned num_path, const char **paths, void *cached_resolver,
    bp_minidump_t **dumpp, bp_minidump_error_t *be);
// Exactly one of dumpfile (mapped, and held by the record) and object with
// objsize (kept alive and unchanged by the caller until unload).
// cached_resolver and flag are accepted and unused: every load uses a
// resolver of its own and walks every thread.
bool bp_minidump_load_plcrash_with_resolver(const char *dumpfile,
    const void *object, size_t objsize, unsigned num_path, const char **paths,
    void *cached_resolver, unsigned flag, bp_minidump_t **dump,
    bp_minidump_error_t *be);
bool bp_minidump_unload(bp_minidump_t *dump);

BP_CPU_ARCH bp_minidump_cpu_arch(const bp_minidump_t *dump);
BP_DUMP_TYPE bp_minidump_type(const bp_minidump_t *dump);

bool bp_minidump_crashinfo_get(bp_minidump_t *dump, bp_crashinfo *crashinfo);
void bp_minidump_crashinfo_deinit(bp_crashinfo *crashinfo);
bool bp_minidump_systeminfo_get(bp_minidump_t *dump, bp_systeminfo *sysinfo);

void bp_minidump_module_iterator_init(
    bp_minidump_module_iterator *itr, bp_minidump_t *dump);
bp_minidump_iterator_res_t bp_minidump_module_iterator_next(
    bp_minidump_module_iterator *itr, bp_minidump_module *m);
void bp_minidump_module_deinit(bp_minidump_module *module);
// The next module as bp_minidump_module_iterator_next gives it, its texts
// borrowed instead of copied (no version).
bp_minidump_iterator_res_t bp_minidump_module_iterator_view(
    bp_minidump_module_iterator *itr, bp_minidump_module_view *m);

void bp_minidump_thread_iterator_init(
    bp_minidump_thread_iterator *itr, bp_minidump_t *dump);
bp_minidump_iterator_res_t bp_minidump_thread_iterator_next(
    bp_minidump_thread_iterator *itr, bp_minidump_thread_t *thread);
uint32_t bp_minidump_thread_count(bp_minidump_t *dump);

void bp_minidump_frame_iterator_init(bp_minidump_frame_iterator *itr,
    bp_minidump_callstack_t *call_stack, bp_minidump_t *dump);
bp_minidump_iterator_res_t bp_minidump_frame_iterator_next(
    bp_minidump_frame_iterator *itr, bp_minidump_frame *fr);
void bp_minidump_frame_deinit(bp_minidump_frame *frame);

const char *bp_minidump_exception_classifier(bp_minidump_t *dump);
bool bp_minidump_peb_info_get(bp_minidump_t *dump, bp_peb_info *pebinfo);
void bp_minidump_peb_info_deinit(bp_peb_info *pebinfo);
bool bp_minidump_lx_status(
    bp_minidump_t *dump, minidump_lx_status *lxs, bp_minidump_error_t *be);
