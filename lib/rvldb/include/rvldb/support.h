// Support pieces shared by the database frame, the column types and the
// query machine: lookup tables, text buffers, iterators, permutations, the
// MT19937-64 generator, the run-length encoder, escaping, positional I/O and
// histogram bins.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "rvldb/sb.h"

struct rvldb_error;
struct rvldb_value;

// Lookup table. Readers may index it while one writer grows it: growth
// publishes a new block and hands the old one to the deferred free, so a
// reader never sees a capacity that does not belong to its slots.
struct rvldb_lut_block {
	uint32_t capacity;
	std::atomic<void *> value[];
};

struct rvldb_lut {
	std::atomic<rvldb_lut_block *> block;
};

bool rvldb_lut_init(rvldb_lut *lut, uint32_t capacity);
bool rvldb_lut_grow(rvldb_lut *lut, uint32_t i);
// Grows for an appending writer: to at least 2 × capacity + 1.
bool rvldb_lut_grow_append(rvldb_lut *lut, uint32_t i);
void rvldb_lut_deinit(rvldb_lut *lut);

inline uint32_t
rvldb_lut_capacity(const rvldb_lut *lut)
{
	rvldb_lut_block *b = lut->block.load(std::memory_order_acquire);
	return b != nullptr ? b->capacity : 0;
}

inline void *
rvldb_lut_get(const rvldb_lut *lut, uint64_t i)
{
	rvldb_lut_block *b = lut->block.load(std::memory_order_acquire);
	if (b == nullptr || i >= b->capacity)
		return nullptr;
	return b->value[i].load(std::memory_order_acquire);
}

// The caller serialises writers and has grown the table to hold slot i.
inline void
rvldb_lut_set(rvldb_lut *lut, uint64_t i, void *p)
{
	lut->block.load(std::memory_order_relaxed)
	    ->value[i]
	    .store(p, std::memory_order_release);
}

// Text buffer.
struct rvldb_cbuf {
	struct {
		uint32_t read;
		uint32_t write;
	} cursor;
	const char *error;
	uint32_t capacity;
	char payload[];
};

rvldb_cbuf *rvldb_cbuf_create(uint32_t bytes);
void rvldb_cbuf_destroy(rvldb_cbuf *buffer);
bool rvldb_cbuf_reserve(rvldb_cbuf **buffer, size_t n);
bool rvldb_cbuf_append(rvldb_cbuf **buffer, const void *bytes, size_t length);
int rvldb_cbuf_printf(rvldb_cbuf **buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int rvldb_cbuf_vprintf(rvldb_cbuf **buffer, const char *format, va_list ap);
int rvldb_cbuf_print_value(rvldb_cbuf **buffer, const rvldb_value *value);
// Appends `text` JSON-escaped (without the surrounding quotes).
bool rvldb_cbuf_json_escape(rvldb_cbuf **buffer, const char *text);
// Appends a stored dictionary text (without the surrounding quotes).
// Dictionary texts are kept in the form they take inside a JSON string, so
// they are written as stored: only what would end or break the string is
// escaped (a double quote, a backslash that begins no JSON escape, control
// bytes).
bool rvldb_cbuf_json_stored(rvldb_cbuf **buffer, const char *text);

// Iterators over row numbers or indexes.
struct rvldb_iterator;
struct rvldb_iterator_iface {
	bool (*next)(rvldb_iterator *it, uint64_t *out);
	void (*free)(rvldb_iterator *it);
	void (*drop)(rvldb_iterator *it, uint64_t count);
};

struct rvldb_iterator {
	const rvldb_iterator_iface *iface;
	void *ctx;
};

struct rvldb_permutation;

rvldb_iterator *rvldb_iterator_range_create(
    uint64_t start, uint64_t stop, uint64_t step);
rvldb_iterator *rvldb_iterator_take_create(rvldb_iterator *chained, uint64_t n);
rvldb_iterator *rvldb_iterator_sb_create(rvldb_sb *sb);
rvldb_iterator *rvldb_iterator_permutation_create(
    rvldb_permutation *permutation);
// Releases the context and the iterator record.
void rvldb_iterator_destroy(rvldb_iterator *it);

// Permutations.
struct rvldb_permutation_key {
	uint64_t is_cached : 1;
	uint64_t is_null : 1;
	uint64_t reserved : 14;
	uint64_t index : 48;
	union {
		uint64_t u64;
		const char *string;
		const void *pointer;
	} cached_value;
};

struct rvldb_permutation {
	uint64_t n_keys;
	rvldb_permutation_key keys[];
};

typedef int rvldb_permutation_cmp_t(const rvldb_permutation_key *a,
    const rvldb_permutation_key *b, void *closure);

rvldb_permutation *rvldb_permutation_create(
    uint64_t capacity, rvldb_error *error);
rvldb_permutation *rvldb_permutation_create_sb(
    rvldb_sb *sb, rvldb_error *error);
void rvldb_permutation_destroy(rvldb_permutation *p);
bool rvldb_permutation_sort(rvldb_permutation *p, rvldb_permutation_cmp_t *cmp,
    void *closure, rvldb_error *error);
bool rvldb_permutation_partition(rvldb_permutation *p, uint64_t k,
    rvldb_permutation_cmp_t *cmp, void *closure, rvldb_error *error);
bool rvldb_permutation_partial_sort(rvldb_permutation *p, uint64_t offset,
    uint64_t limit, rvldb_permutation_cmp_t *cmp, void *closure,
    rvldb_error *error);

// MT19937-64.
struct rvldb_rand_mt64 {
	uint64_t array[312];
	uint32_t index;
};

void rvldb_rand_mt64_init(rvldb_rand_mt64 *g, uint64_t seed);
uint64_t rvldb_rand_mt64_get(rvldb_rand_mt64 *g);

// Run-length encoder of query results.
enum rvldb_rle_type {
	RVLDB_RLE_STRING = 0,
	RVLDB_RLE_U64 = 1,
};

enum : unsigned {
	RVLDB_RLE_COUNT_MINUS_ONE = 1,
	RVLDB_RLE_QUOTE = 2,
	RVLDB_RLE_NO_BRACKETS = 4,
	RVLDB_RLE_OWNED = 8,
	RVLDB_RLE_NUMBERS = 16,
	RVLDB_RLE_SEQUENCE = 32,
};

struct rvldb_encoder_rle {
	unsigned flags;
	rvldb_cbuf **cbuf;
	rvldb_rle_type type;
	union {
		char *string;
		uint64_t u64;
	} value;
	uint64_t count;
	uint64_t n_flushed;
};

bool rvldb_encoder_rle_init(
    rvldb_encoder_rle *e, rvldb_cbuf **buffer, unsigned flags);
bool rvldb_encoder_rle_encode_string(rvldb_encoder_rle *e, char *value);
bool rvldb_encoder_rle_encode_u64(rvldb_encoder_rle *e, uint64_t value);
void rvldb_encoder_rle_deinit(rvldb_encoder_rle *e);

// Escaping and positional I/O.
bool rvldb_escape_re(const char *text, char **out);
ssize_t rvldb_io_pread(int fd, void *buffer, size_t goal, off_t offset);
ssize_t rvldb_io_pwrite(int fd, const void *buffer, size_t goal, off_t offset);

// Column files opened when they are used. A database holds a handle per
// file for its life, but a descriptor only while the file is pinned and,
// after that, while the process-wide cache of open files has room: opening
// a file beyond the cache's bound closes the least recently used files no
// one has pinned. A pinned file is never closed. Descriptors thus follow
// what is being read and written, not how many databases are open. What a
// column maps stays mapped when its file is closed.
struct rvldb_file;

// A handle on `path`, not yet opened. `flags` are open(2)'s; O_CREAT
// applies to the first open only, so a file removed behind the database's
// back is an error when it is next used, not a new empty file.
rvldb_file *rvldb_file_new(const char *path, int flags, mode_t mode);
// Closes the descriptor if open; the file must not be pinned.
void rvldb_file_delete(rvldb_file *file);
// The file's descriptor, opened if it is not; the file stays open until
// as many unpins. -1 with errno set when it cannot be opened (EMFILE or
// ENFILE only after the cache gave back every idle descriptor it held).
int rvldb_file_pin(rvldb_file *file);
void rvldb_file_unpin(rvldb_file *file);
const char *rvldb_file_path(const rvldb_file *file);

// A pin for the life of a scope.
class rvldb_file_use {
public:
	explicit rvldb_file_use(rvldb_file *file)
	    : file_(file), fd_(file != nullptr ? rvldb_file_pin(file) : -1)
	{}
	~rvldb_file_use()
	{
		if (fd_ >= 0)
			rvldb_file_unpin(file_);
	}
	rvldb_file_use(const rvldb_file_use &) = delete;
	rvldb_file_use &operator=(const rvldb_file_use &) = delete;
	// -1 (errno set) when the file could not be opened.
	int
	fd() const
	{
		return fd_;
	}

private:
	rvldb_file *file_;
	int fd_;
};

// The cache's bound: how many column files stay open once no one uses
// them (pinned files may take it past the bound for as long as they are
// pinned). 0 keeps none open beyond their pins. The default is 64.
void rvldb_file_cache_bound_set(size_t bound);
size_t rvldb_file_cache_bound(void);
// Column files open now, pinned or idle.
size_t rvldb_file_cache_open(void);

// Fixed-width histogram bins.
struct rvldb_bin_u64 {
	uint32_t n_bucket;
	uint64_t interval;
	uint64_t low;
	uint64_t high;
	struct {
		uint64_t count;
	} bucket[];
};

bool rvldb_bin_u64_init(rvldb_bin_u64 **out, uint32_t buckets, uint64_t low,
    uint64_t high, rvldb_error *error);
void rvldb_bin_u64_record(rvldb_bin_u64 *bins, uint64_t value);
void rvldb_bin_u64_deinit(rvldb_bin_u64 *bins);
