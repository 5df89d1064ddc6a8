// Small helpers shared by the resolver tests: a module at a fixed base, and
// frames at module-relative addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dumpkit/processor/symbols/stack_frame.h"
#include "processor/minidump/basic_code_module.h"
#include "processor/symbols/cfi_frame_info.h"
#include "processor/symbols/windows_frame_info.h"

namespace dumpkit_test {

constexpr uint64_t kModuleBase = 0x40000000;

inline dumpkit::BasicCodeModule
TestModule(const std::string &debug_id = "ID0", uint64_t base = kModuleBase)
{
	return dumpkit::BasicCodeModule(base, 0x10000000,
	    "/lib/" + debug_id + ".so", "", "module.pdb", debug_id, "");
}

inline dumpkit::StackFrame
FrameAt(const dumpkit::CodeModule &module, uint64_t relative)
{
	dumpkit::StackFrame frame;
	frame.module = &module;
	frame.instruction = module.base_address() + relative;
	return frame;
}

// The CFI rules as one comparable text: ".cfa", ".ra", then registers.
inline std::string
RulesText(const dumpkit::CFIFrameInfo *info)
{
	if (!info)
		return "<none>";
	std::string s =
	    ".cfa: " + info->cfa_rule() + " .ra: " + info->ra_rule();
	for (const auto &[name, rule] : info->register_rules())
		s += " " + name + ": " + rule;
	return s;
}

} // namespace dumpkit_test
