// Shared ownership of module records between code-module lists and the
// frames and lists that point into them.
#pragma once

#include <memory>

namespace dumpkit {

template <typename T>
using linked_ptr = std::shared_ptr<T>;

} // namespace dumpkit
