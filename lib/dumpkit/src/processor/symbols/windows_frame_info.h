// Windows stack-walk data for one code address: the binary or text form of a
// "STACK WIN" record, or just a function's parameter size. The x86 walker
// reads it; whoever receives one from a resolver owns it.
#pragma once

#include <cstdint>
#include <string>

namespace dumpkit {

struct WindowsFrameInfo {
	enum StackInfoTypes : int32_t {
		STACK_INFO_FPO = 0,
		STACK_INFO_TRAP = 1,
		STACK_INFO_TSS = 2,
		STACK_INFO_STANDARD = 3,
		STACK_INFO_FRAME_DATA = 4,
		STACK_INFO_LAST = 5,
		STACK_INFO_UNKNOWN = -1,
	};
	enum Validity : int32_t {
		VALID_NONE = 0,
		VALID_PARAMETER_SIZE = 1,
		VALID_ALL = -1,
	};

	StackInfoTypes type_ = STACK_INFO_UNKNOWN;
	int32_t valid = VALID_NONE;
	uint32_t prolog_size = 0;
	uint32_t epilog_size = 0;
	uint32_t parameter_size = 0;
	uint32_t saved_register_size = 0;
	uint32_t local_size = 0;
	uint32_t max_stack_size = 0;
	bool allocates_base_pointer = false;
	std::string program_string;
};

} // namespace dumpkit
