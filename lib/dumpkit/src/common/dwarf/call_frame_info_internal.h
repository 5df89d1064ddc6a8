// Records shared by the call frame reader and its instruction interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/dwarf/call_frame_info.h"

namespace dwarf2reader {

// Entries are located by section offsets; every read goes through a cursor
// bounded by the entry's end.
struct CallFrameInfo::Entry {
	size_t offset = 0;
	EntryKind kind = kUnknown;
	size_t fields = 0;
	size_t instructions = 0;
	size_t end = 0;
	bool has_end = false;
	uint64_t id = 0;
	CIE *cie = nullptr;
};

struct CallFrameInfo::CIE : Entry {
	uint8_t version = 0;
	std::string augmentation;
	uint64_t code_alignment_factor = 0;
	int data_alignment_factor = 0;
	unsigned return_address_register = 0;
	bool has_z_augmentation = false;
	bool has_z_lsda = false;
	bool has_z_personality = false;
	bool has_z_signal_frame = false;
	DwarfPointerEncoding lsda_encoding = DW_EH_PE_omit;
	DwarfPointerEncoding personality_encoding = DW_EH_PE_omit;
	uint64_t personality_address = 0;
	DwarfPointerEncoding pointer_encoding = DW_EH_PE_absptr;
};

struct CallFrameInfo::FDE : Entry {
	uint64_t address = 0;
	uint64_t size = 0;
	uint64_t lsda_address = 0;
};

// Runs the CIE's and then the FDE's instructions for the FDE at `address`,
// reporting rules to `handler`; false when an instruction failed.
bool InterpretCallFrameInstructions(const uint8_t *buffer, ByteReader *reader,
    CallFrameInfo::Handler *handler, CallFrameInfo::Reporter *reporter,
    bool aarch64, const CallFrameInfo::CIE &cie, const CallFrameInfo::FDE &fde);

} // namespace dwarf2reader
