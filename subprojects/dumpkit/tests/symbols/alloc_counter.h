// Counts heap allocations made while an AllocCounter is alive, to check code
// that promises to allocate nothing.
#ifndef DUMPKIT_TESTS_SYMBOLS_ALLOC_COUNTER_H_
#define DUMPKIT_TESTS_SYMBOLS_ALLOC_COUNTER_H_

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

}  // namespace dumpkit

#endif  // DUMPKIT_TESTS_SYMBOLS_ALLOC_COUNTER_H_
