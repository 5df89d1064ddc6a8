// One executable image loaded in the crashed process: its address range and
// the names and identifiers under which its symbols are looked up.
#pragma once

#include <cstdint>
#include <string>

namespace dumpkit {

class CodeModule {
public:
	virtual ~CodeModule() = default;

	virtual uint64_t base_address() const = 0;
	virtual uint64_t size() const = 0;
	virtual std::string code_file() const = 0;
	virtual std::string code_identifier() const = 0;
	virtual std::string debug_file() const = 0;
	// Symbol files are found by this identifier.
	virtual std::string debug_identifier() const = 0;
	virtual std::string version() const = 0;
	// A self-contained copy, owned by the caller.
	virtual CodeModule *Copy() const = 0;
	// How far the range start was moved up when it overlapped another module.
	virtual uint64_t shrink_down_delta() const = 0;
	virtual void SetShrinkDownDelta(uint64_t shrink_down_delta) = 0;
	virtual bool is_unloaded() const = 0;
};

} // namespace dumpkit
