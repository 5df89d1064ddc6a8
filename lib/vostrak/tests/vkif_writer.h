// Test-side writer of vkif trace files, built from the container layout:
// raw string sections, protobuf sections in any compression, thread
// sections and chained files and logs. Hostile files are made by editing
// the header or the bytes afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vkif.pb-c.h"
#include "vostrak/layout.h"

namespace vkif_test {

// Initialises the library with the C library's allocator; quiet drops
// every message.
bool init(uint64_t max_decompressed = 0, bool quiet = false);

// The decoded-size cap of the fuzz targets: far above what their seeds decode
// to, low enough that a payload that expands up to it stays a small
// allocation (larger ones cost an mmap and its page faults on every input).
constexpr uint64_t kFuzzMaxDecompressed = 64 << 10;

std::string compress(vkif_compression_t c, const std::string &raw);
std::string pack(const ProtobufCMessage *m);

// A metadata message with a distinct value in every statistic (field n
// holds 1000 + n), uname texts "sys", "node", ... and anything `edit` sets.
std::string metadata_message(const std::function<void(Metadata *)> &edit = {});

class Writer {
public:
	Writer();

	Writer &signature(const std::string &json);
	Writer &symbol(uint64_t id, uint8_t fault, const std::string &name);
	Writer &classifier(const std::string &name);
	Writer &label(const std::string &name, const std::string &data);
	Writer &tag(const std::string &tag);
	Writer &kv(const std::string &key, const std::string &value);
	Writer &kv_int(const std::string &key, int64_t value);
	// A protobuf section (metadata, memmap, annotations) holding one encoded
	// message, compressed as asked.
	Writer &message(vkif_section_id_t id, const std::string &encoded,
	    vkif_compression_t c);
	Writer &summary_thread(
	    uint64_t tid, bool fault, const std::string &encoded);
	Writer &verbose_thread(uint64_t tid, bool fault,
	    const std::string &encoded, vkif_compression_t c);
	Writer &verbose_globals(
	    const std::string &encoded, vkif_compression_t c);
	Writer &attach(const std::string &name, const std::string &link,
	    const std::string &content, vkif_compression_t c);
	Writer &logs(
	    const std::vector<std::string> &texts, vkif_compression_t c);
	// Any chained element, payload as stored.
	Writer &chained(uint16_t id, uint8_t compression, uint8_t format,
	    const std::string &payload);
	// Replaces a table entry's payload and fields as stored.
	Writer &section(unsigned index, uint16_t id, uint8_t compression,
	    uint8_t format, const std::string &payload);

	std::string bytes() const;
	// File offset of chained element i in bytes().
	uint64_t chain_offset(size_t i) const;

	vkif_header_t header{};

private:
	struct Blob {
		uint64_t tid;
		bool fault;
		std::string stored;
		uint64_t uncompressed_len;
	};
	struct Chained {
		vkif_section_t entry;
		std::string payload;
	};
	std::string thread_section(
	    const std::vector<Blob> &blobs, const Blob *globals) const;

	std::string raw_[VKIF_SECTION_MAX];
	bool fixed_[VKIF_SECTION_MAX] = {};
	std::vector<Blob> summary_, verbose_;
	bool has_globals_ = false;
	Blob globals_{};
	vkif_compression_t verbose_compression_ = VKIF_COMPRESSION_NONE;
	std::vector<Chained> chain_;
};

} // namespace vkif_test
