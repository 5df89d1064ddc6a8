// Dumped memory: regions (loaded whole on first use), the memory list, the
// memory64 list of full-memory dumps and the memory info list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dumpkit/processor/minidump/minidump.h"
#include "dumpkit/processor/minidump/range_map.h"
#include "processor/minidump/memory_region.h"

namespace dumpkit {

class MinidumpMemoryRegion : public MinidumpObject, public MemoryRegion {
public:
	explicit MinidumpMemoryRegion(Minidump *minidump);
	~MinidumpMemoryRegion() override = default;

	// The descriptor stays owned by the caller (a thread or a list) and must
	// outlive the region.
	void SetDescriptor(const MDMemoryDescriptor *descriptor);

	uint64_t GetBase() const override;
	uint32_t GetSize() const override;
	// The region's bytes as stored in the file, loaded on first use; null on
	// failure (retried on the next call).
	const uint8_t *GetMemory() const;

	bool GetMemoryAtAddress(
	    uint64_t address, uint8_t *value) const override;
	bool GetMemoryAtAddress(
	    uint64_t address, uint16_t *value) const override;
	bool GetMemoryAtAddress(
	    uint64_t address, uint32_t *value) const override;
	bool GetMemoryAtAddress(
	    uint64_t address, uint64_t *value) const override;
	void Print() const override;

	static uint32_t
	max_bytes()
	{
		return max_bytes_.load(std::memory_order_relaxed);
	}
	// Raised by whoever needs a larger region whole; read by every dump.
	static void
	set_max_bytes(uint32_t n)
	{
		max_bytes_.store(n, std::memory_order_relaxed);
	}

private:
	template <typename T>
	bool GetMemoryAtAddressInternal(uint64_t address, T *value) const;

	bool hexdump_;
	unsigned int hexdump_width_;
	const MDMemoryDescriptor *descriptor_ = nullptr;
	// The region's bytes: in place when the dump is bytes in memory
	// (which outlive the dump), else a copy held in memory_.
	mutable const uint8_t *bytes_ = nullptr;
	mutable std::unique_ptr<std::vector<uint8_t>> memory_;

	static std::atomic<uint32_t> max_bytes_;
};

// Shared by the memory list and the memory64 list, which differ only in how
// their records are stored.
class MinidumpMemoryListBase : public MinidumpStream {
public:
	uint32_t
	region_count() const
	{
		return valid_ ? region_count_ : 0;
	}
	MinidumpMemoryRegion *GetMemoryRegionAtIndex(unsigned int index);
	MinidumpMemoryRegion *GetMemoryRegionForAddress(uint64_t address);

protected:
	MinidumpMemoryListBase(Minidump *minidump, const char *class_name);
	void Reset();
	// Indexes descriptor i and gives it to region i; false when the map refuses it.
	bool StoreRegion(uint32_t i);
	// Checks count against max, reads the table of descriptors (records bytes)
	// into *raw and makes a region for each; nothing is read for no regions.
	bool ReadTable(uint64_t count, uint64_t max, uint64_t records,
	    std::vector<uint8_t> *raw);

	const char *class_name_;
	RangeMap<uint64_t, unsigned int> range_map_;
	std::vector<MDMemoryDescriptor> descriptors_;
	// Regions point into descriptors_, which is never resized once filled.
	std::vector<std::unique_ptr<MinidumpMemoryRegion>> regions_;
	uint32_t region_count_ = 0;
};

class MinidumpMemoryList : public MinidumpMemoryListBase {
public:
	static constexpr uint32_t kStreamType = MD_MEMORY_LIST_STREAM;
	explicit MinidumpMemoryList(Minidump *minidump);
	bool Read(uint32_t expected_size) override;

	static uint32_t
	max_regions()
	{
		return max_regions_.load(std::memory_order_relaxed);
	}
	static void
	set_max_regions(uint32_t n)
	{
		max_regions_.store(n, std::memory_order_relaxed);
	}

private:
	static std::atomic<uint32_t> max_regions_;
};

class MinidumpMemory64List : public MinidumpMemoryListBase {
public:
	static constexpr uint32_t kStreamType = MD_MEMORY_64_LIST_STREAM;
	explicit MinidumpMemory64List(Minidump *minidump);
	bool Read(uint32_t expected_size) override;

	static uint64_t
	max_regions()
	{
		return max_regions_.load(std::memory_order_relaxed);
	}
	static void
	set_max_regions(uint64_t n)
	{
		max_regions_.store(n, std::memory_order_relaxed);
	}

private:
	static std::atomic<uint64_t> max_regions_;
};

class MinidumpMemoryInfo : public MinidumpObject {
public:
	explicit MinidumpMemoryInfo(Minidump *minidump)
	    : MinidumpObject(minidump)
	{}
	const MDRawMemoryInfo *
	info() const
	{
		return valid_ ? &memory_info_ : nullptr;
	}
	uint64_t
	GetBase() const
	{
		return valid_ ? memory_info_.base_address : 0;
	}
	uint64_t
	GetSize() const
	{
		return valid_ ? memory_info_.region_size : 0;
	}
	bool IsExecutable() const;
	bool IsWritable() const;

private:
	friend class MinidumpMemoryInfoList;
	bool Read();
	MDRawMemoryInfo memory_info_{};
};

class MinidumpMemoryInfoList : public MinidumpStream {
public:
	static constexpr uint32_t kStreamType = MD_MEMORY_INFO_LIST_STREAM;
	explicit MinidumpMemoryInfoList(Minidump *minidump);
	bool Read(uint32_t expected_size) override;

	uint32_t
	info_count() const
	{
		return valid_ ? info_count_ : 0;
	}
	const MinidumpMemoryInfo *GetMemoryInfoForAddress(
	    uint64_t address) const;
	const MinidumpMemoryInfo *GetMemoryInfoAtIndex(
	    unsigned int index) const;

private:
	RangeMap<uint64_t, unsigned int> range_map_;
	std::vector<std::unique_ptr<MinidumpMemoryInfo>> infos_;
	uint32_t info_count_ = 0;
};

} // namespace dumpkit
