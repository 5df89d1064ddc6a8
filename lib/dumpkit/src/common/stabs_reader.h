// Reader of STABS debugging entries (an ELF .stab section with its string
// section, or a Mach-O symbol table): reports compilation units, functions,
// source lines and section-defined external symbols to a StabsHandler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dumpkit/byte_cursor.h"

namespace dumpkit {

class StabsHandler {
public:
	virtual ~StabsHandler() = default;
	// Strings point into the string section and stay valid as long as it;
	// a source file keeps one pointer while it stays current.
	virtual bool
	StartCompilationUnit(
	    const char *name, uint64_t address, const char *build_directory)
	{
		return true;
	}
	virtual bool
	EndCompilationUnit(uint64_t address)
	{
		return true;
	}
	virtual bool
	StartFunction(const std::string &name, uint64_t address)
	{
		return true;
	}
	virtual bool
	EndFunction(uint64_t address)
	{
		return true;
	}
	virtual bool
	Line(uint64_t address, const char *filename, int number)
	{
		return true;
	}
	virtual bool
	Extern(const std::string &name, uint64_t address)
	{
		return true;
	}
	virtual void Warning(const char *format, ...)
	    __attribute__((format(printf, 2, 3))) = 0;
};

class StabsReader {
public:
	// value_size is 4 or 8.
	StabsReader(const uint8_t *stab, size_t stab_size,
	    const uint8_t *stabstr, size_t stabstr_size, bool big_endian,
	    size_t value_size, bool unitized, StabsHandler *handler);

	// False as soon as a handler operation returns false.
	bool Process();

private:
	struct Entry {
		bool at_end = true;
		size_t index = 0;
		size_t name_offset = 0;
		uint8_t type = 0;
		uint8_t other = 0;
		int16_t descriptor = 0;
		uint64_t value = 0;
	};
	struct Line {
		uint64_t address;
		const char *filename;
		int number;
	};

	void Next();
	const char *SymbolString();
	bool ProcessCompilationUnit();
	bool ProcessFunction();

	ByteCursor cursor_;
	size_t value_size_;
	Entry entry_;
	size_t next_index_ = 0;
	const char *strings_ = nullptr;
	size_t strings_size_ = 0;
	std::string owned_strings_; // only when the section lacks a final NUL
	bool unitized_;
	StabsHandler *handler_;
	size_t string_offset_ = 0;
	size_t next_cu_string_offset_ = 0;
	const char *current_source_file_ = nullptr;
	std::vector<Line> queued_lines_;
};

} // namespace dumpkit
