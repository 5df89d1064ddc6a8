/*
 * Parses the dump's lists of memory ranges and serves the bytes behind them by index or by
 * address. Both list readers fill descriptors_, index each range in range_map_ and hand each
 * region a pointer to its descriptor, while the region's bytes stay unread until GetMemory is
 * called. Address lookups go through the map to an index and then through the index getter, which
 * checks validity and bounds. The memory info list follows the same pattern but stores protection
 * and state records instead of bytes. Read must succeed before a lookup returns anything, because
 * valid_ is set as its last step.
 */
#include "processor/minidump/minidump_memory.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dumpkit/check.h"
#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

// The limits are process-wide and atomic, so one dump may read them while another thread changes
// them. The default here is 64 MiB, or 67,108,864 bytes, for one region.
std::atomic<uint32_t> MinidumpMemoryRegion::max_bytes_{64 * 1024 * 1024};
std::atomic<uint32_t> MinidumpMemoryList::max_regions_{4096};
std::atomic<uint64_t> MinidumpMemory64List::max_regions_{4096};

// A null dump is accepted here; GetMemory then fails. A hexdump width of zero turns the hexdump
// off, since Print steps its rows by the width and would never finish.
MinidumpMemoryRegion::MinidumpMemoryRegion(Minidump *minidump)
    : MinidumpObject(minidump), hexdump_(minidump && minidump->hexdump() &&
                                    minidump->hexdump_width() != 0),
      hexdump_width_(
          minidump && minidump->hexdump() ? minidump->hexdump_width() : 0)
{}

// Also drops bytes loaded for the previous descriptor, so a region can be pointed at a new one.
// The range is valid when start + size does not exceed UINT64_MAX: with start 0xfffffffffffff000,
// ~start is 0xfff, so a size of 0xfff passes and 0x1000 does not. A size of zero passes here and
// is refused by GetMemory.
void
MinidumpMemoryRegion::SetDescriptor(const MDMemoryDescriptor *descriptor)
{
	descriptor_ = descriptor;
	bytes_ = nullptr;
	memory_.reset();
	valid_ = descriptor &&
	    descriptor->memory.data_size <= ~descriptor->start_of_memory_range;
}

uint64_t
MinidumpMemoryRegion::GetBase() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpMemoryRegion for GetBase";
		// Zero could be a real start address, so failure is reported as the highest address
		// instead.
		return UINT64_MAX;
	}
	return descriptor_->start_of_memory_range;
}

uint32_t
MinidumpMemoryRegion::GetSize() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpMemoryRegion for GetSize";
		return 0;
	}
	return descriptor_->memory.data_size;
}

// Tries the cached pointer first, then checks the size against the limits, and last takes the
// bytes in place or copies them. The result belongs to the region or to the dump's input, and
// SetDescriptor makes the region forget it.
const uint8_t *
MinidumpMemoryRegion::GetMemory() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpMemoryRegion for GetMemory";
		return nullptr;
	}
	// Returning here also keeps a loaded region from being charged to the dump's budget a second
	// time.
	if (bytes_)
		return bytes_;
	const uint32_t size = descriptor_->memory.data_size;
	if (size == 0) {
		BPLOG(ERROR) << "MinidumpMemoryRegion is empty";
		return nullptr;
	}
	// ViewBytes and ReadBytes take no offset, so the position has to be set before either is
	// called.
	if (!minidump_ || !minidump_->SeekSet(descriptor_->memory.rva)) {
		BPLOG(ERROR)
		    << "MinidumpMemoryRegion could not seek to memory region";
		return nullptr;
	}
	if (size > max_bytes()) {
		BPLOG(ERROR) << "MinidumpMemoryRegion size " << size
		             << " exceeds maximum " << max_bytes();
		return nullptr;
	}
	// Many descriptors may name the same file bytes; the dump's budget bounds
	// what all its regions load together.
	if (!minidump_->FitsInInput(size) ||
	    !minidump_->ChargeRegionBytes(size)) {
		BPLOG(ERROR)
		    << "MinidumpMemoryRegion could not read memory region";
		return nullptr;
	}
	// With the input already in memory no copy is made and memory_ stays null; the charge against
	// the budget stands all the same.
	if (const char *in_place = minidump_->ViewBytes(size)) {
		bytes_ = reinterpret_cast<const uint8_t *>(in_place);
		return bytes_;
	}
	auto memory = std::make_unique<std::vector<uint8_t>>(size);
	if (!minidump_->ReadBytes(memory->data(), size)) {
		// The charge was taken above. Without the refund, each retry after a failed read would use
		// up more of the budget that all regions share.
		minidump_->RefundRegionBytes(size);
		BPLOG(ERROR)
		    << "MinidumpMemoryRegion could not read memory region";
		return nullptr;
	}
	memory_ = std::move(memory);
	bytes_ = memory_->data();
	return bytes_;
}

// Shared by the four overloads below. *value is zeroed before the checks, so a caller that ignores
// a false result sees 0 and not stale data.
template <typename T>
bool
MinidumpMemoryRegion::GetMemoryAtAddressInternal(
    uint64_t address, T *value) const
{
	DUMPKIT_CHECK(value,
	    "MinidumpMemoryRegion::GetMemoryAtAddressInternal requires "
	    "|value|");
	*value = 0;
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpMemoryRegion for "
		                "GetMemoryAtAddressInternal";
		return false;
	}
	const uint64_t start = descriptor_->start_of_memory_range;
	// Widened to 64 bits so that start + size is computed without loss; SetDescriptor has already
	// ruled out a wrap of that sum.
	const uint64_t size = descriptor_->memory.data_size;
	// The middle test keeps address + sizeof(T) from wrapping, so it must come before the last
	// one. For a region at 0x1000 of size 0x10, a 4-byte read at 0x100c ends at 0x1010 and passes,
	// while one at 0x100d ends at 0x1011 and is refused.
	if (address < start || sizeof(T) > ~address ||
	    address + sizeof(T) > start + size) {
		BPLOG(INFO) << "MinidumpMemoryRegion request out of range: "
		            << HexString(address) << "+" << sizeof(T) << "/"
		            << HexString(start) << "+"
		            << HexString(descriptor_->memory.data_size);
		return false;
	}
	const uint8_t *memory = GetMemory();
	if (!memory)
		return false;
	// minidump_ needs no test here, since GetMemory returns null without a dump. The value goes
	// through a cursor and not a pointer cast because address need not be aligned for T.
	ByteCursor cursor =
	    minidump_->Cursor(memory + (address - start), sizeof(T));
	cursor.Read(value);
	return true;
}

bool
MinidumpMemoryRegion::GetMemoryAtAddress(uint64_t address, uint8_t *value) const
{
	return GetMemoryAtAddressInternal(address, value);
}
bool
MinidumpMemoryRegion::GetMemoryAtAddress(
    uint64_t address, uint16_t *value) const
{
	return GetMemoryAtAddressInternal(address, value);
}
bool
MinidumpMemoryRegion::GetMemoryAtAddress(
    uint64_t address, uint32_t *value) const
{
	return GetMemoryAtAddressInternal(address, value);
}
bool
MinidumpMemoryRegion::GetMemoryAtAddress(
    uint64_t address, uint64_t *value) const
{
	return GetMemoryAtAddressInternal(address, value);
}

void
MinidumpMemoryRegion::Print() const
{
	if (!valid_) {
		BPLOG(ERROR)
		    << "MinidumpMemoryRegion cannot print invalid data";
		return;
	}
	const uint8_t *memory = GetMemory();
	if (!memory) {
		printf("No memory\n");
		return;
	}
	const uint32_t size = descriptor_->memory.data_size;
	if (hexdump_) {
		const unsigned int width = hexdump_width_;
		// row is 64 bits wide so that adding the width cannot wrap for a region close to 4 GiB.
		for (uint64_t row = 0; row < size; row += width) {
			printf("%08x  ", static_cast<unsigned int>(row));
			// k is the number of bytes in this row. With width 16 and size 20, the second row has
			// k = 4, and its other 12 columns are filled with blanks so that the text column lines
			// up.
			const uint64_t k =
			    size - row < width ? size - row : width;
			for (unsigned int c = 0; c < width; c++) {
				if (c < k)
					printf("%02x ", memory[row + c]);
				else
					printf("   ");
				if ((c + 1) % 8 == 0)
					printf(" ");
			}
			printf("|");
			for (unsigned int c = 0; c < width; c++) {
				if (c < k)
					printf("%c",
					    isprint(memory[row + c])
					        ? memory[row + c]
					        : '.');
				else
					printf(" ");
			}
			printf("|\n");
		}
	} else {
		printf("0x");
		for (uint32_t i = 0; i < size; i++)
			printf("%02x", memory[i]);
		printf("\n");
	}
}

MinidumpMemoryListBase::MinidumpMemoryListBase(
    Minidump *minidump, const char *class_name)
    : MinidumpStream(minidump), class_name_(class_name)
{}

// Both Read methods call this at the start and again on a failure inside the record loop, so a
// half-filled list is never left behind. Regions go before the descriptors they point into.
void
MinidumpMemoryListBase::Reset()
{
	regions_.clear();
	descriptors_.clear();
	range_map_.Clear();
	region_count_ = 0;
	valid_ = false;
}

// Needs descriptors_[i] filled in and regions_[i] created. The map stores the index i as its
// value, which is what GetMemoryRegionForAddress gets back. The region keeps the address of the
// vector element, so descriptors_ must not be resized afterwards.
bool
MinidumpMemoryListBase::StoreRegion(uint32_t i)
{
	const MDMemoryDescriptor &descriptor = descriptors_[i];
	if (!range_map_.StoreRange(descriptor.start_of_memory_range,
	        descriptor.memory.data_size, i)) {
		BPLOG(ERROR) << class_name_ << " could not store memory region "
		             << i << "/" << descriptors_.size() << ", "
		             << HexString(descriptor.start_of_memory_range)
		             << "+" << HexString(descriptor.memory.data_size);
		return false;
	}
	regions_[i]->SetDescriptor(&descriptor);
	return true;
}

// The list keeps ownership; the pointer dies with the next Read, which clears the regions.
MinidumpMemoryRegion *
MinidumpMemoryListBase::GetMemoryRegionAtIndex(unsigned int index)
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid " << class_name_
		             << " for GetMemoryRegionAtIndex";
		return nullptr;
	}
	if (index >= region_count_) {
		BPLOG(ERROR) << class_name_ << " index out of range: " << index
		             << "/" << region_count_;
		return nullptr;
	}
	return regions_[index].get();
}

MinidumpMemoryRegion *
MinidumpMemoryListBase::GetMemoryRegionForAddress(uint64_t address)
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid " << class_name_
		             << " for GetMemoryRegionForAddress";
		return nullptr;
	}
	unsigned int index;
	if (!range_map_.RetrieveRange(address, &index)) {
		BPLOG(INFO) << class_name_ << " has no memory region at "
		            << HexString(address);
		return nullptr;
	}
	return GetMemoryRegionAtIndex(index);
}

MinidumpMemoryList::MinidumpMemoryList(Minidump *minidump)
    : MinidumpMemoryListBase(minidump, "MinidumpMemoryList")
{}

// Expects a 4-byte count, possibly 4 bytes of padding, then the records. The loop takes 8 + 4 + 4
// = 16 bytes a record, so two records need an expected_size of 36, or 40 with padding.
bool
MinidumpMemoryList::Read(uint32_t expected_size)
{
	Reset();
	if (expected_size < 4) {
		BPLOG(ERROR) << "MinidumpMemoryList count size mismatch, "
		             << expected_size << " < " << 4;
		return false;
	}
	uint8_t count_bytes[4];
	if (!minidump_->ReadBytes(count_bytes, 4)) {
		BPLOG(ERROR)
		    << "MinidumpMemoryList could not read memory region count";
		return false;
	}
	uint32_t count = 0;
	minidump_->Cursor(count_bytes, 4).ReadU32(&count);
	if (count > UINT32_MAX / kMDMemoryDescriptorSize) {
		BPLOG(ERROR) << "MinidumpMemoryList region count " << count
		             << " would cause multiplication overflow";
		return false;
	}
	// count is widened before the multiplication, so the size comparisons below are done in 64
	// bits.
	const uint64_t records = uint64_t(count) * kMDMemoryDescriptorSize;
	if (expected_size != 4 + records) {
		if (expected_size == 8 + records) {
			// The padding bytes are not used, but reading them moves the position to the first
			// record.
			uint8_t padding[4];
			if (!minidump_->ReadBytes(padding, 4)) {
				BPLOG(ERROR) << "MinidumpMemoryList cannot "
				                "read memorylist padded bytes";
				return false;
			}
		} else {
			BPLOG(ERROR) << "MinidumpMemoryList size mismatch, "
			             << expected_size << " != " << 4 + records;
			return false;
		}
	}
	std::vector<uint8_t> raw;
	if (!ReadTable(count, max_regions(), records, &raw))
		return false;
	// An empty list is valid: it has no regions, and address lookups find nothing.
	if (count == 0) {
		valid_ = true;
		return true;
	}
	ByteCursor cursor = minidump_->Cursor(raw.data(), raw.size());
	for (uint32_t i = 0; i < count; i++) {
		MDMemoryDescriptor &descriptor = descriptors_[i];
		cursor.ReadU64(&descriptor.start_of_memory_range);
		cursor.ReadU32(&descriptor.memory.data_size);
		cursor.ReadU32(&descriptor.memory.rva);
		const uint64_t base = descriptor.start_of_memory_range;
		const uint32_t size = descriptor.memory.data_size;
		// An empty range or one that would pass the top of the address space fails the whole list,
		// not just that record.
		if (size == 0 || size > ~base) {
			BPLOG(ERROR)
			    << "MinidumpMemoryList has a memory region "
			       "problem, "
			    << " region " << i << "/" << count << ", "
			    << HexString(base) << "+" << HexString(size);
			// Earlier passes of the loop have already filled the map and regions, so they are
			// undone here.
			Reset();
			return false;
		}
		if (!StoreRegion(i)) {
			Reset();
			return false;
		}
	}
	region_count_ = count;
	valid_ = true;
	return true;
}

// The count is checked before anything is allocated, and the table is read before the regions are
// made, so a short input fails without creating them. With a count of zero *raw is left untouched,
// and callers return before using it.
bool
MinidumpMemoryListBase::ReadTable(
    uint64_t count, uint64_t max, uint64_t records, std::vector<uint8_t> *raw)
{
	if (count > max) {
		BPLOG(ERROR) << class_name_ << " count " << count
		             << " exceeds maximum " << max;
		return false;
	}
	if (count == 0)
		return true;
	raw->resize(records);
	if (!minidump_->ReadBytes(raw->data(), raw->size())) {
		BPLOG(ERROR)
		    << class_name_ << " could not read memory region list";
		return false;
	}
	// Sized once to its final length, because StoreRegion hands out pointers to the elements.
	descriptors_.resize(count);
	regions_.reserve(count);
	for (uint64_t i = 0; i < count; i++)
		regions_.push_back(
		    std::make_unique<MinidumpMemoryRegion>(minidump_));
	return true;
}

MinidumpMemory64List::MinidumpMemory64List(Minidump *minidump)
    : MinidumpMemoryListBase(minidump, "MinidumpMemory64List")
{}

// The records hold a start and a size but no file position. The regions' bytes lie one after
// another from base_rva, so each position is a running sum: with base_rva 0x2000 and sizes 0x1000
// and 0x500, the regions begin at 0x2000 and 0x3000.
bool
MinidumpMemory64List::Read(uint32_t expected_size)
{
	Reset();
	// This covers the count alone; sizes from 8 to 15 are turned away by the comparison with 16 +
	// records below.
	if (expected_size < 8) {
		BPLOG(ERROR) << "MinidumpMemory64List count size mismatch, "
		             << expected_size << " < " << 8;
		return false;
	}
	uint8_t header[16];
	if (!minidump_->ReadBytes(header, 8)) {
		BPLOG(ERROR) << "MinidumpMemory64List could not read memory "
		                "region count";
		return false;
	}
	uint64_t count = 0;
	minidump_->Cursor(header, 8).ReadU64(&count);
	// With 16-byte records, the largest count let through gives 0xfffffffffffffff0, which still
	// fits in 64 bits. Adding 16 then wraps to 0, which cannot equal an expected_size of at least
	// 8.
	if (count > 0x0fffffffffffffffull) {
		BPLOG(ERROR) << "MinidumpMemory64List region count " << count
		             << " would cause multiplication overflow";
		return false;
	}
	const uint64_t records = count * kMDMemory64DescriptorSize;
	if (expected_size != 16 + records) {
		BPLOG(ERROR) << "MinidumpMemory64List size mismatch, "
		             << expected_size << " != " << 16 + records;
		return false;
	}
	if (!minidump_->ReadBytes(header + 8, 8)) {
		BPLOG(ERROR) << "MinidumpMemory64List cannot read memorylist";
		return false;
	}
	uint64_t base_rva = 0;
	minidump_->Cursor(header + 8, 8).ReadU64(&base_rva);
	std::vector<uint8_t> raw;
	if (!ReadTable(count, max_regions(), records, &raw))
		return false;
	if (count == 0) {
		valid_ = true;
		return true;
	}
	ByteCursor cursor = minidump_->Cursor(raw.data(), raw.size());
	uint64_t offset = base_rva;
	for (uint32_t i = 0; i < count; i++) {
		uint64_t start = 0, size = 0;
		cursor.ReadU64(&start);
		cursor.ReadU64(&size);
		// Sizes are 64-bit in the file, but the shared descriptor holds 32 bits, so a larger one
		// is refused and not cut short.
		if (size == 0 || size > 0xffffffffull || size > ~start) {
			BPLOG(ERROR)
			    << "MinidumpMemory64List has a memory region "
			       "problem, "
			    << " region " << i << "/" << count << ", "
			    << HexString(start) << "+" << HexString(size);
			Reset();
			return false;
		}
		if (offset > 0xffffffffull) {
			// Checked before storing so that the descriptor below is whole.
			BPLOG(ERROR)
			    << "MinidumpMemory64List memory region RVA exceeds "
			       "32-bit "
			    << i << "/" << count << ", " << HexString(offset);
			Reset();
			return false;
		}
		MDMemoryDescriptor &descriptor = descriptors_[i];
		descriptor.start_of_memory_range = start;
		descriptor.memory.data_size = static_cast<uint32_t>(size);
		descriptor.memory.rva = static_cast<uint32_t>(offset);
		if (!StoreRegion(i)) {
			Reset();
			return false;
		}
		// offset and size are both at most 0xffffffff here, so the sum cannot wrap. If it passes
		// 32 bits, the next record is refused; after the last record it no longer matters.
		offset += size;
	}
	region_count_ = static_cast<uint32_t>(count);
	valid_ = true;
	return true;
}

// Reads one record at the current position, so the list must call it in file order with no seek in
// between.
bool
MinidumpMemoryInfo::Read()
{
	valid_ = false;
	uint8_t raw[kMDRawMemoryInfoSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpMemoryInfo cannot read memory info";
		return false;
	}
	ByteCursor cursor = minidump_->Cursor(raw, sizeof raw);
	cursor.ReadU64(&memory_info_.base_address);
	cursor.ReadU64(&memory_info_.allocation_base);
	cursor.ReadU32(&memory_info_.allocation_protection);
	// The alignment words are copied as raw bytes at their offsets: 8 + 8 + 4 = 20 here and 44 for
	// the second. The cursor has to skip the first to reach region_size; nothing is read after the
	// second.
	memcpy(&memory_info_.__alignment1, raw + 20, 4);
	cursor.Skip(4);
	cursor.ReadU64(&memory_info_.region_size);
	cursor.ReadU32(&memory_info_.state);
	cursor.ReadU32(&memory_info_.protection);
	cursor.ReadU32(&memory_info_.type);
	memcpy(&memory_info_.__alignment2, raw + 44, 4);
	if (memory_info_.region_size == 0 ||
	    memory_info_.region_size > ~memory_info_.base_address) {
		BPLOG(ERROR)
		    << "MinidumpMemoryInfo has a memory region problem, "
		    << HexString(memory_info_.base_address) << "+"
		    << HexString(memory_info_.region_size);
		return false;
	}
	valid_ = true;
	return true;
}

// The low byte holds the access kind, and modifier flags such as the guard bit lie above it. A
// protection of 0x120 is thus tested as 0x20. An invalid record answers false.
bool
MinidumpMemoryInfo::IsExecutable() const
{
	const uint32_t protection = memory_info_.protection & 0xff;
	return valid_ &&
	    (protection &
	        (MD_MEMORY_PROTECT_EXECUTE | MD_MEMORY_PROTECT_EXECUTE_READ |
	            MD_MEMORY_PROTECT_EXECUTE_READWRITE |
	            MD_MEMORY_PROTECT_EXECUTE_WRITECOPY)) != 0;
}

bool
MinidumpMemoryInfo::IsWritable() const
{
	const uint32_t protection = memory_info_.protection & 0xff;
	return valid_ &&
	    (protection &
	        (MD_MEMORY_PROTECT_READWRITE | MD_MEMORY_PROTECT_WRITECOPY |
	            MD_MEMORY_PROTECT_EXECUTE_READWRITE |
	            MD_MEMORY_PROTECT_EXECUTE_WRITECOPY)) != 0;
}

MinidumpMemoryInfoList::MinidumpMemoryInfoList(Minidump *minidump)
    : MinidumpStream(minidump)
{}

// Both sizes in the header must equal the sizes this code was built for, since entries are read
// back to back with a fixed layout. One bad entry fails the list.
bool
MinidumpMemoryInfoList::Read(uint32_t expected_size)
{
	infos_.clear();
	range_map_.Clear();
	info_count_ = 0;
	valid_ = false;
	if (expected_size < kMDRawMemoryInfoListSize) {
		BPLOG(ERROR)
		    << "MinidumpMemoryInfoList header size mismatch, "
		    << expected_size << " < " << kMDRawMemoryInfoListSize;
		return false;
	}
	uint8_t raw[kMDRawMemoryInfoListSize];
	if (!minidump_->ReadBytes(raw, sizeof raw)) {
		BPLOG(ERROR) << "MinidumpMemoryInfoList could not read header";
		return false;
	}
	MDRawMemoryInfoList header;
	ByteCursor cursor = minidump_->Cursor(raw, sizeof raw);
	cursor.ReadU32(&header.size_of_header);
	cursor.ReadU32(&header.size_of_entry);
	cursor.ReadU64(&header.number_of_entries);
	if (header.size_of_header != kMDRawMemoryInfoListSize) {
		BPLOG(ERROR) << "MinidumpMemoryInfoList header size mismatch, "
		             << header.size_of_header
		             << " != " << kMDRawMemoryInfoListSize;
		return false;
	}
	if (header.size_of_entry != kMDRawMemoryInfoSize) {
		BPLOG(ERROR)
		    << "MinidumpMemoryInfoList entry size mismatch, "
		    << header.size_of_entry << " != " << kMDRawMemoryInfoSize;
		return false;
	}
	const uint64_t n = header.number_of_entries;
	if (n > UINT32_MAX / kMDRawMemoryInfoSize) {
		BPLOG(ERROR) << "MinidumpMemoryInfoList info count " << n
		             << " would cause multiplication overflow";
		return false;
	}
	if (expected_size !=
	    kMDRawMemoryInfoListSize + n * kMDRawMemoryInfoSize) {
		BPLOG(ERROR)
		    << "MinidumpMemoryInfoList size mismatch, " << expected_size
		    << " != "
		    << kMDRawMemoryInfoListSize + n * kMDRawMemoryInfoSize;
		return false;
	}
	if (n == 0) {
		valid_ = true;
		return true;
	}
	// Entries cost far more in memory than in the file: allocate only for
	// entries the input actually holds.
	if (!minidump_->FitsInInput(n * kMDRawMemoryInfoSize)) {
		BPLOG(ERROR) << "MinidumpMemoryInfoList info count " << n
		             << " exceeds the dump's size";
		return false;
	}
	// Collected in a local vector and moved into infos_ at the end, so a failed read leaves infos_
	// empty. range_map_ is filled directly.
	std::vector<std::unique_ptr<MinidumpMemoryInfo>> infos;
	infos.reserve(n);
	for (uint32_t i = 0; i < n; i++) {
		auto info = std::make_unique<MinidumpMemoryInfo>(minidump_);
		if (!info->Read()) {
			BPLOG(ERROR)
			    << "MinidumpMemoryInfoList cannot read info " << i
			    << "/" << n;
			return false;
		}
		const uint64_t base = info->memory_info_.base_address;
		const uint64_t size = info->memory_info_.region_size;
		if (!range_map_.StoreRange(base, size, i)) {
			BPLOG(ERROR) << "MinidumpMemoryInfoList could not "
			                "store memory region "
			             << i << "/" << n << ", " << HexString(base)
			             << "+" << HexString(size);
			range_map_.Clear();
			return false;
		}
		infos.push_back(std::move(info));
	}
	infos_ = std::move(infos);
	info_count_ = static_cast<uint32_t>(n);
	valid_ = true;
	return true;
}

const MinidumpMemoryInfo *
MinidumpMemoryInfoList::GetMemoryInfoAtIndex(unsigned int index) const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpMemoryInfoList for "
		                "GetMemoryInfoAtIndex";
		return nullptr;
	}
	if (index >= info_count_) {
		BPLOG(ERROR)
		    << "MinidumpMemoryInfoList index out of range: " << index
		    << "/" << info_count_;
		return nullptr;
	}
	return infos_[index].get();
}

// The map yields the entry's index in file order, and the index getter repeats the validity and
// bounds checks.
const MinidumpMemoryInfo *
MinidumpMemoryInfoList::GetMemoryInfoForAddress(uint64_t address) const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpMemoryInfoList for "
		                "GetMemoryInfoForAddress";
		return nullptr;
	}
	unsigned int index;
	if (!range_map_.RetrieveRange(address, &index)) {
		BPLOG(INFO) << "MinidumpMemoryInfoList has no memory info at "
		            << HexString(address);
		return nullptr;
	}
	return GetMemoryInfoAtIndex(index);
}

} // namespace dumpkit
