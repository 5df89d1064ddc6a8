/*
 * Evaluates call-frame rules as postfix expressions, giving the caller's registers as a map. The
 * frame address comes first, since the return address and register rules may refer to it as
 * ".cfa".
 */
#include "processor/walk/cfi_frame_rules.h"

#include "processor/walk/postfix_evaluator.h"

namespace dumpkit {

template <typename ValueType>
bool
FindCallerRegs(const CFIFrameInfo &frame_info,
    const RegisterValueMap<ValueType> &registers, const MemoryRegion &memory,
    RegisterValueMap<ValueType> *caller_registers)
{
	// These two rules are required; without them the caller's map is left untouched.
	if (frame_info.cfa_rule().empty() || frame_info.ra_rule().empty())
		return false;
	caller_registers->clear();

	// Room for the registers and ".cfa", kept by each copy below and by
	// the thread's next call.
	thread_local typename PostfixEvaluator<ValueType>::DictionaryType working;
	working.clear();
	working.reserve(registers.size() + 1);
	working = registers;
	// The evaluator is given the address of working, so the map is refilled in place before each
	// later rule.
	PostfixEvaluator<ValueType> evaluator(&working, &memory);

	ValueType cfa;
	if (!evaluator.EvaluateForValue(frame_info.cfa_rule(), &cfa))
		return false;

	// Starting again from the callee's registers drops whatever the previous expression assigned.
	working = registers;
	working[".cfa"] = cfa;
	ValueType ra;
	if (!evaluator.EvaluateForValue(frame_info.ra_rule(), &ra))
		return false;

	for (const auto &[name, rule] : frame_info.register_rules()) {
		working = registers;
		working[".cfa"] = cfa;
		ValueType value;
		if (!evaluator.EvaluateForValue(rule, &value))
			return false;
		(*caller_registers)[name] = value;
	}

	(*caller_registers)[".ra"] = ra;
	(*caller_registers)[".cfa"] = cfa;
	return true;
}

// The template body is in this source file, so the two word sizes that the header declares extern
// are instantiated here.
template bool FindCallerRegs<uint32_t>(const CFIFrameInfo &,
    const RegisterValueMap<uint32_t> &, const MemoryRegion &,
    RegisterValueMap<uint32_t> *);
template bool FindCallerRegs<uint64_t>(const CFIFrameInfo &,
    const RegisterValueMap<uint64_t> &, const MemoryRegion &,
    RegisterValueMap<uint64_t> *);

} // namespace dumpkit
