// Shared ownership of module records between code-module lists and the
// frames and lists that point into them.
#ifndef DUMPKIT_PROCESSOR_LINKED_PTR_H_
#define DUMPKIT_PROCESSOR_LINKED_PTR_H_

#include <memory>

namespace dumpkit {

template <typename T>
using linked_ptr = std::shared_ptr<T>;

}  // namespace dumpkit

#endif  // DUMPKIT_PROCESSOR_LINKED_PTR_H_
