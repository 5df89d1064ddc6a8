// Writes SYMB files (versions 1, 2 and 3) from a module described the way a
// text symbol file describes it: records in file order, with the text
// loader's rules for duplicates, empty and overlapping ranges applied here,
// so that a SYMB file and the text it came from answer every lookup alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dumpkit/common/pooled_name.h"

namespace dumpkit {

struct SymbSource {
	struct File {
		int32_t id;
		std::string name;
	};
	struct Line {
		uint64_t address, size;
		int32_t file, line;
	};
	struct Inline {
		uint64_t address, size;
		int32_t file, line;
		uint64_t caller;
		std::string name;
	};
	struct Function {
		PooledName
		    name; // pooled in `names` when described from a module
		uint64_t address, size;
		int32_t parameter_size;
		std::vector<Line> lines;
		std::vector<Inline> inlines;
	};
	struct Public {
		std::string name;
		uint64_t address;
		int32_t parameter_size;
	};
	// One "STACK WIN" record; `type` is a StackInfoTypes value, 0 to 4.
	struct FrameInfo {
		int32_t type;
		uint64_t rva, code_size;
		uint32_t prolog_size, epilog_size, parameter_size,
		    saved_register_size;
		uint32_t local_size, max_stack_size;
		bool allocates_base_pointer;
		std::string program_string;
	};
	struct CfiInitial {
		uint64_t address, size;
		std::string rules;
	};
	struct CfiDelta {
		uint64_t address;
		std::string rules;
	};
	struct Section {
		uint64_t virtaddr, rawsize;
	};

	std::string os, arch, debug_id, debug_file, code_id, code_file;
	// Keeps the pooled function names alive.
	std::shared_ptr<const NamePool> names;
	std::vector<File> files;
	std::vector<Function> functions;
	std::vector<Public> publics;
	std::vector<FrameInfo> frame_info;
	std::vector<CfiInitial> cfi_initial;
	std::vector<CfiDelta> cfi_delta;
	std::vector<Section>
	    sections; // ascending addresses; written from version 2
};

// Fills `out` with the SYMB form of `source`. Records SYMB cannot express
// (addresses beyond 32 bits, ranges that wrap at 2^32, frame-info nesting
// deeper than readers accept) are left out, as are those the text loader
// would not store. False only for an unknown version.
bool SymbWrite(const SymbSource &source, uint32_t version, std::string *out);

} // namespace dumpkit
