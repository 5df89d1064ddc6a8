// One thread of a report with supplied stacks: its frames as (debug
// identifier, address) pairs, innermost first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dumpkit {

class CodeModules;
class StackFrame;

struct CrashThreadFrame {
	std::string debug_id;
	uint64_t address = 0;
};

class CrashThread {
public:
	CrashThread() = default;
	virtual ~CrashThread() = default;

	// module_name is accepted for the callers' convenience and not kept.
	void AddStackFrame(const std::string &module_name,
	    const std::string &debug_id, uint64_t address, bool faulted);
	void
	AddStackFrame(uint64_t address, bool faulted)
	{
		AddStackFrame("", "", address, faulted);
	}

	// A new frame owned by the caller, or null past the last frame. A frame
	// with an identifier is bound to the module carrying it (trust MODWALKED)
	// and never looked up by address; one without is left to the address
	// look-up (trust PREWALKED).
	StackFrame *GetStackFrame(
	    const CodeModules *modules, uint32_t index) const;

	size_t
	frame_count() const
	{
		return frames_.size();
	}

	std::vector<CrashThreadFrame> frames_;
	int32_t faulted_frame_ = -1;
	bool faulted_ = false;
};

} // namespace dumpkit
