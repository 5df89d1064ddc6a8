// Symbolic names of Windows status codes.
#ifndef DUMPKIT_PROCESSOR_SYMBOLIC_CONSTANTS_WIN_H_
#define DUMPKIT_PROCESSOR_SYMBOLIC_CONSTANTS_WIN_H_

#include <cstdint>
#include <string>

namespace dumpkit {

// The name of an error-severity status code, or the code as "0x%08x".
std::string NTStatusToString(uint32_t ntstatus);

}  // namespace dumpkit

#endif  // DUMPKIT_PROCESSOR_SYMBOLIC_CONSTANTS_WIN_H_
