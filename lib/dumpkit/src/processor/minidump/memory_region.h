// A read-only view of the crashed process's memory, through which the stack
// walkers and call-frame rules read values.
#pragma once

#include <cstdint>

namespace dumpkit {

class MemoryRegion {
public:
	virtual ~MemoryRegion() = default;

	virtual uint64_t GetBase() const = 0;
	virtual uint32_t GetSize() const = 0;

	// The value at address, in host byte order; false (and 0) outside the region.
	virtual bool GetMemoryAtAddress(
	    uint64_t address, uint8_t *value) const = 0;
	virtual bool GetMemoryAtAddress(
	    uint64_t address, uint16_t *value) const = 0;
	virtual bool GetMemoryAtAddress(
	    uint64_t address, uint32_t *value) const = 0;
	virtual bool GetMemoryAtAddress(
	    uint64_t address, uint64_t *value) const = 0;

	virtual void Print() const = 0;
};

} // namespace dumpkit
