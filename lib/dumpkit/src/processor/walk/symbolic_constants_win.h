// Symbolic names of Windows status codes.
#pragma once

#include <cstdint>
#include <string>

namespace dumpkit {

// The name of an error-severity status code, or the code as "0x%08x".
std::string NTStatusToString(uint32_t ntstatus);

} // namespace dumpkit
