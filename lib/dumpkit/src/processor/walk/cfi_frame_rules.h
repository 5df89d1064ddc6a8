// Evaluation of call-frame rules: from a callee's registers and the stack,
// the caller's canonical frame address, return address and registers; and
// the table-driven adapter between raw CPU contexts and register maps.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "processor/minidump/memory_region.h"
#include "processor/symbols/cfi_frame_info.h"
#include "processor/walk/name_map.h"

namespace dumpkit {

template <typename ValueType>
using RegisterValueMap = NameMap<ValueType>;

// Fills caller_registers from the rules of frame_info; each rule sees the
// callee's registers and ".cfa", never another rule's result. False, with
// caller_registers possibly partly filled, when a rule is missing or fails.
template <typename ValueType>
bool FindCallerRegs(const CFIFrameInfo &frame_info,
    const RegisterValueMap<ValueType> &registers, const MemoryRegion &memory,
    RegisterValueMap<ValueType> *caller_registers);

extern template bool FindCallerRegs<uint32_t>(const CFIFrameInfo &,
    const RegisterValueMap<uint32_t> &, const MemoryRegion &,
    RegisterValueMap<uint32_t> *);
extern template bool FindCallerRegs<uint64_t>(const CFIFrameInfo &,
    const RegisterValueMap<uint64_t> &, const MemoryRegion &,
    RegisterValueMap<uint64_t> *);

template <typename RegisterType, typename RawContextType>
class SimpleCFIWalker {
public:
	struct RegisterSet {
		const char *name;
		const char *alternate_name; // ".ra" or ".cfa", or null
		bool callee_saves;
		int validity_flag;
		RegisterType RawContextType::*context_member;
	};

	SimpleCFIWalker(const RegisterSet *register_map, size_t map_size)
	    : register_map_(register_map), map_size_(map_size)
	{}

	// Computes the caller's context and validity; false (writing nothing)
	// when the rules cannot be evaluated. Invalid caller registers hold 0xDA.
	bool
	FindCallerRegisters(const MemoryRegion &memory,
	    const CFIFrameInfo &cfi_frame_info,
	    const RawContextType &callee_context, int callee_validity,
	    RawContextType *caller_context, int *caller_validity) const
	{
		// The maps of the thread's last walk step, cleared: their room
		// stays, a step allocates nothing.
		thread_local RegisterValueMap<RegisterType> callee_registers;
		thread_local RegisterValueMap<RegisterType> caller_registers;
		callee_registers.clear();
		callee_registers.reserve(map_size_ + 1);
		for (size_t i = 0; i < map_size_; ++i) {
			const RegisterSet &r = register_map_[i];
			if (callee_validity & r.validity_flag)
				callee_registers[r.name] =
				    callee_context.*r.context_member;
		}
		caller_registers.reserve(map_size_ + 2);
		if (!FindCallerRegs<RegisterType>(cfi_frame_info,
		        callee_registers, memory, &caller_registers))
			return false;
		std::memset(static_cast<void *>(caller_context), 0xda,
		    sizeof(*caller_context));
		*caller_validity = 0;
		for (size_t i = 0; i < map_size_; ++i) {
			const RegisterSet &r = register_map_[i];
			auto it = caller_registers.find(r.name);
			if (it == caller_registers.end() && r.alternate_name)
				it = caller_registers.find(r.alternate_name);
			if (it != caller_registers.end()) {
				caller_context->*r.context_member = it->second;
				*caller_validity |= r.validity_flag;
			} else if (r.callee_saves &&
			    (callee_validity & r.validity_flag)) {
				caller_context->*r.context_member =
				    callee_context.*r.context_member;
				*caller_validity |= r.validity_flag;
			}
		}
		return true;
	}

private:
	const RegisterSet *register_map_;
	size_t map_size_;
};

} // namespace dumpkit
