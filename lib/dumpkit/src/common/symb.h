// SYMB: the binary, memory-mappable form of one module's symbol data.
//
// A SYMB file is used in place: records hold file offsets, tables are sorted
// for binary search and strings live in one string table. All integers are
// little-endian and records keep their natural alignment, so the structs below
// are the file layout exactly. They describe the format for writers; readers
// never cast mapped bytes to them but copy one record at a time through
// SymbImage, which checks every access against the buffer's length.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dumpkit/byte_cursor.h"

static_assert(std::endian::native == std::endian::little,
    "SYMB records are read by copying little-endian bytes");

namespace dumpkit {

constexpr char kSymbMagic[4] = {'S', 'Y', 'M', 'B'};

struct symb_header_metadata {
	char magic[4];
	uint32_t version;
};

struct symb_header_v1 {
	symb_header_metadata metadata;
	uint64_t os;
	uint64_t arch;
	uint64_t debug_id;
	uint64_t debug_file;
	uint64_t code_id;
	uint64_t code_file;
	uint64_t string_table;
	uint64_t string_table_size;
	uint64_t files;
	uint64_t file_count;
	uint64_t functions;
	uint64_t function_count;
	uint64_t public_functions;
	uint64_t public_function_count;
	uint64_t windows_frame_info;
	uint64_t windows_frame_info_count;
	uint64_t cfi_initial_rules;
	uint64_t cfi_initial_rule_count;
	uint64_t cfi_delta_rules;
	uint64_t cfi_delta_rule_count;
};

struct symb_header_v2 {
	symb_header_v1 v1;
	uint64_t sections;
	uint64_t section_count;
};

using symb_header = symb_header_v2;

struct symb_file {
	int32_t index;
	uint32_t padding;
	uint64_t name;
};

struct symb_func {
	uint64_t name;
	uint32_t address;
	uint32_t size;
	int32_t parameter_size;
	uint32_t line_count;
	uint64_t lines;
};

struct symb_func_inline {
	symb_func func;
	uint32_t inline_count;
	uint32_t padding;
	uint64_t inlines;
};

struct symb_line {
	uint32_t address;
	uint32_t size;
	int32_t source_file_id;
	int32_t line;
};

struct symb_inline {
	uint32_t address;
	uint32_t size;
	int32_t source_file_id;
	int32_t line;
	uint32_t caller;
	uint32_t __padding;
	uint64_t name;
};

struct symb_public {
	uint64_t name;
	uint32_t address;
	int32_t parameter_size;
};

struct symb_window_frame_info {
	int32_t type;
	int32_t valid;
	uint16_t prolog_size;
	uint16_t epilog_size;
	uint16_t parameter_size;
	uint16_t saved_register_size;
	uint32_t local_size;
	uint32_t max_stack_size;
	uint32_t allocates_base_pointer;
	uint32_t padding;
	uint64_t program_string;
};

struct symb_nested_window_frame_info {
	symb_window_frame_info wfi;
	uint32_t base;
	uint32_t address; // last covered address, inclusive
	uint64_t map;
	uint64_t map_count;
};

struct symb_cfi_rule {
	uint32_t base;
	uint32_t size;
	uint64_t rule;
};

struct symb_cfi_delta_rule {
	uint32_t address;
	uint32_t padding;
	uint64_t rule;
};

struct symb_section {
	uint64_t virtaddr;
	uint64_t rawsize;
};

static_assert(sizeof(symb_header_v1) == 168 && sizeof(symb_header_v2) == 184);
static_assert(sizeof(symb_file) == 16 && sizeof(symb_func) == 32 &&
    sizeof(symb_func_inline) == 48);
static_assert(sizeof(symb_line) == 16 && sizeof(symb_inline) == 32 &&
    sizeof(symb_public) == 16);
static_assert(sizeof(symb_window_frame_info) == 40 &&
    sizeof(symb_nested_window_frame_info) == 64);
static_assert(sizeof(symb_cfi_rule) == 16 &&
    sizeof(symb_cfi_delta_rule) == 16 && sizeof(symb_section) == 16);

// The five frame-info roots, indexed like StackInfoTypes.
constexpr uint64_t kSymbFrameInfoRoots = 5;
constexpr uint32_t kSymbFrameInfoFPO = 0;
constexpr uint32_t kSymbFrameInfoFrameData = 4;
// Frame-info trees deeper than this are refused: lookups recurse per level.
constexpr unsigned kSymbMaxFrameInfoDepth = 64;

inline uint64_t
SymbHeaderSize(uint32_t version)
{
	return version >= 2 ? sizeof(symb_header_v2) : sizeof(symb_header_v1);
}
inline uint64_t
SymbFunctionRecordSize(uint32_t version)
{
	return version >= 3 ? sizeof(symb_func_inline) : sizeof(symb_func);
}

// Bounds-checked, copy-per-record view of a SYMB buffer. Every accessor fails
// (or yields an empty string) rather than reading outside [data, data + size).
class SymbImage {
public:
	SymbImage() = default;
	SymbImage(const void *data, uint64_t size)
	    : data_(static_cast<const uint8_t *>(data)), size_(size)
	{}

	const uint8_t *
	data() const
	{
		return data_;
	}
	uint64_t
	size() const
	{
		return size_;
	}

	template <typename T>
	bool
	Record(uint64_t offset, T *out) const
	{
		if (!data_ || !RangeFits(offset, sizeof(T), size_))
			return false;
		memcpy(out, data_ + offset, sizeof(T));
		return true;
	}
	// Record `index` of a table of `stride`-byte records at `table`.
	template <typename T>
	bool
	Element(uint64_t table, uint64_t index, uint64_t stride, T *out) const
	{
		uint64_t at, off;
		if (!CheckedMul(index, stride, &off) ||
		    !CheckedAdd(table, off, &at))
			return false;
		return Record(at, out);
	}
	// The NUL-terminated string at `offset`; empty when it does not end inside.
	std::string_view
	String(uint64_t offset) const
	{
		if (!data_ || offset >= size_)
			return {};
		const void *nul = memchr(data_ + offset, 0, size_ - offset);
		if (!nul)
			return {};
		return std::string_view(
		    reinterpret_cast<const char *>(data_ + offset),
		    static_cast<const uint8_t *>(nul) - (data_ + offset));
	}
	bool Header(symb_header *out, uint32_t *version) const;

private:
	const uint8_t *data_ = nullptr;
	uint64_t size_ = 0;
};

// True when the data begins with the SYMB magic. Text symbol data must never
// begin so: a text buffer is freed after loading, while SYMB data is read in
// place for as long as its module lives, so suppliers refuse such "text".
inline bool
symb_has_magic(const void *data, size_t size)
{
	return data && size >= sizeof kSymbMagic &&
	    memcmp(data, kSymbMagic, sizeof kSymbMagic) == 0;
}

// Checks a whole SYMB file held at `base` (an address) of `size` bytes. Reads
// only, allocates nothing, and refuses anything a reader could not follow
// safely: strings that do not end inside the string table's span, tables that
// run past the buffer (sums checked for wrap), frame-info trees that are too
// deep, cyclic or share children.
bool symb_validate(uint64_t base, uint64_t size);

// Buffers known to have passed symb_validate and never to change or go away
// while the process lives (the symbol supplier's mappings of SYMB files,
// which are never unmapped): a resolver loading one for every dump checks
// it once, when it is mapped, not each time.
void symb_validated_add(const void *base, size_t size);
bool symb_validated(const void *base, size_t size);

// Rewrites every offset of a private, writable copy into a pointer
// (base + offset). False at the first offset above size; the buffer is then
// partly converted and must be discarded.
bool symb_relocate(uint64_t base, uint64_t size);

// Validates and relocates `in_buffer`, then reports the module's debug file
// and the address range its sections span (outputs untouched without sections).
bool symb_default_map(char *in_buffer, size_t in_buffer_size,
    std::string &debug_file, uint64_t &base_address, uint64_t &size);

// Marks the open file as used now (access time only); errors are ignored.
void symb_touch(int fd);

} // namespace dumpkit
