// The journal's on-disk pieces: record frames, segment and checkpoint file
// names, checkpoint and metastore contents (README.md describes them).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "journal/jlog.h"

namespace jlog_format {

constexpr const char *kMetastore = "metastore";
constexpr size_t kMetastoreSize = 16;
constexpr uint32_t kMetastoreMagic = 0x4c4e524a; // "JRNL"
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kRecordMagic = 0x4345524a; // "JREC"
constexpr size_t kRecordHeaderSize = 16;
constexpr size_t kCheckpointSize = 12;
constexpr size_t kDefaultSegmentSize = 4u << 20;
// Hex-encoded subscriber names must fit a file name with their prefix.
constexpr size_t kMaxSubscriberName = 120;
constexpr size_t kMaxPath = 4000;

uint32_t crc32c(uint32_t crc, const void *data, size_t len);

std::string segment_name(uint32_t log);
bool parse_segment_name(const char *name, uint32_t *log);
std::string checkpoint_name(const std::string &subscriber);
bool parse_checkpoint_name(const char *name, std::string *subscriber);

void encode_checkpoint(const jlog_id &id, uint8_t out[kCheckpointSize]);
bool decode_checkpoint(const uint8_t in[kCheckpointSize], jlog_id *id);
void encode_metastore(uint8_t out[kMetastoreSize]);
bool check_metastore(const uint8_t in[kMetastoreSize]);

// Appends header and payload of one record.
void frame_record(
    const void *message, uint32_t length, std::vector<uint8_t> *out);
// Scans records from offset `from` up to `size`, stopping at the first one
// that is incomplete or damaged; appends the offset of each valid record to
// offsets (when given) and returns where valid data ends.
uint64_t scan_valid_end(
    int fd, uint64_t from, uint64_t size, std::vector<uint64_t> *offsets);
// Reads and checks the record at off into payload.
bool read_record(
    int fd, uint64_t off, uint32_t *len, std::vector<uint8_t> *payload);

const char *error_text(jlog_err err);

// What a reader knows of one segment: the offsets of its valid records.
struct segment_index {
	uint32_t log = 0;
	int fd = -1;
	uint64_t end = 0;
	std::vector<uint64_t> offsets;

	void
	reset()
	{
		if (fd >= 0)
			close(fd);
		fd = -1;
		end = 0;
		offsets.clear();
	}
	~segment_index() { reset(); }
};

} // namespace jlog_format
