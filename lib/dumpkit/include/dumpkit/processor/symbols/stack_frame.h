// One frame of a walked stack: where it was found, how far to trust it, and
// what the source-line resolver could tell about its instruction. The
// per-CPU frames of the walkers derive from it and add their CPU context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dumpkit/processor/minidump/block_cache.h"

namespace dumpkit {

class CodeModule;

// Frames take recycled blocks: a walk makes one a step, and the frames of
// a dump go with it.
class StackFrame : public Recycled {
public:
	enum FrameTrust : uint32_t {
		FRAME_TRUST_NONE = 0,
		FRAME_TRUST_SCAN = 1,
		FRAME_TRUST_CFI_SCAN = 2,
		FRAME_TRUST_FP = 3,
		FRAME_TRUST_CFI = 4,
		FRAME_TRUST_PREWALKED = 5,
		FRAME_TRUST_MODWALKED = 6,
		FRAME_TRUST_CONTEXT = 7,
	};

	// One inlined call level active at the frame's instruction.
	struct Inline {
		std::string name;
		std::string source_file_name;
		int32_t source_line = 0;
	};

	StackFrame() = default;
	virtual ~StackFrame() = default;

	virtual uint64_t
	ReturnAddress() const
	{
		return instruction;
	}

	uint64_t instruction = 0;
	const CodeModule *module = nullptr; // borrowed from a module list
	std::string function_name;
	uint64_t function_base = 0;
	std::string source_file_name;
	int32_t source_line = 0;
	uint64_t source_line_base = 0;
	FrameTrust trust = FRAME_TRUST_NONE;
	std::vector<Inline> inlines;
};

} // namespace dumpkit
