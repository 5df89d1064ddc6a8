// Reader of DWARF call frame information in .eh_frame or .debug_frame form:
// parses every frame description entry with its common information entry,
// runs their call frame instructions and reports the register rules, by
// code address, to a Handler. Problems go to a Reporter as warning lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/dwarf/bytereader.h"

namespace dwarf2reader {

class CallFrameInfo {
public:
	enum EntryKind { kUnknown = 0, kCIE = 1, kFDE = 2, kTerminator = 3 };

	class Handler {
	public:
		static const int kCFARegister = -1;
		virtual ~Handler() = default;
		virtual bool Entry(size_t offset, uint64_t address,
		    uint64_t length, uint8_t version,
		    const std::string &augmentation,
		    unsigned return_address) = 0;
		virtual bool UndefinedRule(uint64_t address, int reg) = 0;
		virtual bool SameValueRule(uint64_t address, int reg) = 0;
		virtual bool OffsetRule(uint64_t address, int reg,
		    int base_register, long offset) = 0;
		virtual bool ValOffsetRule(uint64_t address, int reg,
		    int base_register, long offset) = 0;
		virtual bool RegisterRule(
		    uint64_t address, int reg, int base_register) = 0;
		virtual bool ExpressionRule(uint64_t address, int reg,
		    const std::string &expression) = 0;
		virtual bool ValExpressionRule(uint64_t address, int reg,
		    const std::string &expression) = 0;
		virtual bool End() = 0;
		virtual bool
		PersonalityRoutine(uint64_t address, bool indirect)
		{
			return true;
		}
		virtual bool
		LanguageSpecificDataArea(uint64_t address, bool indirect)
		{
			return true;
		}
		virtual bool
		SignalHandler()
		{
			return true;
		}
	};

	class Reporter {
	public:
		Reporter(const std::string &filename,
		    const std::string &section = ".debug_frame")
		    : filename_(filename), section_(section)
		{}
		virtual ~Reporter() = default;
		virtual void Incomplete(uint64_t offset, EntryKind kind);
		virtual void EarlyEHTerminator(uint64_t offset);
		virtual void CIEPointerOutOfRange(
		    uint64_t offset, uint64_t cie_offset);
		virtual void BadCIEId(uint64_t offset, uint64_t cie_offset);
		virtual void UnexpectedAddressSize(
		    uint64_t offset, uint8_t address_size);
		virtual void UnexpectedSegmentSize(
		    uint64_t offset, uint8_t segment_size);
		virtual void UnrecognizedVersion(uint64_t offset, int version);
		virtual void UnrecognizedAugmentation(
		    uint64_t offset, const std::string &aug);
		virtual void InvalidPointerEncoding(
		    uint64_t offset, uint8_t encoding);
		virtual void UnusablePointerEncoding(
		    uint64_t offset, uint8_t encoding);
		virtual void RestoreInCIE(
		    uint64_t offset, uint64_t insn_offset);
		virtual void BadInstruction(
		    uint64_t offset, EntryKind kind, uint64_t insn_offset);
		virtual void NoCFARule(
		    uint64_t offset, EntryKind kind, uint64_t insn_offset);
		virtual void EmptyStateStack(
		    uint64_t offset, EntryKind kind, uint64_t insn_offset);
		virtual void ClearingCFARule(
		    uint64_t offset, EntryKind kind, uint64_t insn_offset);
		// The entry needs more saved states or register rules than we keep.
		virtual void TooManyRules(
		    uint64_t offset, EntryKind kind, uint64_t insn_offset);

	protected:
		std::string filename_;
		std::string section_;
	};

	CallFrameInfo(const uint8_t *buffer, size_t buffer_length,
	    ByteReader *reader, Handler *handler, Reporter *reporter,
	    bool eh_frame = false)
	    : buffer_(buffer), buffer_length_(buffer_length), reader_(reader),
	      handler_(handler), reporter_(reporter), eh_frame_(eh_frame)
	{}
	virtual ~CallFrameInfo() = default;

	// On AArch64, opcode 0x2d negates the return-address signing state, which
	// changes no rule; elsewhere it is the SPARC register-window save.
	void
	set_aarch64(bool aarch64)
	{
		aarch64_ = aarch64;
	}

	// True when every entry was read and interpreted without a problem.
	bool Start();

	static const char *KindName(EntryKind kind);
	static bool
	IsIndirectEncoding(DwarfPointerEncoding encoding)
	{
		return (encoding & DW_EH_PE_indirect) != 0;
	}

	struct Entry;
	struct CIE;
	struct FDE;
	class Rule;
	class RuleMap;
	class State;

private:
	bool ReadEntryPrologue(size_t offset, Entry *entry);
	bool ReadCIEFields(CIE *cie);
	bool ReadFDEFields(FDE *fde);

	const uint8_t *buffer_;
	size_t buffer_length_;
	ByteReader *reader_;
	Handler *handler_;
	Reporter *reporter_;
	bool eh_frame_;
	bool aarch64_ = false;
};

} // namespace dwarf2reader
