// Counts heap allocations made while an AllocCounter is alive, to check code
// that promises to allocate nothing.
#pragma once

#include <cstddef>

namespace dumpkit {

class AllocCounter {
public:
	AllocCounter();
	~AllocCounter();
	AllocCounter(const AllocCounter &) = delete;
	AllocCounter &operator=(const AllocCounter &) = delete;
	size_t count() const;
};

} // namespace dumpkit
