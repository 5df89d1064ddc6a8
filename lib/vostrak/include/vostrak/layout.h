// The vkif container: a 330-byte header holding a table of twelve sections,
// the table's payloads back to back in table order, then a chain of optional
// sections (attached files, the tool's log), each a section entry followed
// by its data. Every integer is little-endian and unaligned, and structures
// are stored byte for byte: the records below are packed and are read and
// written as the file's bytes on this (little-endian) host.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
    "vkif records are stored in host byte order");

#define VKIF_MAGIC "JOXE"
#define VKIF_VERSION 2
#define VKIF_HEADER_SIZE 330
#define VKIF_SECTION_SIZE 20

typedef enum vkif_section_id {
	VKIF_SECTION_SIGNATURE_JSON = 0,
	VKIF_SECTION_SYMBOLS = 1,
	VKIF_SECTION_CLASSIFIERS = 2,
	VKIF_SECTION_LABELS = 3,
	VKIF_SECTION_TAGS = 4,
	VKIF_SECTION_KV_STRINGS = 5,
	VKIF_SECTION_KV_INTS = 6,
	VKIF_SECTION_METADATA = 7,
	VKIF_SECTION_MEMMAP = 8,
	VKIF_SECTION_VX_SUMMARY = 9,
	VKIF_SECTION_VX_VERBOSE = 10,
	VKIF_SECTION_ANNOTATIONS = 11,
	VKIF_SECTION_MAX = 12,
} vkif_section_id_t;

// Id of the globals entry inside a verbose thread section.
#define VKIF_SECTION_VERBOSE_GLOBAL 0

typedef enum vkif_chain_section_id {
	VKIF_SECTION_CHAIN_FILE = 0,
	VKIF_SECTION_CHAIN_LOGS = 1,
	VKIF_SECTION_CHAIN_MAX = 2,
} vkif_chain_section_id_t;

typedef enum vkif_compression {
	VKIF_COMPRESSION_NONE = 0,
	VKIF_COMPRESSION_BZIP2 = 1,
	VKIF_COMPRESSION_SNAPPY = 2,
} vkif_compression_t;

typedef enum vkif_format {
	VKIF_FORMAT_RAW = 0,
	VKIF_FORMAT_PROTOBUF = 1,
} vkif_format_t;

// One section entry: in the table, at the head of every chained section and
// as the globals entry of a verbose thread section. `start_byte` is the
// payload's file offset in the table, the next chained entry's file offset
// in the chain (0 for the last), and the globals blob's offset from the
// start of its thread section.
typedef struct __attribute__((packed)) vkif_section {
	uint16_t id;
	uint8_t compression;
	uint8_t format;
	uint64_t start_byte;
	uint64_t len;
} vkif_section_t;

typedef struct __attribute__((packed)) vkif_header {
	char magic[4];
	uint16_t version;
	uint32_t priority;
	uint64_t time;
	uint64_t quality; // a 32-bit score, zero-extended
	uint8_t uuid[16];
	uint8_t sig[32]; // SHA-256 of the call-stack signature, zero when none
	vkif_section_t section_table[VKIF_SECTION_MAX];
	uint64_t chain_start;
	uint8_t padding[8];
} vkif_header_t;

// Thread sections (summary and verbose) start with this header, followed by
// the fault threads' extents, the other threads' extents and, in a verbose
// section with global variables, the globals entry.
typedef struct __attribute__((packed)) vkif_vx_section_header {
	uint64_t header_len;
	uint64_t n_fault_threads;
	uint64_t n_other_threads;
} vkif_vx_section_header_t;

typedef struct __attribute__((packed)) vkif_vx_section {
	uint64_t tid;
	uint64_t start_byte; // from the start of the thread section
	uint64_t len;
	uint64_t uncompressed_len;
} vkif_vx_section_t;

// Head of a SYMBOLS record; the symbol text follows.
typedef struct __attribute__((packed)) vkif_symbol_header {
	uint64_t id;
	uint8_t fault;
} vkif_symbol_header_t;

// Head of a LABELS record's data; the name text comes before it.
typedef struct __attribute__((packed)) vkif_label_header {
	uint64_t data_len;
} vkif_label_header_t;

// Metadata block of an attached file, after its name and link target.
typedef struct __attribute__((packed)) vostrak_file_metadata {
	uint64_t uid;
	uint64_t gid;
	uint64_t size;
	int64_t atime;
	int64_t mtime;
	int64_t ctime;
	uint16_t mode;
	uint8_t reserved[6];
} vostrak_file_metadata_t;

static_assert(sizeof(vkif_section_t) == VKIF_SECTION_SIZE);
static_assert(sizeof(vkif_header_t) == VKIF_HEADER_SIZE);
static_assert(offsetof(vkif_header_t, time) == 10);
static_assert(offsetof(vkif_header_t, sig) == 42);
static_assert(offsetof(vkif_header_t, section_table) == 74);
static_assert(offsetof(vkif_header_t, chain_start) == 314);
static_assert(sizeof(vkif_vx_section_header_t) == 24);
static_assert(sizeof(vkif_vx_section_t) == 32);
static_assert(sizeof(vkif_symbol_header_t) == 9);
static_assert(sizeof(vostrak_file_metadata_t) == 56);

// Fills in the offsets of a file about to be written: the table's start
// bytes (payloads back to back from the end of the header, in table order),
// `chain_start`, and each chained entry's link to the next. `chain` holds
// the n_chain chained entries in file order with their `len` set.
void vkif_layout_compute(
    vkif_header_t *header, vkif_section_t *chain, size_t n_chain);
