/*
 * Walks a call frame section entry by entry and sends each usable FDE to the handler. Start reads
 * an entry's prologue, passes over CIEs, and for an FDE goes back to parse the CIE it names, since
 * that CIE decides how the FDE's own fields are encoded. The handler then gets Entry, the
 * augmentation callbacks, the rules from the instruction interpreter, and End. The shared reader
 * carries state between steps: each prologue resets its offset size, and the function base must be
 * set for one FDE at a time.
 */
#include "common/dwarf/call_frame_info.h"

#include "common/dwarf/call_frame_info_internal.h"
#include "dumpkit/byte_cursor.h"

namespace dwarf2reader {

using dumpkit::ByteCursor;

const char *
CallFrameInfo::KindName(EntryKind kind)
{
	switch (kind) {
	case kUnknown:
		return "entry";
	case kCIE:
		return "common information entry";
	case kFDE:
		return "frame description entry";
	case kTerminator:
		return ".eh_frame sequence terminator";
	}
	// Reached for a value outside the enumeration, so the caller still gets a printable string.
	return "entry";
}

// Finds an entry's extent and kind. On failure has_end tells Start whether it can step over the
// entry: it stays false when the length is unreadable or runs past the section, as the next entry
// cannot be found then.
bool
CallFrameInfo::ReadEntryPrologue(size_t offset, Entry *entry)
{
	entry->offset = offset;
	entry->kind = kUnknown;
	entry->has_end = false;
	entry->cie = nullptr;
	ByteCursor c(buffer_, buffer_length_);
	uint64_t length;
	size_t length_size;
	if (!c.Seek(offset) ||
	    !reader_->ReadInitialLength(&c, &length, &length_size)) {
		reporter_->Incomplete(offset, kUnknown);
		return false;
	}
	// A zero length in .debug_frame is not a terminator; it falls through to the size check below
	// and is reported as incomplete.
	if (length == 0 && eh_frame_) {
		entry->kind = kTerminator;
		entry->end = c.offset();
		entry->has_end = true;
		return true;
	}
	// Compared as 64 bits before the cast below, so end cannot pass the buffer or lose high bits.
	if (length > c.remaining()) {
		reporter_->Incomplete(offset, kUnknown);
		return false;
	}
	entry->end = c.offset() + static_cast<size_t>(length);
	entry->has_end = true;
	if (length < reader_->OffsetSize()) {
		reporter_->Incomplete(offset, kUnknown);
		return false;
	}
	size_t id_offset = c.offset();
	uint64_t id;
	// The result needs no check: the length was just found to cover the offset size.
	reader_->ReadOffset(&c, &id);
	if (eh_frame_) {
		if (id == 0) {
			entry->kind = kCIE;
		} else {
			entry->kind = kFDE;
			// In .eh_frame the field holds the distance back to the CIE. With the field at 0x1c
			// and a value of 0x1c, the CIE is at 0. A 32-bit distance larger than id_offset wraps
			// to a huge number, which the range check in Start catches.
			entry->id = id_offset - id;
		}
	} else {
		// In .debug_frame all ones at the offset width marks a CIE; other values are the CIE's
		// section offset as it stands.
		uint64_t marker =
		    reader_->OffsetSize() == 4 ? 0xffffffffull : ~0ull;
		entry->kind = id == marker ? kCIE : kFDE;
		entry->id = id;
	}
	entry->fields = c.offset();
	return true;
}

bool
CallFrameInfo::ReadCIEFields(CIE *cie)
{
	cie->version = 0;
	cie->augmentation.clear();
	cie->code_alignment_factor = 0;
	cie->data_alignment_factor = 0;
	cie->return_address_register = 0;
	cie->has_z_augmentation = false;
	cie->pointer_encoding = DW_EH_PE_absptr;
	cie->instructions = 0;
	// Bounded by the entry's end, so a damaged field cannot pull in bytes of the next entry.
	ByteCursor c(buffer_ + cie->fields, cie->end - cie->fields);
	auto incomplete = [&] {
		reporter_->Incomplete(cie->offset, kCIE);
		return false;
	};
	if (!c.ReadU8(&cie->version))
		return incomplete();
	if (cie->version < 1 || cie->version > 4) {
		reporter_->UnrecognizedVersion(cie->offset, cie->version);
		return false;
	}
	std::string_view aug;
	if (!c.ReadCString(&aug))
		return incomplete();
	cie->augmentation = std::string(aug);
	if (!aug.empty()) {
		// Without the leading 'z' there is no length for the augmentation data, so the fields
		// after it could not be located.
		if (aug[0] != 'z') {
			reporter_->UnrecognizedAugmentation(
			    cie->offset, cie->augmentation);
			return false;
		}
		cie->has_z_augmentation = true;
	}
	if (cie->version == 4) {
		uint8_t address_size, segment_size;
		if (!c.ReadU8(&address_size))
			return incomplete();
		// Addresses are decoded at the reader's width, so a CIE that declares another one is
		// refused.
		if (address_size != reader_->AddressSize()) {
			reporter_->UnexpectedAddressSize(
			    cie->offset, address_size);
			return false;
		}
		if (!c.ReadU8(&segment_size))
			return incomplete();
		if (segment_size != 0) {
			reporter_->UnexpectedSegmentSize(
			    cie->offset, segment_size);
			return false;
		}
	}
	int64_t daf;
	if (!c.ReadULEB128(&cie->code_alignment_factor) || !c.ReadSLEB128(&daf))
		return incomplete();
	cie->data_alignment_factor = static_cast<int>(daf);
	// Version 1 stores the return address register in one byte, later versions as a LEB128 number.
	if (cie->version == 1) {
		uint8_t ra;
		if (!c.ReadU8(&ra))
			return incomplete();
		cie->return_address_register = ra;
	} else {
		uint64_t ra;
		if (!c.ReadULEB128(&ra))
			return incomplete();
		cie->return_address_register = static_cast<unsigned>(ra);
	}
	if (cie->has_z_augmentation) {
		uint64_t data_length;
		ByteCursor data;
		if (!c.ReadULEB128(&data_length) ||
		    !c.Sub(c.offset(), data_length, &data))
			return incomplete();
		// Moves past the data by its declared length, so the instructions start at the right place
		// even if the letters below use fewer bytes.
		c.Skip(data_length);
		cie->has_z_lsda = cie->has_z_personality =
		    cie->has_z_signal_frame = false;
		// Letters take their bytes from data in string order, starting after the 'z'. An unknown
		// letter ends the parse, as its size is not known.
		for (size_t i = 1; i < aug.size(); i++) {
			uint8_t encoding;
			switch (aug[i]) {
			case 'L':
			case 'P':
			case 'R': {
				if (!data.ReadU8(&encoding))
					return incomplete();
				auto e =
				    static_cast<DwarfPointerEncoding>(encoding);
				if (!reader_->ValidEncoding(e)) {
					reporter_->InvalidPointerEncoding(
					    cie->offset, encoding);
					return false;
				}
				// Just the encoding is here; the pointer is in the FDE. Whether it is usable is
				// tested there, since a function-relative one needs that FDE's address.
				if (aug[i] == 'L') {
					cie->has_z_lsda = true;
					cie->lsda_encoding = e;
					break;
				}
				if (!reader_->UsableEncoding(e)) {
					reporter_->UnusablePointerEncoding(
					    cie->offset, encoding);
					return false;
				}
				if (aug[i] == 'R') {
					cie->pointer_encoding = e;
					break;
				}
				cie->has_z_personality = true;
				cie->personality_encoding = e;
				if (!reader_->ReadEncodedPointer(
				        &data, e, &cie->personality_address))
					return incomplete();
				break;
			}
			case 'S':
				cie->has_z_signal_frame = true;
				break;
			default:
				reporter_->UnrecognizedAugmentation(
				    cie->offset, cie->augmentation);
				return false;
			}
		}
	}
	cie->instructions = cie->fields + c.offset();
	return true;
}

// Needs fde->cie to point to a CIE that ReadCIEFields accepted. Leaves the function base set on
// the reader; Start clears it.
bool
CallFrameInfo::ReadFDEFields(FDE *fde)
{
	const CIE *cie = fde->cie;
	ByteCursor c(buffer_ + fde->fields, fde->end - fde->fields);
	auto incomplete = [&] {
		reporter_->Incomplete(fde->offset, kFDE);
		return false;
	};
	if (!reader_->ReadEncodedPointer(
	        &c, cie->pointer_encoding, &fde->address))
		return incomplete();
	// Must come before the LSDA pointer is read, which may be relative to this function.
	reader_->SetFunctionBase(fde->address);
	// The size is a count, not an address, so the base bits are dropped: 0x1b (pc-relative, signed
	// 4 bytes) becomes 0x0b.
	auto size_encoding =
	    static_cast<DwarfPointerEncoding>(cie->pointer_encoding & 0x0f);
	if (!reader_->ReadEncodedPointer(&c, size_encoding, &fde->size))
		return incomplete();
	if (cie->has_z_augmentation) {
		uint64_t data_length;
		ByteCursor data;
		if (!c.ReadULEB128(&data_length) ||
		    !c.Sub(c.offset(), data_length, &data))
			return incomplete();
		c.Skip(data_length);
		if (cie->has_z_lsda) {
			if (!reader_->UsableEncoding(cie->lsda_encoding)) {
				reporter_->UnusablePointerEncoding(
				    cie->offset, cie->lsda_encoding);
				return false;
			}
			if (!reader_->ReadEncodedPointer(
			        &data, cie->lsda_encoding, &fde->lsda_address))
				return incomplete();
		}
	}
	fde->instructions = fde->fields + c.offset();
	return true;
}

// Problems in one entry clear all_ok and the walk goes on with the next, as long as the entry's
// end is known.
bool
CallFrameInfo::Start()
{
	if (buffer_length_ == 0)
		return true;
	bool all_ok = true;
	size_t pos = 0;
	while (pos < buffer_length_) {
		FDE fde;
		if (!ReadEntryPrologue(pos, &fde)) {
			all_ok = false;
			if (!fde.has_end)
				return false;
			pos = fde.end;
			continue;
		}
		pos = fde.end;
		if (fde.kind == kTerminator) {
			// Bytes after the terminator are reported but not read, and they do not change the
			// result.
			if (fde.end < buffer_length_)
				reporter_->EarlyEHTerminator(fde.offset);
			return all_ok;
		}
		// A CIE is parsed when an FDE refers to it, once per FDE, so a fault in a shared CIE is
		// reported for each of them.
		if (fde.kind == kCIE)
			continue;
		// Tested before the cast to size_t below, which could otherwise shorten a large value into
		// a valid offset.
		if (fde.id > buffer_length_) {
			reporter_->CIEPointerOutOfRange(fde.offset, fde.id);
			all_ok = false;
			continue;
		}
		CIE cie;
		if (!ReadEntryPrologue(static_cast<size_t>(fde.id), &cie)) {
			all_ok = false;
			continue;
		}
		if (cie.kind != kCIE) {
			reporter_->BadCIEId(fde.offset, fde.id);
			all_ok = false;
			continue;
		}
		if (!ReadCIEFields(&cie)) {
			all_ok = false;
			continue;
		}
		cie.cie = &cie;
		// Both pointers refer to locals of this pass of the loop and must not be kept beyond it.
		fde.cie = &cie;
		// A failed or declined entry must not leave its base to the next CIE.
		if (!ReadFDEFields(&fde)) {
			reader_->ClearFunctionBase();
			all_ok = false;
			continue;
		}
		// A handler may decline an entry, for which no End follows; this does not count as a
		// problem.
		if (!handler_->Entry(fde.offset, fde.address, fde.size,
		        cie.version, cie.augmentation,
		        cie.return_address_register)) {
			reader_->ClearFunctionBase();
			continue;
		}
		if (cie.has_z_augmentation) {
			// The callbacks run in this order and stop at the first refusal, which, unlike a
			// declined Entry, makes Start return false.
			bool accepted =
			    (!cie.has_z_personality ||
			        handler_->PersonalityRoutine(
			            cie.personality_address,
			            IsIndirectEncoding(
			                cie.personality_encoding))) &&
			    (!cie.has_z_lsda ||
			        handler_->LanguageSpecificDataArea(
			            fde.lsda_address,
			            IsIndirectEncoding(cie.lsda_encoding))) &&
			    (!cie.has_z_signal_frame ||
			        handler_->SignalHandler());
			if (!accepted) {
				reader_->ClearFunctionBase();
				all_ok = false;
				continue;
			}
		}
		bool ok = InterpretCallFrameInstructions(
		    buffer_, reader_, handler_, reporter_, aarch64_, cie, fde);
		// Cleared so that a function-relative encoding in the next CIE is found unusable instead
		// of being resolved against this function.
		reader_->ClearFunctionBase();
		handler_->End();
		all_ok = all_ok && ok;
	}
	return all_ok;
}

} // namespace dwarf2reader
