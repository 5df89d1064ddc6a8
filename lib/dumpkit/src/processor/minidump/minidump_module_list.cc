/*
 * Parses the dump's list of modules and finds a module by address, by list position or by its
 * place in the range map. Read checks the count against the stream size, reads the fixed records,
 * then goes over the modules again for their names and debug records and enters their address
 * ranges in range_map_, with the list position as value. Lookups by address and by sequence turn a
 * range back into that position and end in GetModuleAtIndex. They need a successful Read first, as
 * valid_ stays false until then.
 */
#include "processor/minidump/minidump_module_list.h"

#include "dumpkit/processor/minidump/basic_code_modules.h"
#include "dumpkit/processor/minidump/logging.h"

namespace dumpkit {

// Checked in Read before room for the modules is reserved, so a huge count in the stream is
// refused instead of allocated.
std::atomic<uint32_t> MinidumpModuleList::max_modules_{2048};

MinidumpModuleList::MinidumpModuleList(Minidump *minidump)
    : MinidumpStream(minidump), range_map_(minidump->arena()),
      modules_(minidump->arena())
{
	MDOSPlatform platform;
	// On other platforms, or when the platform cannot be told, range_map_ keeps the strategy it
	// was built with.
	if (minidump_->GetPlatform(&platform)) {
		if (platform == MD_OS_ANDROID)
			range_map_.SetMergeStrategy(kTruncateUpper);
		else if (platform == MD_OS_LINUX)
			range_map_.SetMergeStrategy(kTruncateLower);
	}
}

MinidumpModuleList::~MinidumpModuleList() = default;

bool
MinidumpModuleList::Read(uint32_t expected_size)
{
	range_map_.Clear();
	modules_.clear();
	module_count_ = 0;
	valid_ = false;

	if (expected_size < 4) {
		BPLOG(ERROR) << "MinidumpModuleList count size mismatch, "
		             << expected_size << " < " << 4;
		return false;
	}
	uint8_t count_bytes[4];
	if (!minidump_->ReadBytes(count_bytes, 4)) {
		BPLOG(ERROR)
		    << "MinidumpModuleList could not read module count";
		return false;
	}
	uint32_t count = 0;
	minidump_->Cursor(count_bytes, 4).ReadU32(&count);
	if (count > UINT32_MAX / kMDRawModuleSize) {
		BPLOG(ERROR) << "MinidumpModuleList module count " << count
		             << " would cause multiplication overflow";
		return false;
	}
	const uint64_t records = uint64_t(count) * kMDRawModuleSize;
	// Two sizes pass: count and records, or the same with four bytes of padding between them. Two
	// modules of 108 bytes need 220 or 224. Unless the padding is consumed here, the records are
	// read four bytes early.
	if (expected_size != 4 + records) {
		if (expected_size == 8 + records) {
			uint8_t padding[4];
			if (!minidump_->ReadBytes(padding, 4)) {
				BPLOG(ERROR) << "MinidumpModuleList cannot "
				                "read modulelist padded bytes";
				return false;
			}
		} else {
			BPLOG(ERROR) << "MinidumpModuleList size mismatch, "
			             << expected_size << " != " << 4 + records;
			return false;
		}
	}
	if (count > max_modules()) {
		BPLOG(ERROR) << "MinidumpModuleList count " << count
		             << " exceeds maximum " << max_modules();
		return false;
	}
	// An empty list is valid, yet GetMainModule returns null for it, because index 0 is out of
	// range.
	if (count == 0) {
		valid_ = true;
		return true;
	}

	std::pmr::polymorphic_allocator<> arena(minidump_->arena());
	// Filled apart from modules_ and moved there on success, so an early return destroys the
	// modules read so far and leaves modules_ empty.
	Modules modules(arena);
	modules.reserve(count);
	// Every record first: reading names and debug records moves the position.
	for (uint32_t i = 0; i < count; i++) {
		modules.emplace_back(
		    arena.new_object<MinidumpModule>(minidump_));
		if (!modules.back()->Read()) {
			BPLOG(ERROR)
			    << "MinidumpModuleList could not read module " << i
			    << "/" << count;
			return false;
		}
	}

	const bool is_android = minidump_->IsAndroid();
	uint64_t last_end = 0;
	for (uint32_t i = 0; i < count; i++) {
		MinidumpModule &module = *modules[i];
		// Failed auxiliary data is tolerated as long as the module still reports itself valid.
		if (!module.ReadAuxiliaryData() && !module.valid()) {
			BPLOG(ERROR) << "MinidumpModuleList could not read "
			                "required module auxiliary data for "
			                "module "
			             << i << "/" << count;
			return false;
		}
		uint64_t base = module.base_address();
		uint64_t size = module.size();

		unsigned int existing;
		// A base inside a stored range marks a duplicate only if base, size, code file and code
		// identifier all match; otherwise StoreRange decides about the overlap.
		if (range_map_.RetrieveRange(base, &existing)) {
			const MinidumpModule &other = *modules[existing];
			if (other.base_address() == base &&
			    other.size() == size &&
			    other.code_file() == module.code_file() &&
			    other.code_identifier() ==
			        module.code_identifier()) {
				continue; // a duplicate: kept in the list, not indexed
			}
		}
		if (StoreRange(module, base, i, count, is_android)) {
			last_end = base + size;
			continue;
		}
		// Moving the base helps only a module that starts below last_end.
		if (!is_android || base >= last_end) {
			BPLOG(ERROR)
			    << "MinidumpModuleList could not store module " << i
			    << "/" << count << ", " << module.code_file()
			    << ", " << HexString(base) << "+"
			    << HexString(size);
			range_map_.Clear();
			return false;
		}
		// Android: start the module where the previous one ended.
		size = size - (last_end - base);
		// The end stays where it was: with last_end 0x5000, a module at 0x4000 of size 0x3000
		// becomes 0x5000 with size 0x2000, still ending at 0x7000. The size is worked out first
		// because it needs the old base.
		base = last_end;
		if (!range_map_.StoreRange(base, size, i)) {
			BPLOG(ERROR)
			    << "MinidumpModuleList could not store module " << i
			    << "/" << count << ", " << module.code_file()
			    << ", " << HexString(base) << "+" << HexString(size)
			    << ", after adjusting";
			range_map_.Clear();
			return false;
		}
		last_end = base + size;
	}
	modules_ = std::move(modules);
	module_count_ = count;
	valid_ = true;
	return true;
}

// Reports success on Android also for a refused range if the code file starts with /dev/ashmem/.
// Such a module gets no entry in range_map_ but stays reachable by index.
bool
MinidumpModuleList::StoreRange(const MinidumpModule &module, uint64_t base,
    uint32_t index, uint32_t count, bool is_android)
{
	if (range_map_.StoreRange(base, module.size(), index))
		return true;
	if (is_android && module.code_file().rfind("/dev/ashmem/", 0) == 0) {
		BPLOG(INFO) << "MinidumpModuleList ignoring overlapping module "
		            << index << "/" << count << ", "
		            << module.code_file() << ", " << HexString(base)
		            << "+" << HexString(module.size());
		return true;
	}
	return false;
}

const MinidumpModule *
MinidumpModuleList::GetModuleForAddress(uint64_t address) const
{
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpModuleList for GetModuleForAddress";
		return nullptr;
	}
	unsigned int index;
	if (!range_map_.RetrieveRange(address, &index)) {
		BPLOG(INFO) << "MinidumpModuleList has no module at "
		            << HexString(address);
		return nullptr;
	}
	return GetModuleAtIndex(index);
}

const MinidumpModule *
MinidumpModuleList::GetMainModule() const
{
	if (!valid_) {
		BPLOG(ERROR) << "Invalid MinidumpModuleList for GetMainModule";
		return nullptr;
	}
	return GetModuleAtIndex(0);
}

const MinidumpModule *
MinidumpModuleList::GetModuleAtSequence(unsigned int sequence) const
{
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpModuleList for GetModuleAtSequence";
		return nullptr;
	}
	// module_count_ is only an upper bound here: duplicates and ignored ashmem modules have no
	// range of their own, so the map can run out first and the lookup below then fails.
	if (sequence >= module_count_) {
		BPLOG(ERROR)
		    << "MinidumpModuleList sequence out of range: " << sequence
		    << "/" << module_count_;
		return nullptr;
	}
	unsigned int index;
	if (!range_map_.RetrieveRangeAtIndex(
	        static_cast<int>(sequence), &index)) {
		BPLOG(ERROR) << "MinidumpModuleList has no module at sequence "
		             << sequence;
		return nullptr;
	}
	return GetModuleAtIndex(index);
}

const MinidumpModule *
MinidumpModuleList::GetModuleAtIndex(unsigned int index) const
{
	if (!valid_) {
		BPLOG(ERROR)
		    << "Invalid MinidumpModuleList for GetModuleAtIndex";
		return nullptr;
	}
	if (index >= module_count_) {
		BPLOG(ERROR)
		    << "MinidumpModuleList index out of range: " << index << "/"
		    << module_count_;
		return nullptr;
	}
	return modules_[index].get();
}

const CodeModules *
MinidumpModuleList::Copy() const
{
	return new BasicCodeModules(this, range_map_.GetMergeStrategy());
}

} // namespace dumpkit
