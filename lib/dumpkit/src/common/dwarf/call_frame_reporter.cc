// The warning lines of the call frame reader.
#include <cstdio>

#include "common/dwarf/call_frame_info.h"
#include "dumpkit/log.h"

namespace dwarf2reader {

// The kind is known once the id field has been read, so failures in the prologue pass kUnknown and
// print as "entry". The casts here and below match %llx on platforms where uint64_t is unsigned
// long.
void
CallFrameInfo::Reporter::Incomplete(uint64_t offset, EntryKind kind)
{
	::dumpkit::LogWarning(
	    "%s: CFI %s at offset 0x%llx in '%s': entry ends early\n",
	    filename_.c_str(), KindName(kind),
	    static_cast<unsigned long long>(offset), section_.c_str());
}

// Start calls this when the terminator's end lies before the section's end, and then stops without
// reading the rest.
void
CallFrameInfo::Reporter::EarlyEHTerminator(uint64_t offset)
{
	::dumpkit::LogWarning("%s: CFI at offset 0x%llx in '%s': saw "
	                      "end-of-data marker before end of section "
	                      "contents\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str());
}

// The second number is the CIE's computed section offset, not the stored field. In .eh_frame a
// 32-bit distance reaching back before the section start therefore shows as a value near 2^64.
void
CallFrameInfo::Reporter::CIEPointerOutOfRange(
    uint64_t offset, uint64_t cie_offset)
{
	::dumpkit::LogWarning("%s: CFI frame description entry at offset "
	                      "0x%llx in '%s': CIE pointer is out of "
	                      "range: 0x%llx\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), static_cast<unsigned long long>(cie_offset));
}

// The offset was within range and a prologue could be read there, but it belongs to an FDE or a
// terminator. The FDE that named it is skipped.
void
CallFrameInfo::Reporter::BadCIEId(uint64_t offset, uint64_t cie_offset)
{
	::dumpkit::LogWarning("%s: CFI frame description entry at offset "
	                      "0x%llx in '%s': CIE pointer does not point "
	                      "to a CIE: 0x%llx\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), static_cast<unsigned long long>(cie_offset));
}

// Raised for version 4 CIEs, which state their address size, when it differs from the reader's.
// The uint8_t is promoted to int, so %d prints a number and not a character.
void
CallFrameInfo::Reporter::UnexpectedAddressSize(
    uint64_t offset, uint8_t address_size)
{
	::dumpkit::LogWarning("%s: CFI frame description entry at offset "
	                      "0x%llx in '%s': CIE specifies unexpected "
	                      "address size: %d\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), address_size);
}

// Any nonzero size in a version 4 CIE leads here, because the FDE fields are read without a
// segment selector.
void
CallFrameInfo::Reporter::UnexpectedSegmentSize(
    uint64_t offset, uint8_t segment_size)
{
	::dumpkit::LogWarning("%s: CFI frame description entry at offset "
	                      "0x%llx in '%s': CIE specifies unexpected "
	                      "segment size: %d\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), segment_size);
}

// Versions 1 to 4 are read, so 0 and 5 both end up here, and nothing after the version byte is
// parsed.
void
CallFrameInfo::Reporter::UnrecognizedVersion(uint64_t offset, int version)
{
	::dumpkit::LogWarning("%s: CFI frame description entry at offset "
	                      "0x%llx in '%s': CIE specifies unrecognized "
	                      "version: %d\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), version);
}

// Two cases share this line: a nonempty string that does not start with 'z', and an unknown letter
// after it. The whole string is printed, so the letter at fault has to be picked out by eye.
void
CallFrameInfo::Reporter::UnrecognizedAugmentation(
    uint64_t offset, const std::string &aug)
{
	::dumpkit::LogWarning("%s: CFI frame description entry at offset "
	                      "0x%llx in '%s': CIE specifies unrecognized "
	                      "augmentation: '%s'\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), aug.c_str());
}

// The byte given for 'L', 'P' or 'R' names no known format or base. For example, 0x05 fails
// because its low four bits match no format in ValidEncoding.
void
CallFrameInfo::Reporter::InvalidPointerEncoding(
    uint64_t offset, uint8_t encoding)
{
	::dumpkit::LogWarning("%s: CFI common information entry at offset "
	                      "0x%llx in '%s': 'z' augmentation specifies "
	                      "invalid pointer encoding: 0x%02x\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), encoding);
}

// The encoding is well formed but cannot be resolved, such as 0x20, text-relative, when
// SetTextBase was not called. For 'R' and 'P' this comes up while the CIE is read, for 'L' while
// an FDE is, and the offset is the CIE's in both cases.
void
CallFrameInfo::Reporter::UnusablePointerEncoding(
    uint64_t offset, uint8_t encoding)
{
	::dumpkit::LogWarning(
	    "%s: CFI common information entry at offset 0x%llx in '%s': 'z' "
	    "augmentation specifies "
	    "a pointer encoding for which we have no base address: 0x%02x\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), encoding);
}

// DW_CFA_restore returns a register to the rule set by the CIE's initial instructions, so within
// those instructions there is nothing to go back to. No kind is passed, as the entry can be
// nothing but a CIE.
void
CallFrameInfo::Reporter::RestoreInCIE(uint64_t offset, uint64_t insn_offset)
{
	::dumpkit::LogWarning("%s: CFI common information entry at offset "
	                      "0x%llx in '%s': the DW_CFA_restore "
	                      "instruction at offset 0x%llx cannot be used in "
	                      "a common information entry\n",
	    filename_.c_str(), static_cast<unsigned long long>(offset),
	    section_.c_str(), static_cast<unsigned long long>(insn_offset));
}

// The kind and first offset identify the entry whose instructions were running, and the second
// offset identifies the instruction.
void
CallFrameInfo::Reporter::BadInstruction(
    uint64_t offset, EntryKind kind, uint64_t insn_offset)
{
	::dumpkit::LogWarning("%s: CFI %s at offset 0x%llx in section '%s': "
	                      "the instruction at offset 0x%llx is "
	                      "unrecognized\n",
	    filename_.c_str(), KindName(kind),
	    static_cast<unsigned long long>(offset), section_.c_str(),
	    static_cast<unsigned long long>(insn_offset));
}

// Some instructions change part of the CFA rule; DW_CFA_def_cfa_offset, for instance, keeps the
// register and replaces the offset, which has no meaning before a full rule exists.
void
CallFrameInfo::Reporter::NoCFARule(
    uint64_t offset, EntryKind kind, uint64_t insn_offset)
{
	::dumpkit::LogWarning(
	    "%s: CFI %s at offset 0x%llx in section '%s': the instruction at "
	    "offset 0x%llx assumes "
	    "that a CFA rule has been set, but none has been set\n",
	    filename_.c_str(), KindName(kind),
	    static_cast<unsigned long long>(offset), section_.c_str(),
	    static_cast<unsigned long long>(insn_offset));
}

// Each DW_CFA_restore_state needs an earlier DW_CFA_remember_state that has not been popped yet.
void
CallFrameInfo::Reporter::EmptyStateStack(
    uint64_t offset, EntryKind kind, uint64_t insn_offset)
{
	::dumpkit::LogWarning("%s: CFI %s at offset 0x%llx in section '%s': "
	                      "the DW_CFA_restore_state instruction at "
	                      "offset 0x%llx should pop a saved state from the "
	                      "stack, but the stack is empty\n",
	    filename_.c_str(), KindName(kind),
	    static_cast<unsigned long long>(offset), section_.c_str(),
	    static_cast<unsigned long long>(insn_offset));
}

// Differs from EmptyStateStack in that a saved state does exist, but it holds no CFA rule while
// the current state has one.
void
CallFrameInfo::Reporter::ClearingCFARule(
    uint64_t offset, EntryKind kind, uint64_t insn_offset)
{
	::dumpkit::LogWarning(
	    "%s: CFI %s at offset 0x%llx in section '%s': the "
	    "DW_CFA_restore_state instruction at "
	    "offset 0x%llx would clear the CFA rule in effect\n",
	    filename_.c_str(), KindName(kind),
	    static_cast<unsigned long long>(offset), section_.c_str(),
	    static_cast<unsigned long long>(insn_offset));
}

// The limit is not among the arguments, so the line points to the instruction that reached it
// without giving a number.
void
CallFrameInfo::Reporter::TooManyRules(
    uint64_t offset, EntryKind kind, uint64_t insn_offset)
{
	::dumpkit::LogWarning(
	    "%s: CFI %s at offset 0x%llx in section '%s': the instruction at "
	    "offset 0x%llx needs "
	    "more saved states or register rules than are kept\n",
	    filename_.c_str(), KindName(kind),
	    static_cast<unsigned long long>(offset), section_.c_str(),
	    static_cast<unsigned long long>(insn_offset));
}

} // namespace dwarf2reader
