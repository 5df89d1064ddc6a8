/*
 * Reads the list of unloaded modules from a minidump and answers lookups by address, sequence and
 * index. The list's Read() checks the stream header, reads the fixed-size entries in one pass,
 * then fetches their names and indexes their address ranges in a second. An entry becomes valid
 * once both its record and its name are read, and a non-empty list once all its entries are.
 * Lookups by address or sequence go through the range map to an index into the entry vector; on an
 * invalid list they log and return null.
 */
#include "processor/minidump/minidump_unloaded_module.h"

#include <cstdio>
#include <cstdlib>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/basic_code_modules.h"
#include "dumpkit/processor/minidump/logging.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/minidump/minidump_info.h"

namespace dumpkit {

std::atomic<uint32_t> MinidumpUnloadedModuleList::max_modules_{2048};

MinidumpUnloadedModule::MinidumpUnloadedModule(Minidump *minidump)
    : MinidumpObject(minidump)
{}
MinidumpUnloadedModule::~MinidumpUnloadedModule() = default;

// Reads one entry at the current file position and, on success, leaves the position at the entry's
// end, where the list reads the next one. Success sets only module_valid_; the accessors stay
// empty until ReadAuxiliaryData() sets valid_.
bool
MinidumpUnloadedModule::Read(uint32_t expected_size)
{
	name_.reset();
	valid_ = false;
	module_valid_ = false;
	if (expected_size < kMDRawUnloadedModuleSize) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModule expected size is less than size "
		    << "of struct " << expected_size << " < "
		    << kMDRawUnloadedModuleSize;
		return false;
	}
	uint8_t raw[kMDRawUnloadedModuleSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpUnloadedModule cannot read module";
		return false;
	}
	// Entries larger than the record are accepted: of a 32-byte entry, the last 8 bytes are
	// skipped. The size check at the top keeps this subtraction from wrapping.
	if (expected_size != kMDRawUnloadedModuleSize) {
		off_t position = minidump_->Tell();
		if (position < 0 ||
		    !minidump_->SeekSet(position +
		        (expected_size - kMDRawUnloadedModuleSize))) {
			BPLOG(ERROR) << "MinidumpUnloadedModule unable to seek "
			                "to end of module";
			return false;
		}
	}
	ByteCursor c = minidump_->Cursor(raw, sizeof raw);
	MDRawUnloadedModule &m = unloaded_module_;
	c.ReadU64(&m.base_of_image);
	c.ReadU32(&m.size_of_image);
	c.ReadU32(&m.checksum);
	c.ReadU32(&m.time_date_stamp);
	c.ReadU32(&m.module_name_rva);
	// ~base is the largest size for which base + size still fits in 64 bits. For base
	// 0xFFFFFFFFFFFFF000 it is 0xFFF, so a size of 0x1000 is refused.
	if (m.size_of_image == 0 || m.size_of_image > ~m.base_of_image) {
		BPLOG(ERROR) << "MinidumpUnloadedModule has a module problem, "
		             << HexString(m.base_of_image) << "+"
		             << HexString(m.size_of_image);
		return false;
	}
	module_valid_ = true;
	return true;
}

// Needs a successful Read() first, since the record supplies the offset of the name. A module
// whose name cannot be read stays invalid, and the list's Read() then fails as a whole.
bool
MinidumpUnloadedModule::ReadAuxiliaryData()
{
	if (!module_valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpUnloadedModule for ReadAuxiliaryData";
		return false;
	}
	name_ = minidump_->ReadString(unloaded_module_.module_name_rva);
	if (!name_) {
		BPLOG(ERROR) << "MinidumpUnloadedModule could not read name";
		return false;
	}
	valid_ = true;
	return true;
}

// The view points into name_, so it must not be used after the next Read() or the module's
// destruction.
std::string_view
MinidumpUnloadedModule::code_file() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpUnloadedModule for code_file";
		return "";
	}
	return *name_;
}

std::string_view
MinidumpUnloadedModule::code_identifier() const
{
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpUnloadedModule for code_identifier";
		return "";
	}
	// The caller gets a view, so the text has to live in a member; a view of the returned
	// temporary would dangle.
	if (!code_identifier_made_) {
		code_identifier_ = CodeIdentifierText();
		code_identifier_made_ = true;
	}
	return code_identifier_;
}

std::string
MinidumpUnloadedModule::CodeIdentifierText() const
{
	MinidumpSystemInfo *system_info = minidump_->GetSystemInfo();
	if (!system_info) {
		BPLOG(ERROR) << "MinidumpUnloadedModule code_identifier "
		                "requires MinidumpSystemInfo";
		return "";
	}
	const MDRawSystemInfo *raw_system_info = system_info->system_info();
	if (!raw_system_info) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModule code_identifier requires "
		    << "MDRawSystemInfo";
		return "";
	}
	switch (raw_system_info->platform_id) {
	case MD_OS_WIN32_NT:
	case MD_OS_WIN32_WINDOWS: {
		// Eight timestamp digits, up to eight size digits and the terminating null make 17. Only
		// the timestamp is padded: 0x12AB with size 0x1B000 gives "000012AB1b000".
		char buffer[17];
		snprintf(buffer, sizeof buffer, "%08X%x",
		    unloaded_module_.time_date_stamp,
		    unloaded_module_.size_of_image);
		return buffer;
	}
	// These platforms get a constant, so here the identifier cannot tell two modules apart.
	case MD_OS_MAC_OS_X:
	case MD_OS_IOS:
	case MD_OS_LINUX:
	case MD_OS_SOLARIS:
	case MD_OS_ANDROID:
	case MD_OS_PS3:
	case MD_OS_NACL:
		return "id";
	default:
		BPLOG(ERROR)
		    << "MinidumpUnloadedModule code_identifier requires known "
		    << "platform, found "
		    << HexString(raw_system_info->platform_id);
		return "";
	}
}

CodeModule *
MinidumpUnloadedModule::Copy() const
{
	return new BasicCodeModule(this);
}

void
MinidumpUnloadedModule::SetShrinkDownDelta(uint64_t)
{
	DUMPKIT_CHECK(false,
	    "MinidumpUnloadedModule::SetShrinkDownDelta() not implemented");
}

MinidumpUnloadedModuleList::MinidumpUnloadedModuleList(Minidump *minidump)
    : MinidumpStream(minidump)
{
	// Unloaded modules may overlap, because addresses freed by one can be reused by another. The
	// strategy has to be in place before Read() stores the first range.
	range_map_.SetMergeStrategy(kTruncateLower);
}

MinidumpUnloadedModuleList::~MinidumpUnloadedModuleList() = default;

// Drops the previous contents first, so a failed read leaves an empty, invalid list instead of
// stale modules.
bool
MinidumpUnloadedModuleList::Read(uint32_t expected_size)
{
	range_map_.Clear();
	unloaded_modules_.clear();
	module_count_ = 0;
	valid_ = false;

	uint8_t raw[12];
	if (!minidump_->ReadBytes(raw, 4)) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModuleList could not read header size";
		return false;
	}
	if (!minidump_->ReadBytes(raw + 4, 4)) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModuleList could not read entry size";
		return false;
	}
	if (!minidump_->ReadBytes(raw + 8, 4)) {
		BPLOG(ERROR) << "MinidumpUnloadedModuleList could not read "
		                "number of entries";
		return false;
	}
	uint32_t size_of_header = 0, size_of_entry = 0, number_of_entries = 0;
	ByteCursor c = minidump_->Cursor(raw, sizeof raw);
	c.ReadU32(&size_of_header);
	c.ReadU32(&size_of_entry);
	c.ReadU32(&number_of_entries);

	if (size_of_header != 12) {
		const uint32_t skip = size_of_header - 12; // wraps, as stored
		off_t position = minidump_->Tell();
		if (position < 0 || !minidump_->SeekSet(position + skip)) {
			BPLOG(ERROR) << "MinidumpUnloadedModuleList could not "
			                "read header sized "
			             << size_of_header;
			return false;
		}
	}
	// In 64 bits: a wrapped 32-bit product could match the stream size and
	// send the entry reads far outside the stream.
	const uint64_t wanted = uint64_t(size_of_header) +
	    uint64_t(number_of_entries) * size_of_entry;
	// A 12-byte header and three 24-byte entries need exactly 84 bytes; a stream of another size
	// is refused.
	if (expected_size != wanted) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModuleList expected_size mismatch "
		    << expected_size << " != " << size_of_header << " + ("
		    << size_of_entry << " * " << number_of_entries << ")";
		return false;
	}
	// Has to come before the reserve below, so that a count taken from the file cannot demand an
	// allocation beyond the limit.
	if (number_of_entries > max_modules()) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModuleList count " << number_of_entries
		    << " exceeds maximum " << max_modules();
		return false;
	}
	// A list without entries is a successful read, and its entry size is not examined.
	if (number_of_entries == 0) {
		valid_ = true;
		return true;
	}

	// Entries collect in a local vector and move to the member only at the end, so the early
	// returns leave unloaded_modules_ empty.
	std::vector<std::unique_ptr<MinidumpUnloadedModule>> modules;
	modules.reserve(number_of_entries);
	// This pass relies on the file position: each Read() ends where the next entry begins. Names
	// are fetched by offset, so they wait until no entry is left to read.
	for (uint32_t i = 0; i < number_of_entries; i++) {
		modules.push_back(
		    std::make_unique<MinidumpUnloadedModule>(minidump_));
		if (!modules.back()->Read(size_of_entry)) {
			BPLOG(ERROR) << "MinidumpUnloadedModuleList could not "
			                "read module "
			             << i << "/" << number_of_entries;
			return false;
		}
	}
	for (uint32_t i = 0; i < number_of_entries; i++) {
		MinidumpUnloadedModule &module = *modules[i];
		// Must precede StoreRange(): base_address() and size() return 0 until this call has made
		// the module valid.
		if (!module.ReadAuxiliaryData()) {
			BPLOG(ERROR) << "MinidumpUnloadedModuleList could not "
			                "read required module auxiliary "
			                "data for module "
			             << i << "/" << number_of_entries;
			// Ranges go straight into the member map, so those stored for earlier modules must be
			// removed by hand.
			range_map_.Clear();
			return false;
		}
		// Refused ranges simply stay unindexed.
		range_map_.StoreRange(module.base_address(), module.size(), i);
	}
	unloaded_modules_ = std::move(modules);
	module_count_ = number_of_entries;
	valid_ = true;
	return true;
}

const MinidumpUnloadedModule *
MinidumpUnloadedModuleList::GetModuleForAddress(uint64_t address) const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpUnloadedModuleList for "
		                "GetModuleForAddress";
		return nullptr;
	}
	unsigned int index;
	if (!range_map_.RetrieveRange(address, &index)) {
		BPLOG(INFO) << "MinidumpUnloadedModuleList has no module at "
		            << HexString(address);
		return nullptr;
	}
	return GetModuleAtIndex(index);
}

// A sequence number counts ranges in the map, while an index counts entries in the stream, so the
// two can name different modules. A range the map refused has no sequence number; a sequence below
// module_count_ can therefore still yield null.
const MinidumpUnloadedModule *
MinidumpUnloadedModuleList::GetModuleAtSequence(unsigned int sequence) const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpUnloadedModuleList for "
		                "GetModuleAtSequence";
		return nullptr;
	}
	if (sequence >= module_count_) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModuleList sequence out of range: "
		    << sequence << "/" << module_count_;
		return nullptr;
	}
	unsigned int index;
	if (!range_map_.RetrieveRangeAtIndex(
	        static_cast<int>(sequence), &index)) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModuleList has no module at sequence "
		    << sequence;
		return nullptr;
	}
	return GetModuleAtIndex(index);
}

// Index 0 is the first entry in the stream. The module stays owned by the list, and the pointer
// ends with the list's next Read().
const MinidumpUnloadedModule *
MinidumpUnloadedModuleList::GetModuleAtIndex(unsigned int index) const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpUnloadedModuleList for "
		                "GetModuleAtIndex";
		return nullptr;
	}
	if (index >= module_count_) {
		BPLOG(ERROR)
		    << "MinidumpUnloadedModuleList index out of range: "
		    << index << "/" << module_count_;
		return nullptr;
	}
	return unloaded_modules_[index].get();
}

const CodeModules *
MinidumpUnloadedModuleList::Copy() const
{
	// The copy is given the same merge strategy as range_map_, since it faces the same overlapping
	// ranges.
	return new BasicCodeModules(this, kTruncateLower);
}

} // namespace dumpkit
