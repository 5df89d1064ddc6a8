// Reader of one DWARF 2-5 line-number program: runs the state machine and
// reports directories, files and rows (each row when the next row of its
// sequence arrives, so it knows its length). Version 5 headers describe
// their directory and file entries by formats; their names may live in
// .debug_line_str or .debug_str, which the caller supplies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/dwarf/bytereader.h"

namespace dwarf2reader {

struct LineInfoHeader {
	uint64_t total_length = 0;
	uint16_t version = 0;
	uint64_t prologue_length = 0;
	uint8_t min_insn_length = 0;
	bool default_is_stmt = false;
	int8_t line_base = 0;
	uint8_t line_range = 0;
	uint8_t opcode_base = 0;
	std::vector<uint8_t> std_opcode_lengths;
};

struct LineStateMachine {
	explicit LineStateMachine(bool default_is_stmt)
	{
		Reset(default_is_stmt);
	}
	void
	Reset(bool default_is_stmt)
	{
		file_num = 1;
		address = 0;
		line_num = 1;
		column_num = 0;
		is_stmt = default_is_stmt;
		basic_block = false;
		end_sequence = false;
	}
	uint32_t file_num;
	uint64_t address;
	uint32_t line_num;
	uint32_t column_num;
	bool is_stmt;
	bool basic_block;
	bool end_sequence;
};

class LineInfoHandler {
public:
	virtual ~LineInfoHandler() = default;
	virtual void
	DefineDir(const std::string &name, uint32_t dir_num)
	{}
	virtual void
	DefineFile(const std::string &name, int32_t file_num, uint32_t dir_num,
	    uint64_t mod_time, uint64_t length)
	{}
	virtual void
	AddLine(uint64_t address, uint64_t length, uint32_t file_num,
	    uint32_t line_num, uint32_t column_num)
	{}
};

class LineInfo {
public:
	// The byte reader's address size must already be set.
	LineInfo(const uint8_t *buffer, uint64_t buffer_length,
	    ByteReader *reader, LineInfoHandler *handler)
	    : handler_(handler), reader_(reader), buffer_(buffer),
	      buffer_length_(buffer_length)
	{}
	virtual ~LineInfo() = default;

	// The string sections version 5 entries may point into.
	void
	SetStringSections(const uint8_t *str, uint64_t str_length,
	    const uint8_t *line_str, uint64_t line_str_length)
	{
		str_ = str, str_length_ = str_length, line_str_ = line_str,
		line_str_length_ = line_str_length;
	}

	// Reads the program; returns the bytes it occupies (0 when abandoned).
	uint64_t Start();

	// Executes the opcode at the start of `c` (bounded by the program end);
	// false with *ok false when its operands run past the end. True when the
	// opcode completes a row.
	static bool ProcessOneOpcode(ByteReader *reader,
	    LineInfoHandler *handler, const LineInfoHeader &header,
	    dumpkit::ByteCursor *c, LineStateMachine *lsm, bool *ok);

private:
	bool ReadHeader(dumpkit::ByteCursor *c);
	// The directory or file table of a version 5 header; `files` selects
	// which is reported.
	bool ReadEntryTable(dumpkit::ByteCursor *c, bool files);
	bool ReadEntryString(
	    dumpkit::ByteCursor *c, uint64_t form, std::string_view *out);
	bool SkipEntryForm(dumpkit::ByteCursor *c, uint64_t form);

	LineInfoHandler *handler_;
	ByteReader *reader_;
	LineInfoHeader header_;
	const uint8_t *buffer_;
	uint64_t buffer_length_;
	uint64_t after_header_ = 0;
	const uint8_t *str_ = nullptr, *line_str_ = nullptr;
	uint64_t str_length_ = 0, line_str_length_ = 0;
};

} // namespace dwarf2reader
