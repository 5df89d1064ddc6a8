/*
 * Walks a table of STABS entries and tells a handler about the units, functions, lines and section
 * symbols in it. Next decodes one entry into entry_, the single lookahead that the Process methods
 * share: an entry that one of them stops at but doesn't consume is dealt with by its caller. A
 * false from the handler ends the walk, except from Extern. The current source file and the queued
 * lines carry over between the unit and function levels.
 */
#include "common/stabs_reader.h"

#include <cstring>

namespace dumpkit {

namespace {

const uint8_t N_UNDF = 0x00;
const uint8_t N_FUN = 0x24;
const uint8_t N_SLINE = 0x44;
const uint8_t N_SO = 0x64;
const uint8_t N_SOL = 0x84;

// A symbol defined in a section: no stab bits, type bits all set.
bool
IsSectionDefined(uint8_t type)
{
	// 0x0f passes: 0x0f & 0xe0 is 0 and 0x0f & 0x0e is 0x0e. N_FUN, 0x24, has bit 0x20 set and
	// fails.
	return (type & 0xe0) == 0 && (type & 0x0e) == 0x0e;
}

} // namespace

StabsReader::StabsReader(const uint8_t *stab, size_t stab_size,
    const uint8_t *stabstr, size_t stabstr_size, bool big_endian,
    size_t value_size, bool unitized, StabsHandler *handler)
    : cursor_(stab, stab_size, big_endian),
      value_size_(value_size == 8 ? 8 : 4), unitized_(unitized),
      handler_(handler)
{
	// Strings run to their NUL or the section end: a section without a final
	// NUL is copied once with one appended, so every string is terminated.
	if (stabstr_size && stabstr[stabstr_size - 1] != 0) {
		owned_strings_.assign(
		    reinterpret_cast<const char *>(stabstr), stabstr_size);
		strings_ = owned_strings_.c_str();
	} else {
		strings_ = reinterpret_cast<const char *>(stabstr);
	}
	strings_size_ = stabstr_size;
	Next();
}

// A cut-off entry counts as the end of the table. The other fields then keep their old values, so
// at_end must be tested first.
void
StabsReader::Next()
{
	uint32_t strx;
	uint8_t type, other;
	uint16_t desc;
	uint64_t value = 0;
	bool ok = cursor_.ReadU32(&strx) && cursor_.ReadU8(&type) &&
	    cursor_.ReadU8(&other) && cursor_.ReadU16(&desc);
	if (ok) {
		if (value_size_ == 8) {
			ok = cursor_.ReadU64(&value);
		} else {
			uint32_t v;
			ok = cursor_.ReadU32(&v);
			value = v;
		}
	}
	if (!ok) {
		entry_.at_end = true;
		return;
	}
	entry_.at_end = false;
	entry_.index = next_index_++;
	entry_.name_offset = strx;
	entry_.type = type;
	entry_.other = other;
	entry_.descriptor = static_cast<int16_t>(desc);
	entry_.value = value;
}

// A bad offset gives the section's first string, or an empty one if the section is empty, so
// callers need no null test. With string base 0x100 and name offset 0x20 the string starts at
// 0x120.
const char *
StabsReader::SymbolString()
{
	uint64_t offset;
	if (!CheckedAdd(string_offset_, entry_.name_offset, &offset) ||
	    offset >= strings_size_) {
		handler_->Warning(
		    "symbol %d: name offset outside the string section\n",
		    static_cast<int>(entry_.index));
		return strings_size_ ? strings_ : "";
	}
	return strings_ + offset;
}

bool
StabsReader::Process()
{
	while (!entry_.at_end) {
		if (entry_.type == N_SO) {
			if (!ProcessCompilationUnit())
				return false;
		} else if (entry_.type == N_UNDF && unitized_) {
			string_offset_ = next_cu_string_offset_;
			next_cu_string_offset_ =
			    static_cast<size_t>(entry_.value);
			Next();
		} else if (IsSectionDefined(entry_.type)) {
			// The answer is not used: a handler refusing an extern must not stall
			// the walk.
			handler_->Extern(SymbolString(), entry_.value);
			Next();
		} else {
			Next();
		}
	}
	return true;
}

bool
StabsReader::ProcessCompilationUnit()
{
	const char *build_directory = nullptr;
	const char *name = SymbolString();
	size_t len = strlen(name);
	if (len && name[len - 1] == '/') {
		build_directory = name;
		Next();
		if (entry_.at_end || entry_.type != N_SO)
			return true;
		name = SymbolString();
	}
	// A nameless N_SO here closes no open unit, so it is skipped without a handler call.
	if (!*name) {
		Next();
		return true;
	}
	current_source_file_ = name;
	if (!handler_->StartCompilationUnit(
	        name, entry_.value, build_directory))
		return false;
	Next();
	uint64_t ending_address = 0;
	while (!entry_.at_end) {
		// The next unit's header ends a unit that lacks its end marker; stepping
		// over it would read every later string at the wrong base.
		if (unitized_ && entry_.type == N_UNDF)
			break;
		if (entry_.type == N_SO) {
			// A named N_SO opens the next unit and is left for Process to handle.
			if (!*SymbolString()) {
				ending_address = entry_.value;
				Next();
			}
			break;
		}
		if (entry_.type == N_FUN) {
			if (!ProcessFunction())
				return false;
		} else if (entry_.type == N_SLINE) {
			// Outside a function the value is passed on as a full address; the line waits for the
			// next function to claim it.
			queued_lines_.push_back(
			    {entry_.value, current_source_file_,
			        static_cast<uint16_t>(entry_.descriptor)});
			Next();
		} else if (entry_.type == N_SOL) {
			current_source_file_ = SymbolString();
			Next();
		} else {
			Next();
		}
	}
	if (!handler_->EndCompilationUnit(ending_address))
		return false;
	queued_lines_.clear();
	return true;
}

bool
StabsReader::ProcessFunction()
{
	uint64_t function_address = entry_.value;
	const char *stab = SymbolString();
	const char *colon = strchr(stab, ':');
	// Type information follows the colon: "main:F1" gives "main".
	std::string name =
	    colon ? std::string(stab, colon - stab) : std::string(stab);
	if (!handler_->StartFunction(name, function_address))
		return false;
	Next();
	for (const Line &line : queued_lines_)
		if (!handler_->Line(line.address, line.filename, line.number))
			return false;
	queued_lines_.clear();
	uint64_t ending_address = 0;
	while (!entry_.at_end) {
		if (unitized_ && entry_.type == N_UNDF)
			break;
		if (entry_.type == N_SO) {
			ending_address = entry_.value;
			break;
		}
		if (entry_.type == N_FUN) {
			if (!*SymbolString()) {
				// A nameless N_FUN carries a size: start 0x1000 and value 0x40 end at 0x1040.
				ending_address =
				    function_address + entry_.value;
				Next();
			} else {
				// The next function's start ends this one; its entry stays for the caller's loop.
				ending_address = entry_.value;
			}
			break;
		}
		if (entry_.type == N_SLINE) {
			// Here the value is an offset from the function's start, unlike in queued lines.
			if (!handler_->Line(function_address + entry_.value,
			        current_source_file_,
			        static_cast<uint16_t>(entry_.descriptor)))
				return false;
		} else if (entry_.type == N_SOL) {
			current_source_file_ = SymbolString();
		}
		Next();
	}
	return handler_->EndFunction(ending_address);
}

} // namespace dumpkit
